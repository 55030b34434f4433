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
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn, enum_to_string(was));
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
