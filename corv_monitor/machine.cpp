// Machines-window actions. The three daemon lookups work now; the machine
// list and the other actions come with the machine list, and until then
// their entries say so in Messages.
#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

int host_refresh_count = 0;

#define NOT_BUILT(name) \
    void name(Widget w, XtPointer, XtPointer) { xcorv_not_built(w); }

// The machine list's refresh: a stand-in that counts and says so.
void HostRefresh(Widget, XtPointer, XtPointer) { tk_refresh_standin(&host_refresh_count, "Refresh Machines"); }

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) { tk_line_select(machine_status, deselect); }

NOT_BUILT(HostDetails)
NOT_BUILT(HostAdapter)
NOT_BUILT(HostMCMs)
NOT_BUILT(HostFloatingResources)
NOT_BUILT(HostResources)
NOT_BUILT(HostStatusX)
NOT_BUILT(HostClusters)
NOT_BUILT(HostVQInfo)
NOT_BUILT(HostVQDetails)
NOT_BUILT(HostVQBasePartitions)
NOT_BUILT(HostVQPartitions)
NOT_BUILT(MachineSetSort)
NOT_BUILT(MachineShowSort)
NOT_BUILT(MachineSelect)
NOT_BUILT(MachineShowQueryParms)
NOT_BUILT(HostStartAll)
NOT_BUILT(HostControl)
NOT_BUILT(HostStopAll)
NOT_BUILT(HostControlClass)
NOT_BUILT(HostCapture)
NOT_BUILT(HostCollectData)
NOT_BUILT(HostCollectResData)
NOT_BUILT(HostReportData)
NOT_BUILT(HostMoveSpool)
NOT_BUILT(HostVersion)
NOT_BUILT(HostFairShareShowALL)
NOT_BUILT(tkHostFairShareShowUG)
NOT_BUILT(HostFairShareSave)
NOT_BUILT(HostFairShareRestore)
NOT_BUILT(HostFairShareReset)
NOT_BUILT(UserMachineDefined)
