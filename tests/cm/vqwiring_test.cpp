// The wirings of the Vel Quon machine model over simulated control systems
// written here: the mask functions, the tables of every connection type,
// dimension and member count, the cabling the search finds (and what it
// finds none for), the extra X wirings of fully connected loops, and the
// test of a wiring triple for a step with its recorded reasons.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"
#include "tests/support/cm_testutil.h"

namespace {

// Position 0 becomes the leftmost character, so a mask reads in the order of the positions and not
// as a binary number: the integer 5 over 4 positions reads "1010". An empty vector gives an empty
// string.
std::string bits(const VqBits &b) {
    std::string s;
    for (bool x : b) s += x ? '1' : '0';
    return s;
}

// The reverse of bits(). Any character other than '1' counts as false, and the length of the text
// is the length of the mask, so a mask for a dimension of 6 must be written with all 6 digits.
VqBits mask(const std::string &text) {
    VqBits b;
    for (char c : text) b.push_back(c == '1');
    return b;
}

// Copies the shared list to standard strings in recorded order, so the tests below check the order
// of the refusals as well as their text. Entries of length 0 are skipped.
std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const string &r : SchedulingReasons::reasons)
        if (r.length()) out.push_back(r.chars());
    return out;
}

// The wire lines joining every base partition of an X line of n to its X
// switch both ways (the cables the fully connected loops need).
std::string bp_wires(int n) {
    // For x = 1 this gives TR100 from R100 to X_R100 and FR100 from X_R100 back to R100: two wires
    // per base partition, 2n in all. The position is one hexadecimal digit of the name, so n may
    // be 16 at most.
    std::string s;
    for (int x = 0; x < n; ++x) {
        const std::string bp = "R" + std::string(1, "0123456789ABCDEF"[x]) + "00";
        s += "wire T" + bp + " from=" + bp + ":S4 to=X_" + bp + ":S5\n";
        s += "wire F" + bp + " from=X_" + bp + ":S4 to=" + bp + ":S5\n";
    }
    return s;
}

// Common ground of the tests that load a machine. A test first writes the control file with
// machine(), then calls mgr.loadResources() on a cmVqMachine of its own, and only then reads the
// tables through list() and find(). Later calls to machine() replace the file, but not what a
// machine already loaded.
class VqWiring : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must be set before the configuration is written, since its text names this path as the
        // control file. The class "vq" gets R000, R010 and R020 but not R030, which the test of
        // check_solution() relies on for a refusal.
        file = dir.path + "/machine";
        ASSERT_TRUE(
            cmtest::configureIn(dir.path,
                                std::string(cmtest::kDefaultStanzas) +
                                    "vq: type = class\n    velquon_base_partitions = R000 R010 R020\n",
                                "VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + file + "\n"));
        VqManager::deactivateVq();
        // The reasons are static and outlive a test. They are cleared here and again in TearDown,
        // so that no test meets texts recorded by another.
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        // The table of virtual spaces is shared too. Tests set its space count and window, which
        // would otherwise carry over into the next test.
        virtual_spaces().reset();
        SchedulingReasons::reasons.clear();
    }
    void machine(const std::string &text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is complete before the rename. The rename then puts the new file in place of the
        // old one in a single step.
        std::ofstream(file + ".new") << text;
        rename((file + ".new").c_str(), file.c_str());
    }
    std::vector<cmVqWiring *> &list(cmVqMachine &m, vq_connection_t c, vq_switch_dimension_t d, int k) {
        // The lists are indexed by member count less one, so wirings of two members are at index
        // 1. k starts at 1; the result is a reference into the machine's own table.
        return m.sizeToWirings[c][d][k - 1];
    }
    cmVqWiring *find(cmVqMachine &m, vq_connection_t c, vq_switch_dimension_t d, const std::string &bp_mask) {
        // The number of ones in the mask chooses the list: "1010" is looked for among the wirings
        // of two members. The mask needs at least one '1', as a count of 0 would ask for index -1.
        // The text is compared whole, so a mask of another length finds nothing and gives nullptr.
        for (cmVqWiring *w : list(m, c, d, popcount(mask(bp_mask))))
            if (bits(w->bp_mask) == bp_mask) return w;
        return nullptr;
    }

    // Declared first and therefore destroyed last, after the manager and the path that refer to
    // what lies in the directory.
    cmtest::TempDir dir{"vqwiring"};
    std::string file;
    cmVqManager mgr;
};

TEST(VqBitVectors, MasksRunsAndTheFirstPosition) {
    // 5 has bits 0 and 2 set, which become positions 0 and 2. Below, 0x3ff fills the ten lowest
    // positions and leaves 10 and 11 at zero.
    EXPECT_EQ(bits(int_to_bit_vector(5, 4)), "1010");
    EXPECT_EQ(bits(int_to_bit_vector(0x3ff, 12)), "111111111100");
    // For each mask, whether the members form one run, whether they form one only by passing from
    // the last position to position 0, and where a walk starts. A MESH starts at the head of the
    // wrapped run, 5 for "1100011", while a TORUS starts at the lowest member, 0. The full mask
    // counts as contiguous but not as wrapping, the empty one as both.
    struct Case {
        const char *mask;
        bool contiguous, wrap;
        int first_mesh, first_torus;
    } cases
        [] =
            {
                {"1100011", false, true, 5, 0},  // positions 5, 6, 0, 1
                {"0011100", true, false, 2, 2},  // positions 2 to 4
                {"1111111", true, false, 0, 0},  {"0000000", true, true, 0, 0},
                {"1000001", false, true, 6, 0},  {"1010000", false, false, 0, 0},
                {"1100010", false, false, 0, 0},  // the highest run does not close the loop
                {"1", true, false, 0, 0},
            };
    for (const Case &c : cases) {
        EXPECT_EQ(is_contiguous(mask(c.mask)), c.contiguous) << c.mask;
        EXPECT_EQ(is_contiguous_wrap(mask(c.mask)), c.wrap) << c.mask;
        EXPECT_EQ(getFirstBPinMask(VQ_MESH, mask(c.mask)), c.first_mesh) << c.mask;
        EXPECT_EQ(getFirstBPinMask(VQ_TORUS, mask(c.mask)), c.first_torus) << c.mask;
    }
}

TEST(VqWiringText, NamesIndicesAndMasks) {
    cmVqBP r0, r1;
    r0.bpId = "R0";
    r1.bpId = "R1";
    cmVqWire w1, w2, w3;
    w1.wireId = "W1";
    w2.wireId = "W2";
    w3.wireId = "W3";
    // lineIndex is the wire's place in wire_mask: 3, 4 and 5 set the last three of six positions,
    // giving 000111. The mask must already be long enough for the highest index, which is why it
    // is sized before setWires().
    w1.lineIndex = 3;
    w2.lineIndex = 4;
    w3.lineIndex = 5;
    cmVqWiring w;
    w.bp_mask = mask("110");
    w.wire_mask = mask("000000");
    // With false the text stops after the two masks; with true the indices, base partitions and
    // wires follow.
    EXPECT_EQ(std::string(w.toString(false).chars()), "bp_mask: 110 wire_mask: 000000");
    std::vector<cmVqWire *> wires{&w1, &w2, &w3};
    w.setWires(wires, {&r0, &r1});
    EXPECT_EQ(std::string(w.toString(true).chars()),
              "bp_mask: 110 wire_mask: 000111 3 4 5 : 2 BPs R0 R1 : 3 wires W1 W2 W3 ");
    // A second setting replaces the names and indices; mask bits stay set.
    std::vector<cmVqWire *> one{&w1};
    // Only R1 is passed, yet the text still says 2 BPs, in step with the two ones of bp_mask,
    // which setWires() leaves alone. The wire count follows the new list and drops from 3 to 1.
    w.setWires(one, {&r1});
    EXPECT_EQ(std::string(w.toString(true).chars()),
              "bp_mask: 110 wire_mask: 000111 3 : 2 BPs R1 : 1 wires W1 ");
}

TEST_F(VqWiring, YAndZCandidatesTheirCablesAndTheNegotiateLines) {
    machine("machine V 1x4x2 8x8x8 calllog=0\n");
    cmVqMachine m;
    // The capture has to exist before the load, because the tables are logged while
    // loadResources() builds them.
    testutil::LogCapture log(D_NEGOTIATE, true);
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0) << log.text();
    // Y of 4, position 0 first: the wrapping 1001 and 0110 are MESH
    // candidates; 1010 is a TORUS candidate only.
    auto masks = [&](vq_connection_t c, int k) {
        // The masks are collected in list order, so the comparisons below fix the order too, not
        // just the set.
        std::vector<std::string> out;
        for (cmVqWiring *w : list(m, c, VQ_DIM_Y, k)) out.push_back(bits(w->bp_mask));
        return out;
    };
    // The order is that of the masks read as integers with position 0 as the lowest bit: 1100 is
    // 3, 0110 is 6, 1001 is 9 and 0011 is 12. For TORUS 1010 (5) and 0101 (10) come in between.
    EXPECT_EQ(masks(VQ_MESH, 2), (std::vector<std::string>{"1100", "0110", "1001", "0011"}));
    EXPECT_EQ(masks(VQ_TORUS, 2), (std::vector<std::string>{"1100", "1010", "0110", "1001", "0101", "0011"}));
    EXPECT_EQ(masks(VQ_MESH, 4), (std::vector<std::string>{"1111"}));
    // MESH 1001 starts at position 3 and takes the cable back to 0; TORUS
    // 1010 goes round the whole ring.
    EXPECT_EQ(std::string(find(m, VQ_MESH, VQ_DIM_Y, "1001")->toString(true).chars()),
              "bp_mask: 1001 wire_mask: 0001 3 : 2 BPs R030 R000 : 1 wires WY_R030-R000 ");
    EXPECT_EQ(std::string(find(m, VQ_TORUS, VQ_DIM_Y, "1010")->toString(true).chars()),
              "bp_mask: 1010 wire_mask: 1111 0 1 2 3 : 2 BPs R000 R020 : 4 wires WY_R000-R010 WY_R010-R020 "
              "WY_R020-R030 WY_R030-R000 ");
    // Z of 2: one cable for MESH, both for TORUS; one position alone has none
    // without wires to its base partition.
    EXPECT_EQ(find(m, VQ_MESH, VQ_DIM_Z, "11")->wireIndices.size(), 1u);
    // Two positions are joined by R000-R001 and R001-R000. A MESH needs one hop, a TORUS has to
    // come back and takes both.
    EXPECT_EQ(find(m, VQ_TORUS, VQ_DIM_Z, "11")->wireIndices.size(), 2u);
    EXPECT_TRUE(find(m, VQ_TORUS, VQ_DIM_Z, "10")->wireIndices.empty());
    // Every entry of Y and Z is logged under D_NEGOTIATE, X through printWiring.
    EXPECT_TRUE(
        log.saw("VQ: sizeToWirings[MESH][Y][1][2] = bp_mask: 1001 wire_mask: 0001 3 : 2 BPs R030 R000 : 1 "
                "wires WY_R030-R000 "))
        << log.text();
    // The indices after the dimension are the member count less one and the place in the list:
    // [1][0] is the first wiring of two members, as [1][2] above is the third.
    EXPECT_TRUE(log.saw(
        "VQ: sizeToWirings[TORUS][Z][1][0] = bp_mask: 11 wire_mask: 11 0 1 : 2 BPs R000 R001 : 2 wires "
        "WZ_R000-R001 WZ_R001-R000 "))
        << log.text();
    // A ring of 4 has four runs each of one, two and three members, as a run may start at any
    // position, and a single one of four.
    EXPECT_EQ(log.count("VQ: sizeToWirings[MESH][Y]"), 4 + 4 + 4 + 1);
    // A TORUS takes every mask that is not empty: 2^4 - 1 = 15 for Y and, in the next check, 2^2 -
    // 1 = 3 for Z.
    EXPECT_EQ(log.count("VQ: sizeToWirings[TORUS][Y]"), 15);
    EXPECT_EQ(log.count("VQ: sizeToWirings[TORUS][Z]"), 3);
    EXPECT_TRUE(log.saw("VQ: printWiring: dim=X conn=MESH"));
    EXPECT_TRUE(log.saw("VQ: sizeToWirings[TORUS][X][0][0] = bp_mask: 1 wire_mask:  : 1 BPs R000 : 0 wires "))
        << log.text();
    // All candidates of this ring can be cabled, so the search must not have reported a failure
    // for a single one.
    EXPECT_FALSE(log.saw("no solution")) << log.text();
}

TEST_F(VqWiring, OnePositionTorusAndALongDimension) {
    // With wires between base partition and switch, one position alone as a
    // TORUS uses them; as a MESH nothing.
    machine("machine V 1x12x1 8x8x8 calllog=0\n" + bp_wires(1));
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    cmVqWiring *t = find(m, VQ_TORUS, VQ_DIM_X, "1");
    ASSERT_NE(t, nullptr);
    // The loop of a lone base partition goes out to its switch by TR000 and back by FR000, hence
    // two wires.
    EXPECT_NE(std::string(t->toString(true).chars()).find(": 2 wires TR000 FR000 "), std::string::npos)
        << t->toString(true).chars();
    EXPECT_TRUE(find(m, VQ_MESH, VQ_DIM_X, "1")->wireIndices.empty());
    // Y of 12: the masks stop at 2047, so no wiring holds position 11 and the
    // lists of 12 members are empty; the 11 first positions are one entry each.
    for (vq_connection_t c : {VQ_MESH, VQ_TORUS}) {
        // The count runs up to the full 12 although the last list is empty, so each list of both
        // connection types is covered.
        for (int k = 1; k <= 12; ++k)
            for (cmVqWiring *w : list(m, c, VQ_DIM_Y, k)) {
                ASSERT_EQ(w->bp_mask.size(), 12u);
                EXPECT_FALSE(w->bp_mask[11]) << bits(w->bp_mask);
            }
        EXPECT_TRUE(list(m, c, VQ_DIM_Y, 12).empty());
        // 2047 is 2^11 - 1, eleven ones from position 0 on, so exactly one mask of eleven members
        // lies within the bound.
        ASSERT_EQ(list(m, c, VQ_DIM_Y, 11).size(), 1u);
        EXPECT_EQ(bits(list(m, c, VQ_DIM_Y, 11)[0]->bp_mask), "111111111110");
    }
    // Eleven neighbours in a line need 10 cables. The TORUS has to close through the switch of
    // position 11, which is not a member, and so takes all 12 cables of the ring.
    EXPECT_EQ(list(m, VQ_MESH, VQ_DIM_Y, 11)[0]->wireIndices.size(), 10u);
    EXPECT_EQ(list(m, VQ_TORUS, VQ_DIM_Y, 11)[0]->wireIndices.size(), 12u);
}

TEST_F(VqWiring, FullyConnectedXLoopsAddWiringsThatLeaveMembersOut) {
    // X of 6 in a ring, each base partition cabled to its switch both ways.
    machine("machine V 6x1x1 8x8x8 calllog=0\n" + bp_wires(6));
    cmVqMachine m;
    testutil::LogCapture log(D_SANDBOX, true);
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0) << log.text();
    EXPECT_TRUE(log.saw("VQ: Fully connected TORUS loop in X: 6 BPs")) << log.text();
    cmVqWiring *loop = find(m, VQ_TORUS, VQ_DIM_X, "111111");
    // Six cables of the ring plus two wires between each of the six base partitions and its
    // switch: 6 + 12 = 18.
    ASSERT_EQ(loop->wireIndices.size(), 18u);
    // X candidates are contiguous; the loop adds the five-member masks
    // without one of positions 1..5, and the four-member mask without 2 and 5.
    cmVqWiring *no1 = find(m, VQ_MESH, VQ_DIM_X, "101111");
    ASSERT_NE(no1, nullptr);
    EXPECT_EQ(std::string(no1->bpNames.chars()), "R200 R300 R400 R500 R000 ");
    // Five members in a line make four hops, and each hop takes three wires: out of one base
    // partition, along the ring, into the next. 4 x 3 = 12.
    EXPECT_EQ(no1->wireIndices.size(), 12u);  // 18 less the six around R100
    cmVqWiring *no1t = find(m, VQ_TORUS, VQ_DIM_X, "101111");
    ASSERT_NE(no1t, nullptr);
    // Five members with two wires each and all six ring cables: 10 + 6 = 16. The two cables that
    // meet at X_R100 are in use, but not TR100, so the loop passes the switch without entering
    // R100.
    EXPECT_EQ(no1t->wireIndices.size(), 16u);  // closed through R100's switch
    EXPECT_TRUE(std::string(no1t->wireNames.chars()).find("WX_R000-R100 WX_R100-R200 ") != std::string::npos)
        << no1t->wireNames.chars();
    EXPECT_TRUE(std::string(no1t->wireNames.chars()).find("TR100") == std::string::npos);
    cmVqWiring *no25 = find(m, VQ_MESH, VQ_DIM_X, "110110");
    ASSERT_NE(no25, nullptr);
    // The walk starts at position 3, the head of the first run after the gap at 2, and passes over
    // the gap at 5 to reach 0 and 1.
    EXPECT_EQ(std::string(no25->bpNames.chars()), "R300 R400 R000 R100 ");
    ASSERT_NE(find(m, VQ_TORUS, VQ_DIM_X, "110110"), nullptr);
    // Position 0 is never the one left out: five members without it are
    // only the search's (a TORUS round the ring, R000's own wires unused).
    cmVqWiring *no0 = find(m, VQ_TORUS, VQ_DIM_X, "011111");
    // The same sum as for the loop without R100: 10 + 6 = 16, here with the loop passing through
    // the switch of R000.
    EXPECT_EQ(no0->wireIndices.size(), 16u);
    EXPECT_EQ(std::string(no0->bpNames.chars()), "R100 R200 R300 R400 R500 ");
    EXPECT_EQ(std::string(no0->wireNames.chars()).find("TR000"), std::string::npos) << no0->wireNames.chars();
    EXPECT_EQ(std::string(no0->wireNames.chars()).find("FR000"), std::string::npos) << no0->wireNames.chars();
}

TEST_F(VqWiring, AddNewWiringKeepsTheOneWithFewerWires) {
    machine("machine V 1x4x1 8x8x8 calllog=0\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    // Taken before the calls, to show that a mask already in the list has its entry changed in
    // place and gets no second one.
    const size_t before = list(m, VQ_TORUS, VQ_DIM_Y, 2).size();
    cmVqWiring w;
    w.bp_mask = mask("1010");
    w.wire_mask = mask("1110");  // 3 wires against the entry's 4
    w.bpNames = "fewer ";
    // "1110" has three wires against the four of the loaded "1111", so w takes over the entry. The
    // list holds its own copy: changing w.bpNames afterwards does not alter what find() returns.
    m.addNewWiring(VQ_DIM_Y, VQ_TORUS, w);
    EXPECT_EQ(find(m, VQ_TORUS, VQ_DIM_Y, "1010")->bpNames, "fewer ");
    w.wire_mask = mask("0111");  // as many: the first stays
    w.bpNames = "same ";
    m.addNewWiring(VQ_DIM_Y, VQ_TORUS, w);
    EXPECT_EQ(find(m, VQ_TORUS, VQ_DIM_Y, "1010")->bpNames, "fewer ");
    EXPECT_EQ(list(m, VQ_TORUS, VQ_DIM_Y, 2).size(), before);
    // A mask the list lacks is appended.
    m.addNewWiring(VQ_DIM_Y, VQ_MESH, w);
    EXPECT_EQ(list(m, VQ_MESH, VQ_DIM_Y, 2).back()->bpNames, "same ");
}

TEST_F(VqWiring, MasksWithoutCablingAndTheSearchLimit) {
    // Y of 4 without the cable from position 1 to 2: 0110 has no MESH.
    machine("machine V 1x4x1 8x8x8 calllog=0\nwire WY_R010-R020 remove\n");
    {
        // The block ends the life of this machine and its log capture before the second control
        // file is written and loaded.
        cmVqMachine m;
        testutil::LogCapture log(D_ALWAYS, true);
        // A mask without a solution is logged but does not fail the load: the result is still 0.
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
        EXPECT_TRUE(log.saw("VQ: findWiring() - no solution for \"0110\"")) << log.text();
        cmVqWiring *w = find(m, VQ_MESH, VQ_DIM_Y, "0110");
        // The candidate keeps its place in the list, with no wires and no names. Its wire_mask has
        // three positions, one for each cable left in the ring of 4, all zero, so a reader of the
        // table must be ready for an entry without cabling.
        EXPECT_TRUE(w->wireIndices.empty());
        EXPECT_EQ(bits(w->wire_mask), "000");
        EXPECT_EQ(w->bpNames, "");
        EXPECT_FALSE(find(m, VQ_MESH, VQ_DIM_Y, "0011")->wireIndices.empty());
    }
    // Three parallel cables between neighbours of a Y ring of 6: a full
    // TORUS is found among 3^6 paths, and refused under a smaller limit.
    std::string extra;
    // With the ring's own cable each neighbouring pair gets three. For y = 0 and k = 1 the line is
    // P01 from Y_R000:S1 to Y_R010:S3; y = 5 wraps to Y_R000. Outgoing ends use S0 and S1 and
    // incoming ends S2 and S3, so no two of these wires share a port.
    for (int y = 0; y < 6; ++y)
        for (int k = 0; k < 2; ++k) {
            const std::string from = "Y_R0" + std::to_string(y) + "0",
                              to = "Y_R0" + std::to_string((y + 1) % 6) + "0";
            extra += "wire P" + std::to_string(y) + std::to_string(k) + " from=" + from + ":S" +
                     std::to_string(k) + " to=" + to + ":S" + std::to_string(k + 2) + "\n";
        }
    machine("machine V 1x6x1 8x8x8 calllog=0\n" + extra);
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    VqBits all = mask("111111");
    std::vector<cmVqWire *> wires;
    std::vector<cmVqBP *> bps;
    // 0 means found. One of the three parallel cables is taken for each of the six hops, hence 6
    // wires for 6 base partitions.
    EXPECT_EQ(m.findWiring(VQ_DIM_Y, VQ_TORUS, all, wires, bps), 0);
    EXPECT_EQ(wires.size(), 6u);
    EXPECT_EQ(bps.size(), 6u);
    // The full ring has 3^6 = 729 ways to choose its cables, well above 100, so the same call now
    // has to give up.
    m.maxQueuedPaths = 100;
    // Only wires is emptied here. bps still holds the six entries of the first search, so finding
    // it empty below shows that a failed search clears it.
    wires.clear();
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(m.findWiring(VQ_DIM_Y, VQ_TORUS, all, wires, bps), 1);
    EXPECT_TRUE(wires.empty());
    EXPECT_TRUE(bps.empty());
    EXPECT_TRUE(log.saw("VQ: findWiring() - more than 100 paths queued for \"111111\"")) << log.text();
    EXPECT_TRUE(log.saw("VQ: findWiring() - no solution for \"111111\"")) << log.text();
    // A short MESH stays within it.
    VqBits two = mask("110000");
    // Two neighbours are one hop with three cables to choose from, far below the limit of 100. The
    // same machine and limit still give a solution, so the refusal depends on the mask.
    EXPECT_EQ(m.findWiring(VQ_DIM_Y, VQ_MESH, two, wires, bps), 0);
    EXPECT_EQ(wires.size(), 1u);
}

TEST_F(VqWiring, CheckSolutionRefusesTheFirstComponentThatCannotTakeTheStep) {
    // Y of 4 with R000 R010 R020 allowed to class "vq"; a window of four
    // spaces starting now.
    machine("machine V 1x4x1 8x8x8 calllog=0\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    VirtualSpaceTable &vs = virtual_spaces();
    // The window must be set before any test of a step: the case with a use in space 3 is refused
    // only because the window reaches that far.
    vs.setSpaceCount(4);
    vs.rangeFirst = 0;
    vs.rangeLast = 3;
    // X and Z have one position each, so these two wirings stay the same throughout and y alone
    // decides which base partitions are tested.
    cmVqWiring &x = *find(m, VQ_MESH, VQ_DIM_X, "1"), &z = *find(m, VQ_MESH, VQ_DIM_Z, "1");
    // 1100 takes R000, R010 and the cable between them; 0011 takes R020 and R030.
    cmVqWiring &y = *find(m, VQ_MESH, VQ_DIM_Y, "1100"), &y3 = *find(m, VQ_MESH, VQ_DIM_Y, "0011");
    cmVqBP *r000 = m.BPs[0], *r010 = m.BPs[1];
    cmVqWire *cable = m.wireIndexToWire_Y[0][0][0];  // R000 to R010
    cmStep step;
    step.stepVars()->_step_class = "vq";
    // All cases share one machine and one step, so unset must take back exactly what set changed,
    // or the next case would be refused for the wrong reason. An empty reasons list stands for an
    // accepted triple. A present use gives "busy", one that begins later in the window "set aside
    // for top-dog".
    struct Case {
        const char *what;
        std::function<void()> set, unset;
        int mode;
        std::vector<std::string> reasons;
    } cases[] = {
        {"usable", [] {}, [] {}, 0, {}},
        {"drained and not of the class: the drain only",
         [&] {
             r000->onDrainList = true;
             // Both faults hold at once and only the drain is expected, which fixes the order of
             // the two tests: the check stops at the first refusal.
             step.stepVars()->_step_class = "none";
         },
         [&] {
             r000->onDrainList = false;
             step.stepVars()->_step_class = "vq";
         },
         0,
         {"BP \"R000\" is on drain list.\n"}},
        {"no class",
         [&] { step.stepVars()->_step_class = "none"; },
         [&] { step.stepVars()->_step_class = "vq"; },
         0,
         {"BP \"R000\" cannot be used by job class.\n"}},
        {"down",
         [&] { r010->state = VQ_BP_ERROR; },
         [&] { r010->state = VQ_BP_UP; },
         0,
         {"BP \"R010\" is not UP (state=\"ERROR\").\n"}},
        {"reserved",
         [&] { r010->reservedShared.increaseVirtual(1, 2, 2); },
         [&] { r010->reservedShared.decreaseVirtual(1, 2, 2); },
         0,
         {"BP \"R010\" is set aside for advance reservation.\n"}},
        {"bound, not included",
         [&] { step._reservation_id = "r.1"; },
         [&] { step._reservation_id = ""; },
         0,
         {"BP \"R000\" is not included in advance reservation.\n"}},
        {"bound, placing the reservation",
         [&] { step._reservation_id = "r.1"; },
         [&] { step._reservation_id = ""; },
         1,
         {}},
        {"used in space 3 only",
         [&] { r000->exclusiveUse.increaseVirtual(1, 3, 3); },
         [&] { r000->exclusiveUse.decreaseVirtual(1, 3, 3); },
         0,
         {"BP \"R000\" is set aside for top-dog.\n"}},
        {"used now",
         [&] { r000->stepsRunning.increaseReal(1); },
         [&] { r000->stepsRunning.setReal(0); },
         0,
         {"BP \"R000\" is busy.\n"}},
        {"cable used later",
         [&] { cable->exclusiveUse.increaseVirtual(1, 1, 1); },
         [&] { cable->exclusiveUse.decreaseVirtual(1, 1, 1); },
         0,
         {"Wire \"WY_R000-R010\" is set aside for top-dog.\n"}},
        {"cable down",
         [&] { cable->state = VQ_WIRE_DOWN; },
         [&] { cable->state = VQ_WIRE_UP; },
         0,
         {"Wire \"WY_R000-R010\" is not UP (state=\"DOWN\").\n"}},
        {"switch down",
         [&] { r010->getSwitch(VQ_DIM_Y)->state = VQ_SWITCH_MISSING; },
         [&] { r010->getSwitch(VQ_DIM_Y)->state = VQ_SWITCH_UP; },
         0,
         {"Switch \"Y_R010\" is not UP (state=\"MISSING\").\n"}},
    };
    for (Case &c : cases) {
        SchedulingReasons::reasons.clear();
        c.set();
        // The result is 0 for a usable triple and 1 for a refused one, so it follows from whether
        // the case expects a reason.
        EXPECT_EQ(m.check_solution(x, y, z, &step, c.mode, false), c.reasons.empty() ? 0 : 1) << c.what;
        // The same refusal met again is kept once.
        m.check_solution(x, y, z, &step, c.mode, false);
        EXPECT_EQ(reasons(), c.reasons) << c.what;
        c.unset();
    }
    // R030 is not of the class.
    SchedulingReasons::reasons.clear();
    // R020 belongs to the class and passes, so the refusal names R030, the second member of 0011.
    EXPECT_EQ(m.check_solution(x, y3, z, &step, 0, false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R030\" cannot be used by job class.\n"}));
}

TEST_F(VqWiring, ExtraSplitWiresOfTwoWayPairs) {
    // X of 4 with split cables: positions 0 and 1 are a two-way pair, and
    // the ring order unfolds 2 and 3 to a pair too.
    machine("machine V 4x1x1 8x8x8 calllog=0 split=1\n");
    cmVqMachine m;
    testutil::LogCapture log(D_RESERVATION, true);
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    cmVqWiring *w = find(m, VQ_MESH, VQ_DIM_X, "1100");
    ASSERT_NE(w, nullptr);
    // Two neighbours in a MESH need one cable. The second index in out below can therefore come
    // only from the extra wires.
    ASSERT_EQ(w->wireIndices.size(), 1u);
    std::vector<int> xs{0, 1}, out;
    m.wireOrderWithExtraSplitWires(*w, xs, &out);
    // The path's own cable and the other way of the pair.
    ASSERT_EQ(out.size(), 2u) << log.text();
    // The path's own wire comes first and the added one after it, and the log line names that
    // added index.
    EXPECT_EQ(out[0], w->wireIndices[0]);
    EXPECT_NE(out[1], out[0]);
    EXPECT_TRUE(log.saw("RES: Add extra split wires (lineIndex=" + std::to_string(out[1]) + ")."))
        << log.text();
    std::vector<int> one{0};
    // out still holds two entries from the call before. It ends up equal to the wiring's own
    // indices, so the call replaces the content instead of appending; with one position there is
    // no pair to complete.
    m.wireOrderWithExtraSplitWires(*w, one, &out);
    EXPECT_EQ(out, w->wireIndices);
}

TEST_F(VqWiring, PartitionAndComponentTestsWithTheirReasons) {
    // R000 and R010 along Y; P of both (whole base partitions), S a small
    // partition of R000's card N00 with its I/O node J00.
    machine("machine V 1x2x1 8x8x8 calllog=0\n");
    cmVqMachine m;
    ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    // The manager is tied to m: the case "busy, ours, terminating" records a name in pm and
    // expects the test made through m to accept the partition.
    cmVqPartitionManager pm(&m);
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(4);
    vs.rangeFirst = 0;
    vs.rangeLast = 3;
    cmVqBP *r000 = m.BPs[0], *r010 = m.BPs[1];
    cmVqWire *cable = m.wireIndexToWire_Y[0][0][0];
    // lookup() returns a pointer to the stored card pointer, hence the extra dereference. The
    // result is not tested, so the loaded machine must have a card N00 in R000.
    cmVqNodeCard *n00 = *r000->nodeCardByName.lookup(string("N00"));
    cmVqIONode *j00 = n00->ionodeVector[0];
    // Both are allocated by hand and deleted at the end of the test, while m and pm still exist.
    cmVqPartition *P = new cmVqPartition(&m), *S = new cmVqPartition(&m);
    P->partitionId = "P";
    P->size = 1024;
    P->partitionBPs = {r000, r010};
    P->partitionWires = {cable};
    S->partitionId = "S";
    // S claims only a card and an I/O node of R000, with no wires. For such a partition the cases
    // below accept R000 being down or running other steps, which refuse a whole partition like P.
    S->smallPartition = 1;
    S->size = 16;
    S->partitionBPs = {r000};
    S->partitionNodeCards = {n00};
    S->partitionIONodes = {j00};
    cmStep step, other;
    step.stepVars()->_step_class = "vq";
    // A refusal by a component leaves two texts: first the component's own, then this one with the
    // partition it belongs to. A refusal by the partition's state leaves one.
    const std::string notP = "BP \"R000\" of Partition \"P\" is not available.\n";
    struct Case {
        const char *what;
        cmVqPartition *p;
        std::function<void()> set, unset;
        int mode;
        bool ignore;
        std::vector<std::string> reasons;
        // Passed as the third argument. When true, a use that would pass as the step's own refuses
        // the partition.
        bool reuse = false;
        // -1 means that the result follows from the reasons: 1 with at least one, else 0. The case
        // "ready, another type" sets it to 1, since it is refused without leaving a text.
        int rc = -1;  // refused without a reason when 1
    } cases[] = {
        {"free", P, [] {}, [] {}, 0, false, {}},
        {"HTC on a partition that is not free",
         P,
         [&] {
             P->partitionState = 2;
             // The step asks for HTC here, so state 2 is refused outright; the later cases in the
             // same state leave the step's type at 0 and go on to the other tests.
             step._vq_partition_type = 1;
         },
         [&] {
             P->partitionState = 0;
             step._vq_partition_type = 0;
         },
         0,
         false,
         {"partition \"P\" is NOT in FREE state, so can not be used for HTC mode.\n"}},
        {"in error",
         P,
         [&] { P->partitionState = 5; },
         [&] { P->partitionState = 0; },
         0,
         false,
         {"partition \"P\" is in \"ERROR\" state so it can not be used.\n"}},
        {"in error, states ignored",
         P,
         [&] { P->partitionState = 5; },
         [&] { P->partitionState = 0; },
         1,
         true,
         {}},
        // Tested as not the step's: a base partition in use refuses it.
        {"not available, states ignored, busy",
         P,
         [&] {
             P->partitionState = 6;
             r000->exclusiveUse.increaseReal(1);
         },
         [&] {
             P->partitionState = 0;
             r000->exclusiveUse.setReal(0);
         },
         1,
         true,
         {"BP \"R000\" is busy.\n", notP}},
        {"busy, not ours",
         P,
         [&] { P->partitionState = 3; },
         [&] { P->partitionState = 0; },
         0,
         false,
         {"partition \"P\" is in \"BUSY\" state and step is being scheduled in FUTURE but Corvane does not "
          "own this "
          "partition so it cannot be used.\n"}},
        {"busy, ours, terminating",
         P,
         [&] {
             P->partitionState = 3;
             // The state alone would be refused as in the case before. The name on the manager's
             // list marks the partition as ours and lets it pass.
             pm.addTerminatingAndAvailablePartition(string("P"));
         },
         [&] {
             P->partitionState = 0;
             // The list has to be emptied, or a later case with P busy would be taken for one of
             // ours.
             pm.terminatingAndAvailablePartitions.clear();
         },
         0,
         false,
         {}},
        {"ready, held by the step",
         P,
         [&] {
             P->partitionState = 2;
             // R000 is in use, but P is ready and names no other step, so the use counts as this
             // step's own and does not refuse it.
             r000->exclusiveUse.increaseReal(1);
         },
         [&] {
             P->partitionState = 0;
             r000->exclusiveUse.setReal(0);
         },
         0,
         false,
         {}},
        {"ready, held by the step, tested for reuse",
         P,
         [&] {
             // The same state and use as in the case before; only reuse differs, and it turns the
             // acceptance into "busy".
             P->partitionState = 2;
             r000->exclusiveUse.increaseReal(1);
         },
         [&] {
             P->partitionState = 0;
             r000->exclusiveUse.setReal(0);
         },
         0,
         false,
         {"BP \"R000\" is busy.\n", notP},
         true},
        // A requirement refuses even the step's own; nothing is used, so the
        // window's reason is the top dog's.
        {"ready, held, the requirement counts",
         P,
         [&] {
             P->partitionState = 2;
             r000->exclusiveUse.increaseRequirement(1);
         },
         [&] {
             P->partitionState = 0;
             r000->exclusiveUse.resetRequirement();
         },
         0,
         false,
         {"BP \"R000\" is set aside for top-dog.\n", notP}},
        {"ready, another step's",
         P,
         [&] {
             P->partitionState = 2;
             // The use of R000 is now another step's, so it is no longer forgiven. Apart from this
             // pointer the case equals "ready, held by the step".
             P->step = &other;
             r000->exclusiveUse.increaseReal(1);
         },
         [&] {
             P->partitionState = 0;
             P->step = nullptr;
             r000->exclusiveUse.setReal(0);
         },
         0,
         false,
         {"BP \"R000\" is busy.\n", notP}},
        {"ready, another type",
         P,
         [&] {
             P->partitionState = 2;
             // The step's type is 0, so a ready partition of type 3 does not match. With P free
             // the step is accepted, as the first case shows.
             P->partitionType = 3;
         },
         [&] {
             P->partitionState = 0;
             P->partitionType = 0;
         },
         0,
         false,
         {},
         false,
         1},
        {"unknown state",
         P,
         [&] { P->partitionState = 9; },
         [&] { P->partitionState = 0; },
         0,
         false,
         {"partition \"P\" has unrecognizable state 9 and can not be used.\n"}},
        {"used in space 3 only",
         P,
         [&] { r000->exclusiveUse.increaseVirtual(1, 3, 3); },
         [&] { r000->exclusiveUse.decreaseVirtual(1, 3, 3); },
         0,
         false,
         {"BP \"R000\" is set aside for top-dog.\n", notP}},
        {"down, whole base partitions",
         P,
         [&] { r000->state = VQ_BP_DOWN; },
         [&] { r000->state = VQ_BP_UP; },
         0,
         false,
         {"BP \"R000\" is not UP (state=\"DOWN\").\n", notP}},
        {"down, states ignored",
         P,
         [&] { r000->state = VQ_BP_DOWN; },
         [&] { r000->state = VQ_BP_UP; },
         1,
         true,
         {}},
        {"down, small partition",
         S,
         [&] { r000->state = VQ_BP_DOWN; },
         [&] { r000->state = VQ_BP_UP; },
         0,
         false,
         {}},
        {"another small partition runs there",
         S,
         [&] { r000->stepsRunning.increaseReal(1); },
         [&] { r000->stepsRunning.setReal(0); },
         0,
         false,
         {}},
        {"bound, partly included, small",
         S,
         [&] {
             step._reservation_binding = 4;
             // R000 is only partly in the reservation, which is enough for S because its card and
             // I/O node are marked as included too.
             r000->reservationPartlyIncluded = true;
             n00->reservationIncluded = true;
             j00->reservationIncluded = true;
         },
         [&] {
             step._reservation_binding = 0;
             r000->reservationPartlyIncluded = false;
             n00->reservationIncluded = false;
             j00->reservationIncluded = false;
         },
         0,
         false,
         {}},
        {"bound, partly included, whole",
         P,
         [&] {
             step._reservation_binding = 4;
             // P needs the whole of R000, so the partial inclusion that let S pass refuses it
             // here.
             r000->reservationPartlyIncluded = true;
         },
         [&] {
             step._reservation_binding = 0;
             r000->reservationPartlyIncluded = false;
         },
         0,
         false,
         {"BP \"R000\" is not included in advance reservation.\n", notP}},
        {"node card busy",
         S,
         [&] { n00->exclusiveUse.increaseReal(1); },
         [&] { n00->exclusiveUse.setReal(0); },
         0,
         false,
         {"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n",
          "NodeCard \"N00\" of BP \"R000\" of Partition \"S\" is not available.\n"}},
        {"I/O node reserved",
         S,
         [&] { j00->reservedUse.increaseVirtual(1, 1, 1); },
         [&] { j00->reservedUse.decreaseVirtual(1, 1, 1); },
         0,
         false,
         {"IONode \"J00\" of NC \"N00\" is set aside for advance reservation.\n",
          "IONode \"R000-N00-J00\" of Partition \"S\" is not available.\n"}},
        {"wire down",
         P,
         [&] { cable->state = VQ_WIRE_DOWN; },
         [&] { cable->state = VQ_WIRE_UP; },
         0,
         false,
         {"Wire \"WY_R000-R010\" is not UP (state = DOWN).\n",
          "Wire \"WY_R000-R010\" of Partition \"P\" is not available.\n"}},
        {"switch missing",
         P,
         [&] { r010->getSwitch(VQ_DIM_Y)->state = VQ_SWITCH_MISSING; },
         [&] { r010->getSwitch(VQ_DIM_Y)->state = VQ_SWITCH_UP; },
         0,
         false,
         {"Switch \"Y_R010\" is not UP (state = MISSING).\n",
          "Wire \"WY_R000-R010\" of Partition \"P\" is not available.\n"}},
    };
    for (Case &c : cases) {
        SchedulingReasons::reasons.clear();
        c.set();
        const int rc = m.test_schedule_with_requirements(&step, c.p, c.reuse, c.mode, c.ignore);
        // Only the first call's result is compared; the second serves to show that the reasons do
        // not double.
        EXPECT_EQ(rc, c.rc >= 0 ? c.rc : c.reasons.empty() ? 0 : 1) << c.what;
        // Met again in the same pass, each reason stays once.
        m.test_schedule_with_requirements(&step, c.p, c.reuse, c.mode, c.ignore);
        EXPECT_EQ(reasons(), c.reasons) << c.what;
        c.unset();
    }
    // A window that starts later gives the busy reason for a later use.
    vs.rangeFirst = 1;
    r000->exclusiveUse.increaseVirtual(1, 3, 3);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(m.test_schedule_with_requirements(&step, P, false, 0, false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is busy.\n", notP}));
    delete P;
    delete S;
}

}  // namespace
