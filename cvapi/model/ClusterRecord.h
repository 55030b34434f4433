// The cluster query's answer (QueryClusters, 18): what the central manager
// tells of the local cluster.
//
//   CvClusterRecord (sub-type 116): the cluster's name, its scheduler type
//   (as a number and as its keyword text), its SCHEDULE_BY_RESOURCES list,
//   its administrators, its negotiator interval, its MACHPRIO and SYSPRIO
//   expressions (as text), its central managers (the
//   first one first) and the one serving, its Vel Quon flags, the machines
//   of its administration file and those marked submit_only, and one
//   CvFloatingResource (sub-type 117: name, total, available) per floating
//   resource, in the configuration's order. Wire form: WIRE_FORM.md.
//
// from_cluster fills a record from the configuration's cluster and the
// amounts its floating resources have in use now; the serving central
// manager is the negotiator's to set (empty while the first one serves).
#ifndef CVAPI_MODEL_CLUSTERRECORD_H
#define CVAPI_MODEL_CLUSTERRECORD_H

#include <cstdint>
#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class CvCluster;

class CvFloatingResource : public Context {
  public:
    CV_FIELDS(CvFloatingResource);
    CvFloatingResource() {}
    CvFloatingResource(const string &name, int64_t total, int64_t available)
        : name(name), total(total), available(available) {}
    int sub_type() const override { return CV_FLOATING_RESOURCE; }
    const char *type_name() const override { return "CvFloatingResource"; }

    string name;
    int64_t total = 0;
    int64_t available = 0;
};

class CvClusterRecord : public Context {
  public:
    CV_FIELDS(CvClusterRecord);
    CvClusterRecord();
    ~CvClusterRecord() override;
    CvClusterRecord(const CvClusterRecord &) = delete;
    CvClusterRecord &operator=(const CvClusterRecord &) = delete;
    int sub_type() const override { return CV_CLUSTER_RECORD; }
    const char *type_name() const override { return "CvClusterRecord"; }

    void from_cluster(CvCluster &cluster);

    // The keyword text of a scheduler type ("CV_DEFAULT", "BACKFILL", "API").
    static const char *scheduler_type_name(int type);

    string name;
    int scheduler_type;
    string scheduler_name;
    Vector<string> schedule_by_resources;
    Vector<string> administrators;
    int negotiator_interval;
    string serving_cm;
    Vector<string> central_managers;
    int vq_support;
    int vq_active;
    Vector<string> machine_list;
    Vector<string> submit_only;
    string machprio;  // the MACHPRIO and SYSPRIO expressions as text ("" without one)
    string sysprio;
    std::vector<CvFloatingResource *> resources;  // owned

    int encodeResources(CvStream &s, const CvField &f);
    int decodeResource(CvStream &s, const CvField &f);
};

#endif
