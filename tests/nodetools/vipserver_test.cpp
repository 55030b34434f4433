// The vipserver of one network (cvvipserver) and its client: addresses are
// handed out in pool order and recorded per step in a state file that a
// restarted server reads back; an address is released or used again only
// for the step that holds it; requests that cannot be met change nothing;
// only daemon identities are served; and the configuration names each
// network's vipserver.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "../pool/PoolHarness.h"
#include "tests/support/VipServers.h"
#include "cvapi/api/DrevisaVipClient.h"
#include "cvapi/base/CvError.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvMungeDaemon.h"

namespace {

std::vector<std::string> list(const SimpleVector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].chars());
    return out;
}

SimpleVector<string> vec(const std::vector<std::string> &v) {
    SimpleVector<string> out;
    for (const std::string &s : v) out.insert(string(s.c_str()));
    return out;
}

// The text of the error a call throws; empty when it throws none.
template <class F>
std::string thrown(F f) {
    try {
        f();
    } catch (CvError *e) {
        string t;
        e->explain(t);
        delete e;
        return t.chars();
    }
    return "";
}

struct Fixture {
    std::string dir;
    CvMungeDaemon munge;
    int port = pool::free_port();
    std::string skip;

    Fixture() {
        char t[] = "/tmp/vipserver.XXXXXX";
        dir = mkdtemp(t);
        if (munge.start(dir.c_str()) != 0) skip = munge.error().chars();
    }
    ~Fixture() {
        munge.stop();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) {
        }
    }
};

TEST(VipServerTest, AddressesGoInPoolOrderAndComeBackOnlyFromTheStepThatHoldsThem) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    testutil::VipServer s(f.dir, "net_a", "127.0.0.1", f.port, "10.1.0.1-10.1.0.4, 10.1.0.9", "255.255.0.0");
    ASSERT_TRUE(s.start()) << s.why;
    DrevisaVipClient c("net_a", "127.0.0.1", f.port);
    string mask;
    EXPECT_STREQ(c.getVipserverNetmask(mask).chars(), "255.255.0.0");

    SimpleVector<string> a, b;
    EXPECT_EQ(c.get(3, a, "h.1.0"), 3);
    EXPECT_EQ(list(a), (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
    // More than are free: refused, nothing taken.
    EXPECT_NE(thrown([&] { c.get(3, b, "h.2.0"); }).find("only 2 addresses are free"), std::string::npos);
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(c.get(2, b, "h.2.0"), 2);
    EXPECT_EQ(list(b), (std::vector<std::string>{"10.1.0.4", "10.1.0.9"}));
    EXPECT_EQ(s.stateFile(),
              "10.1.0.1 h.1.0\n10.1.0.2 h.1.0\n10.1.0.3 h.1.0\n10.1.0.4 h.2.0\n10.1.0.9 h.2.0\n");

    // Another step's release (or a second one) gives back nothing.
    EXPECT_EQ(c.release(a, "h.2.0"), 0);
    EXPECT_EQ(c.release(vec({"10.1.0.1", "10.1.0.4"}), "h.1.0"), 1);
    EXPECT_EQ(c.release(a, "h.1.0"), 2);
    EXPECT_EQ(c.release(a, "h.1.0"), 0);
    int free_count = -1;
    SimpleVector<string> held;
    c.status(&free_count, &held);
    EXPECT_EQ(free_count, 3);
    EXPECT_EQ(list(held), (std::vector<std::string>{"10.1.0.4", "10.1.0.9"}));
    EXPECT_EQ(s.stateFile(), "10.1.0.4 h.2.0\n10.1.0.9 h.2.0\n");
}

TEST(VipServerTest, UseTakesFreeOrOwnAddressesAllOrNone) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    testutil::VipServer s(f.dir, "net_a", "127.0.0.1", f.port, "10.1.0.1-10.1.0.6");
    ASSERT_TRUE(s.start()) << s.why;
    DrevisaVipClient c("net_a", "127.0.0.1", f.port);
    SimpleVector<string> a, b;
    c.get(2, a, "h.1.0");
    c.get(2, b, "h.2.0");
    c.release(a, "h.1.0");
    struct Case {
        std::vector<std::string> addresses;
        const char *step;
        const char *refusal;  // null: taken
    } cases[] = {
        // One address of another step spoils the whole request.
        {{"10.1.0.1", "10.1.0.3"}, "h.1.0", "10.1.0.3 is held by step h.2.0"},
        {{"10.1.0.1", "10.9.9.9"}, "h.1.0", "10.9.9.9 is not an address of network net_a"},
        {{"10.1.0.1", "10.1.0.2"}, "h.1.0", nullptr},
        // Its own addresses again, and one more that is free.
        {{"10.1.0.1", "10.1.0.2", "10.1.0.5"}, "h.1.0", nullptr},
        {{"10.1.0.5"}, "h.3.0", "10.1.0.5 is held by step h.1.0"},
    };
    for (const Case &k : cases) {
        const std::string t = thrown([&] { c.use(vec(k.addresses), k.step); });
        if (k.refusal)
            EXPECT_NE(t.find(k.refusal), std::string::npos) << t;
        else
            EXPECT_EQ(t, "");
    }
    EXPECT_EQ(s.stateFile(),
              "10.1.0.1 h.1.0\n10.1.0.2 h.1.0\n10.1.0.3 h.2.0\n10.1.0.4 h.2.0\n10.1.0.5 h.1.0\n");
}

TEST(VipServerTest, ARestartedServerKeepsWhatItsStateFileHolds) {
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    testutil::VipServer s(f.dir, "net_a", "127.0.0.1", f.port, "10.1.0.1-10.1.0.4");
    ASSERT_TRUE(s.start()) << s.why;
    DrevisaVipClient c("net_a", "127.0.0.1", f.port);
    SimpleVector<string> a;
    c.get(2, a, "h.1.0");
    s.stop();
    // A line of an address that left the pool is forgotten.
    std::ofstream(s.state(), std::ios::app) << "10.7.7.7 h.9.0\n";
    ASSERT_TRUE(s.start()) << s.why;
    SimpleVector<string> b;
    c.get(2, b, "h.2.0");
    EXPECT_EQ(list(b), (std::vector<std::string>{"10.1.0.3", "10.1.0.4"}));
    EXPECT_EQ(c.release(a, "h.1.0"), 2);
    EXPECT_EQ(s.stateFile(), "10.1.0.3 h.2.0\n10.1.0.4 h.2.0\n");
    // Stopped: every request throws, naming the network.
    s.stop();
    EXPECT_NE(thrown([&] { c.status(nullptr, nullptr); }).find("vipserver of network net_a"),
              std::string::npos);
}

TEST(VipServerTest, OnlyDaemonIdentitiesAreServed) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Fixture f;
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    chmod(f.dir.c_str(), 0755);
    testutil::VipServer s(f.dir, "net_a", "127.0.0.1", f.port, "10.1.0.1-10.1.0.4");
    ASSERT_TRUE(s.start()) << s.why;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(3);
        DrevisaVipClient c("net_a", "127.0.0.1", f.port);
        SimpleVector<string> a;
        _exit(thrown([&] { c.get(1, a, "h.1.0"); }).empty() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(s.stateFile(), "");
    // Refused for who it is, not for want of a credential.
    std::ifstream in(s.log());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("is refused: not a daemon identity"), std::string::npos) << all;
}

TEST(VipServerTest, AFileTheServerCannotUseEndsIt) {
    Fixture f;
    struct Case {
        const char *text;
    } cases[] = {
        {"netmask = 255.255.255.0\naddresses = 10.0.0.1\n"},                                     // no state
        {"netmask = 255.255.255.0\naddresses = 10.0.0.9-10.0.0.1\nstate = /tmp/x\nport = 1\n"},  // range
        {"netmask = nope\naddresses = 10.0.0.1\nstate = /tmp/x\nport = 1\n"},
        {"netmask = 255.255.255.0\naddresses = 10.0.0.1\nstate = /tmp/x\nport = 1\nsize = 3\n"},
    };
    for (const Case &c : cases) {
        const std::string file = f.dir + "/bad.conf";
        std::ofstream(file) << c.text;
        const std::string cmd = testutil::VipServer::program() + " " + file + " 2>/dev/null";
        EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 1) << c.text;
    }
}

TEST(VipServerTest, TheConfigurationNamesEachNetworksVipserver) {
    char t[] = "/tmp/vipconf.XXXXXX";
    const std::string dir = mkdtemp(t);
    auto read = [&](const std::string &settings) {
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\n" << settings;
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\n";
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    };
    read("SAVOPLEX_VIPSERVERS = net_a:127.0.0.11, net_b:vip.example net_c :h net_d:\n");
    EXPECT_EQ(CvConfigTree::this_cluster->findVipserver("net_a"), nullptr);  // no port
    read(
        "SAVOPLEX_VIPSERVER_PORT = 4711\nSAVOPLEX_VIPSERVERS = net_a:127.0.0.11, net_b:vip.example net_c :h "
        "net_d:\n");
    CvCluster *cl = CvConfigTree::this_cluster;
    DrevisaVipClient *a = cl->findVipserver("net_a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->host().chars(), "127.0.0.11");
    EXPECT_EQ(a->port(), 4711);
    EXPECT_EQ(cl->findVipserver("net_a"), a);
    DrevisaVipClient *b = cl->findVipserver("net_b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->host().chars(), "vip.example");
    // Entries without a host or a network name nothing.
    EXPECT_EQ(cl->findVipserver("net_c"), nullptr);
    EXPECT_EQ(cl->findVipserver("net_d"), nullptr);
    EXPECT_EQ(cl->findVipserver(""), nullptr);
    EXPECT_EQ(cl->findVipserver("NET_A"), nullptr);
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
