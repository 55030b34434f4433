// Performance records that daemons answer to a performance data request
// (daemon-information transaction 82).
//
// PerfData is the base: it writes nothing (encode answers 1). The
// execution daemon's record, StartdPerfData, travels as a run of XDR ints
// in this order:
//   the number of current steps, then the current steps by state (one
//   count per state bit of an execution daemon's step, STATE_BITS of them,
//   in bit order: new, running, killing, vacating, suspended, recovering,
//   pending, completing, terminating);
//   the six job counters (status codes 1, 11, 13, 15, 12, 5);
//   six transaction counts (connections, failed connections, outbound,
//   failed outbound, inbound run, inbound failed).
#ifndef CVAPI_MODEL_PERFDATA_H
#define CVAPI_MODEL_PERFDATA_H

class CvStream;

class PerfData {
  public:
    PerfData() {}
    virtual ~PerfData() {}
    // Writes the record's values on the stream (set to encode by the
    // caller): 1 when written, 0 when the stream failed.
    virtual int encode(CvStream &stream);
};

class StartdPerfData : public PerfData {
  public:
    enum { STATE_BITS = 9, JOB_COUNTERS = 6, TX_COUNTS = 6 };
    // The state bits counted, in the order they travel.
    static const int stateBits[STATE_BITS];

    StartdPerfData();
    ~StartdPerfData() override {}
    int encode(CvStream &stream) override;
    // Reads a record as encode wrote it: 1, or 0 when the stream failed.
    int decode(CvStream &stream);
    // Counts a current step of that state word into the per-state counts.
    void countStep(int state);

    int currentSteps;
    int stepsByState[STATE_BITS];
    int jobCounters[JOB_COUNTERS];
    int txCounts[TX_COUNTS];
};

// The job queue daemon's record travels as a run of XDR ints in this order:
// idle steps (Idle and state 15), pending, starting, running, all steps of
// its step tree, steps submitted since its start; the Completed, Removed,
// Vacated and Rejected reports it sent to central managers; six
// transaction counts (count kinds 0, 1, 4, 5, 2, 3: connections, failed
// connections, outbound, failed outbound, inbound, failed inbound).
class ScheddPerfData : public PerfData {
  public:
    enum { TX_COUNTS = 6 };
    // The count kinds of txCounts, in order.
    static const int txKinds[TX_COUNTS];

    ScheddPerfData();
    ~ScheddPerfData() override {}
    int encode(CvStream &stream) override;
    int decode(CvStream &stream);

    int idleSteps, pendingSteps, startingSteps, runningSteps, totalSteps, submittedSteps;
    int completedSteps, removedSteps, vacatedSteps, rejectedSteps;
    long txCounts[TX_COUNTS];
};

#endif
