// A job of cluster A's user u1 (corvtest) sent to cluster B with cvsubmit
// -X B: A's real daemons and commands, B's inbound job queue daemon played
// by the test over the secure link with scripted acknowledgements (A and B
// have separate munged keys: the link is the only way between them). The
// destination unreachable, drained, refusing at the end, and the job's own
// executable missing.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "CommandRun.h"
#include "LinkPeer.h"
#include "MultiClusterPool.h"
#include "ReturnPort.h"
#include "tests/support/SubmitClient.h"
#include "cvapi/base/CvError.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/PipedNetFile.h"
#include "tests/support/mail_testutil.h"

namespace {

// What B's inbound daemon answers, and what it got.
struct Script {
    int first = 1, second = 1, third = 0;
    // After the last ack: B's word that the job was taken in, over the link
    // to A's outbound daemon (as B's inbound daemon sends it).
    bool taken_word = true;
    // B goes away after its second ack (before the cluster input files).
    bool gone_after_second = false;
};

struct Got {
    std::string job_id, destination, submitting_cluster;
    int distributing = -1;
    std::vector<std::string> files;  // the executables, then the job command file
    bool done = false;
};

class RemoteJobOverTheLink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) chmod(mc.pool(n).dir.c_str(), 0755);
    }

    // A's daemons; B is the test's.
    // `noInboundForB`: A knows no inbound daemon of B (B's only inbound
    // host serves another cluster).
    void start(const std::string &extraA = "", bool noInboundForB = false) {
        mc.writeConfig("A",
                       "REMOTE_CMD_TIMEOUT = 60\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n" + extraA);
        mc.writeConfig("B");
        if (noInboundForB) {
            const std::string admin = mc.pool("A").dir + "/corv.admin",
                              line = "inbound_hosts = " + mc.cluster("B").address + "\n";
            std::string text = pool::read_file(admin);
            const size_t at = text.find(line, text.find("B: type = cluster"));
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, line.size(), "inbound_hosts = " + mc.cluster("B").address + "(C)\n");
            pool::write_file(admin, text);
        }
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << pool::read_file(mc.negotiator("A").log);
        mc.startSchedd("A");
        ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").schedd_port))
            << pool::read_file(mc.schedd("A").log);
        ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").secure_schedd_port))
            << pool::read_file(mc.schedd("A").log);
    }

    // B's inbound daemon on its link listener.
    void playB() {
        b.reset(new pool::LinkServer(mc.cluster("B").address, mc.cluster("B").secure_schedd_port,
                                     mc.cluster("B").keys, mc.cluster("A").keys,
                                     [this](int code, CvConnStream &s) { return serve(code, s); }));
        ASSERT_TRUE(b->bound());
    }

    // u1's job command file (its program in u1's directory).
    std::string jobFile(const std::string &program = "") {
        const std::string dir = mc.pool("A").dir + "/u1";
        mkdir(dir.c_str(), 0755);
        if (chown(dir.c_str(), u1.uid, u1.gid) != 0) {
        }
        const std::string prog = program.empty() ? dir + "/prog" : program;
        if (program.empty()) {
            pool::write_file(prog, "#!/bin/sh\necho far away\n");
            chmod(prog.c_str(), 0755);
        }
        const std::string path = dir + "/job.cmd";
        pool::write_file(path, "# @ executable = " + prog + "\n# @ initialdir = " + dir + "\n# @ queue\n");
        if (chown(path.c_str(), u1.uid, u1.gid) != 0 || chown(prog.c_str(), u1.uid, u1.gid) != 0) {
        }
        return path;
    }

    // A's daemons, A's job queue daemon seen as B's first inbound host
    // (then B's own); the files readable by the user proxy. `localA`: more
    // lines of A's own stanza.
    void startAsBsInbound(const std::string &extraA, const std::string &localA = "") {
        mc.writeConfig("A",
                       "REMOTE_CMD_TIMEOUT = 60\nSCHEDD_DEBUG = D_FULLDEBUG D_TESSEL D_SCHEDD\n" + extraA);
        const std::string admin = mc.pool("A").dir + "/corv.admin";
        std::string text = pool::read_file(admin);
        const std::string own = "A: type = cluster\n    local = true\n";
        ASSERT_NE(text.find(own), std::string::npos) << text;
        text.insert(text.find(own) + own.size(), localA);
        const std::string bAddr = mc.cluster("B").address;
        const size_t at = text.find("inbound_hosts = " + bAddr, text.find("B: type = cluster"));
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::string("inbound_hosts = " + bAddr).size(),
                     "inbound_hosts = " + mc.cluster("A").address + " " + bAddr);
        pool::write_file(admin, text);
        chmod((mc.pool("A").dir + "/corv.conf").c_str(), 0644);
        chmod(admin.c_str(), 0644);
        mc.startNegotiator("A");
        ASSERT_TRUE(mc.waitNegotiator("A")) << pool::read_file(mc.negotiator("A").log);
        mc.startSchedd("A");
        ASSERT_TRUE(mc.waitListening("A", mc.cluster("A").schedd_port)) << logA();
        playB();
    }

    // A second job queue daemon of A on 127.0.0.1 (A's ports, directories
    // of its own, `extra` settings), which is no outbound daemon for B.
    pool::Daemon &startSecondOfA(const std::string &extra) {
        const std::string a = mc.pool("A").dir, d2 = a + "/second";
        for (const char *sub : {"", "/log", "/spool", "/comm", "/execute"}) mkdir((d2 + sub).c_str(), 0755);
        std::string conf = pool::read_file(a + "/corv.conf");
        const std::string home = "HOME_DIR = " + a + "\n";
        conf.replace(conf.find(home), home.size(), "HOME_DIR = " + d2 + "\n");
        pool::write_file(d2 + "/corv.conf", conf + extra);
        pool::write_file(d2 + "/corv.admin", pool::read_file(a + "/corv.admin"));
        return mc.pool("A").start("second", "schedd/Corv_schedd", "../second/log/ScheddLog", {"-f"},
                                  {{"CORV_CONFIG", d2 + "/corv.conf"},
                                   {"CV_MACHINE_NAME", "127.0.0.1"},
                                   {"CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars()},
                                   {"CV_MAIL_CAPTURE_DIR", mc.mailDir("A")}});
    }

    pool::CommandResult submitToB(const std::string &jcf) {
        return pool::run(mc.pool("A"), "cvsubmit", {"-X", "B", jcf}, "", u1.name,
                         {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    }

    // u1's job of A, submitted with cvsubmit and queued at A's negotiator:
    // its id, empty when it is not.
    // A job of A's second job queue daemon, queued at A's negotiator: its
    // id, empty when it is not.
    std::string secondsJob(pool::Daemon &second, const std::shared_ptr<submit::Outcome> &o) {
        const bool up = pool::Pool::waitLog(second, "init_wakeup_timers:", 10000) &&
                        pool::Pool::waitPort(mc.cluster("A").schedd_port);
        EXPECT_TRUE(up) << pool::read_file(second.log);
        if (!up) return "";
        o->executables = {"#!/bin/sh\necho moved on\n"};
        o->jcf = "# @ executable = far\n# @ queue\n";
        setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
        submit::submit_job(mc.cluster("A").schedd_port, 1, 20000, "", false, o);
        unsetenv("CV_MUNGE_SOCKET");
        EXPECT_EQ(o->arrived, 1) << pool::read_file(second.log);
        if (o->arrived != 1) return "";
        const std::string id = o->host + "." + std::to_string(o->jobid);
        const bool queued = pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued", 20000);
        EXPECT_TRUE(queued) << pool::read_file(mc.negotiator("A").log);
        return queued ? id : "";
    }

    std::string submitHere(const std::string &jcf) {
        pool::CommandResult r = pool::run(mc.pool("A"), "cvsubmit", {jcf}, "", u1.name,
                                          {"CV_MACHINE_NAME=" + mc.cluster("A").address});
        const std::string key = "The job \"";
        const size_t p = r.out.find(key);
        EXPECT_EQ(r.status, 0) << r.out << r.err << logA();
        if (r.status != 0 || p == std::string::npos) return "";
        const std::string id = r.out.substr(p + key.size(), r.out.find('"', p + key.size()) - p - key.size());
        const bool queued = pool::Pool::waitLog(mc.negotiator("A"), "Step " + id + ".0 enqueued", 20000);
        EXPECT_TRUE(queued) << pool::read_file(mc.negotiator("A").log);
        return queued ? id : "";
    }

    // The move of `id` failed: A's job queue daemon keeps the job, released
    // (listed, its files in the spool), and its owner is not told it moved.
    void expectMoveFailed(const std::string &id) {
        EXPECT_TRUE(pool::Pool::waitLog(
            mc.schedd("A"), "Remove job failed for job " + id + ". The job will be released", 20000))
            << logA();
        EXPECT_FALSE(pool::Pool::waitLog(mc.schedd("A"), "The job will be cancelled on this cluster", 500))
            << logA();
        EXPECT_EQ(mailsTo(u1.name, "Your job has been moved to cluster B."), 0) << logA();
        pool::CommandResult q =
            pool::run(mc.pool("A"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("A").address});
        EXPECT_NE(q.out.find(id + ".0"), std::string::npos) << q.out << logA();
        EXPECT_TRUE(spoolHolds(1)) << logA();
    }

    // An administrator's cvmovejob of `id` to B.
    pool::CommandResult moveToB(const std::string &id) {
        return pool::run(mc.pool("A"), "cvmovejob", {"-j", id, "-C", "B"}, "", "",
                         {"CV_MACHINE_NAME=127.0.0.1"});
    }

    // Waits until A's negotiator has taken the move mark off step `id`.0
    // again: the step, enqueued held when the move began (after `from`
    // bytes of the log), is enqueued idle after that. The idle line of the
    // step's submission comes before the mark and does not count.
    bool releasedAfterMove(const std::string &id, size_t from, int ms = 20000) {
        const pool::Daemon &cm = mc.negotiator("A");
        const std::string held = "Step " + id + ".0 enqueued HOLD\n";
        if (!pool::Pool::waitLog(cm, held, ms, from)) return false;
        const size_t at = pool::read_file(cm.log).find(held, from);
        return pool::Pool::waitLog(cm, "Step " + id + ".0 enqueued globalwait IDLE\n", ms, at);
    }

    Got waitGot(int ms = 20000) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return got.done; });
        return got;
    }

    // A's spool (or the one of `dir`) holds no file of a job.
    bool spoolEmpty(int ms = 10000, const std::string &dir = "") {
        const std::string spool = (dir.empty() ? mc.pool("A").dir : dir) + "/spool";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool any = false;
            if (DIR *d = opendir(spool.c_str())) {
                while (dirent *e = readdir(d)) any = any || strncmp(e->d_name, "job0", 4) == 0;
                closedir(d);
            }
            if (!any) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A's spool holds the files of `jobs` jobs (each its program and job
    // command file) and no more.
    bool spoolHolds(size_t jobs, int ms = 10000) {
        const std::string spool = mc.pool("A").dir + "/spool";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t n = 0;
            if (DIR *d = opendir(spool.c_str())) {
                while (dirent *e = readdir(d))
                    n += strncmp(e->d_name, "job0", 4) == 0 && strstr(e->d_name, ".jcf");
                closedir(d);
            }
            if (n == jobs) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string logA() { return pool::read_file(mc.schedd("A").log); }

    // A's BIN directory with cvuserproxy that u1 may run: false (with why)
    // when it cannot be placed.
    bool placeProxy(std::string &bin, std::string &why) {
        bin = mc.pool("A").dir + "/bin";
        mkdir(bin.c_str(), 0755);
        why = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/nodetools/cvuserproxy",
                                        bin + "/cvuserproxy", {{u1.uid, u1.gid}});
        return why.empty();
    }

    // B's job queue daemon sending the output files of job `id` home
    // (CopyOutputFilesCmd 58) over its link: the carried job (naming
    // `claimed` as its output files), then each of `files` as B reads it.
    // The answers of A: the first (1 takes them) and the last (-1 none).
    std::pair<int, int> sendOutputsHome(const std::string &id, const std::vector<std::string> &claimed,
                                        const std::vector<std::string> &files) {
        std::vector<std::unique_ptr<pool::LinkPump>> link;
        const int fd = pool::link_connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port,
                                          mc.cluster("B").keys, link);
        if (fd < 0) return {-9, -9};
        const std::string code = pool::code_record(58, CV_KIND_SCHEDD, CV_KIND_SCHEDD);
        if (write(fd, code.data(), code.size()) != ssize_t(code.size())) return {-9, -9};
        NetRecordStream s(new FileDesc(fd), true);
        s.set_timeout(30000);
        Job job;
        job.set_id(id.c_str());
        ClusterInfo *ci = new ClusterInfo();
        ci->_submitting_cluster = "A";
        ci->_requested_clusters.insert("B");
        job.setClusterInfo(ci);
        for (const std::string &c : claimed) job.clusterOutputFiles().insert(c.c_str());
        s.encode();
        if (!Element::route_encode(s, &job) || !s.endofrecord(true)) return {-9, -9};
        auto read_int = [&](int &v) {
            s.decode();
            return s.skiprecord() && s.route(v);
        };
        int first = -9, last = -1;
        if (!read_int(first) || first != 1) return {first, last};
        for (const std::string &f : files) {
            int ready = 1, receiver = 0;
            s.encode();
            if (!s.route(ready) || !s.endofrecord(true) || !read_int(receiver) || receiver != 1)
                return {first, last};
            FileDesc *in = FileDesc::open(f.c_str(), O_RDONLY);
            if (!in) return {first, last};
            s.encode();
            PipedNetFile piece(f.c_str(), in, nullptr, nullptr, &s);
            try {
                piece.sendFile();
            } catch (CvError *e) {
                delete e;
            }
            delete in;
        }
        read_int(last);
        return {first, last};
    }

    // Sends transaction `code` with the body record `body` to A's job
    // queue daemon on its MUNGE port, as root of A: the connection (-1 when
    // it cannot be made).
    int mungeSend(int code, const std::string &body) {
        setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
        string cred;
        const int encoded = cv_munge_encode(cred, mc.cluster("A").schedd_port);
        unsetenv("CV_MUNGE_SOCKET");
        if (encoded != CV_AUTH_OK) return -1;
        CvMemStream ms;
        ms.encode();
        int magic = static_cast<int>(CV_CODE_RECORD_MAGIC);
        int flag = (CV_KIND_SCHEDD << 28) | (CV_KIND_SCHEDD << 24) | code;
        int version = CV_PROTOCOL_VERSION;
        if (!(ms.route(magic) && ms.route(flag) && ms.route(version) && ms.route(cred))) return -1;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(mc.cluster("A").schedd_port));
        inet_pton(AF_INET, mc.cluster("A").address.c_str(), &sa.sin_addr);
        const std::string bytes =
            pool::xdr_record(std::string(ms.data(), ms.size())) + pool::xdr_record(body);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
            write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The five strings of a mail request, as one body record.
    static std::string mailBody(const std::vector<std::string> &fields) {
        CvMemStream body;
        body.encode();
        for (const std::string &f : fields) {
            string v(f.c_str());
            body.route(v);
        }
        return std::string(body.data(), body.size());
    }

    // The mails B's inbound daemon took (RemoteMailCmd 139), each its five
    // strings.
    std::vector<std::vector<std::string>> mailsAtB(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return mails_b.size() >= n; });
        return mails_b;
    }

    // The mails of A's daemons to `user` that hold `text`.
    int mailsTo(const std::string &user, const std::string &text) {
        int n = 0;
        for (const std::string &m : testutil::captured_mails(mc.mailDir("A")))
            if (m.find("\n" + user + "\n--") != std::string::npos && m.find(text) != std::string::npos) ++n;
        return n;
    }

    testutil::TestUser u1;
    pool::MultiClusterPool mc{{"A", "B"}, 61};
    Script script;
    std::mutex m;
    std::condition_variable cv;
    Got got;
    std::unique_ptr<pool::LinkServer> b;
    std::vector<std::unique_ptr<pool::LinkPump>> pumps;
    std::vector<std::vector<std::string>> mails_b;

  private:
    // B's word to the waiting command, through A's outbound daemon.
    void sendTakenWord(const std::string &id, const std::string &host, int port) {
        ReturnData rd;
        rd._rc = 0;
        rd._desthostname = host.c_str();
        rd._socketport = port;
        rd._type = 0;
        rd._datatype = 1;
        rd._cmd = 34;
        rd._messages = ("Job " + id + " has been submitted to cluster \"B\"\n").c_str();
        CvMemStream body;
        body.encode();
        Element::route_encode(body, &rd);
        pool::TlsPeer peer(mc.cluster("B").keys);
        if (!peer.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port)) return;
        peer.send(pool::code_record(136, CV_KIND_SCHEDD, CV_KIND_SCHEDD) +
                  pool::xdr_record(std::string(body.data(), body.size())));
        int ack = 0;
        peer.readInt(ack);
    }

    bool serve(int code, CvConnStream &s) {
        if (code == 139) {
            std::vector<std::string> fields;
            s.decode();
            for (int i = 0; i < 5; ++i) {
                string v;
                if (s.route(v)) fields.push_back(v.chars());
            }
            s.skiprecord();
            pool::peer_reply(s, 1);
            std::lock_guard<std::mutex> lk(m);
            mails_b.push_back(fields);
            cv.notify_all();
            return false;
        }
        // The test changes the script between its cases.
        Script script;
        {
            std::lock_guard<std::mutex> lk(m);
            script = this->script;
        }
        Got g;
        Element *e = nullptr;
        bool ok = code == 137 && s.route(g.distributing) && Element::route_decode(s, e);
        Job *job = ok ? dynamic_cast<Job *>(e) : nullptr;
        s.skiprecord();
        int files = 0;
        std::string host;
        int port = 0;
        if (job) {
            g.job_id = job->id().chars();
            host = job->submitHost().chars();
            if (ClusterInfo *ci = job->clusterInfo()) {
                g.destination = ci->destination().chars();
                g.submitting_cluster = ci->_submitting_cluster.chars();
                port = ci->_return_port;
            }
            files = job->executables().size();
        }
        if (e) delete e;
        ok = job && pool::peer_reply(s, script.first);
        bool taken = false;
        if (ok && script.first == 1) {
            for (int i = 0; ok && i <= files; ++i) {
                std::string bytes;
                ok = pool::peer_receive_file(s, bytes);
                if (ok) g.files.push_back(bytes);
            }
            ok = ok && pool::peer_reply(s, script.second);
            if (script.gone_after_second) ok = false;
            if (ok && script.second != 0) {
                ok = pool::peer_reply(s, script.third);
                taken = ok && script.third == 0;
            }
        }
        g.done = true;
        {
            std::lock_guard<std::mutex> lk(m);
            got = g;
        }
        cv.notify_all();
        if (taken && script.taken_word) sendTakenWord(g.job_id, host, port);
        return false;
    }
};

TEST_F(RemoteJobOverTheLink, AJobGoesToBWithItsFilesAndNothingOfItStaysOnA) {
    start();
    playB();
    const std::string jcf = jobFile();
    pool::CommandResult r = submitToB(jcf);
    const Got g = waitGot();
    ASSERT_TRUE(g.done) << r.out << r.err << logA();
    const std::string id = g.job_id;
    EXPECT_EQ(r.status, 0) << r.out << r.err << logA();
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("Job " + id + " assigned to local outbound Schedd " + mc.cluster("A").address + "."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Job " + id + " assigned to remote inbound Schedd " + mc.cluster("B").address + "."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("has been submitted to cluster \"B\""), std::string::npos) << said;
    // B got the job for B from A, its program and its job command file.
    EXPECT_EQ(g.distributing, 0);
    EXPECT_EQ(g.destination, "B");
    EXPECT_EQ(g.submitting_cluster, "A");
    ASSERT_EQ(g.files.size(), 2u);
    EXPECT_EQ(g.files[0], "#!/bin/sh\necho far away\n");
    EXPECT_EQ(g.files[1], pool::read_file(jcf));
    EXPECT_GE(b->accepted(), 1);
    // Nothing of it stays on A.
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "TERMINATE_JOB: Job " + id + " is terminating.", 10000))
        << logA();
    EXPECT_TRUE(spoolEmpty()) << logA();
    pool::CommandResult q =
        pool::run(mc.pool("A"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("A").address});
    EXPECT_EQ(q.out.find(id), std::string::npos) << q.out;
}

TEST_F(RemoteJobOverTheLink, RefusalsAndFailuresOfBReachTheSubmitterAndDropTheJob) {
    start();
    playB();
    const std::string jcf = jobFile();
    struct Case {
        const char *what;
        Script script;
        const char *printed;
    } cases[] = {
        {"drained", {6, 1, 0, false}, " is in the drained state."},
        {"not an inbound host for A", {5, 1, 0, false}, "2512-258 Remote Schedd "},
        {"an unknown refusal", {9, 1, 0, false}, "2512-374 Error occured processing remote job"},
        {"the files refused", {1, 0, 0, false}, "2512-374 Error occured processing remote job"},
        {"not taken in at the end", {1, 1, 7, false}, "2512-374 Error occured processing remote job"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lk(m);
            got = Got();
        }
        {
            std::lock_guard<std::mutex> lk(m);
            script = c.script;
        }
        pool::CommandResult r = submitToB(jcf);
        const Got g = waitGot();
        ASSERT_TRUE(g.done) << r.out << r.err << logA();
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.printed), std::string::npos) << r.out << r.err << logA();
        EXPECT_NE(r.err.find("2512-051 This job has not been submitted"), std::string::npos) << r.err;
        EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "TERMINATE_JOB: Job " + g.job_id + " is terminating.",
                                        10000));
        EXPECT_TRUE(spoolEmpty()) << logA();
        // The owner is mailed too: a command that stopped waiting never
        // tells. One mail, with the refusal and the job's end.
        int mailed = 0;
        for (int i = 0; i < 100 && mailed == 0; ++i) {
            for (const std::string &mail : testutil::captured_mails(mc.mailDir("A")))
                if (mail.find("\n" + u1.name + "\n--") != std::string::npos &&
                    mail.find(g.job_id) != std::string::npos && mail.find(c.printed) != std::string::npos &&
                    mail.find(" was not sent to cluster B; it has been removed from the Schedd on ") !=
                        std::string::npos)
                    ++mailed;
            if (mailed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(mailed, 1) << logA();
    }
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("A"), "Remote Schedd " + mc.cluster("B").address + " is in the drained state.", 1000));
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "was unable to process Remote Job", 1000));
}

TEST_F(RemoteJobOverTheLink, AnUnreachableClusterIsTriedSixTimesThenTheSubmitterIsTold) {
    start();
    const std::string jcf = jobFile();
    pool::CommandResult r = submitToB(jcf);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    const std::string said = r.out + r.err;
    const std::string key = "cvsubmit: 2539-837 The job ";
    const size_t at = said.find(key);
    ASSERT_NE(at, std::string::npos) << said << logA();
    const std::string id = said.substr(at + key.size(), said.find(' ', at + key.size()) - at - key.size());
    EXPECT_NE(said.find(key + id + " failed to connect to the remote Schedd."), std::string::npos) << said;
    EXPECT_NE(logA().find("Failed to send remote job " + id + " to Schedd on " + mc.cluster("B").address +
                          ", 6 times."),
              std::string::npos)
        << logA();
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "TERMINATE_JOB: Job " + id + " is terminating.", 10000));
    EXPECT_TRUE(spoolEmpty()) << logA();
}

TEST_F(RemoteJobOverTheLink, AJobWhoseProgramIsMissingNeverLeavesA) {
    start();
    playB();
    const std::string jcf = jobFile(mc.pool("A").dir + "/u1/no-such-program");
    pool::CommandResult r = submitToB(jcf);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(
        (r.out + r.err).find("2512-972 Cannot read the file " + mc.pool("A").dir + "/u1/no-such-program"),
        std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(waitGot(500).done);
    EXPECT_EQ(b->accepted(), 0);
    EXPECT_TRUE(spoolEmpty());
}

TEST_F(RemoteJobOverTheLink, OutputFilesComeHomeOnlyForAJobSentFromHereAndMailReachesItsOwner) {
    // The proxy's second stage reads the configuration and runs from a BIN
    // directory of root's.
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    start("BIN = " + bin + "\n");
    chmod((mc.pool("A").dir + "/corv.conf").c_str(), 0644);
    chmod((mc.pool("A").dir + "/corv.admin").c_str(), 0644);
    playB();
    // u1's job names one output file: at home in u1's directory, in B in
    // B's work directory.
    const std::string home = mc.pool("A").dir + "/u1", made = mc.pool("B").dir + "/made";
    const std::string jcf = jobFile();
    pool::write_file(jcf, pool::read_file(jcf) + "# @ cluster_output_file = " + home + "/result.txt, " +
                              made + "/result.txt\n");
    mkdir(made.c_str(), 0755);
    pool::write_file(made + "/result.txt", "computed far away\n");
    pool::CommandResult r = submitToB(jcf);
    const Got g = waitGot();
    ASSERT_TRUE(g.done) << r.out << r.err << logA();
    ASSERT_EQ(r.status, 0) << r.out << r.err << logA();
    const std::string id = g.job_id;
    // A keeps the record once the exchange with B is over.
    ASSERT_TRUE(pool::Pool::waitLog(mc.schedd("A"),
                                    "Job " + id + " sent to cluster B with 1 output files recorded.", 30000))
        << logA();

    // A 58 for a job A never sent writes nothing.
    EXPECT_EQ(
        sendOutputsHome(mc.cluster("A").address + ".999", {home + "/stray.txt,/x"}, {made + "/result.txt"})
            .first,
        2);
    EXPECT_NE(access((home + "/stray.txt").c_str(), F_OK), 0);
    EXPECT_TRUE(
        pool::Pool::waitLog(mc.schedd("A"), "this cluster did not send it away with output files", 30000));

    // The job's own: written to the path recorded when it left, as u1,
    // whatever the carried job claims.
    const std::string claimed = mc.pool("A").dir + "/not-u1s.txt";
    std::pair<int, int> a =
        sendOutputsHome(id, {claimed + "," + made + "/result.txt"}, {made + "/result.txt"});
    EXPECT_EQ(a.first, 1) << logA();
    EXPECT_EQ(a.second, 1) << logA();
    EXPECT_EQ(pool::read_file(home + "/result.txt"), "computed far away\n") << logA();
    struct stat st;
    ASSERT_EQ(stat((home + "/result.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u1.uid);
    EXPECT_NE(access(claimed.c_str(), F_OK), 0);
    // Once home, the record is spent: a replay writes nothing.
    unlink((home + "/result.txt").c_str());
    EXPECT_EQ(sendOutputsHome(id, {}, {made + "/result.txt"}).first, 2);
    EXPECT_NE(access((home + "/result.txt").c_str(), F_OK), 0);

    // B tells u1 (RemoteMailCmd 139 over its link): mailed here.
    const std::string text = "The output files for job " + id +
                             " have been successfully copied from cluster B to "
                             "cluster A Schedd " +
                             mc.cluster("A").address + ".\n";
    CvMemStream body;
    body.encode();
    string fields[] = {"A", u1.name.c_str(), mc.cluster("A").address.c_str(), id.c_str(), text.c_str()};
    for (string &f : fields) body.route(f);
    pool::TlsPeer peer(mc.cluster("B").keys);
    ASSERT_TRUE(peer.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port));
    peer.send(pool::code_record(139, CV_KIND_SCHEDD, CV_KIND_SCHEDD) +
              pool::xdr_record(std::string(body.data(), body.size())));
    int ack = 0;
    EXPECT_TRUE(peer.readInt(ack));
    EXPECT_EQ(ack, 1);
    for (int i = 0; i < 600 && mailsTo(u1.name, text) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mailsTo(u1.name, text), 1) << logA();
    // The log gives the body's length, not the body.
    EXPECT_EQ(logA().find("have been successfully copied from cluster B"), std::string::npos);

    // A request whose fields end early mails nothing and is answered 0.
    CvMemStream cut;
    cut.encode();
    for (int i = 0; i < 2; ++i) cut.route(fields[i]);
    pool::TlsPeer short_peer(mc.cluster("B").keys);
    ASSERT_TRUE(short_peer.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port));
    short_peer.send(pool::code_record(139, CV_KIND_SCHEDD, CV_KIND_SCHEDD) +
                    pool::xdr_record(std::string(cut.data(), cut.size())));
    EXPECT_TRUE(short_peer.readInt(ack));
    EXPECT_EQ(ack, 0);

    // The same on A's MUNGE port is refused before it is read.
    const int fd = mungeSend(139, std::string(body.data(), body.size()));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Refused transaction 139 from ", 30000)) << logA();
    close(fd);
    EXPECT_EQ(mailsTo(u1.name, text), 1);
}

TEST_F(RemoteJobOverTheLink, AJobForBAtADaemonOfAThatSendsNothingThereIsForwardedToTheOutboundOneAndSentOn) {
    start();
    playB();
    // Its cluster metric exit chooses B for the jobs that ask it to.
    const std::string exits = mc.pool("A").dir + "/exits";
    mkdir(exits.c_str(), 0777);
    chmod(exits.c_str(), 0777);
    pool::write_file(exits + "/metric", "#!/bin/sh\necho B\n");
    chmod((exits + "/metric").c_str(), 0755);
    pool::Daemon &second =
        startSecondOfA("CLUSTER_METRIC = " + exits + "/metric\nCLUSTER_EXIT_TIMEOUT = 10\n");
    ASSERT_TRUE(pool::Pool::waitLog(second, "init_wakeup_timers:", 10000)) << pool::read_file(second.log);
    ASSERT_TRUE(pool::Pool::waitPort(mc.cluster("A").schedd_port)) << pool::read_file(second.log);
    // A job that lets the exit choose, handed to the second daemon.
    pool::ReturnPort ret;
    auto o = std::make_shared<submit::Outcome>();
    o->executables = {"#!/bin/sh\necho handed on\n"};
    o->jcf = "# @ executable = far\n# @ queue\n";
    o->routing.clusters = {"B"};
    o->routing.metric = 1;
    o->routing.return_port = ret.port();
    setenv("CV_MUNGE_SOCKET", mc.pool("A").munge.socketPath().chars(), 1);
    submit::submit_job(mc.cluster("A").schedd_port, 1, 20000, "", false, o);
    unsetenv("CV_MUNGE_SOCKET");
    ASSERT_EQ(o->arrived, 1) << pool::read_file(second.log);
    const std::string id = o->host + "." + std::to_string(o->jobid);
    // The second daemon forwards it (138) to A's outbound daemon, which
    // sends it over the link with its files.
    const Got g = waitGot();
    ASSERT_TRUE(g.done) << pool::read_file(second.log) << logA();
    EXPECT_EQ(g.job_id, id);
    EXPECT_EQ(g.destination, "B");
    EXPECT_EQ(g.submitting_cluster, "A");
    ASSERT_EQ(g.files.size(), 2u);
    EXPECT_EQ(g.files[0], o->executables[0]);
    EXPECT_EQ(g.files[1], o->jcf);
    EXPECT_TRUE(pool::Pool::waitLog(second, "ForwardRemoteJobOutboundTransaction: Job " + id +
                                                " queued to Schedd " + mc.cluster("A").address + "."))
        << pool::read_file(second.log);
    // The submitter hears each stage; neither daemon of A keeps the job.
    std::vector<pool::Answer> got = ret.waitRc(0, 20000);
    auto heard = [&](const std::string &text) {
        for (int i = 0; i < 100; ++i) {
            for (const pool::Answer &a : got)
                if (a.text.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            got = ret.waitRc(0, 0);
        }
        return false;
    };
    EXPECT_TRUE(heard("Job " + id + " assigned to local outbound Schedd " + mc.cluster("A").address + "."));
    EXPECT_TRUE(heard("Job " + id + " assigned to remote inbound Schedd " + mc.cluster("B").address + "."));
    EXPECT_TRUE(heard("has been submitted to cluster \"B\""));
    EXPECT_TRUE(pool::Pool::waitLog(second, "TERMINATE_JOB: Job " + id + " is terminating.", 10000))
        << pool::read_file(second.log);
    EXPECT_TRUE(spoolEmpty(10000, mc.pool("A").dir + "/second"));
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "TERMINATE_JOB: Job " + id + " is terminating.", 10000))
        << logA();
    EXPECT_TRUE(spoolEmpty()) << logA();
}

// An administrator moves a waiting job of A's second job queue daemon,
// which sends nothing to B itself: the negotiator orders the move (143)
// from the daemon that owns the job, which hands it to A's outbound daemon
// (138) and keeps it; the outbound daemon sends it over the link (137) and
// tells the owning daemon how the move ended (144). B refuses it first:
// the owner keeps the job, released to be scheduled (or moved) again. The
// second move B takes in: the owner cancels its copy and mails the owner.
// Nothing of the job stays on A.
TEST_F(RemoteJobOverTheLink, AMoveFromADaemonOfAThatSendsNothingThereGoesThroughTheOutboundOne) {
    start();
    script.taken_word = false;  // the third ack alone ends the move
    playB();
    pool::Daemon &second = startSecondOfA("");
    auto o = std::make_shared<submit::Outcome>();
    const std::string id = secondsJob(second, o);
    ASSERT_FALSE(id.empty());
    const std::string secondSpool = mc.pool("A").dir + "/second";
    auto listed = [&] {
        pool::CommandResult q =
            pool::run(mc.pool("A"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("A").address});
        return q.out.find(id + ".0") != std::string::npos;
    };
    // One move, B answering `first` to the job: what the command, B and the
    // owning daemon saw.
    size_t moveStart = 0;
    auto move = [&](int first) {
        {
            std::lock_guard<std::mutex> lk(m);
            got = Got();
            script.first = first;
        }
        moveStart = pool::Pool::logSize(mc.negotiator("A"));
        pool::CommandResult r = moveToB(id);
        EXPECT_EQ(r.status == 0, first == 1) << r.out << r.err << pool::read_file(second.log);
        // The outbound daemon speaks for the move command too.
        if (first != 1) {
            EXPECT_NE((r.out + r.err)
                          .find("cvmovejob: Remote Schedd " + mc.cluster("B").address +
                                " received an invalid copy of Job " + id + "."),
                      std::string::npos)
                << r.out << r.err;
        }
        EXPECT_NE(
            (r.out + r.err)
                .find("Job " + id + " assigned to local outbound Schedd " + mc.cluster("A").address + "."),
            std::string::npos)
            << r.out << r.err;
        const Got g = waitGot();
        EXPECT_TRUE(g.done) << pool::read_file(second.log) << logA();
        EXPECT_EQ(g.job_id, id);
        EXPECT_EQ(g.destination, "B");
        EXPECT_EQ(g.distributing, 0);
        return g;
    };

    // Refused: the outbound daemon lets its copy go; the owner takes the
    // marks off and has the job released.
    move(2);
    EXPECT_TRUE(pool::Pool::waitLog(second, "ForwardRemoteJobOutboundTransaction: Job " + id +
                                                " queued to Schedd " + mc.cluster("A").address + "."))
        << pool::read_file(second.log);
    EXPECT_TRUE(
        pool::Pool::waitLog(second, "Remove job failed for job " + id + ". The job will be released", 20000))
        << pool::read_file(second.log) << logA();
    EXPECT_TRUE(releasedAfterMove(id, moveStart)) << pool::read_file(mc.negotiator("A").log);
    EXPECT_TRUE(spoolEmpty()) << logA();
    EXPECT_FALSE(spoolEmpty(0, secondSpool)) << pool::read_file(second.log);
    EXPECT_TRUE(listed());

    // Taken in by B: the owning daemon hears the end of the move and lets
    // its copy go.
    const Got g = move(1);
    ASSERT_EQ(g.files.size(), 2u);
    EXPECT_EQ(g.files[0], o->executables[0]);
    EXPECT_EQ(g.files[1], o->jcf);
    EXPECT_TRUE(pool::Pool::waitLog(second, "Job " + id + " moved to B. The job will be cancelled", 20000))
        << pool::read_file(second.log) << logA();
    bool mailed = false;
    for (int i = 0; i < 100 && !mailed; ++i) {
        for (const std::string &mail : testutil::captured_mails(mc.mailDir("A")))
            mailed = mailed || (mail.find("Your job has been moved to cluster B.") != std::string::npos &&
                                mail.find("The job will be cancelled on cluster A.") != std::string::npos);
        if (!mailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(mailed) << pool::read_file(second.log);
    EXPECT_TRUE(spoolEmpty(20000, secondSpool)) << pool::read_file(second.log);
    EXPECT_TRUE(spoolEmpty()) << logA();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !listed();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(gone) << pool::read_file(second.log);
}

TEST_F(RemoteJobOverTheLink, MailForAUserOfBIsForwardedOverTheLinkOnlyForADaemonOfA) {
    start();
    playB();
    const std::string text(5000, 'x');
    const std::vector<std::string> fields = {"B", "u9", "sub.b", "A.7", "Job A.7 " + text};
    // A daemon of A (root over A's MUNGE port) hands A's job queue daemon
    // the mail (ForwardMailCmd 149); A sends it on to B's inbound daemon.
    const int fd = mungeSend(149, mailBody(fields));
    ASSERT_GE(fd, 0);
    std::vector<std::vector<std::string>> got = mailsAtB(1);
    close(fd);
    ASSERT_EQ(got.size(), 1u) << logA();
    EXPECT_EQ(got[0], fields);
    EXPECT_EQ(logA().find("xxxxxxxxxx"), std::string::npos);  // its length is logged, not the body
    // The same request from B's side of the link is not taken: 149 is for
    // the daemons of this cluster.
    pool::TlsPeer peer(mc.cluster("B").keys);
    ASSERT_TRUE(peer.connect(mc.cluster("A").address, mc.cluster("A").secure_schedd_port));
    peer.send(pool::code_record(149, CV_KIND_SCHEDD, CV_KIND_SCHEDD) + pool::xdr_record(mailBody(fields)));
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Refused transaction 149 from ", 30000)) << logA();
    // A request whose fields end early sends nothing on.
    const int cut = mungeSend(149, mailBody({"B", "u9"}));
    ASSERT_GE(cut, 0);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"),
                                    "Error receiving the mail request (2 of its 5 fields read).", 30000))
        << logA();
    close(cut);
    // A request for a cluster this one does not know is answered 1 and
    // dropped: the daemon goes on serving.
    const int unknown = mungeSend(149, mailBody({"Z", "u9", "sub.b", "A.8", "Job A.8"}));
    ASSERT_GE(unknown, 0);
    unsigned char reply[8] = {};
    size_t have = 0;
    struct pollfd p = {unknown, POLLIN, 0};
    while (have < sizeof reply && poll(&p, 1, 30000) == 1) {
        const ssize_t n = read(unknown, reply + have, sizeof reply - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(unknown);
    ASSERT_EQ(have, sizeof reply) << logA();
    EXPECT_EQ(reply[0] & 0x80, 0x80);  // the last fragment of its record
    EXPECT_EQ((reply[4] << 24) | (reply[5] << 16) | (reply[6] << 8) | reply[7], 1) << logA();
    EXPECT_EQ(mailsAtB(2, 500).size(), 1u);
}

TEST_F(RemoteJobOverTheLink, WhenThisDaemonIsTheDestinationsInboundOneTheJobIsTakenInHere) {
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    startAsBsInbound("BIN = " + bin + "\n");
    pool::CommandResult r = submitToB(jobFile());
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 0) << said << logA();
    EXPECT_NE(said.find("assigned to remote inbound Schedd " + mc.cluster("A").address + "."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("has been submitted to cluster \"A\""), std::string::npos) << said;
    EXPECT_LT(said.find("assigned to remote inbound Schedd"), said.find("has been submitted to cluster"))
        << said;
    // Nothing went to B; A's central manager has the job.
    EXPECT_FALSE(waitGot(200).done);
    EXPECT_EQ(b->accepted(), 0);
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("A"), "enqueued", 20000))
        << pool::read_file(mc.negotiator("A").log);
}

// The same job, which A's own class list refuses once it is taken in: the
// submitter hears the refusal, and is never told that the job was assigned
// here; nothing of it stays, and its owner is mailed why, as for a job B
// refused.
TEST_F(RemoteJobOverTheLink, AJobTheClassListsRefuseHereIsNeverSaidToBeAssignedHere) {
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    startAsBsInbound("BIN = " + bin + "\n", "    include_classes = only_here\n");
    pool::CommandResult r = submitToB(jobFile());
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("is not allowed to submit jobs to cluster A."), std::string::npos) << said << logA();
    EXPECT_EQ(said.find("assigned to remote inbound Schedd"), std::string::npos) << said;
    EXPECT_EQ(said.find("has been submitted to cluster"), std::string::npos) << said;
    EXPECT_FALSE(waitGot(200).done);
    EXPECT_TRUE(spoolEmpty()) << logA();
    const std::string gone = " was not sent to cluster B; it has been removed from the Schedd on ";
    for (int i = 0; i < 100 && mailsTo(u1.name, gone) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mailsTo(u1.name, gone), 1) << logA();
    EXPECT_EQ(mailsTo(u1.name, "is not allowed to submit jobs to cluster A."), 1) << logA();
}

// The same move when A knows no inbound daemon of B: the outbound daemon
// cannot send the job on and drops its copy; the daemon that owns the job
// hears that the move failed and keeps the job, released.
TEST_F(RemoteJobOverTheLink, AForwardedMoveTheOutboundDaemonCannotSendIsGivenBack) {
    start("", true);
    pool::Daemon &second = startSecondOfA("");
    auto o = std::make_shared<submit::Outcome>();
    const std::string id = secondsJob(second, o);
    ASSERT_FALSE(id.empty());
    const size_t moveStart = pool::Pool::logSize(mc.negotiator("A"));
    pool::CommandResult r = moveToB(id);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("2512-259 No inbound_hosts are configured for the remote cluster \"B\"."),
              std::string::npos)
        << r.out << r.err << logA();
    EXPECT_TRUE(
        pool::Pool::waitLog(second, "Remove job failed for job " + id + ". The job will be released", 20000))
        << pool::read_file(second.log) << logA();
    EXPECT_TRUE(releasedAfterMove(id, moveStart)) << pool::read_file(mc.negotiator("A").log);
    EXPECT_FALSE(spoolEmpty(0, mc.pool("A").dir + "/second")) << pool::read_file(second.log);
    EXPECT_TRUE(spoolEmpty()) << logA();
}

// A move of a waiting job with a cluster input file, whose files B never
// takes (B goes after accepting the job): the move failed, so the job stays
// on A, released, and its owner is not told it moved.
TEST_F(RemoteJobOverTheLink, AMoveWhoseInputFilesNeverReachBLeavesTheJob) {
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    start("BIN = " + bin + "\n");
    {
        std::lock_guard<std::mutex> lk(m);
        script.gone_after_second = true;
    }
    playB();
    const std::string jcf = jobFile(), in = mc.pool("A").dir + "/u1/in.txt";
    pool::write_file(in, "input\n");
    if (chown(in.c_str(), u1.uid, u1.gid) != 0) {
    }
    pool::write_file(jcf, pool::read_file(jcf) + "# @ cluster_input_file = " + in + ", " + in + "\n");
    // The keyword must come before the queue statement.
    std::string text = pool::read_file(jcf);
    text.erase(text.find("# @ queue\n"), std::string("# @ queue\n").size());
    pool::write_file(jcf, text + "# @ queue\n");
    const std::string id = submitHere(jcf);
    ASSERT_FALSE(id.empty());
    pool::CommandResult r = moveToB(id);
    const Got g = waitGot();
    EXPECT_TRUE(g.done) << logA();
    EXPECT_EQ(g.job_id, id);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("A"), "Sending cluster input files.", 20000)) << logA();
    // The exchange ended (B went): it is not sent to B again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(b->accepted(), 1) << logA();
    expectMoveFailed(id);
}

// A move of a waiting job of A to B, which this daemon takes in itself
// as B's inbound one, refused here (the user mapper names root): the move
// failed, so the job stays on A as it was, released, and its owner is not
// told it moved.
TEST_F(RemoteJobOverTheLink, AMoveRefusedWhereThisDaemonTakesItInLeavesTheJob) {
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    const std::string exits = mc.pool("A").dir + "/exits";
    mkdir(exits.c_str(), 0777);
    chmod(exits.c_str(), 0777);  // the exit runs as a user
    pool::write_file(exits + "/mapper", "#!/bin/sh\necho root\n");
    chmod((exits + "/mapper").c_str(), 0755);
    startAsBsInbound("BIN = " + bin + "\nCLUSTER_USER_MAPPER = " + exits +
                     "/mapper\nCLUSTER_EXIT_TIMEOUT = 10\n");
    const std::string id = submitHere(jobFile());
    ASSERT_FALSE(id.empty());
    pool::CommandResult r = moveToB(id);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("is root on cluster A; a job of another cluster does not run as root."),
              std::string::npos)
        << said << logA();
    // The move's end reaches the job's daemon as a failure: released, not
    // cancelled.
    expectMoveFailed(id);
    EXPECT_EQ(b->accepted(), 0);
}

TEST_F(RemoteJobOverTheLink, AJobTakenInHereRunsAsTheUserTheMapperNames) {
    std::string bin, placed;
    if (!placeProxy(bin, placed)) GTEST_SKIP() << placed;
    // The mapper answers what the file "answer" holds, after its arguments.
    const std::string exits = mc.pool("A").dir + "/exits";
    mkdir(exits.c_str(), 0777);
    chmod(exits.c_str(), 0777);  // the exit runs as a user
    pool::write_file(exits + "/mapper",
                     "#!/bin/sh\necho \"$1 $2\" > " + exits + "/args\nexec cat " + exits + "/answer\n");
    chmod((exits + "/mapper").c_str(), 0755);
    startAsBsInbound("BIN = " + bin + "\nCLUSTER_USER_MAPPER = " + exits +
                     "/mapper\nCLUSTER_EXIT_TIMEOUT = 10\n");
    const std::string jcf = jobFile();
    // The first job stays here while the next ones arrive: the store's
    // record of its steps follows the steps the proxy's reparse made.
    struct Case {
        const char *answer;
        const char *said;  // what the submitter hears; "" for a job taken in
    } cases[] = {
        {"corvane\n", ""},
        {"root\n", "is root on cluster A; a job of another cluster does not run as root."},
        {"nosuchuser77\n", "2539-829 The mapped user name nosuchuser77 for job "},
        {"", "2539-831 The Schedd did not receive the mapped user name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        pool::write_file(exits + "/answer", c.answer);
        chmod((exits + "/answer").c_str(), 0644);
        pool::CommandResult r = submitToB(jcf);
        const std::string said = r.out + r.err;
        EXPECT_EQ(pool::read_file(exits + "/args"), u1.name + " A\n");
        if (!*c.said) {
            EXPECT_EQ(r.status, 0) << said << logA();
            EXPECT_NE(said.find("has been submitted to cluster \"A\""), std::string::npos) << said;
            pool::CommandResult q =
                pool::run(mc.pool("A"), "cvq", {}, "", "", {"CV_MACHINE_NAME=" + mc.cluster("A").address});
            EXPECT_NE(q.out.find(u1.admin), std::string::npos) << q.out;
            EXPECT_EQ(q.out.find(u1.name), std::string::npos) << q.out;
        } else {
            EXPECT_NE(r.status, 0) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said << logA();
            EXPECT_TRUE(spoolHolds(1)) << logA();
        }
    }
    EXPECT_EQ(b->accepted(), 0);
}

}  // namespace
