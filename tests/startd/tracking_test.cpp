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
#include <memory>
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
        {"a blank in the mount point", "50 1 0:50 / /mnt/my\\040groups rw - cgroup2 none rw\n",
         "/mnt/my groups"},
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

int in_frozen_group(int pid) {
    return read_all("/proc/" + std::to_string(pid) + "/cgroup").find("/frozen") != std::string::npos;
}

// The "starter": a child that, once `go` is written, starts a process
// which leaves its session and its tree (setsid in a double fork).
pid_t spawn_starter(int &go) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t starter = fork();
    if (starter == 0) {
        char c;
        close(ready[1]);
        if (read(ready[0], &c, 1) != 1) _exit(1);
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
    go = ready[1];
    return starter;
}

// Lets the starter go and answers the orphan it started, found in the
// starter's group (0 when it never shows there).
int release_starter(int go, const std::string &group, int starter) {
    const int ok = write(go, "g", 1) == 1;
    close(go);
    if (!ok) return 0;
    for (int i = 0; i < 250; ++i, usleep(20000)) {
        std::istringstream procs(read_all(group + "/cgroup.procs"));
        int p;
        while (procs >> p)
            if (p != starter && read_all("/proc/" + std::to_string(p) + "/comm") == "sleep\n") return p;
    }
    return 0;
}

int ended(int pid) {
    for (int i = 0; i < 250; ++i, usleep(20000)) {
        const std::string st = read_all("/proc/" + std::to_string(pid) + "/stat");
        if (st.empty() || st.find(") Z") != std::string::npos) return 1;
    }
    return 0;
}

// A module on a directory of its own on the real mount (null, with the
// reason, when none can be had).
CgroupTrackingModule *usable_module(std::string &why) {
    const string mount = CgroupTrackingModule::findMount(string("/proc/self/mountinfo"));
    if (mount.empty()) {
        why = "no cgroup v2 mount";
        return nullptr;
    }
    const std::string machine = "cvtrack" + std::to_string(getpid());
    CgroupTrackingModule *m = new CgroupTrackingModule(string(machine.c_str()));
    int loaded = 0;
    if (m->queryLoaded(loaded) != 0 || !loaded) {
        why = std::string("the cgroup v2 mount ") + mount.chars() + " cannot be written";
        delete m;
        return nullptr;
    }
    return m;
}

TEST(TrackingCgroup, AJobsProcessesAreFrozenListedAndEnded) {
    std::string why;
    std::unique_ptr<CgroupTrackingModule> owned(usable_module(why));
    if (!owned) GTEST_SKIP() << why;
    CgroupTrackingModule &m = *owned;
    EXPECT_GT(cmd(m, "3,1000"), 0);
    EXPECT_LE(cmd(m, "3,999"), 0) << "another protocol version is refused";
    EXPECT_GT(cmd(m, "0," + std::to_string(getpid())), 0);
    for (const char *bad : {"", "x", "2", "4,5", "2,1,2,3", "9,1"}) EXPECT_LE(cmd(m, bad), 0) << bad;
    EXPECT_LE(cmd(m, "2,1"), 0) << "init is no starter of this daemon";
    EXPECT_LE(cmd(m, "2," + std::to_string(getppid())), 0) << "nor is this process's parent";

    int go = -1;
    const pid_t starter = spawn_starter(go);
    ASSERT_GT(starter, 1);
    ASSERT_GT(cmd(m, "2," + std::to_string(starter)), 0);
    const std::string group = std::string(m.group(starter).chars());
    const int orphan = release_starter(go, group, starter);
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
    EXPECT_TRUE(ended(orphan)) << "the orphan is ended with its starter";
    rmdir(m.dir().chars());
}

// A starter that ended while no daemon ended its job (the daemon was down,
// or the starter was no child of it): the next registration of a daemon
// ends what it left and removes its group; a running starter's stays.
TEST(TrackingCgroup, TheDaemonsRegistrationEndsTheGroupsOfStartersThatAreGone) {
    std::string why;
    std::unique_ptr<CgroupTrackingModule> m(usable_module(why));
    if (!m) GTEST_SKIP() << why;
    int go_dead = -1, go_live = -1;
    const pid_t dead = spawn_starter(go_dead), live = spawn_starter(go_live);
    ASSERT_GT(cmd(*m, "2," + std::to_string(dead)), 0);
    ASSERT_GT(cmd(*m, "2," + std::to_string(live)), 0);
    const std::string dead_group = m->group(dead).chars(), live_group = m->group(live).chars();
    const int orphan = release_starter(go_dead, dead_group, dead);
    const int kept = release_starter(go_live, live_group, live);
    ASSERT_GT(orphan, 1);
    ASSERT_GT(kept, 1);
    kill(dead, SIGKILL);
    waitpid(dead, nullptr, 0);

    EXPECT_GT(cmd(*m, "0," + std::to_string(getpid())), 0);
    struct stat sb;
    EXPECT_NE(stat(dead_group.c_str(), &sb), 0);
    EXPECT_TRUE(ended(orphan)) << "what the gone starter left is ended";
    EXPECT_EQ(stat(live_group.c_str(), &sb), 0) << "a running starter's group stays";
    EXPECT_EQ(kill(kept, 0), 0);

    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    m->endJob(live);
    EXPECT_TRUE(ended(kept));
    rmdir(m->dir().chars());
}

}  // namespace
