// cvq's query flow (see CvqFlow.h).
#include "commands/lib/cvq/CvqFlow.h"

#include <unistd.h>

#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/StepStatus.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqKrp.h"
#include "commands/lib/cvq/CvqListings.h"
#include "commands/lib/cvq/CvqLong.h"
#include "commands/lib/cvq/CvqOptions.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "commands/lib/cvq/CvqWhy.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/process/NetProcess.h"

// ---- the program globals ----------------------------------------------------

extern "C" {
__attribute__((visibility("default"))) const char *MyName = "cvq";
__attribute__((visibility("default"))) int Cmd_Debug = 0;
__attribute__((visibility("default"))) int W_option = 0;
__attribute__((visibility("default"))) int X_option = 0;
__attribute__((visibility("default"))) char *LogDir = nullptr;
__attribute__((visibility("default"))) void *MyMachine = nullptr;
__attribute__((visibility("default"))) char *User_Name = nullptr;
__attribute__((visibility("default"))) int UserIsAdministrator = 0;
__attribute__((visibility("default"))) char **Host_List = nullptr;
__attribute__((visibility("default"))) int Host_List_len = 0;
__attribute__((visibility("default"))) int TotalJobSteps_cvqx = 0;
__attribute__((visibility("default"))) int WaitingJobSteps_cvqx = 0;
__attribute__((visibility("default"))) int PendingJobSteps_cvqx = 0;
__attribute__((visibility("default"))) int RunningJobSteps_cvqx = 0;
__attribute__((visibility("default"))) int HeldJobSteps_cvqx = 0;
__attribute__((visibility("default"))) int PreemptedJobSteps_cvqx = 0;
}
string UserName;
string Central_Manager;
int schedd_query = 0;
int query_main = 0;
int query_all_jobs = 1;
int first_trip = 1;
int keep_looping = 1;
int cluster_index = 0;
string cluster_name;
string local_cluster_name;
char *activeCM = nullptr;
SimpleVector<CVQ_STATUS_LINE *> query_status_lines(0, 5);
SimpleVector<string> cluster_list(0, 5);

// The fields the standard listing asks for (the objects that hold them
// first): job id, name, number, owner, credential with its user and group,
// queue date and steps; the step's id, number, state, flags, priorities,
// variables (class, user priority), machine statuses with the machine names
// and the job's usage of the first one (the -x Job CPU column), the
// scale-across option and the preemption values of the state column.
const int kCvqStandardFields[] = {
    CV_JOB_ID,
    CV_JOB_NAME,
    CV_JOB_NUMBER,
    CV_JOB_OWNER,
    CV_JOB_CREDENTIAL,
    CV_CRED_USER_NAME,
    CV_CRED_GROUP_NAME,
    CV_JOB_QUEUE_DATE,
    CV_JOB_STEP,
    CV_STEP_ID,
    CV_STEP_NUMBER,
    CV_STEP_STATE,
    CV_STEP_FLAGS,
    CV_STEP_Q_SYSPRIO,
    CV_STEP_STEP_VARS,
    CV_SV_CLASS,
    CV_SV_USER_PRIORITY,
    CV_SV_CLUSTER_OPTION,
    CV_STEP_MACHINE_STATUS,
    CV_MACHINE_STATUS_NAME,
    CV_MACHINE_STATUS_STATUS,
    CV_STATUS_STATE,
    CV_STATUS_JOB_RUSAGE,
    CV_RUSAGE_UTIME_SEC,
    CV_RUSAGE_UTIME_USEC,
    CV_RUSAGE_STIME_SEC,
    CV_RUSAGE_STIME_USEC,
    CV_STEP_PREEMPTING_STEP,
    CV_STEP_TYPE,
    CV_STEP_ASSIGNED_MACHINES,
};
const int kCvqStandardFieldCount = sizeof kCvqStandardFields / sizeof kCvqStandardFields[0];

namespace {

// What the long listing (and the -r and -f listings, whose columns come
// from the same records) leaves unread of a job and its steps: the job's
// API mark, reply port, executables and arrival count, the credential's
// ids and groups, the step's umask, queue positions and top-dog values (the
// -s analysis reads those), and of the step variables the checkpoint
// interval, disk, hold type, distribution, user data, the limits it does
// not print and the initial limits. Every other field is asked for, so a
// field added later reaches the listing unless it is named here.
const int kCvqLongUnread[] = {
    CV_JOB_API,
    CV_JOB_REPLY_PORT,
    CV_JOB_EXECUTABLES,
    CV_JOB_ARRIVAL_STEP_COUNT,
    CV_CRED_UID,
    CV_CRED_GID,
    CV_CRED_GROUPS,
    CV_CRED_FLAGS,
    CV_STEP_UMASK,
    CV_STEP_QUEUE_POSITION,
    CV_STEP_QUEUE_POSITION_2,
    CV_STEP_CONSIDERED_AT,
    CV_STEP_TOP_DOG,
    CV_STEP_TOP_DOG_START,
    CV_SV_CKPT_INTERVAL,
    CV_SV_DISK,
    CV_SV_HOLD_TYPE,
    CV_SV_DISTRIBUTION,
    CV_SV_USER_STEP_DATA,
    CV_SV_SIGPENDING_LIMIT,
    CV_SV_MSGQUEUE_LIMIT,
    CV_SV_NICE_LIMIT,
    CV_SV_DEFAULT_WALL_CLOCK_LIMIT,
    CV_SV_INITIAL_CORE_LIMIT,
    CV_SV_INITIAL_CPU_LIMIT,
    CV_SV_INITIAL_DATA_LIMIT,
    CV_SV_INITIAL_FILE_LIMIT,
    CV_SV_INITIAL_RSS_LIMIT,
    CV_SV_INITIAL_STACK_LIMIT,
    CV_SV_INITIAL_WALL_CLOCK_LIMIT,
};

void say(int set, int number, const char *text) { dprintfx(CMD_MSG, set, number, text, cmdName); }

// The fields the long, -r and -f listings read: every field code but those
// they leave unread.
void ask_long_fields(CvQueryJobs *q) {
#define CVQ_CODE_OF(name, value) name,
    static const int every[] = {CV_SPECIFICATION_LIST(CVQ_CODE_OF)};
#undef CVQ_CODE_OF
    Vector<int> &wanted = q->request().specifications;
    make_room(wanted, static_cast<int>(sizeof every / sizeof every[0]));
    for (int code : every) {
        if (code == CV_END_OF_OBJECT) continue;
        bool unread = false;
        for (int u : kCvqLongUnread) unread = unread || u == code;
        if (!unread) wanted.insert(code);
    }
}

// The way out: the buffered listing is written first.
[[noreturn]] void finish(int rc) {
    if (CmdFrame *f = CmdFrame::current()) {
        if (f->out()) f->out()->flush();
        f->finish(rc);
    }
    exit(rc);
}

void no_job_status() { say(14, 3, "%1$s: There is currently no job status to report.\n"); }

// The fields the standard listing prints: those of every row, the
// partition of a Vel Quon step under -b, the preemption history under -p.
void ask_standard_fields(CvQueryJobs *q, int option) {
    for (int i = 0; i < kCvqStandardFieldCount; ++i)
        q->request().specifications.insert(kCvqStandardFields[i]);
    if (option == CVQ_OPT_B)
        for (int code : {CV_STEP_VQ_PARTITION_ID, CV_STEP_VQ_PARTITION_STATE, CV_STEP_VQ_PARTITION_SIZE,
                         CV_STEP_VQ_JOB_STATE})
            q->request().specifications.insert(code);
    if (option == CVQ_OPT_P) q->request().specifications.insert(CV_STEP_PREEMPT_HISTORY);
}

// Why the query got no answer (host, port and cause, one line: the
// request path's own message), then 2512-301.
void cm_receive_error(CvQuery *q) {
    if (q && q->lastError()) cv_error(q->lastError(), 1);
    dprintfx(CMD_MSG, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             cmdName, "Corv_negotiator", CmCurrentHost(activeCM).chars());
}

CvQueryJobs *new_query() {
    CmdFrame *f = CmdFrame::current();
    if (f && f->err()) Printer::setDefPrinter(f->err());
    CvQueryJobs *q = nullptr;
    try {
        q = new CvQueryJobs();
    } catch (CvError *e) {
        e->explain(1);
        finish(1);
    }
    if (f) f->useOut();
    if (!q) InternalErrors();
    return q;
}

}  // namespace

void cvq_count_step(int counts[6], const _cvq_step *s) {
    switch (StepSummaryCount(s->state, s->flags & (CVQ_FLAG_USER_HOLD | CVQ_FLAG_SYSTEM_HOLD))) {
        case CVQ_COUNT_WAITING:
            ++counts[0];
            ++counts[5];
            break;
        case CVQ_COUNT_PENDING:
            ++counts[1];
            ++counts[5];
            break;
        case CVQ_COUNT_RUNNING:
            ++counts[2];
            ++counts[5];
            break;
        case CVQ_COUNT_HELD:
            ++counts[3];
            ++counts[5];
            break;
        case CVQ_COUNT_PREEMPTED:
            ++counts[4];
            ++counts[5];
            break;
        default:
            break;
    }
}

namespace {

void summary_line(int total, int waiting, int pending, int running, int held, int preempted) {
    NewLine();
    if (query_all_jobs == 1)
        dprintfx(CMD_MSG, 14, 522,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                 "preempted\n",
                 total, waiting, pending, running, held, preempted);
    else
        dprintfx(CMD_MSG, 14, 606,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d "
                 "preempted\n",
                 total, waiting, pending, running, held, preempted);
}

void set_cluster_env(const char *value) {
    // The command owns the value it hands to the library.
    setenv("CV_CLUSTER_LIST", value ? value : "", 1);
}

void release_status_lines() {
    for (int i = 0; i < query_status_lines.size(); ++i) {
        free(query_status_lines[i]->text);
        free(query_status_lines[i]);
    }
    query_status_lines.clear();
}

// cvq -s of another cluster (-X): that cluster runs the analysis and
// answers its text.
bool remote_summary = false;

// cvq -l: every job printed as it is received and let go at once, so that
// the listing never holds the whole answer (see cvq_stream_long). The jobs
// are printed by a thread of their own while the next ones are decoded:
// they wait for it in the order of the answer, a few at most.
struct CvqLongStream {
    enum { kMostWaiting = 64, kWakeAt = 8 };
    int counts[6] = {0, 0, 0, 0, 0, 0};  // the printer's, read after the end
    int jobs = 0;
    std::mutex mutex;
    std::condition_variable ready, room;
    std::deque<Job *> waiting;
    // Printed, to be let go by the decoding thread: the memory of a job
    // goes back to the heap of the thread that made it (freed by another
    // thread it would make both wait on the heap's lock).
    std::vector<Job *> printed;
    bool ended = false;
    // Who sleeps: only a sleeper is woken (a wake-up is a system call).
    bool printer_sleeps = false, decoder_sleeps = false;
    std::thread printer;
    // Every job handed over is printed before the end returns.
    void end() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            ready.notify_one();
        }
        if (printer.joinable()) printer.join();
        release(printed);
    }
    static void release(std::vector<Job *> &jobs) {
        for (Job *job : jobs) job->rel_ref("cvq_stream_long");
        jobs.clear();
    }
    ~CvqLongStream() { end(); }
};
void cvq_stream_long(CvQueryJobs *query, CvqLongStream &stream, int *categories, int category_count,
                     int option);
void cvq_end_long(CvqLongStream &stream, int option);

// The central manager's query of one cluster.
void query_cm(CvQueryJobs *&q, const CvqOptions &o) {
    if (o.job_list) {
        if (remote_summary && cluster_name != local_cluster_name)
            q->setRequest(CvQuery::QUERY_REMOTE, nullptr, 0, 0);
        if (o.jobs) q->setRequest(CvQuery::QUERY_JOBID, o.jobs, 0, 0);
        if (o.steps) q->setRequest(CvQuery::QUERY_STEPID, o.steps, 0, 0);
    } else if (o.given['h'] || o.given['u'] || o.given['c'] || o.given['R']) {
        if (o.given['h']) q->setRequest(CvQuery::QUERY_HOST, o.hosts, 0, 0);
        if (o.given['u']) q->setRequest(CvQuery::QUERY_USER, o.users, 0, 0);
        if (o.given['c']) q->setRequest(CvQuery::QUERY_CLASS, o.classes, 0, 0);
        if (o.given['R']) q->setRequest(CvQuery::QUERY_RESERVATION_ID, o.reservations, 0, 0);
    } else {
        q->setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
    }
    if (o.kind == CVQ_KIND_STANDARD) ask_standard_fields(q, o.option);
    if (o.kind == CVQ_KIND_LONG || o.kind == CVQ_KIND_R || o.kind == CVQ_KIND_F) ask_long_fields(q);
    int count = 0, err = 0;
    std::vector<_cvq_job *> records;
    const bool light = cvq_listing_records(o.kind);
    if (light) cvq_take_records(q, records);
    CvqLongStream long_stream;
    const bool streamed = o.kind == CVQ_KIND_LONG;
    if (streamed)
        cvq_stream_long(q, long_stream, o.category_count ? const_cast<int *>(o.categories) : nullptr,
                        o.category_count, o.option);
    Job *first = q->getObjs(CV_DAEMON_CM, activeCM, &count, &err);
    q->setObjectHook(nullptr);
    if (streamed) long_stream.end();
    if (err < 0) cvq_free_records(records);
    if (!first && err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
        if (!X_option) {
            cm_receive_error(q);
        } else {
            if (cluster_name == local_cluster_name) {
                cm_receive_error(q);
            } else {
                cv_error(q->lastError(), 1);
                dprintfx(CMD_MSG, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in "
                         "cluster %3$s.\n",
                         cmdName, "Corv_negotiator", cluster_name.chars());
            }
        }
        set_rc(1);
        return;
    }
    int *categories = o.category_count ? const_cast<int *>(o.categories) : nullptr;
    if (streamed && long_stream.jobs > 0)
        cvq_end_long(long_stream, o.option);
    else if (!records.empty())
        DisplayJobRecords(records, categories, o.category_count, o.kind, o.option);
    else if (first && count > 0)
        DisplayJobInfo(q, first, count, categories, o.category_count, o.kind, o.option);
    else if (!(remote_summary && cluster_name != local_cluster_name))
        no_job_status();
}

// The job queue daemons' query (-x).
void query_schedds(CvQueryJobs *&q, const CvqOptions &o) {
    CvqScheddRecord **records = nullptr;
    if (o.job_list) {
        records = CreateScheddRecords(o.jobs, o.steps, nullptr);
    } else if (o.given['h']) {
        records = CreateScheddRecords(nullptr, nullptr, o.hosts);
    } else {
        Vector<string> names(0, 5);
        int n = getActiveScheddList(names);
        if (n <= 0) {
            no_job_status();
            finish(0);
        }
        char **list = create_new_list(names[0].chars());
        for (int i = 1; i < names.size(); ++i) add_string_to_list(&list, names[i].chars());
        records = CreateScheddRecords(nullptr, nullptr, list);
        free_list(list);
    }
    CmdFrame *f = CmdFrame::current();
    const int n = size_of_list(records);
    for (int i = 0; i < n; ++i) {
        CvqScheddRecord *r = records[i];
        if (r->jobs) q->setRequest(CvQuery::QUERY_JOBID, r->jobs, 0, 0);
        if (r->steps) q->setRequest(CvQuery::QUERY_STEPID, r->steps, 0, 0);
        if (!r->jobs && !r->steps) {
            if (o.given['u'] || o.given['c'] || o.given['R']) {
                if (o.given['u']) q->setRequest(CvQuery::QUERY_USER, o.users, 0, 0);
                if (o.given['c']) q->setRequest(CvQuery::QUERY_CLASS, o.classes, 0, 0);
                if (o.given['R']) q->setRequest(CvQuery::QUERY_RESERVATION_ID, o.reservations, 0, 0);
            } else {
                q->setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
            }
        }
        if (o.kind == CVQ_KIND_STANDARD) ask_standard_fields(q, o.option);
        // The same list for every job queue daemon asked.
        if ((o.kind == CVQ_KIND_LONG || o.kind == CVQ_KIND_R || o.kind == CVQ_KIND_F) &&
            q->request().specifications.size() == 0)
            ask_long_fields(q);
        if (o.kind == CVQ_KIND_JCF) q->request().extra_flags |= QueryParms::EXTRA_CMD_FILE;
        int count = 0, err = 0;
        std::vector<_cvq_job *> records;
        if (cvq_listing_records(o.kind)) cvq_take_records(q, records);
        if (f) f->useQuiet();
        Job *first = q->getObjs(CV_DAEMON_SCHEDD, r->host, &count, &err);
        if (f) f->useOut();
        q->setObjectHook(nullptr);
        if (err < 0) cvq_free_records(records);
        if (!first && err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
            // A daemon the negotiator reports up that does not answer is
            // named, and the command's result tells of it.
            if (q->lastError()) cv_error(q->lastError(), 1);
            dprintfx(
                CMD_MSG, 15, 112,
                "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                cmdName, "Corv_schedd", r->host);
            set_rc(1);
        } else if (!records.empty()) {
            DisplayJobRecords(records, nullptr, 0, o.kind, o.option);
        } else if (first && count > 0) {
            DisplayJobInfo(q, first, count, nullptr, 0, o.kind, o.option);
        }
        q->freeObjs();
        delete q;
        q = new_query();
    }
    FreeScheddRecords(records);
    if (TotalJobSteps_cvqx > 0 && o.kind != CVQ_KIND_JCF)
        summary_line(TotalJobSteps_cvqx, WaitingJobSteps_cvqx, PendingJobSteps_cvqx, RunningJobSteps_cvqx,
                     HeldJobSteps_cvqx, PreemptedJobSteps_cvqx);
    else if (TotalJobSteps_cvqx == 0)
        no_job_status();
}

// The workload figures (-w): of one step on the -h host, or of the running
// steps the job query selects.
void workload(CvQueryJobs *q, const CvqOptions &o) {
    CvCluster *local = CvConfigTree::cluster();
    if (!local || local->get_list(KW_ENFORCE_RESOURCE_USAGE).empty()) {
        dprintfx(CMD_PLAIN, "%s: Consumable resources are not being enforced for this cluster.\n", cmdName);
        return;
    }
    if (o.given['h'] && o.job_list) {
        if (o.steps) ProcessKrpStat(o.hosts, o.steps);
        return;
    }
    if (o.job_list) {
        if (o.steps) q->setRequest(CvQuery::QUERY_STEPID, o.steps, 0, 0);
        if (o.jobs) q->setRequest(CvQuery::QUERY_JOBID, o.jobs, 0, 0);
    } else {
        q->setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
    }
    ProcessJobsForKrpStat(q);
}

}  // namespace

void DisplayUsersJCF(Job *job) {
    if (!job || job->cmdFileText().empty()) {
        no_job_status();
        return;
    }
    string id;
    id.sprintf("%s.%d",
               job->scheddHost().length() ? job->scheddHost().chars() : cvq_host_of(job->id().chars()),
               job->number());
    dprintfx(CMD_MSG, 14, 700, "================== Job %1$s ==================\n", id.chars());
    dprintfx(CMD_MSG, 14, 419, "%1$s", job->cmdFileText().chars());
}

namespace {

// The first walk of one job's record: a step of a state cvq does not know
// is dropped, the others counted and, for the listings printed as the
// steps come, printed (-l with the library job `job`, -r, the -f widths).
void first_walk(_cvq_job *rec, Job *job, int counts[6], int *categories, int category_count, int kind,
                int option) {
    for (int s = 0; rec && s < rec->step_count; ++s) {
        _cvq_step *step = rec->steps[s];
        if (!step) continue;
        if (first_trip) {
            first_trip = 0;
            if (kind == CVQ_KIND_LONG) {
                string me;
                if (getpwuid_cv(getuid(), me) != 0) {
                    dprintfx(CMD_MSG, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n",
                             cmdName, static_cast<int>(getuid()));
                    finish(1);
                }
            }
        }
        if (step->state < 0 || step->state > CVQ_LAST_STATE) {
            if (Cmd_Debug)
                dprintfx(CMD_PLAIN, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                         step->host ? step->host : "", step->job_number, step->step_number, step->state);
            Free_CVQ_STEP(step);
            free(step);
            rec->steps[s] = nullptr;
            continue;
        }
        cvq_count_step(counts, step);
        if (kind == CVQ_KIND_LONG)
            DisplayStepLong(4, step, option, job);
        else if (kind == CVQ_KIND_R)
            Display_R_Format(step, categories, category_count);
        else if (kind == CVQ_KIND_F) {
            if (W_option) Display_F_Format(8, step, categories, category_count);
        } else if (kind != CVQ_KIND_LONG && W_option) {
            DisplayStepStandard(8, step, option);
        }
    }
}

// The second walk (the standard and -f rows under their heading), the
// records freed, the counts added up and the summary line.
void last_walk(std::vector<_cvq_job *> &jobs, int counts[6], int *categories, int category_count, int kind,
               int option) {
    if (kind == CVQ_KIND_STANDARD || kind == CVQ_KIND_F) {
        first_trip = 1;
        // One status line per step at most: room for them all at once.
        int lines = 0;
        for (_cvq_job *rec : jobs) lines += rec ? rec->step_count : 0;
        make_room(query_status_lines, lines);
        for (_cvq_job *rec : jobs) {
            for (int s = 0; rec && s < rec->step_count; ++s) {
                _cvq_step *step = rec->steps[s];
                if (!step) continue;
                if (option == CVQ_OPT_P) {
                    dprintfx(CMD_PLAIN, "%s:\n", CreateIdString(step, 24, 18, 5).chars());
                    DisplayStepPmpt(1, nullptr, 256);
                    DisplayStepPmpt(2, nullptr, 256);
                    DisplayStepPmpt(4, step, 256);
                    continue;
                }
                if (first_trip) {
                    first_trip = 0;
                    if (kind == CVQ_KIND_F) {
                        Display_F_Format(1, nullptr, categories, category_count);
                        Display_F_Format(2, nullptr, categories, category_count);
                    } else {
                        DisplayStepStandard(1, nullptr, option);
                        DisplayStepStandard(2, nullptr, option);
                    }
                }
                if (kind == CVQ_KIND_F)
                    Display_F_Format(4, step, categories, category_count);
                else
                    DisplayStepStandard(4, step, option);
            }
        }
    }
    cvq_free_records(jobs);
    if (query_status_lines.size() > 0) DisplayQueryStatusLines();
    WaitingJobSteps_cvqx += counts[0];
    PendingJobSteps_cvqx += counts[1];
    RunningJobSteps_cvqx += counts[2];
    HeldJobSteps_cvqx += counts[3];
    PreemptedJobSteps_cvqx += counts[4];
    if (kind != CVQ_KIND_JCF) TotalJobSteps_cvqx += counts[5];
    if (kind != CVQ_KIND_R && option != CVQ_OPT_X && kind != CVQ_KIND_JCF)
        summary_line(counts[5], counts[0], counts[1], counts[2], counts[3], counts[4]);
}

// The job's record is made, its steps printed and counted (the first walk
// with the library job), then record and job are released. The decoding
// hands each job to the printer and goes on with the next; the order of the
// blocks is the order of the answer, as when the whole answer was kept.
void cvq_stream_long(CvQueryJobs *query, CvqLongStream &stream, int *categories, int category_count,
                     int option) {
    stream.printer = std::thread([&stream, categories, category_count, option]() {
        Printer *out = Printer::defPrinter();
        std::deque<Job *> taken;
        for (;;) {
            {
                // Every job waiting is taken at once; those printed go back.
                std::unique_lock<std::mutex> lock(stream.mutex);
                stream.printed.insert(stream.printed.end(), taken.begin(), taken.end());
                taken.clear();
                while (!stream.ended && stream.waiting.empty()) {
                    stream.printer_sleeps = true;
                    stream.ready.wait(lock);
                    stream.printer_sleeps = false;
                }
                if (stream.waiting.empty()) return;
                taken.swap(stream.waiting);
                if (stream.decoder_sleeps) stream.room.notify_one();
            }
            for (Job *job : taken) {
                // The job's blocks are written together.
                if (out) out->beginBatch();
                std::vector<_cvq_job *> one{Create_CVQ_JOB(job)};
                first_walk(one[0], job, stream.counts, categories, category_count, CVQ_KIND_LONG, option);
                cvq_free_records(one);
                if (out) out->endBatch();
            }
        }
    });
    query->setObjectHook([&stream](Element *e) {
        Job *job = dynamic_cast<Job *>(e);
        if (!job) return false;
        job->get_ref("cvq_stream_long");
        std::vector<Job *> done;
        {
            std::unique_lock<std::mutex> lock(stream.mutex);
            while (stream.waiting.size() >= CvqLongStream::kMostWaiting) {
                stream.decoder_sleeps = true;
                stream.room.wait(lock);
                stream.decoder_sleeps = false;
            }
            stream.waiting.push_back(job);
            // A sleeping printer is woken for a few jobs at once.
            if (stream.printer_sleeps && stream.waiting.size() >= CvqLongStream::kWakeAt)
                stream.ready.notify_one();
            done.swap(stream.printed);
        }
        CvqLongStream::release(done);
        ++stream.jobs;
        return true;
    });
}

// The counts added up and the summary line, as after a kept answer.
void cvq_end_long(CvqLongStream &stream, int option) {
    std::vector<_cvq_job *> none;
    last_walk(none, stream.counts, nullptr, 0, CVQ_KIND_LONG, option);
}

}  // namespace

void cvq_free_records(std::vector<_cvq_job *> &jobs) {
    for (_cvq_job *rec : jobs) {
        Free_CVQ_JOB(rec);
        free(rec);
    }
    jobs.clear();
}

bool cvq_listing_records(int kind) {
    return kind == CVQ_KIND_STANDARD || kind == CVQ_KIND_R || kind == CVQ_KIND_F;
}

void cvq_take_records(CvQueryJobs *query, std::vector<_cvq_job *> &jobs) {
    query->setObjectHook([&jobs](Element *e) {
        Job *job = dynamic_cast<Job *>(e);
        if (!job) return false;
        // The record is all the listing reads: the job goes at once.
        job->get_ref("cvq_take_records");
        jobs.push_back(Create_CVQ_LISTING_JOB(job));
        job->rel_ref("cvq_take_records");
        return true;
    });
}

void DisplayJobInfo(CvQueryJobs *query, Job *first, int count, int *categories, int category_count, int kind,
                    int option) {
    // One record per job object actually received (the count is what the
    // library says it read; the walk decides).
    std::vector<_cvq_job *> jobs;
    jobs.reserve(static_cast<size_t>(count > 0 ? count : 0));
    int counts[6] = {0, 0, 0, 0, 0, 0};
    for (Job *job = first; job; job = query->nextObj()) {
        if (kind == CVQ_KIND_JCF) {
            ++TotalJobSteps_cvqx;
            DisplayUsersJCF(job);
            continue;
        }
        _cvq_job *rec = Create_CVQ_JOB(job);
        jobs.push_back(rec);
        first_walk(rec, job, counts, categories, category_count, kind, option);
    }
    last_walk(jobs, counts, categories, category_count, kind, option);
}

void DisplayJobRecords(std::vector<_cvq_job *> &jobs, int *categories, int category_count, int kind,
                       int option) {
    int counts[6] = {0, 0, 0, 0, 0, 0};
    for (_cvq_job *rec : jobs) first_walk(rec, nullptr, counts, categories, category_count, kind, option);
    last_walk(jobs, counts, categories, category_count, kind, option);
}

int getActiveScheddList(Vector<string> &names) {
    CvQueryMachines *q = nullptr;
    try {
        q = new CvQueryMachines();
    } catch (CvError *e) {
        e->explain(1);
        finish(1);
    }
    int rc = q->setRequest(CvQuery::QUERY_ALL, nullptr, 0, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(CMD_PLAIN, "CvQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    CvMachine *m = q->getObjs(CV_DAEMON_CM, activeCM, &count, &err);
    if (!m) {
        if (err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
            cm_receive_error(q);
            delete q;
            finish(1);
        }
        delete q;
        if (err == CvQuery::NOTHING_TO_REPORT) return -1;
        if (err >= 0) return 0;
        finish(1);
    }
    for (; m; m = q->nextObj())
        if (m->scheddAvailability() != CvMachine::SCHEDD_DOWN) names.insert(m->name());
    q->freeObjs();
    delete q;
    return names.size();
}

CvqScheddRecord **CreateScheddRecords(char **jobs, char **steps, char **hosts) {
    std::vector<CvqScheddRecord *> out;
    auto add = [&](const char *host) {
        CvqScheddRecord *r = static_cast<CvqScheddRecord *>(calloc(1, sizeof(CvqScheddRecord)));
        if (!r) OutOfMemory();
        r->host = strdup(host);
        if (!r->host) OutOfMemory();
        out.push_back(r);
        return r;
    };
    if (jobs || steps) {
        CvQueryJobs *q = new_query();
        q->setCode(147);
        if (jobs) q->setRequest(CvQuery::QUERY_JOBID, jobs, 0, 0);
        if (steps) q->setRequest(CvQuery::QUERY_STEPID, steps, 0, 0);
        int count = 0, err = 0;
        std::vector<std::string> ids, daemons;
        Job *j = q->getObjs(CV_DAEMON_CM, nullptr, &count, &err);
        if (!j && err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
            cm_receive_error(q);
            finish(1);
        }
        for (; j; j = q->nextObj()) {
            ids.push_back(j->id().chars());
            daemons.push_back(j->scheddHost().length() ? j->scheddHost().chars()
                                                       : cvq_host_of(j->id().chars()));
        }
        delete q;
        auto place = [&](const char *id, bool is_step) {
            std::string job_id(id);
            if (is_step) {
                size_t dot = job_id.rfind('.');
                if (dot != std::string::npos) job_id.resize(dot);
            }
            for (size_t k = 0; k < ids.size(); ++k) {
                if (ids[k] != job_id) continue;
                CvqScheddRecord *r = nullptr;
                for (CvqScheddRecord *e : out)
                    if (daemons[k] == e->host) r = e;
                if (!r) r = add(daemons[k].c_str());
                char ***list = is_step ? &r->steps : &r->jobs;
                if (*list)
                    add_string_to_list(list, id);
                else
                    *list = create_new_list(id);
                return;
            }
        };
        for (char **p = jobs; p && *p; ++p) place(*p, false);
        for (char **p = steps; p && *p; ++p) place(*p, true);
    } else if (hosts) {
        for (char **p = hosts; *p; ++p) add(*p);
    } else {
        add(cv_local_hostname().chars());
    }
    CvqScheddRecord **a = static_cast<CvqScheddRecord **>(calloc(out.size() + 1, sizeof(CvqScheddRecord *)));
    if (!a) OutOfMemory();
    for (size_t i = 0; i < out.size(); ++i) a[i] = out[i];
    return a;
}

void FreeScheddRecords(CvqScheddRecord **records) {
    if (!records) return;
    for (CvqScheddRecord **p = records; *p; ++p) {
        free((*p)->host);
        free_list((*p)->jobs);
        free_list((*p)->steps);
        free(*p);
    }
    free(records);
}

int cvq_main(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvq"));
    frame.start(argc, argv, cvq_short_usage);

    // Job objects of multi-cluster steps carry cluster attribute records.
    CvQueryClusterAttribute::registerType();

    cvq_first_pass(argc, argv);
    CvQueryJobs *q = new_query();
    ApiProcess *process = ApiProcess::theApiProcess;
    if (!process || !process->theConfig() || !CvConfigTree::cluster()) {
        say(1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n");
        frame.finish(1);
    }
    if (char *log = CvConfigTree::param("LOG")) LogDir = log;
    activeCM = ReadCmRec(LogDir);
    CvCluster *local = CvConfigTree::cluster();
    if (!activeCM && !local->central_managers().empty())
        activeCM = strdup(local->central_managers()[0].chars());
    getpwuid_cv(getuid(), UserName);
    User_Name = strdup(UserName.chars());
    UserIsAdministrator = 0;
    for (const string &a : local->administrators())
        if (a == UserName) UserIsAdministrator = 1;

    CvqOptions o;
    cvq_read_options(argc, argv, o);

    if (local->multicluster()) {
        local_cluster_name = cluster_name = local->name();
        query_main = local->isScaleAcrossMain() ? 1 : 0;
    }

    // The listing goes out in blocks; every way out below flushes it.
    Printer *out = frame.out();
    if (out) out->set_buffered(64 * 1024);

    if ((o.option & CVQ_OPT_S) && !X_option) {
        if (!o.jobs && !o.steps) {
            say(14, 592,
                "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is "
                "specified.\n");
            cvq_usage(1);
        }
        delete q;
        Process_CVQDS_Query(o.jobs, o.job_count, o.steps, o.step_count, o.given['l'] ? 1 : 0);
        finish(0);
    }
    if (o.option & CVQ_OPT_X) schedd_query = 1;

    int option = o.option;
    remote_summary = (o.option & CVQ_OPT_S) && X_option;
    while (keep_looping == 1) {
        init_default_disp_recs();
        first_trip = 1;
        set_cluster_env("");
        if (cluster_list.size() > 0) {
            cluster_name = cluster_list[cluster_index++];
            set_cluster_env(cluster_name.chars());
            if (cluster_index >= cluster_list.size()) keep_looping = 0;
        } else {
            keep_looping = 0;
        }
        if (X_option) {
            dprintfx(CMD_MSG, 1, 140, "===== Cluster %1$s =====\n\n", cluster_name.chars());
            if (option & CVQ_OPT_S) option = CVQ_OPT_PLAIN;
            CvMCluster *queried = local->getRemoteCluster(cluster_name);
            query_main = queried && queried->flagIsSet(CvMCluster::MC_MAIN) ? 1 : 0;
            if (queried) queried->rel_ref("CvCluster::getRemoteCluster");
        }
        CvqOptions &oo = o;
        oo.option = option;
        bool failed = false;
        switch (option) {
            case CVQ_OPT_PLAIN:
            case CVQ_OPT_B:
            case CVQ_OPT_P: {
                int before = get_rc();
                query_cm(q, oo);
                failed = get_rc() != before;
                break;
            }
            case CVQ_OPT_X:
                query_schedds(q, oo);
                break;
            case CVQ_OPT_W:
                workload(q, oo);
                delete q;
                set_cluster_env("");
                finish(get_rc());
            default:
                if (out) out->flush();
                InternalErrors();
        }
        (void)failed;
        q->freeObjs();
        delete q;
        q = nullptr;
        release_status_lines();
        if (keep_looping == 1) {
            q = new_query();
            dprintfx(CMD_PLAIN, "\n\n");
        }
    }
    set_cluster_env("");
    finish(get_rc());
}
