// On a local cluster of a scale-across set, a job whose steps the main
// cluster distributed here is answered with its job maps (SendJobMap, 108)
// once the negotiator thread has filed it; other jobs are not.
#include "cm/multicluster/JobMap.h"
#include "cm/tx/ScheddOrders.h"
#include "tests/cm/cm_testutil.h"
#include "tests/cm/steporders_testutil.h"

namespace {

std::vector<OutboundTransAction *> &g_orders = ordertest::OrderCatcher::orders();

cm &LocalClusterProcess()
{
    static cm *p = [] {
        static cmtest::TempDir d("cm-jobmap");
        EXPECT_TRUE(cmtest::configureIn(d.path,
                                        std::string(cmtest::kDefaultStanzas) +
                                            "batch: type = class\n"
                                            "east: type = cluster\n    local = true\n"
                                            "west: type = cluster\n    main_scale_across_cluster = true\n"));
        return cmtest::newProcess();
    }();
    return *p;
}

// A job of one step with the step-variable flags, from daemon `host`.
cmJob *arriving_job(const std::string &id, int flags, const std::string &host)
{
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

TEST(JobMaps, ADistributedJobIsAnsweredWithItsMaps)
{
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
        }
        ordertest::OrderCatcher::clear();
        job->rel_ref("test");
    }
}

}  // namespace
