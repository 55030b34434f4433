// Adapters of a machine and what steps hold of them: the type test, switch
// adapter windows (taking, giving back, exclusive use, the cached free
// windows a placement hands out), a machine report decoded into the
// machine it updates, the adapter manager's members, and node machine
// usages on the wire.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Writes the high byte first, so hand-built records do not depend on the host's byte order:
// 0x01020304 is appended as 01 02 03 04.
void put32(Bytes &b, uint32_t v) {
    b.push_back((unsigned char)(v >> 24));
    b.push_back((unsigned char)(v >> 16));
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// The length word holds the unpadded size; zeros then fill up to a multiple of 4. The fill is
// measured on the whole buffer, so `b` must be at a multiple of 4 on entry, which put32 and this
// function both keep. "sn0" takes 4 + 3 + 1 = 8 bytes.
void put_string(Bytes &b, const std::string &s) {
    put32(b, (uint32_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4 != 0) b.push_back(0);
}

Bytes bytes_of(const CvMemStream &m) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data());
    return Bytes(p, p + m.size());
}

// Decodes one element from `b`; the object, or null (then nothing is left).
Context *decode_object(const Bytes &b, size_t len) {
    // `len` may be shorter than `b`; the truncation test uses this to present only the first bytes
    // of a record.
    CvMemStream m(reinterpret_cast<const char *>(b.data()), len);
    Element *e = nullptr;
    if (!Element::route_decode(m, e)) return nullptr;
    Context *c = dynamic_cast<Context *>(e);
    // An element that decodes but is not a Context is freed here, because the caller sees only
    // null and could not free it. A non-null result belongs to the caller, who deletes it.
    if (c == nullptr) Element::free_elem(e);
    return c;
}

// The caller owns the result until it goes into a unique_ptr or is handed to addAdapter or
// addMember.
CvSwitchAdapter *new_switch(const char *name, const char *network, int windows) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(name);
    a->setNetworkType(network);
    a->setTotalWindows(windows);
    return a;
}

// A task's usage of sn0: window `window` (-1: IP) at `mpl`.
struct Use : CvAdapterUsage {
    Use(int window, int mpl, int exclusive = 0) {
        _adapter_name = "sn0";
        _window_id = window;
        _mpl = mpl;
        _exclusive = exclusive;
        // The mode follows from the window number: Use(2, 0) is a user space use of window 2,
        // Use(-1, 0) an IP use with no window.
        _mode = window >= 0 ? AdapterReq::MODE_US : AdapterReq::MODE_IP;
    }
};

// recordUsage answers an error (deleted here) or null.
bool records(CvAdapter &a, CvAdapterUsage &u) {
    // This is more than a query: on true, `u` stays recorded on `a` and counts against later calls
    // until it is released.
    CvError *e = a.recordUsage(u);
    delete e;
    return e == nullptr;
}

// Deletes directly, without going through reference counts, so it suits only usages that no
// NodeMachineUsage holds. Clearing the vector lets the caller pass it to another check without
// stale pointers.
void free_usages(std::vector<CvAdapterUsage *> &v) {
    for (CvAdapterUsage *u : v) delete u;
    v.clear();
}

// ------------------------------------------------------------ type test

TEST(AdapterTypes, EachClassAnswersItsCodeAndItsBases) {
    CvAdapter plain;
    CvSwitchAdapter sw;
    CvStripedAdapter striped;
    CvAdapterManager manager;
    // Each flag column is the answer expected for one type code. A striped adapter and a manager
    // both answer yes to the plain and switch codes, but neither answers to the other's.
    struct Row {
        const CvAdapter *a;
        const char *what;
        int sub_type;
        bool is92, is67, is99, is95;
    } rows[] = {
        {&plain, "CvAdapter", 92, true, false, false, false},
        {&sw, "CvSwitchAdapter", 67, true, true, false, false},
        {&striped, "CvStripedAdapter", 99, true, true, true, false},
        {&manager, "CvAdapterManager", 95, true, true, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.a->sub_type(), r.sub_type);
        EXPECT_STREQ(r.a->type_name(), r.what);
        EXPECT_EQ(r.a->isType(CV_ADAPTER), r.is92);
        EXPECT_EQ(r.a->isType(CV_SWITCH_ADAPTER), r.is67);
        EXPECT_EQ(r.a->isType(CV_STRIPED_ADAPTER), r.is99);
        EXPECT_EQ(r.a->isType(CV_ADAPTER_MANAGER), r.is95);
        EXPECT_FALSE(r.a->isType(CV_ADAPTER_USAGE));
        EXPECT_FALSE(r.a->isType(0));
    }
}

// The comparison is tried in both directions where the classes differ. A striped adapter passes
// the switch type test, so an equals built on isType could say yes one way and no the other.
TEST(AdapterTypes, EqualsComparesTypeNameAndNetwork) {
    std::unique_ptr<CvSwitchAdapter> a(new_switch("sn0", "ib", 4));
    std::unique_ptr<CvSwitchAdapter> same(new_switch("sn0", "ib", 16));  // windows do not matter
    std::unique_ptr<CvSwitchAdapter> other_name(new_switch("sn1", "ib", 4));
    std::unique_ptr<CvSwitchAdapter> other_net(new_switch("sn0", "eth", 4));
    CvStripedAdapter striped;
    striped.setAdapterName("sn0");
    striped.setNetworkType("ib");
    CvAdapter ip;
    ip.setAdapterName("sn0");
    ip.setNetworkType("ib");
    EXPECT_TRUE(a->equals(*same));
    EXPECT_TRUE(same->equals(*a));
    EXPECT_FALSE(a->equals(*other_name));
    EXPECT_FALSE(a->equals(*other_net));
    EXPECT_FALSE(a->equals(striped));
    EXPECT_FALSE(striped.equals(*a));
    EXPECT_FALSE(a->equals(ip));
    EXPECT_FALSE(ip.equals(*a));
}

// ------------------------------------------------------------ windows

class SwitchWindows : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each one starts with four free windows,
    // numbered 0 to 3.
    void SetUp() override { a.reset(new_switch("sn0", "ib", 4)); }
    std::unique_ptr<CvSwitchAdapter> a;
};

TEST_F(SwitchWindows, AWindowIsTakenOncePerMpl) {
    Use first(1, 0);
    ASSERT_TRUE(records(*a, first));
    EXPECT_TRUE(a->windowHeld(1, 0));
    EXPECT_EQ(a->useCount(), 1);

    // The same (window, MPL) for a second usage: refused, nothing taken.
    Use second(1, 0);
    // Called directly, not through records(), to show that a refusal comes back as an error object
    // which the caller must delete.
    CvError *e = a->recordUsage(second);
    ASSERT_NE(e, nullptr);
    delete e;
    EXPECT_EQ(a->useCount(), 1);
    EXPECT_EQ(a->heldWindows(), 1);
    // The first usage again while it holds the window: refused too.
    EXPECT_FALSE(records(*a, first));
    EXPECT_EQ(a->useCount(), 1);

    // The same window at another MPL is another slot.
    Use other_mpl(1, 1);
    EXPECT_TRUE(records(*a, other_mpl));
    EXPECT_TRUE(a->windowHeld(1, 1));
    EXPECT_EQ(a->useCount(), 2);

    // Windows past the count (and far past it) do not exist.
    for (int w : {4, 5, int(CvSwitchAdapter::kMaxWindows), INT_MAX}) {
        SCOPED_TRACE(w);
        // With 4 windows the valid ids end at 3, so 4 is the first one refused. The huge ids check
        // that the bound is tested before anything is indexed, in recordUsage and in windowHeld
        // alike.
        Use past(w, 0);
        EXPECT_FALSE(records(*a, past));
        EXPECT_FALSE(a->windowHeld(w, 0));
    }
    EXPECT_EQ(a->useCount(), 2);
    EXPECT_EQ(a->heldWindows(), 2);

    // An IP use (no window) takes only a share.
    Use ip(-1, 0);
    EXPECT_TRUE(records(*a, ip));
    // The use count has grown 1, 2, 3 over the test, while the held windows stop at 2 because the
    // IP use adds none.
    EXPECT_EQ(a->useCount(), 3);
    EXPECT_EQ(a->heldWindows(), 2);
}

TEST_F(SwitchWindows, ReleasesGiveBackExactlyOnce) {
    Use u(2, 0);
    ASSERT_TRUE(records(*a, u));

    // releaseWindow gives the window back; the share stays until
    // releaseUsage.
    a->releaseWindow(u, 0);
    EXPECT_FALSE(a->windowHeld(2, 0));
    EXPECT_EQ(a->useCount(), 1);

    // Another usage takes the window; the first one's later releases give
    // back neither that window nor a second share.
    Use next(2, 0);
    ASSERT_TRUE(records(*a, next));
    // `u` and `next` both name window 2 at MPL 0. A release that went by the window number alone
    // would free the window under `next`, so the adapter has to tell which usage holds it.
    a->releaseWindow(u, 0);
    EXPECT_TRUE(a->windowHeld(2, 0));
    a->releaseUsage(u, 0);
    EXPECT_TRUE(a->windowHeld(2, 0));
    EXPECT_EQ(a->useCount(), 1);
    // A repeated release must leave the count at 1; taking off another share would make the
    // adapter look unused while `next` is still on it.
    a->releaseUsage(u, 0);
    EXPECT_EQ(a->useCount(), 1);
    EXPECT_TRUE(a->windowHeld(2, 0));

    // releaseUsage(keep 0) gives back share and window, once.
    a->releaseUsage(next, 0);
    EXPECT_EQ(a->useCount(), 0);
    EXPECT_FALSE(a->windowHeld(2, 0));
    a->releaseUsage(next, 0);
    EXPECT_EQ(a->useCount(), 0);
    // windowCount(1) counts the free windows and windowCount(0) all of them; 4 here means that
    // nothing stayed behind.
    EXPECT_EQ(a->windowCount(1), 4);

    // A window held at another MPL is not given back by a release at this one.
    Use m0(3, 0), m1(3, 1);
    ASSERT_TRUE(records(*a, m0));
    ASSERT_TRUE(records(*a, m1));
    // The second argument differs between the two calls: an MPL for releaseWindow, a
    // keep-the-window flag for releaseUsage. Here `m0` holds window 3 at MPL 0 but is released at
    // MPL 1, where `m1` holds it, so neither may change.
    a->releaseWindow(m0, 1);
    EXPECT_TRUE(a->windowHeld(3, 1));
    EXPECT_TRUE(a->windowHeld(3, 0));
    a->releaseUsage(m0, 0);
    EXPECT_FALSE(a->windowHeld(3, 0));
    EXPECT_TRUE(a->windowHeld(3, 1));
    EXPECT_EQ(a->useCount(), 1);
}

TEST_F(SwitchWindows, KeepWindowHoldsTheWindowWithoutTheShare) {
    Use u(0, 0);
    ASSERT_TRUE(records(*a, u));
    a->releaseUsage(u, 1);  // preempted, keeps its window
    EXPECT_EQ(a->useCount(), 0);
    EXPECT_TRUE(a->windowHeld(0, 0));
    // The kept window is still taken although no use is counted: 4 - 1 = 3 windows are free.
    EXPECT_EQ(a->windowCount(1), 3);

    Use other(0, 0);
    EXPECT_FALSE(records(*a, other));  // still the preempted step's
    // The step resumes: its usage takes its kept window again.
    EXPECT_TRUE(records(*a, u));
    // A usage that still has its share is refused when recorded again, as the first window test
    // shows. This one is accepted because it kept only the window, and the share goes from 0 back
    // to 1.
    EXPECT_EQ(a->useCount(), 1);
    a->releaseUsage(u, 0);
    EXPECT_EQ(a->useCount(), 0);
    EXPECT_FALSE(a->windowHeld(0, 0));

    // A kept window given back by releaseWindow.
    ASSERT_TRUE(records(*a, u));
    a->releaseUsage(u, 1);
    // The share is already gone, so this may free the window only; the use count has to stay at 0
    // and not drop below it.
    a->releaseWindow(u, 0);
    EXPECT_FALSE(a->windowHeld(0, 0));
    EXPECT_EQ(a->useCount(), 0);
}

// Exclusive use keeps other steps off the adapter; the tasks of the step
// that holds it share it, each with its own window.
TEST_F(SwitchWindows, TheTasksOfOneStepShareAnAdapterTheyUseExclusively) {
    // The second use is taken when both usages belong to the same step, or when neither asks for
    // exclusive use. Otherwise it is refused, whether the exclusive one came first or second.
    struct Row {
        const char *what;
        const char *first_owner;
        int first_exclusive;
        const char *second_owner;
        int second_exclusive;
        bool second_taken;
    } rows[] = {
        {"same step, both exclusive", "s.1.0", 1, "s.1.0", 1, true},
        {"same step, exclusive then shared", "s.1.0", 1, "s.1.0", 0, true},
        {"other step, exclusive held", "s.1.0", 1, "s.2.0", 0, false},
        {"other step asks exclusive", "s.1.0", 0, "s.2.0", 1, false},
        {"no owner: each usage alone", "", 1, "", 1, false},
        {"other steps, both shared", "s.1.0", 0, "s.2.0", 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own adapter instead of the fixture's, so nothing recorded in one row
        // can decide the next.
        CvSwitchAdapter ad;
        ad.setAdapterName(string("sn0"));
        ad.setTotalWindows(4);
        // The two usages take different windows, 0 and 1, so a refusal can come only from the
        // exclusive rule and not from a window clash.
        Use one(0, 0, r.first_exclusive), two(1, 0, r.second_exclusive);
        one._owner = r.first_owner;
        two._owner = r.second_owner;
        ASSERT_TRUE(records(ad, one));
        EXPECT_EQ(records(ad, two), r.second_taken);
        EXPECT_EQ(ad.windowHeld(1, 0), r.second_taken);
        // Giving back what was taken leaves the adapter free for anyone.
        ad.releaseUsage(one, 0);
        // This runs for refused usages too. Releasing one that was never recorded must change
        // nothing, or the use count would end below 0.
        ad.releaseUsage(two, 0);
        EXPECT_EQ(ad.useCount(), 0);
        EXPECT_EQ(ad.exclusiveUse(), 0);
        // An exclusive use by a third step is the strictest probe: it is taken only if neither a
        // share nor an exclusive mark was left behind.
        Use other(2, 0, 1);
        other._owner = "s.3.0";
        EXPECT_TRUE(records(ad, other));
        ad.releaseUsage(other, 0);
    }
}

TEST_F(SwitchWindows, ExclusiveUseBlocksOthers) {
    Use excl(0, 0, 1);
    ASSERT_TRUE(records(*a, excl));
    EXPECT_EQ(a->exclusiveUse(), 1);
    Use shared(1, 0);
    EXPECT_FALSE(records(*a, shared));
    // An IP use needs no window, yet the exclusive holder keeps it out as well.
    Use ip(-1, 0);
    EXPECT_FALSE(records(*a, ip));
    EXPECT_EQ(a->useCount(), 1);
    EXPECT_FALSE(a->windowHeld(1, 0));

    AdapterReq req("ib", "MPI", AdapterReq::SHARED, AdapterReq::MODE_US, 2);
    std::vector<CvAdapterUsage *> got;
    // The placement check has to agree with recordUsage: with window 0 in exclusive use it offers
    // nothing, although windows 1 to 3 are not held.
    EXPECT_EQ(a->check_affinity_usage(&req, 2, got, 0, 1), 0);
    EXPECT_TRUE(got.empty());

    a->releaseUsage(excl, 0);
    a->releaseUsage(excl, 0);  // once only
    EXPECT_EQ(a->exclusiveUse(), 0);
    EXPECT_EQ(a->useCount(), 0);
    EXPECT_TRUE(records(*a, shared));

    // An exclusive use is refused while anything else is recorded.
    Use late(2, 0, 1);
    // Window 2 is free, so it is the recorded `shared` use that causes this refusal. The refused
    // attempt must not leave the adapter marked exclusive.
    EXPECT_FALSE(records(*a, late));
    EXPECT_EQ(a->exclusiveUse(), 0);
    // NOT_SHARED is how a placement request asks for exclusive use, and it meets the same rule as
    // `late` did.
    AdapterReq ex_req("ib", "MPI", AdapterReq::NOT_SHARED, AdapterReq::MODE_US, 1);
    EXPECT_EQ(a->check_affinity_usage(&ex_req, 1, got, 0, 1), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(SwitchWindows, WindowCountCountsFreeWindows) {
    EXPECT_EQ(a->windowCount(0), 4);
    EXPECT_EQ(a->windowCount(1), 4);
    // Three slots but only two windows: `u1` and `u1b` hold window 1 at two MPLs. The free count
    // is therefore 4 - 2 = 2, not 4 - 3 = 1.
    Use u1(1, 0), u1b(1, 1), u2(2, 0);
    ASSERT_TRUE(records(*a, u1));
    ASSERT_TRUE(records(*a, u1b));
    ASSERT_TRUE(records(*a, u2));
    EXPECT_EQ(a->windowCount(0), 4);
    EXPECT_EQ(a->windowCount(1), 2);  // a window held at any MPL is not free
    // Window 1 is still held at MPL 1 after this, so the free count stays at 2; it rises to 3 only
    // when `u1b` goes too.
    a->releaseUsage(u1, 0);
    EXPECT_EQ(a->windowCount(1), 2);
    a->releaseUsage(u1b, 0);
    EXPECT_EQ(a->windowCount(1), 3);

    // A report with fewer windows: held windows past it count for nothing.
    a->setTotalWindows(2);
    // `u2` still holds window 2, which now lies outside the range 0 to 1. Subtracting it would
    // give 1 free window, where 2 is right.
    EXPECT_EQ(a->windowCount(0), 2);
    EXPECT_EQ(a->windowCount(1), 2);
    // The total is clamped at both ends: a negative value becomes 0 and a huge one becomes
    // kMaxWindows.
    a->setTotalWindows(-5);
    EXPECT_EQ(a->windowCount(0), 0);
    a->setTotalWindows(INT_MAX);
    EXPECT_EQ(a->windowCount(0), int(CvSwitchAdapter::kMaxWindows));
}

TEST_F(SwitchWindows, CachedWindowsAreHandedOutDistinctAndNoMoreThanFree) {
    Use held(1, 0);
    ASSERT_TRUE(records(*a, held));
    // The cache is filled after `held` took window 1, so windows 0, 2 and 3 are there to hand out.
    // The test refreshes it after every change to the windows before it checks again.
    a->cacheUsableWindows(1);
    AdapterReq req("ib", "MPI", AdapterReq::SHARED, AdapterReq::MODE_US, 1);

    std::vector<CvAdapterUsage *> got;
    // Five are asked for and three are free. The return value is the number of usages appended to
    // `got`, which the caller then has to free.
    EXPECT_EQ(a->check_affinity_usage(&req, 5, got, 0, 1), 3);
    ASSERT_EQ(got.size(), 3u);
    std::set<int> windows;
    for (CvAdapterUsage *u : got) {
        EXPECT_STREQ(u->_adapter_name.chars(), "sn0");
        EXPECT_STREQ(u->_protocol.chars(), "MPI");
        EXPECT_EQ(u->_mode, AdapterReq::MODE_US);
        EXPECT_EQ(u->_exclusive, 0);
        EXPECT_FALSE(a->windowHeld(u->_window_id, 0));
        windows.insert(u->_window_id);
    }
    EXPECT_EQ(windows, (std::set<int>{0, 2, 3}));
    // What was handed out can be recorded, one usage per window.
    for (CvAdapterUsage *u : got) EXPECT_TRUE(records(*a, *u));
    // `held` has window 1 and the three usages took 0, 2 and 3, so all four are gone.
    EXPECT_EQ(a->windowCount(1), 0);

    // The cache follows the windows taken: nothing is left to hand out.
    std::vector<CvAdapterUsage *> more;
    a->cacheUsableWindows(1);
    EXPECT_EQ(a->check_affinity_usage(&req, 2, more, 0, 1), 0);
    EXPECT_TRUE(more.empty());
    // Fewer asked than free: as many as asked.
    for (CvAdapterUsage *u : got) a->releaseUsage(*u, 0);
    // `held` still has window 1, so three windows are free again and a request for two is met in
    // full.
    a->cacheUsableWindows(1);
    EXPECT_EQ(a->check_affinity_usage(&req, 2, more, 0, 1), 2);
    EXPECT_EQ(more.size(), 2u);
    EXPECT_NE(more[0]->_window_id, more[1]->_window_id);
    free_usages(more);
    // These were recorded, but they were all released above, so none is deleted while the adapter
    // still counts it.
    free_usages(got);
    a->releaseUsage(held, 0);
}

TEST(AdapterServes, WhatACheckServes) {
    // For user space the answer is the smaller of the instances and the free windows: 8 windows
    // with 6 held leave 2 for 3 tasks. For IP the windows do not matter and all instances are
    // served. Both modes first need a ready adapter and a matching network.
    struct Row {
        const char *what;
        int ready;
        const char *req_network;  // null: any network
        int mode;
        int windows;
        int held;  // windows taken before the check
        int instances;
        int expect;
    } rows[] = {
        {"user space, enough windows", 1, "ib", AdapterReq::MODE_US, 8, 0, 3, 3},
        {"user space, fewer windows than tasks", 1, "ib", AdapterReq::MODE_US, 8, 6, 3, 2},
        {"user space, no windows", 1, "ib", AdapterReq::MODE_US, 0, 0, 3, 0},
        {"not ready", 0, "ib", AdapterReq::MODE_US, 8, 0, 3, 0},
        {"not ready, IP", 0, "ib", AdapterReq::MODE_IP, 8, 0, 3, 0},
        {"another network", 1, "eth", AdapterReq::MODE_US, 8, 0, 3, 0},
        {"another network, IP", 1, "eth", AdapterReq::MODE_IP, 0, 0, 3, 0},
        {"any network", 1, nullptr, AdapterReq::MODE_US, 8, 0, 3, 3},
        {"IP, no windows at all", 1, "ib", AdapterReq::MODE_IP, 0, 0, 5, 5},
        {"IP, all windows held", 1, "ib", AdapterReq::MODE_IP, 2, 2, 5, 5},
        {"no tasks", 1, "ib", AdapterReq::MODE_US, 8, 0, 0, 0},
        {"negative tasks", 1, "ib", AdapterReq::MODE_IP, 8, 0, -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<CvSwitchAdapter> a(new_switch("sn0", "ib", r.windows));
        a->setReady(r.ready);
        // Each usage sits in its own allocation, so it stays at one address while the vector grows
        // and remains alive through the check.
        std::vector<std::unique_ptr<Use>> taken;
        for (int w = 0; w < r.held; ++w) {
            taken.emplace_back(new Use(w, 0));
            ASSERT_TRUE(records(*a, *taken.back()));
        }
        a->cacheUsableWindows(1);
        AdapterReq req(r.req_network ? r.req_network : "", "MPI", AdapterReq::SHARED, r.mode, 1);
        std::vector<CvAdapterUsage *> got;
        EXPECT_EQ(a->check_affinity_usage(&req, r.instances, got, 0, 1), r.expect);
        EXPECT_EQ(got.size(), size_t(r.expect > 0 ? r.expect : 0));
        for (CvAdapterUsage *u : got) {
            // An IP usage carries window -1, which is why 5 tasks can be served by an adapter with
            // no windows at all.
            if (r.mode == AdapterReq::MODE_IP)
                EXPECT_EQ(u->_window_id, -1);
            else
                EXPECT_FALSE(a->windowHeld(u->_window_id, 0));
        }
        free_usages(got);
    }
    // No requirement: nothing.
    std::unique_ptr<CvSwitchAdapter> a(new_switch("sn0", "ib", 4));
    std::vector<CvAdapterUsage *> got;
    EXPECT_EQ(a->check_affinity_usage(nullptr, 2, got, 0, 1), 0);
    // A plain (IP-only) adapter serves no placement.
    CvAdapter ip;
    AdapterReq req("ib");
    EXPECT_EQ(ip.check_affinity_usage(&req, 2, got, 0, 1), 0);
    EXPECT_TRUE(got.empty());
}

// ------------------------------------------------------------ machine reports

// A switch adapter that counts its live objects, to see when one goes.
int g_counted_live = 0;
// Decoding cannot build this test class, so the counter follows only the adapters that the tests
// create themselves. It shows both when one is freed and that an update did not swap it for a new
// object.
class CountedSwitch : public CvSwitchAdapter {
  public:
    CountedSwitch(const char *name, const char *network, int windows) {
        ++g_counted_live;
        setAdapterName(name);
        setNetworkType(network);
        setTotalWindows(windows);
    }
    ~CountedSwitch() override { --g_counted_live; }
};

// A machine as its execution daemon reports it.
CvMachine *report_of(const char *host) {
    CvMachine *r = new CvMachine(string(host));
    // This reference keeps the machine alive; the test ends it with rel_ref under the same label,
    // which frees the machine when no one else holds it.
    r->get_ref("test");
    return r;
}

// Encodes `report` and decodes it into `target`.
void deliver(CvMachine *report, CvMachine *target) {
    // The same route() writes and then reads, and m.decode() turns the stream round in between. An
    // ASSERT here leaves only this function, so the calling test goes on.
    CvMemStream m;
    ASSERT_EQ(1, report->route(m));
    m.decode();
    ASSERT_EQ(1, target->route(m));
    // Nothing may be left over: the decoder has to consume exactly what the encoder wrote.
    EXPECT_EQ(m.remaining(), 0u);
}

class MachineReport : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counter is a global and outlives each fixture, so it starts again from 0.
        g_counted_live = 0;
        mach = report_of("m1.example.com");
        // The machine takes over the adapters in addAdapter. The plain pointers are kept to
        // compare identities, and may be used only while the machine or a usage still holds the
        // adapter.
        sn0 = new CountedSwitch("sn0", "ib", 4);
        sn1 = new CountedSwitch("sn1", "ib", 4);
        mach->addAdapter(sn0);
        mach->addAdapter(sn1);
    }
    void TearDown() override {
        mach->rel_ref("test");
        // Releasing the machine must free the last counted adapters, so a test that makes a
        // NodeMachineUsage has to delete it before it ends.
        EXPECT_EQ(g_counted_live, 0);
    }
    CvMachine *mach = nullptr;
    CountedSwitch *sn0 = nullptr;
    CountedSwitch *sn1 = nullptr;
};

TEST_F(MachineReport, AReportUpdatesTheAdaptersInPlace) {
    Use u(3, 0);
    ASSERT_TRUE(records(*sn0, u));

    CvMachine *r = report_of("m1.example.com");
    CvSwitchAdapter *r0 = new_switch("sn0", "ib", 16);
    r0->setWindowConnectivity(0.5);
    r0->setReady(0);
    r0->setNetworkId(77);
    r->addAdapter(r0);
    r->addAdapter(new_switch("sn1", "ib", 8));
    deliver(r, mach);
    // Each delivery to a machine is followed by this call before the adapter list is examined, so
    // the expectations describe the state after both steps.
    mach->scrubAdapterList();

    ASSERT_EQ(mach->adapters().count(), 2);
    EXPECT_EQ(mach->get_adapter_by_name("sn0"), sn0);  // the same object
    EXPECT_EQ(mach->get_adapter_by_name("sn1"), sn1);
    EXPECT_EQ(sn0->windowCount(0), 16);
    EXPECT_DOUBLE_EQ(sn0->windowConnectivity(), 0.5);
    EXPECT_FALSE(sn0->isReady());
    EXPECT_EQ(sn0->networkId(), 77u);
    EXPECT_EQ(sn1->windowCount(0), 8);
    // What the negotiator holds survived the report.
    EXPECT_TRUE(sn0->windowHeld(3, 0));
    EXPECT_EQ(sn0->useCount(), 1);
    // The total comes from the report and the holding from this side: 16 windows less window 3
    // leaves 15.
    EXPECT_EQ(sn0->windowCount(1), 15);
    EXPECT_EQ(sn0->display_ref(), 1);
    EXPECT_EQ(g_counted_live, 2);

    // A second report, the same values again: nothing changes.
    deliver(r, mach);
    mach->scrubAdapterList();
    EXPECT_EQ(mach->adapters().count(), 2);
    EXPECT_EQ(mach->get_adapter_by_name("sn0"), sn0);
    EXPECT_TRUE(sn0->windowHeld(3, 0));
    // `u` is a local and is gone before TearDown frees `sn0`, so it is taken off the adapter
    // first.
    sn0->releaseUsage(u, 0);
    r->rel_ref("test");
}

TEST_F(MachineReport, AnAdapterNoLongerReportedIsDroppedWhenNothingHoldsIt) {
    CvMachine *r = report_of("m1.example.com");
    r->addAdapter(new_switch("sn0", "ib", 4));
    r->addAdapter(new_switch("sn2", "ib", 2));  // new
    // One report covers three cases: sn0 is in both lists and is updated, sn1 is missing and is
    // dropped, sn2 is new and is created.
    deliver(r, mach);
    mach->scrubAdapterList();
    r->rel_ref("test");

    EXPECT_EQ(mach->get_adapter_by_name("sn0"), sn0);
    EXPECT_EQ(mach->get_adapter_by_name("sn1"), nullptr);
    CvAdapter *sn2 = mach->get_adapter_by_name("sn2");
    ASSERT_NE(sn2, nullptr);
    EXPECT_TRUE(sn2->isType(CV_SWITCH_ADAPTER));
    EXPECT_EQ(sn2->windowCount(0), 2);
    EXPECT_EQ(sn2->display_ref(), 1);
    EXPECT_EQ(mach->adapters().count(), 2);
    EXPECT_EQ(g_counted_live, 1);  // sn1 is gone
}

TEST_F(MachineReport, AnAdapterAUsageReferencesLivesUntilTheUsageGoes) {
    CvAdapterUsage *u = new CvAdapterUsage();
    u->_adapter_name = "sn1";
    u->_window_id = 0;
    NodeMachineUsage *nmu = new NodeMachineUsage(mach, 1);
    nmu->addAdapter(sn1, u);
    // One reference is the machine's and one the usage's. After the report drops sn1 from the
    // list, only the second is left.
    EXPECT_EQ(sn1->display_ref(), 2);
    EXPECT_EQ(u->display_ref(), 1);

    CvMachine *r = report_of("m1.example.com");
    r->addAdapter(new_switch("sn0", "ib", 4));
    deliver(r, mach);
    mach->scrubAdapterList();
    r->rel_ref("test");

    EXPECT_EQ(mach->get_adapter_by_name("sn1"), nullptr);
    EXPECT_EQ(mach->adapters().count(), 1);
    EXPECT_EQ(g_counted_live, 2);  // the usage still holds sn1
    EXPECT_EQ(sn1->display_ref(), 1);
    EXPECT_STREQ(sn1->adapterName().chars(), "sn1");
    // This gives up the last reference to sn1, which frees it and leaves sn0 as the only counted
    // adapter.
    delete nmu;
    EXPECT_EQ(g_counted_live, 1);
}

TEST_F(MachineReport, ASameNameAdapterOfAnotherTypeReplacesTheOld) {
    CvAdapterUsage *u = new CvAdapterUsage();
    NodeMachineUsage *nmu = new NodeMachineUsage(mach, 1);
    nmu->addAdapter(sn0, u);

    CvMachine *r = report_of("m1.example.com");
    // A striped adapter also passes the switch type test, but it is another class, so the existing
    // sn0 cannot take on its data. The machine must put a new object in its place under the same
    // name.
    CvStripedAdapter *striped = new CvStripedAdapter();
    striped->setAdapterName("sn0");
    striped->setNetworkType("ib");
    striped->setTotalWindows(6);
    r->addAdapter(striped);
    r->addAdapter(new_switch("sn1", "ib", 4));
    deliver(r, mach);
    mach->scrubAdapterList();
    r->rel_ref("test");

    CvAdapter *now = mach->get_adapter_by_name("sn0");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, static_cast<CvAdapter *>(sn0));
    EXPECT_EQ(now->sub_type(), CV_STRIPED_ADAPTER);
    EXPECT_TRUE(now->isType(CV_STRIPED_ADAPTER));
    EXPECT_EQ(now->windowCount(0), 6);
    EXPECT_EQ(mach->adapters().count(), 2);
    EXPECT_EQ(sn0->display_ref(), 1);  // only the usage's reference is left
    // The two live ones are sn0, held only by `nmu`, and sn1, which was updated in place.
    EXPECT_EQ(g_counted_live, 2);
    delete nmu;
    EXPECT_EQ(g_counted_live, 1);
}

TEST_F(MachineReport, TooManyAdaptersInAReportAreRefused) {
    CvMachine *r = report_of("m1.example.com");
    // The loop includes the limit itself, so it adds kMaxAdapters + 1 adapters, one too many. The
    // names x0, x1 and so on are distinct, so none can be merged with another.
    for (int i = 0; i <= CvMachine::kMaxAdapters; ++i)
        r->addAdapter(new_switch(("x" + std::to_string(i)).c_str(), "ib", 1));
    CvMemStream m;
    ASSERT_EQ(1, r->route(m));
    r->rel_ref("test");
    m.decode();
    CvMachine *fresh = report_of("m1.example.com");
    // deliver() would not do here, since it expects the decode to succeed. The encoder accepts the
    // long list; the reader refuses it, and what it has already added stays within the limit.
    EXPECT_EQ(0, fresh->route(m));
    EXPECT_LE(fresh->adapters().count(), int(CvMachine::kMaxAdapters));
    fresh->rel_ref("test");
}

// ------------------------------------------------------------ adapter manager

class CountingFunctor : public AdapterFunctor {
  public:
    explicit CountingFunctor(int stop_at) : stop_at(stop_at) {}
    int operator()(CvSwitchAdapter *m) override {
        names.push_back(m->adapterName().chars());
        // The name is recorded before the test, so a stop at 1 still leaves one name. A stop at 0
        // never matches, because the list has at least one entry by then, and so the walk covers
        // every member.
        return int(names.size()) == stop_at ? 0 : 1;
    }
    int stop_at;
    std::vector<std::string> names;
};

class DoneCounting : public CvAdapterManager {
  public:
    void traverseDone() override { ++done; }
    int done = 0;
};

TEST(AdapterManager, MembersRoundTripAndTraverseStops) {
    CvAdapterManager mgr;
    mgr.setAdapterName("mgr0");
    mgr.setNetworkType("ib");
    mgr.setTotalWindows(32);
    CvSwitchAdapter *m0 = new_switch("sn0", "ib", 4);
    CvStripedAdapter *m1 = new CvStripedAdapter();
    m1->setAdapterName("ml0");
    m1->setTotalWindows(8);
    mgr.addMember(m0);
    mgr.addMember(m1);
    // The manager holds each member by a reference, so the test does not free them.
    EXPECT_EQ(m0->display_ref(), 1);

    CvMemStream m;
    ASSERT_EQ(1, mgr.route(m));
    Bytes wire = bytes_of(m);
    // The object is built from the bytes alone, unlike in deliver(), which decodes into an
    // existing machine. The class therefore has to be found from the record.
    Context *c = decode_object(wire, wire.size());
    ASSERT_NE(c, nullptr);
    CvAdapterManager *back = dynamic_cast<CvAdapterManager *>(c);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->adapterName().chars(), "mgr0");
    // This is the manager's own total; the members' windows would add up to only 4 + 8 = 12.
    EXPECT_EQ(back->windowCount(0), 32);
    ASSERT_EQ(back->memberCount(), 2);

    CountingFunctor all(0);
    // traverse answers 1 when it reached the end and 0 when the functor stopped it.
    EXPECT_EQ(back->traverse(all), 1);
    EXPECT_EQ(all.names, (std::vector<std::string>{"sn0", "ml0"}));
    CountingFunctor first(1);
    EXPECT_EQ(back->traverse(first), 0);
    EXPECT_EQ(first.names, (std::vector<std::string>{"sn0"}));

    struct TypeCheck : AdapterFunctor {
        std::vector<int> types;
        int operator()(CvSwitchAdapter *a) override {
            types.push_back(a->sub_type());
            return 1;
        }
    } types;
    back->traverse(types);
    // The striped member must come back as its own class and not as a plain switch adapter, so
    // each member's type has to travel too.
    EXPECT_EQ(types.types, (std::vector<int>{CV_SWITCH_ADAPTER, CV_STRIPED_ADAPTER}));
    delete back;

    // The follow-up runs after a stopped walk too, and on no members.
    DoneCounting d;
    // The one functor serves both walks. The first finds no members and leaves its list empty, so
    // the second still stops at "a": one name, but two calls of traverseDone.
    CountingFunctor none(1);
    EXPECT_EQ(d.traverse(none), 1);
    d.addMember(new_switch("a", "ib", 1));
    d.addMember(new_switch("b", "ib", 1));
    EXPECT_EQ(d.traverse(none), 0);
    EXPECT_EQ(d.done, 2);
    EXPECT_EQ(none.names.size(), 1u);
}

TEST(AdapterManager, AReportKeepsMembersOfTheSameName) {
    CvMachine *mach = report_of("m1.example.com");
    CvAdapterManager *mgr = new CvAdapterManager();
    mgr->setAdapterName("mgr0");
    CvSwitchAdapter *keep = new_switch("sn0", "ib", 4);
    CvSwitchAdapter *gone = new_switch("sn1", "ib", 4);
    mgr->addMember(keep);
    mgr->addMember(gone);
    // The test's own reference lets `keep` be examined after the machine and its manager are gone.
    keep->get_ref("test");
    mach->addAdapter(mgr);
    Use u(2, 0);
    ASSERT_TRUE(records(*keep, u));

    CvMachine *r = report_of("m1.example.com");
    CvAdapterManager *rm = new CvAdapterManager();
    rm->setAdapterName("mgr0");
    // Members are merged by name as adapters are: sn0 is updated in place to 12 windows, sn1 goes
    // and sn9 is added. `gone` must not be used after the report.
    rm->addMember(new_switch("sn0", "ib", 12));
    rm->addMember(new_switch("sn9", "ib", 2));
    r->addAdapter(rm);
    deliver(r, mach);
    mach->scrubAdapterList();
    r->rel_ref("test");

    EXPECT_EQ(mach->get_adapter_by_name("mgr0"), mgr);
    CountingFunctor all(0);
    mgr->traverse(all);
    EXPECT_EQ(all.names, (std::vector<std::string>{"sn0", "sn9"}));
    // Stops at the first member to get its pointer, since the names alone cannot tell an updated
    // member from a new one with the same name.
    struct First : AdapterFunctor {
        CvSwitchAdapter *a = nullptr;
        int operator()(CvSwitchAdapter *m) override {
            a = m;
            return 0;
        }
    } first;
    mgr->traverse(first);
    EXPECT_EQ(first.a, keep);
    EXPECT_EQ(keep->windowCount(0), 12);
    EXPECT_TRUE(keep->windowHeld(2, 0));
    EXPECT_EQ(keep->display_ref(), 2);  // the manager's and the test's
    // Releasing the machine also releases the manager and with it the manager's reference, so the
    // count falls from 2 to 1.
    mach->rel_ref("test");
    EXPECT_EQ(keep->display_ref(), 1);
    keep->rel_ref("test");
}

// ------------------------------------------------------------ node machine usages

// The receiver's machine directory, reached through Machine::_findFcn.
std::map<std::string, CvMachine *> g_directory;
CvMachine *find_machine(const string &name, const char *label) {
    auto it = g_directory.find(name.chars());
    if (it == g_directory.end()) return nullptr;
    // The caller gets the machine with a reference already taken under its own label and has to
    // release it. The map itself holds none.
    it->second->get_ref(label);
    return it->second;
}

class NodeUsages : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sender's machine and the receiver's own machine of that name.
        sender = report_of("m1.example.com");
        sender->addAdapter(new_switch("sn0", "ib", 8));
        receiver = report_of("m1.example.com");
        // Both machines have an sn0, so only the pointer shows whether a decoded usage was tied to
        // the receiver's adapter or to the sender's.
        rsn0 = new_switch("sn0", "ib", 8);
        receiver->addAdapter(rsn0);
        g_directory.clear();
        g_directory["m1.example.com"] = receiver;
        Machine::_findFcn = find_machine;
    }
    void TearDown() override {
        // The hook is global. It is cleared before the machines are released, so no later lookup
        // can reach a freed one.
        Machine::_findFcn = nullptr;
        g_directory.clear();
        // Each count must be back to the one reference from SetUp, so every test has to delete the
        // steps and usages it made or decoded.
        EXPECT_EQ(sender->display_ref(), 1);
        EXPECT_EQ(receiver->display_ref(), 1);
        EXPECT_EQ(rsn0->display_ref(), 1);
        sender->rel_ref("test");
        receiver->rel_ref("test");
    }

    // A step "s.1.0" with one node that runs 2 instances on the sender's
    // machine, one task using window 3 at MPL 1 of sn0 and CPUs {1, 3}.
    JobStep *make_step() {
        JobStep *s = new JobStep();
        s->set_id("s.1.0");
        Node *n = new Node();
        n->set_name("n0");
        Task *t = new Task();
        t->set_num_tasks(2);
        n->addTask(t);
        s->addNode(n);
        NodeMachineUsage *u = n->addMachine(sender, 2);
        CvAdapterUsage *au = new CvAdapterUsage();
        au->_adapter_name = "sn0";
        au->_protocol = "MPI";
        au->_mode = AdapterReq::MODE_US;
        au->_window_id = 3;
        au->_mpl = 1;
        // 1LL << 33 does not fit in 32 bits, so the round trip shows that the upper half of the
        // value is carried as well.
        au->_window_memory = 1LL << 33;
        au->_instance = 1;
        u->addAdapter(sender->get_adapter_by_name("sn0"), au);
        BitArray cpus;
        cpus.resize(4);
        cpus.set(1);
        cpus.set(3);
        u->addCpuUsage(new CpuUsage(cpus));
        return s;
    }

    Bytes step_bytes() {
        JobStep *s = make_step();
        CvMemStream m;
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used
        // in a function that returns Bytes.
        EXPECT_EQ(1, s->route(m));
        // The bytes are all that is kept; deleting the step gives back its reference to the
        // sender's machine before any decoding starts.
        delete s;
        return bytes_of(m);
    }

    CvMachine *sender = nullptr;
    CvMachine *receiver = nullptr;
    CvSwitchAdapter *rsn0 = nullptr;
};

TEST_F(NodeUsages, AddingAndRemovingMachinesBalancesReferences) {
    CvMachine *other = report_of("m2.example.com");
    {
        Node n;
        NodeMachineUsage *u = n.addMachine(sender, 2);
        EXPECT_EQ(sender->display_ref(), 2);
        EXPECT_EQ(n.addMachine(sender, 3), u);  // more instances, one usage
        // 2 + 3 = 5 instances on one usage. The reference count does not follow the instances: a
        // usage holds its machine once, whatever its count.
        EXPECT_EQ(u->count(), 5);
        EXPECT_EQ(sender->display_ref(), 2);
        EXPECT_EQ(n.machineUsages().size(), 1u);
        EXPECT_STREQ(u->machineName().chars(), "m1.example.com");

        NodeMachineUsage *v = n.addMachine(other, 1);
        EXPECT_NE(v, u);
        EXPECT_EQ(n.findMachineUsage(other), v);
        EXPECT_EQ(other->display_ref(), 2);
        ASSERT_EQ(n.machineUsages().size(), 2u);
        EXPECT_EQ(n.machineUsages()[0], u);  // in the order added

        // Instance counts stop at the largest int.
        n.addMachine(other, INT_MAX);
        // The usage already had 1 instance, so plain addition would overflow; the count stays at
        // INT_MAX.
        EXPECT_EQ(v->count(), INT_MAX);

        // Takes away the whole usage with all 5 instances, and its reference to the machine.
        n.removeMachine(sender);
        EXPECT_EQ(sender->display_ref(), 1);
        EXPECT_EQ(n.findMachineUsage(sender), nullptr);
        n.removeMachine(sender);  // not there: nothing
        EXPECT_EQ(n.machineUsages().size(), 1u);
    }  // the node frees the rest
    EXPECT_EQ(other->display_ref(), 1);
    other->rel_ref("test");
}

TEST_F(NodeUsages, AdapterAndCpuUsagesAreHeldByReference) {
    NodeMachineUsage *u = new NodeMachineUsage(sender, 1);
    CvAdapter *a = sender->get_adapter_by_name("sn0");
    CvAdapterUsage *au = new CvAdapterUsage();
    // With this reference `au` survives removeAdapter, and its count shows that the usage gave up
    // its own.
    au->get_ref("test");
    u->addAdapter(a, au);
    u->addAdapter(a, new CvAdapterUsage());
    // One reference from the machine and one for each of the two entries, even though both name
    // the same adapter.
    EXPECT_EQ(a->display_ref(), 3);
    EXPECT_EQ(au->display_ref(), 2);
    // Removes every entry for the adapter, not just the first, so the count falls from 3 to 1.
    u->removeAdapter(a);
    EXPECT_TRUE(u->adapters().empty());
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(au->display_ref(), 1);
    u->addAdapter(a, au);
    CpuUsage *cpu = new CpuUsage();
    cpu->get_ref("test");
    u->addCpuUsage(cpu);
    EXPECT_EQ(cpu->display_ref(), 2);
    delete u;
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(au->display_ref(), 1);
    EXPECT_EQ(cpu->display_ref(), 1);
    au->rel_ref("test");
    cpu->rel_ref("test");
}

TEST_F(NodeUsages, AStepWithAUsageRoundTrips) {
    Bytes wire = step_bytes();
    Context *c = decode_object(wire, wire.size());
    ASSERT_NE(c, nullptr);
    Step *back = dynamic_cast<Step *>(c);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id().chars(), "s.1.0");
    UiLink<Node> *nc = nullptr;
    Node *n = back->getFirstNode(nc);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->step(), back);
    ASSERT_EQ(n->machineUsages().size(), 1u);
    NodeMachineUsage *u = n->machineUsages()[0];
    // Only the machine's name ties the two sides together: the decoder looks it up through
    // find_machine and gets the receiver's object, never the sender's.
    EXPECT_EQ(u->machine(), receiver);  // the receiver's own machine
    EXPECT_EQ(receiver->display_ref(), 2);
    EXPECT_EQ(u->count(), 2);
    ASSERT_EQ(u->adapters().size(), 1u);
    EXPECT_EQ(u->adapters()[0].adapter, rsn0);
    EXPECT_EQ(rsn0->display_ref(), 2);
    CvAdapterUsage *au = u->adapters()[0].usage;
    ASSERT_NE(au, nullptr);
    EXPECT_STREQ(au->_adapter_name.chars(), "sn0");
    EXPECT_STREQ(au->_protocol.chars(), "MPI");
    EXPECT_EQ(au->_mode, AdapterReq::MODE_US);
    EXPECT_EQ(au->_window_id, 3);
    EXPECT_EQ(au->_mpl, 1);
    EXPECT_EQ(au->_window_memory, 1LL << 33);
    EXPECT_EQ(au->_instance, 1);
    ASSERT_EQ(u->cpuUsages().size(), 1u);
    const BitArray &b = u->cpuUsages()[0]->cpuBArray();
    std::vector<int> ids;
    // next_set(i) gives the first set bit at or after `i`, or a negative number when there is
    // none: 1, then next_set(2) is 3, and next_set(4) ends the loop.
    for (int i = b.next_set(0); i >= 0; i = b.next_set(i + 1)) ids.push_back(i);
    EXPECT_EQ(ids, (std::vector<int>{1, 3}));

    // The decoded usage can take its window on the receiver's adapter.
    EXPECT_TRUE(records(*rsn0, *au));
    EXPECT_TRUE(rsn0->windowHeld(3, 1));
    // `au` belongs to the decoded step, so it is released before the step is deleted.
    rsn0->releaseUsage(*au, 0);
    delete back;
}

TEST_F(NodeUsages, WithoutTheDirectoryOrTheAdapterTheUsageStillArrives) {
    Bytes wire = step_bytes();
    // The receiver's machine has no adapter of that name.
    CvMachine *bare = report_of("m1.example.com");
    g_directory["m1.example.com"] = bare;
    Context *c = decode_object(wire, wire.size());
    ASSERT_NE(c, nullptr);
    UiLink<Node> *nc = nullptr;
    Node *n = dynamic_cast<Step *>(c)->getFirstNode(nc);
    NodeMachineUsage *u = n->machineUsages()[0];
    EXPECT_EQ(u->machine(), bare);
    ASSERT_EQ(u->adapters().size(), 1u);
    // The usage is kept although its adapter is unknown, so code that walks adapters() must allow
    // for a null adapter.
    EXPECT_EQ(u->adapters()[0].adapter, nullptr);
    EXPECT_NE(u->adapters()[0].usage, nullptr);
    delete c;
    EXPECT_EQ(bare->display_ref(), 1);
    bare->rel_ref("test");

    // No directory at all: the name only.
    Machine::_findFcn = nullptr;
    // The bytes are the same as before; without the lookup the usage has a null machine and
    // identifies it by name alone.
    c = decode_object(wire, wire.size());
    ASSERT_NE(c, nullptr);
    n = dynamic_cast<Step *>(c)->getFirstNode(nc);
    u = n->machineUsages()[0];
    EXPECT_EQ(u->machine(), nullptr);
    EXPECT_STREQ(u->machineName().chars(), "m1.example.com");
    EXPECT_EQ(u->adapters().size(), 1u);
    delete c;
}

// A node machine usage written by hand: the fields in any order.
Bytes usage_record(bool name_first, const std::vector<int> &cpus) {
    // A field is its code, a second word and then the value, and a 0 word closes the record. The
    // adapter usage is a record of this kind nested inside, with its own closing 0 before the CPU
    // set.
    Bytes b;
    put32(b, 17);
    put32(b, CV_NODE_MACHINE_USAGE);
    auto name = [&] {
        put32(b, CV_USAGE_MACHINE_NAME);
        put32(b, 37);
        put_string(b, "m1.example.com");
    };
    if (name_first) name();
    put32(b, CV_USAGE_ADAPTER_USAGE);
    put32(b, 17);
    put32(b, CV_ADAPTER_USAGE);
    put32(b, CV_ADAPTER_USAGE_NAME);
    put32(b, 37);
    put_string(b, "sn0");
    put32(b, CV_ADAPTER_USAGE_WINDOW);
    put32(b, 29);
    put32(b, 5);
    put32(b, 0);
    put32(b, CV_USAGE_CPU_SET);
    put32(b, 56);
    put32(b, (uint32_t)cpus.size());
    for (int c : cpus) put32(b, (uint32_t)c);
    // With the name last, the adapter usage is read before the machine is known, so its adapter
    // can be found only once the name has arrived.
    if (!name_first) name();
    put32(b, 0);
    return b;
}

TEST_F(NodeUsages, AdapterUsagesFindTheirAdapterWhateverTheFieldOrder) {
    for (bool name_first : {true, false}) {
        SCOPED_TRACE(name_first);
        // 65535 is the highest CPU id accepted; the next test shows 65536 being refused.
        Bytes b = usage_record(name_first, {0, 65535});
        Context *c = decode_object(b, b.size());
        ASSERT_NE(c, nullptr);
        NodeMachineUsage *u = dynamic_cast<NodeMachineUsage *>(c);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->machine(), receiver);
        ASSERT_EQ(u->adapters().size(), 1u);
        EXPECT_EQ(u->adapters()[0].adapter, rsn0);
        EXPECT_EQ(u->adapters()[0].usage->_window_id, 5);
        ASSERT_EQ(u->cpuUsages().size(), 1u);
        EXPECT_EQ(u->cpuUsages()[0]->cpuBArray().next_set(1), 65535);
        // The count is 2 in both passes only because the delete below gives the first pass's
        // reference back.
        EXPECT_EQ(rsn0->display_ref(), 2);
        delete c;
    }
}

TEST_F(NodeUsages, HugeCpuIdsAndCountsAreRefused) {
    for (std::vector<int> cpus : {std::vector<int>{1, 65536}, std::vector<int>{-1}, std::vector<int>{INT_MAX},
                                  std::vector<int>{INT_MIN, 2}}) {
        SCOPED_TRACE(cpus[0]);
        // A single bad id refuses the whole record, even next to a good one as in {1, 65536}.
        // Negative ids travel as large unsigned words, -1 as 0xffffffff.
        Bytes b = usage_record(true, cpus);
        EXPECT_EQ(decode_object(b, b.size()), nullptr);
    }
    // An array count past the bound, and one the record cannot hold.
    for (uint32_t count : {2000000u, 0x7fffffffu, 0xffffffffu, 1000u}) {
        SCOPED_TRACE(count);
        Bytes b;
        put32(b, 17);
        put32(b, CV_NODE_MACHINE_USAGE);
        put32(b, CV_USAGE_MACHINE_NAME);
        put32(b, 37);
        put_string(b, "m1.example.com");
        put32(b, CV_USAGE_CPU_SET);
        put32(b, 56);
        // Only one element follows, whatever the count claims. Even 1000 would need 4000 bytes
        // where 4 are left, so the count has to be checked against the data and not simply
        // believed.
        put32(b, count);
        put32(b, 1);
        EXPECT_EQ(decode_object(b, b.size()), nullptr);
    }
    // A cpu set of another element type.
    Bytes b;
    put32(b, 17);
    put32(b, CV_NODE_MACHINE_USAGE);
    put32(b, CV_USAGE_CPU_SET);
    put32(b, 29);
    put32(b, 3);
    put32(b, 0);
    EXPECT_EQ(decode_object(b, b.size()), nullptr);
}

TEST_F(NodeUsages, ARecordCutAtEveryOffsetFailsCleanly) {
    Bytes wire = step_bytes();
    // Guards the test itself: with a nearly empty record the loop below would prove very little.
    ASSERT_GT(wire.size(), 100u);
    // Runs from an empty record to one that lacks only its last byte; the full length is tried
    // after the loop.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        Context *c = decode_object(wire, cut);
        EXPECT_EQ(c, nullptr);
        if (c != nullptr) delete c;
        // Whatever the decode took of the receiver's machine and adapter it
        // gave back.
        ASSERT_EQ(receiver->display_ref(), 1);
        // ASSERT stops at the first cut that leaks a reference, since the count would then be
        // wrong at every later cut too.
        ASSERT_EQ(rsn0->display_ref(), 1);
    }
    // The same bytes decode when complete, so the failures above come from the cuts and not from a
    // bad record.
    Context *whole = decode_object(wire, wire.size());
    ASSERT_NE(whole, nullptr);
    delete whole;
}

}  // namespace
