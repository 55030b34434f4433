// Accounting updates (60, 160), the accounting switches (113, 145), the
// save-logs switch (112), job check (72), purge (71) and fair-share orders
// (155), each served over a real socket pair with the sender's identity.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/hier/HierStatusList.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/LogOrders.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/dispatch/AcctUpdates.h"
#include "schedd/records/ControlOrders.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "served_testutil.h"

namespace {

LmJob *make_job(const char *id, const std::vector<std::string> &machines, int queueDate = 5000) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_owner("owner");
    job->set_queue_date(queueDate);
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id((std::string(id) + ".0").c_str());
    st->set_state(Step::RUNNING);
    for (const std::string &m : machines) st->addMachineStatus(m.c_str());
    job->addStep(st);
    return job;
}

// A status whose dispatch usage carries `cpu` user seconds.
Status *usage_status(int cpu) {
    Status *s = new Status();
    s->dispatchUsage(new DispatchUsage());
    s->dispatchUsage()->jobUsage().utime_sec = cpu;
    return s;
}

int read_answer(NetRecordStream *peer) {
    int a = -99;
    peer->decode();
    peer->skiprecord();
    return peer->route(a) ? a : -99;
}

class AcctControlTest : public testutil::DaemonTest {
  protected:
    // One AcctUpdate (60) from the execution daemon at `addr`.
    int acctUpdate(const char *addr, const char *step, int cpu) {
        testutil::Served<AcctUpdateInboundTransaction> tx(0, addr, 60);
        tx.run();
        tx.peer->encode();
        string id(step);
        Status *s = usage_status(cpu);
        Element *e = s;
        tx.peer->route(id);
        Element::route_encode(*tx.peer, e);
        tx.peer->endofrecord(true);
        int a = read_answer(tx.peer);
        tx.finish();
        delete s;
        return a;
    }
};

// Each machine's report counts once; the totals are rebuilt when every
// machine of the step has reported, and the count starts again.
TEST_F(AcctControlTest, FourMachinesReportAndTheTotalsAreRecalculatedOnce) {
    const std::vector<std::string> machines = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    ASSERT_EQ(d->insertJob(make_job("a.1", machines), 0), 0);
    ScheddStep *s = d->findStep(string("a.1.0"), "test");
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < machines.size(); ++i) {
        EXPECT_EQ(acctUpdate(machines[i].c_str(), "a.1.0", int(i + 1)), 1);
        EXPECT_EQ(s->step->usageRecalculations, i + 1 < machines.size() ? 0 : 1) << i;
    }
    EXPECT_EQ(s->usageReports, 0);
    EXPECT_EQ(s->step->stepTotal().utime_sec, 1 + 2 + 3 + 4);
    EXPECT_EQ(s->step->machineStatus("127.0.0.3")->dispatchUsage()->jobUsage().utime_sec, 2);
    // A peer that is not one of the step's machines is answered and not
    // counted; an unknown step is answered 0.
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(acctUpdate("127.0.0.9", "a.1.0", 50), 1);
    EXPECT_EQ(s->usageReports, 0);
    EXPECT_EQ(log.count("ACCT_UPDATE: Step a.1.0 cannot find status object for"), 1);
    EXPECT_EQ(acctUpdate("127.0.0.2", "nosuch.1.0", 1), 0);
    EXPECT_EQ(log.count("ACCT_UPDATE: Cannot find step nosuch.1.0 in the tree."), 1);
    s->rel_stepRef("test");
}

// An execution daemon's usage report is served, as its statuses are, while
// other work holds the daemon-wide control (a submission, a query): it
// waits for nobody but the step.
TEST_F(AcctControlTest, AnUpdateIsServedWhileTheDaemonWideControlIsHeldElsewhere) {
    ASSERT_EQ(d->insertJob(make_job("c.1", {"127.0.0.2"}), 0), 0);
    Thread::gainControl();
    testutil::Served<AcctUpdateInboundTransaction> tx(0, "127.0.0.2", 60);
    tx.run();
    tx.peer->encode();
    string id("c.1.0");
    Status *s = usage_status(9);
    Element *e = s;
    tx.peer->route(id);
    Element::route_encode(*tx.peer, e);
    tx.peer->endofrecord(true);
    const int answer = read_answer(tx.peer);
    Thread::loseControl();
    tx.finish();
    delete s;
    EXPECT_EQ(answer, 1);
    ScheddStep *step = d->findStep(string("c.1.0"), "test");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->step->machineStatus("127.0.0.2")->dispatchUsage()->jobUsage().utime_sec, 9);
    step->rel_stepRef("test");
}

// A hierarchical report naming a machine the step does not have logs it
// and still applies the others.
TEST_F(AcctControlTest, AHierarchicalReportAppliesEveryMachineOfTheStep) {
    ASSERT_EQ(d->insertJob(make_job("h.1", {"127.0.0.2", "127.0.0.3"}), 0), 0);
    testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
    testutil::Served<HierarchicalAcctUpdateInboundTransaction> tx(0, "127.0.0.2", 160);
    tx.run();
    HierStatusList list;
    for (const char *m : {"127.0.0.2", "elsewhere", "127.0.0.3"}) {
        Status *st = list.findOrAdd(m, false);
        st->dispatchUsage(new DispatchUsage());
        st->dispatchUsage()->jobUsage().utime_sec = 7;
    }
    string id("h.1.0");
    tx.peer->encode();
    tx.peer->route(id);
    list.route(*tx.peer);
    tx.peer->endofrecord(true);
    EXPECT_EQ(read_answer(tx.peer), 1);
    tx.finish();
    EXPECT_EQ(log.count("H_ACCT_UPDATE: h.1.0 Cannot find status object for machine elsewhere."), 1);
    EXPECT_EQ(log.count("H_ACCT_UPDATE: Step h.1.0 received usage from Startd for"), 2);
    ScheddStep *s = d->findStep(string("h.1.0"), "test");
    EXPECT_EQ(s->step->usageRecalculations, 1);
    EXPECT_EQ(s->step->stepTotal().utime_sec, 14);
    s->rel_stepRef("test");
}

// The switches: only the master daemon's identity on this machine; 0 turns
// the accounting off, another integer on (an accounting the configuration
// left off gets no history file object: nothing is written until a
// reconfiguration), any other element changes nothing; answer 1.
TEST_F(AcctControlTest, TheAccountingSwitchesByValueAndSender) {
    char tmpl[] = "/tmp/schedd-acct.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    d->setSpoolDirectory(tmpl);
    struct Case {
        int code;
        Element *value;
        int before, after;
    } cases[] = {
        {113, Element::allocate_int(0), LmDaemon::ACCT_JOBS | 8, 8},
        {113, Element::allocate_int(1), 0, LmDaemon::ACCT_JOBS},
        {113, Element::allocate_string("1"), 0, 0},
        {145, Element::allocate_int(0), LmDaemon::ACCT_JOBS | 8, LmDaemon::ACCT_JOBS},
        {145, Element::allocate_int(7), 0, 8},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " from " << c.before);
        d->accountingFlags = c.before;
        d->closeHistoryFiles();
        int answer = -99;
        if (c.code == 113) {
            testutil::Served<ControlAccountingCommand> tx(0, "127.0.0.1", 113);
            EXPECT_EQ(tx.tx->commandFilter(), 0);
            tx.run();
            tx.peer->encode();
            Element::route_encode(*tx.peer, c.value);
            tx.peer->endofrecord(true);
            answer = read_answer(tx.peer);
        } else {
            testutil::Served<ControlReservationAccountingCommand> tx(0, "127.0.0.1", 145);
            tx.run();
            tx.peer->encode();
            Element::route_encode(*tx.peer, c.value);
            tx.peer->endofrecord(true);
            answer = read_answer(tx.peer);
        }
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(d->accountingFlags, c.after);
        // Turned on, no history file object is made for it.
        EXPECT_EQ(d->jobHistoryFile, nullptr);
        EXPECT_EQ(d->reservationHistoryFile, nullptr);
        Element::free_elem(c.value);
    }
    // Another user, or root from another machine, is refused by the filter.
    for (const auto &who :
         std::vector<std::pair<uid_t, const char *>>{{54321, "127.0.0.1"}, {0, "10.11.12.13"}}) {
        testutil::Served<ControlAccountingCommand> tx(who.first, who.second, 113);
        EXPECT_NE(tx.tx->commandFilter(), 0) << who.first << " " << who.second;
    }
    d->closeHistoryFiles();
    if (system((std::string("rm -rf ") + tmpl).c_str()) != 0) {
    }
}

// The master's save-logs order (112), as the job queue daemon serves it:
// only its daemon accounts; 0 turns the switch off, 1 on, each answered 1;
// a value that is no integer is not answered and changes nothing.
TEST_F(AcctControlTest, TheSaveLogsOrderComesOnlyFromTheDaemonAccounts) {
    typedef LogOrder<schedd_peer_is_daemon_account> Order;
    {
        testutil::Served<Order> tx(54321, "127.0.0.1", 112);
        EXPECT_NE(tx.tx->commandFilter(), 0);
    }
    struct Case {
        Element *value;
        int answer, after;
    } cases[] = {
        {Element::allocate_int(0), 1, 0},
        {Element::allocate_string("1"), -99, 0},
        {Element::allocate_int(1), 1, 1},
    };
    for (Case &c : cases) {
        testutil::Served<Order> tx(0, "127.0.0.1", 112);
        EXPECT_EQ(tx.tx->commandFilter(), 0);
        tx.run();
        tx.peer->encode();
        Element::route_encode(*tx.peer, c.value);
        tx.peer->endofrecord(true);
        tx.finish();
        if (c.answer == -99) ::shutdown(tx.mine->get_fd(), SHUT_RDWR);  // done without a word
        EXPECT_EQ(read_answer(tx.peer), c.answer);
        EXPECT_EQ(cv_save_logs(), c.after);
        Element::free_elem(c.value);
    }
}

int job_check(const char *job, int submitted, bool withTime = true) {
    testutil::Served<JobCheckInboundTransaction> tx(54321, "127.0.0.1", 72);
    tx.run();
    tx.peer->encode();
    string id(job);
    tx.peer->route(id);
    if (withTime) tx.peer->route(submitted);
    tx.peer->endofrecord(true);
    int a = read_answer(tx.peer);
    tx.finish();
    return a;
}

TEST_F(AcctControlTest, JobCheckByIdAndSubmissionTime) {
    ASSERT_EQ(d->insertJob(make_job("c.1", {}, 5000), 0), 0);
    testutil::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(job_check("c.1", 5000), 0);
    EXPECT_EQ(job_check("c.1", 5001), -1);
    EXPECT_EQ(log.count("JobCheckCmd: found wrong job with id=c.1"), 1);
    EXPECT_EQ(job_check("c.2", 5000), -1);
    EXPECT_EQ(log.count("JobCheckCmd: Cannot find ScheddJob for job c.2."), 1);
    EXPECT_EQ(job_check("c.1", 0, false), -1);
    EXPECT_EQ(log.count("JobCheckCmd: Error receiving job submission time from API."), 1);
}

// Purge: the answer 1 comes first; then only an administrator's request,
// by the connection's identity, purges, host by host.
TEST_F(AcctControlTest, PurgeNeedsTheConnectionsAdministratorAndGoesHostByHost) {
    d->machineNamed(string("node2"));
    struct Case {
        uid_t uid;
        const char *user;  // what the record says
        std::vector<const char *> hosts;
        std::vector<const char *> lines;
        int purged;
    } cases[] = {
        {0,
         "root",
         {"unknown1", "node2"},
         {"PURGE: Machine unknown1 not known. Purge complete.",
          "PURGE: All transactions to machine node2 are purged."},
         1},
        {54321, "54321", {"node2"}, {"PURGE: Only CV admin is permitted to issue control commands."}, 0},
        {54321, "root", {"node2"}, {"PURGE: Sender's root name does not match userid name 54321"}, 0},
        {0, "root", {}, {"PURGE: No host specified."}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        testutil::LogCapture log(D_ALWAYS, true);
        testutil::Served<ControlInboundTransaction> tx(c.uid, "127.0.0.1", 71);
        tx.run();
        CtlParms p;
        p.operation = CtlParms::PURGE;
        p.user_name = c.user;
        p.uid = int(c.uid);
        for (const char *h : c.hosts) p.names.insert(string(h));
        Element *e = &p;
        tx.peer->encode();
        Element::route_encode(*tx.peer, e);
        tx.peer->endofrecord(true);
        EXPECT_EQ(read_answer(tx.peer), 1);
        tx.finish();
        std::string all;
        for (const std::string &l : log.lines()) all += l;
        for (const char *l : c.lines) EXPECT_EQ(log.count(l), 1) << l << "\n" << all;
        EXPECT_EQ(log.count("PURGE: All transactions to machine"), c.purged);
    }
}

// Fair-share orders: a reset empties the table, a restore replaces its
// records with the central manager's, another order only gets its 0.
TEST_F(AcctControlTest, FairShareOrdersResetRestoreAndOthers) {
    ASSERT_NE(d->fairShareTable, nullptr);
    auto fill = [&] {
        d->fairShareTable->clear("test");
        d->fairShareTable->insert("USER_old", new FairShareData("old", 3.0, 1000, FairShare::USER, 0, 0.0),
                                  "test");
        d->fairShareTable->insert("USER_bob", new FairShareData("bob", 1.0, 1000, FairShare::USER, 0, 0.0),
                                  "test");
    };
    auto order = [&](int code, bool withTable) {
        testutil::Served<FairShareOrderInboundTransaction> tx(0, "127.0.0.1", 155);
        tx.run();
        tx.peer->encode();
        tx.peer->route(code);
        if (withTable) {
            string name("cm_table");
            FairShareHashtable t("cm_table");
            t.insert("USER_bob", new FairShareData("bob", 9.0, 2000, FairShare::USER, 0, 0.0), "test");
            t.insert("GROUP_g", new FairShareData("g", 5.0, 2000, FairShare::GROUP, 0, 0.0), "test");
            tx.peer->route(name);
            t.routeFastPath(*tx.peer, "test");
        }
        tx.peer->endofrecord(true);
        int a = read_answer(tx.peer);
        tx.finish();
        return a;
    };
    auto keys = [&] {
        std::vector<std::string> out;
        d->fairShareTable->readLock("test");
        for (auto it = d->fairShareTable->records().begin(); it != d->fairShareTable->records().end(); ++it)
            out.push_back(it.key().chars());
        d->fairShareTable->unlock("test");
        std::sort(out.begin(), out.end());
        return out;
    };
    fill();
    EXPECT_EQ(order(FairShare::RESET, false), 0);
    EXPECT_TRUE(keys().empty());
    fill();
    EXPECT_EQ(order(FairShare::RESTORE, true), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"GROUP_g", "USER_bob"}));
    d->fairShareTable->readLock("test");
    EXPECT_DOUBLE_EQ(d->fairShareTable->do_find("USER_bob")->cpu(), 9.0);
    d->fairShareTable->unlock("test");
    fill();
    EXPECT_EQ(order(7, false), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"USER_bob", "USER_old"}));
}

}  // namespace
