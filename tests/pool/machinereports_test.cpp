// Machine reports sent to a running Corv_negotiator's collector port as the
// daemons send them: the execution daemon's StartdInfo (20) and the job
// queue daemon's ScheddInfo (19, and 23 applied at once). The reports change
// the record of the sending machine in the order they arrive, an identical
// report is no change, cut, garbled and oversized reports are dropped while
// the negotiator goes on serving, and a job queue daemon of version 130 or
// later is answered the fair-share interval. In process: who may report and
// for which machine.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/DaemonConnection.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cm/model/cmMachine.h"
#include "cm/tx/CollectorCmd.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "tests/support/cm_testutil.h"

namespace {

using pool::DaemonConnection;
using pool::loopback_peer_name;
using pool::xdr_bytes;

using pool::datum_body;
using pool::machine_bytes;
using pool::Report;

// A datum header that announces `len` bytes (none follow).
std::string datum_header(unsigned len) {
    return xdr_bytes([&](CvStream &s) { return s.route(len) != 0; });
}

class MachineReportsPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        peer = loopback_peer_name(pool.host);
    }

    pool::Daemon &start(const std::string &extra = "") {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_MACHINE D_PERF D_FAIRSHARE D_NEGOTIATE\n"
            "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 30\n"
            "MACHPRIO = 100 - LoadAvg\n" +
            extra);
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(collector()));
        EXPECT_TRUE(pool::Pool::waitLog(d, "Dispatching.\n"));
        return d;
    }

    int collector() { return pool.port("NEGOTIATOR_COLLECTOR_PORT"); }

    // The log between two offsets.
    static std::string logPart(const pool::Daemon &d, size_t from, size_t to = std::string::npos) {
        std::string s = pool::read_file(d.log);
        if (from > s.size()) return "";
        return s.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }

    // Offset of `text` at or after `from` once it is in the log (npos when
    // it does not come).
    static size_t waitAt(const pool::Daemon &d, const std::string &text, size_t from = 0) {
        if (!pool::Pool::waitLog(d, text, 10000, from)) return std::string::npos;
        return pool::read_file(d.log).find(text, from);
    }

    static bool alive(pool::Daemon &d) { return d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0; }

    std::string startdUpdate() const { return "STARTD update for \"" + peer + "\"\n"; }

    pool::Pool pool;
    std::string peer;
};

// A real execution daemon report marks the sending machine's startd
// available; the same report again is no change (no second "available", no
// cycle request); reports of one machine apply in the order they came.
TEST_F(MachineReportsPool, StartdReportsChangeTheSendersMachineInOrder) {
    pool::Daemon &d = start();
    Report idle;
    const std::string body = datum_body(machine_bytes(peer, idle));
    DaemonConnection c(collector());

    size_t from = pool::Pool::logSize(d);
    ASSERT_TRUE(c.send(20, body));
    for (const std::string &line : {"@@@ StartdInfo machine " + peer + "\n", startdUpdate(),
                                    "Marking startd available in machine object for " + peer + "\n",
                                    "Updating from context for " + peer + "\n",
                                    "Machine " + peer + " with state Idle in check_state_avail\n"})
        EXPECT_NE(waitAt(d, line, from), std::string::npos) << line;

    // The identical report, then one whose load moved: the local queue
    // applies them in order, so once the third is seen the second is done.
    const size_t second = pool::Pool::logSize(d);
    ASSERT_TRUE(c.send(20, body));
    const size_t second_at = waitAt(d, startdUpdate(), second);
    ASSERT_NE(second_at, std::string::npos);
    Report busier = idle;
    busier.load = 3.0;
    ASSERT_TRUE(c.send(20, datum_body(machine_bytes(peer, busier))));
    const size_t third_at = waitAt(d, startdUpdate(), second_at + 1);
    ASSERT_NE(third_at, std::string::npos);
    ASSERT_NE(waitAt(d, "loadavg =  3.00, old loadavg =  0.25", third_at), std::string::npos);

    const std::string same = logPart(d, second_at, third_at);
    EXPECT_NE(same.find("Updating from context for " + peer + "\n"), std::string::npos) << same;
    EXPECT_NE(same.find(", NOT CHANGED\n"), std::string::npos) << same;
    EXPECT_EQ(same.find("Marking startd available"), std::string::npos) << same;
    EXPECT_EQ(same.find("requests NEGOTIATOR CYCLE"), std::string::npos) << same;
    EXPECT_EQ(logPart(d, third_at).find("Marking startd available"), std::string::npos);

    // Five reports in a row on one connection: applied in arrival order.
    const size_t burst = pool::Pool::logSize(d);
    for (int i = 1; i <= 5; ++i) {
        Report r = idle;
        r.load = 10.0 * i;
        ASSERT_TRUE(c.send(20, datum_body(machine_bytes(peer, r))));
    }
    ASSERT_NE(waitAt(d, "loadavg = 50.00", burst), std::string::npos);
    size_t at = burst;
    for (int i = 1; i <= 5; ++i) {
        char text[64];
        snprintf(text, sizeof text, "loadavg = %d.00, old loadavg", 10 * i);
        size_t next = logPart(d, 0).find(text, at);
        EXPECT_NE(next, std::string::npos) << text << " after offset " << at;
        if (next != std::string::npos) at = next;
    }
    EXPECT_TRUE(c.endsWithoutReply()) << "a StartdInfo report gets no answer";
    EXPECT_TRUE(alive(d));
}

// Reports that cannot be taken are logged and dropped, nothing of them
// reaches the machine, and the negotiator goes on serving.
TEST_F(MachineReportsPool, BadReportsAreDroppedAndTheNegotiatorGoesOn) {
    pool::Daemon &d = start();
    const std::string good = machine_bytes(peer, Report());
    const std::string cut = good.substr(0, (good.size() / 2) & ~static_cast<size_t>(3));
    struct Row {
        const char *what;
        std::string body;
        const char *log;
    } rows[] = {
        {"a machine record cut in half", datum_body(cut), "Cannot receive update info from startd at "},
        {"bytes that are no machine record", datum_body(std::string(64, '\x7f')),
         "Cannot receive update info from startd at "},
        {"an empty buffer", datum_body(""), "Cannot receive update info from startd at "},
        {"no buffer at all", "", "Cannot receive context buffer from startd at "},
        {"a buffer longer than the bound", datum_header(CvStream::MAX_DATUM_LEN + 4),
         "Cannot receive context buffer from startd at "},
        {"a negative length", datum_header(0x80000000u), "Cannot receive context buffer from startd at "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        size_t from = pool::Pool::logSize(d);
        {
            DaemonConnection c(collector());
            ASSERT_TRUE(c.send(20, r.body));
            size_t at = waitAt(d, std::string(r.log) + peer + "\n", from);
            EXPECT_NE(at, std::string::npos);
            EXPECT_TRUE(c.endsWithoutReply());
        }
        EXPECT_EQ(logPart(d, from).find(startdUpdate()), std::string::npos)
            << "the bad report reached the machine";
        EXPECT_EQ(logPart(d, from).find("Marking startd available"), std::string::npos);
    }

    // Still serving, and the machine takes a good report.
    size_t from = pool::Pool::logSize(d);
    DaemonConnection c(collector());
    ASSERT_TRUE(c.send(20, datum_body(good)));
    EXPECT_NE(waitAt(d, "Marking startd available in machine object for " + peer + "\n", from),
              std::string::npos);
    EXPECT_TRUE(alive(d));
}

// ScheddInfo (19): applied on the local queue; a peer of version 130 or
// later is answered the fair-share interval (0 with fair share off), an
// older one nothing. ScheddInfo (23) is applied at once and answered
// nothing.
TEST_F(MachineReportsPool, ScheddReportsAndTheFairShareInterval) {
    struct Config {
        const char *what;
        std::string settings;
        int interval;
    } configs[] = {
        {"fair share on", "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n", 24},
        {"fair share off", "FAIR_SHARE_INTERVAL = 24\n", 0},
    };
    for (const Config &cfg : configs) {
        SCOPED_TRACE(cfg.what);
        pool::Daemon &d = start(cfg.settings);
        const std::string body = datum_body(machine_bytes(peer, Report()));
        for (int version : {static_cast<int>(CV_PROTOCOL_VERSION), 130, 129}) {
            SCOPED_TRACE(version);
            size_t from = pool::Pool::logSize(d);
            DaemonConnection c(collector(), version);
            ASSERT_TRUE(c.send(19, body));
            if (version >= 130) {
                int interval = -1;
                ASSERT_TRUE(c.readInt(interval));
                EXPECT_EQ(interval, cfg.interval);
                char text[160];
                snprintf(text, sizeof text, ": Send FAIR_SHARE_INTERVAL=%d to %s\n", cfg.interval,
                         peer.c_str());
                EXPECT_NE(waitAt(d, text, from), std::string::npos) << text;
            }
            EXPECT_TRUE(c.endsWithoutReply());
            EXPECT_NE(waitAt(d, "@@@ ScheddInfo " + peer + "\n", from), std::string::npos);
            EXPECT_NE(waitAt(d, "SCHEDD update for \"" + peer + "\"\n", from), std::string::npos);
        }

        // 23: the machine record itself is the body, applied in the
        // connection thread; a garbled one is logged.
        size_t from = pool::Pool::logSize(d);
        {
            DaemonConnection c(collector());
            ASSERT_TRUE(c.send(23, machine_bytes(peer, Report())));
            EXPECT_NE(waitAt(d, "@@@ ScheddInfo  machine " + peer + "\n", from), std::string::npos);
            EXPECT_NE(waitAt(d, "SCHEDD update for \"" + peer + "\"\n", from), std::string::npos);
            EXPECT_TRUE(c.endsWithoutReply());
        }
        from = pool::Pool::logSize(d);
        {
            DaemonConnection c(collector());
            ASSERT_TRUE(c.send(23, std::string(16, '\x7f')));
            EXPECT_NE(waitAt(d, "Cannot receive machine from schedd\n", from), std::string::npos);
            EXPECT_TRUE(c.endsWithoutReply());
        }
        // A cut 19 report is dropped on the local queue.
        from = pool::Pool::logSize(d);
        {
            const std::string good = machine_bytes(peer, Report());
            DaemonConnection c(collector(), 129);
            ASSERT_TRUE(c.send(19, datum_body(good.substr(0, 8))));
            EXPECT_NE(waitAt(d, "Cannot receive machine from schedd\n", from), std::string::npos);
            EXPECT_TRUE(c.endsWithoutReply());
        }
        EXPECT_EQ(logPart(d, from).find("SCHEDD update for"), std::string::npos);
        EXPECT_TRUE(alive(d));
        pool::Pool::stop(d);
    }
}

// ---- in process: who may report, for which machine -------------------------------

cm &theProcess() {
    static cm *p = [] {
        static cmtest::TempDir dir("cm-reports");
        EXPECT_TRUE(cmtest::configureIn(
            dir.path, std::string(cmtest::kDefaultStanzas) + "known.example: type = machine\n",
            "CONFIGURED_MACHINES_ONLY = true\nCORV_USER = corvane\n"));
        return cmtest::newProcess();
    }();
    return *p;
}

// The identity a listener would have authenticated.
CvIdentity peer_identity(uid_t uid, const char *host) {
    CvIdentity id;
    id.set(CvIdentity::MUNGE, uid, uid, 0);
    id.setPeer(host, "192.0.2.1");
    return id;
}

// Runs commandFilter of a report made on a connection of `id`, with the
// machine the listener hands over (may be null); answers the filter's
// result and the machine the report would change.
template <class TX>
int filter_as(const CvIdentity &id, Machine *handed, cmMachine **machine) {
    cv_set_current_identity(&id);
    TX *tx = new TX(nullptr, handed);
    cv_set_current_identity(nullptr);
    tx->get_ref(nullptr);
    int refused = tx->commandFilter();
    *machine = dynamic_cast<cmMachine *>(tx->getMachine());
    tx->rel_ref(nullptr);
    return refused;
}

TEST(MachineReportPeers, OnlyDaemonsReportAndOnlyForTheirOwnConfiguredMachine) {
    theProcess();
    cmMachine *handed = cmMachine::get_machine(string("handed.example"), "test");
    ASSERT_NE(handed, nullptr);
    struct Row {
        const char *what;
        uid_t uid;
        const char *host;
        bool hand;
        int refused;
        const char *machine;  // the machine changed; null: none
    } rows[] = {
        {"root on a configured machine", 0, "known.example", false, 0, "known.example"},
        {"an ordinary user on a configured machine", 65534, "known.example", false, 1, nullptr},
        {"root on a machine without a stanza", 0, "stranger.example", false, 1, nullptr},
        {"root on a known machine without a stanza", 0, "handed.example", false, 0, "handed.example"},
        {"an ordinary user on a machine without a stanza", 65534, "intruder.example", false, 1, nullptr},
        {"the listener's machine wins over the peer host", 0, "known.example", true, 0, "handed.example"},
        {"the listener's machine does not admit a user", 65534, "known.example", true, 1, "handed.example"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CvIdentity id = peer_identity(r.uid, r.host);
        for (int kind = 0; kind < 3; ++kind) {
            cmMachine *m = nullptr;
            Machine *given = r.hand ? handed : nullptr;
            int refused = kind == 0   ? filter_as<StartdInfoInboundTransaction>(id, given, &m)
                          : kind == 1 ? filter_as<ScheddInfoInboundTransaction>(id, given, &m)
                                      : filter_as<ScheddInfoCommand>(id, given, &m);
            EXPECT_EQ(refused, r.refused) << "kind " << kind;
            if (r.machine)
                EXPECT_TRUE(m != nullptr && m->name() == r.machine) << "kind " << kind;
            else
                EXPECT_EQ(m, nullptr) << "kind " << kind;
        }
    }
    // No record was made for the peers that were refused.
    for (const char *host : {"stranger.example", "intruder.example"})
        EXPECT_EQ(cmMachine::find_machine(string(host), "test"), nullptr) << host;
    handed->rel_ref("test");
}

}  // namespace
