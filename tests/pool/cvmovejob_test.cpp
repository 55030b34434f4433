// cvmovejob as users run it: its options, the move request a central
// manager receives, and a central manager that does not answer or does not
// move jobs.
#include <mutex>
#include <regex>

#include "CmPeer.h"
#include "CommandRun.h"
#include "PoolHarness.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/objects/Element.h"

namespace {

const char *kUsage = "Usage: cvmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";

TEST(CvMoveJob, OptionsThatNeverReachTheLibrary) {
    pool::Pool p;
    p.writeConfig();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
    } cases[] = {
        {{"-j", "node1.5"}, 1, kUsage},
        {{"-C", "east"}, 1, kUsage},
        {{}, 1, kUsage},
        {{"-q", "-C", "east", "-j", "node1.5"}, 1, kUsage},
        {{"-C", "east", "-j"}, 1, kUsage},
        {{"-x"}, 1, kUsage},
        {{"-C", "east", "-j", "node1.5", "-?"}, 0, kUsage},
        {{"-?x"}, 0, kUsage},
        {{"-H"}, 0, std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message."},
        {{"-v"}, 0, "cvmovejob        "},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = pool::run(p, "cvmovejob", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
    pool::CommandResult h = pool::run(p, "cvmovejob", {"-H"});
    EXPECT_NE(
        h.out.find(" -C cluster_name\n\n     Specifies a single cluster name that the job will be moved to."),
        std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find(" -j job_id\n\n     Specifies a job id to be moved.\n."), std::string::npos)
        << h.out;
}

class MoveJobPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeConfig("CORV_ADMIN = root\n");
    }
    pool::Pool pool;
};

// The request as a central manager reads it: one 143 with the cluster and
// the job exactly as typed; the central manager closes the connection
// without an answer.
TEST_F(MoveJobPool, OneRequestAsTypedAndNoAnswer) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> got;
    int codes = 0;
    pool::FakeNegotiator cm(pool.port("NEGOTIATOR_STREAM_PORT"), [&](int code, CvConnStream &s, bool *keep) {
        std::lock_guard<std::mutex> g(m);
        ++codes;
        if (code != 143) return 0;
        CvMoveJobParms parms;
        Element *e = &parms;
        if (Element::route_decode(s, e) && e == &parms)
            got.emplace_back(parms.cluster_name.chars(), parms.job_id.chars());
        *keep = false;  // no answer: the connection ends
        return 1;
    });
    pool::CommandResult r = pool::run(pool, "cvmovejob", {"-j", "Some.Host.17", "-C", "West Coast"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("^cvmovejob: 2512-992 The request to Corv_negotiator on host "
                                            "\\S+ port [0-9]+ failed: .*\\.\n$")))
        << r.out;
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "West Coast");
    EXPECT_EQ(got[0].second, "Some.Host.17");
    EXPECT_EQ(codes, 1);
}

// The real negotiator holds no such job: the refusal and its result.
TEST_F(MoveJobPool, TheRealNegotiatorRefusesAJobItDoesNotHold) {
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    (void)d;
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    pool::CommandResult r = pool::run(pool, "cvmovejob", {"-C", "B", "-j", pool.host + ".3"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "cvmovejob: 2512-952 The central manager refused to move job " + pool.host +
                         ".3 to cluster B (-2).\n");
    // Nobody listening: the library's reason, exit 1.
    pool::Pool::stop(pool.daemons["negotiator"]);
    r = pool::run(pool, "cvmovejob", {"-C", "B", "-j", "x.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvmovejob: 2512-990 Cannot connect to Corv_negotiator"), std::string::npos)
        << r.out;
}

}  // namespace
