// The transactions another cluster may send (see RemoteCodes.h).
#include "cvapi/process/RemoteCodes.h"

#include "cvapi/process/TransAction.h"

const CvRemoteCode cv_remote_codes[] = {
    // The central managers of a scale-across set.
    {CV_KIND_CM, 172, "MetaCmd"},
    {CV_KIND_CM, 184, "PollingLocalCMCmd"},
    {CV_KIND_CM, 185, "LocalCMResetCmd"},
    {CV_KIND_CM, 186, "LocalCMShutdownCmd"},
    // The main cluster's job queue daemon asking a local central manager
    // to fetch its scale-across jobs again.
    {CV_KIND_CM, 180, "RemoteScheddReset"},
    // The main cluster's job queue daemon reporting the states of the
    // steps it distributed to a local cluster.
    {CV_KIND_CM, 174, "RemoteJobRejected"},
    {CV_KIND_CM, 175, "RemoteJobStarted"},
    {CV_KIND_CM, 176, "RemoteJobRemoved"},
    {CV_KIND_CM, 177, "RemoteJobVacated"},
    {CV_KIND_CM, 178, "RemoteJobCompleted"},
    {CV_KIND_CM, 179, "RemoteStartingJob"},
    // The gateway job queue daemons: a user's command for the other
    // cluster, and the answers that come back.
    {CV_KIND_SCHEDD, 142, "ScheddRemoteCmd"},
    {CV_KIND_SCHEDD, 136, "RemoteReturnCmd"},
    // A cluster that learns its peer's central manager from the gateway.
    {CV_KIND_SCHEDD, 104, "RemoteCMContact"},
    // Jobs sent to another cluster, their output files coming home, mail
    // for a user of this cluster, and a central manager of the set asking
    // for the scale-across jobs that have a part in its cluster.
    {CV_KIND_SCHEDD, 137, "RemoteJobCmd"},
    {CV_KIND_SCHEDD, 58, "CopyOutputFilesCmd"},
    {CV_KIND_SCHEDD, 139, "RemoteMailCmd"},
    {CV_KIND_SCHEDD, 181, "RemoteSendAllJobs"},
    {CV_KIND_SCHEDD, 182, "RemoteEnableNegotiatorQueue"},
    // A local central manager's job map of a distributed copy it changed.
    {CV_KIND_SCHEDD, 108, "SendJobMap"},
    {CV_KIND_NONE, 0, nullptr},
};

int cv_remote_code(int receiver, int code) {
    for (const CvRemoteCode *r = cv_remote_codes; r->code != 0; ++r)
        if (r->receiver == receiver && r->code == code) return 1;
    return 0;
}
