// cv_kivo-halt <jobid>: stops the step launched under the checkpoint job
// id: SIGTERM to the process group its launch record names. Exit 0, or 1
// when there is no record or the group cannot be signalled.
#include <signal.h>

#include <cstdio>
#include <string>

#include "nodetools/ckpt/CkptRecord.h"

int main(int argc, char **argv) {
    if (argc != 2 || !ckpt::good_jobid(argv[1])) {
        fprintf(stderr, "usage: cv_kivo-halt <jobid>\n");
        return 1;
    }
    ckpt::LaunchRecord r;
    const std::string dir = ckpt::state_directory();
    if (dir.empty() || ckpt::read_record(dir, argv[1], r) != 0) {
        fprintf(stderr, "cv_kivo-halt: no launch record for checkpoint job id %s.\n", argv[1]);
        return 1;
    }
    if (kill(-static_cast<pid_t>(r.pgid), SIGTERM) != 0 && errno != ESRCH) {
        fprintf(stderr, "cv_kivo-halt: cannot end process group %ld: %s\n", r.pgid, strerror(errno));
        return 1;
    }
    return 0;
}
