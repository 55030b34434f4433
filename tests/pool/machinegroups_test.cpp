// Machine groups of a running Corv_negotiator under BACKFILL: execution
// daemons at two loopback addresses (127.0.0.2, 127.0.0.3) report alike
// machines, which end up in one group; a changed report of one moves it to
// a group of its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"

namespace {

// The name the negotiator gives a peer at `address`.
std::string peer_name(const char *address)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&a), sizeof a, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return address;
    return host;
}

// One StartdInfo (20) from a socket bound to `from`.
bool report_from(const char *from, int port, const std::string &body)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = {};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    struct sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&dst), sizeof dst) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(15000);
    s.encode();
    unsigned magic = CV_CODE_RECORD_MAGIC;
    unsigned flag = (static_cast<unsigned>(CV_KIND_STARTD) << 28) | (static_cast<unsigned>(CV_KIND_CM) << 24) | 20u;
    int version = CV_PROTOCOL_VERSION;
    string cred, err;
    if (cv_munge_encode(cred, port, &err) != CV_AUTH_OK)
        return false;
    return s.route(magic) && s.route(flag) && s.route(version) && s.route(cred) && s.endofrecord(true) &&
           s.route_bytes(const_cast<char *>(body.data()), body.size()) && s.endofrecord(true);
}

// A machine record with the run policy every machine of the test shares
// (a machine without one is never grouped).
std::string startd_body(const std::string &name, const pool::Report &r)
{
    CvRunpolicy *policy = new CvRunpolicy();
    policy->max_starters = 4;
    policy->set_start_text(string("TRUE"));
    policy->runclasses.push_back(CvRunclass(string("batch"), 4, 0));
    return pool::datum_body(pool::machine_bytes(name, r, policy));
}

class MachineGroupsPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = pool.startMunge();
        if (!why.empty())
            GTEST_SKIP() << "munged is not available: " << why;
    }
    pool::Pool pool;
};

TEST_F(MachineGroupsPool, AlikeMachinesShareAGroupAndAChangedOneMovesOut)
{
    pool.writeConfig("NEGOTIATOR_DEBUG = D_FULLDEBUG D_REFCOUNT D_PERF\n"
                     "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
                     "SCHEDULER_TYPE = BACKFILL\nMACHPRIO = 100 - LoadAvg\n",
                     "batch: type = class\n");
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    ASSERT_TRUE(pool::Pool::waitPort(port));
    const std::string a = peer_name("127.0.0.2"), b = peer_name("127.0.0.3");

    ASSERT_TRUE(report_from("127.0.0.2", port, startd_body(a, pool::Report())));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + a + " exiting.\n"));
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, pool::Report())));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n"));

    std::string log = pool::read_file(d.log);
    const size_t first = log.find("add machine, [\"" + a + "\":");
    ASSERT_NE(first, std::string::npos) << log;
    // The group of the first machine, by its name in the line.
    const size_t g0 = log.find("group, [\"", first) + 9;
    const std::string group = log.substr(g0, log.find('"', g0) - g0);
    EXPECT_NE(log.find("add machine, [\"" + b + "\":S] to   group, [\"" + group + "\":2:0]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("+REF(cmMachineGroup): " + group + ": count incremented to"), std::string::npos);
    EXPECT_NE(log.find("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path."),
              std::string::npos);

    // Eight processors now: no longer alike.
    size_t from = pool::Pool::logSize(d);
    pool::Report changed;
    changed.cpus = 8;
    changed.configtime = 4321;
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, changed)));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n", 10000, from));
    log = pool::read_file(d.log).substr(from);
    EXPECT_NE(log.find("del machine, [\"" + b + "\":S] from group, [\"" + group + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("Hard::groupMachine, 1_isIn, begin of mg reuse protection.."), std::string::npos);
    EXPECT_NE(log.find("Hard::groupMachine, 2_group, end of mg reuse protection."), std::string::npos);
    const size_t added = log.find("add machine, [\"" + b + "\":");
    ASSERT_NE(added, std::string::npos);
    EXPECT_EQ(log.find("group, [\"" + group + "\"", added), std::string::npos) << log;

    // The same report again: it stays in its group.
    from = pool::Pool::logSize(d);
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, changed)));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n", 10000, from));
    log = pool::read_file(d.log).substr(from);
    EXPECT_EQ(log.find("del machine"), std::string::npos) << log;
    EXPECT_EQ(log.find("1_isIn, begin of mg reuse protection"), std::string::npos);
}

}  // namespace
