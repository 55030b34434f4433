// The execution daemon's job step: fields, states, files, save and
// restore (see StartdStep.h).
#include "startd/step/StartdStep.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/files/UsageFile.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/threads/Event.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"

Step *StartdStep::createStartdStep() { return new StartdStep(0); }

// A new step has neither status nor files; initialize (a start order) or reconstruct (a status
// file) attaches them. The -1 in primaryNode means not decided yet, which isPrimaryNode settles on
// its first call.
StartdStep::StartdStep(int flags)
    : StarterPid(0),
      State(STARTD_JOB_NEW),
      Flags(flags),
      StateTimer(0),
      cpuHardLimit(-1),
      cpuSoftLimit(-1),
      startEventTime(0),
      ownerUid(-1),
      stopped(0),
      skipWindows(0),
      stopPending(0),
      starterQueue(nullptr),
      status(nullptr),
      statusFile(nullptr),
      dispatchUsage(nullptr),
      savedUsage(nullptr),
      taskCount(0),
      runningReports(0),
      ckptRecord22(0),
      ckptRecord21(0),
      ckptInProgress(0),
      ckptStart(0),
      ckptIntervalStarted(0),
      primaryNode(-1),
      statusLock(1, 0),
      resumeResult(RC_OK),
      stopResult(RC_OK),
      preemptPending(0),
      stopCount(0),
      childCount(0),
      hierLevel(-1),
      childrenStatusLock(1, 0),
      collectedState(17),
      expectedState(17),
      verifyPending(0) {
    dprintfx(D_ALWAYS, "inside StartdStep constructor for %d \n", (int)(intptr_t)this);
}

StartdStep::~StartdStep() {
    dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %d \n", (int)(intptr_t)this);
    // Taken out of the checkpoint queues first, so that none of them is left with a pointer to a
    // step that is going away.
    ckptForget();
    // The wall-clock threads end and free their timers and events.
    for (Event *e : {softWallEvent, hardWallEvent}) {
        // The event is null for a limit whose timer was never armed.
        if (e == nullptr) continue;
        e->lock();
        e->do_post(1);
        e->unlock();
    }
    // The status is not deleted here, as the step did not allocate it. It only loses its pointer
    // to the status file, which the next line frees.
    if (status != nullptr) status->set_statusFile(nullptr);
    delete statusFile;
    if (dispatchUsage != nullptr) {
        // The new count is worked out and logged before the release, because the object may be
        // gone once rel_ref returns.
        const int n = dispatchUsage->display_ref() - 1;
        dprintfx(D_LOCKING | D_REFCOUNT, "%s: DispatchUsage(%p) reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, (void *)dispatchUsage, n);
        dispatchUsage->rel_ref(__PRETTY_FUNCTION__);
    }
    // Unlike dispatchUsage this snapshot is not reference counted: the step is its one owner and
    // deletes it directly.
    delete savedUsage;
    if (starterQueue != nullptr) {
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 starterQueue->name().chars(), starterQueue->display_ref() - 1);
        starterQueue->rel_ref(__PRETTY_FUNCTION__);
    }
}

// Counts on the job when there is one, else on the step itself. relJobRef makes the same choice
// from job() at the time of its call, so a job must not be attached or dropped between a get and
// its release, or the wrong counter goes down.
void StartdStep::getJobRef(const char *tag) {
    Job *j = job();
    if (j == nullptr) {
        dprintfx(D_LOCKING,
                 "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n", tag,
                 __LINE__);
        get_ref(tag);
        return;
    }
    const int n = j->get_ref(tag);
    dprintfx(D_LOCKING, "%s: Step %s reference count incremented to %d\n", tag, id().chars(), n);
}

void StartdStep::relJobRef(const char *tag) {
    Job *j = job();
    if (j == nullptr) {
        dprintfx(D_LOCKING,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n",
                 tag, __LINE__);
        rel_ref(tag);
        return;
    }
    // The count and the id are read before the release: the last reference may take the job and
    // this step with it, so nothing of the step may be touched after rel_ref.
    const int n = j->display_ref() - 1;
    dprintfx(D_LOCKING, "%s: Step %s reference count decremented to %d\n", tag, id().chars(), n);
    j->rel_ref(tag);
}

// ---- state ----------------------------------------------------------------------

void StartdStep::change_state(int state) {
    // The states are single bits, but a change replaces the old state and never adds to it.
    // StateTimer and the machine's time stamp get the same second.
    State = state;
    StateTimer = (int)time(nullptr);
    Startd *d = Startd::theStartd;
    if (d != nullptr && d->localMachine() != nullptr) d->localMachine()->timeStamp(StateTimer);
}

// A step without a status counts as terminated. StarterTable::jobStarts therefore refuses, with
// code 3, a step for which initialize found no machine status.
int StartdStep::isTerminated() { return status == nullptr ? 1 : Status::isTerminated(status->state()); }

// For callers that do not hold the step lock. The answer is a copy, and the flags may have changed
// by the time the caller looks at it; a decision that must stay true needs the lock held around
// it. The same goes for lockedState and lockedDispatchTime.
int StartdStep::lockedFlags() {
    CV_STEP_READ_LOCK(this);
    const int f = Flags;
    CV_STEP_UNLOCK(this);
    return f;
}

int StartdStep::lockedState() {
    CV_STEP_READ_LOCK(this);
    const int s = State;
    CV_STEP_UNLOCK(this);
    return s;
}

int64_t StartdStep::lockedDispatchTime() {
    CV_STEP_READ_LOCK(this);
    const int64_t t = dispatch_time();
    CV_STEP_UNLOCK(this);
    return t;
}

// A job that has no job queue daemon host recorded falls back on the host it was submitted from.
string StartdStep::scheddHost() {
    Job *j = job();
    if (j == nullptr) return string("");
    return j->scheddHost().empty() ? j->submitHost() : j->scheddHost();
}

// ---- the status file --------------------------------------------------------------

int StartdStep::saveToFile() {
    if (statusFile == nullptr) return StatusFile::IO_ERROR;
    // One write and one sync for all of them: the start order waits for it.
    StatusRecords r;
    r.add(REC_CLASS, className);
    // This is the resolved host: for a job without a daemon host the submit host is stored, and
    // restoreFromFile then sets that one as the daemon host.
    r.add(REC_SCHEDD_HOST, scheddHost());
    r.add(REC_PARENT, parentName);
    r.add(REC_CHILD_COUNT, childCount);
    r.add(REC_HIER_LEVEL, hierLevel);
    r.add(REC_OWNER_UID, ownerUid);
    r.add(REC_UNMAPPED_OWNER_UID, unmappedOwnerUid);
    r.add(REC_CPU_SOFT, cpuSoftLimit);
    r.add(REC_CPU_HARD, cpuHardLimit);
    r.add(REC_TASK_COUNT, taskCount);
    r.add(REC_JOB_KEY, jobKey());
    r.add(REC_DISPATCH_TIME, (int64_t)dispatch_time());
    // The checkpoint records start at "no checkpoint yet", so that a step
    // that never checkpointed reads back after a restart.
    r.add(REC_CKPT_IN_PROGRESS, ckptInProgress);
    r.add(REC_CKPT_START, ckptStart);
    r.add(REC_CKPT_21, ckptRecord21);
    r.add(REC_CKPT_22, ckptRecord22);
    // Asked through isPrimaryNode, which decides the question if it is still open, so the record
    // holds 0 or 1 and never the undecided -1.
    r.add(REC_PRIMARY_NODE, (int)isPrimaryNode());
    r.add(REC_COLLECTED_STATE, collectedState);
    // The names are joined with a blank after each, so n1 and n2 are stored as "n1 n2 " and an
    // empty list as an empty string. restoreFromFile splits at blanks, so a name must not contain
    // one.
    string children;
    for (int i = 0; i < childList.size(); i++) {
        children += childList[i];
        children += " ";
    }
    dprintfx(D_STARTD, "The child list stored is %s.\n", children.chars());
    r.add(REC_CHILDREN, children);
    return statusFile->save(r);
}

// Reads the records one by one into the fields. A failure ends it at once with the fields before
// it already changed, so after a nonzero answer the step is only partly filled. The records down
// to the checkpoint ones are required: any nonzero code for them ends the restore.
int StartdStep::restoreFromFile() {
    if (statusFile == nullptr) return StatusFile::IO_ERROR;
    int rc = 0;
    if (status != nullptr && (rc = status->restoreStatus()) != 0) return rc;
    string host;
    if ((rc = statusFile->restore(REC_CLASS, className)) != 0) return rc;
    // The host lives in the job, so without a job the record is not even read.
    if (job() != nullptr) {
        if ((rc = statusFile->restore(REC_SCHEDD_HOST, host)) != 0) return rc;
        job()->set_schedd_host(host);
    }
    if ((rc = statusFile->restore(REC_PARENT, parentName)) != 0) return rc;
    if ((rc = statusFile->restore(REC_OWNER_UID, ownerUid)) != 0) return rc;
    ownerName = "";
    {
        // The name is not saved but looked up from the user id. getpwuid_r answers ERANGE while
        // the buffer is too small, so it doubles from 128 bytes up to 65536, is tried once at that
        // size and then given up. A user id without an entry gives 0 with a null result, and the
        // owner name stays empty.
        std::vector<char> buf(128);
        struct passwd pw, *res = nullptr;
        int e;
        while ((e = getpwuid_r((uid_t)ownerUid, &pw, buf.data(), buf.size(), &res)) == ERANGE &&
               buf.size() < 65536)
            buf.resize(buf.size() * 2);
        if (e == 0 && res != nullptr) ownerName = res->pw_name;
    }
    if ((rc = statusFile->restore(REC_CPU_HARD, cpuHardLimit)) != 0) return rc;
    if ((rc = statusFile->restore(REC_CPU_SOFT, cpuSoftLimit)) != 0) return rc;
    // Read through a plain int, since StarterPid is atomic and cannot be passed as an int
    // reference. It is stored only after the read succeeded.
    int pid = 0;
    if ((rc = statusFile->restore(REC_STARTER_PID, pid)) != 0) return rc;
    StarterPid = pid;
    if ((rc = statusFile->restore(REC_TASK_COUNT, taskCount)) != 0) return rc;
    int key = -1;
    rc = statusFile->restore(REC_JOB_KEY, key);
    // Set before the code is tested, so the step gets a key even when the read fails: the -1 from
    // above, unless restore changed it. The dispatch time below is handled alike, starting from 0.
    set_jobKey(key);
    if (rc != 0) return rc;
    int64_t dispatched = 0;
    rc = statusFile->restore(REC_DISPATCH_TIME, dispatched);
    set_dispatch_time(dispatched);
    if (rc != 0) return rc;
    if ((rc = statusFile->restore(REC_CKPT_IN_PROGRESS, ckptInProgress)) != 0) return rc;
    if ((rc = statusFile->restore(REC_CKPT_START, ckptStart)) != 0) return rc;
    if ((rc = statusFile->restore(REC_CKPT_21, ckptRecord21)) != 0) return rc;
    if ((rc = statusFile->restore(REC_CKPT_22, ckptRecord22)) != 0) return rc;
    // Records a file written without them keeps as they were.
    if ((rc = statusFile->restore(REC_PRIMARY_NODE, primaryNode)) == 2) return rc;
    // From the primary node record on, only a code of 2 ends the restore. Any other nonzero code
    // is overwritten by the next read, and the field keeps the value it had.
    if ((rc = statusFile->restore(REC_CHILD_COUNT, childCount)) == 2) return rc;
    if ((rc = statusFile->restore(REC_HIER_LEVEL, hierLevel)) == 2) return rc;
    if ((rc = statusFile->restore(REC_COLLECTED_STATE, collectedState)) == 2) return rc;
    // A step mapped to a local user keeps admitting its owner's tasks from
    // the other clusters after a restart.
    if ((rc = statusFile->restore(REC_UNMAPPED_OWNER_UID, unmappedOwnerUid)) == 2) return rc;
    string children;
    if ((rc = statusFile->restore(REC_CHILDREN, children)) == 2) return rc;
    if (rc == 0) {
        std::string all(children.chars());
        size_t pos = 0;
        // For "n1 n2 " the first blank is at 2, giving n1 and position 3; the next is at 5, giving
        // n2 and position 6, the end. Empty pieces between blanks are skipped, and a last name
        // without a blank after it is still taken. The list is not emptied first, so a second
        // restore would insert the names again.
        while (pos < all.size()) {
            size_t end = all.find(' ', pos);
            if (end == std::string::npos) end = all.size();
            if (end > pos) {
                string name(all.substr(pos, end - pos).c_str());
                childList.insert(name);
                dprintfx(D_STARTD, "The child host restored is %s.\n", name.chars());
            }
            pos = end + 1;
        }
    }
    return rc;
}

// Tells a repeated start order for a run that has ended from a new run of the same step. Both have
// the same id, so finding the file is not enough: its dispatch time must match too. A file whose
// time cannot be read counts as not terminated.
int StartdStep::alreadyTerminated() {
    Startd *d = Startd::theStartd;
    if (d == nullptr) return 0;
    string path = d->terminatedDir();
    path += "/job_status.";
    path += id();
    StatusFile f(path);
    if (!f.fileExists()) return 0;
    int64_t t = 0;
    return f.restore(REC_DISPATCH_TIME, t) == 0 && t == dispatch_time();
}

// Lets go of the file objects without removing or moving the files, in contrast to delete_files
// and move_files. The status and the usage lose their pointers too, so that they no longer write
// through them.
void StartdStep::detachFiles() {
    delete statusFile;
    statusFile = nullptr;
    if (status != nullptr) status->set_statusFile(nullptr);
    if (dispatchUsage != nullptr) dispatchUsage->set_usageFile(nullptr);
}

void StartdStep::delete_files() {
    if (statusFile != nullptr) {
        statusFile->remove();
        delete statusFile;
        statusFile = nullptr;
    }
    if (status != nullptr) status->set_statusFile(nullptr);
    // The usage file is reached through the dispatch usage it was handed to; the step keeps no
    // pointer of its own and does not delete the object.
    if (dispatchUsage != nullptr && dispatchUsage->usageFile() != nullptr) {
        dispatchUsage->usageFile()->remove();
        dispatchUsage->set_usageFile(nullptr);
    }
}

namespace {

// Keeps the last part of the path as the name in the new directory. rename replaces a file already
// there under that name and fails across file systems; a failure is only logged and the file stays
// where it was.
void move_into(const string &from, const string &dir) {
    const char *slash = strrchr(from.chars(), '/');
    string to = dir;
    to += "/";
    to += slash != nullptr ? slash + 1 : from.chars();
    if (rename(from.chars(), to.chars()) != 0)
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.chars(), to.chars(), errno);
}

}  // namespace

// The status file keeps its name job_status.<id> in the terminated directory, which is where
// alreadyTerminated looks for it. A file that does not exist is skipped without a log line, and
// the step lets go of both files even when a rename failed, so a second call does nothing.
void StartdStep::move_files() {
    Startd *d = Startd::theStartd;
    const string dir = d != nullptr ? d->terminatedDir() : string("");
    if (statusFile != nullptr) {
        if (statusFile->fileExists()) move_into(statusFile->path(), dir);
        delete statusFile;
        statusFile = nullptr;
    }
    if (status != nullptr) status->set_statusFile(nullptr);
    if (dispatchUsage != nullptr && dispatchUsage->usageFile() != nullptr) {
        if (dispatchUsage->usageFile()->fileExists()) move_into(dispatchUsage->usageFile()->path(), dir);
        dispatchUsage->set_usageFile(nullptr);
    }
}

// The value 2 of _checkpoint marks a step that does not checkpoint, whose directory lies below the
// execute directory. When the base directory is not set the answer is empty rather than "/<id>",
// so callers must test for that before they remove anything. The step must have its variables.
string StartdStep::stepDirectory() {
    Startd *d = Startd::theStartd;
    StepVars *v = stepVars();
    string dir;
    if (v->_checkpoint == 2) {
        if (d != nullptr && !d->executeDir().empty()) {
            dir = d->executeDir();
            dir += "/";
            dir += id();
        }
    } else if (!v->seldom()._ckpt_execute_dir.empty()) {
        // A checkpointing step runs below its checkpoint execute directory.
        dir = v->seldom()._ckpt_execute_dir;
        dir += "/";
        dir += id();
    }
    return dir;
}

void StartdStep::cleanup_dir(uid_t uid) {
    Startd *d = Startd::theStartd;
    const string dir = stepDirectory();
    // Of a parallel step only the primary node removes the directory; the other nodes skip this
    // block and only settle the SMT state.
    if (d != nullptr && !dir.empty() && (stepType() == 0 || stepType() == 4 || isPrimaryNode())) {
        // A SavoPlex checkpoint keeps what it made below the checkpoint
        // execute directory: the step starts again from it.
        StepVars *v = stepVars();
        // Without a configuration there is no cluster to ask, which counts as SavoPlex being off:
        // the directory is removed.
        const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
        struct stat st;
        if (v->_checkpoint != 2 && c != nullptr && c->get_bool(KW_SAVOPLEX_ENABLEMENT))
            dprintfx(D_CKPT,
                     "Checkpoint using SavoPlex has been enabled. Will not remove directories created under "
                     "the specified CKPT_EXECUTE_DIR\n");
        else if (lstat(dir.chars(), &st) == 0)
            d->cleanup_dir(dir.chars(), (unsigned)uid);
    }
    // The machine goes back to the SMT state it had before the step.
    if (StarterPid > 0) smtRequest("void StartdStep::cleanup_dir(uid_t)", SMT_SETTLE);
}

// The directory is cleaned before the files move, since their arrival in the terminated directory
// is what marks the run as ended for alreadyTerminated.
void StartdStep::finish() {
    cleanup_dir((uid_t)-1);
    move_files();
}

// Built on the first call from the process id known then and kept afterwards. It must not be asked
// for before StarterPid is set, and a new starter needs starterSocketPath emptied first. The
// pointer returned belongs to that member.
const char *StartdStep::starterUnixPath() {
    if (starterSocketPath.empty()) {
        Startd *d = Startd::theStartd;
        starterSocketPath = d != nullptr ? d->commDirectory() : "";
        starterSocketPath += "/.";
        starterSocketPath += StarterPid;
        starterSocketPath += "_startd_sun";
    }
    return starterSocketPath.chars();
}

// Created on first use, which also fixes the socket path. The step holds one reference, dropped in
// the destructor; the caller gets none of its own and must not release it.
MachineQueue *StartdStep::unixStreamQueue() {
    if (starterQueue == nullptr) {
        starterQueue = new MachineStreamQueue(starterUnixPath());
        starterQueue->get_ref(__PRETTY_FUNCTION__);
    }
    return starterQueue;
}

unsigned StartdStep::isPrimaryNode() {
    // Only 0 and 1 are decided answers. The first answer sticks, and restoreFromFile may have set
    // it from the file, so the question should first be asked when the step's nodes and the local
    // machine are known.
    if (primaryNode == 0 || primaryNode == 1) return (unsigned)primaryNode;
    // The master task runs on the first machine of its node. A serial step
    // has no master task: its one machine is its primary node.
    Startd *d = Startd::theStartd;
    const bool serial = stepType() == 0 || stepType() == 4;
    // The condition of the choice is the whole "serial or runs the master task", as || binds
    // tighter than the question mark. A serial step gets 1 without a look for a master task.
    primaryNode =
        serial || runsMasterTask(d && d->localMachine() ? d->localMachine()->name().chars() : "") ? 1 : 0;
    return (unsigned)primaryNode;
}

// ---- acceptance ------------------------------------------------------------------

namespace {

const char *dispatch_text(int64_t t, char *buf, size_t len) { return Startd::timeText(t, buf, len); }

}  // namespace

// Fills the step from a decoded start order and ties it to this machine's status. It answers 0 on
// success and 1 when the order has no status for the local machine name; a fresh step then still
// has a null status. The files are claimed on disk later, by accept_start_job_request.
int StartdStep::initialize() {
    static const char *const fn = "int StartdStep::initialize()";
    Startd *d = Startd::theStartd;
    StepVars *v = stepVars();
    className = v->_step_class;
    if (job() != nullptr) {
        // The credential is used without a test, so a step with a job must come with one.
        Credential *c = job()->credential();
        ownerUid = (int)c->uid();
        ownerName = c->userName();
    }
    taskCount = 0;
    UiLink<Node> *nc = nullptr;
    // The initiators of all nodes added up: nodes with 2 and 3 give 5. A step without initiators
    // counts as one task.
    for (Node *n = getFirstNode(nc); n != nullptr; n = getNextNode(nc)) taskCount += n->initiatorCount();
    if (taskCount <= 0) taskCount = 1;
    cpuHardLimit = limitsFactor(v->_job_cpu_limit.hard());
    cpuSoftLimit = limitsFactor(v->_job_cpu_limit.soft());

    const string exec = d != nullptr ? d->executeDir() : string("");
    // Made once and kept when initialize runs again, while the file objects below are replaced
    // each time. The reference taken here is the one the destructor drops.
    if (dispatchUsage == nullptr) {
        dispatchUsage = new DispatchUsage();
        const int n = dispatchUsage->get_ref(fn);
        dprintfx(D_REFCOUNT | D_LOCKING, "%s: DispatchUsage(%p) reference count incremented to %d\n", fn,
                 (void *)dispatchUsage, n);
    }
    dispatchUsage->set_usageFile(new UsageFile(exec, id()));
    delete statusFile;
    statusFile = new StatusFile(exec, id());

    StartdMachine *m = d != nullptr ? d->localMachine() : nullptr;
    const char *local = m != nullptr ? m->name().chars() : "";
    Status *st = machineStatus(local);
    if (st != nullptr) {
        status = st;
        status->set_statusFile(statusFile);
        status->dispatchUsage(dispatchUsage);
        return 0;
    }
    // Walked only for the log: the first machine the order did name shows which name was used in
    // place of the local one.
    StepMachineCursor c = nullptr;
    CvMachine *first = getFirstMachine(c);
    if (first != nullptr)
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine "
                 "\"%s\" was "
                 "found in the job.\n",
                 fn, id().chars(), local, first->name().chars());
    else
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found "
                 "in the "
                 "job.\n",
                 fn, id().chars(), local);
    // The usual cause: the central manager knows this machine by another
    // name than the one this daemon calls itself.
    dprintfx(
        D_ALWAYS,
        "Step %s was not sent to a machine named %s, the name this execution daemon calls its machine "
        "(CV_MACHINE_NAME, else the host name); the step is rejected. The name of its machine stanza must be "
        "that name.\n",
        id().chars(), local);
    return 1;
}

// Claims the step on this node before anything is started. The answers are 1 for accepted, 2 for
// an order to ignore because this very dispatch is already active or has ended, -1 for rejected
// because another dispatch is active or its time cannot be learned, and 0 when there is no status
// file or the files could not be written.
int StartdStep::accept_start_job_request() {
    Startd *d = Startd::theStartd;
    char b1[64], b2[64];
    if (statusFile == nullptr) return 0;
    // The new file, the step's records and its first status reach the disk
    // together.
    StatusFileSyncGroup syncs;
    // Creating the file is the claim itself: EXISTS means that an earlier order for this step
    // still has its status file here.
    const int created = statusFile->create();
    if (created == StatusFile::EXISTS) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().chars(),
                 dispatch_text(dispatch_time(), b1, sizeof b1));
        int64_t active_time = 0;
        int known = 0;
        // The entry found comes with a reference on its job. Its dispatch time is copied before
        // relJobRef gives that up, and the entry is not used afterwards.
        StartdStep *active =
            d != nullptr ? d->starterTable().find(id().chars(), "accept_start_job_request") : nullptr;
        if (active != nullptr) {
            // Dispatch times travel in 32 bits: compare them narrowed alike.
            active_time = active->dispatch_time();
            known = 1;
            active->relJobRef("accept_start_job_request");
            dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id().chars(),
                     dispatch_text(active_time, b2, sizeof b2));
        } else {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from "
                     "status "
                     "file.\n",
                     id().chars());
            // A separate object on the same path, used just to read the time the other run
            // recorded, as happens when the file is there but the starter table has no entry for
            // it.
            StatusFile existing(statusFile->path());
            if (existing.restore(REC_DISPATCH_TIME, active_time) == 0) known = 1;
        }
        // Without the other run's time a repeated order cannot be told from a new one, so it is
        // not accepted.
        if (!known) return -1;
        // Only the low 32 bits count: 4294967301 and 5 compare equal, since both narrow to 5.
        if ((int32_t)active_time == (int32_t)dispatch_time()) {
            dprintfx(
                D_ALWAYS,
                "Dispatch times for new request and already active step match, start order is ignored.\n");
            return 2;
        }
        dprintfx(D_ALWAYS,
                 "Dispatch times for new request and already active step DO NOT match, start order is "
                 "rejected.\n");
        // The existing run's files are not this order's: keep them.
        delete statusFile;
        statusFile = nullptr;
        if (status != nullptr) status->set_statusFile(nullptr);
        if (dispatchUsage != nullptr) dispatchUsage->set_usageFile(nullptr);
        return -1;
    }
    // The order matters, since the first failure stops the chain: the file is created, the records
    // are saved, the status is tested for null before it is set to pending, and the group is
    // closed last because only then is it known that all of it reached the disk. The step is
    // accepted only after that.
    if (created != StatusFile::OK || saveToFile() == 2 || status == nullptr ||
        status->state(Status::PENDING) == 2 || syncs.close() != StatusFile::OK) {
        // An existing run's file never gets here, because the EXISTS case has returned above; what
        // is removed belongs to this order.
        delete_files();
        if (d != nullptr) d->handleIOerror();
        return 0;
    }
    // A late copy of an order whose run has ended finds no active file and so gets this far. The
    // files just created are taken back, and the step is not run a second time.
    if (alreadyTerminated()) {
        dprintfx(D_ALWAYS,
                 "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                 id().chars(), dispatch_text(dispatch_time(), b1, sizeof b1));
        delete_files();
        return 2;
    }
    if (d != nullptr) d->delete_status_files(id());
    return 1;
}

// The order of steps counts: the id is taken from the status file and set first, because the usage
// file is found by it, and the status gets its file before restoreFromFile, which begins by
// restoring the status.
int StartdStep::reconstruct(const char *status_file, const char *dir) {
    static const char *const fn = "int StartdStep::reconstruct(char*, char*)";
    string path = status_file;
    // A name with a slash is taken as a full path. The usage file is looked for in dir in either
    // case.
    if (strchr(status_file, '/') == nullptr) {
        path = dir;
        path += "/";
        path += status_file;
    }
    delete statusFile;
    statusFile = new StatusFile(path);
    set_id(statusFile->stepId());
    Startd *d = Startd::theStartd;
    const char *local = d != nullptr && d->localMachine() ? d->localMachine()->name().chars() : "";
    // Unlike initialize, which requires that the order named this machine, a rebuilt step has a
    // status added for the local name when it has none.
    if (status == nullptr) status = addMachineStatus(local);
    if (dispatchUsage == nullptr) {
        dispatchUsage = new DispatchUsage();
        dispatchUsage->get_ref(fn);
    }
    UsageFile *u = new UsageFile(string(dir), id());
    // The result is not looked at, so a usage file that cannot be read does not make the rebuild
    // fail; only the status file decides.
    u->fileRead(*dispatchUsage);
    dispatchUsage->set_usageFile(u);
    status->set_statusFile(statusFile);
    status->dispatchUsage(dispatchUsage);
    return restoreFromFile() == 0;
}
