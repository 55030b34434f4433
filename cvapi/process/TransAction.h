// Transaction objects.
//
// A transaction is one numbered exchange between two programs over a
// record stream. Served transactions derive from InboundTransAction and run
// through CommandDriver<T>::run (CommandDriver.h) in the listener's
// connection thread; sent transactions derive from OutboundTransAction and
// are queued on a MachineQueue (MachineQueue.h), which connects, writes the
// code record and lets `do_command` route the body.
//
// Status: every transaction starts with status 1; a body sets it to 0 when
// a stream operation or its work failed. The driver and the queue read it.
//
// References: the creator holds the first reference it takes with get_ref;
// rel_ref deletes the object when the count falls to 0, and a count below 0
// is a fatal error.
#ifndef CVAPI_PROCESS_TRANSACTION_H
#define CVAPI_PROCESS_TRANSACTION_H

#include <atomic>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/CvIdentity.h"

class CvStream;
class Element;
class Machine;
class MachineQueue;
template <class T>
class Vector;

// Version this program speaks; sent with every code record.
enum { CV_PROTOCOL_VERSION = 194 };

// Process kinds in the route flag.
enum CvProcessKind {
    CV_KIND_NONE = 0,
    CV_KIND_COMMAND = 1,
    CV_KIND_SCHEDD = 2,
    CV_KIND_CM = 3,
    CV_KIND_STARTD = 4,
    CV_KIND_STARTER = 5,
    CV_KIND_QUEUE_FILE = 6,
    CV_KIND_HISTORY_FILE = 7,
    CV_KIND_API = 8,
    CV_KIND_MASTER = 9,
    CV_KIND_JOB_MAP = 10
};

class TransAction {
  public:
    TransAction(CvStream *stream = nullptr, Machine *peer = nullptr);
    virtual ~TransAction();
    TransAction(const TransAction &) = delete;
    TransAction &operator=(const TransAction &) = delete;

    // --- virtual operations, in slot order
    // 1 when the library's encoders may route this element.
    virtual int enableRoute(Element *e);
    // The peer's protocol version (from its code record), else our own.
    virtual int remoteVersion();
    // Called before each run: the default takes the daemon-wide thread
    // control (Thread::gainControl); reports and queries that must proceed
    // while other threads work override it to give control up.
    virtual void set_thread_control();
    // Field list the encoders honour; null means all fields.
    virtual Vector<int> *specificationVector();
    virtual int get_ref(const char *tag);
    virtual int rel_ref(const char *tag);
    virtual int display_ref();
    // The stream's route flag (0 without a stream).
    virtual unsigned routeFlag();
    virtual int do_command() = 0;
    virtual void log_trans_start();
    virtual void log_trans_end();

    // set_thread_control, log_trans_start, do_command, log_trans_end; while
    // it runs, Thread::current()->transaction() is this transaction.
    // Answers 1 when done, 0 when the body asked to run again
    // (requestReExecute).
    int reExecute();

    int status() const { return _status; }
    void setStatus(int s) { _status = s; }
    CvStream *getStream() const { return _stream; }
    void setStream(CvStream *s) { _stream = s; }
    Machine *getMachine() const { return _machine; }
    void setMachine(Machine *m) { _machine = m; }
    void *getData() const { return _data; }
    void setData(void *d) { _data = d; }

    // Authenticated peer of the connection this transaction arrived on (or,
    // for an outbound or in-process transaction, this process itself).
    const CvIdentity &identity() const { return _identity; }
    void setIdentity(const CvIdentity &id) { _identity = id; }
    const string &userName() const { return _identity.userName(); }
    int isCorvaneAdministrator() const { return _identity.isCorvaneAdministrator(); }

    // The transaction code (low 24 bits of the route flag).
    int transactionCode() { return static_cast<int>(routeFlag() & 0xFFFFFF); }

  protected:
    // From do_command: run the body once more after this pass.
    void requestReExecute() { _again = 1; }

    std::atomic<int> _refcount;
    int _status;
    CvStream *_stream;
    Machine *_machine;
    void *_data;
    int _again;
    CvIdentity _identity;
};

class InboundTransAction : public TransAction {
  public:
    // The listener's stream and the peer machine (may be null). The identity
    // is the one the listener authenticated for this connection.
    InboundTransAction(CvStream *stream, Machine *peer);
    virtual ~InboundTransAction();

    virtual int enableRoute(Element *e);
    // The stream's route flag: the flag the peer sent in its code record.
    virtual unsigned routeFlag();
    // 0 lets the transaction run; non-zero refuses it (logged by the driver).
    virtual int commandFilter();
    // Sets the status to 1 and answers 1.
    virtual int validateFailure();
};

class OutboundTransAction : public TransAction {
  public:
    enum SocketType { STREAM = 1, DGRAM = 2 };
    // Answers of reInit.
    enum { REINIT_DROP = 0, REINIT_AGAIN = 1, REINIT_DROPPED = 2 };

    OutboundTransAction(int code, int socketType);
    virtual ~OutboundTransAction();

    virtual int enableRoute(Element *e);
    // origin << 28 | ((destination << 24) & 0x0F000000) | (code & 0xFFFFFF).
    virtual unsigned routeFlag();

    // --- slots after log_trans_end
    // One attempt on `stream` (already connected, code record written):
    // routes the stream's flag, runs reExecute and answers the status.
    virtual int executeCommand(CvStream *stream);
    // The queue took (enqueued) or let go of (dequeued) the transaction.
    virtual int enqueued(MachineQueue *queue);
    virtual void dequeued();
    virtual int requeue();
    // Called once when the queue starts the first attempt.
    virtual void start();
    // Called when the queue throws the transaction away unsent (drain with
    // purge, queue destroyed).
    virtual void purge();
    // Called when the queue gives up on the transaction.
    virtual void cancel();
    // Called after a failed attempt with the number of failed attempts so
    // far: REINIT_AGAIN (send again), REINIT_DROP (give up) or
    // REINIT_DROPPED (a replacement carries it; give up quietly). The base
    // answers _reinit_rc (1).
    virtual int reInit(int failures);
    // Asked before each attempt that follows a failed one: true when what
    // the transaction carries no longer holds (the queue then drops it
    // unsent, as for REINIT_DROPPED). The base answers false.
    virtual bool outdated();

    int code() const { return _code; }
    int socketType() const { return _socket_type; }
    // Sender and receiver process kinds of the route flag. The origin
    // starts as the process's transactionOrigin().
    int origin() const { return _origin; }
    void setOrigin(int kind) { _origin = kind; }
    int destination() const { return _destination; }
    void setDestination(int kind) { _destination = kind; }

    // Failed attempts and the most the queue makes (retry while
    // retries <= limit; a limit below 0 means no limit).
    int retryCount() const { return _retry_count; }
    void incrRetryCount() { ++_retry_count; }
    int retryLimit() const { return _retry_limit; }
    void setRetryLimit(int limit) { _retry_limit = limit; }
    // Milliseconds the queue waits before the next attempt (0: its default).
    int retryDelay() const { return _retry_delay_ms; }
    void setRetryDelay(int ms) { _retry_delay_ms = ms; }
    // Two delivery settings some peers read (3, 2 to a job queue daemon;
    // 2, 4 to an execution daemon).
    int deliveryFirst() const { return _delivery[0]; }
    int deliverySecond() const { return _delivery[1]; }
    void setDelivery(int a, int b) {
        _delivery[0] = a;
        _delivery[1] = b;
    }
    MachineQueue *queue() const { return _queue; }

  protected:
    static int _reinit_rc;

    int _code;
    int _socket_type;
    int _origin;
    int _destination;
    int _retry_count;
    int _retry_limit;
    int _retry_delay_ms;
    int _delivery[2];
    MachineQueue *_queue;
};

// ---- codes a receiving daemon does not serve
//
// A receiver that does not serve a code answers one record holding the int
// CV_REPLY_NOT_SERVED. A sender that reads an answer hands the first int it
// read to cv_reply_not_served: when it is the not-served answer the
// transaction is final (logged once per code in the sender, status 1: the
// queue neither retries it nor holds back what follows it).
enum { CV_REPLY_NOT_SERVED = -0x4e53 };
// 1 when `reply` is the not-served answer (the transaction's status is
// then set to 1), else 0.
int cv_reply_not_served(OutboundTransAction *tx, int reply);

// End of transmission: the last transaction a queue sends before it closes
// its connection. Code 0; the body only ends the record.
class EOTCmd : public OutboundTransAction {
  public:
    explicit EOTCmd(int socketType = STREAM);
    virtual ~EOTCmd();
    virtual void set_thread_control();
    virtual int do_command();
};

// The name of a transaction code for messages ("SendJob" for 88);
// "Transaction" for a code without a name here. Never null.
const char *transaction_name(int code);

// Origin kind used for outbound transactions of this process; set by the
// process framework from transactionOrigin().
void cv_set_transaction_origin(int kind);
int cv_transaction_origin();

// Identity of the connection the calling thread serves (set by the
// listener for the duration of a handler); null outside a connection.
void cv_set_current_identity(const CvIdentity *id);

#endif
