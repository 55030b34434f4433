// cvstepnotify: the step-notification program that cvsubmit -s names as
// each step's monitor. The job queue daemon runs it at the step's state
// changes as
//   cvstepnotify <step id> <host>:<port> <state name> <completion code>
// For a step that has ended (COMPLETED, REJECTED, REMOVED, NOTRUN) it
// connects to the waiting cvsubmit and sends "FOOBAR", the step id and a
// MUNGE credential for that port, each ended by a newline; for any other
// state it does nothing. Exit 0 when there was nothing to do or the notice
// went out, 1 otherwise, with the reason on standard error.
// The credential comes from the munged of CV_MUNGE_SOCKET, else of the
// configuration's MUNGE_SOCKET (the job queue daemon runs it with the
// daemon's CORV_CONFIG), else munged's default socket.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvSocket.h"

namespace {

// Why the notice did not go out, on standard error (the job queue daemon
// logs what its monitor program writes there), and 1.
int fail(const char *step, const std::string &why) {
    fprintf(stderr, "cvstepnotify: the end of step %s was not reported: %s\n", step, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "cvstepnotify: usage: cvstepnotify <step id> <host>:<port> <state> [<code>]\n");
        return 1;
    }
    const char *state = argv[3];
    static const char *const ended[] = {"COMPLETED", "REJECTED", "REMOVED", "NOTRUN"};
    bool done = false;
    for (const char *s : ended) done = done || strcmp(state, s) == 0;
    if (!done) return 0;
    std::string where = argv[2];
    size_t colon = where.rfind(':');
    if (colon == std::string::npos) return fail(argv[1], "\"" + where + "\" is not <host>:<port>");
    int port = atoi(where.c_str() + colon + 1);
    std::string host = where.substr(0, colon);
    if (port <= 0 || port > 65535 || host.empty())
        return fail(argv[1], "\"" + where + "\" is not <host>:<port>");
    string cred, why;
    const char *env_socket = getenv("CV_MUNGE_SOCKET");
    if (!env_socket || !*env_socket) {
        // An unreadable configuration leaves munged's default socket.
        string unread;
        if (CvConfigTree::read(CvConfigTree::default_config_path(), &unread, nullptr, 1) == 0) {
            char *sock = CvConfigTree::param("MUNGE_SOCKET");
            cv_munge_set_socket(sock);
            delete[] sock;
        }
    }
    if (cv_munge_encode(cred, port, &why) != CV_AUTH_OK)
        return fail(argv[1], std::string("no MUNGE credential: ") + why.chars());
    int fd = cv_connect_inet(host.c_str(), port, SOCK_STREAM, 10000, &why);
    if (fd < 0) return fail(argv[1], "cannot reach cvsubmit at " + where + ": " + why.chars());
    std::string notice = std::string("FOOBAR\n") + argv[1] + "\n" + cred.chars() + "\n";
    bool ok = write(fd, notice.data(), notice.size()) == (ssize_t)notice.size();
    const int e = errno;
    close(fd);
    return ok ? 0 : fail(argv[1], "writing to cvsubmit at " + where + ": " + strerror(e));
}
