// Connection authentication: MUNGE credentials made and verified through a
// private munged, connections refused before any transaction runs when
// their credential is missing, garbage or replayed, and the kernel's peer
// credentials on unix-domain sockets.
#include <gtest/gtest.h>
#include <munge.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cvapi/process/CvConnServer.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/streams/FileDesc.h"
#include "tests/support/process_testutil.h"

using namespace cvtest;

namespace {

// Expected name for the effective uid. A uid with no password entry gives its decimal number
// instead, so uid 1234 without an entry is "1234".
std::string my_user() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

class MungeTest : public ::testing::Test {
  protected:
    // Each test gets its own munged. Where it can't be started the test is skipped with the
    // daemon's error as the reason, so a machine without MUNGE reports no failure.
    void SetUp() override {
        if (munge_.start(dir_.path.c_str()) != 0) GTEST_SKIP() << munge_.error().chars();
    }
    // Declared before munge_, so it is destroyed after it and the directory outlives the daemon
    // object.
    TempDir dir_;
    CvMungeDaemon munge_;
};

TEST_F(MungeTest, CredentialNamesTheUserThatMadeIt) {
    string cred, err;
    // The port is bound into the credential, so both calls must be given the same number.
    ASSERT_EQ(cv_munge_encode(cred, 9614, &err), CV_AUTH_OK) << err.chars();
    CvIdentity id;
    ASSERT_EQ(cv_munge_decode(cred.chars(), 9614, id, &err), CV_AUTH_OK) << err.chars();
    EXPECT_EQ(id.method(), CvIdentity::MUNGE);
    EXPECT_EQ(id.uid(), geteuid());
    EXPECT_EQ(id.gid(), getegid());
    EXPECT_EQ(std::string(id.userName().chars()), my_user());
}

TEST_F(MungeTest, BadCredentialsAreRefused) {
    string good, err;
    ASSERT_EQ(cv_munge_encode(good, 9614, &err), CV_AUTH_OK);
    CvIdentity id;
    // Spends the credential: this first decode succeeds, which makes the "replayed" row below a
    // second use.
    ASSERT_EQ(cv_munge_decode(good.chars(), 9614, id), CV_AUTH_OK);

    // Fresh and well formed, but made for 9605 and decoded for 9614, so the port alone causes the
    // refusal.
    string other_port;
    ASSERT_EQ(cv_munge_encode(other_port, 9605, &err), CV_AUTH_OK);

    struct Case {
        const char *what;
        const char *cred;
        int port;
        int expect;
    } cases[] = {
        {"replayed", good.chars(), 9614, CV_AUTH_REPLAYED},
        {"garbage", "MUNGE:AwQFAAAgarbage:", 9614, CV_AUTH_INVALID},
        {"not munge at all", "hello", 9614, CV_AUTH_INVALID},
        {"empty", "", 9614, CV_AUTH_MISSING},
        {"made for another port", other_port.chars(), 9614, CV_AUTH_INVALID},
    };
    for (const Case &c : cases) {
        // A new identity for each row, so valid() tells about this decode and not about an earlier
        // one.
        CvIdentity who;
        EXPECT_EQ(cv_munge_decode(c.cred, c.port, who), c.expect) << c.what;
        EXPECT_FALSE(who.valid()) << c.what;
    }
}

TEST_F(MungeTest, ExpiredCredentialIsRefused) {
    // Talks to libmunge directly because the test has to choose the credential's lifetime, which
    // the cv_munge_encode calls here do not pass.
    munge_ctx_t ctx = munge_ctx_create();
    // Without this option libmunge would go to its default socket instead of the private munged.
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, munge_.socketPath().chars());
    // One second. MUNGE counts in whole seconds, and after a sleep of 2.2 seconds at least 2 have
    // passed, which is more than 1 wherever in a second the encode fell.
    munge_ctx_set(ctx, MUNGE_OPT_TTL, 1);
    // Carries the port that the decode below asks for, so that age is the only thing wrong with
    // the credential.
    const char payload[] = "CVAUTH1:9614";
    char *cred = nullptr;
    ASSERT_EQ(munge_encode(&cred, ctx, payload, static_cast<int>(strlen(payload))), EMUNGE_SUCCESS);
    munge_ctx_destroy(ctx);
    // The credential's lifetime is the subject here: let it pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    CvIdentity id;
    EXPECT_EQ(cv_munge_decode(cred, 9614, id), CV_AUTH_EXPIRED);
    // munge_encode hands the caller a malloc'd string; it does not belong to the context destroyed
    // above.
    free(cred);
}

TEST_F(MungeTest, SenderWithoutMungedCannotMakeCredential) {
    // The environment is shared by the whole process, so the variable is put back at the end. The
    // checks in between are EXPECT, since a failing ASSERT would return before that.
    setenv("CV_MUNGE_SOCKET", (dir_.path + "/no-such-socket").c_str(), 1);
    string cred, err;
    EXPECT_EQ(cv_munge_encode(cred, 9614, &err), CV_AUTH_NODAEMON);
    EXPECT_FALSE(err.empty());
    setenv("CV_MUNGE_SOCKET", munge_.socketPath().chars(), 1);
}

TEST(Administrators, ListDecidesAndOnlyForAuthenticatedPeers) {
    CvIdentity self = CvIdentity::self();
    std::string me = self.userName().chars();
    // Mixes the separators: a comma with a space, then a tab. For user "root" the text "alice,
    // root\tbob" must give three names.
    cv_set_administrators(("alice, " + me + "\tbob").c_str());
    EXPECT_TRUE(self.isCorvaneAdministrator());
    EXPECT_TRUE(cv_is_administrator("bob"));
    // Names are compared whole: a prefix of "bob" is not a match, and neither is the empty name.
    EXPECT_FALSE(cv_is_administrator("bo"));
    EXPECT_FALSE(cv_is_administrator(""));
    CvIdentity nobody;  // never verified
    EXPECT_FALSE(nobody.isCorvaneAdministrator());
    // A new list replaces the old one, so a user named only in the earlier list loses the role.
    cv_set_administrators("alice");
    EXPECT_FALSE(self.isCorvaneAdministrator());
    cv_set_administrators(nullptr);
}

// ---- connections to a listener

class ListenerAuthTest : public MungeTest {
  protected:
    void SetUp() override {
        MungeTest::SetUp();
        // The skip inside MungeTest::SetUp returns from that function only. Without this check the
        // listener would be started with no munged behind it.
        if (IsSkipped()) return;
        recorder().clear();
        // Capturing begins before the daemon starts, so its first messages are in the log too.
        log_.reset(new LogCapture(dir_.path));
        daemon_.unix_path = dir_.path + "/test.sock";
        ASSERT_EQ(daemon_.startHere(), 0);
        // The tests make their credentials for this number, so it has to be known before any of
        // them runs.
        ASSERT_GT(daemon_.port, 0);
    }
    // The order matters: stop the listener, give open connections up to 5000 ms to end, and only
    // then drop the capture, so that what they log while ending still finds it.
    void TearDown() override {
        daemon_.shutdown(0);
        daemon_.waitForConnections(5000);
        log_.reset();
    }

    // Opens a TCP connection and sends one echo transaction with the given
    // credential (null: none). Answers 1 when a reply came back.
    int raw_echo(const string *cred) {
        int fd = cv_connect_inet("127.0.0.1", daemon_.port, SOCK_STREAM, 5000, nullptr);
        // -1 means that no connection was made. The tests expecting a refusal compare with 0, so a
        // dead listener can't pass for one.
        if (fd < 0) return -1;
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(5000);
        s.position();
        unsigned flag = (1u << 28) | CODE_ECHO;
        if (!cv_send_code_record(s, flag, cred, 1)) return 0;
        s.encode();
        // The echo answers with the number plus one: 41 goes out and 42 must come back, so a 1
        // from here shows that the handler ran.
        int v = 41;
        string t = "raw";
        // A refusal can show as a failed write here or only as a failed read below, depending on
        // when the other side closes. Both give 0.
        if (!s.route(v) || !s.route(t) || !s.endofrecord(true)) return 0;
        s.decode();
        int r = 0;
        return s.route(r) && r == 42 ? 1 : 0;
    }

    LogCapture *log() { return log_.get(); }

    TestDaemon daemon_;
    std::unique_ptr<LogCapture> log_;
};

TEST_F(ListenerAuthTest, ValidCredentialRunsTheTransactionAsThisUser) {
    string cred;
    ASSERT_EQ(cv_munge_encode(cred, daemon_.port), CV_AUTH_OK);
    EXPECT_EQ(raw_echo(&cred), 1);
    // Asserted, not just expected, because the next line takes element 0 of the copy.
    ASSERT_EQ(recorder().count(), 1u);
    Seen s = recorder().copy()[0];
    EXPECT_EQ(s.uid, geteuid());
    EXPECT_EQ(s.user, my_user());
    EXPECT_EQ(s.method, CvIdentity::MUNGE);
    EXPECT_EQ(s.host.empty(), false);
}

TEST_F(ListenerAuthTest, MissingGarbageReplayedAndMisdirectedCredentialsAreRefusedBeforeTheHandler) {
    string good;
    ASSERT_EQ(cv_munge_encode(good, daemon_.port), CV_AUTH_OK);
    ASSERT_EQ(raw_echo(&good), 1);  // the first use passes
    // Forgets the accepted echo, so that the count at the end covers the refused connections
    // alone.
    recorder().clear();

    string garbage = "MUNGE:notacredential:";
    string other;
    // Off by one: with the daemon on port 40000 this is a real credential for 40001.
    ASSERT_EQ(cv_munge_encode(other, daemon_.port + 1), CV_AUTH_OK);
    struct Case {
        const char *what;
        const string *cred;
        const char *log_text;
    } cases[] = {
        {"missing", nullptr, "no valid code record with a credential"},
        {"garbage", &garbage, "invalid credential"},
        {"replayed", &good, "replayed credential"},
        {"for another port", &other, "invalid credential"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(raw_echo(c.cred), 0) << c.what;
        EXPECT_TRUE(log()->contains(c.log_text)) << c.what << "\n" << log()->text();
    }
    // raw_echo would also give 0 if the handler ran and the reply was then lost. A count of 0
    // rules that out.
    EXPECT_EQ(recorder().count(), 0u);
    // Each refusal names the peer.
    EXPECT_TRUE(log()->contains("Refused connection from")) << log()->text();
    EXPECT_TRUE(log()->contains("(127.0.0.1)")) << log()->text();
}

TEST_F(ListenerAuthTest, UnixSocketPeerIsNamedByTheKernel) {
    // No credential travels on a unix socket: the kernel's peer credentials
    // name the sender.
    MachineQueue *q = new MachineStreamQueue(daemon_.unix_path.c_str());
    EchoOutboundTransaction *tx = new EchoOutboundTransaction(7, "unix");
    // Keeps the transaction alive past the queue's own use of it, since its reply fields are read
    // after the queue has gone idle. The matching rel_ref follows the last read.
    tx->get_ref("test");
    ASSERT_EQ(q->enQueue(tx), 1);
    // The reply is filled in while the queue works, so nothing may be read from tx before this
    // returns.
    ASSERT_EQ(q->waitIdle(10000), 1) << log()->text();
    EXPECT_EQ(tx->reply, 8);
    EXPECT_EQ(tx->reply_uid, static_cast<int>(geteuid()));
    tx->rel_ref("test");
    q->rel_ref("MachineQueue");
    ASSERT_EQ(recorder().count(), 1u);
    Seen s = recorder().copy()[0];
    EXPECT_EQ(s.method, CvIdentity::PEERCRED);
    EXPECT_EQ(s.uid, geteuid());
    EXPECT_EQ(s.user, my_user());
}

// The user name of a peer's uid is looked up once and kept, so that a
// connection does not read the password database; the settings a
// configuration reading applies drop what was kept. A throwaway account
// is renamed under the cache.
TEST(PeerNames, AUserNameIsKeptUntilTheConnectionSettingsAreReadAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a throwaway account";
    // The process id keeps runs apart: process 4321 makes "cvnm4321" and renames it to
    // "cvnm4321r".
    const std::string before = "cvnm" + std::to_string(getpid());
    const std::string after = before + "r";
    auto sh = [](const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); };
    ASSERT_EQ(sh("useradd -M -N -s /usr/sbin/nologin " + before), 0);
    struct passwd *pw = getpwnam(before.c_str());
    ASSERT_NE(pw, nullptr);
    // Copied out because getpwnam returns static storage that a later lookup may overwrite.
    const uid_t uid = pw->pw_uid;
    // Builds a new identity on each call, so an old name can only come from what is kept per uid,
    // not from the object.
    auto name_now = [uid]() {
        CvIdentity id;
        id.set(CvIdentity::PEERCRED, uid, 0, 0);
        return std::string(id.userName().chars());
    };
    EXPECT_EQ(name_now(), before);
    // Expected rather than asserted, so that a failed rename still reaches the userdel at the end.
    EXPECT_EQ(sh("usermod -l " + after + " " + before), 0);
    // The password database already holds the new name here; getting the old one shows that it was
    // not read again.
    EXPECT_EQ(name_now(), before) << "looked up again on every connection";
    cv_conn_configure();
    EXPECT_EQ(name_now(), after);
    // If the rename failed the account still has its first name, so that one is tried next.
    if (sh("userdel " + after) != 0) sh("userdel " + before);
}

}  // namespace
