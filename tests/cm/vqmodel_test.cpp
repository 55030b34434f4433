// The negotiator's model of the Vel Quon machine over simulated control
// systems written here: building and refreshing it (and building it again
// when the machine changed), the base partitions' states, node cards,
// quarters and smallest partitions, the orders along the cable rings,
// inconsistent cabling, the shapes and their rotations, refused builds,
// the drain file, the control system's jobs and the job counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cm/vq/QueryVelQuon.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/Step.h"
#include "tests/support/cm_testutil.h"
#include "tests/cm/vq_testutil.h"

namespace {

// Gives one hex digit for a coordinate. It indexes a 16-character literal, so v must be 0 to 15.
// The ring test joins three of these after "R" to form a base partition's id.
std::string hex(int v) { return std::string(1, "0123456789ABCDEF"[v]); }

// Each test writes a control file with machine(), then loads it through mgr into a cmVqMachine it
// declares itself. A fresh machine object makes the load a build; passing the same one again makes
// it a refresh, unless the model no longer fits the file.
class VqModel : public ::testing::Test {
  protected:
    // The path must be set before configure(), which writes it into the configuration.
    void SetUp() override {
        file = dir.path + "/machine";
        configure(true);
        unsetenv("CV_BP_DRAIN_FILE");
    }
    // The environment belongs to the whole process, and the drain test ends with the variable
    // still set, so it is cleared here as well as in SetUp.
    void TearDown() override { unsetenv("CV_BP_DRAIN_FILE"); }
    // Can be called again inside a test to switch support off and on. It writes the configuration
    // and then deactivates, so a control system loaded earlier is not carried over to the next
    // load.
    void configure(bool enabled) {
        ASSERT_TRUE(cmtest::configureIn(dir.path, cmtest::kDefaultStanzas,
                                        std::string("VELQUON_ENABLED = ") + (enabled ? "true" : "false") +
                                            "\nVELQUON_CONTROL_FILE = " + file + "\n"));
        // Each test loads its own file afresh.
        VqManager::deactivateVq();
    }
    // Replaces the control file by writing a new one and renaming it over the old. The stream is a
    // temporary that lives until the end of the whole expression, past the rename, so the text is
    // sure to be complete only once this helper returns.
    void machine(const std::string &text) {
        std::ofstream(file + ".new") << text, rename((file + ".new").c_str(), file.c_str());
    }
    // The lookup gives a pointer to the table's entry, itself a pointer, or null for an unknown
    // id. Most callers use the result unchecked, so they must name a base partition that the
    // machine has.
    cmVqBP *bp(cmVqMachine &m, const char *id) {
        cmVqBP **b = m.bpByName.lookup(string(id));
        return b ? *b : nullptr;
    }

    cmtest::TempDir dir{"vqmodel"};
    std::string file;
    // One manager serves all loads of a test, so its job tables and job counters carry over from
    // one step to the next. Tests do not share it, because gtest builds a new fixture for each.
    cmVqManager mgr;
};

// Four loads of one model: a first build, a refresh in place, and two rebuilds, one caused by a
// changed wire count and one by a node card found missing during the refresh.
TEST_F(VqModel, TheQueryModelHoldsTheMachineAndRefreshesFromTheFile) {
    machine("machine VQ1 2x2x2 8x8x8\nbp R111 state=1 memory=2\n");
    cmVqMachine m;
    EXPECT_FALSE(m.initialized);
    // Three sides are packed into one number so that a single check covers them: 1x1x1 gives 111.
    // This is unambiguous while each side is a single digit.
    EXPECT_EQ(m.bpsPerUnit.x() * 100 + m.bpsPerUnit.y() * 10 + m.bpsPerUnit.z(), 111);
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    EXPECT_TRUE(m.initialized);
    EXPECT_TRUE(CvConfigTree::cluster()->vq_active());
    EXPECT_EQ(m.name, "VQ1");
    EXPECT_EQ(m.sizeInBPs.x() * 100 + m.sizeInBPs.y() * 10 + m.sizeInBPs.z(), 222);
    EXPECT_EQ(m.bpSize.x() * 100 + m.bpSize.y() * 10 + m.bpSize.z(), 888);
    EXPECT_EQ(m.sizeInUnits.x() * 100 + m.sizeInUnits.y() * 10 + m.sizeInUnits.z(), 222);
    ASSERT_EQ(m.bps.size(), 8u);
    std::vector<std::string> ids;
    for (VqBP *b : m.bps) ids.push_back(b->bpId.chars());
    // The order is x fastest, then y, then z, with the three digits of an id being x, y and z.
    // Other checks in this file rely on this order when they list base partitions.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}));
    // Three switches for each of the 8 base partitions make 24. The wire count of 24 is what the
    // later reload with an extra wire is compared with.
    EXPECT_EQ(m.switches.size(), 24u);
    EXPECT_EQ(m.wires.size(), 24u);
    EXPECT_EQ(m.min_vq_partition, 16);
    // Shape and wire-index tables belong to the scheduling setup; a query load leaves them null,
    // so code working on a query model must not index them.
    EXPECT_EQ(m.sizeToShapes, nullptr);
    EXPECT_EQ(m.wireIndexToWire_X, nullptr);
    // This pointer, and n05 below, are used again after the next load, which is valid because that
    // load updates the objects in place. After a rebuild, base partitions have to be looked up
    // again, as is done for R010.
    cmVqBP *r111 = bp(m, "R111");
    ASSERT_NE(r111, nullptr);
    EXPECT_EQ(m.bpAt(1, 1, 1), r111);
    EXPECT_EQ(r111->state, VQ_BP_DOWN);
    EXPECT_EQ(r111->get_real_memory(), 1024);
    EXPECT_EQ(r111->ionodeCount, 32);
    EXPECT_EQ(r111->nodeCards.size(), 16u);
    for (cmVqQuarter &q : r111->quarters) EXPECT_EQ(q.nodeCards.size(), 4u);
    cmVqNodeCard *n05 = *r111->nodeCardByName.lookup(string("N05"));
    EXPECT_EQ(n05->displayName, "R111-N05");
    // Cards fill the quarters four at a time: N05 is in quarter 5 / 4 = 1, counted from 0.
    EXPECT_EQ(n05->parentQuarter, &r111->quarters[1]);
    // 32 I/O nodes over 16 cards give two per card, J00 and J01.
    ASSERT_EQ(n05->ionodeVector.size(), 2u);
    EXPECT_EQ(n05->ionodeVector[1]->displayName, "R111-N05-J01");

    // A state edited in the file shows at the next load, in place.
    machine(
        "machine VQ1 2x2x2 8x8x8\nbp R000 state=1\nbp R111 partition=P7 pstate=3\nnodecard R111 N05 "
        "state=1\n");
    // Remembering the address lets the next check tell a refresh from a rebuild, which the values
    // alone would not show.
    VqBP *first = m.bps[0];
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    EXPECT_EQ(m.bps[0], first);
    EXPECT_EQ(bp(m, "R000")->state, VQ_BP_DOWN);
    // The new file no longer gives R111 a state, so it goes back to up: a refresh takes the
    // control system's present value and does not keep the old one.
    EXPECT_EQ(r111->state, VQ_BP_UP);
    EXPECT_EQ(r111->currentPartitionId, "P7");
    EXPECT_EQ(r111->currentPartitionState, VQ_PARTITION_BUSY);
    EXPECT_EQ(n05->state, VQ_NODE_CARD_DOWN);

    // A wire added: the model no longer matches and is built again.
    machine("machine VQ1 2x2x2 8x8x8\nwire WNEW from=X_R000:S2 to=X_R100:S3\n");
    // This capture stays open for the rest of the test, so a later check has to look for a message
    // that this load does not write.
    testutil::LogCapture log(D_ALWAYS, true);
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0) << log.text();
    EXPECT_TRUE(log.saw("VQ: orig wire count 24 doesn't match 25 from control system. Must re-init!"))
        << log.text();
    EXPECT_TRUE(log.saw("resources have changed. Must wipe old info and re-init!"));
    EXPECT_EQ(m.wires.size(), 25u);
    EXPECT_NE(m.wireByName.lookup(string("WNEW")), nullptr);

    // A node card the model lacks, met by a refresh: built again.
    machine(
        "machine VQ1 2x2x2 8x8x8\nwire WNEW from=X_R000:S2 to=X_R100:S3\nnodecard R010 N16 quarter=4 "
        "ionodes=1\n");
    // The wire count is still 25, so the comparison of wires finds nothing. The extra card is
    // noticed when the refresh looks for it by name in the model.
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    EXPECT_TRUE(log.saw("failed to locate nodecard N16! Must re-init.")) << log.text();
    cmVqBP *r010 = bp(m, "R010");
    cmVqNodeCard **n16 = r010->nodeCardByName.lookup(string("N16"));
    ASSERT_NE(n16, nullptr);
    // The quarters are numbered 0 to 3, so quarter=4 names none of them. The card is still kept
    // and counted by the base partition, but it has no parent quarter and the four quarters keep
    // four cards each.
    EXPECT_EQ((*n16)->parentQuarter, nullptr);
    for (cmVqQuarter &q : r010->quarters) EXPECT_EQ(q.nodeCards.size(), 4u);
    EXPECT_EQ(r010->nodeCards.size(), 17u);
    EXPECT_EQ(r010->state, VQ_BP_ERROR);  // 17 node cards, not 16
}

// The machine has a single base partition, so the smallest partition of the machine must equal
// that of R000, and both are checked against the same number.
TEST_F(VqModel, BasePartitionStatesAndSmallestPartitions) {
    // Node card lines for every card of R000 with `ionodes` I/O nodes in
    // total, spread one per card from N00.
    auto ionodes = [](int total) {
        std::string s;
        // Each card gets total / 16 I/O nodes and the first total % 16 cards get one more. For 31
        // that is two on N00 to N14 and one on N15; for 48 it is three on each card.
        for (int i = 0; i < 16; ++i)
            s += "nodecard R000 N" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                 " ionodes=" + std::to_string(total / 16 + (i < total % 16 ? 1 : 0)) + "\n";
        return s;
    };
    // The rows sit on both sides of the limits: 3 I/O nodes allow nothing below the full 512
    // c-nodes, 4 allow 128, 8 allow 64, 31 still give 32, and 32 reach 16. More than 32 go no
    // lower. Removing a card leaves 15 x 2 = 30 I/O nodes, hence 32. A missing base partition
    // still has its minimum worked out.
    struct Case {
        std::string lines;
        int state, ionodes, min_size;
    } cases[] = {
        {"", VQ_BP_UP, 32, 16},
        {"nodecard R000 N15 remove\n", VQ_BP_ERROR, 30, 32},  // 2010 reads 15
        {"bp R000 state=2\n", VQ_BP_MISSING, 32, 16},
        {ionodes(3), VQ_BP_UP, 3, 512},
        {ionodes(4), VQ_BP_UP, 4, 128},
        {ionodes(8), VQ_BP_UP, 8, 64},
        {ionodes(31), VQ_BP_UP, 31, 32},
        {ionodes(32), VQ_BP_UP, 32, 16},
        {ionodes(48), VQ_BP_UP, 48, 16},
    };
    for (const Case &c : cases) {
        machine("machine VQ1 1x1x1 8x8x8\n" + c.lines);
        // A new model for each row, so that each load is a full build and nothing stays from the
        // row before.
        cmVqMachine m;
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0) << c.lines;
        cmVqBP *b = bp(m, "R000");
        EXPECT_EQ(b->state, c.state) << c.lines;
        EXPECT_EQ(b->ionodeCount, c.ionodes) << c.lines;
        EXPECT_EQ(b->minPartitionSize, c.min_size) << c.lines;
        EXPECT_EQ(m.min_vq_partition, c.min_size) << c.lines;
    }
}

// Two coordinates are in play. The location is what the control system reports; the position is
// the place along the cable ring, by which the BPs array is indexed. The test checks the mapping
// in both directions.
TEST_F(VqModel, BasePartitionsAreOrderedAlongTheRings) {
    // With split=1 the order alternates between the two ends of the ring. For eight it runs 0, 1,
    // 7, 2, 6, 3, 5 and ends at 4. Rings of one or two keep their plain order. The last row logs
    // the split-wire error, falls back to plain order and still loads.
    struct Case {
        const char *machine;
        std::vector<int> order;  // control-system x of the base partitions at positions 0, 1, ...
        bool split_error;
    } cases[] = {
        {"machine V 8x1x1 8x8x8 split=1\n", {0, 1, 7, 2, 6, 3, 5, 4}, false},
        {"machine V 5x1x1 8x8x8 split=1\n", {0, 1, 4, 2, 3}, false},
        {"machine V 2x2x1 8x8x8\n", {0, 1}, false},
        {"machine V 1x2x2 8x8x8\n", {0}, false},
        {"machine V 4x1x2 8x8x8\n", {0, 1, 2, 3}, true},  // a ring without a two-way pair
    };
    for (const Case &c : cases) {
        machine(c.machine);
        cmVqMachine m;
        testutil::LogCapture log(D_ALWAYS, true);
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0) << c.machine << log.text();
        std::vector<int> got;
        // The first sizeInBPs.x() entries of BPs are the X line at y = 0 and z = 0, so this reads
        // the locations in position order.
        for (int x = 0; x < m.sizeInBPs.x(); ++x) got.push_back(m.BPs[x]->location.x());
        EXPECT_EQ(got, c.order) << c.machine;
        EXPECT_EQ(log.saw("split wires incorrectly configured"), c.split_error) << c.machine;
        // Every base partition is found by its location and knows its position.
        for (int z = 0; z < m.sizeInBPs.z(); ++z)
            for (int y = 0; y < m.sizeInBPs.y(); ++y)
                for (int x = 0; x < m.sizeInBPs.x(); ++x) {
                    // bpAt takes a location, unlike BPs, which takes a position. Mixing them up
                    // goes unnoticed on machines where both orders agree, which is why the split
                    // rings are in the table.
                    cmVqBP *b = m.bpAt(x, y, z);
                    ASSERT_NE(b, nullptr);
                    EXPECT_EQ(b->bpId, ("R" + hex(x) + hex(y) + hex(z)).c_str());
                    const Size3D &p = b->position;
                    // The index runs x first, then y, then z. On the 4x1x2 machine, position 1,0,1
                    // is entry 1 + 4 * (0 + 1 * 1) = 5.
                    EXPECT_EQ(m.BPs[p.x() + m.sizeInBPs.x() * (p.y() + m.sizeInBPs.y() * p.z())], b);
                    // The expected position is the place of x in the order list: in the ring of
                    // eight, location 7 stands at position 2.
                    EXPECT_EQ(p.x(), (int)(std::find(c.order.begin(), c.order.end(), x) - c.order.begin()));
                }
        // Each X line holds its ring wires in position order.
        std::vector<cmVqWire *> &line = m.wireIndexToWire_X[0][0];
        for (size_t i = 0; i < line.size(); ++i) EXPECT_EQ(line[i]->lineIndex, (int)i);
        // Neighbours may compare equal, so the check is that no wire is less than the one before
        // it, not that each is strictly greater.
        for (size_t i = 1; i < line.size(); ++i) EXPECT_FALSE(*line[i] < *line[i - 1]) << c.machine;
        EXPECT_EQ(m.BPs[0]->getSwitch(VQ_DIM_Y)->bp, m.BPs[0]);
    }
}

// The scheduling setup links wires to switches and base partitions and so meets the bad line. A
// failed build must leave the model empty, so that a later load starts from nothing.
TEST_F(VqModel, InconsistentCablingFailsTheBuildAndTheNextLoadBuildsAgain) {
    struct Case {
        const char *line;
        const char *message;
        int rc;
    } cases[] = {
        {"wire WBAD from=R000:0 to=R100:1\n", "connects BP R000 to BP R100. Illegal to connect two BPs.", 4},
        {"wire WBAD from=X_R000:0 to=Y_R100:1\n", "connects switch=X_R000 dim=0 to switch=Y_R100 dim=1", 4},
        {"wire WBAD from=X_R000:0 to=Q_R100:1\n", "toComponentId Q_R100 is not found in bp/switch hash.", 1},
        {"switch S9 bp=R999 dim=0\n", "bp R999 assigned to switch S9 is not found in bp hash.", 1},
    };
    for (const Case &c : cases) {
        machine(std::string("machine VQ1 2x1x1 8x8x8\n") + c.line);
        cmVqMachine m;
        testutil::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 1) << c.line;
        EXPECT_TRUE(log.saw(c.message)) << log.text();
        EXPECT_FALSE(m.initialized);
        EXPECT_TRUE(m.bps.empty());
        EXPECT_EQ(m.BPs, nullptr);
        // The query model does not link components: it loads.
        cmVqMachine q;
        EXPECT_EQ(mgr.loadResources(&q, VQ_SETUP_QUERY), 0) << c.line;
        // Mended, the same model builds.
        machine("machine VQ1 2x1x1 8x8x8\n");
        // The same object is loaded again on purpose: leftovers of the failed build would show up
        // here.
        EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0) << c.line;
        EXPECT_TRUE(m.initialized);
    }
    // The failed linking itself.
    machine("machine VQ1 2x1x1 8x8x8\nwire WBAD from=R000:0 to=R100:1\n");
    cmVqMachine q;
    ASSERT_EQ(mgr.loadResources(&q, VQ_SETUP_QUERY), 0);
    // loadResources answers 1 for a failed build whatever the cause. Calling the linking directly,
    // on a model the query load has filled, shows its own code.
    EXPECT_EQ(q.wireBPsAndSwitches(), VqManager::VQ_INCONSISTENT);
}

// The builds are stopped at different stages: by the size of a base partition, by a location
// outside the machine or already taken, by a count that does not add up, and by failed reads.
TEST_F(VqModel, RefusedBuildsAreWipedAndBuiltAgainOnceMended) {
    struct Case {
        const char *lines;
        const char *message;
    } cases[] = {
        {"machine VQ1 2x2x2 9x8x8\n", "VQ: ERROR - BP size 9x8x8 c-nodes: each side must be 1 to 8 c-nodes"},
        {"machine VQ1 2x2x2 8x8x8\nbp R000 loc=5,0,0\n",
         "VQ: ERROR - BP R000 at 5x0x0 is outside the machine of 2x2x2 BPs"},
        {"machine VQ1 2x2x2 8x8x8\nbp R100 loc=0,0,0\n", "the location is taken by BP"},
        {"machine VQ1 2x2x2 8x8x8\nbp R000 remove\n",
         "VQ: ERROR - machine size mismatch (BPs_in_VQ=8 rmbpnum=7)"},
        {"machine VQ1 2x2x2 8x8x8\nfault call=rm_get_data code=1003 rc=-5\n",
         "VQ: ERROR - Failed to get the next BP from DB"},
        {"machine VQ1 2x2x2 8x8x8\nfault call=rm_get_data code=2001 id=R010 rc=-5\n",
         "VQ: ERROR - Failed to initialize BP"},
    };
    for (const Case &c : cases) {
        machine(c.lines);
        cmVqMachine m;
        testutil::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 1) << c.lines;
        EXPECT_TRUE(log.saw(c.message)) << c.lines << log.text();
        EXPECT_FALSE(m.initialized);
        // The wipe has to take the switches, wires and name table along with the base partitions,
        // because they refer to one another.
        EXPECT_TRUE(m.bps.empty() && m.switches.empty() && m.wires.empty());
        EXPECT_EQ(m.bpByName.size(), 0u);
        machine("machine VQ1 2x2x2 8x8x8\n");
        EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0) << c.lines;
        EXPECT_EQ(m.bps.size(), 8u);
    }

    // A snapshot that cannot be read makes machine support inactive; the
    // next load loads the control system again.
    machine("machine VQ1 2x2x2 8x8x8\nfault call=rm_get_VQ rc=-4\n");
    cmVqMachine m;
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 1);
    EXPECT_TRUE(log.saw("VQ: ERROR - rm_get_VQ failed (rc=-4)"));
    EXPECT_FALSE(CvConfigTree::cluster()->vq_active());
    // The file is unchanged, with the fault line still in it. This load succeeds and makes support
    // active again, so one failed snapshot does not switch it off for good.
    EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    EXPECT_TRUE(CvConfigTree::cluster()->vq_active());
}

// Separates two answers: support that is not configured, which is reported even though no control
// file exists yet, and support that is configured but whose file is absent or does not parse.
TEST_F(VqModel, NotConfiguredOrAControlSystemThatCannotBeLoaded) {
    cmVqMachine m;
    configure(false);
    EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), VqManager::VQ_NOT_SUPPORTED);
    configure(true);
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), VqManager::VQ_LOAD_FAILED);  // no file yet
    EXPECT_TRUE(
        log.saw("VQ: ERROR - cannot load the control system: " + file + ": No such file or directory"))
        << log.text();
    machine("machine VQ1 2x2x2 8x8x8\nbp R000 state=sideways\n");
    // Here initializeVq is called directly, without the rest of a load. A bad file is reported
    // with its path and a line number counted from 1: the state is on the second line.
    EXPECT_EQ(VqManager::initializeVq(&m), VqManager::VQ_LOAD_FAILED);
    EXPECT_TRUE(log.saw(file + ":2: bad state \"sideways\"")) << log.text();
    EXPECT_FALSE(CvConfigTree::cluster()->vq_active());
    machine("machine VQ1 2x2x2 8x8x8 image1=/boot/ml image5=/boot/cn image6=/boot/io\n");
    // The model that met the failures above is used again. This call alone fills in the machine's
    // name and its image texts, with the number in infoText matching the one in the image key.
    EXPECT_EQ(VqManager::initializeVq(&m), 0);
    EXPECT_TRUE(CvConfigTree::cluster()->vq_active());
    EXPECT_EQ(m.name, "VQ1");
    EXPECT_EQ(m.infoText1, "/boot/ml");
    EXPECT_EQ(m.infoText5, "/boot/cn");
    EXPECT_EQ(m.infoText6, "/boot/io");
}

// The machine holds 4 x 4 x 8 = 128 base partitions. The table lists each box once, with its sides
// in ascending order; turning it to fit the machine is left to addValidRotationsOf.
TEST_F(VqModel, ShapesOfEveryVolumeAndTheirRotations) {
    machine("machine VQ1 4x4x8 8x8x8 calllog=0\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    // Each shape is followed by a space, so an empty list gives an empty text and the order of the
    // shapes is compared too.
    auto text = [](const std::vector<VqShape> &v) {
        std::string s;
        for (const VqShape &x : v)
            s += std::to_string(x.x) + "x" + std::to_string(x.y) + "x" + std::to_string(x.z) + " ";
        return s;
    };
    EXPECT_EQ(text(m.sizeToShapes[4]), "1x1x4 1x2x2 ");
    EXPECT_EQ(text(m.sizeToShapes[8]), "1x1x8 1x2x4 2x2x2 ");
    // No box of volume 11 fits, since 1x1x11 is longer than the longest side. The entry then holds
    // the boxes of the next volume that has some, here 12. Entry 0 holds the box of volume 1 in
    // the same way.
    EXPECT_EQ(text(m.sizeToShapes[11]), "1x2x6 1x3x4 2x2x3 ");
    EXPECT_EQ(text(m.sizeToShapes[0]), "1x1x1 ");
    EXPECT_EQ(text(m.sizeToShapes[128]), "4x4x8 ");
    int boxes = 0;
    // Counting a shape just under its own volume leaves out those borrowed from a larger one. With
    // sides a <= b <= c, b at most 4 and c at most 8, there are b * (9 - b) boxes for each b: 8 +
    // 14 + 18 + 20 = 60.
    for (int v = 1; v <= 128; ++v)
        for (const VqShape &s : m.sizeToShapes[v]) boxes += s.volume() == v;
    EXPECT_EQ(boxes, 60);

    SchedulingReasons::reasons.clear();
    // Rotations using less of z come first: 2x2x1 before 2x1x2. 1x1x8 fits only along z, so its
    // two other rotations each leave a reason. All rotations of 9x9x9 are the same shape, so it
    // leaves just one.
    struct Case {
        VqShape shape;
        const char *sorted;
        std::vector<std::string> reasons;
    } cases[] = {
        {VqShape(1, 1, 4), "1x4x1 4x1x1 1x1x4 ", {}},
        {VqShape(1, 2, 2), "2x2x1 2x1x2 1x2x2 ", {}},
        {VqShape(1, 1, 8),
         "1x1x8 ",
         {"shape 1x8x1 does not fit machine 4x4x8.\n", "shape 8x1x1 does not fit machine 4x4x8.\n"}},
        {VqShape(9, 9, 9), "", {"shape 9x9x9 does not fit machine 4x4x8.\n"}},
    };
    for (const Case &c : cases) {
        // The list of reasons is static and outlives each row, so it is emptied before the
        // rotations are tried.
        SchedulingReasons::reasons.clear();
        std::vector<VqShape> out;
        m.addValidRotationsOf(c.shape, out);
        m.addValidRotationsOf(c.shape, out);  // nothing more, no new reason
        m.sortShapesByRotationPreference(out);
        EXPECT_EQ(text(out), c.sorted);
        std::vector<std::string> got;
        for (size_t i = 0; i < SchedulingReasons::reasons.size(); ++i)
            got.push_back(SchedulingReasons::reasons[i].chars());
        EXPECT_EQ(got, c.reasons) << text(out);
    }
    // These two are not rotations of each other: the smaller volume, 32 against 64, goes first.
    std::vector<VqShape> two{VqShape(2, 4, 8), VqShape(1, 4, 8)};
    m.sortShapesByRotationPreference(two);
    EXPECT_EQ(text(two), "1x4x8 2x4x8 ");
    std::vector<VqShape> none;
    m.sortShapesByRotationPreference(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(VqModel, TheDrainFileMarksBasePartitions) {
    machine("machine VQ1 2x2x2 8x8x8\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    const std::string drain = dir.path + "/drain";
    // One line for each case the reader handles: blanks around a name, a comment, a name followed
    // by a comment, an empty line, an overlong line, a pattern that does not compile, a real
    // pattern and a plain name. The bad lines are skipped and reading goes on, which the last line
    // proves.
    std::ofstream(drain) << "  R000  \n"
                         << "# R100\n"
                         << "R110 # not this one\n"
                         << "\n"
                         << std::string(300, 'x') << "R011\n"
                         << "R(\n"
                         << "^R1.1$\n"
                         << "R010\n";
    setenv("CV_BP_DRAIN_FILE", drain.c_str(), 1);
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(mgr.readBPDrainFile(&m), 0);
    std::vector<std::string> drained;
    // The mark is kept twice, in the base class and in the derived one, and the two must agree.
    // The cast relies on the model holding cmVqBP objects.
    for (VqBP *b : m.bps) {
        EXPECT_EQ(b->drained != 0, static_cast<cmVqBP *>(b)->onDrainList);
        if (b->drained) drained.push_back(b->bpId.chars());
    }
    // R101 and R111 come from ^R1.1$, where the dot stands for the middle digit. R110 is not
    // drained by its line with the trailing comment, and R011 is lost with the overlong line.
    EXPECT_EQ(drained, (std::vector<std::string>{"R000", "R010", "R101", "R111"}));
    EXPECT_TRUE(log.saw("line 5 of " + drain + " is too long; ignored")) << log.text();
    EXPECT_TRUE(log.saw("bad pattern \"R(\" on line 6")) << log.text();

    unsetenv("CV_BP_DRAIN_FILE");
    // With no file named the call answers -1, yet it still takes away the marks of the earlier
    // read. Base partitions would otherwise stay drained after the setting is gone.
    EXPECT_EQ(mgr.readBPDrainFile(&m), -1);
    for (VqBP *b : m.bps) EXPECT_FALSE(b->drained || static_cast<cmVqBP *>(b)->onDrainList);
    setenv("CV_BP_DRAIN_FILE", (dir.path + "/none").c_str(), 1);
    EXPECT_EQ(mgr.readBPDrainFile(&m), -1);
    EXPECT_TRUE(log.saw("Cannot open drain bp file, " + dir.path + "/none. errno=2"));
}

TEST_F(VqModel, TheControlSystemsJobsAndTheMachineJobCounters) {
    machine(
        "machine VQ1 1x1x1 8x8x8\n"
        "job J1 partition=P1 state=1 dbid=11\n"
        "job J2 partition=P2 state=3 dbid=12\n"
        "job J3 partition=P3 state=2 dbid=13\n"
        "job J4 partition=P3 state=6 dbid=14\n"
        "job J5 state=2 dbid=15\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_QUERY), 0);
    // The three vectors run in parallel: the answers for ids[i] go into db[i] and states[i].
    Vector<string> ids(0, 5);
    ids.insert(string("J2"));
    ids.insert(string("J9"));
    Vector<int> db(0, 5), states(0, 5);
    // J9 is unknown to the control system. Its entries are preset to -1 to show that loadJobs
    // leaves them as they were.
    db[1] = -1;
    states[1] = -1;
    ASSERT_EQ(mgr.loadJobs(ids, db, states), 0);
    EXPECT_EQ(db[0], 12);
    EXPECT_EQ(states[0], 3);
    EXPECT_EQ(db[1], -1);
    // The table takes in all five jobs of the control system, not just the two asked for,
    // including J5, which has no partition.
    EXPECT_EQ(mgr.jobIdToDbJobId.size(), 5u);
    ASSERT_NE(mgr.partitionToJob(string("P1")), nullptr);
    EXPECT_EQ(*mgr.partitionToJob(string("P1")), "J1");
    EXPECT_EQ(mgr.partitionToJob(string("P2")), nullptr);  // terminated
    EXPECT_EQ(*mgr.partitionToJob(string("P3")), "J4");    // the later job
    machine(
        "machine VQ1 1x1x1 8x8x8\nfault call=rm_get_data code=12002 id=J1 rc=-5\njob J1 partition=P1 "
        "state=1\n");
    // A read that fails for one job makes the whole call answer 1.
    EXPECT_EQ(mgr.loadJobs(ids, db, states), 1);

    // The rows add up, as the counters are not reset between them. A terminated job counts in
    // neither, an idle one in the total alone, a running or vacate-pending one in both.
    struct Count {
        int state, total, running;
    } steps[] = {
        {Step::TERMINATED, 0, 0}, {Step::RUNNING, 1, 1}, {Step::IDLE, 2, 1}, {Step::VACATE_PENDING, 3, 2}};
    for (const Count &s : steps) {
        mgr.incrementVqJobCounts(s.state);
        // Starting from -1 shows that both results are really written, even when they are 0.
        int total = -1, running = -1;
        mgr.getVqJobCounts(&total, &running);
        EXPECT_EQ(total, s.total);
        EXPECT_EQ(running, s.running);
    }
    mgr.decrementVqJobCounts(Step::RUNNING);
    int total, running;
    mgr.getVqJobCounts(&total, &running);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(running, 1);
}

// Components on their own: wire order and line indices, a wire from a base
// partition to a switch, and a switch refresh that fails part way.
TEST_F(VqModel, WireOrderAndAFailedSwitchRefresh) {
    // The components are joined by hand, without a machine, so each pointer that the comparisons
    // follow has to be set here: the switch's base partition for its position, and the wire's ends
    // and ports.
    cmVqBP a, b;
    a.position.set(0, 0, 0);
    b.position.set(1, 0, 0);
    cmVqSwitch sx, sy;
    sx.dimension = VQ_DIM_X;
    sx.bp = &a;
    sy.dimension = VQ_DIM_Y;
    sy.bp = &b;
    cmVqWire w1, w2, w3, w4;
    w1.wireId = "w1";
    w2.wireId = "w2";
    w3.wireId = "w3";
    w4.wireId = "w4";
    for (cmVqWire *w : {&w1, &w2, &w3}) {
        w->fromEnd = &sx;
        w->toEnd = &sx;
    }
    w1.fromPort = w2.fromPort = VQ_S1;
    w3.fromPort = VQ_S0;  // same position, a lower port: first
    w4.fromEnd = &b;      // from a base partition to a switch of Y
    w4.toEnd = &sy;
    // toSwitchWire finds its wire through this list, so setting the ends of w4 would not be
    // enough.
    b.wiresFromBP.push_back(&w4);
    // One end of w4 is a base partition, which has no dimension, so the wire takes that of the
    // switch at its other end.
    EXPECT_EQ(w4.vqDimension(), VQ_DIM_Y);
    EXPECT_TRUE(w4.isFromBP());
    EXPECT_FALSE(w4.isToBP());
    EXPECT_EQ(b.toSwitchWire(VQ_DIM_Y), &w4);
    EXPECT_EQ(b.toSwitchWire(VQ_DIM_X), nullptr);
    std::vector<cmVqWire *> line;
    // Each insertion keeps the line sorted. w2 equals w1 and goes in front of it; then w3, with
    // the lower port, goes before both.
    for (cmVqWire *w : {&w1, &w2, &w3}) cmVqMachine::insertWireToWireIndex(line, w);
    std::vector<std::string> order;
    for (cmVqWire *w : line) order.push_back(w->wireId.chars());
    // Equal wires: the later one goes first.
    EXPECT_EQ(order, (std::vector<std::string>{"w3", "w2", "w1"}));
    EXPECT_TRUE(w3 < w1);
    // Equal wires must compare false both ways, as a strict order requires.
    EXPECT_FALSE(w1 < w2);
    EXPECT_FALSE(w2 < w1);

    // The third connection's read fails: two are kept, its code answered.
    machine(
        "machine VQ1 1x1x1 8x8x8\nswitch X_R000 conns=0:1,2:3,4:5\n"
        "fault call=rm_get_data code=6007 id=X_R000 rc=-5 from=2\n");
    // This model merely serves to load the control system from the file; the switch below is read
    // straight from a snapshot taken through the control system's own calls.
    cmVqMachine m;
    ASSERT_EQ(VqManager::initializeVq(&m), 0);
    rm_VQ *h = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&h), 0);
    rm_switch *rs = nullptr;
    ASSERT_EQ(rm_get_data_p(h, RM_FirstSwitch, &rs), 0);
    cmVqSwitch sw;
    ASSERT_EQ(sw.initResources(rs), 0);
    EXPECT_EQ(sw.switchId, "X_R000");
    // The answer is the control system's own -5, not a general failure code. The connections 0:1
    // and 2:3 were read before it and stay in the switch.
    EXPECT_EQ(sw.updateResources(rs), -5);
    ASSERT_EQ(sw.portConnections.size(), 2u);
    EXPECT_EQ(sw.portConnections[1]->toPort, VQ_PLUS_Y);
    EXPECT_EQ(sw.portConnections[1]->fromPort, VQ_MINUS_Y);
    // The snapshot is released after the last use of rs, which was obtained from it.
    rm_free_VQ_p(h);
}

// The machine query (150) run in process on a request written here: its
// answer by flags, routing limited to named base partitions and all of
// them again, and the refusals.
TEST_F(VqModel, TheMachineQueryAnswersByItsFlags) {
    machine("machine VQ1 2x2x2 8x8x8\nbp R110 state=1\n");
    // The process object is shared beyond this test, while the manager, machine and partition
    // manager hung into it are not. They must be taken out again before the test ends.
    cm &p = cmtest::theProcess();
    cmVqMachine query;
    cmVqPartitionManager parts(nullptr);
    p._vq_manager = &mgr;
    p._vq_machine_copy = &query;
    p._vq_partition_manager = &parts;
    ASSERT_EQ(VqManager::initializeVq(&query), 0);
    // One running and one idle job make a total of 2 with 1 running, which the lambda below packs
    // as 2 * 10 + 1 = 21.
    mgr.incrementVqJobCounts(Step::RUNNING);
    mgr.incrementVqJobCounts(Step::IDLE);
    // The answer's int and the base partitions routed (-1: no machine).
    auto ask = [&](int flags, std::vector<const char *> names, std::vector<std::string> *ids, int *inq) {
        // The machine in the answer is allocated for the asker, who deletes it. When the query is
        // refused it stays null, and neither ids nor inq is touched.
        VqMachine *m = nullptr;
        const int answer = vqtest::askVelQuon(flags, names, &m);
        if (m) {
            for (VqBP *b : m->bps) ids->push_back(b->bpId.chars());
            *inq = m->jobCount * 10 + m->runningJobCount;
            EXPECT_EQ(m->name, "VQ1");
            EXPECT_GT(m->lastUpdate, 0);
        }
        delete m;
        return answer;
    };
    // Named base partitions come back in the machine's order, not the order asked. The plain query
    // is repeated after a limited one to show that the limit is lifted. An unknown name is
    // answered with a machine without base partitions, whereas flags 2 and the combination 0x4001
    // are refused.
    struct Case {
        int flags;
        std::vector<const char *> names;
        int answer;
        std::vector<std::string> bps;
    } cases[] = {
        {1, {}, 1, {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}},
        {0x4000, {"R110", "R000"}, 1, {"R000", "R110"}},
        {1, {}, 1, {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}},
        {0x4000, {"ALL"}, 1, {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}},
        {0x4000, {"R999"}, 1, {}},
        {2, {}, 0, {}},
        {0x4001, {"R000"}, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> ids;
        int inq = -1;
        EXPECT_EQ(ask(c.flags, c.names, &ids, &inq), c.answer) << c.flags;
        EXPECT_EQ(ids, c.bps) << c.flags;
        if (c.answer == 1) {
            EXPECT_EQ(inq, 21) << c.flags;
        }
    }
    // A querier gone before the answer's first record ends: the base
    // partitions it named must not stay the only ones the next query sees.
    {
        VqMachine *none = nullptr;
        testutil::LogCapture log(D_ALWAYS, true);
        // The last argument makes the querier disappear, so sending fails while the routing is
        // still limited to R110. The plain query that follows must list all eight again.
        vqtest::askVelQuon(0x4000, {"R110"}, &none, true);
        EXPECT_TRUE(log.saw("Failed to send endofrecord")) << log.text();
        std::vector<std::string> ids;
        int inq = -1;
        EXPECT_EQ(ask(1, {}, &ids, &inq), 1);
        EXPECT_EQ(ids,
                  (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}));
    }
    // Inactive, or not configured: refused.
    VqManager::deactivateVq();
    std::vector<std::string> ids;
    int inq;
    EXPECT_EQ(ask(1, {}, &ids, &inq), 0);
    configure(false);
    EXPECT_EQ(ask(1, {}, &ids, &inq), 0);
    // These point at objects that end with the test, so later users of the process object must not
    // find them.
    p._vq_manager = nullptr;
    p._vq_machine_copy = nullptr;
    p._vq_partition_manager = nullptr;
}

}  // namespace
