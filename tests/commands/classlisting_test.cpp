// cvclass's rows, text helpers and footnotes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/lib/ClassListing.h"
#include "commands/lib/CmdFrame.h"
#include "tests/support/capture_testutil.h"

namespace {

using namespace cvclass;

// cvclass keeps its options, column widths and class marks in globals, so SetUp puts them back
// before each test. A test that relied on what an earlier one left behind would depend on the run
// order.
class ClassListing : public ::testing::Test {
  protected:
    void SetUp() override {
        cmdName = "cvclass";
        W_option = 0;
        Selected_Classes = nullptr;
        init_default_disp_recs();
        classes_with_freevalue_limited_by_max_starters.clear();
        classes_with_maxvalue_limited_by_max_starters.clear();
        classes_with_freevalue_limited_by_max_jobs.clear();
    }
    // Mode 4 gives the finished row. The wide cases below first make a mode 8 call with the same
    // values, whose result is ignored and which only widens the columns.
    std::string row(const char *name, int64_t job, int64_t proc, int free_slots, int max_slots,
                    const char *comment) {
        return FormatClassShortRecord(4, name, job, proc, free_slots, max_slots, comment).chars();
    }
};

// Worked values: 90061 s is 86400 + 3600 + 60 + 1, hence 1d 1h 1m 1s; 2147483647 prints as
// unlimited and -1 as undefined. Without -W, 12000 slots become 9999+ and a 16-character name
// keeps 14 characters and a hyphen; -4 slots print as 0. The data_stage class gets a star.
TEST_F(ClassListing, RowsCutAndWidenTheirCells) {
    std::string comment300(300, 'c');
    struct Case {
        int w;
        const char *name;
        int64_t job, proc;
        int free_slots, max_slots;
        const char *comment;
        std::string want;
    } cases[] = {
        {0, "batch", 2147483647, -1, 12000, 3, "d",
         "batch                unlimited      undefined 9999+     3 d                    "},
        {0, "sixteen_chars_ab", 0, 90061, -4, 0, "",
         "sixteen_chars_-             0s    1d 1h 1m 1s     0     0                      "},
        {0, "data_stage", 3661, 60, 1, 2, "x",
         "*data_stage           1h 1m 1s             1m     1     2 x                    "},
        {1, "sixteen_chars_ab", 5, 5, 12000, 12000, "",
         "sixteen_chars_ab             5s             5s 12000 12000                      "},
    };
    for (const Case &c : cases) {
        W_option = c.w;
        // Widths grown by an earlier mode 8 call would shift the cells of the next case.
        init_default_disp_recs();
        if (c.w) FormatClassShortRecord(8, c.name, c.job, c.proc, c.free_slots, c.max_slots, c.comment);
        EXPECT_EQ(row(c.name, c.job, c.proc, c.free_slots, c.max_slots, c.comment), c.want) << c.name;
    }
    W_option = 0;
    init_default_disp_recs();
    std::string r = row("b", 1, 1, 1, 1, comment300.c_str());
    // The comment is the last cell, so the end of the row shows the cut: 255 characters and a
    // hyphen, 256 in all.
    EXPECT_EQ(r.substr(r.size() - 256), comment300.substr(0, 255) + "-");
    W_option = 1;
    r = row("b", 1, 1, 1, 1, comment300.c_str());
    // With -W the 300 characters come out whole even though no mode 8 call came first.
    EXPECT_EQ(r.substr(r.size() - 300), comment300);
}

TEST_F(ClassListing, TextHelpers) {
    struct Quote {
        const char *in;
        // Only a quote in first place starts the stripping: an unclosed one is still dropped,
        // while quotes later in a plain text stay.
        const char *out;
    } quotes[] = {{"\"night jobs\"", "night jobs"},
                  {"\"open", "open"},
                  {"plain \"x\"", "plain \"x\""},
                  {"\"", ""},
                  {"", ""},
                  {"\"\"", ""}};
    for (const Quote &q : quotes) {
        // RemoveQuotes takes a writable char pointer, so the literal is copied first. For an empty
        // string, &in[0] is its terminator.
        std::string in = q.in;
        EXPECT_STREQ(RemoveQuotes(&in[0]), q.out) << q.in;
    }
    EXPECT_STREQ(RemoveQuotes(nullptr), "");
    // The buffer grows for a longer text.
    std::string long_text = "\"" + std::string(500, 'z') + "\"";
    EXPECT_EQ(std::string(RemoveQuotes(&long_text[0])), std::string(500, 'z'));

    struct Pad {
        const char *user;
        int width;
        // "User alice" has 10 characters, so width 20 puts 10 blanks before it. The longest name
        // is cut to 15 characters, which with "User " fill the 20.
        const char *out;
    } pads[] = {{"alice", 20, "          User alice"},
                {"alice", 10, "User alice"},
                {"a_very_long_user_name_indeed", 20, "User a_very_long_use"},
                {"", 8, "   User "}};
    for (const Pad &p : pads) {
        char *t = pad_class_user_name(const_cast<char *>(p.user), p.width);
        EXPECT_STREQ(t, p.out) << p.user << " " << p.width;
        // The padded text is malloc'd and belongs to the caller, unlike the results of
        // RemoveQuotes and strings_to_string, which are not freed here.
        free(t);
    }
    char a[] = "a", b[] = "bb";
    char *list[] = {a, b, nullptr};
    // A blank follows every name, the last one too.
    EXPECT_STREQ(strings_to_string(list), "a bb ");
    EXPECT_STREQ(strings_to_string(nullptr), "");
}

TEST_F(ClassListing, FootnotesInVectorOrderOrInRequestOrder) {
    const std::string sep =
        "--------------------------------------------------------------------------------\n";
    {
        testutil::LogCapture cap(D_ALWAYS, true);
        DisplayConstrainedGlobalInfo();
        EXPECT_EQ(cap.text(), "");  // no class marked: not even the separator
    }
    // The second argument is a set of bits: 2 marks the maximum as limited by MAX_STARTERS, 1 the
    // free slots by MAX_STARTERS, 4 the free slots by MAXJOBS. C has 1 and 4 and so appears in two
    // footnotes.
    note_class_constraints("A", 2);
    note_class_constraints("B", 1);
    note_class_constraints("C", 1 | 4);
    {
        testutil::LogCapture cap(D_ALWAYS, true);
        DisplayConstrainedGlobalInfo();
        // Two names switch the sentence to "values of the classes ... are". The MAXJOBS note also
        // changes its ending, from "limit" to "limit(s)".
        EXPECT_EQ(
            cap.text(),
            sep +
                "\"Maximum Slots\" value of the class \"A\" is constrained by the MAX_STARTERS limit(s).\n"
                "\"Free Slots\" values of the classes \"B\", \"C\" are constrained by the MAX_STARTERS "
                "limit(s).\n"
                "\"Free Slots\" value of the class \"C\" is constrained by the MAXJOBS limit.\n");
    }
    // The list C A C Z: C before A, C twice, Z (not marked) left out.
    char c[] = "C", a[] = "A", z[] = "Z";
    char *requested[] = {c, a, c, z, nullptr};
    // The global now points at a local array, so it must be null again before the test returns.
    Selected_Classes = requested;
    {
        testutil::LogCapture cap(D_ALWAYS, true);
        DisplayConstrainedClassListInfo();
        // The repeated C counts as two names, which makes both of its footnotes plural.
        EXPECT_EQ(
            cap.text(),
            sep +
                "\"Maximum Slots\" value of the class \"A\" is constrained by the MAX_STARTERS limit(s).\n"
                "\"Free Slots\" values of the classes \"C\", \"C\" are constrained by the MAX_STARTERS "
                "limit(s).\n"
                "\"Free Slots\" values of the classes \"C\", \"C\" are constrained by the MAXJOBS "
                "limit(s).\n");
    }
    char *only_z[] = {z, nullptr};
    Selected_Classes = only_z;
    {
        testutil::LogCapture cap(D_ALWAYS, true);
        DisplayConstrainedClassListInfo();
        // A request with no marked class prints nothing, although A, B and C are still marked.
        EXPECT_EQ(cap.text(), "");
    }
    Selected_Classes = nullptr;
    // The MAXJOBS vector is left filled, to show that one remaining footnote is enough to bring
    // the separator.
    classes_with_maxvalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_starters.clear();
    {
        testutil::LogCapture cap(D_ALWAYS, true);
        DisplayConstrainedGlobalInfo();
        EXPECT_EQ(cap.text(),
                  sep + "\"Free Slots\" value of the class \"C\" is constrained by the MAXJOBS limit.\n");
    }
}

}  // namespace
