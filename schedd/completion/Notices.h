// Notices of the job queue daemon about the end of steps and jobs.
//
// 171 RecurringJobArrivedOutboundTransaction -> the negotiator: a job whose
//     steps all ended and that stays for its reservation's next occurrence:
//     the job (one element, under the route flag), the integer element 9 and
//     an end of record; the answer is one record with two ints, the binding
//     id (the steps' new reservation id is "<id up to its last r>r.<binding
//     id>") and an acknowledgement. Retried 5 times, then the daemon resets
//     its central manager.
// 29  KyvEventOutboundTransaction (orders/StepOrders.h) -> the interactive
//     process of an interactive job, queued to the job's submitting host and
//     reply port. APINotifyOutboundTransaction is the same
//     notice sent when the job's client is told of a removal; once it is
//     done the step's machine that the client ran on is forced removed.
#ifndef SCHEDD_COMPLETION_NOTICES_H
#define SCHEDD_COMPLETION_NOTICES_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "schedd/orders/StepOrders.h"

class LmDaemon;
class LmJob;
class ScheddJob;
class ScheddStep;

class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRIES = 5 };
    RecurringJobArrivedOutboundTransaction(LmJob *job, ScheddJob *sj);
    ~RecurringJobArrivedOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    // The reservation id a step takes from the binding id.
    static string newReservationId(const string &old, int binding);

  private:
    LmJob *_job;
    ScheddJob *_sj;  // one reference
};

class APINotifyOutboundTransaction : public KyvEventOutboundTransaction {
  public:
    APINotifyOutboundTransaction(ScheddStep *step, LmDaemon &daemon, const string &machine)
        : KyvEventOutboundTransaction(step, daemon), _machine(machine) {}
    ~APINotifyOutboundTransaction() override;

  private:
    string _machine;  // the host the notice was queued to
};

#endif
