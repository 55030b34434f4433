// The task vector map of a step: for each node the machines that could
// serve it at all, for each machine the most tasks of the step it could
// take (or why none), the cluster-wide task limit and the static why-not
// text the queries show.
//
// A build is incremental: a machine that has not changed since the step's
// last build keeps its cached entry and bits and is not examined again.
// Within a machine group one member is examined and its result is copied
// to the other members; only their REQUIREMENTS are evaluated one by one.
//
// Runs on the negotiator thread. Lock order: the step (held by the caller,
// for writing except for a step that is not coscheduled), then one machine
// shared at a time; while a result is committed to a group, the group's
// lock is held shared only to collect its members, and each member is
// locked shared while the examined machine is still held.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/threads/Semaphore.h"

namespace {

// Names the build in lock calls, reference counts and log lines. A lock or reference should be
// released under the same name it was taken with.
const char *const kBuild = "void Scheduler::do_create_vector_map(cmStep*)";
const char *const kEntry = "void Scheduler::create_vector_map(cmStep*)";

// a * b, saturating at the largest int.
int saturating_product(int a, int b) {
    // The product of two ints fits in 64 bits, so it is exact before it is clamped. A slot count
    // left at INT_MAX ("no limit") times 4 tasks stays INT_MAX instead of wrapping to a negative
    // number.
    const int64_t p = int64_t(a) * b;
    return p > INT_MAX ? INT_MAX : (p < INT_MIN ? INT_MIN : int(p));
}

// The entry codes, their per-machine texts (first machine of a build only)
// and their summary lines with the two suffixes (count of 2 or more, less).
struct Code {
    // Takes the machine name. The texts of codes -1 and -5 also take the class name as a second
    // argument, so a change of placeholders here needs a matching change in Build::count.
    const char *machine_text;
    const char *summary;
    // The suffix completes both the plural and the verb: for code -3, a count of 3 gives "3
    // machines do not have enough ...", and a count of 1 gives "1 machine does not have enough
    // ...".
    const char *many;
    const char *one;
};

// Indexed by -code - 1: code -1 is row 0 and code -9 is row 8. The order is therefore part of the
// meaning of the negative entries in max_machine_tasks, and a row can't be moved without changing
// the codes the walk assigns.
const Code kCodes[9] = {
    {"Machine %s does not support job class %s.\n", "%d machine%s not support job class %s.\n", "s do",
     " does"},
    {"Machine %s cannot run a batch job.\n", "%d machine%s cannot run a batch job.\n", "s", ""},
    {"Machine %s does not have enough consumable resources.\n",
     "%d machine%s not have enough consumable resources.\n", "s do", " does"},
    {"Machine %s cannot be used: MAX_STARTERS value is not large enough.\n",
     "%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n", "s", ""},
    {"Machine %s cannot be used: not enough class initiators in job class %s.\n",
     "%d machine%s not have enough initiators for class %s.\n", "s do", " does"},
    {"Machine %s cannot be used: cannot meet the affinity requirement.\n",
     "%d machine%s cannot meet the affinity requirement.\n", "s", ""},
    {"Machine %s cannot be used: cannot meet the adapter requirement.\n",
     "%d machine%s cannot meet the adapter requirement.\n", "s", ""},
    {"Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
     "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", "s", ""},
    {"Machine %s cannot be used: REQUIREMENTS not met.\n",
     "%d machine%s cannot be used: REQUIREMENTS not met.\n", "s", ""},
};

// The interactive form of code -2.
const char *const kInteractiveMachine = "Machine %s cannot run a interactive job.\n";
// Has the same placeholders as the row it replaces, so the count and suffix of code -2 fit it
// unchanged.
const char *const kInteractiveSummary = "%d machine%s cannot run a interactive job.\n";

// Falls back to the class name in the step's variables when no class record is attached. The walk
// looks up the machine's run class by this name, and the walk key and the reason texts use it too.
const char *class_name_of(cmStep *s) {
    return s->_class_rec != nullptr ? s->_class_rec->name() : s->stepVars()->_step_class.chars();
}

// A step without a job counts as not interactive, so the machine mode check treats it as batch.
bool interactive_step(cmStep *s) { return s->job() != nullptr && s->job()->kind() == 1; }

// A geometry step shares one bit map among its row positions and records the chosen position in
// node_qualified. Other steps have one bit map per node.
bool geometry_step(cmStep *s) { return s->_task_geometry.length() > 0; }

// No resource-set request and no processor cores.
bool no_rset_without_cores(cmStep *s) {
    return s->_rset_req.support == RSetReq::RSET_NONE && !s->_rset_req.pcoreReq().present();
}

// The node at `k` of the walk: the node itself, or for a task-geometry step
// the node of that row position.
Node *node_at(cmStep *s, int k) {
    // Translates the position to a node number, then counts along the step's node list up to it.
    // With _geometry_order = {2, 0, 1}, k = 0 yields the third node in the list. A number past the
    // end yields null, which the walk skips.
    const int n = geometry_step(s) ? s->_geometry_order[k] : k;
    UiLink<Node> *c = nullptr;
    int i = 0;
    for (Node *node = s->getFirstNode(c); node != nullptr; node = s->getNextNode(c), ++i)
        if (i == n) return node;
    return nullptr;
}

// The machine is the node's host: its name or one of its alias names.
bool serves_host(cmMachine *m, cmStep *s, Node *node) {
    // A node without a host list entry is served by no machine, because a null entry makes the
    // answer false.
    const string *host = s->hostListEntry(node->hostListIndex());
    return host != nullptr && m->nameCompare(*host) == 0;
}

// Joins the integers that output_vector delivers with single blanks. A null vector gives an empty
// text, so the log calls need no check of their own.
std::string vector_text(const BitVector *v) {
    std::string out;
    if (v == nullptr) return out;
    SimpleVector<int> bits(0, 32);
    v->output_vector(bits);
    for (int i = 0; i < bits.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += std::to_string(bits[i]);
    }
    return out;
}

// The text is built before dprintfx gets to look at the flag, so both callers test D_FULLDEBUG
// first to spare the work on ordinary runs.
void log_vectors(cmStep *s, int count, const char *format) {
    for (int i = 0; i < count; ++i) dprintfx(D_FULLDEBUG, format, i, vector_text(s->step_vector[i]).c_str());
}

bool has_requirements(cmStep *s) { return s->stepVars()->_requirements.length() > 0; }

void machine_lock_shared(cmMachine *m) { m->lock_shared(kBuild); }
void machine_unlock(cmMachine *m) { m->unlock(kBuild); }

// What one build counts and writes.
struct Build {
    cmStep *step;
    // 1 for a geometry step, otherwise the step's node count. It sizes step_vector and bounds the
    // loops over the bit maps.
    int vectorCount;
    bool geometry;
    // Indexed like kCodes. A zero means the code did not occur, and its summary line is then left
    // out.
    int counts[9] = {0};
    // Sum of the positive entries, held at INT_MAX rather than overflowing, and capped by the
    // cluster limit before it is shown.
    int total = 0;
    // Set once a machine's REQUIREMENTS gave -8. The build then stores a map time of 0 instead of
    // the current time, so the next build does not rely on this one's cached results.
    bool undeterminable = false;
    // The per-member lines' levels, looked up once per build.
    bool negotiate = dprintf_flag_is_set(D_NEGOTIATE);
    bool reservationOrNegotiate = dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE);

    // Counts the code once per machine and writes the first machine's text.
    void count(int code, cmMachine *q) {
        // Values outside -9..-1 are ignored. That keeps the index below within the table.
        if (code >= 0 || code < -9) return;
        const char *sid = step->id().chars();
        const char *qname = q->name().chars();
        if (code == -9)
            dprintfx(D_NEGOTIATE, "\tRequirements fails for step %s\n on machine %s\n", sid, qname);
        if (code == -8) {
            dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s on machine %s\n", sid,
                     qname);
            undeterminable = true;
        }
        const int i = -code - 1;
        // The count goes up even when the function returns here, so the summary knows the full
        // number while the per-machine text names just the first machine with this code.
        if (counts[i]++ != 0) return;
        string text;
        const char *format = kCodes[i].machine_text;
        if (code == -2 && interactive_step(step)) format = kInteractiveMachine;
        // These two texts have a second placeholder, for the class name.
        if (code == -1 || code == -5)
            dprintfToBuf(text, 2, format, qname, class_name_of(step));
        else
            dprintfToBuf(text, 2, format, qname);
        step->_static_reasons += text;
    }

    void summaries() {
        for (int i = 0; i < 9; ++i) {
            if (counts[i] == 0) continue;
            const char *suffix = counts[i] >= 2 ? kCodes[i].many : kCodes[i].one;
            const char *format = kCodes[i].summary;
            // Index 1 is code -2, the machine mode mismatch, whose wording depends on the kind of
            // step.
            if (i == 1 && interactive_step(step)) format = kInteractiveSummary;
            string text;
            if (i == 0 || i == 4)
                dprintfToBuf(text, 2, format, counts[i], suffix, class_name_of(step));
            else
                dprintfToBuf(text, 2, format, counts[i], suffix);
            step->_static_reasons += text;
        }
    }
};

// One machine walk of a fresh step, for the alike steps after it: what the
// walk wrote into the step.
struct SharedWalk {
    // With machineNumber and bits, this tells whether the record still fits: a later step takes it
    // only if the domain's change time, the machine count and the bit map size are all equal to
    // these.
    int domainTime = 0;
    int machineNumber = 0;
    int bits = 0;
    // Holds the refusal codes and zeros as well as the positive task counts, so a step that copies
    // the walk ends up with the same entries as the step that made it.
    std::vector<std::pair<int, int>> tasks;  // machine index, entry
    // Lets the copying step grow its table once before it writes. It stays -1 when the walk met no
    // machine.
    int highest = -1;                        // the highest machine index of tasks
    // Copies of the bit maps, not pointers: the original step deletes its own maps when they are
    // rebuilt.
    std::vector<BitVector> vectors;
    int usable = 0;
    int total = 0;
    string text;  // the walk's reasons (per-machine texts, summaries)
};

// Records gather only while sharing is on, and each call of shareVectorMaps drops them.
struct SharedWalks {
    bool on = false;
    std::map<std::string, SharedWalk> walks;
};

// The one instance that shareVectorMaps, walk_key and the build work on. It has no lock of its own
// and relies on being used from one thread.
SharedWalks &shared_walks() {
    static SharedWalks w;
    return w;
}

// The walk's result depends on the step only through what the key names:
// a step that asks for anything else walks on its own. An empty key: not
// shared. Each line a walk may log must be off, so the log is the same.
// Made in a buffer kept per thread: no allocation per step once it is
// large enough (the answer stays until the thread's next call).
const std::string &walk_key(cmStep *s, bool geometry, int perMachine) {
    static thread_local std::string key;
    key.clear();
    // Host lists, adapters, resource sets and REQUIREMENTS would make the result depend on details
    // that are not in the key. The log flags are tested because a copied walk skips the
    // per-machine lines a real one would write.
    if (!shared_walks().on || geometry || has_requirements(s) || s->hostListCount() > 0 ||
        s->adapterReqs().count() > 0 || s->_rset_req.support != RSetReq::RSET_NONE ||
        s->_rset_req.pcoreReq().present() || s->_rset_req.needsSniAffinity() || s->state() != Step::IDLE ||
        dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION | D_LOCKING | D_PERF_DETAIL |
                            D_RESOURCE | D_ADAPTER))
        return key;
    // 24 characters hold any unsigned 64-bit number, which needs at most 20 digits, so the result
    // of to_chars needs no error check.
    auto number = [](unsigned long long v) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        key.append(digits, static_cast<size_t>(end - digits));
    };
    auto signed_number = [&number](int v) {
        // The negation is done in unsigned arithmetic, so even the smallest int has a valid
        // magnitude. -5 becomes a minus sign followed by 5.
        if (v < 0) key += '-';
        number(v < 0 ? 0ull - static_cast<unsigned long long>(static_cast<long long>(v))
                     : static_cast<unsigned long long>(v));
    };
    // A class called "batch" with its record at 4096, not interactive, the flag set, and two nodes
    // of 4 and 2 tasks gives "batch", a newline and "4096 0 1 2 4 2". The second-last 2 before the
    // node counts is perMachine, the last node's count.
    key += class_name_of(s);
    key += '\n';
    // The record's address stands for its identity: two steps with the same class name but
    // different records do not share a walk, since the data-stage setting is read from the record.
    number(reinterpret_cast<uintptr_t>(s->_class_rec));
    key += interactive_step(s) ? " 1 " : " 0 ";
    key += s->testCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES) ? "1 " : "0 ";
    signed_number(perMachine);
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc))
            if (t->resourceReqs().count() > 0) {
                // A task with resource requests can change how many tasks a machine takes, and the
                // requests are not in the key. Clearing what was gathered so far turns the answer
                // into "not shared".
                key.clear();
                return key;
            }
        // One number per node, in list order, so steps with different node counts or a different
        // order of sizes get different keys.
        key += ' ';
        signed_number(n->initiatorCount(0));
    }
    return key;
}

void set_messages(cmStep *s, const string &text) {
    // The lock covers just the assignment, so a reader that takes the same lock does not see a
    // half-replaced text.
    s->_messages_lock.p();
    s->_schedule_messages = text;
    s->_messages_lock.v();
}

}  // namespace

// Switching in either direction empties the store, so records from an earlier period of sharing
// are not taken up again.
void Scheduler::shareVectorMaps(bool on) {
    SharedWalks &w = shared_walks();
    w.on = on;
    w.walks.clear();
}

// Builds the map of one step, or of all steps coscheduled with it. In the coscheduled case the
// caller must already hold this step's lock shared; it is raised to write for the build and is
// shared again on return.
void Scheduler::create_vector_map(cmStep *step) {
    if (step == nullptr) return;
    cmJob *job = step->cmjob();
    // No lock is touched on this path. The step is built under whatever lock the caller holds.
    if ((step->stepVars()->_flags & StepVars::SV_COSCHEDULE) == 0 || job == nullptr) {
        do_create_vector_map(step);
        return;
    }
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    UiLink<Step> *c = nullptr;
    for (JobStep *js = job->getFirstCoscheduleStep(c); js != nullptr; js = job->getNextCoscheduleStep(c)) {
        cmStep *m = static_cast<cmStep *>(js);
        Semaphore &lock = m->step_lock();
        if (m == step) {
            if (trace)
                dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
                         kEntry, __LINE__, m->id().chars(), lock.value());
            // The caller already holds this lock, so it is promoted rather than taken a second
            // time as for the other steps.
            lock.promote();
            if (trace)
                dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", kEntry, lock.value());
            do_create_vector_map(m);
            if (trace)
                dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", kEntry, __LINE__,
                         m->id().chars(), lock.value());
            // Gives the caller back the kind of lock it came with; the caller stays responsible
            // for releasing it.
            lock.demote();
        } else {
            // The other steps are not locked by the caller, so each is locked for writing around
            // its own build and released before the next one.
            cv_step_write_lock(m, kEntry, __LINE__);
            do_create_vector_map(m);
            cv_step_unlock(m, kEntry, __LINE__);
        }
    }
}

// Runs in phases: prepare the bit maps, compare the cluster limit with the step's minimum, then
// copy an alike step's walk or walk the machines, and last write the totals and the log. The
// results are left in the step: step_vector, max_machine_tasks, node_qualified, machine_usable and
// _static_reasons.
void Scheduler::do_create_vector_map(cmStep *step) {
    cm *p = cm::thecm;
    if (step == nullptr || p == nullptr) return;
    const char *sid = step->id().chars();
    Build b;
    b.step = step;
    b.geometry = geometry_step(step);
    // For a geometry step the number of maps and the number of positions to try differ: three rows
    // still use one map, while nodeCount below is 3.
    b.vectorCount = b.geometry ? 1 : step->nodeCount();
    const int nodeCount = b.geometry ? step->_geometry_order.size() : step->nodeCount();
    int perMachine = 0;
    {
        UiLink<Node> *c = nullptr;
        for (Node *n = step->getFirstNode(c); n != nullptr; n = step->getNextNode(c))
            perMachine = n->initiatorCount(0);
    }

    // 1.-2.
    step->machine_usable = 0;
    // On this early return the step keeps its earlier maps, entries, reasons and recreate request.
    // Only machine_usable has been reset to 0.
    CvCluster *cluster = CvConfigTree::cluster();
    if (cluster != nullptr && cluster->multicluster() && cluster->scale_across_main()) return;
    // 3.
    dprintfx(D_PERF, "do_create_vector_map: Entered\n");
    dprintfx(D_RESERVATION | D_NEGOTIATE, "AR: Create_vector_map is called for step %s\n", sid);

    // 4. The bit maps.
    const int machineNumber = p->_machine_count;
    bool fresh_maps = false;
    // Too few maps for the current node count: the old ones are deleted here and the shared block
    // below allocates the full set. An empty vector or a null first slot falls through to the last
    // branch.
    if (step->step_vector.size() > 0 && step->step_vector[0] != nullptr &&
        step->step_vector.size() < b.vectorCount) {
        dprintfx(D_FULLDEBUG,
                 "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 step->step_vector.size(), b.vectorCount);
        for (int i = 0; i < step->step_vector.size(); ++i) {
            delete step->step_vector[i];
            step->step_vector[i] = nullptr;
        }
        fresh_maps = true;
    } else if (step->step_vector.size() >= b.vectorCount && b.vectorCount > 0 &&
               step->step_vector[0] != nullptr) {
        // Otherwise the existing maps are kept, and with them the bits of the unchanged machines,
        // which is what makes a build incremental.
        if (step->recreate_step_vector > 0 || NumberOfBits < machineNumber) {
            dprintfx(D_FULLDEBUG, "create_vector_map: recreate_step_vector = %d\n",
                     step->recreate_step_vector);
            for (int i = 0; i < b.vectorCount; ++i) {
                delete step->step_vector[i];
                // The null matters: the allocation below deletes each slot again before filling
                // it, and deleting null does nothing.
                step->step_vector[i] = nullptr;
            }
            fresh_maps = true;
        }
    } else {
        fresh_maps = true;
    }
    // The size grows in steps of 32 until it exceeds the machine count: from 32 bits, 70 machines
    // lead to 64 and then 96, and exactly 64 machines also lead to 96.
    if (fresh_maps) {
        dprintfx(D_FULLDEBUG, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 p->serverpath.tree().count(), machineNumber, NumberOfBits);
        while (machineNumber >= NumberOfBits) NumberOfBits += 32;
        const int old = step->step_vector.size();
        step->step_vector.resize(b.vectorCount);
        // Slots added by the resize are set to null first, because the next loop deletes whatever
        // pointer it finds.
        for (int i = old; i < b.vectorCount; ++i) step->step_vector[i] = nullptr;
        for (int i = 0; i < b.vectorCount; ++i) {
            delete step->step_vector[i];
            step->step_vector[i] = new BitVector(NumberOfBits);
        }
    }

    // 5.
    step->vector_map_machine_number = machineNumber;
    // The task table sized once for every machine index in use.
    if (step->max_machine_tasks.entries.size() < static_cast<size_t>(machineNumber))
        step->max_machine_tasks.entries.resize(static_cast<size_t>(machineNumber), 0);
    if (step->adapterReqs().count() > 0)
        dprintfx(D_NEGOTIATE, "Step %s has adapter req't; count is %d\n", sid, step->adapterReqs().count());

    // 6.
    int64_t min_tasks = 0;
    {
        // Summed in 64 bits and clamped to int afterwards. Two nodes with at least 3 instances of
        // 4 tasks and 1 instance of 2 tasks need 12 + 2 = 14.
        UiLink<Node> *c = nullptr;
        for (Node *n = step->getFirstNode(c); n != nullptr; n = step->getNextNode(c))
            min_tasks += int64_t(n->minInstances()) * n->initiatorCount(0);
    }
    const int minTasks = min_tasks > INT_MAX ? INT_MAX : int(min_tasks);
    step->_static_reasons = "";
    string text;
    step->_static_reasons +=
        dprintfToBuf(text, 2, "Minimum initiators needed: %d per machine, %d total.\n", perMachine, minTasks);

    // 7.
    const int max = getMaxTasksPossibleOnCluster(step);
    step->max_cluster_tasks = step->max_cluster_tasks_virtual = max;
    dprintfx(D_RESERVATION | D_NEGOTIATE,
             "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n", sid, minTasks,
             max);

    // Taken before the walk on purpose of order: it becomes the map time, so a machine stamped in
    // this second or later compares as changed in the next build and is examined again.
    const time_t now = time(nullptr);
    int exitPoint = 2;
    bool walk = true;
    // 8.
    if (max < minTasks) {
        // A scale-across step goes on as long as the cluster can take at least one task; with a
        // limit of 0 it takes the other branch too.
        if ((step->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0 && max > 0) {
            dprintfx(D_NEGOTIATE,
                     "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, "
                     "we are "
                     "still trying to create the vector_map since it's a scale across step.\n",
                     sid);
        } else {
            dprintfx(D_RESERVATION | D_NEGOTIATE,
                     "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map "
                     "will not "
                     "be created.\n",
                     sid);
            step->_static_reasons += "The total resources in the cluster is not enough to run this step.\n";
            set_messages(step, step->_static_reasons);
            // Removes bits left by an earlier build, so no map offers a machine for a step the
            // cluster can't hold. machine_usable is still 0 from the start.
            for (int i = 0; i < b.vectorCount; ++i) step->step_vector[i]->clear_all();
            if (b.geometry) {
                BTreePath path(&p->serverpath.tree());
                for (void *e = path.locate_first(); e != nullptr; e = path.locate_next())
                    step->node_qualified[static_cast<cmMachine *>(e)->machineIndex()] = -1;
            }
            step->vector_map_time = int(now);
            walk = false;
            exitPoint = 1;
        }
    }

    // A fresh step (every machine examined, its maps new) may take the walk
    // of an alike step of this pass, or leave its own for the next ones.
    const bool every_machine = fresh_maps && (step->vector_map_time == 0 || step->recreate_step_vector > 0);
    // A lasting empty string, so that the reference below can bind to it without a copy when the
    // step may not share.
    static const std::string none;
    const std::string &key = walk && every_machine ? walk_key(step, b.geometry, perMachine) : none;
    SharedWalk *record = nullptr;
    bool copied = false;
    if (!key.empty()) {
        auto it = shared_walks().walks.find(key);
        const SharedWalk *w = it != shared_walks().walks.end() ? &it->second : nullptr;
        // All four must match. The first three detect a changed domain or a resized map; the last
        // ensures that there is a recorded map for each of this step's maps.
        if (w != nullptr && w->domainTime == domainChangedTime() && w->machineNumber == machineNumber &&
            w->bits == NumberOfBits && static_cast<int>(w->vectors.size()) == b.vectorCount) {
            // The same reset that a real walk does before its first machine.
            CvSwitchAdapter::_use_fabric_global = 0;
            std::vector<int> &entries = step->max_machine_tasks.entries;
            if (w->highest >= 0 && entries.size() <= static_cast<size_t>(w->highest))
                entries.resize(static_cast<size_t>(w->highest) + 1, 0);
            // Index by index, codes included. Entries of machines the walk did not meet are left
            // as they are.
            for (const std::pair<int, int> &t : w->tasks)
                if (t.first >= 0) entries[static_cast<size_t>(t.first)] = t.second;
            for (int i = 0; i < b.vectorCount; ++i)
                *step->step_vector[i] = w->vectors[static_cast<size_t>(i)];
            step->machine_usable = w->usable;
            b.total = w->total;
            // Lands between this step's own "Minimum initiators" line and its closing line, the
            // same place a walk of its own would have written to.
            step->_static_reasons += w->text;
            copied = true;
        } else {
            // A std::map never moves its elements, so the pointer stays valid while the walk fills
            // the record. An outdated record under the same key is overwritten by a blank one.
            record = &shared_walks().walks[key];
            *record = SharedWalk();
            record->domainTime = domainChangedTime();
            record->machineNumber = machineNumber;
            record->bits = NumberOfBits;
        }
    }
    // Marks where the walk's text begins, so that the record leaves out the line already written
    // for this step.
    const int textStart = step->_static_reasons.length();

    if (walk && !copied) {
        // 9. The machine walk.
        BitVector seen(NumberOfBits);
        CvSwitchAdapter::_use_fabric_global = 0;
        const bool hostList = step->hostListCount() > 0;
        const int mapTime = step->vector_map_time;
        BTreePath path(&p->serverpath.tree());
        for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
            cmMachine *m = static_cast<cmMachine *>(e);
            const int mi = m->machineIndex();
            // A machine already committed as a member of an earlier machine's group is done,
            // including its REQUIREMENTS.
            if (seen.test(mi)) continue;
            const char *mname = m->name().chars();
            // 10.a
            bool fresh = true;
            // Zero, so a machine on which no node gets through the checks, for example one not in
            // the host list, ends with the entry 0: not usable, but without a code or a reason
            // text.
            int max_adapter_tasks = 0, rsetSlots = 0;
            machine_lock_shared(m);
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, "create_vector_map is looking at machine %s.\n", mname);
            // 10.b
            bool examine = true;
            // A stamp equal to the map time counts as changed, since the change may have come
            // after the build within the same second. With a map time of 0 this holds for any
            // stamp that is not negative.
            if (m->change_stamp >= mapTime) {
                if (b.geometry) step->node_qualified[mi] = -1;
                for (int i = 0; i < b.vectorCount; ++i) step->step_vector[i]->clear(mi);
            } else if (step->recreate_step_vector == 0) {
                int &cached = step->max_machine_tasks[mi];
                // A cached 0 doesn't count as a result, so such a machine is examined again. Both
                // positive counts and negative codes are kept.
                if (cached != 0) {
                    fresh = false;
                    examine = false;
                }
            }
            if (examine) {
                // 10.c
                StepScheduleResult::setupMachineScheduleResult(m->name());
                int &entry = step->max_machine_tasks[mi];
                entry = 0;
                // Runs once; a break leaves with the code just stored in entry. The order of the
                // checks decides which reason is reported when several apply.
                do {
                    // d. The class.
                    RunClassRec *rc = static_cast<RunClassRec *>(
                        m->runclasses.find(const_cast<char *>(class_name_of(step))));
                    if (rc == nullptr) {
                        entry = -1;
                        break;
                    }
                    dprintfx(D_NEGOTIATE, "create_vector_map: pass runclass check\n");
                    // e. The machine mode.
                    dprintfx(D_NEGOTIATE, "create_vector_map: machine %s mode is %s\n", mname,
                             m->_machine_mode.chars());
                    const bool inter = interactive_step(step);
                    // A machine in any other mode passes for both kinds of step.
                    if ((inter && m->_machine_mode == "batch") ||
                        (!inter && m->_machine_mode == "interactive")) {
                        entry = -2;
                        break;
                    }
                    dprintfx(D_NEGOTIATE, "create_vector_map: pass machine mode check\n");
                    // f. Consumable resources.
                    UiLink<Node> *nc = nullptr;
                    Node *first = step->getFirstNode(nc);
                    // Stays unlimited when there is no cluster object or no node, so that the
                    // resources do not lower the minimum taken below.
                    int capacity = INT_MAX;
                    if (cluster != nullptr && first != nullptr) {
                        CvCluster::initializeResourceReqState(first, 0);
                        capacity = cluster->resolveHowManyResources(first, 1, m, 0, 0);
                    }
                    // With 4 tasks wanted per machine and resources for 3, the entry becomes -3.
                    if (perMachine > capacity) {
                        entry = -3;
                        break;
                    }
                    // g. Starters.
                    const bool dstg = step->_class_rec != nullptr && step->_class_rec->data_stage;
                    int starters = dstg ? m->machine_max_dstg_starters : m->machine_max_starters;
                    // A negative maximum means no limit here.
                    if (starters < 0) starters = INT_MAX;
                    if (starters < perMachine) {
                        entry = -4;
                        break;
                    }
                    // h. Class initiators.
                    if (rc->max < perMachine) {
                        entry = -5;
                        break;
                    }
                    // i.
                    dprintfx(D_RESERVATION | D_NEGOTIATE,
                             "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", mname,
                             starters, rc->class_rec != nullptr ? rc->class_rec->name() : class_name_of(step),
                             rc->max);
                    // Resources for 10 tasks, 8 starters and 6 initiators leave a capacity of 6.
                    capacity = std::min(capacity, std::min(starters, rc->max));
                    // j. The nodes.
                    for (int k = 0; k < nodeCount; ++k) {
                        Node *node = node_at(step, k);
                        if (node == nullptr) continue;
                        // The row position k and the node number n differ for a geometry step;
                        // "last" refers to the node number. Codes -6 and -7 are written just for
                        // that node; a failure of another node leaves its bit unset.
                        const int n = b.geometry ? step->_geometry_order[k] : k;
                        const bool last = n == step->nodeCount() - 1;
                        if (hostList && !serves_host(m, step, node)) continue;
                        // This node asks for more tasks than the machine can take, but another
                        // node of the step may ask for fewer, so the loop goes on.
                        if (node->initiatorCount(0) > capacity) continue;
                        dprintfx(D_NEGOTIATE,
                                 "passed checking max count,consumable resource and MAX_STARTERS\n");
                        // The value that counts as "no limit" when the resource-set check below is
                        // skipped.
                        rsetSlots = INT_MAX;
                        // Skipped only if neither side is concerned: the machine has no
                        // resource-set support and the step asks for neither a resource set nor
                        // cores.
                        if (!(m->rsetSupportType() == RSetReq::RSET_NONE && no_rset_without_cores(step))) {
                            // The allocation is reference counted: the reference taken before the
                            // check keeps it alive during the call, and giving it back ends this
                            // function's claim.
                            Machine_Allocation *alloc = new Machine_Allocation();
                            alloc->machine = m;
                            alloc->get_ref(kBuild);
                            const int r = check_rset_usage(node, alloc, 1, rsetSlots);
                            alloc->rel_ref(kBuild);
                            if (r != 0 && last) entry = -6;
                            if (r == -1) continue;
                            // -1 rules out this node alone, while -2 ends the search through the
                            // nodes of this machine.
                            if (r == -2) break;
                        }
                        if (step->_rset_req.needsSniAffinity()) {
                            max_adapter_tasks = rsetSlots;
                        } else {
                            Machine_Allocation *alloc = new Machine_Allocation();
                            alloc->machine = m;
                            alloc->get_ref(kBuild);
                            max_adapter_tasks = check_adapter_usage(step, node, alloc, 1, 2);
                            alloc->rel_ref(kBuild);
                            if (max_adapter_tasks == 0) {
                                if (last) entry = -7;
                                continue;
                            }
                            dprintfx(D_NEGOTIATE, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", kBuild,
                                     max_adapter_tasks);
                        }
                        // Turns a number of node instances into a number of tasks: 3 instances of
                        // 4 tasks are 12. INT_MAX stays INT_MAX thanks to the saturation.
                        rsetSlots = saturating_product(rsetSlots, node->initiatorCount(0));
                        max_adapter_tasks = saturating_product(max_adapter_tasks, node->initiatorCount(0));
                        dprintfx(D_RESERVATION | D_NEGOTIATE,
                                 "AR: Pass adapter check, max_adapter_tasks=%d\n", max_adapter_tasks);
                        if (!b.geometry) {
                            step->step_vector[k]->set(mi);
                            continue;
                        }
                        // The first row position that fits is taken and the loop ends, so
                        // node_qualified holds the lowest fitting k. Steps without geometry go on
                        // and collect one bit per fitting node.
                        step->step_vector[0]->set(mi);
                        step->node_qualified[mi] = k;
                        dprintfx(D_NEGOTIATE, "Step %s seq = %d, n = %d, machine index = %d\n", sid, k,
                                 step->_geometry_order[k], mi);
                        break;
                    }
                    // k.
                    if (entry >= 0) {
                        // The slots limit the entry only when the step asks for them. With a
                        // capacity of 10, 12 adapter tasks and 8 slots, the entry is 8 with a
                        // resource-set request and 10 without.
                        if (no_rset_without_cores(step))
                            entry = std::min(capacity, max_adapter_tasks);
                        else
                            entry = std::min(capacity, std::min(max_adapter_tasks, rsetSlots));
                    }
                } while (false);
            }

            // 11. Commit M's result, to its group's other members too.
            // Kept from one machine and step to the next: no allocation per machine.
            static thread_local std::vector<cmMachine *> commit;
            commit.clear();
            commit.push_back(m);
            cmMachineGroup *group = m->machineGroup();
            // A cached result is not spread, as the members may have changed on their own. With a
            // host list the result depends on the machine's name, so it holds for this machine
            // alone.
            if (fresh && group != nullptr && !hostList) {
                group->get_ref("broadcast vector map");
                dprintfx(D_LOCKING, "%s: Requesting shared lock for machine group %p.\n", kBuild,
                         static_cast<void *>(group));
                group->lock.pr();
                dprintfx(D_LOCKING, "%s: Acquired shared lock for machine group %p.\n", kBuild,
                         static_cast<void *>(group));
                // When the examined machine is itself pending in the group, its result stays its
                // own.
                if (!group->isPending(m)) {
                    for (cmMachine *q : group->machines()) {
                        if (q == m || group->isPending(q) || seen.test(q->machineIndex())) continue;
                        if (b.negotiate)
                            dprintfx(D_NEGOTIATE, "broadcast map result to machine %s\n", q->name().chars());
                        commit.push_back(q);
                    }
                }
                group->lock.v();
                dprintfx(D_LOCKING, "%s: Released lock for machine group %p.\n", kBuild,
                         static_cast<void *>(group));
                group->rel_ref("broadcast vector map");
            }
            const int value = step->max_machine_tasks[mi];
            const int seq = b.geometry ? step->node_qualified[mi] : -1;
            // The bits are noted before the commit loop, because that loop starts with the
            // examined machine and may clear its bits, which the other members still need as the
            // pattern.
            std::vector<bool> flags(static_cast<size_t>(b.vectorCount), false);
            if (fresh) {
                dprintfx(D_FULLDEBUG, "broadcast attr max_machine_tasks   = %d\n", value);
                dprintfx(D_FULLDEBUG, "broadcast attr taskGeoSeq          = %d\n", seq);
                for (int i = 0; i < b.vectorCount; ++i) {
                    flags[i] = step->step_vector[i]->test(mi) != 0;
                    dprintfx(D_FULLDEBUG, "broadcast attr stepVectorFlags[%d]  = %c\n", i,
                             flags[i] ? 'T' : 'F');
                }
                if (dprintf_flag_is_set(D_FULLDEBUG))
                    log_vectors(step, b.vectorCount, "before broadcast, stepVecror[%d]: %s\n");
            }
            // A member is read only for its REQUIREMENTS (its name and index
            // never change): it is locked when they are evaluated, or when
            // the locks are traced.
            const bool readsMembers =
                (fresh && value > 0 && has_requirements(step)) || dprintf_flag_is_set(D_LOCKING);
            for (cmMachine *q : commit) {
                if (q != m && readsMembers) machine_lock_shared(q);
                const int qi = q->machineIndex();
                seen.set(qi);
                int r = value;
                int qseq = seq;
                // Zero and negative results are copied without evaluating REQUIREMENTS: the
                // machine is out anyway, and the earlier reason is the one reported.
                if (fresh && r > 0) {
                    const int c = q->checkStepRequirements(step);
                    if (c != 0) {
                        // The code replaces the count for this member alone. If the examined
                        // machine gave 8 and one member fails with -9, that member gets -9 and
                        // cleared bits while the others keep 8.
                        r = c;
                        qseq = -1;
                    }
                }
                // Cached codes are counted as well: the reasons were emptied at the start, and
                // this makes them cover the machines that were not examined again.
                if (r < 0) b.count(r, q);
                if (record != nullptr) record->tasks.emplace_back(qi, r);
                if (fresh) {
                    step->max_machine_tasks[qi] = r;
                    for (int i = 0; i < b.vectorCount; ++i) {
                        // A bit is set only together with a positive entry, so the bit maps and
                        // the task table agree on which machines are usable.
                        if (flags[i] && r > 0)
                            step->step_vector[i]->set(qi);
                        else
                            step->step_vector[i]->clear(qi);
                    }
                    if (b.geometry) step->node_qualified[qi] = qseq;
                }
                if (r > 0) {
                    b.total = b.total > INT_MAX - r ? INT_MAX : b.total + r;
                    step->machine_usable += 1;
                    if (fresh) {
                        if (b.reservationOrNegotiate)
                            dprintfx(D_RESERVATION | D_NEGOTIATE, "AR: cm_step->max_machine_tasks[%d] = %d\n",
                                     qi, r);
                        StepScheduleResult::storeMachineTasksMet(r);
                    }
                }
                if (q != m && readsMembers) machine_unlock(q);
            }
            if (fresh && dprintf_flag_is_set(D_FULLDEBUG))
                log_vectors(step, b.vectorCount, "after broadcast, stepVecror[%d]: %s\n");
            machine_unlock(m);
        }

        // 12.
        b.summaries();
        // The record is completed after the summaries, so its text includes them, and after the
        // last commit, so its maps are final.
        if (record != nullptr) {
            for (int i = 0; i < b.vectorCount; ++i) record->vectors.push_back(*step->step_vector[i]);
            for (const std::pair<int, int> &t : record->tasks)
                record->highest = std::max(record->highest, t.first);
            record->usable = step->machine_usable;
            record->total = b.total;
            record->text =
                string(step->_static_reasons.chars() + textStart, step->_static_reasons.length() - textStart);
        }
    }
    if (walk) {
        // Three machines of 8 tasks add up to 24; with a cluster limit of 20 the text shows 20.
        // The cap is applied after recording, so a copying step applies its own limit.
        b.total = std::min(step->max_cluster_tasks, b.total);
        if (step->machine_usable < 1)
            step->_static_reasons += "No machine can be used to run this job step.\n";
        else
            step->_static_reasons +=
                dprintfToBuf(text, 2, "%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
                             step->machine_usable, step->machine_usable >= 2 ? "s" : "", perMachine, b.total);
        // Also reached after a copied walk, so the step is handled incrementally from then on like
        // one that walked itself.
        step->vector_map_time = b.undeterminable ? 0 : int(now);
    }

    // 13.
    // The texts are made only for a log that shows them.
    if (dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE))
        for (int i = 0; i < b.vectorCount; ++i)
            dprintfx(D_RESERVATION | D_NEGOTIATE, "AR: Step %s vector[%d]: %s\n", sid, i,
                     vector_text(step->step_vector[i]).c_str());
    if (b.geometry) {
        dprintfx(D_NEGOTIATE, "Step %s node_qualified array:\n", sid);
        const int n = step->vector_map_machine_number;
        for (int i = 0; i < n; ++i)
            dprintfx(D_NEGOTIATE | D_NOHEADER, i == n - 1 ? "%d \n" : "%d ", step->node_qualified[i]);
    }
    if (dprintf_flag_is_set(D_NEGOTIATE)) {
        dprintfx(D_NEGOTIATE, "step machine_usable = %d\n", step->machine_usable);
        dprintfx(D_NEGOTIATE, "step %s static_reasons:\n%s\n", sid, step->_static_reasons.chars());
    }
    // Cleared at the end because the request is still needed after the maps are rebuilt: it also
    // decides about sharing a walk and makes the walk ignore cached entries.
    if (step->recreate_step_vector > 0) {
        step->recreate_step_vector = 0;
        dprintfx(D_NEGOTIATE, "Resetting recreate_step_vector to 0\n");
    }
    dprintfx(D_PERF, "do_create_vector_map: Exiting(%d)\n", exitPoint);
}
