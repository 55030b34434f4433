// The sets of test hosts themselves: a set left by a test program that was
// killed is removed by the next cleanup even when its owner's pid has since
// been given to another process, and the next program with that pid can
// make its own set; a set whose owner still runs is kept.
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "HostCluster.h"

namespace {

bool setExists(pid_t owner) {
    struct stat st;
    return stat(("/run/corvane-hosts/" + hosts::HostSet::tagFor(owner)).c_str(), &st) == 0;
}

// A child that waits until it is killed.
pid_t waiter() {
    const pid_t pid = fork();
    if (pid == 0)
        for (;;) pause();
    return pid;
}

// A child with the pid `pid` (free at the call), or -1 with errno.
pid_t waiterWithPid(pid_t pid) {
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<__u64>(&pid);
    args.set_tid_size = 1;
    const long got = syscall(SYS_clone3, &args, sizeof args);
    if (got == 0)
        for (;;) pause();
    return static_cast<pid_t>(got);
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(HostsSets, ASetWhoseOwnersPidIsUsedAgainIsRemovedAndTheNewOwnerMakesItsOwn) {
    const std::string no = hosts::HostSet::unavailable();
    if (!no.empty()) GTEST_SKIP() << no;
    const hosts::HostSet set(1, false);
    const pid_t first = waiter();
    ASSERT_GT(first, 0);
    const std::string tag = hosts::HostSet::tagFor(first);
    ASSERT_EQ(set.sh("create -o " + std::to_string(first) + " 1 >/dev/null"), 0);
    ASSERT_TRUE(setExists(first));

    // Its owner runs: the set stays.
    EXPECT_EQ(set.sh("cleanup"), 0);
    EXPECT_TRUE(setExists(first));

    // The owner is killed and its pid goes to another process.
    end(first);
    const pid_t second = waiterWithPid(first);
    if (second < 0 && errno != EEXIST) {
        const int e = errno;
        set.sh("destroy " + tag);
        GTEST_SKIP() << "a process with a chosen pid cannot be made here: " << strerror(e);
    }
    // EEXIST: another process took the pid first, which is the same case.
    EXPECT_EQ(set.sh("cleanup"), 0);
    EXPECT_FALSE(setExists(first)) << tag << " was kept for the process that has its owner's pid now";
    if (second == first) {
        EXPECT_EQ(set.sh("create -o " + std::to_string(second) + " 1 >/dev/null"), 0);
        EXPECT_TRUE(setExists(second));
        EXPECT_EQ(set.sh("cleanup"), 0);
        EXPECT_TRUE(setExists(second)) << "the new owner's set was taken for a stale one";
    }
    set.sh("destroy " + tag);
    end(second);
}

}  // namespace
