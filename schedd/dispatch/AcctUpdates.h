// Accounting updates from execution daemons, and the master daemon's
// accounting switches.
//
//   60 AcctUpdate: the step id (string), the machine's Status (one element,
//      its dispatch usage inside); reply, only when both arrived, one int (1
//      the step is known here, 0 not), end of record. The usage is taken
//      only from a daemon identity connecting from one of the step's
//      machines, and goes to that machine's status. Served, as 160 is,
//      without the daemon-wide control, under the step's lock.
//  160 HierarchicalAcctCmd: the step id, the per-machine statuses
//      (HierStatusList); reply, only when both arrived, one int (1 applied,
//      -1 step not known or sender refused), end of record. Accepted only
//      from a daemon identity on one of the step's machines; each listed
//      machine of the step takes the record's dispatch usage, machines the
//      step does not have are logged and skipped.
//      Each accepted machine report counts one; once the count reaches the
//      step's number of machines the step's totals are rebuilt
//      (LmStep::recalcUsageTotal) and the count starts again.
//  113 ControlAccounting, 145 ControlReservationAccounting: one element; an
//      integer element 0 clears the job (reservation) accounting bit, any
//      other integer sets it, other elements change nothing; reply int 1,
//      end of record (none when no element arrived). Only from root, the
//      CORV_USER account or the daemon's own user on this machine (the
//      master daemon); others are refused by the filter. Turning accounting
//      on makes the history file object when there is none, so that
//      records are written again at once.
#ifndef SCHEDD_DISPATCH_ACCTUPDATES_H
#define SCHEDD_DISPATCH_ACCTUPDATES_H

#include "cvapi/hier/HierStatusList.h"
#include "cvapi/process/TransAction.h"

class ScheddStep;
class Status;

class AcctUpdateInboundTransaction : public InboundTransAction {
  public:
    AcctUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
};

class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
  public:
    HierarchicalAcctUpdateInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    int do_command() override;

  private:
    string _step_id;
    HierStatusList _list;
};

// The two switches; `bit` is the accounting bit they set and clear.
class AccountingSwitchTransaction : public InboundTransAction {
  public:
    AccountingSwitchTransaction(CvStream *s, Machine *m, int bit, const char *name, const char *what)
        : InboundTransAction(s, m), _bit(bit), _name(name), _what(what) {}
    int commandFilter() override;
    int do_command() override;

  private:
    int _bit;
    const char *_name;  // the class name in the log lines
    const char *_what;  // "accounting", "reservation accounting"
};

class ControlAccountingCommand : public AccountingSwitchTransaction {
  public:
    ControlAccountingCommand(CvStream *s, Machine *m);
};

class ControlReservationAccountingCommand : public AccountingSwitchTransaction {
  public:
    ControlReservationAccountingCommand(CvStream *s, Machine *m);
};

// Applies one machine's received usage to the step (locked by the caller):
// 1 taken (and counted), 0 the step has no status for that machine.
int schedd_take_machine_usage(ScheddStep *step, const string &machine, Status *received);

#endif
