// cv_kivo-launcher <jobid> <program> [arguments]: the command a step under
// the checkpoint library runs its program through (the insert). It records
// its pid, process group, working directory and command in the launch
// record (CkptRecord.h) and becomes the program.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "nodetools/ckpt/CkptRecord.h"

int main(int argc, char **argv) {
    if (argc < 3 || !ckpt::good_jobid(argv[1])) {
        fprintf(stderr, "usage: cv_kivo-launcher <jobid> <program> [arguments]\n");
        return 127;
    }
    const std::string dir = ckpt::state_directory();
    if (!dir.empty()) {
        mkdir(dir.c_str(), 0700);
        ckpt::LaunchRecord r;
        r.pid = getpid();
        r.pgid = getpgrp();
        char cwd[PATH_MAX];
        r.dir = getcwd(cwd, sizeof cwd) ? cwd : "/";
        for (int i = 2; i < argc; ++i) r.args.push_back(argv[i]);
        if (ckpt::write_file(ckpt::record_path(dir, argv[1]), ckpt::format(r)) != 0)
            fprintf(stderr, "cv_kivo-launcher: cannot write the launch record in %s: %s\n", dir.c_str(),
                    strerror(errno));
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "cv_kivo-launcher: cannot run %s: %s\n", argv[2], strerror(errno));
    return 127;
}
