// The starter's command table, pinned: a change of the protocol shows up
// here as a reviewed diff.
#include <gtest/gtest.h>

#include <string>

#include "cvapi/process/CommandTable.h"
#include "starter/StarterCommands.h"

namespace {

// Pins the starter's commands in two passes. The first compares the rows from
// starter_command_rows, one by one and in order, with a literal list of code, name and class name.
// The second fills a CommandTable and counts the codes that have a handler, which catches a
// command added outside the rows.
TEST(StarterCommandTable, EighteenRowsInTheirOrder) {
    const struct {
        int code;
        const char *name;
        const char *cls;
    } want[] = {
        {75, "Ping", "PingInboundTransaction"},
        {88, "SendJob", "SendJobInboundTransaction"},
        {78, "JobLimit", "JobLimitInboundTransaction"},
        {128, "JobStepCmd", "JobStepInboundTransaction"},
        {87, "StarterFailure", "StartupFailureInboundTransaction"},
        {64, "InitiateExecutable", "InitiateExecInboundTransaction"},
        {31, "QueryJob", "QueryJobInboundTransaction"},
        {89, "CompleteJob", "CompleteJobInboundTransaction"},
        {94, "CkptOrder", "StarterCkptOrderInboundTransaction"},
        {93, "CkptUpdate", "StarterCkptUpdateInboundTransaction"},
        {95, "JobPreempt", "PreemptInboundTransaction"},
        {96, "JobResume", "UnpreemptInboundTransaction"},
        {122, "TaskInstancePidsUpdateCmd", "TaskInstancePidsUpdateInboundTransAction"},
        {151, "VqJobInfoCmd", "VqJobInfoInboundTransaction"},
        {156, "MoveSpoolJobsCmd", "MoveSpoolJobsInboundTransaction"},
        {163, "SendMasterPortCmd", "SendMasterPortInboundTransaction"},
        {168, "SendTaskStatusCmd", "SendTaskStatusInboundTransaction"},
        {188, "VqJobErrorCmd", "VqJobErrorInboundTransaction"},
    };
    int n = 0;
    const StarterCommandRow *rows = starter_command_rows(n);
    // Has to end the test on a mismatch, since the loop indexes `want` by n and would run past its
    // end with more rows.
    ASSERT_EQ(18, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(want[i].code, rows[i].code) << i;
        EXPECT_STREQ(want[i].name, rows[i].name) << i;
        EXPECT_STREQ(want[i].cls, rows[i].className) << i;
    }
    CommandTable table;
    starter_fill_command_table(table);
    int served = 0;
    // Each code counts once, so two rows sharing a code would bring the total below 18.
    for (int code = 0; code < CommandTable::NUM_COMMANDS; ++code)
        if (table.handler(code)) ++served;
    EXPECT_EQ(18, served) << "no code beyond the 18 is served";
    // The table is indexed by command code, not by row: 128 is the fourth row.
    EXPECT_STREQ("JobStepCmd", table.entry(128)->name.chars());
}

}  // namespace
