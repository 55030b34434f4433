// A parallel step under the checkpoint library (job flag 0x100) run by a
// real Corv_starter: the helper beside the starter (cv_kivo-execute, here
// a script) gives the insert on its first output line; the master task's
// command is "exec <insert> <executable> <arguments>" and the tasks see
// KIVO_INSERT and KIVO_JOBID. Then the stand-in programs themselves: the
// helper, the launcher's record, a checkpoint that ends the step's group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "cvapi/model/CmdRecords.h"
#include "tests/starter/StepRun.h"

using namespace steprun;

namespace {

#define SKIP_UNLESS_READY(r) \
    if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

void libraryStep(StepRun &r)
{
    r.step()->set_stepType(1);
    r.task()->set_task_type(Task::TASK_MASTER);
    r.step()->set_ckptJobId("ck42");
    StepVars &sv = r.vars();
    sv._flags |= 0x100;
    sv._checkpoint = 3;
    sv._ckpt_dir = r.work.c_str();
    sv._ckpt_file = "ckpt";
    chmod((r.p.dir + "/task").c_str(), 0755);
    const std::string dir = r.work + "/ckpt";
    mkdir(dir.c_str(), 0755);
    if (chown(dir.c_str(), r.user.uid, r.user.gid) != 0) {
    }
}

// Replaces the helper beside the starter by a script.
void helperScript(StepRun &r, const std::string &body)
{
    const std::string path = r.p.dir + "/bin/cv_kivo-execute";
    unlink(path.c_str());
    pool::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Starts the starter and, once the step is ready, orders its master task
// started (64) as the job queue daemon does.
Daemon &startAndInitiate(StepRun &r, const std::string &extra = "")
{
    Daemon &d = r.start(extra);
    if (r.waitState(2))
        r.sendOrder(d, 64);
    return d;
}

std::string masterCommand(const std::string &log)
{
    const std::string key = "Using setpenv to start task, \"/bin/sh -c ";
    size_t at = log.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return log.substr(at, log.find("\", for user", at) - at);
}

TEST(KivoHelper, TheFirstOutputLineIsTheInsertOfTheMasterCommand)
{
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

TEST(KivoHelper, TheTasksSeeTheInsertAndTheCheckpointJobId)
{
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
}

// The stand-in programs: the helper's insert runs the step's program
// through the launcher, whose record lets cv_kivo-checkpoint write the
// checkpoint and, with -k, end the step's group.
TEST(KivoHelper, TheStandInsLaunchCheckpointAndEndTheStep)
{
    StepRun r;
    SKIP_UNLESS_READY(r);
    libraryStep(r);
    r.task()->set_arguments("sleep");
    Daemon &d = startAndInitiate(r, "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\n");
    ASSERT_TRUE(r.waitState(4)) << pool::read_file(d.log);
    r.waitTaskStarted();
    const std::string record = r.work + "/ckpt/kivo.ck42.launch";
    for (int i = 0; i < 500 && pool::read_file(record).find("arg ") == std::string::npos; ++i)
        usleep(20000);
    const std::string rec = pool::read_file(record);
    EXPECT_NE(std::string::npos, rec.find("arg " + r.p.dir + "/task\narg sleep\n")) << rec;
    struct stat st;
    ASSERT_EQ(0, lstat(record.c_str(), &st));
    EXPECT_EQ(r.user.uid, st.st_uid);
    // A terminating checkpoint through the library's program.
    ASSERT_TRUE(r.sendOrder(d, 94, [](CvStream &s) {
        CkptParms parms;
        parms.ckpt_kind = 2;
        Element *e = &parms;
        Element::route_encode(s, e);
    }));
    ASSERT_TRUE(r.waitExit(d)) << pool::read_file(d.log);
    const std::string log = pool::read_file(d.log);
    EXPECT_NE(std::string::npos, log.find("command(argv0)=cv_kivo-checkpoint, jobid(argv1)=ck42, directory(argv2)=" +
                                          r.work + "/ckpt/ckpt_0, flag(argv3)=-k."))
        << log;
    EXPECT_NE(std::string::npos, pool::read_file(r.work + "/ckpt/ckpt_0").find("jobid ck42\n"));
    EXPECT_EQ(13, r.states().back()) << log;
}

}  // namespace
