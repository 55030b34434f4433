// ModifyJob (35): one change of one step the negotiator holds (see
// UserCmd.h for who may, the answer and the forward).
//
// Order of the tests (the first refusal answers): data staging rules of
// the resource statements, a scale-across top dog, permission, the step's
// state, scale-across and Vel Quon restrictions, a set Vel Quon partition;
// then the type's own tests. Every test of a type runs before the type
// changes anything, so a refused request leaves the step as it was.
//
// Locks: the "Update Queues lock" (write), inside it the step's write lock,
// from the tests to the end of the change; the class change also takes the
// "classpath" lock around its class record lookup. Nothing is held while
// the forward is queued.
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/JobMap.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

typedef CvModifyParms M;

// The program the refusal messages name: the command that asked.
const char *const kCmd = "cvmodify";
// Longest text value a request may carry, and most names of a user list.
const int kMaxValueText = 4096;
// Counts names, not characters; a list of exactly 1024 names is still taken.
const int kMaxUserList = 1024;

// Masks for StepVars::_flags. SV_DSTG joins two bits (0x1800), so a test for non-zero is true when
// either is set. SV_DISTRIBUTED has the value of kDistributedCopy in JobStartCommand.cpp, which
// tests the same flag word; the two must stay equal.
enum {
    SV_RESTART_SAME_NODES = 0x4,
    SV_RESTART_FROM_CKPT = 0x2,
    SV_SCALE_ACROSS = 0x200,
    SV_DSTG = 0x800 | 0x1000,
    SV_DISTRIBUTED = 0x2000,
};
// Masks for the step's own flag word, read with testFlag, and not for StepVars::_flags. The second
// joins three bits into 0x1a.
enum { SF_MODIFY_HOLD = 0x8000, SF_HOLDS_BLOCKING_QUEUE = 0x2 | 0x8 | 0x10 };

// A step in one of these states is refused every kind of change, the administrators' kinds
// included. COMPLETE_PENDING and REMOVE_PENDING belong here although the step has not ended yet.
bool terminating(int state) {
    return state == Step::COMPLETE_PENDING || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
           state == Step::REMOVED || state == Step::CANCELED || state == Step::TERMINATED;
}

// The states in which a wall clock limit may be extended. A step that is dispatched but not yet
// started (PENDING) counts, and so does a preempted one.
bool running_like(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::PREEMPTED || state == Step::PREEMPT_PENDING || state == Step::RESUME_PENDING;
}

// Decides which kind of value do_command accepts: the types named here need a string, all others
// an integer. A new text type has to be added here, or its requests are turned away as malformed
// before any of its own tests run.
bool text_type(int t) {
    return t == M::JOB_CLASS || t == M::ACCOUNT_NO || t == M::VQ_SHAPE || t == M::VQ_PARTITION ||
           t == M::VQ_REQUIREMENTS || t == M::RESOURCES || t == M::NODE_RESOURCES || t == M::CLUSTER_OPTION ||
           t == M::DSTG_RESOURCES || t == M::VQ_USER_LIST;
}

// The range test relies on the enumerators from VQ_SIZE to VQ_REQUIREMENTS being numbered without
// a foreign type between them. The two later types lie outside the range and are named one by one.
bool vq_type(int t) {
    return (t >= M::VQ_SIZE && t <= M::VQ_REQUIREMENTS) || t == M::VQ_PARTITION_TYPE || t == M::VQ_USER_LIST;
}

// Changes that a step already marked scale-across may not have. The class, the system priority and
// the cluster option are not in the list, so they remain open to such a step.
bool scale_across_refused_type(int t) {
    return t == M::CONSUMABLE_CPUS || t == M::CONSUMABLE_MEMORY || t == M::WCLIMIT_ADD_MIN ||
           t == M::ACCOUNT_NO || t == M::PREEMPTABLE || t == M::RESOURCES || t == M::NODE_RESOURCES;
}

// A sum of limits in seconds: INT64_MAX when it wraps, then 2147483647 from
// 2^31 on.
int64_t limit_sum(int64_t a, int64_t b) {
    // The builtin reports the overflow instead of leaving it undefined, as a plain signed addition
    // would. For example 3600 + 1800 gives 5400, while 2147483000 + 1000 gives 2147484000, which
    // is above 2^31 - 1 and becomes 2147483647.
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) r = INT64_MAX;
    return r >= (int64_t(1) << 31) ? INT_MAX : r;
}

// Needed where long is wider than int: 40000000 minutes are 2400000000 seconds, which a plain cast
// would not keep and which become 2147483647 here.
int clamp_int(long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// The command name is passed first, so in the formats %1$s is kCmd and a, b and c are %2$s, %3$s
// and %4$s. A format that skips the command name still has to count from there.
string catalog(int set, int number, const char *fmt, const char *a, const char *b = "", const char *c = "") {
    string out;
    dprintfToBuf(out, D_ALWAYS, set, number, fmt, kCmd, a, b, c);
    return out;
}

// The text without its final newline.
string cut_newline(const string &t) {
    // Drops a whole run of newlines at the end, not just one; newlines inside the text stay.
    std::string s(t.chars());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return string(s.c_str());
}

// An empty list holds no name. Whether an empty list should admit everybody is left to the caller,
// as class_open does for its include list.
bool listed(const std::vector<string> &names, const string &n) {
    for (const string &x : names)
        if (x == n) return true;
    return false;
}

// The class lists of the class stanza: a class with no stanza is open to
// nobody.
bool class_open(const char *cls, const string &name, CvKeyword include, CvKeyword exclude) {
    CvStanza *st = CvConfigTree::find_stanza(cls, CV_CLASS_STANZA);
    if (!st) return false;
    // These are references to lists obtained from the stanza, so the stanza is released after the
    // answer has been worked out and not before.
    const std::vector<string> &in = st->get_list(include), &out = st->get_list(exclude);
    // An empty include list admits everybody, and the exclude list wins over the include list.
    // With include {a, b} and exclude {b}, a gets in and b and c do not.
    const bool open = (in.empty() || listed(in, name)) && !listed(out, name);
    st->rel_ref(nullptr);
    return open;
}

// "XxYxZ" with three integers above 0.
bool parse_dimension(const char *text, int dims[3]) {
    // "4x4x8" gives 4, 4 and 8. On a refusal dims may already be partly filled, so the caller must
    // not use it unless the result is true.
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        // strtol by itself would skip blanks and take a sign; asking for a digit first refuses "
        // 4x4x4" and "+4x4x4" as well as an empty part.
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        // The upper bound also catches numbers too large for a long, for which strtol returns
        // LONG_MAX, and it makes the cast to int below exact.
        if (v < 1 || v > 1000000) return false;
        dims[i] = static_cast<int>(v);
        p = end;
        // A separator is wanted after the first and second number only; what follows the third is
        // judged by the test for the end of the text.
        if (i < 2) {
            if (*p != 'x' && *p != 'X') return false;
            ++p;
        }
    }
    // Anything after the third number refuses the text, so "4x4x8x2" and "4x4x8 " both fail.
    return *p == '\0';
}

// The amount of `name` the class allows per task or node ("name(amount)"
// entries of the list), -1 when it names no bound.
int64_t class_bound(const char *cls, CvKeyword kw, const char *name) {
    CvStanza *st = CvConfigTree::find_stanza(cls, CV_CLASS_STANZA);
    // -1 stands both for a class without a stanza and for one that does not name the resource, and
    // callers treat the two alike: no bound.
    if (!st) return -1;
    std::vector<CvResourceEntry> entries;
    int64_t bound = -1;
    for (const string &e : st->get_list(kw)) {
        // The vector is shared by all rounds, so it is emptied first; otherwise entries of the
        // previous statement would spoil the test for exactly one entry.
        entries.clear();
        // A list entry that does not parse, holds several resources or carries an amount flag is
        // passed over. When several entries name the resource, the last one sets the bound.
        if (cv_parse_resource_statement(e.chars(), entries, 1) == 0 && entries.size() == 1 &&
            strcasecmp(entries[0].name.chars(), name) == 0 && entries[0].amount_flags == 0)
            bound = entries[0].amount;
    }
    st->rel_ref(nullptr);
    return bound;
}

// Names are compared without regard to case. The request found also gets its mpl id set to 0, so a
// caller that merely asks whether the resource is present changes the request too.
CvResourceReq *find_req(UiList<CvResourceReq> &list, const char *name) {
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = list.next(c); r; r = list.next(c))
        if (strcasecmp(r->name().chars(), name) == 0) {
            r->set_mpl_id(0);
            return r;
        }
    return nullptr;
}

// The requests belong to the list, so each one taken off is deleted here; the loop ends when
// delete_first has nothing left to return.
void clear_reqs(UiList<CvResourceReq> &list) {
    while (CvResourceReq *r = list.delete_first()) delete r;
}

// The master task of a parallel step is not given requests by the resource statements, so the
// changes below ask this before they add or replace any. In a step of another type the master is
// treated like the other tasks.
bool parallel_master(cmStep *step, Task *t) {
    return step->jobType() == cmStep::JOB_TYPE_PARALLEL && t->task_type() == Task::TASK_MASTER;
}

// Holds both locks for the life of a scope. The queues lock is taken first and the step's lock
// inside it; code that needs both must keep to that order, or two threads could wait for each
// other.
struct Locks {
    cm *p;
    cmStep *step;
    bool queues = false, step_locked = false;
    Locks(cm *proc, cmStep *s) : p(proc), step(s) {
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "ModifyCommand::do_command");
        p->update_queues_lock.p();
        queues = true;
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "ModifyCommand::do_command");
        CV_STEP_WRITE_LOCK(step);
        step_locked = true;
    }
    // The flag makes a second call harmless: do_command lets the queues go early on success, and
    // the destructor then finds nothing left to release.
    void release_queues() {
        if (!queues) return;
        queues = false;
        p->update_queues_lock.v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "ModifyCommand::do_command");
    }
    void release_step() {
        if (step_locked) {
            step_locked = false;
            CV_STEP_UNLOCK(step);
        }
    }
    // On a refusal both locks are still held and are released here; after a success just the
    // step's lock is left.
    ~Locks() {
        release_queues();
        release_step();
    }
};

// The flag is tested first, so that the queues are not walked when nobody logs them.
void show(cmStep *step, const char *heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "%s", heading);
    cm::thecm->show_queues(step);
}

// The step leaves the negotiator's queues and its class trees, and comes
// back after `change`.
template <class F>
void requeue(cmStep *step, F change) {
    // The step is taken out under its old class and priority, before `change` alters them, and put
    // back under the new ones. It has to be called with both locks held, since the step is in no
    // queue in between.
    cm *p = cm::thecm;
    p->dequeue_step(step);
    cm_leave_class_trees(step);
    change();
    p->add_to_user(step);
    p->enqueue_step(step);
}

// One request's change. The type's tests, then its change; 0 done,
// negative refused (the acknowledgement is filled), 1 done with nothing to
// forward.
class Change {
  public:
    // Borrows the transaction, the step and the value and frees none of them. The value comes from
    // the request record, so the object must be done before that record is deleted or handed on.
    Change(ModifyJobInboundTransaction *tx, cmStep *step, Element *value)
        : tx(tx), step(step), sv(step->stepVars()), id(step->id()), value(value) {}
    int run(int type);

  private:
    // Returns -1 so that a test can refuse and leave in one statement. The message is optional;
    // without it the reply carries the code and the step id.
    int refuse(int code, const string *msg = nullptr) {
        tx->refuse(code, id, msg);
        return -1;
    }
    // The same text goes to the log and to the user, in both cases without its final newline.
    int refuse_text(int code, const string &msg) {
        string cut = cut_newline(msg);
        dprintfx(D_ALWAYS, "%s\n", cut.chars());
        return refuse(code, &cut);
    }
    // A missing value reads as 0 here and in vint, and as empty text in vtext.
    int64_t v64() const { return value ? value->to_int64() : 0; }
    int vint() const { return value ? value->to_int() : 0; }
    string vtext() const {
        string t;
        if (value) value->to_string(t);
        return t;
    }

    int consumable(const char *name, const char *keyword);
    int wall_clock();
    int job_class();
    int preemptable();
    int sysprio();
    int vq(int type);
    int resources(int type);
    int resource_error(int type, const std::vector<CvResourceEntry> &entries, const char *text, int status);
    int cluster_option();
    void release_modify_hold();
    void clear_partition();
    void resources_changed();

    ModifyJobInboundTransaction *tx;
    cmStep *step;
    StepVars *sv;
    string id;
    Element *value;
};

int Change::run(int type) {
    switch (type) {
        case M::CONSUMABLE_CPUS:
            return consumable("ConsumableCpus", "ConsumableCpus");
        case M::CONSUMABLE_MEMORY:
            return consumable("ConsumableMemory", "ConsumableMemory");
        case M::WCLIMIT_ADD_MIN:
            return wall_clock();
        case M::JOB_CLASS:
            return job_class();
        // The account is the one change made in place: it touches neither the queues nor the
        // step's resources, so nothing is requeued or marked for a rescan.
        case M::ACCOUNT_NO: {
            string t = vtext();
            dprintfx(D_FULLDEBUG | D_JOB, "Modify ACCOUNT_NO to be %s\n", t.chars());
            sv->_account = t;
            return 0;
        }
        case M::PREEMPTABLE:
            return preemptable();
        case M::SYSPRIO:
            return sysprio();
        case M::RESOURCES:
        case M::NODE_RESOURCES:
        case M::DSTG_RESOURCES:
            return resources(type);
        case M::CLUSTER_OPTION:
            return cluster_option();
        // Whatever has no case of its own ends up in vq, whose own default refuses it.
        default:
            return vq(type);
    }
}

// Types 1 and 2: every task's amount of the resource; refused when a node
// statement names it. Every node is tested before any task changes.
int Change::consumable(const char *name, const char *keyword) {
    // Works on 64 bits because a memory amount may exceed an int; do_command lets wide values
    // through for the two consumable types.
    const int64_t amount = v64();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be %lld\n", keyword, static_cast<long long>(amount));
    if (amount < 0)
        return refuse_text(
            CvModifyParms::RC_RESOURCES,
            catalog(2, 175, "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                    name));
    // A first pass over the nodes that changes nothing. A conflict on the last node must be found
    // before the tasks of the first node get their new amount.
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc))
        if (n->findNodeResourceReq(name))
            return refuse_text(
                CvModifyParms::RC_RESOURCES,
                catalog(2, 213,
                        "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by "
                        "both the \"%3$s\" and \"%4$s\" statements.\n",
                        name, "resources", "node_resources"));
    // getFirstNode starts the walk again, so the cursor of the first pass can be reused.
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
            // A task that already asks for the resource gets the new amount, even the master of a
            // parallel step. A task that does not ask yet gets a new request, except that master.
            // With amount 4, a task asking for 2 then asks for 4.
            if (CvResourceReq *r = find_req(t->resourceReqs(), name))
                r->set_amount(static_cast<uint64_t>(amount));
            else if (!parallel_master(step, t))
                t->addResourceReq(string(name), static_cast<uint64_t>(amount));
        }
    }
    resources_changed();
    return 0;
}

int Change::wall_clock() {
    // Multiplied as a long: where long has 64 bits, no int number of minutes can overflow. 30
    // minutes give 1800 seconds.
    const long minutes = vint();
    dprintfx(D_ALWAYS, "Increase Wall Clock Limits by %lld minutes\n", static_cast<long long>(minutes));
    const long seconds = minutes * 60;
    // Asked before either limit is touched, because a step that would run into a reservation has
    // to keep both limits as they are.
    if (step->overlapWithReservation(clamp_int(seconds))) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 id.chars());
        return refuse(CvModifyParms::RC_WCLIMIT_RESERVATION);
    }
    const int api = cm::thecm->apiSchedulerInUse() ? 1 : 0;
    if (api) tx->_type_flags |= CvModifyParms::FLAG_API_SCHEDULER;
    // Forwarding is switched off until a limit has really been extended. When both are unspecified
    // or unlimited the request is still answered as done, but no order goes to the job queue
    // daemon.
    tx->_forward = 0;
    if (tx->extend_hard_wall_clock_limit(step, seconds, api)) {
        tx->_type_flags |= CvModifyParms::FLAG_HARD_WCLIMIT;
        tx->_forward = 1;
    }
    // Tried whether or not the hard limit could be extended; the type flags record which of the
    // two succeeded and travel with the forwarded order.
    if (tx->extend_soft_wall_clock_limit(step, seconds, api)) {
        tx->_type_flags |= CvModifyParms::FLAG_SOFT_WCLIMIT;
        tx->_forward = 1;
    }
    return 0;
}

int Change::job_class() {
    cm *p = cm::thecm;
    const string cls = vtext();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify JOB_CLASS to be %s\n", cls.chars());
    const string owner = cm_job_owner(step->cmjob());
    const string group = sv->_group;
    // Works in both directions: a data staging step cannot leave its class, and no other step can
    // enter it.
    if (strcmpx(sv->_step_class.chars(), "data_stage") == 0 || strcmpx(cls.chars(), "data_stage") == 0) {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", sv->_step_class.chars(),
                 cls.chars());
        return refuse(CvModifyParms::RC_DATA_STAGE_CLASS);
    }
    int code = 0;
    string who;
    // Group and user are both tested before anything is answered. If both fail, the user test
    // comes later and overwrites code and name, so the reply speaks of the user.
    if (!class_open(cls.chars(), group, KW_INCLUDE_GROUPS, KW_EXCLUDE_GROUPS)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.chars(), group.chars());
        code = CvModifyParms::RC_CLASS_GROUP;
        who = group;
    }
    if (!class_open(cls.chars(), owner, KW_INCLUDE_USERS, KW_EXCLUDE_USERS)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.chars(), owner.chars());
        code = CvModifyParms::RC_CLASS_USER;
        who = owner;
    }
    if (code) {
        // Calls the transaction's refuse directly, because here the place of the step id in the
        // reply is taken by the group or user name.
        tx->refuse(code, who);
        return -1;
    }
    CvStanza *st = CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA);
    if (!st) st = CvConfigTree::get_stanza("default", CV_CLASS_STANZA);
    // The requeue below reads the stanza without testing it, so with neither the class's stanza
    // nor the default one the process stops here.
    if (!st) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", "ModifyJobInboundTransaction::do_command");
        abort();
    }
    show(step, "queues before changing class name:\n");
    // Kept aside because the requeue overwrites the step's record; both the move of the queued
    // count and the look at the old class's maximum afterwards need the old one.
    AuxClassRec *old_uclass = step->_uclass_rec;
    requeue(step, [&] {
        sv->_step_class = cls;
        // The lock covers just the lookup. It is taken inside the queues lock and the step's lock,
        // which fixes its place as the innermost of the three.
        CV_WRITE_LOCK(p->classpath.lock(), "classpath");
        step->_class_rec = p->classpath.do_get(const_cast<char *>(cls.chars()));
        CV_UNLOCK(p->classpath.lock(), "classpath");
        if (step->_user_rec && step->_class_rec)
            step->_uclass_rec = step->_user_rec->get_uclass(step->_class_rec);
        // A queued step is counted in its user-class record: the count
        // moves with it, so that the old class admits the owner's steps
        // held back behind it and the new one counts the step it ends.
        if (step->isQueued() && old_uclass && step->_uclass_rec && old_uclass != step->_uclass_rec) {
            // Skipped when the record stayed the same or either is missing, so the two counts
            // change together or not at all.
            old_uclass->decrementStepsQueued();
            step->_uclass_rec->incrementStepsQueued();
        }
        if (step->_group_rec && step->_class_rec)
            step->_gclass_rec = step->_group_rec->get_gclass(step->_class_rec);
        step->_class_prio = st->priority();
        if (st->get_bool(KW_MASTER_NODE_EXCLUSIVE))
            step->setFlag(cmStep::SF_MARK_KZ_ALL);
        else
            step->clearFlag(cmStep::SF_MARK_KZ_ALL);
        // Worked out after the class records, the class priority and the exclusive flag are those
        // of the new class, so that nothing of the old class enters the result.
        const int prio = step->calculate_sysprio();
        // The previous priority is replaced only by a real change. Going from 100 to 120 stores
        // 100; a further change that again yields 120 leaves that 100 in place.
        if (prio != step->_sysprio) {
            step->_prev_sysprio = step->_sysprio;
            step->_sysprio = prio;
        }
        step->_calculated_sysprio = prio;
    });
    // Released after the requeue, because the lambda still reads the priority and the exclusive
    // setting from it.
    st->rel_ref(nullptr);
    // The old class is looked at again when it stood at its maximum, since losing this step can
    // make room for steps held back there. This waits until the step is back in the queues with
    // its new records.
    if (old_uclass && old_uclass != step->_uclass_rec && old_uclass->at_max && old_uclass->test_maxqueued(1))
        old_uclass->check_maxqueued();
    show(step, "queues after changing class name:\n");
    // Just leaves a mark; the negotiator thread is tapped when the transaction is destroyed.
    p->cycle_requested = 1;
    step->recreate_step_vector = 1;
    return 0;
}

// The reservation test is needed for one transition, from preemptable to not preemptable. Asking
// for 0 on a step that is already not preemptable passes without it and changes nothing.
int Change::preemptable() {
    const int v = vint();
    if (v == 1 && (sv->_flags & SV_DSTG)) {
        dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n", id.chars());
        return refuse(CvModifyParms::RC_DATA_STAGE_PREEMPT);
    }
    if (v == 1) {
        step->_preemptable = 1;
    } else if (v == 0 && step->_preemptable) {
        // An extension of 0 asks about the step as it stands, with its limits unchanged.
        if (step->overlapWithReservation(0)) {
            dprintfx(
                D_ALWAYS,
                "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                id.chars());
            return refuse(CvModifyParms::RC_PREEMPT_RESERVATION);
        }
        step->_preemptable = 0;
    }
    return 0;
}

// Sets the priority to the requested number instead of calculating it, and marks it as fixed.
// Going from 100 to 500 leaves 100 as the previous priority and 500 as both the current and the
// calculated one.
int Change::sysprio() {
    const int v = vint();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify SYSPRIO to be a fixed value %d\n", v);
    requeue(step, [&] {
        if (v != step->_sysprio) step->_prev_sysprio = step->_sysprio;
        step->_sysprio = v;
        step->_calculated_sysprio = v;
        step->setFlag(cmStep::SF_SYSPRIO_FIXED);
    });
    cm::thecm->cycle_requested = 1;
    step->recreate_step_vector = 1;
    return 0;
}

// Connection, rotation and requirements go back to the values that setting a partition gives them,
// but just when a partition was set. Without one they are the user's own choices and survive a
// change of size or shape.
void Change::clear_partition() {
    if (sv->seldom()._vq_partition.length() > 0) {
        sv->seldomPart()._vq_connection = 0;
        sv->seldomPart()._vq_rotate = 1;
        sv->seldomPart()._vq_requirements = "";
    }
    sv->seldomPart()._vq_partition = "";
}

// Size, shape and partition exclude each other: setting one clears the other two. After a size of
// 512 the shape is 0x0x0 and the partition is empty; after a partition the size is 0 and so is the
// shape.
int Change::vq(int type) {
    static const char *const fn = "ModifyJobInboundTransaction::do_command";
    switch (type) {
        case M::VQ_SIZE: {
            const int v = vint();
            if (v < 1) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VQ_SIZE.  VQ_SIZE value must be be greater than "
                         "zero.  Step %s "
                         "VQ_SIZE will not be changed. \n",
                         fn, v, id.chars());
                return refuse(CvModifyParms::RC_BAD_VQ_SIZE);
            }
            dprintfx(D_NEGOTIATE, "Modify VQ_SIZE to be %d\n", v);
            sv->seldomPart()._vq_size = v;
            sv->_vq_shape.set(0, 0, 0);
            clear_partition();
            return 0;
        }
        case M::VQ_SHAPE: {
            const string t = vtext();
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_SHAPE to be %s\n", t.chars());
            int d[3];
            // The numbers go into a local array first, so a malformed text leaves the step's shape
            // untouched.
            if (!parse_dimension(t.chars(), d)) {
                dprintfx(D_ALWAYS,
                         "%s: %s is not valid for VQ_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and "
                         "Z are "
                         "integers greater than zero.  Step will not be changed. \n",
                         fn, t.chars());
                return refuse(CvModifyParms::RC_BAD_VQ_SHAPE);
            }
            sv->_vq_shape.set(d[0], d[1], d[2]);
            sv->seldomPart()._vq_size = 0;
            clear_partition();
            return 0;
        }
        case M::VQ_CONNECTION: {
            const int v = vint();
            // The accepted values are not a range: 2 is refused although 1 and 3 are taken.
            if (v != 0 && v != 1 && v != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for VQ_CONNECTION.  Valid values are %d (TORUS), %d "
                         "(MESH) and %d "
                         "(PREFER_TORUS).  Step %s VQ_CONNECTION will not be changed. \n",
                         fn, v, 1, 0, 3, id.chars());
                return refuse(CvModifyParms::RC_BAD_VQ_VALUE);
            }
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_CONNECTION to be %d\n", v);
            sv->seldomPart()._vq_connection = v;
            return 0;
        }
        case M::VQ_PARTITION: {
            const string t = vtext();
            // An empty name is how the rest of the code recognises that no partition is set, so it
            // cannot be accepted as a partition.
            if (t.length() == 0) {
                dprintfx(D_ALWAYS,
                         "%s: Requested VelQuon partition name cannot be set to an empty string.  Step %s "
                         "VQ_PARTITION "
                         "will not be changed. \n",
                         fn, id.chars());
                return refuse(CvModifyParms::RC_EMPTY_VQ_PARTITION);
            }
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_PARTITION to be %s\n", t.chars());
            sv->seldomPart()._vq_partition = t;
            sv->seldomPart()._vq_size = 0;
            sv->_vq_shape.set(0, 0, 0);
            sv->seldomPart()._vq_connection = 0;
            sv->seldomPart()._vq_rotate = 1;
            sv->seldomPart()._vq_requirements = "";
            return 0;
        }
        case M::VQ_ROTATE: {
            const int v = vint();
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_ROTATE to be %s\n", v ? "True" : "False");
            // Any value other than 0 means true and is stored as 1.
            sv->seldomPart()._vq_rotate = v ? 1 : 0;
            return 0;
        }
        case M::VQ_REQUIREMENTS: {
            const string t = vtext();
            // Refusing with 0 adds the step id to the reply but no code; see refuse.
            if (t.length() == 0) return refuse(0);
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_REQUIREMENTS to be %s\n", t.chars());
            sv->seldomPart()._vq_requirements = t;
            return 0;
        }
        case M::VQ_PARTITION_TYPE: {
            const int v = vint();
            // The cast covers both ends of the range in one test: -1 becomes 4294967295 and is
            // above 4.
            if (static_cast<unsigned>(v) > 4u) {
                dprintfx(
                    D_ALWAYS,
                    "%s: %d is not a valid value for VQ_PARTITION_TYPE.  Valid values are %d (HPC), %d "
                    "(HTC_SMP) ,%d "
                    "(HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s VQ_PARTITION_TYPE will not be "
                    "changed. \n",
                    fn, v, 0, 1, 2, 3, 4, id.chars());
                return refuse(CvModifyParms::RC_BAD_VQ_VALUE);
            }
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_PARTITION_TYPE to be %d\n", v);
            step->_vq_partition_type = v;
            return 0;
        }
        case M::VQ_USER_LIST: {
            const string t = vtext();
            std::vector<std::string> names;
            std::string cur;
            // The closing null is handled like a blank, so the last name is stored before the loop
            // ends. Empty pieces are dropped: "ann  bob " gives two names.
            for (const char *c = t.chars();; ++c) {
                if (*c == '\0' || *c == ' ' || *c == '\t') {
                    if (!cur.empty()) names.push_back(cur);
                    cur.clear();
                    if (*c == '\0') break;
                } else {
                    cur += *c;
                }
            }
            // Tested before the old list is cleared, so that a refused list leaves the step's
            // users as they were. A text of blanks alone counts as empty.
            if (names.empty() || static_cast<int>(names.size()) > kMaxUserList) return refuse(0);
            dprintfx(D_FULLDEBUG | D_JOB, "Modify VQ_USER_LIST to be %s\n", t.chars());
            // The new list replaces the old one; names are not added to those already there.
            step->runPart()._vq_user_list.clear();
            for (const std::string &n : names) step->runPart()._vq_user_list.insert(string(n.c_str()));
            return 0;
        }
        default:
            return refuse(0);
    }
}

// Turns the parser's result into an answer: -1 when the request is refused, with the reply already
// filled, and 0 when it may go on. An empty entry list with status 0 is fine.
int Change::resource_error(int type, const std::vector<CvResourceEntry> &entries, const char *text,
                           int status) {
    const char *keyword = type == M::NODE_RESOURCES   ? "node_resources"
                          : type == M::DSTG_RESOURCES ? "dstg_resources"
                                                      : "resources";
    if (status == 2)
        return refuse_text(CvModifyParms::RC_RESOURCES,
                           catalog(1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", ""));
    if (status != 0)
        return refuse_text(
            CvModifyParms::RC_RESOURCES,
            catalog(2, 214,
                    "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword does not "
                    "contain valid consumable resources information.\n",
                    text, keyword));
    // The first entry with a fatal flag answers and the rest are not looked at. Within one entry a
    // bad name is reported before a bad amount.
    for (const CvResourceEntry &e : entries) {
        if (e.name_flags & CvResourceEntry::NAME_INVALID)
            return refuse_text(
                CvModifyParms::RC_RESOURCES,
                catalog(2, 145,
                        "%1$s: The string \"%2$s\" is not a valid consumable resource name. Ignoring "
                        "this resource.\n",
                        e.name.chars()));
        // A repeated name is a warning, not a refusal; the caller leaves the later entry out.
        if (e.name_flags & CvResourceEntry::NAME_REPEATED)
            dprintfx(
                D_ALWAYS,
                "%s: The consumable resource \"%s\" is specified more than once. Accepting only the first "
                "specification.\n",
                kCmd, e.name.chars());
        // A capped amount is also just logged, and the request goes on with the amount the log
        // line shows.
        if (e.amount_flags & CvResourceEntry::AMOUNT_CAPPED)
            dprintfx(D_ALWAYS,
                     "%s: The value associated with consumable resource \"%s\" is greater than INT64_MAX. It "
                     "is set "
                     "to: %lld.\n",
                     kCmd, e.name.chars(), static_cast<long long>(e.amount));
        if (e.amount_flags & CvResourceEntry::AMOUNT_INVALID)
            return refuse_text(
                CvModifyParms::RC_RESOURCES,
                catalog(2, 175,
                        "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                        e.name.chars()));
    }
    return 0;
}

// Types 14, 15 and 17.
int Change::resources(int type) {
    // Parses the statement, tests every entry against the step, the cluster and the class, and
    // then replaces the requests of all nodes or tasks. Nothing of the step's amounts is replaced
    // before the last test has passed.
    const string text = vtext();
    const char *keyword = type == M::NODE_RESOURCES   ? "NODE_RESOURCES"
                          : type == M::DSTG_RESOURCES ? "DSTG_RESOURCES"
                                                      : "RESOURCES";
    dprintfx(D_FULLDEBUG | D_JOB, "Modify %s to be \"%s\".\n", keyword, text.chars());
    std::vector<CvResourceEntry> entries;
    // An empty text skips the parser and leaves no entries. The loops below then clear the old
    // requests and add none, which is how a user removes a statement.
    const int status = text.length() > 0 ? cv_parse_resource_statement(text.chars(), entries) : 0;
    if (resource_error(type, entries, text.chars(), status)) return -1;
    // The first of each name counts.
    std::vector<CvResourceEntry> reqs;
    for (const CvResourceEntry &e : entries)
        if (!(e.name_flags & CvResourceEntry::NAME_REPEATED)) reqs.push_back(e);
    const char *cls = sv->_step_class.chars();
    UiLink<Node> *nc = nullptr;
    // Null for a step without nodes, which is why it is tested before use below.
    Node *first = step->getFirstNode(nc);
    // 2512-590: a resource asked for by both kinds of statement.
    auto in_both = [&](const char *name) {
        return refuse_text(CvModifyParms::RC_RESOURCES,
                           catalog(2, 213,
                                   "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is "
                                   "specified by both the \"%3$s\" and \"%4$s\" statements.\n",
                                   name, "resources", "node_resources"));
    };
    // 2512-596: more than the class allows of the resource (true when refused).
    auto over_class_bound = [&](const CvResourceEntry &e, CvKeyword kw, const char *statement,
                                const char *limit) {
        // The bound itself is still allowed: with a class maximum of 8, asking for 8 passes and
        // asking for 9 is refused. A negative bound means that the class sets none.
        const int64_t bound = class_bound(cls, kw, e.name.chars());
        if (bound < 0 || bound >= e.amount) return false;
        refuse_text(CvModifyParms::RC_RESOURCES,
                    catalog(2, 220,
                            "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the "
                            "maximum allowed for the \"%3$s\" class.\n",
                            e.name.chars(), statement, limit));
        return true;
    };
    for (const CvResourceEntry &e : reqs) {
        const char *name = e.name.chars();
        if (type == M::NODE_RESOURCES) {
            // A resource the cluster record itself lists is floating, that is, not tied to a node,
            // and so cannot be asked for per node.
            CvCluster *cl = CvConfigTree::cluster();
            if (cl && cl->getResource(name))
                return refuse_text(
                    CvModifyParms::RC_RESOURCES,
                    catalog(2, 212,
                            "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be "
                            "specified using the \"%3$s\" keyword.\n",
                            name, "node_resources"));
            bool in_tasks = false;
            // The flag is part of both loop conditions, so the search stops at the first task that
            // asks for the resource.
            for (Node *n = step->getFirstNode(nc); n && !in_tasks; n = step->getNextNode(nc)) {
                UiLink<Task> *tc = nullptr;
                for (Task *t = n->getFirstTask(tc); t && !in_tasks; t = n->getNextTask(tc)) {
                    const bool master = t->task_type() == Task::TASK_MASTER;
                    // In a parallel step the master task is left out, matching the change below,
                    // which does not give it requests either. In other steps all tasks count.
                    const bool counted = step->jobType() == cmStep::JOB_TYPE_PARALLEL ? !master : true;
                    in_tasks = counted && find_req(t->resourceReqs(), name) != nullptr;
                }
            }
            if (in_tasks) return in_both(name);
            // The lambda has already filled the reply when it returns true, so leaving with -1 is
            // all that remains.
            if (over_class_bound(e, KW_MAX_NODE_RESOURCES, "node_resources", "max_node_resources")) return -1;
        } else {
            if (first && first->findNodeResourceReq(name)) return in_both(name);
            if (over_class_bound(e, KW_MAX_RESOURCES, "dstg_resources/resources", "max_resources")) return -1;
        }
    }
    // From here on nothing can refuse the request any more, so the old requests may be thrown
    // away.
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        if (type == M::NODE_RESOURCES) {
            // The whole list is replaced: a resource the new statement does not name is gone
            // afterwards. A new request object is made for each node, so no two nodes share one.
            n->clearNodeResourceReqs();
            for (const CvResourceEntry &e : reqs)
                n->nodeResourceReqs().insert_last(new CvResourceReq(e.name, static_cast<uint64_t>(e.amount)));
            continue;
        }
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
            // The master of a parallel step keeps whatever requests it has; they are neither
            // cleared nor replaced.
            if (parallel_master(step, t)) continue;
            clear_reqs(t->resourceReqs());
            for (const CvResourceEntry &e : reqs) t->addResourceReq(e.name, static_cast<uint64_t>(e.amount));
        }
    }
    resources_changed();
    // Comes after the new amounts are in place, so that a step let go here enters the queues with
    // them.
    release_modify_hold();
    return 0;
}

// The step asks for other amounts: the backfill scheduler builds its
// machine map again, and the default one looks at it again in its next
// cycle rather than when its class's rescan interval has passed.
void Change::resources_changed() {
    step->recreate_step_vector = 1;
    // The rescan mark is for a step that is idle now; in another state just the rebuild of the
    // step vector is asked for.
    if (step->state() == Step::IDLE) cm_queues::mark_for_rescan(step);
}

void Change::release_modify_hold() {
    // Without this hold there is nothing to release, so an ordinary change of resources leaves the
    // step where it is in the queues.
    if (!step->testFlag(SF_MODIFY_HOLD)) return;
    cm *p = cm::thecm;
    // The step is taken off the queues before its flag changes, and put back at the end whether or
    // not it is counted for its user below.
    p->dequeue_step(step);
    step->clearFlag(SF_MODIFY_HOLD);
    // Dropping this hold is not enough to count the step as queued: it must also be idle, free of
    // the other blocking holds and not counted yet. Otherwise it would be counted twice or in
    // spite of another hold.
    if (step->state() == Step::IDLE && !step->testFlag(SF_HOLDS_BLOCKING_QUEUE) && !step->isQueued()) {
        cm_queues::take_from_class_not_queued(step);
        step->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        p->add_to_user(step);
    }
    p->enqueue_step(step);
    // The job queue daemon is told of the changed flags by an order of its own, separate from the
    // forwarded request.
    if (cmMachine *schedd = step->scheddMachine()) cm_queue_order(schedd, new JobFlagsCommand(step), 1);
    p->cycle_requested = 1;
}

// Type 16. The tests raise their message; a refusal answers -30 with it.
int Change::cluster_option() {
    const string opt = vtext();
    dprintfx(D_FULLDEBUG | D_JOB, "Modify CLUSTER_OPTION to be %s\n", opt.chars());
    // The same option in other letter case counts as no change. The result 1 means that the user
    // is answered as for a success but nothing is forwarded.
    if (strcasecmp(opt.chars(), sv->seldom()._cluster_option.chars()) == 0) {
        dprintfx(D_ALWAYS,
                 "Do nothing, because the specified cluster option is the same with current setting.\n");
        return 1;
    }
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *mc = cl ? cl->getMCluster() : nullptr;
    // With a multicluster record its own flag decides; without one the cluster record is asked,
    // and without either this is not a main cluster.
    const bool main = mc ? mc->flagIsSet(CvMCluster::MC_MAIN) != 0 : (cl && cl->scale_across_main());
    // Stays empty as long as nothing objects; a text here is what refuses the request further
    // down.
    string msg;
    cmJob *job = step->cmjob();
    auto not_supported = [&](const char *what) {
        msg = catalog(
            2, 223,
            "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n",
            what);
    };
    if (strcasecmp(opt.chars(), "scale_across") == 0) {
        AdapterReq *net = nullptr;
        UiLink<AdapterReq> *ac = nullptr;
        // Just the first network request of the step is looked at; null when the step has none.
        net = step->adapterReqs().next(ac);
        CvStanza *st = CvConfigTree::find_stanza(sv->_step_class.chars(), CV_CLASS_STANZA);
        // The setting is read before the stanza is released. A class without a stanza does not
        // allow scale-across.
        const bool allowed = st && st->get_bool(KW_ALLOW_SCALE_ACROSS);
        if (st) st->rel_ref(nullptr);
        // A single chain, so the first objection is the one reported. The configuration and the
        // class come before the properties of the step and its job, so a user learns first about
        // what no change to the job could cure.
        if (!cl || !cl->scale_across_configured())
            msg = catalog(
                2, 227,
                "%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n", "");
        else if (!allowed)
            msg = catalog(
                2, 226,
                "%1$s: 2512-097 Class %2$s does not allow jobs that require scale-across scheduling.\n",
                sv->_step_class.chars());
        else if (step->jobType() == cmStep::JOB_TYPE_VELQUON)
            msg = catalog(
                2, 222,
                "%1$s: 2512-091 Scale-across scheduling is not supported on jobs that require Vel Quon "
                "resources.\n",
                "");
        else if (step->_task_geometry.length() > 0)
            not_supported("task_geometry");
        else if (sv->_flags & SV_RESTART_SAME_NODES)
            not_supported("restart_on_same_nodes=yes");
        else if (step->hostListCount() > 0)
            not_supported("hostfile");
        else if (net && (net->mode() == AdapterReq::MODE_US || strcmpx(net->networkName(), "kz_all") == 0 ||
                         strcmpx(net->networkName(), "kz_single") == 0))
            msg = catalog(
                2, 225,
                "%1$s: 2512-094 Scale-across scheduling is not supported on the mode or type specified in "
                "the network statement.\n",
                "");
        else if (sv->_checkpoint == 3)
            not_supported("checkpoint=yes");
        else if (sv->_flags & SV_RESTART_FROM_CKPT)
            not_supported("restart_from_ckpt=yes");
        else if (job && job->clusterInputFiles().size() > 0)
            not_supported("cluster_input_file");
        else if (job && job->clusterOutputFiles().size() > 0)
            not_supported("cluster_output_file");
        else if (sv->_flags & SV_DSTG)
            msg = catalog(2, 228,
                          "%1$s: 2512-106 Data staging keywords cannot be used in scale-across jobs.\n", "");
        else if (job && job->stepCount() >= 2)
            msg = catalog(2, 224,
                          "%1$s: 2512-093 Scale-across scheduling is not supported on multistep jobs.\n", "");
    } else if (strcasecmp(opt.chars(), "none") == 0) {
        // Read from the job's first step and not from the step being changed; a job without steps
        // counts as not distributed.
        bool distributed = false;
        if (job) {
            UiLink<Step> *sc = nullptr;
            JobStep *s0 = dynamic_cast<JobStep *>(job->getFirstStep(sc));
            distributed = s0 && (s0->stepVars()->_flags & SV_DISTRIBUTED);
        }
        // Leaving scale-across is refused just for a step that is in it now. On a cluster that is
        // not the main one, and for a job whose first step is not a distributed copy, the option
        // can still be set to none.
        if ((sv->_flags & SV_SCALE_ACROSS) && (main || distributed))
            msg = catalog(
                38, 41,
                "%1$s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
                "scheduling cluster for the job step is the main cluster.\n",
                "");
    } else {
        msg = catalog(2, 200, "%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n", opt.chars(),
                      "CLUSTER_OPTION");
    }
    if (msg.length() > 0) {
        // The multicluster record is released on this way out and on the normal one at the end; a
        // new early return below its lookup needs the same line.
        if (mc) mc->rel_ref(nullptr);
        dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", "CLUSTER_OPTION", id.chars());
        return refuse_text(CvModifyParms::RC_CLUSTER_OPTION, msg);
    }
    // The option is stored as the user typed it, which is why it is compared without regard to
    // case wherever it is tested here.
    sv->seldomPart()._cluster_option = opt;
    if (strcasecmp(opt.chars(), "scale_across") == 0)
        sv->_flags |= SV_SCALE_ACROSS;
    else
        sv->_flags &= ~SV_SCALE_ACROSS;
    // Called once option and flag agree, so that it does not start from the old setting.
    step->initializeScaleAcrossStepData();
    // A job that already has cluster information keeps it. A new one is made when the step has
    // just become scale-across on the main cluster, where the job was submitted as an ordinary
    // one.
    if (job && !job->clusterInfo() && (sv->_flags & SV_SCALE_ACROSS) && cl && cl->scale_across_configured() &&
        main) {
        dprintfx(D_ALWAYS,
                 "SA: Job %s does not have cluster info, it is modified to be a scale-across job on the main "
                 "cluster, create a ClusterInfo object for it.\n",
                 job->id().chars());
        ClusterInfo *ci = new ClusterInfo();
        const string here = mc ? mc->name() : cl->name();
        // The job arrived here and is scheduled here, so this cluster is entered as both.
        ci->_scheduling_cluster = here;
        ci->_submitting_cluster = here;
        ci->_inbound_host = job->_schedd_host;
        ci->_move_user = cm_job_owner(job);
        ci->_inbound_schedds.insert(job->_schedd_host);
        job->setClusterInfo(ci);
    }
    if (mc) mc->rel_ref(nullptr);
    return 0;
}

}  // namespace

// Forwarding is on from the start and is switched off by a change that has nothing to pass on. The
// type flags start empty and are added to the type when the request is forwarded.
ModifyJobInboundTransaction::ModifyJobInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m),
      _modify_type(0),
      _modify_steps(0, 5),
      _ack_codes(0, 5),
      _ack_steps(0, 5),
      _ack_messages(0, 5),
      _forward(1),
      _type_flags(0) {}

// Tapped at the end of the transaction's life, by which time do_command has released its locks and
// the cycle it may have requested is marked.
ModifyJobInboundTransaction::~ModifyJobInboundTransaction() { cm::tapNegotiatorThread(); }

// Fills the lists that send_ack_vector writes; nothing is sent here. Code 0 adds no entry, and the
// message is optional, so the three lists can differ in length and must not be read as parallel
// ones. The id is a step's, except for class refusals, which put a group or user name there.
void ModifyJobInboundTransaction::refuse(int code, const string &id, const string *message) {
    if (code != 0) _ack_codes.insert(code);
    _ack_steps.insert(id);
    if (message) _ack_messages.insert(*message);
}

// Writes the refusal as two records: first -1 alone, then the codes, the names and, for newer
// commands, the messages. Returns and sets the status to 1 when all of it went out, and to 0
// otherwise.
int ModifyJobInboundTransaction::send_ack_vector() {
    CvStream *s = getStream();
    s->encode();
    int rc = -1;
    if (!s->route(rc) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to cvmodify command.\n");
        setStatus(0);
        return 0;
    }
    // All arrays are made before the first is written. Up to version 149 of the peer the third
    // stays null, so an older command is not sent a vector of messages.
    struct Part {
        Element *e;
        const char *error;
    } parts[] = {
        {Element::allocate_array(CV_INTEGER, _ack_codes),
         "ModifyJob: Cannot send vector of acks to cvmodify command.\n"},
        {Element::allocate_array(CV_STRING_ARRAY, _ack_steps),
         "ModifyJob: Cannot send vector of stepids to cvmodify command.\n"},
        {remoteVersion() > 149 ? Element::allocate_array(CV_STRING_ARRAY, _ack_messages) : nullptr,
         "ModifyJob: Cannot send vector of error messages to cvmodify command.\n"},
    };
    int ok = 1;
    for (Part &p : parts) {
        if (!p.e) continue;
        // After a failure the loop does not write any more but still runs to the end, because the
        // remaining arrays have to be freed.
        if (ok && !p.e->route(*s)) {
            dprintfx(D_ALWAYS, "%s", p.error);
            ok = 0;
        }
        Element::free_elem(p.e);
    }
    if (ok && !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
        ok = 0;
    }
    setStatus(ok);
    return ok;
}

// The step is marked as found before the tests, so a step that exists but is refused differs from
// one that does not exist. Returns 1 when the user may change it and it has not ended.
int ModifyJobInboundTransaction::check_step(cmStep *step) {
    _found = 1;
    if (!check_permission(step)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", userName().chars(),
                 step->id().chars());
        return 0;
    }
    const int st = step->state();
    if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
        st == Step::NOTRUN) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

namespace {

// The texts and parts of one of the two wall-clock limits.
struct LimitKind {
    const char *name;  // "Hard", "Soft"
    const char *fn;    // the extending operation
    const char *queue_name;
    bool hard;
};

// Extends one limit (current and initial) by `seconds`: 1 when extended.
int extend_limit(cmStep *step, long seconds, int apiScheduler, const LimitKind &k) {
    // The step leaves the delay queue, both values of the limit and the end time move, and the
    // step goes back into the queue. Returning 0 means that nothing was changed, because the tests
    // for a missing or unlimited limit come first.
    cm *p = cm::thecm;
    StepVars *sv = step->stepVars();
    const char *id = step->id().chars();
    // References into the step variables: the setters below change the step itself.
    auto &now = sv->_wall_clock_limit, &initial = sv->_initial_wall_clock_limit;
    const int64_t cur = k.hard ? now.hard() : now.soft(), init = k.hard ? initial.hard() : initial.soft();
    if (cur == -1) {
        dprintfx(D_ALWAYS, "%s Wall Clock Limit is not specified for step %s.\n", k.name, id);
        return 0;
    }
    // INT_MAX stands for unlimited, and limit_sum stops there too. A limit that an extension has
    // pushed up to 2147483647 is therefore treated as unlimited by the next request.
    if (cur >= INT_MAX || init >= INT_MAX) {
        dprintfx(D_ALWAYS, "%s Wall Clock Limit is unlimited for step %s.\n", k.name, id);
        return 0;
    }
    TimeDelayQueue &queue = k.hard ? static_cast<TimeDelayQueue &>(p->wallClockHardQueue)
                                   : static_cast<TimeDelayQueue &>(p->wallClockSoftQueue);
    int queued = 0;
    // With an API scheduler in use the delay queue is left alone, and `queued` stays 0 so that the
    // step is not added to it at the end either.
    if (!apiScheduler) {
        // Taken out before the end time changes and put back after, so that the queue does not
        // hold the step under a time that is no longer true.
        queued = queue.dequeue(step);
        if (queued)
            dprintfx(D_ALWAYS, "%s: removed Step %s from %s\n", k.fn, id, k.queue_name);
        else
            dprintfx(D_ALWAYS, "Step %s is not in %s Wall Clock Limit queue.\n", id, k.name);
    }
    // The initial limit grows by the same amount as the current one. With 3600 for both, 30 more
    // minutes make each 5400.
    const int64_t nc = limit_sum(cur, seconds), ni = limit_sum(init, seconds);
    if (k.hard) {
        now.set_hard(nc);
        initial.set_hard(ni);
    } else {
        now.set_soft(nc);
        initial.set_soft(ni);
    }
    dprintfx(D_ALWAYS, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", k.name,
             static_cast<long long>(cur), static_cast<long long>(nc));
    dprintfx(D_ALWAYS, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", k.name,
             static_cast<long long>(init), static_cast<long long>(ni));
    // The end time moves by the requested seconds cut to an int, while the limit is cut after the
    // addition.
    if (k.hard)
        step->adj_expected_end_time(clamp_int(seconds));
    else
        step->adj_soft_limit_end_time(clamp_int(seconds));
    // A step that was not in the queue before is not put there now.
    if (queued) {
        queue.enqueue(step);
        dprintfx(D_ALWAYS, "%s: added Step %s with end_time of %d to %s\n", k.fn, id,
                 k.hard ? step->_expected_end_time : step->_soft_limit_end_time, k.queue_name);
    }
    return 1;
}

}  // namespace

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep *step, long seconds, int apiScheduler) {
    static const LimitKind k = {"Hard", "ModifyJobInboundTransaction::extend_hard_wall_clock_limit",
                                "wallclockhardqueue", true};
    return extend_limit(step, seconds, apiScheduler, k);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep *step, long seconds, int apiScheduler) {
    // Once the soft limit has passed there is nothing left to extend, so this is tested before the
    // common part. The hard limit has no such test.
    if (step->_soft_limit_passed) {
        dprintfx(D_ALWAYS, "Soft Wall Clock Limit is already expired for step %s.\n", step->id().chars());
        return 0;
    }
    static const LimitKind k = {"Soft", "ModifyJobInboundTransaction::extend_soft_wall_clock_limit",
                                "wallclocksoftqueue", false};
    return extend_limit(step, seconds, apiScheduler, k);
}

// Reads and checks the request, finds the step, and runs the gate and the change under both locks.
// A refusal is sent after the locks are gone; a success is answered inside, then forwarded to the
// job queue daemon outside. From the first gate test on, rc tells the outcome: negative refused, 0
// done, 1 done without a forward.
int ModifyJobInboundTransaction::do_command() {
    static const char *const fn = "ModifyJobInboundTransaction::do_command";
    cm *p = cm::thecm;
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_PERF, "@@@ ModifyJob\n");
    // Owned here until it is handed to the outgoing order near the end; each early return has to
    // delete it.
    CvModifyParms *rec = new CvModifyParms();
    if (!read_record(rec)) {
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        delete rec;
        setStatus(0);
        return 0;
    }
    copy_list(_steps, rec->step_list);
    // The one change: a known type, a step, a value of the kind the type
    // reads and within the bounds.
    _modify_type = rec->modify_type() & CvModifyParms::TYPE_MASK;
    // Still part of the record, so it can be used as long as the record is there.
    Element *value = rec->value();
    const int vt = value ? value->type() : 0;
    bool value_ok = false;
    string text;
    // The value is judged here but acted on later, after the user and the type have been tested. A
    // 64-bit integer is accepted for the other number types when it fits an int: 5 passes as
    // either kind, 3000000000 just for the two consumable types.
    if (text_type(_modify_type))
        value_ok = vt == CV_STRING && value->to_string(text).length() <= kMaxValueText;
    else
        value_ok =
            vt == CV_INTEGER ||
            (vt == CV_INT64 && (_modify_type == M::CONSUMABLE_MEMORY || _modify_type == M::CONSUMABLE_CPUS ||
                                (value->to_int64() >= INT_MIN && value->to_int64() <= INT_MAX)));
    if (!initialize_for_usercommand(rec) || rec->step_list.size() < 1) {
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        delete rec;
        return status();
    }
    if (_modify_type < M::FIRST_TYPE || _modify_type > M::LAST_TYPE || rec->modify_type() != _modify_type) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        delete rec;
        return status();
    }
    if (!value_ok) {
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        delete rec;
        return status();
    }
    copy_list(_modify_steps, rec->step_list);
    // One request changes one step: the first of the list is used and further names are not looked
    // at.
    const string id = _modify_steps[0];
    const char *keyword = modifyTypeName(_modify_type);
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", userName().chars(), id.chars());

    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep *step = p->global_steppath.find_r(const_cast<string *>(&id));
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    // There is no step to release yet, so this return leaves out the rel_ref that the later ones
    // need.
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", id.chars());
        refuse(CvModifyParms::RC_NO_STEP, id);
        send_ack_vector();
        delete rec;
        return status();
    }
    dprintfx(D_FULLDEBUG | D_JOB, "User %s requested to modify %s of step %s\n", userName().chars(), keyword,
             id.chars());

    int rc = 0;
    cmMachine *schedd = nullptr;
    cmJob *job = nullptr;
    {
        // The block ends before the refusal is sent or the order queued, and with it the locks.
        // Whatever is needed afterwards is stored in rc, schedd and job, declared outside.
        Locks locks(p, step);
        StepVars *sv = step->stepVars();
        // Flags and state are read once under the locks, so all tests of the gate judge the same
        // picture of the step.
        const int svf = sv->_flags;
        const int state = step->state();
        const bool dstg = (svf & SV_DSTG) != 0;
        const bool scale_across = (svf & SV_SCALE_ACROSS) != 0;
        const int t = _modify_type;
        // The gate.
        if (dstg && t == M::RESOURCES) {
            string m = cut_newline(
                catalog(38, 45, "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                        "resources", id.chars()));
            refuse(CvModifyParms::RC_RESOURCES, id, &m);
            rc = -1;
        } else if (!dstg && t == M::DSTG_RESOURCES) {
            string m = cut_newline(catalog(
                38, 46, "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                id.chars()));
            refuse(CvModifyParms::RC_RESOURCES, id, &m);
            rc = -1;
        } else if (scale_across && step->_top_dog_mark) {
            dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", id.chars());
            refuse(CvModifyParms::RC_TOP_DOG, id);
            rc = -1;
        }
        if (rc == 0) {
            const int perm = check_permission(step);
            const bool admin_type = t == M::WCLIMIT_ADD_MIN || t == M::PREEMPTABLE || t == M::SYSPRIO;
            // The three administrator types need permission 2 exactly; for the others anything but
            // 0 will do. A user with permission 1 can thus change the class of a step but not its
            // system priority.
            if (admin_type ? perm != 2 : perm == 0) {
                if (admin_type) {
                    dprintfx(D_ALWAYS, "User %s is not a CV administrator.\n", userName().chars());
                    refuse(CvModifyParms::RC_NOT_ADMIN, id);
                } else {
                    dprintfx(D_ALWAYS, "User %s is not the step owner.\n", userName().chars());
                    refuse(CvModifyParms::RC_NOT_OWNER, id);
                }
                dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", userName().chars(), keyword,
                         id.chars());
                rc = -1;
            } else {
                dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", fn);
            }
        }
        if (rc == 0) {
            // The order matters for the answer: a step that is ending is reported as such, and not
            // as lacking a running or idle state.
            if (terminating(state)) {
                dprintfx(D_ALWAYS, "Step %s is in a terminating state.\n", id.chars());
                refuse(CvModifyParms::RC_TERMINATING, id);
                rc = -1;
            } else if (t == M::WCLIMIT_ADD_MIN && !running_like(state)) {
                dprintfx(D_ALWAYS, "Step %s is not in a running-like state.\n", id.chars());
                refuse(CvModifyParms::RC_NOT_RUNNING, id);
                rc = -1;
            } else if (t != M::WCLIMIT_ADD_MIN && t != M::PREEMPTABLE && t != M::SYSPRIO &&
                       !cm_idle_like(state)) {
                dprintfx(D_ALWAYS, "Step %s is not in an idle-like state.\n", id.chars());
                refuse(CvModifyParms::RC_NOT_IDLE, id);
                rc = -1;
            } else if (scale_across && scale_across_refused_type(t)) {
                dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n",
                         id.chars());
                refuse(CvModifyParms::RC_SCALE_ACROSS, id);
                rc = -1;
            } else if (vq_type(t) && step->jobType() != cmStep::JOB_TYPE_VELQUON) {
                dprintfx(D_ALWAYS, "Vel quon job attributes can not be modified for non vel quon step %s\n",
                         id.chars());
                refuse(CvModifyParms::RC_NOT_VQ, id);
                rc = -1;
            } else {
                dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", fn);
            }
        }
        // While a partition is set these three are held at fixed values. To change them the user
        // first sets a size or a shape, which clears the partition.
        if (rc == 0 && (t == M::VQ_CONNECTION || t == M::VQ_ROTATE || t == M::VQ_REQUIREMENTS) &&
            sv->seldom()._vq_partition.length() > 0) {
            dprintfx(D_ALWAYS,
                     "Vel quon job attributes VQ_CONNECTION, VQ_ROTATE, or VQ_REQUIREMENTS can not be "
                     "modified for "
                     "step %s because VQ_PARTITION is set.\n",
                     id.chars());
            refuse(CvModifyParms::RC_VQ_PARTITION_SET, id);
            rc = -1;
        }
        if (rc == 0) {
            // The object lives for this one statement; what it has to report is in the return
            // value and in the transaction's lists and flags.
            rc = Change(this, step, value).run(t);
            if (rc == 1) _forward = 0;
        }
        if (rc >= 0) {
            answer(0);
            // The queues are released first; the step's lock stays until the end of the block, so
            // that job and machine are read from a step that cannot change.
            locks.release_queues();
            job = step->cmjob();
            if (!job) cvexcept("%s at %s line %d\n", "cm_job != __null", "cm/UserCmd", __LINE__);
            // The extra reference keeps the job alive after the step's lock is gone; it is given
            // back at the end of the method.
            job->get_ref(fn);
            schedd = step->scheddMachine();
        }
    }
    if (rc < 0) {
        // Sent with no lock held, so a slow command cannot block the negotiator's queues.
        send_ack_vector();
        step->rel_ref(fn);
        delete rec;
        return status();
    }
    // Without a machine for the daemon nothing is forwarded, but the change made above stands.
    if (_forward && schedd) {
        CvCluster *cl = CvConfigTree::cluster();
        if (cl && cl->scale_across_configured() && scale_across_local_cluster() &&
            (step->stepVars()->_flags & SV_DISTRIBUTED)) {
            // For a distributed copy on a local cluster the changed job map goes out in place of
            // the user's request.
            send_changed_job_map(schedd, job);
        } else {
            // The type goes out together with the flags gathered by the change. For a wall clock
            // request they tell the receiver which limits were extended and whether an API
            // scheduler is in use.
            rec->types[0] = _modify_type | _type_flags;
            cm_queue_order(schedd, new ModifyJobOutboundTransaction(rec), 1);
            // The outgoing order has the record now; null makes the delete below do nothing in
            // that case.
            rec = nullptr;
        }
    }
    delete rec;
    job->rel_ref(fn);
    step->rel_ref(fn);
    // Just logs it; the tap itself comes from the destructor.
    if (p->cycle_requested == 1) dprintfx(D_FULLDEBUG, "Tapping the negotiator thread.\n");
    return status();
}
