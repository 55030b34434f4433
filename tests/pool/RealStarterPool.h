// The execution daemon's pool with the real Corv_starter: the starter and
// cvcheckpriv placed in "<pool>/bin" where the administrative user and the
// test user reach them, a directory "<pool>/out" every user may write, and
// a fake job queue daemon's stream port (59 the executable, 88 the whole
// job of a parallel step).
#ifndef TESTS_POOL_REALSTARTERPOOL_H
#define TESTS_POOL_REALSTARTERPOOL_H

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "StartdPoolTest.h"
#include "tests/TestUser.h"

namespace pool {

// The command line of a process, its words joined by blanks.
inline std::string cmdline(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : all)
        if (c == '\0') c = ' ';
    while (!all.empty() && all.back() == ' ') all.pop_back();
    return all;
}

// 1 when the starter program keeps its step's states (its status manager
// logs each change with this line).
inline bool starter_runs_tasks() {
    const std::string program = pool::read_file(std::string(CV_BINARY_DIR) + "/starter/Corv_starter");
    return program.find("%s Step status changed from %s to %s.") != std::string::npos;
}

}  // namespace pool

class RealStarterPool : public StartdPoolTest {
  protected:
    void SetUp() override {
        if (!user.ok) GTEST_SKIP() << user.why;
        if (!pool::starter_runs_tasks())
            GTEST_SKIP()
                << "Corv_starter does not run a step's task yet: its job manager pipeline (the serial job "
                   "manager, the status manager and its status 63) is missing";
        StartdPoolTest::SetUp();
        if (IsSkipped()) return;
        // The starter works as the administrative user; the privilege
        // check program sits beside it.
        chmod(pool.dir.c_str(), 0755);
        for (const char *dir : {"comm", "log", "execute"}) {
            const std::string path = pool.dir + "/" + dir;
            chmod(path.c_str(), 0755);
            if (chown(path.c_str(), user.admin_uid, user.admin_gid) != 0) {
            }
        }
        bin = pool.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        for (const char *prog : programs()) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            std::string why =
                testutil::place_for_users(from, bin + from.substr(from.rfind('/')),
                                          {{user.admin_uid, user.admin_gid}, {user.uid, user.gid}});
            if (!why.empty()) GTEST_SKIP() << why;
        }
        out = pool.dir + "/out";
        mkdir(out.c_str(), 0777);
        chmod(out.c_str(), 0777);
        stream_port = pool::free_port();
        stream.reset(new pool::FakePeer(stream_port));
        ASSERT_TRUE(stream->ok());
    }

    // The programs placed in "<pool>/bin".
    static std::vector<const char *> programs() {
        return {"starter/Corv_starter", "nodetools/cvcheckpriv", "tests/cv_parlaunch", "tests/cv_partask"};
    }

    testutil::TestUser user;
    std::string bin, out;
    int stream_port = 0;
    std::unique_ptr<pool::FakePeer> stream;  // the job queue daemon's stream port (59)
};

#endif
