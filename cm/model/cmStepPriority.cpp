// cmStep priority, fair share, wall clock and top-dog data (see cmStep.h).
// The job keys are in cmStepJobKeys.cpp, the end-time sums (endTimeSum,
// adj_expected_end_time, adj_soft_limit_end_time) and the SYSPRIO names of
// fetch(const char *) in cmStep.cpp.
//
// Time arithmetic: every sum of times is done in 64 bits and saturates at
// 2147483647, the largest time the 32-bit end-time fields can hold.
//
// Locks: the callers hold the step's lock; the fair-share table guards
// itself; the wall-clock fields are changed under the "Update Queues lock".
#include <ctime>

#include "cm/core/cm.h"
#include "cm/fairshare/cmFairShare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/TopDog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

// Acts as a clamp in expectedEndTime but as a cut-off in willEndBy, where an end beyond it means
// the step does not finish by t.
const int64_t kTimeMax = INT64_C(2147483647);

// A 64-bit limit as an int: saturated at the int range.
int64_t limit_as_int(int64_t v) { return cmStep::endTimeSum(v, 0); }

}  // namespace

// Copies the user's and group's counts into the step first, because SYSPRIO is evaluated with the
// step itself as context. The result is only returned; _sysprio is not written here. Without a
// user or group record the matching counts keep their former values.
int cmStep::calculate_sysprio() {
    // A fixed priority returns before the counts and shares are refreshed, so those fields may be
    // old for such a step.
    if (_flags & SF_SYSPRIO_FIXED) return _sysprio;
    if (_user_rec != nullptr) {
        _user_running_jobs = _user_rec->steps_running.getReal();
        _user_queued_jobs = _user_rec->steps_queued;
        _user_total_jobs = _user_rec->step_count;
    }
    if (_group_rec != nullptr) {
        _group_running_jobs = _group_rec->steps_running.getReal();
        _group_queued_jobs = _group_rec->steps_queued;
        _group_total_jobs = _group_rec->total_steps;
    }
    if (_job_type == JOB_TYPE_VELQUON) _job_is_vel_quon = 1;
    // Has to come before the evaluation, so that the expression sees the present shares and not
    // those of an earlier call.
    get_fair_share_values();

    CvCluster *cl = CvConfigTree::cluster();
    const EXPR *e = cl != nullptr ? cl->sysprio() : nullptr;
    int value = 0;
    if (evaluate_int(e, &value, static_cast<Context *>(this), static_cast<Context *>(nullptr),
                     static_cast<Context *>(nullptr)) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().chars());
        return 0;
    }
    if (FairShare::isOn)
        dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().chars(), value);
    else
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", id().chars(), value);
    return value;
}

// Zeroes the share fields before anything else: with fair share off, or with no positive rate,
// SYSPRIO then works with 0 instead of shares left from an earlier call.
void cmStep::get_fair_share_values() {
    _user_total_shares = _user_used_shares = _user_used_vq_shares = 0;
    _group_total_shares = _group_used_shares = _group_used_vq_shares = 0;
    // One positive rate is enough: cpu_per_share 0 with cnode_seconds_per_share 0.5 goes on, both
    // at 0 stops here.
    if (!FairShare::isOn || !(cmFairShare::cpu_per_share > 0.0 || cmFairShare::cnode_seconds_per_share > 0.0))
        return;
    cmFairShareHashtable *table = cm::thecm != nullptr ? cm::thecm->_fair_share_table : nullptr;
    cmJob *job = _cm_job != nullptr ? _cm_job : dynamic_cast<cmJob *>(this->job());
    string user_key("USER_");
    if (job != nullptr) user_key += job->_owner;
    string group_key("GROUP_");
    group_key += stepVars()->_group;
    // Without a table the used shares stay 0, while the totals below are still taken from the
    // records.
    if (table != nullptr) {
        _user_used_shares = table->get_used_shares(user_key, _user_used_vq_shares);
        _group_used_shares = table->get_used_shares(group_key, _group_used_vq_shares);
    }
    if (_user_rec != nullptr) _user_total_shares = _user_rec->fair_shares;
    if (_group_rec != nullptr) _group_total_shares = _group_rec->fair_shares;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_vq_shares = %d; %s: "
             "total_shares = %d, used_shares = %d, used_vq_shares = %d\n",
             __PRETTY_FUNCTION__, id().chars(), user_key.chars(), _user_total_shares, _user_used_shares,
             _user_used_vq_shares, group_key.chars(), _group_total_shares, _group_used_shares,
             _group_used_vq_shares);
}

// A preempted or resuming step gets what was left at its preemption: expected end 5000, preemption
// at 4400 and fudge 0 give 605. In other states the whole hard limit counts, with no time already
// run taken off: 3600 and fudge 0 give 3605.
long cmStep::expectedWallClockRemaining() {
    if (_state == PREEMPTED || _state == RESUME_PENDING)
        return static_cast<long>(static_cast<int64_t>(_expected_end_time) - run()._preemption_time +
                                 _top_dog_fudge + 5);
    // An unlimited hard limit (-1) leaves the fudge and 4 seconds.
    return static_cast<long>(limit_as_int(stepVars()->_wall_clock_limit.hard()) + _top_dog_fudge + 5);
}

// With now at 2147483000 and 3605 seconds to go, the sum 2147486605 comes back as 2147483647.
long cmStep::expectedEndTime(long now) {
    const int64_t sum = static_cast<int64_t>(now) + expectedWallClockRemaining();
    return static_cast<long>(sum > kTimeMax ? kTimeMax : sum);
}

// Counts from the time of the first virtual space in range, not from the clock: start 1000 with
// 605 seconds to go ends at 1605, so t = 1605 gives 1 and t = 1604 gives 0.
int cmStep::willEndBy(long t) {
    VirtualSpaceTable &vs = virtual_spaces();
    const int s = vs.slot(vs.rangeFirst);
    const int64_t start = (s >= 0 && s < vs.times.size()) ? vs.times[s] : 0;
    const int64_t end = start + expectedWallClockRemaining();
    return end <= kTimeMax && end <= static_cast<int64_t>(t) ? 1 : 0;
}

// Decides whether updateWallClockUsed computes a used time or stores 0. A state added later counts
// as not running until it is listed here.
bool cmStep::isRunningLike() const {
    switch (_state) {
        case PENDING:
        case STARTING:
        case RUNNING:
        case COMPLETE_PENDING:
        case REJECT_PENDING:
        case REMOVE_PENDING:
        case VACATE_PENDING:
        case PREEMPTED:
        case PREEMPT_PENDING:
        case RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// Works back from what is left until the expected end: limit 3600, expected end 10000 and base
// 8000 leave 2000, so 1600 are used. For a preempted step or one in a checkpoint the base is the
// time of that event, so the result does not grow with the clock.
void cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        _wall_clock_used = 0;
        return;
    }
    int64_t base;
    if (_state == PREEMPTED || _state == RESUME_PENDING)
        base = run()._preemption_time;
    else if (run()._in_checkpoint == 1)
        base = run()._ckpt_start_time;
    else
        base = time(nullptr);
    _wall_clock_used =
        stepVars()->_wall_clock_limit.hard() - (static_cast<int64_t>(_expected_end_time) - base);
}

// ---- top-dog data ---------------------------------------------------------------

void cmStep::setTopDogData(TopDog *t) {
    // The mark is set even for a null t. printTopDogData compares against the values stored here,
    // so it has to run first; afterwards it would find no change in start time.
    _top_dog_mark = 1;
    // Only a persistent top dog is kept by pointer, and no reference is taken here. The start time
    // is copied in either case, so later comparisons do not need the object.
    _top_dog = t != nullptr && t->persistent ? t : nullptr;
    _top_dog_start_time = t != nullptr ? t->getStartTime() : 0;
}

// Once the mark is gone, the next printTopDogData reports the step as a new top dog again.
void cmStep::clearTopDogData() {
    _top_dog_mark = 0;
    _top_dog = nullptr;
    _top_dog_start_time = 0;
}

void cmStep::printTopDogData(TopDog *t) {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    const int64_t start_time = t != nullptr ? t->getStartTime() : 0;
    char text[64];
    const time_t when = static_cast<time_t>(start_time);
    // ctime_r ends its text with a newline, which is why the formats below have none.
    if (ctime_r(&when, text) == nullptr) text[0] = '\0';
    const char *sid = id().chars();
    if (!_top_dog_mark) {
        dprintfx(D_NEGOTIATE, "TD: Step %s is a new top dog. Start time is %s", sid, text);
        return;
    }
    const int stored = static_cast<int>(_top_dog_start_time);
    const int now = static_cast<int>(start_time);
    if (stored == now) {
        dprintfx(D_NEGOTIATE, "TD: Step %s remains a top dog, no change in start time. Start time is %s", sid,
                 text);
        return;
    }
    const int64_t d = static_cast<int64_t>(now) - stored;
    // Equal times have returned already, so d is not 0 here: stored 1000 and now 940 give -60,
    // logged as decreased by 60.
    if (d < 1)
        dprintfx(D_NEGOTIATE,
                 "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s", sid,
                 static_cast<int>(-d), text);
    else
        dprintfx(D_NEGOTIATE,
                 "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s", sid,
                 static_cast<int>(d), text);
}
