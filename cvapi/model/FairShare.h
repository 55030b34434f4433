// Fair share, the library side: the process-wide settings, the usage record
// of one user or group (FairShareData), a named table of such records
// (FairShareHashtable), the fair-share order request (CvFairShareParms), and
// the client calls a command uses to query the central manager (code 154)
// and to send it an order (code 155).
//
// Usage and its decay. A record holds the CPU seconds (Cpu) and Vel Quon
// compute-node seconds (Vqu) its user or group used, decayed to its time
// stamp. Decay is exponential: over dt seconds both values are multiplied
// by exp(-3 * dt / I), I the fair-share interval in seconds. With that law
// a cluster of N processors busy without pause settles at N * I / 3 CPU
// seconds of usage, which is exactly what the negotiator's per-share value
// (N * interval hours * 1200 / total shares) makes the cluster's total
// shares. An interval of 0 (never configured) decays nothing.
//
// Locks. A table has one reader/writer lock ("FairShareHashtable" in lock
// traces); each record has its own ("FairShareData"). The table's lock is
// taken before a record's, never the other way, and at most one record lock
// is held at a time. The do_* operations expect the caller to hold the
// table's lock; clear and insert take it themselves.
//
// References. A record is reference counted: a table holds one reference on
// every record it stores and drops it when the record leaves. A new record
// has count 0 and belongs to its creator until someone takes a reference.
#ifndef CVAPI_MODEL_FAIRSHARE_H
#define CVAPI_MODEL_FAIRSHARE_H

#include <ctime>

#include "common/Hashtable.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/threads/Semaphore.h"

class CvCluster;
class CvStream;
class FairShareQueue;
class MachineQueue;

// ---------------------------------------------------------------------------
// The process-wide fair-share settings. Written only while the
// configuration is (re)installed (the "Configuration" lock held
// exclusively), read by every thread that holds it shared.
class FairShare {
  public:
    // Fair-share scheduling is on: the cluster hands out shares
    // (FAIR_SHARE_TOTAL_SHARES above 0).
    static bool isOn;
    // FAIR_SHARE_INTERVAL, in hours.
    static int fair_share_interval;
    // FAIR_SHARE_TOTAL_SHARES.
    static int fair_share_total_shares;
    // Atomic reads and writes of isOn and fair_share_interval, for threads
    // that change them outside a reconfiguration (the job queue daemon
    // adopts the central manager's interval from its report's answer).
    static bool on() { return __atomic_load_n(&isOn, __ATOMIC_ACQUIRE); }
    static void setOn(bool v) { __atomic_store_n(&isOn, v, __ATOMIC_RELEASE); }
    static int interval() { return __atomic_load_n(&fair_share_interval, __ATOMIC_ACQUIRE); }
    static void setInterval(int v) { __atomic_store_n(&fair_share_interval, v, __ATOMIC_RELEASE); }
    // Display names of the order codes, by code: 0 "RESET", 1 "RESTORE".
    static const char *const fair_share_orders[2];

    enum { USER = 0, GROUP = 1 };
    enum { RESET = 0, RESTORE = 1 };

    // Copies the settings from a cluster record (null: fair share off,
    // both numbers 0). The first call also registers a reconfiguration
    // hook, so that every later installed reading refreshes them.
    static void configure(const CvCluster *cluster);
    // "USER_" + name for type 0, "GROUP_" + name otherwise.
    static string formKey(const string &name, int type);
    // Logs the settings under D_FAIRSHARE; `caller` heads the line (null:
    // "FairShare::printData").
    static void printData(const char *caller);
    // Factor by which usage shrinks over `seconds` with the current interval
    // (1.0 for seconds <= 0 or an interval of 0).
    static double decayFactor(double seconds);
};

// Local time text of a time stamp ("Tue Mar  5 14:02:11 2024"), for logs.
string fair_share_time_text(long t);

// ---------------------------------------------------------------------------
// The usage of one user (type 0) or group (type 1). Sub-type 140.
class FairShareData : public Context {
  public:
    CV_FIELDS(FairShareData);

    static const int SUB_TYPE = 140;
    // Field codes of the tagged form (encode/decode/fetch/insert).
    enum {
        FS_NAME = 140001,
        FS_TYPE = 140002,
        FS_CPU = 140003,
        FS_VQU = 140004,
        FS_TIME_STAMP = 140005,
        FS_FLAG = 140006,
    };
    // Longest name a record accepts from a stream.
    enum { MAX_NAME_LEN = 1024 };

    FairShareData();
    // `flag` is the job queue daemon's own mark of the record (-1 for a
    // record restored from a file); the negotiator carries it unread.
    FairShareData(const string &name, double cpu, long time_stamp, int type, int flag, double vqu);
    // A copy of the usage, name, type and flag, with its own lock and a
    // reference count of 0.
    FairShareData(const FairShareData &other);
    FairShareData &operator=(const FairShareData &) = delete;
    ~FairShareData() override;

    int sub_type() const override { return SUB_TYPE; }
    const char *type_name() const override { return "FairShareData"; }

    // Traced reference counting: "+REF(FAIRSHARE): ..." / "-REF(FAIRSHARE):
    // ..." under D_REFCOUNT. rel_ref deletes the record at 0; below 0 the
    // process aborts. Both answer the new count.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // Tagged form: the generic field-table form (encode, decode, fetch,
    // insert of Context). A decoded record is checked (verify_content: type
    // 0 or 1, finite non-negative usage, a valid name) and gets its key and
    // label.
    int verify_content() override;

    // The record's own operations, in slot order.
    // Fast form (what tables carry): name, type, Cpu, Vqu, time stamp
    // (64-bit), flag, each plain XDR. A decode checks the values as
    // verify_content does and fails on anything else; `label` names the
    // caller in traces (null: the function's name). 1 or 0.
    virtual int routeFastPath(CvStream &s, const char *label);
    // A string element holding the record's name (the caller's).
    Element *key() override { return Element::allocate_string(_name); }
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }

    // Decays Cpu and Vqu to time t (0: now) and sets the time stamp to it;
    // a time before the stamp changes nothing (the stamp never goes back).
    void update(long t);
    // Adds or subtracts another record's usage. Both are taken to the later
    // of the two time stamps first (this record decays when it is older;
    // the other's values are decayed on the fly, the other record is not
    // changed). A subtraction never leaves a value below 0.
    void plus(const FairShareData *other);
    void minus(const FairShareData *other);

    // "FAIRSHARE: %s: %s: Cpu: %lf, Vqu: %lf, Time Stamp: %d(%s)\n" under
    // D_FAIRSHARE (caller, or "FairShareData::printData" when null).
    void printData(const char *caller) const;

    // The record's lock, traced under D_LOCKING with the caller label.
    void writeLock(const char *caller);
    void readLock(const char *caller);
    void unlock(const char *caller);

    const string &name() const { return _name; }
    int fsType() const { return _type; }
    double cpu() const { return _cpu; }
    double vqu() const { return _vqu; }
    long timeStamp() const { return static_cast<long>(_time_stamp); }
    int flag() const { return _flag; }
    // "USER_" or "GROUP_" followed by the name.
    const string &fsKey() const { return _key; }
    const string &label() const { return _label; }

    // 1 when every character of `name` is printable and not a blank
    // (codes 33 to 126) and the name is at most MAX_NAME_LEN long.
    static int valid_name(const string &name);

  protected:
    // Forms key and label from name and type.
    void form_key();
    // 1 when the values may stand in a record (type, finite usage >= 0,
    // name).
    int valid_values() const;

    string _name;
    int _type;
    double _cpu;
    double _vqu;
    int64_t _time_stamp;
    int _flag;
    string _key;
    string _label;
    Semaphore _lock{1, 0};  // writeLock, readLock, unlock
};

// ---------------------------------------------------------------------------
// A named table of records, by key. Not a Context: its data travel through
// routeFastPath.
class FairShareHashtable {
  public:
    typedef Hashtable<string, FairShareData *> Records;

    // Name "NewTable" when none is given; 19 buckets, load factor 0.75.
    // Logs "FAIRSHARE: FairShareHashtable %s has been created.\n".
    explicit FairShareHashtable(const char *name = nullptr);
    // Clears the table (under its lock, label "<name> Destructor"), then
    // destroys lock and table.
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable &) = delete;
    FairShareHashtable &operator=(const FairShareHashtable &) = delete;

    // --- virtual operations, in slot order
    // Writes nothing, answers 0: a table travels only through routeFastPath.
    virtual int encode(CvStream &s);
    // Moves the records in the stream's direction: the count (int), then
    // each record's fast form. Takes the table's lock itself (shared while
    // encoding, with each record's lock around its record; exclusive for
    // each insertion while decoding), so the caller holds neither.
    // Decoding inserts the records as they arrive (a count below 0 or above
    // MAX_RECORDS fails at once); on failure the records read so far stay,
    // the answer is 0. `label` (null: "FairShareHashtable::routeFastPath")
    // labels the references taken.
    virtual int routeFastPath(CvStream &s, const char *label);

    enum { MAX_RECORDS = 1000000 };

    const string &name() const { return _name; }

    // The table's lock, traced under D_LOCKING with the caller label.
    void writeLock(const char *caller);
    void readLock(const char *caller);
    void unlock(const char *caller);

    // --- under the table's lock (held by the caller)
    // The record under `key`, or null; no reference is taken.
    FairShareData *do_find(const string &key);
    // Stores `record` under `key` (one reference, labelled), replacing and
    // releasing any record stored there before.
    void do_insert(const string &key, FairShareData *record, const char *label);
    // Removes every record, releasing the table's references.
    void do_clear(const char *label);
    // Decays every record to time t (0: now), each under its own lock.
    void update_all(const char *label, long t);
    // The records, for walks under the lock.
    Records &records() { return _records; }
    int size() const { return static_cast<int>(_records.size()); }

    // --- locked forms
    void clear(const char *label);
    void insert(const string &key, FairShareData *record, const char *label);

  protected:
    string _name;
    Records _records;
    Semaphore _lock;
    // The job queue daemon's queue file and its "data waiting to be sent"
    // mark; the negotiator leaves both alone.
    FairShareQueue *_queue;
    bool _wait_to_be_sent;
};

// ---------------------------------------------------------------------------
// The fair-share order request (code 155), sub-type 141.
class CvFairShareParms : public Context {
  public:
    CV_FIELDS(CvFairShareParms);

    static const int SUB_TYPE = 141;
    enum {
        FSP_OPERATION = 141001,
        FSP_SAVEDIR = 141002,
        FSP_SAVEFILE = 141003,
    };
    // Operations.
    enum { RESET_OR_RESTORE = 0, SAVE = 1 };

    CvFairShareParms();
    CvFairShareParms(int operation, const char *savedir, const char *savefile);
    ~CvFairShareParms() override {}

    int sub_type() const override { return SUB_TYPE; }
    const char *type_name() const override { return "CvFairShareParms"; }

    // Logs the request under D_FAIRSHARE.
    void printData(const char *caller) const;

    // The file a SAVE into `dir` writes: "<dir>/fair_share_data.<seconds>"
    // (a trailing '/' of dir is not doubled).
    static string save_file_name(const char *dir, long now);

    int operation;
    string savedir;
    string savefile;
};

// ---------------------------------------------------------------------------
// Client side.

// The answer of the fair-share query.
struct FairShareQueryResult {
    FairShareQueryResult();
    // The count of entries, or the refusal: -41 not an administrator, -39
    // not the BACKFILL scheduler, -40 fair share off.
    int number_of_entries;
    // Sent only when number_of_entries >= 0.
    int current_time;
    int fair_share_total_shares;
    int fair_share_interval;  // hours
    Vector<string> entry_names;
    Vector<int> entry_types;  // 0 user, 1 group
    Vector<int> allocated_shares;
    Vector<int> used_shares;
    Vector<int> used_vq_shares;
    // The ending integer: 1 when the negotiator counts the requester as an
    // administrator.
    int ending_integer;
};

// Asks the negotiator that `queue` addresses (a stream queue to its main
// port or unix socket; the caller owns the queue) for the fair-share state:
// the query record (QueryParms) with `flags` QueryParms::QUERY_ALL, or
// QUERY_USER / QUERY_GROUP with the lists. Waits at most timeout_ms for the exchange. 1 when a whole
// reply was read into `out`, 0 when the negotiator could not be reached or
// the reply was cut (out then holds what arrived).
int cv_fair_share_query(MachineQueue *queue, int flags, const Vector<string> &users,
                        const Vector<string> &groups, FairShareQueryResult *out, int timeout_ms = 30000);

// Sends a fair-share order (SAVE, RESET, RESTORE) to the negotiator that
// `queue` addresses and reads its answer into *result (0 done; -41, -39,
// -40, -6, -43, -42, -38 refusals). 1 when the answer was read, 0 when the
// exchange failed (*result is then -1).
int cv_fair_share_order(MachineQueue *queue, const CvFairShareParms &request, int *result,
                        int timeout_ms = 30000);

class CvError;
// The same two exchanges over the commands' request path
// (cvapi/api/CvRequest.h: one connection to the central manager of the
// configuration, with the user's credential): 0 with the answer read (the
// refusals are in out->number_of_entries and *result), or a negative
// CvRequestResult with *err set.
int cv_request_fair_share(int flags, const Vector<string> &users, const Vector<string> &groups,
                          FairShareQueryResult *out, CvError **err);
int cv_request_fair_share_order(const CvFairShareParms &request, int *result, CvError **err);

#endif
