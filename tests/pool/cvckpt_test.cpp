// cvckpt as users run it: its options and refusals, and the order a job
// queue daemon receives with the outcome it reports back on the command's
// own port.
#include <cstdlib>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/FakeSchedd.h"
#include "PoolHarness.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Compared character for character, alone or after a refusal's own message, so a change to the
// command's usage text has to be made here too.
const char *kUsage = "Usage: cvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";

// No daemon is started: each run ends by itself on its options or on the configuration, which at
// first leaves SAVOPLEX_ENABLEMENT unset for the last case.
TEST(CvCkpt, OptionsAndConfigurationRefusals) {
    pool::Pool p;
    p.writeConfig();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-k", "-u", "a.1.0"},
         255,
         std::string("cvckpt: 2512-038 The -u option and the -k option are not compatible.\n") + kUsage},
        {{"-u", "-k", "a.1.0"},
         255,
         std::string("cvckpt: 2512-038 The -k option and the -u option are not compatible.\n") + kUsage},
        {{"a.1.0", "a.2.0"}, 255, kUsage},
        {{}, 255, kUsage},
        {{"-z", "a.1.0"}, 255, kUsage},
        {{"-X"}, 255, kUsage},
        {{"-X", "all", "a.1.0"},
         255,
         std::string("cvckpt: The reserved word \"all\" is not a valid value for -X for this command.\n") +
             kUsage},
        {{"-X", "any", "a.1.0"},
         255,
         std::string("cvckpt: The reserved word \"any\" is not a valid value for -X for this command.\n") +
             kUsage},
        {{"-k", "a.1.0", "-?"}, 0, kUsage},
        {{"-v"}, 0, "cvckpt           "},
        // SAVOPLEX_ENABLEMENT is false unless configured.
        {{"a.1.0"},
         255,
         "cvckpt: 2512-622 This command is not available since the value of the SAVOPLEX_ENABLEMENT "
         "configuration "
         "keyword is FALSE.\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = pool::run(p, "cvckpt", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // With status 0 only the beginning is compared, which leaves open what `-v` prints after
        // the padded name. Output shorter than expected simply compares unequal.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.status != 0) {
            // A refusal has to print nothing beyond its text, so here the whole output counts.
            EXPECT_EQ(r.out, c.out);
        }
    }
    // -X without a multi-cluster configuration.
    p.writeConfig("SAVOPLEX_ENABLEMENT = true\n");
    // With the keyword now true its refusal cannot come first, and `west` is not one of the
    // reserved words refused above.
    pool::CommandResult r = pool::run(p, "cvckpt", {"-X", "west", "a.1.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "cvckpt: No multicluster environment found.\n");
}

// Plays the job queue daemon on both sides of the exchange: `fake` receives the command's order,
// and report() then connects to the port that order named and delivers the outcome.
class CkptPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The fake daemon's port goes into the configuration, so the command's order arrives
        // there.
        pool.writeConfig("SAVOPLEX_ENABLEMENT = true\nSCHEDD_STREAM_PORT = " + std::to_string(fake.port) +
                         "\n");
        // report() connects from the test process itself, so this process too must use the pool's
        // munged; the 1 replaces a value left by an earlier test.
        setenv("CV_MUNGE_SOCKET", pool.munge.socketPath().chars(), 1);
    }
    // The daemon's update about `step` to the port the order named.
    bool report(int port, const std::string &step, int event, int rc, const std::string &text) {
        CkptUpdateData u;
        u._step_id = step.c_str();
        // Event and return code together decide the outcome: 3 with 0 is success, 3 with 12 a
        // failure, and 4 a failure even with 0. Event 1 only says that the checkpoint has started.
        u._event = event;
        u._return_code = rc;
        u._error_text = text.c_str();
        CvMemStream ms;
        ms.encode();
        Element *e = &u;
        if (!Element::route_encode(ms, e)) return false;
        pool::DaemonConnection c(port, CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
        int ack = 0;
        // The explicit size keeps zero bytes in the encoded update. The result is true only once
        // the command has answered 1, so a caller knows that this update was taken before it sends
        // the next; a failed send does not wait for an answer.
        return c.send(93, std::string(ms.data(), ms.size())) && c.readInt(ack) && ack == 1;
    }
    // Declared before `pool`, so it is destroyed after it.
    pool::FakeSchedd fake;
    pool::Pool pool;
};

TEST_F(CkptPool, TheOrderAndTheOutcomeItReports) {
    const std::string step = "127.0.0.1.5.0";
    struct Case {
        std::vector<std::string> args;
        int type;
        int event, rc;  // the update sent back (event 0: none)
        // Printed after the failure message with one closing newline: "not running" gains one,
        // while "the disk is full\n" does not get a second.
        std::string text;
        int status;
        std::string out;
    } cases[] = {
        {{step},
         1,
         3,
         0,
         "",
         0,
         "cvckpt: The cvckpt command will wait for the results of the checkpoint operation on job step " +
             step + " before returning.\ncvckpt: Checkpoint of job step " + step +
             " completed successfully.\n"},
        {{"-q", "-k", step}, 2, 3, 0, "", 0, ""},
        {{"-q", "-u", step},
         3,
         3,
         12,
         "the disk is full\n",
         255,
         "cvckpt: 2512-754 Checkpoint FAILED for job step " + step +
             ", with the following error:\nthe disk is full\n"},
        {{"-q", step},
         1,
         4,
         0,
         "not running",
         255,
         "cvckpt: 2512-754 Checkpoint FAILED for job step " + step +
             ", with the following error:\nnot running\n"},
        {{"-r", step},
         1,
         0,
         0,
         "",
         0,
         "cvckpt: The cvckpt command will not wait for the checkpoint of job step " + step +
             " to complete before returning.\ncvckpt: Sending request for checkpoint of job step " + step +
             " to the schedd machine.\n"},
    };
    // The fake daemon keeps the orders of earlier cases, so the third case waits for three orders
    // and reads the one at index 2.
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // Started without waiting for its end, since a waiting command finishes only after the
        // updates sent below.
        pool::RunningCommand rc = pool::start_command(pool, "cvckpt", c.args);
        auto orders = fake.waitOrders(seen + 1);
        ASSERT_EQ(orders.size(), seen + 1);
        const pool::FakeSchedd::Order o = orders[seen++];
        EXPECT_EQ(o.code, 94);
        EXPECT_EQ(o.step_id, step);
        EXPECT_EQ(o.ckpt_type, c.type);
        // Looks at the first argument only, so a case with -r must put it first.
        const bool waits = c.args[0] != "-r";
        EXPECT_EQ(o.wait, waits ? 1 : 0);
        if (waits) {
            EXPECT_GT(o.reply_port, 0);
            // Another step's news is waited past.
            EXPECT_TRUE(report(o.reply_port, "127.0.0.1.6.0", 3, 0, ""));
            EXPECT_TRUE(report(o.reply_port, step, 1, 0, ""));  // started
            EXPECT_TRUE(report(o.reply_port, step, c.event, c.rc, c.text));
        } else {
            EXPECT_EQ(o.reply_port, -1);
        }
        // Must follow the reports; before them a waiting command would still be waiting for its
        // outcome.
        pool::CommandResult r = pool::finish_command(rc);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The refused connection must neither end the command's wait nor close its port: the same command
// afterwards takes a proper update and succeeds.
TEST_F(CkptPool, AnUnauthenticatedUpdateIsNotTaken) {
    const std::string step = "127.0.0.1.7.0";
    pool::RunningCommand rc = pool::start_command(pool, "cvckpt", {"-q", step});
    auto orders = fake.waitOrders(1);
    ASSERT_EQ(orders.size(), 1u);
    const int port = orders[0].reply_port;
    // A code record without a credential: the connection is closed unread.
    {
        string err;
        int fd = cv_connect_inet("127.0.0.1", port, SOCK_STREAM, 5000, &err);
        ASSERT_GE(fd, 0);
        CvConnStream s(new FileDesc(fd));
        // Bounds the read below, so the test does not hang should the command leave the connection
        // open.
        s.set_timeout(5000);
        s.encode();
        unsigned magic = CV_CODE_RECORD_MAGIC, flag = 93;
        int version = CV_PROTOCOL_VERSION;
        ASSERT_TRUE(s.route(magic) && s.route(flag) && s.route(version) && s.endofrecord(true));
        int ack = 0;
        s.decode();
        // A failed read and an answer other than 1 both count as refusal.
        EXPECT_FALSE(s.route(ack) && ack == 1);
    }
    EXPECT_TRUE(report(port, step, 3, 0, ""));
    pool::CommandResult r = pool::finish_command(rc);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

// No job queue daemon at the step's host: the library's reason, exit 255.
TEST_F(CkptPool, NoJobQueueDaemonListening) {
    // A second pool is needed because the fixture's configuration names the port where the fake
    // daemon listens; this one names a free port instead.
    pool::Pool other;
    other.startMunge();
    other.writeConfig(
        "SAVOPLEX_ENABLEMENT = true\nSCHEDD_STREAM_PORT = " + std::to_string(pool::free_port()) + "\n");
    pool::CommandResult r = pool::run(other, "cvckpt", {"-r", "127.0.0.1.5.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(
                  "cvckpt: Initialization of checkpoint for job step 127.0.0.1.5.0 has been unsuccessful. \n "
                  "cvckpt: 2512-990 Cannot connect to Corv_schedd on host 127.0.0.1"),
              std::string::npos)
        << r.out;
}

}  // namespace
