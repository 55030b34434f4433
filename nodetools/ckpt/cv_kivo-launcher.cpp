// cv_kivo-launcher <jobid> <program> [arguments]: the command a step under
// the checkpoint library runs its program through (the insert). It records
// its pid, process group, working directory and command in the launch
// record (CkptRecord.h) and becomes the program.
//
// cv_kivo-launcher <jobid> -r <checkpoint directory>: the restart form. It
// takes the command and the working directory from the checkpoint's state
// record ("<directory>/kivo.state") and launches that command again, in
// that directory, as above.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "nodetools/ckpt/CkptRecord.h"

int main(int argc, char **argv) {
    if (argc < 3 || !ckpt::good_jobid(argv[1]) || (strcmp(argv[2], "-r") == 0 && argc != 4)) {
        fprintf(stderr, "usage: cv_kivo-launcher <jobid> <program> [arguments] | <jobid> -r <directory>\n");
        return 127;
    }
    std::vector<std::string> command;
    if (strcmp(argv[2], "-r") == 0) {
        ckpt::LaunchRecord saved;
        const std::string state = std::string(argv[3]) + "/kivo.state";
        if (ckpt::parse(ckpt::read_file(state), saved) != 0) {
            fprintf(stderr, "cv_kivo-launcher: no checkpoint state in %s\n", state.c_str());
            return 127;
        }
        if (chdir(saved.dir.c_str()) != 0) {
            fprintf(stderr, "cv_kivo-launcher: cannot enter %s: %s\n", saved.dir.c_str(), strerror(errno));
            return 127;
        }
        command = saved.args;
    } else {
        for (int i = 2; i < argc; ++i) command.push_back(argv[i]);
    }
    const std::string dir = ckpt::state_directory();
    if (!dir.empty()) {
        mkdir(dir.c_str(), 0700);
        ckpt::LaunchRecord r;
        r.pid = getpid();
        r.pgid = getpgrp();
        char cwd[PATH_MAX];
        r.dir = getcwd(cwd, sizeof cwd) ? cwd : "/";
        r.args = command;
        if (ckpt::write_file(ckpt::record_path(dir, argv[1]), ckpt::format(r)) != 0)
            fprintf(stderr, "cv_kivo-launcher: cannot write the launch record in %s: %s\n", dir.c_str(),
                    strerror(errno));
    }
    std::vector<char *> args;
    for (std::string &a : command) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "cv_kivo-launcher: cannot run %s: %s\n", args[0], strerror(errno));
    return 127;
}
