// BTreeManager<T, K>: an ordered tree of shared objects with a lock, a search
// path of its own and reference counting, so that an element found in the
// tree stays alive while the finder uses it.
//
// T is the element type (get_ref/rel_ref with a caller tag), K the key
// type: T itself for trees ordered by a comparison of elements, `string`
// for trees keyed by an identifier, `char` (a C string) for the class
// records. The comparator cmp(element, key) answers negative, zero or
// positive as the element sorts before, with or after the key; zero means
// the element is the one sought, and a tree never holds two elements that
// compare equal (insertion happens only where a search missed).
//
// ---- References -------------------------------------------------------------
// The tree holds one counted reference on each element (null tag), taken by
// enqueue and dropped by dequeue; it never destroys elements (destroying the
// manager leaves them and their references to their other owners). An
// element returned by find, find_r, do_find or do_get carries one reference
// for the caller, who drops it (rel_ref) when done.
// Trees keyed by `char` (the class records) count no references at all:
// neither membership nor finding touches the counts. Another element type
// can choose the same by specialising BTreeManagerTraits.
//
// ---- Locking ----------------------------------------------------------------
// Every operation has a locked form and an unlocked one (do_...), and a form
// on the manager's own path and one on a path the caller brings. The own
// path is shared state of the manager, so every locked form on it takes the
// lock exclusively, even a lookup: find(key), enqueue, dequeue, scan(fn..).
// Locked forms on a caller's path take it shared: find(path, key), find_r,
// scan(path, fn..). A caller that works on its own path under the shared
// lock must not insert or remove: changes go through the exclusive forms.
// The do_ forms take nothing: their callers hold lock() (exclusive or
// shared, tracing it under the tree's name with CV_WRITE_LOCK/CV_READ_LOCK)
// or a wider daemon lock that serialises the tree. The manager's own lock
// operations are not traced, except find_r on a manager given a lock name
// ("%s: Attempting to acquire read lock for <name>\n", then "%s: Acquired,
// and released read lock for <name>\n", under D_LOCKING).
//
// ---- Lookups that must hit (do_get) ----------------------------------------
// A hit is returned as by do_find. A miss in a tree keyed by `char` makes a
// new element from the name (`new T(char *name)`, no reference) and inserts
// it at the path; in every other tree a miss is a fatal internal error that
// ends the process ("Invalid use of get function for <type> <key>"). Use
// do_get only where the element is known to be there (never on a key a peer
// sent: use do_find and handle the null).
//
// ---- Walks ----------------------------------------------------------------
// scan visits every element in key order and calls fn(element, a, b); fn
// must not insert or remove. With a null fn each element is logged
// (D_ALWAYS) by the element type's `void cv_btree_scan_log(T *)` when one is
// declared (the step, class and machine types give their own lines), else
// by its address. Callers that walk the tree themselves use path() or a
// BTreePath of their own with locate_first/locate_next; what they read
// carries no extra reference.
#ifndef COMMON_BTREEMANAGER_H
#define COMMON_BTREEMANAGER_H

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/BTreePath.h"
#include "common/SimpleVector.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/threads/Semaphore.h"

// Reference and do_get policy of a tree; specialise for other rules.
template <class T, class K>
struct BTreeManagerTraits {
    static const bool counts_references = true;
    static const bool creates_missing = false;  // do_get miss: fatal
};
// Trees keyed by a C string: the class records.
template <class T>
struct BTreeManagerTraits<T, char> {
    static const bool counts_references = false;
    static const bool creates_missing = true;  // do_get miss: new T(name)
};

namespace cv_btree {

template <class T, class = void>
struct has_scan_log : std::false_type {};
template <class T>
struct has_scan_log<T, std::void_t<decltype(cv_btree_scan_log(std::declval<T *>()))>> : std::true_type {};

// Name of a type for the fatal messages ("cmJob").
template <class T>
string type_name() {
    int status = 0;
    char *d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    string out(status == 0 && d != nullptr ? d : typeid(T).name());
    free(d);
    return out;
}

inline string key_text(const string *k) { return k != nullptr ? *k : string(""); }
inline string key_text(const char *k) { return string(k); }
inline string key_text(char *k) { return string(k); }
template <class K>
string key_text(const K *k) {
    string out;
    out.sprintf("%p", static_cast<const void *>(k));
    return out;
}

}  // namespace cv_btree

template <class T, class K>
class BTreeManager {
  public:
    typedef int (*Compare)(void *element, void *key);
    typedef BT_Path::Path Path;  // SimpleVector<BT_Path::PList>
    typedef void (*ScanFn)(T *, void *, void *);
    typedef BTreeManagerTraits<T, K> Traits;

    // An empty manager over an empty tree ordered by cmp. lock_name, when
    // given, names the lock in find_r's traces (it must outlive the
    // manager; a literal).
    explicit BTreeManager(Compare cmp, const char *lock_name = nullptr)
        : _lock(1, 0), _path(&_tree), _lock2(1, 0), _tree(cmp, 64, 32), _name(lock_name) {}
    // Frees the tree's nodes, the second lock, the own path and the lock;
    // the elements and their references are left as they are.
    ~BTreeManager() {}
    BTreeManager(const BTreeManager &) = delete;
    BTreeManager &operator=(const BTreeManager &) = delete;

    // The manager's lock, for callers of the do_ forms.
    Semaphore &lock() { return _lock; }
    // The manager's own path (guarded by lock(), exclusive).
    BTreePath &path() { return _path; }
    BTree &tree() { return _tree; }
    int count() const { return _tree.count(); }

    // ---- find ---------------------------------------------------------------
    T *find(K *key) {
        _lock.p();
        T *e = do_find(key);
        _lock.v();
        return e;
    }
    T *find(Path &path, K *key) {
        _lock.pr();
        T *e = do_find(path, key);
        _lock.v();
        return e;
    }
    // Shared lock and a path made for this call: any number of readers at
    // once.
    T *find_r(K *key) {
        const bool traced = _name != nullptr && dprintf_flag_is_set(D_LOCKING);
        if (traced)
            dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for %s\n", __PRETTY_FUNCTION__, _name);
        Path path(0, 5);
        _lock.pr();
        T *e = do_find(path, key);
        _lock.v();
        if (traced)
            dprintfx(D_LOCKING, "%s: Acquired, and released read lock for %s\n", __PRETTY_FUNCTION__, _name);
        return e;
    }
    T *do_find(K *key) { return do_find(_path.path(), key); }
    T *do_find(Path &path, K *key) {
        T *e = static_cast<T *>(_path.locate_value(path, const_cast<void *>(static_cast<const void *>(key))));
        if constexpr (Traits::counts_references) {
            if (e != nullptr) e->get_ref(nullptr);
        }
        return e;
    }

    // ---- enqueue ------------------------------------------------------------
    // 1 when inserted (the tree takes a reference); 0 when an element with
    // that key is already there (nothing changes). A null key searches with
    // the element itself (trees keyed by T only; elsewhere it answers 0).
    int enqueue(T *element, K *key = nullptr) {
        _lock.p();
        const int rc = do_enqueue(element, key);
        _lock.v();
        return rc;
    }
    int do_enqueue(T *element, K *key = nullptr) { return do_enqueue(_path.path(), element, key); }
    int do_enqueue(Path &path, T *element, K *key = nullptr) {
        if (element == nullptr) return 0;
        void *k;
        if (key != nullptr) {
            k = const_cast<void *>(static_cast<const void *>(key));
        } else if constexpr (std::is_same<K, T>::value) {
            k = element;
        } else {
            return 0;
        }
        if (_path.locate_value(path, k) != nullptr) return 0;
        if (!_path.insert_element(path, element)) return 0;
        if constexpr (Traits::counts_references) element->get_ref(nullptr);
        return 1;
    }

    // ---- dequeue ------------------------------------------------------------
    // 1 when the key was there (the tree's reference is dropped), else 0.
    int dequeue(K *key) {
        _lock.p();
        const int rc = do_dequeue(key);
        _lock.v();
        return rc;
    }
    int do_dequeue(K *key) { return do_dequeue(_path.path(), key); }
    int do_dequeue(Path &path, K *key) {
        T *e = static_cast<T *>(_path.locate_value(path, const_cast<void *>(static_cast<const void *>(key))));
        if (e == nullptr) return 0;
        if (!_path.delete_element(path)) return 0;
        if constexpr (Traits::counts_references) e->rel_ref(nullptr);
        return 1;
    }

    // ---- scan ---------------------------------------------------------------
    int scan(ScanFn fn, void *a = nullptr, void *b = nullptr) { return scan_own(fn, a, b); }
    template <class R>
    int scan(R (*fn)(T *, void *, void *), void *a = nullptr, void *b = nullptr) {
        return scan_own(fn, a, b);
    }
    int scan(Path &path, ScanFn fn, void *a = nullptr, void *b = nullptr) {
        return scan_path(path, fn, a, b);
    }
    template <class R>
    int scan(Path &path, R (*fn)(T *, void *, void *), void *a = nullptr, void *b = nullptr) {
        return scan_path(path, fn, a, b);
    }
    int do_scan(ScanFn fn, void *a = nullptr, void *b = nullptr) { return walk(_path.path(), fn, a, b); }
    template <class R>
    int do_scan(R (*fn)(T *, void *, void *), void *a = nullptr, void *b = nullptr) {
        return walk(_path.path(), fn, a, b);
    }
    int do_scan(Path &path, ScanFn fn, void *a = nullptr, void *b = nullptr) { return walk(path, fn, a, b); }
    template <class R>
    int do_scan(Path &path, R (*fn)(T *, void *, void *), void *a = nullptr, void *b = nullptr) {
        return walk(path, fn, a, b);
    }

    // ---- do_get -------------------------------------------------------------
    T *do_get(K *key) { return do_get(_path.path(), key); }
    T *do_get(Path &path, K *key) {
        T *e = static_cast<T *>(_path.locate_value(path, const_cast<void *>(static_cast<const void *>(key))));
        if (e != nullptr) {
            if constexpr (Traits::counts_references) e->get_ref(nullptr);
            return e;
        }
        if constexpr (Traits::creates_missing) {
            T *made = new (std::nothrow) T(key);
            if (made == nullptr) {
                string msg;
                msg.sprintf("No storage for creation of %s %s", cv_btree::type_name<T>().chars(),
                            cv_btree::key_text(key).chars());
                cvexcept("%s, file %s, line %d\n", msg.chars(), __FILE__, __LINE__);
            }
            _path.insert_element(path, made);
            if constexpr (Traits::counts_references) {
                made->get_ref(nullptr);  // the tree's
                made->get_ref(nullptr);  // the caller's, as for a hit
            }
            return made;
        } else {
            string msg;
            msg.sprintf("Invalid use of get function for %s %s", cv_btree::type_name<T>().chars(),
                        cv_btree::key_text(key).chars());
            dprintfx(D_ALWAYS, "%s.\n", msg.chars());
            kill(getpid(), SIGBUS);
            cvexcept("%s, file %s, line %d\n", msg.chars(), __FILE__, __LINE__);
        }
    }

  private:
    template <class F>
    int scan_own(F fn, void *a, void *b) {
        _lock.p();
        const int rc = walk(_path.path(), fn, a, b);
        _lock.v();
        return rc;
    }
    template <class F>
    int scan_path(Path &path, F fn, void *a, void *b) {
        _lock.pr();
        const int rc = walk(path, fn, a, b);
        _lock.v();
        return rc;
    }
    template <class F>
    int walk(Path &path, F fn, void *a, void *b) {
        for (void *v = _path.locate_first(path); v != nullptr; v = _path.locate_next(path)) {
            T *e = static_cast<T *>(v);
            if (fn != nullptr)
                fn(e, a, b);
            else
                log_element(e);
        }
        return 1;
    }
    static void log_element(T *e) {
        if constexpr (cv_btree::has_scan_log<T>::value)
            cv_btree_scan_log(e);
        else
            dprintfx(D_ALWAYS, "\t\t%p\n", static_cast<void *>(e));
    }

    Semaphore _lock;
    BTreePath _path;
    Semaphore _lock2;
    BTree _tree;
    const char *_name;
};

#endif
