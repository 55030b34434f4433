// The process's directory of the clusters of its multi-cluster set: one
// CvMCluster record per cluster stanza of the configuration, this
// cluster's own among them.
//
// Built from each configuration that is read (CvConfigTree calls rebuild
// after it installs the configuration). A cluster that stays configured
// keeps its record, so its flags (up, contact known) and its central
// manager queue survive a reread; only its settings and its MAIN and
// scale-across flags are taken again. A cluster that is no longer
// configured leaves the directory; records that steps still hold stay
// valid until their last reference goes.
//
// Each record gets, when the configuration names its central managers,
// the first of them as its contact (CvMCluster::setCMContact, with the
// cluster's central_manager_port) and the flag MC_CONTACT_KNOWN.
//
// The directory is CvMCluster::_locateFcn: a cluster list received on a
// stream resolves to these records.
//
// Lookups answer with one reference for the caller (tag `label`), or null.
// One mutex guards the directory; it is held only inside these calls and
// never while a record's lock is taken.
#ifndef CVAPI_MODEL_CVMCLUSTERDIRECTORY_H
#define CVAPI_MODEL_CVMCLUSTERDIRECTORY_H

#include <vector>

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

class CvCluster;
class CvMachine;
class CvMCluster;

class CvMClusterDirectory {
  public:
    // Makes the directory what `c` configures (null or no cluster stanza:
    // empty).
    static void rebuild(const CvCluster *c);
    // The record of that name (any cluster of the set, this one included).
    static CvMCluster *find(const string &name, const char *label);
    static CvMCluster *local(const char *label);
    static CvMCluster *main(const char *label);
    // Every record, in the configuration's order, one reference each.
    static void members(std::vector<CvMCluster *> &out, const char *label);
    static void release(std::vector<CvMCluster *> &list, const char *label);
};

// The job queue daemons of this cluster that send jobs to `cluster` (the
// local stanza's outbound_hosts that serve it): 0 with them in `schedds`;
// 1 without a multi-cluster configuration (or with multi-cluster
// processing switched off), 2 when `cluster` is not a
// configured cluster, 3 when no outbound host serves it (`schedds` is then
// left empty). Every machine added carries one reference for the caller
// (cv_release_machines).
int getLocalOutboundScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds);
// The job queue daemons of cluster `cluster` that take jobs from this one
// (its stanza's inbound_hosts that serve this cluster): 0 with them in
// `schedds`; otherwise non-zero with the reason in `text`: 1 without a
// multi-cluster configuration (or switched off), 2 when `cluster` is not configured, 3 when
// it has no inbound host for this cluster.
int getRemoteInboundScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds, string &text);
void cv_release_machines(SimpleVector<CvMachine *> &machines, const char *label);
// The job queue daemons of cluster `cluster` that another cluster's daemon
// may reach (its gateways: the inbound hosts serving this cluster, then
// its other outbound and inbound hosts), each once: 0 with them in
// `schedds`, otherwise non-zero as getRemoteInboundScheddList (with the
// reason in *text when text is not null).
int getRemoteScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds, string *text = nullptr);

// The local stanza's lists for jobs sent in from other clusters: 0 when
// `job` may be taken in, non-zero with the reason in `message` (it
// replaces what the message held). The owner (its credential's user),
// its group, and every step's class.
class Job;
int checkClusterUserExcludeInclude(Job *job, string &message);
int checkClusterGroupExcludeInclude(Job *job, string &message);
int checkClusterClassExcludeInclude(Job *job, string &message);

// 1 when `name` is this cluster's name (the stanza with local = true).
int isThisMyLocalCluster(const string &name);
// This machine's roles in the set (its host name against the
// configuration): an inbound job queue daemon of this cluster for jobs of
// `cluster`, an outbound one towards it, and a gateway (listed in the local
// stanza's inbound_hosts or outbound_hosts at all).
int amIInboundMachine(const string &cluster);
int amIOutboundMachine(const string &cluster);
int amIGatewayMachine();
// 1 when `host` is a central manager of a configured cluster other than
// this one.
int isRemoteCentralManager(const string &host);

#endif
