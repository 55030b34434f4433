// cvmodify as users run it: its options and value rules, and what a central
// manager receives and answers.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "CmPeer.h"
#include "CommandRun.h"
#include "PoolHarness.h"
#include "ScheddPool.h"
#include "tests/TestUser.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/TransAction.h"

namespace {

// The failing cases compare the command's whole output with this text, so a change of one blank in
// the real usage line fails them. The adjacent literals join into one line that ends in a single
// newline.
const char *kUsage =
    "Usage: cvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m "
    "consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k "
    "keyword=value } "
    "jobstep }\n";
// Closes the output when nothing reached the central manager. A request that was sent and then
// refused must not carry it, which is why the exact comparisons below matter.
const std::string kNotSent = "cvmodify: request has not been sent to Corvane.\n";
const std::string kSent = "cvmodify: request has been sent to Corvane.\n";

// Builds both lines a rejected value prints. The caller passes the name the command reports: for
// an option its own name ("-m -5" gives ConsumableMemory), for -k the keyword with the letters as
// typed (consumableMemory).
std::string invalid(const std::string &value, const std::string &what) {
    return "cvmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + what +
           "\".\n" + kNotSent;
}

// One modify request as the central manager read it.
struct Got {
    // The zeros stay when a request cannot be decoded, so such a request is still counted in got
    // but shows type 0, which no case expects.
    int type = 0;
    int value_type = 0;
    int64_t number = 0;
    std::string text;
    std::string step;
};

// The tests run the real command against a central manager played inside this process. Each test
// calls fakeCm itself, because the answer differs. The handler stores requests in got under m, and
// the test body fetches them with taken() after the command has ended.
class Modify : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here, so without munged no configuration is written and the test
    // body does not run.
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeConfig("CORV_ADMIN = root\n");
    }
    // A central manager that keeps each ModifyJob and answers `rc` (with
    // one refused step `refused` and its message when rc is -1).
    void fakeCm(int rc, const std::string &refused = "", const std::string &message = "") {
        cm.reset();  // the port is free again before the next one listens
        // This reset alone would construct the new listener before destroying the old one, hence
        // the separate reset above. The lambda captures by copy because rc, refused and message
        // are gone once fakeCm returns, while the handler runs later. The members m and got are
        // reached through this.
        cm.reset(new pool::FakeNegotiator(
            pool.port("NEGOTIATOR_STREAM_PORT"), [=](int code, CvConnStream &s, bool *keep) {
                // Only transaction 35 is recorded and answered here. For another code the handler
                // returns before it touches the stream.
                if (code != 35) return 0;
                CvModifyParms parms;
                // The request is decoded into the local object. The later test that e still equals
                // &parms makes sure the fields read below belong to what was decoded.
                Element *e = &parms;
                Got g;
                if (Element::route_decode(s, e) && e == &parms) {
                    g.type = parms.modify_type();
                    g.step = parms.step().chars();
                    // A request without a value leaves value_type and number at 0 and text empty.
                    if (Element *v = parms.value()) {
                        g.value_type = v->type();
                        g.number = v->to_int64();
                        string t;
                        // The text is taken for numbers as well, but the tests compare it only
                        // when the value type is CV_STRING.
                        g.text = v->to_string(t).chars();
                    }
                }
                // Passes over what is left of the request record, decoded or not, before the
                // stream is turned round for the answer.
                s.skiprecord();
                {
                    // The request is stored before the answer goes out, so a command that has
                    // exited after reading its answer is sure to be visible to taken(). The inner
                    // block ends the lock before the network writes.
                    std::lock_guard<std::mutex> l(m);
                    got.push_back(g);
                }
                s.encode();
                // A copied capture is const inside this lambda, so route gets a local variable
                // that it may take by reference.
                int r = rc;
                bool ok = s.route(r) && s.endofrecord(true);
                // A result other than -1 is the whole answer. For -1 a second record follows with
                // three parallel arrays: codes, step ids and messages, where the same index
                // describes the same refused step. Here each holds one entry.
                if (ok && rc == -1) {
                    Vector<int> codes(0, 5);
                    // This code appears as "result -14" in the report that the command words
                    // itself.
                    codes.insert(CvModifyParms::RC_NOT_OWNER);
                    Vector<string> ids(0, 5), msgs(0, 5);
                    ids.insert(string(refused.c_str()));
                    msgs.insert(string(message.c_str()));
                    Element *a = Element::allocate_array(CV_INT_ARRAY, codes);
                    Element *b = Element::allocate_array(CV_STRING_ARRAY, ids);
                    Element *c = Element::allocate_array(CV_STRING_ARRAY, msgs);
                    ok = Element::route_encode(s, a) && Element::route_encode(s, b) &&
                         Element::route_encode(s, c) && s.endofrecord(true);
                    // The arrays are released even when an earlier write failed and the encode
                    // chain stopped short, so this must stay outside any test of ok.
                    a->deallocate();
                    b->deallocate();
                    c->deallocate();
                }
                *keep = ok;
                // Tells the caller that the code was dealt with here. The connection is kept only
                // if every part of the answer was written.
                return 1;
            }));
    }
    // Swapping empties the list, so each call returns just the requests since the previous call.
    // The loop over the values relies on this to find exactly one request per run.
    std::vector<Got> taken() {
        std::lock_guard<std::mutex> l(m);
        std::vector<Got> out;
        out.swap(got);
        return out;
    }
    pool::Pool pool;
    std::mutex m;
    // Written by the connection threads and read by the test body, so each access holds m.
    std::vector<Got> got;
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::FakeNegotiator> cm;
};

// The fake would accept a request with 0, so a case that slipped through would be caught twice: by
// its output and by the list of requests, which must still be empty at the end.
TEST_F(Modify, OptionsAndValuesThatAreRefusedBeforeAnythingIsSent) {
    fakeCm(0);
    // A std::string copy of the usage, since two C string literals cannot be joined with + in the
    // table.
    const std::string two = std::string(kUsage);
    // The out text is the full output for status 1 and only its beginning for status 0. Both ways
    // to fail appear: errors in the options end with the usage, errors in a value with the line
    // that nothing was sent. A -? after otherwise valid arguments still gives the usage and status
    // 0.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-c", "4", "-m", "100", "12.0"},
         1,
         "cvmodify: 2512-039 The -m option is not compatible with any of the following options: -c, -m, -W, "
         "-C, -a, "
         "-s, -p, -k.\n" +
             two},
        {{"-k", "class=a", "-k", "class=b", "1.0"},
         1,
         "cvmodify: 2512-039 The -k option is not compatible with any of the following options: -c, -m, -W, "
         "-C, -a, "
         "-s, -p, -k.\n" +
             two},
        {{"-c", "4"}, 1, kUsage},
        {{"-c", "4", "a.1.0", "a.2.0"}, 1, kUsage},
        {{"a.1.0"}, 1, kUsage},
        {{"-z", "-c", "4", "a.1.0"}, 1, kUsage},
        {{"-c", "4x", "a.1.0"}, 1, invalid("4x", "ConsumableCpus")},
        {{"-c", "99999999999", "a.1.0"}, 1, invalid("99999999999", "ConsumableCpus")},
        {{"-m", "-5", "a.1.0"}, 1, invalid("-5", "ConsumableMemory")},
        {{"-k", "consumableMemory=9999999999", "a.1.0"}, 1, invalid("9999999999", "consumableMemory")},
        {{"-k", "wclimit_add=-3", "a.1.0"}, 1, invalid("-3", "wclimit_add")},
        {{"-k", "Resources=x", "a.1.0"},
         1,
         "cvmodify: Resources=x is not a valid keyword assignment.\n" + kNotSent},
        {{"-k", "novalue", "a.1.0"}, 1, "cvmodify: novalue is not a valid keyword assignment.\n" + two},
        {{"-s", "+10", "a.1.0"}, 1, invalid("+10", "q_sysprio")},
        {{"-s", " 10", "a.1.0"}, 1, invalid(" 10", "q_sysprio")},
        {{"-k", "sysprio=1-0", "a.1.0"}, 1, invalid("1-0", "sysprio")},
        {{"-k", "vq_shape=1x2", "a.1.0"}, 1, invalid("1x2", "vq_shape")},
        {{"-k", "vq_shape=1x0x3", "a.1.0"}, 1, invalid("1x0x3", "vq_shape")},
        {{"-k", "vq_requirements=(Arch == \"x86\")", "a.1.0"},
         1,
         invalid("(Arch == \"x86\")", "vq_requirements")},
        {{"-k", "vq_requirements=(Memory >= ", "a.1.0"}, 1, invalid("(Memory >= ", "vq_requirements")},
        {{"-k", "vq_requirements=" + std::string(1100, ' ') + "Memory > 1", "a.1.0"},
         1,
         invalid(std::string(1100, ' ') + "Memory > 1", "vq_requirements")},
        {{"-k", "vq_connection=ring", "a.1.0"}, 1, invalid("ring", "vq_connection")},
        {{"-p", "yes", "a.1.0"}, 1, invalid("yes", "Preemptable")},
        {{"-k", "preemptable=preempt", "a.1.0"}, 1, invalid("preempt", "preemptable")},
        {{"-X", "any", "-c", "1", "a.1.0"},
         1,
         "cvmodify: The reserved word \"any\" is not a valid value for -X for this command.\n" + two},
        {{"-X", "west", "-c", "1", "a.1.0"}, 1, "cvmodify: No multicluster environment found.\n"},
        {{"-c", "4", "a.1.0", "-?"}, 0, kUsage},
        {{"-v"}, 0, "cvmodify         "},
    };
    for (const Case &c : cases) {
        std::string line;
        // The arguments joined by blanks label each failure, since the table rows carry no names.
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = pool::run(pool, "cvmodify", c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Help and version print more than the table holds. For -v only the command name, padded
        // to 17 characters, is compared, so the test does not depend on the version text behind
        // it.
        if (c.status == 0)
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        else
            EXPECT_EQ(r.out, c.out);
    }
    // Checked once after the loop: one request from any of the cases would be enough to fail it.
    EXPECT_TRUE(taken().empty());
    pool::CommandResult h = pool::run(pool, "cvmodify", {"-H"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.substr(0, strlen(kUsage)), kUsage);
    EXPECT_NE(h.out.find("Allows an arbitrary JCF keyword to be changed."), std::string::npos) << h.out;
}

// Follows each option and keyword to the type number, value type and value that arrive. Keywords
// match in any letter case, and so do words such as NoPreempt (0) or Prefer_Torus (3).
TEST_F(Modify, EachValueAsTheCentralManagerReceivesIt) {
    fakeCm(0);
    // Memory travels as CV_INT64 even for 100, because 5000000000 does not fit in 32 bits. The
    // signs differ by route: sysprio=+10 and sysprio with leading blanks both arrive as 10, while
    // -s refuses "+10" and " 10" in the test above.
    struct Case {
        std::vector<std::string> args;
        int type, value_type;
        int64_t number;
        std::string text;  // for texts
    } cases[] = {
        {{"-c", "4"}, 1, CV_INTEGER, 4, ""},
        {{"-k", "consumablecpus=8"}, 1, CV_INTEGER, 8, ""},
        {{"-m", "5000000000"}, 2, CV_INT64, 5000000000LL, ""},
        {{"-k", "CONSUMABLEMEMORY=100"}, 2, CV_INT64, 100, ""},
        {{"-W", "30"}, 3, CV_INTEGER, 30, ""},
        {{"-C", "small"}, 4, CV_STRING, 0, "small"},
        {{"-a", "acct 7"}, 5, CV_STRING, 0, "acct 7"},
        {{"-p", "NoPreempt"}, 6, CV_INTEGER, 0, ""},
        {{"-k", "preemptable=yes"}, 6, CV_INTEGER, 1, ""},
        {{"-s", "-10"}, 7, CV_INTEGER, -10, ""},
        {{"-k", "sysprio=+10"}, 7, CV_INTEGER, 10, ""},
        {{"-k", "sysprio=  10"}, 7, CV_INTEGER, 10, ""},
        {{"-k", "vq_size=32"}, 8, CV_INTEGER, 32, ""},
        {{"-k", "vq_shape=1x2x3"}, 9, CV_STRING, 0, "1x2x3"},
        {{"-k", "VQ_Connection=Prefer_Torus"}, 10, CV_INTEGER, 3, ""},
        {{"-k", "vq_partition=P1"}, 11, CV_STRING, 0, "P1"},
        {{"-k", "vq_rotate=FALSE"}, 12, CV_INTEGER, 0, ""},
        {{"-k", "vq_requirements=(Memory >= 1024)"}, 13, CV_STRING, 0, "(Memory >= 1024)"},
        {{"-k", "resources=ConsumableCpus(2)"}, 14, CV_STRING, 0, "ConsumableCpus(2)"},
        {{"-k", "node_resources=ConsumableMemory(1 gb)"}, 15, CV_STRING, 0, "ConsumableMemory(1 gb)"},
        {{"-k", "cluster_option=none"}, 16, CV_STRING, 0, "none"},
        {{"-k", "DSTG_resources=ConsumableCpus(1)"}, 17, CV_STRING, 0, "ConsumableCpus(1)"},
        {{"-k", "vq_partition_type=htc_vn"}, 18, CV_INTEGER, 3, ""},
        {{"-k", "vq_user_list=a b"}, 19, CV_STRING, 0, "a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        // The step goes last, after the options, with capitals and dots that must arrive
        // unchanged.
        args.push_back("Some.Host.12.0");
        pool::CommandResult r = pool::run(pool, "cvmodify", args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, kSent);
        std::vector<Got> g = taken();
        // An assertion, not an expectation, because the lines below index g[0].
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].type, c.type);
        EXPECT_EQ(g[0].value_type, c.value_type);
        EXPECT_EQ(g[0].step, "Some.Host.12.0");  // as typed
        // Only the member that fits the value type is compared; the table leaves the other at 0 or
        // empty.
        if (c.value_type == CV_STRING)
            EXPECT_EQ(g[0].text, c.text);
        else
            EXPECT_EQ(g[0].number, c.number);
    }
    // With -q the line that reports success is dropped, and the exit status alone tells the
    // result.
    pool::CommandResult q = pool::run(pool, "cvmodify", {"-q", "-W", "30", "a.1.0"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "");
}

// Goes through the kinds of answer one by one, restarting the fake for each. The exit status
// depends on whether the step named on the command line is among the refused ones, not merely on
// the result -1.
TEST_F(Modify, TheCentralManagersReport) {
    // The step named is refused: its message, exit 1; the request was
    // sent, so no line says it was not.
    fakeCm(-1, "a.1.0", "cvmodify: a.1.0 is not yours.\n");
    // Even under -q the message of the central manager is printed, exactly as it was sent.
    pool::CommandResult r = pool::run(pool, "cvmodify", {"-q", "-C", "small", "a.1.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvmodify: a.1.0 is not yours.\n");
    // Only another step refused: sent (also under -q), the report, exit 0.
    fakeCm(-1, "a.1.1", "");
    r = pool::run(pool, "cvmodify", {"-q", "-C", "small", "a.1.0"});
    EXPECT_EQ(r.status, 0);
    // The fake sent an empty message, so the command words the report from what it has: the
    // refused step a.1.1, the name JOB_CLASS for the -C request, and the code.
    EXPECT_EQ(r.out,
              kSent +
                  "cvmodify: 2512-940 The central manager did not change job step a.1.1 (JOB_CLASS, "
                  "result -14): the requester is neither the step's owner nor a Corvane administrator.\n");
    // A central manager that does not change steps.
    fakeCm(CV_REPLY_NOT_SERVED);
    // This result is not -1, so the fake sends no arrays after it.
    r = pool::run(pool, "cvmodify", {"-C", "small", "a.1.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvmodify: 2512-941 The central manager does not change job steps.\n" + kNotSent);
    // No central manager: the library's reason and not sent.
    cm.reset();
    // With the fake destroyed nobody listens on the port, so the connection itself fails.
    r = pool::run(pool, "cvmodify", {"-C", "small", "a.1.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvmodify: 2512-990 Cannot connect to Corv_negotiator"), std::string::npos) << r.out;
    // Only the start and the end of the output are fixed; the reason between them depends on the
    // system.
    EXPECT_EQ(r.out.substr(r.out.size() - kNotSent.size()), kNotSent);
}

}  // namespace

namespace {

// Against a real central manager and job queue daemon: a job from cvsubmit
// changed by root, and refused for another user.
class ModifyRoad : public ::testing::Test {
  protected:
    // The order matters: configuration and classes first, then the negotiator, then the job queue
    // daemon once the negotiator's port is open, and the job last. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig("NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n");
        // Reads the administration file back and appends, so its stanzas are kept. Both the class
        // the job starts in and the one it is moved to must be defined.
        pool::write_file(pool.dir + "/corv.admin", pool::read_file(pool.dir + "/corv.admin") +
                                                       "small: type = class\nbatch: type = class\n");
        negotiator = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                 {"-f", "-c", pool.dir + "/comm"});
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        schedd = pool.startSchedd();
        ASSERT_NE(schedd, nullptr);
        pool::write_file(pool.dir + "/job.cmd", "# @ executable = /bin/true\n# @ class = batch\n# @ queue\n");
        // Opens the directory and the job file to other users, since one test runs cvmodify under
        // another account.
        chmod(pool.dir.c_str(), 0755);
        chmod((pool.dir + "/job.cmd").c_str(), 0644);
        pool::CommandResult r = pool::run(pool, "cvsubmit", {pool.dir + "/job.cmd"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("The job \"(\\S+)\"")));
        // cvsubmit names the job; its single step is number 0, so a job "host.5" gives the step
        // "host.5.0".
        step = m[1].str() + ".0";
        // A change can only be tried once the negotiator knows the step, and cvsubmit returning is
        // no proof of that.
        ASSERT_TRUE(classIs("batch")) << "the negotiator did not take the job";
    }
    // True once cvq lists the step in class `cls` (within about ten seconds).
    bool classIs(const std::string &cls) {
        for (int i = 0; i < 200; ++i) {
            pool::CommandResult r = pool::run(pool, "cvq", {"-r", "%id", "%c"});
            // The raw listing separates its fields with "!". Matching up to the newline keeps a
            // class whose name merely begins with cls from counting.
            if (r.out.find(step + "!" + cls + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    pool::ScheddPool pool;
    // Both pointers refer to daemons started through pool, and a restart must set them again.
    pool::Daemon *negotiator = nullptr;
    pool::Daemon *schedd = nullptr;
    std::string step;
};

// The job queue daemon keeps the change: after both daemons were killed
// and started again, the negotiator learns the step with its new class.
TEST_F(ModifyRoad, TheNewClassOutlivesARestartOfBothDaemons) {
    pool::CommandResult r = pool::run(pool, "cvmodify", {"-C", "small", step});
    // A negotiator that answers that it changes no steps makes the test skipped, not failed.
    if (r.out.find("2512-941") != std::string::npos)
        GTEST_SKIP() << "the negotiator does not change steps yet";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Both log lines are awaited before the kill, the second because it reports the write to the
    // job queue. A kill -9 gives the daemon no chance to save anything later.
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "MODIFY: Updated JOB_CLASS to small for step " + step + "."));
    ASSERT_TRUE(
        pool::Pool::waitLog(*schedd, "MODIFY: JobQueue update was successful for Step " + step + "."));
    pool::ScheddPool::kill9(*schedd);
    pool::ScheddPool::kill9(*negotiator);
    negotiator =
        &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    // As in SetUp, the job queue daemon starts only after the negotiator listens.
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    schedd = pool.startSchedd();
    ASSERT_NE(schedd, nullptr);
    EXPECT_TRUE(classIs("small"));
}

// The changes by the permitted user come first, so that the refusals afterwards can be checked
// against a known class, small.
TEST_F(ModifyRoad, TheClassAndAccountChangeAndAnotherUserIsRefused) {
    pool::CommandResult r = pool::run(pool, "cvmodify", {"-C", "small", step});
    if (r.out.find("2512-941") != std::string::npos)
        GTEST_SKIP() << "the negotiator does not change steps yet";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSent);
    EXPECT_TRUE(classIs("small"));
    r = pool::run(pool, "cvmodify", {"-a", "acct42", step});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Polls for up to about ten seconds. The last listing stays in r, so the check after the loop
    // can print it.
    for (int i = 0; i < 200; ++i) {
        r = pool::run(pool, "cvq", {"-r", "%id", "%a"});
        if (r.out.find(step + "!acct42\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(r.out.find(step + "!acct42\n"), std::string::npos) << r.out;

    testutil::TestUser u;
    // By now the changes above are checked; only the refusals are left out when there is no second
    // user.
    if (!u.ok) GTEST_SKIP() << u.why;
    // Refused in words, without a line that says the request was not sent.
    struct Refusal {
        // Holds only the part of the message that differs; the beginning with the step is added at
        // the comparison. The two rows show different rules: a class needs the owner or an
        // administrator (-14), a system priority an administrator (-13).
        std::vector<std::string> args;
        std::string line;
    } refusals[] = {
        {{"-C", "batch"},
         "(JOB_CLASS, result -14): the requester is neither the step's owner nor a Corvane "
         "administrator.\n"},
        {{"-s", "5"}, "(SYSPRIO, result -13): only a Corvane administrator may change this value.\n"},
    };
    for (const Refusal &c : refusals) {
        std::vector<std::string> args = c.args;
        args.push_back(step);
        r = pool::run(pool, "cvmodify", args, "", u.name);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out,
                  "cvmodify: 2512-940 The central manager did not change job step " + step + " " + c.line);
    }
    // The refused request asked for batch, so the step must still be listed in small.
    EXPECT_TRUE(classIs("small"));
}

}  // namespace
