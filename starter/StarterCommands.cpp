// The starter's command table (see StarterCommands.h).
#include "starter/StarterCommands.h"

#include "cvapi/process/CommandDriver.h"
#include "starter/tx/JobStepCommand.h"
#include "starter/tx/StarterServed.h"

namespace {

#define ROW(code, name, Class) \
    { code, name, #Class, &CommandDriver<Class>::run }

const StarterCommandRow kRows[] = {
    ROW(75, "Ping", PingInboundTransaction),
    ROW(88, "SendJob", SendJobInboundTransaction),
    ROW(78, "JobLimit", JobLimitInboundTransaction),
    ROW(128, "JobStepCmd", JobStepInboundTransaction),
    ROW(87, "StarterFailure", StartupFailureInboundTransaction),
    ROW(64, "InitiateExecutable", InitiateExecInboundTransaction),
    ROW(31, "QueryJob", QueryJobInboundTransaction),
    ROW(89, "CompleteJob", CompleteJobInboundTransaction),
    ROW(94, "CkptOrder", StarterCkptOrderInboundTransaction),
    ROW(93, "CkptUpdate", StarterCkptUpdateInboundTransaction),
    ROW(95, "JobPreempt", PreemptInboundTransaction),
    ROW(96, "JobResume", UnpreemptInboundTransaction),
    ROW(122, "TaskInstancePidsUpdateCmd", TaskInstancePidsUpdateInboundTransAction),
    ROW(151, "VqJobInfoCmd", VqJobInfoInboundTransaction),
    ROW(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction),
    ROW(163, "SendMasterPortCmd", SendMasterPortInboundTransaction),
    ROW(168, "SendTaskStatusCmd", SendTaskStatusInboundTransaction),
    ROW(188, "VqJobErrorCmd", VqJobErrorInboundTransaction),
};

#undef ROW

}  // namespace

const StarterCommandRow *starter_command_rows(int &count) {
    count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
    return kRows;
}

void starter_fill_command_table(CommandTable &table) {
    for (const StarterCommandRow &r : kRows) table.setEntry(r.code, r.name, r.handler);
}
