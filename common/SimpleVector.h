// SimpleVector<T>: the system's growable array.
//
// Fields: capacity (slots allocated), count (slots in use, the value of
// size()), increment (growth step) and the slot array (null while nothing is
// allocated). Growth always allocates the requested size plus the increment;
// it never doubles. Indexing at or past the end through the growing
// operator[] extends the vector.
//
// Slots: for class elements every slot of the array holds a constructed
// object from allocation to release; lowering the count never destroys or
// clears the slots beyond it. For plain elements (numbers, enumerations,
// pointers) a slot never written holds no defined value. Pointer elements
// are never freed by the vector: whoever fills it frees the pointees.
//
// No locks: the owner's lock guards the vector. Failure is reported by
// result only (-1 from resize/remove/fast_remove/locate, 0 from find);
// nothing is logged or thrown (allocation failure aside).
#ifndef COMMON_SIMPLEVECTOR_H
#define COMMON_SIMPLEVECTOR_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/GenericVector.h"
#include "cvapi/base/cvstring.h"

// Built-in equality used by find/locate when no comparison is given:
// `==` for numbers and pointers, text equality for `string`.
template <class T>
inline bool cv_equal(const T &a, const T &b) {
    return a == b;
}
inline bool cv_equal(const string &a, const string &b) { return strcmpx(a.chars(), b.chars()) == 0; }

template <class T>
class SimpleVector : public GenericVector {
  public:
    // Three-way comparison for find/locate: the sought value first, the
    // element second; 0 means equal.
    typedef int (*Compare)(const T &, const T &);
    // Three-way comparison over two element pointers, as the C qsort takes.
    typedef int (*SortCompare)(const void *, const void *);

    // Capacity 0, increment 5: how nearly every vector of the system starts.
    SimpleVector() : SimpleVector(0, 5) {}
    SimpleVector(int capacity, int increment)
        : _capacity(capacity > 0 ? capacity : 0), _count(0), _increment(increment), _data(nullptr) {
        if (_capacity > 0) _data = new T[_capacity];
    }
    SimpleVector(const SimpleVector &other)
        : _capacity(0), _count(0), _increment(other._increment), _data(nullptr) {
        *this = other;
    }
    ~SimpleVector() override { clear(); }

    // Takes the other's count, capacity and increment and a copy of its
    // first count elements (the copy keeps the source's spare room).
    SimpleVector &operator=(const SimpleVector &other) {
        if (this == &other) return *this;
        T *slots = other._capacity > 0 ? new T[other._capacity] : nullptr;
        for (int i = 0; i < other._count; ++i) slots[i] = other._data[i];
        delete[] _data;
        _data = slots;
        _capacity = other._capacity;
        _count = other._count;
        _increment = other._increment;
        return *this;
    }

    int size() const final { return _count; }
    int capacity() const { return _capacity; }
    int increment() const { return _increment; }

    // Moves the contents into `target` (a vector of the same element type;
    // anything else is left alone): the target's old array is released, the
    // target takes capacity, count, increment and array; this vector is left
    // empty with no array and keeps its increment.
    void assign(GenericVector *target) override {
        SimpleVector *t = dynamic_cast<SimpleVector *>(target);
        if (t == nullptr || t == this) return;
        t->clear();
        t->_capacity = _capacity;
        t->_count = _count;
        t->_increment = _increment;
        t->_data = _data;
        _capacity = 0;
        _count = 0;
        _data = nullptr;
    }

    // Growing access. A negative index gives slot 0 and changes nothing; an
    // index at or past the capacity grows the vector to index + increment
    // (when growth fails the last slot is handed back and the count stays);
    // an index at or past the count makes the count index + 1.
    T &operator[](int i) {
        if (i < 0) return _data != nullptr ? _data[0] : no_slot();
        if (i >= _capacity && resize(i) < 0) return _capacity > 0 ? _data[_capacity - 1] : no_slot();
        if (i >= _count) _count = i + 1;
        return _data[i];
    }
    // Reading access: never grows, never changes the count. An index below 0
    // or at or past the capacity gives slot 0; an index between count and
    // capacity gives that slot.
    const T &operator[](int i) const {
        if (i < 0 || i >= _capacity) return _data != nullptr ? _data[0] : no_slot();
        return _data[i];
    }

    // Sets the count to n, growing to n + increment slots when n is at or
    // past the capacity. -1 (nothing changed) for n < 0, or when growth is
    // needed and the increment is not positive; else n.
    int resize(int n) {
        if (n < 0) return -1;
        if (n >= _capacity) {
            if (_increment <= 0 || n > INT_MAX - _increment) return -1;
            const int grown = n + _increment;
            T *slots = new T[grown];
            for (int i = 0; i < _count; ++i) slots[i] = std::move(_data[i]);
            delete[] _data;
            _data = slots;
            _capacity = grown;
        }
        _count = n;
        return n;
    }

    // Appends a copy of the value; answers its index.
    int insert(T value) {
        const int at = _count;
        (*this)[at] = std::move(value);
        return at;
    }
    // Appends all elements of `other` in order. Writes the highest index
    // first so that the array grows at most once.
    SimpleVector &insert(const SimpleVector &other) {
        if (&other == this) {
            // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): `other` grows under us
            SimpleVector copy(other);
            return insert(copy);
        }
        const int base = _count;
        for (int j = other._count - 1; j >= 0; --j) (*this)[base + j] = other._data[j];
        return *this;
    }

    // Removes element i keeping the order of the rest. -1 when i is out of
    // range (nothing changed), else 0.
    int remove(int i) {
        if (_count < 1 || i < 0 || i >= _count) return -1;
        --_count;
        for (int k = i; k < _count; ++k) _data[k] = _data[k + 1];
        return 0;
    }
    // Removes element i by moving the last element into its slot (order not
    // kept). -1 when i is out of range, else 0.
    int fast_remove(int i) {
        if (_count < 1 || i < 0 || i >= _count) return -1;
        --_count;
        if (i != _count) _data[i] = _data[_count];
        return 0;
    }
    // Releases the array (class elements destroyed, pointees untouched);
    // count and capacity 0. The increment stays.
    void clear() {
        delete[] _data;
        _data = nullptr;
        _count = 0;
        _capacity = 0;
    }

    // 1 when one of the first count elements equals `value`, else 0.
    int find(const T &value, Compare cmp = nullptr) const { return locate(value, 0, cmp) >= 0 ? 1 : 0; }
    // 1 when any element of this vector is found in `other`, else 0.
    int find(const SimpleVector &other, Compare cmp = nullptr) const {
        for (int i = 0; i < _count; ++i)
            if (other.find(_data[i], cmp)) return 1;
        return 0;
    }
    // Index of the first element at or after `start` (a negative start counts
    // as 0) that equals `value`, or -1.
    int locate(const T &value, int start = 0, Compare cmp = nullptr) const {
        for (int i = start < 0 ? 0 : start; i < _count; ++i) {
            if (cmp != nullptr ? cmp(value, _data[i]) == 0 : cv_equal(value, _data[i])) return i;
        }
        return -1;
    }

    // 1 when both sizes are equal and the elements are equal pairwise.
    int operator==(const SimpleVector &other) const {
        if (_count != other._count) return 0;
        for (int i = 0; i < _count; ++i)
            if (!(_data[i] == other._data[i])) return 0;
        return 1;
    }

    // Sorts the first count elements with the C library's qsort; with
    // `unique` set, keeps only the first of each run the comparison calls
    // equal. Elements are moved as raw bytes, so only plain elements qualify.
    void qsort(int unique, SortCompare cmp) {
        static_assert(std::is_trivially_copyable<T>::value, "qsort moves elements as raw bytes");
        if (_count > 1) std::qsort(_data, static_cast<size_t>(_count), sizeof(T), cmp);
        if (unique && _count > 0) {
            int kept = 0;
            for (int i = 1; i < _count; ++i) {
                if (cmp(&_data[kept], &_data[i]) != 0) {
                    ++kept;
                    if (kept < i) _data[kept] = _data[i];
                }
            }
            _count = kept + 1;
        }
    }

  protected:
    // Stand-in slot for access to a vector that has no array at all (the
    // caller indexed an empty vector that cannot grow). Writes to it are lost;
    // it is reset on every hand-out so reads see a default value.
    static T &no_slot() {
        static thread_local T slot{};
        slot = T();
        return slot;
    }

    int _capacity;
    int _count;
    int _increment;
    T *_data;
};

// Default comparison for qsort: -1, 0, 1 by value; pointers compare by
// address (unsigned), so sorting with the unique flag keeps each object once.
template <class T>
int elementCompare(const void *a, const void *b) {
    const T &x = *static_cast<const T *>(a);
    const T &y = *static_cast<const T *>(b);
    if constexpr (std::is_pointer<T>::value) {
        const uintptr_t px = reinterpret_cast<uintptr_t>(x);
        const uintptr_t py = reinterpret_cast<uintptr_t>(y);
        return px < py ? -1 : (px > py ? 1 : 0);
    } else {
        return x < y ? -1 : (y < x ? 1 : 0);
    }
}

// Empties `target`, sizes it to the source and assigns each element from the
// source element of the same index.
template <class S, class D>
void convertToStdVector(const SimpleVector<S> &source, std::vector<D> &target) {
    target.clear();
    target.resize(static_cast<size_t>(source.size()));
    for (int i = 0; i < source.size(); ++i) target[static_cast<size_t>(i)] = source[i];
}

// Appends `value` unless an equal element (by ==) is already in `target`.
template <class T>
void insert_unique(const T &value, std::vector<T> &target) {
    if (std::find(target.begin(), target.end(), value) == target.end()) target.push_back(value);
}

// Makes room for `more` elements past the count in one allocation, so that
// a list filled with a known number of elements grows once instead of once
// per increment. Growth follows the vector's own rule (the wanted size plus
// the increment); the count and the elements stay. -1 when `more` is
// negative or growth is impossible (increment not positive, overflow), else 0.
template <class T>
int make_room(SimpleVector<T> &v, int more) {
    if (more < 0) return -1;
    const int had = v.size();
    if (more > INT_MAX - had) return -1;
    if (had + more <= v.capacity()) return 0;
    if (v.resize(had + more) < 0) return -1;
    v.resize(had);
    return 0;
}

#endif
