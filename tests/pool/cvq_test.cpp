// cvq against a real negotiator and job queue daemon, with jobs submitted
// by the real cvsubmit.
#include <unistd.h>

#include <regex>
#include <thread>

#include "CommandRun.h"
#include "ScheddPool.h"
#include "tests/TestUser.h"

namespace {

class Cvq : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pool = new pool::ScheddPool;
        why = pool->startMunge();
        if (!why.empty()) return;
        pool->writeScheddConfig("NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n");
        cm = &pool->start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool->dir + "/comm"});
        if (!pool::Pool::waitPort(pool->port("NEGOTIATOR_STREAM_PORT")) || !(schedd = pool->startSchedd()))
            why = "the daemons did not start";
    }
    static void TearDownTestSuite()
    {
        delete pool;
        pool = nullptr;
    }
    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
    }

    std::string submit(const std::string &jcf)
    {
        pool::write_file(pool->dir + "/job.cmd", jcf);
        pool::CommandResult r = pool::run(*pool, "cvsubmit", {pool->dir + "/job.cmd"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("The job \"(\\S+)\""))) return "";
        return m[1].str();
    }

    static pool::ScheddPool *pool;
    static pool::Daemon *cm;
    static pool::Daemon *schedd;
    static std::string why;
};
pool::ScheddPool *Cvq::pool;
pool::Daemon *Cvq::cm;
pool::Daemon *Cvq::schedd;
std::string Cvq::why;

TEST_F(Cvq, AnIdleStepInTheStandardListing)
{
    std::string id = submit("# @ executable = /bin/true\n# @ queue\n");
    ASSERT_FALSE(id.empty());
    pool::CommandResult r;
    for (int i = 0; i < 100; ++i) {
        r = pool::run(*pool, "cvq", {});
        if (r.out.find(id + ".0 ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("^Id                       Owner      Submitted   ST PRI Class        Running On \n"
                          "------------------------ ---------- ----------- -- --- ------------ -----------\n")))
        << r.out;
    EXPECT_NE(r.out.find("job step(s) in queue"), std::string::npos) << r.out;
}

}  // namespace
