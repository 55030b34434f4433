// Machines (see Machine.h).
#include "cvapi/model/Machine.h"

#include <cstdlib>

#include "cvapi/base/dprintf.h"

CV_ALLOC_HOOK_DEFINE(Machine, CvMachine)

CV_FIELD_TABLE(Machine, CvConfig, CV_FIELD(Machine, _name, CV_MACHINE_NAME, "Machine"))

namespace {

bool machine_traces() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

}  // namespace

int Machine::get_ref(const char *label) {
    const bool trace = machine_traces();
    string name;
    if (trace) name = _name;
    const int n = change_ref(1);
    if (trace)
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

int Machine::rel_ref(const char *label) {
    const bool trace = machine_traces();
    string name;
    if (trace) name = _name;
    const int n = change_ref(-1);
    if (n < 0) abort();
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

int Machine::matches(Element *key) {
    if (key == nullptr || key->type() != CV_STRING) return 0;
    string k;
    key->to_string(k);
    return strcmpx(k.chars(), _name.chars()) == 0;
}

// ---- CvMachine ------------------------------------------------------------

CvMachine *CvMachine::default_values = nullptr;

CV_FIELD_TABLE(
    CvMachine, Machine, CV_FIELD(CvMachine, _architecture, CV_MACHINE_ARCHITECTURE, "Arch"),
    CV_FIELD(CvMachine, _opsys, CV_MACHINE_OPSYS, "OpSys"),
    CV_FIELD(CvMachine, _subnet, CV_MACHINE_SUBNET, "Subnet"),
    CV_FIELD(CvMachine, _startd_state, CV_MACHINE_STARTD_STATE, "State"),
    CV_FIELD(CvMachine, _startd_cvversion, CV_MACHINE_STARTD_CVVERSION, "CvVersion"),
    CV_FIELD(CvMachine, _level, CV_MACHINE_LEVEL, "Level"),
    CV_FIELD(CvMachine, _cpus, CV_MACHINE_CPUS, "Cpus"),
    CV_FIELD(CvMachine, _custom_metric, CV_MACHINE_CUSTOM_METRIC, "CustomMetric"),
    CV_FIELD(CvMachine, _master_node_exclusive, CV_MACHINE_MASTER_NODE_EXCLUSIVE, "MasterNodeExclusive"),
    CV_FIELD(CvMachine, _mach_operating_system, CV_MACHINE_MACH_OPERATING_SYSTEM, "MachOperatingSystem"),
    CV_FIELD(CvMachine, _startd_configtime, CV_MACHINE_STARTD_CONFIGTIME, "ConfigTime"),
    CV_FIELD(CvMachine, _startd_microsec_time, CV_MACHINE_STARTD_MICROSEC_TIME, "ConfigMicroseconds"),
    CV_FIELD(CvMachine, _startd_enteredstate, CV_MACHINE_STARTD_ENTEREDSTATE, "EnteredCurrentState"),
    CV_FIELD(CvMachine, _startd_running, CV_MACHINE_STARTD_RUNNING, "StartersRunning"),
    CV_FIELD(CvMachine, _startd_ckptversion, CV_MACHINE_STARTD_CKPTVERSION, "CkptVersion"),
    CV_FIELD(CvMachine, _keyboard_idle, CV_MACHINE_KEYBOARD_IDLE, "KeyboardIdle"),
    CV_FIELD(CvMachine, _disk, CV_MACHINE_DISK, "Disk"),
    CV_FIELD(CvMachine, _free_real_memory, CV_MACHINE_FREE_REAL_MEMORY, "FreeRealMemory"),
    CV_FIELD(CvMachine, _large_page_size, CV_MACHINE_LARGE_PAGE_SIZE, "LargePageSize"),
    CV_FIELD(CvMachine, _large_page_count, CV_MACHINE_LARGE_PAGE_COUNT, "LargePageCount"),
    CV_FIELD(CvMachine, _large_page_free, CV_MACHINE_LARGE_PAGE_FREE, "LargePageFree"),
    CV_FIELD(CvMachine, _large_page_real_memory, CV_MACHINE_LARGE_PAGE_REAL_MEMORY, "LargePageMemory"),
    CV_FIELD(CvMachine, _total_real_memory, CV_MACHINE_TOTAL_REAL_MEMORY, "TotalMemory"),
    CV_FIELD(CvMachine, _pages_freed, CV_MACHINE_PAGES_FREED, "PagesFreed"),
    CV_FIELD(CvMachine, _pages_paged_in, CV_MACHINE_PAGES_PAGED_IN, "PagesPagedIn"),
    CV_FIELD(CvMachine, _pages_paged_out, CV_MACHINE_PAGES_PAGED_OUT, "PagesPagedOut"),
    CV_FIELD(CvMachine, _pages_scanned, CV_MACHINE_PAGES_SCANNED, "PagesScanned"),
    CV_FIELD(CvMachine, _real_memory, CV_MACHINE_REAL_MEMORY, "Memory"),
    CV_FIELD(CvMachine, _swap_space, CV_MACHINE_SWAP_SPACE, "VirtualMemory"),
    CV_FIELD(CvMachine, _tmp, CV_MACHINE_TMP, "Tmp"),
    CV_FIELD(CvMachine, _load_average, CV_MACHINE_LOAD_AVERAGE, "LoadAvg"),
    CV_FIELD(CvMachine, _machine_speed, CV_MACHINE_MACHINE_SPEED, "Speed"),
    CV_FIELD(CvMachine, _hierarchical_level_delay, CV_MACHINE_HIERARCHICAL_LEVEL_DELAY,
             "HierarchicalLevelDelay"),
    CV_FIELD(CvMachine, _feature_list, CV_MACHINE_FEATURE_LIST, "Feature"),
    CV_FIELD(CvMachine, _pool_list, CV_MACHINE_POOL_LIST, "Pool"),
    CV_FIELD(CvMachine, _step_list, CV_MACHINE_STEP_LIST, "Steps"))

CvMachine::CvMachine()
    : _cpus(0),
      _custom_metric(0),
      _master_node_exclusive(0),
      _mach_operating_system(0),
      _startd_configtime(0),
      _startd_microsec_time(0),
      _startd_enteredstate(0),
      _startd_running(0),
      _startd_ckptversion(0),
      _keyboard_idle(0),
      _disk(0),
      _free_real_memory(0),
      _large_page_size(0),
      _large_page_count(0),
      _large_page_free(0),
      _large_page_real_memory(0),
      _total_real_memory(0),
      _pages_freed(0),
      _pages_paged_in(0),
      _pages_paged_out(0),
      _pages_scanned(0),
      _real_memory(0),
      _swap_space(0),
      _tmp(0),
      _load_average(0.0),
      _machine_speed(0.0),
      _hierarchical_level_delay(0.0),
      _feature_list(0, 5),
      _pool_list(0, 5),
      _step_list(0, 5),
      _reservation_list(0, 5) {}

CvMachine::CvMachine(const string &host) : CvMachine() { _name = host; }

void CvMachine::init(const string &name) {
    const string own(name);  // `name` may be this machine's own name
    if (default_values != nullptr && default_values != this) copy_fields(*default_values);
    _name = own;
}

int CvMachine::reInit() {
    if (CvConfig::isHybrid(sub_type())) return 1;
    if (default_values == nullptr) return 0;
    init(_name);
    return 1;
}

void CvMachine::set_feature_list(Element *list) {
    _feature_list.clear();
    append_feature_list(list);
}

void CvMachine::append_feature_list(Element *list) {
    if (list == nullptr) return;
    CvConfig::add_stringlist(list, CV_FEATURE_LIST);
    insert_stringlist(list, _feature_list);
}

void CvMachine::append_feature(const string &name) {
    if (_feature_list.find(name)) return;
    _feature_list.insert(name);
    CvConfig *c = CvConfig::add_stanza(name, CV_FEATURE_LIST);
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
}

void CvMachine::set_pool_list(Element *list) {
    _pool_list.clear();
    append_pool_list(list);
}

void CvMachine::append_pool_list(Element *list) {
    if (list == nullptr) return;
    CvConfig::add_intlist(list, CV_POOL_LIST);
    insert_intlist(list, _pool_list);
}

void CvMachine::append_pool(int pool) {
    if (_pool_list.find(pool)) return;
    _pool_list.insert(pool);
    CvConfig *c = CvConfig::add_stanza(string(pool), CV_POOL_LIST);
    if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
}

void CvMachine::set_step_list(Element *list) {
    _step_list.clear();
    append_step_list(list);
}

void CvMachine::append_step_list(Element *list) { insert_stringlist(list, _step_list); }

void CvMachine::append_step(const string &step) { _step_list.insert(step); }
