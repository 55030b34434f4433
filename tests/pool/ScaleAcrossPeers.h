// Players of a scale-across set for tests and benchmarks that run a real
// main central manager: the local clusters' central managers over the
// secure link (ScriptedLocal) and the main cluster's job queue daemon's
// JobNew for a scale-across job (report_job).
#ifndef TESTS_POOL_SCALEACROSSPEERS_H
#define TESTS_POOL_SCALEACROSSPEERS_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClusterLinkPeer.h"
#include "MultiClusterPool.h"
#include "NegotiatorPeers.h"
#include "PoolPeers.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaResources.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace pool {

// The body of a MetaCmd: the messages in the list's fast form.
inline std::string meta_body(const std::vector<MetaData *> &messages) {
    register_meta_types();
    ContextList<MetaData> list(0, 0, true);
    for (MetaData *m : messages) list.insert_last(m);
    CvMemStream ms;
    ms.encode();
    list.routeFastPath(ms);
    return xdr_record(std::string(ms.data(), ms.size()));
}

// JobNew for job `id` from cluster A's job queue daemon (`queue`, made on
// first use): one scale-across step of `nodes` nodes, one task each,
// asking for the clusters `wanted`; with `blocking` (1 unlimited, more a
// blocking factor) `nodes` is the number of tasks to place.
inline void report_job(MultiClusterPool &mc, MachineQueue *&queue, const std::string &id,
                       const std::vector<std::string> &wanted, int nodes = 2, int blocking = 0) {
    if (queue == nullptr) {
        setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
        queue = new MachineStreamQueue(nullptr, mc.pool("A").port("NEGOTIATOR_STREAM_PORT"));
        queue->setHost(mc.cluster("A").address.c_str());
    }
    cmJob *job = new cmJob();
    job->set_id(string(id.c_str()));
    ClusterInfo *info = new ClusterInfo();
    for (const std::string &w : wanted) info->_requested_clusters.insert(string(w.c_str()));
    job->setClusterInfo(info);
    cmStep *s = new cmStep();
    s->set_id(string((id + ".0").c_str()));
    s->stepVars()->_step_class = "batch";
    s->stepVars()->_group = "staff";
    s->stepVars()->_wall_clock_limit.set_hard(600);
    s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
    s->stepVars()->_blocking = blocking;
    Node *node = new Node();
    node->set_instances(nodes, nodes);
    Task *t = new Task();
    t->set_num_tasks(1);
    node->addTask(t);
    s->addNode(node);
    job->addStep(s);
    queue->enQueue(new JobNewOut(job_body_of(job), std::make_shared<Reply>()));
}

inline void close_queue(MachineQueue *&queue) {
    if (queue == nullptr) return;
    queue->shutdown();
    queue->rel_ref("test");
    queue = nullptr;
    unsetenv("CV_MUNGE_SOCKET");
}

// A local cluster's central manager: answers A's polls, acknowledges its
// MetaCmds, answers each Synchronize, each max sub-step order (with its
// offer: `nodes` nodes of `tasks` tasks each) and each scheduling-aid
// order, and keeps what it was ordered, one line a message ("<type>
// <step>", an AssignResources with "<tasks>/<nodes> <delta>", a StartStep
// with its dispatch time, a max sub-step order with its proposed deltas).
// While `silent` it ends every connection unanswered, as a central manager
// that is gone.
class ScriptedLocal {
  public:
    // What the cluster tells of its future: busy until `free_at` seconds
    // after the main cluster's time origin (0: free now), so that it
    // offers its machines only for a proposed start from then on; its
    // scheduling aid's release and consume deltas and flags (0x1: its
    // MAX_TOP_DOGS limits are reached).
    struct Future {
        int free_at = 0;
        std::vector<int> releases, consumes;
        int flags = 0;
    };

    ScriptedLocal(MultiClusterPool &mc, const std::string &name, int nodes, int tasks = 1)
        : _mc(mc),
          _name(name),
          _nodes(nodes),
          _tasks(tasks),
          _listener(mc.cluster(name).address, mc.cluster(name).secure_cm_port, mc.cluster(name).keys,
                    [this](int code, CvConnStream &s) { return serve(code, s); }) {
        _responder = std::thread([this] { respond(); });
    }
    ~ScriptedLocal() {
        {
            std::lock_guard<std::mutex> g(_m);
            _stop = true;
        }
        _cv.notify_all();
        _responder.join();
    }
    bool ok() const { return _listener.ok(); }

    // Sends `messages` to A as this cluster: A's answer (-2: none).
    int send(const std::vector<MetaData *> &messages) {
        TlsPeer peer(_mc.cluster(_name).keys);
        const MultiClusterPool::Cluster &a = _mc.cluster(_mc.mainCluster());
        int ack = -2;
        if (peer.connect(a.address, a.secure_cm_port) && peer.send(code_record(172) + meta_body(messages)))
            peer.readInt(ack);
        return ack;
    }
    // StepArrived for `step`: A's answer.
    int arrived(const std::string &step) {
        MetaResponseStepArrived *m = new MetaResponseStepArrived();
        m->_step_id = step.c_str();
        return send({m});
    }
    // The messages this cluster answered so far.
    int answered() {
        std::lock_guard<std::mutex> g(_m);
        return _answered;
    }

    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(_m);
        return _got;
    }
    // Waits (at most ms) for a kept line that begins with `prefix`; "" when
    // none came.
    std::string waitFor(const std::string &prefix, int ms = 30000) {
        std::unique_lock<std::mutex> g(_m);
        std::string found;
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (const std::string &l : _got)
                if (l.compare(0, prefix.size(), prefix) == 0) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }
    void setSilent(bool on) {
        std::lock_guard<std::mutex> g(_m);
        _silent = on;
    }
    void setFuture(const Future &f) {
        std::lock_guard<std::mutex> g(_m);
        _future = f;
    }
    // How many kept lines begin with `prefix`.
    int count(const std::string &prefix) {
        std::lock_guard<std::mutex> g(_m);
        int n = 0;
        for (const std::string &l : _got) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }

  private:
    bool serve(int code, CvConnStream &s) {
        {
            std::lock_guard<std::mutex> g(_m);
            if (_silent) return false;  // a central manager that is gone: no answer
        }
        if (code == 184) {  // a poll: this is a local cluster
            s.skiprecord();
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(true);
        }
        if (code != 172) {
            s.skiprecord();
            return false;
        }
        register_meta_types();
        ContextList<MetaData> list(0, 0, true);
        const bool read = list.routeFastPath(s);
        s.skiprecord();
        if (!read) return false;
        s.encode();
        int ack = 0;
        if (!s.route(ack) || !s.endofrecord(true)) return false;
        std::vector<MetaData *> answers;
        ContextList<MetaData>::cursor_t c = nullptr;
        for (MetaData *m = list.next(c); m != nullptr; m = list.next(c)) take(m, answers);
        if (!answers.empty()) {
            std::lock_guard<std::mutex> g(_m);
            _out.push_back(answers);
        }
        _cv.notify_all();
        return true;
    }

    // Keeps what `m` orders; its answer, when it has one, goes to `answers`.
    void take(MetaData *m, std::vector<MetaData *> &answers) {
        std::ostringstream line;
        MetaData *inner = m;
        if (MetaOrderForScheduling *env = dynamic_cast<MetaOrderForScheduling *>(m))
            inner = env->_meta_data != nullptr ? env->_meta_data : m;
        line << inner->type_name() << " " << m->_step_id.chars();
        if (MetaOrderAssignResources *a = dynamic_cast<MetaOrderAssignResources *>(inner)) {
            MetaResourceAllocation *r = a->_meta_resource_allocation;
            line << " " << r->computeTotalTasks() << "/" << r->getNodeCount() << " " << r->_start_time_delta;
        } else if (MetaOrderStartStep *st = dynamic_cast<MetaOrderStartStep *>(inner)) {
            line << " " << st->_dispatch_time;
        } else if (dynamic_cast<MetaOrderSynchronize *>(inner) != nullptr) {
            answers.push_back(new MetaResponseSynchronize());
        } else if (MetaOrderScheduleMaxSubStep *o = dynamic_cast<MetaOrderScheduleMaxSubStep *>(inner)) {
            // An order for now offers now; one for future starts offers at
            // each of them that the cluster is free by.
            std::vector<int> deltas;
            for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i) {
                deltas.push_back(o->_proposed_start_time_deltas[i]);
                line << " " << o->_proposed_start_time_deltas[i];
            }
            if (deltas.empty() || deltas[0] == 0) deltas = {0};
            MetaResponseMaxSubStep *r = new MetaResponseMaxSubStep();
            const Future f = future();
            for (int d : deltas) {
                if (d < f.free_at) continue;
                MetaResourceAllocation *a = new MetaResourceAllocation();
                a->_start_time_delta = a->_index_start_time_delta = d;
                TaskNodeAllocation *g = new TaskNodeAllocation();
                g->_node_count = _nodes;
                g->_tasks_per_node = _tasks;
                g->_node_set_id = _tasks;
                a->_task_allocations.insert_last(g);
                r->_max_sub_steps.insert_last(a);
            }
            answers.push_back(for_step(m, r));
        } else if (dynamic_cast<MetaOrderSchedulingAid *>(inner) != nullptr) {
            const Future f = future();
            MetaResponseSchedulingAid *r = new MetaResponseSchedulingAid();
            for (int d : f.releases) r->_resource_release_time_deltas.insert(d);
            for (int d : f.consumes) r->_resource_consume_time_deltas.insert(d);
            r->_flags = f.flags;
            answers.push_back(for_step(m, r));
        }
        std::lock_guard<std::mutex> g(_m);
        _got.push_back(line.str());
    }

    Future future() {
        std::lock_guard<std::mutex> g(_m);
        return _future;
    }
    static MetaData *for_step(MetaData *order, MetaData *answer) {
        MetaResponseForScheduling *env = new MetaResponseForScheduling();
        env->_step_id = order->_step_id;
        env->setMetaData(answer);
        return env;
    }

    void respond() {
        for (;;) {
            std::vector<MetaData *> batch;
            {
                std::unique_lock<std::mutex> g(_m);
                _cv.wait(g, [&] { return _stop || !_out.empty(); });
                if (_stop) {
                    for (auto &b : _out)
                        for (MetaData *m : b) delete m;
                    return;
                }
                batch = _out.front();
                _out.pop_front();
            }
            send(batch);
            std::lock_guard<std::mutex> g(_m);
            _answered += static_cast<int>(batch.size());
        }
    }

    MultiClusterPool &_mc;
    std::string _name;
    int _nodes;
    int _tasks;
    Future _future;
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::string> _got;
    std::deque<std::vector<MetaData *>> _out;
    bool _silent = false;
    int _answered = 0;
    bool _stop = false;
    ClusterLinkListener _listener;
    std::thread _responder;
};

}  // namespace pool

#endif
