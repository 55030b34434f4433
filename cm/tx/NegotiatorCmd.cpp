// Job arrival from job queue daemons: JobNew (7, "JobNew") and
// RecurringJobArrived (171, "RecurringJobArrived"), and the base of every
// transaction a job queue daemon sends (see NegotiatorCmd.h).
//
// In:   the jobs of the request (object elements of sub-type 30, each with
//       its steps), ended by an integer element; one record.
// Out:  171 from an up daemon: int occurrence number; then int 1 (all jobs
//       taken) or int 0 (refused); end of record.
// Who:  job queue daemons (authenticated connection; the sender's machine
//       is the peer's).
#include "cm/sched/Scheduler.h"
#include "cm/tx/NegotiatorCmd.h"

#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "cm/resv/cmReservation.h"

namespace {

const char *const kTag = "virtual void InboundScheddTransAction::receive_steps(bool)";

// Every step of the tree with a reference, in order (under the tree's lock).
void collect_step(cmStep *step, void *out, void *) {
    step->get_ref(nullptr);
    static_cast<std::vector<cmStep *> *>(out)->push_back(step);
}

// Marks the sender's job queue daemon as heard from (TRANSACTION_SEEN,
// connected, up, last contact now), as a first contact does. A daemon taken
// for down (its reports late, its host out of reach) that is heard again
// gets its steps back: those held back while it was down (an Idle step of
// a down daemon is not queued) are queued anew rather than left Not Queued
// for ever, and a step it gives back later is queued.
void mark_schedd_up(cmMachine *m) {
    CM_MACHINE_LOCK(m);
    m->setFlag(cmMachine::TRANSACTION_SEEN);
    if (!m->testFlag(cmMachine::SCHEDD_CONNECTED)) m->set_connected(1);
    const bool was_down = !m->testFlag(cmMachine::SCHEDD_UP);
    if (m->_schedd_state == cmMachine::SCHEDD_STATE_AVAIL || was_down) {
        if (was_down) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", m->name().chars());
        m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
        m->setFlag(cmMachine::SCHEDD_UP);
    }
    m->_last_contact = time(nullptr);
    CM_MACHINE_UNLOCK(m);
    cm *p = cm::thecm;
    if (!was_down || p == nullptr) return;
    std::vector<cmStep *> steps;
    p->update_queues_lock.p();
    m->schedd_steppath.scan(collect_step, &steps);
    for (cmStep *step : steps) {
        CV_STEP_WRITE_LOCK(step);
        p->schedd_back(step);
        CV_STEP_UNLOCK(step);
        step->rel_ref(nullptr);
    }
    p->update_queues_lock.v();
}

// Deletes the jobs read for a request that is not taken.
void drop_jobs(Vector<cmJob *> &jobs, const char *why) {
    for (int i = 0; i < jobs.size(); ++i) {
        if (why) dprintfx(D_FULLDEBUG, why, jobs[i]->id().chars());
        jobs[i]->rel_ref(kTag);
    }
    jobs.clear();
}

}  // namespace

InboundScheddTransAction::InboundScheddTransAction(CvStream *s, Machine *m)
    : InboundTransAction(s, m), _sender(nullptr) {
    static const char *const fn = "InboundScheddTransAction::InboundScheddTransAction";
    // Without a machine from the listener, the sender is the machine of the
    // authenticated peer, found or made once commandFilter has let the peer
    // in: a refused peer leaves nothing behind.
    if (m) {
        _sender = dynamic_cast<cmMachine *>(m);
        if (_sender) _sender->get_ref(fn);
    }
}

InboundScheddTransAction::~InboundScheddTransAction() {
    cm::tapNegotiatorThread();
    if (_sender) _sender->rel_ref("InboundScheddTransAction::InboundScheddTransAction");
}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (!_sender) {
        dprintfx(D_ALWAYS, "InboundScheddTransAction created with cvmachine NULL.\n");
        return;
    }
    if (_sender->_fenced) return;
    const int code = transactionCode();
    if (code < 174 || code > 179) {
        mark_schedd_up(_sender);
        return;
    }
    // A step report of the main cluster's job queue daemon: the main
    // cluster is there, though not marked up yet.
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *main = cl != nullptr ? cl->getMainCluster() : nullptr;
    if (main == nullptr) return;
    if (!main->flagIsSet(CvMCluster::MC_MARKED_UP) && cm::thecm != nullptr)
        cm::thecm->startClusterUpThread(main);
    main->rel_ref("virtual void InboundScheddTransAction::log_trans_start()");
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
    InboundTransAction::log_trans_start();
    cmMachine *m = dynamic_cast<cmMachine *>(getMachine());
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "CmCkptUpdateInboundTransaction created with cvmachine NULL.\n");
        return;
    }
    if (!m->_fenced) mark_schedd_up(m);
}

void InboundScheddTransAction::receive_steps(bool recurring) {
    cm *p = cm::thecm;
    CvStream *s = getStream();
    if (!p || !s || !_sender) {
        setStatus(0);
        return;
    }

    // 1. The jobs. The sender is the default job queue daemon host of
    // jobs that name none.
    Vector<cmJob *> jobs(0, 5);
    Thread *self = Thread::current();
    void *was_peer = self->peer();
    self->set_peer(static_cast<Machine *>(_sender));
    int rc = p->receive_steps(*s, &jobs, recurring ? 171 : 7);
    self->set_peer(was_peer);
    setStatus(rc == 1 ? 1 : 0);
    if (rc != 1) {
        // Nothing of a request that could not be read is taken, and the
        // sender is told so when its stream still holds.
        drop_jobs(jobs, nullptr);
        s->skiprecord();
        s->encode();
        int no = 0;
        if (s->route(no)) s->endofrecord(true);
        return;
    }

    // 2. Is the sender's job queue daemon up?
    _sender->lock(kTag);
    bool up = _sender->testFlag(cmMachine::SCHEDD_UP);
    _sender->unlock(kTag);

    s->encode();
    int ok = 1;

    // 3. A recurring job is given the occurrence of its reservation.
    if (recurring && up) {
        int occurrence = -1;
        for (int i = 0; i < jobs.size(); ++i) occurrence = cm_recurring_occurrence(jobs[i]);
        if (!s->route(occurrence)) dprintfx(D_FULLDEBUG, "receive_steps: Get error occurrence_id.\n");
    }

    // 4. Accepted jobs go to the negotiator thread; their references pass
    // to the list.
    if (up) {
        for (int i = 0; i < jobs.size(); ++i) {
            CV_WRITE_LOCK(p->new_jobs_list_lock, "new_jobs_list");
            p->new_jobs_list.insert(jobs[i]);
            CV_UNLOCK(p->new_jobs_list_lock, "new_jobs_list");
        }
        jobs.clear();
        // 5. The external API scheduler does no passes: the jobs are
        // queued here.
        if (p->scheduler() && p->scheduler()->kind() == Scheduler::API) {
            static const char *const label = "InboundScheddTransAction::receive_steps";
            dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
            p->update_queues_lock.p();
            dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
            Vector<cmJob *> batch(0, 64);
            p->takeNewJobs(batch);
            p->process_received_steps(&batch);
            for (int i = 0; i < batch.size(); ++i) batch[i]->rel_ref(kTag);
            p->update_queues_lock.v();
            dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", label);
        }
    } else {
        // The jobs of a daemon that is not up are not taken: the reply says
        // so.
        ok = 0;
    }

    // 6. The reply.
    if (!s->route(ok) || !s->endofrecord(true)) setStatus(0);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());

    // 7.
    if (!up) drop_jobs(jobs, "receive_steps:Deleting cm job %s because schedd is down\n");
}

void JobNewCommand::set_thread_control() { Thread::loseControl(); }

int JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", sender() ? sender()->name().chars() : "");
    receive_steps(false);
    return status();
}

void RecurringJobArrivedCommand::set_thread_control() { Thread::loseControl(); }

int RecurringJobArrivedCommand::do_command() {
    const char *name = sender() ? sender()->name().chars() : "";
    dprintfx(D_PERF, "@@@ RecurringJobArrived machine %s\n", name);
    dprintfx(D_FULLDEBUG, "Got RecurringJobArrivedInboundTransaction command from %s\n", name);
    receive_steps(true);
    return status();
}

int cm_recurring_occurrence(cmJob *job) {
    cm *p = cm::thecm;
    int occurrence = -1;
    if (!p || !job) return occurrence;
    UiLink<Step> *c = nullptr;
    Step *first = job->getFirstStep(c);
    cmStep *fs = first ? dynamic_cast<cmStep *>(first) : nullptr;
    string resid = fs ? fs->_reservation_id.get() : string("");
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    cmReservation *r =
        p->global_reservation_path.tree().count() ? p->global_reservation_path.do_find(&resid) : nullptr;
    // The steps of a recurring job name the occurrence they ran in: the
    // reservation is the one of that occurrence.
    if (!r && p->global_reservation_path.tree().count()) {
        int ran = -1;
        string base = cut_occurrence_id(resid, ran);
        if (ran >= 0) r = p->global_reservation_path.do_find(&base);
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    string text;
    if (r) {
        // The current occurrence while it waits; once it has started, the
        // next one.
        CV_READ_LOCK(r->resv_lock, "resv_lock");
        if (cmReservation *occ = r->_current_occurrence) {
            text = occ->_id;
            occurrence = occ->_occurrence_id;
            if (occ->_state != cmReservation::WAITING) {
                occurrence += 1;
                text = r->_id + "." + occurrence;
            }
        }
        CV_UNLOCK(r->resv_lock, "resv_lock");
        r->rel_ref(kTag);
    } else {
        dprintfx(D_FULLDEBUG, "receive_steps: Can not find Reservation: %s for job %s \n", resid.chars(),
                 job->id().chars());
    }
    c = nullptr;
    for (Step *st = job->getFirstStep(c); st; st = job->getNextStep(c))
        if (cmStep *cs = dynamic_cast<cmStep *>(st)) {
            cs->_reservation_id = text;
            cs->_requested_reservation_id = "";
        }
    return occurrence;
}

int cm_peer_is_daemon(const CvIdentity &peer) {
    if (peer.uid() == 0 || peer.isCorvaneAdministrator()) return 1;
    char *daemon_user = CvConfigTree::param("CORV_USER");
    int same = strcmpx(peer.userName().chars(), daemon_user ? daemon_user : "corvane") == 0;
    delete[] daemon_user;
    return same;
}

int cm_peer_is_main_cluster(const CvIdentity &peer) {
    if (peer.method() != CvIdentity::TLS || peer.clusterName().length() == 0) return 0;
    CvCluster *cl = CvConfigTree::cluster();
    CvMCluster *main = cl != nullptr ? cl->getMainCluster() : nullptr;
    const int yes = main != nullptr && main->name() == peer.clusterName();
    if (main != nullptr) main->rel_ref("cm_peer_is_main_cluster");
    return yes;
}

int InboundScheddTransAction::commandFilter() {
    const int code = transactionCode();
    if (identity().method() == CvIdentity::TLS) {
        // Over the link only the main cluster's job queue daemon reports,
        // and only the states of the steps it distributed (174 to 179).
        if (code < 174 || code > 179 || !cm_peer_is_main_cluster(identity())) {
            dprintfx(D_ALWAYS, "Transaction %d from cluster %s (%s) refused: it is not the main cluster.\n",
                     code, identity().clusterName().chars(), identity().peerAddress().chars());
            return 1;
        }
    } else if (!cm_peer_is_daemon(identity())) {
        dprintfx(D_ALWAYS, "Transaction %d from %s refused: %s is not a Corvane daemon or administrator.\n",
                 code, identity().peerHost().chars(), identity().userName().chars());
        return 1;
    }
    // A report never ends the negotiator for lack of its sender.
    if (!_sender && identity().valid() && identity().peerHost().length() > 0) {
        _sender = cmMachine::get_machine(identity().peerHost(),
                                         "InboundScheddTransAction::InboundScheddTransAction");
        if (_sender) setMachine(_sender);
    }
    return 0;
}
