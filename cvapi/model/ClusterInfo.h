// ClusterInfo: the routing record of a job that is to run in another
// cluster of the multi-cluster set (a job of this cluster has none).
//
// Fields: the request kind (0 a submission, 1 a move); the metric request
// flag (the job asks that an exit choose its cluster among the requested
// ones) and, for such a request, whether a failure answers as a move (143)
// rather than a submission (34); the requested clusters (the first is the
// destination); the scheduling, submitting and sending clusters; the user
// recorded for a move; the outbound and inbound job queue daemons the job
// passed and the inbound daemon that took it in; the port on the
// submitting host where the submitting command waits for return data (0:
// it waits for none); the host of the outbound daemon that handed the job
// to this cluster; and, for a move, the daemon that owned the job before
// it (which removes its copy once the other cluster took the job) and the
// host where the moving command waits (its answers go there, not to the
// submitting host); and the job's identity as the daemon that sent it to
// another cluster knows it (the date and count of its arrival there and a
// check sum of its job command file), by which a receiver recognises a job
// it took in before.
//
// Wire form: an object of sub-type 230 with fields 170001-170016 (see
// WIRE_FORM.md; 170013-170016 only when set), carried by the job as field
// 22050 when present.
#ifndef CVAPI_MODEL_CLUSTERINFO_H
#define CVAPI_MODEL_CLUSTERINFO_H

#include "common/Vector.h"
#include "cvapi/objects/Context.h"

class ClusterInfo : public Context {
  public:
    CV_FIELDS(ClusterInfo);

    ClusterInfo() {}
    ~ClusterInfo() override {}

    int sub_type() const override { return CV_CLUSTER_INFO; }
    const char *type_name() const override { return "ClusterInfo"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }

    // The destination: the first requested cluster ("" when none).
    string destination() const { return _requested_clusters.size() > 0 ? _requested_clusters[0] : string(); }

    int _request_kind = 0;
    int _metric_request = 0;
    int _metric_reply_move = 0;
    Vector<string> _requested_clusters{0, 5};
    string _scheduling_cluster;
    string _submitting_cluster;
    string _sending_cluster;
    string _move_user;
    Vector<string> _outbound_schedds{0, 5};
    Vector<string> _inbound_schedds{0, 5};
    string _inbound_host;
    int _return_port = 0;
    string _sending_host;
    string _home_schedd;
    string _return_host;   // "": the submitting host
    string _job_identity;  // "": not sent by a daemon that gives one
};

#endif
