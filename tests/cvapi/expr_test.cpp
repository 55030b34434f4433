// Expression language: parsing, evaluation over resolvers, text form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "cvapi/config/Expr.h"
#include "cvapi/objects/Context.h"

namespace {

// A resolver over a small table of name -> value; names ignore case.
class TableResolver : public ExprResolver {
  public:
    // `kind` selects the one value member that lookup() reads; the setters leave the others zero
    // or empty.
    struct Entry {
        ExprValue::Kind kind;
        int64_t i;
        double f;
        std::string s;
        std::vector<std::string> strs;
        std::vector<int64_t> ints;
    };
    TableResolver &set_int(const char *n, int64_t v) {
        return put(n, Entry{ExprValue::INTEGER, v, 0, "", {}, {}});
    }
    TableResolver &set_float(const char *n, double v) {
        return put(n, Entry{ExprValue::FLOAT, 0, v, "", {}, {}});
    }
    TableResolver &set_str(const char *n, const char *v) {
        return put(n, Entry{ExprValue::STRING, 0, 0, v, {}, {}});
    }
    TableResolver &set_strs(const char *n, std::vector<std::string> v) {
        return put(n, Entry{ExprValue::STRING_LIST, 0, 0, "", std::move(v), {}});
    }
    TableResolver &set_ints(const char *n, std::vector<int64_t> v) {
        return put(n, Entry{ExprValue::INT_LIST, 0, 0, "", {}, std::move(v)});
    }
    // Answers 1 with `value` filled in, or 0 when the table has no such name. The map orders its
    // keys by exact spelling, so a find() would miss "opsys" for "OpSys"; the loop compares each
    // key without case instead.
    int lookup(const char *name, ExprValue &value) const override {
        ++lookups;
        for (const auto &kv : _table) {
            if (strcasecmp(kv.first.c_str(), name) != 0) continue;
            const Entry &e = kv.second;
            switch (e.kind) {
                case ExprValue::INTEGER:
                    value.set_int(e.i);
                    break;
                case ExprValue::FLOAT:
                    value.set_float(e.f);
                    break;
                case ExprValue::STRING:
                    value.set_string(e.s.c_str());
                    break;
                case ExprValue::STRING_LIST:
                    // The value is first made an empty list, then the members are appended in
                    // table order. The integer list below works the same way.
                    value.set_string_list();
                    for (const auto &m : e.strs) value.append_string(m.c_str());
                    break;
                case ExprValue::INT_LIST:
                    value.set_int_list();
                    for (auto m : e.ints) value.append_int(m);
                    break;
                default:
                    break;
            }
            return 1;
        }
        return 0;
    }
    mutable int lookups = 0;

  private:
    // Setting a name again in the same spelling replaces its entry. Returning the resolver lets
    // the setters be chained, as machine() and step() do.
    TableResolver &put(const char *n, Entry e) {
        _table[n] = std::move(e);
        return *this;
    }
    std::map<std::string, Entry> _table;
};

// Owns the expression that scan() answers and frees it at the end of the scope, also when a failed
// ASSERT leaves the test early. `e` is null when the text was refused, so tests check it before
// they look inside.
struct Scanned {
    explicit Scanned(const char *text) : e(scan(text)) {}
    ~Scanned() { free_expr(e); }
    EXPR *e;
};

// Lies outside the 0 and 1 of a decided boolean, so one `expected` field can hold all three
// outcomes.
const int UNDECIDED = -1;

// One machine, one step: the contexts of a typical START/REQUIREMENTS test.
TableResolver machine() {
    TableResolver m;
    m.set_float("LoadAvg", 1.25)
        .set_int("Memory", 4096)
        .set_int("Cpus", 8)
        .set_str("Arch", "x86_64")
        .set_str("OpSys", "Linux")
        .set_str("Machine", "node01.cluster")
        .set_strs("Feature", {"gpfs", "BigMem"})
        .set_ints("Pool", {1, 7})
        .set_int("KeyboardIdle", 900);
    return m;
}

TableResolver step() {
    TableResolver s;
    // Memory is 1 here and 4096 in machine(). A test on Memory therefore shows which of the two
    // resolvers was asked first.
    s.set_int("UserPrio", 50).set_int("QDate", 1000).set_str("Class", "batch").set_int("Memory", 1);
    return s;
}

}  // namespace

TEST(Expr, DefaultPriorityExpressionsParseAndEvaluate) {
    Scanned mach("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(mach.e, nullptr);
    EXPECT_STREQ(expr_name(mach.e), "MACHPRIO");
    TableResolver m = machine();
    // The start value 99 cannot be taken for the result, 0 - 1.25 = -1.25, so a call that reports
    // success without writing is noticed.
    float prio = 99.0f;
    ASSERT_EQ(evaluate_float(mach.e, &prio, &m), 0);
    EXPECT_FLOAT_EQ(prio, -1.25f);

    Scanned sys("SYSPRIO = 0");
    ASSERT_NE(sys.e, nullptr);
    int sp = 7;
    // An expression without names needs no resolver, so a null one is enough.
    ASSERT_EQ(evaluate_int(sys.e, &sp, nullptr), 0);
    EXPECT_EQ(sp, 0);
}

TEST(Expr, PostfixTokens) {
    Scanned s("REQUIREMENTS = (Memory >= 1024) && (Arch == \"x86_64\")");
    ASSERT_NE(s.e, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < s.e->ntokens; ++i) texts.push_back(expr_token_text(s.e->tokens[i]).chars());
    // Operands come before their operator: Memory 1024 >= leaves one truth value, Arch "x86_64" ==
    // leaves another, and && joins the two. Parentheses leave no token behind, since the order
    // already carries the grouping. The last, empty text belongs to the end token.
    std::vector<std::string> want = {"Memory", "1024", ">=", "Arch", "\"x86_64\"", "==", "&&", ""};
    EXPECT_EQ(texts, want);
    EXPECT_EQ(s.e->tokens[0].type, EXPR_NAME);
    EXPECT_EQ(s.e->tokens[1].type, EXPR_INTEGER);
    EXPECT_EQ(s.e->tokens[2].type, EXPR_OPERATOR);
    EXPECT_EQ(s.e->tokens[4].type, EXPR_STRING);
    // The token keeps the bare characters of the string; the quotes seen in the list above are
    // added by expr_token_text().
    EXPECT_STREQ(s.e->tokens[4].text, "x86_64");
    EXPECT_EQ(s.e->tokens[s.e->ntokens - 1].type, EXPR_END);
    EXPECT_EQ(s.e->nnames, 2);
}

// {expression, expected}: expected is 0/1 for a decided boolean, UNDECIDED
// otherwise; names come from the machine, then the step.
struct BoolCase {
    const char *text;
    int expected;
};

TEST(Expr, BooleanTable) {
    // Some rows depend on exact values. With KeyboardIdle at 900, 15 * 60 - 1 is 899, so the
    // comparison holds by one. -7 / 2 gives -3 because integer division drops the fraction towards
    // zero. For a list, == asks whether some member matches and != whether none does: Pool is {1,
    // 7}, so Pool != 7 is false although 1 differs from 7.
    const BoolCase cases[] = {
        {"START = TRUE", 1},
        {"START = false", 0},
        {"START = KeyboardIdle > 15 * 60 - 1", 1},
        {"START = (LoadAvg < 1.0) || (KeyboardIdle >= 900)", 1},
        {"START = LoadAvg < 1.0 && KeyboardIdle >= 900", 0},
        {"R = Memory >= 4096", 1},      // machine's Memory shadows the step's
        {"R = Arch == \"X86_64\"", 1},  // string equality ignores case
        {"R = opsys != \"linux\"", 0},  // names ignore case
        {"R = Class == \"batch\"", 1},  // from the second context
        {"R = \"abc\" < \"ABD\"", 1},
        {"R = \"b\" >= \"a\"", 1},
        {"R = Feature == \"bigmem\"", 1},  // list membership
        {"R = \"gpfs\" == Feature", 1},
        {"R = Feature == \"ssd\"", 0},
        {"R = Feature != \"ssd\"", 1},
        {"R = Pool == 7", 1},
        {"R = Pool == 7.0", 1},
        {"R = Pool != 7", 0},
        // sets: the form the job builder writes for several machines
        {"R = (Machine == {\"node00\" \"node01.cluster\"} )", 1},
        {"R = Machine == {\"node00\" \"node02\"}", 0},
        {"R = Machine != {\"node00\" \"node02\"}", 1},
        {"R = {\"NODE01.cluster\"} == Machine", 1},  // members compare without case
        {"R = Arch == {x86_64 ppc64le}", 1},         // words as members
        {"R = Machine == {}", 0},
        {"R = (Machine == {\"a\" \"node01.cluster\"}) && Memory >= 4096", 1},
        {"R = !(Cpus == 8)", 0},
        {"R = !0", 1},
        {"R = 7 % 3 == 1 && -7 / 2 == -3", 1},
        {"R = 2 + 3 * 4 == 14 && (2 + 3) * 4 == 20", 1},
        {"R = 1 - 2 - 3 == -4", 1},  // left associative
        {"R = 1.5 + 1 == 2.5", 1},
        {"R = 10 / 4 == 2", 1},  // integer division
        {"R = 10 / 4.0 == 2.5", 1},
        {"R = 1e3 == 1000", 1},
        {"R = - -3 == 3", 1},
        {"R = 9223372036854775807 + 1 > 0", 1},  // overflow goes to float
        // undecidable
        {"R = NoSuchName == 1", UNDECIDED},
        {"R = Arch == 3", UNDECIDED},
        {"R = Arch", UNDECIDED},
        {"R = 1 / 0", UNDECIDED},
        {"R = 1 % 0", UNDECIDED},
        {"R = 1.0 / 0", UNDECIDED},
        {"R = Feature < \"x\"", UNDECIDED},
        {"R = Feature == 3", UNDECIDED},
        {"R = Pool == \"x\"", UNDECIDED},
        {"R = -Arch", UNDECIDED},
        {"R = !Arch", UNDECIDED},
        {"R = Arch + 1 > 0", UNDECIDED},
        {"R = Cpus == {\"8\"}", UNDECIDED},  // a set holds strings
        {"R = Feature == {\"gpfs\"}", UNDECIDED},
        {"R = Machine < {\"a\"}", UNDECIDED},
        {"R = {\"a\"} == {\"a\"}", UNDECIDED},
        {"R = {\"a\"}", UNDECIDED},
        {"R = {\"a\"} + 1 > 0", UNDECIDED},
        // logic decides around an undecidable side
        {"R = FALSE && NoSuchName", 0},
        {"R = NoSuchName && 0", 0},
        {"R = TRUE || NoSuchName", 1},
        {"R = NoSuchName || TRUE", 1},
        {"R = TRUE && NoSuchName", UNDECIDED},
        {"R = FALSE || NoSuchName", UNDECIDED},
    };
    TableResolver m = machine();
    TableResolver s = step();
    for (const BoolCase &c : cases) {
        Scanned e(c.text);
        ASSERT_NE(e.e, nullptr) << c.text;
        // 42 is neither 0 nor 1, so it shows whether evaluate_bool() wrote a result. An
        // undecidable expression must answer a negative code and leave the 42 in place.
        int result = 42;
        // The machine goes first and the step second. Names found in both, such as Memory, take
        // the machine's value, and Class is found only in the step.
        int rc = evaluate_bool(e.e, &result, &m, &s);
        if (c.expected == UNDECIDED) {
            EXPECT_LT(rc, 0) << c.text;
            EXPECT_EQ(result, 42) << c.text << ": result must stay untouched";
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(result, c.expected) << c.text;
        }
    }
}

// Each expression is evaluated once as float and once as int. UserPrio * 100 - QDate is 50 * 100 -
// 1000 = 4000. (Cpus + 1) / 2 is 9 / 2 in integers, so even the float result is 4 and not 4.5.
TEST(Expr, NumericResults) {
    TableResolver m = machine();
    TableResolver s = step();
    struct {
        const char *text;
        double expected;
    } cases[] = {
        {"SYSPRIO = UserPrio * 100 - QDate", 4000},
        {"SYSPRIO = -QDate", -1000},
        {"X = 7.9", 7.9},
        {"X = (Cpus + 1) / 2", 4},
        {"X = 2.5 * 2", 5},
    };
    for (const auto &c : cases) {
        Scanned e(c.text);
        ASSERT_NE(e.e, nullptr) << c.text;
        float f = 0;
        ASSERT_EQ(evaluate_float(e.e, &f, &m, &s), 0) << c.text;
        EXPECT_FLOAT_EQ(f, float(c.expected)) << c.text;
        int i = 0;
        ASSERT_EQ(evaluate_int(e.e, &i, &m, &s), 0) << c.text;
        // 7.9 becomes 7 here, as the expected double is cut by the same int conversion.
        EXPECT_EQ(i, int(c.expected)) << c.text;  // floats truncate
    }
    // Integer results saturate into int.
    Scanned big("X = 5000000000");
    // 5000000000 does not fit an int, so evaluate_int() answers the largest int, 2147483647, and
    // still reports success. evaluate_int64() answers the full value from the same expression.
    int i = 0;
    ASSERT_EQ(evaluate_int(big.e, &i, nullptr), 0);
    EXPECT_EQ(i, 2147483647);
    int64_t w = 0;
    ASSERT_EQ(evaluate_int64(big.e, &w, nullptr), 0);
    EXPECT_EQ(w, 5000000000LL);
    // A string result is not a number.
    Scanned str("X = Arch");
    // A failed evaluation must leave the caller's variable alone, so the 3 has to survive. A null
    // expression is likewise answered with a negative code.
    float f = 3;
    EXPECT_LT(evaluate_float(str.e, &f, &m), 0);
    EXPECT_EQ(f, 3);
    EXPECT_LT(evaluate_float(nullptr, &f, &m), 0);
}

TEST(Expr, ResolversAreAskedInOrderAndNullsSkipped) {
    TableResolver first, second, third;
    first.set_int("A", 1);
    second.set_int("A", 2).set_int("B", 20);
    third.set_int("C", 300);
    // The factor 1000 keeps the sources apart in the sum. With all three resolvers A is 1, B is 20
    // and C is 300, giving 1320. Without the first, A comes from the second and the sum is 2320.
    Scanned e("X = A * 1000 + B + C");
    int v = 0;
    ASSERT_EQ(evaluate_int(e.e, &v, &first, &second, &third), 0);
    EXPECT_EQ(v, 1000 + 20 + 300);
    ASSERT_EQ(evaluate_int(e.e, &v, nullptr, &second, &third), 0);
    EXPECT_EQ(v, 2000 + 20 + 300);
    // Only the second resolver knows B. A null in its place is passed over, the third is still
    // asked, and the evaluation fails because B stays unknown.
    EXPECT_LT(evaluate_int(e.e, &v, &first, nullptr, &third), 0);  // B unknown
}

TEST(Expr, SyntaxErrorsAreRefused) {
    // Each text must be refused as a whole. A missing name or "=", an operator without its
    // operand, and leftover text after a complete expression all count as errors, so scan()
    // answers null and not the part that it could read.
    const char *bad[] = {
        "",
        "MACHPRIO",
        "= 1",
        "X 1",
        "X = ",
        "X = 1 +",
        "X = (1",
        "X = 1)",
        "X = \"open",
        "X = 1 2",
        "X = a & b",
        "X = a | b",
        "X = a = b",
        "X = 12abc",
        "X = #",
        "3 = 4",
        "X = Machine == {\"a\" \"b\"",  // unterminated set
        "X = Machine == {\"a\"\"b\"}",  // members not separated
        "X = Machine == {\"a\" (b)}",
        "X = Machine == {{\"a\"}}",
        "X = Machine == {\"a}",
    };
    for (const char *text : bad) {
        EXPR *e = scan(text);
        EXPECT_EQ(e, nullptr) << text;
        // The expected null is accepted by free_expr(). An expression that was wrongly let through
        // is freed here, so the loop can go on to the next text.
        free_expr(e);
    }
    EXPECT_EQ(scan(nullptr), nullptr);
    // Deep nesting from a user's requirements is refused, not a crash.
    std::string deep = "R = " + std::string(5000, '(') + "1" + std::string(5000, ')');
    EXPECT_EQ(scan(deep.c_str()), nullptr);
    // Repeated unary operators nest without any parentheses, so the depth limit has to cover them
    // as well.
    std::string negs = "R = " + std::string(5000, '!') + "1";
    EXPECT_EQ(scan(negs.c_str()), nullptr);
}

TEST(Expr, StringEscapes) {
    TableResolver r;
    r.set_str("Path", "a\"b\\c");
    Scanned e("X = Path == \"a\\\"b\\\\c\"");
    ASSERT_NE(e.e, nullptr);
    int v = 0;
    ASSERT_EQ(evaluate_bool(e.e, &v, &r), 0);
    EXPECT_EQ(v, 1);
}

// FormatExpression2() writes the value without the name and keeps only the parentheses that
// matter. (a - b) - c loses them because subtraction groups to the left, while a - (b - c) must
// keep them. Sets come out with single spaces and with bare words quoted.
TEST(Expr, TextFormReadsBackToTheSameExpression) {
    struct {
        const char *text;
        const char *formatted;
    } cases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "0 - LoadAvg"},
        {"X = (a + b) * c", "(a + b) * c"},
        {"X = a + b * c", "a + b * c"},
        {"X = a - (b - c)", "a - (b - c)"},
        {"X = (a - b) - c", "a - b - c"},
        {"X = !(a && b) || c", "!(a && b) || c"},
        {"X = -(a + 1)", "-(a + 1)"},
        {"X = -7 + 1.5", "-7 + 1.5"},
        {"X = 2.0", "2.0"},
        {"X = Arch == \"x\\\"y\"", "Arch == \"x\\\"y\""},
        {"X = TRUE && (Memory >= 1024)", "TRUE && Memory >= 1024"},
        {"X = (Arch == {\"x\\\"y\"   z} )", "Arch == {\"x\\\"y\" \"z\"}"},
    };
    TableResolver r;
    // The values make a lost pair of parentheses visible. With a = 5, b = 3 and c = 2, a - (b - c)
    // is 4 but a - b - c is 0, and (a + b) * c is 16 but a + b * c is 11.
    r.set_int("a", 5).set_int("b", 3).set_int("c", 2).set_float("LoadAvg", 0.5).set_str("Arch", "x\"y");
    r.set_int("Memory", 2048);
    for (const auto &c : cases) {
        Scanned e(c.text);
        ASSERT_NE(e.e, nullptr) << c.text;
        char *text = FormatExpression2(e.e);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.formatted) << c.text;
        // The text parses again into an expression with the same value.
        std::string again = std::string("Y = ") + text;
        // The text is an array that belongs to the caller. It can go now, because `again` has its
        // own copy.
        delete[] text;
        Scanned e2(again.c_str());
        ASSERT_NE(e2.e, nullptr) << again;
        // The two variables start out different, so they can only match if both evaluations wrote
        // a result. The return codes are compared first, and the values only count when the
        // evaluation succeeded.
        float v1 = 0, v2 = 1;
        int rc1 = evaluate_float(e.e, &v1, &r), rc2 = evaluate_float(e2.e, &v2, &r);
        EXPECT_EQ(rc1, rc2) << c.text;
        if (rc1 == 0) {
            EXPECT_EQ(v1, v2) << c.text;
        }
    }
    EXPECT_EQ(FormatExpression2(nullptr), nullptr);
}

// A copy outlives its original, sets and their members included.
TEST(Expr, CopyIsIndependent) {
    for (const char *text : {"START = (Arch == \"x86_64\") && LoadAvg < 2",
                             "START = (Machine == {\"node00\" \"node01.cluster\" \"x\"} )"}) {
        EXPR *e = scan(text);
        ASSERT_NE(e, nullptr) << text;
        char *before = FormatExpression2(e);
        EXPR *c = copy_expr(e);
        // The original goes before the copy is evaluated or formatted, so a token text or set
        // member still shared between the two would be used after it was freed. The formatted text
        // in `before` is a separate array and stays valid for the comparison.
        free_expr(e);
        TableResolver m = machine();
        int v = 0;
        ASSERT_EQ(evaluate_bool(c, &v, &m), 0) << text;
        // Both expressions are true on machine(): Arch matches and LoadAvg is 1.25 in the first,
        // and "node01.cluster" is a member of the set in the second.
        EXPECT_EQ(v, 1) << text;
        EXPECT_STREQ(expr_name(c), "START");
        char *after = FormatExpression2(c);
        EXPECT_STREQ(after, before) << text;
        delete[] before;
        delete[] after;
        free_expr(c);
    }
}

// A set is one value token holding its members in order.
TEST(Expr, ASetIsOneToken) {
    Scanned s("REQUIREMENTS = (Machine == {\"node00\" \"node01.cluster\" \"x\"} )");
    ASSERT_NE(s.e, nullptr);
    // The four tokens are Machine, the set, == and the end token. The number of members does not
    // change this count.
    ASSERT_EQ(s.e->ntokens, 4);
    const ExprToken &set = s.e->tokens[1];
    EXPECT_EQ(set.type, EXPR_SET);
    // `ival` holds the number of members, and `text` holds them one after another, each closed by
    // a zero byte: 7 + 15 + 2 = 24 bytes. The comparison below passes that length explicitly,
    // since a plain C string would end after "node00".
    EXPECT_EQ(set.ival, 3);
    EXPECT_EQ(std::string(set.text, 24), std::string("node00\0node01.cluster\0x\0", 24));
    EXPECT_STREQ(expr_token_text(set).chars(), "{\"node00\" \"node01.cluster\" \"x\"}");
}

TEST(Expr, LargeExpressionsBeyondTheInlineStack) {
    // 40 names and a deep right-nested sum exceed the evaluator's inline
    // stack and name slots.
    std::string text = "X = ";
    // Each round leaves one Cpus waiting for its right-hand side. By the time the 0 is reached, 41
    // values are pending and not one addition has been done, which takes the depth past 32. The
    // sum is 40 times 8, or 320.
    for (int i = 0; i < 40; ++i) text += "(Cpus + ";
    text += "0";
    text += std::string(40, ')');
    Scanned e(text.c_str());
    ASSERT_NE(e.e, nullptr);
    EXPECT_GT(e.e->max_depth, 32);
    TableResolver m = machine();
    int v = 0;
    ASSERT_EQ(evaluate_int(e.e, &v, &m), 0);
    EXPECT_EQ(v, 40 * 8);
}

TEST(Expr, ConcurrentEvaluationOfOneExpression) {
    Scanned e("MACHPRIO = 0 - (LoadAvg) + Cpus * 2");
    ASSERT_NE(e.e, nullptr);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the vector needs no lock. The main thread reads
    // the counts only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The threads share only the scanned expression. Each has its own resolver, as
            // lookup() raises a plain counter, and its own values, so a mix-up between threads
            // changes the result.
            TableResolver r;
            r.set_float("LoadAvg", double(t)).set_int("Cpus", t);
            for (int k = 0; k < 2000; ++k) {
                float f = 0;
                // LoadAvg and Cpus are both t, so the result is -t + 2t = t; thread 3 expects -3 +
                // 6 = 3. Such small whole numbers are exact in a float, which makes the !=
                // comparison sound.
                if (evaluate_float(e.e, &f, &r) != 0 || f != float(-t + 2 * t)) ++failures[size_t(t)];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// Names resolved through objects of the object model (their field tables).
namespace {

// A context whose fields cover the kinds that an expression can meet: float, integer, string, both
// lists and an object pointer. Expressions use the names given in the field table below, so the
// member `load` is reached as LoadAvg.
class ExprTestMachine : public Context {
  public:
    CV_FIELDS(ExprTestMachine);
    double load = 0.75;
    int memory = 2048;
    string arch = "x86_64";
    Vector<string> features;
    Vector<int> pools;
    ExprTestMachine *self_ref = nullptr;  // an object field: known, no value
};

// Shares the name Memory with ExprTestMachine but holds 512 against 2048, so the value tells which
// context answered. QDate exists only here.
class ExprTestStep : public Context {
  public:
    CV_FIELDS(ExprTestStep);
    int memory = 512;
    long long qdate = 1000;
};

}  // namespace

CV_FIELD_TABLE(ExprTestMachine, Context, CV_FIELD(ExprTestMachine, load, CV_MACHINE_LOAD_AVERAGE, "LoadAvg"),
               CV_FIELD(ExprTestMachine, memory, CV_MACHINE_REAL_MEMORY, "Memory"),
               CV_FIELD(ExprTestMachine, arch, CV_MACHINE_ARCHITECTURE, "Arch"),
               CV_FIELD(ExprTestMachine, features, CV_MACHINE_FEATURE_LIST, "Feature"),
               CV_FIELD(ExprTestMachine, pools, CV_MACHINE_POOL_LIST, "Pool"),
               CV_FIELD(ExprTestMachine, self_ref, CV_MACHINE_STEP_LIST, "Self"))

CV_FIELD_TABLE(ExprTestStep, Context, CV_FIELD(ExprTestStep, memory, CV_SV_IMAGE_SIZE, "Memory"),
               CV_FIELD(ExprTestStep, qdate, CV_SV_START_DATE, "QDate"))

TEST(Expr, NamesResolveThroughContextsInOrder) {
    ExprTestMachine m;
    // The lists start empty and are filled before any evaluation, because the Feature and Pool
    // rows below need members to match.
    m.features.insert(string("gpfs"));
    m.features.insert(string("BigMem"));
    m.pools.insert(3);
    ExprTestStep s;
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"START = loadavg < 1.0 && ARCH == \"X86_64\"", 1},
        {"R = Memory == 2048", 1},  // the machine's, asked first
        {"R = QDate == 1000", 1},   // only the step has it
        {"R = Feature == \"bigmem\" && Pool == 3", 1},
        {"R = Feature == \"ssd\"", 0},
        {"R = Self == 1", UNDECIDED},
        {"R = Unknown == 1", UNDECIDED},
    };
    for (const auto &c : cases) {
        Scanned e(c.text);
        ASSERT_NE(e.e, nullptr) << c.text;
        int r = 42;
        // The contexts are asked from left to right, and the null fills the third place. As with
        // the table resolvers, an undecided row must leave the 42 untouched.
        int rc = evaluate_bool(e.e, &r, &m, &s, nullptr);
        if (c.expected == UNDECIDED) {
            EXPECT_LT(rc, 0) << c.text;
            EXPECT_EQ(r, 42) << c.text;
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(r, c.expected) << c.text;
        }
    }
    // The step first: its Memory now.
    Scanned mem("X = Memory");
    int v = 0;
    ASSERT_EQ(evaluate_int(mem.e, &v, &s, &m, nullptr), 0);
    EXPECT_EQ(v, 512);
    // MACHPRIO over a machine, with its load average as the negotiator sets it.
    Scanned prio("MACHPRIO = 0 - (LoadAvg)");
    // The load changes after the expression was scanned, and the result still follows it: 0 - 2.5
    // = -2.5. Field values are read at evaluation, so one scanned expression can serve changing
    // objects.
    m.load = 2.5;
    float f = 0;
    ASSERT_EQ(evaluate_float(prio.e, &f, &m, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(f, -2.5f);
    Scanned sys("SYSPRIO = 0 - QDate");
    ASSERT_EQ(evaluate_int(sys.e, &v, &s, nullptr, nullptr), 0);
    EXPECT_EQ(v, -1000);
}
