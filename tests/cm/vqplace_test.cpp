// Placing a step on a simulated Vel Quon machine: the rounding of sizes
// to small partitions and base-partition shapes, named partitions, the
// shape limits, connections, the choice of node cards and quarters inside
// a base partition, reusable partitions and their weights, and the reasons
// a step that cannot be placed shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cm/core/QueueOrder.h"
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/vq/VqManager.h"
#include "tests/support/cm_testutil.h"

namespace {

const char *kAdmin =
    "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
    "vq: type = class\nNo_Class: type = class\n";

class VqPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path + "/machine";
        process = &cmtest::theProcess();
        savedMachine = process->_vq_machine;
        savedManager = process->_vq_partition_manager;
        process->_vq_machine = &m;
        process->_vq_partition_manager = &pm;
        savedScheduler = process->_scheduler;
        process->_scheduler = &hard;
        virtual_spaces().reset();
        virtual_spaces().setSpaceCount(1);
        virtual_spaces().rangeFirst = virtual_spaces().rangeLast = 0;
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        for (cmJob *j : jobs) delete j;
        process->_vq_machine = savedMachine;
        process->_vq_partition_manager = savedManager;
        process->_scheduler = savedScheduler;
        VqManager::deactivateVq();
        virtual_spaces().reset();
        SchedulingReasons::reasons.clear();
    }
    // The machine (size, base partition size) with the lines given, its
    // partitions registered, the busy ones charged and the reusable ones
    // given back, as a pass sees them.
    void machine(const std::string &lines, const std::string &settings = "", const char *size = "2x2x2") {
        ASSERT_TRUE(cmtest::configureIn(
            dir.path, kAdmin, "VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + file + "\n" + settings));
        std::ofstream(file + ".new") << std::string("machine VQ1 ") + size + " 8x8x8\n" + lines;
        rename((file + ".new").c_str(), file.c_str());
        ASSERT_EQ(VqManager::initializeVq(&m), 0);
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
        mgr.cleanPartitionData(&m);
        ASSERT_EQ(pm.loadPartitions(), 0);
        mgr.setupPartitionData(&pm);
        pm.increaseVirtualByReusablePartitions();  // kept for reuse: free in the pass
    }
    cmStep *step(const char *owner = "ann") {
        cmJob *j = static_cast<cmJob *>(cm::allocJob());
        j->set_id(string(("vq" + std::to_string(jobs.size()) + ".job").c_str()));
        j->_owner = owner;
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(j->id() + ".0");
        s->stepVars()->_step_class = "vq";
        s->stepVars()->seldomPart()._vq_connection = VQ_MESH;
        j->addStep(s);
        jobs.push_back(j);
        steps.push_back(s);
        return s;
    }
    // The placement's result; the partition placed in `placed`.
    int place(cmStep *s, int mode = 0) {
        Accumulator acc(1);
        SchedulingReasons::reasons.clear();
        const int rc = hard.schedule_velquon(s, &acc, mode);
        placed = Placed();
        if (acc.partition) {
            cmVqPartition *p = acc.partition;
            placed.id = p->partitionId.chars();
            placed.size = p->size;
            placed.small = p->smallPartition;
            placed.connection = p->connection;
            placed.shape = std::to_string(p->shape.x()) + "x" + std::to_string(p->shape.y()) + "x" +
                           std::to_string(p->shape.z());
            for (int i = 0; i < p->bpList.size(); ++i) placed.bps += std::string(p->bpList[i].chars()) + " ";
            for (int i = 0; i < p->nodeCardList.size(); ++i)
                placed.cards += std::string(p->nodeCardList[i].chars()) + " ";
            for (int i = 0; i < p->ionodeList.size(); ++i)
                placed.ions += std::string(p->ionodeList[i].chars()) + " ";
        }
        return rc;
    }
    bool reason(const std::string &text) {
        for (string &r : SchedulingReasons::reasons)
            if (std::string(r.chars()) == text) return true;
        return false;
    }
    std::string reasons() {
        std::string out;
        for (string &r : SchedulingReasons::reasons) out += r.chars();
        return out;
    }

    struct Placed {
        std::string id, shape, bps, cards, ions;
        int size = 0, small = 0, connection = -1;
    } placed;
    cmtest::TempDir dir{"vqplace"};
    std::string file;
    cm *process = nullptr;
    cmVqMachine *savedMachine = nullptr;
    cmVqPartitionManager *savedManager = nullptr;
    Scheduler *savedScheduler = nullptr;
    cmVqManager mgr;
    cmVqMachine m;
    cmVqPartitionManager pm{&m};
    Hard hard;
    std::vector<cmStep *> steps;  // held by their jobs
    std::vector<cmJob *> jobs;
};

// Sizes: small partitions up to 256, then whole base partitions (512 each)
// in the shapes of the machine; the minimum sizes raise the request.
TEST_F(VqPlace, SizesRoundToSmallPartitionsAndShapes) {
    struct Case {
        int size;
        std::string settings;
        int placedSize;
        int small;
        int bps;
    } cases[] = {{1, "", 16, 1, 1},
                 {16, "", 16, 1, 1},
                 {17, "", 32, 1, 1},
                 {256, "", 256, 1, 1},
                 {257, "", 512, 0, 1},
                 {512, "", 512, 0, 1},
                 {513, "", 1024, 0, 2},
                 {20, "VELQUON_MIN_PARTITION_SIZE = 128\n", 128, 1, 1},
                 // A minimum above 256 rounds the raised requirement.
                 {20, "VELQUON_MIN_PARTITION_SIZE = 600\n", 1024, 0, 2}};
    for (const Case &c : cases) {
        machine("", c.settings);
        cmStep *s = step();
        s->stepVars()->seldomPart()._vq_size = c.size;
        ASSERT_EQ(place(s), 0) << c.size << " " << reasons();
        EXPECT_EQ(placed.size, c.placedSize) << c.size;
        EXPECT_EQ(placed.small, c.small) << c.size;
        EXPECT_EQ((int)std::count(placed.bps.begin(), placed.bps.end(), ' '), c.bps) << c.size;
        EXPECT_EQ(placed.id, "") << c.size;  // the caller names it
    }
    machine("");
    cmStep *s = step();
    s->stepVars()->seldomPart()._vq_size = 8 * 512 + 1;
    EXPECT_EQ(place(s), -1);
    EXPECT_TRUE(
        reason("request more c-nodes than this machine physically contains (step req 4097, vq has 4096).\n"))
        << reasons();
}

TEST_F(VqPlace, ShapesConnectionsAndRequests) {
    machine("");
    struct Case {
        int x, y, z, conn, size;
        int rc;
        const char *reason;
        int placedConn;
    } cases[] = {
        {12, 1, 1, VQ_MESH, 0, -1, "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n",
         -1},
        {11, 1, 1, VQ_MESH, 0, -1, "shape 11x1x1 does not fit machine 2x2x2.\n", -1},
        {2, 1, 1, VQ_TORUS, 0, 0, nullptr, VQ_TORUS},
        {1, 2, 2, VQ_PREFER_TORUS, 0, 0, nullptr, VQ_TORUS},
        {0, 0, 0, VQ_TORUS, 32, -1, "vq_connection=TORUS not supported for small partitions.\n", -1},
        {0, 0, 0, VQ_PREFER_TORUS, 32, 0, nullptr, VQ_MESH},
        {0, 0, 0, VQ_MESH, 0, -1, "Job did not request partition/size/shape\n", -1},
    };
    for (const Case &c : cases) {
        cmStep *s = step();
        s->stepVars()->_vq_shape.set(c.x, c.y, c.z);
        s->stepVars()->seldomPart()._vq_connection = c.conn;
        s->stepVars()->seldomPart()._vq_size = c.size;
        EXPECT_EQ(place(s), c.rc) << c.x << "x" << c.y << "x" << c.z << " size " << c.size << ": "
                                  << reasons();
        if (c.reason) {
            EXPECT_TRUE(reason(c.reason)) << reasons();
        }
        if (c.rc == 0) {
            EXPECT_EQ(placed.connection, c.placedConn) << c.x << " " << c.size;
        }
    }
    // With rotation a 1x1x2 request on a 2x1x1 machine is placed as 2x1x1.
    machine("", "", "2x1x1");
    cmStep *s = step();
    s->stepVars()->_vq_shape.set(1, 1, 2);
    EXPECT_EQ(place(s), -1);
    s->stepVars()->seldomPart()._vq_rotate = 1;
    ASSERT_EQ(place(s), 0) << reasons();
    EXPECT_EQ(placed.shape, "2x1x1");
}

// Named partitions: placed as they are; a reusable (scheduler-made) one,
// another user's booted one, an unknown one and one running an external
// job are refused, each with its reason.
TEST_F(VqPlace, NamedPartitions) {
    machine(
        "partition P1 state=0 bps=R000\n"
        "partition P2 state=2 bps=R001 owner=bob desc=\"Corvane Partition\"\n"
        "partition P3 state=2 bps=R010 owner=bob\n"
        "partition P4 state=2 bps=R011 owner=ann\njob J1 partition=P4 state=2 dbid=7\n");
    Vector<int> dbIds, states;
    mgr.loadJobs(Vector<string>(), dbIds, states);
    mgr.setupPartitionData(&pm);
    struct Case {
        const char *name;
        int rc;
        const char *reason;
    } cases[] = {{"P1", 0, nullptr},
                 {"P2", -1, "Explicitly requested reusable partition P2. Not allowed.\n"},
                 {"P3", -1, "User \"ann\" is not allowed to use requested partition \"P3\".\n"},
                 {"PX", -1, "Requested partition PX not in Kelmor\n"},
                 {"P4", -1, "Requested partition P4 is busy running an external job J1.\n"}};
    for (const Case &c : cases) {
        cmStep *s = step("ann");
        s->stepVars()->seldomPart()._vq_partition = c.name;
        s->stepVars()->seldomPart()._vq_size = 32;  // the name wins
        EXPECT_EQ(place(s), c.rc) << c.name << ": " << reasons();
        if (c.reason) {
            EXPECT_TRUE(reason(c.reason)) << c.name << ": " << reasons();
        }
        if (c.rc == 0) {
            EXPECT_EQ(placed.id, c.name);
        }
    }
    EXPECT_EQ(pm.findPartition(string("PX")), nullptr);
    // For a reservation the owner is not asked.
    cmStep *s = step("ann");
    s->stepVars()->seldomPart()._vq_partition = "P3";
    EXPECT_EQ(place(s, 1), 0) << reasons();
}

// Inside a base partition: partly used base partitions and quarters first;
// 64 c-nodes only as the first or second pair of a quarter; 256 only as
// Q1+Q2 or Q3+Q4; 16 one I/O node of a card with two.
TEST_F(VqPlace, SmallUnitsInsideABasePartition) {
    machine(
        "partition S1 state=2 small=1 groups=32 bps=R100 cards=N01:J00+J01\n"
        "partition S2 state=2 small=1 groups=32 bps=R110 "
        "cards=N00:J00+J01,N01:J00+J01,N02:J00+J01,N03:J00+J01\n");
    struct Case {
        int size;
        const char *bps;
        const char *cards;
    } cases[] = {{32, "R100 ", "N00 "},
                 {64, "R100 ", "N02 N03 "},
                 {128, "R100 ", "N04 N05 N06 N07 "},
                 {256, "R100 ", "N08 N09 N10 N11 N12 N13 N14 N15 "},
                 {16, "R100 ", "N00 "}};
    for (const Case &c : cases) {
        cmStep *s = step();
        s->stepVars()->seldomPart()._vq_size = c.size;
        ASSERT_EQ(place(s), 0) << c.size << ": " << reasons();
        EXPECT_EQ(placed.bps, c.bps) << c.size;
        EXPECT_EQ(placed.cards, c.cards) << c.size;
        EXPECT_EQ(placed.small, 1);
        if (c.size == 16) {
            EXPECT_EQ(placed.ions, "N00-J00 ");
        }
    }
    // The refusals of the busy units are the step's reasons.
    cmStep *s = step();
    s->stepVars()->seldomPart()._vq_size = 64;
    ASSERT_EQ(place(s), 0);
    EXPECT_TRUE(reason("NodeCard \"N01\" of Quarter \"Q1\" of BP \"R100\" is busy.\n")) << reasons();
}

// Nothing free: each base partition's reason.
TEST_F(VqPlace, NothingFreeSaysWhy) {
    machine("bp R000 state=1\npartition B1 state=2 bps=R100\n", "", "2x1x1");
    cmStep *s = step();
    s->stepVars()->seldomPart()._vq_size = 32;
    EXPECT_EQ(place(s), -1);
    EXPECT_TRUE(reason("BP \"R000\" is in DOWN state.\n")) << reasons();
    EXPECT_TRUE(reason("BP \"R100\" is busy.\n")) << reasons();
    EXPECT_TRUE(reason("All BPs are busy and/or drained.\n")) << reasons();
}

// Reuse: a booted, unused, scheduler-made HPC partition of exactly the size
// is taken as it is; the weights of the idle steps' wishes are 5, 4, 3 in
// queue order and 2 for a partition nobody wants.
TEST_F(VqPlace, ReusablePartitionsAndTheirWeights) {
    const std::string corv = " desc=\"Corvane Partition\"\n";
    machine("partition R1 state=2 bps=R000" + corv + "partition R2 state=2 bps=R100" + corv +
                "partition R3 state=2 small=1 groups=32 bps=R010 cards=N00:J00+J01" + corv +
                "partition R4 state=2 small=1 groups=32 bps=R110 cards=N04:J00+J01,N05:J00+J01" + corv,
            "VELQUON_PARTITION_REUSE = true\n");
    std::vector<cmVqPartition *> reusable;
    pm.getReusablePartitions(reusable);
    ASSERT_EQ(reusable.size(), 4u);
    // Reuse needs the exact size: 64 takes R4, 512 one of R1 and R2.
    struct Case {
        int size;
        const char *ids;
    } cases[] = {{64, "R4"}, {32, "R3"}, {300, "R1 R2"}};
    for (const Case &c : cases) {
        cmStep *s = step();
        s->stepVars()->seldomPart()._vq_size = c.size;
        ASSERT_EQ(place(s), 0) << c.size << reasons();
        EXPECT_NE(std::string(c.ids).find(placed.id), std::string::npos) << c.size << " got " << placed.id;
        EXPECT_FALSE(placed.id.empty());
    }
    // A step naming a reusable partition never takes it.
    cmStep *named = step();
    named->stepVars()->seldomPart()._vq_partition = "R3";
    EXPECT_EQ(place(named), -1);

    BTreeManager<cmStep, cmStep> idle(step_prio_compare);
    std::vector<cmStep *> wishes;
    for (int size : {32, 512, 64}) {
        cmStep *s = step();
        s->_job_type = cmStep::JOB_TYPE_VELQUON;
        s->stepVars()->seldomPart()._vq_size = size;
        s->_sysprio = 100 - (int)wishes.size();  // queue order
        wishes.push_back(s);
        ASSERT_EQ(idle.enqueue(s), 1);
    }
    hard.preschedule_velquon_reusable_partitions(idle);
    std::string weights;
    for (const char *id : {"R3", "R1", "R2", "R4"})
        weights +=
            std::to_string(pm.findPartition(string(id)) ? pm.findPartition(string(id))->reuseWeight : -1) +
            " ";
    // R1 and R2 may come in either order from the table: one is wanted.
    const int w1 = pm.findPartition(string("R1"))->reuseWeight,
              w2 = pm.findPartition(string("R2"))->reuseWeight;
    EXPECT_EQ(pm.findPartition(string("R3"))->reuseWeight, 5) << weights;
    EXPECT_EQ(std::max(w1, w2) * 10 + std::min(w1, w2), 42) << weights;
    EXPECT_EQ(pm.findPartition(string("R4"))->reuseWeight, 3) << weights;
    EXPECT_EQ(m.bpByName.lookup(string("R010"))
                  ? (*(*m.bpByName.lookup(string("R010")))->nodeCardByName.lookup(string("N00")))->reuseWeight
                  : 0,
              5);
    for (cmStep *s : wishes) idle.dequeue(s);
}

// A reusable partition is not taken while one of its base partitions is
// drained, nor by a step whose class is unknown (it allows no base
// partition); the drain alone decides when no step is given.
TEST_F(VqPlace, ADrainedOrForbiddenReusablePartitionIsNotReused) {
    machine("partition R1 state=2 bps=R000 desc=\"Corvane Partition\"\n", "VELQUON_PARTITION_REUSE = true\n");
    cmVqPartition *r1 = pm.findPartition(string("R1"));
    ASSERT_NE(r1, nullptr);
    cmVqBP *r000 = *m.bpByName.lookup(string("R000"));
    const struct {
        const char *what;
        bool drained;
        const char *cls;
        bool onDrain;  // for the step; without a step the drain alone
        bool reused;
    } cases[] = {
        {"free to use", false, "vq", false, true},
        {"drained", true, "vq", true, false},
        {"an unknown class", false, "nosuch", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        r000->onDrainList = c.drained;
        cmStep *s = step();
        s->stepVars()->_step_class = c.cls;
        s->stepVars()->seldomPart()._vq_size = 512;
        EXPECT_EQ(r1->isOnDrain(s), c.onDrain);
        EXPECT_EQ(r1->isOnDrain(nullptr), c.drained);
        place(s);
        EXPECT_EQ(placed.id == "R1", c.reused) << placed.id << reasons();
    }
    r000->onDrainList = false;
}

// PREFER_TORUS and a reusable MESH partition of more than 128 c-nodes: a
// new torus is taken when there is one, the reusable partition when only a
// mesh can be made; a MESH step never reuses a TORUS partition, a
// PREFER_TORUS one does.
TEST_F(VqPlace, PreferTorusTakesTheReusableMeshOnlyWithoutANewTorus) {
    const std::string corv = " desc=\"Corvane Partition\"\n";
    const std::string mesh = "partition M2 state=2 connection=0 bps=R000,R100" + corv;
    const std::string torus = "partition T1 state=2 connection=1 bps=R000" + corv;
    struct Case {
        std::string lines;
        int size, connection;
        const char *id;  // "" a new partition
        const char *bps;
    } cases[] = {{mesh, 1024, VQ_PREFER_TORUS, "", "R000 R100 "},
                 {mesh + "wire WX_R100-R000 state=1\n", 1024, VQ_PREFER_TORUS, "M2", "R000 R100 "},
                 {torus, 512, VQ_MESH, "", "R100 "},
                 {torus, 512, VQ_PREFER_TORUS, "T1", "R000 "}};
    for (const Case &c : cases) {
        machine(c.lines, "VELQUON_PARTITION_REUSE = true\n", "2x1x1");
        BTreeManager<cmStep, cmStep> idle(step_prio_compare);
        hard.preschedule_velquon_reusable_partitions(idle);  // weight 2 on the reusable partitions
        cmStep *s = step();
        s->stepVars()->seldomPart()._vq_size = c.size;
        s->stepVars()->seldomPart()._vq_connection = c.connection;
        ASSERT_EQ(place(s), 0) << c.lines << reasons();
        EXPECT_EQ(placed.id, c.id) << c.lines;
        EXPECT_EQ(placed.bps, c.bps) << c.lines;
        if (*c.id == 0 && c.connection == VQ_PREFER_TORUS) {
            EXPECT_EQ(placed.connection, VQ_TORUS) << c.lines;
        }
    }
}

// Reservations: 100 c-nodes hold a 128 c-node small partition (no owner,
// reuse or reservation-inclusion test); a step's own fields come back; a
// reservation moved to a new window checks its own partition by name and
// the entry made for it is gone afterwards.
TEST_F(VqPlace, ReservationsOfCnodesStepsAndTheirOwnPartition) {
    machine("partition S1 state=2 small=1 groups=32 bps=R000 cards=N00:J00+J01\n",
            "VELQUON_PARTITION_REUSE = true\n", "1x1x1");
    cmVqPartition *p = selectVelQuonResourcesForReservation(100, 1000, 4600, nullptr, 4);
    ASSERT_NE(p, nullptr) << reasons();
    EXPECT_EQ(p->size, 128);
    EXPECT_EQ(p->smallPartition, 1);
    EXPECT_EQ(p->nodeCardList.size(), 4);
    EXPECT_EQ(p->nodeCardList[0], "N04");  // Q1 holds S1
    cmReservation r{string("h.1.r")};
    r._vq_partition = p;
    vqDescribeReservationPartition(&r);
    EXPECT_EQ(static_cast<Reservation &>(r)._vq_cnodes, 128);
    EXPECT_EQ(selectVelQuonResourcesForReservation(0, 1000, 4600, nullptr, 4), nullptr);
    EXPECT_EQ(selectVelQuonResourcesForReservation(5000, 1000, 4600, nullptr, 4), nullptr);
    // The reservation's own partition in a new window.
    p->partitionId = "RP1";
    cmVqPartition *again = selectVelQuonResourcesForReservation(0, 2000, 5600, &r, 4);
    ASSERT_NE(again, nullptr) << reasons();
    EXPECT_EQ(again->nodeCardList.size(), 4);
    EXPECT_EQ(pm.findPartition(string("h.1.r")), nullptr);
    again->rel_ref("selectVelQuonResourcesForReservation");
    // A real step: its wall-clock limit and reservation id as they were.
    cmStep *s = step();
    s->_job_type = cmStep::JOB_TYPE_VELQUON;
    s->stepVars()->seldomPart()._vq_size = 64;
    s->stepVars()->_wall_clock_limit.set_hard(600);
    s->_reservation_id = "h.9.r";
    cmVqPartition *q = selectVelQuonResourcesForReservation(s, 1000, 4600, nullptr, 3);
    ASSERT_NE(q, nullptr) << reasons();
    EXPECT_EQ(q->size, 64);
    EXPECT_EQ(s->stepVars()->_wall_clock_limit.hard(), 600);
    EXPECT_EQ(s->_reservation_id, "h.9.r");
    q->rel_ref("selectVelQuonResourcesForReservation");
    // Not a Vel Quon step.
    cmStep *plain = step();
    EXPECT_EQ(selectVelQuonResourcesForReservation(plain, 1000, 4600, nullptr, 3), nullptr);
    r._vq_partition = nullptr;
    p->rel_ref("selectVelQuonResourcesForReservation");
}

// A make or change request whose reservation never takes its partition
// (the request failed after the selection) leaves no reference behind:
// the partition the selection handed it goes with the request.
TEST_F(VqPlace, ARequestEndingWithoutItsReservationReleasesItsPartition) {
    machine("");
    auto released = [](cmVqPartition *p) {
        // The test's reference is the last one when the request let its own go.
        return p->rel_ref("test") == 0;
    };
    {
        SCOPED_TRACE("make");
        auto *make = new MakeReservationInboundTransaction(nullptr, nullptr);
        make->_velquon = true;
        make->_type = 21;
        make->_vq_cnodes = 100;
        make->_setup = 60;
        make->_start = 1060;
        make->_duration = 3540;
        ASSERT_EQ(make->selectVelQuonResources(), 0) << reasons();
        cmVqPartition *p = make->_partition;
        ASSERT_NE(p, nullptr);
        p->get_ref("test");
        delete make;
        EXPECT_TRUE(released(p));
    }
    {
        SCOPED_TRACE("change");
        auto *change = new ChangeReservationInboundTransaction(nullptr, nullptr);
        change->vq_request = true;
        change->change_machine_resources = true;
        change->resource_type = 21;
        change->number_of_vq_cnodes = 100;
        change->begin_time = 1000;
        change->end_time = 4600;
        ASSERT_EQ(change->selectVelQuonResources(), 0) << reasons();
        cmVqPartition *p = change->vq_partition;
        ASSERT_NE(p, nullptr);
        p->get_ref("test");
        delete change;
        EXPECT_TRUE(released(p));
    }
}

// The set-up of a pass takes from the real amounts the partition of each
// reservation set up or active: a recurring one's through its current
// occurrence (the record stays WAITING), which may hold another partition
// than the record, unless the occurrence is left out of scheduling; the
// reservation being changed is left out.
TEST_F(VqPlace, ThePassChargesThePartitionsOfReservationsInUse) {
    machine("");
    cmVqManager *savedVqManager = process->_vq_manager;
    process->_vq_manager = &mgr;
    auto partition = [&](const char *bp) {
        cmVqPartition *q = new cmVqPartition(&m);
        q->partitionId = (std::string("RP_") + bp).c_str();
        q->bpList.insert(string(bp));
        return q;
    };
    cmVqPartition *active = partition("R000"), *occurrence = partition("R100"), *record = partition("R010"),
                  *waiting = partition("R110"), *changed = partition("R001"), *excluded = partition("R101");
    std::vector<cmReservation *> filed;
    auto file = [&](const char *id, int state, cmVqPartition *q) {
        cmReservation *r = new cmReservation(string(id));
        r->get_ref("test");
        r->_state = state;
        r->_vq_partition = q;
        EXPECT_EQ(process->global_reservation_path.enqueue(r, &r->_id), 1);
        filed.push_back(r);
        return r;
    };
    file("h.1.r", cmReservation::ACTIVE, active);
    std::vector<cmReservation *> occurrences;
    auto recurring = [&](const char *id, cmVqPartition *own, cmVqPartition *current) {
        cmReservation *rec = file(id, cmReservation::WAITING, own);
        rec->_recurring = true;
        cmReservation *occ = new cmReservation(string(id) + ".3");
        occ->get_ref("test");  // the reservation's reference
        occ->_occurrence_id = 3;
        occ->_is_occurrence = true;
        occ->_state = cmReservation::SETUP;
        occ->_vq_partition = current;
        rec->_current_occurrence = occ;
        occurrences.push_back(occ);
        return rec;
    };
    recurring("h.2.r", record, occurrence);
    recurring("h.5.r", nullptr, excluded)->_include_first_occurrence = false;
    file("h.3.r", cmReservation::WAITING, waiting);
    file("h.4.r", cmReservation::ACTIVE, changed);

    string skip("h.4.r");
    hard.initializeVelQuonResources(&skip);
    const struct {
        const char *bp;
        int reserved;
    } cases[] = {{"R000", 1}, {"R100", 1}, {"R010", 0}, {"R110", 0}, {"R001", 0}, {"R101", 0}};
    for (const auto &c : cases) {
        cmVqBP **b = m.bpByName.lookup(string(c.bp));
        ASSERT_NE(b, nullptr) << c.bp;
        EXPECT_EQ((*b)->reservedExclusive.getReal(), c.reserved) << c.bp;
    }

    for (cmReservation *r : filed) {
        process->global_reservation_path.dequeue(&r->_id);
        r->_vq_partition = nullptr;
    }
    for (cmReservation *o : occurrences) o->_vq_partition = nullptr;
    for (cmReservation *r : filed) r->rel_ref("test");
    for (cmVqPartition *q : {active, occurrence, record, waiting, changed, excluded}) delete q;
    process->_vq_manager = savedVqManager;
}

}  // namespace
