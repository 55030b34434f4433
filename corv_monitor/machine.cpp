// Machines-window actions. The three daemon lookups work now; the other
// actions are not built yet and their entries say so in Messages.
#include <Xm/List.h>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"

#define NOT_BUILT(name) \
    void name(Widget w, XtPointer, XtPointer) { xcorv_not_built(w); }

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) { tk_line_select(machine_status, deselect); }

void HostReportData(Widget, XtPointer, XtPointer) { tkCreate_Report_Window(); }

// Drain or resume the execution daemons of the selected machines by class
// (115, 116): the classes come from the class choice.
void HostControlClass(Widget w, XtPointer code, XtPointer)
{
    int *positions = nullptr, n = 0;
    if (!machine_status || !XmListGetSelectedPos(machine_status, &positions, &n) || n == 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 139, "2539-025 No host is selected.\n"));
        return;
    }
    XtFree(reinterpret_cast<char *>(positions));
    tkSelectClass(w, int(reinterpret_cast<intptr_t>(code)));
}

NOT_BUILT(HostDetails)
NOT_BUILT(HostAdapter)
NOT_BUILT(HostMCMs)
NOT_BUILT(HostFloatingResources)
NOT_BUILT(HostResources)
NOT_BUILT(HostStatusX)
NOT_BUILT(HostClusters)
NOT_BUILT(HostStartAll)
NOT_BUILT(HostControl)
NOT_BUILT(HostStopAll)
NOT_BUILT(HostCapture)
NOT_BUILT(HostCollectData)
NOT_BUILT(HostCollectResData)
NOT_BUILT(HostMoveSpool)
NOT_BUILT(HostVersion)
NOT_BUILT(HostFairShareShowALL)
NOT_BUILT(HostFairShareSave)
NOT_BUILT(HostFairShareRestore)
NOT_BUILT(HostFairShareReset)
NOT_BUILT(UserMachineDefined)
