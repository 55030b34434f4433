// The job builder's checks and conversions behind its dialogs: the task
// geometry and its editor, the requirement expressions the builder can take
// apart, the resources statement both ways, and the network statement with
// the requirements adapter's conversion.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"

// Checks and converts the texts behind the job builder's dialogs, between what a user or job
// command file says and what the cmdSet functions store. The compose functions turn dialog rows
// into a statement, and build_restore_resources goes the other way for resources. For
// requirements, display_requirements judges whether an expression can be shown, and
// build_parse_requirements walks its postfix tokens with a stack, from which take_clause receives
// the clauses. An adapter clause of a requirement goes on to build_adapter_to_network. The
// accumulators are shared between clauses and cleared at the start of a parse.
void (*bld_part_shown)(int mode, const char *keyword, const char *value) = nullptr;
// Both hooks start as null and are tested before use, so values can be stored with no dialog to
// show them. build_set_network is stricter: asked to show a statement while its hook is null, it
// drops the whole statement.
void (*bld_network_shown)(int protocol, const char *what, const char *value) = nullptr;

namespace {

// The cast matters because isspace is undefined for a negative char other than EOF.
bool blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// An unsigned integer that fits an int: true with its value.
bool task_id(const std::string &word, int *value) {
    // Digits only, so a sign, a blank or a decimal point is refused before strtoll sees it.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long long n = strtoll(word.c_str(), nullptr, 10);
    // strtoll tells an overflow apart from a true maximum only through errno, hence the reset
    // before the call. "2147483648" fits a long long but fails the INT_MAX test. On failure *value
    // is left as it was.
    if (errno == ERANGE || n > INT_MAX) return false;
    *value = int(n);
    return true;
}

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// ---------------------------------------------------------------- task geometry

int bld_geometry_problem(const char *text, std::string *message) {
    const std::string s = text ? text : "";
    int number = 0;
    // CV_CAT supplies the first three arguments, and its message number doubles as the error code.
    // The catalog text is used as the format, so a translation must take the same arguments as the
    // default. vsnprintf cuts a longer message to 511 characters.
    auto fail = [&](int set, int n, const char *def, ...) {
        const char *fmt = xcorv_catgets(catd, set, n, def);
        va_list ap;
        va_start(ap, def);
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        *message = buf;
        number = n;
        return n;
    };
    if (s.empty()) return 0;
    size_t open = s.find_first_not_of(" \t\n");
    if (open == std::string::npos)
        return fail(CV_CAT(33, 246, "2539-166 For Task Geometry, task ID(s) have to be specified."));
    if (s[open] != '{')
        return fail(CV_CAT(33, 247, "2539-167 For Task Geometry, the expression must start with a \"{\"."));
    size_t close = s.find('}', open);
    if (close == std::string::npos)
        return fail(CV_CAT(33, 248, "2539-168 For Task Geometry, the expression must end with a \"}\"."));
    if (s.find_first_not_of(" \t\n", close + 1) != std::string::npos)
        return fail(CV_CAT(33, 249, "2539-169 For Task Geometry, extra character(s) are found after \"}\"."));
    int depth = 0, nodes = 0, ids = 0;
    for (size_t i = open + 1; i < close; ++i) {
        char c = s[i];
        if (c == '(') {
            if (depth > 0)
                return fail(
                    CV_CAT(33, 250, "2539-170 For Task Geometry, left parenthesis cannot be nested."));
            depth = 1;
            ++nodes;
        } else if (c == ',' || c == ')') {
            if (depth == 0)
                return fail(CV_CAT(
                    33, 251,
                    "2539-171 For Task Geometry, expected \"(\", but another character is encountered."));
            // An ID is counted at the comma or parenthesis that ends it, so (0,1) counts 2. An
            // empty pair () counts 1 here and is refused in the second pass, where its word turns
            // out empty.
            ++ids;
            if (c == ')') depth = 0;
        }
    }
    if (depth > 0)
        return fail(CV_CAT(
            33, 252, "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."));
    if (nodes == 0 || ids == 0)
        return fail(CV_CAT(
            33, 253, "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."));
    // The IDs met: a set, whatever their size.
    std::set<int> seen;
    size_t i = open + 1;
    for (int node = 0; node < nodes; ++node) {
        while (i < close && blank(s[i])) ++i;
        // The first pass ignores other characters outside the parentheses, so a stray one before a
        // node, as in {x(0)}, is caught here.
        if (i >= close || s[i] != '(')
            return fail(CV_CAT(
                33, 253, "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."));
        ++i;
        for (;;) {
            // The first pass showed that each "(" is closed before the brace, so a delimiter is
            // found and end cannot be npos.
            size_t end = s.find_first_of(",)", i);
            std::string word = trimmed(s.substr(i, end - i));
            if (word.empty())
                return fail(CV_CAT(
                    33, 254,
                    "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses "
                    "is not valid."));
            int id = 0;
            if (!task_id(word, &id))
                return fail(
                    CV_CAT(33, 255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."));
            // With ids entries in all, each below ids and none repeated, the set must be exactly 0
            // to ids - 1. For {(0,3)} ids is 2 and 3 fails here; {(0,0)} passes this test and
            // fails as a duplicate.
            if (id >= ids)
                return fail(
                    CV_CAT(33, 256,
                           "2539-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete."),
                    id);
            if (!seen.insert(id).second)
                return fail(CV_CAT(33, 257, "2539-177 For Task Geometry, duplicate task IDs are specified."));
            i = end + 1;
            if (s[end] == ')') break;
        }
    }
    // The closing brace is itself not blank, so the search ends there at the latest; a smaller
    // position means something stands after the last node.
    if (s.find_first_not_of(" \t\n", i) < close)
        return fail(CV_CAT(
            33, 258, "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."));
    return number;
}

// Returns 0 for a good or empty geometry and -1 otherwise. With quiet set the caller learns only
// the result: no dialog appears and found_errors is not touched.
int build_check_geometry(BuilderProc *, const char *text, int quiet) {
    std::string message;
    if (bld_geometry_problem(text, &message) == 0) return 0;
    if (!quiet) {
        bld_ui.dialog(0, "nodes", "error", message.c_str(), 205);
        found_errors = 1;
    }
    return -1;
}

// Builds the geometry from one row per node, split at blanks, tabs and commas: rows "0 1" and "2"
// give {(0,1)(2)}. Returns 0, or the number of the message put in *message. *geometry is written
// only on success. An empty list of rows gives {}, which bld_geometry_problem would refuse.
int bld_compose_geometry(const std::vector<std::string> &rows, std::string *geometry, std::string *message) {
    std::set<int> seen;
    std::string text = "{";
    int largest = -1;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string &row = rows[r];
        int node = int(r) + 1;
        // A row that does hold a digit yields at least one word, so past this test a node either
        // gets an ID or fails; an empty () is not written.
        if (row.find_first_of("0123456789") == std::string::npos) {
            *message = bld_cat_text(CV_CAT(33, 243, "2539-163 A task ID is needed for Node %1$d."), node);
            return 243;
        }
        text += "(";
        bool first = true;
        size_t i = 0;
        while (i < row.size()) {
            size_t b = row.find_first_not_of(" \t,", i);
            if (b == std::string::npos) break;
            size_t e = row.find_first_of(" \t,", b);
            if (e == std::string::npos) e = row.size();
            std::string word = row.substr(b, e - b);
            i = e;
            int id = 0;
            if (!task_id(word, &id)) {
                *message = bld_cat_text(
                    CV_CAT(33, 255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."));
                return 255;
            }
            // The set spans all rows, so an ID repeated on another node is refused just like one
            // repeated in the same row.
            if (!seen.insert(id).second) {
                *message = bld_cat_text(CV_CAT(33, 244, "2539-164 Task ID %1$d on Node %2$d is a duplicate."),
                                        id, node);
                return 244;
            }
            largest = std::max(largest, id);
            text += (first ? "" : ",") + std::to_string(id);
            first = false;
        }
        text += ")";
    }
    text += "}";
    // Distinct IDs from 0 to largest number exactly largest + 1, so a smaller set means gaps. Rows
    // "0 1" and "3" hold 3 IDs against an expected 4, and 2 is listed as missing. The casts to
    // long keep an ID of INT_MAX from overflowing an int in the sum.
    if (long(seen.size()) != long(largest) + 1) {
        // At most the first 100 missing IDs, then "...".
        std::string missing;
        int listed = 0;
        // The largest ID was given, so the search can stop just below it.
        for (int id = 0; id < largest; ++id) {
            if (seen.count(id)) continue;
            if (listed == 100) {
                missing += "...";
                break;
            }
            missing += std::to_string(id) + " ";
            ++listed;
        }
        *message = bld_cat_text(
            CV_CAT(33, 245, "2539-165 These task IDs are missing from the specified range: %1$s"),
            missing.c_str());
        return 245;
    }
    *geometry = text;
    return 0;
}

// ---------------------------------------------------------------- requirement expressions

namespace {

// A keyword's place in this table is both the code its ExprElem carries and the index of its
// accumulator. A keyword added here also needs a row in parts, or take_clause passes over it;
// adapter is the exception, with a branch of its own.
const char *const known_keywords[] = {
    "adapter",    "arch",    "connectivity", "disk",  "feature", "largepagememory",
    "cv_version", "machine", "memory",       "opsys", "pool",    "totalmemory"};

// display_requirements wants >= for these keywords and == for the others, pool and cv_version
// among them.
bool numeric_keyword(const std::string &k) {
    return k == "connectivity" || k == "disk" || k == "largepagememory" || k == "memory" ||
           k == "totalmemory";
}

bool is_op(const ExprToken &t, int op) { return t.type == EXPR_OPERATOR && t.op == op; }

}  // namespace

// Expects text already in lower case, as the comparison is exact. The result points into the
// static table and must not be freed; null input gives null.
const char *bld_known_keyword(const char *lowered) {
    for (const char *k : known_keywords)
        if (lowered && strcmp(k, lowered) == 0) return k;
    return nullptr;
}

// Returns 0 when the builder can show the expression, 16 for an unknown keyword, and 4 for null or
// another shape it cannot show. Tokens are in postfix order, so a clause is a name, its value and
// then the relation: Memory >= 64 && Disk >= 5 arrives as Memory 64 >= Disk 5 >= &&.
int display_requirements(const EXPR *expr) {
    if (!expr) return 4;
    std::set<std::string> met;
    int n = expr->ntokens;
    for (int i = 0; i < n; ++i) {
        const ExprToken &t = expr->tokens[i];
        // Only && may join clauses. Another operator met at this place, such as ||, is not a name
        // and ends with 4 on the next line.
        if (t.type == EXPR_END || is_op(t, EXPR_OP_AND)) continue;
        if (t.type != EXPR_NAME) return 4;
        std::string k = lower(t.text ? t.text : "");
        if (!bld_known_keyword(k.c_str())) return 16;
        int result = 0;
        // A keyword may appear once only. The result is held back until after the adapter count,
        // so a repeated adapter still raises found_adapter.
        if (!met.insert(k).second) result = 4;
        if (k == "adapter") ++found_adapter;
        if (i + 2 >= n) return 4;
        const ExprToken &rel = expr->tokens[i + 2];
        if (!is_op(rel, numeric_keyword(k) ? EXPR_OP_GE : EXPR_OP_EQ)) result = 4;
        if (result) return result;
        // Passes over the value and the relation; the loop's own step then reaches the token after
        // the clause.
        i += 2;
    }
    return 0;
}

// Works in place and ends a non-empty result with one blank, so that lists can be joined: {"a"
// "b"} becomes a b and a blank. A text with nothing to drop needs one spare byte for that blank.
// The texts from accumulate begin with a brace, and losing it frees the byte.
char *build_strip_set(char *text) {
    for (char *p = text; *p; ++p)
        if (*p == '{' || *p == '}' || *p == '"') *p = ' ';
    char *r = text, *w = text;
    while (*r == ' ') ++r;
    // The write position never passes the read position, since a run of blanks shrinks to one and
    // other characters are copied one for one.
    while (*r) {
        if (*r == ' ') {
            while (*r == ' ') ++r;
            *w++ = ' ';
            continue;
        }
        *w++ = *r++;
    }
    if (w > text && w[-1] != ' ') *w++ = ' ';
    *w = '\0';
    return text;
}

namespace {

// take_clause calls req in mode 1 and prf in the modes other than 1 and 2. Keywords marked
// accumulates gather their values over several clauses; of the rest only pool does so, by its own
// branch.
struct Part {
    const char *keyword;
    BldTextSetter req, prf;
    bool accumulates;
};
const Part parts[] = {
    {"arch", cmdSetReqArchitecture, cmdSetPrfArchitecture, true},
    {"opsys", cmdSetReqOpSys, cmdSetPrfOpSys, true},
    {"machine", cmdSetReqMachine, cmdSetPrfMachine, true},
    {"feature", cmdSetReqFeature, cmdSetPrfFeature, true},
    {"memory", cmdSetReqMemory, cmdSetPrfMemory, false},
    {"disk", cmdSetReqDisk, cmdSetPrfDisk, false},
    {"pool", cmdSetReqPool, cmdSetPrfPool, false},
    {"largepagememory", cmdSetReqLargeMemory, cmdSetPrfLargeMemory, false},
    {"totalmemory", cmdSetReqTotalMemory, cmdSetPrfTotalMemory, false},
    {"connectivity", cmdSetReqConnectivity, cmdSetPrfConnectivity, false},
    {"cv_version", cmdSetReqCV_Version, cmdSetPrfCV_Version, false},
};

// The accumulators of the keywords that may come more than once in one
// expression (by their place in known_keywords); they grow as needed.
std::string accumulators[sizeof known_keywords / sizeof known_keywords[0]];

// A keyword's value appended to its accumulator: a set as its list of
// words, another value followed by `after`.
void accumulate(std::string &acc, const std::string &value, const char *after) {
    if (!value.empty() && value[0] == '{') {
        // build_strip_set changes its argument and expects a final NUL, so it gets a writable
        // copy.
        std::vector<char> buf(value.begin(), value.end());
        buf.push_back('\0');
        acc += build_strip_set(buf.data());
    } else {
        acc += value + after;
    }
}

// What one clause of a known keyword does to the step (and the dialog's
// field when `show`).
void take_clause(int keyword, const ExprElem &right, int mode, int show) {
    const std::string k = known_keywords[keyword];
    const std::string value = right.text.chars();
    if (k == "adapter") {
        std::string &a = accumulators[keyword];
        accumulate(a, value, "");
        // Mode 2 only gathers the adapter text: it neither warns nor converts.
        if (mode == 0)
            bld_ui.dialog(
                0, nullptr, "error",
                bld_cat_text(CV_CAT(34, 209, "2539-130 Adapter preference is not supported.  It is ignored."))
                    .c_str(),
                194);
        else if (mode == 1)
            build_adapter_to_network(a.c_str());
        return;
    }
    for (const Part &p : parts) {
        if (k != p.keyword) continue;
        if (mode == 2) {
            if (k == "memory") {
                if (show && bld_part_shown) bld_part_shown(2, "memory", value.c_str());
                cmdSetVQReqMemory(value.c_str());
            }
            return;
        }
        std::string shown_value = value;
        if (p.accumulates) {
            std::string &a = accumulators[keyword];
            accumulate(a, value, " ");
            // The setter is called with the list so far on each clause, so the last call carries
            // the full one: machine clauses a and b send "a " and then "a b ".
            shown_value = a;
        } else if (k == "pool") {
            // The writer puts a list of pools as one clause a pool: they
            // come back as the list, blank-separated.
            std::string &a = accumulators[keyword];
            // Pools 3 and 5 send "3" and then "3 5", with no blank at the end, unlike accumulate.
            a += (a.empty() ? "" : " ") + value;
            shown_value = a;
        }
        // build_parse_requirements gives a value its negated token type as code, so an unquoted
        // number is recognised here. The return comes before the setter, so nothing is stored.
        if (k == "cv_version" && show && (right.code == -EXPR_INTEGER || right.code == -EXPR_FLOAT)) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 239,
                                 "2539-160 The value for CV_Version is not valid because it must be "
                                 "quoted in the input file.  It is ignored.\n"));
            return;
        }
        if (show && bld_part_shown) bld_part_shown(mode, p.keyword, shown_value.c_str());
        (mode == 1 ? p.req : p.prf)(shown_value.c_str());
        return;
    }
}

}  // namespace

// Handles one operator of the postfix walk: takes the right operand and then the left off the
// stack, hands a keyword's clause to take_clause, and pushes the joined text back as one operand.
// A null stack only clears the accumulators. The result is null in that case and when operands are
// lacking. Otherwise it points into the element now on the stack and is good only as long as that
// element lives.
const char *build_CreateSubExpr(const char *op, ExprStack *stack, int mode, int show) {
    if (!stack) {
        for (std::string &a : accumulators) a.clear();
        return nullptr;
    }
    ExprElem *right = parse_Pop(stack);
    ExprElem *left = parse_Pop(stack);
    if (!right || !left) {
        delete right;
        delete left;
        return nullptr;
    }
    // Codes from 0 up are places in known_keywords. Other operands carry negated token types, so
    // this test needs those types to be above 0.
    if (left->code >= 0) take_clause(left->code, *right, mode, show);
    right->text = string(("(" + std::string(left->text.chars()) + " " + (op ? op : "") + " " +
                          std::string(right->text.chars()) + ")")
                             .c_str());
    // The joined operand no longer counts as a keyword, so an && over two finished clauses does
    // not send either of them to take_clause again.
    right->code = -EXPR_OPERATOR;
    delete left;
    parse_Push(stack, right);
    return right->text.chars();
}

// Trace of Memory >= 64 in mode 1: the name is pushed with code 8, its place in known_keywords,
// then the number. The >= takes both off, take_clause passes the value to cmdSetReqMemory, and one
// joined operand stays on the stack.
void build_parse_requirements(const EXPR *expr, int mode, int show) {
    if (!expr) return;
    // Without this reset, lists gathered from an earlier expression would run on into this one.
    build_CreateSubExpr(nullptr, nullptr, mode, show);
    ExprStack stack;
    for (int i = 0; i < expr->ntokens; ++i) {
        const ExprToken &t = expr->tokens[i];
        if (t.type == EXPR_END) continue;
        if (t.type == EXPR_OPERATOR) {
            // An operator with fewer than two operands ends the walk. Clauses already handled stay
            // stored.
            if (!build_CreateSubExpr(parse_display_elem(t).chars(), &stack, mode, show)) break;
            continue;
        }
        // A string is taken as its contents; every other operand as shown.
        ExprElem *e = new ExprElem{
            t.type == EXPR_STRING ? string(t.text ? t.text : "") : parse_display_elem(t), -t.type};
        if (t.type == EXPR_NAME) {
            std::string k = lower(e->text.chars());
            // A name that is not in the table keeps -1, so its clause joins the text but stores
            // nothing.
            e->code = -1;
            for (size_t j = 0; j < sizeof known_keywords / sizeof known_keywords[0]; ++j)
                if (k == known_keywords[j]) e->code = int(j);
        }
        parse_Push(&stack, e);
    }
    // Frees what is left: the joined expression after a full walk, or the pending operands after a
    // break.
    parse_FreeStack(&stack);
}

// ---------------------------------------------------------------- resources

namespace {

bool memory_resource(const std::string &name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

// A unit of the unit reader: none, or one of these.
bool unit_ok(const std::string &u) {
    static const char *units[] = {"b",  "w",  "kb", "kw", "mb", "mw", "gb",
                                  "gw", "tb", "tw", "pb", "pw", "eb", "ew"};
    std::string l = lower(u);
    for (const char *x : units)
        if (l == x) return true;
    return false;
}

// A letter must come first; after it digits, underscore, point and hyphen are allowed too. A "*"
// is refused, so a name must be written without the mark that bld_compose_resources cuts off.
bool valid_resource_name(const std::string &name) {
    if (name.empty() || !isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

}  // namespace

// Writes each filled row as name(value) and a blank; blank rows are left out, and with none filled
// the statement is empty. Example: ConsumableMemory with "64 MB" gives ConsumableMemory(64mb).
// Returns 0, or -1 at the first bad row with the reason in *message and *statement unchanged.
int bld_compose_resources(const std::vector<std::pair<std::string, std::string>> &rows,
                          std::string *statement, std::string *message) {
    std::string out;
    for (const auto &row : rows) {
        std::string name = row.first;
        size_t b = row.second.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        std::string text = row.second.substr(b);
        // A "*" at the end of a row's name is a mark of the dialog row, not part of the name
        // written to the statement.
        std::string bare = !name.empty() && name.back() == '*' ? name.substr(0, name.size() - 1) : name;
        out += bare + "(";
        if (memory_resource(name)) {
            // The number ends at the first blank or letter, so "64 MB" splits into 64 and MB.
            // "6.4" and "-5" keep their point and sign and fail the digit test.
            size_t e = 0;
            while (e < text.size() && !blank(text[e]) && !isalpha(static_cast<unsigned char>(text[e]))) ++e;
            std::string number = text.substr(0, e);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
                *message =
                    bld_cat_text(CV_CAT(33, 270,
                                        "2539-190 The value %1$s in the input field for %2$s does not start "
                                        "with an integer."),
                                 text.c_str(), bare.c_str());
                return -1;
            }
            // A number too long for strtoll is capped at its maximum, passes this test and is
            // written out as typed.
            if (strtoll(number.c_str(), nullptr, 10) < 1) {
                *message =
                    bld_cat_text(CV_CAT(33, 266,
                                        "2539-186 The resource requirement %1$s must have a value greater "
                                        "than zero."),
                                 bare.c_str());
                return -1;
            }
            std::string unit = trimmed(text.substr(e));
            if (!unit.empty() && !unit_ok(unit)) {
                *message = bld_cat_text(
                    CV_CAT(33, 269, "2539-189 Unexpected value %1$s is found in input field for %2$s."),
                    unit.c_str(), bare.c_str());
                return -1;
            }
            // The unit is joined to the digits because build_restore_resources reads one only
            // there. Without a unit a blank is written instead, giving "(64 )", and the reader
            // skips it.
            out += number + (unit.empty() ? " " : lower(unit));
        } else if (strcasecmp(name.c_str(), "ConsumableCpus") == 0) {
            long long n = strtoll(text.c_str(), nullptr, 10);
            // With consumable_cpus_mode at 0 a count of zero is allowed; any other mode needs at
            // least 1.
            if (config_info.consumable_cpus_mode != 0 && n < 1) {
                *message =
                    bld_cat_text(CV_CAT(33, 266,
                                        "2539-186 The resource requirement %1$s must have a value greater "
                                        "than zero."),
                                 bare.c_str());
                return -1;
            }
            if (config_info.consumable_cpus_mode == 0 && n < 0) {
                *message =
                    bld_cat_text(CV_CAT(33, 304,
                                        "2539-121 The resource requirement %1$s must have a value greater "
                                        "than or equal to zero."),
                                 bare.c_str());
                return -1;
            }
            out += text;
        } else {
            out += text;
        }
        out += ") ";
    }
    *statement = out;
    return 0;
}

// Reads a statement of name(value) entries into *values, whose places match
// builder_info.resource_names; resources not mentioned stay empty. Returns 0 at the end of the
// text, also for null or empty text. A syntax error is logged and returns -1, while the values
// read before it remain in *values.
int build_restore_resources(const char *statement, std::vector<std::string> *values) {
    values->assign(size_t(builder_info.resource_count), "");
    std::string s = statement ? statement : "";
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && blank(s[i])) ++i;
    };
    for (;;) {
        skip();
        if (i >= s.size()) return 0;
        if (!isalpha(static_cast<unsigned char>(s[i]))) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 271, "2539-191 Syntax error in resource requirement: %1$s.\n"),
                          s.c_str() + i);
            return -1;
        }
        size_t e = s.find_first_of(" \t(", i);
        if (e == std::string::npos) e = s.size();
        std::string name = s.substr(i, e - i);
        i = e;
        skip();
        if (!valid_resource_name(name)) {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 287, "2539-200 The string \"%1$s\" is not a valid consumable resource name.\n"),
                name.c_str());
            return -1;
        }
        // Blanks are already skipped, so the value has to begin here with "(" or a digit. In "foo
        // bar" the b stops the parse.
        if (i >= s.size() || !(blank(s[i]) || isdigit(static_cast<unsigned char>(s[i])) || s[i] == '(')) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 264, "2539-184 The resource requirement %1$s does not have a value.\n"),
                          name.c_str());
            return -1;
        }
        while (i < s.size() && (s[i] == '(' || blank(s[i]))) ++i;
        // The loop above passes over opening parentheses and blanks alike, so "foo 5)" reads the
        // same as "foo(5)". What follows must be a digit, which also refuses a negative value.
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 265,
                       "2539-185 The resource requirement %1$s does not have a valid value: %2$s.\n"),
                name.c_str(), "()");
            return -1;
        }
        size_t d = i;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        std::string value = s.substr(d, i - d);
        long long n = strtoll(value.c_str(), nullptr, 10);
        bool cpus = strcasecmp(name.c_str(), "ConsumableCpus") == 0;
        if ((memory_resource(name) || (cpus && config_info.consumable_cpus_mode != 0)) && n < 1) {
            // The dialog's text, logged as one line.
            xcorv_dprintf(D_ALWAYS, "%s\n",
                          bld_cat_text(CV_CAT(33, 266,
                                              "2539-186 The resource requirement %1$s must have a value "
                                              "greater than zero."),
                                       name.c_str())
                              .c_str());
            return -1;
        }
        // Only the two memory resources may carry a unit, and it must touch the number: (64mb)
        // gives 64mb, while (64 mb) stops at the m, where ")" is required. For another resource
        // (5mb) fails in the same way.
        if (memory_resource(name)) {
            size_t u = i;
            while (i < s.size() && !blank(s[i]) && !isdigit(static_cast<unsigned char>(s[i])) && s[i] != ')')
                ++i;
            value += lower(s.substr(u, i - u));
        }
        skip();
        if (i >= s.size() || s[i] != ')') {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 267,
                       "2539-187 The value of the resource requirement %1$s is not followed by a \")\".\n"),
                name.c_str());
            return -1;
        }
        ++i;
        int at = -1;
        // Names are compared without regard to case. If a resource is given twice, the later value
        // replaces the earlier; an unknown one is logged and the parse goes on with the next
        // entry.
        for (int r = 0; r < builder_info.resource_count; ++r)
            if (strcasecmp(builder_info.resource_names[r], name.c_str()) == 0) at = r;
        if (at < 0)
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n"),
                name.c_str());
        else
            (*values)[size_t(at)] = value;
    }
}

// ---------------------------------------------------------------- networks

void build_set_network(int protocol, const char *value, const char *file, int show) {
    const char *pname = protocol == 0 ? "MPI" : "KEMU";
    std::string v = lower(value ? value : "");
    std::vector<std::string> items;
    size_t i = 0;
    for (;;) {
        size_t c = v.find(',', i);
        items.push_back(v.substr(i, c == std::string::npos ? std::string::npos : c - i));
        if (c == std::string::npos) break;
        i = c + 1;
    }
    // The split yields at least one item even for a null or empty value, so items[0] exists.
    std::string type = trimmed(items[0]);
    if (show) {
        if (!bld_network_shown) {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 219, "2539-140  Problem setting network.%1$s from %2$s. It is ignored.\n"), pname,
                file ? file : "");
            return;
        }
        bld_network_shown(protocol, "type", type.c_str());
        bld_network_shown(protocol, "protocol", "on");
    }
    bool configured = false;
    for (int a = 0; a < builder_info.adapter_count; ++a)
        if (type == builder_info.adapters[a]) configured = true;
    // Only a warning: a type that is not configured is still stored below.
    if (show && !configured)
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 220,
                             "2539-141 %1$s is not a configured adapter name or network type. Verify the "
                             "network statement before submitting the job.\n"),
                      type.c_str());
    cmdSetNet(pname);
    (protocol == 0 ? cmdSetMPINetType : cmdSetKEMUNetType)(type.c_str());
    // The name is built from the protocol, such as *KEMU_US, and the same text goes to the dialog
    // and to the setter.
    auto toggle = [&](const char *suffix, void (*setter)(const char *)) {
        std::string name = std::string("*") + pname + "_" + suffix;
        if (show && bld_network_shown) bld_network_shown(protocol, "toggle", name.c_str());
        setter(name.c_str());
    };
    int used = 0;
    // At most four options are read. Blank items do not count towards the four, but unrecognised
    // ones do.
    for (size_t k = 1; k < items.size() && used < 4; ++k) {
        std::string item = items[k];
        size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        item = item.substr(b);
        ++used;
        auto starts = [&](const char *w) { return item.compare(0, strlen(w), w) == 0; };
        // The words are compared as prefixes, so blanks after an option do no harm. not_shared and
        // shared cannot be mixed up, because the comparison begins at the first letter.
        static const struct {
            const char *word, *toggle;
            void (*setter)(const char *);
        } options[] = {{"not_shared", "Not_Shared", cmdSetNetUsage},
                       {"shared", "Shared", cmdSetNetUsage},
                       {"us", "US", cmdSetNetMode},
                       {"ip", "IP", cmdSetNetMode},
                       {"low", "Low", cmdSetNetSClass},
                       {"average", "Average", cmdSetNetSClass},
                       {"high", "High", cmdSetNetSClass}};
        bool done = false;
        for (const auto &o : options)
            if (!done && starts(o.word)) {
                toggle(o.toggle, o.setter);
                done = true;
            }
        if (done) continue;
        if (starts("rcxtblocks") || starts("instances")) {
            bool rcxt = starts("rcxtblocks");
            size_t eq = item.find('=');
            // An rcxtblocks or instances item without "=" is dropped with no message.
            if (eq == std::string::npos) continue;
            std::string val = trimmed(item.substr(eq + 1));
            // rcxtblocks may be 0 or more; instances must be at least 1 or the word max. A refused
            // value is emptied, and the empty text still goes to the dialog and the setter.
            if (rcxt && strtol(val.c_str(), nullptr, 10) < 0) {
                xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                              CV_CAT(33, 320, "2539-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n"),
                              val.c_str());
                val.clear();
            } else if (!rcxt && strcasecmp(val.c_str(), "max") != 0 && strtol(val.c_str(), nullptr, 10) < 1) {
                xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                              CV_CAT(33, 302, "2539-108 Instances, %1$s, is not valid.  It is ignored.\n"),
                              val.c_str());
                val.clear();
            }
            if (show && bld_network_shown)
                bld_network_shown(protocol, rcxt ? "rcxtblocks" : "instances", val.c_str());
            if (rcxt)
                (protocol == 0 ? cmdSetMpiRcxtBlocks : cmdSetKemuRcxtBlocks)(val.c_str());
            else
                (protocol == 0 ? cmdSetMpiInstances : cmdSetKemuInstances)(val.c_str());
        } else {
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 276,
                       "2539-142  %1$s is not a valid adapter usage, mode, level, or instance. It is "
                       "ignored.\n"),
                item.c_str());
        }
    }
}

// Matches by prefix and without regard to case, so "Ethernet" gives en0. The two empty-looking
// results differ: "" means a known adapter with no device of its own (ztl_user), null means an
// unknown or null adapter.
const char *bld_adapter_device(const char *adapter) {
    static const struct {
        const char *prefix, *device;
    } map[] = {{"ztl_user", ""}, {"ztl_ip", "tgw0"},   {"ethernet", "en0"},
               {"fddi", "fi0"},  {"tokenring", "tr0"}, {"fcs", "fcs0"}};
    for (const auto &m : map)
        if (adapter && strncasecmp(adapter, m.prefix, strlen(m.prefix)) == 0) return m.device;
    return nullptr;
}

// Turns the adapter of a requirements line into an MPI network statement in IP mode. It gives up
// with a message when the step already has an MPI network, or when the adapter is unknown or its
// device not configured. For ztl_user it only sets flags. Example: "ethernet" with en0 configured
// stores type en0 and *MPI_IP.
void build_adapter_to_network(const char *adapter) {
    // Clears the count that display_requirements raised; only the ztl_user case below sets it
    // again.
    found_adapter = 0;
    BuilderProc *p = BuilderProcs;
    if (p && p->mpi_network) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 229,
                   "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there "
                   "is already a network keyword in the job cmd file.\n"),
            adapter);
        return;
    }
    const char *device = bld_adapter_device(adapter);
    if (!device) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 230,
                   "2539-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is "
                   "not recognized.\n"),
            adapter);
        return;
    }
    // There is no device to look up for ztl_user, so it leaves before the configured test, which
    // an empty name would be unlikely to pass.
    if (!*device) {
        found_adapter = 1;
        conv_ztl_user = 1;
        return;
    }
    bool configured = false;
    // The device, not the adapter's name from the requirements line, has to be among the
    // configured adapters.
    for (int a = 0; a < builder_info.adapter_count; ++a)
        if (strcmp(builder_info.adapters[a], device) == 0) configured = true;
    if (!configured) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 231,
                   "2539-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is "
                   "not configured.\n"),
            adapter);
        return;
    }
    if (bld_network_shown) {
        bld_network_shown(0, "type", device);
        bld_network_shown(0, "toggle", "*MPI_IP");
    }
    cmdSetNet("MPI");
    cmdSetMPINetType(device);
    cmdSetNetMode("*MPI_IP");
    conv_adapter = 1;
    // The notice is held back once a ztl_user adapter has been met, though the network is stored
    // and conv_adapter set all the same.
    if (!conv_ztl_user)
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 113,
                   "The information in the Network window is generated from the Adapter %1$s in the "
                   "\"Requirements\" line.\n"),
            adapter);
}
