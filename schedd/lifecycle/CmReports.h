// Reports of the job queue daemon to the central manager.
//
// 7 "JobNew" (JobArrivedOutboundTransaction): a job that has arrived and
// is stored, routed as one element, then the integer 9 that ends the list
// of jobs, in one record; the negotiator answers one int. A failed send is
// tried again five times; then the daemon gives up ("Giving up.") and
// tells the central manager that it starts afresh (resetCM), so that the
// negotiator asks for all its jobs.
// A report queued with queueNewJob takes the jobs that arrive while it
// waits in the job-update queue: its record then carries them all before
// the one ending integer, and the one answer covers them. Once its sending
// has begun it takes no more (a later job opens the next report), so a
// report queued after a job's arrival still follows the job.
#ifndef SCHEDD_LIFECYCLE_CMREPORTS_H
#define SCHEDD_LIFECYCLE_CMREPORTS_H

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvStream;
class Job;
class LmDaemon;
class ScheddJob;

class JobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRIES = 5 };
    // Holds a reference on the job's store wrapper while queued.
    JobArrivedOutboundTransaction(Job *job, ScheddJob *sj);
    ~JobArrivedOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    // Queues the report of a new job to the negotiator through the
    // daemon's job-update queue: the job joins the report queued there
    // whose sending has not begun, else a new one is queued (as
    // LmDaemon::queueJobUpdateToNegotiator answers).
    static int queueNewJob(LmDaemon *d, Job *job, ScheddJob *sj);
    // The jobs the report carries (for tests and logs).
    size_t jobCount() const { return _jobs.size(); }

  private:
    struct Carried {
        Job *job;
        ScheddJob *sj;  // one reference held
    };
    std::vector<Carried> _jobs;  // the constructor's first
};

// Step state reports: the step id, its dispatch time (32 bits) and, for
// code 12 to a negotiator of version 192 or more, the vacate-and-hold
// mark; the completion report adds the completion code, the reject report
// the rejecting machine. The negotiator answers one int.
class JobStatusOutboundTransaction : public OutboundTransAction {
  public:
    JobStatusOutboundTransaction(int code, const string &stepId, int64_t dispatchTime, int vacateHold);
    // From a step id alone (a step the daemon does not know).
    JobStatusOutboundTransaction(int code, const string &stepId);
    int do_command() override;
    const string &stepId() const { return _step_id; }

  protected:
    // What the subclasses add before the end of the record.
    virtual int routeExtra(CvStream &s) { return 1; }
    virtual const char *prefix() const { return "JobStatusOutTx"; }
    string _step_id;
    int64_t _dispatch_time;
    int _vacate_hold;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMCompletionOutboundTransaction(int code, const string &stepId, int64_t dispatchTime, int completion)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime, 0), _completion(completion) {}

  protected:
    int routeExtra(CvStream &s) override;
    const char *prefix() const override { return "CMCompletionOutTx"; }
    int _completion;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMRejectOutboundTransaction(int code, const string &stepId, int64_t dispatchTime, const string &machine)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime, 0), _machine(machine) {}

  protected:
    int routeExtra(CvStream &s) override;
    const char *prefix() const override { return "CMRejectOutTx"; }
    string _machine;
};

// The negotiator's transaction code for a step state: the local code, or
// with `remote` the code for another cluster's central manager; -1 when
// the state has none.
int cv_tell_cm_code(int state, bool remote);

#endif
