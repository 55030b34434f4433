// BTreePath: a search path over one BTree: the library's path object
// (BT_Path, bound to the tree) and the path records it positions (a
// SimpleVector<BT_Path::PList>, capacity 0, increment 5).
//
// Every BTreeManager has one of its own; other objects keep one to walk a
// tree (the negotiation over a class's steps is handed one). A walk:
//
//   BTreePath p(&tree);
//   for (void *e = p.locate_first(); e != nullptr; e = p.locate_next()) ...
//
// The elements read this way carry no extra reference, and keeping the tree
// still during the walk is the caller's business (the manager's lock or a
// wider daemon lock). A change made through another path leaves this one
// stale: position it again (locate_first, locate_value) before using it.
//
// The forms of BT_Path that take a path (`locate_first(path)` ...) stay
// available, so one BT_Path can also serve paths kept elsewhere.
#ifndef COMMON_BTREEPATH_H
#define COMMON_BTREEPATH_H

#include "common/SimpleVector.h"
#include "cvapi/objects/BTree.h"

class BTreePath : public BT_Path {
  public:
    explicit BTreePath(BTree *tree) : BT_Path(tree), _list(0, 5) {}
    BTreePath(const BTreePath &) = delete;
    BTreePath &operator=(const BTreePath &) = delete;

    // The path records of this path.
    BT_Path::Path &path() { return _list; }

    using BT_Path::current;
    using BT_Path::delete_element;
    using BT_Path::insert_element;
    using BT_Path::locate_first;
    using BT_Path::locate_last;
    using BT_Path::locate_next;
    using BT_Path::locate_previous;
    using BT_Path::locate_value;

    void *locate_value(void *key, BTree::Compare cmp = nullptr) {
        return BT_Path::locate_value(_list, key, cmp);
    }
    void *locate_first() { return BT_Path::locate_first(_list); }
    void *locate_last() { return BT_Path::locate_last(_list); }
    void *locate_next() { return BT_Path::locate_next(_list); }
    void *locate_previous() { return BT_Path::locate_previous(_list); }
    int insert_element(void *element) { return BT_Path::insert_element(_list, element); }
    int delete_element() { return BT_Path::delete_element(_list); }
    void *current() { return BT_Path::current(_list); }

  private:
    BT_Path::Path _list;
};

#endif
