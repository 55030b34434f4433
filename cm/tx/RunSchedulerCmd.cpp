// RunScheduler (134, sent by cvrunscheduler): run a negotiation cycle now.
//
// In: one CmdParms record (its fields are not used; the user name in it is
// informational only). Back: one int, 0 accepted, -7 the requester is not
// a Corvane administrator, -4 the negotiator runs its cycles on a timer
// (its maximum cycle delay, the negotiator interval, is not 0). A record
// that cannot be read, or a request without an authenticated requester,
// gets no answer; the connection is closed.
//
// Who may send it: administrators, decided by the connection's
// authenticated identity, never by the name in the record.
#include "cm/tx/UserCmd.h"

#include "cm/core/cm.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

int RunSchedulerInboundTransaction::do_command() {
    static const char *const me = __PRETTY_FUNCTION__;
    CvStream &s = *getStream();
    CmdParms *parms = new CmdParms(CmdParms::CMD_FROM_COMMAND);
    Element *target = parms;
    s.decode();
    int decoded = Element::route_decode(s, target);
    dprintfx(D_PERF, "@@@ RunScheduler\n");
    if (!decoded) {
        // No answer: ending the connection tells the sender at once.
        dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", me);
        delete parms;
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    // A request the user-command checks refuse (no authenticated
    // requester) gets no answer, as every user command.
    if (!initialize_for_usercommand(parms)) {
        dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", me);
        delete parms;
        setStatus(0);
        return 0;
    }

    int answer = 0;
    if (!isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", me,
                 userName().chars());
        answer = -7;
    } else if (cm::thecm && cm::thecm->maxCycleDelay() != 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", me);
        answer = -4;
    }
    s.encode();
    if (!s.route(answer) || !s.endofrecord(true)) setStatus(0);
    if (answer == 0 && cm::thecm) {
        dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", me);
        cm::thecm->postCycleEvent();
    }
    delete parms;
    return status();
}
