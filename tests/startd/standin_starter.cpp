// A stand-in for Corv_starter in the execution daemon's tests: started by
// Corv_startd as "-p 195 -s <step> -c <comm>" (or with "-r" first), it
// fetches its step (88), runs the owner's program as the owner, reports
// the states a test asks for (63), and answers the daemon's orders on its
// unix socket "<comm>/.<pid>_startd_sun" (64, 75, 89, 94, 95, 96, 128,
// 156, 163; a checkpoint order is logged "ckpt <kind> command <type> hard
// <h> soft <s>", a checkpoint report "update <event> rc <rc>").
//
// The test's script: the file named by CV_STANDIN_SCRIPT, one action per
// line, run in order:
//   fetch               ask the daemon for the job (88)
//   report <code>       send the local machine's status with that code (63)
//   run <command>       run "/bin/sh -c <command>" as the job's owner
//   wait                wait for the program started by run
//   tasks-ended         tell the daemon the user's tasks ended (117)
//   pause               wait for a signal (see below) or an order
//   log <text>          append a line to its own starter log, the file
//                       "$CV_STANDIN_STARTER_LOG.<pid>" (as Corv_starter
//                       writes "<STARTER_LOG>.<pid>")
//   exit <n>            end with status n
//   ckpt-auto           take every checkpoint order (94) at once: report it
//                       started and ended with return code 0 (93)
//   ckpt-update <event> [<rc>]
//                       send a checkpoint report of that event (93)
//   hold-ends <path>    from then on, the report of an end that a signal
//                       orders waits until the file <path> exists
// Signals: SIGINT and SIGQUIT (kill) report 13 and end; SIGTSTP (vacate)
// and SIGUSR2 (flush) report 15 and end; SIGTERM ends; SIGUSR1 is noted; SIGSTOP and SIGCONT
// stop and continue the whole process group.
//
// Everything the stand-in sees is appended to "<comm>/standin.<step>.log"
// ("signal 2", "order 64", "uid 1234" ...), for the tests to read.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"

namespace {

std::string g_step;
std::string g_comm;
std::string g_log;
std::string g_host;
Job *g_job = nullptr;
std::mutex g_lock;
std::atomic<int> g_signal{0};
pid_t g_child = -1;
int g_child_status = 0;

void note(const std::string &line) {
    std::lock_guard<std::mutex> g(g_lock);
    std::ofstream out(g_log, std::ios::app);
    out << line << "\n";
}

// One connection to the daemon's unix socket with the code record of
// transaction `code` written.
CvConnStream *open_daemon(int code) {
    string err;
    std::string path = g_comm + "/" + StartdUnixStreamFileName;
    int fd = cv_connect_unix(path.c_str(), SOCK_STREAM, 5000, &err);
    if (fd < 0) {
        note(std::string("connect failed: ") + err.chars());
        return nullptr;
    }
    CvConnStream *s = new CvConnStream(new FileDesc(fd));
    s->set_timeout(15000);
    s->encode();
    unsigned flag = (5u << 28) | (4u << 24) | (unsigned)code;
    if (!cv_send_code_record(*s, flag, nullptr, 1)) {
        delete s;
        return nullptr;
    }
    return s;
}

void end_conversation(CvConnStream *s) {
    s->encode();
    cv_send_code_record(*s, (5u << 28) | (4u << 24), nullptr, 1);
    delete s;
}

int read_int(CvConnStream &s, int &v) {
    s.decode();
    s.position();
    if (!s.route(v)) return 0;
    s.skiprecord();
    return 1;
}

int fetch() {
    CvConnStream *s = open_daemon(88);
    if (s == nullptr) return 0;
    string id(g_step.c_str());
    int ok = 0;
    if (s->route(id) && s->endofrecord(true)) {
        int answer = 0;
        s->decode();
        s->position();
        if (s->route(answer) && answer == 1) {
            s->skiprecord();
            s->set_route_flag(0x45000058u);
            Element *e = nullptr;
            if (Element::route_decode(*s, e) && dynamic_cast<Job *>(e) != nullptr) {
                g_job = static_cast<Job *>(e);
                g_job->get_ref("standin");
                s->skiprecord();
                s->encode();
                int ack = 1;
                s->route(ack);
                s->endofrecord(true);
                ok = 1;
            }
        }
        note("fetch " + std::to_string(answer));
    }
    end_conversation(s);
    return ok;
}

int report(int code, int exit_status) {
    JobStep step;
    step.set_id(string(g_step.c_str()));
    // The starter's step is the daemon's: the same dispatch time.
    if (g_job != nullptr) {
        UiLink<Step> *c = nullptr;
        if (Step *mine = g_job->getFirstStep(c)) step.set_dispatch_time(mine->dispatch_time());
    }
    Status *st = step.addMachineStatus(g_host.c_str());
    st->state(code);
    st->exitStatus(exit_status);
    st->starterRusage().utime_sec = 1;
    CvMemStream ms;
    ms.encode();
    Element *e = &step;
    if (!Element::route_encode(ms, e)) return 0;
    datum d = ms.take_datum();
    CvConnStream *s = open_daemon(63);
    if (s == nullptr) {
        delete[] d.dptr;
        return 0;
    }
    string id(g_step.c_str());
    int answer = -99;
    if (s->route(id) && s->route(d) && s->endofrecord(true)) read_int(*s, answer);
    delete[] d.dptr;
    end_conversation(s);
    note("report " + std::to_string(code) + " answer " + std::to_string(answer));
    return answer == 1;
}

void tasks_ended() {
    CvConnStream *s = open_daemon(117);
    if (s == nullptr) return;
    string id(g_step.c_str());
    int answer = 0;
    if (s->route(id) && s->endofrecord(true)) read_int(*s, answer);
    end_conversation(s);
    note("tasks-ended " + std::to_string(answer));
}

// Runs the command as the job's owner.
void run(const std::string &command) {
    Credential *c = g_job != nullptr ? g_job->credential() : nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        if (c != nullptr && geteuid() == 0) {
            if (initgroups(c->userName().chars(), c->gid()) != 0 ||
                setresgid(c->gid(), c->gid(), c->gid()) != 0 || setresuid(c->uid(), c->uid(), c->uid()) != 0)
                _exit(126);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    g_child = pid;
    note("run " + std::to_string(pid));
}

void wait_child() {
    if (g_child <= 0) return;
    int st = 0;
    while (waitpid(g_child, &st, 0) < 0 && errno == EINTR) {
    }
    g_child_status = st;
    g_child = -1;
    note("child status " + std::to_string(st));
}

void on_signal(int sig) { g_signal = sig; }

std::string g_hold;  // "hold-ends": the file an end's report waits for

void hold_end() {
    while (!g_hold.empty() && access(g_hold.c_str(), F_OK) != 0) usleep(20000);
}

// Acts on a signal the daemon sent; answers 1 when the stand-in ends.
int handle_signal(int sig) {
    note("signal " + std::to_string(sig));
    switch (sig) {
        case SIGINT:
        case SIGQUIT:
            if (g_child > 0) kill(g_child, SIGKILL);
            hold_end();
            report(13, 0);
            return 1;
        case SIGTSTP:
        case SIGUSR2:
            if (g_child > 0) kill(g_child, SIGKILL);
            hold_end();
            report(15, 0);
            return 1;
        case SIGTERM:
            return 1;
        default:
            return 0;
    }
}

std::atomic<int> g_complete{0};

// The daemon's orders on "<comm>/.<pid>_startd_sun".
// "ckpt-auto": every checkpoint order is taken at once, reported as
// started and then as ended with return code 0.
std::atomic<int> g_auto_ckpt{0};

// Checkpoint reports of these events (93), one connection for all, so
// that the daemon takes them in their order.
void ckpt_updates(const std::vector<int> &events, int rc) {
    CvConnStream *s = open_daemon(93);
    if (s == nullptr) return;
    for (size_t i = 0; i < events.size(); i++) {
        const int event = events[i];
        if (i > 0 && !cv_send_code_record(*s, (5u << 28) | (4u << 24) | 93u, nullptr, 1)) break;
        CkptUpdateData u;
        u._step_id = g_step.c_str();
        u._event = event;
        u._start_time = (int)time(nullptr);
        if (event == CkptUpdateData::END || event == CkptUpdateData::FAILURE) u._end_time = u._start_time;
        u._return_code = rc;
        Element *e = &u;
        s->encode();
        Element::route_encode(*s, e);
        s->endofrecord(true);
        note("ckpt update " + std::to_string(event));
    }
    end_conversation(s);
}

void serve_orders(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(15000);
        for (;;) {
            s.decode();
            if (!s.position()) break;
            unsigned flag = 0;
            int version = 0;
            string cred;
            int rc = cv_read_code_record(s, flag, version, 0, cred);
            if (rc == 0 && s.skiprecord()) rc = cv_read_code_record(s, flag, version, 0, cred);
            if (rc != 1 || !s.position()) break;
            const int code = (int)(flag & 0xFFFFFF);
            if (code == 0) break;
            note("order " + std::to_string(code));
            if (code == 94) {
                CkptParms order;
                Element *e = &order;
                if (Element::route_decode(s, e) && e == &order) {
                    note("ckpt " + std::to_string(order.ckpt_kind) + " command " +
                         std::to_string(order.cmd_type) + " hard " +
                         std::to_string((long long)order.ckpt_limit.hard()) + " soft " +
                         std::to_string((long long)order.ckpt_limit.soft()));
                    if (g_auto_ckpt && order.ckpt_kind != CkptParms::CKPT_ABORT) {
                        ckpt_updates({CkptUpdateData::START, CkptUpdateData::END}, 0);
                    }
                }
            } else if (code == 93) {
                CkptUpdateData u;
                Element *e = &u;
                if (Element::route_decode(s, e) && e == &u)
                    note("update " + std::to_string(u._event) + " rc " + std::to_string(u._return_code));
            } else if (code == 128) {
                Element *e = nullptr;
                if (Element::route_decode(s, e) && e != nullptr) delete e;
            } else if (code == 156) {
                string host;
                s.route(host);
            }
            if (code == 88 && g_job != nullptr) {
                // The daemon rebuilds the step from the starter's job.
                s.encode();
                s.set_route_flag(0x54000058u);
                Element *e = g_job;
                int pid = getpid();
                Element::route_encode(s, e);
                s.route(pid);
                s.endofrecord(true);
            }
            if (code == 75 || code == 156 || code == 128) {
                s.encode();
                int one = 1;
                s.route(one);
                s.endofrecord(true);
            }
            if (code == 95) report(18, 0);
            if (code == 96) report(4, 0);
            if (code == 89) g_complete = 1;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    int protocol = 0;
    int recovery = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-r")
            recovery = 1;
        else if (a == "-p" && i + 1 < argc)
            protocol = atoi(argv[++i]);
        else if (a == "-s" && i + 1 < argc)
            g_step = argv[++i];
        else if (a == "-c" && i + 1 < argc)
            g_comm = argv[++i];
        else if (a == "-C" && i + 1 < argc)
            ++i;
    }
    if (protocol != 195 || g_step.empty() || g_comm.empty()) return 1;
    g_log = g_comm + "/standin." + g_step + ".log";
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    // A machine of a pool of several on one host goes by its own name.
    const char *named = getenv("CV_MACHINE_NAME");
    g_host = named && *named ? named : h;
    note(std::string(recovery ? "recovery " : "started ") + std::to_string(getpid()) + " pgid " +
         std::to_string(getpgrp()) + " uid " + std::to_string(geteuid()));
    // A recovery starter finds nothing to recover here and ends at once.
    if (recovery) return 0;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The daemon starts a starter with its order signals blocked; an order
    // sent meanwhile is taken now.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::string sock = g_comm + "/." + std::to_string(getpid()) + "_startd_sun";
    string err;
    int lfd = cv_open_unix_listener(sock.c_str(), SOCK_STREAM, (uid_t)-1, (gid_t)-1, &err);
    if (lfd >= 0) std::thread(serve_orders, lfd).detach();

    const char *script = getenv("CV_STANDIN_SCRIPT");
    std::vector<std::string> lines;
    if (script != nullptr) {
        std::ifstream in(script);
        std::string l;
        while (std::getline(in, l))
            if (!l.empty()) lines.push_back(l);
    }
    int rc = 0;
    for (const std::string &l : lines) {
        // An order to end is taken between any two lines; any other signal
        // waits for the next "pause", however early it came.
        const int sig = g_signal.load();
        if (sig != 0 && sig != SIGUSR1 && handle_signal(g_signal.exchange(0))) break;
        const std::string word = l.substr(0, l.find(' '));
        const std::string rest = l.find(' ') == std::string::npos ? "" : l.substr(l.find(' ') + 1);
        if (word == "fetch") {
            if (!fetch()) {
                rc = 2;
                break;
            }
        } else if (word == "report") {
            const int code = atoi(rest.c_str());
            report(code, code == 11 ? g_child_status : 0);
        } else if (word == "run") {
            run(rest);
        } else if (word == "wait") {
            wait_child();
        } else if (word == "tasks-ended") {
            tasks_ended();
        } else if (word == "pause") {
            while (g_signal == 0 && !g_complete) usleep(20000);
            if (g_complete) {
                note("complete");
                continue;
            }
            if (handle_signal(g_signal.exchange(0))) break;
        } else if (word == "hold-ends") {
            g_hold = rest;
        } else if (word == "ckpt-auto") {
            g_auto_ckpt = 1;
        } else if (word == "ckpt-update") {
            // "<event> [<return code>]"
            const size_t sp = rest.find(' ');
            ckpt_updates({atoi(rest.c_str())}, sp == std::string::npos ? 0 : atoi(rest.c_str() + sp + 1));
        } else if (word == "log") {
            const char *base = getenv("CV_STANDIN_STARTER_LOG");
            if (base != nullptr) {
                std::ofstream out(std::string(base) + "." + std::to_string(getpid()), std::ios::app);
                out << rest << "\n";
            }
        } else if (word == "exit") {
            rc = atoi(rest.c_str());
            break;
        }
    }
    unlink(sock.c_str());
    note("exit " + std::to_string(rc));
    return rc;
}
