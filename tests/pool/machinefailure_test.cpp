// The central manager's machine-failure order (2) at a running
// Corv_schedd: the answer for a step it does not know and for a machine
// that is not the step's, from the central manager (this pool's machine);
// and who may send it on the scale-across main cluster.
#include "tests/support/DaemonConnection.h"
#include "ScheddPool.h"
#include "cvapi/objects/Element.h"

namespace {

// The order's body: the step id and the failed machines.
std::string failure_body(const std::string &step, const std::vector<std::string> &machines) {
    CvMemStream body;
    body.encode();
    Element *id = Element::allocate_string(step.c_str());
    SimpleVector<string> names;
    for (const std::string &m : machines) names.insert(string(m.c_str()));
    Element *list = Element::allocate_array(55, names);
    EXPECT_TRUE(Element::route_encode(body, id) && Element::route_encode(body, list));
    Element::free_elem(id);
    Element::free_elem(list);
    return std::string(body.data(), body.size());
}

TEST(MachineFailurePool, AnswersFromARunningDaemon) {
    pool::ScheddPool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeScheddConfig();
    pool::Daemon *d = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(d, nullptr);
    auto o = submit::submit_job(pool.scheddPort(), 1);
    ASSERT_EQ(o->arrived, 1);
    std::string step = o->host + "." + std::to_string(o->jobid) + ".0";
    struct Case {
        std::string step;
        std::vector<std::string> machines;
        int answer;
        const char *line;
    } cases[] = {
        {"nosuch.1.0", {"m1"}, -1, "MACH_FAILURE: Could not find corresponding ScheddStep for nosuch.1.0."},
        {step, {"elsewhere"}, -1, "is not allocated to job step"},
    };
    for (const Case &c : cases) {
        pool::DaemonConnection conn(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(conn.send(2, failure_body(c.step, c.machines))) << c.step;
        int answer = -99;
        ASSERT_TRUE(conn.readInt(answer)) << c.step;
        EXPECT_EQ(answer, c.answer) << c.step;
        EXPECT_TRUE(pool::Pool::waitLog(*d, c.line, 5000)) << c.line;
    }
}

// A daemon with no central manager of its own, in a set of two clusters:
// on the main cluster the other cluster's negotiator may send 2, a machine
// that is no cluster's central manager may not; off the main cluster not
// even the other cluster's negotiator may.
TEST(MachineFailurePool, OnTheMainClusterOnlyTheConfiguredClustersNegotiatorsMaySend) {
    struct Case {
        const char *what;
        bool main;
        bool west_cm_here;  // west's central manager is this machine
        bool served;
    } cases[] = {
        {"main cluster, west's negotiator", true, true, true},
        {"main cluster, no cluster's negotiator", true, false, false},
        {"not the main cluster, west's negotiator", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pool::ScheddPool pool;
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.writeScheddConfig("", false);
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        admin += "main: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n";
        if (c.main) admin += "    main_scale_across_cluster = true\n";
        admin += "west: type = cluster\n    allow_scale_across_jobs = true\n    central_managers = " +
                 std::string(c.west_cm_here ? pool.host : "192.0.2.10") + "\n";
        pool::write_file(pool.dir + "/corv.admin", admin);
        pool::Daemon *d = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
        ASSERT_NE(d, nullptr);
        pool::DaemonConnection conn(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_CM);
        ASSERT_TRUE(conn.send(2, failure_body("nosuch.1.0", {"m1"})));
        int answer = -99;
        if (c.served) {
            ASSERT_TRUE(conn.readInt(answer));
            EXPECT_EQ(answer, -1);
            EXPECT_TRUE(pool::Pool::waitLog(
                *d, "MACH_FAILURE: Could not find corresponding ScheddStep for nosuch.1.0.", 5000));
        } else {
            EXPECT_FALSE(conn.readInt(answer));
            EXPECT_TRUE(pool::Pool::waitLog(*d, "refused: the peer is not the central manager", 5000));
            EXPECT_EQ(pool::read_file(d->log).find("MACH_FAILURE:"), std::string::npos);
        }
    }
}

}  // namespace
