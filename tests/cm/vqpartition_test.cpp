// The Vel Quon partitions over simulated control systems written here:
// loading them from the control system (small and large, sizes, shapes,
// I/O node names, unknown components, wires met twice), what each
// component counts for a partition now and in a window of virtual spaces,
// the reserved partitions and the reservation marks, the partition
// manager (registry, reuse weights, reusable partitions and their charges,
// busy partitions), its clean-up of the scheduler's partitions, and the
// machine query's partition answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/cm_testutil.h"
#include "tests/cm/vq_testutil.h"

namespace {

// Description that marks a partition as the scheduler's own in these tests. Partitions with
// another desc, such as N1 and C3 below, are neither offered for reuse nor cleaned up.
const char *kCorvane = "desc=\"Corvane Partition\"";

// Gives each test its own control file, manager and machine model. A test writes the file through
// machine(), which loads m from it, and then reads single partitions with load() or held().
// Partitions point into m, so those a test creates must be gone before the fixture is destroyed.
class VqParts : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before configureIn() because the path becomes part of the configuration text.
        file = dir.path + "/machine";
        ASSERT_TRUE(cmtest::configureIn(dir.path, cmtest::kDefaultStanzas,
                                        "VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + file + "\n"));
        // These two act on state the whole process shares, which a new fixture object alone would
        // not reset.
        VqManager::deactivateVq();
        virtual_spaces().reset();
    }
    // window() changes the shared table of virtual spaces, so it is reset here as well, or the
    // four spaces would carry over into whatever runs next.
    void TearDown() override { virtual_spaces().reset(); }

    // A 2x2x2 machine with the lines given, loaded as the scheduling model.
    void machine(const std::string &lines) {
        // The file is written under another name and then renamed over the real one, so a reader
        // finds either the old machine or the complete new one. The temporary stream closes at the
        // end of this statement, before the rename. With 8x8x8 c-nodes a base partition holds 512,
        // the figure behind the expected sizes below.
        std::ofstream(file + ".new") << "machine VQ1 2x2x2 8x8x8\n" + lines;
        rename((file + ".new").c_str(), file.c_str());
        // A failing ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
    }
    std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The lookup result is dereferenced at once, so the id has to name a base partition of the
    // loaded model. The same holds for the card and wire helpers, and machine() has to come first.
    cmVqBP *bp(const char *id) { return *m.bpByName.lookup(string(id)); }
    cmVqNodeCard *nc(const char *b, const char *id) { return *bp(b)->nodeCardByName.lookup(string(id)); }
    // The index is the position on the card: 1 on card N05 is N05-J01.
    cmVqIONode *ion(const char *b, const char *card, int i) { return nc(b, card)->ionodeVector[i]; }
    cmVqWire *wire(const char *id) { return *m.wireByName.lookup(string(id)); }
    // The partition of that id read from the control system (0: loaded).
    int load(cmVqPartition &p, const char *id) {
        // loadResources() finds its record by partitionId, so the id has to be set first. Loading
        // again under a new id reuses the same object.
        p.partitionId = id;
        return p.loadResources();
    }
    // A loaded partition with one reference, the test's.
    cmVqPartition *held(const char *id) {
        // Reference counted: the object is deleted when its last reference goes, so the caller
        // ends with rel_ref("test") and must not use delete. EXPECT is used because a fatal ASSERT
        // cannot appear in a function that returns a value.
        cmVqPartition *p = new cmVqPartition(&m);
        p->get_ref("test");
        EXPECT_EQ(load(*p, id), 0) << id;
        return p;
    }
    // Copies into standard strings so that whole lists can be compared, and printed on failure, in
    // one EXPECT_EQ.
    static std::vector<std::string> strings(const Vector<string> &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i].chars());
        return out;
    }
    // Four virtual spaces, the window first..last.
    static void window(int first, int last) {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.setSpaceCount(4);
        vs.rangeFirst = first;
        vs.rangeLast = last;
    }
    // Reads spaces 0 to 3, inside the window or not, so a test also sees that the spaces outside
    // it were left alone. Call window() first, since it sets up the four spaces.
    static std::vector<int> spaces(const ResourceAmount<int> &a) {
        return {a.getVirtual(0), a.getVirtual(1), a.getVirtual(2), a.getVirtual(3)};
    }

    // Members are destroyed in reverse order, so the model and the manager go before the directory
    // that holds their control file.
    cmtest::TempDir dir{"vqparts"};
    std::string file;
    cmVqManager mgr;
    cmVqMachine m;
};

// The record on the wire: every field back, its switches with their
// settings; a reference trace names it; the last release deletes it.
TEST(VqPartitionRecord, RoutesItsFieldsAndCountsReferences) {
    VqPartition p;
    p.partitionId = "P7";
    p.partitionState = VQ_PARTITION_READY;
    p.partitionType = VQ_PARTITION_HTC_LINUX_SMP;
    p.bpList.insert(string("R000"));
    p.nodeCardList.insert(string("N04"));
    p.wireList.insert(string("W1"));
    p.ionodeList.insert(string("N04-J01"));
    p.userList.insert(string("ann"));
    p.connection = VQ_TORUS;
    p.smallPartition = 1;
    p.size = 16;
    // Three different extents, so that swapped axes would show: they are read back below as the
    // one number 234.
    p.shape.set(2, 3, 4);
    p.ionodeCount = 1;
    p.linuxSmpMloaderImage = "lm";
    p.linuxSmpCnLoadImage = "lc";
    p.linuxSmpIoLoadImage = "li";
    VqSwitch *sw = new VqSwitch();
    sw->switchId = "X_R000";
    VqPortConnection *c = new VqPortConnection();
    // The two ports differ, so a mix-up of from and to would show after decoding.
    c->fromPort = VQ_MINUS_X;
    c->toPort = VQ_PLUS_X;
    sw->portConnections.push_back(c);
    p.switchList.push_back(sw);
    CvMemStream ms;
    ms.encode();
    // Routed through a base class pointer, so the stream has to carry which class the object is.
    Element *e = &p;
    ASSERT_TRUE(Element::route_encode(ms, e));
    ms.decode();
    // Starts as null, so route_decode() has to create the object itself. The dynamic_cast that
    // follows shows that it picked the right class from the stream.
    Element *d = nullptr;
    ASSERT_TRUE(Element::route_decode(ms, d));
    VqPartition *q = dynamic_cast<VqPartition *>(d);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->partitionId, "P7");
    EXPECT_EQ(q->partitionState, VQ_PARTITION_READY);
    EXPECT_EQ(q->partitionType, VQ_PARTITION_HTC_LINUX_SMP);
    EXPECT_EQ(q->bpList[0], "R000");
    EXPECT_EQ(q->nodeCardList[0], "N04");
    EXPECT_EQ(q->wireList[0], "W1");
    EXPECT_EQ(q->ionodeList[0], "N04-J01");
    EXPECT_EQ(q->userList[0], "ann");
    EXPECT_EQ(q->connection, VQ_TORUS);
    // Two fields in one check: smallPartition 1 and size 16 give 1 * 1000 + 16 = 1016.
    EXPECT_EQ(q->smallPartition * 1000 + q->size, 1016);
    EXPECT_EQ(q->shape.x() * 100 + q->shape.y() * 10 + q->shape.z(), 234);
    EXPECT_EQ(q->linuxSmpMloaderImage + q->linuxSmpCnLoadImage + q->linuxSmpIoLoadImage, "lmlcli");
    ASSERT_EQ(q->switchList.size(), 1u);
    ASSERT_EQ(q->switchList[0]->portConnections.size(), 1u);
    EXPECT_EQ(q->switchList[0]->portConnections[0]->toPort, VQ_PLUS_X);
    EXPECT_EQ(enum_to_string((vq_partition_type_t)q->partitionType), std::string("HTC_LINUX_SMP"));
    // key() hands over a new element that the caller has to delete.
    Element *key = q->key();
    EXPECT_EQ(key->type(), CV_STRING);
    delete key;
    EXPECT_EQ(q->matches(nullptr), 0);

    testutil::LogCapture log(D_ALWAYS | D_REFCOUNT, true);
    // The decoded object starts with no reference, so the first get_ref() returns 1. Both calls
    // return the count after the change, and a null label is allowed and logged as NULL.
    EXPECT_EQ(q->get_ref("holder"), 1);
    EXPECT_EQ(q->get_ref(nullptr), 2);
    EXPECT_EQ(q->rel_ref(nullptr), 1);
    // The count reaches 0 and q is deleted, so from here on only the captured log may be read.
    EXPECT_EQ(q->rel_ref("holder"), 0);
    EXPECT_TRUE(log.saw("+REF(VqPartition): P7: count incremented to 1, label holder.")) << log.text();
    EXPECT_TRUE(log.saw("+REF(VqPartition): P7: count incremented to 2, label NULL."));
    EXPECT_TRUE(log.saw("-REF(VqPartition): P7: count decremented to 0, label holder."));
}

// One machine file holds good and faulty partitions, and each table row loads one of them into a
// fresh object. The sizes follow from the file. S2 names 4 I/O nodes at 32 groups per base
// partition, each serving 512 / 32 = 16 c-nodes, so 64. P32 covers two whole base partitions, so
// 1024 c-nodes and 2 * 32 = 64 I/O nodes.
TEST_F(VqParts, PartitionsLoadFromTheControlSystem) {
    machine(
        "partition S2 small=1 groups=32 option=s bps=R010 cards=N04:J00+J01,N05:J00+J01 users=ann,bob\n"
        "partition S16 small=1 groups=32 bps=R000 cards=N00:J00\n"
        "partition B2 groups=32 bps=R000,R100 cards=N00:J00\n"
        "partition P32 connection=1 groups=32 option=S bps=R000,R100\n"
        "partition P6 groups=6 option=l bps=R000,R001,R011\n"
        "partition U1 groups=4 bps=R000,R999\n"
        "partition U2 groups=4 bps=R998\n"
        "partition Z0 small=1 groups=0 bps=R000 cards=N00:J00\n"
        "partition E0 small=1 groups=32 bps=R000 cards=N00\n"
        "partition NC small=1 groups=32 bps=R000 cards=N77:J00\n"
        "partition T2 connection=1 groups=4 bps=R000,R100 "
        "switches=X_R000:PLUS_X/MINUS_X,X_R100:PLUS_X/MINUS_X\n"
        "partition SX groups=4 bps=R000 switches=X_R999:PLUS_X/MINUS_X\n");
    // Expected outcome of one load. For a row that does not load, only the log line, the base
    // partition names and the number found are compared; its other figures are placeholders.
    struct Case {
        const char *id;
        bool loads;
        // An empty string means that no particular line is expected.
        const char *log;  // a line the load logs
        // The I/O node count is groups times the base partitions found: P6 has 3 * 6 = 18, and U1
        // has 1 * 4 = 4 because R999 is not in the model. The type follows the option letter,
        // where case matters: s gives HTC_SMP, while the capital S of P32 gives HPC.
        int small, size, ionodes, type;
        // Extent in base partitions: R000 and R100 are neighbours along x, so 2, 1, 1. Small
        // partitions keep 0, 0, 0.
        std::vector<int> shape;
        // Names as the control system lists them, including those the model does not know.
        std::vector<std::string> bps;
        // How many of those names were found in the model. U1 lists R000 and R999 and finds one,
        // which is enough to load; U2 finds none and fails.
        size_t found_bps;
        // I/O node names carry no base partition, so a partition of several has one set of names.
        // With 4 groups on 16 cards every fourth card gives one: N00, N04, N08, N12. With the 6
        // groups of P6 the list stays empty. Wires come from the switch settings: the two switches
        // of T2 give the wires in both directions between R000 and R100.
        std::vector<std::string> ionames, wires;
    } cases[] = {
        {"S2",
         true,
         "CV: VQ: PT=S2 small=T CV's=F ST=FREE conn=MESH mode=COPROCESSOR owner= psets/bp=32 BPNum=1 "
         "SwitchNum=0 NcNum=2 Use: R010 R010-N04 N04-J00 N04-J01 R010-N05 N05-J00 N05-J01",
         1,
         64,
         4,
         VQ_PARTITION_HTC_SMP,
         {0, 0, 0},
         {"R010"},
         1,
         {"N04-J00", "N04-J01", "N05-J00", "N05-J01"},
         {}},
        {"S16", true, "", 1, 16, 1, VQ_PARTITION_HPC, {0, 0, 0}, {"R000"}, 1, {"N00-J00"}, {}},
        {"B2",
         false,
         "VQ: ERROR in int cmVqPartition::initResources(rm_partition*): Partition B2 has BPNum=2 and "
         "NodeCardNum=1",
         0,
         0,
         0,
         0,
         {0, 0, 0},
         {"R000", "R100"},
         2,
         {"N00-J00"},
         {}},
        {"P32", true, "", 0, 1024, 64, VQ_PARTITION_HPC, {2, 1, 1}, {"R000", "R100"}, 2, {}, {}},
        {"P6",
         true,
         "",
         0,
         1536,
         18,
         VQ_PARTITION_HTC_LINUX_SMP,
         {1, 1, 2},
         {"R000", "R001", "R011"},
         3,
         {},
         {}},
        {"U1",
         true,
         "bp \"R999\" not found in internal structs",
         0,
         512,
         4,
         0,
         {1, 1, 1},
         {"R000", "R999"},
         1,
         {"N00-J00", "N04-J00", "N08-J00", "N12-J00"},
         {}},
        {"U2",
         false,
         "Partition U2 has BPNum=1 and NodeCardNum=0",
         0,
         0,
         0,
         0,
         {0, 0, 0},
         {"R998"},
         0,
         {},
         {}},
        {"Z0",
         false,
         "small partition Z0 has 0 I/O node groups per base partition",
         1,
         0,
         0,
         0,
         {0, 0, 0},
         {"R000"},
         1,
         {"N00-J00"},
         {}},
        {"E0",
         false,
         "partition E0 comes out at a size of 0 c-nodes",
         1,
         0,
         0,
         0,
         {0, 0, 0},
         {"R000"},
         1,
         {},
         {}},
        {"NC", false, "nodecard N77 not found in BP R000", 1, 0, 0, 0, {0, 0, 0}, {"R000"}, 1, {}, {}},
        {"T2",
         true,
         "",
         0,
         1024,
         8,
         0,
         {2, 1, 1},
         {"R000", "R100"},
         2,
         {"N00-J00", "N04-J00", "N08-J00", "N12-J00"},
         {"WX_R000-R100", "WX_R100-R000"}},
        {"SX",
         true,
         "switch \"X_R999\" of partition \"SX\" not found in internal structures!",
         0,
         512,
         4,
         0,
         {1, 1, 1},
         {"R000"},
         1,
         {"N00-J00", "N04-J00", "N08-J00", "N12-J00"},
         {}},
    };
    for (const Case &c : cases) {
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        testutil::LogCapture log(D_ALWAYS, true);
        cmVqPartition p(&m);
        const int rc = load(p, c.id);
        EXPECT_EQ(rc == 0, c.loads) << c.id << log.text();
        // Both flags follow the result of the load. A partition whose record was found but could
        // not be resolved, such as B2, still counts as not existing in the control system.
        EXPECT_EQ(p.componentsLoaded, c.loads) << c.id;
        EXPECT_EQ(p.existsInControlSystem, c.loads) << c.id;
        EXPECT_EQ(log.saw("failure reading partition data"), !c.loads) << c.id << log.text();
        if (*c.log) {
            EXPECT_TRUE(log.saw(c.log)) << c.id << log.text();
        }
        // Checked before the failed rows are skipped, because a failed load keeps the base
        // partitions it had already read. B2 fails on its node card and still has both names and
        // both pointers.
        EXPECT_EQ(strings(p.bpList), c.bps) << c.id;
        EXPECT_EQ(p.partitionBPs.size(), c.found_bps) << c.id;
        if (!c.loads) continue;
        EXPECT_EQ(p.smallPartition, c.small) << c.id;
        EXPECT_EQ(p.size, c.size) << c.id;
        EXPECT_EQ(p.ionodeCount, c.ionodes) << c.id;
        EXPECT_EQ(p.partitionType, c.type) << c.id;
        EXPECT_EQ((std::vector<int>{p.shape.x(), p.shape.y(), p.shape.z()}), c.shape) << c.id;
        if (std::string(c.id) != "P32") {  // its 32 names below
            EXPECT_EQ(strings(p.ionodeList), c.ionames) << c.id;
        }
        EXPECT_EQ(strings(p.wireList), c.wires) << c.id;
        // Each wire name has to be resolved to a wire of the model as well.
        EXPECT_EQ(p.partitionWires.size(), c.wires.size()) << c.id;
    }

    // 32 groups on two base partitions: the 32 default names in order.
    cmVqPartition p32(&m);
    ASSERT_EQ(load(p32, "P32"), 0);
    std::vector<std::string> names = strings(p32.ionodeList);
    // Fatal, because the checks below index up to the last of the 32 names.
    ASSERT_EQ(names.size(), 32u);
    EXPECT_EQ(names[0], "N00-J00");
    EXPECT_EQ(names[1], "N00-J01");
    EXPECT_EQ(names[31], "N15-J01");
    EXPECT_EQ(p32.connection, VQ_TORUS);

    // A small partition's components; a second load gives the same users.
    cmVqPartition s2(&m);
    ASSERT_EQ(load(s2, "S2"), 0);
    ASSERT_EQ(s2.partitionNodeCards.size(), 2u);
    // Compares pointers: the partition refers to the model's own cards and I/O nodes, so amounts
    // charged through it land in the model.
    EXPECT_EQ(s2.partitionNodeCards[1], nc("R010", "N05"));
    ASSERT_EQ(s2.partitionIONodes.size(), 4u);
    EXPECT_EQ(s2.partitionIONodes[3], ion("R010", "N05", 1));
    // Loading twice must replace the lists. If the second load appended, the users would come out
    // as ann, bob, ann, bob.
    ASSERT_EQ(s2.loadResources(), 0);
    EXPECT_EQ(strings(s2.userList), (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(strings(s2.nodeCardList), (std::vector<std::string>{"N04", "N05"}));

    // A partition the control system does not hold: not read, not wiped.
    testutil::LogCapture log(D_ALWAYS, true);
    // The object keeps the components of S2 under the new id. The read fails before anything is
    // replaced, which is why the copy below can still be built from it.
    s2.partitionId = "GONE";
    EXPECT_EQ(s2.loadResources(), 1);
    EXPECT_TRUE(log.saw("Unable to read partition data from database (rm_get_partition(GONE) rmrc=-1)"))
        << log.text();
    EXPECT_TRUE(s2.componentsLoaded);

    // Rebuilt from another record in the model; wiped.
    cmVqPartition copy(&m);
    // Built from the names in the other record and looked up in the model, not read from the
    // control system, so existsInControlSystem stays false although the components are complete.
    ASSERT_TRUE(copy.initializeFromVqPartition(&s2));
    EXPECT_EQ(copy.partitionNodeCards, s2.partitionNodeCards);
    EXPECT_EQ(copy.partitionIONodes, s2.partitionIONodes);
    EXPECT_EQ(strings(copy.ionodeList), strings(s2.ionodeList));
    EXPECT_EQ(copy.size, 64);
    EXPECT_FALSE(copy.existsInControlSystem);
    VqPartition unknown;
    unknown.bpList.insert(string("R000"));
    unknown.nodeCardList.insert(string("N00"));
    // The base partition and the card exist, so the lookup gets as far as the I/O node, and that
    // one is missing.
    unknown.ionodeList.insert(string("N00-J07"));
    EXPECT_FALSE(copy.initializeFromVqPartition(&unknown));
    EXPECT_TRUE(log.saw("IONode \"N00-J07\" not found in NC \"N00\" of vq_mach")) << log.text();
    // Clears the names, the pointers into the model and the loaded flag together.
    copy.wipeResources();
    EXPECT_FALSE(copy.componentsLoaded);
    EXPECT_TRUE(copy.partitionBPs.empty());
    EXPECT_EQ(copy.bpList.size(), 0);
}

// What one partition counts on each component: the requirements of its
// components, then the same amounts real once it is made real, and the
// components stamped with its id.
TEST_F(VqParts, EachComponentCountsWhatAPartitionUsesOfIt) {
    machine(std::string("partition S16 state=3 small=1 groups=32 bps=R000 cards=N00:J00\n") +
            "partition S256 state=3 small=1 groups=32 bps=R000 cards=N00:J00+J01,N01:J00+J01,N02:J00+J01,"
            "N03:J00+J01,N04:J00+J01,N05:J00+J01,N06:J00+J01,N07:J00+J01\n"
            "partition S128 state=3 small=1 groups=32 bps=R000 cards=N08:J00+J01,N09:J00+J01,N10:J00+J01,"
            "N11:J00+J01\n"
            "partition W state=3 connection=1 groups=4 bps=R000,R100 "
            "switches=X_R000:PLUS_X/MINUS_X,X_R100:PLUS_X/MINUS_X\n");
    // Points at an amount inside the model, so the same entry shows the requirement first and the
    // real use later.
    struct Amount {
        ResourceAmount<int> *amount;
        int expected;
    };
    cmVqBP *r000 = bp("R000");
    // N00 and N07 are the first and last card of S256, and N08 is the first card beyond it.
    cmVqNodeCard *n00 = nc("R000", "N00"), *n04 = nc("R000", "N04"), *n07 = nc("R000", "N07"),
                 *n08 = nc("R000", "N08");
    // What is held exclusively is the largest unit used as a whole. S16 has one of the two I/O
    // nodes of N00, so the I/O node is exclusive and the card only counts a running step. S256 has
    // both nodes of its cards, so the cards are exclusive and the I/O nodes count 0. Quarters span
    // four cards: N00 to N07 touch quarters 0 and 1, N08 to N11 quarter 2.
    struct Case {
        const char *id;
        std::vector<Amount> amounts;
        cmVqNodeCard *stamped_card;  // takes the id (small partitions)
        VqBP *stamped_bp;            // takes the id (whole partitions)
    } cases[] = {
        {"S16",
         {{&ion("R000", "N00", 0)->exclusiveUse, 1},
          {&ion("R000", "N00", 1)->exclusiveUse, 0},
          {&n00->exclusiveUse, 0},
          {&n00->stepsRunning, 1},
          {&r000->exclusiveUse, 0},
          {&r000->stepsRunning, 1},
          {&r000->quarters[0].smallPartitionUse, 1},
          {&r000->quarters[1].smallPartitionUse, 0}},
         n00,
         nullptr},
        {"S256",
         {{&n00->exclusiveUse, 1},
          {&n07->exclusiveUse, 1},
          {&n04->stepsRunning, 1},
          {&n08->stepsRunning, 0},
          {&ion("R000", "N00", 0)->exclusiveUse, 0},
          {&r000->exclusiveUse, 0},
          {&r000->stepsRunning, 1},
          {&r000->quarters[0].smallPartitionUse, 1},
          {&r000->quarters[1].smallPartitionUse, 1},
          {&r000->quarters[2].smallPartitionUse, 0}},
         n07,
         nullptr},
        {"S128",
         {{&n08->exclusiveUse, 1},
          {&n00->stepsRunning, 0},
          {&r000->quarters[0].smallPartitionUse, 0},
          {&r000->quarters[2].smallPartitionUse, 1},
          {&r000->quarters[3].smallPartitionUse, 0}},
         n08,
         nullptr},
        {"W",
         {{&r000->exclusiveUse, 1},
          {&r000->stepsRunning, 1},
          {&bp("R100")->exclusiveUse, 1},
          {&bp("R010")->exclusiveUse, 0},
          {&n00->stepsRunning, 0},
          {&r000->quarters[0].smallPartitionUse, 0},
          {&wire("WX_R000-R100")->exclusiveUse, 1},
          {&wire("WX_R100-R000")->exclusiveUse, 1},
          {&wire("WY_R000-R010")->exclusiveUse, 0}},
         nullptr,
         r000},
    };
    for (const Case &c : cases) {
        // The rows share one model, so the charges and stamps of the previous row are cleared
        // first.
        mgr.cleanPartitionData(&m);
        cmVqPartition *p = new cmVqPartition(&m);
        p->get_ref("test");
        ASSERT_EQ(load(*p, c.id), 0) << c.id;
        m.initializeRequirementsOnResources(nullptr);
        // Adds the partition's use to the requirements and puts the partition on
        // requirementPartitions, which holds a reference to it until the list is emptied.
        m.increaseRequirementsOnResourcesBy(p);
        ASSERT_EQ(m.requirementPartitions.size(), 1u);
        for (const Amount &a : c.amounts) EXPECT_EQ(a.amount->getAmountRequirement(), a.expected) << c.id;
        // Decreasing takes from what is available, so the use counts go up: getReal() goes from 0
        // to 1. Virtual space 0 is charged along with the real amount, and the list of partitions
        // is emptied. No step and no partition are passed here.
        m.decreaseRealResourcesByRequirements(nullptr, nullptr);
        EXPECT_TRUE(m.requirementPartitions.empty());
        for (const Amount &a : c.amounts) {
            EXPECT_EQ(a.amount->getReal(), a.expected) << c.id;
            EXPECT_EQ(a.amount->getVirtual(0), a.expected) << c.id;
        }
        EXPECT_EQ(p->usage.getReal(), 1) << c.id;
        if (c.stamped_card) {
            EXPECT_EQ(c.stamped_card->currentPartitionId, c.id);
        }
        if (c.stamped_bp) {
            EXPECT_EQ(c.stamped_bp->currentPartitionId, c.id);
        }
        if (c.stamped_card) {
            // A small partition stamps its cards only; the base partition may be shared with
            // others and keeps an empty id.
            EXPECT_EQ(r000->currentPartitionId, "");
        }
        // A count of 0 after the test's release shows that emptying the list gave back its
        // reference. The partition is deleted here, before the next row.
        EXPECT_EQ(p->rel_ref("test"), 0) << "the charged list kept a reference";
    }
}

// Charges only virtual amounts in spaces 1 and 2 and follows them through a new space, the undo
// and the reset, then turns to a requirement below zero.
TEST_F(VqParts, PlanningChargesTheWindowAndNegativeRequirementsNothing) {
    machine(
        "partition W state=3 groups=4 bps=R000,R100 switches=X_R000:PLUS_X/MINUS_X\n"
        "partition S16 state=3 small=1 groups=32 bps=R010 cards=N00:J00\n");
    cmVqPartition &w = *held("W"), &s = *held("S16");
    window(1, 2);
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(&w);
    m.increaseRequirementsOnResourcesBy(&s);
    // One reference is the test's, the other belongs to the requirement list.
    EXPECT_EQ(w.display_ref(), 2);
    // Unlike the real charge, this one keeps the requirements, so the increase further down can
    // take back the same amounts.
    m.decreaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(spaces(bp("R000")->exclusiveUse), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(spaces(wire("WX_R000-R100")->exclusiveUse), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(spaces(ion("R010", "N00", 0)->exclusiveUse), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(spaces(w.usage), (std::vector<int>{0, 1, 1, 0}));
    // Space 3 set up from space 2.
    m.initializeVirtualResourcesFromVirtualSpace(3);
    EXPECT_EQ(spaces(bp("R000")->stepsRunning), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(spaces(nc("R010", "N00")->stepsRunning), (std::vector<int>{0, 1, 1, 1}));
    // Undoes the charge within the window only. Space 3 is outside it and keeps the 1 it copied
    // from space 2.
    m.increaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(spaces(bp("R000")->exclusiveUse), (std::vector<int>{0, 0, 0, 1}));
    // Released together by the next reset.
    m.initializeRequirementsOnResources(nullptr);
    EXPECT_EQ(w.display_ref(), 1);
    EXPECT_EQ(bp("R000")->exclusiveUse.getAmountRequirement(), 0);

    // More decreases than increases: a negative requirement, charged nowhere.
    m.decreaseRequirementsOnResourcesBy(&s);
    EXPECT_EQ(ion("R010", "N00", 0)->exclusiveUse.getAmountRequirement(), -1);
    m.decreaseVirtualResourcesByRequirements(&s);
    m.decreaseRealResourcesByRequirements(nullptr, &s);
    EXPECT_EQ(spaces(ion("R010", "N00", 0)->exclusiveUse), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(ion("R010", "N00", 0)->exclusiveUse.getReal(), 0);
    EXPECT_EQ(nc("R010", "N00")->stepsRunning.getReal(), 0);
    w.rel_ref("test");
    s.rel_ref("test");
}

TEST_F(VqParts, MakingAPartitionRealSetsTheSwitchesOfItsRecord) {
    // The model is read before the partition is defined: its switches hold
    // none of the partition's settings.
    machine("");
    // Appended after the model was loaded. held() reads the partition afresh from the file, so w
    // knows its switches while the model's switch X_R000 has no settings yet.
    std::ofstream(file, std::ios::app) << "partition W state=2 groups=4 bps=R000,R100 "
                                          "switches=X_R000:PLUS_X/MINUS_X,Y_R999:PLUS_Y/MINUS_Y\n";
    cmVqPartition *w = held("W");
    cmVqSwitch *x = *m.switchByName.lookup(string("X_R000"));
    ASSERT_TRUE(x->portConnections.empty());
    testutil::LogCapture log(D_ALWAYS, true);
    // The step goes with the charge and ends up as the partition's step.
    cmStep *step = new cmStep();
    step->get_ref("test");
    m.initializeRequirementsOnResources(w);
    m.increaseRequirementsOnResourcesBy(w);
    m.decreaseRealResourcesByRequirements(step, w);
    EXPECT_EQ(w->step, step);
    // A switch the model does not know is logged and passed over; the rest of the partition is
    // still charged.
    EXPECT_TRUE(log.saw("switch \"Y_R999\" of partition \"W\" not found in hash")) << log.text();
    ASSERT_EQ(x->portConnections.size(), 1u);
    // The file gives the ports as to/from: PLUS_X/MINUS_X becomes a connection from MINUS_X to
    // PLUS_X.
    EXPECT_EQ(x->portConnections[0]->fromPort, VQ_MINUS_X);
    EXPECT_EQ(x->portConnections[0]->toPort, VQ_PLUS_X);
    EXPECT_EQ(bp("R100")->currentPartitionId, "W");
    EXPECT_EQ(bp("R100")->currentPartitionState, VQ_PARTITION_READY);
    EXPECT_EQ(wire("WX_R000-R100")->currentPartitionId, "W");
    // A whole partition stamps its base partitions and wires but not the node cards inside them.
    EXPECT_EQ(nc("R000", "N00")->currentPartitionId, "");
    EXPECT_EQ(bp("R000")->exclusiveUse.getReal(), 1);
    EXPECT_EQ(w->usage.getReal(), 1);
    // A setting the model's switch has already takes the partition's values.
    w->switchList[0]->portConnections[0]->currentPartitionId = "W2";
    m.initializeRequirementsOnResources(w);
    m.increaseRequirementsOnResourcesBy(w);
    m.decreaseRealResourcesByRequirements(step, nullptr);
    ASSERT_EQ(x->portConnections.size(), 1u);
    EXPECT_EQ(x->portConnections[0]->currentPartitionId, "W2");
    // Real use is a count, not a flag: the second charge of the same partition makes it 2, and the
    // one release below brings it back to 1.
    EXPECT_EQ(bp("R000")->exclusiveUse.getReal(), 2);
    // Given back when it ends.
    m.initializeRequirementsOnResources(w);
    m.increaseRequirementsOnResourcesBy(w);
    m.increaseRealResourcesByRequirements(w);
    EXPECT_EQ(bp("R000")->exclusiveUse.getReal(), 1);
    EXPECT_EQ(w->usage.getReal(), 1);
    EXPECT_TRUE(m.requirementPartitions.empty());
    // The requirement list is empty by now, so this was the last reference and w is deleted.
    EXPECT_EQ(w->rel_ref("test"), 0);
    step->rel_ref("test");
}

// Reservations hold plain records with names only, so each charge looks its components up in the
// model by name. The rows cover names that cannot be found and the choice between shared and
// exclusive use.
TEST_F(VqParts, ReservedPartitionsChargeTheirReservationAmountsByName) {
    machine("");
    // Builds a record from names without checking them against the model. The caller owns it and
    // deletes it.
    auto reserved = [](std::vector<const char *> wires, std::vector<const char *> bps,
                       std::vector<const char *> cards, std::vector<const char *> ions, int size) {
        VqPartition *r = new VqPartition();
        for (const char *w : wires) r->wireList.insert(string(w));
        for (const char *b : bps) r->bpList.insert(string(b));
        for (const char *c : cards) r->nodeCardList.insert(string(c));
        for (const char *i : ions) r->ionodeList.insert(string(i));
        // The size decides how a card is used: 16 c-nodes on one card take half of it, so the card
        // is shared, while 64 on two cards fill both, so they are exclusive.
        r->size = size;
        return r;
    };
    cmVqBP *r000 = bp("R000");
    struct Amount {
        ResourceAmount<int> *amount;
        int expected;
    };
    // Wires are charged first, then base partitions, then cards and I/O nodes. An unknown name
    // ends the call with 1, and what was charged before it stays: with R999 unknown, the wire,
    // R000 and R100 remain at 1, while an unknown wire leaves R000 at 0.
    struct Case {
        const char *what;
        VqPartition *r;
        int rc;
        const char *log;
        std::vector<Amount> amounts;
    } cases[] = {
        {"an unknown third base partition",
         reserved({"WX_R000-R100"}, {"R000", "R100", "R999"}, {}, {}, 1536),
         1,
         "RES: decreaseRealResourcesByReservedPartition() ERROR: bp \"R999\" not found in vq machine",
         {{&wire("WX_R000-R100")->reservedUse, 1},
          {&r000->reservedExclusive, 1},
          {&bp("R100")->reservedExclusive, 1},
          {&r000->reservedShared, 0}}},
        {"an unknown wire",
         reserved({"WNONE"}, {"R000"}, {}, {}, 512),
         1,
         "RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"WNONE\" not found in vq machine",
         {{&r000->reservedExclusive, 0}}},
        {"one card of 16 c-nodes",
         reserved({}, {"R000"}, {"N00"}, {"N00-J01"}, 16),
         0,
         "",
         {{&r000->reservedShared, 1},
          {&r000->reservedExclusive, 0},
          {&nc("R000", "N00")->reservedShared, 1},
          {&nc("R000", "N00")->reservedExclusive, 0},
          {&ion("R000", "N00", 1)->reservedUse, 1},
          {&ion("R000", "N00", 0)->reservedUse, 0}}},
        {"two cards",
         reserved({}, {"R000"}, {"N00", "N05"}, {}, 64),
         0,
         "",
         {{&r000->reservedShared, 1},
          {&nc("R000", "N00")->reservedExclusive, 1},
          {&nc("R000", "N05")->reservedExclusive, 1},
          {&r000->quarters[1].reservedUse, 1},
          {&r000->quarters[0].reservedUse, 0}}},
        {"an unknown I/O node",
         reserved({}, {"R000"}, {"N00"}, {"N00-J09"}, 16),
         1,
         "ERROR: IONode \"N00-J09\" not found in NC \"N00\" of vq machine",
         {{&r000->reservedShared, 1}}},
    };
    for (const Case &c : cases) {
        // Needed because the rows that fail leave their earlier charges in the model.
        mgr.cleanPartitionData(&m);
        testutil::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(c.r), c.rc) << c.what;
        if (*c.log) {
            EXPECT_TRUE(log.saw(c.log)) << c.what << log.text();
        }
        for (const Amount &a : c.amounts) EXPECT_EQ(a.amount->getReal(), a.expected) << c.what;
        // Only a complete charge is given back, and it has to bring each listed amount to 0 again.
        if (c.rc == 0) {
            EXPECT_EQ(m.increaseRealResourcesByReservedPartition(c.r), 0);
            for (const Amount &a : c.amounts) EXPECT_EQ(a.amount->getReal(), 0) << c.what;
        }
        delete c.r;
    }
    // Without a partition the call fails with 1.
    EXPECT_EQ(m.decreaseVirtualResourcesByReservedPartition(nullptr), 1);

    // In a window: the reservation's virtual amounts.
    window(2, 3);
    // One whole base partition of 512 c-nodes, so it is reservedExclusive that is charged, in
    // spaces 2 and 3.
    VqPartition *r = reserved({}, {"R010"}, {}, {}, 512);
    EXPECT_EQ(m.decreaseVirtualResourcesByReservedPartition(r), 0);
    EXPECT_EQ(spaces(bp("R010")->reservedExclusive), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(m.increaseVirtualResourcesByReservedPartition(r), 0);
    EXPECT_EQ(spaces(bp("R010")->reservedExclusive), (std::vector<int>{0, 0, 0, 0}));
    delete r;
}

TEST_F(VqParts, AReservationMarksItsComponentsIncluded) {
    machine(
        "partition S16 small=1 groups=32 bps=R000 cards=N00:J01\n"
        "partition W groups=4 bps=R100 switches=X_R100:PLUS_X/MINUS_X\n");
    // No references are taken on these two; the test deletes them itself at the end.
    cmVqPartition *small = new cmVqPartition(&m), *whole = new cmVqPartition(&m);
    ASSERT_EQ(load(*small, "S16"), 0);
    ASSERT_EQ(load(*whole, "W"), 0);
    cmReservation *r = new cmReservation(string("h.1.r"));
    r->get_ref("test");
    testutil::LogCapture log(D_ALWAYS, true);
    // A reservation without a partition is logged and refused.
    EXPECT_EQ(m.addReservationToIncludeResources(r), 1);
    EXPECT_TRUE(log.saw("invoked with reservation h.1.r which has NULL partition object")) << log.text();
    // Assigned directly, so one reservation can present two partitions in turn. The marks add up
    // over the two calls and are checked together below.
    r->_vq_partition = small;
    EXPECT_EQ(m.addReservationToIncludeResources(r), 0);
    r->_vq_partition = whole;
    EXPECT_EQ(m.addReservationToIncludeResources(r), 0);
    cmVqNodeCard *n00 = nc("R000", "N00");
    // S16 has only N00-J01, so the I/O node is included while its card and base partition are
    // marked partly included.
    EXPECT_TRUE(bp("R000")->reservationPartlyIncluded);
    EXPECT_FALSE(bp("R000")->reservationIncluded);
    EXPECT_TRUE(n00->reservationPartlyIncluded);
    EXPECT_FALSE(n00->reservationIncluded);
    EXPECT_TRUE(ion("R000", "N00", 1)->reservationIncluded);
    EXPECT_FALSE(ion("R000", "N00", 0)->reservationIncluded);
    EXPECT_TRUE(bp("R100")->reservationIncluded);
    // A whole base partition includes its cards and I/O nodes; the last card and its second I/O
    // node stand for the rest.
    EXPECT_TRUE(nc("R100", "N15")->reservationIncluded);
    EXPECT_TRUE(ion("R100", "N15", 1)->reservationIncluded);
    EXPECT_FALSE(nc("R100", "N15")->reservationPartlyIncluded);
    EXPECT_TRUE(wire("WX_R100-R000")->reservationIncluded);
    // Cleared for the next reservation, the partly-included marks too.
    m.initializeReservationIncludeResources();
    EXPECT_FALSE(bp("R000")->reservationPartlyIncluded);
    EXPECT_FALSE(n00->reservationPartlyIncluded);
    EXPECT_FALSE(ion("R000", "N00", 1)->reservationIncluded);
    EXPECT_FALSE(bp("R100")->reservationIncluded);
    EXPECT_FALSE(nc("R100", "N15")->reservationIncluded);
    EXPECT_FALSE(wire("WX_R100-R000")->reservationIncluded);
    // The partitions belong to the test, so the reservation must no longer point to them when it
    // is released.
    r->_vq_partition = nullptr;
    r->rel_ref("test");
    delete small;
    delete whole;
}

// Follows the ownership of the registry: the table holds one reference to each partition, and
// findPartition() and getPartition() return plain pointers without adding one.
TEST_F(VqParts, TheManagerKeepsThePartitionsOfTheControlSystem) {
    machine(std::string("partition P1 state=2 groups=4 bps=R000\n") +
            "partition P0 state=0 groups=4 bps=R100\n" + "partition PX state=2 groups=4 bps=R999\n");
    // The constructor enters the manager in the machine.
    cmVqPartitionManager pm(&m);
    EXPECT_EQ(m.partitionManager, &pm);
    testutil::LogCapture log(D_ALWAYS, true);
    ASSERT_EQ(pm.loadPartitions(), 0);
    // A partition that cannot be set up is skipped, and the load as a whole still succeeds.
    EXPECT_TRUE(log.saw("Failed to initialize partition. Skipping current partition.")) << log.text();
    EXPECT_EQ(pm.partitionTable.size(), 1u);  // P0 free, PX on no base partition of the model
    cmVqPartition *p1 = pm.findPartition(string("P1"));
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->display_ref(), 1);
    EXPECT_EQ(p1->partitionBPs[0], bp("R000"));

    // A failed list read keeps the table.
    std::ofstream(file, std::ios::app) << "fault call=rm_get_partitions rc=-4\n";
    EXPECT_EQ(pm.loadPartitions(), 1);
    EXPECT_TRUE(log.saw("failed to read partition list (rm_get_partitions) from control system (rc=-4)"));
    // The same pointer as before, so the failed read did not rebuild the table.
    EXPECT_EQ(pm.findPartition(string("P1")), p1);

    // getPartition registers a new one once.
    cmVqPartition *n = pm.getPartition(string("NEW"));
    EXPECT_EQ(pm.getPartition(string("NEW")), n);
    EXPECT_EQ(n->partitionId, "NEW");
    EXPECT_EQ(n->machine, &m);
    EXPECT_EQ(n->display_ref(), 1);
    EXPECT_EQ(pm.partitionTable.size(), 2u);

    // Removed while a step holds it: the step's partition lives on.
    cmStep *step = new cmStep();
    step->get_ref("test");
    // The step takes a reference of its own, so removing the entry brings the count from 2 to 1
    // and the object stays valid.
    step->vqPartition(n);
    EXPECT_EQ(pm.removePartition(string("NEW")), 1);
    EXPECT_EQ(pm.findPartition(string("NEW")), nullptr);
    EXPECT_EQ(pm.removePartition(string("NEW")), 0);
    EXPECT_EQ(step->vqPartition()->partitionId, "NEW");
    EXPECT_EQ(n->display_ref(), 1);
    // This gives up the last reference, so n must not be used after this line.
    step->vqPartition(nullptr);
    step->rel_ref("test");

    // The next load rebuilds the table; the old P1 lives on in its holders.
    p1->get_ref("test");
    ASSERT_EQ(pm.loadPartitions(), 0);
    EXPECT_NE(pm.findPartition(string("P1")), p1);
    EXPECT_EQ(p1->rel_ref("test"), 0);
}

// A partition is worse when using it would disturb more valuable reusable partitions. The highest
// weight is compared first, then the number of partitions with that weight, then the next weight
// down.
TEST_F(VqParts, ReuseWeightVectorsRankPartitions) {
    // One side of a comparison, with the vector and the counts chosen independently of each other.
    struct Side {
        std::vector<int> weights;
        int w1, w2;  // partitions of weight 1 and 2
    };
    // Examples from the table: {1} beats {2} on the highest weight. {1, 2} with one partition of
    // weight 2 is worse than {1, 2} with three of weight 1, since weight 2 is decided first. Equal
    // sides are not worse either way, and with both vectors at {3} five partitions of weight 1
    // make no difference.
    struct Case {
        Side a, b;
        bool a_worse, b_worse;
    } cases[] = {
        {{{1}, 1, 0}, {{2}, 0, 1}, false, true},  {{{1, 2}, 1, 1}, {{2}, 0, 1}, true, false},
        {{{}, 0, 0}, {{1}, 1, 0}, false, true},   {{{1}, 3, 0}, {{1}, 1, 0}, true, false},
        {{{2}, 0, 1}, {{2}, 0, 1}, false, false}, {{{1, 2}, 0, 1}, {{1, 2}, 3, 0}, true, false},
        {{{3}, 5, 0}, {{3}, 0, 0}, false, false},
    };
    auto make = [](const Side &s) {
        cmVqPartition *p = new cmVqPartition(nullptr);
        for (int i = 0; i < s.w1; ++i)
            p->reuse_weight_vector_insert(1, string(("A" + std::to_string(i)).c_str()));
        for (int i = 0; i < s.w2; ++i)
            p->reuse_weight_vector_insert(2, string(("B" + std::to_string(i)).c_str()));
        // Set after the inserts, because an insert also enters its weight into the vector; this
        // replaces it with the one the row asks for.
        p->reuseWeightVector = s.weights;
        return p;
    };
    for (const Case &c : cases) {
        cmVqPartition *a = make(c.a), *b = make(c.b);
        EXPECT_EQ(a->compare_reuse_weight_vector(b), c.a_worse) << a->reuse_weight_vector_string().chars();
        EXPECT_EQ(b->compare_reuse_weight_vector(a), c.b_worse) << b->reuse_weight_vector_string().chars();
        delete a;
        delete b;
    }
    cmVqPartition p(nullptr);
    // Y is entered twice and counts once, so |W2| is 3. X counts under both weights, and the entry
    // of weight 0 leaves no trace in the vector.
    for (const char *id : {"X", "Y", "Z", "Y"}) p.reuse_weight_vector_insert(2, string(id));
    p.reuse_weight_vector_insert(1, string("X"));
    p.reuse_weight_vector_insert(0, string("Q"));
    EXPECT_EQ(p.reuse_weight_vector_string(), "{1, 2},|W2|=3,|W1|=1");
}

// Weights and ids left on the model's components by earlier partitions decide what a new partition
// would disturb. The test sets them by hand, then reads the result through A.
TEST_F(VqParts, ComponentWeightsGiveTheVectorAndTheInterferingPartitions) {
    machine(
        "partition A state=2 groups=4 bps=R000,R100 switches=X_R000:PLUS_X/MINUS_X\n"
        "partition S state=2 small=1 groups=32 bps=R010 cards=N00:J00+J01\n");
    cmVqPartition a(&m), s(&m);
    ASSERT_EQ(load(a, "A"), 0);
    ASSERT_EQ(load(s, "S"), 0);
    // Earlier partitions marked for reuse hold some of A's components.
    bp("R000")->reuseWeight = 1;
    bp("R000")->currentPartitionId = "OLD1";
    // A card inside a whole base partition counts too, even though A does not list any cards.
    nc("R100", "N03")->reuseWeight = 2;
    nc("R100", "N03")->currentPartitionId = "OLD2";
    wire("WX_R000-R100")->reuseWeight = 2;
    wire("WX_R000-R100")->currentPartitionId = "OLD3";
    a.compute_reuse_weight_vector();
    // OLD1 has weight 1, and OLD2 and OLD3 have weight 2, so |W1| is 1 and |W2| is 2.
    EXPECT_EQ(a.reuse_weight_vector_string(), "{1, 2},|W2|=2,|W1|=1");
    // OLD2 is on the list beforehand, so it must not be added twice. Base partitions are searched
    // before wires, which puts OLD1 at 1 and OLD3 at 2.
    std::vector<string> ids{string("OLD2")};
    testutil::LogCapture log(D_FULLDEBUG, true);
    a.get_interfering_partitions(ids);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], "OLD1");
    EXPECT_EQ(ids[2], "OLD3");
    EXPECT_TRUE(log.saw("VQ: add interfering part OLD2 for NC N03 of BP R100")) << log.text();
    EXPECT_TRUE(log.saw("VQ: add interfering part OLD3 for Wire WX_R000-R100"));
    EXPECT_TRUE(log.saw("VQ: interfering_partition[2]=OLD3"));

    // A's own weight spread to its components; a small one's to its cards.
    a.reuseWeight = 3;
    // Overwrites the weights of A's base partitions and wires, so the wire goes from 2 to 3. The
    // cards inside are left alone, and N03 keeps its 2.
    a.update_reuse_weights();
    EXPECT_EQ(bp("R100")->reuseWeight, 3);
    EXPECT_EQ(wire("WX_R000-R100")->reuseWeight, 3);
    EXPECT_EQ(nc("R100", "N03")->reuseWeight, 2);
    s.reuseWeight = 1;
    // For the small partition it is the card that takes the weight; the base partition stays at 0.
    s.update_reuse_weights();
    EXPECT_EQ(nc("R010", "N00")->reuseWeight, 1);
    EXPECT_EQ(bp("R010")->reuseWeight, 0);
}

// Reusable partitions hold resources while planning, but one that stands in the way of the top dog
// is charged only at the start, so that later spaces count it as gone.
TEST_F(VqParts, ReusablePartitionsAreChargedToTheWindow) {
    const std::string c = kCorvane;
    machine("partition R1 state=2 groups=4 bps=R000 " + c + "\npartition R2 state=2 groups=4 bps=R100 " + c +
            "\npartition N1 state=2 groups=4 bps=R010 desc=other\n"
            "partition H1 state=2 groups=4 option=s bps=R001 " +
            c + "\n");
    cmVqPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), 0);
    std::vector<cmVqPartition *> reusable;
    pm.getReusablePartitions(reusable);
    EXPECT_EQ(reusable.size(), 2u);  // not N1 (not the scheduler's), not H1 (HTC)

    // A reusable partition with a step, a known job or out of service is not.
    cmVqPartition *r1 = pm.findPartition(string("R1"));
    // Each condition is switched on and back off by itself, which leaves R1 reusable for the rest
    // of the test.
    EXPECT_TRUE(cmVqPartitionManager::isReusable(r1));
    r1->controlSystemJob = "J1";
    EXPECT_FALSE(cmVqPartitionManager::isReusable(r1));
    r1->controlSystemJob = "";
    r1->inService = false;
    EXPECT_FALSE(cmVqPartitionManager::isReusable(r1));
    r1->inService = true;

    // R1 stands in the way of the top dog.
    cmStep *top = new cmStep();
    top->get_ref("test");
    // The step names the partitions in its way by id; the manager turns the names into flags on
    // its own partitions.
    top->_interfering_partitions.push_back(string("R1"));
    pm.setReusablePartitionTopDogInterference(top);
    EXPECT_TRUE(r1->interferesWithTopDog);
    EXPECT_FALSE(pm.findPartition(string("R2"))->interferesWithTopDog);
    // With window 0 to 3, R1 is charged in space 0 alone and R2 in all four. With window 2 to 3,
    // space 0 is not part of it and both are charged over the whole window, although R1 still
    // carries the flag.
    struct Case {
        int first, last;
        std::vector<int> r000, r100;
    } cases[] = {
        {0, 3, {1, 0, 0, 0}, {1, 1, 1, 1}},
        {2, 3, {0, 0, 1, 1}, {0, 0, 1, 1}},
    };
    for (const Case &k : cases) {
        window(k.first, k.last);
        testutil::LogCapture log(D_FULLDEBUG, true);
        pm.decreaseVirtualByReusablePartitions();
        EXPECT_EQ(spaces(bp("R000")->exclusiveUse), k.r000) << k.first;
        EXPECT_EQ(spaces(bp("R100")->exclusiveUse), k.r100) << k.first;
        EXPECT_EQ(spaces(bp("R010")->exclusiveUse), (std::vector<int>{0, 0, 0, 0}));
        // The window is narrowed while R1 is charged and has to be back to its full length
        // afterwards.
        EXPECT_EQ(virtual_spaces().rangeLast, k.last);
        EXPECT_EQ(log.saw("VQ: -V(R1) (reusable, interferes with top-dog)"), k.first == 0) << log.text();
        EXPECT_TRUE(log.saw("VQ: -V(R2) (reusable)"));
        // Uses the same flags and window as the charge, so neither may change between the two
        // calls if the amounts are to return to 0.
        pm.increaseVirtualByReusablePartitions();
        EXPECT_EQ(spaces(bp("R000")->exclusiveUse), (std::vector<int>{0, 0, 0, 0})) << k.first;
        EXPECT_EQ(spaces(bp("R100")->exclusiveUse), (std::vector<int>{0, 0, 0, 0})) << k.first;
    }
    // Without a top dog the flags are cleared.
    pm.setReusablePartitionTopDogInterference(nullptr);
    EXPECT_FALSE(r1->interferesWithTopDog);
    top->rel_ref("test");

    // TORUS first, by exchanges from both ends.
    std::vector<cmVqPartition *> order;
    for (const char *id : {"M1", "T1", "M2", "T2"}) {
        cmVqPartition *p = new cmVqPartition(&m);
        p->partitionId = id;
        p->connection = id[0] == 'T' ? VQ_TORUS : VQ_MESH;
        order.push_back(p);
    }
    // The call reorders this copy; order keeps the pointers for the deletion below.
    std::vector<cmVqPartition *> out = order;
    // A manager with no partitions adds none, so only the sorting of what is already in the vector
    // shows.
    cmVqPartitionManager empty(nullptr);
    empty.getReusablePartitions(out);
    std::vector<std::string> ids;
    for (cmVqPartition *p : out) ids.push_back(p->partitionId.chars());
    // From M1 T1 M2 T2 the first mesh from the left, M1, changes places with the first torus from
    // the right, T2. After that the two searches have crossed and the order is final, so the sort
    // does not keep equal ones in their order.
    EXPECT_EQ(ids, (std::vector<std::string>{"T2", "T1", "M2", "M1"}));
    for (cmVqPartition *p : order) delete p;
}

// setupPartitionData() goes through the registry and charges what is occupied at this moment to
// the real amounts: B3 and B4, but neither F0 nor S5.
TEST_F(VqParts, BusyPartitionsAreChargedNow) {
    machine(
        "partition B3 state=2 groups=4 bps=R000\npartition B4 state=4 groups=4 bps=R100\n"
        "partition S5 state=2 groups=4 bps=R010\n");
    cmVqPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), 0);
    cmVqPartition *free_one = pm.getPartition(string("F0"));  // defined later, state 0, no step
    // Added by hand because F0 is not in the control file. Without a base partition the check on
    // R110 would prove nothing.
    free_one->partitionBPs.push_back(bp("R110"));
    cmStep *starting = new cmStep();
    starting->get_ref("test");
    starting->_starting = 1;
    pm.findPartition(string("S5"))->step = starting;
    // The manager's map from partition to job is the source of controlSystemJob. B3 has no entry
    // and ends up with an empty job.
    mgr.partitionToJobId.insert(string("B4"), string("J44"));
    testutil::LogCapture log(D_ALWAYS, true);
    mgr.setupPartitionData(&pm);
    EXPECT_TRUE(log.saw("CV: VQ: -R(vq_part=B3)")) << log.text();
    EXPECT_EQ(bp("R000")->exclusiveUse.getReal(), 1);
    EXPECT_EQ(bp("R100")->exclusiveUse.getReal(), 1);
    EXPECT_EQ(bp("R010")->exclusiveUse.getReal(), 0);  // its step is being started
    EXPECT_EQ(bp("R110")->exclusiveUse.getReal(), 0);
    EXPECT_EQ(bp("R000")->currentPartitionId, "B3");
    EXPECT_EQ(pm.findPartition(string("B4"))->controlSystemJob, "J44");
    EXPECT_EQ(pm.findPartition(string("B3"))->controlSystemJob, "");
    // The registry outlives the step, so the pointer is taken out before the step is released.
    pm.findPartition(string("S5"))->step = nullptr;
    starting->rel_ref("test");
}

TEST_F(VqParts, TerminatingAndAvailablePartitions) {
    const std::string c = kCorvane;
    machine("partition R1 state=2 groups=4 bps=R000 " + c + "\npartition B1 state=2 groups=4 bps=R100\n");
    cmVqPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), 0);
    testutil::LogCapture log(D_FULLDEBUG, true);
    // Five calls lead to three entries: the empty id is refused, the second B1 is a duplicate, and
    // GONE is accepted although no such partition is registered.
    for (const char *id : {"", "B1", "R1", "B1", "GONE"}) pm.addTerminatingAndAvailablePartition(string(id));
    EXPECT_TRUE(log.saw("VQ: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list"));
    EXPECT_TRUE(log.saw("VQ: partition \"B1\" is already on terminatingAndAvailablePartitions list"));
    EXPECT_EQ(pm.terminatingAndAvailablePartitions.size(), 3u);
    EXPECT_TRUE(pm.isOnTerminatingAndAvailablePartitions(string("GONE")));
    // Ids are compared as a whole; a beginning such as B does not match B1.
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions(string("B")));
    // Kept: registered, not reusable and not free (B1 only).
    pm.reinitTerminatingAndAvailablePartitions();
    ASSERT_EQ(pm.terminatingAndAvailablePartitions.size(), 1u);
    EXPECT_EQ(pm.terminatingAndAvailablePartitions[0], "B1");
    EXPECT_TRUE(log.saw("VQ: partition \"R1\" removed from terminatingAndAvailablePartitions list"));
}

// Of the four partitions only C1 may go. C2 is in the registry, C3 has another description and C4
// is not free.
TEST_F(VqParts, TheCleanUpRemovesTheSchedulersPartitionsNobodyHolds) {
    const std::string c = kCorvane;
    machine("partition C1 state=0 groups=4 bps=R000 " + c + "\npartition C2 state=0 groups=4 bps=R100 " + c +
            "\npartition C3 state=0 groups=4 bps=R010 desc=mine\n"
            "partition C4 state=2 groups=4 bps=R001 " +
            c + "\n");
    cmVqPartitionManager pm(&m);
    // Registering C2 is enough to protect it; the registry is otherwise empty, because the
    // clean-up reads the list of partitions itself.
    pm.getPartition(string("C2"));
    // The simulated control system logs its calls to this file. Remembering its length lets the
    // test look only at the calls the clean-up makes.
    const size_t logged_before = read(file + ".log").size();
    testutil::LogCapture log(D_FULLDEBUG, true);
    pm.garbageCollector();
    EXPECT_TRUE(log.saw("VQ: Starting velquon partition cleanup"));
    EXPECT_TRUE(log.saw("VQ: partition C1 removed"));
    EXPECT_TRUE(log.saw("VQ: Partition cleanup completed, 1 partitions removed.")) << log.text();
    const std::string calls = read(file + ".log").substr(logged_before);
    // First and last match at the same place means one removal at most; the next check makes sure
    // that there was one.
    EXPECT_EQ(calls.find("rm_remove_partition"), calls.rfind("rm_remove_partition")) << calls;
    EXPECT_NE(calls.find("rm_remove_partition C1 rc=0"), std::string::npos) << calls;
    const std::string now = read(file);
    // The space after the id ends the match there, so a longer id that starts with C1 would not
    // count.
    EXPECT_EQ(now.find("partition C1 "), std::string::npos) << now;
    for (const char *kept : {"partition C2 ", "partition C3 ", "partition C4 "})
        EXPECT_NE(now.find(kept), std::string::npos) << now;

    // A list that cannot be read removes nothing; a removal that fails is
    // logged and tried at the next run.
    std::ofstream(file, std::ios::app) << "partition C5 state=0 groups=4 bps=R011 " + c +
                                              "\nfault call=rm_get_partitions rc=-4\n"
                                              "fault call=rm_remove_partition rc=-3\n";
    pm.garbageCollector();
    EXPECT_TRUE(
        log.saw("VQ: ERROR - failed to read partition list (rm_get_partitions) from control system (rc=-4)"));
    pm.garbageCollector();
    EXPECT_TRUE(log.saw("VQ: ERROR - failed to remove partition C5 (rc=-3)")) << log.text();
    EXPECT_TRUE(log.saw("VQ: Partition cleanup completed, 0 partitions removed."));
    pm.garbageCollector();
    EXPECT_TRUE(log.saw("VQ: partition C5 removed"));
}

// The machine query's partition answer (flag 0x8000), resolved in the
// scheduling model: named partitions and all of them.
TEST_F(VqParts, TheQueryAnswersThePartitionsOfTheControlSystem) {
    machine("partition P1 state=2 connection=1 groups=32 bps=R000,R100 " + std::string(kCorvane) +
            "\npartition P2 state=0 small=1 groups=32 bps=R010 cards=N04:J00+J01\n");
    // The query reaches the manager, the machines and the registry through the process object, so
    // the test's own objects are put in there for its duration.
    cm &proc = cmtest::theProcess();
    cmVqMachine query;
    cmVqPartitionManager pm(&m);
    proc._vq_manager = &mgr;
    proc._vq_machine_copy = &query;
    proc._vq_partition_manager = &pm;
    ASSERT_EQ(VqManager::initializeVq(&query), 0);
    // Sends one query and returns the partitions of the answer, which the caller has to delete.
    auto ask = [&](std::vector<const char *> names) {
        std::vector<VqPartition *> got;
        VqMachine *vm = nullptr;
        EXPECT_EQ(vqtest::askVelQuon(0x8000, names, &vm), 1);
        if (vm) {
            EXPECT_EQ(vm->name, "VQ1");
            // Takes the partitions out of the answer before it is deleted, so they outlive it.
            got.swap(vm->partitions);
        }
        delete vm;
        return got;
    };
    // Asking for all and asking by name have to give the same two partitions; the unknown name
    // NOPE is left out without making the query fail.
    for (auto names : {std::vector<const char *>{"all"}, std::vector<const char *>{"P1", "NOPE", "P2"}}) {
        std::vector<VqPartition *> got = ask(names);
        ASSERT_EQ(got.size(), 2u) << names.size();
        // The order of the answer is not relied upon, so the two are told apart by id.
        VqPartition *p1 = got[0]->partitionId == "P1" ? got[0] : got[1];
        VqPartition *p2 = got[0]->partitionId == "P1" ? got[1] : got[0];
        EXPECT_EQ(p1->size, 1024);
        EXPECT_EQ((std::vector<int>{p1->shape.x(), p1->shape.y(), p1->shape.z()}),
                  (std::vector<int>{2, 1, 1}));
        EXPECT_EQ(p1->ionodeCount, 64);
        EXPECT_EQ(p1->connection, VQ_TORUS);
        EXPECT_EQ(p1->description, "Corvane Partition");
        // 32 names but 64 I/O nodes: the names are the same on both base partitions and are listed
        // once.
        EXPECT_EQ(p1->ionodeList.size(), 32);
        EXPECT_EQ(strings(p1->bpList), (std::vector<std::string>{"R000", "R100"}));
        EXPECT_EQ(p2->size, 32);
        EXPECT_EQ(p2->smallPartition, 1);
        EXPECT_EQ(strings(p2->nodeCardList), (std::vector<std::string>{"N04"}));
        EXPECT_EQ(strings(p2->ionodeList), (std::vector<std::string>{"N04-J00", "N04-J01"}));
        for (VqPartition *p : got) delete p;
    }
    // The process object outlives this test, so it must not keep pointers to the objects that end
    // here.
    proc._vq_manager = nullptr;
    proc._vq_machine_copy = nullptr;
    proc._vq_partition_manager = nullptr;
}

}  // namespace
