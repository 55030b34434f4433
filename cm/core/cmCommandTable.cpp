// The negotiator's command table: which transactions it serves, under which
// name each appears in the log, and which class serves it. Codes that share
// a class: 9/175, 11/174, 8/176, 12/177, 10/178, 114/179, 22/180, 31/147
// (the 17x codes are the same reports arriving from a remote cluster).
#include "cm/core/cm.h"
#include "cm/fairshare/FairShareCmd.h"
#include "cm/model/cmStep.h"
#include "cm/tx/ClassQuery.h"
#include "cm/multicluster/MetaCmd.h"
#include "cm/resv/ReservationCmd.h"
#include "cm/tx/CollectorCmd.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include "cm/vq/QueryVelQuon.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/LogOrders.h"

#define CM_ENTRY(code, name, Class) t->setEntry(code, name, &CommandDriver<Class>::run)

void cm::initialize(int argc, char **argv) {
    CvNetProcess::initialize(argc, argv);
    CommandTable *t = commandTable();
    CM_ENTRY(7, "JobNew", JobNewCommand);
    CM_ENTRY(8, "JobRemoved", JobRemovedCommand);
    CM_ENTRY(9, "JobStarted", JobStartedCommand);
    CM_ENTRY(10, "JobCompleted", JobCompletedCommand);
    CM_ENTRY(11, "JobRejected", JobRejectedCommand);
    CM_ENTRY(12, "JobVacated", JobVacatedCommand);
    CM_ENTRY(14, "GetActiveScheddsCmd", GetActiveScheddsInboundTransaction);
    CM_ENTRY(18, "QueryClusters", QueryClusters);
    CM_ENTRY(19, "ScheddInfo", ScheddInfoInboundTransaction);
    CM_ENTRY(20, "StartdInfo", StartdInfoInboundTransaction);
    CM_ENTRY(21, "CleanMachCmd", CleanMachCommand);
    CM_ENTRY(22, "ScheddReset", ScheddResetCommand);
    CM_ENTRY(23, "ScheddInfo", ScheddInfoCommand);
    CM_ENTRY(24, "ScheddShutdown", ScheddShutdownCommand);
    CM_ENTRY(27, "StartdShutdown", StartdShutdownCommand);
    CM_ENTRY(31, "QueryJobs", QueryJobs);
    CM_ENTRY(32, "QueryMachines", QueryMachines);
    CM_ENTRY(35, "ModifyJob", ModifyJobInboundTransaction);
    CM_ENTRY(38, "Prio", PrioCommand);
    CM_ENTRY(39, "Remove", RemoveCommand);
    CM_ENTRY(40, "Hold", HoldCommand);
    CM_ENTRY(41, "OrderUser", OrderUserCommand);
    CM_ENTRY(42, "OrderJob", OrderJobCommand);
    CM_ENTRY(82, "DaemonInfo", DaemonInfoInboundTransaction);
    CM_ENTRY(84, "Start", StartCommand);
    CM_ENTRY(90, "StepLimitCmd", StepLimitInboundTransaction);
    CM_ENTRY(93, "CkptUpdate", CmCkptUpdateInboundTransaction);
    CM_ENTRY(95, "PreemptJob", PreemptJobInboundTransaction);
    CM_ENTRY(98, "PreemptedJob", JobPreemptedInboundTransaction);
    CM_ENTRY(99, "ResumedJob", JobResumedInboundTransaction);
    CM_ENTRY(111, "ControlLogging", LogOrder<cm_peer_is_daemon_account>);
    CM_ENTRY(112, "ControlSavelogs", LogOrder<cm_peer_is_daemon_account>);
    CM_ENTRY(114, "StartingJob", JobStartingInboundTransaction);
    CM_ENTRY(119, "QueryClasses", QueryClassesInboundTransaction);
    CM_ENTRY(120, "SendAllAdapters", SendAllAdaptersInboundTransaction);
    CM_ENTRY(123, "MakeReservation", MakeReservationInboundTransaction);
    CM_ENTRY(124, "ChangeReservation", ChangeReservationInboundTransaction);
    CM_ENTRY(125, "RemoveReservation", RemoveReservationInboundTransaction);
    CM_ENTRY(126, "JobBind", JobBindInboundTransaction);
    CM_ENTRY(127, "QueryReservations", QueryReservationsInboundTransaction);
    CM_ENTRY(132, "ReservationSync", ReservationSyncInboundTransaction);
    CM_ENTRY(134, "RunScheduler", RunSchedulerInboundTransaction);
    CM_ENTRY(143, "MoveJob", MoveJobInboundTransaction);
    CM_ENTRY(147, "QueryJobSchedd", QueryJobs);
    CM_ENTRY(150, "QueryVelQuon", QueryVelQuon);
    CM_ENTRY(153, "sendFairShareData", SendFairShareDataInboundTransaction);
    CM_ENTRY(154, "QueryFairShare", QueryFairShareInboundTransaction);
    CM_ENTRY(155, "FairShareOrder", FairShareOrderInboundTransaction);
    CM_ENTRY(156, "MoveSpoolJobs", MoveSpoolJobsInboundTransaction);
    CM_ENTRY(169, "SendDaemonsRunsHere", SendCMDaemonsRunsHereInboundTransaction);
    CM_ENTRY(170, "Dumplogs", LogOrder<cm_peer_is_daemon_account>);
    CM_ENTRY(171, "RecurringJobArrived", RecurringJobArrivedCommand);
    CM_ENTRY(172, "MetaCmd", MetaInboundTransaction);
    CM_ENTRY(174, "RemoteJobRejected", JobRejectedCommand);
    CM_ENTRY(175, "RemoteJobStarted", JobStartedCommand);
    CM_ENTRY(176, "RemoteJobRemoved", JobRemovedCommand);
    CM_ENTRY(177, "RemoteJobVacated", JobVacatedCommand);
    CM_ENTRY(178, "RemoteJobCompleted", JobCompletedCommand);
    CM_ENTRY(179, "RemoteStartingJob", JobStartingInboundTransaction);
    CM_ENTRY(180, "RemoteScheddReset", ScheddResetCommand);
    CM_ENTRY(183, "DistributeFailCmd", DistributeFailInboundTransaction);
    CM_ENTRY(184, "PollingLocalCMCmd", PollingLocalCMInboundTransaction);
    CM_ENTRY(185, "LocalCMResetCmd", LocalCMResetInboundTransaction);
    CM_ENTRY(186, "LocalCMShutdownCmd", LocalCMShutdownInboundTransaction);
    CM_ENTRY(189, "PowerStatus", PowerStatusInfoInboundTransaction);
}
