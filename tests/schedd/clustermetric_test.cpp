// The cluster metric exit's answer: the name it prints and whether the job
// may go there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvapi/config/CvConfigTree.h"
#include "schedd/multicluster/RemoteCommands.h"

namespace {

// Adds to whatever v already holds without clearing it, so callers pass a fresh vector.
void names(const std::vector<const char *> &l, Vector<string> &v) {
    for (const char *n : l) v.insert(string(n));
}

TEST(ClusterMetricTest, TheAnswerIsTheFirstLineOfAtMost8192Bytes) {
    // Longer than the limit and without a newline, so only the length can end the name: 808 of the
    // 9000 characters must be dropped.
    const std::string longName(9000, 'x');
    // An empty first line counts as the answer and is not skipped: "\nC\n" gives an empty name,
    // not C. A missing final newline does no harm, as "C" still gives C.
    const struct {
        std::string out, name;
    } cases[] = {
        {"C\n", "C"},  {"C\nB\n", "C"}, {"C", "C"},
        {"\nC\n", ""}, {"", ""},        {longName, longName.substr(0, 8192)},
    };
    // Only the first 20 characters of the output go into a failure message, which keeps the
    // 9000-character case readable.
    for (const auto &c : cases)
        EXPECT_EQ(c.name, std::string(metric_answer(string(c.out.c_str())).chars())) << c.out.substr(0, 20);
}

TEST(ClusterMetricTest, TheChosenClusterMustBeARequestedOneOrForAnyAConfiguredOne) {
    char t[] = "/tmp/schedd-metric.XXXXXX";
    const std::string dir = mkdtemp(t);
    std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
    // A is the local cluster, B and C are the configured others, and Z in the cases below has no
    // stanza at all.
    std::ofstream(dir + "/corv.admin")
        << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
        << "A: type = cluster\n    local = true\n    outbound_hosts = 127.0.0.1\n"
        << "B: type = cluster\n    inbound_hosts = 127.0.0.1\nC: type = cluster\n    inbound_hosts = "
           "127.0.0.1\n";
    string why;
    ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    // The request {"any", "B"} with C chosen gives 0 although C is configured: "any" opens the
    // choice only when it stands alone, and otherwise C must equal one of the listed names.
    const struct {
        std::vector<const char *> requested;
        const char *chosen;
        int allowed;
    } cases[] = {
        {{"B", "C"}, "C", 1},   {{"B", "C"}, "Z", 0},
        {{"B", "C"}, "", 0},    {{"B", "C"}, "c", 0},  // names are taken as they are
        {{"any"}, "B", 1},      {{"any"}, "Z", 0},     // not configured
        {{"any"}, "A", 0},                             // this cluster itself
        {{"any", "B"}, "C", 0},                        // "any" among names is a name
    };
    for (const auto &c : cases) {
        // Built anew for each case, since names left from an earlier request would widen the next
        // one.
        Vector<string> requested(0, 5);
        names(c.requested, requested);
        EXPECT_EQ(c.allowed, metric_choice_allowed(requested, string(c.chosen))) << c.chosen;
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
