// The simulated Vel Quon control system over machine files written here:
// the file's errors (each naming its line), the regular grid, rereading a
// changed file, the partition calls and their write-back, the fault lines,
// the call log, readers and writers in several threads, and RegExp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/api/HostList.h"
#include "cvapi/vq/VqControl.h"

namespace {

// Gives a test its own scratch directory for the machine file and the files beside it (.lock,
// .edit, .log). The tests declare it first, so it is destroyed last, after their other locals.
struct Dir {
    Dir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/vqcontrol.XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() {
        // The simulator lets go of the machine file before the directory under it is removed.
        vqsim::close();
        std::string cmd = "rm -rf '" + path + "'";
        // The result is looked at but a failed cleanup does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string path;
};

// A file that cannot be opened reads as an empty string, so a caller that searches for the absence
// of some text should also know that the file exists.
std::string slurp(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the machine file as an editor must: under the file's lock, by rename.
void write_machine(const std::string &path, const std::string &text) {
    // The lock sits on a separate file because the rename below puts a new file in place of the
    // old one. A lock on the machine file itself would stay with the replaced file, and a later
    // opener would not meet it.
    int lfd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(flock(lfd, LOCK_EX), 0);
    std::string tmp = path + ".edit";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. With a named stream still open, the rename could publish a partly written text.
    std::ofstream(tmp) << text;
    // Both names are in one directory, so the rename is atomic: a reader finds either the whole
    // old text or the whole new one. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    ::close(lfd);
}

// Opens the simulator on a file and returns its code, with the message in why if the caller wants
// it. install() runs even when the open failed, since the tests go on to make rm_ calls that must
// report the bad file or pick up its mended text.
int open_machine(const std::string &path, std::string *why = nullptr) {
    char buf[1024];
    int rc = vqsim::open(path.c_str(), buf, sizeof buf);
    if (why) *why = buf;
    vqsim::install();
    return rc;
}

// Reads a string field. The call hands over a malloc'd string that the caller must free, so it is
// copied and released here. A null result becomes "(null)", which keeps it apart from a field that
// is set but empty.
std::string text_of(rm_record *r, int code) {
    char *t = nullptr;
    EXPECT_EQ(rm_get_data_p(r, code, &t), 0) << code;
    std::string s = t ? t : "(null)";
    free(t);
    return s;
}

// The odd start value keeps a failed read from passing as a real 0 or -1. EXPECT is used because
// gtest's ASSERT macros can only return from void functions.
int int_of(rm_record *r, int code) {
    int v = -99;
    EXPECT_EQ(rm_get_data_p(r, code, &v), 0) << code;
    return v;
}

// Finds a base partition by walking the machine's list from the start, so it moves the list
// position inside vq and should not be called in the middle of another First/Next walk. The result
// is part of vq: the tests do not free it and use it only before rm_free_VQ_p. An unknown id gives
// nullptr.
rm_BP *bp_named(rm_VQ *vq, const std::string &id) {
    int n = int_of(vq, RM_BPNum);
    for (int i = 0; i < n; ++i) {
        rm_BP *b = nullptr;
        EXPECT_EQ(rm_get_data_p(vq, i ? RM_NextBP : RM_FirstBP, &b), 0);
        if (text_of(b, RM_BPID) == id) return b;
    }
    return nullptr;
}

// The smallest grid with neighbours in all three dimensions: 8 base partitions of 8x8x8 = 512
// c-nodes. Tests append their own lines to it, which is why it ends in a newline.
const char *const kGrid = "machine VQ1 2x2x2 8x8x8\n";

TEST(VqControl, BadMachineFilesNameTheFileAndTheLine) {
    Dir d;
    const std::string f = d.path + "/m";
    // A machine text and a fragment its error must contain. The fragment starts at the file's own
    // name, so the changing scratch directory before it does not matter. Comment and blank lines
    // count: the fault after a comment, the machine line and a blank is reported as m:4.
    struct Case {
        const char *text;
        const char *why;
    } cases[] = {
        {"", "m: no machine line"},
        {"bp R000 state=1\n", "m:1: \"bp\" before the machine line"},
        {"machine VQ1 2x2 8x8x8\n", "m:1: bad machine size \"2x2\""},
        {"machine VQ1 17x1x1 8x8x8\n", "m:1: machine size 17 outside 1..16"},
        {"machine VQ1 2x2x2 8x8x8\nmachine VQ2 1x1x1 8x8x8\n", "m:2: a second machine line"},
        {"# a comment\nmachine VQ1 2x2x2 8x8x8\n\nbp R999 state=1\n",
         "m:4: a new base partition needs loc=x,y,z"},
        {"machine VQ1 2x2x2 8x8x8\nbp R000 state=up\n", "m:2: bad state \"up\""},
        {"machine VQ1 2x2x2 8x8x8\nbp R000 colour=red\n", "m:2: unknown key \"colour\""},
        {"machine VQ1 2x2x2 8x8x8\nnodecard R777 N00\n", "m:2: no base partition R777"},
        {"machine VQ1 2x2x2 8x8x8\nwire W1 from=X_R000:0\n", "m:2: a new wire needs from= and to="},
        {"machine VQ1 2x2x2 8x8x8\nwire W1 from=X_R000 to=X_R100:1\n", "m:2: bad from \"X_R000\""},
        {"machine VQ1 2x2x2 8x8x8\nwire W1 from=X_R000:PLUS_Q to=X_R100:1\n", "m:2: bad port \"PLUS_Q\""},
        {"machine VQ1 2x2x2 8x8x8\npartition P1 desc=\"open\n", "m:2: unterminated quote"},
        {"machine VQ1 2x2x2 8x8x8\npartition P/1\n", "m:2: bad partition id \"P/1\""},
        {"machine VQ1 2x2x2 8x8x8\nfault call=rm_explode rc=1\n", "m:2: fault: unknown call \"rm_explode\""},
        {"machine VQ1 2x2x2 8x8x8\nfault call=rm_get_VQ\n", "m:2: fault: nothing to do"},
        {"machine VQ1 2x2x2 8x8x8\nfrobnicate R000\n", "m:2: unknown line \"frobnicate\""},
        {"machine VQ1 2x2x2 8x8x8\nbp R000 remove\nbp R000 remove\n",
         "m:3: no base partition R000 to remove"},
    };
    // A bad file must fail twice with the same code: at the open, with the message, and again at
    // the first call that needs the machine.
    for (const Case &c : cases) {
        write_machine(f, c.text);
        std::string why;
        EXPECT_EQ(open_machine(f, &why), RM_CONNECTION_ERROR) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << "file:\n" << c.text << "why: " << why;
        rm_VQ *vq = nullptr;
        EXPECT_EQ(rm_get_VQ_p(&vq), RM_CONNECTION_ERROR) << c.text;
    }
    // Mended, the file is read again at the next call.
    write_machine(f, kGrid);
    rm_VQ *vq = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    EXPECT_EQ(text_of(vq, RM_MachineName), "VQ1");
    rm_free_VQ_p(vq);

    // A file that is missing has no line to name, so its message carries the system's error text
    // after the path.
    std::string why;
    EXPECT_EQ(open_machine(d.path + "/none", &why), RM_CONNECTION_ERROR);
    EXPECT_NE(why.find("none: No such file or directory"), std::string::npos) << why;
}

TEST(VqControl, TheMachineLineMakesTheRegularGrid) {
    Dir d;
    const std::string f = d.path + "/m";
    // The quotes let image5 hold a space. Removing one node card from R110 gives a base partition
    // that differs from the regular 16 cards, checked below as 15.
    write_machine(
        f, "machine VQ1 2x2x2 8x8x8 image1=/boot/ml image5=\"/boot/cn k\"\nnodecard R110 N15 remove\n");
    ASSERT_EQ(open_machine(f), 0);
    rm_VQ *vq = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    int size[3], bpsize[3];
    ASSERT_EQ(rm_get_data_p(vq, RM_Size, size), 0);
    ASSERT_EQ(rm_get_data_p(vq, RM_BPSize, bpsize), 0);
    // The three sizes are packed into one decimal number, so one check covers them all and a
    // failure shows each digit: 2, 2, 2 becomes 222. This works while each size is below 10.
    EXPECT_EQ(size[0] * 100 + size[1] * 10 + size[2], 222);
    EXPECT_EQ(bpsize[0] * 100 + bpsize[1] * 10 + bpsize[2], 888);
    EXPECT_EQ(int_of(vq, RM_BPNum), 8);
    // One switch for each of 3 dimensions on 8 base partitions.
    EXPECT_EQ(int_of(vq, RM_SwitchNum), 24);
    EXPECT_EQ(int_of(vq, RM_WireNum), 24);  // 3 dimensions x 4 lines x 2
    EXPECT_EQ(text_of(vq, RM_MachineImage1), "/boot/ml");
    // The image codes follow one another from image1, so image5 is at +4. An image the file does
    // not set, such as image2, reads as an empty string and not as an error.
    EXPECT_EQ(text_of(vq, RM_MachineImage1 + 4), "/boot/cn k");
    EXPECT_EQ(text_of(vq, RM_MachineImage1 + 1), "");

    // Base partitions in x, y, z order with hex names.
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        rm_BP *b = nullptr;
        ASSERT_EQ(rm_get_data_p(vq, i ? RM_NextBP : RM_FirstBP, &b), 0);
        ids.push_back(text_of(b, RM_BPID));
    }
    // The digits of a name are x, y, z and x runs fastest, so R100 comes straight after R000 and
    // R001 only fifth.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}));
    rm_BP *extra = nullptr;
    EXPECT_EQ(rm_get_data_p(vq, RM_NextBP, &extra), RM_END_OF_LIST);
    int bad = 0;
    EXPECT_EQ(rm_get_data_p(vq, RM_BPState, &bad), RM_INVALID_INPUT);  // a code of another family

    rm_BP *r110 = bp_named(vq, "R110");
    ASSERT_NE(r110, nullptr);
    int loc[3];
    ASSERT_EQ(rm_get_data_p(r110, RM_BPLoc, loc), 0);
    EXPECT_EQ(loc[0] * 100 + loc[1] * 10 + loc[2], 110);
    EXPECT_EQ(int_of(r110, RM_BPAvailableNodeCards), 15);
    EXPECT_EQ(int_of(bp_named(vq, "R000"), RM_BPAvailableNodeCards), 16);

    // Node cards four to a quarter, two I/O nodes each.
    rm_nodecard_list *l = nullptr;
    ASSERT_EQ(rm_get_nodecards_p("R000", &l), 0);
    EXPECT_EQ(int_of(l, RM_NodeCardListSize), 16);
    rm_nodecard *c = nullptr;
    // The list has no access by index. Six steps, one First and five Next, leave c on the sixth
    // card, N05, and 5 / 4 puts it in quarter 1.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(rm_get_data_p(l, i ? RM_NodeCardListNext : RM_NodeCardListFirst, &c), 0);
    EXPECT_EQ(text_of(c, RM_NodeCardID), "N05");
    EXPECT_EQ(int_of(c, RM_NodeCardQuarter), 1);
    EXPECT_EQ(int_of(c, RM_NodeCardIONodes), 2);
    rm_ionode *ion = nullptr;
    ASSERT_EQ(rm_get_data_p(c, RM_NodeCardFirstIONode, &ion), 0);
    EXPECT_EQ(text_of(ion, RM_IONodeID), "J00");
    ASSERT_EQ(rm_get_data_p(c, RM_NodeCardNextIONode, &ion), 0);
    EXPECT_EQ(text_of(ion, RM_IONodeID), "J01");
    EXPECT_EQ(rm_get_data_p(c, RM_NodeCardNextIONode, &ion), RM_END_OF_LIST);
    rm_free_nodecard_list_p(l);
    EXPECT_EQ(rm_get_nodecards_p("R999", &l), RM_NOT_FOUND);

    // A switch per base partition and dimension; ring cables between them.
    rm_switch *sw = nullptr;
    ASSERT_EQ(rm_get_data_p(vq, RM_FirstSwitch, &sw), 0);
    EXPECT_EQ(text_of(sw, RM_SwitchID), "X_R000");
    EXPECT_EQ(text_of(sw, RM_SwitchBPID), "R000");
    EXPECT_EQ(int_of(sw, RM_SwitchDim), 0);
    rm_wire *w = nullptr;
    // A ring cable leaves the plus port of one switch and enters the minus port of the next, and
    // its id joins the two base partitions in that direction.
    ASSERT_EQ(rm_get_data_p(vq, RM_FirstWire, &w), 0);
    EXPECT_EQ(text_of(w, RM_WireID), "WX_R000-R100");
    rm_port *from = nullptr, *to = nullptr;
    ASSERT_EQ(rm_get_data_p(w, RM_WireFromPort, &from), 0);
    ASSERT_EQ(rm_get_data_p(w, RM_WireToPort, &to), 0);
    EXPECT_EQ(text_of(from, RM_PortComponentID), "X_R000");
    EXPECT_EQ(int_of(from, RM_PortID), RM_PORT_PLUS_X);
    EXPECT_EQ(text_of(to, RM_PortComponentID), "X_R100");
    EXPECT_EQ(int_of(to, RM_PortID), RM_PORT_MINUS_X);
    rm_free_VQ_p(vq);

    // Split cables along X: for X = 8 the pairs 0-1, 2-7, 3-6, 4-5 both
    // ways, minus the ring cables that run so already (0->1, 4->5).
    write_machine(f, "machine VQ8 8x1x1 8x8x8 split=1\n");
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    // Four pairs both ways make 8 split cables, less the 2 that the ring already has, so 6 are
    // added to the ring's 8. Y and Z are one long and add no wires.
    EXPECT_EQ(int_of(vq, RM_WireNum), 8 + 6);
    rm_free_VQ_p(vq);
}

TEST(VqControl, AChangedFileIsReadAgain) {
    Dir d;
    const std::string f = d.path + "/m";
    write_machine(f, kGrid);
    ASSERT_EQ(open_machine(f), 0);
    // The four texts have the same length and are written in quick succession, so a change that
    // shows only in the content must still be noticed. Going back to 0 at the end proves that the
    // value comes from the current file.
    for (int state : {0, 1, 3, 0}) {
        write_machine(
            f, std::string(kGrid) + "bp R000 state=" + std::to_string(state) + " partition=PX pstate=3\n");
        rm_VQ *vq = nullptr;
        ASSERT_EQ(rm_get_VQ_p(&vq), 0);
        rm_BP *b = bp_named(vq, "R000");
        EXPECT_EQ(int_of(b, RM_BPState), state);
        EXPECT_EQ(text_of(b, RM_BPPartID), "PX");
        EXPECT_EQ(int_of(b, RM_BPPartState), 3);
        rm_free_VQ_p(vq);
    }
    // A wire added in the file is reported at once.
    write_machine(f, std::string(kGrid) + "wire WEXTRA from=X_R000:S2 to=X_R100:S3\n");
    rm_VQ *vq = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    // The 24 wires of the regular grid and the added one.
    EXPECT_EQ(int_of(vq, RM_WireNum), 25);
    rm_free_VQ_p(vq);
}

// Builds a partition record in memory; nothing reaches the machine file until rm_add_partition_p.
// The caller frees the result. The cards are used only when small is nonzero.
rm_partition *new_partition(const char *id, std::vector<const char *> bps, int small = 0,
                            std::vector<const char *> cards = {}) {
    rm_partition *p = nullptr;
    EXPECT_EQ(rm_new_partition_p(&p), 0);
    // The setter takes a plain void pointer for every kind of field, so the cast has to drop the
    // const.
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionID, (void *)id), 0);
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionUserName, (void *)"corvane"), 0);
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionDescription, (void *)"Corvane Partition"), 0);
    int n = (int)bps.size();
    // The number of base partitions is given before the base partitions themselves.
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionBPNum, &n), 0);
    for (size_t i = 0; i < bps.size(); ++i) {
        rm_BP *b = nullptr;
        EXPECT_EQ(rm_new_BP_p(&b), 0);
        EXPECT_EQ(rm_set_data_p(b, RM_BPID, (void *)bps[i]), 0);
        EXPECT_EQ(rm_set_data_p(p, i ? RM_PartitionNextBP : RM_PartitionFirstBP, b), 0);
        // The element is freed as soon as it is set while the partition is used long after, so the
        // tests rely on the setter having taken a copy. The node cards below are handled in the
        // same way.
        rm_free_BP_p(b);
    }
    if (small) {
        // This flag is passed as a char, not an int. RM_BPSDB, read further down, is a char as
        // well.
        char one = 1;
        EXPECT_EQ(rm_set_data_p(p, RM_PartitionSmall, &one), 0);
        for (size_t i = 0; i < cards.size(); ++i) {
            rm_nodecard *c = nullptr;
            EXPECT_EQ(rm_new_nodecard_p(&c), 0);
            EXPECT_EQ(rm_set_data_p(c, RM_NodeCardID, (void *)cards[i]), 0);
            EXPECT_EQ(rm_set_data_p(p, i ? RM_PartitionNextNodeCard : RM_PartitionFirstNodeCard, c), 0);
            rm_free_nodecard_p(c);
        }
    }
    return p;
}

// Returns the state, or -1 when the partition cannot be read, which the tests take as "not there".
// Each call makes one rm_get_partition_p, and that matters where a fault line counts the readings.
int state_of(const char *id) {
    rm_partition *p = nullptr;
    if (rm_get_partition_p(id, &p) != 0) return -1;
    int s = int_of(p, RM_PartitionState);
    rm_free_partition_p(p);
    return s;
}

TEST(VqControl, PartitionsLiveThroughTheFile) {
    Dir d;
    const std::string f = d.path + "/m";
    write_machine(f, std::string("# kept as written\n") + kGrid);
    ASSERT_EQ(open_machine(f), 0);

    rm_partition *p = new_partition("P1", {"R000", "R100"});
    ASSERT_EQ(rm_add_partition_p(p), 0);
    EXPECT_EQ(rm_add_partition_p(p), RM_DUPLICATE);
    rm_free_partition_p(p);
    p = new_partition("P2", {"R999"});
    EXPECT_EQ(rm_add_partition_p(p), RM_NOT_FOUND);
    rm_free_partition_p(p);
    char bad[] = "two words";
    rm_new_partition_p(&p);
    // Ids and descriptions become fields of a line in the machine file, where a space separates
    // fields and a quote ends the description. Such values are refused when set, before any add.
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionID, bad), RM_INVALID_INPUT);
    EXPECT_EQ(rm_set_data_p(p, RM_PartitionDescription, (void *)"a \"quote\""), RM_INVALID_INPUT);
    rm_free_partition_p(p);

    // Written back beside the lines as they were.
    std::string text = slurp(f);
    EXPECT_EQ(text.find("# kept as written\nmachine VQ1 2x2x2 8x8x8\n"), 0u) << text;
    // The groups figure comes from the grid: 16 node cards with 2 I/O nodes each make 32.
    EXPECT_NE(
        text.find(
            "partition P1 state=0 connection=0 small=0 groups=32 desc=\"Corvane Partition\" owner=corvane "
            "bps=R000,R100\n"),
        std::string::npos)
        << text;

    // Another reader of the file (opened afresh) sees the definition.
    ASSERT_EQ(open_machine(f), 0);
    EXPECT_EQ(state_of("P1"), RM_PARTITION_FREE);
    // Removing a user who was never added is an error. Of the two added next, alice is taken out
    // again, which leaves bob as the one user found after the reopening below.
    EXPECT_EQ(rm_remove_part_user_p("P1", "alice"), RM_NOT_FOUND);
    ASSERT_EQ(rm_add_part_user_p("P1", "alice"), 0);
    ASSERT_EQ(rm_add_part_user_p("P1", "bob"), 0);
    ASSERT_EQ(rm_remove_part_user_p("P1", "alice"), 0);
    ASSERT_EQ(rm_modify_partition_p("P1", RM_MODIFY_Owner, "carol"), 0);
    ASSERT_EQ(rm_modify_partition_p("P1", RM_MODIFY_MloaderImg, "/boot/ml2"), 0);
    ASSERT_EQ(rm_modify_partition_p("P1", RM_MODIFY_Options, "s"), 0);
    EXPECT_EQ(rm_modify_partition_p("P9", RM_MODIFY_Owner, "carol"), RM_NOT_FOUND);

    // Booted, the partition marks its base partitions.
    ASSERT_EQ(pm_create_partition_p("P1"), 0);
    EXPECT_EQ(pm_create_partition_p("P1"), RM_INCOMPATIBLE_STATE);
    EXPECT_EQ(state_of("P1"), RM_PARTITION_READY);
    EXPECT_EQ(rm_modify_partition_p("P1", RM_MODIFY_Options, "d"), RM_INCOMPATIBLE_STATE);
    EXPECT_EQ(rm_remove_partition_p("P1"), RM_INCOMPATIBLE_STATE);
    rm_VQ *vq = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    EXPECT_EQ(text_of(bp_named(vq, "R100"), RM_BPPartID), "P1");
    EXPECT_EQ(int_of(bp_named(vq, "R100"), RM_BPPartState), RM_PARTITION_READY);
    EXPECT_EQ(text_of(bp_named(vq, "R010"), RM_BPPartID), "");
    rm_free_VQ_p(vq);
    // Opening afresh drops what the simulator holds in memory, so the values checked next must
    // have been written to the file.
    ASSERT_EQ(open_machine(f), 0);
    rm_partition *got = nullptr;
    ASSERT_EQ(rm_get_partition_p("P1", &got), 0);
    EXPECT_EQ(text_of(got, RM_PartitionUserName), "carol");
    EXPECT_EQ(text_of(got, RM_PartitionMloaderImg), "/boot/ml2");
    EXPECT_EQ(text_of(got, RM_PartitionOptions), "s");
    EXPECT_EQ(int_of(got, RM_PartitionUsersNum), 1);
    EXPECT_EQ(text_of(got, RM_PartitionFirstUser), "bob");
    EXPECT_EQ(int_of(got, RM_PartitionBPNum), 2);
    rm_BP *pb = nullptr;
    ASSERT_EQ(rm_get_data_p(got, RM_PartitionFirstBP, &pb), 0);
    EXPECT_EQ(text_of(pb, RM_BPID), "R000");
    rm_free_partition_p(got);

    // A booted partition's base partitions are not booted again.
    p = new_partition("P3", {"R100"});
    ASSERT_EQ(rm_add_partition_p(p), 0);
    rm_free_partition_p(p);
    EXPECT_EQ(pm_create_partition_p("P3"), RM_INCOMPATIBLE_STATE);

    // The order matters: a booted partition cannot be removed, so it is destroyed first, which
    // frees it but keeps its definition.
    ASSERT_EQ(pm_destroy_partition_p("P1"), 0);
    EXPECT_EQ(pm_destroy_partition_p("P1"), RM_INCOMPATIBLE_STATE);
    ASSERT_EQ(rm_remove_partition_p("P1"), 0);
    EXPECT_EQ(state_of("P1"), -1);
    // The space after P1 ends the id, so a longer id with the same beginning would not match.
    EXPECT_EQ(slurp(f).find("partition P1 "), std::string::npos);

    // A small partition takes its cards' I/O nodes and marks them when booted.
    p = new_partition("S1", {"R010"}, 1, {"N04", "N05"});
    ASSERT_EQ(rm_add_partition_p(p), 0);
    rm_free_partition_p(p);
    ASSERT_EQ(pm_create_partition_p("S1"), 0);
    ASSERT_EQ(rm_get_partition_p("S1", &got), 0);
    // The base partition's I/O node groups, against which a small
    // partition's own I/O nodes count (4 of 32: 64 c-nodes of 512).
    EXPECT_EQ(int_of(got, RM_PartitionPsetsPerBP), 32);
    EXPECT_EQ(int_of(got, RM_PartitionNodeCardNum), 2);
    rm_free_partition_p(got);
    rm_nodecard_list *l = nullptr;
    ASSERT_EQ(rm_get_nodecards_p("R010", &l), 0);
    rm_nodecard *c = nullptr;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(rm_get_data_p(l, i ? RM_NodeCardListNext : RM_NodeCardListFirst, &c), 0);
    EXPECT_EQ(text_of(c, RM_NodeCardID), "N04");
    EXPECT_EQ(text_of(c, RM_NodeCardPartID), "S1");
    rm_ionode *ion = nullptr;
    ASSERT_EQ(rm_get_data_p(c, RM_NodeCardFirstIONode, &ion), 0);
    EXPECT_EQ(text_of(ion, RM_IONodePartID), "S1");
    rm_free_nodecard_list_p(l);
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    char sdb = 0;
    ASSERT_EQ(rm_get_data_p(bp_named(vq, "R010"), RM_BPSDB, &sdb), 0);
    EXPECT_EQ(sdb, 1);
    rm_free_VQ_p(vq);

    // The list by state mask: bit n selects state n.
    rm_partition_list *pl = nullptr;
    ASSERT_EQ(rm_get_partitions_p(1 << RM_PARTITION_READY, &pl), 0);
    // S1 is the one booted partition left. P1 is gone, and P3 was refused its boot and stayed
    // free.
    EXPECT_EQ(int_of(pl, RM_PartListSize), 1);
    rm_free_partition_list_p(pl);
    ASSERT_EQ(rm_get_partitions_p(1 << RM_PARTITION_FREE, &pl), 0);
    EXPECT_EQ(int_of(pl, RM_PartListSize), 1);  // P3
    rm_free_partition_list_p(pl);
}

TEST(VqControl, FaultLinesFailCallsRenameAndDelay) {
    Dir d;
    const std::string f = d.path + "/m";
    // The get_data fault is narrowed to one field of R100 and lets the first matching call
    // through, since it starts at the second and lasts for one. The two rm_add_partition lines
    // work in turn: the first uses up its two failures, then the rename applies.
    write_machine(f, std::string(kGrid) +
                         "fault call=rm_get_data code=2010 id=R100 rc=-5 from=2 times=1\n"
                         "fault call=rm_add_partition rc=-6 times=2\n"
                         "fault call=rm_add_partition rename=PNEW\n"
                         "fault call=pm_create_partition transit=2\n"
                         "fault call=rm_get_jobs rc=-4 times=0\n");
    ASSERT_EQ(open_machine(f), 0);
    std::vector<int> rcs;
    for (int i = 0; i < 3; ++i) {
        rm_VQ *vq = nullptr;
        ASSERT_EQ(rm_get_VQ_p(&vq), 0);
        rm_BP *b = bp_named(vq, "R100");
        int v = 0;
        rcs.push_back(rm_get_data_p(b, RM_BPAvailableNodeCards, &v));
        int other = 0;
        // The same field of another base partition must stay readable in all three rounds,
        // including the one where R100 fails.
        EXPECT_EQ(rm_get_data_p(bp_named(vq, "R000"), RM_BPAvailableNodeCards, &other), 0);
        rm_free_VQ_p(vq);
    }
    EXPECT_EQ(rcs, (std::vector<int>{0, -5, 0}));

    // Two definitions meet an id in use; the third is stored renamed.
    rm_partition *p = new_partition("P1", {"R000"});
    EXPECT_EQ(rm_add_partition_p(p), RM_DUPLICATE);
    EXPECT_EQ(rm_add_partition_p(p), RM_DUPLICATE);
    ASSERT_EQ(rm_add_partition_p(p), 0);
    // The new id is also put into the caller's record, so a caller must read the id back after
    // adding and not go on with the one it asked for.
    EXPECT_EQ(text_of(p, RM_PartitionID), "PNEW");
    rm_free_partition_p(p);
    EXPECT_EQ(state_of("P1"), -1);

    // The boot passes two readings in the configuring state.
    ASSERT_EQ(pm_create_partition_p("PNEW"), 0);
    // Every reading uses up one step of transit=2, so an extra state_of anywhere before the third
    // check would make READY appear too early.
    EXPECT_EQ(state_of("PNEW"), RM_PARTITION_CONFIGURING);
    EXPECT_EQ(state_of("PNEW"), RM_PARTITION_CONFIGURING);
    EXPECT_EQ(state_of("PNEW"), RM_PARTITION_READY);
    EXPECT_EQ(state_of("PNEW"), RM_PARTITION_READY);

    rm_job_list *jl = nullptr;
    EXPECT_EQ(rm_get_jobs_p(0xfff, &jl), RM_CONNECTION_ERROR);
    // With times=0 the fault is still in force at the second call.
    EXPECT_EQ(rm_get_jobs_p(0xfff, &jl), RM_CONNECTION_ERROR);
}

TEST(VqControl, EveryCallIsLoggedBesideTheFile) {
    Dir d;
    const std::string f = d.path + "/m";
    write_machine(f, std::string(kGrid) + "job 7 partition=P1 state=2 dbid=70\n");
    ASSERT_EQ(open_machine(f), 0);
    rm_VQ *vq = nullptr;
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    int v;
    // The value is not looked at; the call is made for the line it leaves in the log.
    rm_get_data_p(bp_named(vq, "R000"), RM_BPAvailableNodeCards, &v);
    rm_free_VQ_p(vq);
    rm_job_list *jl = nullptr;
    // State 2 in the file is selected by bit 2, and the log shows the mask as 4.
    ASSERT_EQ(rm_get_jobs_p(1 << RM_JOB_RUNNING, &jl), 0);
    rm_job *j = nullptr;
    ASSERT_EQ(rm_get_data_p(jl, RM_JobListFirstJob, &j), 0);
    EXPECT_EQ(int_of(j, RM_JobDBJobID), 70);
    EXPECT_EQ(text_of(j, RM_JobPartitionID), "P1");
    rm_free_job_list_p(jl);
    EXPECT_EQ(pm_destroy_partition_p("P1"), RM_NOT_FOUND);
    // Failed calls are logged too, with their code, as for the unknown P1. The job's line names it
    // by 7, its id in the file, not by its dbid 70. The lines are searched one by one, so their
    // order is not checked.
    std::string log = slurp(f + ".log");
    for (const char *line : {"rm_get_VQ VQ1 rc=0\n", "rm_get_data 2010 R000 rc=0\n", "rm_get_jobs 4 rc=0\n",
                             "rm_get_data 12006 7 rc=0\n", "pm_destroy_partition P1 rc=-1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;

    const std::string quiet = d.path + "/quiet";
    write_machine(quiet, "machine VQ1 1x1x1 8x8x8 calllog=0\n");
    ASSERT_EQ(open_machine(quiet), 0);
    ASSERT_EQ(rm_get_VQ_p(&vq), 0);
    rm_free_VQ_p(vq);
    // With calllog=0 the log file is not even created, though a call was made.
    EXPECT_NE(access((quiet + ".log").c_str(), F_OK), 0);
}

// Runs four readers, one writer of partitions and one editor of the same file together. The
// readers must always find a whole machine, and neither the writer nor the editor may lose the
// other's changes.
TEST(VqControl, ReadersWritersAndAnEditorInThreads) {
    Dir d;
    const std::string f = d.path + "/m";
    write_machine(f, std::string(kGrid) + "bp R000 state=0\n");
    ASSERT_EQ(open_machine(f), 0);
    // Threads count their failures here and the total is checked once after the joins, as several
    // of them may fail at the same time.
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&]() {
            for (int i = 0; i < 100; ++i) {
                rm_VQ *vq = nullptr;
                if (rm_get_VQ_p(&vq) != 0) {
                    ++failures;
                    continue;
                }
                int n = 0;
                // The editor changes only the state of R000, so the number of base partitions is 8
                // in every version of the file.
                if (rm_get_data_p(vq, RM_BPNum, &n) != 0 || n != 8) ++failures;
                rm_free_VQ_p(vq);
            }
        });
    threads.emplace_back([&]() {
        for (int i = 0; i < 30; ++i) {
            std::string id = "T" + std::to_string(i);
            rm_partition *p = new_partition(id.c_str(), {"R001"});
            if (rm_add_partition_p(p) != 0) ++failures;
            rm_free_partition_p(p);
            // The removal also tests the add before it: if the editor wrote back a text read
            // before the add, the id would be gone and this call would fail.
            if (rm_remove_partition_p(id.c_str()) != 0) ++failures;
        }
        rm_partition *p = new_partition("KEEP", {"R011"});
        if (rm_add_partition_p(p) != 0) ++failures;
        rm_free_partition_p(p);
    });
    // The editor is kept out of the vector because it runs until stop is set. Joined along with
    // the others, it would never end.
    std::thread editor([&]() {
        int i = 0;
        while (!stop) {
            // The editor keeps the partitions the calls wrote.
            int lfd = ::open((f + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
            // The lock is held from the read to the rename. If it were taken only for the write, a
            // partition added in between would be overwritten with the older text.
            flock(lfd, LOCK_EX);
            std::string text = slurp(f), out;
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line))
                out += (line.rfind("bp R000", 0) == 0 ? "bp R000 state=" + std::to_string(i++ % 2) : line) +
                       "\n";
            std::ofstream(f + ".edit") << out;
            rename((f + ".edit").c_str(), f.c_str());
            ::close(lfd);
        }
    });
    // The editor goes on until the last reader and writer are done, so they meet it throughout;
    // only then is it told to stop.
    for (std::thread &t : threads) t.join();
    stop = true;
    editor.join();
    EXPECT_EQ(failures.load(), 0);
    // The last checks read the file afresh, so KEEP must have survived the editor's later
    // rewrites, and T3 must not have come back through one.
    ASSERT_EQ(open_machine(f), 0);
    EXPECT_EQ(state_of("KEEP"), RM_PARTITION_FREE);
    EXPECT_EQ(state_of("T3"), -1);
}

TEST(VqControl, RegExpTellsTheFirstMatchingPattern) {
    RegExp r(0);
    EXPECT_EQ(r.addPattern("^R00[0-3]$"), 0);
    // A pattern that does not compile is refused and takes no number: the next one gets index 1,
    // and the count is 2.
    EXPECT_NE(r.addPattern("R(0"), 0);
    EXPECT_EQ(r.addPattern("1$"), 0);
    EXPECT_EQ(r.count(), 2);
    struct {
        const char *text;
        // The index is that of the earliest added pattern that matches, or -1. R001 fits both
        // patterns and gives 0, R111 fits only the second and gives 1.
        int index;
    } cases[] = {{"R002", 0}, {"R001", 0}, {"R111", 1}, {"R110", -1}, {"", -1}};
    for (auto &c : cases) EXPECT_EQ(r.match(c.text), c.index) << c.text;
    // A null text counts as no match, the same as the empty string above.
    EXPECT_EQ(r.match(nullptr), -1);
}

}  // namespace
