// Receiving and admitting steps: the jobs that job queue daemons send
// (JobNew 7, RecurringJobArrived 171, SendAllJobs 25, RemoteSendAllJobs
// 181) become admitted steps.
//
//   cm::receive_steps          transaction thread: reads the jobs off the
//                              stream into the caller's vector (a reference
//                              each); takes only "jobpath", shared, around
//                              each lookup
//   cm::process_received_steps "Update Queues lock" held by the caller: files
//                              each new job in jobpath and its steps in
//                              global_steppath, completes them, gives them
//                              their user and group accounting and their
//                              state queue; re-sent steps of known jobs are
//                              reconciled with update_step_queue
//   cm::check_new_steps        turns away the steps the scheduler cannot run
//                              (NOTRUN, JobNotRun to their job queue daemon)
//
// A job queue daemon's input never reaches a fatal check here: a job whose
// daemon host has no machine or (under BACKFILL) one of whose steps names a
// class that is not configured ends the read with 0 (the caller answers a
// refusal); a job that reuses a step id the negotiator already holds, or
// whose steps share an id, is dropped with a log line before anything of it
// is filed; a re-sent step whose state the negotiator cannot take is
// reported as a difference and left as it is. A step held PENDING that the
// daemon re-sends IDLE while no start order for it is on its way goes back
// to the queue: the daemon never saw that start. A scale-across step is the
// exception while its daemon holds the start it was ordered: the daemon
// keeps such a step IDLE, with the dispatch time of that start, until every
// run cluster has sent its machines.
#include <cstdlib>
#include <ctime>
#include <vector>

#include "cm/core/CoreTransactions.h"
#include "cm/core/QueueOrder.h"
#include "cm/core/Queues.h"
#include "cm/core/cm.h"
#include "cm/multicluster/Distribute.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/JobMap.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/JobStartCommand.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

// Bits of the job's flag word (cmJob::_receive_mark).
enum { JOB_DUPLICATE = 0x1 };
// Step-variable flags read here.
enum {
    SV_RESTART_SAME_NODE = 0x4,
    SV_SCALE_ACROSS = 0x200,
    SV_DSTG_APPLICATION = 0x400,
    SV_DSTG_INBOUND = 0x800,
    SV_DSTG_OUTBOUND = 0x1000,
    SV_SCALE_ACROSS_DISTRIBUTED = 0x2000,
};
// Scheduler types of the cluster configuration.
enum { SCHED_DEFAULT = 0, SCHED_BACKFILL = 1, SCHED_API = 2 };

cmStep *as_cm_step(Step *s) { return dynamic_cast<cmStep *>(s); }

int sv_flags(cmStep *step) {
    StepVars *sv = step->stepVars();
    return sv ? sv->_flags : 0;
}

// The scheduler that will run the steps: the process's (fixed at start-up),
// else the one the configuration names.
int scheduler_type() {
    if (cm::thecm && cm::thecm->scheduler()) return cm::thecm->scheduler()->kind();
    CvCluster *c = CvConfigTree::cluster();
    return c ? c->scheduler_type() : SCHED_DEFAULT;
}

// A run of a recurring reservation: the step's reservation id names an
// occurrence ("<reservation>.<number>").
bool has_occurrence(cmStep *step) {
    const string &id = step->_reservation_id;
    int n = id.length(), i = n;
    while (i > 0 && id.chars()[i - 1] >= '0' && id.chars()[i - 1] <= '9') --i;
    return i < n && i > 1 && id.chars()[i - 1] == '.';
}

// The job's steps as negotiator steps, in job order.
void job_steps(cmJob *job, std::vector<cmStep *> &out) {
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c))
        if (cmStep *cs = as_cm_step(s)) out.push_back(cs);
}

// The step's messages (the text a JobNotRun order carries).
void clear_messages(cmStep *step) { step->_schedule_messages = ""; }
void append_messages(cmStep *step, const string &text) { step->_schedule_messages += text; }

// A step that a job queue daemon sends as started or running, and that this
// negotiator does not know (it was restarted), keeps the machines it runs
// on: they are the machines of the step's statuses.
void adopt_machines(cmStep *step) {
    static const char *const fn = "adopt_machines";
    switch (step->state()) {
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            break;
        default:
            return;
    }
    if (step->machineListCount() > 0) return;
    StepMachineCursor c = nullptr;
    for (CvMachine *cm_m = step->Step::getFirstMachine(c); cm_m != nullptr;
         cm_m = step->Step::getNextMachine(c)) {
        cmMachine *m = cmMachine::get_machine(cm_m->name(), fn);
        if (!m) continue;
        dprintfx(D_FULLDEBUG, "Step %s keeps machine %s.\n", step->id().chars(), m->name().chars());
        step->addMachine(m);
        m->rel_ref(fn);
    }
}

void terminate_step(cm *p, cmStep *step) {
    CV_STEP_WRITE_LOCK(step);
    p->dequeue_step(step);
    step->changeState(Step::TERMINATED);
    p->enqueue_step(step);
    CV_STEP_UNLOCK(step);
}

}  // namespace

// ---- cm::receive_steps -------------------------------------------------------------

int cm::receive_steps(CvStream &stream, Vector<cmJob *> *jobs, int code) {
    static const char *const fn = "int cm::receive_steps(CvStream&, Vector<cmJob*>*, int)";
    stream.decode();
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(stream, e)) {
            dprintfx(D_ALWAYS, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() == CV_INTEGER) {
            Element::free_decoded(e);
            return 1;
        }
        cmJob *job =
            (e->type() == CV_CONTEXT && e->sub_type() == CV_JOB) ? dynamic_cast<cmJob *>(e) : nullptr;
        if (!job) {
            dprintfx(D_ALWAYS,
                     "Encountered unrecognized element type attempting to receive Job from schedd\n");
            Element::free_decoded(e);
            return 0;
        }
        cycle_requested = 1;

        // A distributed copy of a scale-across job belongs to the main
        // cluster's job queue daemon, which the job names (this cluster's
        // inbound daemon only passed it on): its start goes there.
        UiLink<Step> *first_cursor = nullptr;
        cmStep *first = as_cm_step(job->getFirstStep(first_cursor));
        if (job->_schedd_host.empty() && first && (sv_flags(first) & SV_SCALE_ACROSS_DISTRIBUTED) &&
            job->Job::scheddHost().length() > 0)
            job->_schedd_host = job->Job::scheddHost();
        // A job that names no job queue daemon host came from the daemon
        // that sends it: the peer of the transaction being served.
        if (job->_schedd_host.empty()) {
            Machine *peer = static_cast<Machine *>(Thread::current()->peer());
            if (peer) job->_schedd_host = peer->name();
        }
        cmMachine *schedd = cmMachine::get_machine(job->_schedd_host, fn);
        if (!schedd) {
            dprintfx(D_ALWAYS,
                     "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                     job->id().chars(), job->_schedd_host.chars());
            delete job;
            return 0;
        }
        // The maps this cluster sent the job's daemon follow a job of the
        // main cluster's daemon; a stream that breaks in them drops the job.
        if (code == 181 && !receiveJobMaps(stream, job)) {
            delete job;
            schedd->rel_ref(fn);
            return 0;
        }

        // Under BACKFILL every step's class must be configured (its fast-
        // path setting is read from it); a job that names another class is
        // refused.
        std::vector<cmStep *> steps;
        job_steps(job, steps);
        const bool backfill = scheduler_type() == SCHED_BACKFILL;
        if (backfill) {
            for (cmStep *s : steps) {
                StepVars *sv = s->stepVars();
                const char *cls = sv ? sv->_step_class.chars() : "";
                CvStanza *stanza = CvConfigTree::find_stanza(cls, CV_CLASS_STANZA);
                if (!stanza) {
                    dprintfx(D_ALWAYS, "Step %s class %s is not configured; job %s is refused.\n",
                             s->id().chars(), cls, job->id().chars());
                    delete job;
                    schedd->rel_ref(fn);
                    return 0;
                }
                stanza->rel_ref(fn);
            }
        }

        // A remote job submitted at another time than the job of that id on
        // the queue is another job (a copy of one job keeps its queue date):
        // its daemon is told to drop it.
        if (job->clusterInfo() != nullptr) {
            string key = job->id();
            cmJob *held = global_jobpath.find_r(&key);
            const bool other = held != nullptr && held->_queue_date != 0 && job->_queue_date != 0 &&
                               held->_queue_date != job->_queue_date;
            if (held != nullptr) held->rel_ref(fn);
            if (other) {
                dprintfx(D_ALWAYS,
                         "Duplicate job %s is a remote job that is not the same as the job currently on the "
                         "queue. "
                         "It will be discarded\n",
                         job->id().chars());
                dprintfx(D_TESSEL,
                         "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on "
                         "machine %s\n",
                         job->id().chars(), schedd->name().chars());
                cm_queue_order(schedd, new RemoveDuplicateRemoteJobOutboundTransaction(job->id()), 1);
                delete job;
                schedd->rel_ref(fn);
                continue;
            }
        }

        job->get_ref(fn);
        jobs->insert(job);
        dprintfx(D_PERF, "@@@ JobNew jobid %s\n", job->id().chars());
        if (dprintf_flag_is_set(D_JOB) || dprintf_flag_is_set(D_FULLDEBUG)) {
            dprintfx(D_JOB | D_FULLDEBUG, "Received Job %s from schedd, step count is %d \n",
                     job->id().chars(), job->stepCount());
            for (cmStep *s : steps)
                if (s->flags() != 0)
                    dprintfx(D_JOB | D_FULLDEBUG, "Step %s has _flags of %x \n", s->id().chars(), s->flags());
        }

        // Only the lookup is made under "jobpath", and shared: senders never
        // wait for one another's log lines, nor for the negotiator thread
        // beyond its own insertion.
        dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
        string id = job->id();
        cmJob *known = global_jobpath.find_r(&id);
        dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
        if (known) {
            if (code != 171) {
                dprintfx(D_FULLDEBUG, "Job %s already in jobpath Btree\n", job->id().chars());
                job->_receive_mark |= JOB_DUPLICATE;
            }
            known->rel_ref(fn);
        } else {
            dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", job->id().chars());
            job->_receive_mark &= ~JOB_DUPLICATE;
            if (backfill) {
                bool staging = false;
                for (cmStep *s : steps)
                    if (sv_flags(s) & (SV_DSTG_APPLICATION | SV_DSTG_INBOUND | SV_DSTG_OUTBOUND))
                        staging = true;
                for (cmStep *s : steps) {
                    StepVars *sv = s->stepVars();
                    const char *cls = sv ? sv->_step_class.chars() : "";
                    CvStanza *stanza = CvConfigTree::find_stanza(cls, CV_CLASS_STANZA);
                    if (!stanza) continue;  // checked above; a reread may have dropped it since
                    if (stanza->get_bool(KW_FASTPATH) && !(sv_flags(s) & SV_SCALE_ACROSS) && !staging) {
                        dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", s->id().chars(), cls);
                        s->_fastpath = 1;
                        fastpath_arrived = 1;
                        fastpath_interrupt = 1;
                    }
                    stanza->rel_ref(fn);
                }
            }
        }
        schedd->rel_ref(fn);
    }
}

// ---- finished jobs -----------------------------------------------------------------

void cm::remember_finished_job(const cmJob *job) {
    const time_t now = time(nullptr);
    while (!_finished_order.empty() && now - _finished_order.front().first > FINISHED_JOB_MEMORY) {
        auto it = _finished_jobs.find(_finished_order.front().second);
        if (it != _finished_jobs.end() && it->second.second == _finished_order.front().first)
            _finished_jobs.erase(it);
        _finished_order.pop_front();
    }
    // A job without a queue date cannot be told from another of its id.
    if (job->_queue_date == 0) return;
    const std::string id(job->id().chars());
    _finished_jobs[id] = {job->_queue_date, now};
    _finished_order.emplace_back(now, id);
}

bool cm::finished_already(const cmJob *job) {
    if (job->_queue_date == 0) return false;
    auto it = _finished_jobs.find(std::string(job->id().chars()));
    return it != _finished_jobs.end() && it->second.first == job->_queue_date;
}

// ---- cm::process_received_steps ------------------------------------------------------

void cm::process_received_steps(Vector<cmJob *> *jobs) {
    static const char *const fn = "void cm::process_received_steps(Vector<cmJob*>*)";
    for (int j = 0; j < jobs->size(); ++j) {
        cmJob *job = (*jobs)[j];
        if (!job) continue;
        keep_main_job_number(job);
        std::vector<cmStep *> steps;
        job_steps(job, steps);

        const bool recurring_run = !steps.empty() && has_occurrence(steps[0]);

        // 1. Is the job's job queue daemon up?
        bool needs_daemon = !(steps.size() > 0 && (sv_flags(steps[0]) & SV_SCALE_ACROSS) &&
                              (sv_flags(steps[0]) & SV_SCALE_ACROSS_DISTRIBUTED));
        if (needs_daemon) {
            cmMachine *m = cmMachine::find_machine(job->_schedd_host, fn);
            bool up = false;
            if (m) {
                CM_MACHINE_LOCK(m);
                up = m->testFlag(cmMachine::SCHEDD_UP);
                CM_MACHINE_UNLOCK(m);
                m->rel_ref(fn);
            }
            if (!up) {
                dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", fn,
                         job->_schedd_host.chars(), job->id().chars());
                continue;
            }
        }

        // 2. The steps in step id order, each with a reference.
        std::qsort(steps.data(), steps.size(), sizeof(cmStep *), step_compare_qsort);
        UiList<string> ids;
        for (cmStep *s : steps) {
            s->get_ref(fn);
            ids.insert_last(new string(s->id()));
        }
        auto release_collected = [&]() {
            for (cmStep *s : steps)
                if (s) s->rel_ref(fn);
            steps.clear();
            while (string *s = ids.delete_first()) delete s;
        };

        // 3. A run of a recurring reservation replaces the completed run
        // of the same id.
        string job_id = job->id();
        cmJob *known = global_jobpath.find(&job_id);
        if (known && recurring_run) {
            if (inactiveQueue.dequeue(known)) {
                dprintfx(D_FULLDEBUG, "Terminating job %s\n", known->id().chars());
                std::vector<string> old;
                UiLink<Step> *c = nullptr;
                for (Step *s = known->getFirstStep(c); s; s = known->getNextStep(c)) old.push_back(s->id());
                if (old.empty())
                    dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n",
                             known->id().chars());
                for (string &sid : old) {
                    cmStep *s = global_steppath.find_r(&sid);
                    if (!s) {
                        dprintfx(D_ALWAYS,
                                 "Step %s was not terminated because it was not found in steppath queue.\n",
                                 sid.chars());
                        continue;
                    }
                    terminate_step(this, s);
                    s->rel_ref(fn);
                }
            } else {
                job->_receive_mark |= JOB_DUPLICATE;
            }
        }
        // A copy this cluster's job queue daemon mapped to another user
        // gives that user to the job held before it came.
        if (known && (job->_receive_mark & JOB_DUPLICATE)) take_mapped_credential(known, job);
        if (known) known->rel_ref(fn);
        // A job whose completion was filed here already and let go: a copy
        // sent again (in whatever state the daemon's list had it) is not
        // filed a second time. A scale-across job's copy is let go on a
        // local cluster when its main cluster takes it back (a hold), and is
        // sent again when it is released: it is filed again.
        const bool scale_across = !steps.empty() && (sv_flags(steps[0]) & SV_SCALE_ACROSS);
        if (!known && !recurring_run && !scale_across && finished_already(job)) {
            dprintfx(D_ALWAYS, "Job %s completed here already; the copy the schedd on %s sent is dropped.\n",
                     job->id().chars(), job->_schedd_host.chars());
            release_collected();
            continue;
        }

        // 4. A job the negotiator knows: its steps update the known ones.
        // A report of the job's arrival that comes after the job was taken
        // in from its daemon's list of all its jobs is older than what is
        // known: it travels ahead of the daemon's reports of the steps'
        // starts, and the steps may have been dispatched since. It changes
        // no known step. A local cluster's copy of a scale-across step
        // distributed again is answered as before.
        if (job->_receive_mark & JOB_DUPLICATE) {
            const bool arrival = !recurring_run && !(job->_receive_mark & cmJob::RECEIVED_IN_FULL_LIST);
            for (cmStep *&s : steps) {
                if (arrival && !(sv_flags(s) & SV_SCALE_ACROSS_DISTRIBUTED)) {
                    dprintfx(D_FULLDEBUG,
                             "Step %s is known already; the report of its arrival changes nothing.\n",
                             s->id().chars());
                    continue;
                }
                string sid = s->id();
                dprintfx(D_LOCKING,
                         " LOCK: Requested read lock for global_steppath in cm::process_received_steps "
                         "(duplicate) \n");
                dprintfx(D_LOCKING,
                         " LOCK: Acquired read lock for global_steppath in cm::process_received_steps "
                         "(duplicate)\n");
                cmStep *k = global_steppath.find_r(&sid);
                dprintfx(D_LOCKING,
                         " LOCK: Released read lock for global_steppath in cm::process_received_steps "
                         "(duplicate) \n\n");
                if (k) {
                    update_step_queue(k, s);
                    if (sv_flags(k) & SV_SCALE_ACROSS) processDuplicateScaleAcrossStep(k, s);
                    s->rel_ref(fn);
                    s = nullptr;
                    k->rel_ref(fn);
                }
            }
            dprintfx(D_ALWAYS,
                     " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id().chars());
            release_collected();
            continue;
        }

        // 5. A new job. Nothing of it is filed when one of its step ids is
        // taken already (by another job, or twice in this one).
        bool clash = false;
        for (size_t i = 0; i < steps.size() && !clash; ++i) {
            string sid = steps[i]->id();
            if (i > 0 && steps[i - 1]->id() == sid) {
                dprintfx(D_ALWAYS, "Job %s holds step id %s more than once. Job %s is dropped.\n",
                         job->id().chars(), sid.chars(), job->id().chars());
                clash = true;
                break;
            }
            cmStep *k = global_steppath.find_r(&sid);
            if (k) {
                dprintfx(
                    D_ALWAYS,
                    "Step %s already in step queue, but its job object is not found. Job %s is dropped.\n",
                    sid.chars(), job->id().chars());
                k->rel_ref(fn);
                clash = true;
            }
        }
        if (clash) {
            release_collected();
            continue;
        }
        if (!global_jobpath.enqueue(job, &job_id)) {
            dprintfx(
                D_ALWAYS,
                "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                job->id().chars());
            dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     job->id().chars());
            release_collected();
            continue;
        }
        dprintfx(D_JOB, "Job %s added to jobpath.\n", job->id().chars());
        for (cmStep *s : steps) {
            string sid = s->id();
            CV_WRITE_LOCK(global_steppath.lock(), "global_steppath");
            cmStep *k = global_steppath.do_find(&sid);
            if (k) {
                // Checked above under the "Update Queues lock", which every
                // inserter holds: never reached.
                k->rel_ref(fn);
                CV_UNLOCK(global_steppath.lock(), "global_steppath");
                dprintfx(D_ALWAYS, "Step %s already in step queue; it is not admitted again.\n", sid.chars());
                continue;
            }
            CV_UNLOCK(global_steppath.lock(), "global_steppath");
            s->initialize();
            adopt_machines(s);
            CV_WRITE_LOCK(global_steppath.lock(), "global_steppath");
            global_steppath.do_enqueue(s, &sid);
            CV_UNLOCK(global_steppath.lock(), "global_steppath");
            dprintfx(D_JOB, "Step %s added to global_steppath.\n", sid.chars());
            s->recordJobKey();
            // A scale-across step has its set's data (and on the main
            // cluster its main node) before it is filed with its machines.
            processNewScaleAcrossStep(s);
            add_step_queue(s);
            cycle_requested = 1;
        }
        check_new_steps(&ids);
        release_collected();
    }
    // On a local cluster of a scale-across set the daemons get the job maps
    // of the distributed jobs that just arrived (now in jobpath).
    send_job_maps(jobs);
}

// ---- cm::add_step_queue -------------------------------------------------------------

void cm::add_step_queue(cmStep *step) {
    step->get_ref(nullptr);
    cmMachine *m = step->scheddMachine();
    if (!m || !m->schedd_steppath.enqueue(step)) {
        // A step of a new id cannot be there (the ids were checked before
        // the job was filed); a step that is, is left where it is.
        dprintfx(D_ALWAYS, "Step %s already in schedd queue; it is not queued again.\n", step->id().chars());
        step->rel_ref(nullptr);
        return;
    }
    const bool show = dprintf_flag_is_set(D_QUEUE);
    if (show) {
        dprintfx(D_QUEUE, "Adding new step %s to system\n", step->id().chars());
        dprintfx(D_QUEUE, "Queues before adding new step\n");
        dprintfx(D_QUEUE, "\n");
        show_queues(step);
    }
    CV_STEP_WRITE_LOCK(step);
    add_to_user(step);
    enqueue_step(step);
    CV_STEP_UNLOCK(step);
    if (show) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding new step\n");
        show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    step->rel_ref(nullptr);
}

// ---- cm::check_new_steps ------------------------------------------------------------

void cm::check_new_steps(UiList<string> *step_ids) {
    static const char *const fn = "void cm::check_new_steps(UiList<string>*)";
    const int type = scheduler_type();
    if (type == SCHED_API || !step_ids) return;
    const char *prog = programName().chars();

    dprintfx(D_LOCKING, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
    dprintfx(D_LOCKING, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
    UiList<string>::cursor_t c = nullptr;
    for (string *id = step_ids->next(c); id; id = step_ids->next(c)) {
        cmStep *step = global_steppath.find_r(id);
        if (!step) continue;
        if (step->state() != Step::IDLE && step->state() != Step::HOLD) {
            step->rel_ref(fn);
            continue;
        }
        dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 step->id().chars());
        string reasons, messages;
        int count = 0;
        clear_messages(step);
        // Each failed test: its reason, and its catalog message (set 30)
        // for the step's messages.
        auto fail = [&](const char *reason, int number, const char *text) {
            ++count;
            reasons += reason;
            string m;
            dprintfToBuf(m, D_ALWAYS | D_NLS | D_NOHEADER, 30, number, text, prog);
            messages += m;
        };

        if (!step->run_mach)
            fail("Cannot allocate storage for array of machines.\n", 1,
                 "%s: 2544-850 Cannot allocate storage for array of machines.\n");
        StepVars *sv = step->stepVars();
        if (type == SCHED_DEFAULT) {
            const char *multi = "The default scheduler does not support multiple tasks per node.\n";
            const char *multi_msg =
                "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n";
            if (step->nodeCount() > 1) {
                fail(multi, 3, multi_msg);
            } else {
                UiLink<Node> *nc = nullptr;
                Node *first = step->getFirstNode(nc);
                bool many = false;
                UiLink<Task> *tc = nullptr;
                for (Task *t = first ? first->getFirstTask(tc) : nullptr; t && !many;
                     t = first->getNextTask(tc))
                    many = t->task_type() != Task::TASK_MASTER && t->num_tasks() > 1;
                if (many) fail(multi, 3, multi_msg);
            }
            if (step->_adapter_req_count > 1)
                fail("The default scheduler does not support multiple adapter requirements.\n", 4,
                     "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (step->_task_geometry.length() > 0)
                fail("The default scheduler does not support task geometry function.\n", 21,
                     "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (step->testFlag(cmStep::SF_IMMEDIATE))
                fail("The default scheduler does not support interactive jobsteps.\n", 5,
                     "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (sv && sv->_blocking > 0)
                fail("The default scheduler does not support the blocking function.\n", 22,
                     "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            if (step->_adapter_req_count == 1) {
                UiLink<AdapterReq> *ac = nullptr;
                AdapterReq *req = step->adapterReqs().next(ac);
                if (req && req->instances() > 1)
                    fail(
                        "The default scheduler does not support adapter requests for more than one "
                        "instance.\n",
                        28,
                        "%s: 2544-878 The default scheduler does not support adapter requests for more than "
                        "one "
                        "instance.\n");
            }
            if (sv && (sv->_flags & SV_RESTART_SAME_NODE))
                fail(
                    "The default scheduler does not support the restart on same node option.\n", 26,
                    "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        } else if (type == SCHED_BACKFILL) {
            if (!sv || sv->_wall_clock_limit.hard() == -1)
                fail("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n", 2,
                     "%s: 2544-851 Wall_clock_limit not specified, but is required when using this "
                     "scheduler.\n");
        }

        if (count) {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     step->id().chars(), reasons.chars());
            append_messages(step, messages);
            cmMachine *m = step->scheddMachine();
            if (m) {
                m->queueSchedd(new JobNotRunCommand(step));
                dprintfx(D_ALWAYS,
                         "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                         m->name().chars(), step->id().chars());
            }
            CV_STEP_WRITE_LOCK(step);
            dequeue_step(step);
            step->changeState(Step::NOTRUN);
            enqueue_step(step);
            CV_STEP_UNLOCK(step);
        } else if (step->testFlag(cmStep::SF_IMMEDIATE) && immediate_steps_list.locate(step) < 0) {
            immediate_steps_list.insert(step);
            dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", step->id().chars());
        }
        step->rel_ref(fn);
    }
    dprintfx(D_LOCKING, " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
}

// ---- cm::update_step_queue ----------------------------------------------------------

namespace {

enum Decision { NOTHING, REPORT, CHANGE };

// What a re-sent state does to a known one.
Decision decide(int known, int received) {
    switch (known) {
        case Step::IDLE:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            return REPORT;
        case Step::PENDING:
            return received == Step::IDLE ? NOTHING : CHANGE;
        case Step::STARTING:
            return received == Step::IDLE ? REPORT : CHANGE;
        case Step::RUNNING:
            return (received == Step::IDLE || received == Step::STARTING) ? REPORT : CHANGE;
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            return received == Step::IDLE ? NOTHING : REPORT;
        default:
            return NOTHING;
    }
}

// The states a known active step may be moved to on a daemon's word: the
// ones the queues file directly. Anything else a daemon sends is reported
// as a difference, never applied.
bool can_take(int state) {
    switch (state) {
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            return true;
        default:
            return false;
    }
}

bool ended_or_removing(int state) {
    switch (state) {
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::COMPLETED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

// What a command was told was accepted and the job queue daemon does not
// have yet (it was down, or restarted before it stored the order): the
// cancel, the holds and the priority are sent to it again, unless an order
// of that kind is still on its way. Under the
// "Update Queues lock" with the known step's write lock held.
void resend_orders(cmStep *known, cmStep *received) {
    cmMachine *schedd = known->scheddMachine();
    if (schedd == nullptr || ended_or_removing(received->state())) return;
    const char *id = known->id().chars();
    if (known->state() == Step::REMOVE_PENDING) {
        if (cmStep::terminate_order_factory != nullptr &&
            !known->hasPendingOrder(JobTerminateCommand::CODE)) {
            dprintfx(D_ALWAYS,
                     "Step %s is being removed; the schedd on %s still has it. Sending the remove again.\n",
                     id, schedd->name().chars());
            OutboundTransAction *order = cmStep::terminate_order_factory(known, string(""), 0);
            if (order != nullptr) cm_queue_order(schedd, order, 1);
        }
        return;
    }
    if (ended_or_removing(known->state())) return;
    const int holds = cmStep::SF_USER_HOLD | cmStep::SF_SYSTEM_HOLDS;
    if ((known->flags() & holds) != (received->flags() & holds) &&
        !known->hasPendingOrder(JobFlagsCommand::CODE)) {
        dprintfx(D_ALWAYS, "Step %s: the schedd on %s has hold flags %x, not %x. Sending the flags again.\n",
                 id, schedd->name().chars(), received->flags() & holds, known->flags() & holds);
        cm_queue_order(schedd, new JobFlagsCommand(known), 1);
    }
    StepVars *sv = received->stepVars();
    if (sv != nullptr && sv->_user_priority != known->_user_prio &&
        !known->hasPendingOrder(JobPrioCommand::CODE)) {
        dprintfx(D_ALWAYS, "Step %s: the schedd on %s has priority %d, not %d. Sending the priority again.\n",
                 id, schedd->name().chars(), sv->_user_priority, known->_user_prio);
        cm_queue_order(schedd, new JobPrioCommand(known), 1);
    }
}

// Seconds a job queue daemon waits for the machines of a scale-across
// step's clusters before it vacates the step.
int collection_timeout() {
    const CvCluster *cl = CvConfigTree::cluster();
    const int seconds = cl != nullptr ? cl->get_int(KW_SCALE_ACROSS_CLUSTER_TIMEOUT) : 0;
    return seconds > 0 ? seconds : 300;
}

// A PENDING scale-across step its job queue daemon re-sends IDLE: the
// daemon kept the start order of this very dispatch (its copy carries the
// dispatch time the order gave it) and holds the step idle while it
// collects the machines of the run clusters. The daemon gives that up
// within its time-out and says so; a copy still idle long after is not
// waiting any more (the daemon's word of the end was lost), and neither is
// one of another dispatch or of none (the daemon never kept the order).
bool scale_across_start_held(cmStep *known, cmStep *received) {
    StepVars *sv = known->stepVars();
    if (sv == nullptr || (sv->_flags & StepVars::SV_SCALE_ACROSS) == 0) return false;
    const int64_t dispatched = known->dispatch_time();
    if (dispatched == 0 || received->dispatch_time() != dispatched) return false;
    return static_cast<int64_t>(time(nullptr)) - dispatched <= 2 * static_cast<int64_t>(collection_timeout());
}

// A STARTING step (its start order acknowledged) its job queue daemon
// re-sends IDLE with the dispatch time of that start: the daemon ended the
// start itself. A copy of another dispatch or of none was made before the
// daemon kept the order and says nothing of this start; a scale-across
// start the daemon still holds idle is not ended either.
bool start_ended_at_schedd(cmStep *known, cmStep *received) {
    if (known->state() != Step::STARTING || received->state() != Step::IDLE) return false;
    const int64_t dispatched = known->dispatch_time();
    if (dispatched == 0 || received->dispatch_time() != dispatched) return false;
    return !JobStartCommand::hasStartOrder(known) && !scale_across_start_held(known, received);
}

}  // namespace

void cm::schedd_back(cmStep *known) {
    const bool down = known->testFlag(cmStep::SF_SCHEDD_DOWN);
    if (down && known->state() == Step::NOTQUEUED) {
        dequeue_step(known);
        cm_queues::take_from_class_not_queued(known);
        known->clearFlag(cmStep::SF_NOTQUEUED_REASONS);
        dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", known->id().chars());
        known->clearFlag(cmStep::SF_SCHEDD_DOWN);
        add_to_user(known);
        enqueue_step(known);
        cycle_requested = 1;
    }
    known->clearFlag(cmStep::SF_SCHEDD_DOWN);
}

void cm::update_step_queue(cmStep *known, cmStep *received) {
    CV_STEP_WRITE_LOCK(known);
    if (known->testFlag(cmStep::SF_SCHEDD_DOWN) && known->state() == Step::IDLE)
        cvexcept("Step %s schedd is down but step is IDLE., file %s, line %d\n", known->id().chars(),
                 __FILE__, __LINE__);
    schedd_back(known);
    known->clearCmFlag(cmStep::CM_VERIFY);
    resend_orders(known, received);
    if (known->state() == Step::REMOVE_PENDING) {
        CV_STEP_UNLOCK(known);
        return;
    }

    switch (received->state()) {
        case Step::UNEXPANDED:
            received->changeState(Step::IDLE);
            break;
        case Step::REMOVE_PENDING:
            received->changeState(Step::REMOVED);
            break;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
            received->changeState(Step::RUNNING);
            break;
        case Step::PENDING:
            received->changeState(Step::STARTING);
            break;
        default:
            break;
    }

    const int k = known->state(), r = received->state();
    if (k == Step::PREEMPT_PENDING && r == Step::PREEMPTED) {
        // The daemon's report that the step is preempted was lost (it was
        // killed with the report unsent): the re-sent copy says so, and is
        // filed as that report would have been.
        dprintfx(D_ALWAYS, "Step %s is preempt pending here but preempted at its schedd; it is preempted.\n",
                 known->id().chars());
        known->get_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
        known->_state_at_change = Step::PREEMPTED;
        pendingStatusUpdate(known, 98);
        cycle_requested = 1;
    }
    if (k != r && k != Step::PREEMPTED && k != Step::PREEMPT_PENDING && k != Step::RESUME_PENDING) {
        Decision d = decide(k, r);
        if (d == CHANGE && !can_take(r)) d = REPORT;
        if (d == NOTHING && k == Step::PENDING && r == Step::IDLE && !JobStartCommand::hasStartOrder(known)) {
            if (scale_across_start_held(known, received)) {
                dprintfx(D_ALWAYS,
                         "Step %s is pending here and idle at its schedd, which holds its scale-across start "
                         "until every cluster has sent its machines.\n",
                         known->id().chars());
            } else {
                // No start order is on its way: the daemon never saw this
                // start (it was restarted before it kept it, or its refusal
                // or rejection was lost with it). Its IDLE is the truth, and
                // the step goes back to the queue as when a start is given
                // up.
                dprintfx(D_ALWAYS,
                         "Step %s is pending here but idle at its schedd, with no start order on its way; "
                         "it is idle again.\n",
                         known->id().chars());
                JobStartCommand::takeBack(known);
                cycle_requested = 1;
            }
        } else if (d == REPORT && start_ended_at_schedd(known, received)) {
            // The daemon kept this very start (its copy carries the
            // dispatch time the order gave it) and has the step idle
            // again: the start was rejected or refused there, and the
            // daemon's word of it was lost as it was killed. Nothing else
            // would end the start here.
            dprintfx(D_ALWAYS,
                     "Step %s is starting here but idle at its schedd after that start; it is idle again.\n",
                     known->id().chars());
            JobStartCommand::takeBack(known);
            cycle_requested = 1;
        } else if (d == REPORT) {
            dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", k,
                     known->id().chars(), r);
        } else if (d == CHANGE) {
            if (r == Step::COMPLETED) {
                known->_completion_code = received->_completion_code;
                known->setExitCodeForDstgSteps();
            }
            dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", known->id().chars(), k, r);
            dequeue_step(known);
            known->changeState(r);
            if (scheduler()) scheduler()->manage_wallclockqueue(known);
            enqueue_step(known);
            cycle_requested = 1;
        }
    }
    CV_STEP_UNLOCK(known);
}
