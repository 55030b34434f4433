// Helpers shared by the step queues (Queues*.cpp) and the limits on queued
// steps (Limits.cpp): fatal checks, rescan stamps, the running amounts, the
// interim machine bookkeeping of a step, job attributes, and the moves
// between a step's user-class and group-class queues.
#include <sys/time.h>

#include <cctype>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cm/core/Queues.h"
#include "cm/core/CoreTransactions.h"
#include "cm/core/cm.h"
#include "cm/model/AuxClassRec.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"

namespace cm_queues {

// Formats the caller's text first, then hands it to cvexcept with the place of the call. The
// function is declared noreturn, so callers such as take_from_class_queued have no recovery path
// after it and rely on cvexcept not coming back.
void fatal(const char *file, int line, const char *fmt, ...) {
    string msg;
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    // Bounded by the buffer: a message longer than 1023 characters is cut, not overrun.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    msg = buf;
    // The finished text goes in as a %s argument, so a percent sign inside a step name is not read
    // as a format again.
    cvexcept("%s, file %s, line %d\n", msg.chars(), file, line);
}

double rescan_stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Without a cm object the start counts as 0, and the stamp is then measured from the epoch.
    const time_t start = cm::thecm != nullptr ? cm::thecm->startTime() : 0;
    // The seconds are subtracted as integers before the conversion to double. With a start of 1000
    // s and a time of 1002 s plus 250000 us the stamp is 2250000.
    return static_cast<double>(now.tv_sec - start) * 1000000.0 + static_cast<double>(now.tv_usec);
}

void mark_for_rescan(cmStep *step) {
    // The bit is or-ed in so that other class flags survive. A step without a class record still
    // gets its rescan time.
    if (step->_class_rec != nullptr) step->_class_rec->flags |= ClassRec::CLASS_RESCAN;
    step->_rescan_time = rescan_stamp();
}

// Each holder is tested on its own, and a missing one is skipped. A raise and its later lower must
// therefore see the same machine and records on the step, or one amount stays off by one.
void raise_running_amounts(cmStep *step) {
    if (cmMachine *m = step->scheddMachine()) m->steps_scheduled.increaseReal(1);
    if (step->_user_rec != nullptr) step->_user_rec->steps_running.increaseReal(1);
    if (step->_group_rec != nullptr) step->_group_rec->steps_running.increaseReal(1);
    if (step->_class_rec != nullptr) step->_class_rec->steps_running.increaseReal(1);
}

// Nothing here checks that the step was raised before; the caller decides that, as
// enqueue_step_completed does with the previous state REMOVE_PENDING.
void lower_running_amounts(cmStep *step) {
    if (cmMachine *m = step->scheddMachine()) m->steps_scheduled.decreaseReal(1);
    if (step->_user_rec != nullptr) step->_user_rec->steps_running.decreaseReal(1);
    if (step->_group_rec != nullptr) step->_group_rec->steps_running.decreaseReal(1);
    if (step->_class_rec != nullptr) step->_class_rec->steps_running.decreaseReal(1);
}

bool backfill_scheduler() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::BACKFILL;
}

bool hold_and_defer_scheduler() {
    return cm::thecm != nullptr && cm::thecm->scheduler() != nullptr &&
           cm::thecm->scheduler()->kind() == Scheduler::HOLD_AND_DEFER;
}

bool wait_queue_step(const cmStep *step) {
    // Both ids must be empty: a step that has only requested a reservation already counts as tied
    // to it, unless the binding is 8.
    return (step->_requested_reservation_id.empty() && step->_reservation_id.empty()) ||
           step->_reservation_binding == 8;
}

// ---- machines ----------------------------------------------------------

bool holds_machines(cmStep *step) { return step->machineListCount() > 0; }

// ---- job attributes ------------------------------------------------------
namespace {

// is_int says which of the two values is meaningful; the readers refuse an attribute of the other
// kind instead of converting it.
struct Attribute {
    bool is_int = false;
    int i = 0;
    std::string text;
};

std::string lower(const char *s) {
    std::string out(s != nullptr ? s : "");
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can give.
    for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Writers hold the "Update Queues lock"; readers (dependency tests of the
// admission passes) may not, so the table has a lock of its own.
std::mutex attributes_mutex;
// Job id, then lowered attribute name. The key is the id text and not the job pointer, so an entry
// stays until forget_job_attributes erases it.
std::unordered_map<std::string, std::map<std::string, Attribute>> attributes;

// Numbers and texts share one name space: storing "Step1" as a text replaces a number stored as
// "step1".
void store(cmJob *job, const char *name, const Attribute &a) {
    if (job == nullptr || name == nullptr) return;
    std::lock_guard<std::mutex> g(attributes_mutex);
    attributes[job->id().chars()][lower(name)] = a;
}

bool lookup(cmJob *job, const char *name, Attribute &a) {
    if (job == nullptr || name == nullptr) return false;
    std::lock_guard<std::mutex> g(attributes_mutex);
    // Uses find rather than the index operator, so that asking about an unknown job does not leave
    // an empty entry behind.
    auto j = attributes.find(job->id().chars());
    if (j == attributes.end()) return false;
    auto e = j->second.find(lower(name));
    if (e == j->second.end()) return false;
    // Copied out while the lock is held, so a later store or erase cannot change what the caller
    // reads.
    a = e->second;
    return true;
}

}  // namespace

void set_job_attribute(cmJob *job, const char *name, int value) {
    Attribute a;
    a.is_int = true;
    a.i = value;
    store(job, name, a);
}

void set_job_attribute(cmJob *job, const char *name, const char *value) {
    Attribute a;
    // A null text is kept as an empty one: the attribute then exists, and job_attribute_text
    // returns 1 for it.
    a.text = value != nullptr ? value : "";
    store(job, name, a);
}

void forget_job_attributes(cmJob *job) {
    if (job == nullptr) return;
    std::lock_guard<std::mutex> g(attributes_mutex);
    // Erasing an unknown id does nothing. A store after this call would create the job's entry
    // anew.
    attributes.erase(job->id().chars());
}

// When the name is unknown or holds a text, the result is 0 and *value keeps what it had.
int job_attribute_int(cmJob *job, const char *name, int *value) {
    Attribute a;
    if (!lookup(job, name, a) || !a.is_int) return 0;
    if (value != nullptr) *value = a.i;
    return 1;
}

int job_attribute_text(cmJob *job, const char *name, string *value) {
    Attribute a;
    if (!lookup(job, name, a) || a.is_int) return 0;
    if (value != nullptr) *value = a.text.c_str();
    return 1;
}

// ---- user-class and group-class queues ----------------------------------

void take_from_class_queued(cmStep *step) {
    // A missing record is treated like a failed removal. This function adjusts no queued count
    // itself; callers follow it with add_to_user or unqueue_step where the counts must change.
    if (step->_uclass_rec == nullptr || !step->_uclass_rec->queued_queue.remove(step))
        CM_QUEUE_FATAL("Step %s not in user class queue.", step->id().chars());
    if (step->_gclass_rec == nullptr || !step->_gclass_rec->queued_queue.remove(step))
        CM_QUEUE_FATAL("Step %s not in group class queue.", step->id().chars());
}

void take_from_class_not_queued(cmStep *step) {
    if (step->_uclass_rec == nullptr || !step->_uclass_rec->not_queued_queue.remove(step))
        CM_QUEUE_FATAL("Step %s not in user class not queued queue.", step->id().chars());
    if (step->_gclass_rec == nullptr || !step->_gclass_rec->not_queued_queue.remove(step))
        CM_QUEUE_FATAL("Step %s not in group class not queued queue.", step->id().chars());
    // Can run for every step taken out here, since it returns at once unless the step carries the
    // counted mark.
    uncount_dependent(step);
}

void uncount_dependent(cmStep *step) {
    if (!step->testCmFlag(cmStep::CM_COUNTED_DEPENDENT)) return;
    // Clearing the mark first makes a second call harmless: the counts are taken back once per
    // marking, even when several paths reach this function for the same step.
    step->clearCmFlag(cmStep::CM_COUNTED_DEPENDENT);
    if (UserRec *u = step->_user_rec) {
        // An open dependent step sits in both counts, so both go down together: 5 queued with 2
        // dependent become 4 and 1.
        u->steps_queued -= 1;
        dprintfx(D_QUEUE, "user %s steps_queued decremented to %d.\n", u->name(), u->steps_queued);
        u->dependent_steps_queued -= 1;
        dprintfx(D_QUEUE, "user %s dependent_steps_queued decremented to %d.\n", u->name(),
                 u->dependent_steps_queued);
    }
    if (GroupRec *g = step->_group_rec) {
        g->steps_queued -= 1;
        dprintfx(D_QUEUE, "group %s steps_queued decremented to %d.\n", g->name(), g->steps_queued);
        g->dependent_steps_queued -= 1;
        dprintfx(D_QUEUE, "group %s dependent_steps_queued decremented to %d.\n", g->name(),
                 g->dependent_steps_queued);
    }
    if (step->_uclass_rec != nullptr) {
        step->_uclass_rec->decrementStepsQueued();
        step->_uclass_rec->decrementDependentStepsQueued();
    }
}

// The reverse of take_from_class_not_queued for the queues alone: it sets no counted mark and
// raises no count. A step already present, or one lacking either record, ends the process.
void put_into_class_not_queued(cmStep *step) {
    if (step->_uclass_rec == nullptr || !step->_uclass_rec->not_queued_queue.insert(step))
        CM_QUEUE_FATAL("Step %s already in user class not queued queue.", step->id().chars());
    if (step->_gclass_rec == nullptr || !step->_gclass_rec->not_queued_queue.insert(step))
        CM_QUEUE_FATAL("Step %s already in group class not queued queue.", step->id().chars());
}

// ---- orders and messages --------------------------------------------------

void send_job_not_run(cmStep *step) {
    cmMachine *schedd = step->scheddMachine();
    // With no machine to send to, the order is logged and dropped; nothing is kept for a later
    // try.
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd for step %s\n", "JobNotRun", step->id().chars());
        return;
    }
    schedd->queueSchedd(new JobNotRunCommand(step));
}

// Adds the text as it is, with no separator, so callers must supply any line break between
// messages.
void append_step_message(cmStep *step, const string &text) { step->_schedule_messages += text; }

}  // namespace cm_queues
