// Remote task starts and job information files (CvSpawn.h).
#include "cvapi/api/CvSpawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cvapi/api/CvRequest.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"

namespace {

const int kConnectMs = 10000;
const int kReplyMs = 60000;
// The route flag of the job information file.
const unsigned kJobInfoRouteFlag = (unsigned(CV_KIND_STARTER) << 28) | (unsigned(CV_KIND_API) << 24);
// Longest job information file read.
const off_t kMaxJobInfo = 64 * 1024 * 1024;

// Guards g_last_error, which any thread may set or read.
std::mutex g_error_lock;
std::string g_last_error;

// The execution daemon's stream port: `port`, else the configuration's.
int startd_port(const char *host, int port) {
    // A positive port from the caller skips the configuration lookup.
    if (port > 0) return port;
    CvDaemonAddress a;
    CvError *err = nullptr;
    if (cv_daemon_address(CV_DAEMON_STARTD, host, a, &err) != 0) {
        // The error's text is dropped: callers learn only from the -1 that no port was found.
        delete err;
        return -1;
    }
    return a.port;
}

// A connection to host:port with the request `code` for `step` written:
// the stream (owning the socket), or null.
CvConnStream *ask(const char *host, int port, int code, const char *step, string &why) {
    int fd = cv_connect_inet(host, port, SOCK_STREAM, kConnectMs, &why);
    if (fd < 0) return nullptr;
    CvConnStream *s = new CvConnStream(new FileDesc(fd));
    s->set_timeout(kReplyMs);
    string cred;
    const unsigned flag =
        (unsigned(CV_KIND_COMMAND) << 28) | (unsigned(CV_KIND_STARTD) << 24) | unsigned(code);
    string id(step);
    s->encode();
    // The credential is made for the port being contacted. It travels with the code record, and
    // the step id follows as a record body; the || chain stops at the first step that fails.
    if (cv_munge_encode(cred, port, &why) != CV_AUTH_OK || !cv_send_code_record(*s, flag, &cred, 1) ||
        !s->route(id) || !s->endofrecord(true)) {
        // An earlier step may have left its own reason in why, which is kept.
        if (why.empty()) why = "the request cannot be sent";
        delete s;
        return nullptr;
    }
    return s;
}

// One record of one int, read from the socket itself: whatever follows it
// (the task's output) stays in the socket. 1 with `v`, 0 on failure.
int read_int_record(int fd, int &v) {
    // Takes exactly eight bytes, four of header and four of value. Reading through the stream
    // could pull task output into its buffer, where it would be lost once the descriptor is
    // detached.
    unsigned char b[8];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = read(fd, b + got, sizeof b - got);
        // A read cut short by a signal is repeated; an end of file before the eighth byte is a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += size_t(n);
    }
    const unsigned header = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    // In XDR record marking the top bit means last fragment and the rest is the length, here 4.
    // The bytes 80 00 00 04 ff ff ff f8 therefore give -8.
    if (header != 0x80000004u) return 0;
    v = int((unsigned(b[4]) << 24) | (unsigned(b[5]) << 16) | (unsigned(b[6]) << 8) | b[7]);
    return 1;
}

CvError *spawn_error(const char *fmt, const char *a, const char *b) {
    return new CvError(D_ALWAYS, 1, nullptr, fmt, a, b);
}

}  // namespace

// ---- MPICH task starts

int cv_spawn_mpich_task(const char *host, const char *step_id, const char *command, int stdio) {
    // Port 0 makes startd_port look in the configuration.
    return cv_spawn_mpich_task_at(host, 0, step_id, command, stdio, int(getppid()));
}

// Runs the exchange in a fixed order: request, first answer, task data, second answer. Each early
// return deletes the stream and with it the socket; only full success hands the descriptor out.
int cv_spawn_mpich_task_at(const char *host, int port, const char *step_id, const char *command, int stdio,
                           int manager_pid) {
    if (!host || !*host || !step_id || !command) return CV_SPAWN_FAILED;
    port = startd_port(host, port);
    if (port <= 0) return CV_SPAWN_NO_CONNECTION;
    string why;
    CvConnStream *s = ask(host, port, 167, step_id, why);
    if (!s) return CV_SPAWN_NO_CONNECTION;
    // The first answer: the execution daemon's -8 (no such step), the
    // starter's -9 (ended), or the starter's master flag.
    int first = 0;
    if (!read_int_record(s->get_fd(), first)) {
        delete s;
        return CV_SPAWN_FAILED;
    }
    if (first == CV_SPAWN_NO_STEP || first == CV_SPAWN_STEP_ENDED) {
        delete s;
        return first;
    }
    // Past the two refusals only the master flag is left, so any other number ends the exchange.
    if (first != 0 && first != 1) {
        delete s;
        return CV_SPAWN_FAILED;
    }
    string text(command);
    s->encode();
    // The manager's pid goes first and only when the flag is 1, so the record has three fields on
    // the master node and two elsewhere.
    if ((first == 1 && !s->route(manager_pid)) || !s->route(text) || !s->route(stdio) ||
        !s->endofrecord(true)) {
        delete s;
        return CV_SPAWN_FAILED;
    }
    int answer = CV_SPAWN_FAILED;
    if (!read_int_record(s->get_fd(), answer)) answer = CV_SPAWN_FAILED;
    if (answer != 0) {
        delete s;
        // Only -7 and -9 pass through to the caller; an answer of 5, for example, becomes -1.
        return answer == CV_SPAWN_ALL_STARTED || answer == CV_SPAWN_STEP_ENDED ? answer : CV_SPAWN_FAILED;
    }
    // Detached before the delete, so that the connection outlives its stream. The caller must
    // close the descriptor.
    const int fd = s->detach_fd();
    delete s;
    return fd > 0 ? fd : CV_SPAWN_FAILED;
}

void cv_spawn_mpich_error(const char *text) {
    if (!text) return;
    {
        // The inner block ends the lock before the text is logged.
        std::lock_guard<std::mutex> g(g_error_lock);
        g_last_error = text;
    }
    dprintfx(D_FULLDEBUG, "cv_spawn_mpich_error: %s", text);
}

const char *cv_spawn_mpich_last_error() {
    std::lock_guard<std::mutex> g(g_error_lock);
    // Each thread gets its own copy, so the returned pointer stays valid after the lock is
    // released, until the same thread calls again.
    static thread_local std::string copy;
    copy = g_last_error;
    return copy.c_str();
}

// ---- remote task starts of the restarter (76)

int cv_init_job(JobManagement **jm) {
    if (!jm) return -1;
    *jm = nullptr;
    const char *id = getenv("CORV_STEP_ID");
    if (!id || !*id) return -1;
    JobManagement *m = new JobManagement;
    m->setStepId(string(id));
    *jm = m;
    return 0;
}

int cv_spawn_connect(int, JobManagement *jm, Step *step, const char *machine, const char *command,
                     CvError **err) {
    if (err) *err = nullptr;
    // The given step's id wins over the one in jm; an empty id is refused below.
    const char *id = step ? step->id().chars() : (jm ? jm->stepId().chars() : "");
    if (!jm || !machine || !*machine || !command || !*id) {
        if (err) *err = spawn_error("cv_spawn_connect: %s%s: no job, step, machine or command.\n", "", "");
        return -1;
    }
    const int port = startd_port(machine, jm->startdPort());
    string why;
    // Without a port ask is not called and why stays empty, which the message reports as "no
    // port".
    CvConnStream *s = port > 0 ? ask(machine, port, 76, id, why) : nullptr;
    if (!s) {
        if (err)
            *err = spawn_error("cv_spawn_connect: Corv_startd on %s cannot be reached: %s\n", machine,
                               why.empty() ? "no port" : why.chars());
        return -1;
    }
    // The daemon's acceptance comes before anything is written for the
    // starter, which then reads the connection itself.
    int accepted = 0;
    if (!read_int_record(s->get_fd(), accepted) || accepted != 1) {
        delete s;
        if (err)
            *err = spawn_error("cv_spawn_connect: Corv_startd on %s refused the task start of step %s.\n",
                               machine, id);
        return -1;
    }
    const int fd = s->detach_fd();
    delete s;
    // The descriptor is the key. If its number was used before and an entry remains, the
    // assignments below reset it for the new start.
    JobManagement::Start &st = jm->_starts[fd];
    st.machine = machine;
    st.command = command;
    st.written = 0;
    return fd;
}

int cv_spawn_write(int, int fd, JobManagement *jm, CvError **err) {
    if (err) *err = nullptr;
    // With a null jm the iterator is a mere placeholder; the next test checks jm first and never
    // compares it.
    auto it = jm ? jm->_starts.find(fd) : std::map<int, JobManagement::Start>::iterator();
    if (!jm || it == jm->_starts.end()) {
        if (err) *err = spawn_error("cv_spawn_write: %s%s: no task start on this descriptor.\n", "", "");
        return -1;
    }
    // The request: any ready task (-1) and the command. The stream leaves
    // the descriptor open.
    FileDesc desc(fd);
    {
        NetRecordStream s(&desc, false);
        s.encode();
        int task = -1;
        string text = it->second.command;
        const int ok = s.route(task) && s.route(text) && s.endofrecord(true);
        if (!ok) {
            // desc must let go of the descriptor on the failure path as well as on success,
            // because it belongs to the caller.
            desc.detach();
            if (err)
                *err = spawn_error("cv_spawn_write: the task request cannot be sent to %s%s.\n",
                                   it->second.machine.chars(), "");
            return -1;
        }
    }
    desc.detach();
    // cv_spawn_read refuses a descriptor until this is set.
    it->second.written = 1;
    return 0;
}

// Waits for the starter's whole record, then returns 1 or -1. The descriptor stays open either way
// and is the caller's to close.
int cv_spawn_read(int, int fd, JobManagement *jm, CvError **err) {
    if (err) *err = nullptr;
    auto it = jm ? jm->_starts.find(fd) : std::map<int, JobManagement::Start>::iterator();
    if (!jm || it == jm->_starts.end() || !it->second.written) {
        if (err) *err = spawn_error("cv_spawn_read: %s%s: no task request on this descriptor.\n", "", "");
        return -1;
    }
    // Copied because the erase below destroys the entry, while the message still needs the name.
    const string machine = it->second.machine;
    // Removed before the answer is known, so each start can be read once; a second call reports no
    // task request.
    jm->_starts.erase(it);
    // Stays in place when no full record arrives, so the message then shows -100.
    int answer = -100;
    if (!read_int_record(fd, answer) || answer != 0) {
        if (err) {
            string code;
            code.sprintf("%d", answer);
            *err = spawn_error("cv_spawn_read: the starter on %s did not start the task (answer %s).\n",
                               machine.chars(), code.chars());
        }
        return -1;
    }
    return 1;
}

// ---- job information files

int cv_write_job_info(const char *path, Job *job, string *why) {
    if (!path || !*path || !job) {
        if (why) *why = "no file or no job";
        return -1;
    }
    CvMemStream m;
    m.encode();
    // cv_get_job_info sets the same flag before decoding, so the two must change together.
    m.set_route_flag(kJobInfoRouteFlag);
    Element *e = job;
    if (!Element::route_encode(m, e)) {
        if (why) *why = "the job cannot be encoded";
        return -1;
    }
    const std::string tmp = std::string(path) + ".tmp";
    // A temporary file left by an interrupted run would make the O_EXCL open fail.
    unlink(tmp.c_str());
    // O_EXCL insists on a new file, and mode 0600 lets only its owner read or write it.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (why) why->sprintf("%s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    const char *p = m.data();
    size_t left = m.size();
    int ok = 1;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = 0;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        p += n;
        left -= size_t(n);
    }
    // Saved before close and unlink can change it, for the message about a failed write.
    const int e2 = errno;
    if (close(fd) != 0) ok = 0;
    // rename runs only after a complete write and close. It replaces the target in one step, so a
    // reader finds the old file or the whole new one.
    if (!ok || rename(tmp.c_str(), path) != 0) {
        if (why) why->sprintf("%s: %s", path, strerror(ok ? errno : e2));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int cv_get_job_info(int version, int, const char *path, Job **job, CvError **err) {
    if (job) *job = nullptr;
    if (err) *err = nullptr;
    if (version != 340) {
        if (err)
            *err = new CvError(D_ALWAYS, 1, nullptr, "cv_get_job_info: API version %d is not served.\n",
                               version);
        return -3;
    }
    int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read. A size of
    // exactly 64 MiB still passes.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJobInfo) {
        // A file that opened but failed a check is reported as EINVAL.
        const int e = fd < 0 ? errno : EINVAL;
        if (fd >= 0) close(fd);
        if (err)
            *err = new CvError(D_ALWAYS, 1, nullptr,
                               "cv_get_job_info: Cannot read the job information file %s: %s\n",
                               path ? path : "", strerror(e));
        return -1;
    }
    std::string body;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        body.append(buf, size_t(n));
    }
    close(fd);
    CvMemStream m(body.data(), body.size());
    m.decode();
    m.set_route_flag(kJobInfoRouteFlag);
    Element *e = nullptr;
    Job *j = nullptr;
    if (Element::route_decode(m, e) && e) j = dynamic_cast<Job *>(e);
    // Bytes left over after the job also make the file invalid, as does an element of another
    // type; whatever was decoded is freed.
    if (!j || m.remaining() != 0) {
        Element::free_decoded(e);
        if (err)
            *err = new CvError(D_ALWAYS, 1, nullptr, "cv_get_job_info: The file %s does not hold a job.\n",
                               path);
        return -2;
    }
    // This reference is the caller's, to be released when it is done with the job.
    j->get_ref("cv_get_job_info");
    if (job) *job = j;
    return 0;
}
