// cvq's display records: for every job of a query answer one job record,
// one record per step and below each step its machines, nodes, tasks,
// usage and limits. The listings read these records only (and, through the
// two counted references, the library job and step they were built from).
//
// Records are plain structures on the heap: Create_* returns a new,
// zero-filled record (null for a null library object); Free_* releases
// what a record owns and leaves the record's own memory to its caller.
// Texts are heap copies (null when the library has none; listings print
// null as the empty text). Child arrays hold count + 1 pointers, the last
// null, and are absent when the count is 0. Memory exhaustion ends the
// command (2512-010).
#ifndef COMMANDS_LIB_CVQ_CVQRECORDS_H
#define COMMANDS_LIB_CVQ_CVQRECORDS_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class AdapterReq;
class CpuUsage;
class CvAdapter;
class CvAdapterUsage;
class Job;
class Node;
class Step;
class StepVars;
class Task;

// Bits of a step record's flags word.
enum {
    CVQ_FLAG_USER_HOLD = 0x4,
    CVQ_FLAG_SYSTEM_HOLD = 0x8,
    CVQ_INTERACTIVE = 0x10000,
    CVQ_NOT_SHARED = 0x100000,
    CVQ_FLAG_CHECKPOINTING = 0x800000,
    CVQ_SLICE_NOT_SHARED = 0x4000000,
    CVQ_FLAG_MOVE_HOLD = 0x8000000,
    CVQ_FAVORED = 0x10000000,
    CVQ_DSTG_INBOUND = 0x20000000,
    CVQ_DSTG_OUTBOUND = 0x40000000
};

struct _cvq_task_cpu {
    char *text;
};

// One adapter usage: the adapter and the step's use of it (neither owned;
// the usage may be null), and the usage's window (-1 without usage).
struct _cvq_adapter {
    CvAdapter *adapter;
    CvAdapterUsage *usage;
    int window;
};

// One adapter requirement of a step (not owned).
struct _cvq_adapter_req {
    AdapterReq *req;
};

struct _cvq_mach {
    char *name;
    char *vip;
    char *state;
    int adapter_count;
    int cpu_count;
    _cvq_adapter **adapters;
    _cvq_task_cpu **cpus;
};

struct _cvq_task_inst {
    int task_id;
    _cvq_mach *machine;
    int adapter_count;
    int cpu_count;
    _cvq_adapter **adapters;  // exists (count + 1 entries) even for count 0
    _cvq_task_cpu **cpus;
};

struct _cvq_task {
    int kind;
    char *executable;
    char *exec_args;
    int instance_count;
    _cvq_task_inst **instances;
};

struct _cvq_node {
    char *name;
    int node_min;
    int node_max;
    char *requirements;
    char *preferences;
    int machine_count;
    _cvq_mach **machines;
    int task_count;
    _cvq_task **tasks;
};

// The library's 64-bit resource usage record.
struct rusage64 {
    int64_t utime_sec, utime_usec, stime_sec, stime_usec;
    int64_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals,
        nvcsw, nivcsw;
};

struct _cvq_usage {
    char *running_host;
    double machine_speed;
    rusage64 starter_rusage;
    rusage64 step_rusage;
};

struct _cvq_limits {
    int64_t cpu_hard, cpu_soft, data_hard, data_soft, core_hard, core_soft, file_hard, file_soft, rss_hard,
        rss_soft, stack_hard, stack_soft, step_cpu_hard, step_cpu_soft, wall_clock_hard, wall_clock_soft;
    int ckpt_hard, ckpt_soft;
    int64_t as_hard, as_soft, nproc_hard, nproc_soft, memlock_hard, memlock_soft, locks_hard, locks_soft,
        nofile_hard, nofile_soft;
};

struct _cvq_job;

struct _cvq_step {
    int job_number;
    int step_number;
    char *host;
    char *step_name;
    int step_type;
    int mpich;
    int64_t dispatch_time;
    int64_t completion_date;
    int completion_code;
    int flags;
    int state;
    int user_priority;
    int system_priority;
    int64_t user_hold_time;
    int class_sysprio;
    int group_sysprio;
    int user_sysprio;
    int q_sysprio;
    int prev_q_sysprio;
    int machine_count;
    _cvq_mach **machines;
    char *dependency;
    char *dstg_dependency;
    char *task_geometry;
    _cvq_usage *usage_data;
    int bulk_transfer;
    int adapter_req_count;
    _cvq_adapter_req **adapter_reqs;
    char *account;
    char *blocking;
    _cvq_limits *limits;
    int checkpoint;
    char *class_name;
    char *comment;
    char *environment;
    char *err_file;
    int64_t image_size;
    char *iwd;
    char *shell;
    char *group_name;
    char *in_file;
    char *out_file;
    int notification;
    char *notify_user;
    int restart;
    int64_t hold_until;
    int user_space_windows;
    int node_count;
    _cvq_node **nodes;
    _cvq_job *job;
    Step *step;
    int64_t ckpt_start_time;
    int64_t good_ckpt_time;
    int ckpt_elapse_time;
    int64_t fail_ckpt_time;
    int ckpt_accum_time;
    int restart_same_nodes;
    int restart_from_ckpt;
    char *ckpt_dir;
    char *ckpt_file;
    char *ckpt_execute_dir;
    char *reservation_id;
    char *requested_res_id;
    // A Vel Quon step's partition: its name (null when none), its state
    // and the control system's job state (-1 when not known), c-nodes.
    char *vq_partition;
    int vq_partition_state;
    int vq_job_state;
    int vq_size;
    int large_page;
    int preemptable;
    int preempt_wait_count;
    char *rset;
    char *mcm_affinity;
    char *task_affinity;
    int cpus_per_core;
    int parallel_threads;
    string *preempting_step;
    int coschedule;
    int smt;
    int savoplex;
    int savoplex_job_id;
    char *vip;
    int fan_out;
    char *recurring;
    char *reservation_binding;
    char *cluster_option;
    string *preempt_history;
};

struct _cvq_job {
    int version;
    int job_number;
    char *job_name;
    char *schedd_host;
    char *submit_host;
    int64_t queue_date;
    char *owner;
    char *unix_group;
    char *dce_principal;
    int step_count;
    _cvq_step **steps;
    Job *job;
    char *scheduling_cluster;
    char *submitting_cluster;
    char *sending_cluster;
    char *requested_cluster;
    char *schedd_history;
    char *outbound_schedds;
    char *submitting_user;
    int job_queue_key;
};

typedef _cvq_job CVQ_JOB;
typedef _cvq_step CVQ_STEP;

// Set by the library when DCE security is in use; cvq never sets it.
extern int DCE_is_inuse;

_cvq_job *Create_CVQ_JOB(Job *job);
// The record of a job for the listings that read only the job's and its
// steps' own values (the standard listing, -f and -r): made as
// Create_CVQ_JOB, without the steps' nodes, adapter requirements and
// limits, and holding nothing of the library job, which the caller may
// release at once.
_cvq_job *Create_CVQ_LISTING_JOB(Job *job);
_cvq_step *Create_CVQ_STEP(Step *step, _cvq_job *job);
_cvq_node *Create_CVQ_NODE(Node *node, _cvq_step *stepRecord, Step *step);
_cvq_task *Create_CVQ_TASK(Task *task, _cvq_node *node);
_cvq_mach *Create_CVQ_MACH(const char *machine, Step *step, Node *node);
_cvq_adapter *Create_CVQ_ADAPTER(CvAdapter *adapter, CvAdapterUsage *usage);
_cvq_adapter_req *Create_CVQ_ADAPTER_REQ(AdapterReq *req);
_cvq_task_cpu *Create_CVQ_TASK_CPU(CpuUsage *cpu);
// The text of a processor usage: its CPU numbers joined by ",".
string cvq_cpu_text(CpuUsage *cpu);
_cvq_usage *Create_CVQ_USAGE(Step *step);
_cvq_limits *Create_CVQ_LIMITS(StepVars *vars);
void Update_CVQ_STEP(_cvq_step *step);

void Free_CVQ_JOB(_cvq_job *job);
void Free_CVQ_STEP(_cvq_step *step);
void Free_CVQ_NODE(_cvq_node *node);
void Free_CVQ_TASK(_cvq_task *task);
void Free_CVQ_TASK_INST(_cvq_task_inst *inst);
void Free_CVQ_MACH(_cvq_mach *mach);
void Free_CVQ_TASK_CPU(_cvq_task_cpu *cpu);
void Free_CVQ_ADAPTER(_cvq_adapter *adapter);
void Free_CVQ_ADAPTER_REQ(_cvq_adapter_req *req);
void Free_CVQ_USAGE(_cvq_usage *usage);

// The strings joined by one " "; "" for an empty vector, null for null.
char *VectorStringToChar3(Vector<string> *strings);
// A new null-terminated array holding a copy of name; null for null.
char **create_new_list(const char *name);
// Appends a copy of name unless the array holds it already (exact
// comparison); nothing for a null name or a null array.
void add_string_to_list(char ***list, const char *name);
// Entries of a null-terminated pointer array before its terminator.
int size_of_list(void **list);
template <class T>
int size_of_list(T **list) {
    return size_of_list(reinterpret_cast<void **>(list));
}
// Frees a null-terminated array of heap texts.
void free_list(char **list);

// The host part of a job id (the text before its last "."; whole without
// one), as a heap text.
char *cvq_host_of(const char *job_id);

#endif
