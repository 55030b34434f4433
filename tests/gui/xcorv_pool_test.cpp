// xcorv against a running one-machine pool (the negotiator, the job queue
// daemon and the execution daemon, jobs owned by a throwaway user): the
// three lookups of the Machines Actions menu, with Messages recorded in the
// front end's log file, and the central manager's lookup once it is gone.
#include "GuiHarness.h"  // before the pool's headers

#include <string>

#include "../pool/RoadPool.h"

namespace {

TEST(PoolFind, MachinesActionsFindTheDaemonsOfThePool) {
    gui::XServer x;
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    pool::ThrowawayUser user;
    if (!user.why.empty()) GTEST_SKIP() << user.why;
    pool::RoadPool p;
    std::string why = p.start(user, "SCHEDULER_TYPE = BACKFILL\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");

    std::string log = gui::artifacts() + "/messages.log";
    unlink(log.c_str());
    gui::Front f(x, p.dir + "/corv.conf", {"-logging", "-logfile", log});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    const std::string text = "*message_area*text";
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Central_Manager"));
    EXPECT_TRUE(f.waitText(text, "Central manager is running on localhost.\n")) << f.text(text);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Scheduler"));
    EXPECT_TRUE(f.waitText(text, "The BACKFILL scheduler is in use.\n")) << f.text(text);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Corv_Clients"));
    EXPECT_TRUE(f.waitText(text, "Corvane Schedd hosts are defined on\n\tlocalhost\n")) << f.text(text);
    f.screenshot("find-entries");

    // The central manager gone: the lookup says it cannot connect.
    pool::Pool::stop(*p.negotiator);
    ASSERT_TRUE(f.pick("*machine_status*menubar.Actions", "*machine_status*Actions_Find_Central_Manager"));
    EXPECT_TRUE(
        f.waitText(text,
                   "XEMSG076 Central manager is defined on localhost. Cannot connect to Corvane Central "
                   "Manager.\n"))
        << f.text(text);
    ASSERT_TRUE(f.waitIdle());
    // The log has what Messages showed after logging started.
    std::string logged = gui::slurp(log);
    for (const char *line : {"Central manager is running on localhost.", "The BACKFILL scheduler is in use.",
                             "\tlocalhost\n", "XEMSG076"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
}

}  // namespace
