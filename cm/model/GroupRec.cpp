// Group records: construction from the group stanza, the class-group
// records, the limit test, the group's admission pass and reconfiguration.
#include "cm/model/GroupRec.h"

#include <new>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/OwnerLimits.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

using owner_limits::fair_share_is_on;

// Loads a group's limits from its configuration stanza and decides when held-back steps may enter
// the system queues. Construction and reconfig both fill the limits through takeLimits, while
// get_gclass adds the per-class records whose queues the admission pass and the rescan work on. A
// failed test_maxqueued sets GROUP_AT_MAX, and reconfig runs check_maxqueued_group only while that
// flag is set.
GroupRec::GroupRec(char *name)
    : _name(strdupx(name != nullptr ? name : "")),
      steps_running(AMOUNT_USED),
      cur_total_tasks(AMOUNT_USED),
      running(0),
      maxjobs(-1),
      steps_queued(0),
      maxqueued(-1),
      dependent_steps_queued(0),
      maxidle(-1),
      total_steps(0),
      flags(0),
      max_total_tasks(-1),
      max_reservations(0),
      max_reservation_duration(-1),
      cur_total_reservations(0),
      fair_shares(0),
      sys_preempted_steps_queued(0),
      user_preempted_steps_queued(0),
      max_reservation_expiration(-1) {
    CvStanza *stanza = CvConfigTree::get_stanza(_name, CV_GROUP_STANZA);
    // No stanza and no "default" (no configuration installed): the built-in
    // defaults, so that a group name from a peer cannot end the negotiator.
    if (stanza == nullptr) dprintfx(D_ALWAYS, "GroupRec: Group stanza is NULL.\n");
    takeLimits(stanza);
    dprintfx(D_FULLDEBUG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", _name, max_total_tasks);
    dprintfx(D_RESERVATION,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = "
             "%lld seconds\n",
             _name, max_reservations, max_reservation_duration,
             static_cast<long long>(max_reservation_expiration));
    if (fair_share_is_on())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", _name, fair_shares);
    if (stanza != nullptr) stanza->rel_ref("GroupRec::GroupRec(char*)");
}

GroupRec::~GroupRec() { delete[] _name; }

void GroupRec::takeLimits(CvStanza *stanza) {
    owner_limits::take(*this, stanza, maxjobs, maxqueued, maxidle);
}

// Lookup and insertion are separate steps on the tree's one search path, so unserialised callers
// could both miss and each build a record.
AuxClassRec *GroupRec::get_gclass(ClassRec *cls) {
    CV_ASSERT(cls != nullptr);  // steps get their class record before their owners' records
    AuxClassRec *rec = gclasses.find(cls->name());
    if (rec != nullptr) return rec;
    rec = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (rec == nullptr) cvexcept("No storage for creation of gclass.");
    // From here the tree owns the record and deletes it in its destructor.
    gclasses.insert(rec);
    return rec;
}

int GroupRec::test_maxqueued(int include_dependent) {
    dprintfx(D_QUEUE,
             "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
             include_dependent, _name, (flags & GROUP_AT_MAX) ? 1 : 0, steps_queued, maxqueued,
             dependent_steps_queued, idle(), maxidle);
    // With 10 queued, 3 of them dependent, and maxqueued 8, include_dependent 0 tests 7 and
    // passes, while 1 tests 10 and fails.
    int q = steps_queued;
    if (include_dependent == 0) q -= dependent_steps_queued;
    // A negative limit switches its half off; 0 refuses as soon as the tested count is 0 or more.
    // The idle half starts from q, so it can differ from the idle() value logged above: q 7 with 1
    // preempted and 2 running gives 4, which is at a maxidle of 4.
    const bool at_limit =
        (maxqueued >= 0 && q >= maxqueued) ||
        (maxidle >= 0 && q - sys_preempted_steps_queued - user_preempted_steps_queued - running >= maxidle);
    if (!at_limit) return 1;
    // The flag is only ever set here; a passing test leaves an earlier mark standing until
    // check_maxqueued_group clears it.
    flags |= GROUP_AT_MAX;
    return 0;
}

void GroupRec::check_maxqueued_group() {
    if (test_maxqueued(0) == 0) return;
    dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", _name,
             steps_queued, running, maxqueued, maxidle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);

    // The group's own limit ends the loop, whereas a user or class-user record at its limit only
    // passes over that step, so other users' steps still get their turn. A missing record imposes
    // no limit. The class-group record is ignored because it is unlimited.
    cm_release_held_steps(
        gclasses, [this](int d) { return test_maxqueued(d); },
        [](cmStep *s, AuxClassRec *, int d) {
            return (s->_user_rec == nullptr || s->_user_rec->test_maxqueued(d) != 0) &&
                   (s->_uclass_rec == nullptr || s->_uclass_rec->test_maxqueued(d) != 0);
        });
    // This test is stricter than the one at entry because it counts dependent steps: with
    // maxqueued 5 and 5 queued, 1 of them dependent, entry passes on 4 but the flag stays.
    if (test_maxqueued(1) == 1) flags &= ~GROUP_AT_MAX;
}

void GroupRec::reconfig() {
    CvStanza *stanza = CvConfigTree::get_stanza(_name, CV_GROUP_STANZA);
    if (stanza == nullptr) {
        // Only before any configuration is installed; the limits stay.
        dprintfx(D_ALWAYS, "cm::reconfig: Group stanza is NULL.\n");
    } else {
        // Must be saved before takeLimits overwrites maxjobs, or the change could not be detected
        // below.
        const int old_running = maxjobs;
        takeLimits(stanza);
        dprintfx(D_FULLDEBUG,
                 "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                 "max_total_tasks=%d\n",
                 _name, maxqueued, maxidle, maxjobs, max_total_tasks);
        dprintfx(D_RESERVATION,
                 "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 _name, max_reservations, cur_total_reservations);
        dprintfx(D_RESERVATION, "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n", _name,
                 max_reservation_duration);
        dprintfx(D_RESERVATION, "RES: cm::reconfig: GroupRec %s, get_max_reservation_expiration = %lld\n",
                 _name, static_cast<long long>(max_reservation_expiration));
        if (fair_share_is_on())
            dprintfx(D_FAIRSHARE, "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n", _name,
                     fair_shares);

        // An unlimited old value held no step back, so it needs no rescan. Going from 5 to 8 with
        // 5 running rescans; so does 5 to 3 with 2 running, since there is still room.
        if (old_running >= 0 && maxjobs != old_running && (maxjobs < 0 || running < maxjobs)) {
            dprintfx(D_NEGOTIATE, "Rescanning all steps for group %s\n", _name);
            BTreePath rs(&gclasses.tree());
            for (void *r = rs.locate_first(); r != nullptr; r = rs.locate_next()) {
                AuxClassRec *gc = static_cast<AuxClassRec *>(r);
                StepQueue *queues[] = {&gc->queued_queue, &gc->not_queued_queue};
                for (StepQueue *q : queues) {
                    BTreePath walk(&q->tree());
                    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
                        cm::set_rescan_on(static_cast<cmStep *>(e), nullptr, nullptr);
                }
            }
        }
    }
    // Runs after the new limits are in place, so a raised queue or idle limit admits held-back
    // steps at once.
    if (flags & GROUP_AT_MAX) check_maxqueued_group();
    if (stanza != nullptr) stanza->rel_ref("void cm::reconfig()");
}

void GroupRec::reconfig_all() {
    BT_Path walker(&cm::GroupList);
    BT_Path::Path path(0, 5);
    for (void *e = walker.locate_first(path); e != nullptr; e = walker.locate_next(path))
        static_cast<GroupRec *>(e)->reconfig();
}
