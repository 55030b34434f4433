// cvspawn (and, built with CVSPAWN_STDIO, cvspawn.stdio): the remote shell
// of an MPICH-style program. In place of logging in to the host it asks the
// host's execution daemon to start the command as a task of the step named
// by CORV_STEP_ID, and copies what the task sends back to its standard
// output.
//
//   cvspawn [-q] <host> [-l <user>] [-n] <command words ...>
//
// A leading -q is dropped; the word after it is the host. Options after
// the host follow "+l:n" (scanning stops at the first word that is not an
// option): -l names a user (shown only in the debug output), -n is taken
// and ignored, anything else is an argument error (exit 255). The command
// is every remaining word followed by one blank; one longer than 8191
// characters is an argument error too. A command whose program is kill
// (the word "kill" or a path ending in "/kill") is not started: the
// program ends at once with 0 (after a wrong option it is not looked
// for). -v as the first argument prints the version line.
//
// The known answers of the execution daemon (no connection, all tasks
// started, no such step, step ended) are printed as messages 2512-942 to
// 2512-945 on the standard output and end the program with 0.
// CVSPAWN_DEBUG turns on the debug lines (standard error). SIGXCPU and
// SIGXFSZ end the program with 1; a missing CORV_STEP_ID with 255.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

#ifndef CVSPAWN_STDIO
#define CVSPAWN_STDIO 0
#endif

namespace {

const char *const cmdName = CVSPAWN_STDIO ? "cvspawn.stdio" : "cvspawn";
const size_t kCommandSize = 8192;
const size_t kUserSize = 128;

void limit_signal(int) { _exit(1); }

[[noreturn]] void argument_error() {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n", cmdName,
             cmdName);
    exit(255);
}

// The program of the command is kill.
bool is_kill(const std::string &word) {
    return word == "kill" || (word.size() > 5 && word.compare(word.size() - 5, 5, "/kill") == 0);
}

void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

int main(int argc, char **argv) {
    dprintf_set_command(cmdName);
    const bool debug = getenv("CVSPAWN_DEBUG") != nullptr;
    signal(SIGXCPU, limit_signal);
    signal(SIGXFSZ, limit_signal);
    if (argc < 2) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Error processing arguments to %s.  Cannot continue!\n", cmdName,
                 cmdName);
        return 1;
    }
    if (strcmp(argv[1], "-v") == 0) {
        printf("%-16s %s  %s  %s  %s  %d\n", cmdName, CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT, __DATE__,
               CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
        return 0;
    }
    // The words after the program's name, a leading -q and the host gone.
    std::vector<char *> args(argv, argv + argc);
    if (strcmp(args[1], "-q") == 0) args.erase(args.begin() + 1);
    if (args.size() < 2) argument_error();
    const std::string host = args[1];
    args.erase(args.begin() + 1);
    args.push_back(nullptr);
    // The options, then the command.
    std::string user;
    opterr = 0;
    optind = 1;
    const int count = int(args.size()) - 1;
    int c;
    bool wrong_option = false;
    while (!wrong_option && (c = getopt(count, args.data(), "+l:n")) != -1) {
        if (c == 'l')
            user = std::string(optarg).substr(0, kUserSize);
        else if (c != 'n')
            wrong_option = true;
    }
    std::string command;
    for (int i = optind; !wrong_option && i < count; ++i) {
        command += args[size_t(i)];
        command += ' ';
    }
    if (!wrong_option && optind < count && is_kill(args[size_t(optind)])) return 0;
    // The step comes before the options' verdict: without it nothing can
    // be started at all.
    const char *step = getenv("CORV_STEP_ID");
    if (!step) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: CORV_STEP_ID is not set! Cannot continue!\n", cmdName);
        return 255;
    }
    if (wrong_option || command.size() > kCommandSize - 1) argument_error();
    if (debug) {
        if (!user.empty())
            dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - username: %s\n", cmdName, user.c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - host: %s \n\tstep_id: %s\n", cmdName, host.c_str(),
                 step);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - COMMAND: %s\n", cmdName, command.c_str());
    }
    const int fd = cv_spawn_mpich_task(host.c_str(), step, command.c_str(), CVSPAWN_STDIO);
    string message;
    switch (fd) {
        case CV_SPAWN_NO_CONNECTION:
            dprintfToBuf(
                message, D_NLS | D_NOHEADER, 19, 58,
                "%1$s: 2512-942 A communication error occurred while trying to connect to Corv_startd on "
                "%2$s.\n",
                cmdName, host.c_str());
            break;
        case CV_SPAWN_ALL_STARTED:
            dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 59,
                         "%1$s: 2512-943 All tasks have already started on %2$s.\n", cmdName, host.c_str());
            break;
        case CV_SPAWN_NO_STEP:
            dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 60,
                         "%1$s: 2512-944 The step to start was not found on %2$s.\n", cmdName, host.c_str());
            break;
        case CV_SPAWN_STEP_ENDED:
            dprintfToBuf(message, D_NLS | D_NOHEADER, 19, 61,
                         "%1$s: 2512-945 The step running on %2$s has already terminated.\n", cmdName,
                         host.c_str());
            break;
        default:
            break;
    }
    if (!message.empty()) {
        write_all(1, message.chars(), message.length());
        cv_spawn_mpich_error(message.chars());
    }
    if (debug)
        dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - The Task is started. The file descriptor is = %d.\n",
                 cmdName, fd);
    if (fd > 0) {
        char buf[1024];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(1, buf, size_t(n));
        }
        close(fd);
    }
    if (debug) dprintfx(D_ALWAYS | D_NOHEADER, "%s - DEBUG - exiting!\n", cmdName);
    return 0;
}
