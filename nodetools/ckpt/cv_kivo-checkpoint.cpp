// cv_kivo-checkpoint <jobid> <file> [-k]: takes a checkpoint of the step
// launched under the checkpoint job id: the launch record (found in the
// directory of `file`) and the time go into `file`, written as the job's
// user and never through a link. With -k the step's process group is then
// ended (SIGTERM). Exit 0 done; 1 interrupted (SIGINT, the abort and the
// soft checkpoint-time limit); 2 failed. What went wrong goes to the
// standard output, which the starter reports.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "nodetools/ckpt/CkptRecord.h"

namespace {

void interrupted(int) {
    static const char text[] = "cv_kivo-checkpoint: checkpoint interrupted.\n";
    if (write(1, text, sizeof text - 1) < 0) {
    }
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGINT, interrupted);
    const int kill_after = argc == 4 && strcmp(argv[3], "-k") == 0;
    if ((argc != 3 && !kill_after) || !ckpt::good_jobid(argv[1]) || !ckpt::no_parent_steps(argv[2])) {
        printf("usage: cv_kivo-checkpoint <jobid> <file> [-k]\n");
        return 2;
    }
    const std::string file = argv[2];
    ckpt::LaunchRecord r;
    if (ckpt::read_record(ckpt::dir_of(file), argv[1], r) != 0) {
        printf("cv_kivo-checkpoint: no program was launched under checkpoint job id %s in %s.\n", argv[1],
               ckpt::dir_of(file).c_str());
        return 2;
    }
    const std::string state = "jobid " + std::string(argv[1]) + "\ntime " + std::to_string(time(nullptr)) + "\n" +
                              ckpt::format(r);
    if (ckpt::write_file(file, state) != 0) {
        printf("cv_kivo-checkpoint: cannot write %s: %s\n", file.c_str(), strerror(errno));
        return 2;
    }
    if (kill_after && kill(-static_cast<pid_t>(r.pgid), SIGTERM) != 0 && errno != ESRCH) {
        printf("cv_kivo-checkpoint: cannot end process group %ld: %s\n", r.pgid, strerror(errno));
        return 2;
    }
    return 0;
}
