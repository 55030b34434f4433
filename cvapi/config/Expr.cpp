// Configuration expressions (see Expr.h): a recursive-descent parser that
// emits postfix tokens, and a stack evaluator that allocates nothing for
// expressions of ordinary size (stack and name slots live on the C stack).
#include "cvapi/config/Expr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <strings.h>

#include "cvapi/base/dprintf.h"

namespace {

// Bounds on what a statement may make the parser do. Requirement texts come
// from users' job command files, so nesting and size are limited.
const int kMaxNesting = 256;
const size_t kMaxTextLength = 1 << 20;

// ------------------------------------------------------------------ lexer

enum LexKind {
    LX_END,
    LX_INT,
    LX_FLOAT,
    LX_STRING,
    LX_NAME,
    LX_SET,
    LX_OP,
    LX_LPAREN,
    LX_RPAREN,
    LX_ASSIGN,
    LX_ERROR
};

struct Lexeme {
    LexKind kind = LX_END;
    int op = EXPR_OP_NONE;
    int64_t ival = 0;  // LX_INT: the value; LX_SET: the number of members
    double fval = 0.0;
    std::string text;  // LX_SET: each member followed by a NUL
};

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool word_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.' || c == '-'; }

class Lexer {
  public:
    explicit Lexer(const char *text) : _p(text) {}

    const char *error() const { return _error; }

    Lexeme next() {
        Lexeme lx;
        while (blank(*_p)) ++_p;
        const char c = *_p;
        if (c == '\0') return lx;
        if (isdigit((unsigned char)c) || (c == '.' && isdigit((unsigned char)_p[1]))) return number();
        if (isalpha((unsigned char)c) || c == '_') {
            const char *start = _p;
            while (isalnum((unsigned char)*_p) || *_p == '_' || *_p == '.') ++_p;
            lx.kind = LX_NAME;
            lx.text.assign(start, size_t(_p - start));
            return lx;
        }
        if (c == '"') return quoted();
        if (c == '{') return set();
        ++_p;
        lx.kind = LX_OP;
        switch (c) {
            case '(':
                lx.kind = LX_LPAREN;
                return lx;
            case ')':
                lx.kind = LX_RPAREN;
                return lx;
            case '+':
                lx.op = EXPR_OP_PLUS;
                return lx;
            case '-':
                lx.op = EXPR_OP_MINUS;
                return lx;
            case '*':
                lx.op = EXPR_OP_MUL;
                return lx;
            case '/':
                lx.op = EXPR_OP_DIV;
                return lx;
            case '%':
                lx.op = EXPR_OP_MOD;
                return lx;
            case '=':
                if (*_p == '=') {
                    ++_p;
                    lx.op = EXPR_OP_EQ;
                    return lx;
                }
                lx.kind = LX_ASSIGN;
                return lx;
            case '!':
                if (*_p == '=') {
                    ++_p;
                    lx.op = EXPR_OP_NE;
                    return lx;
                }
                lx.op = EXPR_OP_NOT;
                return lx;
            case '<':
                if (*_p == '=') {
                    ++_p;
                    lx.op = EXPR_OP_LE;
                    return lx;
                }
                lx.op = EXPR_OP_LT;
                return lx;
            case '>':
                if (*_p == '=') {
                    ++_p;
                    lx.op = EXPR_OP_GE;
                    return lx;
                }
                lx.op = EXPR_OP_GT;
                return lx;
            case '&':
                if (*_p == '&') {
                    ++_p;
                    lx.op = EXPR_OP_AND;
                    return lx;
                }
                break;
            case '|':
                if (*_p == '|') {
                    ++_p;
                    lx.op = EXPR_OP_OR;
                    return lx;
                }
                break;
            default:
                break;
        }
        return fail("unexpected character");
    }

  private:
    Lexeme fail(const char *why) {
        Lexeme lx;
        lx.kind = LX_ERROR;
        _error = why;
        return lx;
    }

    Lexeme number() {
        Lexeme lx;
        const char *start = _p;
        bool is_float = false;
        while (isdigit((unsigned char)*_p)) ++_p;
        if (*_p == '.') {
            is_float = true;
            ++_p;
            while (isdigit((unsigned char)*_p)) ++_p;
        }
        if (*_p == 'e' || *_p == 'E') {
            const char *q = _p + 1;
            if (*q == '+' || *q == '-') ++q;
            if (isdigit((unsigned char)*q)) {
                is_float = true;
                _p = q;
                while (isdigit((unsigned char)*_p)) ++_p;
            }
        }
        if (isalpha((unsigned char)*_p) || *_p == '_') return fail("malformed number");
        std::string digits(start, size_t(_p - start));
        if (!is_float) {
            errno = 0;
            long long v = strtoll(digits.c_str(), nullptr, 10);
            if (errno == 0) {
                lx.kind = LX_INT;
                lx.ival = v;
                return lx;
            }
            // Too large for 64 bits: keep it as a float.
        }
        lx.kind = LX_FLOAT;
        lx.fval = strtod(digits.c_str(), nullptr);
        return lx;
    }

    Lexeme quoted() {
        Lexeme lx;
        ++_p;  // opening quote
        while (*_p != '"') {
            if (*_p == '\0') return fail("unterminated string");
            if (*_p == '\\' && (_p[1] == '"' || _p[1] == '\\')) ++_p;
            lx.text.push_back(*_p++);
        }
        ++_p;
        lx.kind = LX_STRING;
        return lx;
    }

    // {"a" "b" word ...}: each member a quoted string or a word of
    // letters, digits and "_.-", the members separated by blanks.
    Lexeme set() {
        Lexeme lx;
        ++_p;  // opening brace
        for (;;) {
            const bool separated = blank(*_p);
            while (blank(*_p)) ++_p;
            if (*_p == '}') break;
            if (*_p == '\0') return fail("unterminated set");
            if (lx.ival > 0 && !separated) return fail("set members must be separated by blanks");
            if (*_p == '"') {
                Lexeme member = quoted();
                if (member.kind == LX_ERROR) return member;
                lx.text += member.text;
            } else if (word_char(*_p)) {
                while (word_char(*_p)) lx.text.push_back(*_p++);
            } else {
                return fail("unexpected character in a set");
            }
            lx.text.push_back('\0');
            ++lx.ival;
        }
        ++_p;
        lx.kind = LX_SET;
        return lx;
    }

    const char *_p;
    const char *_error = nullptr;
};

// ----------------------------------------------------------------- parser

struct PendingToken {
    int type;
    int op;
    int64_t ival;
    double fval;
    std::string text;
};

class Parser {
  public:
    explicit Parser(const char *text) : _lex(text) { advance(); }

    // Parses the whole right-hand side; false with `why` set on error.
    bool parse_all() {
        if (!parse_or(0)) return false;
        if (_cur.kind != LX_END) return fail("unexpected text after the expression");
        return true;
    }

    bool parse_statement_name(std::string &name) {
        if (_cur.kind != LX_NAME) return fail("statement does not begin with a name");
        name = _cur.text;
        advance();
        if (_cur.kind != LX_ASSIGN) return fail("\"=\" expected after the name");
        advance();
        return true;
    }

    const char *why() const { return _why; }
    std::vector<PendingToken> &tokens() { return _out; }

  private:
    void advance() {
        _cur = _lex.next();
        if (_cur.kind == LX_ERROR && !_why) _why = _lex.error();
    }

    bool fail(const char *why) {
        if (!_why) _why = why;
        return false;
    }

    bool is_op(int op) const { return _cur.kind == LX_OP && _cur.op == op; }

    void emit_op(int op) {
        PendingToken t{EXPR_OPERATOR, op, 0, 0.0, std::string()};
        _out.push_back(std::move(t));
    }

    bool parse_or(int depth) {
        if (!parse_and(depth)) return false;
        while (is_op(EXPR_OP_OR)) {
            advance();
            if (!parse_and(depth)) return false;
            emit_op(EXPR_OP_OR);
        }
        return true;
    }

    bool parse_and(int depth) {
        if (!parse_eq(depth)) return false;
        while (is_op(EXPR_OP_AND)) {
            advance();
            if (!parse_eq(depth)) return false;
            emit_op(EXPR_OP_AND);
        }
        return true;
    }

    bool parse_eq(int depth) {
        if (!parse_rel(depth)) return false;
        while (is_op(EXPR_OP_EQ) || is_op(EXPR_OP_NE)) {
            int op = _cur.op;
            advance();
            if (!parse_rel(depth)) return false;
            emit_op(op);
        }
        return true;
    }

    bool parse_rel(int depth) {
        if (!parse_add(depth)) return false;
        while (is_op(EXPR_OP_LT) || is_op(EXPR_OP_LE) || is_op(EXPR_OP_GT) || is_op(EXPR_OP_GE)) {
            int op = _cur.op;
            advance();
            if (!parse_add(depth)) return false;
            emit_op(op);
        }
        return true;
    }

    bool parse_add(int depth) {
        if (!parse_mul(depth)) return false;
        while (is_op(EXPR_OP_PLUS) || is_op(EXPR_OP_MINUS)) {
            int op = _cur.op;
            advance();
            if (!parse_mul(depth)) return false;
            emit_op(op);
        }
        return true;
    }

    bool parse_mul(int depth) {
        if (!parse_unary(depth)) return false;
        while (is_op(EXPR_OP_MUL) || is_op(EXPR_OP_DIV) || is_op(EXPR_OP_MOD)) {
            int op = _cur.op;
            advance();
            if (!parse_unary(depth)) return false;
            emit_op(op);
        }
        return true;
    }

    bool parse_unary(int depth) {
        if (depth > kMaxNesting) return fail("expression nested too deeply");
        if (is_op(EXPR_OP_MINUS) || is_op(EXPR_OP_PLUS) || is_op(EXPR_OP_NOT)) {
            int op = _cur.op == EXPR_OP_MINUS  ? EXPR_OP_NEG
                     : _cur.op == EXPR_OP_PLUS ? EXPR_OP_POS
                                               : EXPR_OP_NOT;
            advance();
            size_t before = _out.size();
            if (!parse_unary(depth + 1)) return false;
            // A sign directly on a number literal is folded into it.
            if (op != EXPR_OP_NOT && _out.size() == before + 1) {
                PendingToken &t = _out.back();
                if (t.type == EXPR_INTEGER && op == EXPR_OP_NEG && t.ival != INT64_MIN) {
                    t.ival = -t.ival;
                    return true;
                }
                if (t.type == EXPR_FLOAT && op == EXPR_OP_NEG) {
                    t.fval = -t.fval;
                    return true;
                }
                if ((t.type == EXPR_INTEGER || t.type == EXPR_FLOAT) && op == EXPR_OP_POS) return true;
            }
            emit_op(op);
            return true;
        }
        return parse_primary(depth);
    }

    bool parse_primary(int depth) {
        PendingToken t{EXPR_END, EXPR_OP_NONE, 0, 0.0, std::string()};
        switch (_cur.kind) {
            case LX_INT:
                t.type = EXPR_INTEGER;
                t.ival = _cur.ival;
                break;
            case LX_FLOAT:
                t.type = EXPR_FLOAT;
                t.fval = _cur.fval;
                break;
            case LX_STRING:
                t.type = EXPR_STRING;
                t.text = _cur.text;
                break;
            case LX_SET:
                t.type = EXPR_SET;
                t.ival = _cur.ival;
                t.text = _cur.text;
                break;
            case LX_NAME:
                if (strcasecmp(_cur.text.c_str(), "TRUE") == 0 ||
                    strcasecmp(_cur.text.c_str(), "FALSE") == 0) {
                    t.type = EXPR_BOOLEAN;
                    t.ival = strcasecmp(_cur.text.c_str(), "TRUE") == 0 ? 1 : 0;
                } else {
                    t.type = EXPR_NAME;
                }
                t.text = _cur.text;
                break;
            case LX_LPAREN:
                advance();
                if (!parse_or(depth + 1)) return false;
                if (_cur.kind != LX_RPAREN) return fail("\")\" expected");
                advance();
                return true;
            case LX_ERROR:
                return fail("bad token");
            case LX_END:
                return fail("operand expected at the end of the text");
            default:
                return fail("operand expected");
        }
        _out.push_back(std::move(t));
        advance();
        return true;
    }

    Lexer _lex;
    Lexeme _cur;
    const char *_why = nullptr;
    std::vector<PendingToken> _out;
};

int stack_effect(const ExprToken &t) {
    if (t.type == EXPR_OPERATOR)
        return (t.op == EXPR_OP_NEG || t.op == EXPR_OP_POS || t.op == EXPR_OP_NOT) ? 0 : -1;
    return t.type == EXPR_END ? 0 : 1;
}

inline bool has_text(int type) {
    return type == EXPR_NAME || type == EXPR_STRING || type == EXPR_BOOLEAN || type == EXPR_SET;
}

// The bytes of a set token's members (each with its NUL).
size_t set_bytes(const ExprToken &t) {
    size_t n = 0;
    for (int64_t m = 0; t.text && m < t.ival; ++m) n += strlen(t.text + n) + 1;
    return n;
}

// Builds an EXPR from a name and pending tokens: one block of text holds the
// name first, then every token text.
EXPR *build_expr(const std::string &name, std::vector<PendingToken> &pending) {
    size_t text_size = name.size() + 1;
    for (const PendingToken &t : pending)
        if (has_text(t.type)) text_size += t.text.size() + 1;
    char *block = new char[text_size];
    memcpy(block, name.c_str(), name.size() + 1);
    char *p = block + name.size() + 1;

    EXPR *e = new EXPR;
    e->name = block;
    e->ntokens = int(pending.size()) + 1;
    e->tokens = new ExprToken[size_t(e->ntokens)];
    e->nnames = 0;
    int depth = 0, max_depth = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        const PendingToken &src = pending[i];
        ExprToken &t = e->tokens[i];
        t.type = src.type;
        t.op = src.op;
        t.ival = src.ival;
        t.fval = src.fval;
        t.text = nullptr;
        if (has_text(src.type)) {
            memcpy(p, src.text.c_str(), src.text.size() + 1);
            t.text = p;
            p += src.text.size() + 1;
        }
        if (t.type == EXPR_NAME) ++e->nnames;
        depth += stack_effect(t);
        if (depth > max_depth) max_depth = depth;
    }
    ExprToken &end = e->tokens[e->ntokens - 1];
    end.type = EXPR_END;
    end.op = EXPR_OP_NONE;
    end.ival = 0;
    end.fval = 0.0;
    end.text = nullptr;
    e->max_depth = max_depth;
    return e;
}

// -------------------------------------------------------------- evaluator

enum SlotKind { V_UNDEF, V_INT, V_FLOAT, V_STR, V_LIST, V_SET };

struct Slot {
    int kind;
    int64_t i;  // V_SET: the number of members
    double f;
    const char *s;  // V_SET: the members (as EXPR_SET's text)
    const ExprValue *list;
};

inline Slot undef_slot() { return Slot{V_UNDEF, 0, 0.0, nullptr, nullptr}; }
inline Slot int_slot(int64_t v) { return Slot{V_INT, v, 0.0, nullptr, nullptr}; }
inline Slot float_slot(double v) { return Slot{V_FLOAT, 0, v, nullptr, nullptr}; }
inline bool is_num(const Slot &s) { return s.kind == V_INT || s.kind == V_FLOAT; }
inline double as_double(const Slot &s) { return s.kind == V_INT ? double(s.i) : s.f; }

// Truth of a slot: 1, 0, or -1 when undecidable.
inline int truth(const Slot &s) {
    if (s.kind == V_INT) return s.i != 0;
    if (s.kind == V_FLOAT) return s.f != 0.0;
    return -1;
}

// Membership of scalar `x` in list `l` (1, 0, or -1 when the kinds differ).
int member(const ExprValue &l, const Slot &x) {
    if (l.kind() == ExprValue::STRING_LIST) {
        if (x.kind != V_STR) return -1;
        for (const string &m : l.string_list())
            if (strcasecmp(m.chars(), x.s) == 0) return 1;
        return 0;
    }
    if (!is_num(x)) return -1;
    for (int64_t m : l.int_list()) {
        if (x.kind == V_INT ? m == x.i : double(m) == x.f) return 1;
    }
    return 0;
}

// Membership of string `x` in a set (1, 0, or -1 when x is no string).
int set_member(const Slot &set, const Slot &x) {
    if (x.kind != V_STR) return -1;
    const char *m = set.s;
    for (int64_t k = 0; m && k < set.i; ++k, m += strlen(m) + 1)
        if (strcasecmp(m, x.s) == 0) return 1;
    return 0;
}

Slot compare(int op, const Slot &a, const Slot &b) {
    int c;
    if (a.kind == V_SET || b.kind == V_SET) {
        if (op != EXPR_OP_EQ && op != EXPR_OP_NE) return undef_slot();
        int m = a.kind == V_SET ? set_member(a, b) : set_member(b, a);
        if (m < 0) return undef_slot();
        return int_slot(op == EXPR_OP_EQ ? m : !m);
    }
    if (a.kind == V_LIST || b.kind == V_LIST) {
        if (op != EXPR_OP_EQ && op != EXPR_OP_NE) return undef_slot();
        if (a.kind == V_LIST && b.kind == V_LIST) return undef_slot();
        int m = a.kind == V_LIST ? member(*a.list, b) : member(*b.list, a);
        if (m < 0) return undef_slot();
        return int_slot(op == EXPR_OP_EQ ? m : !m);
    }
    if (a.kind == V_STR && b.kind == V_STR) {
        c = strcasecmp(a.s, b.s);
    } else if (is_num(a) && is_num(b)) {
        if (a.kind == V_INT && b.kind == V_INT) {
            c = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
        } else {
            double x = as_double(a), y = as_double(b);
            if (std::isnan(x) || std::isnan(y)) return undef_slot();
            c = x < y ? -1 : (x > y ? 1 : 0);
        }
    } else {
        return undef_slot();
    }
    switch (op) {
        case EXPR_OP_EQ:
            return int_slot(c == 0);
        case EXPR_OP_NE:
            return int_slot(c != 0);
        case EXPR_OP_LT:
            return int_slot(c < 0);
        case EXPR_OP_LE:
            return int_slot(c <= 0);
        case EXPR_OP_GT:
            return int_slot(c > 0);
        default:
            return int_slot(c >= 0);
    }
}

Slot arithmetic(int op, const Slot &a, const Slot &b) {
    if (!is_num(a) || !is_num(b)) return undef_slot();
    if (a.kind == V_INT && b.kind == V_INT) {
        long long r;
        switch (op) {
            case EXPR_OP_PLUS:
                if (!__builtin_add_overflow(a.i, b.i, &r)) return int_slot(r);
                return float_slot(double(a.i) + double(b.i));
            case EXPR_OP_MINUS:
                if (!__builtin_sub_overflow(a.i, b.i, &r)) return int_slot(r);
                return float_slot(double(a.i) - double(b.i));
            case EXPR_OP_MUL:
                if (!__builtin_mul_overflow(a.i, b.i, &r)) return int_slot(r);
                return float_slot(double(a.i) * double(b.i));
            case EXPR_OP_DIV:
                if (b.i == 0) return undef_slot();
                if (a.i == INT64_MIN && b.i == -1) return float_slot(-double(a.i));
                return int_slot(a.i / b.i);
            default:  // MOD
                if (b.i == 0) return undef_slot();
                if (b.i == -1) return int_slot(0);
                return int_slot(a.i % b.i);
        }
    }
    double x = as_double(a), y = as_double(b);
    switch (op) {
        case EXPR_OP_PLUS:
            return float_slot(x + y);
        case EXPR_OP_MINUS:
            return float_slot(x - y);
        case EXPR_OP_MUL:
            return float_slot(x * y);
        case EXPR_OP_DIV:
            if (y == 0.0) return undef_slot();
            return float_slot(x / y);
        default:
            if (y == 0.0) return undef_slot();
            return float_slot(fmod(x, y));
    }
}

Slot logical(int op, const Slot &a, const Slot &b) {
    int x = truth(a), y = truth(b);
    if (op == EXPR_OP_AND) {
        if (x == 0 || y == 0) return int_slot(0);
        if (x < 0 || y < 0) return undef_slot();
        return int_slot(1);
    }
    if (x == 1 || y == 1) return int_slot(1);
    if (x < 0 || y < 0) return undef_slot();
    return int_slot(0);
}

Slot unary(int op, const Slot &a) {
    if (op == EXPR_OP_NOT) {
        int t = truth(a);
        return t < 0 ? undef_slot() : int_slot(!t);
    }
    if (!is_num(a)) return undef_slot();
    if (op == EXPR_OP_POS) return a;
    if (a.kind == V_INT) return a.i == INT64_MIN ? float_slot(-double(a.i)) : int_slot(-a.i);
    return float_slot(-a.f);
}

Slot resolve(const char *name, ExprValue &value, const ExprResolver *const *resolvers) {
    for (int r = 0; r < 3; ++r) {
        if (!resolvers[r]) continue;
        value.clear();
        if (!resolvers[r]->lookup(name, value)) continue;
        switch (value.kind()) {
            case ExprValue::INTEGER:
                return int_slot(value.int_value());
            case ExprValue::FLOAT:
                return float_slot(value.float_value());
            case ExprValue::STRING:
                return Slot{V_STR, 0, 0.0, value.string_value(), nullptr};
            case ExprValue::INT_LIST:
            case ExprValue::STRING_LIST:
                return Slot{V_LIST, 0, 0.0, nullptr, &value};
            default:
                return undef_slot();
        }
    }
    if (dprintf_flag_is_set(D_EXPR)) dprintfx(D_EXPR, "Expression name %s is not defined.\n", name);
    return undef_slot();
}

// Runs the postfix program; answers the final slot (undefined on any
// malformed token list).
Slot run(const EXPR *e, const ExprResolver *r1, const ExprResolver *r2, const ExprResolver *r3) {
    enum { kInlineDepth = 32, kInlineNames = 8 };
    Slot inline_stack[kInlineDepth];
    // Only as many values as the expression names are made: most
    // expressions the scheduler runs per machine name none or one.
    struct InlineValues {
        alignas(ExprValue) unsigned char raw[kInlineNames * sizeof(ExprValue)];
        int made = 0;
        ExprValue *make(int n) {
            ExprValue *v = reinterpret_cast<ExprValue *>(raw);
            for (; made < n; ++made) new (v + made) ExprValue();
            return v;
        }
        ~InlineValues() {
            ExprValue *v = reinterpret_cast<ExprValue *>(raw);
            for (int i = 0; i < made; ++i) v[i].~ExprValue();
        }
    } inline_values;
    Slot *stack = inline_stack;
    ExprValue *values = nullptr;
    std::vector<Slot> heap_stack;
    std::vector<ExprValue> heap_values;
    if (e->max_depth > kInlineDepth) {
        heap_stack.resize(size_t(e->max_depth));
        stack = heap_stack.data();
    }
    if (e->nnames > kInlineNames) {
        heap_values.resize(size_t(e->nnames));
        values = heap_values.data();
    } else {
        values = inline_values.make(e->nnames);
    }
    const ExprResolver *resolvers[3] = {r1, r2, r3};

    int sp = 0, name_index = 0;
    for (int k = 0; k < e->ntokens; ++k) {
        const ExprToken &t = e->tokens[k];
        switch (t.type) {
            case EXPR_END:
                return sp == 1 ? stack[0] : undef_slot();
            case EXPR_INTEGER:
            case EXPR_BOOLEAN:
                if (sp >= e->max_depth) return undef_slot();
                stack[sp++] = int_slot(t.ival);
                break;
            case EXPR_FLOAT:
                if (sp >= e->max_depth) return undef_slot();
                stack[sp++] = float_slot(t.fval);
                break;
            case EXPR_STRING:
                if (sp >= e->max_depth) return undef_slot();
                stack[sp++] = Slot{V_STR, 0, 0.0, t.text, nullptr};
                break;
            case EXPR_SET:
                if (sp >= e->max_depth) return undef_slot();
                stack[sp++] = Slot{V_SET, t.ival, 0.0, t.text, nullptr};
                break;
            case EXPR_NAME:
                if (sp >= e->max_depth || name_index >= e->nnames) return undef_slot();
                stack[sp++] = resolve(t.text, values[name_index++], resolvers);
                break;
            case EXPR_OPERATOR:
                if (t.op == EXPR_OP_NEG || t.op == EXPR_OP_POS || t.op == EXPR_OP_NOT) {
                    if (sp < 1) return undef_slot();
                    stack[sp - 1] = unary(t.op, stack[sp - 1]);
                    break;
                }
                if (sp < 2) return undef_slot();
                {
                    Slot &a = stack[sp - 2];
                    const Slot &b = stack[sp - 1];
                    switch (t.op) {
                        case EXPR_OP_OR:
                        case EXPR_OP_AND:
                            a = logical(t.op, a, b);
                            break;
                        case EXPR_OP_EQ:
                        case EXPR_OP_NE:
                        case EXPR_OP_LT:
                        case EXPR_OP_LE:
                        case EXPR_OP_GT:
                        case EXPR_OP_GE:
                            a = compare(t.op, a, b);
                            break;
                        case EXPR_OP_PLUS:
                        case EXPR_OP_MINUS:
                        case EXPR_OP_MUL:
                        case EXPR_OP_DIV:
                        case EXPR_OP_MOD:
                            a = arithmetic(t.op, a, b);
                            break;
                        default:
                            return undef_slot();
                    }
                    --sp;
                }
                break;
            default:
                return undef_slot();
        }
    }
    return undef_slot();
}

void log_undecided(const EXPR *e) {
    if (dprintf_flag_is_set(D_EXPR)) dprintfx(D_EXPR, "Expression %s cannot be evaluated.\n", e->name);
}

// ------------------------------------------------------------- formatting

enum { P_OR = 1, P_AND, P_EQ, P_REL, P_ADD, P_MUL, P_UNARY, P_PRIMARY };

int precedence(int op) {
    switch (op) {
        case EXPR_OP_OR:
            return P_OR;
        case EXPR_OP_AND:
            return P_AND;
        case EXPR_OP_EQ:
        case EXPR_OP_NE:
            return P_EQ;
        case EXPR_OP_LT:
        case EXPR_OP_LE:
        case EXPR_OP_GT:
        case EXPR_OP_GE:
            return P_REL;
        case EXPR_OP_PLUS:
        case EXPR_OP_MINUS:
            return P_ADD;
        case EXPR_OP_MUL:
        case EXPR_OP_DIV:
        case EXPR_OP_MOD:
            return P_MUL;
        default:
            return P_UNARY;
    }
}

const char *op_text(int op) {
    static const char *const texts[EXPR_OP_COUNT] = {
        "?", "||", "&&", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%", "-", "+", "!"};
    return (op > 0 && op < EXPR_OP_COUNT) ? texts[op] : "?";
}

std::string float_text(double v) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.15g", v);
    if (strtod(buf, nullptr) != v) snprintf(buf, sizeof buf, "%.17g", v);
    std::string s(buf);
    // Keep it a float when read back.
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string quoted_text(const char *text) {
    std::string s = "\"";
    for (const char *p = text; p && *p; ++p) {
        if (*p == '"' || *p == '\\') s += '\\';
        s += *p;
    }
    s += '"';
    return s;
}

std::string token_text(const ExprToken &t) {
    switch (t.type) {
        case EXPR_NAME:
        case EXPR_BOOLEAN:
            return t.text ? t.text : "";
        case EXPR_INTEGER:
            return std::to_string((long long)t.ival);
        case EXPR_FLOAT:
            return float_text(t.fval);
        case EXPR_STRING:
            return quoted_text(t.text);
        case EXPR_SET: {
            std::string s = "{";
            const char *m = t.text;
            for (int64_t k = 0; m && k < t.ival; ++k, m += strlen(m) + 1)
                s += (k ? " " : "") + quoted_text(m);
            return s + "}";
        }
        case EXPR_OPERATOR:
            return op_text(t.op);
        default:
            return "";
    }
}

}  // namespace

// ------------------------------------------------------------------ public

EXPR *scan(const char *text) {
    if (!text) return nullptr;
    if (strlen(text) > kMaxTextLength) {
        dprintfx(D_EXPR, "scan: statement of %zu bytes is too long.\n", strlen(text));
        return nullptr;
    }
    Parser parser(text);
    std::string name;
    if (!parser.parse_statement_name(name) || !parser.parse_all()) {
        dprintfx(D_EXPR, "scan: cannot parse \"%s\": %s.\n", text,
                 parser.why() ? parser.why() : "syntax error");
        return nullptr;
    }
    return build_expr(name, parser.tokens());
}

void free_expr(EXPR *expr) {
    if (!expr) return;
    delete[] expr->tokens;
    delete[] expr->name;
    delete expr;
}

EXPR *copy_expr(const EXPR *expr) {
    if (!expr) return nullptr;
    std::vector<PendingToken> pending;
    pending.reserve(size_t(expr->ntokens));
    for (int i = 0; i + 1 < expr->ntokens; ++i) {
        const ExprToken &t = expr->tokens[i];
        std::string text;
        if (t.type == EXPR_SET)
            text.assign(t.text ? t.text : "", set_bytes(t));
        else if (t.text)
            text = t.text;
        pending.push_back(PendingToken{t.type, t.op, t.ival, t.fval, std::move(text)});
    }
    return build_expr(expr->name, pending);
}

int evaluate_bool(const EXPR *expr, int *result, const ExprResolver *r1, const ExprResolver *r2,
                  const ExprResolver *r3) {
    if (!expr) return -1;
    int t = truth(run(expr, r1, r2, r3));
    if (t < 0) {
        log_undecided(expr);
        return -1;
    }
    if (result) *result = t;
    return 0;
}

int evaluate_int64(const EXPR *expr, int64_t *result, const ExprResolver *r1, const ExprResolver *r2,
                   const ExprResolver *r3) {
    if (!expr) return -1;
    Slot s = run(expr, r1, r2, r3);
    int64_t v;
    if (s.kind == V_INT) {
        v = s.i;
    } else if (s.kind == V_FLOAT && !std::isnan(s.f)) {
        if (s.f >= 9.2233720368547758e18)
            v = INT64_MAX;
        else if (s.f <= -9.2233720368547758e18)
            v = INT64_MIN;
        else
            v = int64_t(s.f);
    } else {
        log_undecided(expr);
        return -1;
    }
    if (result) *result = v;
    return 0;
}

int evaluate_int(const EXPR *expr, int *result, const ExprResolver *r1, const ExprResolver *r2,
                 const ExprResolver *r3) {
    int64_t v;
    if (evaluate_int64(expr, &v, r1, r2, r3) < 0) return -1;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    if (result) *result = int(v);
    return 0;
}

int evaluate_float(const EXPR *expr, float *result, const ExprResolver *r1, const ExprResolver *r2,
                   const ExprResolver *r3) {
    if (!expr) return -1;
    Slot s = run(expr, r1, r2, r3);
    if (!is_num(s)) {
        log_undecided(expr);
        return -1;
    }
    if (result) *result = float(as_double(s));
    return 0;
}

char *FormatExpression2(const EXPR *expr) {
    if (!expr) return nullptr;
    struct Part {
        std::string text;
        int prec;
    };
    std::vector<Part> stack;
    for (int k = 0; k < expr->ntokens; ++k) {
        const ExprToken &t = expr->tokens[k];
        if (t.type == EXPR_END) break;
        if (t.type != EXPR_OPERATOR) {
            stack.push_back(Part{token_text(t), P_PRIMARY});
            continue;
        }
        int p = precedence(t.op);
        if (p == P_UNARY) {
            if (stack.empty()) break;
            Part &a = stack.back();
            a.text = std::string(op_text(t.op)) + (a.prec < P_UNARY ? "(" + a.text + ")" : a.text);
            a.prec = P_UNARY;
            continue;
        }
        if (stack.size() < 2) break;
        Part b = std::move(stack.back());
        stack.pop_back();
        Part &a = stack.back();
        std::string left = a.prec < p ? "(" + a.text + ")" : a.text;
        std::string right = b.prec <= p ? "(" + b.text + ")" : b.text;
        a.text = left + " " + op_text(t.op) + " " + right;
        a.prec = p;
    }
    return strdupx(stack.size() == 1 ? stack[0].text.c_str() : "");
}

const char *expr_name(const EXPR *expr) { return expr ? expr->name : ""; }

string expr_token_text(const ExprToken &token) { return string(token_text(token).c_str()); }

void parse_Push(ExprStack *stack, ExprElem *elem) {
    if (stack && elem) stack->elems.push_back(elem);
}

ExprElem *parse_Pop(ExprStack *stack) {
    if (!stack || stack->elems.empty()) return nullptr;
    ExprElem *e = stack->elems.back();
    stack->elems.pop_back();
    return e;
}

string parse_display_elem(const ExprToken &token) { return expr_token_text(token); }

void parse_FreeStack(ExprStack *stack) {
    if (!stack) return;
    for (ExprElem *e : stack->elems) delete e;
    stack->elems.clear();
}
