// The four checkpoint programs over the stand-in checkpoint library (the
// library at its fixed path, in a private mount namespace, see
// KivoLibrary.h): execute and restart hand the library's argument line to
// the starter, the checkpoint taker prepares its directory and moves
// "ckpt_current", the restarter runs the insert and relays what it prints;
// and the failures of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../pool/PoolHarness.h"
#include "KivoJob.h"
#include "tests/support/KivoLibrary.h"
#include "NsHolder.h"
#include "SpawnWire.h"

namespace {

// The trailing slash lets a program name be appended as it stands; the path built this way is also
// part of the launcher line that cv_kivo-execute is expected to print.
const std::string kBin = std::string(CV_BINARY_DIR) + "/nodetools/ckpt/";

// The outcome of one run. The initial status of -1 is not a normal exit, so code() gives -1 for
// it.
struct ProgRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    // Gives -1 for a program that a signal ended, so a crash cannot pass for one of the exit codes
    // 0 to 3 that the tests expect.
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs a checkpoint program (see nstest::run_clean), its standard output
// and error in files of `dir`.
ProgRun run(const std::string &dir, const std::string &prog, const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env, int taken = 0) {
    // The bare name becomes argv[0], while the file run is kBin + prog. A program that counts its
    // arguments therefore counts its own name too: {"ck7"} is reported as "received 2 args".
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgRun r;
    // Each run in `dir` uses the same two file names, so their contents are copied into the result
    // here and do not depend on a later run. `taken` is the number of descriptors to be in use
    // before the program starts.
    r.status = nstest::run_clean(kBin + prog, argv, env, dir + "/prog.out", dir + "/prog.err", taken);
    r.out = pool::read_file(dir + "/prog.out");
    r.err = pool::read_file(dir + "/prog.err");
    return r;
}

// An execution daemon (with its starter) on every loopback address that
// accepts each remote task start and sends the task's output; it records
// the address each start was asked of, in order.
class StartingDaemon {
  public:
    // The socket is listening before the thread exists, so a client may connect as soon as the
    // constructor returns. The thread is started in the body, not in an initializer, because it
    // uses `lock` and `started`, which are declared after `server` and must be constructed first.
    StartingDaemon() {
        port = pool::free_port();
        fd = pool::listen_on(port, INADDR_ANY);
        server = std::thread([this] {
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                // A failing accept is the thread's only way out; the destructor brings it about.
                // Connections are served one after the other, which is why `started` keeps the
                // order in which they were accepted.
                if (c < 0) return;
                struct sockaddr_in a = {};
                socklen_t len = sizeof a;
                // The local end of the accepted connection is the address the client dialled, so
                // this tells which "machine" was asked even though all share one socket. The peer
                // address would only name the caller.
                getsockname(c, reinterpret_cast<struct sockaddr *>(&a), &len);
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                // The code record and the step id, the acceptance; the
                // task request, the start; then the output.
                if (spawnwire::record(c) && spawnwire::record(c) && spawnwire::answer(c, 1) &&
                    spawnwire::record(c) && spawnwire::answer(c, 0)) {
                    // Reached only when every step of the exchange succeeded, since the && chain
                    // stops at the first failure; a broken exchange sends no output and is not
                    // recorded as a start.
                    const std::string out = std::string("remote on ") + text + "\n";
                    (void)!write(c, out.data(), out.size());
                    // The start is recorded before close(c) below. A client that reads until the
                    // end of the stream therefore finds its start already in the list when it
                    // finishes, and a test may call starts() right after the program has ended.
                    std::lock_guard<std::mutex> g(lock);
                    started.push_back(text);
                }
                close(c);
            }
        });
    }
    ~StartingDaemon() {
        // Shutting down the listening socket wakes the accept that the thread is blocked in.
        // Without that the join below could wait forever, and the join has to come before the
        // members the thread uses are destroyed.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        server.join();
    }
    // Returns a copy taken under the lock, as the thread may be appending. The list is never
    // cleared, so a caller with several runs has to remember how many entries it has already seen.
    std::vector<std::string> starts() {
        std::lock_guard<std::mutex> g(lock);
        return started;
    }
    // Meant for STARTD_STREAM_PORT in the configuration, which has to be written after this object
    // is made.
    int port = 0;

  private:
    int fd = -1;
    std::thread server;
    std::mutex lock;
    std::vector<std::string> started;
};

// googletest builds a new fixture for each test, so a test starts with its own Pool. Cases looped
// within one test share its directory, and so have to remove what an earlier case left there.
class Kivo : public ::testing::Test {
  protected:
    // A job information file (`name` in the pool) of a step on one machine.
    std::string jobFile(kivotest::StepSpec spec = kivotest::StepSpec(), const std::string &name = "cvjob") {
        // The spec is taken by value so that this default can be filled in without touching the
        // caller's copy. The result is one node with the single machine m1 and the virtual address
        // name v1.
        if (spec.nodes.empty()) spec.nodes = {{{"m1", "v1"}}};
        const std::string f = p.dir + "/" + name;
        // The tests call this in loops with the same name, so the file of an earlier case is
        // removed first.
        unlink(f.c_str());
        // write_job answers "" on success. EXPECT is used, not ASSERT, because a fatal assertion
        // cannot return from a function that yields a value.
        EXPECT_EQ(kivotest::write_job(spec, f), "");
        return f;
    }
    // Holds something only for runs given CV_KIVO_LOG with this path. Looped tests unlink the file
    // before each run so that a line of the previous case cannot satisfy the check.
    std::string log() { return pool::read_file(p.dir + "/kivo.log"); }
    // A step whose only task is the master task.
    std::string masterOnly() {
        // Without tasks beside the master nothing has to be started remotely, so the restarter can
        // run with no execution daemon. The file has its own name and can stand next to the
        // default "cvjob".
        kivotest::StepSpec spec;
        spec.tasks_beside_master = false;
        return jobFile(spec, "masteronly");
    }

    pool::Pool p;
};

TEST_F(Kivo, ExecuteWritesTheLaunchersLineAndTellsTheLibraryWhetherToCooperate) {
    KIVO_LIBRARY(kivotest::kStandin);
    struct Case {
        const char *cooperate;  // null: unset
        const char *shown;
    } cases[] = {{nullptr, "true"}, {"0", "false"}, {"1", "true"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        unlink((p.dir + "/kivo.log").c_str());
        std::vector<std::pair<std::string, std::string>> env = {{"CORV_JOBINFO_FILE", jobFile()},
                                                                {"CV_KIVO_LOG", p.dir + "/kivo.log"}};
        // Added only when set: the first case needs the variable to be absent, not empty, to show
        // that cooperation is then "true".
        if (c.cooperate) env.push_back({"COOPERATE", c.cooperate});
        const ProgRun r = run(p.dir, "cv_kivo-execute", {}, env);
        EXPECT_EQ(r.code(), 0) << r.err;
        // The whole output is compared, including the blank before the newline, because this line
        // is what the starter is given to run.
        EXPECT_EQ(r.out, kBin + "cv_kivo-launcher ck7 \n");
        const std::string l = log();
        EXPECT_NE(l.find(std::string("cv_kivo-execute: ") + "   cooperate: " + c.shown + "\n"),
                  std::string::npos)
            << l;
        // m1 comes from the default that jobFile() fills in, so finding it in the log shows that
        // the job file's contents reached the library.
        EXPECT_NE(l.find("      nodes[1] = m1\n"), std::string::npos) << l;
        EXPECT_NE(l.find("      vnodes[0] = 10.9.0.1\n"), std::string::npos) << l;
    }
}

TEST_F(Kivo, ExecuteFailsAtTheFirstMissingPieceWithOneLineOnStandardError) {
    KIVO_LIBRARY(kivotest::kStandin);
    // Each of these specs lacks exactly one field, so the error line shows which lookup failed.
    // The last case below uses a complete job file and lets the library call itself fail.
    kivotest::StepSpec no_netmask;
    no_netmask.netmask = "";
    kivotest::StepSpec no_physnet;
    no_physnet.physnet = "";
    kivotest::StepSpec no_jobid;
    no_jobid.ckpt_job_id = "";
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        const char *line;
    } cases[] = {
        {{}, "cv_kivo-execute: No jobinfo file has been provided.\n"},
        {{{"CORV_JOBINFO_FILE", jobFile(no_jobid, "nojobid")}},
         "cv_kivo-execute: Unable to get the jobid.\n"},
        {{{"CORV_JOBINFO_FILE", jobFile(no_physnet, "nophysnet")}},
         "cv_kivo-execute: Unable to get the physnet.\n"},
        {{{"CORV_JOBINFO_FILE", jobFile(no_netmask, "nonetmask")}},
         "cv_kivo-execute: Unable to get the vipserver netmask.\n"},
        {{{"CORV_JOBINFO_FILE", jobFile()}, {"KIVO_STANDIN_FAIL", "kivo_execute"}},
         "cv_kivo-execute: kivo_execute returns KIVO_STANDIN: kivo_execute failed as KIVO_STANDIN_FAIL "
         "asks\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const ProgRun r = run(p.dir, "cv_kivo-execute", {}, c.env);
        EXPECT_EQ(r.code(), 1);
        // Standard output carries the launch line, so a failed run must leave it empty.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
}

TEST_F(Kivo, WithoutKivoCheckpointInTheLibraryEveryProgramFailsToLoadIt) {
    KIVO_LIBRARY(kivotest::kStandinNoCkpt);
    // Ends at an opening quote because the loader's own error text follows, and the test does not
    // depend on its wording.
    const std::string line =
        "2512-713 Dynamic symbol kivo_checkpoint not found in library /usr/lib64/libkivo.so. error was \"";
    const ProgRun ex = run(p.dir, "cv_kivo-execute", {}, {{"CORV_JOBINFO_FILE", jobFile()}});
    EXPECT_EQ(ex.code(), 1);
    EXPECT_EQ(ex.out, "");
    // rfind with position 0 can match only at the start, so this checks that the message is the
    // first thing on standard error.
    EXPECT_EQ(ex.err.rfind("cv_kivo-execute: " + line, 0), 0u) << ex.err;
    const std::string target = p.dir + "/chk.1";
    const ProgRun ck = run(p.dir, "cv_kivo-checkpoint", {"ck7", target}, {});
    // The same load failure gives 1 from cv_kivo-execute but 3 from cv_kivo-checkpoint.
    EXPECT_EQ(ck.code(), 3);
    EXPECT_NE(ck.err.find("cv_kivo-checkpoint: " + line), std::string::npos) << ck.err;
    struct stat st;
    // lstat would find even a dangling link, so its failure shows that no ckpt_current was made
    // next to the target.
    EXPECT_NE(lstat((p.dir + "/ckpt_current").c_str(), &st), 0);
}

TEST_F(Kivo, RestartReadsTheCurrentCheckpointOfTheStepsCheckpointFile) {
    KIVO_LIBRARY(kivotest::kStandin);
    struct Case {
        const char *file;
        const char *dir;
        const char *restart;
    } cases[] = {{"/ckpt/job7", "/home/u/ck", "/ckpt/job7/ckpt_current"},
                 {"job7", "/home/u/ck", "/home/u/ck/job7/ckpt_current"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.restart);
        kivotest::StepSpec spec;
        // An absolute checkpoint file is used as it is and the directory is ignored. A relative
        // one is joined to it: "/home/u/ck" and "job7" give "/home/u/ck/job7", with
        // "/ckpt_current" appended in both cases.
        spec.ckpt_file = c.file;
        spec.ckpt_dir = c.dir;
        // A step without netmask restarts all the same.
        spec.netmask = "";
        unlink((p.dir + "/kivo.log").c_str());
        const ProgRun r = run(p.dir, "cv_kivo-restart", {},
                              {{"CORV_JOBINFO_FILE", jobFile(spec)}, {"CV_KIVO_LOG", p.dir + "/kivo.log"}});
        // There is no checkpoint there: the stand-in says where it looked.
        EXPECT_EQ(r.code(), 1);
        EXPECT_NE(log().find(std::string("ckpt_dir is ") + c.restart + "\n"), std::string::npos) << log();
        EXPECT_NE(r.err.find(std::string("kivo_restart returns KIVO_RESTART: no checkpoint in ") + c.restart),
                  std::string::npos)
            << r.err;
    }
}

// A program launched under the checkpoint job id as the launcher does:
// its launch record in `dir`. Answers its pid (its own process group).
pid_t launched(const std::string &dir, const std::string &jobid) {
    // The process is a child of the test, so the caller has to reap it, either through wait_exit
    // or with kill and waitpid.
    pid_t pid = fork();
    if (pid == 0) {
        // Both parent and child set the group, so it exists whichever runs first. The group must
        // be separate from the test's own, because a checkpoint with -k ends the whole group.
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "300", static_cast<char *>(nullptr));
        // _exit leaves without running the exit handlers inherited from the test process.
        _exit(127);
    }
    setpgid(pid, pid);
    // pid and pgid are the same number because the process leads its own group. The record lies in
    // the directory that is the parent of the checkpoint targets.
    pool::write_file(dir + "/kivo." + jobid + ".launch", "pid " + std::to_string(pid) + "\npgid " +
                                                             std::to_string(pid) + "\ndir " + dir +
                                                             "\narg /bin/sleep\narg 300\n");
    return pid;
}

TEST_F(Kivo, CheckpointEmptiesItsDirectoryWithoutFollowingLinksAndMovesTheCurrentLink) {
    KIVO_LIBRARY(kivotest::kStandin);
    const std::string base = p.dir + "/ck";
    mkdir(base.c_str(), 0755);
    const pid_t prog = launched(base, "ck7");
    // An earlier checkpoint is current; the target holds old files, a
    // subdirectory and a link to a directory elsewhere.
    const std::string target = base + "/chk.2", outside = p.dir + "/outside";
    // The order matters: `target` has to exist before `target/sub` can be made.
    for (const std::string &d : {base + "/chk.1", target, target + "/sub", outside}) mkdir(d.c_str(), 0755);
    pool::write_file(target + "/old", "x");
    pool::write_file(target + "/sub/deep", "x");
    pool::write_file(outside + "/keep", "kept");
    ASSERT_EQ(symlink(outside.c_str(), (target + "/elsewhere").c_str()), 0);
    // The link text is relative, and the test expects the moved link to be relative as well:
    // "chk.2", not the full path.
    ASSERT_EQ(symlink("chk.1", (base + "/ckpt_current").c_str()), 0);
    const ProgRun r = run(p.dir, "cv_kivo-checkpoint", {"ck7", target, "-x"}, {});
    EXPECT_EQ(r.code(), 0) << r.err;
    // readlink adds no terminating null; the zeroed buffer and the size less one provide it.
    char link[256] = {0};
    ASSERT_GT(readlink((base + "/ckpt_current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "chk.2");
    EXPECT_EQ(pool::read_file(outside + "/keep"), "kept") << "a link in the target was followed";
    struct stat st;
    // lstat asks about the link itself. Together with the "kept" check this shows that the link
    // was removed while the directory it pointed to was left alone.
    EXPECT_NE(lstat((target + "/elsewhere").c_str(), &st), 0);
    EXPECT_NE(lstat((target + "/old").c_str(), &st), 0);
    EXPECT_NE(lstat((target + "/sub").c_str(), &st), 0);
    EXPECT_NE(pool::read_file(target + "/kivo.state").find("jobid ck7\n"), std::string::npos);
    // A third argument other than -k is no option: the program runs on.
    EXPECT_EQ(kill(prog, 0), 0);
    // A new directory under a writable parent is made (0700); with -k the
    // program's group ends.
    const std::string fresh = base + "/chk.3";
    const ProgRun k = run(p.dir, "cv_kivo-checkpoint", {"ck7", fresh, "-k"}, {});
    EXPECT_EQ(k.code(), 0) << k.err;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Also reaps the child, so no further cleanup is needed at the end.
    EXPECT_NE(nstest::wait_exit(prog, 10000), -1) << "the program's group was not ended";
    // Cleared so that a failed readlink leaves an empty string instead of the "chk.2" read
    // earlier.
    memset(link, 0, sizeof link);
    readlink((base + "/ckpt_current").c_str(), link, sizeof link - 1);
    EXPECT_STREQ(link, "chk.3");
}

TEST_F(Kivo, AFailedCheckpointLeavesTheCurrentLinkAndEachFailureHasItsStatus) {
    KIVO_LIBRARY(kivotest::kStandin);
    const std::string base = p.dir + "/ck";
    mkdir(base.c_str(), 0755);
    const pid_t prog = launched(base, "ck7");
    // chk.1 is never created: the link dangles, which is enough because only its text is compared.
    ASSERT_EQ(symlink("chk.1", (base + "/ckpt_current").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int code;
        std::string line;
    } cases[] = {
        {{"ck7", base + "/chk.2", "-k", "more"}, {}, 2, "Incorrect parameters passed (received 5 args).\n"},
        {{"ck7"}, {}, 2, "Incorrect parameters passed (received 2 args).\n"},
        {{"", base + "/chk.2"}, {}, 2, "First argument must be the jobid.\n"},
        {{"ck7", ""}, {}, 2, "Second argument must be the checkpoint directory .\n"},
        {{"ck7", base + "/chk.2"},
         {{"KIVO_STANDIN_FAIL", "kivo_checkpoint"}},
         1,
         "kivo_checkpoint returns \"KIVO_STANDIN\" (kivo_checkpoint failed as KIVO_STANDIN_FAIL asks)\n"},
        {{"ck7", p.dir + "/none/chk.2"}, {}, 3, "Unable to access " + p.dir + "/none for write. errno=2("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const ProgRun r = run(p.dir, "cv_kivo-checkpoint", c.args, c.env);
        // Status 2 stands for wrong arguments, 1 for a failure reported by the library and 3 for a
        // directory that cannot be prepared. In the last case the parent "none" does not exist,
        // hence errno 2, ENOENT.
        EXPECT_EQ(r.code(), c.code) << r.err;
        EXPECT_NE(r.err.find("cv_kivo-checkpoint: " + c.line), std::string::npos) << r.err;
        char link[256] = {0};
        // Checked after every case, so a link moved by one failure is not blamed on a later one.
        readlink((base + "/ckpt_current").c_str(), link, sizeof link - 1);
        EXPECT_STREQ(link, "chk.1");
    }
    // The only case with -k is refused for its argument count, so the sleeping program has to be
    // ended and reaped here.
    kill(prog, SIGKILL);
    waitpid(prog, nullptr, 0);
}

TEST_F(Kivo, TheRestarterRunsTheInsertAsTheMasterTaskAndRelaysItsOutput) {
    KIVO_LIBRARY(kivotest::kStandin);
    const std::string script = p.dir + "/master";
    // Writes one line to each output stream, so that the relaying of both can be checked; `$*`
    // shows which arguments arrived.
    pool::write_file(script, "#!/bin/sh\necho \"args:$*\"\necho oops >&2\n");
    chmod(script.c_str(), 0755);
    struct Case {
        std::string insert;
        std::string line;  // on a descriptor of its own
    } cases[] = {
        {script + " one two", "args:one two\n"},
        {script, "args:\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.insert);
        unlink((p.dir + "/kivo.log").c_str());
        const ProgRun r = run(p.dir, "cv_kivo-restarter", {},
                              {{"CORV_JOBINFO_FILE", masterOnly()},
                               {"CORV_STEP_ID", "node7.42.0"},
                               {"KIVO_INSERT", c.insert},
                               {"CV_KIVO_LOG", p.dir + "/kivo.log"}});
        EXPECT_EQ(r.code(), 0) << r.err;
        // Both cases expect the same path: for "<script> one two" only the part before the
        // arguments is logged.
        EXPECT_NE(log().find("Path from KIVO_INSERT is " + script + ".\n"), std::string::npos) << log();
        // ">: " is the end of the prefix "cv_kivo-restarter: <fd N>: ". Searching from there makes
        // the check independent of N and still requires the text to start right after a prefix.
        EXPECT_NE(r.out.find(">: " + c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(">: oops\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind("cv_kivo-restarter: <fd ", 0), 0u) << r.out;
    }
    // No insert at all; a task on a machine whose execution daemon cannot
    // be reached.
    const ProgRun none = run(p.dir, "cv_kivo-restarter", {},
                             {{"CORV_JOBINFO_FILE", masterOnly()}, {"CORV_STEP_ID", "node7.42.0"}});
    EXPECT_EQ(none.code(), 1);
    EXPECT_NE(none.err.find("Unable to obtain KIVO_INSERT executable string.\n"), std::string::npos)
        << none.err;
    const ProgRun remote = run(p.dir, "cv_kivo-restarter", {},
                               {{"CORV_JOBINFO_FILE", jobFile()},
                                {"CORV_STEP_ID", "node7.42.0"},
                                {"KIVO_INSERT", script},
                                {"CORV_CONFIG", p.dir + "/none.conf"}});
    // The default job has a task beside the master on m1, so a remote start is attempted and its
    // failure decides the exit status, although the insert itself is runnable.
    EXPECT_EQ(remote.code(), 1);
    EXPECT_NE(remote.err.find("cv_spawn_connect: Corv_startd on m1 cannot be reached"), std::string::npos)
        << remote.err;
}

TEST_F(Kivo, TheRestarterRelaysAFullBufferAsOneLineAndWatchesDescriptorsAbove1024) {
    KIVO_LIBRARY(kivotest::kStandin);
    const std::string script = p.dir + "/master";
    // 8192 bytes in one write, then the end.
    pool::write_file(script, "#!/bin/sh\nhead -c 8192 /dev/zero | tr '\\0' x\n");
    chmod(script.c_str(), 0755);
    // The descriptors below 1100 taken beforehand: the master task's pipes
    // come after them.
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // 1100 descriptors are to be taken and the pipes come on top, so 2048 leaves room. Only the
    // soft limit is raised, which needs no privilege up to the hard limit, and the program started
    // below inherits it.
    if (lim.rlim_max < 2048) GTEST_SKIP() << "the descriptor limit is below 2048";
    if (lim.rlim_cur < 2048) {
        lim.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const ProgRun r = run(
        p.dir, "cv_kivo-restarter", {},
        {{"CORV_JOBINFO_FILE", masterOnly()}, {"CORV_STEP_ID", "node7.42.0"}, {"KIVO_INSERT", script}}, 1100);
    EXPECT_EQ(r.code(), 0) << r.err;
    const size_t at = r.out.find(">: ");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 200);
    int fd = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "cv_kivo-restarter: <fd %d>: ", &fd), 1);
    // Such a number lies beyond the 1024 descriptors that select's fd_set can hold, so the output
    // arrives only if the program watches its pipes in another way.
    EXPECT_GE(fd, 1100);
    // Skips the three characters of ">: " and compares all the rest. A second prefix in the
    // middle, or a newline added at the end, would make this fail.
    EXPECT_EQ(r.out.substr(at + 3), std::string(8192, 'x'));
}

TEST_F(Kivo, TheRestarterStartsOneRemoteTaskPerChangeOfMachineAndRelaysThem) {
    KIVO_LIBRARY(kivotest::kStandin);
    const std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << why;
    StartingDaemon d;
    p.ports["STARTD_STREAM_PORT"] = d.port;
    // Has to follow the port assignment, which otherwise would not be in the file that CORV_CONFIG
    // names.
    p.writeConfig();
    const std::string script = p.dir + "/master";
    pool::write_file(script, "#!/bin/sh\necho master\n");
    chmod(script.c_str(), 0755);
    const std::string a = "127.0.0.2", b = "127.0.0.3";
    struct Case {
        bool beside_master;  // the master's node runs another task
        std::vector<std::vector<std::pair<std::string, std::string>>> nodes;
        std::vector<std::string> starts;
    } cases[] = {
        // Every task beside the master on one machine: one start.
        {true, {{{a, "v1"}}, {{a, "v2"}}, {{a, "v3"}}}, {a}},
        // Alternating machines: one start per change, across nodes.
        {true, {{{a, "v1"}}, {{b, "v2"}}, {{a, "v3"}}}, {a, b, a}},
        // Two machines of one node, then the second again.
        {true, {{{a, "v1"}, {b, "v2"}}, {{b, "v3"}}}, {a, b}},
        // The master task alone on its node is not started remotely.
        {false, {{{a, "v1"}}, {{b, "v2"}}}, {b}},
    };
    // starts() accumulates over the cases, so this is the index of the current case's first entry.
    // The cases add 1, 3, 2 and 1 starts, so it is 0, 1, 4 and 6 in turn; the second case compares
    // entries 1 to 3.
    size_t before = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.starts.size()) + " starts, first node beside master " +
                     std::to_string(c.beside_master));
        kivotest::StepSpec spec;
        spec.tasks_beside_master = c.beside_master;
        spec.nodes = c.nodes;
        const ProgRun r = run(p.dir, "cv_kivo-restarter", {},
                              {{"CORV_JOBINFO_FILE", jobFile(spec)},
                               {"CORV_STEP_ID", "node7.42.0"},
                               {"KIVO_INSERT", script},
                               {"CORV_CONFIG", p.dir + "/corv.conf"},
                               {"CV_MUNGE_SOCKET", p.munge.socketPath().chars()}});
        EXPECT_EQ(r.code(), 0) << r.err;
        const std::vector<std::string> all = d.starts();
        // Fatal on purpose: with fewer entries than `before`, the iterator below would lie past
        // the end of the vector.
        ASSERT_GE(all.size(), before);
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.starts);
        before = all.size();
        EXPECT_NE(r.out.find(">: master\n"), std::string::npos) << r.out;
        // The number and order of the starts are settled by the comparison above; this looks at
        // the other direction, that what a remote task wrote came back through the restarter.
        for (const std::string &m : c.starts)
            EXPECT_NE(r.out.find(">: remote on " + m + "\n"), std::string::npos) << r.out;
    }
}

}  // namespace
