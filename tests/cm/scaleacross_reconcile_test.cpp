// Merging a received copy of a scale-across step into the step's cluster
// states (resets, distribution, SENT/TIMEOUT by the clusters' flags, the
// wait timer, the clusters' references), and the start data of Savoplex
// parallel steps read from the administration file's adapter stanzas.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/model/AdapterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/StepVars.h"

namespace {

using cmtest::LogCapture;

// The tests below repeat these adapter names, addresses and networks literally, so a change here
// has to be made there too. The order in adapter_stanzas counts: sav-a's first entry, sav_a_ib0,
// is the one expected as its primary adapter, and sav_b_eth1 has no network_type so that the
// default network is used.
const char *const kAdmin =
    "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
    "sav-a: type = machine\n    adapter_stanzas = sav_a_ib0 sav_a_eth0\n"
    "sav-b: type = machine\n    adapter_stanzas = sav_b_eth1\n"
    "sav-c: type = machine\n"
    "sav-d: type = machine\n    adapter_stanzas = no_such_adapter\n"
    "sav_a_ib0: type = adapter\n    adapter_name = ib0\n    network_type = ib\n"
    "    interface_address = 10.1.0.1\n"
    "sav_a_eth0: type = adapter\n    adapter_name = eth0\n    network_type = ethernet\n"
    "    interface_address = 10.2.0.1\n"
    "sav_b_eth1: type = adapter\n    adapter_name = eth1\n    interface_address = 10.1.0.2\n";

// Function-local statics make this run once for the whole process, whichever test calls it first,
// and keep the directory until the process ends. The timeout of 7 reappears in the expected timer
// message, and "campus" is the network expected for sav-b.
void configureOnce() {
    static cmtest::TempDir dir("sa-reconcile");
    static bool done = [] {
        EXPECT_TRUE(cmtest::configureIn(dir.path, kAdmin,
                                        "SCALE_ACROSS_SCHEDULING_TIMEOUT = 7\nDEFAULT_NETWORK = campus\n"));
        return true;
    }();
    (void)done;
}

// A scale-across step of a job, with its scale-across data.
struct SaStep {
    // Builds job `id` and its step `id`.0, the two names the expected log lines are put together
    // from. hold_bits is a mask of cmStep::SF_ hold flags; 0 leaves the step not held.
    explicit SaStep(const char *id, int hold_bits = 0) {
        cmtest::theProcess();
        configureOnce();
        job = new cmJob();
        job->set_id(id);
        job->get_ref("test");
        step = new cmStep();
        step->set_id((std::string(id) + ".0").c_str());
        step->get_ref("test");
        step->stepVars()->_flags |= StepVars::SV_SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        step->_cm_job = job;
        // The step's job pointer is set by hand just above, so the reference that belongs to it is
        // taken by hand as well, apart from the "test" one the destructor gives back.
        job->get_ref("step");
        step->setFlag(hold_bits);
    }
    // Releases whatever `step` points to at that time, so a test that ends the step itself has to
    // put another one in its place first.
    ~SaStep() {
        step->rel_ref("test");
        job->rel_ref("test");
    }
    ScaleAcrossClusterStates &states() { return step->getScaleAcross()->_arrival_states; }
    // Sets a cluster's state before a merge, under the write lock of the states. Tests call it
    // before they create their LogCapture, so that a line logged here is not taken for one of the
    // merge.
    void put(CvMCluster *c, ScaleAcross::ArrivalState state) {
        CV_WRITE_LOCK(states().lock(), "_scale_across_lock");
        states().state(c, state);
        CV_UNLOCK(states().lock(), "_scale_across_lock");
    }
    cmJob *job;
    cmStep *step;
};

// Clusters named c0, c1 ... with the flags given; released at the end.
struct Clusters {
    // The position in `flags` gives the name, so entry 0 becomes c0 as in the expected log lines.
    // A new CvMCluster starts with one reference, unlike the steps and jobs here, for which the
    // tests take one; the destructor gives that one back.
    explicit Clusters(const std::vector<int> &flags) {
        for (size_t i = 0; i < flags.size(); ++i) {
            CvMCluster *c = new CvMCluster(string(("c" + std::to_string(i)).c_str()));
            c->setFlag(flags[i]);
            all.push_back(c);
        }
    }
    ~Clusters() {
        for (CvMCluster *c : all) c->rel_ref("test");
    }
    std::vector<CvMCluster *> all;
};

// Merges into `known` a received copy of its step that lists `clusters`;
// `cap` stops capturing once the merge is done.
void mergeCopy(SaStep &known, const std::vector<CvMCluster *> &clusters, LogCapture &cap) {
    cmStep *incoming = new cmStep();
    incoming->get_ref("test");
    // The list takes a reference to each cluster added. During the merge a cluster therefore
    // counts one for the test, one for this copy and, if an entry is made for it, one more for the
    // entry.
    for (CvMCluster *c : clusters) incoming->_step_clusters.add(c);
    known.step->reconcileStepClusters(incoming);
    cap.restore();
    // The copy goes only after capturing has stopped, so its end adds nothing to the captured log.
    // Its list's references go with it, and the counts checked afterwards are those of the test
    // and the entries alone.
    incoming->rel_ref("test");
}

// The two bits are tested together: a cluster with just one of them is treated like one with none.
const int UP = CvMCluster::MC_MARKED_UP;
const int KNOWN = CvMCluster::MC_CONTACT_KNOWN;

TEST(CvMCluster, FlagsAndReferences) {
    CvMCluster *c = new CvMCluster(string("east"));
    EXPECT_EQ(c->flagIsSet(UP), 0);
    c->setFlag(UP | KNOWN);
    EXPECT_EQ(c->flagIsSet(UP | KNOWN), 1);
    c->clearFlag(KNOWN);
    EXPECT_EQ(c->flagIsSet(UP), 1);
    EXPECT_EQ(c->flagIsSet(UP | KNOWN), 0) << "all bits asked for must be set";
    {
        // The same cluster is added twice and each add counts: 1 from new plus 2 gives 3. The
        // inner block ends the list, which brings the count back to 1.
        CvMClusterList l;
        l.add(c);
        l.add(c);
        EXPECT_EQ(c->ref_count(), 3);
    }
    EXPECT_EQ(c->ref_count(), 1) << "the list gives its references back";
    // rel_ref returns the number of references left, so 0 means the last one is gone and c must
    // not be used after this.
    EXPECT_EQ(c->rel_ref("test"), 0);
}

// A received copy without clusters resets every state to NOT_SENT and has
// the job distributed again, unless the step is held; it starts no timer.
TEST(ReconcileStepClusters, CopyWithoutClustersResets) {
    // Each hold flag stands alone in a case, since any one of them has to be enough to keep the
    // job from being distributed.
    const struct {
        const char *what;
        int hold;
        bool distributes;
    } cases[] = {
        {"not held", 0, true},
        {"user hold", cmStep::SF_USER_HOLD, false},
        {"system hold 0x2", cmStep::SF_SYSTEM_HOLD_2, false},
        {"system hold 0x8", cmStep::SF_SYSTEM_HOLD, false},
        {"system hold 0x8000", cmStep::SF_SYSTEM_HOLD_8000, false},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string id = "rsa" + std::to_string(++n);
        // Declared before the SaStep so that it is destroyed after it: the step's entries let go
        // of the clusters first, and the test's own references go last.
        Clusters cl({UP | KNOWN, UP | KNOWN});
        SaStep known(id.c_str(), tc.hold);
        known.put(cl.all[0], ScaleAcross::RECEIVED);
        known.put(cl.all[1], ScaleAcross::TIMEOUT);
        cmStep *incoming = new cmStep();
        incoming->get_ref("test");
        LogCapture cap(D_FULLDEBUG);
        known.step->reconcileStepClusters(incoming);
        cap.restore();
        incoming->rel_ref("test");

        // The entries stay and change state here, whereas a copy that lists clusters deletes them;
        // stateOf would then give NOT_FOUND.
        EXPECT_EQ(known.states().stateOf(cl.all[0]), ScaleAcross::NOT_SENT);
        EXPECT_EQ(known.states().stateOf(cl.all[1]), ScaleAcross::NOT_SENT);
        EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(" + id + ".0, c0) RECEIVED->NOT_SENT\n"));
        EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(" + id + ".0, c1) TIMEOUT->NOT_SENT\n"));
        // The job has no cluster information, so an attempt to distribute it ends in this message.
        // Its presence is the sign that distribution was tried, its absence that the hold
        // prevented it. The message names the job, hence no ".0".
        EXPECT_EQ(cap.saw("SA: Distribute: cluster info of job " + id + " is NULL, cannot distribute.\n"),
                  tc.distributes);
        EXPECT_FALSE(cap.saw("SA: Timer started"));
        EXPECT_EQ(known.states().timer().armed(), 0);
    }
}

// A copy with clusters replaces the states: clusters marked up with a known
// contact are SENT (and start the wait timer), every other one TIMEOUT.
TEST(ReconcileStepClusters, CopyWithClustersSetsSentOrTimeout) {
    // flags and expect run in parallel by cluster number. In "mixed", c0 and c4 have both bits and
    // become SENT; c1 lacks the contact, c2 is not marked up and c3 has neither, so these are
    // TIMEOUT. `timer` is true when at least one cluster is SENT.
    const struct {
        const char *what;
        std::vector<int> flags;
        std::vector<ScaleAcross::ArrivalState> expect;
        bool timer;
    } cases[] = {
        {"mixed",
         {UP | KNOWN, UP, KNOWN, 0, UP | KNOWN},
         {ScaleAcross::SENT, ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT,
          ScaleAcross::SENT},
         true},
        {"all down", {0, KNOWN}, {ScaleAcross::TIMEOUT, ScaleAcross::TIMEOUT}, false},
        {"one up", {UP | KNOWN}, {ScaleAcross::SENT}, true},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string id = "rsb" + std::to_string(++n);
        Clusters cl(tc.flags);
        // This cluster is also named c0, like the first of cl, but is another object. That it is
        // NOT_FOUND after the merge while cl's c0 has a state shows that entries are told apart by
        // object and not by name.
        Clusters old({UP | KNOWN});
        SaStep known(id.c_str());
        known.put(old.all[0], ScaleAcross::RECEIVED);
        LogCapture cap(D_FULLDEBUG);
        mergeCopy(known, cl.all, cap);

        EXPECT_EQ(known.states().count(), static_cast<int>(cl.all.size())) << "old entries are deleted";
        EXPECT_EQ(known.states().stateOf(old.all[0]), ScaleAcross::NOT_FOUND);
        for (size_t i = 0; i < cl.all.size(); ++i) {
            EXPECT_EQ(known.states().stateOf(cl.all[i]), tc.expect[i]) << i;
            // The transition starts from NOT_FOUND because the entry is new: the earlier ones were
            // removed before the listed clusters were entered.
            EXPECT_TRUE(cap.saw("SA: ScaleAcrossStepCluster::state(" + id + ".0, c" + std::to_string(i) +
                                ") NOT_FOUND->" + ScaleAcross::stateName(tc.expect[i]) + "\n"))
                << i;
            EXPECT_EQ(cl.all[i]->ref_count(), 2) << "the entry holds a reference after the copy is gone";
        }
        EXPECT_EQ(cap.saw("SA: Timer started for " + id + ".0. Will timeout in 7 seconds\n"), tc.timer);
        EXPECT_EQ(known.states().timer().armed(), tc.timer ? 1 : 0);
        EXPECT_EQ(known.states().isPending(), tc.timer);
        EXPECT_FALSE(cap.saw("SA: Distribute:")) << "a copy with clusters is not distributed again";

        // The step's end gives the entries' references back.
        known.step->rel_ref("test");
        known.step = nullptr;
        for (CvMCluster *c : cl.all) EXPECT_EQ(c->ref_count(), 1);
        // Gives the destructor of `known` a step to release. This one has no scale-across data, so
        // states() must not be called from here on.
        known.step = new cmStep();
        known.step->get_ref("test");
    }
}

// A copy with clusters merged into a held step that does not run (sent
// before the hold reached its job queue daemon, which then takes the step
// back from every cluster) leaves no entry and starts no wait: the
// release distributes the step anew. A held running step and a step that
// is not held wait for the clusters as usual.
TEST(ReconcileStepClusters, AHeldStepThatDoesNotRunWaitsForNoCluster) {
    // `waits` is false just for a step that is both held and not running; either being running or
    // having no hold is enough to make it wait.
    const struct {
        const char *what;
        int hold;
        int state;
        bool waits;
    } cases[] = {
        {"user hold, idle", cmStep::SF_USER_HOLD, Step::IDLE, false},
        {"system hold, in the hold queue", cmStep::SF_SYSTEM_HOLD, Step::HOLD, false},
        {"user hold, running", cmStep::SF_USER_HOLD, Step::RUNNING, true},
        {"not held, idle", 0, Step::IDLE, true},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string id = "rsh" + std::to_string(++n);
        Clusters cl({UP | KNOWN, UP | KNOWN});
        SaStep known(id.c_str(), tc.hold);
        known.step->_state = tc.state;
        // An entry from before the merge, so that a count of 0 below also shows that old entries
        // are dropped, not merely that no new ones are made.
        known.put(cl.all[0], ScaleAcross::RECEIVED);
        LogCapture cap(D_FULLDEBUG);
        mergeCopy(known, cl.all, cap);
        EXPECT_EQ(known.states().count(), tc.waits ? 2 : 0);
        for (CvMCluster *c : cl.all)
            EXPECT_EQ(known.states().stateOf(c), tc.waits ? ScaleAcross::SENT : ScaleAcross::NOT_FOUND);
        EXPECT_EQ(known.states().timer().armed(), tc.waits ? 1 : 0);
        EXPECT_FALSE(cap.saw("SA: Distribute:"));
        // In the waiting cases the timer is still armed; it is cancelled so that no wait is
        // pending when the step goes at the end of the round.
        known.states().timer().cancel();
    }
}

// A second copy with an overlapping cluster list keeps one reference per
// entry: clusters still listed keep theirs, dropped ones are released.
TEST(ReconcileStepClusters, ReconcileAgainMovesReferences) {
    // c1 has no flags and is in both lists. Counts for c0, c1, c2 are 2, 2, 1 after the first
    // round and 1, 2, 2 after the second: c1 must neither gain a second reference nor lose its
    // only entry's.
    Clusters cl({UP | KNOWN, 0, UP | KNOWN});
    SaStep known("rsc1");
    for (int round = 0; round < 2; ++round) {
        cmStep *incoming = new cmStep();
        incoming->get_ref("test");
        if (round == 0) {
            incoming->_step_clusters.add(cl.all[0]);
            incoming->_step_clusters.add(cl.all[1]);
        } else {
            incoming->_step_clusters.add(cl.all[1]);
            incoming->_step_clusters.add(cl.all[2]);
        }
        known.step->reconcileStepClusters(incoming);
        incoming->rel_ref("test");
    }
    EXPECT_EQ(cl.all[0]->ref_count(), 1);
    EXPECT_EQ(cl.all[1]->ref_count(), 2);
    EXPECT_EQ(cl.all[2]->ref_count(), 2);
    EXPECT_EQ(known.states().stateOf(cl.all[0]), ScaleAcross::NOT_FOUND);
    EXPECT_EQ(known.states().stateOf(cl.all[1]), ScaleAcross::TIMEOUT);
    EXPECT_EQ(known.states().stateOf(cl.all[2]), ScaleAcross::SENT);
}

TEST(AdapterInfo, PrimaryAdapterAndNetwork) {
    cmtest::theProcess();
    configureOnce();
    const struct {
        const char *host;
        int rc;
        const char *name;
        const char *address;
        const char *network;
    } cases[] = {
        {"sav-a", 0, "ib0", "10.1.0.1", "ib"},       // the first of two adapters
        {"sav-b", 0, "eth1", "10.1.0.2", "campus"},  // no network_type: the default
        {"sav-c", 1, "", "", ""},                    // no adapters
        {"sav-d", 1, "", "", ""},                    // names an adapter the file lacks
        {"unknown-host", 1, "", "", ""},             // no machine stanza
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.host);
        cmMachine *m = new cmMachine();
        m->init(tc.host);
        m->get_ref("test");
        // Both start empty, and a failed query has to leave them so: the cases with rc 1 expect
        // empty strings.
        string name, address;
        EXPECT_EQ(getPrimaryAdapterInfo(m, name, address), tc.rc);
        EXPECT_STREQ(name.chars(), tc.name);
        EXPECT_STREQ(address.chars(), tc.address);
        if (tc.rc == 0) {
            string net;
            EvaluateAdapterPhysnet(name, address, net);
            EXPECT_STREQ(net.chars(), tc.network);
        }
        m->rel_ref("test");
    }
    string net;
    EXPECT_EQ(EvaluateAdapterPhysnet(string("eth0"), string("10.9.9.9"), net), 1) << "address must match too";
    EXPECT_STREQ(net.chars(), "campus");
    EXPECT_EQ(getPrimaryAdapterInfo(nullptr, net, net), 1);
}

// A step with nodes and machines (in order), all named after the
// administration file's machine stanzas.
struct SavStep {
    // The order of `hosts` matters: the first machine is the primary host unless the job says
    // otherwise. `node` false leaves the step without a node, which is one of the failure cases.
    SavStep(int job_type, int sv_flags, int checkpoint, const std::vector<const char *> &hosts,
            bool node = true) {
        cmtest::theProcess();
        configureOnce();
        step = new cmStep();
        step->set_id("sav.1.0");
        step->get_ref("test");
        step->_job_type = job_type;
        step->stepVars()->_flags |= sv_flags;
        step->stepVars()->_checkpoint = checkpoint;
        if (node) step->addNode(new Node());
        for (const char *h : hosts) {
            cmMachine *m = new cmMachine();
            m->init(h);
            m->get_ref("test");
            step->addMachine(m);
            machines.push_back(m);
        }
    }
    // The step lets go of its machines and ends before the test's own references to them are given
    // back.
    ~SavStep() {
        step->clearMachines();
        step->rel_ref("test");
        for (cmMachine *m : machines) m->rel_ref("test");
    }
    // True when none of the five results is stored. It tells a call that had nothing to do, or
    // failed, from one that left part of its results behind.
    bool untouched() const {
        return step->run()._savoplex_host.length() == 0 && step->run()._savoplex_adapter_name.length() == 0 &&
               step->run()._savoplex_adapter_address.length() == 0 &&
               step->run()._savoplex_network.length() == 0 && step->run()._savoplex_machine_adapters.empty();
    }
    cmStep *step;
    std::vector<cmMachine *> machines;
};

// A bit of StepVars::_flags. In these tests adapter data is gathered for a step that has it, is
// parallel and has checkpoint setting 3 or 5.
const int kSavoplex = 0x100;

TEST(SavoplexAdapterInfo, OtherStepsReturnAtOnce) {
    const struct {
        const char *what;
        int job_type;
        int flags;
        int checkpoint;
    } cases[] = {
        {"serial Savoplex step", cmStep::JOB_TYPE_SERIAL, kSavoplex, 3},
        {"parallel step, not Savoplex", cmStep::JOB_TYPE_PARALLEL, 0, 3},
        {"Savoplex parallel step, checkpoint setting 2", cmStep::JOB_TYPE_PARALLEL, kSavoplex, 2},
    };
    // Each case misses one condition and meets the other two. The result is 0, not the -1 of a
    // failure, because such a step needs no adapter data.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // sav-c has no adapter: any query would fail.
        SavStep s(tc.job_type, tc.flags, tc.checkpoint, {"sav-c"});
        EXPECT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), 0);
        EXPECT_TRUE(s.untouched());
    }
}

TEST(SavoplexAdapterInfo, StoresHostAdapterAndNetwork) {
    {
        SavStep s(cmStep::JOB_TYPE_PARALLEL, kSavoplex, 3, {"sav-a", "sav-b"});
        ASSERT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), 0);
        EXPECT_STREQ(s.step->run()._savoplex_host.chars(), "sav-a");
        EXPECT_STREQ(s.step->run()._savoplex_adapter_name.chars(), "ib0");
        EXPECT_STREQ(s.step->run()._savoplex_adapter_address.chars(), "10.1.0.1");
        EXPECT_STREQ(s.step->run()._savoplex_network.chars(), "ib");
        // One name and address pair per machine, in machine order; the primary host sav-a is
        // included as the first.
        ASSERT_EQ(s.step->run()._savoplex_machine_adapters.size(), 2u);
        EXPECT_STREQ(s.step->run()._savoplex_machine_adapters[0].first.chars(), "ib0");
        EXPECT_STREQ(s.step->run()._savoplex_machine_adapters[1].first.chars(), "eth1");
        EXPECT_STREQ(s.step->run()._savoplex_machine_adapters[1].second.chars(), "10.1.0.2");
    }
    {
        SavStep s(cmStep::JOB_TYPE_PARALLEL, kSavoplex, 5, {"sav-b"});
        ASSERT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), 0);
        EXPECT_STREQ(s.step->run()._savoplex_host.chars(), "sav-b");
        EXPECT_STREQ(s.step->run()._savoplex_network.chars(), "campus") << "the cluster's default network";
    }
}

// In the second case sav-a can be resolved and sav-c cannot, so the data already found for sav-a
// must not remain in the step.
TEST(SavoplexAdapterInfo, FailuresChangeNothing) {
    const struct {
        const char *what;
        std::vector<const char *> hosts;
        bool node;
    } cases[] = {
        {"primary host without adapters", {"sav-c", "sav-a"}, true},
        {"another machine without adapters", {"sav-a", "sav-c"}, true},
        {"no machine", {}, true},
        {"no node", {"sav-a"}, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        SavStep s(cmStep::JOB_TYPE_PARALLEL, kSavoplex, 3, tc.hosts, tc.node);
        EXPECT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), -1);
        EXPECT_TRUE(s.untouched());
    }
}

// A job of kind 1 takes its primary host from the host it was submitted
// on, which must be a machine the negotiator knows.
TEST(SavoplexAdapterInfo, KindOneJobUsesItsSubmittingHost) {
    // The step's only machine is sav-a, with adapter ib0. Getting sav-b and eth1 below therefore
    // proves that the submitting host was used.
    SavStep s(cmStep::JOB_TYPE_PARALLEL, kSavoplex, 3, {"sav-a"});
    cmMachine *submit = cmMachine::get_machine(string("sav-b"), "test");
    ASSERT_NE(submit, nullptr);
    cmJob *job = new cmJob();
    job->set_id("sav.1");
    job->get_ref("test");
    job->set_kind(1);
    job->set_submit_host(string("sav-b"));
    s.step->_cm_job = job;

    ASSERT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), 0);
    EXPECT_STREQ(s.step->run()._savoplex_host.chars(), "sav-b");
    EXPECT_STREQ(s.step->run()._savoplex_adapter_name.chars(), "eth1");

    // A submitting host the negotiator does not know.
    s.step->runPart()._savoplex_host = "";
    job->set_submit_host(string("nosuchhost"));
    EXPECT_EQ(s.step->savoplexAddKyvZukAdapterInfo(), -1);
    // Only the host was cleared before this call; the adapter fields still hold the first call's
    // values, so untouched() would not do here.
    EXPECT_EQ(s.step->run()._savoplex_host.length(), 0);

    // The job was attached without a reference for the step. The pointer is cleared before the job
    // is released, since the step lives on until the end of the test and would otherwise point to
    // a job that is gone.
    s.step->_cm_job = nullptr;
    job->rel_ref("test");
    submit->rel_ref("test");
}

}  // namespace
