// Who may speak for a daemon: job and step reports are refused from users.
#include <gtest/gtest.h>

#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/process/CvIdentity.h"

namespace {

CvIdentity peer(uid_t uid)
{
    CvIdentity id;
    id.set(CvIdentity::MUNGE, uid, uid, 0);
    id.setPeer("node1", "10.1.1.1");
    return id;
}

TEST(DaemonPeer, OnlyRootTheDaemonAccountOrAnAdministratorReportsJobs)
{
    EXPECT_EQ(cm_peer_is_daemon(peer(0)), 1);
    // An unprivileged account that is neither the daemon account nor an
    // administrator (nobody).
    EXPECT_EQ(cm_peer_is_daemon(peer(65534)), 0);

    JobNewCommand tx(nullptr, nullptr);
    tx.setIdentity(peer(65534));
    EXPECT_NE(tx.commandFilter(), 0);
    tx.setIdentity(peer(0));
    EXPECT_EQ(tx.commandFilter(), 0);
}

}  // namespace
