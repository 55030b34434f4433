// Jobs-window actions. The actions on job steps are not built yet: their
// entries say so in Messages.
#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

#define NOT_BUILT(name) \
    void name(Widget w, XtPointer, XtPointer) { xcorv_not_built(w); }

void tk_line_select(Widget list, XtPointer deselect)
{
    if (!list)
        return;
    if (deselect)
        tkListDeselectAll(list);
    else
        tkListSelectAll(list);
}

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
NOT_BUILT(JobOrderUser)
NOT_BUILT(JobOrderProc)
NOT_BUILT(JobModify)
NOT_BUILT(JobModExtWC)
NOT_BUILT(JobModQSysprio)
NOT_BUILT(JobMove)
NOT_BUILT(UserJobDefined)
