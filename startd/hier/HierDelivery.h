// The payloads of hierarchical messages as this daemon delivers them (its
// own subclasses, installed as the library's payload factories by
// Startd::config):
//
//   StartdJobStartOrder  a step to start: queues the local start (157) on
//                        the daemon's own in-process queue and leaves the
//                        delivery's semaphore to it; the scale-across
//                        buffers (111004, 111005) are read while the
//                        order is decoded: the credential map gives the
//                        job the user this cluster runs it as
//   StartdJobCmd         a job command for a step of this node (17, 53,
//                        55, 56, 89, 95, 96, 161)
//   StartdMasterPort     the master port for the step's starter (163)
//
// LocalJobStartTransaction (157): the full job routed into a memory buffer
// through enableRoute, which lets through only this node's share (the
// local machine's status, the nodes that run here), a trimmed job decoded
// from it, the tree data copied into its step, then the same acceptance as
// a direct start order. Delivery status: 1 started (or an order repeated),
// 4 no step / not buffered / not rebuilt, 128 no status for this machine or
// the status not written, 256 another run of the step is active.
#ifndef STARTD_HIER_HIERDELIVERY_H
#define STARTD_HIER_HIERDELIVERY_H

#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/process/TransAction.h"

class HierarchicalCommunique;
class Job;
class StartdStep;

class StartdJobStartOrder : public JobStartOrder {
  public:
    explicit StartdJobStartOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder *allocStartdJobStartOrder(int first);
    int decode(CV_Specification spec, CvStream &s) override;
    void deliver(Semaphore *sem, int &status, HierarchicalCommunique &msg) override;

  private:
    // The job's user id before a credential map gave it this cluster's
    // user (-1: no map applied).
    int _unmapped_uid = -1;
};

class StartdJobCmd : public HierJobCmd {
  public:
    StartdJobCmd() : _step(nullptr) {}
    static HierJobCmd *allocStartdJobCmd();
    void deliver(Semaphore *sem, int &status, HierarchicalCommunique &msg) override;
    // 161: the job queue daemon does not know the step.
    void removeStep();

  private:
    void verifyJob(int &status);
    void vacateJob(int &status);
    void completeJob(int &status);
    void killJob(int &status);
    // 17: the ended step's files go (a run of the same dispatch is vacated).
    void rmStartdFiles();
    // The step's terminated status file.
    string terminatedPath() const;

    StartdStep *_step;  // a job reference while deliver runs
};

class StartdMasterPort : public HierMasterPort {
  public:
    static HierMasterPort *allocStartdMasterPort();
    void deliver(Semaphore *sem, int &status, HierarchicalCommunique &msg) override;
};

class LocalJobStartTransaction : public OutboundTransAction {
  public:
    // Takes a reference on the job; sets the status to 1. `stepId` names
    // the step of the job to start (the job carries all its steps).
    LocalJobStartTransaction(Job *job, const string &stepId, Semaphore *sem, int &status,
                             HierarchicalCommunique &msg, int unmappedUid = -1);
    // Posts the semaphore, drops the jobs.
    ~LocalJobStartTransaction() override;
    using TransAction::enableRoute;
    // The route filter while the full job is buffered.
    int enableRoute(Element *e) override;
    // The filter for the machine named `local`: 1 route the element, 0
    // leave it out.
    static int routesTo(Element *e, const char *local);
    void set_thread_control() override;
    int do_command() override;

  private:
    Semaphore *_sem;
    Job *_job;
    int *_status;
    Job *_trimmed;
    HierarchicalCommunique *_msg;
    string _step_id;
    int _unmapped_uid;
};

void startd_install_hier_payloads();

#endif
