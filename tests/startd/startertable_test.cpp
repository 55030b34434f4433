// The starter table's machine-wide flags and the state text they give,
// strongest first: Suspend over Flush over Drain over the run policy's.
#include <gtest/gtest.h>

#include "startd/starters/StarterTable.h"

namespace {

TEST(StarterTableState, SuspendOverFlushOverDrain) {
    StarterTable t;
    string state("Idle");
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Idle") << "no flag leaves the run policy's text";
    t.drain(1);
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Idle") << "only the plain drain type drains here";
    t.drain(0);
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Drain");
    t.drain(0);  // already drained: ignored
    EXPECT_EQ(t.flags(), StarterTable::DRAIN);
    t.flush();
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Flush");
    t.suspend();
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Suspend");
    t.resume();
    state = "Running";
    t.getGlobalStateInfo(state);
    EXPECT_STREQ(state.chars(), "Running");
    EXPECT_EQ(t.flags(), 0);
}

}  // namespace
