// Step states as the commands show them: the state numbers 0 to 22 with
// their long names and short codes, whether a state counts as active or
// idle, the summary count it falls in, and its rank in the standard
// listing's order.
#ifndef COMMANDS_LIB_STEPSTATUS_H
#define COMMANDS_LIB_STEPSTATUS_H

#include "cvapi/base/cvstring.h"

// Bits of a step record's flags word read here.
enum { CVQ_USER_HOLD = 0x4, CVQ_SYSTEM_HOLD = 0x8, CVQ_CHECKPOINTING = 0x800000, CVQ_MOVE_HOLD = 0x8000000 };

// The summary line's counts.
enum CvqSummaryCount {
    CVQ_COUNT_NONE = 0,  // listed, counted nowhere
    CVQ_COUNT_WAITING,
    CVQ_COUNT_PENDING,
    CVQ_COUNT_RUNNING,
    CVQ_COUNT_HELD,
    CVQ_COUNT_PREEMPTED,
    CVQ_COUNT_LEFT_OUT  // unknown state: the step is left out
};

enum { CVQ_LAST_STATE = 22 };

// The text of a state: the long name when mode is 1, the short code for
// every other mode. *active and *idle are set as the state's row says
// (whatever the mode). The text lives in a buffer of the calling thread
// that the next call overwrites; it is sized to the text (the preempting
// step id of state 20 included).
const char *GetStepStatus(int state, int flags, int mode, int *active, int *idle, string preempting_step);

// The summary count of a step in `state` with `flags`.
CvqSummaryCount StepSummaryCount(int state, int flags);
// The first key of the standard listing's order (higher first).
int StepSortRank(int state);

#endif
