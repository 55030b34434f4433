// The job and machine queries (QueryJobs 31/147, QueryMachines 32).
//
// In:   one QueryParms record (its flags and lists select).
// Out:  the objects, each routed with the query's route flag (jobs
//       0x3100001f, 0x31000093 for a job queue daemon's QUERY_ALL;
//       machines 0x38000020), then the ending integer element (1 when the
//       requester is an administrator) and the end of the record. A request
//       that fails validation gets the ending integer alone.
//       A request that names the fields it wants (its specification list)
//       gets only those fields of each object, the codes of the objects
//       that hold them included.
// Who:  anyone authenticated.
#include <algorithm>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/ClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

const unsigned kJobRouteFlag = 0x3100001fu;
const unsigned kScheddJobRouteFlag = 0x31000093u;
const unsigned kMachineRouteFlag = 0x38000020u;
const unsigned kClusterRouteFlag = 0x38000012u;

bool named(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// Every step of the step tree, with a reference, in tree order. The list is
// sized to the tree first: grown by its increment alone it would be copied
// once every few steps.
void all_steps(Vector<cmStep *> &out) {
    cm *p = cm::thecm;
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    make_room(out, p->global_steppath.count());
    BTreePath path(&p->global_steppath.tree());
    for (void *e = path.locate_first(); e; e = path.locate_next()) {
        cmStep *s = static_cast<cmStep *>(e);
        s->get_ref(nullptr);
        out.insert(s);
    }
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
}

// The steps of the last pass's top dogs, in the negotiator's order, each
// once and with a reference (taken under the step tree's lock, which the
// pass holds while it changes the list).
void top_dog_steps(Vector<cmStep *> &out) {
    cm *p = cm::thecm;
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    for (int i = 0; i < p->_top_dogs.size(); ++i) {
        TopDog *td = p->_top_dogs[i];
        cmStep *s = td != nullptr ? td->step : nullptr;
        bool listed = false;
        for (int k = 0; k < out.size() && !listed; ++k) listed = out[k] == s;
        if (s == nullptr || listed) continue;
        s->get_ref(nullptr);
        out.insert(s);
    }
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
}

}  // namespace

void QueryJobs::set_thread_control() { Thread::loseControl(); }

int QueryJobs::enableRoute(Element *e) { return _all ? 1 : UserCommand::enableRoute(e); }

int QueryJobs::wantsField(int spec) {
    if (_wanted.empty()) return 1;
    if (!_wanted_bits.empty()) {
        if (spec < 0 || static_cast<size_t>(spec) >= _wanted_bits.size() * 64) return 0;
        return (_wanted_bits[static_cast<size_t>(spec) >> 6] >> (spec & 63)) & 1;
    }
    return std::binary_search(_wanted.begin(), _wanted.end(), spec);
}

int QueryJobs::check_job(cmJob *job) {
    // The job's steps are taken under its lock (a job whose last step ends
    // lets go of them all) and checked after it is given back: the check
    // takes each step's lock, and a listing holds the lock of a job or of
    // one of its steps at a time (the negotiator thread takes a step's
    // before its job's).
    Vector<cmStep *> steps(0, 5);
    int ok = 1;
    CV_READ_LOCK(job->job_lock(), "cmJob");
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st && ok; st = job->getNextStep(c)) {
        cmStep *s = dynamic_cast<cmStep *>(st);
        if (s == nullptr) {
            ok = 0;
            break;
        }
        s->get_ref(nullptr);
        steps.insert(s);
    }
    CV_UNLOCK(job->job_lock(), "cmJob");
    for (int i = 0; i < steps.size() && ok; ++i) ok = check_step(steps[i]);
    release_refs(&steps);
    return ok;
}

int QueryJobs::do_command() {
    CvStream *s = getStream();
    dprintfx(D_PERF, "@@@ QueryJobs\n");
    const bool from_schedd = transactionCode() == 147;
    dprintfx(D_FULLDEBUG, from_schedd ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        setStatus(0);
        return 0;
    }
    copy_list(_users, rec.user_list);
    copy_list(_hosts, rec.host_list);
    copy_list(_steps, rec.step_list);
    copy_list(_jobs, rec.job_list);
    copy_list(_classes, rec.class_list);
    copy_list(_reservations, rec.reservation_list);
    // The fields the requester asked for (empty: every field).
    // Every field of every object sent is looked up: a long list is also
    // kept as one bit per code (when its codes are not too large for it).
    _wanted.clear();
    _wanted_bits.clear();
    make_room(_wanted_list, rec.specifications.size());
    _wanted.reserve(static_cast<size_t>(rec.specifications.size()));
    for (int i = 0; i < rec.specifications.size(); ++i) {
        _wanted_list.insert(rec.specifications[i]);
        _wanted.push_back(rec.specifications[i]);
    }
    std::sort(_wanted.begin(), _wanted.end());
    const int kMaxBitCode = 1 << 22;
    if (!_wanted.empty() && _wanted.front() >= 0 && _wanted.back() < kMaxBitCode) {
        _wanted_bits.assign(static_cast<size_t>(_wanted.back()) / 64 + 1, 0);
        for (int code : _wanted) _wanted_bits[static_cast<size_t>(code) >> 6] |= uint64_t(1) << (code & 63);
    }
    if (!initialize_for_usercommand(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        send_ending_integer();
        return status();
    }
    _host_filter = 0;
    _type = rec.query_flags;
    _extra_flags = rec.extra_flags;
    const char *from = identity().peerHost().chars();
    dprintfx(D_ALWAYS, "cvq: by %s from %s: start\n", userName().chars(), from);
    cm *p = cm::thecm;
    // The queue positions are worked out afresh for a requester that may
    // show them (a job queue daemon never does).
    if (!from_schedd && (wantsField(CV_STEP_QUEUE_POSITION) || wantsField(CV_STEP_QUEUE_POSITION_2)))
        p->update_queue_info();

    Vector<cmStep *> steps(0, 5);
    if (_type & QueryParms::QUERY_ALL) {
        _all = 1;
        all_steps(steps);
        s->encode();
        JobListingStream scratch;
        cmJob *previous = nullptr;
        for (int i = 0; i < steps.size(); ++i) {
            cmJob *job = steps[i]->cmjob();
            if (!job || job == previous) continue;
            previous = job;
            if (!check_job(job)) continue;
            dprintfx(D_FULLDEBUG, "cvq: send job %s\n", job->name().chars());
            s->set_route_flag(from_schedd ? kScheddJobRouteFlag : kJobRouteFlag);
            Routing routing(this);
            int ok = job->routeCopied(*s, scratch, "QueryJobs::do_command");
            s->set_route_flag(0);
            if (!ok) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", job->name().chars());
                setStatus(0);
                break;
            }
        }
        dprintfx(D_FULLDEBUG, "cvq: All steps sent\n");
    } else if (_type & QueryParms::QUERY_TOP_DOG) {
        // The top dogs are taken with references under the tree's lock and
        // sent after it is released.
        Vector<cmStep *> found(0, 5);
        top_dog_steps(found);
        check_for_coschedule_steps(&found);  // a coscheduled top dog brings its set
        for (int i = 0; i < found.size(); ++i) {
            cmStep *st = found[i];
            if (check_step(st)) {
                dprintfx(D_FULLDEBUG,
                         "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                         st->id().chars(), static_cast<int>(st->_top_dog_start_time),
                         static_cast<int>(st->_considered_at), st->_top_dog_mark);
                st->get_ref(nullptr);
                steps.insert(st);
            }
        }
        release_refs(&found);
        s->encode();
        route_joblist(&steps);
        dprintfx(D_FULLDEBUG, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", steps.size());
    } else {
        if (_steps.size() == 0 && _jobs.size() == 0) {
            Vector<cmStep *> every(0, 5);
            all_steps(every);
            make_room(steps, every.size());
            for (int i = 0; i < every.size(); ++i) {
                cmStep *st = every[i];
                cmJob *job = st->cmjob();
                const Job *base = job;
                bool take = job != nullptr;
                if (take && (_type & QueryParms::QUERY_HOST)) take = named(_hosts, base->submitHost());
                if (take && (_type & QueryParms::QUERY_USER)) take = named(_users, cm_job_owner(job));
                if (take && (_type & QueryParms::QUERY_CLASS))
                    take = named(_classes, st->stepVars()->_step_class);
                if (take && (_type & QueryParms::QUERY_RESERVATION_ID))
                    take = named(_reservations, st->_reservation_id);
                if (take && (_type & QueryParms::QUERY_VQ)) take = st->jobType() == cmStep::JOB_TYPE_VELQUON;
                if (take && check_step(st)) {
                    st->get_ref(nullptr);
                    steps.insert(st);
                }
                st->rel_ref(nullptr);
            }
        } else {
            if (_jobs.size() > 0) scan_cmdjoblist(&steps);
            if (_steps.size() > 0) scan_cmdsteplist(&steps);
        }
        s->encode();
        if (!route_joblist(&steps)) setStatus(0);
    }
    send_ending_integer();
    release_refs(&steps);
    dprintfx(D_ALWAYS, "cvq: by %s from %s: end\n", userName().chars(), from);
    return status();
}

int QueryJobs::check_step(cmStep *step) {
    if (!host_filter_passes(step)) return 0;
    _found = 1;
    // The wait-list mark is written under the job-start collection's lock
    // held exclusively, or held shared with the step's held exclusively
    // (the pass, as it hands a step to the collection): it is read under
    // both held shared, in their order.
    JobStartPreemptCollection *coll = JobStartPreemptCollection::theInstance();
    CV_READ_LOCK(coll->lock(), "JobStartPreemptCollection");
    CV_STEP_READ_LOCK(step);
    const bool marked = step->_wait_list_mark != 0;
    CV_STEP_UNLOCK(step);
    if (!marked) {
        CV_STEP_WRITE_LOCK(step);
        if (!step->_wait_list_mark && coll->buildPreemptWaitList(step) != 0) {
            CV_WRITE_LOCK(step->_messages_lock, "void Step::clearMessages()");
            step->_schedule_messages.clear();
            CV_UNLOCK(step->_messages_lock, "void Step::clearMessages()");
        }
        CV_STEP_UNLOCK(step);
    }
    CV_UNLOCK(coll->lock(), "JobStartPreemptCollection");
    if (_extra_flags & 0x1) {
        CV_STEP_WRITE_LOCK(step);
        ClassRec *c = step->_class_rec;
        if (c && c->maxjobs >= 0 && c->steps_running.getReal() >= c->maxjobs)
            step->setFlag(cmStep::SF_CLASS_BUSY);
        else
            step->clearFlag(cmStep::SF_CLASS_BUSY);
        CV_STEP_UNLOCK(step);
    }
    return 1;
}

void QueryMachines::set_thread_control() { Thread::loseControl(); }

int QueryMachines::send_status_all(cmMachine *machine, void *query) {
    QueryMachines *q = static_cast<QueryMachines *>(query);
    if ((q->_flags & QueryParms::QUERY_HOST) && !named(q->_hosts, machine->name())) return 1;
    CvStream *s = q->getStream();
    if (!machine->route(*s)) {
        dprintfx(D_ALWAYS, "Cannot send machine %s\n", machine->name().chars());
        return 0;
    }
    return 1;
}

int QueryMachines::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_PERF, "@@@ QueryMachines\n");
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        setStatus(0);
        return 0;
    }
    copy_list(_hosts, rec.host_list);
    CvStream *s = getStream();
    if (!initialize_for_usercommand(&rec)) {
        send_ending_integer();
        return status();
    }
    _flags = rec.query_flags;
    s->encode();
    s->set_route_flag(kMachineRouteFlag);
    if (_flags & (QueryParms::QUERY_ALL | QueryParms::QUERY_HOST))
        cm::thecm->send_status(send_status_all, this);
    else
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    s->set_route_flag(0);
    send_ending_integer();
    return status();
}

int QueryClusters::send_status_all(cm *, void *query) {
    QueryClusters *q = static_cast<QueryClusters *>(query);
    CvCluster *cluster = CvConfigTree::cluster();
    if (!cluster) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        return 0;
    }
    CvClusterRecord record;
    record.from_cluster(*cluster);
    // An alternate central manager names itself as the one serving.
    const CvLocalSettings *local = CvConfigTree::local_settings();
    if (local && record.central_managers.size() > 0 &&
        !cv_same_host(local->host_name(), record.central_managers[0]))
        record.serving_cm = local->host_name();
    if (!record.route(*q->getStream())) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

int QueryClusters::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_PERF, "@@@ QueryClusters\n");
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        setStatus(0);
        return 0;
    }
    CvStream *s = getStream();
    if (!initialize_for_usercommand(&rec)) {
        send_ending_integer();
        return status();
    }
    s->encode();
    s->set_route_flag(kClusterRouteFlag);
    if (rec.query_flags & QueryParms::QUERY_ALL)
        cm::thecm->send_cluster_status(send_status_all, this);
    else
        dprintfx(D_ALWAYS, "Unknown query clusters command type %d\n", rec.query_flags);
    send_ending_integer();
    s->set_route_flag(0);
    return status();
}
