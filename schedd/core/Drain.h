// Drain, flush and resume of the job queue daemon, and its shutdown report.
//
// Wire forms: 45 "DrainSchedd", 46 "ResumeSchedd", 47 "FlushSchedd" arrive
// from the master as an empty record and are not answered; only a daemon
// identity or an administrator may send them. The local forms (45, 46) are
// queued on the local machine's in-process queue by the spool check and
// never leave the process. 24 "ScheddShutdown" goes to the central
// manager's collector port as an empty record, unanswered.
//
// Every one of the six runs its body with the Configuration lock held for
// writing (traded from the thread's read hold), so that a state change
// never overlaps a reconfiguration, a change of central manager or the
// shutdown.
//
// drainState: 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing. A
// drain or flush while work is in progress (running, pending, starting or
// remove-pending steps) gives 2 or 4; once the daemon is idle a draining
// one becomes 1 (checkDrainIdle), a flushing one stays 4 until the next
// drain, flush or resume. Every change wakes the report to the central
// manager.
#ifndef SCHEDD_CORE_DRAIN_H
#define SCHEDD_CORE_DRAIN_H

#include <memory>

#include "cvapi/process/TransAction.h"

// A served state change: the Configuration write hold around the body.
class ScheddStateInboundTransaction : public InboundTransAction {
  public:
    ScheddStateInboundTransaction(CvStream *s, Machine *m, const char *name)
        : InboundTransAction(s, m), _name(name) {}
    // A daemon identity or an administrator.
    int commandFilter() override;
    void log_trans_start() override;
    void log_trans_end() override;

  protected:
    const char *_name;  // the operation's name for the traces
};

class DrainInboundTransaction : public ScheddStateInboundTransaction {
  public:
    DrainInboundTransaction(CvStream *s, Machine *m)
        : ScheddStateInboundTransaction(s, m, "DrainInboundTransaction") {}
    int do_command() override;
};

class ResumeInboundTransaction : public ScheddStateInboundTransaction {
  public:
    ResumeInboundTransaction(CvStream *s, Machine *m)
        : ScheddStateInboundTransaction(s, m, "ResumeInboundTransaction") {}
    int do_command() override;
};

class FlushInboundTransaction : public ScheddStateInboundTransaction {
  public:
    FlushInboundTransaction(CvStream *s, Machine *m)
        : ScheddStateInboundTransaction(s, m, "FlushInboundTransaction") {}
    int do_command() override;
};

// The local forms, run by the local machine's in-process queue.
class ScheddStateLocalCommand : public OutboundTransAction {
  public:
    ScheddStateLocalCommand(int code, const char *name) : OutboundTransAction(code, STREAM), _name(name) {}
    void log_trans_start() override;
    void log_trans_end() override;

  protected:
    const char *_name;
};

class DrainLocalScheddCommand : public ScheddStateLocalCommand {
  public:
    DrainLocalScheddCommand() : ScheddStateLocalCommand(45, "DrainLocalScheddCommand") {}
    int do_command() override;
};

class ResumeLocalScheddCommand : public ScheddStateLocalCommand {
  public:
    ResumeLocalScheddCommand() : ScheddStateLocalCommand(46, "ResumeLocalScheddCommand") {}
    int do_command() override;
};

// The shutdown report. The shutdown waits (a bounded time) until the
// report went out or was given up; a failed send is never retried.
class ScheddShutdownOutboundTransaction : public OutboundTransAction {
  public:
    struct Done;
    explicit ScheddShutdownOutboundTransaction(std::shared_ptr<Done> done);
    ~ScheddShutdownOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    // Waits at most `ms` for the report: 1 when it is done (sent or given up).
    static int wait(const std::shared_ptr<Done> &done, int ms);
    static std::shared_ptr<Done> makeDone();

  private:
    void release();
    std::shared_ptr<Done> _done;
};

// The daemon's state as cvstatus shows it ("Avail", "Drained", ...).
const char *schedd_drain_state_name(int state);

#endif
