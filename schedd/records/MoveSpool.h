// Jobs moved to this daemon from another job queue daemon's spool
// (cvmovespool, 156 MoveSpoolJobsCmd), and the announcement of their new
// owner to the central manager, the execution daemons of their active
// steps and, for an interactive job, its KYV process.
//
// Receiving (one connection per job; every stage answered with one int):
//   1 header: last_job, the command's return port, the original schedd
//     host -> 1 (-1 not read; -1 too when the sender is not an
//     administrator or a daemon: a moved job runs as any owner it names)
//   2 the job (a routed Job, as the job queue file stores it) -> 1; 2 this
//     daemon drains or is drained; 3 a job of that id is here already; 4
//     the job was lost from the store at once; -1 not read
//   3 (not for interactive jobs) the executables -> 1
//   4 (not for interactive jobs) an int, non-zero when the job command
//     file follows, then the file (no answer)
//   5 the job stored in the job queue -> 1 (-1 when not)
// The job takes a new queue key (its spool file names) and this daemon's
// host as its schedd host; its id stays. Failures after stage 2 remove its
// spool files and end it here. Each outcome also goes, as a return record
// (sendMoveSpoolReturnData), to the command's host and port; the record
// that ends a successful move carries the final flag 1.
//
// Announcing (three outbound 156 classes, three retries each after the
// first try): the central manager (job id, original host, this host;
// replies 1 updated, 2 it did not know the job, 4 the original daemon is
// not fenced, 5 this daemon is fenced, other: refused), then one order per
// machine of every step that is active on machines (step id, this host and
// from protocol 160 on the dispatch time; replies 2 not found, 3 already
// terminated), then the KYV process of an interactive job (job id, this
// host). A machine that cannot be told is given up (the step forced idle,
// rejected or removed there by its state). When no step waits for its
// machines any more, the command gets the success record; after the last
// job of a move a ResetCM follows when a job was unknown to the central
// manager or could not be announced to it. Every queued transaction holds
// a counted reference on the job's wrapper until it ends.
#ifndef SCHEDD_RECORDS_MOVESPOOL_H
#define SCHEDD_RECORDS_MOVESPOOL_H

#include <cstdint>

#include "cvapi/process/TransAction.h"

class CvMachine;
class LmJob;
class ScheddJob;

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
  public:
    MoveSpoolJobsInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

// The three announcing transactions share their job reference and their
// attempts (at most 3 retries).
class MoveSpoolOutbound : public OutboundTransAction {
  public:
    enum { CODE = 156, MAX_ATTEMPTS = 3 };
    MoveSpoolOutbound(ScheddJob *job, int last);
    ~MoveSpoolOutbound() override;
    int reInit(int failures) override;
    // What a transaction does once it gives up.
    virtual void giveUp() = 0;

  protected:
    // The job's wrapper while the job is still in the store (one more
    // reference for the caller), else null.
    ScheddJob *jobInStore();
    // The job has gone from the store: the -33 record, its spool files
    // removed and the job ended. `prefix` starts the message.
    void jobLost(const char *fn, bool prefix);
    int readReply(CvStream &s, int &reply);

    ScheddJob *_job;  // a reference
    string _jobId;
    int _last;
    int _attempts = 0;
    int _max = MAX_ATTEMPTS;
};

class MoveSpoolJobsCMOutboundTransaction : public MoveSpoolOutbound {
  public:
    MoveSpoolJobsCMOutboundTransaction(ScheddJob *job, const string &originalHost, int last);
    int do_command() override;
    void giveUp() override;

  private:
    void continueMove();
    string _original;
};

class MoveSpoolJobsStartdOutboundTransaction : public MoveSpoolOutbound {
  public:
    MoveSpoolJobsStartdOutboundTransaction(ScheddJob *job, const string &stepId, int64_t dispatchTime,
                                           const string &machine, int last);
    int do_command() override;
    void giveUp() override;

  private:
    string _stepId;
    int64_t _dispatch;
    string _machine;
    string _message;
};

class MoveSpoolJobsAPIOutboundTransaction : public MoveSpoolOutbound {
  public:
    explicit MoveSpoolJobsAPIOutboundTransaction(ScheddJob *job);
    int do_command() override;
    void giveUp() override;
};

// The message of a return record, formatted and logged under the
// operation's name (`fn`), then sent with the job's return host and port.
void schedd_move_spool_return(const char *fn, LmJob *job, int rc, int final, const string &text);

#endif
