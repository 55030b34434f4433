// Virtual interfaces of steps under the checkpoint library, in a network
// namespace of the test's own (its loopback): kivo-ifcfg (the stand-in,
// run through the starter's mount) adds a labelled alias and names it, the
// unmount takes it down; kivo-ifcfg refuses bad names and addresses, and a
// helper that prints a shell command in place of a name is refused without
// the command ever running.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "starter/VirtualInterface.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/StatusMgr.h"
#include "tests/pool/PoolHarness.h"

namespace {

const std::string kIfcfg = std::string(CV_BINARY_DIR) + "/nodetools/ckpt/kivo-ifcfg";

// This thread (and what it starts) moves into a network namespace of its
// own: "" when it did, else why not.
std::string ownNetwork() {
    if (geteuid() != 0) return "needs root for a network namespace";
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return "";
}

bool hasAddress(const std::string &label) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, label.c_str(), IFNAMSIZ - 1);
    r.ifr_addr.sa_family = AF_INET;
    bool ok = ioctl(s, SIOCGIFADDR, &r) == 0;
    close(s);
    return ok;
}

int runIfcfg(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>("kivo-ifcfg")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(kIfcfg.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VirtualInterface, MountedAsALabelledAliasAndTakenDownAgain) {
    const std::string why = ownNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    string name, error;
    ASSERT_EQ(0, cv_mount_virtual_interface(string(kIfcfg.c_str()), "lo", "10.77.0.5", "255.255.255.0", name,
                                            error))
        << error.chars();
    EXPECT_STREQ("lo:0", name.chars());
    EXPECT_TRUE(hasAddress("lo:0"));
    // A second address takes the next label.
    string second;
    ASSERT_EQ(0, cv_mount_virtual_interface(string(kIfcfg.c_str()), "lo", "10.77.0.6", "255.255.255.0",
                                            second, error));
    EXPECT_STREQ("lo:1", second.chars());
    // The secondary address first: taking the first down takes the
    // subnet's secondaries with it.
    EXPECT_EQ(0, cv_unmount_virtual_interface(second));
    EXPECT_FALSE(hasAddress("lo:1"));
    EXPECT_TRUE(hasAddress("lo:0"));
    EXPECT_EQ(0, cv_unmount_virtual_interface(name));
    EXPECT_FALSE(hasAddress("lo:0"));
}

TEST(VirtualInterface, KivoIfcfgRefusesWhatIsNoNameOrAddress) {
    const std::string why = ownNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    pool::Pool p;
    const std::string lock = p.dir + "/lock";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {"good", {"lo", "10.78.0.1", "255.255.0.0", lock}, 0},
        {"command in the network", {"lo;touch " + p.dir + "/F", "10.78.0.2", "255.255.0.0", lock}, 1},
        {"three parts", {"lo", "10.78.0", "255.255.0.0", lock}, 1},
        {"part above 255", {"lo", "10.78.0.256", "255.255.0.0", lock}, 1},
        {"blank in the mask", {"lo", "10.78.0.3", "255.255.0.0 up", lock}, 1},
        {"too few arguments", {"lo", "10.78.0.4", "255.255.0.0"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, runIfcfg(c.args));
    }
    struct stat st;
    EXPECT_NE(0, stat((p.dir + "/F").c_str(), &st));
}

TEST(VirtualInterface, AHelperPrintingACommandIsRefusedAndTheCommandNeverRuns) {
    const std::string why = ownNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    pool::Pool p;
    const std::string helper = p.dir + "/kivo-ifcfg";
    pool::write_file(helper, "#!/bin/sh\ncd " + p.dir + "\necho 'x;touch F'\n");
    chmod(helper.c_str(), 0755);
    string name, error;
    EXPECT_EQ(-1, cv_mount_virtual_interface(string(helper.c_str()), "lo", "10.79.0.1", "255.255.255.0", name,
                                             error));
    EXPECT_NE(nullptr,
              strstr(error.chars(), "2512-946 Unable to create interface for virtual address 10.79.0.1"))
        << error.chars();
    EXPECT_EQ(-1, cv_unmount_virtual_interface(string("x;touch F")));
    struct stat st;
    EXPECT_NE(0, stat((p.dir + "/F").c_str(), &st)) << "the printed command ran";
}

// A parallel SavoPlex step on this machine: the master task (on no named
// machine, so here) and a task on this machine and on another, each
// machine with its own virtual address.
Job *savoplex_job(int flags) {
    Job *job = new Job();
    job->get_ref("test");
    job->set_id("node7.43");
    JobStep *s = new JobStep();
    s->set_id("node7.43.0");
    s->set_stepType(1);
    s->stepVars()->_flags = flags;
    s->_kyv_virtual_ip = "10.77.1.1";
    s->_primary_network = "lo";
    s->_virtual_netmask = "255.255.255.0";
    Node *first = new Node();
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    first->addTask(master);
    s->addNode(first);
    const struct {
        std::string machine;
        const char *vip;
        const char *app;
    } nodes[] = {{JobMgr::localMachineName().chars(), "10.77.1.2", "10.77.1.4"},
                 {"elsewhere", "10.77.1.3", "10.77.1.5"}};
    for (auto &n : nodes) {
        Node *node = new Node();
        node->addMachine(new CvMachine(string(n.machine.c_str())), 1);
        node->machineUsages().back()->setZukVirtualIp(string(n.vip));
        // The tasks' usage of the loopback adapter, with its own address.
        CvAdapterUsage *au = new CvAdapterUsage();
        au->_adapter_name = "lo";
        au->_interface_address = "127.0.0.1";
        au->interfaceAddressVirtual(string(n.app));
        node->machineUsages().back()->addAdapter(nullptr, au);
        node->addTask(new Task());
        s->addNode(node);
    }
    job->addStep(s);
    return job;
}

// The starter mounts a SavoPlex step's master address, its machine's
// address and the address its tasks use on their adapter (on the adapter's
// network) through kivo-ifcfg (found beside the starter), records them, and
// takes them down at the clean-up; a restart from a checkpoint mounts only
// the adapter's address, a step of another kind nothing.
TEST(VirtualInterface, TheStarterMountsASavoplexStepsAddressesAndTakesThemDown) {
    const std::string why = ownNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
    pool::Pool p;
    ASSERT_EQ(0, symlink(kIfcfg.c_str(), (p.dir + "/kivo-ifcfg").c_str()));
    pool::write_file(p.dir + "/corv.conf",
                     "ADMIN_FILE = corv.admin\nLOG = " + p.dir + "\nSTARTER = " + p.dir + "/Corv_starter\n");
    pool::write_file(
        p.dir + "/corv.admin",
        "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
        "lo0: type = adapter\n    adapter_name = lo\n    interface_address = 127.0.0.1\n"
        "    network_type = lo\n");
    string error;
    ASSERT_EQ(CvConfigTree::read((p.dir + "/corv.conf").c_str(), &error), 0) << error.chars();
    struct Case {
        const char *what;
        int flags;
        std::vector<std::string> mounted;
    } cases[] = {
        {"a first start", 0x100, {"lo:0", "lo:1", "lo:2"}},
        {"a restart from the checkpoint", 0x100 | StepVars::SV_RESTART_FROM_CKPT, {"lo:0"}},
        {"not a SavoPlex step", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = savoplex_job(c.flags);
        {
            ParallelMgr m(job);
            ASSERT_NE(m.masterTask(), nullptr);
            EXPECT_EQ(0, m.mountVirtualInterfaces());
            StatusMgr *s = m.statusMgr();
            ASSERT_EQ(s->vipInterfaces.size(), static_cast<int>(c.mounted.size()));
            EXPECT_EQ(s->vipMounted, c.mounted.empty() ? 0 : 1);
            for (size_t i = 0; i < c.mounted.size(); ++i) {
                EXPECT_STREQ(s->vipInterfaces[static_cast<int>(i)].chars(), c.mounted[i].c_str());
                EXPECT_TRUE(hasAddress(c.mounted[i]));
            }
            EXPECT_FALSE(hasAddress("lo:" + std::to_string(c.mounted.size())))
                << "the other machine's addresses are not this machine's";
            m.unmountVirtualInterfaces();
            EXPECT_EQ(s->vipMounted, 0);
            for (const std::string &name : c.mounted) EXPECT_FALSE(hasAddress(name));
        }
        job->rel_ref("test");
    }
    // A mount that fails ends the step at the end of the prologs.
    Job *job = savoplex_job(0x100);
    UiLink<Step> *sc = nullptr;
    job->getFirstStep(sc)->_primary_network = "no;such";
    {
        ParallelMgr m(job);
        EXPECT_EQ(1, m.prologsComplete());
        EXPECT_EQ(m.statusMgr()->vipMounted, 0);
        EXPECT_NE(m.statusMgr()->state(), Status::READY);
    }
    job->rel_ref("test");
}

}  // namespace
