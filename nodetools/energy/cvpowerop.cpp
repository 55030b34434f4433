// cvpowerop: one call of the energy-management library for the execution
// daemon, in a process of its own (the daemon is threaded; a library call
// in a fork of it is not safe, and a call that hangs must be killable).
//
//   cvpowerop <library> <operation> <value>
//     operation 0: GetPowerMode(url, cec, cec2)
//     operation 1: ChangePowerMode(url, cec, cec2, value)
//   standard input: three lines, the URL, cec and cec2. The URL holds the
//   control point's password, which therefore never appears in the
//   arguments or the environment.
//   standard output: the call's int result, 4 bytes in the machine's order.
//   exit status: the result's low byte. A library or entry point that
//   cannot be had gives the result 32; a bad command line exits 2 with
//   nothing written.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool read_line(std::string &out) {
    out.clear();
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') out += char(c);
    return c == '\n' || !out.empty();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[2], "0") != 0 && strcmp(argv[2], "1") != 0)) {
        fprintf(stderr, "usage: cvpowerop <library> <0|1> <value>\n");
        return 2;
    }
    std::string url, cec, cec2;
    if (!read_line(url) || !read_line(cec) || !read_line(cec2)) return 2;
    void *h = dlopen(argv[1], RTLD_NOW);
    int result = 32;
    if (h != nullptr && argv[2][0] == '0') {
        typedef int (*get_fn)(char *, char *, char *);
        get_fn f = reinterpret_cast<get_fn>(dlsym(h, "GetPowerMode"));
        if (f != nullptr) result = f(&url[0], &cec[0], &cec2[0]);
    } else if (h != nullptr) {
        typedef int (*change_fn)(char *, char *, char *, int);
        change_fn f = reinterpret_cast<change_fn>(dlsym(h, "ChangePowerMode"));
        if (f != nullptr) result = f(&url[0], &cec[0], &cec2[0], atoi(argv[3]));
    }
    // The secret is not left in this process's memory longer than needed.
    std::fill(url.begin(), url.end(), '\0');
    if (write(1, &result, sizeof result) != (ssize_t)sizeof result) _exit(32 & 0xff);
    _exit(result & 0xff);
}
