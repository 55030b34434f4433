// The placement of a step of the Vel Quon job type (called by the backfill
// node selection, and by the reservations' selection in mode 1): a
// partition that the step names, a reusable one already booted, or a new
// one described from free base partitions and their cables (or from node
// cards inside one base partition, VqSmall.cpp), left in the step's
// Accumulator. Nothing is created in the control system here, except the
// boot of a named free partition for a high-throughput type.
//
// Locks: "vq_machine.lock" then "vq_part_manager.lock", both for write,
// for the whole placement. The scheduling reasons and the virtual spaces
// it reads are the pass's: the negotiator pass holds "serverpath" for
// write, a reservation request holds it for read and the "Update Queues
// lock" for write, so no two placements ever run at once.
#include <algorithm>
#include <cstring>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/VqPlacement.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

namespace vqplace {

// Zero stands for "no machine": roundSize then skips its rounding and schedule_velquon_by_size
// refuses the step, so nothing divides by it.
int bpCnodes(const cmVqMachine *m) { return m ? m->bpSize.x() * m->bpSize.y() * m->bpSize.z() : 0; }

// Turns a request into a size that can be placed. `required` is the largest of the machine
// minimum, the cluster minimum and the request; `allowed` is the smallest of the five small sizes
// that covers it, or else a multiple of a base partition. With no minimum set, a request for 100
// c-nodes gives required 100 and allowed 128. A null machine or cluster counts as a minimum of 0.
void roundSize(const cmVqMachine *m, const CvCluster *cl, int vqSize, int &required, int &allowed) {
    required = std::max(m ? m->min_vq_partition : 0, std::max(cl ? cl->vq_min_partition_size() : 0, vqSize));
    static const int kSmall[] = {16, 32, 64, 128, 256};
    for (int s : kSmall)
        if (s >= required) {
            allowed = s;
            return;
        }
    // Whole base partitions, counted from the raised requirement so that a
    // minimum partition size above 256 holds here as below it.
    const int V = bpCnodes(m);
    // Rounds up in integers: with 512 c-nodes to a base partition, a requirement of 600 gives (600
    // + 511) / 512 = 2, so 1024. A requirement of 257 becomes 512. Without a machine the
    // requirement is passed on unrounded.
    allowed = V > 0 ? ((required + V - 1) / V) * V : required;
}

// Tells the placement methods whether to work out reuse weight vectors. Reusable partitions known
// to the manager are enough, even when reuse is switched off in the configuration. The manager's
// list is read here, so callers hold its lock.
bool reuseApplies(const CvCluster *cl, cmVqPartitionManager *pm) {
    if (cl && cl->vq_partition_reuse()) return true;
    if (!pm) return false;
    std::vector<cmVqPartition *> r;
    pm->getReusablePartitions(r);
    return !r.empty();
}

// Moves the caller's own reference into the Accumulator: there is no get_ref, so the caller must
// not release `p` afterwards. A different partition held before is released. Use it for freshly
// built candidates and `put` for partitions that somebody else owns.
void take(Accumulator *acc, cmVqPartition *p) {
    if (acc->partition && acc->partition != p) acc->partition->rel_ref("Accumulator");
    acc->partition = p;
}

// Gives the Accumulator a reference of its own and leaves the caller's alone. The new reference is
// taken before the old one is released, so that putting the partition already held cannot drop its
// count to zero in between.
void put(Accumulator *acc, cmVqPartition *p) {
    p->get_ref("Accumulator");
    if (acc->partition) acc->partition->rel_ref("Accumulator");
    acc->partition = p;
}

// Words the refusal of a unit that is in use somewhere in the pass's range of virtual spaces;
// `useNow` is its use in space 0. With a range of 0 to 3 and no use now, the unit is taken in a
// later space and reads as set aside; with a use of 1 now, or a range of 0 to 0, it reads as busy.
const char *useText(int useNow) {
    const VirtualSpaceTable &vs = virtual_spaces();
    return vs.rangeFirst == 0 && vs.rangeLast > 0 && useNow == 0 ? "set aside for top-dog" : "busy";
}

}  // namespace vqplace

using namespace vqplace;

namespace {

const char *conn_name(int c) { return enum_to_string((vq_connection_t)c); }

string owner_of(cmStep *step) { return step->job() ? step->job()->owner() : string(""); }

}  // namespace

// Returns 0 with the chosen partition in the Accumulator, which holds a reference to it, or -1
// with scheduling reasons added. A reusable partition is tried first where the step and the
// configuration permit, then one of three searches: by name, by size or by shape.
int Hard::schedule_velquon(cmStep *step, Accumulator *acc, int mode) {
    const char *sid = step->id().chars();
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || !cl->vq_enabled()) {
        dprintfx(D_NEGOTIATE,
                 "VQ: schedule_velquon(%s) - No resource available. VelQuon is not configured.\n", sid);
        SchedulingReasons::addReason(string("No resource available. VelQuon is not configured.\n"));
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "schedule_velquon: Entered\n");
    cm *p = cm::thecm;
    cmVqMachine *m = p ? p->_vq_machine : nullptr;
    cmVqPartitionManager *pm = p ? p->_vq_partition_manager : nullptr;
    // The machine and the manager must be known before the locks are taken, because the locks are
    // members of those two objects. The returns up to here need no unlocking.
    if (!cl->vq_active() || !m || !pm) {
        dprintfx(D_NEGOTIATE,
                 "VQ: schedule_velquon(%s) - No resource available. VelQuon is configured but not active.\n",
                 sid);
        SchedulingReasons::addReason(
            string("No resource available. VelQuon is configured but not active.\n"));
        dprintfx(D_PERF_DETAIL, "schedule_velquon: Exiting(%d)\n", __LINE__);
        return -1;
    }
    StepVars *sv = step->stepVars();
    dprintfx(D_FULLDEBUG, "VQ: schedule_velquon(%s) step requests the following:\n", sid);
    dprintfx(D_FULLDEBUG, "VQ:    - Partition : \"%s\"\n", sv->seldom()._vq_partition.chars());
    dprintfx(D_FULLDEBUG, "VQ:    - Size      : %d compute nodes\n", sv->seldom()._vq_size);
    dprintfx(D_FULLDEBUG, "VQ:    - Shape     : %dx%dx%d BPs\n", sv->_vq_shape.x(), sv->_vq_shape.y(),
             sv->_vq_shape.z());
    dprintfx(D_FULLDEBUG, "VQ:    - Connection: %s\n", conn_name(sv->seldom()._vq_connection));
    dprintfx(D_FULLDEBUG, "VQ:    - Rotate    : %s\n", sv->seldom()._vq_rotate ? "TRUE" : "FALSE");
    dprintfx(D_FULLDEBUG, "VQ:    - Req       : %s\n", sv->seldom()._vq_requirements.chars());

    // From here to the two CV_UNLOCK calls the outcome travels in `rc`. A return added in between
    // would have to release both locks itself.
    CV_WRITE_LOCK(&m->lock, "vq_machine.lock");
    CV_WRITE_LOCK(&pm->lock, "vq_part_manager.lock");
    int rc = -1;
    // Holds a reusable MESH partition, together with its reference, while a new torus is looked
    // for. Whatever happens below, that reference must end up in the Accumulator or be released.
    cmVqPartition *keptMesh = nullptr;
    // 5. Reuse.
    if (cl->vq_partition_reuse() && mode != 1 && step->_vq_partition_type == VQ_PARTITION_HPC) {
        // Emptied before the look-up so that entries from an earlier attempt at this step do not
        // linger, even when the conditions below skip the look-up.
        step->_interfering_partitions.clear();
        // A reusable partition is considered just when the range begins at the present, space 0,
        // and the step names no partition of its own; a named one goes straight to the search
        // below.
        if (virtual_spaces().rangeFirst == 0 && sv->seldom()._vq_partition.empty() &&
            schedule_velquon_by_reusable_partition(step, acc) == 0) {
            rc = 0;
            // A step that prefers a torus does not settle at once for a mesh above 128 c-nodes. A
            // reusable mesh of 512 is put by and rc goes back to -1, which starts the search for a
            // new partition; a reusable mesh of 128 is accepted right away.
            if (sv->seldom()._vq_connection == VQ_PREFER_TORUS && acc->partition->connection == VQ_MESH &&
                acc->partition->size > 128) {
                keptMesh = acc->partition;  // its reference moves here
                // Clearing the pointer completes the move. If it stayed, `take` or `put` in the
                // search would release the reference that keptMesh now relies on.
                acc->partition = nullptr;
                rc = -1;
            }
        }
    }
    // 6.
    if (rc != 0) {
        // The order of these branches is the precedence: a name wins over a size, and a size over
        // a shape. A step with both a size and a shape is placed by its size, and the shape is not
        // looked at.
        if (!sv->seldom()._vq_partition.empty()) {
            const char *name = sv->seldom()._vq_partition.chars();
            dprintfx(D_FULLDEBUG, "VQ: Scheduling velquon step %s by Partition = \"%s\"\n", sid, name);
            cmVqPartition *part = pm->getPartition(sv->seldom()._vq_partition);
            bool known = true;
            // An entry whose components are loaded is used as the manager has it. Otherwise
            // loadResources fills it, and a result other than 0 is treated as an unknown
            // partition.
            if (part->componentsLoaded) {
                dprintfx(D_FULLDEBUG, "VQ: Partition \"%s\" is found in cmVqPartitionManager.\n", name);
            } else if (part->loadResources() == 0) {
                dprintfx(D_FULLDEBUG, "VQ: Partition \"%s\" successfully loaded from database.\n", name);
            } else {
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: step %s requests partition %s but it is not found.\n",
                         __PRETTY_FUNCTION__, sid, name);
                vqAddReason("Requested partition %s not in Kelmor\n", name);
                // The empty entry made for the look-up goes again.
                pm->removePartition(sv->seldom()._vq_partition);
                // `part` must not be used once its entry is removed; this flag skips the placement
                // and leaves rc at -1. `name` stays valid for the messages because it points into
                // the step's string, not into the entry.
                known = false;
            }
            if (known) rc = schedule_velquon_by_partition(step, acc, part, mode);
        } else if (sv->seldom()._vq_size > 0) {
            dprintfx(D_FULLDEBUG, "VQ: Scheduling velquon step %s by size = %d c-nodes\n", sid,
                     sv->seldom()._vq_size);
            rc = schedule_velquon_by_size(step, acc, mode);
        } else if (sv->_vq_shape.x() > 0) {
            const VqShape want(sv->_vq_shape.x(), sv->_vq_shape.y(), sv->_vq_shape.z());
            dprintfx(D_FULLDEBUG, "VQ: Scheduling velquon step %s by shape = %dx%dx%d BPs, rotate = %s\n",
                     sid, want.x, want.y, want.z, sv->seldom()._vq_rotate ? "YES" : "NO");
            std::vector<VqShape> shapes;
            // With rotation allowed, the valid orientations of the shape are collected and sorted,
            // and the earlier ones are tried first. Without it the list holds the shape exactly as
            // requested, so 1x2x4 is not tried as 4x2x1.
            if (sv->seldom()._vq_rotate) {
                m->addValidRotationsOf(want, shapes);
                m->sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(want);
            }
            rc = schedule_velquon_by_shapes(step, shapes, acc, mode);
        } else {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     __PRETTY_FUNCTION__, sid);
            SchedulingReasons::addReason(string("Job did not request partition/size/shape\n"));
        }
    }
    // 7. PREFER_TORUS: the reusable MESH partition unless a new torus was found.
    if (keptMesh) {
        // The kept mesh is used when the search failed or came up with just another mesh, which
        // `take` then releases. A new torus wins instead, and the kept reference is given back. In
        // both cases the Accumulator holds a partition, hence rc = 0 after a failed search too.
        if (rc == -1 || (acc->partition && acc->partition->connection == VQ_MESH)) {
            dprintfx(
                D_FULLDEBUG,
                "VQ: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
                sid, keptMesh->partitionId.chars());
            take(acc, keptMesh);
        } else {
            keptMesh->rel_ref("Accumulator");
        }
        rc = 0;
    }
    CV_UNLOCK(&pm->lock, "vq_part_manager.lock");
    CV_UNLOCK(&m->lock, "vq_machine.lock");
    dprintfx(D_PERF_DETAIL, "schedule_velquon: Exiting(%d)\n", __LINE__);
    return rc;
}

// Checks that a partition the step names can serve it. The caller holds both locks and has loaded
// the partition. The checks run from plain attributes to the resource test, and the first failure
// ends the method with -1 and its reason.
int Hard::schedule_velquon_by_partition(cmStep *step, Accumulator *acc, cmVqPartition *part, int mode) {
    const char *fn = "schedule_velquon_by_partition";
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_partition: Entered\n");
    const char *sid = step->id().chars();
    const char *name = part->partitionId.chars();
    cm *p = cm::thecm;
    cmVqMachine *m = p->_vq_machine;
    CvCluster *cl = CvConfigTree::cluster();
    // Traces a reason that vqAddReason has already recorded and gives back the -1 to return. The
    // line number in the exit trace is the lambda's own, so the reason text is what tells one
    // refusal from another.
    auto refuse = [&](const string &reason) {
        dprintfx(D_NEGOTIATE, "VQ: %s: %s", fn, reason.chars());
        dprintfx(D_PERF_DETAIL, "schedule_velquon_by_partition: Exiting(%d)\n", __LINE__);
        return -1;
    };
    // Partitions made by the scheduler are handed out through the reuse search; a step cannot ask
    // for one by name, whoever its owner is.
    if (part->createdByScheduler) {
        dprintfx(D_NEGOTIATE, "VQ: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n",
                 fn, sid, name);
        vqAddReason("Explicitly requested reusable partition %s. Not allowed.\n", name);
        dprintfx(D_PERF_DETAIL, "schedule_velquon_by_partition: Exiting(%d)\n", __LINE__);
        return -1;
    }
    const string owner = owner_of(step);
    // In mode 1 a reservation is being selected, not a step being started for its owner, so the
    // user list is not consulted.
    if (mode != 1 && !part->checkUser(owner))
        return refuse(vqAddReason("User \"%s\" is not allowed to use requested partition \"%s\".\n",
                                  owner.chars(), name));
    // A control system job without a step attached was started outside this scheduler. When a step
    // is attached, this check passes and the resource test below decides.
    if (!part->controlSystemJob.empty() && !part->step)
        return refuse(vqAddReason("Requested partition %s is busy running an external job %s.\n", name,
                                  part->controlSystemJob.chars()));
    // A small partition lies inside one base partition, so its description must name at least one
    // node card and exactly one base partition before its resources are examined.
    if (part->smallPartition) {
        if (part->nodeCardList.size() == 0)
            return refuse(vqAddReason("Requested small partition \"%s\" has no nodecards assigned.\n", name));
        if (part->bpList.size() != 1)
            return refuse(vqAddReason("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n",
                                      name, part->bpList.size()));
    }
    m->initializeRequirementsOnResources(part);
    // This test comes before the changes made below, so a refusal here leaves the partition's boot
    // type, users and owner as they were.
    if (m->test_schedule_with_requirements(step, part, false, mode, mode == 1) != 0)
        return refuse(
            vqAddReason("Partition \"%s\" needs component that is not usable at the moment.\n", name));
    // An HPC step changes nothing on the partition but its reuse weights. The other types set the
    // boot type, and a partition that is free is also booted here; one in another state is passed
    // on without a boot.
    if (step->_vq_partition_type == VQ_PARTITION_HPC) {
        if (reuseApplies(cl, p->_vq_partition_manager)) part->compute_reuse_weight_vector();
    } else {
        if (part->setPartitionTypeForHTC((vq_partition_type_t)step->_vq_partition_type) != 0)
            return refuse(vqAddReason("Failed to set specified boot type to partition \"%s\".\n", name));
        if (part->partitionState == VQ_PARTITION_FREE) {
            // The order matters: users and owner, then the image, then the creation. The && chain
            // stops at the first failure, so createPartition is not reached with a half-prepared
            // description.
            const bool ok = part->setUsersAndOwner(step->run()._vq_user_list, owner) == 0 &&
                            part->SetImageForHTC() == 0 && part->createPartition() == 0;
            if (!ok)
                return refuse(vqAddReason("Failed to boot partition \"%s\" in the specified mode.\n", name));
            // Recorded after a successful boot, so the step carries the mark just when this
            // placement started the partition in its type.
            step->runPart()._partition_transformed = step->_vq_partition_type;
        }
    }
    // The partition belongs to the manager, so the Accumulator needs a reference of its own: `put`
    // here, not `take`.
    put(acc, part);
    dprintfx(D_NEGOTIATE, "VQ: %s: partition \"%s\" is available for step \"%s\".\n", fn, name, sid);
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_partition: Exiting(%d)\n", __LINE__);
    return 0;
}

// Converts the size into either one small size or a count of base partitions, and passes the
// search on. The caller holds both locks.
int Hard::schedule_velquon_by_size(cmStep *step, Accumulator *acc, int mode) {
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_size: Entered\n");
    const char *sid = step->id().chars();
    cmVqMachine *m = cm::thecm->_vq_machine;
    CvCluster *cl = CvConfigTree::cluster();
    int required = 0, allowed = 0;
    roundSize(m, cl, step->stepVars()->seldom()._vq_size, required, allowed);
    const int V = bpCnodes(m);
    // With 512 c-nodes to a base partition, an allowed size of 128 gives 0, the mark of a small
    // partition, and 1024 gives 2.
    const int nbp = V > 0 ? allowed / V : 0;
    // Beyond refusing oversized requests, this bounds the index into sizeToShapes below by the
    // number of base partitions. With V at 0 the message reports a machine of 0 c-nodes.
    if (V <= 0 || nbp > m->bpCount()) {
        string r = vqAddReason(
            "request more c-nodes than this machine physically contains (step req %d, vq has %d).\n",
            required, V * m->bpCount());
        dprintfx(D_NEGOTIATE, "VQ: schedule_velquon_by_size: step %s %s", sid, r.chars());
        dprintfx(D_PERF_DETAIL, "schedule_velquon_by_size: Exiting(%d)\n", __LINE__);
        return -1;
    }
    int rc;
    if (nbp == 0) {
        dprintfx(
            D_NEGOTIATE,
            "VQ: schedule_velquon_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n",
            sid, required, allowed);
        rc = schedule_velquon_by_small(step, allowed, acc, mode);
    } else {
        std::vector<VqShape> shapes;
        const std::vector<VqShape> &table = m->sizeToShapes[nbp];
        // Rotations of all the shapes in the table go into one list, which is sorted once, so
        // preference runs across shapes and not within each alone. An empty table leads to an
        // empty list, and schedule_velquon_by_shapes then returns -1.
        for (const VqShape &s : table) m->addValidRotationsOf(s, shapes);
        m->sortShapesByRotationPreference(shapes);
        dprintfx(D_NEGOTIATE,
                 "VQ: schedule_velquon_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n", sid,
                 required, allowed, table.empty() ? 0 : table[0].volume() * V);
        rc = schedule_velquon_by_shapes(step, shapes, acc, mode);
    }
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_size: Exiting(%d)\n", __LINE__);
    return rc;
}

// Tries the shapes in the order given and keeps the best partition found. For PREFER_TORUS the
// whole list is tried as TORUS first, and as MESH just when no shape gave a torus: a torus of the
// last shape beats a mesh of the first.
int Hard::schedule_velquon_by_shapes(cmStep *step, std::vector<VqShape> &shapes, Accumulator *acc, int mode) {
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_shapes: Entered\n");
    const int want = step->stepVars()->seldom()._vq_connection;
    const int passes = want == VQ_PREFER_TORUS ? 2 : 1;
    cmVqPartition *best = nullptr;
    bool produced = false;
    for (int pass = 0; pass < passes && !produced; ++pass) {
        const int conn = want == VQ_PREFER_TORUS ? (pass == 0 ? VQ_TORUS : VQ_MESH) : want;
        for (VqShape &s : shapes) {
            if (schedule_velquon_by_shape(step, s, conn, acc, mode) != 0) continue;
            // The Accumulator serves as the output of schedule_velquon_by_shape. Its partition is
            // lifted out with the reference, or the `take` for the next shape would release a
            // candidate that is still being compared.
            cmVqPartition *cur = acc->partition;
            acc->partition = nullptr;
            produced = true;
            // The comparison takes over `cur`, either as the new best or by releasing it. A true
            // result ends this pass, and `produced` prevents the mesh pass.
            if (evaluate_and_compare_velquon_solutions(cur, best, "schedule_velquon_by_shapes")) break;
        }
    }
    int rc = -1;
    if (best) {
        take(acc, best);
        rc = 0;
    } else {
        dprintfx(D_NEGOTIATE, "VQ: schedule_velquon_by_shapes: no free resources available for step %s\n",
                 step->id().chars());
    }
    dprintfx(D_PERF_DETAIL, "schedule_velquon_by_shapes: Exiting(%d)\n", __LINE__);
    return rc;
}

// Tries the combinations of one wiring per dimension for a single shape and leaves the preferred
// partition in the Accumulator. `conn` must already be MESH or TORUS; PREFER_TORUS is split up by
// the caller.
int Hard::schedule_velquon_by_shape(cmStep *step, VqShape &shape, int conn, Accumulator *acc, int mode) {
    enum { kMaxSide = 11 };
    cm *p = cm::thecm;
    cmVqMachine *m = p->_vq_machine;
    CvCluster *cl = CvConfigTree::cluster();
    dprintfx(D_NEGOTIATE, "VQ: schedule_velquon_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", step->id().chars(),
             shape.x, shape.y, shape.z, conn_name(conn));
    // A fixed limit apart from the machine's own size: 12x1x1 is refused here even on a machine 12
    // base partitions long.
    if (shape.x > kMaxSide || shape.y > kMaxSide || shape.z > kMaxSide) {
        dprintfx(
            D_NEGOTIATE,
            "VQ: schedule_velquon_by_shape: shape %dx%dx%d does not fit maximal CV lookup table size %d\n",
            shape.x, shape.y, shape.z, (int)kMaxSide);
        vqAddReason("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x,
                    shape.y, shape.z, (int)kMaxSide);
        return -1;
    }
    // `conn` is an index into sizeToWirings below, so other connection values must stop here.
    if (conn != VQ_MESH && conn != VQ_TORUS) {
        dprintfx(D_NEGOTIATE,
                 "VQ: schedule_velquon_by_shape: don't know how to handle connection %s in this method\n",
                 conn_name(conn));
        vqAddReason("Requested connection %s can not be handled (internal error).\n", conn_name(conn));
        return -1;
    }
    // Every side must lie between 1 and the machine's size in that dimension, since side - 1 picks
    // the list of wirings: a side of 3 reads entry 2.
    if (shape.x < 1 || shape.y < 1 || shape.z < 1 || shape.x > m->sizeInBPs.x() ||
        shape.y > m->sizeInBPs.y() || shape.z > m->sizeInBPs.z()) {
        string r = vqAddReason("shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                               m->sizeInBPs.x(), m->sizeInBPs.y(), m->sizeInBPs.z());
        dprintfx(D_NEGOTIATE, "VQ: schedule_velquon_by_shape: %s", r.chars());
        return -1;
    }
    if (!m->sizeToWirings[conn][0] || !m->sizeToWirings[conn][1] || !m->sizeToWirings[conn][2]) return -1;
    std::vector<cmVqWiring *> &wx = m->sizeToWirings[conn][VQ_DIM_X][shape.x - 1];
    std::vector<cmVqWiring *> &wy = m->sizeToWirings[conn][VQ_DIM_Y][shape.y - 1];
    std::vector<cmVqWiring *> &wz = m->sizeToWirings[conn][VQ_DIM_Z][shape.z - 1];
    for (size_t i = 0; i < wx.size(); ++i)
        dprintfx(D_FULLDEBUG, "VQ: solX[%d]=%s\n", (int)i, wx[i]->toString(false).chars());
    for (size_t i = 0; i < wy.size(); ++i)
        dprintfx(D_FULLDEBUG, "VQ: solY[%d]=%s\n", (int)i, wy[i]->toString(false).chars());
    for (size_t i = 0; i < wz.size(); ++i)
        dprintfx(D_FULLDEBUG, "VQ: solZ[%d]=%s\n", (int)i, wz[i]->toString(false).chars());
    // The same flag goes to check_solution and to setWiring, so what is tested for a reservation's
    // torus is also what the partition is given.
    const bool extra = mode == 1 && conn == VQ_TORUS;
    const bool weigh = reuseApplies(cl, p->_vq_partition_manager);
    cmVqPartition *best = nullptr;
    bool stop = false;
    // Lists of 2, 3 and 4 wirings give up to 24 combinations. `stop` stands in all three
    // conditions because a break would leave the innermost loop alone. An empty list in any
    // dimension means no combination and a result of -1.
    for (size_t a = 0; a < wx.size() && !stop; ++a)
        for (size_t b = 0; b < wy.size() && !stop; ++b)
            for (size_t c = 0; c < wz.size() && !stop; ++c) {
                if (m->check_solution(*wx[a], *wy[b], *wz[c], step, mode, extra) != 0) continue;
                cmVqPartition *cand = new cmVqPartition(m);
                // This reference belongs to the search. The comparison either keeps it with `best`
                // or releases it, so `cand` must not be used after that call.
                cand->get_ref("candidate");
                cand->setWiring(*wx[a], *wy[b], *wz[c], extra);
                // The defaults come first so that the fields set below have the last word.
                cand->setDefaultParameters();
                cand->connection = conn;
                cand->partitionType = step->_vq_partition_type;
                cand->smallPartition = 0;
                cand->shape.set(shape.x, shape.y, shape.z);
                // A 2x2x1 shape with 512 c-nodes to a base partition makes 4 * 512 = 2048.
                cand->size = shape.volume() * bpCnodes(m);
                // Needed before the comparison, which reads an empty vector as "disturbs no
                // reusable partition" and ends the search on it.
                if (weigh) cand->compute_reuse_weight_vector();
                stop = evaluate_and_compare_velquon_solutions(cand, best, "schedule_velquon_by_shape");
            }
    if (!best) return -1;
    take(acc, best);
    return 0;
}

// Takes ownership of `cur`, which must not be null: on return `cur` is null and `best` holds the
// preferred candidate. True tells the caller to stop searching, false that a later candidate might
// still be better.
bool Hard::evaluate_and_compare_velquon_solutions(cmVqPartition *&cur, cmVqPartition *&best,
                                                  const char *caller) {
    CvCluster *cl = CvConfigTree::cluster();
    auto drop = [](cmVqPartition *&x) {
        if (x) x->rel_ref("candidate");
        x = nullptr;
    };
    // Without configured reuse there is nothing to weigh, so the first solution wins, even if
    // weight vectors were computed because reusable partitions exist.
    if (!cl || !cl->vq_partition_reuse()) {
        drop(best);
        best = cur;
        cur = nullptr;
        dprintfx(D_FULLDEBUG, "VQ: %s: solution found!\n", caller);
        return true;
    }
    if (cur->reuseWeightVector.empty()) {
        dprintfx(D_FULLDEBUG, "VQ: %s: cur solution not interfering with reusable partitions! Will use it.\n",
                 caller);
        drop(best);
        best = cur;
        cur = nullptr;
        return true;
    }
    // The first candidate that does interfere is remembered as a fallback while the search goes
    // on.
    if (!best) {
        dprintfx(D_FULLDEBUG, "VQ: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
                 cur->reuse_weight_vector_string().chars());
        best = cur;
        cur = nullptr;
        return false;
    }
    const string c = cur->reuse_weight_vector_string(), b = best->reuse_weight_vector_string();
    // Mind the direction: the call is made on `best`, and true means that `cur` is preferred. On
    // false the earlier candidate stays.
    if (best->compare_reuse_weight_vector(cur)) {
        dprintfx(D_FULLDEBUG, "VQ: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                 c.chars(), b.chars());
        drop(best);
        best = cur;
        cur = nullptr;
    } else {
        dprintfx(D_FULLDEBUG, "VQ: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n",
                 caller, c.chars(), b.chars());
        drop(cur);
    }
    return false;
}
