// A starter fetching its step's executable (59) and credentials (81): only
// a daemon identity from one of the step's machines gets an answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cvapi/model/Credential.h"
#include "cvapi/model/Node.h"
#include "cvapi/process/GetDceProcess.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "cvapi/streams/NetRecordStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/lifecycle/SpoolTransfers.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"
#include "tests/support/capture_testutil.h"

namespace {

// The defaults are what a refusal leaves behind: no reply, status -1 and empty strings. Tests
// compare refused requests against exactly these values.
struct Answer {
    bool replied = false;
    int status = -1;
    std::string file;
    std::string user;
};

// Each test gets a daemon with one stored job, number 42, whose two steps differ only in their
// machines. ask() plays both ends of a request over a socket pair: the test's thread is the client
// and a second thread runs the transaction.
class SpoolTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-xfer.XXXXXX";
        dir = mkdtemp(tmpl);
        d.reset(new LmDaemon(1));
        d->setSpoolDirectory(dir.c_str());
        LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
        job->set_id("h.42");
        job->set_number(42);
        job->executables()[0] = "/bin/first";
        // The tasks name this second executable, so the spool file that answers for them is the
        // one ending in .1, index 1 of this list. With job number 42 its name is
        // job000042.ickpt.1.
        job->executables()[1] = "/bin/second";
        job->credential()->setUserName("alice");
        for (const char *id : {"h.42.0", "h.42.1"}) {
            LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
            st->set_id(id);
            Node *n = new Node();
            Task *t = new Task();
            t->set_executable("/bin/second");
            n->addTask(t);
            st->addNode(n);
            // h.42.1 is left without a machine, so no address can match it.
            if (std::string(id) == "h.42.0") st->addMachineStatus("localhost");
            job->addStep(st);
        }
        ASSERT_EQ(d->insertJob(job, 0), 0);
        std::ofstream(dir + "/job000042.ickpt.1") << "the second program";
    }
    void TearDown() override {
        // The daemon goes before the spool directory it was given is deleted.
        d.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Runs one request of `code` for `step` as `uid` from `addr`.
    Answer ask(int code, const char *step, uid_t uid, const char *addr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        NetRecordStream *client = new NetRecordStream(new FileDesc(fds[0]), true);
        NetRecordStream *server = new NetRecordStream(new FileDesc(fds[1]), true);
        client->set_timeout(5000);
        server->set_timeout(5000);
        client->encode();
        string id(step);
        // The whole request is written before the server thread starts and waits in the socket
        // until that thread reads it.
        EXPECT_TRUE(client->route(id) && client->endofrecord(true));
        std::thread srv([&] {
            server->decode();
            server->skiprecord();  // to the request, as the listener does
            CvIdentity who;
            who.set(CvIdentity::MUNGE, uid, 0, 0);
            who.setPeer("peer", addr);
            // The identity is current only while the transaction is constructed and is cleared
            // before do_command, so the transaction has to pick it up in its constructor.
            cv_set_current_identity(&who);
            if (code == 59) {
                SendExecutableInboundTransaction tx(server, nullptr);
                cv_set_current_identity(nullptr);
                tx.do_command();
            } else {
                SendCredentialsInboundTransaction tx(server, nullptr);
                cv_set_current_identity(nullptr);
                tx.do_command();
            }
            delete server;  // closes its end: a missing reply reads as the end
        });
        Answer a;
        client->decode();
        client->skiprecord();
        if (code == 59) {
            int status = -1;
            // On a refusal the server end closes without writing anything, this read fails and the
            // answer keeps its defaults.
            if (client->route(status)) {
                a.replied = true;
                a.status = status;
                // The status has a record of its own; this moves on to the one where the file
                // begins.
                client->skiprecord();
                // Only status 1 is followed by a file. After status 0 there is nothing more to
                // read.
                if (status == 1) {
                    char tmpl[] = "/tmp/corvane-got.XXXXXX";
                    int fd = mkstemp(tmpl);
                    FileDesc f(fd);
                    NetFile nf(tmpl, &f, client);
                    if (nf.receiveFile() >= 0) {
                        // The received file is read back by name through a second open, then
                        // unlinked whether or not the transfer worked.
                        std::ifstream in(tmpl);
                        a.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                    }
                    unlink(tmpl);
                }
            }
        } else {
            // Starts as null so that the delete below is harmless when nothing was decoded.
            Element *e = nullptr;
            if (Element::route_decode(*client, e)) {
                a.replied = true;
                Credential *c = dynamic_cast<Credential *>(e);
                if (c) a.user = c->userName().chars();
            }
            delete e;
        }
        // The thread uses this call's locals by reference, so it must end before they go out of
        // scope.
        srv.join();
        delete client;
        return a;
    }
    std::string dir;
    std::unique_ptr<LmDaemon> d;
};

TEST_F(SpoolTransferTest, TheExecutableGoesOnlyToADaemonOnTheStepsMachine) {
    struct Case {
        const char *what;
        const char *step;
        uid_t uid;
        const char *addr;
        bool replied;
        int status;
        const char *file;
    } cases[] = {
        {"the step's machine", "h.42.0", 0, "127.0.0.1", true, 1, "the second program"},
        {"another address", "h.42.0", 0, "10.9.8.7", false, -1, ""},
        {"a user on the step's machine", "h.42.0", 12345, "127.0.0.1", false, -1, ""},
        {"a step without machines", "h.42.1", 0, "127.0.0.1", false, -1, ""},
        {"an unknown step", "h.99.0", 0, "127.0.0.1", false, -1, ""},
    };
    for (const Case &c : cases) {
        Answer a = ask(59, c.step, c.uid, c.addr);
        EXPECT_EQ(a.replied, c.replied) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.file, c.file) << c.what;
    }
    // A missing executable: status 0 and no file.
    unlink((dir + "/job000042.ickpt.1").c_str());
    // The same request that succeeded in the first row now gets a reply with status 0, which the
    // client can tell from a refusal, where replied stays false.
    Answer a = ask(59, "h.42.0", 0, "127.0.0.1");
    EXPECT_TRUE(a.replied);
    EXPECT_EQ(a.status, 0);
}

TEST_F(SpoolTransferTest, CredentialsGoOnlyToADaemonOnTheStepsMachine) {
    Answer a = ask(81, "h.42.0", 0, "127.0.0.1");
    EXPECT_TRUE(a.replied);
    EXPECT_EQ(a.user, "alice");
    for (uid_t uid : {uid_t(0), uid_t(12345)}) {
        // Each pass has a single reason for refusal: uid 0 asks for the step without machines, and
        // uid 12345 asks for the step whose machine does match.
        Answer refused = ask(81, uid ? "h.42.0" : "h.42.1", uid, "127.0.0.1");
        EXPECT_FALSE(refused.replied) << uid;
    }
}

// A DCE credential goes out only once its step has a credential proxy
// process; none can be started here, so it is refused until the step holds
// one, and the step keeps its own reference on it.
TEST_F(SpoolTransferTest, ADceCredentialWaitsForTheStepsProxyProcess) {
    // The step found here comes with a reference labelled "test", which is given back at the end
    // of the test.
    ScheddStep *st = d->findStep(string("h.42.0"), "test");
    ASSERT_NE(st, nullptr);
    // The flag is set on the stored job's own credential, so every later request in this test sees
    // it.
    st->step->job()->credential()->setFlags(Credential::CRED_FETCH_DCE);
    {
        // The capture lives only for this block, so the count covers this one request.
        testutil::LogCapture log{D_ALWAYS, true};
        Answer a = ask(81, "h.42.0", 0, "127.0.0.1");
        EXPECT_FALSE(a.replied);
        EXPECT_EQ(log.count("ScheddStep::startProxy failed to start proxy for job step h.42.0."), 1);
    }
    // The new object starts with one reference, the test's own, which is why handing it to the
    // step below logs a count of 2.
    GetDceProcess *p = new GetDceProcess();
    {
        testutil::LogCapture log{D_LOCKING, true};
        st->proxy(p);
        EXPECT_EQ(log.count("ProxyProcess reference count incremented to 2"), 1);
        // With a proxy already held, startProxy reports success, and the count staying at 2 shows
        // that it takes no further reference.
        EXPECT_EQ(st->startProxy(), 1);
        EXPECT_EQ(p->refCount(), 2);
    }
    Answer a = ask(81, "h.42.0", 0, "127.0.0.1");
    EXPECT_TRUE(a.replied);
    EXPECT_EQ(a.user, "alice");
    {
        testutil::LogCapture log{D_LOCKING, true};
        // Setting null drops the step's reference, taking the count from 2 to 1. The test's own
        // reference keeps p alive, so its count can still be read afterwards.
        st->proxy(nullptr);
        EXPECT_EQ(log.count("ProxyProcess reference count decremented to 1"), 1);
    }
    EXPECT_EQ(p->refCount(), 1);
    // This gives up the last reference, so p must not be used after it. The step's reference goes
    // back next, before TearDown destroys the daemon.
    p->rel_ref();
    st->rel_stepRef("test");
}

}  // namespace
