// Job submission (see CvSubmit.h).
#include "cvapi/api/CvSubmit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/jcf/JcfParser.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/model/Node.h"

JobManagement::~JobManagement() { delete _job; }

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

// GetJobid (30): an empty request; the daemon's host and the next number.
class GetJobidOutboundTransaction : public OutboundTransAction {
  public:
    GetJobidOutboundTransaction() : OutboundTransAction(30, STREAM), number(-1) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!s.endofrecord(true)) return fail();
        s.decode();
        if (!s.route(host) || !s.route(number)) return fail();
        s.skiprecord();
        return status();
    }
    string host;
    int number;

  private:
    int fail() {
        setStatus(0);
        return 0;
    }
};

// JobArrived (34): the job as one element; the daemon answers 1 once it
// holds the job on disk. Then each executable of job->executables() as a
// file transfer of its own record, a record with the int 1 (the job
// command file follows) and the job command file; the daemon answers 1
// again once the job's spool is complete, and a last record carries the
// exported credentials (Credential::sendExportedCreds).
class JobArrivedOutboundTransaction : public OutboundTransAction {
  public:
    JobArrivedOutboundTransaction(Job *job, const std::vector<FileDesc *> &files, FileDesc *jcf)
        : OutboundTransAction(34, STREAM), stored(0), answer(0), _job(job), _files(files), _jcf(jcf) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!Element::route_encode(s, _job) || !s.endofrecord(true)) return fail();
        s.decode();
        if (!s.route(stored)) return fail();
        s.skiprecord();
        if (stored != 1) return status();
        for (size_t i = 0; i < _files.size(); ++i) {
            s.encode();
            NetFile nf(_job->executables()[(int)i].chars(), _files[i], &s);
            if (nf.sendFile() < 0) return fail();
        }
        int flag = 1;
        s.encode();
        if (!s.route(flag) || !s.endofrecord(true)) return fail();
        NetFile jcf("job command file", _jcf, &s);
        if (jcf.sendFile() < 0) return fail();
        s.decode();
        if (!s.route(answer)) return fail();
        s.skiprecord();
        // The job and its files are taken: the exported credentials end
        // the exchange.
        if (answer == 1 && !_job->credential()->sendExportedCreds(s)) return fail();
        return status();
    }
    int stored;  // the first answer: the job is stored
    int answer;  // the second: its spool is complete

  private:
    int fail() {
        setStatus(0);
        return 0;
    }
    Job *_job;
    const std::vector<FileDesc *> &_files;
    FileDesc *_jcf;
};

// Opens the files a job sends as the calling user: the job command file
// and each distinct executable of its tasks (also put into the job's
// executables list, in order). 0, or -1 with *err naming the file.
int open_job_files(Job *job, const char *jcf_path, const JcfContext &ctx, std::vector<FileDesc *> &files,
                   FileDesc *&jcf, CvError **err) {
    auto refused = [&](const char *path) {
        *err = new CvError(kMsg, 1, nullptr, 61, 13, "%1$s: 2512-972 Cannot read the file %2$s: %3$s.\n",
                           ctx.program.c_str(), path, strerror(errno));
        return -1;
    };
    jcf = FileDesc::open(jcf_path, O_RDONLY);
    if (!jcf) return refused(jcf_path);
    UiLink<Step> *sc;
    for (Step *s = job->getFirstStep(sc); s; s = job->getNextStep(sc)) {
        UiLink<Node> *nc;
        for (Node *n = s->getFirstNode(nc); n; n = s->getNextNode(nc)) {
            UiLink<Task> *tc;
            for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
                const string &exe = t->executable();
                if (exe.empty() || job->executables().find(exe, nullptr)) continue;
                FileDesc *f = FileDesc::open(exe.chars(), O_RDONLY);
                if (!f) return refused(exe.chars());
                files.push_back(f);
                job->executables().insert(exe);
            }
        }
    }
    return 0;
}

// The identity of the caller for the parser and the credential record.
JcfContext caller_context(Credential &cred) {
    JcfContext ctx;
    ctx.program = dprintf_command();
    CvPasswd pw;
    uid_t uid = getuid();
    if (cv_getpwuid(uid, pw) == 0) {
        ctx.user = pw.name.chars();
        // The parser wants the shell of this same entry: no second lookup.
        ctx.shell = pw.shell.chars();
    } else
        ctx.user = std::to_string(uid);
    CvGroup gr;
    gid_t gid = getgid();
    if (cv_getgrgid(gid, gr) == 0) ctx.group = gr.name.chars();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) ctx.cwd = cwd;
    cred.setUserName(string(ctx.user.c_str()));
    cred.setUid(uid);
    cred.setGid(gid);
    cred.setGroupName(string(ctx.group.c_str()));
    return ctx;
}

// The outbound job queue daemon of this cluster for `cluster` (the first
// one the local stanza names for it): 0 with its address, else a
// CvRequestResult with *err set.
int outbound_address(const string &cluster, CvDaemonAddress &a, CvError **err) {
    SimpleVector<CvMachine *> list;
    const int rc = getLocalOutboundScheddList(cluster, list);
    const string host = rc == 0 && list.size() > 0 ? list[0]->name() : string();
    cv_release_machines(list, "cv_submit_xtnd");
    if (host.empty()) {
        if (rc == 3)
            cv_set_error(
                err,
                new CvError(kMsg, 1, nullptr, 1, 136,
                            "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                            dprintf_command(), cluster.chars()));
        else
            cv_set_error(err,
                         new CvError(kMsg, 1, nullptr, 60, 4,
                                     "%1$s: 2512-993 Requests to the cluster %2$s are not supported by this "
                                     "installation.\n",
                                     dprintf_command(), cluster.chars()));
        return CV_REQUEST_CLUSTER;
    }
    return cv_daemon_address(CV_DAEMON_SCHEDD, host.chars(), a, err);
}

// The notices of a job sent to another cluster, each printed as it comes,
// until the one that ends the submission (data kind 1): its result (0 the
// job was taken in there), or CV_SUBMIT_OUTCOME_UNKNOWN when none came
// within the time-out: the outbound job queue daemon `via` holds the job
// `id` and may still send it (a link that was down comes back), so the job
// is not said to be left unsubmitted.
int wait_for_notices(CvReturnPort &port, const string &cluster, const string &id, const string &via,
                     CvError **err) {
    const int seconds = cv_remote_cmd_timeout();
    int reached = 0;
    for (;;) {
        Element *got = nullptr;
        const int w = port.waitNew(136, got, seconds * 1000);
        ReturnData *rd = w == 1 ? dynamic_cast<ReturnData *>(got) : nullptr;
        if (!rd) {
            if (got) got->deallocate();
            cv_set_error(err,
                         new CvError(kMsg & ~D_NLS, 1, nullptr,
                                     "%1$s: No word came from cluster %2$s within %3$d seconds: the job %4$s "
                                     "may still be sent there by the job queue daemon on %5$s. Look for it "
                                     "with \"cvq -X %2$s\" before submitting it again.\n",
                                     dprintf_command(), cluster.chars(), seconds, id.chars(), via.chars()));
            return CV_SUBMIT_OUTCOME_UNKNOWN;
        }
        rd->get_ref("cv_submit_xtnd");
        if (!rd->_messages.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", rd->_messages.chars());
        const int final = rd->_datatype == 1;
        const int rc = rd->_rc;
        const int ours = rd->_type == 1;
        // The outbound daemon's word that the other cluster's inbound
        // daemon took the job's first part.
        if (ours && !final && rd->_cmd == 137) reached = 1;
        rd->rel_ref("cv_submit_xtnd");
        if (!final) continue;
        // The other cluster tells why it refused the job on its own way
        // back, through the outbound daemon: when that daemon's word ended
        // the wait first, the other cluster's is printed too once it is in.
        if (rc != 0 && ours && reached) {
            const string why = cv_late_remote_reason(port, CV_LATE_REASON_WAIT_MS);
            if (!why.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", why.chars());
        }
        return rc == 0 ? 0 : -1;
    }
}

// After the job's answer was lost on the way (the connection broke, or no
// answer came in time): asks the job queue daemon `to` again, by the job's
// identifier, whether it holds the job, until it answers or
// kLostAnswerWaitMs have passed (a daemon that died is started again by its
// master). 1 it holds the job, 2 it took the job and the job has ended
// since (a daemon that answers so names it without steps), 0 it does not,
// -1 no answer came; *held says whether a step of the job it holds is on
// user hold.
const int kLostAnswerWaitMs = 60000;

int ask_whether_kept(const CvDaemonAddress &to, const string &id, bool *held) {
    *held = false;
    CvQueryJobs q;
    std::string text = id.chars();
    char *list[] = {&text[0], nullptr};
    q.setRequest(CvQuery::QUERY_JOBID, list, 0, 0);
    // A job that ran and ended before the question came was taken all the
    // same: the daemon names it when asked so (an older one does not).
    q.request().extra_flags |= QueryParms::EXTRA_ENDED;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLostAnswerWaitMs);
    for (;;) {
        int count = 0, err = 0;
        Job *found = q.getObjs(CV_DAEMON_SCHEDD, to.host.chars(), &count, &err);
        for (; found; found = q.nextObj())
            if (found->id() == id) break;
        UiLink<Step> *cur = nullptr;
        for (Step *st = found ? found->getFirstStep(cur) : nullptr; st; st = found->getNextStep(cur)) {
            CvQueryStep *qs = dynamic_cast<CvQueryStep *>(st);
            if (qs && (qs->_flags & CvQueryStep::USER_HOLD)) *held = true;
        }
        const bool ended = found && found->stepCount() == 0;
        q.freeObjs();
        if (err == 0 && found) return ended ? 2 : 1;
        if (err == 0 || err == CvQuery::NOTHING_TO_REPORT) return 0;
        if (err == CV_REQUEST_NO_CONFIG || err == CV_REQUEST_CREDENTIAL || err == CvQuery::NOT_AUTHORIZED)
            return -1;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace

string cv_umask_text(mode_t mask) {
    static const char letters[] = "RWX";
    char text[10];
    for (int i = 0; i < 9; ++i) text[i] = (mask & (0400 >> i)) ? letters[i % 3] : '-';
    text[9] = 0;
    return string(text);
}

int cv_submit_xtnd(const char *file, JobManagement **job_mgmt, Job **job, const char *monitor_program,
                   const char *monitor_arg, int, const char *, CvError **err, int flags) {
    if (job_mgmt) *job_mgmt = nullptr;
    if (job) *job = nullptr;
    if (err) *err = nullptr;
    {
        Printer *user_printer = Printer::setDefPrinter(nullptr);
        ApiProcess::create(1);
        Printer::setDefPrinter(user_printer);
    }
    Credential *cred = new Credential();
    JcfContext ctx = caller_context(*cred);
    JcfParse parse;
    CvError *e = nullptr;
    if (cvparseM(file, parse, ctx, &e) != 0 || cvparseV(parse, ctx, &e) != 0) {
        delete parse.job;
        delete cred;
        cv_set_error(err, e);
        return -1;
    }
    Job *j = parse.job;
    j->setCredential(cred);

    const char *option = getenv("CV_CLUSTER_OPTION");
    // The steps run with the submitter's umask.
    const mode_t mask = umask(077);
    umask(mask);
    const string mask_text = cv_umask_text(mask);
    UiLink<Step> *cur;
    for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) {
        JobStep *step = dynamic_cast<JobStep *>(s);
        if (!step) continue;
        StepVars *sv = step->stepVars();
        if (option && strcmp(option, "scale_across") == 0) {
            sv->seldomPart()._cluster_option = "scale_across";
            sv->_flags |= StepVars::SV_SCALE_ACROSS;
        }
        step->set_tracker(string(monitor_program), string(monitor_arg));
        step->set_umaskText(mask_text);
        if (flags & CV_SUBMIT_MAKERES) step->_requested_reservation = "MAKERES";
    }

    // The files go as the caller reads them; a file the caller cannot read
    // refuses the job before it has a number.
    std::vector<FileDesc *> files;
    FileDesc *jcf = nullptr;
    if (open_job_files(j, file, ctx, files, jcf, &e) != 0) {
        for (FileDesc *f : files) delete f;
        delete jcf;
        delete j;
        cv_set_error(err, e);
        return -1;
    }

    auto give_up = [&](int code) {
        for (FileDesc *f : files) delete f;
        delete jcf;
        delete j;
        cv_set_error(err, e);
        return code;
    };
    // A job for another cluster goes to this cluster's outbound daemon for
    // it, with its routing record and the port where this call waits for
    // what becomes of it.
    string remote;
    CvDaemonAddress outbound;
    std::unique_ptr<CvReturnPort> notices;
    int rc = CV_REQUEST_OK;
    if (CvConfigTree::is_configured() && !cv_cluster_list_is_local(remote)) {
        rc = outbound_address(remote, outbound, &e);
        if (rc == CV_REQUEST_OK) {
            notices.reset(new CvReturnPort());
            if (!notices->ok()) {
                e = new CvError(kMsg & ~D_NLS, 1, nullptr,
                                "%1$s: Cannot open a port for the word of cluster %2$s: %3$s.\n",
                                dprintf_command(), remote.chars(), notices->why().chars());
                rc = CV_REQUEST_CONNECT;
            }
        }
        if (rc != CV_REQUEST_OK) return give_up(rc);
        CvMCluster *local = CvMClusterDirectory::local("cv_submit_xtnd");
        ClusterInfo *ci = new ClusterInfo();
        ci->_requested_clusters.insert(remote);
        ci->_scheduling_cluster = remote;
        ci->_submitting_cluster = local ? local->name() : string();
        ci->_sending_cluster = ci->_submitting_cluster;
        ci->_return_port = notices->port();
        if (local) local->rel_ref("cv_submit_xtnd");
        j->setClusterInfo(ci);
    }
    // The job number request and the job go over one connection to the
    // local job queue daemon (or this cluster's outbound one for the
    // other cluster).
    CvDaemonAddress to = outbound;
    if (!notices) {
        rc = cv_daemon_address(CV_DAEMON_SCHEDD, nullptr, to, &e);
        if (rc != CV_REQUEST_OK) return give_up(rc);
    }
    CvRequestLink link(to);

    GetJobidOutboundTransaction getid;
    rc = link.send(&getid, &e);
    if (rc == CV_REQUEST_OK && getid.number <= 0) {
        e = new CvError(kMsg, 1, nullptr, 61, 11,
                        "%1$s: 2512-970 The job queue daemon gives no job number now (it answered %2$s).\n",
                        ctx.program.c_str(), getid.host.chars());
        rc = -1;
    }
    if (rc != CV_REQUEST_OK) return give_up(rc);

    string local = cv_local_hostname();
    j->set_number(getid.number);
    j->set_schedd_host(getid.host);
    j->set_submit_host(local);
    j->set_id(getid.host + "." + getid.number);
    int index = 0;
    for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur), ++index)
        s->set_id(getid.host + "." + getid.number + "." + index);

    JobArrivedOutboundTransaction arrived(j, files, jcf);
    rc = link.send(&arrived, &e);
    link.end();
    for (FileDesc *f : files) delete f;
    delete jcf;
    // The exchange broke before its end: the daemon may hold the job all
    // the same (it keeps a job before it answers, and one whose answer came
    // is kept even when its credentials do not follow). It is asked again;
    // the job is reported as it says, or as of unknown outcome. (Another
    // cluster's job has no number here to ask by.)
    if (rc == CV_REQUEST_TRANSFER && !notices) {
        bool held = false;
        int kept = ask_whether_kept(to, j->id(), &held);
        // A hold the job command file asked for is no news.
        for (Step *st = j->getFirstStep(cur); st && held; st = j->getNextStep(cur)) {
            JobStep *js = dynamic_cast<JobStep *>(st);
            const int ht = js && js->stepVars() ? js->stepVars()->_hold_type : 0;
            if (ht == 1 || ht == 3) held = false;
        }
        if (kept < 0 && arrived.answer == 1) {
            // Its answer had said so.
            delete e;
            e = new CvError(
                kMsg & ~D_NLS, 0, nullptr,
                "%1$s: The job queue daemon on %2$s took the job %3$s; the end of the exchange was "
                "lost.\n",
                ctx.program.c_str(), to.host.chars(), j->id().chars());
            rc = CV_REQUEST_OK;
        } else if (kept >= 1) {
            delete e;
            e = new CvError(
                kMsg & ~D_NLS, 0, nullptr,
                kept == 2 ? "%1$s: The answer of the job queue daemon on %2$s was lost; asked again, it "
                            "had taken the job %3$s, which has ended since%4$s.\n"
                          : "%1$s: The answer of the job queue daemon on %2$s was lost; asked again, it "
                            "holds the job %3$s%4$s.\n",
                ctx.program.c_str(), to.host.chars(), j->id().chars(),
                held ? ", on user hold, as a job whose credentials did not reach the daemon is (cvhold "
                       "-r releases it)"
                     : "");
            rc = CV_REQUEST_OK;
            arrived.stored = arrived.answer = 1;
        } else if (kept == 0) {
            e = new CvError(kMsg & ~D_NLS, 1, e,
                            "%1$s: The job queue daemon on %2$s, asked again, does not hold the job %3$s.\n",
                            ctx.program.c_str(), to.host.chars(), j->id().chars());
        } else {
            e = new CvError(
                kMsg & ~D_NLS, 1, e,
                "%1$s: The answer of the job queue daemon on %2$s was lost and it could not be asked "
                "again within %3$d seconds: the job %4$s may or may not have been submitted. Look for "
                "it with \"cvq %4$s\" before submitting it again.\n",
                ctx.program.c_str(), to.host.chars(), kLostAnswerWaitMs / 1000, j->id().chars());
            rc = CV_SUBMIT_OUTCOME_UNKNOWN;
        }
    }
    if (rc == CV_REQUEST_OK && (arrived.stored != 1 || arrived.answer != 1)) {
        e = new CvError(kMsg, 1, nullptr, 61, 12,
                        "%1$s: 2512-971 The job queue daemon on %2$s did not accept the job %3$s.\n",
                        ctx.program.c_str(), getid.host.chars(), j->id().chars());
        rc = -1;
    }
    if (rc == CV_REQUEST_OK && notices) rc = wait_for_notices(*notices, remote, j->id(), getid.host, &e);
    if (rc != CV_REQUEST_OK) {
        delete j;
        cv_set_error(err, e);
        return rc;
    }
    // A note of the way (a lost answer that was asked again) goes with the
    // job.
    if (e) cv_set_error(err, e);
    if (job) *job = j;
    if (job_mgmt)
        *job_mgmt = new JobManagement(j);
    else if (!job)
        delete j;
    return 0;
}

char *write_stdin() {
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/cvsubmit.XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // mode 0600
    if (fd < 0) return nullptr;
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(name.data());
        return nullptr;
    }
    return strdup(name.data());
}

int rm_temp_file(const char *path) { return path && unlink(path) == 0 ? 0 : -1; }
