// cvstatus's Vel Quon listings over machine records built in the test and
// passed through the wire form: the one-line listing and the totals of a
// 2x2x2 machine, the base-partition map (cell widths, busy and empty
// cells, base partitions outside the grid, a refused size), the wire order,
// the base-partition and partition listings, the switch lists under
// D_SANDBOX, and the labelled lists that pass column 4096.
#include <gtest/gtest.h>

#include <string>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "commands/lib/cvstatus/StatusVelQuon.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/capture_testutil.h"

using namespace cvstatus;

namespace {

// Writes the machine to a stream and reads back a new one. The decode starts from a null pointer,
// so it must create the object itself, and the cast checks that it created the right type. No
// route flag is set here. The caller deletes the result.
VqMachine *through_the_wire(VqMachine &m) {
    CvMemStream ms;
    ms.encode();
    Element *e = &m;
    EXPECT_TRUE(Element::route_encode(ms, e));
    ms.decode();
    Element *d = nullptr;
    EXPECT_TRUE(Element::route_decode(ms, d));
    VqMachine *vm = dynamic_cast<VqMachine *>(d);
    EXPECT_NE(vm, nullptr);
    return vm;
}

// Makes a base partition that the machine's list then takes. By default it belongs to no partition
// and is not sub-divided; the 512 mb and 8 I/O nodes reappear in the base-partition listing.
VqBP *bp(const char *id, int x, int y, int z, const char *partition = "", int pstate = 0, int sdb = 0) {
    VqBP *b = new VqBP();
    b->bpId = id;
    b->location.set(x, y, z);
    b->currentPartitionId = partition;
    b->currentPartitionState = pstate;
    b->sdbFlag = sdb;
    b->cnodeMemory = 512;
    b->ionodeCount = 8;
    return b;
}

// Makes a wire with fixed ends, R000 PLUS_X to R010 MINUS_X, so that wires differ only in
// identifier and partition, the two keys of their order.
VqWire *wire(const char *id, const char *partition, int pstate) {
    VqWire *w = new VqWire();
    w->wireId = id;
    w->currentPartitionId = partition;
    w->currentPartitionState = pstate;
    w->fromComponentId = "R000";
    w->fromPort = VQ_PLUS_X;
    w->toComponentId = "R010";
    w->toPort = VQ_MINUS_X;
    return w;
}

// A map cell of width m: the text right-aligned before the cell's "|".
std::string cell(const std::string &text, size_t m = 13) {
    // m includes the bar: "R000" in a cell of 13 gets 12 - 4 = 8 blanks before it. The text may
    // have at most m - 1 characters, since the unsigned subtraction would wrap round for a longer
    // one.
    return std::string(m - 1 - text.size(), ' ') + text + "|";
}

// Runs f and returns what it logged. D_ALWAYS is captured in any case; extra adds further
// categories, which is how tests ask for output under D_SANDBOX.
template <class F>
std::string printed(F f, dflags_t extra = 0) {
    testutil::LogCapture log(D_ALWAYS | extra);
    f();
    return log.text();
}

TEST(CvstatusVelQuon, AMachineOfEightBasePartitionsInOneLineAndItsTotals) {
    VqMachine m;
    m.name = "VQ1";
    // The totals come from the two sizes alone, as the machine has no base partitions in its list:
    // 2 * 2 * 2 = 8, and 2 * 8 = 16 nodes along each axis, so 16 * 16 * 16 = 4096.
    m.sizeInBPs.set(2, 2, 2);
    m.bpSize.set(8, 8, 8);
    m.jobCount = 12;
    m.runningJobCount = 3;
    VqMachine *d = through_the_wire(m);
    // The one-line listing uses the shared column table, so the table is set to its defaults
    // before the widths are compared.
    init_default_disp_recs();
    EXPECT_EQ(printed([&] { DisplayVelQuonShortFormat(d); }),
              "Name         Base Partitions c-nodes    InQ Run\n"
              "VQ1          2x2x2           16x16x16    12   3\n");
    const std::string block = printed([&] { DisplayVelQuonLongFormat(d); });
    // Only the part above the list of base partitions is compared; the map has its own test.
    EXPECT_EQ(block.substr(0, block.find("\t-- list of base partitions --\n")),
              "\tTotal Vel Quon Base Partitions  8\n"
              "\tTotal Vel Quon Compute Nodes    4096\n"
              "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n"
              "\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n"
              "\n");
    delete d;
}

TEST(CvstatusVelQuon, TheMapOfTheBasePartitions) {
    // Two base partitions along X; one in partition P1, one sub-divided
    // busy; a third placed outside the grid is left out.
    VqMachine m;
    m.name = "VQ2";
    // Valid positions are x = 0 and 1 with y = z = 0, which puts R999 at x = 5 outside.
    m.sizeInBPs.set(2, 1, 1);
    m.bps.push_back(bp("R000", 0, 0, 0, "P1", VQ_PARTITION_BUSY));
    m.bps.push_back(bp("R010", 1, 0, 0, "", 0, 1));
    m.bps.push_back(bp("R999", 5, 0, 0));
    VqMachine *d = through_the_wire(m);
    const std::string block = printed([&] { DisplayVelQuonLongFormat(d); });
    // Each cell has three rows: identifier, state and partition. A sub-divided one shows "<sdb>"
    // and " * " in place of the last two. The border has 25 dashes because two cells of 13 share
    // the frame, 2 * 13 - 1.
    const std::string map =
        "\t-- list of base partitions --\n"
        "Z = 0\n"
        "=====\n"
        "   +" +
        std::string(25, '-') + "+\n" + "   |" + cell("R000") + cell("R010") + "\n" + " 0 |" + cell("BUSY") +
        cell("<sdb>") + "\n" + "   |" + cell("P1") + cell(" * ") + "\n" + "   +" + std::string(25, '-') +
        "+\n"
        "\n"
        "\t-- list of wires --\n";
    EXPECT_NE(block.find(map), std::string::npos) << block;
    EXPECT_EQ(block.find("R999"), std::string::npos);
    delete d;

    // Cells are 13 wide for names of 10; a name of 12 makes them 15. An
    // empty cell is blank; rows print from the top (y = 1) down.
    VqMachine w;
    // Two rows but only one base partition, at y = 0, so the cell of y = 1 stays empty. This
    // machine is listed directly, without the wire form.
    w.sizeInBPs.set(1, 2, 1);
    w.bps.push_back(bp("R000000000", 0, 0, 0));
    const std::string narrow = printed([&] { DisplayVelQuonLongFormat(&w); });
    EXPECT_NE(narrow.find("   |" + cell("") + "\n 1 |" + cell("") + "\n   |" + cell("") + "\n   |" +
                          std::string(12, '-') + "|\n   |" + cell("R000000000") + "\n 0 |" + cell("<none>") +
                          "\n   |" + cell("<none>") + "\n   +" + std::string(12, '-') + "+\n"),
              std::string::npos)
        << narrow;
    // The same object is changed and listed again. The longest name, now the partition's 12
    // letters, sets the width for all cells: 12 + 3 = 15, with 14 dashes in the border.
    w.bps[0]->currentPartitionId = "PARTITION_12";
    w.bps[0]->currentPartitionState = VQ_PARTITION_READY;
    const std::string wide = printed([&] { DisplayVelQuonLongFormat(&w); });
    EXPECT_NE(wide.find("   |" + cell("R000000000", 15) + "\n 0 |" + cell("READY", 15) + "\n   |" +
                        cell("PARTITION_12", 15) + "\n   +" + std::string(14, '-') + "+\n"),
              std::string::npos)
        << wide;
}

TEST(CvstatusVelQuon, ASizeFromThePeerBeyondTheBoundIsRefused) {
    // The bound lies on the product: 256 * 256 * 1 = 65536 passes and twice that is refused. 65536
    // cubed is 2 to the 48th, which would wrap to 0 in 32 bits and look small. A negative side is
    // refused, a side of 0 is accepted.
    const struct {
        int x, y, z;
        bool refused;
    } cases[] = {{65536, 65536, 65536, true},
                 {-1, 2, 2, true},
                 {256, 256, 1, false},
                 {256, 256, 2, true},
                 {0, 5, 5, false}};
    for (const auto &c : cases) {
        VqMachine m;
        m.sizeInBPs.set(c.x, c.y, c.z);
        // The return code outlives a listing, so it is cleared for each row; otherwise a refused
        // size would spoil the check of the accepted one after it.
        set_rc(0);
        const std::string out = printed([&] { DisplayVelQuonLongFormat(&m); });
        // The refusal is recognised by its message number and, on the next line, by return code 1.
        EXPECT_EQ(out.find("2512-300") != std::string::npos, c.refused) << c.x << "x" << c.y << "x" << c.z;
        EXPECT_EQ(get_rc(), c.refused ? 1 : 0);
    }
    // Clears the code that the tests after this one would otherwise find.
    set_rc(0);
}

TEST(CvstatusVelQuon, WiresByPartitionDescendingThenByIdentifier) {
    VqMachine m;
    m.sizeInBPs.set(1, 1, 1);
    // The wires go in unsorted. Expected are P2 with W4 and W9, then P1 with W1 and W2, and last
    // W3, whose empty partition name sorts lowest in descending order.
    m.wires.push_back(wire("W3", "", 0));
    m.wires.push_back(wire("W2", "P1", VQ_PARTITION_BUSY));
    m.wires.push_back(wire("W9", "P2", VQ_PARTITION_READY));
    m.wires.push_back(wire("W1", "P1", VQ_PARTITION_BUSY));
    m.wires.push_back(wire("W4", "P2", VQ_PARTITION_READY));
    VqMachine *d = through_the_wire(m);
    const std::string out = printed([&] { DisplayVelQuonLongFormat(d); });
    std::string order;
    // Collects the identifiers in printed order: the label is 9 characters long and the
    // identifiers here have 2. Searching on from at + 1 finds the next label.
    for (size_t at = out.find("Wire Id: "); at != std::string::npos; at = out.find("Wire Id: ", at + 1))
        order += out.substr(at + 9, 2) + " ";
    EXPECT_EQ(order, "W4 W9 W1 W2 W3 ");
    // A wire without a partition prints NONE for both state and name, not an empty field.
    EXPECT_NE(out.find("Wire Id: W3\n  Wire State: UP\n  FromComponent=R000 FromPort=PLUS_X\n"
                       "  ToComponent=R010 ToPort=MINUS_X\n  PartitionState=NONE Partition=NONE\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Wire Id: W4\n  Wire State: UP\n  FromComponent=R000 FromPort=PLUS_X\n"
                       "  ToComponent=R010 ToPort=MINUS_X\n  PartitionState=READY Partition=P2\n"),
              std::string::npos);
    delete d;
}

TEST(CvstatusVelQuon, TheSwitchListOnlyUnderTheSandboxCategory) {
    VqMachine m;
    m.sizeInBPs.set(1, 1, 1);
    VqSwitch *sw = new VqSwitch();
    sw->switchId = "S_X_R000";
    sw->bpId = "R000";
    sw->dimension = VQ_DIM_X;
    VqPortConnection *pc = new VqPortConnection();
    pc->fromPort = VQ_S0;
    pc->toPort = VQ_PLUS_X;
    pc->currentPartitionId = "P1";
    pc->currentPartitionState = VQ_PARTITION_BUSY;
    sw->portConnections.push_back(pc);
    m.switches.push_back(sw);
    // A second switch with hardly anything set shows the defaults: state UP, dimension X, an empty
    // base partition and "NONE" for the missing connections.
    VqSwitch *bare = new VqSwitch();
    bare->switchId = "S_Y_R000";
    m.switches.push_back(bare);
    VqMachine *d = through_the_wire(m);
    // The same machine is listed with and without the category, so the category alone makes the
    // difference.
    EXPECT_EQ(printed([&] { DisplayVelQuonLongFormat(d); }).find("list of switches"), std::string::npos);
    const std::string out = printed([&] { DisplayVelQuonLongFormat(d); }, D_SANDBOX);
    EXPECT_NE(
        out.find("\t-- list of switches --\nSwitch ID: S_X_R000\n  Switch State: UP\n  Base Partition: R000\n"
                 "  Switch Dimension: X\n  Switch Connections: \n"
                 "      FromPort=S0 ToPort=PLUS_X PartitionState=BUSY  Partition=P1\n"
                 "Switch ID: S_Y_R000\n  Switch State: UP\n  Base Partition: \n  Switch Dimension: X\n"
                 "  Switch Connections: NONE\n\n"),
        std::string::npos)
        << out;
    delete d;
}

TEST(CvstatusVelQuon, TheBasePartitionListing) {
    VqMachine m;
    VqBP *in = bp("R000", 0, 0, 0, "P1", VQ_PARTITION_BUSY);
    // A drained base partition keeps its state UP and gets "(drained)" behind it. The negative
    // memory is printed as 0 mb.
    in->drained = 1;
    in->cnodeMemory = -4;
    m.bps.push_back(in);
    // Sub-divided, so its partition line gives way to the list of its node cards.
    VqBP *busy = bp("R001", 0, 0, 1, "", 0, 1);
    VqNodeCard *sdb = new VqNodeCard();
    sdb->nodeCardId = "N00";
    sdb->quarter = VQ_Q2;
    // The same holds one level down: this card shows SubDividedBusy and then its I/O nodes with
    // their own partitions, while the card N01 shows a partition state and NONE. N01 also shows
    // the default quarter, Q1.
    sdb->sdbFlag = 1;
    VqIONode *io = new VqIONode();
    io->ionodeId = "J00";
    io->ipAddress = "10.0.0.7";
    io->currentPartitionId = "S1";
    io->currentPartitionState = VQ_PARTITION_READY;
    sdb->ionodes.push_back(io);
    busy->nodeCards.push_back(sdb);
    VqNodeCard *plain = new VqNodeCard();
    plain->nodeCardId = "N01";
    busy->nodeCards.push_back(plain);
    m.bps.push_back(busy);
    m.bps.push_back(bp("R002", 0, 0, 2));
    VqMachine *d = through_the_wire(m);
    // With a null second argument all three base partitions are listed.
    EXPECT_EQ(printed([&] { DisplayVelQuonBasePartitions(d, nullptr); }),
              "Base Partition Id: R000\n  Base Partition State: UP (drained) \n  Location: (0,0,0)\n"
              "  C-node Memory: 0 mb\n  Number of IONodes: 8\n  Sub Divided Busy: False\n"
              "  PartitionState=BUSY Partition=P1\n\n"
              "Base Partition Id: R001\n  Base Partition State: UP\n  Location: (0,0,1)\n"
              "  C-node Memory: 512 mb\n  Number of IONodes: 8\n  Sub Divided Busy: True\n  Node Card List:\n"
              "    NodeCardId=N00      NodeCardState=UP    Quarter=Q2 SubDividedBusy=True\n"
              "      IONodeId=J00      IPAddress=10.0.0.7        PartitionState=READY Partition=S1\n"
              "    NodeCardId=N01      NodeCardState=UP    Quarter=Q1 PartitionState=NONE  Partition=NONE\n\n"
              "Base Partition Id: R002\n  Base Partition State: UP\n  Location: (0,0,2)\n"
              "  C-node Memory: 512 mb\n  Number of IONodes: 8\n  Sub Divided Busy: False\n"
              "  PartitionState=NONE Partition=NONE\n\n");
    delete d;
    VqMachine empty;
    // The messages for an empty machine begin with this global name, so it is set before they are
    // compared.
    cmdName = "cvstatus";
    EXPECT_EQ(printed([&] { DisplayVelQuonBasePartitions(&empty, nullptr); }),
              "cvstatus: There is currently no base partition status to report.\n");
    EXPECT_EQ(printed([&] { DisplayVelQuonPartitions(&empty); }),
              "cvstatus: There is currently no partition status to report.\n");
}

TEST(CvstatusVelQuon, ThePartitionListingByGeneration) {
    // Returns a new partition on each call, because it is put into two different machines. All the
    // image names are filled in, so which ones appear depends on the machine and not on missing
    // data.
    auto partition = [] {
        VqPartition *p = new VqPartition();
        p->partitionId = "P1";
        p->partitionState = VQ_PARTITION_READY;
        p->description = "test partition";
        p->owner = "ann";
        p->userList.insert(string("ann"));
        p->userList.insert(string("bob"));
        p->connection = VQ_TORUS;
        p->size = 512;
        p->shape.set(8, 8, 8);
        p->ionodeCount = 4;
        p->ionodeList.insert(string("R000:4"));
        p->mloaderImage = "mloader";
        p->cnLoadImage = "cn";
        p->ioLoadImage = "io";
        p->pelmoImage = "pelmo";
        p->linuxImage = "linux";
        p->ramDiskImage = "ramdisk";
        p->bpList.insert(string("R000"));
        p->wireList.insert(string("W1"));
        return p;
    };
    VqMachine later;
    // This name selects the later layout: the I/O node list and the Cn and Io images are shown,
    // while the mode and the Pelmo, Linux and RamDisk images are left out although they are set.
    later.name = "VQP";
    later.partitions.push_back(partition());
    VqMachine *d = through_the_wire(later);
    EXPECT_EQ(
        printed([&] { DisplayVelQuonPartitions(d); }),
        "Partition Id: P1\n  Partition Type: HPC\n  Partition State: READY\n  Description: test partition\n"
        "  Owner: ann\n  Users: ann bob \n  Connection: TORUS\n  Size: 512\n  Shape: 8x8x8\n"
        "  Number of IONodes: 4\n  IONodes / Base Partition: R000:4 \n  MloaderImage: mloader\n"
        "  CnLoadImage: cn\n  IoLoadImage: io\n  Small Partitions: False\n  Base Partition List: R000 \n\n");
    delete d;
    // A first-generation machine (its name begins VQA in any case) shows
    // the mode and the three images of its line; a small partition its
    // node cards.
    VqMachine first;
    // In small letters, to show that the comparison of the name's beginning ignores case.
    first.name = "vqa-1";
    VqPartition *p = partition();
    // With this flag the node card list is printed; the listing above, where it is 0, ends with
    // the base partitions.
    p->smallPartition = 1;
    p->nodeCardList.insert(string("N00"));
    first.partitions.push_back(p);
    const std::string out = printed([&] { DisplayVelQuonPartitions(&first); });
    EXPECT_NE(
        out.find("  Number of IONodes: 4\n  Mode: COPROCESSOR\n  MloaderImage: mloader\n  PelmoImage: pelmo\n"
                 "  LinuxImage: linux\n  RamDiskImage: ramdisk\n  Small Partitions: True\n"
                 "  Base Partition List: R000 \n  Node Card List: N00 \n\n"),
        std::string::npos)
        << out;
    // The switches of a partition under D_SANDBOX, indented for it.
    first.partitions[0]->smallPartition = 0;
    // Added after the small partition flag was cleared. In this listing the switch's details stand
    // two columns further in than in the machine listing, where "Switch State" has only two blanks
    // before it.
    VqSwitch *sw = new VqSwitch();
    sw->switchId = "S1";
    first.partitions[0]->switchList.push_back(sw);
    const std::string sandbox = printed([&] { DisplayVelQuonPartitions(&first); }, D_SANDBOX);
    EXPECT_NE(sandbox.find("  Switch List: \n  Switch ID: S1\n    Switch State: UP\n    Base Partition: \n"
                           "    Switch Dimension: X\n    Switch Connections:\n"),
              std::string::npos)
        << sandbox;
}

TEST(CvstatusVelQuon, ALabelledListContinuesPastColumn4096) {
    Vector<string> items(0, 5);
    // Three items of 2000 letters, each followed by a blank: 9 + 2001 + 2001 = 4011 still fits on
    // the first line, and a third would end near 6011.
    for (int i = 0; i < 3; ++i) items.insert(string(std::string(2000, char('a' + i)).c_str()));
    const std::string out = printed([&] { FormatVqList(items, string("  Users:")); });
    // "  Users: " is 9 wide; the third item would pass 4096 and starts a
    // new line indented by 9.
    const std::string a(2000, 'a'), b(2000, 'b'), c(2000, 'c');
    // The blank after the last item of a line stays, also before the break.
    EXPECT_EQ(out, "  Users: " + a + " " + b + " \n" + std::string(9, ' ') + c + " \n");
    Vector<string> none(0, 5);
    // An empty list still prints its label, a blank and the line end.
    EXPECT_EQ(printed([&] { FormatVqList(none, string("  Users:")); }), "  Users: \n");
    // One item longer than a line is printed on the label's line.
    Vector<string> one(0, 5);
    one.insert(string(std::string(5000, 'x').c_str()));
    // A new line would not help an item of 5000, so no break comes before it. In this case no
    // blank follows the item.
    EXPECT_EQ(printed([&] { FormatVqList(one, string("L")); }), "L " + std::string(5000, 'x') + "\n");
}

}  // namespace
