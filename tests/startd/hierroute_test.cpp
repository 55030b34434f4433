// Which statuses of a tree node go up the tree and which straight to the
// job queue daemon: up go a verify's answer, the first status after the
// start order, running, the status of a step rebuilt for a job command of
// the tree, the state a job command expects and an end that a command or
// an open collection waits for; a suspension, some tasks started, a
// preemption nobody ordered and an end nothing waits for go direct.
#include <gtest/gtest.h>

#include "cvapi/model/Status.h"
#include "startd/step/StartdStep.h"

namespace {

TEST(HierRoute, WhatTheTreeWaitsForGoesUpAndEverythingElseGoesDirect) {
    struct Case {
        const char *what;
        int state;
        int prev;
        int expected;
        int collected;
        int verify;
        int flags;
        bool up;
    } cases[] = {
        {"the first status after the start order", Status::READY, Status::PENDING, Status::NONE, Status::NONE,
         0, 0, true},
        {"running", Status::RUNNING, Status::SOME_RUNNING, Status::NONE, Status::NONE, 0, 0, true},
        {"some tasks started", Status::SOME_RUNNING, Status::READY, Status::NONE, Status::NONE, 0, 0, false},
        {"a suspension of this node", Status::SUSPENDED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0,
         false},
        {"a preemption nobody ordered", Status::PREEMPTED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0,
         false},
        {"the preemption a command ordered", Status::PREEMPTED, Status::RUNNING, Status::PREEMPTED,
         Status::NONE, 0, 0, true},
        {"an end nothing waits for", Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0,
         false},
        {"a removal nothing waits for", Status::REMOVED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0,
         false},
        {"the end a command expects", Status::REMOVED, Status::RUNNING, Status::REMOVED, Status::NONE, 0, 0,
         true},
        {"an end after another command", Status::COMPLETED, Status::RUNNING, Status::REMOVED, Status::NONE, 0,
         0, true},
        {"an end while a collection is open", Status::COMPLETED, Status::RUNNING, Status::NONE,
         Status::RUNNING, 0, 0, true},
        {"a suspension while a collection is open", Status::SUSPENDED, Status::RUNNING, Status::NONE,
         Status::RUNNING, 0, 0, false},
        {"a verify is answered", Status::SUSPENDED, Status::RUNNING, Status::NONE, Status::NONE, 1, 0, true},
        {"a rebuilt step in the Hic table", Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0,
         StartdStep::FLAG_FROM_TERMINATED | StartdStep::FLAG_IN_HIC_TABLE, true},
        {"a step rebuilt from its terminated files", Status::REJECTED, Status::PENDING, Status::NONE,
         Status::NONE, 0, StartdStep::FLAG_FROM_TERMINATED, false},
        {"rejected while pending", Status::REJECTED, Status::PENDING, Status::NONE, Status::NONE, 0, 0, true},
    };
    for (const Case &c : cases) {
        StartdStep s(c.flags);
        s.hierLevel = 1;
        s.childCount = 0;
        Status *st = s.addMachineStatus("m");
        s.status = st;
        st->state(c.state);
        st->set_prevState(c.prev);
        s.expectedState = c.expected;
        s.collectedState = c.collected;
        s.verifyPending = c.verify;
        s.childrenStatusLock.p();
        EXPECT_EQ(s.goesUpTheTree(), c.up) << c.what;
        s.childrenStatusLock.v();
    }
}

}  // namespace
