// Performance records (see PerfData.h).
#include "cvapi/model/PerfData.h"

#include "cvapi/streams/CvStream.h"

int PerfData::encode(CvStream &) { return 1; }

// Position i here is the meaning of stepsByState[i], so both the counting and the order of travel
// hang on this order. A bit that is not listed, such as 32, is not counted by state.
const int StartdPerfData::stateBits[STATE_BITS] = {1, 2, 4, 8, 16, 128, 2048, 4096, 16384};

StartdPerfData::StartdPerfData() : currentSteps(0) {
    for (int &n : stepsByState) n = 0;
    for (int &n : jobCounters) n = 0;
    for (int &n : txCounts) n = 0;
}

// Each listed bit set in the word raises its own count: state 18 (2 and 16) raises stepsByState[1]
// and [4] but currentSteps once, so the counts by state need not add up to currentSteps. State 0
// raises currentSteps alone.
void StartdPerfData::countStep(int state) {
    ++currentSteps;
    for (int i = 0; i < STATE_BITS; ++i)
        if (state & stateBits[i]) ++stepsByState[i];
}

namespace {

// Routes the record's ints in their order (either direction).
int route_all(CvStream &s, StartdPerfData &r) {
    // Encode and decode share this one sequence, so they cannot drift apart. A decode that fails
    // midway leaves the values already read in the record.
    if (!s.route(r.currentSteps)) return 0;
    for (int &n : r.stepsByState)
        if (!s.route(n)) return 0;
    for (int &n : r.jobCounters)
        if (!s.route(n)) return 0;
    for (int &n : r.txCounts)
        if (!s.route(n)) return 0;
    return 1;
}

}  // namespace

int StartdPerfData::encode(CvStream &stream) { return route_all(stream, *this); }

int StartdPerfData::decode(CvStream &stream) { return route_all(stream, *this); }

const int ScheddPerfData::txKinds[TX_COUNTS] = {0, 1, 4, 5, 2, 3};

ScheddPerfData::ScheddPerfData()
    : idleSteps(0),
      pendingSteps(0),
      startingSteps(0),
      runningSteps(0),
      totalSteps(0),
      submittedSteps(0),
      completedSteps(0),
      removedSteps(0),
      vacatedSteps(0),
      rejectedSteps(0) {
    for (long &n : txCounts) n = 0;
}

namespace {

int route_schedd(CvStream &s, ScheddPerfData &r) {
    // This table alone fixes the order of travel, whatever the order of the members in the class.
    int *ints[] = {&r.idleSteps,      &r.pendingSteps,   &r.startingSteps, &r.runningSteps, &r.totalSteps,
                   &r.submittedSteps, &r.completedSteps, &r.removedSteps,  &r.vacatedSteps, &r.rejectedSteps};
    for (int *p : ints)
        if (!s.route(*p)) return 0;
    for (long &n : r.txCounts) {
        // The counts are long but travel as ints, so each passes through a local that route can
        // fill on decode.
        int v = static_cast<int>(n);
        if (!s.route(v)) return 0;
        n = v;
    }
    return 1;
}

}  // namespace

int ScheddPerfData::encode(CvStream &stream) { return route_schedd(stream, *this); }

int ScheddPerfData::decode(CvStream &stream) { return route_schedd(stream, *this); }
