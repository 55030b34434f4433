// ContextList<T>: a serializable list of Context objects.
//
// The list is itself a Context, so an object that holds one routes it like
// any attribute (a machine of the massively parallel line and its base
// partitions, a step and its clusters, a multi-cluster order and its
// allocations). T is a Context subclass that answers key() (a new element
// holding its key, or null), matches(Element*) and enableRoute().
//
// ---- Flags --------------------------------------------------------------
//   deleteElements     (5003) clearing the list destroys its elements (see
//                      "Ownership" for the exact rule)
//   locateElements     (5004) a decoded key missing from the list is first
//                      looked up in the process's own directory of such
//                      objects; only element types with a locate hook have
//                      one (below), the others ignore the flag
//   referenceElements  the list holds one counted reference on each element
//                      (insert_last takes it, removal drops it); fixed while
//                      the list holds elements
// A new list is empty with both flags 0 and referenceElements true.
//
// ---- Ownership ------------------------------------------------------------
// The list owns its links. An element leaves the list (delete_elem, destroy,
// clearList, the destructor, an update mode 0 on a stream) as follows:
//   referenceElements true: the list drops its reference. The element is
//     destroyed exactly when that was its last counted reference, whatever
//     deleteElements says; an element that someone else still holds a
//     reference on (a machine or cluster of the daemon's directory, an
//     object another list or tree holds) lives on.
//   referenceElements false: clearList (and so the destructor and mode 0)
//     destroys the element only when deleteElements is set and nobody holds
//     a counted reference on it (display_ref() == 0); otherwise the element
//     is left alone.
// So the delete-elements flag, which a peer sets on every transfer (5003,
// and the fast header), can never free an object that the receiving process
// holds from elsewhere: it only decides the fate of elements nobody else
// counts, which are the ones the list's own decodes created.
//
// ---- Update modes (carried on the stream, never kept on the list) ----------
//   0 replace: the receiver clears its list as soon as it reads the mode;
//     every element received is appended
//   1 merge by key: an element whose key matches() one in the list is
//     decoded into that element (same place, identity, references); the
//     others are appended
//   2 update matching only: matched elements are decoded into; the others
//     are read completely and destroyed
//   any other value: no matching, no clearing; every element is appended
// Stream settings read (CvStream): updateMode(), locateElementsOverride()
// and deleteElementsOverride(); an override of 2 means "send the list's own
// flag", any other value is sent instead (1 when nonzero, 0 when zero).
// Encoders set the locate override to 2 for their own duration, so lists
// inside the elements send their own locate flags; the delete override
// reaches them unchanged.
//
// ---- Wire forms (XDR ints; "element" = the element form of WIRE_FORM.md) ---
// tagged (route; framed by Context::route as type 17, sub-type, codes, 0):
//   [5004, int element locate]   unless the peer is old
//   5003, int element delete
//   5002, int element update mode
//   5001
//   per element with enableRoute() != 0: key element, the element (its own
//     route, under its read lock)
//   the string element ".end of context list."
// fast (routeFastPath):
//   [int locate] unless the peer is old; int delete; int update mode;
//   int count; per element: key element, int sub-type, the element's own
//   fast-path body (under its read lock)
// An old peer is one whose version (CvStream::peer_version) is 1..99; an
// unknown version (0) counts as new.
//
// ---- Decoding is peer input -----------------------------------------------
// Only objects of class T are accepted: a new element is made through the
// context factory from the type the peer names and refused (deleted, the
// decode answers 0) unless it is a T; a matched element reads only a body of
// its own type. Keys must be value elements. The fast count is bounded by
// MAX_DECODE_COUNT and reading stops at the first failure; fast-form
// nesting is bounded by Element::MAX_NESTING. A failed decode answers 0; the
// list stays valid: elements appended before the failure keep their place
// and references, a half-read new element is destroyed, nothing leaks.
//
// ---- Decoding hooks -------------------------------------------------------
// An element type may offer, as static members:
//   T *locate(Element &key)    the process's own object of that key with one
//                              reference taken for the caller, or null
//   T *allocate(Element &key)  find or create the object of that key (no
//                              reference for the caller), or null
// When a key is not in the list and the mode is not 2: with locateElements
// set, locate() is asked; a located object is appended (insert_last), the
// lookup's reference is dropped and the data is decoded into it. In the
// tagged form, with locateElements 0, allocate() is asked the same way.
// Without an answer the element is made from the stream as usual.
//
// No locks: the holder serialises access to the list. Each element is routed
// between its contextReadLock and contextUnLock when encoding.
#ifndef COMMON_CONTEXTLIST_H
#define COMMON_CONTEXTLIST_H

#include <cstdio>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/UiList.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

// Terminators of the tagged list forms.
inline const char ENDOFCONTEXTLIST[] = ".end of context list.";
inline const char ENDOFATTRIBUTEDLIST[] = ".end of attributed list.";

// Helpers shared by ContextList and AttributedList.
namespace cv_list {

enum {
    NO_OVERRIDE = 2,       // stream override value: each list sends its own flag
    LAST_OLD_VERSION = 99  // peers up to this version get no locate flag
};

// True when the peer is known to be older than version 100.
inline bool peer_is_old(const CvStream &s) {
    const int v = s.peer_version();
    return v > 0 && v <= LAST_OLD_VERSION;
}

// The value a list sends for a flag under a stream override.
inline int flag_to_send(int override_value, int own) {
    if (override_value != NO_OVERRIDE) return override_value != 0 ? 1 : 0;
    return own;
}

// Sets the stream's locate override to 2 for one encode; restores it.
class LocateOverrideScope {
  public:
    explicit LocateOverrideScope(CvStream &s) : _s(s), _saved(s.locateElementsOverride()) {
        s.setLocateElementsOverride(NO_OVERRIDE);
    }
    ~LocateOverrideScope() { _s.setLocateElementsOverride(_saved); }
    int saved() const { return _saved; }
    LocateOverrideScope(const LocateOverrideScope &) = delete;
    LocateOverrideScope &operator=(const LocateOverrideScope &) = delete;

  private:
    CvStream &_s;
    int _saved;
};

// Bounds the nesting of fast-form decodes (a list in an element of a list
// ...), which Context's own depth bound does not see.
inline int &fast_depth() {
    static thread_local int depth = 0;
    return depth;
}
class FastDepth {
  public:
    FastDepth() : _ok(++fast_depth() <= Element::MAX_NESTING) {}
    ~FastDepth() { --fast_depth(); }
    bool ok() const { return _ok; }
    FastDepth(const FastDepth &) = delete;
    FastDepth &operator=(const FastDepth &) = delete;

  private:
    bool _ok;
};

// Decoding hooks an element type may offer (see ContextList.h).
template <class T, class = void>
struct has_locate : std::false_type {};
template <class T>
struct has_locate<T, std::void_t<decltype(T::locate(std::declval<Element &>()))>> : std::true_type {};
template <class T, class = void>
struct has_allocate : std::false_type {};
template <class T>
struct has_allocate<T, std::void_t<decltype(T::allocate(std::declval<Element &>()))>> : std::true_type {};

inline int bad_input(CvStream &s) {
    s.set_good(false);
    return 0;
}

// Reads one value element (a key, a flag, a mode). Object elements are
// refused (destroyed; the stream is marked bad).
inline int read_value_element(CvStream &s, Element *&e) {
    e = nullptr;
    Element *got = nullptr;
    if (!Element::route_decode(s, got) || got == nullptr) return 0;
    if (Element::is_object_type(got->type())) {
        delete got;
        return bad_input(s);
    }
    e = got;
    return 1;
}

// Reads a number element into v.
inline int read_int_element(CvStream &s, int &v) {
    Element *e = nullptr;
    if (!read_value_element(s, e)) return 0;
    if (!Element::is_number_type(e->type())) {
        e->deallocate();
        return bad_input(s);
    }
    v = e->to_int();
    e->deallocate();
    return 1;
}

inline bool is_terminator(Element *key, const char *text) {
    if (key == nullptr || key->type() != CV_STRING) return false;
    return strcmpx(static_cast<ElementString *>(key)->value().chars(), text) == 0;
}

inline int write_terminator(CvStream &s, const char *text) {
    ElementString end(text);
    return end.route(s);
}

// A code and an int element.
inline int write_int_item(CvStream &s, int spec, int value) {
    ElementInt v(value);
    return Context::route_spec(s, spec) && v.route(s);
}

// A flag item of a tagged encode: the code and an int element, from the
// override when it is not 2, else the owner's own field (route_variable,
// which writes what the owner's fetch gives). Traced on success, logged on
// failure.
inline int route_flag_item(CvStream &s, Context &owner, CV_Specification spec, int override_value,
                           const char *fn) {
    int rc;
    if (override_value == NO_OVERRIDE)
        rc = owner.route_variable(s, spec);
    else
        rc = write_int_item(s, spec, override_value != 0 ? 1 : 0);
    if (rc) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_to_string(spec),
                     static_cast<long>(spec), fn);
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_to_string(spec), static_cast<long>(spec), fn);
    }
    return rc;
}

// A new object of class T read from the stream (type, sub-type, body): made
// through the context factory and refused unless it is a T. Null on
// failure (nothing left allocated).
template <class T>
T *read_new_object(CvStream &s) {
    int t = 0, st = 0;
    if (!s.route(t) || !s.route(st)) return nullptr;
    if (!Element::is_object_type(t)) {
        bad_input(s);
        return nullptr;
    }
    Context *c = Context::allocate_context(st);
    T *typed = c != nullptr ? dynamic_cast<T *>(c) : nullptr;
    if (typed == nullptr || c->type() != t) {
        delete c;
        bad_input(s);
        return nullptr;
    }
    if (!c->decode_body(s)) {
        delete c;
        return nullptr;
    }
    return typed;
}

// A new object of class T for a fast-form type code, or null.
template <class T>
T *make_object(int type) {
    Context *c = Context::allocate_context(type);
    if (c == nullptr) return nullptr;
    T *typed = dynamic_cast<T *>(c);
    if (typed == nullptr) delete c;
    return typed;
}

// Routes a list as a Context. A decode keeps the stream's update mode: a
// list nested in an element must not change the mode of the list around it.
inline int route_keeping_mode(Context &list, CvStream &s) {
    if (!s.isDecoding()) return list.Context::route(s);
    const int mode = s.updateMode();
    const int rc = list.Context::route(s);
    s.setUpdateMode(mode);
    return rc;
}

}  // namespace cv_list

template <class T>
class ContextList : public Context {
  public:
    typedef UiLink<T> *cursor_t;

    // Bound on the element count of a fast form a peer may send.
    enum { MAX_DECODE_COUNT = Element::MAX_ARRAY_COUNT };

    ContextList() : _delete(0), _locate(0), _reference(true) {}
    ContextList(int deleteElements, int locateElements, bool referenceElements = true)
        : _delete(deleteElements), _locate(locateElements), _reference(referenceElements) {}
    ~ContextList() override { clearList(); }

    // ---- flags ------------------------------------------------------------
    int deleteElements() const { return _delete; }
    void setDeleteElements(int v) { _delete = v; }
    int locateElements() const { return _locate; }
    void setLocateElements(int v) { _locate = v; }
    bool referenceElements() const { return _reference; }
    // 1 when set; 0 (unchanged) while the list holds elements, whose
    // references must be dropped the way they were taken.
    int setReferenceElements(bool v) {
        if (_list.count() != 0 && v != _reference) return 0;
        _reference = v;
        return 1;
    }

    // ---- the elements -----------------------------------------------------
    // Walk with a cursor of your own: cursor_t c = nullptr; while ((e =
    // list.next(c)) != nullptr) ... Do not insert or remove through
    // getList(): only the members below keep the references right.
    UiList<T> &getList() { return _list; }
    int count() const { return _list.count(); }
    T *next(cursor_t &c) { return _list.next(c); }

    // Appends e (the cursor is left on its link), calls actionOnInsert(e),
    // then takes a reference on e when referenceElements is set.
    void insert_last(T *e, cursor_t &c) {
        _list.insert_last(e, c);
        actionOnInsert(e);
        if (_reference) e->get_ref(__PRETTY_FUNCTION__);
    }
    void insert_last(T *e) {
        cursor_t c = nullptr;
        insert_last(e, c);
    }

    // Unlinks e, calls actionOnDelete(e), then drops the list's reference
    // when referenceElements is set (which destroys e when it was the last
    // one). 1 when e was in the list, else 0.
    int delete_elem(T *e, cursor_t &c) {
        if (_list.delete_elem(e, c) == nullptr) return 0;
        actionOnDelete(e);
        if (_reference) e->rel_ref(__PRETTY_FUNCTION__);
        return 1;
    }

    // Removes every element from the front: actionOnDelete, then the
    // ownership rule at the head of this file.
    void clearList() {
        T *e;
        while ((e = _list.delete_first()) != nullptr) {
            actionOnDelete(e);
            if (_reference)
                e->rel_ref(__PRETTY_FUNCTION__);
            else if (_delete && e->display_ref() == 0)
                delete e;
        }
    }

    // Removes every element from the front, calling actionOnDelete and
    // dropping the reference when referenceElements is set, whatever
    // deleteElements says; the links are freed and the cursor cleared.
    void destroy(cursor_t &c) {
        T *e;
        while ((e = _list.delete_first()) != nullptr) {
            actionOnDelete(e);
            if (_reference) e->rel_ref(__PRETTY_FUNCTION__);
        }
        _list.destroy(c);
    }

    // The first element whose matches(key) is nonzero, or null.
    T *find_match(Element *key) {
        cursor_t c = nullptr;
        for (T *e = _list.next(c); e != nullptr; e = _list.next(c))
            if (e->matches(key)) return e;
        return nullptr;
    }

    // ---- Context ----------------------------------------------------------
    int route(CvStream &s) override { return cv_list::route_keeping_mode(*this, s); }

    int encode(CvStream &s) override {
        const char *fn = __PRETTY_FUNCTION__;
        cv_list::LocateOverrideScope locate(s);
        if (!cv_list::peer_is_old(s) &&
            !cv_list::route_flag_item(s, *this, CV_CONTEXT_LIST_LOCATE, locate.saved(), fn))
            return 0;
        if (!cv_list::route_flag_item(s, *this, CV_CONTEXT_LIST_DELETE, s.deleteElementsOverride(), fn))
            return 0;
        if (!cv_list::write_int_item(s, CV_CONTEXT_LIST_UPDATE_MODE, s.updateMode())) return 0;
        if (!Context::route_spec(s, CV_CONTEXT_LIST_ELEMENTS)) return 0;
        cursor_t c = nullptr;
        for (T *e = _list.next(c); e != nullptr; e = _list.next(c)) {
            if (!e->enableRoute()) continue;
            Element *k = e->key();
            const int keyed = Element::route_encode(s, k);
            Element::free_elem(k);
            if (!keyed) return 0;
            e->contextReadLock(&s);
            const int routed = e->route(s);
            e->contextUnLock(&s);
            if (!routed) return 0;
        }
        return cv_list::write_terminator(s, ENDOFCONTEXTLIST);
    }

    int decode(CV_Specification spec, CvStream &s) override {
        switch (spec) {
            case CV_CONTEXT_LIST_UPDATE_MODE: {
                int mode = 0;
                if (!cv_list::read_int_element(s, mode)) return 0;
                s.setUpdateMode(mode);
                if (mode == 0) clearList();
                return 1;
            }
            case CV_CONTEXT_LIST_ELEMENTS:
                return decode_elements(s);
            default:
                return Context::decode(spec, s);  // 5003, 5004: insert()
        }
    }

    Element *fetch(CV_Specification spec) override {
        switch (spec) {
            case CV_CONTEXT_LIST_DELETE:
                return Element::allocate_int(_delete);
            case CV_CONTEXT_LIST_LOCATE:
                return Element::allocate_int(_locate);
            default:
                dprintfx(D_ALWAYS | D_NLS, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n",
                         dprintf_command(), specification_to_string(spec), static_cast<int>(spec));
                return nullptr;
        }
    }
    Element *fetch(const char *name) override { return Context::fetch(name); }

    int insert(CV_Specification spec, Element *value) override {
        switch (spec) {
            case CV_CONTEXT_LIST_DELETE:
                if (value != nullptr) _delete = value->to_int();
                break;
            case CV_CONTEXT_LIST_LOCATE:
                if (value != nullptr) _locate = value->to_int();
                break;
            case CV_CONTEXT_LIST_ELEMENTS:
                // Elements join through insert_last, never as a field value.
                cvexcept("%s: %s (%d) cannot be inserted into a context list\n", __PRETTY_FUNCTION__,
                         specification_to_string(spec), static_cast<int>(spec));
            default:
                fprintf(stderr, "%s(%d) not recognized by %s\n", specification_to_string(spec),
                        static_cast<int>(spec), __PRETTY_FUNCTION__);
                dprintfx(D_ALWAYS | D_NLS, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                         dprintf_command(), specification_to_string(spec), static_cast<int>(spec));
                break;
        }
        Element::free_elem(value);
        return 1;
    }

    int routeFastPath(CvStream &s) override {
        if (s.isEncoding()) return encodeFastPath(s);
        if (s.isDecoding()) return decodeFastPath(s);
        return 0;
    }

    // ---- the list's own operations ------------------------------------------
    // Called after an element joined or left the list.
    virtual void actionOnInsert(T *) {}
    virtual void actionOnDelete(T *) {}

    virtual int encodeFastPath(CvStream &s) {
        cv_list::LocateOverrideScope locate(s);
        int ok = 1;
        if (!cv_list::peer_is_old(s)) {
            int v = cv_list::flag_to_send(locate.saved(), _locate);
            ok = s.route(v);
        }
        if (ok) {
            int v = cv_list::flag_to_send(s.deleteElementsOverride(), _delete);
            ok = s.route(v);
        }
        if (ok) {
            int mode = s.updateMode();
            ok = s.route(mode);
        }
        if (!ok) return 0;
        // The count goes first, so the travelling elements are collected
        // (one answer of enableRoute per element, so count and elements
        // always agree).
        std::vector<T *> travel;
        travel.reserve(static_cast<size_t>(_list.count()));
        cursor_t c = nullptr;
        for (T *e = _list.next(c); e != nullptr; e = _list.next(c))
            if (e->enableRoute()) travel.push_back(e);
        int n = static_cast<int>(travel.size());
        ok = s.route(n);
        for (size_t i = 0; ok && i < travel.size(); ++i) {
            T *e = travel[i];
            Element *k = e->key();
            ok = Element::route_encode(s, k);
            Element::free_elem(k);
            int type = e->sub_type();
            if (ok) ok = s.route(type);
            if (ok) {
                e->contextReadLock(&s);
                ok = e->routeFastPath(s);
                e->contextUnLock(&s);
            }
        }
        return ok ? 1 : 0;
    }

    virtual int decodeFastPath(CvStream &s) {
        cv_list::FastDepth depth;
        if (!depth.ok()) return cv_list::bad_input(s);
        int ok = 1;
        int v = 0;
        if (!cv_list::peer_is_old(s)) {
            ok = s.route(v);
            if (ok) _locate = v;
        }
        if (ok) {
            ok = s.route(v);
            if (ok) _delete = v;
        }
        int mode = 1;
        if (ok) {
            ok = s.route(v);
            if (ok) mode = v;
        }
        s.setUpdateMode(mode);
        if (!ok) return 0;
        if (mode == 0) clearList();
        int n = 0;
        if (!s.route(n)) return 0;
        if (n > MAX_DECODE_COUNT) return cv_list::bad_input(s);
        for (int i = 0; i < n; ++i) {
            Element *key = nullptr;
            int type = 0;
            ok =
                cv_list::read_value_element(s, key) && s.route(type) && decode_fast_entry(s, key, type, mode);
            Element::free_elem(key);
            if (!ok) return 0;
        }
        return 1;
    }

  protected:
    // The tagged element pairs after 5001, up to the terminator.
    int decode_elements(CvStream &s) {
        const int mode = s.updateMode();
        for (;;) {
            Element *key = nullptr;
            if (!cv_list::read_value_element(s, key)) return 0;
            if (cv_list::is_terminator(key, ENDOFCONTEXTLIST)) {
                key->deallocate();
                return 1;
            }
            const int ok = decode_entry(s, key, mode);
            key->deallocate();
            if (!ok) return 0;
        }
    }

    int decode_entry(CvStream &s, Element *key, int mode) {
        T *target = (mode == 1 || mode == 2) ? find_match(key) : nullptr;
        if (target == nullptr && mode != 2) target = use_hooks(*key, true, 0);
        if (target != nullptr) {
            Element *into = target;
            return Element::route_decode(s, into);
        }
        T *fresh = cv_list::read_new_object<T>(s);
        if (fresh == nullptr) return 0;
        if (mode == 2)
            delete fresh;
        else
            insert_last(fresh);
        return 1;
    }

    int decode_fast_entry(CvStream &s, Element *key, int type, int mode) {
        T *target = (mode == 1 || mode == 2) ? find_match(key) : nullptr;
        if (target == nullptr && mode != 2) target = use_hooks(*key, false, type);
        if (target != nullptr) {
            // A body of another type would be read as this one's.
            if (target->sub_type() != type) return cv_list::bad_input(s);
            return target->routeFastPath(s);
        }
        T *fresh = cv_list::make_object<T>(type);
        if (fresh == nullptr) return cv_list::bad_input(s);
        if (!fresh->routeFastPath(s)) {
            delete fresh;
            return 0;
        }
        if (mode == 2)
            delete fresh;
        else
            insert_last(fresh);
        return 1;
    }

    // The decoding hooks for a key not in the list (mode not 2): the object
    // they give is appended; null when the type has no hook or the hook has
    // no object. In the fast form (type != 0) a located object of another
    // type than the one sent is not taken.
    T *use_hooks(Element &key, bool tagged, int type) {
        if constexpr (cv_list::has_locate<T>::value) {
            if (_locate) {
                T *o = T::locate(key);
                if (o != nullptr) {
                    if (!tagged && o->sub_type() != type) {
                        o->rel_ref(__PRETTY_FUNCTION__);
                        return nullptr;
                    }
                    insert_last(o);
                    o->rel_ref(__PRETTY_FUNCTION__);  // the list's own reference replaces the lookup's
                    return o;
                }
            }
        }
        if constexpr (cv_list::has_allocate<T>::value) {
            if (tagged && !_locate) {
                T *o = T::allocate(key);
                if (o != nullptr) {
                    insert_last(o);
                    return o;
                }
            }
        }
        return nullptr;
    }

    int _delete;      // deleteElements
    int _locate;      // locateElements
    bool _reference;  // referenceElements
    UiList<T> _list;
};

#endif
