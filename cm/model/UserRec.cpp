// User records: construction from the user stanza, the class-user records,
// the limit test, the user-level admission pass and reconfiguration.
#include "cm/model/UserRec.h"

#include <new>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/OwnerLimits.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

using owner_limits::fair_share_is_on;

// Sets the counters to zero and the limits to placeholders, then loads the real limits through
// takeLimits. A null name is stored as a copy of the empty string. The class-user tree starts
// empty and is filled on demand by get_uclass.
UserRec::UserRec(char *name)
    : _name(strdupx(name != nullptr ? name : "")),
      steps_running(AMOUNT_USED),
      cur_total_tasks(AMOUNT_USED),
      running_steps(0),
      max_steps_running(-1),
      steps_queued(0),
      dependent_steps_queued(0),
      max_steps_queued(-1),
      max_steps_idle(-1),
      step_count(0),
      flags(0),
      max_total_tasks(-1),
      max_reservations(0),
      max_reservation_duration(-1),
      cur_total_reservations(0),
      fair_shares(0),
      max_reservation_expiration(-1),
      sys_preempted_steps_queued(0),
      user_preempted_steps_queued(0) {
    CvStanza *stanza = CvConfigTree::get_stanza(_name, CV_USER_STANZA);
    // No stanza and no "default" (no configuration installed): the built-in
    // defaults, so that a user name from a peer cannot end the negotiator.
    if (stanza == nullptr) dprintfx(D_ALWAYS, "UserRec: User stanza is NULL.\n");
    // A null stanza is passed on as well: owner_limits::take then fills each limit from the
    // keyword defaults, so the limits in the initializer list last only until this call.
    takeLimits(stanza);
    dprintfx(D_FULLDEBUG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", _name, max_total_tasks);
    dprintfx(
        D_RESERVATION,
        "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = "
        "%lld seconds\n",
        _name, max_reservations, max_reservation_duration,
        static_cast<long long>(max_reservation_expiration));
    if (fair_share_is_on())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", _name, fair_shares);
    // The stanza is reference counted; the reference is given back after its last use.
    if (stanza != nullptr) stanza->rel_ref("UserRec::UserRec(char*)");
}

UserRec::~UserRec() { delete[] _name; }

void UserRec::takeLimits(CvStanza *stanza) {
    owner_limits::take(*this, stanza, max_steps_running, max_steps_queued, max_steps_idle);
}

// The lookup goes by class name, not by the address of the class record. The result stays owned by
// this user's tree.
AuxClassRec *UserRec::get_uclass(ClassRec *cls) {
    CV_ASSERT(cls != nullptr);  // steps get their class record before their owners' records
    AuxClassRec *rec = uclasses.find(cls->name());
    if (rec != nullptr) return rec;
    rec = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
    if (rec == nullptr) cvexcept("No storage for a uclass.");
    // Bound to its user before it enters the tree, so that a walk over uclasses meets no record
    // without an owner.
    rec->initialize(this);
    uclasses.insert(rec);
    return rec;
}

// Not a pure test: a failed one sets USER_AT_MAX, and a passed one leaves the flag as it was. With
// 6 queued, 2 of them dependent, and a maximum of 5, argument 0 compares 4 and passes, while
// argument 1 compares 6 and fails. The idle test also subtracts preempted and running steps from
// that figure. A negative maximum switches its test off.
int UserRec::test_maxqueued(int include_dependent) {
    dprintfx(D_QUEUE,
             "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             include_dependent, _name, (flags & USER_AT_MAX) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, idle(), max_steps_idle);
    int q = steps_queued;
    if (include_dependent == 0) q -= dependent_steps_queued;
    const bool at_limit =
        (max_steps_queued >= 0 && q >= max_steps_queued) ||
        (max_steps_idle >= 0 &&
         q - sys_preempted_steps_queued - user_preempted_steps_queued - running_steps >= max_steps_idle);
    if (!at_limit) return 1;
    flags |= USER_AT_MAX;
    return 0;
}

// Returns at once, with USER_AT_MAX set, while the user is at a limit even without its dependent
// steps. Otherwise held steps are offered for release, and each must pass the user, group and
// class-user tests; a step without a group record skips the group test.
void UserRec::check_maxqueued_user() {
    if (test_maxqueued(0) == 0) return;
    dprintfx(D_FULLDEBUG, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", _name,
             steps_queued, running_steps, max_steps_queued, max_steps_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);

    cm_release_held_steps(
        uclasses, [this](int d) { return test_maxqueued(d); },
        [](cmStep *s, AuxClassRec *uc, int d) {
            return (s->_group_rec == nullptr || s->_group_rec->test_maxqueued(d) != 0) &&
                   uc->test_maxqueued(d) != 0;
        });
    // The flag is cleared only if the user is below its limits with dependent steps counted;
    // otherwise this test sets it again and a later pass is still due.
    if (test_maxqueued(1) == 1) flags &= ~USER_AT_MAX;
}

void UserRec::reconfig() {
    CvStanza *stanza = CvConfigTree::get_stanza(_name, CV_USER_STANZA);
    if (stanza == nullptr) {
        // Only before any configuration is installed; the limits stay.
        dprintfx(D_ALWAYS, "cm::reconfig: User stanza is NULL.\n");
    } else {
        // Saved before takeLimits overwrites it. With an old limit of 3, a new one of 5 and 3
        // steps running, 3 < 5 and the waiting steps are marked for rescan. An old negative limit
        // held nothing back, so it needs no rescan.
        const int old_running = max_steps_running;
        takeLimits(stanza);
        dprintfx(D_FULLDEBUG,
                 "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                 "max_total_tasks=%d\n",
                 _name, max_steps_queued, max_steps_idle, max_steps_running, max_total_tasks);
        dprintfx(D_RESERVATION,
                 "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n", _name,
                 max_reservations, cur_total_reservations);
        dprintfx(D_RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n", _name,
                 max_reservation_duration);
        dprintfx(D_RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %lld\n", _name,
                 static_cast<long long>(max_reservation_expiration));
        if (fair_share_is_on())
            dprintfx(D_FAIRSHARE, "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n", _name,
                     fair_shares);

        BTreePath recs(&uclasses.tree());
        for (void *r = recs.locate_first(); r != nullptr; r = recs.locate_next())
            static_cast<AuxClassRec *>(r)->reconfig();

        // A raised (or lifted) running limit lets waiting steps run again.
        if (old_running >= 0 && max_steps_running != old_running &&
            (max_steps_running < 0 || running_steps < max_steps_running)) {
            dprintfx(D_NEGOTIATE, "Rescanning all steps for user %s\n", _name);
            BTreePath rs(&uclasses.tree());
            for (void *r = rs.locate_first(); r != nullptr; r = rs.locate_next()) {
                AuxClassRec *uc = static_cast<AuxClassRec *>(r);
                StepQueue *queues[] = {&uc->queued_queue, &uc->not_queued_queue};
                for (StepQueue *q : queues) {
                    BTreePath walk(&q->tree());
                    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
                        cm::set_rescan_on(static_cast<cmStep *>(e), nullptr, nullptr);
                }
            }
        }
    }
    // Runs after the new limits are in place, so that a raised queued or idle limit releases held
    // steps now.
    if (flags & USER_AT_MAX) check_maxqueued_user();
    if (stanza != nullptr) stanza->rel_ref("void cm::reconfig()");
}

void UserRec::reconfig_all() {
    BT_Path walker(&cm::UserList);
    BT_Path::Path path(0, 5);
    for (void *e = walker.locate_first(path); e != nullptr; e = walker.locate_next(path))
        static_cast<UserRec *>(e)->reconfig();
}
