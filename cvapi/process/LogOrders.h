// The master daemon's orders to the log of each daemon of its machine
// (execution daemon, job queue daemon, negotiator), which its control
// command and its file-system monitor send:
//
//   111  logging on or off. Body: one integer element, 1 turns the log on,
//        any other value off. Turning off writes "Logs being turned off"
//        and a line of hyphens, then the log stops; turning on resumes it
//        and writes a line of plus signs and "Resuming logs". Answered
//        with the int 1.
//   112  saving of log files on or off: the same body and answer. The
//        order sets the process's save-logs switch (cv_save_logs). A
//        daemon's log that reaches its maximum size is renamed to
//        "<name>.old"; no daemon keeps further saved copies, so the switch
//        changes nothing else.
//   170  the messages the log holds back written to the log file (the
//        default printer flushed; a daemon's printer writes each message
//        at once, so there is seldom anything to write). No body, no
//        answer.
//
// The orders are taken only from a peer that the daemon's own test
// `Allowed` admits (its daemon accounts, root or CORV_USER: the master
// runs as root); any other peer is refused and logged.
#ifndef CVAPI_PROCESS_LOGORDERS_H
#define CVAPI_PROCESS_LOGORDERS_H

#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/TransAction.h"

class LogOrderInboundTransaction : public InboundTransAction {
  public:
    LogOrderInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;

  protected:
    // Logs the refusal of the order; 1.
    int refuse();
};

template <int (*Allowed)(const CvIdentity &)>
class LogOrder : public LogOrderInboundTransaction {
  public:
    LogOrder(CvStream *s, Machine *m) : LogOrderInboundTransaction(s, m) {}
    int commandFilter() override { return Allowed(identity()) ? 0 : refuse(); }
};

// Turns the default printer's output on (non-zero) or off, with the lines
// above; answers the previous state (1 printing, 0 not; 1 without a
// default printer, which is then left alone).
int cv_switch_log(int on);

// The save-logs switch of the process: 1 until an order 112 turns it off.
int cv_save_logs();

#endif
