// cvq -l of a scale-across step listed from the main cluster, from the job
// queue daemon's own step sent in a job query's answer (the real encoding
// of the daemon, decoded as the command decodes it): the cluster list names
// the clusters the step was scheduled to, -x adds one host tree per
// cluster with the step's machines there (in the tree's order), the
// clusters without machines are named at the end, and the job's cluster
// files are listed. Then the real daemon and the real cvq of the main
// cluster of a multi-cluster set.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/answer_testutil.h"
#include "tests/support/capture_testutil.h"
#include "../pool/CommandRun.h"
#include "../pool/MultiClusterPool.h"

#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqLong.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/multicluster/StepClusters.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"

namespace {

typedef AttributedSet<CvMachine, Status>::AttributedAssociation MachinePair;

// Adds the step's machines in a cluster, each with its status there.
void add_machines(LmClusterAttribute *a, const std::vector<std::pair<const char *, int>> &machines) {
    for (auto &m : machines) {
        CvMachine *machine = new CvMachine(string(m.first));
        Status *status = new Status();
        status->state(m.second);
        a->machines.getList().insert_last(new MachinePair(*machine, status));
    }
}

// The main cluster's copy of a running scale-across parallel step: its
// shares on clusters east (four machines) and west (none reported yet)
// hold a job map; north was asked but not chosen (no job map).
LmStep *main_clusters_step(std::vector<CvMCluster *> &clusters, const std::string &id = "sa.7.0",
                           bool machines = true) {
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id(string(id.c_str()));
    st->set_number(0);
    st->set_state(Step::RUNNING);
    st->set_stepType(1);
    st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
    st->stepVars()->seldomPart()._cluster_option = "scale_across";
    st->stepVars()->seldomPart()._cluster_list.insert(string("east"));
    st->stepVars()->seldomPart()._cluster_list.insert(string("north"));
    st->stepVars()->seldomPart()._cluster_list.insert(string("west"));
    Node *n = new Node();
    n->set_name(string("all"));
    n->set_instances(4, 4);
    st->addNode(n);
    for (const char *name : {"east", "north", "west"}) clusters.push_back(new CvMCluster(string(name)));
    LmClusterAttribute *east = st->addStepCluster(clusters[0]);
    east->setJobMap("em", 2);
    if (machines)
        add_machines(east, {{"e0", Status::RUNNING},
                            {"e1", Status::SOME_RUNNING},
                            {"e2", Status::PENDING},
                            {"e3", Status::IDLE}});
    LmClusterAttribute *north = st->addStepCluster(clusters[1]);
    if (machines) add_machines(north, {{"n0", Status::RUNNING}});
    st->addStepCluster(clusters[2])->setJobMap("wm", 2);
    return st;
}

// cvq -l (with -x when `x`) of the step, run on the main cluster, for a
// job with one cluster input and one cluster output file.
std::string long_listing(bool x) {
    CvQueryClusterAttribute::registerType();
    std::vector<CvMCluster *> clusters;
    LmStep *st = main_clusters_step(clusters);
    CvQueryStep *q = testutil::as_answered(st, LmStep::QUERY_ROUTE_FLAG);
    delete st;
    Job *job = new Job();
    job->get_ref("test");
    job->set_id(string("sa.7"));
    job->set_number(7);
    job->set_owner(string("ann"));
    job->clusterInputFiles().insert(string("/u/ann/in.dat,/scratch/in.dat"));
    job->clusterOutputFiles().insert(string("/u/ann/out.dat,/scratch/out.dat"));
    job->addStep(q);
    _cvq_job *rec = Create_CVQ_JOB(job);
    schedd_query = x ? 1 : 0;
    query_main = 1;
    std::string out;
    {
        testutil::LogCapture log(D_ALWAYS, true);
        DisplayStepLong(4, rec->steps[0], x ? 2 : 1, job);
        out = log.text();
    }
    schedd_query = 0;
    query_main = 0;
    EXPECT_EQ(step_all_machines.size(), 0);
    Free_CVQ_JOB(rec);
    free(rec);
    job->rel_ref("test");
    for (CvMCluster *c : clusters) c->rel_ref("test");
    return out;
}

// From the step's large page line to the end.
std::string tail_of(const std::string &out) {
    const size_t at = out.find("Step Large Page Mem: ");
    return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
}

// The listing's end with -x up to the trees: the cluster files, the
// cluster option and list, and the node section of the main cluster's
// record (no machines of its own).
std::string with_x_head() {
    const std::string dashes(80, '-');
    return " Cluster Input File: /u/ann/in.dat,/scratch/in.dat\n"
           "Cluster Output File: /u/ann/out.dat,/scratch/out.dat\n"
           "     Cluster Option: scale_across\n"
           "       Cluster List: east west \n" +
           dashes +
           "\nNode\n----\n\n"
           "   Name            : all\n   Requirements    : \n   Preferences     : \n"
           "   Node minimum    : 4\n   Node maximum    : 4\n   Node actual     : 0\n"
           "   Allocated Hosts :\n" +
           dashes + "\n";
}

TEST(CvqClusterTrees, FromTheMainClusterWithXEachClusterHasItsTree) {
    EXPECT_EQ(tail_of(long_listing(true)), with_x_head() +
                                               "\nJob Step Status on Allocated Hosts, from cluster east\n"
                                               "    e0:RUNNING\n"
                                               "    e1:RUNNING\n"
                                               "    e3:IDLE\n"
                                               "    e2:PENDING\n"
                                               "\nNo hosts received from the following clusters: west\n");
}

TEST(CvqClusterTrees, WithoutXTheListingEndsWithTheClusterList) {
    EXPECT_EQ(tail_of(long_listing(false)),
              " Cluster Input File: /u/ann/in.dat,/scratch/in.dat\n"
              "Cluster Output File: /u/ann/out.dat,/scratch/out.dat\n"
              "     Cluster Option: scale_across\n"
              "       Cluster List: east west \n");
}

// The same step, idle (no machines yet), in the real job queue daemon of
// the main cluster east of a set east, north, west: written into its job
// queue file, which the daemon reads at start, and listed by the real
// cvq -x -l of east, which decides from east's configuration that it
// queries the main cluster: the clusters the step was scheduled to, each
// named as one that sent no hosts.
TEST(CvqClusterTrees, TheMainClustersJobQueueDaemonAnswersTheRealCommand) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons";
    pool::MultiClusterPool mc({"east", "north", "west"}, 71);
    if (!mc.ready()) GTEST_SKIP() << mc.why();
    mc.authorizeAll();
    mc.writeConfigs();
    pool::Pool &a = mc.pool("east");
    const std::string host = mc.cluster("east").address, id = host + ".7";
    {
        std::vector<CvMCluster *> clusters;
        Job *job = LmJob::createLmJob();
        job->get_ref("test");
        job->set_id(string(id.c_str()));
        job->set_number(7);
        job->set_owner(string("root"));
        job->set_schedd_host(string(host.c_str()));
        job->set_submit_host(string(host.c_str()));
        job->clusterInputFiles().insert(string("/u/ann/in.dat,/scratch/in.dat"));
        job->clusterOutputFiles().insert(string("/u/ann/out.dat,/scratch/out.dat"));
        LmStep *st = main_clusters_step(clusters, id + ".0", false);
        st->set_state(Step::IDLE);
        job->addStep(st);
        JobQueue q((a.dir + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_EQ(q.store(job, 0), 0);
        job->rel_ref("test");
        for (CvMCluster *c : clusters) c->rel_ref("test");
    }
    ASSERT_EQ(mc.startNegotiatorAndSchedd("east"), "");
    pool::Daemon &schedd = mc.schedd("east");
    ASSERT_TRUE(pool::Pool::waitLog(schedd, "doScanQueueJob: Step " + id + ".0 is marked IDLE.", 10000))
        << pool::read_file(schedd.log);
    // The scan marks the step before the daemon's job list holds it: a
    // query in between finds no job, so it is asked again for a while.
    pool::CommandResult r;
    for (int i = 0; i < 100; ++i) {
        r = pool::run(a, "cvq", {"-x", "-l", id + ".0"}, "", "", {"CV_MACHINE_NAME=" + host});
        if (r.out.find("There is currently no job status to report") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(schedd.log);
    EXPECT_EQ(tail_of(r.out),
              with_x_head() +
                  "\nNo hosts received from the following clusters: east, west\n"
                  "\n1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n")
        << r.out << r.err;
}

// The fan-out the job queue daemon started a step with reaches the
// command's step record only through a job query's answer; the start
// order's own route leaves it out, and a step not started yet sends none.
// The step as the negotiator reads it in the answer to SendAllJobs: the
// codes it carries and the machine and task counts (40123, 40124).
class SeenStep : public JobStep {
  public:
    int decode(CV_Specification spec, CvStream &s) override {
        specs.push_back(static_cast<int>(spec));
        return JobStep::decode(spec, s);
    }
    int insert(CV_Specification spec, Element *value) override {
        if (value && (spec == CV_STEP_SCALE_ACROSS_MACHINES || spec == CV_STEP_SCALE_ACROSS_TASKS)) {
            counts[static_cast<int>(spec)] = value->to_int();
            value->deallocate();
            return 1;
        }
        return JobStep::insert(spec, value);
    }
    std::vector<int> specs;
    std::map<int, int> counts;
};

TEST(CvqStepClusters, AllJobsToTheNegotiatorCarryTheJobMapClustersAndTheStepsMachinesAndTasks) {
    const int LIST = CV_STEP_CLUSTER_LIST, MACHINES = CV_STEP_SCALE_ACROSS_MACHINES,
              TASKS = CV_STEP_SCALE_ACROSS_TASKS;
    auto has = [](const std::vector<int> &v, int code) {
        return std::find(v.begin(), v.end(), code) != v.end();
    };
    const struct {
        const char *what;
        bool jobMap, usages;
        unsigned route;
        bool list;
        std::map<int, int> counts;
    } cases[] = {
        {"job-map clusters and machines in use",
         true,
         true,
         LmStep::ALL_JOBS_ROUTE_FLAG,
         true,
         {{MACHINES, 3}, {TASKS, (2 + 1 + 1) * 4}}},
        {"job-map clusters, no machine usage yet", true, false, LmStep::ALL_JOBS_ROUTE_FLAG, true, {}},
        {"no cluster holds a job map", false, true, LmStep::ALL_JOBS_ROUTE_FLAG, false, {}},
        {"other traffic to the negotiator", true, true, 0x23000000u | 20u, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CvMCluster *> clusters;
        LmStep *st = main_clusters_step(clusters, "sa.8.0", false);
        if (!c.jobMap) {
            delete st;
            clusters.clear();
            st = static_cast<LmStep *>(LmStep::createLmStep());
            st->set_id(string("sa.8.0"));
            st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
            st->addNode(new Node());
            st->addStepCluster(new CvMCluster(string("north")));
        }
        UiLink<Node> *nc = nullptr;
        Node *n = st->getFirstNode(nc);
        ASSERT_NE(n, nullptr);
        Task *master = new Task();
        master->set_task_type(Task::TASK_MASTER);
        n->addTask(master);
        Task *workers = new Task();
        workers->set_num_tasks(4);
        n->addTask(workers);
        if (c.usages) {
            n->addMachine(new CvMachine(string("e0")), 2);
            n->addMachine(new CvMachine(string("e1")), 1);
            n->addMachine(new CvMachine(string("w0")), 1);
        }
        CvMemStream ms;
        ms.encode();
        ms.set_route_flag(c.route);
        Element *e = st;
        ASSERT_TRUE(Element::route_encode(ms, e));
        delete st;
        ms.decode();
        SeenStep seen;
        Element *d = &seen;
        ASSERT_TRUE(Element::route_decode(ms, d));
        EXPECT_EQ(has(seen.specs, LIST), c.list);
        EXPECT_EQ(has(seen.specs, MACHINES), c.counts.count(MACHINES) > 0);
        EXPECT_EQ(seen.counts, c.counts);
    }
}

TEST(CvqStepFanOut, TheQueryAnswerCarriesTheFanOutTheStepWasStartedWith) {
    const struct {
        int kept;
        unsigned route;
        int want;
    } cases[] = {
        {3, LmStep::QUERY_ROUTE_FLAG, 3},
        {3, 0x32000000u, 0},
        {0, LmStep::QUERY_ROUTE_FLAG, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kept " << c.kept << " route " << std::hex << c.route);
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(string("fan.3.0"));
        st->set_stepType(1);
        st->hierFanOut = c.kept;
        CvQueryStep *q = testutil::as_answered(st, c.route);
        delete st;
        EXPECT_EQ(q->_hier_fan_out, c.want);
        Job *job = new Job();
        job->get_ref("test");
        job->set_id(string("fan.3"));
        job->addStep(q);
        _cvq_job *rec = Create_CVQ_JOB(job);
        ASSERT_EQ(rec->step_count, 1);
        EXPECT_EQ(rec->steps[0]->fan_out, c.want);
        Free_CVQ_JOB(rec);
        free(rec);
        job->rel_ref("test");
    }
}

}  // namespace
