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
// child: step id, dispatch time (int), the list, end of record, an empty
// record; reply one int (1 merged, -1 unknown step, another dispatch, an
// invalid first status, or record 27 not saved), end of record. Accepted
// only from a daemon identity on a machine of the step's child list.
#ifndef STARTD_HIER_FANIN_H
#define STARTD_HIER_FANIN_H

#include <cstdint>

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/Semaphore.h"

class StartdStep;

// The daemon's hierarchical-communication lock: the local start takes it
// shared, job command delivery and the fan-in's step look-ups exclusive.
Semaphore &startd_hic_lock();

// 158 up the tree (to the parent, or with `fail` to the job queue daemon).
class HierarchicalStatusOutboundTransaction : public OutboundTransAction {
  public:
    HierarchicalStatusOutboundTransaction(const string &stepId, const string &scheddHost, int64_t dispatchTime,
                                          int fail);
    ~HierarchicalStatusOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    void appendStatus(const string &machine, const Status &status);
    // The step left the starter table when this report was queued: the
    // report carries the step's share of the shutdown's count.
    void setRemoved() { _removed = 1; }

  private:
    // The same records to the job queue daemon, as the Fail variant.
    void fallBack(const char *known, const char *unknown);

    HierStatusList _list;
    string _step_id;
    string _schedd_host;
    int _ack;
    int64_t _dispatch_time;
    int _removed;
    int _fail;
};

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalStatusUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
    HierStatusList _list;
};

// 160 up the tree (to the parent, or with `fail` to the job queue daemon):
// step id, the accounting list (each status with its dispatch usage), end
// of record; reply one int (1 accepted, -1 step not known), end of record.
class HierarchicalAcctOutboundTransaction : public OutboundTransAction {
  public:
    HierarchicalAcctOutboundTransaction(const string &stepId, const string &scheddHost, int fail);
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
int startd_queue_peer(const char *host, OutboundTransAction *tx);

#endif
