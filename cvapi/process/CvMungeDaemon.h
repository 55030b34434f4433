// A private munged for tests and the demonstration pool: its key, socket,
// pid, seed and log files live in a directory the caller chooses, it runs
// as the current user, and start() points this process at it
// (CV_MUNGE_SOCKET), so that children started afterwards use it too.
//
//   CvMungeDaemon munge;
//   if (munge.start(tmpdir) != 0) GTEST_SKIP() << munge.error();
//   ...                                  // credentials now work
//   munge.stop();                        // also done by the destructor
//
// From a shell the same is
//   dd if=/dev/urandom of=$D/munge.key bs=1024 count=1; chmod 600 $D/munge.key
//   munged --force --socket=$D/munge.socket --key-file=$D/munge.key
//          --pid-file=$D/munged.pid --log-file=$D/munged.log --seed-file=$D/munged.seed
//   (one command line)
//   export CV_MUNGE_SOCKET=$D/munge.socket
#ifndef CVAPI_PROCESS_CVMUNGEDAEMON_H
#define CVAPI_PROCESS_CVMUNGEDAEMON_H

#include <sys/types.h>

#include "cvapi/base/cvstring.h"

class CvMungeDaemon {
  public:
    CvMungeDaemon();
    ~CvMungeDaemon();
    CvMungeDaemon(const CvMungeDaemon &) = delete;
    CvMungeDaemon &operator=(const CvMungeDaemon &) = delete;

    // The munged program: CV_MUNGED when set, else the first munged found
    // in PATH, /usr/sbin and /sbin; empty when there is none.
    static string findMunged();

    // Makes a key in `dir` (an existing directory), starts munged in the
    // foreground as a child of this process, waits (at most 10 s) until it
    // makes credentials, and sets CV_MUNGE_SOCKET. 0 on success; -1 when
    // munged is missing or did not come up (see error()).
    int start(const char *dir);
    // Stops the daemon (SIGTERM, then waits for it) and clears
    // CV_MUNGE_SOCKET when it still names this daemon's socket.
    void stop();

    const string &socketPath() const { return _socket; }
    const string &logPath() const { return _log; }
    const string &error() const { return _error; }
    pid_t pid() const { return _pid; }

  private:
    string _dir;
    string _socket;
    string _log;
    string _error;
    pid_t _pid;
};

#endif
