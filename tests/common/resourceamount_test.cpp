// ResourceAmount: real and per-virtual-space arithmetic, the window test,
// requirements by connotation, the unsigned floor and the text form.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/ResourceAmount.h"
#include "common/SimpleVector.h"

namespace {

// Each test starts from V0 alone with the window [0, 0] and puts the table
// back that way (it is process-wide).
class ResourceAmountTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.setSpaceCount(1);
        for (int i = 0; i < vs.order.size(); ++i) vs.order[i] = i;
        vs.rangeFirst = vs.rangeLast = 0;
    }
    // n spaces in identity order, window first..last.
    static void spaces(int n, int first, int last) {
        VirtualSpaceTable &vs = virtual_spaces();
        vs.setSpaceCount(n);
        for (int i = 0; i < n; ++i) vs.order[i] = i;
        vs.rangeFirst = first;
        vs.rangeLast = last;
    }
    template <class T>
    static void setAll(ResourceAmount<T> &a, std::vector<T> values) {
        for (size_t i = 0; i < values.size(); ++i) {
            const T cur = a.getVirtual(static_cast<int>(i));
            a.increaseVirtual(values[i] - cur, static_cast<int>(i), static_cast<int>(i));
        }
    }
    template <class T>
    static std::vector<T> all(const ResourceAmount<T> &a) {
        std::vector<T> out;
        for (int i = 0; i < virtual_spaces().spaceCount; ++i) out.push_back(a.getVirtual(i));
        return out;
    }
};

TEST_F(ResourceAmountTest, NewUsedAmountIsZeroEverywhereAndFailsOnceCharged) {
    spaces(3, 1, 2);
    ResourceAmount<int> a(AMOUNT_USED);
    EXPECT_EQ(a.getReal(), 0);
    EXPECT_EQ(all(a), (std::vector<int>{0, 0, 0}));
    int failed = 99;
    EXPECT_TRUE(a.testVirtual(1, 1, failed));
    EXPECT_EQ(failed, -1);
    a.increaseVirtual(1);
    EXPECT_EQ(all(a), (std::vector<int>{0, 1, 1}));  // the window only
    EXPECT_FALSE(a.testVirtual(1, 1, failed));
    EXPECT_EQ(failed, 1);  // rangeFirst
}

// The same spaces under both connotations: the bound over the window is the
// minimum of an available amount and the maximum of a used one, and the
// window test reports the first position where the running bound fails.
TEST_F(ResourceAmountTest, BoundAndWindowTestFollowTheConnotation) {
    struct Row {
        _amount_connotation kind;
        int x, limit;
        int bound;  // getVirtual() over V0..V2
        bool pass;
        int failed;
    } rows[] = {
        {AMOUNT_AVAILABLE, 3, 0, 2, false, 1},  // 5-3 ok, min(5,2)-3 < 0
        {AMOUNT_AVAILABLE, 2, 0, 2, true, -1}, {AMOUNT_AVAILABLE, 6, 0, 2, false, 0},
        {AMOUNT_USED, 0, 6, 7, false, 2},  // max(5,2,7) > 6 at V2
        {AMOUNT_USED, 1, 6, 7, false, 2},      {AMOUNT_USED, 0, 7, 7, true, -1},
        {AMOUNT_USED, 3, 7, 7, false, 0},  // 5+3 > 7 already at V0
    };
    spaces(3, 0, 2);
    for (const Row &r : rows) {
        ResourceAmount<int> a(r.kind);
        setAll(a, {5, 2, 7});
        EXPECT_EQ(a.getVirtual(), r.bound) << r.kind;
        EXPECT_EQ(a.getVirtual(0, 2), r.bound);
        EXPECT_EQ(a.getVirtual(2, 1), 7) << "last < first gives the first position's value";
        int failed = 99;
        EXPECT_EQ(a.testVirtual(r.x, r.limit, failed), r.pass)
            << r.kind << " x=" << r.x << " limit=" << r.limit;
        EXPECT_EQ(failed, r.failed) << r.kind << " x=" << r.x << " limit=" << r.limit;
        EXPECT_EQ(a.testVirtual(r.x, r.limit), r.pass);
    }
}

TEST_F(ResourceAmountTest, RealOperationsReachUpToTheWindowEndVirtualOnesOnlyTheWindow) {
    spaces(4, 1, 2);
    struct Row {
        const char *what;
        void (*op)(ResourceAmount<int> &);
        int real;
        std::vector<int> v;
    } rows[] = {
        {"increaseReal(3)", [](ResourceAmount<int> &a) { a.increaseReal(3); }, 3, {3, 3, 3, 0}},
        {"increaseReal(3, -1)", [](ResourceAmount<int> &a) { a.increaseReal(3, -1); }, 3, {0, 0, 0, 0}},
        {"increaseReal(3, 3)", [](ResourceAmount<int> &a) { a.increaseReal(3, 3); }, 3, {3, 3, 3, 3}},
        {"decreaseReal(2)", [](ResourceAmount<int> &a) { a.decreaseReal(2); }, -2, {-2, -2, -2, 0}},
        {"decreaseReal(2, 0)", [](ResourceAmount<int> &a) { a.decreaseReal(2, 0); }, -2, {-2, 0, 0, 0}},
        {"setReal(5)", [](ResourceAmount<int> &a) { a.setReal(5); }, 5, {5, 5, 5, 0}},
        {"setReal(5, -1)", [](ResourceAmount<int> &a) { a.setReal(5, -1); }, 5, {0, 0, 0, 0}},
        {"increaseVirtual(4)", [](ResourceAmount<int> &a) { a.increaseVirtual(4); }, 0, {0, 4, 4, 0}},
        {"increaseVirtual(4, 3, 3)",
         [](ResourceAmount<int> &a) { a.increaseVirtual(4, 3, 3); },
         0,
         {0, 0, 0, 4}},
        {"decreaseVirtual(1)", [](ResourceAmount<int> &a) { a.decreaseVirtual(1); }, 0, {0, -1, -1, 0}},
        {"decreaseVirtual(1, 0, 0)",
         [](ResourceAmount<int> &a) { a.decreaseVirtual(1, 0, 0); },
         0,
         {-1, 0, 0, 0}},
        {"decreaseVirtual(1, 2, 1)",
         [](ResourceAmount<int> &a) { a.decreaseVirtual(1, 2, 1); },
         0,
         {0, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        ResourceAmount<int> a(AMOUNT_USED);
        r.op(a);
        EXPECT_EQ(a.getReal(), r.real) << r.what;
        EXPECT_EQ(all(a), r.v) << r.what;
    }
}

// Which way each requirement operation moves the amount, by connotation;
// a negative requirement of a signed amount is applied as 0.
TEST_F(ResourceAmountTest, RequirementsMoveTheAmountTheWayTheConnotationSays) {
    spaces(3, 1, 2);
    struct Row {
        _amount_connotation kind;
        int requirement;
        void (ResourceAmount<int>::*op)();
        int real;
        std::vector<int> v;
    } rows[] = {
        {AMOUNT_AVAILABLE, 2, &ResourceAmount<int>::decreaseRealResourcesByRequirements, 8, {8, 8, 8}},
        {AMOUNT_AVAILABLE, 2, &ResourceAmount<int>::increaseRealResourcesByRequirements, 12, {12, 12, 12}},
        {AMOUNT_AVAILABLE, 2, &ResourceAmount<int>::decreaseVirtualResourcesByRequirements, 10, {10, 8, 8}},
        {AMOUNT_AVAILABLE, 2, &ResourceAmount<int>::increaseVirtualResourcesByRequirements, 10, {10, 12, 12}},
        {AMOUNT_USED, 2, &ResourceAmount<int>::decreaseRealResourcesByRequirements, 12, {12, 12, 12}},
        {AMOUNT_USED, 2, &ResourceAmount<int>::increaseRealResourcesByRequirements, 8, {8, 8, 8}},
        {AMOUNT_USED, 2, &ResourceAmount<int>::decreaseVirtualResourcesByRequirements, 10, {10, 12, 12}},
        {AMOUNT_USED, 2, &ResourceAmount<int>::increaseVirtualResourcesByRequirements, 10, {10, 8, 8}},
        {AMOUNT_USED, -3, &ResourceAmount<int>::decreaseRealResourcesByRequirements, 10, {10, 10, 10}},
        {AMOUNT_AVAILABLE,
         -3,
         &ResourceAmount<int>::decreaseVirtualResourcesByRequirements,
         10,
         {10, 10, 10}},
    };
    for (const Row &r : rows) {
        ResourceAmount<int> a(r.kind);
        virtual_spaces().rangeFirst = 0;
        a.setReal(10);  // real and V0 .. V2
        virtual_spaces().rangeFirst = 1;
        a.increaseRequirement(r.requirement);
        EXPECT_EQ(a.getAmountRequirement(), r.requirement);
        EXPECT_EQ(a.getBoundedAmountRequirement(), r.requirement < 0 ? 0 : r.requirement);
        (a.*r.op)();
        EXPECT_EQ(a.getReal(), r.real) << r.kind << " req " << r.requirement;
        EXPECT_EQ(all(a), r.v) << r.kind << " req " << r.requirement;
    }
    ResourceAmount<int> a;
    a.increaseRequirement(5);
    a.decreaseRequirement(2);
    EXPECT_EQ(a.getAmountRequirement(), 3);
    a.resetRequirement();
    EXPECT_EQ(a.getAmountRequirement(), 0);
}

TEST_F(ResourceAmountTest, UnsignedAmountNeverGoesBelowZero) {
    spaces(3, 0, 1);
    ResourceAmountUnsigned<unsigned long, long> a;
    EXPECT_EQ(a.amountConnotation(), AMOUNT_USED);
    a.setReal(4);  // real, V0, V1
    a.increaseVirtual(6, 2, 2);
    a.decreaseReal(10);
    EXPECT_EQ(a.getReal(), 0UL);
    EXPECT_EQ(a.getVirtual(0), 0UL);
    EXPECT_EQ(a.getVirtual(1), 0UL);
    EXPECT_EQ(a.getVirtual(2), 6UL) << "past the window's end the cut stays out";
    a.setReal(3);
    a.decreaseReal(1, -1);
    EXPECT_EQ(a.getReal(), 2UL);
    EXPECT_EQ(a.getVirtual(0), 3UL);

    // A "negative" requirement (a wrapped subtraction) applies as 0 ...
    a.decreaseRequirement(5);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0UL);
    a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 2UL);
    // ... while a plain ResourceAmount<unsigned long> applies it as it is.
    ResourceAmount<unsigned long> b;
    b.decreaseRequirement(5);
    EXPECT_EQ(b.getBoundedAmountRequirement(), static_cast<unsigned long>(-5L));

    // Window test in unsigned arithmetic.
    ResourceAmountUnsigned<unsigned long, long> c;
    c.increaseVirtual(2, 0, 1);
    int failed = 0;
    EXPECT_TRUE(c.testVirtual(3, 5, failed));
    EXPECT_FALSE(c.testVirtual(4, 5, failed));
    EXPECT_EQ(failed, 0);
}

TEST_F(ResourceAmountTest, ResetVirtualCopiesRealIntoV0AndThePreviousSpaceElsewhere) {
    spaces(4, 0, 0);
    ResourceAmount<int> a(AMOUNT_AVAILABLE);
    a.setReal(9, -1);
    a.increaseVirtual(4, 2, 2);
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 9);
    a.resetVirtual(3);
    EXPECT_EQ(a.getVirtual(3), 4);
    a.resetVirtual(1);
    EXPECT_EQ(a.getVirtual(1), 9);
}

// Positions are stored at the slot `order` names, so reordering spaces in
// time moves no amount, and the text form lists slots in position order.
TEST_F(ResourceAmountTest, SlotsFollowTheOrderAndTheTextFormListsThem) {
    VirtualSpaceTable &vs = virtual_spaces();
    vs.setSpaceCount(3);
    vs.order[0] = 0;
    vs.order[1] = 2;
    vs.order[2] = 1;
    vs.rangeFirst = 1;
    vs.rangeLast = 2;
    ResourceAmount<int> a(AMOUNT_USED);
    a.increaseReal(4, -1);
    a.increaseVirtual(4, 0, 0);
    a.increaseVirtual(3, 1, 1);
    a.increaseVirtual(1, 2, 2);
    a.increaseRequirement(2);
    EXPECT_EQ(std::string(string(a).chars()), "cVS:1 Real:4 Req:2 V0:4 V2:3 V1:1");

    // Swap V1 and V2 in time: the amounts go with their spaces.
    vs.order[1] = 1;
    vs.order[2] = 2;
    EXPECT_EQ(a.getVirtual(1), 1);
    EXPECT_EQ(a.getVirtual(2), 3);
    EXPECT_EQ(std::string(string(a).chars()), "cVS:1 Real:4 Req:2 V0:4 V1:1 V2:3");
}

TEST_F(ResourceAmountTest, SpacesAddedLaterReadZeroUntilWrittenAndCopiesAreDeep) {
    ResourceAmount<int> a(AMOUNT_AVAILABLE);  // built with V0 only
    a.setReal(5, 0);
    spaces(6, 0, 5);
    EXPECT_EQ(a.getVirtual(5), 0);
    a.resetVirtual(1);
    a.increaseVirtual(2, 5, 5);  // grows the vector to slot 5
    EXPECT_EQ(all(a), (std::vector<int>{5, 5, 0, 0, 0, 2}));

    ResourceAmount<int> b(AMOUNT_USED);
    b = a;
    EXPECT_EQ(b.amountConnotation(), AMOUNT_AVAILABLE);
    b.increaseVirtual(1);
    EXPECT_EQ(a.getVirtual(0), 5) << "the copy has its own spaces";
    EXPECT_EQ(b.getVirtual(0), 6);
    ResourceAmount<int> c(a);
    EXPECT_EQ(all(c), all(a));

    // Vectors of amounts grow with used amounts and keep the old elements.
    SimpleVector<ResourceAmount<int>> v(0, 2);
    v[0] = a;
    v[3].increaseReal(1, -1);
    EXPECT_EQ(v[0].getVirtual(5), 2);
    EXPECT_EQ(v[1].amountConnotation(), AMOUNT_USED);
    EXPECT_EQ(v[3].getReal(), 1);

    // A timeline growing one space at a time, and one jumping ahead: the
    // room made in advance reads 0 until written, never what it held.
    ResourceAmount<int> g(AMOUNT_USED);
    g.setReal(3, 0);
    std::vector<int> want{3};
    for (int n = 1; n < 300; ++n) {
        spaces(n + 1, 0, n);
        if (n % 7 == 0) {
            g.increaseVirtual(n, n, n);  // written first by an operation
            want.push_back(n);
        } else if (n % 11 != 0) {
            g.resetVirtual(n);
            want.push_back(want.back());
        } else {
            want.push_back(0);  // never written
        }
    }
    EXPECT_EQ(all(g), want);
    spaces(1000, 0, 999);
    g.increaseVirtual(1, 999, 999);
    want.resize(1000, 0);
    want[999] = 1;
    EXPECT_EQ(all(g), want);
}

}  // namespace
