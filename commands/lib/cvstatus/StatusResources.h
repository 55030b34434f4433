// cvstatus's resource listings: the consumable resources of each machine
// (-R), the multi-chip modules of each machine (-M) and the cluster's
// floating resources (-F).
#ifndef COMMANDS_LIB_CVSTATUS_STATUSRESOURCES_H
#define COMMANDS_LIB_CVSTATUS_STATUSRESOURCES_H

#include "commands/lib/cvstatus/StatusRecords.h"
#include "cvapi/base/cvstring.h"

class CvClusterRecord;

namespace cvstatus {

// The machine's name as the -M and -R listings show it: "#" when its
// execution daemon is down; without -W cut to 30 characters with a "-"
// where it was cut.
string MarkedName(const MACH_STATUS_SHORT *record);
// Null: the two header lines; else the record's name and module text.
void DisplayMCMFormat(const MACH_STATUS_SHORT *record);
// 1 the header, 2 the separator, 8 widens the Machine column to the
// record's marked name, any other a row.
void DisplayMachineResourceFormat(int mode, const MACH_STATUS_SHORT *record);
// The -F table of the cluster's floating resources, sorted by name.
void ProcessClusterResourceInfo(const CvClusterRecord *cluster);
// Case-insensitive comparison of two names (0: equal).
int CmpNoCase(const string &a, const string &b);

}  // namespace cvstatus

#endif
