// cmContext, the routable standard containers and ExtractSet.
#include <arpa/inet.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ExtractSet.h"
#include "common/RoutableContainer.h"
#include "common/cmContext.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

std::string ints(std::initializer_list<int> v) {
    std::string out;
    for (int x : v) {
        uint32_t u = htonl(static_cast<uint32_t>(x));
        out.append(reinterpret_cast<const char *>(&u), 4);
    }
    return out;
}

std::string bytes_of(const CvMemStream &s) { return std::string(s.data() ? s.data() : "", s.size()); }

class RejectEntry : public cmContext {
  public:
    explicit RejectEntry(bool *gone) : _gone(gone) {}
    ~RejectEntry() override { *_gone = true; }

  private:
    bool *_gone;
};

TEST(CmContextTest, NeverTravelsAndAnswersNothing) {
    bool gone = false;
    RejectEntry *e = new RejectEntry(&gone);
    CvMemStream s;
    EXPECT_EQ(0, e->route(s));
    EXPECT_EQ(0u, s.size()) << "nothing of the object reaches the stream";
    EXPECT_EQ(0, e->encode(s));
    EXPECT_EQ(nullptr, e->fetch(CV_STEP_ID));
    EXPECT_EQ(nullptr, e->fetch(CV_CONTEXT_LIST_DELETE));
    EXPECT_EQ(nullptr, e->fetch("Name"));
    Element *v = Element::allocate_int(5);
    EXPECT_EQ(0, e->insert(CV_STEP_ID, v));
    EXPECT_EQ(5, v->to_int()) << "the value stays the caller's";
    v->deallocate();

    // Decoding and reference counting are the object model's.
    std::string frame = ints({CV_CONTEXT, CV_CONTEXT, 0});
    CvMemStream in(frame.data(), frame.size());
    EXPECT_EQ(1, e->route(in));
    EXPECT_EQ(1, e->get_ref("a"));
    EXPECT_EQ(2, e->get_ref("b"));
    EXPECT_EQ(1, e->rel_ref("b"));
    EXPECT_FALSE(gone);
    EXPECT_EQ(0, e->rel_ref("a"));
    EXPECT_TRUE(gone);
}

// ---- routable containers ----------------------------------------------------------

TEST(RoutableContainerTest, BaseRoutesNothing) {
    RoutableContainerBase<std::vector<int>, int> v;
    v.push_back(3);
    CvMemStream s;
    EXPECT_EQ(0, v.route(s));
    EXPECT_EQ(0u, s.size());
}

TEST(RoutableContainerTest, IntsTravelAsCountAndValues) {
    RoutableContainer<std::vector<int>, int> v;
    v.push_back(7);
    v.push_back(-1);
    v.push_back(9);
    CvMemStream s;
    ASSERT_EQ(1, v.route(s));
    const std::string want = ints({3, 7, -1, 9});
    EXPECT_EQ(want, bytes_of(s));

    RoutableContainer<std::vector<int>, int> got;
    got.push_back(100);
    CvMemStream in(want.data(), want.size());
    ASSERT_EQ(1, got.route(in));
    EXPECT_EQ((std::vector<int>{7, -1, 9}), static_cast<std::vector<int> &>(got)) << "decode replaces";

    struct Bad {
        const char *what;
        std::string bytes;
    };
    const Bad bad[] = {
        {"negative count", ints({-1})},
        {"count past the bound", ints({RoutableContainer<std::vector<int>, int>::MAX_DECODE_COUNT + 1})},
        {"huge count, few values", ints({INT_MAX, 1, 2})},
        {"cut", want.substr(0, 10)},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        CvMemStream bs(b.bytes.data(), b.bytes.size());
        EXPECT_EQ(0, got.route(bs));
        EXPECT_EQ((std::vector<int>{7, -1, 9}), static_cast<std::vector<int> &>(got))
            << "a failed decode changes nothing";
    }
}

// A record that routes itself, as the CPU usage records do.
struct Usage {
    Usage() { ++live; }
    ~Usage() { --live; }
    int route(CvStream &s) { return s.route(cpus); }
    int cpus = 0;
    static int live;
};
int Usage::live = 0;

TEST(RoutableContainerTest, PointersTravelAsTheirRecords) {
    Usage a, b;
    a.cpus = 4;
    b.cpus = 8;
    RoutablePtrContainer<std::vector<Usage *>, Usage> v;
    v.push_back(&a);
    v.push_back(nullptr);
    v.push_back(&b);
    CvMemStream s;
    ASSERT_EQ(1, v.route(s));
    const std::string want = ints({2, 4, 8});
    EXPECT_EQ(want, bytes_of(s)) << "null slots do not travel";

    Usage keep;
    RoutablePtrContainer<std::vector<Usage *>, Usage> got;
    got.push_back(&keep);
    const int before = Usage::live;
    CvMemStream cut(want.data(), 8);
    EXPECT_EQ(0, got.route(cut));
    EXPECT_EQ(before, Usage::live) << "records made by a failed decode are deleted";
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(&keep, got[0]);

    CvMemStream in(want.data(), want.size());
    ASSERT_EQ(1, got.route(in));
    ASSERT_EQ(3u, got.size()) << "decoded records are appended; the ones held stay";
    EXPECT_EQ(4, got[1]->cpus);
    EXPECT_EQ(8, got[2]->cpus);
    delete got[1];
    delete got[2];
}

// ---- ExtractSet -----------------------------------------------------------------

class TrackedSet : public ElementStringArray {
  public:
    explicit TrackedSet(bool *freed) : _freed(freed) {}
    void deallocate() override {
        *_freed = true;
        delete this;
    }

  private:
    bool *_freed;
};

TEST(ExtractSetTest, FreesOnlyTheEvaluatedSet) {
    {
        ExtractSet never;
        EXPECT_EQ(nullptr, never.set);
        EXPECT_EQ(nullptr, never.members);
        EXPECT_EQ(-1, never.position);
    }
    bool freed = false;
    {
        ExtractSet walk;
        TrackedSet *set = new TrackedSet(&freed);
        set->value()[0] = "a";
        set->value()[1] = "b";
        int n = 0;
        walk.set = set;
        walk.members = set->to_ELEM(n);
        walk.position = 0;
        EXPECT_EQ(2, n);
    }
    EXPECT_TRUE(freed);
}

}  // namespace
