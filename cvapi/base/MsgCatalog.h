// The message catalog "corv.cat": user-visible texts by (set, number).
//
// The catalog is a binary message catalog made by gencat(1) and read with
// catopen(3)/catgets(3). The build makes "corv.cat" from the (set, number,
// default text) of every catalog message in the sources
// (scripts/gen-catalog), so that the shipped catalog holds exactly the
// defaults; a site may replace it with its own translation.
//
// The process has one catalog (MsgCatalog::process()). It is found through
// the environment variable CV_CATALOG: a file path, or a directory that holds
// "corv.cat"; without it, in lib/ of the program's installation (beside the
// bin/ directory that holds the program). Without a catalog every message
// uses its default text.
//
// A catalog text is a format that receives the caller's arguments, so it is
// used only when its conversions fit the call's default text (same argument
// positions and kinds, no %n); otherwise the default text is used. A bad
// catalog can therefore never make a message read arguments it was not given.
//
// Thread safety: lookups take no lock (catgets is thread-safe). A (re)load
// publishes a new descriptor; older descriptors are never closed, so a text
// answered by lookup stays valid for the life of the process.
#ifndef CVAPI_BASE_MSGCATALOG_H
#define CVAPI_BASE_MSGCATALOG_H

#include "cvapi/base/cvstring.h"

#include <atomic>
#include <nl_types.h>
#include <mutex>

class MsgCatalog {
  public:
    // The process catalog; its first use tries CV_CATALOG.
    static MsgCatalog &process();

    // Opens a catalog file made by gencat, replacing the current one. 0 on
    // success, -1 when it cannot be opened (the current catalog stays).
    int load(const char *path);
    // Forgets every text (defaults are used from now on).
    void unload();
    // Resolves a catalog name: a name with a '/' is a path; otherwise
    // CV_CATALOG (a file, or a directory holding `name`), else `name` in
    // ../lib of the program's directory. Empty when no readable file is
    // found.
    static string locate(const char *name);

    // The catalog text, or null when the catalog has none.
    const char *lookup(int set, int number) const;
    // The text to format a catalog message with: the catalog's when it has
    // one that fits `default_text` (see above), else `default_text`.
    const char *text(int set, int number, const char *default_text) const;
    bool loaded() const;
    // Names the texts lookup answers now: it changes with every load and
    // unload (a text kept with it stays right while the key is the same).
    const void *texts_key() const {
        if (!_auto_done.load(std::memory_order_acquire)) auto_load();
        return _table.load(std::memory_order_acquire);
    }
    // The open catalog's descriptor, (nl_catd)-1 when none is open.
    nl_catd descriptor() const;

    // 1 when `candidate` may stand in for `reference` as a format for the
    // same arguments.
    static int formats_compatible(const char *candidate, const char *reference);

  private:
    struct Table;
    MsgCatalog() = default;
    void publish(Table *t);
    void auto_load() const;

    std::atomic<Table *> _table{nullptr};
    mutable std::once_flag _auto_once;
    // Set once the first look for the catalog is over: every later message
    // skips the once-call.
    mutable std::atomic<bool> _auto_done{false};
    std::mutex _load_mutex;  // serialises loads; lookups never take it
};

#endif
