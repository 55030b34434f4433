// One served transaction of the job queue daemon on a real socket pair:
// the daemon's end carries the identity (uid, address) and the peer's
// protocol version; the test speaks on `peer`.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"

namespace testutil {

// The two ends: `mine` the daemon's, `peer` the test's.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mine = new CvConnStream(new FileDesc(fds[0]));
        peer = new NetRecordStream(new FileDesc(fds[1]), true);
        mine->set_timeout(5000);
        peer->set_timeout(5000);
    }
    ~SocketPair() {
        delete mine;
        delete peer;
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    CvConnStream *mine;
    NetRecordStream *peer;
};

template <class T>
struct Served : SocketPair {
    Served(uid_t uid, const char *addr, int code, int version = CV_PROTOCOL_VERSION) {
        mine->set_peer_version(version);
        mine->set_route_flag(static_cast<unsigned>(code));
        CvIdentity id;
        id.set(CvIdentity::MUNGE, uid, 0, 0);
        id.setPeer(addr, addr);
        cv_set_current_identity(&id);
        tx.reset(new T(mine, nullptr));
        cv_set_current_identity(nullptr);
    }
    ~Served() {
        if (runner.joinable()) runner.join();
        tx.reset();
    }
    void run() {
        runner = std::thread([this] {
            // The listener has read the code record: the body's record is next.
            mine->decode();
            mine->skiprecord();
            tx->reExecute();
        });
    }
    void finish() {
        if (runner.joinable()) runner.join();
    }
    int answer() {
        int a = -99;
        peer->decode();
        peer->skiprecord();
        if (!peer->route(a)) return -99;
        return a;
    }
    std::unique_ptr<T> tx;
    std::thread runner;
};

// A test with a daemon object of its own (the process's LmDaemon) and
// root as the only administrator; the daemon goes once its threads ended.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        d.reset(new LmDaemon(1));
        cv_set_administrators("root");
    }
    void TearDown() override {
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.reset();
        cv_set_administrators("");
    }
    std::unique_ptr<LmDaemon> d;
};

}  // namespace testutil
