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
#include "NegotiatorPeers.h"
#include "PoolPeers.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"

namespace {

using pool::peer_name;
using pool::report_from;

using pool::startd_body;

// GoogleTest builds a new fixture for every test, so each one gets its own pool. SetUp only brings
// up munge, and skips the test when it can't; the test body writes the configuration and starts
// the daemon.
class MachineGroupsPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    pool::Pool pool;
};

TEST_F(MachineGroupsPool, AlikeMachinesShareAGroupAndAChangedOneMovesOut) {
    pool.writeConfig(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_REFCOUNT D_PERF\n"
        "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
        "SCHEDULER_TYPE = BACKFILL\nMACHPRIO = 100 - LoadAvg\n",
        "batch: type = class\n");
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    const int port = pool.port("NEGOTIATOR_COLLECTOR_PORT");
    // The reports below go to this port, so the daemon has to be listening before the first is
    // sent.
    ASSERT_TRUE(pool::Pool::waitPort(port));
    const std::string a = peer_name("127.0.0.2"), b = peer_name("127.0.0.3");

    // The reports go one at a time, each waiting until its grouping has ended: the first machine's
    // group then already exists when the second is placed, and the second must join it.
    ASSERT_TRUE(report_from("127.0.0.2", port, startd_body(a, pool::Report())));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + a + " exiting.\n"));
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, pool::Report())));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n"));

    std::string log = pool::read_file(d.log);
    const size_t first = log.find("add machine, [\"" + a + "\":");
    ASSERT_NE(first, std::string::npos) << log;
    // The group of the first machine, by its name in the line.
    const size_t g0 = log.find("group, [\"", first) + 9;
    // The 9 added above is the length of the marker before the name, so g0 stands on the name's
    // first character and the name runs up to the next quote.
    const std::string group = log.substr(g0, log.find('"', g0) - g0);
    EXPECT_NE(log.find("add machine, [\"" + b + "\":S] to   group, [\"" + group + "\":2:0]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("+REF(cmMachineGroup): " + group + ": count incremented to"), std::string::npos);
    EXPECT_NE(
        log.find(
            "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path."),
        std::string::npos);

    // Eight processors now: no longer alike.
    size_t from = pool::Pool::logSize(d);
    // Apart from the two fields set here, this report equals the one both machines sent first.
    pool::Report changed;
    changed.cpus = 8;
    changed.configtime = 4321;
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, changed)));
    // The same line is already in the log from this machine's first report; without the offset the
    // wait would be met at once by the old one.
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n", 10000, from));
    log = pool::read_file(d.log).substr(from);
    EXPECT_NE(log.find("del machine, [\"" + b + "\":S] from group, [\"" + group + "\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("Hard::groupMachine, 1_isIn, begin of mg reuse protection.."), std::string::npos);
    EXPECT_NE(log.find("Hard::groupMachine, 2_group, end of mg reuse protection."), std::string::npos);
    const size_t added = log.find("add machine, [\"" + b + "\":");
    ASSERT_NE(added, std::string::npos);
    // The search starts at the add line because the del line names the old group in the same form
    // and would match if it were included.
    EXPECT_EQ(log.find("group, [\"" + group + "\"", added), std::string::npos) << log;

    // The same report again: it stays in its group.
    from = pool::Pool::logSize(d);
    ASSERT_TRUE(report_from("127.0.0.3", port, startd_body(b, changed)));
    ASSERT_TRUE(pool::Pool::waitLog(d, "grouping machine " + b + " exiting.\n", 10000, from));
    log = pool::read_file(d.log).substr(from);
    // The slice holds only what was logged since the repeated report, so the earlier move can't
    // match; a removal of either machine would.
    EXPECT_EQ(log.find("del machine"), std::string::npos) << log;
    EXPECT_EQ(log.find("1_isIn, begin of mg reuse protection"), std::string::npos);
}

}  // namespace
