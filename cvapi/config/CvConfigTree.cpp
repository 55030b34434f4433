// Building and installing the process's configuration (see CvConfigTree.h).
#include "cvapi/config/CvConfigTree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigFile.h"
#include "cvapi/model/CvMClusterDirectory.h"

namespace {

// A new stanza with its first reference (the holder's: the tree, a class
// stanza for its sub-stanzas, or the registry).
CvStanza *make_stanza(const std::string &name, int type, int generation) {
    CvStanza *s = new CvStanza(string(name.c_str()), type, generation);
    s->get_ref("CvConfigTree");
    return s;
}

// The cast matters: tolower is undefined for negative values, which a plain char above 127 can be.
std::string lower(const std::string &s) {
    std::string r(s);
    for (char &c : r) c = char(tolower((unsigned char)c));
    return r;
}

// Names of other types keep their case, so "Batch" and "batch" are two classes while "Node1" and
// "node1" are one machine.
bool case_blind_type(int type) {
    return type == CV_MACHINE || type == CV_ADAPTER_STANZA || type == CV_CLUSTER_STANZA;
}

// Building and lookup must both take their keys from here, or a stanza stored under one spelling
// would not be found under another.
std::string stanza_key(const char *name, int type) {
    return case_blind_type(type) ? lower(name) : std::string(name);
}

// When the file cannot be examined, ok stays false and the rest stays zero, so two failed stamps
// compare equal and a file that appears or vanishes compares as different.
struct FileStamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
};

FileStamp stamp_of(const std::string &path) {
    FileStamp f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.ok = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    return f;
}

bool same_stamp(const FileStamp &a, const FileStamp &b) {
    // The inode shows a file replaced by a rename even when size and time agree, and the
    // nanoseconds show two edits of equal size within one second.
    return a.ok == b.ok && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// One reading of the files.
struct Snapshot {
    std::string config_path, admin_path, host;
    FileStamp config_stamp, admin_stamp;
    int generation = 0;
    // type -> key -> stanza (one reference each); names in file order.
    std::map<int, std::map<std::string, CvStanza *>> stanzas;
    // Holds the names as first spelled in the file, while the maps above are sorted by key and so
    // cannot give the file's order.
    std::map<int, std::vector<string>> order;
    CvCluster *cluster = nullptr;                         // never freed (see CvCluster.h)
    CvLocalSettings *local = nullptr;                     // never freed
    std::unordered_map<std::string, std::string> params;  // lower-case keyword -> substituted text

    Snapshot() = default;
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    // Drops only the references held by the maps, so a stanza that somebody else still references
    // outlives the snapshot. The cluster and the local settings are left alone: do_read deletes
    // them if they were never installed and retires them otherwise.
    ~Snapshot() {
        for (auto &t : stanzas)
            for (auto &kv : t.second) kv.second->rel_ref("CvConfigTree");
    }

    // Returns a borrowed pointer, good only while the snapshot is held; find_stanza takes a
    // reference before handing it out.
    CvStanza *find(const char *name, int type) const {
        auto t = stanzas.find(type);
        if (t == stanzas.end() || !name) return nullptr;
        auto it = t->second.find(stanza_key(name, type));
        if (it != t->second.end()) return it->second;
        if (type != CV_MACHINE) return nullptr;
        // A machine by its name without the domain, either way round (see
        // cv_same_host: an address names only its own machine).
        const string want(name);
        // Reached when the exact key is absent: "node1" finds a stanza "node1.site". If several
        // would match, the first in key order is taken, not the first in the file. "default" is
        // skipped because it is a set of fallback values and not a host.
        for (auto &kv : t->second)
            if (kv.first != "default" && cv_same_host(want, string(kv.first.c_str()))) return kv.second;
        return nullptr;
    }
};

// Installed configuration; swapped under g_mutex. Readings are serialized
// by g_read_mutex so that generations are handed out in order.
std::mutex g_mutex;
// Held for a whole reading, whereas g_mutex is held only for the swap or for copying the pointer,
// so lookups do not wait for files to be read.
std::mutex g_read_mutex;
// Held through pointers that are never destroyed: nothing here is torn down
// by static destructors while other threads may still look things up.
std::shared_ptr<Snapshot> &g_current = *new std::shared_ptr<Snapshot>;
// Atomic so that cluster() and local_settings() can answer without g_mutex. They need no reference
// count because what was once installed is never freed.
std::atomic<CvCluster *> g_cluster{nullptr};
std::atomic<const CvLocalSettings *> g_local{nullptr};

// Cluster records and local settings of replaced configurations: kept (and
// reachable) for the life of the process, see CvCluster.h.
std::vector<std::pair<CvCluster *, CvLocalSettings *>> *g_retired =
    new std::vector<std::pair<CvCluster *, CvLocalSettings *>>;

// Registered feature and pool entries: survive rereads.
std::mutex g_registry_mutex;
std::map<std::pair<int, std::string>, CvStanza *> &g_registry =
    *new std::map<std::pair<int, std::string>, CvStanza *>;

std::mutex g_hook_mutex;
std::vector<std::pair<CvConfigTree::ReconfigHook, void *>> &g_hooks =
    *new std::vector<std::pair<CvConfigTree::ReconfigHook, void *>>;

// The copy keeps the snapshot and its stanzas alive for the caller even if a reread replaces it
// meanwhile, so take it once and work from that copy.
std::shared_ptr<Snapshot> current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_current;
}

// "/etc/corv.conf" gives "/etc", "/corv.conf" gives "/" and a bare "corv.conf" gives ".".
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string local_host_name() {
    const char *named = getenv("CV_MACHINE_NAME");
    if (named && *named) return named;
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    // gethostname may leave a name that was cut short without its terminator.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// $(NAME) substitution over the global file's entries. NAME is looked up
// without regard to case among the file's keywords, then the table's
// global keywords (their defaults), then "host" (this machine's name).
// An unknown name or a loop is logged and replaced by nothing.
class Substituter {
  public:
    Substituter(const std::string &file, const std::vector<CvRawEntry> &entries, const std::string &host)
        : _file(file), _host(host) {
        // Keeps pointers into `entries`, so that vector must outlive this object and must not grow
        // or be reassigned afterwards.
        for (const CvRawEntry &e : entries) _entries[lower(e.name)] = &e;
    }

    // The name must already be in lower case, as the keys are.
    const CvRawEntry *entry(const std::string &lname) const {
        auto it = _entries.find(lname);
        return it == _entries.end() ? nullptr : it->second;
    }

    // Makes one pass from left to right. The inserted values are not scanned again, because
    // value_of has already expanded them through this method: with A = /var, "$(A)/log" becomes
    // "/var/log".
    std::string expand(const std::string &text, const char *where, int line) {
        if (text.find("$(") == std::string::npos) return text;
        std::string out;
        size_t i = 0;
        while (i < text.size()) {
            size_t open = text.find("$(", i);
            if (open == std::string::npos) {
                out.append(text, i, std::string::npos);
                break;
            }
            size_t close = text.find(')', open + 2);
            if (close == std::string::npos) {
                // A "$(" that is never closed is copied as it stands, with the rest of the text.
                out.append(text, i, std::string::npos);
                break;
            }
            out.append(text, i, open - i);
            out += value_of(text.substr(open + 2, close - open - 2), where, line);
            i = close + 1;
        }
        return out;
    }

  private:
    // Expands a name depth first and remembers the result. _active holds the names whose expansion
    // is under way, so meeting one of them again means a loop. With A = x$(B) and B = y$(A), and
    // nothing remembered yet, $(A) expands B, finds A active, takes "y" for B and yields "xy".
    std::string value_of(const std::string &name, const char *where, int line) {
        std::string key = lower(name);
        auto done = _done.find(key);
        if (done != _done.end()) return done->second;
        if (_active.count(key)) {
            dprintfx(D_ALWAYS, "%s, line %d: $(%s) refers to itself; it is replaced by nothing.\n", where,
                     line, name.c_str());
            // Nothing is remembered here: the outer expansion of the same name is still running
            // and will store its own result.
            return std::string();
        }
        std::string v;
        const CvRawEntry *e = entry(key);
        const CvKeywordInfo *row = e ? nullptr : cv_find_keyword(name.c_str(), CV_SC_GLOBAL);
        if (e || row) {
            _active.insert(key);
            // Problems inside a file entry are reported at that entry's own line. A table default
            // has no line, so the place of the reference is reported instead.
            v = e ? expand(e->value, _file.c_str(), e->line) : expand(row->dflt, where, line);
            _active.erase(key);
        } else if (key == "host") {
            v = _host;
        } else {
            dprintfx(D_ALWAYS, "%s, line %d: $(%s) is not defined; it is replaced by nothing.\n", where, line,
                     name.c_str());
        }
        // Undefined names are remembered as empty too, so each is logged once per reading and not
        // at every use.
        _done[key] = v;
        return v;
    }

    std::string _file;
    std::string _host;
    std::unordered_map<std::string, const CvRawEntry *> _entries;
    std::unordered_map<std::string, std::string> _done;
    std::set<std::string> _active;
};

// `instead`: what is used in its place ("the default \"60\"").
void log_bad_value(const char *file, int line, const char *text, const char *keyword, const char *where,
                   const string &why, const string &instead) {
    dprintfx(D_ALWAYS, "%s, line %d: \"%s\" is not a valid value for %s%s (%s); %s is used.\n", file, line,
             text, keyword, where, why.chars(), instead.chars());
}

string default_text(const char *dflt) {
    string s("the default \"");
    s += dflt;
    s += "\"";
    return s;
}

// Lets build() record a reason and return false in one statement; `why` may be null.
bool fail(string *why, const string &reason) {
    if (why) *why = reason;
    return false;
}

// Fills a stanza from its raw entries.
void fill_stanza(CvStanza *s, const CvRawStanza &raw, Substituter &subst, const char *file) {
    // Neither an unknown keyword nor a bad value makes the reading fail: the entry is logged and
    // skipped. The stanza's fallback must be linked before this runs, because the message for a
    // bad value tells from defaults() which value will apply instead.
    int scope = cv_scope_of_stanza_type(raw.type);
    for (const CvRawEntry &e : raw.entries) {
        // The search is limited to the scope of the stanza's type, so a keyword that belongs only
        // to another type is treated as unknown.
        const CvKeywordInfo *row = cv_find_keyword(e.name.c_str(), scope);
        if (!row) {
            dprintfx(D_ALWAYS, "%s, line %d: %s is not a keyword of %s stanzas; it is ignored.\n", file,
                     e.line, e.name.c_str(), cv_stanza_type_name(raw.type));
            continue;
        }
        std::string text = subst.expand(e.value, file, e.line);
        CvKwValue v;
        string why;
        if (!v.parse(*row, text.c_str(), &why)) {
            string where;
            where.sprintf(" in %s stanza %s", cv_stanza_type_name(raw.type), raw.name.c_str());
            // Left unset: the default stanza's value (or the table's) applies.
            log_bad_value(
                file, e.line, text.c_str(), row->name, where.chars(), why,
                s->defaults() ? string("the value of the \"default\" stanza") : default_text(row->dflt));
            continue;
        }
        s->set_value(row->id, v);
    }
}

// Builds a snapshot from the files; false with `why` when it cannot be
// complete.
bool build(Snapshot &snap, const std::string &config_path, const std::string &host, int generation,
           string *why) {
    snap.config_path = config_path;
    snap.host = host;
    snap.generation = generation;
    // Taken before the file is read, so that an edit made during the reading shows up in
    // files_changed() afterwards. The administration file's stamp is taken early for the same
    // reason.
    snap.config_stamp = stamp_of(config_path);

    std::vector<CvRawEntry> entries;
    string err;
    if (cv_read_global_file(config_path.c_str(), entries, &err) < 0) return fail(why, err);
    const char *file = config_path.c_str();

    // Later lines replace earlier ones.
    std::vector<CvRawEntry> last;
    {
        // Maps each lower-case name to its slot in `last`. A repeated keyword keeps its first
        // position but takes the later text and line: A=1, B=2, a=3 leaves a=3, B=2.
        std::unordered_map<std::string, size_t> at;
        for (CvRawEntry &e : entries) {
            std::string key = lower(e.name);
            auto it = at.find(key);
            if (it != at.end()) {
                last[it->second] = e;
            } else {
                at[key] = last.size();
                last.push_back(e);
            }
        }
    }
    // Made only now that `last` is complete, since it points into that vector.
    Substituter subst(config_path, last, host);

    CvCluster *cluster = new CvCluster;
    // Stored at once, so that do_read can delete the record if a later step fails.
    snap.cluster = cluster;
    for (const CvRawEntry &e : last) {
        // Each entry is kept here, known or not, valid or not. param() therefore returns the
        // file's text even where the typed value fell back on its default.
        snap.params[lower(e.name)] = subst.expand(e.value, file, e.line);
        // Names with a bracket, such as START_CLASS[name], are indexed forms that the table search
        // is not asked about.
        if (e.name.find('[') == std::string::npos && !cv_find_keyword(e.name.c_str(), CV_SC_GLOBAL))
            dprintfx(D_FULLDEBUG, "%s, line %d: %s is not a keyword of this system (kept for $(%s)).\n", file,
                     e.line, e.name.c_str(), e.name.c_str());
    }
    int count = 0;
    const CvKeywordInfo *table = cv_keyword_table(&count);
    // Walks the table and not the file, so that every global keyword ends up with a value, whether
    // given or defaulted.
    for (int k = 0; k < count; ++k) {
        const CvKeywordInfo &row = table[k];
        if (!(row.scope & CV_SC_GLOBAL)) continue;
        std::string dflt = subst.expand(row.dflt, file, 0);
        CvKwValue v;
        string bad;
        const CvRawEntry *e = subst.entry(lower(row.name));
        if (e) {
            const std::string &text = snap.params[lower(row.name)];
            if (v.parse(row, text.c_str(), &bad)) {
                // Only a value that parsed is marked as given; a bad one falls through to the
                // default below and is stored as not given.
                cluster->set_value(row.id, v, true);
                continue;
            }
            log_bad_value(file, e->line, text.c_str(), row.name, "", bad, default_text(dflt.c_str()));
        }
        // A default that does not parse is an error in the keyword table, not in the
        // administrator's file, so it does not take the ordinary failure path through `why`.
        if (!v.parse(row, dflt.c_str(), &bad))
            cvexcept("default \"%s\" of keyword %s does not parse: %s", dflt.c_str(), row.name, bad.chars());
        cluster->set_value(row.id, v, false);
    }

    // The administration file.
    std::string admin = cluster->get_string(KW_ADMIN_FILE);
    if (admin.empty()) return fail(why, string("ADMIN_FILE is not set in ") + file);
    // A relative name is taken from the global file's directory: "admin" named in /etc/corv.conf
    // means /etc/admin.
    if (admin[0] != '/') admin = dir_of(config_path) + "/" + admin;
    snap.admin_path = admin;
    snap.admin_stamp = stamp_of(admin);
    std::vector<CvRawStanza> raws;
    if (cv_read_admin_file(admin.c_str(), raws, &err) < 0) return fail(why, err);
    const char *afile = admin.c_str();

    // Pass 1: create the stanzas, merging repeated ones.
    std::vector<std::pair<CvStanza *, const CvRawStanza *>> filled;
    // A repeated stanza appears in `filled` once per occurrence with the same CvStanza, so its
    // keywords are merged in file order. `filled` points into `raws`, which must not change from
    // here on.
    for (const CvRawStanza &raw : raws) {
        auto &bytype = snap.stanzas[raw.type];
        std::string key = stanza_key(raw.name.c_str(), raw.type);
        CvStanza *s;
        auto it = bytype.find(key);
        if (it == bytype.end()) {
            s = make_stanza(raw.name, raw.type, generation);
            bytype[key] = s;
            snap.order[raw.type].push_back(string(raw.name.c_str()));
        } else {
            s = it->second;
            dprintfx(D_FULLDEBUG, "%s, line %d: %s stanza %s is given again; its keywords are added.\n",
                     afile, raw.line, cv_stanza_type_name(raw.type), raw.name.c_str());
        }
        filled.emplace_back(s, &raw);
    }
    // Every type falls back on its "default" stanza.
    for (auto &t : snap.stanzas) {
        auto d = t.second.find("default");
        if (d == t.second.end()) continue;
        // The default stanza is left out, or it would become its own fallback.
        for (auto &kv : t.second)
            if (kv.second != d->second) kv.second->set_defaults(d->second);
    }
    // Filling waits until the fallbacks are linked, which fill_stanza's messages depend on.
    for (auto &f : filled) fill_stanza(f.first, *f.second, subst, afile);

    // A missing default stanza of these types fails the whole reading. A default machine stanza is
    // not demanded, which is why the search for this host below may end with none.
    static const int required[] = {CV_CLASS_STANZA, CV_USER_STANZA, CV_GROUP_STANZA};
    for (int type : required) {
        if (!snap.find("default", type)) {
            string r;
            r.sprintf("%s has no \"default\" %s stanza", afile, cv_stanza_type_name(type));
            return fail(why, r);
        }
    }

    // Class sub-stanzas: each class has a "default" one (made empty when the
    // file gives none); it falls back on the "default" class's "default"
    // sub-stanza, and the class's other sub-stanzas fall back on it.
    CvStanza *default_class = snap.find("default", CV_CLASS_STANZA);
    auto make_subs = [&](CvStanza *cls) {
        std::map<std::string, CvStanza *> subs;
        std::vector<std::string> sub_order;
        std::vector<std::pair<CvStanza *, const CvRawStanza *>> raws_of;
        // Visits each occurrence of the class, so the sub-stanzas of a class that is given twice
        // are gathered together.
        for (auto &f : filled) {
            if (f.first != cls) continue;
            for (const CvRawStanza &rs : f.second->subs) {
                // A reference to the map's slot, which is null the first time a name is seen;
                // assigning through it stores the new stanza. Sub-stanza names are compared
                // exactly.
                CvStanza *&sub = subs[rs.name];
                if (!sub) {
                    sub = make_stanza(rs.name, CV_CLASS_USER_STANZA, generation);
                    sub_order.push_back(rs.name);
                }
                raws_of.emplace_back(sub, &rs);
            }
        }
        if (!subs.count("default")) {
            subs["default"] = make_stanza("default", CV_CLASS_USER_STANZA, generation);
            sub_order.push_back("default");
        }
        CvStanza *dsub = subs["default"];
        if (cls != default_class) {
            // find_substanza hands back a reference of its own, which is released once the
            // fallback is set. It needs the default class's sub-stanzas to be in place already, so
            // that class must go through make_subs first.
            CvStanza *outer = default_class->find_substanza("default", CV_CLASS_USER_STANZA);
            dsub->set_defaults(outer);
            if (outer) outer->rel_ref("CvConfigTree::build");
        }
        for (const std::string &n : sub_order) {
            if (subs[n] != dsub) subs[n]->set_defaults(dsub);
            // The reference from make_stanza becomes the class's own, so it is not released here.
            cls->add_substanza(subs[n]);
        }
        // As with the stanzas themselves, values go in only after the fallbacks are linked.
        for (auto &r : raws_of) fill_stanza(r.first, *r.second, subst, afile);
    };
    make_subs(default_class);  // first, so that the others can fall back on it
    for (auto &kv : snap.stanzas[CV_CLASS_STANZA])
        if (kv.second != default_class) make_subs(kv.second);

    // Cluster-wide lists.
    for (const string &n : snap.order[CV_MACHINE]) {
        if (n == "default") continue;
        CvStanza *m = snap.find(n.chars(), CV_MACHINE);
        cluster->add_machine(n, m ? m->get_int(KW_CENTRAL_MANAGER) : 0);
    }
    for (const string &n : snap.order[CV_CLUSTER_STANZA]) {
        // The default stanza only supplies values to the others and is not a cluster itself.
        if (n == "default") continue;
        CvStanza *c = snap.find(n.chars(), CV_CLUSTER_STANZA);
        CvMClusterUsage u;
        u.name = n;
        if (c) {
            u.local = c->get_bool(KW_LOCAL);
            u.main = c->get_bool(KW_MAIN_SCALE_ACROSS_CLUSTER);
            u.scale_across = c->get_bool(KW_ALLOW_SCALE_ACROSS_JOBS);
            u.inbound_hosts = c->get_list(KW_INBOUND_HOSTS);
            u.outbound_hosts = c->get_list(KW_OUTBOUND_HOSTS);
            u.inbound_schedd_port = c->get_int(KW_INBOUND_SCHEDD_PORT);
            u.central_managers = c->get_list(KW_CLUSTER_CENTRAL_MANAGERS);
            u.cm_port = c->get_int(KW_CLUSTER_CM_PORT);
            u.security = c->get_string(KW_MULTICLUSTER_SECURITY);
            u.ssl_cipher_list = c->get_string(KW_SSL_CIPHER_LIST);
            u.secure_schedd_port = c->get_int(KW_SECURE_SCHEDD_PORT);
            u.secure_cm_port = c->get_int(KW_SECURE_CM_PORT);
            u.include_users = c->get_list(KW_INCLUDE_USERS);
            u.exclude_users = c->get_list(KW_EXCLUDE_USERS);
            u.include_groups = c->get_list(KW_INCLUDE_GROUPS);
            u.exclude_groups = c->get_list(KW_EXCLUDE_GROUPS);
            u.include_classes = c->get_list(KW_INCLUDE_CLASSES);
            u.exclude_classes = c->get_list(KW_EXCLUDE_CLASSES);
        }
        cluster->add_cluster(u);
    }
    // The switch networks (fabrics) of the cluster: the network ids of the
    // adapter stanzas that give a switch adapter its windows, each once.
    std::vector<uint64_t> networks;
    for (const string &n : snap.order[CV_ADAPTER_STANZA]) {
        CvStanza *a = n == "default" ? nullptr : snap.find(n.chars(), CV_ADAPTER_STANZA);
        // An adapter without windows contributes no network. Ids that do repeat are added once, at
        // their first place: 7, 9, 7 gives 7, 9.
        if (a == nullptr || a->get_int(KW_ADAPTER_WINDOWS) <= 0) continue;
        const uint64_t id = static_cast<uint64_t>(a->get_int64(KW_NETWORK_ID));
        if (std::find(networks.begin(), networks.end(), id) != networks.end()) continue;
        networks.push_back(id);
        cluster->add_network_id(id);
    }
    // Must follow the set_value and add_ calls above, since it takes the priority expressions and
    // orders the central managers from what they stored.
    cluster->finish();

    // A host without a stanza of its own runs on the default machine stanza, and `me` is null when
    // there is none either. This comes last because the settings are built from the finished
    // cluster record.
    CvStanza *me = snap.find(host.c_str(), CV_MACHINE);
    if (!me) me = snap.find("default", CV_MACHINE);
    snap.local = new CvLocalSettings(host.c_str(), cluster, me);
    return true;
}

// Whether `snap`, built to replace `keep` (the configuration in force, on
// a reread), may: one that names no central manager where the one in
// force named one is refused, since every daemon and command would lose
// the cluster's negotiator until the file is mended, and the negotiator
// would stop.
bool may_replace(const Snapshot &snap, const Snapshot *keep, string &reason) {
    // Only the step from some central manager to none is refused. A first reading has no `keep`
    // and passes, and so does a reread when the configuration in force names none either.
    if (!keep || !keep->cluster || keep->cluster->central_managers().empty() ||
        !snap.cluster->central_managers().empty())
        return true;
    reason = string("the administration file ") + snap.admin_path.c_str() +
             " names no central manager (no machine stanza has central_manager = true); the configuration in "
             "force, with the central manager " +
             keep->cluster->central_managers()[0] + ", is kept";
    return false;
}

int do_read(const std::string &path, const std::string &host, string *why, int quiet = 0,
            const Snapshot *keep = nullptr, bool install = true) {
    // Held until the hooks have returned, so a second reading cannot install anything between this
    // one's swap and its notifications.
    std::lock_guard<std::mutex> serial(g_read_mutex);
    // The number the stanzas are built with. The counter itself moves only when the configuration
    // is about to be installed, so a failed or trial reading uses up no generation.
    int next = CvConfig::global_config_count() + 1;
    auto snap = std::make_shared<Snapshot>();
    string reason;
    // The order matters: may_replace uses the cluster record, which is certain to exist only after
    // a complete build.
    const bool built = build(*snap, path, host, next, &reason) && may_replace(*snap, keep, reason);
    if (!built || !install) {
        // A trial that passed is thrown away: the counter, the installed configuration and the
        // hooks are untouched, and the stanzas go with `snap`.
        if (built) {
            delete snap->local;
            delete snap->cluster;
            return 0;
        }
        // `quiet` silences only this line; messages about single keywords are logged during the
        // build either way.
        if (!quiet) dprintfx(D_ALWAYS, "The configuration was not read: %s.\n", reason.chars());
        if (why) *why = reason;
        // Never published: these go now (the settings first, they hold a stanza).
        delete snap->local;
        delete snap->cluster;
        return -1;
    }
    // The new generation first: when readers see the new stanzas they are
    // current, and the old ones no longer are.
    int gen = CvConfig::next_config_count();
    // The counter can have been moved by someone else during the build. The stanzas and their
    // sub-stanzas are then restamped, which must happen before the swap, while no other thread can
    // see them.
    if (gen != next) {
        for (auto &t : snap->stanzas)
            for (auto &kv : t.second) {
                kv.second->set_generation(gen);
                for (CvStanza *sub : kv.second->substanzas()) sub->set_generation(gen);
            }
    }
    std::shared_ptr<Snapshot> old;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        old = g_current;
        // The replaced records are parked and not freed, because callers hold them as plain
        // pointers without a reference.
        if (old) g_retired->emplace_back(old->cluster, old->local);
        g_current = snap;
        CvConfigTree::this_cluster = snap->cluster;
        g_cluster.store(snap->cluster);
        g_local.store(snap->local);
    }
    dprintfx(D_FULLDEBUG, "Configuration %d read from %s and %s.\n", gen, snap->config_path.c_str(),
             snap->admin_path.c_str());
    // Done after g_mutex is released, so that stanzas are not destroyed under it. On a reread the
    // caller's own copy keeps the old snapshot until this function returns.
    old.reset();  // the old stanzas go when their last holder lets go
    // Runs before the hooks, so that they find the cluster directory already rebuilt from the new
    // configuration.
    CvMClusterDirectory::rebuild(snap->cluster);

    std::vector<std::pair<CvConfigTree::ReconfigHook, void *>> hooks;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        // Copied so that a hook may register another one without blocking on g_hook_mutex; the new
        // one is first called at the next reading.
        hooks = g_hooks;
    }
    // Hooks run on the reading thread with g_read_mutex still held, so a hook must not call read,
    // reread or check_reread. Lookups are fine, since g_mutex is free, and they already see the
    // new configuration.
    for (auto &h : hooks) h.first(h.second);
    return 0;
}

}  // namespace

// Null until the first successful reading, then set together with g_cluster to the same record.
CvCluster *CvConfigTree::this_cluster = nullptr;
int CvConfigTree::categories[8] = {0, 0, 0, 0, 0, 0, 0, 0};

namespace {

CvConfig *add_stanza_hook(const string &name, int type) {
    return CvConfigTree::add_stanza(name.chars(), type);
}

}  // namespace

// Unlike reread, this passes no configuration to compare with, so files that name no central
// manager are accepted even when one is already installed. An empty `host_name` counts as none and
// the local name is used.
int CvConfigTree::read(const char *path, string *why, const char *host_name, int quiet) {
    // Machines register their features and pools through CvConfig.
    CvConfig::_addStanzaFcn = add_stanza_hook;
    if (!path || !*path) {
        if (why) *why = "no configuration file named";
        if (!quiet) dprintfx(D_ALWAYS, "The configuration was not read: no configuration file named.\n");
        return -1;
    }
    return do_read(path, host_name && *host_name ? std::string(host_name) : local_host_name(), why, quiet);
}

int CvConfigTree::reread(string *why) {
    std::shared_ptr<Snapshot> cur = current();
    if (!cur) {
        if (why) *why = "no configuration has been read";
        return -1;
    }
    // Uses the path and host of the first reading again. `cur` stays in scope throughout the call,
    // which keeps the pointer passed as `keep` valid.
    return do_read(cur->config_path, cur->host, why, 0, cur.get());
}

// Puts the files through the same build and central manager test as reread but installs nothing. 0
// means they would be accepted as they are now.
int CvConfigTree::check_reread(string *why) {
    std::shared_ptr<Snapshot> cur = current();
    if (!cur) {
        if (why) *why = "no configuration has been read";
        return -1;
    }
    return do_read(cur->config_path, cur->host, why, 1, cur.get(), false);
}

int CvConfigTree::is_configured() { return current() != nullptr; }

const char *CvConfigTree::default_config_path() {
    const char *env = getenv("CORV_CONFIG");
    return env && *env ? env : "/etc/corv.conf";
}

string CvConfigTree::config_file() {
    auto cur = current();
    return cur ? string(cur->config_path.c_str()) : string();
}

string CvConfigTree::admin_file() {
    auto cur = current();
    return cur ? string(cur->admin_path.c_str()) : string();
}

// Compares with the stamps of the installed configuration. A failed reread does not update those,
// so the answer stays 1 while the files differ from what was last installed.
int CvConfigTree::files_changed() {
    auto cur = current();
    if (!cur) return 0;
    return !same_stamp(cur->config_stamp, stamp_of(cur->config_path)) ||
           !same_stamp(cur->admin_stamp, stamp_of(cur->admin_path));
}

// Features and pools come from the registry by exact name, other types from the current snapshot.
// A stanza is returned with a reference that the caller must release.
CvStanza *CvConfigTree::find_stanza(const char *name, int type) {
    if (!name) return nullptr;
    if (type == CV_FEATURE_LIST || type == CV_POOL_LIST) {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        auto it = g_registry.find(std::make_pair(type, std::string(name)));
        if (it == g_registry.end()) return nullptr;
        it->second->get_ref("CvConfigTree::find_stanza");
        return it->second;
    }
    auto cur = current();
    if (!cur) return nullptr;
    CvStanza *s = cur->find(name, type);
    // Taken while `cur` still holds the snapshot; otherwise a reread could free the stanza between
    // the search and this line.
    if (s) s->get_ref("CvConfigTree::find_stanza");
    return s;
}

// Null only when there is no default stanza of the type either; the result is referenced as in
// find_stanza.
CvStanza *CvConfigTree::get_stanza(const char *name, int type) {
    CvStanza *s = find_stanza(name, type);
    return s ? s : find_stanza("default", type);
}

// Returns a copy, with "default" included if the file has it, so callers that want real machines
// or classes must skip that name.
std::vector<string> CvConfigTree::stanza_names(int type) {
    auto cur = current();
    if (!cur) return {};
    auto it = cur->order.find(type);
    return it == cur->order.end() ? std::vector<string>() : it->second;
}

CvStanza *CvConfigTree::add_stanza(const char *name, int type) {
    if (!name || (type != CV_FEATURE_LIST && type != CV_POOL_LIST)) return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // Binds to the map's slot, which is created as null for a new name. The first call leaves two
    // references, the registry's and the caller's, and each later call adds one more for its
    // caller.
    CvStanza *&s = g_registry[std::make_pair(type, std::string(name))];
    if (!s) s = make_stanza(name, type, CvConfig::global_config_count());  // the registry's reference
    s->get_ref("CvConfigTree::add_stanza");
    return s;
}

CvCluster *CvConfigTree::cluster() { return g_cluster.load(); }

const CvLocalSettings *CvConfigTree::local_settings() { return g_local.load(); }

// Returns a fresh copy that the caller frees with delete[]. Null means that the file does not give
// the keyword, even if the table has a default for it.
char *CvConfigTree::param(const char *keyword) {
    if (!keyword) return nullptr;
    auto cur = current();
    if (!cur) return nullptr;
    auto it = cur->params.find(lower(keyword));
    return it == cur->params.end() ? nullptr : strdupx(it->second.c_str());
}

int CvConfigTree::param_has_value_ic(const char *keyword, const char *value) {
    char *v = param(keyword);
    // A keyword absent from the file never matches, not even against its default value.
    int same = v && value && strcasecmp(v, value) == 0;
    delete[] v;
    return same;
}

int CvConfigTree::global_config_count() { return CvConfig::global_config_count(); }

// Hooks are called in the order they were added, once per registration. They are not removed
// again, so `arg` must stay valid for the life of the process.
void CvConfigTree::add_reconfig_hook(ReconfigHook fn, void *arg) {
    if (!fn) return;
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hooks.emplace_back(fn, arg);
}
