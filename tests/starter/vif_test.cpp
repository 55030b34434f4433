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

#include "starter/VirtualInterface.h"
#include "tests/pool/PoolHarness.h"

namespace {

const std::string kIfcfg = std::string(CV_BINARY_DIR) + "/nodetools/ckpt/kivo-ifcfg";

// This thread (and what it starts) moves into a network namespace of its
// own: "" when it did, else why not.
std::string ownNetwork()
{
    if (geteuid() != 0)
        return "needs root for a network namespace";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return "";
}

bool hasAddress(const std::string &label)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, label.c_str(), IFNAMSIZ - 1);
    r.ifr_addr.sa_family = AF_INET;
    bool ok = ioctl(s, SIOCGIFADDR, &r) == 0;
    close(s);
    return ok;
}

int runIfcfg(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>("kivo-ifcfg")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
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

TEST(VirtualInterface, MountedAsALabelledAliasAndTakenDownAgain)
{
    const std::string why = ownNetwork();
    if (!why.empty())
        GTEST_SKIP() << why;
    string name, error;
    ASSERT_EQ(0, cv_mount_virtual_interface(string(kIfcfg.c_str()), "lo", "10.77.0.5", "255.255.255.0", name, error))
        << error.chars();
    EXPECT_STREQ("lo:0", name.chars());
    EXPECT_TRUE(hasAddress("lo:0"));
    // A second address takes the next label.
    string second;
    ASSERT_EQ(0, cv_mount_virtual_interface(string(kIfcfg.c_str()), "lo", "10.77.0.6", "255.255.255.0", second, error));
    EXPECT_STREQ("lo:1", second.chars());
    // The secondary address first: taking the first down takes the
    // subnet's secondaries with it.
    EXPECT_EQ(0, cv_unmount_virtual_interface(second));
    EXPECT_FALSE(hasAddress("lo:1"));
    EXPECT_TRUE(hasAddress("lo:0"));
    EXPECT_EQ(0, cv_unmount_virtual_interface(name));
    EXPECT_FALSE(hasAddress("lo:0"));
}

TEST(VirtualInterface, KivoIfcfgRefusesWhatIsNoNameOrAddress)
{
    const std::string why = ownNetwork();
    if (!why.empty())
        GTEST_SKIP() << why;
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

TEST(VirtualInterface, AHelperPrintingACommandIsRefusedAndTheCommandNeverRuns)
{
    const std::string why = ownNetwork();
    if (!why.empty())
        GTEST_SKIP() << why;
    pool::Pool p;
    const std::string helper = p.dir + "/kivo-ifcfg";
    pool::write_file(helper, "#!/bin/sh\ncd " + p.dir + "\necho 'x;touch F'\n");
    chmod(helper.c_str(), 0755);
    string name, error;
    EXPECT_EQ(-1, cv_mount_virtual_interface(string(helper.c_str()), "lo", "10.79.0.1", "255.255.255.0", name, error));
    EXPECT_NE(nullptr, strstr(error.chars(), "2512-946 Unable to create interface for virtual address 10.79.0.1"))
        << error.chars();
    EXPECT_EQ(-1, cv_unmount_virtual_interface(string("x;touch F")));
    struct stat st;
    EXPECT_NE(0, stat((p.dir + "/F").c_str(), &st)) << "the printed command ran";
}

}  // namespace
