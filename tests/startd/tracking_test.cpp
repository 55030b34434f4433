// The process-tracking module on cgroup v2: its mount found in a mountinfo
// file, and the module itself driven through its command texts on the
// real mount (a job group made for a child of the test, a process that
// left the child's tree frozen, listed and ended with it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "startd/usage/TrackingModule.h"

namespace {

std::string write_temp(const std::string &text) {
    char t[] = "/tmp/cvmountsXXXXXX";
    const int fd = mkstemp(t);
    if (fd >= 0) close(fd);
    std::ofstream(t) << text;
    return t;
}

TEST(TrackingMount, TheCgroup2MountOfAMountinfo) {
    struct Case {
        const char *what, *text, *mount;
    } cases[] = {
        {"v1 controllers on a tmpfs, cgroup2 beside them",
         "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "42 36 0:38 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"optional fields before the separator",
         "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n",
         "/sys/fs/cgroup"},
        {"a blank in the mount point", "50 1 0:50 / /mnt/my\\040groups rw - cgroup2 none rw\n", "/mnt/my groups"},
        {"only v1", "42 36 0:38 / /sys/fs/cgroup/freezer rw - cgroup cgroup rw,freezer\n", ""},
        {"a cgroup2 word that is not the type", "60 1 0:60 / /cgroup2 rw - ext4 /dev/sda1 rw\n", ""},
    };
    for (const Case &c : cases) {
        const std::string f = write_temp(c.text);
        EXPECT_EQ(std::string(CgroupTrackingModule::findMount(string(f.c_str())).chars()), c.mount) << c.what;
        unlink(f.c_str());
    }
    EXPECT_EQ(std::string(CgroupTrackingModule::findMount(string("/nonexistent")).chars()), "");
}

int cmd(TrackingModule &m, const std::string &text) {
    if (m.openCmd() != 0) return -1;
    const int rc = m.writeCmd(text.c_str(), text.size());
    m.closeCmd();
    return rc;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int in_frozen_group(int pid) { return read_all("/proc/" + std::to_string(pid) + "/cgroup").find("/frozen") != std::string::npos; }

TEST(TrackingCgroup, AJobsProcessesAreFrozenListedAndEnded) {
    const string mount = CgroupTrackingModule::findMount(string("/proc/self/mountinfo"));
    if (mount.empty()) GTEST_SKIP() << "no cgroup v2 mount";
    const std::string machine = "cvtrack" + std::to_string(getpid());
    CgroupTrackingModule m(string(machine.c_str()));
    int loaded = 0;
    ASSERT_EQ(m.queryLoaded(loaded), 0);
    if (!loaded) GTEST_SKIP() << "the cgroup v2 mount " << mount.chars() << " cannot be written";
    EXPECT_GT(cmd(m, "3,1000"), 0);
    EXPECT_LE(cmd(m, "3,999"), 0) << "another protocol version is refused";
    EXPECT_GT(cmd(m, "0," + std::to_string(getpid())), 0);
    for (const char *bad : {"", "x", "2", "4,5", "2,1,2,3", "9,1"}) EXPECT_LE(cmd(m, bad), 0) << bad;
    EXPECT_LE(cmd(m, "2,1"), 0) << "init is no starter of this daemon";
    EXPECT_LE(cmd(m, "2," + std::to_string(getppid())), 0) << "nor is this process's parent";

    // The "starter": a child that starts a process which leaves its
    // session and its tree (setsid in a double fork).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        char go;
        close(ready[1]);
        if (read(ready[0], &go, 1) != 1) _exit(1);
        if (fork() == 0) {
            setsid();
            if (fork() == 0) {
                execlp("sleep", "sleep", "1000", (char *)nullptr);
                _exit(1);
            }
            _exit(0);
        }
        pause();
        _exit(0);
    }
    close(ready[0]);
    ASSERT_GT(cmd(m, "2," + std::to_string(starter)), 0);
    const std::string group = std::string(m.group(starter).chars());
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    // The orphan: the group's process that is not the starter.
    int orphan = 0;
    for (int i = 0; i < 250 && orphan == 0; ++i, usleep(20000)) {
        std::istringstream procs(read_all(group + "/cgroup.procs"));
        int p;
        while (procs >> p)
            if (p != starter && read_all("/proc/" + std::to_string(p) + "/comm") == "sleep\n") orphan = p;
    }
    ASSERT_GT(orphan, 1) << "what the starter starts stays in its group";

    const std::string s = std::to_string(starter);
    EXPECT_GT(cmd(m, "6," + s + ",512"), 0);
    ASSERT_GT(cmd(m, "4," + s + ",0"), 0);
    EXPECT_TRUE(in_frozen_group(orphan));
    EXPECT_FALSE(in_frozen_group(starter)) << "the starter keeps taking orders";
    EXPECT_NE(read_all(group + "/frozen/cgroup.events").find("frozen 1"), std::string::npos);
    string jobs;
    ASSERT_EQ(m.jobs(jobs), 0);
    EXPECT_NE(std::string(jobs.chars()).find("\n" + s + " 512\n"), std::string::npos) << jobs.chars();
    ASSERT_GT(cmd(m, "5," + s + ",0"), 0);
    EXPECT_NE(read_all(group + "/frozen/cgroup.events").find("frozen 0"), std::string::npos);
    EXPECT_LE(cmd(m, "4,999999999,0"), 0) << "no such job";

    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    m.endJob(starter);
    struct stat sb;
    EXPECT_NE(stat(group.c_str(), &sb), 0) << "the group is removed";
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i, usleep(20000)) {
        const std::string st = read_all("/proc/" + std::to_string(orphan) + "/stat");
        gone = st.empty() || st.find(") Z") != std::string::npos;
    }
    EXPECT_TRUE(gone) << "the orphan is ended with its starter";
    rmdir(m.dir().chars());
}

}  // namespace
