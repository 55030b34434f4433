// A move ordered by the central manager (143) that the job queue daemon
// itself refuses: the command hears why (at its return port), the marks
// the move set are taken off again, and the central manager is asked to
// release the job unless another move of it is under way.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "../pool/ReturnPort.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/MoveJobParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvMungeDaemon.h"
#include "schedd/multicluster/MoveJob.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "served_testutil.h"

namespace {

// Cluster A (this one; this machine is its outbound daemon for C only),
// B and C (no inbound daemon for A).
struct Config {
    Config() {
        setenv("CV_MACHINE_NAME", "127.0.0.1", 1);
        char t[] = "/tmp/schedd-movejob.XXXXXX";
        dir = mkdtemp(t);
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n"
               "A: type = cluster\n    local = true\n    outbound_hosts = 127.0.0.1(C)\n"
               "B: type = cluster\n    inbound_hosts = 127.0.0.9\n"
               "C: type = cluster\n    inbound_hosts = 127.0.0.9(B)\n";
        string why;
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    ~Config() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
        unsetenv("CV_MACHINE_NAME");
    }
    std::string dir;
};

// Every later write of the queue file fails as on a full disk: its
// journal's descriptor now leads to /dev/full.
void fill_disk(const std::string &journal) {
    const int full = open("/dev/full", O_RDWR);
    ASSERT_GE(full, 0);
    bool found = false;
    for (int fd = 3; fd < 1024 && !found; ++fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (journal == target) found = dup2(full, fd) == fd;
    }
    close(full);
    ASSERT_TRUE(found) << journal;
}

class MoveRefusalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (munge.start(conf.dir.c_str()) != 0)
            GTEST_SKIP() << "munged is not available: " << munge.error().chars();
    }
    void TearDown() override {
        dropDaemon();
        munge.stop();
    }
    void dropDaemon() {
        for (int i = 0; i < 300 && Thread::running_count() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (d) {
            delete d->jobQueue;
            d->jobQueue = nullptr;
        }
        d.reset();
        unlink((conf.dir + "/journal.job_queue").c_str());
        unlink((conf.dir + "/job_queue.pag").c_str());
        unlink((conf.dir + "/job_queue.dir").c_str());
    }
    // A stored job "ahost.5" of u1 with these step states.
    LmJob *storeJob(std::initializer_list<int> states) {
        d.reset(new LmDaemon(1));
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id(string("ahost.5"));
        job->set_number(5);
        job->set_owner(string("u1"));
        job->set_schedd_host(string("ahost"));
        // Submitted from a host the command does not run on.
        job->set_submit_host(string("nosuchhost.invalid"));
        int i = 0;
        for (int state : states) {
            LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
            st->set_id(string(("ahost.5." + std::to_string(i++)).c_str()));
            st->set_state(state);
            job->addStep(st);
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        d->jobQueue =
            new JobQueue((conf.dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        EXPECT_EQ(d->jobQueue->store(job, 0), 0);
        return job;
    }
    // The central manager's order to move `id` to `dest`: the daemon's
    // answer to it.
    int order(const std::string &id, const std::string &dest) {
        testutil::Served<MoveJobInboundTransaction> tx(0, "127.0.0.1", 143);
        tx.run();
        CvMoveJobParms p;
        p.job_id = id.c_str();
        p.cluster_name = dest.c_str();
        RemoteCmdParms *r = new RemoteCmdParms();
        r->remotecluster = dest.c_str();
        r->origcluster = "A";
        r->orighostname = "127.0.0.1";
        r->origsocketport = ret.port();
        p.remote_cmd_parms = r;
        tx.peer->encode();
        Element::route_encode(*tx.peer, &p);
        tx.peer->endofrecord(true);
        const int a = tx.answer();
        tx.finish();
        return a;
    }
    LmStep *step(LmJob *job, int i) {
        UiLink<Step> *c = nullptr;
        Step *st = job->getFirstStep(c);
        while (i-- > 0 && st) st = job->getNextStep(c);
        return static_cast<LmStep *>(st);
    }

    Config conf;
    CvMungeDaemon munge;
    pool::ReturnPort ret;
    std::unique_ptr<LmDaemon> d;
};

TEST_F(MoveRefusalTest, TheCommandHearsWhyAndTheJobIsGivenBack) {
    const struct Case {
        const char *what;
        std::initializer_list<int> states;
        std::function<void(LmJob *)> shape;
        const char *id, *dest;
        int rc;
        const char *text;
        bool released;  // the central manager asked to release the job
        int flags0;     // the first step's flags afterwards
        int cmd;        // the answer's command code (-1: from the sending)
    } cases[] = {
        {"no such job",
         {Step::IDLE},
         nullptr,
         "ahost.404",
         "B",
         -33,
         "Cannot move job ahost.404 because the job was not found.",
         true,
         0,
         143},
        {"no outbound daemon for the cluster",
         {Step::IDLE},
         nullptr,
         "ahost.5",
         "B",
         -4,
         "cvmovejob: 2512-256 An outbound schedd for cluster B is not configured.",
         true,
         0,
         143},
        {"the job queue file cannot be written",
         {Step::IDLE},
         nullptr,
         "ahost.5",
         "B",
         -34,
         "Cannot move job ahost.5 because update of job queue on",
         true,
         0,
         143},
        {"a running step",
         {Step::IDLE, Step::RUNNING},
         nullptr,
         "ahost.5",
         "B",
         -32,
         "2512-383 Cannot move job ahost.5 because step ahost.5.1 is not in an idle state. Current state is "
         "RUNNING",
         true,
         0,
         143},
        // This daemon sends the job itself: what its sending says reaches
        // the command's host, not the submitting one.
        {"C names no inbound daemon for A",
         {Step::IDLE},
         nullptr,
         "ahost.5",
         "C",
         -4,
         "2512-259 No inbound_hosts are configured for the remote cluster \"C\".",
         true,
         0,
         -1},
        {"a move under way",
         {Step::IDLE},
         [](LmJob *j) {
             UiLink<Step> *c = nullptr;
             static_cast<LmStep *>(j->getFirstStep(c))->_flags |= 0x2;
         },
         "ahost.5",
         "B",
         -32,
         "2512-388 Cannot move job ahost.5 because the job is already in the process of being moved.",
         false,
         0x2,
         143},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LmJob *job = storeJob(c.states);
        if (c.shape) c.shape(job);
        if (c.rc == -34) fill_disk(conf.dir + "/journal.job_queue");
        testutil::LogCapture log(D_ALWAYS | D_SCHEDD, true);
        EXPECT_EQ(order(c.id, c.dest), -1) << "the order is answered as soon as it is read";
        // The answers may come in any order (the failure path's own one
        // follows the sending's).
        const std::vector<pool::Answer> got = ret.waitRc(c.rc);
        auto a = std::find_if(got.begin(), got.end(), [&](const pool::Answer &x) { return x.rc == c.rc; });
        ASSERT_NE(a, got.end()) << log.text();
        EXPECT_EQ(a->cmd, c.cmd);
        EXPECT_EQ(a->datatype, 1);
        EXPECT_NE(a->text.find(c.text), std::string::npos) << a->text;
        const std::string hold =
            std::string("Asking the central manager for hold type 3 of job ") + c.id + ".";
        EXPECT_EQ(log.saw(hold.c_str()), c.released) << log.text();
        EXPECT_EQ(step(job, 0)->_flags, c.flags0);
        EXPECT_EQ(step(job, 0)->stepVars()->seldom()._moved_flags, 0);
        log.restore();
        ret.clear();
        dropDaemon();
    }
}

}  // namespace
