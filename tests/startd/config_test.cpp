// The execution daemon's checks of its settings and of step ids from the
// network.
#include <gtest/gtest.h>

#include "startd/core/Startd.h"

namespace {

TEST(StartdConfig, PrestartedStartersAgainstTheLimits) {
    struct Case {
        int value, max, dstg, result;
    } cases[] = {{-2, 4, 0, 1}, {9, 4, 2, 6}, {-3, 0, 0, 0}, {2, 4, 0, 2}, {6, 4, 2, 6}};
    for (const Case &c : cases)
        EXPECT_EQ(Startd::checkPrestarted(c.value, c.max, c.dstg), c.result) << c.value << " " << c.max << " " << c.dstg;
}

TEST(StartdConfig, StepIdsThatMayNameFiles) {
    struct Case {
        const char *id;
        int ok;
    } cases[] = {{"node1.example.com.12.0", 1}, {"h.1.0", 1}, {"host_a-b.3.2", 1},
                 {"h.1", 0},   // no step part
                 {"../etc.1.0", 0}, {"h/x.1.0", 0}, {"h..1.0", 0}, {".h.1.0", 0}, {"h.1.0.", 0},
                 {"h.1.0 x", 0}, {"", 0}, {nullptr, 0}};
    for (const Case &c : cases) EXPECT_EQ(Startd::validStepId(c.id), c.ok) << (c.id ? c.id : "(null)");
}

}  // namespace
