// Job history records (see HistoryRecord.h).
#include "cvapi/model/HistoryRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/objects/FieldTable.h"
#include "cvapi/streams/CvMemStream.h"

// Turns a job and one of its steps into a framed history record, appends such bytes to an open
// descriptor, and reads them back one job at a time. Encoding fills a memory stream and cuts it
// into fragments, each behind a four-byte mark; the reader joins fragments up to the one marked
// last, then decodes the whole. Both directions set the same route flag on their stream. When no
// step allocator is registered yet, the reader makes decoded steps HistoryStep objects, whose
// fields the cv_history_step functions return.
CV_FIELD_TABLE(HistoryStep, JobStep, CV_FIELD(HistoryStep, _state, CV_STEP_STATE, "State"),
               CV_FIELD(HistoryStep, _state_change_time, CV_STEP_STATE_CHANGE_TIME, "StateChangeTime"),
               CV_FIELD(HistoryStep, _completion_date, CV_STEP_COMPLETION_DATE, "CompletionDate"),
               CV_FIELD(HistoryStep, _completion_code, CV_STEP_COMPLETION_CODE, "CompletionCode"))

namespace {

Step *alloc_history_step() { return new HistoryStep(); }

// The job element with only `step` among its steps: the job's own fields in
// its table order, then the one step under the job's step code.
int route_job_with_step(CvMemStream &s, Job &job, Step &step) {
    int t = job.type();
    int st = job.sub_type();
    if (!s.route(t) || !s.route(st)) return 0;
    for (const CvField *f : job.fields()->order()) {
        // The step list is left out here because the single step is written by hand after the
        // loop; next() refuses a record whose job does not hold exactly one.
        if (f->spec == CV_JOB_STEP) continue;
        if (f->flags & CV_FIELD_NO_ENCODE) continue;
        if (f->when != nullptr && !f->when(&job, s)) continue;
        if (Context::field_filter != nullptr && !Context::field_filter(s, job, f->spec)) continue;
        if (!job.encode_field(s, *f)) return 0;
    }
    if (!Context::route_spec(s, CV_JOB_STEP) || !step.route(s)) return 0;
    int end = CV_END_OF_OBJECT;
    return s.route(end);
}

void put_be32(std::string &out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// Unsigned bytes matter here: a signed byte of 0x80 or more would be sign-extended and spoil the
// higher bits.
uint32_t get_be32(const unsigned char *b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The record marks around `len` bytes.
void frame(const char *data, size_t len, std::string &out) {
    size_t at = 0;
    // The body runs at least once, so empty data still yields one mark, 0x80000000, and the reader
    // finds a last fragment.
    do {
        size_t n = len - at < size_t(CV_HISTORY_FRAGMENT) ? len - at : size_t(CV_HISTORY_FRAGMENT);
        uint32_t head = uint32_t(n);
        // The top bit marks the last fragment and the low 31 bits hold its length. With
        // CV_HISTORY_FRAGMENT + 10 bytes, the second mark is 0x8000000A; an exact multiple puts
        // the bit on the final full fragment, with no empty one after it.
        if (at + n == len) head |= 0x80000000u;
        put_be32(out, head);
        out.append(data + at, n);
        at += n;
    } while (at < len);
}

}  // namespace

int cv_history_encode_step(Job &job, Step &step, std::string &out) {
    CvMemStream s;
    s.encode();
    s.set_route_flag(Step::HISTORY_ROUTE_FLAG);
    if (!route_job_with_step(s, job, step) || !s.good()) return 0;
    frame(s.data(), s.size(), out);
    return 1;
}

int cv_history_encode_job(Job &job, std::string &out) {
    // Records gather in a local string so that a step that fails to encode leaves out untouched. A
    // job without steps adds nothing and still answers 1.
    std::string records;
    UiLink<Step> *cursor = nullptr;
    for (Step *step = job.getFirstStep(cursor); step != nullptr; step = job.getNextStep(cursor))
        if (!cv_history_encode_step(job, *step, records)) return 0;
    out += records;
    return 1;
}

int cv_history_append(int fd, const std::string &bytes) {
    struct stat st;
    // The size to cut back to if a write fails midway; -1, for anything but a regular file, turns
    // that off. Cutting back fits only when the bytes go to the end of the file.
    const off_t before = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved because ftruncate may overwrite errno; a write that accepts nothing is
            // reported as EIO.
            int e = n < 0 ? errno : EIO;
            // A torn record would make the rest of the file unreadable.
            if (done > 0 && before >= 0 && ftruncate(fd, before) != 0) {
            }
            errno = e;
            return -1;
        }
        done += size_t(n);
    }
    // EINVAL and EROFS are what fsync gives for descriptors that cannot be synced, such as pipes,
    // so they count as success. After any other sync failure the bytes stay in the file, and a
    // repeated call would append them again.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return -1;
    return 0;
}

// Takes nine permission letters or three to four octal digits, blanks around them ignored; null or
// anything else gives 0660. For example, "rwxr-x---" becomes 0750 and, after the final mask, 0640.
int cv_history_permission_mode(const char *setting) {
    const int dflt = 0660;
    if (!setting) return dflt;
    while (*setting == ' ' || *setting == '\t') ++setting;
    size_t n = strlen(setting);
    while (n > 0 && (setting[n - 1] == ' ' || setting[n - 1] == '\t')) --n;
    int mode = 0;
    if (n == 9) {
        static const char kLetters[] = "rwxrwxrwx";
        for (size_t i = 0; i < 9; ++i) {
            if (setting[i] == kLetters[i])
                mode |= 1 << (8 - i);
            else if (setting[i] != '-')
                return dflt;
        }
    } else if (n == 3 || n == 4) {
        for (size_t i = 0; i < n; ++i) {
            if (setting[i] < '0' || setting[i] > '7') return dflt;
            mode = mode * 8 + (setting[i] - '0');
        }
    } else {
        return dflt;
    }
    // No execute or special bits on a data file.
    return mode & 0666;
}

int cv_history_step_state(Step *step) {
    HistoryStep *h = dynamic_cast<HistoryStep *>(step);
    return h ? h->_state : -1;
}

// Falls back to the time of the last state change when no completion date is set; 0 when the step
// is null or not a HistoryStep.
int64_t cv_history_step_completion(Step *step) {
    HistoryStep *h = dynamic_cast<HistoryStep *>(step);
    if (!h) return 0;
    return h->_completion_date > 0 ? h->_completion_date : h->_state_change_time;
}

int cv_history_step_completion_code(Step *step) {
    HistoryStep *h = dynamic_cast<HistoryStep *>(step);
    return h ? h->_completion_code : 0;
}

// ---- reader ----------------------------------------------------------------

CvHistoryReader::CvHistoryReader(const char *path) : _name(path ? path : "") {
    // An allocator already registered is kept; if it makes other step types, the cv_history_step
    // functions answer their fallback values.
    if (!Step::_allocFcn) Step::registerAlloc(alloc_history_step);
    _file = fopen(_name.chars(), "rbe");
    if (!_file) {
        int e = errno;
        _why.sprintf("%s: cannot open the history file: %s", _name.chars(), strerror(e));
        _failed = 1;
        return;
    }
    struct stat st;
    if (fstat(fileno(_file), &st) == 0 && S_ISREG(st.st_mode)) _size = st.st_size;
}

// The buffer is not copied, so it must outlive the reader.
CvHistoryReader::CvHistoryReader(const char *name, const char *data, size_t len)
    : _name(name ? name : ""), _data(data), _len(len), _size(int64_t(len)) {
    if (!Step::_allocFcn) Step::registerAlloc(alloc_history_step);
}

CvHistoryReader::~CvHistoryReader() {
    if (_file) fclose(_file);
}

// Makes the failure permanent and reports where the record starts, not where reading stopped.
int CvHistoryReader::fail(const char *what) {
    _failed = 1;
    _why.sprintf("%s: damaged history record at byte offset %lld: %s", _name.chars(),
                 (long long)_record_offset, what);
    return -1;
}

// Answers 1 when all n bytes were read, 0 at the end with nothing read, and -1 for a partial read
// or an error. Zero bytes succeed even at the end, so an empty fragment is not taken for the end.
int CvHistoryReader::read_bytes(char *buf, size_t n) {
    if (n == 0) return 1;
    if (!_file) {
        if (_pos >= int64_t(_len)) return 0;
        if (int64_t(_len) - _pos < int64_t(n)) {
            _pos = int64_t(_len);
            return -1;
        }
        memcpy(buf, _data + _pos, n);
        _pos += int64_t(n);
        return 1;
    }
    size_t got = fread(buf, 1, n, _file);
    _pos += int64_t(got);
    if (got == n) return 1;
    return got == 0 && !ferror(_file) ? 0 : -1;
}

// On 1 the caller owns one reference to the job and must release it; on 0 (end) or -1 the job is
// null. After a failure each later call answers -1 too, since the next record's start is unknown.
int CvHistoryReader::next(Job *&job) {
    job = nullptr;
    if (_failed) return -1;
    _record_offset = _pos;
    std::string body;
    bool last = false;
    bool first = true;
    while (!last) {
        unsigned char head[4];
        int rc = read_bytes(reinterpret_cast<char *>(head), 4);
        if (rc == 0 && first) return 0;  // the end, between records
        if (rc != 1)
            return fail(_file && ferror(_file) ? "the file cannot be read" : "the record is cut short");
        first = false;
        uint32_t h = get_be32(head);
        last = (h & 0x80000000u) != 0;
        size_t n = h & 0x7fffffffu;
        if (body.size() + n > size_t(CV_HISTORY_MAX_RECORD))
            return fail("the record is longer than any record");
        // Known sizes bound the fragment before anything is allocated.
        if (_size >= 0 && int64_t(n) > _size - _pos) return fail("a fragment runs past the end of the file");
        size_t at = body.size();
        body.resize(at + n);
        if (read_bytes(&body[at], n) != 1) return fail("a fragment runs past the end of the file");
    }
    CvMemStream s(body.data(), body.size());
    s.decode();
    s.set_route_flag(Step::HISTORY_ROUTE_FLAG);
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e || !s.good()) {
        Element::free_decoded(e);
        return fail("the record does not hold a job");
    }
    Job *j = dynamic_cast<Job *>(e);
    if (!j) {
        Element::free_decoded(e);
        return fail("the record does not hold a job");
    }
    // Taken before the remaining checks, so a refusal below gives the job back with rel_ref
    // instead of free_decoded.
    j->get_ref("CvHistoryReader");
    if (s.remaining() != 0) {
        j->rel_ref("CvHistoryReader");
        return fail("bytes follow the job inside the record");
    }
    if (j->stepCount() != 1) {
        j->rel_ref("CvHistoryReader");
        return fail("the record does not hold exactly one step");
    }
    ++_records;
    job = j;
    return 1;
}
