// A parallel step under the checkpoint library (job flag 0x100) run by a
// real Corv_starter: the helper beside the starter (cv_kivo-execute, here
// a script) gives the insert on its first output line; the master task's
// command is "exec <insert> <executable> <arguments>" and the tasks see
// KIVO_INSERT and KIVO_JOBID. Then the checkpoint programs over the
// stand-in checkpoint library (mounted at its path in a private mount
// namespace): the launcher's record, checkpoints into the step's
// checkpoint directories and the link to the current one, a restart from
// it, a checkpoint that ends the step's group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/KivoLibrary.h"
#include "cvapi/model/CmdRecords.h"
#include "tests/starter/StepRun.h"

using namespace steprun;

namespace {

#define SKIP_UNLESS_READY(r) \
    if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

void libraryStep(StepRun &r) {
    r.step()->set_stepType(1);
    r.task()->set_task_type(Task::TASK_MASTER);
    r.step()->set_ckptJobId("ck42");
    r.step()->_primary_network = "net0";
    r.step()->_virtual_netmask = "255.255.255.0";
    StepVars &sv = r.vars();
    sv._flags |= 0x100;
    sv._checkpoint = 3;
    sv.seldomPart()._ckpt_dir = r.work.c_str();
    sv.seldomPart()._ckpt_file = "ckpt";
    chmod((r.p.dir + "/task").c_str(), 0755);
    const std::string dir = r.work + "/ckpt";
    mkdir(dir.c_str(), 0755);
    if (chown(dir.c_str(), r.user.uid, r.user.gid) != 0) {
    }
}

// Replaces the helper beside the starter by a script.
void helperScript(StepRun &r, const std::string &body) {
    const std::string path = r.p.dir + "/bin/cv_kivo-execute";
    unlink(path.c_str());
    pool::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Starts the starter and, once the step is ready, orders its master task
// started (64) as the job queue daemon does.
Daemon &startAndInitiate(StepRun &r, const std::string &extra = "") {
    Daemon &d = r.start(extra);
    if (r.waitState(2)) r.sendOrder(d, 64);
    return d;
}

std::string masterCommand(const std::string &log) {
    const std::string key = "Using setpenv to start task, \"/bin/sh -c ";
    size_t at = log.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return log.substr(at, log.find("\", for user", at) - at);
}

TEST(KivoHelper, TheFirstOutputLineIsTheInsertOfTheMasterCommand) {
    struct Case {
        const char *name;
        const char *output;  // printf format of the helper's output
        const char *insert;
    } cases[] = {
        {"three words", "a b c \\n", "a b c "},
        {"two lines", "first \\nsecond \\n", "first "},
        {"no newline", "a b c ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun r;
        SKIP_UNLESS_READY(r);
        libraryStep(r);
        helperScript(r, std::string("printf '") + c.output + "'\n");
        Daemon &d = startAndInitiate(r, "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        const std::string log = pool::read_file(d.log);
        EXPECT_EQ("exec " + std::string(c.insert) + " " + r.p.dir + "/task dump", masterCommand(log)) << log;
        EXPECT_NE(std::string::npos, log.find(std::string("CKPT: kivoInsert is ") + c.insert + ".")) << log;
    }
}

TEST(KivoHelper, TheTasksSeeTheInsertAndTheCheckpointJobId) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    libraryStep(r);
    // The insert names a program that shows its environment, then runs the
    // step's program.
    const std::string show = r.p.dir + "/show";
    pool::write_file(show, "#!/bin/sh\nshift; shift\nexec \"$@\"\n");
    chmod(show.c_str(), 0755);
    helperScript(r, "printf '" + show + " b c \\n'\n");
    Daemon &d = startAndInitiate(r);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    const std::string out = pool::read_file(r.work + "/out");
    EXPECT_NE(std::string::npos, out.find("\nKIVO_INSERT=" + show + " b c \n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nKIVO_JOBID=ck42\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nKVO_FD_RESTORESTDIO=strict\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nCHECKPOINT=yes\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nMP_CKPTDIR=" + r.work + "\n")) << out;
    // The job information file the checkpoint programs read.
    EXPECT_NE(std::string::npos,
              out.find("\nCORV_JOBINFO_FILE=" + r.p.dir + "/execute/cvjob." + r.stepId + "\n"))
        << out;
}

// A first start makes the library's checkpoint directory, as the user.
TEST(KivoHelper, AFirstStartMakesTheCheckpointDirectoryAsTheUser) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    libraryStep(r);
    r.vars().seldomPart()._ckpt_file = "fresh";
    helperScript(r, "printf 'env \\n'\n");
    Daemon &d = startAndInitiate(r);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    struct stat st;
    ASSERT_EQ(0, lstat((r.work + "/fresh").c_str(), &st)) << pool::read_file(d.log);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(r.user.uid, st.st_uid);
}

// A step under the library that names a checkpoint execute directory runs
// its program from <that directory>/<step id>; an executable an earlier
// run left there is fetched again beside it, compared, and the copy
// removed: the same bytes let the step run, others or another owner end it.
TEST(KivoHelper, AnExecutableLeftInTheCheckpointExecuteDirectoryIsComparedWithTheFetchedOne) {
    struct Case {
        const char *name;
        const char *left;   // the executable left there (null: none)
        bool users;         // owned by the step's user (else root)
        const char *error;  // the message that ends the step (null: it runs)
    } cases[] = {
        {"none left", nullptr, true, nullptr},
        {"the same, the user's", "", true, nullptr},
        {"another program", "#!/bin/sh\nexit 0\n", true, "2512-940 The new staged executable"},
        {"the same, root's", "", false, "2512-941 The executable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepRun r;
        SKIP_UNLESS_READY(r);
        libraryStep(r);
        helperScript(r, "printf 'env \\n'\n");
        const std::string exec = r.p.dir + "/ckptexec";
        mkdir(exec.c_str(), 0755);
        if (chown(exec.c_str(), r.user.uid, r.user.gid) != 0) {
        }
        r.vars().seldomPart()._ckpt_execute_dir = exec.c_str();
        const std::string run = exec + "/" + r.stepId;
        if (c.left) {
            mkdir(run.c_str(), 0700);
            pool::write_file(run + "/task", *c.left ? std::string(c.left) : std::string(task_script()));
            chmod((run + "/task").c_str(), 0700);
            const uid_t owner = c.users ? r.user.uid : 0;
            if (chown(run.c_str(), r.user.uid, r.user.gid) != 0 ||
                chown((run + "/task").c_str(), owner, 0) != 0) {
            }
        }
        Daemon &d = c.error ? r.start() : startAndInitiate(r);
        ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
        const std::string log = pool::read_file(d.log);
        // The full job (88), then the executable unless its owner refused it.
        std::vector<int> want = {88, 59};
        if (!c.users) want.pop_back();
        EXPECT_EQ(want, r.scheddCodes()) << log;
        EXPECT_NE(0, access((run + "/task.tmp").c_str(), F_OK)) << "the fetched copy is removed";
        if (c.error) {
            ASSERT_FALSE(r.reports().empty()) << log;
            EXPECT_EQ(12, r.reports().back().state) << log;
            EXPECT_TRUE(StepRun::has(r.reports().back().messages, c.error)) << log;
        } else {
            EXPECT_EQ("exec env  " + run + "/task dump", masterCommand(log)) << log;
            EXPECT_NE(std::string::npos,
                      pool::read_file(r.work + "/out").find("uid=" + std::to_string(r.user.uid)))
                << log;
            EXPECT_EQ(task_script(), pool::read_file(run + "/task"));
        }
    }
}

// A step under the library is ended through its halt program, run as the
// step's owner with the checkpoint job id, not by a signal to its master
// task.
TEST(KivoHelper, AVacatedStepIsHaltedThroughItsCheckpointJobId) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    libraryStep(r);
    r.task()->set_arguments("sleep");
    helperScript(r, "printf 'env \\n'\n");
    const std::string halt = r.p.dir + "/bin/cv_kivo-halt";
    unlink(halt.c_str());
    pool::write_file(halt, "#!/bin/sh\necho \"$(id -u) $*\" > " + r.seen + "/halt\n");
    chmod(halt.c_str(), 0755);
    // The exit timer shortened 200 times: the sleeping program, which the
    // stand-in halt program leaves alone, is killed at its end.
    Daemon &d = r.start("STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n", 200);
    ASSERT_TRUE(r.waitState(2)) << pool::read_file(d.log);
    r.sendOrder(d, 64);
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    kill(d.pid, SIGTERM);
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    const std::string log = pool::read_file(d.log);
    EXPECT_NE(std::string::npos, log.find("Sending cv_kivo-halt command to savoplex jobid ck42.")) << log;
    EXPECT_EQ(std::to_string(r.user.uid) + " ck42\n", pool::read_file(r.seen + "/halt")) << log;
    EXPECT_EQ(std::string::npos, log.find("Sending signal 15 to the master task process")) << log;
    EXPECT_NE(std::string::npos, log.find("Sending signal 9 to the master task process")) << log;
}

// The link "ckpt_current" of the step's checkpoint directory ("" when
// there is none).
std::string currentCheckpoint(StepRun &r) {
    char link[256] = {0};
    if (readlink((r.work + "/ckpt/ckpt_current").c_str(), link, sizeof link - 1) <= 0) return "";
    return link;
}

bool checkpointOrder(StepRun &r, Daemon &d, int kind) {
    return r.sendOrder(d, 94, [kind](CvStream &s) {
        CkptParms parms;
        parms.ckpt_kind = kind;
        Element *e = &parms;
        Element::route_encode(s, e);
    });
}

// The number of completed checkpoints (update event 3) so far.
int checkpointsDone(StepRun &r) {
    int n = 0;
    for (const CkptUpdate &u : r.ckptUpdates()) n += u.event == 3;
    return n;
}

// Waits for a report of `state` after the first `from` reports.
bool waitStateAfter(StepRun &r, int state, size_t from) {
    for (int i = 0; i < 750; ++i) {
        const std::vector<int> s = r.states();
        for (size_t k = from; k < s.size(); ++k)
            if (s[k] == state) return true;
        usleep(20000);
    }
    return false;
}

bool waitCheckpoints(StepRun &r, int n) {
    for (int i = 0; i < 1000 && checkpointsDone(r) < n; ++i) usleep(20000);
    return checkpointsDone(r) >= n;
}

// A library checkpoint that fails tells why: what cv_kivo-checkpoint wrote
// (its standard error is the process pipe) travels in the end update with
// its exit code, and the step runs on.
TEST(KivoHelper, AFailedLibraryCheckpointReportsWhatItsProgramWrote) {
    StepRun r;
    SKIP_UNLESS_READY(r);
    libraryStep(r);
    r.task()->set_arguments("sleep");
    helperScript(r, "printf 'env \\n'\n");
    const std::string ckpt = r.p.dir + "/bin/cv_kivo-checkpoint";
    unlink(ckpt.c_str());
    pool::write_file(ckpt, "#!/bin/sh\necho \"no room for $2\" >&2\nexit 3\n");
    chmod(ckpt.c_str(), 0755);
    Daemon &d = startAndInitiate(r, "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    ASSERT_TRUE(checkpointOrder(r, d, 1));
    ASSERT_TRUE(waitCheckpoints(r, 1)) << pool::read_file(d.log);
    CkptUpdate end;
    for (const CkptUpdate &u : r.ckptUpdates())
        if (u.event == 3) end = u;
    EXPECT_EQ(3, end.rc);
    EXPECT_EQ(0u, end.message.find("no room for " + r.work + "/ckpt/ckpt_")) << end.message;
    EXPECT_EQ(0, kill(d.pid, 0)) << "the step runs on";
}

// A step under the library whose program sleeps, started, running (once
// the caller saw state 4) and its program started.
Daemon &startSleepingStep(StepRun &r) {
    libraryStep(r);
    r.task()->set_arguments("sleep");
    Daemon &d = startAndInitiate(r, "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    if (r.waitState(4)) r.waitTaskStarted();
    return d;
}

// The real checkpoint programs: cv_kivo-execute's insert runs the step's
// program through the launcher, whose record lets cv_kivo-checkpoint take
// the checkpoint and, with -k, end the step's group.
TEST(KivoHelper, TheCheckpointProgramsLaunchCheckpointAndEndTheStep) {
    KIVO_LIBRARY(kivotest::kStandin);
    StepRun r;
    SKIP_UNLESS_READY(r);
    Daemon &d = startSleepingStep(r);
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    const std::string record = r.work + "/ckpt/kivo.ck42.launch";
    for (int i = 0; i < 500 && pool::read_file(record).find("arg ") == std::string::npos; ++i) usleep(20000);
    const std::string rec = pool::read_file(record);
    EXPECT_NE(std::string::npos, rec.find("arg " + r.p.dir + "/task\narg sleep\n")) << rec;
    struct stat st;
    ASSERT_EQ(0, lstat(record.c_str(), &st));
    EXPECT_EQ(r.user.uid, st.st_uid);
    // A terminating checkpoint through the library's program.
    ASSERT_TRUE(checkpointOrder(r, d, 2));
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    // The first checkpoint goes where the master puts it: after "no
    // complete checkpoint" (tag 0) comes ckpt_1.
    const std::string log = pool::read_file(d.log);
    EXPECT_NE(std::string::npos,
              log.find("command(argv0)=cv_kivo-checkpoint, jobid(argv1)=ck42, directory(argv2)=" + r.work +
                       "/ckpt/ckpt_1, flag(argv3)=-k."))
        << log;
    EXPECT_NE(std::string::npos, pool::read_file(r.work + "/ckpt/ckpt_1/kivo.state").find("jobid ck42\n"));
    EXPECT_EQ("ckpt_1", currentCheckpoint(r));
    EXPECT_EQ(13, r.states().back()) << log;
}

TEST(KivoHelper, AStepIsCheckpointedTwiceAndRestartsFromTheCurrentCheckpoint) {
    KIVO_LIBRARY(kivotest::kStandin);
    StepRun r;
    SKIP_UNLESS_READY(r);
    Daemon &d = startSleepingStep(r);
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    // Two checkpoints that let the step run on: each one the current one.
    ASSERT_TRUE(checkpointOrder(r, d, 1));
    ASSERT_TRUE(waitCheckpoints(r, 1)) << pool::read_file(d.log);
    const std::string first = currentCheckpoint(r);
    EXPECT_TRUE(first == "ckpt_0" || first == "ckpt_1") << first;
    ASSERT_TRUE(checkpointOrder(r, d, 1));
    ASSERT_TRUE(waitCheckpoints(r, 2)) << pool::read_file(d.log);
    const std::string second = currentCheckpoint(r);
    EXPECT_TRUE((second == "ckpt_0" || second == "ckpt_1") && second != first) << first << " then " << second;
    EXPECT_EQ(0, kill(d.pid, 0)) << "the step runs on";
    for (const CkptUpdate &u : r.ckptUpdates()) {
        if (u.event == 3) {
            EXPECT_EQ(0, u.rc) << u.message;
        }
    }
    // The step goes (its group ended), and is started again as restarted.
    ASSERT_TRUE(checkpointOrder(r, d, 2));
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    const std::string current = currentCheckpoint(r);
    ASSERT_NE("", current);
    r.vars()._flags |= 0x2;
    unlink((r.work + "/out").c_str());
    const size_t before = r.states().size();
    Daemon &again = r.start("STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_TRUE(waitStateAfter(r, 2, before)) << pool::read_file(again.log);
    r.sendOrder(again, 64);
    ASSERT_TRUE(waitStateAfter(r, 4, before)) << pool::read_file(again.log);
    r.waitTaskStarted();
    const std::string log = pool::read_file(again.log);
    EXPECT_NE(std::string::npos, log.find("CKPT: Starting cv_kivo-restart process.")) << log;
    EXPECT_NE(std::string::npos, log.find("exec " + r.p.dir + "/bin/cv_kivo-restarter")) << log;
    // The restarter ran the recorded program again from the current
    // checkpoint, its output relayed.
    const std::string out = pool::read_file(r.work + "/out");
    EXPECT_NE(std::string::npos, out.find("cv_kivo-restarter: <fd ")) << out;
    EXPECT_NE(std::string::npos, out.find(">: started\n")) << out;
    // The insert of the restart helper: the launcher's restart form on
    // the step's current checkpoint.
    EXPECT_NE(std::string::npos, log.find("/cv_kivo-launcher ck42 -r " + r.work + "/ckpt/ckpt_current .\n"))
        << log;
    // A last checkpoint ends the restarted step.
    ASSERT_TRUE(checkpointOrder(r, again, 2));
    ASSERT_TRUE(r.waitExit(again)) << pool::read_file(again.log);
    EXPECT_NE(current, currentCheckpoint(r));
}

}  // namespace
