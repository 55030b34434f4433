// Mail to a step's owner when the step ends, is vacated or rejected: the
// decision by the step's notification setting, the recipient and the
// subject (the job's name), and the report of the mail kind.
//
// Reports: the completion report (the step and its program, each
// machine's messages, the dispatch and reject counts, the submission,
// start and end times, the durations and the energy line), the report of
// a step that cannot be restarted (the completion report with the reason
// under the first machine), the not-runnable report (the step's message
// text) and the reject-limit report. The mail of a job submitted on
// another cluster goes back through that cluster (a remote mailer) to its
// submitting user there.
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "cvapi/base/dprintf.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/ScheddStore.h"

namespace {

Task *master_task(LmStep *st) { return schedd_master_task(st); }

// ctime_r ends its text with a newline, so a caller's format such as "Submitted at: %s" needs none
// of its own, and one that adds "\n" leaves a blank line after the time. The fallback is a bare
// newline so that the report line still ends when the time cannot be converted.
string ctime_text(int64_t t) {
    time_t v = static_cast<time_t>(t);
    char buf[64];
    return ctime_r(&v, buf) ? string(buf) : string("\n");
}

// The status is looked up by machine name, not by position. Null comes back when there is no step
// object or the index is out of range, so callers may pass an unchecked index but must test the
// result.
Status *status_of(ScheddStep *step, int i) {
    if (!step->step || i < 0 || i >= step->machineCount()) return nullptr;
    return step->step->machineStatus(step->machines[size_t(i)].chars());
}

void header(ScheddStep *step, Mailer &m) {
    Task *t = master_task(step->step);
    // A step without a master task is reported as interactive, with its id alone, since there is
    // no program or argument list to show.
    if (!t) {
        m.append_line("\nInteractive Corvane Job Step: %s\n", step->stepId.chars());
        return;
    }
    m.append_line("\nCorvane Job Step: %s\n", step->stepId.chars());
    m.append_line("\tExecutable: %s\n", t->executable().chars());
    m.append_line("\tExecutable arguments: %s\n", t->arguments().chars());
}

// Whole seconds of user and system time of the job's processes and of the
// starter, summed over the step's machines.
struct UsageSeconds {
    int64_t jobUser = 0, jobSystem = 0, starterUser = 0, starterSystem = 0;
};

// A machine without a status or without dispatch usage adds nothing, so a step that never reached
// a machine reports zero for all four sums.
UsageSeconds usage_of(ScheddStep *step) {
    UsageSeconds u;
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *s = status_of(step, i);
        DispatchUsage *d = s ? s->dispatchUsage() : nullptr;
        if (!d) continue;
        u.jobUser += d->jobUsage().utime_sec;
        u.jobSystem += d->jobUsage().stime_sec;
        u.starterUser += d->starterUsage().utime_sec;
        u.starterSystem += d->starterUsage().stime_sec;
    }
    return u;
}

}  // namespace

// Decides from the notification setting alone whether a mail of this kind goes out. Kinds 0 and 3
// pass under both Error and Complete, while kinds 1 and 2 need a matching state or a machine
// problem.
int LmDaemon::mailIsDue(int notification, int kind, int state, int completionCode, bool machineProblem) {
    switch (notification) {
        case 0:  // Always
            return 1;
        case 1:  // Error
            // For a completed step just the low seven bits of the code count as an error: 0x0100
            // masks to 0 and sends no mail, 0x0009 masks to 9 and does.
            return kind == 0 || kind == 3 || (state == Step::COMPLETED && (completionCode & 0x7f) != 0) ||
                   state == Step::NOTRUN || machineProblem;
        case 4:  // Complete
            return kind == 0 || kind == 3 || state == Step::COMPLETED || state == Step::NOTRUN ||
                   machineProblem;
        default:  // Start, Never
            return 0;
    }
}

// Returns the address unchanged when it can be used, else an empty string, which sendMail takes as
// the sign to mail the job's owner. An empty address gives the same result without a log line.
string LmDaemon::usableNotifyAddress(const string &stepId, const string &address) {
    const char *a = address.chars();
    if (!a || !*a) return string();
    // A leading '-' could be read as an option by a mail command. Blanks and control characters
    // are refused too, so a list such as "ann bob" falls back to the owner as a whole.
    bool bad = a[0] == '-';
    for (const char *p = a; *p && !bad; ++p) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would be refused as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        bad = c <= ' ' || c == 0x7f;
    }
    if (!bad) return address;
    dprintfx(
        D_ALWAYS,
        "sendMail: Step %s: the notify_user address \"%s\" is not a mail address; the owner is mailed.\n",
        stepId.chars(), a);
    return string();
}

// Splits seconds into days and hh:mm:ss. For 93784, one day leaves 7384, two hours leave 184, and
// the line shows 1 02:03:04.
void LmDaemon::mailFormatTime(Mailer &mailer, const char *label, int seconds) {
    const int days = seconds / 86400;
    int rest = seconds % 86400;
    const int hours = rest / 3600;
    rest %= 3600;
    mailer.append_line("%25s %3d %02d:%02d:%02d\n", label, days, hours, rest / 60, rest % 60);
}

// A negative endState means the step's own state decides the closing line; sendMail passes the
// state it was called with. The extra text is printed just for a step with no machines, because
// otherwise a reason travels in a machine's messages.
void LmDaemon::mailJobCompletion(ScheddStep *step, Mailer &m, const string *extra, int endState) {
    LmStep *st = step->step;
    Job *job = st->job();
    header(step, m);
    for (int i = 0; i < step->machineCount(); ++i) {
        Status *s = status_of(step, i);
        if (!s || s->messageCount() == 0) continue;
        m.append_line("\tState for machine: %s\n", step->machines[size_t(i)].chars());
        for (int j = 0; j < s->messageCount(); ++j) m.append_line("\t%s\n", s->message(j).chars());
    }
    if (extra && step->machineCount() == 0) m.append_line("\t%s\n", extra->chars());
    m.append_line("This job step was dispatched to run %d time(s).\n", st->dispatchCount);
    m.append_line("This job step was rejected by Starter %d time(s).\n", step->rejectCount);
    const int64_t submitted = job ? job->queueDate() : 0;
    m.append_line("Submitted at: %s", ctime_text(submitted).chars());
    if (st->start_time > 0) m.append_line("Started at: %s", ctime_text(st->start_time).chars());
    if (st->state() == Step::REMOVE_PENDING) {
        // In this state the messages field holds the name of whoever canceled the step. It is
        // taken and cleared under the lock, so a later report would find it empty; the copy lets
        // the lock go before the mail text is built.
        st->messagesLock().p();
        const string who = st->messages;
        st->messages = "";
        st->messagesLock().v();
        m.append_line("The job step was canceled by %s at: %s\n", who.chars(),
                      ctime_text(st->completionTime).chars());
    }
    if (st->completionTime > 0) {
        const int end = endState < 0 ? st->state() : endState;
        m.append_line(end == Step::COMPLETED ? "Completed at: %s" : "Exited at: %s",
                      ctime_text(st->completionTime).chars());
        // Real time counts from submission, not from the start, so time spent waiting in the queue
        // is included. Submitted at 1000, started at 1600 and completed at 4600 gives 3600
        // seconds, shown as 0 01:00:00.
        mailFormatTime(m, "Real Time:", static_cast<int>(st->completionTime - submitted));
    }
    const UsageSeconds u = usage_of(step);
    mailFormatTime(m, "Job Step User Time:", static_cast<int>(u.jobUser));
    mailFormatTime(m, "Job Step System Time:", static_cast<int>(u.jobSystem));
    mailFormatTime(m, "Total Job Step Time:", static_cast<int>(u.jobUser + u.jobSystem));
    m.append_text("\n");
    mailFormatTime(m, "Starter User Time:", static_cast<int>(u.starterUser));
    mailFormatTime(m, "Starter System Time:", static_cast<int>(u.starterSystem));
    mailFormatTime(m, "Total Starter Time:", static_cast<int>(u.starterUser + u.starterSystem));
    m.append_text("\n");
    // The figures appear only for this report setting and a consumption above the tiny threshold;
    // a zero reading is shown as N/A.
    if (st->energyReport == 3 && st->energyConsumed > 1e-07)
        m.append_line(" Energy Consumption: %f kWh (Est. consumption in Power Saving Mode: %f kWh)\n",
                      st->energyConsumed, st->energySaving);
    else
        m.append_text(" Energy Consumption: N/A\n");
    m.append_text("\n");
}

void LmDaemon::mailCompleteNonrestartable(ScheddStep *step, Mailer &m, int endState) {
    const string reason("Non restartable completion state.");
    // No machine can carry the reason here, so it is handed over as the extra line.
    if (step->machineCount() == 0) {
        mailJobCompletion(step, m, &reason, endState);
        return;
    }
    LmStep *st = step->step;
    Status *s = status_of(step, 0);
    // The first machine may have no status yet. One is added with the step's exit code so that the
    // reason has a place; an existing status keeps its own exit status.
    if (!s) {
        s = st->addMachineStatus(step->machines[0].chars());
        if (s) s->exitStatus(st->exitCode);
    }
    // This must come before the report, which reads the machine messages. The reason stays in the
    // step's status after the mail is sent.
    if (s) s->setMessage(reason, Status::MSG_ERROR);
    mailJobCompletion(step, m, nullptr, endState);
}

// Unlike the other reports, this one prints no heading for a step without a master task, just the
// message text.
void LmDaemon::mailJobNotRunnable(ScheddStep *step, Mailer &m) {
    LmStep *st = step->step;
    if (Task *t = master_task(st)) {
        m.append_line("\nCorvane Job step: %s\n", step->stepId.chars());
        m.append_line("\tExecutable: %s\n", t->executable().chars());
        m.append_line("\tExecutable arguments: %s\n", t->arguments().chars());
    }
    m.append_text("\n");
    // The text is copied under the lock and left in place, whereas the completion report clears it
    // for a canceled step.
    st->messagesLock().p();
    const string why = st->messages;
    st->messagesLock().v();
    m.append_text(why.chars());
}

void LmDaemon::mailJobMaxRejects(ScheddStep *step, Mailer &m, int state) {
    LmStep *st = step->step;
    // Read once, so the opening sentence and the closing hold line name the same kind of hold.
    const bool system = rejectHoldKind() == 1;
    header(step, m);
    if (state == Step::REMOVED)
        m.append_line("%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                      dprintf_command(), step->stepId.chars(), step->rejectCount);
    else if (system)
        m.append_line("%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                      dprintf_command(), step->stepId.chars(), step->rejectCount);
    else
        m.append_line("%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                      dprintf_command(), step->stepId.chars(), step->rejectCount);
    // The reason comes from the machine at the step's current index. If that index is out of range
    // or the status has no messages, the reason section is left out.
    Status *s = status_of(step, step->machineIndex);
    if (s && s->messageCount() > 0) {
        m.append_line("\nThe reason for the rejection is:\n\t%s", s->message(0).chars());
        for (int j = 1; j < s->messageCount(); ++j) m.append_line("\t%s", s->message(j).chars());
        m.append_text("\n");
    }
    if (state == Step::REMOVED) {
        m.append_line("The job step was canceled at: %s\n", ctime_text(st->completionTime).chars());
        m.append_text("Please resubmit the job.\n");
    } else {
        // A hold is stamped with the time the mail is built, while a cancel uses the step's
        // recorded completion time.
        const string now = ctime_text(static_cast<int64_t>(time(nullptr)));
        m.append_line(system ? "\nThe job step was put on system hold at: %s\n"
                             : "\nThe job step was put on user hold at: %s\n",
                      now.chars());
        m.append_text("Use cvhold to release the job.\n");
    }
    m.append_text("Or contact your System Administrator.\n");
}

// Runs in a fixed order: look for a machine problem, decide whether mail is due, choose recipient
// and mailer, write the report, send. The step object and its step variables must exist, as both
// are used unchecked.
void LmDaemon::sendMail(ScheddStep *step, int kind, int state) {
    LmStep *st = step->step;
    const int code = st->exitCode;
    dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             step->stepId.chars(), kind, state, code);
    bool problem = false;
    for (int i = 0; i < step->machineCount() && !problem; ++i) {
        Status *s = status_of(step, i);
        problem = s && s->messageLevel() > 1;
    }
    StepVars *sv = st->stepVars();
    // Returning here, before any report is built, leaves the step's messages and machine statuses
    // untouched.
    if (!mailIsDue(sv->_notification, kind, state, code, problem)) return;
    Job *job = st->job();
    const string notify = usableNotifyAddress(step->stepId, sv->_notify_user);
    // Without a notify address the owner is mailed on this machine; the
    // second address field stays empty, so the mail program's own sender
    // is used.
    // A job from another cluster goes to its submitting user there.
    ClusterInfo *ci = job ? job->clusterInfo() : nullptr;
    // A job that carries cluster information but was submitted on this cluster still counts as
    // local.
    const bool remote =
        ci && ci->_submitting_cluster.length() > 0 && !isThisMyLocalCluster(ci->_submitting_cluster);
    string user = job ? job->owner() : string();
    std::unique_ptr<LocalMailer> mailer;
    if (remote) {
        dprintfx(D_TESSEL,
                 "(TESSEL) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer "
                 "object for "
                 "cluster %s.\n",
                 user.chars(), ci->_submitting_cluster.chars());
        // The submit host is set through the derived pointer before ownership passes to the
        // unique_ptr. The job cannot be null here, because the cluster information came from it.
        RemoteMailer *rm = new RemoteMailer(ci->_submitting_cluster);
        rm->setSubmitHost(job->submitHost());
        mailer.reset(rm);
    } else {
        mailer.reset(new LocalMailer());
    }
    LocalMailer &m = *mailer;
    // A usable notify address wins over the owner for remote steps as well; the remote mailer only
    // changes the route.
    const string to = notify.length() ? notify : user;
    m.initialize(to, "", job ? job->name() : step->stepId);
    // A kind not listed adds no report text, yet the mail is still sent with its recipient and
    // subject.
    switch (kind) {
        case 1:
            mailJobCompletion(step, m, nullptr, state);
            break;
        case 0:
            mailCompleteNonrestartable(step, m, state);
            break;
        case 2:
            mailJobNotRunnable(step, m);
            break;
        case 3:
            mailJobMaxRejects(step, m, state);
            break;
        default:
            break;
    }
    m.send();
}
