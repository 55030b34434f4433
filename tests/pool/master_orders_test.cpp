// cvctl against the real Corv_master: Control (71) is judged by the
// connection's identity, answered before it acts, and turned into orders
// to the machine's real execution daemon and job queue daemon. A master
// run with -n (no daemons) shows every operation's word and the answers;
// RequestSchedType (51) answers by the peer's protocol version.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CommandRun.h"
#include "tests/support/DaemonConnection.h"
#include "MasterMachines.h"
#include "PoolHarness.h"
#include "PoolPeers.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/TestUser.h"

namespace {

// Compared with the whole standard output, newline included, so a refused cvctl that printed one
// more line there would fail the test.
const char *kNotAdmin =
    "cvctl: 2512-025 Only the Corvane administrator is permitted to issue this command.\n";

// Each test gets its own pool with one machine, index 0. A test either starts the machine with its
// real daemons through machines.start(0), or starts a lone master with -n through pool.start; both
// write the MasterLog that masterLog() names.
class MasterOrders : public ::testing::Test {
  protected:
    // The order matters: the socket path handed over on the last line belongs to the munged that
    // startMunge() has just brought up. The setting is for this test process, which also opens
    // connections of its own to the daemons, beside the ones cvctl makes. A skip here keeps the
    // test body from running.
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        if (geteuid() != 0) GTEST_SKIP() << "Corv_master runs only as root";
        cv_munge_set_socket(pool.munge.socketPath().chars());
    }
    // Runs after a skipped SetUp too, when no socket was set; resetting to null is right in both
    // cases and leaves nothing of this pool behind for the next test in the process.
    void TearDown() override { cv_munge_set_socket(nullptr); }

    // Runs cvctl with the environment of machine 0. Entries given in env are appended after the
    // machine's own, and an empty user leaves the command running as root, which is the name the
    // master then logs.
    pool::CommandResult cvctl(const std::vector<std::string> &args, const std::string &user = "",
                              std::vector<std::string> env = {}) {
        std::vector<std::string> e = machines.commandEnv(0);
        e.insert(e.end(), env.begin(), env.end());
        return pool::run(pool, "cvctl", args, "", user, e);
    }

    pool::Daemon masterLog() { return machines.logOf(0, "MasterLog"); }

    // Declared before machines, which is constructed from it; members are destroyed in reverse, so
    // the pool also outlives the machines.
    pool::Pool pool;
    pool::MasterMachines machines{pool, 1};
};

TEST_F(MasterOrders, DrainAndResumeReachTheDaemonsOnlyForAnAdministrator) {
    machines.configure();
    machines.start(0);
    const pool::Daemon startd = machines.logOf(0, "StartdLog");
    const pool::Daemon schedd = machines.logOf(0, "ScheddLog");
    ASSERT_TRUE(pool::Pool::waitLog(masterLog(), "Corv_startd started, pid", 20000));
    ASSERT_TRUE(pool::Pool::waitLog(masterLog(), "Corv_schedd started, pid", 20000));

    pool::CommandResult r = cvctl({"drain", "startd"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvctl: Sent drain command to host " + pool::MasterMachines::name(0) + "\n");
    EXPECT_TRUE(
        pool::Pool::waitLog(masterLog(), "Got DRAINSTARTD command from \"root\" with uid = 0 on machine \""));
    EXPECT_TRUE(pool::Pool::waitLog(startd, "Got DRAIN command.", 20000));
    // An absence proves something only after the order has been carried out, hence the wait for
    // the execution daemon's line first. DRAINSTARTD must leave the job queue daemon alone.
    EXPECT_EQ(pool::read_file(schedd.log).find("DRAIN_COMMAND: Schedd is draining."), std::string::npos);

    // Both daemons, then both resumed.
    r = cvctl({"drain"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the job queue daemon is waited for: its line is new, while StartdLog already holds a
    // "Got DRAIN command." from the first order, which would satisfy a wait at once.
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "DRAIN_COMMAND: Schedd is draining.", 20000));
    r = cvctl({"resume"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(startd, "Got RESUME command.", 20000));
    EXPECT_TRUE(pool::Pool::waitLog(schedd, "RESUME_COMMAND: Schedd is resuming", 20000));
    r = cvctl({"flush"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(startd, "Got FLUSH command.", 20000));

    // Another user: cvctl's own configuration lists the user, the
    // master's does not; the master answers -1 and queues nothing.
    testutil::TestUser u;
    // A skip at this point gives up only the part about the other user; failures recorded above
    // still count.
    if (!u.ok) GTEST_SKIP() << u.why;
    // cvctl looks for the machine's master program before it asks.
    if (!testutil::user_reaches(std::string(CV_BINARY_DIR) + "/master/Corv_master", u.uid, u.gid, F_OK))
        GTEST_SKIP() << "cvctl as " << u.name << " cannot see " << CV_BINARY_DIR
                     << "/master/Corv_master (the build is in a private directory)";
    const std::string own = pool.dir + "/corv.user.conf";
    pool::write_file(own, pool::read_file(machines.conf(0)) + "CORV_ADMIN = root " + u.name + "\n");
    // The other user has to pass through the pool's directory to read the configuration just
    // written there.
    chmod(pool.dir.c_str(), 0755);
    // Marks the end of StartdLog before the refused order. The log already has a "Got RESUME
    // command." from the earlier resume, so the wait below must look past this offset to see the
    // new one.
    const size_t before = pool::Pool::logSize(startd);
    r = cvctl({"suspend"}, u.name, {"CORV_CONFIG=" + own});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, kNotAdmin);
    EXPECT_TRUE(pool::Pool::waitLog(
        masterLog(), "Only the Corvane administrator is permitted to issue control commands."));
    EXPECT_EQ(pool::read_file(masterLog().log).find("Got SUSPEND command"), std::string::npos);
    // An order queued after it still arrives alone.
    r = cvctl({"resume", "startd"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The later resume serves as a fence: once it has arrived, a suspend queued before it would
    // have had its chance to arrive too, so the search for SUSPEND that follows does not depend on
    // a guessed delay.
    ASSERT_TRUE(pool::Pool::waitLog(startd, "Got RESUME command.", 20000, before));
    EXPECT_EQ(pool::read_file(startd.log).find("Got SUSPEND command.", before), std::string::npos);
}

// Recycle: the master stops its daemons and runs its own program again
// with -r in the same process; the new master starts the daemons again.
TEST_F(MasterOrders, RecycleStopsTheDaemonsAndTheNewMasterStartsThemAgain) {
    machines.configure();
    pool::Daemon &m = machines.start(0);
    const char *const daemons[] = {"Corv_negotiator", "Corv_schedd", "Corv_startd"};
    for (const char *d : daemons)
        ASSERT_TRUE(pool::Pool::waitLog(masterLog(), std::string(d) + " started, pid", 20000)) << d;
    // The "started, pid" lines tell that the daemons were launched, not that the master takes
    // connections yet; cvctl needs the port open.
    ASSERT_TRUE(machines.waitListening(0));
    // The new master logs the same "started, pid" lines as the first one, in the same file.
    // Without this offset the waits after the recycle would be met by the lines of the first
    // start.
    const size_t before = pool::Pool::logSize(masterLog());

    pool::CommandResult r = cvctl({"recycle"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvctl: Sent recycle command to host " + pool::MasterMachines::name(0) + "\n");
    ASSERT_TRUE(pool::Pool::waitLog(masterLog(), "Got RECYCLE command from \"root\"", 10000, before));
    for (const char *d : daemons)
        EXPECT_TRUE(pool::Pool::waitLog(masterLog(), std::string(d) + " started, pid", 60000, before))
            << d << ":\n"
            << pool::read_file(masterLog().log).substr(before);
    EXPECT_TRUE(machines.running(0)) << "the master process ended";
    // The same process runs the master's program again, still in the
    // foreground, with -r.
    std::string cmdline = pool::read_file("/proc/" + std::to_string(m.pid) + "/cmdline");
    // The kernel ends each argument in cmdline with a null byte, the last one included.
    // "Corv_master", "-f" and "-r" therefore become "Corv_master -f -r " with a space at the end,
    // which the comparison below expects.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, "Corv_master -f -r ");
    // It serves orders again.
    ASSERT_TRUE(machines.waitListening(0));
    const size_t again = pool::Pool::logSize(masterLog());
    r = cvctl({"drain", "startd"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pool::Pool::waitLog(masterLog(), "Got DRAINSTARTD command from \"root\"", 10000, again));
}

// One Control record as cvctl sends it, with any operation; the answer.
int control(int port, const char *address, int operation, const std::vector<std::string> &names = {}) {
    CtlParms p;
    p.operation = operation;
    for (const std::string &n : names) p.names.insert(string(n.c_str()));
    p.user_name = "someone-else";  // the record's name does not count
    CvMemStream ms;
    ms.encode();
    Element *e = &p;
    EXPECT_TRUE(Element::route_encode(ms, e));
    pool::DaemonConnection c(port, CV_PROTOCOL_VERSION, CV_KIND_COMMAND, address);
    // 99 stands for no answer at all: it is returned when the send or the read fails, and differs
    // from the 0 of an accepted order and the -1 of a refused one.
    int answer = 99;
    if (!c.send(71, std::string(ms.data(), ms.size())) || !c.readInt(answer)) return 99;
    c.send(0, "");
    return answer;
}

// Masters run with -n (no daemons) on the machines 0 and 2; machine 1 has
// none.
TEST_F(MasterOrders, EveryOperationIsLoggedByItsWordUnderMinusN) {
    // A separate set of three machines in the same pool; the fixture's own single machine is
    // neither configured nor started in this test.
    pool::MasterMachines three(pool, 3);
    // The second argument defines the class batch, which the "drain startd batch" case below names
    // to get DRAINCLASS instead of DRAINSTARTD.
    three.configure("", "batch: type = class\n");
    pool::Daemon *masters[2];
    // The halved index packs the two masters into the array: machine 0 goes to slot 0 and machine
    // 2 to slot 1.
    for (int i : {0, 2})
        masters[i / 2] =
            &pool.start("minus-n" + std::to_string(i), "master/Corv_master",
                        "../m" + std::to_string(i) + "/log/MasterLog", {"-f", "-n"},
                        {{"CORV_CONFIG", three.conf(i)}, {"CV_MACHINE_NAME", pool::MasterMachines::name(i)}});
    ASSERT_TRUE(three.waitListening(0));
    ASSERT_TRUE(three.waitListening(2));
    const pool::Daemon log = three.logOf(0, "MasterLog");
    auto cvctl_as = [&](int i, const std::vector<std::string> &args) {
        return pool::run(pool, "cvctl", args, "", "", three.commandEnv(i));
    };
    // cvctl's keywords, as the master names them.
    struct Case {
        std::vector<std::string> args;
        const char *word;
    } cases[] = {
        {{"drain"}, "DRAIN"},
        {{"drain", "startd"}, "DRAINSTARTD"},
        {{"drain", "schedd"}, "DRAINSCHEDD"},
        {{"drain", "startd", "batch"}, "DRAINCLASS"},
        {{"flush"}, "FLUSH"},
        {{"suspend"}, "SUSPEND"},
        {{"resume"}, "RESUME"},
        {{"resume", "startd"}, "RESUMESTARTD"},
        {{"resume", "schedd"}, "RESUMESCHEDD"},
        {{"resume", "startd", "allclasses"}, "RESUMECLASS"},
        {{"capture", "ev1"}, "CAPTURE"},
        {{"dumplogs"}, "DUMPLOGS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        // The wait accepts only a line written after this offset. The word is also matched
        // together with " command" after it, so DRAIN is not satisfied by a DRAINSTARTD line.
        const size_t from = pool::Pool::logSize(log);
        pool::CommandResult r = cvctl_as(0, c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(pool::Pool::waitLog(
            log, std::string("Got ") + c.word + " command from \"root\" with uid = 0 on machine \"", 10000,
            from));
    }
    EXPECT_EQ(pool::read_file(log.log).find("Corv_startd started"), std::string::npos)
        << "nothing runs under -n";

    // Operations cvctl does not send: accepted (0), logged as unknown. An
    // empty class list is said and nothing is sent.
    const int port = pool.port("MASTER_STREAM_PORT");
    for (int op : {0, int(CtlParms::PURGE), 16, 17, 18, 20, -3}) {
        SCOPED_TRACE(op);
        // All seven operations give the same log text, so without a fresh offset the line of the
        // first would pass for the six others.
        const size_t from = pool::Pool::logSize(log);
        EXPECT_EQ(control(port, "127.0.0.2", op), 0);
        EXPECT_TRUE(pool::Pool::waitLog(log, "Got unknown command from \"root\" with uid = 0 on machine \"",
                                        10000, from));
    }
    // The list holds one name, the empty string, rather than no name at all. The answer is still
    // 0, because it says that the order was accepted and not that anything was sent on; only the
    // log shows the difference.
    EXPECT_EQ(control(port, "127.0.0.2", CtlParms::DRAIN_CLASS, {""}), 0);
    EXPECT_TRUE(pool::Pool::waitLog(
        log, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD"));

    // To every machine: the one without a master is the only error.
    pool::CommandResult r = cvctl_as(0, {"-g", "stop"});
    // One unreachable machine is enough for exit status 1, although the other two got their order;
    // the output has to be read per host.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cvctl: Sent stop command to host " + pool::MasterMachines::name(0) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("cvctl: 2512-183 Error occurred sending stop command to " + pool::MasterMachines::name(1)),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvctl: Sent stop command to host " + pool::MasterMachines::name(2) + "\n"),
              std::string::npos)
        << r.out;
    for (pool::Daemon *m : masters) {
        ASSERT_TRUE(pool::Pool::waitExit(*m, 20000));
        EXPECT_TRUE(WIFEXITED(m->status) && WEXITSTATUS(m->status) == 0) << m->status;
    }
    // cvctl's stop is called SHUTDOWN by the master. The log file can still be read after the
    // master has ended.
    EXPECT_TRUE(pool::Pool::waitLog(log, "Got SHUTDOWN command from \"root\""));
}

// The master's orders to the logs of its daemons: cvctl dumplogs reaches
// the negotiator, the job queue daemon and the execution daemon (170); each
// daemon answers logging off and on (111), the saving of its log files off
// and on (112), and writes nothing while its log is off.
TEST_F(MasterOrders, EachDaemonServesTheLogOrders) {
    machines.configure();
    machines.start(0);
    struct Target {
        const char *program, *log, *port;
    } targets[] = {{"Corv_negotiator", "NegotiatorLog", "NEGOTIATOR_STREAM_PORT"},
                   {"Corv_schedd", "ScheddLog", "SCHEDD_STREAM_PORT"},
                   {"Corv_startd", "StartdLog", "STARTD_STREAM_PORT"}};
    for (const Target &t : targets)
        ASSERT_TRUE(pool::Pool::waitLog(masterLog(), std::string(t.program) + " started, pid", 20000))
            << t.program;
    // The lines awaited above are the master's. The orders below connect to each daemon directly,
    // so its own port must be listening first.
    for (const Target &t : targets) ASSERT_TRUE(machines.waitListeningOn(0, pool.port(t.port))) << t.program;

    pool::CommandResult r = cvctl({"dumplogs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The master's own log holds nothing back: it says so.
    EXPECT_TRUE(pool::Pool::waitLog(masterLog(),
                                    "void Master::sendDumplogsCommand(): The logging buffer is disabled.\n"));
    for (const Target &t : targets)
        EXPECT_TRUE(pool::Pool::waitLog(
            machines.logOf(0, t.log),
            "Dumplogs: the messages held back by the log are written to the log file.", 20000))
            << t.program;

    for (const Target &t : targets) {
        SCOPED_TRACE(t.program);
        const pool::Daemon log = machines.logOf(0, t.log);
        // Sends one order on a connection of its own, presenting itself as a master, with the
        // value encoded as an integer element. The result is the daemon's answer, or -1 when the
        // send or the read fails; a served order gives 1.
        auto order = [&](int code, int value) {
            pool::DaemonConnection c(pool.port(t.port), CV_PROTOCOL_VERSION, CV_KIND_MASTER, "127.0.0.2");
            const std::string body = pool::xdr_bytes([&](CvStream &s) {
                Element *e = Element::allocate_int(value);
                const int ok = Element::route_encode(s, e);
                e->deallocate();
                return ok;
            });
            int answer = -1;
            return c.send(code, body) && c.readInt(answer) ? answer : -1;
        };
        EXPECT_EQ(order(111, 0), 1);
        EXPECT_TRUE(pool::Pool::waitLog(log, "Logs being turned off\n\n--------------------\n"));
        // Taken once the stop marker is in the file, so whatever lies beyond this offset was
        // written while the log was off or after it came back.
        const size_t off = pool::Pool::logSize(log);
        // Given while the log is off. The answer 1 shows that the order was served, so the missing
        // line checked below is due to the stopped log and not to a lost order.
        EXPECT_EQ(order(112, 0), 1);
        EXPECT_EQ(order(111, 1), 1);
        EXPECT_TRUE(pool::Pool::waitLog(log, "++++++++++++++++++++\n\nResuming logs\n", 10000, off));
        EXPECT_EQ(pool::read_file(log.log).find("Request received to disable save logs", off),
                  std::string::npos);
        // The counterpart with the log on: here the line must appear, which shows that the daemon
        // does log such requests when it may.
        EXPECT_EQ(order(112, 1), 1);
        EXPECT_TRUE(pool::Pool::waitLog(log, "Request received to resume save logs\n", 10000, off));
    }
}

// DisableSavelog: one mail per configuration.
TEST_F(MasterOrders, AnUnwritableSavelogDirectoryIsMailedOncePerConfiguration) {
    machines.configure("MASTER_DEBUG = D_FULLDEBUG D_PERF\n");
    pool::Daemon &m =
        pool.start("master0", "master/Corv_master", "../m0/log/MasterLog", {"-f", "-n"},
                   {{"CORV_CONFIG", machines.conf(0)}, {"CV_MACHINE_NAME", pool::MasterMachines::name(0)}});
    ASSERT_TRUE(machines.waitListening(0));
    // Reports only whether both sends went through. No answer is read, so the callers learn the
    // effect from the mail or from MasterLog.
    auto disable = [&] {
        pool::DaemonConnection c(pool.port("MASTER_STREAM_PORT"), CV_PROTOCOL_VERSION, CV_KIND_SCHEDD,
                                 "127.0.0.2");
        return c.send(121, "") && c.send(0, "");
    };
    const std::string text =
        "2512-434 There is an error attempting to write to the SAVELOG directory. Saving log "
        "files is disabled.";
    auto mails = [&] {
        size_t n = 0;
        // Adds 1 for each mail that contains the text, however often it occurs in it.
        for (const std::string &mail : machines.mail.mails()) n += mail.find(text) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(disable());
    ASSERT_FALSE(machines.waitMail({text}).empty());
    const size_t after_first = pool::Pool::logSize(masterLog());
    ASSERT_TRUE(disable());
    // The mails are counted only after the master has logged the second order; the offset keeps an
    // earlier line from being taken for it.
    EXPECT_TRUE(pool::Pool::waitLog(masterLog(), "@@@ DisableSavelog", 10000, after_first));
    EXPECT_EQ(mails(), 1u);
    // A reconfiguration arms it again.
    const size_t from = pool::Pool::logSize(masterLog());
    kill(m.pid, SIGHUP);
    // The third order must meet the configuration already read again, so it waits for this line,
    // past the offset taken before the signal.
    ASSERT_TRUE(pool::Pool::waitLog(masterLog(), "Leaving Master::init_params", 10000, from));
    ASSERT_TRUE(disable());
    // waitMail would return at once with the first mail, which has the same text, so the count is
    // polled instead, for up to 400 times 50 ms, or 20 seconds. The exact comparison below also
    // fails on a third mail.
    for (int i = 0; i < 400 && mails() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mails(), 2u);
}

// RequestSchedType: a backfill cluster with preemption support other than
// NONE (1) is 101 to a peer below version 90.
TEST_F(MasterOrders, RequestSchedTypeByPeerVersion) {
    // Each row changes one condition of the first, which gives 101: version 90 is no longer below
    // 90 and gives the plain backfill code 1, NONE gives 1 as well, and CV_DEFAULT gives 0 even
    // for version 89. The preemption code follows the configuration alone: FULL is 2 for both
    // versions.
    struct Case {
        const char *sched;
        const char *preempt;
        int version;
        int type;
        int preempt_code;
    } cases[] = {
        {"BACKFILL", "FULL", 89, 101, 2},
        {"BACKFILL", "FULL", 90, 1, 2},
        {"BACKFILL", "NONE", 89, 1, 1},
        {"CV_DEFAULT", "FULL", 89, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sched) + " " + c.preempt + " " + std::to_string(c.version));
        machines.configure(std::string("SCHEDULER_TYPE = ") + c.sched +
                           "\nPREEMPTION_SUPPORT = " + c.preempt + "\n");
        pool::Daemon &m = pool.start(
            "master0", "master/Corv_master", "../m0/log/MasterLog", {"-f", "-n"},
            {{"CORV_CONFIG", machines.conf(0)}, {"CV_MACHINE_NAME", pool::MasterMachines::name(0)}});
        ASSERT_TRUE(machines.waitListening(0));
        {
            // The version of the case is the one this peer announces when it connects; the request
            // itself has an empty body.
            pool::DaemonConnection conn(pool.port("MASTER_STREAM_PORT"), c.version, CV_KIND_STARTD,
                                        "127.0.0.2");
            ASSERT_TRUE(conn.send(51, ""));
            CvConnStream *s = conn.stream();
            ASSERT_NE(s, nullptr);
            s->decode();
            int tag = 0;
            Element *e = nullptr;
            // The answer is a sequence of integer tags: 17038 followed by the scheduler type,
            // 17080 followed by the preemption code, then 4001, after which no element is read.
            // The reads must keep this order.
            ASSERT_TRUE(s->route(tag) && tag == 17038);
            ASSERT_TRUE(Element::route_decode(*s, e));
            EXPECT_EQ(e->to_int(), c.type);
            Element::free_decoded(e);
            ASSERT_TRUE(s->route(tag) && tag == 17080);
            // Cleared so that the second decode does not start from the element just released.
            e = nullptr;
            ASSERT_TRUE(Element::route_decode(*s, e));
            EXPECT_EQ(e->to_int(), c.preempt_code);
            Element::free_decoded(e);
            ASSERT_TRUE(s->route(tag) && tag == 4001);
            s->skiprecord();
            conn.send(0, "");
        }
        // Every case starts a master of the same name on the same port, so this one has to be gone
        // before the next is configured. The inner block has already closed the connection by now.
        pool::Pool::stop(m);
    }
}

}  // namespace
