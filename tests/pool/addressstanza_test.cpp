// Machines named by address take their own machine stanza: two real
// Corv_startd as 127.0.0.2 and 127.0.0.3 (StartdTree.h), whose names share
// every number but the last. 127.0.0.2 has a stanza of its own, 127.0.0.3
// has none and takes the default machine stanza: an address is never cut
// at its first dot to be matched as a name without its domain.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "RoadPool.h"
#include "StartdTree.h"

namespace {

class AddressStanza : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << user.why;
        for (const char *a : {"127.0.0.2", "127.0.0.3"})
            if (!pool::StartdTree::addressUsable(a)) GTEST_SKIP() << a << " cannot be bound on this host";
        p.localStartd = false;
        std::string why = p.start(user, "MAX_STARTERS = 1\n", false,
                                  "127.0.0.2: type = machine\n    max_starters = 3\n    feature = two\n");
        if (!why.empty()) GTEST_SKIP() << why;
        tree.reset(new pool::StartdTree(p, 2, p.port("STARTD_STREAM_PORT")));
        tree->start(std::string(CV_BINARY_DIR) + "/tests/cv_standin_starter", "pause\n");
        ASSERT_EQ(tree->waitReported(*p.negotiator, 15000), "");
    }

    // The value of `label` in a long listing, without trailing blanks.
    static std::string value(const std::string &out, const std::string &label) {
        const size_t at = out.find("\n" + label);
        if (at == std::string::npos) return "<no " + label + ">";
        const size_t from = out.find("= ", at) + 2;
        std::string v = out.substr(from, out.find('\n', from) - from);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
    }

    pool::ThrowawayUser user{"t"};
    pool::RoadPool p;
    std::unique_ptr<pool::StartdTree> tree;
};

TEST_F(AddressStanza, EachMachineTakesItsOwnStanza) {
    const struct {
        const char *machine, *starters, *feature;
    } rows[] = {
        {"127.0.0.2", "3", "two"},
        {"127.0.0.3", "1", ""},
    };
    for (const auto &row : rows) {
        pool::CommandResult r = pool::run(p, "cvstatus", {"-l", row.machine});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(value(r.out, "Max_Starters        "), row.starters) << row.machine << "\n" << r.out;
        EXPECT_EQ(value(r.out, "Feature             "), row.feature) << row.machine << "\n" << r.out;
    }
}

}  // namespace
