// Step status from the execution daemons.
//
// 63 "JobStatus" (StatusUpdateInboundTransaction), from one execution
// daemon: step id (string), dispatch time (int, 0 when the sender has
// none), the Status (one element), end of record, then an empty record.
// 158 "HierarchicalStatusCmd" (HierarchicalStatusUpdateInboundTransaction),
// from the top of a tree of execution daemons or from a node whose parent
// failed: step id, dispatch time, the statuses (a HierStatusList), end of
// record, then a second record, empty for one step, else the further steps'
// lists (cv_route_more_step_statuses).
// Reply to both: one int per step (1 the step and its dispatch are known,
// else -1), end of record; nothing when the request cannot be read. The
// reply goes out before the steps are locked; a 158 then applies its lists
// in their order.
//
// Who may send them: a daemon identity (root, CORV_USER, this daemon's user)
// on one of the step's machines; any other peer gets -1 and changes
// nothing. Both run without the daemon-wide thread control.
//
// What a status does to the step: LmDaemon::jobStatusCommand and
// LmDaemon::updateJobStatus (one handler per step state, in
// StatusUpdates.cpp).
#ifndef SCHEDD_DISPATCH_STATUSUPDATES_H
#define SCHEDD_DISPATCH_STATUSUPDATES_H

#include <cstdint>
#include <vector>

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/process/TransAction.h"

class LmStep;
class ScheddStep;
class Status;

class StatusUpdateInboundTransaction : public InboundTransAction {
  public:
    StatusUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    ~StatusUpdateInboundTransaction() override;
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
    int _dispatch = 0;
    Status *_status = nullptr;
};

// The machine runs an instance of the step's master task (on any node of
// the task, on any of the node's machines).
bool runsMasterTask(LmStep *step, const char *machine);

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalStatusUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    ~HierarchicalStatusUpdateInboundTransaction() override;
    void set_thread_control() override;
    int do_command() override;
    // Tells the reporting machines to drop a step this daemon does not
    // know (hierarchical command 161).
    void stepNotFound(const HierStepStatuses &list);

  private:
    // The answer to one step's list (1 or -1); `step` gets the found step
    // with a reference (or null), `missing` 1 when the step or its dispatch
    // is not known.
    int check(const HierStepStatuses &list, ScheddStep *&step, int &missing);
    // Applies one accepted list to its step, machine by machine.
    void apply(const HierStepStatuses &list, ScheddStep *step);

    HierStepStatuses _first;
    std::vector<HierStepStatuses *> _more;  // owned
};

#endif
