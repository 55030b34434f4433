// cvuserproxy: its command line (option bits and usage errors), and the
// real program started as the job queue daemon starts it (root, "-i" and
// the options, its standard input and output two XDR record streams),
// driven record by record from here as the daemon would: the identity it
// runs with, its refusals, each file operation with its records, files and
// exit status, the parse of a job command file, SIGTERM. And the account
// validation exit cvacctval.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../TestUser.h"
#include "common/Vector.h"
#include "cvapi/base/CvError.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/PipedNetFile.h"
#include "nodetools/UserProxyOptions.h"

namespace {

const std::string kBuildBin = std::string(CV_BINARY_DIR) + "/nodetools";

// ---- the command line ------------------------------------------------------------

struct Scan {
    std::vector<std::string> args;  // after the program name
    int result;
    int flags;
};

int scan(const std::vector<std::string> &args, UserProxyOptions &o) {
    std::vector<char *> argv{const_cast<char *>("cvuserproxy")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return scan_user_proxy_options(int(argv.size()) - 1, argv.data(), o);
}

TEST(UserProxyOptionsTest, ArgumentVectorsGiveOptionBitsOrAUsageError) {
    const int OK = UserProxyOptions::SCAN_OK, USAGE = UserProxyOptions::SCAN_USAGE;
    const int R = UP_COPY_FILE_READ, W = UP_COPY_FILE_WRITE, D = UP_DELETE_FILES, I = UP_BECOME_USER,
              F = UP_RUNNING_AS_USER, P = UP_PARSE_JCF;
    const std::string parse = "-p /home/u 12 hostA 3 /bin/exe 140";
    const Scan cases[] = {
        {{"-i", "-r"}, OK, I | R},
        {{"-i", "-w"}, OK, I | W},
        {{"-i", "-rw"}, OK, I | R | W},
        {{"-i", "-d"}, OK, I | D},
        {{"-i", ""}, OK, I},
        {{"-f", "-rw"}, OK, F | R | W},
        {{"-i", "word", "-d"}, OK, I | D},  // words without "-" are passed over
        {{"-i", parse}, OK, I | P},
        {{"-i", parse + " -w"}, OK, I | P | W},
        {{"-i", parse + " -rw"}, OK, I | P | R | W},
        {{"-i", parse + " -d"}, OK, I | P},  // a mode word that sets nothing
        {{"-i", parse + " -r"}, OK, I | P},
        {{"-w", "-rw"}, OK, R | W},  // -rw is only refused beside -d
        // usage errors: nothing, conflicts, unknown letters, bad -r words
        {{}, USAGE, 0},
        {{"-i", "-f"}, USAGE, 0},
        {{"-f", "-i"}, USAGE, 0},
        {{"-d", "-w"}, USAGE, 0},
        {{"-d", "-r"}, USAGE, 0},
        {{"-w", "-d"}, USAGE, 0},
        {{"-r", "-d"}, USAGE, 0},
        {{"-w", "-r"}, USAGE, 0},
        {{"-r", "-w"}, USAGE, 0},
        {{"-rw", "-d"}, USAGE, 0},
        {{"-d", "-rw"}, USAGE, 0},
        {{"-rw", "-w"}, USAGE, 0},
        {{"-d", parse}, USAGE, 0},
        {{"-r", parse}, USAGE, 0},
        {{"-i", parse, "-d"}, USAGE, 0},
        {{"-i", "-rx"}, USAGE, 0},
        {{"-i", "-rww"}, USAGE, 0},
        {{"-i", "-x"}, USAGE, 0},
        {{"-i", "-"}, USAGE, 0},
        {{"-i", "-dd"}, USAGE, 0},
    };
    for (const Scan &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        UserProxyOptions o;
        EXPECT_EQ(scan(c.args, o), c.result) << shown;
        if (c.result == OK) {
            EXPECT_EQ(o.flags, c.flags) << shown;
        }
    }
}

TEST(UserProxyOptionsTest, TheParseRequestsWordsAreReadWholeOrRefused) {
    UserProxyOptions o;
    ASSERT_EQ(scan({"-i", "-p /home/u 12 hostA 3 /bin/exe 100 -rw"}, o), UserProxyOptions::SCAN_OK);
    EXPECT_EQ(o.submitCwd, "/home/u");
    EXPECT_EQ(o.jobId, 12);
    EXPECT_EQ(o.scheddHost, "hostA");
    EXPECT_EQ(o.stepCount, 3);
    EXPECT_EQ(o.executableName, "/bin/exe");
    EXPECT_EQ(o.routeVersion, 100);
    // The second stage gets the same request back.
    EXPECT_EQ(user_proxy_stage_options(o), "-p /home/u 12 hostA 3 /bin/exe 100 -rw");
    const std::string longWord(1024, 'd'), fits(1023, 'd');
    ASSERT_EQ(scan({"-i", "-p /" + fits.substr(1) + " 1 h 1 e 140"}, o), UserProxyOptions::SCAN_OK);
    const char *refused[] = {
        "-p /home/u 12 hostA 3 /bin/exe",           // no route version
        "-p /home/u 12x hostA 3 /bin/exe 140",      // a job number that is no number
        "-p /home/u 12 hostA three /bin/exe 140",   // nor a step count
        "-p /home/u 12 hostA 3 /bin/exe 120",       // a route version other than 100 or 140
        "-p /home/u  12 hostA 3 /bin/exe 140",      // an empty word
        "-p /home/u 12 hostA 3 /bin/exe 140 -w x",  // a word too many
        "-p /home/u 99999999999 hostA 3 /bin/exe 140",
    };
    for (const char *r : refused) EXPECT_EQ(scan({"-i", r}, o), UserProxyOptions::SCAN_USAGE) << r;
    EXPECT_EQ(scan({"-i", "-p /" + longWord + " 1 h 1 e 140"}, o), UserProxyOptions::SCAN_USAGE);
    // The route contexts of the two versions.
    EXPECT_EQ(user_proxy_route_context(100), 0x82000064u);
    EXPECT_EQ(user_proxy_route_context(140), 0x8200008Cu);
}

// ---- running a program -------------------------------------------------------------

struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

Ran run(const std::string &program, const std::vector<std::string> &args) {
    int out[2], err[2];
    Ran r;
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = status_of(st);
    return r;
}

TEST(UserProxyProgramTest, VersionAndUsage) {
    const std::string proxy = kBuildBin + "/cvuserproxy";
    Ran v = run(proxy, {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("cvuserproxy ", 0), 0u) << v.out;
    EXPECT_EQ(v.out.substr(v.out.size() - 5), " 194\n") << v.out;
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
    const std::string usage =
        "Usage: cvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n"
        "This binary should only ever be invoked by the Corv_schedd daemon.\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"-i", "-f"}, {"-i", "-w", "-r"}, {"-i", "-rx"}}) {
        Ran u = run(proxy, args);
        EXPECT_EQ(u.status, 2);
        EXPECT_EQ(u.err, usage);
        EXPECT_EQ(u.out, "");
    }
}

TEST(AccountValidationTest, ExactMatchAmongTheValidAccounts) {
    const std::string exit_ = kBuildBin + "/cvacctval";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"u", "g", "acct2", "acct1", "acct2"}, 0},
        {{"u", "g", "acct1", "acct1"}, 0},
        {{"u", "g", "ACCT2", "acct2"}, 255},
        {{"u", "g", "acct"}, 255},  // no valid account at all
        {{"u", "g", "acct", "acct2"}, 255},
        {{"u", "g", "-v", "acct1"}, 255},  // "-v" is an account like any other here
        {{"u", "g", "acct1", "-v"}, 255},
        {{"u", "g", "-v", "-v"}, 0},
        {{}, 255},
    };
    for (const Case &c : cases) {
        Ran r = run(exit_, c.args);
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    Ran v = run(exit_, {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("cvacctval ", 0), 0u) << v.out;
    EXPECT_EQ(v.out.substr(v.out.size() - 5), " 194\n") << v.out;
}

// ---- the proxy driven as the daemon drives it -----------------------------------------

std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &p, const std::string &text, uid_t uid, gid_t gid, mode_t mode) {
    std::ofstream(p) << text;
    if (chown(p.c_str(), uid, gid) != 0) {
    }
    chmod(p.c_str(), mode);
}

// The configuration and a BIN directory that root owns, with the build's
// cvuserproxy placed where the owner reaches it.
struct ProxyEnv {
    testutil::TestUser u;
    std::string dir, bin, conf, why;
    ProxyEnv() {
        // A proxy that has ended shows as a failed write here.
        signal(SIGPIPE, SIG_IGN);
        char t[] = "/tmp/cvup-test.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0755);
        bin = dir + "/bin";
        mkdir(bin.c_str(), 0755);
        if (u.ok)
            why =
                testutil::place_for_users(kBuildBin + "/cvuserproxy", bin + "/cvuserproxy", {{u.uid, u.gid}});
        conf = dir + "/corv.conf";
        std::ofstream(conf) << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\nBIN = " << bin << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\n"
               "default: type = machine\nsmall: type = class\n";
        chmod(conf.c_str(), 0644);
        chmod((dir + "/corv.admin").c_str(), 0644);
    }
    ~ProxyEnv() {
        if (system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
    bool usable() const { return u.ok && why.empty(); }
    std::string skipReason() const { return u.ok ? why : u.why; }
    // A directory of the owner's.
    std::string ownDir(const std::string &name) {
        const std::string d = dir + "/" + name;
        mkdir(d.c_str(), 0755);
        if (chown(d.c_str(), u.uid, u.gid) != 0) {
        }
        return d;
    }
};

// One cvuserproxy, started as the daemon starts it; the test is the
// daemon's end of both streams.
struct Proxy {
    pid_t pid = -1;
    std::unique_ptr<NetRecordStream> to, from;
    int errFd = -1;
    int status = -1;

    Proxy(const ProxyEnv &env, const std::string &options, const std::string &program = "") {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        const std::string path = program.empty() ? env.bin + "/cvuserproxy" : program;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            setenv("CORV_CONFIG", env.conf.c_str(), 1);
            char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("-i"),
                            const_cast<char *>(options.c_str()), nullptr};
            execv(path.c_str(), argv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        errFd = err[0];
        to.reset(new NetRecordStream(new FileDesc(in[1]), true, 4096, 4096));
        from.reset(new NetRecordStream(new FileDesc(out[0]), true, 4096, 4096));
        to->set_peer_version(194);
        from->set_peer_version(194);
        to->set_timeout(60000);
        from->set_timeout(60000);
    }
    ~Proxy() {
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (errFd >= 0) close(errFd);
    }
    bool sendElement(Element *e) {
        to->encode();
        return Element::route_encode(*to, e) && to->endofrecord(true);
    }
    bool sendCredential(const std::string &user, uid_t uid, gid_t gid) {
        Credential c;
        c.setUserName(user.c_str());
        c.setUid(uid);
        c.setGid(gid);
        return sendElement(&c);
    }
    // One int at the start of a record (and the text after a 0 when
    // `withText`).
    int readInt(std::string *text = nullptr) {
        int v = -99;
        from->decode();
        if (!from->skiprecord() || !from->route(v)) return -99;
        if (text && v == 0) {
            string t;
            if (!from->route(t)) return -98;
            *text = t.chars();
        }
        return v;
    }
    bool sendInt(int v) {
        to->encode();
        return to->route(v) && to->endofrecord(true);
    }
    bool sendLists(std::vector<std::vector<std::string>> lists) {
        to->encode();
        for (auto &l : lists) {
            Vector<string> v(0, 5);
            for (const std::string &s : l) v.insert(string(s.c_str()));
            if (!to->route(v)) return false;
        }
        return to->endofrecord(true);
    }
    // Sends the file at `path` (read as root) through the piped transfer.
    bool sendFile(const std::string &path) {
        FileDesc *f = FileDesc::open(path.c_str(), O_RDONLY);
        if (!f) return false;
        PipedNetFile t(path.c_str(), f, nullptr, from.get(), to.get());
        bool ok = true;
        try {
            t.sendFile();
        } catch (CvError *e) {
            delete e;
            ok = false;
        }
        delete f;
        return ok;
    }
    // Receives one file's contents.
    bool receiveFile(std::string &contents, const std::string &scratch) {
        FileDesc *f = FileDesc::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (!f) return false;
        PipedNetFile t(scratch.c_str(), f, nullptr, from.get(), to.get());
        bool ok = true;
        try {
            from->decode();
            if (!from->skiprecord()) throw new CvError(D_ALWAYS, 1, nullptr, "no record");
            t.receiveFile();
        } catch (CvError *e) {
            delete e;
            ok = false;
        }
        delete f;
        contents = read_file(scratch);
        unlink(scratch.c_str());
        return ok;
    }
    int wait() {
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid) status = status_of(st);
        return status;
    }
    std::string errText() {
        std::string s = drain(errFd);
        errFd = -1;
        return s;
    }
};

#define NEED_PROXY(env) \
    if (!(env).usable()) GTEST_SKIP() << (env).skipReason()

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The lines of /proc/<pid>/status that name ids.
std::vector<std::string> id_lines(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Uid:", 0) == 0 || l.rfind("Gid:", 0) == 0 || l.rfind("Groups:", 0) == 0)
            out.push_back(l);
    return out;
}

TEST(UserProxyRunTest, TheSecondStageRunsAsTheOwnerInEveryIdAndGroup) {
    ProxyEnv env;
    NEED_PROXY(env);
    Proxy p(env, "-d");
    ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
    ASSERT_EQ(p.readInt(), 1) << p.errText();
    // Ready: the second stage waits for its list now.
    const std::string u = std::to_string(env.u.uid), g = std::to_string(env.u.gid);
    const std::vector<std::string> ids = id_lines(p.pid);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(ids[1], "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
    // The owner's groups (its own and corvtestgrp), none of root's.
    std::istringstream groups(ids[2].substr(strlen("Groups:")));
    std::vector<std::string> gids;
    for (std::string g1; groups >> g1;) gids.push_back(g1);
    std::sort(gids.begin(), gids.end());
    std::vector<std::string> want{g, std::to_string(env.u.extra_gid)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gids, want) << ids[2];
    // The second stage, in the owner's environment.
    std::ifstream cmd("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    EXPECT_EQ(argv, env.bin + "/cvuserproxy" + std::string(1, '\0') + "-f" + std::string(1, '\0') + "-d" +
                        std::string(1, '\0'));
    std::ifstream envf("/proc/" + std::to_string(p.pid) + "/environ");
    std::string environ((std::istreambuf_iterator<char>(envf)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(environ, std::string(1, '\0') + "USER=" + env.u.name + std::string(1, '\0')) ||
                environ.rfind("USER=" + env.u.name + std::string(1, '\0'), 0) == 0)
        << environ;
    EXPECT_TRUE(has(environ, "HOME=" + env.u.home));
    EXPECT_TRUE(has(environ, "LOGNAME=" + env.u.name));
    EXPECT_TRUE(has(environ, "PATH="));
    EXPECT_TRUE(has(environ, "CORV_CONFIG=" + env.conf));
    EXPECT_FALSE(has(environ, "USRENVIRON:"));
    // SIGTERM ends it with 15.
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 15);
}

// What the first stage refuses: the daemon reads int 0 and the reason, and
// the proxy ends with 1 without running its second stage.
TEST(UserProxyRunTest, TheFirstStageRefusesWithNotReadyAndTheReason) {
    ProxyEnv env;
    NEED_PROXY(env);
    // A BIN directory others may write to, and one holding no program.
    const std::string loose = env.dir + "/loose", empty = env.dir + "/empty";
    mkdir(loose.c_str(), 0777);
    chmod(loose.c_str(), 0777);
    mkdir(empty.c_str(), 0755);
    ASSERT_EQ(testutil::place_for_users(kBuildBin + "/cvuserproxy", loose + "/cvuserproxy",
                                        {{env.u.uid, env.u.gid}}),
              "");
    struct Case {
        const char *what;
        std::string user;
        uid_t uid;
        std::string bin;
        const char *message;
    } cases[] = {
        {"root", "root", 0, env.bin, "2539-871 Cannot set the uid for the specified user on"},
        {"root's name with the owner's uid", "root", env.u.uid, env.bin, "the proxy does not work as root"},
        {"an unknown user", "nosuchuser-cvup", 4321, env.bin, "is not known"},
        {"not a credential", "", 0, env.bin, "2539-870 Cannot read the user credentials from the Schedd."},
        {"a BIN others may write", env.u.name, env.u.uid, loose, "2539-875 The exec of"},
        {"no program", env.u.name, env.u.uid, empty, "2539-875 The exec of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(env.conf) << "ADMIN_FILE = corv.admin\nLOG = " << env.dir << "\nBIN = " << c.bin
                                << "\n";
        const std::string target = env.ownDir("target") + "/keep";
        write_file(target, "x", env.u.uid, env.u.gid, 0644);
        Proxy p(env, "-d", env.bin + "/cvuserproxy");
        if (c.user.empty()) {
            Element *e = Element::allocate_string("not a credential");
            ASSERT_TRUE(p.sendElement(e));
            Element::free_decoded(e);
        } else {
            ASSERT_TRUE(p.sendCredential(c.user, c.uid, env.u.gid));
        }
        std::string why;
        EXPECT_EQ(p.readInt(&why), 0);
        EXPECT_TRUE(has(why, c.message)) << why;
        EXPECT_TRUE(has(why, "cvuserproxy: ")) << why;
        p.sendLists({{target}});
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(access(target.c_str(), F_OK), 0);
    }
}

// A BIN inside a directory the owner cannot pass (a private build tree):
// the program is opened while the proxy is still root, so the second stage
// runs all the same.
TEST(UserProxyRunTest, TheSecondStageRunsFromABinTheOwnerCannotReach) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string hidden = env.dir + "/private", bin = hidden + "/bin";
    mkdir(hidden.c_str(), 0700);
    mkdir(bin.c_str(), 0755);
    ASSERT_EQ(run("/bin/cp", {kBuildBin + "/cvuserproxy", bin + "/cvuserproxy"}).status, 0);
    chmod((bin + "/cvuserproxy").c_str(), 0755);
    ASSERT_FALSE(testutil::user_reaches(bin + "/cvuserproxy", env.u.uid, env.u.gid));
    std::ofstream(env.conf) << "ADMIN_FILE = corv.admin\nLOG = " << env.dir << "\nBIN = " << bin << "\n";
    Proxy p(env, "-d");
    ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
    ASSERT_EQ(p.readInt(), 1) << p.errText();
    ASSERT_TRUE(p.sendLists({{}}));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
}

// Deletions: every name is tried; one that cannot go is reported with
// 2539-865 and exit 16.
TEST(UserProxyRunTest, DeleteAcknowledgesAndExits) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string own = env.ownDir("own");
    struct Case {
        const char *what;
        std::vector<std::string> names;
        int ack, status;
        int gone;  // how many of own/a and own/b are gone
    } cases[] = {
        {"two files", {own + "/a", own + "/b"}, 1, 0, 2},
        {"a bad name between them", {own + "/a", own + "/nosuch", own + "/b"}, 0, 16, 2},
        {"nothing", {}, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(own + "/a", "a", env.u.uid, env.u.gid, 0644);
        write_file(own + "/b", "b", env.u.uid, env.u.gid, 0644);
        Proxy p(env, "-d");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({c.names}));
        std::string why;
        EXPECT_EQ(p.readInt(&why), c.ack);
        if (c.ack == 0) {
            EXPECT_TRUE(has(why, "2539-865 The unlink of file " + own + "/nosuch failed, errno=2 [")) << why;
        }
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_EQ(int(access((own + "/a").c_str(), F_OK) != 0) + int(access((own + "/b").c_str(), F_OK) != 0),
                  c.gone);
    }
}

// A list record that cannot be read (a count no list has) is answered 0
// with 2539-863 and exit 8; a daemon that stopped reading before the ready
// flag ends the proxy with 4.
TEST(UserProxyRunTest, UnreadableListsAndAnUnsentReadyFlag) {
    ProxyEnv env;
    NEED_PROXY(env);
    {
        Proxy p(env, "-d");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        p.to->encode();
        int count = 0x7FFFFFFF, increment = 5;
        ASSERT_TRUE(p.to->route(count) && p.to->route(increment) && p.to->endofrecord(true));
        std::string why;
        EXPECT_EQ(p.readInt(&why), 0);
        EXPECT_EQ(why, "cvuserproxy: 2539-863 Cannot read vector of filenames from the Schedd.\n");
        EXPECT_EQ(p.wait(), 8);
    }
    {
        Proxy p(env, "-d");
        p.from.reset();  // nobody reads the proxy any more
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        EXPECT_EQ(p.wait(), 4);
    }
}

// Receiving (-w): a file arrives whole, belongs to the owner, and no
// temporary stays beside it; a destination directory the owner may not
// write gives ready 0, the file's acknowledgement 1 and the final 0 with
// 2539-866, exit 14.
TEST(UserProxyRunTest, ReceivedFilesAreTheOwnersAndAnUncreatableTemporaryIsReported) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string own = env.ownDir("own"), locked = env.dir + "/locked";
    mkdir(locked.c_str(), 0755);
    const std::string src1 = env.dir + "/src1", src2 = env.dir + "/src2";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 13) big[i] = char('a' + i % 26);
    write_file(src1, "first\n", 0, 0, 0600);
    write_file(src2, big, 0, 0, 0600);
    {
        Proxy p(env, "-w");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{own + "/one", own + "/two"}}));
        for (const std::string &src : {src1, src2}) {
            ASSERT_EQ(p.readInt(), 1) << src;
            ASSERT_TRUE(p.sendFile(src));
            EXPECT_EQ(p.readInt(), 1);
        }
        EXPECT_EQ(p.readInt(), 1);
        EXPECT_EQ(p.wait(), 0) << p.errText();
        EXPECT_EQ(read_file(own + "/one"), "first\n");
        EXPECT_EQ(read_file(own + "/two"), big);
        struct stat st;
        ASSERT_EQ(stat((own + "/two").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, env.u.uid);
        EXPECT_EQ(st.st_gid, env.u.gid);
        Ran ls = run("/bin/ls", {"-A", own});
        EXPECT_EQ(ls.out, "one\ntwo\n");
    }
    {
        // SIGTERM while the file is awaited: exit 15, its temporary goes.
        Proxy p(env, "-w");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{own + "/three"}}));
        ASSERT_EQ(p.readInt(), 1);
        EXPECT_TRUE(has(run("/bin/ls", {"-A", own}).out, std::to_string(p.pid) + "."));  // the temporary
        kill(p.pid, SIGTERM);
        EXPECT_EQ(p.wait(), 15);
        EXPECT_EQ(run("/bin/ls", {"-A", own}).out, "one\ntwo\n");
    }
    {
        // A destination that is a directory: the rename fails, the file is
        // answered 0 with the reason and its temporary goes.
        const std::string dirAsFile = own + "/adir";
        mkdir(dirAsFile.c_str(), 0755);
        if (chown(dirAsFile.c_str(), env.u.uid, env.u.gid) != 0) {
        }
        Proxy p(env, "-w");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{dirAsFile, own + "/never"}}));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendFile(src1));
        std::string why;
        EXPECT_EQ(p.readInt(&why), 0);
        EXPECT_TRUE(has(why, " to " + dirAsFile + ". errno = 21. (Is a directory).\n")) << why;
        EXPECT_EQ(p.readInt(&why), 0);  // the final acknowledgement
        EXPECT_EQ(p.wait(), 14);
        Ran ls = run("/bin/ls", {"-A", own});
        EXPECT_EQ(ls.out, "adir\none\ntwo\n");
    }
    {
        Proxy p(env, "-w");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{locked + "/out"}}));
        EXPECT_EQ(p.readInt(), 0);  // not ready for the file
        EXPECT_EQ(p.readInt(), 1);  // the file's acknowledgement
        std::string why;
        EXPECT_EQ(p.readInt(&why), 0);
        EXPECT_TRUE(has(why, "cvuserproxy: 2539-866 Cannot open output file " + locked + "/")) << why;
        EXPECT_TRUE(has(why, "(temporary for " + locked + "/out), errno = 13")) << why;
        EXPECT_EQ(p.wait(), 14);
        EXPECT_NE(access((locked + "/out").c_str(), F_OK), 0);
    }
}

// Sending (-r): the owner's files go out; one the owner may not read gives
// ready 0 and the final 0 with 2539-868, exit 12.
TEST(UserProxyRunTest, SentFilesAreReadAsTheOwner) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string own = env.ownDir("own");
    write_file(own + "/mine", "mine\n", env.u.uid, env.u.gid, 0600);
    write_file(env.dir + "/rootonly", "secret\n", 0, 0, 0600);
    {
        Proxy p(env, "-r");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{own + "/mine"}}));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendInt(1));  // the receiver takes it
        std::string got;
        EXPECT_TRUE(p.receiveFile(got, env.dir + "/got"));
        EXPECT_EQ(got, "mine\n");
        EXPECT_EQ(p.readInt(), 1);
        EXPECT_EQ(p.wait(), 0);
    }
    {
        Proxy p(env, "-r");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({{env.dir + "/rootonly", own + "/mine"}}));
        EXPECT_EQ(p.readInt(), 0);
        std::string why;
        EXPECT_EQ(p.readInt(&why), 0);
        EXPECT_TRUE(has(why, "cvuserproxy: 2539-868 Cannot open the input file " + env.dir +
                                 "/rootonly, errno = 13 (Permission denied).\n"))
            << why;
        EXPECT_FALSE(has(why, "secret"));
        EXPECT_EQ(p.wait(), 12);
    }
}

// Local copies (-rw): lists of different lengths copy nothing (2539-864,
// exit 10); a failed pair removes the copies up to it and keeps the later
// ones; a copy keeps the permission and set-user-id bits.
TEST(UserProxyRunTest, LocalCopiesRollBackToTheLastFailedPair) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string own = env.ownDir("own"), out = env.ownDir("out");
    write_file(own + "/s1", "one\n", env.u.uid, env.u.gid, 0644);
    write_file(own + "/s3", "three\n", env.u.uid, env.u.gid, 0644);
    write_file(own + "/prog", "#!/bin/sh\n", env.u.uid, env.u.gid, 04755);
    write_file(own + "/same", "same\n", env.u.uid, env.u.gid, 0644);
    struct Case {
        const char *what;
        std::vector<std::string> from, to;
        int ack, status;
        std::vector<std::string> present, absent;
        const char *message;
    } cases[] = {
        {"lists of different lengths",
         {own + "/s1", own + "/s3"},
         {out + "/d1"},
         0,
         10,
         {},
         {out + "/d1"},
         "2539-864 The number of source files 2 does not match the number of destination files 1.\n"},
        {"the second of three fails",
         {own + "/s1", own + "/missing", own + "/s3", own + "/same"},
         {out + "/d1", out + "/d2", out + "/d3", own + "/same"},
         0,
         10,
         {out + "/d3", own + "/same"},
         {out + "/d1", out + "/d2"},
         "is unable to open input file "},
        {"a set-user-id program", {own + "/prog"}, {out + "/prog"}, 1, 0, {out + "/prog"}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Proxy p(env, "-rw");
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_TRUE(p.sendLists({c.from, c.to}));
        std::string why;
        EXPECT_EQ(p.readInt(&why), c.ack);
        if (c.message) {
            EXPECT_TRUE(has(why, c.message)) << why;
        }
        EXPECT_EQ(p.wait(), c.status);
        for (const std::string &f : c.present) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
        for (const std::string &f : c.absent) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
        Ran ls = run("/bin/ls", {"-A", out});
        EXPECT_FALSE(has(ls.out, ".")) << "a temporary was left: " << ls.out;
    }
    EXPECT_EQ(read_file(out + "/d3"), "three\n");
    EXPECT_EQ(read_file(own + "/same"), "same\n");
    struct stat st;
    ASSERT_EQ(stat((out + "/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, env.u.uid);
}

// The parse (-p): the job command file arrives, is parsed as the owner and
// comes back as a job with its steps; another step count ends with flag 3
// and status 255, a file that does not parse with flag 2 and the reason
// on standard error.
TEST(UserProxyRunTest, AJobCommandFileIsParsedAsTheOwner) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string iwd = env.ownDir("iwd"), jcf = env.dir + "/job.jcf";
    const std::string three =
        "# @ executable = /bin/echo\n# @ class = small\n# @ queue\n# @ queue\n# @ queue\n";
    struct Case {
        const char *what;
        std::string file;
        int steps;
        int flag, status;
        const char *reason;
    } cases[] = {
        {"three steps", three, 3, 1, 0, nullptr},
        {"another step count", three, 2, 3, 255, nullptr},
        {"bad syntax", "# @ class = small\n# @ nosuchkeyword = 1\n# @ queue\n", 1, 2, 255, "nosuchkeyword"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(jcf, c.file, 0, 0, 0600);
        const std::string request = "-p " + iwd + " 42 hostA " + std::to_string(c.steps) + " /bin/echo 140";
        Proxy p(env, request);
        ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
        ASSERT_EQ(p.readInt(), 1);
        ASSERT_EQ(p.readInt(), 1);  // ready to receive
        ASSERT_TRUE(p.sendFile(jcf));
        EXPECT_EQ(p.readInt(), c.flag);
        if (c.flag == 1) {
            p.from->decode();
            p.from->set_route_flag(user_proxy_route_context(140));
            Element *e = nullptr;
            ASSERT_TRUE(p.from->skiprecord() && Element::route_decode(*p.from, e));
            Job *job = dynamic_cast<Job *>(e);
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->stepCount(), 3);
            EXPECT_EQ(job->number(), 42);
            EXPECT_EQ(std::string(job->scheddHost().chars()), "hostA");
            Element::free_decoded(e);
        }
        EXPECT_EQ(p.wait(), c.status);
        if (c.reason) {
            EXPECT_TRUE(has(p.errText(), c.reason));
        }
        // The temporary copy of the file is gone.
        Ran ls = run("/bin/sh",
                     {"-c", "ls /tmp | grep -c '^cv_proxy_UJCF\\." + std::to_string(p.pid) + "\\.' || true"});
        EXPECT_EQ(ls.out, "0\n");
    }
}

// A parse request with a copy mode goes on, after the job, as the local
// copy: the lists follow the job in the same exchange.
TEST(UserProxyRunTest, AParseWithACopyModeGoesOnToTheCopy) {
    ProxyEnv env;
    NEED_PROXY(env);
    const std::string iwd = env.ownDir("iwd"), jcf = env.dir + "/job.jcf";
    write_file(jcf, "# @ class = small\n# @ queue\n", 0, 0, 0600);
    write_file(iwd + "/in", "input\n", env.u.uid, env.u.gid, 0644);
    Proxy p(env, "-p " + iwd + " 7 hostA 1 /bin/true 100 -rw");
    ASSERT_TRUE(p.sendCredential(env.u.name, env.u.uid, env.u.gid));
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendFile(jcf));
    ASSERT_EQ(p.readInt(), 1);
    p.from->decode();
    p.from->set_route_flag(user_proxy_route_context(100));
    Element *e = nullptr;
    ASSERT_TRUE(p.from->skiprecord() && Element::route_decode(*p.from, e));
    Job *job = dynamic_cast<Job *>(e);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->stepCount(), 1);
    // A step without an executable runs the program it was sent with, not
    // the proxy's temporary copy of the file.
    UiLink<Step> *sc = nullptr;
    Step *st = job->getFirstStep(sc);
    ASSERT_NE(st, nullptr);
    UiLink<Node> *nc = nullptr;
    Node *n = st->getFirstNode(nc);
    ASSERT_NE(n, nullptr);
    UiLink<Task> *tc = nullptr;
    Task *t = n->getFirstTask(tc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->executable().chars()), "/bin/true");
    Element::free_decoded(e);
    ASSERT_TRUE(p.sendLists({{iwd + "/in"}, {iwd + "/copy"}}));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(iwd + "/copy"), "input\n");
}

}  // namespace
