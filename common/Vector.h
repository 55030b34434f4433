// Vector<T>: a SimpleVector that travels on a CvStream.
//
// Wire form (XDR, big-endian): int count, int increment, then the first
// count elements in index order, each in its element form:
//   int                 XDR int
//   unsigned int        XDR unsigned int
//   long, unsigned long 64-bit XDR integer
//   double              XDR double
//   string              the stream's string form
//   std::pair<A, B>     first, then second
//   classes with a `route(CvStream&)` member (BitArray, Vector<string> ...)
//                       their own route
//   pointers            the element route: the stream's
//                       `route(Element* const&)` when it offers one, else
//                       the pointee type's static `route_encode` (Element
//                       and its descendants: type code and value, null as
//                       the null element); for other types the pointee's
//                       own `route(CvStream&)` (a null pointer fails).
//                       Decoding reads into the object a slot designates;
//                       freshly decoded slots designate none, so a vector
//                       of pointers with elements does not decode (such
//                       vectors are built by encoding only)
// Further element types plug in by declaring an overload
// `int cv_route(CvStream&, X&)` (or `X*&`) next to their class.
//
// A Vector<int> holding 7 and 9 with increment 5 travels as 2, 5, 7, 9.
//
// Decoding takes count and increment from the peer, so both are bounded: a
// count below 0 or above MAX_DECODE_COUNT fails the route before any slot is
// allocated, and an increment below 0 or above MAX_DECODE_COUNT fails it
// too (a huge increment would make the next growth huge). Slots are
// allocated as elements arrive (a first batch of at most DECODE_BATCH, then
// doubling up to the count), so a record that lies about its count costs no
// more than twice what it really carried; a decoded vector ends with
// capacity == count, no spare room, and the sender's increment. On any
// failure the vector stays valid with count 0.
#ifndef COMMON_VECTOR_H
#define COMMON_VECTOR_H

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/streams/CvStream.h"

class Element;

// ---- element forms --------------------------------------------------------

inline int cv_route(CvStream &s, int &v) { return s.route(v); }
inline int cv_route(CvStream &s, unsigned &v) { return s.route(v); }
inline int cv_route(CvStream &s, int64_t &v) { return s.route(v); }
inline int cv_route(CvStream &s, uint64_t &v) { return s.route(v); }
inline int cv_route(CvStream &s, double &v) { return s.route(v); }
inline int cv_route(CvStream &s, string &v) { return s.route(v); }

template <class A, class B>
int cv_route(CvStream &s, std::pair<A, B> &v);

// Classes that route themselves (BitArray, vectors of vectors, ...).
template <class T>
auto cv_route(CvStream &s, T &v) -> decltype(v.route(s), int()) {
    return v.route(s);
}

namespace cv_detail {

template <int N>
struct rank : rank<N - 1> {};
template <>
struct rank<0> {};

template <class T>
struct always_false : std::false_type {};

// Preferred: the stream's element route, handed the slot itself for
// Element* and a converted copy for pointers to types derived from Element.
template <class S, class T>
auto route_pointer(S &s, T *&p, rank<3>) -> decltype(s.route(static_cast<Element *const &>(p)), int()) {
    return s.route(static_cast<Element *const &>(p));
}

// Else the library's element route of the pointee's type (Element and its
// descendants): encoding writes the type code and the value, a null pointer
// as the null element; decoding reads into the object the slot designates,
// and there is none to read into through a null slot.
template <class S, class T>
auto route_pointer(S &s, T *&p, rank<2>) -> decltype(T::route_encode(s, p), p->route(s), int()) {
    if (!s.isDecoding()) return T::route_encode(s, p);
    return p != nullptr ? p->route(s) : 0;
}

// Else the pointee routes itself; a null pointer fails.
template <class S, class T>
auto route_pointer(S &s, T *&p, rank<1>) -> decltype(p->route(s), int()) {
    return p != nullptr ? p->route(s) : 0;
}

template <class S, class T>
int route_pointer(S &, T *&, rank<0>) {
    static_assert(always_false<T>::value,
                  "no element form for this pointer type: give it route(CvStream&) or a cv_route overload");
    return 0;
}

}  // namespace cv_detail

template <class T>
int cv_route(CvStream &s, T *&p) {
    return cv_detail::route_pointer(s, p, cv_detail::rank<3>());
}

template <class A, class B>
int cv_route(CvStream &s, std::pair<A, B> &v) {
    return cv_route(s, v.first) && cv_route(s, v.second);
}

// ---- Vector ---------------------------------------------------------------

template <class T>
class Vector : public SimpleVector<T> {
  public:
    // Bound on the count and the increment a peer may send.
    enum { MAX_DECODE_COUNT = 1000000 };
    // Slots allocated before the first element of a decode is read.
    enum { DECODE_BATCH = 1024 };

    Vector() {}
    Vector(int capacity, int increment) : SimpleVector<T>(capacity, increment) {}
    Vector &operator=(const SimpleVector<T> &other) {
        SimpleVector<T>::operator=(other);
        return *this;
    }

    // Header only: count, then increment. Encoding changes nothing. Decoding
    // replaces the array by exactly count value-initialised slots (when the
    // count is above 0), makes the count the received one and takes the
    // sender's increment. 0 on failure (count left 0), else 1.
    int route_size(CvStream &s) {
        if (!s.isDecoding()) return encode_size(s);
        int n = 0;
        if (!decode_size(s, n, MAX_DECODE_COUNT)) return 0;
        this->_count = n;
        return 1;
    }

    // Header and the first count elements. 1 when all passed (also for
    // count 0), 0 at the first failure.
    int route(CvStream &s) override {
        if (!s.isDecoding()) {
            if (!encode_size(s)) return 0;
            for (int i = 0; i < this->_count; ++i)
                if (!cv_route(s, this->_data[i])) return 0;
            return 1;
        }
        int n = 0;
        if (!decode_size(s, n, DECODE_BATCH)) return 0;
        for (int i = 0; i < n; ++i) {
            if (i == this->_capacity) grow_for_decode(n);
            if (!cv_route(s, this->_data[i])) {
                this->_count = 0;
                return 0;
            }
            this->_count = i + 1;
        }
        return 1;
    }

  private:
    int encode_size(CvStream &s) {
        int n = this->_count;
        int inc = this->_increment;
        if (!s.route(n) || n < 0) return 0;
        return s.route(inc);
    }

    // Reads and checks count and increment; allocates min(count, batch)
    // slots. Leaves count 0 whatever happens; n gets the received count.
    int decode_size(CvStream &s, int &n, int batch) {
        this->_count = 0;
        int received = 0;
        if (!s.route(received) || received < 0 || received > MAX_DECODE_COUNT) return 0;
        const int slots = received < batch ? received : batch;
        if (received > 0) {
            T *fresh = new T[slots]();
            delete[] this->_data;
            this->_data = fresh;
        }
        this->_capacity = slots;
        int inc = 0;
        if (!s.route(inc) || inc < 0 || inc > MAX_DECODE_COUNT) return 0;
        this->_increment = inc;
        n = received;
        return 1;
    }

    // Called when decoding has filled every slot and n elements are due.
    void grow_for_decode(int n) {
        const int cap = this->_capacity;
        const int grown = cap > n / 2 ? n : 2 * cap;
        T *fresh = new T[grown]();
        for (int i = 0; i < cap; ++i) fresh[i] = std::move(this->_data[i]);
        delete[] this->_data;
        this->_data = fresh;
        this->_capacity = grown;
    }
};

#endif
