// A request about a distributed scale-across step is handed on to the main
// cluster by running the command there: an argument vector (the step id is
// never read by a shell), refused for names outside the id characters, and
// logged when the command fails.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cm/multicluster/ScaleAcrossForward.h"
#include "tests/cm/cm_testutil.h"

namespace {

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ScaleAcrossForward : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new cmtest::TempDir("cm-saforward");
        mkdir((dir->path + "/bin").c_str(), 0755);
        // The commands write their arguments where the test finds them.
        for (const char *cmd : {"cvcancel", "cvhold"}) {
            const std::string path = dir->path + "/bin/" + cmd;
            std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir->path << "/" << cmd << ".args\n"
                                << (std::string(cmd) == "cvhold" ? "exit 3\n" : "exit 0\n");
            chmod(path.c_str(), 0755);
        }
        ASSERT_TRUE(cmtest::configureIn(dir->path,
                                        std::string(cmtest::kDefaultStanzas) +
                                            "east: type = cluster\n    local = true\n"
                                            "west: type = cluster\n    main_scale_across_cluster = true\n",
                                        "RELEASEDIR = " + dir->path + "\n"));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static cmtest::TempDir *dir;

    // The file's text once it is there (about five seconds at most).
    static std::string wait_for(const std::string &path)
    {
        for (int i = 0; i < 100; ++i) {
            std::string s = read_all(path);
            if (!s.empty())
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
};
cmtest::TempDir *ScaleAcrossForward::dir;

TEST_F(ScaleAcrossForward, RunsTheCommandForTheMainCluster)
{
    cmStep step;
    step.set_id(string("east-host.4.0"));
    EXPECT_EQ(process_scale_across_step(&step, "cvcancel"), 1);
    EXPECT_EQ(wait_for(dir->path + "/cvcancel.args"), "-X west east-host.4.0\n");
}

TEST_F(ScaleAcrossForward, ANameOutsideTheIdCharactersIsRefused)
{
    const std::string marker = dir->path + "/pwned";
    cmStep step;
    step.set_id(string(("x;touch " + marker + ";.1.0").c_str()));
    cmtest::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(process_scale_across_step(&step, "cvcancel"), 0);
    EXPECT_TRUE(log.saw("is not forwarded"));
    cmStep fine;
    fine.set_id(string("east-host.5.0"));
    EXPECT_EQ(process_scale_across_step(&fine, "../cvcancel"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(ScaleAcrossForward, AFailedCommandIsLogged)
{
    cmtest::LogCapture log(D_ALWAYS, true);
    cmStep step;
    step.set_id(string("east-host.6.0"));
    EXPECT_EQ(process_scale_across_step(&step, "cvhold"), 1);
    EXPECT_EQ(wait_for(dir->path + "/cvhold.args"), "-X west east-host.6.0\n");
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = log.saw("SA: cvhold command has not been sent to the main central manager.");
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
}

}  // namespace
