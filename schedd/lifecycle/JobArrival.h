// Job arrival from a submitter.
//
// 30 "GetJobid": request: the code record and an empty record. Reply: a
// string (this daemon's host name, or "Drained") and an int (the next job
// number, -1 while the daemon is drained or draining or has no job queue),
// end of record. A number once answered is never given again, also after
// a crash.
//
// 34 "JobArrived": request: the job as one element (a job object and its
// steps), in one record. Reply: the int 1 once the job is in the store and
// on disk, else 0 (the job is then neither kept nor stored), end of
// record. The owner of the job is the identity of the submitting
// connection, whatever the body says.
#ifndef SCHEDD_LIFECYCLE_JOBARRIVAL_H
#define SCHEDD_LIFECYCLE_JOBARRIVAL_H

#include "cvapi/process/TransAction.h"

class GetJobidInboundTransaction : public InboundTransAction {
  public:
    GetJobidInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
  public:
    JobArrivedInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

#endif
