// The negotiator's start order, and the payloads the job queue daemon
// sends down the tree of execution daemons.
//
// 3 "JobStart" and 110 "ScaleAcrossDispatch" (JobStartInboundTransaction),
// from the central manager only (InboundCmTransAction's filter): the step
// id (string), for 110 the cluster list (Vector<string>), then the step,
// decoded into the daemon's own step of that id under the route flag
// 0x32000000 | code. Reply: one int, end of record (1 the step is marked
// Pending and its start order sent; -1 refused). No reply when the step id
// or the cluster list cannot be read.
//
// Payloads (the daemon's subclasses of the library's, installed as their
// factories by the LmDaemon constructor): ScheddJobStartOrder (149),
// ScheddJobCmd (150) and ScheddMasterPort (151), whose reportFailure acts
// on the step when a branch of the tree failed.
#ifndef SCHEDD_DISPATCH_JOBSTART_H
#define SCHEDD_DISPATCH_JOBSTART_H

#include "cvapi/hier/HierarchicalData.h"
#include "schedd/core/CmLink.h"

#include <vector>

class LmStep;
class ScheddStep;

// The machines of a scale-across step by cluster, as its orders go: for
// each cluster of the step with an attribute, in the step's order, the
// indices into the step's machine array of the machines it lists (each
// machine once, with its first cluster); last, with an empty name, the
// machines no cluster lists. Clusters that hold none are left out.
struct ClusterMachines {
    string cluster;
    std::vector<int> machines;
};
std::vector<ClusterMachines> schedd_machines_by_cluster(ScheddStep *step, LmStep *st);

class JobStartInboundTransaction : public InboundCmTransAction {
  public:
    JobStartInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class ScheddJobStartOrder : public JobStartOrder {
  public:
    explicit ScheddJobStartOrder(int first) : JobStartOrder(first), _step(nullptr) {}
    ~ScheddJobStartOrder() override;
    static JobStartOrder *allocScheddJobStartOrder(int first);

    // The base encoding, then the scale-across buffers of the order's
    // cluster when the step keeps them.
    int encode(CvStream &s) override;
    int decode(CV_Specification spec, CvStream &s) override;
    // The tree could not start the step on some machines: the machines
    // below a failed one go back to status 0 and the step is rejected on
    // the first failed machine.
    void reportFailure() override;

    // Takes a reference on the step's job (tag "void
    // ScheddJobStartOrder::setStep(LmStep*)").
    void setStep(LmStep *step);
    string cluster;

  private:
    LmStep *_step;
};

class ScheddJobCmd : public HierJobCmd {
  public:
    static HierJobCmd *allocScheddJobCmd();
    // What the command could not do on a failed machine (by its code).
    void reportFailure() override;
    // A verify sent again after one that reached no execution daemon: how
    // many times it has been sent again (kept here, never sent).
    int verifyAgain = 0;
};

class ScheddMasterPort : public HierMasterPort {
  public:
    static HierMasterPort *allocScheddMasterPort();
    // The step is rejected on the first failed machine.
    void reportFailure() override;
};

// Installs the three allocators as the payload factories.
void schedd_install_hier_payloads();

#endif
