// The served transactions of limits and accounting:
//   90 StepLimitCmd           the central manager's order after a step's
//                             wall-clock limit ran out on its primary node;
//   35 ExtendWallClockLimits  a change of a step's wall-clock limits;
//   61 AcctEventStartd        an administrator's accounting event (through
//                             the master).
// Who may send: 90 only the central manager (a daemon identity connecting
// from a configured central-manager machine); 35 the central manager or
// the job queue daemon host of the step's job; 61 a daemon or an
// administrator. A refusal is logged and answered with nothing.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvSocket.h"
#include "startd/core/Startd.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

// Receives orders about step limits and accounting from other daemons, checks who sent them and
// applies them to the steps in the starter table. A sender is judged by its identity and by the
// machine it connects from, with all addresses of this machine treated as one. The handlers read
// their fields in a fixed order, finish the record and then act; those that name a step look it up
// by id and must give back the reference under the same label. The StepLimit order is checked
// before anything is read, the limit change only once the step is known, because the step names
// the permitted host.
StarterTable &table() { return Startd::theStartd->starterTable(); }

// Only the first four characters are compared, so the whole 127 range counts as loopback; an empty
// address simply doesn't match.
int is_loopback(const std::string &a) { return a.compare(0, 4, "127.") == 0 || a == "::1"; }

std::set<std::string> addresses_of(const char *host) { return cv_host_addresses(host); }

std::string own_host() {
    // The configured host name takes precedence; the system's name is used only when none is set.
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    if (ls != nullptr && !ls->host_name().empty()) return ls->host_name().chars();
    char buf[256] = "";
    // The buffer starts zeroed and its last byte is held back, so the string is terminated even if
    // a long name is cut off.
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// 1 when the address is one of this machine's.
int address_is_local(const std::string &a) {
    return is_loopback(a) || addresses_of(own_host().c_str()).count(a);
}

}  // namespace

// 1 when the peer connects from the machine `host` (this machine's
// addresses and the loopback are one machine).
int startd_peer_is_host(const CvIdentity &id, const char *host) {
    // An invalid identity or an empty host name matches nothing, so a step or cluster without a
    // host name admits nobody by this test.
    if (!id.valid() || host == nullptr || *host == '\0') return 0;
    const std::string peer = id.peerAddress().chars();
    const std::set<std::string> addrs = addresses_of(host);
    if (addrs.count(peer)) return 1;
    // A peer elsewhere has to match by address. Only a peer on this machine gets the further
    // tests: a local daemon may connect over loopback, which the addresses found for `host` need
    // not include.
    if (!address_is_local(peer)) return 0;
    if (cv_same_host(string(host), string(own_host().c_str()))) return 1;
    // Covers a host known by another name than own_host() gives: one shared address is enough to
    // show that it is this machine.
    for (const std::string &a : addrs)
        if (address_is_local(a)) return 1;
    return 0;
}

int startd_peer_is_central_manager(const CvIdentity &id) {
    // The user and the authentication method are tested first, so an identity not established
    // through MUNGE is refused even from a central manager's machine.
    if (!startd_peer_is_root_or_daemon_user(id) || id.method() != CvIdentity::MUNGE) return 0;
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    // Without a configured cluster nobody counts as central manager, and the StepLimit order is
    // refused for everyone.
    if (c == nullptr) return 0;
    for (const string &cm : c->central_managers())
        if (startd_peer_is_host(id, cm.chars())) return 1;
    return 0;
}

namespace {

// ---- 90: the central manager's StepLimit order -------------------------------------------

class StepLimitCommand : public InboundStartd {
  public:
    StepLimitCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int commandFilter() override {
        // During shutdown the order is turned away without a log line; a non-zero result means
        // refused.
        if (shuttingDown()) return 1;
        if (!startd_peer_is_central_manager(identity())) {
            dprintfx(D_ALWAYS, "StepLimit: refused from %s (uid %d) at %s: not the central manager.\n",
                     identity().userName().chars(), (int)identity().uid(), identity().peerAddress().chars());
            return 1;
        }
        return 0;
    }
    int do_command() override {
        CvStream *s = getStream();
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
            // An order that can't be read in full ends here with no reply, before any step is
            // touched.
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ StepLimitCmd stepid %s\n", id.chars());
        int type = 0;
        if (!s->route(type)) {
            dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
            setStatus(0);
            return 0;
        }
        s->skiprecord();
        // Any type other than 2 is named and valued as the soft limit, yet redline_cpu still gets
        // the type as received. With a hard limit of 3600 and a soft one of 3000, type 2 reports
        // 3600 and type 3 reports 3000.
        const char *name = type == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
        dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
                 name, id.chars());
        // The step found is held by a reference until relJobRef below, which keeps it usable after
        // the lock is released.
        StartdStep *step = table().find(id.chars(), "StepLimitCommand");
        int answer = 0;
        if (step != nullptr) {
            // One write lock spans the copying of the limits, redline_cpu and the state change, so
            // other holders of the lock don't see the step between them.
            CV_STEP_WRITE_LOCK(step);
            StepVars *sv = step->stepVars();
            CvLimit limit(CvLimit::LIMIT_WALL_CLOCK);
            if (sv != nullptr) {
                limit.set_hard(sv->_wall_clock_limit.hard());
                limit.set_soft(sv->_wall_clock_limit.soft());
            }
            step->redline_cpu(type, name, type == 2 ? limit.hard() : limit.soft(), limit);
            // Only the hard limit ends the step: redline_cpu has already flagged the termination
            // request, and the state follows. After a soft limit the state is left as it was.
            if (type == 2) step->change_state(StartdStep::STARTD_JOB_TERMINATING);
            CV_STEP_UNLOCK(step);
            // 1 says that the step was found and the limit handed on. redline_cpu returns nothing,
            // so the answer is also 1 when no starter process was active.
            answer = 1;
        } else {
            dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.chars());
        }
        // Sent after the unlock, so a slow peer doesn't hold up the step's other users. A failed
        // send is only logged, and the reference is still released.
        if (!reply(answer)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        if (step != nullptr) step->relJobRef("StepLimitCommand");
        return status();
    }
};

// ---- 35: a change of the step's wall-clock limits -----------------------------------------

class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
  public:
    ExtendWallClockLimitsInboundTransaction(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    // The sender is checked against the step once its id is read.
    int commandFilter() override { return shuttingDown(); }
    int do_command() override {
        CvStream *s = getStream();
        string id;
        if (!readString(id)) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
            setStatus(0);
            return 0;
        }
        dprintfx(D_PERF, "@@@ ExtendWallClockLimits stepid %s\n", id.chars());
        int64_t inc_sec = 0;
        int inc_hard = 0, inc_soft = 0;
        // The increment is 64 bits wide and the two selectors are ints; widths and order must
        // agree with what the sender writes.
        if (!s->route(inc_sec)) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
            setStatus(0);
            return 0;
        }
        if (!s->route(inc_hard)) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
            setStatus(0);
            return 0;
        }
        if (!s->route(inc_soft)) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
            setStatus(0);
            return 0;
        }
        s->skiprecord();
        StartdStep *step = table().find(id.chars(), "ExtendWallClockLimitsInboundTransaction");
        // No reference was obtained, so there is none to release on this path.
        if (step == nullptr) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n",
                     id.chars());
            return status();
        }
        const CvIdentity &who = identity();
        // The central manager test includes the user and MUNGE checks; the second alternative has
        // to repeat them, since startd_peer_is_host looks only at the machine.
        const int allowed = startd_peer_is_central_manager(who) ||
                            (startd_peer_is_root_or_daemon_user(who) && who.method() == CvIdentity::MUNGE &&
                             startd_peer_is_host(who, step->scheddHost().chars()));
        if (!allowed) {
            dprintfx(
                D_ALWAYS,
                "EXTEND_WALLCLOCK_LIMIT: refused from %s (uid %d) at %s: neither the central manager nor the "
                "job queue daemon of step %s.\n",
                who.userName().chars(), (int)who.uid(), who.peerAddress().chars(), id.chars());
            // A refusal must release the reference too, or the step's count would stay raised.
            step->relJobRef("ExtendWallClockLimitsInboundTransaction");
            setStatus(0);
            return 0;
        }
        dprintfx(D_STARTD, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.chars());
        // The selectors choose which limits move: inc_sec 600 with inc_hard 1 and inc_soft 0 turns
        // a hard limit of 3600 into 4200 and leaves the soft one alone. On a node that doesn't
        // time the step the call changes nothing.
        step->adjustWallClock(inc_sec, inc_hard, inc_soft);
        step->relJobRef("ExtendWallClockLimitsInboundTransaction");
        return status();
    }
};

// ---- 61: an administrator's accounting event ----------------------------------------------

class AcctEventCommand : public InboundStartd {
  public:
    // This class defines no commandFilter of its own, so the one inherited from InboundStartd
    // applies.
    AcctEventCommand(CvStream *s, Machine *m) : InboundStartd(s, m) {}
    int do_command() override {
        dprintfx(D_PERF, "@@@ AcctEventStartd\n");
        CvStream *s = getStream();
        CtlParms parms;
        // The parameters are decoded through the Element base pointer into parms itself, whose
        // names are read afterwards.
        Element *e = &parms;
        s->decode();
        if (!Element::route_decode(*s, e)) {
            dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
            setStatus(0);
            return 0;
        }
        s->skiprecord();
        // The size test guards names[0]. Only the first name is used as the event; further ones
        // are ignored.
        if (parms.names.size() == 0)
            dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
        else
            table().job_usage(2, parms.names[0].chars());
        return status();
    }
};

}  // namespace

// Ties each transaction number to the class that serves it; the numbers are part of the protocol,
// so senders must use the same ones.
void startd_fill_limit_commands(CommandTable &t) {
    t.setEntry(35, "ExtendWallClockLimits", &CommandDriver<ExtendWallClockLimitsInboundTransaction>::run);
    t.setEntry(61, "AcctEventStartd", &CommandDriver<AcctEventCommand>::run);
    t.setEntry(90, "StepLimitCmd", &CommandDriver<StepLimitCommand>::run);
}
