/*
 * Runs transactions over a stream and keeps what they share: a process-wide origin, a per-thread
 * identity and a reference count in each object. An outbound transaction enters through
 * executeCommand, which binds the stream, stamps it with the route flag and calls reExecute until
 * no repeat is wanted. reExecute sets the thread control, notes the transaction on the running
 * thread and calls do_command. The result comes back in _status, which starts at 1. Further
 * helpers name transaction codes and settle the answer that a code is not served.
 */
#include "cvapi/process/TransAction.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {
// Atomic because it is process-wide; an outbound transaction copies it when it is constructed, so
// a later change affects only those created afterwards.
std::atomic<int> g_origin{CV_KIND_NONE};
// Belongs to one thread and is only borrowed: whoever sets it must keep the object alive until it
// is replaced or cleared with null.
thread_local const CvIdentity *t_current_identity = nullptr;
}  // namespace

void cv_set_transaction_origin(int kind) { g_origin.store(kind); }

int cv_transaction_origin() { return g_origin.load(); }

void cv_set_current_identity(const CvIdentity *id) { t_current_identity = id; }

// ------------------------------------------------------------- TransAction

TransAction::TransAction(CvStream *stream, Machine *peer)
    : _refcount(0), _status(1), _stream(stream), _machine(peer), _data(nullptr), _again(0) {
    // The identity is copied, so the transaction may outlive the one the thread pointed to. A
    // thread without a current identity acts as the process itself.
    const CvIdentity *cur = t_current_identity;
    _identity = cur ? *cur : CvIdentity::self();
}

TransAction::~TransAction() {}

int TransAction::enableRoute(Element *) { return 1; }

int TransAction::remoteVersion() {
    // Without a stream, or while the peer's version is not a positive number, this process's own
    // protocol version is assumed.
    if (_stream && _stream->peer_version() > 0) return _stream->peer_version();
    return CV_PROTOCOL_VERSION;
}

void TransAction::set_thread_control() { Thread::gainControl(); }

Vector<int> *TransAction::specificationVector() { return nullptr; }

// Returns the new count. Construction starts at 0, so a holder has to take a reference before
// anyone calls rel_ref.
int TransAction::get_ref(const char *) { return _refcount.fetch_add(1, std::memory_order_acq_rel) + 1; }

int TransAction::rel_ref(const char *tag) {
    int n = _refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) {
        cvexcept("%s: transaction reference count fell below zero (%d), tag %s.\n",
                 "int TransAction::rel_ref(const char*)", n, tag ? tag : "NULL");
    }
    // The object may be gone after this line, so the count is returned from the local n and no
    // member is read any more. Callers must likewise not touch the transaction once they get 0.
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() { return _refcount.load(std::memory_order_acquire); }

unsigned TransAction::routeFlag() { return _stream ? _stream->route_flag() : 0; }

void TransAction::log_trans_start() {}

void TransAction::log_trans_end() {}

// Gives 1 when the transaction is finished and 0 when it asked for another run by setting _again.
// The flag is cleared here, so a repeat has to be requested anew in each run.
int TransAction::reExecute() {
    set_thread_control();
    // The thread's record names the transaction it runs while it runs
    // (decoders ask it which transaction they decode for).
    Thread *self = Thread::current();
    // A transaction can run inside another on the same thread. The outer one is remembered and put
    // back afterwards, so that decoding done later for it does not see the inner one.
    void *outer = self->transaction();
    self->set_transaction(this);
    log_trans_start();
    do_command();
    log_trans_end();
    self->set_transaction(outer);
    if (_again) {
        _again = 0;
        return 0;
    }
    return 1;
}

// ------------------------------------------------------ InboundTransAction

InboundTransAction::InboundTransAction(CvStream *stream, Machine *peer) : TransAction(stream, peer) {}

InboundTransAction::~InboundTransAction() {}

int InboundTransAction::enableRoute(Element *) { return 1; }

unsigned InboundTransAction::routeFlag() { return _stream ? _stream->route_flag() : 0; }

int InboundTransAction::commandFilter() { return 0; }

int InboundTransAction::validateFailure() {
    _status = 1;
    return 1;
}

// ----------------------------------------------------- OutboundTransAction

int OutboundTransAction::_reinit_rc = 1;

OutboundTransAction::OutboundTransAction(int code, int socketType)
    : TransAction(nullptr, nullptr),
      _code(code),
      _socket_type(socketType == DGRAM ? DGRAM : STREAM),
      _origin(cv_transaction_origin()),
      _destination(CV_KIND_NONE),
      _retry_count(0),
      _retry_limit(-1),
      _retry_delay_ms(0),
      _delivery{0, 0},
      _queue(nullptr) {
    // An outbound transaction speaks for this process, whatever connection
    // the creating thread happens to serve.
    _identity = CvIdentity::self();
}

OutboundTransAction::~OutboundTransAction() {}

int OutboundTransAction::enableRoute(Element *) { return 1; }

unsigned OutboundTransAction::routeFlag() {
    // Packs three values into 32 bits: origin in the top four, destination in the next four, code
    // in the lower 24. Origin 2, destination 5 and code 75 (0x4B) give 0x2500004B. The masks keep
    // a large destination or code from spilling into its neighbours.
    return (static_cast<unsigned>(_origin) << 28) |
           ((static_cast<unsigned>(_destination) << 24) & 0x0F000000u) |
           (static_cast<unsigned>(_code) & 0xFFFFFFu);
}

int OutboundTransAction::executeCommand(CvStream *stream) {
    _stream = stream;
    // Set afresh for each execution, so a result left from an earlier attempt does not show
    // through.
    _status = 1;
    // The flag must be on the stream before the first run, as do_command may already send. A null
    // stream is let through, and the command itself has to deal with it, as EOTCmd does.
    if (stream) stream->set_route_flag(routeFlag());
    while (!reExecute()) {
    }
    return _status;
}

int OutboundTransAction::enqueued(MachineQueue *queue) {
    _queue = queue;
    return 1;
}

void OutboundTransAction::dequeued() { _queue = nullptr; }

int OutboundTransAction::requeue() { return 0; }

void OutboundTransAction::start() {}

void OutboundTransAction::purge() {}

void OutboundTransAction::cancel() {}

int OutboundTransAction::reInit(int) { return _reinit_rc; }

bool OutboundTransAction::outdated() { return false; }

// ------------------------------------------------------------------ EOTCmd

EOTCmd::EOTCmd(int socketType) : OutboundTransAction(0, socketType) {}

EOTCmd::~EOTCmd() {}

// Unlike the base class, which gains control before do_command, this one gives it up, so ending
// the record runs without it.
void EOTCmd::set_thread_control() { Thread::loseControl(); }

int EOTCmd::do_command() {
    if (!_stream) {
        _status = 0;
        return 0;
    }
    // The stream is put into encoding mode first, then the record is ended. The result is turned
    // into the 1 or 0 that executeCommand returns through _status.
    _stream->encode();
    _status = _stream->endofrecord(true) ? 1 : 0;
    return _status;
}

const char *transaction_name(int code) {
    switch (code) {
        case 3:
            return "JobStart";
        case 7:
            return "JobNew";
        case 31:
            return "QueryJob";
        case 59:
            return "GetExecutable";
        case 63:
            return "StepStatus";
        case 64:
            return "InitiateExecutable";
        case 75:
            return "Ping";
        case 78:
            return "JobLimit";
        case 81:
            return "GetCredentials";
        case 87:
            return "StarterFailure";
        case 88:
            return "SendJob";
        case 89:
            return "CompleteJob";
        case 92:
            return "SwitchTableFailure";
        case 93:
            return "CkptUpdate";
        case 94:
            return "CkptOrder";
        case 95:
            return "JobPreempt";
        case 96:
            return "JobResume";
        case 111:
            return "ControlLogging";
        case 112:
            return "ControlSavelogs";
        case 117:
            return "UserTasksTerminated";
        case 122:
            return "TaskInstancePidsUpdateCmd";
        case 128:
            return "JobStepCmd";
        case 129:
            return "StarterAvailable";
        case 151:
            return "VqJobInfoCmd";
        case 156:
            return "MoveSpoolJobsCmd";
        case 163:
            return "SendMasterPortCmd";
        case 164:
            return "MpichReadyCmd";
        case 166:
            return "MpichTerminateCmd";
        case 168:
            return "SendTaskStatusCmd";
        case 170:
            return "Dumplogs";
        case 188:
            return "VqJobErrorCmd";
        default:
            return "Transaction";
    }
}

// ------------------------------------------------------------ not served

namespace {

// 1 the first time a (side, code) pair is seen in this process.
int first_time(int side, int code) {
    static std::mutex m;
    static std::set<std::pair<int, int>> seen;
    std::lock_guard<std::mutex> l(m);
    // insert reports whether the pair was new, so the test and the marking are one step under the
    // lock and two threads cannot both get 1. The set lasts as long as the process.
    return seen.insert(std::make_pair(side, code)).second ? 1 : 0;
}

}  // namespace

int cv_reply_not_served(OutboundTransAction *tx, int reply) {
    // Any other reply is left to the caller, with the status untouched.
    if (reply != CV_REPLY_NOT_SERVED) return 0;
    if (first_time(1, tx->code()))
        dprintfx(
            D_ALWAYS,
            "Transaction %d (%s) is not served by its receiving daemon; the answer is final and the order is "
            "not sent again (logged once).\n",
            tx->code(), transaction_name(tx->code()));
    // Set on every such reply, not just the logged one. Status 1 marks the transaction as done, in
    // keeping with an answer that is final.
    tx->setStatus(1);
    return 1;
}
