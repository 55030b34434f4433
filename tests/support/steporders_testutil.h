// Pieces the tests of the negotiator's orders and step reports share: one
// process object with a configuration, steps made and admitted as the
// negotiator admits received steps, and a memory stream that plays the
// peer of one exchange.
#pragma once

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/model/Node.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/cm_testutil.h"
#include "tests/support/exchange_testutil.h"

namespace ordertest {

inline const char *const kAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n"
    "default: type = machine\n";

// One process object and one configuration for the program. Completed
// steps stay on the inactive queue, and rejections on the reject queue, for
// an hour so that no timer ends them under a test (the reject queue's delay
// is 0 until a configuration sets it: its timer would drop a rejection as
// soon as its thread gets to run).
inline cm &P() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-orders");
        EXPECT_TRUE(cmtest::configureIn(d.path, kAdmin));
        cm *c = cmtest::newProcess();
        c->inactiveQueue.set_delay(3600);
        c->rejectQueue.set_delay(3600);
        return c;
    }();
    return *p;
}

using testutil::ExchangeStream;

// A bare step (not queued anywhere) in `state`, with one reference for the
// caller.
inline cmStep *bare_step(const char *id, int state = Step::IDLE) {
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id(string(id));
    s->stepVars()->_step_class = "batch";
    s->set_state(state);
    s->get_ref("test");
    return s;
}

// Takes over every order the negotiator queues meanwhile (never sent), for
// the test to look at; gives them back at destruction.
class OrderCatcher {
  public:
    OrderCatcher() : _previous(cm_set_order_observer(keep)) {}
    ~OrderCatcher() {
        cm_set_order_observer(_previous);
        clear();
    }
    OrderCatcher(const OrderCatcher &) = delete;
    OrderCatcher &operator=(const OrderCatcher &) = delete;
    static std::vector<OutboundTransAction *> &orders() {
        static std::vector<OutboundTransAction *> v;
        return v;
    }
    static void clear() {
        for (OutboundTransAction *tx : orders()) tx->rel_ref(nullptr);
        orders().clear();
    }

  private:
    static int keep(cmMachine *, OutboundTransAction *tx, int) {
        tx->get_ref(nullptr);
        orders().push_back(tx);
        return 1;
    }
    CmOrderObserver _previous;
};

// The XDR bytes of values routed in order.
struct Bytes {
    CvMemStream ms;
    Bytes() { ms.encode(); }
    Bytes &i(int v) {
        ms.route(v);
        return *this;
    }
    Bytes &s(const char *v) {
        string t(v);
        ms.route(t);
        return *this;
    }
    std::string str() const { return std::string(ms.data() ? ms.data() : "", ms.size()); }
};

// Runs a served transaction `tx` (new, on its stream) as the user of that
// uid and gid, then drops it.
template <class T>
void run_as(T *tx, int who) {
    CvIdentity id;
    id.set(CvIdentity::MUNGE, static_cast<uid_t>(who), static_cast<gid_t>(who), 0);
    tx->setIdentity(id);
    tx->get_ref(nullptr);
    tx->do_command();
    tx->rel_ref(nullptr);
}

// The steps of one test, made and admitted as the negotiator does; what is
// left is terminated at the end.
class StepFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        const int n = cmtest::unique_number();
        user = "ouser" + std::to_string(n);
        group = "ogroup" + std::to_string(n);
        cls = "oclass" + std::to_string(n);
        schedd_name = "oschedd" + std::to_string(n);
        schedd = cmMachine::get_machine(string(schedd_name.c_str()), "test");
        exec = cmMachine::get_machine(string(("oexec" + std::to_string(n)).c_str()), "test");
    }
    void TearDown() override {
        for (cmStep *s : steps) {
            if (s->state() != Step::TERMINATED) cmtest::terminate_step(P(), s);
            s->rel_ref("test");
        }
        steps.clear();
        exec->rel_ref("test");
        schedd->rel_ref("test");
    }

    cmJob *make_job() {
        cmJob *job = static_cast<cmJob *>(cm::allocJob());
        job->set_id(string(("o" + std::to_string(cmtest::unique_number()) + ".job").c_str()));
        job->_owner = user.c_str();
        job->_schedd_host = schedd_name.c_str();
        job->_queue_date = static_cast<int>(time(nullptr)) - 100;
        string key = job->id();
        EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
        return job;
    }

    // A step of the test's user, group and class, completed by initialize:
    // of the nodes given, else of one node of one task.
    cmStep *make_step(cmJob *job, const std::vector<Node *> &nodes = {}) {
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(job->id() + "." + string(std::to_string(job->stepCount()).c_str()));
        StepVars *sv = s->stepVars();
        sv->_step_class = cls.c_str();
        sv->_group = group.c_str();
        for (Node *n : nodes) s->addNode(n);
        if (nodes.empty()) s->addNode(cmtest::simpleNode(1, 1, 1));
        s->_state = Step::IDLE;
        job->addStep(s);
        s->get_ref("test");
        steps.push_back(s);
        s->initialize();
        return s;
    }

    // A step admitted into the queues (IDLE), then moved to `state`.
    cmStep *admitted(int state = Step::IDLE) {
        cmStep *s = make_step(make_job());
        cmtest::admit_step(P(), s);
        if (state != Step::IDLE) {
            s->addMachine(exec);
            move(s, state);
        }
        return s;
    }

    // dequeue, state change, enqueue, as the negotiator moves a step.
    void move(cmStep *s, int state) {
        cmtest::UpdateQueuesLock l(P());
        CV_STEP_WRITE_LOCK(s);
        P().dequeue_step(s);
        s->changeState(state);
        P().enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    std::string user, group, cls, schedd_name;
    cmMachine *schedd = nullptr;
    cmMachine *exec = nullptr;
    std::vector<cmStep *> steps;
};

}  // namespace ordertest
