// The job key and accounting key a dispatched step carries (the key pool is
// the process object's, JobKeys.cpp). A scale-across step keeps its pool
// key shifted left 16 bits ("Adjusted"); a distributed copy of one takes no
// key of its own.
#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

namespace {

bool scale_across(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0; }

bool distributed_copy(cmStep *s) { return (s->stepVars()->_flags & StepVars::SV_DISTRIBUTED_COPY) != 0; }

}  // namespace

void cmStep::dispatched(long when) {
    if (_job_key != -1) returnJobKey();
    set_dispatch_time(when);
    if (when != 0) {
        _dispatch_time = when;
        createJobKey();
    }
}

int cmStep::createJobKey() {
    if (distributed_copy(this)) return -1;
    const char *fn = __PRETTY_FUNCTION__;
    const int key = cm::thecm != nullptr ? cm::thecm->createJobKey() : -1;
    if (key == -1) return -1;  // every key is in use: the step keeps none
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is obtained for step %s.\n", fn, key, id().chars());
    const bool adjusted = scale_across(this);
    _job_key = adjusted ? static_cast<int>(static_cast<unsigned>(key) << 16) : key;
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x assigned to step %s.\n", fn, adjusted ? "Adjusted " : "",
             _job_key, id().chars());
    if (_acct_key == 0) {
        createAcctKey();
        dprintfx(D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n",
                 static_cast<unsigned long long>(_acct_key), id().chars());
    }
    return key;
}

void cmStep::createAcctKey() {
    const int64_t qdate = _cm_job != nullptr ? _cm_job->_queue_date : _queue_date;
    // The key's 32 bits zero-extended: a scale-across key (shifted into the
    // sign bit) must not spill over the queue date.
    _acct_key = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(qdate)) << 32) |
                                     static_cast<uint64_t>(static_cast<uint32_t>(_job_key)));
}

void cmStep::recordJobKey() {
    if (_job_key == -1 || distributed_copy(this)) return;
    const char *fn = __PRETTY_FUNCTION__;
    const int pool = scale_across(this) ? static_cast<int>(static_cast<unsigned>(_job_key) >> 16) : _job_key;
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x was previously assigned to step %s.\n", fn,
             pool != _job_key ? "Adjusted " : "", _job_key, id().chars());
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, pool, id().chars());
    if (cm::thecm != nullptr) cm::thecm->recordJobKey(this, pool);
}

void cmStep::returnJobKey() {
    if (_job_key == -1) return;
    const char *fn = __PRETTY_FUNCTION__;
    const int pool = scale_across(this) ? static_cast<int>(static_cast<unsigned>(_job_key) >> 16) : _job_key;
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x is removed from step %s.\n", fn,
             pool != _job_key ? "Adjusted " : "", _job_key, id().chars());
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is returned for re-use.\n", fn, pool);
    if (cm::thecm != nullptr) cm::thecm->returnJobKey(this, pool);
    _job_key = -1;
}
