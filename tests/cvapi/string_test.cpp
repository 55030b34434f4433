/*
 * Checks the string class from construction to hashing, mostly with tables of inputs and wanted
 * results that one loop runs through. Two fixed texts, one on each side of the inline limit, serve
 * the storage tests, which ask where the text is kept as well as what it says. The tests share
 * nothing but those constants, so they can run in any order. The last test leaves the class and
 * calls plain C text helpers that accept null.
 */
#include "cvapi/base/cvstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <utility>

namespace {

// k24 is k23 plus 'x', so adding that one character to k23 must give k24; the growth and replace
// cases rely on this.
const char k23[] = "abcdefghijklmnopqrstuvw";   // 23 characters: inline
const char k24[] = "abcdefghijklmnopqrstuvwx";  // 24 characters: heap

TEST(StringTest, ConstructionFromTexts) {
    EXPECT_STREQ(string().chars(), "");
    EXPECT_TRUE(string().empty());
    EXPECT_STREQ(string((const char *)nullptr).chars(), "");
    EXPECT_STREQ(string("hello").chars(), "hello");
    EXPECT_EQ(string("hello").length(), 5);
    EXPECT_STREQ(string("hello world", 5).chars(), "hello");
    // A null pointer wins over the length given with it: the result is empty and 4 bytes are not
    // read.
    EXPECT_STREQ(string(nullptr, 4).chars(), "");
}

TEST(StringTest, ConstructionFromNumbers) {
    // Each row holds a string already built, so the literal's type picks the constructor:
    // 4294967295u goes in as unsigned, -9000000000L as long. INT_MIN and LLONG_MIN have no
    // positive counterpart in their own type, so a conversion that merely negates them would
    // overflow. Doubles drop a needless fraction: 100.0 gives "100".
    struct Case {
        string s;
        const char *want;
    } cases[] = {
        {string(0), "0"},
        {string(-17), "-17"},
        {string(INT_MIN), "-2147483648"},
        {string(INT_MAX), "2147483647"},
        {string(4294967295u), "4294967295"},
        {string(-9000000000L), "-9000000000"},
        {string(LLONG_MIN), "-9223372036854775808"},
        {string(ULLONG_MAX), "18446744073709551615"},
        {string(0.5), "0.5"},
        {string(100.0), "100"},
        {string(1e20), "1e+20"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.s.chars(), c.want);
}

// The inline buffer holds 23 characters; the 24th moves the text to the
// heap. Copies and moves must work on both sides of the boundary.
TEST(StringTest, InlineHeapBoundary) {
    string a(k23), b(k24);
    EXPECT_FALSE(a.on_heap());
    EXPECT_EQ(a.capacity(), 23);
    EXPECT_TRUE(b.on_heap());
    EXPECT_EQ(b.length(), 24);

    string ca(a), cb(b);
    EXPECT_FALSE(ca.on_heap());
    EXPECT_TRUE(cb.on_heap());
    EXPECT_EQ(ca, k23);
    EXPECT_EQ(cb, k24);
    EXPECT_NE(cb.chars(), b.chars());  // a deep copy

    // Growing across the boundary by one character.
    string g(k23);
    g += 'x';
    EXPECT_TRUE(g.on_heap());
    EXPECT_EQ(g, k24);

    // Moving a heap string steals its buffer and leaves the source empty.
    const char *buf = b.chars();
    // The address was taken before the move, so equality shows that mb took over the same buffer
    // and did not copy the text.
    string mb(std::move(b));
    EXPECT_EQ(mb.chars(), buf);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    // The source must no longer refer to the heap buffer, which mb now owns.
    EXPECT_FALSE(b.on_heap());

    // Moving an inline string copies it.
    string ma(std::move(a));
    EXPECT_EQ(ma, k23);
    EXPECT_FALSE(ma.on_heap());
    // An inline move has no buffer to hand over, yet it empties the source too, so callers see the
    // same outcome for either kind.
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)

    // Assignments across the boundary in both directions.
    string t("short");
    t = mb;
    EXPECT_EQ(t, k24);
    t = "tiny";
    EXPECT_EQ(t, "tiny");
    t = std::move(mb);
    EXPECT_EQ(t, k24);
    string u(k24);
    u = std::move(ma);  // inline source into a heap target
    EXPECT_EQ(u, k23);
    // An assignment that dropped the target's text before reading the source would lose it here.
    u = u;  // self-assignment
    EXPECT_EQ(u, k23);
    u = nullptr;
    EXPECT_TRUE(u.empty());
}

// A string is 24 bytes and keeps up to 23 characters in itself: the last
// byte of a full inline text is its terminator. Every edit that ends at,
// or crosses, that length keeps the text and its length right.
TEST(StringTest, FullInlineTextThroughEdits) {
    EXPECT_EQ(sizeof(string), 24u);
    // An edit builds s in each row, want is its text and heap tells where it must be stored. For
    // example, margin(23) on "ab" adds 21 blanks and stays inline, while margin(24) adds 22 and
    // needs the heap.
    struct Case {
        const char *what;
        string s;
        const char *want;
        bool heap;
    } cases[] = {
        {"margin to 23", string("ab").margin(23), "ab                     ", false},
        {"margin to 24", string("ab").margin(24), "ab                      ", true},
        {"sprintf of 23", string().sprintf("%s", k23), k23, false},
        {"sprintf of 24", string().sprintf("%s", k24), k24, true},
        {"replace 22 to 23",
         [] {
             // replace() returns a count and not the string, so the edit runs in a lambda that
             // returns the edited string. Here 22 characters lose "v" and gain "vw", which makes
             // 23.
             string r("abcdefghijklmnopqrstuv");
             r.replace("v", "vw");
             return r;
         }(),
         k23, false},
        {"replace 23 to 24",
         [] {
             string r(k23);
             r.replace("w", "wx");
             return r;
         }(),
         k24, true},
        {"strtrunc of a full text", string(k23).strtrunc('w'), "abcdefghijklmnopqrstuv", false},
        {"strip of a full text", string("  abcdefghijklmnopqrstu").strip(), "abcdefghijklmnopqrstu", false},
        {"toupper of a full text", string(k23).toupper(), "ABCDEFGHIJKLMNOPQRSTUVW", false},
        {"substr to 23", string(k24).substr(1), "bcdefghijklmnopqrstuvwx", false},
        {"22 plus a char", string("abcdefghijklmnopqrstuv") += 'w', k23, false},
        {"number of 20 digits", string(-9223372036854775807LL - 1), "-9223372036854775808", false},
    };
    for (Case &c : cases) {
        EXPECT_STREQ(c.s.chars(), c.want) << c.what;
        // The length is checked against strlen() so that a stale length shows even when the text
        // itself reads right.
        EXPECT_EQ(c.s.length(), static_cast<int>(strlen(c.want))) << c.what;
        EXPECT_EQ(c.s.on_heap(), c.heap) << c.what;
        // In a full inline text this is index 23, the last of the object's 24 bytes.
        EXPECT_EQ(c.s.chars()[c.s.length()], '\0') << c.what;
    }
    // Emptied, a full inline text and a heap text keep their place.
    string full(k23), heap(k24);
    full.clear();
    heap.clear();
    EXPECT_TRUE(full.empty());
    EXPECT_FALSE(full.on_heap());
    EXPECT_TRUE(heap.empty());
    // on_heap() tells about the buffer and not the length: a heap string that was cleared is empty
    // and still on the heap.
    EXPECT_TRUE(heap.on_heap());
    heap += k23;
    EXPECT_EQ(heap, k23);
}

TEST(StringTest, Concatenation) {
    string s("job");
    s += ".";
    // The argument's type decides what is appended: the int 12 adds the digits "12", the char '.'
    // adds one character.
    s += 12;
    s += '.';
    s += 3L;
    EXPECT_EQ(s, "job.12.3");
    EXPECT_EQ(s + "x", "job.12.3x");
    EXPECT_EQ("x" + s, "xjob.12.3");
    EXPECT_EQ(string("a") + string("b"), "ab");
    EXPECT_EQ(string("n=") + 5, "n=5");
    EXPECT_EQ(string("d=") + 2.5, "d=2.5");
    EXPECT_EQ(string("u=") + 7u, "u=7");
    s += (const char *)nullptr;
    EXPECT_EQ(s, "job.12.3");

    // Appending itself and a fragment of itself, with reallocation.
    string self(k23);
    // The source is the text being grown. 23 + 23 = 46 characters do not fit inline, so the old
    // text must stay readable until both halves are copied.
    self += self;
    EXPECT_EQ(self.length(), 46);
    EXPECT_EQ(self, string(k23) + k23);
    string part(k24);
    // The pointer leads into part's own buffer, at "uvwx", the last 4 of 24 characters. Freeing
    // that buffer before the copy would leave it dangling.
    part += part.chars() + 20;
    EXPECT_EQ(part, string(k24) + "uvwx");

    // Many appends keep the text intact.
    string big;
    // The cast matters: 'a' + i % 26 is an int, and += would append it as digits.
    for (int i = 0; i < 1000; ++i) big += char('a' + i % 26);
    EXPECT_EQ(big.length(), 1000);
    EXPECT_EQ(big[999], 'a' + 999 % 26);
}

TEST(StringTest, SprintfReplacesText) {
    string s("old text that is long enough for the heap");
    s.sprintf("%s-%d", "x", 42);
    EXPECT_EQ(s, "x-42");
    string big;
    // The format pads 7 with zeros to 300 characters, so the buffer must be sized by what the
    // format yields.
    big.sprintf("%0300d", 7);
    EXPECT_EQ(big.length(), 300);
    // An argument that is the string itself.
    string me(k24);
    // The argument points into the text being replaced, so formatting must be finished before the
    // old text is overwritten. The result has 1 + 24 + 1 = 26 characters.
    me.sprintf("<%s>", me.chars());
    EXPECT_EQ(me, string("<") + k24 + ">");
}

TEST(StringTest, Strip) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"", ""},           {"   ", ""},          {"a", "a"},
        {"  a b  ", "a b"}, {"\t\n x \r\n", "x"}, {"no-blanks", "no-blanks"},
    };
    for (const Case &c : cases) {
        string s(c.in);
        // Only the ends are trimmed: "  a b  " keeps its middle blank. Tabs, carriage returns and
        // newlines count as blanks.
        EXPECT_EQ(s.strip(), c.want) << '"' << c.in << '"';
    }
}

TEST(StringTest, Replace) {
    // Matches are taken from the left and do not overlap: "aaaa" holds "aa" twice, which gives
    // "bb". An empty search text matches nothing. Inserted text is not searched again: the long
    // replacement has an 'o' in "longer", yet the count for "short" is 1.
    struct Case {
        const char *in, *from, *to, *want;
        int count;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c", 2},
        {"aaaa", "aa", "b", "bb", 2},
        {"hello", "x", "y", "hello", 0},
        {"hello", "", "y", "hello", 0},
        {"abcabc", "abc", "", "", 2},
        {"short", "o", "a much longer replacement text", "sha much longer replacement textrt", 1},
    };
    for (const Case &c : cases) {
        string s(c.in);
        EXPECT_EQ(s.replace(c.from, c.to), c.count) << c.in;
        EXPECT_EQ(s, c.want) << c.in;
    }
}

TEST(StringTest, StrtruncAndStrcut) {
    // strtrunc() cuts at the last occurrence, so "node7.123.0" loses only ".0". strcut() cuts at
    // the nth from the left, so n = 2 leaves "node7.cluster". The character cut at goes too.
    struct Case {
        const char *in;
        char c;
        int n;  // 0: strtrunc, otherwise strcut(c, n)
        const char *want;
    } cases[] = {
        {"node7.123.0", '.', 0, "node7.123"},  // step id to job id
        {"node7", '.', 0, "node7"},            // no occurrence: unchanged
        {"a\nb\n", '\n', 0, "a\nb"},
        {".x", '.', 0, ""},
        {"node7.cluster.org", '.', 1, "node7"},
        {"node7.cluster.org", '.', 2, "node7.cluster"},
        {"node7.cluster.org", '.', 3, "node7.cluster.org"},  // fewer occurrences
        {"node7", '.', 1, "node7"},
        {"a.b", '.', 0, "a"},
    };
    for (const Case &c : cases) {
        string s(c.in);
        if (c.n == 0)
            s.strtrunc(c.c);
        else
            s.strcut(c.c, c.n);
        EXPECT_EQ(s, c.want) << c.in << " n=" << c.n;
    }
}

TEST(StringTest, IsintAndToint) {
    // isint() wants the whole text to be digits after an optional sign and sets no limit on size.
    // toint64() reads the leading number and stops at the first other character, so "12a" is no
    // integer but gives 12, and " 12" skips its blank.
    struct Case {
        const char *in;
        int isint;
        long long value;
    } cases[] = {
        {"0", 1, 0},
        {"195", 1, 195},
        {"-42", 1, -42},
        {"+7", 1, 7},
        {"", 0, 0},
        {"-", 0, 0},
        {"12a", 0, 12},
        {" 12", 0, 12},
        {"1.5", 0, 1},
        {"abc", 0, 0},
        {"99999999999", 1, 99999999999LL},
    };
    for (const Case &c : cases) {
        string s(c.in);
        EXPECT_EQ(s.isint(), c.isint) << '"' << c.in << '"';
        EXPECT_EQ(s.toint64(), c.value) << '"' << c.in << '"';
    }
    // toint() clamps to the range of int instead of wrapping around.
    EXPECT_EQ(string("99999999999").toint(), INT_MAX);
    EXPECT_EQ(string("-99999999999").toint(), INT_MIN);
}

TEST(StringTest, EditingHelpers) {
    string s("Abc");
    EXPECT_EQ(s.margin(6), "Abc   ");
    EXPECT_EQ(string("toolong").margin(3), "toolong");
    EXPECT_EQ(string("MiXeD").tolower(), "mixed");
    EXPECT_EQ(string("MiXeD").toupper(), "MIXED");
    string t("hello world");
    EXPECT_EQ(t.substr(6), "world");
    EXPECT_EQ(t.substr(0, 5), "hello");
    EXPECT_EQ(t.substr(20), "");
    // A count that runs past the end is clipped: from index 8 only "rld" is left.
    EXPECT_EQ(t.substr(8, 100), "rld");
    EXPECT_EQ(t.find('o'), 4);
    // The search starts past the 'o' at 4, but the answer still counts from the start of the text.
    EXPECT_EQ(t.find('o', 5), 7);
    EXPECT_EQ(t.find('z'), -1);
    EXPECT_EQ(t.find("world"), 6);
    EXPECT_EQ(t.find("o", 8), -1);
    EXPECT_EQ(t.find("x", 99), -1);
    EXPECT_TRUE(t.starts_with("hello"));
    EXPECT_FALSE(t.starts_with("world"));
    EXPECT_TRUE(t.ends_with("world"));
    // The suffix has 12 characters and the text 11, so the lengths must be compared before the
    // characters.
    EXPECT_FALSE(t.ends_with("hello world!"));
    s.clear();
    EXPECT_TRUE(s.empty());
}

TEST(StringTest, Comparison) {
    EXPECT_TRUE(string("a") < string("b"));
    EXPECT_TRUE(string("b") > string("a"));
    EXPECT_TRUE(string("a") == "a");
    EXPECT_TRUE("a" == string("a"));
    EXPECT_TRUE(string("a") != "b");
    EXPECT_EQ(string("").cmp((const char *)nullptr), 0);
    EXPECT_EQ(string("Node7").icmp("NODE7"), 0);
    // Case is folded first, so 'c' against 'd' decides. Raw bytes would put 'a' (97) after 'A'
    // (65) and turn the sign around.
    EXPECT_LT(string("abc").icmp("ABD"), 0);
}

TEST(StringTest, Hash) {
    // h = h * 5 + byte
    EXPECT_EQ(string("").hash(), 0u);
    EXPECT_EQ(string("a").hash(), 97u);
    // 97 * 5 + 98 = 583; with 'c' added, 583 * 5 + 99 = 3014.
    EXPECT_EQ(string("ab").hash(), 97u * 5 + 98);
    EXPECT_EQ(string("abc").hash(), (97u * 5 + 98) * 5 + 99);
    string high("\xff");
    // Where char is signed this byte reads as -1 unless it is converted, and the hash would depend
    // on the platform.
    EXPECT_EQ(high.hash(), 255u);  // bytes count as unsigned
}

TEST(StringTest, CTextHelpers) {
    // Null and the empty text are equal here, and both come before any other text.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", 0}, {"", nullptr, 0}, {nullptr, "a", -1},
        {"a", nullptr, 1},     {"a", "a", 0},    {"a", "b", -1},
    };
    for (const Case &c : cases) {
        int r = strcmpx(c.a, c.b);
        // Reduces r to -1, 0 or 1, since only the sign of the answer is tested.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(stricmp("Hello", "hELLO"), 0);
    EXPECT_EQ(stricmp(nullptr, ""), 0);
    EXPECT_LT(stricmp("a", "B"), 0);
    EXPECT_EQ(strdupx(nullptr), nullptr);
    char *d = strdupx("copy");
    EXPECT_STREQ(d, "copy");
    // The copy belongs to the caller and is released with delete[].
    delete[] d;
}

}  // namespace
