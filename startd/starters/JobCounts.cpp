// The starter table's share of the performance record: its current steps.
#include "cvapi/model/PerfData.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

void StarterTable::setCurrentJobCounts(StartdPerfData &data) {
    for (StartdStep *s : snapshot("StarterTable::setCurrentJobCounts")) {
        data.countStep(s->State);
        s->relJobRef("StarterTable::setCurrentJobCounts");
    }
}
