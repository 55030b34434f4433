// Fair share, the library side (see FairShare.h).
#include "cvapi/model/FairShare.h"

#include "cvapi/api/CvRequest.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

// ---- settings --------------------------------------------------------------

bool FairShare::isOn = false;
// In hours; decayFactor turns it into seconds. configure sets it together with the total shares
// and isOn, so the three always come from the same configuration.
int FairShare::fair_share_interval = 0;
int FairShare::fair_share_total_shares = 0;
const char *const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

namespace {

// Runs after a reconfiguration and reads the cluster from the tree afresh, as the object seen last
// time may have been replaced. A null cluster turns fair share off.
void fair_share_reconfig_hook(void *) { FairShare::configure(CvConfigTree::cluster()); }

// configure runs again from the hook it adds; the flag keeps those later runs from adding the hook
// another time.
std::once_flag g_hook_once;

}  // namespace

// Takes the settings over. Fair share is on only with a positive number of total shares; an
// interval alone does not switch it on.
void FairShare::configure(const CvCluster *cluster) {
    if (cluster) {
        fair_share_total_shares = cluster->fair_share_total_shares();
        fair_share_interval = cluster->fair_share_interval();
        isOn = fair_share_total_shares > 0;
    } else {
        fair_share_total_shares = 0;
        fair_share_interval = 0;
        isOn = false;
    }
    std::call_once(g_hook_once, [] { CvConfigTree::add_reconfig_hook(fair_share_reconfig_hook, nullptr); });
}

// The prefix keeps a user and a group of the same name apart in one table: "staff" becomes
// "USER_staff" or "GROUP_staff". Any type other than USER is treated as a group.
string FairShare::formKey(const string &name, int type) {
    return (type == USER ? string("USER_") : string("GROUP_")) + name;
}

void FairShare::printData(const char *caller) {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Fair Share Scheduling is %s, fair_share_total_shares = %d, "
             "fair_share_interval = %d hours\n",
             caller ? caller : "FairShare::printData", isOn ? "on" : "off", fair_share_total_shares,
             fair_share_interval);
}

// Exponential decay that leaves exp(-3), about 5 percent, after one full interval. With an
// interval of 24 hours, 28800 seconds give exp(-1), about 0.368. Because such factors multiply,
// decaying in two steps gives the same as decaying once over the whole time. No elapsed time, or
// no interval, means no decay.
double FairShare::decayFactor(double seconds) {
    if (seconds <= 0.0 || fair_share_interval <= 0) return 1.0;
    return std::exp(-3.0 * seconds / (static_cast<double>(fair_share_interval) * 3600.0));
}

string fair_share_time_text(long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    // localtime_r fills the local struct, so threads do not share a buffer. strftime answers 0
    // when the text does not fit, and "?" then stands for the time.
    if (localtime_r(&tt, &tmv) == nullptr || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
        return string("?");
    return string(buf);
}

// ---- FairShareData ---------------------------------------------------------

CV_FIELD_TABLE(FairShareData, Context, CV_FIELD(FairShareData, _name, FairShareData::FS_NAME, "Name"),
               CV_FIELD(FairShareData, _type, FairShareData::FS_TYPE, "Type"),
               CV_FIELD(FairShareData, _cpu, FairShareData::FS_CPU, "Cpu"),
               CV_FIELD(FairShareData, _vqu, FairShareData::FS_VQU, "Vqu"),
               CV_FIELD(FairShareData, _time_stamp, FairShareData::FS_TIME_STAMP, "TimeStamp"),
               CV_FIELD(FairShareData, _flag, FairShareData::FS_FLAG, "Flag"))

FairShareData::FairShareData() : _type(FairShare::USER), _cpu(0.0), _vqu(0.0), _time_stamp(0), _flag(0) {
    // The key is derived from name and type, so every path that sets either of them has to end in
    // form_key.
    form_key();
}

FairShareData::FairShareData(const string &name, double cpu, long time_stamp, int type, int flag, double vqu)
    : _name(name), _type(type), _cpu(cpu), _vqu(vqu), _time_stamp(time_stamp), _flag(flag) {
    form_key();
}

// Copies the values with their key and label. The Context base is built anew and the lock is not
// in the list, so the copy shares neither references nor lock state with its source.
FairShareData::FairShareData(const FairShareData &other)
    : Context(),
      _name(other._name),
      _type(other._type),
      _cpu(other._cpu),
      _vqu(other._vqu),
      _time_stamp(other._time_stamp),
      _flag(other._flag),
      _key(other._key),
      _label(other._label) {}

FairShareData::~FairShareData() {}

void FairShareData::form_key() {
    _key = FairShare::formKey(_name, _type);
    _label = _key;
}

// The count in the trace is the one change_ref returned, not a second read that another thread
// might already have changed.
int FairShareData::get_ref(const char *label) {
    int n = change_ref(1);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n", _label.chars(), n,
                 label ? label : "NULL");
    return n;
}

int FairShareData::rel_ref(const char *label) {
    // The label is copied first: the record may be gone once the count
    // has dropped (another holder may release it at once).
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    // Filled only when tracing, to spare the copy otherwise.
    string who;
    if (trace) who = _label;
    int n = change_ref(-1);
    // More releases than references means that the ownership is already broken, so the process
    // stops here instead of going on with a record that may be in use elsewhere.
    if (n < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: reference count below zero (%d), label %s.\n", _label.chars(), n,
                 label ? label : "NULL");
        abort();
    }
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n", who.chars(), n,
                 label ? label : "NULL");
    // Whoever brings the count to zero deletes the record, so a caller must not touch it after
    // releasing its own reference. `n` is a local and can still be returned.
    if (n == 0) delete this;
    return n;
}

// Accepts the printable ASCII characters except the blank, codes 33 to 126, up to MAX_NAME_LEN of
// them. The unsigned cast makes bytes above 127 compare as large values, not negative ones. An
// empty name passes.
int FairShareData::valid_name(const string &name) {
    if (name.length() > MAX_NAME_LEN) return 0;
    for (int i = 0; i < name.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 33 || c > 126) return 0;
    }
    return 1;
}

int FairShareData::valid_values() const {
    if (_type != 0 && _type != 1) return 0;
    // isfinite is needed besides the sign test: a NaN compares false with everything, so `< 0.0`
    // alone would let it through and it would then spread through every sum.
    if (!std::isfinite(_cpu) || _cpu < 0.0 || !std::isfinite(_vqu) || _vqu < 0.0) return 0;
    if (_time_stamp < 0) return 0;
    return valid_name(_name);
}

// Forms the key again only after the values pass, so a refused record keeps the key it had.
int FairShareData::verify_content() {
    if (!valid_values()) return 0;
    form_key();
    return 1;
}

// Sends or receives the six fields in one fixed order, which both directions must share. The key
// is not sent; the receiver forms it from name and type.
int FairShareData::routeFastPath(CvStream &s, const char *label) {
    if (!s.isDecoding()) {
        return s.route(_name) && s.route(_type) && s.route(_cpu) && s.route(_vqu) && s.route(_time_stamp) &&
               s.route(_flag);
    }
    // Received into a scratch record first, so a broken or refused one leaves this record exactly
    // as it was.
    FairShareData in;
    if (!(s.route(in._name) && s.route(in._type) && s.route(in._cpu) && s.route(in._vqu) &&
          s.route(in._time_stamp) && s.route(in._flag))) {
        if (dprintf_flag_is_set(D_FAIRSHARE))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: a fair-share record could not be received.\n",
                     label ? label : "FairShareData::routeFastPath");
        return 0;
    }
    if (!in.valid_values()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: a fair-share record with a bad name, type (%d) or usage "
                 "(Cpu %g, Vqu %g) was refused.\n",
                 label ? label : "FairShareData::routeFastPath", in._type, in._cpu, in._vqu);
        // The fields were read whole but are unacceptable, so the stream itself is marked bad; the
        // caller then sees a failure and not merely a skipped record.
        s.set_good(false);
        return 0;
    }
    _name = in._name;
    _type = in._type;
    _cpu = in._cpu;
    _vqu = in._vqu;
    _time_stamp = in._time_stamp;
    _flag = in._flag;
    form_key();
    return 1;
}

// Decays the usage up to `t`, or to the present when `t` is 0, and moves the time stamp along.
// Takes no lock itself; update_all shows the expected use, under the record's write lock.
void FairShareData::update(long t) {
    long now = t != 0 ? t : static_cast<long>(time(nullptr));
    // Time never runs backwards here: a moment at or before the stamp changes nothing, so the same
    // decay is not applied twice.
    if (now <= _time_stamp) return;
    double f = FairShare::decayFactor(static_cast<double>(now - _time_stamp));
    _cpu *= f;
    _vqu *= f;
    _time_stamp = now;
}

// Usages can be added only at the same moment, so both are brought to the later of the two time
// stamps. With an interval of 1 hour, 100 at time 5000 plus 50 at time 3800 gives 100 + 50 *
// exp(-1), about 118.4, stamped 5000. `other` itself is not changed.
void FairShareData::plus(const FairShareData *other) {
    if (!other) return;
    long t = static_cast<long>(_time_stamp > other->_time_stamp ? _time_stamp : other->_time_stamp);
    update(t);
    double f = FairShare::decayFactor(static_cast<double>(t - other->_time_stamp));
    _cpu += other->_cpu * f;
    _vqu += other->_vqu * f;
}

// The counterpart of plus: the same alignment to the later time stamp, then a subtraction.
void FairShareData::minus(const FairShareData *other) {
    if (!other) return;
    long t = static_cast<long>(_time_stamp > other->_time_stamp ? _time_stamp : other->_time_stamp);
    update(t);
    double f = FairShare::decayFactor(static_cast<double>(t - other->_time_stamp));
    _cpu -= other->_cpu * f;
    _vqu -= other->_vqu * f;
    // Rounding must not leave a negative usage behind.
    if (_cpu < 0.0) _cpu = 0.0;
    if (_vqu < 0.0) _vqu = 0.0;
}

void FairShareData::printData(const char *caller) const {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    string when = fair_share_time_text(static_cast<long>(_time_stamp));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Vqu: %lf, Time Stamp: %d(%s)\n",
             caller ? caller : "FairShareData::printData", _label.chars(), _cpu, _vqu,
             static_cast<int>(_time_stamp), when.chars());
}

namespace {

// Takes a record's lock with `take` (write or read, `mode`), traced under
// D_LOCKING as `who`.
void traced_lock(Semaphore &lock, void (Semaphore::*take)(), const string &label, const char *who,
                 const char *mode) {
    // Without the trace flag the lock is taken directly and nothing is formatted. With it, the
    // first message comes before the wait, so a thread that is stuck shows which record it wants.
    if (!dprintf_flag_is_set(D_LOCKING)) {
        (lock.*take)();
        return;
    }
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareData %s for %s, value = %d\n", who,
             label.chars(), mode, lock.value());
    (lock.*take)();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareData %s lock, value = %d\n", who, mode, lock.value());
}

}  // namespace

void FairShareData::writeLock(const char *caller) {
    traced_lock(_lock, &Semaphore::p, _label, caller ? caller : "FairShareData::writeLock", "write");
}

void FairShareData::readLock(const char *caller) {
    traced_lock(_lock, &Semaphore::pr, _label, caller ? caller : "FairShareData::readLock", "read");
}

void FairShareData::unlock(const char *caller) {
    // Traced while the lock is still held; after the release another thread could already have
    // changed the value.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n",
                 caller ? caller : "FairShareData::unlock", _label.chars(), _lock.value());
    _lock.v();
}

// ---- FairShareHashtable ----------------------------------------------------

FairShareHashtable::FairShareHashtable(const char *name)
    : _name(name ? name : "NewTable"),
      _records(19, 0.75f),
      _lock(1, 0),
      _queue(nullptr),
      _wait_to_be_sent(false) {
    if (dprintf_flag_is_set(D_FAIRSHARE))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", _name.chars());
}

FairShareHashtable::~FairShareHashtable() {
    // A named local, because clear works on the character pointer and the text has to outlive that
    // call.
    string label = _name + " Destructor";
    clear(label.chars());
}

// Answers 0 and leaves the stream untouched; the table's contents travel through routeFastPath.
int FairShareHashtable::encode(CvStream &) { return 0; }

int FairShareHashtable::routeFastPath(CvStream &s, const char *label) {
    const char *who = label ? label : "FairShareHashtable::routeFastPath";
    if (!s.isDecoding()) {
        // The table stays locked from the count to the last record, so the number announced
        // matches the number sent.
        readLock(who);
        int n = size();
        int ok = s.route(n);
        for (Records::iterator it = _records.begin(); ok && it != _records.end(); ++it) {
            FairShareData *r = it.value();
            // Each record is locked in turn inside the table's lock, so its fields go out as one
            // consistent set.
            r->writeLock(who);
            ok = r->routeFastPath(s, who);
            r->unlock(who);
        }
        unlock(who);
        return ok;
    }
    int n = 0;
    if (!s.route(n)) return 0;
    // The count comes from the other side, so it is bounded before the loop allocates anything for
    // it.
    if (n < 0 || n > MAX_RECORDS) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %d fair-share records announced for %s; refused.\n", who,
                 n, _name.chars());
        s.set_good(false);
        return 0;
    }
    // Received records join what the table already holds, and one with the same key replaces the
    // older. Each insert takes the table's lock for itself, so when a later record fails, those
    // before it stay in the table.
    for (int i = 0; i < n; ++i) {
        FairShareData *r = new FairShareData();
        if (!r->routeFastPath(s, who)) {
            // Deleted directly and not through rel_ref, since no reference has been taken on it
            // yet.
            delete r;
            return 0;
        }
        // From here the table owns the record through the reference that do_insert takes, so it is
        // not used again.
        insert(r->fsKey(), r, who);
    }
    return 1;
}

void FairShareHashtable::writeLock(const char *caller) {
    if (!dprintf_flag_is_set(D_LOCKING)) {
        _lock.p();
        return;
    }
    const char *who = caller ? caller : "FairShareHashtable::writeLock";
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             who, _name.chars(), _lock.value());
    _lock.p();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who, _lock.value());
}

void FairShareHashtable::readLock(const char *caller) {
    if (!dprintf_flag_is_set(D_LOCKING)) {
        _lock.pr();
        return;
    }
    const char *who = caller ? caller : "FairShareHashtable::readLock";
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", who,
             _name.chars(), _lock.value());
    _lock.pr();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", who, _lock.value());
}

void FairShareHashtable::unlock(const char *caller) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
                 caller ? caller : "FairShareHashtable::unlock", _name.chars(), _lock.value());
    _lock.v();
}

// Like do_insert and do_clear, it takes no lock, so the table's lock is the caller's business. The
// record comes back without a reference: take one before unlocking if it is to be kept.
FairShareData *FairShareHashtable::do_find(const string &key) {
    FairShareData **r = _records.lookup(key);
    return r ? *r : nullptr;
}

void FairShareHashtable::do_insert(const string &key, FairShareData *record, const char *label) {
    if (!record) return;
    // Taken before the old entry is released. If `record` is the one already stored, the opposite
    // order could drop its count to zero and delete it.
    record->get_ref(label);
    FairShareData **slot = _records.lookup(key);
    if (!slot) {
        _records.insert(key, record);
        return;
    }
    FairShareData *old = *slot;
    *slot = record;
    // Storing the record already stored there drops the extra reference.
    old->rel_ref(label);
}

void FairShareHashtable::do_clear(const char *label) {
    // Drops the table's references first and the entries afterwards. A record held elsewhere lives
    // on outside the table.
    for (Records::iterator it = _records.begin(); it != _records.end(); ++it) it.value()->rel_ref(label);
    _records.clear();
}

// Takes the lock of each record but not that of the table, so the caller must keep the table from
// changing during the walk. With `t` 0 every record reads the clock for itself.
void FairShareHashtable::update_all(const char *label, long t) {
    for (Records::iterator it = _records.begin(); it != _records.end(); ++it) {
        FairShareData *r = it.value();
        r->writeLock(label);
        r->update(t);
        r->unlock(label);
    }
}

void FairShareHashtable::clear(const char *label) {
    writeLock(label);
    do_clear(label);
    unlock(label);
}

// The locked form of do_insert. The table takes its own reference, and the caller keeps any it
// already had.
void FairShareHashtable::insert(const string &key, FairShareData *record, const char *label) {
    writeLock(label);
    do_insert(key, record, label);
    unlock(label);
}

// ---- CvFairShareParms ------------------------------------------------------

CV_FIELD_TABLE(CvFairShareParms, Context,
               CV_FIELD(CvFairShareParms, operation, CvFairShareParms::FSP_OPERATION, "Operation"),
               CV_FIELD(CvFairShareParms, savedir, CvFairShareParms::FSP_SAVEDIR, "SaveDir"),
               CV_FIELD(CvFairShareParms, savefile, CvFairShareParms::FSP_SAVEFILE, "SaveFile"))

CvFairShareParms::CvFairShareParms() : operation(RESET_OR_RESTORE) {}

CvFairShareParms::CvFairShareParms(int op, const char *dir, const char *file)
    : operation(op), savedir(dir), savefile(file) {}

void CvFairShareParms::printData(const char *caller) const {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: fair_share_request: operation = %d, savedir = %s, savefile = %s\n",
             caller ? caller : "CvFairShareParms::printData", operation, savedir.chars(), savefile.chars());
}

string CvFairShareParms::save_file_name(const char *dir, long now) {
    string f(dir);
    // The slash is added only when missing, so a directory given with or without it leads to the
    // same file.
    if (!f.ends_with("/")) f += "/";
    f += "fair_share_data.";
    f += now;
    return f;
}

// ---- client side -----------------------------------------------------------

FairShareQueryResult::FairShareQueryResult()
    : number_of_entries(0),
      current_time(0),
      fair_share_total_shares(0),
      fair_share_interval(0),
      entry_names(0, 5),
      entry_types(0, 5),
      allocated_shares(0, 5),
      used_shares(0, 5),
      used_vq_shares(0, 5),
      ending_integer(-1) {}

namespace {

// Reads the ending integer element that closes a list reply.
int read_ending_integer(CvStream &s, int &value) {
    // The value is read back from `v`, so the decode has to fill the element it is handed. On
    // failure `value` keeps what it had.
    ElementInt v(-1);
    Element *target = &v;
    if (!Element::route_decode(s, target)) return 0;
    value = v.to_int();
    return 1;
}

// QueryFairShare (154) as a command sends it: the query record, then the
// reply (see FairShareQueryResult). Done once; a failure is not retried.
class FairShareQueryOutboundTransaction : public OutboundTransAction {
  public:
    FairShareQueryOutboundTransaction(int flags, const Vector<string> &users, const Vector<string> &groups)
        : OutboundTransAction(154, STREAM), complete(0) {
        // The exchange goes to the central manager. The limit of 0 makes a failed one final, so
        // the caller learns of it from `complete`.
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
        _request.query_flags = flags;
        _request.user_list = users;
        _request.group_list = groups;
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        // The request must be closed as a record before the stream is turned round for the reply.
        if (!_request.route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        FairShareQueryResult &r = result;
        if (!s.route(r.number_of_entries)) {
            setStatus(0);
            return 0;
        }
        // A negative count means that no times, shares or lists follow, only the ending integer.
        // The exchange still counts as complete, so callers must look at number_of_entries as
        // well.
        if (r.number_of_entries >= 0) {
            // The order is that of the reply on the stream; the && chain stops at the first field
            // that fails.
            if (!(s.route(r.current_time) && s.route(r.fair_share_total_shares) &&
                  s.route(r.fair_share_interval) && r.entry_names.route(s) && r.entry_types.route(s) &&
                  r.allocated_shares.route(s) && r.used_shares.route(s) && r.used_vq_shares.route(s))) {
                setStatus(0);
                return 0;
            }
        }
        if (!read_ending_integer(s, r.ending_integer)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        // Set only after the ending integer has arrived, so a reply that was cut short is never
        // taken for a full one.
        complete = 1;
        return status();
    }

    FairShareQueryResult result;
    int complete;

  private:
    QueryParms _request;
};

// FairShareOrder (155) as a command sends it: the request record, then one
// int. Done once; a failure is not retried.
class FairShareRequestOutboundTransaction : public OutboundTransAction {
  public:
    explicit FairShareRequestOutboundTransaction(const CvFairShareParms &request)
        : OutboundTransAction(155, STREAM), result(-1), complete(0) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
        _request.operation = request.operation;
        _request.savedir = request.savedir;
        _request.savefile = request.savefile;
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!_request.route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        int r = -1;
        if (!s.route(r)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        // `result` stays -1 until the answer has really been read, and `complete` tells such a -1
        // from one that was sent.
        result = r;
        complete = 1;
        return status();
    }

    int result;
    int complete;

  private:
    CvFairShareParms _request;
};

}  // namespace

int cv_fair_share_query(MachineQueue *queue, int flags, const Vector<string> &users,
                        const Vector<string> &groups, FairShareQueryResult *out, int timeout_ms) {
    if (!queue || !out) return 0;
    FairShareQueryOutboundTransaction *tx = new FairShareQueryOutboundTransaction(flags, users, groups);
    // The caller's own reference, taken before queueing, keeps the transaction alive for reading
    // its result after the queue is done with it.
    tx->get_ref("cv_fair_share_query");
    int ok = queue->enQueue(tx);
    // What the transaction read is copied only once its exchange ended.
    int idle = ok && queue->waitIdle(timeout_ms);
    ok = idle && tx->complete;
    // Copied even when the exchange failed, so `out` may then hold a partial reply; only a return
    // of 1 vouches for it. After a timeout `out` is untouched, as the transaction may still be
    // writing its result.
    if (idle) *out = tx->result;
    tx->rel_ref("cv_fair_share_query");
    return ok ? 1 : 0;
}

// The return value tells only whether an answer came; what the central manager answered is in
// *result. That is set to -1 first, so no early return leaves an old value there.
int cv_fair_share_order(MachineQueue *queue, const CvFairShareParms &request, int *result, int timeout_ms) {
    if (result) *result = -1;
    if (!queue) return 0;
    FairShareRequestOutboundTransaction *tx = new FairShareRequestOutboundTransaction(request);
    tx->get_ref("cv_fair_share_order");
    int ok = queue->enQueue(tx);
    ok = ok && queue->waitIdle(timeout_ms) && tx->complete;
    if (ok && result) *result = tx->result;
    tx->rel_ref("cv_fair_share_order");
    return ok ? 1 : 0;
}

// The same query through cv_send_request, without a queue of the caller's. It returns a request
// code instead of yes or no, and `out` is written only on CV_REQUEST_OK.
int cv_request_fair_share(int flags, const Vector<string> &users, const Vector<string> &groups,
                          FairShareQueryResult *out, CvError **err) {
    FairShareQueryOutboundTransaction tx(flags, users, groups);
    int rc = cv_send_request(&tx, CV_DAEMON_CM, nullptr, err);
    if (rc != CV_REQUEST_OK) return rc;
    if (out) *out = tx.result;
    return CV_REQUEST_OK;
}

// As with the query, a code other than CV_REQUEST_OK is handed back unchanged, and *result then
// stays at -1.
int cv_request_fair_share_order(const CvFairShareParms &request, int *result, CvError **err) {
    if (result) *result = -1;
    FairShareRequestOutboundTransaction tx(request);
    int rc = cv_send_request(&tx, CV_DAEMON_CM, nullptr, err);
    if (rc != CV_REQUEST_OK) return rc;
    if (result) *result = tx.result;
    return CV_REQUEST_OK;
}
