// A request about a distributed scale-across step is handed on to the main
// cluster by running the command there, as the requester and waited for:
// an argument vector (the step id is never read by a shell), refused for
// names outside the id characters and for a requester without an account,
// and a command that fails is answered as a failure.
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cm/multicluster/ScaleAcrossForward.h"
#include "cvapi/process/CvIdentity.h"
#include "tests/TestUser.h"
#include "tests/support/cm_testutil.h"

namespace {

CvIdentity requester(uid_t uid, gid_t gid) {
    CvIdentity who;
    who.set(CvIdentity::MUNGE, uid, gid, 0);
    return who;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ScaleAcrossForward : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new cmtest::TempDir("cm-saforward");
        chmod(dir->path.c_str(), 0777);
        mkdir((dir->path + "/bin").c_str(), 0755);
        // The commands write their arguments and who runs them where the
        // test finds them.
        for (const char *cmd : {"cvcancel", "cvhold"}) {
            const std::string path = dir->path + "/bin/" + cmd;
            std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir->path << "/" << cmd << ".args\n"
                                << "id -u > " << dir->path << "/" << cmd << ".uid\n"
                                << (std::string(cmd) == "cvhold" ? "exit 3\n" : "exit 0\n");
            chmod(path.c_str(), 0755);
        }
        ASSERT_TRUE(cmtest::configureIn(dir->path,
                                        std::string(cmtest::kDefaultStanzas) +
                                            "east: type = cluster\n    local = true\n"
                                            "west: type = cluster\n    main_scale_across_cluster = true\n",
                                        "RELEASEDIR = " + dir->path + "\n"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static cmtest::TempDir *dir;
    CvIdentity me = requester(geteuid(), getegid());
};
cmtest::TempDir *ScaleAcrossForward::dir;

TEST_F(ScaleAcrossForward, RunsTheCommandForTheMainClusterAndWaitsForIt) {
    cmStep step;
    step.set_id(string("east-host.4.0"));
    EXPECT_EQ(process_scale_across_step(&step, "cvcancel", &me), 1);
    // Ended before the answer: its output is there at once.
    EXPECT_EQ(read_all(dir->path + "/cvcancel.args"), "-X west east-host.4.0\n");
}

// A release or a system hold goes on as the same kind of request: its
// option comes before the cluster option; no other option is passed on.
TEST_F(ScaleAcrossForward, TheKindOfRequestGoesOnAsItsOption) {
    cmStep step;
    step.set_id(string("east-host.5.0"));
    const struct {
        const char *option;
        int answer;
        const char *args;
    } cases[] = {
        {"-r", 1, "-r -X west east-host.5.0\n"},
        {"-s", 1, "-s -X west east-host.5.0\n"},
        {nullptr, 1, "-X west east-host.5.0\n"},
        {"-x", 0, ""},
        {"-r east-host.9.0", 0, ""},
    };
    for (const auto &c : cases) {
        unlink((dir->path + "/cvcancel.args").c_str());
        EXPECT_EQ(process_scale_across_step(&step, "cvcancel", &me, c.option), c.answer)
            << (c.option ? c.option : "");
        EXPECT_EQ(read_all(dir->path + "/cvcancel.args"), c.args) << (c.option ? c.option : "");
    }
    // The files are made again by the next run, whoever it runs as.
    unlink((dir->path + "/cvcancel.args").c_str());
    unlink((dir->path + "/cvcancel.uid").c_str());
}

TEST_F(ScaleAcrossForward, ANameOutsideTheIdCharactersOrARequesterWithoutAccountIsRefused) {
    const std::string marker = dir->path + "/pwned";
    cmStep step;
    step.set_id(string(("x;touch " + marker + ";.1.0").c_str()));
    cmtest::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(process_scale_across_step(&step, "cvcancel", &me), 0);
    EXPECT_TRUE(log.saw("is not forwarded"));
    cmStep fine;
    fine.set_id(string("east-host.5.0"));
    EXPECT_EQ(process_scale_across_step(&fine, "../cvcancel", &me), 0);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    // Nobody asked, or someone this machine does not know.
    unlink((dir->path + "/cvcancel.args").c_str());
    EXPECT_EQ(process_scale_across_step(&fine, "cvcancel", nullptr), 0);
    const CvIdentity stranger = requester(4000123, 4000123);
    EXPECT_EQ(process_scale_across_step(&fine, "cvcancel", &stranger), 0);
    EXPECT_TRUE(log.saw("the requester has no account here"));
    EXPECT_NE(stat((dir->path + "/cvcancel.args").c_str(), &st), 0) << "no command ran";
}

TEST_F(ScaleAcrossForward, AFailedCommandIsAnsweredAsAFailure) {
    cmtest::LogCapture log(D_ALWAYS, true);
    cmStep step;
    step.set_id(string("east-host.6.0"));
    EXPECT_EQ(process_scale_across_step(&step, "cvhold", &me), 0);
    EXPECT_EQ(read_all(dir->path + "/cvhold.args"), "-X west east-host.6.0\n");
    EXPECT_TRUE(log.saw("SA: cvhold command has not been sent to the main central manager."));
}

TEST_F(ScaleAcrossForward, TheCommandRunsAsTheRequester) {
    testutil::TestUser u1;
    if (!u1.ok) GTEST_SKIP() << u1.why;
    const CvIdentity who = requester(u1.uid, u1.gid);
    cmStep step;
    step.set_id(string("east-host.7.0"));
    EXPECT_EQ(process_scale_across_step(&step, "cvcancel", &who), 1);
    EXPECT_EQ(read_all(dir->path + "/cvcancel.uid"), std::to_string(u1.uid) + "\n");
}

}  // namespace
