// Choosing machines for a reservation: the candidate tree a gathering
// fills (only machines free for the window at the requester's level, those
// of the reservation being changed first), the selections by count, by
// count with named machines, by host list (unknown, refusing and busy
// hosts, "free"), a machine that never reported, and by a job step's
// placement in reservation mode.
//
// Each case makes its own machines; every other machine of the table is
// made busy (a reservation holds it in every space) before a gathering, so
// that a gathering over the whole machine table counts only the case's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/StepVars.h"

namespace {

const char *const kNoPermit = "rsel_refuses";

cm &P() {
    static cmtest::TempDir dir("cm-rsel");
    static cm *p = [] {
        EXPECT_TRUE(cmtest::configureIn(dir.path,
                                        std::string(cmtest::kDefaultStanzas) + kNoPermit +
                                            ": type = machine\n    reservation_permitted = false\n",
                                        "SCHEDULER_TYPE = BACKFILL\n"));
        cm *c = cmtest::newProcess();
        delete c->_scheduler;
        c->_scheduler = new Hard();
        JobStartPreemptCollection::theInstance()->setScheduler(static_cast<Hard *>(c->_scheduler));
        return c;
    }();
    return *p;
}

std::string S(const string &s) { return s.chars() != nullptr ? s.chars() : ""; }

// The names of a selection (empty for none) and frees it.
std::vector<std::string> names(SimpleVector<cmMachine *> *v) {
    std::vector<std::string> out;
    if (v == nullptr) return out;
    for (int i = 0; i < v->size(); ++i) out.push_back(S((*v)[i]->name()));
    delete v;
    return out;
}

SimpleVector<string> list(std::initializer_list<std::string> words) {
    SimpleVector<string> v(0, 5);
    for (const std::string &w : words) v.insert(string(w.c_str()));
    return v;
}

class ReservationMachineChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        P();
        n = cmtest::unique_number();
        Hard::resetVirtualSpaces(now);
        P().update_queues_lock.p();
    }
    void TearDown() override {
        P().update_queues_lock.v();
        for (cmStep *s : steps) {
            s->removeDispatchData();
            s->rel_ref("test");
        }
        for (cmMachine *m : machines) m->rel_ref("test");
        cmtest::offServerPath(P(), machines);
        // The candidate tree gives back its references.
        CV_WRITE_LOCK(P().reservation_machines.lock(), "RESserverpath");
        BTreePath walk(&P().reservation_machines.tree());
        for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next())
            static_cast<cmMachine *>(e)->rel_ref(nullptr);
        P().reservation_machines.tree().clear();
        CV_UNLOCK(P().reservation_machines.lock(), "RESserverpath");
    }

    // A free machine of this case; machines made earlier rank higher.
    cmMachine *machine(const std::string &fixed = std::string()) {
        const std::string name =
            fixed.empty() ? "rs" + std::to_string(n) + "_" + std::to_string(machines.size()) : fixed;
        cmMachine *m = cmMachine::get_machine(string(name.c_str()), "test");
        CM_MACHINE_LOCK(m);
        m->machine_max_starters = 8;
        m->set_swap_space(1 << 20);
        m->set_disk(1 << 20);
        m->machprio = 1000.0f - static_cast<float>(machines.size());
        m->new_machprio = m->machprio;
        m->reservation_use.setReal(0);
        m->_last_startd_contact = now;  // its execution daemon has reported
        CM_MACHINE_UNLOCK(m);
        machines.push_back(m);
        return m;
    }
    std::string name(int i) const { return S(machines[static_cast<size_t>(i)]->name()); }
    // Another reservation holds the machine for the window.
    static void busy(cmMachine *m) { m->reservation_use.setReal(1); }

    // Every machine of the table that is not this case's (job queue daemon
    // machines of its jobs among them) is made busy before a gathering.
    void others_busy() {
        for (int i = 0; i < P()._machines_by_index.size(); ++i) {
            cmMachine *m = P()._machines_by_index[i];
            if (m != nullptr && std::find(machines.begin(), machines.end(), m) == machines.end()) busy(m);
        }
    }
    int gather(cmReservation *existing = nullptr, int who = 4) {
        others_busy();
        return gatherMachinesAvailableForReservation(begin, end, existing, who);
    }

    const int now = 100000;
    const int begin = 200000;
    const int end = 203600;
    int n = 0;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> steps;
};

TEST_F(ReservationMachineChoice, GatheringKeepsFreeMachinesAndRanksTheChangedReservationsOwnFirst) {
    machine();
    cmMachine *taken = machine();
    cmMachine *held = machine();
    busy(taken);
    EXPECT_EQ(gather(), 2);
    EXPECT_EQ(names(selectMachinesForReservation(2)), (std::vector<std::string>{name(0), name(2)}));

    // The reservation being changed holds the last machine: it comes first.
    cmReservation *r = new cmReservation(string(("rsel" + std::to_string(n) + ".1.r").c_str()));
    r->get_ref("test");
    r->_machine_bits.resize(held->machineIndex() + 1);
    r->_machine_bits.set(held->machineIndex());
    EXPECT_EQ(gather(r), 2);
    EXPECT_EQ(names(selectMachinesForReservation(1)), (std::vector<std::string>{name(2)}));
    // Asked again without it, the mark is gone and the order is by priority.
    EXPECT_EQ(gather(), 2);
    EXPECT_EQ(names(selectMachinesForReservation(1)), (std::vector<std::string>{name(0)}));
    r->rel_ref("test");
}

TEST_F(ReservationMachineChoice, ByCountAndByCountWithNames) {
    for (int i = 0; i < 3; ++i) machine();
    ASSERT_EQ(gather(), 3);
    EXPECT_TRUE(names(selectMachinesForReservation(4)).empty());
    EXPECT_EQ(names(selectMachinesForReservation(3)).size(), 3u);

    struct Case {
        const char *what;
        int count;
        std::vector<int> named;  // machine positions; -1 a name no candidate has
        int mode;
        std::vector<int> want;  // empty: no selection
    } cases[] = {
        {"preferred first, then by rank", 2, {2}, 1, {2, 0}},
        {"a preferred name that is no candidate fails", 2, {-1}, 1, {}},
        {"more preferred names than wanted fail", 1, {1, 2}, 1, {}},
        {"excluded names are passed over", 2, {0}, 0, {1, 2}},
        {"too few left after exclusion", 3, {0}, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimpleVector<string> v(0, 5);
        for (int i : c.named)
            v.insert(i < 0 ? string("rsel_nosuch") : machines[static_cast<size_t>(i)]->name());
        std::vector<std::string> want;
        for (int i : c.want) want.push_back(name(i));
        EXPECT_EQ(names(selectMachinesForReservation(c.count, v, c.mode)), want);
    }
}

// A machine of the administration file whose execution daemon has not
// reported may not exist: a reservation by count passes it over, and only
// a host list that names it takes it.
TEST_F(ReservationMachineChoice, AMachineThatNeverReportedIsTakenOnlyByName) {
    machine();
    cmMachine *silent = machine();
    silent->_last_startd_contact = 0;
    ASSERT_EQ(gather(), 1);
    EXPECT_EQ(names(selectMachinesForReservation(1)), (std::vector<std::string>{name(0)}));
    EXPECT_TRUE(names(selectMachinesForReservation(2)).empty());

    SimpleVector<string> hosts = list({name(1)});
    int rc = 99;
    EXPECT_EQ(names(selectMachinesForReservation(hosts, rc, begin, end, nullptr, 4, 0)),
              (std::vector<std::string>{name(1)}));
    EXPECT_EQ(rc, 0);
}

TEST_F(ReservationMachineChoice, ByHostList) {
    machine();
    machine();
    cmMachine *occupied = machine();
    busy(occupied);
    cmMachine *refusing = machine(kNoPermit);
    (void)refusing;
    const std::string a = name(0), b = name(1), c = name(2);

    struct Case {
        const char *what;
        std::vector<std::string> hosts;
        int allowed;
        int rc;
        std::vector<std::string> want;
    } cases[] = {
        {"all named and free", {a, b}, 0, 0, {a, b}},
        {"an unknown name ends the walk", {a, "rsel_nosuch", b}, 0, -11, {}},
        {"an unknown name passed over when allowed", {a, "rsel_nosuch", b}, 1, -11, {a, b}},
        {"a busy host ends the walk: hosts after it count as missing", {a, c, b}, 1, -13, {}},
        {"a busy host with enough allowance", {a, c, b}, 2, -13, {a}},
        {"a host that refuses reservations", {kNoPermit}, 0, -12, {}},
        {"a name given twice reserves its machine once", {a, a}, 0, 0, {a}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SimpleVector<string> hosts(0, 5);
        for (const std::string &h : k.hosts) hosts.insert(string(h.c_str()));
        int rc = 99;
        EXPECT_EQ(names(selectMachinesForReservation(hosts, rc, begin, end, nullptr, 4, k.allowed)), k.want);
        EXPECT_EQ(rc, k.rc);
    }

    SimpleVector<string> free = list({"free"});
    others_busy();
    int rc = 99;
    EXPECT_EQ(names(selectMachinesForReservation(free, rc, begin, end, nullptr, 4, 0)),
              (std::vector<std::string>{a, b}));
    EXPECT_EQ(rc, 0);
}

TEST_F(ReservationMachineChoice, FreeWithNoMachineFreeIsNoSelectionWithoutACode) {
    busy(machine());
    SimpleVector<string> all = list({"all"});
    others_busy();
    int rc = 99;
    EXPECT_EQ(selectMachinesForReservation(all, rc, begin, end, nullptr, 4, 0), nullptr);
    EXPECT_EQ(rc, 0);
}

// The backfill placement gives each node of a step machines of its own, so
// two nodes take two machines; with one machine free the step cannot be
// placed and there is no selection.
TEST_F(ReservationMachineChoice, ByStepThePlacementInReservationModeIsTheSelection) {
    cmJob *job = cmtest::newJob(P(), 'r', n);
    cmStep *s = cmtest::newStep(job, 0, 'r', n);
    s->addNode(cmtest::simpleNode(1, 1, 1));
    s->addNode(cmtest::simpleNode(1, 1, 1));
    s->stepVars()->_wall_clock_limit.set_hard(600);
    job->addStep(s);
    s->get_ref("test");
    steps.push_back(s);
    s->initialize();
    cmMachine *second = machine();
    cmMachine *first = machine();
    cmMachine *third = machine();
    for (cmMachine *m : machines) {
        CM_MACHINE_LOCK(m);
        m->get_runclass(s->_class_rec)->max = 8;
        m->change_stamp = 1;
        CM_MACHINE_UNLOCK(m);
        cmtest::onServerPath(P(), m);
    }
    s->_class_rec->num_node_avail.setReal(100);
    s->_class_rec->num_init_avail.setReal(1000);
    // The machine ranked first is taken by another reservation.
    busy(second);
    ASSERT_EQ(gather(), 2);
    auto by_step = [&] {
        CV_STEP_READ_LOCK(s);
        std::vector<std::string> got = names(selectMachinesForReservation(s));
        CV_STEP_UNLOCK(s);
        return got;
    };
    // In machine order, whatever the nodes' order.
    std::vector<std::string> want = {S(first->name()), S(third->name())};
    if (third->machineIndex() < first->machineIndex()) std::swap(want[0], want[1]);
    EXPECT_EQ(by_step(), want);

    busy(third);
    ASSERT_EQ(gather(), 1);
    EXPECT_TRUE(by_step().empty());

    // A step of the parallel machine is not placed here.
    s->_job_type = cmStep::JOB_TYPE_VELQUON;
    EXPECT_TRUE(by_step().empty());
    s->_job_type = 0;
}

}  // namespace
