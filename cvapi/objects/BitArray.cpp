// Bit sets (see BitArray.h).
#include "cvapi/objects/BitArray.h"

#include <algorithm>
#include <climits>

#include "cvapi/streams/CvStream.h"

namespace {

// Rounds up: 32 bits take one word, 33 take two. Widening before the addition keeps counts near
// INT_MAX from overflowing.
size_t words_for(int nbits) { return nbits <= 0 ? 0 : (static_cast<size_t>(nbits) + 31) / 32; }

int popcount_words(const std::vector<uint32_t> &w) {
    int n = 0;
    for (uint32_t x : w) n += __builtin_popcount(x);
    return n;
}

}  // namespace

// ---- BitArray -------------------------------------------------------------

BitArray::BitArray(int nbits) : _nbits(0) { resize(nbits); }

// Bits gained by growing read as zero, because new words are zeroed and the old last word had its
// unused bits cleared. Bits cut off by shrinking do not come back.
void BitArray::resize(int nbits) {
    if (nbits < 0) nbits = 0;
    _nbits = nbits;
    _words.resize(words_for(nbits), 0);
    trim();
}

// Keeps the unused high bits of the last word zero, which ones(), next_set() and operator== rely
// on. For 35 bits `rest` is 3 and the mask is 7. A `rest` of 0 means the last word is full, and
// the mask would then wipe it.
void BitArray::trim() {
    const int rest = _nbits % 32;
    if (rest != 0 && !_words.empty()) _words.back() &= (1u << rest) - 1u;
}

void BitArray::set(int bit) {
    // INT_MAX is refused because the size needed, bit + 1, would overflow.
    if (bit < 0 || bit == INT_MAX) return;
    if (bit >= _nbits) resize(bit + 1);
    _words[static_cast<size_t>(bit) / 32] |= 1u << (bit % 32);
}

void BitArray::clear(int bit) {
    if (bit < 0 || bit >= _nbits) return;
    _words[static_cast<size_t>(bit) / 32] &= ~(1u << (bit % 32));
}

int BitArray::test(int bit) const {
    if (bit < 0 || bit >= _nbits) return 0;
    return (_words[static_cast<size_t>(bit) / 32] >> (bit % 32)) & 1u;
}

void BitArray::clear_all() { std::fill(_words.begin(), _words.end(), 0u); }

void BitArray::set_all() {
    std::fill(_words.begin(), _words.end(), ~0u);
    trim();
}

int BitArray::ones() const { return popcount_words(_words); }

int BitArray::next_set(int from) const {
    if (from < 0) from = 0;
    if (from >= _nbits) return -1;
    size_t w = static_cast<size_t>(from) / 32;
    // Hides the bits below `from` in the first word only; from 37 the scan starts in word 1 with
    // its low 5 bits masked off. Later words are taken whole.
    uint32_t x = _words[w] & (~0u << (from % 32));
    for (;;) {
        if (x != 0) return static_cast<int>(w * 32) + __builtin_ctz(x);
        if (++w >= _words.size()) return -1;
        x = _words[w];
    }
}

BitArray &BitArray::operator|=(const BitArray &other) {
    if (other._nbits > _nbits) resize(other._nbits);
    for (size_t i = 0; i < other._words.size(); ++i) _words[i] |= other._words[i];
    return *this;
}

// The result takes the larger of the two sizes, though positions beyond the shorter set are all
// zero.
BitArray &BitArray::operator&=(const BitArray &other) {
    if (other._nbits > _nbits) resize(other._nbits);
    for (size_t i = 0; i < _words.size(); ++i) _words[i] &= i < other._words.size() ? other._words[i] : 0u;
    return *this;
}

BitArray &BitArray::operator+=(const BitArray &other) { return *this |= other; }

// Keeps its own size; bits beyond the other set's last word stay as they are.
BitArray &BitArray::operator-=(const BitArray &other) {
    const size_t n = std::min(_words.size(), other._words.size());
    for (size_t i = 0; i < n; ++i) _words[i] &= ~other._words[i];
    return *this;
}

// Compares the bits and not the sizes: a 5-bit and a 40-bit set holding only bit 2 are equal.
int BitArray::operator==(const BitArray &other) const {
    const size_t n = std::max(_words.size(), other._words.size());
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = i < _words.size() ? _words[i] : 0u;
        const uint32_t b = i < other._words.size() ? other._words[i] : 0u;
        if (a != b) return 0;
    }
    return 1;
}

// The result depends on the size: 5 bits with only bit 0 set become bits 1 to 4.
void BitArray::complement() {
    for (uint32_t &w : _words) w = ~w;
    trim();
}

BitArray BitArray::operator~() const {
    BitArray r(*this);
    r.complement();
    return r;
}

string BitArray::to_string() const {
    string out;
    int bit = next_set(0);
    bool first = true;
    while (bit >= 0) {
        int last = bit;
        while (test(last + 1)) ++last;
        if (!first) out += ',';
        first = false;
        out += bit;
        if (last - bit >= 2) {
            out += '-';
            out += last;
        } else if (last - bit == 1) {
            out += ',';
            out += last;
        }
        bit = last + 1 < _nbits ? next_set(last + 1) : -1;
    }
    return out;
}

// The bit count travels first and the decoder derives the number of words from it. A stream that
// is neither encoding nor decoding is left alone and counts as success.
int BitArray::route(CvStream &s) {
    if (s.isEncoding()) {
        int n = _nbits;
        if (!s.route(n)) return 0;
        for (uint32_t &w : _words) {
            unsigned v = w;
            if (!s.route(v)) return 0;
        }
        return 1;
    }
    if (!s.isDecoding()) return 1;
    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0 || n > MAX_DECODE_BITS) {
        s.set_good(false);
        return 0;
    }
    std::vector<uint32_t> in;
    const size_t nw = words_for(n);
    // Reserves at most 1024 words up front, so a large count costs more memory only as its words
    // arrive.
    in.reserve(std::min<size_t>(nw, 1024));
    for (size_t i = 0; i < nw; ++i) {
        unsigned v = 0;
        if (!s.route(v)) return 0;
        in.push_back(v);
    }
    // The members change only after every word has been read, so a failed decode leaves the old
    // contents. The trim then clears any bits received beyond the count.
    _words.swap(in);
    _nbits = n;
    trim();
    return 1;
}

// ---- BitVector ------------------------------------------------------------

BitVector::BitVector(int nbits) : _nbits(0) { resize(nbits); }

void BitVector::resize(int nbits) {
    if (nbits < 0) nbits = 0;
    _nbits = nbits;
    _words.resize(words_for(nbits), 0);
    const int rest = _nbits % 32;
    if (rest != 0 && !_words.empty()) _words.back() &= (1u << rest) - 1u;
}

void BitVector::set(int bit) {
    if (bit < 0 || bit == INT_MAX) return;
    if (bit >= _nbits) resize(bit + 1);
    _words[static_cast<size_t>(bit) / 32] |= 1u << (bit % 32);
}

void BitVector::clear(int bit) {
    if (bit < 0 || bit >= _nbits) return;
    _words[static_cast<size_t>(bit) / 32] &= ~(1u << (bit % 32));
}

int BitVector::test(int bit) const {
    if (bit < 0 || bit >= _nbits) return 0;
    return (_words[static_cast<size_t>(bit) / 32] >> (bit % 32)) & 1u;
}

// Adds the given bits to those already set, and grows only as far as the highest set bit. For the
// words {0, 4} that bit is 32 + 31 - 29 = 34, so the size becomes at least 35.
void BitVector::setWords(const std::vector<uint32_t> &bits) {
    // Trailing zero words must not enlarge the vector, and __builtin_clz is undefined for zero.
    size_t top = bits.size();
    while (top > 0 && bits[top - 1] == 0) --top;
    if (top == 0) return;
    const int highest = static_cast<int>((top - 1) * 32) + 31 - __builtin_clz(bits[top - 1]);
    if (highest >= _nbits) resize(highest + 1);
    for (size_t w = 0; w < top; ++w) _words[w] |= bits[w];
}

void BitVector::clear_all() { std::fill(_words.begin(), _words.end(), 0u); }

int BitVector::count() const { return popcount_words(_words); }

// Appends the set bits in ascending order, behind whatever `out` already holds.
void BitVector::output_vector(SimpleVector<int> &out) const {
    for (size_t w = 0; w < _words.size(); ++w) {
        uint32_t x = _words[w];
        while (x != 0) {
            const int b = __builtin_ctz(x);
            out.insert(static_cast<int>(w * 32) + b);
            // Clears the lowest set bit, so the loop runs once per set bit: 12 gives bit 2,
            // becomes 8, and gives bit 3.
            x &= x - 1;
        }
    }
}
