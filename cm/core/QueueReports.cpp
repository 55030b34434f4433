// Queue reports (D_QUEUE dumps of the per-user, per-group and per-class
// queues) and the walks of the status transactions over the cluster's
// machines.
//
// The dumps take no lock: their callers hold the "Update Queues lock" and
// test D_QUEUE first. send_status copies the machine list under the machine
// table's lock, so that no directory lock is held while the callbacks write
// to a stream, and reads each machine under its own lock taken shared.
#include <algorithm>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/BTree.h"

namespace {

const char *const kMachineNumberLock = "Update MachineNumber lock";

// "\t\t\tFound step %s\n" for each step of a queue, in its order, walked on
// a path of its own (the queue's path is left where it was).
void dump_queue(StepQueue &q) {
    BT_Path path(&q.tree());
    BT_Path::Path cursor(0, 5);
    for (void *e = path.locate_first(cursor); e; e = path.locate_next(cursor))
        dprintfx(D_QUEUE, "\t\t\tFound step %s\n", static_cast<cmStep *>(e)->id().chars());
}

void dump_aux(AuxClassRec *rec, const char *kind, const char *owner, const char *cls) {
    dprintfx(D_QUEUE, "\t\t%s %s class %s queued queue\n", kind, owner, cls);
    if (rec) dump_queue(rec->queued_queue);
    dprintfx(D_QUEUE, "\t\t%s %s class %s not queued queue\n", kind, owner, cls);
    if (rec) dump_queue(rec->not_queued_queue);
}

void dump_aux_tree(AuxClassTree &tree, const char *kind, const char *owner) {
    BT_Path path(&tree.tree());
    BT_Path::Path cursor(0, 5);
    for (void *e = path.locate_first(cursor); e; e = path.locate_next(cursor)) {
        AuxClassRec *rec = static_cast<AuxClassRec *>(e);
        dump_aux(rec, kind, owner, rec->className());
    }
}

}  // namespace

void cm::show_queues(cmStep *step) {
    if (!step) return;
    const char *user = step->_user_rec ? step->_user_rec->name() : "";
    const char *group = step->_group_rec ? step->_group_rec->name() : "";
    const char *cls = step->_class_rec ? step->_class_rec->name() : "";
    dump_aux(step->_uclass_rec, "User", user, cls);
    dump_aux(step->_gclass_rec, "Group", group, cls);
    dprintfx(D_QUEUE, "\t\tClass %s waiting queue\n", cls);
    if (step->_class_rec) dump_queue(step->_class_rec->waiting_queue);
    dprintfx(D_QUEUE, "\t\tClass %s not queued queue\n", cls);
    if (step->_class_rec) dump_queue(step->_class_rec->not_queued_queue);
}

void cm::show_queues_usergroup() {
    BT_Path::Path cursor(0, 5);
    BT_Path users(&UserList);
    for (void *e = users.locate_first(cursor); e; e = users.locate_next(cursor)) {
        UserRec *u = static_cast<UserRec *>(e);
        dump_aux_tree(u->uclasses, "User", u->name());
    }
    BT_Path::Path gcursor(0, 5);
    BT_Path groups(&GroupList);
    for (void *e = groups.locate_first(gcursor); e; e = groups.locate_next(gcursor)) {
        GroupRec *g = static_cast<GroupRec *>(e);
        dump_aux_tree(g->gclasses, "Group", g->name());
    }
}

int cm::send_status(MachineStatusFcn callback, void *data) {
    static const char *const fn = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    std::vector<cmMachine *> machines;
    CV_READ_LOCK(update_machine_number_lock, kMachineNumberLock);
    for (int i = 0; i < _machines_by_index.size(); ++i) {
        cmMachine *m = _machines_by_index[i];
        if (m && m->isCurrent()) {
            m->get_ref(fn);
            machines.push_back(m);
        }
    }
    CV_UNLOCK(update_machine_number_lock, kMachineNumberLock);
    // In the order of their names, as the machine directory keeps them.
    std::sort(machines.begin(), machines.end(),
              [](cmMachine *a, cmMachine *b) { return strcmpx(a->name().chars(), b->name().chars()) < 0; });

    int result = 1;
    bool stopped = false;
    for (cmMachine *m : machines) {
        if (!stopped && callback) {
            dprintfx(D_LOCKING,
                     " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n",
                     m->name().chars());
            m->machine_lock.pr();
            dprintfx(D_LOCKING,
                     " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n",
                     m->name().chars());
            if (m->testFlag(cmMachine::TRANSACTION_SEEN)) {
                result = callback(m, data);
                stopped = result == 0;
            }
            dprintfx(D_LOCKING,
                     " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n",
                     m->name().chars());
            m->machine_lock.v();
        }
        m->rel_ref(fn);
    }
    return result;
}

// The cluster query writes the local cluster's record from the process
// object: its callback takes the process object, never a machine.
int cm::send_cluster_status(ClusterStatusFcn callback, void *data) {
    return callback ? callback(this, data) : 1;
}
