/*
 * Turns an administrator's control order into a shutdown, a restart, a reconfiguration or orders
 * queued to the daemons of this machine, and answers two smaller requests. ControlCommand decodes
 * the record, judges the sender, replies, and only then calls the Master methods below. Those hold
 * the daemon list lock for reading while they make an order and hand it to queueToSlot, which
 * picks the negotiator's queue or a local one made on first use. When sending fails, the order's
 * reInit decides whether it goes again. Records and daemons are kept by reference counts, so a
 * queued order can outlive the connection that caused it.
 */
#include "master/MasterControl.h"

#include <strings.h>

#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/LogOrders.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterCommands.h"

namespace {

const char *const kDaemonListLock = "daemon_list_lock";
// How long the connection to a daemon of this machine stays open for the
// next order once the queue is empty.
const int kLocalOrderLingerMs = 5000;

struct ControlRow {
    int operation;
    const char *word;
};

// An operation missing here is logged as unknown and not run. A new operation needs both a row
// here and a case in ControlCommand::do_command; with the row alone it would be logged as received
// and then do nothing.
const ControlRow kControlRows[] = {
    {CtlParms::STOP, "SHUTDOWN"},
    {CtlParms::RECYCLE, "RECYCLE"},
    {CtlParms::RECONFIG, "RECONFIG"},
    {CtlParms::DRAIN, "DRAIN"},
    {CtlParms::DRAIN_STARTD, "DRAINSTARTD"},
    {CtlParms::DRAIN_SCHEDD, "DRAINSCHEDD"},
    {CtlParms::DRAIN_CLASS, "DRAINCLASS"},
    {CtlParms::FLUSH, "FLUSH"},
    {CtlParms::SUSPEND, "SUSPEND"},
    {CtlParms::RESUME, "RESUME"},
    {CtlParms::RESUME_STARTD, "RESUMESTARTD"},
    {CtlParms::RESUME_SCHEDD, "RESUMESCHEDD"},
    {CtlParms::RESUME_CLASS, "RESUMECLASS"},
    {CtlParms::CAPTURE, "CAPTURE"},
    {CtlParms::DUMPLOGS, "DUMPLOGS"},
};

// May be null, so the callers below test the result before using it.
Master *master() { return Master::theMaster; }

}  // namespace

const char *master_control_word(int operation) {
    for (const ControlRow &r : kControlRows)
        if (r.operation == operation) return r.word;
    return nullptr;
}

// ------------------------------------------------------------ Control (71)

int ControlCommand::do_command() {
    dprintfx(D_PERF, "@@@ Control\n");
    CvStream *s = getStream();
    CtlParms *parms = new CtlParms();
    // This reference keeps the record alive through the whole command; each return path below has
    // to release it once.
    parms->get_ref(nullptr);
    s->decode();
    Element *e = parms;
    // The decoder works through the pointer `e`. If it no longer points at `parms` afterwards, the
    // record is rejected, since everything below reads `parms`.
    if (!Element::route_decode(*s, e) || e != parms) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        parms->rel_ref(nullptr);
        setStatus(0);
        return 0;
    }
    // Drops whatever is left of the incoming record before the stream turns round to send the
    // answer.
    s->skiprecord();
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    // Who sent it is what the connection proved, not what the record says.
    const int admin = identity().valid() && identity().isCorvaneAdministrator();
    if (!admin)
        dprintfx(D_ALWAYS, "Only the Corvane administrator is permitted to issue control commands.\n");
    int reply = admin ? 0 : -1;
    // A reconfiguration whose files would be refused (they name no central
    // manager any more) is not started: the answer -2 tells cvctl, and the
    // log says why. The daemons keep the configuration in force.
    if (admin && parms->operation == CtlParms::RECONFIG) {
        string why;
        // A nonzero result fills `why` and turns the answer into -2, which also keeps the switch
        // below from starting the reconfiguration.
        if (CvConfigTree::check_reread(&why) != 0) {
            dprintfx(D_ALWAYS, "The reconfig command was refused: %s.\n", why.chars());
            reply = -2;
        }
    }
    s->encode();
    // The answer is flushed before the operation starts, so it reports acceptance and not the
    // outcome. If sending it fails, an administrator's order still goes on and only the status
    // records the failure.
    if (!s->route(reply) || !s->endofrecord(true)) {
        setStatus(0);
        if (!admin) {
            parms->rel_ref(nullptr);
            return 0;
        }
    }
    if (!admin) {
        parms->rel_ref(nullptr);
        return 0;
    }
    const char *word = master_control_word(parms->operation);
    const string &user = identity().userName();
    const string &host = identity().peerHost();
    const int uid = static_cast<int>(identity().uid());
    if (!word) {
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", user.chars(),
                 uid, host.chars());
        parms->rel_ref(nullptr);
        return 0;
    }
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", word, user.chars(),
             uid, host.chars());
    Master *m = master();
    // A refused reconfiguration (-2) gets as far as the log line above but stops here.
    if (m && reply == 0) {
        switch (parms->operation) {
            case CtlParms::STOP:
                m->shutdownCmd();
                break;
            // Both wait for the daemons and take the configuration lock for
            // writing: not in this connection's thread, which holds it.
            case CtlParms::RECYCLE:
                Thread::start(&ControlCommand::recycleThread, m, 0, "recycle");
                break;
            case CtlParms::RECONFIG:
                Thread::start(&Master::reconfigThread, m, 0, "reconfig");
                break;
            case CtlParms::DRAIN:
                m->sendDrainCommand(Master::DEST_BOTH);
                break;
            case CtlParms::DRAIN_STARTD:
                m->sendDrainCommand(Master::DEST_STARTD);
                break;
            case CtlParms::DRAIN_SCHEDD:
                m->sendDrainCommand(Master::DEST_SCHEDD);
                break;
            case CtlParms::DRAIN_CLASS:
                // The record goes along because it holds the class names. The order made from it
                // takes its own reference, so the release at the end of this method does not free
                // it under a queued order.
                m->sendDrainClassCommand(Master::DEST_STARTD, parms);
                break;
            case CtlParms::FLUSH:
                m->sendFlushCommand();
                break;
            case CtlParms::SUSPEND:
                m->sendSuspendCommand();
                break;
            case CtlParms::RESUME:
                m->sendResumeCommand(Master::DEST_BOTH);
                break;
            case CtlParms::RESUME_STARTD:
                m->sendResumeCommand(Master::DEST_STARTD);
                break;
            case CtlParms::RESUME_SCHEDD:
                m->sendResumeCommand(Master::DEST_SCHEDD);
                break;
            case CtlParms::RESUME_CLASS:
                m->sendResumeClassCommand(Master::DEST_STARTD, parms);
                break;
            case CtlParms::CAPTURE:
                m->sendAcctEventCommand(parms);
                break;
            case CtlParms::DUMPLOGS:
                m->sendDumplogsCommand();
                break;
            default:
                break;
        }
    }
    parms->rel_ref(nullptr);
    return 0;
}

// Thread entry for RECYCLE: `self` is the Master passed to Thread::start, not a ControlCommand,
// which may be gone by the time this runs.
void ControlCommand::recycleThread(void *self) { static_cast<Master *>(self)->restart_master(); }

// ------------------------------------------------------------ RequestSchedType (51)

void RequestSchedTypeInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Zero lets the command run, so the scheduler type is told to any peer; DisableSavelog below
// returns 1 to refuse.
int RequestSchedTypeInboundTransaction::commandFilter() { return 0; }

// Peers below version 90 are told backfill as its value plus 100 unless the preemption type is 1.
// For example, version 80 with preemption type 0 gets the shifted value, while version 80 with
// type 1, or version 90 with any type, gets the plain one.
int RequestSchedTypeInboundTransaction::schedTypeFor(int version, int schedType, int preemptType) {
    if (version < 90 && schedType == CV_SCHED_BACKFILL && preemptType != 1) return schedType + 100;
    return schedType;
}

namespace {

// Sends one pair: the tag as a bare int, then the value as an int element. The element is released
// whether or not the sending worked, and a failure is logged here, so callers need only give up.
int send_tag(CvStream &s, int tag, int value) {
    int t = tag;
    Element *e = Element::allocate_int(value);
    int ok = s.route(t) && Element::route_encode(s, e);
    e->deallocate();
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", dprintf_command(),
                 specification_to_string(static_cast<CV_Specification>(tag)));
    return ok;
}

}  // namespace

int RequestSchedTypeInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ RequestSchedType\n");
    CvStream *s = getStream();
    s->decode();
    // Nothing in the request is read; the reply depends only on the peer's version and the
    // configuration.
    s->skiprecord();
    // Without a loaded configuration or cluster both values are sent as 0, so the peer still gets
    // a complete reply.
    const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const int preempt = cl ? cl->adapter_mode() : 0;
    const int sched = schedTypeFor(remoteVersion(), cl ? cl->scheduler_type() : 0, preempt);
    s->encode();
    if (!send_tag(*s, 17038, sched) || !send_tag(*s, 17080, preempt)) {
        setStatus(0);
        return 0;
    }
    // This bare int closes the list of tagged values, after which the record is flushed.
    int end = 4001;
    if (!s->route(end) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data.\n", dprintf_command());
        setStatus(0);
    }
    return 0;
}

// ------------------------------------------------------------ DisableSavelog (121)

int DisableSavelogCommandIn::commandFilter() {
    // It mails the administrators: only the daemons may ask.
    if (master_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "DisableSavelog from %s refused: %s is not a Corvane daemon.\n",
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int DisableSavelogCommandIn::do_command() {
    dprintfx(D_PERF, "@@@ DisableSavelog\n");
    getStream()->decode();
    getStream()->skiprecord();
    Master *m = master();
    // The mail goes out only while it is armed, and it is disarmed once sent, so several daemons
    // reporting the same trouble do not each cause a mail. The request has already been consumed
    // by this point.
    if (!m || !m->savelogMailArmed()) return 0;
    string subject, text;
    dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Corvane Problem\n");
    dprintfToBuf(
        text, D_NOHEADER | D_NLS, 20, 59,
        "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        m->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n",
             dprintf_command());
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", dprintf_command());
    m->mail_to_admin(subject.chars(), text.chars(), 0);
    m->disarmSavelogMail();
    return 0;
}

// ------------------------------------------------------------ the orders

MasterOrder::MasterOrder(int code, int slot, CtlParms *parms)
    : OutboundTransAction(code, STREAM), _slot(slot), _daemon(nullptr), _parms(parms) {
    // Only the job queue daemon's slot selects that daemon's kind; any other slot is addressed as
    // an execution daemon.
    setDestination(slot == Master::SCHEDD_SLOT ? CV_KIND_SCHEDD : CV_KIND_STARTD);
    if (_parms) _parms->get_ref(nullptr);
    // Made while the caller holds daemon_list_lock.
    if (master()) _daemon = master()->slotDaemon(slot);
    // The reference does more than keep the pointer valid: while it is held, a new daemon object
    // cannot take the same address, so the pointer comparison in reInit is reliable.
    if (_daemon) _daemon->get_ref();
}

MasterOrder::~MasterOrder() {
    if (_parms) _parms->rel_ref(nullptr);
    if (_daemon) _daemon->rel_ref();
}

// An order without a record still sends an empty one, which tells the daemon that the order is
// complete. With a record, the end is sent only if the encoding worked.
int MasterOrder::do_command() {
    CvStream *s = getStream();
    s->encode();
    int ok = 1;
    if (_parms) {
        Element *e = _parms;
        ok = Element::route_encode(*s, e);
    }
    if (ok) ok = s->endofrecord(true);
    setStatus(ok ? 1 : 0);
    return status();
}

int MasterOrder::reInit(int) {
    Master *m = master();
    if (!m || m->isShuttingDown()) return REINIT_DROP;
    // The daemon it was meant for has gone from the slot: it is not sent to
    // the next one.
    DaemonProcess *now = m->daemonInSlot(_slot);
    // An empty slot never matches, even for an order made while the slot was empty and `_daemon`
    // is null. daemonInSlot hands over a reference, which is released only after the comparison.
    const int same = now != nullptr && now == _daemon;
    if (now) now->rel_ref();
    return same ? REINIT_AGAIN : REINIT_DROP;
}

BinaryControlCommand::BinaryControlCommand(int code, int value)
    : OutboundTransAction(code, STREAM), _value(value), _retries(3) {}

// Sends 1 for the value 1 and 0 for anything else, then waits for an int in return. The status
// tells whether that answer could be read to its end; the answer's value is not looked at.
int BinaryControlCommand::do_command() {
    const char *name = transaction_name(code());
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, _value == 1 ? "on" : "off");
    CvStream *s = getStream();
    s->encode();
    Element *e = Element::allocate_int(_value == 1 ? 1 : 0);
    int ok = Element::route_encode(*s, e);
    e->deallocate();
    if (!ok) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    ok = s->endofrecord(true);
    if (!ok) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    int answer = 0;
    s->decode();
    int rc = s->route(answer);
    if (rc) rc = s->skiprecord();
    setStatus(rc ? 1 : 0);
    return status();
}

// The count is tested before it drops: calls that find 3, 2 and 1 ask for another try, and the
// fourth finds 0 and drops the order. That makes four attempts at most, the first included.
int BinaryControlCommand::reInit(int) { return _retries-- > 0 ? REINIT_AGAIN : REINIT_DROP; }

// The code alone is the order, so the body is an empty record and no answer is awaited.
int DumplogsCommand::do_command() {
    CvStream *s = getStream();
    s->encode();
    setStatus(s->endofrecord(true) ? 1 : 0);
    return status();
}

int DumplogsCommand::reInit(int) { return REINIT_DROP; }

// ------------------------------------------------------------ the master's send operations

DaemonProcess *Master::slotDaemon(int slot) const {
    // An index out of range looks the same as an empty slot. The pointer comes without a
    // reference, so it is good only while the caller holds the daemon list lock; daemonInSlot is
    // the one whose result must be released.
    if (slot < 0 || slot >= SLOTS) return nullptr;
    return _daemons[slot];
}

// Takes over `tx` in every case. With no daemon in the slot, taking and dropping a reference
// disposes of the order, as no queue will own it. Callers hold the daemon list lock, so the slot
// cannot change between this test and the queueing.
int Master::queueToSlot(int slot, OutboundTransAction *tx) {
    if (!slotDaemon(slot)) {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return 0;
    }
    if (slot == CM_SLOT) return queueNegotiator(tx);
    return localDaemonQueue(slot)->enQueue(tx);
}

// Makes the slot's queue on first use, under a lock so that two threads cannot each make one and
// split the orders over two connections. `slot` is used as an index unchecked and anything but
// STARTD_SLOT gets the job queue daemon's port, so callers must pass one of those two slots, as
// queueToSlot does after sending CM_SLOT elsewhere.
MachineQueue *Master::localDaemonQueue(int slot) {
    _localQueueLock.lock();
    MachineQueue *&q = _localQueues[slot];
    if (!q) {
        const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
        // A configured port counts only when positive; otherwise 9611 or 9605 is used. The port is
        // read once, when the queue is made, so later calls here do not pick up a changed setting.
        int port = slot == STARTD_SLOT
                       ? (ls && ls->startd_stream_port() > 0 ? ls->startd_stream_port() : 9611)
                       : (ls && ls->schedd_stream_port() > 0 ? ls->schedd_stream_port() : 9605);
        q = new MachineStreamQueue(nullptr, port);
        const string &host = machineName();
        q->setHost(host.empty() ? "localhost" : host.chars());
        // The daemon is on this machine and may still be starting.
        q->setRetryDelay(1000);
        // Orders that come close together (a drain, then the logs turned
        // off) travel on one connection: the daemon serves its connections
        // side by side, so two connections could be taken in either order.
        q->setLinger(kLocalOrderLingerMs);
    }
    // `q` refers to the shared array entry, so the pointer is copied out before the lock is
    // released.
    MachineQueue *r = q;
    _localQueueLock.unlock();
    return r;
}

void Master::sendDrainCommand(int d) {
    if (_noDaemons) return;
    // Held from before the orders are made until they are queued: MasterOrder's constructor reads
    // the slot to remember its daemon, and queueToSlot reads it again, and both must see the same
    // one.
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (d == DEST_STARTD || d == DEST_BOTH) queueToSlot(STARTD_SLOT, new DrainCommand(STARTD_SLOT));
    if (d == DEST_SCHEDD || d == DEST_BOTH) queueToSlot(SCHEDD_SLOT, new DrainCommand(SCHEDD_SLOT));
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

// Mirrors sendDrainCommand: the lock covers making and queueing, and with DEST_BOTH the execution
// daemon's order is queued first. A slot without a daemon is left to queueToSlot, which discards
// the order.
void Master::sendResumeCommand(int d) {
    if (_noDaemons) return;
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (d == DEST_STARTD || d == DEST_BOTH) queueToSlot(STARTD_SLOT, new ResumeCommand(STARTD_SLOT));
    if (d == DEST_SCHEDD || d == DEST_BOTH) queueToSlot(SCHEDD_SLOT, new ResumeCommand(SCHEDD_SLOT));
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

void Master::sendFlushCommand() {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    // Tested before the order is made, so that none is built only to be thrown away.
    if (slotDaemon(STARTD_SLOT)) queueToSlot(STARTD_SLOT, new FlushCommand());
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

void Master::sendSuspendCommand() {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (slotDaemon(STARTD_SLOT)) queueToSlot(STARTD_SLOT, new SuspendCommand());
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

namespace {

// Only the first name is looked at, so a list that starts with an empty name counts as empty
// whatever follows.
int class_list_empty(CtlParms *parms) { return parms->names.size() == 0 || parms->names[0].empty(); }

}  // namespace

// Common path for draining and resuming classes, chosen by `drain`. An empty class list is not
// sent, and a destination other than the execution daemon is only logged. The record is held for
// the duration of the call, and the order takes a reference of its own.
void Master::sendClassCommand(int d, CtlParms *parms, int drain) {
    const char *cls = drain ? "DrainClassCommand" : "ResumeClassCommand";
    parms->get_ref(nullptr);
    if (class_list_empty(parms)) {
        dprintfx(D_ALWAYS, "Class list for %s is empty, not sending %s to StartD\n", cls, cls);
    } else {
        CV_READ_LOCK(_daemonListLock, kDaemonListLock);
        if (d != DEST_STARTD)
            dprintfx(D_FULLDEBUG, "Unknown destination for the %s command \n",
                     drain ? "DRAINCLASS" : "RESUMECLASS");
        else if (slotDaemon(STARTD_SLOT))
            queueToSlot(STARTD_SLOT, drain ? static_cast<OutboundTransAction *>(new DrainClassCommand(parms))
                                           : new ResumeClassCommand(parms));
        CV_UNLOCK(_daemonListLock, kDaemonListLock);
    }
    parms->rel_ref(nullptr);
}

void Master::sendDrainClassCommand(int d, CtlParms *parms) { sendClassCommand(d, parms, 1); }

void Master::sendResumeClassCommand(int d, CtlParms *parms) { sendClassCommand(d, parms, 0); }

// The whole record travels with the event; AcctEventCommand keeps its own reference, so releasing
// this one after queueing is fine.
void Master::sendAcctEventCommand(CtlParms *parms) {
    parms->get_ref(nullptr);
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (slotDaemon(STARTD_SLOT)) queueToSlot(STARTD_SLOT, new AcctEventCommand(parms));
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
    parms->rel_ref(nullptr);
}

void Master::sendDumplogsCommand() {
    if (_noDaemons) return;
    // The master writes out its own buffer first. A disabled or empty buffer or a failed dump is
    // logged but does not keep the order from the daemons.
    if (Printer *p = Printer::defPrinter()) {
        const char *fn = "void Master::sendDumplogsCommand()";
        const int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", fn);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", fn);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", fn);
    }
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    for (int slot : {CM_SLOT, SCHEDD_SLOT, STARTD_SLOT})
        if (slotDaemon(slot)) queueToSlot(slot, new DumplogsCommand());
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

namespace {

// Queues one BinaryControlCommand of `code` to each of `slots` that holds a
// process.
void queue_binary(Master *m, Semaphore &lock, int code, int value, std::initializer_list<int> slots) {
    // One lock covers the whole loop, so all slots are judged against the same daemon list. Each
    // daemon needs a command object of its own, because each object counts its own retries.
    CV_READ_LOCK(lock, kDaemonListLock);
    for (int slot : slots)
        if (m->slotDaemon(slot)) m->queueToSlot(slot, new BinaryControlCommand(code, value));
    CV_UNLOCK(lock, kDaemonListLock);
}

}  // namespace

// The daemons' orders are only queued here, not awaited, before the master switches its own log.
// The result is that of the master's own switch and says nothing about the daemons.
int Master::enableLogs(int on) {
    queue_binary(this, _daemonListLock, 111, on, {STARTD_SLOT, SCHEDD_SLOT, CM_SLOT});
    return cv_switch_log(on);
}

// Pass exactly 1 to turn saving on: BinaryControlCommand treats other values as off, while the
// flag below takes any nonzero value. The daemons are told in any case, but the master's own flag
// changes only when a cluster configuration is loaded.
void Master::enableSavelogs(int on) {
    queue_binary(this, _daemonListLock, 112, on, {STARTD_SLOT, SCHEDD_SLOT, CM_SLOT});
    if (CvConfigTree::is_configured() && CvConfigTree::cluster()) {
        dprintfx(D_ALWAYS,
                 on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        _saveLogs = on ? 1 : 0;
    }
}

// Accounting concerns the job queue daemon alone, so the other slots get no order; the same holds
// for reservation accounting below.
void Master::enableAccounting(int on) { queue_binary(this, _daemonListLock, 113, on, {SCHEDD_SLOT}); }

void Master::enableReservationAccounting(int on) {
    queue_binary(this, _daemonListLock, 145, on, {SCHEDD_SLOT});
}
