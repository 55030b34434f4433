// Ordered set of element pointers in sorted nodes (see BTree.h).
#include "cvapi/objects/BTree.h"

#include <atomic>
#include <cstring>

namespace {
// Stamps are taken by pre-increment, so the first one is 1 and no tree carries stamp 0. Atomic
// because trees guarded by different locks draw from this one counter.
std::atomic<unsigned long long> g_tree_stamps{0};
}  // namespace

BTree::BTree(Compare cmp, int capacity, int low_water)
    : _cmp(cmp),
      _capacity(capacity < 4 ? 4 : capacity),
      _low_water(low_water),
      _count(0),
      _stamp(++g_tree_stamps) {
    // Keeps the threshold within 1 .. capacity / 2, so neither half of a freshly split node starts
    // below it. A request for capacity 3 and low water 32 ends as 4 and 2.
    if (_low_water < 1) _low_water = 1;
    if (_low_water > _capacity / 2) _low_water = _capacity / 2;
}

BTree::~BTree() { clear(); }

void BTree::clear() {
    for (Node *n : _nodes) free_node(n);
    _nodes.clear();
    _count = 0;
    changed();
}

void BTree::changed() { _stamp = ++g_tree_stamps; }

BTree::Node *BTree::new_node() {
    Node *n = new Node;
    n->n = 0;
    n->items = new void *[static_cast<size_t>(_capacity)];
    return n;
}

void BTree::free_node(Node *node) {
    delete[] node->items;
    delete node;
}

// ---- paths ----------------------------------------------------------------

namespace {

// A path uses entry 0 alone: with one flat level of nodes, a node index and a slot index say
// everything.
BT_Path::PList &place(BT_Path::Path &path) { return path[0]; }

void rest(BT_Path::Path &path, int node, int slot, int state) {
    BT_Path::PList &p = place(path);
    p.node = node;
    p.slot = slot;
    p.state = state;
}

}  // namespace

// A slot past its node's end moves to slot 0 of the next node. With nodes of 3 and 4 elements, (0,
// 3) becomes (1, 0), and (1, 4) becomes the end (2, 0).
void BT_Path::normalize(int &node, int &slot) const {
    const int n_nodes = static_cast<int>(_tree->_nodes.size());
    if (node < 0) {
        node = 0;
        slot = 0;
    }
    if (slot < 0) slot = 0;
    while (node < n_nodes && slot >= _tree->_nodes[static_cast<size_t>(node)]->n) {
        ++node;
        slot = 0;
    }
    if (node >= n_nodes) {
        node = n_nodes;
        slot = 0;
    }
}

void *BT_Path::current(Path &path) {
    const PList &p = place(path);
    // A gap is saved as the position of the element after it, so without this test a missed search
    // would answer that neighbour.
    if (p.state != 1) return nullptr;
    if (p.node < 0 || p.node >= static_cast<int>(_tree->_nodes.size())) return nullptr;
    const BTree::Node *n = _tree->_nodes[static_cast<size_t>(p.node)];
    if (p.slot < 0 || p.slot >= n->n) return nullptr;
    return n->items[p.slot];
}

// A lower-bound search in two steps. With nodes [10, 20] and [30, 40] and key 25, node 0 is passed
// because 20 sorts before 25, slot 0 of node 1 stops the second search, and 30 is not equal, so
// the path rests on the gap (1, 0). A `cmp` passed in must agree with the tree's order; if it
// finds several elements equal to the key, the first is answered.
void *BT_Path::locate_value(Path &path, void *key, BTree::Compare cmp) {
    if (cmp == nullptr) cmp = _tree->_cmp;
    const std::vector<BTree::Node *> &nodes = _tree->_nodes;
    const int n_nodes = static_cast<int>(nodes.size());
    if (cmp == nullptr || n_nodes == 0) {
        rest(path, n_nodes, 0, 2);
        return nullptr;
    }
    // First node whose last element does not sort before the key.
    int lo = 0, hi = n_nodes;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const BTree::Node *n = nodes[static_cast<size_t>(mid)];
        // Reading the last item relies on no node being empty; delete_element removes a node as
        // soon as its last element goes.
        if (cmp(n->items[n->n - 1], key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n_nodes) {
        rest(path, n_nodes, 0, 2);
        return nullptr;
    }
    const BTree::Node *n = nodes[static_cast<size_t>(lo)];
    int a = 0, b = n->n - 1;  // the last slot does not sort before the key
    while (a < b) {
        const int mid = (a + b) / 2;
        if (cmp(n->items[mid], key) < 0)
            a = mid + 1;
        else
            b = mid;
    }
    if (cmp(n->items[a], key) == 0) {
        rest(path, lo, a, 1);
        return n->items[a];
    }
    rest(path, lo, a, 2);
    return nullptr;
}

void *BT_Path::locate_first(Path &path) {
    if (_tree->_nodes.empty()) {
        rest(path, 0, 0, 2);
        return nullptr;
    }
    rest(path, 0, 0, 1);
    return _tree->_nodes[0]->items[0];
}

void *BT_Path::locate_last(Path &path) {
    const int n_nodes = static_cast<int>(_tree->_nodes.size());
    if (n_nodes == 0) {
        rest(path, 0, 0, 2);
        return nullptr;
    }
    const BTree::Node *n = _tree->_nodes[static_cast<size_t>(n_nodes - 1)];
    rest(path, n_nodes - 1, n->n - 1, 1);
    return n->items[n->n - 1];
}

void *BT_Path::locate_next(Path &path) {
    PList p = place(path);
    if (p.state == 0) return locate_first(path);
    // From a gap the slot already names the following element, so only a path resting on an
    // element steps forward. After 20 is deleted from [10, 20, 30] the gap is at slot 1, which now
    // holds 30.
    int node = p.node, slot = p.state == 1 ? p.slot + 1 : p.slot;
    normalize(node, slot);
    if (node >= static_cast<int>(_tree->_nodes.size())) {
        rest(path, node, 0, 2);
        return nullptr;
    }
    rest(path, node, slot, 1);
    return _tree->_nodes[static_cast<size_t>(node)]->items[slot];
}

// An element and the gap before it share one position, so both states take the same step back.
// From the end gap this gives the last element of the last node.
void *BT_Path::locate_previous(Path &path) {
    PList p = place(path);
    if (p.state == 0) return locate_last(path);
    const int n_nodes = static_cast<int>(_tree->_nodes.size());
    int node = p.node, slot = p.slot;
    if (node >= n_nodes) {
        node = n_nodes;
        slot = 0;
    } else if (node < 0) {
        node = 0;
        slot = 0;
    } else if (slot > _tree->_nodes[static_cast<size_t>(node)]->n) {
        slot = _tree->_nodes[static_cast<size_t>(node)]->n;
    }
    // The element just before position (node, slot).
    if (slot > 0 && node < n_nodes) {
        rest(path, node, slot - 1, 1);
        return _tree->_nodes[static_cast<size_t>(node)]->items[slot - 1];
    }
    if (node == 0) {
        // The gap before the first element is (0, 0), so a locate_next from here gives the first
        // element again.
        rest(path, 0, 0, 2);
        return nullptr;
    }
    const BTree::Node *n = _tree->_nodes[static_cast<size_t>(node - 1)];
    rest(path, node - 1, n->n - 1, 1);
    return n->items[n->n - 1];
}

// Makes no comparison: the sort order holds only if the path was placed by a search for this
// element's key. A path never positioned is refused, and every refusal leaves the tree as it was.
int BT_Path::insert_element(Path &path, void *element) {
    if (element == nullptr) return 0;
    PList p = place(path);
    if (p.state == 0) return 0;
    std::vector<BTree::Node *> &nodes = _tree->_nodes;
    int node = p.node, slot = p.slot;
    if (nodes.empty()) {
        nodes.push_back(_tree->new_node());
        node = 0;
        slot = 0;
    } else {
        const int n_nodes = static_cast<int>(nodes.size());
        if (node < 0 || node > n_nodes) return 0;
        // The end gap has no node of its own, and opening one for each append would leave nodes of
        // one element.
        if (node == n_nodes) {  // past the end: append to the last node
            node = n_nodes - 1;
            slot = nodes[static_cast<size_t>(node)]->n;
        }
        if (slot < 0 || slot > nodes[static_cast<size_t>(node)]->n) return 0;
    }
    BTree::Node *n = nodes[static_cast<size_t>(node)];
    // Splitting first guarantees a spare place for the shift below. With capacity 4 and slot 3,
    // two elements stay, two move up, and the insertion goes to slot 1 of the upper node. A slot
    // equal to `half` stays in the lower node, as its new last place.
    if (n->n == _tree->_capacity) {
        // Split: the upper half goes to a new node after this one.
        const int half = n->n / 2;
        BTree::Node *upper = _tree->new_node();
        upper->n = n->n - half;
        memcpy(upper->items, n->items + half, sizeof(void *) * static_cast<size_t>(upper->n));
        n->n = half;
        nodes.insert(nodes.begin() + node + 1, upper);
        if (slot > half) {
            ++node;
            slot -= half;
            n = upper;
        }
    }
    memmove(n->items + slot + 1, n->items + slot, sizeof(void *) * static_cast<size_t>(n->n - slot));
    n->items[slot] = element;
    ++n->n;
    ++_tree->_count;
    _tree->changed();
    rest(path, node, slot, 1);
    return 1;
}

// Closes the hole, then drops the node if it is empty or tries to merge it if it is below the
// low-water mark. If neither neighbour has room the node stays small: with capacity 64, 31
// elements beside a neighbour of 40 are left alone.
int BT_Path::delete_element(Path &path) {
    if (current(path) == nullptr) return 0;
    std::vector<BTree::Node *> &nodes = _tree->_nodes;
    const PList p = place(path);
    int node = p.node, slot = p.slot;
    BTree::Node *n = nodes[static_cast<size_t>(node)];
    memmove(n->items + slot, n->items + slot + 1, sizeof(void *) * static_cast<size_t>(n->n - slot - 1));
    --n->n;
    --_tree->_count;
    _tree->changed();
    if (n->n == 0) {
        _tree->free_node(n);
        nodes.erase(nodes.begin() + node);
        // The next node has moved into this index, so slot 0 here is the deleted element's
        // successor, or the end if there is no next node.
        slot = 0;
    } else if (n->n < _tree->_low_water) {
        const int n_nodes = static_cast<int>(nodes.size());
        // Taking in the next node appends behind the existing items, so the path's node and slot
        // stay right.
        if (node + 1 < n_nodes && n->n + nodes[static_cast<size_t>(node + 1)]->n <= _tree->_capacity) {
            BTree::Node *next = nodes[static_cast<size_t>(node + 1)];
            memcpy(n->items + n->n, next->items, sizeof(void *) * static_cast<size_t>(next->n));
            n->n += next->n;
            _tree->free_node(next);
            nodes.erase(nodes.begin() + node + 1);
        } else if (node > 0 && nodes[static_cast<size_t>(node - 1)]->n + n->n <= _tree->_capacity) {
            BTree::Node *prev = nodes[static_cast<size_t>(node - 1)];
            memcpy(prev->items + prev->n, n->items, sizeof(void *) * static_cast<size_t>(n->n));
            // The items land behind those of `prev`, so the slot shifts by the old `prev->n`,
            // which must be read before it is increased. Slot 1 merged behind 3 items becomes slot
            // 4.
            slot += prev->n;
            prev->n += n->n;
            _tree->free_node(n);
            nodes.erase(nodes.begin() + node);
            --node;
        }
    }
    // Deleting the last item of a node leaves the slot equal to its count; this moves the gap on
    // to the next node or the end.
    normalize(node, slot);
    rest(path, node, slot, 2);
    return 1;
}
