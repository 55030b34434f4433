// The simulated control system: the calls of VqControl.h over the machine
// file (README.md). One lock serialises every call; the file is reread when
// it changed (inode, size or modification time) and written back, by a
// temporary file, fsync and rename, under an advisory lock on
// "<file>.lock" that whoever edits the file takes too.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "cvapi/vq/VqSim.h"

// Serves a machine described by a text file through function pointers that stay null until
// install() fills them. open() records the path and loads the file; later, calls that look up the
// machine, partitions or jobs start with reload(), which parses the file again only when its stamp
// changed. Readers receive heap copies, walk them with sim_get_data and give them back to a free
// call. Changes to partitions go through change(), which edits g_st under the file's exclusive
// lock and lets write_back() replace the file. Where both locks are held, g_mu is taken first.
int (*rm_get_VQ_p)(rm_VQ **) = nullptr;
int (*rm_free_VQ_p)(rm_VQ *) = nullptr;
int (*rm_get_partitions_p)(int, rm_partition_list **) = nullptr;
int (*rm_free_partition_list_p)(rm_partition_list *) = nullptr;
int (*rm_get_jobs_p)(int, rm_job_list **) = nullptr;
int (*rm_free_job_list_p)(rm_job_list *) = nullptr;
int (*rm_get_nodecards_p)(const char *, rm_nodecard_list **) = nullptr;
int (*rm_free_nodecard_list_p)(rm_nodecard_list *) = nullptr;
int (*rm_get_partition_p)(const char *, rm_partition **) = nullptr;
int (*rm_free_partition_p)(rm_partition *) = nullptr;
int (*rm_get_data_p)(rm_record *, int, void *) = nullptr;
int (*rm_set_data_p)(rm_record *, int, void *) = nullptr;
int (*rm_new_partition_p)(rm_partition **) = nullptr;
int (*rm_new_BP_p)(rm_BP **) = nullptr;
int (*rm_free_BP_p)(rm_BP *) = nullptr;
int (*rm_new_nodecard_p)(rm_nodecard **) = nullptr;
int (*rm_free_nodecard_p)(rm_nodecard *) = nullptr;
int (*rm_new_ionode_p)(rm_ionode **) = nullptr;
int (*rm_free_ionode_p)(rm_ionode *) = nullptr;
int (*rm_new_switch_p)(rm_switch **) = nullptr;
int (*rm_free_switch_p)(rm_switch *) = nullptr;
int (*rm_add_partition_p)(rm_partition *) = nullptr;
int (*rm_modify_partition_p)(const char *, int, const void *) = nullptr;
int (*rm_add_part_user_p)(const char *, const char *) = nullptr;
int (*rm_remove_part_user_p)(const char *, const char *) = nullptr;
int (*rm_remove_partition_p)(const char *) = nullptr;
int (*pm_create_partition_p)(const char *) = nullptr;
int (*pm_destroy_partition_p)(const char *) = nullptr;
void (*setSayMessageParams_p)(FILE *, int) = nullptr;

namespace vqsim {

namespace {

// Tells one version of the file from another. A size of -1 cannot come from a real file, so a
// default Stamp means nothing was read and matches no file on disk.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long sec = 0, nsec = 0;
    bool operator==(const Stamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
    }
};

std::recursive_mutex g_mu;
std::string g_path;
// The last good parse plus the changes made since. A failed reload leaves it in place and clears
// g_valid instead, so callers must go by the result of reload() before they use the machine,
// partitions or jobs in it.
State g_st;
bool g_valid = false;
std::string g_error;
// The version of the file that g_st, or the last parse failure, came from. Setting it to a default
// Stamp makes the next reload() read the file whatever its state.
Stamp g_stamp;
// The machine as the calls report it: the file's machine with what the
// partitions that are not free hold marked on it. Made again after a change.
Machine g_snap;
// Maps a base partition's id to its index in g_snap.bps. The indexes hold for one snapshot only,
// so snapshot() rebuilds the map along with the copy.
std::unordered_map<std::string, size_t> g_snap_bp;
// Has to be set after a change to the machine or the partitions in g_st; otherwise find_bp and
// sim_get_VQ go on showing what was held before the change.
bool g_snap_dirty = true;
FILE *g_calllog = nullptr;
FILE *g_say = nullptr;
int g_say_level = 0;

void say(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char *fmt, ...) {
    // Lower levels are more urgent: with the level at 1 the load and write errors appear, while
    // the level 3 message about a renamed partition does not.
    if (!g_say || level > g_say_level) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_say, fmt, ap);
    va_end(ap);
    fflush(g_say);
}

// Hands rc back unchanged, so that a call can log and return in one statement. A line reads like
// "rm_get_data 2001 R00 rc=0".
int logged(const char *fn, const std::string &arg, int rc) {
    if (g_st.calllog && !g_path.empty()) {
        if (!g_calllog) {
            std::string p = g_path + ".log";
            // The leading :: is needed here and at the other system calls, because this namespace
            // has its own open() and close(). The log is opened at the first logged call and
            // appended to, so earlier runs stay in it.
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) g_calllog = fdopen(fd, "a");
        }
        if (g_calllog) {
            fprintf(g_calllog, "%s %s rc=%d\n", fn, arg.c_str(), rc);
            fflush(g_calllog);
        }
    }
    return rc;
}

// The advisory lock of the file.
class FileLock {
  public:
    // Locks a companion file rather than the machine file, because write_back() replaces the
    // machine file by rename: a lock on it would stay with the old inode while others locked the
    // new one.
    FileLock(int how) : _fd(-1) {
        std::string p = g_path + ".lock";
        _fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // flock waits until the lock is free, and a signal can interrupt that wait, so EINTR
        // starts it again.
        if (_fd >= 0)
            while (flock(_fd, how) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        // Closing the descriptor gives up the lock. The lock file stays on disk: if it were
        // removed, two processes could each hold a lock on a different inode of the same name.
        if (_fd >= 0) ::close(_fd);
    }

  private:
    int _fd;
};

// Fills `st` only when the whole file was read, so after a failure the caller's stamp still has
// size -1. `why` begins with the path, ready to be shown as it is.
bool read_file(const std::string &path, std::string &out, Stamp &st, std::string &why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    struct stat sb;
    // The limit is 16 << 20 = 16777216 bytes, and a file of exactly that size is accepted. A
    // directory or device is refused here before anything is read from it.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > (16 << 20)) {
        why = path + ": not a regular file of at most 16 MB";
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    // These values were taken before the first read. If the file is altered in place during the
    // reading, its newer time or size differs from this stamp and the next reload() reads it
    // again.
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.sec = sb.st_mtim.tv_sec;
    st.nsec = sb.st_mtim.tv_nsec;
    ::close(fd);
    return true;
}

// Looks the file up by path, not by an open descriptor, so that it sees the new inode after
// somebody replaced the file by rename.
bool current_stamp(Stamp &st) {
    struct stat sb;
    if (::stat(g_path.c_str(), &sb) != 0) return false;
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.sec = sb.st_mtim.tv_sec;
    st.nsec = sb.st_mtim.tv_nsec;
    return true;
}

// Rereads the file when it changed; whether the machine is usable. The
// caller holds g_mu and, when `locked`, the file's lock.
bool reload(bool locked) {
    if (g_path.empty()) {
        g_valid = false;
        g_error = "no machine file";
        return false;
    }
    Stamp now;
    // The usual path costs a single stat. The answer may be false: a file that did not parse is
    // not parsed again until it changes, and g_error still holds the reason.
    if (current_stamp(now) && now == g_stamp && g_stamp.size >= 0) return g_valid;
    std::unique_ptr<FileLock> fl;
    // The lock lasts until this function returns. A caller that holds the exclusive lock must pass
    // locked = true: a second open of the lock file counts as another holder, so flock here would
    // wait for this very thread without end.
    if (!locked) fl.reset(new FileLock(LOCK_SH));
    std::string text, why;
    Stamp read_at;
    State st;
    // Parses into a local State, so that a malformed file never leaves g_st half replaced.
    if (!read_file(g_path, text, read_at, why) || !parse(g_path, text, st, why)) {
        g_valid = false;
        g_error = why;
        // If the file could not be read, read_at still has size -1 and each later call tries
        // again. If only the parse failed, the real stamp is kept and the next attempt waits for a
        // change of the file.
        g_stamp = read_at;
        say(1, "VQSIM: %s\n", why.c_str());
        return false;
    }
    // Everything is replaced at once, fault counters and boot countdowns included, and pointers
    // into the old partitions become invalid. This is why write_back() takes a fresh stamp after
    // our own writes instead of letting them cause a reload.
    g_st = std::move(st);
    g_stamp = read_at;
    g_valid = true;
    g_error.clear();
    g_snap_dirty = true;
    return true;
}

// Builds the marked machine on demand from a fresh copy of g_st.m, so marks of partitions freed
// since then disappear by themselves. The reference and pointers into it hold until the next
// rebuild.
const Machine &snapshot() {
    if (!g_snap_dirty) return g_snap;
    g_snap = g_st.m;
    g_snap_bp.clear();
    // emplace keeps the first entry, so if an id occurs twice the earlier base partition is the
    // one found.
    for (size_t i = 0; i < g_snap.bps.size(); ++i) g_snap_bp.emplace(g_snap.bps[i].id, i);
    std::unordered_map<std::string, size_t> sw;
    for (size_t i = 0; i < g_snap.switches.size(); ++i) sw.emplace(g_snap.switches[i].id, i);
    for (const Partition &p : g_st.parts) {
        // A free partition is only a definition and holds no hardware, so it leaves no mark.
        if (p.state == RM_PARTITION_FREE) continue;
        for (const BP &pb : p.bps) {
            auto it = g_snap_bp.find(pb.id);
            if (it == g_snap_bp.end()) continue;
            BP &b = g_snap.bps[it->second];
            // A partition that is not small takes the base partition whole, and the mark goes on
            // the base partition alone; its node cards are left as they were.
            if (!p.small) {
                b.part = p.id;
                b.pstate = p.state;
                continue;
            }
            // A small partition holds only some node cards. The base partition gets the sdb flag
            // in place of an owner, and the owner's id goes on the cards and I/O nodes below.
            b.sdb = 1;
            for (const NodeCard &pc : p.cards)
                for (NodeCard &c : b.cards) {
                    if (c.id != pc.id) continue;
                    c.part = p.id;
                    c.pstate = p.state;
                    for (IONode &ion : c.ions) {
                        // A card that names no I/O nodes stands for all of them. With nodes A and
                        // B on the machine's card, an empty list marks both, while a list with
                        // only B marks B and leaves A.
                        bool named = pc.ions.empty();
                        for (const IONode &pi : pc.ions) named = named || pi.id == ion.id;
                        if (named) {
                            ion.part = p.id;
                            ion.pstate = p.state;
                        }
                    }
                }
        }
        for (const Switch &ps : p.switches) {
            auto it = sw.find(ps.id);
            if (it == sw.end()) continue;
            // Copied by value, so that the owner and state are written on the copy and not on the
            // partition's stored definition. The connections are added to those the machine's
            // switch has already.
            for (Conn c : ps.conns) {
                c.part = p.id;
                c.pstate = p.state;
                g_snap.switches[it->second].conns.push_back(c);
            }
        }
    }
    // The copies handed out inherit these read positions, so each starts at the beginning of its
    // lists.
    g_snap.bp_cur = g_snap.sw_cur = g_snap.wire_cur = 0;
    g_snap_dirty = false;
    return g_snap;
}

// The rc a fault line asks of this call, or 0.
int fault_rc(const char *call, int code, const std::string &id) {
    // A line matches when the call is the same and its code and id, where given, are the same too.
    // A call that passes code -1 or an empty id is therefore matched only by lines that leave that
    // part open.
    for (Fault &f : g_st.faults) {
        if (f.rc == 0 || f.call != call || (f.code >= 0 && f.code != code) || (!f.id.empty() && f.id != id))
            continue;
        // Counts matching calls, including those let through. With from = 3 and times = 2, calls 1
        // and 2 pass, 3 and 4 fail with rc, and 5 passes again; times = 0 sets no end.
        ++f.seen;
        if (f.seen >= f.from && (f.times == 0 || f.fired < f.times)) {
            ++f.fired;
            return f.rc;
        }
    }
    return 0;
}

// The fault line of a rename or a transit for this call that applies now, or null.
Fault *fault_of(const char *call, bool rename) {
    // Looks only at lines without an rc, which fault_rc skips, so the two functions never count
    // the same line. `rename` chooses between lines that give a new id and lines that give a
    // number of reads to spend in boot.
    for (Fault &f : g_st.faults) {
        if (f.rc != 0 || f.call != call || (rename ? f.rename.empty() : f.transit == 0)) continue;
        ++f.seen;
        if (f.seen >= f.from && (f.times == 0 || f.fired < f.times)) {
            ++f.fired;
            return &f;
        }
    }
    return nullptr;
}

// Replaces the file in one step: readers see the old content or the new, never a part. The caller
// holds g_mu and the exclusive file lock.
int write_back() {
    std::string text;
    // The stored lines go out unchanged, followed by one generated line for each partition, so
    // partitions stand at the end of a file written here.
    for (const std::string &l : g_st.lines) text += l + "\n";
    for (const Partition &p : g_st.parts) text += partition_line(p) + "\n";
    // The temporary file lies beside the machine file because rename works only within one file
    // system. The process id keeps processes from sharing a name.
    std::string tmp = g_path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure; otherwise this loop could turn for ever.
        // A short write is normal, and the next pass goes on from `done`.
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    // The data must reach the disk before the rename; in the other order a crash could leave the
    // new name on an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // Closes even after an earlier failure, and counts an error from close as a failed write.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), g_path.c_str()) == 0;
    // The rename is the last step, so after a failure the machine file still has its old content
    // while g_st already has the change. Resetting the stamp below makes the next reload() drop
    // that change.
    if (!ok) {
        say(1, "VQSIM: cannot write %s: %s\n", g_path.c_str(), strerror(errno));
        ::unlink(tmp.c_str());
        g_stamp = Stamp();  // reread what the file holds
        return RM_INTERNAL_ERROR;
    }
    // A path of "a/b/m.txt" gives "a/b", and a bare "m.txt" gives an empty text, opened as ".".
    // Syncing the directory makes the rename itself last through a crash; failing to do so does
    // not fail the call.
    std::string dir = g_path.substr(0, g_path.rfind('/') == std::string::npos ? 0 : g_path.rfind('/'));
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Takes the stamp of the file just written, so the next reload() does not read back our own
    // change and lose the fault counters and boot countdowns.
    if (!current_stamp(g_stamp)) g_stamp = Stamp();
    g_snap_dirty = true;
    return RM_OK;
}

// A text a caller gives: no quote, line end or nul-less garbage.
bool clean_text(const char *t) {
    // Null is refused but an empty text is accepted, up to 1024 bytes. The file holds one line for
    // each partition, so a line end inside a value would break that line in two.
    if (!t) return false;
    for (const char *p = t; *p; ++p)
        if (*p == '"' || *p == '\n' || *p == '\r') return false;
    return strlen(t) <= 1024;
}

// Stricter than clean_text: 1 to 64 characters, each a letter, a digit or one of "_", "-" and ".",
// so an id contains no space. The cast matters because isalnum is undefined for negative char
// values.
bool clean_id(const char *t) {
    if (!t || !*t || strlen(t) > 64) return false;
    for (const char *p = t; *p; ++p)
        if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-' && *p != '.') return false;
    return true;
}

// The pointer leads into g_st.parts, so changes through it change the state itself. It becomes
// invalid when a partition is added or erased or the file is reloaded.
Partition *find_part(const std::string &id) {
    for (Partition &p : g_st.parts)
        if (p.id == id) return &p;
    return nullptr;
}

// Searches the marked snapshot, not the file's machine, so the cards and I/O nodes found carry
// their present holders. Do not keep the pointer across a change.
const BP *find_bp(const std::string &id) {
    const Machine &m = snapshot();
    auto it = g_snap_bp.find(id);
    return it == g_snap_bp.end() ? nullptr : &m.bps[it->second];
}

// A copy of a partition as the calls report it: the state of its base
// partitions filled in; a partition passing through its boot counts a read.
Partition report(Partition &p) {
    // With transit = 2, the first read reports CONFIGURING and leaves 1; the second still reports
    // CONFIGURING but stores READY and writes the file; the third reports READY.
    if (p.transit > 0) {
        Partition r = p;
        r.state = RM_PARTITION_CONFIGURING;
        if (--p.transit == 0) {
            p.state = RM_PARTITION_READY;
            // Takes the exclusive lock itself, so report() must not be called from inside
            // change(), which holds that lock already: the two would wait for each other within
            // one thread.
            FileLock fl(LOCK_EX);
            write_back();
        }
        for (BP &b : r.bps)
            if (const BP *mb = find_bp(b.id)) b.state = mb->state;
        return r;
    }
    Partition r = p;
    // set_field keeps only the id of a partition's base partitions, so their state is looked up in
    // the machine at each report. One that the machine does not have keeps the state it came with.
    for (BP &b : r.bps)
        if (const BP *mb = find_bp(b.id)) b.state = mb->state;
    return r;
}

// The read position lives in the record that owns the list, so two loops over the same list of one
// record disturb each other. For three elements, first gives v[0], two nexts give v[1] and v[2],
// and a third next gives RM_END_OF_LIST.
template <class T>
int list_first(std::vector<T> &v, size_t &cur, void *out) {
    cur = 0;
    if (v.empty()) return RM_END_OF_LIST;
    *static_cast<rm_record **>(out) = &v[0];
    cur = 1;
    return RM_OK;
}

// At the end the position stays where it is, so further calls repeat RM_END_OF_LIST until a first
// call rewinds. The pointer given leads into the vector and lives no longer than the record
// holding it.
template <class T>
int list_next(std::vector<T> &v, size_t &cur, void *out) {
    if (cur >= v.size()) return RM_END_OF_LIST;
    *static_cast<rm_record **>(out) = &v[cur++];
    return RM_OK;
}

// strdup allocates with malloc, which matches the free() the caller must use. An empty text comes
// out as an allocated "", not as null, and has to be freed as well.
int text_out(const std::string &s, void *out) {
    char *t = strdup(s.c_str());
    if (!t) return RM_INTERNAL_ERROR;
    *static_cast<char **>(out) = t;
    return RM_OK;
}

int int_out(int v, void *out) {
    *static_cast<int *>(out) = v;
    return RM_OK;
}

// Writes a single byte. A caller who passes the address of an int gets only one of its bytes set,
// so the variable must be a char.
int byte_out(int v, void *out) {
    *static_cast<char *>(out) = (char)v;
    return RM_OK;
}

int three_out(const int v[3], void *out) {
    int *o = static_cast<int *>(out);
    o[0] = v[0];
    o[1] = v[1];
    o[2] = v[2];
    return RM_OK;
}

// Each read of a connection allocates its own copy of the partition id, so a loop over connections
// has to free one on every pass, also when the id is empty.
int conn_out(const Conn &c, void *out) {
    rm_connection *o = static_cast<rm_connection *>(out);
    o->to_port = c.to;
    o->from_port = c.from;
    o->partition_state = c.pstate;
    o->partition_id = strdup(c.part.c_str());
    return o->partition_id ? RM_OK : RM_INTERNAL_ERROR;
}

// Gives the text that the log shows and that fault lines compare with. Lists have no id and give
// "", and a port goes by the component it belongs to.
std::string id_of_record(rm_record *r) {
    switch (r->kind) {
        case K_MACHINE:
            return static_cast<Machine *>(r)->name;
        case K_BP:
            return static_cast<BP *>(r)->id;
        case K_NODECARD:
            return static_cast<NodeCard *>(r)->id;
        case K_IONODE:
            return static_cast<IONode *>(r)->id;
        case K_SWITCH:
            return static_cast<Switch *>(r)->id;
        case K_WIRE:
            return static_cast<Wire *>(r)->id;
        case K_PORT:
            return static_cast<Port *>(r)->comp;
        case K_PARTITION:
            return static_cast<Partition *>(r)->id;
        case K_JOB:
            return static_cast<Job *>(r)->id;
        default:
            return "";
    }
}

// Picks the record's type by its kind, then the field by its code. `out` is untyped, so the caller
// must pass the pointer type that belongs to the code; nothing here can check that. Reading first
// and next codes moves the position kept in the record.
int get_field(rm_record *r, int code, void *out) {
    switch (r->kind) {
        case K_MACHINE: {
            Machine &m = *static_cast<Machine *>(r);
            switch (code) {
                case RM_BPSize:
                    return three_out(m.bpsize, out);
                case RM_Size:
                    return three_out(m.size, out);
                case RM_BPNum:
                    return int_out((int)m.bps.size(), out);
                case RM_FirstBP:
                    return list_first(m.bps, m.bp_cur, out);
                case RM_NextBP:
                    return list_next(m.bps, m.bp_cur, out);
                case RM_SwitchNum:
                    return int_out((int)m.switches.size(), out);
                case RM_FirstSwitch:
                    return list_first(m.switches, m.sw_cur, out);
                case RM_NextSwitch:
                    return list_next(m.switches, m.sw_cur, out);
                case RM_WireNum:
                    return int_out((int)m.wires.size(), out);
                case RM_FirstWire:
                    return list_first(m.wires, m.wire_cur, out);
                case RM_NextWire:
                    return list_next(m.wires, m.wire_cur, out);
                case RM_MachineName:
                    return text_out(m.name, out);
            }
            // Nine image codes map onto the array by their distance from the first: 1012 reads
            // images[0] and 1020 reads images[8].
            if (code >= RM_MachineImage1 && code < RM_MachineImage1 + 9)
                return text_out(m.images[code - RM_MachineImage1], out);
            break;
        }
        case K_BP: {
            BP &b = *static_cast<BP *>(r);
            switch (code) {
                case RM_BPID:
                    return text_out(b.id, out);
                case RM_BPState:
                    return int_out(b.state, out);
                case RM_BPLoc:
                    return three_out(b.loc, out);
                case RM_BPPartID:
                    return text_out(b.part, out);
                case RM_BPPartState:
                    return int_out(b.pstate, out);
                case RM_BPSDB:
                    return byte_out(b.sdb, out);
                // Worked out from the cards at each read: one I/O node on any card is enough to
                // give 1.
                case RM_BPSD: {
                    int ions = 0;
                    for (const NodeCard &c : b.cards) ions += (int)c.ions.size();
                    return byte_out(ions > 0, out);
                }
                case RM_BPComputeNodeMemory:
                    return int_out(b.memory, out);
                case RM_BPAvailableNodeCards:
                    return int_out((int)b.cards.size(), out);
            }
            break;
        }
        case K_NCLIST: {
            NodeCardList &l = *static_cast<NodeCardList *>(r);
            switch (code) {
                case RM_NodeCardListSize:
                    return int_out((int)l.cards.size(), out);
                case RM_NodeCardListFirst:
                    return list_first(l.cards, l.cur, out);
                case RM_NodeCardListNext:
                    return list_next(l.cards, l.cur, out);
            }
            break;
        }
        case K_NODECARD: {
            NodeCard &c = *static_cast<NodeCard *>(r);
            switch (code) {
                case RM_NodeCardID:
                    return text_out(c.id, out);
                case RM_NodeCardQuarter:
                    return int_out(c.quarter, out);
                case RM_NodeCardState:
                    return int_out(c.state, out);
                // Both codes read the length of the card's I/O node list. Only the second can be
                // set, and setting it does not change what is read here.
                case RM_NodeCardIONodes:
                case RM_NodeCardIONodeNum:
                    return int_out((int)c.ions.size(), out);
                case RM_NodeCardPartID:
                    return text_out(c.part, out);
                case RM_NodeCardPartState:
                    return int_out(c.pstate, out);
                case RM_NodeCardSDB:
                    return byte_out(c.sdb, out);
                case RM_NodeCardFirstIONode:
                    return list_first(c.ions, c.cur, out);
                case RM_NodeCardNextIONode:
                    return list_next(c.ions, c.cur, out);
            }
            break;
        }
        case K_IONODE: {
            IONode &i = *static_cast<IONode *>(r);
            switch (code) {
                case RM_IONodeID:
                    return text_out(i.id, out);
                case RM_IONodeIPAddress:
                    return text_out(i.ip, out);
                case RM_IONodePartID:
                    return text_out(i.part, out);
                case RM_IONodePartState:
                    return int_out(i.pstate, out);
            }
            break;
        }
        case K_SWITCH: {
            Switch &s = *static_cast<Switch *>(r);
            switch (code) {
                case RM_SwitchID:
                    return text_out(s.id, out);
                case RM_SwitchBPID:
                    return text_out(s.bp, out);
                case RM_SwitchState:
                    return int_out(s.state, out);
                case RM_SwitchDim:
                    return int_out(s.dim, out);
                case RM_SwitchConnNum:
                    return int_out((int)s.conns.size(), out);
                case RM_SwitchFirstConnection:
                    // First differs from next only by this rewind, so a switch without connections
                    // gives RM_END_OF_LIST already at the first code.
                    s.cur = 0;
                    /* fall through */
                case RM_SwitchNextConnection:
                    if (s.cur >= s.conns.size()) return RM_END_OF_LIST;
                    return conn_out(s.conns[s.cur++], out);
            }
            break;
        }
        case K_WIRE: {
            Wire &w = *static_cast<Wire *>(r);
            switch (code) {
                case RM_WireID:
                    return text_out(w.id, out);
                case RM_WireState:
                    return int_out(w.state, out);
                // The port is a member of the wire and not a separate allocation, so it goes away
                // with the machine record and must not be freed.
                case RM_WireFromPort:
                    *static_cast<rm_record **>(out) = &w.from;
                    return RM_OK;
                case RM_WireToPort:
                    *static_cast<rm_record **>(out) = &w.to;
                    return RM_OK;
                case RM_WirePartID:
                    return text_out(w.part, out);
                case RM_WirePartState:
                    return int_out(w.pstate, out);
            }
            break;
        }
        case K_PORT: {
            Port &p = *static_cast<Port *>(r);
            if (code == RM_PortComponentID) return text_out(p.comp, out);
            if (code == RM_PortID) return int_out(p.port, out);
            break;
        }
        case K_PARTLIST: {
            PartitionList &l = *static_cast<PartitionList *>(r);
            switch (code) {
                case RM_PartListSize:
                    return int_out((int)l.parts.size(), out);
                case RM_PartListFirstPart:
                    return list_first(l.parts, l.cur, out);
                case RM_PartListNextPart:
                    return list_next(l.parts, l.cur, out);
            }
            break;
        }
        case K_PARTITION: {
            Partition &p = *static_cast<Partition *>(r);
            switch (code) {
                case RM_PartitionID:
                    return text_out(p.id, out);
                case RM_PartitionState:
                    return int_out(p.state, out);
                case RM_PartitionConnection:
                    return int_out(p.connection, out);
                case RM_PartitionDescription:
                    return text_out(p.desc, out);
                case RM_PartitionSmall:
                    return byte_out(p.small, out);
                case RM_PartitionPsetsPerBP:
                    return int_out(p.groups, out);
                case RM_PartitionUserName:
                    return text_out(p.owner, out);
                case RM_PartitionOptions:
                    return text_out(p.option, out);
                case RM_PartitionMloaderImg:
                    return text_out(p.mloader, out);
                case RM_PartitionCnloadImg:
                    return text_out(p.cnload, out);
                case RM_PartitionIoloadImg:
                    return text_out(p.ioload, out);
                case RM_PartitionBPNum:
                    return int_out((int)p.bps.size(), out);
                case RM_PartitionFirstBP:
                    return list_first(p.bps, p.bp_cur, out);
                case RM_PartitionNextBP:
                    return list_next(p.bps, p.bp_cur, out);
                case RM_PartitionSwitchNum:
                    return int_out((int)p.switches.size(), out);
                case RM_PartitionFirstSwitch:
                    return list_first(p.switches, p.sw_cur, out);
                case RM_PartitionNextSwitch:
                    return list_next(p.switches, p.sw_cur, out);
                case RM_PartitionNodeCardNum:
                    return int_out((int)p.cards.size(), out);
                case RM_PartitionFirstNodeCard:
                    return list_first(p.cards, p.nc_cur, out);
                case RM_PartitionNextNodeCard:
                    return list_next(p.cards, p.nc_cur, out);
                case RM_PartitionUsersNum:
                    return int_out((int)p.users.size(), out);
                case RM_PartitionFirstUser:
                    // Users are plain texts rather than records, so the list helpers do not fit.
                    // Each user read is a separate string for the caller to free.
                    p.user_cur = 0;
                    /* fall through */
                case RM_PartitionNextUser:
                    if (p.user_cur >= p.users.size()) return RM_END_OF_LIST;
                    return text_out(p.users[p.user_cur++], out);
            }
            break;
        }
        case K_JOBLIST: {
            JobList &l = *static_cast<JobList *>(r);
            switch (code) {
                case RM_JobListSize:
                    return int_out((int)l.jobs.size(), out);
                case RM_JobListFirstJob:
                    return list_first(l.jobs, l.cur, out);
                case RM_JobListNextJob:
                    return list_next(l.jobs, l.cur, out);
            }
            break;
        }
        case K_JOB: {
            Job &j = *static_cast<Job *>(r);
            switch (code) {
                case RM_JobID:
                    return text_out(j.id, out);
                case RM_JobPartitionID:
                    return text_out(j.part, out);
                case RM_JobState:
                    return int_out(j.state, out);
                case RM_JobDBJobID:
                    return int_out(j.dbid, out);
            }
            break;
        }
    }
    // Reached when the code does not belong to the record's kind. `out` is then untouched, so
    // callers should give it a starting value.
    return RM_INVALID_INPUT;
}

// Fills records made by the new calls before they are defined with sim_add_partition. Only the
// codes listed here can be set: a partition's state, for example, is refused and changes through
// the create and destroy calls.
int set_field(rm_record *r, int code, void *value) {
    auto text = [&](std::string &to, bool id) {
        const char *t = static_cast<const char *>(value);
        // `id` selects the stricter check. The casts to int are there because a lambda with a
        // deduced return type needs the same type at every return.
        if (!(id ? clean_id(t) : clean_text(t))) return (int)RM_INVALID_INPUT;
        to = t;
        return (int)RM_OK;
    };
    // Accepts 0 to 65536 and leaves the target as it was otherwise.
    auto count = [&](int &to) {
        int v = *static_cast<int *>(value);
        if (v < 0 || v > 65536) return (int)RM_INVALID_INPUT;
        to = v;
        return (int)RM_OK;
    };
    switch (r->kind) {
        case K_PARTITION: {
            Partition &p = *static_cast<Partition *>(r);
            switch (code) {
                case RM_PartitionID:
                    return text(p.id, true);
                case RM_PartitionConnection: {
                    int v = *static_cast<int *>(value);
                    if (v < RM_MESH || v > RM_NAV_CONNECTION) return RM_INVALID_INPUT;
                    p.connection = v;
                    return RM_OK;
                }
                case RM_PartitionDescription:
                    return text(p.desc, false);
                case RM_PartitionSmall:
                    // Any value but zero is stored as 1, so the field reads back as 0 or 1.
                    p.small = *static_cast<char *>(value) ? 1 : 0;
                    return RM_OK;
                case RM_PartitionUserName:
                    return text(p.owner, true);
                case RM_PartitionOptions:
                    return text(p.option, false);
                case RM_PartitionMloaderImg:
                    return text(p.mloader, false);
                case RM_PartitionCnloadImg:
                    return text(p.cnload, false);
                case RM_PartitionIoloadImg:
                    return text(p.ioload, false);
                case RM_PartitionBPNum:
                    // The announced count is kept apart from the list. After setting 4 and adding
                    // two base partitions, reading RM_PartitionBPNum gives 2.
                    return count(p.bp_set);
                case RM_PartitionSwitchNum:
                    return count(p.sw_set);
                case RM_PartitionNodeCardNum:
                    return count(p.nc_set);
                case RM_PartitionFirstBP:
                    // The old list is emptied before the new element is checked, so a refused
                    // first element leaves the list empty. The switch, card and I/O node lists
                    // behave in the same way.
                    p.bps.clear(); /* fall through */
                case RM_PartitionNextBP: {
                    rm_record *e = static_cast<rm_record *>(value);
                    if (!e || e->kind != K_BP) return RM_INVALID_INPUT;
                    BP b;
                    // Only the id is taken over; location, state and cards come from the machine
                    // when they are needed.
                    b.id = static_cast<BP *>(e)->id;
                    // Adding an element may move the vector's storage, so element pointers read
                    // from this partition earlier are no longer valid.
                    p.bps.push_back(b);
                    return RM_OK;
                }
                case RM_PartitionFirstSwitch:
                    p.switches.clear(); /* fall through */
                case RM_PartitionNextSwitch: {
                    rm_record *e = static_cast<rm_record *>(value);
                    if (!e || e->kind != K_SWITCH) return RM_INVALID_INPUT;
                    // Stores a copy, connections included. Fill the switch before adding it, since
                    // later changes to the caller's record do not reach the partition, and free
                    // that record as usual.
                    p.switches.push_back(*static_cast<Switch *>(e));
                    return RM_OK;
                }
                case RM_PartitionFirstNodeCard:
                    p.cards.clear(); /* fall through */
                case RM_PartitionNextNodeCard: {
                    rm_record *e = static_cast<rm_record *>(value);
                    if (!e || e->kind != K_NODECARD) return RM_INVALID_INPUT;
                    // A copy as well, so the card's I/O nodes must have been added to the card
                    // before this call.
                    p.cards.push_back(*static_cast<NodeCard *>(e));
                    return RM_OK;
                }
            }
            break;
        }
        case K_BP:
            if (code == RM_BPID) return text(static_cast<BP *>(r)->id, true);
            break;
        case K_NODECARD: {
            NodeCard &c = *static_cast<NodeCard *>(r);
            int unused = 0;
            switch (code) {
                case RM_NodeCardID:
                    return text(c.id, true);
                case RM_NodeCardIONodeNum:
                    // The number is checked for its range and then dropped; the I/O nodes actually
                    // added decide the count.
                    return count(unused);
                case RM_NodeCardFirstIONode:
                    c.ions.clear(); /* fall through */
                case RM_NodeCardNextIONode: {
                    rm_record *e = static_cast<rm_record *>(value);
                    if (!e || e->kind != K_IONODE) return RM_INVALID_INPUT;
                    c.ions.push_back(*static_cast<IONode *>(e));
                    return RM_OK;
                }
            }
            break;
        }
        case K_IONODE:
            if (code == RM_IONodeID) return text(static_cast<IONode *>(r)->id, true);
            break;
        case K_SWITCH: {
            Switch &s = *static_cast<Switch *>(r);
            int unused = 0;
            switch (code) {
                case RM_SwitchID:
                    return text(s.id, true);
                case RM_SwitchConnNum:
                    return count(unused);
                case RM_SwitchFirstConnection:
                    s.conns.clear(); /* fall through */
                case RM_SwitchNextConnection: {
                    const rm_connection *c = static_cast<const rm_connection *>(value);
                    // Valid ports run from 0 (RM_PORT_PLUS_X) to 11 (RM_PORT_S5). A refused
                    // connection is not added, and those added before it stay.
                    if (c->to_port < 0 || c->to_port > RM_PORT_S5 || c->from_port < 0 ||
                        c->from_port > RM_PORT_S5)
                        return RM_INVALID_INPUT;
                    // The caller's partition id and state are not taken over: snapshot() writes
                    // the holder on its own copies once the partition is not free.
                    Conn cn;
                    cn.to = c->to_port;
                    cn.from = c->from_port;
                    s.conns.push_back(cn);
                    return RM_OK;
                }
            }
            break;
        }
    }
    return RM_INVALID_INPUT;
}

// ---- the calls ----

template <class T>
int new_record(const char *fn, T **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (!out) return logged(fn, "", RM_INVALID_INPUT);
    // A forced failure returns before the caller's pointer is touched. After success the pointer
    // is null, and the sim_new_ function that called this puts the record there.
    if (int rc = fault_rc(fn, -1, "")) return logged(fn, "", rc);
    *out = nullptr;
    return logged(fn, "", RM_OK);
}

// Refuses a record of another kind without freeing it, so an element that belongs to a list or
// machine is not deleted by the free call of the wrong type.
int free_record(const char *fn, rm_record *r, int kind) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (!r || r->kind != kind) return logged(fn, "", RM_INVALID_INPUT);
    // Read before the delete, because the log line is written when the record is gone.
    std::string id = id_of_record(r);
    delete r;
    return logged(fn, id, RM_OK);
}

int sim_get_VQ(rm_VQ **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (!out) return logged("rm_get_VQ", "", RM_INVALID_INPUT);
    if (!reload(false)) return logged("rm_get_VQ", g_error, RM_CONNECTION_ERROR);
    // Asked after reload(), since the fault lines come from the file and a reload replaces them.
    if (int rc = fault_rc("rm_get_VQ", -1, g_st.m.name)) return logged("rm_get_VQ", g_st.m.name, rc);
    *out = new Machine(snapshot());
    return logged("rm_get_VQ", g_st.m.name, RM_OK);
}

int sim_free_VQ(rm_VQ *m) {
    {
        std::lock_guard<std::recursive_mutex> g(g_mu);
        // A forced failure still deletes the machine, so a caller that only notes the error leaks
        // nothing. The inner block ends the lock before free_record takes it again.
        if (int rc = fault_rc("rm_free_VQ", -1, "")) {
            if (m && m->kind == K_MACHINE) delete m;
            return logged("rm_free_VQ", "", rc);
        }
    }
    return free_record("rm_free_VQ", m, K_MACHINE);
}

int sim_get_partitions(int mask, rm_partition_list **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::string arg = std::to_string(mask);
    if (!out) return logged("rm_get_partitions", arg, RM_INVALID_INPUT);
    if (!reload(false)) return logged("rm_get_partitions", arg, RM_CONNECTION_ERROR);
    // The state mask takes the place of the code, so a fault line can aim at one particular query,
    // for example only the one with mask 4.
    if (int rc = fault_rc("rm_get_partitions", mask, "")) return logged("rm_get_partitions", arg, rc);
    PartitionList *l = new PartitionList();
    // The loop stays valid although report() may write the file: write_back() changes the stamp
    // and the snapshot flag but not the vector of partitions.
    for (Partition &p : g_st.parts) {
        // Called before the mask is looked at, so a list read counts as a read for every partition
        // in boot, also for those the mask leaves out.
        Partition r = report(p);
        // Mask 5 has bits 0 and 2 set and so selects FREE and READY. The range test keeps the
        // shift within what an int allows.
        if (r.state >= 0 && r.state < 31 && ((mask >> r.state) & 1)) l->parts.push_back(r);
    }
    *out = l;
    return logged("rm_get_partitions", arg, RM_OK);
}

int sim_get_jobs(int mask, rm_job_list **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::string arg = std::to_string(mask);
    if (!out) return logged("rm_get_jobs", arg, RM_INVALID_INPUT);
    if (!reload(false)) return logged("rm_get_jobs", arg, RM_CONNECTION_ERROR);
    if (int rc = fault_rc("rm_get_jobs", mask, "")) return logged("rm_get_jobs", arg, rc);
    JobList *l = new JobList();
    for (const Job &j : g_st.jobs)
        if (j.state < 31 && ((mask >> j.state) & 1)) l->jobs.push_back(j);
    *out = l;
    return logged("rm_get_jobs", arg, RM_OK);
}

int sim_get_nodecards(const char *bp_id, rm_nodecard_list **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::string arg = bp_id ? bp_id : "";
    if (!out || !bp_id) return logged("rm_get_nodecards", arg, RM_INVALID_INPUT);
    if (!reload(false)) return logged("rm_get_nodecards", arg, RM_CONNECTION_ERROR);
    if (int rc = fault_rc("rm_get_nodecards", -1, arg)) return logged("rm_get_nodecards", arg, rc);
    const BP *b = find_bp(arg);
    if (!b) return logged("rm_get_nodecards", arg, RM_NOT_FOUND);
    NodeCardList *l = new NodeCardList();
    // Copies the cards of the marked snapshot, so each shows the small partition that holds it.
    // The list is independent of later changes.
    l->cards = b->cards;
    *out = l;
    return logged("rm_get_nodecards", arg, RM_OK);
}

int sim_get_partition(const char *id, rm_partition **out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    std::string arg = id ? id : "";
    if (!out || !id) return logged("rm_get_partition", arg, RM_INVALID_INPUT);
    if (!reload(false)) return logged("rm_get_partition", arg, RM_CONNECTION_ERROR);
    if (int rc = fault_rc("rm_get_partition", -1, arg)) return logged("rm_get_partition", arg, rc);
    Partition *p = find_part(arg);
    // An id that is not in the file is a normal answer, different from RM_CONNECTION_ERROR, where
    // nothing is known about the partition.
    if (!p) return logged("rm_get_partition", arg, RM_NOT_FOUND);
    *out = new Partition(report(*p));
    return logged("rm_get_partition", arg, RM_OK);
}

// Works on the caller's record alone and does not reload, so a record can be read to its end even
// if the file has changed or vanished since. Values are as old as the record.
int sim_get_data(rm_record *r, int code, void *out) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (!r || !out) return logged("rm_get_data", std::to_string(code), RM_INVALID_INPUT);
    std::string id = id_of_record(r);
    std::string arg = std::to_string(code) + " " + id;
    if (int rc = fault_rc("rm_get_data", code, id)) return logged("rm_get_data", arg, rc);
    return logged("rm_get_data", arg, get_field(r, code, out));
}

int sim_set_data(rm_record *r, int code, void *value) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (!r || !value) return logged("rm_set_data", std::to_string(code), RM_INVALID_INPUT);
    // The id is taken before the change, so setting RM_PartitionID on a new record logs the id it
    // had until then.
    std::string arg = std::to_string(code) + " " + id_of_record(r);
    if (int rc = fault_rc("rm_set_data", code, id_of_record(r))) return logged("rm_set_data", arg, rc);
    return logged("rm_set_data", arg, set_field(r, code, value));
}

// The record is made outside the lock, which is enough because nobody else knows it yet. It
// belongs to the caller, who frees it even after it was defined with sim_add_partition, since that
// stores a copy.
int sim_new_partition(rm_partition **out) {
    int rc = new_record("rm_new_partition", out);
    if (rc == RM_OK) *out = new Partition();
    return rc;
}
int sim_new_BP(rm_BP **out) {
    int rc = new_record("rm_new_BP", out);
    if (rc == RM_OK) *out = new BP();
    return rc;
}
int sim_new_nodecard(rm_nodecard **out) {
    int rc = new_record("rm_new_nodecard", out);
    if (rc == RM_OK) *out = new NodeCard();
    return rc;
}
int sim_new_ionode(rm_ionode **out) {
    int rc = new_record("rm_new_ionode", out);
    if (rc == RM_OK) *out = new IONode();
    return rc;
}
int sim_new_switch(rm_switch **out) {
    int rc = new_record("rm_new_switch", out);
    if (rc == RM_OK) *out = new Switch();
    return rc;
}
int sim_free_partition_list(rm_partition_list *l) {
    return free_record("rm_free_partition_list", l, K_PARTLIST);
}
int sim_free_job_list(rm_job_list *l) { return free_record("rm_free_job_list", l, K_JOBLIST); }
int sim_free_nodecard_list(rm_nodecard_list *l) { return free_record("rm_free_nodecard_list", l, K_NCLIST); }
int sim_free_partition(rm_partition *p) { return free_record("rm_free_partition", p, K_PARTITION); }
int sim_free_BP(rm_BP *b) { return free_record("rm_free_BP", b, K_BP); }
int sim_free_nodecard(rm_nodecard *c) { return free_record("rm_free_nodecard", c, K_NODECARD); }
int sim_free_ionode(rm_ionode *i) { return free_record("rm_free_ionode", i, K_IONODE); }
int sim_free_switch(rm_switch *s) { return free_record("rm_free_switch", s, K_SWITCH); }

// A change of the file's partitions: under the file's lock, on the file as
// it is now, written back when `change` succeeds.
int change(const char *fn, const std::string &arg, const std::function<int()> &change_fn) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    // Tested before the file lock is taken, because the lock file's name is made from the path.
    if (g_path.empty()) return logged(fn, arg, RM_CONNECTION_ERROR);
    // Held from before the reload until after the write. Without that, two processes could both
    // read the same content and the later write would wipe out the earlier change.
    FileLock fl(LOCK_EX);
    if (!reload(true)) return logged(fn, arg, RM_CONNECTION_ERROR);
    // A forced failure comes before the change, so it leaves both g_st and the file as they were.
    if (int rc = fault_rc(fn, -1, arg)) return logged(fn, arg, rc);
    // The function must check everything before it alters g_st: when it fails nothing is written,
    // and nothing here takes back a partial change.
    int rc = change_fn();
    if (rc == RM_OK) rc = write_back();
    return logged(fn, arg, rc);
}

int sim_add_partition(rm_partition *r) {
    if (!r || r->kind != K_PARTITION) return logged("rm_add_partition", "", RM_INVALID_INPUT);
    Partition &np = *static_cast<Partition *>(r);
    return change("rm_add_partition", np.id, [&]() -> int {
        // The id is checked again although set_field checks it, because a new record whose id was
        // never set reaches this point with whatever the constructor gave it.
        if (!clean_id(np.id.c_str()) || np.bps.empty()) return RM_INVALID_INPUT;
        if (find_part(np.id)) return RM_DUPLICATE;
        // Node cards are listed for the partition as a whole, so a small partition must lie within
        // a single base partition for them to be found.
        if (np.small && np.bps.size() != 1) return RM_INVALID_INPUT;
        // Works on a copy, so a definition refused further down leaves the caller's record as it
        // was. State, boot countdown and group count are set here whatever the record says.
        Partition p = np;
        p.state = RM_PARTITION_FREE;
        p.transit = 0;
        p.groups = 0;
        for (const BP &pb : p.bps) {
            const BP *b = find_bp(pb.id);
            if (!b) return RM_NOT_FOUND;
            // The I/O node groups of a base partition are the machine's,
            // for small partitions too (their size counts against them).
            int ions = 0;
            for (const NodeCard &c : b->cards) ions += (int)c.ions.size();
            p.groups = ions;
            if (!p.small) continue;
            for (NodeCard &pc : p.cards) {
                const NodeCard *c = nullptr;
                for (const NodeCard &bc : b->cards)
                    if (bc.id == pc.id) c = &bc;
                // Each card named must exist on the base partition; one unknown card refuses the
                // whole definition.
                if (!c) return RM_NOT_FOUND;
                // A card given without I/O nodes gets all those of the machine's card, by id only.
                // The stored definition thus names them and no longer depends on the empty list
                // meaning all.
                if (pc.ions.empty()) {
                    for (const IONode &i : c->ions) {
                        IONode n;
                        n.id = i.id;
                        pc.ions.push_back(n);
                    }
                }
            }
        }
        if (Fault *f = fault_of("rm_add_partition", true)) {
            // The new id has to be free too, since find_part returns the first match and a second
            // partition of that id could not be reached.
            if (find_part(f->rename)) return RM_DUPLICATE;
            say(3, "VQSIM: partition %s defined as %s\n", p.id.c_str(), f->rename.c_str());
            p.id = f->rename;
            // Changes the caller's record as well, so that reading RM_PartitionID after the call
            // tells under which id the partition was really defined.
            np.id = f->rename;
        }
        // The caller may have read through its record already; the stored partition starts its
        // lists from the beginning.
        p.bp_cur = p.sw_cur = p.nc_cur = p.user_cur = 0;
        g_st.parts.push_back(p);
        return RM_OK;
    });
}

int sim_modify_partition(const char *id, int field, const void *value) {
    std::string arg = std::string(id ? id : "") + " " + std::to_string(field);
    const char *v = static_cast<const char *>(value);
    // Every field goes through the text check here, so the branches below can store the value
    // directly; only the owner needs the stricter one.
    if (!id || !clean_text(v)) return logged("rm_modify_partition", arg, RM_INVALID_INPUT);
    return change("rm_modify_partition", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        switch (field) {
            case RM_MODIFY_Owner:
                if (!clean_id(v)) return RM_INVALID_INPUT;
                p->owner = v;
                return RM_OK;
            case RM_MODIFY_Description:
                p->desc = v;
                return RM_OK;
            case RM_MODIFY_MloaderImg:
                p->mloader = v;
                return RM_OK;
            case RM_MODIFY_CnloadImg:
                p->cnload = v;
                return RM_OK;
            case RM_MODIFY_IoloadImg:
                p->ioload = v;
                return RM_OK;
            case RM_MODIFY_Options:
                // The only field that depends on the state: the boot option can be changed while
                // the partition is free, and the others at any time.
                if (p->state != RM_PARTITION_FREE) return RM_INCOMPATIBLE_STATE;
                p->option = v;
                return RM_OK;
        }
        return RM_INVALID_INPUT;
    });
}

int sim_add_part_user(const char *id, const char *user) {
    if (!id || !clean_id(user)) return logged("rm_add_part_user", id ? id : "", RM_INVALID_INPUT);
    return change("rm_add_part_user", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        // Adding a user twice succeeds and leaves one entry, so a caller may repeat the call
        // without looking first.
        for (const std::string &u : p->users)
            if (u == user) return RM_OK;
        p->users.push_back(user);
        return RM_OK;
    });
}

int sim_remove_part_user(const char *id, const char *user) {
    if (!id || !user) return logged("rm_remove_part_user", id ? id : "", RM_INVALID_INPUT);
    return change("rm_remove_part_user", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        for (size_t i = 0; i < p->users.size(); ++i)
            if (p->users[i] == user) {
                p->users.erase(p->users.begin() + (long)i);
                // Returns straight after the erase, as the elements behind it have moved up and
                // the index no longer fits. At most one entry goes in each call.
                return RM_OK;
            }
        // Unlike adding, removing is not repeatable: a second removal of the same user fails, and
        // the file is not written.
        return RM_NOT_FOUND;
    });
}

int sim_remove_partition(const char *id) {
    if (!id) return logged("rm_remove_partition", "", RM_INVALID_INPUT);
    return change("rm_remove_partition", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        // A partition that holds hardware has to be destroyed first; removing it only deletes its
        // definition.
        if (p->state != RM_PARTITION_FREE) return RM_INCOMPATIBLE_STATE;
        // Erasing moves the later partitions down, so `p` must not be used from here on.
        for (size_t i = 0; i < g_st.parts.size(); ++i)
            if (g_st.parts[i].id == id) g_st.parts.erase(g_st.parts.begin() + (long)i);
        return RM_OK;
    });
}

int sim_create_partition(const char *id) {
    if (!id) return logged("pm_create_partition", "", RM_INVALID_INPUT);
    return change("pm_create_partition", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        if (p->state != RM_PARTITION_FREE) return RM_INCOMPATIBLE_STATE;
        // A base partition held by another partition that is not free.
        for (const Partition &o : g_st.parts) {
            // The partition itself is skipped, and so are free ones, which may overlap with it as
            // definitions.
            if (&o == p || o.state == RM_PARTITION_FREE) continue;
            for (const BP &a : o.bps)
                for (const BP &b : p->bps)
                    if (a.id == b.id && !(o.small && p->small)) return RM_INCOMPATIBLE_STATE;
        }
        // Without such a fault line the boot is over at once and the partition is READY. With one,
        // it stays CONFIGURING until report() has counted down the reads, so a caller has to poll
        // for the state.
        if (Fault *f = fault_of("pm_create_partition", false)) {
            p->state = RM_PARTITION_CONFIGURING;
            p->transit = f->transit;
        } else {
            p->state = RM_PARTITION_READY;
        }
        return RM_OK;
    });
}

int sim_destroy_partition(const char *id) {
    if (!id) return logged("pm_destroy_partition", "", RM_INVALID_INPUT);
    return change("pm_destroy_partition", id, [&]() -> int {
        Partition *p = find_part(id);
        if (!p) return RM_NOT_FOUND;
        // Any state other than free can be left this way, a boot in progress included, and the
        // partition is free at once without passing through DEALLOCATING.
        if (p->state == RM_PARTITION_FREE) return RM_INCOMPATIBLE_STATE;
        p->state = RM_PARTITION_FREE;
        // Without this, a partition destroyed during its boot would still be counted down by
        // report() and turn READY later on.
        p->transit = 0;
        return RM_OK;
    });
}

void sim_say_params(FILE *stream, int level) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    // The stream is borrowed: it is never closed here, so it must stay open until another one or
    // null is set. Null turns the messages off.
    g_say = stream;
    g_say_level = level;
}

}  // namespace

int open(const char *path, char *why, int why_size) {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    // The file opened already and unchanged: its state (fault counters,
    // partitions passing through a boot) stays.
    Stamp now;
    // All parts must hold: the same path text, a good last load and an unchanged file. After a
    // failed load the file is therefore read again here, even if it did not change.
    if (path && g_valid && g_path == path && current_stamp(now) && now == g_stamp) {
        if (why && why_size > 0) why[0] = '\0';
        return RM_OK;
    }
    // The log's name is made from the machine file's path, so the old log must not take lines for
    // the new file; logged() opens the new one when needed.
    if (g_calllog) {
        fclose(g_calllog);
        g_calllog = nullptr;
    }
    g_path = path ? path : "";
    // The default stamp forces a real read, and the empty State makes sure that nothing of the
    // former machine remains if that read fails.
    g_stamp = Stamp();
    g_st = State();
    g_snap_dirty = true;
    // The path is kept after a failure, so later calls try again through reload() and start to
    // work once the file is there and well formed. A null path was stored as "" and fails with "no
    // machine file".
    if (!reload(false)) {
        if (why && why_size > 0) snprintf(why, (size_t)why_size, "%s", g_error.c_str());
        return RM_CONNECTION_ERROR;
    }
    if (why && why_size > 0) why[0] = '\0';
    return RM_OK;
}

void close() {
    // The function pointers stay filled, so threads may still call through them: with an empty
    // path those calls answer RM_CONNECTION_ERROR. Records handed out before remain the caller's
    // and can still be read and freed.
    std::lock_guard<std::recursive_mutex> g(g_mu);
    if (g_calllog) fclose(g_calllog);
    g_calllog = nullptr;
    g_path.clear();
    g_st = State();
    g_valid = false;
    g_stamp = Stamp();
    g_snap_dirty = true;
}

const char *path() {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    // The text belongs to g_path, so copy it if it is needed beyond the next open() or close().
    return g_path.c_str();
}

void install() {
    // Filled once: threads may be calling through them when the control
    // system is loaded again.
    std::lock_guard<std::recursive_mutex> g(g_mu);
    // The first pointer stands for all of them, since they are filled together under the lock. A
    // later open() needs no new install, because the functions find the file through the shared
    // state.
    if (rm_get_VQ_p == sim_get_VQ) return;
    rm_get_VQ_p = sim_get_VQ;
    rm_free_VQ_p = sim_free_VQ;
    rm_get_partitions_p = sim_get_partitions;
    rm_free_partition_list_p = sim_free_partition_list;
    rm_get_jobs_p = sim_get_jobs;
    rm_free_job_list_p = sim_free_job_list;
    rm_get_nodecards_p = sim_get_nodecards;
    rm_free_nodecard_list_p = sim_free_nodecard_list;
    rm_get_partition_p = sim_get_partition;
    rm_free_partition_p = sim_free_partition;
    rm_get_data_p = sim_get_data;
    rm_set_data_p = sim_set_data;
    rm_new_partition_p = sim_new_partition;
    rm_new_BP_p = sim_new_BP;
    rm_free_BP_p = sim_free_BP;
    rm_new_nodecard_p = sim_new_nodecard;
    rm_free_nodecard_p = sim_free_nodecard;
    rm_new_ionode_p = sim_new_ionode;
    rm_free_ionode_p = sim_free_ionode;
    rm_new_switch_p = sim_new_switch;
    rm_free_switch_p = sim_free_switch;
    rm_add_partition_p = sim_add_partition;
    rm_modify_partition_p = sim_modify_partition;
    rm_add_part_user_p = sim_add_part_user;
    rm_remove_part_user_p = sim_remove_part_user;
    rm_remove_partition_p = sim_remove_partition;
    pm_create_partition_p = sim_create_partition;
    pm_destroy_partition_p = sim_destroy_partition;
    setSayMessageParams_p = sim_say_params;
}

}  // namespace vqsim
