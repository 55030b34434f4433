// Stand-in of the job queue daemon side of the machine until it is built:
// the daemon and the machine are marked down; the daemon's steps are not
// moved yet and the server path is not told. Replace this file in place.
#include <ctime>

#include "cm/model/cmMachine.h"
#include "cvapi/base/dprintf.h"

void cmMachine::schedd_down()
{
    if (testFlag(SCHEDD_UP))
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().chars());
    _schedd_state = SCHEDD_STATE_DOWN;
    clearFlag(SCHEDD_UP);
}

void cmMachine::machine_down()
{
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().chars());
    set_connected(0);
    _schedd_state = SCHEDD_STATE_DOWN;
    _last_contact = time(nullptr);
    if (testFlag(STARTD_UP)) {
        clearFlag(STARTD_UP);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().chars());
    }
    if (testFlag(SCHEDD_UP))
        schedd_down();
}
