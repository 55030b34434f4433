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
//   backfill_goal backfill_pass over 10,000 and 100,000 idle steps, each
//                 quiet and beside it under a background of two busy loops
//                 per core, each line with its goal and the load average
//                 ("sched_pass backfill_goal steps=<n> ... seconds=<s>
//                 goal=<s> met|MISSED cpu_seconds=<the pass's processor
//                 time> background=<off|loops> load=<1 min>")
//   preempt       one blocked step whose class may suspend every other
//                 class (ALL:allclasses) preempts its way in past 1,000 and
//                 5,000 running steps (the candidates): the preemption
//                 space collected, ordered, bisected with the real
//                 placement, minimized and handed to the job-start
//                 collection ("sched_pass preempt candidates=<n> ...")
//   reservation_space  1,000 reservations (300 of them recurring daily,
//                 each on one of the 1,000 machines, staggered by a minute)
//                 entered into the negotiator's trees and timer queues
//                 (enter_seconds), then one backfill pass over 1,000 idle
//                 steps with them held (seconds)
//   reservation_pass  one backfill cycle (Hard::do_dispatching) with
//                 1,000 active reservations, one per machine, each with 5
//                 firm-bound steps waiting (the reservation pass dispatches
//                 them inside their reservations; seconds), beside the same
//                 cycle with the 5,000 steps bound to nothing
//                 (without_seconds)
//   velquon       Hard::schedule_velquon for 100 and 1,000 Vel Quon steps
//                 of mixed sizes on a simulated 8x8x16 machine, in V0
//                 ("sched_pass velquon steps=<n> machine=8x8x16 seconds=<s>")
//   resv_sync     the reconciliation of 1,000 reservations received from
//                 one job queue daemon against the 1,000 the negotiator
//                 holds (each received one compared with every held one;
//                 none conflicts, all are adopted)
// default_pass and backfill_pass each run on a freshly built cluster. The
// first line names the build type ("sched_pass build=RelWithDebInfo").
// Optional arguments: the largest step count to run (default 50000; the
// 100,000 of backfill_goal runs unless a smaller one is given), then
// the figures to run (names as above; reservation_space and resv_sync, the
// sizes' figures and the two preempt lines go together), default all;
// "plain" among them runs the placement with every machine examined.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "BenchSetup.h"
#include "SchedPassCluster.h"
#include "cm/model/ClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/sched/AvailabilitySpace.h"
#include "cm/sched/Placement.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/Printer.h"
#include "cvapi/model/VirtualSpaces.h"
#include "cvapi/vq/VqManager.h"
#include "cm/vq/cmVq.h"
#include "cm/model/cmJob.h"
#include "cvapi/config/CvConfigTree.h"
#include <fstream>

namespace {

const int kMachines = 1000;
const int kRunning = 100;

void print(const char *figure, int steps, double seconds) {
    std::printf("sched_pass %s steps=%d machines=%d running=%d seconds=%.3f\n", figure, steps, kMachines,
                kRunning, seconds);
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
    for (int i = 0; i < 100; ++i)
        hard->addVirtualSpace(now + std::uniform_int_distribution<long>(1, 86400)(rng));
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
double thread_cpu() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `cpu`, when given, takes the first pass's processor seconds.
std::pair<double, double> backfill_pass(bench::SchedPassCluster &cluster, double *cpu = nullptr) {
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
    const double c0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    hard->do_dispatching();
    const double s = bench::seconds_since(t0);
    if (cpu != nullptr) *cpu = thread_cpu() - c0;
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
    jc->removeStuckStartingCMSteps(static_cast<long>(time(nullptr)) +
                                   2 * JobStartPreemptCollection::MAX_STARTING_SECONDS);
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

// Orders to job queue daemons are dropped: the bench has none.
int drop_order(cmMachine *, OutboundTransAction *tx, int) {
    delete tx;
    return 1;
}

// `n` reservations of the job queue daemon `host`, numbered from `first`,
// the first `recurring` of them daily: reservation i on machine i % 1,000,
// starting `base` + i minutes, an hour long.
std::vector<cmReservation *> make_reservations(bench::SchedPassCluster &cluster, const std::string &host,
                                               int first, int n, int recurring, int64_t base) {
    std::vector<cmReservation *> out;
    for (int i = 0; i < n; ++i) {
        cmReservation *r = new cmReservation(string((host + "." + std::to_string(first + i) + ".r").c_str()));
        r->get_ref("bench");
        r->_schedd_host = string(host.c_str());
        r->_owner = "bench";
        r->_start_time = base + 60LL * i;
        r->_setup_time = 60;
        r->_duration = 3600;
        r->_creation_time = base - 86400;
        r->_machine_names.insert(cluster.machines[static_cast<size_t>(i) % cluster.machines.size()]->name());
        if (i < recurring) {
            r->_recurring = true;
            // Daily at the local hour and minute of its start.
            const time_t start = static_cast<time_t>(r->_start_time);
            struct tm tm;
            localtime_r(&start, &tm);
            const std::string daily = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
            r->_schedule.initialize(daily.c_str(), start);
        }
        out.push_back(r);
    }
    return out;
}

// Enters the reservations as a make-reservation request does.
void enter_reservations(std::vector<cmReservation *> &list) {
    cm &p = bench::SchedPassCluster::process();
    p.update_queues_lock.p();
    for (cmReservation *r : list) {
        r->initializeCM(nullptr, nullptr);
        r->addMachines(r->_machine_names);
        enqueue_reservation(r, false);
    }
    p.update_queues_lock.v();
}

// Takes the reservations out of the negotiator again.
void drop_reservations(std::vector<cmReservation *> &list) {
    cm &p = bench::SchedPassCluster::process();
    p.update_queues_lock.p();
    for (cmReservation *r : list) {
        for (cmReservation *x : {r->_current_occurrence, r}) {
            if (x == nullptr) continue;
            res_queue_out(p.reservationSetupQueue, x, "reservationsetupqueue");
            res_queue_out(p.reservationStartQueue, x, "reservationstartqueue");
            res_queue_out(p.reservationEndQueue, x, "reservationendqueue");
            p.active_reservation_path.dequeue(x);
        }
        string key = r->id();
        p.global_reservation_path.dequeue(&key);
        r->removeAllMachines();
        r->rel_ref("bench");
    }
    p.update_queues_lock.v();
    list.clear();
}

// reservation_space: the seconds to enter them, and of the pass after.
std::pair<double, double> reservation_space(bench::SchedPassCluster &cluster) {
    const int64_t base = (static_cast<int64_t>(time(nullptr)) + 7200) / 60 * 60;
    std::vector<cmReservation *> held = make_reservations(cluster, "bsched", 1, 1000, 300, base);
    const auto t0 = std::chrono::steady_clock::now();
    enter_reservations(held);
    const double enter = bench::seconds_since(t0);
    cluster.build(1000, kRunning);
    const std::pair<double, double> pass = backfill_pass(cluster);
    cluster.clear();
    drop_reservations(held);
    return {enter, pass.first};
}

// reservation_pass: the cycle with the bound steps, and without.
std::pair<double, double> reservation_pass(bench::SchedPassCluster &cluster) {
    cm &p = bench::SchedPassCluster::process();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int kPerReservation = 5;
    std::vector<cmReservation *> held = make_reservations(cluster, "bsched", 5001, kMachines, 0, now);
    cluster.build(kMachines * kPerReservation, kRunning);
    for (size_t i = 0; i < held.size(); ++i) {
        cmReservation *r = held[i];
        r->_start_time = now - 60;
        r->_duration = 2 * 86400;
        r->_state = Reservation::ACTIVE;
        r->_flags = Reservation::MODE_FIRM;
        for (int k = 0; k < kPerReservation; ++k) {
            cmStep *s = cluster.idleSteps[i * kPerReservation + k];
            r->_users.insert(s->cmjob()->owner());
        }
    }
    enter_reservations(held);
    p.update_queues_lock.p();
    for (size_t j = 0; j < cluster.idleSteps.size(); ++j) {
        cmStep *s = cluster.idleSteps[j];
        CV_STEP_WRITE_LOCK(s);
        p.dequeue_step(s);
        s->_reservation_id = held[j / kPerReservation]->id();
        s->_reservation_binding = Reservation::MODE_FIRM;
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    p.update_queues_lock.v();
    int waiting = 0;
    for (cmReservation *r : held) waiting += r->reswaitpath.count();
    if (waiting != kMachines * kPerReservation)
        std::printf("sched_pass reservation_pass: %d bound steps waiting\n", waiting);
    const std::pair<double, double> with = backfill_pass(cluster);
    cluster.clear();
    // The machines are free again for the cycle without.
    p.update_queues_lock.p();
    for (cmReservation *r : held) Hard::change_reserved_machine_status(r, 0);
    p.update_queues_lock.v();
    drop_reservations(held);
    cluster.build(kMachines * kPerReservation, kRunning);
    const std::pair<double, double> without = backfill_pass(cluster);
    cluster.clear();
    return {with.first, without.first};
}

// resv_sync: 1,000 received against 1,000 held.
double resv_sync(bench::SchedPassCluster &cluster) {
    const int64_t base = (static_cast<int64_t>(time(nullptr)) + 7200) / 60 * 60;
    std::vector<cmReservation *> held = make_reservations(cluster, "bsched", 1, 1000, 300, base);
    enter_reservations(held);
    // The received ones two days later on the same machines: every pair is
    // compared, none conflicts.
    std::vector<cmReservation *> made =
        make_reservations(cluster, "bsched", 2001, 1000, 300, base + 2 * 86400 + 7200);
    std::vector<Reservation *> received(made.begin(), made.end());
    for (Reservation *r : received) r->get_ref("syncReservations");  // the list's, as the exchange takes them
    const auto t0 = std::chrono::steady_clock::now();
    process_reservations(received, string("bsched"));
    const double s = bench::seconds_since(t0);
    for (Reservation *r : received) r->rel_ref("process_reservations");
    std::vector<cmReservation *> adopted;
    for (cmReservation *r : made) {
        if (cmReservation *n = find_reservation(r->id())) {
            n->get_ref("bench");
            n->rel_ref("find_reservation");
            adopted.push_back(n);
        }
    }
    if (adopted.size() != made.size())
        std::printf("sched_pass resv_sync: %zu of %zu adopted\n", adopted.size(), made.size());
    drop_reservations(adopted);
    drop_reservations(held);
    for (cmReservation *r : made) r->rel_ref("bench");
    return s;
}

// The Vel Quon machine line: a simulated 8x8x16 machine (base partitions of
// 8x8x8 c-nodes) as the scheduling model, then every one of `steps` Vel
// Quon steps placed by Hard::schedule_velquon in V0 (sizes 32, 128, 512,
// 2048 and 8192 c-nodes in turn, PREFER_TORUS for every other one; nothing
// planned, so each finds the machine as it is). Only the placements are
// timed; the model is built once.
double velquon(int steps, cmVqMachine &m, cmVqPartitionManager &pm) {
    cm &p = bench::SchedPassCluster::process();
    Hard *hard = new Hard();
    Scheduler *saved = p._scheduler;
    p._scheduler = hard;
    cmVqMachine *savedMachine = p._vq_machine;
    cmVqPartitionManager *savedManager = p._vq_partition_manager;
    p._vq_machine = &m;
    p._vq_partition_manager = &pm;
    p.serverpath.lock().p();
    p.update_queues_lock.p();
    Hard::resetVirtualSpaces(static_cast<long>(time(nullptr)));
    static const int kSizes[] = {32, 128, 512, 2048, 8192};
    std::vector<cmJob *> jobs;
    std::vector<cmStep *> made;
    for (int i = 0; i < steps; ++i) {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("vq" + std::to_string(i) + ".job").c_str()));
        job->_owner = "bench";
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + ".0");
        s->_job_type = cmStep::JOB_TYPE_VELQUON;
        s->stepVars()->_step_class = "No_Class";
        s->stepVars()->seldomPart()._vq_size = kSizes[i % 5];
        s->stepVars()->seldomPart()._vq_connection = i % 2 ? VQ_PREFER_TORUS : VQ_MESH;
        job->addStep(s);
        jobs.push_back(job);
        made.push_back(s);
    }
    int placed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (cmStep *s : made) {
        Accumulator acc(1);
        CV_STEP_WRITE_LOCK(s);
        placed += hard->schedule_velquon(s, &acc, 0) == 0;
        CV_STEP_UNLOCK(s);
    }
    const double secs = bench::seconds_since(t0);
    p.update_queues_lock.v();
    p.serverpath.lock().v();
    for (cmJob *j : jobs) delete j;
    p._vq_machine = savedMachine;
    p._vq_partition_manager = savedManager;
    p._scheduler = saved;
    delete hard;
    if (placed != steps) std::printf("sched_pass velquon: %d of %d steps placed\n", placed, steps);
    return secs;
}

// The machine line configured on the bench's process, its simulated control
// system an 8x8x16 machine in a file of its own: false when it cannot be.
bool velquon_machine(cmVqManager &mgr, cmVqMachine &m, std::string &d) {
    char dir[] = "/tmp/bench-vq.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    d = dir;
    std::ofstream(d + "/machine") << "machine VQB 8x8x16 8x8x8 split=1 calllog=0\n";
    std::ofstream(d + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << d << "\nVELQUON_ENABLED = true\n"
                                    << "VELQUON_CONTROL_FILE = " << d << "/machine\n";
    std::ofstream(d + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type = group\n"
                                        "default: type = machine\nNo_Class: type = class\n";
    string why;
    if (CvConfigTree::read((d + "/corv.conf").c_str(), &why) != 0) {
        std::fprintf(stderr, "bench: configuration: %s\n", why.chars());
        return false;
    }
    return VqManager::initializeVq(&m) == 0 && mgr.loadResources(&m, VQ_SETUP_SCHEDULING) == 0;
}

}  // namespace

// Whether the figure was asked for (no names: every figure).
bool wanted(int argc, char **argv, const char *figure) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], figure) == 0) return true;
    return false;
}

// The load average over the last minute.
std::string load_now() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// backfill_goal: the backfill pass over `steps` idle steps on a fresh
// cluster, quiet and under the background.
void backfill_goal(bench::SchedPassCluster &cluster, int steps, double goal) {
    bench::BackgroundLoad background;
    for (bool loaded : {false, true}) {
        cluster.build(steps, kRunning);
        if (loaded) background.start();
        double cpu = 0;
        const double s = backfill_pass(cluster, &cpu).first;
        const std::string load = load_now();
        const size_t loops = background.loops();
        background.stop();
        cluster.clear();
        std::printf(
            "sched_pass backfill_goal steps=%d machines=%d running=%d seconds=%.3f goal=%.3f %s "
            "cpu_seconds=%.3f background=%s load=%s\n",
            steps, kMachines, kRunning, s, goal, s <= goal ? "met" : "MISSED", cpu,
            loaded ? std::to_string(loops).c_str() : "off", load.c_str());
        std::fflush(stdout);
    }
}

int main(int argc, char **argv) {
    const int largest = argc > 1 ? std::atoi(argv[1]) : 50000;
    const bool sizes = wanted(argc, argv, "timeline") || wanted(argc, argv, "place_v0") ||
                       wanted(argc, argv, "default_pass") || wanted(argc, argv, "backfill_pass") ||
                       wanted(argc, argv, "backfill_next");
    std::printf("sched_pass build=%s\n", CV_BUILD_TYPE[0] ? CV_BUILD_TYPE : "(none)");
    bench::SchedPassCluster cluster;
    bench::SchedPassCluster::process();
    bench::SchedPassCluster::useScheduler(new HoldandDefer());
    cluster.addMachines(kMachines);
    for (int steps : {1000, 10000, 50000}) {
        if (steps > largest || !sizes) break;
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
    // "plain": every machine examined in each walk (the placement's
    // starters index off), for a figure beside the indexed one.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "plain") == 0) Hard::machine_index = false;
    if (wanted(argc, argv, "backfill_goal")) {
        backfill_goal(cluster, 10000, 0.3);
        if (argc <= 1 || largest >= 100000) backfill_goal(cluster, 100000, 2.0);
    }
    cm_set_order_observer(drop_order);
    if (wanted(argc, argv, "reservation_space") || wanted(argc, argv, "resv_sync")) {
        cmMachine *schedd = cmMachine::get_machine(string("bsched"), "bench");
        bench::SchedPassCluster::useScheduler(new Hard());
        const std::pair<double, double> rs = reservation_space(cluster);
        std::printf(
            "sched_pass reservation_space reservations=1000 recurring=300 machines=%d steps=1000 "
            "enter_seconds=%.3f seconds=%.3f\n",
            kMachines, rs.first, rs.second);
        std::fflush(stdout);
        std::printf("sched_pass resv_sync received=1000 held=1000 machines=%d seconds=%.3f\n", kMachines,
                    resv_sync(cluster));
        std::fflush(stdout);
        bench::SchedPassCluster::useScheduler(new HoldandDefer());
        schedd->rel_ref("bench");
    }
    for (int candidates : {1000, 5000}) {
        if (!wanted(argc, argv, "preempt")) break;
        const double s = preempt(cluster, candidates);
        std::printf("sched_pass preempt candidates=%d machines=%d seconds=%.3f\n", candidates, kMachines, s);
        std::fflush(stdout);
    }
    if (wanted(argc, argv, "velquon")) {
        cmVqManager mgr;
        cmVqMachine m;
        cmVqPartitionManager pm(&m);
        std::string dir;
        if (!velquon_machine(mgr, m, dir)) {
            std::printf("sched_pass velquon: the simulated machine could not be loaded\n");
        } else {
            for (int steps : {100, 1000}) {
                if (steps > largest) break;
                std::printf("sched_pass velquon steps=%d machine=8x8x16 seconds=%.3f\n", steps,
                            velquon(steps, m, pm));
                std::fflush(stdout);
            }
        }
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
            std::fprintf(stderr, "bench: %s is left behind\n", dir.c_str());
    }
    // Last: its reservations hold every machine while it runs.
    if (wanted(argc, argv, "reservation_pass")) {
        cmMachine *schedd = cmMachine::get_machine(string("bsched"), "bench");
        bench::SchedPassCluster::useScheduler(new Hard());
        const std::pair<double, double> rp = reservation_pass(cluster);
        std::printf(
            "sched_pass reservation_pass reservations=%d bound_steps=%d machines=%d running=%d "
            "seconds=%.3f without_seconds=%.3f\n",
            kMachines, 5 * kMachines, kMachines, kRunning, rp.first, rp.second);
        std::fflush(stdout);
        bench::SchedPassCluster::useScheduler(new HoldandDefer());
        schedd->rel_ref("bench");
    }
    return 0;
}
