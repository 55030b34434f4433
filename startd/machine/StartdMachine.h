// The execution daemon's machine record: the library's CvMachine with what
// this daemon samples (memory, paging, load, disk, idle time, a custom
// metric), its state text, its run policy (starters and classes) and the
// change bits that choose what the machine report (transaction 20) carries.
//
// Change bits: bit n stands for the attribute whose field code is
// 25001 + n. The standard set is marked at construction, before every
// report and on request; nothing clears a bit.
//
// Lock "Machine" (lock()/unlock(), traced under D_LOCKING): reset,
// initState, timeStamp, evaluateLoad, memoryRealVirtual, the class drain
// and resume and the report's state refresh take it; the setters rely on
// their callers.
#ifndef STARTD_MACHINE_STARTDMACHINE_H
#define STARTD_MACHINE_STARTDMACHINE_H

#include "common/Vector.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/config/EnergySettings.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/threads/Semaphore.h"

class Step;

class StartdMachine : public CvMachine, public CpuOwner {
  public:
    enum { CHANGE_BITS = 168, FIRST_CODE = 25001 };
    // The machine report's route flag: transaction 20 from kind 4 to kind 3.
    enum : unsigned { REPORT_ROUTE_FLAG = 0x43000014u };
    // The adapter report's route flag: transaction 120 from kind 4 to kind 3.
    enum : unsigned { ADAPTER_ROUTE_FLAG = 0x43000078u };

    static Machine *createStartdMachine();
    StartdMachine();
    ~StartdMachine() override;

    // The standard set of attributes (41 codes), in the order they are set.
    static const int *standardSet(int *count);
    void setChangebit(int code);
    void setChangebits();
    int changebit(int code) const;
    const BitVector &changebits() const { return _changebits; }

    // Setters that mark their code when the value changes (see the class
    // comment); they hide the library's plain setters.
    void set_cpus(int v);
    void set_custom_metric(int v);
    void set_disk(int64_t v);
    void set_keyboard_idle(int v);
    void set_load_average(double v);
    void set_mach_operating_system(int v);
    void set_pages_paged_in(int64_t v);
    void set_pages_paged_out(int64_t v);
    void set_pages_freed(int64_t v);
    void set_pages_scanned(int64_t v);
    void set_large_page_size(int64_t v);
    void set_large_page_count(int64_t v);
    void set_large_page_free(int64_t v);
    void set_large_page_real_memory(int64_t v);
    void set_total_real_memory(int64_t v);
    void set_tmp(int64_t v);
    void set_real_memory(int64_t v);
    void set_startd_configtime(int v);
    void set_startd_enteredstate(int v);
    void set_startd_running(int v);
    void set_swap_space(int64_t v);
    void set_startd_ckptversion(int v);
    void set_machine_speed(double v);
    void set_master_node_exclusive(int v);
    void set_startd_microsec_time(int v);
    // kB in, MB stored (half up; 0 below 1), always marked.
    void set_free_real_memory(int64_t kb);
    void set_level(const string &v);
    void set_subnet(const string &v);
    void set_startd_state(const string &v);
    void set_startd_cvversion(const string &v);
    // The SUSPEND, CONTINUE, VACATE and KILL texts as configured and the
    // prestarted starters. They have no change bits: the report carries
    // them (codes 25176-25180) whenever it carries the run policy (25034).
    void set_policy_expressions(const string &suspend, const string &cont, const string &vacate,
                                const string &kill, int prestarted);
    // Running mean with the stored delay (a stored 0 takes x); below 0
    // stores 0; always marked.
    void set_hierarchical_level_delay(double x);
    void set_feature_list(Element *list);
    void append_feature_list(Element *list);
    void set_pool_list(Element *list);
    void append_pool_list(Element *list);
    void append_pool(int pool);

    // ---- run policy
    CvRunpolicy &runpolicy() { return _runpolicy; }
    // Replaces the policy's limits and classes, logs the starters and marks
    // 25034 (caller holds the machine lock). A class of the previous policy
    // hands its starters in use and its drain to the class of the same
    // name, which drains partially (FLAG_DRAINING) while more are in use
    // than its new maximum; a class no longer configured stays closed
    // (maximum 0, FLAG_CLOSED) while starters of it are in use.
    void setCurrentRunpolicy(int max_starters, const std::vector<CvRunclass> &classes);
    // The run class of that name, or null.
    CvRunclass *runclass(const char *name);
    // The state text the run policy gives: "None", "Idle", "Running",
    // "Busy".
    void getStateInfo(string &state);
    void initState();
    void timeStamp(int now);
    // Stamps the configuration with the time now, seconds and microseconds:
    // a report with a new stamp tells the central manager that the
    // machine's configuration (or a class drain) changed. Called with the
    // machine locked.
    void stampConfiguration();

    // ---- sampling
    void reset();
    void evaluateLoad();
    void memoryRealVirtual();
    int userIdleTime();
    static int ttyIdleTime(const char *tty);
    static int64_t calcDisk(const char *path);
    int forkCustomMetric(const char *command);
    int jobMatch(Step *step);
    // The last keyboard or mouse event (seconds), set by the XEvent hook.
    void set_last_x_event(int t) { _last_x_event = t; }
    void set_user_idle(int idle, int sample_time) {
        _user_idle = idle;
        _prev_idle_sample = sample_time;
    }
    void set_ttys(const string &a, const string &b) {
        _tty[0] = a;
        _tty[1] = b;
    }
    // The machine record's immediate-update suppression flag.
    int suppressUpdates() const { return _suppress_updates; }
    // The execute directory whose free blocks the report carries.
    void set_execute_dir(const string &d) { _execute_dir = d; }
    // The daemon's prompt report (set by the process object).
    static void (*promptReportHook)();
    // The starter table's "Suspend", "Flush" or "Drain", which win over the
    // run policy's state (set by the process object).
    static void (*globalStateHook)(string &state);
    // The operating-system code this record reports.
    enum { MACH_OS_LINUX = 1 };

    // ---- classes (transactions 85 and 86)
    void drain_class(Vector<string> &classes);
    void resume_class(Vector<string> &classes);

    // ---- the report: under REPORT_ROUTE_FLAG only the marked attributes,
    // in code order (and the two SMT attributes to peers above version
    // 139); under ADAPTER_ROUTE_FLAG the name and the adapter list only;
    // the library's full form otherwise.
    int encode(CvStream &s) override;

    // ---- the peer daemon on this machine
    // The protocol version its daemons last spoke to this one, read and set
    // under the machine's "protocol lock" (traced); 0 while none spoke.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

    // ---- processors (machine/MachineTopology.cpp)
    // The processor model of the machine, made on first use through the
    // library's allocation hooks (the daemon's subclasses once installed).
    const char *cpuOwnerName() const override { return _name.chars(); }
    bool isConsumableCpusEnabled() const override { return false; }
    SmtStateType smtState() const override { return _smt_state; }
    CpuManager *cpuManager() const override { return _cpu_mgr; }
    McmManager *mcmManager() const override { return _mcm_mgr; }
    PCoreManager *pcoreManager() const override { return _pcore_mgr; }
    void makeTopology();
    void setSmtState(SmtStateType s) { _smt_state = s; }
    SmtStateType smtOrigState() const { return _smt_orig_state; }
    void setSmtOrigState(SmtStateType s) { _smt_orig_state = s; }
    int smtStateValue() const override { return _smt_state; }
    // The periodic evaluation (takes the machine lock): adapters, then the
    // processor model by the model level, then the SMT state.
    void evaluateConfig();
    void evaluateCPU();
    void evaluateMCM();
    void evaluatePCore();
    void evaluateSMT();
    int buildSmtOrigState(SmtStateType *state);
    // The switch adapters' refresh (see StartdAdapters.cpp).
    void evaluateSwitch();

    // ---- energy management: the stanza's settings and the mode last seen
    // (startd/power/), guarded by power_management_lock; power_mode and
    // power_mode_name are written under the machine lock.
    CvEnergySettings energy;
    Semaphore power_management_lock{1, 0};

    // The machine lock, traced with the caller's name.
    void lock(const char *who);
    void unlock(const char *who);
    void readLock(const char *who);

  private:
    void mark(int code) { setChangebit(code); }
    void class_control(Vector<string> &classes, bool drain);
    void sample_memory();  // the seven memory and paging setters
    int route_code(CvStream &s, int code, int &ok);

    Semaphore _machine_lock;
    Semaphore _protocol_lock;
    int _last_known_version;
    string _tty[2];
    int _first_sample;
    int _last_x_event;
    int _user_idle;
    int _prev_idle_sample;
    int _last_start;
    int64_t _nonpinned_real_memory;
    int _suppress_updates;
    string _execute_dir;
    BitVector _changebits;
    CvRunpolicy _runpolicy;
    CpuManager *_cpu_mgr = nullptr;
    McmManager *_mcm_mgr = nullptr;
    PCoreManager *_pcore_mgr = nullptr;
    SmtStateType _smt_state = SMT_NOT_SUPPORTED;
    SmtStateType _smt_orig_state = SMT_NOT_SUPPORTED;
    int _cpu_model_level = 0;
    int route_topology(CvStream &s, int code, int &ok);
};

#endif
