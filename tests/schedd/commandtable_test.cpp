// The job queue daemon's command table, pinned: every code it serves, the
// entry's name and the class that serves it. A change of the protocol shows
// here as a reviewed difference.
#include <set>

#include <gtest/gtest.h>

#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/LogOrders.h"
#include "schedd/core/CmLink.h"
#include "schedd/core/CoreTransactions.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/dispatch/AcctUpdates.h"
#include "schedd/lifecycle/JobArrival.h"
#include "schedd/lifecycle/LifeCycleTransactions.h"
#include "schedd/multicluster/RemoteContact.h"
#include "schedd/multicluster/RemoteTransactions.h"
#include "schedd/records/RecordTransactions.h"

namespace {

// One expected table entry. CommandDriver<Class>::run is a separate function for each class, so
// comparing its address with the registered handler shows which class serves the code.
struct Row {
    int code;
    const char *name;
    CommandHandler handler;
};

// A macro is used because a type cannot be passed as a function argument. The preprocessor splits
// arguments at commas, even inside angle brackets: LogOrder<schedd_peer_is_daemon_account> passes
// as one argument, but a type with two template arguments would need an alias first.
#define ROW(code, name, Class) \
    { code, name, &CommandDriver<Class>::run }

// Rows are looked up by code, so their order has no effect; 104 stands after 133, and 170 before
// 164. One class may serve several codes: JobStartInboundTransaction is listed for 3 and 110,
// SendAllJobsInboundTransaction for 25 and 181, and LogOrder for 111, 112 and 170.
const Row kTable[] = {
    ROW(2, "MachineFailure", MachineFailureInboundTransaction),
    ROW(3, "JobStart", JobStartInboundTransaction),
    ROW(4, "JobFlags", JobFlagsInboundTransaction),
    ROW(5, "JobPrio", JobPrioInboundTransaction),
    ROW(6, "JobRemove", JobRemoveInboundTransaction),
    ROW(25, "SendAllJobs", SendAllJobsInboundTransaction),
    ROW(30, "GetJobid", GetJobidInboundTransaction),
    ROW(31, "Query", QueryInboundTransaction),
    ROW(34, "JobArrived", JobArrivedInboundTransaction),
    ROW(35, "JobModify", JobModifyInboundTransaction),
    ROW(45, "DrainSchedd", DrainInboundTransaction),
    ROW(46, "ResumeSchedd", ResumeInboundTransaction),
    ROW(47, "FlushSchedd", FlushInboundTransaction),
    ROW(49, "GetHistory", GetHistoryInboundTransaction),
    ROW(58, "CopyOutputFilesCmd", CopyOutputFilesInboundTx),
    ROW(59, "SendExecutable", SendExecutableInboundTransaction),
    ROW(60, "AcctUpdate", AcctUpdateInboundTransaction),
    ROW(63, "JobStatus", StatusUpdateInboundTransaction),
    ROW(65, "JobNotRun", JobNotrunInboundTransaction),
    ROW(67, "CM_Notify", CMnotifyInboundTransaction),
    ROW(71, "Purge", ControlInboundTransaction),
    ROW(72, "JobCheck", JobCheckInboundTransaction),
    ROW(81, "SendCredentials", SendCredentialsInboundTransaction),
    ROW(82, "DaemonInfo", DaemonInfoInboundTransaction),
    ROW(88, "SendJobStep", SendJobStepInboundTransaction),
    ROW(89, "CompleteJob", CompleteJobInboundTransaction),
    ROW(93, "CkptUpdate", ScheddCkptUpdateInboundTransaction),
    ROW(94, "CkptOrder", ScheddCkptOrderInboundTransaction),
    ROW(95, "JobPreempt", JobPreemptInboundTransaction),
    ROW(96, "JobResume", JobResumeInboundTransaction),
    ROW(102, "HierarchicalFailureCmd", HierarchicalFailureIn),
    ROW(108, "SendJobMapCmd", SendJobMapInboundTransaction),
    ROW(109, "LocalResourcesTx", LocalResourcesInboundTransaction),
    ROW(110, "ScaleAcrossDispatch", JobStartInboundTransaction),
    ROW(111, "ControlLogging", LogOrder<schedd_peer_is_daemon_account>),
    ROW(112, "ControlSavelogs", LogOrder<schedd_peer_is_daemon_account>),
    ROW(113, "ControlAccounting", ControlAccountingCommand),
    ROW(116, "RefetchJobsTx", RefetchJobsInboundTx),
    ROW(118, "EnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
    ROW(123, "MakeReservationCmd", MakeReservationInboundTransaction),
    ROW(124, "ChangeReservationCmd", ChangeReservationInboundTransaction),
    ROW(125, "RemoveReservationCmd", RemoveReservationInboundTransaction),
    ROW(126, "JobBindCmd", JobBindInboundTransaction),
    ROW(131, "SendAllReservationsCmd", SendAllReservationsInboundTransaction),
    ROW(133, "JobTerminate", JobTerminateInboundTransaction),
    ROW(104, "RemoteCMContact", RemoteCMContactInboundTransaction),
    ROW(135, "RemoteCmd", RemoteCmdInboundTransaction),
    ROW(136, "RemoteReturnCmd", RemoteReturnInboundTransaction),
    ROW(137, "RemoteJobCmd", RemoteJobInboundTransaction),
    ROW(138, "ForwardRemoteJobCmd", ForwardRemoteJobInboundTransaction),
    ROW(139, "RemoteMailCmd", RemoteMailInboundTransaction),
    ROW(141, "QueryMClusterCmd", QueryMClusterCmdInboundTransaction),
    ROW(142, "ScheddRemoteCmd", ScheddRemoteCmdInboundTransaction),
    ROW(143, "MoveJobCmd", MoveJobInboundTransaction),
    ROW(144, "RemoveMovedJobCmd", RemoveMovedJobInboundTransaction),
    ROW(145, "ControlReservationAccounting", ControlReservationAccountingCommand),
    ROW(146, "RemoteCkptUpdate", ScheddRemoteCkptUpdateInboundTransaction),
    ROW(148, "RemoveDuplicateRemoteJobCmd", RemoveDuplicateRemoteJobInboundTransaction),
    ROW(149, "ForwardMailCmd", ForwardMailInboundTransaction),
    ROW(152, "ClearJobQueueKeyCmd", ClearJobQueueKeyInboundTransaction),
    ROW(155, "FairShareOrderCmd", FairShareOrderInboundTransaction),
    ROW(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction),
    ROW(158, "HierarchicalStatusCmd", HierarchicalStatusUpdateInboundTransaction),
    ROW(160, "HierarchicalAcctCmd", HierarchicalAcctUpdateInboundTransaction),
    ROW(170, "Dumplogs", LogOrder<schedd_peer_is_daemon_account>),
    ROW(164, "MpichReadyCmd", MpichReadyInboundTransaction),
    ROW(166, "MpichTerminateStepCmd", MpichTerminateStepInboundTransaction),
    ROW(173, "DistributeJobCmd", DistributeJobInboundTransaction),
    ROW(181, "RemoteSendAllJobs", SendAllJobsInboundTransaction),
    ROW(182, "RemoteEnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
    ROW(187, "ClusterFailure", ClusterFailureInboundTransaction),
};

// The table is checked in both directions. The first loop finds entries that are missing, renamed
// or served by another class; the second finds codes the daemon serves without a row in kTable.
// Adding a command therefore needs a new row and a new count here.
TEST(ScheddCommandTableTest, EveryServedCodeWithItsNameAndClass) {
    LmDaemon d(1);
    // The argument vector has the shape main receives: writable strings, closed by a null pointer
    // that the count of 1 leaves out.
    char prog[] = "Corv_schedd";
    char *argv[] = {prog, nullptr};
    // The table is fetched only after initialize, so what is pinned is the state a started daemon
    // would work with.
    d.initialize(1, argv);
    CommandTable *t = d.commandTable();
    ASSERT_NE(t, nullptr);
    // Pins the number of rows, so a row added or dropped must be matched by a change of this
    // number. The quotient is unsigned, hence the suffix on 71.
    EXPECT_EQ(sizeof kTable / sizeof kTable[0], 71u);
    std::set<int> served;
    for (const Row &r : kTable) {
        const CommandTableEntry *e = t->entry(r.code);
        // Stops the test on a missing entry, because the next lines read through the pointer.
        ASSERT_NE(e, nullptr) << r.code;
        // The name matters besides the handler: codes 3 and 110 share a handler and differ only in
        // being called JobStart and ScaleAcrossDispatch.
        EXPECT_STREQ(e->name.chars(), r.name) << r.code;
        EXPECT_EQ(e->handler, r.handler) << r.code << " " << r.name;
        // Collects the codes that the second loop must leave out.
        served.insert(r.code);
    }
    // Codes other daemons serve have no entry here.
    for (int code = 0; code < 190; ++code) {
        // With 71 distinct codes skipped, 119 of the 190 codes from 0 to 189 remain to be checked.
        // The highest row is 187; a row with a code of 190 or more would need a higher loop bound,
        // or its unserved neighbours would go unchecked.
        if (served.count(code)) continue;
        const CommandTableEntry *e = t->entry(code);
        // A code counts as unserved in either of two forms, no entry at all or an entry without a
        // handler. The null test comes first so that the handler is read only from an existing
        // entry.
        EXPECT_TRUE(e == nullptr || e->handler == nullptr) << code;
    }
}

}  // namespace
