// cvstatus -b and -B against a real negotiator whose Vel Quon machine is a
// simulated control system (a machine file in the pool): the one-line
// listing, base partitions by name and all of them, a state edited in the
// file, a cable added (the model is built again and the query answers), a
// drain file, and a machine file gone bad (no longer active).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandRun.h"
#include "PoolHarness.h"

namespace {

class CvstatusVelQuonPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.host = "localhost";
        machine_file = pool.dir + "/velquon.machine";
        drain_file = pool.dir + "/drain";
        edit("machine VQ1 2x2x2 8x8x8\n");
        pool.writeConfig("VELQUON_ENABLED = true\nVELQUON_CONTROL_FILE = " + machine_file +
                         "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n");
        const std::vector<std::pair<std::string, std::string>> env = {{"CV_MACHINE_NAME", "localhost"},
                                                                      {"CV_BP_DRAIN_FILE", drain_file}};
        negotiator = &pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog",
                                 {"-f", "-c", pool.dir + "/comm"}, env);
        ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
    }

    // Rewrites the machine file as an administrator must: under its lock,
    // by rename.
    void edit(const std::string &text) {
        int fd = open((machine_file + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        pool::write_file(machine_file + ".edit", text);
        ASSERT_EQ(rename((machine_file + ".edit").c_str(), machine_file.c_str()), 0);
        close(fd);
    }

    pool::CommandResult cvstatus(const std::vector<std::string> &args) {
        return pool::run(pool, "cvstatus", args);
    }

    // The base partition ids of a -B listing, in order.
    static std::vector<std::string> listed(const std::string &out) {
        std::vector<std::string> ids;
        const std::string label = "Base Partition Id: ";
        for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1))
            ids.push_back(out.substr(at + label.size(), out.find('\n', at) - at - label.size()));
        return ids;
    }

    // The block of one base partition in a -B listing.
    static std::string block(const std::string &out, const std::string &id) {
        size_t at = out.find("Base Partition Id: " + id + "\n");
        if (at == std::string::npos) return "";
        return out.substr(at, out.find("\n\n", at) - at);
    }

    pool::Pool pool;
    pool::Daemon *negotiator = nullptr;
    std::string machine_file, drain_file;
};

TEST_F(CvstatusVelQuonPool, TheMachineAndItsBasePartitionsFollowTheControlSystem) {
    pool::CommandResult r = cvstatus({"-b"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Name         Base Partitions c-nodes    InQ Run\n"
              "VQ1          2x2x2           16x16x16     0   0\n");

    r = cvstatus({"-B", "R000", "R110"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listed(r.out), (std::vector<std::string>{"R000", "R110"})) << r.out;
    EXPECT_EQ(block(r.out, "R110"),
              "Base Partition Id: R110\n"
              "  Base Partition State: UP\n"
              "  Location: (1,1,0)\n"
              "  C-node Memory: 512 mb\n"
              "  Number of IONodes: 32\n"
              "  Sub Divided Busy: False\n"
              "  PartitionState=NONE Partition=NONE");
    // The next query of them all lists all eight again.
    r = cvstatus({"-B", "all"});
    EXPECT_EQ(listed(r.out),
              (std::vector<std::string>{"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"}))
        << r.out;

    // The control system defines no partitions: a partition query answers none.
    r = cvstatus({"-P", "all"});
    EXPECT_EQ(r.out, "cvstatus: There is currently no partition status to report.\n");

    // A state edited in the file, and a drain file naming R000.
    pool::write_file(drain_file, "R000\n");
    edit("machine VQ1 2x2x2 8x8x8\nbp R110 state=1\n");
    r = cvstatus({"-B", "R000", "R110"});
    EXPECT_NE(block(r.out, "R110").find("  Base Partition State: DOWN\n"), std::string::npos) << r.out;
    EXPECT_NE(block(r.out, "R000").find("  Base Partition State: UP (drained) \n"), std::string::npos)
        << r.out;

    // A cable added: the model no longer matches, is built again, and the
    // query answers with the new cable.
    edit("machine VQ1 2x2x2 8x8x8\nbp R110 state=1\nwire WEXTRA from=X_R000:S2 to=X_R100:S3\n");
    r = cvstatus({"-l", "-b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Wire Id: WEXTRA\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tTotal Vel Quon Compute Nodes    4096\n"), std::string::npos) << r.out;
    EXPECT_TRUE(pool::Pool::waitLog(
        *negotiator, "VQ: orig wire count 24 doesn't match 25 from control system. Must re-init!"));
    r = cvstatus({"-b"});
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "VQ1          2x2x2           16x16x16     0   0\n");

    // A machine file gone bad: the query answers nothing, the negotiator
    // runs on and says why, and the machine is no longer active.
    edit("machine VQ1 2x2x2 8x8x8\nbp R110 state=down\n");
    r = cvstatus({"-b"});
    EXPECT_EQ(r.out, "cvstatus: There is currently no machine status to report.\n");
    EXPECT_TRUE(pool::Pool::waitLog(*negotiator, machine_file + ":2: bad state \"down\""));
    r = cvstatus({"-b"});
    EXPECT_EQ(r.out, "cvstatus: 2512-306 The Vel Quon system is not active.\n");
}

}  // namespace
