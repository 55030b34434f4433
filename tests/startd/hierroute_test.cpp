// Which statuses of a step started through the tree skip it: the ended
// status of a parallel step's master node that nothing in the tree waits
// for goes to the job queue daemon directly (the other machines end only
// on the complete order that this status brings about); every other status
// keeps to the tree.
#include <gtest/gtest.h>

#include "cvapi/model/Status.h"
#include "startd/step/StartdStep.h"

namespace {

TEST(HierRoute, OnlyTheUnawaitedEndOfAParallelStepsMasterNodeGoesDirect) {
    struct Case {
        const char *what;
        int type;     // 0 serial, 1 parallel
        int primary;  // the master task's machine
        int state;
        int prev;
        int expected;
        int collected;
        int verify;
        int flags;
        bool direct;
    } cases[] = {
        {"master's completion", 1, 1, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0, true},
        {"master's removal", 1, 1, Status::REMOVED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0, true},
        {"master still running", 1, 1, Status::RUNNING, Status::READY, Status::NONE, Status::NONE, 0, 0, false},
        {"a slave machine's end", 1, 0, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0, false},
        {"a serial step's end", 0, 1, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0, 0, false},
        {"the end a command expects", 1, 1, Status::REMOVED, Status::RUNNING, Status::REMOVED, Status::NONE, 0, 0,
         false},
        {"another command's state expected", 1, 1, Status::COMPLETED, Status::RUNNING, Status::REMOVED, Status::NONE,
         0, 0, false},
        {"a collection is open", 1, 1, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::RUNNING, 0, 0, false},
        {"a verify is answered", 1, 1, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 1, 0, false},
        {"a rebuilt step in the Hic table", 1, 1, Status::COMPLETED, Status::RUNNING, Status::NONE, Status::NONE, 0,
         StartdStep::FLAG_IN_HIC_TABLE, false},
        {"rejected while pending", 1, 1, Status::REJECTED, Status::PENDING, Status::NONE, Status::NONE, 0, 0, false},
    };
    for (const Case &c : cases) {
        StartdStep s(c.flags);
        s.set_stepType(c.type);
        s.primaryNode = c.primary;
        s.hierLevel = 0;
        s.childCount = 1;
        Status *st = s.addMachineStatus("m");
        s.status = st;
        st->state(c.state);
        st->set_prevState(c.prev);
        s.expectedState = c.expected;
        s.collectedState = c.collected;
        s.verifyPending = c.verify;
        s.childrenStatusLock.p();
        EXPECT_EQ(s.masterEndGoesDirect(), c.direct) << c.what;
        s.childrenStatusLock.v();
    }
}

}  // namespace
