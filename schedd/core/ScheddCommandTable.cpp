// The job queue daemon's command table: every transaction code it serves,
// the entry's name and the class that serves it. Filled once by
// initialize; nothing changes it afterwards.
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

#define ENTRY(code, name, Class) t->setEntry(code, name, &CommandDriver<Class>::run)

void LmDaemon::initialize(int argc, char **argv) {
    CvNetProcess::initialize(argc, argv);
    CommandTable *t = commandTable();
    // Core and store.
    ENTRY(45, "DrainSchedd", DrainInboundTransaction);
    ENTRY(46, "ResumeSchedd", ResumeInboundTransaction);
    ENTRY(47, "FlushSchedd", FlushInboundTransaction);
    ENTRY(67, "CM_Notify", CMnotifyInboundTransaction);
    ENTRY(82, "DaemonInfo", DaemonInfoInboundTransaction);
    ENTRY(118, "EnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction);
    ENTRY(152, "ClearJobQueueKeyCmd", ClearJobQueueKeyInboundTransaction);
    ENTRY(182, "RemoteEnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction);
    // Job life cycle.
    ENTRY(2, "MachineFailure", MachineFailureInboundTransaction);
    ENTRY(3, "JobStart", JobStartInboundTransaction);
    ENTRY(30, "GetJobid", GetJobidInboundTransaction);
    ENTRY(34, "JobArrived", JobArrivedInboundTransaction);
    ENTRY(59, "SendExecutable", SendExecutableInboundTransaction);
    ENTRY(63, "JobStatus", StatusUpdateInboundTransaction);
    ENTRY(81, "SendCredentials", SendCredentialsInboundTransaction);
    ENTRY(88, "SendJobStep", SendJobStepInboundTransaction);
    ENTRY(89, "CompleteJob", CompleteJobInboundTransaction);
    ENTRY(108, "SendJobMapCmd", SendJobMapInboundTransaction);
    ENTRY(109, "LocalResourcesTx", LocalResourcesInboundTransaction);
    ENTRY(110, "ScaleAcrossDispatch", JobStartInboundTransaction);
    ENTRY(158, "HierarchicalStatusCmd", HierarchicalStatusUpdateInboundTransaction);
    ENTRY(164, "MpichReadyCmd", MpichReadyInboundTransaction);
    ENTRY(166, "MpichTerminateStepCmd", MpichTerminateStepInboundTransaction);
    // Job control and records.
    ENTRY(4, "JobFlags", JobFlagsInboundTransaction);
    ENTRY(5, "JobPrio", JobPrioInboundTransaction);
    ENTRY(6, "JobRemove", JobRemoveInboundTransaction);
    ENTRY(25, "SendAllJobs", SendAllJobsInboundTransaction);
    ENTRY(31, "Query", QueryInboundTransaction);
    ENTRY(35, "JobModify", JobModifyInboundTransaction);
    ENTRY(49, "GetHistory", GetHistoryInboundTransaction);
    ENTRY(60, "AcctUpdate", AcctUpdateInboundTransaction);
    ENTRY(65, "JobNotRun", JobNotrunInboundTransaction);
    ENTRY(71, "Purge", ControlInboundTransaction);
    ENTRY(72, "JobCheck", JobCheckInboundTransaction);
    ENTRY(93, "CkptUpdate", ScheddCkptUpdateInboundTransaction);
    ENTRY(94, "CkptOrder", ScheddCkptOrderInboundTransaction);
    ENTRY(95, "JobPreempt", JobPreemptInboundTransaction);
    ENTRY(96, "JobResume", JobResumeInboundTransaction);
    ENTRY(111, "ControlLogging", LogOrder<schedd_peer_is_daemon_account>);
    ENTRY(112, "ControlSavelogs", LogOrder<schedd_peer_is_daemon_account>);
    ENTRY(113, "ControlAccounting", ControlAccountingCommand);
    ENTRY(116, "RefetchJobsTx", RefetchJobsInboundTx);
    ENTRY(123, "MakeReservationCmd", MakeReservationInboundTransaction);
    ENTRY(124, "ChangeReservationCmd", ChangeReservationInboundTransaction);
    ENTRY(125, "RemoveReservationCmd", RemoveReservationInboundTransaction);
    ENTRY(126, "JobBindCmd", JobBindInboundTransaction);
    ENTRY(131, "SendAllReservationsCmd", SendAllReservationsInboundTransaction);
    ENTRY(133, "JobTerminate", JobTerminateInboundTransaction);
    ENTRY(145, "ControlReservationAccounting", ControlReservationAccountingCommand);
    ENTRY(146, "RemoteCkptUpdate", ScheddRemoteCkptUpdateInboundTransaction);
    ENTRY(155, "FairShareOrderCmd", FairShareOrderInboundTransaction);
    ENTRY(156, "MoveSpoolJobsCmd", MoveSpoolJobsInboundTransaction);
    ENTRY(160, "HierarchicalAcctCmd", HierarchicalAcctUpdateInboundTransaction);
    ENTRY(170, "Dumplogs", LogOrder<schedd_peer_is_daemon_account>);
    ENTRY(181, "RemoteSendAllJobs", SendAllJobsInboundTransaction);
    // Multi-cluster.
    ENTRY(58, "CopyOutputFilesCmd", CopyOutputFilesInboundTx);
    ENTRY(104, "RemoteCMContact", RemoteCMContactInboundTransaction);
    ENTRY(135, "RemoteCmd", RemoteCmdInboundTransaction);
    ENTRY(136, "RemoteReturnCmd", RemoteReturnInboundTransaction);
    ENTRY(137, "RemoteJobCmd", RemoteJobInboundTransaction);
    ENTRY(138, "ForwardRemoteJobCmd", ForwardRemoteJobInboundTransaction);
    ENTRY(139, "RemoteMailCmd", RemoteMailInboundTransaction);
    ENTRY(141, "QueryMClusterCmd", QueryMClusterCmdInboundTransaction);
    ENTRY(142, "ScheddRemoteCmd", ScheddRemoteCmdInboundTransaction);
    ENTRY(143, "MoveJobCmd", MoveJobInboundTransaction);
    ENTRY(144, "RemoveMovedJobCmd", RemoveMovedJobInboundTransaction);
    ENTRY(148, "RemoveDuplicateRemoteJobCmd", RemoveDuplicateRemoteJobInboundTransaction);
    ENTRY(149, "ForwardMailCmd", ForwardMailInboundTransaction);
    ENTRY(173, "DistributeJobCmd", DistributeJobInboundTransaction);
    ENTRY(187, "ClusterFailure", ClusterFailureInboundTransaction);
    // The library's.
    ENTRY(102, "HierarchicalFailureCmd", HierarchicalFailureIn);
}
