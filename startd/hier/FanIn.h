// Status up the tree of execution daemons of a hierarchically started step.
//
// Each node collects, for one step, its own status and its children's
// reports into one HierStatusList; once complete (this node and every child
// counted), or forced (the 30-second StatusTimer check, a shutdown), it
// sends the list to its parent as 158, the top node (level 0) to the
// step's job queue daemon. A parent that cannot be reached, or that does
// not know the step, makes the list go to the job queue daemon directly
// (the Fail variant, sent until it goes through except during shutdown).
//
// The completeness rule: the first report counted opens the collection
// with the number of children declared failed; each node counted once
// (its name kept in reportedChildren, whether it reported or was declared
// failed) adds one; complete when the count equals childCount.
//
// 158 on this daemon (HierarchicalStatusUpdateInboundTransaction), from a
// child: step id, dispatch time (int), the list, end of record, then a
// second record with the further steps' lists (empty for one step, see
// cv_route_more_step_statuses); reply one int per list, in order (1
// merged, -1 unknown step, another dispatch, an invalid first status, or
// record 27 not saved), end of record. Each list is applied in order, and
// accepted only from a daemon identity on a machine of its step's child
// list.
#ifndef STARTD_HIER_FANIN_H
#define STARTD_HIER_FANIN_H

#include <cstdint>
#include <vector>

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/Semaphore.h"

class StartdStep;

// The daemon's hierarchical-communication lock: the local start takes it
// shared, job command delivery and the fan-in's step look-ups exclusive.
Semaphore &startd_hic_lock();

// 158 up the tree: the status lists of one or more steps, in the order
// they were queued, to a parent execution daemon or to a job queue daemon.
// Every list queued for one destination joins the message that its queue's
// sender has not yet taken; the sender takes it when it begins the first
// attempt, and what is queued after that waits for the next message (sent
// as soon as this one is answered). A message that fails is sent again
// whole (to a job queue daemon), or each of its lists goes to its own job
// queue daemon instead (from a parent that cannot be reached). Each list
// keeps its own answer: -1 from a parent sends that list to the job queue
// daemon, -1 from the job queue daemon to a list already sent there as the
// Fail variant removes the step from this node.
class HierarchicalStatusOutboundTransaction : public OutboundTransAction {
  public:
    struct Entry : HierStepStatuses {
        string scheddHost;
        int64_t dispatchTime = 0;
        // The step left the starter table when this report was queued: the
        // report carries the step's share of the shutdown's count.
        int removed = 0;
        ~Entry();
        void append(const string &machine, const Status &status);
    };

    ~HierarchicalStatusOutboundTransaction() override;
    // Sent without the daemon-wide control: the lists are the message's
    // own copies, and a starter's report never waits for a send.
    void set_thread_control() override;
    int do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

    // Queues `e` (taken over) for the parent execution daemon on `host`, or
    // with `toSchedd` for the job queue daemon on `host`. Non-zero when
    // queued; the entry is dropped otherwise.
    static int queueEntry(const char *host, int toSchedd, Entry *e);
    // Queues `tx` for the same destination ahead of the status message not
    // yet taken there (at the end when there is none): the accounting of a
    // step travels before the list that ends it. Non-zero when queued.
    static int queueAhead(const char *host, int toSchedd, OutboundTransAction *tx);

  private:
    HierarchicalStatusOutboundTransaction(const string &key, int toSchedd);
    // Takes the message off the open ones (its lists are final from now).
    void close();
    // Every list whose attempt failed to its own job queue daemon.
    void fallBack(Entry *e, const char *known, const char *unknown);

    std::vector<Entry *> _entries;
    string _key;
    int _to_schedd;
};

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalStatusUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    // Applies one step's list from the sending child: its answer.
    int apply(HierStepStatuses &e);
};

// 160 up the tree (to the parent, or with `fail` to the job queue daemon):
// step id, the accounting list (each status with its dispatch usage), end
// of record; reply one int (1 accepted, -1 step not known), end of record.
class HierarchicalAcctOutboundTransaction : public OutboundTransAction {
  public:
    HierarchicalAcctOutboundTransaction(const string &stepId, const string &scheddHost, int fail);
    // Sent without the daemon-wide control, as the status lists.
    void set_thread_control() override;
    int do_command() override;
    int reInit(int failures) override;
    void appendAcct(const string &machine, const Status &status);
    const HierStatusList &list() const { return _list; }

  private:
    void fallBack(const char *known, const char *unknown);

    HierStatusList _list;
    string _step_id;
    string _schedd_host;
    int _ack;
    int _fail;
};

// 160 on this daemon, from a child: accepted only from a daemon identity
// on a machine of the step's child list.
class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalAcctUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
    HierStatusList _list;
};

// Queues a report to the execution daemon on `host` (its stream port; one
// queue per host). Non-zero when queued.
// With `before`, ahead of that transaction while it waits in the queue.
int startd_queue_peer(const char *host, OutboundTransAction *tx, OutboundTransAction *before = nullptr);

#endif
