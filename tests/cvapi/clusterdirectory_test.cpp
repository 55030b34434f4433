// The cluster directory: configurations with cluster stanzas written to a
// temporary directory, read through CvConfigTree, and the records, lists
// and roles they give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"

namespace {

const char *kAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n"
    "cmA: type = machine\n"
    "    central_manager = true\n"
    "cmA2: type = machine\n"
    "    central_manager = alternate\n"
    "gwA: type = machine\n";

// A set of three clusters seen from "east": east is local and the main
// scale-across cluster; west and north take scale-across jobs.
const char *kThree =
    "east: type = cluster\n"
    "    local = true\n"
    "    main_scale_across_cluster = true\n"
    "    allow_scale_across_jobs = true\n"
    "    outbound_hosts = gwA gwB(west)\n"
    "    inbound_hosts = gwA(west) gwC\n"
    "    multicluster_security = ssl\n"
    "    ssl_cipher_list = HIGH\n"
    "    secure_schedd_port = 9607\n"
    "west: type = cluster\n"
    "    allow_scale_across_jobs = true\n"
    "    inbound_hosts = w1.example.org w2(east) w3(north)\n"
    "    inbound_schedd_port = 19605\n"
    "    central_managers = wcm wcm2\n"
    "    central_manager_port = 19614\n"
    "north: type = cluster\n"
    "    allow_scale_across_jobs = true\n"
    "    inbound_hosts = n1(west)\n";

class ClusterDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cv_mcluster_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        read("", "cmA");  // leaves the directory empty for the next test
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void read(const std::string &clusters, const std::string &host, const std::string &global = "") {
        std::ofstream(dir + "/corv.admin", std::ios::trunc) << kAdmin << clusters;
        std::ofstream(dir + "/corv.conf", std::ios::trunc)
            << "ADMIN_FILE = corv.admin\nNEGOTIATOR_STREAM_PORT = 9700\n"
            << global;
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, host.c_str(), 1), 0) << why.chars();
    }
    static std::vector<std::string> names(SimpleVector<CvMachine *> &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->name().chars());
        cv_release_machines(v, "test");
        return out;
    }
    std::string dir;
};

struct Role {
    const char *name;
    int flags;  // MAIN | SCALE_ACROSS
    bool local;
};

TEST_F(ClusterDirectoryTest, RecordsAndRolesFollowTheStanzas) {
    struct Case {
        const char *what;
        std::string clusters;
        std::vector<Role> records;
        int main;   // isScaleAcrossMain
        int local;  // isScaleAcrossLocal
        const char *main_name;
    } cases[] = {
        {"no cluster stanza", "", {}, 0, 0, nullptr},
        {"three clusters, east main",
         kThree,
         {{"east", CvMCluster::MC_MAIN | CvMCluster::MC_SCALE_ACROSS, true},
          {"west", CvMCluster::MC_SCALE_ACROSS, false},
          {"north", CvMCluster::MC_SCALE_ACROSS, false}},
         1,
         0,
         "east"},
        {"local cluster taking scale-across jobs of a main elsewhere",
         "a: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n"
         "b: type = cluster\n    main_scale_across_cluster = true\n",
         {{"a", CvMCluster::MC_SCALE_ACROSS, true}, {"b", CvMCluster::MC_MAIN, false}},
         0,
         1,
         "b"},
        {"a set without a main cluster: no scale-across role",
         "a: type = cluster\n    local = true\n    allow_scale_across_jobs = true\nb: type = cluster\n",
         {{"a", CvMCluster::MC_SCALE_ACROSS, true}, {"b", 0, false}},
         0,
         0,
         nullptr},
        {"a second local stanza describes another cluster",
         "a: type = cluster\n    local = true\nb: type = cluster\n    local = true\n",
         {{"a", 0, true}, {"b", 0, false}},
         0,
         0,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        read(c.clusters, "cmA");
        CvCluster *cl = CvConfigTree::cluster();
        std::vector<CvMCluster *> all;
        CvMClusterDirectory::members(all, "test");
        ASSERT_EQ(all.size(), c.records.size());
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_STREQ(all[i]->name().chars(), c.records[i].name);
            const int both = CvMCluster::MC_MAIN | CvMCluster::MC_SCALE_ACROSS;
            EXPECT_EQ(all[i]->flagIsSet(c.records[i].flags), 1);
            EXPECT_EQ(all[i]->flagIsSet(both & ~c.records[i].flags) && (both & ~c.records[i].flags), 0);
            EXPECT_EQ(all[i]->isLocal(), c.records[i].local);
        }
        CvMClusterDirectory::release(all, "test");
        EXPECT_EQ(cl->isScaleAcrossMain(), c.main);
        EXPECT_EQ(cl->isScaleAcrossLocal(), c.local);
        CvMCluster *m = cl->getMainCluster();
        EXPECT_EQ(m != nullptr, c.main_name != nullptr);
        if (m) {
            EXPECT_STREQ(m->name().chars(), c.main_name);
            m->rel_ref("test");
        }
        CvMCluster *me = cl->getMCluster();
        EXPECT_EQ(me != nullptr, !c.records.empty());
        if (me) {
            EXPECT_TRUE(me->isLocal());
            EXPECT_EQ(cl->getRemoteCluster(me->name()), nullptr);  // never this cluster
            me->rel_ref("test");
        }
    }
}

TEST_F(ClusterDirectoryTest, DaemonListsServeThePeerCluster) {
    read(kThree, "gwA");
    struct Case {
        const char *what;
        bool local_outbound;  // getLocalOutboundScheddList, else getRemoteInboundScheddList
        const char *cluster;
        int rc;
        std::vector<std::string> hosts;
        const char *text;  // part of the reason, when rc != 0
    } cases[] = {
        {"outbound towards west: plain and west-only hosts", true, "west", 0, {"gwA", "gwB"}, nullptr},
        {"outbound towards north: plain hosts only", true, "north", 0, {"gwA"}, nullptr},
        {"outbound towards an unknown cluster", true, "south", 2, {}, nullptr},
        {"west's inbound daemons for east", false, "west", 0, {"w1.example.org", "w2"}, nullptr},
        {"north takes jobs only from west",
         false,
         "north",
         3,
         {},
         "2512-259 No inbound_hosts are configured for the remote cluster \"north\""},
        {"unknown cluster", false, "south", 2, {}, "\"south\" is not configured"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimpleVector<CvMachine *> v;
        string text;
        int rc = c.local_outbound ? getLocalOutboundScheddList(string(c.cluster), v)
                                  : getRemoteInboundScheddList(string(c.cluster), v, text);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(names(v), c.hosts);
        if (c.text) {
            EXPECT_NE(std::string(text.chars()).find(c.text), std::string::npos) << text.chars();
        }
    }
    // Switched off (a gateway without SSL), then not configured at all.
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "switched off" : "no cluster stanza");
        if (configured)
            CvConfigTree::cluster()->disable_multicluster();
        else
            read("", "gwA");
        SimpleVector<CvMachine *> v;
        string text;
        EXPECT_EQ(getLocalOutboundScheddList(string("west"), v), 1);
        EXPECT_EQ(getRemoteInboundScheddList(string("west"), v, text), 1);
        EXPECT_EQ(v.size(), 0);
    }
}

TEST_F(ClusterDirectoryTest, MachineRolesAndCentralManagers) {
    struct Case {
        const char *host;
        int inbound_west, inbound_north, outbound_west, outbound_north, gateway;
    } cases[] = {
        {"gwA", 1, 0, 1, 1, 1}, {"gwA.example.org", 1, 0, 1, 1, 1},  // a short name matches the full one
        {"gwB", 0, 0, 1, 0, 1}, {"gwC", 1, 1, 0, 0, 1},
        {"cmA", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        read(kThree, c.host);
        EXPECT_EQ(amIInboundMachine(string("west")), c.inbound_west);
        EXPECT_EQ(amIInboundMachine(string("north")), c.inbound_north);
        EXPECT_EQ(amIOutboundMachine(string("west")), c.outbound_west);
        EXPECT_EQ(amIOutboundMachine(string("north")), c.outbound_north);
        EXPECT_EQ(amIGatewayMachine(), c.gateway);
    }
    EXPECT_EQ(isThisMyLocalCluster(string("EAST")), 1);
    EXPECT_EQ(isThisMyLocalCluster(string("west")), 0);
    // Central managers: the local cluster's are its central_manager
    // machines; another's come from its stanza, with its port.
    CvMCluster *east = CvConfigTree::cluster()->getMCluster();
    ASSERT_NE(east, nullptr);
    std::vector<string> cms = east->usage()->central_managers;
    ASSERT_EQ(cms.size(), 2u);
    EXPECT_STREQ(cms[0].chars(), "cmA");
    EXPECT_STREQ(cms[1].chars(), "cmA2");
    EXPECT_EQ(east->usage()->cm_port, 9700);
    EXPECT_EQ(east->usage()->securityKind(), 1);
    EXPECT_STREQ(east->usage()->ssl_cipher_list.chars(), "HIGH");
    EXPECT_EQ(east->usage()->secure_schedd_port, 9607);
    east->rel_ref("test");
    CvMCluster *west = CvConfigTree::cluster()->getRemoteCluster(string("west"));
    ASSERT_NE(west, nullptr);
    string host;
    int port = 0;
    west->cmContact(host, port);
    EXPECT_STREQ(host.chars(), "wcm");
    EXPECT_EQ(port, 19614);
    EXPECT_EQ(west->flagIsSet(CvMCluster::MC_CONTACT_KNOWN), 1);
    EXPECT_EQ(west->usage()->securityKind(), 0);
    EXPECT_EQ(west->usage()->inbound_schedd_port, 19605);
    west->rel_ref("test");
    CvMCluster *north = CvConfigTree::cluster()->getRemoteCluster(string("north"));
    ASSERT_NE(north, nullptr);
    EXPECT_EQ(north->flagIsSet(CvMCluster::MC_CONTACT_KNOWN), 0);  // no central manager named
    north->rel_ref("test");
    EXPECT_EQ(isRemoteCentralManager(string("wcm2")), 1);
    EXPECT_EQ(isRemoteCentralManager(string("cmA")), 0);  // this cluster's own
    EXPECT_EQ(isRemoteCentralManager(string("gwA")), 0);
}

TEST_F(ClusterDirectoryTest, RereadKeepsRecordsOfClustersThatStay) {
    read(kThree, "cmA");
    CvMCluster *west = CvConfigTree::cluster()->getRemoteCluster(string("west"));
    CvMCluster *north = CvConfigTree::cluster()->getRemoteCluster(string("north"));
    ASSERT_NE(west, nullptr);
    ASSERT_NE(north, nullptr);
    west->set_cluster_up(true);
    // West stays (no longer taking scale-across jobs, a new port); north goes.
    read(
        "east: type = cluster\n    local = true\n    main_scale_across_cluster = true\n"
        "west: type = cluster\n    inbound_hosts = w9\n    central_managers = wcm\n    central_manager_port "
        "= 19615\n",
        "cmA");
    CvMCluster *west2 = CvConfigTree::cluster()->getRemoteCluster(string("west"));
    EXPECT_EQ(west2, west);
    if (west2) west2->rel_ref("test");
    EXPECT_EQ(west->flagIsSet(CvMCluster::MC_MARKED_UP), 1);
    EXPECT_EQ(west->flagIsSet(CvMCluster::MC_SCALE_ACROSS), 0);
    string host;
    int port = 0;
    west->cmContact(host, port);
    EXPECT_EQ(port, 19615);
    SimpleVector<CvMachine *> v;
    string text;
    EXPECT_EQ(getRemoteInboundScheddList(string("west"), v, text), 0);
    EXPECT_EQ(names(v), std::vector<std::string>{"w9"});
    EXPECT_EQ(CvConfigTree::cluster()->getRemoteCluster(string("north")), nullptr);
    // A record a step still holds stays usable after its cluster left.
    EXPECT_STREQ(north->name().chars(), "north");
    EXPECT_EQ(north->ref_count(), 1);
    north->rel_ref("test");
    west->rel_ref("test");
    EXPECT_EQ(west->set_cluster_up(false), 1);
    EXPECT_EQ(west->set_cluster_up(false), 0);
}

TEST_F(ClusterDirectoryTest, ReceivedClusterNamesResolveToTheRecords) {
    read(kThree, "cmA");
    Element *key = Element::allocate_string(string("west"));
    CvMCluster *c = CvMCluster::locate(*key);
    ASSERT_NE(c, nullptr);
    CvMCluster *direct = CvMClusterDirectory::find(string("west"), "test");
    EXPECT_EQ(c, direct);
    direct->rel_ref("test");
    c->rel_ref("test");
    key->deallocate();
    Element *unknown = Element::allocate_string(string("south"));
    EXPECT_EQ(CvMCluster::locate(*unknown), nullptr);
    unknown->deallocate();
}

}  // namespace
