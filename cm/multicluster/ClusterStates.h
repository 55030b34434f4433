// The states of the other clusters of a scale-across set as this central
// manager follows them, and the transactions that change them.
//
// Roles come from the configuration each time (CvCluster::isScaleAcrossMain
// and isScaleAcrossLocal). The MAIN central manager polls every local one
// that is not up (184); a local central manager announces its (re)start
// (185) once it knows MAIN's contact and its shutdown (186); MAIN marks the
// cluster up or down in a thread of its own (cm::markClusterUp,
// cm::markClusterDown, both in ClusterStates.cpp), repairs the arrival
// states of every scale-across step and tells the job queue daemons
// (RefetchJobs 116 on up, ClusterFailure 187 on down).
//
// Outbound transactions, all on stream sockets (bodies in stream order):
//
//   PollingLocalCMOutboundTransaction (184) MAIN -> a local central manager
//     Empty request; reply one int: 1 when the answering cluster is LOCAL.
//     Holds a reference on the cluster. Never retried.
//   LocalCMResetOutboundTransaction (185) LOCAL -> MAIN
//     string: this cluster's name. No reply. Never retried.
//   LocalCMShutdownOutboundTransaction (186) LOCAL -> MAIN
//     string: this cluster's name (filled in when the name given is empty).
//     No reply. Never retried. Its destructor posts the wake-up semaphore
//     it was given, so that the shutdown can wait until it was sent or
//     given up.
//   FirstRemoteCMContactOutboundTransaction (104) -> an inbound job queue
//     daemon of a cluster whose stanza names no central manager
//     (cvapi/process/RemoteCMContact.h). At most one per cluster at a
//     time. Given up (after 6 failed attempts, or refused), it hands the
//     cluster to the cluster-down thread. When it ends with the contact of
//     MAIN known, this (local) central manager announces its start (185).
//   ClusterDownOutboundTx (187) MAIN -> a job queue daemon
//     string: the cluster that went down; Vector of strings: the ids of the
//     daemon's steps concerned. Reply one int, logged. Retried after a
//     failed send up to CLUSTER_FAILURE_RETRIES times (a negative value:
//     without end).
//
// The inbound ends of 184, 185 and 186 are in MetaCmd.h.
#ifndef CM_MULTICLUSTER_CLUSTERSTATES_H
#define CM_MULTICLUSTER_CLUSTERSTATES_H

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/RemoteCMContact.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/Semaphore.h"

class CvMCluster;

class PollingLocalCMOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 184 };
    explicit PollingLocalCMOutboundTransaction(CvMCluster *cluster);  // takes a reference
    ~PollingLocalCMOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

  private:
    CvMCluster *_cluster;
};

class LocalCMResetOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 185 };
    LocalCMResetOutboundTransaction();
    ~LocalCMResetOutboundTransaction() override {}
    int do_command() override;
    int reInit(int failures) override;

    string _cluster_name;
};

class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 186 };
    // `wakeup` (may be null) is posted by the destructor.
    LocalCMShutdownOutboundTransaction(const string &name, Semaphore *wakeup);
    ~LocalCMShutdownOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;

    string _cluster_name;

  private:
    Semaphore *_wakeup;
};

class ClusterDownOutboundTx : public OutboundTransAction {
  public:
    enum { CODE = 187 };
    ClusterDownOutboundTx(const string &cluster, const std::vector<string> &steps);
    ~ClusterDownOutboundTx() override {}
    int do_command() override;
    int reInit(int failures) override;

    string _cluster_name;
    Vector<string> _step_ids;
};

class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
  public:
    FirstRemoteCMContactOutboundTransaction(CvMCluster *target, const string &requester);
    ~FirstRemoteCMContactOutboundTransaction() override;
    void transactionFailed() override;
};

// Asks an inbound job queue daemon of `c` for its central manager's
// contact, unless it is known or a request for `c` is under way.
void cm_request_remote_cm_contact(CvMCluster *c);
// The same for every other cluster of the set (MAIN's start).
void cm_request_remote_cm_contacts();

// Queues `tx` to the central manager of `c` also while `c` is not marked
// up (polls and resets go to clusters that are not up yet): 1 when queued.
int cm_force_queue_cm(CvMCluster *c, OutboundTransAction *tx);

#endif
