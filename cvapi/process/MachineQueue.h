// Outbound queues: one ordered queue per peer daemon.
//
//   MachineQueue *q = new MachineStreamQueue(nullptr, 9605);   // service, port
//   q->setHost("node7");
//   q->enQueue(new SendJobOutboundTransaction(...));           // queue owns it
//   ...
//   q->rel_ref("owner");                                       // last ref frees it
//
// A queue addresses its peer by host and port (TCP or UDP) or by a
// unix-domain socket path. The host may also come from the machine given to
// enQueue, through the machine model's host hook.
//
// Sending (the queue's sender thread; inside enQueue for a synchronous
// queue). For each transaction in order:
//   - connect when there is no connection (TCP connections carry the
//     sender's MUNGE credential in their first code record);
//   - start() on the first attempt; write the code record (route flag,
//     version) and let executeCommand/do_command route the body and read
//     the reply on the same connection;
//   - success (status not 0): the transaction is dequeued and released;
//   - failure: the connection is closed, the retry count rises, and
//     reInit(failures) decides: REINIT_AGAIN while retries <= the limit
//     (negative: no limit) tries again after the retry delay, in order
//     (later transactions wait); otherwise cancel() (not for
//     REINIT_DROPPED) and the transaction is dropped. Before a retry the
//     transaction is asked whether it is outdated(): one that is is
//     dropped unsent, quietly.
// When the queue runs empty the sender ends the connection with its
// EOTCmd (code 0) and closes it; a queue given a linger (setLinger) first
// waits that long for more work on the open connection, so that a steady
// trickle of transactions to one peer does not pay a connection, a
// credential and a sender thread for each.
//
// Datagram queues send each transaction as one datagram (code record,
// credential and body), without reply.
//
// drain() holds back the queued transactions (the one being sent
// finishes) until unBlockQueue(). The queue is reference counted
// (get_ref/rel_ref with a caller tag); the last rel_ref stops the sender,
// purges what is left (purge() on each) and frees the queue.
#ifndef CVAPI_PROCESS_MACHINEQUEUE_H
#define CVAPI_PROCESS_MACHINEQUEUE_H

#include <deque>
#include <functional>

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Mutex.h"

class CvStream;
class EOTCmd;
class Machine;
class OutboundTransAction;

class MachineQueue {
  public:
    enum SocketType { STREAM = 1, DGRAM = 2 };
    enum AddressKind { ADDR_PORT = 0, ADDR_PATH = 1, ADDR_LOCAL = 2 };
    // Defaults of the tunables below.
    enum { DEFAULT_RETRY_DELAY_MS = 3000, DEFAULT_CONNECT_TIMEOUT_MS = 30000, DEFAULT_TIMEOUT_MS = 300000 };

    // Port-addressed peer: `name` is the service name (may be null), the
    // host is set with setHost or taken from the machine given to enQueue.
    MachineQueue(const char *name, int port, int socketType);
    // Path-addressed peer (unix-domain socket).
    MachineQueue(const char *path, int socketType);
    // In-process queue: each transaction runs in the queue's thread, in
    // order, with no stream (do_command calls the daemon directly).
    MachineQueue();

    // Takes the queue's ownership of `tx` (one reference) and queues it;
    // tx->enqueued(this) runs before the sender can see it (a refused one
    // gets purge() and dequeued() after it). Answers 1 when queued (for a synchronous queue: when it was sent), 0
    // when the queue refused it (shut down; the transaction was released)
    // or a synchronous send failed for good.
    int enQueue(OutboundTransAction *tx, Machine *machine = nullptr);
    // enQueue, but ahead of `before` when that one is queued and its
    // sending has not begun (else at the end, as enQueue).
    int enQueueBefore(OutboundTransAction *tx, OutboundTransAction *before, Machine *machine = nullptr);
    // enQueue, but ahead of the queued transactions at the end of the queue
    // that `may_pass` lets it pass: it goes in just behind the last one that
    // it may not pass (or the one being sent), so that it passes nothing
    // else and transactions queued this way keep their order among
    // themselves when `may_pass` refuses to pass them.
    int enQueueAhead(OutboundTransAction *tx, const std::function<bool(OutboundTransAction *)> &may_pass,
                     Machine *machine = nullptr);

    void setHost(const char *host);
    const string &host() const { return _host; }
    int port() const { return _port; }
    const string &path() const { return _path; }
    int socketType() const { return _socket_type; }
    // "port N" or "path P"; the queue's name in traces.
    const string &name() const { return _name; }
    // Re-aims the queue (service, port, socket type); takes effect at the
    // next connection.
    void setQueueParameters(const char *service, int port, int socketType);
    // Prepares the queue for sending (the sender thread starts on demand).
    void initQueue();

    void drain();
    void unBlockQueue();
    int isBlocked() const;
    // Transactions queued and not yet finished (the one in flight counts).
    int pending() const;
    // Waits until nothing is pending, at most `ms` (negative: no bound).
    // 1 when empty.
    int waitIdle(long ms);
    // Drops every queued transaction that is not being sent (purge() on
    // each).
    void purge();
    // Takes one transaction off the queue when it is queued and not being
    // sent: dequeued() and the queue's reference released; answers 1. A
    // transaction in flight or not on this queue stays: 0.
    int remove(OutboundTransAction *tx);
    // Stops the sender for good: later enQueue calls are refused.
    void shutdown();

    // Connections of a stream queue to another cluster's daemon: each one
    // goes over the secure link (SslSecurity.h) and must reach cluster
    // `cluster` (empty: plain connections with a MUNGE credential). Takes
    // effect at the next connection.
    void setSecureLink(const string &cluster);
    int secureLink() const;
    // Synchronous queues send inside enQueue, in the caller's thread.
    void setSynchronous(int on) { _synchronous = on; }
    int synchronous() const { return _synchronous; }
    void setRetryDelay(int ms) { _retry_delay_ms = ms; }
    void setConnectTimeout(int ms) { _connect_timeout_ms = ms; }
    // Bound on every wait for the peer once connected.
    void setTimeout(int ms) { _timeout_ms = ms; }
    // How long an asynchronous sender keeps its connection open once the
    // queue is empty (0, the default: it closes at once).
    void setLinger(int ms);

    int get_ref(const char *tag);
    int rel_ref(const char *tag);
    int display_ref() const;

  protected:
    virtual ~MachineQueue();

    // One connection to the peer: 1 connected, 0 failed (logged).
    int openConnection();
    void closeConnection(int send_eot);
    // One attempt of `tx`: 1 success, 0 failure.
    int sendOne(OutboundTransAction *tx);
    // The "Configuration" lock taken shared for a transaction: false when
    // the queue stops first.
    bool holdConfig();
    // Sends until the queue is empty or blocked; `sync_tx` (synchronous
    // mode) is the transaction enQueue waits for. Answers for it 1 when it
    // was sent, 0 when it was dropped.
    int runQueue(OutboundTransAction *sync_tx);
    // Waits `ms` unless the queue stops: 0 when stopped.
    int retryWait(int ms);
    void startSender();
    static void senderThread(void *queue);
    void init(int socketType);
    // Queues `tx` where `find` answers (an iterator of _queue; called under
    // _lock), or refuses it when the queue stops.
    int insertAt(OutboundTransAction *tx, Machine *machine,
                 const std::function<std::deque<OutboundTransAction *>::iterator()> &find);

    mutable Mutex _lock;  // guards everything below but the connection
    Condition _cond;
    std::deque<OutboundTransAction *> _queue;
    int _refcount;
    int _blocked;
    int _stopping;
    int _sender_running;
    int _in_flight;  // 1 while the sender works on the head transaction
    int _synchronous;
    AddressKind _kind;
    int _socket_type;
    string _service;
    string _host;
    int _port;
    string _path;
    string _name;
    Machine *_machine;
    int _retry_delay_ms;
    int _connect_timeout_ms;
    int _timeout_ms;
    string _link_cluster;  // the secure link's peer cluster, or empty
    EOTCmd *_eot;

    // The connection: owned by the sending thread; _conn_fd is also read
    // under _lock by shutdown to interrupt a blocked send.
    CvStream *_conn;
    int _conn_fd;
    int _conn_fresh;  // the next code record is the connection's first
    int _conn_stale;  // re-aimed since the connection was opened
    int _linger_ms;
};

class MachineStreamQueue : public MachineQueue {
  public:
    MachineStreamQueue(const char *name, int port) : MachineQueue(name, port, STREAM) {}
    explicit MachineStreamQueue(const char *path) : MachineQueue(path, STREAM) {}

  protected:
    ~MachineStreamQueue() override {}
};

class MachineLocalQueue : public MachineQueue {
  public:
    MachineLocalQueue() : MachineQueue() {}

  protected:
    ~MachineLocalQueue() override {}
};

class MachineDgramQueue : public MachineQueue {
  public:
    MachineDgramQueue(const char *name, int port) : MachineQueue(name, port, DGRAM) {}
    explicit MachineDgramQueue(const char *path) : MachineQueue(path, DGRAM) {}

  protected:
    ~MachineDgramQueue() override {}
};

#endif
