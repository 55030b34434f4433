// Queue files of jobs, reservations and fair-share records (see JobQueue.h).
#include "schedd/spool/JobQueue.h"

#include <climits>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Context.h"
#include "cvapi/streams/CvMemStream.h"

// Turns jobs, reservations and other contexts into byte strings and keeps each one as a record
// under a number. Writing goes through encode_object to the queue's record calls, and an object
// that fails to encode reaches none of them. Reading walks the records, decodes each one and hands
// the object to a callback, which owns it from then on. Both directions set the same route flag on
// the stream, so the reader expects the form the writer produced.
CvError *JobQueue::err = nullptr;

namespace {

// The routed form of an object on the job queue file's stream.
int encode_object(Element *e, std::string &out) {
    CvMemStream ms;
    ms.set_route_flag(JobQueue::ROUTE_FLAG);
    ms.encode();
    if (!Element::route_encode(ms, e)) return 0;
    // The stream may have no buffer when nothing was written, and assign must not get a null
    // pointer.
    out.assign(ms.data() ? ms.data() : "", ms.size());
    return 1;
}

Element *decode_object(const std::string &bytes) {
    CvMemStream ms(bytes.data(), bytes.size());
    ms.set_route_flag(JobQueue::ROUTE_FLAG);
    ms.decode();
    Element *e = nullptr;
    if (!Element::route_decode(ms, e)) {
        // A decode that fails midway may already have created the object, so it is freed here;
        // deleting null does nothing.
        delete e;
        return nullptr;
    }
    return e;
}

// The record of a job: 1, or 0 (logged).
int encode_job(Job *job, std::string &bytes) {
    if (job == nullptr) return 0;
    if (encode_object(job, bytes)) return 1;
    dprintfx(D_ALWAYS, "%s: job %s cannot be encoded.\n", "int JobQueue::store(Job*, int)", job->id().chars());
    return 0;
}

}  // namespace

int JobQueue::store(Job *job, int is_new) {
    std::string bytes;
    if (!encode_job(job, bytes)) return -1;
    return is_new ? putNewRecord(job->number(), bytes.data(), bytes.size())
                  : putRecord(job->number(), bytes.data(), bytes.size());
}

int JobQueue::store(Job *job, const std::vector<SpoolFile> &files, bool sync_dir) {
    std::string bytes;
    if (!encode_job(job, bytes)) return -1;
    return putNewRecord(job->number(), bytes.data(), bytes.size(), files, sync_dir);
}

int JobQueue::update(Job &job) { return store(&job, 0); }

int JobQueue::updateLater(Job &job) {
    std::string bytes;
    if (!encode_job(&job, bytes)) return -1;
    return putRecordLater(job.number(), bytes.data(), bytes.size());
}

// A step has no record of its own: the whole job is written again, and a step without a job gives
// -1.
int JobQueue::update(Step &step) { return step.job() ? store(step.job(), 0) : -1; }

int JobQueue::scan(void (*fn)(Job *)) {
    int n = 0;
    forEachRecord([&](int key, const std::string &bytes) {
        Element *e = decode_object(bytes);
        // The cast gives null both for bytes that did not decode and for an object of another
        // type, so one test covers both.
        Job *job = dynamic_cast<Job *>(e);
        if (job == nullptr) {
            dprintfx(D_ALWAYS, "%s: the record of key %d in %s is not a job; skipped.\n", __PRETTY_FUNCTION__, key,
                     path().chars());
            delete e;
            return;
        }
        ++n;
        fn(job);
    });
    return n;
}

void JobQueue::clearJobQueueKey(int key) {
    if (key > 0) removeRecord(key);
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
            dprintfx(D_ALWAYS, "%s: the record of key %d in %s cannot be read; skipped.\n", __PRETTY_FUNCTION__, key,
                     path().chars());
            delete e;
            return;
        }
        ++n;
        // The callback's result is ignored: n counts the contexts handed over, including those the
        // callback then drops.
        fn(c);
    });
    return n;
}

// ---- reservation copies ------------------------------------------------------

int ReservationQueue::numberOf(const string &id) {
    // For "hostA.12.r" the digits are read from the right: 2 gives n = 2, then 1 gives n = 12, and
    // the loop stops at the dot before them.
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
        // The bound on scale refuses more than ten digits, leading zeros included, so neither
        // number can overflow.
        if (n > INT_MAX || scale > 10000000000LL) return -1;
    }
    if (i == len - 3 || i < 1 || base[i] != '.' || n < 1) return -1;
    return static_cast<int>(n);
}

int ReservationQueue::store(Reservation *r) {
    const int key = r ? numberOf(r->id()) : -1;
    if (key < 1) return -1;
    return storeContext(key, r);
}

int ReservationQueue::eliminate(Reservation *r) {
    const int key = r ? numberOf(r->id()) : -1;
    if (key < 1) return -1;
    return removeRecord(key);
}
