// cvstatus's Vel Quon listings (-b, -b -l, -B, -P): the machine in one
// line or in its long form with the map of its base partitions and its
// wires, its base partitions, or its partitions.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSVELQUON_H
#define COMMANDS_LIB_CVSTATUS_STATUSVELQUON_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvQueryVelQuon;
class VqMachine;
class VqWire;

namespace cvstatus {

// The most map cells (X·Y·Z) a machine may have; a larger machine is
// refused as bad data from the central manager.
enum { VQ_MAX_MAP_CELLS = 65536 };

// Runs the query (`flags` 1 for -b, 0x4000 for -B, 0x8000 for -P, with the
// option's `names`) and prints the listing.
void ProcessVelQuonResourceInfo(CvQueryVelQuon *query, char **names, int flags, int long_listing);
void DisplayVelQuonShortFormat(VqMachine *machine);
// 0, or -1 when the machine's size is refused (2512-300 printed).
int DisplayVelQuonLongFormat(VqMachine *machine);
void DisplayVelQuonBasePartitions(VqMachine *machine, char **names);
void DisplayVelQuonPartitions(VqMachine *machine);
// The label and a blank, then the items, each followed by a blank while
// the line stays below column 4096; an item that would pass it starts a new
// line indented to the first item's column.
void FormatVqList(const Vector<string> &items, const string &label);
// The wire order: partition names descending (free wires last), then
// identifiers ascending.
int wireCompare(VqWire *const *a, VqWire *const *b);

}  // namespace cvstatus

#endif
