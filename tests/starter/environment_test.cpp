// The job environment: processor lists, the order of the step variables
// and of each assembly, what the epilog may get from user variables, the
// full wait status in the exit-code variables, the processor-list host
// limit, the thread variables, and the saved entries coming back from the
// status file.
#include "starter/Environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "tests/TestUser.h"
#include "tests/support/capture_testutil.h"

namespace {

// Checks what Environment puts into the prolog, task and epilog environments, mostly by comparing
// whole lists, so that a changed order fails as well as a changed value. A typical test builds a
// StepFixture, hands its step to initEnv and initPrologEnv, adds variables, and reads an assembly
// back through names() or entries(). Both helpers free the array they are given, so every further
// look needs a new get call. Tests of saving also pass a StatusFile and restore it into a second
// Environment.
std::vector<std::string> names(char **env) {
    std::vector<std::string> out;
    for (char **e = env; e && *e; ++e) {
        std::string s(*e);
        // An entry without '=' is kept whole, because find returns npos and substr then takes
        // everything.
        out.push_back(s.substr(0, s.find('=')));
    }
    free(env);
    return out;
}

// A null env gives an empty list: the loop does not run and free(nullptr) does nothing. The texts
// are copied before the array is released.
std::vector<std::string> entries(char **env) {
    std::vector<std::string> out;
    for (char **e = env; e && *e; ++e) out.push_back(*e);
    free(env);
    return out;
}

// A job with one serial-looking step and fixed names that the expected lists rely on, such as the
// owner "ann". With with_master the step also gets a node holding a master task, the source of the
// command and argument variables.
struct StepFixture {
    Job *job;
    JobStep *step;
    StepFixture(bool with_master) {
        job = new Job();
        // Paired with rel_ref in the destructor under the same label; the fixture gives up its
        // hold on the job that way instead of deleting it.
        job->get_ref("test");
        job->set_id("node7.42");
        job->set_name("myjob");
        job->credential()->setUserName("ann");
        step = new JobStep();
        step->set_id("node7.42.0");
        step->set_name("s0");
        job->addStep(step);
        StepVars *sv = step->stepVars();
        sv->_step_class = "small";
        sv->_input = "/dev/null";
        sv->_output = "out";
        sv->_error = "err";
        sv->_iwd = "/home/ann";
        if (with_master) {
            Node *n = new Node();
            Task *t = new Task();
            t->set_task_type(Task::TASK_MASTER);
            t->set_executable("/bin/prog");
            t->set_arguments("-a 1");
            n->addTask(t);
            step->addNode(n);
        }
    }
    ~StepFixture() { job->rel_ref("test"); }
};

// The expected lists fit a stride of m / T rounded up, starting again one id later when the end is
// reached. For 8 ids and T = 3 the stride is 3, giving 0,3,6. For 6 and 4 it is 2, giving 0,2,4
// and then 1. With fewer ids than T every id is listed once, and no ids give an empty text.
TEST(JobEnvironment, ProcessorListTakesAtMostTIdsSpreadOverTheInstance) {
    struct Case {
        int m, T;
        const char *want;
    } cases[] = {{8, 4, "0,2,4,6"}, {8, 3, "0,3,6"},   {4, 8, "0,1,2,3"},
                 {1, 1, "0"},       {6, 4, "0,2,4,1"}, {0, 4, ""}};
    for (const Case &k : cases) {
        std::vector<int> ids;
        for (int i = 0; i < k.m; ++i) ids.push_back(i);
        EXPECT_STREQ(k.want, Environment::processorList(ids, k.T).chars()) << k.m << "/" << k.T;
    }
}

TEST(JobEnvironment, StepVariablesInTheirOrderWithAndWithoutAMasterTask) {
    const std::vector<std::string> common_head = {"CORVBATCH",      "CORV_ACTIVE",   "CORV_COMM_DIR",
                                                  "CORV_STEP_ID",   "CORV_JOB_NAME", "CORV_STEP_NAME",
                                                  "CORV_STEP_OWNER"};
    const std::vector<std::string> common_tail = {"CORV_STEP_IN",      "CORV_STEP_OUT",   "CORV_STEP_ERR",
                                                  "CORV_STEP_INITDIR", "CORV_STEP_CLASS", "CORV_STEP_ACCT",
                                                  "CORV_STEP_GROUP",   "CORV_STEP_TYPE",  "CORV_STARTD_PORT",
                                                  "CORV_STEP_NICE",    "CORV_PID"};
    for (bool master : {false, true}) {
        StepFixture f(master);
        Environment env;
        env.initEnv(f.step);
        env.setJobType("SERIAL");
        string msg;
        EXPECT_EQ(0, env.initPrologEnv(f.step, nullptr, msg));
        std::vector<std::string> want = common_head;
        // Only a master task adds the command and its arguments, and they go between
        // CORV_STEP_OWNER and CORV_STEP_IN.
        if (master) {
            want.push_back("CORV_STEP_COMMAND");
            want.push_back("CORV_STEP_ARGS");
        }
        want.insert(want.end(), common_tail.begin(), common_tail.end());
        EXPECT_EQ(want, names(env.getPrologEnv())) << (master ? "with" : "without") << " a master task";
        // A second getPrologEnv call is needed because names() has freed the first array.
        std::vector<std::string> all = entries(env.getPrologEnv());
        EXPECT_EQ("CORVBATCH=yes", all[0]);
        EXPECT_EQ("CORV_STEP_OWNER=ann", all[6]);
        if (master) {
            // The head has seven entries, 0 to 6, so the command is at 7 and the arguments at 8.
            EXPECT_EQ("CORV_STEP_ARGS=-a 1", all[8]);
        }
    }
}

// A Vel Quon step names its partition, its shape and its connection and
// partition type as text; the partition's name, size and type are also
// the starter's own variables.
TEST(JobEnvironment, AVelQuonStepNamesItsPartition) {
    StepFixture f(true);
    f.step->set_stepType(4);
    StepVars *sv = f.step->stepVars();
    sv->seldomPart()._vq_partition = "R00";
    sv->seldomPart()._vq_size = 128;
    sv->_vq_shape.set(2, 4, 8);
    // Both numbers are turned into text: connection 1 is expected as TORUS and partition type 2 as
    // HTC_DUAL.
    sv->seldomPart()._vq_connection = 1;
    sv->seldomPart()._vq_partition_type = 2;
    // The names in each of the two lists are expected joined by commas without spaces, in the
    // order inserted here.
    f.step->_vq_bps.insert(string("R000"));
    f.step->_vq_bps.insert(string("R001"));
    f.step->_vq_ionodes.insert(string("R000-J102"));
    f.step->_vq_ionodes.insert(string("R001-J104"));
    Environment env;
    env.initEnv(f.step);
    string msg;
    env.initPrologEnv(f.step, nullptr, msg);
    std::vector<std::string> all = entries(env.getPrologEnv());
    std::vector<std::string> vq;
    // The filter keeps the order of the prolog list, so the comparison below checks the order of
    // these variables without depending on the rest.
    for (const std::string &e : all)
        if (e.rfind("CORV_VQ_", 0) == 0) vq.push_back(e);
    const std::vector<std::string> want = {
        "CORV_VQ_PARTITION=R00",          "CORV_VQ_SIZE=128",      "CORV_VQ_SHAPE=2x4x8",
        "CORV_VQ_CONNECTION=TORUS",       "CORV_VQ_BPS=R000,R001", "CORV_VQ_IONODES=R000-J102,R001-J104",
        "CORV_VQ_PARTITION_TYPE=HTC_DUAL"};
    EXPECT_EQ(want, vq);
    // Reads the test process's own environment, which initPrologEnv changes in addition to
    // building the prolog list.
    EXPECT_STREQ("HTC_DUAL", getenv("CORV_VQ_PARTITION_TYPE"));
    EXPECT_STREQ("R00", getenv("CORV_VQ_PARTITION"));
}

// A step whose module affinity requires its memory on the module gets
// MEMORY_AFFINITY=MCM after CORV_PID; a preference or no option does not.
TEST(JobEnvironment, MemoryAffinityOnlyWhenRequired) {
    struct Row {
        const char *what;
        // The memory choice sits in the low bits and the adapter choice four bits higher, with
        // MCM_GIVEN marking that options were given at all. The third row shows that an adapter
        // preference must not hide a memory requirement.
        int mcm;  // the step's packed mcm_affinity_options
        bool listed;
    } rows[] = {
        {"no options", 0, false},
        {"memory required", StepVars::MCM_GIVEN | McmReq::mcm_mem_req, true},
        {"memory required, adapters preferred",
         StepVars::MCM_GIVEN | McmReq::mcm_mem_req | (McmReq::mcm_sni_pref << 4), true},
        {"memory preferred", StepVars::MCM_GIVEN | McmReq::mcm_mem_pref, false},
        {"no memory affinity", StepVars::MCM_GIVEN | McmReq::mcm_mem_none, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        StepFixture f(true);
        f.step->stepVars()->_mcm_affinity = r.mcm;
        Environment env;
        env.initEnv(f.step);
        string msg;
        env.initPrologEnv(f.step, nullptr, msg);
        const std::vector<std::string> all = names(env.getPrologEnv());
        auto at = std::find(all.begin(), all.end(), "MEMORY_AFFINITY");
        EXPECT_EQ(at != all.end(), r.listed);
        if (r.listed) {
            // Stepping back one entry is valid because the step variables come before
            // MEMORY_AFFINITY, so it is not the first.
            EXPECT_EQ(*(at - 1), "CORV_PID");
            const std::vector<std::string> texts = entries(env.getPrologEnv());
            EXPECT_NE(std::find(texts.begin(), texts.end(), "MEMORY_AFFINITY=MCM"), texts.end());
        }
    }
}

TEST(JobEnvironment, AssembliesKeepTheirListOrder) {
    StepFixture f(false);
    f.step->stepVars()->_environment.insert(string("FROMSTEP=1"));
    Environment env;
    env.initEnv(f.step);
    env.initTaskEnv(f.step);
    env.addUserVar(new string("FROMUSER=2"));
    // Inserted directly instead of through initPrologEnv, which keeps the prolog part of the
    // expected lists to one entry.
    env.prologVars().insert(string("CORVBATCH=yes"));
    // 1 << 8 is the wait status of a process that exited with code 1. The variable must hold 256,
    // not the decoded 1.
    env.setPrologExitStatus(1 << 8, nullptr);
    // The order is the task variables, the step's environment, user variables, then prolog
    // variables. The prolog's exit code is not part of the task's list.
    std::vector<std::string> task = names(env.getTaskEnv());
    EXPECT_EQ(
        (std::vector<std::string>{"USER", "HOME", "PATH", "SHELL", "FROMSTEP", "FROMUSER", "CORVBATCH"}),
        task);
    std::vector<std::string> epilog = entries(env.getEpilogEnv());
    // No owner has been set, and USER, HOME and SHELL are expected with empty values instead of
    // being left out.
    EXPECT_EQ((std::vector<std::string>{
                  "USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11",
                  "SHELL=", "FROMUSER=2", "CORVBATCH=yes", "CORV_PROLOG_EXIT_CODE=256"}),
              epilog)
        << "the step's own environment is not the epilog's; the exit code is the full wait status";
}

TEST(JobEnvironment, TheEpilogGetsNoLoaderOrShellVariablesAndOnlyAPwdTheOwnerCanEnter) {
    testutil::TestUser u;
    Environment env;
    if (u.ok) env.setOwner(u.name.c_str(), u.uid, u.gid);
    // ENV must go while ENVIRONMENT stays, so names have to be matched whole and not by prefix.
    // KEEP shows that an ordinary variable passes.
    const char *user_vars[] = {
        "LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp", "BASH_ENV=/tmp/x", "ENV=/tmp/x", "IFS=/",
        "SHELLOPTS=xtrace",        "BASHOPTS=x",           "PS4=$(id)",       "KEEP=1",     "ENVIRONMENT=ok"};
    for (const char *v : user_vars) env.addUserVar(new string(v));
    std::vector<std::string> got = entries(env.getEpilogEnv());
    EXPECT_EQ((std::vector<std::string>{"KEEP=1", "ENVIRONMENT=ok"}), got);
    // The skip comes this late because the filter above can be checked without a test user; only
    // the PWD checks below need an owner.
    if (!u.ok) GTEST_SKIP() << u.why;
    char dir[] = "/tmp/pwdcheck.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    chmod(dir, 0700);  // root's: the owner cannot enter it
    Environment env2;
    env2.setOwner(u.name.c_str(), u.uid, u.gid);
    env2.addUserVar(new string((std::string("PWD=") + dir).c_str()));
    // The capture has to exist before getEpilogEnv runs, since that call writes the two messages.
    testutil::LogCapture log(D_ALWAYS);
    EXPECT_TRUE(entries(env2.getEpilogEnv()).empty());
    EXPECT_TRUE(log.has("Cannot chdir to user's working directory directory"));
    EXPECT_TRUE(
        log.has("The PWD environment variable is omitted from the environment when running the epilog."));
    Environment env3;
    env3.setOwner(u.name.c_str(), u.uid, u.gid);
    env3.addUserVar(new string("PWD=/tmp"));
    EXPECT_EQ((std::vector<std::string>{"PWD=/tmp"}), entries(env3.getEpilogEnv()));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Testing whether the owner can enter PWD must leave the caller's working directory alone. The
    // comparison means something only if the tests are started from a directory other than /tmp.
    EXPECT_STRNE("/tmp", cwd) << "the starter's own directory does not move";
    rmdir(dir);
}

TEST(JobEnvironment, ProcessorListHostsUpTo128) {
    // 128 is the last count that yields the variable. With 129 hosts it is left out altogether,
    // not cut to 128 names, and with none it is present but empty.
    for (int n : {0, 1, 128, 129}) {
        Environment env;
        SimpleVector<string> hosts(10, 10);
        for (int i = 0; i < n; ++i) {
            string h;
            hosts.insert(h.sprintf("h%d", i));
        }
        env.initResourceList(nullptr, hosts, nullptr);
        std::vector<std::string> got = entries(env.getPrologEnv());
        if (n > 128) {
            EXPECT_TRUE(got.empty()) << n;
        } else {
            ASSERT_EQ(1u, got.size()) << n;
            EXPECT_EQ(0u, got[0].find("CORV_PROCESSOR_LIST="));
            // Tests something for n == 0 only; for other counts both sides are empty strings.
            EXPECT_EQ(n == 0 ? std::string("CORV_PROCESSOR_LIST=") : std::string(""), n == 0 ? got[0] : "");
        }
    }
    Environment two;
    SimpleVector<string> hosts(10, 10);
    hosts.insert(string("a"));
    hosts.insert(string("b"));
    two.initResourceList(nullptr, hosts, nullptr);
    // Every host is followed by a space, the last one too.
    EXPECT_EQ((std::vector<std::string>{"CORV_PROCESSOR_LIST=a b "}), entries(two.getPrologEnv()));
}

TEST(JobEnvironment, ThreadVariables) {
    StepFixture f(false);
    // Both variables exist beforehand, to show the two ways they are handled: the thread count
    // replaces the old OMP_NUM_THREADS, while the KWSMPOPTS options are appended after a colon.
    f.step->stepVars()->_environment.insert(string("OMP_NUM_THREADS=1"));
    f.step->stepVars()->_environment.insert(string("KWSMPOPTS=a=1"));
    Environment env;
    env.initEnv(f.step);
    env.addThreadVars(0, 1, {{0, 1}}, {}, nullptr);
    EXPECT_TRUE(entries(env.getPrologEnv()).empty()) << "no thread count: nothing";
    // Here the single processor list in the fourth argument is used. Four threads on eight
    // processors give a stride of 2, hence procs=0,2,4,6.
    env.addThreadVars(4, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr);
    EXPECT_EQ((std::vector<std::string>{"OMP_NUM_THREADS=4", "KWSMPOPTS=a=1:parthds=4:procs=0,2,4,6"}),
              entries(env.getPrologEnv()));
    // The step's own entries are changed in place, each keeping its index, so the prolog list and
    // the step agree.
    EXPECT_STREQ("OMP_NUM_THREADS=4", f.step->stepVars()->_environment[0].chars());
    EXPECT_STREQ("KWSMPOPTS=a=1:parthds=4:procs=0,2,4,6", f.step->stepVars()->_environment[1].chars());
    Environment par;
    // With 1 as the second argument each inner list belongs to one task, numbered from 1. The
    // second list is empty, so SMPOPTSTASK2 is missing, yet SMPOPTSCOUNT still says 3 and the last
    // task keeps its number. Two threads on processors 0 to 3 give 0,2.
    par.addThreadVars(2, 1, {{0, 1, 2, 3}, {}, {4, 5}}, {}, nullptr);
    EXPECT_EQ((std::vector<std::string>{"OMP_NUM_THREADS=2", "SMPOPTSTASK1=parthds=2:procs=0,2",
                                        "SMPOPTSTASK3=parthds=2:procs=4,5", "SMPOPTSCOUNT=3"}),
              entries(par.getPrologEnv()));
}

TEST(JobEnvironment, SavedEntriesComeBackFromTheStatusFile) {
    char dir[] = "/tmp/envrestore.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    {
        StepFixture f(true);
        StatusFile sf(dir, "node7.42.0");
        ASSERT_EQ(0, sf.create());
        Environment env;
        env.initEnv(f.step);
        string msg;
        env.initPrologEnv(f.step, &sf, msg);
        // Passing the status file is what saves the entry. NOTSAVED below is added without it and
        // must not come back, which leaves two user variables after the restore.
        env.addUserVar(new string("FROMPROLOG=a b"), &sf);
        // The value holds a backslash followed by the letter n, not a line break, and must come
        // back as those same two characters.
        env.addUserVar(new string("LINE=x\\ny"), &sf);
        env.addUserVar(new string("NOTSAVED=1"));
        env.setPrologExitStatus(256, &sf);
        env.setMasterExitStatus(9, &sf);
        // A second StatusFile for the same directory and step, so what is restored has to come
        // from the file and not from the first object's memory.
        StatusFile again(dir, "node7.42.0");
        Environment back;
        ASSERT_EQ(0, back.restore(&again));
        ASSERT_EQ(2, back.userVars().size());
        EXPECT_STREQ("FROMPROLOG=a b", back.userVars()[0].chars());
        EXPECT_STREQ("LINE=x\\ny", back.userVars()[1].chars());
        std::vector<std::string> prolog = entries(back.getPrologEnv());
        // CORVBATCH, CORV_ACTIVE and CORV_COMM_DIR come first in a fresh list but are not saved,
        // so the restored one starts at the fourth entry.
        EXPECT_EQ("CORV_STEP_ID=node7.42.0", prolog.front()) << "unsaved entries 1 to 3 are gone";
        // The master's status was set after the prolog's, so it is last. The raw wait status 9 is
        // kept as it is.
        EXPECT_EQ("CORV_JOB_STEP_EXIT_CODE=9", prolog.back())
            << "the exit-code variables come back inside prologVars";
        for (const std::string &e : prolog) EXPECT_EQ(std::string::npos, e.find("CORV_PID=")) << e;
    }
    Environment none;
    StatusFile empty(dir, "other.1.0");
    ASSERT_EQ(0, empty.create());
    EXPECT_EQ(0, none.restore(&empty)) << "nothing saved is nothing to restore";
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0) {
    }
}

// GANG_SCHEDULER=enabled follows CORV_PID exactly when the step uses switch
// tables, processes are tracked and the cluster preempts; it is not saved.
TEST(JobEnvironment, GangSchedulerOnlyForASwitchStepOfATrackedPreemptingCluster) {
    struct Case {
        const char *what;
        const char *tracking, *preemption;
        bool tables, want;
    } cases[] = {
        {"all three", "true", "FULL", true, true},
        {"preemption that keeps adapter windows", "true", "NO_ADAPTER", true, true},
        {"no switch tables", "true", "FULL", false, false},
        {"processes not tracked", "false", "FULL", true, false},
        {"no preemption", "true", "NONE", true, false},
    };
    char dir[] = "/tmp/envgang.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the configuration is read. The same holds for corv.conf in the loop.
    std::ofstream(path + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";
    for (const Case &k : cases) {
        const std::string conf = path + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << path
                            << "\nPROCESS_TRACKING = " << k.tracking
                            << "\nPREEMPTION_SUPPORT = " << k.preemption << "\n";
        string why;
        // Each case reads its own settings before it builds an Environment, and a failed read ends
        // the test, since the case would otherwise run under the wrong configuration.
        ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
        StepFixture f(true);
        if (k.tables) f.step->addSwitchTable(new CvSwitchTable());
        Environment env;
        env.initEnv(f.step);
        StatusFile sf(dir, "node7.42.0");
        // All cases use the same step id and so the same status file; removing it keeps entries
        // saved by one case out of the next one's restore.
        sf.remove();
        ASSERT_EQ(0, sf.create()) << k.what;
        string msg;
        env.initPrologEnv(f.step, &sf, msg);
        std::vector<std::string> all = entries(env.getPrologEnv());
        // Found by prefix because the value after CORV_PID= differs from run to run.
        const auto pid = std::find_if(all.begin(), all.end(),
                                      [](const std::string &e) { return e.rfind("CORV_PID=", 0) == 0; });
        ASSERT_NE(pid, all.end()) << k.what;
        // The end check must come first: where the variable is not wanted, CORV_PID may be the
        // last entry and pid[1] would read past the list.
        const bool gang = pid + 1 != all.end() && pid[1] == "GANG_SCHEDULER=enabled";
        EXPECT_EQ(k.want, gang) << k.what;
        Environment back;
        StatusFile again(dir, "node7.42.0");
        EXPECT_EQ(0, back.restore(&again)) << k.what;
        // Checked in every case, so even when the variable was set for the prolog it must be
        // missing after a restore.
        for (const std::string &e : entries(back.getPrologEnv()))
            EXPECT_EQ(std::string::npos, e.find("GANG_SCHEDULER")) << k.what << ": saved";
    }
    const std::string rm = "rm -rf " + path;
    if (system(rm.c_str()) != 0) {
    }
}

}  // namespace
