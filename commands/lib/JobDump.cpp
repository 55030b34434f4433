/*
 * Renders a job and all that hangs from it as labelled text lines, for comparing or reading what a
 * submission built. Control runs top down: print_job walks the steps, print_step the adapter
 * requirements, step variables and nodes, print_node the tasks, and each block function writes to
 * the stream it is handed. The small helpers in the unnamed namespace fix the line layout and turn
 * numeric codes into words through tables indexed by the code. Nothing in the job is changed; the
 * adapter requirements made from raw network statements are temporary and are freed after
 * printing. The overload without a stream collects the text in memory and then writes it through
 * stdio.
 */
#include "commands/lib/JobDump.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <utility>

#include "cvapi/base/Printer.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace {

// setw holds for the next item only, while std::left stays set on the stream. A longer name is not
// cut: "Job::number" (11 characters) gets 15 blanks before the colon, but
// "StepVars::restart_from_ckpt" (27) pushes its colon one column to the right.
std::ostream &label(std::ostream &out, const char *name) {
    return out << std::left << std::setw(26) << name << ":";
}

// Object pointers convert to this overload and print as addresses, so the same object can be
// recognised in different blocks. A plain char pointer would land here too, since a pointer
// conversion beats a user-defined one to string; C text must therefore go through text_line.
void line(std::ostream &out, const char *name, const void *address) { label(out, name) << address << "\n"; }

// Takes int fields by widening. A constant zero has to be written 0LL: a bare 0 fits the pointer
// overload equally well and the call would be ambiguous.
void line(std::ostream &out, const char *name, long long value) { label(out, name) << value << "\n"; }

void line(std::ostream &out, const char *name, const string &text) {
    label(out, name) << text.chars() << "\n";
}

// `text` must not be null, as streaming a null char pointer is undefined. Callers turn a missing
// text into "" first.
void text_line(std::ostream &out, const char *name, const char *text) { label(out, name) << text << "\n"; }

// ctime's text ends with its own newline.
void time_line(std::ostream &out, const char *name, long long seconds) {
    // A zero is not treated as "no time": it prints as the epoch in the local time zone, which is
    // what the dump shows for a job not yet completed.
    time_t t = static_cast<time_t>(seconds);
    char buf[64];
    const char *text = ctime_r(&t, buf);
    // ctime_r answers null when the year cannot be represented; the bare newline then keeps the
    // line terminated, with an empty value.
    label(out, name) << (text ? text : "\n");
}

// The blank after TRUE makes both words five characters wide; it is part of the output.
void yes_no(std::ostream &out, const char *name, bool yes) { text_line(out, name, yes ? "TRUE " : "FALSE"); }

// One yes/no line per label: TRUE for the one whose code is `value`.
void is_lines(std::ostream &out, std::initializer_list<std::pair<const char *, int>> labels, int value) {
    // A value that matches no code gives FALSE on every line rather than an error.
    for (const auto &l : labels) yes_no(out, l.first, l.second == value);
}

// Codes come straight from the job, so both ends of the range are checked; an unknown code becomes
// an empty text. With the three comm levels, 2 gives "HIGH" and 3 gives "".
const char *named(const char *const *names, int count, int value) {
    return value >= 0 && value < count ? names[value] : "";
}

// N is deduced from the array itself, so the bound follows a table when a row is added. It needs a
// real array; a pointer to names would not compile.
template <int N>
void name_line(std::ostream &out, const char *name, const char *const (&names)[N], int value) {
    text_line(out, name, named(names, N, value));
}

void limit_line(std::ostream &out, const char *name, long long soft, long long hard) {
    label(out, name) << " S = " << soft << "  H = " << hard << "\n";
}

void limit_line(std::ostream &out, const char *name, const CvLimit &l) {
    limit_line(out, name, l.soft(), l.hard());
}

// The same banner opens and closes a block, so an inner block sits between the two copies of its
// parent's banner.
const char kJob[] = "---------- print_job        ----------\n";
const char kCred[] = "---------- print_credential ----------\n";
const char kEnv[] = "---------- print_environment ---------\n";
const char kList[] = "---------- print_steplist   ----------\n";
const char kStep[] = "---------- print_step       ----------\n";
const char kAdapter[] = "---------- print_adapter    ----------\n";
const char kVars[] = "---------- print_stepvars   ----------\n";
const char kEnvRef[] = "---------- print_envref     ----------\n";
const char kNode[] = "---------- print_node       ----------\n";
const char kTask[] = "---------- print_task       ----------\n";
const char kTaskVars[] = "---------- print_taskvars   ----------\n";

// The cast gives null for a step that is not a JobStep, and for a null step. Callers must be ready
// for no step variables at all.
StepVars *vars_of(Step *step) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    return js ? js->stepVars() : nullptr;
}

// The environment entries of a step, null when it keeps none.
const Vector<string> *environment_of(Step *step) {
    StepVars *sv = vars_of(step);
    return sv && sv->_environment.size() > 0 ? &sv->_environment : nullptr;
}

// "/usr/bin/ls" gives "ls", a name without a slash is given back whole, and a path ending in a
// slash gives an empty text.
std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/usr/bin/ls" gives "/usr/bin" and "ls" gives an empty text. A file directly under the root
// needs its own case, since cutting at position 0 would lose the "/".
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// A null credential is accepted: its address line and the two fixed null lines are still printed,
// the four identity lines are left out.
int print_credential(Credential *c, std::ostream &out) {
    out << kCred;
    line(out, "Credential::", c);
    if (c) {
        line(out, "Credential::uname", c->userName());
        // Printed as unsigned so that a very large id does not come out negative.
        label(out, "Credential::uid") << static_cast<unsigned>(c->uid()) << "\n";
        line(out, "Credential::gname", c->groupName());
        label(out, "Credential::gid") << static_cast<unsigned>(c->gid()) << "\n";
    }
    // This system keeps neither AFS tokens nor DCE environments.
    line(out, "Credential::afsToken", static_cast<const void *>(nullptr));
    line(out, "Credential::dce_env", static_cast<const void *>(nullptr));
    out << kCred;
    return 0;
}

// Gives one address per step, null for a step without entries; the entries themselves are printed
// by print_stepvars.
int print_environment(Job *job, std::ostream &out) {
    out << kEnv;
    // Left unset because getFirstStep starts the walk and sets the cursor; getNextStep must not be
    // called before it.
    UiLink<Step> *cur;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        line(out, "Job::Environment", static_cast<const void *>(environment_of(s)));
    out << kEnv;
    return 0;
}

int print_steplist(Job *job, std::ostream &out) {
    out << kList;
    // The job holds its steps itself, so the address shown for the step list is the job's.
    line(out, "StepList::", static_cast<const void *>(job));
    line(out, "StepList::stepCount", job->stepCount());
    // Steps run in file order unless a dependency says otherwise.
    yes_no(out, "StepList::isIndependent(T)", false);
    yes_no(out, "StepList::isSequential(F)", true);
    UiLink<Step> *cur;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) line(out, "StepList::jobstep", s);
    out << kList;
    return 0;
}

int print_adapter_requirements(AdapterReq *req, std::ostream &out) {
    static const char *const sharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
    static const char *const subsystem[] = {"IP", "US"};
    static const char *const level[] = {"LOW", "AVERAGE", "HIGH"};
    out << kAdapter;
    line(out, "AdapterReq::", req);
    text_line(out, "AdapterReq::name", req->networkName() ? req->networkName() : "");
    line(out, "AdapterReq::comm", req->protocol());
    // An index into `sharing`: 2 for NOT_SHARED and 0 for any other value. Row 1 is thus not
    // reached, and the isSTEP_SHARED line reads FALSE.
    const int share = req->sharing() == AdapterReq::NOT_SHARED ? 2 : 0;
    name_line(out, "AdapterReq::sharing", sharing, share);
    yes_no(out, "AdapterReq::isSHARED", share == 0);
    yes_no(out, "AdapterReq::isSTEP_SHARED", share == 1);
    yes_no(out, "AdapterReq::isNOT_SHARED", share == 2);
    // The mode and the comm level index their tables directly, so the order of the rows must match
    // the numeric codes.
    name_line(out, "AdapterReq::subsystem", subsystem, req->mode());
    yes_no(out, "AdapterReq::isIP", req->mode() == AdapterReq::MODE_IP);
    // Written without yes_no on purpose of layout: TRUE has no trailing blank on this one line.
    text_line(out, "AdapterReq::isUS", req->mode() == AdapterReq::MODE_US ? "TRUE" : "FALSE");
    name_line(out, "AdapterReq::comm_level", level, req->commLevel());
    line(out, "AdapterReq::instances", req->instances());
    out << kAdapter;
    return 0;
}

int print_stepvars(StepVars *sv, std::ostream &out) {
    // Row n of these three tables is the name of code n. A new name must go in at its code's
    // position, otherwise the later codes are reported under the wrong words.
    static const char *const checkpoint[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                             "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
    static const char *const hold[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
    static const char *const notification[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                               "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
    out << kVars;
    line(out, "StepVars::", sv);
    line(out, "StepVars::disk", static_cast<long long>(sv->_disk));
    line(out, "StepVars::imageSize", static_cast<long long>(sv->_image_size));
    line(out, "StepVars::userPriority", sv->_user_priority);
    line(out, "StepVars::account", sv->_account);
    line(out, "StepVars::comment", sv->_comment);
    line(out, "StepVars::group", sv->_group);
    line(out, "StepVars::jobClass", sv->_step_class);
    line(out, "StepVars::shell", sv->_shell);
    line(out, "StepVars::initialDir", sv->_iwd);
    line(out, "StepVars::inputFile", sv->_input);
    line(out, "StepVars::outputFile", sv->_output);
    line(out, "StepVars::errorFile", sv->_error);
    time_line(out, "Stepvars::startdate", sv->_start_date);
    name_line(out, "StepVars::checkpoint", checkpoint, sv->_checkpoint);
    line(out, "StepVars::ckptDir", sv->seldom()._ckpt_dir);
    line(out, "StepVars::ckptExecuteDir", sv->seldom()._ckpt_execute_dir);
    // A directory in the step comes from its job command file.
    text_line(out, "StepVars::ckptExecDirSrc",
              sv->seldom()._ckpt_execute_dir.empty() ? "NOT_SET" : "FROM_JOB");
    line(out, "StepVars::ckptFile", sv->seldom()._ckpt_file);
    // One word holds three restart answers: 0x1 restart, 0x2 from a checkpoint, 0x4 on the same
    // nodes. A value of 5 prints TRUE for restart and for the same nodes, FALSE for the
    // checkpoint.
    const int restart = sv->_flags;
    yes_no(out, "StepVars::restart_from_ckpt", (restart & 0x2) != 0);
    yes_no(out, "StepVars::restart_on_same_nodes", (restart & 0x4) != 0);
    name_line(out, "StepVars::hold", hold, sv->_hold_type);
    name_line(out, "StepVars::notification", notification, sv->_notification);
    line(out, "StepVars::notifyUser", sv->_notify_user);
    yes_no(out, "StepVars::restart", (restart & 0x1) != 0);
    line(out, "StepVars::cluster_option", sv->seldom()._cluster_option);
    limit_line(out, "StepVars::ckptTimeLimit", sv->_ckpt_time_limit);
    limit_line(out, "StepVars::coreLimit", sv->_core_limit);
    limit_line(out, "StepVars::cpuLimit", sv->_cpu_limit);
    limit_line(out, "StepVars::dataLimit", sv->_data_limit);
    limit_line(out, "StepVars::asLimit", sv->_as_limit);
    limit_line(out, "StepVars::nprocLimit", sv->_nproc_limit);
    limit_line(out, "StepVars::memlockLimit", sv->_memlock_limit);
    limit_line(out, "StepVars::locksLimit", sv->_locks_limit);
    limit_line(out, "StepVars::nofileLimit", sv->_nofile_limit);
    limit_line(out, "StepVars::fileLimit", sv->_file_limit);
    limit_line(out, "StepVars::rssLimit", sv->_rss_limit);
    limit_line(out, "StepVars::stackLimit", sv->_stack_limit);
    limit_line(out, "StepVars::stepCpuLimit", sv->_job_cpu_limit);
    limit_line(out, "StepVars::wallClockLimit", sv->_wall_clock_limit);
    text_line(out, "StepVars::machine_order", "MACHPRIO");
    // 0 and 1 are codes here, not counts; any other value is printed as the number itself.
    if (sv->_blocking == 0)
        text_line(out, "StepVars::blocking", "UNSPECIFIED");
    else if (sv->_blocking == 1)
        text_line(out, "StepVars::blocking", "UNLIMITED");
    else
        line(out, "StepVars::blocking", sv->_blocking);
    line(out, "StepVars::vqRequirements", sv->seldom()._vq_requirements);
    out << kEnvRef;
    const Vector<string> *env = sv->_environment.size() > 0 ? &sv->_environment : nullptr;
    // This is the address of the member, so it is set even for an empty environment; the next line
    // shows null in that case and no entries follow.
    line(out, "StepVars::EnvRef", static_cast<const void *>(&sv->_environment));
    line(out, "EnvRef::Vector<string>", static_cast<const void *>(env));
    if (env)
        for (int i = 0; i < env->size(); ++i) out << "EnvRef::" << (*env)[i].chars() << "\n";
    out << kEnvRef;
    out << kVars;
    return 0;
}

int print_taskvars(Task *task, std::ostream &out) {
    const std::string exe = task->executable().chars();
    // Kept in named locals because the c_str() pointers below are used for both groups of lines.
    const std::string base = base_of(exe), dir = dir_of(exe);
    out << kTaskVars;
    line(out, "TaskVars::", task);
    line(out, "TaskVars::executable", task->executable());
    line(out, "TaskVars::execArgs", task->arguments());
    text_line(out, "TaskVars::execBase", base.c_str());
    text_line(out, "TaskVars::execPath", dir.c_str());
    line(out, "TaskVars::taskExec..", task->executable());
    line(out, "TaskVars::taskExecArgs", task->arguments());
    text_line(out, "TaskVars::taskExecBase", base.c_str());
    text_line(out, "TaskVars::taskExecPath", dir.c_str());
    line(out, "TaskVars::execSize", 0LL);
    out << kTaskVars;
    return 0;
}

// Without knowledge of the step, a task that is not a master shows as UNSPECIFIED.
int print_task(Task *task, std::ostream &out) { return print_task(task, false, out); }

// The master test comes first, so a master stays MASTER in a parallel step as well. Another task
// gets kind 2, PARALLEL, if the step is parallel and kind 0, UNSPECIFIED, if it is not.
int print_task(Task *task, bool parallel_step, std::ostream &out) {
    static const char *const type[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
    // The tasks of a parallel step beside its master are its parallel ones.
    const int kind = task->task_type() == Task::TASK_MASTER ? 1 : parallel_step ? 2 : 0;
    out << kTask;
    line(out, "Task::", task);
    yes_no(out, "Task::isMaster", kind == 1);
    name_line(out, "Task::parallelType", type, kind);
    line(out, "Task::numTasks", task->num_tasks());
    print_taskvars(task, out);
    out << kTask;
    return 0;
}

// `sv` may be null; the preferences and requirements then print as empty.
int print_node(Node *node, StepVars *sv, std::ostream &out) {
    static const string none;
    out << kNode;
    line(out, "Node::", node);
    line(out, "Node::name", node->name());
    line(out, "Node::minInstances", node->minInstances());
    line(out, "Node::maxInstances", node->maxInstances());
    // A node's requirements and preferences are the step's.
    line(out, "Node::preferences", sv ? sv->_preferences.get() : none);
    line(out, "Node::requirements", sv ? sv->_requirements : none);
    line(out, "Node::taskCount", node->taskCount());
    UiLink<Task> *cur;
    // Step type 1 is the PARALLEL row of print_step's mode table. A node without a step counts as
    // not parallel.
    const bool parallel = node->step() && node->step()->stepType() == 1;
    for (Task *t = node->getFirstTask(cur); t; t = node->getNextTask(cur)) print_task(t, parallel, out);
    out << kNode;
    return 0;
}

// Works for a step without step variables too: the texts print empty, the numbers 0, and the step
// variables block is left out.
int print_step(Step *step, std::ostream &out) {
    static const char *const mode[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "VELQUON"};
    static const char *const sharing[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED",
                                          "SLICE_NOT_SHARED"};
    static const string none;
    StepVars *sv = vars_of(step);
    const int m = step->stepType();
    // node_usage: not_shared (3) and slice_not_shared (4) are their own
    // sharing modes; not given or shared is SHARED.
    const JobStep *js = dynamic_cast<JobStep *>(step);
    const int usage = js ? js->_exclusive_use_kind : 0;
    // The usage code is kept only where it is also the row wanted: 3 gives NOT_SHARED and 4
    // SLICE_NOT_SHARED, while 0, 1 and 2 all end as 0, SHARED.
    const int share = usage == 3 || usage == 4 ? usage : 0;
    out << kStep;
    line(out, "Step::", step);
    line(out, "Step::name", step->name());
    line(out, "Step::number", step->number());
    name_line(out, "Step::mode", mode, m);
    is_lines(out,
             {{"Step::isSerial", 0},
              {"Step::isParallel", 1},
              {"Step::isVelQuon", 4},
              {"Step::isPVM", 2},
              {"Step::isNQS", 3}},
             m);
    line(out, "Step::dependency", sv ? sv->_dependency.get() : none);
    line(out, "Step::prio - JCL", sv ? sv->_user_priority : 0);
    // The system priorities are the negotiator's; a submitted step has none.
    line(out, "Step::userSysprio", 0LL);
    line(out, "Step::groupSysprio", 0LL);
    line(out, "Step::classSysprio", 0LL);
    line(out, "Step::sysprio", 0LL);
    line(out, "Step::tracker", step->tracker());
    line(out, "Step::trackerArgs", step->trackerArgs());
    line(out, "Step::umask", step->umaskText());
    name_line(out, "Step::sharing", sharing, share);
    is_lines(out,
             {{"Step::isShared", 0},
              {"Step::isSharedStep", 1},
              {"Step::isNotSharedStep", 2},
              {"Step::isNotShared", 3},
              {"Step::isSliceNotShared", 4}},
             share);
    out << "\n";
    // The hold keyword's kinds: 1 user, 2 system, 3 both.
    int flags = 0;
    const int hold = sv ? sv->_hold_type : 0;
    // Kind 3 passes both tests, so flags becomes 0x8 | 0x10 = 0x18 and two flag lines are printed.
    if (hold == 2 || hold == 3) flags |= 0x8;
    if (hold == 1 || hold == 3) flags |= 0x10;
    if (sv && sv->seldom()._bulkxfer) flags |= 0x1000;
    // The row order decides the order of the lines: a step with both holds shows SYSTEM_HOLD
    // before USER_HOLD.
    static const struct {
        int bit;
        const char *name;
    } bits[] = {{0x8, "SYSTEM_HOLD"},
                {0x10, "USER_HOLD"},
                {0x1000, "BULKXFER"},
                {0x10000, "IMMEDIATE"},
                {0x20000, "NO_ALLOCATE"}};
    for (const auto &b : bits)
        if (flags & b.bit) text_line(out, "Step::flags()", b.name);
    out << "\n";
    // next() both starts and continues this walk, so the cursor has to begin as null, unlike the
    // cursors that a getFirst call sets.
    UiLink<AdapterReq> *acur = nullptr;
    for (AdapterReq *a = step->adapterReqs().next(acur); a; a = step->adapterReqs().next(acur))
        print_adapter_requirements(a, out);
    // A step just read from its job command file keeps its network
    // statements as written; the requirements they make are shown.
    if (step->adapterReqs().count() == 0 && sv)
        for (int i = 0; i < sv->seldom()._network.size(); ++i) {
            AdapterReq *a = AdapterReq::fromNetworkStatement(sv->seldom()._network[i]);
            // A statement that yields no requirement is passed over without a line.
            if (!a) continue;
            print_adapter_requirements(a, out);
            // The requirement belongs to this loop, not to the step, so it is freed once printed.
            delete a;
        }
    if (sv) print_stepvars(sv, out);
    line(out, "Step::nodeCount", step->nodeCount());
    UiLink<Node> *ncur;
    for (Node *n = step->getFirstNode(ncur); n; n = step->getNextNode(ncur)) print_node(n, sv, out);
    out << kStep;
    return 0;
}

void print_job(Job *job, std::ostream &out) {
    out << kJob;
    line(out, "Job::", job);
    line(out, "Job::number", job->number());
    line(out, "Job::name()", job->name());
    line(out, "Job::scheddHost", job->scheddHost());
    line(out, "Job::submitHost", job->submitHost());
    time_line(out, "Job::queued", job->queueDate());
    // A job that was just submitted has not completed.
    time_line(out, "Job::completed", 0LL);
    // Kind 0 is batch and 1 interactive; any other kind shows FALSE on both lines.
    yes_no(out, "Job::isBatch", job->kind() == 0);
    yes_no(out, "Job::isInteractive", job->kind() == 1);
    print_credential(job->credential(), out);
    print_environment(job, out);
    print_steplist(job, out);
    line(out, "Job::stepCount", job->stepCount());
    UiLink<Step> *cur;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) print_step(s, out);
    out << kJob;
}

void print_job(Job *job) {
    Printer *p = Printer::getDefPrinter();
    // Done before any text is made; with no default printer the dump goes on without the catalog.
    if (p) p->catalog("corv.cat", "cvparse", 0);
    // Through stdio, as the command's other output: the standard streams
    // of <iostream> would cost every command's start their set-up.
    std::ostringstream out;
    print_job(job, out);
    const std::string text = out.str();
    // Written by length in one piece, after the whole dump has been built. The flush hands it on
    // before the command goes on to other output.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}
