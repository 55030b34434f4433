// The local cluster stanza's lists of users, groups and classes that a job
// from another cluster must pass.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "schedd/store/LmJob.h"

namespace {

// Each case passes one job through all three checks, so besides the expected refusal it also
// proves that the other two checks stay silent. The configuration has to be read before the first
// job is built, because the lists under test come from it.
TEST(ClusterListsTest, UsersGroupsAndClassesOfTheLocalStanza) {
    // mkdtemp writes the generated name back into its argument, so this must be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/schedd-clusterlists.XXXXXX";
    const std::string dir = mkdtemp(t);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
    // Only west is marked local, so its lists decide. The lists work in opposite ways: mallory and
    // slow are refused because they are listed, grpC because it is missing from include_groups.
    std::ofstream(dir + "/corv.admin") << "default: type = class\ndefault: type = user\ndefault: type = group\n"
                                          "default: type = machine\n"
                                          "west: type = cluster\n    local = true\n    exclude_users = mallory\n"
                                          "    include_groups = grpA grpB\n    exclude_classes = slow\n"
                                          "east: type = cluster\n    exclude_users = alice\n";
    string why;
    ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    Step::registerAlloc(LmStep::createLmStep);
    // The three integers are the exact return values expected, 1 for refused and 0 for passed. An
    // empty text means that none of the checks may write a message.
    struct Case {
        const char *user, *group, *cls;
        int user_refused, group_refused, class_refused;
        const char *text;
    } cases[] = {
        {"alice", "grpA", "fast", 0, 0, 0, ""},  // east's lists are not this cluster's
        {"mallory", "grpA", "fast", 1, 0, 0, "cvsubmit: The user mallory may not run jobs on cluster west."},
        {"alice", "grpC", "fast", 0, 1, 0, "The group grpC may not run jobs on cluster west."},
        {"alice", "grpB", "slow", 0, 0, 1, "The class slow may not run jobs on cluster west."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + std::string("/") + c.group + "/" + c.cls);
        LmJob job;
        job.setClusterInfo(new ClusterInfo());
        job.credential()->setUserName(string(c.user));
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(string("east.1.0"));
        // The group and class belong to the step while the user name sits in the job's credential,
        // so the job needs both parts filled before the checks run.
        st->stepVars()->_group = c.group;
        st->stepVars()->_step_class = c.cls;
        job.addStep(st);
        string u, g, k;
        EXPECT_EQ(checkClusterUserExcludeInclude(&job, u), c.user_refused);
        EXPECT_EQ(checkClusterGroupExcludeInclude(&job, g), c.group_refused);
        EXPECT_EQ(checkClusterClassExcludeInclude(&job, k), c.class_refused);
        // Joining the messages lets one search cover all three checks; the return values above
        // already tell which of them refused.
        const std::string all = std::string(u.chars()) + g.chars() + k.chars();
        if (*c.text)
            EXPECT_NE(all.find(c.text), std::string::npos) << all;
        else
            EXPECT_TRUE(all.empty()) << all;
    }
    // The empty branch uses up the result of system, so a failed cleanup does not fail the test.
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

}  // namespace
