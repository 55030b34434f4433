// cvq's display records (see CvqRecords.h).
#include "commands/lib/cvq/CvqRecords.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

// Turns the library's job, step, node, task and machine objects into plain C records that cvq can
// display. Create_CVQ_JOB starts the descent: each creator copies texts into heap memory and calls
// the creators below it, and Update_CVQ_STEP then totals what the finished tree holds. Job and
// step records hold a counted reference on their library object, while adapter records only borrow
// pointers, so they are good only as long as that object lives. The Free functions release what a
// record owns but not the record itself, which the caller frees. The string list helpers at the
// end work on null-terminated arrays.
int DCE_is_inuse = 0;

namespace {

// The tags handed to get_ref and rel_ref. Each names the function that takes or gives up the
// reference; Create_CVQ_LISTING_JOB uses the two Free tags as well, because it gives the
// references up early in place of those functions.
const char kJobTag[] = "CVQ_JOB* Create_CVQ_JOB(Job*)";
const char kJobFreeTag[] = "void Free_CVQ_JOB(CVQ_JOB*)";
const char kStepTag[] = "CVQ_STEP* Create_CVQ_STEP(Step*, CVQ_JOB*)";
const char kStepFreeTag[] = "void Free_CVQ_STEP(CVQ_STEP*)";

// Records come from calloc, so every number starts at 0 and every pointer at null, and the
// creators set only what differs. No constructor runs and the records are released with free, so a
// record type must not hold a C++ object by value; that is why the step's string members are
// pointers made with new. Callers use the result unchecked.
template <class T>
T *new_record() {
    T *r = static_cast<T *>(calloc(1, sizeof(T)));
    if (!r) OutOfMemory();
    return r;
}

// A heap array of count + 1 null pointers; null when count is 0 or less.
template <class T>
T **new_array(int count) {
    // A count of 0 gives no array at all, so readers must test the pointer before walking it. The
    // extra entry stays null and ends the walk in free_array and Update_CVQ_STEP.
    if (count <= 0) return nullptr;
    T **a = static_cast<T **>(calloc(static_cast<size_t>(count) + 1, sizeof(T *)));
    if (!a) OutOfMemory();
    return a;
}

// The caller owns the copy and releases it with free. A null text stays null, while an empty text
// gives an empty copy; dup_nonempty is the variant that turns empty into null.
char *dup(const char *text) {
    if (!text) return nullptr;
    char *c = strdup(text);
    if (!c) OutOfMemory();
    return c;
}

char *dup(const string &text) { return dup(text.chars()); }

// A copy of a text, absent when the text is empty.
char *dup_nonempty(const string &text) { return text.length() > 0 ? dup(text) : nullptr; }

// Copied field by field because source and target are different types; a new field has to be added
// here by hand.
void copy_rusage(rusage64 &to, const Rusage &from) {
    to.utime_sec = from.utime_sec;
    to.utime_usec = from.utime_usec;
    to.stime_sec = from.stime_sec;
    to.stime_usec = from.stime_usec;
    to.maxrss = from.maxrss;
    to.ixrss = from.ixrss;
    to.idrss = from.idrss;
    to.isrss = from.isrss;
    to.minflt = from.minflt;
    to.majflt = from.majflt;
    to.nswap = from.nswap;
    to.inblock = from.inblock;
    to.oublock = from.oublock;
    to.msgsnd = from.msgsnd;
    to.msgrcv = from.msgrcv;
    to.nsignals = from.nsignals;
    to.nvcsw = from.nvcsw;
    to.nivcsw = from.nivcsw;
}

// Both values are stored before the adjustment, since AdjustSoftLimit64 works on the pair in
// place.
void limit_pair(const CvLimit &l, int64_t &hard, int64_t &soft) {
    hard = l.hard();
    soft = l.soft();
    AdjustSoftLimit64(hard, soft);
}

// The texts of a list joined by " ", cut to fit `bound` bytes with its end.
char *join_bounded(const Vector<string> &list, size_t bound) {
    string joined;
    for (int i = 0; i < list.size(); ++i) {
        if (i) joined += " ";
        joined += list[i];
    }
    char *t = dup(joined);
    // The end mark takes the last of the `bound` bytes: with a bound of 2048, a joined text of
    // 2048 characters or more keeps its first 2047. The cut can fall inside a name.
    if (strlen(t) >= bound) t[bound - 1] = '\0';
    return t;
}

// The names of the multi-chip-module options a step gave, the task
// distribution first, then memory and adapter affinity; a group not given
// is left out, and a step that gave none has no text.
char *mcm_affinity_text(int packed) {
    // This test has to come first: code 0 is a real option (MCM_MEM_REQ), so a word with no option
    // bits set would otherwise produce text.
    if (!(packed & StepVars::MCM_GIVEN)) return nullptr;
    static const char *const names[] = {"MCM_MEM_REQ",  "MCM_MEM_PREF", "MCM_MEM_NONE",   "MCM_SNI_REQ",
                                        "MCM_SNI_PREF", "MCM_SNI_NONE", "MCM_ACCUMULATE", "MCM_DISTRIBUTE"};
    // Three 4-bit codes in output order: bits 8-11, then 0-3, then 4-7. With 7, 0 and 4 in them
    // the text is "MCM_DISTRIBUTE MCM_MEM_REQ MCM_SNI_PREF". A code of 8 or more has no name and
    // marks a group that is left out, so 15, 0 and 4 give "MCM_MEM_REQ MCM_SNI_PREF".
    const int codes[] = {(packed >> 8) & 0xf, packed & 0xf, (packed >> 4) & 0xf};
    string t;
    for (int c : codes) {
        if (c < 0 || c >= 8) continue;
        if (t.length() > 0) t += " ";
        t += names[c];
    }
    return dup_nonempty(t);
}

// Releases a null-terminated array: `release` frees what an entry owns, then the entry itself is
// freed here, so a release function must not free its argument. The walk ends at the first null
// entry. The caller's pointer is passed by reference and set to null, which makes a second call
// harmless.
template <class T, class F>
void free_array(T **&a, F release) {
    if (!a) return;
    for (T **p = a; *p; ++p) {
        release(*p);
        free(*p);
    }
    free(a);
    a = nullptr;
}

}  // namespace

// Cuts the id at its last dot, so "c1n2.45" gives "c1n2" and "a.b.45" gives "a.b". An id without a
// dot comes back whole and a null id gives an empty text, so the result is never null. The caller
// frees it.
char *cvq_host_of(const char *job_id) {
    char *h = dup(job_id ? job_id : "");
    char *dot = strrchr(h, '.');
    if (dot) *dot = '\0';
    return h;
}

// Builds the whole tree for one job, or returns null for a null job. The record takes a reference
// on the job, which Free_CVQ_JOB gives back, so that the pointers kept in the tree stay usable as
// long as the record does.
_cvq_job *Create_CVQ_JOB(Job *job) {
    if (!job) return nullptr;
    _cvq_job *r = new_record<_cvq_job>();
    r->job = job;
    job->get_ref(kJobTag);
    r->version = 10;
    r->job_number = job->number();
    if (r->job_number == 0) {
        // A job that travels without its number: the tail of its id.
        const char *dot = strrchr(job->id().chars(), '.');
        // For an id such as "c1n2.45" this yields 45. With no dot, or with a tail that does not
        // start with digits, the number stays 0.
        if (dot) r->job_number = atoi(dot + 1);
    }
    r->job_name = dup(job->name());
    r->schedd_host = dup(job->scheddHost());
    r->submit_host = dup(job->submitHost());
    // The job queue daemon stores a job under its number.
    r->job_queue_key = r->job_number;
    r->queue_date = job->queueDate();
    // Without cluster information these texts stay null, which differs from the empty texts that a
    // job with empty cluster fields gets.
    if (const ClusterInfo *ci = job->clusterInfo()) {
        r->scheduling_cluster = dup(ci->_scheduling_cluster);
        r->submitting_cluster = dup(ci->_submitting_cluster);
        r->sending_cluster = dup(ci->_sending_cluster);
        r->requested_cluster = dup(ci->destination());
        r->schedd_history = join_bounded(ci->_inbound_schedds, 2048);
        r->outbound_schedds = join_bounded(ci->_outbound_schedds, 2048);
        r->submitting_user = dup(ci->_move_user);
    }
    const Job *cjob = job;
    // The job's own owner wins, and the credential's user name is used only when the job has none.
    // If both are empty, the owner stays null.
    if (cjob->owner().length() > 0) r->owner = dup(cjob->owner());
    if (const Credential *cred = cjob->credentialIfAny()) {
        if (!r->owner && cred->userName().length() > 0) r->owner = dup(cred->userName());
        r->unix_group = dup_nonempty(cred->groupName());
    }
    r->step_count = job->stepCount();
    if (r->step_count > 0) {
        // The job number must be set by now, because Create_CVQ_STEP copies it out of this
        // half-built record.
        r->steps = new_array<_cvq_step>(r->step_count);
        UiLink<Step> *c = nullptr;
        Step *s = job->getFirstStep(c);
        for (int i = 0; i < r->step_count; ++i) {
            r->steps[i] = Create_CVQ_STEP(s, r);
            // Counts the windows once the step's nodes, tasks and instances exist. Both calls
            // accept a null step, in which case the entry stays null.
            Update_CVQ_STEP(r->steps[i]);
            s = job->getNextStep(c);
        }
    }
    return r;
}

// Builds the full record and then strips it to plain values, so that a listing can keep many
// records without holding on to the library objects. Values worked out from the nodes, such as
// user_space_windows, are already stored in the step and survive.
_cvq_job *Create_CVQ_LISTING_JOB(Job *job) {
    _cvq_job *r = Create_CVQ_JOB(job);
    if (!r) return nullptr;
    for (int i = 0; i < r->step_count; ++i) {
        _cvq_step *s = r->steps[i];
        if (!s) continue;
        // What is read below the step (and the library objects the
        // adapter records point at) goes; its values stay.
        free_array(s->nodes, Free_CVQ_NODE);
        // The counts go to 0 together with the arrays, since readers that loop by count would
        // otherwise index a null pointer.
        s->node_count = 0;
        free_array(s->adapter_reqs, Free_CVQ_ADAPTER_REQ);
        s->adapter_req_count = 0;
        free(s->limits);
        s->limits = nullptr;
        if (s->step) {
            s->step->rel_ref(kStepFreeTag);
            // The null pointer tells Free_CVQ_STEP that the reference is already given back, so it
            // is not released twice. The job pointer below is cleared for the same reason.
            s->step = nullptr;
        }
    }
    // The job's reference goes last, after the steps have let go of theirs. From here on the
    // record no longer keeps the job alive.
    job->rel_ref(kJobFreeTag);
    r->job = nullptr;
    return r;
}

// Fills a step record from up to three views of the same object: the Step itself, its query part
// and its job step part. Either cast can give null, and the fields fed from that part then keep
// their zero, null or explicitly chosen default. `job` is a back pointer only, and may be null.
_cvq_step *Create_CVQ_STEP(Step *step, _cvq_job *job) {
    if (!step) return nullptr;
    _cvq_step *r = new_record<_cvq_step>();
    r->step = step;
    step->get_ref(kStepTag);
    CvQueryStep *q = dynamic_cast<CvQueryStep *>(step);
    JobStep *js = dynamic_cast<JobStep *>(step);
    Job *lib_job = step->job();

    // Identification, times, priorities and the hold time.
    r->job_number = job ? job->job_number : 0;
    r->step_number = step->number();
    r->host = cvq_host_of(lib_job ? lib_job->id().chars() : "");
    r->step_name = dup_nonempty(step->name());
    // Only the types 4, 2 and 1 pass through; any other value becomes 0.
    r->step_type = step->stepType() == 4 ? 4 : step->stepType() == 2 ? 2 : step->stepType() == 1 ? 1 : 0;
    r->dispatch_time = step->dispatch_time();
    // -1 marks a step without query data, so that it cannot be mistaken for state 0.
    r->state = q ? q->state() : -1;
    // Stays 0 for a step without query data, so none of the flag tests on it further down succeed.
    int lib_flags = 0;
    if (q) {
        lib_flags = q->_flags;
        r->completion_date = q->_completion_date;
        r->completion_code = q->_completion_code;
        r->system_priority = q->_sysprio;
        r->class_sysprio = q->_class_sysprio;
        r->group_sysprio = q->_group_sysprio;
        r->user_sysprio = q->_user_sysprio;
        r->q_sysprio = q->_q_sysprio;
        r->prev_q_sysprio = q->_prev_q_sysprio;
        r->user_hold_time = q->_user_hold_time;
        // A job queue daemon sends its hold times instead: the accumulated
        // user-hold seconds, then the last hold's start.
        const bool daemon_times = q->_user_hold_start == 0 && q->_hold_times.size() > 1;
        if (daemon_times && r->user_hold_time == 0)
            r->user_hold_time = static_cast<uint32_t>(q->_hold_times[0]);
        if (lib_flags & CvQueryStep::USER_HOLD) {
            int64_t start = q->_user_hold_start;
            if (daemon_times) start = static_cast<uint32_t>(q->_hold_times[1]);
            // A hold that is still on adds the time since it began. With hold times of 120 and
            // 1000, and a clock at 1060, the result is 120 + 60 = 180 seconds. A start of 0 means
            // no known start, and then nothing is added.
            if (start > 0) r->user_hold_time += static_cast<int64_t>(time(nullptr)) - start;
        }
    }

    // The machines of the step's machine status list; a step the
    // negotiator answers for has none: its assigned machines then.
    if (step->machineStatusCount() == 0 && q && q->_assigned_machines.size() > 0) {
        r->machine_count = q->_assigned_machines.size();
        r->machines = new_array<_cvq_mach>(r->machine_count);
        for (int i = 0; i < r->machine_count; ++i) {
            _cvq_mach *mr = new_record<_cvq_mach>();
            mr->name = dup(q->_assigned_machines[i]);
            r->machines[i] = mr;
        }
    }
    // When the assigned machines were used, both the array and its count are already set and must
    // not be overwritten.
    if (!r->machines) r->machine_count = step->machineStatusCount();
    if (!r->machines && r->machine_count > 0) {
        r->machines = new_array<_cvq_mach>(r->machine_count);
        StepMachineCursor c = nullptr;
        int i = 0;
        // Bounded by the list as well as by the count: a list shorter than its count leaves null
        // entries at the end, and a longer one cannot run past the array.
        for (CvMachine *m = step->getFirstMachine(c); m && i < r->machine_count;
             m = step->getNextMachine(c), ++i) {
            _cvq_mach *mr = new_record<_cvq_mach>();
            mr->name = dup(m->name());
            r->machines[i] = mr;
        }
    }

    // Dependencies and usage.
    if (js) {
        StepVars *sv = js->stepVars();
        r->dependency = dup_nonempty(sv->_dependency);
        r->dstg_dependency = dup_nonempty(sv->seldom()._dstg_dependency);
    }
    // Null when the step has no machine in its status list, even if machine names came from the
    // assigned machines above.
    r->usage_data = Create_CVQ_USAGE(step);

    // The adapter requirements.
    r->adapter_req_count = step->adapterReqs().count();
    if (r->adapter_req_count > 0) {
        r->adapter_reqs = new_array<_cvq_adapter_req>(r->adapter_req_count);
        UiLink<AdapterReq> *c = nullptr;
        int i = 0;
        for (AdapterReq *a = step->adapterReqs().next(c); a && i < r->adapter_req_count;
             a = step->adapterReqs().next(c), ++i)
            r->adapter_reqs[i] = Create_CVQ_ADAPTER_REQ(a);
    }

    // The checkpoint times (the library keeps 32 bits, widened with their
    // sign).
    r->ckpt_start_time = static_cast<int64_t>(step->ckptStartTime);
    r->good_ckpt_time = static_cast<int64_t>(step->goodCkptTime());
    r->ckpt_elapse_time = step->ckptElapseTime;
    r->fail_ckpt_time = static_cast<int64_t>(step->failCkptTime);
    r->ckpt_accum_time = step->ckptAccumTime;

    // Reservations and preemption.
    if (q) {
        r->reservation_id = dup_nonempty(q->_reservation_id);
        r->requested_res_id = dup_nonempty(q->_requested_res_id);
        if (q->_reservation_binding & 0x8) r->reservation_binding = dup("(soft)");
    }
    // Only a step of type 4 gets a partition text. The next three fields depend on that text, so
    // without it they read -1, -1 and 0.
    r->vq_partition = r->step_type == 4 ? dup_nonempty(step->_vq_partition_id) : nullptr;
    r->vq_partition_state = q && r->vq_partition ? q->_vq_partition_state : -1;
    r->vq_job_state = q && r->vq_partition ? q->_vq_job_state : -1;
    r->vq_size = q && r->vq_partition ? q->_vq_partition_size : 0;
    r->preempt_wait_count = q ? q->_preempt_wait_list.size() : 0;
    r->preemptable = q && q->_preemptable != 0;

    // The step variables.
    if (js) {
        StepVars *sv = js->stepVars();
        r->user_priority = sv->_user_priority;
        r->account = dup_nonempty(sv->_account);
        // 0 and 1 stand for words, so only other values appear as a number: 4 gives "4", while 1
        // gives "UNLIMITED".
        if (sv->_blocking == 0) {
            r->blocking = dup("UNSPECIFIED");
        } else if (sv->_blocking == 1) {
            r->blocking = dup("UNLIMITED");
        } else {
            string b;
            b.sprintf("%d", sv->_blocking);
            r->blocking = dup(b);
        }
        r->limits = Create_CVQ_LIMITS(sv);
        r->checkpoint = sv->_checkpoint;
        r->class_name = dup_nonempty(sv->_step_class);
        r->comment = dup_nonempty(sv->_comment);
        // Unlike the neighbouring texts, an empty environment gives an empty text here and not
        // null.
        r->environment = VectorStringToChar3(&sv->_environment);
        r->err_file = dup_nonempty(sv->_error);
        r->image_size = sv->_image_size < 0 ? 0 : sv->_image_size;
        r->iwd = dup_nonempty(sv->_iwd);
        r->shell = dup_nonempty(sv->_shell);
        r->group_name = dup_nonempty(sv->_group);
        r->in_file = dup_nonempty(sv->_input);
        r->out_file = dup_nonempty(sv->_output);
        r->notification = sv->_notification;
        r->notify_user = dup_nonempty(sv->_notify_user);
        r->restart = (sv->_flags & 0x1) != 0;
        r->restart_from_ckpt = (sv->_flags & 0x2) != 0;
        r->restart_same_nodes = (sv->_flags & 0x4) != 0;
        r->mpich = (sv->_flags & 0x40) != 0;
        r->savoplex = (sv->_flags & 0x100) != 0;
        r->coschedule = (sv->_flags & StepVars::SV_COSCHEDULE) != 0;
        r->smt = sv->_smt_required;
        r->hold_until = sv->_start_date;
        r->ckpt_dir = dup_nonempty(sv->seldom()._ckpt_dir);
        if (r->ckpt_dir) {
            size_t n = strlen(r->ckpt_dir);
            // Drops one trailing slash, so "/ckpt/" becomes "/ckpt". The length test keeps the
            // root directory "/" from turning into an empty text.
            if (n > 1 && r->ckpt_dir[n - 1] == '/') r->ckpt_dir[n - 1] = '\0';
        }
        r->ckpt_file = dup_nonempty(sv->seldom()._ckpt_file);
        r->ckpt_execute_dir = dup_nonempty(sv->seldom()._ckpt_execute_dir);
        r->large_page = sv->seldom()._large_page;
        r->mcm_affinity = mcm_affinity_text(sv->_mcm_affinity);
        // Set only for a step with the savoplex flag; the same bit (0x100) decides in
        // Create_CVQ_MACH whether a machine gets its own address.
        if (r->savoplex) r->vip = dup_nonempty(step->_kyv_virtual_ip);
        r->cluster_option = dup_nonempty(sv->seldom()._cluster_option);
        {
            // The set's own name for a user-defined set, else its kind's.
            const RSetReq::RSetSupportType kind = RSetReq::fromKeyword(sv->seldom()._rset.chars());
            r->rset = kind == RSetReq::RSET_USER_DEFINED ? dup_nonempty(sv->seldom()._rset)
                                                         : strdup(enum_to_string(kind));
        }
        r->bulk_transfer = sv->seldom()._bulkxfer;
        r->task_geometry = dup_nonempty(js->_task_geometry);
        if (js->_exclusive_use_kind == 3) r->flags |= CVQ_NOT_SHARED;
        if (js->_exclusive_use_kind == 4) r->flags |= CVQ_SLICE_NOT_SHARED;
        // The two directions exclude each other: with both bits set, inbound wins.
        if (sv->seldom()._dstg_flags & 0x800)
            r->flags |= CVQ_DSTG_INBOUND;
        else if (sv->seldom()._dstg_flags & 0x1000)
            r->flags |= CVQ_DSTG_OUTBOUND;
    }

    // The nodes.
    r->node_count = step->nodeCount();
    if (r->node_count > 0) {
        r->nodes = new_array<_cvq_node>(r->node_count);
        UiLink<Node> *c = nullptr;
        Node *n = step->getFirstNode(c);
        for (int i = 0; i < r->node_count; ++i) {
            // The step is passed along so that each node can read the requirements and the machine
            // states from it.
            r->nodes[i] = Create_CVQ_NODE(n, r, step);
            n = step->getNextNode(c);
        }
    }

    // The flags word, each bit tested by itself.
    if (lib_flags & 0x10) r->flags |= CVQ_FLAG_USER_HOLD;
    // Bit 0x2 counts twice: it sets the system hold here and the move hold on the next line. Bits
    // 0x8 and 0x8000 set the system hold alone.
    if (lib_flags & (0x2 | 0x8 | 0x8000)) r->flags |= CVQ_FLAG_SYSTEM_HOLD;
    if (lib_flags & 0x2) r->flags |= CVQ_FLAG_MOVE_HOLD;
    if (lib_flags & 0x4) r->flags |= CVQ_FAVORED;
    if (step->ckpting != 0) r->flags |= CVQ_FLAG_CHECKPOINTING;
    if (lib_job && lib_job->kind() == 1) r->flags |= CVQ_INTERACTIVE;
    r->job = job;

    // These two strings exist in every step record, empty when there is no query data, so readers
    // need no null test. They are made with new and therefore go through delete, not free, in
    // Free_CVQ_STEP.
    r->preempting_step = new string(q ? q->_preempting_step : string());
    r->fan_out = q ? q->_hier_fan_out : 0;
    r->preempt_history = new string(q ? q->_preempt_history : string());
    r->recurring = dup(q && q->_recurring == 1 ? "True" : "False");
    r->savoplex_job_id = -1;
    return r;
}

namespace {

// The task instances of a task: the master task runs once, on the node's
// first machine; every other task runs its number of tasks per instance of
// the node on each machine. The instances of one machine take its adapter
// usages (by instance number) and CPU usages (by position) in order; task
// ids count up over the node's tasks.
void add_task_instances(_cvq_task *rec, Task *task, Node *node, int &next_id) {
    std::vector<NodeMachineUsage *> &usages = node->machineUsages();
    std::vector<std::pair<NodeMachineUsage *, int>> where;  // usage, index on it
    for (NodeMachineUsage *u : usages) {
        if (!u) continue;
        // With a usage count of 2 and 3 tasks per instance, one machine gets 6 entries with
        // indexes 0 to 5. A task number of 0 or less counts as 1. The index starts again at 0 on
        // each machine, as it selects that machine's adapter and CPU usages.
        const int n = task->task_type() == Task::TASK_MASTER
                          ? 1
                          : u->count() * (task->num_tasks() > 0 ? task->num_tasks() : 1);
        for (int k = 0; k < n; ++k) where.emplace_back(u, k);
        if (task->task_type() == Task::TASK_MASTER) break;
    }
    rec->instance_count = static_cast<int>(where.size());
    if (rec->instance_count == 0) return;
    rec->instances = new_array<_cvq_task_inst>(rec->instance_count);
    for (int i = 0; i < rec->instance_count; ++i) {
        NodeMachineUsage *u = where[i].first;
        const int k = where[i].second;
        _cvq_task_inst *ti = new_record<_cvq_task_inst>();
        // The counter belongs to the caller and runs on over all tasks of the node: a master task
        // listed first takes id 0, and a second task with four instances takes 1 to 4.
        ti->task_id = next_id++;
        if (u->machineName().length() > 0)
            ti->machine = Create_CVQ_MACH(u->machineName().chars(), nullptr, nullptr);
        std::vector<NodeMachineUsage::AdapterEntry> mine;
        for (const NodeMachineUsage::AdapterEntry &e : u->adapters())
            if (e.usage && e.usage->_instance == k) mine.push_back(e);
        ti->adapter_count = static_cast<int>(mine.size());
        // Allocated directly and not through new_array, so an instance without adapters still has
        // an array, holding just the end mark.
        ti->adapters = static_cast<_cvq_adapter **>(calloc(mine.size() + 1, sizeof(_cvq_adapter *)));
        if (!ti->adapters) OutOfMemory();
        for (size_t a = 0; a < mine.size(); ++a)
            ti->adapters[a] = Create_CVQ_ADAPTER(mine[a].adapter, mine[a].usage);
        ti->cpu_count = 1;
        ti->cpus = new_array<_cvq_task_cpu>(1);
        // An instance beyond the recorded CPU usages gets null, which cvq_cpu_text turns into an
        // empty text. Each instance therefore has exactly one CPU record with a text that is not
        // null.
        CpuUsage *cpu = k < static_cast<int>(u->cpuUsages().size()) ? u->cpuUsages()[k] : nullptr;
        ti->cpus[0] = new_record<_cvq_task_cpu>();
        ti->cpus[0]->text = dup(cvq_cpu_text(cpu));
        rec->instances[i] = ti;
    }
}

}  // namespace

// Copies one node with its machines and tasks. The requirements and preferences belong to the
// step, so each node of a step carries its own copy of the same texts. The unnamed step record is
// not used.
_cvq_node *Create_CVQ_NODE(Node *node, _cvq_step *, Step *step) {
    if (!node) return nullptr;
    _cvq_node *r = new_record<_cvq_node>();
    r->name = dup_nonempty(node->name());
    r->node_min = node->minInstances();
    r->node_max = node->maxInstances();
    if (JobStep *js = dynamic_cast<JobStep *>(step)) {
        r->requirements = dup_nonempty(js->stepVars()->_requirements);
        r->preferences = dup_nonempty(js->stepVars()->_preferences);
    }
    std::vector<NodeMachineUsage *> &usages = node->machineUsages();
    r->machine_count = static_cast<int>(usages.size());
    if (r->machine_count > 0) {
        r->machines = new_array<_cvq_mach>(r->machine_count);
        for (int i = 0; i < r->machine_count; ++i)
            r->machines[i] =
                usages[i] ? Create_CVQ_MACH(usages[i]->machineName().chars(), step, node) : nullptr;
    }
    r->task_count = node->taskCount();
    if (r->task_count > 0) {
        r->tasks = new_array<_cvq_task>(r->task_count);
        UiLink<Task> *c = nullptr;
        Task *t = node->getFirstTask(c);
        // Task ids start again at 0 in each node.
        int next_id = 0;
        for (int i = 0; i < r->task_count; ++i) {
            r->tasks[i] = Create_CVQ_TASK(t, r);
            if (t && r->tasks[i]) add_task_instances(r->tasks[i], t, node, next_id);
            t = node->getNextTask(c);
        }
    }
    return r;
}

// Fills only the task's own data; the instances are added by Create_CVQ_NODE, which has the node's
// machine usages and the running id.
_cvq_task *Create_CVQ_TASK(Task *task, _cvq_node *) {
    if (!task) return nullptr;
    _cvq_task *r = new_record<_cvq_task>();
    r->kind = task->task_type();
    r->executable = dup_nonempty(task->executable());
    r->exec_args = dup_nonempty(task->arguments());
    return r;
}

// How much is filled depends on the arguments: the name is always copied, the state needs a step,
// and adapters and CPUs need a node with a usage for that machine. add_task_instances passes
// neither and gets a record with just the name.
_cvq_mach *Create_CVQ_MACH(const char *machine, Step *step, Node *node) {
    if (!machine) return nullptr;
    _cvq_mach *r = new_record<_cvq_mach>();
    r->name = dup(machine);
    if (step) {
        Status *st = step->machineStatus(machine);
        // A machine the step has no status for is shown as "IDLE"; without a step the state stays
        // null.
        r->state = dup(st ? Status::stateName(st->state()) : "IDLE");
    }
    NodeMachineUsage *u = nullptr;
    if (node)
        for (NodeMachineUsage *m : node->machineUsages())
            if (m && m->machineName() == machine) u = m;
    if (u) {
        r->adapter_count = static_cast<int>(u->adapters().size());
        r->adapters = new_array<_cvq_adapter>(r->adapter_count);
        for (int i = 0; i < r->adapter_count; ++i)
            r->adapters[i] = Create_CVQ_ADAPTER(u->adapters()[i].adapter, u->adapters()[i].usage);
        r->cpu_count = static_cast<int>(u->cpuUsages().size());
        r->cpus = new_array<_cvq_task_cpu>(r->cpu_count);
        for (int i = 0; i < r->cpu_count; ++i) r->cpus[i] = Create_CVQ_TASK_CPU(u->cpuUsages()[i]);
        JobStep *js = dynamic_cast<JobStep *>(step);
        if (js && (js->stepVars()->_flags & 0x100)) r->vip = dup_nonempty(u->zukVirtualIp());
    }
    return r;
}

// Keeps the two library pointers as they are, without copying or taking a reference, so the record
// must not outlive the job or step they come from. A window of -1 means that there is no usage,
// and Update_CVQ_STEP counts only windows of 0 and up.
_cvq_adapter *Create_CVQ_ADAPTER(CvAdapter *adapter, CvAdapterUsage *usage) {
    if (!adapter && !usage) return nullptr;
    _cvq_adapter *r = new_record<_cvq_adapter>();
    r->adapter = adapter;
    r->usage = usage;
    r->window = usage ? usage->_window_id : -1;
    return r;
}

_cvq_adapter_req *Create_CVQ_ADAPTER_REQ(AdapterReq *req) {
    if (!req) return nullptr;
    _cvq_adapter_req *r = new_record<_cvq_adapter_req>();
    r->req = req;
    return r;
}

// Lists the set bits in rising order, separated by commas and without forming ranges: bits 0, 1
// and 5 give "0,1,5". The loop ends when next_set returns a negative number. A null usage gives an
// empty text.
string cvq_cpu_text(CpuUsage *cpu) {
    string t;
    if (!cpu) return t;
    const BitArray &b = cpu->cpuBArray();
    for (int i = b.next_set(0); i >= 0; i = b.next_set(i + 1)) {
        if (t.length() > 0) t += ",";
        string n;
        n.sprintf("%d", i);
        t += n;
    }
    return t;
}

_cvq_task_cpu *Create_CVQ_TASK_CPU(CpuUsage *cpu) {
    if (!cpu) return nullptr;
    _cvq_task_cpu *r = new_record<_cvq_task_cpu>();
    r->text = dup(cvq_cpu_text(cpu));
    return r;
}

// Reports the first machine of the step only. Status is read through the cursor that
// getFirstMachine has just set, so these two calls must stay in this order and use the same
// cursor.
_cvq_usage *Create_CVQ_USAGE(Step *step) {
    if (!step) return nullptr;
    StepMachineCursor c = nullptr;
    CvMachine *m = step->getFirstMachine(c);
    if (!m) return nullptr;
    Status *st = Step::statusAt(c);
    _cvq_usage *r = new_record<_cvq_usage>();
    r->running_host = dup(m->name());
    r->machine_speed = 1.0;
    copy_rusage(r->starter_rusage, st->starterRusage());
    copy_rusage(r->step_rusage, st->jobRusage());
    return r;
}

// Copies each limit as a hard and soft pair, with the soft value adjusted against the hard one.
// The result is a single block without inner pointers, so plain free is enough to release it.
_cvq_limits *Create_CVQ_LIMITS(StepVars *vars) {
    if (!vars) return nullptr;
    _cvq_limits *r = new_record<_cvq_limits>();
    limit_pair(vars->_cpu_limit, r->cpu_hard, r->cpu_soft);
    limit_pair(vars->_data_limit, r->data_hard, r->data_soft);
    limit_pair(vars->_core_limit, r->core_hard, r->core_soft);
    limit_pair(vars->_file_limit, r->file_hard, r->file_soft);
    limit_pair(vars->_rss_limit, r->rss_hard, r->rss_soft);
    limit_pair(vars->_stack_limit, r->stack_hard, r->stack_soft);
    limit_pair(vars->_job_cpu_limit, r->step_cpu_hard, r->step_cpu_soft);
    limit_pair(vars->_wall_clock_limit, r->wall_clock_hard, r->wall_clock_soft);
    // The checkpoint limit is the one pair handled as int, so it goes through local variables and
    // the 32-bit adjustment instead of limit_pair.
    int hard = static_cast<int>(vars->_ckpt_time_limit.hard()),
        soft = static_cast<int>(vars->_ckpt_time_limit.soft());
    AdjustSoftLimit32(hard, soft);
    r->ckpt_hard = hard;
    r->ckpt_soft = soft;
    limit_pair(vars->_nproc_limit, r->nproc_hard, r->nproc_soft);
    limit_pair(vars->_locks_limit, r->locks_hard, r->locks_soft);
    limit_pair(vars->_as_limit, r->as_hard, r->as_soft);
    limit_pair(vars->_memlock_limit, r->memlock_hard, r->memlock_soft);
    limit_pair(vars->_nofile_limit, r->nofile_hard, r->nofile_soft);
    return r;
}

// Counts the adapter windows over all task instances and stores the total in the step. The machine
// records of the nodes are left out, because they list the same usages again and would double the
// count. The count starts from 0 on each call, so calling it on a step whose nodes were dropped
// would reset the total to 0.
void Update_CVQ_STEP(_cvq_step *step) {
    if (!step) return;
    int windows = 0;
    for (int n = 0; step->nodes && step->nodes[n]; ++n) {
        _cvq_node *node = step->nodes[n];
        for (int t = 0; node->tasks && node->tasks[t]; ++t) {
            _cvq_task *task = node->tasks[t];
            for (int i = 0; task->instances && task->instances[i]; ++i) {
                _cvq_task_inst *inst = task->instances[i];
                for (int a = 0; inst->adapters && a < inst->adapter_count; ++a)
                    if (inst->adapters[a] && inst->adapters[a]->window >= 0) ++windows;
            }
        }
    }
    step->user_space_windows = windows;
}

void Free_CVQ_TASK_CPU(_cvq_task_cpu *cpu) {
    if (!cpu) return;
    free(cpu->text);
    cpu->text = nullptr;
}

// Nothing to release, since the adapter and usage pointers are borrowed; the function exists so
// that free_array can be used for these records too. The same holds for the adapter requirement
// below.
void Free_CVQ_ADAPTER(_cvq_adapter *) {}

void Free_CVQ_ADAPTER_REQ(_cvq_adapter_req *) {}

void Free_CVQ_MACH(_cvq_mach *m) {
    if (!m) return;
    free(m->name);
    free(m->vip);
    free(m->state);
    free_array(m->adapters, Free_CVQ_ADAPTER);
    free_array(m->cpus, Free_CVQ_TASK_CPU);
    m->name = m->vip = m->state = nullptr;
    m->adapters = nullptr;
}

void Free_CVQ_TASK_INST(_cvq_task_inst *inst) {
    if (!inst) return;
    if (inst->machine) {
        // The machine is a single record and not an array entry, so its contents and the record
        // itself are released here in two steps.
        Free_CVQ_MACH(inst->machine);
        free(inst->machine);
        inst->machine = nullptr;
    }
    free_array(inst->adapters, Free_CVQ_ADAPTER);
    free_array(inst->cpus, Free_CVQ_TASK_CPU);
}

void Free_CVQ_TASK(_cvq_task *task) {
    if (!task) return;
    free(task->executable);
    free(task->exec_args);
    task->executable = task->exec_args = nullptr;
    free_array(task->instances, Free_CVQ_TASK_INST);
}

void Free_CVQ_NODE(_cvq_node *node) {
    if (!node) return;
    free(node->name);
    free(node->requirements);
    free(node->preferences);
    node->name = node->requirements = node->preferences = nullptr;
    free_array(node->machines, Free_CVQ_MACH);
    free_array(node->tasks, Free_CVQ_TASK);
}

void Free_CVQ_USAGE(_cvq_usage *u) {
    if (!u) return;
    free(u->running_host);
    u->running_host = nullptr;
}

void Free_CVQ_STEP(_cvq_step *s) {
    if (!s) return;
    // The step texts that are released with free. A new text member of the step must be added to
    // this list or it leaks; the two C++ strings are kept apart because they need delete.
    char **texts[] = {&s->host,
                      &s->step_name,
                      &s->dependency,
                      &s->dstg_dependency,
                      &s->task_geometry,
                      &s->account,
                      &s->blocking,
                      &s->class_name,
                      &s->comment,
                      &s->environment,
                      &s->err_file,
                      &s->iwd,
                      &s->shell,
                      &s->group_name,
                      &s->in_file,
                      &s->out_file,
                      &s->notify_user,
                      &s->ckpt_dir,
                      &s->ckpt_file,
                      &s->ckpt_execute_dir,
                      &s->reservation_id,
                      &s->requested_res_id,
                      &s->vq_partition,
                      &s->rset,
                      &s->mcm_affinity,
                      &s->task_affinity,
                      &s->vip,
                      &s->recurring,
                      &s->reservation_binding,
                      &s->cluster_option};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
    free_array(s->machines, Free_CVQ_MACH);
    free_array(s->nodes, Free_CVQ_NODE);
    free_array(s->adapter_reqs, Free_CVQ_ADAPTER_REQ);
    if (s->usage_data) {
        Free_CVQ_USAGE(s->usage_data);
        free(s->usage_data);
        s->usage_data = nullptr;
    }
    free(s->limits);
    s->limits = nullptr;
    delete s->preempting_step;
    delete s->preempt_history;
    s->preempting_step = s->preempt_history = nullptr;
    // The step reference goes last, after the node and adapter records that point into library
    // objects. It is null already for a record made by Create_CVQ_LISTING_JOB.
    if (s->step) {
        s->step->rel_ref(kStepFreeTag);
        s->step = nullptr;
    }
}

void Free_CVQ_JOB(_cvq_job *j) {
    if (!j) return;
    char **texts[] = {
        &j->job_name,        &j->schedd_host,       &j->submit_host,        &j->owner,
        &j->unix_group,      &j->dce_principal,     &j->scheduling_cluster, &j->submitting_cluster,
        &j->sending_cluster, &j->requested_cluster, &j->schedd_history,     &j->outbound_schedds,
        &j->submitting_user};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
    // The steps go before the job's reference, since they belong to the job that this reference
    // keeps alive.
    free_array(j->steps, Free_CVQ_STEP);
    if (j->job) {
        j->job->rel_ref(kJobFreeTag);
        j->job = nullptr;
    }
}

// Joins the strings with single blanks, so "A=1" and "B=2" give "A=1 B=2". A null vector gives
// null, an empty one an empty text. The caller frees the result.
char *VectorStringToChar3(Vector<string> *strings) {
    if (!strings) return nullptr;
    string joined;
    for (int i = 0; i < strings->size(); ++i) {
        if (i) joined += " ";
        joined += (*strings)[i];
    }
    return dup(joined.chars());
}

// Starts a list of one copied name and the null end mark; add_string_to_list can grow it, and
// free_list releases it. A null name gives no list.
char **create_new_list(const char *name) {
    if (!name) return nullptr;
    char **l = static_cast<char **>(calloc(2, sizeof(char *)));
    if (!l) OutOfMemory();
    l[0] = dup(name);
    return l;
}

// Appends a copy of the name unless the list already has it, compared with case. The list must
// exist already: a null list is left alone, not created. Growing may move the array, so the
// caller's pointer is updated and older copies of that pointer must not be used afterwards.
void add_string_to_list(char ***list, const char *name) {
    if (!list || !*list || !name) return;
    int n = 0;
    for (char **p = *list; *p; ++p, ++n)
        if (strcmp(*p, name) == 0) return;
    // Room for the n old names, the new one and the end mark: a list of 3 names grows to 5
    // pointers.
    char **grown = static_cast<char **>(realloc(*list, (static_cast<size_t>(n) + 2) * sizeof(char *)));
    if (!grown) OutOfMemory();
    grown[n] = dup(name);
    grown[n + 1] = nullptr;
    *list = grown;
}

// Counts the entries before the null end mark, which itself is not counted; a null list has size
// 0.
int size_of_list(void **list) {
    int n = 0;
    if (list)
        while (list[n]) ++n;
    return n;
}

// Frees each name and then the array, so the names must be heap copies as the two functions above
// make them. The caller's pointer is not cleared.
void free_list(char **list) {
    if (!list) return;
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}
