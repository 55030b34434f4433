// The step variables: what the job command file asked for one step (class,
// account, files, limits, checkpointing, scheduling requests), with the
// small records they hold. A JobStep owns its StepVars.
#ifndef CVAPI_MODEL_STEPVARS_H
#define CVAPI_MODEL_STEPVARS_H

#include <atomic>
#include <cstdint>

#include "common/Vector.h"
#include "cvapi/model/CvLimit.h"
#include "cvapi/objects/Context.h"

// Reference to the step's environment: an index into a table the job keeps,
// or (index negative) an environment object of the reference's own.
class EnvRef : public Context {
  public:
    CV_FIELDS(EnvRef);

    EnvRef() : _index(-1), _env(nullptr) {}
    ~EnvRef() override;

    int sub_type() const override { return CV_ENV_REF; }
    const char *type_name() const override { return "EnvRef"; }

    int index() const { return _index; }
    Context *env() const { return _env; }
    // Sets the reference; a negative index hands `env` over to this object.
    void set(int index, Context *env);

  protected:
    int _index;
    Context *_env;  // owned when _index < 0
};

// Three dimensions (a partition shape of the massively parallel machine).
class Size3D : public Context {
  public:
    CV_FIELDS(Size3D);

    Size3D() : _x(0), _y(0), _z(0) {}
    Size3D(int x, int y, int z) : _x(x), _y(y), _z(z) {}

    int sub_type() const override { return CV_SIZE3D; }
    const char *type_name() const override { return "Size3D"; }

    int x() const { return _x; }
    int y() const { return _y; }
    int z() const { return _z; }
    void set(int x, int y, int z) {
        _x = x;
        _y = y;
        _z = z;
    }

  protected:
    int _x;
    int _y;
    int _z;
};

// Data the user attached to the step.
class UserSpecifiedStepData : public Context {
  public:
    CV_FIELDS(UserSpecifiedStepData);

    UserSpecifiedStepData() : _value(0) {}

    int sub_type() const override { return CV_USER_SPECIFIED_STEP_DATA; }
    const char *type_name() const override { return "UserSpecifiedStepData"; }

    int _value;
    RareString _text;
};

// The step's limits, each kept only once set (LimitSlot).
template <CvLimit::resource Code>
using ProcessLimitSlot = LimitSlot<ProcessLimit, Code>;
template <CvLimit::resource Code>
using CvLimitSlot = LimitSlot<CvLimit, Code>;

class StepVars : public Context {
  public:
    CV_FIELDS(StepVars);

    // Bits of the flag word.
    enum {
        SV_RESTART = 0x1,             // the step may run again after a vacate
        SV_RESTART_FROM_CKPT = 0x2,   // the step starts from its checkpoint file
        SV_RESTART_SAME_NODES = 0x4,  // a vacated step runs again on the machines it had
        SV_MPICH = 0x40,
        SV_COSCHEDULE = 0x20,
        SV_SCALE_ACROSS = 0x200,
        SV_DISTRIBUTED_COPY = 0x2000,  // distributed copy without a job key
    };

    // ==== The seldom part ==================================================
    // The requests most steps leave at their defaults: checkpoint files,
    // data staging, the Vel Quon partition, the clusters, the networks and
    // a few scheduling details. seldom() reads them (the shared default
    // part when the step has none of its own); seldomPart() makes the part
    // on first use, with one atomic exchange, so any thread may make it
    // under the lock its caller holds for the field it writes. A value that
    // arrives equal to the one the step holds makes no part. The part lives
    // until the step variables are destroyed.
    struct Seldom {
        Seldom() = default;
        Seldom(const Seldom &) = delete;
        Seldom &operator=(const Seldom &) = delete;

        RareString _ckpt_dir;
        RareString _ckpt_file;
        int _ckpt_interval = 0;
        int _large_page = 0;
        int _distribution = 0;
        RareString _rset;
        int _dstg_flags = 0;
        // The step's flag word before a move to another cluster marked it,
        // with 0x2 set to show that it was saved (42068, sent only when set):
        // the cluster that takes the job in, or this one when the move fails,
        // gives the step these flags again without 0x2.
        int _moved_flags = 0;
        int _vq_connection = 0;
        int _vq_size = 0;
        RareString _vq_partition;
        RareString _vq_requirements;
        RareString _cluster_option;
        int _vq_rotate = 0;
        int _vq_partition_type = 0;  // 0 HPC, 1 HTC_SMP, 2 HTC_DUAL, 3 HTC_VN, 4 HTC_LINUX_SMP
        Vector<string> _cluster_list{0, 5};
        int _cluster_metric = 2;
        // Data staging: the ids of the steps of the same job this step waits
        // for, separated by blanks (empty: none). Travels only when set.
        RareString _dstg_dependency;
        // env_copy: 0 not given, 1 master, 2 all. bulkxfer: 1 yes. Each
        // travels only when not 0.
        int _env_copy = 0;
        int _bulkxfer = 0;
        // Where a step restarted from its checkpoint runs (empty: its initial
        // directory); travels only when set.
        RareString _ckpt_execute_dir;
        // The network statements, one "PROTOCOL:statement" entry each
        // ("MPI:sn_single,not_shared,US,HIGH"; protocols MPI, KEMU and
        // MPI_KEMU); travels only when there is one.
        Vector<string> _network{0, 5};
    };
    const Seldom &seldom() const {
        const Seldom *p = _seldom.load(std::memory_order_acquire);
        return p != nullptr ? *p : defaultSeldom();
    }
    Seldom &seldomPart();
    bool hasSeldomPart() const { return _seldom.load(std::memory_order_acquire) != nullptr; }

    StepVars();
    ~StepVars() override;

    int sub_type() const override { return CV_STEP_VARS; }
    const char *type_name() const override { return "StepVars"; }

    // Members in declaration order (the constructor's initial values).
    string _step_class;
    int _checkpoint;  // 2 no, 3 yes, 5 interval
    RareString _comment;
    string _account;
    string _group;
    EnvRef _env_ref;
    string _shell;
    int64_t _image_size;
    string _iwd;
    string _input;
    string _output;
    string _error;
    string _notify_user;
    int _hold_type;
    string _requirements;
    int _notification;  // 0 always, 1 error, 2 start, 3 never, 4 complete
    RareString _preferences;
    RareString _dependency;
    int64_t _start_date;  // seconds; 0 = none
    int _user_priority;
    int64_t _disk;
    int _blocking;
    int _smt_required;
    int _mcm_affinity;
    int _flags;
    ProcessLimitSlot<CvLimit::LIMIT_CORE> _core_limit;
    ProcessLimitSlot<CvLimit::LIMIT_CPU> _cpu_limit;
    ProcessLimitSlot<CvLimit::LIMIT_DATA> _data_limit;
    ProcessLimitSlot<CvLimit::LIMIT_NPROC> _nproc_limit;
    ProcessLimitSlot<CvLimit::LIMIT_LOCKS> _locks_limit;
    ProcessLimitSlot<CvLimit::LIMIT_SIGPENDING> _sigpending_limit;
    ProcessLimitSlot<CvLimit::LIMIT_MSGQUEUE> _msgqueue_limit;
    ProcessLimitSlot<CvLimit::LIMIT_NICE> _nice_limit;
    ProcessLimitSlot<CvLimit::LIMIT_FSIZE> _file_limit;
    ProcessLimitSlot<CvLimit::LIMIT_RSS> _rss_limit;
    ProcessLimitSlot<CvLimit::LIMIT_STACK> _stack_limit;
    CvLimitSlot<CvLimit::LIMIT_CKPT_TIME> _ckpt_time_limit;
    CvLimitSlot<CvLimit::LIMIT_JOB_CPU> _job_cpu_limit;
    CvLimitSlot<CvLimit::LIMIT_WALL_CLOCK> _wall_clock_limit;  // hard, then soft
    CvLimitSlot<CvLimit::LIMIT_WALL_CLOCK> _default_wall_clock_limit;
    Size3D _vq_shape;
    ProcessLimitSlot<CvLimit::LIMIT_CORE> _initial_core_limit;
    ProcessLimitSlot<CvLimit::LIMIT_CPU> _initial_cpu_limit;
    ProcessLimitSlot<CvLimit::LIMIT_DATA> _initial_data_limit;
    ProcessLimitSlot<CvLimit::LIMIT_FSIZE> _initial_file_limit;
    ProcessLimitSlot<CvLimit::LIMIT_RSS> _initial_rss_limit;
    ProcessLimitSlot<CvLimit::LIMIT_STACK> _initial_stack_limit;
    CvLimitSlot<CvLimit::LIMIT_WALL_CLOCK> _initial_wall_clock_limit;
    UserSpecifiedStepData _user_step_data;
    // The step's environment for its programs ("NAME=value" entries).
    Vector<string> _environment;
    // The limits of the address space (bytes), of locked memory (bytes) and
    // of open files (a count) the starter sets on the step's processes;
    // each travels only when set.
    ProcessLimitSlot<CvLimit::LIMIT_AS> _as_limit;
    ProcessLimitSlot<CvLimit::LIMIT_MEMLOCK> _memlock_limit;
    ProcessLimitSlot<CvLimit::LIMIT_NOFILE> _nofile_limit;
    // mcm_affinity_options as _mcm_affinity holds them: 0 none given,
    // otherwise MCM_GIVEN with the memory code, the adapter code times 16
    // and the task distribution code times 256 (McmReq's codes, 8 where
    // a group was not given).
    enum { MCM_GIVEN = 0x10000 };

  private:
    static const Seldom &defaultSeldom();
    std::atomic<Seldom *> _seldom{nullptr};  // owned
};

#endif
