// The step state table (see StepStatus.h).
#include "commands/lib/StepStatus.h"

namespace {

// Turns a step's state number and flags word into display text, activity marks, a summary count
// and a sort rank. The three public functions read one table indexed by state number, so the order
// of its rows is part of the logic. Each checks the range before indexing and has its own answer
// for an unknown state. A row's variant tells GetStepStatus whether its text is fixed or depends
// on the hold bits, the checkpoint bit or the preempting step.
enum Variant { PLAIN, HOLD_IDLE, HOLD_USER, RUNNING, PREEMPTED, PREEMPT_PENDING };

// A null name or code marks text that the variant's branch must supply, so only rows with both set
// may be PLAIN.
struct StateRow {
    const char *name;  // long name (PLAIN), else chosen by the variant
    const char *code;  // short code (PLAIN), else chosen by the variant
    Variant variant;
    // Set for states 1 to 3 only, as idle is for 0 and 15; the other rows leave both 0, state 17
    // among them.
    int active;
    int idle;
    CvqSummaryCount count;
    // Higher ranks list first: Running (15) leads, Completed (1) comes last, and many rows share
    // 6.
    int rank;
};

// Indexed by state number.
const StateRow kStates[CVQ_LAST_STATE + 1] = {
    /* 0 */ {nullptr, nullptr, HOLD_IDLE, 0, 1, CVQ_COUNT_WAITING, 12},
    /* 1 */ {"Pending", "P", PLAIN, 1, 0, CVQ_COUNT_PENDING, 13},
    /* 2 */ {"Starting", "ST", PLAIN, 1, 0, CVQ_COUNT_PENDING, 14},
    /* 3 */ {nullptr, nullptr, RUNNING, 1, 0, CVQ_COUNT_RUNNING, 15},
    /* 4 */ {"Complete Pending", "CP", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 5 */ {"Reject Pending", "XP", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 6 */ {"Remove Pending", "RP", PLAIN, 0, 0, CVQ_COUNT_NONE, 3},
    /* 7 */ {"Vacate Pending", "VP", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 8 */ {"Completed", "C", PLAIN, 0, 0, CVQ_COUNT_NONE, 1},
    /* 9 */ {"Rejected", "X", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 10 */ {"Removed", "RM", PLAIN, 0, 0, CVQ_COUNT_NONE, 2},
    /* 11 */ {"Vacated", "V", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 12 */ {"Canceled", "CA", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 13 */ {"Not Run", "NR", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 14 */ {"Terminated", "TX", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 15 */ {nullptr, nullptr, HOLD_IDLE, 0, 1, CVQ_COUNT_WAITING, 11},
    /* 16 */ {"Submission Error", "SX", PLAIN, 0, 0, CVQ_COUNT_NONE, 6},
    /* 17 */ {nullptr, nullptr, HOLD_USER, 0, 0, CVQ_COUNT_HELD, 10},
    /* 18 */ {"Deferred", "D", PLAIN, 0, 0, CVQ_COUNT_HELD, 6},
    /* 19 */ {"Not Queued", "NQ", PLAIN, 0, 0, CVQ_COUNT_WAITING, 9},  // idle, held back by no one: waiting
    /* 20 */ {nullptr, "E", PREEMPTED, 0, 0, CVQ_COUNT_PREEMPTED, 6},
    /* 21 */ {nullptr, "EP", PREEMPT_PENDING, 0, 0, CVQ_COUNT_PENDING, 6},
    /* 22 */ {"Resume Pending", "MP", PLAIN, 0, 0, CVQ_COUNT_PENDING, 6},
};

// Equal to the rank many table rows carry, so an unknown state sorts among them, ahead of Remove
// Pending, Removed and Completed.
const int kUnknownRank = 6;

// The hold variants of states 0, 15 and 17, by U and S (S: system or move
// hold), then M.
struct HoldText {
    const char *code;
    const char *name;
};
const HoldText kNoHold[2] = {{"I", "Idle"}, {"H", "User Hold"}};  // 0/15, 17
const HoldText kUserHold = {"H", "User Hold"};
const HoldText kSystemHold[2] = {{"S", "System Hold"}, {"S", "System Hold (MoveJob)"}};
const HoldText kBothHolds[2] = {{"HS", "User & System Hold"}, {"HS", "User & System Hold (Move Job)"}};

// A move hold counts as a system hold and only changes the long name: state 0 with 0x8000000 gives
// "S" and "System Hold (MoveJob)", and adding 0x4 gives "HS". With no hold bit the variant
// decides, so state 17 still reads "User Hold".
const HoldText &hold_text(const StateRow &row, int flags) {
    bool u = flags & CVQ_USER_HOLD;
    bool s = flags & (CVQ_SYSTEM_HOLD | CVQ_MOVE_HOLD);
    bool m = flags & CVQ_MOVE_HOLD;
    if (!u && !s) return kNoHold[row.variant == HOLD_USER ? 1 : 0];
    if (u && !s) return kUserHold;
    if (!u) return kSystemHold[m ? 1 : 0];
    return kBothHolds[m ? 1 : 0];
}

}  // namespace

const char *GetStepStatus(int state, int flags, int mode, int *active, int *idle, string preempting_step) {
    static thread_local string text;
    *active = 0;
    *idle = 0;
    text.clear();
    const bool long_name = mode == 1;
    // Both outputs were zeroed above, so an unknown state counts as neither active nor idle.
    if (state < 0 || state > CVQ_LAST_STATE) {
        text = long_name ? "Unknown" : "?";
        return text.chars();
    }
    const StateRow &row = kStates[state];
    switch (row.variant) {
        case PLAIN:
            text = long_name ? row.name : row.code;
            break;
        case HOLD_IDLE:
        case HOLD_USER: {
            const HoldText &h = hold_text(row, flags);
            text = long_name ? h.name : h.code;
            break;
        }
        case RUNNING:
            // The checkpoint bit changes the text alone; the step stays active either way.
            if (flags & CVQ_CHECKPOINTING)
                text = long_name ? "Checkpointing" : "CK";
            else
                text = long_name ? "Running" : "R";
            break;
        case PREEMPTED:
            if (!long_name)
                text = row.code;
            else if (preempting_step.empty())
                text = "Preempted (user-initiated)";
            else
                text = string("Preempted (system-initiated-") + preempting_step + ")";
            break;
        case PREEMPT_PENDING:
            if (!long_name)
                text = row.code;
            else
                text = preempting_step.empty() ? "Preempt Pending (user-initiated)"
                                               : "Preempt Pending (system-initiated)";
            break;
    }
    *active = row.active;
    *idle = row.idle;
    return text.chars();
}

// A user or system hold bit moves states 0 and 15 from waiting to held. State 17 needs no test,
// since its row already says held.
CvqSummaryCount StepSummaryCount(int state, int flags) {
    if (state < 0 || state > CVQ_LAST_STATE) return CVQ_COUNT_LEFT_OUT;
    const StateRow &row = kStates[state];
    if (row.variant == HOLD_IDLE && (flags & (CVQ_USER_HOLD | CVQ_SYSTEM_HOLD))) return CVQ_COUNT_HELD;
    return row.count;
}

int StepSortRank(int state) {
    if (state < 0 || state > CVQ_LAST_STATE) return kUnknownRank;
    return kStates[state].rank;
}
