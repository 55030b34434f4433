// Daemon state reports besides the machine reports (see CollectorCmd.h):
// resets (22, 180) and shutdowns (24, 27) of the daemons, power status
// (189), the master's runs-here report (169).
#include <cerrno>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/tx/CollectorCmd.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/EnergySettings.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Machine.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// Where a handler here needs both locks, it takes this one before the machine lock. New code must
// keep that order, since two threads taking the pair in opposite orders could wait on each other
// forever. The log lines come in pairs: a "requested" line with no "acquired" line after it points
// to a thread still waiting.
void lock_update_queues(cm *p, const char *fn) {
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", fn);
    p->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", fn);
}

void unlock_update_queues(cm *p, const char *fn) {
    p->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", fn);
}

void lock_cvmachine(cmMachine *m, const char *fn) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for cvmachine for machine %s in %s\n", m->name().chars(), fn);
    m->lock(fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cvmachine for machine %s in %s\n", m->name().chars(), fn);
}

// The name is read for the log after the lock is given up, so the caller must be sure that the
// machine object outlives the lock.
void unlock_cvmachine(cmMachine *m, const char *fn) {
    m->unlock(fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cvmachine for machine %s in %s\n\n", m->name().chars(), fn);
}

// Sends one int as a whole record. The record is closed only if the value went out, and the
// transaction status becomes 1 on success and 0 on failure. The result is nonzero on success, the
// reverse of the 0 that the do_command methods return.
int reply_int(TransAction *tx, int v) {
    CvStream *s = tx->getStream();
    s->encode();
    int rc = s->route(v);
    if (rc) rc = s->endofrecord(true);
    tx->setStatus(rc ? 1 : 0);
    return rc;
}

}  // namespace

// ---- ScheddReset (22, 180) -----------------------------------------------------------

int ScheddResetCommand::do_command() {
    static const char *const fn = "ScheddResetCommand::do_command";
    cmMachine *m = reporter();
    // The notice that the daemon started carries its start time; a request
    // to take its jobs in again carries nothing.
    CvStream *in = getStream();
    in->decode();
    int started = 0;
    // A request without a start time is no error: started stays 0, which the duplicate test below
    // takes as "unknown", so such a request is never dropped as a repeat.
    if (!in->route(started)) started = 0;
    in->skiprecord();
    dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", reporterName());
    dprintfx(D_PERF, "@@@ ScheddReset machine %s\n", reporterName());
    cm *p = cm::thecm;
    if (m == nullptr || p == nullptr) {
        setStatus(0);
        return 0;
    }
    // The record has been consumed by now, but nothing on the machine has changed: a fenced
    // machine keeps its state, its noted version and its jobs.
    if (m->_fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().chars());
        return 0;
    }
    const int code = transactionCode();
    // The daemon's protocol version decides which reservation exchange it
    // speaks (SendAllReservations, 131, from version 133 on).
    m->note_protocol_version(getStream()->peer_version());
    lock_update_queues(p, fn);
    lock_cvmachine(m, fn);
    // A notice of a start whose jobs this negotiator has taken in already
    // (it was held up on its way, behind the negotiator's own request for
    // them) changes nothing: the jobs are neither dropped nor asked for
    // again.
    if (code == 22 && started != 0 && m->testFlag(cmMachine::SCHEDD_UP) && m->_schedd_started == started) {
        dprintfx(D_ALWAYS,
                 "ScheddReset from %s ignored: the jobs of its start at %d have been received already.\n",
                 m->name().chars(), started);
        unlock_update_queues(p, fn);
        unlock_cvmachine(m, fn);
        return 0;
    }
    m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
    // Only the daemon's own start notice marks the machine connected and stamps the time. A 180
    // leaves both as they were.
    if (code == 22) {
        m->set_connected(1);
        m->_schedd_lost_at = time(nullptr);
    }
    // Runs with both locks held. The sender's cluster name is passed on for 180 only.
    m->schedd_reset(code, 0, code == 180 ? identity().clusterName() : string());
    unlock_update_queues(p, fn);
    unlock_cvmachine(m, fn);
    // A job queue daemon of another cluster reports its reset: the main
    // cluster is there again.
    if (code == 180) {
        // Done after both locks are released, so starting the cluster does not hold up the queues
        // or this machine.
        CvCluster *cl = CvConfigTree::cluster();
        CvMCluster *main = cl != nullptr ? cl->getMainCluster() : nullptr;
        if (main != nullptr) {
            // The flag test keeps a repeated report from starting another thread for a cluster
            // already marked up. The reference from getMainCluster is given back either way.
            if (!main->flagIsSet(CvMCluster::MC_MARKED_UP)) p->startClusterUpThread(main);
            main->rel_ref(fn);
        }
    }
    return 0;
}

// ---- ScheddShutdown (24) -------------------------------------------------------------

int ScheddShutdownCommand::do_command() {
    static const char *const fn = "ScheddShutdownCommand::do_command";
    cmMachine *m = reporter();
    getStream()->skiprecord();
    dprintfx(D_PERF | D_ALWAYS, "@@@ ScheddShutdown machine %s\n", reporterName());
    cm *p = cm::thecm;
    if (m == nullptr || p == nullptr) {
        setStatus(0);
        return 0;
    }
    lock_update_queues(p, fn);
    lock_cvmachine(m, fn);
    m->_last_contact = time(nullptr);
    m->set_connected(0);
    // A second shutdown notice finds the flag clear if the first one took the daemon down; then
    // only the contact time and the connected mark are set again.
    if (m->testFlag(cmMachine::SCHEDD_UP)) {
        // schedd_down gives the machine lock up while it walks the steps.
        m->schedd_down();
    }
    unlock_update_queues(p, fn);
    unlock_cvmachine(m, fn);
    // Tapped once both locks are free, so the negotiator thread need not wait for this handler to
    // let go of them.
    cm::tapNegotiatorThread();
    return 0;
}

// ---- StartdShutdown (27) -------------------------------------------------------------

int StartdShutdownCommand::do_command() {
    static const char *const fn = "StartdShutdownCommand::do_command";
    cmMachine *m = reporter();
    getStream()->skiprecord();
    dprintfx(D_PERF | D_ALWAYS, "@@@ StartdShutdown machine %s\n", reporterName());
    if (m == nullptr) {
        setStatus(0);
        return 0;
    }
    // The update queues lock is not taken here, as only the machine's own startd fields change.
    lock_cvmachine(m, fn);
    m->_last_contact = time(nullptr);
    m->set_startd_running(0);
    m->clearFlag(cmMachine::STARTD_UP);
    m->set_startd_state("Down");
    // Comes after the flag and state changes and still under the lock, so the update works from
    // the machine as down.
    m->update_serverpath();
    unlock_cvmachine(m, fn);
    return 0;
}

// ---- PowerStatus (189) ---------------------------------------------------------------

void PowerStatusInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The sender gets 1 once the status is stored, or -1 if it could not be read. A reporter with no
// machine object gets no int, only transaction status 0.
int PowerStatusInfoInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    int status = 0;
    if (!s->route(status)) {
        dprintfx(D_ALWAYS, "Cannot receive power status from startd at %s\n", reporterName());
        s->skiprecord();
        reply_int(this, -1);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_ALWAYS, "ENERGY: receive power status from startd at %s, status = %d\n", reporterName(),
             status);
    dprintfx(D_PERF, "@@@ power status machine %s, status = %d\n", reporterName(), status);
    cmMachine *m = reporter();
    if (m == nullptr) {
        setStatus(0);
        return 0;
    }
    cm *p = cm::thecm;
    // The serverpath lock is the outer one and the machine lock the inner one; they are released
    // in reverse.
    if (p != nullptr) CV_READ_LOCK(p->serverpath.lock(), "serverpath");
    CM_MACHINE_LOCK(m);
    m->_power_mode = status;
    // Set in the same locked section as the number, so a reader holding the machine lock never
    // sees a mode with another mode's text.
    m->_power_mode_text = cv_power_mode_name(status);
    CM_MACHINE_UNLOCK(m);
    if (p != nullptr) CV_UNLOCK(p->serverpath.lock(), "serverpath");
    // Sent after the locks are released, so a slow peer cannot keep other threads off the machine.
    const int rc = reply_int(this, 1);
    if (rc)
        dprintfx(D_ALWAYS, "ENERGY: Send acknowledgement.\n");
    else
        dprintfx(D_ALWAYS, "ENERGY: Error: Send acknowledgement failure (%d)\n", rc);
    dprintfx(D_ALWAYS, "ENERGY: after set power mode, mode = %d\n", m->_power_mode);
    return 0;
}

// ---- SendDaemonsRunsHere (169) ---------------------------------------------------------

int SendCMDaemonsRunsHereInboundTransaction::commandFilter() {
    // 0 lets the transaction through and 1 refuses it.
    if (cm_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "Transaction %d from %s refused: %s is not a Corvane daemon.\n", transactionCode(),
             identity().peerHost().chars(), identity().userName().chars());
    return 1;
}

int SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static const char *const fn = "SendCMDaemonsRunsHereInboundTransaction::do_command";
    dprintfx(D_PERF, "@@@ SendDaemonsRunsHere\n");
    CvStream *s = getStream();
    s->decode();
    int startd_here = -1;
    int schedd_here = -1;
    const string &peer = identity().peerHost();
    // The second value is read only if the first arrived, and -1 marks one not received. A record
    // holding just 1 gives startd_here 1 and schedd_here -1; an empty one gives -1 for both.
    if (!s->route(startd_here)) {
        startd_here = -1;
        dprintfx(D_ALWAYS, "Could not receive startd_runs_here from %s\n", peer.chars());
    } else if (!s->route(schedd_here)) {
        schedd_here = -1;
        dprintfx(D_ALWAYS, "Could not receive schedd_runs_here from %s\n", peer.chars());
    }
    s->skiprecord();
    // The machine is the connection's peer; a name in the request never
    // picks it.
    cmMachine *m = cmMachine::find_machine(peer, fn);
    // The master tells before its execution daemon's first report: a
    // machine of the administration file is taken now, not dropped.
    if (m == nullptr) {
        // The stanza only proves that the machine is configured, so its reference is dropped at
        // once and get_machine supplies the object.
        if (CvStanza *st = CvConfigTree::find_stanza(peer.chars(), CV_MACHINE)) {
            st->rel_ref("CvConfigTree::find_stanza");
            m = cmMachine::get_machine(peer, fn);
        }
    }
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", peer.chars());
        return 0;
    }
    // Both values change under one lock, so a reader holding it sees them from the same report.
    CM_MACHINE_LOCK(m);
    m->_startd_runs_here = startd_here;
    m->_schedd_runs_here = schedd_here;
    CM_MACHINE_UNLOCK(m);
    // Gives back the reference from find_machine or get_machine, whichever supplied the object; m
    // must not be used after this.
    m->rel_ref(fn);
    return 0;
}
