// UiList<T>: the system's doubly linked list of element pointers, with a
// cursor of its own.
//
// Ownership: the list allocates and frees its links; it never allocates or
// frees its elements. An owner that must free the elements takes them out
// (delete_first until it gives null) or walks the list and frees each one
// itself before or instead of destroy().
//
// Cursors: every operation that needs a position takes a cursor by
// reference (a UiLink<T>*, see UiLink.h): a caller's own variable or the
// list's cursor from get_cur(). A walk starts with a null cursor and ends
// when next() gives null; the cursor then still rests on the last link.
// Two walkers of one list use cursors of their own. A caller's cursor that
// rested on a link deleted through another cursor is no longer valid and
// must be reset before the next walk; the list's own cursor is kept valid by
// every deletion (it steps back to the link before the deleted one).
//
// No locks: the owner's lock guards the list. Nothing is logged or thrown.
#ifndef COMMON_UILIST_H
#define COMMON_UILIST_H

#include "common/UiLink.h"

template <class T>
class UiList {
  public:
    typedef UiLink<T> *cursor_t;

    UiList() : _first(nullptr), _last(nullptr), _count(0), _cursor(nullptr) {}
    UiList(const UiList &) = delete;
    UiList &operator=(const UiList &) = delete;

    // The list's own cursor, to read, reset or pass to the cursor forms.
    virtual cursor_t &get_cur() { return _cursor; }
    virtual ~UiList() { destroy(); }

    int count() const { return _count; }
    cursor_t first() const { return _first; }
    cursor_t last() const { return _last; }

    // ---- walking ----------------------------------------------------------

    // Steps the cursor to the following link (the first when the cursor is
    // null) and gives its element; null, cursor unchanged, at the end.
    T *next(cursor_t &c) {
        if (c == _last) return nullptr;
        c = c == nullptr ? _first : c->next;
        return c->element;
    }
    T *next() { return next(get_cur()); }

    // ---- inserting (one link each; the cursor is left on the new link) ----

    void insert_first(T *e, cursor_t &c) {
        cursor_t link = new UiLink<T>{_first, nullptr, e};
        if (_first != nullptr)
            _first->previous = link;
        else
            _last = link;
        _first = link;
        ++_count;
        c = link;
    }
    void insert_last(T *e, cursor_t &c) {
        cursor_t link = new UiLink<T>{nullptr, _last, e};
        if (_last != nullptr)
            _last->next = link;
        else
            _first = link;
        _last = link;
        ++_count;
        c = link;
    }
    // Null cursor: appends. Cursor on the first link: prepends. Otherwise the
    // new link goes between the cursor's link and the one before it.
    void insert_before(T *e, cursor_t &c) {
        if (c == nullptr) {
            insert_last(e, c);
        } else if (c == _first) {
            insert_first(e, c);
        } else {
            cursor_t link = new UiLink<T>{c, c->previous, e};
            c->previous->next = link;
            c->previous = link;
            ++_count;
            c = link;
        }
    }
    void insert_first(T *e) { insert_first(e, get_cur()); }
    void insert_last(T *e) { insert_last(e, get_cur()); }

    // Moves every link of `other`, in order, to the end of this list; other
    // is left empty (its own cursor reset, since its links now belong here).
    // No link is allocated and this list's cursors do not move.
    void insert_last(UiList &other) {
        if (&other == this || other._first == nullptr) return;
        if (_last != nullptr) {
            _last->next = other._first;
            other._first->previous = _last;
        } else {
            _first = other._first;
        }
        _last = other._last;
        _count += other._count;
        other._first = nullptr;
        other._last = nullptr;
        other._count = 0;
        other._cursor = nullptr;
    }

    // ---- deleting (links only, never elements) ----------------------------

    // Unlinks and frees the first link and gives its element; null when the
    // list is empty. Cursors other than the list's own are not moved.
    T *delete_first() {
        cursor_t link = _first;
        if (link == nullptr) return nullptr;
        _first = link->next;
        if (_first != nullptr)
            _first->previous = nullptr;
        else
            _last = nullptr;
        if (_cursor == link) _cursor = nullptr;
        T *e = link->element;
        delete link;
        --_count;
        return e;
    }
    // The same at the other end.
    T *delete_last() {
        cursor_t link = _last;
        if (link == nullptr) return nullptr;
        _last = link->previous;
        if (_last != nullptr)
            _last->next = nullptr;
        else
            _first = nullptr;
        if (_cursor == link) _cursor = _last;
        T *e = link->element;
        delete link;
        --_count;
        return e;
    }
    // Deletes the link the cursor rests on (the element the last next() gave)
    // and moves the cursor to the link before it (null when it was the
    // first), so the following next() gives the element after the deleted
    // one. Null cursor: nothing.
    void delete_next(cursor_t &c) {
        cursor_t link = c;
        if (link == nullptr) return;
        if (link == _first) {
            delete_first();
            c = nullptr;
        } else if (link == _last) {
            delete_last();
            c = _last;
        } else {
            link->previous->next = link->next;
            link->next->previous = link->previous;
            c = link->previous;
            if (_cursor == link) _cursor = link->previous;
            delete link;
            --_count;
        }
    }
    void delete_next() { delete_next(get_cur()); }

    // Walks from the start with `c` and deletes the first link holding `e`
    // (pointer identity); gives e, or null when e is not in the list (the
    // cursor then rests on the last link, or stays null for an empty list).
    T *delete_elem(T *e, cursor_t &c) {
        c = nullptr;
        for (T *x = next(c); x != nullptr; x = next(c)) {
            if (x == e) {
                delete_next(c);
                return x;
            }
        }
        return nullptr;
    }
    T *delete_elem(T *e) { return delete_elem(e, get_cur()); }

    // Frees every link; the list is empty and the given cursor (and the
    // list's own) null.
    void destroy(cursor_t &c) {
        while (_first != nullptr) delete_first();
        _first = nullptr;
        _last = nullptr;
        _count = 0;
        _cursor = nullptr;
        c = nullptr;
    }
    void destroy() { destroy(get_cur()); }

    // Empties this list, then takes other's links, count and own cursor;
    // other is left empty. No link is copied or allocated.
    void transfer(UiList &other) {
        if (&other == this) return;
        destroy();
        _first = other._first;
        _last = other._last;
        _count = other._count;
        _cursor = other._cursor;
        other._first = nullptr;
        other._last = nullptr;
        other._count = 0;
        other._cursor = nullptr;
    }

  protected:
    cursor_t _first;
    cursor_t _last;
    int _count;
    cursor_t _cursor;
};

#endif
