// The helper routines of the command frame.
#include "commands/lib/CmdFrame.h"

#include <climits>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"

namespace {

// Both integer clamps cap at the bound, and a value equal to it passes. They differ below zero: -5
// becomes -1 in z_imax but 0 in p_imax.
TEST(CmdFrameTest, Clamps) {
    struct I {
        int (*fn)(int, int);
        int value, bound, want;
    } ints[] = {
        {z_imax, -5, 999, -1},  {z_imax, 1234, 999, 999}, {z_imax, 999, 999, 999},
        {z_imax, 7, 999, 7},    {p_imax, -5, 999999, 0},  {p_imax, 1234567, 999999, 999999},
        {p_imax, 0, 999999, 0},
    };
    for (const I &c : ints) EXPECT_EQ(c.fn(c.value, c.bound), c.want) << c.value;
    // Exact comparison of doubles is fine here, since each result is the input, the bound or zero,
    // with no arithmetic in between.
    EXPECT_EQ(p_dmax(-0.5, 99999.0), 0.0);
    EXPECT_EQ(p_dmax(7.5, 99999.0), 7.5);
    EXPECT_EQ(p_dmax(123456.0, 99999.0), 99999.0);
}

TEST(CmdFrameTest, CommandLineCheckAndQuestionScan) {
    // The last two bytes of the bad word are outside ASCII, which is what the check refuses. The
    // question word has a letter after its mark, so the scan has to find more than a bare "-?".
    char a0[] = "cvq", a1[] = "-u", a2[] = "ann", bad[] = "caf\xc3\xa9", q[] = "-?x";
    char *good[] = {a0, a1, a2};
    char *with_bad[] = {a0, a1, bad, a2};
    EXPECT_EQ(NLS_CommandLineCheck(3, good, "cvq"), 0);
    EXPECT_NE(NLS_CommandLineCheck(4, with_bad, "cvq"), 0);
    EXPECT_EQ(cmd_question_scan(3, good), 0);
    char *with_q[] = {a0, a1, q};
    EXPECT_EQ(cmd_question_scan(3, with_q), 1);
}

// A process exit status keeps only the low eight bits, so 256 or 512 would reach the shell as 0
// and look like success; both become 1. Other negative results are negated, as -7 to 7. INT_MIN
// has no positive counterpart in an int and also becomes 1.
TEST(CmdFrameTest, ExitValuesOfFailuresAreNeverZero) {
    struct Case {
        int result, exit;
    } cases[] = {{0, 0}, {-1, 1}, {-7, 7}, {-256, 1}, {-103, 103}, {512, 1}, {INT_MIN, 1}, {3, 3}};
    for (const Case &c : cases) EXPECT_EQ(cmd_exit_value(c.result), c.exit) << c.result;
}

TEST(CmdFrameTest, NewLineAndRc) {
    // The capture has to be in place before NewLine prints.
    testutil::LogCapture log(D_ALWAYS);
    NewLine();
    EXPECT_EQ(log.text(), "\n");
    set_rc(3);
    EXPECT_EQ(get_rc(), 3);
    EXPECT_EQ(init_params(), 0);
}

}  // namespace

namespace {

// The rows differ in more than their printers. ascii_exit is a value rather than a switch, since
// cvckpt has 255 there, and cvsubmit is the row here with err_is_default set.
TEST(CmdFrameTest, TheFrameTableHoldsEveryVariant) {
    struct Case {
        const char *name;
        CmdPrinterKind quiet, out, err;
        int err_default, ascii_exit, scan;
    } cases[] = {
        {"cvq", CMD_PRINTER, CMD_CV_PRINTER, CMD_CV_PRINTER, 0, 1, 0},
        {"cvrunscheduler", CMD_PRINTER, CMD_PRINTER, CMD_NO_PRINTER, 0, 1, 1},
        {"cvsubmit", CMD_NO_PRINTER, CMD_PRINTER, CMD_PRINTER, 1, 0, 0},
        {"cvckpt", CMD_PRINTER, CMD_PRINTER, CMD_NO_PRINTER, 0, 255, 1},
        {"cvextHVN", CMD_NO_PRINTER, CMD_NO_PRINTER, CMD_NO_PRINTER, 0, 0, 1},
    };
    for (const Case &c : cases) {
        const CmdFrameSpec *f = cmd_frame_spec(c.name);
        // A missing entry must end the test here, because the checks below dereference the
        // pointer.
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->quiet, c.quiet) << c.name;
        EXPECT_EQ(f->out, c.out) << c.name;
        EXPECT_EQ(f->err, c.err) << c.name;
        EXPECT_EQ(f->err_is_default, c.err_default) << c.name;
        EXPECT_EQ(f->ascii_exit, c.ascii_exit) << c.name;
        EXPECT_EQ(f->question_scan, c.scan) << c.name;
    }
    // An unknown name gives null and not some default frame, so callers have to test the result.
    EXPECT_EQ(cmd_frame_spec("cvnosuch"), nullptr);
}

}  // namespace
