// Configuration expressions: START, KILL, MACHPRIO, SYSPRIO, REQUIREMENTS ...
//
// `scan("NAME = expr")` parses a statement once into an EXPR: its name and
// the right-hand side as tokens in postfix order, ended by an EXPR_END token.
// The EXPR is immutable; any number of threads may evaluate it at once.
//
//   EXPR *e = scan("MACHPRIO = 0 - (LoadAvg)");
//   float prio;
//   if (evaluate_float(e, &prio, machine, 0, 0) < 0) ... undecidable ...
//   free_expr(e);
//
// Language (keywords, names and string equality ignore letter case):
//   literals   123  -7  1.5  2e3  "text" (\" and \\ escapes)  TRUE  FALSE
//   sets       {"a" "b"}: quoted strings or words, separated by blanks
//   names      [A-Za-z_][A-Za-z0-9_.]*, resolved at evaluation time
//   operators  by increasing precedence:
//                ||        &&        == !=        < <= > >=
//                + -       * / %     unary - + !  ( )
// Integers are 64-bit; an integer result that overflows becomes a float.
// Integer division truncates; division or modulo by zero is undecidable.
// Strings compare with each other only, without regard to case (== != and
// the orderings). A list value (a machine's features, pools, adapters ...)
// compared with == to a scalar tests membership, != tests non-membership;
// so does a set compared with a string (Machine == {"a" "b"}: the machine
// is a or b).
//
// Undecidable: an unknown name, a type mismatch (string with number, list
// or set with anything but == and != against a scalar), division by zero. It propagates, except that
// `false && x` is false and `true || x` is true whatever x is.
//
// Every evaluate_* answers 0 and stores the result when the expression is
// decided, or -1 and leaves the result untouched when it is not (a null
// expression is undecidable).
#ifndef CVAPI_CONFIG_EXPR_H
#define CVAPI_CONFIG_EXPR_H

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"

class Context;

// Token types of a parsed expression.
enum ExprTokenType {
    EXPR_END = 0,       // last token of every token list
    EXPR_NAME = 1,      // text: the name as written
    EXPR_INTEGER = 2,   // ival
    EXPR_FLOAT = 3,     // fval
    EXPR_STRING = 4,    // text: the contents, quotes and escapes removed
    EXPR_BOOLEAN = 5,   // ival 0 or 1 (TRUE, FALSE)
    EXPR_OPERATOR = 6,  // op
    EXPR_SET = 7,       // ival: the number of members; text: the members one
                        // after the other, each ended by a NUL
};

enum ExprOperator {
    EXPR_OP_NONE = 0,
    EXPR_OP_OR,     // ||
    EXPR_OP_AND,    // &&
    EXPR_OP_EQ,     // ==
    EXPR_OP_NE,     // !=
    EXPR_OP_LT,     // <
    EXPR_OP_LE,     // <=
    EXPR_OP_GT,     // >
    EXPR_OP_GE,     // >=
    EXPR_OP_PLUS,   // +
    EXPR_OP_MINUS,  // -
    EXPR_OP_MUL,    // *
    EXPR_OP_DIV,    // /
    EXPR_OP_MOD,    // %
    EXPR_OP_NEG,    // unary -
    EXPR_OP_POS,    // unary +
    EXPR_OP_NOT,    // !
    EXPR_OP_COUNT
};

struct ExprToken {
    int type;  // ExprTokenType
    int op;    // ExprOperator for EXPR_OPERATOR
    int64_t ival;
    double fval;
    const char *text;  // names and strings; owned by the EXPR
};

// A parsed statement. Allocated by scan, released by free_expr.
struct EXPR {
    char *name;         // left-hand side, as written
    int ntokens;        // including the EXPR_END token
    ExprToken *tokens;  // postfix order
    int max_depth;      // deepest evaluation stack
    int nnames;         // EXPR_NAME tokens
};

// Value of a name, filled by a resolver. Strings up to 23 characters and
// scalars need no heap; lists use the vectors.
class ExprValue {
  public:
    enum Kind { UNDEFINED = 0, INTEGER, FLOAT, STRING, INT_LIST, STRING_LIST };

    ExprValue() : _kind(UNDEFINED), _i(0), _f(0.0) {}

    void set_int(int64_t v) {
        _kind = INTEGER;
        _i = v;
    }
    void set_float(double v) {
        _kind = FLOAT;
        _f = v;
    }
    void set_string(const char *text) {
        _kind = STRING;
        _s = text;
    }
    // Starts an empty list; then append_* adds members.
    void set_int_list() {
        _kind = INT_LIST;
        _ints.clear();
    }
    void set_string_list() {
        _kind = STRING_LIST;
        _strs.clear();
    }
    void append_int(int64_t v) { _ints.push_back(v); }
    void append_string(const char *text) { _strs.push_back(string(text)); }
    void clear() { _kind = UNDEFINED; }

    Kind kind() const { return _kind; }
    int64_t int_value() const { return _i; }
    double float_value() const { return _f; }
    const char *string_value() const { return _s.chars(); }
    const std::vector<int64_t> &int_list() const { return _ints; }
    const std::vector<string> &string_list() const { return _strs; }

  private:
    Kind _kind;
    int64_t _i;
    double _f;
    string _s;
    std::vector<int64_t> _ints;
    std::vector<string> _strs;
};

// Where names get their values. `lookup` fills `value` and answers 1, or
// answers 0 when this resolver does not know the name (the next one is
// asked). Names are looked up as written; a resolver compares them without
// regard to case.
class ExprResolver {
  public:
    virtual ~ExprResolver() {}
    virtual int lookup(const char *name, ExprValue &value) const = 0;
};

// Names that an object of the object model answers with fetch(name) (field
// names ignore letter case): the value element it answers becomes the
// name's value; an object or the null element is known but undecidable.
class ContextResolver : public ExprResolver {
  public:
    explicit ContextResolver(Context *c) : _c(c) {}
    int lookup(const char *name, ExprValue &value) const override;

  private:
    Context *_c;
};

// Parses "NAME = expr". Answers a new EXPR, or null (logged under D_EXPR
// with the reason) when the text is not such a statement.
EXPR *scan(const char *text);
// Releases an EXPR; null is allowed.
void free_expr(EXPR *expr);
// Deep copy; null for null.
EXPR *copy_expr(const EXPR *expr);

// Names are resolved through r1, then r2, then r3 (nulls are skipped).
int evaluate_bool(const EXPR *expr, int *result, const ExprResolver *r1, const ExprResolver *r2 = nullptr,
                  const ExprResolver *r3 = nullptr);
int evaluate_int(const EXPR *expr, int *result, const ExprResolver *r1, const ExprResolver *r2 = nullptr,
                 const ExprResolver *r3 = nullptr);
int evaluate_int64(const EXPR *expr, int64_t *result, const ExprResolver *r1,
                   const ExprResolver *r2 = nullptr, const ExprResolver *r3 = nullptr);
int evaluate_float(const EXPR *expr, float *result, const ExprResolver *r1, const ExprResolver *r2 = nullptr,
                   const ExprResolver *r3 = nullptr);

// The same over objects of the object model, asked in order (the machine,
// the step, the job); nulls are skipped. A name resolves through the first
// context whose `fetch(name)` knows it.
int evaluate_bool(const EXPR *expr, int *result, Context *c1, Context *c2, Context *c3);
int evaluate_int(const EXPR *expr, int *result, Context *c1, Context *c2, Context *c3);
int evaluate_float(const EXPR *expr, float *result, Context *c1, Context *c2, Context *c3);

// Text of the right-hand side in infix form with the parentheses that the
// precedence needs ("0 - LoadAvg"). Heap text (new[]; free with delete[]),
// null for a null expression.
char *FormatExpression2(const EXPR *expr);
// The statement's name ("MACHPRIO"), or "" for null.
const char *expr_name(const EXPR *expr);
// Display text of one token ("&&", "LoadAvg", "\"x86_64\"", "1.5").
string expr_token_text(const ExprToken &token);

// A stack of text elements for walking a parsed expression's postfix
// tokens: operands are pushed, and each operator pops its two operands and
// pushes what it makes of them. The stack owns the elements it holds.
struct ExprElem {
    string text;
    int code;  // the walker's own (a keyword's number, minus a token type ...)
};
struct ExprStack {
    std::vector<ExprElem *> elems;
};
// Pushes an element (the stack takes it); null is not pushed.
void parse_Push(ExprStack *stack, ExprElem *elem);
// Takes the top element off (the caller then owns it); null when empty.
ExprElem *parse_Pop(ExprStack *stack);
// Display text of one token, as expr_token_text.
string parse_display_elem(const ExprToken &token);
// Deletes the elements left; the stack is then empty and may be used again.
void parse_FreeStack(ExprStack *stack);

#endif
