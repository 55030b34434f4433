// The backfill pass: one Hard::do_dispatching per negotiation cycle. It
// takes "serverpath" and the "Update Queues lock" for its whole length,
// rebuilds the inventory and the timeline, then hands the fast-path queue,
// the system-preempted steps, the reservations and the global wait queue to
// the queue pass (QueueDispatching.cpp), within the cycle's time limit.
// It ends with the starts the job-start collection can make, the top-dog
// bookkeeping, the clean-up of the timeline and the refusal of the
// immediate steps that could not start.
//
// Lock order inside the pass: "classpath", each machine's lock, the
// collection's lock, "active_reservation_path.lock", "Sys preempted path
// lock" and "global_steppath" are each taken alone, step locks only inside
// them and one at a time. The availability timeline is made before the
// collection's lock is taken (making it takes that lock).
//
// Threads: the negotiator thread only.
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/PreemptResourcesTracker.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "common/BTreeManager.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

// Runs one scheduling cycle: the inventory recounts what machines and classes have free, the queue
// passes work from those counts, and the post-process readies the shared records for the next
// cycle. The counts carry a real amount and an amount for virtual space 0, filled side by side.
// The inventory also marks the waiting steps with preempt dependencies and a cleared just-arrived
// flag, which later stages and the job-start collection read. The timeline in _cluster_avail is
// thrown away at both ends of the cycle. The stages must keep their order, because later ones read
// what earlier ones left.
typedef PreemptResourcesTracker PRT;

namespace {

const char *const kCollection = "JobStartPreemptCollection";

using bf_pass::multicluster;
using bf_pass::scale_across_main;
using bf_pass::sv_flags;
const int kScaleAcross = bf_pass::SV_SCALE_ACROSS;
const int kDstgInbound = bf_pass::SV_DSTG_INBOUND;
const int kDstgOutbound = bf_pass::SV_DSTG_OUTBOUND;

// Microseconds since the negotiator started (the pass's clock).
double micros_since_start() {
    // The start second is subtracted before scaling, which keeps the double small: started at
    // 1000, a reading of 1002 s and 500000 us gives 2500000.0. Without a cm object the count runs
    // from the epoch. Callers use the difference of two readings.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const long start = cm::thecm != nullptr ? static_cast<long>(cm::thecm->startTime()) : 0;
    return static_cast<double>(tv.tv_sec - start) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

// Real amount x, V0 v (the table holds V0 alone during the inventory).
void set_real_and_v0(ResourceAmount<int> &a, int x, int v) {
    // The virtual amount is read only after setReal, so whatever stands there at that moment is
    // brought to v. With 7 in space 0 and v = 2 the increase is -5.
    a.setReal(x, -1);
    a.increaseVirtual(v - a.getVirtual(0), 0, 0);
}

// Every step of the queue, in order, under the queue's tree lock (shared).
template <typename F>
void each_step(BTreeManager<cmStep, cmStep> &queue, F f) {
    // The callback runs with the queue's lock held, so it may lock the step it is given but must
    // not add steps to this queue or take them out. An empty queue never reaches the callback.
    queue.lock().pr();
    BTreePath walk(&queue.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) f(static_cast<cmStep *>(e));
    queue.lock().v();
}

// Every active reservation, under "active_reservation_path.lock" (shared),
// with the record that holds its bound steps: the reservation itself, or
// for an occurrence of a recurring one the recurring reservation, where the
// reservation pass finds them too.
template <typename F>
void each_reservation(F f) {
    // Several occurrences of one recurring reservation lead to the same holder, so a callback can
    // meet the same bound steps more than once and has to give a sound result when repeated. The
    // first argument is still the occurrence, whose end time is its own.
    cm *p = cm::thecm;
    CV_READ_LOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
    BTreePath walk(&p->active_reservation_path.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        if (!r->_recurring) {
            f(r, r);
            continue;
        }
        // The reference that comes with the found reservation is released right after the
        // callback, so the callback must not keep the holder. An occurrence whose base reservation
        // is gone is passed over.
        cmReservation *holder = find_reservation(r->baseId());
        if (holder == nullptr) continue;
        f(r, holder);
        holder->rel_ref("cmStep::getReservation");
    }
    CV_UNLOCK(p->active_reservation_path.lock(), "active_reservation_path.lock");
}

}  // namespace

// ---- the pass -----------------------------------------------------------------------------

bool Hard::do_dispatching_time_is_up(long deadline, const char *queueName) {
    // A deadline of 0 stands for no limit. The deadline second itself still counts as in time:
    // with deadline 1300 the answer is false at 1300 and true at 1301. The configured limit is
    // read again only for the message; the answer rests on the deadline fixed at the start of the
    // cycle.
    if (deadline == 0) return false;
    if (static_cast<long>(time(nullptr)) <= deadline) return false;
    CvCluster *cl = CvConfigTree::cluster();
    dprintfx(D_ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining "
             "steps in "
             "the %s queue.\n",
             cl != nullptr ? cl->negotiator_cycle_time_limit() : 0, queueName);
    return true;
}

// The serverpath lock is taken first and also released first. The Update Queues lock stays held
// longer, because the refusal of immediate steps after it still moves steps between queues.
// Running out of time skips queue passes only: the multicluster exchange, the post-process and the
// unlocking happen in every cycle that gets past the null check.
void Hard::do_dispatching() {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    // 1.
    JobStartPreemptCollection::theInstance();
    dprintfx(D_PERF, "do_dispatching: Entered\n");

    // 2.
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    p->serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");

    // 3.
    time_t now = time(nullptr);
    // The clock starts once both locks are held, so waiting for them is not part of the reported
    // dispatching time. The wall-clock second read just before it serves both the deadline and the
    // inventory.
    const double start = micros_since_start();
    dprintfx(D_ALWAYS, "CV: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now),
             p->_dispatch_cycle);

    // 4.
    long deadline = 0;
    CvCluster *cl = CvConfigTree::cluster();
    const int limit = cl != nullptr ? cl->negotiator_cycle_time_limit() : 0;
    if (limit > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
        // With now = 1000 and a limit of 300 the deadline is 1300. A limit of zero or less, or no
        // cluster configuration, leaves it at 0 and the cycle runs to its end.
        deadline = static_cast<long>(now) + limit;
    }

    // 5. (Alike fresh steps of this pass share their machine walk.)
    shareVectorMaps(true);
    // The flag is 0 during the inventory, the fast-path pass and the multicluster exchange, and 1
    // during the preempted, reservation and global wait passes. A new stage has to be placed on
    // the right side of these switches.
    p->dispatch_interruptible = 0;
    // This call deletes the old timeline near its end, so the timeline has to be requested after
    // it. Asked for earlier, it would be thrown away again and then be rebuilt at a later use,
    // possibly with the collection's lock already held.
    initializeResources(now, free_init_machines, free_dstg_init_machines, num_domains, false, nullptr);
    // The queue passes hold the collection's lock: the timeline is made
    // before they take it.
    cm::getClusterAvailabilityVSpace();
    p->dispatch_interruptible = 1;

    // 6.
    if (scale_across_main()) synchronizeWithLocalClusters(nullptr);

    // 7.
    dprintfx(D_NEGOTIATE, "BF PR: total fastpath job steps = %d\n", p->fastpath_queue.count());
    // The time is checked before the pass begins, and the deadline is handed on as well so that
    // the pass can watch it while it runs. The name given here appears only in the message.
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        p->dispatch_interruptible = 0;
        do_dispatching(p->fastpath_queue, deadline, nullptr);
        p->dispatch_interruptible = 1;
    }

    // 8.
    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", p->sys_preempted_steppath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
        do_dispatching(p->sys_preempted_steppath, deadline, nullptr);

    // 9.
    if (do_dispatching_reservation(deadline) && p->sys_preempted_steppath.count() > 0 &&
        !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
        // This second try happens only if the reservation pass returned true, preempted steps are
        // still queued and time is left. The reservation pass comes first in the condition, so it
        // runs whatever the other two tests would say.
        dprintfx(D_NEGOTIATE, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", p->sys_preempted_steppath.count());
        do_dispatching(p->sys_preempted_steppath, deadline, nullptr);
    }

    // 10.
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(p->global_wait_queue, deadline, nullptr);
    }

    // 11.
    p->dispatch_interruptible = 0;
    // The main scale-across cluster undoes the synchronization it made before the queue passes;
    // any other cluster of a multicluster answers such a synchronization instead, within the same
    // deadline.
    if (multicluster()) {
        if (scale_across_main()) {
            unsynchronizeWithLocalClusters();
        } else {
            serveScaleAcrossSynchronization(deadline);
        }
    }
    p->dispatch_interruptible = 1;

    // 12.
    shareVectorMaps(false);
    do_dispatching_post_process();

    // 13.
    dprintfx(D_PERF, "Losing control, then releasing serverpath lock.\n");
    // Control is given up before serverpath is released and taken back afterwards. The Update
    // Queues lock is still held across this gap, so a thread that waits for serverpath can get on
    // while the queues stay guarded.
    Thread::loseControl();
    p->serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    dprintfx(D_PERF, "Gaining control.\n");
    Thread::gainControl();
    dprintfx(D_PERF, "Gained control.\n");

    // 14., 15.
    interactive_steps_post_process();
    // Released only now because interactive_steps_post_process takes refused steps out of their
    // queue and files them again.
    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_dispatching");

    // 16.
    const double elapsed = (micros_since_start() - start) / 1000000.0;
    p->_cumulative_dispatch_time += elapsed;
    dprintfx(D_ALWAYS, "CV: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", elapsed,
             p->_cumulative_dispatch_time, p->_dispatch_cycle);

    // 17. The cycle number wraps to 0 after the largest int.
    p->_dispatch_cycle = p->_dispatch_cycle >= INT_MAX || p->_dispatch_cycle < 0 ? 0 : p->_dispatch_cycle + 1;
    dprintfx(D_PERF, "do_dispatching: Exiting(%d)\n", 1);
}

// ---- the inventory ------------------------------------------------------------------------

void Hard::initializeResources(time_t &now, int &freeInitMachines, int &freeDstgInitMachines, int &numDomains,
                               bool skipPersistentTopDogs, string *reservationId) {
    // Counts are reset first and then added up machine by machine, so a second call in one cycle
    // starts from nothing again. The two free-machine counts go back to the caller by reference;
    // they keep their old values if there is no cm object. With skipPersistentTopDogs the
    // persistent top dogs are not set up again.
    cm *p = cm::thecm;
    // 1.
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    dprintfx(D_PERF_DETAIL, "initializeResources: Entered\n");
    if (p == nullptr) return;

    // 2.
    resetVirtualSpaces(static_cast<long>(now));

    // 3.
    const bool main = scale_across_main();
    // The class records are written here and again in the machine loop below, but the classpath
    // lock covers only this reset, so it is never held together with a machine's lock.
    CV_WRITE_LOCK(p->classpath.lock(), "classpath");
    {
        BTreePath classes(&p->classpath.tree());
        for (void *e = classes.locate_first(); e != nullptr; e = classes.locate_next()) {
            ClassRec *c = static_cast<ClassRec *>(e);
            if (main) {
                // On the main cluster the free initiators come from the class limit, not from
                // machines. A negative limit means none and becomes INT_MAX. A limit of 10 with 4
                // tasks running leaves a real amount of 6, and space 0 is set to 0.
                const int max = c->max_total_tasks < 0 ? INT_MAX : c->max_total_tasks;
                set_real_and_v0(c->num_init_avail, max - c->cur_total_tasks.getReal(), 0);
            } else {
                set_real_and_v0(c->num_node_avail, 0, 0);
                set_real_and_v0(c->num_init_avail, 0, 0);
                // With 0 here no waiting step is known to preempt the class. Positions start at 1,
                // so initializeStepPreemptDependencies can tell a class it has marked from one it
                // has not.
                c->preempt_pass = 0;
            }
            c->top_dogs = 0;
        }
    }
    CV_UNLOCK(p->classpath.lock(), "classpath");

    set_real_and_v0(idle_machines, 0, 0);
    freeInitMachines = 0;
    freeDstgInitMachines = 0;
    if (!main) {
        // 4.
        BTreePath machines(&p->serverpath.tree());
        for (void *e = machines.locate_first(); e != nullptr; e = machines.locate_next()) {
            cmMachine *m = static_cast<cmMachine *>(e);
            CM_MACHINE_READ_LOCK(m);
            dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().chars(), m->machineIndex());
            m->topdogs.destroy();
            // Real and space 0 amounts are worked out separately, since the tasks counted in space
            // 0 can differ from those really running. Either difference can fall to zero or below
            // when a machine holds more tasks than its limit, which the later tests and the
            // clamping to zero allow for.
            const int fR = m->machine_max_starters - m->tasks_running.getReal();
            const int fV = m->machine_max_starters - m->tasks_running.getVirtual(0);
            const int dR = m->machine_max_dstg_starters - m->dstg_tasks_running.getReal();
            const int dV = m->machine_max_dstg_starters - m->dstg_tasks_running.getVirtual(0);
            if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
            if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
            // A machine counts once here, however many classes it serves. The class counts below
            // are kept per class, so they cannot be added up to get this number.
            if (fR > 0) ++freeInitMachines;
            if (dR > 0) ++freeDstgInitMachines;
            for (void *r = m->runclasses.first(); r != nullptr; r = m->runclasses.next()) {
                RunClassRec *rc = static_cast<RunClassRec *>(r);
                ClassRec *c = rc->class_rec;
                if (c == nullptr) continue;
                // Data staging classes draw on the staging starters and the others on the ordinary
                // ones. A machine with no real starter left for the class adds nothing to it, not
                // even in space 0.
                const int H = c->data_stage ? dR : fR;
                const int G = c->data_stage ? dV : fV;
                if (H <= 0) continue;
                const int J = rc->freeReal();
                const int K = rc->freeVirtual(0);
                if (J > 0) {
                    // The machine counts as a node for the class when the class has a real free
                    // slot here. If space 0 has no starter or no slot left, the node is taken back
                    // there, so it shows as really free but not as usable in space 0.
                    c->num_node_avail.increaseReal(1, 0);
                    if (G <= 0 || K <= 0) c->num_node_avail.decreaseVirtual(1, 0, 0);
                }
                // What the class can start here is the smaller of the machine's free starters and
                // the class's free slots: 8 starters with 5 running and 4 free slots give min(3,
                // 4) = 3. A negative amount counts as 0 and so cannot eat into other machines'
                // share.
                const int L = std::max(0, std::min(H, J));
                const int V = std::max(0, std::min(G, K));
                c->num_init_avail.increaseReal(L, 0);
                // The correction V - L relies on the real increase having moved space 0 by L as
                // well. With L = 3 and V = 1, space 0 goes up by 3 and back by 2, which leaves the
                // 1 that is free there.
                c->num_init_avail.increaseVirtual(V - L, 0, 0);
            }
            printResourceInventoryForMachine(m);
            CM_MACHINE_UNLOCK(m);
        }
        // 5. A reservation request holds the job-start collection's lock
        // already (it is taken before the machine line's).
        _vq_collection_held = skipPersistentTopDogs;
        initializeVelQuonResources(reservationId);
        _vq_collection_held = false;
    }

    // 6., 7.
    initializeStepJustArrived();
    printResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines.getReal(),
             idle_machines.getVirtual(0));
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", freeInitMachines);
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitMachines);
    dprintfx(D_ALWAYS, "CV: Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", numDomains, NumberOfBits);

    // 8.
    jc->removePreemptSuccessCMSteps();
    // The call before this one takes and releases the collection's lock itself, so the lock is
    // taken here only after it has returned.
    CV_WRITE_LOCK(jc->lock(), kCollection);
    recover_alt_resource_reservation_occurrence(reservationId);
    CV_UNLOCK(jc->lock(), kCollection);

    // 9. The next use builds the timeline afresh from the current holders.
    delete p->_cluster_avail;
    // The pointer must be null and not just freed: the job-start collection tests it before it
    // adds or removes an entry in the timeline.
    p->_cluster_avail = nullptr;

    // 10., 11.
    computeLongestWallClockLimit();
    if (multicluster()) {
        if (main) {
            initializeScaleAcrossStepsMain();
        } else {
            initializeStepQueuePositions();
            initializeScaleAcrossIdleStepHash();
        }
        // Set on the main cluster and on the others alike, from the time of space 0, so it agrees
        // with the times the pass plans with.
        p->_scale_across_cycle_time = virtual_spaces().timeOf(0);
    }

    // 12., 13.
    if (!skipPersistentTopDogs) initializePersistentTopDogs();
    // Has to follow the class walk above, which sets preempt_pass back to 0. Old positions left
    // there would mark steps as waiting on a preemptor that is no longer queued.
    initializeStepPreemptDependencies();
    dprintfx(D_PERF_DETAIL, "initializeResources: Exiting(%d)\n", 1);
}

// Clears the just-arrived flag on the steps queued now. An immediate step that still has the flag
// at the end of the cycle therefore came in after the inventory, and
// interactive_steps_post_process keeps it for the next cycle instead of refusing it.
void Hard::initializeStepJustArrived() {
    cm *p = cm::thecm;
    auto clear = [](cmStep *s) {
        CV_STEP_WRITE_LOCK(s);
        s->clearCmFlag(cmStep::CM_JUST_ARRIVED);
        CV_STEP_UNLOCK(s);
    };
    each_step(p->fastpath_queue, clear);
    each_step(p->sys_preempted_steppath, clear);
    each_step(p->global_wait_queue, clear);
    each_reservation([&](cmReservation *, cmReservation *holder) { each_step(holder->bound_steps, clear); });
}

// Walks the two queues twice in the same order with positions that start at 1 and run on from one
// queue into the next. Say steps A, B and C stand at 1, 2 and 3, and C may preempt class x:
// preempt_pass of x becomes 3, so members of x at 1 and 2 are marked and one at 3 is not. The
// marks hold only while the queues keep this order.
void Hard::initializeStepPreemptDependencies() {
    cm *p = cm::thecm;
    BTreeManager<cmStep, cmStep> *queues[] = {&p->sys_preempted_steppath, &p->global_wait_queue};
    CV_READ_LOCK(p->sys_preempted_steppath.lock(), "Sys preempted path lock");

    // 1. The last position of a waiting step that may preempt each class
    // (preempt_pass), and every class (all).
    int position = 0;
    int all = 0;
    for (BTreeManager<cmStep, cmStep> *q : queues) {
        BTreePath walk(&q->tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            ++position;
            CV_STEP_READ_LOCK(s);
            PreemptClassRec *rule = s->_class_rec != nullptr ? s->_class_rec->preempt_class : nullptr;
            for (int i = 0; rule != nullptr && i < rule->count(); ++i) {
                const string *name = rule->name(i);
                if (name == nullptr) continue;
                if (strcmpx(name->chars(), "allclasses") == 0) {
                    all = position;
                } else if (strcmpx(name->chars(), "data_stage") == 0) {
                    dprintfx(
                        D_ALWAYS,
                        "BF PR: computeStepPreemptDependencies() %s Data staging steps cannot be preempted "
                        "for %s\n",
                        s->id().chars(), name->chars());
                } else if (ClassRec *c = rule->classRec(i)) {
                    // Positions only grow during the walk, so plain overwriting leaves the last
                    // step that may preempt the class.
                    c->preempt_pass = position;
                } else {
                    dprintfx(D_ALWAYS,
                             "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                             s->id().chars(), name->chars());
                }
            }
            CV_STEP_UNLOCK(s);
        }
    }

    // 2. A step that a later step of this pass may still preempt.
    position = 0;
    for (BTreeManager<cmStep, cmStep> *q : queues) {
        BTreePath walk(&q->tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            ++position;
            const int f = sv_flags(s);
            // Staging and scale-across steps are left out of the class test. The test is strict,
            // so a step is not marked because of its own rule or that of a step before it.
            const bool own = (f & (kDstgInbound | kDstgOutbound | kScaleAcross)) == 0 &&
                             s->_class_rec != nullptr && s->_class_rec->preempt_pass > position;
            // addStartingCMStep reads this mark: a marked step is entered in the collection even
            // when it has nothing to wait for, instead of being started at once.
            s->_preempt_dependency = own || all > position ? 1 : 0;
        }
    }
    CV_UNLOCK(p->sys_preempted_steppath.lock(), "Sys preempted path lock");
}

// Returns the next unused number so that calls can be chained: three steps numbered from 0 get 0
// to 2 and the result is 3, the first number for the next queue. An empty queue returns first
// unchanged.
int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep> &queue, int first) {
    int n = first;
    each_step(queue, [&n](cmStep *s) { s->queuePosition = n++; });
    return n;
}

// The numbers follow the order in which the cycle visits these queues; fast-path steps get none.
// If a recurring reservation has several occurrences, its bound steps are numbered again each time
// and the last number stands: three steps first given 5 to 7 end with 8 to 10. Numbers can thus
// have gaps.
void Hard::initializeStepQueuePositions() {
    cm *p = cm::thecm;
    int n = initializeStepQueuePositions(p->sys_preempted_steppath, 0);
    each_reservation([&](cmReservation *, cmReservation *holder) {
        n = initializeStepQueuePositions(holder->bound_steps, n);
    });
    initializeStepQueuePositions(p->global_wait_queue, n);
}

// Starts from 0, so an empty queue or one with only negative remaining times yields 0.
long Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep> &queue) {
    long longest = 0;
    each_step(queue, [&longest](cmStep *s) { longest = std::max(longest, s->expectedWallClockRemaining()); });
    return longest;
}

void Hard::computeLongestWallClockLimit() {
    cm *p = cm::thecm;
    longest_wall_clock_limit = 0;
    longest_wall_clock_limit =
        std::max(longest_wall_clock_limit, computeLongestWallClockLimit(p->sys_preempted_steppath));
    longest_wall_clock_limit =
        std::max(longest_wall_clock_limit, computeLongestWallClockLimit(p->global_wait_queue));
    // The time of space 0 is used and not a fresh clock reading, so the limit fits the times the
    // pass plans with.
    const long now = virtual_spaces().timeOf(0);
    each_reservation([&](cmReservation *r, cmReservation *holder) {
        const long end = static_cast<long>(r->endTime());
        each_step(holder->bound_steps, [&](cmStep *s) {
            long remaining = s->expectedWallClockRemaining();
            // Bound steps do not run past the end of their reservation.
            if (now + remaining > end) remaining = end - now;
            // With now = 1000, an end at 1600 and 900 seconds remaining, the step counts as 600.
            // If the reservation has already ended the value is negative and the maximum ignores
            // it.
            longest_wall_clock_limit = std::max(longest_wall_clock_limit, remaining);
        });
    });
}

// ---- after each step and at the end -------------------------------------------------------

void Hard::do_dispatching_post_schedule_step(cmStep *step) {
    // The caller must already hold the step's lock in shared mode, since it is only promoted for
    // the clearing and then demoted again. Scale-across steps are handled before the gathered
    // results are cleared.
    dprintfx(D_PERF, "do_dispatching_post_schedule_step: Entered\n");
    if (sv_flags(step) & kScaleAcross) post_schedule_scale_across_step(step);
    // What the tries found is not kept in the step: the next step starts
    // with nothing gathered.
    step->step_lock().promote();
    StepScheduleResult::clear();
    step->step_lock().demote();
    dprintfx(D_PERF, "do_dispatching_post_schedule_step: Exiting(%d)\n", 1);
}

// The list holds other resource holders besides top dogs, so the cast does the sorting. Members of
// a coscheduled group are passed over, which keeps such a group from adding one for every member.
int cm::countOfTopDogs() {
    int n = 0;
    for (int i = 0; i < _resource_allocations.size(); ++i) {
        TopDog *td = dynamic_cast<TopDog *>(_resource_allocations[i]);
        if (td == nullptr) continue;
        if (td->step != nullptr && (sv_flags(td->step) & StepVars::SV_COSCHEDULE) &&
            td->step->_coschedule_member)
            continue;
        ++n;
    }
    return n;
}

// Top dogs are reachable from two lists, _resource_allocations for this pass and _top_dogs for the
// last one. Most of the order here serves to delete each object once and only after no list needs
// it. Starts are made first, while the plans and virtual spaces still exist.
void Hard::do_dispatching_post_process() {
    cm *p = cm::thecm;
    dprintfx(D_PERF, "do_dispatching_post_process: Entered\n");

    // 1. The parallel machine's partitions kept for reuse hold their
    // components in the window again.
    CvCluster *vqc = CvConfigTree::cluster();
    if (p != nullptr && vqc != nullptr && vqc->vq_enabled() && vqc->vq_active() &&
        p->_vq_machine != nullptr && p->_vq_partition_manager != nullptr) {
        CV_WRITE_LOCK(&p->_vq_machine->lock, "vq_machine.lock");
        CV_READ_LOCK(&p->_vq_partition_manager->lock, "vq_part_manager.lock");
        p->_vq_partition_manager->decreaseVirtualByReusablePartitions();
        CV_UNLOCK(&p->_vq_partition_manager->lock, "vq_part_manager.lock");
        CV_UNLOCK(&p->_vq_machine->lock, "vq_machine.lock");
    }
    // 2.
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    // Steps that can start are started before the stuck ones are removed, so an entry that has
    // become ready is not dropped for its age.
    jc->startStartableCMSteps();
    jc->removeStuckStartingCMSteps();

    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    // 3. The plans of idle top dogs go; the machines forget them.
    for (int i = 0; i < list.size(); ++i) {
        TopDog *td = dynamic_cast<TopDog *>(list[i]);
        if (td == nullptr || td->step == nullptr) continue;
        for (cmMachine *m : PRT::machinesOf(td->step)) m->topdogs.destroy();
        // Only an idle step without a persistent plan gives its virtual resources back here. A
        // persistent plan keeps them into the next cycle, and a step that has left the idle state
        // is no longer just a plan.
        if (td->step->state() == Step::IDLE && !td->persistent) {
            CV_STEP_WRITE_LOCK(td->step);
            virtual_unassign_single_step(td->step);
            CV_STEP_UNLOCK(td->step);
        }
    }

    // 4.
    CV_WRITE_LOCK(p->global_steppath.lock(), "global_steppath");
    dprintfx(D_NEGOTIATE, "TD: cm::thecm->countOfTopDogs() = %d.\n", p->countOfTopDogs());
    for (int i = 0; i < list.size(); ++i) {
        TopDog *td = dynamic_cast<TopDog *>(list[i]);
        if (td == nullptr) continue;
        printTopDogData(td);
        if (td->persistent) {
            dprintfx(D_NEGOTIATE, "TD: TopDog %s will persist across dispatch cycles\n",
                     td->step != nullptr ? td->step->id().chars() : "");
            // The virtual spaces are cut back to one further down, so the index of the space this
            // plan was made in would mean nothing in the next cycle.
            td->virtualSpace = -1;
            p->_persistent_top_dogs.insert(td);
        }
    }
    SimpleVector<TopDog *> &former = p->_top_dogs;
    // Last cycle's data is cleared before this cycle's is set. The other way round, a step that is
    // top dog in both cycles would lose what had just been recorded.
    for (int i = 0; i < former.size(); ++i) clearTopDogData(former[i]);
    for (int i = 0; i < list.size(); ++i)
        if (TopDog *td = dynamic_cast<TopDog *>(list[i])) setTopDogData(td);
    for (int i = 0; i < former.size(); ++i) {
        // An object that is also in the current list must survive, because it goes into the former
        // list again below.
        TopDog *td = former[i];
        // A top dog made again in this pass is still listed below.
        if (list.locate(td) >= 0) continue;
        if (td->step == nullptr || !td->step->_top_dog_mark) formerTopDog(td);
        // A persistent top dog is still pointed at by _persistent_top_dogs, so it is not deleted
        // with the others.
        if (!td->persistent) delete td;
    }
    former.clear();
    for (int i = 0; i < list.size(); ++i)
        if (TopDog *td = dynamic_cast<TopDog *>(list[i])) former.insert(td);

    DstgSchedHelper *dstg = DstgSchedHelper::instance();
    if (dstg->countOfSchedWindows() > 0)
        dprintfx(D_NEGOTIATE, "DSTG: Total SchedWindows = %d.\n", dstg->countOfSchedWindows());

    // 6. Top dogs live on in the former list; the other holders go, but
    // the allocations marked to be kept across passes stay.
    for (int i = list.size() - 1; i >= 0; --i) {
        // The loop runs backwards so that a removal does not disturb the entries still to be
        // visited.
        ResourceAllocation *a = list[i];
        if (dynamic_cast<TopDog *>(a) == nullptr && a->keptAcrossPasses()) continue;
        // Every top dog leaves the list here but is not deleted, as _top_dogs now holds it until
        // the next cycle's comparison.
        list.remove(i);
        if (dynamic_cast<TopDog *>(a) == nullptr) delete a;
    }

    // 7.
    VirtualSpaceTable &vs = virtual_spaces();
    // Only space 0 is left, and the range is set to it, so a resource change made between cycles
    // touches no planned space.
    vs.setSpaceCount(1);
    vs.rangeFirst = vs.rangeLast = 0;
    delete p->_cluster_avail;
    p->_cluster_avail = nullptr;
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    dprintfx(D_PERF, "do_dispatching_post_process: Exiting(%d)\n", 1);
}

// Sorts the immediate steps into three groups. Those that arrived during the cycle are kept, those
// that have machines or are starting simply leave the list, and the rest are refused and moved to
// NOTRUN. Runs while the caller holds the Update Queues lock.
void Hard::interactive_steps_post_process() {
    cm *p = cm::thecm;
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Entered\n");
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    Vector<cmStep *> &list = p->immediate_steps_list;
    Vector<cmStep *> kept(0, 5);
    // The steps of the list are taken out one by one: the step reports that
    // run below (through the collection) may themselves look at the list.
    std::vector<cmStep *> steps;
    for (int i = 0; i < list.size(); ++i) steps.push_back(list[i]);
    list.clear();
    for (cmStep *s : steps) {
        const char *sid = s->id().chars();
        // 1.
        if (s->testCmFlag(cmStep::CM_JUST_ARRIVED)) {
            dprintfx(D_NEGOTIATE,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in "
                     "the next "
                     "dispatching cycle.\n",
                     sid);
            kept.insert(s);
            continue;
        }
        // 2.
        if (s->machineListCount() > 0 || s->_starting != 0) continue;
        // 3. (The messages lock is taken inside the step's.)
        CV_STEP_WRITE_LOCK(s);
        s->_messages_lock.p();
        // A message left by the scheduling tries tells the user more than this general text, so it
        // is filled in only when there is none.
        if (s->_schedule_messages.length() == 0) {
            string text;
            dprintfToBuf(
                text, 2,
                "Step %s was not considered to be run in this scheduling cycle due to its relatively low "
                "priority or because there are not enough free resources.\n",
                sid);
            s->_schedule_messages = text;
        }
        s->_messages_lock.v();
        CV_STEP_UNLOCK(s);
        CV_WRITE_LOCK(jc->lock(), kCollection);
        CV_STEP_WRITE_LOCK(s);
        // Both handlers run under one hold of the collection's lock, so the entry returned by the
        // first is still valid for the second. Together they take the refused step out of the
        // collection and let starts that waited for it go on.
        StartingCMStepContainer *position = jc->terminateSuccessEventHandler(s);
        jc->postTerminateSuccessEventHandler(s, position);
        CV_STEP_UNLOCK(s);
        CV_UNLOCK(jc->lock(), kCollection);

        cm_queues::send_job_not_run(s);
        cmMachine *schedd = s->scheddMachine();
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                 "cycle\n",
                 schedd != nullptr ? schedd->name().chars() : "", sid);
        CV_STEP_WRITE_LOCK(s);
        // The state changes while the step is out of its queue: dequeue_step still sees the old
        // state, and enqueue_step files the step by the new one.
        p->dequeue_step(s);
        s->changeState(Step::NOTRUN);
        p->enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    // Steps filed meanwhile (none on this thread) stay with the kept ones.
    for (int i = 0; i < list.size(); ++i)
        if (kept.locate(list[i]) < 0) kept.insert(list[i]);
    // The list is rebuilt with the kept steps first, in their old order; the search above keeps a
    // step from being listed twice.
    list.clear();
    for (int i = 0; i < kept.size(); ++i) list.insert(kept[i]);
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Exiting(%d)\n", 1);
}
