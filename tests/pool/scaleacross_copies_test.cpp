// The distributed copies of a scale-across step on a local cluster, every
// daemon real (ScaleAcrossRoad.h): u1's step runs on B and C; the copy that
// B's negotiator holds is the main cluster's to change.
//   - u1's cancel of the copy on B is handed to A (B's release's cvcancel
//     with -X A, run as u1), and the step ends on A, B and C: A's job queue
//     daemon removes it from both machines and tells B's and C's
//     negotiators, whose copies go;
//   - u1's hold of the copy on B is handed to A the same way (cvhold -X A):
//     A holds the idle step for u1 and takes its copies back from B and C;
//     another user's hold of the copy is refused on B and goes nowhere;
//   - a priority given on B reaches A's job queue daemon as the job's map
//     for B, and a restart of B's negotiator, which learns the step again
//     from A's job queue daemon, applies the map and keeps the priority;
//   - the user B's user mapper gave the copy comes back the same way, with
//     the credential map.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScaleAcrossRoad.h"

namespace {

class ScaleAcrossCopies : public ScaleAcrossRoad {
  protected:
    ScaleAcrossCopies() { schedd_debug += " D_SPOOL"; }

    // u1's step of `nodes` nodes, one task each. The launcher asks each
    // machine for a task: the first task asked for ends at once, the second
    // sleeps until the test is done with it, so both machines run the step.
    // B and C have one machine each: a step of three nodes stays idle.
    std::string submitLong(int nodes = 2) {
        const std::string bin = mc.pool("A").dir + "/bin";
        const std::string task = jobs + "/task";
        // Each task notes the user it runs as.
        pool::write_file(task,
                         "#!/bin/sh\nid -un >> \"$0.users\"\nmkdir \"$0.first\" 2>/dev/null && exit 0\n"
                         "exec sleep " +
                             std::to_string(kSleep) + "\n");
        chmod(task.c_str(), 0755);
        return submit("# @ job_type = parallel\n# @ class = batch\n# @ node = " + std::to_string(nodes) +
                      "\n# @ tasks_per_node = 1\n"
                      "# @ executable = " +
                      bin + "/cv_parlaunch\n# @ arguments = 76 " +
                      std::to_string(mc.pool("A").port("STARTD_STREAM_PORT")) + " '" + mc.mungeSocket("A") +
                      "' " + task + "\n# @ output = " + output + "\n# @ error = " + output +
                      "\n# @ notification = never\n"
                      "# @ wall_clock_limit = 600\n# @ initialdir = " +
                      jobs + "\n# @ queue\n");
    }

    // A command run on cluster n's machine as `user` (root when empty),
    // killed after `ms`.
    pool::CommandResult command(const std::string &n, const std::string &program,
                                const std::vector<std::string> &args, const std::string &user = "",
                                int ms = 30000) {
        return pool::run(mc.pool(n), program, args, "", user,
                         {env(n), "CV_MUNGE_SOCKET=" + mc.mungeSocket(n)}, ms);
    }

    // The state column of the step in cvq on cluster n ("" when cvq does
    // not list it).
    std::string state(const std::string &n, const std::string &step) {
        std::istringstream in(command(n, "cvq", {}).out);
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string id, owner, date, time, st;
            if (w >> id >> owner >> date >> time >> st && id == step) return st;
        }
        return "";
    }
    // Waits until the step's state on cluster n is `want`.
    bool waitState(const std::string &n, const std::string &step, const std::string &want, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (state(n, step) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The processes that run this test's sleeping task: u1's (or those of
    // the user a cluster maps u1 to), in the step's initial directory.
    int sleepingTasks() {
        int n = 0;
        const std::string want = std::string("sleep") + '\0' + std::to_string(kSleep) + '\0';
        DIR *d = opendir("/proc");
        for (struct dirent *e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            const std::string dir = std::string("/proc/") + e->d_name;
            struct stat st;
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || stat(dir.c_str(), &st) != 0 ||
                (st.st_uid != u1.uid && st.st_uid != mappedUid))
                continue;
            // A process that ends meanwhile fails the read (ESRCH): read_file
            // answers what it got, where a stream iterator would throw.
            const std::string cmd = pool::read_file(dir + "/cmdline");
            char cwd[4096];
            const ssize_t len = readlink((dir + "/cwd").c_str(), cwd, sizeof cwd);
            if (cmd == want && len > 0 && std::string(cwd, static_cast<size_t>(len)) == jobs) ++n;
        }
        if (d) closedir(d);
        return n;
    }

    // The step running on B and C: both machines run a task of it.
    void waitRunning(const std::string &step) {
        ASSERT_TRUE(waitState("A", step, "R", 90000)) << logs();
        for (const char *n : {"B", "C"})
            ASSERT_TRUE(seen(n, "SA: MetaOrderStartStep(" + step + ") dispatch_time = ", 0, 1000)) << nlog(n);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sleepingTasks() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(sleepingTasks(), 1);
    }

    // Whether cluster n's negotiator, after offset `from` of its log, took
    // the step's removal from A's job queue daemon: from the daemon's report
    // of it, or from the daemon's list of its jobs. A negotiator that asks
    // A for that list again (A's reset of it, which A sends when its own
    // negotiator takes A's jobs in) may have it between the cancel and the
    // report: the step comes as removed in the list, and the report that
    // follows finds the step gone. Waits up to `ms` for either.
    bool removalFromA(const std::string &n, const std::string &step, size_t from, int ms = 30000) {
        const std::string report = "CV: Step " + step + ": REMOVED from Schedd\n";
        const std::string change = "Changing status of step " + step + " from ";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            const std::string log = nlog(n);
            if (log.find(report, from) != std::string::npos) return true;
            for (size_t at = log.find(change, from); at != std::string::npos; at = log.find(change, at + 1)) {
                const size_t eol = log.find('\n', at);
                if (eol != std::string::npos && log.compare(eol - 7, 7, " to 10.") == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static constexpr int kSleep = 247;
    // The step's output and error.
    std::string output = "long.out";
    // The user a cluster runs u1's tasks as, when another.
    uid_t mappedUid = uid_t(-1);
};

TEST_F(ScaleAcrossCopies, TheOwnersCancelOfTheCopyOnBIsHandedToAAndEndsTheStepEverywhere) {
    const std::string job = submitLong();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    waitRunning(step);

    const size_t b_from = pool::Pool::logSize(mc.negotiator("B"));
    const size_t c_from = pool::Pool::logSize(mc.negotiator("C"));
    const size_t a_from = pool::Pool::logSize(mc.negotiator("A"));
    pool::CommandResult r = command("B", "cvcancel", {step}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
    // B runs its release's cvcancel against A as u1, and A removes the step
    // for u1.
    EXPECT_TRUE(
        seen("B", "SA: Generated cmd is " + mc.pool("B").dir + "/bin/cvcancel -X A " + step + "\n", b_from))
        << nlog("B");
    EXPECT_TRUE(seen("A", "Removed step " + step + ", by user " + u1.name + " ", a_from)) << nlog("A");

    // The step ends on A, B and C: no cluster lists it, the task is gone.
    for (const char *n : {"A", "B", "C"}) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (state(n, step) != "" && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(state(n, step), "") << n << "\n" << logs();
    }
    // Their copies went by A's word.
    EXPECT_TRUE(removalFromA("B", step, b_from)) << nlog("B");
    EXPECT_TRUE(removalFromA("C", step, c_from)) << nlog("C");
    EXPECT_EQ(sleepingTasks(), 0);
    EXPECT_EQ(historyRecords(step), 1) << slog("A");
}

// u1's step of three nodes cannot start on B's and C's one machine each:
// it stays idle on A, with its copies on B and C. A hold of the copy on B
// is A's to decide: another user's is refused on B and not handed on;
// u1's runs as B's release's cvhold -X A, A puts the step in user hold,
// and, as for any idle scale-across step that goes to hold, takes its
// copies back from B and C. Released on A (where the step now is only),
// the step is idle again and comes back to B and C.
TEST_F(ScaleAcrossCopies, TheOwnersHoldOfTheCopyOnBIsHandedToAWhichHoldsTheStepAndTakesTheCopiesBack) {
    const std::string job = submitLong(3);
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    const std::string arrived =
        "SA: MetaInboundTransaction: receive MetaResponseStepArrived for step " + step + " from cluster ";
    for (const char *n : {"B", "C"}) {
        ASSERT_TRUE(seen("A", arrived + n + "\n", 0, 90000)) << logs();
        ASSERT_TRUE(waitState(n, step, "I")) << nlog(n);
    }
    ASSERT_EQ(state("A", step), "I") << nlog("A");

    pool::ThrowawayUser other("h");
    ASSERT_EQ(other.why, "");
    const std::string forwarded =
        "SA: Generated cmd is " + mc.pool("B").dir + "/bin/cvhold -X A " + step + "\n";
    const size_t b_from = pool::Pool::logSize(mc.negotiator("B"));
    pool::CommandResult r = command("B", "cvhold", {step}, other.name);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(seen("B", "User " + other.name + " cannot hold or release step " + step + "\n", b_from))
        << nlog("B");
    EXPECT_EQ(nlog("B").find("SA: Generated cmd is ", b_from), std::string::npos) << nlog("B");

    // B answers once A has taken the hold (its cvhold waits for A).
    const size_t b_mid = pool::Pool::logSize(mc.negotiator("B"));
    const size_t a_from = pool::Pool::logSize(mc.negotiator("A"));
    const size_t spool_from = pool::Pool::logSize(mc.schedd("A"));
    r = command("B", "cvhold", {step}, u1.name, 180000);
    EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
    EXPECT_TRUE(seen("B", forwarded, b_mid)) << nlog("B");
    EXPECT_TRUE(seen("A",
                     "The command of " + u1.name + " of cluster B, forwarded by " + mc.cluster("A").address +
                         ", acts as user " + u1.name + ".\n",
                     a_from))
        << nlog("A");
    EXPECT_TRUE(seen("A", "SA: release resources for step " + step + ", CV_HOLD_USER\n", a_from))
        << nlog("A");
    EXPECT_TRUE(waitState("A", step, "H")) << nlog("A");
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("A"), "SA: Idle step " + step + " is going to hold, remove it from all local clusters\n",
        60000, spool_from))
        << slog("A");
    for (const char *n : {"B", "C"}) EXPECT_TRUE(waitState(n, step, "")) << n << "\n" << nlog(n);
    EXPECT_EQ(pool::count_of(nlog("B").substr(b_from), "SA: Generated cmd is "), 1) << nlog("B");

    // The release is A's own now: the step is idle again and its copies
    // come back.
    const size_t a_back = pool::Pool::logSize(mc.negotiator("A"));
    r = command("A", "cvhold", {"-r", step}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(waitState("A", step, "I")) << nlog("A");
    for (const char *n : {"B", "C"}) {
        EXPECT_TRUE(seen("A", arrived + n + "\n", a_back, 90000)) << logs();
        EXPECT_TRUE(waitState(n, step, "I")) << nlog(n);
    }
    command("A", "cvcancel", {step});
}

TEST_F(ScaleAcrossCopies, APriorityGivenOnBComesBackWithTheJobMapAfterBsNegotiatorRestarts) {
    const std::string job = submitLong();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    waitRunning(step);

    const size_t spool_from = pool::Pool::logSize(mc.schedd("A"));
    pool::CommandResult r = command("B", "cvprio", {"-p", "77", step}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The map goes to A's job queue daemon, which keeps it with B's entry.
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("A"), "SendJobMapInboundTransaction::do_command(): " + step + " updated in Job Queue",
        30000, spool_from))
        << slog("A") << nlog("B");

    pool::Pool::stop(mc.negotiator("B"));
    const size_t b_from = pool::Pool::logSize(mc.negotiator("B"));
    mc.startNegotiator("B");
    ASSERT_TRUE(mc.waitNegotiator("B")) << nlog("B");
    EXPECT_TRUE(seen("B", "Applying job map buffer to scale across job " + job + ".\n", b_from)) << logs();
    std::string l;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        l = command("B", "cvq", {"-l", step}).out;
        if (l.find("User Priority: 77\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_NE(l.find("User Priority: 77\n"), std::string::npos) << l << nlog("B");
    EXPECT_EQ(state("B", step), "R") << nlog("B");
    command("A", "cvcancel", {step});
}

// B's user mapper gives u1's copy another user there. B's negotiator
// sends that credential's map to A's job queue daemon with the job map; when
// B's negotiator learns the step again from A after a restart, the step
// comes as A knows it (u1's) and the credential map gives it B's user back.
// A's start order to B's machine carries the map: B's task runs as B's
// user, C's as u1.
class ScaleAcrossMappedCopies : public ScaleAcrossCopies {
  protected:
    ScaleAcrossMappedCopies() {
        mapper = mc.pool("B").dir + "/bin/usermapper";
        extra_config["B"] = "CLUSTER_USER_MAPPER = " + mapper + "\nSTARTD_DEBUG = D_FULLDEBUG D_TESSEL\n";
        // Both users' tasks work in the initial directory; the output goes
        // nowhere (the master task's machine may be either's).
        output = "/dev/null";
    }
    void SetUp() override {
        // The exit prints the name u1 has on B: the administrative account.
        mkdir((mc.pool("B").dir + "/bin").c_str(), 0755);
        pool::write_file(mapper, "#!/bin/sh\n[ \"$1\" = " + u1.name + " ] && echo " + u1.admin + "\n");
        chmod(mapper.c_str(), 0755);
        ScaleAcrossCopies::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mappedUid = u1.admin_uid;
        chmod(jobs.c_str(), 0777);
        pool::write_file(jobs + "/task.users", "");
        chmod((jobs + "/task.users").c_str(), 0666);
    }
    // The owner column of the step in cvq on cluster n.
    std::string owner(const std::string &n, const std::string &step) {
        std::istringstream in(command(n, "cvq", {}).out);
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string id, who;
            if (w >> id >> who && id == step) return who;
        }
        return "";
    }
    // u1's step runs on B and C, its copy on B is the mapped user's, and
    // stays so when B's negotiator restarts and learns it again from A with
    // the credential map. `delivered` checks the deliveries once it runs.
    void mappedOnBAcrossRestart(const std::function<void()> &delivered = [] {}) {
        const std::string job = submitLong();
        ASSERT_NE(job, "");
        const std::string step = job + ".0";
        waitRunning(step);
        delivered();
        // Both tasks ran: B's as the mapped user, C's as u1.
        std::string users;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((users = pool::read_file(jobs + "/task.users")).size() <
                   u1.name.size() + u1.admin.size() + 2 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(users == u1.name + "\n" + u1.admin + "\n" || users == u1.admin + "\n" + u1.name + "\n")
            << users;
        EXPECT_NE(
            startdLog("B").find("Scale across job " + job + " runs as " + u1.admin + " on this cluster.\n"),
            std::string::npos)
            << startdLog("B");
        EXPECT_EQ(owner("A", step), u1.name);
        EXPECT_EQ(owner("B", step), u1.admin) << command("B", "cvq", {}).out << nlog("B") << slog("B");
        EXPECT_EQ(owner("C", step), u1.name);

        pool::Pool::stop(mc.negotiator("B"));
        const size_t b_from = pool::Pool::logSize(mc.negotiator("B"));
        mc.startNegotiator("B");
        ASSERT_TRUE(mc.waitNegotiator("B")) << nlog("B");
        EXPECT_TRUE(seen("B", "Applying cred map buffer to scale across job " + job + ".\n", b_from))
            << logs();
        EXPECT_TRUE(waitState("B", step, "R", 30000)) << nlog("B");
        EXPECT_EQ(owner("B", step), u1.admin) << nlog("B");
        command("A", "cvcancel", {step});
    }
    std::string mapper;
};

TEST_F(ScaleAcrossMappedCopies, TheCredentialMapGivesTheCopyOnBItsMappedUserAgainAfterBsNegotiatorRestarts) {
    mappedOnBAcrossRestart();
}

// B's execution daemon is killed and started again while the mapped step
// runs: it rebuilds the step from its status file and its running starter,
// and a task request of the step's owner as the other clusters know it
// (u1, the user of a master task on C) still reaches the step's starter on
// B, as it did before the restart.
TEST_F(ScaleAcrossMappedCopies, ARestartedExecutionDaemonOnBStillTakesTheOwnersTaskRequests) {
    const std::string job = submitLong();
    ASSERT_NE(job, "");
    const std::string step = job + ".0";
    waitRunning(step);
    ASSERT_NE(startdLog("B").find("Scale across job " + job + " runs as " + u1.admin + " on this cluster.\n"),
              std::string::npos)
        << startdLog("B");

    pool::Pool &b = mc.pool("B");
    pool::Daemon &startd = b.daemons["startd"];
    kill(startd.pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(startd));
    b.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", b.dir + "/comm"}, mc.env("B"));
    ASSERT_TRUE(
        pool::Pool::waitLog(b.daemons["startd"], "still runs; asking it for the step's status", 20000))
        << startdLog("B");
    ASSERT_TRUE(mc.waitListening("B", b.port("STARTD_STREAM_PORT"))) << startdLog("B");

    // One more task of the step on B, asked for as u1. The request reaches
    // the step's starter on B, which answers 0 when it starts the task or
    // -2 when B has no task ready (its task is the sleeping one); a request
    // the execution daemon refuses gets no answer at all.
    const std::string hosts = jobs + "/b.hosts";
    pool::write_file(hosts, mc.cluster("B").address + "\n");
    chmod(hosts.c_str(), 0644);
    pool::CommandResult r = pool::run(
        mc.pool("A"), mc.pool("A").dir + "/bin/cv_parlaunch",
        {"76", std::to_string(b.port("STARTD_STREAM_PORT")), mc.mungeSocket("A"), "/bin/echo again"}, "",
        u1.name, {env("A"), "CORV_STEP_ID=" + step, "CORV_HOSTFILE=" + hosts}, 60000);
    const std::string log = startdLog("B");
    EXPECT_EQ(log.find("PassOpenSocket: refused from"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nanswer " + mc.cluster("B").address + " (0|-2)\n")))
        << r.out << r.err << log;
    command("A", "cvcancel", {step});
}

// The first delivery of the job to B fails: B's job queue daemon cannot
// write the job's command file, a directory stands where it goes. A's job
// queue daemon asks A's negotiator to send the job to B again, its next
// distribution delivers it, and B's negotiator may learn the step from A's job
// queue daemon in between, as A knows it (u1's, no credential map of B's
// yet). The copy on B still ends mapped as if the first delivery had
// worked, and keeps its user over a restart of B's negotiator.
TEST_F(ScaleAcrossMappedCopies, AFailedFirstDeliveryToBStillEndsWithTheMappedUserOnB) {
    const std::string blocked = mc.pool("B").dir + "/spool/job000001.jcf";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0) << blocked;
    // A's negotiator has fetched the jobs of A's job queue daemon, as it
    // does once after it started: the job comes to it only with the
    // daemon's announcement, and nothing but B's refusal brings the second
    // delivery.
    ASSERT_TRUE(seen("A", "Sent SEND_ALL_JOBS (25) to " + mc.cluster("A").address + "\n")) << nlog("A");
    mappedOnBAcrossRestart([this]() {
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "2539-839 ", 1000)) << slog("B");
        EXPECT_TRUE(pool::Pool::waitLog(
            mc.schedd("A"), " did not reach cluster B; the central manager is asked to send it again.\n",
            1000))
            << slog("A");
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "/spool/job000002.jcf", 1000)) << slog("B");
    });
}

}  // namespace
