// The energy gate of a step's start: a machine in power saving (or in an
// unknown mode) is brought to normal mode before the step's starter runs.
// Runs with no lock of the start held (StarterTable::jobStarts gives them
// up around it).
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvapi/api/CvModify.h"
#include "cvapi/base/dprintf.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/power/PowerInternal.h"
#include "startd/step/StartdStep.h"

// Answers 0 when the step may start and 3 when it must be rejected. It first lets an outstanding
// change settle, then reads the policy and the mode, and only for saving (2) or unknown (32) sends
// a request of its own and waits for mode 1. The request is announced through pending_mode, which
// PowerWaitUntil polls in other threads. *asked is set to 1 just before the request is sent and is
// otherwise left alone, so the caller has to set it beforehand.
int Startd::energyGate(StartdStep *step, int *asked) {
    static const char *const fn = "int Startd::energyGate(StartdStep*, int*)";
    StartdMachine *m = localMachine();
    if (m == nullptr) return 0;
    // A change to saving still outstanding, or the first mode not yet known.
    const int pending = pending_mode.load();
    if ((pending == 8 || pending == 32) && PowerWaitUntil(0, 0, 120) != 1) return 3;
    // The result is not needed: a mode that is still 32 after 20 seconds is handled below like
    // saving.
    if (m->energy.power_mode == 32) PowerWaitUntil(1, 32, 20);

    power_lock_take(m->power_management_lock, "power_management_lock", fn);
    const bool on = m->energy.policy_enable;
    power_lock_release(m->power_management_lock, "power_management_lock", fn);
    if (!on) return 0;
    if (pending_mode != 0) PowerWaitUntil(0, 0, 120);
    const int mode = m->energy.power_mode.load();
    // Mode 16 gets a wait for normal and no second request.
    if (mode == 16) return PowerWaitUntil(1, 1, 120) == 1 ? 0 : 3;
    if (mode != 2 && mode != 32) {
        dprintfx(D_STARTD, "ENERGY: Now is NORMAL mode\n");
        return 0;
    }
    dprintfx(D_STARTD, mode == 2 ? "ENERGY: Now is POWER SAVING mode\n" : "ENERGY: Now is unknown mode\n");
    const char *from = mode == 2 ? "SAVING" : "UNKNOWN MODE";
    std::string url;
    power_lock_take(hcpurl_lock, "hcpurl_lock", fn);
    const char *u = PopulateHcpURL();
    if (u != nullptr) url = u;
    power_lock_release(hcpurl_lock, "hcpurl_lock", fn);
    int rc = -1;
    int counted = 0;
    if (phandle != nullptr && verifyPowerConf() && !url.empty()) {
        // Announced before the call, so that a thread waiting for pending_mode 0 already holds
        // back while the request is being sent.
        power_lock_take(mode_change_lock, "mode_change_lock", fn);
        power_count_locked(mode_change_request, "mode change request", +1);
        pending_mode = 16;
        power_lock_release(mode_change_lock, "mode_change_lock", fn);
        counted = 1;
        *asked = 1;
        string cec = m->energy.cecname;
        setEuid(0);
        rc = PowerModeOperation(&url[0], const_cast<char *>(cec.chars()), const_cast<char *>(cec.chars()), 1,
                                0, 1);
        std::fill(url.begin(), url.end(), '\0');
        if (rc >= 0) {
            dprintfx(D_ALWAYS, "ENERGY: Change mode request is sent out! %s ---> NORMAL\n", from);
            const char *w = getenv("POWER_WAIT_SECS");
            const int given = w != nullptr && *w ? atoix(w) : -1;
            // A setting from 0 to 600 counts: 600 polls for ten minutes, while 601 or no setting
            // gives 240 seconds. The mode read below decides, not the wait's result.
            PowerWaitUntil(1, 1, given >= 0 && given <= 600 ? given : 240);
            power_lock_take(m->power_management_lock, "power_management_lock", fn);
            const bool still = m->energy.policy_enable;
            const int now = m->energy.power_mode.load();
            power_lock_release(m->power_management_lock, "power_management_lock", fn);
            // With the policy switched off during the wait, the mode no longer matters and the
            // step may start.
            if (!still) return 0;
            if (now == 1) {
                dprintfx(D_ALWAYS, "ENERGY: Now the power mode is NORMAL\n");
                return 0;
            }
            dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't switch to normal mode, step %s will be rejected\n",
                     step->id().chars());
            return 3;
        }
    } else {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: power configration info is incorrect, can't change power mode\n");
    }
    // Takes back only what was announced: counted is still 0 when the configuration check failed,
    // and the counter was then not raised here.
    if (counted) {
        power_lock_take(mode_change_lock, "mode_change_lock", fn);
        power_count_locked(mode_change_request, "mode change request", -1);
        pending_mode = 0;
        power_lock_release(mode_change_lock, "mode_change_lock", fn);
    }
    dprintfx(D_ALWAYS, "ENERGY: ERROR: change mode failure! %s ---> NORMAL (%p:%d)\n", from, phandle, rc);
    dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't switch to normal mode, step %s will be rejected\n",
             step->id().chars());
    return 3;
}
