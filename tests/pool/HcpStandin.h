// The control point stand-in (cvhcpd, built into <build>/lib) as the
// energy tests run it: on a free loopback port in a directory of its own,
// user "energy" with a password that needs escaping in a URL, its knob
// file, state file and request log there.
#ifndef TESTS_POOL_HCPSTANDIN_H
#define TESTS_POOL_HCPSTANDIN_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pool {

inline const char *hcpPassword() { return "pa:ss@w/rd%x"; }

inline std::string hcp_slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of `path` that begin with `prefix`.
inline int hcp_count_lines(const std::string &path, const std::string &prefix) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

struct HcpStandin {
    std::string dir, knobs, state, requests;
    int port = 0;
    pid_t pid = -1;

    explicit HcpStandin(const std::string &initial_knobs = "") {
        char t[] = "/tmp/cvhcpXXXXXX";
        dir = mkdtemp(t);
        knobs = dir + "/knobs";
        state = dir + "/state";
        requests = dir + "/requests";
        const std::string creds = dir + "/creds";
        std::ofstream(creds) << "energy\n" << hcpPassword() << "\n";
        chmod(creds.c_str(), 0600);
        setKnobs(initial_knobs);
        const std::string prog = std::string(CV_BINARY_DIR) + "/lib/cvhcpd";
        const std::string port_file = dir + "/port";
        pid = fork();
        if (pid == 0) {
            execl(prog.c_str(), "cvhcpd", "-s", state.c_str(), "-c", creds.c_str(), "-P", port_file.c_str(),
                  "-k", knobs.c_str(), "-l", requests.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && port == 0; i++) {
            port = atoi(hcp_slurp(port_file).c_str());
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HcpStandin() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (std::system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
    // Replaced whole: the stand-in reads it at every request.
    void setKnobs(const std::string &text) {
        std::ofstream(knobs + ".new") << text;
        rename((knobs + ".new").c_str(), knobs.c_str());
    }
    // The requests that begin with `prefix` ("SET node1 1").
    int count(const std::string &prefix) { return hcp_count_lines(requests, prefix); }
    bool waitCount(const std::string &prefix, int n, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (count(prefix) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The machine-stanza lines that point a machine at this control point.
    std::string stanzaLines(const std::string &cec) const {
        return "    hcp = 127.0.0.1\n    hcp_protocol = http\n    hcp_port = " + std::to_string(port) +
               "\n    hcp_username = energy\n    hcp_password = " + hcpPassword() + "\n    cecname = " + cec +
               "\n";
    }
};

}  // namespace pool

#endif
