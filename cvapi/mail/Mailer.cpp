// Mailers (see Mailer.h).
#include "cvapi/mail/Mailer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "cvapi/base/DumpFile.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/MailTransactions.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/ReturnData.h"

namespace {

// Builds a mail piece by piece and delivers it in one of two ways: through a mail program run as a
// child process, or as a transaction queued to a job queue daemon. A mailer is filled by
// initialize(), which clears the recipients and body of any earlier message, then by the append
// calls, and send() comes last. ForwardMailer only rewrites its recipients and then takes the
// local path. The mailers share one piece of state, the process-wide program override, which is
// read and set under a mutex.
const char kDefaultProgram[] = "/usr/sbin/sendmail";

std::mutex program_lock;
string program_override;

bool acceptable_recipient(const string &r) {
    if (r.empty() || r[0] == '-') return false;
    // The cast matters where char is signed: without it a UTF-8 byte such as 0xC3 would compare as
    // negative, fall below 0x20 and cost the recipient its place.
    for (int i = 0; i < r.length(); ++i)
        if (static_cast<unsigned char>(r[i]) < 0x20 || r[i] == 0x7f) return false;
    return true;
}

}  // namespace

Mailer::Mailer() {}

Mailer::~Mailer() {}

int Mailer::initialize(const string &recipients, const string &from, const string &subject) {
    _recipients.clear();
    _body.clear();
    const char *p = recipients.chars();
    // One pass skips separators, then takes the text up to the next one. Trailing separators leave
    // p equal to start, so no empty recipient arises. "root, -x alice" keeps root and alice, logs
    // -x and answers 2.
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == '\t' || *p == '\n') ++p;
        const char *start = p;
        while (*p && *p != ' ' && *p != ',' && *p != '\t' && *p != '\n') ++p;
        if (p > start) {
            string r(start, static_cast<size_t>(p - start));
            if (acceptable_recipient(r))
                _recipients.push_back(r);
            else
                dprintfx(D_ALWAYS, "Mailer: recipient \"%s\" is not a mail address; left out.\n", r.chars());
        }
    }
    // The sender is written into a header line just as the subject is, so its line ends are
    // replaced too.
    _from = from;
    _from.replace("\r", " ");
    _from.replace("\n", " ");
    _subject = subject;
    _subject.replace("\r", " ");
    _subject.replace("\n", " ");
    // Comes after the replacements, so that a line end closing the subject, by now a blank, can be
    // stripped with the other outer blanks.
    _subject.strip();
    return static_cast<int>(_recipients.size());
}

int Mailer::append_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string line;
    line.vsprintf(fmt, ap);
    va_end(ap);
    _body += line;
    return 1;
}

void Mailer::append_text(const char *text) { _body += text; }

LocalMailer::LocalMailer() {}

LocalMailer::~LocalMailer() {}

// Applies to the whole process, not to one mailer. A send() that has already fetched its program
// keeps the copy it took.
void LocalMailer::setProgram(const char *path) {
    std::lock_guard<std::mutex> g(program_lock);
    program_override = path;
}

string LocalMailer::program() {
    {
        // The lock covers only this block, so the configuration is read without it. The returned
        // string is copied before the guard lets go.
        std::lock_guard<std::mutex> g(program_lock);
        if (!program_override.empty()) return program_override;
    }
    // The text param() answers belongs to this method and is released with delete[] once p has its
    // copy. A missing or empty keyword gives the default path.
    char *v = CvConfigTree::param("MAIL_PROGRAM");
    string p = v != nullptr && *v ? string(v) : string(kDefaultProgram);
    delete[] v;
    p.strip();
    return p;
}

namespace {

bool plain_host(const string &h) {
    if (h.empty() || h[0] == '-' || h[0] == '.') return false;
    for (int i = 0; i < h.length(); ++i) {
        const char c = h[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

int RemoteMailer::send() {
    if (_recipients.empty()) {
        dprintfx(D_ALWAYS, "RemoteMailer: mail \"%s\" has no recipient; not sent.\n", _subject.chars());
        return -1;
    }
    MailRequest mail;
    mail.cluster = _cluster;
    mail.user = _recipients[0];
    mail.submitHost = _submit_host;
    mail.subject = _subject;
    mail.message = _body;
    SimpleVector<CvMachine *> outbound;
    string host;
    // The name is copied into host before the machines are released below; afterwards outbound[0]
    // may no longer be used. The release also runs when the lookup failed or found nothing.
    if (getLocalOutboundScheddList(_cluster, outbound) == 0 && outbound.size() > 0)
        host = outbound[0]->name();
    cv_release_machines(outbound, "RemoteMailer::send");
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    if (host.empty() && ls) host = ls->host_name();
    // The port comes from this machine's settings even when host is another machine. 9605 stands
    // in when there are no settings or the port is not positive.
    const int port = ls && ls->schedd_stream_port() > 0 ? ls->schedd_stream_port() : 9605;
    if (host.empty()) {
        dprintfx(D_ALWAYS, "RemoteMailer: no job queue daemon takes the mail for %s of cluster %s.\n",
                 mail.user.chars(), _cluster.chars());
        return -1;
    }
    dprintfx(D_TESSEL,
             "(TESSEL) RemoteMailer: mail for %s of cluster %s (%d characters) to the Schedd on %s.\n",
             mail.user.chars(), _cluster.chars(), mail.message.length(), host.chars());
    // A 0 tells only that the queue accepted the transaction; whether the mail is later delivered
    // is not known here.
    return cv_peer_queue("Corv_schedd", host, port)->enQueue(new ForwardMailOutboundTransaction(mail)) ? 0
                                                                                                       : -1;
}

// Changes _recipients in place: with submitting host node1, "alice" becomes "alice@node1". A
// repeated send() finds the "@" and adds nothing more.
int ForwardMailer::send() {
    if (plain_host(_submit_host))
        for (string &r : _recipients)
            if (strchr(r.chars(), '@') == nullptr) {
                r += "@";
                r += _submit_host;
            }
    return LocalMailer::send();
}

int LocalMailer::send() {
    if (_recipients.empty()) {
        dprintfx(D_ALWAYS, "LocalMailer: mail \"%s\" has no recipient; not sent.\n", _subject.chars());
        return -1;
    }
    // argv holds bare pointers into prog and _recipients, so both must stay unchanged until the
    // spawn has returned.
    const string prog = program();
    std::vector<const char *> argv;
    argv.push_back(prog.chars());
    // With -oi a body line holding a single dot does not end the message.
    argv.push_back("-oi");
    for (const string &r : _recipients) argv.push_back(r.chars());
    argv.push_back(nullptr);

    string message;
    if (!_from.empty()) {
        message += "From: ";
        message += _from;
        message += "\n";
    }
    message += "To: ";
    for (size_t i = 0; i < _recipients.size(); ++i) {
        if (i) message += ", ";
        message += _recipients[i];
    }
    message += "\nSubject: ";
    message += _subject;
    // The empty line ends the headers, so body text that looks like a header stays body.
    message += "\n\n";
    message += _body;
    if (!_body.empty() && !_body.ends_with("\n")) message += "\n";

    int in[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see the end of the mail. The dup2 below gives it a descriptor 0 without that
    // flag.
    if (pipe2(in, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot make a pipe for %s: %s\n", prog.chars(), strerror(errno));
        return -1;
    }
    // Spawned, not forked: a fork of a large daemon copies its page tables
    // for a child that only runs the program. The child reads the mail on
    // its standard input, writes nothing, and has the default SIGPIPE and no
    // blocked signal (the daemon's threads block the ones its signal thread
    // takes). A program that cannot be run is told by the spawn's result.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attrs);
    sigset_t none, pipe_default;
    sigemptyset(&none);
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setsigdefault(&attrs, &pipe_default);
    // Without these flags the signal mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, prog.chars(), &actions, &attrs, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    // posix_spawn answers the error number itself, so the messages use spawned and not errno.
    if (spawned != 0) {
        close(in[0]);
        close(in[1]);
        if (spawned == ENOENT || spawned == EACCES || spawned == ENOEXEC) {
            dprintfx(D_ALWAYS,
                     "LocalMailer: the mail program %s could not be run (%s): the mail \"%s\" was not sent "
                     "(MAIL_PROGRAM names the mail program).\n",
                     prog.chars(), spawned == ENOENT ? "it was not found" : strerror(spawned),
                     _subject.chars());
            return -1;
        }
        dprintfx(D_ALWAYS, "LocalMailer: cannot start %s: %s\n", prog.chars(), strerror(spawned));
        return -1;
    }
    // Must precede the write: while this process held a read end, a child that quit early would
    // leave the write blocked on a full pipe instead of failing with EPIPE.
    close(in[0]);
    // The child may end without reading; its end of the pipe closing must
    // not raise SIGPIPE in this process.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool written = cv_write_all(in[1], message.chars(), static_cast<size_t>(message.length()));
    // Closing the write end is what ends the child's input. It must come before waitpid, or parent
    // and child would wait for each other.
    close(in[1]);
    struct timespec zero = {0, 0};
    // Takes a SIGPIPE left pending by the write before the old mask returns, since unblocking
    // would deliver it. The zero timeout ends the loop at once when none is pending.
    while (sigtimedwait(&block, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    // A short write fails the mail even when the program exits with 0. The causes are tested in
    // order, and r comes first because st says nothing when waitpid failed.
    if (r != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || !written) {
        string how;
        if (r != pid)
            how = "its end was not seen";
        else if (WIFSIGNALED(st))
            how.sprintf("it was ended by signal %d", WTERMSIG(st));
        else if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
            how.sprintf("it exited with %d", WEXITSTATUS(st));
        else
            how = "it did not read the whole mail";
        dprintfx(D_ALWAYS, "LocalMailer: %s did not take the mail \"%s\" (%s).\n", prog.chars(),
                 _subject.chars(), how.chars());
        return -1;
    }
    return 0;
}
