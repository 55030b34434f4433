// Jobs-window actions. The job list and the actions on job steps come with
// the job list; until then their entries say so in Messages.
#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

int job_refresh_count = 0;

#define NOT_BUILT(name) \
    void name(Widget w, XtPointer, XtPointer) { xcorv_not_built(w); }

void tk_refresh_standin(int *count, const char *what)
{
    ++*count;
    xcorv_dprintf(D_ALWAYS, "%s: not built yet\n", what);
}

void tk_line_select(Widget list, XtPointer deselect)
{
    if (!list)
        return;
    if (deselect)
        tkListDeselectAll(list);
    else
        tkListSelectAll(list);
}

// The job list's refresh: a stand-in that counts and says so.
void JobRefresh(Widget, XtPointer, XtPointer) { tk_refresh_standin(&job_refresh_count, "Refresh Jobs"); }

void JobLineSelect(Widget, XtPointer deselect, XtPointer) { tk_line_select(job_status, deselect); }

NOT_BUILT(JobCancel)
NOT_BUILT(JobPriority)
NOT_BUILT(JobHold)
NOT_BUILT(JobModCpus)
NOT_BUILT(JobModMemory)
NOT_BUILT(JobModClass)
NOT_BUILT(JobModAccount)
NOT_BUILT(JobModVqConnection)
NOT_BUILT(JobModVqPartition)
NOT_BUILT(JobModVqRotate)
NOT_BUILT(JobModVqShape)
NOT_BUILT(JobModVqSize)
NOT_BUILT(JobModVqRequirement)
NOT_BUILT(JobCkpt)
NOT_BUILT(JobBind)
NOT_BUILT(JobUnBind)
NOT_BUILT(JobExStatus)
NOT_BUILT(JobDetails)
NOT_BUILT(JobExDetails)
NOT_BUILT(JobStatusReport)
NOT_BUILT(JobResUse)
NOT_BUILT(JobStatusVQ)
NOT_BUILT(JobSetSort)
NOT_BUILT(JobShowSort)
NOT_BUILT(JobSelect)
NOT_BUILT(JobShowQueryParms)
NOT_BUILT(JobOrderUser)
NOT_BUILT(JobOrderProc)
NOT_BUILT(JobModify)
NOT_BUILT(JobModExtWC)
NOT_BUILT(JobModQSysprio)
NOT_BUILT(JobMove)
NOT_BUILT(UserJobDefined)
