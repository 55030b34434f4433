// cvextHVN over fake peer domains: a build of the program that loads the
// stand-in client libraries (tests/tools/fakepylk), the stanzas it derives,
// its options, and the exit value of every failure; the installed build
// without the libraries, and a library that lacks an entry point.
#include <unistd.h>

#include "CommandRun.h"
#include "PoolHarness.h"

namespace {

// The program most runs use; the library test passes other builds to run in its place.
const std::string kFake = "tests/cvextHVN_fake";

// Two nodes: an ethernet adapter that has a host name, a switch adapter of
// an unlisted subtype ("kz", no device name), an InfiniBand adapter; an
// ethernet, a switch and a multilink adapter.
const char *kDomain =
    "cluster dom1 ID42\n"
    "node nodeA\n"
    "node nodeB\n"
    "iface nodeA Name=en0;IPAddress=127.0.0.1;SubnetMask=255.0.0.0;DeviceName=eth0;DeviceSubType=1;"
    "LogicalID=131077;NetworkID=7\n"
    "iface nodeA Name=kz0;IPAddress=192.0.2.10;SubnetMask=255.255.255.0;DeviceSubType=4242\n"
    "iface nodeA Name=ib0;IPAddress=192.0.2.20;SubnetMask=255.255.255.0;DeviceName=mlx0;DeviceSubType=32;"
    "LogicalID=131077;NetworkID=9;NetworkID64=18446744073709551615;PortID=1\n"
    "iface nodeB Name=en1;IPAddress=192.0.2.30;SubnetMask=255.255.255.0;DeviceName=eth1;DeviceSubType=1\n"
    "iface nodeB Name=kz1;IPAddress=192.0.2.32;DeviceName=kzd;DeviceSubType=0\n"
    "iface nodeB Name=ml0;IPAddress=192.0.2.31;DeviceSubType=0\n";

const std::string kNodeA =
    "\nnodeA: type = machine\n\tadapter_stanzas = localhost 192.0.2.10 192.0.2.20\n\talias = localhost "
    "192.0.2.20\n";
// Attributes missing from the input give no line, as with the driver name of kz0. The logical id
// 131077 is printed unchanged for ethernet but as 5 for InfiniBand: 131077 is 2 * 65536 + 5, and 5
// is its low 16 bits. For ib0 NetworkID64 wins over NetworkID, so 9 does not appear; the value
// used is the largest an unsigned 64-bit number can hold, so a signed or narrower conversion would
// show.
const std::string kNodeAAdapters =
    "\nlocalhost: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n\tinterface_address = "
    "127.0.0.1\n\tinterface_netmask = 255.0.0.0\n\tinterface_name = localhost\n\tlogical_id = "
    "131077\n\tdevice_driver_name = eth0\n\tnetwork_id = 7\n"
    "\n192.0.2.10: type = adapter\n\tadapter_name = kz0\n\tnetwork_type = switch\n\tinterface_address = "
    "192.0.2.10\n\tinterface_netmask = 255.255.255.0\n\tinterface_name = 192.0.2.10\n"
    "\n192.0.2.20: type = adapter\n\tadapter_name = ib0\n\tnetwork_type = InfiniBand\n\tinterface_address = "
    "192.0.2.20\n\tinterface_netmask = 255.255.255.0\n\tinterface_name = 192.0.2.20\n\tlogical_id = "
    "5\n\tadapter_type = InfiniBand\n\tdevice_driver_name = mlx0\n\tnetwork_id = "
    "18446744073709551615\n\tport_number "
    "= 1\n";
// kz1 and ml0 share subtype 0, yet one becomes a switch and the other a multilink adapter. The two
// are tied together in both directions: kz1 gets ml0's address as multilink_address, and ml0 lists
// kz1 by adapter name. en1 is not in that list. kz1 has no netmask in the input and so no netmask
// line, and like the other switch adapter it is missing from alias.
const std::string kNodeB =
    "\nnodeB: type = machine\n\tadapter_stanzas = 192.0.2.30 192.0.2.32 192.0.2.31\n\talias = 192.0.2.30 "
    "192.0.2.31\n"
    "\n192.0.2.30: type = adapter\n\tadapter_name = en1\n\tnetwork_type = ethernet\n\tinterface_address = "
    "192.0.2.30\n\tinterface_netmask = 255.255.255.0\n\tinterface_name = 192.0.2.30\n\tdevice_driver_name = "
    "eth1\n"
    "\n192.0.2.32: type = adapter\n\tadapter_name = kz1\n\tnetwork_type = switch\n\tinterface_address = "
    "192.0.2.32\n\tinterface_name = 192.0.2.32\n\tmultilink_address = 192.0.2.31\n\tdevice_driver_name = "
    "kzd\n"
    "\n192.0.2.31: type = adapter\n\tadapter_name = ml0\n\tnetwork_type = multilink\n\tinterface_address = "
    "192.0.2.31\n\tinterface_name = 192.0.2.31\n\tmultilink_list = kz1\n";

// run writes a domain description, starts a program that is told of it through the environment,
// and returns what it printed. body then takes the header off standard output, and log names the
// file where the queries are recorded.
class ExtHvn : public ::testing::Test {
  protected:
    pool::CommandResult run(const std::string &domain, const std::vector<std::string> &args = {},
                            const std::string &program = kFake) {
        pool::write_file(pool.dir + "/domain", domain);
        // Removed before each start, so a test that runs the program more than once reads the
        // queries of the last run only.
        unlink(log().c_str());
        // The addresses without names are looked up in vain: a resolver that
        // does not answer is given up on quickly.
        return pool::run(pool, program, args, "", "",
                         {"CV_FAKE_PYLK=" + pool.dir + "/domain", "CV_FAKE_PYLK_LOG=" + log(),
                          "RES_OPTIONS=timeout:1 attempts:1"},
                         120000);
    }
    std::string log() const { return pool.dir + "/queries"; }
    // The output after the header line, which must open it.
    static std::string body(const pool::CommandResult &r, const std::string &cluster = "dom1",
                            const std::string &id = "ID42") {
        // The header goes on after " on " with text that is not compared; the cluster name and id
        // before it are.
        const std::string head = "\n#cvextHVN: Cluster = \"" + cluster + "\" ID = \"" + id + "\" on ";
        EXPECT_EQ(r.out.find(head), 0u) << r.out;
        // The search starts behind the known part because the header itself opens with a newline.
        // From position 0 it would find that one, and the header would be returned as part of the
        // stanzas.
        const size_t nl = r.out.find('\n', head.size());
        return nl == std::string::npos ? "" : r.out.substr(nl + 1);
    }
    pool::Pool pool;
};

TEST_F(ExtHvn, StanzasOfAWholeDomain) {
    pool::CommandResult r = run(kDomain);
    // The warnings checked below do not change the exit value.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), kNodeA + kNodeAAdapters + kNodeB);
    // The warnings: addresses without names, the switch adapter without a
    // device name.
    EXPECT_NE(
        r.err.find("cvextHVN: 2512-685 Unable to convert interface address \"192.0.2.10\" to name in OSI "
                   "\"nodeA\". Using unconverted interface address as the name.\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find(
            "cvextHVN: 2512-689 The DeviceName is missing from the returned GNZ data from the "
            "Norrex.NetworkInterface for adapter \"192.0.2.10\" with address \"192.0.2.10\" for the OSI "
            "(machine) \"nodeA\"."),
        std::string::npos)
        << r.err;
    // One query finds the nodes, then one query per node fetches its adapters, in the order of the
    // nodes.
    EXPECT_EQ(pool::read_file(log()),
              "Norrex.PeerNode||1\nNorrex.NetworkInterface|NodeNameList == \"nodeA\"|10\n"
              "Norrex.NetworkInterface|NodeNameList == \"nodeB\"|10\n");
}

TEST_F(ExtHvn, OptionsChooseWhatIsPrinted) {
    pool::CommandResult r = run(kDomain, {"-m"});
    EXPECT_EQ(r.status, 0);
    // With -m the adapter stanzas disappear and so does the adapter_stanzas line that would refer
    // to them; alias stays.
    EXPECT_EQ(body(r),
              "\nnodeA: type = machine\n\talias = localhost 192.0.2.20\n\nnodeB: type = machine\n\talias = "
              "192.0.2.30 192.0.2.31\n");

    // The machine stanza named after the chosen adapter; a machine without it
    // keeps its node name.
    r = run(kDomain, {"-m", "-a", "ib0"});
    EXPECT_EQ(r.status, 0);
    // The address of ib0 has become the name of the stanza and is therefore no longer among its
    // aliases, which leaves localhost. nodeB has no ib0, so it keeps its name and both aliases,
    // and the warning below is given while the status stays 0.
    EXPECT_EQ(body(r),
              "\n192.0.2.20: type = machine\n\talias = localhost\n\nnodeB: type = machine\n\talias = "
              "192.0.2.30 192.0.2.31\n");
    EXPECT_NE(
        r.err.find(
            "cvextHVN: 2512-688 The \"-a\" parameter was specified but no adapters of type \"ib0\" could "
            "be found for the OSI (machine) \"nodeB\"."),
        std::string::npos)
        << r.err;

    struct Case {
        std::string hosts;
        std::string out;
    } cases[] = {
        {"nodeZ*", ""},
        {"nodeB", kNodeB},
        {"node?", kNodeA + kNodeAAdapters + kNodeB},
        {"x,nodeA", kNodeA + kNodeAAdapters},
    };
    // A list that matches no node is not an error: the header is still printed, followed by
    // nothing. In "x,nodeA" the unknown x is passed over without a failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hosts);
        r = run(kDomain, {"-h", c.hosts});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body(r), c.out);
    }
}

TEST_F(ExtHvn, TheOlderAttributesAfter196645) {
    pool::CommandResult r = run(std::string(kDomain) + "old_domain\n", {"-h", "nodeA"});
    EXPECT_EQ(r.status, 0) << r.err;
    // nodeA is asked for twice: the first request, ending in 10, is turned down by the older
    // domain and repeated in the form ending in 7. The query for the nodes is not repeated.
    EXPECT_EQ(pool::read_file(log()),
              "Norrex.PeerNode||1\nNorrex.NetworkInterface|NodeNameList == \"nodeA\"|10\n"
              "Norrex.NetworkInterface|NodeNameList == \"nodeA\"|7\n");
    // No port number and no 64-bit network id any more.
    const std::string b = body(r);
    // The id now comes from NetworkID, since the 64-bit one was not asked for in the second query.
    EXPECT_NE(b.find("\tnetwork_id = 9\n"), std::string::npos) << b;
    EXPECT_EQ(b.find("port_number"), std::string::npos) << b;
    EXPECT_NE(b.find("\tdevice_driver_name = eth0\n"), std::string::npos) << b;
}

// Failures before the first node's adapters are read leave standard output empty. Those that
// concern nodeB or the end of the session come after nodeA was printed, so its stanza must still
// be there.
TEST_F(ExtHvn, FailuresAndTheirExitValues) {
    struct Case {
        std::string extra;  // added to the domain
        // When two things fail the earlier one decides: a query error for nodeB followed by an
        // error ending the session gives 5 and not 1, although the session's message is printed as
        // well.
        int status;
        std::string message;  // on standard error
        bool stanzas;         // the header and nodeA are still printed
    } cases[] = {
        {"cluster_error 7\n", 16, "cvextHVN: 2512-677 Unable to obtain machine and adapter information",
         false},
        {"session_error 3\nerrmsg no daemon\n", 17,
         "cvextHVN: 2512-679 Unable to start gnz session. zr_start_session returned error code = 3 and error "
         "message:\nno daemon\n",
         false},
        {"peer_error 9\n", 18,
         "cvextHVN: 2512-680 Unable to query the active cluster for Norrex.PeerNode data.", false},
        {"peer_data_error 12 no nodes here\n", 19,
         "retrieved data contains error code = 12 and error message:\nno nodes here\n", false},
        {"iface_error nodeB 4\n", 5,
         "cvextHVN: 2512-682 Unable to query OSI \"nodeB\" for Norrex.NetworkInterface", true},
        {"iface_data_error nodeB 8 bad node\n", 6,
         "cvextHVN: 2512-683 Unable to query OSI \"nodeB\" for Norrex.NetworkInterface data. "
         "zr_query_p_select_bp "
         "returned successfully but retrieved data contains error code = 8 and error message:\nbad node\n",
         true},
        {"end_error 2\n", 1, "cvextHVN: 2512-684 Unable to end gnz session.", true},
        {"iface_error nodeB 4\nend_error 2\n", 5, "2512-684", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        pool::CommandResult r = run(std::string(kDomain) + c.extra);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Only the start is compared, because what follows nodeA's machine stanza differs from
        // case to case.
        if (c.stanzas)
            EXPECT_EQ(body(r).find(kNodeA), 0u) << r.out;
        else
            EXPECT_EQ(r.out, "");
    }
}

TEST_F(ExtHvn, AnIndependentWorkstationGivesItsOwnMachine) {
    // Outside a domain the program asks for the adapters of the machine it runs on, so the
    // description must use this machine's real name.
    const std::string host = pool::Pool::hostname();
    pool::CommandResult r = run("cluster IW none\niface " + host +
                                " Name=en0;IPAddress=192.0.2.40;DeviceName=eth0;DeviceSubType=1\n");
    // Not zero even though the stanzas are complete; the value tells the caller that they describe
    // one machine and not a domain.
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(
        r.err.find("cvextHVN: 2512-678 Unable to obtain machine and adapter information for the current PYLK "
                   "Peer Domain.\ncu_get_cluster_info utility returned a cluster name of IW indicating"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(body(r, "IW", "none"),
              "\n" + host +
                  ": type = machine\n\tadapter_stanzas = 192.0.2.40\n\talias = "
                  "192.0.2.40\n\n192.0.2.40: type = adapter\n\tadapter_name = en0\n\tnetwork_type = "
                  "ethernet\n\tinterface_address = 192.0.2.40\n\tinterface_name = "
                  "192.0.2.40\n\tdevice_driver_name = eth0\n");
    EXPECT_EQ(pool::read_file(log()), "Norrex.NetworkInterface|NodeNameList == \"" + host + "\"|10\n")
        << "no node query outside a domain";
}

TEST_F(ExtHvn, UsageHostListsAndLibraries) {
    const std::string usage =
        "cvextHVN: Usage: cvextHVN [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";
    struct Case {
        std::vector<std::string> args;
        std::string program;
        int status;
        // An empty err matches whatever was printed, since an empty string is found at position 0.
        // The -? case therefore leaves standard error unchecked, while out is compared in full for
        // every case.
        std::string out, err;  // err: the beginning of standard error
    } cases[] = {
        {{"-x"}, kFake, 1, "", usage},
        {{"-a"}, kFake, 1, "", usage},
        {{"-m", "-?"}, kFake, 0, usage, ""},
        {{"-h", "node["},
         kFake,
         22,
         "",
         "cvextHVN: 2512-693 An error 22 occurred while processing the host list. Error is \"Invalid "
         "argument.\"  "
         "Unable to continue.\n"},
        {{"-h", std::string(9000, 'n')}, kFake, 7, "", "cvextHVN: 2512-693 An error 7 occurred"},
        {{},
         "commands/cvextHVN",
         20,
         "",
         "cvextHVN: 2512-690 Unable to open the file /usr/sbin/pylk/lib64/libqk_zr.so for processing: "},
        {{},
         "tests/cvextHVN_fake_nosym",
         21,
         "",
         "cvextHVN: 2512-691 Unable to obtain address of \"zr_end_session_1\""},
    };
    // The usage goes to standard error with status 1 after a wrong option, but to standard output
    // with 0 when asked for by -?. The commands/cvextHVN case expects that the library cannot be
    // opened at its fixed path, so it holds only on a machine without that library.
    for (const Case &c : cases) {
        // Two cases have no arguments, so the first one is read only when it exists.
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args[0]));
        pool::CommandResult r = run(kDomain, c.args, c.program);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
    }
    pool::CommandResult r = run(kDomain, {"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\tcurrently active PYLK Peer Domain.\n\n"), std::string::npos) << r.out;
    r = run(kDomain, {"-v"});
    // Only the name and version are compared; what follows them on the line is left open.
    EXPECT_EQ(r.out.find("cvextHVN         1.0.0.0  "), 0u) << r.out;
}

}  // namespace
