// The programs the daemon runs for commands of another cluster: the user
// mapper exit (cluster_user_mapper) and the summary child (cvq -s) (see
// RemoteCommands.h).
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/streams/FileDesc.h"
#include "schedd/completion/Monitor.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/RemoteCommands.h"

namespace {

// Runs outside programs as child processes under a time limit and turns what they print into a
// mapped user name or a command's output. A mapping request goes from RemoteCmdUserMapper or
// RemoteCmdUserListMapper to userMapperProcess, which checks the program, runs it through
// schedd_run_exit and reads the first line of its output. The name is then checked against the
// local password database, and the request's parameters change only when everything has succeeded.
// On failure an answer is sent back to the asking cluster. cvqsProcess uses the same runner, but
// returns both outputs as text.
const char kRemotePrefix[] = "RemoteCmd: ";

// A steady clock, so that setting the system time neither shortens nor stretches a child's time
// limit.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first failing check of a program the daemon runs: 0, or the errno.
int program_access(const string &path) {
    struct stat st;
    // The fallback value makes sure that a failed check never returns 0, which callers read as
    // success.
    if (stat(path.chars(), &st) != 0) return errno ? errno : ENOENT;
    if (access(path.chars(), R_OK) != 0) return errno ? errno : EACCES;
    // Search permission on a directory also satisfies X_OK, so the regular-file test is needed to
    // refuse a directory.
    if (access(path.chars(), X_OK) != 0 || !S_ISREG(st.st_mode)) return errno ? errno : EACCES;
    return 0;
}

// An empty path means that no mapper exit is set, or that there is no cluster configuration. Both
// RemoteCmd mappers test for it before they call userMapperProcess.
string mapper_path() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl ? string(cl->get_string(KW_CLUSTER_USER_MAPPER)) : string();
}

// The password database's user id of `name`: 1 with it in *uid, 0 when the
// name is unknown.
int local_uid(const string &name, int *uid) {
    std::vector<char> buf(128);
    for (;;) {
        struct passwd pw, *res = nullptr;
        const int rc = getpwnam_r(name.chars(), &pw, buf.data(), buf.size(), &res);
        // ERANGE means that the entry did not fit. The buffer doubles from 128 bytes up to 1048576
        // (13 doublings); if even that is too small, the name is treated as unknown.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A lookup error and a missing entry give the same answer, and *uid is not written in
        // either case.
        if (rc != 0 || !res) return 0;
        *uid = static_cast<int>(res->pw_uid);
        return 1;
    }
}

// Sends the text back as the command's result. Without a daemon object or remote parameters there
// is nobody to answer, and the call does nothing.
void answer_mapping_failure(CmdParms *parms, const string &text) {
    RemoteCmdParms *r = parms->remote_cmd_parms;
    if (LmDaemon::theLmDaemon && r) LmDaemon::theLmDaemon->sendCmdReturnData(r, 0, 1, 135, -9, text);
}

// The text for a name that cannot act here: unknown (2539-847) or root.
// Empty when the name is a user of this cluster (its uid in *uid).
string check_local_user(const string &name, const string &cluster, int *uid) {
    // An empty text is the success value here. Uid 0 is refused by number, so another account name
    // that shares root's uid is refused too.
    string text;
    if (!local_uid(name, uid))
        text.sprintf(
            "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping "
            "failed.\n",
            "", name.chars(), cluster.chars());
    else if (*uid == 0)
        text.sprintf(
            "%sThe user %s is root in cluster %s; a command of another cluster is not performed as root.\n",
            kRemotePrefix, name.chars(), cluster.chars());
    return text;
}

}  // namespace

// Reads the 8-bit exit code as a signed number, since a program that ends with -1 is seen as 255.
// So 255 gives -1 and 200 gives -56, while 0 to 128 stay as they are. An end by signal has no exit
// code and gives -1.
int user_mapper_return_code(int status) {
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code > 128 ? code - 256 : code;
}

// The limit in seconds for each program run from here. A missing configuration, zero or a negative
// value gives 120, so no caller gets a limit that has already passed.
int schedd_exit_timeout() {
    CvCluster *cl = CvConfigTree::cluster();
    const int t = cl ? cl->get_int(KW_CLUSTER_EXIT_TIMEOUT) : 0;
    return t > 0 ? t : 120;
}

// Runs args[0] with args as its argument list, and fills run with both outputs, the wait status
// and the flags for started and timed out. When started is 0, only error has a meaning. The call
// blocks until the child has ended.
void schedd_run_exit(const std::vector<string> &args, int timeoutSeconds, ScheddExitRun &run) {
    run = ScheddExitRun();
    std::vector<char *> argv;
    // argv only borrows the characters of args, so args must stay unchanged until the child has
    // been opened.
    for (const string &a : args) argv.push_back(const_cast<char *>(a.chars()));
    argv.push_back(nullptr);
    CorvProcess child;
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    // The empty test comes first because args[0] does not exist for an empty list.
    if (args.empty() || child.open(nullptr, fds, args[0].chars(), argv.data()) != 0) {
        // errno is saved before the deletes, which may change it.
        run.error = errno;
        for (FileDesc *f : fds) delete f;
        return;
    }
    run.started = 1;
    delete fds[0];
    // Both outputs are read to their end, so that a child that writes much
    // to one of them never blocks on it; past the time-out the child is
    // killed and what it still held is read.
    const long long deadline = now_ms() + static_cast<long long>(timeoutSeconds) * 1000;
    long long drain_end = 0;
    struct pollfd p[2] = {{fds[1]->fd(), POLLIN, 0}, {fds[2]->fd(), POLLIN, 0}};
    string *into[2] = {&run.out, &run.err};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        const long long now = now_ms();
        // Done once, guarded by timedOut. The whole process group is killed as well as the child,
        // since helpers started by the child may hold the pipes open.
        if (!run.timedOut && now >= deadline) {
            run.timedOut = 1;
            child.killGroup(SIGKILL);
            child.kill(SIGKILL);
            drain_end = now + 2000;
        }
        // Two seconds after the kill the reading stops even without an end of file, so a process
        // that survived and still holds a pipe cannot keep this loop going.
        if (run.timedOut && now >= drain_end) break;
        // Always above 0 here, because both end points were tested just above; a negative value
        // would make poll wait without limit. One wait lasts at most 1000 ms.
        const long long left = (run.timedOut ? drain_end : deadline) - now;
        const int n = poll(p, 2, static_cast<int>(left > 1000 ? 1000 : left));
        if (n < 0) {
            // A signal that interrupts the wait is no failure; the loop recomputes the time left
            // and polls again.
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up too, so bytes still in the pipe are fetched
            // before the end is seen.
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[8192];
            const ssize_t got = fds[i + 1]->read(buf, sizeof buf);
            // End of file and a read error both close this side of the loop. poll skips entries
            // with a negative descriptor, and the loop ends when both are negative.
            if (got <= 0)
                p[i].fd = -1;
            else
                *into[i] += string(buf, static_cast<size_t>(got));
        }
    }
    delete fds[1];
    delete fds[2];
    while (!child.wait_for_child(1000)) child.reap_if_ended();
    // Taken only after the wait has succeeded, as there is no final status before that.
    run.status = child.status();
}

// Adds a log line for a failed start to schedd_run_exit. The result says only whether the program
// started; its exit status and time-out must be read from run.
int schedd_run_installation_exit(const char *fn, const std::vector<string> &args, int timeoutSeconds,
                                 ScheddExitRun &run) {
    schedd_run_exit(args, timeoutSeconds, run);
    if (!run.started)
        dprintfx(D_ALWAYS, "(TESSEL) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn,
                 args.empty() ? "" : args[0].chars(), run.error, strerror(run.error));
    return run.started;
}

// Returns 0 with the name in mapped, or -1 with the reason in message. The name is what the exit
// printed, not yet checked against the local users; that is left to the callers.
int LmDaemon::userMapperProcess(string &user, string &cluster, string &mapped, string &message) {
    static const char *const fn = "int LmDaemon::userMapperProcess(string&, string&, string&, string&)";
    const string path = mapper_path();
    if (const int e = program_access(path)) {
        message.sprintf("%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                        "", "cluster_user_mapper", path.chars(), e, strerror(e));
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, message.chars());
        return -1;
    }
    // The exit gets its own path as argument 0, then the user, the cluster and a fixed "1". They
    // are passed as separate arguments, without a shell, so blanks in a name do not split it.
    std::vector<string> args{path, user, cluster, string("1")};
    dprintfx(D_TESSEL, "(TESSEL) userMapperProcess: Invoking user mapper installation exit: %s \n",
             path.chars());
    ScheddExitRun run;
    const int timeout = schedd_exit_timeout();
    if (!schedd_run_installation_exit(fn, args, timeout, run)) {
        message.sprintf(
            "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
            "invoking the user mapper installation exit.\n",
            "", user.chars(), cluster.chars());
        return -1;
    }
    int result = 0;
    if (run.out.empty()) {
        message.sprintf(
            "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
            "", path.chars());
        dprintfx(D_ALWAYS, "%s", message.chars());
        // There is no return here, so that the exit's error output and its status below still
        // reach the log.
        result = -1;
    } else {
        // The answer: the first 8192 bytes, up to the first newline.
        string answer(run.out.chars(), run.out.length() > 8192 ? size_t(8192) : size_t(run.out.length()));
        // Only the first line counts: "bob\nnote" gives "bob", and an answer without a newline is
        // taken whole.
        const char *nl = strchr(answer.chars(), '\n');
        mapped = nl ? string(answer.chars(), size_t(nl - answer.chars())) : answer;
        dprintfx(D_TESSEL,
                 "(TESSEL) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user "
                 "name %s.\n",
                 user.chars(), cluster.chars(), mapped.chars());
    }
    if (!run.err.empty()) dprintfx(D_ALWAYS, "Cluster User Mapper:\n%s", run.err.chars());
    const int st = run.status;
    // A run that timed out counts as failed even if the child managed to end with status 0 just
    // before the kill.
    const int rc = run.timedOut ? -1 : user_mapper_return_code(st);
    dprintfx(D_TESSEL,
             "(TESSEL) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.chars(), WIFSIGNALED(st) ? WTERMSIG(st) : 0, WCOREDUMP(st) ? 1 : 0, rc);
    // The first failure is the one reported: an exit that printed nothing
    // stays 2539-831 whatever its status (a kill at the time-out excepted).
    if (rc < 0 && (result == 0 || run.timedOut)) {
        // A signal (or the time-out's kill) fails the mapping: what the
        // exit printed is not used.
        mapped.clear();
        message.sprintf("%s2539-832 The user mapper program %s failed with rc = %d.\n", "", path.chars(), rc);
        // The time-out goes on a second line of the message. RemoteCmdUserMapper relies on that
        // layout when it copies everything after the first newline.
        if (run.timedOut) {
            string more;
            more.sprintf("The user mapper program %s did not end within %d seconds and was killed.\n",
                         path.chars(), timeout);
            message += more;
        }
        dprintfx(D_ALWAYS, "%s", message.chars());
        return -1;
    }
    return result;
}

// Replaces the request's user by the one who acts in this cluster, and sets the uid to match.
// Without a mapper exit the name stays as sent but must still pass the local check. On failure the
// answer has already been sent when -1 is returned, so the caller must not send another.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms *parms) {
    static const char *const fn =
        "static int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms*)";
    RemoteCmdParms *r = parms->remote_cmd_parms;
    LmDaemon *d = LmDaemon::theLmDaemon;
    string name = parms->user_name;
    if (!mapper_path().empty()) {
        string mapped, message, cluster = r->origcluster;
        const int rc = d->userMapperProcess(name, cluster, mapped, message);
        dprintfx(D_TESSEL,
                 "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped "
                 "user name is %s, message is %s, rc = %d\n",
                 name.chars(), mapped.chars(), message.chars(), rc);
        if (rc != 0) {
            dprintfx(
                D_TESSEL,
                "(TESSEL)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send "
                "return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster "
                "name = %s\n",
                r->orighostname.chars(), r->origsocketport, r->origcluster.chars());
            // The exit's own reason stays in the log; the command hears the
            // failure (and a kill at the time-out).
            string text;
            text.sprintf("%s2539-832 The user mapper program %s failed with rc = %d.\n", kRemotePrefix,
                         mapper_path().chars(), -1);
            // A kill at the time-out is the line after the failure's.
            const char *nl = strstr(message.chars(), "2539-832") ? strchr(message.chars(), '\n') : nullptr;
            // A message of one line has nothing behind its newline, so text is added only when the
            // time-out line follows.
            if (nl && nl[1]) text += string(nl + 1);
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
            answer_mapping_failure(parms, text);
            return -1;
        }
        name = mapped;
    }
    // The local uid is this cluster's, for the name that acts here.
    int uid = -1;
    const string text = check_local_user(name, r->remotecluster, &uid);
    if (!text.empty()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
        dprintfx(D_TESSEL,
                 "(TESSEL)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send "
                 "return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = "
                 "%s\n",
                 r->orighostname.chars(), r->origsocketport, r->origcluster.chars());
        answer_mapping_failure(parms, text);
        return -1;
    }
    // Name and uid are stored together and only now, so a refused request keeps the values it came
    // with.
    parms->user_name = name;
    parms->uid = uid;
    return 0;
}

// Maps each name in the user list of a cancel, hold or query request. It is all or nothing: one
// name that fails refuses the whole request with a single answer.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms *parms) {
    static const char *const fn =
        "static int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms*)";
    // Without a mapper exit the list is left as it was sent.
    if (mapper_path().empty()) return 0;
    RemoteCmdParms *r = parms->remote_cmd_parms;
    dprintfx(D_TESSEL,
             "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is "
             "%d\n",
             parms->sub_type());
    Vector<string> *list = nullptr;
    switch (parms->sub_type()) {
        case CV_CANCEL_PARMS:
            list = &static_cast<CvCancelParms *>(parms)->user_list;
            break;
        case CV_HOLD_PARMS:
            list = &static_cast<CvHoldParms *>(parms)->user_list;
            break;
        case CV_QUERY_PARMS:
            list = &static_cast<QueryParms *>(parms)->user_list;
            break;
        default:
            break;
    }
    // A request of another sub type has no list here and is answered as a failure. An empty list
    // is a success, since the loop does not run.
    int ok = list != nullptr;
    Vector<string> copy;
    // The mapping works on a copy, so a failure at the third name does not leave the first two
    // replaced in the request.
    if (list) copy = *list;
    for (int i = 0; ok && i < copy.size(); ++i) {
        string mapped, message, cluster = r->origcluster;
        // The exit runs once for each name, one after the other, and each run has its own time
        // limit: with 120 seconds, five slow names can take about ten minutes.
        const int rc = LmDaemon::theLmDaemon->userMapperProcess(copy[i], cluster, mapped, message);
        dprintfx(
            D_TESSEL,
            "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped "
            "user name is %s, message is %s, rc = %d\n",
            copy[i].chars(), mapped.chars(), message.chars(), rc);
        // Each mapped name must be a user of this cluster, as a single one.
        int uid = -1;
        // The uid is needed only for the check and is then dropped. The check's own text is
        // dropped too, and the answer names only the cluster.
        if (rc != 0 || !check_local_user(mapped, r->remotecluster, &uid).empty())
            ok = 0;
        else
            copy[i] = mapped;
    }
    if (!ok) {
        dprintfx(
            D_TESSEL,
            "(TESSEL)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, "
            "send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster "
            "name = %s\n",
            r->orighostname.chars(), r->origsocketport, r->origcluster.chars());
        string text;
        text.sprintf("%s2539-848 The user list mapper failed in cluster %s.\n", kRemotePrefix,
                     r->remotecluster.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, text.chars());
        answer_mapping_failure(parms, text);
        return -1;
    }
    *list = copy;
    return 0;
}

// Runs cvq -s for the steps in a blank-separated list and puts its text, or the reason for a
// failure, in output. Returns 0 when cvq ran to its end, -1 when it was not tried because of a bad
// identifier or an unusable program, and 1 when it could not be started or was killed at the
// time-out.
int LmDaemon::cvqsProcess(string &stepList, string &cluster, string &output) {
    static const char *const fn = "int LmDaemon::cvqsProcess(string&, string&, string&)";
    dprintfx(D_TESSEL, "(TESSEL) cvqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             cluster.chars(), stepList.chars());
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string dir = ls ? string(ls->bin_dir()) : string();
    const string path = dir + "/cvq";
    // This joined form is only for messages; the child is started from args, so no shell reads the
    // step list.
    const string command = dir + "/cvq -s " + stepList;
    std::vector<string> args{path, string("-s")};
    for (const char *p = stepList.chars(); *p;) {
        while (*p == ' ') ++p;
        const char *b = p;
        while (*p && *p != ' ') ++p;
        // Reached when only blanks were left. The list "a.1  b.2 " gives the two arguments a.1 and
        // b.2 and no empty one.
        if (p == b) break;
        string id(b, size_t(p - b));
        // An identifier is never taken as an option of cvq.
        if (id.chars()[0] == '-') {
            output.sprintf(
                "%s\"%s\" is not a job or job step identifier. The cvq -s command was not run for the "
                "remote node in cluster %s.\n",
                "cvq: ", id.chars(), cluster.chars());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, output.chars());
            return -1;
        }
        args.push_back(id);
    }
    // Tested after the identifiers, so a bad identifier is reported even where cvq itself cannot
    // be run.
    if (const int e = program_access(path)) {
        output.sprintf(
            "%s2539-834 The Schedd cannot access the Corvane cvq binary %s. The cvq -s command failed for "
            "the "
            "remote node in cluster %s, errno=%d [%s].\n",
            "", path.chars(), cluster.chars(), e, strerror(e));
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, output.chars());
        return -1;
    }
    dprintfx(D_TESSEL, "(TESSEL) cvqsProcess: Invoking cvq as a child process: %s\n", command.chars());
    ScheddExitRun run;
    const int timeout = schedd_exit_timeout();
    schedd_run_exit(args, timeout, run);
    if (!run.started) {
        output.sprintf(
            "%s2539-835 %s was requested on cluster %s, but an error occurred invoking the cvq binary.\n", "",
            command.chars(), cluster.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, output.chars());
        return 1;
    }
    // Standard output comes first and error output after it, whatever the order in which cvq wrote
    // them.
    output = run.out;
    output += run.err;
    const int st = run.status;
    // The exit code is only logged. A cvq that ends with an error still gives 0 here, and the user
    // sees the reason in the text it printed.
    dprintfx(D_TESSEL, "(TESSEL) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n",
             command.chars(), WIFSIGNALED(st) ? WTERMSIG(st) : 0, WCOREDUMP(st) ? 1 : 0,
             WIFEXITED(st) ? WEXITSTATUS(st) : 0);
    // What cvq printed before the kill is kept, and the note about the time-out is added behind
    // it.
    if (run.timedOut) {
        string more;
        more.sprintf("%s%s did not end within %d seconds on cluster %s and was killed.\n",
                     "cvq: ", command.chars(), timeout, cluster.chars());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn, more.chars());
        output += more;
        return 1;
    }
    return 0;
}
