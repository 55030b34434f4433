// BTree and BT_Path: an ordered set of element pointers with saved search
// paths, the base of the system's ordered collections (BTreeManager).
//
// Order. The tree's comparator cmp(element, key) answers negative, zero or
// positive as the element sorts before, with or after the key; zero means
// the element is the one sought (a tree never holds two elements that
// compare equal, because callers insert only where a search missed). The
// tree never frees its elements.
//
// Layout: the elements live in sorted nodes of at most `capacity` pointers,
// the nodes in a sorted vector. locate_value is a binary search over the
// nodes and one within a node (O(log n) comparisons); an insertion or a
// deletion moves at most one node's worth of pointers, plus the node
// vector when a node splits (full) or merges (below `low_water` beside a
// neighbour it fits with).
//
// Paths. A search path is a SimpleVector<BT_Path::PList> of the caller's;
// BT_Path holds no state of its own besides the tree, so any number of
// callers may walk one tree at once, each with a path of its own, while
// nobody changes it. A path either rests on an element, or on a gap
// between two elements (after a search that missed, or after the element
// it rested on was deleted):
//   locate_value   on the element equal to the key, or on the gap where
//                  the key would go (answers null)
//   locate_first, locate_last
//                  on the first or last element (null for an empty tree)
//   locate_next, locate_previous
//                  the element after or before the path's place (from a
//                  gap: the element on either side of it); null at the end,
//                  the path then rests on the gap past the last (before the
//                  first) element. A path never positioned starts from the
//                  front (next) or the back (previous).
//   insert_element at the path's place (the gap a search left, or before
//                  the element the path rests on); the path then rests on
//                  the new element
//   delete_element the element the path rests on; the path then rests on
//                  the gap it left, so locate_next gives its successor
// A change made through one path leaves the other paths of the tree
// stale: they must be positioned again before use (a stale path is never
// unsafe, every index is checked, but it may give a neighbour of its old
// place).
//
// No locks: BTreeManager's lock or the owner's guards the tree.
#ifndef CVAPI_OBJECTS_BTREE_H
#define CVAPI_OBJECTS_BTREE_H

#include <vector>

#include "common/SimpleVector.h"

class BTree {
  public:
    typedef int (*Compare)(void *element, void *key);

    // Node capacity and merge threshold: the manager's trees use 64 and 32,
    // the machine and group trees 32 and 16.
    explicit BTree(Compare cmp = nullptr, int capacity = 64, int low_water = 32);
    ~BTree();
    BTree(const BTree &) = delete;
    BTree &operator=(const BTree &) = delete;

    Compare compare() const { return _cmp; }
    int count() const { return _count; }
    // Changes every time an element is inserted or removed (and on clear).
    // Stamps come from one process-wide sequence, so no two trees, nor one
    // tree at two moments with different contents, ever share a stamp: a
    // caller may keep a copy of the elements and know it is current while
    // the stamp it was made at is the tree's.
    unsigned long long stamp() const { return _stamp; }
    // Drops every element (the elements themselves are left alone).
    void clear();

  private:
    friend class BT_Path;
    struct Node {
        int n;
        void **items;  // capacity slots
    };

    Node *new_node();
    void free_node(Node *node);

    Compare _cmp;
    int _capacity;
    int _low_water;
    void changed();

    int _count;
    unsigned long long _stamp;
    std::vector<Node *> _nodes;
};

class BT_Path {
  public:
    // The saved place of a path: node and slot, and what rests there.
    struct PList {
        int node = 0;
        int slot = 0;
        int state = 0;  // 0 never positioned, 1 on an element, 2 on a gap
    };
    typedef SimpleVector<PList> Path;

    explicit BT_Path(BTree *tree) : _tree(tree) {}
    BTree *tree() const { return _tree; }

    // cmp null: the tree's comparator.
    void *locate_value(Path &path, void *key, BTree::Compare cmp = nullptr);
    void *locate_first(Path &path);
    void *locate_last(Path &path);
    void *locate_next(Path &path);
    void *locate_previous(Path &path);
    // 1 when inserted (0 for a null element or a tree whose path cannot
    // be used).
    int insert_element(Path &path, void *element);
    // 1 when the path rested on an element and it was removed, else 0.
    int delete_element(Path &path);
    // The element the path rests on, or null.
    void *current(Path &path);

  private:
    // Moves (node, slot) to the canonical form of a gap position: slot
    // within [0, n) of an existing node, or the end (nodes.size(), 0).
    void normalize(int &node, int &slot) const;

    BTree *_tree;
};

#endif
