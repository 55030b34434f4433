// Notices of the job queue daemon about the end of steps and jobs.
//
// 171 RecurringJobArrivedOutboundTransaction -> the negotiator: a job whose
//     steps all ended and that stays for its reservation's next occurrence:
//     the job (one element, under the route flag), the integer element 9 and
//     an end of record; the answer is one record with two ints, the binding
//     id (the steps' new reservation id is "<id up to its last r>r.<binding
//     id>") and an acknowledgement. Retried 5 times, then the daemon resets
//     its central manager.
// 29  KyvEventOutboundTransaction -> the interactive process of an
//     interactive job, at the job's submitting host and reply port: the job
//     id, the step id and the step (one element under the route flag
//     0x2800001d), an end of record; the answer is one int, not used.
//     Retried twice, then given up. APINotifyOutboundTransaction is the same
//     notice sent when the job's client is told of a removal; once it is
//     done the step's machine that the client ran on is forced removed.
#ifndef SCHEDD_COMPLETION_NOTICES_H
#define SCHEDD_COMPLETION_NOTICES_H

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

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

class KyvEventOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRIES = 2 };
    // Holds references on the step and its job.
    explicit KyvEventOutboundTransaction(ScheddStep *step);
    ~KyvEventOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    ScheddStep *step() const { return _step; }

  protected:
    ScheddStep *_step;
    ScheddJob *_sj;
    int _failures;
};

class APINotifyOutboundTransaction : public KyvEventOutboundTransaction {
  public:
    APINotifyOutboundTransaction(ScheddStep *step, const string &machine)
        : KyvEventOutboundTransaction(step), _machine(machine) {}
    ~APINotifyOutboundTransaction() override;

  private:
    string _machine;  // the host the notice was queued to
};

#endif
