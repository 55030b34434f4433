// Corv_schedd on a machine of a multi-cluster set whose cluster asks for
// SSL between its gateways: a gateway cannot set the secure channel up, so
// it mails the administrators once per reading of the configuration (with
// the tail of its log), keeps running with multi-cluster processing off and
// opens no SSL port. A gateway of a set of several clusters that asks for
// anything but SSL takes the same path (it never speaks to the other
// clusters in the clear); machines that are no gateway, and a cluster
// alone, start as before and mail nobody.
#include <signal.h>

#include <string>
#include <vector>

#include "MailCapture.h"
#include "ScheddPool.h"

namespace {

class ScheddGatewaySslTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    std::vector<std::string> mails() { return capture.mails(); }
    bool waitMails(size_t n) { return capture.wait(n); }

    // The set: this cluster ("east", its gateway `gateway`, security
    // `security`) and one other (unless `alone`).
    void writeConfig(const std::string &gateway, const std::string &security, bool alone = false) {
        pool.writeScheddConfig();
        std::string admin = pool::read_file(pool.dir + "/corv.admin");
        admin +=
            "east: type = cluster\n    local = true\n    inbound_hosts = " + gateway +
            "\n    outbound_hosts = " + gateway + "\n    multicluster_security = " + security +
            "\n    ssl_cipher_list = HIGH\n    secure_schedd_port = " + std::to_string(pool::free_port()) +
            "\n";
        if (!alone)
            admin +=
                "west: type = cluster\n    inbound_hosts = wgate01.invalid\n    central_managers = "
                "wcm01.invalid\n";
        pool::write_file(pool.dir + "/corv.admin", admin);
    }

    pool::ScheddPool pool;
    pool::MailCapture capture{pool.dir};
};

const char kRefused[] =
    "virtual void LmDaemon::init_params(): Unable to initialize the SSL security environment. Multi-cluster "
    "processing will be disabled.";

TEST_F(ScheddGatewaySslTest, AGatewayThatCannotSetUpSslMailsAndRunsWithoutMultiCluster) {
    writeConfig(pool.host, "SSL");
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr) << pool::read_file(pool.dir + "/log/schedd.out");
    const std::string log = pool::read_file(d->log);
    EXPECT_NE(log.find(kRefused), std::string::npos) << log;
    ASSERT_TRUE(waitMails(1));
    std::vector<std::string> got = mails();
    ASSERT_EQ(got.size(), 1u);
    const std::string &m = got[0];
    EXPECT_EQ(m.rfind("ARGS:\n-oi\nroot\n--\nTo: root\nSubject: Corvane Problem\n\n", 0), 0u) << m;
    EXPECT_NE(m.find("Corvane is unable to initialize the SSL security environment on machine " + pool.host +
                     ".\nMulticluster processing will be disabled on the machine.\n\n"),
              std::string::npos)
        << m;
    // The tail of the log follows, up to the line that told of the failure.
    const std::string head = "***** The last 20 lines of the \"" + d->log + "\" logfile follow: *****\n\n";
    const size_t at = m.find(head);
    ASSERT_NE(at, std::string::npos) << m;
    const size_t end =
        m.find("\n ***** End of the last 20 lines of the \"" + d->log + "\" logfile *****\n\n");
    ASSERT_NE(end, std::string::npos) << m;
    EXPECT_NE(m.substr(at, end - at).find(kRefused), std::string::npos) << m;
    EXPECT_TRUE(pool::Pool::waitPort(pool.scheddPort()));

    // Each reading of the configuration tries again: a second mail.
    kill(d->pid, SIGHUP);
    EXPECT_TRUE(waitMails(2));
    EXPECT_TRUE(pool.waitLog(*d, kRefused, 5000, log.size()));
}

TEST_F(ScheddGatewaySslTest, AGatewayOfSeveralClustersAskedForNoSslMailsAndRunsWithoutMultiCluster) {
    for (const char *security : {"", "NONE"}) {
        SCOPED_TRACE(std::string("multicluster_security \"") + security + "\"");
        writeConfig(pool.host, security);
        const std::string name = std::string("schedd_") + (*security ? security : "unset");
        pool::Daemon *d = pool.startSchedd(name.c_str());
        ASSERT_NE(d, nullptr) << pool::read_file(pool.dir + "/log/" + name + ".out");
        const std::string log = pool::read_file(d->log);
        EXPECT_NE(
            log.find(
                std::string("The multicluster_security of cluster east is \"") + security +
                "\", not SSL; the daemons of a multi-cluster set talk to other clusters only over secure "
                "links."),
            std::string::npos)
            << log;
        EXPECT_NE(log.find(kRefused), std::string::npos) << log;
        EXPECT_TRUE(pool::Pool::waitPort(pool.scheddPort()));
        pool::ScheddPool::kill9(*d);
    }
    ASSERT_TRUE(waitMails(2));
    for (const std::string &m : mails())
        EXPECT_NE(
            m.find("Corvane is unable to initialize the SSL security environment on machine " + pool.host),
            std::string::npos)
            << m;
}

TEST_F(ScheddGatewaySslTest, NoGatewayOrAClusterAloneMailsNobody) {
    struct Case {
        const char *what;
        std::string gateway, security;
        bool alone;
    } cases[] = {
        {"SSL asked for, this machine no gateway", "egate01.invalid", "SSL", false},
        {"no SSL asked for, this machine no gateway", "egate01.invalid", "", false},
        {"a gateway of a cluster alone, no SSL asked for", pool.host, "", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(c.gateway, c.security, c.alone);
        const std::string name = "schedd" + std::to_string(++n);
        pool::Daemon *d = pool.startSchedd(name.c_str());
        ASSERT_NE(d, nullptr) << pool::read_file(pool.dir + "/log/" + name + ".out");
        EXPECT_EQ(pool::read_file(d->log).find("Unable to initialize the SSL security environment"),
                  std::string::npos);
        pool::ScheddPool::kill9(*d);
        EXPECT_TRUE(mails().empty());
    }
}

}  // namespace
