// Reports of the job queue daemon to the central manager.
//
// 7 "JobNew" (JobArrivedOutboundTransaction): a job that has arrived and
// is stored, routed as one element, then the integer 9 that ends the list
// of jobs, in one record; the negotiator answers one int. A failed send is
// tried again five times; then the daemon gives up ("Giving up.") and
// tells the central manager that it starts afresh (resetCM), so that the
// negotiator asks for all its jobs.
#ifndef SCHEDD_LIFECYCLE_CMREPORTS_H
#define SCHEDD_LIFECYCLE_CMREPORTS_H

#include "cvapi/process/TransAction.h"

class Job;
class ScheddJob;

class JobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRIES = 5 };
    // Holds a reference on the job's store wrapper while queued.
    JobArrivedOutboundTransaction(Job *job, ScheddJob *sj);
    ~JobArrivedOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    Job *_job;
    ScheddJob *_sj;
};

#endif
