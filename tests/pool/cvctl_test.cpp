// cvctl as administrators run it: its options and refusals, control
// records to the masters of several machines (fake masters on 127.0.0.2,
// .3, .4 that decide by the sender's MUNGE identity), purge to a job queue
// daemon, start and version through the master program and a recording
// remote shell, and the real Corv_master started by cvctl start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "CommandRun.h"
#include "FakeMaster.h"
#include "tests/support/FakeSchedd.h"
#include "PoolHarness.h"
#include "cvapi/process/CvAuth.h"
#include "tests/TestUser.h"

namespace {

// Ends in a newline right after <keyword>, where the long usage goes on with two tabs. That
// difference is what lets a test tell the two apart.
const char *kShortUsage = "cvctl: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
// Expected both when cvctl refuses by itself and when a master answers -1. The text alone cannot
// tell which happened; the number of records the fake master received does.
const char *kNotAdmin =
    "cvctl: 2512-025 Only the Corvane administrator is permitted to issue this command.\n";

std::string machine(int i) { return "127.0.0." + std::to_string(2 + i); }

// Starts a munged for the pool and puts two recording scripts in the place of the master program
// and the remote shell. A test then changes the configuration if it needs to, runs cvctl as the
// first machine, and looks at the output, at what a fake daemon received or at the record file.
class CvctlPool : public ::testing::Test {
  protected:
    // The order matters: record must be set before script, which writes its path into the scripts.
    // The socket is set in this process too, because the fake masters run here and have to read
    // credentials made through the pool's munged.
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        cv_munge_set_socket(pool.munge.socketPath().chars());
        record = pool.dir + "/record";
        script("master", "master");
        script("rsh", "rsh");
        configure();
    }
    // The socket setting belongs to the process and not to the fixture, so it is cleared before
    // the pool that holds the path goes away. GoogleTest also calls this when SetUp skipped the
    // test.
    void TearDown() override { cv_munge_set_socket(nullptr); }

    // A program that appends "<tag> <its arguments>" to the record.
    void script(const std::string &name, const std::string &tag) {
        const std::string path = pool.dir + "/" + name;
        // The script appends, so several programs started by one cvctl leave their lines in the
        // order they ran. echo joins the arguments with blanks, so quotes seen in the record were
        // part of an argument and were not added here.
        pool::write_file(path, "#!/bin/sh\necho " + tag + " \"$@\" >> '" + record + "'\n");
        chmod(path.c_str(), 0755);
    }

    // Three machines, the first of them this one; `extra` after the rest.
    void configure(const std::string &extra = "", const std::string &admins = "root") {
        // `extra` comes last because tests use it to give a keyword a second time, such as
        // CV_RSH_COMMAND or MASTER, and count on the later line taking effect. The whole file is
        // written anew, so nothing from an earlier call remains.
        pool.writeConfig("CORV_ADMIN = " + admins + "\nCORV_USER = root\nBIN = /opt/cv/bin\nMASTER = " +
                         pool.dir + "/master\nCV_RSH_COMMAND = " + pool.dir +
                         "/rsh\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n" + extra);
        std::string admin = "default: type = machine\n";
        for (int i = 0; i < 3; ++i)
            admin += machine(i) + ": type = machine\n" + (i == 0 ? "    central_manager = true\n" : "");
        // batch is the one class with a name of its own; the control record test relies on it
        // being known and on "nosuch" being unknown.
        admin += "default: type = class\nbatch: type = class\ndefault: type = user\ndefault: type = group\n";
        pool::write_file(pool.dir + "/corv.admin", admin);
    }

    // cvctl on the first machine.
    pool::CommandResult cvctl(const std::vector<std::string> &args, const std::string &user = "",
                              std::vector<std::string> env = {}) {
        // Makes cvctl take itself for the first machine whatever the real host is called. env is
        // passed by value, so the caller's list stays as it was.
        env.push_back("CV_MACHINE_NAME=" + machine(0));
        return pool::run(pool, "cvctl", args, "", user, env);
    }

    std::string recorded() { return pool::read_file(record); }

    pool::Pool pool;
    std::string record;
    // Initialised before SetUp runs, so the first configure already has a port to write. The purge
    // test replaces it and must call configure again for the change to reach cvctl.
    int schedd_port = pool::free_port();
};

TEST_F(CvctlPool, OptionsAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty string matches every output, so the check then rests on long_usage alone: for
        // "-q" the output must be completely empty.
        std::string starts;  // the output begins so
        bool long_usage;     // the long usage follows
    } cases[] = {
        {{}, 1, "", true},
        {{"-q"}, 1, "", false},
        {{"-q", "-?"}, 0, "", true},
        {{"-q", "-H"}, 0, "", false},
        {{"-H"}, 0, "", true},
        {{"-g", "-h", "nodeA", "stop"},
         1,
         "cvctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n" +
             std::string(kShortUsage),
         false},
        {{"-h", "nodeA", "-g", "stop"},
         1,
         "cvctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n" +
             std::string(kShortUsage),
         false},
        {{"-a", "stop"}, 1, "", true},
        {{"-s", "stop"}, 1, "", true},
        {{"-x", "stop"}, 1, kShortUsage, false},
        {{"-h"}, 1, kShortUsage, false},
        {{"stop", "-x"}, 1, "", true},
        {{"-", "stop"}, 1, "", true},
        {{"frobnicate"}, 1, "cvctl: 2512-182 The keyword frobnicate is not valid.\n", true},
        {{"stop", "now"}, 1, "cvctl: 2512-182 The keyword stop is not valid.\n", true},
        {{"-q", "frobnicate"}, 1, "cvctl: 2512-182 The keyword frobnicate is not valid.\n", false},
        {{"purge"}, 1, "cvctl: 2512-181 No machinelist specified for purge. Command was not sent.\n", true},
        {{"capture"},
         1,
         "cvctl: 2512-185 No event name specified for capture. Command was not sent.\n",
         true},
        {{"-h", "-bad", "stop"}, 1, "cvctl: 2512-933 The host name \"-bad\" is not valid.\n", false},
        {{"-h", "a;b", "stop"}, 1, "cvctl: 2512-933 The host name \"a;b\" is not valid.\n", false},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = cvctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find(c.starts), 0u) << r.out;
        // substr throws when its start lies beyond the end, so the start is limited to the
        // output's length. Output shorter than expected then shows up as a failed check and not as
        // an exception.
        const std::string rest = r.out.substr(std::min(r.out.size(), c.starts.size()));
        if (c.long_usage)
            EXPECT_EQ(rest.find("cvctl: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t"),
                      0u)
                << r.out;
        else
            EXPECT_EQ(rest, "") << r.out;
    }
    // The record is never removed in this test, so one look at the end covers every case of the
    // loop.
    EXPECT_EQ(recorded(), "") << "nothing was started";
}

TEST_F(CvctlPool, StopReachesTheMasterOnlyForAnAdministrator) {
    pool::FakeMaster master(pool.port("MASTER_STREAM_PORT"), machine(0).c_str());
    pool::CommandResult r = cvctl({"stop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvctl: Sent stop command to host " + machine(0) + "\n");
    pool::FakeMaster::Received got;
    // Waits for the record to arrive, since the master's side may finish after cvctl has ended;
    // got is filled for the checks below.
    ASSERT_TRUE(master.waitFor(71, &got));
    EXPECT_EQ(got.operation, CtlParms::STOP);
    EXPECT_EQ(got.sender, "root");

    testutil::TestUser u;
    // The administrator's half has been checked by now, so a missing test user skips only the
    // refusals.
    if (!u.ok) GTEST_SKIP() << u.why;
    // Not in CORV_ADMIN: refused before anything is sent.
    r = cvctl({"stop"}, u.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, kNotAdmin);
    // Still the one record from the first run: this refusal was made by cvctl without reaching the
    // master.
    EXPECT_EQ(master.received().size(), 1u);

    // In CORV_ADMIN, but the master decides by the identity: -1.
    configure("", "root " + u.name);
    r = cvctl({"stop"}, u.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, kNotAdmin);
    std::vector<pool::FakeMaster::Received> all = master.received();
    // The second record proves that cvctl let the listed user through this time and that the
    // refusal came from the master. The test must stop here on another count, because all[1] is
    // read next.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].sender, u.name);
    EXPECT_EQ(all[1].answer, -1);
}

TEST_F(CvctlPool, ControlRecordsForOneMachine) {
    // The master sits on the second machine while cvctl runs as the first, so a record arrives
    // only if -h is followed.
    pool::FakeMaster master(pool.port("MASTER_STREAM_PORT"), machine(1).c_str());
    struct Case {
        std::vector<std::string> words;
        // A class name turns the order into another one: "drain startd" sends DRAIN_STARTD without
        // names, while "drain startd batch" sends DRAIN_CLASS with the name batch. "allclasses" is
        // accepted without a stanza of its own; an unknown class ends with 22 before a record is
        // sent.
        int operation;  // -1: nothing sent
        std::vector<std::string> names;
        int status;
    } cases[] = {
        {{"drain", "startd"}, CtlParms::DRAIN_STARTD, {}, 0},
        {{"drain"}, CtlParms::DRAIN, {}, 0},
        {{"resume", "schedd"}, CtlParms::RESUME_SCHEDD, {}, 0},
        {{"drain", "startd", "batch"}, CtlParms::DRAIN_CLASS, {"batch"}, 0},
        {{"resume", "startd", "allclasses"}, CtlParms::RESUME_CLASS, {"allclasses"}, 0},
        {{"capture", "ev1"}, CtlParms::CAPTURE, {"ev1"}, 0},
        {{"recycle"}, CtlParms::RECYCLE, {}, 0},
        {{"dumplogs"}, CtlParms::DUMPLOGS, {}, 0},
        {{"drain", "startd", "nosuch"}, -1, {}, 22},
        {{"resume", "startd", "nosuch"}, -1, {}, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        // One master serves all the cases and its list keeps growing, so each case counts from
        // where the last one stopped.
        const size_t before = master.received().size();
        std::vector<std::string> args = {"-h", machine(1)};
        args.insert(args.end(), c.words.begin(), c.words.end());
        pool::CommandResult r = cvctl(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::vector<pool::FakeMaster::Received> got = master.received();
        if (c.operation < 0) {
            EXPECT_EQ(got.size(), before);
            continue;
        }
        EXPECT_EQ(r.out, "cvctl: Sent " + c.words[0] + " command to host " + machine(1) + "\n");
        // Must stop the test when no record came, because back() on an empty list is undefined.
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().operation, c.operation);
        EXPECT_EQ(got.back().names, c.names);
    }
}

TEST_F(CvctlPool, OneMasterDownTheOthersStillServed) {
    // The second machine gets no master. It lies between the other two in corv.admin, so the
    // record at the third shows that cvctl goes on after a failure.
    pool::FakeMaster m0(pool.port("MASTER_STREAM_PORT"), machine(0).c_str());
    pool::FakeMaster m2(pool.port("MASTER_STREAM_PORT"), machine(2).c_str());
    pool::CommandResult r = cvctl({"-g", "stop"});
    // One failure among three machines is enough for status 1, although two were served.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cvctl: Sent stop command to host " + machine(0) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvctl: 2512-183 Error occurred sending stop command to " + machine(1) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvctl: Sent stop command to host " + machine(2) + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(m0.received().size(), 1u);
    EXPECT_EQ(m2.received().size(), 1u);

    // Quiet: only the error.
    r = cvctl({"-q", "-g", "suspend"});
    EXPECT_EQ(r.status, 1);
    // -q takes away the "Sent" lines of the machines that were reached, but the error must still
    // be printed.
    EXPECT_EQ(r.out.find("Sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2512-183"), std::string::npos) << r.out;
}

TEST_F(CvctlPool, PurgeGoesToTheJobQueueDaemon) {
    pool::FakeSchedd schedd;
    // The fake daemon picks its own port, so the configuration written by SetUp is out of date and
    // has to be written again before cvctl runs.
    schedd_port = schedd.port;
    configure();
    // The -h host is where the order goes; the two machines after the keyword are its contents and
    // must arrive as names in the same order.
    pool::CommandResult r = cvctl({"-h", "127.0.0.1", "purge", machine(1), machine(2)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvctl: Sent purge command to host 127.0.0.1\n");
    std::vector<pool::FakeSchedd::Order> got = schedd.waitOrders(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 71);
    EXPECT_EQ(got[0].operation, CtlParms::PURGE);
    EXPECT_EQ(got[0].names, (std::vector<std::string>{machine(1), machine(2)}));
}

TEST_F(CvctlPool, StartAndVersionRunProgramsWithoutAShell) {
    struct Case {
        std::vector<std::string> args;
        // Left empty, the keyword is not configured at all. /tmp is configured but adds nothing to
        // the master's command line, while /var/cores is handed on as "-C /var/cores".
        std::string core;  // MASTER_COREDUMP_DIR
        // LANG travels inside the remote command line, which a shell on the far side reads. A
        // plain value such as de_DE.UTF-8 is passed on; "x;reboot" holds a shell separator and is
        // replaced by C.
        std::vector<std::string> env;
        // Compared as a whole, so the order counts too: the local master comes first, then the
        // second and the third machine. With -h naming another machine, only the remote shell
        // runs.
        std::string record;
    } cases[] = {
        {{"-q", "-g", "start", "drained"},
         "",
         {},
         "master -q -d\nrsh " + machine(1) + " -n /opt/cv/bin/cvctl -q start drained\nrsh " + machine(2) +
             " -n /opt/cv/bin/cvctl -q start drained\n"},
        {{"start"}, "/tmp", {}, "master\n"},
        {{"start"}, "/var/cores", {}, "master -C /var/cores\n"},
        {{"-h", machine(2), "start"}, "", {}, "rsh " + machine(2) + " -n /opt/cv/bin/cvctl start\n"},
        {{"-g", "version"},
         "",
         {"LANG=de_DE.UTF-8"},
         "master -V\nrsh " + machine(1) + " -n LANG=de_DE.UTF-8 " + pool.dir + "/master -V\nrsh " +
             machine(2) + " -n LANG=de_DE.UTF-8 " + pool.dir + "/master -V\n"},
        {{"-h", machine(1), "version"},
         "",
         {"LANG=x;reboot"},
         "rsh " + machine(1) + " -n LANG=C " + pool.dir + "/master -V\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        configure(c.core.empty() ? "" : "MASTER_COREDUMP_DIR = " + c.core + "\n");
        // The scripts append, so lines of the case before would otherwise be counted in this one.
        unlink(record.c_str());
        pool::CommandResult r = cvctl(c.args, "", c.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(recorded(), c.record);
    }
    // A word with a blank reaches the far side's shell as one word.
    configure("BIN = /opt/my bin\n");
    unlink(record.c_str());
    pool::CommandResult r = cvctl({"-h", machine(1), "start"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The quotes were put there by cvctl. Without them the far shell would split the path at the
    // blank and try to run /opt/my.
    EXPECT_EQ(recorded(), "rsh " + machine(1) + " -n '/opt/my bin/cvctl' start\n");
}

TEST_F(CvctlPool, AMissingRemoteShellOrMasterStopsEveryKeyword) {
    // Given after the working CV_RSH_COMMAND that configure writes, and expected to replace it.
    configure("CV_RSH_COMMAND = " + pool.dir + "/no-rsh\n");
    pool::FakeMaster master(pool.port("MASTER_STREAM_PORT"), machine(0).c_str());
    // stop needs no remote shell, yet it is refused as well: the programs are checked before the
    // keyword is carried out.
    for (const char *kw : {"stop", "start", "version"}) {
        SCOPED_TRACE(kw);
        pool::CommandResult r = cvctl({kw});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "cvctl: 2512-629 The configuration keyword CV_RSH_COMMAND is set to \"" + pool.dir +
                      "/no-rsh\".  However, \"" + pool.dir +
                      "/no-rsh\" is not found on the system.  Please verify that the full path name of the "
                      "executable is specified.\n");
    }
    configure("CV_RSH_COMMAND = rsh\n");
    EXPECT_NE(cvctl({"stop"}).out.find("2512-629"), std::string::npos) << "a relative path is refused";
    // configure starts from the working settings again, so the remote shell is valid here and the
    // message can only be about MASTER.
    configure("MASTER = master\n");
    EXPECT_EQ(cvctl({"stop"}).out, "cvctl: 2512-034 File master not found.\n");
    // The master was listening during all the runs, so an empty list means that stop was never
    // sent and not that nobody could receive it.
    EXPECT_TRUE(master.received().empty());
    EXPECT_EQ(recorded(), "");
}

TEST_F(CvctlPool, StartAndVersionRunTheRealMaster) {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs only as root";
    configure(pool::Pool::masterConfig() + "STARTER = " + std::string(CV_BINARY_DIR) +
              "/starter/Corv_starter\n");
    pool::CommandResult r = cvctl({"version"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Corv_master      "), std::string::npos) << r.out << r.err;

    // The negotiator's port is taken: the master started by cvctl says so
    // and ends, so nothing is left running.
    const int port = pool.port("NEGOTIATOR_STREAM_PORT");
    // The port must be taken before cvctl starts the master and stay taken until cvctl returns;
    // closed earlier, the master could get past this point and keep running.
    const int fd = pool::listen_on(port, INADDR_ANY);
    ASSERT_GE(fd, 0);
    r = cvctl({"start"});
    close(fd);
    // cvctl reports 0 although the master gave up.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("cvctl: Attempting to start Corvane on host " + machine(0) + "\n"), 0u) << r.out;
    // The two streams are joined because the text may come through either of them.
    EXPECT_NE(
        (r.out + r.err).find("Corv_negotiator, port " + std::to_string(port) + "\nCorvane not started.\n"),
        std::string::npos)
        << r.out << r.err;
}

}  // namespace
