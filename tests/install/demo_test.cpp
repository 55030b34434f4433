// scripts/demo on a machine where other programs take ports: the ports it
// picks first are bound by the test before its master checks them, and
// the demo picks others by itself and takes its jobs to completion.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port bound and listening until the test ends.
int hold_port(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(Demo, PortsTakenBeforeTheDaemonsBindThemArePickedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "the demo needs root";
    char tmpl[] = "/tmp/corvane-demotest.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::vector<int> fds;
    std::string ports;
    for (int i = 0; i < 8; ++i) {
        int port = 0;
        fds.push_back(hold_port(port));
        ASSERT_GE(fds.back(), 0);
        ports += (i ? " " : "") + std::to_string(port);
    }
    // The demo picks its ports with python3: the first pick answers the
    // ports this test holds, every later call is the real interpreter.
    const std::string shim = dir + "/python3";
    {
        std::ofstream f(shim);
        f << "#!/bin/sh\n"
          << "if [ ! -e '" << dir << "/picked' ]; then\n"
          << "  : > '" << dir << "/picked'; cat >/dev/null; echo " << ports << "\n"
          << "  exit 0\nfi\n"
          << "exec /usr/bin/python3 \"$@\"\n";
    }
    chmod(shim.c_str(), 0755);
    const std::string out = dir + "/demo.out";
    const std::string cmd = "PATH='" + dir + "':\"$PATH\" CV_BUILD_DIR='" + std::string(CV_BINARY_DIR) +
                            "' '" + std::string(CV_SOURCE_DIR) + "/scripts/demo' </dev/null >'" + out +
                            "' 2>&1";
    const int rc = system(cmd.c_str());
    const std::string said = read_file(out);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << said;
    EXPECT_NE(said.find("a port of this run was taken before the daemons bound it (attempt 1 of 5)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("completion code 0 (exit code 0)"), std::string::npos) << said;
    EXPECT_EQ(said.find("a daemon ended at start-up"), std::string::npos) << said;
    const std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
}

}  // namespace
