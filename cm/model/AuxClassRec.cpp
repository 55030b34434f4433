// Class-user and class-group records: limits from the class stanza's user
// sub-stanza, the counters, the limit test and the class-user admission
// pass.
#include "cm/model/AuxClassRec.h"

#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

// Holds back or admits job steps by limits kept per class and user. A record starts unlimited
// (-1), takes its limits from the class stanza's user sub-stanza in initialize and again in
// reconfig, and compares them with its counters in test_maxqueued. A failed test raises at_max,
// and a later admission pass walks the held-back steps and lets in those that fit. The pass over
// one record and the pass over a tree of class records both end in cm_admit_held_step, which
// either hands the step on or counts it as dependent, so the next round tests against changed
// counters.
AuxClassRec::AuxClassRec(ClassRec *cls, Compare compare)
    : at_max(0),
      max_steps_queued(-1),
      max_steps_idle(-1),
      max_steps_running(-1),
      max_total_tasks(-1),
      steps_running(AMOUNT_USED),
      cur_total_tasks(AMOUNT_USED),
      steps_idle(0),
      steps_queued(0),
      dependent_steps_queued(0),
      class_rec(cls),
      user(nullptr),
      queued_queue(compare),
      not_queued_queue(compare) {}

const char *AuxClassRec::className() const { return class_rec != nullptr ? class_rec->name() : ""; }

// The user is null until initialize has run, so the null test lets a fresh record be logged.
const char *AuxClassRec::userName() const { return user != nullptr ? user->name() : ""; }

// A negative limit means unlimited, while 0 admits nothing, since the tests ask for a count
// strictly below the limit. Of the four limits, test_maxqueued uses the queued and idle ones.
void AuxClassRec::takeLimits(CvStanza *sub) {
    max_steps_queued = sub->maxqueued();
    max_steps_idle = sub->maxidle();
    max_steps_running = sub->maxjobs();
    max_total_tasks = sub->max_total_tasks();
}

void AuxClassRec::initialize(UserRec *u) {
    // Must come before the sub-stanza lookup, because userName() reads it. It stays set even when
    // a stanza is missing.
    user = u;
    // Without a configuration the record stays unlimited: a class or user
    // name from a peer must not end the negotiator.
    CvStanza *cls = CvConfigTree::get_stanza(className(), CV_CLASS_STANZA);
    if (cls == nullptr) {
        dprintfx(D_ALWAYS, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        return;
    }
    CvStanza *sub = cls->get_substanza(userName(), CV_CLASS_USER_STANZA);
    if (sub == nullptr) {
        dprintfx(D_ALWAYS, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        // The class stanza is already referenced here, so this early exit has to release it as
        // well.
        cls->rel_ref("void AuxClassRec::initialize(UserRec*)");
        return;
    }
    takeLimits(sub);
    sub->rel_ref("void AuxClassRec::initialize(UserRec*)");
    cls->rel_ref("void AuxClassRec::initialize(UserRec*)");
}

// Takes the limits again for the user already set. If either stanza is missing, the previous
// limits stay in force, unlike a new record, which stays unlimited.
void AuxClassRec::reconfig() {
    CvStanza *cls = CvConfigTree::get_stanza(className(), CV_CLASS_STANZA);
    CvStanza *sub = nullptr;
    if (cls == nullptr)
        dprintfx(D_ALWAYS, "cm::reconfig: Class stanza is NULL.\n");
    else if ((sub = cls->get_substanza(userName(), CV_CLASS_USER_STANZA)) == nullptr)
        dprintfx(D_ALWAYS, "cm::reconfig: User substanza is NULL.\n");
    if (sub != nullptr) {
        takeLimits(sub);
        dprintfx(D_FULLDEBUG,
                 "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                 "max_steps_running=%d, max_total_tasks=%d\n",
                 userName(), className(), max_steps_queued, max_steps_idle, max_steps_running,
                 max_total_tasks);
        sub->rel_ref("void cm::reconfig()");
    }
    if (cls != nullptr) cls->rel_ref("void cm::reconfig()");
    // New limits may have made room, so a record marked full gets an admission pass at once. A
    // lowered limit removes no step already counted: with 5 queued and a new maximum of 3, further
    // tests just fail.
    if (at_max) check_maxqueued();
}

// Answers 1 when one more step fits under both the queued and the idle limit, else 0. This is not
// a pure query: a failure also sets at_max, and success does not clear it.
int AuxClassRec::test_maxqueued(int include_dependent) {
    dprintfx(D_QUEUE,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             include_dependent, className(), userName(), at_max ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, steps_idle, max_steps_idle);
    int queued = steps_queued;
    // Independent steps are not blocked by dependent ones. With a maximum of 5, 5 queued and 2 of
    // them dependent, the test with 0 sees 3 and passes, while the test with 1 sees 5 and fails.
    if (include_dependent == 0) queued -= dependent_steps_queued;
    if ((max_steps_queued < 0 || queued < max_steps_queued) &&
        (max_steps_idle < 0 || steps_idle < max_steps_idle))
        return 1;
    at_max = 1;
    return 0;
}

void AuxClassRec::check_maxqueued() {
    // Every admission takes one held-back step out of the walk (released, or
    // counted dependent and its held-back bits cleared); the bound keeps the
    // pass finite even if a released step were held back again at once.
    int budget = not_queued_queue.count() + 1;
    while (budget-- > 0) {
        // This is the more lenient form of the test, so when it fails no step of either kind can
        // fit and the walk is skipped, with at_max left set.
        if (test_maxqueued(0) == 0) return;
        cmStep *admit = nullptr;
        BTreePath walk(&not_queued_queue.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
            cmStep *s = static_cast<cmStep *>(e);
            if (!s->testFlag(cmStep::SF_NOTQUEUED_REASONS)) continue;
            const int d = s->testFlag(cmStep::SF_HAS_DEPENDENCY) ? 1 : 0;
            // A step that does not fit is passed over rather than ending the walk, since an
            // independent step further on may still fit where a dependent one did not.
            if (test_maxqueued(d) == 0) continue;
            if (s->_user_rec != nullptr && s->_user_rec->test_maxqueued(d) == 0) continue;
            if (s->_group_rec != nullptr && s->_group_rec->test_maxqueued(d) == 0) continue;
            admit = s;
            break;
        }
        if (admit == nullptr) {
            // The flag is cleared only if the stricter count, dependents included, is below the
            // limits. Otherwise it stays set, so that reconfig runs the pass again.
            if (test_maxqueued(1) == 1) at_max = 0;
            return;
        }
        // The walk starts afresh after each admission, because admitting changes the counters and
        // may change the queue being walked.
        cm_admit_held_step(admit, false);
    }
}

// The operator is applied before the field, so the log shows the new value. The field name becomes
// part of the log text, so renaming a field changes the message.
#define CV_AUX_COUNTER(fn, field, op, verb)                                                                 \
    void AuxClassRec::fn() {                                                                                \
        op field;                                                                                           \
        dprintfx(D_QUEUE, "class-user %s-%s " #field " " verb " to %d.\n", className(), userName(), field); \
    }
CV_AUX_COUNTER(incrementStepsIdle, steps_idle, ++, "incremented")
CV_AUX_COUNTER(decrementStepsIdle, steps_idle, --, "decremented")
CV_AUX_COUNTER(incrementStepsQueued, steps_queued, ++, "incremented")
CV_AUX_COUNTER(decrementStepsQueued, steps_queued, --, "decremented")
CV_AUX_COUNTER(incrementDependentStepsQueued, dependent_steps_queued, ++, "incremented")
CV_AUX_COUNTER(decrementDependentStepsQueued, dependent_steps_queued, --, "decremented")
#undef CV_AUX_COUNTER

// ---- the per-class record trees ---------------------------------------------------

AuxClassTree::~AuxClassTree() {
    // The tree owns its records. Until clear() its entries point to deleted records, so nothing
    // that looks into an element may run in between.
    BTreePath walk(&_tree);
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
        delete static_cast<AuxClassRec *>(e);
    _tree.clear();
}

// Keeps one record per class name. For a null record or a name already present it answers 0 and
// takes no ownership, so the caller still has to dispose of the record.
int AuxClassTree::insert(AuxClassRec *rec) {
    if (rec == nullptr) return 0;
    char *key = const_cast<char *>(rec->className());
    if (_path.locate_value(key) != nullptr) return 0;
    return _path.insert_element(rec);
}

// ---- admitting one held-back step (shared by the three passes) -----------------

void cm_admit_held_step(cmStep *s, bool log_owner_counts) {
    if (s->dependencyCanBeEvaluated()) {
        cm::thecm->addmax_step(s);
        return;
    }
    dprintfx(D_FULLDEBUG, "Step %s dependency cannot be evaluated yet.\n", s->id().chars());
    s->_release_date = static_cast<int>(time(nullptr));
    // Without these bits both admission passes skip the step, so it cannot be admitted and counted
    // twice.
    s->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
    if (UserRec *u = s->_user_rec) {
        ++u->steps_queued;
        if (log_owner_counts)
            dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", u->name(), u->steps_queued);
        // Raising both counters together leaves the room for independent steps unchanged: 3 queued
        // with 1 dependent becomes 4 with 2, and the difference stays 2. Only the test that
        // includes dependents gets tighter.
        ++u->dependent_steps_queued;
        if (log_owner_counts)
            dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", u->name(),
                     u->dependent_steps_queued);
    }
    if (GroupRec *g = s->_group_rec) {
        ++g->steps_queued;
        if (log_owner_counts)
            dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", g->name(), g->steps_queued);
        ++g->dependent_steps_queued;
        if (log_owner_counts)
            dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", g->name(),
                     g->dependent_steps_queued);
    }
    if (AuxClassRec *uc = s->_uclass_rec) {
        uc->incrementStepsQueued();
        uc->incrementDependentStepsQueued();
    }
    s->setCmFlag(cmStep::CM_COUNTED_DEPENDENT);
}

// Admits held-back steps of one owner across its classes, best first. owner_below gets 0 or 1 for
// including dependents, as in test_maxqueued, and others_pass judges the remaining limits for a
// step, its class record and that same value.
void cm_release_held_steps(AuxClassTree &classes, const std::function<int(int)> &owner_below,
                           const std::function<bool(cmStep *, AuxClassRec *, int)> &others_pass) {
    // Each admission takes one held-back step out of the candidates (see
    // AuxClassRec::check_maxqueued); the bound keeps the pass finite.
    int budget = 1;
    {
        BTreePath recs(&classes.tree());
        for (void *r = recs.locate_first(); r != nullptr; r = recs.locate_next())
            budget += static_cast<AuxClassRec *>(r)->not_queued_queue.count();
    }
    while (budget-- > 0) {
        if (owner_below(0) == 0) return;
        cmStep *best = nullptr;
        BTreePath recs(&classes.tree());
        for (void *r = recs.locate_first(); r != nullptr; r = recs.locate_next()) {
            AuxClassRec *rec = static_cast<AuxClassRec *>(r);
            BTreePath walk(&rec->not_queued_queue.tree());
            for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
                cmStep *s = static_cast<cmStep *>(e);
                if (!s->testFlag(cmStep::SF_NOTQUEUED_REASONS)) continue;
                const int d = s->testFlag(cmStep::SF_HAS_DEPENDENCY) ? 1 : 0;
                if (owner_below(d) == 0) continue;
                if (!others_pass(s, rec, d)) continue;
                dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", s->id().chars());
                // A negative result puts the new step ahead; on a tie the step found in the
                // earlier class record is kept.
                if (best == nullptr || step_prio_compare(s, best) < 0) best = s;
                // One candidate per class is enough only while each held-back queue is sorted in
                // an order that agrees with step_prio_compare.
                break;
            }
        }
        if (best == nullptr) break;
        cm_admit_held_step(best, true);
    }
}
