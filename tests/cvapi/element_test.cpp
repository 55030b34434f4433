// Value elements: operators as configuration expressions use them, their
// wire forms, and bad element input.
#include "cvapi/objects/Element.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cvapi/config/Expr.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct ElementDeleter {
    void operator()(Element *e) const { Element::free_elem(e); }
};
typedef std::unique_ptr<Element, ElementDeleter> Owned;

Owned I(int v) { return Owned(Element::allocate_int(v)); }
Owned L(int64_t v) { return Owned(Element::allocate_int64(v)); }
Owned F(double v) { return Owned(Element::allocate_float(v)); }
Owned S(const char *v) { return Owned(Element::allocate_string(v)); }
Owned SA(std::vector<const char *> v) {
    SimpleVector<string> sv(0, 5);
    for (const char *s : v) sv.insert(string(s));
    return Owned(Element::allocate_array(CV_STRING_ARRAY, sv));
}
Owned IA(std::vector<int> v) {
    SimpleVector<int> iv(0, 5);
    for (int x : v) iv.insert(x);
    return Owned(Element::allocate_array(CV_INTEGER, iv));
}

std::string text(Element *e) {
    if (e == nullptr) return "<null>";
    string s;
    e->to_string(s);
    return std::string(type_to_string(e->type())) + ":" + s.chars();
}

struct BinaryCase {
    const char *what;
    Owned a;
    int op;
    Owned b;
    std::string want;  // "Type:value" or "<null>" (undecidable)
};

TEST(ElementOperatorTest, BinaryOperators) {
    std::vector<BinaryCase> cases;
    auto add = [&](const char *what, Owned a, int op, Owned b, std::string want) {
        cases.push_back(BinaryCase{what, std::move(a), op, std::move(b), std::move(want)});
    };
    add("int + int", I(2), EXPR_OP_PLUS, I(3), "Integer:5");
    add("int - int", I(2), EXPR_OP_MINUS, I(3), "Integer:-1");
    add("int * int", I(-4), EXPR_OP_MUL, I(3), "Integer:-12");
    add("int / int truncates", I(7), EXPR_OP_DIV, I(2), "Integer:3");
    add("negative / truncates toward 0", I(-7), EXPR_OP_DIV, I(2), "Integer:-3");
    add("int % int", I(7), EXPR_OP_MOD, I(3), "Integer:1");
    add("int / 0", I(7), EXPR_OP_DIV, I(0), "<null>");
    add("int % 0", I(7), EXPR_OP_MOD, I(0), "<null>");
    add("int overflow widens", I(INT_MAX), EXPR_OP_PLUS, I(1), "Int64:2147483648");
    add("INT_MIN / -1 widens", I(INT_MIN), EXPR_OP_DIV, I(-1), "Int64:2147483648");
    add("int + int64", I(1), EXPR_OP_PLUS, L(2), "Int64:3");
    add("int64 overflow becomes float", L(INT64_MAX), EXPR_OP_MUL, I(2), "Float:1.84467e+19");
    add("INT64_MIN / -1", L(INT64_MIN), EXPR_OP_DIV, I(-1), "Float:9.22337e+18");
    add("INT64_MIN % -1", L(INT64_MIN), EXPR_OP_MOD, I(-1), "Int64:0");
    add("int + float", I(1), EXPR_OP_PLUS, F(0.5), "Float:1.5");
    add("float / 0", F(1.0), EXPR_OP_DIV, F(0.0), "<null>");
    add("float % float", F(7.5), EXPR_OP_MOD, F(2.0), "Float:1.5");
    add("string + int", S("a"), EXPR_OP_PLUS, I(1), "<null>");
    add("string + string", S("a"), EXPR_OP_PLUS, S("b"), "<null>");
    add("int + null", I(1), EXPR_OP_PLUS, nullptr, "<null>");
    add("array + int", IA({1}), EXPR_OP_PLUS, I(1), "<null>");
    add("unknown operator", I(1), EXPR_OP_EQ, I(1), "<null>");

    for (BinaryCase &c : cases) {
        Owned r(c.a->arithmetic(c.op, c.b.get()));
        EXPECT_EQ(text(r.get()), c.want) << c.what;
    }
}

TEST(ElementOperatorTest, LogicalOperators) {
    std::vector<BinaryCase> cases;
    auto add = [&](const char *what, Owned a, int op, Owned b, std::string want) {
        cases.push_back(BinaryCase{what, std::move(a), op, std::move(b), std::move(want)});
    };
    add("int == int", I(2), EXPR_OP_EQ, I(2), "Integer:1");
    add("int != int", I(2), EXPR_OP_NE, I(2), "Integer:0");
    add("int < int64", I(2), EXPR_OP_LT, L(3), "Integer:1");
    add("int64 >= int", L(3), EXPR_OP_GE, I(3), "Integer:1");
    add("float > int", F(2.5), EXPR_OP_GT, I(2), "Integer:1");
    add("int <= float", I(3), EXPR_OP_LE, F(2.5), "Integer:0");
    add("large int64 compare exactly", L(INT64_MAX), EXPR_OP_GT, L(INT64_MAX - 1), "Integer:1");
    add("&& of numbers", I(2), EXPR_OP_AND, I(0), "Integer:0");
    add("|| of numbers", I(0), EXPR_OP_OR, F(0.1), "Integer:1");
    add("strings ignore case", S("Linux"), EXPR_OP_EQ, S("LINUX"), "Integer:1");
    add("string order", S("abc"), EXPR_OP_LT, S("ABD"), "Integer:1");
    add("string != string", S("a"), EXPR_OP_NE, S("b"), "Integer:1");
    add("string && string", S("a"), EXPR_OP_AND, S("b"), "<null>");
    add("string == int", S("1"), EXPR_OP_EQ, I(1), "<null>");
    add("membership in strings", SA({"gpu", "Fast"}), EXPR_OP_EQ, S("fast"), "Integer:1");
    add("scalar first", S("gpu"), EXPR_OP_EQ, SA({"gpu"}), "Integer:1");
    add("non-membership", SA({"gpu"}), EXPR_OP_NE, S("cpu"), "Integer:1");
    add("membership in ints", IA({1, 5}), EXPR_OP_EQ, L(5), "Integer:1");
    add("int member by float", IA({1, 5}), EXPR_OP_EQ, F(5.0), "Integer:1");
    add("missing int member", I(4), EXPR_OP_EQ, IA({1, 5}), "Integer:0");
    add("string in int array", IA({1}), EXPR_OP_EQ, S("1"), "<null>");
    add("array ordering", SA({"a"}), EXPR_OP_LT, S("a"), "<null>");
    add("empty array", SA({}), EXPR_OP_EQ, S("a"), "Integer:0");
    add("with null", I(1), EXPR_OP_EQ, nullptr, "<null>");
    add("arithmetic operator", I(1), EXPR_OP_PLUS, I(1), "<null>");

    for (BinaryCase &c : cases) {
        Owned r(c.a->logical(c.op, c.b.get()));
        EXPECT_EQ(text(r.get()), c.want) << c.what;
    }
}

TEST(ElementOperatorTest, UnaryOperatorsAndCopies) {
    struct Case {
        const char *what;
        Owned e;
        int which;  // 0 plus, 1 minus, 2 not, 3 eval, 4 copy
        std::string want;
    } cases[] = {
        {"-int", I(5), 1, "Integer:-5"},
        {"-INT_MIN widens", I(INT_MIN), 1, "Int64:2147483648"},
        {"-INT64_MIN becomes float", L(INT64_MIN), 1, "Float:9.22337e+18"},
        {"-float", F(1.5), 1, "Float:-1.5"},
        {"+int", I(5), 0, "Integer:5"},
        {"!0", I(0), 2, "Integer:1"},
        {"!int64", L(7), 2, "Integer:0"},
        {"!0.0", F(0.0), 2, "Integer:1"},
        {"-string", S("a"), 1, "<null>"},
        {"!string", S("a"), 2, "<null>"},
        {"+array", SA({"a"}), 0, "<null>"},
        {"eval string", S("x"), 3, "String:x"},
        {"copy array", SA({"a", "b"}), 4, "StringArray:a b"},
        {"copy int array", IA({3, 4}), 4, "IntArray:3 4"},
    };
    for (Case &c : cases) {
        Element *r = nullptr;
        switch (c.which) {
            case 0:
                r = c.e->unary_plus();
                break;
            case 1:
                r = c.e->unary_minus();
                break;
            case 2:
                r = c.e->unary_not();
                break;
            case 3:
                r = c.e->eval();
                break;
            default:
                r = c.e->copy();
                break;
        }
        EXPECT_NE(r, c.e.get()) << c.what;  // always a new element
        Owned owned(r);
        EXPECT_EQ(text(r), c.want) << c.what;
    }
}

TEST(ElementTest, ConversionsAndNames) {
    EXPECT_EQ(F(1e300)->to_int(), INT_MAX);
    EXPECT_EQ(F(-1e300)->to_int64(), INT64_MIN);
    EXPECT_EQ(F(NAN)->to_int(), 0);
    EXPECT_EQ(F(-2.7)->to_int(), -2);
    EXPECT_EQ(L(0x100000005LL)->to_int(), 5);
    EXPECT_EQ(S("12")->to_int(), 0);  // strings are not numbers
    EXPECT_EQ(I(3)->sub_type(), CV_INTEGER);
    EXPECT_STREQ(I(3)->type_name(), "Integer");
    EXPECT_STREQ(SA({})->type_name(), "StringArray");
    EXPECT_STREQ(type_to_string(CV_STEP), "Step");
    EXPECT_STREQ(type_to_string(-5), "Unknown");
    EXPECT_STREQ(specification_to_string(CV_STEP_ID), "CV_STEP_ID");
    EXPECT_STREQ(specification_to_string(static_cast<CV_Specification>(7)), "UNKNOWN_SPECIFICATION");

    Owned arr = SA({"a", "b"});
    int n = 0;
    Element **members = arr->to_ELEM(n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(text(members[1]), "String:b");
    EXPECT_NE(arr->to_vector(), nullptr);
    EXPECT_EQ(I(1)->to_vector(), nullptr);
    EXPECT_EQ(I(1)->to_ELEM(n), nullptr);
    EXPECT_EQ(n, 0);

    // allocate_array takes the member type (or the array type) and refuses
    // a vector of another member type.
    SimpleVector<string> sv(0, 5);
    sv.insert(string("x"));
    Vector<int> iv(0, 5);
    iv.insert(4);
    EXPECT_EQ(text(Owned(Element::allocate_array(CV_STRING_ARRAY, static_cast<GenericVector &>(sv))).get()),
              "StringArray:x");
    EXPECT_EQ(text(Owned(Element::allocate_array(CV_INTEGER, static_cast<GenericVector &>(iv))).get()),
              "IntArray:4");
    EXPECT_EQ(Element::allocate_array(CV_INTEGER, static_cast<GenericVector &>(sv)), nullptr);
    EXPECT_EQ(Element::allocate_array(CV_FLOAT, sv), nullptr);
    Element::free_elem(nullptr);
}

// ------------------------------------------------------------- wire forms

Bytes encode(Element *e) {
    CvMemStream m;
    EXPECT_EQ(1, Element::route_encode(m, e));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data());
    return Bytes(p, p + m.size());
}

Owned decode(const Bytes &b, size_t *left = nullptr) {
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    Element *e = nullptr;
    if (!Element::route_decode(m, e)) {
        EXPECT_EQ(e, nullptr);
        return nullptr;
    }
    if (left != nullptr) *left = m.remaining();
    return Owned(e);
}

TEST(ElementWireTest, GoldenBytesAndRoundTrips) {
    struct Case {
        Owned e;
        Bytes want;
    } cases[] = {
        {I(9), {0, 0, 0, 29, 0, 0, 0, 9}},
        {I(-1), {0, 0, 0, 29, 0xff, 0xff, 0xff, 0xff}},
        {L(0x0102030405060708LL), {0, 0, 0, 38, 1, 2, 3, 4, 5, 6, 7, 8}},
        {F(1.0), {0, 0, 0, 27, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {S("ab"), {0, 0, 0, 37, 0, 0, 0, 2, 'a', 'b', 0, 0}},
        {nullptr, {0, 0, 0, 39}},
        {SA({"a", ""}), {0, 0, 0, 55, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0}},
        {IA({7, -2}), {0, 0, 0, 56, 0, 0, 0, 2, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xfe}},
    };
    for (Case &c : cases) {
        Bytes b = encode(c.e.get());
        EXPECT_EQ(b, c.want) << text(c.e.get());
        size_t left = 99;
        Owned back = decode(b, &left);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(left, 0u);
        if (c.e == nullptr)
            EXPECT_EQ(back->type(), CV_NULL);
        else
            EXPECT_EQ(text(back.get()), text(c.e.get()));
    }
}

TEST(ElementWireTest, DecodingIntoATargetChecksTheType) {
    Bytes b = encode(I(5).get());
    ElementInt target(0);
    Element *e = &target;
    CvMemStream m(reinterpret_cast<const char *>(b.data()), b.size());
    ASSERT_EQ(1, Element::route_decode(m, e));
    EXPECT_EQ(target.value(), 5);

    ElementString wrong;
    Element *w = &wrong;
    CvMemStream m2(reinterpret_cast<const char *>(b.data()), b.size());
    EXPECT_EQ(0, Element::route_decode(m2, w));
    EXPECT_FALSE(m2.good());
}

TEST(ElementWireTest, BadInputFails) {
    struct Case {
        const char *what;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"type only", {0, 0, 0, 29}},
        {"unknown type", {0, 0, 0, 77, 0, 0, 0, 1}},
        {"negative type", {0xff, 0xff, 0xff, 0xff}},
        {"short 64-bit", {0, 0, 0, 38, 0, 0, 0, 1}},
        {"huge string", {0, 0, 0, 37, 0x7f, 0xff, 0xff, 0xff}},
        {"string cut", {0, 0, 0, 37, 0, 0, 0, 5, 'a', 'b'}},
        {"negative count", {0, 0, 0, 55, 0xff, 0xff, 0xff, 0xff}},
        {"count above the bound", {0, 0, 0, 56, 0x01, 0x00, 0x00, 0x00}},
        {"count beyond the record", {0, 0, 0, 56, 0, 0x0f, 0x42, 0x40, 0, 0, 0, 1}},
        {"array member cut", {0, 0, 0, 55, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0}},
        {"object of unknown sub-type", {0, 0, 0, 17, 0, 0, 0x30, 0x39, 0, 0, 0, 0}},
    };
    for (Case &c : cases) EXPECT_EQ(decode(c.in), nullptr) << c.what;
}

TEST(ElementWireTest, SkipReadsExactlyOneElement) {
    CvMemStream m;
    Owned a = SA({"x", "y"});
    Owned b = I(3);
    a->route(m);
    b->route(m);
    m.decode();
    ASSERT_EQ(1, Element::skip(m));
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    Owned back(e);
    EXPECT_EQ(text(e), "Integer:3");
    EXPECT_EQ(m.remaining(), 0u);
}

TEST(ElementListTest, InsertLists) {
    SimpleVector<string> names(0, 5);
    EXPECT_EQ(insert_stringlist(SA({"a", "b"}).get(), names), 2);
    EXPECT_EQ(insert_stringlist(S("c").get(), names), 1);
    EXPECT_EQ(insert_stringlist(I(1).get(), names), 0);
    EXPECT_EQ(insert_stringlist(nullptr, names), 0);
    ASSERT_EQ(names.size(), 3);
    EXPECT_STREQ(names[2].chars(), "c");
    SimpleVector<int> ints(0, 5);
    EXPECT_EQ(insert_intlist(IA({4, 5}).get(), ints), 2);
    EXPECT_EQ(insert_intlist(I(6).get(), ints), 1);
    EXPECT_EQ(insert_intlist(S("7").get(), ints), 0);
    EXPECT_EQ(ints.size(), 3);
    EXPECT_EQ(ints[2], 6);
}

}  // namespace
