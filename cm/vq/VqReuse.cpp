// Reusable partitions in scheduling: whether a step may run on a booted
// partition the scheduler made and nobody uses, the placement of a step on
// the first it may use, and the weights that the idle steps' wishes give
// them before a pass (the first wish in queue order weighs most).
#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/VqPlacement.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/StepVars.h"

using namespace vqplace;

namespace {

const char *kCheck = "check_velquon_reusable_partition";

const char *conn_name(int c) { return enum_to_string((vq_connection_t)c); }

}  // namespace

// Returns 0 when the step may run on the partition and -1 otherwise. Connection and drain are
// checked first, then one kind of request: a size takes precedence over a shape, and a step with
// neither is refused. Free capacity is not looked at here; schedule_velquon_by_reusable_partition
// tests that separately.
int Hard::check_velquon_reusable_partition(cmStep *step, cmVqPartition *part) {
    const char *pid = part->partitionId.chars(), *sid = step->id().chars();
    if (!cmVqPartitionManager::isReusable(part)) {
        dprintfx(D_NEGOTIATE, "VQ: %s: partition \"%s\" is not reusable\n", kCheck, pid);
        return -1;
    }
    StepVars *sv = step->stepVars();
    // VQ_PREFER_TORUS is a preference and accepts whatever connection the partition was booted
    // with. Any other value must match exactly.
    if (sv->seldom()._vq_connection != VQ_PREFER_TORUS && sv->seldom()._vq_connection != part->connection) {
        dprintfx(D_NEGOTIATE, "VQ: %s: partition \"%s\" conn %s different from req conn %s\n", kCheck, pid,
                 conn_name(part->connection), conn_name(sv->seldom()._vq_connection));
        return -1;
    }
    if (part->isOnDrain(step)) return -1;
    cmVqMachine *m = cm::thecm->_vq_machine;
    if (sv->seldom()._vq_size > 0) {
        int required = 0, needed = 0;
        roundSize(m, CvConfigTree::cluster(), sv->seldom()._vq_size, required, needed);
        const int V = bpCnodes(m);
        // Integer division gives whole base partitions, and 0 for a size below one. With 512
        // c-nodes per base partition, a need of 1024 gives 2 and a need of 128 gives 0.
        const int nbp = V > 0 ? needed / V : 0;
        if (V <= 0 || nbp > m->bpCount()) {
            dprintfx(D_NEGOTIATE,
                     "VQ: %s: step %s requests more c-nodes than this machine physically contains (step req "
                     "%d, vq has "
                     "%d)\n",
                     kCheck, sid, required, V * m->bpCount());
            return -1;
        }
        // The size is corrected to the first shape listed for that many base partitions. If the
        // first shape listed for 3 had a volume of 4, a need of 1536 would become 4 * 512 = 2048.
        // Sizes below one base partition skip this and keep the rounded value.
        if (nbp >= 1 && !m->sizeToShapes[nbp].empty()) needed = m->sizeToShapes[nbp][0].volume() * V;
        dprintfx(D_FULLDEBUG, "VQ: %s: req_size=%d; actual_size=%d c-nodes\n", kCheck, sv->seldom()._vq_size,
                 needed);
        // The match is exact: a larger booted partition is turned down as well as a smaller one.
        if (part->size != needed) {
            dprintfx(D_FULLDEBUG, "VQ: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", kCheck, needed,
                     pid, part->size);
            return -1;
        }
    } else if (sv->_vq_shape.x() > 0) {
        const VqShape want(sv->_vq_shape.x(), sv->_vq_shape.y(), sv->_vq_shape.z());
        const VqShape have(part->shape.x(), part->shape.y(), part->shape.z());
        dprintfx(D_FULLDEBUG, "VQ: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", kCheck,
                 want.x, want.y, want.z, sv->seldom()._vq_rotate ? "T" : "F", pid, have.x, have.y, have.z);
        std::vector<VqShape> shapes;
        // With rotation allowed, the valid rotations of the requested shape are tried and the
        // first equal to the partition's shape settles it; without it the axes must agree as
        // given.
        if (sv->seldom()._vq_rotate)
            m->addValidRotationsOf(want, shapes);
        else
            shapes.push_back(want);
        bool fits = false;
        for (const VqShape &s : shapes) {
            if (s == have) {
                fits = true;
                break;
            }
            dprintfx(D_FULLDEBUG, "VQ: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", kCheck,
                     s.x, s.y, s.z, have.x, have.y, have.z);
        }
        if (!fits) {
            dprintfx(D_FULLDEBUG, "VQ: %s: no shape fits partition shape.\n", kCheck);
            return -1;
        }
    } else {
        // A step naming a partition is an ordinary refusal, logged at debug level. A step with no
        // size, shape or partition is logged as an error.
        if (!sv->seldom()._vq_partition.empty())
            dprintfx(D_FULLDEBUG, "VQ: %s: can't use reusable: step requests partition \"%s\" explicitly\n",
                     kCheck, sv->seldom()._vq_partition.chars());
        else
            dprintfx(D_ALWAYS,
                     "VQ: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     __PRETTY_FUNCTION__, sid);
        return -1;
    }
    dprintfx(D_NEGOTIATE, "VQ: %s: step %s can use partition %s.\n", kCheck, sid, pid);
    return 0;
}

// Puts the first usable partition into the accumulator, in the order the manager lists them, and
// returns 0, or returns -1 when none fits. It takes no locks and no references on the list, so the
// caller must keep the partitions from changing meanwhile.
int Hard::schedule_velquon_by_reusable_partition(cmStep *step, Accumulator *acc) {
    const char *fn = "schedule_velquon_by_reusable_partition";
    cm *p = cm::thecm;
    cmVqMachine *m = p->_vq_machine;
    std::vector<cmVqPartition *> reusable;
    p->_vq_partition_manager->getReusablePartitions(reusable);
    dprintfx(D_FULLDEBUG, "VQ: %s: found %d total reusable partitions\n", fn, (int)reusable.size());
    if (!reusable.empty()) m->initializeRequirementsOnResources(nullptr);
    for (cmVqPartition *part : reusable) {
        // A virtual usage above 0 means the partition is already taken in the window considered,
        // so the costlier checks are skipped.
        const int use = part->usage.getVirtual();
        if (use > 0) {
            dprintfx(D_FULLDEBUG,
                     "VQ: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", fn,
                     step->id().chars(), part->partitionId.chars(), use);
            continue;
        }
        if (check_velquon_reusable_partition(step, part) != 0 ||
            m->test_schedule_with_requirements(step, part, true, 0, false) != 0)
            continue;
        // The partition belongs to the manager, so put takes a new reference instead of taking one
        // over.
        put(acc, part);
        dprintfx(D_NEGOTIATE, "VQ: %s: step %s can use reusable partition \"%s\"\n", fn, step->id().chars(),
                 part->partitionId.chars());
        return 0;
    }
    return -1;
}

// Lets each idle step, in queue order, claim at most one reusable partition, then turns the claim
// numbers into weights. The partitions are referenced throughout because the manager's lock is
// released right after the list is made.
void Hard::preschedule_velquon_reusable_partitions(BTreeManager<cmStep, cmStep> &idle) {
    cm *p = cm::thecm;
    cmVqPartitionManager *pm = p->_vq_partition_manager;
    cmVqMachine *m = p->_vq_machine;
    std::vector<cmVqPartition *> reusable;
    CV_READ_LOCK(&pm->lock, "vq_part_manager.lock");
    pm->getReusablePartitions(reusable);
    for (cmVqPartition *part : reusable) part->get_ref(__PRETTY_FUNCTION__);
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    dprintfx(D_FULLDEBUG, "VQ: Reusable partition count = %d\n", (int)reusable.size());
    if (reusable.empty()) return;
    for (cmVqPartition *part : reusable) part->reuseWeight = 2;
    int counter = 2;
    // The steps are gathered without references, so the queue stays locked until the last of them
    // has been looked at.
    CV_READ_LOCK(&idle.lock(), "idle_queue.lock");
    std::vector<cmStep *> steps;
    BTreeManager<cmStep, cmStep>::Path path(0, 5);
    idle.do_scan(
        path, [](cmStep *s, void *a, void *) { static_cast<std::vector<cmStep *> *>(a)->push_back(s); },
        &steps);
    for (cmStep *s : steps) {
        if (s->jobType() != cmStep::JOB_TYPE_VELQUON || s->_starting) continue;
        CV_STEP_WRITE_LOCK(s);
        dprintfx(D_NEGOTIATE, "VQ: preschedule_velquon_reusable_partitions: step = %s\n", s->id().chars());
        for (cmVqPartition *part : reusable) {
            // A weight other than 2 means an earlier step has claimed this partition. The next
            // claim gets 3, then 4 and so on, and the break stops a step from claiming a second
            // one.
            if (part->reuseWeight != 2 || check_velquon_reusable_partition(s, part) != 0) continue;
            part->reuseWeight = ++counter;
            break;
        }
        CV_STEP_UNLOCK(s);
    }
    CV_UNLOCK(&idle.lock(), "idle_queue.lock");
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    for (size_t i = 0; i < reusable.size(); ++i) {
        cmVqPartition *part = reusable[i];
        // Reverses the claim order so that the earliest wish weighs most. With two claims counter
        // is 4: the first claim becomes 4 - 3 + 3 = 4 and the second 4 - 4 + 3 = 3, while an
        // unclaimed partition stays at 2.
        if (part->reuseWeight > 2) part->reuseWeight = counter - part->reuseWeight + 3;
        part->update_reuse_weights();
        dprintfx(D_FULLDEBUG, "VQ: [%d] reuseWeight of partition %s is %d\n", (int)i,
                 part->partitionId.chars(), part->reuseWeight);
    }
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    for (cmVqPartition *part : reusable) part->rel_ref(__PRETTY_FUNCTION__);
}
