// The road of a job from cvsubmit to the central manager: the real command
// submits to Corv_schedd, which reports the job to Corv_negotiator; the
// commands' job query then finds its steps there, idle.
#include <unistd.h>

#include <regex>
#include <thread>

#include "CommandRun.h"
#include "ScheddPool.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"

namespace {

TEST(SubmitToQuery, TheNegotiatorHoldsTheSubmittedJob) {
    pool::ScheddPool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeScheddConfig("NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n");
    pool::Daemon &cm =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    ASSERT_NE(pool.startSchedd(), nullptr);
    // Each queue statement makes one step, so the three here give the 3 that the submit message
    // and the step count are checked against below.
    pool::write_file(pool.dir + "/three.cmd",
                     "# @ executable = /bin/true\n# @ queue\n# @ queue\n# @ queue\n");

    pool::CommandResult r = pool::run(pool, "cvsubmit", {pool.dir + "/three.cmd"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The whole output has to match, so an extra line fails the test too; the captured job
    // identifier is what the spool and query checks build on.
    ASSERT_TRUE(std::regex_match(
        r.out, m, std::regex("cvsubmit: The job \"(\\S+)\" with 3 job steps has been submitted\\.\n")))
        << r.out;
    const std::string id = m[1].str();
    // The job's spool: the job command file and its one executable.
    const std::string number = id.substr(id.rfind('.') + 1);
    // The number is what follows the last dot, so dots in a host name do no harm: host.example.12
    // gives /spool/job000012.
    char name[64];
    snprintf(name, sizeof name, "/spool/job%06d", atoi(number.c_str()));
    const std::string jcf = pool::read_file(pool.dir + "/three.cmd"), exe = pool::read_file("/bin/true");
    EXPECT_EQ(pool::read_file_when(pool.dir + name + ".jcf", jcf), jcf);
    EXPECT_EQ(pool::read_file_when(pool.dir + name + ".ickpt.0", exe), exe);

    // The query runs inside the test process, not as a command, so the pool's configuration is put
    // in its own environment before the query object is made.
    setenv("CORV_CONFIG", (pool.dir + "/corv.conf").c_str(), 1);
    CvQueryJobs q;
    ASSERT_EQ(q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0), 0);
    int count = 0, err = 0;
    Job *job = nullptr;
    // The job may reach the negotiator after cvsubmit has ended, so the query is repeated, with up
    // to 200 pauses of 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && !job; ++i) {
        job = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err);
        if (!job) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(job, nullptr) << "query error " << err << "\n" << pool::read_file(cm.log);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(job->id().chars()), id);
    ASSERT_EQ(job->stepCount(), 3);
    UiLink<Step> *cur;
    int n = 0;
    // Steps are expected in submission order, numbered from 0: the identifiers end in .0, .1 and
    // .2.
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur), ++n) {
        EXPECT_EQ(std::string(s->id().chars()), id + "." + std::to_string(n));
        EXPECT_EQ(CvQueryStep::stateOf(s), 0) << s->id().chars();
    }
    // Comes last, since job and its steps were obtained through q.
    q.freeObjs();
}

}  // namespace
