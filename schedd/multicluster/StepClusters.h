// The clusters of a scale-across step: LmClusterAttribute, the step's data
// for one cluster, and the step's cluster list (an
// AttributedList<CvMCluster, LmClusterAttribute> held by LmStep, walked
// with LmStep::firstStepCluster / nextStepCluster / clusterAttribute).
//
// LmClusterAttribute fields: the step's machines in that cluster with their
// Status (41502), the cluster it describes (when set: one reference, tag
// "LmClusterAttribute::mCluster(CvMCluster*)"), the step's state there
// (41501; set through 40006: the job queue files keep it under 41501),
// the dispatch time the cluster reported (41505; 0 none), whether its
// resources were received (41506), and two byte blocks the central
// manager sends for the cluster, the job map (41503) and the credential
// map (41504), owned by the attribute (a replaced block is freed whole).
// Every record has the key 0 and matches no key.
//
// References: get_ref/rel_ref of the record are logged
//   "+REF(CVCLUSTERATTRIBUTE): count incremented to %d, label %s.\n"
//   "-REF(CVCLUSTERATTRIBUTE): count decremented to %d, label %s.\n"
// only while both D_REFCOUNT and D_TESSEL are on. The destructor frees
// the job map ("SA: Freeing job map buffer."), then the credential map
// ("SA: Freeing cred map buffer."), drops the cluster, then the machines.
//
// Wire form (encode, by the stream's route flag):
//   0x26000000 (the job queue file): 41501, 41502, 41505, 41506 as
//     variables, then "41503 + block" and "41504 + block" for the blocks
//     present;
//   0x2100001f (a job query): 41502 only;
//   any other: nothing.
#ifndef SCHEDD_MULTICLUSTER_STEPCLUSTERS_H
#define SCHEDD_MULTICLUSTER_STEPCLUSTERS_H

#include <cstdint>

#include "common/AttributedList.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvStream.h"

class LmClusterAttribute : public CvClusterAttribute {
  public:
    LmClusterAttribute() {}
    ~LmClusterAttribute() override;
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    // The cluster this record describes (null clears); holds a reference.
    void mCluster(CvMCluster *cluster);
    CvMCluster *mCluster() const { return cluster; }
    // The context factory's allocator of type 76.
    static Context *createNew() { return new LmClusterAttribute(); }

    int encode(CvStream &s) override;
    int decode(CV_Specification spec, CvStream &s) override;
    Element *fetch(CV_Specification spec) override;
    Element *fetch(const char *name) override { return Context::fetch(name); }
    int insert(CV_Specification spec, Element *value) override;

    // Puts the machine first in the machine list, keeping its Status;
    // false when it is not in the list.
    bool moveMachineToFront(CvMachine *machine);

    // The blocks: taken over (copied bytes), replaced whole; null clears.
    void setJobMap(const char *bytes, int length);
    void setCredentialMap(const char *bytes, int length);
    bool hasJobMap() const { return jobMap != nullptr; }

    AttributedSet<CvMachine, Status> machines;
    CvMCluster *cluster = nullptr;
    int state = 0;
    int resourcesReceived = 0;
    int64_t dispatchTime = 0;
    datum *jobMap = nullptr;
    datum *credentialMap = nullptr;
};

typedef AttributedList<CvMCluster, LmClusterAttribute> StepClusterList;

// Registers LmClusterAttribute as the context factory's type 76.
void cv_register_cluster_attribute();

#endif
