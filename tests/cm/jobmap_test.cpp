// On a local cluster of a scale-across set, a job whose steps the main
// cluster distributed here is answered with its job maps (SendJobMap, 108)
// once the negotiator thread has filed it; other jobs are not. The maps
// that come back behind a job of a remote send-all-jobs are applied to it
// only when they read whole; a stream that breaks inside them drops it.
#include "cm/multicluster/JobMap.h"
#include "cm/core/cm.h"
#include "cvapi/streams/CvMemStream.h"
#include "cm/tx/ScheddOrders.h"
#include "tests/support/cm_testutil.h"
#include "tests/support/steporders_testutil.h"

namespace {

std::vector<OutboundTransAction *> &g_orders = ordertest::OrderCatcher::orders();

cm &LocalClusterProcess() {
    static cm *p = [] {
        static cmtest::TempDir d("cm-jobmap");
        EXPECT_TRUE(
            cmtest::configureIn(d.path, std::string(cmtest::kDefaultStanzas) +
                                            "batch: type = class\n"
                                            "east: type = cluster\n    local = true\n"
                                            "west: type = cluster\n    main_scale_across_cluster = true\n"));
        return cmtest::newProcess();
    }();
    return *p;
}

// A job of one step with the step-variable flags, from daemon `host`.
cmJob *arriving_job(const std::string &id, int flags, const std::string &host) {
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id(string(id.c_str()));
    job->_owner = "alice";
    job->_schedd_host = host.c_str();
    job->_queue_date = static_cast<int>(time(nullptr));
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id(string((id + ".0").c_str()));
    s->stepVars()->_step_class = "batch";
    s->stepVars()->_group = "staff";
    s->stepVars()->_flags = flags;
    Node *node = new Node();
    node->addTask(new Task());
    s->addNode(node);
    job->addStep(s);
    job->get_ref("test");
    return job;
}

TEST(JobMaps, ADistributedJobIsAnsweredWithItsMaps) {
    cm &p = LocalClusterProcess();
    ASSERT_TRUE(scale_across_local_cluster());
    ordertest::OrderCatcher catcher;
    const std::string host = "mapschedd";
    const struct {
        const char *what;
        int flags;
        int resent;
        bool maps;
    } cases[] = {
        {"distributed here", 0x200 | 0x2000, 0, true},
        {"scale-across, not distributed", 0x200, 0, false},
        {"not scale-across", 0, 0, false},
        {"sent again by the daemon", 0x200 | 0x2000, 0x2, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ordertest::OrderCatcher::clear();
        std::string id = "sa" + std::to_string(++n) + ".job";
        cmJob *job = arriving_job(id, c.flags, host);
        job->_receive_mark |= c.resent;
        Vector<cmJob *> jobs(0, 5);
        jobs.insert(job);
        cmtest::LogCapture log(D_ALWAYS | D_TESSEL, true);
        {
            cmtest::UpdateQueuesLock l(p);
            p.process_received_steps(&jobs);
        }
        ASSERT_EQ(g_orders.size(), c.maps ? 1u : 0u);
        if (c.maps) {
            SendJobMapOutboundTransaction *tx = dynamic_cast<SendJobMapOutboundTransaction *>(g_orders[0]);
            ASSERT_NE(tx, nullptr);
            EXPECT_EQ(std::string(tx->_job_id.chars()), id);
            ASSERT_NE(tx->_job_map, nullptr);
            ASSERT_NE(tx->_second_map, nullptr);
            EXPECT_EQ(tx->retryLimit(), 3);
            EXPECT_TRUE(log.saw("Remote Schedd on machine " + host + " is up"));
            // The body: cluster name, job id, then each map behind its flag.
            ordertest::ExchangeStream st(ordertest::Bytes().i(1).str());
            EXPECT_EQ(tx->executeCommand(&st), 1);
            CvMemStream in(st.sent.data(), st.sent.size());
            string cluster, jid;
            int f1 = 0, f2 = 0;
            datum m1{nullptr, 0}, m2{nullptr, 0};
            ASSERT_TRUE(in.route(cluster) && in.route(jid) && in.route(f1) && in.route(m1) && in.route(f2) &&
                        in.route(m2));
            EXPECT_EQ(std::string(cluster.chars()), "east");
            EXPECT_EQ(std::string(jid.chars()), id);
            EXPECT_EQ(f1, 1);
            EXPECT_EQ(f2, 1);
            EXPECT_EQ(m1.dsize, tx->_job_map->dsize);
            EXPECT_EQ(m2.dsize, tx->_second_map->dsize);
            EXPECT_EQ(in.remaining(), 0u);
            delete[] m1.dptr;
            delete[] m2.dptr;
            // No answer: a failed send, retried three times with a line
            // each, then given up.
            ordertest::ExchangeStream silent(ordertest::Bytes().str());
            EXPECT_EQ(tx->executeCommand(&silent), 0);
            EXPECT_TRUE(log.saw("SA: Failed to receive ack from Schedd on")) << id;
            for (int failures = 1; failures <= 3; ++failures) {
                EXPECT_EQ(tx->reInit(failures), OutboundTransAction::REINIT_AGAIN);
                EXPECT_TRUE(
                    log.saw("for job " + id + ", will retry. Retry count = " + std::to_string(failures)));
            }
            EXPECT_EQ(tx->reInit(4), OutboundTransAction::REINIT_DROP);
            EXPECT_TRUE(log.saw("for job " + id + ", 4 times, Giving up."));
        }
        ordertest::OrderCatcher::clear();
        job->rel_ref("test");
    }
}

// The two map slots behind a job: each a code and, unless 0, a block.
std::string map_slots(int code1, const datum *map1, int code2, const datum *map2, bool cut = false) {
    CvMemStream ms;
    ms.encode();
    ms.route(code1);
    if (code1 != 0 && map1) ms.route(*const_cast<datum *>(map1));
    if (!cut) {
        ms.route(code2);
        if (code2 != 0 && map2) ms.route(*const_cast<datum *>(map2));
    }
    return std::string(ms.data(), ms.size());
}

TEST(JobMaps, TheMapsBehindAJobAreAppliedOnlyWhenTheyReadWhole) {
    LocalClusterProcess();
    // This cluster's copy, reprioritised here: its map.
    cmJob *changed = arriving_job("map.job", 0x200 | 0x2000, "mainschedd");
    UiLink<Step> *c = nullptr;
    static_cast<cmStep *>(changed->getFirstStep(c))->stepVars()->_user_priority = 77;
    datum *map = changed->prepareMap(0x3A000069u);
    ASSERT_NE(map, nullptr);
    // The copy as this cluster's user mapper made it: another user.
    cmJob *mapped = arriving_job("map.job", 0x200 | 0x2000, "mainschedd");
    mapped->credential()->setUserName("bob");
    mapped->credential()->setUid(4242);
    mapped->credential()->setFlags(Credential::CRED_MAPPED);
    mapped->_owner = "bob";
    datum *cred = mapped->prepareMap(0x3A00006Bu);
    ASSERT_NE(cred, nullptr);
    char junk[] = "not a job at all";
    datum broken{junk, static_cast<int>(sizeof junk)};
    const struct {
        const char *what;
        std::string slots;
        int rc;
        int priority;
        const char *user;  // the job's owner and credential afterwards
        const char *logged;
    } cases[] = {
        {"two empty slots", map_slots(0, nullptr, 0, nullptr), 1, 50, "alice", nullptr},
        {"a job map", map_slots(41503, map, 0, nullptr), 1, 77, "alice",
         "Applying job map buffer to scale across job map.job."},
        {"a credential map", map_slots(0, nullptr, 41504, cred), 1, 50, "bob",
         "Applying cred map buffer to scale across job map.job."},
        {"both maps", map_slots(41503, map, 41504, cred), 1, 77, "bob", nullptr},
        {"maps that cannot be read, both slots read", map_slots(41503, &broken, 41504, &broken), 1, 50,
         "alice", "Cannot apply cred map buffer to job map.job."},
        {"a stream that ends inside the slots", map_slots(41503, map, 0, nullptr, true), 0, -1, nullptr,
         "Error encountered routing mapping buffer for job map.job."},
        {"a slot of another kind", map_slots(7, nullptr, 0, nullptr), 0, -1, nullptr,
         "Error encountered routing mapping buffer for job map.job."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The main cluster's job as it comes: not distributed, the default priority.
        cmJob *job = arriving_job("map.job", 0x200, "mainschedd");
        job->credential()->setUserName("alice");
        job->credential()->setUid(4141);
        CvMemStream in(k.slots.data(), k.slots.size());
        in.decode();
        cmtest::LogCapture log(D_ALWAYS | D_TESSEL, true);
        EXPECT_EQ(cm::receiveJobMaps(in, job), k.rc);
        if (k.logged) {
            EXPECT_TRUE(log.saw(k.logged));
        }
        c = nullptr;
        cmStep *first = static_cast<cmStep *>(job->getFirstStep(c));
        EXPECT_TRUE(first->stepVars()->_flags & 0x2000) << "marked a distributed copy";
        if (k.priority >= 0) {
            EXPECT_EQ(first->stepVars()->_user_priority, k.priority);
        }
        if (k.user) {
            const bool bob = std::string(k.user) == "bob";
            EXPECT_EQ(std::string(job->_owner.chars()), k.user);
            EXPECT_EQ(std::string(job->credential()->userName().chars()), k.user);
            EXPECT_EQ(job->credential()->uid(), bob ? 4242u : 4141u);
            EXPECT_EQ(job->credential()->flags(), bob ? int(Credential::CRED_MAPPED) : 0);
        }
        job->rel_ref("test");
    }
    for (datum *d : {map, cred}) {
        delete[] d->dptr;
        delete d;
    }
    changed->rel_ref("test");
    mapped->rel_ref("test");
}

// A copy of a job in the two forms it reaches this cluster's negotiator:
// as the main cluster's daemon sends it again (its user, its job number)
// and as this cluster's daemon hands it over (the user its user mapper
// gave, the queue key that daemon drew, here not the job's number).
cmJob *main_copy(const std::string &id) {
    cmJob *job = arriving_job(id, 0x200 | 0x2000, "mainschedd");
    job->credential()->setUserName("alice");
    job->credential()->setUid(4141);
    job->set_number(std::stoi(id.substr(id.rfind('.') + 1)));
    job->_receive_mark |= 0x2;
    return job;
}
cmJob *local_copy(const std::string &id) {
    cmJob *job = arriving_job(id, 0x200 | 0x2000, "mainschedd");
    job->credential()->setUserName("bob");
    job->credential()->setUid(4242);
    job->credential()->setFlags(Credential::CRED_MAPPED);
    job->_owner = "bob";
    job->set_number(2);
    return job;
}

// A first delivery that failed lets the main cluster's copy reach the
// negotiator before this cluster's daemon hands over its own on the
// retry. Whichever came first, the job held is the mapped user's under
// the main cluster's job number, and the credential map sent back gives
// that user to the job a restarted negotiator learns from the main
// cluster.
TEST(JobMaps, ARetriedDeliveryEndsMappedWhicheverCopyCameFirst) {
    cm &p = LocalClusterProcess();
    ordertest::OrderCatcher catcher;
    int n = 40;
    for (const bool main_first : {true, false}) {
        SCOPED_TRACE(main_first ? "the main cluster's copy first" : "this cluster's copy first");
        ordertest::OrderCatcher::clear();
        const std::string id = "127.0.0.91." + std::to_string(++n);
        cmJob *first = main_first ? main_copy(id) : local_copy(id);
        cmJob *second = main_first ? local_copy(id) : main_copy(id);
        second->_receive_mark |= 0x1;  // found in the job tree as it was read
        for (cmJob *j : {first, second}) {
            Vector<cmJob *> jobs(0, 5);
            jobs.insert(j);
            {
                cmtest::UpdateQueuesLock l(p);
                p.process_received_steps(&jobs);
            }
            j->rel_ref("test");
        }
        string sid(id.c_str());
        cmJob *held = p.global_jobpath.find_r(&sid);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(std::string(held->_owner.chars()), "bob");
        EXPECT_EQ(std::string(held->credential()->userName().chars()), "bob");
        EXPECT_EQ(held->credential()->uid(), 4242u);
        EXPECT_EQ(held->number(), n) << "the main cluster's job number, not this daemon's key";
        held->rel_ref("test");

        ASSERT_EQ(g_orders.size(), 1u);
        SendJobMapOutboundTransaction *tx = dynamic_cast<SendJobMapOutboundTransaction *>(g_orders[0]);
        ASSERT_NE(tx, nullptr);
        ASSERT_NE(tx->_second_map, nullptr);
        cmJob *again = arriving_job(id, 0x200, "mainschedd");
        again->credential()->setUserName("alice");
        again->credential()->setUid(4141);
        const std::string slots = map_slots(41503, tx->_job_map, 41504, tx->_second_map);
        CvMemStream in(slots.data(), slots.size());
        in.decode();
        EXPECT_EQ(cm::receiveJobMaps(in, again), 1);
        EXPECT_EQ(std::string(again->_owner.chars()), "bob");
        EXPECT_EQ(std::string(again->credential()->userName().chars()), "bob");
        EXPECT_EQ(again->credential()->flags(), int(Credential::CRED_MAPPED));
        again->rel_ref("test");
        ordertest::OrderCatcher::clear();
    }
}

}  // namespace
