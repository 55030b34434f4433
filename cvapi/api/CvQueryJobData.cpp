// The values of job, step, credential and machine objects of the job and
// machine queries, by specification code (see CvQueryFunctions.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace {

// The walk of a job's steps (200, 201): one cursor per job object.
std::map<const Job *, UiLink<Step> *> g_step_cursors;
// Machines made for the first machine of a step the negotiator answered
// for (it names the machines it assigned, without machine objects); they
// live until the query's objects are freed.
std::vector<CvMachine *> g_made_machines;

// The text is copied with its terminator into malloc storage that the caller frees, so it does not
// depend on the object it came from. empty_is_null chooses how an empty text is delivered: true
// stores null, false stores an allocated "" that must be freed like any other. Both count as
// delivered (0). Only a failed malloc answers -1, and *value is then left as it was.
int put_text(void *value, const string &s, bool empty_is_null) {
    char **out = static_cast<char **>(value);
    if (s.empty() && empty_is_null) {
        *out = nullptr;
        return 0;
    }
    char *t = static_cast<char *>(malloc(s.length() + 1));
    if (!t) return -1;
    memcpy(t, s.chars(), s.length() + 1);
    *out = t;
    return 0;
}

// value must point to an int: the 64-bit source is narrowed before the write. The constant 0 lets
// a switch case deliver the value and answer in one statement.
int put_int(void *value, int64_t v) {
    *static_cast<int *>(value) = static_cast<int>(v);
    return 0;
}

// value must point to an int64_t, since eight bytes are written; the address of an int would not
// do for the codes that end here.
int put_int64(void *value, int64_t v) {
    *static_cast<int64_t *>(value) = v;
    return 0;
}

// Stores the bare pointer and takes no reference for the caller. A null object is delivered with 0
// too, so the end of a walk shows in the stored value and not in the return code.
int put_object(void *value, void *o) {
    *static_cast<void **>(value) = o;
    return 0;
}

// Having a ClusterInfo is what marks a job as coming from another cluster: the pointer alone
// answers 211, and without it the cluster texts become empty strings that put_text delivers as
// null.
int job_data(Job *j, int code, void *value) {
    ClusterInfo *ci = j->clusterInfo();
    switch (code) {
        case CV_DATA_JOB_FIRST_STEP:
        case CV_DATA_JOB_NEXT_STEP: {
            // operator[] makes a null cursor the first time a job is asked about, and the
            // reference lets the walk move the stored cursor itself. Code 201 therefore goes on
            // from the last 200 or 201 for the same job, while walks of different jobs do not
            // disturb each other.
            UiLink<Step> *&cursor = g_step_cursors[j];
            Step *s = code == CV_DATA_JOB_FIRST_STEP ? j->getFirstStep(cursor) : j->getNextStep(cursor);
            return put_object(value, s);
        }
        case CV_DATA_JOB_CREDENTIAL:
            return put_object(value,
                              const_cast<Credential *>(static_cast<const Job *>(j)->credentialIfAny()));
        case CV_DATA_JOB_NAME:
            return put_text(value, j->name(), false);
        case CV_DATA_JOB_SUBMIT_TIME:
            return put_int(value, j->queueDate());
        case CV_DATA_JOB_IS_REMOTE:
            return put_int(value, ci != nullptr);
        case CV_DATA_JOB_SCHEDULING_CLUSTER:
            return put_text(value, ci ? ci->_scheduling_cluster : string(), true);
        case CV_DATA_JOB_SUBMITTING_CLUSTER:
            return put_text(value, ci ? ci->_submitting_cluster : string(), true);
        case CV_DATA_JOB_SUBMITTING_USER:
            return put_text(value, ci && !ci->_move_user.empty() ? ci->_move_user : string(), true);
        case CV_DATA_JOB_SENDING_CLUSTER:
            return put_text(value, ci ? ci->_sending_cluster : string(), true);
        case CV_DATA_JOB_REQUESTED_CLUSTER:
            // Only the first requested cluster is delivered, however many there are; the size test
            // keeps index 0 in range.
            return put_text(value,
                            ci && ci->_requested_clusters.size() > 0 ? ci->_requested_clusters[0] : string(),
                            true);
        default:
            return -1;
    }
}

// The machines a step runs on: its machine statuses (a job queue daemon's
// answer) or the machines the negotiator assigned it.
int step_machine_count(Step *s) {
    // The two sources are alternatives and are not added up. With 2 statuses and 3 assigned
    // machines the answer is 2; with no status and 3 assigned machines it is 3. A step that is no
    // CvQueryStep and has no status counts 0.
    if (s->machineStatusCount() > 0) return s->machineStatusCount();
    CvQueryStep *q = dynamic_cast<CvQueryStep *>(s);
    return q ? q->_assigned_machines.size() : 0;
}

// Values come from three views of the same step: Step itself, CvQueryStep, and the StepVars
// reached through JobStep. Either cast can give null, so each case that uses q or sv carries its
// own fallback, such as 0, -1 for the state or an empty text. A missing view is thus still a
// delivered value (0); -1 is left for unknown codes and a failed text copy.
int step_data(Step *s, int code, void *value) {
    CvQueryStep *q = dynamic_cast<CvQueryStep *>(s);
    JobStep *js = dynamic_cast<JobStep *>(s);
    StepVars *sv = js ? js->stepVars() : nullptr;
    switch (code) {
        case CV_DATA_STEP_ID: {
            // host.job.step: the job's id (host.job) and the step's number.
            string id;
            // A job id "node1.12" and step number 0 give "node1.12.0". Without a job, or with a
            // job whose id is empty, the step's own id is used, and if that is empty too the
            // caller gets null.
            if (s->job() && !s->job()->id().empty())
                id.sprintf("%s.%d", s->job()->id().chars(), s->number());
            else
                id = s->id();
            return put_text(value, id, true);
        }
        case CV_DATA_STEP_NAME: {
            // A step without a name of its own is known by its number.
            string name = s->name();
            if (name.empty()) name.sprintf("%d", s->number());
            return put_text(value, name, false);
        }
        case CV_DATA_STEP_STATE:
            return put_int(value, q ? q->state() : -1);
        case CV_DATA_STEP_CHECKPOINTING:
            return put_int(value, s->ckpting);
        case CV_DATA_STEP_PRIORITY:
            return put_int(value, sv ? sv->_user_priority : 0);
        case CV_DATA_STEP_CLASS:
            return put_text(value, sv ? string(sv->_step_class) : string(), false);
        case CV_DATA_STEP_FIRST_MACHINE: {
            StepMachineCursor c = nullptr;
            // A machine object the step already has comes first; the assigned names are used only
            // when there is none.
            if (CvMachine *m = s->getFirstMachine(c)) return put_object(value, m);
            if (q && q->_assigned_machines.size() > 0) {
                // Each request builds another machine from the first assigned name, so asking
                // twice gives two objects. The reference taken here is held by g_made_machines and
                // released under the same label in cv_forget_job_data, after which the caller's
                // pointer must not be used.
                CvMachine *m = new CvMachine(q->_assigned_machines[0]);
                m->get_ref("cv_get_data");
                g_made_machines.push_back(m);
                return put_object(value, m);
            }
            return put_object(value, nullptr);
        }
        case CV_DATA_STEP_CHECKPOINTABLE:
            return put_int(value, sv && (sv->_checkpoint == 3 || sv->_checkpoint == 5));
        case CV_DATA_STEP_CKPT_FILE:
            return put_text(value, sv ? sv->seldom()._ckpt_file.get() : string(), true);
        case CV_DATA_STEP_CKPT_HARD:
            return put_int(value, sv ? sv->_ckpt_time_limit.hard() : 0);
        case CV_DATA_STEP_CKPT_SOFT:
            return put_int(value, sv ? sv->_ckpt_time_limit.soft() : 0);
        case CV_DATA_STEP_RESERVATION_ID:
            return put_text(value, q ? q->_reservation_id : string(), true);
        case CV_DATA_STEP_DISPATCH_TIME:
            return put_int(value, s->dispatch_time());
        case CV_DATA_STEP_START_TIME: {
            StepMachineCursor c = nullptr;
            // Called only to place the cursor: statusAt reads the status at that position, so this
            // must come first. The returned machine is not needed.
            s->getFirstMachine(c);
            Status *st = Step::statusAt(c);
            int64_t t = st && st->startTime() > 0 ? st->startTime() : 0;
            // Without a positive start time in the status, the dispatch time stands in, but only
            // for RUNNING or a state from PREEMPTED upwards. With dispatch time 1000 and no
            // status, a RUNNING step answers 1000 and a step in a state below PREEMPTED other than
            // RUNNING answers 0. The comparison depends on the order of the Step states.
            if (t == 0 && q && (q->state() == Step::RUNNING || q->state() >= Step::PREEMPTED))
                t = s->dispatch_time();
            return put_int(value, t);
        }
        case CV_DATA_STEP_COMPLETION_TIME:
            return put_int(value, q ? q->_completion_date : 0);
        case CV_DATA_STEP_HOLD_UNTIL:
            return put_int(value, sv ? sv->_start_date : 0);
        case CV_DATA_STEP_COMPLETION_CODE:
            return put_int(value, q ? q->_completion_code : 0);
        case CV_DATA_STEP_FLAGS: {
            // The internal bits are translated to the published ones, so the two sets can change
            // independently. The three system hold bits all become 0x8; FAVORED together with
            // USER_HOLD gives 0x4 | 0x10 = 0x14.
            int f = q ? q->_flags : 0, out = 0;
            if (f & CvQueryStep::FAVORED) out |= 0x4;
            if (f &
                (CvQueryStep::SYSTEM_HOLD | CvQueryStep::SYSTEM_HOLD_MOVE | CvQueryStep::SYSTEM_HOLD_8000))
                out |= 0x8;
            if (f & CvQueryStep::USER_HOLD) out |= 0x10;
            return put_int(value, out);
        }
        case CV_DATA_STEP_Q_SYSPRIO:
            return put_int(value, q ? q->_q_sysprio : 0);
        case CV_DATA_STEP_IMAGE_SIZE:
            return put_int64(value, sv && sv->_image_size > 0 ? sv->_image_size : 0);
        case CV_DATA_STEP_GROUP:
            return put_text(value, sv ? string(sv->_group) : string(), true);
        case CV_DATA_STEP_ACCOUNT:
            return put_text(value, sv ? string(sv->_account) : string(), true);
        case CV_DATA_STEP_TYPE: {
            // Step type 4 becomes 2. Step type 1 becomes 3 when bit 0x40 is set in the StepVars
            // flags, and 1 when it is clear or there are no StepVars. Every other step type stays
            // 0.
            int t = 0;
            if (s->stepType() == 4)
                t = 2;
            else if (s->stepType() == 1)
                t = sv && (sv->_flags & 0x40) ? 3 : 1;
            return put_int(value, t);
        }
        case CV_DATA_STEP_HOST_COUNT:
            return put_int(value, step_machine_count(s));
        default:
            return -1;
    }
}

int credential_data(Credential *c, int code, void *value) {
    switch (code) {
        case CV_DATA_CRED_GROUP:
            return put_text(value, c->groupName(), false);
        case CV_DATA_CRED_USER:
            return put_text(value, c->userName(), false);
        default:
            return -1;
    }
}

int machine_data(CvMachine *m, int code, void *value) {
    // Negative counts are taken as 0 so that they cannot lower the sum for 815: pending -1, remove
    // pending 0, running 3 and starting 1 give 4, not 3.
    auto nonneg = [](int v) { return v < 0 ? 0 : v; };
    switch (code) {
        case CV_DATA_MACH_ARCH:
            return put_text(value, m->architecture(), false);
        case CV_DATA_MACH_FREE_DISK:
            return put_int64(value, m->disk());
        case CV_DATA_MACH_CPUS:
            return put_int(value, m->cpus());
        case CV_DATA_MACH_CUSTOM:
            return put_int(value, m->custom_metric());
        case CV_DATA_MACH_MEMORY:
            return put_int64(value, m->real_memory());
        case CV_DATA_MACH_MAX_STARTERS:
            // The policy is worked out on first need, so this read can change the machine object.
            // It may still be null afterwards, hence the second test and the -1.
            if (!m->_run_policy) m->applyRunpolicyText();
            return put_int(value, m->_run_policy ? m->_run_policy->max_starters : -1);
        case CV_DATA_MACH_KBD_IDLE:
            return put_int(value, m->keyboard_idle());
        case CV_DATA_MACH_LOAD_AVG:
            *static_cast<double *>(value) = m->load_average();
            return 0;
        case CV_DATA_MACH_SWAP:
            return put_int64(value, m->swap_space());
        case CV_DATA_MACH_NAME:
            return put_text(value, m->name(), false);
        case CV_DATA_MACH_OPSYS:
            return put_text(value, m->opsys(), false);
        case CV_DATA_MACH_SCHEDD_RUNNING:
            return put_int(value, nonneg(m->_schedd_pending) + nonneg(m->_schedd_remove_pending) +
                                      nonneg(m->_schedd_running) + nonneg(m->_schedd_starting));
        case CV_DATA_MACH_SCHEDD_STATE:
            // A daemon that is down answers 7 whatever its drain state says; the drain state
            // counts only otherwise.
            return put_int(value,
                           m->scheddAvailability() == CvMachine::SCHEDD_DOWN ? 7 : m->_schedd_drain_state);
        case CV_DATA_MACH_SCHEDD_JOBQ:
            return put_int(value, m->_schedd_total_jobs);
        case CV_DATA_MACH_STARTD_STATE:
            return put_text(value, m->startd_state(), false);
        case CV_DATA_MACH_STARTD_RUNNING:
            return put_int(value, m->startd_running());
        default:
            return -1;
    }
}

}  // namespace

// The kind of object is found by trying the casts in turn. A null object fails them all and
// answers -2, which keeps "not one of these kinds" apart from the -1 of a known kind without that
// code. value must be non-null and point to the type the code delivers, as nothing here checks it.
int cv_get_job_data(Element *object, int code, void *value) {
    if (Job *j = dynamic_cast<Job *>(object)) return job_data(j, code, value);
    if (Step *s = dynamic_cast<Step *>(object)) return step_data(s, code, value);
    if (Credential *c = dynamic_cast<Credential *>(object)) return credential_data(c, code, value);
    if (CvMachine *m = dynamic_cast<CvMachine *>(object)) return machine_data(m, code, value);
    return -2;
}

// The cursors are keyed by job address, so they have to go when the jobs do: a later job at the
// same address would otherwise pick up an old position. The made machines are released before the
// vector forgets them. Both containers serve all queries, so one call drops the state of every
// walk.
void cv_forget_job_data() {
    g_step_cursors.clear();
    for (CvMachine *m : g_made_machines) m->rel_ref("cv_get_data");
    g_made_machines.clear();
}
