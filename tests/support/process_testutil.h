// Helpers shared by the process, transaction, auth and machine-queue
// tests: a temporary directory, a log captured to a file, a private munged,
// and a small test daemon with a test command table served on a free
// loopback port.
#ifndef TESTS_SUPPORT_PROCESS_TESTUTIL_H
#define TESTS_SUPPORT_PROCESS_TESTUTIL_H

#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/threads/Thread.h"

namespace cvtest {

inline void remove_tree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = path + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// Waits, a minute at most, until no more than `baseline` threads started
// through Thread::start are left: the senders of queues, the timers of a
// destroyed daemon and its job-end threads end on their own once let go,
// and may log or read the daemon object until then. A test waits for them
// before a log capture they may write to goes, before its next daemon
// object is made, and before it forks. True when they ended.
inline bool library_threads_ended(int baseline = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Thread::running_count() > baseline) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10000);
    }
    return true;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/cvtest.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { remove_tree(path); }
};

// The process log goes to a file while the object lives.
struct LogCapture {
    std::string path;
    explicit LogCapture(const std::string &dir) : path(dir + "/test.log") {
        Printer::defPrinter()->set_log_file(path.c_str(), 1);
    }
    ~LogCapture() { Printer::defPrinter()->close_log_file(); }
    std::string text() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
};

// A port no one listens on right now. The socket stays bound on every
// address for the test's life, so no other test process is handed the same
// port in the meantime; SO_REUSEADDR, set after the bind, lets our own
// listener take it.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &l);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ntohs(a.sin_port);  // fd is kept open on purpose
}

// What the test handlers saw, in arrival order.
struct Seen {
    int value;
    std::string text;
    uid_t uid;
    gid_t gid;
    std::string user;
    std::string host;
    int method;
    int code;
    std::string thread;
};

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;
    void add(const Seen &s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
        cv.notify_all();
    }
    bool wait_for(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    std::vector<Seen> copy() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        seen.clear();
    }
};

inline Recorder &recorder() {
    static Recorder r;
    return r;
}

enum { CODE_ECHO = 101, CODE_FILTERED = 102, CODE_UNKNOWN = 77 };

// Served by the test daemon: reads an int and a string, records them with
// the connection's identity, answers value + 1, the peer's uid and its user
// name.
class EchoInboundTransaction : public InboundTransAction {
  public:
    EchoInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override {
        CvStream &s = *getStream();
        int v = 0;
        string t;
        s.decode();
        if (!s.route(v) || !s.route(t)) {
            setStatus(0);
            return 0;
        }
        Seen seen{v,
                  t.chars(),
                  identity().uid(),
                  identity().gid(),
                  identity().userName().chars(),
                  identity().peerHost().chars(),
                  identity().method(),
                  transactionCode(),
                  Thread::current()->name()};
        recorder().add(seen);
        if (s.isDecoding() && s.get_fd() < 0) return 1;  // a datagram: no reply
        s.encode();
        int r = v + 1;
        int uid = static_cast<int>(identity().uid());
        string user = identity().userName();
        if (!s.route(r) || !s.route(uid) || !s.route(user) || !s.endofrecord(true)) setStatus(0);
        return status();
    }
};

class FilteredInboundTransaction : public EchoInboundTransaction {
  public:
    FilteredInboundTransaction(CvStream *s, Machine *m) : EchoInboundTransaction(s, m) {}
    int commandFilter() override { return 1; }
};

// Sent by the tests: value and text; the reply is kept.
class EchoOutboundTransaction : public OutboundTransAction {
  public:
    EchoOutboundTransaction(int v, const char *t, int socket = STREAM, int code = CODE_ECHO)
        : OutboundTransAction(code, socket), value(v), text(t) {}
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        string t = text.c_str();
        if (!s.route(value) || !s.route(t) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        if (socketType() == DGRAM) return 1;
        s.decode();
        int r = -1, uid = -1;
        string user;
        if (!s.route(r) || !s.route(uid) || !s.route(user)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        reply = r;
        reply_uid = uid;
        reply_user = user.chars();
        return 1;
    }
    int reInit(int failures) override {
        reinits = failures;
        if (reinit_answer_fn) return reinit_answer_fn(this, failures);
        return OutboundTransAction::reInit(failures);
    }
    void cancel() override { cancelled = 1; }
    void purge() override { purged = 1; }

    int value;
    std::string text;
    int reply = -1;
    int reply_uid = -1;
    std::string reply_user;
    int reinits = 0;
    int cancelled = 0;
    int purged = 0;
    int (*reinit_answer_fn)(EchoOutboundTransaction *, int) = nullptr;
};

// The test daemon: a stream listener on a free port (or the port asked
// for), optionally a unix listener and a datagram listener.
class TestDaemon : public CvNetProcess {
  public:
    TestDaemon() : CvNetProcess(1) {}
    void initialize(int argc, char **argv) override {
        CvNetProcess::initialize(argc, argv);
        commandTable()->setEntry(CODE_ECHO, "TestEcho", &CommandDriver<EchoInboundTransaction>::run);
        commandTable()->setEntry(CODE_FILTERED, "TestFiltered",
                                 &CommandDriver<FilteredInboundTransaction>::run);
    }
    void set_sigs() override {}
    int startThreads() override {
        stream.port = want_port;
        port = startStreamConnectionThread(&stream);
        if (!unix_path.empty()) {
            ux.path = unix_path.c_str();
            startUnixConnectionThread(&ux);
        }
        if (with_dgram) {
            dgram.port = 0;
            dgram_port = startDgramConnectionThread(&dgram);
        }
        return port < 0 ? -1 : 0;
    }
    void handleSighup() override {
        std::lock_guard<std::mutex> g(sig_m);
        sighup_thread = Thread::current()->name();
        sighup_seen = 1;
        sig_cv.notify_all();
    }

    // Runs the start-up hooks in the calling thread (no main loop).
    int startHere() {
        static char arg0[] = "testdaemon";
        static char *argv[] = {arg0, nullptr};
        initCommandTable();
        initialize(1, argv);
        return startThreads();
    }

    InetListenInfo stream;
    InetListenInfo dgram;
    UnixListenInfo ux;
    int want_port = 0;
    int port = -1;
    int dgram_port = -1;
    bool with_dgram = false;
    std::string unix_path;
    std::mutex sig_m;
    std::condition_variable sig_cv;
    int sighup_seen = 0;
    std::string sighup_thread;
};

}  // namespace cvtest

#endif
