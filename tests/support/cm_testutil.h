// Pieces the negotiator's unit tests share: a temporary directory, the
// process object made as the daemon makes it, a configuration written to
// real files and read with CvConfigTree::read, and the log capture of
// tests/support/capture_testutil.h.
//
// Each test program holds one process object: many cm members reach it
// through cm::thecm, and a configuration, once read, stays installed for
// the rest of the program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Node.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "tests/support/capture_testutil.h"

namespace cmtest {

// The four default stanzas an administration file needs at the least.
inline const char *const kDefaultStanzas =
    "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";

// A directory under /tmp made at construction, removed with its contents at
// destruction. `prefix` names it (/tmp/<prefix>.XXXXXX).
struct TempDir {
    explicit TempDir(const char *prefix = "cm-test") {
        std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// The directory of a test program (/tmp/<prefix>.XXXXXX), made on first
// use and removed at the program's end; one per program. A threadsafe
// death test runs the program again in a child up to the statement that
// must end it, and the child ends without static destructors: it takes its
// parent's directory, named in the environment, instead of making one that
// nobody would remove.
inline const std::string &programDir(const char *prefix) {
    static const std::string path = [prefix] {
        const char *const var = "CMTEST_PROGRAM_DIR";
        const char *parent = getenv(var);
        struct stat st;
        if (parent != nullptr && stat(parent, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(parent);
        static TempDir dir(prefix);
        setenv(var, dir.path.c_str(), 1);
        return dir.path;
    }();
    return path;
}

// A new process object, set up as main() sets it up: the command table,
// then initialize with the daemon's name as its only argument.
inline cm *newProcess() {
    cm *c = new cm();
    static char arg0[] = "Corv_negotiator";
    static char *argv[] = {arg0, nullptr};
    c->initCommandTable();
    c->initialize(1, argv);
    return c;
}

// The one process object of this test program, made by newProcess on first
// use.
inline cm &theProcess() {
    static cm *p = newProcess();
    return *p;
}

// Writes `dir`/corv.conf (ADMIN_FILE = corv.admin, LOG = dir, then
// `settings`) and `dir`/corv.admin (`admin`), and reads the configuration
// with CvConfigTree::read. Fails with read's reason when the read fails.
inline ::testing::AssertionResult configureIn(const std::string &dir, const std::string &admin,
                                              const std::string &settings = std::string()) {
    std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n" << settings;
    std::ofstream(dir + "/corv.admin") << admin;
    string why;
    if (CvConfigTree::read((dir + "/corv.conf").c_str(), &why) != 0)
        return ::testing::AssertionFailure() << why.chars();
    return ::testing::AssertionSuccess();
}

// Holds the "Update Queues lock" of `p` for a scope.
struct UpdateQueuesLock {
    explicit UpdateQueuesLock(cm &p) : _p(p) { _p.update_queues_lock.p(); }
    ~UpdateQueuesLock() { _p.update_queues_lock.v(); }
    UpdateQueuesLock(const UpdateQueuesLock &) = delete;
    UpdateQueuesLock &operator=(const UpdateQueuesLock &) = delete;

  private:
    cm &_p;
};

// Takes r and its current occurrence out of the process's reservation
// queues (the remove queue too with `remove_queue`), the active path and
// the global path, under the "Update Queues lock".
inline void unqueueReservation(cm &p, cmReservation *r, bool remove_queue) {
    UpdateQueuesLock l(p);
    for (cmReservation *x : {r->_current_occurrence, r}) {
        if (x == nullptr) continue;
        res_queue_out(p.reservationSetupQueue, x, "reservationsetupqueue");
        res_queue_out(p.reservationStartQueue, x, "reservationstartqueue");
        res_queue_out(p.reservationEndQueue, x, "reservationendqueue");
        if (remove_queue) res_queue_out(p.reservationRemoveQueue, x, "reservationremovequeue");
        p.active_reservation_path.dequeue(x);
    }
    string key = r->id();
    p.global_reservation_path.dequeue(&key);
}

// A number not answered before in this program (1, 2, ...), to keep the
// names of users, jobs and machines of one test case apart from another's.
inline int unique_number() {
    static int n = 0;
    return ++n;
}

// A node of `min` to `max` instances whose one task has `tasks` instances.
inline Node *simpleNode(int min, int max, int tasks) {
    Node *node = new Node();
    node->set_instances(min, max);
    Task *t = new Task();
    t->set_num_tasks(tasks);
    node->addTask(t);
    return node;
}

// Moves a step to `state` as the negotiator does: under the "Update Queues
// lock" and the step's lock, out of its queues, the state change, in again.
inline void move_step(cm &p, cmStep *s, int state) {
    UpdateQueuesLock l(p);
    CV_STEP_WRITE_LOCK(s);
    p.dequeue_step(s);
    s->changeState(state);
    p.enqueue_step(s);
    CV_STEP_UNLOCK(s);
}

// Terminates a step as the negotiator does at the end of its life: out of
// its queues, marked TERMINATED and filed as terminated.
inline void terminate_step(cm &p, cmStep *s) { move_step(p, s, Step::TERMINATED); }

// Files a completed step as a newly received one: in the step tree and its
// job queue daemon's step tree, then admitted with cm::add_to_user and
// cm::enqueue_step under the "Update Queues lock".
inline void admit_step(cm &p, cmStep *s) {
    UpdateQueuesLock l(p);
    string sid = s->id();
    ASSERT_EQ(p.global_steppath.enqueue(s, &sid), 1);
    ASSERT_EQ(s->scheddMachine()->schedd_steppath.enqueue(s), 1);
    CV_STEP_WRITE_LOCK(s);
    p.add_to_user(s);
    p.enqueue_step(s);
    CV_STEP_UNLOCK(s);
}

// A job "<letter><n>.job" (n fresh) of user "<letter>user<tag>" from job
// queue daemon "<letter>schedd<tag>", filed in the negotiator's job tree.
inline cmJob *newJob(cm &p, char letter, int tag) {
    const std::string l(1, letter);
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id(string((l + std::to_string(unique_number()) + ".job").c_str()));
    job->_owner = (l + "user" + std::to_string(tag)).c_str();
    job->_schedd_host = (l + "schedd" + std::to_string(tag)).c_str();
    string key = job->id();
    EXPECT_EQ(p.global_jobpath.enqueue(job, &key), 1);
    return job;
}

// A step "<job>.<number>" of class "<letter>class<tag>" and group
// "<letter>group<tag>", without nodes, not yet in its job.
inline cmStep *newStep(cmJob *job, int number, char letter, int tag) {
    const std::string l(1, letter);
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id(job->id() + "." + std::to_string(number).c_str());
    s->stepVars()->_step_class = (l + "class" + std::to_string(tag)).c_str();
    s->stepVars()->_group = (l + "group" + std::to_string(tag)).c_str();
    return s;
}

// Puts the machine on the negotiator's server path.
inline void onServerPath(cm &p, cmMachine *m) {
    CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
    p.serverpath.do_enqueue(m);
    m->setFlag(cmMachine::ON_SERVERPATH);
    CV_UNLOCK(p.serverpath.lock(), "serverpath");
}

// Takes the machines off the server path (those on it give back its
// reference).
inline void offServerPath(cm &p, const std::vector<cmMachine *> &machines) {
    CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
    for (cmMachine *m : machines) {
        if (p.serverpath.do_find(m) != nullptr) {
            m->rel_ref(nullptr);
            p.serverpath.do_dequeue(m);
        }
        m->clearFlag(cmMachine::ON_SERVERPATH);
    }
    CV_UNLOCK(p.serverpath.lock(), "serverpath");
}

// A switch adapter `name` with `windows` windows on network "sn", added to
// the machine (which holds it). Answers the adapter.
inline CvSwitchAdapter *addSwitchAdapter(cmMachine *m, const char *name, int windows) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(string(name));
    a->setNetworkType(string("sn"));
    a->setTotalWindows(windows);
    m->addAdapter(a);
    return a;
}

// A task's user-space usage of `adapter` holding `window` (at MPL 0).
inline CvAdapterUsage *windowUsage(CvAdapter *adapter, int window) {
    CvAdapterUsage *u = new CvAdapterUsage();
    u->_adapter_name = adapter->adapterName();
    u->_mode = AdapterReq::MODE_US;
    u->_window_id = window;
    return u;
}

// The processor usage of the CPUs `cpus` (of a machine of `size` CPUs).
inline CpuUsage *cpuUsage(int size, std::initializer_list<int> cpus) {
    BitArray b(size);
    for (int c : cpus) b.set(c);
    return new CpuUsage(b);
}

// A keyword of the cluster set to a text for a scope: the value the
// configuration file's text gives (a number, the index of a choice), or
// the bare text when the keyword's row does not take it.
struct ClusterSetting {
    ClusterSetting(CvKeyword kw, const char *text)
        : _kw(kw),
          _saved(CvConfigTree::cluster()->value(kw)),
          _given(CvConfigTree::cluster()->is_set(kw) != 0) {
        CvKwValue v;
        string why;
        const CvKeywordInfo *row = cv_keyword(kw);
        if (row == nullptr || v.parse(*row, text, &why) != 1) v.s = text;
        CvConfigTree::cluster()->set_value(kw, v, true);
    }
    ~ClusterSetting() { CvConfigTree::cluster()->set_value(_kw, _saved, _given); }
    ClusterSetting(const ClusterSetting &) = delete;
    ClusterSetting &operator=(const ClusterSetting &) = delete;

  private:
    CvKeyword _kw;
    CvKwValue _saved;
    bool _given;
};

// The cluster's PREEMPTION_SUPPORT ("FULL", "KEEP_ADAPTER" ...) for a scope.
struct PreemptionSupport : ClusterSetting {
    explicit PreemptionSupport(const char *mode) : ClusterSetting(KW_PREEMPTION_SUPPORT, mode) {}
};

// The process object of a test program whose configuration is the default
// stanzas and `settings` (in a directory of its own, kept for the program
// and removed at its end), with `scheduler` (taken over) as its scheduler.
// Call it once per program.
inline cm *newScheduledProcess(const char *prefix, const std::string &settings, Scheduler *scheduler) {
    static TempDir dir(prefix);
    EXPECT_TRUE(configureIn(dir.path, kDefaultStanzas, settings));
    cm *c = newProcess();
    delete c->_scheduler;
    c->_scheduler = scheduler;
    return c;
}

// The process object of a backfill test program (SCHEDULER_TYPE = BACKFILL,
// a Hard handed to the job-start collection), made on first use.
inline cm *newBackfillProcess(const char *prefix, const std::string &settings = std::string()) {
    cm *c = newScheduledProcess(prefix, "SCHEDULER_TYPE = BACKFILL\n" + settings, new Hard());
    JobStartPreemptCollection::theInstance()->setScheduler(static_cast<Hard *>(c->_scheduler));
    return c;
}

// The backfill negotiator of a test program, made on its first use
// (`prefix` names its files, `settings` are added to its configuration): a
// completed step stays on the inactive queue (the case ends it). Every
// later call returns the same one.
inline cm &backfillNegotiator(const char *prefix, const std::string &settings = std::string()) {
    static cm *p = [prefix, &settings] {
        cm *c = newBackfillProcess(prefix, settings);
        c->inactiveQueue.set_delay(3600);
        return c;
    }();
    return *p;
}

// The backfill scheduler of that negotiator.
inline Hard &backfillScheduler(cm &p) { return *static_cast<Hard *>(p._scheduler); }

// A machine of a backfill test on the server path: roomy swap and disk,
// `starters` starters (and `dstg_starters` for data-staging steps), its
// processors counted, machine priority `prio`. One reference for the caller.
inline cmMachine *backfillMachine(cm &p, const std::string &name, int starters, int dstg_starters,
                                  float prio) {
    cmMachine *m = cmMachine::get_machine(string(name.c_str()), "test");
    CM_MACHINE_LOCK(m);
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    m->machine_max_starters = starters;
    m->machine_max_dstg_starters = dstg_starters;
    m->machprio = prio;
    m->new_machprio = m->machprio;
    m->setFlag(cmMachine::PROCESSORS_COUNTED);
    m->_last_startd_contact = time(nullptr);  // it has reported
    CM_MACHINE_UNLOCK(m);
    onServerPath(p, m);
    return m;
}

// The orders for the job queue daemon on `schedd` kept on the machine (no
// daemon runs): its queue and every start lane hold them. A sender would
// fail to reach it and take a started step back to IDLE at any moment
// after the pass.
inline void holdScheddOrders(cmMachine *schedd) {
    if (MachineQueue *q = schedd->scheddQueue()) q->drain();
    for (MachineQueue *lane : schedd->startLanes(true)) lane->drain();
}

// The orders holdScheddOrders kept for `schedd` dropped, its queue and
// start lanes taking orders again.
inline void dropScheddOrders(cmMachine *schedd) {
    if (MachineQueue *q = schedd->scheddQueue()) {
        q->purge();
        q->unBlockQueue();
    }
    for (MachineQueue *lane : schedd->startLanes(false)) {
        lane->purge();
        lane->unBlockQueue();
    }
}

// The end of a backfill case: the orders kept for its steps dropped, the
// steps terminated and released, the top dogs kept for a next pass
// deleted, the machines taken off the server path and released.
inline void endBackfillCase(cm &p, const std::vector<cmStep *> &steps,
                            const std::vector<cmMachine *> &machines) {
    for (cmStep *s : steps)
        if (s->scheddMachine() != nullptr) dropScheddOrders(s->scheddMachine());
    for (cmStep *s : steps) {
        if (s->state() != Step::TERMINATED) terminate_step(p, s);
        s->rel_ref("test");
    }
    SimpleVector<TopDog *> &former = p._top_dogs;
    for (int i = 0; i < former.size(); ++i) delete former[i];
    former.clear();
    offServerPath(p, machines);
    for (cmMachine *m : machines) m->rel_ref("test");
}

using testutil::LogCapture;
using testutil::ScopedLogCapture;

}  // namespace cmtest
