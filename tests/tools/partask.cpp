// A task of the parallel and MPICH steps of the tests: prints one line of
// what the job manager gave it,
//   partask step=<CORV_STEP_ID> hostfile=<CORV_HOSTFILE> mode=<octal>
//     lines=<n> hosts=<a,b,...> total=<CORV_TOTAL_TASKS> pwd=<PWD>
//     uid=<uid> pid=<pid>
// and ends 0.
//   partask --manager <comm dir> <n>   in place of a partition manager:
//     starts n such tasks, reports their pids to the step's starter (122,
//     on "<comm dir>/.<step id>_child_sun"), waits for them and ends 0
//     when every one ended 0.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/streams/FileDesc.h"

namespace {

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

void print_line() {
    const std::string file = env("CORV_HOSTFILE");
    struct stat st;
    int mode = file.empty() || stat(file.c_str(), &st) != 0 ? -1 : int(st.st_mode & 07777);
    int lines = 0;
    std::string hosts;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l); ++lines) hosts += (lines ? "," : "") + l;
    printf("partask step=%s hostfile=%s mode=%o lines=%d hosts=%s total=%s pwd=%s uid=%d pid=%d\n",
           env("CORV_STEP_ID").c_str(), file.c_str(), mode < 0 ? 0 : mode, lines, hosts.c_str(),
           env("CORV_TOTAL_TASKS").c_str(), env("PWD").c_str(), int(getuid()), int(getpid()));
    fflush(stdout);
}

// 122 to the step's starter: the count, then the pids.
int report_pids(const std::string &comm, const std::vector<int> &pids) {
    string err;
    const std::string path = comm + "/." + env("CORV_STEP_ID") + "_child_sun";
    int fd = cv_connect_unix(path.c_str(), SOCK_STREAM, 5000, &err);
    if (fd < 0) return 0;
    CvConnStream s(new FileDesc(fd));
    s.set_timeout(10000);
    s.encode();
    int count = int(pids.size());
    if (!cv_send_code_record(s, (1u << 28) | (5u << 24) | 122u, nullptr, 1) || !s.route(count)) return 0;
    for (int p : pids) {
        int v = p;
        if (!s.route(v)) return 0;
    }
    if (!s.endofrecord(true)) return 0;
    int ack = 0;
    s.decode();
    return s.position() && s.route(ack) && ack == 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::string(argv[1]) == "--manager") {
        const int n = atoi(argv[3]);
        std::vector<int> pids;
        for (int i = 0; i < n; ++i) {
            pid_t p = fork();
            if (p == 0) {
                print_line();
                _exit(0);
            }
            if (p > 0) pids.push_back(int(p));
        }
        const int reported = report_pids(argv[2], pids);
        int bad = !reported;
        for (int p : pids) {
            int st = 0;
            if (waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) bad = 1;
        }
        printf("manager reported=%d tasks=%d\n", reported, n);
        return bad;
    }
    print_line();
    return 0;
}
