// The job list: the job query through the library's C form, the job step
// records, their lines and the access test of the job actions.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "corv_monitor/lists.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

// Runs the job query and turns each returned job step into a heap-allocated Proc, then lays such a
// record out as one line of text columns. cmdJobList drives it: it clears the old records, sends
// the request, fills a record per step through cmd_get_proc_from_obj, drops those the selection
// rejects, and ends with cmdResortJobList. The records sit packed at the front of the
// null-terminated cmd_ProcList, and cmd_Nprocs counts them. format_proc_gui builds a line from a
// record, or a heading from none, and cmdJobAccess decides whether this_user may act on a record.
Proc **cmd_ProcList = nullptr;
char **cmd_ProcStrings = nullptr;
// The two capacities leave out the slot for the closing null: the code clears capacity + 1
// pointers in each array.
int cmd_Nprocs = 0, proc_max = 0, string_max = 0;

namespace {

// Takes the pointer by reference so that the caller's own field becomes null and a second release
// does nothing.
void free_text(char *&t) {
    free(t);
    t = nullptr;
}

// Grows a null-terminated array of pointers by 32 slots.
template <class T>
void grow(T ***array, int *capacity) {
    // The capacity goes in twice, by value as the present size and by address so that the call can
    // update it.
    gui_list_realloc(array, *capacity, capacity, 32, sizeof(T *));
}

template <class T>
void create(T ***array, int *capacity) {
    *array = nullptr;
    *capacity = 128;
    // The old size is 0 because nothing is allocated yet. The memset below reads the capacity
    // after this call and also clears the slot past it, so loops that stop at a null find one even
    // in an empty list.
    gui_list_realloc(array, 0, capacity, 32, sizeof(T *));
    memset(*array, 0, size_t(*capacity + 1) * sizeof(T *));
}

void report_job_data_error() {
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 156, "2539-046 Error receiving job data.\n"));
}

// One fetch of the record's table: 0, or the failed code logged with its
// item.
int fetch(void *object, int code, void *place, const char *item) {
    // A null object counts as failure -1 without a call to the library, so callers can pass on a
    // handle they have not tested.
    int rc = object ? cv_get_data(object, code, place) : -1;
    if (rc != 0)
        xcorv_dprintf(D_FULLDEBUG, "cmd_get_proc_from_obj: rc = %ld trying to get %s\n", long(rc), item);
    return rc;
}

// Fills the fields a record can do without: the return codes are not looked at, so a failure here
// does not reject the step, unlike the fetches in cmd_get_proc_from_obj.
void xq_get_stepfields(void *step, Proc *r) {
    int type = 0;
    cv_get_data(step, CV_DATA_STEP_DISPATCH_TIME, &r->dispatch_time);
    cv_get_data(step, CV_DATA_STEP_START_TIME, &r->started_time);
    cv_get_data(step, CV_DATA_STEP_COMPLETION_TIME, &r->completion_time);
    cv_get_data(step, CV_DATA_STEP_HOLD_UNTIL, &r->hold_until);
    cv_get_data(step, CV_DATA_STEP_COMPLETION_CODE, &r->completion_code);
    cv_get_data(step, CV_DATA_STEP_FLAGS, &r->flags);
    cv_get_data(step, CV_DATA_STEP_Q_SYSPRIO, &r->q_sysprio);
    cv_get_data(step, CV_DATA_STEP_IMAGE_SIZE, &r->step_image_size);
    cv_get_data(step, CV_DATA_STEP_GROUP, &r->group);
    // The block may exist already, with unix_group set from the job's credential. Allocating again
    // would lose that group name, so a new block is made just for a job that had no credential.
    if (!r->account_block) r->account_block = static_cast<AccountBlock *>(xq_malloc(sizeof(AccountBlock)));
    cv_get_data(step, CV_DATA_STEP_ACCOUNT, &r->account_block->account_no);
    cv_get_data(step, CV_DATA_STEP_TYPE, &type);
    // The literal is duplicated because cmd_free_qproc releases step_type with free. Types other
    // than 1, 2 and 3 read as "Serial".
    r->step_type = xq_strdup(type == 1   ? "Parallel"
                             : type == 2 ? "Vel_Quon"
                             : type == 3 ? "MPICH"
                                         : "Serial");
    cv_get_data(step, CV_DATA_STEP_HOST_COUNT, &r->nh);
    // -1 marks the value as unknown; format_proc_gui prints a blank column for it.
    r->nw = -1;
}

// Cuts in place, so the allocation stays the same and can still be freed. A length of 0 or less,
// as for a hidden column, leaves the id whole.
void xq_trunc_reservation_id(char *id, int length) {
    if (id && length > 0 && int(strlen(id)) > length) id[length] = '\0';
}

// The state filter of the job selection codes: 1 keeps the record.
bool state_kept(int code, int state) {
    // Codes 0, 3, 7 and 10 keep state 3 alone, and 1, 4, 8 and 11 keep the rest. Other codes, such
    // as 2 or 5, do not filter by state.
    switch (code) {
        case 0:
        case 3:
        case 7:
        case 10:
            return state == 3;
        case 1:
        case 4:
        case 8:
        case 11:
            return state != 3;
        default:
            return true;
    }
}

}  // namespace

// Says nothing while 300 seconds or more remain: 299 gives the countdown message, 0 or less the
// expired one.
void cmd_dce_credential_warning() {
    if (!config_info.dce_enabled) return;
    long left = xq_get_dce_cred_life();
    if (left <= 0)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 279, "Your DCE credentials have expired.\n"));
    else if (left < 300)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 280, "Your DCE credentials expire in %1$d seconds.\n"), int(left));
}

// Releases what the record points to but not the record, which the caller frees afterwards.
// Pointers are set to null on the way, so a partly filled record or a second call is fine as long
// as unused pointers are null.
void cmd_free_qproc(Proc *r) {
    if (!r) return;
    for (char **t :
         {&r->schedd_host, &r->owner, &r->job_name, &r->step_name, &r->group, &r->class_name, &r->ckpt_file,
          &r->step_type, &r->reservation_id, &r->requested_cluster, &r->submitting_user,
          &r->scheduling_cluster, &r->submitting_cluster, &r->sending_cluster})
        free_text(*t);
    free(r->ckpt_limits);
    r->ckpt_limits = nullptr;
    if (r->account_block) {
        free(r->account_block->account_no);
        free(r->account_block->unix_group);
        free(r->account_block);
        r->account_block = nullptr;
    }
    // The name is the text cv_get_data handed over, owned by the record since
    // cmd_get_proc_from_obj stored it.
    if (r->run_machine) {
        free(r->run_machine->name);
        free(r->run_machine);
        r->run_machine = nullptr;
    }
}

// Returns 0, or the code of the first required fetch that failed. On failure the record stays
// partly filled and still belongs to the caller, who must release it with cmd_free_qproc.
int cmd_get_proc_from_obj(void *job, void *step, Proc *r) {
    int rc;
    char *id = nullptr;
    if ((rc = fetch(step, CV_DATA_STEP_ID, &id, "step id"))) return rc;
    if (id) {
        // host.job.step: the last two pieces are the numbers.
        std::string s = id;
        // The id text belongs to this function, and the copy in s is used from here on.
        free(id);
        size_t last = s.rfind('.');
        // The id is split from the right because the host may itself contain dots: "n1.dom.12.3"
        // gives host "n1.dom", job 12 and step 3. A dot at position 0 is ruled out first, since
        // last - 1 would wrap round and search the whole string again. With fewer than two dots
        // the numbers and the host are left untouched.
        size_t before = last == std::string::npos || last == 0 ? std::string::npos : s.rfind('.', last - 1);
        if (before != std::string::npos) {
            r->step_number = atoi(s.c_str() + last + 1);
            r->job_number = atoi(s.substr(before + 1, last - before - 1).c_str());
            r->schedd_host = xq_strdup(s.substr(0, before).c_str());
        }
    }
    if ((rc = fetch(job, CV_DATA_JOB_NAME, &r->job_name, "job name"))) return rc;
    if ((rc = fetch(step, CV_DATA_STEP_NAME, &r->step_name, "step name"))) return rc;
    void *credential = nullptr;
    if ((rc = fetch(job, CV_DATA_JOB_CREDENTIAL, &credential, "step credential"))) return rc;
    // A job without a credential is accepted; its owner and group name are not filled in here.
    if (credential) {
        r->account_block = static_cast<AccountBlock *>(xq_malloc(sizeof(AccountBlock)));
        if ((rc = fetch(credential, CV_DATA_CRED_USER, &r->owner, "owner name"))) return rc;
        if ((rc = fetch(credential, CV_DATA_CRED_GROUP, &r->account_block->unix_group, "group name")))
            return rc;
    }
    int remote = 0;
    // Pairs each code with the field it fills and the name used in the log, so that the loop below
    // can treat the five alike and stop at the first failure.
    struct {
        int code;
        char **into;
        const char *item;
    } const clusters[] = {
        {CV_DATA_JOB_SUBMITTING_CLUSTER, &r->submitting_cluster, "submitting cluster"},
        {CV_DATA_JOB_SCHEDULING_CLUSTER, &r->scheduling_cluster, "scheduling_cluster"},
        {CV_DATA_JOB_SENDING_CLUSTER, &r->sending_cluster, "sending_cluster"},
        {CV_DATA_JOB_REQUESTED_CLUSTER, &r->requested_cluster, "requested_cluster"},
        {CV_DATA_JOB_SUBMITTING_USER, &r->submitting_user, "submitting_user"},
    };
    if ((rc = fetch(job, CV_DATA_JOB_SUBMIT_TIME, &r->q_date, "q_date")) ||
        (rc = fetch(job, CV_DATA_JOB_IS_REMOTE, &remote, "IsRemote")))
        return rc;
    for (const auto &c : clusters)
        if ((rc = fetch(job, c.code, c.into, c.item))) return rc;
    if ((rc = fetch(step, CV_DATA_STEP_STATE, &r->state, "step status")) ||
        (rc = fetch(step, CV_DATA_STEP_CHECKPOINTING, &r->checkpointing, "checkpointing flag")) ||
        (rc = fetch(step, CV_DATA_STEP_PRIORITY, &r->user_priority, "step prio")) ||
        (rc = fetch(step, CV_DATA_STEP_CLASS, &r->class_name, "step class")))
        return rc;
    // These are the states whose row in proc_state_text has running_on set to 1. The two lists
    // must agree, or the machine column stays blank for a state that should show one.
    switch (r->state) {
        case 1:
        case 2:
        case 3:
        case 20:
        case 21:
        case 22: {
            void *machine = nullptr;
            if ((rc = fetch(step, CV_DATA_STEP_FIRST_MACHINE, &machine, "step node"))) return rc;
            char *name = nullptr;
            // A missing machine or name is not an error: run_machine stays unset and the step is
            // still listed.
            if (machine && cv_get_data(machine, CV_DATA_MACH_NAME, &name) == 0 && name) {
                r->run_machine = static_cast<RunMachine *>(xq_malloc(sizeof(RunMachine)));
                r->run_machine->name = name;
            }
            break;
        }
        default:
            break;
    }
    // Must be allocated before the fetches below, which write straight into its hard and soft
    // members.
    r->ckpt_limits = static_cast<CkptLimits *>(xq_malloc(sizeof(CkptLimits)));
    if ((rc = fetch(step, CV_DATA_STEP_CHECKPOINTABLE, &r->checkpointable, "checkpointable")) ||
        (rc = fetch(step, CV_DATA_STEP_CKPT_FILE, &r->ckpt_file, "ckpt file")) ||
        (rc = fetch(step, CV_DATA_STEP_CKPT_HARD, &r->ckpt_limits->hard, "ckpt time limit hard")) ||
        (rc = fetch(step, CV_DATA_STEP_CKPT_SOFT, &r->ckpt_limits->soft, "ckpt time limit soft")) ||
        (rc = fetch(step, CV_DATA_STEP_RESERVATION_ID, &r->reservation_id, "reservation id")))
        return rc;
    // Column 20 is the reservation column of format_proc_gui, so the stored id is no longer than
    // what can be shown.
    xq_trunc_reservation_id(r->reservation_id, JobColumnLen[20]);
    xq_get_stepfields(step, r);
    return 0;
}

// Rebuilds the whole list from a fresh query. The old records are released before the request is
// sent, so a failed query does not bring them back.
void cmdJobList() {
    // 1. The arrays; the records of the last query go, their lines stay
    // until the re-sort.
    if (!cmd_ProcList) {
        create(&cmd_ProcList, &proc_max);
        create(&cmd_ProcStrings, &string_max);
    } else {
        // Stopping at the first null is enough because kept records are stored without gaps.
        for (int i = 0; cmd_ProcList[i]; ++i) {
            cmd_free_qproc(cmd_ProcList[i]);
            free(cmd_ProcList[i]);
        }
        // Clears the full capacity and the closing slot, since the records just freed must not be
        // reached through old pointers.
        memset(cmd_ProcList, 0, size_t(proc_max + 1) * sizeof(Proc *));
    }
    // 2. A host expression is matched against the machines listed now.
    if (JobSelectionParameters >= 3 && JobSelectionParameters <= 5 && JobHostSelectionString &&
        JobHostSelectionString[0] == '(')
        cmdParseQueryParms(JobHostSelectionString);
    // 3. The daemon, the host and the query.
    int daemon = 2;
    // Query_Host wins over Override_Host, which wins over CM_connected. It is also the one that
    // changes the daemon argument from 2 to 1.
    const char *host = Override_Host ? Override_Host : CM_connected;
    if (Query_Host) {
        daemon = 1;
        host = Query_Host;
    }
    void *query = cv_query(CV_QUERY_JOBS);
    if (!query) {
        report_job_data_error();
        xcorv_dprintf(D_FULLDEBUG, "cv_query(JOBS) did not return an object.\n");
        return;
    }
    // 4. The request.
    int rc;
    // Flag 4 needs two requests on the same query, with filters 2 and 4 and the same list. The
    // second is sent if the first did not give -1, and one test below covers both.
    if (QuParms.flags & 4) {
        rc = cv_set_request(query, 2, QuParms_procstring, 2);
        if (rc != -1) rc = cv_set_request(query, 4, QuParms_procstring, 2);
    } else {
        // Flag 8 is tested first, so if 8 and 64 are both set the users list is the one sent. With
        // neither, the request goes without a list.
        char **list = (QuParms.flags & 8) ? QuParms.users : (QuParms.flags & 64) ? QuParms.hosts : nullptr;
        rc = cv_set_request(query, QuParms.flags, list, 2);
    }
    if (rc == -1) {
        report_job_data_error();
        xcorv_dprintf(D_FULLDEBUG, "cv_set_request error is %1$ld.\n", long(rc));
        cv_deallocate(query);
        return;
    }
    // 5. The objects.
    int count = 0, error = 0;
    void *job = cv_get_objs(query, daemon, host, &count, &error);
    if (error != 0) {
        cmd_dce_credential_warning();
        // -6 means that nothing matched, which is a valid answer: with job null the loop is
        // skipped, cmd_Nprocs becomes 0 and the empty list is still re-sorted. Other errors return
        // before that.
        if (error == -6) {
            xcorv_dprintf(D_FULLDEBUG, "No job objects meet request.\n");
            job = nullptr;
        } else {
            report_job_data_error();
            xcorv_dprintf(D_FULLDEBUG, "cv_get_objs error is %1$ld.\n", long(error));
            cv_deallocate(query);
            return;
        }
    }
    // 6, 7. One record per step, kept when the selection keeps it.
    const bool user_expression =
        JobSelectionParameters <= 2 && JobUserSelectionString && JobUserSelectionString[0] == '(';
    // Unlike the user test above, this needs no opening parenthesis: a group string that is set is
    // matched for codes 10 to 12.
    const bool by_group =
        JobSelectionParameters >= 10 && JobSelectionParameters <= 12 && JobGroupCompareString;
    int i = 0;
    for (; job; job = cv_next_obj(query)) {
        void *step = nullptr;
        // Steps are walked through the job handle; a failed fetch of the next step ends the walk
        // as a null step does.
        for (cv_get_data(job, CV_DATA_JOB_FIRST_STEP, &step); step;
             step = (cv_get_data(job, CV_DATA_JOB_NEXT_STEP, &step) == 0 ? step : nullptr)) {
            // The room is checked before the store at index i. Both arrays grow together so that
            // the line array keeps pace with the records.
            if (i >= proc_max) {
                grow(&cmd_ProcList, &proc_max);
                grow(&cmd_ProcStrings, &string_max);
            }
            Proc *r = static_cast<Proc *>(xq_malloc(sizeof(Proc)));
            r->version = PROC_VERSION;
            cmd_ProcList[i] = r;
            // Set when a record cannot be read or has job number 0. It drops this record and the
            // rest of the job's steps, while the outer loop goes on with the next job.
            bool end_job = false;
            if (cmd_get_proc_from_obj(job, step, r) != 0) {
                report_job_data_error();
                end_job = true;
            } else if (r->job_number == 0) {
                end_job = true;
            }
            bool keep = !end_job;
            // regmatch gives 0 for a match, so another value drops the record. A missing owner is
            // matched as an empty string.
            if (keep && user_expression && regmatch(r->owner ? r->owner : "", JobUserSelectionString) != 0)
                keep = false;
            if (keep && by_group && regmatch(r->group ? r->group : "", JobGroupCompareString) != 0)
                keep = false;
            if (keep && !state_kept(JobSelectionParameters, r->state)) keep = false;
            if (!keep) {
                cmd_free_qproc(r);
                free(r);
                // The slot is cleared and i does not advance, so the next record takes the same
                // place and the list stays packed. If this was the last record, the null closes
                // the list.
                cmd_ProcList[i] = nullptr;
            } else {
                ++i;
            }
            if (end_job) break;
        }
    }
    // 8, 9.
    cv_deallocate(query);
    cmd_Nprocs = i;
    cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
}

// Compares whole names with case and skips null entries; a null name or list counts as not found.
int name_in_list(const char *name, char **list, int count) {
    if (!name || !list) return 0;
    for (int i = 0; i < count; ++i)
        if (list[i] && strcmp(list[i], name) == 0) return 1;
    return 0;
}

// Returns 1 for access and 0 for refusal. An administrator passes whatever the type. Refusals for
// types 1 and 2 are reported here, but 4 and 8 fail silently, which lets check_status try them one
// after the other and write a single message of its own.
int cmdJobAccess(Proc *r, int type) {
    if (!r) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 161, "2539-051 Access to this job is denied.\n"));
        return 0;
    }
    if (this_user.administrator) return 1;
    switch (type) {
        case 1:
            if (r->owner && this_user.user_name && strcmp(r->owner, this_user.user_name) == 0) return 1;
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 162, "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n"),
                long(r->job_number), long(r->step_number));
            return 0;
        case 2:
            // The same bit 0x8 makes proc_state_text show "S" or "HS", so such a job is refused
            // here to users who are not administrators, its owner included.
            if (!(r->flags & 0x8)) return 1;
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 163, "2539-053 Job %1$ld.%2$ld: in System Hold.  Access to this job denied.\n"),
                long(r->job_number), long(r->step_number));
            return 0;
        case 4:
            if (!this_user.class_administrator) return 0;
            return name_in_list(r->class_name, this_user.admin_classes, this_user.admin_class_count);
        case 8:
            // Being a group administrator is not enough: the job's group must also be among the
            // groups listed for this user.
            if (!this_user.group_administrator) return 0;
            return name_in_list(r->group, this_user.admin_groups, this_user.admin_group_count);
        default:
            return 1;
    }
}

// ---- the job line

const char *proc_state_text(const Proc *r, int *running_on) {
    // Indexed by the state number, so the order of the rows matters: state 3 is "R" and state 20
    // is "E". A new state has to go at the end.
    static const struct {
        const char *text;
        int running_on;
    } table[] = {
        {"I", 0},  {"P", 1}, {"ST", 1}, {"R", 1},  {"CP", 0}, {"XP", 0}, {"RP", 0}, {"VP", 0},
        {"C", 0},  {"X", 0}, {"RM", 0}, {"V", 0},  {"CA", 0}, {"NR", 0}, {"X", 0},  {"I", 0},
        {"SX", 0}, {"H", 0}, {"D", 0},  {"NQ", 0}, {"E", 1},  {"EP", 1}, {"MP", 1},
    };
    int on = 0;
    const char *t = "?";
    // Keeps the two hold bits, 0x08 and 0x10, so the tests below can compare whole values: 0x18 is
    // both and gives "HS".
    int holds = r->flags & 0x18;
    // A state outside the table keeps "?" and a running_on of 0.
    if (r->state >= 0 && r->state < int(sizeof table / sizeof table[0])) {
        t = table[r->state].text;
        on = table[r->state].running_on;
        // An idle step shows its hold instead of "I": holds 0x10 gives "H", 0x08 gives "S". State
        // 17 differs in having "H" as its text when neither bit is set.
        if (r->state == 0 || r->state == 15)
            t = holds == 0x10 ? "H" : holds == 0x18 ? "HS" : holds == 0x08 ? "S" : "I";
        else if (r->state == 17)
            t = holds == 0x08 ? "S" : holds == 0x18 ? "HS" : "H";
        else if (r->state == 3 && r->checkpointing == 1)
            t = "CK";
    }
    // The caller may pass null when it needs just the text.
    if (running_on) *running_on = on;
    return t;
}

// Builds "host.job.step", shortened in stages to fit: first the domain is trimmed from the host,
// and if that is not enough the parts are cut, with "-" marking a cut.
std::string proc_id_column(const char *host_in, int job, const char *step_in, int width) {
    // At least 24 wide, so that both shares worked out below stay positive.
    const int w = width < 24 ? 24 : width;
    // The step name is copied into a bounded buffer first.
    char step_copy[STEP_NAME_COPY];
    snprintf(step_copy, sizeof step_copy, "%s", step_in ? step_in : "");
    string host = host_in ? host_in : "";
    std::string s = step_copy;
    std::string t = std::string(host.chars()) + "." + std::to_string(job);
    // The limit is w - 1 because the dot between the two parts takes one place.
    if (int(t.size() + s.size()) > w - 1) {
        trim_domain(host, 1);
        t = std::string(host.chars()) + "." + std::to_string(job);
    }
    if (int(t.size() + s.size()) > w - 1) {
        // Divides the width into p for host and job and q for the step, with p + 1 + q equal to w.
        // A width of 24 gives 18 and 5; a width of 30 gives 21 and 8.
        const int b = (w - 24) / 2, p = 18 + b, q = w - b - 19;
        // The "-" counts towards the kept length: "step10" cut to 5 becomes "step-".
        auto cut = [](std::string &x, int keep) {
            if (keep < 1) keep = 1;
            if (int(x.size()) > keep) x = x.substr(0, size_t(keep - 1)) + "-";
        };
        // Both parts are cut to their shares when both exceed them. If one is within its share,
        // the other gets all the room left: with w 24 and "node1.12", 8 long, the step may take
        // 15.
        if (int(t.size()) > p && int(s.size()) > q) {
            cut(t, p);
            cut(s, q);
        } else if (int(s.size()) > q) {
            cut(s, w - int(t.size()) - 1);
        } else {
            cut(t, w - int(s.size()) - 1);
        }
    }
    std::string col = t + "." + s;
    if (int(col.size()) < w) col.append(size_t(w - int(col.size())), ' ');
    return col;
}

namespace {

// One column: a blank and the content laid out in the width.
void column(std::string &line, int width, const std::string &text, bool right, bool cut) {
    // A width of 0 or less hides the column together with its leading blank.
    if (width <= 0) return;
    std::string t = text;
    // Without cut, a long text is written whole and pushes the later columns to the right; numbers
    // and the state use this so that no digit is lost.
    if (cut && int(t.size()) > width) t.resize(size_t(width));
    line += ' ';
    // With width 6, "42" on the right becomes the separating blank, four blanks and "42".
    int pad = width - int(t.size());
    if (pad > 0 && right) line.append(size_t(pad), ' ');
    line += t;
    if (pad > 0 && !right) line.append(size_t(pad), ' ');
}

// A date column: " %2d/%-2d %02d:%02d" and width - 11 blanks; blanks for
// no time unless `always`.
void date_column(std::string &line, int width, int when, bool always) {
    if (width <= 0) return;
    if (when <= 0 && !always) {
        // One more than the width, to stand in for the leading blank that the date format writes
        // itself.
        line.append(size_t(width + 1), ' ');
        return;
    }
    time_t t = when;
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    snprintf(buf, sizeof buf, " %2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    line += buf;
    // The date takes 11 places after its leading blank, so a wider column is filled up here. A
    // narrower one is not cut.
    if (width > 11) line.append(size_t(width - 11), ' ');
}

std::string text_of(const char *t) { return t ? t : ""; }

// The line into the bounded buffer; a line that does not fit is cut and
// said so once.
char *into_buffer(char *buf, size_t size, const std::string &line, const char *what) {
    // One flag for each kind of line, kept for the life of the program, so that a long list does
    // not repeat the message for each row.
    static bool said[2] = {false, false};
    bool jobs = what[0] == 'j';
    // A line as long as the buffer does not fit either, because the closing zero needs a place: a
    // size of 10 holds 9 characters.
    if (line.size() >= size && !said[jobs]) {
        said[jobs] = true;
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 360, "The %1$s line is longer than %2$d characters; its columns are cut there.\n"),
            what, int(size - 1));
    }
    snprintf(buf, size, "%s", line.c_str());
    return buf;
}

}  // namespace

// Gives code outside this source access to into_buffer, which the unnamed namespace hides.
char *list_line_into(char *buf, size_t size, const std::string &line, const char *what) {
    return into_buffer(buf, size, line, what);
}

// Returns a static buffer that the next call overwrites, so a caller that keeps the line must copy
// it. A null record gives the heading line, and the column numbers of both forms must match for
// the headings to stand above their data.
char *format_proc_gui(Proc *r) {
    static char buffer[JOB_LINE_SIZE];
    const int *W = JobColumnLen;
    std::string line;
    if (!r) {
        std::string id = JobColumnLabel[0] ? JobColumnLabel[0] : "";
        if (int(id.size()) < W[0]) id.append(size_t(W[0] - int(id.size())), ' ');
        line = id;
        // Headings take their alignment from job_columns, while the data rows below state theirs
        // in each call; the two have to be changed together.
        for (int i = 1; i < JOB_COLUMNS; ++i)
            column(line, W[i], text_of(JobColumnLabel[i]), job_columns[i].right != 0, true);
        return into_buffer(buffer, sizeof buffer, line, "job");
    }
    line = proc_id_column(r->schedd_host, r->job_number, r->step_name, W[0]);
    column(line, W[1], text_of(r->job_name), false, true);
    column(line, W[2], text_of(r->owner), false, true);
    // The submit time is printed even when it is 0 or less; the other dates stay blank then.
    date_column(line, W[3], r->q_date, true);
    date_column(line, W[4], r->hold_until, false);
    date_column(line, W[5], r->dispatch_time, false);
    date_column(line, W[6], r->started_time, false);
    int running_on = 0;
    const char *st = proc_state_text(r, &running_on);
    column(line, W[7], st, false, false);
    column(line, W[8], std::to_string(r->user_priority), false, false);
    column(line, W[9], text_of(r->class_name), false, true);
    column(line, W[10], text_of(r->group), false, true);
    column(line, W[11], text_of(r->step_type), false, true);
    std::string on;
    // The machine is shown just for states marked as running, so other steps get an empty column.
    if (running_on && r->run_machine && r->run_machine->name) {
        string name = r->run_machine->name;
        // The domain is trimmed from a copy, and just when the full name is too wide; the record
        // keeps its full name. If it is still too wide, column cuts it.
        if (int(name.length()) > W[12]) trim_domain(name, 1);
        on = name.chars();
    }
    column(line, W[12], on, false, true);
    column(line, W[13], std::to_string(r->nh), true, false);
    column(line, W[14], r->nw == -1 ? std::string() : std::to_string(r->nw), true, false);
    date_column(line, W[15], r->completion_time, false);
    // Blank until there is a completion time, so that a step still under way does not show a code
    // of 0 as if it had finished.
    column(line, W[16], r->completion_time <= 0 ? std::string() : std::to_string(r->completion_code), true,
           false);
    // The account block can be null, so it is tested before its texts are read.
    column(line, W[17], text_of(r->account_block ? r->account_block->account_no : nullptr), false, true);
    column(line, W[18], text_of(r->account_block ? r->account_block->unix_group : nullptr), false, true);
    column(line, W[19], std::to_string(static_cast<long long>(r->step_image_size)), true, false);
    column(line, W[20], text_of(r->reservation_id), false, true);
    column(line, W[21], text_of(r->scheduling_cluster), false, true);
    column(line, W[22], text_of(r->submitting_cluster), false, true);
    column(line, W[23], text_of(r->sending_cluster), false, true);
    column(line, W[24], text_of(r->requested_cluster), false, true);
    column(line, W[25], text_of(r->submitting_user), false, true);
    column(line, W[26], (r->flags & 0x4) ? "Yes" : "No", false, true);
    return into_buffer(buffer, sizeof buffer, line, "job");
}
