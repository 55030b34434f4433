// The job key allocator of the process object (see JobKeys.h).
#include "cm/core/JobKeys.h"

#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

namespace {

const char *const kJobKeyLock = "job key lock";

inline int key_in_range(int key) {
    // key - 1 taken as unsigned: 0 and negatives wrap above the bound.
    return static_cast<unsigned>(key) - 1u <= static_cast<unsigned>(CM_JOB_KEY_MAX - 1);
}

}  // namespace

int cm::createJobKey() {
    CV_WRITE_LOCK(job_key_lock, kJobKeyLock);
    // -1 means that no key was given out or recorded yet, so the clock seeds the search. The mask
    // caps the seed at 65519 but can yield 0; the range test in the loop turns that into 1, as it
    // does 65520 after the highest key.
    int candidate =
        _last_job_key == -1 ? static_cast<int>(time(nullptr) & CM_JOB_KEY_SEED_MASK) : _last_job_key + 1;
    int key = -1;
    // At most one probe per key: with every key in use the search ends
    // instead of spinning under the lock.
    for (int probes = 0; probes < CM_JOB_KEY_MAX; ++probes, ++candidate) {
        if (!key_in_range(candidate)) candidate = 1;
        if (!_job_keys.test(candidate - 1)) {
            key = candidate;
            break;
        }
    }
    if (key > 0) {
        _job_keys.set(key - 1);
        _last_job_key = key;
    } else {
        dprintfx(D_ALWAYS, "createJobKey: all %d job keys are in use; no job key is available.\n",
                 CM_JOB_KEY_MAX);
    }
    CV_UNLOCK(job_key_lock, kJobKeyLock);
    return key;
}

void cm::recordJobKey(cmStep *step, int key) {
    if (!key_in_range(key)) {
        // The key came back from a job queue daemon: never index the key
        // set with it.
        dprintfx(D_ALWAYS, "recordJobKey: job key %x of step %s is out of range and is not recorded.\n", key,
                 step ? step->id().chars() : "");
        return;
    }
    CV_WRITE_LOCK(job_key_lock, kJobKeyLock);
    if (!_job_keys.test(key - 1)) {
        _job_keys.set(key - 1);
        // The next createJobKey searches from the key after this one; a duplicate leaves that
        // starting point alone.
        _last_job_key = key;
    } else {
        // The first holder has only its bit in the key set and no record, so the second holder's
        // record starts at 2. Records of one key carry the same total: a third holder raises the
        // existing record to 3 and adds its own with 3.
        int count = 2;
        UiList<JobKeyDuplicate>::cursor_t c = nullptr;
        for (JobKeyDuplicate *d = _job_key_duplicates.next(c); d; d = _job_key_duplicates.next(c)) {
            if (d->key == key) {
                d->count += 1;
                count = d->count;
            }
        }
        _job_key_duplicates.insert_last(new JobKeyDuplicate{key, step, count});
        dprintfx(D_ALWAYS, "Job key %x is assigned to more than one step.\n", key);
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is %d.\n", key, count);
    }
    CV_UNLOCK(job_key_lock, kJobKeyLock);
}

void cm::returnJobKey(cmStep *step, int key) {
    if (!key_in_range(key)) {
        dprintfx(D_ALWAYS, "returnJobKey: job key %x of step %s is out of range and is ignored.\n", key,
                 step ? step->id().chars() : "");
        return;
    }
    CV_WRITE_LOCK(job_key_lock, kJobKeyLock);
    int remaining = 0;
    UiList<JobKeyDuplicate>::cursor_t c = nullptr;
    // Every record of the key is lowered, not just this step's, to keep the totals equal. With two
    // records at 3, the first holder's return leaves both at 2, the second's lowers both to 1 and
    // deletes its own, and the third's reaches 0.
    for (JobKeyDuplicate *d = _job_key_duplicates.next(c); d; d = _job_key_duplicates.next(c)) {
        if (d->key != key) continue;
        d->count -= 1;
        remaining = d->count;
        if (d->step == step) {
            _job_key_duplicates.delete_next(c);
            delete d;
        }
    }
    if (remaining != 0) {
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is reduced to %d.\n", key, remaining);
    } else {
        // Also reached when no record matched, the plain case of a key with a single holder.
        _job_keys.clear(key - 1);
        dprintfx(D_FULLDEBUG, "Job key %x is now available to be reassigned .\n", key);
    }
    CV_UNLOCK(job_key_lock, kJobKeyLock);
}
