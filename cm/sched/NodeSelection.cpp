// Machine selection of the backfill scheduler: the five methods that fill
// a step's accumulator with one Machine_Allocation per chosen machine and
// node, and their shared framework:
//   - the step's resource requirement states are reset first;
//   - machines are walked in MACHPRIO order (the server path; the
//     reservation machine path when planning for a reservation), twice:
//     machines where running steps were virtually preempted first;
//   - one machine is locked shared at a time;
//   - a machine must not overlap a reservation in the window, must be in
//     the node's bit map of the step's task vector map and in the step's
//     bound reservation;
//   - the accumulator's bit maps remember which machines were examined for
//     a node (checkHistory), passed the resource check (reusable) or can
//     serve no node of the step (unusable), across fabric attempts;
//   - results: 0 placed, 1 not placed but another fabric may help, -1 not.
// Negotiator thread, the step locked for reading by the caller.
#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Semaphore.h"

namespace {

const int kScaleAcross = 0x200;
const char *const kNoNextFabric = "\tNo need to try next fabric.\n";

bool scale_across(cmStep *s) { return (s->stepVars()->_flags & kScaleAcross) != 0; }

bool class_master_node(cmStep *s) {
    return s->_class_rec != nullptr && (s->_class_rec->flags & ClassRec::CLASS_MASTER_NODE) != 0;
}

void reason(const string &text) { SchedulingReasons::addReason(text); }

std::vector<Node *> nodes_of(cmStep *s) {
    std::vector<Node *> out;
    UiLink<Node> *c = nullptr;
    for (Node *n = s->getFirstNode(c); n != nullptr; n = s->getNextNode(c)) out.push_back(n);
    return out;
}

// Framework 1: every requirement state of the step's tasks back to 0.
void reset_requirement_states(cmStep *s) {
    for (Node *n : nodes_of(s)) CvCluster::initializeResourceReqState(n, 0);
}

// Framework 2: the machines in walking order, virtually preempted ones first.
// Every step of a pass walks the same order, so the order last made is kept
// (per thread and path) and made again only when the path changed (the
// tree's stamp: a start moves its machines) or virtual preemption is about.
// Callers hold the answer for as long as they walk it.
// A walk order: the machines, and how it was made from the order before
// (`from`, only ever compared): the machines at positions `taken` taken
// out in turn, then put back in the same order at positions `put`. No
// `from`: made afresh.
struct Walk : std::vector<cmMachine *> {
    const Walk *from = nullptr;
    std::vector<size_t> taken;
    std::vector<size_t> put;
};
typedef std::shared_ptr<const Walk> WalkOrder;

// The moves of machines on the server path (a start changes their load and
// so their place): the path's stamp before the machine left it and after
// it came back. Every other change of the path has no record.
struct PathMove {
    unsigned long long before;
    unsigned long long after;
    cmMachine *machine;
};
struct PathMoves {
    enum { KEPT = 256 };
    std::mutex lock;
    std::deque<PathMove> moves;
};
PathMoves &path_moves() {
    static PathMoves *m = new PathMoves();  // outlives every machine
    return *m;
}

// The kept order with the recorded moves from stamp `from` to `to` made
// on it, when every change of the path in between is such a move and each
// machine lands where the path's order puts it; else null.
std::shared_ptr<Walk> moved_order(const Walk &kept, unsigned long long from, unsigned long long to) {
    std::vector<cmMachine *> movers;
    {
        PathMoves &pm = path_moves();
        std::lock_guard<std::mutex> hold(pm.lock);
        unsigned long long at = from;
        for (const PathMove &m : pm.moves) {
            if (at == to) break;
            if (m.before < at) continue;
            if (m.before != at) return nullptr;
            movers.push_back(m.machine);
            at = m.after;
        }
        if (at != to) return nullptr;
    }
    auto out = std::make_shared<Walk>();
    static_cast<std::vector<cmMachine *> &>(*out) = kept;
    out->from = &kept;
    std::vector<cmMachine *> &v = *out;
    // Every mover out first: the others keep their places and their order.
    std::sort(movers.begin(), movers.end());
    movers.erase(std::unique(movers.begin(), movers.end()), movers.end());
    for (cmMachine *m : movers) {
        const auto at = std::find(v.begin(), v.end(), m);
        if (at == v.end()) return nullptr;
        out->taken.push_back(static_cast<size_t>(at - v.begin()));
        v.erase(at);
    }
    auto before = [](cmMachine *a, cmMachine *b) { return machine_prio_compare(a, b) < 0; };
    for (cmMachine *m : movers) {
        const auto place = std::lower_bound(v.begin(), v.end(), m, before);
        if (place != v.end() && !before(m, *place)) return nullptr;
        out->put.push_back(static_cast<size_t>(place - v.begin()));
        v.insert(place, m);
    }
    return out;
}

WalkOrder walk_order(int whatfor) {
    cm *p = cm::thecm;
    BTreeManager<cmMachine, cmMachine> &path = whatfor == 1 ? p->reservation_machines : p->serverpath;
    struct Kept {
        const BTree *tree = nullptr;
        unsigned long long stamp = 0;
        WalkOrder order;
    };
    static thread_local Kept kept[2];
    Kept &k = kept[whatfor == 1 ? 1 : 0];
    // Only when some machine anywhere is virtually preempted are the
    // machines' counts read (each read is a machine object the walk would
    // not touch otherwise); the order then depends on them and is not kept.
    const bool any = cmMachine::virtuallyPreemptedMachines.load() != 0;
    if (!any && k.order != nullptr && k.tree == &path.tree() && k.stamp == path.tree().stamp())
        return k.order;
    // The server path changed only by moves: they are made on the kept order.
    if (Hard::machine_index && !any && whatfor != 1 && k.order != nullptr && k.tree == &path.tree())
        if (std::shared_ptr<Walk> moved = moved_order(*k.order, k.stamp, path.tree().stamp())) {
            k.stamp = path.tree().stamp();
            k.order = moved;
            return k.order;
        }
    auto all = std::make_shared<Walk>();
    all->reserve(static_cast<size_t>(path.count()));
    bool preempted = false;
    BTreePath walk(&path.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmMachine *m = static_cast<cmMachine *>(e);
        preempted = preempted || (any && m->virtuallyPreemptedStepCount != 0);
        all->push_back(m);
    }
    if (preempted)
        std::stable_partition(all->begin(), all->end(),
                              [](cmMachine *m) { return m->virtuallyPreemptedStepCount != 0; });
    k.tree = &path.tree();
    k.stamp = path.tree().stamp();
    k.order = any ? nullptr : all;
    return all;
}

}  // namespace

void Hard::serverPathMoved(cmMachine *m, unsigned long long before, unsigned long long after) {
    PathMoves &pm = path_moves();
    std::lock_guard<std::mutex> hold(pm.lock);
    pm.moves.push_back(PathMove{before, after, m});
    while (pm.moves.size() > PathMoves::KEPT) pm.moves.pop_front();
}

namespace {

// Framework 3: one machine locked shared while it is examined. `examined`
// false: the machine's schedule result is set up later (examine()), when
// the walk does not pass it over first.
struct SharedMachineLock {
    SharedMachineLock(const char *fn, cmMachine *m, bool examined = true) : fn(fn), m(m) {
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, m->name().chars());
        m->lock_shared(fn);
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, m->name().chars());
        if (examined) examine();
    }
    void examine() { StepScheduleResult::setupMachineScheduleResult(m->name()); }
    ~SharedMachineLock() {
        m->unlock(fn);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().chars());
    }
    SharedMachineLock(const SharedMachineLock &) = delete;
    SharedMachineLock &operator=(const SharedMachineLock &) = delete;
    const char *fn;
    cmMachine *m;
};

// Framework 4: false (with the reason) when the machine's reservations
// overlap the window.
bool overlaps_reservation(cmStep *s, cmMachine *m, int whatfor, const char *method) {
    if (whatfor == 1 || cm::thecm->global_reservation_path.count() == 0) return false;
    int failed = -1;
    if (m->reservation_use.testVirtual(1, 1, failed)) return false;
    string text;
    dprintfToBuf(text, 2, "This step cannot run on machine %s because it would overlap with reservation %s\n",
                 m->name().chars(), m->getOverlapReservationID(failed).chars());
    reason(text);
    dprintfx(D_RESERVATION | D_NEGOTIATE, "RES(%s): Step %s: %s", method, s->id().chars(), text.chars());
    return true;
}

// Framework 5: the machine can serve node i by the step's task vector map.
bool in_bit_map(cmStep *s, int i, int mi) {
    return i < s->step_vector.size() && s->step_vector[i] != nullptr && mi < s->step_vector[i]->size() &&
           s->step_vector[i]->test(mi) != 0;
}
bool in_bit_map(cmStep *s, int i, cmMachine *m) { return in_bit_map(s, i, m->machineIndex()); }

// Framework 6: false (with the reason) when the step is bound to its
// reservation and the reservation does not hold the machine.
bool outside_bound_reservation(cmStep *s, cmReservation *r, cmMachine *m, const char *method) {
    if (r == nullptr || s->_reservation_binding != 4) return false;
    const int mi = m->machineIndex();
    if (mi < r->_machine_bits.size() && r->_machine_bits.test(mi)) return false;
    string text;
    dprintfToBuf(text, 2, "Machine %s is not in reservation %s.\n", m->name().chars(), r->id().chars());
    reason(text);
    dprintfx(D_RESERVATION | D_NEGOTIATE, "RES(%s): %s", method, text.chars());
    return true;
}

// The step's current reservation for the length of a method.
struct CurrentReservation {
    explicit CurrentReservation(cmStep *s) : r(s->getCurrentReservation()) {}
    ~CurrentReservation() { release(); }
    void release() {
        if (r != nullptr) r->rel_ref("NodeSelection");
        r = nullptr;
    }
    cmReservation *r;
};

Machine_Allocation *new_allocation(cmMachine *m) {
    Machine_Allocation *a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("NodeSelection");
    return a;
}

// An allocation a refused machine left as it was made serves the next
// machine of the walk in place of a new one.
class SpareAllocation {
  public:
    SpareAllocation() = default;
    ~SpareAllocation() {
        if (spare != nullptr) spare->rel_ref("NodeSelection");
    }
    SpareAllocation(const SpareAllocation &) = delete;
    SpareAllocation &operator=(const SpareAllocation &) = delete;

    Machine_Allocation *take(cmMachine *m) {
        Machine_Allocation *a = spare;
        spare = nullptr;
        if (a == nullptr) {
            a = new_allocation(m);
            buckets = a->adapter_allocations.bucket_count();
        }
        a->machine = m;
        return a;
    }

    // The allocation of a refused machine: kept when nothing was put in it,
    // else released.
    void give_back(Machine_Allocation *a) {
        if (spare == nullptr && a->ref_count == 1 && a->num_tasks == 1 && a->pref_level == 0 &&
            a->rset_count == 0 && a->cpu_usages.empty() && a->adapter_usages.empty() &&
            a->adapter_allocations.count() == 0 && a->adapter_allocations.bucket_count() == buckets) {
            spare = a;
            return;
        }
        a->rel_ref("NodeSelection");
    }

  private:
    Machine_Allocation *spare = nullptr;
    unsigned long buckets = 0;
};

// The machines below `nbits` in the task vector map of one of the first N
// nodes at least.
int machines_in_maps(cmStep *s, int N, int nbits) {
    static thread_local std::vector<uint32_t> any;
    any.assign((static_cast<size_t>(std::max(nbits, 0)) + 31) / 32, 0);
    for (int i = 0; i < N && i < s->step_vector.size(); ++i)
        if (s->step_vector[i] != nullptr) {
            const std::vector<uint32_t> &map = s->step_vector[i]->words();
            for (size_t w = 0; w < any.size() && w < map.size(); ++w) any[w] |= map[w];
        }
    if (nbits % 32 != 0 && !any.empty()) any.back() &= (1u << (nbits % 32)) - 1u;
    int n = 0;
    for (uint32_t w : any) n += __builtin_popcount(w);
    return n;
}

bool data_staging_step(cmStep *s) { return (s->stepVars()->_flags & (0x800 | 0x1000)) != 0; }

// The starters index of one walk by node count. A machine whose tasks in
// the window's first space leave fewer free starters than a node places on
// one machine cannot take that node: the node check's starters test bounds
// the tasks over the whole window, never below the first space's amount.
// Such a machine is passed over for the node without being examined (no
// machine test; it is marked checked for the node and not reusable, as the
// node check would leave it), and the machines passed
// over are told in one reason per count of tasks needed rather than one
// per machine. Not for a data-staging step (its own starters), a
// reservation plan (no resource checks), or a machine that passed the node
// check before (it is checked for adapters only).
class StartersIndex {
  public:
    StartersIndex(cmStep *s, const std::vector<Node *> &nodes, int whatfor)
        : on(Hard::machine_index && whatfor != 1 && !data_staging_step(s)),
          first(virtual_spaces().rangeFirst),
          needed(nodes.size()) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            needed[i] = nodes[i]->initiatorCount(0);
            bool known = false;
            for (const Told &t : told) known = known || t.needed == needed[i];
            if (!known) told.push_back(Told{needed[i], 0, nullptr});
        }
    }

    bool used() const { return on; }
    // Whether node i cannot go on the machine for want of starters.
    bool full(Accumulator *acc, int i, cmMachine *m) const {
        return on &&
               int64_t(needed[static_cast<size_t>(i)]) + m->tasks_running.getVirtual(first) >
                   m->machine_max_starters &&
               acc->reusable[i]->test(m->machineIndex()) == 0;
    }
    // The same of machine index mi with `free` starters in the first space.
    bool full(Accumulator *acc, int i, int mi, int free) const {
        return on && needed[static_cast<size_t>(i)] > free && acc->reusable[i]->test(mi) == 0;
    }
    // The machine passed over for node i: marked checked for the node (not
    // reusable), counted once per count needed.
    void pass(Accumulator *acc, int i, const cmMachine *m, int mi) {
        acc->checkHistory[i]->set(mi);
        for (Told &t : told)
            if (t.needed == needed[static_cast<size_t>(i)] && t.last != m) {
                ++t.machines;
                t.last = m;
            }
    }

    // Every machine of the walk (`walk`: their indexes as bits, `most`: the
    // most free starters any has) passed over at once, as the walk would
    // pass over each, when none has starters for a node still open and
    // none passed such a node's check before (false: walk them).
    bool passAll(cmStep *s, Accumulator *acc, const std::vector<Node *> &nodes,
                 const std::vector<uint32_t> &walk, int most) {
        if (!on) return false;
        open.clear();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (acc->runlist[static_cast<int>(i)].count() >= nodes[i]->maxInstances()) continue;
            if (needed[i] <= most) return false;
            open.push_back(static_cast<int>(i));
        }
        const std::vector<uint32_t> &unusable = acc->unusable->words();
        auto word = [](const std::vector<uint32_t> &v, size_t w) { return w < v.size() ? v[w] : 0u; };
        marks.resize(open.size());
        for (size_t k = 0; k < open.size(); ++k) {
            const int i = open[k];
            std::vector<uint32_t> &mark = marks[k];
            mark.assign(walk.size(), 0);
            if (i >= s->step_vector.size() || s->step_vector[i] == nullptr) continue;
            const std::vector<uint32_t> &map = s->step_vector[i]->words();
            const std::vector<uint32_t> &reusable = acc->reusable[i]->words();
            for (size_t w = 0; w < walk.size(); ++w) {
                mark[w] = walk[w] & word(map, w) & ~word(unusable, w);
                if ((mark[w] & word(reusable, w)) != 0) return false;
            }
        }
        for (size_t k = 0; k < open.size(); ++k) acc->checkHistory[open[k]]->setWords(marks[k]);
        for (Told &t : told) {
            int machines = 0;
            for (size_t w = 0; w < walk.size(); ++w) {
                uint32_t any = 0;
                for (size_t k = 0; k < open.size(); ++k)
                    if (needed[static_cast<size_t>(open[k])] == t.needed) any |= marks[k][w];
                machines += __builtin_popcount(any);
            }
            t.machines += machines;
        }
        return true;
    }

    // The reasons of the machines passed over.
    void tell() const {
        for (const Told &t : told) {
            if (t.machines == 0) continue;
            string text;
            dprintfToBuf(text, 2, "%d machine%s cannot be used: MAX_STARTERS is reached, %d is needed\n",
                         t.machines, t.machines == 1 ? "" : "s", t.needed);
            reason(text);
            dprintfx(D_NEGOTIATE, "schedule_by_nodes: %s", text.chars());
        }
    }

  private:
    struct Told {
        int needed;
        int machines;
        const cmMachine *last;
    };
    const bool on;
    const int first;
    std::vector<int> needed;
    std::vector<Told> told;
    // passAll's nodes still open and the machines it marks for each.
    static thread_local std::vector<int> open;
    static thread_local std::vector<std::vector<uint32_t>> marks;
};

thread_local std::vector<int> StartersIndex::open;
thread_local std::vector<std::vector<uint32_t>> StartersIndex::marks;

// The free starters of every machine of the walk in the window's first
// space (its starter limit less its tasks there), read under the machine's
// lock and kept from one walk to the next: only the machines whose tasks
// amount or limit changed since are read again (cmMachine's change ring),
// all of them after a new timeline, another first space or more changes
// than the ring keeps. With it a walk passes over full machines without
// touching them. Per thread, as the walk order.
class StartersSnapshot {
  public:
    // Current for the walk order and the window's first space.
    void refresh(const WalkOrder &walk) {
        const VirtualSpaceTable &vs = virtual_spaces();
        std::vector<int> &changed = scratch;
        changed.clear();
        const bool every = !cmMachine::startersChangedSince(seen, changed);
        const bool whole = every || vs.rangeFirst != first || vs.slot(vs.rangeFirst) != slot;
        first = vs.rangeFirst;
        slot = vs.slot(first);
        if (every) index_of.clear();
        if (whole) {
            std::fill(known.begin(), known.end(), 0);
            changed.clear();
        }
        const bool moved = walk != order;
        const bool onlyMoves = moved && order != nullptr && walk->from == order.get();
        if (onlyMoves) {
            // The same machines, some in new places (a start's).
            std::vector<int> &out = previous;
            out.clear();
            for (size_t at : walk->taken) {
                out.push_back(indexes[at]);
                indexes.erase(indexes.begin() + static_cast<std::ptrdiff_t>(at));
            }
            for (size_t k = 0; k < walk->put.size(); ++k)
                indexes.insert(indexes.begin() + static_cast<std::ptrdiff_t>(walk->put[k]), out[k]);
            order = walk;
            if (whole)
                for (int mi : indexes)
                    if (mi >= 0) changed.push_back(mi);
        } else if (moved) {
            // The machines of the new order; one that left is read again
            // should it come back.
            const WalkOrder old = order;
            previous.swap(indexes);
            order = walk;
            indexes.resize(order->size());
            before.swap(owners);
            owners.assign(before.size(), nullptr);
            for (size_t p = 0; p < order->size(); ++p) {
                cmMachine *m = (*order)[p];
                // A machine's index is looked up rather than read from it:
                // a start moves machines in the order, and reading each
                // machine again would cost as much as the walk saves.
                // Most keep their place or move by one.
                int mi = -1;
                const size_t n = old != nullptr ? old->size() : 0;
                if (p < n && (*old)[p] == m)
                    mi = previous[p];
                else if (p + 1 < n && (*old)[p + 1] == m)
                    mi = previous[p + 1];
                else if (p > 0 && p - 1 < n && (*old)[p - 1] == m)
                    mi = previous[p - 1];
                else {
                    auto found = index_of.find(m);
                    mi = found != index_of.end() ? found->second : (index_of[m] = m->machineIndex());
                }
                indexes[p] = mi;
                if (mi < 0) continue;
                grow(mi);
                const size_t k = static_cast<size_t>(mi);
                if (k >= before.size() || before[k] != m) known[k] = 0;
                owners[k] = m;
                if (!known[k]) changed.push_back(mi);
            }
            for (size_t k = 0; k < before.size(); ++k) {
                if (owners[k] != nullptr) continue;
                known[k] = 0;
                if (before[k] != nullptr) index_of.erase(before[k]);
            }
        } else if (whole) {
            for (int mi : indexes)
                if (mi >= 0) changed.push_back(mi);
        }
        for (int mi : changed) {
            const size_t k = static_cast<size_t>(mi);
            if (mi < 0 || k >= owners.size()) continue;
            if (owners[k] == nullptr)
                known[k] = 0;
            else
                read(owners[k], mi);
        }
        if ((moved && !onlyMoves) || whole || !changed.empty()) summarize();
    }

    // The machine index and free starters of walk position p (index -1:
    // a machine without its index, never passed over).
    int index(size_t p) const { return indexes[p]; }
    int free(size_t p) const { return frees[static_cast<size_t>(indexes[p])]; }
    // Whether every machine of the walk has its index; then their indexes
    // as bits (bit b in word b / 32) and the most free starters of any.
    bool allIndexed() const { return indexed; }
    const std::vector<uint32_t> &walk() const { return walkBits; }
    int mostFree() const { return most; }

  private:
    // The walk's bits and most free starters again.
    void summarize() {
        indexed = true;
        most = INT_MIN;
        walkBits.assign((known.size() + 31) / 32, 0);
        for (int mi : indexes) {
            if (mi < 0) {
                indexed = false;
                continue;
            }
            const size_t k = static_cast<size_t>(mi);
            walkBits[k / 32] |= 1u << (k % 32);
            most = std::max(most, frees[k]);
        }
    }
    void grow(int mi) {
        const size_t n = static_cast<size_t>(mi) + 1;
        if (known.size() >= n) return;
        known.resize(n, 0);
        frees.resize(n, 0);
        owners.resize(n, nullptr);
    }
    void read(const cmMachine *owner, int mi) {
        cmMachine *m = const_cast<cmMachine *>(owner);
        static const char *const fn = "StartersSnapshot";
        m->lock_shared(fn);
        frees[static_cast<size_t>(mi)] = m->machine_max_starters - m->tasks_running.getVirtual(first);
        m->unlock(fn);
        known[static_cast<size_t>(mi)] = 1;
    }

    uint64_t seen = 0;
    bool indexed = false;
    int most = INT_MIN;
    std::vector<uint32_t> walkBits;  // by machine index
    int first = -1;
    int slot = -1;
    WalkOrder order;
    std::vector<int> indexes;               // by walk position
    std::vector<int> previous;              // of the order before
    std::vector<int> frees;                 // by machine index
    std::vector<char> known;                // by machine index
    std::vector<const cmMachine *> owners;  // by machine index, of the walk
    std::vector<const cmMachine *> before;
    std::vector<int> scratch;
    // The index of each machine of the walk (a machine made or destroyed
    // starts a new snapshot, so no address is taken for another machine).
    std::unordered_map<const cmMachine *, int> index_of;
};

void mark_reusable(cmStep *s, Accumulator *acc, int i, cmMachine *m) {
    dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", m->name().chars(), s->id().chars());
    acc->reusable[i]->set(m->machineIndex());
}

// Framework 7: the resource check of one machine for node i; `reuse` is
// the reuse check's 1. Marks reusable and unusable machines.
int resource_check(Scheduler &sched, cmStep *s, Accumulator *acc, Node *node, int i, Machine_Allocation *a,
                   bool reuse, int whatfor) {
    if (whatfor == 1) return 0;
    const int rc = sched.check_resources(node, a, reuse);
    StepScheduleResult::storeMachineTasksMet(rc == 0 ? node->initiatorCount() : 0);
    if (rc == 0 || rc == 1)
        mark_reusable(s, acc, i, a->machine);
    else if (rc == -2)
        acc->unusable->set(a->machine->machineIndex());
    return rc;
}

// The free task slots of a machine for node 0 (packing, blocking): -2
// unusable, 0 usable with `slots`, anything else not usable.
int free_slots(Scheduler &sched, cmStep *s, Accumulator *acc, Node *node, Machine_Allocation *a, bool reuse,
               int whatfor, int &slots) {
    cmMachine *m = a->machine;
    const int mi = m->machineIndex();
    if (whatfor == 1) {
        int &kept = s->_machine_tasks[mi];
        slots = kept < 0 ? 0 : kept;
        return 0;
    }
    const int rc = sched.get_free_machine_slots(s, node, a, slots, reuse);
    if (rc == -2) {
        acc->unusable->set(mi);
    } else if (rc == 0 || rc == 1) {
        mark_reusable(s, acc, 0, m);
    }
    return rc;
}

// "PREFERENCES = (<text>)" against the machine: 1 preferred, 0 not, -1
// undeterminable.
int preferred(cmStep *s, cmMachine *m) {
    string statement;
    statement.sprintf("PREFERENCES = (%s)", s->stepVars()->_preferences.chars());
    EXPR *e = scan(statement.chars());
    if (e == nullptr) return -1;
    int value = 0;
    const int rc = evaluate_bool(e, &value, m, s, nullptr);
    free_expr(e);
    return rc < 0 ? -1 : (value != 0 ? 1 : 0);
}

bool has_preferences(cmStep *s) { return s->stepVars()->_preferences.length() > 0; }

// Affinity asked as a preference only.
bool affinity_preferred(cmStep *s) {
    const McmReq &m = s->_rset_req.mcmReq();
    return !s->_rset_req.pcoreReq().present() &&
           (m.mem_affinity == McmReq::mcm_mem_pref || m.sni_affinity == McmReq::mcm_sni_pref) &&
           m.mem_affinity != McmReq::mcm_mem_req && m.sni_affinity != McmReq::mcm_sni_req;
}

// Releases the allocations of `m` on a list.
void drop_machine(UiList<Machine_Allocation> &list, cmMachine *m) {
    for (;;) {
        Machine_Allocation *found = nullptr;
        UiLink<Machine_Allocation> *c = nullptr;
        for (Machine_Allocation *a = list.next(c); a != nullptr && found == nullptr; a = list.next(c))
            if (a->machine == m) found = a;
        if (found == nullptr) return;
        UiLink<Machine_Allocation> *d = nullptr;
        list.delete_elem(found, d);
        found->rel_ref("NodeSelection");
    }
}

// Packing and blocking: another fabric may help (1) only when node 0 has
// reusable machines.
int next_fabric_helps(Accumulator *acc, const char *method) {
    const bool none = acc->reusable[0]->count() == 0;
    dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", method, 0,
             none ? "NO" : "  ");
    if (none) {
        dprintfx(D_NEGOTIATE | D_NOHEADER, "%s", kNoNextFabric);
        return -1;
    }
    return 1;
}

// Node count and task geometry: another fabric may help (1) only when every
// node has the reusable machines it needs (its minimum, or for task
// geometry its maximum) and `short_already` is false.
int every_node_reusable(Accumulator *acc, const std::vector<Node *> &nodes, const char *method, bool by_max,
                        bool short_already) {
    bool short_of_reusable = short_already;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const int have = acc->reusable[static_cast<int>(i)]->count();
        const int need = by_max ? nodes[i]->maxInstances() : nodes[i]->minInstances();
        dprintfx(D_NEGOTIATE, "%s: Node %d has %d reusable machines, requires %d as minimal.\n", method,
                 static_cast<int>(i), have, need);
        if (have < need) short_of_reusable = true;
    }
    if (short_of_reusable) {
        dprintfx(D_NEGOTIATE | D_NOHEADER, "%s", kNoNextFabric);
        return -1;
    }
    return 1;
}

void scrub(Accumulator *acc) {
    acc->traverseMachineAllocations([](Machine_Allocation *a) { a->scrubUsages(); });
}

}  // namespace

int Hard::reuse_check(cmStep *step, Accumulator *acc, int i, cmMachine *machine) {
    const int mi = machine->machineIndex();
    const bool u = acc->unusable->test(mi) != 0;
    const bool h = acc->checkHistory[i]->test(mi) != 0;
    const bool r = acc->reusable[i]->test(mi) != 0;
    dprintfx(D_FULLDEBUG,
             "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for "
             "step %s\n",
             mi, machine->name().chars(), i, i, u ? 'X' : '-', h ? 'X' : '-', r ? 'X' : '-',
             step->id().chars());
    if (u) return -2;
    if (h) return r ? 1 : -1;
    acc->checkHistory[i]->set(mi);
    dprintfx(D_NEGOTIATE, "Machine %s is marked checked for step %s\n", machine->name().chars(),
             step->id().chars());
    return 0;
}

int Hard::schedule_by_nodes(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Entered\n");
    const char *sid = step->id().chars();
    const std::vector<Node *> nodes = nodes_of(step);
    const int N = static_cast<int>(nodes.size());
    reset_requirement_states(step);

    // 1.
    int sumMax = 0, sumMin = 0;
    for (Node *n : nodes) {
        sumMax += n->maxInstances();
        sumMin += n->minInstances();
    }
    acc->master = class_master_node(step) ? 1 : 0;
    acc->worker = sumMax - acc->master;

    // 2.
    const int inMaps = machines_in_maps(step, N, NumberOfBits);
    if (inMaps < sumMin) {
        StepScheduleResult::storeGlobalScheduleResult(
            725, "Not enough %s to start step %s completely, available = %d, needed = %d\n", "machines", sid,
            inMaps, sumMin);
        string text;
        dprintfToBuf(text, 2, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                     sid, inMaps, sumMin);
        reason(text);
        dprintfx(D_NEGOTIATE, "schedule_by_nodes: %s", text.chars());
        if (!scale_across(step)) {
            dprintfx(D_NEGOTIATE | D_NOHEADER, "%s", kNoNextFabric);
            return -1;
        }
    }

    // 3.
    if (CvCluster *cl = CvConfigTree::cluster()) cl->initFuture();
    CurrentReservation resv(step);
    const bool prefs = has_preferences(step) || affinity_preferred(step);

    // 4. The machine walk.
    bool placed = false, impossible = false;
    int open = N;
    SpareAllocation spare;
    const WalkOrder order = walk_order(whatfor);
    cmMachine::OverlapLookup overlaps;
    StartersIndex starters(step, nodes, whatfor);
    std::vector<char> full(static_cast<size_t>(N), 0);
    // Without reservations the machines full for every node are passed
    // over from the snapshot, untouched; else after the overlap test.
    static thread_local StartersSnapshot snapshot;
    const bool snapped = starters.used() && cm::thecm->global_reservation_path.count() == 0;
    if (snapped) snapshot.refresh(order);
    // No machine has starters for the step: each is passed over at once.
    const bool noRoom = snapped && snapshot.allIndexed() &&
                        starters.passAll(step, acc, nodes, snapshot.walk(), snapshot.mostFree());
    // Marks the nodes the machine (index mi) could serve but `lacks`
    // starters for; true when it has them for one of those it could serve.
    auto some_room = [&](int mi, bool exclusive, auto lacks) {
        bool room = false;
        for (int i = 0; i < N; ++i) {
            full[static_cast<size_t>(i)] = 0;
            if (acc->runlist[i].count() >= nodes[static_cast<size_t>(i)]->maxInstances()) continue;
            if (exclusive && i != 0) break;
            if (!in_bit_map(step, i, mi)) continue;
            if (acc->unusable->test(mi) != 0) break;
            if (lacks(i))
                full[static_cast<size_t>(i)] = 1;
            else
                room = true;
        }
        return room;
    };
    // A machine full for every node it could serve.
    auto pass_over = [&](cmMachine *m, int mi) {
        for (int i = 0; i < N; ++i)
            if (full[static_cast<size_t>(i)]) starters.pass(acc, i, m, mi);
    };
    for (size_t p = 0; !noRoom && p < order->size(); ++p) {
        cmMachine *m = (*order)[p];
        if (placed || impossible) break;
        const bool fromSnapshot = snapped && snapshot.index(p) >= 0;
        if (fromSnapshot) {
            const int mi = snapshot.index(p);
            const int free = snapshot.free(p);
            if (!some_room(mi, false, [&](int i) { return starters.full(acc, i, mi, free); })) {
                pass_over(m, mi);
                continue;
            }
        }
        SharedMachineLock lock("schedule_by_nodes", m, false);
        const char *mname = m->name().chars();
        const int mi = m->machineIndex();
        dprintfx(D_NEGOTIATE,
                 "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt "
                 "cnt=%d\n",
                 sid, mname, acc->master, acc->worker, m->virtuallyPreemptedStepCount);
        if (overlaps_reservation(step, m, whatfor, "schedule_by_nodes")) continue;
        const bool exclusive = m->get_master_node_exclusive();
        if ((exclusive && acc->master == 0) || (!exclusive && acc->worker == 0)) continue;
        // The nodes the machine has no starters for; a machine that has
        // them for no node it could serve is passed over.
        if (!fromSnapshot && !some_room(mi, exclusive, [&](int i) { return starters.full(acc, i, m); })) {
            pass_over(m, mi);
            continue;
        }
        lock.examine();
        bool stopWalk = false;
        for (int i = 0; i < N; ++i) {
            Node *node = nodes[static_cast<size_t>(i)];
            if (acc->runlist[i].count() >= node->maxInstances()) {
                dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n", i,
                         node->maxInstances());
                continue;
            }
            if (exclusive && i != 0) break;
            if (!in_bit_map(step, i, m)) continue;
            if (full[static_cast<size_t>(i)]) {
                starters.pass(acc, i, m, mi);
                continue;
            }
            const int reuse = reuse_check(step, acc, i, m);
            if (reuse == -2) break;
            if (reuse == -1) continue;
            // A reserved partition holds no machines: the front-end
            // machine serves its bound steps.
            if ((resv.r == nullptr || resv.r->_vq_partition == nullptr) &&
                outside_bound_reservation(step, resv.r, m, "schedule_by_nodes"))
                continue;
            dprintfx(D_FULLDEBUG, "Machine %d is in [%d] bit map for step %s\n", mi, i, sid);
            const int inits = node->initiatorCount();
            if (int64_t(acc->taskCount()) + inits > step->max_cluster_tasks_virtual) {
                if (node->minInstances() != node->maxInstances()) {
                    stopWalk = true;
                    break;
                }
                dprintfx(
                    D_RESERVATION | D_NEGOTIATE,
                    "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                    acc->taskCount(), step->max_cluster_tasks_virtual);
                if (scale_across(step)) {
                    dprintfx(D_RESERVATION | D_NEGOTIATE | D_NOHEADER,
                             " Try next type of node for scale-across step.\n");
                    continue;
                }
                if (whatfor == 1) {
                    dprintfx(D_RESERVATION | D_NEGOTIATE | D_NOHEADER, " Break.\n");
                    break;
                }
                // Normal scheduling never gets here: the step's task vector
                // map holds no more tasks than the limits allow. Not placed
                // in this pass rather than ending the negotiator.
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "\nNormal step will not be able to come here if not for RES.\n");
                impossible = true;
                break;
            }
            Machine_Allocation *a = spare.take(m);
            const int rc = resource_check(*this, step, acc, node, i, a, reuse == 1, whatfor);
            if (rc != 0) {
                spare.give_back(a);
                if (rc == -2) break;
                continue;
            }
            dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", mi,
                     sid, i, acc->master, acc->worker);
            bool pref = true;
            if (prefs && i == 0) {
                if (has_preferences(step)) {
                    const int pv = preferred(step, m);
                    if (pv < 0)
                        dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n",
                                 sid);
                    pref = pv == 1;
                    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, i = %d \n", sid,
                             step->stepVars()->_preferences.chars(), i);
                }
                if (affinity_preferred(step) && a->pref_level < -1) {
                    dprintfx(D_NEGOTIATE,
                             "AFNT: Step %s can use this node only as a non preferred machine with pref "
                             "level %d\n",
                             sid, a->pref_level);
                    pref = false;
                }
            }
            if (!pref && !exclusive) {
                acc->non_pref_list[i].insert_last(a);
                continue;
            }
            if (exclusive) {
                acc->runlist[i].insert_first(a);
                acc->master -= 1;
            } else {
                acc->runlist[i].insert_last(a);
                acc->incrementTaskCount(inits);
                acc->worker -= 1;
            }
            for (int k = 0; k < i; ++k) drop_machine(acc->non_pref_list[k], m);
            if (acc->runlist[i].count() >= node->maxInstances()) --open;
            if (open <= 0 && acc->master == 0) placed = true;
            break;
        }
        if (stopWalk) break;
    }

    starters.tell();

    // 5.
    resv.release();
    if (!placed && !impossible && acc->master == 0) {
        if (prefs) {
            dprintfx(D_RESERVATION,
                     "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", sid,
                     whatfor);
            placed = preference_nodes(step, acc, whatfor) == 0;
        } else {
            placed = minimum_nodes(step, acc) == 0;
        }
    }

    // 6. Vel Quon partition.
    bool vqFailed = false;
    if (placed && step->_job_type == 4) {
        step->step_lock().promote();
        if (schedule_velquon(step, acc, whatfor) == -1) {
            dprintfx(D_ALWAYS, "VQ: not enough velquon resources for step %s\n", sid);
            placed = false;
            vqFailed = true;
        } else if (cmVqPartition *part = acc->partition) {
            if (part->partitionId.empty()) {
                char *id = cmVqPartition::generatePartitionID();
                part->partitionId = id;
                free(id);
            }
            string uses;
            for (int i = 0; i < part->bpList.size(); ++i) uses += part->bpList[i] + " ";
            for (int i = 0; i < part->nodeCardList.size(); ++i) uses += part->nodeCardList[i] + " ";
            for (int i = 0; i < part->ionodeList.size(); ++i) uses += part->ionodeList[i] + " ";
            for (int i = 0; i < part->wireList.size(); ++i) uses += part->wireList[i] + " ";
            part->componentText = uses;
            dprintfx(D_ALWAYS, "CV: VQ: Step %s: assign new partition %s which uses %s\n", sid,
                     part->partitionId.chars(), uses.chars());
        }
        step->step_lock().demote();
    }

    // 7.
    if (placed) {
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 0);
        return 0;
    }

    // 8.
    int available = 0;
    for (int i = 0; i < N; ++i) available += acc->runlist[i].count();
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid, available,
        sumMin);
    if (!vqFailed) {
        string text;
        dprintfToBuf(text, 2, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                     sid, available, sumMin);
        reason(text);
        dprintfx(D_NEGOTIATE, "Hard::schedule_by_nodes: %s", text.chars());
    }
    return every_node_reusable(acc, nodes, "by_nodes", false, impossible);
}

int Hard::preference_nodes(cmStep *step, Accumulator *acc, int whatfor) {
    const char *sid = step->id().chars();
    const std::vector<Node *> nodes = nodes_of(step);
    const int N = static_cast<int>(nodes.size());
    int nodes_to_go = N;
    dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, nodes_to_go);
    auto move_first = [&](int i) {
        Machine_Allocation *a = acc->non_pref_list[i].delete_first();
        acc->runlist[i].insert_last(a);
        acc->incrementTaskCount(nodes[static_cast<size_t>(i)]->initiatorCount());
        for (int k = i + 1; k < N; ++k) drop_machine(acc->non_pref_list[k], a->machine);
    };
    for (int i = 0; i < N; ++i) {
        Node *node = nodes[static_cast<size_t>(i)];
        dprintfx(D_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                 "cm_step->theNode(%d)->minInstances()=%d\n",
                 sid, i, acc->non_pref_list[i].count(), i, acc->runlist[i].count(), i, node->minInstances());
        while (acc->runlist[i].count() < node->minInstances() && acc->non_pref_list[i].count() > 0)
            move_first(i);
        if (acc->runlist[i].count() >= node->minInstances()) {
            --nodes_to_go;
            dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid,
                     nodes_to_go);
        }
    }
    if (nodes_to_go != 0) return -1;
    for (int i = 0; i < N; ++i) {
        Node *node = nodes[static_cast<size_t>(i)];
        while (acc->runlist[i].count() < node->maxInstances() && acc->non_pref_list[i].count() > 0) {
            if (whatfor == 1 &&
                int64_t(acc->taskCount()) + node->initiatorCount() > step->max_cluster_tasks_virtual) {
                dprintfx(D_RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded "
                         "max_cluster_tasks_virtual(%d).\n",
                         acc->taskCount(), step->max_cluster_tasks_virtual);
                break;
            }
            move_first(i);
        }
    }
    return 0;
}

int Hard::minimum_nodes(cmStep *step, Accumulator *acc) {
    int i = 0;
    for (Node *n : nodes_of(step)) {
        if (acc->runlist[i].count() < n->minInstances()) return -1;
        ++i;
    }
    return 0;
}

int Hard::schedule_by_packing(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Entered\n");
    const char *sid = step->id().chars();
    UiLink<Node> *nc = nullptr;
    Node *node = step->getFirstNode(nc);
    if (node == nullptr) return -1;
    reset_requirement_states(step);
    CurrentReservation resv(step);

    // 2.-3. The machines with room, most room first.
    Machine_Tasks *head = nullptr;
    const WalkOrder order = walk_order(whatfor);
    cmMachine::OverlapLookup overlaps;
    for (cmMachine *m : *order) {
        SharedMachineLock lock("schedule_by_packing", m);
        if (overlaps_reservation(step, m, whatfor, "schedule_by_packing") || !in_bit_map(step, 0, m) ||
            outside_bound_reservation(step, resv.r, m, "schedule_by_packing"))
            continue;
        const int reuse = reuse_check(step, acc, 0, m);
        if (reuse != 0 && reuse != 1) continue;
        Machine_Allocation *a = new_allocation(m);
        int slots = 0;
        if (free_slots(*this, step, acc, node, a, reuse == 1, whatfor, slots) != 0) {
            a->rel_ref("NodeSelection");
            continue;
        }
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max "
                 "cluster tasks, "
                 "%d accumulated tasks.\n",
                 m->name().chars(), m->machineIndex(), slots, step->max_cluster_tasks_virtual,
                 acc->taskCount());
        StepScheduleResult::storeMachineTasksMet(slots);
        if (slots < 1) {
            a->rel_ref("NodeSelection");
            continue;
        }
        Machine_Tasks *t = new Machine_Tasks();
        t->tasks = slots;
        t->allocation = a;
        t->order_insert(&head);
    }
    resv.release();

    // 4.-5.
    const int wanted = node->minInstances();
    acc->master = 0;
    acc->worker = wanted;
    int limit = std::min(wanted, step->max_cluster_tasks_virtual);
    for (Machine_Tasks *t = head; t != nullptr && limit > 0; t = t->link) {
        const int take = std::min(limit, t->tasks);
        Machine_Allocation *a = t->allocation;
        a->num_tasks = take;
        acc->incrementTaskCount(take);
        a->get_ref("NodeSelection");
        acc->runlist[0].insert_last(a);
        acc->worker -= take;
        limit -= take;
        dprintfx(D_NEGOTIATE,
                 "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 a->machine->name().chars(), a->machine->machineIndex(), take, acc->worker, limit);
    }
    if (head != nullptr) head->delete_list();

    // 6.-7.
    scrub(acc);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n",
             sid, acc->taskCount(), wanted);
    if (acc->taskCount() >= wanted) return 0;
    const string text("Not enough resources to run all tasks.\n");
    reason(text);
    dprintfx(D_NEGOTIATE, "%s", text.chars());
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
        "satisfied task instances", sid, acc->taskCount(), wanted);
    return next_fabric_helps(acc, "by_packing");
}

int Hard::schedule_by_blocking(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Entered\n");
    const char *sid = step->id().chars();
    UiLink<Node> *nc = nullptr;
    Node *node = step->getFirstNode(nc);
    if (node == nullptr) return -1;

    // 1.
    const WalkOrder walk = walk_order(whatfor);
    const std::vector<cmMachine *> &order = *walk;
    int width = NumberOfBits;
    for (cmMachine *m : order) width = std::max(width, m->machineIndex() + 1);
    std::vector<Machine_Allocation *> work(static_cast<size_t>(width), nullptr);
    std::vector<int> capacity(static_cast<size_t>(width), 0), assigned(static_cast<size_t>(width), 0);
    const int wanted = node->minInstances();
    acc->master = 0;
    acc->worker = wanted;
    int block = step->stepVars()->_blocking;
    if (block < 1) block = 1;
    int remainder = wanted % block;
    dprintfx(D_NEGOTIATE,
             "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", sid, block,
             wanted, remainder);
    reset_requirement_states(step);
    CurrentReservation resv(step);

    // 2. Capacity sweep.
    for (cmMachine *m : order) {
        const int mi = m->machineIndex();
        if (work[static_cast<size_t>(mi)] == nullptr) work[static_cast<size_t>(mi)] = new_allocation(m);
        Machine_Allocation *a = work[static_cast<size_t>(mi)];
        SharedMachineLock lock("schedule_by_blocking", m);
        if (!in_bit_map(step, 0, m) || outside_bound_reservation(step, resv.r, m, "schedule_by_blocking"))
            continue;
        const int reuse = reuse_check(step, acc, 0, m);
        if (reuse != 0 && reuse != 1) continue;
        int slots = 0;
        if (free_slots(*this, step, acc, node, a, reuse == 1, whatfor, slots) != 0) continue;
        StepScheduleResult::storeMachineTasksMet(slots);
        capacity[static_cast<size_t>(mi)] = slots;
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n", m->name().chars(), mi,
                 slots);
    }

    // 3. Rounds of one block per machine.
    auto find_in_runlist = [&](cmMachine *m) -> Machine_Allocation * {
        UiLink<Machine_Allocation> *c = nullptr;
        for (Machine_Allocation *a = acc->runlist[0].next(c); a != nullptr; a = acc->runlist[0].next(c))
            if (a->machine == m) return a;
        return nullptr;
    };
    auto round = [&](bool firstOnly) {
        bool any = false;
        for (cmMachine *m : order) {
            if (acc->worker <= 0) break;
            if (!in_bit_map(step, 0, m)) continue;
            const int mi = m->machineIndex();
            SharedMachineLock lock("schedule_by_blocking", m);
            if (outside_bound_reservation(step, resv.r, m, "schedule_by_blocking") ||
                overlaps_reservation(step, m, whatfor, "schedule_by_blocking"))
                continue;
            dprintfx(D_NEGOTIATE,
                     "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                     "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                     "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                     m->name().chars(), mi, capacity[static_cast<size_t>(mi)], step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, assigned[static_cast<size_t>(mi)], acc->taskCount(),
                     block, remainder);
            block = std::min(block, acc->worker);
            const int room = std::min(capacity[static_cast<size_t>(mi)] - assigned[static_cast<size_t>(mi)],
                                      step->max_cluster_tasks_virtual - acc->taskCount());
            if (room < block) continue;
            if (block == remainder) {
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index "
                         "= %d\n",
                         block, m->name().chars(), mi);
                remainder = 0;
            }
            if (block < 1) continue;
            assigned[static_cast<size_t>(mi)] += block;
            if (Machine_Allocation *held = find_in_runlist(m)) {
                held->num_tasks += block;
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to "
                         "machine %s\n",
                         block, sid, m->name().chars());
            } else {
                Machine_Allocation *fresh = new_allocation(m);
                *fresh = *work[static_cast<size_t>(mi)];
                fresh->swapAdpAllocations(work[static_cast<size_t>(mi)]->adapter_allocations);
                fresh->num_tasks = block;
                acc->runlist[0].insert_last(fresh);
                dprintfx(
                    D_NEGOTIATE,
                    "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                    block, sid, m->name().chars());
            }
            acc->incrementTaskCount(block);
            acc->worker -= block;
            dprintfx(D_NEGOTIATE,
                     "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     m->name().chars(), mi, block, assigned[static_cast<size_t>(mi)], acc->worker);
            any = true;
            if (firstOnly) break;
        }
        return any;
    };
    while (acc->worker > 0) {
        if (round(false)) continue;
        if (scale_across(step) && remainder > 0 && remainder < block) {
            dprintfx(D_NEGOTIATE,
                     "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
            block = remainder;
            round(true);
        }
        break;
    }

    // 4.
    resv.release();
    for (Machine_Allocation *a : work)
        if (a != nullptr) a->rel_ref("NodeSelection");
    scrub(acc);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", sid,
             acc->taskCount(), wanted);

    // 5.
    if (acc->taskCount() >= wanted) return 0;
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
        "satisfied task instances", sid, acc->taskCount(), wanted);
    return next_fabric_helps(acc, "by_blocking");
}

namespace {

// The model has no interactive steps yet: every step is a batch step.
bool interactive_step(cmStep *s) {
    (void)s;
    return false;
}

// The machine of a host-list entry, looked up in the machine directory
// under its lock and referenced for the caller (tag `label`), or null.
cmMachine *directory_machine(const string &host, const char *label) {
    Semaphore *sync = Machine::MachineSync;
    if (sync == nullptr) return nullptr;
    CV_READ_LOCK(*sync, "MachineSync");
    cmMachine *m = dynamic_cast<cmMachine *>(Machine::do_find_machine(host.chars()));
    if (m != nullptr) m->get_ref(label);
    CV_UNLOCK(*sync, "MachineSync");
    return m;
}

bool on_machine_path(cmMachine *m, int whatfor) {
    cm *p = cm::thecm;
    return on_path(whatfor == 1 ? p->reservation_machines : p->serverpath, m);
}

}  // namespace

int Hard::schedule_by_hostlist(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Entered\n");
    const char *sid = step->id().chars();
    reset_requirement_states(step);
    const std::vector<Node *> nodes = nodes_of(step);
    const int N = static_cast<int>(nodes.size());

    // 2. Floating resources.
    if (CvCluster *cl = CvConfigTree::cluster()) {
        cl->initResolveResources();
        int sum = 0;
        for (Node *n : nodes) {
            const int r = cl->resolveResources(n, 1, nullptr, 0, 0);
            sum = r < 0 || sum < 0 ? -1 : sum + r;
        }
        if (sum < 0) {
            reason(string("Floating consumable resources are not sufficient.\n"));
            return -1;
        }
    }

    // 3.
    CurrentReservation resv(step);
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", N,
             step->hostListCount());
    int left = N, adapterFailures = 0;
    bool possible = true;
    string text;

    // 4.
    for (int j = 0; j < N && possible; ++j) {
        Node *node = nodes[static_cast<size_t>(j)];
        const string *host = step->hostListEntry(node->hostListIndex());
        const string hname = host != nullptr ? *host : string("");
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n",
                 node->hostListIndex(), hname.chars());
        cmMachine *m = directory_machine(hname, "schedule_by_hostlist");
        if (m == nullptr) {
            reason(dprintfToBuf(text, 2, "Machine %s in hostlist is not in the cluster.\n", hname.chars()));
            possible = false;
            break;
        }
        struct Ref {
            cmMachine *m;
            ~Ref() { m->rel_ref("schedule_by_hostlist"); }
        } ref{m};
        if (resv.r != nullptr && step->_reservation_binding == 4 &&
            !(m->machineIndex() < resv.r->_machine_bits.size() &&
              resv.r->_machine_bits.test(m->machineIndex()))) {
            dprintfx(D_RESERVATION | D_NEGOTIATE,
                     "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", hname.chars(),
                     resv.r->id().chars());
            reason(dprintfToBuf(text, 2, "Machine %s in hostlist is not in reservation %s.\n", hname.chars(),
                                step->_reservation_id.chars()));
            possible = false;
            break;
        }
        if (!on_machine_path(m, whatfor)) {
            reason(dprintfToBuf(text, 2, "Machine %s in hostlist is unavailable.\n", hname.chars()));
            possible = false;
            break;
        }
        SharedMachineLock lock("schedule_by_hostlist", m);
        const char *mname = m->name().chars();
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", sid, mname);
        const int reuse = reuse_check(step, acc, j, m);
        if (reuse < 0) continue;
        if (reuse == 0) {
            if (overlaps_reservation(step, m, whatfor, "schedule_by_hostlist")) continue;
            const char *mode = m->_machine_mode.chars();
            dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", mname, mode);
            if (interactive_step(step) && m->_machine_mode == "batch") {
                dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, machine mode is %s\n",
                         sid, mname, mode);
                reason(dprintfToBuf(text, 2,
                                    "Interactive step cannot run on machine %s, machine mode is %s.\n", mname,
                                    mode));
                possible = false;
                break;
            }
            if (!interactive_step(step) && m->_machine_mode == "interactive") {
                reason(dprintfToBuf(text, 2, "Batch step %s cannot run on machine %s, machine mode is %s\n",
                                    sid, mname, mode));
                dprintfx(D_NEGOTIATE, "%s", text.chars());
                possible = false;
                break;
            }
            if (!(m->get_rset_support_type() == RSetReq::RSET_NONE &&
                  step->_rset_req.support == RSetReq::RSET_NONE &&
                  step->_rset_req.mcmReq().mem_affinity != McmReq::mcm_mem_req &&
                  !step->_rset_req.needsSniAffinity())) {
                Machine_Allocation *trial = new_allocation(m);
                int slots = 0;
                const int r = check_rset_usage(node, trial, 1, slots);
                trial->rel_ref("NodeSelection");
                if (r != 0) {
                    dprintfx(D_NEGOTIATE, "MCM check fails in machine %s for step %s\n", mname, sid);
                    reason(dprintfToBuf(text, 2,
                                        "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                                        mname));
                    continue;
                }
            }
            if (step->adapterReqs().count() > 0) {
                Machine_Allocation *trial = new_allocation(m);
                const int r = check_adapter_usage(step, node, trial, 1, 2);
                trial->rel_ref("NodeSelection");
                if (r <= 0) {
                    dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", mname, sid);
                    reason(dprintfToBuf(
                        text, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n", mname));
                    continue;
                }
            }
        }
        Machine_Allocation *a = new_allocation(m);
        const int rc = resource_check(*this, step, acc, node, j, a, reuse == 1, whatfor);
        if (rc == 1) ++adapterFailures;
        if (rc != 0) {
            a->rel_ref("NodeSelection");
            continue;
        }
        --left;
        acc->runlist[j].insert_last(a);
        acc->incrementTaskCount(node->initiatorCount());
    }

    // 5.
    resv.release();
    if (left == 0 && possible) return 0;
    dprintfx(D_NEGOTIATE,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number "
             "are not "
             "equal, no need to try next fabric.\n",
             left, adapterFailures);
    return possible && left == adapterFailures ? 1 : -1;
}

int Hard::schedule_by_task_geometry(cmStep *step, Accumulator *acc, uint64_t fabric, int whatfor) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Entered\n");
    const char *sid = step->id().chars();
    const int rows = step->_geometry_order.size();
    acc->top_row = 0;
    if (class_master_node(step)) {
        acc->master = 1;
        acc->worker = rows - 1;
        if (rows > 0 && step->_geometry_order[0] == 0) acc->top_row = 1;
    } else {
        acc->master = 0;
        acc->worker = rows;
    }
    int nodes_to_go = rows;
    if (CvCluster *cl = CvConfigTree::cluster()) cl->initFuture();
    reset_requirement_states(step);
    CurrentReservation resv(step);

    // 2.
    bool complete = false;
    const WalkOrder order = walk_order(whatfor);
    for (cmMachine *m : *order) {
        if (complete) break;
        SharedMachineLock lock("schedule_by_task_geometry", m);
        dprintfx(
            D_NEGOTIATE,
            "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt "
            "cnt=%d\n",
            sid, m->name().chars(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
        if (overlaps_reservation(step, m, whatfor, "schedule_by_task_geometry")) continue;
        const bool exclusive = m->get_master_node_exclusive();
        if ((exclusive && acc->master == 0) || (!exclusive && acc->worker == 0)) continue;
        if (!in_bit_map(step, 0, m) ||
            outside_bound_reservation(step, resv.r, m, "schedule_by_task_geometry"))
            continue;
        complete = check_all_nodes(step, acc, m, nodes_to_go, whatfor) == 1;
    }

    // 3.
    resv.release();
    if (complete) return 0;
    const std::vector<Node *> nodes = nodes_of(step);
    const Node *first = rows > 0 ? nodes[static_cast<size_t>(step->_geometry_order[0])] : nullptr;
    (void)first;
    if (acc->master == 0 && has_preferences(step) && preference_nodes_for_tg(step, acc) == 0) return 0;

    // 4.
    return every_node_reusable(acc, nodes, "by_task_geo", true, false);
}

int Hard::check_all_nodes(cmStep *step, Accumulator *acc, cmMachine *m, int &nodes_to_go, int whatfor) {
    const char *sid = step->id().chars();
    const char *mname = m->name().chars();
    const int mi = m->machineIndex();
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", mname, sid, acc->top_row);
    const std::vector<Node *> nodes = nodes_of(step);
    int prefer = 1;
    if (has_preferences(step)) {
        const int pv = preferred(step, m);
        if (pv < 0) dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
        prefer = pv == 1 ? 1 : 0;
        dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", sid,
                 step->stepVars()->_preferences.chars(), prefer);
    }
    const bool exclusive = m->get_master_node_exclusive();
    const bool masterClass = class_master_node(step);
    const int qualified = mi < step->node_qualified.size() ? step->node_qualified[mi] : 0;
    const int rows = step->_geometry_order.size();
    for (int i = 0; i < rows; ++i) {
        const int r = step->_geometry_order[i];
        if (r < 0 || r >= static_cast<int>(nodes.size())) continue;
        Node *node = nodes[static_cast<size_t>(r)];
        if (acc->runlist[r].count() >= node->maxInstances()) {
            dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", r,
                     node->maxInstances());
            continue;
        }
        if (exclusive ? r != 0 : (masterClass && r == 0)) continue;
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", mname,
                 sid, qualified, i);
        if (i < qualified) continue;
        const int reuse = reuse_check(step, acc, r, m);
        if (reuse == -2) break;
        if (reuse == -1) continue;
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 mi, r, sid, mi);
        Machine_Allocation *a = new_allocation(m);
        const int rc = resource_check(*this, step, acc, node, r, a, reuse == 1, whatfor);
        if (rc != 0) {
            a->rel_ref("NodeSelection");
            if (rc == -2) break;
            continue;
        }
        dprintfx(
            D_NEGOTIATE,
            "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n", mi,
            sid, r, acc->master, acc->worker, i);
        if (i == acc->top_row || exclusive) {
            if (!has_preferences(step) || exclusive || prefer) {
                --nodes_to_go;
                if (exclusive) {
                    acc->runlist[r].insert_first(a);
                    acc->master -= 1;
                } else {
                    acc->runlist[r].insert_last(a);
                    acc->incrementTaskCount(node->initiatorCount());
                    acc->worker -= 1;
                    acc->top_row = i + 1;
                }
                for (int k = 0; k < r; ++k) drop_machine(acc->non_pref_list[k], m);
                if (acc->master == 0 && nodes_to_go == 0) return 1;
                return exclusive ? 0 : move_top_row_down(step, acc, nodes_to_go);
            }
            acc->non_pref_list[0].insert_last(a);
            acc->machine_rows[mi] = i;
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq "
                     "%d, list size "
                     "%d\n",
                     sid, mname, i, acc->non_pref_list[0].count());
            return 0;
        }
        process_secondary_nodes(step, acc, a, prefer, i);
        a->rel_ref("NodeSelection");
        return 0;
    }
    return 0;
}

int Hard::process_secondary_nodes(cmStep *step, Accumulator *acc, Machine_Allocation *alloc, int prefer,
                                  int seq) {
    const char *sid = step->id().chars();
    dprintfx(D_NEGOTIATE,
             "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", sid,
             acc->master, acc->worker, seq, acc->top_row, prefer);
    const int rows = step->_geometry_order.size();
    const bool masterClass = class_master_node(step);
    for (int s = seq; s < rows; ++s) {
        const int r = step->_geometry_order[s];
        if (r < 0 || r >= acc->max_nodes || (masterClass && r == 0)) continue;
        const bool wasEmpty = acc->slots[r] == nullptr;
        alloc->get_ref("NodeSelection");
        Slot *slot = new Slot();
        slot->index = alloc->machine->machineIndex();
        slot->machine = alloc->machine;
        slot->key = 0;
        slot->prefer = prefer;
        slot->allocation = alloc;
        slot->order_insert(&acc->slots[r]);
        acc->num_slot[r] += 1;
        const int freed = Slot::within_bound(&acc->slots[r], s - acc->top_row + 1);
        acc->num_slot[r] -= freed;
        dprintfx(D_NEGOTIATE,
                 "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", sid, r,
                 freed, acc->num_slot[r], s + 1, acc->top_row);
        if (wasEmpty) break;
    }
    return 0;
}

int Hard::move_top_row_down(cmStep *step, Accumulator *acc, int &nodes_to_go) {
    const char *sid = step->id().chars();
    dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", sid, acc->master,
             acc->worker, acc->top_row);
    const std::vector<Node *> nodes = nodes_of(step);
    const int rows = step->_geometry_order.size();
    const bool masterClass = class_master_node(step);
    while (acc->top_row < rows) {
        const int r = step->_geometry_order[acc->top_row];
        if (masterClass && r == 0) {
            ++acc->top_row;
            continue;
        }
        Slot *slot = acc->slots[r];
        if (slot == nullptr) break;
        if (has_preferences(step) && !slot->prefer) {
            acc->slots[r] = slot->link;
            acc->num_slot[r] -= 1;
            acc->non_pref_list[0].insert_last(slot->allocation);
            acc->machine_rows[slot->index] = acc->top_row;
            dprintfx(D_NEGOTIATE,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, "
                     "list size %d, "
                     "more %d, m %d\n",
                     sid, slot->machine->name().chars(), acc->non_pref_list[0].count(), acc->num_slot[r],
                     slot->index);
            slot->allocation = nullptr;
            slot->link = nullptr;
            slot->delete_list();
            break;
        }
        acc->slots[r] = slot->link;
        acc->num_slot[r] -= 1;
        acc->runlist[r].insert_last(slot->allocation);
        acc->incrementTaskCount(nodes[static_cast<size_t>(r)]->initiatorCount());
        slot->allocation = nullptr;
        slot->link = nullptr;
        slot->delete_list();
        ++acc->top_row;
        acc->worker -= 1;
        --nodes_to_go;
        dprintfx(D_NEGOTIATE,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, "
                 "nodes_to_go %d, more "
                 "%d, top row %d\n",
                 sid, r, acc->master, acc->worker, nodes_to_go, acc->num_slot[r], acc->top_row);
        if (acc->master == 0 && nodes_to_go == 0) return 1;
    }
    return 0;
}

int Hard::preference_nodes_for_tg(cmStep *step, Accumulator *acc) {
    const char *sid = step->id().chars();
    const std::vector<Node *> nodes = nodes_of(step);
    const int rows = step->_geometry_order.size();
    int nodes_to_go = rows;
    bool useSlots = true;
    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", sid, nodes_to_go);
    for (int i = 0; i < rows && nodes_to_go > 0; ++i) {
        const int r = step->_geometry_order[i];
        Node *node = nodes[static_cast<size_t>(r)];
        if (acc->runlist[r].count() >= node->minInstances()) {
            --nodes_to_go;
            continue;
        }
        dprintfx(D_NEGOTIATE,
                 "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                 sid, i, r, nodes_to_go, acc->non_pref_list[0].count());
        if (useSlots && acc->slots[r] != nullptr) {
            Slot *slot = acc->slots[r];
            acc->slots[r] = slot->link;
            acc->num_slot[r] -= 1;
            acc->runlist[r].insert_last(slot->allocation);
            acc->incrementTaskCount(node->initiatorCount());
            acc->worker -= 1;
            slot->allocation = nullptr;
            slot->link = nullptr;
            slot->delete_list();
            if (acc->runlist[r].count() == node->minInstances()) --nodes_to_go;
            dprintfx(
                D_NEGOTIATE,
                "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                sid, r, acc->worker, nodes_to_go);
            continue;
        }
        if (acc->non_pref_list[0].count() == 0) break;
        UiLink<Machine_Allocation> *c = nullptr;
        int k = 0;
        for (Machine_Allocation *a = acc->non_pref_list[0].next(c); a != nullptr;
             a = acc->non_pref_list[0].next(c), ++k) {
            dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", sid,
                     acc->non_pref_list[0].count(), k, a->machine->name().chars());
            if (acc->machine_rows[a->machine->machineIndex()] <= i) {
                UiLink<Machine_Allocation> *d = nullptr;
                acc->non_pref_list[0].delete_elem(a, d);
                acc->runlist[r].insert_last(a);
                acc->incrementTaskCount(node->initiatorCount());
                acc->worker -= 1;
                break;
            }
        }
        if (acc->runlist[r].count() == node->minInstances())
            --nodes_to_go;
        else
            useSlots = false;
    }
    return nodes_to_go == 0 ? 0 : -1;
}
