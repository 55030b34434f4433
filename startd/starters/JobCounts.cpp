// The starter table's share of the performance record: its steps that have
// a starter, all of them and by state (1024, a stop of the step's
// processes, counts as suspended).
#include "cvapi/model/PerfData.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

void StarterTable::setCurrentJobCounts(StartdPerfData &data) {
    static const char *const tag = "void StarterTable::setCurrentJobCounts(StartdPerfData&)";
    for (StartdStep *s : snapshot(tag)) {
        CV_STEP_READ_LOCK(s);
        if (s->StarterPid > 0)
            data.countStep(s->State == 1024 ? (int)StartdStep::STARTD_JOB_SUSPENDED : s->State);
        CV_STEP_UNLOCK(s);
        s->relJobRef(tag);
    }
}
