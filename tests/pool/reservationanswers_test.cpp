// The reservation commands against the daemon they ask, played by the
// test: what each command prints, and its exit code, for each answer.
// cvrmres and cvbind ask the central manager (remove request 125, bind
// request 126), cvmkres the job queue daemon (make request 123). Answers:
// done, a refusal, a positive code (a failure that is not an error exit),
// a request taken and never answered, and no central manager at all.
#include <atomic>

#include "CmPeer.h"
#include "CommandRun.h"
#include "tests/support/PeerListener.h"
#include "PoolHarness.h"
#include "RoadPool.h"

namespace {

// One command line and what it must print (the end of its output: the
// library's own lines may come first) for one answer of the daemon.
struct Answer {
    const char *what;
    bool answered;  // false: the request is taken and the connection closed
    int answer;
    const char *cmd;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void expectAnswers(pool::Pool &pool, std::atomic<bool> &answer_it, std::atomic<int> &answer,
                   std::atomic<int> &asked, const std::vector<Answer> &cases) {
    for (const Answer &c : cases) {
        SCOPED_TRACE(c.what);
        answer_it = c.answered;
        answer = c.answer;
        const int before = asked;
        pool::CommandResult r = pool::run(pool, c.cmd, c.args);
        ASSERT_GE(r.out.size(), c.out.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << r.out;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(asked, before + 1);
    }
}

class ReservationAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeConfig();
        cm.reset(new pool::FakeNegotiator(pool.port("NEGOTIATOR_STREAM_PORT"),
                                          [this](int code, CvConnStream &s, bool *keep) {
                                              if (code != 125 && code != 126) return 0;
                                              s.skiprecord();
                                              ++asked;
                                              if (!answer_it) {
                                                  *keep = false;
                                                  return 1;
                                              }
                                              s.encode();
                                              int r = answer;
                                              *keep = s.route(r) && s.endofrecord(true);
                                              return 1;
                                          }));
    }

    pool::Pool pool;
    std::atomic<int> answer{0};
    std::atomic<bool> answer_it{true};
    std::atomic<int> asked{0};
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::FakeNegotiator> cm;
};

TEST_F(ReservationAnswers, EachAnswerPrintsItsLinesAndExitCode) {
    const std::string id = pool.host + ".7.r", step = pool.host + ".3.0";
    const std::vector<std::string> remove = {"-R", id}, bind = {"-R", id, step}, unbind = {"-r", step};
    const std::string bind_failed =
        "cvbind: 2512-882 Bind request failed. The job steps are not bound to reservation " + id + ".\n";
    const std::string unbind_failed =
        "cvbind: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
        "reservations.\n";
    expectAnswers(
        pool, answer_it, answer, asked,
        {
            {"removed", true, 0, "cvrmres", remove,
             "cvrmres: The request to remove reservations has been sent to the central manager.\n", 0},
            {"removed, quietly", true, 0, "cvrmres", {"-q", "-R", id}, "", 0},
            {"bound", true, 0, "cvbind", bind,
             "cvbind: Request to bind job steps to reservation " + id + " has been sent to Corvane.\n", 0},
            {"unbound", true, 0, "cvbind", unbind,
             "cvbind: Request to unbind job steps from their respective reservations has been sent to "
             "Corvane.\n",
             0},
            {"bound, quietly", true, 0, "cvbind", {"-q", "-R", id, step}, "", 0},
            {"a removal refused", true, -19, "cvrmres", remove,
             "cvrmres: 2512-867 Unable to complete the request. cv_remove_reservation() returns "
             "RESERVATION_NO_PERMISSION.\ncvrmres: Only the owner of a reservation or a Corvane "
             "administrator "
             "may do this.\n",
             1},
            {"a binding refused, also when quiet",
             true,
             -13,
             "cvbind",
             {"-q", "-R", id, step},
             "cvbind: 2512-867 Unable to complete the request. cv_bind() returns "
             "RESERVATION_NO_RESOURCES.\n" +
                 bind_failed,
             1},
            {"an unbinding refused", true, -13, "cvbind", unbind,
             "cvbind: 2512-867 Unable to complete the request. cv_bind() returns "
             "RESERVATION_NO_RESOURCES.\n" +
                 unbind_failed,
             1},
            {"a positive code: failed, yet no error exit", true, 1, "cvbind", bind,
             "cvbind: 2512-867 Unable to complete the request. cv_bind() returns RESERVATION_ERROR.\n" +
                 bind_failed,
             0},
            {"a positive code to a removal", true, 1, "cvrmres", remove,
             "cvrmres: 2512-867 Unable to complete the request. cv_remove_reservation() returns "
             "RESERVATION_ERROR.\n",
             0},
            {"never answered: check with cvqres", false, 0, "cvrmres", remove,
             "cvrmres: 2512-874 cv_remove_reservation() returns RESERVATION_API_NO_REPLY. Please use cvqres "
             "to "
             "check whether the request has been granted.\n",
             1},
            {"never answered: check with cvq", false, 0, "cvbind", bind,
             "cvbind: 2512-874 cv_bind() returns RESERVATION_API_NO_REPLY. Please use cvq to check whether "
             "the "
             "request has been granted.\n",
             1},
        });

    // No central manager: nothing was sent.
    cm.reset();
    for (const char *cmd : {"cvrmres", "cvbind"}) {
        SCOPED_TRACE(cmd);
        pool::CommandResult r = pool::run(pool, cmd, std::string(cmd) == "cvrmres" ? remove : bind);
        EXPECT_NE(r.out.find("returns RESERVATION_API_CANT_CONNECT.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace

// cvmkres against a job queue daemon played by the test, which answers the
// make request (123) with a code and then the new reservation's number and
// host, or takes it and closes.
TEST(ReservationMakeAnswers, EachAnswerPrintsItsLinesAndExitCode) {
    // A job queue daemon port of its own, on the machine named localhost.
    pool::RoadPool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeConfig();
    std::atomic<int> answer{0}, asked{0};
    std::atomic<bool> answer_it{true};
    pool::PeerListener schedd(pool.port("SCHEDD_STREAM_PORT"), [&](int code, CvConnStream &s) {
        if (code != 123) return false;
        s.skiprecord();
        ++asked;
        if (!answer_it) return false;
        s.encode();
        int r = answer, number = 12;
        string host("made.here");
        return s.route(r) && s.endofrecord(true) && s.route(number) && s.route(host) && s.endofrecord(true);
    });
    const std::vector<std::string> args = {"-t", "12/30/2099", "10:00", "-d", "30", "-n", "1"};
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.begin(), "-q");
    expectAnswers(
        pool, answer_it, answer, asked,
        {
            {"made", true, 0, "cvmkres", args,
             "cvmkres: The reservation made.here.12.r has been successfully made.\n", 0},
            {"made, quietly", true, 0, "cvmkres", quiet, "", 0},
            {"refused, also when quiet", true, -13, "cvmkres", quiet,
             "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
             "RESERVATION_NO_RESOURCES.\n",
             1},
            {"a positive code: not made, yet no error exit", true, 1, "cvmkres", args,
             "cvmkres: 2512-876 The reservation has not been created. cv_make_reservation() returns "
             "RESERVATION_ERROR.\n",
             0},
            {"never answered: check with cvqres", false, 0, "cvmkres", quiet,
             "cvmkres: 2512-874 cv_make_reservation() returns RESERVATION_API_NO_REPLY. Please use cvqres to "
             "check whether the request has been granted.\n",
             1},
        });
}
