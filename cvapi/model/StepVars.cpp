// The step variables (see StepVars.h).
#include "cvapi/model/StepVars.h"

#include "common/FirstUse.h"

// Ties the members of the step variables and their small records to field codes and names, and
// decides through small predicates whether the conditional fields count as present. Values that
// few steps set live in a separately allocated part behind an atomic pointer. Reads go through
// seldom(), which falls back to one shared default object, while seldomPart() gives the step a
// part of its own for writing. The destructor frees that part, and EnvRef likewise frees its
// environment object only while it owns it.
CV_FIELD_TABLE(EnvRef, Context, CV_FIELD(EnvRef, _index, CV_ENV_REF_INDEX, "EnvIndex"))

EnvRef::~EnvRef() {
    // A negative index marks _env as this object's own. With an index of 0 or more the environment
    // belongs elsewhere, and deleting it here would leave its owner with a dangling pointer. A
    // reference still in its initial state has index -1 and a null pointer, for which delete does
    // nothing.
    if (_index < 0) delete _env;
}

// The old index decides about the old object, so the delete has to come before both assignments.
// After set(-1, a), a call set(-1, b) deletes a; set(3, t) then deletes b, and t is left alone
// when the reference changes again.
void EnvRef::set(int index, Context *env) {
    // The pointer comparison keeps a repeated set(-1, a) from deleting the very object that is
    // stored again. Passing the held object with an index of 0 or more deletes nothing either, but
    // this reference no longer owns it afterwards.
    if (_index < 0 && _env != env) delete _env;
    _index = index;
    _env = env;
}

CV_FIELD_TABLE(Size3D, Context, CV_FIELD(Size3D, _x, CV_SIZE3D_X, "X"),
               CV_FIELD(Size3D, _y, CV_SIZE3D_Y, "Y"), CV_FIELD(Size3D, _z, CV_SIZE3D_Z, "Z"))

CV_FIELD_TABLE(UserSpecifiedStepData, Context,
               CV_FIELD(UserSpecifiedStepData, _value, CV_USER_STEP_DATA_VALUE, "UserDataValue"),
               CV_FIELD(UserSpecifiedStepData, _text, CV_USER_STEP_DATA_TEXT, "UserData"))

namespace {
// This and the following predicates serve the conditional entries of the StepVars table. Those for
// seldom values read through seldom(), so asking a step without a part of its own looks at the
// shared defaults and allocates nothing. The static_cast checks no type, so they fit only a table
// whose objects are StepVars.
int sv_has_dstg_dependency(Context *c, CvStream &) {
    return !static_cast<StepVars *>(c)->seldom()._dstg_dependency.empty();
}
int sv_has_moved_flags(Context *c, CvStream &) {
    return static_cast<StepVars *>(c)->seldom()._moved_flags != 0;
}
// One value other than -1 is enough to make a limit count as set. Hard -1 with soft 100 is set,
// and so is 0 with 0; only -1 in both places means that nothing was given.
bool limit_set(const CvLimit &l) { return l.hard() != -1 || l.soft() != -1; }
int sv_has_as_limit(Context *c, CvStream &) {
    return limit_set(static_cast<StepVars *>(c)->_as_limit.view());
}
int sv_has_memlock_limit(Context *c, CvStream &) {
    return limit_set(static_cast<StepVars *>(c)->_memlock_limit.view());
}
int sv_has_nofile_limit(Context *c, CvStream &) {
    return limit_set(static_cast<StepVars *>(c)->_nofile_limit.view());
}
int sv_has_env_copy(Context *c, CvStream &) { return static_cast<StepVars *>(c)->seldom()._env_copy != 0; }
int sv_has_bulkxfer(Context *c, CvStream &) { return static_cast<StepVars *>(c)->seldom()._bulkxfer != 0; }
int sv_has_ckpt_execute_dir(Context *c, CvStream &) {
    return !static_cast<StepVars *>(c)->seldom()._ckpt_execute_dir.empty();
}
int sv_has_network(Context *c, CvStream &) {
    return static_cast<StepVars *>(c)->seldom()._network.size() > 0;
}
}  // namespace

// A member of the Seldom struct needs the PART form, which names the reader seldom and the maker
// seldomPart, because it is not a direct member of StepVars. The IF forms at the end add one of
// the predicates above; a new optional field needs its own, testing against the same default that
// the member starts with.
CV_FIELD_TABLE(
    StepVars, Context, CV_FIELD(StepVars, _step_class, CV_SV_CLASS, "Class"),
    CV_FIELD(StepVars, _checkpoint, CV_SV_CHECKPOINT, "Checkpoint"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _ckpt_dir, CV_SV_CKPT_DIR, "CkptDir"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _ckpt_file, CV_SV_CKPT_FILE, "CkptFile"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _ckpt_interval, CV_SV_CKPT_INTERVAL, "CkptInterval"),
    CV_FIELD(StepVars, _comment, CV_SV_COMMENT, "Comment"),
    CV_FIELD(StepVars, _account, CV_SV_ACCOUNT, "Account"), CV_FIELD(StepVars, _group, CV_SV_GROUP, "Group"),
    CV_FIELD(StepVars, _env_ref, CV_SV_ENV_REF, nullptr), CV_FIELD(StepVars, _shell, CV_SV_SHELL, "Shell"),
    CV_FIELD(StepVars, _image_size, CV_SV_IMAGE_SIZE, "ImageSize"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _large_page, CV_SV_LARGE_PAGE, "LargePage"),
    CV_FIELD(StepVars, _iwd, CV_SV_IWD, "Iwd"), CV_FIELD(StepVars, _input, CV_SV_INPUT, "Input"),
    CV_FIELD(StepVars, _output, CV_SV_OUTPUT, "Output"), CV_FIELD(StepVars, _error, CV_SV_ERROR, "Error"),
    CV_FIELD(StepVars, _notify_user, CV_SV_NOTIFY_USER, "NotifyUser"),
    CV_FIELD(StepVars, _hold_type, CV_SV_HOLD_TYPE, "HoldType"),
    CV_FIELD(StepVars, _requirements, CV_SV_REQUIREMENTS, "Requirements"),
    CV_FIELD(StepVars, _notification, CV_SV_NOTIFICATION, "Notification"),
    CV_FIELD(StepVars, _preferences, CV_SV_PREFERENCES, "Preferences"),
    CV_FIELD(StepVars, _dependency, CV_SV_DEPENDENCY, "Dependency"),
    CV_FIELD(StepVars, _start_date, CV_SV_START_DATE, "StartDate"),
    CV_FIELD(StepVars, _user_priority, CV_SV_USER_PRIORITY, "UserPrio"),
    CV_FIELD(StepVars, _disk, CV_SV_DISK, "DiskRequest"),
    CV_FIELD(StepVars, _blocking, CV_SV_BLOCKING, "Blocking"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _distribution, CV_SV_DISTRIBUTION, "Distribution"),
    CV_FIELD(StepVars, _smt_required, CV_SV_SMT_REQUIRED, "SmtRequired"),
    CV_FIELD(StepVars, _mcm_affinity, CV_SV_MCM_AFFINITY, "McmAffinity"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _rset, CV_SV_RSET, "Rset"),
    CV_FIELD(StepVars, _flags, CV_SV_FLAGS, "StepFlags"),
    CV_FIELD(StepVars, _core_limit, CV_SV_CORE_LIMIT, nullptr),
    CV_FIELD(StepVars, _cpu_limit, CV_SV_CPU_LIMIT, nullptr),
    CV_FIELD(StepVars, _data_limit, CV_SV_DATA_LIMIT, nullptr),
    CV_FIELD(StepVars, _nproc_limit, CV_SV_NPROC_LIMIT, nullptr),
    CV_FIELD(StepVars, _locks_limit, CV_SV_LOCKS_LIMIT, nullptr),
    CV_FIELD(StepVars, _sigpending_limit, CV_SV_SIGPENDING_LIMIT, nullptr),
    CV_FIELD(StepVars, _msgqueue_limit, CV_SV_MSGQUEUE_LIMIT, nullptr),
    CV_FIELD(StepVars, _nice_limit, CV_SV_NICE_LIMIT, nullptr),
    CV_FIELD(StepVars, _file_limit, CV_SV_FILE_LIMIT, nullptr),
    CV_FIELD(StepVars, _rss_limit, CV_SV_RSS_LIMIT, nullptr),
    CV_FIELD(StepVars, _stack_limit, CV_SV_STACK_LIMIT, nullptr),
    CV_FIELD(StepVars, _ckpt_time_limit, CV_SV_CKPT_TIME_LIMIT, nullptr),
    CV_FIELD(StepVars, _job_cpu_limit, CV_SV_JOB_CPU_LIMIT, nullptr),
    CV_FIELD(StepVars, _wall_clock_limit, CV_SV_WALL_CLOCK_LIMIT, nullptr),
    CV_FIELD(StepVars, _default_wall_clock_limit, CV_SV_DEFAULT_WALL_CLOCK_LIMIT, nullptr),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _dstg_flags, CV_SV_DSTG_FLAGS, "DstgFlags"),
    CV_FIELD(StepVars, _vq_shape, CV_SV_VQ_SHAPE, nullptr),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_connection, CV_SV_VQ_CONNECTION, "VqConnection"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_size, CV_SV_VQ_SIZE, "VqSize"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_partition, CV_SV_VQ_PARTITION, "VqPartition"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_requirements, CV_SV_VQ_REQUIREMENTS,
                  "VqRequirements"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _cluster_option, CV_SV_CLUSTER_OPTION,
                  "ClusterOption"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_rotate, CV_SV_VQ_ROTATE, "VqRotate"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _vq_partition_type, CV_SV_VQ_PARTITION_TYPE,
                  "VqPartitionType"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _cluster_list, CV_SV_CLUSTER_LIST, "ClusterList"),
    CV_PART_FIELD(StepVars, seldom, seldomPart, Seldom, _cluster_metric, CV_SV_CLUSTER_METRIC,
                  "ClusterMetric"),
    CV_FIELD(StepVars, _initial_core_limit, CV_SV_INITIAL_CORE_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_cpu_limit, CV_SV_INITIAL_CPU_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_data_limit, CV_SV_INITIAL_DATA_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_file_limit, CV_SV_INITIAL_FILE_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_rss_limit, CV_SV_INITIAL_RSS_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_stack_limit, CV_SV_INITIAL_STACK_LIMIT, nullptr),
    CV_FIELD(StepVars, _initial_wall_clock_limit, CV_SV_INITIAL_WALL_CLOCK_LIMIT, nullptr),
    CV_FIELD(StepVars, _user_step_data, CV_SV_USER_STEP_DATA, nullptr),
    CV_FIELD(StepVars, _environment, CV_SV_ENVIRONMENT, "Environment"),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _dstg_dependency, CV_SV_DSTG_DEPENDENCY,
                     "DstgDependency", sv_has_dstg_dependency),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _moved_flags, CV_SV_MOVED_FLAGS, "MovedFlags",
                     sv_has_moved_flags),
    CV_FIELD_IF(StepVars, _as_limit, CV_SV_AS_LIMIT, nullptr, sv_has_as_limit),
    CV_FIELD_IF(StepVars, _memlock_limit, CV_SV_MEMLOCK_LIMIT, nullptr, sv_has_memlock_limit),
    CV_FIELD_IF(StepVars, _nofile_limit, CV_SV_NOFILE_LIMIT, nullptr, sv_has_nofile_limit),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _env_copy, CV_SV_ENV_COPY, "EnvCopy",
                     sv_has_env_copy),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _bulkxfer, CV_SV_BULKXFER, "BulkXfer",
                     sv_has_bulkxfer),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _ckpt_execute_dir, CV_SV_CKPT_EXECUTE_DIR,
                     "CkptExecuteDir", sv_has_ckpt_execute_dir),
    CV_PART_FIELD_IF(StepVars, seldom, seldomPart, Seldom, _network, CV_SV_NETWORK, "Network",
                     sv_has_network))

StepVars::StepVars()
    : _checkpoint(2),
      _account(static_cast<const char *>(nullptr)),
      _image_size(0),
      _hold_type(0),
      _notification(3),
      _start_date(0),
      _user_priority(50),
      _disk(0),
      _blocking(0),
      _smt_required(0),
      _mcm_affinity(0),
      _flags(0x10) {}

// A step that never needed a part holds null here, and delete then does nothing. The shared
// default object is never stored in _seldom, so it cannot be deleted by this line.
StepVars::~StepVars() { delete _seldom.load(std::memory_order_acquire); }

// Use this for writing only: a mere read through it would allocate a part and make hasSeldomPart()
// true. The returned reference stays valid until the StepVars is destroyed.
StepVars::Seldom &StepVars::seldomPart() { return made_on_first_use(_seldom); }

// Stands in for the missing part of each step that has none, with the member initialisers of
// Seldom as its values, so _cluster_metric reads 2 whether the part is missing or freshly made. A
// reference taken from seldom() before the part exists keeps pointing at this object and does not
// see later writes; take it again after seldomPart().
const StepVars::Seldom &StepVars::defaultSeldom() {
    // The language makes the first construction of a local static thread-safe, so concurrent first
    // readers need no lock. It is const because a write would change the defaults of all steps
    // sharing it.
    static const Seldom none;
    return none;
}
