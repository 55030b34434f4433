// Column records and cvq's -f / -r category lists.
#include "commands/lib/DisplayRecord.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/CvqCategories.h"
#include "tests/support/capture_testutil.h"

namespace {

// The sign of the width picks the rule. A positive width is exact: 11 cuts seventeen letters to
// "abcdefghijk" and pads "abc" to eleven. A negative one is only a minimum: -6 pads "ab" to six
// but lets "abcdefg" through whole. Zero copies the text as it is. With right set, the blanks go
// in front, yet a cut still keeps the leading characters, so "abcdef" in 4 gives "abcd". Null text
// is padded like empty text.
TEST(DisplayRecordTest, CellsByWidth) {
    struct Case {
        int width;
        const char *text;
        int right;
        const char *cell;
    } cases[] = {
        {11, "abcdefghijklmnopq", 0, "abcdefghijk"},
        {11, "abc", 0, "abc        "},
        {11, "abc", 1, "        abc"},
        {-6, "abcdefg", 0, "abcdefg"},
        {-6, "ab", 0, "ab    "},
        {-6, "ab", 1, "    ab"},
        {0, "whole text", 0, "whole text"},
        {3, "", 0, "   "},
        {4, "abcdef", 1, "abcd"},
        {2, nullptr, 1, "  "},
        {-3, "", 1, "   "},
    };
    for (const Case &c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "Hdr", 14, 1, c.width);
        // The cell starts out filled so that a print_with_width that appended, or left an old tail
        // behind, would fail the comparison.
        string cell("old contents");
        print_with_width(cell, &rec, c.text, c.right);
        EXPECT_EQ(std::string(cell.chars()), c.cell) << c.width << " " << (c.text ? c.text : "(null)");
    }
}

// Resizing only widens, and it keeps the sign: nine characters turn -6 into -9, while 11 stays 11
// for five characters. A width of 0 becomes the positive length of the text, 3 for "123".
TEST(DisplayRecordTest, ResizeAndSeparators) {
    struct Case {
        int width;
        const char *text;
        int resized;
    } cases[] = {
        {-6, "123456789", -9}, {11, "12345", 11}, {0, "123", 3}, {4, "12345", 5}, {-6, "", -6},
    };
    for (const Case &c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 14, 1, c.width);
        resize_disp_rec(&rec, c.text);
        EXPECT_EQ(rec.width, c.resized) << c.width << " " << c.text;
    }
    DISPLAY_RECORD rec;
    set_disp_rec(&rec, "H", 14, 1, -4);
    // This overload takes the length itself instead of a text: -4 grows to -7, and the -2 that
    // follows leaves it there.
    resize_disp_rec(&rec, 7);
    EXPECT_EQ(rec.width, -7);
    resize_disp_rec(&rec, -2);
    EXPECT_EQ(rec.width, -7);
    // The separator repeats its unit as often as the width says, with the sign ignored. It counts
    // units, not characters: "ab" at width 3 gives the six characters "ababab". Width 0 still
    // prints one unit.
    struct Sep {
        int width;
        const char *unit;
        const char *cell;
    } seps[] = {
        {-16, "-", "----------------"}, {0, "-", "-"}, {1, "=", "="}, {-1, "-", "-"}, {3, "ab", "ababab"}};
    for (const Sep &s : seps) {
        set_disp_rec(&rec, "H", 14, 1, s.width);
        string cell;
        print_separator(cell, &rec, s.unit);
        EXPECT_EQ(std::string(cell.chars()), s.cell);
    }
}

// Runs cvq's GetUserFormatList over `words`.
struct Walk {
    int rc;
    std::vector<int> codes;
    std::string stopped_at;  // "" at the end
    std::string log;
};

// The words are taken by value because argv needs writable pointers into their buffers. Those
// buffers must outlive the call, and stopped_at is copied out before they go.
Walk walk(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    testutil::LogCapture log(D_ALWAYS, true);
    char **cursor = argv.data();
    int codes[cvq::MAX_CATEGORY_CODES];
    int count = -1;
    Walk w;
    w.rc = cvq::GetUserFormatList(&cursor, codes, &count);
    // The codes are copied whatever rc is, so a case can also check what the list holds after an
    // error.
    w.codes.assign(codes, codes + count);
    w.stopped_at = *cursor ? *cursor : "";
    w.log = log.text();
    return w;
}

// An error does not end the scan: "%jn %zz %o" yields 1, -1, 8, with -1 in the place of the
// unknown word, and a duplicate stays in the list. The first word without a percent sign ends it
// and is left at the cursor. Having no word at all returns -1 without a message, whereas "12.0"
// returns 0 with an empty list. Case matters, as "%JN" is unknown.
TEST(CvqCategoriesTest, CategoryLists) {
    // The expected messages begin with this name, so it has to be set before the first walk.
    cmdName = "cvq";
    const std::string dup =
        "cvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    const std::string bad =
        "cvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    struct Case {
        std::vector<std::string> words;
        int rc;
        std::vector<int> codes;
        std::string stopped_at;
        std::string log;
    } cases[] = {
        {{"%jn", "%id", "%jn"}, -1, {1, 4, 1}, "", dup},
        {{"%jn", "%zz", "%o"}, -1, {1, -1, 8}, "", bad},
        {{"%JN"}, -1, {-1}, "", bad},
        {{"%jn", "-x"}, 0, {1}, "-x", ""},
        {{"12.0"}, 0, {}, "12.0", ""},
        {{}, -1, {}, "", ""},
        {{"%VS", "%Xs", "%X", "%R"}, 0, {static_cast<int>(0x80000000u), 8388608, 4194304, 2097152}, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
        Walk w = walk(c.words);
        EXPECT_EQ(w.rc, c.rc);
        EXPECT_EQ(w.codes, c.codes);
        EXPECT_EQ(w.stopped_at, c.stopped_at);
        EXPECT_EQ(w.log, c.log);
    }
}

TEST(CvqCategoriesTest, MoreWordsThanTheArrayHoldsAreRefused) {
    cmdName = "cvq";
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) words.push_back(i % 2 ? "%jn" : "%o");  // duplicates too
    words.push_back("-W");
    Walk w = walk(words);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.codes.size(), static_cast<size_t>(cvq::MAX_CATEGORY_CODES));
    EXPECT_EQ(w.stopped_at, "-W");
    // The repeated words would give -1 by themselves. The number of the message, that of an
    // invalid category, is what tells this refusal from a mere duplicate.
    EXPECT_NE(w.log.find("2512-296"), std::string::npos);
}

TEST(CvqCategoriesTest, EveryWordHasItsOwnBitAndHeader) {
    unsigned seen = 0;
    for (const CmdCategory &c : cvq::kCategories) {
        SCOPED_TRACE(c.word);
        // Subtracting one and masking clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8.
        EXPECT_EQ(c.code & (c.code - 1), 0u);  // a single bit
        EXPECT_EQ(seen & c.code, 0u);
        EXPECT_NE(c.code, 128u);
        seen |= c.code;
        EXPECT_EQ(c.column.set, 14);
        int codes[1], code;
        EXPECT_EQ(cvq::CheckUserFormat(c.word, codes, 0, &code), 0);
        // The code comes back as an int, in which the top bit of "%VS" reads as negative, so it is
        // cast back before the comparison.
        EXPECT_EQ(static_cast<unsigned>(code), c.code);
    }
}

}  // namespace
