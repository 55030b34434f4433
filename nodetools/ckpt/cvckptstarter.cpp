// cvckptstarter <new file> <error file> <old file> <flag> <crid>: writes a
// checkpoint of a step's program group for the starter.
//
// The state record (the group, the flag, the time and the program's
// command line and directory, from /proc) goes into the new file; the old
// file, the last good checkpoint, is left alone; with the flag
// "terminate" the group is then ended (SIGTERM). The files must lie in one
// directory, none named through "..", and are opened as the job's user
// without following links. On the standard output goes the result record
// the starter reads: four 32-bit ints in the machine's byte order (return
// code, 0 done; primary error; two secondary error words), then a message.
// A failure also leaves its message in the error file. SIGINT (the abort
// and the soft checkpoint-time limit) ends the attempt with return code 1
// and primary error 4. The program exits 0 once the record is written.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "nodetools/ckpt/CkptRecord.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int) { g_interrupted = 1; }

int write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int result(int32_t rc, int32_t primary, const std::string &message, const std::string &error_file) {
    if (rc != 0 && !error_file.empty()) ckpt::write_file(error_file, message + "\n");
    int32_t header[4] = {rc, primary, 0, 0};
    if (write_all(1, header, sizeof header) != 0) return 1;
    write_all(1, message.data(), message.size());
    return 0;
}

// The process's command line with blanks between its arguments.
std::string command_line(long pid) {
    std::string raw = ckpt::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : raw)
        if (c == '\0') c = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw;
}

}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    if (argc != 6)
        return result(1, 22, "cvckptstarter: usage: cvckptstarter <new> <err> <old> <flag> <crid>", "");
    const std::string new_file = argv[1], error_file = argv[2], old_file = argv[3], flag = argv[4];
    const std::string dir = ckpt::dir_of(new_file);
    if (!ckpt::no_parent_steps(new_file) || !ckpt::no_parent_steps(error_file) ||
        !ckpt::no_parent_steps(old_file) || ckpt::dir_of(error_file) != dir || ckpt::dir_of(old_file) != dir)
        return result(1, 22, "cvckptstarter: the checkpoint files must lie in one checkpoint directory.", "");
    if (flag != "continue" && flag != "terminate")
        return result(1, 22, "cvckptstarter: unknown flag " + flag + ".", error_file);
    char *end = nullptr;
    const long crid = strtol(argv[5], &end, 10);
    if (!end || *end || crid <= 1)
        return result(1, 22, "cvckptstarter: bad checkpoint/restart group id.", error_file);
    if (kill(static_cast<pid_t>(crid), 0) != 0 && errno != EPERM)
        return result(1, 3, "cvckptstarter: process group " + std::to_string(crid) + " is gone.", error_file);
    char cwd[4096];
    const std::string link = "/proc/" + std::to_string(crid) + "/cwd";
    ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
    std::string state = "crid " + std::to_string(crid) + "\nflag " + flag + "\ntime " +
                        std::to_string(time(nullptr)) + "\ndir " +
                        (n > 0 ? std::string(cwd, static_cast<size_t>(n)) : std::string("")) + "\ncommand " +
                        command_line(crid) + "\n";
    if (g_interrupted) return result(1, 4, "cvckptstarter: checkpoint interrupted.", error_file);
    if (ckpt::write_file(new_file, state) != 0) {
        const int e = errno;
        return result(1, e, "cvckptstarter: cannot write " + new_file + ": " + strerror(e), error_file);
    }
    if (g_interrupted) return result(1, 4, "cvckptstarter: checkpoint interrupted.", error_file);
    unlink(error_file.c_str());
    // "terminate": the step ends after its checkpoint (its group leader is
    // the checkpoint/restart group).
    if (flag == "terminate" && kill(-static_cast<pid_t>(crid), SIGTERM) != 0 && errno != ESRCH)
        return result(1, errno, "cvckptstarter: cannot end process group " + std::to_string(crid) + ".",
                      error_file);
    return result(0, 0, "Checkpoint written to " + new_file + ".", "");
}
