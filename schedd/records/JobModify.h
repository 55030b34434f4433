// The central manager's forward of a cvmodify change (35 JobModify): one
// CvModifyParms record (operation codes, values, step ids) and the end of
// the record; nothing is answered. Only the configured central manager may
// send it (InboundCmTransAction).
//
// Each operation code is a keyword number (CvModifyParms types 1 to 19)
// with the central manager's flags: 0x10000 it extended the hard wall
// clock limit, 0x100000 the soft one, 0x1000 it runs the gang or API
// scheduler (the extension then goes on to the execution daemon of the
// step's primary machine, 35 ExtendWallClockLimits). The flags belong to
// the whole request: once an entry sets one, it stays set for the later
// entries and steps.
//
// Every step id is changed under the step's write lock and its record is
// written again to the job queue file; an unknown id is logged and
// skipped. The checks that may refuse a change are the central manager's;
// here only data-staging steps keep their class and preemptable flag and
// scale-across steps their preemptable flag.
#ifndef SCHEDD_RECORDS_JOBMODIFY_H
#define SCHEDD_RECORDS_JOBMODIFY_H

#include <cstdint>

#include "cvapi/model/CmdRecords.h"
#include "schedd/core/CmLink.h"

class Job;

class LmStep;
class ScheddStep;

class JobModifyInboundTransaction : public InboundCmTransAction {
  public:
    JobModifyInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

// The request-wide flags of one modify request.
struct ModifyRequestFlags {
    int extendHard = 0;
    int extendSoft = 0;
    int gangOrApi = 0;
};

// Applies one modify request to the steps it names (the body of 35 once
// the record is read).
void schedd_apply_modify(CvModifyParms &parms);

// Applies one keyword (the flags already taken off `code`) to a step the
// caller holds locked.
void schedd_modify_step(ScheddStep *step, int code, Element *value, ModifyRequestFlags &flags);

// A wall clock limit extended by `increment` seconds: -1 (unlimited) stays
// unlimited, the sum is taken in 64 bits and capped at the largest limit.
int64_t schedd_extend_limit(int64_t limit, int64_t increment);

// A scale-across job of the main cluster that has no cluster record gets
// one naming this cluster as its submitting and sending cluster, the
// owner and the job's job queue daemon (its distribution needs it; an
// empty request list sends it to every local cluster); `message` (one %s,
// the job id) is logged. 1 when the record was given.
int schedd_give_main_cluster_info(Job *job, const char *message);

#endif
