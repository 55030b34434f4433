// 128 "JobStepCmd" (see JobStepCommand.h).
#include "starter/tx/JobStepCommand.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/streams/CvStream.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"

// Decodes one Job, compares it with the job the manager already holds, and answers with int 1 only
// when there is no other job in the way. The decoded Job belongs to this method until assignJob
// takes it; the other paths delete it.
int JobStepInboundTransaction::do_command() {
    Starter *st = Starter::theStarter;
    CvStream *s = getStream();
    dprintfx(D_STARTER, "%s Received JOB STEP command.\n", Starter::step_id.chars());
    s->set_route_flag(ROUTE);
    s->decode();
    Element *e = nullptr;
    int ok = Element::route_decode(*s, e);
    Job *job = ok ? dynamic_cast<Job *>(e) : nullptr;
    // An object of another class decodes well but fails the cast, so it is released here through
    // e, the only pointer left to it.
    if (ok && !job) delete e;
    s->skiprecord();
    if (!job) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id.chars());
        if (st) st->setRequestOutcome(Starter::OUTCOME_FAILED);
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ JobStepCmd jobid %s\n", job->id().chars());
    JobMgr *mgr = st ? st->jobMgr() : nullptr;
    Job *current = mgr ? mgr->job() : nullptr;
    if (current && current->id() != job->id()) {
        dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job step %s.\n",
                 Starter::step_id.chars(), job->id().chars(), current->id().chars());
        delete job;
        setStatus(0);  // unanswered: the connection ends
        return 0;
    }
    s->encode();
    int one = 1;
    if (!s->route(one)) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        delete job;
        setStatus(0);
        return 0;
    }
    s->endofrecord(true);
    // A repeat of the running job is acknowledged like a new one, but the fresh copy is dropped
    // and the running job stays untouched.
    if (!current && st)
        st->assignJob(job);
    else
        delete job;
    return 0;
}
