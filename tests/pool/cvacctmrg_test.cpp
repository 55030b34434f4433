// cvacctmrg against scripted job queue daemons on their own loopback
// addresses, each answering GetHistory (49) with records of the library's
// history writer and emptying its history only after the acknowledgement;
// then cvsummary over the merged file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "tests/support/HistoryJobs.h"
#include "tests/support/PeerListener.h"
#include "PoolHarness.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "tests/TestUser.h"

namespace {

using pool::HistoryStepSpec;

// A job queue daemon that serves only GetHistory, as its history file
// holds `history`.
class ScriptedSchedd {
  public:
    // SERVE sends the history and waits for the acknowledgement, ANSWER_ONLY replies with
    // `fixed_answer` and sends no file, and DROP_IN_TRANSFER announces a file and then gives up.
    // Only SERVE can reach the code that empties the history.
    enum Mode { SERVE, ANSWER_ONLY, DROP_IN_TRANSFER };

    // The listener's actual port is read back from `listener->port`, so a caller can pass 0 for
    // the first daemon and give the port it got to the second. The address is part of the file
    // name, which keeps two daemons in one `tmpdir` from writing over each other.
    ScriptedSchedd(int port, const char *address, const std::string &tmpdir)
        : _file(tmpdir + "/" + address + ".hist") {
        // The handler captures `this`, so the object must stay at one address while the listener
        // lives; the fixture holds it through a unique_ptr.
        listener.reset(new pool::PeerListener(
            port, [this](int code, CvConnStream &s) { return serve(code, s); }, address));
    }

    void setHistory(const std::string &h) {
        std::lock_guard<std::mutex> g(mu);
        history = h;
    }
    std::string getHistory() {
        std::lock_guard<std::mutex> g(mu);
        return history;
    }
    // Waits until the last transfer's acknowledgement was taken (the
    // command may end before this daemon reads it).
    bool waitAcknowledged(int ms = 10000) {
        // The steady clock keeps the limit right even if the wall clock is set while the test
        // waits.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                // The lock has a block of its own so that it is released before the sleep. Held
                // across it, it would keep serve() from retaking `mu` to record the
                // acknowledgement.
                std::lock_guard<std::mutex> g(mu);
                if (transfers_open == 0) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The answer matters in ANSWER_ONLY mode alone. Each call overwrites it, so a call without one
    // puts it back to 0.
    void setMode(Mode m, int answer = 0) {
        std::lock_guard<std::mutex> g(mu);
        mode = m;
        fixed_answer = answer;
    }

    // Guards `history`, `mode`, `fixed_answer` and `transfers_open`, which the test thread and the
    // connection threads share. The three atomics below can be read without it.
    std::mutex mu;
    std::string history;
    Mode mode = SERVE;
    int fixed_answer = 0;
    // Read by the test while the connection threads write them.
    std::atomic<int> requests{0};
    // Stays -1 until a request has been read. The tests see 0 for a plain cvacctmrg and 1 with -R,
    // which asks for the reservation history.
    std::atomic<int> last_selector{-1};
    // Holds -1 as well when the acknowledgement could not be read, so a lost one is told apart
    // from a 0 that did arrive.
    std::atomic<int> last_ack{-1};
    // Histories sent whose acknowledgement has not been dealt with yet; waitAcknowledged() waits
    // for it to reach 0.
    int transfers_open = 0;

  private:
    // The history is kept in memory and written here anew for each transfer, because sendFile()
    // works from an open file.
    std::string _file;

  public:
    // Last, so that it goes first: its connection threads use the above.
    std::unique_ptr<pool::PeerListener> listener;

  private:
    // Reads the selector, then either answers with a number alone or sends 1, the file, and waits
    // for the acknowledgement. `mu` is held except while the peer is being waited for: before the
    // request is complete and again until the acknowledgement comes.
    bool serve(int code, CvConnStream &s) {
        if (code != 49) return false;
        int selector = -1;
        if (!s.route(selector)) return false;
        s.skiprecord();
        // Taken only once the request has been read, so a slow command cannot block the test's
        // calls to setHistory() or setMode().
        std::unique_lock<std::mutex> g(mu);
        ++requests;
        last_selector = selector;
        s.encode();
        // An empty history is answered with -1 in SERVE and DROP_IN_TRANSFER alike; the command
        // reports that as a length of 0. In ANSWER_ONLY mode the fixed answer goes out whatever
        // the history holds.
        if (mode == ANSWER_ONLY || history.empty()) {
            int answer = mode == ANSWER_ONLY ? fixed_answer : -1;
            return s.route(answer) && s.endofrecord(true);
        }
        // The answer 1 tells the command that a file follows.
        int one = 1;
        if (!s.route(one)) return false;
        if (mode == DROP_IN_TRANSFER) {
            // The size of the whole file, then only part of it.
            int64_t size = int64_t(history.size());
            // The size alone goes out and no contents after it. The closing `&& false` makes the
            // result false even when both writes succeed, so this path never waits for an
            // acknowledgement nor touches `history`.
            return s.route(size) && s.endofrecord(true) && false;
        }
        pool::write_file(_file, history);
        FileDesc *f = FileDesc::open(_file.c_str(), O_RDONLY);
        if (!f) return false;
        NetFile nf(_file.c_str(), f, &s);
        bool sent = nf.sendFile() >= 0 && s.endofrecord(true);
        // Deleted before `sent` is looked at, so the descriptor object is freed on success and on
        // failure.
        delete f;
        if (!sent) return false;
        // Counted under the same lock that was held while sending. The command cannot have
        // finished before the file was sent, so a test that calls waitAcknowledged() after it
        // ended cannot see 0 between the sending and this line.
        ++transfers_open;
        // The acknowledgement may take a while; with `mu` released the test can still read or set
        // the state in the meantime.
        g.unlock();
        int ack = -1;
        bool got = s.position();
        s.decode();
        got = got && s.route(ack);
        // Recording the acknowledgement, lowering the count and emptying the history happen under
        // one lock. A waiter that sees the count at 0 therefore also sees the history already
        // emptied.
        g.lock();
        last_ack = got ? ack : -1;
        --transfers_open;
        // The daemon empties its file only after a nonzero acknowledgement.
        if (got && ack != 0) history.clear();
        return false;
    }
};

// Lists the names in the order readdir() gives, which is not sorted. Names with a leading dot are
// left out, "." and ".." among them, and a directory that cannot be opened gives an empty list.
std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Builds the name the command is expected to give a merged file in the minute of `t`, in local
// time: 10:05 on 5 March 2024 gives "globalhist.202403051005". The test and the command must
// therefore run in the same time zone.
std::string minute_name(const char *prefix, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    return std::string(prefix) + "globalhist." + stamp;
}

class AcctMrg : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = p.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // Both machines on one port: a port free on the first address may
        // be taken on the second (another test's daemon), then another one
        // is tried.
        for (int i = 0; i < 20 && (!b || b->listener->port != port); ++i) {
            // The old second daemon goes before the first one is replaced, so a failed attempt
            // holds no port while the next pair is being made.
            b.reset();
            a.reset(new ScriptedSchedd(0, "127.0.0.2", p.dir));
            port = a->listener->port;
            b.reset(new ScriptedSchedd(port, "127.0.0.3", p.dir));
        }
        // Reached with differing ports only after 20 attempts. A fatal failure here keeps the test
        // body from running against a daemon the configuration does not describe.
        ASSERT_EQ(b->listener->port, port);
        out = p.dir + "/global";
        mkdir(out.c_str(), 0755);
        writeConfig("");

        // One step per job: two jobs of alice in class batch for the first machine, one of bob in
        // class small for the second. The rows expected of cvsummary, 2 2 and 1 1, are counted
        // from these, so a change here must be carried over there.
        jobs.push_back(
            pool::history_job("127.0.0.2.1", "alice", 1709629200,
                              {{"127.0.0.2.1.0", "batch", "127.0.0.2", 1709629260, 1709629860, 30}}));
        jobs.push_back(
            pool::history_job("127.0.0.2.2", "alice", 1709629300,
                              {{"127.0.0.2.2.0", "batch", "127.0.0.2", 1709629360, 1709629960, 20}}));
        jobs.push_back(
            pool::history_job("127.0.0.3.1", "bob", 1709629400,
                              {{"127.0.0.3.1.0", "small", "127.0.0.3", 1709629460, 1709629560, 5}}));
        a->setHistory(pool::history_bytes({jobs[0], jobs[1]}));
        b->setHistory(pool::history_bytes({jobs[2]}));
    }
    // The fixture owns the raw job pointers. TearDown also runs after a skipped SetUp, when the
    // vector is still empty.
    void TearDown() override { pool::release_jobs(jobs); }

    // The administrators are a separate argument so that a test can leave the CORV_ADMIN line out.
    // Tests call this again with "" to return to the plain configuration.
    void writeConfig(const std::string &extra, const std::string &admins = "CORV_ADMIN = root corvane\n") {
        p.writeConfig("SCHEDD_STREAM_PORT = " + std::to_string(port) + "\n" + admins + extra,
                      "127.0.0.2: type = machine\n127.0.0.3: type = machine\n");
    }

    pool::CommandResult acctmrg(const std::vector<std::string> &args, const std::string &user = "") {
        return pool::run(p, "cvacctmrg", args, "", user);
    }

    // Declared before the daemons and so destroyed after them; their history files lie in its
    // directory.
    pool::Pool p;
    int port = 0;
    std::unique_ptr<ScriptedSchedd> a, b;
    std::string out;
    std::vector<Job *> jobs;
};

TEST_F(AcctMrg, MergesTheHistoriesIntoOneFileThatCvsummaryReads) {
    // Copied before the command runs, since the daemons empty their histories once they have the
    // acknowledgement.
    const std::string a_bytes = a->getHistory(), b_bytes = b->getHistory();
    // 127.0.0.4 has no job queue daemon: named with -h, it is asked, and its
    // failure fails the command; the others' histories are merged.
    pool::CommandResult r = acctmrg({"-h", "127.0.0.2", "127.0.0.3", "127.0.0.4", "-d", out});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cvacctmrg: History transferred successfully from 127.0.0.2 (" +
                         std::to_string(a_bytes.size()) + " bytes)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvacctmrg: History transferred successfully from 127.0.0.3 (" +
                         std::to_string(b_bytes.size()) + " bytes)\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("cvacctmrg: 2512-021 Cannot connect to Corv_schedd on host 127.0.0.4.\n"),
              std::string::npos);
    // The command can end before the daemons have read its acknowledgement; without this wait the
    // checks of `last_ack` and of the emptied histories would race with serve().
    ASSERT_TRUE(a->waitAcknowledged() && b->waitAcknowledged());
    EXPECT_EQ(a->last_selector.load(), 0);
    EXPECT_EQ(a->last_ack.load(), 1);
    EXPECT_EQ(a->getHistory(), "");
    EXPECT_EQ(b->getHistory(), "");

    std::vector<std::string> files = dir_entries(out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("globalhist.", 0), 0u) << files[0];
    // Eleven characters of prefix and twelve digits make 23. A file with a suffix such as ".1"
    // would be longer, so this also shows that the first name tried was free.
    EXPECT_EQ(files[0].size(), std::string("globalhist.YYYYMMDDHHmm").size());
    const std::string merged = out + "/" + files[0];
    // The bytes stand in the order of the -h list and nothing is put between them.
    EXPECT_EQ(pool::read_file(merged), a_bytes + b_bytes);

    r = pool::run(p, "cvsummary", {"-d", "user", "-d", "class", merged});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Name, jobs and steps of the resource report's rows.
    auto row = [](const char *name, int jobs, int steps) {
        char line[128];
        // The newline ties the name to the start of a line, and the blank at the end closes the
        // step count, so a row with 2 steps is not found in one with 20.
        snprintf(line, sizeof line, "\n%-20s %6d %6d ", name, jobs, steps);
        return std::string(line);
    };
    EXPECT_NE(r.out.find(row("alice", 2, 2)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row("bob", 1, 1)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row("batch", 2, 2)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row("small", 1, 1)), std::string::npos) << r.out;

    // The histories are empty now: nothing is transferred, no file is made.
    r = acctmrg({"-h", "127.0.0.2", "127.0.0.3", "-d", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cvacctmrg: History file has a length of 0 on host 127.0.0.2.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvacctmrg: History file has a length of 0 on host 127.0.0.3.\n"),
              std::string::npos);
    // Still the one file of the first run.
    EXPECT_EQ(dir_entries(out).size(), 1u);
}

TEST_F(AcctMrg, AnExistingFileIsNeverReplaced) {
    // No -d is given in this test, so the directory comes from GLOBAL_HISTORY.
    writeConfig("GLOBAL_HISTORY = " + out + "\n");
    // The names of this minute and the next one are taken.
    time_t now = time(nullptr);
    // The command may start just after the minute turns: with the test at 10:00:59 it could pick
    // the name for 10:00 or for 10:01. Both are taken, so it has to fall back to a suffix either
    // way.
    for (time_t t : {now, now + 60}) pool::write_file(out + "/" + minute_name("", t), "keep");
    pool::CommandResult r = acctmrg({"-h", "127.0.0.3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("History transferred successfully from 127.0.0.3"), std::string::npos) << r.out;
    int kept = 0, new_files = 0;
    for (const std::string &f : dir_entries(out)) {
        std::string text = pool::read_file(out + "/" + f);
        // The files are told apart by content, not by name. An old file that was replaced or
        // appended to would no longer read "keep" and would lower `kept`.
        if (text == "keep")
            ++kept;
        else {
            ++new_files;
            EXPECT_EQ(f.substr(f.size() - 2), ".1") << f;
            EXPECT_EQ(text.size(), pool::history_bytes({jobs[2]}).size());
        }
    }
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(new_files, 1);
}

TEST_F(AcctMrg, AFailedTransferLeavesTheDaemonsHistoryAndNoFile) {
    const std::string before = a->getHistory();
    a->setMode(ScriptedSchedd::DROP_IN_TRANSFER);
    pool::CommandResult r = acctmrg({"-h", "127.0.0.2", "-d", out});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("cvacctmrg: Error receiving history file from 127.0.0.2.\n"), std::string::npos)
        << r.out;
    // No wait is needed first: in this mode serve() does not count a transfer and returns before
    // the line that clears the history.
    EXPECT_EQ(a->getHistory(), before);
    EXPECT_TRUE(dir_entries(out).empty());

    // A good machine after a failed one: its bytes alone are in the file.
    r = acctmrg({"-h", "127.0.0.2", "127.0.0.3", "-d", out});
    // The first machine still drops its transfer, so the status stays 1 although the second one's
    // history is merged.
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<std::string> files = dir_entries(out);
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_EQ(pool::read_file(out + "/" + files[0]), pool::history_bytes({jobs[2]}));
}

TEST_F(AcctMrg, TheDaemonsRefusalsAreReportedAndEveryMachineIsAsked) {
    // A machine with no history, or an empty one, is no failure.
    struct Case {
        // The two answers for "nothing there" leave the status at 0. The refusal -3 and the 7,
        // which has no message of its own, both count as an error in receiving.
        int answer;
        const char *line;
        int status;
    } cases[] = {
        {-2, "cvacctmrg: No history file is available on host 127.0.0.2.\n", 0},
        {-1, "cvacctmrg: History file has a length of 0 on host 127.0.0.2.\n", 0},
        {-3, "cvacctmrg: Error receiving history file from 127.0.0.2.\n", 1},
        {7, "cvacctmrg: Error receiving history file from 127.0.0.2.\n", 1},
    };
    for (const Case &c : cases) {
        a->setMode(ScriptedSchedd::ANSWER_ONLY, c.answer);
        pool::CommandResult r = acctmrg({"-R", "-h", "127.0.0.2", "127.0.0.3", "-d", out});
        ASSERT_EQ(r.status, c.status) << c.answer << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.answer << r.out;
        // -R must reach the daemon as selector 1.
        EXPECT_EQ(a->last_selector.load(), 1);
        if (c.answer == -3) {
            EXPECT_NE(r.out.find("2512-193 DORUM is enabled"), std::string::npos) << r.out;
        }
        // The next machine is asked all the same.
        EXPECT_NE(r.out.find("from 127.0.0.3"), std::string::npos) << r.out;
        // The refill below has to come after the acknowledgement was dealt with; otherwise serve()
        // could clear the new history, and the next case would find nothing to transfer.
        ASSERT_TRUE(b->waitAcknowledged());
        b->setHistory(pool::history_bytes({jobs[2]}));
    }
    std::vector<std::string> files = dir_entries(out);
    ASSERT_FALSE(files.empty());
    for (const std::string &f : files) EXPECT_EQ(f.rfind("reservation_globalhist.", 0), 0u) << f;
}

TEST_F(AcctMrg, WithoutADirectoryOrAsAnotherUserNoMachineIsAsked) {
    pool::CommandResult r = acctmrg({"-h", "127.0.0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "cvacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
        "directory.\n");
    // The second empty argument drops the CORV_ADMIN line.
    writeConfig("", "");
    r = acctmrg({"-h", "127.0.0.2", "-d", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-007 CORV_ADMIN not specified"), std::string::npos) << r.out;
    writeConfig("");
    testutil::TestUser u;
    // Another user may not be available where the test runs. Only this part is then left out, and
    // the skip is reported at the very end.
    if (u.ok) {
        r = acctmrg({"-h", "127.0.0.2", "-d", out}, u.name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "cvacctmrg: 2512-025 Only the Corvane administrator is permitted to issue this command.\n")
            << r.err;
    }
    writeConfig("SECURITY_MECHANISM = DORUM\n");
    r = acctmrg({"-h", "127.0.0.2", "-d", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-191 DORUM is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword"),
              std::string::npos)
        << r.out;
    // A directory that is not there, or a file: said before any machine
    // is asked.
    writeConfig("");
    pool::write_file(p.dir + "/plain", "x");
    for (const std::string &d : {p.dir + "/missing", p.dir + "/plain"}) {
        r = acctmrg({"-h", "127.0.0.2", "-d", d});
        EXPECT_EQ(r.status, 1);
        // rfind() with position 0 matches at the start only. The reason after the colon is left
        // open.
        EXPECT_EQ(r.out.rfind("cvacctmrg: The directory " + d + " cannot hold the global history file: ", 0),
                  0u)
            << r.out;
    }
    // One check for all the refusals above: none of them may have reached the first daemon.
    EXPECT_EQ(a->requests.load(), 0);
    // GTEST_SKIP returns from the test, so it has to follow every other check.
    if (!u.ok) GTEST_SKIP() << "the other user's refusal: " << u.why;
}

// When no machine has a history and this machine's ACCT records none, the
// command names the setting that turns it on; with ACCT = A_ON it does not.
TEST_F(AcctMrg, NoHistoryAnywhereNamesTheAccountingSetting) {
    a->setMode(ScriptedSchedd::ANSWER_ONLY, -2);
    b->setMode(ScriptedSchedd::ANSWER_ONLY, -2);
    pool::CommandResult r = acctmrg({"-h", "127.0.0.2", "127.0.0.3", "-d", out});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find("cvacctmrg: No history file is available on host 127.0.0.3.\n"
                   "cvacctmrg: The configuration does not turn job accounting on: ACCT = A_ON records it.\n"),
        std::string::npos)
        << r.out;
    r = acctmrg({"-R", "-h", "127.0.0.2", "-d", out});
    EXPECT_NE(r.out.find("does not turn reservation accounting on: ACCT = A_RES records it."),
              std::string::npos)
        << r.out;
    writeConfig("ACCT = A_ON A_RES\n");
    r = acctmrg({"-h", "127.0.0.2", "127.0.0.3", "-d", out});
    EXPECT_EQ(r.status, 0);
    // The search is for "ACCT =", which the hint contains, so its absence shows that no hint was
    // printed.
    EXPECT_EQ(r.out.find("ACCT ="), std::string::npos) << r.out;
}

TEST_F(AcctMrg, OptionsAndTheDefaultMachines) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } bad[] = {
        {{"-h", "127.0.0.2", "-R", "extra"}, 1},
        {{"-d"}, 1},
        {{"-x"}, 1},
        {{"stray"}, 1},
    };
    for (const Case &c : bad) {
        pool::CommandResult r = acctmrg(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out,
                  "cvacctmrg: Usage: cvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n")
            << c.args[0];
    }
    // Also covers the first bad line, which names a real machine: the arguments are checked before
    // it is contacted.
    EXPECT_EQ(a->requests.load(), 0);
    // -h ends at -R; the reservation history is asked for.
    pool::CommandResult r = acctmrg({"-h", "127.0.0.2", "-R", "-d", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a->last_selector.load(), 1);
    EXPECT_EQ(b->requests.load(), 0);
    // As above, the acknowledgement must be in before a new history is set, or it would be
    // cleared.
    ASSERT_TRUE(a->waitAcknowledged());
    // Without -h: the machines of the administration file that run a job
    // queue daemon, by their stanza's SCHEDD_RUNS_HERE or the global one
    // (127.0.0.4 and this machine run none: they are not asked).
    a->setHistory(pool::history_bytes({jobs[0]}));
    p.writeConfig("SCHEDD_STREAM_PORT = " + std::to_string(port) +
                      "\nCORV_ADMIN = root corvane\n"
                      "SCHEDD_RUNS_HERE = false\n",
                  "127.0.0.2: type = machine\n    SCHEDD_RUNS_HERE = true\n127.0.0.3: type = machine\n"
                  "    SCHEDD_RUNS_HERE = true\n127.0.0.4: type = machine\n");
    r = acctmrg({"-d", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("History transferred successfully from 127.0.0.2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("History transferred successfully from 127.0.0.3"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("127.0.0.4"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("2512-021"), std::string::npos) << r.out;
    EXPECT_EQ(pool::run(p, "cvacctmrg", {"-H"}).status, 0);
}

}  // namespace
