// cvcheckpriv: run by the job starter as the job's user before a step's
// tasks start; proves that the user may read the step's input file and
// create or write its output and error files. Only opens and closes them.
//
//   cvcheckpriv <initial directory> <input> <output> <error>
//
// Relative names are taken below the directory. Exit status: 0 all three
// opened; 255 the input, 254 the output, 253 the error file could not be
// opened (tried in that order, the first failure decides); 2 a command line
// without the four arguments. -v prints the version line and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

namespace {

const int kTries = 30;
const size_t kMaxPath = 4095;

void priv_perror(const char *path, int err) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", path, strerror(err), err);
}

// 1 when the file opened (and was closed again), 0 after its last failed
// attempt (reported).
int open_file(const char *dir, const char *name, int flags, mode_t mode, int tries) {
    char path[kMaxPath + 2];
    int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name)
                           : snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) > kMaxPath) {
        priv_perror(name, ENAMETOOLONG);
        return 0;
    }
    int err = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
        err = writing ? checkParentDirectory(path, mode) : 0;
        if (err == 0) {
            int fd = open(path, flags | O_CLOEXEC, mode);
            if (fd >= 0) {
                close(fd);
                return 1;
            }
            err = errno;
        }
        // Passing troubles are waited out, a second after each failed
        // attempt; anything else is the answer.
        if (err != EINTR && err != EIO && err != ETIMEDOUT) break;
        sleep(1);
    }
    priv_perror(path, err);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    dprintf_set_command("cvcheckpriv");
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-v", 2) == 0) {
            printf("%-16s %s  %s  %s  %s  %d\n", "cvcheckpriv", CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT,
                   __DATE__, CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
            return 0;
        }
    }
    if (argc < 5) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Usage: cvcheckpriv <directory> <input> <output> <error>\n");
        return 2;
    }
    const char *dir = argv[1];
    if (!open_file(dir, argv[2], O_RDONLY, 0, kTries)) return 255;
    if (!open_file(dir, argv[3], O_WRONLY | O_CREAT, 0666, kTries)) return 254;
    if (!open_file(dir, argv[4], O_WRONLY | O_CREAT, 0666, kTries)) return 253;
    return 0;
}
