// cvq against a real negotiator and job queue daemon, with jobs submitted
// by the real cvsubmit: one idle, one held, a three-step job whose later
// steps depend on the first (not queued until it ends) and one of a long
// class name. The job queue daemon does not start steps yet, so a running
// step is shown by a pool of its own where this test plays the job queue
// daemon and the execution daemon: the negotiator schedules the step on
// the reported machine, its start order is acknowledged and the step is
// reported started (JobStarted), as a job queue daemon reports it.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <thread>

#include "CommandRun.h"
#include "CvqRunningPool.h"
#include "PoolPeers.h"
#include "ScheddPool.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/TestUser.h"
#include "tests/support/answer_testutil.h"

namespace {

const char kHeading[] =
    "Id                       Owner      Submitted   ST PRI Class        Running On \n"
    "------------------------ ---------- ----------- -- --- ------------ -----------\n";
const char kDate[] = "[ 1]\\d/\\d[ \\d] \\d\\d:\\d\\d";
const char kLongName[] = "longclass_job_name_30_chars_ab";  // 30 characters

class Cvq : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pool = new pool::ScheddPool;
        why = pool->startMunge();
        if (!why.empty()) return;
        pool->writeScheddConfig("NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n", true);
        std::string admin = pool::read_file(pool->dir + "/corv.admin");
        pool::write_file(pool->dir + "/corv.admin", admin + "a_very_long_class_name: type = class\n");
        cm = &pool->start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                          {"-f", "-c", pool->dir + "/comm"});
        if (!pool::Pool::waitPort(pool->port("NEGOTIATOR_STREAM_PORT")) || !(schedd = pool->startSchedd()))
            why = "the daemons did not start";
        setenv("CORV_CONFIG", (pool->dir + "/corv.conf").c_str(), 1);
        if (!why.empty()) return;
        host = pool::Pool::hostname();
        short_host = host.substr(0, host.find('.'));
        idle = submit("# @ job_name = idlejob\n# @ executable = /bin/true\n# @ queue\n");
        held = submit("# @ job_name = heldjob\n# @ executable = /bin/true\n# @ queue\n");
        chain = submit(
            "# @ job_name = chain\n# @ executable = /bin/true\n# @ step_name = first\n# @ queue\n"
            "# @ step_name = second\n# @ dependency = (first == 0)\n# @ queue\n"
            "# @ step_name = third\n# @ dependency = (first == 0)\n# @ queue\n");
        longclass = submit("# @ job_name = " + std::string(kLongName) +
                           "\n# @ executable = /bin/true\n"
                           "# @ class = a_very_long_class_name\n# @ queue\n");
        if (idle.empty() || held.empty() || chain.empty() || longclass.empty()) {
            why = "a submission failed";
            return;
        }
        pool::CommandResult r = pool::run(*pool, "cvhold", {held + ".0"});
        if (r.status != 0) why = "cvhold failed: " + r.out;
        // The negotiator takes the jobs from the job queue daemon a little
        // after their submission: wait until it holds all six steps, the
        // held one held.
        const std::string held_line = held + ".0!H\n";
        r = cvq({"-r", "%id", "%st"}, [&](const std::string &o) {
            return std::count(o.begin(), o.end(), '\n') == 6 && o.find(held_line) != std::string::npos;
        });
        if (why.empty() && r.out.find(held_line) == std::string::npos)
            why = "the negotiator did not list the jobs: " + r.out;
    }
    static void TearDownTestSuite() {
        delete pool;
        pool = nullptr;
    }
    void SetUp() override {
        if (!why.empty()) GTEST_SKIP() << why;
    }

    static std::string submit(const std::string &jcf) {
        pool::write_file(pool->dir + "/job.cmd", jcf);
        pool::CommandResult r = pool::run(*pool, "cvsubmit", {pool->dir + "/job.cmd"});
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex("The job \"(\\S+)\""))) return "";
        return m[1].str();
    }

    // cvq's output once `pred` holds of it (or the last one after about
    // five seconds).
    template <class P>
    static pool::CommandResult cvq(const std::vector<std::string> &args, P pred,
                                   const std::string &user = "") {
        pool::CommandResult r;
        for (int i = 0; i < 100; ++i) {
            r = pool::run(*pool, "cvq", args, "", user);
            if (pred(r.out)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
    static pool::CommandResult cvq(const std::vector<std::string> &args) {
        return cvq(args, [](const std::string &o) { return o.find("job step(s)") != std::string::npos; });
    }

    // The row of a step id text in a listing ("" when none).
    static std::string row(const std::string &out, const std::string &id) {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(id + " ", 0) == 0) return l;
        return "";
    }
    static std::string sid(const std::string &job, int step) {
        std::string h = job.substr(0, job.rfind('.'));
        return h.substr(0, h.find('.')) + job.substr(job.rfind('.')) + "." + std::to_string(step);
    }
    static std::string padded(const std::string &s, size_t n) {
        return s + std::string(n > s.size() ? n - s.size() : 0, ' ');
    }

    static pool::ScheddPool *pool;
    static pool::Daemon *cm;
    static pool::Daemon *schedd;
    static std::string why, host, short_host, idle, held, chain, longclass;
};
pool::ScheddPool *Cvq::pool;
pool::Daemon *Cvq::cm;
pool::Daemon *Cvq::schedd;
std::string Cvq::why, Cvq::host, Cvq::short_host, Cvq::idle, Cvq::held, Cvq::chain, Cvq::longclass;

TEST_F(Cvq, StandardListing) {
    pool::CommandResult r = cvq({});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind(kHeading, 0), 0u) << r.out;
    // Rows in rank order: the idle steps (older jobs first), the held one,
    // then those not queued.
    struct Want {
        std::string id;
        const char *st;
        const char *cls;
        std::string on;
    };
    const Want want[] = {
        {sid(idle, 0), "I ", "No_Class    ", ""},      {sid(chain, 0), "I ", "No_Class    ", ""},
        {sid(longclass, 0), "I ", "a_very_long_", ""}, {sid(held, 0), "H ", "No_Class    ", ""},
        {sid(chain, 1), "NQ", "No_Class    ", ""},     {sid(chain, 2), "NQ", "No_Class    ", ""},
    };
    std::vector<std::string> lines;
    std::istringstream in(r.out.substr(sizeof kHeading - 1));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    size_t last = 0;
    for (const Want &w : want) {
        std::string got = row(r.out, padded(w.id, 24).substr(0, 24));
        std::regex re(padded(w.id, 24) + " root       " + kDate + " " + w.st + " 50  " + w.cls + " " + w.on +
                      " *");
        EXPECT_TRUE(std::regex_match(got, re)) << "'" << got << "'\n" << r.out;
        size_t at = r.out.find(padded(w.id, 24) + " ");
        EXPECT_GT(at, last) << w.id;  // idle before held before not queued
        last = at;
    }
    EXPECT_TRUE(
        r.out.find("\n\n6 job step(s) in queue, 5 waiting, 0 pending, 0 running, 1 held, 0 preempted\n") !=
        std::string::npos)
        << r.out;
}

TEST_F(Cvq, LongListingHasEveryStepOnceInTheAnswersOrderAndTheSummary) {
    // The long listing prints each job as it is received: every step of
    // every job gets its block once, the steps of a job in their order, and
    // the summary counts them all.
    pool::CommandResult r = cvq({"-l"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string steps[] = {idle + ".0",  held + ".0",  chain + ".0",
                                 chain + ".1", chain + ".2", longclass + ".0"};
    for (const std::string &id : steps) {
        const std::string head = "===== Job Step " + id + " =====\n";
        const size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << id << "\n" << r.out;
        EXPECT_EQ(r.out.find(head, at + 1), std::string::npos) << id;
        EXPECT_NE(r.out.find("        Job Step Id: " + id + "\n", at), std::string::npos) << id;
    }
    EXPECT_LT(r.out.find("Job Step " + chain + ".0 "), r.out.find("Job Step " + chain + ".1 "));
    EXPECT_LT(r.out.find("Job Step " + chain + ".1 "), r.out.find("Job Step " + chain + ".2 "));
    const std::string tail =
        "\n6 job step(s) in queue, 5 waiting, 0 pending, 0 running, 1 held, 0 preempted\n";
    ASSERT_NE(r.out.rfind(tail), std::string::npos) << r.out;
    EXPECT_EQ(r.out.size() - r.out.rfind(tail), tail.size()) << "the summary comes last\n" << r.out;
}

TEST_F(Cvq, TheLongListingPrintsWhatTheWholeAnswerHolds) {
    // The long listing asks the negotiator only for the fields it reads;
    // the analysis with -l gets every field. The step's block must be the
    // same from both, for a step that sets every value the block prints.
    const std::string rich = submit(
        "# @ job_name = richjob\n# @ executable = /bin/true\n# @ arguments = one two\n"
        "# @ comment = a comment\n# @ account_no = acct7\n# @ notify_user = someone@example.com\n"
        "# @ notification = error\n# @ environment = A=1;B=2\n# @ input = /dev/null\n"
        "# @ output = /dev/null\n# @ error = /dev/null\n# @ initialdir = /tmp\n# @ shell = /bin/sh\n"
        "# @ cpu_limit = 100,90\n# @ data_limit = 2gb,1gb\n# @ core_limit = 10mb\n"
        "# @ file_limit = 1gb\n# @ rss_limit = 500mb\n# @ stack_limit = 8mb\n# @ as_limit = 4gb\n"
        "# @ nproc_limit = 100\n# @ memlock_limit = 64kb\n# @ locks_limit = 50\n"
        "# @ nofile_limit = 1024\n# @ job_cpu_limit = 200\n# @ wall_clock_limit = 1:00:00\n"
        "# @ ckpt_time_limit = 300\n# @ checkpoint = yes\n# @ ckpt_dir = /tmp/ckptdir\n"
        "# @ ckpt_file = myckpt\n# @ ckpt_execute_dir = /tmp\n# @ restart = no\n"
        "# @ image_size = 1000\n# @ requirements = (Memory > 1)\n"
        "# @ preferences = (Memory > 2)\n# @ user_priority = 70\n# @ resources = ConsumableCpus(1)\n"
        "# @ bulkxfer = yes\n# @ large_page = y\n# @ smt = yes\n# @ env_copy = all\n# @ queue\n");
    ASSERT_NE(rich, "");
    const std::string id = sid(rich, 0);
    pool::CommandResult l = cvq({"-l", id});
    pool::CommandResult whole = cvq({"-l", "-s", id}, [](const std::string &o) {
        return o.find("===== EVALUATIONS FOR JOB STEP") != std::string::npos;
    });
    // The -r and -f rows come from the same records, through the same
    // field list.
    pool::CommandResult raw = cvq({"-r", "%jn", "%a", "%p", "%id", id});
    pool::CommandResult wide = cvq({"-f", "%jn", "%a", "%p", id});
    // The job goes again, so that the other listings see the fixture's
    // six steps.
    pool::run(*pool, "cvcancel", {rich});
    cvq({"-r", "%id"}, [](const std::string &o) { return std::count(o.begin(), o.end(), '\n') == 6; });
    ASSERT_EQ(l.status, 0) << l.err;
    const size_t end = l.out.find("\n1 job step(s) in query");
    const size_t whole_end = whole.out.find("===== EVALUATIONS FOR JOB STEP");
    ASSERT_NE(end, std::string::npos) << l.out;
    ASSERT_NE(whole_end, std::string::npos) << whole.out;
    const std::string block = l.out.substr(0, end + 1);
    EXPECT_EQ(block, whole.out.substr(0, whole_end));
    // The values are really there (not both empty).
    for (const char *line : {"     Cpu Hard Limit: 100 seconds", "    Data Soft Limit: 1073741824 bytes",
                             "  Nofile Hard Limit: 1024", "            Comment: a comment",
                             "            Account: acct7", "    Checkpoint File: /tmp/ckptdir/myckpt",
                             "               Args: one two", "      User Priority: 70"})
        EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
    EXPECT_EQ(raw.out, "richjob!acct7!70!" + id + "\n") << raw.err;
    EXPECT_NE(wide.out.find("\nrichjob              acct7    70 \n"), std::string::npos) << wide.out;
}

TEST_F(Cvq, UserSelectionSaysInQuery) {
    pool::CommandResult r = cvq({"-u", "root"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("6 job step(s) in query, 5 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"),
              std::string::npos)
        << r.out;
    r = cvq({"-u", "nobody"}, [](const std::string &) { return true; });
    EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n");
}

TEST_F(Cvq, JobQueueDaemonListingHasTheJobCpuColumn) {
    pool::CommandResult r =
        cvq({"-x"}, [](const std::string &o) { return o.find("in queue") != std::string::npos; });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        r.out.rfind("Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
                    "----------------- --------- ----------- -- --- -------- ---------- -------------\n",
                    0),
        0u)
        << r.out;
    // The rows of the job queue daemon in its order (job number, then
    // step) and one summary line of the totals. The daemon keeps no hold
    // of its own yet: the central manager's hold is not in its answer.
    std::vector<std::string> order;
    for (const std::string &j : {idle, held, chain, longclass}) {
        const int steps = j == chain ? 3 : 1;
        for (int i = 0; i < steps; ++i) {
            const std::string id = sid(j, i);
            const std::string cls = j == longclass ? "a_very_l" : "No_Class";
            EXPECT_TRUE(std::regex_match(
                row(r.out, id), std::regex(padded(id, 17) + " root      " + kDate + " [IH]  50  " + cls +
                                           "            none recorded")))
                << "'" << row(r.out, id) << "'\n"
                << r.out;
            order.push_back(id);
        }
    }
    size_t last = 0;
    for (const std::string &id : order) {
        size_t at = r.out.find("\n" + padded(id, 17) + " ");
        EXPECT_GT(at, last) << id;
        last = at;
    }
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "\n\n6 job step\\(s\\) in queue, \\d waiting, 0 pending, 0 running, \\d held, 0 preempted\n$")))
        << r.out;
}

TEST_F(Cvq, CustomAndRawListings) {
    pool::CommandResult r = cvq({"-f", "%id", "%o", "%st", "%jn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Step Id                  Owner       ST Job Name            \n"
                          "------------------------ ----------- -- --------------------\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(row(r.out, sid(chain, 0)), padded(sid(chain, 0), 24) + " root        I  chain               ");
    EXPECT_EQ(row(r.out, sid(chain, 1)), padded(sid(chain, 1), 24) + " root        NQ chain               ");

    auto raw = [](const std::string &o) { return o.find('!') != std::string::npos; };
    r = cvq({"-r", "%id", "%st"}, raw);
    EXPECT_EQ(r.status, 0);
    const std::string h = idle.substr(0, idle.rfind('.'));
    EXPECT_NE(r.out.find(h + idle.substr(idle.rfind('.')) + ".0!I\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(held + ".0!H\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("job step(s)"), std::string::npos) << r.out;

    // An empty value leaves two "!" side by side; the host keeps its domain.
    r = cvq({"-r", "%jn", "%sn", "%h", "%c"}, raw);
    EXPECT_NE(r.out.find("idlejob!!!No_Class\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chain!second!!No_Class\n"), std::string::npos) << r.out;
}

TEST_F(Cvq, JobCommandFilesFromTheJobQueueDaemon) {
    pool::CommandResult r =
        cvq({"-x", "-d", chain}, [](const std::string &o) { return o.find("=====") != std::string::npos; });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "================== Job " + chain +
                  " ==================\n# @ job_name = chain\n# @ executable = /bin/true\n"
                  "# @ step_name = first\n# @ queue\n# @ step_name = second\n# @ dependency = (first == 0)\n"
                  "# @ queue\n# @ step_name = third\n# @ dependency = (first == 0)\n# @ queue\n");
}

TEST_F(Cvq, PreemptionHistory) {
    pool::CommandResult r =
        cvq({"-p", idle + ".0"}, [](const std::string &o) { return o.find("Event") != std::string::npos; });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              sid(idle, 0) +
                  ":\n"
                  "Event Time        Preemptor                                                        "
                  "Preemptor End  ST\n"
                  "----- ----------- ---------------------------------------------------------------- "
                  "-------------- --\n"
                  "\n\n1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

TEST_F(Cvq, WideColumnsShowTheWholeClassName) {
    pool::CommandResult r = cvq({"-W"});
    EXPECT_EQ(r.status, 0);
    std::string got = row(r.out, sid(longclass, 0));
    EXPECT_NE(got.find(" a_very_long_class_name "), std::string::npos) << r.out;
    // The Class column is as wide as its widest entry, its dashes too.
    EXPECT_NE(r.out.find(" Class                  Running On \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ---------------------- -----------\n"), std::string::npos) << r.out;
}

// -b lists machine-line steps only, under its own columns and "_" lines;
// the other steps still count in the summary.
TEST_F(Cvq, MachineLineListingCountsEveryStep) {
    pool::CommandResult r = cvq({"-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Id                       Owner      Submitted   CV VQ PT Partition        Size  \n"
              "________________________ __________ ___________ __ __ __ ________________ ______\n"
              "\n6 job step(s) in queue, 5 waiting, 0 pending, 0 running, 1 held, 0 preempted\n");
}

// The standard listing asks for the fields it prints only; the values of
// every step it lists are those of a whole answer.
TEST_F(Cvq, AFilteredAnswerHoldsTheRowsOfAWholeOne) {
    auto values = [](bool filtered) {
        std::vector<std::string> out;
        CvQueryJobs q;
        q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
        if (filtered)
            for (int code : {22001, 22003, 22041, 22042, 22027, 18001, 18004, 22047, 22014, 40001,
                             40002, 40006, 40152, 40160, 40005, 42001, 42024, 42053, 40130, 69001,
                             69002, 58001, 58012, 65001, 65002, 65003, 65004, 40172, 40132})
                q.request().specifications.insert(code);
        int count = 0, err = 0;
        for (Job *j = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); j; j = q.nextObj()) {
            UiLink<Step> *c;
            for (Step *s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
                CvQueryStep *qs = dynamic_cast<CvQueryStep *>(s);
                StepMachineCursor mc;
                CvMachine *m = s->getFirstMachine(mc);
                std::string v = std::string(j->id().chars()) + "|" + j->owner().chars() + "|" +
                                std::to_string(j->queueDate()) + "|" + s->id().chars() + "|" +
                                std::to_string(s->number()) + "|" + std::to_string(qs ? qs->state() : -9) +
                                "|" + std::to_string(qs ? qs->_flags : -9) + "|" +
                                std::to_string(qs ? qs->_q_sysprio : -9) + "|" +
                                qs->stepVars()->_step_class.chars() + "|" +
                                std::to_string(qs->stepVars()->_user_priority) + "|" +
                                (m ? m->name().chars() : "") + "|" + j->name().chars();
                out.push_back(v);
            }
        }
        return out;
    };
    std::vector<std::string> whole = values(false), filtered = values(true);
    EXPECT_EQ(whole.size(), 6u);
    EXPECT_EQ(filtered, whole);
}

TEST_F(Cvq, LongJobNamesAreCutOnlyInTheFormattedListing) {
    pool::CommandResult r = cvq({"-f", "%jn"});
    EXPECT_NE(r.out.find("\nlongclass_job_name_3\n"), std::string::npos) << r.out;
    r = cvq({"-W", "-f", "%jn"});
    EXPECT_NE(r.out.find("\n" + std::string(kLongName) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + std::string(30, '-') + "\n"), std::string::npos) << r.out;
    r = cvq({"-r", "%jn"}, [](const std::string &o) { return o.find(kLongName) != std::string::npos; });
    EXPECT_NE(r.out.find(std::string(kLongName) + "\n"), std::string::npos) << r.out;
}

// The job queue daemon's selections: by class and by step id its answer
// holds only the chosen steps of a job; by user whole jobs.
TEST_F(Cvq, TheJobQueueDaemonSelectsJobsAndSteps) {
    auto rows = [](const std::string &out) {
        std::vector<std::string> ids;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(short_host + ".", 0) == 0) ids.push_back(l.substr(0, l.find(' ')));
        return ids;
    };
    auto done = [](const std::string &o) { return o.find("job step(s)") != std::string::npos; };
    pool::CommandResult r = cvq({"-x", "-c", "a_very_long_class_name"}, done);
    EXPECT_EQ(rows(r.out), std::vector<std::string>{sid(longclass, 0)}) << r.out;
    r = cvq({"-x", chain + ".1", held}, done);
    EXPECT_EQ(rows(r.out), (std::vector<std::string>{sid(held, 0), sid(chain, 1)})) << r.out;
    r = cvq({"-x", "-u", "root"}, done);
    EXPECT_EQ(rows(r.out).size(), 6u) << r.out;
    r = cvq({"-x", "-u", "nobody"}, [](const std::string &) { return true; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n");
    // The central manager's selections give the same steps.
    r = cvq({"-c", "a_very_long_class_name"}, done);
    EXPECT_EQ(rows(r.out), std::vector<std::string>{sid(longclass, 0)}) << r.out;
    r = cvq({chain + ".1"}, done);
    EXPECT_EQ(rows(r.out), std::vector<std::string>{sid(chain, 1)}) << r.out;
}

// A request naming thousands of steps (most of them not in the queue) is
// answered like a short one, by the negotiator and by the job queue daemon.
TEST_F(Cvq, ARequestNamingThousandsOfStepsIsAnswered) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back(short_host + "." + std::to_string(900000 + i) + ".0");
    names.push_back(chain + ".1");
    names.push_back(idle + ".0");
    auto done = [](const std::string &o) { return o.find("job step(s)") != std::string::npos; };
    for (bool from_schedd : {false, true}) {
        SCOPED_TRACE(from_schedd ? "-x" : "the negotiator");
        std::vector<std::string> args = names;
        if (from_schedd) args.insert(args.begin(), "-x");
        pool::CommandResult r = cvq(args, done);
        EXPECT_NE(row(r.out, sid(idle, 0)), "") << r.out;
        EXPECT_NE(row(r.out, sid(chain, 1)), "") << r.out;
        EXPECT_EQ(row(r.out, sid(chain, 0)), "") << r.out;
        EXPECT_NE(r.out.find("2 job step(s) in query"), std::string::npos) << r.out;
    }
}

// The job queue daemon answers a request whose user is the connection's
// authenticated user (or unnamed); one that names another user gets the end
// marker alone.
TEST_F(Cvq, TheJobQueueDaemonAnswersOnlyTheAuthenticatedUser) {
    for (const char *user : {"", "root", "someone_else"}) {
        CvQueryJobs q;
        q.request().user_name = user;
        q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
        int count = 0, err = 0;
        Job *j = q.getObjs(CV_DAEMON_SCHEDD, nullptr, &count, &err);
        if (std::string(user) == "someone_else") {
            EXPECT_EQ(j, nullptr);
            EXPECT_EQ(err, CvQuery::NOTHING_TO_REPORT);
        } else {
            EXPECT_NE(j, nullptr) << user;
            EXPECT_EQ(count, 4) << user;
        }
    }
}

// cvq sets the cluster selection itself: a value left in the environment
// does not redirect its requests.
TEST_F(Cvq, ACallersClusterListDoesNotRedirectTheQuery) {
    pool::CommandResult r = pool::run(*pool, "cvq", {}, "", "", {"CV_CLUSTER_LIST=elsewhere"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("job step(s) in queue"), std::string::npos) << r.out;
}

// A job queue daemon the negotiator reports up that does not answer is
// named, and the command's result says so.
TEST_F(Cvq, ZAJobQueueDaemonThatDoesNotAnswerIsNamed) {
    pool::ScheddPool::kill9(*schedd);
    pool::CommandResult r = pool::run(*pool, "cvq", {"-x"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The host is the negotiator's name of the daemon's machine; the line
    // before says why, with the port.
    const std::string name = "(" + host + "|" + pool::loopback_peer_name() + ")";
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "^cvq: 2512-990 Cannot connect to Corv_schedd on host " + name + " port " +
            std::to_string(pool->scheddPort()) +
            ": Connection refused\\.\n"
            "cvq: 2512-301 An error occurred while receiving data from the Corv_schedd daemon on host " +
            name + "\\.\n")))
        << r.out;
}

TEST_F(Cvq, ZOnlyTheNegotiatorStopped) {
    // Last: the negotiator is stopped for good.
    pool::Pool::stop(*cm);
    pool::CommandResult r = pool::run(*pool, "cvq", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find(
            "cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon on host "),
        std::string::npos)
        << r.out << r.err;
}

}  // namespace

namespace {

TEST(CvqRunning, ARunningStepShowsItsMachine) {
    pool::CvqRunningPool p;
    const std::string why = p.start("client.7.0");
    if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "") << pool::read_file(p.pool.dir + "/log/NegotiatorLog");
    pool::CommandResult r = pool::run(p.pool, "cvq", {});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string on = p.machine.substr(0, p.machine.find('.'));
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nclient\\.7\\.0 {15}root {7}[ 1]\\d/\\d[ \\d] \\d\\d:\\d\\d R  50  batch {8}" +
                          on + " *\n")))
        << r.out;
    EXPECT_NE(r.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << r.out;
    r = pool::run(p.pool, "cvq", {"-r", "%id", "%st", "%h"});
    EXPECT_EQ(r.out, "client.7.0!R!" + p.machine + "\n");
}

}  // namespace

namespace {

// What the negotiator's step carries in a job query's answer, and only
// there.
TEST(CvqWire, TheNegotiatorsStepInAJobQueryAnswer) {
    cmStep *s = new cmStep();
    s->set_id(string("h.1.0"));
    s->set_state(Step::RUNNING);
    s->setFlag(cmStep::SF_USER_HOLD | cmStep::SF_ORDERED);
    s->_sysprio = 77;
    s->_preempt_history = "Preempted#t#p#e#R\n";
    cmMachine *m = new cmMachine();
    m->init(string("m1.example.com"));
    m->get_ref("test");
    s->addMachine(m);
    for (unsigned flag : {0x3100001fu, 0x32000019u}) {
        std::unique_ptr<CvQueryStep> answered(testutil::as_answered(s, flag));
        CvQueryStep &q = *answered;
        EXPECT_EQ(q.state(), Step::RUNNING);
        const bool query = flag == 0x3100001fu;
        EXPECT_EQ(q._flags, query ? 0x14 : 0) << std::hex << flag;
        EXPECT_EQ(q._q_sysprio, query ? 77 : 0);
        EXPECT_EQ(std::string(q._preempt_history.chars()), query ? "Preempted#t#p#e#R\n" : "");
        EXPECT_EQ(q._assigned_machines.size(), query ? 1 : 0);
    }
    delete s;
    m->rel_ref("test");
}

}  // namespace
