// Real vipservers (cvvipserver of the build) for tests: each listens on its
// own loopback address at one port, with its pool, netmask and state file
// in the test's directory.
//
//   VipServer a(dir, "net_a", "127.0.0.11", port, "10.1.0.1-10.1.0.8", "255.255.255.0");
//   if (!a.start()) ... a.why
//   a.stateFile()   // "address step" lines
#ifndef TESTS_SUPPORT_VIPSERVERS_H
#define TESTS_SUPPORT_VIPSERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

struct VipServer {
    std::string dir, network, address, pool, netmask;
    int port;
    pid_t pid = -1;
    std::string why;

    VipServer(const std::string &d, const std::string &net, const std::string &addr, int p,
              const std::string &addresses, const std::string &mask = "255.255.255.0")
        : dir(d), network(net), address(addr), pool(addresses), netmask(mask), port(p) {}
    ~VipServer() { stop(); }

    std::string file() const { return dir + "/vip." + network + ".conf"; }
    std::string state() const { return dir + "/vip." + network + ".state"; }
    std::string log() const { return dir + "/vip." + network + ".log"; }
    std::string stateFile() const {
        std::ifstream in(state());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string program() { return std::string(CV_BINARY_DIR) + "/nodetools/cvvipserver"; }

    bool start() {
        std::ofstream(file()) << "network = " << network << "\nnetmask = " << netmask
                              << "\naddresses = " << pool << "\nstate = " << state()
                              << "\nlisten = " << address << "\nport = " << port << "\n";
        // Only system calls between fork and exec: the test may have threads.
        const std::string prog = program(), conf = file(), logfile = log();
        pid = fork();
        if (pid == 0) {
            // Ends with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 2);
            execl(prog.c_str(), "cvvipserver", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (up) return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                why = "cvvipserver ended at its start, see " + log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why = "cvvipserver does not listen on " + address;
        return false;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
    }
};

}  // namespace testutil

#endif
