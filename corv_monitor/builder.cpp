// The job builder's entries; the builder comes later, and until then its
// entries say so in Messages.
#include "corv_monitor/xcorv.h"

#define NOT_BUILT(name) \
    void name(Widget w, XtPointer, XtPointer) { xcorv_not_built(w); }

NOT_BUILT(BuildJob)
NOT_BUILT(BuildSubmit)
NOT_BUILT(BuildName)
NOT_BUILT(BuildCluster)
NOT_BUILT(BuildScript)
NOT_BUILT(Build_Dialogue_Restore)
NOT_BUILT(BuildView)
NOT_BUILT(BuildNum)
NOT_BUILT(BuildNewJob)
NOT_BUILT(BuildAdd)
NOT_BUILT(BuildAddFirst)
NOT_BUILT(BuildDelete)
NOT_BUILT(Build_Dialogue_Clear)
NOT_BUILT(Build_Dialogue_Defaults)
NOT_BUILT(BuildNext)
NOT_BUILT(BuildPrevious)
NOT_BUILT(BuildGet)
NOT_BUILT(BuildLast)
