// Command-line lists (see CmdArgs.h).
#include "commands/lib/CmdArgs.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

// A growing null-terminated array of malloc'd texts.
class NameArray {
  public:
    // No storage exists until init() succeeds; destruction before that is harmless because
    // FreeNames accepts null.
    NameArray() : _v(nullptr), _n(0), _cap(0) {}
    ~NameArray() { FreeNames(_v); }
    bool init() {
        // The extra slot is the terminator. calloc clears all 129 slots, so the array is
        // null-terminated after each add without one being written.
        _v = static_cast<char **>(calloc(CMD_LIST_FIRST + 1, sizeof(char *)));
        _cap = CMD_LIST_FIRST;
        return _v != nullptr;
    }
    // Room for one more name (grows when full).
    bool reserve() {
        if (_n < _cap) return true;
        char **bigger =
            static_cast<char **>(realloc(_v, (size_t)(_cap + CMD_LIST_GROWTH + 1) * sizeof(char *)));
        if (!bigger) return false;
        // The old block had _cap + 1 slots and its last one is still null, so clearing starts
        // behind it. Growing from 128 to 160 names clears slots 129 to 160, and slot 128 takes the
        // next name.
        memset(bigger + _cap + 1, 0, CMD_LIST_GROWTH * sizeof(char *));
        _v = bigger;
        _cap += CMD_LIST_GROWTH;
        return true;
    }
    bool add(const char *text) {
        if (!reserve()) return false;
        char *copy = strdup(text);
        if (!copy) return false;
        _v[_n++] = copy;
        return true;
    }
    int count() const { return _n; }
    // Passes ownership to the caller; the null left behind keeps the destructor from freeing the
    // array as well.
    char **release() {
        char **v = _v;
        _v = nullptr;
        return v;
    }

  private:
    char **_v;
    int _n;
    int _cap;
};

void print_no_memory() { dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", cmdName); }

// Tests from the outside in, so a null cursor, a null list and the closing null word all count as
// the end.
bool at_end(char ***cursor) { return !cursor || !*cursor || !**cursor; }

// The words up to the first option word; qualify: adjustHostName.
char **collect(char ***cursor, int qualify, int *count) {
    if (count) *count = 0;
    if (at_end(cursor)) return nullptr;
    NameArray names;
    if (!names.init()) {
        print_no_memory();
        return nullptr;
    }
    // The null pointers were ruled out by at_end, so the cursor can be dereferenced directly. It
    // is the caller's own cursor and ends on the option word or the closing null.
    for (; **cursor && (**cursor)[0] != '-'; ++*cursor) {
        string word(**cursor);
        if (qualify) adjustHostName(word);
        if (!names.add(word.chars())) {
            print_no_memory();
            // The destructor of names frees the copies made so far; *count is still 0 and the
            // cursor stays on the word that was not stored.
            return nullptr;
        }
    }
    if (count) *count = names.count();
    return names.release();
}

// PROC_ID array with the same growth as the name arrays.
class ProcArray {
  public:
    ProcArray() : _v(nullptr), _n(0), _cap(0) {}
    ~ProcArray() { FreeProcs(_v); }
    bool init() {
        _v = static_cast<PROC_ID *>(calloc(CMD_LIST_FIRST + 1, sizeof(PROC_ID)));
        _cap = CMD_LIST_FIRST;
        return _v != nullptr;
    }
    // Copies the structure with its host pointer, not the host text; after success the array owns
    // that host and FreeProcs deletes it.
    bool add(const PROC_ID &id) {
        if (_n == _cap) {
            PROC_ID *bigger =
                static_cast<PROC_ID *>(realloc(_v, (size_t)(_cap + CMD_LIST_GROWTH + 1) * sizeof(PROC_ID)));
            if (!bigger) return false;
            // A cleared entry has cluster 0, which is the end mark FreeProcs and the list builders
            // look for.
            memset(bigger + _cap + 1, 0, CMD_LIST_GROWTH * sizeof(PROC_ID));
            _v = bigger;
            _cap += CMD_LIST_GROWTH;
        }
        _v[_n++] = id;
        return true;
    }
    int count() const { return _n; }
    PROC_ID *release() {
        PROC_ID *v = _v;
        _v = nullptr;
        return v;
    }

  private:
    PROC_ID *_v;
    int _n;
    int _cap;
};

int convert(char ***cursor, PROC_ID **ids, int *count, bool stop_at_option) {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    ProcArray procs;
    if (!procs.init()) {
        print_no_memory();
        return 0;
    }
    for (; !at_end(cursor); ++*cursor) {
        const char *word = **cursor;
        // GetProcs passes false, so a word such as "-x" goes to ConvertToProcId; GetProcs2 stops
        // with the cursor on it.
        if (stop_at_option && word[0] == '-') break;
        PROC_ID *id = ConvertToProcId(word);
        if (!id) {
            dprintfx(CMD_MSG, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Corvane job or job step.\n",
                     cmdName, word);
            return 0;
        }
        if (!procs.add(*id)) {
            // This entry never reached the array, so its host must be deleted here; the hosts of
            // earlier entries go with procs.
            delete[] id->host;
            print_no_memory();
            return 0;
        }
    }
    if (count) *count = procs.count();
    if (ids) *ids = procs.release();
    return 1;
}

}  // namespace

string CmCurrentHost(const char *fallback) {
    CvDaemonAddress a;
    CvError *err = nullptr;
    if (cv_daemon_address(CV_DAEMON_CM, nullptr, a, &err) != 0) {
        delete err;
        return string(fallback ? fallback : "");
    }
    return a.host;
}

char **TakeList(CvGetOpt &opt) {
    char **l = opt.list();
    // A list without words is still an allocation, so it is returned through freelist and callers
    // need only test for null.
    if (l && !l[0]) {
        CvGetOpt::freelist(l);
        return nullptr;
    }
    return l;
}

void FreeNames(char **names) {
    if (!names) return;
    for (char **p = names; *p; ++p) free(*p);
    free(names);
}

void FreeProcs(PROC_ID *ids) {
    if (!ids) return;
    // The walk depends on the closing entry: zeroing the cluster of an earlier entry before this
    // call would leave the hosts from there on allocated.
    for (PROC_ID *p = ids; p->cluster != 0; ++p) delete[] p->host;
    free(ids);
}

// Only the value 1 turns qualification on; 2, for instance, leaves the words as they are.
char **GetHosts(char ***cursor, int qualify) { return collect(cursor, qualify == 1, nullptr); }

char **GetHosts2(char ***cursor, int *count) { return collect(cursor, 1, count); }

char **GetStrings(char ***cursor) { return collect(cursor, 0, nullptr); }

char **GetStrings2(char ***cursor, int *count) { return collect(cursor, 0, count); }

int GetProcs(char ***cursor, PROC_ID **ids) { return convert(cursor, ids, nullptr, false); }

int GetProcs2(char ***cursor, PROC_ID **ids, int *count) { return convert(cursor, ids, count, true); }

int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *stepCount, int *jobCount) {
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (stepCount) *stepCount = 0;
    if (jobCount) *jobCount = 0;
    if (!ids || ids[0].cluster == 0 || !steps || !jobs) return 0;
    // Whichever init or add fails, both destructors free what was built, so the caller gets both
    // lists or neither.
    NameArray s, j;
    if (!s.init() || !j.init()) {
        print_no_memory();
        return 0;
    }
    for (PROC_ID *p = ids; p->cluster != 0; ++p) {
        if (p->cluster < 0 || !p->host || strlen(p->host) >= 256 || p->proc < -1) continue;
        // Holds the longest accepted entry: 255 host characters, two dots, two numbers of up to 10
        // digits and the NUL take 278 of the 282 bytes.
        char text[256 + 2 * 12 + 2];
        bool ok;
        // A proc of -1 stands for the whole job: host h1 with cluster 12 gives "h1.12" in the job
        // list, while proc 0 gives "h1.12.0" in the step list.
        if (p->proc == -1) {
            snprintf(text, sizeof text, "%s.%d", p->host, p->cluster);
            ok = j.add(text);
        } else {
            snprintf(text, sizeof text, "%s.%d.%d", p->host, p->cluster, p->proc);
            ok = s.add(text);
        }
        if (!ok) {
            print_no_memory();
            return 0;
        }
    }
    if (stepCount) *stepCount = s.count();
    if (jobCount) *jobCount = j.count();
    *steps = s.release();
    *jobs = j.release();
    return 1;
}

int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

void GetClusters(char ***cursor, CvCluster *local, SimpleVector<string> &clusters) {
    auto add = [&clusters](const string &name) {
        if (!name.empty() && !clusters.find(name, nullptr)) clusters.insert(name);
    };
    for (; !at_end(cursor) && (**cursor)[0] != '-'; ++*cursor) {
        string word(**cursor);
        word.strip();
        if (word == "any") {
            dprintfx(D_ALWAYS, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                     "any");
            // finish does not return; the plain exit below serves a program that has no frame.
            if (CmdFrame::current()) CmdFrame::current()->finish(1);
            exit(1);
        }
        if (word == "all") {
            if (local && local->multicluster()) {
                // The local name goes in first, and add drops it if clusters() yields it again.
                add(local->name());
                for (const string &c : local->clusters()) add(c);
            }
            continue;
        }
        add(word);
    }
}

FILE *OpenCmFile(const char *dir, const char *mode) {
    if (!dir || !mode) return nullptr;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, "Corv_CM");
    // snprintf reports the length it needed, so a result of PATH_MAX or more means a truncated
    // path, which must not be opened.
    if (n < 0 || n >= (int)sizeof path) return nullptr;
    // fopen requests 0666, so a file created here gets at most 0644 whatever the caller's mask.
    // The mask belongs to the whole process and is restored even when fopen fails.
    mode_t old = umask(022);
    FILE *fp = fopen(path, mode);
    umask(old);
    return fp;
}

int cmd_plausible_hostname(const char *name) {
    if (!name || !*name || name[0] == '-' || name[0] == '.') return 0;
    size_t n = 0;
    for (const char *p = name; *p; ++p, ++n) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == ':';
        // n is the index of the current character: the 256th has index 255 and passes, the 257th
        // is refused.
        if (!ok || n >= 256) return 0;
    }
    return 1;
}

char *ReadCmRec(const char *dir) {
    FILE *fp = OpenCmFile(dir, "rb");
    if (!fp) return nullptr;
    char rec[257];
    size_t got = fread(rec, 1, 256, fp);
    fclose(fp);
    rec[got] = '\0';
    // An empty record comes back as "", not as the configured manager, so callers must tell it
    // apart from null.
    if (rec[0] == '\0' || cmd_plausible_hostname(rec)) return strdup(rec);
    // Whatever else the file holds is not taken as a machine to talk to.
    CvCluster *cl = CvConfigTree::cluster();
    if (cl && !cl->central_managers().empty()) return strdup(cl->central_managers()[0].chars());
    return nullptr;
}
