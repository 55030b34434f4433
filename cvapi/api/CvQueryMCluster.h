// The multi-cluster query (141 to a job queue daemon): the settings of the
// clusters of the daemon's multi-cluster set as the daemon knows them, and
// the version text of the daemon when it serves as a gateway.
//
//   CvQueryMCluster q;
//   q.setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
//   int count, err;
//   for (CvMClusterSettings *c = q.getObjs(CV_DAEMON_SCHEDD, host, &count, &err); c; c = q.nextObj()) ...
//   q.gatewayVersion()
//
// Wire form: the request is the code record and an empty record; the
// answer is one
// record holding the count (an int), then a record of `count`
// CvMClusterSettings objects (sub-type 179) and, from a daemon that sends
// it, its version text (a string element). A count outside 0 ..
// kMaxClusters (a daemon's not-served answer among them) is refused as a
// receive failure; the objects are decoded as
// CvMClusterSettings only. *err as CvQuery::getObjs.
#ifndef CVAPI_API_CVQUERYMCLUSTER_H
#define CVAPI_API_CVQUERYMCLUSTER_H

#include "cvapi/api/CvQuery.h"
#include "cvapi/objects/Context.h"

// One cluster's multi-cluster settings. Texts are empty when not set.
class CvMClusterSettings : public Context {
  public:
    CV_FIELDS(CvMClusterSettings);
    int sub_type() const override { return CV_MCLUSTER_SETTINGS; }
    const char *type_name() const override { return "CvMClusterSettings"; }

    string name;
    int inbound_schedd_port = 0;
    int local = 0;  // the answering daemon's own cluster
    string inbound_hosts, outbound_hosts;
    string include_users, exclude_users, include_groups, exclude_groups, include_classes, exclude_classes;
    int secure_schedd_port = 0;
    string multicluster_security;
    string ssl_cipher_list;
    int allow_scale_across_jobs = 0;
    int main_scale_across_cluster = 0;
};

class CvQueryMCluster : public CvQuery {
  public:
    enum { kMaxClusters = 1024 };
    CvQueryMCluster();
    Element *getObjsElement(int daemon, const char *host, int *count, int *err) override;
    CvMClusterSettings *getObjs(int daemon, const char *host, int *count, int *err);
    CvMClusterSettings *nextObj();
    // The version text of the daemon that answered last ("" without one).
    const string &gatewayVersion() const { return _version; }

  private:
    string _version;
};

#endif
