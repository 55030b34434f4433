// The negotiator's fair-share table (see cmFairShare.h).
#include "cm/fairshare/cmFairShare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"

// Until a calculation has stored a real figure, DBL_MAX stands as the price of a share. Dividing
// usage by it gives practically 0, so records count 0 used shares instead of dividing by an unset
// value.
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};
int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_VQ_cnodes = 0;
std::mutex cmFairShare::figures_lock;

namespace {

// The machine model's answers (cmMachine).
cmMachine *machine_by_name(const char *name) {
    return cmMachine::find_machine(string(name), "cmFairShareHashtable::checkSchedds");
}

int machine_schedd_state(cmMachine *m) { return m->_schedd_state; }

int machine_queue_schedd(cmMachine *m, OutboundTransAction *tx) { return m->queueSchedd(tx); }

// Appends the machines whose job queue daemon can take orders. Each one put in `up` carries a
// reference that the receiver of the list has to release.
void machines_with_schedd_up(Vector<cmMachine *> &up) {
    cm *p = cm::thecm;
    if (p == nullptr) return;
    CV_READ_LOCK(p->update_machine_number_lock, "Update MachineNumber lock");
    for (int i = 0; i < p->_machines_by_index.size(); ++i) {
        cmMachine *m = p->_machines_by_index[i];
        if (m == nullptr) continue;
        CM_MACHINE_READ_LOCK(m);
        // The three conditions are read under one machine lock so that they belong to the same
        // moment. The answer is kept in a local, which lets the machine lock go before the
        // reference is taken.
        const bool taken = m->testFlag(cmMachine::SCHEDD_UP) && !m->_fenced && m->_schedd_state < 1;
        CM_MACHINE_UNLOCK(m);
        if (!taken) continue;
        // The reference is taken while the index lock is still held. Taken after the unlock, it
        // could come too late for a machine removed in between.
        m->get_ref("cmFairShareHashtable::checkSchedds");
        up.insert(m);
    }
    CV_UNLOCK(p->update_machine_number_lock, "Update MachineNumber lock");
}

}  // namespace

// These pointers are the table's way to the machine model and can be pointed at other functions.
// checkSchedds tests the first two for null before it calls them.
cmFairShareSchedds::FindFcn cmFairShareSchedds::find_machine = machine_by_name;
cmFairShareSchedds::StateFcn cmFairShareSchedds::schedd_state = machine_schedd_state;
cmFairShareSchedds::QueueFcn cmFairShareSchedds::queue_order = machine_queue_schedd;
cmFairShareSchedds::UpFcn cmFairShareSchedds::schedds_up = machines_with_schedd_up;

// Seconds of usage that make up one share, spread evenly over the total. With 10 units, an
// interval of 240 and 100 total shares this is 10 * 240 * 1200 / 100 = 28800. A total of 0 answers
// DBL_MAX, which avoids the division by zero and makes ordinary usage count as 0 shares.
double cmFairShare::perShare(int units) {
    if (FairShare::fair_share_total_shares == 0) return DBL_MAX;
    double total = static_cast<double>(units) * FairShare::fair_share_interval * 1200.0;
    return total / FairShare::fair_share_total_shares;
}

// The lock keeps two recalculations from interleaving, so an older result can't overwrite a newer
// one. Readers don't take it: they load the atomic figure directly. The cnode figure is not
// touched here.
void cmFairShare::calculateCpuPerShare() {
    std::lock_guard<std::mutex> hold(figures_lock);
    cpu_per_share = perShare(number_of_processors);
}

namespace {

const char *const kCheckTag = "cmFairShareHashtable::checkSchedds";

// Whole shares in `usage` at `per_share` seconds a share, truncated toward
// zero; a quotient beyond the int range counts as INT_MAX.
int shares_of(double usage, double per_share) {
    // At 28800 seconds a share, a usage of 70000 gives 2.43 and so 2 shares. The test is written
    // as a negated "less than" so that a NaN quotient also lands on INT_MAX, since converting NaN
    // or a too large double to int is undefined. The caller makes sure that `per_share` is above
    // zero.
    double q = usage / per_share;
    if (!(q < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(q);
}

long now_seconds() { return static_cast<long>(time(nullptr)); }

}  // namespace

// ---- cmFairShareData -------------------------------------------------------

cmFairShareData::cmFairShareData(const FairShareData &received)
    : FairShareData(received), scheddContributions(nullptr), used_shares(0), used_vq_shares(0) {
    // The object starts as a copy of the received figures and serves as the total over all
    // daemons. The separate table created here holds what each daemon contributed to that total,
    // keyed by daemon name, and belongs to this object.
    string name = string("CM::HashtableFor") + fsKey();
    scheddContributions = new FairShareHashtable(name.chars());
}

cmFairShareData::~cmFairShareData() {
    delete scheddContributions;
    scheddContributions = nullptr;
    if (dprintf_flag_is_set(D_FAIRSHARE)) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", label().chars());
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", label().chars());
    }
}

// Turns the accumulated usage into whole shares. A per-share figure of 0, which perShare gives for
// 0 units or a 0 interval, would mean dividing by zero, so the matching count then keeps its
// previous value. Only the cpu count is returned; the other is left in its field.
int cmFairShareData::calculate_used_shares() {
    if (cmFairShare::cpu_per_share > 0.0) used_shares = shares_of(_cpu, cmFairShare::cpu_per_share);
    if (cmFairShare::cnode_seconds_per_share > 0.0)
        used_vq_shares = shares_of(_vqu, cmFairShare::cnode_seconds_per_share);
    return used_shares;
}

// The order matters: the counts are derived from the usage, so the usage has to be brought up to
// date first.
int cmFairShareData::update_shares(long t) {
    update(t);
    return calculate_used_shares();
}

// Does nothing when the record was already brought up to the current second, so repeated queries
// within one second don't repeat the work.
void cmFairShareData::refresh() {
    if (timeStamp() < now_seconds()) update_shares(0);
}

// Although it only reports, this may change the usage, the time stamp and both counts through
// refresh. Callers therefore hold the record's write lock, not a read lock.
void cmFairShareData::readCounts(int &used, int &used_vq) {
    refresh();
    used = used_shares;
    refresh();
    used_vq = used_vq_shares;
}

// Replaces one daemon's share of the total without summing all daemons again: the old contribution
// is subtracted, the new one added and then stored for the next round. Leaving ageing aside, a
// total of 100 with 30 from this daemon becomes 100 - 30 + 50 = 120 when it reports 50. A daemon
// with no earlier contribution is simply added.
void cmFairShareData::updateExistingRecord(const string &schedd, FairShareData *record, const char *caller) {
    const char *me = caller ? caller : "cmFairShareData::updateExistingRecord";
    writeLock(me);
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", me,
                 label().chars(), record->label().chars(), schedd.chars());
    printData("Existing Record");
    FairShareData *previous = scheddContributions->do_find(schedd);
    if (previous) {
        string what = string("Remove Old Contribution From ") + schedd;
        previous->printData(what.chars());
        // Data older than what the daemon already contributed are dropped before the total is
        // touched. Equal time stamps pass and replace the old contribution.
        if (record->timeStamp() < previous->timeStamp()) {
            record->printData("Newly Received Data is Outdated");
            unlock(me);
            return;
        }
        minus(previous);
    }
    string what = string("Add New Contribution From ") + schedd;
    record->printData(what.chars());
    // Add before the previous contribution can go: storing may release it.
    plus(record);
    scheddContributions->do_insert(schedd, record, me);
    // The counts still describe the old total at this point, so they are worked out again before
    // the lock lets readers in.
    update_shares(0);
    unlock(me);
}

void cmFairShareData::printData(const char *caller) const {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    const char *me = caller ? caller : "cmFairShareData::printData";
    string when = fair_share_time_text(timeStamp());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", me,
             label().chars(), cpu(), static_cast<int>(timeStamp()), when.chars(), used_shares);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Vqu: %lf, Time Stamp: %d(%s), used_vq_shares: %d\n", me,
             label().chars(), vqu(), static_cast<int>(timeStamp()), when.chars(), used_vq_shares);
}

// ---- cmFairShareHashtable --------------------------------------------------

cmFairShareHashtable::cmFairShareHashtable(const char *name)
    : FairShareHashtable(name), contributing_schedds(19, 0.75f) {}

cmFairShareHashtable::~cmFairShareHashtable() {}

// An unknown key is not an error: both counts come back as 0. The table lock is taken before the
// record lock, the same order as in the other methods, and changing it in one place could cause a
// deadlock.
int cmFairShareHashtable::get_used_shares(const string &key, int &used_vq_shares) {
    const char *me = "cmFairShareHashtable::get_used_shares";
    int used = 0;
    writeLock(me);
    cmFairShareData *r = static_cast<cmFairShareData *>(do_find(key));
    if (!r) {
        used_vq_shares = 0;
    } else {
        r->writeLock(me);
        r->readCounts(used, used_vq_shares);
        r->unlock(me);
    }
    unlock(me);
    return used;
}

void cmFairShareHashtable::update_ALL(const char *caller) {
    const char *me = who(caller, "cmFairShareHashtable::update_ALL");
    // One time is read for the whole walk, so that totals and the contributions inside them are
    // brought to the same moment. updateExistingRecord later subtracts a contribution from its
    // total, which only works out if both have aged alike.
    long now = now_seconds();
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", me, _name.chars());
    writeLock(me);
    for (Records::iterator it = _records.begin(); it != _records.end(); ++it) {
        cmFairShareData *r = static_cast<cmFairShareData *>(it.value());
        r->writeLock(me);
        r->update(now);
        r->printData(me);
        r->scheddContributions->update_all(me, now);
        r->unlock(me);
    }
    unlock(me);
}

void cmFairShareHashtable::receiveNewData(const string &schedd, FairShareHashtable *data,
                                          const char *caller) {
    // A null table returns before the sender is noted, so it does not make that daemon a
    // contributor.
    if (!data) return;
    const char *me = who(caller, "cmFairShareHashtable::receiveNewData");
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", me, _name.chars());
    writeLock(me);
    do_receiveNewData(schedd, data, me);
    unlock(me);
}

// Expects the caller to hold this table's write lock, which is what lets applyRestoredData combine
// it with a clear.
void cmFairShareHashtable::do_receiveNewData(const string &schedd, FairShareHashtable *data, const char *me) {
    // The sender is noted before its records are looked at, so a daemon that sends an empty table
    // still counts as a contributor. The value kept is the time of receipt on this machine, not a
    // time stamp from the data.
    contributing_schedds.insert(schedd, static_cast<int>(now_seconds()));
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", me,
                 schedd.chars(), static_cast<int>(contributing_schedds.size()));
    // The received table is private to its transaction; its lock is still
    // taken for the walk (lock order: this table, then that one).
    data->readLock(me);
    for (Records::iterator it = data->records().begin(); it != data->records().end(); ++it)
        updateOneRecord(schedd, it.value(), "cmFairShareHashtable::receiveNewData");
    data->unlock(me);
}

void cmFairShareHashtable::applyRestoredData(const string &schedd, FairShareHashtable *data,
                                             const char *caller) {
    if (!data) return;
    const char *me = who(caller, "cmFairShareHashtable::applyRestoredData");
    // One write lock covers both the clear and the refill, so no reader that takes the table lock
    // can see the table empty or half filled. Calling receiveNewData here instead would take the
    // lock a second time.
    writeLock(me);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
    do_clear(me);
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", me, _name.chars());
    do_receiveNewData(schedd, data, me);
    unlock(me);
}

// Files one received record under its key, with the table's write lock held by the caller. A known
// key goes through the subtract-and-add path; a new key gets a total of its own.
void cmFairShareHashtable::updateOneRecord(const string &schedd, FairShareData *record, const char *caller) {
    if (!record) return;
    const char *me = who(caller, "cmFairShareHashtable::updateOneRecord");
    const string &key = record->fsKey();
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", me, _name.chars(),
                 record->label().chars(), schedd.chars());
    cmFairShareData *global = static_cast<cmFairShareData *>(do_find(key));
    if (global) {
        if (dprintf_flag_is_set(D_FAIRSHARE))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", me, key.chars(),
                     _name.chars());
        global->updateExistingRecord(schedd, record, "cmFairShareHashtable::updateOneRecord");
    } else {
        if (dprintf_flag_is_set(D_FAIRSHARE))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", me,
                     key.chars(), _name.chars());
        // The total starts as a copy, and the received record itself becomes the daemon's first
        // contribution. A record with a usage of 50 thus gives a total of 50 and a contribution of
        // 50; adding it on top would count it twice.
        global = new cmFairShareData(*record);
        string label = string("Insert object ") + record->label() + " from " + schedd + " into " +
                       global->scheddContributions->name() + " of object " + global->label();
        global->scheddContributions->insert(schedd, record, label.chars());
        global->used_shares = 0;
        global->used_vq_shares = 0;
        global->calculate_used_shares();
        // The new object enters the table only when its contribution and counts are complete.
        // Nobody else can reach it before that, which is why no record lock is taken above.
        do_insert(key, global, "cmFairShareHashtable::updateOneRecord");
    }
    global->printData("cmFairShareHashtable::updateOneRecord");
}

// Sorts the contributing daemons into `up` and `down`, both emptied first, and returns how many
// are down. Machines in `up` keep the reference that came with the lookup and the caller must
// release it; `down` holds plain names.
int cmFairShareHashtable::checkSchedds(Vector<cmMachine *> &up, Vector<string> &down) {
    const char *me = "cmFairShareHashtable::checkSchedds";
    up.resize(0);
    down.resize(0);
    readLock(me);
    for (Hashtable<string, int>::iterator it = contributing_schedds.begin(); it != contributing_schedds.end();
         ++it) {
        const string &name = it.key();
        if (dprintf_flag_is_set(D_FAIRSHARE)) {
            string when = fair_share_time_text(it.value());
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", _name.chars(),
                     name.chars(), when.chars());
        }
        cmMachine *m =
            cmFairShareSchedds::find_machine ? cmFairShareSchedds::find_machine(name.chars()) : nullptr;
        if (!m) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", _name.chars(),
                     name.chars());
            // A contributor without a known machine goes into neither list, so it does not raise
            // the returned count.
            continue;
        }
        // States below 1 mean up. With no state function set, the value 1 makes the daemon count
        // as down.
        int state = cmFairShareSchedds::schedd_state ? cmFairShareSchedds::schedd_state(m) : 1;
        if (state < 1) {
            up.insert(m);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", _name.chars(), name.chars());
        } else {
            down.insert(name);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", _name.chars(), name.chars());
            // Only the name is kept for a daemon that is down, so its machine reference is dropped
            // here.
            m->rel_ref(kCheckTag);
        }
    }
    unlock(me);
    return down.size();
}

// A name without a stanza has 0 shares. Any type other than GROUP is looked up as a user. The
// number is copied out before the stanza's reference is released.
int cmFairShareHashtable::allocated_shares(const string &name, int type) {
    CvStanza *st =
        CvConfigTree::get_stanza(name.chars(), type == FairShare::GROUP ? CV_GROUP_STANZA : CV_USER_STANZA);
    if (!st) return 0;
    int shares = st->fair_shares();
    st->rel_ref("cmFairShareHashtable::allocated_shares");
    return shares;
}

// Builds parallel vectors in which one index describes one entry, users first and then groups.
// Each requested name gets a row, with 0 used shares when the table has no record for it, and a
// name asked for twice gets two. Users a and b with group g give three rows. Rows are appended, so
// the returned size is the number of rows only if the vectors came in empty.
int cmFairShareHashtable::getQueryData(const Vector<string> &users, const Vector<string> &groups,
                                       Vector<string> &names, Vector<int> &types, Vector<int> &allocated,
                                       Vector<int> &used, Vector<int> &used_vq) {
    const char *me = "cmFairShareHashtable::getQueryData";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", _name.chars());
    // A read lock is enough for the table, since no record is added or removed. Each record is
    // write-locked on its own because readCounts may update it.
    readLock(me);
    for (int pass = 0; pass < 2; ++pass) {
        const Vector<string> &list = pass == 0 ? users : groups;
        int type = pass == 0 ? FairShare::USER : FairShare::GROUP;
        for (int i = 0; i < list.size(); ++i) {
            const string &name = list[i];
            string key = FairShare::formKey(name, type);
            int u = 0, uv = 0;
            cmFairShareData *r = static_cast<cmFairShareData *>(do_find(key));
            if (r) {
                r->writeLock(me);
                r->readCounts(u, uv);
                r->unlock(me);
            }
            int alloc = allocated_shares(name, type);
            names.insert(name);
            types.insert(type);
            allocated.insert(alloc);
            used.insert(u);
            used_vq.insert(uv);
            if (dprintf_flag_is_set(D_FAIRSHARE))
                dprintfx(D_FAIRSHARE,
                         "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_vq_shares: %d\n", me,
                         key.chars(), alloc, u, uv);
        }
    }
    unlock(me);
    return names.size();
}

int cmFairShareHashtable::getQueryData(Vector<string> &names, Vector<int> &types, Vector<int> &allocated,
                                       Vector<int> &used, Vector<int> &used_vq) {
    const char *me = "cmFairShareHashtable::getQueryData";
    readLock(me);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", _name.chars());
    for (Records::iterator it = _records.begin(); it != _records.end(); ++it) {
        cmFairShareData *r = static_cast<cmFairShareData *>(it.value());
        int u = 0, uv = 0;
        r->writeLock(me);
        r->readCounts(u, uv);
        // Name and type are copied under the record lock, so that the configuration lookup below
        // can run after the record is released.
        string name = r->name();
        int type = r->fsType();
        r->unlock(me);
        int alloc = allocated_shares(name, type);
        names.insert(name);
        types.insert(type);
        allocated.insert(alloc);
        used.insert(u);
        used_vq.insert(uv);
        if (dprintf_flag_is_set(D_FAIRSHARE))
            dprintfx(D_FAIRSHARE,
                     "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_vq_shares: %d\n", me,
                     r->fsKey().chars(), alloc, u, uv);
    }
    unlock(me);
    return names.size();
}

int cmFairShareHashtable::contributingSchedds() {
    readLock("cmFairShareHashtable::contributingSchedds");
    int n = static_cast<int>(contributing_schedds.size());
    unlock("cmFairShareHashtable::contributingSchedds");
    return n;
}

// ---- the save file ---------------------------------------------------------

namespace {

// Shifts the characters of a line (its newline excluded) for the file.
void shift_line(string &out, const char *text, int len) {
    // Each byte is shifted modulo 256, while the newline added afterwards stays as it is. The
    // reader depends on this, since it splits the file into lines before shifting them back.
    for (int i = 0; i < len; ++i)
        out += static_cast<char>((static_cast<unsigned char>(text[i]) + cmFairShareHashtable::FILE_SHIFT) &
                                 0xFF);
    out += '\n';
}

}  // namespace

// Writes the save time on the first line and then one line per record: name, type, cpu and vqu,
// separated by single blanks. Returns 0 when everything was written and flushed, -1 for a null
// stream and otherwise an errno value that is never 0.
int cmFairShareHashtable::saveToFile(FILE *fp) {
    if (!fp) return -1;
    const char *me = _name.chars();
    const char *lk = "cmFairShareHashtable::saveToFile";
    long now = now_seconds();
    // The whole file is first built in memory, so the table lock is not held during slow disk
    // writes.
    string text;
    {
        string line;
        line += now;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", me, line.chars());
        shift_line(text, line.chars(), line.length());
    }

    int count = 0;
    readLock(lk);
    for (Records::iterator it = _records.begin(); it != _records.end(); ++it) {
        cmFairShareData *r = static_cast<cmFairShareData *>(it.value());
        r->writeLock(lk);
        // Every record is brought up to date before it is written, because the file has a single
        // time stamp. Restoring gives that one stamp to all records, which would be wrong for
        // usage left at an older time.
        r->update_shares(0);
        r->printData(lk);
        string line;
        // Seventeen significant digits are enough for a double to be read back with exactly the
        // same value.
        line.sprintf("%s %d %.17g %.17g", r->name().chars(), r->fsType(), r->cpu(), r->vqu());
        int savable = FairShareData::valid_name(r->name());
        r->unlock(lk);
        if (!savable) {
            // Such a line could not be read back; records only come in
            // with valid names, so this is a guard.
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %s is not saved: its name cannot be written.\n", me,
                     r->fsKey().chars());
            continue;
        }
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", me, line.chars());
        shift_line(text, line.chars(), line.length());
        ++count;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", me, count);
    unlock(lk);

    // errno is cleared so that a value left by an earlier call isn't reported as the cause. If the
    // write falls short and errno is still 0, EIO stands in, because 0 would read as success.
    errno = 0;
    size_t want = static_cast<size_t>(text.length());
    size_t wrote = fwrite(text.chars(), 1, want, fp);
    int write_errno = errno;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n",
             me, static_cast<int>(wrote), static_cast<int>(want), write_errno);
    if (wrote != want) {
        int rc = write_errno != 0 ? write_errno : EIO;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %d bytes written, expect to write %d. errno = %d\n", me,
                 static_cast<int>(wrote), static_cast<int>(want), rc);
        return rc;
    }
    errno = 0;
    // fwrite may only have filled the stream's buffer, so a full disk can show up here for the
    // first time.
    if (fflush(fp) != 0) {
        int rc = errno != 0 ? errno : EIO;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", me, rc);
        return rc;
    }
    return 0;
}

// Writes a temporary file, syncs it and renames it over the target, so a failure at any step up to
// the rename leaves an existing file as it was. `error` may be null; otherwise it receives 0 or
// the errno value behind the result.
cmFairShareHashtable::SaveResult cmFairShareHashtable::saveToPath(const char *path, int *error) {
    int dummy = 0;
    int &err = error ? *error : dummy;
    err = 0;
    if (!path || !*path) {
        err = EINVAL;
        return SAVE_OPEN_FAILED;
    }
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and never report one. A failing
    // lstat is no obstacle, since the target need not exist yet.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
        return SAVE_LINK_REFUSED;
    }

    // The temporary file lives in the target's directory, so that the
    // rename is atomic and never crosses a file system.
    string target(path);
    // Splits at the last slash. "fs.dat" gives directory "." and template "./.fs.dat.XXXXXX";
    // "/fs.dat" gives "/" and "/.fs.dat.XXXXXX", without a doubled slash; "/a/fs.dat" gives "/a"
    // and "/a/.fs.dat.XXXXXX".
    int slash = -1;
    for (int i = 0; i < target.length(); ++i)
        if (target[i] == '/') slash = i;
    string dir = slash < 0 ? string(".") : (slash == 0 ? string("/") : target.substr(0, slash));
    string base = slash < 0 ? target : target.substr(slash + 1);
    string tmpl = dir + (dir.ends_with("/") ? "" : "/") + "." + base + ".XXXXXX";
    // mkostemp overwrites the X characters with the name it chose, so it needs a writable copy
    // that includes the terminating NUL.
    std::vector<char> tmp(tmpl.chars(), tmpl.chars() + tmpl.length() + 1);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno != 0 ? errno : EIO;
        return SAVE_OPEN_FAILED;
    }
    // mkostemp creates the file readable by its owner only; this opens it for reading by others.
    if (fchmod(fd, 0644) != 0) {
        // The file stays private to the negotiator's user; not an error.
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        err = errno != 0 ? errno : EIO;
        // Without a stream the descriptor has to be closed by hand. Once fdopen has succeeded,
        // fclose closes it as well.
        close(fd);
        unlink(tmp.data());
        return SAVE_OPEN_FAILED;
    }
    int rc = saveToFile(fp);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. saveToFile has already flushed the stream, which fsync alone would not do.
    if (rc == 0 && fsync(fileno(fp)) != 0) rc = errno != 0 ? errno : EIO;
    // fclose runs even after an error so that the stream is always released, but an earlier error
    // is kept as the one to report.
    if (fclose(fp) != 0 && rc == 0) rc = errno != 0 ? errno : EIO;
    if (rc == 0 && rename(tmp.data(), path) != 0) rc = errno != 0 ? errno : EIO;
    if (rc != 0) {
        unlink(tmp.data());
        err = rc;
        return SAVE_WRITE_FAILED;
    }
    // Make the new directory entry durable as well (best effort).
    int dfd = open(dir.chars(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // The complete file is already in place under its final name, so a failure here does not
        // turn the save into an error.
        if (fsync(dfd) != 0) {
        }
        close(dfd);
    }
    return SAVE_OK;
}

namespace {

enum LineRead { LINE_OK, LINE_EOF, LINE_TOO_LONG };

// Reads one line of at most MAX_LINE characters, its newline included, into
// buf (NUL-terminated; *len without the terminator).
LineRead read_line(FILE *fp, char *buf, int *len) {
    int n = 0;
    int c = EOF;
    // `buf` needs room for MAX_LINE + 1 characters, because the terminator comes after a line of
    // full length.
    while (n < cmFairShareHashtable::MAX_LINE && (c = fgetc(fp)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    *len = n;
    if (n == 0) return LINE_EOF;
    // A full buffer without a newline is still a good line if the file ends right there, so one
    // more character is tried. That character is consumed, which means reading cannot resume
    // properly after LINE_TOO_LONG.
    if (buf[n - 1] != '\n' && n == cmFairShareHashtable::MAX_LINE) {
        int next = fgetc(fp);
        if (next != EOF) return LINE_TOO_LONG;
    }
    return LINE_OK;
}

// Shifts a line back: every character up to its newline (or its end).
void unshift_line(char *buf, int len) {
    // The newline was stored unshifted, so the raw byte is tested before it is changed, and the
    // newline itself stays.
    for (int i = 0; i < len && buf[i] != '\n'; ++i)
        buf[i] =
            static_cast<char>((static_cast<unsigned char>(buf[i]) - cmFairShareHashtable::FILE_SHIFT) & 0xFF);
}

// The characters before the newline hold no NUL byte.
int has_nul(const char *buf, int len) {
    for (int i = 0; i < len && buf[i] != '\n'; ++i)
        if (buf[i] == '\0') return 1;
    return 0;
}

}  // namespace

// Reads a saved file into a new table that the caller owns, or returns null if anything in it is
// wrong. The records of this table are not touched; only its name is used, for the messages.
FairShareHashtable *cmFairShareHashtable::restoreFromFile(FILE *fp, const string &name) {
    if (!fp) return nullptr;
    const char *me = _name.chars();
    char buf[MAX_LINE + 1];
    int len = 0;

    errno = 0;
    LineRead lr = read_line(fp, buf, &len);
    if (lr == LINE_EOF) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", me, errno);
        return nullptr;
    }
    if (lr == LINE_TOO_LONG) {
        dprintfx(
            D_ALWAYS,
            "FAIRSHARE_WARNING: %s: A line longer than %d characters was found. The line format is wrong.\n",
            me, static_cast<int>(MAX_LINE));
        return nullptr;
    }
    unshift_line(buf, len);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", me, buf);
    // The check must follow the unshifting, since a stored byte equal to FILE_SHIFT only then
    // becomes NUL. The number parsing below would stop at such a byte and silently ignore the rest
    // of the line.
    if (has_nul(buf, len)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: A NUL character was found in a line. The line format is wrong.\n",
                 me);
        return nullptr;
    }
    // A first line that doesn't begin with a number gives 0 and is refused by the range check
    // below.
    long stamp = strtol(buf, nullptr, 10);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", me, static_cast<int>(stamp));
    // A file from the future is refused; one saved in this very second is
    // as good as any older one.
    if (stamp <= 0 || stamp > now_seconds()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", me,
                 static_cast<int>(stamp));
        return nullptr;
    }

    FairShareHashtable *table = new FairShareHashtable(name.chars());
    int count = 0;
    // One wrong line fails the whole restore: its warning, then null.
    auto reject = [&table]() -> FairShareHashtable * {
        delete table;
        table = nullptr;
        return nullptr;
    };
    // A file that ends after its first line is valid and gives an empty table, not null.
    while ((lr = read_line(fp, buf, &len)) != LINE_EOF) {
        if (lr == LINE_TOO_LONG) {
            // Never parse the rest of such a line as a record of its own.
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: A line longer than %d characters was found. The line format is "
                     "wrong.\n",
                     me, static_cast<int>(MAX_LINE));
            return reject();
        }
        unshift_line(buf, len);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", me, buf);
        if (has_nul(buf, len)) {
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: A NUL character was found in a line. The line format is wrong.\n",
                me);
            return reject();
        }
        // Taking "ann 0 12.5 3" as the line, the first blank is at 3, the type is read at 4 and
        // the cpu value at 3 + 3 = 6. The first blank ends the name, so a name can't contain one.
        const int end = len;  // the line's characters, its newline included
        int blank = -1;
        for (int i = 0; i < end && buf[i] != '\n'; ++i)
            if (buf[i] == ' ') {
                blank = i;
                break;
            }
        if (blank < 0) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n", me);
            return reject();
        }
        long fs_type = strtol(buf + blank + 1, nullptr, 10);
        if (fs_type != 0 && fs_type != 1) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", me,
                     static_cast<int>(fs_type));
            return reject();
        }
        const int cpu_at = blank + 3;  // after the one-character type and its blank
        // "ann 0" with its newline has 6 characters and would put the cpu value at 6, past the
        // end, so it is refused before strtod could read leftovers of an earlier line.
        if (cpu_at >= end) {
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n",
                me);
            return reject();
        }
        char *after = nullptr;
        double fs_cpu = strtod(buf + cpu_at, &after);
        // A value that is not a number would poison every later sum.
        if (fs_cpu < 0.0 || !std::isfinite(fs_cpu)) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", me,
                     fs_cpu);
            return reject();
        }
        double fs_vqu = 0.0;
        // The last value may be absent. In "ann 0 12.5" followed by a newline, the second strtod
        // finds no number and gives 0; without the newline, the initial 0.0 simply stays.
        if (after < buf + end) {
            fs_vqu = strtod(after, nullptr);
            if (fs_vqu < 0.0 || !std::isfinite(fs_vqu)) {
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: %s: fs_vqu = %lf is incorrect. The line format is wrong.\n", me,
                         fs_vqu);
                return reject();
            }
        }
        for (int i = 0; i < blank; ++i) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if (c < 32 || c > 126) {
                dprintfx(
                    D_ALWAYS,
                    "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is "
                    "wrong.\n",
                    me);
                return reject();
            }
        }
        // Each record takes the file's save time as its time stamp, so later updates age the usage
        // from the moment of saving and not from the moment of restoring.
        FairShareData *r = new FairShareData(string(buf, static_cast<size_t>(blank)), fs_cpu, stamp,
                                             static_cast<int>(fs_type), -1, fs_vqu);
        r->printData(me);
        table->insert(r->fsKey(), r, me);
        ++count;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", me, count, errno);
    return table;
}
