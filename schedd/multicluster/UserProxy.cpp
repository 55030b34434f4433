// The user proxy (see UserProxy.h): the child, its identity, the
// re-parse of a job command file, the file operations and the job's
// cluster files.
#include "schedd/multicluster/UserProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/PipedNetFile.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

namespace {

// These two words never travel to the child: receiveAck compares its argument with them to choose
// between the "could not delete" and the "could not copy" message.
const char *const kCopy = "copy";
const char *const kDelete = "delete";

// The largest job a proxy may hand back: as many steps as the job had,
// each with at most this many nodes and tasks.
const int kMaxNodes = 1024;
// Counted for each node on its own, not for the whole step: a step with two nodes of 1024 tasks
// passes, one node with 1025 tasks does not.
const int kMaxTasks = 1024;

// Seconds the standard error of an ended child is read for.
int stderr_timeout_seconds() {
    // param hands over an array that is freed here, and delete[] accepts the null of an unset
    // parameter. Text that atoi reads as zero or less falls back to 300: "45" gives 45, while
    // "abc", "0" and "-5" all give 300.
    char *v = CvConfigTree::param("SCALE_ACROSS_CLUSTER_TIMEOUT");
    int s = v && *v ? atoi(v) : 300;
    delete[] v;
    return s > 0 ? s : 300;
}

// Answers null for a null step and for a step that is not a JobStep, so callers test the result
// before they use it.
StepVars *vars_of(Step *st) {
    JobStep *j = dynamic_cast<JobStep *>(st);
    return j ? j->stepVars() : nullptr;
}

Task *master_task(Step *st) { return schedd_master_task(st); }

// The job takes the steps of `fresh` in place of its own.
void replace_steps(Job &job, Job &fresh) {
    // Both jobs are first walked to the end and their steps noted, because taking a step out
    // during the walk would pull the list away from under its cursor. The order of `fresh` is
    // kept, and routeJobObject relies on that when it matches old and new steps by position.
    std::vector<Step *> old, moved;
    UiLink<Step> *c = nullptr;
    for (Step *st = job.getFirstStep(c); st != nullptr; st = job.getNextStep(c)) old.push_back(st);
    for (Step *st : old) job.removeStep(st);
    c = nullptr;
    for (Step *st = fresh.getFirstStep(c); st != nullptr; st = fresh.getNextStep(c)) moved.push_back(st);
    for (Step *st : moved) {
        // The extra reference bridges the moment in which the step belongs to neither job; without
        // it, leaving `fresh` could be the end of the step before `job` has taken it.
        st->get_ref(__PRETTY_FUNCTION__);
        fresh.removeStep(st);
        job.addStep(st);
        st->rel_ref(__PRETTY_FUNCTION__);
    }
}

}  // namespace

// Splits at the first comma only, so the second path may hold commas itself: "/u/in,/s/a,b" gives
// "/u/in" and "/s/a,b". Without a comma the result is -1 and both outputs stay as they were; with
// an empty half, as in "/u/in,", it is -1 too, but the outputs have already been overwritten.
int cluster_file_paths(const string &entry, string &user, string &staging) {
    const char *e = entry.chars();
    const char *comma = strchr(e, ',');
    if (!comma) return -1;
    user = string(e, size_t(comma - e));
    staging = string(comma + 1);
    user.strip();
    staging.strip();
    return user.length() > 0 && staging.length() > 0 ? 0 : -1;
}

// `error` is kept as a reference, so the caller's string must live as long as operations run on
// this object. The count starts at 0, not 1: whoever creates the object calls get_ref before
// anything else, since a rel_ref without it would reach -1 and abort.
UserProxyProcess::UserProxyProcess(Job *job, CvStream *transaction, string &error, const string &option,
                                   int mode)
    : _error(error), _refs(0), _option(option), _job(job), _mode(mode), _transaction(transaction) {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    // Without local settings the path is just "/cvuserproxy"; spawnChild recognises that by its
    // length and refuses to start it.
    _program = string(ls ? ls->bin_dir() : "") + "/cvuserproxy";
    _host = ls ? ls->host_name() : string();
}

UserProxyProcess::~UserProxyProcess() {
    closePipes();
    // The standard error is freed apart from the other two descriptors because closePipes leaves
    // it open on purpose: childTermination still reads it after the pipes are closed.
    delete _fds[2];
    _fds[2] = nullptr;
    // A child that was never ended: it finds its standard input closed and
    // ends by itself; nobody waits for it.
    if (pid() > 0 && !_terminated) forget();
}

// May be called again at no cost, as each pointer is null afterwards. Stream and descriptor both
// have to go: each stream works on a dup of the pipe's descriptor, and the child sees the end of
// its input only when no writing descriptor is left open.
void UserProxyProcess::closePipes() {
    delete _to;
    delete _from;
    _to = _from = nullptr;
    delete _fds[0];
    delete _fds[1];
    _fds[0] = _fds[1] = nullptr;
}

void UserProxyProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "virtual void UserProxyProcess::initialize()",
                0);
        // _exit runs no exit handlers and flushes no buffers, so a forked copy of the daemon does
        // not carry out the daemon's own clean-up. The message above is still seen, because stderr
        // is not held back in a full buffer.
        _exit(255);
    }
}

void UserProxyProcess::exec_failure() {
    fprintf(stderr, "%s: Error: exec of %s process failed, errno = %d.\n",
            "virtual void UserProxyProcess::exec_failure()", _program.chars(), errno);
}

int UserProxyProcess::get_ref(const char *caller) {
    _ref_lock.lock();
    // The new value is copied under the lock, so the log line and the result show the count this
    // call made, even when another thread changes it right after.
    const int n = ++_refs;
    _ref_lock.unlock();
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", caller ? caller : "",
             n);
    return n;
}

// The lock is a member, so it is released before the object may be deleted. The caller must not
// touch the pointer after its own rel_ref: the object is gone when the count reaches 0. A negative
// count means one release too many and ends the daemon.
int UserProxyProcess::rel_ref(const char *caller) {
    _ref_lock.lock();
    const int n = --_refs;
    _ref_lock.unlock();
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", caller ? caller : "",
             n);
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

// Only a snapshot: the count may have changed by the time the caller looks at it.
int UserProxyProcess::display_ref() {
    _ref_lock.lock();
    const int n = _refs;
    _ref_lock.unlock();
    return n;
}

// The formats all begin with two %s, filled with an empty string and the host name; `a` and `b`
// follow for those that have more, and surplus arguments are ignored. The text replaces what
// _error held, so anything to be added has to come after this call.
void UserProxyProcess::setError(const char *fmt, const char *a, const char *b) {
    _error.sprintf(fmt, "", _host.chars(), a ? a : "", b ? b : "");
}

// The proxy's message string of the record just read, appended; without
// one the text of 2539-888 takes its place (`replacement` null) or is
// appended.
void UserProxyProcess::appendMessage(const char *replacement) {
    string why;
    // Reads on in the record whose flag the caller has just taken, without a skiprecord of its
    // own. It therefore has to be called directly after that flag, before anything else is read
    // from the child.
    if (_from->route(why)) {
        _error += " ";
        _error += why;
        return;
    }
    string text;
    text.sprintf(
        "%s2539-888 The Schedd on %s cannot read the error message from the cvuserproxy child process.", "",
        _host.chars());
    // With an argument the text replaces _error, as receiveAck asks for; with null it is added
    // behind the message already there, as childIsReady asks for.
    if (replacement)
        _error = text;
    else
        _error += " " + text;
}

void UserProxyProcess::logError(const char *fn) {
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s\n", fn, _error.chars());
}

// Starts the child and sets up the two record streams; answers 0 or -2, with nothing in between.
// No credential is sent here: giveChildIdentity has to follow before the child is given any work.
int UserProxyProcess::spawnChild() {
    static const char *const fn = "int UserProxyProcess::spawnChild()";
    // "/cvuserproxy" has 12 characters, so a program path of 12 or fewer has no directory in
    // front. An empty option is refused as well, since the child would not know its task.
    if (_program.length() <= int(strlen("/cvuserproxy")) || _option.length() == 0) {
        setError(
            "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.");
        logError(fn);
        return -2;
    }
    // The whole option is one single argument, blanks included: "-p /home/u 42 ..." reaches the
    // child as one string after "-i" and is not split into words here.
    char *argv[] = {const_cast<char *>(_program.chars()), const_cast<char *>("-i"),
                    const_cast<char *>(_option.chars()), nullptr};
    if (open(nullptr, _fds, _program.chars(), argv) != 0) {
        // Saved at once, because the calls that build the message may change errno before it is
        // printed.
        const int e = errno;
        _error.sprintf("%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].",
                       "", _host.chars(), _program.chars(), e, strerror(e));
        logError(fn);
        return -2;
    }
    // _fds[0] leads to the child's standard input and _fds[1] comes from its standard output. Each
    // stream gets a dup, so stream and _fds entry close different descriptors and neither closes
    // the other's.
    _to = new NetRecordStream(new FileDesc(dup(_fds[0]->fd())), true, 4096, 4096);
    _from = new NetRecordStream(new FileDesc(dup(_fds[1]->fd())), true, 4096, 4096);
    _to->set_peer_version(194);
    _from->set_peer_version(194);
    _to->set_timeout(NetRecordStream::DEFAULT_TIMEOUT_MS);
    _from->set_timeout(NetRecordStream::DEFAULT_TIMEOUT_MS);
    return 0;
}

// The first exchange with a fresh child: the credential of the job's owner goes out as one record,
// then the child's ready flag is read. All later records depend on this order. A job without a
// credential fails here with -2 and an empty user name in the message.
int UserProxyProcess::giveChildIdentity() {
    Credential *cred = _job->credential();
    const string user = cred ? cred->userName() : string();
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing user %s credential to cvuserproxy child process.\n",
             "int UserProxyProcess::giveChildIdentity()", user.chars());
    _to->encode();
    if (!cred || !Element::route_encode(*_to, cred) || !_to->endofrecord(true)) {
        setError(
            "%s2539-885 The Schedd on %s cannot write the user %s credentials to the cvuserproxy child "
            "process.",
            user.chars());
        return -2;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Reading ready to read list flag from cvuserproxy process.\n",
             "int UserProxyProcess::giveChildIdentity()");
    return childIsReady() ? 0 : -2;
}

// Answers 1 for ready and 0 for failure, the reverse of the 0 and -2 used by the methods around
// it; giveChildIdentity turns it round.
int UserProxyProcess::childIsReady() {
    int ready = 0;
    _from->decode();
    if (!_from->skiprecord() || !_from->route(ready)) {
        setError(
            "%s2539-886 The Schedd on %s cannot read the ready flag from the cvuserproxy child process.");
        return 0;
    }
    // A zero flag is followed in the same record by the child's reason, which appendMessage then
    // picks up.
    if (ready != 0) return 1;
    setError("%s2539-887 The cvuserproxy child process cannot continue on %s.");
    appendMessage(nullptr);
    return 0;
}

// Turns the child's number into a result code: 1 becomes 0 (done), -1 stays -1 with _error left
// untouched, and 0 becomes -2 with the child's reason in _error. A record that cannot be read is
// -2 as well.
int UserProxyProcess::receiveAck(const char *what) {
    int ack = 0;
    _from->decode();
    const int ok = _from->skiprecord() && _from->route(ack);
    if (ok)
        dprintfx(D_TESSEL, "%s: received ack = %d from cvuserproxy.\n",
                 "int UserProxyProcess::receiveAck(const char*)", ack);
    if (!ok) {
        setError(
            "%s2539-889 The Schedd on %s cannot read the acknowledgement from the cvuserproxy child "
            "process.");
        return -2;
    }
    // Tested before the general nonzero case below, which would otherwise count -1 as success.
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    if (strcmp(what, kDelete) == 0)
        setError("%s2539-894 The cvuserproxy child process of the Schedd on %s could not delete all files.");
    else
        setError("%s2539-890 The cvuserproxy child process of the Schedd on %s could not copy all files.");
    appendMessage("2539-888");
    return -2;
}

// ---- the re-parse ---------------------------------------------------------------

int UserProxyProcess::sendUsersJCF(const string &path) {
    static const char *const fn = "int UserProxyProcess::sendUsersJCF(string&)";
    dprintfx(D_TESSEL, "%s: Creating FileDesc for JCF file %s.\n", fn, path.chars());
    // The daemon itself opens the file and passes its contents through the pipe, so the child
    // needs no path to it. O_CLOEXEC keeps the descriptor out of programs started while the
    // transfer runs.
    FileDesc *file = FileDesc::open(path.chars(), O_RDONLY | O_CLOEXEC);
    if (!file) {
        setError("%s2539-876 The Schedd on %s cannot start the cvuserproxy process.");
        dprintfx(D_ALWAYS | D_TESSEL, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn,
                 _host.chars(), path.chars());
        return -1;
    }
    dprintfx(D_TESSEL, "%s: Creating PipedNetFile for JCF file %s.\n", fn, path.chars());
    // No transaction stream is involved, hence the null: source and target are the open file and
    // the child's pipes. The descriptor remains in the hands of this method, and each way out from
    // here on deletes it.
    PipedNetFile transfer(path.chars(), file, nullptr, _from, _to);
    dprintfx(D_TESSEL, "(TESSEL) %s: Reading ready to receive file flag from cvuserproxy process.\n", fn);
    // The child announces that it can take the file before a byte is sent. A zero flag and an
    // unreadable one are handled alike.
    int ready = 0;
    _from->decode();
    const int ok = _from->skiprecord() && _from->route(ready);
    dprintfx(D_TESSEL, "(TESSEL) %s: Received ready = %d\n", fn, ready);
    if (!ok || ready == 0) {
        dprintfx(D_TESSEL,
                 "(TESSEL) %s: Error occured reading the ready flag from cvuserproxy. Received ready = %d\n",
                 fn, ready);
        setError("%s2539-876 The Schedd on %s cannot start the cvuserproxy process.");
        delete file;
        return -1;
    }
    dprintfx(D_TESSEL, "%s: Calling sendFile.\n", fn);
    try {
        transfer.sendFile();
    } catch (CvError *e) {
        dprintfx(D_TESSEL, "%s: Caught error from sendFile.\n", fn);
        // Has to come before explain: setError writes _error anew and would wipe out the details
        // of the exception. The exception is thrown as a pointer, so it is deleted here once its
        // text has been taken.
        setError(
            "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the "
            "file %s:",
            path.chars());
        _error += " ";
        e->explain(_error);
        delete e;
        dprintfx(D_TESSEL, "(TESSEL) %s: %s.\n", fn, _error.chars());
        delete file;
        return -1;
    }
    delete file;
    return 0;
}

// The child's flag decides what comes next: 1 means a job object follows on the pipe, 2 that the
// parse failed and the messages are on standard error, 3 that the step counts differ. Only for 1
// is the job changed.
int UserProxyProcess::getJobObject() {
    static const char *const fn = "int UserProxyProcess::getJobObject()";
    dprintfx(D_TESSEL, "(TESSEL) %s: Reading ready to receive job object flag from cvuserproxy process.\n",
             fn);
    int ready = 0;
    _from->decode();
    if (!_from->skiprecord() || !_from->route(ready)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error occurred reading ready flag from cvuserproxy process.\n", fn);
        setError("%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.");
        return -1;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Received ready = %d\n", fn, ready);
    switch (ready) {
        case 1:
            return routeJobObject();
        case 2: {
            dprintfx(D_ALWAYS,
                     "(TESSEL) %s: cvuserproxy process returned ready flag %d indicating an error occurred "
                     "during parse.\n",
                     fn, ready);
            // The parser's messages: what the proxy wrote to its standard
            // error until it ended.
            _error = "";
            if (_fds[2]) {
                // The configured time is in seconds and is multiplied by 1000 here, so the default
                // 300 becomes 300000.
                _fds[2]->set_timeout(stderr_timeout_seconds() * 1000);
                char piece[513];
                // Reads until the child closes its standard error or a read fails. 512 bytes are
                // asked for and the array holds 513, which leaves room for the terminating zero
                // even after a full read.
                for (ssize_t n; (n = _fds[2]->read(piece, 512)) > 0;) {
                    piece[n] = '\0';
                    _error += piece;
                }
            }
            return -1;
        }
        case 3:
            dprintfx(D_ALWAYS,
                     "(TESSEL) %s: cvuserproxy process returned ready flag %d indicating the step counts do "
                     "not match "
                     "between reparsed job object and submitting cluster's job object.\n",
                     fn, ready);
            setError(
                "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.");
            return -1;
        default:
            return 0;
    }
}

// Works in three stages: read and check the new job, note what must survive from the old steps,
// then exchange the steps and put the noted values back. Every check on the received object is
// done before the exchange, so a refused object leaves _job with its own steps.
int UserProxyProcess::routeJobObject() {
    static const char *const fn = "int UserProxyProcess::routeJobObject()";
    const int keep = _mode == 140;
    // The daemon's own program and arguments of each step, kept across the
    // re-parse (mode 140).
    std::vector<std::pair<string, string>> saved;
    if (keep) {
        dprintfx(
            D_TESSEL,
            "(TESSEL) %s: Walking each step in the job: clearing the environment variable vector, saving the "
            "master tasks TaskVars and resetting the blocking value.\n",
            fn);
        UiLink<Step> *sc = nullptr;
        for (Step *st = _job->getFirstStep(sc); st != nullptr; st = _job->getNextStep(sc)) {
            Task *t = master_task(st);
            // A step without a master task still gets an empty pair, so that entry i of `saved`
            // belongs to step i.
            saved.push_back(t ? std::make_pair(t->executable(), t->arguments())
                              : std::make_pair(string(), string()));
        }
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Reading job object over stdout.\n", fn);
    _from->decode();
    // The mode travels in the low 24 bits of the flag: 140 gives 0x8200008C and 100 gives
    // 0x82000064. The flag is put back to 0 right after the decode, whether it worked or not, so
    // that it governs this one object only.
    _from->set_route_flag(0x82000000u | unsigned(_mode & 0xFFFFFF));
    Element *e = nullptr;
    const int routed = _from->skiprecord() && Element::route_decode(*_from, e);
    _from->set_route_flag(0);
    // `e` is kept beside `fresh` because the decoded element need not be a Job; the error path
    // frees it through `e`, which also covers an element of another type.
    Job *fresh = routed ? dynamic_cast<Job *>(e) : nullptr;
    // What comes back is checked like an arriving job: the same owner and
    // number of steps, nothing oversized.
    int rc = 0;
    if (!fresh) {
        dprintfx(
            D_ALWAYS,
            "(TESSEL) %s: Error occurred during transmission of Job object from the cvuserproxy process.\n",
            fn);
        rc = -1;
    } else if (fresh->stepCount() != _job->stepCount() ||
               (fresh->owner().length() > 0 && fresh->owner() != _job->owner())) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: The job object of the cvuserproxy process does not match job %s.\n",
                 fn, _job->id().chars());
        rc = -1;
    } else {
        UiLink<Step> *sc = nullptr;
        for (Step *st = fresh->getFirstStep(sc); st != nullptr && rc == 0; st = fresh->getNextStep(sc)) {
            int nodes = 0;
            UiLink<Node> *nc = nullptr;
            for (Node *n = st->getFirstNode(nc); n != nullptr && rc == 0; n = st->getNextNode(nc)) {
                int tasks = 0;
                UiLink<Task> *tc = nullptr;
                for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) ++tasks;
                // The limits are inclusive: 1024 nodes pass and the 1025th sets rc, which also
                // ends both outer loops. The tasks of a node are counted to the end first.
                if (++nodes > kMaxNodes || tasks > kMaxTasks) rc = -1;
            }
        }
        if (rc != 0)
            dprintfx(D_ALWAYS, "(TESSEL) %s: The job object of the cvuserproxy process is too large.\n", fn);
    }
    if (rc != 0) {
        Element::free_decoded(e);
        setError("%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.");
        return -1;
    }
    // The job takes the re-parsed steps in place of its own; they keep the
    // ids the daemon gave, the mark of a distributed copy and the cluster
    // option (the submitter's, given on its command line: the file does
    // not hold it).
    std::vector<string> ids, options;
    std::vector<bool> copies;
    UiLink<Step> *oc = nullptr;
    for (Step *st = _job->getFirstStep(oc); st != nullptr; st = _job->getNextStep(oc)) {
        ids.push_back(st->id());
        copies.push_back(vars_of(st) && (vars_of(st)->_flags & StepVars::SV_DISTRIBUTED_COPY));
        options.push_back(vars_of(st) ? string(vars_of(st)->seldom()._cluster_option.chars()) : string());
    }
    replace_steps(*_job, *fresh);
    // By now `fresh` has no steps left; freeing it drops the shell of the received job, while the
    // steps live on in _job.
    Element::free_decoded(fresh);
    dprintfx(D_TESSEL, "(TESSEL) %s: Done reading job object for job %s\n", fn, _job->id().chars());
    size_t i = 0;
    if (keep)
        dprintfx(D_TESSEL, "(TESSEL) %s: Walking each step in the updated job and restoring the TaskVars.\n",
                 fn);
    UiLink<Step> *sc = nullptr;
    // Old and new steps are paired by position, which holds because the step counts were found
    // equal above. The index moves in the loop header, so the `continue` for a step without
    // variables does not shift the pairs that follow.
    for (Step *st = _job->getFirstStep(sc); st != nullptr; st = _job->getNextStep(sc), ++i) {
        // The daemon finds its records by step id, so the new step must answer to the old one's
        // id; schedd_rebind_steps looks up the record by that id later.
        if (i < ids.size()) st->set_id(ids[i]);
        StepVars *sv = vars_of(st);
        if (!sv) continue;
        if (i < copies.size() && copies[i]) sv->_flags |= StepVars::SV_DISTRIBUTED_COPY;
        if (keep) {
            Task *t = master_task(st);
            // A failure at this point comes after the exchange: the job already holds the new
            // steps, and pointers to the old ones are out of date although -1 is returned.
            if (!t || i >= saved.size()) {
                setError(
                    "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.");
                return -1;
            }
            // The step's environment reference and blocking are the
            // parsed file's (the old steps' went with them).
            t->set_executable(saved[i].first);
            t->set_arguments(saved[i].second);
        }
        // The submitter's option wins and the one from the parsed file counts only when there was
        // none. An old "scale_across" therefore stays in force even if the file names another
        // value.
        const string option = i < options.size() && options[i].length() > 0
                                  ? options[i]
                                  : string(sv->seldom()._cluster_option.chars());
        sv->seldomPart()._cluster_option = option;
        // The flag is set or cleared on every pass, so it agrees with the option whatever the
        // parsed step brought along. Upper and lower case are treated alike.
        if (strcasecmp(option.chars(), "scale_across") == 0)
            sv->_flags |= StepVars::SV_SCALE_ACROSS;
        else
            sv->_flags &= ~StepVars::SV_SCALE_ACROSS;
    }
    return 0;
}

// Runs the three exchanges in the order the child expects: identity, command file, job object. The
// result tells where it stopped: -2 for the identity, -1 for the file, -3 for the job object. A
// nonzero keepChild leaves the child running, also after a failure, so that input files can follow
// on the same pipes.
int UserProxyProcess::mergeJobObjects(const char *jcfPath, int keepChild) {
    static const char *const fn = "int UserProxyProcess::mergeJobObjects(char*, int)";
    dprintfx(D_TESSEL, "(TESSEL) %s: calling giveChildIdentity, users_jcf = %s\n", fn,
             jcfPath ? jcfPath : "");
    int rc = giveChildIdentity();
    dprintfx(D_TESSEL, "(TESSEL) %s: giveChildIdentity returned rc = %d\n", fn, rc);
    if (rc != 0) {
        // Replaces the more detailed message that giveChildIdentity left in _error.
        setError("%s2539-876 The Schedd on %s cannot start the cvuserproxy process.");
    } else {
        dprintfx(D_TESSEL, "(TESSEL) %s: calling sendUsersJCF\n", fn);
        rc = sendUsersJCF(string(jcfPath ? jcfPath : ""));
        if (rc == 0) {
            dprintfx(D_TESSEL, "(TESSEL) %s: calling getJobObject\n", fn);
            if (getJobObject() != 0) rc = -3;
        }
    }
    if (keepChild == 0) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling childTermination.\n", fn);
        childTermination();
    }
    return rc;
}

// ---- the end of the child -------------------------------------------------------

void UserProxyProcess::childTermination() {
    static const char *const fn = "void UserProxyProcess::childTermination()";
    if (_terminated || pid() <= 0) return;
    // Set before anything else, so that a second call returns at once and the destructor does not
    // give up a child that is already being waited for.
    _terminated = 1;
    // Sent before standard error is read to its end, since that end comes only when the child has
    // closed it. What the child wrote earlier stays readable in the pipe after it is gone.
    kill(SIGTERM);
    closePipes();
    if (_fds[2]) {
        _fds[2]->set_timeout(stderr_timeout_seconds() * 1000);
        char piece[513];
        string text;
        for (ssize_t n; (n = _fds[2]->read(piece, 512)) > 0;) {
            piece[n] = '\0';
            text += piece;
        }
        if (text.length() > 0) {
            dprintfx(D_ALWAYS, "%s: cvuserproxy wrote: %s\n", fn, text.chars());
            // Added behind an existing message with a blank between, so the error found by the
            // daemon stays in front of the child's own words.
            _error += _error.length() > 0 ? " " + text : text;
            _message += text;
        }
        delete _fds[2];
        _fds[2] = nullptr;
    }
    // Taken on behalf of the thread and before it starts; the thread could otherwise finish and
    // release a reference nobody had counted. If the thread cannot be started, the reference is
    // given back just below.
    get_ref(fn);
    const int rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 0,
                                 "UserProxyProcess::waitAndDeRef");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        rel_ref(fn);
    }
}

void UserProxyProcess::waitAndDeRef(void *self) {
    UserProxyProcess *p = static_cast<UserProxyProcess *>(self);
    // The reaper posts the end; looking now and then as well keeps the
    // thread from waiting for ever should that end not reach it.
    while (!p->wait_for_child(1000)) p->reap_if_ended();
    // May delete the object, so `p` is not used after this line.
    p->rel_ref("static void UserProxyProcess::waitAndDeRef(void*)");
}

// ---- file operations --------------------------------------------------------------

// Reads the proxy's acknowledgement when the pipes are sound, keeping the
// lower of it and `rc`.
int UserProxyProcess::ackOrNotSound(int rc, bool sound, const char *what) {
    // On a broken pipe nothing is read, as the position in the record stream is no longer known.
    // Otherwise the worse result wins: rc -1 with ack -2 gives -2, and rc -2 with ack 0 stays -2.
    if (!sound) return rc;
    const int ack = receiveAck(what);
    return ack < rc ? ack : rc;
}

// Relays one file's contents between the transaction stream and the
// proxy (into the proxy when `toPipe`); answers `rc` lowered by a failure,
// which also tells which side is no longer sound.
int UserProxyProcess::relayFile(const char *name, bool toPipe, int rc, bool &netSound, bool &pipesSound) {
    PipedNetFile transfer(name, nullptr, _transaction, _from, _to);
    try {
        if (toPipe)
            transfer.forwardFileToPipe();
        else
            transfer.forwardFileToSocket();
        return rc;
    } catch (CvError *e) {
        // The source reported a failure of its own but the streams are still in step, so both stay
        // sound and the caller goes on to read acknowledgements. Here 0 becomes -1 while an
        // earlier -2 is kept; any other failure is -2 and marks the side that broke.
        if (e->flags() & PipedNetFile::SOURCE_FAILED) {
            rc = rc < -1 ? rc : -1;
        } else {
            rc = -2;
            if (transfer.brokenStreams() & PipedNetFile::NET_BROKEN) netSound = false;
            if (transfer.brokenStreams() & PipedNetFile::PIPE_BROKEN) pipesSound = false;
        }
        setError(
            "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the "
            "file %s:",
            name);
        _error += " ";
        e->explain(_error);
        delete e;
        return rc;
    }
}

// Sends the list of names, then for each file passes the sender's flag, the child's flag and the
// contents between the two sides. The child acknowledges each file and once more at the end. The
// loop stops at the first failure; -1 stands for a sender that could not deliver, -2 for the rest.
int UserProxyProcess::transmitFilesToChild(Vector<string> &names, int giveIdentity) {
    static const char *const fn = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
    if (giveIdentity) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling getChildIdentity.\n", fn);
        const int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing lists of file names.\n", fn);
    _to->encode();
    if (!_to->route(names) || !_to->endofrecord(true)) {
        setError(
            "%s2539-879 The Schedd on %s cannot write lists of file names to the cvuserproxy child process.");
        return -2;
    }
    // A list that is not empty needs a transaction stream, because each file starts with a read
    // from it.
    bool net_sound = _transaction != nullptr, pipes_sound = true;
    int rc = 0;
    for (int i = 0; i < names.size() && rc == 0; ++i) {
        const char *name = names[i].chars();
        dprintfx(D_TESSEL,
                 "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n", fn,
                 name);
        int sender = 0;
        _transaction->decode();
        if (!_transaction->skiprecord() || !_transaction->route(sender)) {
            setError(
                "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file "
                "%s.",
                name);
            return -2;
        }
        int ready = 0;
        _from->decode();
        if (sender == 0) {
            dprintfx(D_TESSEL, "(TESSEL) %s: Sender is NOT READY to transmit file %s.\n", fn, name);
            rc = -1;
            // The proxy is told that nothing comes for its file; it then
            // ends with its final acknowledgement.
            const int got = _from->skiprecord() && _from->route(ready);
            if (!got) return rc;  // the pipe failed: nothing more is read
            // The child is now waiting for contents. It gets a failure record in their place, with
            // tag, error number and reason, so that it does not wait for a file that will not
            // come.
            if (ready > 0) {
                _to->encode();
                int tag = PipedNetFile::TAG_FAILED, err = 0;
                string why("the sender is not ready");
                if (!_to->route(tag) || !_to->route(err) || !_to->route(why) || !_to->endofrecord(true))
                    return rc;
                break;  // the final acknowledgement follows
            }
            // The proxy was not ready either: its answer for the file, then
            // its final one.
            rc = ackOrNotSound(rc, true, kCopy);
            return ackOrNotSound(rc, true, kCopy);
        }
        dprintfx(D_TESSEL, "(TESSEL) %s: Sender is READY to transmit file %s.\n", fn, name);
        dprintfx(
            D_TESSEL,
            "(TESSEL) %s: Step 2: Reading ready to receive file flag from cvuserproxy process for file %s.\n",
            fn, name);
        if (!_from->skiprecord() || !_from->route(ready)) {
            setError(
                "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the cvuserproxy "
                "child "
                "process for file %s.",
                name);
            rc = -2;
            pipes_sound = false;
            // The zero is still passed on to the sender below, so that the other side learns of
            // the failure instead of waiting for an answer.
            ready = 0;
        }
        if (ready < 1) {
            rc = -2;
            dprintfx(D_TESSEL, "(TESSEL) %s: Child cvuserproxy process is NOT READY to receive file %s.\n",
                     fn, name);
        } else {
            dprintfx(D_TESSEL, "(TESSEL) %s: Child cvuserproxy process is READY to receive file %s.\n", fn,
                     name);
        }
        dprintfx(D_TESSEL,
                 "(TESSEL) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
                 fn, name);
        // Sent in either case, before rc is looked at: the sender transmits nothing until it has
        // this flag.
        _transaction->encode();
        if (!_transaction->route(ready) || !_transaction->endofrecord(true)) {
            setError(
                "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                "file "
                "%s.",
                name);
            return -2;
        }
        // The sender has been told to hold this file back. If the pipe still works, the child's
        // answer for the file and its final one are taken off it before leaving.
        if (rc < 0) {
            if (net_sound && pipes_sound) {
                rc = ackOrNotSound(rc, true, kCopy);
                rc = ackOrNotSound(rc, true, kCopy);
            }
            return rc;
        }
        // Moves to the record that holds the file's contents; relayFile starts from there.
        _transaction->decode();
        if (!_transaction->skiprecord()) {
            setError(
                "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the "
                "cvuserproxy process.",
                name);
            rc = -2;
            net_sound = false;
            break;
        }
        dprintfx(
            D_ALWAYS,
            "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child cvuserproxy "
            "process.\n",
            fn, name);
        rc = relayFile(name, true, rc, net_sound, pipes_sound);
        // After a break on either side the child may not have received a whole file, so no answer
        // is waited for. A failure of the source alone leaves both sides sound, and the answer is
        // read.
        if (net_sound && pipes_sound) rc = ackOrNotSound(rc, true, kCopy);
    }
    // The final acknowledgement, reached after the last file as well as after a break out of the
    // loop. With an empty list it is the only one.
    if (net_sound && pipes_sound) rc = ackOrNotSound(rc, true, kCopy);
    return rc;
}

// `spawn` serves twice: a new child is started and also given the credential, while a child kept
// from mergeJobObjects has both behind it. Either way the child is ended here, so one child serves
// at most one list of files.
int UserProxyProcess::receiveFiles(Vector<string> &names, int spawn) {
    if (spawn) {
        const int rc = spawnChild();
        if (rc == -2) return rc;
    }
    const int rc = transmitFilesToChild(names, spawn);
    childTermination();
    if (rc == -2) logError("int UserProxyProcess::receiveFiles(Vector<string>&, int)");
    return rc;
}

// The counterpart of transmitFilesToChild with the roles turned round: the child reports ready
// first, then the receiver on the transaction stream answers, then the contents flow. The child
// sends no acknowledgement for a single file here, only one at the end.
int UserProxyProcess::transmitFilesFromChild(Vector<string> &names) {
    static const char *const fn = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing lists of file names to cvuserproxy child.\n", fn);
    _to->encode();
    if (!_to->route(names) || !_to->endofrecord(true)) {
        setError(
            "%s2539-879 The Schedd on %s cannot write lists of file names to the cvuserproxy child process.");
        return -2;
    }
    bool net_sound = _transaction != nullptr, pipes_sound = true;
    for (int i = 0; i < names.size() && rc == 0; ++i) {
        const char *name = names[i].chars();
        dprintfx(
            D_TESSEL,
            "(TESSEL) %s: Step 1: Reading ready to send file flag from cvuserproxy process for file %s.\n",
            fn, name);
        int ready = 0;
        _from->decode();
        if (!_from->skiprecord() || !_from->route(ready)) {
            setError(
                "%s2539-891 The Schedd on %s cannot read the ready to send flag from the cvuserproxy child "
                "process for file %s.",
                name);
            dprintfx(D_TESSEL, "(TESSEL %s: %s\n", fn, _error.chars());
            pipes_sound = false;
            // Zero is passed on to the receiver below, so the far side is told that this file does
            // not come; the loop is left only after that.
            ready = 0;
        }
        if (ready == 0) {
            rc = -2;
            dprintfx(D_TESSEL, "(TESSEL) %s: Child cvuserproxy process is NOT READY to send file %s.\n", fn,
                     name);
        } else {
            dprintfx(D_TESSEL, "(TESSEL) %s: Child cvuserproxy process is READY to send file %s.\n", fn,
                     name);
        }
        dprintfx(D_TESSEL,
                 "(TESSEL) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n", fn,
                 name);
        _transaction->encode();
        if (!_transaction->route(ready) || !_transaction->endofrecord(true)) {
            setError(
                "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for "
                "file "
                "%s.",
                name);
            rc = -2;
            net_sound = false;
            break;
        }
        if (rc == -2) break;
        dprintfx(D_TESSEL,
                 "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n",
                 fn, name);
        int receiver = 0;
        _transaction->decode();
        if (!_transaction->skiprecord() || !_transaction->route(receiver)) {
            setError(
                "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file "
                "%s.",
                name);
            rc = -2;
            net_sound = false;
            // The child is told 0 as well when the answer could not be read, because it waits for
            // this flag before it sends or gives up.
            receiver = 0;
        }
        // The proxy waits for the receiver's answer before it sends.
        _to->encode();
        int go = receiver;
        if (!_to->route(go) || !_to->endofrecord(true)) pipes_sound = false;
        // Placed after the flag has gone to the child; leaving earlier would keep the child
        // waiting for it.
        if (rc == -2) break;
        if (receiver == 0) {
            rc = -1;
            dprintfx(D_TESSEL, "(TESSEL) %s: Receiver is NOT READY to transmit file %s.\n", fn, name);
            break;
        }
        dprintfx(D_TESSEL, "(TESSEL) %s: Receiver is READY to transmit file %s.\n", fn, name);
        _from->decode();
        // `pipes_sound` may already be false from the write of the flag above; then nothing is
        // read and the same message covers both cases.
        if (!pipes_sound || !_from->skiprecord()) {
            setError(
                "%s2539-893 The Schedd on %s cannot read files over the pipe from the cvuserproxy process "
                "for file "
                "%s.",
                name);
            rc = -2;
            pipes_sound = false;
            break;
        }
        dprintfx(D_ALWAYS,
                 "Step 3: Receiving file %s from child cvuserproxy process, and transmitting on transaction "
                 "stream.\n",
                 name);
        rc = relayFile(name, false, rc, net_sound, pipes_sound);
    }
    // Read also when the receiver declined a file: the pipes are in step then, and the child
    // closes with its own result.
    if (net_sound && pipes_sound) rc = ackOrNotSound(rc, true, kCopy);
    return rc;
}

int UserProxyProcess::sendFiles(Vector<string> &names) {
    int rc = spawnChild();
    if (rc == -2) return rc;
    rc = transmitFilesFromChild(names);
    childTermination();
    if (rc == -2) logError("int UserProxyProcess::sendFiles(Vector<string>&)");
    return rc;
}

// Both lists travel in one record and belong together by position: entry i of `from` is copied to
// entry i of `to`. The child does all the copying and answers once for the whole list; -1 and -2
// from receiveAck both become -2.
int UserProxyProcess::doCopyLocalFiles(Vector<string> &from, Vector<string> &to, int giveIdentity) {
    if (giveIdentity) {
        const int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing lists of file names.\n",
             "int UserProxyProcess::doCopyLocalFiles(Vector<string>&, Vector<string>&, int)");
    _to->encode();
    if (!_to->route(from) || !_to->route(to) || !_to->endofrecord(true)) {
        setError(
            "%s2539-879 The Schedd on %s cannot write lists of file names to the cvuserproxy child process.");
        return -2;
    }
    return receiveAck(kCopy) < 0 ? -2 : 0;
}

// With `spawn` 0 the child must already be running and have its credential, as it does after
// mergeJobObjects with keepChild set. The child is ended here in both cases.
int UserProxyProcess::copyLocalFiles(Vector<string> &from, Vector<string> &to, int spawn) {
    if (spawn) {
        const int rc = spawnChild();
        if (rc == -2) return rc;
    }
    const int rc = doCopyLocalFiles(from, to, spawn);
    childTermination();
    if (rc == -2) logError("int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)");
    return rc;
}

int UserProxyProcess::doDeleteFiles(Vector<string> &names) {
    const int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing list of file names.\n",
             "int UserProxyProcess::doDeleteFiles(Vector<string>&)");
    _to->encode();
    if (!_to->route(names) || !_to->endofrecord(true)) {
        setError(
            "%s2539-879 The Schedd on %s cannot write lists of file names to the cvuserproxy child process.");
        return -2;
    }
    return receiveAck(kDelete) < 0 ? -2 : 0;
}

// Always works with a child of its own, so the credential is sent each time.
int UserProxyProcess::deleteFiles(Vector<string> &names) {
    int rc = spawnChild();
    if (rc == -2) return rc;
    rc = doDeleteFiles(names);
    childTermination();
    if (rc == -2) logError("int UserProxyProcess::deleteFiles(Vector<string>&)");
    return rc;
}

// ---- the job's cluster files ------------------------------------------------------

namespace {

enum Pick { USER_PATHS, STAGING_PATHS };

// The user or staging paths of a list; with `onlyCopies` only of entries
// whose two paths differ. -1 for an entry that does not name both.
int paths_of(Vector<string> &list, Pick pick, bool onlyCopies, Vector<string> &out) {
    // Two calls on the same list with the same `onlyCopies` skip the same entries, so their
    // results match by position; the copy methods depend on this. On -1 the entries before the bad
    // one are already in `out`, and callers drop the list.
    for (int i = 0; i < list.size(); ++i) {
        string user, staging;
        if (cluster_file_paths(list[i], user, staging) != 0) return -1;
        if (onlyCopies && user == staging) continue;
        out.insert(pick == USER_PATHS ? user : staging);
    }
    return 0;
}

// A job without cluster information, or with an empty submitting cluster, counts as one of this
// cluster.
bool from_this_cluster(Job *job) {
    ClusterInfo *ci = job->clusterInfo();
    if (!ci) return true;
    return ci->_submitting_cluster.length() == 0 || isThisMyLocalCluster(ci->_submitting_cluster);
}

int64_t job_marks(Job *job) {
    LmJob *lj = dynamic_cast<LmJob *>(job);
    return lj ? lj->clusterFileFlags : 0;
}

}  // namespace

int UserProxyProcess::deleteFiles() {
    // For a job of this cluster an entry with two equal paths names the user's own file, so it
    // must not be deleted: "/u/a,/u/a" is skipped, "/u/a,/s/a" gives "/s/a". For a job from
    // elsewhere each staging path is taken.
    const bool local = from_this_cluster(_job);
    Vector<string> paths(0, 5);
    const int64_t marks = job_marks(_job);
    // The marks decide, not the lists alone: nothing is removed for a direction in which no copies
    // were recorded. Both directions gather in one list, so a single child removes them all.
    if ((marks & LmJob::INPUT_COPIES) &&
        paths_of(_job->clusterInputFiles(), STAGING_PATHS, local, paths) != 0)
        return -2;
    if ((marks & LmJob::OUTPUT_COPIES) &&
        paths_of(_job->clusterOutputFiles(), STAGING_PATHS, local, paths) != 0)
        return -2;
    if (paths.size() == 0) return 0;
    return deleteFiles(paths);
}

int UserProxyProcess::copyOutputFiles() {
    Vector<string> &list = _job->clusterOutputFiles();
    if (list.size() == 0) return 0;
    Vector<string> from(0, 5), to(0, 5);
    // Both calls use the same filter, which keeps source and target side by side. Output goes from
    // the staging path back to the user's path; copyInputFiles goes the other way.
    if (paths_of(list, STAGING_PATHS, true, from) != 0 || paths_of(list, USER_PATHS, true, to) != 0)
        return -2;
    return copyLocalFiles(from, to, 1);
}

int UserProxyProcess::copyInputFiles(int spawn) {
    Vector<string> &list = _job->clusterInputFiles();
    if (list.size() == 0) return 0;
    Vector<string> from(0, 5), to(0, 5);
    if (paths_of(list, USER_PATHS, true, from) != 0 || paths_of(list, STAGING_PATHS, true, to) != 0)
        return -2;
    return copyLocalFiles(from, to, spawn);
}

int UserProxyProcess::receiveOutputFiles() {
    Vector<string> &list = _job->clusterOutputFiles();
    if (list.size() == 0) return 0;
    Vector<string> paths(0, 5);
    // Equal paths are not skipped in a transfer between clusters: the lists on both sides must
    // have the same length, since the files are matched by their order.
    if (paths_of(list, USER_PATHS, false, paths) != 0) return -2;
    return receiveFiles(paths, 1);
}

int UserProxyProcess::sendOutputFiles() {
    Vector<string> &list = _job->clusterOutputFiles();
    if (list.size() == 0) return 0;
    Vector<string> paths(0, 5);
    if (paths_of(list, STAGING_PATHS, false, paths) != 0) return -2;
    return sendFiles(paths);
}

int UserProxyProcess::receiveInputFiles() {
    Vector<string> &list = _job->clusterInputFiles();
    if (list.size() == 0) return 0;
    Vector<string> paths(0, 5);
    if (paths_of(list, STAGING_PATHS, false, paths) != 0) return -2;
    // The 0 means that the child left running by mergeJobObjects is used and then ended; this
    // method must not be called without such a child.
    return receiveFiles(paths, 0);
}

int UserProxyProcess::sendInputFiles() {
    Vector<string> &list = _job->clusterInputFiles();
    if (list.size() == 0) return 0;
    Vector<string> paths(0, 5);
    // The submitting cluster reads the user's own files. Any other cluster has only its copies and
    // passes those on.
    if (paths_of(list, from_this_cluster(_job) ? USER_PATHS : STAGING_PATHS, false, paths) != 0) return -2;
    return sendFiles(paths);
}

// ---- the job's side -----------------------------------------------------------------

int LmJob::startUserProxy(CvStream &stream, string &errorText, UserProxyProcess **proxy,
                          const string &copyOption) {
    *proxy = nullptr;
    LmDaemon *d = LmDaemon::theLmDaemon;
    string jcf;
    // Six digits at least, filled with zeros: job 42 gives job000042.jcf, job 1234567 keeps its
    // seven digits.
    jcf.sprintf("%s/job%06d.jcf", d ? d->spoolDirectory().chars() : "", number());
    if (d) d->spoolFileReady(jcf);
    UiLink<Step> *sc = nullptr;
    Step *first = getFirstStep(sc);
    const bool distributed =
        first && vars_of(first) && (vars_of(first)->_flags & StepVars::SV_DISTRIBUTED_COPY);
    const int mode = distributed ? 100 : 140;
    ClusterInfo *ci = clusterInfo();
    const bool copies = clusterInputFiles().size() > 0;
    Vector<string> &execs = executables();
    string option;
    const string dir =
        first && vars_of(first) && vars_of(first)->_iwd.length() ? vars_of(first)->_iwd : string("/");
    // The fields are known to the child by their place, so a missing host or program is written as
    // "-" and not left out. For job 42 with one step this may read "-p /home/u 42 hostA 1 a.out
    // 140".
    option.sprintf("-p %s %d %s %d %s %d", dir.chars(), number(),
                   ci && ci->_inbound_host.length() ? ci->_inbound_host.chars()
                                                    : (scheddHost().length() ? scheddHost().chars() : "-"),
                   stepCount(), execs.size() > 0 ? execs[0].chars() : "-", mode);
    if (copies) option += " " + copyOption;
    dprintfx(D_TESSEL,
             "(TESSEL) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             option.chars());
    UserProxyProcess *p = new UserProxyProcess(this, &stream, errorText, option, mode);
    *proxy = p;
    p->get_ref("int LmJob::startUserProxy(CvStream&, string&, UserProxyProcess**, string&)");
    if (p->spawnChild() != 0) return -2;
    dprintfx(D_TESSEL, "(TESSEL) startUserProxy: Calling mergeJobObjects.\n");
    // With input files the child stays alive after the re-parse, so that copyInputFiles or
    // receiveInputFiles can go on with it; this is also why copyOption was added to its arguments.
    int rc = p->mergeJobObjects(jcf.chars(), copies ? 1 : 0);
    if (rc != 0 || !first) return rc;
    UiLink<Step> *c0 = nullptr;
    // Fetched again because mergeJobObjects has exchanged the steps; the earlier pointer belongs
    // to a step that may be gone.
    first = getFirstStep(c0);
    if (!first || !vars_of(first) || !(vars_of(first)->_flags & StepVars::SV_SCALE_ACROSS)) return 0;
    UiLink<Step> *cur = nullptr;
    for (Step *st = getFirstStep(cur); st != nullptr && rc == 0; st = getNextStep(cur)) {
        LmStep *ls = dynamic_cast<LmStep *>(st);
        if (!ls) continue;
        CV_STEP_READ_LOCK(ls);
        const bool dist = (ls->stepVars()->_flags & StepVars::SV_DISTRIBUTED_COPY) != 0;
        const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
        // The class is checked on the main scale-across cluster and for each distributed copy; the
        // wall clock limit and the class defaults concern distributed copies only. The first
        // failure ends the loop, and its code is the result.
        if ((cl && cl->isScaleAcrossMain()) || dist) {
            if (!ls->validClass(errorText)) rc = -4;
        }
        if (rc == 0 && dist) {
            if (!ls->validWallClockLimit(errorText))
                rc = -5;
            else
                ls->applyClassDefaultResources();
        }
        // Reached on every path that took the lock, as nothing between the two returns or
        // continues.
        CV_STEP_UNLOCK(ls);
    }
    return rc;
}

namespace {

const char *const kOps = "LmJob cluster files";

// Runs one file operation of a proxy made for it and drops the proxy.
template <class Op>
int with_new_proxy(Job *job, CvStream *stream, string &error, const char *option, Op op) {
    UserProxyProcess *p = new UserProxyProcess(job, stream, error, string(option));
    // The object starts with a count of 0, so this reference keeps it alive during `op`, which
    // ends the child and starts the thread that waits for it. Whichever of that thread and this
    // function releases last deletes the object.
    p->get_ref(kOps);
    // The transfer may take long: the other threads go on meanwhile.
    const int released = Thread::releaseControlForBlock();
    const int rc = op(p);
    Thread::regainControlAfterBlock(released);
    p->rel_ref(kOps);
    return rc;
}

}  // namespace

// All entries are checked before the mark is set, so a bad entry changes nothing and gives -1. A
// job that cannot be stored gives -2 and loses the mark again, and the callers then copy nothing.
int LmJob::markInputCopies(string &error, const char *where) {
    Vector<string> &files = clusterInputFiles();
    for (int i = 0; i < files.size(); ++i) {
        string user, staging;
        if (cluster_file_paths(files[i], user, staging) != 0) {
            error.sprintf("The cluster_input_file entry \"%s\" of job %s names no remote path.",
                          files[i].chars(), id().chars());
            return -1;
        }
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: copies of input files exist for the %s job.\n", __PRETTY_FUNCTION__,
             where);
    // The mark that copies exist comes first, so that the job's clean-up
    // finds them after a crash.
    clusterFileFlags |= INPUT_COPIES;
    if (storeIfStored() < 0) {
        error.sprintf("Cannot update job %s in JobQueue.\n", id().chars());
        // Widened before the complement is taken, so that the mask keeps the upper bits of the
        // 64-bit field.
        clusterFileFlags &= ~int64_t(INPUT_COPIES);
        return -2;
    }
    return 0;
}

// Also answers 0 when there was nothing to write, so callers see a failure only if a real update
// went wrong. A job with cluster information and bit 0x1 clear is skipped; one without cluster
// information is written in any case.
int LmJob::storeIfStored() {
    LmDaemon *d = LmDaemon::theLmDaemon;
    // A job of this cluster is in the job queue file from its arrival on;
    // a job of another cluster once bit 0x1 says so.
    if ((!(clusterFileFlags & 0x1) && clusterInfo()) || !d || !d->jobQueue) return 0;
    return d->jobQueue->update(*this) < 0 ? -1 : 0;
}

// Called after a successful copy, unlike the mark for input files. A failed update is only logged,
// and the mark stays in memory.
void LmJob::markOutputCopies() {
    clusterFileFlags |= OUTPUT_COPIES;
    if (storeIfStored() < 0) dprintfx(D_ALWAYS, "Cannot update job %s in JobQueue.\n", id().chars());
}

int LmJob::copyLocalClusterInputFiles(UserProxyProcess *proxy, string &error) {
    if (clusterInputFiles().size() == 0) return 0;
    int rc = markInputCopies(error, "local");
    if (rc != 0) return rc;
    // Without a proxy a new child does the copying, started with "-rw" because it reads one path
    // and writes the other. A proxy that is passed in has a running child, hence the 0 further
    // down.
    if (!proxy)
        return with_new_proxy(this, nullptr, error, "-rw",
                              [](UserProxyProcess *p) { return p->copyInputFiles(1); });
    const int released = Thread::releaseControlForBlock();
    rc = proxy->copyInputFiles(0);
    Thread::regainControlAfterBlock(released);
    return rc;
}

int LmJob::receiveClusterInputFiles(UserProxyProcess *proxy, CvStream &, string &error) {
    if (clusterInputFiles().size() == 0) return 0;
    // Checked before the mark is set, so a missing proxy leaves no record of copies that were
    // never made. The transfer itself runs over the stream the proxy was created with.
    if (!proxy) return -2;
    int rc = markInputCopies(error, "remote");
    if (rc != 0) return rc;
    const int released = Thread::releaseControlForBlock();
    rc = proxy->receiveInputFiles();
    Thread::regainControlAfterBlock(released);
    return rc;
}

int LmJob::sendClusterInputFiles(CvStream &s, string &error) {
    if (clusterInputFiles().size() == 0) return 0;
    return with_new_proxy(this, &s, error, "-r", [](UserProxyProcess *p) { return p->sendInputFiles(); });
}

int LmJob::copyLocalClusterOutputFiles(string &error) {
    if (clusterOutputFiles().size() == 0) return 0;
    const int rc =
        with_new_proxy(this, nullptr, error, "-rw", [](UserProxyProcess *p) { return p->copyOutputFiles(); });
    // Only a complete copy is marked; after a failure the earlier marks stand as they were.
    if (rc == 0) markOutputCopies();
    return rc;
}

int LmJob::sendClusterOutputFiles(CvStream &s, string &error) {
    if (clusterOutputFiles().size() == 0) return 0;
    const int rc =
        with_new_proxy(this, &s, error, "-r", [](UserProxyProcess *p) { return p->sendOutputFiles(); });
    if (rc == 0) markOutputCopies();
    return rc;
}

int LmJob::receiveClusterOutputFiles(CvStream &s, string &error) {
    if (clusterOutputFiles().size() == 0) return 0;
    return with_new_proxy(this, &s, error, "-w", [](UserProxyProcess *p) { return p->receiveOutputFiles(); });
}

// Does nothing without both a mark and a list that is not empty, so no child is started for a job
// that has no copies.
int LmJob::deleteClusterFiles(string &error) {
    const bool in = (clusterFileFlags & INPUT_COPIES) && clusterInputFiles().size() > 0;
    const bool out = (clusterFileFlags & OUTPUT_COPIES) && clusterOutputFiles().size() > 0;
    if (!in && !out) return 0;
    const int rc =
        with_new_proxy(this, nullptr, error, "-d", [](UserProxyProcess *p) { return p->deleteFiles(); });
    // Both marks go whatever the result was, and only in memory; the other bits of the field are
    // kept.
    clusterFileFlags &= ~int64_t(INPUT_COPIES | OUTPUT_COPIES);
    return rc;
}

// To be called before the job's steps are replaced, with the result handed to schedd_rebind_steps.
// The references keep the old steps alive meanwhile, so that their addresses and ids can still be
// compared and read.
std::vector<Step *> schedd_hold_steps(LmJob *job, const char *fn) {
    std::vector<Step *> before;
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
        st->get_ref(fn);
        before.push_back(st);
    }
    return before;
}

void schedd_rebind_steps(LmJob *job, std::vector<Step *> &before, const char *fn) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    std::vector<Step *> now;
    UiLink<Step> *c = nullptr;
    for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) now.push_back(st);
    for (size_t i = 0; d && i < before.size(); ++i) {
        LmStep *old = dynamic_cast<LmStep *>(before[i]);
        // Old and new steps belong together by position. A job that now has fewer steps gives null
        // here and the record is left alone; a step that was not exchanged is skipped as well.
        LmStep *fresh = i < now.size() ? dynamic_cast<LmStep *>(now[i]) : nullptr;
        if (!old || !fresh || old == fresh) continue;
        ScheddStep *ss = d->findStep(old->id(), fn);
        if (!ss) continue;
        // Skips a record that no longer points to the old step. Its reference from findStep is
        // still released at the end of the pass.
        if (ss->step == old) {
            // The record's lock is its step's: the old one's around the
            // unfiling, the new one's around the filing.
            ss->Lock(fn);
            d->dequeueStep(ss);
            // Must come before ss->step changes: the lock is reached through the step, so a later
            // unlock would hit the new step's lock and leave the old one held.
            ss->UnLock(fn);
            d->globalScheddTreeLock.p();
            // Step and id change together under the tree lock, so that a reader holding that lock
            // does not see the one without the other. The record is out of the queue during this
            // time.
            ss->step = fresh;
            ss->stepId = fresh->id();
            d->globalScheddTreeLock.v();
            ss->Lock(fn);
            d->enqueueStep(ss);
            ss->UnLock(fn);
        }
        ss->rel_stepRef(fn);
    }
    // Runs even without a daemon object, as the references from schedd_hold_steps must be given
    // back in any case. Emptying the list keeps them from being released twice.
    for (Step *st : before) st->rel_ref(fn);
    before.clear();
}
