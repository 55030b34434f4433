// Checkpoint orders in the master (see MasterCkpt.h).
#include "master/MasterCkpt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Thread.h"
#include "master/Master.h"
#include "master/MasterCommands.h"

namespace {

const char *const kHelper = "cv_kivo-checkpoint";
const char *const kTxTag = "MasterCkptOrderInboundTransaction::ckptProcessThread";
// What the end report keeps of the helper's output.
const size_t kOutputLimit = 65536;

const char *program_name() { return dprintf_command(); }

// ---- the helpers running now

std::mutex g_list_lock;
std::vector<MasterUserProcess *> g_user_processes;

void list_add(MasterUserProcess *p) {
    std::lock_guard<std::mutex> g(g_list_lock);
    p->get_ref("userProcesses");
    g_user_processes.push_back(p);
}

void list_remove(MasterUserProcess *p) {
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        for (size_t i = 0; i < g_user_processes.size(); i++)
            if (g_user_processes[i] == p) {
                g_user_processes.erase(g_user_processes.begin() + i);
                break;
            }
    }
    p->rel_ref("userProcesses");
}

// ---- who may order

int configured_machine(const string &name) {
    if (name.empty() || !CvConfigTree::is_configured()) return 0;
    CvStanza *s = CvConfigTree::find_stanza(name.chars(), CV_MACHINE);
    if (s == nullptr) return 0;
    s->rel_ref("configured_machine");
    return 1;
}

// The peer connects from a machine that has a stanza of its own.
int peer_on_configured_machine(const CvIdentity &id) {
    if (!CvConfigTree::is_configured()) return 0;
    const std::string peer = id.peerAddress().chars();
    for (const string &name : CvConfigTree::stanza_names(CV_MACHINE)) {
        if (name == "default") continue;
        if (cv_same_host(name, id.peerHost()) || cv_host_addresses(name.chars()).count(peer)) return 1;
    }
    return 0;
}

// ---- the reports

int startd_port() {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls != nullptr && ls->startd_stream_port() > 0 ? ls->startd_stream_port() : 9611;
}

// The report queues, one per reply host, with the count of checkpoints of
// that host whose end is not queued yet.
//
// A start or an end report is not answered, and the execution daemon
// serves its connections side by side: a start and an end sent on two
// connections may be served in either order, while the daemon needs the
// start first (it sets the checkpoint's time limits going, the end stops
// them). So a queue keeps its connection open while a checkpoint of its
// host runs, and a step's start and end travel on one connection, served
// in order. A connection the daemon ends in between (an idle one, once it
// served what came on it) is replaced at the next report; the order holds.
const int kHoldMs = 24 * 3600 * 1000;
std::mutex g_queue_lock;
std::map<std::string, MachineQueue *> g_queues;
std::map<std::string, int> g_running;

// Checkpoint threads that have not queued their end report yet.
std::mutex g_thread_lock;
std::condition_variable g_thread_done;
int g_threads = 0;

void thread_count(int delta) {
    std::lock_guard<std::mutex> g(g_thread_lock);
    g_threads += delta;
    if (g_threads == 0) g_thread_done.notify_all();
}

MachineQueue *report_queue(const std::string &host) {
    MachineQueue *&slot = g_queues[host];
    if (slot == nullptr) {
        slot = new MachineStreamQueue(nullptr, startd_port());
        slot->setHost(host.c_str());
        slot->get_ref("master checkpoint reports");
    }
    return slot;
}

// Queues a report to `host`'s execution daemon. A start (`running` 1)
// holds the host's connection open until the matching end (`running` -1),
// or the start that leads to no end, is counted off.
void queue_report(const string &host, CkptUpdateData *data, int running = 0) {
    const std::string name = host.chars();
    MachineQueue *q;
    {
        std::lock_guard<std::mutex> g(g_queue_lock);
        q = report_queue(name);
        if (running > 0 && g_running[name]++ == 0) q->setLinger(kHoldMs);
    }
    if (data != nullptr) q->enQueue(new CkptUpdateOutboundTransaction(data, CV_KIND_MASTER, CV_KIND_STARTD));
    if (running < 0) {
        std::lock_guard<std::mutex> g(g_queue_lock);
        int &n = g_running[name];
        if (n > 0 && --n == 0) q->setLinger(0);
    }
}

// The helper's output, read until both pipes end or the helper has
// ended: a child it left behind may hold the pipes open for long. What the
// helper wrote before its end is still read (bounded).
void read_output(Process &proc, FileDesc *out, FileDesc *err, string &out_text, string &err_text) {
    std::string o, e;
    struct pollfd p[2];
    int open_count = 0;
    FileDesc *fds[2] = {out, err};
    std::string *bufs[2] = {&o, &e};
    for (int i = 0; i < 2; i++) {
        p[i].fd = fds[i] != nullptr ? fds[i]->fd() : -1;
        p[i].events = POLLIN;
        if (p[i].fd >= 0) open_count++;
    }
    char buf[4096];
    int last_pass = 0;
    while (open_count > 0) {
        if (!last_pass && proc.reaped()) {
            // The helper has ended: take what its pipes hold, wait no more.
            last_pass = 1;
            for (int i = 0; i < 2; i++)
                if (p[i].fd >= 0) fcntl(p[i].fd, F_SETFL, fcntl(p[i].fd, F_GETFL) | O_NONBLOCK);
        }
        const int ready = poll(p, 2, last_pass ? 0 : 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (last_pass) break;
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (bufs[i]->size() < kOutputLimit)
                    bufs[i]->append(buf, std::min(static_cast<size_t>(n), kOutputLimit - bufs[i]->size()));
            } else if (n == 0 || (errno != EINTR && (errno != EAGAIN || last_pass))) {
                p[i].fd = -1;
                open_count--;
            }
        }
    }
    out_text = string(o.c_str());
    err_text = string(e.c_str());
}

string check_failed(const string &step, const char *reason, int line) {
    string m;
    dprintfToBuf(
        m, D_NLS | D_NOHEADER, 6, 30,
        "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
        "Line: %5$d).\n",
        program_name(), step.empty() ? "<unknown>" : step.chars(), reason, __FILE__, line);
    return m;
}

}  // namespace

// ---- the user processes -----------------------------------------------------------------

MasterUserProcess::MasterUserProcess(const Credential *credential, const string &program,
                                     const string &stepId)
    : _program(program), _step_id(stepId) {
    if (credential != nullptr) {
        _credential.setUserName(credential->userName());
        _credential.setUid(credential->uid());
        _credential.setGid(credential->gid());
        _credential.setGroupName(credential->groupName());
        Vector<int> &groups = const_cast<Credential *>(credential)->groups();
        for (int i = 0; i < groups.size(); i++) _credential.groups().insert(groups[i]);
    }
}

MasterUserProcess::~MasterUserProcess() {}

int MasterUserProcess::get_ref(const char *tag) {
    const int n = ++_refs;
    dprintfx(D_LOCKING, "%s: MasterUserProcess reference count incremented to %d\n", tag ? tag : "", n);
    return n;
}

int MasterUserProcess::rel_ref(const char *tag) {
    const int n = --_refs;
    dprintfx(D_LOCKING, "%s: MasterUserProcess reference count decremented to %d\n", tag ? tag : "", n);
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: MasterUserProcess reference count below zero.\n", tag ? tag : "");
        abort();
    }
    if (n == 0) delete this;
    return n;
}

void MasterUserProcess::initialize() {
    setpgid(0, getpid());
    if (type() == 1 && !kivoLog.empty() && getenv("CV_KIVO_LOG") == nullptr) {
        string v;
        v.sprintf("%s%d", kivoLog.chars(), static_cast<int>(getpid()));
        setenv("CV_KIVO_LOG", v.chars(), 0);
    }
    int rc = _credential.setGroups();
    if (rc == 0) rc = _credential.setProcessCredentials(0);
    if (rc != 0) {
        string text;
        _credential.errorMsg(rc, program_name(), text);
        text += "\n";
        if (write(2, text.chars(), strlen(text.chars())) < 0) {
        }
        _exit(1);
    }
}

void MasterUserProcess::exec_failure() {
    const int err = errno;
    char buf[512];
    snprintf(buf, sizeof buf, "%s: Unable to exec. errno=%d [%s].\n", _program.chars(), err, strerror(err));
    if (write(2, buf, strlen(buf)) < 0) {
    }
}

int master_ckpt_abort(const string &stepId, int limitExceeded) {
    MasterUserKivoCheckpointProcess *found = nullptr;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        for (MasterUserProcess *p : g_user_processes)
            if (p->type() == 1 && p->stepId() == stepId) {
                found = static_cast<MasterUserKivoCheckpointProcess *>(p);
                found->get_ref("master_ckpt_abort");
                break;
            }
    }
    if (found == nullptr) return 0;
    dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", stepId.chars(),
             static_cast<int>(found->pid()));
    if (limitExceeded) found->limitMark = true;
    found->kill(SIGINT);
    found->rel_ref("master_ckpt_abort");
    return 1;
}

void Master::waitUserProcessReports(long ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    {
        const int released = Thread::releaseControlForBlock();
        std::unique_lock<std::mutex> g(g_thread_lock);
        if (!g_thread_done.wait_until(g, end, [] { return g_threads == 0; }))
            dprintfx(D_ALWAYS, "%s: %d checkpoint helpers did not end in time; their end is not reported.\n",
                     "void Master::waitUserProcessReports(long)", g_threads);
        g.unlock();
        Thread::regainControlAfterBlock(released);
    }
    std::vector<MachineQueue *> queues;
    {
        std::lock_guard<std::mutex> g(g_queue_lock);
        for (auto &q : g_queues) queues.push_back(q.second);
    }
    for (MachineQueue *q : queues) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (!q->waitIdle(left > 0 ? left : 0))
            dprintfx(D_ALWAYS, "%s: checkpoint reports to %s could not be sent before the end.\n",
                     "void Master::waitUserProcessReports(long)", q->host().chars());
    }
}

void Master::terminateUserProcesses() {
    std::lock_guard<std::mutex> g(g_list_lock);
    for (MasterUserProcess *p : g_user_processes) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", "void Master::terminateUserProcesses()",
                 static_cast<long long>(p->pid()));
        p->kill(SIGTERM);
    }
}

// ---- the order --------------------------------------------------------------------------

std::vector<string> master_ckpt_command(const string &helper, const SavoplexCkptParms &p) {
    string dir;
    dir.sprintf("%s/ckpt_%d", p.ckpt_path.chars(), getSavoplexCkptTag(p.ckpt_path) == 0 ? 1 : 0);
    std::vector<string> argv = {helper, p.savoplex_job_id, dir};
    if (p.ckpt_kind != 0 && p.ckpt_kind != 1) argv.push_back(string("-k"));
    return argv;
}

string master_ckpt_check(int received, const SavoplexCkptParms &p, int replyHostKnown) {
    if (!received) return string("Unable to receive CkptParms object.");
    if (p.step_id.empty()) return string("Unable to receive job step id.");
    if (!replyHostKnown) return string("Unable to receive requesting machine.");
    if (p.savoplex_job_id.empty()) return string("Unable to receive SavoPlex jobid.");
    if (p.ckpt_kind == CkptParms::CKPT_ABORT) return string("");
    const char *id = p.savoplex_job_id.chars();
    if (id[0] == '-' || strchr(id, '\n') != nullptr || strchr(id, '\r') != nullptr)
        return string("The SavoPlex jobid is not a valid name.");
    if (p.ckpt_path.chars()[0] != '/' || strchr(p.ckpt_path.chars(), '\n') != nullptr)
        return string("The checkpoint path is not an absolute path.");
    const Credential *c = p.credential();
    if (c == nullptr || c->userName().empty() || static_cast<int>(c->uid()) < 0)
        return string("Unable to receive the owner's credential.");
    if (c->uid() == 0) return string("The checkpoint helper is not run as root.");
    return string("");
}

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(CvStream *s, Machine *m)
    : CkptOrderInboundTransaction(s, m), _parms(new SavoplexCkptParms()), _start_time(0) {
    _parms->get_ref("MasterCkptOrderInboundTransaction");
}

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
    _parms->rel_ref("MasterCkptOrderInboundTransaction");
}

int MasterCkptOrderInboundTransaction::commandFilter() {
    const CvIdentity &id = identity();
    // A daemon: root or the daemons' user (an administrator's own command
    // never orders a checkpoint here).
    char *daemon_user = CvConfigTree::param("CORV_USER");
    const int is_daemon_user = daemon_user != nullptr && *daemon_user != '\0' && id.userName() == daemon_user;
    delete[] daemon_user;
    const int daemon = id.valid() && id.method() == CvIdentity::MUNGE &&
                       (id.uid() == 0 || id.uid() == geteuid() || is_daemon_user);
    if (daemon && (peer_on_configured_machine(id) || master_peer_is_local(id))) return 0;
    dprintfx(D_ALWAYS,
             "CKPT: CkptOrder refused from %s (uid %d) at %s: not a daemon of a configured machine.\n",
             id.userName().chars(), static_cast<int>(id.uid()), id.peerAddress().chars());
    return 1;
}

int MasterCkptOrderInboundTransaction::do_command() {
    CkptUpdateData *report = new CkptUpdateData();
    report->get_ref("MasterCkptOrderInboundTransaction::do_command");
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    const int received = receiveData(_parms) == 0;
    if (received) _reply_host = _parms->origin_host;
    const int known = received && configured_machine(_reply_host);
    const string reason = master_ckpt_check(received, *_parms, known);
    if (!reason.empty()) {
        const string msg = check_failed(received ? _parms->step_id : string(""), reason.chars(), __LINE__);
        if (received && _parms->ckpt_kind == CkptParms::CKPT_ABORT) {
            dprintfx(D_CKPT, "CKPT: CkptOrder: abort order dropped: %s", msg.chars());
        } else if (received && !_parms->step_id.empty() && known) {
            report->_event = CkptUpdateData::START_FAILURE;
            report->_step_id = _parms->step_id;
            report->_error_text += msg;
            dprintfx(
                D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                CkptUpdateData::eventName(report->_event), _reply_host.chars(), report->_error_text.chars());
            queue_report(_reply_host, report);
        } else {
            dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                     msg.chars());
        }
        report->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return status();
    }
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", _parms->step_id.chars(), _reply_host.chars());
    if (_parms->ckpt_kind == CkptParms::CKPT_ABORT) {
        master_ckpt_abort(_parms->step_id, _parms->limit_exceeded);
    } else {
        _start_time = time(nullptr);
        report->_event = CkptUpdateData::START;
        report->_step_id = _parms->step_id;
        report->_start_time = static_cast<int>(_start_time);
        dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
                 CkptUpdateData::eventName(report->_event), _reply_host.chars());
        queue_report(_reply_host, report, 1);
        const int n = get_ref(kTxTag);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", kTxTag, n);
        thread_count(1);
        if (Thread::start(&MasterCkptOrderInboundTransaction::ckptProcessThread, this, 0,
                          "MasterCkptOrderInboundTransaction::ckptProcessThread") < 0) {
            queue_report(_reply_host, nullptr, -1);
            thread_count(-1);
            rel_ref(kTxTag);
        }
    }
    report->rel_ref("MasterCkptOrderInboundTransaction::do_command");
    return status();
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void *arg) {
    MasterCkptOrderInboundTransaction *tx = static_cast<MasterCkptOrderInboundTransaction *>(arg);
    tx->runCkptProcess();
    thread_count(-1);
    tx->rel_ref(kTxTag);
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const std::string starter =
        c != nullptr && c->get_string(KW_STARTER) != nullptr ? c->get_string(KW_STARTER) : "";
    const size_t slash = starter.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : starter.substr(0, slash));
    const string helper = string(dir.c_str()) + "/" + kHelper;
    const std::vector<string> args = master_ckpt_command(helper, *_parms);
    string line;
    for (size_t i = 0; i < args.size(); i++) {
        if (i) line += " ";
        line += args[i];
    }
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.chars());

    CkptUpdateData *report = new CkptUpdateData();
    report->get_ref("runCkptProcess");
    report->_event = CkptUpdateData::END;
    report->_step_id = _parms->step_id;
    report->_start_time = static_cast<int>(_start_time);

    MasterUserKivoCheckpointProcess *proc =
        new MasterUserKivoCheckpointProcess(_parms->credential(), string(kHelper), _parms->step_id);
    proc->get_ref("runCkptProcess");
    if (dprintf_flag_is_set(D_CKPT) && c != nullptr && c->get_string(KW_LOG) != nullptr) {
        proc->kivoLog = c->get_string(KW_LOG);
        proc->kivoLog += "/ckptlog.";
    }
    std::vector<char *> argv;
    for (const string &a : args) argv.push_back(const_cast<char *>(a.chars()));
    argv.push_back(nullptr);
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    const int rc = proc->open(nullptr, fds, helper.chars(), argv.data());
    if (rc != 0) {
        const int err = errno;
        report->_end_time = static_cast<int>(time(nullptr));
        report->_return_code = rc;
        string m;
        dprintfToBuf(m, D_NLS | D_NOHEADER, 19, 18,
                     "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", program_name(),
                     kHelper, static_cast<long>(err), strerror(err));
        report->_error_text += m;
    } else {
        list_add(proc);
        delete fds[0];
        string out_text, err_text;
        read_output(*proc, fds[1], fds[2], out_text, err_text);
        delete fds[1];
        delete fds[2];
        proc->wait_for_child(-1);
        const bool limit = proc->limitMark.load();
        list_remove(proc);
        report->_end_time = static_cast<int>(time(nullptr));
        const int status = proc->status();
        const int code = (status >> 8) & 0xff, sig = status & 0x7f, core = status & 0x80;
        dprintfx(D_CKPT, "CKPT: cv_kivo-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", code, sig,
                 core);
        if (sig != 0) {
            report->_return_code = -1;
            string m;
            dprintfToBuf(
                m, D_NLS | D_NOHEADER, 6, 16,
                "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                program_name(), code, sig);
            report->_error_text += m;
        } else if (code == 1 && limit) {
            report->_return_code = 1;
            string m;
            dprintfToBuf(m, D_NLS | D_NOHEADER, 19, 50,
                         "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program_name(),
                         _parms->step_ckpt_limit.label().chars(),
                         static_cast<long long>(_parms->step_ckpt_limit.soft()),
                         static_cast<long long>(_parms->step_ckpt_limit.hard()));
            report->_error_text += m;
        } else {
            report->_return_code = code;
            // The helper tells what went wrong on its standard error; the
            // stand-ins write it to their standard output.
            report->_error_text += !err_text.empty() || code == 0 ? err_text : out_text;
        }
    }
    proc->rel_ref("runCkptProcess");
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(report->_event), _reply_host.chars());
    queue_report(_reply_host, report, -1);
    report->rel_ref("runCkptProcess");
}
