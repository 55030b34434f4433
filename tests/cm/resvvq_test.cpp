// The set-up check of a reservation that holds a partition of the Vel Quon
// machine: which of the partition's base partitions and switches are not
// up in the scheduling model, and the texts when the machine is not
// enabled, not active or has no model.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cm/core/cm.h"
#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/vq/VqManager.h"
#include "tests/support/cm_testutil.h"

namespace {

class ResvVq : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path + "/machine";
        ASSERT_TRUE(configure(true));
        VqManager::deactivateVq();
        process = &cmtest::theProcess();
        saved = process->_vq_machine;
    }
    void TearDown() override {
        process->_vq_machine = saved;
        if (partition != nullptr) partition->rel_ref("test");
        VqManager::deactivateVq();
    }
    ::testing::AssertionResult configure(bool enabled) {
        return cmtest::configureIn(dir.path, cmtest::kDefaultStanzas,
                                   std::string("VELQUON_ENABLED = ") + (enabled ? "true" : "false") +
                                       "\nVELQUON_CONTROL_FILE = " + file + "\n");
    }
    // A 2x1x1 machine with the lines given, loaded as the scheduling model
    // of the process, and the reservation holding its partition P1 (both
    // base partitions, the X switches of both).
    void machine(const std::string &lines) {
        std::ofstream(file + ".new")
            << "machine VQ1 2x1x1 8x8x8\n" + lines +
                   "partition P1 state=0 connection=1 bps=R000,R100 switches=X_R000,X_R100\n";
        rename((file + ".new").c_str(), file.c_str());
        ASSERT_EQ(mgr.loadResources(&m, VQ_SETUP_SCHEDULING), 0);
        process->_vq_machine = &m;
        partition = new cmVqPartition(&m);
        partition->get_ref("test");
        partition->partitionId = "P1";
        ASSERT_EQ(partition->loadResources(), 0);
        resv._vq_partition = partition;
    }

    cmtest::TempDir dir{"resvvq"};
    std::string file;
    cm *process = nullptr;
    cmVqMachine *saved = nullptr;
    cmVqManager mgr;
    cmVqMachine m;
    cmVqPartition *partition = nullptr;
    cmReservation resv{string("c1.1.r")};
};

TEST_F(ResvVq, ComponentsThatAreNotUpAreListedByKind) {
    machine("bp R100 state=1\nswitch X_R000 state=3\n");
    EXPECT_STREQ(resv.checkVqResources().chars(),
                 "2544-812 The following Vel Quon components are not in the UP state:\n\n"
                 "BP       : R100 \nSwitch   : X_R000 \n");
}

TEST_F(ResvVq, EverythingUpOrNoPartitionGivesNoText) {
    machine("");
    EXPECT_STREQ(resv.checkVqResources().chars(), "");
    cmReservation plain{string("c1.2.r")};
    EXPECT_STREQ(plain.checkVqResources().chars(), "");
}

TEST_F(ResvVq, TheMachineNotActiveNotEnabledOrWithoutModel) {
    machine("bp R000 state=1\n");
    process->_vq_machine = nullptr;
    {
        testutil::LogCapture log{D_ALWAYS, true};
        EXPECT_STREQ(resv.checkVqResources().chars(), "");
        EXPECT_EQ(
            log.count(
                "VQ: string cmReservation::checkVqResources(): vq_mach or _reservation_vq_partition == NULL"),
            1);
    }
    VqManager::deactivateVq();
    EXPECT_STREQ(resv.checkVqResources().chars(), "Corvane: 2512-306 The Vel Quon system is not active.\n");
    ASSERT_TRUE(configure(false));
    EXPECT_STREQ(resv.checkVqResources().chars(), "Corvane: 2512-305 Support for Vel Quon is not enabled.\n");
}

}  // namespace
