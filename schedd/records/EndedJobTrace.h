// The trace of ended jobs: the jobs that ended here lately, kept in the
// spool ("ended_jobs") as long as a question about them can still come.
//
// Two questions come after a job is gone from the store:
//   - a submitter whose answer was lost asks again whether the job was
//     taken (a job query by its identifier, within about a minute of the
//     lost answer): a job that ran and ended meanwhile was submitted;
//   - another cluster's daemon that was stopped between the last answer
//     of its send and letting its copy go sends the job again at its
//     restart (any time later): a job taken in here before, by its
//     identifier, its sending cluster and the identity the sender gave it,
//     is not taken in (and run) a second time.
//
// An entry: the end's time, the job's identifier and, for a job taken in
// from another cluster, that cluster and the job's identity there. Entries
// of this cluster's jobs are kept kLocalSeconds, those of other clusters'
// jobs kRemoteSeconds, at most kMaxEntries of each kind (the oldest go
// first).
//
// The file: one line per entry, "L|R <time> <id> <cluster> <identity>
// <check>\n" ("-" for an empty field; <check> the FNV-1a sum of the line
// before it, eight hex digits). A line that does not match its check (a
// torn end) is skipped and named in the log. Lines are appended as jobs
// end (an entry of another cluster's job is synced before the job leaves
// the queue file); the file is written anew, with only the entries kept,
// when it is first read and when it grew to twice them.
#ifndef SCHEDD_RECORDS_ENDEDJOBTRACE_H
#define SCHEDD_RECORDS_ENDEDJOBTRACE_H

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class Job;

class EndedJobTrace {
  public:
    enum { kLocalSeconds = 600, kRemoteSeconds = 30 * 86400, kMaxEntries = 20000 };

    // The trace kept in the directory `dir` (read on first use).
    explicit EndedJobTrace(const std::string &dir) : _dir(dir) {}
    ~EndedJobTrace();
    EndedJobTrace(const EndedJobTrace &) = delete;
    EndedJobTrace &operator=(const EndedJobTrace &) = delete;

    // Notes the end of a job: one of another cluster (`cluster` and
    // `identity` not empty), else one of this cluster.
    void noteEnded(const std::string &id, const std::string &cluster, const std::string &identity);
    // Whether a job of that identifier ended here within the time kept.
    bool endedLately(const std::string &id);
    // Whether the job `id` taken in from `cluster` with `identity` ended
    // here within the time kept.
    bool endedRemote(const std::string &id, const std::string &cluster, const std::string &identity);

    // The trace of this daemon's spool (null before the daemon has one).
    static EndedJobTrace *ofDaemon();

  private:
    struct Entry {
        long when = 0;
        char kind = 'L';
        std::string id, cluster, identity;
    };
    static std::string keyOf(char kind, const std::string &id, const std::string &cluster);
    // The caller holds _lock.
    void load();
    void apply(const Entry &e);
    void expire(long now);
    // Whether the entry is still within its time at `now`.
    static bool kept(const Entry &e, long now);
    bool rewrite();
    bool append(const Entry &e);
    std::string path() const { return _dir + "/ended_jobs"; }

    std::string _dir;
    std::mutex _lock;
    bool _loaded = false;
    int _fd = -1;
    size_t _lines = 0;  // lines in the file
    std::unordered_map<std::string, Entry> _entries;
    // Keys in the order of their ends, per kind (a key whose entry was
    // renewed stays at its old place too: its time tells).
    std::deque<std::pair<long, std::string>> _local, _remote;
};

// Notes in the daemon's trace that `job` ended (its steps ended, or it
// was removed): a job taken in from another cluster with the identity its
// sender gave it, or a job of this cluster.
void schedd_note_job_ended(Job *job);

#endif
