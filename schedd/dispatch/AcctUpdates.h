// Accounting from a tree of execution daemons (160): the step id, the list
// of per-machine statuses, each with its dispatch usage, end of record;
// reply one int (1 applied, -1 step not known or sender refused), end of
// record. Accepted only from a daemon identity on one of the step's
// machines; each listed machine of the step takes the record's dispatch
// usage, machines the step does not have are ignored.
#ifndef SCHEDD_DISPATCH_ACCTUPDATES_H
#define SCHEDD_DISPATCH_ACCTUPDATES_H

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/process/TransAction.h"

class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalAcctUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
    HierStatusList _list;
};

#endif
