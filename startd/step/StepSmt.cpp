// A step's SMT switch (see StartdStep.h).
#include "cvapi/base/dprintf.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/Topology.h"
#include "startd/step/StartdStep.h"

namespace {

int switch_smt(int on) {
    static const char *const fn_on = "int StartdStep::enableSMT()";
    static const char *const fn_off = "int StartdStep::disableSMT()";
    const char *fn = on ? fn_on : fn_off;
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    StartdLinuxPCoreManager *cores =
        m != nullptr ? dynamic_cast<StartdLinuxPCoreManager *>(m->pcoreManager()) : nullptr;
    if (cores == nullptr) return -1;
    if (on ? cores->enableSMT() : cores->disableSMT()) {
        m->setSmtState(on ? SMT_ENABLED : SMT_DISABLED);
        m->setChangebit(25163);
        dprintfx(D_FULLDEBUG, on ? "%s: Enable SMT successfully.\n" : "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, on ? "%s: Failed to enable SMT.\n" : "%s: Failed to disable SMT.\n", fn);
    // Some CPUs may have switched: back to the state the machine had.
    const SmtStateType was = m->smtState();
    if (was == (on ? SMT_DISABLED : SMT_ENABLED)) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn,
                 enum_to_string(was));
        if (on)
            cores->disableSMT();
        else
            cores->enableSMT();
    }
    return -1;
}

}  // namespace

int StartdStep::enableSMT() { return switch_smt(1); }

int StartdStep::disableSMT() { return switch_smt(0); }

void StartdStep::smtRequest(const char *fn, SmtWhen when) {
    Startd *d = Startd::theStartd;
    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    if (stepType() != 1 || m == nullptr || m->smtState() == SMT_NOT_SUPPORTED) return;
    StepVars *v = stepVars();
    const int request = v != nullptr ? v->_smt_required : 2;
    const char *sid = id().chars();
    if (_exclusive_use_kind != 3 && _exclusive_use_kind != 4) {
        if (request != 2)
            dprintfx(D_ALWAYS,
                     "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT "
                     "request "
                     "is ignored.\n",
                     fn, sid);
        return;
    }
    const SmtStateType orig = m->smtOrigState(), now = m->smtState();
    const char *o = enum_to_string(orig), *n = enum_to_string(now);
    auto turn = [&](bool on) {
        if ((on ? enableSMT() : disableSMT()) != 0)
            dprintfx(
                D_ALWAYS,
                on ? "%s: Failed to enable SMT for step %s.\n" : "%s: Failed to disable SMT for step %s.\n",
                fn, sid);
    };
    if (request != 0 && request != 1) {
        dprintfx(D_FULLDEBUG,
                 "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 sid, o, n);
        return;
    }
    if (when == SMT_APPLY) {
        dprintfx(D_FULLDEBUG,
                 request == 0 ? "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n"
                              : "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n",
                 fn, sid, o, n);
        turn(request == 1);
        return;
    }
    if (when == SMT_RESTORE)
        dprintfx(D_FULLDEBUG,
                 "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 sid, o, n);
    else
        dprintfx(D_FULLDEBUG,
                 request == 0 ? "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n"
                              : "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n",
                 fn, sid, o, n);
    // Back to the start-up state where the request changed it.
    if (request == 0 && orig == SMT_ENABLED && now == SMT_DISABLED) turn(true);
    if (request == 1 && orig == SMT_DISABLED && now == SMT_ENABLED) turn(false);
}
