// Small outbound transactions of the negotiator's core and the checkpoint
// progress record (see CoreTransactions.h).
#include "cm/core/CoreTransactions.h"

#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

namespace {

int end_record(CvStream &s) { return order_end_record(s); }

int read_ack(CvStream &s, int *ack) { return order_read_ack(s, ack); }

const char *peer_host(OutboundTransAction *tx) { return order_peer_host(tx); }

// The step's messages as the job queue daemon is told them.
string step_messages(cmStep *step) { return step ? step->_schedule_messages : string(""); }

}  // namespace

// ---- RefetchJobsOutboundTx ------------------------------------------------------

RefetchJobsOutboundTx::RefetchJobsOutboundTx() : OutboundTransAction(CODE, STREAM), _clusters(0, 5) {
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
}

RefetchJobsOutboundTx::~RefetchJobsOutboundTx() { _clusters.clear(); }

int RefetchJobsOutboundTx::do_command() {
    CvStream *s = getStream();
    if (!s) {
        setStatus(0);
        return 0;
    }
    s->encode();
    int has = _clusters.size() > 0 ? 1 : 0;
    int rc = s->route(has);
    if (rc && has) rc = _clusters.route(*s);
    if (rc) rc = end_record(*s);
    if (rc) {
        int reply;
        rc = read_ack(*s, &reply);
    }
    setStatus(rc ? 1 : 0);
    return status();
}

int RefetchJobsOutboundTx::reInit(int) {
    static const char *const fn = "virtual int RefetchJobsOutboundTx::reInit(int)";
    cmMachine *m = dynamic_cast<cmMachine *>(getMachine());
    const char *name = m ? m->name().chars() : peer_host(this);
    dprintfx(D_ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n", fn, name);
    if (!m) return REINIT_DROP;
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, name);
    m->machine_lock.pr();
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, name);
    int up = m->testFlag(cmMachine::SCHEDD_UP);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, name);
    m->machine_lock.v();
    if (!up) {
        dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", fn, name);
        return REINIT_DROP;
    }
    return REINIT_AGAIN;
}

void RefetchJobsOutboundTx::addActiveScaleAcrossClusters(Vector<string> &names) {
    static const char *const fn =
        "static void RefetchJobsOutboundTx::addActiveScaleAcrossClusters(Vector<string>&)";
    std::vector<CvMCluster *> members;
    CvMClusterDirectory::members(members, fn);
    for (CvMCluster *c : members)
        if (c->flagIsSet(CvMCluster::MC_SCALE_ACROSS) && !c->flagIsSet(CvMCluster::MC_MAIN) &&
            c->flagIsSet(CvMCluster::MC_MARKED_UP))
            names.insert(c->name());
    CvMClusterDirectory::release(members, fn);
}

int cm::sendRefetchTx(cmMachine *machine, void *cluster) {
    if (!machine || !cluster || machine->_schedd_state != cmMachine::SCHEDD_STATE_AVAIL) return 1;
    RefetchJobsOutboundTx *tx = new RefetchJobsOutboundTx();
    tx->_clusters.insert(static_cast<CvMCluster *>(cluster)->name());
    tx->setMachine(machine);
    machine->queueSchedd(tx);
    return 1;
}

// ---- CmCkptUpdateData -----------------------------------------------------------

int CmCkptUpdateData::processCkptStart(Step *s) {
    const int rc = CkptUpdateData::processCkptStart(s);
    cmStep *step = dynamic_cast<cmStep *>(s);
    cm *p = cm::thecm;
    if (step && p) {
        // A checkpointing step is not limited by its wall clock.
        p->wallClockHardQueue.dequeue(step);
        p->wallClockSoftQueue.dequeue(step);
    }
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step *s) {
    const int rc = CkptUpdateData::processCkptEnd(s);
    cmStep *step = dynamic_cast<cmStep *>(s);
    cm *p = cm::thecm;
    if (!step || !p) return rc;
    int duration = _end_time - _start_time;
    if (duration > 0) {
        step->adj_expected_end_time(duration);
        step->adj_soft_limit_end_time(duration);
    }
    if (p->scheduler()) p->scheduler()->manage_wallclockqueue(step);
    return rc;
}

// ---- orders about steps and machines --------------------------------------------

JobNotRunCommand::JobNotRunCommand(cmStep *step)
    : OutboundTransAction(CODE, STREAM),
      _step(step),
      _step_id(step ? step->id() : string("")),
      _messages(step_messages(step)) {
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
}

int JobNotRunCommand::do_command() {
    CvStream *s = getStream();
    int rc = s != nullptr;
    if (rc) {
        s->encode();
        rc = s->route(_step_id) && s->route(_messages) && end_record(*s);
        if (!rc)
            dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", peer_host(this));
        else
            dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", CODE, _step_id.chars());
    }
    if (rc) {
        int ack;
        rc = read_ack(*s, &ack);
        if (!rc)
            dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", peer_host(this));
        else if (cv_reply_not_served(this, ack))
            return 1;
        else if (ack != 1)
            rc = 0;
    }
    setStatus(rc ? 1 : 0);
    return status();
}

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const string &job_id)
    : OutboundTransAction(CODE, STREAM), _job_id(job_id) {
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
}

int RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    static const char *const fn = "virtual int RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
    CvStream *s = getStream();
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, peer_host(this));
        setStatus(0);
        return 0;
    }
    s->encode();
    if (!s->route(_job_id) || !end_record(*s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, peer_host(this));
        setStatus(0);
        return 0;
    }
    int ack = -1;
    if (!read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, peer_host(this));
        setStatus(0);
        return 0;
    }
    // Only 1 says the daemon took the order: anything else is sent again.
    setStatus(ack == 1 ? 1 : 0);
    return status();
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int failures) {
    if (failures <= RETRY_LIMIT) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)", _job_id.chars(),
             peer_host(this));
    return REINIT_DROP;
}

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const string &step_id)
    : OutboundTransAction(CODE, STREAM), _kind(kind), _step_id(step_id) {
    setDestination(CV_KIND_STARTD);
}

int StepLimitOutboundTransaction::do_command() {
    CvStream *s = getStream();
    int rc = s != nullptr;
    if (rc) {
        s->encode();
        rc = s->route(_step_id) && s->route(_kind) && end_record(*s);
        if (!rc)
            dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", peer_host(this));
        else
            dprintfx(D_DAEMON, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", CODE,
                     _kind == HARD_LIMIT ? "Hard Wall Clock" : "Soft Wall Clock", _step_id.chars(),
                     peer_host(this));
    }
    if (rc) {
        int ack;
        rc = read_ack(*s, &ack);
        if (!rc) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", peer_host(this));
    }
    setStatus(rc ? 1 : 0);
    return status();
}

VerifyJobsOutboundTransaction::VerifyJobsOutboundTransaction() : OutboundTransAction(CODE, STREAM) {
    setDestination(CV_KIND_STARTD);
    setDelivery(2, 4);
}

int VerifyJobsOutboundTransaction::do_command() {
    CvStream *s = getStream();
    int rc = s ? end_record(*s) : 0;
    setStatus(rc ? 1 : 0);
    return status();
}

MachineDownCommand::MachineDownCommand(cmStep *step, const Vector<string> &hosts)
    : OutboundStepTransAction(CODE, STREAM, step), _step_id(step ? step->id() : string("")), _hosts(0, 5) {
    for (int i = 0; i < hosts.size(); ++i) _hosts.insert(hosts[i]);
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
}

MachineDownCommand::~MachineDownCommand() { _hosts.clear(); }

int MachineDownCommand::do_command() {
    CvStream *s = getStream();
    int rc = s != nullptr;
    if (rc) {
        s->encode();
        Element *id = Element::allocate_string(_step_id);
        Element *list = Element::allocate_array(55, _hosts);
        rc = id && list && Element::route_encode(*s, id) && Element::route_encode(*s, list) && end_record(*s);
        Element::free_elem(id);
        Element::free_elem(list);
        if (!rc)
            dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", peer_host(this));
        else
            dprintfx(D_FULLDEBUG, "Sent MachineDown transaction for %s\n", _step_id.chars());
    }
    if (rc) {
        int ack;
        rc = read_ack(*s, &ack);
        if (rc)
            dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", ack, _step_id.chars());
        else
            dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", peer_host(this));
    }
    setStatus(rc ? 1 : 0);
    return status();
}
