// cvsubmit as users run it, against a real Corv_schedd: the submitted
// messages, quiet mode, standard input, refused files, and -s waiting for
// authenticated completion notices.
#include <arpa/inet.h>
#include <dirent.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "ScheddPool.h"
#include "StartdPool.h"
#include "cvapi/process/CvAuth.h"

namespace {

const char *kOneStep = "# @ job_name = one\n# @ class = No_Class\n# @ queue\necho hello\n";
const char *kThreeSteps = "# @ executable = /bin/true\n# @ queue\n# @ queue\n# @ arguments = x\n# @ queue\n";

class SubmitPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig();
        pool::write_file(path("one.cmd"), kOneStep);
        pool::write_file(path("three.cmd"), kThreeSteps);
        pool::write_file(path("badclass.cmd"), "# @ class = nosuchclass\n# @ queue\n");
        pool::write_file(path("noexec.cmd"), "# @ executable = /nonexistent/prog\n# @ queue\n");
        schedd = pool.startSchedd();
        ASSERT_NE(schedd, nullptr);
    }
    std::string path(const char *name) { return pool.dir + "/" + name; }
    pool::ScheddPool pool;
    pool::Daemon *schedd = nullptr;
};

TEST_F(SubmitPool, SubmittedMessagesNameTheJob) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // a regular expression
    } cases[] = {
        {{path("one.cmd")}, "cvsubmit: The job \"" + pool.host + "\\.[0-9]+\" has been submitted\\.\n"},
        {{path("three.cmd")},
         "cvsubmit: The job \"" + pool.host + "\\.[0-9]+\" with 3 job steps has been submitted\\.\n"},
        {{"-q", path("one.cmd")}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        pool::CommandResult r = pool::run(pool, "cvsubmit", c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "JOB_ARRIVED: Receiving job from request.\n"));
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "GET_JOBID: Returned jobid 3.\n"));
}

// The job number request and the job share one connection (one
// credential for the daemon to check), which the daemon then serves to its
// end-of-transmission record.
TEST_F(SubmitPool, TheJobNumberAndTheJobTravelOverOneConnection) {
    const size_t from = pool::Pool::logSize(*schedd);
    pool::CommandResult r = pool::run(pool, "cvsubmit", {"-q", path("three.cmd")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "JOB_ARRIVED: Receiving job from request.\n", 10000, from));
    ASSERT_TRUE(pool::Pool::waitLog(*schedd, "GET_JOBID: Returned jobid ", 10000, from));
    std::string log = pool::read_file(schedd->log).substr(from);
    size_t connections = 0;
    for (size_t at = log.find("Connection from "); at != std::string::npos;
         at = log.find("Connection from ", at + 1))
        ++connections;
    EXPECT_EQ(connections, 1u) << log;
}

TEST_F(SubmitPool, DumpShowsTheSubmittedJobBeforeTheMessage) {
    pool::CommandResult r = pool::run(pool, "cvsubmit", {"-P", path("three.cmd")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Addresses and times vary from run to run.
    std::string out = std::regex_replace(r.out, std::regex("0x[0-9a-f]+"), "ADDR");
    out = std::regex_replace(out, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}"),
                             "TIME");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Job::number               :([0-9]+)\n"))) << out;
    const std::string number = m[1];
    EXPECT_EQ(out.rfind("---------- print_job        ----------\nJob::                     :ADDR\n", 0), 0u)
        << out;
    for (const std::string &l :
         {"Job::scheddHost           :" + pool.host + "\n", std::string("Job::queued               :TIME\n"),
          std::string("Job::stepCount            :3\n"),
          std::string("TaskVars::executable      :/bin/true\n"),
          std::string("TaskVars::execArgs        :x\n")})
        EXPECT_NE(out.find(l), std::string::npos) << l << "\nin:\n" << out;
    // The submitted message comes last and names the dumped job.
    const std::string tail = "---------- print_job        ----------\ncvsubmit: The job \"" + pool.host +
                             "." + number + "\" with 3 job steps has been submitted.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(SubmitPool, StandardInputGoesThroughATemporaryFileThatIsGoneAtExit) {
    const std::string tmp = pool.dir + "/tmp";
    mkdir(tmp.c_str(), 0700);
    pool::CommandResult r =
        pool::run(pool, "cvsubmit", {"-", path("three.cmd")}, kOneStep, "", {"TMPDIR=" + tmp});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("cvsubmit: Stdin job command file written to \"" + tmp +
                                                   "/cvsubmit\\.[A-Za-z0-9]{6}\"\\.\n")))
        << r.err;
    // What standard input held (one step), not the file named beside it.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("cvsubmit: The job \".*\" has been submitted\\.\n")))
        << r.out;
    DIR *d = opendir(tmp.c_str());
    ASSERT_NE(d, nullptr);
    int left = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++left;
    closedir(d);
    EXPECT_EQ(left, 0);

    // A refused file is removed too.
    r = pool::run(pool, "cvsubmit", {"-q", "-"}, "# @ nosuch = 1\n# @ queue\n", "", {"TMPDIR=" + tmp});
    EXPECT_NE(r.status, 0);
    d = opendir(tmp.c_str());
    left = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++left;
    closedir(d);
    EXPECT_EQ(left, 0);
}

TEST_F(SubmitPool, RefusedFilesAreNamedAndNothingReachesTheDaemon) {
    size_t from = pool::Pool::logSize(*schedd);
    struct Case {
        std::string file;
        std::string line;
    } cases[] = {
        {path("badclass.cmd"), "cvsubmit: 2512-962 " + path("badclass.cmd") +
                                   ", line 1: class = nosuchclass: the class is not configured.\n"},
        {path("missing.cmd"), "cvsubmit: 2512-967 Cannot open the job command file " + path("missing.cmd") +
                                  ": No such file or directory.\n"},
        {path("noexec.cmd"),
         "cvsubmit: 2512-972 Cannot read the file /nonexistent/prog: No such file or directory.\n"},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = pool::run(pool, "cvsubmit", {c.file});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line + "cvsubmit: 2512-051 This job has not been submitted to Corvane.\n");
    }
    EXPECT_EQ(pool::read_file(schedd->log).find("GET_JOBID", from), std::string::npos);
}

TEST_F(SubmitPool, TheDaemonStoppedIsNamed) {
    pool::Pool::stop(*schedd);
    pool::CommandResult r = pool::run(pool, "cvsubmit", {path("one.cmd")});
    EXPECT_EQ(r.status, 103);
    EXPECT_EQ(r.err, "cvsubmit: 2512-990 Cannot connect to Corv_schedd on host " + pool.host + " port " +
                         std::to_string(pool.scheddPort()) +
                         ": Connection refused.\n"
                         "cvsubmit: 2512-051 This job has not been submitted to Corvane.\n");
}

// The TCP port the process `pid` listens on (from /proc), -1 when it does
// not listen yet.
int listening_port_of(pid_t pid) {
    std::set<std::string> inodes;
    std::string base = "/proc/" + std::to_string(pid);
    DIR *fds = opendir((base + "/fd").c_str());
    while (struct dirent *f = fds ? readdir(fds) : nullptr) {
        char link[128] = {0};
        if (readlink((base + "/fd/" + f->d_name).c_str(), link, sizeof link - 1) > 0 &&
            strncmp(link, "socket:[", 8) == 0)
            inodes.insert(std::string(link + 8, strlen(link) - 9));
    }
    if (fds) closedir(fds);
    std::istringstream tcp(pool::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (st == "0A" && inodes.count(inode))
            return static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    }
    return -1;
}

// The job of a waiting cvsubmit: its id from the daemon's log, cvsubmit's
// listening port from /proc (empty and -1 when not found in time).
void waiting_job(pool::Daemon *schedd, const std::string &host, const pool::RunningCommand &cmd,
                 std::string &job, int &port) {
    if (!pool::Pool::waitLog(*schedd, "GET_JOBID: Returned jobid ")) return;
    std::string log = pool::read_file(schedd->log);
    std::smatch m;
    if (std::regex_search(log, m, std::regex("GET_JOBID: Returned jobid ([0-9]+)")))
        job = host + "." + m[1].str();
    for (int i = 0; i < 400 && port < 0; ++i) {
        port = listening_port_of(cmd.pid);
        if (port < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Sends one notice to cvsubmit -s at `port`: the tag, the step id and,
// when `with_cred`, a credential for that port.
void notify(int port, const std::string &step, bool with_cred, const std::string &tag = "FOOBAR") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    string cred;
    if (with_cred) {
        ASSERT_EQ(cv_munge_encode(cred, port), CV_AUTH_OK);
    }
    std::string msg = tag + "\n" + step + "\n" + cred.chars() + "\n";
    ASSERT_EQ(write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    close(fd);
}

TEST_F(SubmitPool, WaitCountsOnlyAuthenticatedNoticesOfItsOwnSteps) {
    pool::write_file(path("two.cmd"), "# @ executable = /bin/true\n# @ queue\n# @ queue\n");
    pool::RunningCommand cmd = pool::start_command(pool, "cvsubmit", {"-s", path("two.cmd")});
    ASSERT_GT(cmd.pid, 0);
    auto still_waiting = [&cmd] {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(cmd.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    int port = -1;
    std::string job;
    waiting_job(schedd, pool.host, cmd, job, port);
    EXPECT_GT(port, 0);
    EXPECT_FALSE(job.empty());
    if (port > 0 && !job.empty()) {
        notify(port, job + ".0", false);           // no credential
        notify(port, job + ".0", true, "FOOBAZ");  // not the tag
        notify(port, "other.9.0", true);           // another job
        notify(port, job + ".0", true);            // counts
        notify(port, job + ".0", true);            // the same step again
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(still_waiting());
        // The step-notification program itself: a running step tells
        // nothing, the end of the last step does.
        const std::string where = "127.0.0.1:" + std::to_string(port);
        pool::CommandResult n = pool::run(pool, "cvstepnotify", {job + ".1", where, "RUNNING", "0"});
        EXPECT_EQ(n.status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(still_waiting());
        n = pool::run(pool, "cvstepnotify", {job + ".1", where, "COMPLETED", "0"});
        EXPECT_EQ(n.status, 0);
    }
    pool::CommandResult r = pool::finish_command(cmd, 20000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The daemon itself runs each step's monitor: the job's owner ends the
// whole job (the complete-job order), both idle steps are removed, the
// daemon runs cvstepnotify for each as the owner, and cvsubmit -s returns.
// The owner is an ordinary user: a monitor never runs as root.
// The job queue daemon runs cvstepnotify with its own environment, where
// munged's socket may be named only by the configuration's MUNGE_SOCKET
// (CV_MUNGE_SOCKET unset): the notice still carries a credential of that
// munged, and cvsubmit -s takes it.
TEST_F(SubmitPool, TheNotifierFindsMungedThroughTheConfiguration) {
    pool::write_file(path("corv.conf"), pool::read_file(path("corv.conf")) + "\nMUNGE_SOCKET = " +
                                            std::string(pool.munge.socketPath().chars()) + "\n");
    pool::RunningCommand cmd = pool::start_command(pool, "cvsubmit", {"-s", path("one.cmd")});
    ASSERT_GT(cmd.pid, 0);
    int port = -1;
    std::string job;
    waiting_job(schedd, pool.host, cmd, job, port);
    ASSERT_GT(port, 0);
    ASSERT_FALSE(job.empty());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    pool::CommandResult n =
        pool::run(pool, "cvstepnotify", {job + ".0", where, "COMPLETED", "0"}, "", "", {"CV_MUNGE_SOCKET="});
    EXPECT_EQ(n.status, 0) << n.err;
    pool::CommandResult r = pool::finish_command(cmd, 20000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The job's owner ends the whole job (the complete-job order) while
// cvsubmit -s waits (or after it was killed, when `kill_first`): the job
// queue daemon's log.
std::string end_waited_job(pool::ScheddPool &pool, pool::Daemon *schedd, bool kill_first,
                           pool::CommandResult &r, std::string &job) {
    pool::ThrowawayUser user("sw");
    if (!user.why.empty()) return user.why;
    char t[] = "/tmp/cvsubmit-wait.XXXXXX";
    const std::string jobs = mkdtemp(t);
    EXPECT_EQ(chmod(jobs.c_str(), 0755), 0);
    EXPECT_EQ(chown(jobs.c_str(), user.uid, user.gid), 0);
    const std::string file = jobs + "/two.cmd";
    pool::write_file(file,
                     "# @ executable = /bin/true\n# @ initialdir = " + jobs + "\n# @ queue\n# @ queue\n");
    EXPECT_EQ(chown(file.c_str(), user.uid, user.gid), 0);
    pool::RunningCommand cmd = pool::start_command(pool, "cvsubmit", {"-s", file}, "", user.name);
    EXPECT_GT(cmd.pid, 0) << cmd.result.err;
    int port = -1;
    waiting_job(schedd, pool.host, cmd, job, port);
    EXPECT_GT(port, 0);
    EXPECT_FALSE(job.empty());
    if (kill_first) kill(cmd.pid, SIGKILL);
    if (kill_first) r = pool::finish_command(cmd, 20000);
    {
        pool::DaemonConnection conn(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_API);
        CvMemStream body;
        body.encode();
        string id(job.c_str());
        int when = 0;
        EXPECT_TRUE(body.route(id) && body.route(when));
        EXPECT_TRUE(conn.send(89, std::string(body.data(), body.size())));
        int answer = -99;
        EXPECT_TRUE(conn.readInt(answer));
        EXPECT_EQ(answer, 0);
    }
    if (!kill_first) r = pool::finish_command(cmd, 20000);
    for (const char *step : {".0", ".1"})
        EXPECT_TRUE(pool::Pool::waitLog(
            *schedd, "cvstepnotify for " + job + step + " with state REMOVED and completion code 0."))
            << step;
    if (system(("rm -rf " + jobs).c_str()) != 0) {
    }
    return "";
}

// The daemon itself runs each step's monitor: both idle steps are removed,
// the daemon runs cvstepnotify for each as the owner, and cvsubmit -s
// returns. The owner is an ordinary user: a monitor never runs as root.
TEST_F(SubmitPool, WaitEndsOnceTheDaemonsMonitorHasToldOfEveryStep) {
    pool::CommandResult r;
    std::string job;
    const std::string why = end_waited_job(pool, schedd, false, r, job);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = pool::read_file(schedd->log);
    EXPECT_EQ(log.find("Output from monitor program:"), std::string::npos);
    EXPECT_EQ(log.find("ended with exit status"), std::string::npos);
}

// A monitor that cannot tell cvsubmit (gone) leaves its reason and its exit
// status in the job queue daemon's log, for each step.
TEST_F(SubmitPool, AMonitorThatCannotTellTheEndIsLoggedWithWhy) {
    pool::CommandResult r;
    std::string job;
    const std::string why = end_waited_job(pool, schedd, true, r, job);
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char *step : {".0", ".1"}) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(pool::Pool::waitLog(*schedd, "cvstepnotify: the end of step " + job + step +
                                                     " was not reported: cannot reach cvsubmit"));
        EXPECT_TRUE(
            pool::Pool::waitLog(*schedd, "of step " + job + step + " (state REMOVED, argument " + pool.host));
    }
    EXPECT_TRUE(pool::Pool::waitLog(*schedd, "ended with exit status 1"));
}

}  // namespace
