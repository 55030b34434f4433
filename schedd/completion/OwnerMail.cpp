// Mail to a step's owner when the step ends, is vacated or rejected: the
// decision by the step's notification setting, the recipient and the
// subject (the job's name), and the report of the mail kind.
//
// The reports are short: the step and its program, then one line that
// tells what happened (completed or exited, cannot run, the reject
// limit). Jobs submitted on another cluster are mailed here as well: the
// cluster's mail route is not kept by this daemon.
#include <cstring>
#include <ctime>

#include "cvapi/base/dprintf.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/core/LmDaemon.h"

namespace {

// The step's master task: the task marked master, else the first task.
Task *master_task(LmStep *st) {
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->getFirstNode(nc); n != nullptr; n = st->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) return t;
            if (!first) first = t;
        }
    }
    return first;
}

string ctime_text(int64_t t) {
    time_t v = static_cast<time_t>(t);
    char buf[64];
    return ctime_r(&v, buf) ? string(buf) : string("\n");
}

void header(ScheddStep *step, Mailer &m) {
    Task *t = master_task(step->step);
    if (!t) {
        m.append_line("\nInteractive Corvane Job Step: %s\n", step->stepId.chars());
        return;
    }
    m.append_line("\nCorvane Job Step: %s\n", step->stepId.chars());
    m.append_line("\tExecutable: %s\n", t->executable().chars());
    m.append_line("\tExecutable arguments: %s\n", t->arguments().chars());
}

}  // namespace

int LmDaemon::mailIsDue(int notification, int kind, int state, int completionCode, bool machineProblem) {
    switch (notification) {
        case 0:  // Always
            return 1;
        case 1:  // Error
            return kind == 0 || kind == 3 || (state == Step::COMPLETED && (completionCode & 0x7f) != 0) ||
                   state == Step::NOTRUN || machineProblem;
        case 4:  // Complete
            return kind == 0 || kind == 3 || state == Step::COMPLETED || state == Step::NOTRUN || machineProblem;
        default:  // Start, Never
            return 0;
    }
}

void LmDaemon::sendMail(ScheddStep *step, int kind, int state) {
    LmStep *st = step->step;
    const int code = st->exitCode;
    dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             step->stepId.chars(), kind, state, code);
    bool problem = false;
    for (int i = 0; i < step->machineCount() && !problem; ++i) {
        Status *s = st->machineStatus(step->machines[size_t(i)].chars());
        problem = s && s->messageLevel() > 1;
    }
    StepVars *sv = st->stepVars();
    if (!mailIsDue(sv->_notification, kind, state, code, problem)) return;
    Job *job = st->job();
    const string &to = sv->_notify_user.length() ? sv->_notify_user : (job ? job->owner() : string());
    LocalMailer m;
    m.initialize(to, "", job ? job->name() : step->stepId);
    switch (kind) {
        case 0:
        case 1:
            header(step, m);
            if (st->completionTime > 0)
                m.append_line(state == Step::COMPLETED ? "Completed at: %s" : "Exited at: %s",
                              ctime_text(st->completionTime).chars());
            break;
        case 2: {
            header(step, m);
            st->messagesLock.p();
            const string why = st->messages;
            st->messagesLock.v();
            m.append_text("\n");
            m.append_text(why.chars());
            break;
        }
        case 3:
            header(step, m);
            if (state == Step::REMOVED)
                m.append_line("%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                              dprintf_command(), step->stepId.chars(), step->rejectCount);
            else if (rejectHoldKind() == 1)
                m.append_line("%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                              dprintf_command(), step->stepId.chars(), step->rejectCount);
            else
                m.append_line("%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                              dprintf_command(), step->stepId.chars(), step->rejectCount);
            break;
        default:
            break;
    }
    m.send();
}
