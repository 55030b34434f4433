// cvq -l of a scale-across step listed from the main cluster, from the job
// queue daemon's own step sent in a job query's answer (the real encoding
// of the daemon, decoded as the command decodes it): the cluster list names
// the clusters the step was scheduled to, -x adds one host tree per
// cluster with the step's machines there (in the tree's order), the
// clusters without machines are named at the end, and the job's cluster
// files are listed.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cvapi/answer_testutil.h"
#include "../cvapi/capture_testutil.h"

#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqLong.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/multicluster/StepClusters.h"
#include "schedd/store/LmJob.h"

namespace {

typedef AttributedSet<CvMachine, Status>::AttributedAssociation MachinePair;

// Adds the step's machines in a cluster, each with its status there.
void add_machines(LmClusterAttribute *a, const std::vector<std::pair<const char *, int>> &machines)
{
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
LmStep *main_clusters_step(std::vector<CvMCluster *> &clusters)
{
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id(string("sa.7.0"));
    st->set_number(0);
    st->set_state(Step::RUNNING);
    st->set_stepType(1);
    st->stepVars()->_flags |= LmStep::SCALE_ACROSS;
    st->stepVars()->_cluster_option = "scale_across";
    st->stepVars()->_cluster_list.insert(string("east"));
    st->stepVars()->_cluster_list.insert(string("north"));
    st->stepVars()->_cluster_list.insert(string("west"));
    Node *n = new Node();
    n->set_name(string("all"));
    n->set_instances(4, 4);
    st->addNode(n);
    for (const char *name : {"east", "north", "west"}) clusters.push_back(new CvMCluster(string(name)));
    LmClusterAttribute *east = st->addStepCluster(clusters[0]);
    east->setJobMap("em", 2);
    add_machines(east, {{"e0", Status::RUNNING}, {"e1", Status::SOME_RUNNING}, {"e2", Status::PENDING},
                        {"e3", Status::IDLE}});
    LmClusterAttribute *north = st->addStepCluster(clusters[1]);
    add_machines(north, {{"n0", Status::RUNNING}});
    st->addStepCluster(clusters[2])->setJobMap("wm", 2);
    return st;
}

// cvq -l (with -x when `x`) of the step, run on the main cluster, for a
// job with one cluster input and one cluster output file.
std::string long_listing(bool x)
{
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
std::string tail_of(const std::string &out)
{
    const size_t at = out.find("Step Large Page Mem: ");
    return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
}

TEST(CvqClusterTrees, FromTheMainClusterWithXEachClusterHasItsTree)
{
    const std::string dashes(80, '-');
    EXPECT_EQ(tail_of(long_listing(true)),
              " Cluster Input File: /u/ann/in.dat,/scratch/in.dat\n"
              "Cluster Output File: /u/ann/out.dat,/scratch/out.dat\n"
              "     Cluster Option: scale_across\n"
              "       Cluster List: east west \n" +
                  dashes +
                  "\nNode\n----\n\n"
                  "   Name            : all\n   Requirements    : \n   Preferences     : \n"
                  "   Node minimum    : 4\n   Node maximum    : 4\n   Node actual     : 0\n"
                  "   Allocated Hosts :\n" +
                  dashes +
                  "\n"
                  "\nJob Step Status on Allocated Hosts, from cluster east\n"
                  "    e0:RUNNING\n"
                  "    e1:RUNNING\n"
                  "    e3:IDLE\n"
                  "    e2:PENDING\n"
                  "\nNo hosts received from the following clusters: west\n");
}

TEST(CvqClusterTrees, WithoutXTheListingEndsWithTheClusterList)
{
    EXPECT_EQ(tail_of(long_listing(false)),
              " Cluster Input File: /u/ann/in.dat,/scratch/in.dat\n"
              "Cluster Output File: /u/ann/out.dat,/scratch/out.dat\n"
              "     Cluster Option: scale_across\n"
              "       Cluster List: east west \n");
}

}  // namespace
