// A partition's life in a simulated control system: its id, its
// definition from wirings (read back as the control system stored it),
// boot, freeing and removal as the call log shows them, duplicate and
// renamed ids, owner, users, high-throughput types and images, and the
// components a small partition writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"
#include "tests/support/cm_testutil.h"
#include "tests/support/capture_testutil.h"

namespace {

class VqLife : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path + "/machine";
        ASSERT_TRUE(cmtest::configureIn(dir.path, cmtest::kDefaultStanzas,
                                        "VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + file + "\n"));
        VqManager::deactivateVq();
        virtual_spaces().reset();
        cmVqPartition::resetPartitionIDCounter();
    }
    void TearDown() override { virtual_spaces().reset(); }

    void machine(const std::string &lines,
                 const std::string &head = "machine VQ1 2x2x2 8x8x8 image1=ml image5=cn image6=io") {
        std::ofstream(file + ".new") << head + "\n" + lines;
        rename((file + ".new").c_str(), file.c_str());
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    }
    std::string calls() {
        std::ifstream in(file + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int count(const std::string &what) {
        std::string t = calls();
        int n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
    cmVqWiring *wiring(vq_connection_t c, vq_switch_dimension_t d, int k) {
        return m.sizeToWirings[c][d][k - 1].empty() ? nullptr : m.sizeToWirings[c][d][k - 1][0];
    }
    // A new partition of the scheduler wired x by y by z base partitions
    // (the first wiring of each size), preset, under a new id.
    cmVqPartition *wired(int x, int y, int z, vq_connection_t c = VQ_MESH) {
        cmVqPartition *p = new cmVqPartition(&m);
        p->get_ref("test");
        cmVqWiring *wx = wiring(c, VQ_DIM_X, x), *wy = wiring(c, VQ_DIM_Y, y), *wz = wiring(c, VQ_DIM_Z, z);
        EXPECT_TRUE(wx && wy && wz);
        if (!wx || !wy || !wz) return p;
        p->setWiring(*wx, *wy, *wz, false);
        p->connection = c;
        p->setDefaultParameters();
        char *id = cmVqPartition::generatePartitionID();
        p->partitionId = id;
        free(id);
        return p;
    }

    cmtest::TempDir dir{"vqlife"};
    std::string file;
    cmVqManager mgr;
    cmVqMachine m;
    cmVqPartitionManager pm{&m};
};

TEST(VqPartitionId, TimeAndCounterMakeSixteenCharacters) {
    cmVqPartition::resetPartitionIDCounter();
    struct tm t = {};
    t.tm_year = 108;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        char *id = cmVqPartition::generatePartitionID(when);
        ids.push_back(id);
        free(id);
    }
    EXPECT_EQ(ids[0], "CV08030405060701");
    EXPECT_EQ(ids[98], "CV08030405060799");
    EXPECT_EQ(ids[99], "CV08030405060701");
    for (const std::string &id : ids) EXPECT_EQ(id.size(), 16u);
}

// The whole life as the control system sees it: defined with the wired
// base partitions, switches and the daemon's user as owner, read back
// and registered; booted; freed; the definition removed.
TEST_F(VqLife, DefinedBootedFreedAndRemoved) {
    machine("");
    cmVqPartition *p = wired(2, 1, 1);
    ASSERT_EQ(p->bpList.size(), 2);
    EXPECT_EQ(p->partitionWires.size(), 1u);
    const string id = p->partitionId;
    ASSERT_EQ(p->addPartition(nullptr), 0);
    EXPECT_EQ(count("rm_add_partition " + std::string(id.chars()) + " rc=0"), 1) << calls();
    EXPECT_TRUE(p->existsInControlSystem);
    EXPECT_TRUE(p->createdByScheduler);
    EXPECT_EQ(p->partitionState, VQ_PARTITION_FREE);
    EXPECT_EQ(p->size, 1024);
    EXPECT_EQ(p->shape.x() * 100 + p->shape.y() * 10 + p->shape.z(), 211);
    EXPECT_EQ(p->mloaderImage, "ml");
    EXPECT_EQ(pm.findPartition(id), p);
    ASSERT_EQ(p->createPartition(), 0);
    EXPECT_EQ(count("pm_create_partition " + std::string(id.chars()) + " rc=0"), 1);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->partitionState, VQ_PARTITION_READY);
    ASSERT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_FALSE(p->inService);
    EXPECT_EQ(count("pm_destroy_partition " + std::string(id.chars()) + " rc=0"), 1);
    // Free on both sides: no second shutdown.
    p->partitionState = VQ_PARTITION_FREE;
    p->destroyed = false;
    ASSERT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_EQ(count("pm_destroy_partition"), 1);
    ASSERT_EQ(p->removePartition(), 0);
    EXPECT_EQ(count("rm_remove_partition " + std::string(id.chars()) + " rc=0"), 1);
    EXPECT_NE(p->loadResources(), 0);
    EXPECT_EQ(p->destroyPartition(), 1);  // nothing left to read
    p->rel_ref("test");
}

// Duplicates: a new id each time, nine retries; an id the control system
// changes is taken and registered under the new id at once.
TEST_F(VqLife, DuplicateAndRenamedIds) {
    struct Case {
        std::string fault;
        int rc;
        int duplicates;
    } cases[] = {{"fault call=rm_add_partition rc=-6 times=2\n", 0, 2},
                 {"fault call=rm_add_partition rc=-6 times=10\n", 1, 10},
                 {"fault call=rm_add_partition rc=-6 times=9\n", 0, 9}};
    for (const Case &c : cases) {
        machine(c.fault);
        testutil::LogCapture log(D_ALWAYS | D_VELQUON, true);
        cmVqPartition *p = wired(1, 1, 1);
        const string first = p->partitionId;
        EXPECT_EQ(p->addPartition(nullptr), c.rc) << c.fault;
        EXPECT_EQ(log.count("is a duplicate, num_retries="), c.duplicates) << c.fault;
        EXPECT_TRUE(
            log.saw("VQ: PT: partition ID " + std::string(first.chars()) + " is a duplicate, num_retries=9"));
        if (c.rc == 0) {
            EXPECT_NE(p->partitionId, first);
            EXPECT_EQ(pm.findPartition(p->partitionId), p);
            EXPECT_EQ(p->removePartition(), 0);
        } else {
            EXPECT_TRUE(log.saw("num_retries=0"));
            EXPECT_EQ(pm.findPartition(p->partitionId), nullptr);
        }
        pm.removePartition(p->partitionId);
        p->rel_ref("test");
    }
    machine("fault call=rm_add_partition rename=PNEW\n");
    cmStep *step = new cmStep();
    step->set_id(string("h.1.0"));
    testutil::LogCapture log(D_ALWAYS, true);
    cmVqPartition *p = wired(1, 1, 1);
    const string old = p->partitionId;
    pm.registerPartition(p);  // as the scheduler registered it
    ASSERT_EQ(p->addPartition(step), 0);
    EXPECT_EQ(p->partitionId, "PNEW");
    EXPECT_TRUE(log.saw("CV: VQ: Step h.1.0: partition ID: new=PNEW old=" + std::string(old.chars())));
    EXPECT_EQ(pm.findPartition(string("PNEW")), p);
    EXPECT_EQ(pm.findPartition(old), nullptr);
    // The clean-up leaves the free definition alone while it is registered.
    pm.garbageCollector();
    EXPECT_EQ(p->loadResources(), 0);
    pm.removePartition(string("PNEW"));
    p->rel_ref("test");
    delete step;
}

// High-throughput types at definition: LINUX_SMP without its images
// defines nothing; type 5 gets no option letter; type 7 is refused but
// the partition is defined; type 2 sets "d".
TEST_F(VqLife, HighThroughputTypesAtDefinition) {
    machine("");
    cmStep *step = new cmStep();
    step->set_id(string("h.2.0"));
    struct Case {
        int type;
        int rc;
        int added;
        int partitionType;
    } cases[] = {
        {VQ_PARTITION_HTC_LINUX_SMP, 1, 0, -1}, {5, 0, 1, 0}, {7, 0, 1, 0}, {VQ_PARTITION_HTC_DUAL, 0, 1, 2}};
    for (const Case &c : cases) {
        step->_vq_partition_type = c.type;
        const int before = count("rm_add_partition");
        testutil::LogCapture log(D_ALWAYS, true);
        cmVqPartition *p = wired(1, 1, 1);
        EXPECT_EQ(p->addPartition(step), c.rc) << c.type;
        EXPECT_EQ(count("rm_add_partition") - before, c.added) << c.type;
        if (c.type == 7) {
            EXPECT_TRUE(log.saw("VQ: ERROR - The partition type NAV is invalid."));
        }
        if (c.type == VQ_PARTITION_HTC_LINUX_SMP) {
            EXPECT_TRUE(log.saw("does not contain all required parameter."));
        }
        if (c.added) {
            EXPECT_EQ(p->partitionType, c.partitionType) << c.type;
            EXPECT_EQ(p->removePartition(), 0);
        }
        pm.removePartition(p->partitionId);
        p->rel_ref("test");
    }
    delete step;
}

// Users and owner on a booted partition; a free one lets anybody in.
TEST_F(VqLife, UsersAndOwner) {
    machine(
        "partition P1 state=2 bps=R000 owner=ann users=bob,cy desc=\"Corvane Partition\"\n"
        "partition P2 state=0 bps=R001 owner=ann desc=\"Corvane Partition\"\n");
    cmVqPartition *p = new cmVqPartition(&m);
    p->get_ref("test");
    p->partitionId = "P1";
    ASSERT_EQ(p->loadResources(), 0);
    struct {
        const char *user;
        bool ok;
    } checks[] = {{"ann", true}, {"bob", true}, {"dan", false}};
    for (auto &c : checks) EXPECT_EQ(p->checkUser(string(c.user)), c.ok) << c.user;
    EXPECT_EQ(p->setUser(string("bob")), 0);  // already allowed: nothing changes
    EXPECT_EQ(p->userList.size(), 2);
    EXPECT_EQ(p->setUser(string("dan")), 0);
    ASSERT_EQ(p->userList.size(), 1);
    EXPECT_EQ(p->userList[0], "dan");
    EXPECT_EQ(p->addUser(string("eve")), 0);
    EXPECT_EQ(p->addUser(string("eve")), 0);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->userList.size(), 2);  // dan and eve in the control system
    EXPECT_EQ(p->setOwner(string("fay")), 0);
    EXPECT_EQ(p->ClearUsers(), 0);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->userList.size(), 0);
    EXPECT_EQ(p->owner, "fay");
    // Not free: no type change.
    EXPECT_EQ(p->setPartitionTypeForHTC(VQ_PARTITION_HTC_SMP), 1);
    cmVqPartition *q = new cmVqPartition(&m);
    q->get_ref("test");
    q->partitionId = "P2";
    ASSERT_EQ(q->loadResources(), 0);
    EXPECT_TRUE(q->checkUser(string("anybody")));
    EXPECT_EQ(q->setPartitionTypeForHTC((vq_partition_type_t)9), 1);
    EXPECT_EQ(q->partitionType, VQ_PARTITION_HPC);
    EXPECT_EQ(q->setPartitionTypeForHTC(VQ_PARTITION_HTC_VN), 0);
    ASSERT_EQ(q->loadResources(), 0);
    EXPECT_EQ(q->partitionType, VQ_PARTITION_HTC_VN);
    // A record that cannot be read is a failure.
    cmVqPartition gone(&m);
    gone.partitionId = "NOPE";
    EXPECT_EQ(gone.ClearUsers(), 1);
    EXPECT_EQ(gone.setPartitionTypeForHTC(VQ_PARTITION_HTC_SMP), 1);
    p->rel_ref("test");
    q->rel_ref("test");
}

// Boot images by the option letter: "L" takes the Linux SMP images, any
// other letter the HTC images; Linux SMP without them fails.
TEST_F(VqLife, BootImagesByOptionLetter) {
    machine("partition P1 state=0 bps=R000 option=L\npartition P2 state=0 bps=R001 option=s\n",
            "machine VQ1 2x2x2 8x8x8 image1=ml image5=cn image6=io image7=lm image8=lc image9=li");
    struct {
        const char *id;
        const char *images;
    } cases[] = {{"P1", "lm lc li"}, {"P2", "ml cn io"}};
    for (auto &c : cases) {
        cmVqPartition p(&m);
        p.partitionId = c.id;
        ASSERT_EQ(p.SetImageForHTC(), 0) << c.id;
        ASSERT_EQ(p.loadResources(), 0);
        EXPECT_EQ(std::string((p.mloaderImage + " " + p.cnLoadImage + " " + p.ioLoadImage).chars()),
                  c.images);
    }
}

TEST_F(VqLife, LinuxImagesMissing) {
    machine("partition P1 state=0 bps=R000 option=l\n");
    cmVqPartition p(&m);
    p.partitionId = "P1";
    EXPECT_EQ(p.SetImageForHTC(), 1);
}

// Small partitions: a 16 c-node one names its I/O node, a 64 c-node one
// two cards and no I/O node; both are read back as defined.
TEST_F(VqLife, SmallPartitionsWriteTheirCards) {
    machine("");
    struct {
        int size;
        std::vector<const char *> cards;
        const char *ion;
        int ionodes;
    } cases[] = {{16, {"N04"}, "N04-J01", 1}, {64, {"N08", "N09"}, nullptr, 4}};
    for (auto &c : cases) {
        cmVqPartition *p = new cmVqPartition(&m);
        p->get_ref("test");
        p->bpList.insert(string("R000"));
        p->partitionBPs.push_back(*m.bpByName.lookup(string("R000")));
        for (const char *n : c.cards) p->nodeCardList.insert(string(n));
        if (c.ion) p->ionodeList.insert(string(c.ion));
        p->smallPartition = 1;
        p->size = c.size;
        p->setDefaultParameters();
        char *id = cmVqPartition::generatePartitionID();
        p->partitionId = id;
        free(id);
        ASSERT_EQ(p->addPartition(nullptr), 0) << c.size;
        EXPECT_EQ(p->smallPartition, 1);
        EXPECT_EQ(p->nodeCardList.size(), (int)c.cards.size());
        EXPECT_EQ(p->ionodeCount, c.ionodes) << c.size;
        if (c.ion) {
            ASSERT_EQ(p->ionodeList.size(), 1);
            EXPECT_EQ(p->ionodeList[0], c.ion);
        }
        EXPECT_EQ(p->size, c.size);
        pm.removePartition(p->partitionId);
        p->rel_ref("test");
    }
}

}  // namespace
