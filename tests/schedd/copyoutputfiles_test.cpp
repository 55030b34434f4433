// The sending side of CopyOutputFilesCmd (58) in the job queue daemon of
// the cluster where a job of cluster "home" ran: the receiver played by
// the test, on a socket pair for each answer it may give, and on home's
// side of the secure link behind a first daemon of home that cannot be
// reached. What the owner is mailed, and whether the job ends here or
// stays for another send. And a mail for a user of home that no daemon of
// home takes: the administrators here get it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mail_testutil.h"
#include "../pool/LinkPeer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/mail/MailTransactions.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/CopyOutputFiles.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

struct Mail {
    std::string user, host, subject, text, cluster;
};

// The daemon, with the mails it sends kept.
class MailingDaemon : public LmDaemon {
  public:
    MailingDaemon() : LmDaemon(1) {}
    void sendRemoteMail(string &user, string &host, string &subject, string &message,
                        string *cluster) override {
        std::lock_guard<std::mutex> g(m);
        mails.push_back(
            {user.chars(), host.chars(), subject.chars(), message.chars(), cluster ? cluster->chars() : ""});
        cv.notify_all();
    }
    bool waitMails(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return mails.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Mail> mails;
};

// This cluster "here"; "home" has the job queue daemons `homeHosts` on
// its secure_schedd_port `homePort`; the keys of this cluster in `dir`.
struct Config {
    Config() {
        char t[] = "/tmp/schedd-copyout.XXXXXX";
        dir = mkdtemp(t);
        mkdir((dir + "/keys").c_str(), 0700);
        mkdir((dir + "/keys/authorized_keys").c_str(), 0700);
        mkdir((dir + "/spool").c_str(), 0700);
    }
    ~Config() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    void read(const std::string &homeHosts, int homePort, const std::string &extra = "") {
        pool::write_file_mode(dir + "/keys/cluster.key", here.key_pem, 0600);
        pool::write_file_mode(dir + "/keys/cluster.crt", here.cert_pem, 0644);
        pool::write_file_mode(dir + "/keys/authorized_keys/home.pem", home.cert_pem, 0644);
        std::ofstream(dir + "/corv.conf")
            << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\nCLUSTER_KEY_DIR = " << dir << "/keys\n"
            << extra;
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
            << "gw: type = machine\n"
            << "here: type = cluster\n    local = true\n    inbound_hosts = gw\n    outbound_hosts = gw\n"
            << "    multicluster_security = SSL\n    ssl_cipher_list = HIGH\n"
            << "home: type = cluster\n    inbound_hosts = " << homeHosts
            << "\n    secure_schedd_port = " << homePort
            << "\n    multicluster_security = SSL\n    ssl_cipher_list = HIGH\n";
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, "gw", 1), 0) << why.chars();
    }
    std::string dir;
    pool::TestKeys here = pool::make_test_keys("here"), home = pool::make_test_keys("home");
};

// u1's job of cluster "home" that ended here, in the daemon's store.
ScheddJob *ended_job(LmDaemon &d, const char *id, bool outputFiles = false) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_number(3);
    job->set_owner("u1");
    job->credential()->setUserName("u1");
    job->set_submit_host("sub.home");
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id((std::string(id) + ".0").c_str());
    job->addStep(st);
    ClusterInfo *ci = new ClusterInfo();
    ci->_submitting_cluster = "home";
    ci->_requested_clusters.insert("here");
    job->setClusterInfo(ci);
    if (outputFiles) job->clusterOutputFiles().insert("/home/u1/result,/work/u1/result");
    EXPECT_EQ(d.insertJob(job, 0), 0);
    return d.findJob(string(id));
}

bool job_stays(LmDaemon &d, const char *id) {
    ScheddJob *sj = d.findJob(string(id));
    if (sj) schedd_release_job(sj, "test");
    return sj != nullptr;
}

// What the played receiver does after reading the job.
struct Receiver {
    int first = 1;  // -1: ends the connection instead
    int last = 1;   // -1: ends the connection instead
};

TEST(CopyOutputFilesTest, TheReceiversAnswersDecideTheMailAndTheJobsEnd) {
    Config cfg;
    cfg.read("in.home", 1);
    MailingDaemon d;
    d.setSpoolDirectory(string((cfg.dir + "/spool").c_str()));
    struct Case {
        const char *what;
        Receiver r;
        bool outputFiles;
        const char *mailed;  // null: no mail
        bool ended;          // the job is gone here (else it stays for a resend)
    } cases[] = {
        // A receiver that does not take the files: no file exchange that
        // must fail, the owner told at once.
        {"the files are not taken",
         {2, 0},
         true,
         "All output files for job h.1 have not been copied from cluster here to cluster home Schedd "
         "in.home.\n"
         "The Schedd in.home does not take them (2).\n",
         true},
        {"every file arrived",
         {1, 1},
         false,
         "The output files for job h.1 have been successfully copied from cluster here to cluster home "
         "Schedd "
         "in.home.\n",
         true},
        {"the receiver could not copy them", {1, 0}, false, nullptr, true},
        {"the final answer is lost", {1, -1}, false, nullptr, false},
        {"no answer at all", {-1, -1}, false, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.mails.clear();
        ScheddJob *sj = ended_job(d, "h.1", c.outputFiles);
        ASSERT_NE(sj, nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        CvConnStream sending(new FileDesc(fds[0])), peer(new FileDesc(fds[1]));
        sending.set_timeout(5000);
        peer.set_timeout(2000);
        sending.position();
        CopyOutputFilesOutboundTx *tx = new CopyOutputFilesOutboundTx(sj, {string("in.home")});
        schedd_release_job(sj, "test");
        tx->setStream(&sending);
        std::thread sender([&] { tx->do_command(); });
        // The job comes first, its output files named.
        peer.decode();
        ASSERT_TRUE(peer.position());
        Element *e = nullptr;
        ASSERT_TRUE(Element::route_decode(peer, e));
        Job *carried = dynamic_cast<Job *>(e);
        ASSERT_NE(carried, nullptr);
        EXPECT_STREQ(carried->id().chars(), "h.1");
        EXPECT_EQ(carried->clusterOutputFiles().size(), c.outputFiles ? 1 : 0);
        Element::free_decoded(e);
        peer.skiprecord();
        int first = c.r.first, last = c.r.last;
        if (first >= 0) {
            peer.encode();
            ASSERT_TRUE(peer.route(first) && peer.endofrecord(true));
            if (first != 1) {
                // Nothing follows: the sender neither offers a file nor waits.
                peer.decode();
                int more = 0;
                EXPECT_FALSE(peer.skiprecord() && peer.route(more));
            } else if (last >= 0) {
                peer.encode();
                ASSERT_TRUE(peer.route(last) && peer.endofrecord(true));
            }
        }
        if (c.r.first < 0 || c.r.last < 0) ::shutdown(fds[1], SHUT_RDWR);
        sender.join();
        EXPECT_EQ(tx->status(), c.ended ? 1 : 0);
        // An exchange that ended is never sent again, even when the queue
        // finds its connection broken afterwards.
        EXPECT_EQ(tx->reInit(1),
                  c.ended ? OutboundTransAction::REINIT_DROP : OutboundTransAction::REINIT_AGAIN);
        tx->setStream(nullptr);
        delete tx;
        if (c.mailed) {
            ASSERT_EQ(d.mails.size(), 1u);
            EXPECT_EQ(d.mails[0].text, c.mailed);
            EXPECT_EQ(d.mails[0].user, "u1");
            EXPECT_EQ(d.mails[0].host, "sub.home");
            EXPECT_EQ(d.mails[0].subject, "h.1");
            EXPECT_EQ(d.mails[0].cluster, "home");
        } else {
            EXPECT_TRUE(d.mails.empty()) << d.mails[0].text;
        }
        EXPECT_EQ(job_stays(d, "h.1"), !c.ended);
        if (!c.ended) {
            ScheddJob *left = d.findJob(string("h.1"));
            ASSERT_NE(left, nullptr);
            d.terminateJob(left->job, 0);
            schedd_release_job(left, "test");
        }
    }
}

// Home's first daemon cannot be reached: six sends to it, then the next
// one, over the link, which takes the files; when none is left the owner
// hears that no daemon of home was reached, and the job ends here.
TEST(CopyOutputFilesTest, SixSendsToEachDaemonOfHomeThenTheNext) {
    const int port = pool::free_port();
    Config cfg;
    // 127.0.0.2 has no listener on home's port; 127.0.0.1 is home's.
    cfg.read("127.0.0.2 127.0.0.1", port);
    MailingDaemon d;
    d.setSpoolDirectory(string((cfg.dir + "/spool").c_str()));
    d.initGatewaySsl();
    ASSERT_NE(d.sslSecurity(), nullptr);
    std::mutex m;
    std::string got;
    pool::LinkServer home("127.0.0.1", port, cfg.home, cfg.here, [&](int code, CvConnStream &s) {
        Element *e = nullptr;
        s.decode();
        const bool ok = code == 58 && Element::route_decode(s, e) && dynamic_cast<Job *>(e);
        if (ok) {
            std::lock_guard<std::mutex> g(m);
            got = dynamic_cast<Job *>(e)->id().chars();
        }
        Element::free_decoded(e);
        s.skiprecord();
        int one = 1;
        s.encode();
        if (ok && s.route(one) && s.endofrecord(true)) {
            s.encode();
            if (s.route(one)) s.endofrecord(true);
        }
        return false;
    });
    ASSERT_TRUE(home.bound());
    struct Case {
        const char *what;
        std::vector<std::string> daemons;
        const char *mailed;
    } cases[] = {
        {"the second daemon takes them",
         {"127.0.0.2", "127.0.0.1"},
         "The output files for job h.2 have been successfully copied from cluster here to cluster home "
         "Schedd "
         "127.0.0.1.\n"},
        {"no daemon is left",
         {"127.0.0.2"},
         "The transaction to copy output files for job h.2 failed to connect to a remote Schedd for cluster "
         "home.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.mails.clear();
        ScheddJob *sj = ended_job(d, "h.2");
        ASSERT_NE(sj, nullptr);
        std::vector<string> daemons;
        for (const std::string &h : c.daemons) daemons.push_back(string(h.c_str()));
        CopyOutputFilesOutboundTx *tx = new CopyOutputFilesOutboundTx(sj, daemons);
        schedd_release_job(sj, "test");
        MachineQueue *q = tx->queueOf(0);
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(q->enQueue(tx));
        ASSERT_TRUE(d.waitMails(1, 60000));
        EXPECT_EQ(d.mails[0].text, c.mailed);
        EXPECT_EQ(d.mails[0].cluster, "home");
        for (int i = 0; i < 200 && job_stays(d, "h.2"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(job_stays(d, "h.2"));
    }
    EXPECT_EQ(got, "h.2");
    EXPECT_EQ(home.accepted(), 1);
}

// RemoteMailCmd (139) for u1 of home, whose only daemon cannot be reached:
// three sends, then the mail is given up, and the administrators here
// (each named, each followed by a blank) get the notice with the first
// 4095 characters of what could not be delivered.
TEST(RemoteMailTest, MailThatNoDaemonOfItsClusterTakesReachesTheAdministratorsHere) {
    Config cfg;
    cfg.read("127.0.0.2", pool::free_port(), "CORV_ADMIN = adm1 adm2\n");
    const std::string mails = cfg.dir + "/mail";
    mkdir(mails.c_str(), 0700);
    setenv("CV_MAIL_CAPTURE_DIR", mails.c_str(), 1);
    LocalMailer::setProgram((std::string(CV_SOURCE_DIR) + "/tests/tools/capture-mail").c_str());
    MailingDaemon d;
    d.initGatewaySsl();
    ASSERT_NE(d.sslSecurity(), nullptr);
    std::string body = "Job h.3 ended.\n";
    while (body.size() < 5000) body += char('a' + body.size() % 26);
    MailRequest mail;
    mail.cluster = "home";
    mail.user = "u1";
    mail.submitHost = "sub.home";
    mail.subject = "h.3";
    mail.message = body.c_str();
    RemoteMailOutboundTransaction *tx = new RemoteMailOutboundTransaction(mail, {string("127.0.0.2")});
    MachineQueue *q = tx->queueOf(0);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->enQueue(tx));
    std::vector<std::string> got;
    for (int i = 0; i < 300 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = testutil::captured_mails(mails);
    }
    LocalMailer::setProgram(nullptr);
    unsetenv("CV_MAIL_CAPTURE_DIR");
    ASSERT_EQ(got.size(), 1u);
    const std::string &m = got[0];
    EXPECT_EQ(m.rfind("ARGS:\n-oi\nadm1\nadm2\n--\n", 0), 0u) << m;
    EXPECT_NE(m.find("Subject: An error occurred while trying to contact cluster home.\n"), std::string::npos)
        << m;
    EXPECT_NE(m.find("The mail for user u1 of cluster home (subject \"h.3\") could not be delivered"),
              std::string::npos)
        << m;
    const size_t at = m.find("\nOriginal message:\n");
    ASSERT_NE(at, std::string::npos) << m;
    const std::string original = m.substr(at + 19);
    EXPECT_EQ(original.substr(0, 4095), body.substr(0, 4095));
    EXPECT_LE(original.size(), 4096u);  // the rest cut, a line end at most after it
    EXPECT_TRUE(d.mails.empty());       // nobody's own mail went anywhere else
}

}  // namespace
