// AuxClassRec: the record of one user in one class (a class-user record,
// "uclass", kept in the user's UserRec::uclasses) or of one group in one
// class (a class-group record, "gclass", in GroupRec::gclasses). It counts
// the owner's steps of the class and holds them in two queues: the queued
// queue (steps admitted to the system queues) and the not-queued queue
// (steps held back by a max-queued or max-idle limit).
//
// Class-user records get the per-user limits of the class stanza's user
// sub-stanza (initialize, reconfig); class-group records stay unlimited
// (all limits -1) and have no user.
//
// Locking: none of its own; the counters and queues change under the
// "Update Queues lock" held by the callers (cm::add_to_user, unqueue_step,
// the release passes). The admission pass changes step flags without
// locking the steps; cm::addmax_step takes the released step's write lock.
#ifndef CM_MODEL_AUXCLASSREC_H
#define CM_MODEL_AUXCLASSREC_H

#include <functional>

#include "cm/core/QueueOrder.h"  // auxclass_name_compare, step_prio_compare, step_uprio_compare
#include "cm/model/ClassRec.h"
#include "common/BTreePath.h"
#include "common/ResourceAmount.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/threads/Semaphore.h"

class cmStep;
class UserRec;
class CvStanza;

class AuxClassRec {
  public:
    typedef int (*Compare)(void *, void *);

    // Unlimited, no user, counters 0, empty queues ordered by `compare`
    // (step_uprio_compare for a class-user record, step_prio_compare for a
    // class-group record).
    AuxClassRec(ClassRec *cls, Compare compare);
    AuxClassRec(const AuxClassRec &) = delete;
    AuxClassRec &operator=(const AuxClassRec &) = delete;

    // Binds a class-user record to its user and loads its limits from the
    // user's sub-stanza of the class stanza (else the class's "default"
    // sub-stanza; the class stanza else the "default" class stanza). With no
    // configuration the record stays unlimited and the miss is logged.
    void initialize(UserRec *user);
    // Reloads the four limits (cm::reconfig), logs them, and runs the
    // admission pass when at_max is set.
    void reconfig();

    // 1 while the record is below both limits (counting the dependent steps
    // when include_dependent is 1), else 0 with at_max set. Logs the test.
    int test_maxqueued(int include_dependent);
    // The class-user admission pass (see AuxClassRec.cpp).
    void check_maxqueued();

    // Change one counter by 1 and log the new value (D_QUEUE). Class-user
    // records only: they print the user's name.
    void incrementStepsIdle();
    void decrementStepsIdle();
    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();

    const char *className() const;
    const char *userName() const;  // "" for a class-group record

    // ---- fields, in declared order
    unsigned char at_max;
    int max_steps_queued;  // -1: unlimited
    int max_steps_idle;
    int max_steps_running;
    int max_total_tasks;
    ResourceAmount<int> steps_running;    // used
    ResourceAmount<int> cur_total_tasks;  // used
    int steps_idle;
    int steps_queued;
    int dependent_steps_queued;
    ClassRec *class_rec;  // not owned
    UserRec *user;        // not owned; null for a class-group record
    StepQueue queued_queue;
    StepQueue not_queued_queue;

  private:
    void takeLimits(CvStanza *sub);
};

// The per-class records of one user or group: an ordered tree by class
// name (node parameters 32/16), its search path and its lock. The tree is
// changed only under the "Update Queues lock" (get_uclass, get_gclass take
// no lock); the records live as long as their owner.
class AuxClassTree {
  public:
    AuxClassTree() : _tree(auxclass_name_compare, 32, 16), _path(&_tree), _lock(1, 0) {}
    AuxClassTree(const AuxClassTree &) = delete;
    AuxClassTree &operator=(const AuxClassTree &) = delete;
    // Deletes the records.
    ~AuxClassTree();

    BTree &tree() { return _tree; }
    BTreePath &path() { return _path; }
    Semaphore &lock() { return _lock; }
    int count() const { return _tree.count(); }

    // The record of that class name, or null.
    AuxClassRec *find(const char *class_name) {
        return static_cast<AuxClassRec *>(_path.locate_value(const_cast<char *>(class_name)));
    }
    // Inserts a record whose class is not yet there: 1, else 0.
    int insert(AuxClassRec *rec);
    // Class-name order walk on the tree's own path.
    AuxClassRec *first() { return static_cast<AuxClassRec *>(_path.locate_first()); }
    AuxClassRec *next() { return static_cast<AuxClassRec *>(_path.locate_next()); }

  private:
    BTree _tree;
    BTreePath _path;
    Semaphore _lock;
};

// Admits one held-back step for the admission passes (user, group and
// class-user): when its dependency can be evaluated, cm::addmax_step moves
// it into the system queues; otherwise it is stamped with now as its release
// date, loses its held-back bits and is counted as a queued dependent step
// of its user, group and class-user record without moving (it stays in the
// not-queued queues, where the passes now pass it over). log_owner_counts:
// trace the four user and group increments (the user and group passes do,
// the class-user pass does not). Caller holds the "Update Queues lock".
void cm_admit_held_step(cmStep *step, bool log_owner_counts);

// The release loop of a user or group record over its class records: while
// owner_below(0) holds, admits the held-back step that ranks first by
// step_prio_compare among those for which owner_below(d) and
// others_pass(step, class record, d) hold (d: 1 when the step has a
// dependency), one per round, at most once per held-back step.
void cm_release_held_steps(AuxClassTree &classes, const std::function<int(int)> &owner_below,
                           const std::function<bool(cmStep *, AuxClassRec *, int)> &others_pass);

#endif
