// cvq -l -x of a parallel step that runs on two real execution daemons:
// the negotiator and the job queue daemon as the machine "localhost", two
// Corv_startd as 127.0.0.2 and 127.0.0.3 (StartdTree.h) whose stand-in
// starters fetch the step, report it and wait; the job submitted by the
// real cvsubmit as a throwaway user. The long listing with the node section.
#include <grp.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

class CvqTwoMachines : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        for (const char *a : {"127.0.0.2", "127.0.0.3"})
            if (!pool::StartdTree::addressUsable(a)) GTEST_SKIP() << a << " cannot be bound on this host";
        p.localStartd = false;
        std::string why = p.start(user, "MAX_STARTERS = 1\n", false,
                                  "127.0.0.2: type = machine\n127.0.0.3: type = machine\n");
        if (!why.empty()) GTEST_SKIP() << why;
        tree.reset(new pool::StartdTree(p, 2, p.port("STARTD_STREAM_PORT")));
        tree->start(std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter",
                    "fetch\nreport 2\nreport 4\npause\n");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(tree->waitListening(i)) << pool::StartdTree::name(i);
            ASSERT_TRUE(
                p.waitLog(*p.negotiator, "STARTD update for \"" + pool::StartdTree::name(i) + "\"", 15000))
                << pool::StartdTree::name(i);
        }
    }

    bool waitState(const std::string &step, const std::string &st) {
        for (int i = 0; i < 300; ++i) {
            pool::CommandResult r = pool::run(p, "cvq", {"-r", "%id", "%st", step});
            if (r.out.find("!" + st + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    pool::ThrowawayUser user{"t"};
    pool::RoadPool p;
    std::unique_ptr<pool::StartdTree> tree;
};

// The whole long listing of the step as the job queue daemons give it
// (-x): the three priorities without value, the environment, the job queue
// key, the user space windows and the usage detail of the step's first
// machine; no command, requirements or allocated host line of a serial
// step; then the node section with each machine's state, and the status
// of the step on each machine in the order of the tree its start order
// went down (the fan-out the job queue daemon kept). What the pool
// decides (the step id, owner, dates, job directory, group and the
// machines' states of the moment) is written as <...>.
const char kParallelLongX[] = R"(===== Job Step <id> =====
        Job Step Id: <id>
           Job Name: 
          Step Name: 
  Structure Version: 10
              Owner: <owner>
         Queue Date: <date>
             Status: Running
     Reservation ID:  
  Requested Res. ID:  
          Recurring: False
 Scheduling Cluster: 
 Submitting Cluster: 
    Sending Cluster: 
  Requested Cluster: 
     Schedd History: 
   Outbound Schedds: 
    Submitting User: 
      Dispatch Time: <date>
    Completion Date: 
    Completion Code: 
        Favored Job: No
      User Priority: 50
       user_sysprio: 0
      class_sysprio: 0
      group_sysprio: 0
    System Priority:
          q_sysprio: 
 Previous q_sysprio: 
      Notifications: Complete
 Virtual Image Size: 0 b
         Large Page: N
         Coschedule: no
       SMT required: as_is
    SavoPlex Job: no
     Checkpointable: no
    Ckpt Start Time: UNKNOWN
Good Ckpt Time/Date: UNKNOWN
   Ckpt Elapse Time: 0 seconds
Fail Ckpt Time/Date: UNKNOWN
    Ckpt Accum Time: 0 seconds
    Checkpoint File: 
   Ckpt Execute Dir: 
  Restart From Ckpt: no
 Restart Same Nodes: no
            Restart: yes
        Preemptable: yes
 Preempt Wait Count: 0
     Hold Job Until: UNKNOWN
     User Hold Time: 0 seconds (00:00:00)
               RSet: RSET_NONE
Mcm Affinity Option: 
      Task Affinity: 
      Cpus Per Core:  0
   Parallel Threads:  0
                Env: 
                 In: /dev/null
                Out: /dev/null
                Err: /dev/null
Initial Working Dir: <iwd>
         Dependency: 
Data Stg Dependency: 
          Resources: 
     Node Resources: 
          Step Type: General Parallel
         Node Usage: shared
    Submitting Host: localhost
        Schedd Host: localhost
      Job Queue Key: 000001
        Notify User: 
              Shell: /bin/sh
  Corvane Group: No_Group
              Class: No_Class
    Ckpt Hard Limit: undefined
    Ckpt Soft Limit: undefined
     Cpu Hard Limit: undefined
     Cpu Soft Limit: undefined
    Data Hard Limit: undefined
    Data Soft Limit: undefined
      As Hard Limit: undefined
      As Soft Limit: undefined
   Nproc Hard Limit: undefined
   Nproc Soft Limit: undefined
 Memlock Hard Limit: undefined
 Memlock Soft Limit: undefined
   Locks Hard Limit: undefined
   Locks Soft Limit: undefined
  Nofile Hard Limit: undefined
  Nofile Soft Limit: undefined
    Core Hard Limit: undefined
    Core Soft Limit: undefined
    File Hard Limit: undefined
    File Soft Limit: undefined
   Stack Hard Limit: undefined
   Stack Soft Limit: undefined
     Rss Hard Limit: undefined
     Rss Soft Limit: undefined
Step Cpu Hard Limit: undefined
Step Cpu Soft Limit: undefined
Wall Clk Hard Limit: undefined
Wall Clk Soft Limit: undefined
            Comment: 
            Account: 
         Unix Group: <group>
 User Space Windows: 0
Negotiator Messages: 
      Bulk Transfer: No
Step Adapter Memory: 0 bytes (0 b)
Adapter Requirement: 
          Step Cpus: 0
Step Virtual Memory: 0 b
   Step Real Memory: 0 b
Step Large Page Mem: 0 b
--------------- Detail for <id> ---------------
       Running Host: 127.0.0.2
      Machine Speed: 1.000000
  Starter User Time: 00:00:01.000000
Starter System Time: 00:00:00.000000
 Starter Total Time: 00:00:01.000000
     Starter maxrss: 0
      Starter ixrss: 0
      Starter idrss: 0
      Starter isrss: 0
     Starter minflt: 0
     Starter majflt: 0
      Starter nswap: 0
    Starter inblock: 0
    Starter oublock: 0
     Starter msgsnd: 0
     Starter msgrcv: 0
   Starter nsignals: 0
      Starter nvcsw: 0
     Starter nivcsw: 0
     Step User Time: 00:00:00.000000
   Step System Time: 00:00:00.000000
    Step Total Time: 00:00:00.000000
        Step maxrss: 0
         Step ixrss: 0
         Step idrss: 0
         Step isrss: 0
        Step minflt: 0
        Step majflt: 0
         Step nswap: 0
       Step inblock: 0
       Step oublock: 0
        Step msgsnd: 0
        Step msgrcv: 0
      Step nsignals: 0
         Step nvcsw: 0
        Step nivcsw: 0
     Cluster Option: 
--------------------------------------------------------------------------------
Node
----

   Name            : 
   Requirements    : 
   Preferences     : 
   Node minimum    : 2
   Node maximum    : 2
   Node actual     : 2
   Allocated Hosts : 127.0.0.2:<state>:-1
                   + 127.0.0.3:<state>:-1

   Master Task
   -----------

      Executable   : /bin/sleep
      Exec Args    : 300
      Num Task Inst: 1
      Task Instance: 127.0.0.2:0,

   Task
   ----

      Num Task Inst: 2
      Task Instance: 127.0.0.2:1,
      Task Instance: 127.0.0.3:2,
--------------------------------------------------------------------------------
Job Step Status on Allocated Hosts 
----------------------------------

    127.0.0.2:<state>
    127.0.0.3:<state>

1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted
)";

TEST_F(CvqTwoMachines, TheLongListingOfAStepRunningOnTwoMachines) {
    const std::string cmd = p.jobFile(user, "par.cmd",
                                      "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                      "# @ executable = /bin/sleep\n# @ arguments = 300\n# @ queue\n");
    const std::string job = p.submitAs(user, cmd);
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(waitState(step, "R")) << pool::run(p, "cvq", {"-l", "-x", step}).out;
    pool::CommandResult r = pool::run(p, "cvq", {"-l", "-x", step});
    EXPECT_EQ(r.status, 0) << r.err;
    struct group *g = getgrgid(user.gid);
    std::string want = kParallelLongX;
    const std::pair<std::string, std::string> values[] = {
        {"<id>", step}, {"<owner>", user.name}, {"<iwd>", p.jobs}, {"<group>", g ? g->gr_name : ""}};
    for (const auto &v : values)
        for (size_t at = want.find(v.first); at != std::string::npos;
             at = want.find(v.first, at + v.second.size()))
            want.replace(at, v.first.size(), v.second);
    std::string got = std::regex_replace(
        r.out, std::regex("\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}"), "<date>");
    // A machine's state of the moment: the second machine's running report
    // may come up its tree of execution daemons later than the step's.
    got =
        std::regex_replace(got, std::regex("(127\\.0\\.0\\.[23]):(READY|RUNNING)(:-1)?\n"), "$1:<state>$3\n");
    EXPECT_EQ(got, want);
}

}  // namespace
