// The gateway SSL decision of the job queue daemon's configuration: only a
// gateway of a cluster that asks for SSL tries to set it up; since it
// cannot (no keys here), the daemon holds no SSL environment, mails the
// administrators and switches multi-cluster processing off. A gateway of a
// set of several clusters that asks for anything but SSL takes the same
// path: it never speaks to the other clusters in the clear. A second try
// comes only with a new reading of the configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/mail_testutil.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/Mailer.h"
#include "schedd/core/LmDaemon.h"

namespace {

class GatewaySslTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/schedd-gatewayssl.XXXXXX";
        dir = mkdtemp(t);
        setenv("CV_MAIL_CAPTURE_DIR", dir.c_str(), 1);
        LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    }
    void TearDown() override {
        LocalMailer::setProgram(nullptr);
        unsetenv("CV_MAIL_CAPTURE_DIR");
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    // This machine is `host`; cluster "east" (local) has the gateway gwA
    // and asks for `security`; "west" is the other cluster (`clusters` 2),
    // or east is alone (1), or there are no clusters (0).
    void read(const std::string &host, const std::string &security, int clusters = 2) {
        std::ofstream(dir + "/corv.conf", std::ios::trunc) << "ADMIN_FILE = corv.admin\nCORV_ADMIN = root\n";
        std::ofstream a(dir + "/corv.admin", std::ios::trunc);
        a << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
             "gwA: type = machine\n    central_manager = true\nn1: type = machine\n";
        if (clusters)
            a << "east: type = cluster\n    local = true\n    inbound_hosts = gwA\n    multicluster_security "
                 "= "
              << security << "\n    ssl_cipher_list = HIGH\n";
        if (clusters > 1) a << "west: type = cluster\n    inbound_hosts = w1\n";
        a.close();
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, host.c_str(), 1), 0) << why.chars();
    }
    int mails() { return static_cast<int>(testutil::captured_mails(dir).size()); }
    std::string dir;
};

TEST_F(GatewaySslTest, OnlyAGatewayAskedForSslTakesTheFailurePath) {
    struct Case {
        const char *host;
        const char *security;
        int clusters;
        bool off;  // multi-cluster processing switched off, a mail sent
    } cases[] = {
        {"gwA", "SSL", 2, true},   {"gwA", "ssl", 2, true},  {"n1", "SSL", 2, false},  // not a gateway
        {"gwA", "", 2, true},                                 // another cluster, and no SSL asked for
        {"gwA", "none", 2, true},  {"n1", "none", 2, false},  // not a gateway: it speaks to no other cluster
        {"gwA", "none", 1, false},                            // one cluster alone has nobody to speak to
        {"gwA", "SSL", 0, false},                             // no multi-cluster set at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.security);
        TearDown();
        SetUp();
        read(c.host, c.security, c.clusters);
        LmDaemon d(1);
        d.initGatewaySsl();
        EXPECT_EQ(d.sslSecurity(), nullptr);
        EXPECT_EQ(CvConfigTree::cluster()->multicluster_enabled(), c.clusters > 0 && !c.off ? 1 : 0);
        EXPECT_EQ(mails(), c.off ? 1 : 0);
        // Once off, another call changes nothing: no second mail until the
        // configuration is read again.
        d.initGatewaySsl();
        EXPECT_EQ(mails(), c.off ? 1 : 0);
        if (c.off) {
            read(c.host, c.security);
            EXPECT_EQ(CvConfigTree::cluster()->multicluster_enabled(), 1);
            d.initGatewaySsl();
            EXPECT_EQ(mails(), 2);
        }
    }
}

}  // namespace
