// A synthetic cluster inside one negotiator process object, for the
// scheduling-pass benchmarks: machines on the server path that run every
// class, idle steps of mixed sizes and wall clocks queued as received
// steps are, and running steps already placed on a machine each. Fixed
// seed: the same figures describe the same cluster.
//
// One process object per program (the negotiator's records are reached
// through cm::thecm). build() adds idle and running steps of fresh names;
// clear() terminates them again, so that one program measures several sizes
// on the same machines. Start orders go to job queue daemon queues that
// are shut: nothing leaves the process. The log is silenced.
#ifndef BENCH_SCHEDPASSCLUSTER_H
#define BENCH_SCHEDPASSCLUSTER_H

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SchedPassCluster {
  public:
    enum { USERS = 50, CLASSES = 8, SCHEDDS = 4 };

    explicit SchedPassCluster(unsigned seed = 20261227) : rng(seed) {}

    // The process object, configured from a temporary directory.
    static cm &process() {
        static cm *p = [] {
            char dir[] = "/tmp/bench-sched.XXXXXX";
            if (mkdtemp(dir) == nullptr) std::abort();
            const std::string d = dir;
            std::ofstream(d + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << d << "\n";
            std::ofstream(d + "/corv.admin") << "default: type = class\ndefault: type = user\n"
                                                "default: type = group\ndefault: type = machine\n";
            string why;
            if (CvConfigTree::read((d + "/corv.conf").c_str(), &why) != 0) {
                std::fprintf(stderr, "bench: configuration: %s\n", why.chars());
                std::exit(1);
            }
            Printer *quiet = new Printer(-1, 0);
            quiet->disablePrint();
            Printer::setDefPrinter(quiet);
            cm *c = new cm();
            static char arg0[] = "Corv_negotiator";
            static char *argv[] = {arg0, nullptr};
            c->initCommandTable();
            c->initialize(1, argv);
            return c;
        }();
        return *p;
    }

    // The scheduler of the process (taken over; the old one is deleted).
    static void useScheduler(Scheduler *s) {
        cm &p = process();
        delete p._scheduler;
        p._scheduler = s;
    }

    // `count` machines on the server path, each running every class.
    void addMachines(int count) {
        cm &p = process();
        for (int i = 0; i < count; ++i) {
            const std::string name = "bm" + std::to_string(i);
            cmMachine *m = cmMachine::get_machine(string(name.c_str()), "bench");
            CM_MACHINE_LOCK(m);
            m->machine_max_starters = 8;
            m->set_swap_space(1 << 20);
            m->set_disk(1 << 20);
            m->machprio = 100000.0f - static_cast<float>(i);
            m->new_machprio = m->machprio;
            m->setFlag(cmMachine::PROCESSORS_COUNTED);
            // The run policy its execution daemon reports: 8 starters, 4
            // initiators of every class.
            CvRunpolicy *policy = new CvRunpolicy();
            policy->max_starters = 8;
            policy->set_start_text(string("TRUE"));
            for (int c = 0; c < CLASSES; ++c)
                policy->runclasses.push_back(
                    CvRunclass(string(("bclass" + std::to_string(c)).c_str()), 4, 0));
            m->set_runpolicy(policy);
            CM_MACHINE_UNLOCK(m);
            CV_WRITE_LOCK(p.serverpath.lock(), "serverpath");
            p.serverpath.do_enqueue(m);
            m->setFlag(cmMachine::ON_SERVERPATH);
            CV_UNLOCK(p.serverpath.lock(), "serverpath");
            machines.push_back(m);
        }
    }

    // The machines grouped by the backfill scheduler as their execution
    // daemons' reports group them (identical machines share one group, so
    // that a task vector map examines one member of each).
    void groupMachines(Hard &scheduler) {
        for (cmMachine *m : machines) scheduler.groupMachine(m);
    }

    // `idle` idle steps (1 to 4 instances of 1 or 2 tasks, wall clocks of
    // 10 minutes to a day) and `running` running steps, one per machine.
    void build(int idle, int running) {
        for (int i = 0; i < idle; ++i) idleSteps.push_back(newStep(Step::IDLE, nullptr));
        for (int i = 0; i < running; ++i)
            runningSteps.push_back(
                newStep(Step::RUNNING, machines[static_cast<size_t>(i) % machines.size()]));
        // Every class on every machine, 4 initiators each.
        for (cmMachine *m : machines) {
            CM_MACHINE_LOCK(m);
            for (ClassRec *c : classes) m->get_runclass(c)->max = 4;
            CM_MACHINE_UNLOCK(m);
        }
    }

    // Every step of the last build terminated and released.
    void clear() {
        for (std::vector<cmStep *> *list : {&idleSteps, &runningSteps}) {
            for (cmStep *s : *list) {
                move(s, Step::TERMINATED);
                s->rel_ref("bench");
            }
            list->clear();
        }
    }

    std::vector<cmMachine *> machines;
    std::vector<cmStep *> idleSteps;
    std::vector<cmStep *> runningSteps;
    std::vector<ClassRec *> classes;

  private:
    static void move(cmStep *s, int state) {
        cm &p = process();
        p.update_queues_lock.p();
        CV_STEP_WRITE_LOCK(s);
        p.dequeue_step(s);
        s->changeState(state);
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
        p.update_queues_lock.v();
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    cmStep *newStep(int state, cmMachine *on) {
        cm &p = process();
        const int user = pick(0, USERS - 1);
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("b" + std::to_string(++serial) + ".job").c_str()));
        job->_owner = ("buser" + std::to_string(user)).c_str();
        job->_schedd_host = ("bschedd" + std::to_string(pick(0, SCHEDDS - 1))).c_str();
        job->_queue_date = static_cast<int>(time(nullptr)) - pick(1, 100000);
        string key = job->id();
        p.global_jobpath.enqueue(job, &key);

        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + ".0");
        s->stepVars()->_step_class = ("bclass" + std::to_string(pick(0, CLASSES - 1))).c_str();
        s->stepVars()->_group = ("bgroup" + std::to_string(user % 10)).c_str();
        const int instances = on != nullptr ? 1 : pick(1, 4);
        Node *node = new Node();
        node->set_instances(instances, instances);
        Task *t = new Task();
        t->set_num_tasks(pick(1, 2));
        node->addTask(t);
        s->addNode(node);
        s->stepVars()->_wall_clock_limit.set_hard(pick(600, 86400));
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("bench");
        p.update_queues_lock.p();
        s->initialize();
        p.update_queues_lock.v();
        if (s->_class_rec != nullptr &&
            std::find(classes.begin(), classes.end(), s->_class_rec) == classes.end())
            classes.push_back(s->_class_rec);
        cmMachine *schedd = s->scheddMachine();
        if (schedd->_schedd_queue == nullptr) {
            schedd->_schedd_queue = new MachineQueue(nullptr, 1, MachineQueue::STREAM);
            schedd->_schedd_queue->shutdown();
            schedd->max_steps_scheduled = -1;
        }
        if (on != nullptr) {
            s->_state = state;
            s->set_dispatch_time(static_cast<int64_t>(time(nullptr)) - pick(0, 500));
            s->addMachine(on);
        }
        string sid = s->id();
        p.update_queues_lock.p();
        p.global_steppath.enqueue(s, &sid);
        schedd->schedd_steppath.enqueue(s);
        CV_STEP_WRITE_LOCK(s);
        p.add_to_user(s);
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
        p.update_queues_lock.v();
        return s;
    }

    std::mt19937 rng;
    int serial = 0;
};

}  // namespace bench

#endif
