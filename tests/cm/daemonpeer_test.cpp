// Who may speak for a daemon: job and step reports are refused from users.
#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/model/cmMachine.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/process/CvIdentity.h"

namespace {

CvIdentity peer(uid_t uid) {
    CvIdentity id;
    id.set(CvIdentity::MUNGE, uid, uid, 0);
    id.setPeer("node1", "10.1.1.1");
    return id;
}

TEST(DaemonPeer, OnlyRootTheDaemonAccountOrAnAdministratorReportsJobs) {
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

// The sender's machine record is made only for a peer the filter lets in:
// a refused report leaves no record of its host behind.
TEST(DaemonPeer, ARefusedReportMakesNoMachineRecord) {
    cmtest::theProcess();
    struct Case {
        const char *host;
        uid_t uid;
        bool let_in;
    } const cases[] = {
        {"refused-user-host.example", 65534, false},
        {"daemon-host.example", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        CvIdentity id;
        id.set(CvIdentity::MUNGE, c.uid, c.uid, 0);
        id.setPeer(c.host, "10.1.1.2");
        cv_set_current_identity(&id);
        {
            JobNewCommand tx(nullptr, nullptr);
            EXPECT_EQ(cmMachine::find_machine(string(c.host), "test"), nullptr)
                << "made before the filter ran";
            EXPECT_EQ(tx.commandFilter() == 0, c.let_in);
        }
        cv_set_current_identity(nullptr);
        cmMachine *m = cmMachine::find_machine(string(c.host), "test");
        EXPECT_EQ(m != nullptr, c.let_in);
        if (m) m->rel_ref("test");
    }
}

}  // namespace
