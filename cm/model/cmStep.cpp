// cmStep: construction, completion of a received step, termination,
// destruction, serialization overrides, the outbound-transaction list and
// the state-change record (see cmStep.h).
#include "cm/model/cmStep.h"

#include <errno.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/ClassRec.h"
#include "common/FirstUse.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/multicluster/ScaleAcrossStates.h"
#include "cm/sched/Scheduler.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/vq/cmVq.h"
#include "cvapi/model/Adapter.h"
#include "common/ContextList.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

unsigned int cmStep::GlobalStepCnt = 0;
cmStep::TerminateOrderFactory cmStep::terminate_order_factory = nullptr;

namespace {

const char *const kDestructorTag = "virtual cmStep::~cmStep()";

// Microseconds since the negotiator started (the rescan stamp).
double rescan_stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const time_t start = cm::thecm != nullptr ? cm::thecm->startTime() : 0;
    return static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
}

bool backfill_scheduler() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

// The priority of a stanza named `name` of `type`, or of the "default"
// stanza of that type; a missing "default" stanza ends the process with
// `missing` (configuration is broken beyond repair).
int stanza_priority(const char *name, int type, const char *missing) {
    CvStanza *st = CvConfigTree::get_stanza(name != nullptr ? name : "default", type);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s", missing);
        abort();
    }
    const int prio = st->priority();
    st->rel_ref(nullptr);
    return prio;
}

// The one job this process routes to: a memory or record stream of a
// transaction of `flag`.
bool thread_runs_route(unsigned flag) {
    Thread *t = Thread::current();
    if (t == nullptr || t->transaction() == nullptr) return false;
    TransAction *tx = static_cast<TransAction *>(t->transaction());
    return tx->routeFlag() == flag;
}

// The answer of a job query (31, and 147 for a job queue daemon).
int for_job_query(Context *, CvStream &s) {
    return s.route_flag() == cmStep::ROUTE_JOB_QUERY || s.route_flag() == 0x31000093u;
}

// A Vel Quon step's partition data, in a job query's answer once the step
// has a partition.
int for_vq_query(Context *c, CvStream &s) {
    const cmStep *step = static_cast<const cmStep *>(c);
    return for_job_query(c, s) && step->jobType() == cmStep::JOB_TYPE_VELQUON &&
           !step->_vq_partition_id.empty();
}

}  // namespace

// ---- field table ----------------------------------------------------------
//
// What travels of the step beyond the library's fields: the state (every
// daemon reports it), the waiting-queue identifier and position (job
// queries). The preemption wait list, the scheduler's messages, the
// considered-at time and the top-dog values go out in job queries' answers
// only; 40123 and 40124 are read (never written) and handed to insert().
// A job queue daemon sends the clusters that hold a scale-across step's
// job map (40120) with all its jobs; they become the step's cluster list
// (a job query's answer writes its own in encode()).

CV_FIELD_TABLE(
    cmStep, JobStep, CV_FIELD(cmStep, _state, CV_STEP_STATE, "State"),
    CV_FIELD(cmStep, _waiting_queue_id, CV_STEP_QUEUE_POSITION, nullptr),
    CV_FIELD(cmStep, _waiting_queue_position, CV_STEP_QUEUE_POSITION_2, nullptr),
    CV_FIELD_IF(cmStep, _preempt_wait_list, CV_STEP_PREEMPT_WAIT_LIST, nullptr, for_job_query),
    CV_FIELD_CODE(cmStep, CV_STEP_SCALE_ACROSS_MACHINES, nullptr, encodeNothing, decodeViaInsert),
    CV_FIELD_CODE(cmStep, CV_STEP_SCALE_ACROSS_TASKS, nullptr, encodeNothing, decodeViaInsert),
    CV_FIELD_CODE(cmStep, CV_STEP_CLUSTER_LIST, nullptr, encodeNothing, decodeStepClusters),
    CV_FIELD_CODE(cmStep, CV_STEP_FLAGS, nullptr, encodeQueryFlags, decodeHoldFlags),
    CV_FIELD_IF(cmStep, _sysprio, CV_STEP_Q_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _prev_sysprio, CV_STEP_PREV_Q_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _calculated_sysprio, CV_STEP_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _class_prio, CV_STEP_CLASS_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _group_prio, CV_STEP_GROUP_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _user_prio, CV_STEP_USER_SYSPRIO, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _user_hold_time, CV_STEP_USER_HOLD_TIME, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _user_hold_start, CV_STEP_USER_HOLD_START, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _completion_time, CV_STEP_COMPLETION_DATE, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _completion_code, CV_STEP_COMPLETION_CODE, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _reservation_id, CV_STEP_RESERVATION_ID, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _requested_reservation_id, CV_STEP_REQUESTED_RES_ID, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _preempting_step_id, CV_STEP_PREEMPTING_STEP, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _preempt_history, CV_STEP_PREEMPT_HISTORY, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _reservation_binding, CV_STEP_RESERVATION_BINDING, nullptr, for_job_query),
    CV_FIELD_CODE(cmStep, CV_STEP_ASSIGNED_MACHINES, nullptr, encodeAssignedMachines, decodeDiscard),
    CV_FIELD_CODE(cmStep, CV_STEP_SCHEDULE_MESSAGES, nullptr, encodeScheduleMessages, decodeDiscard),
    CV_FIELD_IF(cmStep, _considered_at, CV_STEP_CONSIDERED_AT, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _top_dog_mark, CV_STEP_TOP_DOG, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _top_dog_start_time, CV_STEP_TOP_DOG_START, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _recurring_step, CV_STEP_RECURRING, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _preemptable, CV_STEP_PREEMPTABLE, nullptr, for_job_query),
    CV_FIELD_IF(cmStep, _vq_partition_state, CV_STEP_VQ_PARTITION_STATE, nullptr, for_vq_query),
    CV_FIELD_IF(cmStep, _vq_partition_size, CV_STEP_VQ_PARTITION_SIZE, nullptr, for_vq_query),
    CV_FIELD_IF(cmStep, _vq_db_job_state, CV_STEP_VQ_JOB_STATE, nullptr, for_vq_query),
    CV_FIELD_IF(cmStep, _vq_allocated_shape, CV_STEP_VQ_ALLOCATED_SHAPE, nullptr, for_vq_query),
    CV_FIELD_IF(cmStep, _vq_allocated_connection, CV_STEP_VQ_ALLOCATED_CONNECTION, nullptr, for_vq_query),
    CV_FIELD_IF(cmStep, _vq_db_job_id, CV_STEP_VQ_JOB_ID, nullptr, for_vq_query))

// The scheduler's messages of the step, copied under the messages lock (a
// job query's answer only).
int cmStep::encodeScheduleMessages(CvStream &s, const CvField &f) {
    if (!for_job_query(this, s)) return 1;
    _messages_lock.p();
    string text = _schedule_messages;
    _messages_lock.v();
    int t = CV_STRING;
    return route_spec(s, f.spec) && s.route(t) && s.route(text);
}

// The machines the step is assigned, in order (a job query's answer only).
int cmStep::encodeAssignedMachines(CvStream &s, const CvField &f) {
    if (!for_job_query(this, s)) return 1;
    Vector<string> names(0, 5);
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = _machine_list.next(c); m != nullptr; m = _machine_list.next(c))
        names.insert(m->name());
    for (int i = 0; names.size() == 0 && run_mach != nullptr && i < _machine_count && i < run_mach_size; ++i)
        if (run_mach[i] != nullptr) names.insert(run_mach[i]->name());
    if (names.size() == 0) return 1;
    Element *e = Element::allocate_array(CV_STRING_ARRAY, names);
    const int ok = route_spec(s, f.spec) && e->route(s);
    e->deallocate();
    return ok;
}

// The flag word travels only in a job query's answer: a job queue daemon's
// own flag word (same code) is not taken over on arrival.
int cmStep::encodeQueryFlags(CvStream &s, const CvField &f) {
    if (!for_job_query(this, s)) return 1;
    int t = CV_INTEGER;
    return route_spec(s, f.spec) && s.route(t) && s.route(_flags);
}

int cmStep::decodeDiscard(CvStream &s, const CvField &) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    Element::free_decoded(e);
    return 1;
}

int cmStep::decodeHoldFlags(CvStream &s, const CvField &) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (e != nullptr && (e->type() == CV_INTEGER || e->type() == CV_INT64)) {
        // The job queue daemon keeps every hold it was told of; a step it
        // sends (a new job, or all its jobs again after a restart) comes
        // with them.
        const int holds = SF_USER_HOLD | SF_SYSTEM_HOLDS | SF_SPOOL_HOLD;
        _flags = (_flags & ~holds) | (e->to_int() & holds);
    }
    Element::free_decoded(e);
    return 1;
}

int cmStep::encodeNothing(CvStream &, const CvField &) { return 1; }

int cmStep::decodeViaInsert(CvStream &s, const CvField &f) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    if (e->type() != CV_INTEGER && e->type() != CV_INT64) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    return insert(static_cast<CV_Specification>(f.spec), e);
}

// The clusters a job queue daemon names for the step, as this negotiator's
// own records of them (their flags and arrival states are those): a name
// that is not configured here is left out. The list replaces the step's.
int cmStep::decodeStepClusters(CvStream &s, const CvField &) {
    ContextList<CvMCluster> sent;
    Element *into = &sent;
    if (!Element::route_decode(s, into)) return 0;
    CvCluster *cl = CvConfigTree::cluster();
    std::vector<CvMCluster *> own;
    UiLink<CvMCluster> *c = nullptr;
    for (CvMCluster *m = sent.next(c); m != nullptr; m = sent.next(c)) {
        CvMCluster *mine = cl != nullptr ? cl->getRemoteCluster(m->name()) : nullptr;
        if (mine == nullptr) {
            dprintfx(D_FULLDEBUG, "SA: step %s: cluster %s is not configured here.\n", id().chars(),
                     m->name().chars());
            continue;
        }
        own.push_back(mine);
    }
    sent.clearList();
    CV_WRITE_LOCK(_scale_across_lock, "_scale_across_lock");
    _step_clusters.clear();
    for (CvMCluster *m : own) _step_clusters.add(m);
    CV_UNLOCK(_scale_across_lock, "_scale_across_lock");
    for (CvMCluster *m : own) m->rel_ref("cmStep::decodeStepClusters");
    return 1;
}

// ---- construction -----------------------------------------------------------

cmStep::cmStep()
    : _state(IDLE),
      _prev_state(IDLE),
      _state_change_time(0),
      _state_at_change(IDLE),
      _flags(0),
      _job_type(JOB_TYPE_SERIAL),
      _user_prio(0),
      _group_prio(0),
      _class_prio(0),
      _calculated_sysprio(0),
      _sysprio(0),
      _prev_sysprio(0),
      _reservation_binding(0),
      _top_dog_mark(0),
      _top_dog_start_time(0),
      _job_key(-1),
      _acct_key(0),
      _adapter_req_count(0),
      _pcore_req(0),
      _vq_step_size(0),
      _oldest_peer_version(0),
      _user_hold_start(0),
      _user_hold_time(0),
      _system_hold_start(0),
      _completion_code(0),
      _exit_code(0),
      _completion_time(0),
      _deferred_until(0),
      _waiting_queue_id(0),
      _waiting_queue_position(0),
      _waiting_queue_lock(1, 0),
      _mpl_id(-1),
      _wall_clock_used(0),
      _executable_size(0),
      _schedd_machine(nullptr),
      _primary_machine(nullptr),
      _user_rec(nullptr),
      _group_rec(nullptr),
      _class_rec(nullptr),
      _uclass_rec(nullptr),
      _gclass_rec(nullptr),
      _cm_job(nullptr),
      run_mach(nullptr),
      run_mach_size(0),
      vector_map_time(0),
      vector_map_machine_number(0),
      recreate_step_vector(0),
      _vmap_index(-1),
      _queue_date(0),
      _priority_date(0),
      _release_date(0),
      _exec_size(0),
      _step_count(0),
      _last_enqueued_state(0),
      _last_enqueued_time{0, 0},
      _assigned_time{0, 0},
      _rescan_time(0.0),
      step_vector(0, 5),
      _machine_count(0),
      _cm_flags(0),
      _starting(0),
      _geometry_order(0, 5),
      _machine_tasks(0, 5),
      max_cluster_tasks(0),
      max_cluster_tasks_virtual(0),
      machine_usable(0),
      node_qualified(0, 5),
      _max_tasks_possible(0),
      _node_select_count(0),
      _total_requested_tasks(0),
      _scale_across_lock(1, 0),
      _expected_end_time(0),
      _start_end_time(0),
      _soft_limit_end_time(0),
      _user_queued_jobs(0),
      _user_running_jobs(0),
      _user_total_jobs(0),
      _user_total_shares(0),
      _user_used_shares(0),
      _user_used_vq_shares(0),
      _group_queued_jobs(0),
      _group_running_jobs(0),
      _group_total_jobs(0),
      _group_total_shares(0),
      _group_used_shares(0),
      _group_used_vq_shares(0),
      _job_is_vel_quon(0),
      _qdate(-1),
      _host_list_position(0),
      _top_dog(nullptr),
      _soft_limit_passed(0),
      _dispatch_time(0),
      queuePosition(0),
      _preempt_dependency(0),
      _resources_preempted(0),
      _preempt_wait_list(0, 5),
      _wait_list_mark(1),
      _vq_partition(nullptr),
      _fastpath(0),
      _sched_window(nullptr),
      _top_dog_fudge(0),
      _pending_completion_code(0),
      _scale_across_step_data(nullptr),
      _usages_dealt(0),
      _cpus_counted(0) {}

cmStep::~cmStep() {
    if (dprintf_flag_is_set(D_JOB | D_FULLDEBUG))
        dprintfx(D_JOB | D_FULLDEBUG, "Entering cmStep destructor for Step (%p)%s\n",
                 static_cast<void *>(this), id().chars());
    dispatched(0);
    delete[] run_mach;
    run_mach = nullptr;
    run_mach_size = 0;
    for (int i = 0; i < step_vector.size(); ++i) {
        delete step_vector[i];
        step_vector[i] = nullptr;
    }
    step_vector.clear();
    if (_cm_job != nullptr) {
        // A listed step holds the list's reference, so a step being
        // destroyed is normally no longer listed; unlink it without
        // touching the count that already reached 0.
        _cm_job->forgetStep(this);
        _cm_job->rel_ref(kDestructorTag);
        _cm_job = nullptr;
    }
    if (_schedd_machine != nullptr) {
        _schedd_machine->rel_ref(kDestructorTag);
        _schedd_machine = nullptr;
    }
    vqPartition(nullptr);
    delete _scale_across_step_data;
    _scale_across_step_data = nullptr;
    clearMachines();
    // Transactions still listed were neither finished nor purged: they hold
    // a reference on the step, so this only happens when their owner let
    // them go; give back the list's references.
    if (RunPart *part = _run.exchange(nullptr)) {
        while (OutboundTransAction *tx = part->_active_transactions.delete_first()) tx->rel_ref(nullptr);
        while (RejectedStepMach *r = part->_rejections.delete_first()) (void)r;  // owned by the reject queue
        delete part;
    }
}

// ---- the state-change record ----------------------------------------------

int cmStep::changeState(int new_state) {
    if (_state == new_state) return 0;
    dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().chars(),
             Step::stateName(_prev_state), Step::stateName(_state), Step::stateName(new_state));
    _prev_state = _state;
    _state = new_state;
    _state_change_time = time(nullptr);
    _state_at_change = new_state;
    return 1;
}

// ---- life cycle -------------------------------------------------------------

void cmStep::initialize() {
    CV_STEP_WRITE_LOCK(this);
    cm *p = cm::thecm;
    cmJob *job = dynamic_cast<cmJob *>(this->job());
    StepVars *sv = stepVars();
    // The partition type the job command file asked for (a modify request
    // changes it later).
    if (_vq_partition_type == 0) _vq_partition_type = sv->seldom()._vq_partition_type;
    // A Vel Quon step is scheduled on the machine's partitions.
    if (stepType() == JOB_TYPE_VELQUON) _job_type = JOB_TYPE_VELQUON;

    // 2. The records of the step's job queue daemon, user, group and class.
    if (job != nullptr) {
        _schedd_machine = cmMachine::get_machine(job->_schedd_host, "void cmStep::initialize()");
        _user_rec = cm::do_get_user(const_cast<char *>(job->_owner.chars()));
    }
    _group_rec = cm::do_get_group(const_cast<char *>(sv->_group.chars()));
    if (p != nullptr) {
        CV_WRITE_LOCK(p->classpath.lock(), "classpath");
        _class_rec = p->classpath.do_get(const_cast<char *>(sv->_step_class.chars()));
        CV_UNLOCK(p->classpath.lock(), "classpath");
    }
    if (_user_rec != nullptr && _class_rec != nullptr) _uclass_rec = _user_rec->get_uclass(_class_rec);
    if (_group_rec != nullptr && _class_rec != nullptr) _gclass_rec = _group_rec->get_gclass(_class_rec);

    // 3. One run_mach entry per possible machine of the step.
    int possible = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc))
        possible += n->maxInstances() > 0 ? n->maxInstances() : 0;
    delete[] run_mach;
    run_mach = new (std::nothrow) cmMachine *[possible > 0 ? possible : 1];
    run_mach_size = run_mach != nullptr ? possible : 0;
    if (run_mach == nullptr)
        dprintfx(D_ALWAYS, "Insufficient storage for run_mach array of %d nodes.\n", possible);
    step_vector.clear();
    for (int i = 0; i < nodeCount(); ++i) step_vector[i] = nullptr;

    // 4. Dates.
    _queue_date = job != nullptr ? job->_queue_date : 0;
    _priority_date = _queue_date;
    _last_enqueued_state = -1;
    _exec_size = execSize();

    // 5. The step's own user priority (its job command file's, which the
    // priority command changes); the group and class priorities from their
    // stanzas.
    (void)stanza_priority(job != nullptr ? job->_owner.chars() : nullptr, CV_USER_STANZA,
                          "cmStep::build_step_context: User stanza is NULL.\n");
    _user_prio = sv->_user_priority;
    _group_prio = stanza_priority(sv->_group.chars(), CV_GROUP_STANZA,
                                  "cmStep::build_step_context: Group stanza is NULL.\n");
    dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", id().chars(), _group_prio);
    _class_prio = stanza_priority(sv->_step_class.chars(), CV_CLASS_STANZA,
                                  "cmStep::build_step_context: Class stanza is NULL.\n");

    // 6. The queue date relative to the negotiator's start.
    _qdate = static_cast<int>(static_cast<int64_t>(_queue_date) - (p != nullptr ? p->startTime() : 0));

    // 7. Every order about the step goes to this machine.
    if (_schedd_machine == nullptr)
        cvexcept("get_machine returned NULL for step %s, file %s, line %d\n", id().chars(), "cmStep",
                 __LINE__);

    // 8. Marks and stamps.
    _cm_flags |= CM_ACTIVE_IN_JOB;
    for (int i = 0; i < run_mach_size; ++i) run_mach[i] = nullptr;
    _last_enqueued_time = {0, 0};
    _assigned_time = {0, 0};
    _rescan_time = rescan_stamp();

    // 9. The step's job in the job tree.
    if (p != nullptr && job != nullptr) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
        p->global_jobpath.lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
        string job_id = job->id();
        cmJob *known = p->global_jobpath.do_get(&job_id);
        p->global_jobpath.lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
        if (_cm_job != nullptr) _cm_job->rel_ref(nullptr);
        _cm_job = known;
        if (_cm_job != nullptr) _cm_job->job_new();
    }

    // 10. Counts and the sequence number.
    if (_user_rec != nullptr) _user_rec->step_count += 1;
    if (_group_rec != nullptr) _group_rec->total_steps += 1;
    GlobalStepCnt += 1;
    _step_count = GlobalStepCnt;

    // 11. States that cannot stay as they arrived.
    switch (_state) {
        case PENDING:
            changeState(STARTING);
            break;
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            changeState(RUNNING);
            break;
        case REMOVE_PENDING:
            changeState(REMOVED);
            break;
        case UNEXPANDED:
            changeState(IDLE);
            break;
        default:
            break;
    }

    // 12. Dependency.
    if (sv->_dependency.length() > 0) {
        dprintfx(D_NEGOTIATE, "Step %s has dependency\n", id().chars());
        _flags |= SF_HAS_DEPENDENCY;
    }

    // The network statements are the step's adapter requirements (made
    // once: the step keeps them through later passes); its rset value and
    // mcm_affinity_options are its affinity request.
    if (adapterReqs().count() == 0)
        for (int i = 0; i < sv->seldom()._network.size(); ++i) {
            AdapterReq *req = AdapterReq::fromNetworkStatement(sv->seldom()._network[i]);
            if (req != nullptr)
                addAdapterReq(req);
            else
                dprintfx(D_ALWAYS,
                         "Step %s: the network statement \"%s\" is not understood; it is left out.\n",
                         id().chars(), sv->seldom()._network[i].chars());
        }
    _adapter_req_count = adapterReqs().count();
    // The rset value is the kind of set the step asks for.
    _rset_req.setFromKeyword(sv->seldom()._rset.chars());
    if (sv->_mcm_affinity & StepVars::MCM_GIVEN) {
        McmReq &mcm = _rset_req.mcmReq();
        mcm.mem_affinity = sv->_mcm_affinity & 0xf;
        mcm.sni_affinity = (sv->_mcm_affinity >> 4) & 0xf;
        const int distribution = (sv->_mcm_affinity >> 8) & 0xf;
        if (distribution != McmReq::mcm_not_given) mcm.task_distribution = distribution;
    }

    // 13. Task geometry: node indexes by falling initiator count.
    if (_task_geometry.length() > 0) {
        dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", id().chars(), _task_geometry.chars());
        buildGeometryOrder();
    }

    // 14. Just arrived, for the backfill scheduler.
    if (backfill_scheduler()) _cm_flags |= CM_JUST_ARRIVED;

    // 15. The system priority.
    const int prio = calculate_sysprio();
    _calculated_sysprio = prio;
    if (prio != _sysprio) {
        _prev_sysprio = _sysprio;
        _sysprio = prio;
    }

    // 16. Scale-across bookkeeping.
    initializeScaleAcrossStepData();

    CV_STEP_UNLOCK(this);
}

void cmStep::buildGeometryOrder() {
    std::vector<int> counts;
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc))
        counts.push_back(n->initiatorCount(0));
    _geometry_order.clear();
    for (size_t round = 0; round < counts.size(); ++round) {
        size_t best = 0;
        for (size_t i = 1; i < counts.size(); ++i)
            if (counts[i] > counts[best]) best = i;
        _geometry_order[_geometry_order.size()] = static_cast<int>(best);
        counts[best] = -1;
    }
    if (dprintf_flag_is_set(D_NEGOTIATE)) {
        dprintfx(D_NEGOTIATE, "Ordering:\n");
        for (int i = 0; i < _geometry_order.size(); ++i) dprintfx(D_NEGOTIATE, "%d ", _geometry_order[i]);
        dprintfx(D_NEGOTIATE, "\n End ordering.\n");
    }
}

void cmStep::terminate(string &reason, int kind) {
    cm *p = cm::thecm;
    const bool show = p != nullptr && dprintf_flag_is_set(D_QUEUE);
    if (kind == TERMINATE_REMOVE) {
        if (show) {
            dprintfx(D_QUEUE, "Removing step %s\n", id().chars());
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before remove\n");
            p->show_queues(this);
        }
        if (p != nullptr) p->dequeue_step(this);
        changeState(REMOVE_PENDING);
        if (p != nullptr) {
            p->enqueue_step(this);
            p->cycle_requested = 1;
        }
        if (show) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after remove\n");
            p->show_queues(this);
            dprintfx(D_QUEUE, "\n");
        }
        purgeTransActions();
    } else {
        if (p != nullptr) p->dequeue_step(this);
        changeState(VACATE_PENDING);
        if (kind == TERMINATE_VACATE_USER_HOLD) {
            _flags |= SF_USER_HOLD;
            _user_hold_start = time(nullptr);
        } else if (kind == TERMINATE_VACATE_SYSTEM_HOLD) {
            _flags |= SF_SYSTEM_HOLD;
            _system_hold_start = time(nullptr);
        }
        if (p != nullptr) p->enqueue_step(this);
    }

    cmMachine *schedd = scheddMachine();
    if (schedd == nullptr) return;
    if (terminate_order_factory == nullptr) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", "JobTerminate", schedd->name().chars());
        return;
    }
    OutboundTransAction *order = terminate_order_factory(this, reason, kind);
    if (order != nullptr) cm_queue_order(schedd, order, 1);
}

void cmStep::transformStep() {
    const int old_nodes = nodeCount();
    const bool had_geometry = _task_geometry.length() > 0;
    restoreStepToIdle(false);
    const bool has_geometry = _task_geometry.length() > 0;
    if (nodeCount() != old_nodes || (had_geometry && !has_geometry)) {
        dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
                 id().chars(), nodeCount());
        const int last = has_geometry ? 1 : old_nodes;
        for (int i = 0; i < last && i < step_vector.size(); ++i) {
            delete step_vector[i];
            step_vector[i] = nullptr;
        }
    }
    vector_map_time = 0;
    _host_list_position = 0;
}

void cmStep::restoreStepToIdle(bool) {
    // The library's part: the step forgets its machines.
    clearMachines();
}

// ---- serialization ------------------------------------------------------------

int cmStep::encode(CvStream &s) {
    // A job query's answer is written by a transaction thread while the
    // negotiator thread files and schedules the step: the step is read
    // under its lock, shared, as the scheduler's readers read it (every
    // change of what travels is made under the lock held exclusively).
    if (!for_job_query(this, s)) return encodeFields(s);
    CV_STEP_READ_LOCK(this);
    const int ok = encodeFields(s);
    CV_STEP_UNLOCK(this);
    return ok;
}

int cmStep::encodeFields(CvStream &s) {
    if (!JobStep::encode(s)) return 0;
    // A job query on the scale-across main cluster also learns which local
    // clusters hold a scale-across step: those whose arrival answer came.
    if (s.route_flag() != ROUTE_JOB_QUERY || _scale_across_step_data == nullptr) return 1;
    if ((stepVars()->_flags & StepVars::SV_SCALE_ACROSS) == 0) return 1;
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || !cl->multicluster() || !cl->scale_across_main()) return 1;
    const std::vector<CvMCluster *> arrived =
        _scale_across_step_data->_arrival_states.clustersIn(ScaleAcross::RECEIVED);
    if (arrived.empty()) return 1;
    ContextList<CvMCluster> list;
    for (CvMCluster *c : arrived) list.insert_last(c);
    const int ok = route_spec(s, CV_STEP_CLUSTER_LIST) && list.route(s);
    // The step's own list becomes the clusters that hold it (queries may
    // run side by side).
    CV_WRITE_LOCK(_scale_across_lock, "_scale_across_lock");
    _step_clusters.clear();
    for (CvMCluster *c : arrived) _step_clusters.add(c);
    CV_UNLOCK(_scale_across_lock, "_scale_across_lock");
    return ok;
}

Element *cmStep::fetch(CV_Specification spec) {
    Element *e = nullptr;
    const char *fn = "virtual Element* cmStep::fetch(CV_Specification)";
    if (spec == CV_STEP_DISPATCH_TIME) {
        e = Element::allocate_int64(_dispatch_time);
    } else if (spec == CV_STEP_PREEMPT_WAIT_LIST) {
        e = Element::allocate_array(CV_STRING_ARRAY, _preempt_wait_list);
    } else {
        e = JobStep::fetch(spec);
        if (e == nullptr)
            dprintfx(D_FULLDEBUG | D_NLS | D_NOHEADER, 31, 3,
                     "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     program_invocation_short_name, fn, specification_to_string(spec),
                     static_cast<long>(spec));
    }
    if (e == nullptr)
        dprintfx(D_FULLDEBUG | D_NLS | D_NOHEADER, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 program_invocation_short_name, fn, specification_to_string(spec), static_cast<long>(spec));
    return e;
}

namespace {

struct SysprioVar {
    const char *name;
    int cmStep::*member;
};

const SysprioVar kSysprioVars[] = {
    {"GroupQueuedJobs", &cmStep::_group_queued_jobs}, {"GroupRunningJobs", &cmStep::_group_running_jobs},
    {"GroupTotalJobs", &cmStep::_group_total_jobs},   {"GroupTotalShares", &cmStep::_group_total_shares},
    {"GroupUsedShares", &cmStep::_group_used_shares}, {"GroupUsedVqShares", &cmStep::_group_used_vq_shares},
    {"UserQueuedJobs", &cmStep::_user_queued_jobs},   {"UserRunningJobs", &cmStep::_user_running_jobs},
    {"UserTotalJobs", &cmStep::_user_total_jobs},     {"UserTotalShares", &cmStep::_user_total_shares},
    {"UserUsedShares", &cmStep::_user_used_shares},   {"UserUsedVqShares", &cmStep::_user_used_vq_shares},
    {"JobIsVelQuon", &cmStep::_job_is_vel_quon},      {"QDate", &cmStep::_qdate},
};

}  // namespace

Element *cmStep::fetch(const char *name) {
    if (name == nullptr) return nullptr;
    for (const SysprioVar &v : kSysprioVars)
        if (strcasecmp(name, v.name) == 0) return Element::allocate_int(this->*(v.member));
    if (strcasecmp(name, "UserHoldTime") == 0)
        return Element::allocate_int(static_cast<int>(_user_hold_time));
    return JobStep::fetch(name);
}

int cmStep::insert(CV_Specification spec, Element *value) {
    switch (spec) {
        case CV_STEP_DISPATCH_TIME: {
            const int64_t t = value != nullptr ? value->to_int64() : 0;
            if (t != 0) _dispatch_time = t;
            return JobStep::insert(spec, value);
        }
        case CV_STEP_SCALE_ACROSS_MACHINES:
        case CV_STEP_SCALE_ACROSS_TASKS: {
            if (_scale_across_step_data == nullptr) _scale_across_step_data = new ScaleAcrossStepData(this);
            const int v = value != nullptr ? value->to_int() : 0;
            Element::free_elem(value);
            if (spec == CV_STEP_SCALE_ACROSS_MACHINES)
                _scale_across_step_data->_total_nodes = v;
            else
                _scale_across_step_data->_total_tasks = v;
            return 1;
        }
        default:
            JobStep::insert(spec, value);
            return 1;
    }
}

int cmStep::verify_content() {
    const int rc = JobStep::verify_content();
    if (thread_runs_route(ROUTE_FROM_SCHEDD)) {
        _state_at_change = _state;
        dprintfx(D_ALWAYS, "CV: Step %s: %s from Schedd\n", id().chars(), Step::stateName(_state));
    }
    return rc;
}

// ---- outbound transactions ------------------------------------------------------

namespace {

void tx_lock(Semaphore &lock, const char *fn) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, lock.value());
    lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, lock.value());
}

void tx_unlock(Semaphore &lock, const char *fn) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, lock.value());
    lock.v();
}

}  // namespace

void cmStep::enqueued(OutboundTransAction *tx) {
    if (tx == nullptr) return;
    const char *fn = __PRETTY_FUNCTION__;
    RunPart &r = runPart();
    tx_lock(r._active_transactions_lock, fn);
    const int n = tx->get_ref(nullptr);
    dprintfx(D_FULLDEBUG, "%s: Transaction reference count incremented to %d\n", fn, n);
    r._active_transactions.insert_last(tx);
    tx_unlock(r._active_transactions_lock, fn);
}

// A step without a run part was never ordered about: its list is empty.
bool cmStep::anyOrder(const std::function<bool(OutboundTransAction *)> &match) {
    RunPart *r = _run.load(std::memory_order_acquire);
    if (r == nullptr) return false;
    const char *fn = __PRETTY_FUNCTION__;
    bool found = false;
    tx_lock(r->_active_transactions_lock, fn);
    UiLink<OutboundTransAction> *c = nullptr;
    for (OutboundTransAction *tx = r->_active_transactions.next(c); tx != nullptr && !found;
         tx = r->_active_transactions.next(c))
        found = match(tx);
    tx_unlock(r->_active_transactions_lock, fn);
    return found;
}

int cmStep::hasPendingOrder(int code) {
    return anyOrder([code](OutboundTransAction *tx) { return tx->code() == code; }) ? 1 : 0;
}

bool cmStep::hasOrderOn(const MachineQueue *queue) {
    return anyOrder([queue](OutboundTransAction *tx) { return tx->queue() == queue; });
}

void cmStep::dequeued(OutboundTransAction *tx) {
    RunPart *r = _run.load(std::memory_order_acquire);
    if (tx == nullptr || r == nullptr) return;
    const char *fn = __PRETTY_FUNCTION__;
    tx_lock(r->_active_transactions_lock, fn);
    const bool found = r->_active_transactions.delete_elem(tx) != 0;
    tx_unlock(r->_active_transactions_lock, fn);
    if (!found) return;
    // The count after the release, read before it: the release may free
    // the transaction.
    dprintfx(D_FULLDEBUG, "%s: Transaction reference count decremented to %d\n", fn, tx->display_ref() - 1);
    tx->rel_ref(nullptr);
}

void cmStep::purgeTransActions() {
    RunPart *r = _run.load(std::memory_order_acquire);
    if (r == nullptr) return;
    const char *fn = __PRETTY_FUNCTION__;
    tx_lock(r->_active_transactions_lock, fn);
    if (r->_active_transactions.count() == 0) {
        tx_unlock(r->_active_transactions_lock, fn);
        return;
    }
    dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n",
             _cm_job != nullptr ? _cm_job->name().chars() : id().chars(), r->_active_transactions.count());
    UiList<OutboundTransAction> mine;
    while (OutboundTransAction *tx = r->_active_transactions.delete_first()) mine.insert_last(tx);
    tx_unlock(r->_active_transactions_lock, fn);
    // purge() may call back into dequeued(); the list is already empty.
    while (OutboundTransAction *tx = mine.delete_first()) {
        tx->purge();
        dprintfx(D_FULLDEBUG, "%s: Transaction reference count decremented to %d\n", fn,
                 tx->display_ref() - 1);
        tx->rel_ref(nullptr);
    }
}

int cmStep::activeTransactionCount() {
    RunPart *r = _run.load(std::memory_order_acquire);
    if (r == nullptr) return 0;
    r->_active_transactions_lock.p();
    const int n = r->_active_transactions.count();
    r->_active_transactions_lock.v();
    return n;
}

// ---- the run part -------------------------------------------------------------

cmStep::RunPart &cmStep::runPart() { return made_on_first_use(_run); }

const cmStep::RunPart &cmStep::emptyRunPart() {
    static const RunPart empty;
    return empty;
}

// ---- small operations -------------------------------------------------------------

void cmStep::setExitCodeForDstgSteps() {
    const int dstg = 0x400 | 0x800 | 0x1000;  // application, inbound, outbound
    if ((stepVars()->_flags & dstg) != 0) _exit_code = _completion_code;
}

bool cmStep::isSchedulable() const { return (_state == IDLE || _state == PREEMPTED) && _starting == 0; }

void cmStep::noteVqPartitionShape(const VqPartition &partition) {
    _vq_allocated_shape.clear();
    if (partition.shape.x() > 0) {
        _vq_allocated_shape.insert(partition.shape.x());
        _vq_allocated_shape.insert(partition.shape.y());
        _vq_allocated_shape.insert(partition.shape.z());
    }
    _vq_allocated_connection = partition.connection;
}

void cmStep::vqPartition(cmVqPartition *partition) {
    // The new partition's reference first: it may be the one held now.
    if (partition != nullptr) partition->get_ref(__PRETTY_FUNCTION__);
    if (_vq_partition != nullptr) _vq_partition->rel_ref(__PRETTY_FUNCTION__);
    _vq_partition = partition;
}

bool cmStep::dependencyCanBeEvaluated() {
    if ((_flags & SF_HAS_DEPENDENCY) == 0) return true;
    const string &dep = stepVars()->_dependency;
    if (dep.length() == 0) return true;
    string text("DEPENDENCY = (");
    text += dep;
    text += ")";
    EXPR *e = scan(text.chars());
    if (e == nullptr) return false;
    int value = 0;
    const int rc = evaluate_bool(e, &value, _cm_job, this, nullptr);
    free_expr(e);
    return rc >= 0;
}

bool cmStep::interferingPartitionsAreFree() {
    cm *p = cm::thecm;
    cmVqPartitionManager *pm = p ? p->_vq_partition_manager : nullptr;
    if (!pm) return true;
    for (const string &name : _interfering_partitions) {
        cmVqPartition *q = pm->findPartition(name);
        if (q && q->partitionState != VQ_PARTITION_FREE && !q->destroyed) return false;
    }
    return true;
}

bool cmStep::vqRequirementsSatisfied(cmVqBP *bp) {
    const string &req = stepVars()->seldom()._vq_requirements;
    if (req.length() == 0) return true;
    string text("vq_requirements = ");
    text += req;
    EXPR *e = scan(text.chars());
    dprintfx(D_NEGOTIATE, "%s \n", text.chars());
    VqBP *record = bp;
    if (record)
        dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", record->bpId.chars(),
                 (long long)record->get_real_memory());
    int value = 0;
    const int rc = e && record ? evaluate_bool(e, &value, record, nullptr, nullptr) : -1;
    if (e) free_expr(e);
    if (rc < 0) {
        dprintfx(D_NEGOTIATE, "\tvq_requirements cannot yet be determined for step %s\n", id().chars());
        return false;
    }
    return value == 1;
}

void cmStep::removeMachines() {
    // The nodes' usages of the machines go with them: a step placed again
    // must be counted only on the machines of its new placement.
    UiLink<Node> *nc = nullptr;
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) n->clearMachineUsages();
    _usages_dealt = 0;
    clearMachines();
}

int cmStep::sharesMachinesWithStep(cmStep *other) {
    if (other == nullptr) return 0;
    UiLink<cmMachine> *a = nullptr;
    for (cmMachine *m = getFirstMachine(a); m != nullptr; m = getNextMachine(a)) {
        UiLink<cmMachine> *b = nullptr;
        for (cmMachine *o = other->getFirstMachine(b); o != nullptr; o = other->getNextMachine(b))
            if (o == m) return 1;
    }
    return 0;
}

ScaleAcrossStepData *cmStep::getScaleAcross() {
    if (_scale_across_step_data == nullptr)
        cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "_scale_across_step_data != __null",
                 "cmStep", __LINE__);
    return _scale_across_step_data;
}

void cmStep::initializeScaleAcrossStepData() {
    if (_scale_across_step_data == nullptr && (stepVars()->_flags & StepVars::SV_SCALE_ACROSS) != 0)
        _scale_across_step_data = new ScaleAcrossStepData(this);
    // A record made while the step was decoded was named before the step
    // had its id.
    if (_scale_across_step_data != nullptr && _scale_across_step_data->_arrival_states.name().length() == 0)
        _scale_across_step_data->nameTables(id());
}

cmMachine *cmStep::scheddMachine() const { return static_cast<cmMachine *>(_schedd_machine); }

cmMachine *cmStep::queue_machine() const { return scheddMachine(); }

void cmStep::addMachine(cmMachine *machine) {
    if (machine == nullptr) return;
    machine->get_ref("void cmStep::addMachine(cmMachine*)");
    _machine_list.insert_last(machine);
}

void cmStep::clearMachines() {
    while (cmMachine *m = _machine_list.delete_first()) m->rel_ref("void cmStep::clearMachines()");
}

cmMachine *cmStep::firstAssignedMachine() const {
    return run_mach != nullptr && _machine_count > 0 ? run_mach[0] : nullptr;
}

// ---- end times ------------------------------------------------------------------

int cmStep::endTimeSum(int64_t a, int64_t b, int64_t c, int64_t d) {
    // Each part is far below 2^62 in magnitude once clamped, so the sum
    // itself cannot overflow 64 bits.
    const int64_t lim = INT64_C(1) << 40;
    auto clamp = [lim](int64_t v) { return v > lim ? lim : (v < -lim ? -lim : v); };
    const int64_t sum = clamp(a) + clamp(b) + clamp(c) + clamp(d);
    if (sum > INT64_C(2147483647)) return 2147483647;
    if (sum < INT64_C(-2147483648)) return static_cast<int>(INT64_C(-2147483648));
    return static_cast<int>(sum);
}

void cmStep::adj_expected_end_time(int seconds) {
    _expected_end_time = endTimeSum(_expected_end_time, seconds);
}

void cmStep::adj_soft_limit_end_time(int seconds) {
    _soft_limit_end_time = endTimeSum(_soft_limit_end_time, seconds);
}

void cv_btree_scan_log(cmStep *step) { dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step->id().chars()); }
