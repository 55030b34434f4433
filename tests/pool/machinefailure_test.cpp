// The central manager's machine-failure order (2) at a running
// Corv_schedd: the answer for a step it does not know and for a machine
// that is not the step's, from the central manager (this pool's machine).
#include "DaemonConnection.h"
#include "ScheddPool.h"
#include "cvapi/objects/Element.h"

namespace {

TEST(MachineFailurePool, AnswersFromARunningDaemon)
{
    pool::ScheddPool pool;
    std::string why = pool.startMunge();
    if (!why.empty())
        GTEST_SKIP() << "munged is not available: " << why;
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
        CvMemStream body;
        body.encode();
        Element *id = Element::allocate_string(c.step.c_str());
        SimpleVector<string> names;
        for (const std::string &m : c.machines)
            names.insert(string(m.c_str()));
        Element *list = Element::allocate_array(55, names);
        ASSERT_TRUE(Element::route_encode(body, id) && Element::route_encode(body, list));
        Element::free_elem(id);
        Element::free_elem(list);
        ASSERT_TRUE(conn.send(2, std::string(body.data(), body.size()))) << c.step;
        int answer = -99;
        ASSERT_TRUE(conn.readInt(answer)) << c.step;
        EXPECT_EQ(answer, c.answer) << c.step;
        EXPECT_TRUE(pool::Pool::waitLog(*d, c.line, 5000)) << c.line;
    }
}

}  // namespace
