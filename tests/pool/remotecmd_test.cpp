// Commands and queries of users of cluster A aimed at cluster B (-X B):
// the real commands on A, A's job queue daemon as its outbound one, B's as
// its inbound one over the certificate link, B's central manager; u1 is
// corvtest, u2 a throwaway account. The inbound hosts, the user mapper
// exit and a peer that holds another cluster's certificate are varied.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "CommandRun.h"
#include "MultiClusterPool.h"
#include "StartdPool.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

class RemoteCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons and the users' commands";
        if (!u1.ok) GTEST_SKIP() << u1.why;
        if (!u2.why.empty()) GTEST_SKIP() << u2.why;
        if (!mc.ready()) GTEST_SKIP() << mc.why();
        mc.authorizeAll();
        for (const std::string &n : mc.names()) chmod(mc.pool(n).dir.c_str(), 0755);
    }

    // Writes the configurations (`extraB` added to B's global file) and
    // starts both clusters' negotiators and job queue daemons.
    void start(const std::string &extraB = "", const std::string &inboundOfB = "") {
        const std::string common =
            "REMOTE_CMD_TIMEOUT = 60\nCLUSTER_EXIT_TIMEOUT = 5\nSAVOPLEX_ENABLEMENT = TRUE\n";
        for (const std::string &n : mc.names()) mc.writeConfig(n, common + (n == "B" ? extraB : ""));
        if (!inboundOfB.empty()) {
            // A sees these inbound hosts for B.
            const std::string admin = mc.pool("A").dir + "/corv.admin";
            std::string text = pool::read_file(admin);
            const std::string b = mc.cluster("B").address;
            const size_t at = text.find("inbound_hosts = " + b, text.find("B: type = cluster"));
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, std::string("inbound_hosts = " + b).size(), "inbound_hosts = " + inboundOfB);
            pool::write_file(admin, text);
        }
        for (const std::string &n : mc.names()) ASSERT_EQ(mc.startNegotiatorAndSchedd(n), "");
    }

    // A command of cluster `n` as `user`.
    pool::CommandResult run(const std::string &n, const std::string &cmd,
                            const std::vector<std::string> &args, const std::string &user) {
        return pool::run(mc.pool(n), cmd, args, "", user, {"CV_MACHINE_NAME=" + mc.cluster(n).address});
    }

    // A job of `user` on cluster `n` that waits there (no execution daemon):
    // its id.
    // (Commands name its step: the machines' names here are addresses,
    // whose dots a job id alone would not tell apart.)
    std::string submit(const std::string &n, const std::string &user, uid_t uid, gid_t gid) {
        const std::string path = mc.pool(n).dir + "/job-" + user + ".cmd";
        pool::write_file(
            path, "# @ executable = /bin/sleep\n# @ arguments = 600\n# @ initialdir = /tmp\n# @ queue\n");
        if (chown(path.c_str(), uid, gid) != 0) {
        }
        pool::CommandResult r = run(n, "cvsubmit", {path}, user);
        EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd(n).log);
        const std::string key = "The job \"";
        const size_t p = r.out.find(key);
        if (p == std::string::npos) return "";
        const size_t b = p + key.size();
        const std::string id = r.out.substr(b, r.out.find('"', b) - b);
        // The negotiator holds its step before the test goes on.
        EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator(n), "Step " + id + ".0 enqueued", 20000))
            << pool::read_file(mc.negotiator(n).log);
        return id;
    }

    // cvq of cluster `n` itself lists the job.
    bool listed(const std::string &n, const std::string &id) {
        pool::CommandResult r = run(n, "cvq", {}, "");
        return r.out.find(id + ".0") != std::string::npos;
    }

    // Waits until cluster `n`'s own long listing of the job's step holds
    // `line`: "" when it did, else the last listing.
    std::string shows(const std::string &n, const std::string &id, const std::string &line) {
        pool::CommandResult r;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            r = run(n, "cvq", {"-l", id + ".0"}, "");
            if (r.out.find(line) != std::string::npos) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        return "no \"" + line + "\" in:\n" + r.out + r.err;
    }

    testutil::TestUser u1;
    pool::ThrowawayUser u2{"x"};
    pool::MultiClusterPool mc{{"A", "B"}, 41};
};

TEST_F(RemoteCommands, QueriesOfBAnsweredToA) {
    // B's job queue daemon runs B's own cvq for -s, as the daemons' user: a
    // copy in B's directory when the build tree is private to root.
    const std::string bin = mc.pool("B").dir + "/bin";
    mkdir(bin.c_str(), 0755);
    const std::string placed = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/commands/cvq",
                                                         bin + "/cvq", {{u1.admin_uid, u1.admin_gid}});
    ASSERT_TRUE(placed.empty()) << placed;
    start("BIN = " + bin + "\n");
    const std::string job = submit("B", u1.name, u1.uid, u1.gid);
    ASSERT_FALSE(job.empty());

    // cvq: B's jobs under B's heading, not A's.
    pool::CommandResult r = run("A", "cvq", {"-X", "B"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("A").log)
                           << pool::read_file(mc.schedd("B").log);
    EXPECT_NE(r.out.find("===== Cluster B ====="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(job + ".0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("1 job step(s) in queue"), std::string::npos) << r.out;
    // Each hop logged the request's route.
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"),
                                    "QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to CM", 5000))
        << pool::read_file(mc.schedd("B").log);

    // cvq -s: B's own analysis of the step, run there.
    r = run("A", "cvq", {"-X", "B", "-s", job + ".0"}, u1.name);
    EXPECT_NE(r.out.find("EVALUATIONS FOR JOB STEP " + job + ".0"), std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("B").log);
    EXPECT_TRUE(pool::Pool::waitLog(mc.schedd("B"), "QueryJobsCmd: cvq -s " + job + ".0", 5000));

    // cvstatus and cvclass: B's machines and classes.
    r = run("A", "cvstatus", {"-X", "B"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(mc.cluster("B").address), std::string::npos) << r.out;
    // cvstatus -C: B's multi-cluster settings as B's inbound daemon has
    // them, asked through A's outbound daemon (A's command cannot reach
    // B's daemons over the certificate link itself).
    r = run("A", "cvstatus", {"-C", "-X", "B"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("A").log);
    EXPECT_EQ(r.out.find("2512-302"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sending request to Schedd \"" + mc.cluster("B").address + "\" in cluster \"B\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("B: type = cluster\n\tLocal = True\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A: type = cluster\n\tLocal = False\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nB schedd gateway Version:\n" + mc.cluster("B").address + ":   "),
              std::string::npos)
        << r.out;
    r = run("A", "cvclass", {"-X", "B"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Cluster B"), std::string::npos) << r.out;
    EXPECT_TRUE(pool::Pool::waitLog(
        mc.schedd("B"), "QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to CM", 5000));

    // With B's central manager gone, B's job queue daemon gives up and A's
    // commands say why.
    pool::Pool::stop(mc.negotiator("B"));
    const struct {
        const char *command;
        const char *gaveUp;
    } gone[] = {
        {"cvq", "2539-858 The remote Schedd tried to send the remote request to the Schedd or CM 4 times."},
        {"cvstatus",
         "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times."},
    };
    for (const auto &g : gone) {
        r = run("A", g.command, {"-X", "B"}, u1.name);
        EXPECT_NE(r.status, 0) << g.command << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(g.gaveUp), std::string::npos)
            << g.command << ": " << r.out << r.err << pool::read_file(mc.schedd("B").log);
    }
}

TEST_F(RemoteCommands, JobCommandsOfBByItsOwnerAndByAnother) {
    start();
    const std::string job = submit("B", u1.name, u1.uid, u1.gid);
    ASSERT_FALSE(job.empty());

    // Another user of A is refused by B's central manager, as a refusal.
    pool::CommandResult r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u2.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("has been sent to the central manager in cluster B"), std::string::npos) << r.out;
    EXPECT_TRUE(listed("B", job));

    // The owner holds, releases, changes the priority and the class of it.
    r = run("A", "cvhold", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("B").log);
    EXPECT_NE(r.out.find("The remote command has been sent to the central manager in cluster B."),
              std::string::npos)
        << r.out;
    // Each one done by B's daemons, as B itself lists the step.
    EXPECT_EQ(shows("B", job, "Status: User Hold"), "");
    r = run("A", "cvhold", {"-X", "B", "-r", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shows("B", job, "Status: Idle"), "");
    r = run("A", "cvprio", {"-X", "B", "+5", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shows("B", job, "User Priority: 55"), "");
    r = run("A", "cvmodify", {"-X", "B", "-a", "acct7", job + ".0"}, u1.name);
    EXPECT_NE(r.out.find("has been sent to the central manager in cluster B"), std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("B").log);
    EXPECT_EQ(shows("B", job, "Account: acct7"), "");
    // Another user's change is refused there, and the refusal reaches A.
    r = run("A", "cvmodify", {"-X", "B", "-a", "acct8", job + ".0"}, u2.name);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("has been sent to the central manager"), std::string::npos) << r.out;
    EXPECT_EQ(shows("B", job, "Account: acct7"), "");
    // cvckpt itself takes no -X on this system.
    r = run("A", "cvckpt", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2539-779"), std::string::npos) << r.out << r.err;

    // The owner's cancel removes it.
    r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("A").log)
                           << pool::read_file(mc.schedd("B").log);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (listed("B", job) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(listed("B", job));
    // B's central manager acted for the user B's job queue daemon named,
    // not for that daemon.
    EXPECT_TRUE(pool::Pool::waitLog(mc.negotiator("B"), "acts as user " + u1.name, 5000))
        << pool::read_file(mc.negotiator("B").log);

    // With B's central manager gone, B's job queue daemon gives up after
    // its attempts and each command says so.
    const std::string other = submit("B", u1.name, u1.uid, u1.gid);
    pool::Pool::stop(mc.negotiator("B"));
    const std::string failed =
        "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster "
        "B.";
    for (const std::vector<std::string> &cmd :
         std::vector<std::vector<std::string>>{{"cvhold", "-X", "B", other + ".0"},
                                               {"cvprio", "-X", "B", "-p", "60", other + ".0"},
                                               {"cvmodify", "-X", "B", "-a", "acct9", other + ".0"},
                                               {"cvcancel", "-X", "B", other + ".0"}}) {
        r = run("A", cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), u1.name);
        EXPECT_NE(r.status, 0) << cmd[0] << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(failed), std::string::npos)
            << cmd[0] << ": " << r.out << r.err << pool::read_file(mc.schedd("B").log);
    }
}

TEST_F(RemoteCommands, AnInboundHostThatIsDownAndOneThatAnswersThird) {
    // A sees three inbound hosts of B; only the third is B's job queue
    // daemon.
    start("", "127.0.0.58 127.0.0.59 " + mc.cluster("B").address);
    const std::string job = submit("B", u1.name, u1.uid, u1.gid);
    pool::CommandResult r = run("A", "cvhold", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 0) << r.out << r.err << pool::read_file(mc.schedd("A").log);
    EXPECT_NE(r.out.find("sent to the central manager in cluster B"), std::string::npos) << r.out;
    const std::string log = pool::read_file(mc.schedd("A").log);
    size_t n = 0;
    for (size_t at =
             log.find("Tried to send remote command to the remote inbound Schedd 4 times. Giving up.");
         at != std::string::npos;
         at = log.find("Tried to send remote command to the remote inbound Schedd 4 times. Giving up.",
                       at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << log;

    // With B's job queue daemon stopped too, every host fails.
    pool::Pool::stop(mc.schedd("B"));
    r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find("RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in "
                   "cluster B."),
        std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("A").log);
}

TEST_F(RemoteCommands, ACommandForAClusterWithoutInboundHostsIsAnsweredAtOnce) {
    // A knows no inbound host of B: A's outbound daemon answers 2512-259.
    start("", " ");
    pool::CommandResult r = run("A", "cvhold", {"-X", "B", mc.cluster("B").address + ".1.0"}, u1.name);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster "
                        "\"B\"."),
              std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("A").log);
    EXPECT_EQ(pool::read_file(mc.schedd("B").log).find("ScheddRemoteCmd"), std::string::npos);
}

TEST_F(RemoteCommands, AMapperThatFailsAndOneThatMaps) {
    const std::string mapper = mc.pool("B").dir + "/mapper";
    // The exit runs as the administrative user: it records into a
    // directory of that user's.
    const std::string out = mc.pool("B").dir + "/exit-out";
    mkdir(out.c_str(), 0700);
    if (chown(out.c_str(), u1.admin_uid, u1.admin_gid) != 0) {
    }
    const std::string args = out + "/mapper.args";
    pool::write_file(mapper,
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\necho " + u2.name + "\nexit 255\n");
    chmod(mapper.c_str(), 0755);
    start("CLUSTER_USER_MAPPER = " + mapper + "\n");
    const std::string job = submit("B", u1.name, u1.uid, u1.gid);
    pool::CommandResult r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("RemoteCmd: 2539-832 The user mapper program " + mapper + " failed with rc = -1."),
              std::string::npos)
        << r.out << r.err << pool::read_file(mc.schedd("B").log);
    // The exit got the user and the cluster, one argument each.
    EXPECT_EQ(pool::read_file(args), u1.name + "\nA\n1\n");
    EXPECT_TRUE(listed("B", job));

    // Mapped to u2, the owner of A cannot cancel u1's job in B.
    pool::write_file(mapper, "#!/bin/sh\necho " + u2.name + "\n");
    r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(listed("B", job));
    // Mapped to root, nothing is done.
    pool::write_file(mapper, "#!/bin/sh\necho root\n");
    r = run("A", "cvcancel", {"-X", "B", job + ".0"}, u1.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("is root in cluster B"), std::string::npos) << r.out;
    EXPECT_TRUE(listed("B", job));
}

TEST_F(RemoteCommands, APeerWithAnotherClustersCertificateCannotSpeakForA) {
    pool::MultiClusterPool three({"A", "B", "C"}, 51);
    if (!three.ready()) GTEST_SKIP() << three.why();
    three.authorizeAll();
    three.writeConfigs();
    three.startNegotiator("B");
    ASSERT_TRUE(three.waitNegotiator("B"));
    three.startSchedd("B");
    ASSERT_TRUE(three.waitListening("B", three.cluster("B").secure_schedd_port))
        << pool::read_file(three.schedd("B").log);

    CvCancelParms cancel;
    cancel.job_list.insert(string((three.cluster("B").address + ".1").c_str()));
    cancel.user_name = "corvtest";
    RemoteCmdParms *r = new RemoteCmdParms();
    r->origcluster = "A";
    r->remotecluster = "B";
    r->orighostname = three.cluster("A").address.c_str();
    r->localoutboundschedd = three.cluster("A").address.c_str();
    r->origsocketport = 1;
    cancel.remote_cmd_parms = r;
    cancel.command_code = 142;
    enCryptData(&cancel, cancel.encrypted_data);
    CvMemStream body;
    ASSERT_EQ(1, Element::route_encode(body, &cancel));

    pool::TlsPeer peer(three.cluster("C").keys);
    ASSERT_TRUE(peer.connect(three.cluster("B").address, three.cluster("B").secure_schedd_port));
    peer.send(pool::code_record(142, CV_KIND_SCHEDD, CV_KIND_SCHEDD) +
              pool::xdr_record(std::string(body.data(), body.size())));
    int answer = -99;
    ASSERT_TRUE(peer.readInt(answer)) << pool::read_file(three.schedd("B").log);
    EXPECT_EQ(answer, 2);
    EXPECT_TRUE(
        pool::Pool::waitLog(three.schedd("B"), "The link of cluster C sent a command of cluster A", 5000))
        << pool::read_file(three.schedd("B").log);
    // Nothing went on to B's central manager.
    EXPECT_EQ(pool::read_file(three.schedd("B").log).find("Sending UserCmdOutboundTransaction"),
              std::string::npos);
    EXPECT_EQ(pool::read_file(three.negotiator("B").log).find("acts as user"), std::string::npos)
        << pool::read_file(three.negotiator("B").log);
}

}  // namespace
