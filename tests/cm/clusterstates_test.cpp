// Marking a cluster up or down on the main cluster of a scale-across set:
// the repair of every scale-across step's arrival states by the step's
// state and the cluster's, the timers armed, and the ClusterFailure orders
// (one per job queue daemon, with every reopened step); the already-up and
// already-down cases; and what a local cluster does (the mark only).
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/CoreTransactions.h"
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterStates.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/CvMemStream.h"
#include "common/ContextList.h"

namespace {

using cmtest::LogCapture;
using S = ScaleAcross::ArrivalState;
const S NONE = ScaleAcross::NOT_FOUND;  // no entry
const S NS = ScaleAcross::NOT_SENT;
const S SE = ScaleAcross::SENT;
const S RE = ScaleAcross::RECEIVED;
const S TO = ScaleAcross::TIMEOUT;

// a is this cluster and MAIN; b and c have a known central manager, d has
// none (its contact is not known).
const char *const kMainAdmin =
    "a: type = cluster\n    local = true\n    main_scale_across_cluster = true\n    allow_scale_across_jobs "
    "= true\n"
    "    central_managers = 127.0.0.1\n"
    "b: type = cluster\n    allow_scale_across_jobs = true\n    central_managers = 127.0.0.1\n"
    "c: type = cluster\n    allow_scale_across_jobs = true\n    central_managers = 127.0.0.1\n"
    "d: type = cluster\n    allow_scale_across_jobs = true\n";

// The ClusterFailure orders queued while a test runs (taken over, so that
// nothing is sent).
struct Orders {
    struct Seen {
        std::string machine;
        std::string cluster;
        std::vector<std::string> steps;
    };
    static std::vector<Seen> &seen() {
        static std::vector<Seen> s;
        return s;
    }
    static int observe(cmMachine *m, OutboundTransAction *tx, int) {
        ClusterDownOutboundTx *down = dynamic_cast<ClusterDownOutboundTx *>(tx);
        if (down == nullptr) return 0;
        Seen s{m->name().chars(), down->_cluster_name.chars(), {}};
        for (int i = 0; i < down->_step_ids.size(); ++i) s.steps.push_back(down->_step_ids[i].chars());
        seen().push_back(s);
        delete down;
        return 1;
    }
    Orders() {
        seen().clear();
        cm_set_order_observer(observe);
    }
    ~Orders() { cm_set_order_observer(nullptr); }
};

class ClusterStatesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new cmtest::TempDir("cm-clusterstates");
        cmtest::theProcess();
        ASSERT_TRUE(cmtest::configureIn(dir->path, std::string(cmtest::kDefaultStanzas) + kMainAdmin,
                                        "SCALE_ACROSS_SCHEDULING_TIMEOUT = 9\n"));
        ASSERT_TRUE(CvConfigTree::cluster()->isScaleAcrossMain());
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        for (const char *n : {"b", "c", "d"}) {
            CvMCluster *c = CvConfigTree::cluster()->getRemoteCluster(string(n));
            ASSERT_NE(c, nullptr) << n;
            clusters[n] = c;
        }
        ASSERT_EQ(clusters["b"]->flagIsSet(CvMCluster::MC_CONTACT_KNOWN), 1);
        ASSERT_EQ(clusters["d"]->flagIsSet(CvMCluster::MC_CONTACT_KNOWN), 0);
    }
    void TearDown() override {
        cm &p = cmtest::theProcess();
        for (cmStep *s : steps) {
            string id = s->id();
            p.global_steppath.dequeue(&id);
            s->rel_ref("test");
        }
        for (auto &c : clusters) {
            c.second->set_cluster_up(false);
            c.second->rel_ref("test");
        }
    }

    // A scale-across step in `state` of job queue daemon `schedd` whose
    // arrival states are `states` (cluster name -> state), in the step tree.
    cmStep *step(int state, const std::string &schedd, const std::map<std::string, S> &states) {
        cm &p = cmtest::theProcess();
        cmStep *s = static_cast<cmStep *>(cm::allocStep());
        s->set_id(string(("cs" + std::to_string(cmtest::unique_number()) + ".1.0").c_str()));
        s->get_ref("test");
        s->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        s->_state = state;
        s->_schedd_machine = cmMachine::get_machine(string(schedd.c_str()), "test");
        CV_WRITE_LOCK(s->_scale_across_lock, "_scale_across_lock");
        for (const auto &e : states)
            if (e.second != NONE) s->getScaleAcross()->_arrival_states.state(clusters[e.first], e.second);
        CV_UNLOCK(s->_scale_across_lock, "_scale_across_lock");
        string id = s->id();
        EXPECT_EQ(p.global_steppath.enqueue(s, &id), 1);
        steps.push_back(s);
        return s;
    }
    S of(cmStep *s, const char *cluster) {
        return s->getScaleAcross()->_arrival_states.stateOf(clusters[cluster]);
    }
    bool timer(cmStep *s) { return s->getScaleAcross()->_timer.armed() != 0; }

    static cmtest::TempDir *dir;
    std::map<std::string, CvMCluster *> clusters;  // a reference each
    std::vector<cmStep *> steps;                   // a reference each
};
cmtest::TempDir *ClusterStatesTest::dir;

// Marking up a cluster whose contact is known: an idle step's outstanding
// entry (SENT, RECEIVED, TIMEOUT) goes back to SENT and its timer starts; a
// step that is not idle only gets its timer; no entry or NOT_SENT: untouched.
// After a job queue daemon sent its jobs, the main cluster has it send
// again those of the clusters that take scale-across jobs and are up: not
// its own, not one that is down (it gets its own refetch when marked up).
TEST_F(ClusterStatesTest, TheRefetchAfterSendAllJobsNamesTheActiveScaleAcrossClusters) {
    clusters["b"]->set_cluster_up(true);
    clusters["d"]->set_cluster_up(true);
    Vector<string> names(0, 5);
    RefetchJobsOutboundTx::addActiveScaleAcrossClusters(names);
    std::vector<std::string> got;
    for (int i = 0; i < names.size(); ++i) got.push_back(names[i].chars());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"b", "d"}));
}

TEST_F(ClusterStatesTest, UpWithAKnownContactResendsTheIdleStepsOutstandingEntries) {
    const struct {
        int state;
        S before;
        S after;
        bool timer;
    } cases[] = {
        {Step::IDLE, SE, SE, true},    {Step::IDLE, RE, SE, true},      {Step::IDLE, TO, SE, true},
        {Step::IDLE, NS, NS, false},   {Step::IDLE, NONE, NONE, false}, {Step::PENDING, RE, RE, true},
        {Step::RUNNING, TO, TO, true}, {Step::PENDING, NS, NS, false},  {Step::RUNNING, NONE, NONE, false},
    };
    std::vector<cmStep *> made;
    for (const auto &tc : cases) made.push_back(step(tc.state, "sch-up", {{"b", tc.before}, {"c", RE}}));
    LogCapture cap(D_TESSEL | D_FULLDEBUG);
    cmtest::theProcess().markClusterUp(clusters["b"]);
    cap.restore();
    EXPECT_TRUE(cap.saw("Attempting to mark cluster b UP.\n"));
    EXPECT_TRUE(cap.saw("Cluster b is marked UP.\n"));
    EXPECT_EQ(clusters["b"]->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(of(made[i], "b"), cases[i].after);
        EXPECT_EQ(of(made[i], "c"), RE) << "another cluster's entry is left alone";
        EXPECT_EQ(timer(made[i]), cases[i].timer);
        EXPECT_EQ(cap.saw("SA: Timer started for " + std::string(made[i]->id().chars()) +
                          ". Will timeout in 9 seconds\n"),
                  cases[i].timer);
    }

    // Up again: nothing changes.
    CV_WRITE_LOCK(made[1]->_scale_across_lock, "_scale_across_lock");
    made[1]->getScaleAcross()->_arrival_states.state(clusters["b"], RE);
    CV_UNLOCK(made[1]->_scale_across_lock, "_scale_across_lock");
    LogCapture again(D_TESSEL);
    cmtest::theProcess().markClusterUp(clusters["b"]);
    EXPECT_TRUE(again.saw("Cluster b is already up. No action taken.\n"));
    EXPECT_EQ(of(made[1], "b"), RE);
    for (cmStep *s : made) s->getScaleAcross()->_timer.cancel();
}

// Marking up a cluster whose contact is not known: every idle scale-across
// step gets a NOT_SENT entry for it (made where there was none); no timer.
TEST_F(ClusterStatesTest, UpWithoutAContactMakesTheIdleStepsEntriesNotSent) {
    cmStep *none = step(Step::IDLE, "sch-up2", {});
    cmStep *recv = step(Step::IDLE, "sch-up2", {{"d", RE}});
    cmStep *pend = step(Step::PENDING, "sch-up2", {{"d", RE}});
    LogCapture cap(D_FULLDEBUG);
    cmtest::theProcess().markClusterUp(clusters["d"]);
    cap.restore();
    EXPECT_EQ(of(none, "d"), NS);
    EXPECT_EQ(of(recv, "d"), NS);
    EXPECT_EQ(of(pend, "d"), RE) << "a step that is not idle is left alone";
    EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(" + std::string(none->id().chars()) +
                        ", d) NOT_FOUND->NOT_SENT\n"));
    EXPECT_FALSE(cap.saw("SA: Timer started"));
    for (cmStep *s : {none, recv, pend}) EXPECT_FALSE(timer(s));
}

// Marking down: the down cluster's outstanding entry becomes TIMEOUT for an
// idle or pending step; a pending step's RECEIVED entries of other clusters
// go back to SENT (the step is reopened: timer, and its id in the one
// ClusterFailure of its job queue daemon); a running step keeps its
// entries; a step without an outstanding entry for the cluster is not
// looked at.
TEST_F(ClusterStatesTest, DownReopensPendingStepsAndTellsEachScheddOnce) {
    clusters["b"]->set_cluster_up(true);
    const struct {
        int state;
        const char *schedd;
        std::map<std::string, S> before;
        std::map<std::string, S> after;
        bool reopened;
    } cases[] = {
        {Step::PENDING, "sch-d1", {{"b", RE}, {"c", RE}, {"d", RE}}, {{"b", TO}, {"c", SE}, {"d", SE}}, true},
        {Step::PENDING, "sch-d2", {{"b", SE}, {"c", RE}}, {{"b", TO}, {"c", SE}}, true},
        {Step::PENDING, "sch-d1", {{"b", TO}, {"c", RE}}, {{"b", TO}, {"c", SE}}, true},
        {Step::IDLE, "sch-d1", {{"b", SE}, {"c", RE}}, {{"b", TO}, {"c", RE}}, false},
        {Step::RUNNING, "sch-d1", {{"b", RE}, {"c", RE}}, {{"b", RE}, {"c", RE}}, false},
        {Step::PENDING, "sch-d2", {{"b", NS}, {"c", RE}}, {{"b", NS}, {"c", RE}}, false},
        {Step::PENDING, "sch-d2", {{"c", RE}}, {{"b", NONE}, {"c", RE}}, false},
        {Step::PENDING, "sch-d1", {{"b", RE}, {"c", TO}}, {{"b", TO}, {"c", TO}}, false},
    };
    std::vector<cmStep *> made;
    for (const auto &tc : cases) made.push_back(step(tc.state, tc.schedd, tc.before));
    Orders orders;
    LogCapture cap(D_TESSEL | D_FULLDEBUG);
    cmtest::theProcess().markClusterDown(clusters["b"]);
    cap.restore();
    EXPECT_TRUE(cap.saw("Cluster b is marked DOWN.\n"));
    EXPECT_EQ(clusters["b"]->flagIsSet(CvMCluster::MC_MARKED_UP), 0);
    std::map<std::string, std::vector<std::string> > expect;
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        for (const auto &e : cases[i].after) EXPECT_EQ(of(made[i], e.first.c_str()), e.second) << e.first;
        EXPECT_EQ(timer(made[i]), cases[i].reopened);
        if (cases[i].reopened) expect[cases[i].schedd].push_back(made[i]->id().chars());
    }
    ASSERT_EQ(orders.seen().size(), 2u) << "one ClusterFailure per job queue daemon";
    EXPECT_EQ(orders.seen()[0].machine, "sch-d1") << "in order of first appearance";
    EXPECT_EQ(orders.seen()[1].machine, "sch-d2");
    for (const auto &o : orders.seen()) {
        EXPECT_EQ(o.cluster, "b");
        EXPECT_EQ(o.steps, expect[o.machine]) << o.machine;
    }

    // Down again: nothing changes, nothing is sent.
    LogCapture again(D_TESSEL);
    cmtest::theProcess().markClusterDown(clusters["b"]);
    EXPECT_TRUE(again.saw("Cluster b is already down. No action taken.\n"));
    EXPECT_EQ(orders.seen().size(), 2u);
    for (cmStep *s : made) s->getScaleAcross()->_timer.cancel();
}

// The reset thread marks an up cluster down and then up; the two other
// threads do nothing for a cluster already in the state they would set,
// and the up thread turns into a contact request for a cluster whose
// central manager is not known.
TEST_F(ClusterStatesTest, TheThreadsStartOnlyForAChange) {
    cm &p = cmtest::theProcess();
    CvMCluster *c = clusters["c"];
    LogCapture cap(D_TESSEL);
    p.startClusterDownThread(c);  // not up: nothing
    EXPECT_FALSE(cap.saw("Starting thread"));
    p.startClusterUpThread(clusters["d"]);  // contact unknown: no thread
    EXPECT_FALSE(cap.saw("Starting thread"));
    EXPECT_EQ(clusters["d"]->flagIsSet(CvMCluster::MC_MARKED_UP), 0);

    p.startClusterUpThread(c);
    EXPECT_TRUE(cap.saw("SA: Starting thread to mark cluster c to UP state.\n"));
    for (int i = 0; i < 1000 && !cap.saw("Cluster c is marked UP."); ++i) usleep(10000);
    EXPECT_EQ(c->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
    p.startClusterUpThread(c);  // up: nothing
    EXPECT_EQ(cap.count("Starting thread to mark cluster c to UP state."), 1);

    p.startResetClusterThread(c);
    EXPECT_TRUE(cap.saw("SA: Starting thread to reset cluster c state.\n"));
    for (int i = 0; i < 1000 && cap.count("Cluster c is marked UP.") < 2; ++i) usleep(10000);
    EXPECT_TRUE(cap.saw("Cluster c is marked DOWN.\n"));
    EXPECT_EQ(cap.count("Cluster c is marked UP.\n"), 2);
    EXPECT_EQ(c->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
    // Each thread gives its reference back when it ends.
    for (int i = 0; i < 1000 && c->ref_count() > 2; ++i) usleep(10000);
    EXPECT_EQ(c->ref_count(), 2) << "the directory's and the test's";
}

// What a job query's reader sees of a step: the step's cluster list (40120)
// when one comes.
class QueriedStep : public cmStep {
  public:
    int decode(CV_Specification spec, CvStream &s) override {
        if (spec != CV_STEP_CLUSTER_LIST) return cmStep::decode(spec, s);
        listed = true;
        Element *into = &clusters;
        return Element::route_decode(s, into);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        UiLink<CvMCluster> *c = nullptr;
        for (CvMCluster *m = clusters.next(c); m != nullptr; m = clusters.next(c))
            out.push_back(m->name().chars());
        return out;
    }
    bool listed = false;
    ContextList<CvMCluster> clusters;
};

// A scale-across step as a job queue daemon sends it with all its jobs:
// the clusters that hold the step's job map (40120), each a record of the
// daemon's own.
class SentStep : public cmStep {
  public:
    int encode(CvStream &s) override {
        if (!cmStep::encode(s)) return 0;
        if (names.empty()) return 1;
        ContextList<CvMCluster> list;
        for (const std::string &n : names) {
            CvMCluster *c = new CvMCluster(string(n.c_str()));
            list.insert_last(c);
            c->rel_ref("test");
        }
        return route_spec(s, CV_STEP_CLUSTER_LIST) && list.route(s);
    }
    std::vector<std::string> names;
};

// A step sent with the clusters that hold its job map arrives with this
// negotiator's own records of them (a name not configured here is left
// out); merged into the step already known, the copy waits for those
// clusters' answers again (a reachable one SENT with the timer, an
// unreachable one TIMEOUT) instead of starting over. Only a copy without
// clusters resets the states.
TEST_F(ClusterStatesTest, AStepSentWithItsClustersKeepsThemInsteadOfStartingOver) {
    const struct {
        const char *what;
        std::vector<std::string> sent;
        std::vector<std::string> listed;
        std::map<std::string, S> after;  // the known step's arrival states
        bool timer;
    } cases[] = {
        {"both reachable", {"b", "c"}, {"b", "c"}, {{"b", SE}, {"c", SE}, {"d", NONE}}, true},
        {"one not configured, one unreachable",
         {"zz", "c", "d"},
         {"c", "d"},
         {{"b", NONE}, {"c", SE}, {"d", TO}},
         true},
        {"unreachable only", {"d"}, {"d"}, {{"b", NONE}, {"c", NONE}, {"d", TO}}, false},
        {"not configured only", {"zz"}, {}, {{"b", NS}, {"c", NONE}, {"d", NONE}}, false},
        {"no clusters", {}, {}, {{"b", NS}, {"c", NONE}, {"d", NONE}}, false},
    };
    for (const char *n : {"b", "c"}) clusters[n]->set_cluster_up(true);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        cmStep *known = step(Step::IDLE, "sch-sent", {{"b", RE}});
        SentStep *sent = new SentStep();
        sent->get_ref("test");
        sent->set_id(known->id());
        sent->names = tc.sent;
        CvMemStream ms;
        ms.encode();
        ms.set_route_flag(0x23000019u);
        Element *e = sent;
        ASSERT_TRUE(Element::route_encode(ms, e));
        sent->rel_ref("test");
        ms.decode();
        cmStep *got = new cmStep();
        got->get_ref("test");
        Element *d = got;
        ASSERT_TRUE(Element::route_decode(ms, d));
        std::vector<std::string> names;
        for (CvMCluster *c : got->_step_clusters.clusters()) {
            names.push_back(c->name().chars());
            if (clusters.count(c->name().chars())) {
                EXPECT_EQ(c, clusters[c->name().chars()]) << "not the own record";
            }
        }
        EXPECT_EQ(names, tc.listed);
        known->reconcileStepClusters(got);
        for (const auto &a : tc.after) EXPECT_EQ(of(known, a.first.c_str()), a.second) << a.first;
        EXPECT_EQ(timer(known), tc.timer);
        known->getScaleAcross()->_timer.cancel();
        got->rel_ref("test");
    }
}

// A job query's answer on the main cluster names the local clusters whose
// arrival answer came for a scale-across step, in the order of its states,
// and the step's own list becomes those; other traffic and other steps
// carry no list.
TEST_F(ClusterStatesTest, AJobQueryListsTheClustersThatHoldTheStep) {
    const struct {
        const char *what;
        unsigned route;
        bool scale_across;
        std::map<std::string, S> states;
        std::vector<std::string> listed;  // empty: no list
    } cases[] = {
        {"query, two arrived", cmStep::ROUTE_JOB_QUERY, true, {{"b", RE}, {"c", SE}, {"d", RE}}, {"b", "d"}},
        {"query, none arrived", cmStep::ROUTE_JOB_QUERY, true, {{"b", SE}, {"c", TO}}, {}},
        {"query, not scale-across", cmStep::ROUTE_JOB_QUERY, false, {{"b", RE}}, {}},
        {"other traffic", 0x23000000u | 20u, true, {{"b", RE}, {"c", RE}}, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        cmStep *s = step(Step::RUNNING, "sch-query", tc.states);
        if (!tc.scale_across) s->stepVars()->_flags &= ~StepVars::SV_SCALE_ACROSS;
        CvMemStream ms;
        ms.encode();
        ms.set_route_flag(tc.route);
        Element *e = s;
        ASSERT_TRUE(Element::route_encode(ms, e));
        ms.decode();
        QueriedStep seen;
        seen.get_ref("test");
        Element *d = &seen;
        ASSERT_TRUE(Element::route_decode(ms, d));
        EXPECT_EQ(seen.listed, !tc.listed.empty());
        EXPECT_EQ(seen.names(), tc.listed);
        std::vector<std::string> own;
        for (CvMCluster *c : s->_step_clusters.clusters()) own.push_back(c->name().chars());
        EXPECT_EQ(own, tc.listed);
        seen.clusters.clearList();
    }
}

}  // namespace
