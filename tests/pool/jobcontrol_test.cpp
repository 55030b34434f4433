// The job-control commands against a real negotiator and job queue daemon:
// jobs submitted by cvsubmit stay idle (no execution daemon), and the
// commands' requests are checked in the central manager's queue.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/TestUser.h"
#include "CommandRun.h"
#include "ScheddPool.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace {

// One pool for the whole program: the library reads its configuration once
// per process, so every test talks to the same daemons.
class JobControl : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. A failure here is not an assertion: the reason is
    // left in why, and SetUp then skips the tests with it.
    static void SetUpTestSuite() {
        pool = new pool::ScheddPool;
        // An empty string means success. On a failure the early return leaves cm null, which is
        // harmless because no test body runs while why holds a reason.
        why = pool->startMunge();
        if (!why.empty()) return;
        // Cancelled steps stay in the central manager's queue, where the
        // tests see their final state.
        pool->writeScheddConfig(
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
            "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n");
        // cm borrows the daemon that start returns by reference, and the tests use it to find the
        // negotiator's log. It is not deleted separately; the pool is what TearDownTestSuite
        // frees.
        cm = &pool->start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                          {"-f", "-c", pool->dir + "/comm"});
        // The order matters: the || short-circuits, so the job queue daemon is started only after
        // the negotiator's port has answered.
        if (!pool::Pool::waitPort(pool->port("NEGOTIATOR_STREAM_PORT")) || !pool->startSchedd())
            why = "the daemons did not start";
        // This is for the test process itself: states() and priorities() query through the library
        // in this process, not through a command. It has to be set before the first query, since
        // the configuration is read once.
        setenv("CORV_CONFIG", (pool->dir + "/corv.conf").c_str(), 1);
    }
    // Runs after the last test. The pool was allocated before the first possible early return, so
    // there is one to delete even when the setup failed.
    static void TearDownTestSuite() {
        delete pool;
        pool = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so the bodies may use pool and cm without
    // checking them.
    void SetUp() override {
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Submits a job of `steps` steps as root; its identifier.
    std::string submit(int steps, const std::string &more = "") {
        // The statements in `more` stand once, ahead of the queue lines, and each must end in a
        // newline, or the next "# @ queue" would be glued to it. With steps = 2 the file is the
        // executable line, `more`, then two queue lines, which gives the steps .0 and .1.
        std::string jcf = "# @ executable = /bin/true\n" + more;
        for (int i = 0; i < steps; ++i) jcf += "# @ queue\n";
        // One file name serves for every submission and is overwritten by the next one, so
        // submissions have to follow one another and not overlap.
        pool::write_file(pool->dir + "/job.cmd", jcf);
        pool::CommandResult r = pool::run(*pool, "cvsubmit", {pool->dir + "/job.cmd"});
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The empty string returned below lets the caller's own ASSERT stop the
        // test.
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        // Takes the name between the quotes of cvsubmit's message. It is the identifier of the job
        // without a step number; the tests append ".0" or ".1" to name a step.
        if (!std::regex_search(r.out, m, std::regex("The job \"(\\S+)\""))) return "";
        return m[1].str();
    }

    // The states of the job's steps in the central manager (empty when it
    // holds no such job), once `want` holds or after about five seconds.
    std::vector<int> states(const std::string &id, const std::vector<int> &want) {
        // Up to 100 rounds with a pause of 50 ms make the five seconds, not counting the time of
        // the queries. The last reading is returned even when it differs from `want`, so callers
        // compare the result with the same vector again and a failure shows what was really there.
        std::vector<int> got;
        for (int i = 0; i < 100; ++i) {
            // Without this the rounds would pile up: an idle step read twice would give {0, 0} and
            // never equal {0}.
            got.clear();
            CvQueryJobs q;
            int count = 0, err = 0;
            // A request that cannot be set is not tried again: the empty vector goes back at once
            // and fails the caller's comparison.
            if (q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0) != 0) return got;
            // A null first object just leaves `got` empty for this round, and the next round asks
            // again. That covers a job the central manager has not received yet; count and err are
            // not looked at.
            for (Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); j; j = q.nextObj()) {
                // The whole identifier is compared, so a job numbered 1 is not mistaken for one
                // numbered 10. Jobs left by earlier tests are in the same queue and are passed
                // over here.
                if (std::string(j->id().chars()) != id) continue;
                UiLink<Step> *cur;
                // The position in the step list is kept in cur, so getFirstStep has to come before
                // getNextStep. The states are collected in list order, which is the order `want`
                // has to use.
                for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur))
                    got.push_back(CvQueryStep::stateOf(s));
            }
            // The objects can go before the comparison because `got` holds plain integers and no
            // pointers into them.
            q.freeObjs();
            // Number, order and values must all match; a job of two steps of which one has arrived
            // does not satisfy {IDLE, IDLE}.
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }

    // The user priorities of the job's steps, once `want` holds or after
    // about five seconds.
    std::vector<int> priorities(const std::string &id, const std::vector<int> &want) {
        // Polls in the same way as states(): a new query in each round, an empty result when the
        // request fails, and the last reading returned when `want` is not reached.
        std::vector<int> got;
        for (int i = 0; i < 100; ++i) {
            got.clear();
            CvQueryJobs q;
            int count = 0, err = 0;
            if (q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0) != 0) return got;
            for (Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); j; j = q.nextObj()) {
                if (std::string(j->id().chars()) != id) continue;
                UiLink<Step> *cur;
                for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) {
                    // The priority is read from the step variables, which are reached here through
                    // JobStep. A step of another type yields -1 and so still fills its place,
                    // which keeps the positions in step with `want`.
                    JobStep *js = dynamic_cast<JobStep *>(s);
                    got.push_back(js ? js->stepVars()->_user_priority : -1);
                }
            }
            q.freeObjs();
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }

    // Whether the central manager moved the step to `state` (its log line
    // stays, however soon the step moves on).
    static bool becameInCm(const std::string &step, const std::string &state) {
        // A matching line contains the head and ends in the tail. For step host.5.0 and
        // REMOVE_PENDING it holds "CV: Step host.5.0: state change " and closes with
        // "->REMOVE_PENDING(new)". The colon after the step keeps .1 from matching .10.
        const std::string head = "CV: Step " + step + ": state change ", tail = "->" + state + "(new)\n";
        // A steady clock, so that a change of the system time neither shortens nor stretches the
        // ten seconds.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The test stands at the end of the loop so that the log is read at least once, however
        // late the call comes.
        do {
            // The log is read again from its beginning in each round, so a change that happened
            // before the call counts too. An earlier change of the same step to the same state
            // would also match; use this for states a step enters once in a test.
            std::istringstream log(pool::read_file(cm->log));
            for (std::string line; std::getline(log, line);) {
                // getline removes the newline, but the tail ends in one, so it is put back before
                // the comparison.
                line += "\n";
                // The length is checked before the subtraction in compare: with a line shorter
                // than the tail the unsigned difference would wrap round, and compare would throw
                // out_of_range.
                if (line.find(head) != std::string::npos && line.size() >= tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Static because the framework builds a new fixture object for each test, while the daemons
    // have to outlive them all.
    static pool::ScheddPool *pool;
    static pool::Daemon *cm;
    static std::string why;
};
pool::ScheddPool *JobControl::pool;
// Zero-initialised, as static storage is, so it stays null until the negotiator has been started.
pool::Daemon *JobControl::cm;
std::string JobControl::why;

// An unscoped enum converts to int by itself, so these names can stand in the integer vectors
// compared with the results of CvQueryStep::stateOf.
enum { IDLE = 0, REMOVE_PENDING = 6, CANCELED = 12, USER_HOLD = 17 };

TEST_F(JobControl, HoldAndReleaseOneStep) {
    // Two steps, so that the expectations below show the hold and the release acting on .0 and
    // leaving .1 as it was.
    const std::string id = submit(2);
    ASSERT_FALSE(id.empty());
    // The step must have reached the central manager before a command names it; otherwise the
    // answer could be that the job was not found. The other tests that act on a submitted job wait
    // in a similar way.
    ASSERT_EQ(states(id, {IDLE, IDLE}), (std::vector<int>{IDLE, IDLE})) << pool::read_file(cm->log);

    pool::CommandResult r = pool::run(*pool, "cvhold", {id + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvhold: Hold command has been sent to the central manager.\n");
    EXPECT_EQ(states(id, {USER_HOLD, IDLE}), (std::vector<int>{USER_HOLD, IDLE}));

    // -r turns the command into a release, and -q drops the line that reports success, hence the
    // empty output. The proof that it worked is the state below.
    r = pool::run(*pool, "cvhold", {"-q", "-r", id + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(states(id, {IDLE, IDLE}), (std::vector<int>{IDLE, IDLE}));
}

TEST_F(JobControl, CancelIsTheOwnersOrTheAdministrators) {
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE})) << id;

    // Where no test user can be had, just the refusals are left out, with a note; the cancel by
    // root further down is still checked.
    testutil::TestUser u;
    if (u.ok) {
        // Another user's cancel and hold are refused, and nothing changes.
        pool::CommandResult r = pool::run(*pool, "cvcancel", {id}, "", u.name);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out,
                  "cvcancel: You are not authorized to issue this command. Only the owner of the job or the "
                  "Corvane "
                  "administrator may issue the cvcancel command.\n"
                  "cvcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
        r = pool::run(*pool, "cvhold", {id + ".0"}, "", u.name);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("2512-231"), std::string::npos) << r.out;
        // The system hold asked with -s has a message number of its own, 2512-229, where the plain
        // hold above gives 2512-231.
        r = pool::run(*pool, "cvhold", {"-s", id + ".0"}, "", u.name);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("2512-229"), std::string::npos) << r.out;
        // Three requests were refused, the cancel among them, and the step has to be Idle still
        // for the administrator's cancel that follows.
        EXPECT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    } else {
        std::printf("skipping the other user's requests: %s\n", u.why.c_str());
    }

    pool::CommandResult r = pool::run(*pool, "cvcancel", {id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvcancel: Cancel command has been sent to the central manager.\n");
    // The central manager has ordered the job queue daemon to end the step
    // (REMOVE_PENDING); that daemon holds no running step and confirms at
    // once, and the step ends CANCELED.
    EXPECT_TRUE(becameInCm(id + ".0", "REMOVE_PENDING"));
    // CANCELED lasts and can be polled in the queue. REMOVE_PENDING may be over between two polls,
    // which is why it was looked up in the log above.
    EXPECT_EQ(states(id, {CANCELED}), std::vector<int>{CANCELED});
}

TEST_F(JobControl, PriorityIsSetAndMoved) {
    const std::string id = submit(2);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE, IDLE}), (std::vector<int>{IDLE, IDLE}));
    // The {50, 50} is a guess that ends the polling early when it holds. Other starting values are
    // accepted as well, after the full wait: just the number of steps is asserted, and before[1]
    // then serves as the value the second step must keep.
    const std::vector<int> before = priorities(id, {50, 50});
    ASSERT_EQ(before.size(), 2u);

    pool::CommandResult r = pool::run(*pool, "cvprio", {"-p", "70", id + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvprio: Priority command has been sent to the central manager.\n");
    EXPECT_EQ(priorities(id, {70, before[1]}), (std::vector<int>{70, before[1]}));

    // Without -p a signed number is relative: 70 from the call above less 5 gives 65. With -p the
    // number replaces the priority.
    r = pool::run(*pool, "cvprio", {"-q", "-5", id + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(priorities(id, {65, before[1]}), (std::vector<int>{65, before[1]}));

    // A raise starts from the job's own priority.
    const std::string own = submit(1, "# @ user_priority = 30\n");
    // Waiting for 30 first proves that the statement took effect, so the 35 below is 30 + 5.
    ASSERT_EQ(priorities(own, {30}), std::vector<int>{30});
    r = pool::run(*pool, "cvprio", {"+5", own + ".0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(priorities(own, {35}), std::vector<int>{35});

    testutil::TestUser u;
    if (!u.ok) return;
    // -q does not silence a refusal. The output is the one message about authorization, without
    // the further line saying that the command was not sent, which the same refusal prints when -q
    // is absent.
    r = pool::run(*pool, "cvprio", {"-q", "+1", id + ".0"}, "", u.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "cvprio: You are not authorized to issue this command. Only the owner of the job or the Corvane "
        "administrator may issue the cvprio command.\n");
    // The refused +1 would have made the first step 66.
    EXPECT_EQ(priorities(id, {65, before[1]}), (std::vector<int>{65, before[1]}));
}

TEST_F(JobControl, FavourIsTheAdministrators) {
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *out;
    };
    // The forms are run in this order on one job: favour a step, take it back with -u for the
    // whole job, favour the job quietly, then the same for users. What is checked is the exit
    // status and the text, not the effect on the order of the queue.
    const Case cases[] = {
        {"cvfavorjob", {id + ".0"}, "cvfavorjob: Favorjob command has been sent to the central manager.\n"},
        {"cvfavorjob", {"-u", id}, "cvfavorjob: Favorjob command has been sent to the central manager.\n"},
        {"cvfavorjob", {"-q", id}, ""},
        {"cvfavoruser",
         {"root", "nobody"},
         "cvfavoruser: Favoruser command has been sent to the central manager.\n"},
        {"cvfavoruser",
         {"-u", "root"},
         "cvfavoruser: Favoruser command has been sent to the central manager.\n"},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = pool::run(*pool, c.program, c.args);
        EXPECT_EQ(r.status, 0) << c.program << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << c.program;
    }
    testutil::TestUser u;
    if (!u.ok) return;
    for (const char *program : {"cvfavorjob", "cvfavoruser"}) {
        // The letter at index 7 follows the common "cvfavor": 'j' in cvfavorjob, which needs a
        // job, and 'u' in cvfavoruser, which needs a user name.
        pool::CommandResult r = pool::run(*pool, program, {program[7] == 'j' ? id : "root"}, "", u.name);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.out,
                  std::string(program) +
                      ": 2512-025 Only the Corvane administrator is permitted to issue this command.\n");
    }
}

// Preempting is the administrators': another user is refused by the
// central manager; an administrator's request is taken, and a step that is
// not running is left as it is.
TEST_F(JobControl, PreemptIsTheAdministrators) {
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    // The log is shared by the whole suite, so its present size is kept and the waits below start
    // from there. A line written by an earlier test then cannot satisfy them.
    const size_t from = pool::Pool::logSize(*cm);
    testutil::TestUser u;
    if (u.ok) {
        pool::CommandResult r = pool::run(*pool, "cvpreempt", {"-m", "rm", id + ".0"}, "", u.name);
        // cvpreempt reports a refusal with 255, where the other job-control commands exit with 1.
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_EQ(r.out,
                  "cvpreempt: 2512-025 Only the Corvane administrator is permitted to issue this command.\n"
                  "cvpreempt: request has not been sent to Corvane.\n");
        // The negotiator's own log line shows that the request reached it and was turned down
        // there, not in the command.
        EXPECT_TRUE(pool->waitLog(*cm, "Corvane administrator must issue PREEMPT command", 5000, from));
    }
    // The step is idle: taken, but nothing to act on, which the command
    // says (exit 1).
    const std::string unchanged =
        "2512-981 No job step was changed: the job steps found are not in a state the "
        "request applies to (completed, removed, or already as asked).\n";
    pool::CommandResult r = pool::run(*pool, "cvpreempt", {"-m", "rm", id + ".0"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "cvpreempt: " + unchanged);
    // The same offset can serve the three waits of this test because each one looks for a
    // different text.
    EXPECT_TRUE(pool->waitLog(
        *cm, "found not running, pending, resume pending, system preempted, or starting", 5000, from))
        << pool::read_file(cm->log).substr(from);
    // The resume request names the whole job. -q does not hide the message that nothing was
    // changed, since that is not a report of success.
    r = pool::run(*pool, "cvpreempt", {"-q", "-r", id});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "cvpreempt: " + unchanged);
    // This text belongs to the resume request, so it tells the two requests apart although the
    // command printed the same words for both.
    EXPECT_TRUE(pool->waitLog(*cm, "found not preempted by Resume command", 5000, from));
    EXPECT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
}

// A user's jobs of the local machine, chosen by -u alone.
TEST_F(JobControl, CancelOfAUsersJobs) {
    // -u root takes whatever jobs root still has in the shared queue, including those earlier
    // tests left Idle. A test must therefore submit its own jobs and not count on one from another
    // test.
    const std::string first = submit(1), second = submit(2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(states(second, {IDLE, IDLE}), (std::vector<int>{IDLE, IDLE}));
    testutil::TestUser u;
    if (u.ok) {
        // Another user's own jobs are none of these: there are none.
        pool::CommandResult r = pool::run(*pool, "cvcancel", {"-u", u.name}, "", u.name);
        // A user without jobs gets an error and exit 1, not a success that did nothing; the check
        // after it shows that the jobs of root were not selected instead.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "cvcancel: 2512-982 No job step of the users and machines given was found.\n");
        EXPECT_EQ(states(second, {IDLE, IDLE}), (std::vector<int>{IDLE, IDLE}));
    }
    pool::CommandResult r = pool::run(*pool, "cvcancel", {"-u", "root"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvcancel: Cancel command has been sent to the central manager.\n");
    // One step of the first job and both of the second: the selection by user has to reach across
    // jobs and cover each step of a job.
    for (const std::string &step : {first + ".0", second + ".0", second + ".1"})
        EXPECT_TRUE(becameInCm(step, "REMOVE_PENDING")) << step;
    EXPECT_EQ(states(first, {CANCELED}), std::vector<int>{CANCELED});
    EXPECT_EQ(states(second, {CANCELED, CANCELED}), (std::vector<int>{CANCELED, CANCELED}));
}

// cvcancel -f: the machine list reaches the central manager.
TEST_F(JobControl, CleanMachinesReachesTheCentralManager) {
    // The offset keeps the waits below to the lines this request causes.
    const size_t from = pool::Pool::logSize(*cm);
    // Names under .invalid are reserved and never exist, so the central manager cannot know the
    // machine. The command still succeeds, since it reports the sending; that the machine was not
    // found appears only in the log.
    pool::CommandResult r = pool::run(*pool, "cvcancel", {"-f", "gone.invalid"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvcancel -f: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(pool->waitLog(*cm, "Got CleanMach command", 5000, from));
    EXPECT_TRUE(pool->waitLog(*cm, "Machine gone.invalid not found", 5000, from))
        << pool::read_file(cm->log).substr(from);
}

// The administrators' group settings: the commands refuse early when the
// group keyword of DCE security or of the DORUM mechanism is empty, and
// without a DCE identity (none on this machine); with DORUM the central
// manager's refusal names the group.
TEST_F(JobControl, SecuritySettings) {
    // The configuration of the running pool, kept unchanged as the base to which the cases below
    // append their settings in files of their own.
    const std::string base = pool::read_file(pool->dir + "/corv.conf");
    struct Case {
        // Whole configuration lines, each ended by a newline, because they are put behind the base
        // as they are.
        const char *settings;
        const char *program;
        std::vector<std::string> args;
        // True runs the command as the test user, false as the user running the tests. Cases with
        // true are passed over when there is no test user.
        bool as_user;
        int status;
        const char *out;
    };
    // DCE_SECURITY alone asks for DCE_ADMIN_GROUP; with a mechanism named as well, the keyword
    // asked for is SEC_ADMIN_GROUP. Once the group is set, cvhold gets as far as the unknown job,
    // while cvfavorjob stops at the missing identity. DORUM is recognised in capitals and in small
    // letters. The last two cases share their settings: the test user is refused, and the user
    // running the tests succeeds, silent because of -q.
    const Case cases[] = {
        {"DCE_SECURITY = true\n",
         "cvhold",
         {"nohost.1.0"},
         false,
         1,
         "cvhold: 2512-191 DCE is enabled for this Corvane cluster. The DCE_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"DCE_SECURITY = true\nSECURITY_MECHANISM = dce\n",
         "cvhold",
         {"nohost.1.0"},
         false,
         1,
         "cvhold: 2512-191 DCE is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"DCE_SECURITY = true\nDCE_ADMIN_GROUP = admins\n",
         "cvhold",
         {"-q", "nohost.1.0"},
         false,
         1,
         "cvhold: 2512-984 The job or job step nohost.1.0 was not found.\n"},
        {"DCE_SECURITY = true\nDCE_ADMIN_GROUP = admins\n",
         "cvfavorjob",
         {"nohost.1.0"},
         false,
         1,
         "cvfavorjob: 2512-190 DCE is enabled for this Corvane cluster. However, cvfavorjob is unable to "
         "determine "
         "your DCE identity. Your DCE credentials may have expired.\n"},
        {"SECURITY_MECHANISM = DORUM\n",
         "cvfavoruser",
         {"root"},
         false,
         1,
         "cvfavoruser: 2512-191 DORUM is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword of "
         "the "
         "configuration file must be assigned a value.\n"},
        {"SECURITY_MECHANISM = dorum\n",
         "cvhold",
         {"nohost.1.0"},
         false,
         1,
         "cvhold: 2512-191 DORUM is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"SECURITY_MECHANISM = DORUM\nSEC_ADMIN_GROUP = admins\n",
         "cvfavoruser",
         {"root"},
         true,
         1,
         "cvfavoruser: 2512-193 DORUM is enabled for this Corvane cluster. Only members of the UNIX group "
         "admins "
         "are permitted to issue this command.\n"
         "cvfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n"},
        {"SECURITY_MECHANISM = DORUM\nSEC_ADMIN_GROUP = admins\n",
         "cvfavoruser",
         {"-q", "root"},
         false,
         0,
         ""},
    };
    // With cluster stanzas: -X naming the local cluster sends locally,
    // another cluster's name is not delivered; the main scale-across
    // cluster does not preempt.
    auto clusters = [&](const std::string &name, const std::string &stanzas) {
        // The stanzas go into a copy of the administration file, named after the variant, so the
        // file the running daemons were given is not touched.
        const std::string admin = pool->dir + "/corv-" + name + ".admin";
        pool::write_file(admin, pool::read_file(pool->dir + "/corv.admin") + stanzas);
        chmod(admin.c_str(), 0644);
        std::string conf = base;
        // If the keyword were absent, insert at npos would throw. The EXPECT reports the failure,
        // and the condition after it lets the function still return its string.
        const size_t at = conf.find("ADMIN_FILE");
        EXPECT_NE(at, std::string::npos);
        // Puts the new setting in front of the old one and turns the old one into a comment:
        // "ADMIN_FILE = old" becomes "ADMIN_FILE = new", a line break, then "#ADMIN_FILE = old".
        if (at != std::string::npos) conf.insert(at, "ADMIN_FILE = " + admin + "\n#");
        const std::string path = pool->dir + "/corv-" + name + ".conf";
        pool::write_file(path, conf);
        chmod(path.c_str(), 0644);
        // Returned ready to be handed to run as an environment entry, so the choice of
        // configuration holds for that one command.
        return "CORV_CONFIG=" + path;
    };
    // Two clusters, of which "here" is marked as the local one; the two -X requests below differ
    // in which of them they name.
    const std::string local =
        clusters("local", "here: type = cluster\n    local = true\nthere: type = cluster\n");
    // The local central manager answers: it holds no such job.
    pool::CommandResult r = pool::run(*pool, "cvhold", {"-X", "here", "nohost.1.0"}, "", "", {local});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "cvhold: 2512-984 The job or job step nohost.1.0 was not found.\n");
    r = pool::run(*pool, "cvprio", {"-X", "there", "+1", "nohost.1.0"}, "", "", {local});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Another cluster's request leaves through an outbound job queue daemon
    // for it; this cluster names none.
    EXPECT_NE(r.out.find("2512-256 An outbound schedd for cluster \"there\" is not configured."),
              std::string::npos)
        << r.out;
    const std::string main =
        clusters("main", "here: type = cluster\n    local = true\n    main_scale_across_cluster = true\n");
    // Refused because of the cluster's role and before the job matters: nohost.1.0 does not exist,
    // yet the answer is not that it was not found.
    r = pool::run(*pool, "cvpreempt", {"nohost.1.0"}, "", "", {main});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out,
              "cvpreempt: 2512-722 The request is ignored. The main scale-across cluster does not support "
              "this command.\n");
    testutil::TestUser u;
    // Numbers the files corv-0.conf, corv-1.conf and so on, so that each case that runs has its
    // own. It advances only for those, as the skip comes first.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " with " + c.settings);
        if (c.as_user && !u.ok) continue;
        const std::string file = pool->dir + "/corv-" + std::to_string(n++) + ".conf";
        pool::write_file(file, base + c.settings);
        // The command may run as the test user, who has to be able to read the file.
        chmod(file.c_str(), 0644);
        pool::CommandResult r =
            pool::run(*pool, c.program, c.args, "", c.as_user ? u.name : "", {"CORV_CONFIG=" + file});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// What each job-control command says, and its exit status, for a job the
// central manager does not hold, for another user's job, and with the
// central manager down: never "sent" for nothing done.
TEST_F(JobControl, WhatTheCommandsSayForAMissingJobAnotherUsersJobAndADownNegotiator) {
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    // Replaces the number after the last dot and keeps the host: host.7 becomes host.99. This
    // holds as long as the pool has not itself given out the number 99.
    const std::string missing = id.substr(0, id.rfind('.')) + ".99";
    const std::string not_found = ": 2512-984 The job or job step " + missing + " was not found.\n";
    const std::string not_owner =
        ": You are not authorized to issue this command. Only the owner of the job or the "
        "Corvane administrator may issue the ";
    const std::string not_admin =
        ": 2512-025 Only the Corvane administrator is permitted to issue this command.\n";
    // A configuration whose central manager listens nowhere.
    const std::string down = pool->dir + "/corv-down.conf";
    // A port on which nothing listens, so the connection is refused at once and no timeout has to
    // pass. The number is needed again in the expected message.
    const int dead = pool::free_port();
    // The port is appended behind the pool's own configuration, and the expected message checks
    // that this later value is the one used.
    pool::write_file(down, pool::read_file(pool->dir + "/corv.conf") +
                               "NEGOTIATOR_STREAM_PORT = " + std::to_string(dead) + "\n");
    chmod(down.c_str(), 0644);
    const std::string refused = " Cannot connect to Corv_negotiator on host " + pool->host + " port " +
                                std::to_string(dead) + ": Connection refused.\n";
    // The exit status for a missing job is 1 for each command, so it has no field. The other two
    // outcomes have one because cvpreempt differs there: 255 for a refusal and 253 when the
    // negotiator is down.
    struct Case {
        std::vector<std::string> cmd;  // program, options (the job id follows)
        std::string missing;           // the output for a job the central manager does not hold (exit 1)
        std::string other;             // ... for root's job, asked by the test user
        int other_status;
        std::string down;  // ... with the central manager down (exit down_status)
        int down_status;
    };
    // not_owner breaks off before the command's name, which each case supplies; not_admin is a
    // complete line. A release is reported with 2512-234 and a hold with 2512-231, although both
    // are cvhold. cvfavorjob adds no "not been sent" line when refused, but does when the
    // negotiator is down.
    const Case cases[] = {
        {{"cvcancel"},
         "cvcancel" + not_found,
         "cvcancel" + not_owner +
             "cvcancel command.\ncvcancel: 2512-283 Cancel command has not been sent to the "
             "central manager.\n",
         1,
         "cvcancel: 2512-990" + refused +
             "cvcancel: 2512-283 Cancel command has not been sent to the central "
             "manager.\n",
         1},
        {{"cvhold"},
         "cvhold" + not_found,
         "cvhold" + not_owner +
             "cvhold command.\ncvhold: 2512-231 Hold command has not been sent to the central "
             "manager.\n",
         1,
         "cvhold: 2512-990" + refused +
             "cvhold: 2512-231 Hold command has not been sent to the central manager.\n",
         1},
        {{"cvhold", "-r"},
         "cvhold" + not_found,
         "cvhold" + not_owner +
             "cvhold command.\ncvhold: 2512-234 Release command has not been sent to the central "
             "manager.\n",
         1,
         "cvhold: 2512-990" + refused +
             "cvhold: 2512-234 Release command has not been sent to the central manager.\n",
         1},
        {{"cvprio", "-p", "10"},
         "cvprio" + not_found,
         "cvprio" + not_owner +
             "cvprio command.\ncvprio: 2512-243 Priority command has not been sent to the central "
             "manager.\n",
         1,
         "cvprio: 2512-990" + refused +
             "cvprio: 2512-243 Priority command has not been sent to the central manager.\n",
         1},
        {{"cvpreempt"},
         "cvpreempt" + not_found,
         "cvpreempt" + not_admin +
             "cvpreempt: request has not been sent to "
             "Corvane.\n",
         255,
         "cvpreempt: 2512-990" + refused + "cvpreempt: request has not been sent to Corvane.\n",
         253},
        {{"cvfavorjob"},
         "cvfavorjob" + not_found,
         "cvfavorjob" + not_admin,
         1,
         "cvfavorjob: 2512-990" + refused +
             "cvfavorjob: 2512-220 Favorjob command has not been sent to the central "
             "manager.\n",
         1},
    };
    testutil::TestUser u;
    if (!u.ok) std::printf("skipping the other user's requests: %s\n", u.why.c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd[0] + (c.cmd.size() > 1 ? " " + c.cmd[1] : ""));
        // The job goes last, behind the options: {"cvprio", "-p", "10"} gives the arguments -p, 10
        // and the missing job. The last place is then overwritten with the real job for the two
        // other calls.
        std::vector<std::string> args(c.cmd.begin() + 1, c.cmd.end());
        args.push_back(missing);
        pool::CommandResult r = pool::run(*pool, c.cmd[0], args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, c.missing);
        args.back() = id;
        // The job named here does exist in the running negotiator. If the command used the normal
        // configuration it would succeed and change the job, and the output would not match.
        r = pool::run(*pool, c.cmd[0], args, "", "", {"CORV_CONFIG=" + down});
        EXPECT_EQ(r.status, c.down_status) << r.err;
        EXPECT_EQ(r.out, c.down);
        // The request of the other user comes last in the loop, so that leaving it out still keeps
        // the two checks before it.
        if (!u.ok) continue;
        r = pool::run(*pool, c.cmd[0], args, "", u.name);
        EXPECT_EQ(r.status, c.other_status) << r.err;
        EXPECT_EQ(r.out, c.other);
    }
    // One look after the loop is enough for the cases together, because the calls with the
    // negotiator down and those of the other user named this very job.
    EXPECT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE})) << "nothing changed the job";
    // The report names a release as one, and a job that was not held is
    // not released.
    pool::CommandResult r = pool::run(*pool, "cvhold", {id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The hold names the job without a step number and still reaches its step. It also makes the
    // release below one that has something to change.
    EXPECT_EQ(states(id, {USER_HOLD}), (std::vector<int>{USER_HOLD}));
    r = pool::run(*pool, "cvhold", {"-r", id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvhold: Release command has been sent to the central manager.\n");
    EXPECT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    // The same command a second time: the step is Idle already, so the answer is exit 1 and no
    // claim of having been sent.
    r = pool::run(*pool, "cvhold", {"-r", id});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "cvhold: 2512-981 No job step was changed: the job steps found are not in a state the request "
              "applies to (completed, removed, or already as asked).\n");
}

// A build in a private directory (a clone below a 0700 directory, as
// mktemp -d makes it): the test user cannot run its programs there, and
// the tests run them from a copy the user reaches.
TEST_F(JobControl, ProgramsOfABuildInAPrivateDirectoryRunAsTheTestUser) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the six
    // X characters.
    char tmpl[] = "/tmp/corvane-private.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string priv = tmpl;
    // The inner directory is open to others, so what keeps the user out is the 0700 that mkdtemp
    // gave the parent.
    ASSERT_EQ(mkdir((priv + "/build").c_str(), 0755), 0);
    const std::string program = priv + "/build/cvhold";
    // An empty string means that the copy was made; otherwise the text is the reason and appears
    // in the failure.
    ASSERT_EQ(testutil::place_for_users(std::string(CV_BINARY_DIR) + "/commands/cvhold", program, {}), "");
    // Checks the premise first. If the user could reach the program there, the run below would
    // prove nothing about the copy.
    EXPECT_FALSE(testutil::user_reaches(program, u.uid, u.gid)) << "the parent is 0700";
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    // A full path is given in place of a command name. The expected output is cvhold's own
    // refusal, which can appear only if the program really started, and started as the test user.
    pool::CommandResult r = pool::run(*pool, program, {id + ".0"}, "", u.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(
        r.out,
        "cvhold: You are not authorized to issue this command. Only the owner of the job or the Corvane "
        "administrator may issue the cvhold command.\n"
        "cvhold: 2512-231 Hold command has not been sent to the central manager.\n");
    const std::string cmd = "rm -rf " + priv;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Refusals made before anything is sent: message and exit status.
TEST_F(JobControl, BadArguments) {
    struct Case {
        const char *program;
        // Order matters in these lists: what follows the first job is read as a job. So +1 12.0 -H
        // complains of a bad job name with 2512-232, while -H in front prints the help.
        std::vector<std::string> args;
        // Usage errors end with 1, but with 255 in cvpreempt, which also gives 254 for a malformed
        // job name. Help with -H is 0 throughout; -? is 0 for cvcancel and cvhold but 1 for
        // cvpreempt.
        int status;
        const char *out;  // a line the output must hold
    };
    // Numbers for cvprio are checked strictly: 2147483648 is one more than a 32-bit signed integer
    // holds, -5x has something behind the digits, and " 7" starts with a blank. A sign apart from
    // its number has a message of its own. For -X the words "all" and "any" are reserved in small
    // letters, while "ALL" gets a different refusal.
    const Case cases[] = {
        {"cvcancel", {}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-q"}, 1, "2512-282 A userlist, hostlist or joblist must be specified."},
        {"cvcancel", {"-u"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-u", "user1", "-q", "12.0"}, 1, "2512-019 Job ids must not be specified"},
        {"cvcancel", {"-X", "all", "12.0"}, 1, "The reserved word \"all\" is not a valid value for -X"},
        {"cvcancel", {"-X", "any", "12.0"}, 1, "The reserved word \"any\""},
        {"cvcancel", {"-X"}, 1, "2512-284 The cluster must be provided for -X"},
        {"cvcancel",
         {"-X", "elsewhere", "-u", "bob"},
         1,
         "cvcancel: The hostlist must be specified when the cluster name and the userlist are specified."},
        {"cvcancel", {"-X", "ALL", "12.0"}, 1, "2512-283 Cancel command has not been sent"},
        {"cvcancel", {"-o", "x", "12.0"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-z"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"a.b.c.d.e"}, 1, "2512-232"},
        {"cvcancel", {"-f"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-?"}, 0, "Usage: cvcancel"},
        {"cvcancel", {"-H"}, 0, "Options:"},
        {"cvhold", {}, 1, "Usage: cvhold"},
        {"cvhold", {"-q"}, 1, "2512-282"},
        {"cvhold", {"-f", "x"}, 1, "Usage: cvhold"},
        {"cvhold", {"-h", "x", "-q", "12.0"}, 1, "2512-019"},
        {"cvhold",
         {"-X", "elsewhere", "-u", "bob"},
         1,
         "cvhold: The hostlist is not specified when the cluster name and the userlist are specified."},
        {"cvhold", {"-?"}, 0, "Usage: cvhold"},
        {"cvfavorjob", {}, 1, "Usage: cvfavorjob"},
        {"cvfavorjob", {"-q"}, 1, "Usage: cvfavorjob"},
        {"cvfavorjob", {"-x", "12.0"}, 1, "Usage: cvfavorjob"},
        {"cvfavorjob", {"-v", "12.0"}, 0, "cvfavorjob"},
        {"cvfavorjob", {"a.b.c.d.e"}, 1, "2512-232"},
        {"cvfavorjob", {"-H"}, 0, "Unfavors previously favored jobs"},
        {"cvfavoruser", {"-q"}, 1, "Usage: cvfavoruser"},
        {"cvfavoruser", {"-H"}, 0, "Unfavors previously favored users"},
        {"cvpreempt", {"-q"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-m", "xx", "a.1.0"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-u"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-h", "-q"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-z", "a.1.0"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-?"}, 1, "Usage: cvpreempt"},
        {"cvpreempt", {"-H"}, 0, "Options:"},
        {"cvpreempt", {"-m", "vc", "a..1"}, 254, "cvpreempt: request has not been sent to Corvane."},
        {"cvpreempt", {"-m", "vc", "a..1"}, 254, "2512-232"},
        {"cvprio", {}, 1, "Usage: cvprio"},
        {"cvprio", {"+", "5", "12.0"}, 1, "2512-244 Blank space is not allowed"},
        {"cvprio", {"12.0", "+5"}, 1, "2512-232"},
        {"cvprio", {"+5", "-p", "3", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-p", "3", "-2", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-p", "-5", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-5x", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-p", "2147483648", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"+99999999999", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-p", " 7", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"+1"}, 1, "Usage: cvprio"},
        {"cvprio", {"12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"-X", "all", "+1", "12.0"}, 1, "The reserved word \"all\""},
        {"cvprio", {"-X"}, 1, "2512-284"},
        {"cvprio", {"-X", "-q", "+1", "12.0"}, 1, "2512-284"},
        {"cvprio", {"-o", "x", "+1", "12.0"}, 1, "Usage: cvprio"},
        {"cvprio", {"+1", "12.0", "-H"}, 1, "2512-232"},
        {"cvprio", {"-H", "+1", "12.0"}, 0, "Options:"},
        {"cvprio", {"-v"}, 0, "cvprio"},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = pool::run(*pool, c.program, c.args);
        // Puts the command line together again, so that a failure in this long table names its
        // case.
        std::string line = c.program;
        for (const std::string &a : c.args) line += " " + a;
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out << r.err;
    }
    testutil::TestUser u;
    if (!u.ok) return;
    // Needs an ordinary user: the same option is accepted from root, as the test with gone.invalid
    // shows.
    pool::CommandResult r = pool::run(*pool, "cvcancel", {"-f", "somehost"}, "", u.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "cvcancel -f: 2512-025 Only the Corvane administrator is permitted to issue this command.\n");
}

// An option whose list is empty (a bare "-h" or "-u", as a user types it
// for help) selects nothing: each command says how it is used and changes
// no job. A job of root's waits while every form is tried, and is still
// Idle, unheld and uncancelled, afterwards.
TEST_F(JobControl, AnEmptyListChangesNoJob) {
    const std::string id = submit(1);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE})) << pool::read_file(cm->log);
    struct Case {
        const char *program;
        std::vector<std::string> args;
        int status;
        const char *out;  // a line the output (standard output and error) must hold
    };
    // The status follows the command, 255 for cvpreempt and 1 for the others. Two list options in
    // a row, such as -h -u, are tried as well as the single ones, and so are lists that follow -q
    // or -r.
    const Case cases[] = {
        {"cvhold", {"-h"}, 1, "Usage: cvhold"},
        {"cvhold", {"-u"}, 1, "Usage: cvhold"},
        {"cvhold", {"-q", "-h"}, 1, "Usage: cvhold"},
        {"cvhold", {"-r", "-u"}, 1, "Usage: cvhold"},
        {"cvhold", {"-h", "-u"}, 1, "Usage: cvhold"},
        {"cvcancel", {"-h"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-u"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-u", "-h"}, 1, "Usage: cvcancel"},
        {"cvcancel", {"-f"}, 1, "Usage: cvcancel"},
        {"cvpreempt", {"-h"}, 255, "Usage: cvpreempt"},
        {"cvpreempt", {"-u"}, 255, "Usage: cvpreempt"},
        {"cvq", {"-h"}, 1, "2512-250 No hostlist was specified."},
        {"cvq", {"-u"}, 1, "2512-251 No userlist was specified."},
        {"cvrmres", {"-h"}, 1, "2512-250 No hostlist was specified."},
        {"cvrmres", {"-u"}, 1, "2512-848 No userlist was specified."},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = pool::run(*pool, c.program, c.args);
        std::string line = c.program;
        for (const std::string &a : c.args) line += " " + a;
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        // Both streams are searched, so it does not matter on which of them a command prints its
        // complaint.
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << line << "\n" << r.out << r.err;
        // Rules out the report of success. The usual refusal does not trip it, because "has not
        // been sent" does not contain "has been sent".
        EXPECT_EQ(r.out.find("has been sent"), std::string::npos) << line << "\n" << r.out;
    }
    // Nothing was held or cancelled: the job is Idle still.
    EXPECT_EQ(states(id, {IDLE}), (std::vector<int>{IDLE}));
    // Clears the job away so that it does not stay Idle in the shared queue; the result is not
    // checked, as the test is over by then.
    pool::run(*pool, "cvcancel", {id});
}

}  // namespace
