// Standard containers that can travel on a CvStream.
//
// RoutableContainerBase<C, T> derives the standard container C (a
// std::vector of T, or of T pointers) and adds one virtual operation,
// route(CvStream&). The base moves nothing and answers 0; the two derived
// forms below route their contents.
//
// RoutableContainer<C, T>: a container of values (ints, strings, any type
// with a cv_route form, see Vector.h).
//   Wire form: int count, then the count values in order.
//   Decoding replaces the contents with exactly the received values.
//
// RoutablePtrContainer<C, T>: a container of pointers to records that route
// themselves (T has `int route(CvStream&)`, for example CpuUsage).
//   Wire form: int count of the non-null pointers, then each pointee's own
//   route, in order (null slots do not travel).
//   Decoding makes each record with `new T()` and appends the pointers to
//   the contents; the container never frees a pointee (its holder does, as
//   for every vector of pointers), so the records held before the decode are
//   kept, not lost.
//
// Peer input: the received count is bounded by MAX_DECODE_COUNT and
// elements are stored as they arrive, so a count that lies costs no memory.
// A decode that fails answers 0 and leaves the contents exactly as they were
// before it (records made during the failed decode are deleted again).
//
// No locks: the holder guards the container.
#ifndef COMMON_ROUTABLECONTAINER_H
#define COMMON_ROUTABLECONTAINER_H

#include <cstddef>
#include <utility>

#include "common/Vector.h"
#include "cvapi/streams/CvStream.h"

template <class C, class T>
class RoutableContainerBase : public C {
  public:
    enum { MAX_DECODE_COUNT = 1000000 };

    using C::C;
    RoutableContainerBase() {}
    virtual ~RoutableContainerBase() {}

    virtual int route(CvStream &s) { return 0; }
};

template <class C, class T>
class RoutableContainer : public RoutableContainerBase<C, T> {
  public:
    using RoutableContainerBase<C, T>::RoutableContainerBase;
    RoutableContainer() {}

    int route(CvStream &s) override {
        if (s.isEncoding()) {
            if (this->size() > static_cast<size_t>(this->MAX_DECODE_COUNT)) return 0;
            int n = static_cast<int>(this->size());
            if (!s.route(n)) return 0;
            for (auto &v : *this)
                if (!cv_route(s, v)) return 0;
            return 1;
        }
        if (!s.isDecoding()) return 1;
        int n = 0;
        if (!s.route(n) || n < 0 || n > this->MAX_DECODE_COUNT) return 0;
        C received;
        for (int i = 0; i < n; ++i) {
            T v{};
            if (!cv_route(s, v)) return 0;
            received.push_back(std::move(v));
        }
        static_cast<C &>(*this).swap(received);
        return 1;
    }
};

template <class C, class T>
class RoutablePtrContainer : public RoutableContainerBase<C, T> {
  public:
    using RoutableContainerBase<C, T>::RoutableContainerBase;
    RoutablePtrContainer() {}

    int route(CvStream &s) override {
        if (s.isEncoding()) {
            size_t present = 0;
            for (T *p : *this)
                if (p != nullptr) ++present;
            if (present > static_cast<size_t>(this->MAX_DECODE_COUNT)) return 0;
            int n = static_cast<int>(present);
            if (!s.route(n)) return 0;
            for (T *p : *this)
                if (p != nullptr && !p->route(s)) return 0;
            return 1;
        }
        if (!s.isDecoding()) return 1;
        int n = 0;
        if (!s.route(n) || n < 0 || n > this->MAX_DECODE_COUNT) return 0;
        const size_t before = this->size();
        for (int i = 0; i < n; ++i) {
            T *p = new T();
            this->push_back(p);
            if (!p->route(s)) {
                // Undo this decode only: the records held before stay.
                while (this->size() > before) {
                    delete this->back();
                    this->pop_back();
                }
                return 0;
            }
        }
        return 1;
    }
};

#endif
