// cmMachine: construction, set-up, destruction, the per-machine step trees,
// run-class records, the machine lock and the queues to the machine's
// daemons (see cmMachine.h).
#include "cm/model/cmMachine.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmCpuManagers.h"
#include "cm/model/cmMachineGroup.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Expr.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Resource.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"

int cmMachine::ScheddStreamPort = 9605;
int cmMachine::StartdStreamPort = 9611;

namespace {

const char *const kMachineNumberLock = "Update MachineNumber lock";

// A step's trace name for the per-machine lock of enqueue_pending/running.
string indexed_lock_name(int index, const cmMachine *m) {
    string n;
    n.sprintf("cm_machine[%d] %s", index, m->name().chars());
    return n;
}

}  // namespace

// ---- cmMachineTree -------------------------------------------------------

int cmMachineTree::insert(void *element) {
    if (path.locate_value(element) != nullptr) return 0;
    return path.insert_element(element) ? 1 : 0;
}

int cmMachineTree::remove(void *key) {
    if (path.locate_value(key) == nullptr) return 0;
    return path.delete_element() ? 1 : 0;
}

// ---- construction ------------------------------------------------------------

cmMachine::cmMachine()
    : _status_flags(0),
      _schedd_state(SCHEDD_STATE_DOWN),
      _fenced(0),
      _last_contact(0),
      _last_startd_contact(0),
      _last_known_version(0),
      _protocol_lock(1, 0),
      steps_running(AMOUNT_USED),
      _cpu_manager(nullptr),
      _mcm_manager(nullptr),
      _pcore_manager(nullptr),
      _schedd_queue(nullptr),
      _startd_queue(nullptr),
      _local_queue(nullptr),
      _scale_across_queue(nullptr),
      consumable_cpus_initial(0),
      machine_lock(1, 0),
      last_startd_configtime(0),
      last_startd_microsec_time(0),
      adjusted_loadavg(0.0f),
      loadavg_adjustments(0),
      machprio(0.0f),
      new_machprio(0.0f),
      down_count(0),
      steps_scheduled(AMOUNT_USED),
      tasks_running(this),
      dstg_tasks_running(AMOUNT_USED),
      exclusive_use(AMOUNT_USED),
      preempt_mark(0),
      virtual_task_slack(0),
      reservation_use(AMOUNT_USED),
      max_steps_scheduled(-1),
      preempted_initiators(0),
      dstg_preempted_initiators(0),
      machine_max_starters(0),
      machine_max_dstg_starters(0),
      last_swap_space(0),
      last_disk(0),
      change_stamp(0),
      machine_index(-1),
      pending_steps(step_compare),
      running_steps(step_compare),
      runclasses(runclass_name_compare),
      machine_steps(step_compare),
      schedd_steppath(step_compare, "schedd_steppath"),
      reservation_path(reservation_compare, "reservation_path"),
      already_reserved(0),
      RESprio(0),
      latest_end_time(0),
      machine_group(nullptr),
      pcore_sibling_count(-1),
      resource_list_summary(nullptr),
      adapter_summary(nullptr),
      mcm_mgr_summary(nullptr),
      feature_list_summary(nullptr),
      pool_list_summary(nullptr),
      runclass_summary(nullptr),
      reservation_hold(false) {
    _status_flags = INITIATORS_UNVERIFIED;

    cm *p = cm::thecm;
    if (p != nullptr) {
        CV_WRITE_LOCK(p->update_machine_number_lock, kMachineNumberLock);
        machine_index = p->_machine_count;
        p->_machines_by_index[machine_index] = this;
        p->_machine_count += 1;
        CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
    }

    _schedd_state = SCHEDD_STATE_DOWN;
    set_startd_state("Down");

    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    noteStartersChange(nullptr);
}

cmMachine::~cmMachine() {
    noteStartersChange(nullptr);
    // The summaries first: they are built from the processor managers.
    cleanAllSummary();
    delete _cpu_manager;
    _cpu_manager = nullptr;
    delete _mcm_manager;
    _mcm_manager = nullptr;
    delete _pcore_manager;
    _pcore_manager = nullptr;

    // The run-class records are the machine's own.
    for (void *r = runclasses.first(); r != nullptr; r = runclasses.next())
        delete static_cast<RunClassRec *>(r);
    while (Step *s = unaccounted_recovery_steps_list.delete_first()) s->rel_ref(nullptr);

    if (_schedd_queue != nullptr) _schedd_queue->rel_ref("cmMachine");
    if (_scale_across_queue != nullptr) _scale_across_queue->rel_ref("cmMachine");
    for (MachineQueue *lane : _start_lanes)
        if (lane != nullptr) lane->rel_ref("cmMachine");
    if (_startd_queue != nullptr) _startd_queue->rel_ref("cmMachine");
    // Every order on the local queue holds a reference on the machine, so
    // the queue is empty here; when this runs in the queue's own thread,
    // the thread's reference keeps the queue until the thread leaves.
    if (_local_queue != nullptr) _local_queue->rel_ref("cmMachine");

    // Take the machine out of cm's table, so no index leads to freed memory.
    cm *p = cm::thecm;
    if (p != nullptr && machine_index >= 0) {
        CV_WRITE_LOCK(p->update_machine_number_lock, kMachineNumberLock);
        if (machine_index < p->_machines_by_index.size() && p->_machines_by_index[machine_index] == this)
            p->_machines_by_index[machine_index] = nullptr;
        CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
    }
}

void cmMachine::cmInit(string name) {
    // The machine stanza: its consumable resources and the adapter names
    // it configures (null for a machine the file does not describe).
    std::vector<string> configured_adapters;
    // The job queue daemon's limit of steps it has scheduled (negative:
    // none); from the machine stanza, else the default stanza.
    // Its job queue daemon is fenced (schedd_fenced) while its jobs move to
    // another one: its reports are read and thrown away.
    max_steps_scheduled = -1;
    _fenced = 0;
    if (CvStanza *st = CvConfigTree::get_stanza(name.chars(), CV_MACHINE)) {
        max_steps_scheduled = st->get_int(KW_MAX_JOBS_SCHEDULED);
        _fenced = st->get_bool(KW_SCHEDD_FENCED) ? 1 : 0;
        st->rel_ref("void cmMachine::cmInit(string)");
    }
    if (CvStanza *st = CvConfigTree::find_stanza(name.chars(), CV_MACHINE)) {
        std::vector<CvResource *> listed;
        cv_parse_resources(st->get_list(KW_RESOURCES), listed, name.chars());
        for (const string &an : st->get_list(KW_ADAPTER_STANZAS)) {
            if (CvStanza *a = CvConfigTree::find_stanza(an.chars(), CV_ADAPTER_STANZA)) {
                configured_adapters.push_back(string(a->get_string(KW_ADAPTER_NAME)));
                a->rel_ref("void cmMachine::cmInit(string)");
            }
        }
        st->rel_ref("void cmMachine::cmInit(string)");

        // Resources no longer listed go; the others keep their accounting
        // (addResource replaces the amounts only).
        std::vector<CvResource *> gone;
        UiLink<CvResource> *c = nullptr;
        for (CvResource *r = resources().next(c); r != nullptr; r = resources().next(c)) {
            bool kept = false;
            for (CvResource *n : listed) kept = kept || strcmpx(n->name().chars(), r->name().chars()) == 0;
            if (!kept) gone.push_back(r);
        }
        for (CvResource *r : gone) {
            resources().delete_elem(r);
            delete r;
        }
        for (CvResource *r : listed) {
            // ALL: the processors the execution daemon reported, once it has.
            if (r->configuredAll() && cpus() > 0) r->setAmounts(static_cast<uint64_t>(cpus()));
            addResource(r);
        }
    }

    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index,
             adapters().count());
    UiLink<CvAdapter> *ac = nullptr;
    for (CvAdapter *a = adapters().next(ac); a != nullptr; a = adapters().next(ac)) {
        int current = 0;
        for (const string &n : configured_adapters)
            current = current || strcmpx(n.chars(), a->adapterName().chars()) == 0;
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().chars(), name.chars(), a->networkType().chars(), current);
    }

    CvResource *cpus_resource = getResource("ConsumableCpus");
    const uint64_t configured_cpus = cpus_resource != nullptr ? cpus_resource->initial() : 0;
    consumable_cpus_initial = static_cast<int>(std::min<uint64_t>(configured_cpus, INT_MAX));
    if (cm::thecm != nullptr) cm::thecm->incMachineIndex(this);
}

Element *cmMachine::fetch(CV_Specification spec) {
    if (spec == CV_MACHINE_RESERVATION_LIST) {
        Vector<string> *list = build_reservation_list();
        Element *e = Element::allocate_array(CV_STRING_ARRAY, *list);
        delete list;
        return e;
    }
    return CvMachine::fetch(spec);
}

void cmMachine::setMachineGroup(cmMachineGroup *group) {
    // The machine holds a reference on its group while it is a member.
    if (group == machine_group) return;
    cmMachineGroup *old = machine_group;
    if (group != nullptr) group->get_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
    machine_group = group;
    if (old != nullptr) old->rel_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
}

string &cmMachine::getSTARTExpr() {
    // Without a run policy or a START expression the text is empty; else it
    // is formatted once and kept until the summaries are cleaned.
    const EXPR *start = _run_policy != nullptr ? _run_policy->start() : nullptr;
    if (start == nullptr) {
        start_expr_text = "";
        return start_expr_text;
    }
    if (start_expr_text.empty()) {
        char *text = FormatExpression2(start);
        start_expr_text = text != nullptr ? text : "";
        delete[] text;
    }
    return start_expr_text;
}

void cmMachine::set_connected(int on) {
    if (on)
        _status_flags |= SCHEDD_CONNECTED;
    else
        _status_flags &= ~SCHEDD_CONNECTED;
}

// ---- the machine lock ----------------------------------------------------------

void cmMachine::lock(const char *fn) {
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, name().chars());
    machine_lock.p();
    if (trace) dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, name().chars());
}

void cmMachine::lock_shared(const char *fn) {
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, name().chars());
    machine_lock.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, name().chars());
}

void cmMachine::unlock(const char *fn) {
    machine_lock.v();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, name().chars());
}

// ---- the job queue daemon's pending and running steps -------------------------------

int cmMachine::enqueue_tree(cmMachineTree &tree, cmStep *step, const char *fn) {
    if (step == nullptr) return 0;
    lock(fn);
    const int added = tree.insert(step);
    unlock(fn);

    // Every machine of the step knows the step runs there.
    const bool trace = dprintf_flag_is_set(D_LOCKING);
    int i = 0;
    UiLink<cmMachine> *c = nullptr;
    for (cmMachine *m = step->getFirstMachine(c); m != nullptr; m = step->getNextMachine(c), ++i) {
        string lock_name;
        if (trace) lock_name = indexed_lock_name(i, m);
        if (trace)
            CV_WRITE_LOCK(m->machine_lock, lock_name.chars());
        else
            m->machine_lock.p();
        if (m->machine_steps.insert(step)) m->append_step(step->id());
        if (trace)
            CV_UNLOCK(m->machine_lock, lock_name.chars());
        else
            m->machine_lock.v();
    }
    return added;
}

int cmMachine::dequeue_tree(cmMachineTree &tree, cmStep *step, const char *fn) {
    if (step == nullptr) return 0;
    lock(fn);
    const int removed = tree.remove(step);
    unlock(fn);
    return removed;
}

int cmMachine::enqueue_pending(cmStep *step) {
    return enqueue_tree(pending_steps, step, __PRETTY_FUNCTION__);
}

int cmMachine::enqueue_running(cmStep *step) {
    return enqueue_tree(running_steps, step, __PRETTY_FUNCTION__);
}

int cmMachine::dequeue_pending(cmStep *step) {
    return dequeue_tree(pending_steps, step, __PRETTY_FUNCTION__);
}

int cmMachine::dequeue_running(cmStep *step) {
    return dequeue_tree(running_steps, step, __PRETTY_FUNCTION__);
}

int cmMachine::inPending(cmStep *step) {
    lock(__PRETTY_FUNCTION__);
    const int in = pending_steps.find(step) != nullptr;
    unlock(__PRETTY_FUNCTION__);
    return in;
}

int cmMachine::inRunning(cmStep *step) {
    lock(__PRETTY_FUNCTION__);
    const int in = running_steps.find(step) != nullptr;
    unlock(__PRETTY_FUNCTION__);
    return in;
}

// ---- run classes --------------------------------------------------------------

RunClassRec *cmMachine::get_runclass(ClassRec *cls) {
    if (cls == nullptr) return nullptr;
    BTreePath path(&runclasses.tree);
    const char *class_name = cls->name();
    RunClassRec *rec = static_cast<RunClassRec *>(path.locate_value(const_cast<char *>(class_name)));
    if (rec != nullptr) return rec;
    rec = new (std::nothrow) RunClassRec(cls);
    if (rec == nullptr) cvexcept("No storage for a runclass., file %s, line %d\n", "cmMachine", __LINE__);
    path.insert_element(rec);
    return rec;
}

void cmMachine::clearRunClassScanMarks() {
    for (void *e = runclasses.first(); e != nullptr; e = runclasses.next())
        static_cast<RunClassRec *>(e)->clearScanMarks();
}

// ---- queues to the machine's daemons ------------------------------------------------

MachineQueue *cmMachine::scheddQueue() {
    if (_schedd_queue == nullptr) {
        _schedd_queue = new MachineQueue(ScheddService, ScheddStreamPort, MachineQueue::STREAM);
        _schedd_queue->setHost(name().chars());
    }
    return _schedd_queue;
}

MachineQueue *cmMachine::startdQueue() {
    if (_startd_queue == nullptr) {
        _startd_queue = new MachineQueue(StartdService, StartdStreamPort, MachineQueue::STREAM);
        _startd_queue->setHost(name().chars());
    }
    return _startd_queue;
}

MachineQueue *cmMachine::localQueue() {
    // Reports of one machine arrive on several connection threads at once;
    // all of them must find the same queue.
    static std::mutex make_lock;
    std::lock_guard<std::mutex> guard(make_lock);
    if (_local_queue == nullptr) _local_queue = new MachineLocalQueue();
    return _local_queue;
}

int cmMachine::queueLocal(OutboundTransAction *tx) { return localQueue()->enQueue(tx, this); }

int cmMachine::queueSchedd(OutboundTransAction *tx) { return scheddQueue()->enQueue(tx, this); }

int cmMachine::queueScaleAcrossSchedd(OutboundTransAction *tx) {
    static std::mutex make_lock;
    MachineQueue *q;
    {
        std::lock_guard<std::mutex> guard(make_lock);
        if (_scale_across_queue == nullptr) {
            _scale_across_queue = new MachineQueue(ScheddService, ScheddStreamPort, MachineQueue::STREAM);
            _scale_across_queue->setHost(name().chars());
        }
        q = _scale_across_queue;
    }
    return q->enQueue(tx, this);
}

std::vector<MachineQueue *> cmMachine::startLanes(bool make) {
    static std::mutex make_lock;
    std::lock_guard<std::mutex> guard(make_lock);
    std::vector<MachineQueue *> lanes;
    for (MachineQueue *&lane : _start_lanes) {
        if (lane == nullptr && make) {
            lane = new MachineQueue(ScheddService, ScheddStreamPort, MachineQueue::STREAM);
            lane->setHost(name().chars());
        }
        if (lane != nullptr) lanes.push_back(lane);
    }
    return lanes;
}

MachineQueue *cmMachine::startLane() {
    MachineQueue *best = nullptr;
    int fewest = 0;
    for (MachineQueue *lane : startLanes(true)) {
        const int waiting = lane->pending();
        if (best == nullptr || waiting < fewest) {
            best = lane;
            fewest = waiting;
        }
        if (fewest == 0) break;
    }
    return best;
}

int cmMachine::startLanesPending() {
    int waiting = 0;
    for (MachineQueue *lane : startLanes(false)) waiting += lane->pending();
    return waiting;
}

MachineQueue *cmMachine::startLaneOf(cmStep *step) {
    if (step == nullptr || step->activeTransactionCount() == 0) return nullptr;
    for (MachineQueue *lane : startLanes(false))
        if (step->hasOrderOn(lane)) return lane;
    return nullptr;
}

int cmMachine::queueStartd(OutboundTransAction *tx) { return startdQueue()->enQueue(tx, this); }

// ---- the machine's name on the wire ---------------------------------------------

namespace {

thread_local cmMachine::ReportName *t_report_name = nullptr;

}  // namespace

cmMachine::ReportName::ReportName(cmMachine *m, string &to) : machine(m), into(&to), previous(t_report_name) {
    to = string();
    t_report_name = this;
}

cmMachine::ReportName::~ReportName() { t_report_name = previous; }

int cmMachine::decode(CV_Specification spec, CvStream &s) {
    const CvField *f = spec == CV_MACHINE_NAME ? fields()->find(spec) : nullptr;
    if (f == nullptr) return CvMachine::decode(spec, s);
    Machine record;
    if (!record.decode_field(s, *f)) return 0;
    for (ReportName *r = t_report_name; r != nullptr; r = r->previous)
        if (r->machine == this) {
            *r->into = record.name();
            break;
        }
    cm *p = cm::thecm;
    if (p != nullptr) CV_READ_LOCK(p->update_machine_number_lock, kMachineNumberLock);
    const bool named = !_name.empty();
    if (p != nullptr) CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
    if (named || record.name().empty()) return 1;
    if (p != nullptr) CV_WRITE_LOCK(p->update_machine_number_lock, kMachineNumberLock);
    if (_name.empty()) _name = record.name();
    if (p != nullptr) CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
    return 1;
}

// ---- cm's machines by name ------------------------------------------------------

// The library's directory lookup (Machine::do_find_machine): the caller
// holds "Update MachineNumber lock", which the library knows as MachineSync.
CvMachine *cmMachine::do_find_cm_machine(const char *host) {
    cm *p = cm::thecm;
    if (p == nullptr) return nullptr;
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        if (m != nullptr && strcmpx(m->name().chars(), host) == 0) return m;
    }
    return nullptr;
}

cmMachine *cmMachine::find_machine(const string &host, const char *label) {
    cm *p = cm::thecm;
    if (p == nullptr || host.length() == 0) return nullptr;
    CV_READ_LOCK(p->update_machine_number_lock, kMachineNumberLock);
    cmMachine *found = static_cast<cmMachine *>(Machine::do_find_machine(host.chars()));
    if (found != nullptr) found->get_ref(label);
    CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
    return found;
}

cmMachine *cmMachine::get_machine(const string &host, const char *label) {
    if (host.length() == 0) return nullptr;
    // A known machine is found under the table's shared lock alone: every
    // transaction of a job queue daemon asks for its sender, and they do
    // not queue behind one another for it.
    cmMachine *m = find_machine(host, label);
    if (m != nullptr) return m;
    // One maker at a time, so that two threads asking for the same unknown
    // host get the same machine: the second finds the first one's. (The
    // constructor takes "Update MachineNumber lock" inside this one.)
    static Semaphore directory_lock(1, 0);
    directory_lock.p();
    m = find_machine(host, label);
    if (m == nullptr) {
        Machine *made = Machine::allocate();
        m = dynamic_cast<cmMachine *>(made);
        if (m == nullptr) {
            delete made;
        } else {
            m->get_ref("machine directory");  // cm's table keeps it for good
            m->get_ref(label);
            // Finders read the names of the table's machines under its
            // lock, shared: the name is written under it, and only once the
            // table's reference is taken (a finder's release must not free
            // it).
            cm *p = cm::thecm;
            if (p != nullptr) CV_WRITE_LOCK(p->update_machine_number_lock, kMachineNumberLock);
            m->init(host);
            if (p != nullptr) CV_UNLOCK(p->update_machine_number_lock, kMachineNumberLock);
            // Its stanza's settings (consumable resources ...), when the
            // configuration describes it.
            CM_MACHINE_LOCK(m);
            m->cmInit(host);
            CM_MACHINE_UNLOCK(m);
        }
    }
    directory_lock.v();
    return m;
}

void cv_btree_scan_log(cmMachine *machine) {
    CM_MACHINE_READ_LOCK(machine);
    dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", machine->name().chars(),
             static_cast<double>(machine->machprio), machine->load_average());
    CM_MACHINE_UNLOCK(machine);
}

// ---- changes of the starters ------------------------------------------------------------

namespace {

struct StartersChanges {
    enum { KEPT = 4096 };
    std::mutex lock;
    uint64_t count = 0;  // changes noted so far
    int ring[KEPT];      // the machine index of change n at n % KEPT; -1 every machine
};

StartersChanges &starters_changes() {
    static StartersChanges *c = new StartersChanges();  // outlives every machine
    return *c;
}

}  // namespace

void cmMachine::noteStartersChange(const cmMachine *m) {
    StartersChanges &c = starters_changes();
    const int index = m != nullptr ? m->machine_index : -1;
    std::lock_guard<std::mutex> hold(c.lock);
    c.ring[c.count % StartersChanges::KEPT] = index < 0 ? -1 : index;
    ++c.count;
}

bool cmMachine::startersChangedSince(uint64_t &seen, std::vector<int> &indexes) {
    StartersChanges &c = starters_changes();
    std::lock_guard<std::mutex> hold(c.lock);
    const uint64_t from = seen;
    seen = c.count;
    if (c.count - from > StartersChanges::KEPT) return false;
    for (uint64_t n = from; n < c.count; ++n) {
        const int index = c.ring[n % StartersChanges::KEPT];
        if (index < 0) return false;
        indexes.push_back(index);
    }
    return true;
}

ResourceAmount<int> &MachineTasksAmount::operator=(const ResourceAmount<int> &other) {
    ResourceAmount<int>::operator=(other);
    cmMachine::noteStartersChange(_owner);
    return *this;
}

void MachineTasksAmount::increaseReal(const int &x, int last) {
    ResourceAmount<int>::increaseReal(x, last);
    cmMachine::noteStartersChange(_owner);
}

void MachineTasksAmount::decreaseReal(const int &x, int last) {
    ResourceAmount<int>::decreaseReal(x, last);
    cmMachine::noteStartersChange(_owner);
}

void MachineTasksAmount::setReal(const int &x, int last) {
    ResourceAmount<int>::setReal(x, last);
    cmMachine::noteStartersChange(_owner);
}

void MachineTasksAmount::increaseVirtual(const int &x, int first, int last) {
    ResourceAmount<int>::increaseVirtual(x, first, last);
    cmMachine::noteStartersChange(_owner);
}

void MachineTasksAmount::decreaseVirtual(const int &x, int first, int last) {
    ResourceAmount<int>::decreaseVirtual(x, first, last);
    cmMachine::noteStartersChange(_owner);
}

void MachineTasksAmount::resetVirtual(int n) {
    ResourceAmount<int>::resetVirtual(n);
    cmMachine::noteStartersChange(_owner);
}
