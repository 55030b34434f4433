// The adapter report (120) and the central manager's answer: another
// scheduler type ends the execution daemon, and under BACKFILL another
// preemption support does too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "StartdPoolTest.h"

namespace {

// Runs one daemon per row against the answer the fake collector is set to give. Each row waits for
// the logged comparison first, then checks that the daemon shuts down by itself or stays up until
// the test stops it.
TEST_F(StartdPoolTest, TheCentralManagersSchedulerAndPreemptTypesMustMatchOurs) {
    struct Case {
        const char *name;
        const char *local;  // configuration lines
        // In the logged lines type 0 reads CV_DEFAULT and 1 BACKFILL; preempt 2 reads FULL and 3
        // NO_ADAPTER.
        int cm_type, cm_preempt;
        const char *line;  // logged
        bool ends;
    } cases[] = {
        {"same type, preempt types not compared", "", 0, 3,
         "Central Manager scheduler type, CV_DEFAULT, matches local scheduler type, CV_DEFAULT.", false},
        {"another scheduler type", "", 1, 2,
         "Central Manager scheduler type, BACKFILL, does not match local scheduler type, CV_DEFAULT.", true},
        {"BACKFILL, same preempt type", "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n", 1, 2,
         "Central Manager preempt support type, FULL, matches local preempt support type, FULL.", false},
        {"BACKFILL, another preempt type", "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n", 1, 3,
         "Central Manager preempt support type, NO_ADAPTER, does not match local preempt support type, FULL.",
         true},
    };
    for (const Case &c : cases) {
        // Set before the daemon starts, so its first report already meets this row's answer.
        collector->setSchedulerAnswer(c.cm_type, c.cm_preempt);
        // The daemon may end before its port is seen open.
        writeStartdConfig(c.local);
        pool::Daemon &d =
            pool.start("startd", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitLog(d, c.line)) << c.name << "\n" << pool::read_file(d.log);
        if (c.ends) {
            EXPECT_TRUE(pool::Pool::waitLog(d, "do_command(): Initiating shutdown.")) << c.name;
            EXPECT_TRUE(pool::Pool::waitExit(d, 30000)) << c.name;
        } else {
            // The wait above puts this search after the comparison, not before it.
            EXPECT_EQ(pool::read_file(d.log).find("Initiating shutdown."), std::string::npos) << c.name;
            pool::Pool::stop(d);
        }
        // Rows share one log name: the shutdown line left by the second row would fail the third,
        // which must not contain it.
        unlink(d.log.c_str());
    }
}

}  // namespace
