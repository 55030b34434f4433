// sched_pass: the negotiator's scheduling pass on a synthetic cluster in
// process (bench/SchedPassCluster.h): 1,000 machines, 100 running steps and
// 1,000, 10,000 and 50,000 idle steps of mixed sizes and wall clocks, fixed
// seed. One line per figure and size:
//   sched_pass <figure> steps=<n> machines=1000 running=100 seconds=<s>
// Figures:
//   default_pass  one default negotiation cycle (cm::do_negotiations)
//   timeline      the backfill timeline collected, then 100 virtual spaces
//                 added and removed again
//   place_v0      Hard::schedule_step in V0 for every idle step (task
//                 vector maps built beforehand, not counted), nothing planned
//   backfill_pass one Hard::do_dispatching (the whole backfill pass: the
//                 inventory, the task vector maps, the placements, the top
//                 dogs and the starts), logging D_ALWAYS to a file as in
//                 production; every step's task vector map is built in it
//   backfill_next the pass after it on the same cluster (the maps current,
//                 the started steps pending, the top dog planned again)
//   preempt       one blocked step whose class may suspend every other
//                 class (ALL:allclasses) preempts its way in past 1,000 and
//                 5,000 running steps (the candidates): the preemption
//                 space collected, ordered, bisected with the real
//                 placement, minimized and handed to the job-start
//                 collection ("sched_pass preempt candidates=<n> ...")
// default_pass and backfill_pass each run on a freshly built cluster. The
// first line names the build type ("sched_pass build=RelWithDebInfo").
// Optional argument: the largest step count to run (default 50000).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "SchedPassCluster.h"
#include "cm/model/ClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/VirtualSpaces.h"

namespace {

const int kMachines = 1000;
const int kRunning = 100;

void print(const char *figure, int steps, double seconds) {
    std::printf("sched_pass %s steps=%d machines=%d running=%d seconds=%.3f\n", figure, steps, kMachines, kRunning,
                seconds);
    std::fflush(stdout);
}

// The timeline of a backfill pass: a fresh table at now, the holders
// collected, then 100 spaces added at random future times and removed.
double timeline() {
    cm &p = bench::SchedPassCluster::process();
    Hard *hard = new Hard();
    Scheduler *saved = p._scheduler;
    p._scheduler = hard;
    const auto t0 = std::chrono::steady_clock::now();
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    const long now = static_cast<long>(time(nullptr));
    Hard::resetVirtualSpaces(now);
    delete p._cluster_avail;
    p._cluster_avail = nullptr;
    cm::getClusterAvailabilityVSpace();
    std::mt19937 rng(34);
    for (int i = 0; i < 100; ++i) hard->addVirtualSpace(now + std::uniform_int_distribution<long>(1, 86400)(rng));
    while (virtual_spaces().spaceCount > 1) hard->removeVirtualSpace(virtual_spaces().spaceCount - 1);
    delete p._cluster_avail;
    p._cluster_avail = nullptr;
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    const double s = bench::seconds_since(t0);
    p._scheduler = saved;
    delete hard;
    return s;
}

// Every idle step tried in V0 by the backfill scheduler; the accumulators
// are dropped. Only the tries are timed.
double place_v0(bench::SchedPassCluster &cluster) {
    cm &p = bench::SchedPassCluster::process();
    Hard *hard = new Hard();
    Scheduler *saved = p._scheduler;
    p._scheduler = hard;
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    for (ClassRec *c : cluster.classes) {
        c->num_node_avail.setReal(kMachines);
        c->num_node_avail.resetVirtual(0);
        c->num_init_avail.setReal(kMachines * 4);
        c->num_init_avail.resetVirtual(0);
    }
    for (cmStep *s : cluster.idleSteps) {
        CV_STEP_READ_LOCK(s);
        hard->create_vector_map(s);
        CV_STEP_UNLOCK(s);
    }
    std::chrono::duration<double> spent(0);
    for (cmStep *s : cluster.idleSteps) {
        CV_STEP_READ_LOCK(s);
        const auto t0 = std::chrono::steady_clock::now();
        Accumulator *acc = hard->schedule_step(s, 0);
        spent += std::chrono::steady_clock::now() - t0;
        CV_STEP_UNLOCK(s);
        delete acc;
    }
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    p._scheduler = saved;
    delete hard;
    return spent.count();
}

// One backfill pass, the log at D_ALWAYS to a file, and the pass after it.
std::pair<double, double> backfill_pass(bench::SchedPassCluster &cluster) {
    cm &p = bench::SchedPassCluster::process();
    Hard *hard = new Hard();
    Scheduler *saved = p._scheduler;
    p._scheduler = hard;
    cluster.groupMachines(*hard);
    JobStartPreemptCollection::theInstance()->setScheduler(hard);
    char path[] = "/tmp/bench-sched-log.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    Printer *quiet = Printer::defPrinter();
    Printer *logged = new Printer(-1, D_ALWAYS);
    logged->set_log_file(path, 1);
    Printer::setDefPrinter(logged);
    const auto t0 = std::chrono::steady_clock::now();
    hard->do_dispatching();
    const double s = bench::seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    hard->do_dispatching();
    const double next = bench::seconds_since(t1);
    Printer::setDefPrinter(quiet);
    delete logged;
    unlink(path);
    JobStartPreemptCollection::theInstance()->setScheduler(nullptr);
    p._scheduler = saved;
    delete hard;
    return {s, next};
}

// One preemption attempt past `candidates` running steps (see the head of
// the file); the steps are cleared again afterwards.
double preempt(bench::SchedPassCluster &cluster, int candidates) {
    cm &p = bench::SchedPassCluster::process();
    cluster.build(0, candidates);
    for (cmStep *r : cluster.runningSteps) r->_mpl_id = 0;  // as their dispatch set it
    cluster.build(1, 0);
    cmStep *step = cluster.idleSteps.back();
    ClassRec *cls = step->_class_rec;
    PreemptClassRec *saved_rules = cls->preempt_class;
    PreemptClassRec *rules = new PreemptClassRec();
    rules->names.insert_last(new string("allclasses"));
    rules->classes.insert_last(nullptr);
    rules->rule_kinds[0] = 0;
    rules->methods[0] = 0;
    rules->positions[0] = 0;
    cls->preempt_class = rules;
    Hard *hard = new Hard();
    Scheduler *saved = p._scheduler;
    p._scheduler = hard;
    cluster.groupMachines(*hard);
    JobStartPreemptCollection *jc = JobStartPreemptCollection::theInstance();
    jc->setScheduler(hard);
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    CV_STEP_READ_LOCK(step);
    hard->create_vector_map(step);
    const auto t0 = std::chrono::steady_clock::now();
    jc->lock().pr();
    const bool done = hard->schedule_step_using_preemption(step);
    jc->lock().v();
    const double s = bench::seconds_since(t0);
    CV_STEP_UNLOCK(step);
    jc->removeStuckStartingCMSteps(static_cast<long>(time(nullptr)) + 2 * JobStartPreemptCollection::MAX_STARTING_SECONDS);
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    if (!done) std::printf("sched_pass preempt: no preemption was set in motion\n");
    cls->preempt_class = saved_rules;
    delete rules;
    jc->setScheduler(nullptr);
    p._scheduler = saved;
    delete hard;
    cluster.clear();
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const int largest = argc > 1 ? std::atoi(argv[1]) : 50000;
    std::printf("sched_pass build=%s\n", CV_BUILD_TYPE[0] ? CV_BUILD_TYPE : "(none)");
    bench::SchedPassCluster cluster;
    bench::SchedPassCluster::process();
    bench::SchedPassCluster::useScheduler(new HoldandDefer());
    cluster.addMachines(kMachines);
    for (int steps : {1000, 10000, 50000}) {
        if (steps > largest) break;
        cluster.build(steps, kRunning);
        print("timeline", steps, timeline());
        print("place_v0", steps, place_v0(cluster));
        const auto t0 = std::chrono::steady_clock::now();
        bench::SchedPassCluster::process().do_negotiations();
        print("default_pass", steps, bench::seconds_since(t0));
        cluster.clear();
        cluster.build(steps, kRunning);
        const std::pair<double, double> backfill = backfill_pass(cluster);
        print("backfill_pass", steps, backfill.first);
        print("backfill_next", steps, backfill.second);
        cluster.clear();
    }
    for (int candidates : {1000, 5000}) {
        const double s = preempt(cluster, candidates);
        std::printf("sched_pass preempt candidates=%d machines=%d seconds=%.3f\n", candidates, kMachines, s);
        std::fflush(stdout);
    }
    return 0;
}
