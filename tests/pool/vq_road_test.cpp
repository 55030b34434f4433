// Vel Quon jobs on the whole road against the simulated control system: a
// one-machine cluster (BACKFILL) whose negotiator has a Vel Quon machine
// described in a file. A job's partition is defined, booted and freed as
// the control system's call log shows; with reuse on the next job runs on
// the same booted partition; a step that cannot be placed says why in
// cvq -s; cvmkres -c reserves a small partition, in which a step bound to
// the reservation runs once it is active; cvstatus -P lists the
// partition a running step holds; a negotiator restarted while a step
// runs leaves its partition alone.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "ReservationCommandPool.h"

namespace {

class VqRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the road needs a throwaway user: " << user.why;
        machine = pool.dir + "/velquon.machine";
        pool::write_file(machine, "machine VQ1 1x1x1 8x8x8 image1=ml image5=cn image6=io\n");
        const std::string why = pool.start(
            user,
            "SCHEDULER_TYPE = BACKFILL\nVELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + machine +
                "\nRESERVATION_MIN_ADVANCE_TIME = 10\n" + settings(),
            false,
            user.name +
                ": type = user\n    max_reservations = 10\n"
                "No_Group: type = group\n    max_reservations = 10\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }
    virtual std::string settings() { return ""; }

    std::string calls() { return pool::read_file(machine + ".log"); }
    // Lines of the call log that hold every part.
    int count(const std::string &a, const std::string &b = "") {
        const std::string log = calls();
        int n = 0;
        size_t from = 0;
        for (size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
            const std::string line = log.substr(from, nl - from);
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
        }
        return n;
    }
    // A Vel Quon job that prints its partition; its job id.
    std::string submitVq(const std::string &name, const std::string &request, const std::string &body = "") {
        const std::string file = pool.jobFile(user, name + ".cmd",
                                              "# @ job_type = velquon\n# @ wall_clock_limit = 5:00\n" +
                                                  request + "# @ output = " + name + ".out\n# @ queue\n" +
                                                  "echo CORV_VQ_PARTITION=$CORV_VQ_PARTITION\n" + body);
        return pool.submitAs(user, file);
    }
    // The partition id the job printed ("" when none).
    std::string printed(const std::string &name) {
        std::smatch m;
        const std::string out = pool::read_file(pool.jobs + "/" + name + ".out");
        static const std::regex id("CORV_VQ_PARTITION=(CV[0-9]{14})\n");
        return std::regex_search(out, m, id) ? m[1].str() : "";
    }
    // Waits until the negotiator's log holds the text.
    bool logged(const std::string &text, int ms) { return pool::Pool::waitLog(*pool.negotiator, text, ms); }

    pool::ThrowawayUser user{"vq"};
    pool::RoadPool pool;
    std::string machine;
};

// The partition of a job: defined and booted before the step starts, freed
// after its end (reuse off), and the step ran on it, told its base
// partitions and I/O nodes.
TEST_F(VqRoad, AJobRunsOnAPartitionDefinedBootedAndFreed) {
    const std::string job = submitVq("one", "# @ vq_size = 32\n",
                                     "echo CORV_VQ_BPS=$CORV_VQ_BPS CORV_VQ_IONODES=$CORV_VQ_IONODES\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000)) << "the job never left the queue";
    const std::string id = printed("one");
    ASSERT_NE(id, "") << pool::read_file(pool.jobs + "/one.out");
    ASSERT_TRUE(pool::RoadPool::waitFile(machine + ".log", "pm_destroy_partition " + id, 30000)) << calls();
    const std::string log = calls();
    const size_t add = log.find("rm_add_partition " + id + " rc=0"),
                 boot = log.find("pm_create_partition " + id + " rc=0"),
                 destroy = log.find("pm_destroy_partition " + id + " rc=0");
    ASSERT_NE(add, std::string::npos) << log;
    ASSERT_NE(boot, std::string::npos) << log;
    ASSERT_NE(destroy, std::string::npos) << log;
    EXPECT_LT(add, boot);
    EXPECT_LT(boot, destroy);
    // A 32 c-node partition: one node card of the one base partition.
    EXPECT_TRUE(
        logged("CV: VQ: Step " + job + ".0: assign new partition " + id + " which uses R000 N", 1000));
    const std::string out = pool::read_file(pool.jobs + "/one.out");
    static const std::regex named(
        "CORV_VQ_BPS=R000 CORV_VQ_IONODES=N[0-9]{2}-J[0-9]{2}(,N[0-9]{2}-J[0-9]{2})*\n");
    EXPECT_TRUE(std::regex_search(out, named)) << out;
}

// A step that cannot be placed stays idle and says why.
TEST_F(VqRoad, AShapeTooLongStaysIdleAndCvqSaysWhy) {
    const std::string job = submitVq("long", "# @ vq_shape = 12x1x1\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(logged("VQ: not enough velquon resources for step " + job + ".0", 30000));
    pool::CommandResult q = pool::run(pool, "cvq", {"-s", job + ".0"}, "", user.name);
    EXPECT_NE(q.out.find("Shape 12x1x1 does not fit maximal supported configuration (side<=11)."),
              std::string::npos)
        << q.out << q.err;
    EXPECT_EQ(count("rm_add_partition"), 0);
    pool::run(pool, "cvcancel", {job}, "", user.name);
}

// cvmkres -c reserves the smallest partition that holds the c-nodes, and
// cvqres -l shows its size.
TEST_F(VqRoad, AReservationOfCnodesHoldsASmallPartition) {
    struct tm lt;
    const time_t at = time(nullptr) + 3600;
    localtime_r(&at, &lt);
    char day[32], hm[16];
    strftime(day, sizeof day, "%m/%d/%Y", &lt);
    strftime(hm, sizeof hm, "%H:%M", &lt);
    pool::CommandResult r =
        pool::run(pool, "cvmkres", {"-t", day, hm, "-d", "30", "-c", "100"}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    static const std::regex made("The reservation (\\S+) has been successfully made\\.");
    ASSERT_TRUE(std::regex_search(r.out, m, made)) << r.out;
    pool::CommandResult q = pool::run(pool, "cvqres", {"-l", m[1].str()}, "", user.name);
    EXPECT_NE(q.out.find("       VQ C-nodes: 128\n"), std::string::npos) << q.out << q.err;
    // More c-nodes than the machine holds: no resources.
    r = pool::run(pool, "cvmkres", {"-t", day, hm, "-d", "30", "-c", "1000"}, "", user.name);
    EXPECT_NE(r.status, 0) << r.out;
}

class VqRoadSoon : public VqRoad {
  protected:
    std::string settings() override {
        return "RESERVATION_MIN_ADVANCE_TIME = 0\nRESERVATION_SETUP_TIME = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG "
               "D_RESERVATION D_NEGOTIATE\n";
    }
};

// A firm-bound step inside its active reservation of c-nodes runs on the
// reserved partition's components, not before the reservation begins.
TEST_F(VqRoadSoon, ABoundStepStartsInsideItsActiveReservation) {
    const time_t at = pool::next_whole_minute(15);
    const std::vector<std::string> when = pool::reservation_time_words(at);
    pool::CommandResult r = pool::run(
        pool, "cvmkres", {"-t", when[0], when[1], "-d", "10", "-c", "32", "-m", "firm"}, "", user.name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    static const std::regex made("The reservation (\\S+) has been successfully made\\.");
    ASSERT_TRUE(std::regex_search(r.out, m, made)) << r.out;
    const std::string id = m[1].str();

    const std::string job = submitVq("bound", "# @ vq_size = 32\n# @ reservation_id = " + id + "\n",
                                     "date +%s > bound-started\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/bound-started", "\n", 150000))
        << "the step never started";
    EXPECT_GE(atol(pool::read_file(pool.jobs + "/bound-started").c_str()), static_cast<long>(at))
        << "the step started before its reservation began";
    const std::string log = pool::read_file(pool.negotiator->log);
    EXPECT_NE(log.find("RES: Calling do_dispatching for reservation " + id + " with 1 steps"),
              std::string::npos);
    EXPECT_NE(log.find("RES: addReservationToIncludeResources(" + id + ")"), std::string::npos);
    EXPECT_EQ(log.find("is not in reservation " + id), std::string::npos);
    EXPECT_NE(printed("bound"), "");
    EXPECT_TRUE(pool.waitJobGone(user, job, 60000));
}

class VqRoadReuse : public VqRoad {
  protected:
    std::string settings() override { return "VELQUON_PARTITION_REUSE = true\n"; }
};

// With reuse on, the second job of the same size runs on the booted
// partition of the first: one definition, one boot.
TEST_F(VqRoadReuse, ASecondJobOfTheSizeReusesTheBootedPartition) {
    // The negotiator reuses no partition before it has taken in the job
    // queue daemon's steps: its first order for them may find the daemon
    // not yet listening, and the next try comes seconds later.
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "Jobs of the schedd on localhost taken in", 30000))
        << pool::read_file(pool.negotiator->log);
    const std::string first = submitVq("first", "# @ vq_size = 32\n");
    ASSERT_NE(first, "");
    ASSERT_TRUE(pool.waitJobGone(user, first, 90000));
    const std::string id = printed("first");
    ASSERT_NE(id, "");
    const std::string second = submitVq("second", "# @ vq_size = 32\n");
    ASSERT_NE(second, "");
    ASSERT_TRUE(pool.waitJobGone(user, second, 90000));
    EXPECT_EQ(printed("second"), id);
    EXPECT_EQ(count("rm_add_partition", "rc=0"), 1) << calls();
    EXPECT_EQ(count("pm_create_partition", "rc=0"), 1) << calls();
    EXPECT_EQ(count("pm_destroy_partition"), 0) << calls();
}

// While a step runs, cvstatus -P lists its partition. A negotiator killed
// and started again meanwhile ties the step to its partition again once
// the job queue daemon has resent it, so the partition is freed only after
// the step's end.
TEST_F(VqRoad, ARunningStepsPartitionIsListedAndSurvivesANegotiatorRestart) {
    const std::string job =
        submitVq("run", "# @ vq_size = 32\n# @ vq_rotate = true\n", "echo started > run-started\nsleep 12\n");
    ASSERT_NE(job, "");
    ASSERT_TRUE(pool::RoadPool::waitFile(pool.jobs + "/run-started", "started", 90000));
    const std::string id = printed("run");
    ASSERT_NE(id, "");
    pool::CommandResult st = pool::run(pool, "cvstatus", {"-P", "all"}, "", user.name);
    EXPECT_NE(st.out.find(id), std::string::npos) << st.out << st.err;
    // cvq's machine-line columns: partition, its state (READY), its c-nodes;
    // no control-system job runs on it here.
    pool::CommandResult q = pool::run(pool, "cvq", {"-r", "%id", "%VB", "%PT", "%VS", "%VQ"}, "", user.name);
    EXPECT_NE(q.out.find(job + ".0!" + id + "!RE!32!\n"), std::string::npos) << q.out << q.err;
    // cvq -b shows the same under its PT, Partition and Size columns.
    pool::CommandResult b = pool::run(pool, "cvq", {"-b"}, "", user.name);
    EXPECT_EQ(b.status, 0) << b.err;
    // The step's row (its state may still be ST): no control-system job
    // state, the partition's READY, the partition and its size.
    const size_t at = b.out.find(job + ".0 ");
    ASSERT_NE(at, std::string::npos) << b.out << b.err;
    const std::string row = b.out.substr(at, b.out.find('\n', at) - at);
    EXPECT_NE(row.find("    RE " + id + " 32"), std::string::npos) << row;
    // cvq -l: what the step asked for beside what it was given.
    pool::CommandResult l = pool::run(pool, "cvq", {"-l", job + ".0"}, "", user.name);
    for (const std::string &want : std::vector<std::string>{
             "     Size Requested: 32\n", "     Size Allocated: 32\n", "Partition Allocated: " + id + "\n",
             " VQ Partition State: READY\n", "  VQ Partition Type: HPC\n", "             Rotate: True\n",
             // A small partition: no shape of base partitions, and a mesh.
             "    Shape Allocated: \n", "   Wiring Allocated: MESH\n", "   Vel Quon Job Id: \n"})
        EXPECT_NE(l.out.find(want), std::string::npos) << want << l.out << l.err;
    // The partition's one base partition and its I/O nodes, as the step's
    // environment has them.
    static const std::regex parts(
        "Base Partition List: R000\n     IONodes Per BP: N[0-9]{2}-J[0-9]{2}(,N[0-9]{2}-J[0-9]{2})*\n");
    EXPECT_TRUE(std::regex_search(l.out, parts)) << l.out << l.err;
    // The restarted negotiator's own lines: the log goes on in the same file.
    const size_t restarted = pool::Pool::logSize(*pool.negotiator);
    kill(pool.negotiator->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*pool.negotiator, 5000));
    pool.negotiator = &pool.Pool::start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                        {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    ASSERT_TRUE(pool::Pool::waitLog(*pool.negotiator, "VQ: step " + job + ".0 assigned to partition " + id,
                                    30000, restarted));
    // The restarted negotiator knows the partition's wiring again.
    l = pool::run(pool, "cvq", {"-l", job + ".0"}, "", user.name);
    EXPECT_NE(l.out.find("   Wiring Allocated: MESH\n"), std::string::npos) << l.out << l.err;
    EXPECT_TRUE(std::regex_search(l.out, parts)) << l.out << l.err;
    EXPECT_EQ(count("pm_destroy_partition"), 0) << calls();
    ASSERT_TRUE(pool.waitJobGone(user, job, 90000));
    ASSERT_TRUE(pool::RoadPool::waitFile(machine + ".log", "pm_destroy_partition " + id, 30000)) << calls();
    EXPECT_EQ(count("pm_destroy_partition"), 1) << calls();
}

}  // namespace
