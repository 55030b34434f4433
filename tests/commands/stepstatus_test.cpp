// The step state table: every state with every mix of hold bits.
#include "commands/lib/StepStatus.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// What the step state table gives for one state: the short code, the long name, and the two
// numbers GetStepStatus writes through its pointers.
struct Shown {
    std::string code, name;
    int active, idle;
};

// Asks for the same state in several modes. Only mode 1 gives the long name; 0, 2, 4 and 8 must
// agree on the short code, and the two numbers must be the same in every mode. A mismatch is
// reported here, and the caller still gets a result to compare.
Shown shown(int state, int flags, const char *preempting = "") {
    Shown s;
    // No table below expects -1, so a number left unwritten is noticed.
    int a = -1, i = -1;
    s.code = GetStepStatus(state, flags, 2, &a, &i, string(preempting));
    for (int mode : {0, 4, 8}) {
        int a2, i2;
        EXPECT_EQ(s.code, GetStepStatus(state, flags, mode, &a2, &i2, string(preempting)));
        EXPECT_EQ(a2, a);
        EXPECT_EQ(i2, i);
    }
    int a1, i1;
    s.name = GetStepStatus(state, flags, 1, &a1, &i1, string(preempting));
    EXPECT_EQ(a1, a);
    EXPECT_EQ(i1, i);
    s.active = a;
    s.idle = i;
    return s;
}

// M contains the system hold bit as well, so a check for S also matches a move hold.
const int U = CVQ_USER_HOLD, S = CVQ_SYSTEM_HOLD, M = CVQ_MOVE_HOLD | CVQ_SYSTEM_HOLD, CK = CVQ_CHECKPOINTING;

// Covers the states whose text does not depend on holds or on a preempting step; 0, 15, 17, 20 and
// 21 have their own tests below. 23 and -1 lie just outside the table and must come back as
// Unknown.
TEST(StepStatusTest, PlainStates) {
    struct Case {
        int state;
        const char *code, *name;
        int active, idle, rank;
        CvqSummaryCount count;
    } cases[] = {
        {1, "P", "Pending", 1, 0, 13, CVQ_COUNT_PENDING},
        {2, "ST", "Starting", 1, 0, 14, CVQ_COUNT_PENDING},
        {3, "R", "Running", 1, 0, 15, CVQ_COUNT_RUNNING},
        {4, "CP", "Complete Pending", 0, 0, 6, CVQ_COUNT_NONE},
        {5, "XP", "Reject Pending", 0, 0, 6, CVQ_COUNT_NONE},
        {6, "RP", "Remove Pending", 0, 0, 3, CVQ_COUNT_NONE},
        {7, "VP", "Vacate Pending", 0, 0, 6, CVQ_COUNT_NONE},
        {8, "C", "Completed", 0, 0, 1, CVQ_COUNT_NONE},
        {9, "X", "Rejected", 0, 0, 6, CVQ_COUNT_NONE},
        {10, "RM", "Removed", 0, 0, 2, CVQ_COUNT_NONE},
        {11, "V", "Vacated", 0, 0, 6, CVQ_COUNT_NONE},
        {12, "CA", "Canceled", 0, 0, 6, CVQ_COUNT_NONE},
        {13, "NR", "Not Run", 0, 0, 6, CVQ_COUNT_NONE},
        {14, "TX", "Terminated", 0, 0, 6, CVQ_COUNT_NONE},
        {16, "SX", "Submission Error", 0, 0, 6, CVQ_COUNT_NONE},
        {18, "D", "Deferred", 0, 0, 6, CVQ_COUNT_HELD},
        {19, "NQ", "Not Queued", 0, 0, 9, CVQ_COUNT_WAITING},
        {22, "MP", "Resume Pending", 0, 0, 6, CVQ_COUNT_PENDING},
        {23, "?", "Unknown", 0, 0, 6, CVQ_COUNT_LEFT_OUT},
        {-1, "?", "Unknown", 0, 0, 6, CVQ_COUNT_LEFT_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // Hold bits change none of these states.
        for (int flags : {0, U | M}) {
            Shown s = shown(c.state, flags);
            EXPECT_EQ(s.code, c.code);
            EXPECT_EQ(s.name, c.name);
            EXPECT_EQ(s.active, c.active);
            EXPECT_EQ(s.idle, c.idle);
            EXPECT_EQ(StepSummaryCount(c.state, flags), c.count);
        }
        // Outside the inner loop because the rank depends on the state alone. Several states share
        // rank 6, so it does not tell them apart.
        EXPECT_EQ(StepSortRank(c.state), c.rank);
    }
    // The checkpointing bit does change a running step, to CK, but the step still counts as
    // active. The hold test below shows that it leaves states 0, 15 and 17 alone.
    Shown ck = shown(3, CK);
    EXPECT_EQ(ck.code, "CK");
    EXPECT_EQ(ck.name, "Checkpointing");
    EXPECT_EQ(ck.active, 1);
}

// States 0 and 15 read the same and are Idle without a hold. State 17 is a hold by itself: with no
// bits set it already says User Hold.
TEST(StepStatusTest, HoldVariants) {
    struct Case {
        int flags;
        const char *code, *name;      // states 0 and 15
        const char *code17, *name17;  // state 17
    } cases[] = {
        {0, "I", "Idle", "H", "User Hold"},
        {U, "H", "User Hold", "H", "User Hold"},
        {S, "S", "System Hold", "S", "System Hold"},
        {M, "S", "System Hold (MoveJob)", "S", "System Hold (MoveJob)"},
        {U | S, "HS", "User & System Hold", "HS", "User & System Hold"},
        {U | M, "HS", "User & System Hold (Move Job)", "HS", "User & System Hold (Move Job)"},
        {CK, "I", "Idle", "H", "User Hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        for (int state : {0, 15}) {
            Shown s = shown(state, c.flags);
            EXPECT_EQ(s.code, c.code);
            EXPECT_EQ(s.name, c.name);
            EXPECT_EQ(s.active, 0);
            EXPECT_EQ(s.idle, 1);
            // M is expected as held because it includes S; the checkpointing bit alone leaves the
            // step waiting.
            EXPECT_EQ(StepSummaryCount(state, c.flags),
                      (c.flags & (U | S)) ? CVQ_COUNT_HELD : CVQ_COUNT_WAITING);
        }
        Shown s = shown(17, c.flags);
        EXPECT_EQ(s.code, c.code17);
        EXPECT_EQ(s.name, c.name17);
        EXPECT_EQ(s.active, 0);
        // Unlike 0 and 15, state 17 is not idle, and it counts as held whatever the flags are.
        EXPECT_EQ(s.idle, 0);
        EXPECT_EQ(StepSummaryCount(17, c.flags), CVQ_COUNT_HELD);
    }
    // These three fit between Not Queued at 9 and Pending at 13.
    EXPECT_EQ(StepSortRank(0), 12);
    EXPECT_EQ(StepSortRank(15), 11);
    EXPECT_EQ(StepSortRank(17), 10);
}

TEST(StepStatusTest, PreemptedStatesNameWhoPreempted) {
    // 420 characters in all, to show that the name is built at full length and not cut to a fixed
    // size.
    const std::string longid = "node1.example.com." + std::string(400, '7') + ".0";
    // The preempting step changes only the long name, never the code or the count. State 20
    // includes that step's id in the name, while state 21 says just that the system did it.
    struct Case {
        int state;
        std::string by;
        const char *code;
        std::string name;
        CvqSummaryCount count;
    } cases[] = {
        {20, "", "E", "Preempted (user-initiated)", CVQ_COUNT_PREEMPTED},
        {20, "node2.4.0", "E", "Preempted (system-initiated-node2.4.0)", CVQ_COUNT_PREEMPTED},
        {20, longid, "E", "Preempted (system-initiated-" + longid + ")", CVQ_COUNT_PREEMPTED},
        {21, "", "EP", "Preempt Pending (user-initiated)", CVQ_COUNT_PENDING},
        {21, "node2.4.0", "EP", "Preempt Pending (system-initiated)", CVQ_COUNT_PENDING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.by);
        Shown s = shown(c.state, 0, c.by.c_str());
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.active, 0);
        EXPECT_EQ(s.idle, 0);
        EXPECT_EQ(StepSummaryCount(c.state, 0), c.count);
    }
}

}  // namespace
