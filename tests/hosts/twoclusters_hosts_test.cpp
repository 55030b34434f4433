// Two clusters on separate test hosts over the certificate link: cluster
// A on host00 (its central manager and job queue daemon, which is its
// inbound and outbound one), cluster B on host01 (the same) and host02 (its
// execution machine); each has its own munged, key pair and certificate,
// and authorizes the other's. A job submitted on A with cvsubmit -X B runs
// on B's machine, and cvq -X B on A lists B's queue. Then host00 is cut
// off, so that nothing passes between the clusters: cvq -X B and cvsubmit
// -X B end with their messages rather than hang (the job submitted then
// stays with A's outbound daemon, which may still send it, and the command
// says so), and the job that was running in B completes there meanwhile.
// Joined again, the remote job path works again, and no job ran twice.
// A job that A's outbound daemon could not send before it gave up, long
// after the command ended, is gone from A and never reaches B, and its
// owner is mailed so; meanwhile A's central manager, started again, never
// lists it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "HostsTest.h"
#include "tests/support/mail_testutil.h"
#include "tests/pool/MultiClusterPool.h"

namespace {

class HostsTwoClusters : public hosts::HostsTest {
  protected:
    static const int kSecureCmPort = 9630;
    static const int kSecureScheddPort = 9631;

    void SetUp() override {
        const std::string no = hosts::HostSet::unavailable();
        if (!no.empty()) GTEST_SKIP() << no;
        if (!user.why.empty()) GTEST_SKIP() << "the clusters' jobs need a throwaway user: " << user.why;
        set.reset(new hosts::HostSet(3));
        ASSERT_EQ(set->why, "");
        cluster.reset(new hosts::HostCluster(*set, 0, 1));
        b.reset(new hosts::HostCluster(*set, 1, 2));
        struct passwd *admin = getpwnam("corvane");
        ASSERT_NE(admin, nullptr);
        const std::vector<hosts::HostCluster *> both = {cluster.get(), b.get()};
        std::vector<pool::TestKeys> keys;
        std::vector<pool::ClusterStanza> stanzas;
        for (size_t i = 0; i < both.size(); ++i) {
            const std::string name = i == 0 ? "A" : "B";
            keys.push_back(pool::make_cluster_key_dir(keyDir(*both[i]), name));
            pool::ClusterStanza st;
            st.name = name;
            st.central_manager = st.inbound = both[i]->host(0);
            st.negotiator_port = hosts::HostCluster::kNegotiatorPort;
            st.secure_cm_port = kSecureCmPort;
            st.schedd_port = hosts::HostCluster::kNegotiatorPort + 6;  // SCHEDD_STREAM_PORT
            st.secure_schedd_port = kSecureScheddPort;
            stanzas.push_back(st);
        }
        for (size_t i = 0; i < both.size(); ++i) {
            pool::authorize_certificate(keyDir(*both[i]), stanzas[1 - i].name, keys[1 - i].cert_pem);
            for (const char *d : {"", "/authorized_keys", "/cluster.key", "/cluster.crt",
                                  "/authorized_keys/A.pem", "/authorized_keys/B.pem"})
                if (chown((keyDir(*both[i]) + d).c_str(), admin->pw_uid, admin->pw_gid) != 0) {
                }
            both[i]->adminExtra = pool::cluster_stanzas(stanzas, stanzas[i].name);
        }
        // A's daemons mail through the capture program into A's "mail".
        mails = cluster->dir + "/mail";
        mkdir(mails.c_str(), 0777);
        chmod(mails.c_str(), 0777);
        for (hosts::HostCluster *c : both) {
            const std::string why =
                c->start(user,
                         "CLUSTER_KEY_DIR = " + keyDir(*c) +
                             "\nREMOTE_CMD_TIMEOUT = 20\n"
                             "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_TESSEL\nMAIL_PROGRAM = " +
                             c->bin + "/capture-mail\n",
                         {"CV_MAIL_CAPTURE_DIR=" + mails});
            if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
            ASSERT_EQ(why, "");
            ASSERT_EQ(testutil::place_for_users(std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail",
                                                c->bin + "/capture-mail",
                                                {{admin->pw_uid, admin->pw_gid}, {user.uid, user.gid}}),
                      "");
        }
        makeRanDir();
    }
    void TearDown() override {
        b.reset();
        cluster.reset();
        set.reset();
    }

    static std::string keyDir(const hosts::HostCluster &c) { return c.dir + "/keys"; }

    // Joins host00 again: true once A's cvq -X B lists B's queue (`r` its
    // last answer).
    bool joinAgain(pool::CommandResult &r) {
        if (!set->join({0})) return false;
        auto lists_b = [&] {
            r = onA("cvq", {"-X", "B"});
            return r.status == 0 && r.out.find("===== Cluster B =====") != std::string::npos;
        };
        return waitFor(lists_b, 120000);
    }

    // A job of the user's on A whose step notes its run as "<tag>" (its
    // host the one it saw), then waits for `release` when given.
    std::string job(const std::string &tag, const std::string &release = "") {
        std::string s = "echo ran > " + ran + "/" + tag + ".$(hostname).$$\n";
        if (!release.empty()) s += "while [ ! -e " + release + " ]; do sleep 0.2; done\n";
        return cluster->jobFile(user, tag + ".cmd",
                                "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n" + s);
    }
    pool::CommandResult onA(const std::string &cmd, const std::vector<std::string> &args,
                            int timeout_ms = 180000) {
        return cluster->run(0, cmd, args, user.name, timeout_ms);
    }
    // B's own queue lists no step.
    bool bQueueEmpty() {
        pool::CommandResult q = b->run(0, "cvq", {});
        return q.status == 0 &&
               (q.out + q.err).find("There is currently no job status to report.") != std::string::npos;
    }
    std::string logs() {
        return "\n--- A's ScheddLog\n" + pool::read_file(cluster->scheddLog().log) + "\n--- B's ScheddLog\n" +
               pool::read_file(b->scheddLog().log);
    }

    std::unique_ptr<hosts::HostSet> set;
    std::unique_ptr<hosts::HostCluster> b;
    std::string mails;
};

TEST_F(HostsTwoClusters, ARemoteJobAndCvqAcrossTheLinkCutAndRestored) {
    const std::string release = cluster->jobs + "/release";
    // A remote job runs on B's machine; A's cvq -X B lists it there.
    pool::CommandResult r = onA("cvsubmit", {"-X", "B", job("first", release)});
    ASSERT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
        << r.out << r.err << logs();
    ASSERT_TRUE(waitFor([&] { return runs()["first"].size() == 1; }, 120000)) << logs();
    EXPECT_EQ(runs()["first"], std::vector<std::string>{hosts::HostCluster::name(2)});
    r = onA("cvq", {"-X", "B"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
    EXPECT_NE(r.out.find("===== Cluster B ====="), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("1 job step(s) in queue"), std::string::npos) << r.out << r.err;

    // Cut off: the commands end with their messages.
    ASSERT_TRUE(set->cut({0}));
    r = onA("cvq", {"-X", "B"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.status, -1) << "cvq -X B did not end within " << r.ms << " ms";
    EXPECT_NE((r.out + r.err).find("No answer came from cluster B within 20 seconds."), std::string::npos)
        << r.out << r.err;
    fprintf(stderr, "cut: cvq -X B ended after %ld ms with %d: %s%s", r.ms, r.status, r.out.c_str(),
            r.err.c_str());
    // A's outbound daemon keeps the job and may send it once the link is
    // back: the command does not say it was not submitted.
    pool::CommandResult s = onA("cvsubmit", {"-X", "B", job("during")});
    EXPECT_NE(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.status, -1) << "cvsubmit -X B did not end within " << s.ms << " ms";
    EXPECT_NE((s.out + s.err).find("No word came from cluster B within 20 seconds: the job host00."),
              std::string::npos)
        << s.out << s.err << logs();
    EXPECT_NE((s.out + s.err).find("Look for it with \"cvq -X B\" before submitting it again."),
              std::string::npos)
        << s.out << s.err;
    EXPECT_EQ((s.out + s.err).find("2512-051"), std::string::npos) << s.out << s.err;
    fprintf(stderr, "cut: cvsubmit -X B ended after %ld ms with %d: %s%s", s.ms, s.status, s.out.c_str(),
            s.err.c_str());
    // B works its job meanwhile.
    pool::write_file(release, "");
    EXPECT_TRUE(waitFor([&] { return bQueueEmpty(); }, 120000)) << b->run(0, "cvq", {}).out << logs();

    // Joined again: the remote path works again.
    ASSERT_TRUE(joinAgain(r)) << r.out << r.err << logs();
    r = onA("cvsubmit", {"-X", "B", job("after")});
    EXPECT_NE((r.out + r.err).find("has been submitted to cluster \"B\""), std::string::npos)
        << r.out << r.err << logs();
    EXPECT_TRUE(waitFor([&] { return runs()["after"].size() == 1 && bQueueEmpty(); }, 120000)) << logs();
    // Nothing is left on A, and each job ran once; the one submitted while
    // cut at most once (sent when the link came back, or given up).
    EXPECT_TRUE(waitQueueEmpty(60000)) << onA("cvq", {}).out;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::map<std::string, std::vector<std::string>> w = runs();
    EXPECT_EQ(w["first"].size(), 1u);
    EXPECT_EQ(w["after"].size(), 1u);
    EXPECT_LE(w["during"].size(), 1u);
    fprintf(stderr, "the job submitted while cut ran %zu time(s)\n", w["during"].size());
}

TEST_F(HostsTwoClusters, AJobNeverSentIsMailedToItsOwner) {
    ASSERT_TRUE(set->cut({0}));
    pool::CommandResult s = onA("cvsubmit", {"-X", "B", job("unsent")});
    EXPECT_NE(s.status, -1) << "cvsubmit -X B did not end within " << s.ms << " ms";
    EXPECT_NE((s.out + s.err).find("may still be sent there"), std::string::npos) << s.out << s.err;
    // Its id, as the command named it.
    const std::string said = s.out + s.err;
    const size_t at = said.find("the job host00.");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string id = said.substr(at + 8, said.find(' ', at + 8) - at - 8);
    fprintf(stderr, "cut: cvsubmit -X B of %s ended after %ld ms\n", id.c_str(), s.ms);
    const auto ended = std::chrono::steady_clock::now();
    // A's central manager starts again meanwhile and asks the job queue
    // daemon for its jobs: the one on its way to B is not among them.
    const std::string listed = "SendAllJobs completed, sent ";
    const int lists = pool::count_of(pool::read_file(cluster->scheddLog().log), listed);
    for (int pid : set->processes(0, "Corv_negotiator")) kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor(
        [&] { return pool::count_of(pool::read_file(cluster->scheddLog().log), listed) > lists; }, 60000))
        << logs();
    EXPECT_TRUE(waitFor([&] { return onA("cvq", {"-r", "%id"}).status == 0; }, 30000));
    EXPECT_EQ(states(), (std::map<std::string, std::string>{})) << onA("cvq", {}).out;
    // The daemon tries every inbound daemon of B, each six times, then
    // gives the job up: the owner hears of it by mail.
    std::string mail;
    EXPECT_TRUE(waitFor(
        [&] {
            for (const std::string &m : testutil::captured_mails(mails))
                if (m.find("2539-837") != std::string::npos) mail = m;
            return !mail.empty();
        },
        240000))
        << logs();
    fprintf(stderr, "the owner was mailed %ld s after the command ended\n",
            long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ended)
                     .count()));
    EXPECT_EQ(mail.rfind("ARGS:\n-oi\n" + user.name + "\n--\n", 0), 0u) << mail;
    for (const std::string &line :
         {"cvsubmit: 2539-837 The job " + id + " failed to connect to the remote Schedd.\n",
          "The job " + id + " was not sent to cluster B; it has been removed from the Schedd on host00"})
        EXPECT_NE(mail.find(line), std::string::npos) << line << "\n" << mail;
    // Nothing of it is left on A, and joined again B never gets it.
    EXPECT_TRUE(waitQueueEmpty(30000)) << onA("cvq", {}).out;
    pool::CommandResult r;
    ASSERT_TRUE(joinAgain(r)) << r.out << r.err << logs();
    EXPECT_EQ(r.out.find(id), std::string::npos) << r.out;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(bQueueEmpty()) << b->run(0, "cvq", {}).out;
    EXPECT_EQ(runs()["unsent"].size(), 0u);
}

}  // namespace
