// cvstatus's views of a machine's adapters: the adapter listing (-a), the
// two adapter tests the long listing and the connectivity text use, and
// the fabric connectivity text of the long listing.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSADAPTERS_H
#define COMMANDS_LIB_CVSTATUS_STATUSADAPTERS_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvMachine;

namespace cvstatus {

// Adapter type codes of the type test.
enum {
    ADAPTER_SWITCH = 67,
    ADAPTER_STRIPED = 99,
    ADAPTER_AGGREGATE = 95,
    ADAPTER_IB_SWITCH = 144,
    ADAPTER_IB_SWITCH2 = 145,
    ADAPTER_NO_FABRIC = 70
};

struct ADAPTER_STATUS_LONG {
    char *name;      // the machine's name
    char *adapters;  // one line per adapter, each ending in a newline
};

// The elements joined in order, one blank between them when
// `blank_separated`, nothing otherwise (malloc'd; null for a null list).
// Joining stops before the element that would take the text past 8190
// bytes (with -D a warning and the text so far are printed).
char *VectorStringToChar3(const Vector<string> *list, int blank_separated);

// Fills the record (texts it holds are freed first): for each adapter
// with a name, its description and, for an aggregate, its members'
// descriptions, each line once.
void CreateAdapterStatusLong(CvMachine *machine, ADAPTER_STATUS_LONG *record);
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG *record);
// Null: the separator line; else the machine's name and its adapter lines.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG *record);

// 1 when some adapter of the machine is an aggregate (0 for null).
int MachineHasAggregateAdapter(CvMachine *machine);
// 1 when some adapter of the machine is an InfiniBand switch adapter.
int isMachineHasIBswitchAdapters(CvMachine *machine);
// Sets `text` to "network:connected" per switch network of the machine's
// switch adapters (or of its aggregates' members), "," between them.
void MachineConnectivityInfo(CvMachine *machine, string &text);

}  // namespace cvstatus

#endif
