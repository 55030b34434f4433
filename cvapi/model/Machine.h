// Machines: `Machine` is the machine stanza with its name and its traced
// reference count; `CvMachine` adds the machine's attributes as the
// execution daemon reports them, and travels on streams with them.
//
// Factory: every machine the library makes (decoding, the machine
// directory) comes from Machine::allocate(), which calls the daemon's hook
// Machine::_allocFcn when one is installed (a cmMachine in the negotiator),
// else makes a CvMachine.
//
// Reference traces (after the change, with the name copied before it):
//   "+REF(MACHINE): %s: count incremented to %d, label %s.\n"
//   "-REF(MACHINE): %s: count decremented to %d, label %s.\n"
// printed as D_ALWAYS when both D_REFCOUNT and D_MACHINE are on; a null
// label prints "NULL".
#ifndef CVAPI_MODEL_MACHINE_H
#define CVAPI_MODEL_MACHINE_H

#include <netinet/in.h>

#include <cstdint>

#include "common/UiList.h"
#include "common/Vector.h"
#include "cvapi/model/CvConfig.h"
#include "cvapi/objects/ContextFactory.h"

class AdapterReq;
class Semaphore;
class CvAdapter;
class CvMachine;
class CvRunpolicy;
class CvResource;

class Machine : public CvConfig {
  public:
    CV_ALLOC_HOOK(Machine);
    // The daemon's machine of that name, answered with a reference for the
    // caller (tag `label`), or null; installed by daemons that keep a
    // machine directory (the negotiator), null otherwise.
    static CvMachine *(*_findFcn)(const string &name, const char *label);

    // ---- the daemon's machine directory
    // A daemon that keeps a directory of its machines (the negotiator)
    // installs its lock and its lookup here. MachineSync guards the
    // directory: readers hold it shared, the daemon holds it exclusively
    // while it files or drops a machine. do_find_machine answers the machine
    // named exactly `name`, without a reference, or null (unknown, no name,
    // or no directory); the caller holds MachineSync for reading around the
    // call and takes its own reference before giving the lock back.
    static Semaphore *MachineSync;
    static CvMachine *(*_doFindFcn)(const char *name);
    static CvMachine *do_find_machine(const char *name);

    CV_FIELDS(Machine);

    Machine() {}
    ~Machine() override {}

    int sub_type() const override { return CV_MACHINE; }
    const char *type_name() const override { return "Machine"; }

    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    // A string key equal to the machine's name.
    int matches(Element *key) override;
    // The key: the name (a new string element).
    Element *key() override;
    // 0 when `host` names this machine: its name or one of the alias names
    // of its machine stanza; non-zero otherwise.
    int nameCompare(const string &host);
    // The machine `host` designates: the daemon's own machine when it keeps
    // a directory, else a new machine named after the machine stanza the
    // name designates (letter case and domain as for stanzas), or after
    // `host` when no stanza does. One reference for the caller (label
    // "Machine::get_machine"); null for an empty name.
    static Machine *get_machine(const char *host);

    // ---- extra addresses
    // A machine may be reached at addresses other than its own, such as the
    // virtual master address of a step whose launcher runs on it, filed for
    // as long as the step lives. add_aux_in_addr files `addr` for this
    // machine, which the directory then holds a reference on: 0, or -1 when
    // the address is filed for another machine. Filing it again for the
    // same machine counts once more, and remove_aux_in_addr drops one
    // filing (the entry and its reference go with the last): 0, or -1 when
    // the address is not filed. find_aux_in_addr answers the machine filed
    // under `addr` with a reference for the caller (tag `label`), or null.
    int add_aux_in_addr(const struct in_addr &addr);
    static int remove_aux_in_addr(const struct in_addr &addr);
    static Machine *find_aux_in_addr(const struct in_addr &addr, const char *label);
};

class CvMachine : public Machine {
  public:
    CV_FIELDS(CvMachine);

    CvMachine();
    explicit CvMachine(const string &host);
    ~CvMachine() override;

    int sub_type() const override { return CV_MACHINE; }
    const char *type_name() const override { return "CvMachine"; }
    // The lists' decoding hook: the daemon's machine named by a string key,
    // with one reference for the caller (Machine::_findFcn), or null.
    static CvMachine *locate(Element &key);

    // The machine travels: the generic operations of the field table.
    int encode(CvStream &s) override { return Context::encode(s); }
    Element *fetch(CV_Specification spec) override { return Context::fetch(spec); }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    int do_insert(CV_Specification spec, Element *value) override { return Context::do_insert(spec, value); }

    // The machine defaults stanza (null when there is none).
    static CvMachine *default_values;
    int default_is_initialized() override { return default_values != nullptr; }
    // Takes the attributes of the machine defaults (when there are any and
    // this is not the defaults stanza itself), then the name.
    void init(const string &name) override;
    // 1 for a hybrid stanza type; 0 without machine defaults; otherwise
    // re-initialises from the defaults by the machine's own name and
    // answers 1.
    int reInit() override;

    Vector<string> &get_reservation_list() { return _reservation_list; }

    // Setters: each stores its argument (strings are copied).
    void set_architecture(const string &v) { _architecture = v; }
    void set_opsys(const string &v) { _opsys = v; }
    void set_subnet(const string &v) { _subnet = v; }
    void set_startd_state(const string &v) { _startd_state = v; }
    void set_startd_cvversion(const string &v) { _startd_cvversion = v; }
    void set_cpus(int v) { _cpus = v; }
    void set_custom_metric(int v) { _custom_metric = v; }
    void set_master_node_exclusive(int v) { _master_node_exclusive = v; }
    void set_mach_operating_system(int v) { _mach_operating_system = v; }
    void set_startd_configtime(int v) { _startd_configtime = v; }
    void set_startd_microsec_time(int v) { _startd_microsec_time = v; }
    void set_startd_enteredstate(int v) { _startd_enteredstate = v; }
    void set_startd_running(int v) { _startd_running = v; }
    void set_startd_ckptversion(int v) { _startd_ckptversion = v; }
    void set_keyboard_idle(int v) { _keyboard_idle = v; }
    void set_disk(int64_t v) { _disk = v; }
    void set_free_real_memory(int64_t v) { _free_real_memory = v; }
    void set_large_page_size(int64_t v) { _large_page_size = v; }
    void set_large_page_count(int64_t v) { _large_page_count = v; }
    void set_large_page_free(int64_t v) { _large_page_free = v; }
    void set_large_page_real_memory(int64_t v) { _large_page_real_memory = v; }
    void set_total_real_memory(int64_t v) { _total_real_memory = v; }
    void set_pages_freed(int64_t v) { _pages_freed = v; }
    void set_pages_paged_in(int64_t v) { _pages_paged_in = v; }
    void set_pages_paged_out(int64_t v) { _pages_paged_out = v; }
    void set_pages_scanned(int64_t v) { _pages_scanned = v; }
    void set_real_memory(int64_t v) { _real_memory = v; }
    void set_swap_space(int64_t v) { _swap_space = v; }
    void set_tmp(int64_t v) { _tmp = v; }
    void set_load_average(double v) { _load_average = v; }
    void set_machine_speed(double v) { _machine_speed = v; }
    // Negative delays (and NaN) are stored as 0.0.
    void set_hierarchical_level_delay(double v) { _hierarchical_level_delay = v > 0.0 ? v : 0.0; }

    // Feature list (strings, configuration entries of type 4).
    void set_feature_list(Element *list);
    void append_feature_list(Element *list);
    void append_feature(const string &name);
    // Pool list (ints, configuration entries of type 8 named by the pool's
    // decimal text).
    void set_pool_list(Element *list);
    void append_pool_list(Element *list);
    void append_pool(int pool);
    // Step list (strings, no registration, duplicates allowed).
    void set_step_list(Element *list);
    void append_step_list(Element *list);
    void append_step(const string &step);

    // Readers.
    const string &architecture() const { return _architecture; }
    const string &opsys() const { return _opsys; }
    const string &subnet() const { return _subnet; }
    const string &startd_state() const { return _startd_state; }
    const string &startd_cvversion() const { return _startd_cvversion; }
    const string &level() const { return _level; }
    int cpus() const { return _cpus; }
    int custom_metric() const { return _custom_metric; }
    int master_node_exclusive() const { return _master_node_exclusive; }
    int mach_operating_system() const { return _mach_operating_system; }
    int startd_configtime() const { return _startd_configtime; }
    int startd_microsec_time() const { return _startd_microsec_time; }
    int startd_enteredstate() const { return _startd_enteredstate; }
    int startd_running() const { return _startd_running; }
    int startd_ckptversion() const { return _startd_ckptversion; }
    int keyboard_idle() const { return _keyboard_idle; }
    int64_t disk() const { return _disk; }
    int64_t free_real_memory() const { return _free_real_memory; }
    int64_t large_page_size() const { return _large_page_size; }
    int64_t large_page_count() const { return _large_page_count; }
    int64_t large_page_free() const { return _large_page_free; }
    int64_t large_page_real_memory() const { return _large_page_real_memory; }
    int64_t total_real_memory() const { return _total_real_memory; }
    int64_t pages_freed() const { return _pages_freed; }
    int64_t pages_paged_in() const { return _pages_paged_in; }
    int64_t pages_paged_out() const { return _pages_paged_out; }
    int64_t pages_scanned() const { return _pages_scanned; }
    int64_t real_memory() const { return _real_memory; }
    int64_t swap_space() const { return _swap_space; }
    int64_t tmp() const { return _tmp; }
    double load_average() const { return _load_average; }
    double machine_speed() const { return _machine_speed; }
    double hierarchical_level_delay() const { return _hierarchical_level_delay; }
    const Vector<string> &feature_list() const { return _feature_list; }
    const Vector<int> &pool_list() const { return _pool_list; }
    const Vector<string> &step_list() const { return _step_list; }

    // ---- adapters (Adapter.h). The machine holds one reference on each.
    UiList<CvAdapter> &adapters() { return _adapters; }
    // The machine takes a reference on the adapter.
    void addAdapter(CvAdapter *adapter);
    CvAdapter *get_adapter_by_name(const string &name);
    // The first adapter whose interface name is `ifname` (null: none).
    CvAdapter *get_adapter_by_ifname(const string &ifname);
    // The adapter that serves the requirement's network (its network type
    // equals the requirement's name), or null.
    CvAdapter *get_adapter(const AdapterReq &req);
    // Drops the adapters the last report did not carry and clears the
    // marks of the others (call once after a report was decoded).
    void scrubAdapterList();
    // Wire form: one CV_MACHINE_ADAPTER_LIST entry per adapter. A decoded
    // adapter updates the machine's adapter of the same name (keeping its
    // held windows) or is added.
    int encodeAdapters(CvStream &s, const CvField &f);
    int decodeAdapter(CvStream &s, const CvField &f);

    // ---- consumable resources (Resource.h), owned, in configuration order.
    UiList<CvResource> &resources() { return _resources; }
    // The machine takes the resource over; one of the same name replaces
    // the amounts of the one it has.
    void addResource(CvResource *resource);
    CvResource *getResource(const char *name);
    // Clears what resolutions set aside on the machine's resources.
    void initResolveResources();
    // Drops the usage records of steps that hold nothing any more.
    void scrubResourceList();
    // Wire form: one CV_MACHINE_RESOURCE_LIST entry per resource. A decoded
    // resource the machine does not have is added; one it has keeps its
    // accounting (the daemon that owns the record is authoritative).
    // The negotiator's view of the machine's job queue daemon: 0 available,
    // 7 down. Sent only in the machine query's answer (route flag
    // 0x38000020); a machine decoded from another stream keeps 0.
    enum { SCHEDD_AVAILABLE = 0, SCHEDD_DOWN = 7 };
    virtual int scheddAvailability() const { return _schedd_availability; }
    int _schedd_availability = 0;
    int encodeScheddAvailability(CvStream &s, const CvField &f);
    int decodeScheddAvailability(CvStream &s, const CvField &f);
    // What else the negotiator tells of a machine in that answer (same
    // route flag; a machine decoded from another stream keeps the
    // defaults): when it last heard of the machine (25171, seconds), its
    // machine mode (25172), its energy policy (25173) and power mode
    // (25174) texts, whether it may be reserved (25175), its SMT state
    // (25163: 0 disabled, 1 enabled, other not supported) and the
    // reservations it holds (25154). The negotiator's machine answers the
    // readers; a decoded machine answers what it was sent.
    virtual int statusTimeStamp() const { return _status_time_stamp; }
    virtual string machineModeText() const { return _machine_mode_text; }
    virtual string powerPolicyText() const { return _power_policy_text; }
    virtual string powerModeText() const { return _power_mode_text_value; }
    virtual int reservationPermittedValue() { return _reservation_permitted; }
    virtual int smtStateValue() const { return _smt_state_value; }
    virtual Vector<string> reservationIds() { return _reservation_list; }
    int _status_time_stamp = 0;
    string _machine_mode_text;
    string _power_policy_text;
    string _power_mode_text_value;
    int _reservation_permitted = 0;
    int _smt_state_value = 2;
    int encodeQueryValue(CvStream &s, const CvField &f);
    int decodeQueryValue(CvStream &s, const CvField &f);
    int encodeResources(CvStream &s, const CvField &f);
    int decodeResource(CvStream &s, const CvField &f);
    enum { kMaxAdapters = 4096, kMaxResources = 1024 };

    // The run policy the execution daemon reports (its run classes, starter
    // limits and START expression); owned, null without one. set_runpolicy
    // takes the policy and sets the text that travels with the machine; a
    // receiver calls applyRunpolicyText after a decode: 1 when the policy
    // was rebuilt from a new text, 0 when the text is empty or unchanged,
    // -1 when it is malformed (the policy is kept).
    void set_runpolicy(CvRunpolicy *policy);
    int applyRunpolicyText();
    CvRunpolicy *_run_policy = nullptr;
    // The rest of the execution daemon's policy, beside the run policy
    // text (whose readers take no more lines): its SUSPEND, CONTINUE,
    // VACATE and KILL expressions as configured (empty: none) and the
    // number of starters it keeps started ahead.
    const string &suspendText() const { return _suspend_text; }
    const string &continueText() const { return _continue_text; }
    const string &vacateText() const { return _vacate_text; }
    const string &killText() const { return _kill_text; }
    int prestartedStarters() const { return _prestarted_starters; }
    string _suspend_text;
    string _continue_text;
    string _vacate_text;
    string _kill_text;
    int _prestarted_starters = 0;

    // What the job queue daemon of the machine reports of itself: its step
    // counts by state, its drain state (0 available, 1 drained, 2 draining,
    // 3 flushed, 4 flushing) and its number of steps; and which daemons the
    // master runs here (-1 unknown).
    int _schedd_running = 0, _schedd_pending = 0, _schedd_starting = 0, _schedd_idle = 0;
    int _schedd_unexpanded = 0, _schedd_held = 0, _schedd_removed = 0, _schedd_remove_pending = 0;
    int _schedd_completed = 0, _schedd_notrun = 0, _schedd_drain_state = 0, _schedd_total_jobs = 0;
    int _startd_runs_here = -1;
    int _schedd_runs_here = -1;

  protected:
    UiList<CvAdapter> _adapters;
    UiList<CvResource> _resources;
    string _runpolicy_text;
    string _applied_runpolicy_text;
    string _architecture;
    string _opsys;
    string _subnet;
    string _startd_state;
    string _startd_cvversion;
    string _level;
    int _cpus;
    int _custom_metric;
    int _master_node_exclusive;
    int _mach_operating_system;
    int _startd_configtime;
    int _startd_microsec_time;
    int _startd_enteredstate;
    int _startd_running;
    int _startd_ckptversion;
    int _keyboard_idle;
    int64_t _disk;
    int64_t _free_real_memory;
    int64_t _large_page_size;
    int64_t _large_page_count;
    int64_t _large_page_free;
    int64_t _large_page_real_memory;
    int64_t _total_real_memory;
    int64_t _pages_freed;
    int64_t _pages_paged_in;
    int64_t _pages_paged_out;
    int64_t _pages_scanned;
    int64_t _real_memory;
    int64_t _swap_space;
    int64_t _tmp;
    double _load_average;
    double _machine_speed;
    double _hierarchical_level_delay;
    Vector<string> _feature_list;
    Vector<int> _pool_list;
    Vector<string> _step_list;
    Vector<string> _reservation_list;
};

#endif
