// AttributedList<O, A>: a serializable list of pairs of a shared object O
// (a machine, a cluster of a multi-cluster set, an adapter) and an
// attribute record A that belongs to the pair (the status of a step on that
// machine, a node's use of it, a step's data for a cluster).
// AttributedSet<O, A> is the same list under a class of its own.
//
// The objects are the process's own directory objects; the attributes are
// created and owned by the pairs. The receiver of a list never keeps
// free-standing copies of objects: it finds them (O::locate), creates them
// through the object type (O::allocate, for the types that have it), or the
// decode fails.
//
// ---- Pairs ----------------------------------------------------------------
// AttributedAssociation holds `object` and `attribute` and one counted
// reference on each (taken by its constructors, attribute first, dropped by
// its destructor in the same order). AttributedAssociation(O&) makes a new
// A; AttributedAssociation(O&, A*) takes the given one (several lists may
// share an attribute). The list owns its links and its associations; it
// never deletes an object or an attribute itself: removing a pair (clearing,
// update mode 0, destruction) destroys the association, whose reference
// drops destroy the object or the attribute only when nobody else holds
// them. Add a pair with getList().insert_last(new AttributedAssociation(o));
// remove one by unlinking it and deleting the association.
//
// ---- Flags and stream settings --------------------------------------------
//   locateElements (2003; 1 in a new list): a decoded object that is not in
//   the list is looked up with O::locate(key); when 0 it is made with
//   O::allocate(key) where O has one, else the decode fails.
// Update mode (the stream's updateMode, 2002): 0 replace (the list is
// emptied when the mode is read), 1 merge by key, 2 update matching only
// (other pairs are read into temporaries and dropped), any other value:
// every pair is new. The locate override works as in ContextList.h.
//
// ---- Wire forms -------------------------------------------------------------
// tagged (route; inside Context::route's frame):
//   [2003, int element locate] unless the peer is old; 2002, int element
//   mode; 2001; per pair whose object's enableRoute() answers exactly 1:
//   key element, object (its route), attribute (its route); then the string
//   element ".end of attributed list."
// fast (routeFastPath):
//   [int locate] unless the peer is old; int mode; int count; per pair: key
//   element, int object sub-type, object's fast body, attribute's fast body
// A pair without an attribute cannot travel (the receiver always reads one):
// encoding such a list answers 0.
//
// ---- Decoding is peer input -----------------------------------------------
// New objects and attributes are made through the context factory and
// refused unless they are an O and an A; matched objects read only a body of
// their own type; keys must be values; the fast count is bounded
// (MAX_DECODE_COUNT) and reading stops at the first failure. A failed decode
// answers 0 and leaves the list valid: pairs appended before the failure
// stay, temporaries are destroyed. The stream is then in the middle of the
// list: the caller abandons the message.
//
// Decoding hooks of O (static members):
//   O *locate(Element &key)    the process's object with one reference for
//                              the caller, or null (dropped once the pair
//                              holds its own)
//   O *allocate(Element &key)  find or create the object, no reference for
//                              the caller, or null
//
// No locks: the holder guards the list; no element lock is taken.
#ifndef COMMON_ATTRIBUTEDLIST_H
#define COMMON_ATTRIBUTEDLIST_H

#include <utility>
#include <vector>

#include "common/ContextList.h"
#include "common/UiList.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

template <class O, class A>
class AttributedList : public Context {
  public:
    class AttributedAssociation {
      public:
        explicit AttributedAssociation(O &o) : object(&o), attribute(new A()) {
            attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(O &o, A *a) : object(&o), attribute(a) {
            if (attribute != nullptr) attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        ~AttributedAssociation() {
            if (attribute != nullptr) attribute->rel_ref(__PRETTY_FUNCTION__);
            object->rel_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(const AttributedAssociation &) = delete;
        AttributedAssociation &operator=(const AttributedAssociation &) = delete;

        O *object;
        A *attribute;
    };

    typedef UiLink<AttributedAssociation> *cursor_t;

    enum { MAX_DECODE_COUNT = Element::MAX_ARRAY_COUNT };

    AttributedList() : _locate(1) {}
    ~AttributedList() override { clearList(); }

    int locateElements() const { return _locate; }
    void setLocateElements(int v) { _locate = v; }

    // The pairs. Walk with a cursor of your own (next); see the head of the
    // file for adding and removing pairs.
    UiList<AttributedAssociation> &getList() { return _list; }
    int count() const { return _list.count(); }
    AttributedAssociation *next(cursor_t &c) { return _list.next(c); }

    // Destroys every association from the front (dropping their
    // references).
    void clearList() {
        AttributedAssociation *a;
        while ((a = _list.delete_first()) != nullptr) delete a;
    }

    // 1 with the cursor on the link whose association holds this very object
    // (identity), else 0. The search starts at the cursor's link (the first
    // when the cursor is null), wraps past the end and stops where it
    // started; a miss leaves the cursor there. An empty list answers 0 and
    // leaves the cursor alone.
    int find(O &object, cursor_t &cursor) {
        if (_list.count() == 0) return 0;
        if (cursor == nullptr) cursor = _list.first();
        const cursor_t start = cursor;
        cursor_t at = start;
        do {
            if (at->element->object == &object) {
                cursor = at;
                return 1;
            }
            at = at->next != nullptr ? at->next : _list.first();
        } while (at != start);
        cursor = start;
        return 0;
    }

    // The first association whose object matches(key), or null.
    AttributedAssociation *find_match(Element *key) {
        cursor_t c = nullptr;
        for (AttributedAssociation *a = _list.next(c); a != nullptr; a = _list.next(c))
            if (a->object->matches(key)) return a;
        return nullptr;
    }

    // ---- Context ----------------------------------------------------------
    int route(CvStream &s) override { return cv_list::route_keeping_mode(*this, s); }

    int encode(CvStream &s) override {
        const char *fn = __PRETTY_FUNCTION__;
        cv_list::LocateOverrideScope locate(s);
        if (!cv_list::peer_is_old(s) &&
            !cv_list::route_flag_item(s, *this, CV_ATTRIBUTED_LIST_LOCATE, locate.saved(), fn))
            return 0;
        if (!cv_list::write_int_item(s, CV_ATTRIBUTED_LIST_UPDATE_MODE, s.updateMode())) return 0;
        if (!Context::route_spec(s, CV_ATTRIBUTED_LIST_ELEMENTS)) return 0;
        cursor_t c = nullptr;
        for (AttributedAssociation *a = _list.next(c); a != nullptr; a = _list.next(c)) {
            if (a->object->enableRoute() != 1) continue;
            if (a->attribute == nullptr) return 0;
            Element *k = a->object->key();
            const int keyed = Element::route_encode(s, k);
            Element::free_elem(k);
            if (!keyed || !a->object->route(s) || !a->attribute->route(s)) return 0;
        }
        return cv_list::write_terminator(s, ENDOFATTRIBUTEDLIST);
    }

    int decode(CV_Specification spec, CvStream &s) override {
        switch (spec) {
            case CV_ATTRIBUTED_LIST_UPDATE_MODE: {
                int mode = 0;
                if (!cv_list::read_int_element(s, mode)) return 0;
                s.setUpdateMode(mode);
                if (mode == 0) clearList();
                return 1;
            }
            case CV_ATTRIBUTED_LIST_ELEMENTS:
                return decode_pairs(s);
            default:
                return Context::decode(spec, s);  // 2003: insert()
        }
    }

    Element *fetch(CV_Specification spec) override {
        if (spec == CV_ATTRIBUTED_LIST_LOCATE) return Element::allocate_int(_locate);
        if (dprintf_flag_is_set(D_FULLDEBUG)) {
            dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 3,
                     "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                     __PRETTY_FUNCTION__, specification_to_string(spec), static_cast<long>(spec));
            dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
                     "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                     dprintf_command(), __PRETTY_FUNCTION__, specification_to_string(spec),
                     static_cast<long>(spec));
        }
        return nullptr;
    }
    Element *fetch(const char *name) override { return Context::fetch(name); }

    // 2003 sets locateElements; every other code is dropped silently. The
    // value is freed; the answer is 1.
    int insert(CV_Specification spec, Element *value) override {
        if (spec == CV_ATTRIBUTED_LIST_LOCATE && value != nullptr) _locate = value->to_int();
        Element::free_elem(value);
        return 1;
    }

    int routeFastPath(CvStream &s) override {
        if (s.isEncoding()) return encodeFastPath(s);
        if (s.isDecoding()) return decodeFastPath(s);
        return 0;
    }

    int encodeFastPath(CvStream &s) {
        cv_list::LocateOverrideScope locate(s);
        int ok = 1;
        if (!cv_list::peer_is_old(s)) {
            int v = cv_list::flag_to_send(locate.saved(), _locate);
            ok = s.route(v);
        }
        if (ok) {
            int mode = s.updateMode();
            ok = s.route(mode);
        }
        if (!ok) return 0;
        // Snapshot of the travelling pairs (object and attribute side by
        // side), so that the count can go first and agrees with them.
        std::vector<std::pair<O *, A *>> travel;
        travel.reserve(static_cast<size_t>(_list.count()));
        cursor_t c = nullptr;
        for (AttributedAssociation *a = _list.next(c); a != nullptr; a = _list.next(c)) {
            if (a->object->enableRoute() != 1) continue;
            if (a->attribute == nullptr) return 0;
            travel.emplace_back(a->object, a->attribute);
        }
        int n = static_cast<int>(travel.size());
        ok = s.route(n);
        for (size_t i = 0; ok && i < travel.size(); ++i) {
            O *o = travel[i].first;
            A *attr = travel[i].second;
            Element *k = o->key();
            ok = Element::route_encode(s, k);
            Element::free_elem(k);
            int type = o->sub_type();
            if (ok) ok = s.route(type);
            if (ok) ok = o->routeFastPath(s);
            if (ok) ok = attr->routeFastPath(s);
        }
        return ok ? 1 : 0;
    }

    int decodeFastPath(CvStream &s) {
        cv_list::FastDepth depth;
        if (!depth.ok()) return cv_list::bad_input(s);
        int ok = 1;
        int v = 0;
        if (!cv_list::peer_is_old(s)) {
            ok = s.route(v);
            if (ok) _locate = v;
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
                cv_list::read_value_element(s, key) && s.route(type) && decode_fast_pair(s, *key, type, mode);
            Element::free_elem(key);
            if (!ok) return 0;
        }
        return 1;
    }

  protected:
    int decode_pairs(CvStream &s) {
        const int mode = s.updateMode();
        for (;;) {
            Element *key = nullptr;
            if (!cv_list::read_value_element(s, key)) return 0;
            if (cv_list::is_terminator(key, ENDOFATTRIBUTEDLIST)) {
                key->deallocate();
                return 1;
            }
            const int ok = decode_pair(s, *key, mode);
            key->deallocate();
            if (!ok) return 0;
        }
    }

    int decode_pair(CvStream &s, Element &key, int mode) {
        AttributedAssociation *pair = (mode == 1 || mode == 2) ? find_match(&key) : nullptr;
        if (pair == nullptr && mode == 2) {
            // Not ours to update: read both bodies into temporaries of the
            // list's own types and drop them.
            O *o = cv_list::read_new_object<O>(s);
            if (o == nullptr) return 0;
            delete o;
            A *a = cv_list::read_new_object<A>(s);
            if (a == nullptr) return 0;
            delete a;
            return 1;
        }
        if (pair == nullptr) {
            pair = new_pair(key);
            if (pair == nullptr) return 0;
        }
        Element *into = pair->object;
        if (!Element::route_decode(s, into)) return 0;
        into = pair->attribute;
        return Element::route_decode(s, into);
    }

    int decode_fast_pair(CvStream &s, Element &key, int type, int mode) {
        AttributedAssociation *pair = (mode == 1 || mode == 2) ? find_match(&key) : nullptr;
        if (pair == nullptr && mode == 2) {
            // Temporaries: an object of the sent type (an O or refused) and
            // a new attribute, read and destroyed.
            O *o = cv_list::make_object<O>(type);
            if (o == nullptr) return cv_list::bad_input(s);
            A *a = new A();
            const int ok = o->routeFastPath(s) && a->routeFastPath(s);
            delete a;
            delete o;
            return ok;
        }
        if (pair == nullptr) {
            pair = new_pair(key);
            if (pair == nullptr) return 0;
        }
        if (pair->object->sub_type() != type) return cv_list::bad_input(s);
        return pair->object->routeFastPath(s) && pair->attribute->routeFastPath(s);
    }

    // A new pair for a key matching nothing (mode not 2): the object from
    // locate() when locateElements is set, else from allocate() where O has
    // it; appended with a new attribute. Null (the decode fails) when no
    // object is obtained.
    AttributedAssociation *new_pair(Element &key) {
        O *o = nullptr;
        bool located = false;
        if (_locate) {
            if constexpr (cv_list::has_locate<O>::value) {
                o = O::locate(key);
                located = o != nullptr;
            }
        } else {
            if constexpr (cv_list::has_allocate<O>::value) o = O::allocate(key);
        }
        if (o == nullptr) return nullptr;
        AttributedAssociation *pair = new AttributedAssociation(*o);
        cursor_t c = nullptr;
        _list.insert_last(pair, c);
        if (located) o->rel_ref(__PRETTY_FUNCTION__);  // the pair holds its own now
        return pair;
    }

    int _locate;  // locateElements
    UiList<AttributedAssociation> _list;
};

template <class O, class A>
class AttributedSet : public AttributedList<O, A> {
  public:
    AttributedSet() {}
    ~AttributedSet() override {}
};

#endif
