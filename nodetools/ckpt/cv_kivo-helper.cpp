// cv_kivo-execute and cv_kivo-restart (one source, two programs): the
// checkpoint helper the starter runs before the master task of a step
// under the checkpoint library.
//
// It writes the insert, the command the starter puts in front of the
// step's program, as one line on its standard output: the launcher's path
// and the checkpoint job id (KIVO_JOBID), each followed by one blank, then
// a newline; it closes its standard output and stays until the launched
// program ends (the launch record names it), so that its end counts as the
// end of a task. It gives up waiting when no program is launched within a
// minute or when the starter that ran it is gone.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nodetools/ckpt/CkptRecord.h"

namespace {

int write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int main() {
    const char *jobid = getenv("KIVO_JOBID");
    if (!ckpt::good_jobid(jobid)) {
        fprintf(stderr, "%s: no usable checkpoint job id (KIVO_JOBID).\n", KIVO_HELPER_NAME);
        return 1;
    }
    const std::string dir = ckpt::state_directory();
    ckpt::LaunchRecord before;
    const int had = !dir.empty() && ckpt::read_record(dir, jobid, before) == 0;
    const pid_t parent = getppid();
    const std::string line = ckpt::own_directory() + "/cv_kivo-launcher " + jobid + " \n";
    if (write_all(1, line) != 0) return 1;
    close(1);
    if (dir.empty()) return 0;
    // The launched program: a record newer than the one found before.
    ckpt::LaunchRecord now;
    int waited = 0;
    for (;;) {
        if (ckpt::read_record(dir, jobid, now) == 0 && (!had || now.pid != before.pid)) break;
        if (++waited > 600 || getppid() != parent) return 0;
        usleep(100000);
    }
    while (kill(static_cast<pid_t>(now.pid), 0) == 0 || errno == EPERM) usleep(200000);
    return 0;
}
