// Hashtable<K, V>: the system's chained hash map.
//
// Bucket counts come from prime_list (19, 53, 151, ...). Before every
// insertion the count the table is about to reach is tested against the
// threshold (bucket count times load factor, in single precision,
// truncated); reaching it rehashes into the next prime. Every node keeps the
// hash it was filed under, so a rehash never hashes a key again. A bucket's
// list is created on first use and is kept (also when emptied) until the
// table is destroyed; the list of the last bucket always exists and its end
// is the end of iteration.
//
// Iteration runs bucket by bucket in index order, and within a bucket in
// insertion order (as rearranged by the last rehash). Erasing an entry
// leaves iterators on every other entry valid; erase(iterator) gives the
// iterator on the following entry, so a walk can remove as it goes. An
// insertion may rehash the whole table: no iterator survives an insertion.
//
// Values are copied in and destroyed with their node; the object a pointer
// value designates is never freed. No locks (the owner's lock guards the
// table); nothing is logged or thrown (a failed allocation is not caught).
#ifndef COMMON_HASHTABLE_H
#define COMMON_HASHTABLE_H

#include <cstddef>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "cvapi/base/cvstring.h"

// The bucket counts, ascending.
inline constexpr unsigned long prime_list[28] = {
    19ul,        53ul,        151ul,       383ul,       743ul,        1583ul,       3191ul,
    6113ul,      12281ul,     24499ul,     49019ul,     98507ul,      190063ul,     394981ul,
    787333ul,    1574393ul,   3148697ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul};

// The first entry of prime_list not below n, or the last entry when n is
// above them all.
inline unsigned long hashtable_next_prime(unsigned long n) {
    for (unsigned long p : prime_list)
        if (p >= n) return p;
    return prime_list[27];
}

// h = h * 5 + byte over the text (bytes as 0..255, up to the terminating
// zero), wrapping at 64 bits. "abc" hashes to 3014.
inline unsigned long cv_string_hash(const char *text) {
    unsigned long h = 0;
    if (text != nullptr)
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
            h = h * 5 + *p;
    return h;
}

// Key hashes. Integral and enumeration keys hash to their value widened to
// 64 bits (signed ones with their sign: -1 gives 2^64 - 1). Other key types
// specialise hashfunction next to their class (a CvAdapter* key hashes as
// cv_string_hash of its adapterName()).
template <class K>
struct hashfunction {
    static_assert(std::is_integral<K>::value || std::is_enum<K>::value,
                  "no hashfunction for this key type: specialise hashfunction<K>");
    unsigned long operator()(const K &k) const { return static_cast<unsigned long>(k); }
};

template <>
struct hashfunction<string> {
    unsigned long operator()(const string &k) const { return cv_string_hash(k.chars()); }
};

template <class K, class V>
struct HashNode {
    K key;
    V value;
    unsigned long hash;  // computed once at insertion, reused by every rehash
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
  public:
    typedef HashNode<K, V> node_type;
    typedef std::list<node_type *> bucket_type;  // HashBucket: appended at its end

    class iterator {
      public:
        iterator() : _index(0), _table(nullptr) {}

        node_type &operator*() const { return **_pos; }
        node_type *operator->() const { return *_pos; }
        const K &key() const { return (*_pos)->key; }
        V &value() const { return (*_pos)->value; }

        // Next node of the bucket; past its last node, the first node of the
        // next non-empty bucket; past them all, the end.
        iterator &operator++() {
            ++_pos;
            if (_pos == _table->_buckets[_index]->end()) *this = _table->first_from(_index + 1);
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator &o) const { return _index == o._index && _pos == o._pos; }
        bool operator!=(const iterator &o) const { return !(*this == o); }

      private:
        friend class Hashtable;
        iterator(typename bucket_type::iterator pos, unsigned long index, Hashtable *table)
            : _pos(pos), _index(index), _table(table) {}

        typename bucket_type::iterator _pos;
        unsigned long _index;
        Hashtable *_table;
    };

    // The bucket count becomes the first prime at or above `buckets`; the
    // last bucket's list is made at once (the end marker). (19, 0.75) gives
    // 19 buckets and threshold 14.
    explicit Hashtable(int buckets = 19, float load_factor = 0.75f)
        : _buckets(hashtable_next_prime(buckets > 0 ? static_cast<unsigned long>(buckets) : 0ul), nullptr),
          _count(0),
          _load_factor(load_factor),
          _threshold(0),
          _end(nullptr) {
        _threshold = compute_threshold();
        _buckets.back() = new bucket_type;
        _end = _buckets.back();
    }
    Hashtable(const Hashtable &) = delete;
    Hashtable &operator=(const Hashtable &) = delete;

    ~Hashtable() {
        clear();
        for (bucket_type *b : _buckets) delete b;
    }

    // Files a copy of key and value; an existing equal key gets the new
    // value and the count stays. Growth is tested first, also when the key
    // turns out to be present.
    void insert(const K &key, const V &value) {
        resize(_count + 1);
        const unsigned long h = _hash(key);
        const unsigned long index = h % _buckets.size();
        bucket_type *&b = _buckets[index];
        if (b == nullptr) b = new bucket_type;
        for (node_type *n : *b) {
            if (_equal(n->key, key)) {
                n->value = value;
                return;
            }
        }
        b->push_back(new node_type{key, value, h});
        ++_count;
    }

    // Grows to the next prime when `reaching` is at or above the threshold;
    // nodes move (by their stored hash) to the ends of their new buckets, old
    // buckets visited in index order. A table at the largest prime stays.
    void resize(unsigned long reaching) {
        if (reaching < _threshold) return;
        const unsigned long old_size = _buckets.size();
        const unsigned long new_size = hashtable_next_prime(old_size + 1);
        if (new_size == old_size) return;
        std::vector<bucket_type *> grown(new_size, nullptr);
        for (bucket_type *b : _buckets) {
            if (b == nullptr) continue;
            while (!b->empty()) {
                bucket_type *&to = grown[b->front()->hash % new_size];
                if (to == nullptr) to = new bucket_type;
                to->splice(to->end(), *b, b->begin());
            }
            delete b;
        }
        _buckets.swap(grown);
        _threshold = compute_threshold();
        if (_buckets.back() == nullptr) _buckets.back() = new bucket_type;
        _end = _buckets.back();
    }

    // The entry of `key`, or end(). Never creates a bucket.
    iterator find(const K &key) {
        const unsigned long index = _hash(key) % _buckets.size();
        bucket_type *b = _buckets[index];
        if (b != nullptr)
            for (auto it = b->begin(); it != b->end(); ++it)
                if (_equal((*it)->key, key)) return iterator(it, index, this);
        return end();
    }
    // The value filed under `key` (changeable in place), or null.
    V *lookup(const K &key) {
        node_type *n = find_node(key);
        return n != nullptr ? &n->value : nullptr;
    }
    const V *lookup(const K &key) const {
        const node_type *n = find_node(key);
        return n != nullptr ? &n->value : nullptr;
    }
    bool contains(const K &key) const { return find_node(key) != nullptr; }

    // Deletes the entry of `key` (the bucket's list stays). 1 when there was
    // one, else 0.
    int erase(const K &key) {
        iterator it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    // Deletes the entry at `pos` and gives the iterator on the entry after it.
    iterator erase(iterator pos) {
        if (pos == end()) return pos;
        iterator following = pos;
        ++following;
        delete *pos._pos;
        _buckets[pos._index]->erase(pos._pos);
        --_count;
        return following;
    }

    // Deletes every entry; bucket lists and bucket count stay.
    void clear() {
        for (bucket_type *b : _buckets) {
            if (b == nullptr) continue;
            for (node_type *n : *b) delete n;
            b->clear();
        }
        _count = 0;
    }

    // Exchanges the whole contents (buckets, counts, load factors,
    // thresholds) with `other`.
    void swap(Hashtable &other) {
        _buckets.swap(other._buckets);
        std::swap(_count, other._count);
        std::swap(_load_factor, other._load_factor);
        std::swap(_threshold, other._threshold);
        std::swap(_end, other._end);
    }

    iterator begin() { return _count == 0 ? end() : first_from(0); }
    iterator end() { return iterator(_end->end(), _buckets.size(), this); }

    unsigned long size() const { return _count; }
    unsigned long count() const { return _count; }
    unsigned long bucket_count() const { return _buckets.size(); }
    unsigned long threshold() const { return _threshold; }
    float load_factor() const { return _load_factor; }
    // Index of the bucket `key` is filed in.
    unsigned long bucket_of(const K &key) const { return _hash(key) % _buckets.size(); }

  private:
    node_type *find_node(const K &key) const {
        const bucket_type *b = _buckets[_hash(key) % _buckets.size()];
        if (b != nullptr)
            for (node_type *n : *b)
                if (_equal(n->key, key)) return n;
        return nullptr;
    }
    unsigned long compute_threshold() const {
        return static_cast<unsigned long>(static_cast<float>(_buckets.size()) * _load_factor);
    }
    // First node of the first non-empty bucket at or after `index`, or end().
    iterator first_from(unsigned long index) {
        for (unsigned long i = index; i < _buckets.size(); ++i) {
            bucket_type *b = _buckets[i];
            if (b != nullptr && !b->empty()) return iterator(b->begin(), i, this);
        }
        return end();
    }

    std::vector<bucket_type *> _buckets;
    unsigned long _count;
    float _load_factor;
    unsigned long _threshold;
    H _hash;
    E _equal;
    bucket_type *_end;  // the last bucket's list
};

#endif
