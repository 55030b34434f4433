// ExtractSet: the walk over the members of a set-valued expression.
//
// The expression evaluator fills it: `set` is the evaluated set element
// (owned by the ExtractSet, freed with Element::free_elem when it is
// destroyed), `members` the set's array of member elements (owned by the set
// element, never freed here) and `position` the walk's index into that array
// (-1 before evaluation). A never-evaluated ExtractSet frees nothing.
//
// No locks: its holder (the negotiator's machine while it sets its
// initiator counts) guards it.
#ifndef COMMON_EXTRACTSET_H
#define COMMON_EXTRACTSET_H

#include "cvapi/objects/Element.h"

class ExtractSet {
  public:
    ExtractSet() : set(nullptr), members(nullptr), position(-1) {}
    ~ExtractSet() {
        if (set != nullptr) Element::free_elem(set);
    }
    ExtractSet(const ExtractSet &) = delete;
    ExtractSet &operator=(const ExtractSet &) = delete;

    Element *set;       // owned; null before evaluation
    Element **members;  // not owned; null before evaluation
    int position;       // -1 before evaluation
};

#endif
