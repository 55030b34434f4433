// Transaction 152 clears one key of the job queue file: only for daemons
// and administrators, and only keys above 0.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvMemStream.h"
#include "schedd/core/CoreTransactions.h"
#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"

namespace {

// Runs the transaction against a real queue file in a scratch spool directory, once for each
// pairing of caller and key. Each round serialises the key into one memory stream, reads it back
// through a second as the request, and judges the result by the change in record count and by the
// status.
TEST(ClearJobQueueKeyTest, OnlyDaemonsAndAdministratorsClearKeysAboveZero) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/corvane-clear.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::unique_ptr<LmDaemon> d(new LmDaemon(1));
    d->setSpoolDirectory(dir.c_str());
    ASSERT_EQ(d->createJobQueue(), nullptr);
    cv_set_administrators("54321");
    struct Case {
        const char *who;
        uid_t uid;
        int key;
        bool cleared;
    } cases[] = {
        {"a user", 12345, 7, false},
        {"an administrator", 54321, 7, true},
        {"the daemon's own identity", geteuid(), 8, true},
        {"the daemon, key 0", geteuid(), 0, false},
        {"the daemon, a negative key", geteuid(), -3, false},
    };
    for (const Case &c : cases) {
        // Restores a key that an earlier round cleared; the count is taken only afterwards.
        for (int k : {7, 8}) ASSERT_EQ(d->jobQueue->putRecord(k, "job", 3), 0);
        int before = d->jobQueue->recordCount();
        CvMemStream body;
        body.encode();
        int key = c.key;
        ASSERT_TRUE(body.route(key));
        CvMemStream in(body.data(), body.size());
        in.decode();
        CvIdentity id;
        id.set(CvIdentity::MUNGE, c.uid, 0, 0);
        cv_set_current_identity(&id);
        // The identity is in place only during construction, so do_command runs after it has been
        // withdrawn.
        ClearJobQueueKeyInboundTransaction tx(&in, nullptr);
        cv_set_current_identity(nullptr);
        tx.do_command();
        EXPECT_EQ(d->jobQueue->recordCount(), before - (c.cleared ? 1 : 0)) << c.who;
        // The condition groups as (cleared || key <= 0) ? 1 : 0, so the daemon's key 0 expects
        // status 1 with nothing cleared, while the user's key 7 expects 0.
        EXPECT_EQ(tx.status(), c.cleared || c.key <= 0 ? 1 : 0) << c.who;
    }
    // A request cut before its key: nothing cleared, the transaction fails.
    CvMemStream empty;
    empty.decode();
    ClearJobQueueKeyInboundTransaction cut(&empty, nullptr);
    int before = d->jobQueue->recordCount();
    cut.do_command();
    EXPECT_EQ(cut.status(), 0);
    EXPECT_EQ(d->jobQueue->recordCount(), before);
    cv_set_administrators("");
    // The daemon goes before the directory holding its queue file is removed.
    d.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
