// cvstatus's long and adapter listings over machines built in the test
// and passed through the machine query's wire form (route flag 0x38000020):
// the whole long block of a busy machine, the class lists and state texts
// by daemon state, the adapter blocks with aggregates and empty names, the
// connectivity text and the bounded join.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusAdapters.h"
#include "commands/lib/cvstatus/StatusLong.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Resource.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/capture_testutil.h"

using namespace cvstatus;

namespace {

// Default flag of through_the_wire. The flag decides which fields reach the decoded machine: under
// this one the status time, mode text, reservation values and SMT state arrive, while under 0 they
// keep the defaults of a new machine.
const unsigned kMachineQuery = 0x38000020u;

// The machine as a command decodes it from a stream of route flag `flag`.
CvMachine *through_the_wire(CvMachine &m, unsigned flag = kMachineQuery) {
    // One stream serves both directions: encode() before writing, then decode() to read the same
    // bytes back. The flag is set again after the turn so that reading goes by the same flag as
    // writing.
    CvMemStream ms;
    ms.encode();
    ms.set_route_flag(flag);
    Element *e = &m;
    EXPECT_TRUE(Element::route_encode(ms, e));
    ms.decode();
    ms.set_route_flag(flag);
    // The decode fills this ready-made machine, so d is the result and the caller has to delete
    // it. The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns a pointer.
    CvMachine *d = new CvMachine();
    Element *de = d;
    EXPECT_TRUE(Element::route_decode(ms, de));
    return d;
}

// Builds the policy that the tests hand straight to set_runpolicy and do not delete themselves.
// The START text is the same for all of them; only the starter limit and the classes vary.
CvRunpolicy *policy(int max_starters, std::initializer_list<CvRunclass> classes) {
    CvRunpolicy *p = new CvRunpolicy();
    p->max_starters = max_starters;
    // The long block prints this -1 as 2147483647.
    p->max_dstg_starters = -1;
    // The listing shows this as "LoadAvg < 2", without the outer parentheses.
    p->set_start_text(string("(LoadAvg < 2)"));
    for (const CvRunclass &c : classes) p->runclasses.push_back(c);
    return p;
}

// Returns only what DisplayLongFormat prints: the capture begins after the record is built, and
// the record is freed before the text is read. The machine stays with the caller. Without a
// cluster the SYSPRIO and MACHPRIO lines have no value.
std::string long_block(CvMachine *m, const CvClusterRecord *cluster = nullptr) {
    MACH_STATUS_LONG r = {};
    CreateMachStatusLong(m, &r, string("east"), cluster);
    testutil::LogCapture log(D_ALWAYS);
    DisplayLongFormat(&r);
    FreeMachStatusLong(&r);
    return log.text();
}

// Returns what follows the first occurrence of the label, up to the end of that line. The label
// must carry its padding and the "= ", because the value starts right behind it; trailing blanks
// stay in the value. "<missing>" keeps an absent line apart from an empty one.
std::string line_value(const std::string &block, const std::string &label) {
    const size_t at = block.find(label);
    if (at == std::string::npos) return "<missing>";
    const size_t from = at + label.size();
    // With no newline left, npos - from is still a huge count and substr stops at the end of the
    // block.
    return block.substr(from, block.find('\n', from) - from);
}

CvSwitchAdapter *switch_adapter(const char *name, unsigned long long network, double connectivity) {
    CvSwitchAdapter *a = new CvSwitchAdapter();
    a->setAdapterName(string(name));
    a->setNetworkType(string("sn"));
    a->setInterfaceAddress(string("10.0.0.1"));
    a->setNetworkId(network);
    a->setTotalWindows(4);
    a->setWindowConnectivity(connectivity);
    return a;
}

// Compares the complete text, so a line that is added, lost, moved or padded differently fails the
// test. Several inputs lie outside their sensible range on purpose, to fix which fields are
// clamped and which are printed as they are.
TEST(CvstatusLong, TheWholeBlockOfABusyMachine) {
    CvMachine m(string("node1.example.com"));
    m.set_architecture(string("x86_64"));
    m.set_opsys(string("Linux"));
    m.set_subnet(string("10.0.0"));
    m.set_startd_state(string("Busy"));
    // Counts twice: it is the Running Tasks line, and it is subtracted from the 5 starters when
    // the available classes are worked out.
    m.set_startd_running(3);
    m.set_startd_enteredstate(1700000000);
    m.set_startd_configtime(1700000100);
    m.set_cpus(8);
    m.set_custom_metric(7);
    m.set_master_node_exclusive(1);
    // Above the largest value shown, so the line reads 9999.
    m.set_keyboard_idle(12000);
    // A negative load is printed as 0.000000.
    m.set_load_average(-0.5);
    m.set_machine_speed(1.5);
    // Negative swap space becomes 0 kb, unlike the negative tmp and free real memory below, which
    // are printed unchanged.
    m.set_swap_space(-5);
    // 1099511627776, too large for 32 bits, so a narrowing on the wire or in the print format
    // would show.
    m.set_disk(int64_t(1) << 40);
    m.set_tmp(-3);
    // The two memory values differ so that a swap would show: this one is "Memory", the next one
    // "Total Memory".
    m.set_real_memory(16384);
    m.set_total_real_memory(16000);
    m.set_free_real_memory(-1);
    // The block derives LargePageMemory from size times count, 16 MB * 4 = 64 MB. The negative
    // free count gives 0 bytes, not a negative product.
    m.set_large_page_size(16 * 1024 * 1024);
    m.set_large_page_count(4);
    m.set_large_page_free(-2);
    // 5 * 8589934592 = 42949672960, again beyond 32 bits.
    m.set_pages_freed(int64_t(5) << 33);
    m._startd_runs_here = 1;
    // A code without a state text of its own; ScheddState reads "Unknown".
    m._schedd_drain_state = 5;
    // Printed as given and not summed from the other counts: the block shows 9 in total although
    // only 2 are running and the rest are 0.
    m._schedd_total_jobs = 9;
    m._schedd_running = 2;
    m._status_time_stamp = 1700000200;
    m._machine_mode_text = "batch";
    m._power_policy_text = "Off";
    // This text does not show up in the block, where the Power Mode line reads "unknown".
    m._power_mode_text_value = "normal";
    m._reservation_permitted = 1;
    m._smt_state_value = 1;
    m.get_reservation_list().insert(string("r1.1.r"));
    m.get_reservation_list().insert(string("r1.2.r"));
    // The rest of the policy as the execution daemon sends it: KILL not
    // sent, VACATE a text that does not parse.
    m._suspend_text = "(LoadAvg > 4) && (KeyboardIdle < 60)";
    // SUSPEND and CONTINUE show that the expressions are parsed and written out again: the
    // parentheses of the former are gone from the block, while this one, which has none, comes out
    // the same.
    m._continue_text = "LoadAvg < 1";
    m._vacate_text = "LoadAvg >";
    m._prestarted_starters = 2;
    m.append_feature(string("fast"));
    m.append_feature(string("gpu"));
    m.append_pool(3);
    m.append_pool(7);
    // h.1.0 is added twice but stands once in Running Steps, at its first place.
    m.append_step(string("h.1.0"));
    m.append_step(string("h.2.0"));
    m.append_step(string("h.1.0"));
    // batch: 1 of 4 in use; small drained and idle; big drained with 2 in
    // use; the starters leave 5 - 3 = 2 free.
    m.set_runpolicy(policy(
        5, {CvRunclass(string("batch"), 4, 1), CvRunclass(string("small"), 2, 0, CvRunclass::FLAG_DRAINED),
            CvRunclass(string("big"), 3, 2, CvRunclass::FLAG_DRAINED)}));
    // A plain adapter lists without NetworkId and Windows and adds nothing to FabricConnectivity,
    // which comes from sn0 alone as "5:1".
    CvAdapter *eth = new CvAdapter();
    eth->setAdapterName(string("eth0"));
    eth->setNetworkType(string("ethernet"));
    eth->setInterfaceAddress(string("192.168.1.5"));
    m.addAdapter(eth);
    m.addAdapter(switch_adapter("sn0", 5, 1.0));
    m.addResource(new CvResource(string("licence"), 2));
    // Used only for the second listing below; the first one runs without a cluster.
    CvClusterRecord cluster;
    cluster.machprio = "0 - LoadAvg";

    CvMachine *d = through_the_wire(m);
    const std::string got = long_block(d);
    delete d;
    // batch has 4 - 1 = 3 free places, but the starters leave only 2, hence batch(2). Sizes and
    // times are built with the formatters of the program, so the expectation does not depend on
    // the time zone or their layout, and their own output is not checked here.
    const std::string expected =
        "Name                = node1.example.com\n"
        "Machine             = node1.example.com\n"
        "Arch                = x86_64\n"
        "OpSys               = Linux\n"
        "SYSPRIO             = \n"
        "MACHPRIO            = \n"
        "VirtualMemory       = 0 kb\n"
        "Disk                = 1099511627776 kb\n"
        "KeyboardIdle        = 9999\n"
        "Tmp                 = -3 kb\n"
        "LoadAvg             = 0.000000\n"
        "ConfiguredClasses   = batch(4) small(2) big(3) \n"
        "AvailableClasses    = batch(2) \n"
        "DrainingClasses     = big \n"
        "DrainedClasses      = small \n"
        "Pool                = 3 7 \n"
        "FabricConnectivity  = 5:1\n"
        "Adapter             = eth0(ethernet,,192.168.1.5,READY) "
        "sn0(sn,,10.0.0.1,READY,NetworkId=5,Windows=4/4)\n"
        "Feature             = fast gpu \n"
        "Max_Starters        = 5\n"
        "Max_Dstg_Starters   = 2147483647\n"
        "Prestarted_Starters = 2\n"
        "Total Memory        = 16000 mb\n"
        "Memory              = 16384 mb\n"
        "FreeRealMemory      = -1 mb\n"
        "LargePageSize       = " +
        std::string(AbbreviatedByteFormat2(16 * 1024 * 1024).chars()) +
        "\n"
        "LargePageMemory     = " +
        std::string(AbbreviatedByteFormat2(64 * 1024 * 1024).chars()) +
        "\n"
        "FreeLargePageMemory = " +
        std::string(AbbreviatedByteFormat2(0).chars()) +
        "\n"
        "PagesFreed          = 42949672960\n"
        "PagesScanned        = 0\n"
        "PagesPagedIn        = 0\n"
        "PagesPagedOut       = 0\n"
        "ConsumableResources = licence(2,2)\n"
        "ConfigTimeStamp     = " +
        std::string(NLS_Time_r(1700000100).chars()) +
        "\n"
        "Cpus                = 8\n"
        "RSetSupportType     = RSET_NONE\n"
        "Speed               = 1.500000\n"
        "Subnet              = 10.0.0\n"
        "MasterMachPriority  = 1.000000\n"
        "CustomMetric        = 7\n"
        "StartdAvail         = 1\n"
        "State               = Busy\n"
        "EnteredCurrentState = " +
        std::string(NLS_Time_r(1700000000).chars()) +
        "\n"
        "START               = LoadAvg < 2\n"
        "SUSPEND             = LoadAvg > 4 && KeyboardIdle < 60\n"
        "CONTINUE            = LoadAvg < 1\n"
        "VACATE              = \n"
        "KILL                = \n"
        "Machine Mode        = batch\n"
        "Running Tasks       = 3\n"
        "ScheddAvail         = 1\n"
        "ScheddState         = Unknown\n"
        "ScheddRunning       = 2\n"
        "Pending             = 0\n"
        "Starting            = 0\n"
        "Idle                = 0\n"
        "Unexpanded          = 0\n"
        "Held                = 0\n"
        "Removed             = 0\n"
        "RemovedPending      = 0\n"
        "Completed           = 0\n"
        "TotalJobs           = 9\n"
        "Running Steps       = h.1.0 h.2.0\n"
        "ReservationPermitted= T\n"
        "Reservations        = r1.1.r r1.2.r\n"
        "SMT                 = Enabled\n"
        "PowerMgmtPolicy     = Off\n"
        "Power Mode          = unknown\n"
        "TimeStamp           = " +
        std::string(NLS_Time_r(1700000200).chars()) + "\n";
    EXPECT_EQ(got, expected);

    // The cluster's expressions; the separator of a null record.
    CvMachine *again = through_the_wire(m);
    // The same machine is encoded a second time, so encoding must leave it unchanged.
    const std::string with_cluster = long_block(again, &cluster);
    delete again;
    EXPECT_EQ(line_value(with_cluster, "MACHPRIO            = "), "0 - LoadAvg");
    // Only machprio was set in the cluster record, so SYSPRIO is still empty.
    EXPECT_EQ(line_value(with_cluster, "SYSPRIO             = "), "");
    // The captures inside long_block ended with their calls, so this one holds just the output of
    // the next line.
    testutil::LogCapture log(D_ALWAYS);
    DisplayLongFormat(nullptr);
    EXPECT_EQ(log.text(), std::string(79, '=') + "\n");
}

TEST(CvstatusLong, WhatOnlyTheMachineQueryCarries) {
    // Another stream leaves the negotiator's values at their defaults.
    CvMachine m(string("node2"));
    // Each value differs from what a new machine holds, so a default cannot pass for a value that
    // was carried. SMT state 0 is such a case, since the default is 2.
    m._status_time_stamp = 1700000200;
    m._machine_mode_text = "batch";
    m._reservation_permitted = 1;
    m._smt_state_value = 0;
    m.get_reservation_list().insert(string("r9"));
    // Flag 0 instead of the machine query; encoding and decoding still succeed, only the fields
    // are missing.
    CvMachine *d = through_the_wire(m, 0);
    EXPECT_EQ(d->statusTimeStamp(), 0);
    EXPECT_EQ(d->machineModeText(), string(""));
    EXPECT_EQ(d->reservationPermittedValue(), 0);
    EXPECT_EQ(d->smtStateValue(), 2);
    EXPECT_EQ(d->reservationIds().size(), 0);
    delete d;
    // The same object again under the default flag: now the 0 and the reservation arrive.
    CvMachine *q = through_the_wire(m);
    EXPECT_EQ(q->smtStateValue(), 0);
    EXPECT_EQ(q->reservationIds().size(), 1);
    const std::string block = long_block(q);
    delete q;
    EXPECT_EQ(line_value(block, "SMT                 = "), "Disabled");
    EXPECT_EQ(line_value(block, "Reservations        = "), "r9");
    // No run policy: no expressions, no machine mode, no classes.
    EXPECT_EQ(line_value(block, "START               = "), "");
    // The mode line is empty although "batch" was set and carried, because the machine has no run
    // policy.
    EXPECT_EQ(line_value(block, "Machine Mode        = "), "");
    EXPECT_EQ(line_value(block, "ConfiguredClasses   = "), "");
    // A machine whose page size was not set shows a word here, not 0.
    EXPECT_EQ(line_value(block, "LargePageSize       = "), "undefined");
}

// Runs one policy, batch open and small drained, through different daemon states. No row has a
// drained class in use, so DrainingClasses is empty throughout; that list is covered by class big
// in the test of the busy machine.
TEST(CvstatusLong, ClassListsAndStatesByDaemonState) {
    struct Case {
        const char *state;
        int running;
        int runs_here;
        const char *shown, *configured, *available, *draining, *drained;
    };
    // "Drain" is shown as "Draining" while a task runs and as "Drained" at 0. Draining and
    // suspended machines keep their configured classes but offer none. "Down" empties even the
    // drained list, whereas a machine without the daemon still names small there. The blank after
    // each class belongs to the expected text.
    const Case cases[] = {
        {"Idle", 0, 1, "Idle", "batch(2) small(2) ", "batch(2) ", "", "small "},
        {"Drain", 1, 1, "Draining", "batch(2) small(2) ", "", "", "small "},
        {"Drain", 0, 1, "Drained", "batch(2) small(2) ", "", "", "small "},
        {"Suspend", 0, 1, "Suspend", "batch(2) small(2) ", "", "", "small "},
        {"Down", 0, 1, "Down", "", "", "", ""},
        // No execution daemon on the machine: nothing offered.
        {"Idle", 0, 0, "Idle", "", "", "", "small "},
    };
    for (const Case &c : cases) {
        CvMachine m(string("n"));
        m.set_startd_state(string(c.state));
        m.set_startd_running(c.running);
        m._startd_runs_here = c.runs_here;
        // The limit of -1 does not restrict: in the first row batch offers its full 2 - 0 = 2
        // places.
        m.set_runpolicy(policy(-1, {CvRunclass(string("batch"), 2, 0),
                                    CvRunclass(string("small"), 2, 0, CvRunclass::FLAG_DRAINED)}));
        CvMachine *d = through_the_wire(m);
        const std::string block = long_block(d);
        delete d;
        // State alone would not identify a failing row, since "Idle" and "Drain" occur twice.
        const std::string what =
            std::string(c.state) + "/" + std::to_string(c.running) + "/" + std::to_string(c.runs_here);
        EXPECT_EQ(line_value(block, "State               = "), c.shown) << what;
        EXPECT_EQ(line_value(block, "ConfiguredClasses   = "), c.configured) << what;
        EXPECT_EQ(line_value(block, "AvailableClasses    = "), c.available) << what;
        EXPECT_EQ(line_value(block, "DrainingClasses     = "), c.draining) << what;
        EXPECT_EQ(line_value(block, "DrainedClasses      = "), c.drained) << what;
        // Depends on the state text only: the last row has no daemon running, yet shows 1.
        EXPECT_EQ(line_value(block, "StartdAvail         = "),
                  std::string(strcmp(c.state, "Down") ? "1" : "0"))
            << what;
    }
}

TEST(CvstatusAdapters, AggregatesMembersAndEmptyNames) {
    CvMachine m(string("node3"));
    CvAdapterManager *agg = new CvAdapterManager();
    agg->setAdapterName(string("ml0"));
    agg->setNetworkType(string("aggregate"));
    // The members go into the aggregate and not into the machine, so the listing and the
    // connectivity text have to look inside it.
    agg->addMember(switch_adapter("sn0", 5, 1.0));
    agg->addMember(switch_adapter("sn1", 5, 0.0));
    m.addAdapter(agg);
    // Without a name this adapter is left out of the listing expected below.
    CvAdapter *nameless = new CvAdapter();
    nameless->setNetworkType(string("ethernet"));
    m.addAdapter(nameless);
    CvMachine *d = through_the_wire(m);
    EXPECT_EQ(MachineHasAggregateAdapter(d), 1);
    EXPECT_EQ(isMachineHasIBswitchAdapters(d), 0);
    EXPECT_EQ(MachineHasAggregateAdapter(nullptr), 0);
    string conn;
    // Both members are on network 5, one connected and one not; a single connected member is
    // enough for "5:1".
    MachineConnectivityInfo(d, conn);
    EXPECT_STREQ(conn.chars(), "5:1");

    ADAPTER_STATUS_LONG r = {};
    CreateAdapterStatusLong(d, &r);
    // The machine goes before the record is read, so the record must hold its own copy of the
    // adapter text.
    delete d;
    // The aggregate comes first with zeros for its own network and windows, then its members in
    // the order they were added. sn1 is READY in spite of connectivity 0.0.
    const std::string block =
        "ml0(aggregate,,,READY,NetworkId=0,Windows=0/0)\n"
        "sn0(sn,,10.0.0.1,READY,NetworkId=5,Windows=4/4)\n"
        "sn1(sn,,10.0.0.1,READY,NetworkId=5,Windows=4/4)\n";
    EXPECT_STREQ(r.adapters, block.c_str());
    testutil::LogCapture log(D_ALWAYS);
    // A null record prints the line of 79 "=", the other one the machine name, its adapters and an
    // empty line.
    DisplayAdapterLongFormat(nullptr);
    DisplayAdapterLongFormat(&r);
    EXPECT_EQ(log.text(), std::string(79, '=') + "\nnode3\n" + block + "\n");
    FreeAdapterStatusLong(&r);

    // The same aggregate twice is one entry; a machine without adapters
    // has none.
    CvMachine twice(string("node4"));
    // Two separate objects with equal names and members; both the aggregate and its member must be
    // listed once. No network type is set, so the first field stays empty.
    for (int i = 0; i < 2; ++i) {
        CvAdapterManager *a = new CvAdapterManager();
        a->setAdapterName(string("ml0"));
        a->addMember(switch_adapter("sn0", 5, 1.0));
        twice.addAdapter(a);
    }
    CreateAdapterStatusLong(&twice, &r);
    EXPECT_STREQ(r.adapters,
                 "ml0(,,,READY,NetworkId=0,Windows=0/0)\nsn0(sn,,10.0.0.1,READY,NetworkId=5,Windows=4/4)\n");
    CvMachine none(string("node5"));
    CreateAdapterStatusLong(&none, &r);
    // No adapters gives an empty string and not a null pointer.
    EXPECT_STREQ(r.adapters, "");
    FreeAdapterStatusLong(&r);
}

TEST(CvstatusAdapters, ConnectivityByNetwork) {
    struct Case {
        std::vector<std::pair<unsigned long long, double>> adapters;
        const char *text;
    };
    // A network counts as connected if one of its adapters is, whatever their order. Networks are
    // joined by commas, and the last row has just the plain adapter, which gives an empty text.
    const Case cases[] = {
        {{{5, 1.0}, {5, 0.0}}, "5:1"},
        {{{5, 0.0}, {5, 1.0}}, "5:1"},
        {{{5, 0.0}, {7, 0.0}}, "5:0,7:0"},
        {{}, ""},
    };
    for (const Case &c : cases) {
        CvMachine m(string("n"));
        CvAdapter *eth = new CvAdapter();
        eth->setAdapterName(string("eth0"));
        m.addAdapter(eth);  // not a switch adapter: no network of its own
        // Gives the adapters of a row different names: sn0, sn1.
        int i = 0;
        for (const auto &a : c.adapters)
            m.addAdapter(switch_adapter(("sn" + std::to_string(i++)).c_str(), a.first, a.second));
        CvMachine *d = through_the_wire(m);
        string text;
        MachineConnectivityInfo(d, text);
        delete d;
        EXPECT_STREQ(text.chars(), c.text);
    }
}

TEST(CvstatusAdapters, TheJoinStopsAtAnElementBoundary) {
    Vector<string> list(0, 5);
    list.insert(string(std::string(4000, 'a').c_str()));
    list.insert(string(std::string(4000, 'b').c_str()));
    list.insert(string(std::string(200, 'c').c_str()));  // 8202 bytes with the blanks
    list.insert(string("d"));
    // The first two items and one blank make 4000 + 1 + 4000 = 8001, with no blank at the end. "d"
    // alone would have fitted behind them, so the length also shows that the join stops at the
    // first item that does not fit and does not skip it. The caller releases the text with free().
    char *t = VectorStringToChar3(&list, 1);
    EXPECT_EQ(strlen(t), 8001u);
    EXPECT_EQ(t[4000], ' ');
    free(t);
    t = VectorStringToChar3(&list, 0);  // 8200 without blanks: the third is dropped too
    EXPECT_EQ(strlen(t), 8000u);
    free(t);
    Vector<string> small(0, 5);
    small.insert(string("x"));
    small.insert(string("y"));
    t = VectorStringToChar3(&small, 0);
    EXPECT_STREQ(t, "xy");
    free(t);
    // No list gives no text, so there is nothing to free.
    EXPECT_EQ(VectorStringToChar3(nullptr, 1), nullptr);
}

}  // namespace
