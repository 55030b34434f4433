// Who may send what to the execution daemon, decided on the authenticated
// peer; and a starter signal never reaches a process the daemon did not
// start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cvapi/process/CvIdentity.h"
#include "startd/step/StartdStep.h"
#include "startd/tx/StartdTransactions.h"

namespace {

CvIdentity peer(CvIdentity::Method m, uid_t uid, pid_t pid = 0) {
    CvIdentity id;
    id.set(m, uid, uid, pid);
    return id;
}

TEST(StartdPeers, WhoMaySend) {
    StartdStep step(0);
    step.StarterPid = 4242;
    step.ownerUid = 5000;
    const uid_t other = 5001;
    struct Case {
        const char *what;
        CvIdentity id;
        int daemon_or_admin, root_or_daemon_user, starter, owner_or_root, reporting;
    } cases[] = {
        {"root over MUNGE", peer(CvIdentity::MUNGE, 0), 1, 1, 0, 1, 1},
        {"the owner over MUNGE", peer(CvIdentity::MUNGE, 5000), 0, 0, 0, 1, 0},
        {"another user", peer(CvIdentity::MUNGE, other), 0, 0, 0, 0, 0},
        {"the starter's pid on the unix socket", peer(CvIdentity::PEERCRED, 0, 4242), 1, 1, 1, 1, 1},
        {"another pid on the unix socket", peer(CvIdentity::PEERCRED, 0, 4243), 1, 1, 0, 1, 0},
        {"the owner on the unix socket", peer(CvIdentity::PEERCRED, 5000, 4244), 0, 0, 0, 1, 0},
        {"the starter's pid claimed over MUNGE", peer(CvIdentity::MUNGE, 0, 4242), 1, 1, 0, 1, 1},
        {"no identity", CvIdentity(), 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(startd_peer_is_daemon_or_admin(c.id), c.daemon_or_admin) << c.what;
        EXPECT_EQ(startd_peer_is_root_or_daemon_user(c.id), c.root_or_daemon_user) << c.what;
        EXPECT_EQ(startd_peer_is_starter(c.id, &step), c.starter) << c.what;
        EXPECT_EQ(startd_peer_is_owner_or_root(c.id, &step), c.owner_or_root) << c.what;
        EXPECT_EQ(startd_peer_is_reporting_starter(c.id, &step), c.reporting) << c.what;
    }
    EXPECT_EQ(startd_peer_is_reporting_starter(peer(CvIdentity::MUNGE, 0), nullptr), 0);
    EXPECT_EQ(startd_peer_is_starter(peer(CvIdentity::PEERCRED, 0, 4242), nullptr), 0);
    step.StarterPid = 1;
    EXPECT_EQ(startd_peer_is_starter(peer(CvIdentity::PEERCRED, 0, 1), &step), 0) << "never pid 1";
}

// A pid the step merely holds (after a restart, or reused by another
// program) gets no signal.
TEST(StartdPeers, KillStarterSparesAForeignProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    StartdStep step(0);
    step.StarterPid = child;
    step.kill_starter(SIGTERM);
    usleep(100000);
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, WNOHANG), 0) << "the foreign process still runs";
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
}

}  // namespace
