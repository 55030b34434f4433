// The negotiator's fair-share table and its figures.
//
// One global table (cmFairShareHashtable "globalCMFairShareHashtable", made
// by the process object) holds one cmFairShareData per user ("USER_name")
// and per group ("GROUP_name"). Each global record is the sum of the latest
// contribution of every job queue daemon that reported usage for its key
// (kept in the record's scheddContributions, by machine name), decayed over
// time (see cvapi/model/FairShare.h for the decay law), and the whole number
// of shares that usage amounts to:
//   used_shares    = Cpu / cmFairShare::cpu_per_share            (truncated)
//   used_vq_shares = Vqu / cmFairShare::cnode_seconds_per_share  (truncated)
// A per-share value of 0 (no processors reported yet) leaves the count as it
// was; a quotient beyond the int range counts as 2147483647.
//
// Readers: the step priority calculation (get_used_shares), the query of
// code 154 (getQueryData), the orders of code 155 (saveToFile / saveToPath,
// restoreFromFile, checkSchedds, clear, applyRestoredData); writers: the
// data of code 153 (receiveNewData) and reconfiguration (update_ALL).
//
// Locks: the table's lock before a record's, never the other way; at most
// one record lock at a time; a record's lock is always taken for writing,
// also by readers, whose reads may decay the record. contributing_schedds is
// guarded by the table's lock.
#ifndef CM_FAIRSHARE_CMFAIRSHARE_H
#define CM_FAIRSHARE_CMFAIRSHARE_H

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/Hashtable.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/FairShare.h"

class OutboundTransAction;
class cmMachine;

// A global record of the negotiator.
class cmFairShareData : public FairShareData {
  public:
    // A copy of `received` (usage, name, type, time stamp) with an empty
    // contributions table named "CM::HashtableFor" + key and both counts 0.
    explicit cmFairShareData(const FairShareData &received);
    // Deletes scheddContributions (releasing the contributions), logging
    // "FAIRSHARE: %s: scheddContributions deleted.\n" and "FAIRSHARE: %s:
    // Destructor called.\n".
    ~cmFairShareData() override;

    // Recomputes both counts from Cpu and Vqu (no decay); answers
    // used_shares.
    int calculate_used_shares();
    // update(t) (t 0: now), then calculate_used_shares(); answers
    // used_shares.
    int update_shares(long t);
    // Brings the record to the present when its stamp is older than now.
    void refresh();
    // refresh, used_shares, refresh (clock read again), used_vq_shares.
    // The caller holds the record's lock.
    void readCounts(int &used, int &used_vq);
    // Replaces the contribution of job queue daemon `schedd` by `record`
    // (unless it is older than the one held), under the record's lock.
    void updateExistingRecord(const string &schedd, FairShareData *record, const char *caller);
    // "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n"
    // and the Vqu line, under D_FAIRSHARE.
    void printData(const char *caller) const;

    FairShareHashtable *scheddContributions;  // owned
    int used_shares;
    int used_vq_shares;
};

// What the fair-share orders need of the machine model: the machine of a
// job queue daemon by name, the state of that daemon, and its outbound
// queue. By default they are cmMachine::find_machine, the machine's
// _schedd_state and cmMachine::queueSchedd; tests install their own.
class cmFairShareSchedds {
  public:
    // The machine of that name with one reference for the caller (tag
    // "cmFairShareHashtable::checkSchedds"), or null.
    typedef cmMachine *(*FindFcn)(const char *name);
    // The state of the machine's job queue daemon: below 1 (0 up and reset)
    // counts as up.
    typedef int (*StateFcn)(cmMachine *machine);
    // Queues `tx` (code 155, to the job queue daemon) on the machine's
    // outbound queue, which takes its own reference (MachineQueue::enQueue).
    // 1 queued, 0 refused.
    typedef int (*QueueFcn)(cmMachine *machine, OutboundTransAction *tx);
    // Appends the machines whose job queue daemon is up and not fenced,
    // each with one reference for the caller (same tag as FindFcn).
    typedef void (*UpFcn)(Vector<cmMachine *> &up);

    static FindFcn find_machine;
    static StateFcn schedd_state;
    static QueueFcn queue_order;
    static UpFcn schedds_up;
};

class cmFairShareHashtable : public FairShareHashtable {
  public:
    explicit cmFairShareHashtable(const char *name);
    ~cmFairShareHashtable() override;

    // The used shares of the record under `key`, brought to the present;
    // its used Vel Quon shares go to used_vq_shares. 0 and 0 without a
    // record. Table lock for writing.
    int get_used_shares(const string &key, int &used_vq_shares);
    // Decays every record (and its contributions) to now. Table lock for
    // writing.
    void update_ALL(const char *caller);
    // Merges the records of `data` as the contribution of job queue daemon
    // `schedd` (null data: nothing). The caller keeps and later deletes
    // `data`; the merged records stay alive through their references.
    void receiveNewData(const string &schedd, FairShareHashtable *data, const char *caller);
    // Merges one record; the caller holds the table's write lock.
    void updateOneRecord(const string &schedd, FairShareData *record, const char *caller);
    // A confirmed RESTORE: under one hold of the write lock, empties the
    // table and merges `data` as the contribution of `schedd`, so that no
    // reader sees the table empty or half restored.
    void applyRestoredData(const string &schedd, FairShareHashtable *data, const char *caller);
    // Sorts the job queue daemons that contributed into the machines that
    // are up (each with one reference, released by the caller with the tag
    // "cmFairShareHashtable::checkSchedds") and the names of those that are
    // down; answers the number down. Unknown machines are in neither list.
    int checkSchedds(Vector<cmMachine *> &up, Vector<string> &down);
    // One entry per requested user, then one per requested group, whether
    // or not a record exists. Answers the number of entries.
    int getQueryData(const Vector<string> &users, const Vector<string> &groups, Vector<string> &names,
                     Vector<int> &types, Vector<int> &allocated, Vector<int> &used, Vector<int> &used_vq);
    // One entry per record of the table.
    int getQueryData(Vector<string> &names, Vector<int> &types, Vector<int> &allocated, Vector<int> &used,
                     Vector<int> &used_vq);

    // ---- the save file (text lines; every character before a newline
    // shifted by FILE_SHIFT): line 1 the time of the save, then one line per
    // record: name, type, Cpu, Vqu, separated by one blank.
    enum { FILE_SHIFT = 0x2B, MAX_LINE = 1023 };
    // Writes the whole table to an open file: 0 on success, -1 for a null
    // pointer, otherwise the error of the write or the flush that failed
    // (judged by the calls' results, never by a left-over errno). The
    // records are brought to the present; nothing else changes.
    int saveToFile(FILE *fp);
    // Results of saveToPath.
    enum SaveResult { SAVE_OK = 0, SAVE_OPEN_FAILED = 1, SAVE_WRITE_FAILED = 2, SAVE_LINK_REFUSED = 3 };
    // Saves the table to `path` without ever harming the file there: the
    // text goes to a new temporary file beside it (exclusive creation, so
    // no link is followed), which is synced, closed and then renamed into
    // place. A path that names a symbolic link is refused. On failure the
    // temporary file is removed, the old file stays as it was, and *error
    // gets the error number.
    SaveResult saveToPath(const char *path, int *error);
    // Reads a saved file into a new table named `name`: the caller owns
    // the result; null for a null pointer or a file with any wrong line (a
    // bad time line, a wrong record line, a line longer than MAX_LINE
    // characters or holding a NUL byte). All or nothing.
    FairShareHashtable *restoreFromFile(FILE *fp, const string &name);

    // Number of job queue daemons that ever contributed.
    int contributingSchedds();

    // The allocated shares of a user (type 0) or group (type 1): the
    // fair_shares of its stanza, else of the "default" stanza; 0 without
    // either.
    static int allocated_shares(const string &name, int type);

  protected:
    // receiveNewData with the write lock held.
    void do_receiveNewData(const string &schedd, FairShareHashtable *data, const char *caller);
    // Name of the caller for log lines: `caller`, else `own`.
    static const char *who(const char *caller, const char *own) { return caller ? caller : own; }

    // Job queue daemon machine name -> time of its last merged data.
    Hashtable<string, int> contributing_schedds;
};

class cmFairShare {
  public:
    // Machine reports change the counts and the per-share figures while
    // their threads hold the configuration only shared, and the scheduler
    // reads the figures meanwhile: a count and the figure made from it
    // change together under figures_lock, and the figures are read
    // without it.
    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;
    static int number_of_processors;  // under figures_lock
    static int number_of_VQ_cnodes;   // under figures_lock
    static std::mutex figures_lock;

    // The per-share rule: units x fair_share_interval x 1200.0 /
    // fair_share_total_shares (product first), the largest double when the
    // total shares are 0.
    static double perShare(int units);
    // Recompute cpu_per_share from number_of_processors.
    static void calculateCpuPerShare();
};

#endif
