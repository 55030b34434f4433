// Hierarchical messages: one payload (HierarchicalData.h) sent to many
// execution daemons through a tree of them, transaction 103
// ("HierarchicalMessageCmd"), with the failed branches reported back to the
// originator as transaction 102 ("HierarchicalFailureCmd").
//
//   HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 1);
//   m->destination(names);              // destination 0 is the top node
//   m->data(order);                     // the message owns the payload
//   m->originator(localName);
//   Thread::start(HierarchicalCommunique::rootSend, m, 0, "...");  // owns m
//
// The tree: the node at index n of the destination list, reached with
// stride a, sends the message on to n+a, n+2a ... n+k·a (those within the
// list), each reached with stride a·k, where k is the fan-out (the
// message's, else HIERARCHICAL_FANOUT, default 2). The top node is index 0
// with stride 1. With 7 destinations and k = 2: 0 sends to 1 and 2, 1 to 3
// and 5, 2 to 4 and 6. Node n with stride a is the top of the subtree
// {n + m·a : m >= 0}.
//
// A hop: the sender connects to the execution daemon of the destination's
// name (its stream port), sends 103 and waits, at most HIERARCHICAL_TIMEOUT
// seconds (default 30), for the receiver's one-int answer, which it gives
// as soon as it has read the message. A hop that fails reports its whole
// subtree: the child HIC_NOT_REACHED, every node below it
// HIC_NOT_REACHED | HIC_ABOVE_FAILED.
//
// At a node (HierarchicalMessageIn): answer the sender, deliver the payload
// locally and wait on the delivery's semaphore, note a failed delivery
// (HIC_DELIVERY_FAILED), send the message on to the node's children (one
// thread per child), then send one 102 with the payload and every failure
// of this node and its direct children's subtrees to the originator (the
// job queue daemon's stream port for origin kind 2, the execution
// daemon's for 4). At the root (rootSend) a failed hop to the top node is
// reported to the payload directly (reportFailure, in this process).
//
// What a node knows of its place (for the start order's step): parent()
// (the sender's name, "" at the top), level() (0 at the top) and
// childCount() (children within the list).
//
// Wire forms: WIRE_FORM.md, "Hierarchical messages".
#ifndef CVAPI_HIER_HIERARCHICALCOMMUNIQUE_H
#define CVAPI_HIER_HIERARCHICALCOMMUNIQUE_H

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class CvStream;
class HierarchicalData;

class HierarchicalCommunique {
  public:
    enum { CODE = 103, FAILURE_CODE = 102 };
    // Longest destination list a receiver accepts.
    enum { MAX_DESTINATIONS = 100000 };

    // origin and destination: daemon kinds (2 job queue daemon, 4
    // execution daemon); flag: 1 start orders and master ports, 0 job
    // commands.
    HierarchicalCommunique(int origin, int destination, int flag);
    // Destroys the payload.
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique &) = delete;
    HierarchicalCommunique &operator=(const HierarchicalCommunique &) = delete;

    void destination(const Vector<string> &names);
    void destination(const std::vector<string> &names);
    void addDestination(const string &name) { _destinations.insert(name); }
    int destinationCount() const { return _destinations.size(); }
    const string &destinationAt(int i) const { return _destinations[i]; }

    // The message owns its payload (destroyed with it); replacing one
    // destroys the old.
    void data(HierarchicalData *d);
    HierarchicalData *data() const { return _data; }
    void originator(const string &name) { _originator = name; }
    const string &originator() const { return _originator; }
    int origin() const { return _origin; }
    int destinationKind() const { return _destination; }
    int flag() const { return _flag; }
    // The number that tells this message apart (given at construction,
    // unique in the process that built it); a step keeps the number of
    // its start order.
    int messageNumber() const { return _number; }

    // The fan-out of this message (0: HIERARCHICAL_FANOUT).
    void fanout(int k) { _fanout = k; }
    int fanout() const;
    static int global_fanout();
    // HIERARCHICAL_TIMEOUT in milliseconds.
    static int hop_timeout_ms();

    // This node's place, once received.
    int index() const { return _index; }
    int stride() const { return _stride; }
    int level() const { return _level; }
    const string &parent() const { return _parent; }
    int childCount() const;
    // Sets the place of the copy this message is (what a hop sends).
    void place(int index, int stride, int level, const string &parent) {
        _index = index;
        _stride = stride;
        _level = level;
        _parent = parent;
    }

    // The children of node `index` reached with `stride` in a list of
    // `count` (their indexes, in order); the stride they are reached with
    // is stride·fanout.
    static void children(int index, int stride, int fanout, int count, std::vector<int> &out);

    // Thread bodies; each owns the message and deletes it at the end.
    // rootSend: sends to the top node and reports a failed hop to the
    // payload. forward: the same from a node that is not the message's
    // root (failures go to the originator as 102).
    static void rootSend(void *message);
    static void forward(void *message);

    // Header, destination list and payload in the stream's direction.
    int route(CvStream &s);

    // ---- the node's part (HierarchicalMessageIn)
    // Sends the message on to this node's children and collects the failed
    // subtrees into the payload's error list.
    void forwardToChildren(const string &self);
    // Sends the payload with its error list to the originator (102). 1
    // when it was delivered.
    int reportToOriginator();
    // One hop: 1 when the receiver answered.
    int sendTo(int index, int stride, int level, const string &parent);
    // Adds the errors of a failed hop to `index`: its subtree.
    void failSubtree(int index, int stride);

  private:
    int _origin;
    int _destination;
    int _flag;
    int _number;
    int _fanout;
    string _originator;
    Vector<string> _destinations;
    HierarchicalData *_data;
    // Place of the node that holds this copy.
    int _index;
    int _stride;
    int _level;
    string _parent;
};

// 103 at an execution daemon: decode (payloads through the factories),
// answer, deliver and wait, forward, report. Runs without the daemon-wide
// control. Admits daemon identities only.
class HierarchicalMessageIn : public InboundTransAction {
  public:
    HierarchicalMessageIn(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int commandFilter() override;
    int do_command() override;
};

// 102 where a message started: the payload and its error list, then the
// payload's reportFailure. Answers one int (1). Admits daemon identities
// only.
class HierarchicalFailureIn : public InboundTransAction {
  public:
    HierarchicalFailureIn(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int commandFilter() override;
    int do_command() override;
};

// 1 for root, the process's own user and CORV_USER (daemons of the
// cluster run as one of them).
int cv_is_daemon_identity(const CvIdentity &id);

#endif
