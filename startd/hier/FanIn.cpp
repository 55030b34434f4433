// Status up the tree of execution daemons (see FanIn.h): the step's
// collection, the 158 reports up and in, the stalled-collection check and
// the re-collection after a restart.
#include "startd/hier/FanIn.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "cvapi/threads/Timer.h"
#include "startd/core/Startd.h"
#include "startd/hier/HierDelivery.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"

namespace {

// Gives an empty name while there is no daemon object or machine record, so that the collection
// code runs without a null check. Its callers copy the result into a string at once.
const char *local_name() {
    Startd *d = Startd::theStartd;
    return d && d->localMachine() ? d->localMachine()->name().chars() : "";
}

// Exact comparison of the text: the same machine spelled once by host name and once by address
// would pass as two. The receivers below therefore turn the peer into the spelling used in the
// step's child list before they count it.
int listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return 1;
    return 0;
}

// The text is built in the caller's buffer, so a log line with two times needs two buffers, as in
// apply with b and b2.
const char *time_text(int64_t t, char *buf, size_t len) { return Startd::timeText(t, buf, len); }

// Guards the step's collection: the collected state, the counts, the name lists and the collected
// records. The StartdStep members in this file do not take it themselves; the stalled-collection
// check and the two receivers hold it around their calls. Code that calls those members from a new
// place has to think of the same lock.
void lock_children(StartdStep *step, const char *fn) {
    dprintfx(D_LOCKING, "%s: Attempting to childrenStatusLock Status %s for write, value = %d\n", fn,
             step->id().chars(), step->childrenStatusLock.value());
    step->childrenStatusLock.p();
    dprintfx(D_LOCKING, "%s, : Got Status write childrenStatusLock, value = %d\n", fn,
             step->childrenStatusLock.value());
}

void unlock_children(StartdStep *step, const char *fn) {
    dprintfx(D_LOCKING, "%s: Releasing childrenStatusLock on Status %s , value = %d\n", fn,
             step->id().chars(), step->childrenStatusLock.value());
    step->childrenStatusLock.v();
}

// Starts the thread that forwards the message to the children (which then
// owns it).
void forward_to_children(HierarchicalCommunique *m) {
    // Thread::start answers a negative errno value on failure, hence strerror(-rc) in the message
    // below.
    int rc = Thread::start(Thread::default_attrs, HierarchicalCommunique::forward, m, 0,
                           "Send Hierarchical Message");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "int StartdStep::reCollectHierStatus()", Thread::running_count(), strerror(-rc));
        // No thread exists to take the message over, so it is freed here. The failure is only
        // logged: reCollectHierStatus still answers 1, and the children are not asked by this
        // message.
        delete m;
    }
}

}  // namespace

// Allocated once and never freed, so threads still running while the process ends do not meet a
// destroyed lock. Both receivers hold it across their two lookups, the starter table and then the
// Hic table, and let it go before they take the step's children lock.
Semaphore &startd_hic_lock() {
    static Semaphore *hic = new Semaphore(1, 0);
    return *hic;
}

// One queue for each host text, made on first use and kept for the life of the process. A second
// call for the same host finds the first call's queue, so transactions to one daemon share it. The
// result is non-zero when the transaction was queued.
int startd_queue_peer(const char *host, OutboundTransAction *tx, OutboundTransAction *before) {
    static std::mutex lock;
    static std::map<std::string, MachineQueue *> &queues = *new std::map<std::string, MachineQueue *>;
    MachineQueue *q;
    {
        // The lock covers the map alone. The enqueue below runs outside it, so a slow or refusing
        // queue does not hold up callers for other hosts.
        std::lock_guard<std::mutex> g(lock);
        MachineQueue *&slot = queues[host];
        if (!slot) {
            const CvLocalSettings *ls =
                CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
            // The port is read when the queue is made, with 9611 as the value before a
            // configuration exists. A port changed later does not reach a queue that is already in
            // the map.
            slot = new MachineStreamQueue(nullptr, ls ? ls->startd_stream_port() : 9611);
            slot->setHost(host);
            // This reference stands for the map's pointer and is not given back, which is why q
            // may be used after the lock has been released.
            slot->get_ref("startd_queue_peer");
        }
        q = slot;
    }
    tx->setDestination(CV_KIND_STARTD);
    return q->enQueueBefore(tx, before, Startd::machineNamed(host));
}

// ---- the step's collection -----------------------------------------------------

void StartdStep::resetHierarchicalStatus() {
    // Closes the collection: -1 is the count of a closed one, and NONE is saved as well, so that
    // the status file no longer shows a collection under way. The reported names, the collected
    // list and the job reference are left to the callers, which each need a different part of that
    // clean-up.
    statusReportCount = -1;
    collectedState = expectedState = Status::NONE;
    verifyPending = 0;
    statusTimer = 0;
    if (statusFile && statusFile->save(REC_COLLECTED_STATE, collectedState) == 2)
        dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                 "void StartdStep::resetHierarchicalStatus()", id().chars());
}

void StartdStep::clearReportedChildren() { reportedChildren.clear(); }

// Gives up the collection without sending anything. The failed children and the early reports go
// even when no collection is open, because both would otherwise be counted into the next one.
void StartdStep::cleanHierarchicalStatus() {
    failedChildren.clear();
    aheadReports.clear();
    if (collectedState == Status::NONE) return;
    resetHierarchicalStatus();
    clearReportedChildren();
    // The mark is cleared before the release: if this was the last reference, the step must not be
    // touched afterwards.
    if (collectionJobRef) {
        collectionJobRef = 0;
        relJobRef("void StartdStep::cleanHierarchicalStatus()");
    }
}

int StartdStep::newStatusUpdate(const string &name) { return !listed(reportedChildren, name); }

void StartdStep::addReportedChild(const string &name) { reportedChildren.insert(name); }

// Counts a node once per collection and answers 1, or 0 for a repeat. With two children the count
// runs -1, 0, 1, 2 as c1, this node and c2 report, and 2 equals childCount. If c1 reports again
// before c2, the count stays at 1 and c1 is noted for the next collection.
int StartdStep::countStatusReport(const string &name) {
    if (!newStatusUpdate(name)) {
        // A repeat means the child is already one state further on. Dropping it would leave the
        // next collection waiting for a report that has been delivered. Repeats are noted singly,
        // so two of them serve two later collections.
        aheadReports.push_back(name.chars());
        return 0;
    }
    ++statusReportCount;
    addReportedChild(name);
    return 1;
}

// Adds one name. This node's own name has to be added first: the loops over the children start at
// index 1 and would otherwise skip a real child.
void StartdStep::allChildren(const string &name) { childList.insert(name); }

// Starts a collection with the state of the first report to arrive. It does not test for
// completeness; its callers compare the count with childCount after they have added their own
// report.
int StartdStep::openHierarchicalStatus(int code) {
    collectedState = code;
    // An open collection holds one job reference, so that the step outlives its wait for the
    // children. The mark prevents a second one when reCollectHierStatus has set the state back to
    // NONE and the first answer opens the collection again.
    if (!collectionJobRef) {
        collectionJobRef = 1;
        getJobRef("int StartdStep::openHierarchicalStatus(int)");
    }
    // From -1 (closed): the children declared failed count from the
    // start; each node counted adds one, so a collection of this node and
    // k children is complete at -1 + 1 + k = k. The failed children join
    // the counted names: one that reports after all is not counted again.
    statusReportCount = -1;
    // Three children with one declared failed: this loop takes the count from -1 to 0, then this
    // node and the two live children bring it to 3, which is childCount. Without it the collection
    // would wait for the failed child until the stalled check forced it out.
    for (int i = 0; i < failedChildren.size(); ++i)
        if (newStatusUpdate(failedChildren[i])) {
            addReportedChild(failedChildren[i]);
            ++statusReportCount;
        }
    // A node that reported twice in an earlier collection has reported for
    // this one already (one report each; a third waits for the next).
    std::vector<std::string> later;
    for (const std::string &n : aheadReports) {
        const string name(n.c_str());
        if (newStatusUpdate(name)) {
            addReportedChild(name);
            ++statusReportCount;
        } else {
            later.push_back(n);
        }
    }
    aheadReports.swap(later);
    // A step rebuilt from its terminated files keeps its record there.
    Startd *d = Startd::theStartd;
    const bool rebuilt = (lockedFlags() & FLAG_FROM_TERMINATED) != 0;
    StatusFile f(d ? (rebuilt ? d->terminatedDir() : d->executeDir()) : string(), id());
    // A result of 2 is a failed write. The collection is open in memory all the same;
    // updateHierarchicalStatus carries on regardless, while apply turns the 2 into a negative
    // acknowledgement.
    if (f.save(REC_COLLECTED_STATE, collectedState) == 2) {
        dprintfx(D_ALWAYS, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n",
                 "int StartdStep::openHierarchicalStatus(int)", id().chars());
        return 2;
    }
    return 0;
}

// Files this node's own status and sends the list once it is complete. A leaf has childCount 0:
// opening sets the count to -1, its own report makes it 0, and the list goes out at once. A
// repeated local report still replaces the stored record, and the test for completeness is made in
// that case too.
void StartdStep::updateHierarchicalStatus(Status &st) {
    const string self(local_name());
    *hierStatusList.findOrAdd(self.chars(), true) = st;
    if (collectedState == Status::NONE) openHierarchicalStatus(st.state());
    // Restarted by every report that is filed, so the limit in checkStatusUpdates runs from the
    // latest report and not from the opening of the collection.
    statusTimer = time(nullptr);
    if (!countStatusReport(self)) {
        dprintfx(D_STARTD,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already updated "
                 "from local "
                 "node .\n");
    }
    // During a shutdown there is no waiting for the children: what has been collected goes out
    // now, and the forced form sends it to the job queue daemon directly, past the parent.
    Startd *d = Startd::theStartd;
    if (d && d->shuttingDownFlag()) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s during shutdown.\n",
                 id().chars());
        sendHierarchicalStatus(1);
    } else if (statusReportCount != childCount) {
        dprintfx(D_HIERARCHICAL,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not yet from all "
                 "children.\n",
                 id().chars());
    } else {
        dprintfx(
            D_HIERARCHICAL,
            "H_STATUS_UPDATE: Status update received from local node  and from all children for step %s.\n",
            id().chars());
        sendHierarchicalStatus(0);
    }
}

// Takes the nodes found unreachable and counts those that are direct children as if they had
// reported; other names in the list are ignored. With two children, this node and c1 counted
// (count 1), declaring c2 failed makes 2 and sends the list. The name stays in failedChildren, so
// later collections do not wait for it either.
void StartdStep::anyChildrenFailed(const Vector<string> *failed) {
    static const char *const fn = "void StartdStep::anyChildrenFailed(const Vector<string>*)";
    if (!failed || failed->size() == 0) {
        dprintfx(D_STARTD, "%s: Failure node list is empty.\n", fn);
        return;
    }
    for (int i = 1; i <= childCount && i < childList.size(); ++i) {
        const string &child = childList[i];
        if (!listed(*failed, child) || listed(failedChildren, child)) continue;
        failedChildren.insert(child);
        dprintfx(D_HIERARCHICAL, "H_Failed_Child: The child node (%s) would not update status.\n",
                 child.chars());
        // A child is counted once, whether it reported or was declared
        // failed.
        if (acctReportCount >= 0 && !listed(acctReportedChildren, child)) {
            // Reached only while an accounting collection is open. For a closed one (-1) nothing
            // is lost, because countAcctReport counts the failed children when it opens the
            // collection.
            acctReportedChildren.insert(child);
            if (++acctReportCount == childCount) sendHierarchicalAcct();
        }
        // The state is tested again for each child, since the send below closes the collection.
        // Children further down the loop are then only noted as failed and join the next
        // collection when it opens.
        if (collectedState != Status::NONE && newStatusUpdate(child)) {
            addReportedChild(child);
            if (++statusReportCount == childCount) sendHierarchicalStatus(0);
        }
    }
}

// Packs the collected list into an entry, queues it and closes the collection. The list goes to
// the job queue daemon from the top of the tree or when forced, otherwise to the parent. The entry
// holds copies, so the step can be reset or freed while the message waits. A list that cannot be
// queued is logged and given up: the reset at the end runs on that path too.
void StartdStep::sendHierarchicalStatus(int force) {
    Startd *d = Startd::theStartd;
    if (collectedState == Status::NONE) {
        dprintfx(D_STARTD, "H_STATUS_SEND: Step %s NO Status is collected.\n", id().chars());
        return;
    }
    const string schedd = scheddHost();
    const bool to_schedd = force || hierLevel == 0;
    HierarchicalStatusOutboundTransaction::Entry *e = new HierarchicalStatusOutboundTransaction::Entry();
    e->stepId = id();
    e->scheddHost = schedd;
    e->dispatchTime = lockedDispatchTime();
    // The narrowed value is what goes on the wire; the full one stays in the entry for the log
    // lines.
    e->dispatch = static_cast<int>(e->dispatchTime);
    // The step leaves the table with its own machine's final status: a
    // list of earlier states that goes up after the step ended keeps it, so
    // that the final status still finds it (and its stalled-collection
    // check).
    const string self(local_name());
    bool final_status = false;
    for (int i = 0; i < hierStatusList.count(); ++i)
        if (hierStatusList.at(i).machine == self && hierStatusList.at(i).status->isTerminated())
            final_status = true;
    const int flags = lockedFlags();
    // Example: this node's job ends while a slow child still owes its report on an earlier state.
    // The list going up then shows this node in that earlier state, so final_status is 0 and the
    // step stays in the table. The next list, carrying the final state, takes it out. A step
    // rebuilt from its terminated file is excluded here and handled through the Hic table below.
    const bool leave =
        !(flags & FLAG_FROM_TERMINATED) && isTerminated() && !newStatusUpdate(self) && final_status;
    for (int i = 0; i < hierStatusList.count(); ++i)
        e->append(hierStatusList.at(i).machine, *hierStatusList.at(i).status);
    // Keep the step alive over its removal from the table.
    getJobRef("void StartdStep::sendHierarchicalStatus(int)");
    if (leave && d) {
        // Hands the shutdown count over to the entry: its destructor lowers the count, so the step
        // still counts as active until its final status has been sent or dropped, not merely until
        // it leaves the table.
        e->removed = 1;
        d->starterTable().removeEntry(this);
    }
    // A rebuilt ended step waits in the Hic table only until its collected
    // status has gone up.
    if ((flags & FLAG_IN_HIC_TABLE) && d) d->starterTable().removeHicEntry(this);
    if (to_schedd) {
        dprintfx(D_STARTD, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.chars());
        if (!d || schedd.empty()) {
            delete e;
            e = nullptr;
        }
        // After a refusal the entry is already gone, freed together with its message, so it is
        // neither deleted nor read here. A null entry takes the same log line.
        if (!e || !HierarchicalStatusOutboundTransaction::queueEntry(schedd.chars(), 1, e))
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().chars(), schedd.chars());
    } else if (!parentName.empty()) {
        dprintfx(D_STARTD, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", parentName.chars());
        if (!HierarchicalStatusOutboundTransaction::queueEntry(parentName.chars(), 0, e))
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     id().chars(), parentName.chars());
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
        delete e;
    }
    // Comes after the entry has copied the list. The failed children and the early reports are
    // deliberately not cleared, as both belong to the collections that follow.
    resetHierarchicalStatus();
    hierStatusList.clear();
    clearReportedChildren();
    // Two references are given back: first the collection's own, then the one this function took
    // before the step left its tables. Callers that touch the step afterwards, if only to unlock
    // it, need a reference of their own, as the timer check and the receivers have.
    if (collectionJobRef) {
        collectionJobRef = 0;
        relJobRef("void StartdStep::sendHierarchicalStatus(int)");
    }
    relJobRef("void StartdStep::sendHierarchicalStatus(int)");
}

// Asks the children for their status once more when a collection was open, for example one found
// in the status file of a rebuilt step. The answer is 0 when none was open, else 1, which does not
// promise that the message went out.
int StartdStep::reCollectHierStatus() {
    static const char *const fn = "int StartdStep::reCollectHierStatus()";
    if (collectedState == Status::NONE) {
        dprintfx(D_STARTD, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    // Back to NONE so that the first answer opens the collection afresh and the count starts again
    // at -1. The job reference, if held, stays with the step.
    collectedState = Status::NONE;
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
    dprintfx(D_HIERARCHICAL, "%s:HierarchicalCommunique object is created.\n", fn);
    // The list names this node first.
    for (int i = 1; i < childList.size(); ++i) {
        m->addDestination(childList[i]);
        dprintfx(D_HIERARCHICAL, "%s: The child (%s) is added to destination list.\n", fn,
                 childList[i].chars());
    }
    StartdJobCmd *cmd = static_cast<StartdJobCmd *>(StartdJobCmd::allocStartdJobCmd());
    cmd->set(id(), 55, lockedDispatchTime());
    m->data(cmd);
    m->originator(scheddHost());
    Startd *d = Startd::theStartd;
    // The daemon object may hold the message until its stream port is open. Without a daemon
    // object there is no such list, and the message is forwarded directly.
    if (d) {
        d->sendToChildren(m);
    } else {
        forward_to_children(m);
    }
    return 1;
}

void Startd::sendToChildren(HierarchicalCommunique *m) {
    _held_lock.p();
    // The flag is tested and the message stored under one hold of the lock. Were the lock dropped
    // in between, the port could open at that moment and the message would join the held ones
    // after they had been sent.
    if (!_listening) {
        _held_messages.push_back(m);
        _held_lock.v();
        return;
    }
    _held_lock.v();
    forward_to_children(m);
}

// ---- the stalled collections ----------------------------------------------------------

void StarterTable::checkStatusUpdates() {
    static const char *const tag = "void StarterTable::checkStatusUpdates()";
    const long now = time(nullptr);
    // 30 seconds (shortened like every timer of a test's process).
    const long stalled = std::max(1L, 30 / Timer::test_divisor());
    // The table's steps, then the Hic table's, a reference each.
    std::vector<StartdStep *> steps = snapshot(tag);
    for (StartdStep *s : steps)
        if (s->StarterPid.load() > 0)
            dprintfx(D_FULLDEBUG, "checkStatusUpdates: doing pid %d\n", s->StarterPid.load());
    // References are gathered under the table lock and the steps handled after its release. A
    // forced send may take a step out of the starter table or the Hic table, which must not happen
    // while this loop walks the list.
    CV_WRITE_LOCK(hic_table_lock, "Hic table");
    for (StartdStep *s : hic_list) {
        s->getJobRef(tag);
        steps.push_back(s);
    }
    CV_UNLOCK(hic_table_lock, "Hic table");
    for (StartdStep *s : steps) {
        lock_children(s, tag);
        // A timer of 0 means that no report is in yet. The comparison is strict: with a limit of
        // 30 and the last report at second 100, a tick at 130 leaves the collection alone and one
        // at 131 forces it. The state is read under the children lock, as a child's report may
        // complete the collection at the same moment.
        if (s->collectedState != Status::NONE && s->statusTimer > 0 && now - s->statusTimer > stalled) {
            dprintfx(D_ALWAYS,
                     "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                     s->id().chars());
            s->statusTimer = now;
            s->sendHierarchicalStatus(1);
        }
        unlock_children(s, tag);
        // The step may have left its table during the send; until this line the reference keeps
        // it, and the lock released just before, in existence.
        s->relJobRef(tag);
    }
}

// ---- 158 out ---------------------------------------------------------------------

namespace {

// The messages not yet taken by their queue's sender, by destination; each
// holds a reference (kOpenTag). Recursive: a queue that refuses a message
// closes it (dequeued) inside the enQueue made under this lock.
std::recursive_mutex &open_lock() {
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}
std::map<std::string, HierarchicalStatusOutboundTransaction *> &open_lists() {
    static auto *m = new std::map<std::string, HierarchicalStatusOutboundTransaction *>;
    return *m;
}
const char kOpenTag[] = "HierarchicalStatusOutboundTransaction open";

// One host can run both daemons, so the kind is part of the key: "schedd n1" and "startd n1" are
// two separate open messages.
std::string open_key(const char *host, int toSchedd) {
    return std::string(toSchedd ? "schedd " : "startd ") + host;
}

// Non-zero when the transaction was queued. On a refusal the transaction is let go through its own
// dequeued, so callers must not use or free it afterwards.
int queue_to(const char *host, int toSchedd, OutboundTransAction *tx, OutboundTransAction *before) {
    Startd *d = Startd::theStartd;
    if (toSchedd) {
        if (d) return d->queueSchedd(host, tx, before);
        // No daemon to queue for: let the transaction go as a refused one.
        tx->get_ref(kOpenTag);
        // The extra reference keeps the transaction alive during its own dequeued, which may drop
        // the open reference. The release after it lets the transaction go.
        tx->dequeued();
        tx->rel_ref(kOpenTag);
        return 0;
    }
    return startd_queue_peer(host, tx, before);
}

}  // namespace

HierarchicalStatusOutboundTransaction::Entry::~Entry() {
    // Bound to the entry's end and not to a successful send, so that a message that is refused or
    // dropped lowers the count as well and a shutdown does not wait for it in vain.
    if (removed && Startd::theStartd) Startd::theStartd->starterTable().decrShutdownActiveCount();
}

void HierarchicalStatusOutboundTransaction::Entry::append(const string &machine, const Status &status) {
    dprintfx(D_HIERARCHICAL,
             "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
             machine.chars(), Status::stateName(status.state()));
    // The entry is encoded later on the queue's thread: it keeps a dispatch
    // usage of its own, never the step's, which the next report replaces.
    Status *kept = list.findOrAdd(machine.chars(), false);
    // A machine appended twice has one record, holding the later status.
    kept->update(status);
    kept->dispatchUsage(status.dispatchUsage() != nullptr ? status.dispatchUsage()->dup() : nullptr);
}

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(const string &key, int toSchedd)
    : OutboundTransAction(158, STREAM), _key(key), _to_schedd(toSchedd) {
    setRetryLimit(-1);
}

HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
    // The message owns its entries from queueEntry on, through retries and after a negative
    // answer. Code that passes one on has to copy it, as fallBack does.
    for (Entry *e : _entries) delete e;
}

// Takes over the entry whatever the result. While a message to the same destination still waits
// for its sender, the entry joins it and nothing new is queued: if five steps finish while the
// queue is busy, their lists can travel in one message. The lock stays held over the enqueue, so
// the sender cannot close the message halfway through.
int HierarchicalStatusOutboundTransaction::queueEntry(const char *host, int toSchedd, Entry *e) {
    std::lock_guard<std::recursive_mutex> g(open_lock());
    const std::string key = open_key(host, toSchedd);
    auto it = open_lists().find(key);
    if (it != open_lists().end()) {
        it->second->_entries.push_back(e);
        return 1;
    }
    HierarchicalStatusOutboundTransaction *tx =
        new HierarchicalStatusOutboundTransaction(key.c_str(), toSchedd);
    tx->_entries.push_back(e);
    tx->get_ref(kOpenTag);
    // Entered in the map before it is queued, because a refusal calls close within the same call.
    // Entered afterwards, a refused message would leave a pointer to freed memory in the map.
    open_lists()[key] = tx;
    // A refusal closes and frees the message (with `e`).
    return queue_to(host, toSchedd, tx, nullptr);
}

// Puts an accounting transaction in front of the status message still waiting for the same
// destination. A status list can complete the receiver's collection and take the step out of its
// table; accounting arriving after that would find no step and be answered with -1. With no
// message waiting it is queued in the ordinary way.
int HierarchicalStatusOutboundTransaction::queueAhead(const char *host, int toSchedd,
                                                      OutboundTransAction *tx) {
    std::lock_guard<std::recursive_mutex> g(open_lock());
    auto it = open_lists().find(open_key(host, toSchedd));
    return queue_to(host, toSchedd, tx, it != open_lists().end() ? it->second : nullptr);
}

// Ends the time in which further lists can join this message. It may be called repeatedly, and is,
// from do_command, dequeued and reInit: the open reference is dropped only by the call that finds
// the message in the map.
void HierarchicalStatusOutboundTransaction::close() {
    int was_open = 0;
    {
        std::lock_guard<std::recursive_mutex> g(open_lock());
        auto it = open_lists().find(_key.chars());
        // The key may by now belong to a newer message, for instance when a retry of this one
        // runs. Without the comparison the retry would close the newer message and release a
        // reference that is not its own.
        if (it != open_lists().end() && it->second == this) {
            open_lists().erase(it);
            was_open = 1;
        }
    }
    // The queue holds its own reference while it sends or lets go.
    if (was_open) rel_ref(kOpenTag);
}

void HierarchicalStatusOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// The map must not keep a message its queue has let go: the next list for that host would join it
// and never be sent.
void HierarchicalStatusOutboundTransaction::dequeued() {
    close();
    OutboundTransAction::dequeued();
}

// Sends the first step as id, dispatch time, list and end of record, and the further ones through
// cv_route_more_step_statuses. It then reads one acknowledgement per step. It returns 0 in all
// cases; a failed exchange is reported through setStatus(0), after which reInit decides what
// happens to the message.
int HierarchicalStatusOutboundTransaction::do_command() {
    static const char *const fn = "virtual int HierarchicalStatusOutboundTransaction::do_command()";
    // The lists are final from the first attempt on: a retry sends them
    // again whole, later ones wait for the next message.
    close();
    CvStream &s = *getStream();
    char b[64];
    const char *host = queue() ? queue()->host().chars() : "";
    s.encode();
    int ok = _entries.empty() ? 0 : 1;
    std::vector<HierStepStatuses *> more;
    for (size_t i = 0; ok && i < _entries.size(); ++i) {
        Entry *e = _entries[i];
        dprintfx(D_STARTD,
                 "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n", host,
                 e->stepId.chars(), time_text(e->dispatchTime, b, sizeof b));
        // Further entries are only gathered here and sent after the first one's record. With three
        // entries, number 0 goes out in this loop and numbers 1 and 2 follow together.
        if (i > 0) {
            more.push_back(e);
            continue;
        }
        // Dispatch times travel in 32 bits.
        ok = 0;
        // ok was set to 0 just above and becomes 1 again only at the end of this chain, so one
        // part that fails ends the loop and skips the reading of answers.
        if (!s.route(e->stepId))
            dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n",
                     dprintf_command(), e->stepId.chars());
        else if (!s.route(e->dispatch))
            dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", fn, e->stepId.chars());
        else if (!e->list.route(s))
            dprintfx(D_ALWAYS, "%s: Cannot send step %s status List.\n", fn, e->stepId.chars());
        else if (!s.endofrecord(true))
            dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", fn, e->stepId.chars());
        else
            ok = 1;
    }
    if (ok && !cv_route_more_step_statuses(s, more)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", fn,
                 _entries[0]->stepId.chars());
        ok = 0;
    }
    std::vector<int> acks(_entries.size(), 0);
    if (ok) {
        s.decode();
        // The answers carry no step id; their order alone ties them to the steps. The receiver
        // applies the lists in the order sent, so acks[i] belongs to _entries[i].
        for (size_t i = 0; ok && i < acks.size(); ++i) ok = s.route(acks[i]);
        ok = ok && s.skiprecord();
        if (!ok)
            dprintfx(D_ALWAYS | D_NLS, 28, 53,
                     "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", dprintf_command(),
                     _entries.empty() ? "" : _entries[0]->stepId.chars());
    }
    for (Entry *e : _entries)
        for (int i = 0; i < e->list.count(); ++i)
            dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                     e->list.at(i).machine.chars(), Status::stateName(e->list.at(i).status->state()));
    // Nothing has been acted on yet, even if some answers did arrive: a broken exchange counts as
    // failed for the message as a whole.
    if (!ok) {
        setStatus(0);
        return 0;
    }
    for (size_t i = 0; i < _entries.size(); ++i) {
        Entry *e = _entries[i];
        dprintfx(D_STARTD, "%s %s for step %s, dispatched at (%s).\n",
                 _to_schedd ? "H_STATUS_SEND: Status List routed successfully to"
                            : "H_STATUS_SEND: Status List routed to",
                 host, e->stepId.chars(), time_text(e->dispatchTime, b, sizeof b));
        dprintfx(D_STARTD, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", acks[i],
                 host, e->stepId.chars());
        // A negative answer concerns this one step. The parent's refusal sends the list to the job
        // queue daemon instead; a refusal by that daemon means nobody waits for the step any
        // longer.
        if (acks[i] >= 0) continue;
        if (!_to_schedd) {
            fallBack(e,
                     "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be "
                     "sent to Schedd on %s.\n",
                     "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation "
                     "to Schedd failed.\n");
            continue;
        }
        // The job queue daemon does not know the step: it goes from this node.
        dprintfx(D_ALWAYS,
                 "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be "
                 "removed from this "
                 "node.\n",
                 host, e->stepId.chars());
        // Runs on a thread of its own, so that removing a step does not delay the answers still to
        // be handled or the queue's next transaction.
        int rc = Thread::start(Thread::default_attrs, Startd::removeJob, new string(e->stepId), 0,
                               "Startd::removeJob");
        if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
    }
    return 0;
}

// Passes one step's list on to the job queue daemon. The copy is queued in the form for that
// daemon, which does not fall back again, so a list is rerouted at most once. Without a daemon
// object or a host name it is logged and given up.
void HierarchicalStatusOutboundTransaction::fallBack(Entry *e, const char *known, const char *unknown) {
    Startd *d = Startd::theStartd;
    const char *host = queue() ? queue()->host().chars() : "";
    if (!d || e->scheddHost.empty()) {
        dprintfx(D_ALWAYS, unknown, host, e->stepId.chars());
        return;
    }
    dprintfx(D_ALWAYS, known, host, e->stepId.chars(), e->scheddHost.chars());
    // A copy, because this message keeps its entries and its caller is still walking them. The
    // removed mark is not carried over: the count it stands for is lowered by the original entry.
    Entry *copy = new Entry();
    copy->stepId = e->stepId;
    copy->dispatch = e->dispatch;
    copy->list = e->list;
    copy->scheddHost = e->scheddHost;
    copy->dispatchTime = e->dispatchTime;
    if (!queueEntry(e->scheddHost.chars(), 1, copy)) dprintfx(D_ALWAYS, unknown, host, e->stepId.chars());
}

// Called after a failed attempt. A message for the job queue daemon is tried again until a
// shutdown begins, since there is nowhere else for it to go. One for a parent is not repeated: its
// lists are rerouted step by step and the message itself is dropped.
int HierarchicalStatusOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    if (_to_schedd) {
        dprintfx(D_ALWAYS, "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
        return d == nullptr || d->shuttingDownFlag() ? REINIT_DROP : REINIT_AGAIN;
    }
    dprintfx(D_ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
    // The attempt may have failed before do_command took the message off
    // the open ones (no connection): later lists must go to a message of
    // their own, not join the one whose lists are walked here.
    close();
    for (Entry *e : _entries)
        fallBack(
            e,
            "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd on %s.\n",
            "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd failed.\n");
    return REINIT_DROPPED;
}

// ---- 158 in -----------------------------------------------------------------------

void HierarchicalStatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Reads the whole message before applying any of it, then answers with one number per step in the
// same order. A message cut short changes no step, and the sender deals with all of its lists
// again.
int HierarchicalStatusUpdateInboundTransaction::do_command() {
    CvStream &s = *getStream();
    const char *peer = identity().peerHost().chars();
    char b[64];
    HierStepStatuses first;
    std::vector<HierStepStatuses *> more;
    // Frees the further lists on each return path below. It refers to the vector rather than
    // copying it, so lists added later are covered, and being declared after the vector it is
    // destroyed before it.
    struct Owned {
        std::vector<HierStepStatuses *> &v;
        ~Owned() {
            for (HierStepStatuses *e : v) delete e;
        }
    } owned{more};
    s.decode();
    if (!s.route(first.stepId)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n", peer);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", first.stepId.chars());
    if (!s.route(first.dispatch)) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n", peer,
                 first.stepId.chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_STARTD, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             first.stepId.chars(), time_text(first.dispatch, b, sizeof b), peer);
    if (!first.list.route(s)) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 first.stepId.chars(), time_text(first.dispatch, b, sizeof b), peer);
        setStatus(0);
        return 0;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) status from "
                 "Startd on %s.\n",
                 first.stepId.chars(), time_text(first.dispatch, b, sizeof b), peer);
        setStatus(0);
        return 0;
    }
    // The further steps' lists (none for a message of one step).
    if (!cv_route_more_step_statuses(s, more)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving the further status lists from Startd on %s.\n",
                 peer);
        setStatus(0);
        return 0;
    }
    // Each list in its order, then one answer for each.
    std::vector<int> acks;
    acks.push_back(apply(first));
    for (HierStepStatuses *e : more) acks.push_back(apply(*e));
    s.encode();
    int sent = 1;
    // After the first failure the remaining answers are not attempted. The lists stay applied;
    // only the log shows that the sender did not get its answer.
    for (int &a : acks) sent = sent && s.route(a);
    if (!sent || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n",
                 first.stepId.chars());
    return 0;
}

// Merges one child's list into the step and answers 1, or -1 when the step is unknown, the peer is
// not one of its children, the dispatch time differs, the list is empty, the state is not the
// expected one, or the collected state could not be saved. On -1 a child sends the list to the job
// queue daemon itself.
int HierarchicalStatusUpdateInboundTransaction::apply(HierStepStatuses &in) {
    static const char *const fn = "virtual int HierarchicalStatusUpdateInboundTransaction::do_command()";
    Startd *d = Startd::theStartd;
    const string &step_id = in.stepId;
    HierStatusList &list = in.list;
    char b[64], b2[64];
    const int64_t when = in.dispatch;
    int ack = -1;
    // Both tables are searched under one hold of the lock. The lookup is made with the tag fn, and
    // the reference is given back under that tag on either path below.
    startd_hic_lock().p();
    StartdStep *step = d ? d->starterTable().find(step_id.chars(), fn) : nullptr;
    if (step) {
        dprintfx(D_FULLDEBUG, "H_STATUS_RECEIVE: Found corresponding StartdStep for %s (dispatched at %s).\n",
                 step_id.chars(), time_text(when, b, sizeof b));
    } else {
        dprintfx(D_ALWAYS,
                 "H_STATUS_RECEIVE: Could not find corresponding StartdStep for %s (dispatched at %s).\n",
                 step_id.chars(), time_text(when, b, sizeof b));
        // A step rebuilt from its terminated status file.
        step = d ? d->starterTable().getHicEntry(step_id.chars(), fn) : nullptr;
        if (step)
            dprintfx(D_FULLDEBUG, "H_STATUS_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
                     step_id.chars());
        else
            dprintfx(D_ALWAYS,
                     "H_STATUS_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n",
                     step_id.chars());
    }
    startd_hic_lock().v();
    // The peer is the machine its address names; only a daemon on a
    // machine of the step's child list reports here.
    string sender = identity().peerAddress();
    if (step) {
        lock_children(step, fn);
        // Holds the name as the child list spells it, whether the peer matched by address or by
        // host. Counting uses this spelling, so a child does not count twice, nor again after it
        // was declared failed.
        string named;
        for (int i = 1; i < step->childList.size(); ++i) {
            const string &c = step->childList[i];
            if (c == sender || c == identity().peerHost()) named = c;
        }
        unlock_children(step, fn);
        if (named.empty() || !cv_is_daemon_identity(identity())) {
            dprintfx(D_ALWAYS,
                     "H_STATUS_RECEIVE: Step %s: the report from %s is not from one of its children.\n",
                     step_id.chars(), sender.chars());
            step->relJobRef(fn);
            step = nullptr;
        } else {
            sender = named;
        }
    }
    // The time travels as an int: its low 32 bits are compared.
    const int64_t dispatched = step ? step->lockedDispatchTime() : 0;
    // Refuses a report that belongs to another dispatch of the same step; a time of 0 skips the
    // check. Both sides are cut to 32 bits first: 2147483653 travels as -2147483643, and the
    // step's own time gives the same value after the cast.
    if (step && when != 0 && (int32_t)when != (int32_t)dispatched) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time "
                 "(%s), for "
                 "step %s.\n",
                 time_text(when, b, sizeof b), time_text(dispatched, b2, sizeof b2), step_id.chars());
    } else if (step && list.count() > 0) {
        lock_children(step, fn);
        const Status *first = list.at(0).status;
        // The first record decides for the whole list. A final state is accepted whatever was
        // expected, since a job may end while another state is awaited, and a pending verify
        // accepts any state.
        const bool valid = step->verifyPending == 1 || step->expectedState == Status::NONE ||
                           first->isTerminated() || first->state() == step->expectedState;
        dprintfx(D_FULLDEBUG,
                 valid ? "H_STATUS_RECEIVE: Received valid status for step %s .\n"
                       : "H_STATUS_RECEIVE: Received invalid status for step %s .\n",
                 step_id.chars());
        unlock_children(step, fn);
        if (valid) {
            ack = 1;
            dprintfx(D_STARTD, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n",
                     sender.chars(), step_id.chars());
            // A rebuilt step that asked its children again: its own status
            // first, so that their answers complete the collection.
            lock_children(step, fn);
            // Read and cleared under one hold of the lock, so that of two children reporting at
            // the same time only one makes the step process its own status.
            const int own = step->ownStatusOwed;
            step->ownStatusOwed = 0;
            unlock_children(step, fn);
            if (own) {
                // The children lock is not held here: statusLock is taken on its own and released
                // before the children lock is taken again.
                step->statusLock.p();
                step->processStatus();
                step->statusLock.v();
            }
            lock_children(step, fn);
            for (int i = 0; i < list.count(); ++i) {
                const HierStatusList::Entry &e = list.at(i);
                dprintfx(D_HIERARCHICAL,
                         "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                         e.machine.chars(), Status::stateName(e.status->state()));
                step->hierStatusList.findOrAdd(e.machine.chars(), false)->update(*e.status);
                // Only the first record of a new collection gets here with the state still NONE;
                // its state becomes the collected one. Opening must come before the count below,
                // because it sets the count back to -1.
                if (step->collectedState == Status::NONE &&
                    step->openHierarchicalStatus(e.status->state()) == 2)
                    ack = -1;
            }
            step->statusTimer = time(nullptr);
            // One message is one report, however many machines its list names. If childCount is 2
            // and c1 sends a list of the four machines of its subtree, the four records are merged
            // but the count rises by 1.
            if (step->countStatusReport(sender)) {
                if (step->statusReportCount == step->childCount) {
                    dprintfx(D_HIERARCHICAL,
                             "H_STATUS_RECEIVE: Status updates from all children are received.\n");
                    step->sendHierarchicalStatus(0);
                } else {
                    dprintfx(D_HIERARCHICAL,
                             "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
                }
            } else {
                dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n",
                         sender.chars());
            }
            unlock_children(step, fn);
        }
    }
    // Given back last: the send may have released the collection's reference and taken the step
    // out of its table, while the unlock above still needed it.
    if (step) step->relJobRef(fn);
    return ack;
}

// ---- the accounting collection ----------------------------------------------------
//
// The same completeness rule as the status collection, over its own counted
// names; no job reference, nothing saved, no forced path: a node below the
// top reaches the job queue daemon only through the Fail variant.

namespace {

// The given record with a dispatch usage of its own.
void copy_acct(Status &into, const Status &from) {
    // The usage is duplicated after the update, so that the record neither follows nor outlives a
    // usage owned by someone else. A null usage stays null.
    into.update(from);
    into.dispatchUsage(from.dispatchUsage() ? from.dispatchUsage()->dup() : nullptr);
}

}  // namespace

// Counts one node's accounting: 1 when it was not yet counted.
int StartdStep::countAcctReport(const string &name) {
    // Works like countStatusReport but opens its collection itself, and does not keep repeats for
    // a later one. With two children and c2 failed, a first report from c1 opens at -1, counts c2
    // (0) and then c1 (1); this node's own report makes 2, and the collection is complete.
    StartdStep *step = this;
    if (listed(step->acctReportedChildren, name)) return 0;
    if (step->acctReportCount < 0) {
        // The first report opens the collection with the failed children,
        // who join the counted names.
        step->acctReportCount = -1;
        for (int i = 0; i < step->failedChildren.size(); ++i)
            if (!listed(step->acctReportedChildren, step->failedChildren[i])) {
                step->acctReportedChildren.insert(step->failedChildren[i]);
                ++step->acctReportCount;
            }
        // The reporter may be one of the failed children just added. It has been counted by the
        // loop and must not be counted again.
        if (listed(step->acctReportedChildren, name)) return 0;
    }
    ++step->acctReportCount;
    step->acctReportedChildren.insert(name);
    return 1;
}

// Back to the closed state. failedChildren stays, as the status collection uses the same list.
void StartdStep::clearHierarchicalAcct() {
    acctReportCount = -1;
    hierAcctList.clear();
    acctReportedChildren.clear();
}

// Stores this node's usage before counting it, so that the send at the end includes it. A repeated
// report replaces the stored record but does not test for completeness again: an open collection
// was already tested when the first one was counted.
void StartdStep::updateHierarchicalAcct(Status &st) {
    const string self(local_name());
    copy_acct(*hierAcctList.findOrAdd(self.chars(), true), st);
    if (!countAcctReport(self)) {
        dprintfx(D_STARTD, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        return;
    }
    if (acctReportCount == childCount) {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children is "
                 "received.\n");
        sendHierarchicalAcct();
    } else {
        dprintfx(
            D_HIERARCHICAL,
            "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all children.\n");
    }
}

// Queues the collected accounting and closes the collection, also when it could not be queued.
// Both destinations go through queueAhead, so the accounting travels in front of a status list
// still waiting there.
void StartdStep::sendHierarchicalAcct() {
    const string schedd = scheddHost();
    if (hierLevel == 0) {
        // The top goes to the job queue daemon in the form that does not
        // fall back to it once more.
        dprintfx(D_STARTD, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.chars());
        // Without a host nothing is made (a made transaction is freed by
        // its queue, or by its refusal when no daemon queues it).
        HierarchicalAcctOutboundTransaction *tx =
            schedd.empty() ? nullptr : new HierarchicalAcctOutboundTransaction(id(), schedd, 1);
        for (int i = 0; tx && i < hierAcctList.count(); ++i)
            tx->appendAcct(hierAcctList.at(i).machine, *hierAcctList.at(i).status);
        if (!tx || !HierarchicalStatusOutboundTransaction::queueAhead(schedd.chars(), 1, tx))
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
                     id().chars(), schedd.chars());
    } else if (parentName.empty()) {
        dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
    } else {
        // The job queue daemon's host goes along although the message is for the parent: if the
        // parent cannot take it, the transaction reroutes itself without going back to the step,
        // which may be gone by then.
        HierarchicalAcctOutboundTransaction *tx = new HierarchicalAcctOutboundTransaction(id(), schedd, 0);
        dprintfx(D_STARTD, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n", parentName.chars());
        for (int i = 0; i < hierAcctList.count(); ++i)
            tx->appendAcct(hierAcctList.at(i).machine, *hierAcctList.at(i).status);
        if (!HierarchicalStatusOutboundTransaction::queueAhead(parentName.chars(), 0, tx))
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                     id().chars(), parentName.chars());
    }
    clearHierarchicalAcct();
}

// ---- 160 out ---------------------------------------------------------------------

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(const string &stepId,
                                                                         const string &scheddHost, int fail)
    : OutboundTransAction(160, STREAM), _step_id(stepId), _schedd_host(scheddHost), _ack(0), _fail(fail) {
    // The fail argument picks one of two forms. With 0 the message goes to the parent and is
    // rerouted once if that fails; with 1 it goes to the job queue daemon, is tried again until a
    // shutdown and is never rerouted.
    setRetryLimit(-1);
}

void HierarchicalAcctOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void HierarchicalAcctOutboundTransaction::appendAcct(const string &machine, const Status &status) {
    dprintfx(D_HIERARCHICAL, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
             machine.chars());
    // Copied, because the step clears its own accounting list as soon as the message has been
    // queued.
    copy_acct(*_list.findOrAdd(machine.chars(), false), status);
}

// The exchange is the step id, the list and an end of record, then a single acknowledgement.
// Unlike the status message it carries one step and no dispatch time, so the receiver cannot tell
// two dispatches of a step apart by it.
int HierarchicalAcctOutboundTransaction::do_command() {
    const char *fn = _fail ? "virtual int HierarchicalAcctFailOutboundTransaction::do_command()"
                           : "virtual int HierarchicalAcctOutboundTransaction::do_command()";
    CvStream &s = *getStream();
    const char *host = queue() ? queue()->host().chars() : "";
    s.encode();
    int ok = 0;
    if (!s.route(_step_id))
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", dprintf_command(),
                 _step_id.chars());
    else if (!_list.route(s))
        dprintfx(
            D_ALWAYS,
            _fail ? "%s: Cannot send step %s Acct List.\n" : "%s: Cannot send step %s accounting List.\n", fn,
            _step_id.chars());
    else if (!s.endofrecord(true))
        dprintfx(D_ALWAYS,
                 _fail ? "%s: Cannot send end of record for step %s Acct.\n"
                       : "%s: Cannot send end of record for step %s status.\n",
                 fn, _step_id.chars());
    else
        ok = 1;
    if (ok) {
        s.decode();
        ok = s.route(_ack) && s.skiprecord();
        if (!ok)
            dprintfx(D_ALWAYS | D_NLS, 28, 53,
                     "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", dprintf_command(),
                     _step_id.chars());
    }
    if (!ok) {
        setStatus(0);
        return 0;
    }
    dprintfx(D_STARTD, "%s: Acknowledgement, %d, received from %s for job step %s.\n", fn, _ack, host,
             _step_id.chars());
    // The answer says whether the receiver knows the step, not whether its collection is complete.
    // A refusal by the job queue daemon ends the matter with a log line, as there is no further
    // place to send it.
    if (_ack >= 0) return 0;
    if (_fail) {
        dprintfx(D_STARTD, "%s: The Schedd on %s, does not recognize job step %s.\n", fn, host,
                 _step_id.chars());
        return 0;
    }
    fallBack(
        "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd on "
        "%s.\n",
        "%s: The Startd on %s, does not recognize job step %s. The accounting updation to Schedd failed.\n");
    return 0;
}

// Builds a new transaction of the form for the job queue daemon from this one's data. This one
// stays with its queue and is not reused, as its destination and form are fixed.
void HierarchicalAcctOutboundTransaction::fallBack(const char *known, const char *unknown) {
    static const char *const fn = "void HierarchicalAcctOutboundTransaction::fallBack()";
    Startd *d = Startd::theStartd;
    const char *host = queue() ? queue()->host().chars() : "";
    if (!d || _schedd_host.empty()) {
        dprintfx(D_STARTD, unknown, fn, host, _step_id.chars());
        return;
    }
    dprintfx(D_STARTD, known, fn, host, _step_id.chars(), _schedd_host.chars());
    HierarchicalAcctOutboundTransaction *tx =
        new HierarchicalAcctOutboundTransaction(_step_id, _schedd_host, 1);
    for (int i = 0; i < _list.count(); ++i) tx->appendAcct(_list.at(i).machine, *_list.at(i).status);
    if (!HierarchicalStatusOutboundTransaction::queueAhead(_schedd_host.chars(), 1, tx))
        dprintfx(D_STARTD, unknown, fn, host, _step_id.chars());
}

// Follows the same rule as for the status message: the form for the job queue daemon is repeated
// until a shutdown, the form for a parent is rerouted and dropped.
int HierarchicalAcctOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    if (_fail) {
        dprintfx(D_ALWAYS, "%s: HierarchicalAcctFailOutboundTransaction failed.\n",
                 "virtual int HierarchicalAcctFailOutboundTransaction::reInit(int)");
        return d == nullptr || d->shuttingDownFlag() ? REINIT_DROP : REINIT_AGAIN;
    }
    dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n",
             "virtual int HierarchicalAcctOutboundTransaction::reInit(int)");
    fallBack("%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n",
             "%s: Can not connect to Startd on %s. The accounting updation to Schedd failed.\n");
    return REINIT_DROPPED;
}

// ---- 160 in -----------------------------------------------------------------------

void HierarchicalAcctUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Answers before it merges the list, so the child is not kept waiting for the lock or for the send
// that a completed collection triggers. If the answer cannot be sent, the accounting is counted
// here all the same.
int HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char *const fn = "virtual int HierarchicalAcctUpdateInboundTransaction::do_command()";
    Startd *d = Startd::theStartd;
    CvStream &s = *getStream();
    const char *peer = identity().peerHost().chars();
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", peer);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", _step_id.chars(), peer);
    if (!_list.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n",
                 _step_id.chars(), peer);
        setStatus(0);
        return 0;
    }
    // The same two lookups under one hold of the lock as in apply, so accounting for a step
    // rebuilt after a restart is found too.
    startd_hic_lock().p();
    StartdStep *step = d ? d->starterTable().find(_step_id.chars(), fn) : nullptr;
    if (step) {
        dprintfx(D_FULLDEBUG, "H_ACCT_RECEIVE: Found corresponding StartdStep for %s.\n", _step_id.chars());
    } else {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Could not find corresponding StartdStep for %s.\n",
                 _step_id.chars());
        step = d ? d->starterTable().getHicEntry(_step_id.chars(), fn) : nullptr;
        if (step)
            dprintfx(D_FULLDEBUG, "H_ACCT_RECEIVE: Found StartdStep for %s in reconstructed  Table.\n",
                     _step_id.chars());
        else
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Could not find StartdStep for %s in reconstructed  Table.\n",
                     _step_id.chars());
    }
    startd_hic_lock().v();
    // Only a daemon on a machine of the step's child list reports here.
    string sender;
    if (step) {
        lock_children(step, fn);
        // Takes over the child list's spelling of the peer, which countAcctReport compares with
        // the names it has counted and with the failed children.
        for (int i = 1; i < step->childList.size(); ++i) {
            const string &c = step->childList[i];
            if (c == identity().peerAddress() || c == identity().peerHost()) sender = c;
        }
        unlock_children(step, fn);
        if (sender.empty() || !cv_is_daemon_identity(identity())) {
            dprintfx(D_ALWAYS,
                     "H_ACCT_RECEIVE: Step %s: the report from %s is not from one of its children.\n",
                     _step_id.chars(), identity().peerAddress().chars());
            step->relJobRef(fn);
            step = nullptr;
        }
    }
    int ack = step ? 1 : -1;
    s.encode();
    if (!s.route(ack) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", _step_id.chars());
    // For a refused peer the reference was given back above; for an unknown step there was none.
    if (!step) return 0;
    dprintfx(D_STARTD, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n",
             sender.chars(), _step_id.chars());
    lock_children(step, fn);
    for (int i = 0; i < _list.count(); ++i) {
        const HierStatusList::Entry &e = _list.at(i);
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                 e.machine.chars());
        copy_acct(*step->hierAcctList.findOrAdd(e.machine.chars(), true), *e.status);
    }
    // The records are merged before this test, so a second report brings newer figures without
    // moving the count.
    if (!step->countAcctReport(sender)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n",
                 sender.chars());
    } else if (step->acctReportCount == step->childCount) {
        dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
        step->sendHierarchicalAcct();
    } else {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
    }
    unlock_children(step, fn);
    // Pairs with the table lookup and comes after the unlock, since the lock is a part of the
    // step.
    step->relJobRef(fn);
    return 0;
}
