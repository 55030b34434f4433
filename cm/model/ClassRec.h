// ClassRec: the negotiator's record of one job class, kept by name in the
// class tree cm::thecm->classpath (BTreeManager<ClassRec, char>, lock
// "classpath"; the tree counts no references and its do_get creates a
// missing record with ClassRec(char *name)). Records are made on first use
// (a step of the class arrives, a machine reports an initiator of it, a
// preempt-class rule names it) and live until the process ends.
//
// A record carries the class stanza's limits, the class-wide counters of the
// availability model, the class's START_CLASS and PREEMPT_CLASS rules
// (StartClassRec.h) and its two step queues. Construction and reconfig read
// the class stanza, else the "default" class stanza; when there is neither
// (no configuration installed) the record takes the built-in defaults (no
// limits, one top dog) and says so in the log, so that a class named by a
// peer can never end the negotiator.
//
// The rule readers never create class records (a record built inside
// classpath.do_get, or reread inside classpath.scan, must not insert into
// the tree): an entry naming a class without a record keeps a null record
// until that class's record is made, which then fills itself into every
// preempt rule that names it.
//
// Locking: the record has no lock of its own. Callers of the class tree
// hold "classpath" (for writing around do_get); the counters and queues
// change under the "Update Queues lock" or on the negotiator thread during a
// pass. readStartClass/readPreemptClass look classes up in the class tree
// without taking "classpath": they run in the constructor (the caller holds
// it) and in reconfig, which classpath.scan calls with it held.
#ifndef CM_MODEL_CLASSREC_H
#define CM_MODEL_CLASSREC_H

#include "common/BTreePath.h"
#include "common/ResourceAmount.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/threads/Semaphore.h"

class cmStep;
class CvStanza;
class StartClassRec;
class PreemptClassRec;

// An ordered queue of steps: a tree (node parameters 32/16), its own search
// path and the Semaphore(1, 0) that serves as the path's lock. The queue
// holds no references on its steps and takes no lock itself: the "Update
// Queues lock" of the callers serialises every change. A step is found by
// its own ordering keys, so a step's keys must not change while it is in a
// queue (take it out, change them, put it back).
class StepQueue {
  public:
    explicit StepQueue(BTree::Compare cmp) : _tree(cmp, 32, 16), _path(&_tree), _lock(1, 0) {}
    StepQueue(const StepQueue &) = delete;
    StepQueue &operator=(const StepQueue &) = delete;

    BTree &tree() { return _tree; }
    BTreePath &path() { return _path; }
    Semaphore &lock() { return _lock; }
    int count() const { return _tree.count(); }

    // The step itself when it is in the queue, else null.
    cmStep *find(cmStep *step) {
        if (step == nullptr) return nullptr;
        void *e = _path.locate_value(step);
        return e == step ? step : nullptr;
    }
    // 1 when inserted; 0 when the step (or one ordering equal to it) is
    // already there, or for a null step.
    int insert(cmStep *step) {
        if (step == nullptr || _path.locate_value(step) != nullptr) return 0;
        return _path.insert_element(step);
    }
    // 1 when the step was there and is now out, else 0.
    int remove(cmStep *step) {
        if (step == nullptr || _path.locate_value(step) != step) return 0;
        return _path.delete_element();
    }
    // Walk on the queue's own path (no change to the queue meanwhile, except
    // remove() of the step just returned: next() then gives its successor).
    cmStep *first() { return static_cast<cmStep *>(_path.locate_first()); }
    cmStep *next() { return static_cast<cmStep *>(_path.locate_next()); }
    // The step after / before `step` in queue order (null at the ends or when
    // the step is not in the queue); positions the queue's own path.
    cmStep *successor(cmStep *step) {
        if (find(step) == nullptr) return nullptr;
        return static_cast<cmStep *>(_path.locate_next());
    }
    cmStep *predecessor(cmStep *step) {
        if (find(step) == nullptr) return nullptr;
        return static_cast<cmStep *>(_path.locate_previous());
    }

  private:
    BTree _tree;
    BTreePath _path;
    Semaphore _lock;
};

class ClassRec {
  public:
    // flags bits.
    enum {
        CLASS_MASTER_NODE = 0x1,  // the class requires a master node
        CLASS_RESCAN = 0x2,       // rescan requested (rescan_class, the queue code)
    };

    // Copies the name, builds the amounts and empty queues, reads the class
    // stanza (else "default", else built-in defaults), then the class's
    // preempt-class and start-class rules.
    explicit ClassRec(char *name);
    ~ClassRec();
    ClassRec(const ClassRec &) = delete;
    ClassRec &operator=(const ClassRec &) = delete;

    const char *name() const { return _name; }

    // (Re)build start_class / preempt_class from the configuration's rules
    // for this class. The old record is deleted first; holders of the old
    // pointer must not keep it across a reconfiguration.
    void readStartClass();
    void readPreemptClass();

    // Scan callbacks of the class tree. reconfig and set_scan_off want null
    // a and b; scan wants a Vector<cmStep*>* and a ScanSteps*. Wrong
    // arguments are a fatal internal error.
    static void reconfig(ClassRec *rec, void *a, void *b);
    static void set_scan_off(ClassRec *rec, void *a, void *b);
    static void scan(ClassRec *rec, void *steps, void *scanner);

    // Sets the rescan flag and stamps every waiting step's rescan time (each
    // under its write lock, one at a time), so that the default negotiation
    // looks at them again on every machine.
    void rescan_class();

    // ---- fields, in declared order
    char *_name;  // owned
    int flags;
    int data_stage;                       // 1 when the name is "data_stage" in any case
    ResourceAmount<int> steps_running;    // used
    ResourceAmount<int> num_node_avail;   // available: machines with a free initiator
    ResourceAmount<int> num_init_avail;   // available: free initiators on all machines
    ResourceAmount<int> cur_total_tasks;  // used
    int preempt_pass;                     // the backfill scheduler's pass mark
    int maxjobs;                          // negative: unlimited
    int max_top_dogs;
    int top_dogs;
    int domain;
    int max_total_tasks;             // negative: unlimited
    PreemptClassRec *preempt_class;  // owned, null when none
    StartClassRec *start_class;      // owned, null when none
    StepQueue waiting_queue;         // queued IDLE steps, by step_prio_compare
    StepQueue not_queued_queue;      // steps held back by a limit, same order

  private:
    // Copies the stanza's limits; a null stanza gives the built-in defaults.
    void takeLimits(CvStanza *stanza);
};

// The class-tree scan with a null function logs this line per record.
void cv_btree_scan_log(ClassRec *rec);

#endif
