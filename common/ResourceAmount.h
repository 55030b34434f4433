// ResourceAmount<T>: one counter of the availability model: the amount now
// (real), the amount in each future time slot of the backfill timeline (one
// per virtual space), and what the step under test requires of it.
//
// The virtual spaces. virtual_spaces() (cvapi/model/VirtualSpaces.h)
// answers the one process-wide table:
// `spaceCount` spaces V0 (now), V1 ... in time order; position n is stored
// in the slot order[n] names, so the scheduler reorders spaces in time by
// permuting `order` without touching any amount; `rangeFirst`..`rangeLast`
// is the window every operation without explicit positions acts on. The
// table has no lock: it is changed and read only by the negotiator thread
// inside a scheduling pass or a reservation request (both under
// "serverpath" and the "Update Queues lock"). Callers that need another
// window save rangeFirst/rangeLast, set them, operate and restore them.
//
// Connotation. AMOUNT_AVAILABLE: the amount is what is free (more is
// better; bounded over several spaces by the minimum). AMOUNT_USED: the
// amount is what is taken (less is better; bounded by the maximum). The
// operation names speak for what is free: increasing resources gives room
// back (available rises, used falls), decreasing takes room.
//
// Real operations change `real` and every space V0 .. Vlast (the window's
// last position unless given; nothing in the spaces when last < 0): a
// change now is seen in the future up to the window too. Virtual operations
// change the window (or the positions given) only.
//
// No operation checks its arguments: positions outside 0..spaceCount-1 and
// windows with rangeLast < rangeFirst are the caller's business (window
// loops then touch nothing and a bound is the first position's value). A
// slot never written reads 0; `virtuals` grows on the first write of a new
// slot. Signed amounts may go negative; ResourceAmountUnsigned stops `real`
// at zero. No locks: the holder's user serialises access.
#ifndef COMMON_RESOURCEAMOUNT_H
#define COMMON_RESOURCEAMOUNT_H

#include <string>
#include <type_traits>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/VirtualSpaces.h"

// ---- amounts ----------------------------------------------------------------
enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

template <class T>
class ResourceAmount {
  public:
    // Real 0, one 0 per space of the table, requirement 0. The default form
    // (vectors of amounts growing) is a used amount.
    explicit ResourceAmount(_amount_connotation kind = AMOUNT_USED)
        : spaces(&virtual_spaces()), real(0), virtuals(2, 3), requirement(0), connotation(kind) {
        for (int i = 0; i < spaces->spaceCount; ++i) virtuals[i] = T(0);
    }
    ResourceAmount(const ResourceAmount &other)
        : spaces(other.spaces),
          real(other.real),
          virtuals(other.virtuals),
          requirement(other.requirement),
          connotation(other.connotation) {}
    virtual ~ResourceAmount() { virtuals.clear(); }

    // Copies real, spaces, requirement and connotation of another amount.
    virtual ResourceAmount &operator=(const ResourceAmount &other) {
        if (this == &other) return *this;
        spaces = other.spaces;
        real = other.real;
        virtuals = other.virtuals;
        requirement = other.requirement;
        connotation = other.connotation;
        return *this;
    }

    // "cVS:<rangeFirst> Real:<real> Req:<requirement>" then " V<slot>:<amount>"
    // for each position 0 .. spaceCount-1.
    virtual operator string() const {
        std::string out = "cVS:" + std::to_string(spaces->rangeFirst) + " Real:" + std::to_string(real) +
                          " Req:" + std::to_string(requirement);
        for (int n = 0; n < spaces->spaceCount; ++n) {
            const int s = spaces->slot(n);
            out += " V" + std::to_string(s) + ":" + std::to_string(atSlot(s));
        }
        return string(out.c_str());
    }

    // Window test: an available amount passes when taking x leaves at least
    // `limit` in every space of the window (bounded cumulatively), a used one
    // when adding x keeps every space at or below `limit`. failedSpace: the
    // first failing position, -1 when none.
    virtual bool testVirtual(const T &x, const T &limit) const {
        int scratch = -1;
        return testVirtual(x, limit, scratch);
    }
    virtual bool testVirtual(const T &x, const T &limit, int &failedSpace) const {
        failedSpace = -1;
        const int first = spaces->rangeFirst;
        T v = valueAt(first);
        if (fails(v, x, limit)) {
            failedSpace = first;
            return false;
        }
        for (int n = first + 1; n <= spaces->rangeLast; ++n) {
            v = bound(v, valueAt(n));
            if (fails(v, x, limit)) {
                failedSpace = n;
                return false;
            }
        }
        return true;
    }

    virtual T getReal() const { return real; }
    // The bound over the window (its only position's amount for a window of one).
    virtual T getVirtual() const {
        if (spaces->rangeFirst == spaces->rangeLast) return getVirtual(spaces->rangeFirst);
        return getVirtual(spaces->rangeFirst, spaces->rangeLast);
    }
    // The amount in space Vn.
    virtual T getVirtual(int n) const { return valueAt(n); }
    // The bound over Vfirst .. Vlast (Vfirst's amount when last < first).
    virtual T getVirtual(int first, int last) const {
        T v = valueAt(first);
        for (int n = first + 1; n <= last; ++n) v = bound(v, valueAt(n));
        return v;
    }
    // The requirement as applied: never below 0 for a signed amount.
    virtual T getBoundedAmountRequirement() const {
        if constexpr (std::is_signed<T>::value)
            return requirement < T(0) ? T(0) : requirement;
        else
            return requirement;
    }
    virtual T getAmountRequirement() const { return requirement; }

    virtual void increaseReal(const T &x) { increaseReal(x, spaces->rangeLast); }
    virtual void increaseReal(const T &x, int last) {
        real += x;
        for (int n = 0; n <= last; ++n) slotRef(n) += x;
    }
    virtual void decreaseReal(const T &x) { decreaseReal(x, spaces->rangeLast); }
    virtual void decreaseReal(const T &x, int last) {
        real -= x;
        for (int n = 0; n <= last; ++n) slotRef(n) -= x;
    }
    virtual void setReal(const T &x) { setReal(x, spaces->rangeLast); }
    virtual void setReal(const T &x, int last) {
        real = x;
        for (int n = 0; n <= last; ++n) slotRef(n) = x;
    }
    virtual void increaseVirtual(const T &x) { increaseVirtual(x, spaces->rangeFirst, spaces->rangeLast); }
    virtual void increaseVirtual(const T &x, int first, int last) {
        for (int n = first; n <= last; ++n) slotRef(n) += x;
    }
    virtual void decreaseVirtual(const T &x) { decreaseVirtual(x, spaces->rangeFirst, spaces->rangeLast); }
    virtual void decreaseVirtual(const T &x, int first, int last) {
        for (int n = first; n <= last; ++n) slotRef(n) -= x;
    }
    // A space just created: V0 takes the real amount, Vn (n > 0) a copy of V(n-1).
    virtual void resetVirtual(int n) {
        if (n == 0)
            slotRef(0) = real;
        else
            slotRef(n) = getVirtual(n - 1);
    }

    // The requirement given back to (increase) or taken from (decrease) the
    // window or the real state, in the sense of the connotation.
    virtual void increaseVirtualResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE)
            increaseVirtual(b);
        else
            decreaseVirtual(b);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE)
            decreaseVirtual(b);
        else
            increaseVirtual(b);
    }
    virtual void increaseRealResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE)
            increaseReal(b);
        else
            decreaseReal(b);
    }
    virtual void decreaseRealResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE)
            decreaseReal(b);
        else
            increaseReal(b);
    }
    virtual void resetRequirement() { requirement = T(0); }
    virtual void increaseRequirement(const T &x) { requirement += x; }
    virtual void decreaseRequirement(const T &x) { requirement -= x; }
    virtual void setAmountConnotation(_amount_connotation kind) { connotation = kind; }
    // available: the smaller; used: the larger.
    virtual T boundByAmountConnotation(const T &a, const T &b) const { return bound(a, b); }

    _amount_connotation amountConnotation() const { return connotation; }

  protected:
    // The window loops run once per machine and space in every scheduling
    // pass: they read the slots directly rather than through the virtual
    // readers above.
    T valueAt(int n) const { return atSlot(spaces->slot(n)); }
    T bound(const T &a, const T &b) const {
        if (connotation == AMOUNT_AVAILABLE) return b < a ? b : a;
        return a < b ? b : a;
    }
    bool fails(const T &v, const T &x, const T &limit) const {
        if (connotation == AMOUNT_AVAILABLE) return v - x < limit;
        return v + x > limit;
    }
    // The amount stored in a slot; a slot never written reads 0.
    T atSlot(int s) const {
        if (s < 0 || s >= virtuals.size()) return T(0);
        return static_cast<const SimpleVector<T> &>(virtuals)[s];
    }
    // The stored amount of position n, growing `virtuals` to reach its slot;
    // slots passed over on the way read 0. The room at least doubles when
    // it grows: a timeline that gains spaces one at a time would otherwise
    // copy every amount's slots again every few spaces.
    T &slotRef(int n) {
        const int s = spaces->slot(n);
        const int count = virtuals.size();
        if (s >= count) {
            if (s >= virtuals.capacity()) {
                const int room = 2 * virtuals.capacity();
                virtuals.resize(s > room ? s : room);
                virtuals.resize(count);
            }
            for (int i = count; i <= s; ++i) virtuals[i] = T(0);
        }
        return virtuals[s];
    }

    VirtualSpaceTable *spaces;  // never owned
    T real;
    Vector<T> virtuals;  // indexed by slot
    T requirement;
    _amount_connotation connotation;
};

// An unsigned amount that never goes below zero: decreaseReal takes at most
// what is there now. Every unsigned amount of the negotiator is one of these,
// used connotation.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
  public:
    explicit ResourceAmountUnsigned(_amount_connotation kind = AMOUNT_USED) : ResourceAmount<T>(kind) {}
    ResourceAmountUnsigned(const ResourceAmountUnsigned &other) : ResourceAmount<T>(other) {}
    ResourceAmountUnsigned &operator=(const ResourceAmountUnsigned &other) {
        ResourceAmount<T>::operator=(other);
        return *this;
    }
    using ResourceAmount<T>::operator=;

    // 0 while the requirement, read as signed, is negative.
    T getBoundedAmountRequirement() const override {
        return static_cast<S>(this->requirement) < S(0) ? T(0) : this->requirement;
    }
    void decreaseReal(const T &x) override { decreaseReal(x, this->spaces->rangeLast); }
    // x is first cut to `real`; that much is taken from real and V0 .. Vlast.
    void decreaseReal(const T &x, int last) override {
        const T cut = x < this->real ? x : this->real;
        ResourceAmount<T>::decreaseReal(cut, last);
    }
};

#endif
