// Bit sets.
//
// BitArray: a growable set of bit positions (processor sets, machine
// groups, reserved machines), kept in 32-bit words; a new array holds 32
// clear bits unless told otherwise. Setting a bit past the end grows the
// array; testing or clearing past the end sees a clear bit and changes
// nothing. Set operations take the longer size. Text form: the set
// positions in ascending order, runs of three or more as "first-last",
// separated by commas ("0-3,5,7,8"); the empty set is "".
//
// BitVector: a bit map of a size given at construction (job keys: 65519
// bits; machine change bits: 168). set() past the end grows the map so that
// a map made before the number of machines rose stays safe to use; test()
// and clear() past the end answer clear and change nothing.
//
// Neither takes a lock: the owner's lock guards them.
#ifndef CVAPI_OBJECTS_BITARRAY_H
#define CVAPI_OBJECTS_BITARRAY_H

#include <cstdint>
#include <vector>

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"

class CvStream;

class BitArray {
  public:
    // Bound on the size a peer may send.
    enum { MAX_DECODE_BITS = 1 << 24 };

    explicit BitArray(int nbits = 32);

    int size() const { return _nbits; }
    // New bits are clear; bits at or past nbits are dropped. Negative: 0.
    void resize(int nbits);

    void set(int bit);
    void clear(int bit);
    int test(int bit) const;
    int operator[](int bit) const { return test(bit); }
    void clear_all();
    void set_all();
    // Number of set bits.
    int ones() const;
    // First set position at or after `from`, or -1.
    int next_set(int from) const;

    BitArray &operator|=(const BitArray &other);  // union
    BitArray &operator&=(const BitArray &other);  // intersection
    BitArray &operator+=(const BitArray &other);  // union
    BitArray &operator-=(const BitArray &other);  // difference
    BitArray &operator+=(int bit) {
        set(bit);
        return *this;
    }
    BitArray &operator-=(int bit) {
        clear(bit);
        return *this;
    }
    // Same set positions (the sizes may differ).
    int operator==(const BitArray &other) const;
    int operator!=(const BitArray &other) const { return !(*this == other); }
    // Every bit of the array's size flipped.
    void complement();
    BitArray operator~() const;

    string to_string() const;
    operator string() const { return to_string(); }

    // Wire form: int size in bits, then ceil(size / 32) words as XDR
    // unsigned ints, lowest positions first. A decoded size below 0 or
    // above MAX_DECODE_BITS fails.
    int route(CvStream &s);

  private:
    void trim();  // clears the bits past _nbits in the last word

    std::vector<uint32_t> _words;
    int _nbits;
};

class BitVector {
  public:
    explicit BitVector(int nbits);

    int size() const { return _nbits; }
    // Keeps the bits below nbits; new bits are clear.
    void resize(int nbits);

    void set(int bit);
    void clear(int bit);
    int test(int bit) const;
    void clear_all();
    // Number of set bits.
    int count() const;
    // Appends the set positions, ascending, to `out`.
    void output_vector(SimpleVector<int> &out) const;
    // The bits 32 to a word, bit b in word b / 32 (those from size() on clear).
    const std::vector<uint32_t> &words() const { return _words; }
    // Sets every bit set in `bits` (same layout), as set() of each would.
    void setWords(const std::vector<uint32_t> &bits);

  private:
    std::vector<uint32_t> _words;
    int _nbits;
};

#endif
