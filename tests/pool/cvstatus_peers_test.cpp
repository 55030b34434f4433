// cvstatus -b, -B, -P and -C against daemons played by the test: a
// central manager that answers the cluster query (18) and the Vel Quon
// query (150) with records built here, and a job queue daemon that answers
// the multi-cluster query (141) and, as the outbound daemon, passes one for
// another cluster on (135) and returns its answer. The real program runs
// against them.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/PeerListener.h"
#include "PoolHarness.h"
#include "cvapi/api/CvQueryMCluster.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

bool send_ending(CvConnStream &s, int ending) {
    Element *e = Element::allocate_int(ending);
    const bool ok = Element::route_encode(s, e) && s.endofrecord(true);
    Element::free_elem(e);
    return ok;
}

CvMClusterSettings *settings(const char *name, int local) {
    CvMClusterSettings *c = new CvMClusterSettings();
    // The test's own reference: an answer on its way may hold another, so
    // the record goes with the last of them.
    c->get_ref("test");
    c->name = name;
    c->local = local;
    c->inbound_schedd_port = 9605;
    c->inbound_hosts = "localhost";
    c->multicluster_security = "NOT_SET";
    return c;
}

class CvstatusPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        pool.host = "localhost";
        pool.ports["SCHEDD_STREAM_PORT"] = pool::free_port();
        pool.writeConfig("",
                         "east: type = cluster\n    local = true\n    outbound_hosts = localhost\n"
                         "    inbound_hosts = localhost\n"
                         "west: type = cluster\n    inbound_hosts = localhost(east)\n");
        negotiator.reset(
            new pool::PeerListener(pool.port("NEGOTIATOR_STREAM_PORT"), [this](int code, CvConnStream &s) {
                QueryParms q(CmdParms::CMD_FROM_COMMAND);
                Element *e = &q;
                if (!Element::route_decode(s, e)) return false;
                s.skiprecord();
                s.encode();
                std::lock_guard<std::mutex> g(m);
                if (code == 18) {
                    CvClusterRecord r;
                    r.name = "east";
                    r.vq_support = vq_support;
                    r.vq_active = vq_active;
                    r.central_managers.insert(string("localhost"));
                    return r.route(s) && send_ending(s, 1);
                }
                if (code == 150) {
                    asked_bps = q.bp_list.size() ? q.bp_list[0].chars() : "";
                    asked_partitions = q.vq_list.size() ? q.vq_list[0].chars() : "";
                    // The machine query's answer: 1 and the machine, 0 and
                    // an empty record, or a refusal code.
                    int answer = vq_ending < 0 ? vq_ending : (vq_answer ? 1 : 0);
                    if (!s.route(answer) || !s.endofrecord(true)) return false;
                    if (answer < 0) return true;
                    if (vq_answer) {
                        Element *machine = vq_answer;
                        if (!Element::route_encode(s, machine)) return false;
                    }
                    return s.endofrecord(true) != 0;
                }
                return send_ending(s, -1);
            }));
        schedd.reset(
            new pool::PeerListener(pool.port("SCHEDD_STREAM_PORT"), [this](int code, CvConnStream &s) {
                if (code == 135) return forward(s);
                if (code != 141 || !s.skiprecord()) return false;
                std::lock_guard<std::mutex> g(m);
                s.encode();
                int count = static_cast<int>(mc_answer.size());
                if (!s.route(count) || !s.endofrecord(true)) return false;
                for (CvMClusterSettings *c : mc_answer) {
                    Element *e = c;
                    if (!Element::route_encode(s, e)) return false;
                }
                if (!mc_version.empty()) {
                    Element *v = Element::allocate_string(mc_version.c_str());
                    const bool ok = Element::route_encode(s, v);
                    Element::free_elem(v);
                    if (!ok) return false;
                }
                return s.endofrecord(true) != 0;
            }));
    }
    void TearDown() override {
        negotiator.reset();
        schedd.reset();
        for (std::thread &t : returns) t.join();
        delete vq_answer;
        for (CvMClusterSettings *c : mc_answer) c->rel_ref("test");
    }

    pool::CommandResult cvstatus(const std::vector<std::string> &args) {
        return pool::run(pool, "cvstatus", args);
    }

    // The outbound job queue daemon for a request to another cluster
    // (135): takes it, then returns the answer that cluster gives (136:
    // the settings and the version of the daemon the request names) to
    // the port the command waits on.
    bool forward(CvConnStream &s) {
        QueryParms q(CmdParms::CMD_FROM_COMMAND);
        Element *e = &q;
        if (!Element::route_decode(s, e) || !q.remote_cmd_parms) return false;
        s.skiprecord();
        s.encode();
        int taken = 0;
        if (!s.route(taken) || !s.endofrecord(true)) return false;
        QMclusterReturnData answer;
        answer._rc = 0;
        answer._cmd = q.remote_cmd_parms->queryorigcmd;
        {
            std::lock_guard<std::mutex> g(m);
            forwarded.push_back(std::string(q.remote_cmd_parms->remotecluster.chars()) + " " +
                                q.remote_cmd_parms->targethostname.chars());
            for (CvMClusterSettings *c : mc_answer) {
                answer.append(c);
            }
            answer.scheddVersion = mc_version.c_str();
        }
        CvMemStream body;
        body.encode();
        if (!Element::route_encode(body, &answer)) return false;
        // Once this exchange is over, as a daemon would.
        const int port = q.remote_cmd_parms->origsocketport;
        const std::string bytes(body.data(), body.size());
        std::lock_guard<std::mutex> g(m);
        returns.emplace_back([port, bytes] {
            pool::DaemonConnection back(port, CV_PROTOCOL_VERSION, CV_KIND_SCHEDD);
            int ack = 0;
            const bool sent = back.send(136, bytes);
            const bool read = sent && back.readInt(ack);
            EXPECT_TRUE(read && ack == 1)
                << "the answer was not taken (sent " << sent << ", ack " << ack << ")";
        });
        return true;
    }

    pool::Pool pool;
    std::mutex m;
    int vq_support = 1, vq_active = 1;
    VqMachine *vq_answer = nullptr;
    int vq_ending = 1;
    std::string asked_bps, asked_partitions;
    std::vector<CvMClusterSettings *> mc_answer;
    std::string mc_version;
    std::vector<std::string> forwarded;  // cluster and host of each request to another cluster
    std::vector<std::thread> returns;    // the answers on their way back
    // What the stand-ins answer is set, and what they were asked read,
    // under m: their connection threads use it.
    void set(int &field, int value) {
        std::lock_guard<std::mutex> g(m);
        field = value;
    }
    std::string asked(const std::string &what) {
        std::lock_guard<std::mutex> g(m);
        return what;
    }
    // Last, so that they go first: their connection threads use the above.
    std::unique_ptr<pool::PeerListener> negotiator, schedd;
};

TEST_F(CvstatusPeers, VelQuonListingsAndTheirRefusals) {
    // Support off, then not active: the listing is refused, exit 0.
    set(vq_support, 0);
    pool::CommandResult r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: 2512-305 Support for Vel Quon is not enabled.\n");
    set(vq_support, 1);
    set(vq_active, 0);
    r = cvstatus({"-b"});
    EXPECT_EQ(r.out, "cvstatus: 2512-306 The Vel Quon system is not active.\n");

    // Active, but the central manager has no machine to tell of.
    set(vq_active, 1);
    r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvstatus: There is currently no machine status to report.\n");

    {
        std::lock_guard<std::mutex> g(m);
        vq_answer = new VqMachine();
        vq_answer->name = "VQ1";
        vq_answer->sizeInBPs.set(2, 2, 2);
        vq_answer->bpSize.set(8, 8, 8);
        VqBP *b = new VqBP();
        b->bpId = "R000";
        vq_answer->bps.push_back(b);
    }
    r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Name         Base Partitions c-nodes    InQ Run\n"
              "VQ1          2x2x2           16x16x16     0   0\n");
    r = cvstatus({"-l", "-b"});
    EXPECT_NE(r.out.find("\tTotal Vel Quon Compute Nodes    4096\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Z = 1\n=====\n"), std::string::npos) << r.out;
    r = cvstatus({"-B", "R000"});
    EXPECT_EQ(r.out.substr(0, 24), "Base Partition Id: R000\n") << r.out;
    EXPECT_EQ(asked(asked_bps), "R000");
    r = cvstatus({"-P", "all"});
    EXPECT_EQ(r.out, "cvstatus: There is currently no partition status to report.\n");
    EXPECT_EQ(asked(asked_partitions), "all");

    // A refusal of the requester, then any other failure: exit 1.
    set(vq_ending, -17);
    r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvstatus: 2512-716 You are not authorized to issue the cvstatus command.\n");
    set(vq_ending, -3);
    r = cvstatus({"-b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find(
            "cvstatus: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon"),
        std::string::npos)
        << r.out;
}

TEST_F(CvstatusPeers, MulticlusterSettingsFromJobQueueDaemons) {
    {
        std::lock_guard<std::mutex> g(m);
        mc_answer.push_back(settings("east", 1));
        mc_answer.push_back(settings("west", 0));
        mc_answer.back()->include_users = "ann bob";
        mc_answer.back()->allow_scale_across_jobs = 1;
    }
    const std::string east =
        "east: type = cluster\n\tLocal = True\n\tinbound_schedd_port = 9605\n"
        "\tsecure_schedd_port = 0\n\tmulticluster_security = NOT_SET\n\tssl_cipher_list = \n"
        "\tinbound_hosts = localhost\n\tmain_scale_across_cluster  = False\n"
        "\tallow_scale_across_jobs = False\n\n";
    const std::string west =
        "west: type = cluster\n\tLocal = False\n\tinbound_schedd_port = 9605\n"
        "\tsecure_schedd_port = 0\n\tmulticluster_security = NOT_SET\n\tssl_cipher_list = \n"
        "\tinbound_hosts = localhost\n\tinclude_users = ann bob\n"
        "\tmain_scale_across_cluster  = False\n\tallow_scale_across_jobs = True\n\n";
    // Two hosts, the first without a daemon: 2512-302 for it, the
    // settings from the second, exit 1.
    pool::CommandResult r = cvstatus({"-C", "127.0.0.2", "localhost"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "cvstatus: Sending request to Schedd \"127.0.0.2\" in cluster \"east\"\n\n"
              "cvstatus: 2512-302 Unable to retrieve multicluster information from Schedd \"127.0.0.2\" in "
              "cluster \"east\".\n"
              "cvstatus: Sending request to Schedd \"localhost\" in cluster \"east\"\n\n" +
                  east + west);

    // No hosts: the local cluster's outbound daemon, the first that answers.
    r = cvstatus({"-C"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "cvstatus: Sending request to Schedd \"localhost\" in cluster \"east\"\n\n" + east + west);

    // -X west: the request goes through east's outbound daemon, which
    // passes it on to west for west's inbound daemon; that one answers as
    // a daemon of east.
    r = cvstatus({"-C", "-X", "west"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        r.out,
        "=================== Cluster west ====================================\n\n"
        "cvstatus: Sending request to Schedd \"localhost\" in cluster \"west\"\n\n"
        "cvstatus: The requested schedd \"localhost\" is in cluster \"east\" not in cluster \"west\".\n\n");
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(forwarded, std::vector<std::string>{"west localhost"});
    }

    // A gateway of west: its settings and its version.
    {
        std::lock_guard<std::mutex> g(m);
        for (CvMClusterSettings *c : mc_answer) c->rel_ref("test");
        mc_answer.clear();
        mc_answer.push_back(settings("west", 0));
        mc_version = "5.1.0  1  2026/12/27  Linux  194\n";
    }
    r = cvstatus({"-C", "-X", "west"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nwest schedd gateway Version:\nlocalhost:   5.1.0  1  2026/12/27  Linux  194\n"),
              std::string::npos)
        << r.out;

    // A daemon without a multi-cluster set answers nothing.
    {
        std::lock_guard<std::mutex> g(m);
        for (CvMClusterSettings *c : mc_answer) c->rel_ref("test");
        mc_answer.clear();
    }
    r = cvstatus({"-C", "localhost"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "cvstatus: Sending request to Schedd \"localhost\" in cluster \"east\"\n\n"
              "cvstatus: No multicluster environment found.\n");
}

}  // namespace
