// Virtual IP addresses of parallel SavoPlex steps against real vipservers
// on loopback: the first start takes one address of every network per
// machine group (and the KYV address) and writes the VIP file; the copy
// lands in the owner's checkpoint subdirectory as the owner; the release
// gives everything back; a restart reads the file and takes the same
// addresses again, and refuses files that do not fit the step.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "tests/support/capture_testutil.h"
#include "tests/support/VipServers.h"
#include "../pool/PoolHarness.h"
#include "../pool/StartdTree.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The adapters of each machine: en0 on the primary network net_a, ib0 on
// net_b (both IP usages) and sw0 without interface data.
std::string admin_file(int machines, const std::string &extra = "") {
    std::ostringstream a;
    a << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";
    for (int i = 1; i <= machines; ++i) {
        a << "m" << i << ": type = machine\n    adapter_stanzas = m" << i << "_en0 m" << i << "_ib0\n";
        a << "m" << i << "_en0: type = adapter\n    adapter_name = en0\n    interface_address = 192.168.0."
          << i << "\n    interface_netmask = 255.255.255.0\n    network_type = net_a\n";
        a << "m" << i << "_ib0: type = adapter\n    adapter_name = ib0\n    interface_address = 172.16.0."
          << i << "\n    interface_netmask = 255.255.0.0\n    network_type = net_b\n";
    }
    a << extra;
    return a.str();
}

struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_CKPT, true};
    std::string dir;
    CvMungeDaemon munge;
    int port = pool::free_port();
    std::unique_ptr<testutil::VipServer> a, b;
    std::unique_ptr<LmDaemon> d;
    std::vector<CvMachine *> machines;
    std::vector<LmStep *> steps;
    std::string skip;

    Fixture() {
        char t[] = "/tmp/schedd-vip.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0755);
        if (!pool::StartdTree::addressUsable("127.0.0.11")) {
            skip = "127.0.0.11 cannot be bound here";
            return;
        }
        // munged keeps its directory to itself: one of its own.
        mkdir((dir + "/munge").c_str(), 0700);
        if (munge.start((dir + "/munge").c_str()) != 0) {
            skip = munge.error().chars();
            return;
        }
        a.reset(
            new testutil::VipServer(dir, "net_a", "127.0.0.11", port, "10.1.0.1-10.1.0.20", "255.255.255.0"));
        b.reset(
            new testutil::VipServer(dir, "net_b", "127.0.0.12", port, "10.2.0.1-10.2.0.20", "255.255.0.0"));
        if (!a->start()) skip = a->why;
        if (skip.empty() && !b->start()) skip = b->why;
        d.reset(new TestDaemon());
        d->setSpoolDirectory((dir + "/spool").c_str());
        mkdir((dir + "/spool").c_str(), 0700);
        config("SAVOPLEX_VIPSERVER_PORT = " + std::to_string(port) +
               "\nSAVOPLEX_VIPSERVERS = net_a:127.0.0.11 net_b:127.0.0.12\n");
    }
    ~Fixture() {
        for (LmStep *s : steps) delete s;
        for (CvMachine *m : machines) m->rel_ref("test");
        a.reset();
        b.reset();
        munge.stop();
        log.restore();
        d.reset();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
    void config(const std::string &settings, const std::string &admin = admin_file(3)) {
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n" << settings;
        std::ofstream(dir + "/corv.admin") << admin;
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    CvMachine *machine(const std::string &name) {
        CvMachine *m = new CvMachine(string(name.c_str()));
        m->get_ref("test");
        machines.push_back(m);
        return m;
    }
    // A parallel SavoPlex step of one node: a master task and a task of
    // two instances per machine, on each of `names` (one instance of the
    // node each), every machine with the usages en0, ib0 and sw0.
    LmStep *step(const std::vector<std::string> &names, const char *id = "h.1.0") {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        steps.push_back(st);
        st->set_id(id);
        st->set_stepType(1);
        st->stepVars()->_flags |= 0x100;
        st->stepVars()->_checkpoint = 3;
        st->stepVars()->seldomPart()._ckpt_dir = (dir + "/ckpt").c_str();
        st->stepVars()->seldomPart()._ckpt_file = "sub/step1";
        st->_primary_network = "net_a";
        Node *n = new Node();
        Task *master = new Task();
        master->set_task_type(Task::TASK_MASTER);
        n->addTask(master);
        Task *t = new Task();
        t->set_num_tasks(2);
        n->addTask(t);
        st->addNode(n);
        place(st, names);
        return st;
    }
    // The step's node placed on `names` (one instance each), every machine
    // with the usages en0, ib0 and sw0.
    void place(LmStep *st, const std::vector<std::string> &names) {
        UiLink<Node> *c = nullptr;
        Node *n = st->getFirstNode(c);
        for (const std::string &name : names) {
            NodeMachineUsage *u = n->addMachine(machine(name), 1);
            for (const char *ad : {"en0", "ib0", "sw0"}) {
                CvAdapterUsage *au = new CvAdapterUsage();
                au->_adapter_name = ad;
                u->addAdapter(nullptr, au);
            }
        }
    }
    // The checkpoint directory, where every user may make a subdirectory.
    void openCheckpointDirectory() {
        mkdir((dir + "/ckpt").c_str(), 0777);
        chmod((dir + "/ckpt").c_str(), 0777);
    }
    std::string logged() {
        std::string all;
        for (const std::string &l : log.lines()) all += l + "\n";
        return all;
    }
    static std::vector<NodeMachineUsage *> &usages(LmStep *st) {
        UiLink<Node> *c = nullptr;
        return st->getFirstNode(c)->machineUsages();
    }
    static std::string virtualAddress(LmStep *st, int group, int adapter) {
        return usages(st)[size_t(group)]
            ->adapters()[size_t(adapter)]
            .usage->interfaceAddressVirtual()
            .chars();
    }
};

// What the first start writes for three machines.
const char *const kThreeMachineFile =
    "CV_API_VERSION::version=340\n"
    "STEP_KYV::virtual_ip=10.1.0.4\n"
    "STEP::step_zuk_count=3\n"
    "STEP_ZUK::virtual_ip=10.1.0.1:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=0:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
    "TASK_INSTANCE::task_id=1:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
    "STEP_ZUK::virtual_ip=10.1.0.2:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=2:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n"
    "TASK_INSTANCE::task_id=3:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.2\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n"
    "STEP_ZUK::virtual_ip=10.1.0.3:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=4:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\n"
    "TASK_INSTANCE::task_id=5:task_instance_adapter_count=3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\nTASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.3\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\n";

const char *const kNetA = "10.1.0.1 h.1.0\n10.1.0.2 h.1.0\n10.1.0.3 h.1.0\n10.1.0.4 h.1.0\n";
const char *const kNetB = "10.2.0.1 h.1.0\n10.2.0.2 h.1.0\n10.2.0.3 h.1.0\n";

TEST(VipAddressesTest, TheFirstStartGivesEachMachineGroupOneAddressOfEveryNetworkAndTheReleaseTakesThemBack) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    LmStep *st = f.step({"m1", "m2", "m3"});
    string vip;
    ASSERT_EQ(st->addSavoPlexVirtualInfo(vip), 0);
    EXPECT_EQ(f.a->stateFile(), kNetA);
    EXPECT_EQ(f.b->stateFile(), kNetB);
    EXPECT_STREQ(st->_kyv_virtual_ip.chars(), "10.1.0.4");
    EXPECT_STREQ(st->_virtual_netmask.chars(), "255.255.255.0");
    for (int g = 0; g < 3; ++g) {
        const std::string k = std::to_string(g + 1);
        EXPECT_EQ(std::string(Fixture::usages(st)[size_t(g)]->zukVirtualIp().chars()), "10.1.0." + k);
        EXPECT_EQ(Fixture::virtualAddress(st, g, 0), "10.1.0." + k);  // en0, the primary network
        EXPECT_EQ(Fixture::virtualAddress(st, g, 1), "10.2.0." + k);  // ib0
        EXPECT_EQ(Fixture::virtualAddress(st, g, 2), "10.1.0." + k);  // sw0, no interface data
    }
    // A unique file in the spool, readable by all.
    EXPECT_EQ(std::string(vip.chars()).rfind(f.dir + "/spool/.ckpt_vip.dath.1.0.", 0), 0u) << vip.chars();
    EXPECT_EQ(slurp(vip.chars()), kThreeMachineFile);
    struct stat s;
    ASSERT_EQ(stat(vip.chars(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0644u);

    st->releaseVirtualAddresses();
    EXPECT_EQ(f.a->stateFile(), "");
    EXPECT_EQ(f.b->stateFile(), "");
    // The step keeps its addresses: a second release sends them again and
    // gives back nothing another step has taken meanwhile.
    LmStep *other = f.step({"m1"}, "h.2.0");
    ASSERT_EQ(other->addSavoPlexVirtualInfo(vip), 0);
    st->releaseVirtualAddresses();
    EXPECT_EQ(f.a->stateFile(), "10.1.0.1 h.2.0\n10.1.0.2 h.2.0\n");
    EXPECT_EQ(f.b->stateFile(), "10.2.0.1 h.2.0\n");
}

TEST(VipAddressesTest, AStepThatNeedsNoAddressesAsksForNone) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    struct Case {
        const char *what;
        void (*change)(LmStep *);
    } cases[] = {
        {"not checkpointed", [](LmStep *s) { s->stepVars()->_checkpoint = 2; }},
        {"restarts", [](LmStep *s) { s->stepVars()->_flags |= 0x2; }},
        {"not parallel", [](LmStep *s) { s->set_stepType(0); }},
        {"not SavoPlex", [](LmStep *s) { s->stepVars()->_flags &= ~0x100; }},
    };
    for (const Case &c : cases) {
        LmStep *st = f.step({"m1", "m2"});
        c.change(st);
        string vip("unchanged");
        EXPECT_EQ(st->addSavoPlexVirtualInfo(vip), 0) << c.what;
        EXPECT_STREQ(vip.chars(), "unchanged") << c.what;
        EXPECT_TRUE(st->_kyv_virtual_ip.empty()) << c.what;
    }
    EXPECT_EQ(f.a->stateFile(), "");
    // Nothing recorded and no primary network: no vipserver is asked.
    LmStep *bare = f.step({"m1"});
    bare->_primary_network = "";
    bare->releaseVirtualAddresses();
    EXPECT_EQ(f.log.count("No vipserver found"), 0);
}

TEST(VipAddressesTest, AFailedFirstStartGivesBackWhatItTook) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    struct Case {
        const char *what;
        std::string vipservers;
        std::string extra;  // more adapter stanzas
        const char *logged;
    } cases[] = {
        {"no vipserver for net_b", "net_a:127.0.0.11", "", "No vipserver found for network net_b."},
        // The second machine's ib0 is on a network the first machine lacks.
        {"inconsistent physnet", "net_a:127.0.0.11 net_b:127.0.0.12",
         "m2: type = machine\n    adapter_stanzas = m2_en0 m2_ibx\nm2_ibx: type = adapter\n    adapter_name "
         "= ib0\n"
         "    interface_address = 172.17.0.2\n    interface_netmask = 255.255.0.0\n    network_type = "
         "net_c\n",
         "Physnet for task 2 is inconsistent with the rest of the step."},
    };
    for (const Case &c : cases) {
        f.config("SAVOPLEX_VIPSERVER_PORT = " + std::to_string(f.port) +
                     "\nSAVOPLEX_VIPSERVERS = " + c.vipservers + "\n",
                 admin_file(3) + c.extra);
        LmStep *st = f.step({"m1", "m2", "m3"});
        string vip;
        EXPECT_EQ(st->addSavoPlexVirtualInfo(vip), -1) << c.what;
        EXPECT_EQ(f.log.count(c.logged), 1) << c.what;
        EXPECT_EQ(f.a->stateFile(), "") << c.what;
        EXPECT_EQ(f.b->stateFile(), "") << c.what;
    }
    // Nothing is left in the spool.
    EXPECT_EQ(system(("ls -A " + f.dir + "/spool | grep -q .").c_str()) == 0, false);
}

TEST(VipAddressesTest, TheCopyIsTheOwnersAndARestartTakesTheSameAddressesAgain) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    f.openCheckpointDirectory();
    LmStep *st = f.step({"m1", "m2", "m3"});
    string vip;
    ASSERT_EQ(st->addSavoPlexVirtualInfo(vip), 0);
    EXPECT_EQ(LmStep::writeVipFile(string(), st->ckptSubdir(), u.name.c_str()), -1);
    ASSERT_EQ(LmStep::writeVipFile(vip, st->ckptSubdir(), u.name.c_str()), 0) << f.logged();
    const std::string copy = f.dir + "/ckpt/sub/step1/.ckpt_vip.dat";
    EXPECT_EQ(slurp(copy), kThreeMachineFile);
    struct stat s;
    ASSERT_EQ(stat(copy.c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, u.uid);
    ASSERT_EQ(stat((f.dir + "/ckpt/sub").c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, u.uid);
    EXPECT_EQ(access(vip.chars(), F_OK), -1);
    st->releaseVirtualAddresses();

    // The restart: a step as dispatched again, without addresses.
    LmStep *again = f.step({"m1", "m2", "m3"});
    again->stepVars()->_flags |= 0x2;
    ASSERT_EQ(again->addSavoPlexVirtualRestartInfo(), 0);
    EXPECT_EQ(f.a->stateFile(), kNetA);
    EXPECT_EQ(f.b->stateFile(), kNetB);
    EXPECT_STREQ(again->_kyv_virtual_ip.chars(), "10.1.0.4");
    EXPECT_STREQ(again->_virtual_netmask.chars(), "255.255.0.0");  // the last network's
    for (int g = 0; g < 3; ++g)
        for (int ad = 0; ad < 3; ++ad)
            EXPECT_EQ(Fixture::virtualAddress(again, g, ad), Fixture::virtualAddress(st, g, ad))
                << g << " " << ad;

    // An owner who is not known: the copy fails and the spool file stays.
    ASSERT_EQ(f.step({"m1"}, "h.3.0")->addSavoPlexVirtualInfo(vip), 0);
    EXPECT_NE(LmStep::writeVipFile(vip, (f.dir + "/ckpt/u").c_str(), "no-such-user-here"), 0);
    EXPECT_EQ(access(vip.chars(), F_OK), 0);
    EXPECT_EQ(access((f.dir + "/ckpt/u").c_str(), F_OK), -1);
    // A copy is never written through a link the owner left there.
    const std::string target = f.dir + "/target";
    std::ofstream(target) << "kept\n";
    chmod(target.c_str(), 0666);
    mkdir((f.dir + "/ckpt/l").c_str(), 0777);
    chmod((f.dir + "/ckpt/l").c_str(), 0777);
    ASSERT_EQ(symlink(target.c_str(), (f.dir + "/ckpt/l/.ckpt_vip.dat").c_str()), 0);
    EXPECT_NE(LmStep::writeVipFile(vip, (f.dir + "/ckpt/l").c_str(), u.name.c_str()), 0);
    EXPECT_EQ(slurp(target), "kept\n");
}

// Each way the copy fails answers the failed command's exit code and says
// which command failed, with what the owner's child wrote.
TEST(VipAddressesTest, AFailedCopyAnswersItsCommandsExitCodeAndSaysWhy) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    f.openCheckpointDirectory();
    // A plain file where a directory must go; a link where the copy goes.
    std::ofstream(f.dir + "/ckpt/file") << "x\n";
    mkdir((f.dir + "/ckpt/l").c_str(), 0777);
    chmod((f.dir + "/ckpt/l").c_str(), 0777);
    ASSERT_EQ(symlink((f.dir + "/target").c_str(), (f.dir + "/ckpt/l/.ckpt_vip.dat").c_str()), 0);
    const struct Case {
        const char *what;
        std::string subdir;
        const char *owner;
        bool lose_file;  // the spool file is gone before the copy
        int rc;
        const char *label;  // the heading of the child's output
        std::string logged;
    } cases[] = {
        {"an owner the system does not know", f.dir + "/ckpt/u", "no-such-user-here", false, 2,
         "Create ckpt_subdir:", "CKPT: Unable to create ckpt_subdir, " + f.dir + "/ckpt/u, rc=2."},
        {"a file stands where the directory goes", f.dir + "/ckpt/file/sub", nullptr, false, 1,
         "Create ckpt_subdir:", "CKPT: Unable to create ckpt_subdir, " + f.dir + "/ckpt/file/sub, rc=1."},
        {"a link stands where the copy goes", f.dir + "/ckpt/l", nullptr, false, 1,
         "Copy .ckpt_vip.dat:", "CKPT: Unable to copy "},
        {"the file to copy is gone", f.dir + "/ckpt/g", nullptr, true, 1,
         "Copy .ckpt_vip.dat:", "CKPT: Unable to copy "},
    };
    int n = 0;
    for (const Case &c : cases) {
        string vip;
        ASSERT_EQ(f.step({"m1"}, ("h." + std::to_string(++n) + ".0").c_str())->addSavoPlexVirtualInfo(vip), 0)
            << c.what;
        if (c.lose_file) unlink(vip.chars());
        const int before = f.log.count(c.label);
        EXPECT_EQ(LmStep::writeVipFile(vip, c.subdir.c_str(), c.owner ? c.owner : u.name.c_str()), c.rc)
            << c.what << "\n"
            << f.logged();
        EXPECT_EQ(f.log.count(c.label), before + 1) << c.what << "\n" << f.logged();
        std::string line = c.logged;
        if (line == "CKPT: Unable to copy ")
            line += std::string(vip.chars()) + " to " + c.subdir + "/.ckpt_vip.dat, rc=1.";
        EXPECT_EQ(f.log.count(line), 1) << c.what << "\n" << f.logged();
        // A failed copy leaves the spool file for the start's clean-up.
        EXPECT_EQ(access(vip.chars(), F_OK), c.lose_file ? -1 : 0) << c.what;
    }
    EXPECT_EQ(access((f.dir + "/target").c_str(), F_OK), -1);
}

TEST(VipAddressesTest, ARestartRefusesAFileThatDoesNotFitTheStep) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    const std::string sub = f.dir + "/ckpt/sub/step1";
    ASSERT_EQ(system(("mkdir -p " + sub).c_str()), 0);
    const std::string good = kThreeMachineFile;
    auto cut = [&](const std::string &s, size_t lines) {
        size_t at = 0;
        for (size_t i = 0; i < lines; ++i) at = s.find('\n', at) + 1;
        return s.substr(0, at);
    };
    auto replace = [&](std::string s, const std::string &from, const std::string &to) {
        return s.replace(s.find(from), from.size(), to);
    };
    struct Case {
        const char *what;
        std::string file;
        const char *logged;  // null: taken
    } cases[] = {
        {"version 339", replace(good, "version=340", "version=339"),
         "was created with CV_API_VERSION 339.  This Schedd is running 340."},
        {"short", cut(good, 10), "Error reading line from file"},
        {"more groups than STEP", replace(good, "step_zuk_count=3", "step_zuk_count=2"),
         "has zuk count of 2, but this job step has at least 3 machines."},
        {"task id", replace(good, "task_id=3:", "task_id=7:"), "Task ID mismatch encountered."},
        {"adapter count",
         replace(good, "task_id=4:task_instance_adapter_count=3", "task_id=4:task_instance_adapter_count=2"),
         "has an adapter usage count of 2 for task 4, but this job step has 3."},
        {"no version", replace(good, "CV_API_VERSION::version=340", "VERSION 340"),
         "Error reading CV_API_VERSION"},
        // The last character of a last line without its newline is kept,
        // and lines after the last record are not read.
        {"no final newline", good.substr(0, good.size() - 1), nullptr},
        {"extra lines", good + "JUNK\n", nullptr},
    };
    for (const Case &c : cases) {
        std::ofstream(sub + "/.ckpt_vip.dat", std::ios::trunc) << c.file;
        LmStep *st = f.step({"m1", "m2", "m3"});
        const int rc = st->addSavoPlexVirtualRestartInfo();
        if (c.logged) {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(f.log.count(c.logged), 1) << c.what;
            EXPECT_EQ(f.a->stateFile(), "") << c.what;
        } else {
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(Fixture::virtualAddress(st, 2, 2), "10.1.0.3") << c.what;
            EXPECT_EQ(f.a->stateFile(), kNetA) << c.what;
            st->releaseVirtualAddresses();
        }
    }
    // A file that names addresses another step holds takes none of them.
    LmStep *holder = f.step({"m1", "m2", "m3"}, "h.9.0");
    string vip;
    ASSERT_EQ(holder->addSavoPlexVirtualInfo(vip), 0);
    std::ofstream(sub + "/.ckpt_vip.dat", std::ios::trunc) << good;
    EXPECT_EQ(f.step({"m1", "m2", "m3"})->addSavoPlexVirtualRestartInfo(), -1);
    EXPECT_EQ(f.log.count("10.1.0.4 is held by step h.9.0"), 1);
    holder->releaseVirtualAddresses();
    // Without a vipserver port the file is read and no vipserver is asked.
    f.config("SAVOPLEX_VIPSERVERS = net_a:127.0.0.11 net_b:127.0.0.12\n");
    EXPECT_EQ(f.step({"m1", "m2", "m3"})->addSavoPlexVirtualRestartInfo(), -1);
    EXPECT_EQ(f.log.count("The configuration keyword SAVOPLEX_VIPSERVER_PORT must be used"), 1);
    EXPECT_EQ(f.a->stateFile(), "");
}

}  // namespace

namespace {

// The start of a step as the daemon runs it: the addresses taken, the VIP
// file in the owner's checkpoint subdirectory, everything given back at
// the end; the restart from the checkpoint takes the same addresses.
TEST(VipAddressesTest, TheStartOfAStepTakesItsAddressesAndItsEndGivesThemBack) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    f.openCheckpointDirectory();
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("h.1");
    job->set_owner(u.name.c_str());
    job->credential()->setUserName(u.name.c_str());
    LmStep *st = f.step({});
    f.steps.pop_back();  // the job owns it now
    st->stepVars()->_flags |= StepVars::SV_RESTART;
    job->addStep(st);
    ASSERT_EQ(f.d->insertJob(job, 0), 0);
    ScheddStep *s = f.d->findStep(string("h.1.0"), "test");
    ASSERT_NE(s, nullptr);
    // Placed as the start order places it.
    f.place(st, {"m1", "m2", "m3"});
    s->Lock("test");
    EXPECT_EQ(f.d->initiateStepStart(s, st), 1) << f.logged();
    s->UnLock("test");
    const std::string file = f.dir + "/ckpt/sub/step1/.ckpt_vip.dat";
    EXPECT_EQ(slurp(file).rfind("CV_API_VERSION::version=340\n", 0), 0u);
    EXPECT_EQ(f.a->stateFile(), kNetA);
    EXPECT_EQ(f.b->stateFile(), kNetB);
    s->Lock("test");
    f.d->completeStep(s, Step::COMPLETED);
    s->UnLock("test");
    EXPECT_EQ(f.a->stateFile(), "");
    EXPECT_EQ(f.b->stateFile(), "");

    // A start that cannot have its addresses rejects the step and keeps
    // none of them.
    f.config("SAVOPLEX_VIPSERVER_PORT = " + std::to_string(f.port) +
             "\nSAVOPLEX_VIPSERVERS = net_a:127.0.0.11\n");
    LmJob *job2 = static_cast<LmJob *>(LmJob::createLmJob());
    job2->set_id("h.2");
    job2->set_owner(u.name.c_str());
    job2->credential()->setUserName(u.name.c_str());
    LmStep *st2 = f.step({}, "h.2.0");
    f.steps.pop_back();
    job2->addStep(st2);
    ASSERT_EQ(f.d->insertJob(job2, 0), 0);
    ScheddStep *s2 = f.d->findStep(string("h.2.0"), "test");
    ASSERT_NE(s2, nullptr);
    f.place(st2, {"m1", "m2"});
    s2->Lock("test");
    EXPECT_EQ(f.d->initiateStepStart(s2, st2), -1);
    s2->UnLock("test");
    EXPECT_NE(std::string(st2->messages.chars())
                  .find("Errors encountered while adding SavoPlex virtual IP addresses"),
              std::string::npos);
    EXPECT_EQ(f.a->stateFile(), "");
    s->rel_stepRef("test");
    s2->rel_stepRef("test");
}

}  // namespace
