// Fair-share usage of ended steps and its report to the central manager
// (see FairShareReport.h).
#include "schedd/completion/FairShareReport.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"

// Turns the CPU use of an ended step into records keyed by user and group, merges them into a
// longer-lived table, keeps them in a queue file and sends a table to the central manager. The
// merge answers copies of the merged records, in a table that fits both the store function and the
// transaction. Record numbers of the queue file live in one map shared by the read, store and
// clear functions. A queue has to be read before it is stored to: without that its numbering
// starts at 1 and new keys would take numbers the file already uses.
std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

namespace {

// User and system time count alike. The microseconds are summed before the division, so their sum
// may pass one second: 1 s + 2 s with 700000 and 600000 microseconds gives 3 + 1.3 = 4.3.
double seconds(const Rusage &u) {
    return static_cast<double>(u.utime_sec + u.stime_sec) +
           static_cast<double>(u.utime_usec + u.stime_usec) / 1e6;
}

void add_record(FairShareHashtable *t, const string &name, int type, double cpu, long stamp,
                const char *caller) {
    // The key comes from the record itself, so the table's key and the record's name and type
    // cannot disagree.
    FairShareData *r = new FairShareData(name, cpu, stamp, type, 0, 0.0);
    t->insert(r->fsKey(), r, caller);
}

}  // namespace

FairShareHashtable *schedd_step_fair_share_data(LmStep *step, const char *caller) {
    Job *job = step ? step->job() : nullptr;
    // A null answer must be caught by the caller, because schedd_add_fair_share_data uses its data
    // table without a test.
    if (!job || job->owner().length() == 0) return nullptr;
    double cpu = 0.0;
    StepMachineCursor c = nullptr;
    for (CvMachine *m = step->getFirstMachine(c); m != nullptr; m = step->getNextMachine(c)) {
        // The cursor, not the machine, leads to the status. A machine without a status or without
        // dispatch usage adds nothing, so the sum can stay 0.0 and the records are still made.
        Status *s = Step::statusAt(c);
        if (s && s->dispatchUsage()) cpu += seconds(s->dispatchUsage()->jobUsage());
    }
    // A step whose completion time was not set (0 or below) is stamped with the present time.
    const long stamp =
        step->completionTime > 0 ? static_cast<long>(step->completionTime) : static_cast<long>(time(nullptr));
    FairShareHashtable *t = new FairShareHashtable(step->id().chars());
    add_record(t, job->owner(), FairShare::USER, cpu, stamp, caller);
    const string &group = step->stepVars()->_group;
    // The group gets the full amount too, not a split: 10 CPU seconds give 10 to the owner's
    // record and 10 to the group's.
    if (group.length()) add_record(t, group, FairShare::GROUP, cpu, stamp, caller);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: step %s used %f CPU seconds for %s.\n", caller, step->id().chars(),
             cpu, job->owner().chars());
    return t;
}

FairShareHashtable *schedd_add_fair_share_data(FairShareHashtable *table, FairShareHashtable *data,
                                               const char *caller) {
    FairShareHashtable *changed = new FairShareHashtable(table->name().chars());
    // The copies are gathered here and put into the new table only after both locks are given up.
    // Under a held table lock the code uses do_find and do_insert; insert is kept for tables it
    // has not locked.
    std::vector<FairShareData *> copies;
    data->readLock(caller);
    table->writeLock(caller);
    for (FairShareHashtable::Records::iterator it = data->records().begin(); it != data->records().end();
         ++it) {
        FairShareData *add = it.value();
        FairShareData *mine = table->do_find(add->fsKey());
        if (mine) {
            // The table's write lock guards its set of records, while a record's values are
            // changed under the record's own lock.
            mine->writeLock(caller);
            mine->plus(add);
            mine->unlock(caller);
        } else {
            // The data table keeps its record, so this table needs one of its own; otherwise both
            // would point to the same object.
            mine = new FairShareData(*add);
            table->do_insert(mine->fsKey(), mine, caller);
        }
        mine->readLock(caller);
        // Copied after the merge, so the report carries the record's new total and stays
        // unaffected by later changes to the table.
        copies.push_back(new FairShareData(*mine));
        mine->unlock(caller);
    }
    table->unlock(caller);
    data->unlock(caller);
    for (FairShareData *r : copies) changed->insert(r->fsKey(), r, caller);
    return changed;
}

// ---- the fair-share queue file ---------------------------------------------------
//
// Each record is a FairShareData in its fast form under a number of its
// own; the numbers of a file's keys are learned when it is read and given
// out from there for keys it does not hold yet.

namespace {

struct StoredKeys {
    std::map<std::string, int> number;  // fsKey -> record number
    // Stays above each number seen in the file or given out since, so a new key cannot land on a
    // record in use.
    int next = 1;
};

std::mutex stored_lock;
// Keyed by the queue object's address, not its path; an entry comes into being at the first use of
// a queue.
std::map<const FairShareQueue *, StoredKeys> stored;  // under stored_lock

// Finding and giving out happen under one lock, so two threads storing the same new key get the
// same number. With keys at 1 and 4, next is 5: a new key gets 5, and asking for it again gives 5.
int number_of(const FairShareQueue *q, const string &key) {
    std::lock_guard<std::mutex> g(stored_lock);
    StoredKeys &k = stored[q];
    auto it = k.number.find(key.chars());
    if (it != k.number.end()) return it->second;
    const int n = k.next++;
    k.number[key.chars()] = n;
    return n;
}

}  // namespace

int schedd_read_fair_share_queue(FairShareQueue *queue, FairShareHashtable *table) {
    static const char *const fn = "schedd_read_fair_share_queue";
    if (!queue || !table) return 0;
    StoredKeys keys;
    std::vector<FairShareData *> read;
    queue->forEachRecord([&](int number, const std::string &bytes) {
        // Done before the record is decoded, so a dropped record's number is passed over too: an
        // unreadable record 7 still moves next to 8.
        if (number >= keys.next) keys.next = number + 1;
        CvMemStream ms(bytes.data(), bytes.size());
        ms.decode();
        FairShareData *r = new FairShareData();
        // The key is looked at only when decoding succeeded. Of two records with the same key the
        // first one read is kept, and the later one is dropped from the file.
        if (!r->routeFastPath(ms, fn) || keys.number.count(r->fsKey().chars())) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: record %d of %s cannot be read; it is dropped.\n", fn,
                     number, queue->path().chars());
            delete r;
            queue->removeRecord(number);
            return;
        }
        keys.number[r->fsKey().chars()] = number;
        read.push_back(r);
    });
    {
        std::lock_guard<std::mutex> g(stored_lock);
        // Replaces what was known of this queue in one step; the lock is not held while the file
        // is read.
        stored[queue] = keys;
    }
    table->writeLock(fn);
    for (FairShareData *r : read) {
        r->printData(fn);
        // Where the table already has the key, only the values are taken over and the read record
        // is deleted; otherwise the table gets the read record itself.
        if (FairShareData *mine = table->do_find(r->fsKey())) {
            mine->writeLock(fn);
            mine->plus(r);
            mine->unlock(fn);
            delete r;
        } else {
            table->do_insert(r->fsKey(), r, fn);
        }
    }
    table->unlock(fn);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d fair-share records read from %s.\n", fn,
             static_cast<int>(read.size()), queue->path().chars());
    return static_cast<int>(read.size());
}

int schedd_store_fair_share(FairShareQueue *queue, FairShareHashtable *records, bool wait) {
    static const char *const fn = "schedd_store_fair_share";
    if (!queue || !records) return 0;
    // The records are turned into bytes under the read lock and written after it is released, so
    // slow file writes do not hold up users of the table.
    std::vector<std::pair<int, std::string>> out;
    records->readLock(fn);
    for (FairShareHashtable::Records::iterator it = records->records().begin();
         it != records->records().end(); ++it) {
        FairShareData *r = it.value();
        CvMemStream ms;
        ms.encode();
        r->readLock(fn);
        const int ok = r->routeFastPath(ms, fn);
        r->unlock(fn);
        if (ok)
            out.emplace_back(number_of(queue, r->fsKey()),
                             std::string(ms.data() ? ms.data() : "", ms.size()));
    }
    records->unlock(fn);
    int rc = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // Only the last write waits, which makes the earlier ones durable with it: three records
        // give two putRecordLater calls and one putRecord.
        const bool last = i + 1 == out.size();
        const std::string &b = out[i].second;
        const int r = wait && last ? queue->putRecord(out[i].first, b.data(), b.size())
                                   : queue->putRecordLater(out[i].first, b.data(), b.size());
        // A failed write does not end the loop; the remaining records are still tried.
        if (r < 0) rc = -1;
    }
    if (rc < 0)
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fair-share records cannot be written to %s.\n", fn,
                 queue->path().chars());
    return rc;
}

void schedd_clear_fair_share_queue(FairShareQueue *queue) {
    if (!queue) return;
    // The numbers are collected first, so no record is removed while the queue is being walked.
    std::vector<int> numbers;
    queue->forEachRecord([&](int number, const std::string &) { numbers.push_back(number); });
    for (int n : numbers) queue->removeRecord(n);
    std::lock_guard<std::mutex> g(stored_lock);
    // Only the keys are forgotten; next keeps its value, so if it was 5, the first key stored
    // afterwards gets 5 and not 1.
    stored[queue].number.clear();
}

// ---- 153 ----------------------------------------------------------------------

FairShareHashtable *schedd_copy_fair_share_table(FairShareHashtable *table, const char *caller) {
    FairShareHashtable *copy = new FairShareHashtable(table->name().chars());
    std::vector<FairShareData *> records;
    table->readLock(caller);
    for (FairShareHashtable::Records::iterator it = table->records().begin(); it != table->records().end();
         ++it) {
        FairShareData *r = it.value();
        // The table's read lock does not cover a record's values, which a merge changes under the
        // record's own lock.
        r->readLock(caller);
        records.push_back(new FairShareData(*r));
        r->unlock(caller);
    }
    table->unlock(caller);
    for (FairShareData *r : records) copy->insert(r->fsKey(), r, caller);
    return copy;
}

// The return code starts at -1, so a transaction destroyed before it got an answer is treated as a
// failed send.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable *table,
                                                                           bool whole)
    : OutboundTransAction(153, STREAM), _table(table), _return_code(-1), _whole(whole) {
    setDestination(CV_KIND_CM);
    const int n = ++cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
}

// The answer takes effect here, not in do_command: above 0 it becomes the interval, 0 turns fair
// share off, below 0 is only logged.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    const char *name = _table ? _table->name().chars() : "";
    if (_return_code > 0) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        if (_return_code != FairShare::interval()) {
            // Logged before setInterval, while the old value can still be read.
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                     "with the "
                     "CM.\n",
                     FairShare::interval(), _return_code);
            FairShare::setInterval(_return_code);
        }
    } else if (_return_code == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling "
                 "is turned "
                 "off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::setOn(false);
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    }
    LmDaemon *d = LmDaemon::theLmDaemon;
    // The exchange is reached only for an accepted send of the whole table; it clears the mark and
    // tells whether it was set, so one transaction alone logs the change.
    if (_whole && _return_code > 0 && d && d->fairShareWaitToBeSent.exchange(false))
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
    // Comes after the last use of name, which points into the table.
    delete _table;
    const int n = --cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
}

int SendFairShareDataOutboundTransaction::do_command() {
    static const char *const fn = "virtual int SendFairShareDataOutboundTransaction::do_command()";
    // An answer from an earlier run must not count for this one.
    _return_code = -1;
    if (!_table) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n",
                 fn);
        return 1;
    }
    CvStream &s = *getStream();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn,
             _table->name().chars());
    s.encode();
    string name = _table->name();
    if (!s.route(name) || !_table->routeFastPath(s, fn)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 _table->name().chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    // The record has to be ended before the stream is turned to decoding for the answer.
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        setStatus(0);
        return 0;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    s.decode();
    int rc = -1;
    if (!s.route(rc)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    // The status says that the exchange worked, even when the answer is 0 or negative; the verdict
    // itself is in the return code.
    setStatus(1);
    _return_code = rc;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, _return_code);
    return 1;
}
