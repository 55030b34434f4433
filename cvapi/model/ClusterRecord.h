// The cluster query's answer (QueryClusters, 18): what the central manager
// tells of the local cluster.
//
//   CvClusterRecord (sub-type 116): the cluster's name, its scheduler type,
//   its SCHEDULE_BY_RESOURCES list, its administrators, and one
//   CvFloatingResource (sub-type 117: name, total, available) per floating
//   resource, in the configuration's order. Wire form: WIRE_FORM.md.
//
// from_cluster fills a record from the configuration's cluster and the
// amounts its floating resources have in use now.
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

    string name;
    int scheduler_type;
    Vector<string> schedule_by_resources;
    Vector<string> administrators;
    std::vector<CvFloatingResource *> resources;  // owned

    int encodeResources(CvStream &s, const CvField &f);
    int decodeResource(CvStream &s, const CvField &f);
};

#endif
