// An element that counts the live objects of its type, so container tests
// can see when slots are constructed and destroyed.
#pragma once

namespace testutil {

struct Tracked {
    inline static int live = 0;
    int v;
    Tracked() : v(0) { ++live; }
    Tracked(int x) : v(x) { ++live; }
    Tracked(const Tracked &o) : v(o.v) { ++live; }
    Tracked &operator=(const Tracked &o) {
        v = o.v;
        return *this;
    }
    ~Tracked() { --live; }
    bool operator==(const Tracked &o) const { return v == o.v; }
};

}  // namespace testutil
