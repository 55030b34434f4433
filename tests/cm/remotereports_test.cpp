// The start of a step report from a job queue daemon on a local cluster of
// a multi-cluster set: an ordinary report marks its daemon up; a report of
// the main cluster's daemon (the remote codes 174 to 179) marks the main
// cluster up instead, once, when it is not up yet; a fenced daemon's report
// marks nothing.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using cmtest::LogCapture;

// b is this cluster, a local one; a is the main cluster, whose central
// manager is known.
class RemoteReports : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new cmtest::TempDir("cm-remotereports");
        cmtest::theProcess();
        ASSERT_TRUE(cmtest::configureIn(dir->path,
                                        std::string(cmtest::kDefaultStanzas) +
                                            "a: type = cluster\n    main_scale_across_cluster = true\n"
                                            "    allow_scale_across_jobs = true\n"
                                            "    central_managers = 127.0.0.1\n"
                                            "b: type = cluster\n    local = true\n"
                                            "    allow_scale_across_jobs = true\n",
                                        ""));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        main = CvConfigTree::cluster()->getMainCluster();
        ASSERT_NE(main, nullptr);
        ASSERT_EQ(main->flagIsSet(CvMCluster::MC_CONTACT_KNOWN), 1);
        main->set_cluster_up(false);
        schedd = cmMachine::get_machine(
            string(("rr-schedd" + std::to_string(cmtest::unique_number())).c_str()), "test");
        schedd->clearFlag(cmMachine::SCHEDD_UP);
    }
    void TearDown() override {
        // A thread still marking the main cluster up ends first.
        for (int i = 0; i < 500 && main->flagIsSet(CvMCluster::MC_MARKED_UP) == 0 && thread_started; ++i)
            usleep(10000);
        main->set_cluster_up(false);
        main->rel_ref("CvCluster::getMainCluster");
        schedd->rel_ref("test");
    }

    // The start of a step-started report with this code from the daemon.
    void start(int code) {
        CvMemStream st;
        st.set_route_flag(0x23000000u | static_cast<unsigned>(code));
        JobStartedCommand *tx = new JobStartedCommand(&st, schedd);
        tx->get_ref(nullptr);
        tx->log_trans_start();
        tx->rel_ref(nullptr);
    }

    static cmtest::TempDir *dir;
    CvMCluster *main = nullptr;
    cmMachine *schedd = nullptr;
    bool thread_started = false;
};

cmtest::TempDir *RemoteReports::dir = nullptr;

TEST_F(RemoteReports, AMainClusterReportMarksTheMainClusterUpAndAnOrdinaryOneItsDaemon) {
    const struct {
        const char *what;
        int code;
        bool fenced;
        bool daemon_up;
        bool cluster_thread;
    } rows[] = {
        {"an ordinary report", 9, false, true, false},
        {"a remote report", 175, false, false, true},
        {"another remote code", 179, false, false, true},
        {"a fenced daemon's ordinary report", 9, true, false, false},
        {"a fenced daemon's remote report", 178, true, false, false},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.what);
        main->set_cluster_up(false);
        schedd->clearFlag(cmMachine::SCHEDD_UP);
        schedd->_fenced = c.fenced;
        LogCapture log(D_ALWAYS | D_TESSEL, true);
        start(c.code);
        EXPECT_EQ(schedd->testFlag(cmMachine::SCHEDD_UP) != 0, c.daemon_up);
        EXPECT_EQ(log.saw("SA: Starting thread to mark cluster a to UP state.\n"), c.cluster_thread)
            << log.text();
        if (c.cluster_thread) {
            thread_started = true;
            for (int i = 0; i < 500 && main->flagIsSet(CvMCluster::MC_MARKED_UP) == 0; ++i) usleep(10000);
            EXPECT_EQ(main->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
            thread_started = false;
            // Up now: the next remote report starts no thread.
            LogCapture again(D_TESSEL, true);
            start(c.code);
            EXPECT_FALSE(again.saw("Starting thread to mark cluster"));
        }
    }
    schedd->_fenced = false;
}

}  // namespace
