// cmJob: the negotiator's job (cm::allocJob is installed as Job::_allocFcn).
//
// The negotiator keeps each job in its job tree (cm::global_jobpath, by id)
// while any of its steps is known. The job counts the steps the negotiator
// holds (_step_total) and those not yet finished (_active_steps); when the
// last active step finishes the job goes on the inactive queue, which removes
// its completed steps after the configured interval; when the last step is
// terminated the job leaves the job tree. The tree's reference keeps the job;
// each step holds a reference of its own.
//
// Locks: the job lock ("cmJob" in traces) guards the two counters; the
// inactive queue and the job tree lock themselves and are called with the
// job lock held (job lock before theirs).
#ifndef CM_MODEL_CMJOB_H
#define CM_MODEL_CMJOB_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Semaphore.h"

class cmStep;

// The buffers a job listing routes its jobs through (cmJob::routeCopied);
// one serves every job of a listing. The job's own bytes are written with
// the job's lock held, and the place of each step that travels is kept
// (with a reference on the step): the steps are encoded afterwards, each
// under its own lock alone, since the negotiator thread takes a step's lock
// before its job's.
class JobListingStream : public CvMemStream, public JobStepWriter {
  public:
    JobListingStream() = default;
    ~JobListingStream() override;
    int writeStep(CvStream &s, int spec, Step *step) override;

    struct Place {
        size_t at;  // bytes of the job before the step
        int spec;
        Step *step;
    };
    std::vector<Place> places;
    CvMemStream step_bytes;  // one step at a time
    // Drops the places and their references.
    void releasePlaces();
};

class cmJob : public Job {
  public:
    typedef unsigned int RouteFlag_t;

    cmJob();
    ~cmJob() override;
    cmJob(const cmJob &) = delete;
    cmJob &operator=(const cmJob &) = delete;

    // A step of the job was completed by cmStep::initialize: takes the job
    // off the inactive queue, counts the step. Answers the active count.
    double job_new();
    // A step with the active-in-job mark finished; at 0 active steps the
    // job goes on the inactive queue. Answers the remaining active steps.
    int job_completed();
    // A step was enqueued TERMINATED; the last one takes the job off the
    // inactive queue and out of the job tree.
    void job_terminated();

    // The job's coscheduled steps (step-variables flag 0x20), in job order,
    // skipping COMPLETED, REMOVED, CANCELED and NOTRUN steps; null at the
    // end. `cursor` is the caller's.
    JobStep *getFirstCoscheduleStep(UiLink<Step> *&cursor);
    JobStep *getNextCoscheduleStep(UiLink<Step> *&cursor);

    // The job encoded (route flag `flag`, peer version 194) into a new
    // buffer the caller frees with delete[] (dptr); null when it cannot be
    // routed (nothing is left allocated then).
    datum *prepareMap(RouteFlag_t flag);

    // Routes the job with its lock held for reading: the job's list of
    // steps does not change under the routing (a job whose last step
    // ends lets go of them all). `fn` names the caller in lock traces.
    int routeShared(CvStream &s, const char *fn);
    // The same bytes for a job listing, through `scratch` (emptied first;
    // the caller keeps it for the next job): the job is encoded under its
    // lock, then each step under its own (cmStep::encode), never both held
    // at once; each piece goes to `s` once its lock is given back, so that a
    // requester that reads slowly never holds up the negotiator thread.
    int routeCopied(CvStream &s, JobListingStream &scratch, const char *fn);

    // Unlinks a step from the job's list without touching its reference
    // count (for the step's own destructor). 1 when it was listed.
    int forgetStep(Step *step);

    const string &name() const { return _id; }
    Semaphore &job_lock() { return _job_lock; }
    int stepTotal() const { return _step_total; }
    int activeSteps() const { return _active_steps; }

    // The job's queue date (seconds since the epoch), as its job queue
    // daemon gave it (the library's field).
    using Job::_queue_date;
    // Library roles the negotiator reads (not yet in the library's Job).
    string _schedd_host;  // host of the job's job queue daemon
    // The job's owner: the library's field, as the job queue daemon sends
    // it (the user records and their limits are keyed by it).
    using Job::_owner;

    // The negotiator's own fields.
    int64_t _inactive_time;  // key of the inactive queue
    int _step_total;
    int _active_steps;
    int _receive_mark;
    // The bit of _receive_mark of a copy that came in its job queue
    // daemon's list of all its jobs (sent when the negotiator asks for
    // them), not in a report of the job's arrival.
    static constexpr int RECEIVED_IN_FULL_LIST = 0x2;
    Semaphore _job_lock;  // "cmJob"
};

#endif
