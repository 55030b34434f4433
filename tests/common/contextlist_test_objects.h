// Small object-model classes for the list template tests: a keyed item, a
// second class the lists must refuse, a group holding a nested list, a
// directory-backed item with a locate hook, and a byte builder for the
// expected wire forms.
#ifndef TESTS_COMMON_CONTEXTLIST_TEST_OBJECTS_H
#define TESTS_COMMON_CONTEXTLIST_TEST_OBJECTS_H

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "common/ContextList.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/ContextFactory.h"
#include "cvapi/objects/FieldTable.h"
#include "cvapi/streams/CvMemStream.h"

namespace listtest {

enum {
    ITEM_TYPE = 900,
    OTHER_TYPE = 901,
    GROUP_TYPE = 902,
    DIR_ITEM_TYPE = 903,
    UNKNOWN_TYPE = 950,  // no allocator
    SPEC_NAME = 990001,
    SPEC_VALUE = 990002,
    SPEC_ITEMS = 990003,
};

// Counts live objects of the test classes, to see leaks and destructions.
inline std::atomic<int> &live() {
    static std::atomic<int> n{0};
    return n;
}

inline bool key_is(Element *k, const string &name) {
    return k != nullptr && k->type() == CV_STRING &&
           strcmpx(static_cast<ElementString *>(k)->value().chars(), name.chars()) == 0;
}

// A keyed element: key is its name; the fast form is name and value.
class Item : public Context {
  public:
    CV_FIELDS(Item);
    Item() { ++live(); }
    explicit Item(const char *n, int v = 0) : name(n), value(v) { ++live(); }
    ~Item() override { --live(); }

    int sub_type() const override { return ITEM_TYPE; }
    Element *key() override { return Element::allocate_string(name); }
    int matches(Element *k) override { return key_is(k, name); }
    int enableRoute() override { return travel; }
    int routeFastPath(CvStream &s) override { return s.route(name) && s.route(value); }
    void contextReadLock(CvStream *) override { ++read_locks; }
    void contextUnLock(CvStream *) override { ++unlocks; }
    int refs() { return display_ref(); }

    string name;
    int value = 0;
    int travel = 1;
    int read_locks = 0;
    int unlocks = 0;
};

inline CV_FIELD_TABLE(Item, Context, CV_FIELD(Item, name, SPEC_NAME, "Name"),
                      CV_FIELD(Item, value, SPEC_VALUE, "Value"))

    // Another class with the same fields: a list of Item must refuse it.
    class Other : public Context {
  public:
    CV_FIELDS(Other);
    Other() { ++live(); }
    ~Other() override { --live(); }
    int sub_type() const override { return OTHER_TYPE; }
    int routeFastPath(CvStream &s) override { return s.route(name) && s.route(value); }
    string name;
    int value = 0;
};

inline CV_FIELD_TABLE(Other, Context, CV_FIELD(Other, name, SPEC_NAME, "Name"),
                      CV_FIELD(Other, value, SPEC_VALUE, "Value"))

    // An element holding a list of its own (nesting).
    class Group : public Context {
  public:
    CV_FIELDS(Group);
    Group() { ++live(); }
    explicit Group(const char *n) : name(n) { ++live(); }
    ~Group() override { --live(); }
    int sub_type() const override { return GROUP_TYPE; }
    Element *key() override { return Element::allocate_string(name); }
    int matches(Element *k) override { return key_is(k, name); }
    int routeFastPath(CvStream &s) override { return s.route(name) && items.routeFastPath(s); }
    string name;
    ContextList<Item> items;
};

inline CV_FIELD_TABLE(Group, Context, CV_FIELD(Group, name, SPEC_NAME, "Name"),
                      CV_FIELD(Group, items, SPEC_ITEMS, "Items"))

    // An item of the process's directory: locate() hands out the directory's
    // object with a reference for the caller, as the machine and cluster
    // directories do.
    class DirItem : public Item {
  public:
    DirItem() {}
    explicit DirItem(const char *n, int v = 0) : Item(n, v) {}
    int sub_type() const override { return DIR_ITEM_TYPE; }

    static std::map<std::string, DirItem *> &directory() {
        static std::map<std::string, DirItem *> d;
        return d;
    }
    static DirItem *locate(Element &key) {
        if (key.type() != CV_STRING) return nullptr;
        auto it = directory().find(static_cast<ElementString &>(key).value().chars());
        if (it == directory().end()) return nullptr;
        it->second->get_ref("DirItem::locate");
        return it->second;
    }
    // Adds an object to the directory, which holds one reference on it.
    static DirItem *add(const char *name, int v = 0) {
        DirItem *d = new DirItem(name, v);
        d->get_ref("directory");
        directory()[name] = d;
        return d;
    }
    static void clear_directory() {
        for (auto &e : directory()) e.second->rel_ref("directory");
        directory().clear();
    }
};

inline void register_types() {
    static bool done = [] {
        context_factory().add_context_allocator(ITEM_TYPE, []() -> Context * { return new Item(); });
        context_factory().add_context_allocator(OTHER_TYPE, []() -> Context * { return new Other(); });
        context_factory().add_context_allocator(GROUP_TYPE, []() -> Context * { return new Group(); });
        context_factory().add_context_allocator(DIR_ITEM_TYPE, []() -> Context * { return new DirItem(); });
        return true;
    }();
    (void)done;
}

// Expected XDR bytes.
struct Wire {
    std::string bytes;
    Wire &i(int32_t v) {
        uint32_t u = htonl(static_cast<uint32_t>(v));
        bytes.append(reinterpret_cast<const char *>(&u), 4);
        return *this;
    }
    Wire &text(const char *t) {
        const size_t n = strlen(t);
        i(static_cast<int32_t>(n));
        bytes.append(t, n);
        bytes.append((4 - n % 4) % 4, '\0');
        return *this;
    }
    Wire &int_elem(int v) { return i(CV_INTEGER).i(v); }
    Wire &str_elem(const char *t) { return i(CV_STRING).text(t); }
    Wire &item(int type, const char *name, int value) {  // tagged Item
        return i(CV_CONTEXT).i(type).i(SPEC_NAME).str_elem(name).i(SPEC_VALUE).int_elem(value).i(0);
    }
    Wire &fast_item(const char *name, int value) { return text(name).i(value); }
    Wire &add(const Wire &w) {
        bytes += w.bytes;
        return *this;
    }
};

inline std::string bytes_of(const CvMemStream &s) { return std::string(s.data() ? s.data() : "", s.size()); }

inline std::string hex(const std::string &b) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < b.size(); ++k) {
        if (k && k % 4 == 0) out += ' ';
        out += d[(b[k] >> 4) & 0xf];
        out += d[b[k] & 0xf];
    }
    return out;
}

// A stream set up as the list templates expect it: no overrides, a mode
// and a peer version.
inline void setup(CvStream &s, int mode, int peer = 0, int locate_ov = 2, int delete_ov = 2) {
    s.setUpdateMode(mode);
    s.set_peer_version(peer);
    s.setLocateElementsOverride(locate_ov);
    s.setDeleteElementsOverride(delete_ov);
}

// Names of a list, in order ("a,b").
template <class T>
std::string names(ContextList<T> &l) {
    std::string out;
    typename ContextList<T>::cursor_t c = nullptr;
    for (T *e = l.next(c); e != nullptr; e = l.next(c)) {
        if (!out.empty()) out += ",";
        out += e->name.chars();
    }
    return out;
}

}  // namespace listtest

#endif
