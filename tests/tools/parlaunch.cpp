// The master task of the parallel and MPICH steps of the tests, in place of
// a parallel environment's launcher: for the hosts of the step's machine
// file (CORV_HOSTFILE) it asks each host's execution daemon for tasks and
// copies what each task writes on its socket to its own standard output.
//
//   parlaunch <mode> <startd port> <munge socket> <task command>
//     mode 76   one request per machine-file line: the daemon's 1, then
//               task id -1 and the command; the starter's answer
//     mode 76id as 76, but each request names its line's task (the lines
//               are the tasks in task id order, from 0): a request never
//               depends on the starter having seen the end of the task
//               process before (task id -1 asks for the ready tasks, and a
//               task is ready again only once its process's end is in)
//     mode 130  one request per host: the starter's 0 first, then the
//               command (the host's line count is appended to it); the
//               starter's answer
//     mode 167  one request per machine-file line through the library's
//               cv_spawn_mpich_task_at, the launcher's own pid as the MPICH
//               manager's and the standard-I/O flag 0 for the first task
//               (it writes to the step's own files), 1 for the others; the
//               starter's answer (or the library's code). The launcher then
//               waits (at most [seconds], 30 by default) for the master
//               starter to stop it once every task has reported, and
//               ends 3 when it is not stopped.
// Every answer is printed ("answer <host> <value>"); the exit status is 0
// when every answer was 0, else 1.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/streams/FileDesc.h"

namespace {

// Sends the request `code` for `step` and reads the execution daemon's
// reply (76 only); the stream or null.
CvConnStream *ask(const std::string &host, int port, int code, const std::string &step) {
    string err;
    int fd = cv_connect_inet(host.c_str(), port, SOCK_STREAM, 5000, &err);
    if (fd < 0) {
        fprintf(stderr, "parlaunch: cannot connect to %s:%d: %s\n", host.c_str(), port, err.chars());
        return nullptr;
    }
    CvConnStream *s = new CvConnStream(new FileDesc(fd));
    s->set_timeout(30000);
    string cred;
    const unsigned flag = (1u << 28) | (4u << 24) | unsigned(code);
    s->encode();
    string id(step.c_str());
    if (cv_munge_encode(cred, port) != CV_AUTH_OK || !cv_send_code_record(*s, flag, &cred, 1) ||
        !s->route(id) || !s->endofrecord(true)) {
        fprintf(stderr, "parlaunch: cannot send request %d to %s\n", code, host.c_str());
        delete s;
        return nullptr;
    }
    if (code == 76) {
        int one = 0;
        s->decode();
        if (!s->position() || !s->route(one) || !s->skiprecord()) {
            fprintf(stderr, "parlaunch: no reply from the daemon on %s\n", host.c_str());
            delete s;
            return nullptr;
        }
    }
    return s;
}

int read_int(CvConnStream &s, int &v) {
    s.decode();
    return s.position() && s.route(v) && s.skiprecord();
}

// The starter's answer, the one int of a record, read from the socket
// itself: the task's output may follow at once and must not be taken into
// a stream's buffer.
int read_answer(CvConnStream &s, int &v) {
    unsigned char b[8];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = read(s.get_fd(), b + got, sizeof b - got);
        if (n <= 0) return 0;
        got += size_t(n);
    }
    const unsigned header = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    if ((header & 0x7fffffffu) != 4) return 0;
    v = int((unsigned(b[4]) << 24) | (unsigned(b[5]) << 16) | (unsigned(b[6]) << 8) | b[7]);
    return 1;
}

// Copies the task's output until the task closes the socket.
void copy_output(int fd) {
    fflush(stdout);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        if (write(1, buf, size_t(n)) != n) break;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: parlaunch <76|76id|130|167> <startd port> <munge socket> <task command>\n");
        return 2;
    }
    const int mode = atoi(argv[1]);
    const bool by_id = std::string(argv[1]) == "76id";
    const int port = atoi(argv[2]);
    if (argv[3][0] != '\0') setenv("CV_MUNGE_SOCKET", argv[3], 1);
    const std::string command = argv[4];
    const char *step = getenv("CORV_STEP_ID");
    const char *file = getenv("CORV_HOSTFILE");
    if (!step || !file) {
        fprintf(stderr, "parlaunch: CORV_STEP_ID or CORV_HOSTFILE is not set\n");
        return 2;
    }
    std::vector<std::string> lines;
    std::map<std::string, int> per_host;
    std::vector<std::string> hosts;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
        if (per_host[l]++ == 0) hosts.push_back(l);
    }
    const char *processors = getenv("CORV_PROCESSOR_LIST");
    printf("processors=%s|\n", processors ? processors : "(unset)");
    // Stopped by the master starter only once every answer and output is
    // in: SIGTERM waits until then.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int failed = lines.empty();
    const std::vector<std::string> &targets = mode == 130 ? hosts : lines;
    int line = 0;
    for (const std::string &host : targets) {
        const int task = line++;
        if (mode == 167) {
            // The library's MPICH task start, this launcher being the
            // manager; the first task writes the step's own files.
            const int stdio = &host == &targets.front() ? 0 : 1;
            const int fd =
                cv_spawn_mpich_task_at(host.c_str(), port, step, command.c_str(), stdio, int(getpid()));
            const int answer = fd > 0 ? 0 : fd;
            printf("answer %s %d\n", host.c_str(), answer);
            if (fd > 0) {
                if (stdio) copy_output(fd);
                close(fd);
            }
            failed |= answer != 0;
            continue;
        }
        CvConnStream *s = ask(host, port, mode, step);
        if (!s) {
            failed = 1;
            continue;
        }
        int answer = -100;
        string text = mode == 130 ? string((command + " " + std::to_string(per_host[host])).c_str())
                                  : string(command.c_str());
        if (mode == 130) {
            int zero = -1;
            if (!read_int(*s, zero) || zero != 0) {
                printf("answer %s first %d\n", host.c_str(), zero);
                failed = 1;
                delete s;
                continue;
            }
        }
        s->encode();
        int id = by_id ? task : -1;
        if ((mode == 130 || s->route(id)) && s->route(text) && s->endofrecord(true)) read_answer(*s, answer);
        printf("answer %s %d\n", host.c_str(), answer);
        if (answer == 0)
            copy_output(s->get_fd());
        else
            failed = 1;
        delete s;
    }
    fflush(stdout);
    if (mode == 167) {
        // The master starter stops the launcher when all tasks reported.
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
        const int seconds = argc > 5 ? atoi(argv[5]) : 30;
        for (int i = 0; i < seconds * 10; ++i) usleep(100000);
        printf("not stopped\n");
        fflush(stdout);
        return 3;
    }
    return failed;
}
