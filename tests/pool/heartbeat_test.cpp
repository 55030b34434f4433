// The heartbeat of an interactive job at a running Corv_schedd: while the
// job's process on the submitting host takes connections on its reply
// port the job stays; once that port is closed the third failed try
// completes the whole job and it leaves the store. Also the API client's
// complete-job order (89) against the running daemon.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/DaemonConnection.h"
#include "ScheddPool.h"

namespace {

// The interactive process's listener: counts the connections it accepts
// (each closed at once) until it is closed. Once closed its port stays
// bound by a socket that does not listen, so tries are refused: left free,
// the port could be taken by another program's listener (the suite runs
// many at once) and the heartbeat would find the process still there.
class ApiListener {
  public:
    ApiListener() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(_fd, 16);
        // The thread takes the socket, not the member goAway clears.
        _thread = std::thread([this, fd = _fd] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                close(c);
            }
        });
    }
    ~ApiListener() {
        goAway();
        if (_hold >= 0) close(_hold);
    }
    void goAway() {
        if (_fd < 0) return;
        _hold = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(_hold, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bind(_hold, reinterpret_cast<sockaddr *>(&a), sizeof a);
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        _fd = -1;
        _thread.join();
    }
    int port = 0;
    std::atomic<int> accepted{0};

  private:
    int _fd;
    int _hold = -1;
    std::thread _thread;
};

class HeartbeatPool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // Heartbeats 200 ms apart instead of a minute.
        pool.writeScheddConfig("API_HEARTBEAT_UNIT = 200\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON\n",
                               false);
    }
    std::shared_ptr<submit::Outcome> submitInteractive(int reply_port) {
        auto o = std::make_shared<submit::Outcome>();
        o->kind = 1;
        o->reply_port = reply_port;
        o->executables = {};
        o->jcf = "";
        submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
        return o;
    }
    pool::ScheddPool pool;
};

TEST_F(HeartbeatPool, AnInteractiveJobWhoseProcessWentAwayIsCompleted) {
    pool::Daemon *d = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(d, nullptr);
    ApiListener api;
    auto o = submitInteractive(api.port);
    ASSERT_EQ(o->first, 1);
    std::string id = o->host + "." + std::to_string(o->jobid);
    // A few beats while the process listens: the job stays.
    for (int i = 0; i < 300 && api.accepted.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(api.accepted.load(), 3);
    EXPECT_FALSE(pool::Pool::waitLog(*d, "HEARTBEAT: API Process not responding.", 100));
    // The process goes away: three tries, 1 and 2 seconds apart, then the
    // whole job is completed and leaves the store.
    api.goAway();
    EXPECT_TRUE(pool::Pool::waitLog(
        *d, "HEARTBEAT: API Process not responding. Job " + id + " submission time", 10000));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "TERMINATE_JOB: Job " + id + " is terminating.", 5000));
    std::string log = pool::read_file(d->log);
    EXPECT_NE(log.find("connectToAPI: Delaying 1 seconds and retrying"), std::string::npos);
    EXPECT_NE(log.find("connectToAPI: Delaying 2 seconds and retrying"), std::string::npos);
    EXPECT_NE(log.find("CompleteJobCmd: Sending step " + id + ".0 to 0 machines."), std::string::npos);
}

TEST_F(HeartbeatPool, TheClientsCompleteJobOrder) {
    pool::Daemon *d = pool.startSchedd("schedd", true, {"-f", "-c", pool.dir + "/comm"});
    ASSERT_NE(d, nullptr);
    ApiListener api;
    auto o = submitInteractive(api.port);
    ASSERT_EQ(o->first, 1);
    std::string id = o->host + "." + std::to_string(o->jobid);
    struct Case {
        std::string job;
        int answer;
    } cases[] = {{id, 0}, {id, -1}, {"nosuch.host.7", -1}};
    for (const Case &c : cases) {
        pool::DaemonConnection conn(pool.scheddPort(), CV_PROTOCOL_VERSION, CV_KIND_API);
        CvMemStream body;
        body.encode();
        string job(c.job.c_str());
        int when = 0;  // any submission time
        ASSERT_TRUE(body.route(job) && body.route(when));
        ASSERT_TRUE(conn.send(89, std::string(body.data(), body.size()))) << c.job;
        int answer = -99;
        ASSERT_TRUE(conn.readInt(answer)) << c.job;
        EXPECT_EQ(answer, c.answer) << c.job;
    }
    EXPECT_TRUE(pool::Pool::waitLog(*d, "TERMINATE_JOB: Job " + id + " is terminating.", 5000));
}

}  // namespace
