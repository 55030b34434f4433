// One queue of a backfill pass: every step in queue order is tried now in
// V0 (Hard::schedule_step), by preemption, or as a top dog with a future
// start (Hard::compute_top_dog_start_time); a placed step is handed to the
// job-start collection, a step left waiting keeps the reasons the job
// queries show. Fast-path steps that arrive meanwhile interrupt the pass
// between steps (at most MAX_INTERRUPTS times for one step).
//
// The queue's tree lock ("idle_queue.lock") is held only while the walk
// moves; the walk keeps a reference on the step it dispatches and on the
// next one, and finds the next one again before going on (a step that left
// the queue meanwhile ends the walk). The job-start collection's lock is
// held (shared) around each step's dispatch and interrupt handling, the
// step's own lock (read, promotable) around its dispatch.
//
// Threads: the negotiator thread, inside Hard::do_dispatching().
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/PassRoles.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cm/vq/cmVq.h"
#include "common/BTreeManager.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepScheduleResult.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/threads/Semaphore.h"

namespace {

// Tries the steps of one queue in order; a step ends up started, planned as a top dog, left
// waiting with its reasons, or skipped. do_dispatching() drives a QueueWalk, runs
// do_dispatching_schedule_step() with the step locked and then do_dispatching_process_interrupt()
// with it unlocked. These two work together through flags on cm: fastpath_interrupt announces
// arrivals, dispatch_interruptible says whether a step may be abandoned for them, and
// dispatch_interrupted says that one was and must be tried again. Reason texts gather in the
// shared SchedulingReasons list, which take_reasons() empties between attempts.
const char *const kCollection = "JobStartPreemptCollection";

using bf_pass::multicluster;
using bf_pass::scale_across_local;
using bf_pass::scale_across_main;
using bf_pass::sv_flags;
const int kScaleAcross = bf_pass::SV_SCALE_ACROSS;
const int kMappedCopy = bf_pass::SV_MAPPED_COPY;
// Any one of the three bits is enough to send the job's step to the data-staging helper first.
const int kDstgAny = bf_pass::SV_DSTG_APPLICATION | bf_pass::SV_DSTG_INBOUND | bf_pass::SV_DSTG_OUTBOUND;
// Reservation binding methods.
const int kBindFirm = 4;
// While a step has this value it is not tried as a top dog; a firm binding does not by itself rule
// that out.
const int kBindSoft = 8;

bool scale_across(cmStep *s) { return (sv_flags(s) & kScaleAcross) != 0; }
bool coscheduled(cmStep *s) { return (sv_flags(s) & StepVars::SV_COSCHEDULE) != 0; }

time_t v0_time() { return static_cast<time_t>(virtual_spaces().timeOf(0)); }

// The texts gathered while the step was tried, the list emptied.
string take_reasons() {
    // Emptying the list is what keeps attempts apart: a second call returns only what was added
    // since the first, so the V0 reasons don't show up again in the top-dog message.
    string all;
    for (const string &r : SchedulingReasons::reasons) all += r;
    SchedulingReasons::reasons.clear();
    return all;
}

// Wraps changes made to the step itself. Each promote() in this code is paired with a demote()
// before the function returns, because the caller then releases the lock.
void promote(cmStep *s) { s->step_lock().promote(); }
void demote(cmStep *s) { s->step_lock().demote(); }

// The queue walked in order. step() gives the next step, held by a
// reference until the following call (or the end of the walk), or null at
// the end and when the step due next has left the queue.
class QueueWalk {
  public:
    explicit QueueWalk(BTreeManager<cmStep, cmStep> &q) : queue(q), path(0, 5) {}
    // Also covers a loop left early, as on the time limit, when the walk still has references on
    // the current step and the next.
    ~QueueWalk() {
        release(held);
        release(pending);
    }
    // A copy would give back the same two references a second time.
    QueueWalk(const QueueWalk &) = delete;
    QueueWalk &operator=(const QueueWalk &) = delete;

    // For a queue A, B, C the first call references A and B and returns A. The second releases A,
    // finds B again, references C and returns B. A returned step must therefore not be used after
    // the next call unless the caller has its own reference.
    cmStep *step() {
        release(held);
        dprintfx(D_LOCKING, "%s: Attempting to lock %s for read\n", "do_dispatching", "idle_queue.lock");
        queue.lock().pr();
        cmStep *current = nullptr;
        if (!started) {
            started = true;
            current = static_cast<cmStep *>(queue.path().locate_first(path));
            if (current != nullptr) current->get_ref(kLabel);
        } else if (pending != nullptr) {
            current = pending;
            pending = nullptr;
            // The tree may have changed while it was unlocked, so path is set on the step afresh
            // and locate_next() goes on from there. A step inserted meanwhile between the previous
            // one and this one is passed over by this walk.
            cmStep *found = queue.do_find(path, current);
            if (found == nullptr) {
                // Here held and pending are both null, so further calls return null too and the
                // walk stays ended.
                queue.lock().v();
                release(current);
                return nullptr;
            }
            // The walk already has its own reference on this step; the one that came with
            // do_find() is given back.
            found->rel_ref(nullptr);
        }
        if (current != nullptr) {
            pending = static_cast<cmStep *>(queue.path().locate_next(path));
            if (pending != nullptr) pending->get_ref(kLabel);
        }
        queue.lock().v();
        held = current;
        return current;
    }

  private:
    static constexpr const char *kLabel = "Hard::do_dispatching(queue walk)";
    static void release(cmStep *&s) {
        // Takes the pointer by reference and nulls it, so releasing the same member again does
        // nothing.
        if (s != nullptr) s->rel_ref(kLabel);
        s = nullptr;
    }
    BTreeManager<cmStep, cmStep> &queue;
    BT_Path::Path path;
    bool started = false;
    cmStep *held = nullptr;
    cmStep *pending = nullptr;
};

}  // namespace

// ---- one queue ----------------------------------------------------------------------------

void Hard::do_dispatching(BTreeManager<cmStep, cmStep> &queue, long &deadline, cmReservation *reservation) {
    cm *p = cm::thecm;
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    dprintfx(D_PERF, "do_dispatching(BTreeManager): Entered\n");
    // Made now: making it takes the collection's lock, held below.
    cm::getClusterAvailabilityVSpace();

    // 1.
    queue.lock().pr();
    {
        // The marks are cleared over the whole queue before the walk begins. Clearing them step by
        // step during the walk could wipe a mark set earlier in the same pass.
        BTreePath walk(&queue.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            CV_STEP_WRITE_LOCK(s);
            s->_coschedule_member = false;
            CV_STEP_UNLOCK(s);
        }
    }
    queue.lock().v();

    // 2.
    if (reservation != nullptr) {
        dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", reservation->id().chars());
        // A reserved partition: its components are the ones the pass's
        // Vel Quon steps may use.
        cmVqMachine *vq = cm::thecm->_vq_machine;
        // Without a partition in the reservation, or without a Vel Quon machine, the include
        // resources are left as they are.
        if (reservation->_vq_partition != nullptr && vq != nullptr) {
            vq->initializeReservationIncludeResources();
            vq->addReservationToIncludeResources(reservation);
        }
    } else
        dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");

    // 3.
    const bool local = scale_across_local();
    QueueWalk walk(queue);
    int index = 0;
    // index counts every step the walk yields, also the coscheduled ones skipped below: if the
    // step at index 1 is skipped, the next one still gets 2.
    for (cmStep *step = walk.step(); step != nullptr; step = walk.step(), ++index) {
        if (coscheduled(step) && !isStepPrimaryCoSchedule(step, queue)) continue;
        if (local) processScaleAcrossSynchronization(step, index, reservation);

        // The collection's lock comes before the step's lock, here and in the interrupt handling.
        // Taking them the other way round elsewhere could deadlock with this loop.
        CV_READ_LOCK(jc->lock(), kCollection);
        step->step_lock().pr_promote();
        const bool sa = scale_across(step);
        // A scale-across step is not abandoned for a fast-path arrival: the flag is off while it
        // is dispatched and gets its former value back before the interrupt handling looks at it.
        const unsigned char interruptible = p->dispatch_interruptible;
        if (sa) p->dispatch_interruptible = 0;
        do_dispatching_schedule_step(step, index, reservation);
        do_dispatching_post_schedule_step(step);
        if (sa) p->dispatch_interruptible = interruptible;
        CV_STEP_UNLOCK(step);
        // Called with the step unlocked, since it may take that same lock again for a retry, but
        // with the collection still held shared, since it begins by releasing that hold.
        do_dispatching_process_interrupt(step, index, reservation);
        CV_UNLOCK(jc->lock(), kCollection);
        // Steps that started or ended meanwhile are filed now, not after
        // the pass (inside a reservation its lists are held).
        if (reservation == nullptr) p->fileReportsDuringPass();

        // Tested after the dispatch, so a step that reached it is finished even when the deadline
        // had passed before it began.
        if (do_dispatching_time_is_up(deadline, "")) break;
    }
    dprintfx(D_PERF, "do_dispatching(BTreeManager): Exiting(%d)\n", 1);
}

// ---- one step -----------------------------------------------------------------------------

void Hard::do_dispatching_schedule_step(cmStep *step, int &index, cmReservation *reservation) {
    // Expects the collection held shared and the step's lock held promotable. There is no return
    // value: the outcome is found in the step's messages, its top dog, the starting collection or
    // dispatch_interrupted.
    cm *p = cm::thecm;
    const char *sid = step->id().chars();
    CvCluster *cl = CvConfigTree::cluster();
    const bool main = scale_across_main();
    const bool sa = scale_across(step);
    // Read once, so whichever exit stores a considered-at time stores the moment the attempt
    // began, not the moment it gave up.
    time_t when = v0_time();

    // 1.
    if (p->dispatch_interruptible && p->fastpath_interrupt) {
        // Tells the interrupt handling to try this step again once the fast-path steps are done;
        // without it the step would lose its turn in this pass.
        p->dispatch_interrupted = 1;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return;
    }
    // 2.
    if (step->testCmFlag(cmStep::CM_JUST_ARRIVED)) {
        // The mark is removed in do_dispatching_process_interrupt() just before the step is tried
        // there. Until then the normal walk leaves it alone.
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping newly arrived step %s.\n", sid);
        return;
    }
    // 3.
    if (step->_top_dog != nullptr && !sa) {
        // Its start is already planned, and a second plan would count it twice. A scale-across top
        // dog does go on, to be scheduled again.
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n",
                 sid);
        return;
    }
    // 4.
    StepScheduleResult::clear();
    // Comes after the three exits above, so a step skipped there keeps what the queries show of
    // it. From here on the results and reasons of the previous step are gone and can't be mixed
    // into this one's.
    clearQueryData(step);
    SchedulingReasons::reasons.clear();
    virtual_spaces().rangeFirst = 0;

    // 5.
    const char *gate = nullptr;
    // Two combinations need no gate: a scale-across step on the main cluster and an ordinary step
    // elsewhere. A scale-across step off the main cluster passes only with multicluster on and a
    // mapped copy as its job's first step; a job without a first step is refused too.
    if (main && !sa) {
        gate =
            "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
    } else if (!main && sa) {
        if (!multicluster()) {
            gate =
                "This is a scale-across step but the current configuration does not support scale-across "
                "scheduling.\n";
        } else {
            cmJob *job = step->cmjob();
            UiLink<Step> *c = nullptr;
            Step *first = job != nullptr ? job->getFirstStep(c) : nullptr;
            cmStep *f = dynamic_cast<cmStep *>(first);
            if (f == nullptr || (sv_flags(f) & kMappedCopy) == 0)
                gate = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
        }
    }
    if (gate != nullptr) {
        string reason(gate);
        dprintfx(D_NEGOTIATE, "SA: Skipping step %s. %s", sid, gate);
        SchedulingReasons::addReason(reason);
        setQueryMessage(step, reason, true);
        setConsideredAt(step, when);
        return;
    }
    // 6.
    if (step->_starting != 0) {
        // Already placed and waiting to be started; going on could place it a second time.
        dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", sid);
        return;
    }
    // 7.
    if (step->state() == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n",
                 sid);
        return;
    }
    if (step->state() != Step::IDLE && step->state() != Step::PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; "
                 "ignoring "
                 "this step\n",
                 Step::stateName(step->state()));
        return;
    }
    // Only IDLE and PREEMPTED get this far, so false means IDLE in all that follows.
    const bool preempted = step->state() == Step::PREEMPTED;
    ClassRec *cls = step->_class_rec;
    const bool class_preempts =
        cls != nullptr && cls->preempt_class != nullptr && cls->preempt_class->count() > 0;

    // 8.
    if (free_init_machines == 0 && free_dstg_init_machines == 0) {
        // With no initiators free, the search is still worth its cost while a top-dog place is
        // open. If MAX_TOP_DOGS is 5, a fifth top dog closes that way and the step is skipped
        // here, unless its class may preempt, this is the main cluster, or it is a scale-across
        // top dog already.
        if (p->countOfTopDogs() >= p->MAX_TOP_DOGS && !(sa && step->_top_dog != nullptr) && !class_preempts &&
            !main) {
            dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", sid);
            // Has to come before setQueryMessage(): it replaces the whole message with the static
            // reasons, and the text is then added with clearFirst false. The other order would
            // lose the text.
            addStaticReasons(step);
            string text("Not enough resources to start now.\n");
            string limit;
            dprintfToBuf(limit, 2,
                         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                         p->MAX_TOP_DOGS);
            text += limit;
            setQueryMessage(step, text, false);
            setConsideredAt(step, when);
            return;
        }
    }
    // 9.
    const int threshold = cl != nullptr ? cl->get_int(KW_SYSPRIO_THRESHOLD_TO_IGNORE_STEP) : INT32_MIN;
    // A priority equal to the threshold passes: with a threshold of 0, a sysprio of 0 goes on and
    // -1 is refused. Without a cluster the threshold is INT32_MIN, which no int is below, so
    // nothing is refused.
    if (step->sysprio() < threshold) {
        string text;
        dprintfToBuf(
            text, 2,
            "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the "
            "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
            sid, step->sysprio(), threshold);
        dprintfx(D_NEGOTIATE, "%s", text.chars());
        setQueryMessage(step, text, true);
        setConsideredAt(step, when);
        return;
    }
    // 10.
    if (step->_recurring_step && step->_reservation_binding == kBindSoft)
        step->_reservation_binding = kBindFirm;
    // 11.
    if (!arrivedOccurrenceDispatchingTime(step, reservation)) return;

    // 12.
    SimpleVector<ResourceAllocation *> &list = p->_resource_allocations;
    if (p->countOfTopDogs() == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: There are no top_dogs yet.\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG)) {
        // The list holds other allocations besides top dogs, so the cast filters them out; i is
        // the position in the full list and may have gaps.
        for (int i = 0; i < list.size(); ++i)
            if (TopDog *td = dynamic_cast<TopDog *>(list[i]))
                dprintfx(D_FULLDEBUG,
                         "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
                         td->step != nullptr ? td->step->id().chars() : "", "planned", td->virtualSpace,
                         static_cast<int>(td->getStartTime()));
    } else {
        dprintfx(D_NEGOTIATE, "BF PR: there are %d total top-dogs active.\n", p->countOfTopDogs());
    }
    dprintfx(D_NEGOTIATE, "Looking at step %s\n", sid);
    if (cl != nullptr) cl->initResolveResources();
    dprintfx(D_NEGOTIATE, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             sid, step->vector_map_machine_number, p->_machine_count, step->vector_map_time,
             domainChangedTime());

    // 13.
    if (preempted) {
        dprintfx(D_NEGOTIATE, "step %s is PREEMPTED.\n", sid);
    } else {
        // The map is rebuilt when it covers fewer machines than are known now, when a rebuild was
        // asked for, or when it is not newer than the last domain change. Equal times count as
        // stale: a map made at 100 with a change at 100 may have missed that change. A preempted
        // step keeps the map it has.
        if (step->vector_map_machine_number < p->_machine_count || step->recreate_step_vector > 0 ||
            step->vector_map_time <= domainChangedTime())
            create_vector_map(step);
        // With no usable machine the static reasons say it all, and no search is made. The main
        // cluster goes on regardless.
        if (step->machine_usable == 0 && !main) {
            addStaticReasons(step);
            setConsideredAt(step, when);
            return;
        }
    }

    // 14.
    dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", sid, index, NumberOfBits);

    // 15.-17.
    SimpleVector<ResourceAllocation *> removed(0, 5);
    cmReservation *holder = nullptr;
    // Fills removed and holder, which reservation_post_schedule_step() needs below. The code
    // between the two calls has no return, and a new one would skip that second half.
    reservation_prepare_schedule_step(step, reservation, removed, holder);
    Accumulator *acc = nullptr;
    bool handled = false;
    if (sa) {
        // The clusters its distribution left out come first.
        CV_READ_LOCK(step->_scale_across_lock, "_scale_across_lock");
        // Copied under its lock and used after the release, so the step and messages locks taken
        // by setQueryMessage() are never asked for while this one is held.
        string distribution = step->_distribution_reasons;
        CV_UNLOCK(step->_scale_across_lock, "_scale_across_lock");
        setQueryMessage(step, distribution, true);
        schedule_scale_across_step(step);
        string reasons = take_reasons();
        setQueryMessage(step, reasons, false);
        setConsideredAt(step, when);
        handled = true;
    } else {
        cmJob *job = step->cmjob();
        UiLink<Step> *c = nullptr;
        for (Step *s = job != nullptr ? job->getFirstStep(c) : nullptr; s != nullptr;
             s = job->getNextStep(c)) {
            // One data-staging step anywhere in the job is enough, and the helper is then asked
            // once, about the step being dispatched and not about the one found. If it answers 0,
            // the ordinary search below still runs.
            cmStep *js = dynamic_cast<cmStep *>(s);
            if (js == nullptr || (sv_flags(js) & kDstgAny) == 0) continue;
            handled = DstgSchedHelper::instance()->checkScheduleDstgStep(step) != 0;
            break;
        }
        // Null means no solution now. Otherwise the accumulator belongs to this function, which
        // deletes it on the interrupt exit and after the step is placed.
        if (!handled) acc = schedule_step(step, 0);
    }
    reservation_post_schedule_step(removed, holder);
    if (handled) return;

    // 18.
    if (p->dispatch_interruptible && p->fastpath_interrupt) {
        // The solution can simply be dropped because nothing has been assigned from it yet. The
        // retry searches afresh, after the fast-path steps have had their pick.
        delete acc;
        p->dispatch_interrupted = 1;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before "
                 "virtual_assign)\n");
        return;
    }

    if (acc == nullptr) {
        // 19.
        string s1("Not enough resources to start now.\n");
        // Taken before preemption and the top-dog attempt, so this text has only the reasons from
        // the V0 search; later ones go into s2.
        s1 += take_reasons();
        const bool preemption = cl != nullptr && cv_preemption_enabled(cl->adapter_mode());
        dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
                 preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
        if (preemption && !sa) {
            const unsigned char interruptible = p->dispatch_interruptible;
            // Keeps the preemption attempt from being abandoned halfway. The old value is put back
            // before the result is looked at, so both outcomes leave the flag as it was.
            p->dispatch_interruptible = 0;
            const bool done = schedule_step_using_preemption(step);
            p->dispatch_interruptible = interruptible;
            if (done) return;
        }

        // 20.
        const int global = p->countOfTopDogs();
        const bool global_room = global < p->MAX_TOP_DOGS;
        // A step without a class has no class limit. That is also why the refusal below may use
        // cls: class_room can be false only when cls is set.
        const bool class_room = cls == nullptr || cls->top_dogs < cls->max_top_dogs;
        if (reservation == nullptr && step->_reservation_binding != kBindSoft && global_room && class_room) {
            TopDog *td = compute_top_dog_start_time(step);
            // Null has two meanings, and this one must be tested first: an interrupted computation
            // is no verdict, so no reasons are written and the step is tried again.
            if (td == nullptr && p->dispatch_interrupted) return;
            if (td == nullptr) {
                string s2("Not enough resources for this step as top-dog.\n");
                s2 += take_reasons();
                addStaticReasons(step);
                setQueryMessage(step, s1, false);
                setQueryMessage(step, s2, false);
                setConsideredAt(step, when);
                return;
            }
            if (preempted) {
                // The preemption record is changed under the exclusive hold. The resume time is
                // the planned start of the top dog, whereas a step resumed at once gets the
                // current time further down.
                promote(step);
                cmStep::RunPart &r = step->runPart();
                r._preempted_by = "N/A";
                r._preempt_time = static_cast<int64_t>(time(nullptr));
                r._resume_time = td->getStartTime();
                r._preempt_log_kind = 1;
                r._preempt_former_state = 1;
                step->generatePreemptionLog();
                demote(step);
            }
            addStaticReasons(step);
            setQueryMessage(step, s1, false);
            string is;
            dprintfToBuf(is, 2, "This%s step is a top-dog.\n", coscheduled(step) ? " coschedule" : "");
            setQueryMessage(step, is, false);
            setConsideredAt(step, when);
            return;
        }

        // 21.
        string refusal;
        // The first limit that applies names the refusal: global, then class, then reservation. A
        // soft-bound step with room in both limits and no reservation gets none, and adding the
        // empty text below changes nothing.
        if (!global_room)
            dprintfToBuf(refusal, 2,
                         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                         p->MAX_TOP_DOGS);
        else if (!class_room)
            dprintfToBuf(
                refusal, 2,
                "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                cls->max_top_dogs, cls->name());
        else if (reservation != nullptr)
            refusal =
                "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound "
                "steps.\n";
        if (refusal.length() > 0) dprintfx(D_NEGOTIATE, "BF PR: %s", refusal.chars());
        dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", sid);
        addStaticReasons(step);
        setQueryMessage(step, s1, false);
        string backfill("Not enough resources for this step to be backfilled.\n");
        setQueryMessage(step, backfill, false);
        setQueryMessage(step, refusal, false);
        setConsideredAt(step, when);
        return;
    }

    // 22.
    promote(step);
    if (preempted) {
        cmStep::RunPart &r = step->runPart();
        r._preempted_by = "N/A";
        r._preempt_time = static_cast<int64_t>(time(nullptr));
        r._resume_time = r._preempt_time;
        r._preempt_log_kind = 1;
        r._preempt_former_state = 1;
        step->generatePreemptionLog();
    } else {
        // Only an idle step takes its resources from the accumulator. A preempted one has just its
        // log written before both kinds join the starting collection.
        virtual_assign_step(step, acc);
    }
    JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
    demote(step);
    delete acc;
}

// ---- fast-path arrivals -------------------------------------------------------------------

void Hard::do_dispatching_process_interrupt(cmStep *step, int &index, cmReservation *reservation) {
    cm *p = cm::thecm;
    dprintfx(D_PERF_DETAIL, "do_dispatching_process_interrupt: Entered\n");
    // Counts the interrupts served for this one step and bounds how often it can be put back.
    int interrupts = 0;
    for (;;) {
        // 1. Without the pass's shared hold of the collection: filing a
        // job that came twice (a scale-across one) takes it exclusively.
        JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
        CV_UNLOCK(jc->lock(), kCollection);
        processNewJobs(nullptr);
        CV_READ_LOCK(jc->lock(), kCollection);
        // 2.
        if (p->dispatch_interruptible && p->fastpath_interrupt) {
            // Lowered before the arrivals are handled, so one that comes during the work raises it
            // again and is noticed by the test at the end of the loop.
            p->fastpath_interrupt = 0;
            ++interrupts;
            dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching processing fastpath interrupt\n");
            // The fast-path steps are themselves not interruptible; otherwise a later arrival
            // could cut off the one being served.
            p->dispatch_interruptible = 0;
            QueueWalk walk(p->fastpath_queue);
            for (cmStep *s = walk.step(); s != nullptr; s = walk.step()) {
                if (!s->testCmFlag(cmStep::CM_JUST_ARRIVED)) continue;
                // The mark must be gone before the dispatch, which skips steps that have it. This
                // exclusive hold is released before the promotable one is taken, since the same
                // lock is asked for again.
                CV_STEP_WRITE_LOCK(s);
                s->clearCmFlag(cmStep::CM_JUST_ARRIVED);
                CV_STEP_UNLOCK(s);
                int position = 0;
                s->step_lock().pr_promote();
                // Fast-path steps are tried outside any reservation, even when the interrupted
                // pass runs inside one, and each with position 0.
                do_dispatching_schedule_step(s, position, nullptr);
                do_dispatching_post_schedule_step(s);
                CV_STEP_UNLOCK(s);
            }
            // Only a step that was abandoned is tried again. If the arrivals came after its
            // dispatch had finished, its result stands.
            if (p->dispatch_interrupted) {
                p->dispatch_interrupted = 0;
                // Were MAX_INTERRUPTS 3, the retries after the first and second interrupt could be
                // cut off again, but the third has 3 < 3 false and runs to its end. So the step is
                // settled before the loop gives up.
                p->dispatch_interruptible = interrupts < MAX_INTERRUPTS ? 1 : 0;
                step->step_lock().pr_promote();
                do_dispatching_schedule_step(step, index, reservation);
                do_dispatching_post_schedule_step(step);
                CV_STEP_UNLOCK(step);
            }
            // Set back for the steps that follow, whatever the retry above ran with.
            p->dispatch_interruptible = 1;
        }
        // 3.
        if (!p->dispatch_interruptible || !p->fastpath_interrupt || interrupts >= MAX_INTERRUPTS) break;
    }
    // If the limit ended the loop with fastpath_interrupt raised, it stays raised and is met when
    // the next step is tried.
    dprintfx(D_PERF_DETAIL, "do_dispatching_process_interrupt: Exiting(%d)\n", interrupts);
}
