// The execution daemon's command table: exactly these 42 codes and names.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cvapi/process/CommandTable.h"
#include "startd/tx/StartdTransactions.h"

namespace {

TEST(StartdCommandTable, GoldenRows) {
    const std::map<int, std::string> rows = {{3, "JobStart"},
                                             {17, "RmStartdFilesTx"},
                                             {28, "XEvent"},
                                             {31, "queryJobs"},
                                             {35, "ExtendWallClockLimits"},
                                             {45, "DrainStartd"},
                                             {46, "ResumeStartd"},
                                             {47, "FlushStartd"},
                                             {48, "SuspendStartd"},
                                             {50, "VerifyStartdCmd"},
                                             {53, "KillJob"},
                                             {55, "VerifyJob"},
                                             {56, "VacateJob"},
                                             {61, "AcctEventStartd"},
                                             {63, "JobStatus"},
                                             {64, "InitiateExec"},
                                             {67, "CMnotifyStartd"},
                                             {76, "PassOpenSocketStartd"},
                                             {80, "SendContextCmd"},
                                             {82, "DaemonInfoCmd"},
                                             {85, "DrainClass"},
                                             {86, "ResumeClass"},
                                             {88, "SendJobStepCmd"},
                                             {89, "CompleteJob"},
                                             {90, "StepLimitCmd"},
                                             {92, "SwitchTableFailureCmd"},
                                             {93, "CkptUpdate"},
                                             {94, "CkptOrder"},
                                             {95, "JobPreempt"},
                                             {96, "JobResume"},
                                             {97, "QueryKrpStatCmd"},
                                             {103, "HierarchicalMessageCmd"},
                                             {111, "ControlLogging"},
                                             {112, "ControlSavelogs"},
                                             {117, "UserTasksTerminatedTx"},
                                             {129, "AvailableStarterCmd"},
                                             {130, "SpawnParallelTaskManager"},
                                             {156, "MoveSpoolJobsCmd"},
                                             {158, "HierarchicalStatusCmd"},
                                             {160, "HierarchicalAcctCmd"},
                                             {167, "SpawnMpichParallelTaskCmd"},
                                             {170, "Dumplogs"}};
    ASSERT_EQ(rows.size(), 42u);
    CommandTable table;
    startd_fill_command_table(table);
    for (int code = 0; code < 190; code++) {
        auto it = rows.find(code);
        if (it == rows.end()) {
            EXPECT_EQ(table.handler(code), nullptr) << code;
        } else {
            EXPECT_NE(table.handler(code), nullptr) << code;
            EXPECT_STREQ(table.name(code), it->second.c_str()) << code;
        }
    }
}

}  // namespace
