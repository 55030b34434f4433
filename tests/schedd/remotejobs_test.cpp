// The sending side of RemoteJobCmd (137) on a real socket pair, the
// receiving daemon played by the test: the distributing flag only for a
// peer of version 180 or more, and each first acknowledgement's line and
// the retry value of the failed distribution told to the central manager;
// a distribution accepted but not taken in, which is to be sent again;
// a submission's files, and its third acknowledgement, which only a peer
// of 180 or more sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/ClusterFailure.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// The daemon, with what it hands its central manager kept.
class CapturingDaemon : public LmDaemon {
  public:
    CapturingDaemon() : LmDaemon(1) {}
    int queueNegotiator(OutboundTransAction *tx) override {
        std::lock_guard<std::mutex> g(m);
        if (DistributeFailOutboundTransaction *f = dynamic_cast<DistributeFailOutboundTransaction *>(tx))
            reports.push_back({f->_step_id.chars(), f->_cluster_name.chars(), f->_reason});
        delete tx;
        return 1;
    }
    struct Report {
        std::string step, cluster;
        int retry;
    };
    void sendRemoteMail(string &, string &, string &, string &message, string *) override {
        std::lock_guard<std::mutex> g(m);
        mails.push_back(message.chars());
    }
    std::mutex m;
    std::vector<Report> reports;
    std::vector<std::string> mails;
};

ScheddJob *distributed_job() {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("h.7");
    job->set_number(7);
    LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
    st->set_id("h.7.0");
    job->addStep(st);
    ClusterInfo *ci = new ClusterInfo();
    ci->_requested_clusters.insert("east");
    job->setClusterInfo(ci);
    ScheddJob *sj = new ScheddJob(job);
    sj->get_ref("test");
    return sj;
}

// One file the peer receives (NetFile) on `peer`: its content.
std::string receive_file(CvConnStream &peer) {
    peer.decode();
    EXPECT_TRUE(peer.position());
    char tmpl[] = "/tmp/schedd-remotejobs-file.XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::string();
    FileDesc f(fd);
    NetFile nf(tmpl, &f, &peer);
    EXPECT_GE(nf.receiveFile(), 0);
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    return text;
}

// One 137 distribution to a peer of `version` that answers `ack` first,
// then plays `after` (the peer's stream and its descriptor): whether the
// peer read a distributing flag (its value, else -1).
int exchange(CapturingDaemon &, int version, int ack,
             const std::function<void(CvConnStream &, int)> &after = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CvConnStream sending(new FileDesc(fds[0])), peer(new FileDesc(fds[1]));
    sending.set_timeout(5000);
    peer.set_timeout(5000);
    sending.set_peer_version(version);
    sending.position();
    ScheddJob *sj = distributed_job();
    SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
        sj, {string("in.east")}, string("east"), string("DistributeJob"));
    tx->setDistributing(1, string("east"));
    tx->setStream(&sending);
    std::thread sender([&] { tx->do_command(); });
    int flag = -1;
    peer.decode();
    EXPECT_TRUE(peer.position());
    if (version >= 180) {
        EXPECT_TRUE(peer.route(flag));
    }
    Element *e = nullptr;
    EXPECT_TRUE(Element::route_decode(peer, e));
    Job *job = dynamic_cast<Job *>(e);
    EXPECT_NE(job, nullptr);
    if (job) {
        EXPECT_STREQ(job->id().chars(), "h.7");
    }
    Element::free_decoded(e);
    peer.skiprecord();
    peer.encode();
    peer.route(ack);
    peer.endofrecord(true);
    if (after) after(peer, fds[1]);
    sender.join();
    tx->setStream(nullptr);
    delete tx;
    schedd_release_job(sj, "test");
    return flag;
}

TEST(RemoteJobsTest, TheFirstAcknowledgementOfADistributionByPeerVersion) {
    CapturingDaemon d;
    struct Case {
        int version, ack;
        const char *line;  // logged for the refusal (none: "")
        int retry;
    } cases[] = {
        {180, 0, "", 0},
        {180, 2, "received an invalid copy of Job h.7.", 0},
        {180, 3, "was unable to insert Job h.7 into its Schedd BTrees.", 1},
        {180, 4, "was unable to find recently arrived job h.7 in its job tree.", 0},
        {180, 5,
         "cvsubmit: 2512-258 Remote Schedd in.east is not configured as an inbound_hosts for this cluster.",
         0},
        {180, 6, "Remote Schedd in.east is in the drained state.", 1},
        {180, 9, "", 0},
        {179, 6, "Remote Schedd in.east is in the drained state.", 1},
        {179, 4, "was unable to find recently arrived job h.7 in its job tree.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " ack " + std::to_string(c.ack));
        d.reports.clear();
        testutil::LogCapture log(D_ALWAYS, true);
        const int flag = exchange(d, c.version, c.ack);
        // Only a peer of 180 or more reads the flag (1: a distribution).
        EXPECT_EQ(flag, c.version >= 180 ? 1 : -1);
        if (*c.line) {
            EXPECT_EQ(log.count(c.line), 1) << c.line;
        }
        ASSERT_EQ(d.reports.size(), 1u);
        EXPECT_EQ(d.reports[0].step, "h.7.0");
        EXPECT_EQ(d.reports[0].cluster, "east");
        EXPECT_EQ(d.reports[0].retry, c.retry);
    }
}

// A distribution that a peer of 180 accepts (first ack 1) and then does not
// take in: the job command file cannot be sent (none in the spool), the
// peer refuses it (second ack 0), its second ack is lost (the peer goes), or
// it answers the third ack nonzero. Each is logged and told to the central
// manager with retry 1, so that the job is sent to that cluster again; a
// copy taken in (third ack 0) is not reported.
TEST(RemoteJobsTest, ADistributionTheReceiverDidNotTakeInIsSentAgain) {
    CapturingDaemon d;
    char t[] = "/tmp/schedd-remotejobs.XXXXXX";
    const std::string spool = mkdtemp(t);
    d.setSpoolDirectory(string(spool.c_str()));
    struct Case {
        const char *what;
        bool jcf;           // the job command file is in the spool
        int second, third;  // the peer's answers; -1: it goes instead
        int reports;        // retry-1 reports told to the central manager
    } cases[] = {
        {"no job command file", false, 0, 0, 1}, {"second ack 0", true, 0, 0, 1},
        {"second ack lost", true, -1, 0, 1},     {"third ack 5", true, 1, 5, 1},
        {"third ack lost", true, 1, -1, 0},      {"taken in", true, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.reports.clear();
        testutil::LogCapture log(D_ALWAYS, true);
        const std::string jcf = spool + "/job000007.jcf";
        unlink(jcf.c_str());
        if (c.jcf) std::ofstream(jcf) << "# @ queue\n";
        // The peer's answers after the job command file; a negative one:
        // it goes instead.
        auto answer = [](CvConnStream &peer, int fd, int value) {
            if (value < 0) {
                shutdown(fd, SHUT_RDWR);
                return false;
            }
            peer.encode();
            EXPECT_TRUE(peer.route(value) && peer.endofrecord(true));
            return value != 0;
        };
        const int flag = exchange(d, 180, 1, [&](CvConnStream &peer, int fd) {
            if (!c.jcf) return;
            EXPECT_EQ(receive_file(peer), "# @ queue\n");
            if (answer(peer, fd, c.second)) answer(peer, fd, c.third);
        });
        EXPECT_EQ(flag, 1);
        ASSERT_EQ(d.reports.size(), static_cast<size_t>(c.reports));
        for (const CapturingDaemon::Report &r : d.reports) {
            EXPECT_EQ(r.step, "h.7.0");
            EXPECT_EQ(r.cluster, "east");
            EXPECT_EQ(r.retry, 1);
        }
        EXPECT_EQ(
            log.count("Job h.7 did not reach cluster east; the central manager is asked to send it again."),
            c.reports);
    }
    if (system(("rm -rf '" + spool + "'").c_str()) != 0) {
    }
}

// A distribution that reaches none of the cluster's inbound daemons: each
// is sent to six times, then the central manager is told with retry 1, so
// that the next distribution tries that cluster again (not given up as
// timed out until it goes down and up); the job stays here.
TEST(RemoteJobsTest, ADistributionThatReachesNoInboundDaemonIsSentAgain) {
    CapturingDaemon d;
    ScheddJob *sj = distributed_job();
    SubmitRemoteJobOutboundTransaction *tx = new SubmitRemoteJobOutboundTransaction(
        sj, {string("in.east")}, string("east"), string("DistributeJob"));
    tx->setDistributing(1, string("east"));
    testutil::LogCapture log(D_ALWAYS, true);
    for (int failures = 1; failures <= 5; ++failures)
        EXPECT_EQ(tx->reInit(failures), OutboundTransAction::REINIT_AGAIN);
    EXPECT_TRUE(d.reports.empty());
    EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_DROP);
    EXPECT_EQ(log.count("DistributeJob: 2539-837 The job h.7 failed to connect to the remote Schedd."), 1);
    ASSERT_EQ(d.reports.size(), 1u);
    EXPECT_EQ(d.reports[0].step, "h.7.0");
    EXPECT_EQ(d.reports[0].cluster, "east");
    EXPECT_EQ(d.reports[0].retry, 1);
    EXPECT_EQ(log.count("Job h.7 did not reach cluster east; the central manager is asked to send it again."),
              1);
    delete tx;
    schedd_release_job(sj, "test");
}

// The daemon with a spool directory of its own (removed at the end).
struct SpoolDaemon {
    SpoolDaemon() {
        char t[] = "/tmp/schedd-remotejobs.XXXXXX";
        spool = mkdtemp(t);
        d.setSpoolDirectory(string(spool.c_str()));
    }
    ~SpoolDaemon() {
        if (system(("rm -rf '" + spool + "'").c_str()) != 0) {
        }
    }
    CapturingDaemon d;
    std::string spool;
};

// A submission of job h.<n> (stored in `d`, its spool files in `spool`)
// that a 137 transaction of `d` sends to a peer of `version` the test plays
// on `peer`; the sender runs in its own thread, and the peer has read the
// first record (the distributing flag for a peer of 180 or more, the job).
struct Submission {
    Submission(CapturingDaemon &d, int n, int version, const std::string &spool) {
        const std::string id = "h." + std::to_string(n);
        char key[16];
        snprintf(key, sizeof key, "%06d", n);
        std::ofstream(spool + "/job" + key + ".ickpt.0") << "#!/bin/sh\necho far\n";
        std::ofstream(spool + "/job" + key + ".jcf") << "# @ queue\n";
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(string(id.c_str()));
        job->set_number(n);
        job->set_queue_date(1767000000);
        job->executables().insert("prog");
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(string((id + ".0").c_str()));
        job->addStep(st);
        ClusterInfo *ci = new ClusterInfo();
        ci->_requested_clusters.insert("east");
        job->setClusterInfo(ci);
        EXPECT_EQ(d.insertJob(job, 0), 0);
        ScheddJob *sj = d.findJob(string(id.c_str()));
        EXPECT_NE(sj, nullptr);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sending.reset(new CvConnStream(new FileDesc(fds[0])));
        peer.reset(new CvConnStream(new FileDesc(fds[1])));
        sending->set_timeout(5000);
        peer->set_timeout(5000);
        sending->set_peer_version(version);
        sending->position();
        tx = new SubmitRemoteJobOutboundTransaction(sj, {string("in.east")}, string("east"),
                                                    string("cvsubmit"));
        if (sj) schedd_release_job(sj, "test");
        tx->setStream(sending.get());
        sender = std::thread([this] { tx->do_command(); });
        peer->decode();
        EXPECT_TRUE(peer->position());
        if (version >= 180) {
            EXPECT_TRUE(peer->route(flag));
            EXPECT_EQ(flag, 0);
        }
        Element *e = nullptr;
        EXPECT_TRUE(Element::route_decode(*peer, e));
        Job *got = dynamic_cast<Job *>(e);
        if (got && got->clusterInfo()) identity = got->clusterInfo()->_job_identity.chars();
        Element::free_decoded(e);
        peer->skiprecord();
    }
    // Waits for the sender's end.
    void finish() {
        if (sender.joinable()) sender.join();
        if (tx) {
            tx->setStream(nullptr);
            delete tx;
            tx = nullptr;
        }
    }
    ~Submission() { finish(); }
    // The peer answers the int `n` (and the text `more`, when given) in one
    // record.
    bool answer(int n, const std::string *more = nullptr) {
        string text = more ? string(more->c_str()) : string();
        peer->encode();
        return peer->route(n) && (!more || peer->route(text)) && peer->endofrecord(true);
    }

    std::unique_ptr<CvConnStream> sending, peer;
    SubmitRemoteJobOutboundTransaction *tx = nullptr;
    std::thread sender;
    int flag = -1;
    std::string identity;  // the job's, as the peer read it
};

// A submission from this cluster (not a distribution): the peer takes the
// program and the job command file from the spool, answers 1 twice, and a
// peer of 180 or more a third time. Whatever the third answer, the job
// lives on the other cluster now and nothing of it stays here; a nonzero
// one is logged as the failure it is, and a peer of 179 is not waited for.
TEST(RemoteJobsTest, TheThirdAcknowledgementOfASubmissionByPeerVersion) {
    CapturingDaemon d;
    char t[] = "/tmp/schedd-remotejobs.XXXXXX";
    const std::string spool = mkdtemp(t);
    d.setSpoolDirectory(string(spool.c_str()));
    struct Case {
        int version, third;  // third -1: not sent
        const char *line;    // logged (none: "")
    } cases[] = {
        {180, 0, ""},
        {180, 7, "Remote Schedd in.east was unable to process Remote Job h.8"},
        {179, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " third " + std::to_string(c.third));
        testutil::LogCapture log(D_ALWAYS, true);
        Submission sub(d, 8, c.version, spool);
        ASSERT_TRUE(sub.answer(1));
        // The program, then the job command file.
        std::vector<std::string> files;
        for (int i = 0; i < 2; ++i) files.push_back(receive_file(*sub.peer));
        EXPECT_EQ(files, (std::vector<std::string>{"#!/bin/sh\necho far\n", "# @ queue\n"}));
        ASSERT_TRUE(sub.answer(1));
        if (c.third >= 0) {
            ASSERT_TRUE(sub.answer(c.third));
        }
        sub.finish();
        if (*c.line) {
            EXPECT_EQ(log.count(c.line), 1) << c.line;
        }
        EXPECT_EQ(log.count("Cannot receive acknowledgement"), 0);
        ScheddJob *left = d.findJob(string("h.8"));
        EXPECT_EQ(left, nullptr);
        if (left) schedd_release_job(left, "test");
        EXPECT_NE(access((spool + "/job000008.jcf").c_str(), F_OK), 0);
        EXPECT_TRUE(d.reports.empty());  // no distribution to tell the central manager of
    }
    if (system(("rm -rf '" + spool + "'").c_str()) != 0) {
    }
}

// A first ack of 7 (the receiver holds the job already, or ran it): the
// copy here goes as after a delivery only when the receiver names the
// identity this daemon gave the job; otherwise (no identity, another one)
// it may be another job of that identifier, and the job is not sent.
// Either way the owner is mailed what became of it, and it leaves this
// daemon.
TEST(RemoteJobsTest, AFirstAckOfSevenLetsTheCopyGoOnlyForTheJobsOwnIdentity) {
    SpoolDaemon sd;
    CapturingDaemon &d = sd.d;
    const std::string &spool = sd.spool;
    struct Case {
        const char *what;
        int echo;  // 1 the job's identity, 0 none, -1 another one
        const char *line, *mail;
    } cases[] = {
        {"its identity", 1, "holds Job h.9 already; the copy kept here is let go.",
         "Job h.9 was taken in by the remote Schedd in.east before"},
        {"no identity", 0, "says that it holds Job h.9 already, but not that it is this job",
         "The job h.9 was not sent to cluster east"},
        {"another identity", -1, "says that it holds Job h.9 already, but not that it is this job",
         "The job h.9 was not sent to cluster east"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.mails.clear();
        testutil::LogCapture log(D_ALWAYS, true);
        Submission sub(d, 9, CV_PROTOCOL_VERSION, spool);
        // The date of its arrival here leads its identity.
        EXPECT_EQ(sub.identity.rfind("1767000000.", 0), 0u) << sub.identity;
        const std::string shown = c.echo > 0 ? sub.identity : "1767000999.1.00000000";
        ASSERT_TRUE(sub.answer(7, c.echo != 0 ? &shown : nullptr));
        sub.finish();
        EXPECT_EQ(log.count(c.line), 1) << c.line;
        ASSERT_EQ(d.mails.size(), 1u);
        EXPECT_NE(d.mails[0].find(c.mail), std::string::npos) << d.mails[0];
        ScheddJob *left = d.findJob(string("h.9"));
        EXPECT_EQ(left, nullptr);
        if (left) schedd_release_job(left, "test");
    }
}

}  // namespace
