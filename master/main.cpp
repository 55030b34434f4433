// Corv_master: the master daemon of a machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "master/Master.h"

int main(int argc, char **argv) {
    quietmode = 0;
    // Only the first argument decides whether the master stays in the
    // foreground.
    if (argc > 1 && argv[1] && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
    if (Master::background && getppid() != 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            dprintfx(D_ALWAYS | D_NLS, 28, 103, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     argv[0], errno);
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS | D_NLS, 28, 103, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     argv[0], errno);
            return 1;
        }
        if (pid > 0) {
            close(fds[1]);
            return Master::waitForStartup(pid, fds[0]);
        }
        // The master: a session of its own, away from the terminal's
        // signals once the command has returned.
        close(fds[0]);
        setsid();
        Master::setStartupPipe(fds[1]);
    }
    Master *master = new Master(1);
    master->main(argc, argv);
    return 0;
}
