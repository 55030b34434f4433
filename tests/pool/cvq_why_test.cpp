// cvq -s, why a step does not run: against a whole one-machine cluster
// (the real negotiator, job queue daemon, execution daemon and starter,
// jobs from the real cvsubmit), one case per reason such a cluster gives;
// and a table of negotiator steps built here and passed through the real
// wire form of a job query's answer for the reasons it cannot give.
#include <grp.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "CommandRun.h"
#include "RoadPool.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqLong.h"
#include "cvapi/model/Node.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "commands/lib/cvq/CvqWhy.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/answer_testutil.h"
#include "tests/support/capture_testutil.h"

namespace {

// The banner of a step's analysis.
std::string banner(const std::string &id) { return "\n===== EVALUATIONS FOR JOB STEP " + id + " =====\n\n"; }

// Expected verdict for a step whose state is none of the three it names. Two tests use it: the
// running step of the cluster, and a step on system hold whose flags give no known reason. Output
// is compared whole, so the wording and the single newline at the end both matter.
const char kNotWaiting[] =
    "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
    "this job "
    "step has not been started.\n";

// Shares one cluster and five submitted jobs among its tests, because starting daemons and waiting
// for job states is slow. The tests up to the last one only query the cluster, so they can rely on
// the states reached in the set-up. The last one stops the negotiator and therefore has to stay
// behind the others; googletest runs the tests of a suite in the order they are defined unless
// told to shuffle.
class CvqWhy : public ::testing::Test {
  protected:
    // Runs once before the first test. It asserts nothing: a failure is left as text in `why`, and
    // SetUp turns that text into a skip of every test. The order of the submissions is part of the
    // set-up, since the first user's limits decide the state of each job by which came before it.
    static void SetUpTestSuite() {
        // Two accounts are needed because the limits below are set for the first user alone. The
        // deferred and the completed job belong to the second one, so that maxjobs and maxqueued
        // do not hold them back.
        user = new pool::ThrowawayUser("w");
        other = new pool::ThrowawayUser("x");
        if (!user->why.empty() || !other->why.empty()) {
            why = user->why.empty() ? other->why : user->why;
            return;
        }
        p = new pool::RoadPool;
        // One running job at most and two queued for the first user.
        why = p->start(
            *user, "ENFORCE_RESOURCE_USAGE = ConsumableCpus\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 600\n",
            false, user->name + ": type = user\n    maxjobs = 1\n    maxqueued = 2\n");
        if (!why.empty()) return;
        // This job has to keep running through all the tests: it holds the one place that maxjobs
        // = 1 allows, and several cases expect it to be still in state R. The sleep of 300 seconds
        // is what gives them that time.
        const std::string sleeper =
            p->jobFile(*user, "sleep.cmd", "# @ executable = /bin/sleep\n# @ arguments = 300\n# @ queue\n");
        // A job that would end at once if it were started. It stays in the queue only because the
        // sleeper occupies the user's one running place.
        const std::string quick = p->jobFile(*user, "true.cmd", "# @ executable = /bin/true\n# @ queue\n");
        // The sleeper must be seen running before anything else is submitted; otherwise one of the
        // quick jobs could take the running place and the states below would be swapped. The
        // conditions are tried from left to right, so a failed submission ends the set-up without
        // going through the waits.
        running = p->submitAs(*user, sleeper);
        if (running.empty() || !p->waitLog(*p->negotiator, "Step " + running + ".0: state change", 20000) ||
            !wait_state(running + ".0", "R")) {
            why = "the first job did not run";
            return;
        }
        // With maxqueued = 2 the running job and this one fill the user's allowance: 1 running + 1
        // idle = 2. The next job is the third and is left Not Queued, so these two lines must keep
        // their order.
        idle = p->submitAs(*user, quick);
        notqueued = p->submitAs(*user, quick);
        // A step deferred to a date years ahead, and one that depends on it.
        const std::string later = p->jobFile(
            *other, "later.cmd",
            "# @ executable = /bin/true\n# @ step_name = first\n# @ startdate = 12/31/2030 10:00\n# @ queue\n"
            "# @ step_name = second\n# @ startdate = 01/01/2020 00:00\n# @ dependency = (first == 0)\n# @ "
            "queue\n");
        // Step .0 is held by its date and step .1 by its dependency on .0. The second step has a
        // start date of its own that lies in the past, so that the dependency is the reason left
        // to report for it.
        deferred = p->submitAs(*other, later);
        // The job name is there for the long listing, which expects "done" on this job's Job Name
        // line and an empty one for the idle job.
        completed = p->submitAs(
            *other,
            p->jobFile(*other, "done.cmd", "# @ job_name = done\n# @ executable = /bin/true\n# @ queue\n"));
        // All five states are confirmed before a test runs: R above, then I, NQ, D and NQ for the
        // two steps of the deferred job, and C. A state missed here becomes a skip with an
        // explanation instead of a puzzling mismatch later.
        if (idle.empty() || notqueued.empty() || deferred.empty() || !wait_state(idle + ".0", "I") ||
            !wait_state(notqueued + ".0", "NQ") || !wait_state(deferred + ".0", "D") ||
            !wait_state(deferred + ".1", "NQ") || !wait_state(completed + ".0", "C")) {
            why = "the jobs did not reach their states: " + pool::run(*p, "cvq", {"-r", "%id", "%st"}).out;
            // The skip message also gets the negotiator's log lines on user records and maxjobs,
            // which show how it counted the user's jobs when a step ended up in the wrong state.
            std::istringstream in(pool::read_file(p->dir + "/log/NegotiatorLog"));
            for (std::string l; std::getline(in, l);)
                if (l.find("UserRec") != std::string::npos || l.find("maxjobs") != std::string::npos)
                    why += l + "\n";
        }
    }
    // The cluster is removed before the accounts its jobs were submitted under. If the set-up gave
    // up before creating the cluster, `p` is still null and deleting it does nothing.
    static void TearDownTestSuite() {
        delete p;
        delete user;
        delete other;
        p = nullptr;
    }
    // An empty `why` means that the cluster is up and its jobs are in place. Any other value skips
    // the test and gives the reason.
    void SetUp() override {
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Waits until cvq shows the step in the state (short code).
    static bool wait_state(const std::string &step, const std::string &st) {
        // Up to 200 tries with a pause of 100 ms, so at least 20 seconds pass before the wait is
        // given up, plus the time the commands take.
        for (int i = 0; i < 200; ++i) {
            pool::CommandResult r = pool::run(*p, "cvq", {"-r", "%id", "%st", step});
            // The raw listing puts "!" between its fields, and the state is the last field asked
            // for. Matching from the separator to the end of the line compares the whole code:
            // "!I\n" is not found in a line ending in "!NQ".
            if (r.out.find("!" + st + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Takes a step id such as job.0 or a bare job id, which makes cvq analyse every step of the
    // job. The result is returned unchecked, so callers compare status and text themselves.
    static pool::CommandResult why_not(const std::string &id, const std::string &as = "") {
        return pool::run(*p, "cvq", {"-s", id}, "", as);
    }

    // Static because the set-up and tear-down of a suite are static functions and googletest makes
    // a new fixture object for each test; plain members would not survive from one test to the
    // next.
    static pool::RoadPool *p;
    static pool::ThrowawayUser *user, *other;
    // Apart from `why`, these hold job ids as the submission returned them, without a step number.
    // The tests append ".0", or ".1" for the second step of `deferred`.
    static std::string why, running, idle, notqueued, deferred, completed;
};
// Static storage starts out zeroed, so `p` is null until the set-up creates the cluster.
pool::RoadPool *CvqWhy::p;
pool::ThrowawayUser *CvqWhy::user, *CvqWhy::other;
std::string CvqWhy::why, CvqWhy::running, CvqWhy::idle, CvqWhy::notqueued, CvqWhy::deferred,
    CvqWhy::completed;

// Compares the full text of four analyses with what the cluster's configuration and submission
// order lead to, then checks the deferred step apart, because its text holds a formatted date.
TEST_F(CvqWhy, EachReasonTheClusterGives) {
    struct Case {
        const char *what;
        std::string step;
        std::string want;
    };
    // The wanted texts are built when the test runs, since the step ids and the user's name differ
    // from one run to the next.
    const Case cases[] = {
        {"a running step", running + ".0",
         banner(running + ".0") + "Step state                       : Running\n" + kNotWaiting},
        {"the second job of a user at maxjobs 1", idle + ".0",
         banner(idle + ".0") + "Step state                       : Idle\nUser = " + user->name +
             " has reached the maximum number jobs allowed running.\n"},
        {"a user at maxqueued", notqueued + ".0",
         banner(notqueued + ".0") + "Step state                       : Not Queued\nUser = " + user->name +
             " has reached the maximum number of job steps allowed in the queue.\n"},
        {"an unresolved dependency", deferred + ".1",
         banner(deferred + ".1") +
             "Step state                       : Not Queued\nThis job step has a dependency which is not yet "
             "resolved.\n"
             "The following dependency expression is associated with this job step: (first == 0)\n"},
    };
    for (const Case &c : cases) {
        // The negotiator records a reason at its next pass over the step.
        pool::CommandResult r;
        // Asks again for at least 10 seconds until the text is the wanted one. Running out of
        // tries is no failure by itself: the last answer stays in `r`, and the comparison after
        // the loop then shows it against the wanted text.
        for (int i = 0; i < 100; ++i) {
            r = why_not(c.step);
            if (r.out == c.want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, c.want) << c.what;
    }
    // A future start date: the date in the locale's form.
    pool::CommandResult r = why_not(deferred + ".0");
    EXPECT_EQ(r.status, 0);
    // regex_match has to cover the entire output, so extra text before or after fails as well.
    // Only the weekday is left open; the rest follows from the job file, where 12/31/2030 10:00
    // becomes Dec 31 10:00:00 2030.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(banner(deferred + ".0") + "Step state                       : Deferred\n"
                                             "The job is being held until \\w{3} Dec 31 10:00:00 2030\n")))
        << r.out;
}

// A whole job names each of its steps; the long listing comes first with
// -l; an unknown job has nothing to report.
TEST_F(CvqWhy, JobsLongListingsAndUnknownJobs) {
    pool::CommandResult r = why_not(deferred);
    EXPECT_EQ(r.status, 0);
    // Position 0 shows that the first step's banner opens the output with nothing ahead of it. The
    // second banner may stand anywhere, as its place depends on the length of the first analysis.
    EXPECT_EQ(r.out.find(banner(deferred + ".0")), 0u) << r.out;
    EXPECT_NE(r.out.find(banner(deferred + ".1")), std::string::npos) << r.out;

    r = pool::run(*p, "cvq", {"-s", "-l", running + ".0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("===== Job Step " + running + ".0 =====\n"), 0u) << r.out;
    // One line from inside the long listing and the banner of the analysis mark the two parts.
    // Both are checked against npos before their positions are compared, because a missing banner
    // would give npos, the largest value, and satisfy the "less than" on its own.
    const size_t type = r.out.find("\n          Step Type: Serial\n");
    const size_t b = r.out.find(banner(running + ".0"));
    EXPECT_NE(type, std::string::npos) << r.out;
    EXPECT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(type, b);

    // A job number that this fresh cluster has not reached. Finding nothing counts as a normal
    // answer: the message is printed and the exit status stays 0.
    r = why_not("localhost.9999");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n");
}

// The workload figures of a running step: this platform's execution
// daemon does not enforce consumable resources, which each machine of the
// step says; a cluster that does not enforce them says so itself.
TEST_F(CvqWhy, WorkloadFigures) {
    pool::CommandResult r = pool::run(*p, "cvq", {"-w", running + ".0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "===== Job Step " + running +
                         ".0 =====\nlocalhost:\n\tConsumable Resources are not being enforced.\n");
    // Naming the machine as well drops the job step header: the output begins directly with the
    // machine's line.
    r = pool::run(*p, "cvq", {"-w", running + ".0", "-h", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "localhost:\n\tConsumable Resources are not being enforced.\n");
    // Only idle steps: nothing to report, once.
    r = pool::run(*p, "cvq", {"-w", idle + ".0", notqueued + ".0"});
    EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n");

    // Makes a copy of the cluster's configuration without the enforcement line. The text measured
    // here must equal the line given to start() in the set-up, newline included, since its length
    // decides how much is erased. If the keyword is not found, erase() throws std::out_of_range
    // because the position is npos.
    std::string conf = pool::read_file(p->dir + "/corv.conf");
    conf.erase(conf.find("ENFORCE_RESOURCE_USAGE"),
               std::string("ENFORCE_RESOURCE_USAGE = ConsumableCpus\n").size());
    pool::write_file(p->dir + "/plain.conf", conf);
    // The changed configuration reaches this one command through its environment; the file the
    // cluster was started with is not touched. The different answer therefore comes from what cvq
    // itself reads.
    r = pool::run(*p, "cvq", {"-w", running + ".0"}, "", "", {"CORV_CONFIG=" + p->dir + "/plain.conf"});
    EXPECT_EQ(r.out, "cvq: Consumable resources are not being enforced for this cluster.\n");
}

// The long listing of a serial step, the values a pool decides (dates,
// the owner, the job directory, the negotiator's message of the moment)
// written as <...>.
std::string long_listing(const std::string &id, const std::string &name, const std::string &owner,
                         const std::string &status, const std::string &date, const std::string &code,
                         const std::string &cmd, const std::string &args, const std::string &iwd,
                         const std::string &host, const std::string &group) {
    // Adjacent literals join into one string, and each + splices in a value of the step. `date`
    // and `code` are empty for a step that has not finished, and "<date>" and "0" for one that
    // ended well. The result is compared whole, so label padding and the trailing blanks after
    // empty values count too.
    return "===== Job Step " + id + " =====\n        Job Step Id: " + id + "\n           Job Name: " + name +
           "\n          Step Name: \n  Structure Version: 10\n              Owner: " + owner +
           "\n         Queue Date: <date>\n             Status: " + status +
           "\n     Reservation ID:  \n  Requested Res. ID:  \n          Recurring: False\n"
           " Scheduling Cluster: \n Submitting Cluster: \n    Sending Cluster: \n  Requested Cluster: \n"
           "     Schedd History: \n   Outbound Schedds: \n    Submitting User: \n      Dispatch Time: "
           "UNKNOWN\n"
           "    Completion Date: " +
           date + "\n    Completion Code: " + code +
           "\n        Favored Job: No\n      User Priority: 50\n       user_sysprio: 50\n      "
           "class_sysprio: 0\n"
           "      group_sysprio: 0\n    System Priority: 0\n          q_sysprio: 0\n Previous q_sysprio: 0\n"
           "      Notifications: Complete\n Virtual Image Size: 0 b\n         Large Page: N\n"
           "         Coschedule: no\n       SMT required: as_is\n    SavoPlex Job: no\n     Checkpointable: "
           "no\n"
           "    Ckpt Start Time: UNKNOWN\nGood Ckpt Time/Date: UNKNOWN\n   Ckpt Elapse Time: 0 seconds\n"
           "Fail Ckpt Time/Date: UNKNOWN\n    Ckpt Accum Time: 0 seconds\n    Checkpoint File: \n"
           "   Ckpt Execute Dir: \n  Restart From Ckpt: no\n Restart Same Nodes: no\n            Restart: "
           "yes\n"
           "        Preemptable: yes\n Preempt Wait Count: 0\n     Hold Job Until: UNKNOWN\n"
           "     User Hold Time: 0 seconds (00:00:00)\n               RSet: RSET_NONE\nMcm Affinity Option: "
           "\n"
           "      Task Affinity: \n      Cpus Per Core:  0\n   Parallel Threads:  0\n"
           "                Cmd: " +
           cmd + "\n               Args: " + args +
           "\n                Env: \n                 In: /dev/null\n                Out: /dev/null\n"
           "                Err: /dev/null\nInitial Working Dir: " +
           iwd +
           "\n         Dependency: \nData Stg Dependency: \n          Resources: \n     Node Resources: \n"
           "       Requirements: \n        Preferences: \n          Step Type: Serial\n     Min Processors: "
           "\n"
           "     Max Processors: \n     Allocated Host: " +
           host +
           "\n         Node Usage: shared\n    Submitting Host: localhost\n        Schedd Host: localhost\n"
           "      Job Queue Key: \n        Notify User: \n              Shell: /bin/sh\n  Corvane Group: "
           "No_Group\n"
           "              Class: No_Class\n"
           "    Ckpt Hard Limit: undefined\n"
           "    Ckpt Soft Limit: undefined\n"
           "     Cpu Hard Limit: undefined\n"
           "     Cpu Soft Limit: undefined\n"
           "    Data Hard Limit: undefined\n"
           "    Data Soft Limit: undefined\n"
           "      As Hard Limit: undefined\n"
           "      As Soft Limit: undefined\n"
           "   Nproc Hard Limit: undefined\n"
           "   Nproc Soft Limit: undefined\n"
           " Memlock Hard Limit: undefined\n"
           " Memlock Soft Limit: undefined\n"
           "   Locks Hard Limit: undefined\n"
           "   Locks Soft Limit: undefined\n"
           "  Nofile Hard Limit: undefined\n"
           "  Nofile Soft Limit: undefined\n"
           "    Core Hard Limit: undefined\n"
           "    Core Soft Limit: undefined\n"
           "    File Hard Limit: undefined\n"
           "    File Soft Limit: undefined\n"
           "   Stack Hard Limit: undefined\n"
           "   Stack Soft Limit: undefined\n"
           "     Rss Hard Limit: undefined\n"
           "     Rss Soft Limit: undefined\n"
           "Step Cpu Hard Limit: undefined\n"
           "Step Cpu Soft Limit: undefined\n"
           "Wall Clk Hard Limit: undefined\n"
           "Wall Clk Soft Limit: undefined\n"
           "            Comment: \n            Account: \n         Unix Group: " +
           group +
           "\nNegotiator Messages: <message>\n      Bulk Transfer: No\nStep Adapter Memory: 0 bytes (0 b)\n"
           "Adapter Requirement: \n          Step Cpus: 0\nStep Virtual Memory: 0 b\n   Step Real Memory: 0 "
           "b\n"
           "Step Large Page Mem: 0 b\n     Cluster Option: \n";
}

// Dates and the negotiator's message line of a listing as <date> and <message>.
std::string normalised(std::string out) {
    // The day may be padded with a blank, so both "Dec  3" and "Dec 31" match. A date shown as
    // UNKNOWN does not match and stays, which lets the listing still tell a missing date from a
    // real one.
    out =
        std::regex_replace(out, std::regex("\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}"), "<date>");
    // The pattern takes everything up to the end of the line, including nothing at all, so the
    // line compares equal whether or not the negotiator has a message at that moment.
    return std::regex_replace(out, std::regex("Negotiator Messages: [^\\n]*\\n"),
                              "Negotiator Messages: <message>\n");
}

// Covers the two ends of a serial step's life with one template. The steps belong to different
// users, so the owner and group lines are checked with two sets of values.
TEST_F(CvqWhy, LongListingOfIdleAndCompletedSerialSteps) {
    const std::string iwd = p->jobs;
    struct group *g = getgrgid(user->gid);
    // The name is copied into a string before the next lookup, because getgrgid may return the
    // same static record each time and overwrite the earlier one. A group id without an entry
    // gives a null pointer and is expected as an empty name.
    const std::string group = g ? g->gr_name : "";
    struct group *og = getgrgid(other->gid);
    const std::string other_group = og ? og->gr_name : "";
    pool::CommandResult r = pool::run(*p, "cvq", {"-l", idle + ".0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary counts the idle step both as one step in the query and as one waiting.
    EXPECT_EQ(normalised(r.out),
              long_listing(idle + ".0", "", user->name, "Idle", "", "", "/bin/true", "", iwd, "", group) +
                  "\n1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
    r = pool::run(*p, "cvq", {"-l", completed + ".0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A completed step is listed in full but counted nowhere: the summary gives 0 steps in the
    // query and 0 in every state.
    EXPECT_EQ(normalised(r.out),
              long_listing(completed + ".0", "done", other->name, "Completed", "<date>", "0", "/bin/true", "",
                           iwd, "", other_group) +
                  "\n0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

// Last: the negotiator stopped.
TEST_F(CvqWhy, ZTheNegotiatorStopped) {
    // From here on the shared cluster cannot answer status queries, so a test of this suite placed
    // after this one would fail.
    pool::Pool::stop(*p->negotiator);
    pool::CommandResult r = why_not(idle + ".0");
    EXPECT_EQ(r.status, 1);
    // The text is compared only up to the host name that follows it. It is looked for in the
    // standard output, and the error output is added just to explain a failure.
    EXPECT_NE(
        r.out.find(
            "cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon on host "),
        std::string::npos)
        << r.out << r.err;
}

// A step that asks for a consumable resource the one machine does not
// define waits, and under BACKFILL cvq -s gives the machine's reason and
// the count. (The default scheduler matches machine by machine and keeps
// its per-machine reasons in the negotiator's log.)
TEST(CvqWhyResource, UnderBackfillAResourceNoMachineDefinesIsTheReason) {
    // Uses an account and a cluster of its own, because the scheduler type is set in the
    // configuration a cluster starts with and the shared one runs without this setting.
    pool::ThrowawayUser u("r");
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::RoadPool rp;
    const std::string why = rp.start(u, "SCHEDULER_TYPE = BACKFILL\n", false);
    // rfind with position 0 tests for a prefix. A start that fails over munged skips the test as a
    // lack of the host; any other failure is caught by the assertion after it.
    if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::string job =
        rp.submitAs(u, rp.jobFile(u, "cpus.cmd",
                                  "# @ executable = /bin/true\n# @ wall_clock_limit = 60\n"
                                  "# @ resources = ConsumableCpus(2)\n# @ queue\n"));
    ASSERT_FALSE(job.empty());
    // Three lines that must follow each other directly: the machine's own reason, the count of
    // machines with that reason, and the conclusion. The count is 1 because the cluster has one
    // machine.
    const std::string want = "Machine " + rp.host +
                             " does not have enough consumable resources.\n1 machine does not have enough "
                             "consumable resources.\nNo machine can be used to run this job step.\n";
    pool::CommandResult r;
    // The reason appears only after the scheduler has looked at the step, so the query is repeated
    // for at least 10 seconds. The text is searched for and not compared whole, as the banner and
    // the state line come before it.
    for (int i = 0; i < 100; ++i) {
        r = pool::run(rp, "cvq", {"-s", job + ".0"});
        if (r.out.find(want) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Step state                       : Idle\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

// ---- reasons a one-machine cluster does not give ---------------------------

struct Built {
    // The defaults describe an idle step with nothing recorded against it, which cvq answers with
    // "This step is waiting to be scheduled." A case therefore sets just the fields that make up
    // its reason.
    int state = Step::IDLE;
    // The reason bits the negotiator keeps on the step. Which of them count depends on `state`:
    // 0x20 on an idle step changes nothing in the output, while 0x40 on a Not Queued step gives
    // the group's queue limit.
    int flags = 0;
    int dstg_flags = 0;
    const char *dstg = nullptr;  // the record's data-staging expression
    std::vector<std::string> wait_list;
    const char *messages = "";
    int top_dog = 0;
    // The reservation asked for and, in the next field, the one the step is bound to. They lead to
    // different texts: the first says the reservation cannot be used, the second that the step
    // waits for it to become active.
    const char *requested = "";
    const char *bound = "";
    int64_t start_date = 0;
    // Not a property of the step: analysed() turns it into the global scheduler_is_api for the
    // length of one analysis.
    bool api = false;
};

// The negotiator's step (deleted) as a command decodes it from a job
// query's answer.
CvQueryStep *through_the_wire(cmStep *s) {
    // Takes ownership of `s`, which must not be used after the call. The decoded step lives on
    // after the original is deleted, so what the tests print comes from the answer and not from
    // the negotiator's object.
    CvQueryStep *q = testutil::as_answered(s, cmStep::ROUTE_JOB_QUERY);
    delete s;
    return q;
}

// What cvq -s prints of the negotiator's step (deleted) of job h.1 of
// user "ann", its record given the data-staging expression `dstg`.
std::string why_of(cmStep *s, const char *dstg = nullptr) {
    CvQueryStep *q = through_the_wire(s);
    Job *job = new Job();
    // The test holds a reference of its own so that the job outlives the record made from it; the
    // matching rel_ref comes after the record is freed.
    job->get_ref("test");
    job->set_id(string("h.1"));
    job->set_number(1);
    job->set_owner(string("ann"));
    job->addStep(q);
    _cvq_job *rec = Create_CVQ_JOB(job);
    // The expression is placed on the finished record by hand. It is a heap copy, so the record,
    // which is freed below, does not point at the caller's literal.
    if (dstg) rec->steps[0]->dstg_dependency = strdup(dstg);
    std::string out;
    {
        // cvq writes its output through the logging calls, so capturing the log at D_ALWAYS
        // collects what a user would see. The block ends the capture before the clean-up, and the
        // text has to be taken while the capture still exists.
        testutil::LogCapture log(D_ALWAYS, true);
        cvq_why_step(rec->steps[0]);
        out = log.text();
    }
    // Free_CVQ_JOB releases what the record holds and free() the record itself, so both are needed
    // and in this order.
    Free_CVQ_JOB(rec);
    free(rec);
    job->rel_ref("test");
    return out;
}

// The analysis of a negotiator step of user "ann", group "staff" and class
// "small" as cvq prints it after the step went through a job query's
// answer.
std::string analysed(const Built &b) {
    // Handed over to why_of() below, which deletes it; there is nothing to free here on return.
    cmStep *s = new cmStep();
    s->set_id(string("h.1.0"));
    s->set_number(0);
    s->set_state(b.state);
    s->setFlag(b.flags);
    // These names are what the expected texts quote, as in "Class = small" and "Group = staff".
    // The dependency is set for every case although none of them expects it in the output, which
    // shows that an expression alone is not reported as a reason.
    s->stepVars()->_step_class = "small";
    s->stepVars()->_group = "staff";
    s->stepVars()->_dependency = "(first == 0)";
    s->stepVars()->seldomPart()._dstg_flags = b.dstg_flags;
    s->stepVars()->_start_date = b.start_date;
    for (const std::string &w : b.wait_list) s->_preempt_wait_list.insert(string(w.c_str()));
    s->_schedule_messages = b.messages;
    // Fixed times, 3600 seconds apart, so the expected text can be formatted from the same
    // numbers. They are set for every step but show up only in the case that has negotiator
    // messages and a top dog mark.
    s->_considered_at = 1800000000;
    s->_top_dog_mark = b.top_dog;
    s->_top_dog_start_time = 1800003600;
    s->_requested_reservation_id = b.requested;
    s->_reservation_id = b.bound;
    // A global that the analysis reads, so it is set just before the call and cleared right after
    // it. Left at 1, it would put the notice about the external scheduler into the cases that
    // follow.
    scheduler_is_api = b.api ? 1 : 0;
    const std::string out = why_of(s, b.dstg);
    scheduler_is_api = 0;
    return out;
}

// Goes through the reasons one by one, each on a fresh step with the text expected in full. The
// table also holds cases where a bit must not speak: a not-queued bit on an idle step, and a hold
// that has nothing to do with consumable resources.
TEST(CvqWhyReasons, ThroughTheWireForm) {
    const std::string b = banner("h.1.0");
    const std::string idle = "Step state                       : Idle\n";
    const std::string nq = "Step state                       : Not Queued\n";
    struct Case {
        const char *what;
        Built step;
        std::string want;
    };
    // Takes a copy of the step, lets the function change it and returns it, so a case can be
    // written inside the constant table and name only the fields that differ from the defaults.
    auto with = [](Built x, auto f) {
        f(x);
        return x;
    };
    // A wanted text starts with the banner and, as a rule, the state line. The hold for consumable
    // resources is the exception, with a status sentence in place of that line. 0x80000000 is
    // written as unsigned and cast, because it does not fit a positive int.
    const Case cases[] = {
        {"no reason at all", Built{}, b + idle + "This step is waiting to be scheduled.\n"},
        {"job queue daemon down",
         with(Built{}, [](Built &x) { x.state = Step::NOTQUEUED, x.flags = 0x2000000; }),
         b + nq + "The Corv_schedd daemon of the machine that schedules this job step is down.\n"},
        {"max_jobs_scheduled", with(Built{}, [](Built &x) { x.flags = static_cast<int>(0x80000000u); }),
         b + idle +
             "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n"},
        {"class total tasks", with(Built{}, [](Built &x) { x.flags = 0x400; }),
         b + idle + "Class = small has reached the maximum number of total tasks allowed running.\n"},
        {"user total tasks in a class", with(Built{}, [](Built &x) { x.flags = 0x800; }),
         b + idle +
             "User = ann has reached the maximum number of total tasks allowed running in class small.\n"},
        {"maxjobs alone gives its reason", with(Built{}, [](Built &x) { x.flags = 0x8000000; }),
         b + idle + "User = ann has reached the maximum number jobs allowed running.\n"},
        {"a not-queued bit does not speak for an idle step", with(Built{}, [](Built &x) { x.flags = 0x20; }),
         b + idle + "This step is waiting to be scheduled.\n"},
        {"group maxqueued", with(Built{}, [](Built &x) { x.state = Step::NOTQUEUED, x.flags = 0x40; }),
         b + nq + "Group = staff has reached the maximum number of job steps allowed in the queue.\n"},
        {"user or group queue limit",
         with(Built{}, [](Built &x) { x.state = Step::NOTQUEUED, x.flags = 0x20000000; }),
         b + nq + "User = ann or Group = staff has reached the maximum number jobs allowed in the queue.\n"},
        {"data staging",
         with(Built{},
              [](Built &x) { x.state = Step::NOTQUEUED, x.dstg_flags = 0x4, x.dstg = "(stage_in == 0)"; }),
         b + nq +
             "This job step has a data staging dependency which is not yet resolved.\n"
             "The following data staging dependency expression is associated with this job step: (stage_in "
             "== 0)\n"},
        {"steps to preempt first",
         with(Built{},
              [](Built &x) {
                  // Two ids, to show that the waiting steps are listed one to a line behind a tab.
                  // They are given in ascending order, the order the expected text has them in.
                  x.wait_list = {"h.5.0", "h.6.1"};
              }),
         b + idle +
             "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n"
             "\th.5.0\n\th.6.1\n"},
        {"the API scheduler", with(Built{}, [](Built &x) { x.api = true; }),
         b +
             "\nThe configuration keyword SCHEDULER_TYPE is set to API. cvq -s analysis may not be able to "
             "provide "
             "valid diagnostic information when an External Scheduler is used.\n\n" +
             idle + "This step is waiting to be scheduled.\n"},
        {"the negotiator's messages of a top dog",
         with(Built{}, [](Built &x) { x.messages = "Not enough free machines.", x.top_dog = 1; }),
         b + idle + "Considered for scheduling at     : " + NLS_Time_r(1800000000).chars() +
             "\nTop dog estimated start time     : " + NLS_Time_r(1800003600).chars() +
             "\n\nNot enough free machines.\n"},
        {"a requested reservation", with(Built{}, [](Built &x) { x.requested = "h.3.r"; }),
         b + idle +
             "Requested reservation ID         : h.3.r\nThe reservation does not exist or cannot be used by "
             "the "
             "step due to permission or resource type mismatch related to Vel Quon.\n"},
        {"a bound reservation", with(Built{}, [](Built &x) { x.bound = "h.4.r"; }),
         b + idle +
             "Reservation ID                   : h.4.r\nThe step can only start after the reservation "
             "becomes "
             "active.\n"},
        {"deferred to a past date",
         with(Built{}, [](Built &x) { x.state = Step::DEFERRED, x.start_date = 1000; }),
         b + "Step state                       : Deferred\n"
             "The cvq command is unable to determine the reason why this job step is in this state.\n"},
        {"held for consumable resources",
         with(Built{}, [](Built &x) { x.state = Step::HOLD, x.flags = 0x8000; }),
         b + "The status of job step is : System Hold\n\nThe ENFORCE_RESOURCE_SUBMISSION keyword is true. "
             "\nThis job "
             "step does not have the required consumable resources defined in either the\nresources or "
             "node_resources "
             "job command file keywords.\n\nIssue the cvmodify -k command to define the required consumable "
             "resources "
             "for those keywords.\n\n"},
        {"a system hold of another kind",
         with(Built{}, [](Built &x) { x.state = Step::HOLD, x.flags = 0x8; }),
         b + "Step state                       : System Hold\n" + kNotWaiting},
    };
    // EXPECT and not ASSERT, so one wrong text does not hide the result of the cases after it;
    // `what` names the case that failed.
    for (const Case &c : cases) EXPECT_EQ(analysed(c.step), c.want) << c.what;
}

// A scale-across step seen on a local cluster of a scale-across set points
// to the main cluster and says nothing more; on a cluster outside such a
// set the same step is analysed as any other.
TEST(CvqWhyReasons, AScaleAcrossStepOnALocalCluster) {
    // mkdtemp writes the chosen name over the X characters, so this has to be an array that can be
    // modified and not a pointer to a literal.
    char tmpl[] = "/tmp/cv_why_sa.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Writes both configuration files anew and loads them, with `clusters` as the one part that
    // changes. It must run before the step is analysed, because why_of() is given no configuration
    // and works with what was loaded last.
    auto read = [&](const std::string &clusters) {
        pool::write_file(dir + "/corv.admin",
                         "default: type = class\ndefault: type = user\ndefault: type = group\n"
                         "cmA: type = machine\n    central_manager = true\n" +
                             clusters);
        pool::write_file(dir + "/corv.conf", "ADMIN_FILE = corv.admin\nNEGOTIATOR_STREAM_PORT = 9700\n");
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, "cmA", 1), 0) << why.chars();
    };
    // Builds a new step for each call, since why_of() deletes the one it is given. The step is
    // marked both by its cluster option and by its flag.
    auto analyse = [] {
        cmStep *s = new cmStep();
        s->set_id(string("h.1.0"));
        s->set_state(Step::IDLE);
        s->stepVars()->seldomPart()._cluster_option = "scale_across";
        s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        return why_of(s);
    };
    const std::string head = banner("h.1.0") + "Step state                       : Idle\n";
    // Cluster a is the local one and accepts scale-across jobs, while b is marked as the main one.
    // The message must therefore name b, not the cluster the command runs on.
    read(
        "a: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n"
        "b: type = cluster\n    main_scale_across_cluster = true\n");
    EXPECT_EQ(analyse(),
              head + "This is a scale-across step: look on the main cluster b for more information.\n");
    // Without any cluster stanza the same step gets the ordinary answer. Loading this plain
    // configuration last also keeps the scale-across set from reaching tests that run later.
    read("");
    EXPECT_EQ(analyse(), head + "This step is waiting to be scheduled.\n");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The node section of a running parallel step of two tasks on two
// machines with -x, from a negotiator step through the wire form: one
// node, its two hosts with their states, the master task and the task with
// one instance on each machine.
TEST(CvqLongParallel, TheNodeSectionWithX) {
    cmMachine *m1 = new cmMachine(), *m2 = new cmMachine();
    m1->init(string("m1.example.com"));
    m2->init(string("m2.example.com"));
    // The test keeps its own reference to both machines, so that they outlive the negotiator step,
    // which through_the_wire() deletes, and it gives them back at the very end.
    m1->get_ref("test");
    m2->get_ref("test");
    cmStep *s = new cmStep();
    s->set_id(string("h.2.0"));
    s->set_state(Step::RUNNING);
    s->set_stepType(1);
    s->stepVars()->_blocking = 0;
    Node *n = new Node();
    n->set_name(string("workers"));
    // The lower and the upper bound, shown as Node minimum and Node maximum. Node actual comes out
    // as 2 as well, from the two machines added below.
    n->set_instances(2, 2);
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    master->set_executable(string("/bin/poe"));
    Task *work = new Task();
    work->set_executable(string("/bin/work"));
    work->set_arguments(string("-n 2"));
    n->addTask(master);
    n->addTask(work);
    // One task on each machine, which gives the work task its two instances. They are numbered
    // after the master: the master is instance 0 on m1, then come m1:1 and m2:2.
    n->addMachine(m1, 1);
    n->addMachine(m2, 1);
    s->addNode(n);
    CvQueryStep *q = through_the_wire(s);
    // Only the first machine gets a status, and it is added after the step was decoded. The
    // listing must show m1 as RUNNING and fall back to IDLE for m2, for which no status is known.
    q->addMachineStatus("m1.example.com")->state(Status::SOME_RUNNING);
    Job *job = new Job();
    job->get_ref("test");
    job->set_id(string("h.2"));
    job->set_number(2);
    job->addStep(q);
    _cvq_job *rec = Create_CVQ_JOB(job);
    // Stands for the -x option. It is a global, so it is put back to 0 after the listing to keep
    // later tests from printing in this form.
    schedd_query = 1;
    std::string out;
    {
        testutil::LogCapture log(D_ALWAYS, true);
        DisplayStepLong(4, rec->steps[0], 2, job);
        out = log.text();
    }
    schedd_query = 0;
    const std::string dashes(80, '-');
    // The Cluster Option line is the last one before the node section. Cutting the output there
    // lets the section be compared whole to its end, while the general part above is checked for a
    // few lines only.
    const size_t at = out.find("     Cluster Option: \n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("          Step Type: General Parallel\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" User Space Windows: 0\n"), std::string::npos) << out;
    // A parallel step has no command line in the general part; its executables are shown with the
    // tasks.
    EXPECT_EQ(out.find("                Cmd: "), std::string::npos) << out;
    // Allocated hosts appear under their full names and task instances under the short ones, so
    // m1.example.com becomes m1:0.
    EXPECT_EQ(out.substr(at),
              "     Cluster Option: \n" + dashes +
                  "\nNode\n----\n\n"
                  "   Name            : workers\n   Requirements    : \n   Preferences     : \n"
                  "   Node minimum    : 2\n   Node maximum    : 2\n   Node actual     : 2\n"
                  "   Allocated Hosts : m1.example.com:RUNNING:-1\n"
                  "                   + m2.example.com:IDLE:-1\n"
                  "\n   Master Task\n   -----------\n\n      Executable   : /bin/poe\n      Exec Args    : \n"
                  "      Num Task Inst: 1\n      Task Instance: m1:0,\n"
                  "\n   Task\n   ----\n\n      Num Task Inst: 2\n      Task Instance: m1:1,\n"
                  "      Task Instance: m2:2,\n" +
                  dashes + "\n");
    Free_CVQ_JOB(rec);
    free(rec);
    job->rel_ref("test");
    m1->rel_ref("test");
    m2->rel_ref("test");
}

// The long listing's Recurring line of a negotiator step that went through
// a job query's answer: True only for a step marked recurring.
TEST(CvqLongRecurring, TheRecurringMarkReachesTheListing) {
    // Both values run with the same reservation id, so the id, even in the form h.9.r.2, cannot be
    // what decides the Recurring line; the mark alone does.
    for (bool recurring : {false, true}) {
        SCOPED_TRACE(recurring ? "recurring" : "not recurring");
        cmStep *s = new cmStep();
        s->set_id(string("h.3.0"));
        s->set_number(0);
        s->set_state(Step::IDLE);
        s->_reservation_id = "h.9.r.2";
        s->_recurring_step = recurring;
        CvQueryStep *q = through_the_wire(s);
        // Checks the decoded step before the listing is made, which tells a mark lost on the wire
        // apart from one that the listing prints wrongly.
        EXPECT_EQ(q->_recurring, recurring ? 1 : 0);
        Job *job = new Job();
        job->get_ref("test");
        job->set_id(string("h.3"));
        job->set_number(3);
        job->addStep(q);
        _cvq_job *rec = Create_CVQ_JOB(job);
        std::string out;
        {
            testutil::LogCapture log(D_ALWAYS, true);
            DisplayStepLong(4, rec->steps[0], 2, job);
            out = log.text();
        }
        EXPECT_NE(out.find("     Reservation ID: h.9.r.2"), std::string::npos) << out;
        // The newline belongs to the match, so the value has to be the whole rest of the line.
        EXPECT_NE(out.find(std::string("          Recurring: ") + (recurring ? "True" : "False") + "\n"),
                  std::string::npos)
            << out;
        Free_CVQ_JOB(rec);
        free(rec);
        job->rel_ref("test");
    }
}

}  // namespace
