// The option parser of the commands: items in command-line order, values,
// lists, grouped and unknown letters.
#include "cvapi/api/CvGetOpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_testutil.h"

namespace {

// Counts the words before the closing null, which shows that listsize leaves the null out.
size_t p_count(char **l) {
    size_t n = 0;
    while (l[n]) ++n;
    return n;
}

// Every item as "letter(value)" or "letter[w1 w2]" or just the letter.
std::vector<std::string> items(const char *spec, std::vector<const char *> words) {
    std::vector<char *> argv{const_cast<char *>("cmd")};
    for (const char *w : words) argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    // The closing null is in the vector but is not an argument, so the count passed is one less,
    // just as main receives it.
    CvGetOpt opt(static_cast<int>(argv.size()) - 1, argv.data(), spec);
    std::vector<std::string> out;
    // The item is kept in an int because the end is signalled by -1. Free words come back under
    // the letter '@'.
    for (int c; (c = opt.next()) != -1;) {
        std::string item(1, static_cast<char>(c));
        // For an unknown option next returns '?', and the letter that was typed has to be fetched
        // from optopt.
        if (c == '?') item += std::string(1, static_cast<char>(opt.optopt()));
        if (opt.value()) item += "(" + std::string(opt.value()) + ")";
        // The list belongs to the caller, who releases it with freelist after the last use. An
        // option whose list is empty gives null here, so it shows as the bare letter.
        if (char **l = opt.list()) {
            item += "[";
            for (char **p = l; *p; ++p) item += (p == l ? "" : " ") + std::string(*p);
            item += "]";
            EXPECT_EQ(opt.listsize(), static_cast<int>(p_count(l)));
            CvGetOpt::freelist(l);
        }
        out.push_back(item);
    }
    return out;
}

struct Case {
    const char *what;
    const char *spec;
    std::vector<const char *> words;
    std::vector<std::string> want;
};

TEST(CvGetOptTest, ItemsComeInCommandLineOrder) {
    // The marks after a letter choose what it takes. A colon takes one value, even one like "-q".
    // A caret takes words up to the next option, "!%" only words that start with a percent sign,
    // and "#" also accepts a negative number: -5 joins the list but -q ends it. Words that no
    // option takes form '@' runs, so "12.0" after "%id" starts a run of its own. In "-qhnode1
    // node2" the q is a flag and the rest of the word opens the list of h.
    const std::vector<Case> cases = {
        {"job list first, a list, a flag",
         "qf^h^u^o:X:",
         {"12.0", "-u", "a", "b", "-q"},
         {"@[12.0]", "u[a b]", "q"}},
        {"free words between options are runs of their own",
         "qu^",
         {"1", "2", "-q", "3", "-u", "x"},
         {"@[1 2]", "q", "@[3]", "u[x]"}},
        {"a value is the next word whatever it holds", "o:q", {"-o", "-q", "-q"}, {"o(-q)", "q"}},
        {"a value glued to its letter", "o:q", {"-qofile"}, {"q", "o(file)"}},
        {"grouped flags", "qvx", {"-qv", "-x"}, {"q", "v", "x"}},
        {"a list after a group starts with the rest of the word",
         "qh^",
         {"-qhnode1", "node2", "-q"},
         {"q", "h[node1 node2]", "q"}},
        {"an empty list", "h^q", {"-h", "-q"}, {"h", "q"}},
        {"percent words only", "f!%W", {"-f", "%jn", "%id", "12.0", "-W"}, {"f[%jn %id]", "@[12.0]", "W"}},
        {"a signed first word", "p#q", {"-p", "-5", "a", "-q"}, {"p[-5 a]", "q"}},
        {"a signed list stops at an option word", "p#q", {"-p", "-q"}, {"p", "q"}},
        {"an unknown letter", "q", {"-z", "-q"}, {"?z", "q"}},
        {"a lone hyphen is a word", "q", {"-", "-q"}, {"@[-]", "q"}},
        {"nothing at all", "q", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(items(c.spec, c.words), c.want);
    }
}

// Checking ends at the first problem, so "-z -y" reports only z. An -o as the last word has
// nothing left to take as its value.
TEST(CvGetOptTest, CheckValidOptlistReportsTheFirstProblem) {
    struct Check {
        std::vector<const char *> words;
        int rc;
        const char *line;
    } cases[] = {
        {{"-q", "12"}, 0, nullptr},
        {{"-q", "-z", "-y"}, -1, "2512-999 The option -z is not valid.\n"},
        {{"-o"}, -1, "2512-989 The option -o needs a value.\n"},
    };
    for (const Check &c : cases) {
        // A capture for each row keeps the messages of one row out of the next.
        testutil::LogCapture log(D_ALWAYS, true);
        std::vector<char *> argv{const_cast<char *>("cmd")};
        for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
        CvGetOpt opt(static_cast<int>(argv.size()), argv.data(), "qo:");
        EXPECT_EQ(opt.check_valid_optlist(), c.rc);
        // A row without a line expects complete silence, not just the absence of an error text.
        if (c.line)
            EXPECT_TRUE(log.has(c.line)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

}  // namespace
