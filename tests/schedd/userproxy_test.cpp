// The user proxy: the real cvuserproxy started by the job queue daemon's
// UserProxyProcess, as the job's owner (corvtest): its identity in /proc,
// refusals of root and unknown users, copies and deletions refused by the
// file permissions, two proxies joined by a socketpair as the transaction
// stream between two job queue daemons, and the re-parse of a job command
// file. A stand-in proxy (a shell script writing XDR records) gives the
// acknowledgement values.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../TestUser.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/multicluster/UserProxy.h"
#include "schedd/store/LmJob.h"

namespace {

class TestDaemon : public LmDaemon {
  public:
    TestDaemon() : LmDaemon(1) {}
};

// As in the daemon, the main thread hands its signals to the signal thread
// before any other thread starts.
void signal_thread() {
    static int once = Thread::register_signal_handler(SIGCHLD, &Process::handle);
    (void)once;
}

void wait_for_threads(int floor) {
    for (int i = 0; i < 500 && Thread::running_count() > floor; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A directory for the test, the configuration (BIN: the proxy's
// directory) and the job owner's files.
struct Fixture {
    testutil::TestUser u;
    std::string dir;
    int threads = 0;
    // BIN: a directory of root's with the build's cvuserproxy where the
    // owner reaches it (its second stage runs as the owner).
    Fixture() {
        signal_thread();
        threads = Thread::running_count();
        char t[] = "/tmp/cvuserproxy-test.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0755);
        const std::string bin = dir + "/bin";
        mkdir(bin.c_str(), 0755);
        if (u.ok) {
            const std::string why =
                testutil::place_for_users(std::string(CV_BINARY_DIR) + "/nodetools/cvuserproxy",
                                          bin + "/cvuserproxy", {{u.uid, u.gid}});
            if (!why.empty()) {
                u.ok = false;
                u.why = why;
            }
        }
        configure(bin);
    }
    void configure(const std::string &bin) {
        const std::string conf = dir + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\nBIN = " << bin << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\nsmall: type = class\n";
        chmod(conf.c_str(), 0644);
        chmod((dir + "/corv.admin").c_str(), 0644);
        setenv("CORV_CONFIG", conf.c_str(), 1);
        string why;
        EXPECT_EQ(CvConfigTree::read(conf.c_str(), &why), 0) << why.chars();
    }
    ~Fixture() {
        wait_for_threads(threads);
        unsetenv("CORV_CONFIG");
        if (system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
    // A directory of the owner's.
    std::string ownDir(const char *name) {
        const std::string d = dir + "/" + name;
        mkdir(d.c_str(), 0755);
        if (chown(d.c_str(), u.uid, u.gid) != 0) {
        }
        return d;
    }
    std::string rootDir(const char *name) {
        const std::string d = dir + "/" + name;
        mkdir(d.c_str(), 0755);
        return d;
    }
};

LmJob *owned_job(const std::string &owner, int steps = 1) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id("up.7");
    job->set_number(7);
    job->set_owner(owner.c_str());
    job->credential()->setUserName(owner.c_str());
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id(("up.7." + std::to_string(i)).c_str());
        Node *n = new Node();
        Task *t = new Task();
        t->set_task_type(Task::TASK_MASTER);
        t->set_executable("/spool/job000007.ickpt.0");
        t->set_arguments("daemon args");
        n->addTask(t);
        st->addNode(n);
        job->addStep(st);
    }
    return job;
}

Vector<string> names(const std::vector<std::string> &v) {
    Vector<string> out(0, 5);
    for (const std::string &s : v) out.insert(string(s.c_str()));
    return out;
}

// The Uid: and Gid: lines of a process.
std::vector<std::string> ids_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Uid:", 0) == 0 || l.rfind("Gid:", 0) == 0) out.push_back(l);
    return out;
}

TEST(UserProxyTest, TheProxyRunsAsTheOwnerInAllFourIds) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    std::unique_ptr<LmJob> job(owned_job(f.u.name));
    string err;
    UserProxyProcess *p = new UserProxyProcess(job.get(), nullptr, err, string("-d"));
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0) << err.chars();
    ASSERT_EQ(p->giveChildIdentity(), 0) << err.chars();
    // The proxy now waits for its list, as the owner.
    const std::string u = std::to_string(f.u.uid), g = std::to_string(f.u.gid);
    const std::vector<std::string> ids = ids_of(p->pid());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u) << ids[0];
    EXPECT_EQ(ids[1], "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g) << ids[1];
    p->childTermination();
    p->rel_ref("test");
}

// Who the proxy refuses, and what the daemon learns of it.
TEST(UserProxyTest, RootAndUnknownUsersAreRefusedWithTheReason) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    struct Case {
        std::string owner;
        const char *reason;
    } cases[] = {
        {"root", "is root; the proxy does not work as root"},
        {"nosuchuser-cvup", "is not known"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<LmJob> job(owned_job(c.owner));
        string err;
        UserProxyProcess *p = new UserProxyProcess(job.get(), nullptr, err, string("-d"));
        p->get_ref("test");
        Vector<string> list = names({f.dir + "/x"});
        EXPECT_EQ(p->deleteFiles(list), -2) << c.owner;
        EXPECT_NE(std::string(err.chars()).find("2539-887 The cvuserproxy child process cannot continue on"),
                  std::string::npos)
            << err.chars();
        EXPECT_NE(std::string(err.chars()).find(c.reason), std::string::npos) << err.chars();
        p->rel_ref("test");
    }
}

// Copies and deletions as the owner: what the owner may do happens, what
// the file permissions refuse is answered 2539-890 or 2539-894 with the
// reason, and the files stay.
TEST(UserProxyTest, CopiesAndDeletionsFollowTheOwnersPermissions) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    const std::string own = f.ownDir("own"), locked = f.rootDir("locked");
    const std::string src = own + "/in.dat", mine = own + "/mine.dat", rootOnly = locked + "/root-only";
    std::ofstream(src) << "input\n";
    if (chown(src.c_str(), f.u.uid, f.u.gid) != 0) {
    }
    std::ofstream(mine) << "x\n";
    if (chown(mine.c_str(), f.u.uid, f.u.gid) != 0) {
    }
    std::ofstream(rootOnly) << "keep\n";
    chmod(rootOnly.c_str(), 0600);
    struct Case {
        const char *what;
        bool copy;
        std::vector<std::string> from, to;
        int rc;
        const char *message;
        std::string stays;  // a file that must still be there
        std::string gone;   // a file that must be gone
    } cases[] = {
        {"copy", true, {src}, {own + "/out.dat"}, 0, nullptr, own + "/out.dat", ""},
        {"copy into a root directory",
         true,
         {src},
         {locked + "/out.dat"},
         -2,
         "2539-890 The cvuserproxy child process of the Schedd on",
         "",
         locked + "/out.dat"},
        {"copy of a root-only file",
         true,
         {rootOnly},
         {own + "/stolen"},
         -2,
         "unable to open input file",
         rootOnly,
         own + "/stolen"},
        {"delete", false, {mine}, {}, 0, nullptr, "", mine},
        {"delete of a root-only file",
         false,
         {rootOnly},
         {},
         -2,
         "2539-894 The cvuserproxy child process of the Schedd on",
         rootOnly,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<LmJob> job(owned_job(f.u.name));
        string err;
        UserProxyProcess *p = new UserProxyProcess(job.get(), nullptr, err, string(c.copy ? "-rw" : "-d"));
        p->get_ref("test");
        Vector<string> from = names(c.from), to = names(c.to);
        EXPECT_EQ(c.copy ? p->copyLocalFiles(from, to, 1) : p->deleteFiles(from), c.rc) << err.chars();
        if (c.message) {
            EXPECT_NE(std::string(err.chars()).find(c.message), std::string::npos) << err.chars();
        }
        if (!c.stays.empty()) {
            EXPECT_EQ(access(c.stays.c_str(), F_OK), 0) << c.stays;
        }
        if (!c.gone.empty()) {
            EXPECT_NE(access(c.gone.c_str(), F_OK), 0) << c.gone;
        }
        p->rel_ref("test");
    }
    EXPECT_EQ(read_file(own + "/out.dat"), "input\n");
    struct stat st;
    ASSERT_EQ(stat((own + "/out.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, f.u.uid);
    EXPECT_EQ(read_file(rootOnly), "keep\n");
}

// Two job queue daemons' proxies, the sender's ("-r") and the receiver's
// ("-w"), joined by a socketpair as the transaction stream: the files
// arrive whole, written as the receiving owner; a sender whose proxy
// cannot read the first file is not ready, which ends the receiver with -1
// and the sender with -2.
TEST(UserProxyTest, TwoProxiesMoveFilesOverTheTransactionStream) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    const std::string from = f.ownDir("from"), to = f.ownDir("to");
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    std::ofstream(from + "/one") << "first file\n";
    std::ofstream(from + "/two") << big;
    for (const char *n : {"/one", "/two"})
        if (chown((from + n).c_str(), f.u.uid, f.u.gid) != 0) {
        }
    struct Case {
        const char *what;
        std::vector<std::string> sent;
        int senderRc, receiverRc;
    } cases[] = {
        {"two files", {from + "/one", from + "/two"}, 0, 0},
        {"the first file missing", {from + "/missing", from + "/one"}, -2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        NetRecordStream sendSide(new FileDesc(sp[0]), true), recvSide(new FileDesc(sp[1]), true);
        sendSide.set_timeout(30000);
        recvSide.set_timeout(30000);
        std::unique_ptr<LmJob> sjob(owned_job(f.u.name)), rjob(owned_job(f.u.name));
        string serr, rerr;
        UserProxyProcess *sender = new UserProxyProcess(sjob.get(), &sendSide, serr, string("-r"));
        UserProxyProcess *receiver = new UserProxyProcess(rjob.get(), &recvSide, rerr, string("-w"));
        sender->get_ref("test");
        receiver->get_ref("test");
        Vector<string> out = names(c.sent), in = names({to + "/one", to + "/two"});
        int src = 99, rrc = 99;
        std::thread ts([&] { src = sender->sendFiles(out); });
        std::thread tr([&] { rrc = receiver->receiveFiles(in, 1); });
        ts.join();
        tr.join();
        EXPECT_EQ(src, c.senderRc) << serr.chars();
        EXPECT_EQ(rrc, c.receiverRc) << rerr.chars();
        sender->rel_ref("test");
        receiver->rel_ref("test");
        if (c.receiverRc == 0) {
            EXPECT_EQ(read_file(to + "/one"), "first file\n");
            EXPECT_EQ(read_file(to + "/two"), big);
            struct stat st;
            ASSERT_EQ(stat((to + "/two").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, f.u.uid);
            unlink((to + "/one").c_str());
            unlink((to + "/two").c_str());
        } else {
            EXPECT_NE(access((to + "/one").c_str(), F_OK), 0);
        }
    }
}

// The re-parse of a job's command file from the spool, as the owner: the
// job takes the parsed steps back with its own step ids and, in mode 140,
// its own programs; a parse error and another number of steps are refused
// with -3 and the reason.
TEST(UserProxyTest, TheJobCommandFileIsParsedAgainAsTheOwner) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    const std::string spool = f.rootDir("spool"), iwd = f.ownDir("iwd");
    TestDaemon d;
    d.setSpoolDirectory(string(spool.c_str()));
    struct Case {
        const char *what;
        std::string jcf;
        int rc;
        const char *message;
    } cases[] = {
        {"one step", "# @ executable = /bin/echo\n# @ arguments = parsed\n# @ class = small\n# @ queue\n", 0,
         nullptr},
        {"a blocked parallel step",
         "# @ executable = /bin/echo\n# @ class = small\n# @ job_type = parallel\n# @ total_tasks = 4\n"
         "# @ blocking = 2\n# @ queue\n",
         0, nullptr},
        {"a parse error", "# @ class = nosuchclass\n# @ queue\n", -3, "nosuchclass"},
        {"two steps for one", "# @ queue\n# @ queue\n", -3, "2539-878 The Schedd on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(spool + "/job000007.jcf") << c.jcf;
        std::unique_ptr<LmJob> job(owned_job(f.u.name));
        UiLink<Step> *sc = nullptr;
        static_cast<LmStep *>(job->getFirstStep(sc))->stepVars()->_iwd = iwd.c_str();
        NetRecordStream none;
        string err;
        UserProxyProcess *p = nullptr;
        EXPECT_EQ(job->startUserProxy(none, err, &p, string("-rw")), c.rc) << err.chars();
        ASSERT_NE(p, nullptr);
        if (c.message) {
            EXPECT_NE(std::string(err.chars()).find(c.message), std::string::npos) << err.chars();
        }
        if (c.rc == 0) {
            ASSERT_EQ(job->stepCount(), 1);
            sc = nullptr;
            LmStep *st = static_cast<LmStep *>(job->getFirstStep(sc));
            EXPECT_EQ(std::string(st->id().chars()), "up.7.0");
            EXPECT_EQ(std::string(st->stepVars()->_step_class.chars()), "small");
            // What the file says of the step's tasks is the parsed file's.
            EXPECT_EQ(st->stepVars()->_blocking, c.jcf.find("blocking = 2") != std::string::npos ? 2 : 0);
            UiLink<Node> *nc = nullptr;
            Node *n = st->getFirstNode(nc);
            ASSERT_NE(n, nullptr);
            UiLink<Task> *tc = nullptr;
            Task *t = n->getFirstTask(tc);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(std::string(t->executable().chars()), "/spool/job000007.ickpt.0");
            EXPECT_EQ(std::string(t->arguments().chars()), "daemon args");
        }
        p->rel_ref("test");
    }
}

// A stand-in proxy that answers the identity with 1 and the list with the
// acknowledgement of `ack` (0 with the message "nope"), and writes `note`
// to its standard error.
std::string stand_in(const std::string &dir, int ack, const std::string &note = "") {
    const std::string bin = dir + "/bin" + std::to_string(ack + 1);
    mkdir(bin.c_str(), 0755);
    const std::string p = bin + "/cvuserproxy";
    std::string rec;
    if (ack == 0)
        rec = "\\200\\000\\000\\014\\000\\000\\000\\000\\000\\000\\000\\004nope";
    else if (ack == 1)
        rec = "\\200\\000\\000\\004\\000\\000\\000\\001";
    else
        rec = "\\200\\000\\000\\004\\377\\377\\377\\377";
    std::ofstream(p) << "#!/bin/sh\n"
                     << (note.empty() ? "" : "echo '" + note + "' >&2\n")
                     << "printf '\\200\\000\\000\\004\\000\\000\\000\\001" << rec << "'\nexec sleep 5\n";
    chmod(p.c_str(), 0755);
    return bin;
}

TEST(UserProxyTest, AcknowledgementsOneMinusOneAndZero) {
    Fixture f;
    struct Case {
        int ack, rc;
        const char *message;
        std::string note;  // what the proxy writes to its standard error
    } cases[] = {
        {1, 0, nullptr, ""},
        {-1, -1, nullptr, ""},
        {0, -2, "2539-894 The cvuserproxy child process of the Schedd on", ""},
        // A run that went well: what the proxy wrote (the parser's notes)
        // is kept for the submitter.
        {1, 0, nullptr, "a note of the parse"},
    };
    for (const Case &c : cases) {
        f.configure(stand_in(f.dir, c.ack, c.note));
        std::unique_ptr<LmJob> job(owned_job("someone"));
        string err;
        UserProxyProcess *p = new UserProxyProcess(job.get(), nullptr, err, string("-d"));
        p->get_ref("test");
        ASSERT_EQ(p->spawnChild(), 0) << err.chars();
        ASSERT_EQ(p->giveChildIdentity(), 0) << err.chars();
        EXPECT_EQ(p->receiveAck("delete"), c.rc) << c.ack;
        EXPECT_STREQ(p->message().chars(), "");
        p->childTermination();
        EXPECT_EQ(std::string(p->message().chars()), c.note.empty() ? "" : c.note + "\n");
        if (c.message) {
            EXPECT_NE(std::string(err.chars()).find(c.message), std::string::npos) << err.chars();
            EXPECT_NE(std::string(err.chars()).find("nope"), std::string::npos) << err.chars();
        }
        p->rel_ref("test");
    }
}

// The job's cluster file operations by its copy marks (0x2 input copies,
// 0x4 output copies): what each one copies or deletes as the owner, and
// the marks it leaves. Entries are "local path,remote path"; an entry
// whose two paths are equal needs no copy, and its file is deleted only
// for a job of another cluster (there the remote path is the copy).
TEST(UserProxyTest, TheJobsFileOperationsByItsCopyMarks) {
    Fixture f;
    if (!f.u.ok) GTEST_SKIP() << f.u.why;
    enum Op { COPY_IN, COPY_OUT, DELETE };
    struct Case {
        const char *what;
        Op op;
        bool other_cluster;
        std::vector<std::string> in, out;  // file names of the entries ("a>b": local a, remote b)
        int64_t marks_before, marks_after;
        std::vector<std::string> made, gone, stay;
    } cases[] = {
        {"input copied here, the entry with equal paths left",
         COPY_IN,
         false,
         {"a>b", "c>c"},
         {},
         0,
         0x2,
         {"b"},
         {},
         {"a", "c"}},
        {"no input files: nothing marked", COPY_IN, false, {}, {"a>b"}, 0, 0, {}, {}, {"a", "b"}},
        {"output copied home here", COPY_OUT, false, {}, {"a>b"}, 0, 0x4, {"a"}, {}, {"b"}},
        {"no output files: nothing marked", COPY_OUT, false, {"a>b"}, {}, 0x2, 0x2, {}, {}, {"a", "b"}},
        {"input copies of a local job deleted, equal paths kept",
         DELETE,
         false,
         {"a>b", "c>c"},
         {},
         0x2,
         0,
         {},
         {"b"},
         {"a", "c"}},
        {"a job of another cluster: every remote path deleted",
         DELETE,
         true,
         {"c>c"},
         {"a>b"},
         0x6,
         0,
         {},
         {"c", "b"},
         {"a"}},
        {"only the marked list's copies go",
         DELETE,
         false,
         {"a>b"},
         {"c>d"},
         0x4,
         0,
         {},
         {"d"},
         {"a", "b", "c"}},
        {"nothing marked: nothing deleted",
         DELETE,
         true,
         {"a>b"},
         {"c>d"},
         0,
         0,
         {},
         {},
         {"a", "b", "c", "d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string own = f.ownDir("files");
        if (system(("rm -f " + own + "/*").c_str()) != 0) {
        }
        // Every file the row names exists first, except those it must make.
        auto path = [&](const std::string &n) { return own + "/" + n; };
        auto entries = [&](const std::vector<std::string> &v, Vector<string> &list) {
            for (const std::string &e : v) {
                const size_t gt = e.find('>');
                for (const std::string &n : {e.substr(0, gt), e.substr(gt + 1)}) {
                    if (std::find(c.made.begin(), c.made.end(), n) != c.made.end()) continue;
                    std::ofstream(path(n)) << n << "\n";
                    if (chown(path(n).c_str(), f.u.uid, f.u.gid) != 0) {
                    }
                }
                list.insert(string((path(e.substr(0, gt)) + "," + path(e.substr(gt + 1))).c_str()));
            }
        };
        std::unique_ptr<LmJob> job(owned_job(f.u.name));
        entries(c.in, job->clusterInputFiles());
        entries(c.out, job->clusterOutputFiles());
        if (c.other_cluster) {
            ClusterInfo *ci = new ClusterInfo();
            ci->_submitting_cluster = "elsewhere";
            job->setClusterInfo(ci);
        }
        job->clusterFileFlags = c.marks_before;
        string err;
        const int rc = c.op == COPY_IN    ? job->copyLocalClusterInputFiles(nullptr, err)
                       : c.op == COPY_OUT ? job->copyLocalClusterOutputFiles(err)
                                          : job->deleteClusterFiles(err);
        EXPECT_EQ(rc, 0) << err.chars();
        EXPECT_EQ(job->clusterFileFlags & 0x6, c.marks_after);
        for (const std::string &n : c.made) {
            EXPECT_EQ(access(path(n).c_str(), F_OK), 0) << n;
            struct stat st;
            if (stat(path(n).c_str(), &st) == 0) {
                EXPECT_EQ(st.st_uid, f.u.uid) << n;
            }
        }
        for (const std::string &n : c.gone) {
            EXPECT_NE(access(path(n).c_str(), F_OK), 0) << n;
        }
        for (const std::string &n : c.stay) {
            EXPECT_EQ(access(path(n).c_str(), F_OK), 0) << n;
        }
    }
}

}  // namespace
