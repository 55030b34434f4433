// cv_kivo-restarter: the master task of a step restarted under the
// checkpoint library. It takes the launcher from KIVO_INSERT (the text
// before its first blank) and the job id after it, and runs the recorded
// command again through the launcher, in its recorded directory. Without a
// memory image the program starts from its beginning.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nodetools/ckpt/CkptRecord.h"

int main() {
    const char *insert = getenv("KIVO_INSERT");
    std::string text = insert ? insert : "";
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank == 0) {
        fprintf(stderr, "cv_kivo-restarter: KIVO_INSERT holds no launcher.\n");
        return 1;
    }
    std::string launcher = text.substr(0, blank);
    size_t end = text.find(' ', blank + 1);
    std::string jobid = text.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    ckpt::LaunchRecord r;
    const std::string dir = ckpt::state_directory();
    if (!ckpt::good_jobid(jobid.c_str()) || dir.empty() || ckpt::read_record(dir, jobid, r) != 0) {
        fprintf(stderr, "cv_kivo-restarter: no launch record for checkpoint job id %s.\n", jobid.c_str());
        return 1;
    }
    if (chdir(r.dir.c_str()) != 0) {
        fprintf(stderr, "cv_kivo-restarter: cannot enter %s: %s\n", r.dir.c_str(), strerror(errno));
        return 1;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(launcher.c_str()));
    argv.push_back(const_cast<char *>(jobid.c_str()));
    for (std::string &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(launcher.c_str(), argv.data());
    fprintf(stderr, "cv_kivo-restarter: cannot run %s: %s\n", launcher.c_str(), strerror(errno));
    return 1;
}
