// Spool moves (see CvMoveSpool.h). Built apart from the rest of the
// library: it reads the spool through the job queue daemon's store code.
#include "cvapi/api/CvMoveSpool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/queuefile/JobQueue.h"

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const size_t kMaxName = 1024;

// One stored job, as read from the spool.
struct SpoolJob {
    int key = 0;
    std::string bytes;  // the job as stored
    string id;
    string schedd_host;
    int number = 0;
    int interactive = 0;
    std::vector<string> executables;
};

// Decodes a stored job (its bytes as the job queue file routes them):
// 1, or 0 when they are not a sane job.
int decode_job(SpoolJob &j) {
    CvMemStream ms(j.bytes.data(), j.bytes.size());
    ms.set_route_flag(JobQueue::ROUTE_FLAG);
    ms.decode();
    Element *e = nullptr;
    if (!Element::route_decode(ms, e) || !e) {
        if (e) delete e;
        return 0;
    }
    std::unique_ptr<Element> owned(e);
    Job *job = dynamic_cast<Job *>(e);
    if (!job || job->id().empty() || job->number() <= 0 || strlen(job->id().chars()) > kMaxName) return 0;
    j.id = job->id();
    j.schedd_host = job->scheddHost();
    j.number = job->number();
    j.interactive = job->kind() == 1;
    for (int i = 0; i < job->executables().size(); ++i) j.executables.push_back(job->executables()[i]);
    return 1;
}

// A spool file to send: the file in the spool, or the bytes the journal
// holds for it (in an anonymous file). Null when neither exists (errno).
FileDesc *open_spool_file(const string &dir, const string &name, const QueueSnapshot &snap) {
    auto held = snap.files.find(name.chars());
    if (held != snap.files.end()) {
        int fd = memfd_create("spool-file", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        size_t done = 0;
        while (done < held->second.size()) {
            ssize_t w = write(fd, held->second.data() + done, held->second.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(fd);
                return nullptr;
            }
            done += static_cast<size_t>(w);
        }
        lseek(fd, 0, SEEK_SET);
        return new FileDesc(fd);
    }
    const string path = dir + "/" + name;
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return new FileDesc(fd);
}

// MoveSpoolJobsCmd (156) for one job.
class MoveSpoolJobOut : public OutboundTransAction {
  public:
    MoveSpoolJobOut(const SpoolJob &job, int last, int port, std::vector<FileDesc *> &exes, FileDesc *jcf)
        : OutboundTransAction(156, STREAM), _job(job), _last(last), _port(port), _exes(exes), _jcf(jcf) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        int last = _last, port = _port;
        string host = _job.schedd_host;
        s.encode();
        if (!s.route(last) || !s.route(port) || !s.route(host) || !s.endofrecord(true) || !answer(s))
            return fail();
        if (reply != 1) return done(1);
        s.encode();
        if (!s.route_bytes(const_cast<char *>(_job.bytes.data()), static_cast<unsigned>(_job.bytes.size())) ||
            !s.endofrecord(true) || !answer(s))
            return fail();
        job_sent = 1;
        if (reply != 1) return done(2);
        if (!_job.interactive) {
            for (size_t i = 0; i < _exes.size(); ++i) {
                s.encode();
                NetFile nf(_job.executables[i].chars(), _exes[i], &s);
                if (nf.sendFile() < 0) return fail();
            }
            if (!answer(s)) return fail();
            if (reply != 1) return done(3);
            int flag = _jcf ? 1 : 0;
            s.encode();
            if (!s.route(flag) || !s.endofrecord(true)) return fail();
            if (_jcf) {
                NetFile nf("job command file", _jcf, &s);
                if (nf.sendFile() < 0) return fail();
            }
        }
        if (!answer(s)) return fail();
        return done(reply == 1 ? 0 : 5);
    }
    int reply = 0;     // the daemon's last answer
    int stage = -1;    // the stage it answered at (0: stored), -1 none
    int job_sent = 0;  // the job went out (the daemon may report on it)

  private:
    int answer(CvStream &s) {
        s.decode();
        if (!s.route(reply)) return 0;
        s.skiprecord();
        return 1;
    }
    int done(int at) {
        stage = at;
        return status();
    }
    int fail() {
        setStatus(0);
        return 0;
    }
    const SpoolJob &_job;
    int _last, _port;
    std::vector<FileDesc *> &_exes;
    FileDesc *_jcf;
};

CvError *text_error(const string &text) {
    return new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s", text.chars());
}

// Why the daemon refused a job when it sent no text of its own.
CvError *refusal(const string &host, const SpoolJob &j, int reply, int stage) {
    switch (reply) {
        case 2:
            return new CvError(kMsg, 1, nullptr, 58, 7,
                               "%1$s: 2512-726 The Corv_schedd on host %2$s is in the drained state.\n",
                               dprintf_command(), host.chars());
        case 3:
            return new CvError(
                kMsg, 1, nullptr, 58, 11,
                "%1$s: 2512-731 The Corv_schedd on host %2$s is already managing a job that has the same "
                "job identifier as job %3$s.\n",
                dprintf_command(), host.chars(), j.id.chars());
        default:
            if (reply == CV_REPLY_NOT_SERVED)
                return new CvError(
                    kMsg, 1, nullptr, 60, 48,
                    "%1$s: 2512-951 The Corv_schedd on host %2$s does not take jobs moved from another "
                    "spool.\n",
                    dprintf_command(), host.chars());
            return new CvError(
                kMsg, 1, nullptr, 60, 49,
                "%1$s: 2512-950 The Corv_schedd on host %2$s refused job %3$s (answer %4$d at stage %5$d).\n",
                dprintf_command(), host.chars(), j.id.chars(), reply, stage);
    }
}

}  // namespace

int cv_move_spool(int version, CV_MOVE_SPOOL_REQUEST **requests, CvMoveSpoolCallback callback,
                  CvError **err) {
    if (err) *err = nullptr;
    const CV_MOVE_SPOOL_REQUEST *r = requests ? requests[0] : nullptr;
    if (version != CV_API_VERSION || !r || !r->host_list || !r->host_list[0] || !*r->host_list[0] ||
        !r->spool_dir || !*r->spool_dir) {
        cv_set_error(err,
                     new CvError(kMsg, 1, nullptr, 60, 50,
                                 "%1$s: 2512-949 The spool move request is not valid: it needs a target host "
                                 "and a spool directory.\n",
                                 dprintf_command()));
        return CV_MOVE_SPOOL_INVALID;
    }
    const string host(r->host_list[0]);
    string dir(r->spool_dir);
    while (dir.length() > 1 && dir[dir.length() - 1] == '/') dir = dir.substr(0, dir.length() - 1);

    QueueSnapshot snap;
    string why;
    if (cv_read_queue_snapshot((dir + "/job_queue").chars(), snap, why) != 0) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 60, 51,
                                      "%1$s: 2512-948 The job queue in %2$s cannot be read: %3$s.\n",
                                      dprintf_command(), dir.chars(), why.chars()));
        return CV_MOVE_SPOOL_NO_SPOOL;
    }

    std::vector<SpoolJob> jobs;
    for (auto &rec : snap.records) {
        SpoolJob j;
        j.key = rec.first;
        j.bytes = rec.second;
        if (decode_job(j)) {
            jobs.push_back(std::move(j));
            continue;
        }
        string name;
        name.sprintf("job%06d", rec.first);
        CvError e(kMsg, 1, nullptr, 60, 52,
                  "%1$s: 2512-947 The record %2$d of the job queue in %3$s is damaged; it is skipped.\n",
                  dprintf_command(), rec.first, dir.chars());
        if (callback) callback(const_cast<char *>(name.chars()), -1, &e);
    }

    CvReturnPort port;
    if (!port.ok()) {
        cv_set_error(err,
                     new CvError(kMsg, 1, nullptr, 60, 53,
                                 "%1$s: 2512-946 Cannot open a port for the results of the move: %2$s.\n",
                                 dprintf_command(), port.why().chars()));
        return CV_MOVE_SPOOL_NO_PORT;
    }
    CvDaemonAddress target;
    int rc = cv_daemon_address(CV_DAEMON_SCHEDD, host.chars(), target, err);
    if (rc != CV_REQUEST_OK) return CV_MOVE_SPOOL_NOT_SENT;

    for (size_t n = 0; n < jobs.size(); ++n) {
        const SpoolJob &j = jobs[n];
        std::vector<FileDesc *> exes;
        FileDesc *jcf = nullptr;
        struct Files {
            std::vector<FileDesc *> &exes;
            FileDesc *&jcf;
            ~Files() {
                for (FileDesc *f : exes) delete f;
                delete jcf;
            }
        } files{exes, jcf};
        CvError *problem = nullptr;
        if (!j.interactive) {
            for (size_t i = 0; i < j.executables.size() && !problem; ++i) {
                string name;
                name.sprintf("job%06d.ickpt.%d", j.number, static_cast<int>(i));
                FileDesc *f = open_spool_file(dir, name, snap);
                if (f)
                    exes.push_back(f);
                else
                    problem = new CvError(
                        kMsg, 1, nullptr, 60, 54,
                        "%1$s: 2512-945 The spool file %2$s/%3$s of job %4$s cannot be read: "
                        "%5$s.\n",
                        dprintf_command(), dir.chars(), name.chars(), j.id.chars(), strerror(errno));
            }
            string name;
            name.sprintf("job%06d.jcf", j.number);
            jcf = open_spool_file(dir, name, snap);
        }
        if (problem) {
            if (callback) callback(const_cast<char *>(j.id.chars()), -1, problem);
            delete problem;
            continue;
        }
        MoveSpoolJobOut tx(j, n + 1 == jobs.size() ? 1 : 0, port.port(), exes, jcf);
        CvError *e = nullptr;
        rc = cv_send_request_to(&tx, target, &e);
        if (rc == CV_REQUEST_CONNECT || rc == CV_REQUEST_CREDENTIAL || rc == CV_REQUEST_CLUSTER ||
            rc == CV_REQUEST_NO_CONFIG) {
            // Nothing reaches the target: the rest is not tried.
            cv_set_error(err, e);
            return CV_MOVE_SPOOL_NOT_SENT;
        }
        // The daemon's own word on the job, once it holds the job.
        ReturnData result;
        const int reported = tx.job_sent && port.wait(136, &result, CV_REQUEST_REPLY_MS) == 1;
        int status;
        CvError *said;
        if (reported) {
            // Transferred only when the record ends the move (its final
            // flag): a refusal by the central manager comes with result 0
            // and the flag 0.
            const int transferred = result._rc == 0 && result._flags == 1 && tx.stage == 0;
            status = transferred ? 0 : (result._rc != 0 ? result._rc : -1);
            said = text_error(result._messages);
            delete e;
        } else if (rc != CV_REQUEST_OK) {
            status = -1;
            said = e;
        } else if (tx.stage == 0) {
            status = -1;
            said = new CvError(
                kMsg, 1, nullptr, 60, 55,
                "%1$s: 2512-944 The Corv_schedd on host %2$s stored job %3$s but did not report the "
                "end of its transfer.\n",
                dprintf_command(), host.chars(), j.id.chars());
        } else {
            status = tx.reply == 0 ? -1 : tx.reply;
            said = refusal(host, j, tx.reply, tx.stage);
        }
        if (callback) callback(const_cast<char *>(j.id.chars()), status, said);
        delete said;
    }
    return 0;
}
