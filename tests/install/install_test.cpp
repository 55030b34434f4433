// cmake --install: every program, the catalog, the sample configuration
// and the master's unit go where the unit and the configuration's
// RELEASEDIR expect them, and no installed program carries a path of the
// build tree; an install over an earlier one keeps the configuration an
// administrator edited.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-install.XXXXXX";
        prefix = mkdtemp(tmpl);
        // Stripped, so that the build tree's paths in the debugging
        // sections do not count: what is left is what the programs use.
        const std::string cmd = "cmake --install '" + std::string(CV_BINARY_DIR) + "' --prefix '" + prefix +
                                "' --strip > '" + prefix + ".log' 2>&1";
        rc = system(cmd.c_str());
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + prefix + "' '" + prefix + ".log'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string prefix;
    int rc = -1;
};

TEST_F(Install, EveryProgramTheCatalogTheConfigurationAndTheUnitGoWhereTheyAreExpected) {
    ASSERT_EQ(rc, 0) << read_file(prefix + ".log");
    for (const char *p :
         {"Corv_master",     "Corv_negotiator", "Corv_schedd",  "Corv_startd",   "Corv_starter",
          "cvcheckpriv",     "cvuserproxy",     "cvspawn",      "cvspawn.stdio", "cvckptstarter",
          "cv_kivo-execute", "cvsubmit",        "cvstepnotify", "cvq",           "cvstatus",
          "cvctl",           "cvcancel",        "cvhold",       "cvmodify",      "cvsummary",
          "cvacctmrg",       "cvmovespool"}) {
        const std::string path = prefix + "/bin/" + p;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << path;
        // Nothing of the build tree: a program finds its helpers through
        // the configuration or its own installation.
        EXPECT_EQ(read_file(path).find(CV_BINARY_DIR), std::string::npos) << path << " names the build tree";
    }
    struct stat st;
    EXPECT_EQ(stat((prefix + "/lib/corv.cat").c_str(), &st), 0);
    const std::string conf = read_file(prefix + "/etc/corv.conf");
    EXPECT_NE(conf.find("\nRELEASEDIR    = " + prefix + "\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("\nBIN           = $(RELEASEDIR)/bin\n"), std::string::npos);
    // The sample's one machine is this one.
    const std::string admin = read_file(prefix + "/etc/corv.admin");
    EXPECT_NE(admin.find("No_Class: type = class"), std::string::npos);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_NE(admin.find("\n" + std::string(host) + ": type = machine\n    central_manager = true\n"),
              std::string::npos)
        << admin;
    EXPECT_EQ(admin.find("\nmyhost:"), std::string::npos);
    EXPECT_EQ(stat((prefix + "/etc/samples/one-step.cmd").c_str(), &st), 0);
    EXPECT_EQ(stat((prefix + "/etc/samples/two-steps.cmd").c_str(), &st), 0);
    // The guides the manual pages name, and every page a SEE ALSO names.
    EXPECT_EQ(stat((prefix + "/share/doc/corvane/writing-jobs.md").c_str(), &st), 0);
    EXPECT_EQ(stat((prefix + "/share/doc/corvane/commands.md").c_str(), &st), 0);
    for (const char *page : {"man1/cvhold.1", "man1/cvsubmit.1", "man8/Corv_schedd.8"}) {
        const std::string text = read_file(prefix + "/share/man/" + page);
        const size_t at = text.find(".SH SEE ALSO\n");
        ASSERT_NE(at, std::string::npos) << page;
        std::istringstream names(text.substr(at + 13));
        std::string line;
        std::getline(names, line);
        for (size_t open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
            size_t from = line.rfind(' ', open);
            from = from == std::string::npos ? 0 : from + 1;
            const std::string name = line.substr(from, open - from), section = line.substr(open + 1, 1);
            EXPECT_EQ(stat((prefix + "/share/man/man" + section + "/" + name + "." + section).c_str(), &st),
                      0)
                << page << " names " << name << "(" << section << ")";
        }
    }
    const std::string unit = read_file(prefix + "/etc/corvane-master.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/Corv_master -f\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=CORV_CONFIG=" + prefix + "/etc/corv.conf\n"), std::string::npos)
        << unit;
}

// The configuration step of the install alone, twice into one prefix: an
// administration file edited between the two (a second machine added) is
// kept, the new sample goes beside it as corv.admin.new, and a file left
// as installed is written again.
TEST(InstallConfig, AnEditedConfigurationIsKeptAndTheSampleGoesBesideIt) {
    char tmpl[] = "/tmp/corvane-installconf.XXXXXX";
    const std::string prefix = mkdtemp(tmpl);
    const std::string cmd = "cmake -DCMAKE_INSTALL_PREFIX='" + prefix + "' -DCV_INSTALL_SOURCE_DIR='" +
                            std::string(CV_SOURCE_DIR) + "' -P '" + std::string(CV_SOURCE_DIR) +
                            "/cmake/InstallConfig.cmake' > '" + prefix + "/log' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(prefix + "/log");
    const std::string sample = read_file(prefix + "/etc/corv.admin");
    const std::string conf = read_file(prefix + "/etc/corv.conf");
    ASSERT_NE(sample.find("No_Class: type = class"), std::string::npos);
    const std::string edited = sample + "\n127.0.0.3: type = machine\n";
    { std::ofstream(prefix + "/etc/corv.admin") << edited; }
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(prefix + "/log");
    EXPECT_EQ(read_file(prefix + "/etc/corv.admin"), edited);
    EXPECT_EQ(read_file(prefix + "/etc/corv.admin.new"), sample);
    EXPECT_NE(read_file(prefix + "/log").find("Kept: " + prefix + "/etc/corv.admin"), std::string::npos);
    EXPECT_EQ(read_file(prefix + "/etc/corv.conf"), conf);
    struct stat st;
    EXPECT_NE(stat((prefix + "/etc/corv.conf.new").c_str(), &st), 0);
    if (system(("rm -rf '" + prefix + "'").c_str()) != 0) {
    }
}

}  // namespace
