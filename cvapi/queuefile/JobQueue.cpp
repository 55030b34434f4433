// Queue files of jobs, reservations and fair-share records (see JobQueue.h).
#include "cvapi/queuefile/JobQueue.h"

#include <climits>
#include <utility>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Context.h"
#include "cvapi/streams/CvMemStream.h"

CvError *JobQueue::err = nullptr;

namespace {

// The routed form of an object on the job queue file's stream.
int encode_object(Element *e, std::string &out) {
    CvMemStream ms;
    ms.set_route_flag(JobQueue::ROUTE_FLAG);
    ms.encode();
    if (!Element::route_encode(ms, e)) return 0;
    out.assign(ms.data() ? ms.data() : "", ms.size());
    return 1;
}

// Answers null when the bytes do not decode, deleting whatever was built by then; otherwise the
// caller owns the object. The route flag must match the one used for encoding.
Element *decode_object(const std::string &bytes) {
    CvMemStream ms(bytes.data(), bytes.size());
    ms.set_route_flag(JobQueue::ROUTE_FLAG);
    ms.decode();
    Element *e = nullptr;
    if (!Element::route_decode(ms, e)) {
        delete e;
        return nullptr;
    }
    return e;
}

}  // namespace

// The stream of a job's record: writes each step under a shared hold of its
// lock taken without waiting (see JobQueue::store), and keeps the forms it
// read for the job's next write. With `alone`, every step but the named one
// that was written here before is written in that form, unread.
class JobRecordStream : public CvMemStream, public JobStepWriter {
  public:
    // `alone` takes effect only with a named step in a job of several steps: a job of one step
    // keeps no forms, so nothing could replace a read.
    JobRecordStream(JobQueue &queue, int key, const Step *named, bool keep, bool alone = false)
        : _queue(queue), _key(key), _named(named), _keep(keep), _alone(alone && keep && named) {
        set_route_flag(JobQueue::ROUTE_FLAG);
        encode();
    }

    int writeStep(CvStream &s, int spec, Step *step) override {
        // Advanced before any return, since forms are matched by position: the job has to route
        // its steps in the same order at each write.
        const size_t index = _index++;
        if (!Context::route_spec(s, spec)) return 0;
        if (_alone && step != _named && writeLastForm(index)) return good();
        Semaphore &lock = step->step_lock();
        // The named step counts as held by the caller: its lock is neither taken here nor released
        // below, where only TRY_SHARED leads to v().
        Semaphore::TryResult held = step == _named ? Semaphore::TRY_OWN : lock.pr_try();
        if (held == Semaphore::TRY_BUSY) {
            if (writeLastForm(index)) return good();
            // Never written here (a job is first written before any other
            // thread can hold its steps): waiting is safe.
            lock.pr();
            held = Semaphore::TRY_SHARED;
        }
        // The number is drawn while the step is held, so a form read after a later change gets the
        // larger number.
        uint64_t seq = 0;
        if (_keep) {
            std::lock_guard<std::mutex> g(_queue._forms_lock);
            seq = ++_queue._form_seq;
        }
        // Measured after route_spec, so the kept form holds only what step->route wrote;
        // writeLastForm also runs after route_spec and must not repeat its part.
        const size_t start = size();
        const int ok = step->route(s);
        if (held == Semaphore::TRY_SHARED) lock.v();
        if (ok && _keep) {
            // Steps written from their last form leave entries with seq 0 here, which keepForms
            // passes over.
            if (_read.size() <= index) _read.resize(index + 1);
            _read[index].seq = seq;
            _read[index].bytes.assign(data() + start, size() - start);
        }
        return ok;
    }

    // Keeps the forms read for the next write of the job (a newer form read
    // meanwhile by another thread stays).
    void keepForms() {
        if (!_keep) return;
        std::lock_guard<std::mutex> g(_queue._forms_lock);
        std::vector<JobQueue::StepForm> &forms = _queue._forms[_key];
        if (forms.size() < _read.size()) forms.resize(_read.size());
        for (size_t i = 0; i < _read.size(); ++i) {
            // If this thread read a step under number 7 and another has already kept number 8, 7 >
            // 8 fails and the newer form stays.
            if (_read[i].seq > forms[i].seq) forms[i] = std::move(_read[i]);
        }
    }

  private:
    bool writeLastForm(size_t index) {
        // Held through route_bytes, because keepForms or remove in another thread could otherwise
        // replace or free the bytes while they are being copied.
        std::lock_guard<std::mutex> g(_queue._forms_lock);
        auto it = _queue._forms.find(_key);
        if (it == _queue._forms.end() || index >= it->second.size() || it->second[index].seq == 0)
            return false;
        std::string &bytes = it->second[index].bytes;
        route_bytes(&bytes[0], static_cast<unsigned>(bytes.size()));
        return true;
    }

    JobQueue &_queue;
    const int _key;
    const Step *const _named;
    const bool _keep;   // a job of several steps
    const bool _alone;  // only the named step changed
    size_t _index = 0;
    std::vector<JobQueue::StepForm> _read;
};

// Encodes the job on `ms` (with room for the size of its last record):
// 1, or 0 (logged).
int JobQueue::encodeOn(JobRecordStream &ms, Job *job) {
    size_t last = 0;
    {
        // Released before the encoding starts: writeStep and keepForms take this mutex themselves,
        // and it is not recursive.
        std::lock_guard<std::mutex> g(_forms_lock);
        auto it = _sizes.find(job->number());
        if (it != _sizes.end()) last = it->second;
    }
    // An eighth is added for growth: a last record of 800 bytes reserves 900.
    if (last > 0) ms.reserve(last + last / 8);
    if (Element::route_encode(ms, job)) {
        // Reached only once the whole job is encoded, so a failed encoding leaves the earlier
        // forms in place.
        ms.keepForms();
        std::lock_guard<std::mutex> g(_forms_lock);
        _sizes[job->number()] = ms.size();
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: job %s cannot be encoded.\n", "int JobQueue::store(Job*, int)",
             job->id().chars());
    return 0;
}

int JobQueue::encodeJob(Job *job, const Step *named, std::string &bytes, bool alone) {
    if (job == nullptr) return 0;
    JobRecordStream ms(*this, job->number(), named, job->stepCount() > 1, alone);
    if (!encodeOn(ms, job)) return 0;
    bytes.assign(ms.data() ? ms.data() : "", ms.size());
    return 1;
}

int JobQueue::writeJob(Job *job, const Step *named, bool alone) {
    if (job == nullptr) return -1;
    JobRecordStream ms(*this, job->number(), named, job->stepCount() > 1, alone);
    if (!encodeOn(ms, job)) return -1;
    return putRecord(job->number(), ms.data() ? ms.data() : "", ms.size());
}

int JobQueue::store(Job *job, int is_new) {
    if (!is_new) return writeJob(job, nullptr, false);
    std::string bytes;
    if (!encodeJob(job, nullptr, bytes)) return -1;
    return is_new ? putNewRecord(job->number(), bytes.data(), bytes.size())
                  : putRecord(job->number(), bytes.data(), bytes.size());
}

int JobQueue::store(Job *job, std::vector<SpoolFile> files, bool sync_dir, std::string *written) {
    std::string bytes;
    if (!encodeJob(job, nullptr, bytes)) return -1;
    int rc = putNewRecord(job->number(), bytes.data(), bytes.size(), std::move(files), sync_dir);
    // Moved only after putNewRecord has read the bytes, and only on success, so a failed write
    // leaves `written` untouched.
    if (rc == 0 && written) *written = std::move(bytes);
    return rc;
}

int JobQueue::update(Job &job) { return store(&job, 0); }

int JobQueue::updateLater(Job &job, std::string &last) {
    std::string bytes;
    if (!encodeJob(&job, nullptr, bytes)) return -1;
    // An unchanged record costs an encoding but no write. `last` is replaced only after a
    // successful write, so after a failure the same bytes are tried again.
    if (bytes == last) return 0;
    int rc = putRecordLater(job.number(), bytes.data(), bytes.size());
    if (rc == 0) last = std::move(bytes);
    return rc;
}

// The step is read without taking its lock, so the caller must already keep other threads from
// changing it.
int JobQueue::update(Step &step) { return writeJob(step.job(), &step, false); }

// For a job of three steps whose second one changed, only the second is read; the first and third
// come from _forms if they were kept there.
int JobQueue::updateAlone(Step &step) { return writeJob(step.job(), &step, true); }

int JobQueue::remove(int key) {
    {
        // Dropped so that a later job stored under the same number cannot be written with steps of
        // the removed one.
        std::lock_guard<std::mutex> g(_forms_lock);
        _forms.erase(key);
        _sizes.erase(key);
    }
    return removeRecord(key);
}

int JobQueue::scan(void (*fn)(Job *)) {
    int n = 0;
    if (!lostRecords().empty())
        dprintfx(D_ALWAYS, "%s: the jobs numbered %s could not be read from %s; they are lost.\n",
                 __PRETTY_FUNCTION__, cv_key_list(lostRecords()).chars(), path().chars());
    forEachRecord([&](int key, const std::string &bytes) {
        Element *e = decode_object(bytes);
        // A null from decode_object stays null through the cast, so undecodable records and
        // objects of another type both end in the branch below.
        Job *job = dynamic_cast<Job *>(e);
        if (job == nullptr) {
            dprintfx(D_ALWAYS, "%s: the record of key %d in %s is not a job; skipped.\n", __PRETTY_FUNCTION__,
                     key, path().chars());
            delete e;
            return;
        }
        ++n;
        // The forms of a job of several steps, for its next write.
        std::string again;
        // Only the side effect matters: encodeJob fills _forms, and the bytes are discarded. It
        // has to come before fn, which takes the job over and may delete it.
        if (job->stepCount() > 1) encodeJob(job, nullptr, again);
        fn(job);
    });
    return n;
}

void JobQueue::clearJobQueueKey(int key) {
    // Key 0 holds the job-number counter and must not be removed; remove itself makes no such
    // test.
    if (key > 0) remove(key);
}

int ContextQueue::storeContext(int key, Context *c) {
    std::string bytes;
    if (c == nullptr || !encode_object(c, bytes)) return -1;
    return putRecord(key, bytes.data(), bytes.size());
}

int ContextQueue::scanContexts(int (*fn)(Context *)) {
    int n = 0;
    forEachRecord([&](int key, const std::string &bytes) {
        Element *e = decode_object(bytes);
        Context *c = dynamic_cast<Context *>(e);
        if (c == nullptr) {
            dprintfx(D_ALWAYS, "%s: the record of key %d in %s cannot be read; skipped.\n",
                     __PRETTY_FUNCTION__, key, path().chars());
            delete e;
            return;
        }
        ++n;
        // The answer of fn is ignored, so it cannot end the walk early.
        fn(c);
    });
    return n;
}

// ---- reservation copies ------------------------------------------------------

int ReservationQueue::numberOf(const string &id) {
    int occurrence = -1;
    const string base = cut_occurrence_id(id, occurrence);
    // "<host>.<n>.r": the digits between the last two dots.
    const int len = base.length();
    if (len < 4 || base[len - 1] != 'r' || base[len - 2] != '.') return -1;
    int i = len - 3;
    long long n = 0, scale = 1;
    for (; i >= 0 && base[i] >= '0' && base[i] <= '9'; --i) {
        n += (base[i] - '0') * scale;
        scale *= 10;
        // Checked at each digit, so n cannot overflow long long; the limit on scale also refuses
        // more than ten digits, even when they are leading zeros.
        if (n > INT_MAX || scale > 10000000000LL) return -1;
    }
    // Refuses an id without digits, without a host or with number 0. The test i < 1 must precede
    // base[i], as i is -1 when the digits reach the start.
    if (i == len - 3 || i < 1 || base[i] != '.' || n < 1) return -1;
    return static_cast<int>(n);
}

int ReservationQueue::store(Reservation *r) {
    const int key = r ? numberOf(r->id()) : -1;
    if (key < 1) return -1;
    return storeContext(key, r);
}

// Works from the id alone. As numberOf ignores an occurrence's suffix, passing one occurrence
// removes the record of the whole reservation.
int ReservationQueue::eliminate(Reservation *r) {
    const int key = r ? numberOf(r->id()) : -1;
    if (key < 1) return -1;
    return removeRecord(key);
}
