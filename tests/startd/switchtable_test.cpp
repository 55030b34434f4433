// The functors over a step's switch tables, the switch-table error latch
// with its bad-adapter list, and the action program.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/capture_testutil.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Step.h"
#include "startd/core/Startd.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/StartdStep.h"
#include "startd/step/SwitchTables.h"

namespace {

// An adapter whose loads and window operations answer as the test says:
// it refuses the protocols in `refuse` with its load mode.
class ScriptedAdapter : public CvSwitchAdapter {
  public:
    explicit ScriptedAdapter(const char *name) { setAdapterName(string(name)); }
    int loadSwitchTable(Step &, CvSwitchTable &t, string &error) override {
        const std::string p = t.tableProtocol().chars();
        // The call is recorded before the refusal, so a load that fails shows up in calls as well.
        calls.push_back("load " + p);
        // A protocol is refused when its name occurs in refuse. The default empty string holds
        // neither MPI nor LAPI, so both load.
        if (refuse.find(p) == std::string::npos) return 0;
        error = "refused";
        return 1;
    }
    int loadMode() override { return mode; }
    int windowOp(CvSwitchTable &, int action, string &) override {
        calls.push_back("window " + std::to_string(action));
        // The default of 0 matches neither action 5 nor action 3, the ones the tests reach, so
        // every window operation succeeds until a test picks one to fail.
        return fail_window == action ? 1 : 0;
    }
    int sub_type() const override { return type; }
    std::string refuse;
    int mode = 0, fail_window = 0, type = CV_SWITCH_ADAPTER;
    std::vector<std::string> calls;
};

std::map<CvSwitchTable *, CvSwitchAdapter *> g_carrier;
// Looks the table up with count first, because operator[] alone would insert an entry for an
// unknown table. Such a table gets a null adapter.
CvSwitchAdapter *carrier(CvSwitchTable *t) { return g_carrier.count(t) ? g_carrier[t] : nullptr; }

class SwitchTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook is static and outlives the fixture, so the earlier value is kept here and put
        // back in TearDown.
        saved = Step::switchAdapterHook;
        Step::switchAdapterHook = carrier;
    }
    void TearDown() override {
        Step::switchAdapterHook = saved;
        // The adapters in the map are locals of the test body and are gone by now; the entries
        // must not reach the next test.
        g_carrier.clear();
    }
    // Adds a table to the step and names the adapter that carries it. The order of these calls is
    // the order in which the tests expect the walk to visit the tables.
    CvSwitchTable *table(const char *protocol, CvSwitchAdapter *on) {
        CvSwitchTable *t = new CvSwitchTable();
        t->setProtocol(string(protocol));
        step.addSwitchTable(t);
        g_carrier[t] = on;
        return t;
    }
    StartdStep step{0};
    decltype(Step::switchAdapterHook) saved = nullptr;
};

// MPI on both adapters, then LAPI on the second.
TEST_F(SwitchTableTest, ALoadFailsWhenAProtocolIsLoadedNowhereOrTheModeSaysSo) {
    // A refused load is not yet a failure: with load mode 0 the walk goes on, and the result
    // depends on whether each protocol was loaded somewhere. MPI refused by sw0 but taken by sw1
    // gives failed 0; refused by both it gives 1, even though LAPI loads afterwards. With load
    // mode 1 on sw0 the first refusal ends the walk, so sw1 sees no call.
    struct Case {
        const char *name;
        const char *refuse_first, *refuse_second;
        int mode_first;
        int failed;
        std::vector<std::string> second_calls;
    } cases[] = {
        {"all load", "", "", 0, 0, {"load MPI", "load LAPI"}},
        {"MPI fails on the first adapter only", "MPI", "", 0, 0, {"load MPI", "load LAPI"}},
        {"load mode 1 ends the walk at once", "MPI", "", 1, 1, {}},
        {"MPI loaded nowhere, though the last table loads", "MPI", "MPI", 0, 1, {"load MPI", "load LAPI"}},
        {"the last table fails", "", "LAPI", 0, 1, {"load MPI", "load LAPI"}},
    };
    for (const Case &c : cases) {
        // New adapters for each case, so calls starts empty.
        ScriptedAdapter a("sw0"), b("sw1");
        a.refuse = c.refuse_first;
        a.mode = c.mode_first;
        b.refuse = c.refuse_second;
        table("MPI", &a);
        table("MPI", &b);
        table("LAPI", &b);
        LoadSWT load("test: Load Switch Table");
        step.traverseSwitchTables(load);
        EXPECT_EQ(b.calls, c.second_calls) << c.name;
        EXPECT_EQ(load.failed(), c.failed) << c.name;
        if (c.failed) {
            EXPECT_EQ(std::string(load.error_text.chars()), "refused") << c.name;
        }
        while (CvSwitchTable *t = step.switchTables().delete_first()) delete t;
        // The keys point to tables just deleted and the values to adapters that end with this
        // iteration.
        g_carrier.clear();
    }
}

TEST_F(SwitchTableTest, DisableStopsAtAFailureAndTheEnableOnlyTouchesItsAdapterTypes) {
    ScriptedAdapter a("sw0"), b("sw1");
    a.fail_window = 5;
    table("MPI", &a);
    table("MPI", &b);
    testutil::LogCapture log(D_ALWAYS, true);
    DisableSWT disable("stop");
    // Action 5 fails on sw0, so the walk returns 0 and the table on sw1 is not visited.
    EXPECT_EQ(step.traverseSwitchTables(disable), 0);
    EXPECT_TRUE(b.calls.empty()) << "the walk stopped at the first adapter";
    // The two spaces belong to the expected text: nothing is printed between "for" and "on".
    EXPECT_EQ(log.count("stop disable FAILED for  on adapter sw0."), 1);

    // Drops the "window 5" left by the disable, so that an empty list below proves the enable
    // skipped this adapter.
    a.calls.clear();
    a.fail_window = 0;
    b.type = 69;
    b.fail_window = 3;
    PreTolveraEnableSWT enable("stop");
    // Unlike the disable, the enable returns 1 although action 3 fails on sw1; the failure shows
    // in the log only.
    EXPECT_EQ(step.traverseSwitchTables(enable), 1);
    EXPECT_TRUE(a.calls.empty()) << "a plain switch adapter is skipped";
    EXPECT_EQ(b.calls, std::vector<std::string>{"window 3"});
    EXPECT_EQ(log.count("stop pre-tolvera enable FAILED for  on adapter sw1."), 1);
}

TEST(SwitchTableAction, TheSettingIsAProgramWithItsArguments) {
    // rc is 0 for no action, 1 for a program to run and -1 for a refused setting, which leaves
    // argv empty. Words split at runs of spaces only, so "/bin/sh;rm" stays one word.
    struct Case {
        const char *setting;
        int rc;
        std::vector<std::string> argv;
    } cases[] = {
        {"", 0, {}},         {"NONE", 0, {}},
        {"none", 0, {}},     {"  /usr/local/bin/fix  sw0 now ", 1, {"/usr/local/bin/fix", "sw0", "now"}},
        {"fix sw0", -1, {}}, {"/bin/sh;rm", 1, {"/bin/sh;rm"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv;
        EXPECT_EQ(Startd::parseSwitchTableAction(string(c.setting), argv), c.rc) << c.setting;
        EXPECT_EQ(argv, c.argv) << c.setting;
    }
}

TEST(SwitchTableAction, TheProgramRunsWithoutAShellItsOutputLoggedAndIsKilledWhenItHangs) {
    testutil::LogCapture log(D_ALWAYS, true);
    // The shell here is itself the program under test. "x;y" becomes its $0 and goes to stderr, so
    // the two log lines show that both output streams are captured, and exit 3 comes back as the
    // result.
    EXPECT_EQ(Startd::runSwitchTableAction(
                  {"/bin/sh", "-c", "echo from the program; echo $0 >&2; exit 3", "x;y"}, 30),
              3);
    EXPECT_EQ(log.count("action_on_switch_table_error: from the program"), 1);
    EXPECT_EQ(log.count("action_on_switch_table_error: x;y"), 1) << "arguments reach the program as they are";
    // A program that cannot be started gives 127, as a shell would report it.
    EXPECT_EQ(Startd::runSwitchTableAction({"/nonexistent/program"}, 30), 127);
    // The second argument is the limit in seconds: sleep 60 outlasts a limit of 1, is killed and
    // gives -1.
    EXPECT_EQ(Startd::runSwitchTableAction({"/bin/sleep", "60"}, 1), -1);
    EXPECT_EQ(log.count("still runs after 1 seconds; killed."), 1);
}

// Bad adapters: each failure joins the list once, the error is handled once
// per latch, and only the last recovery resumes a daemon drained for it.
TEST(SwitchTableLatch, OnlyTheLastRecoveryResumesADaemonDrainedByTheError) {
    Startd daemon(1);
    StarterTable::badAdaptersHook = [] { return Startd::theStartd->badAdapterCount(); };
    StarterTable::resumeOnAdapterRecovery = 1;
    CvSwitchAdapter *a = new CvSwitchAdapter(), *b = new CvSwitchAdapter();
    // The test holds its own reference on each adapter until the end, because it uses a again
    // after a has left the bad-adapter list.
    a->get_ref("test");
    b->get_ref("test");
    daemon.adapterFailure(a);
    EXPECT_EQ(daemon.switchTableErrorLatch(), 1);
    daemon.adapterFailure(b);
    // The second failure of a adds nothing: the count is 2, not 3.
    daemon.adapterFailure(a);
    EXPECT_EQ(daemon.badAdapterCount(), 2);
    daemon.starterTable().drain(1);
    EXPECT_EQ((unsigned)daemon.starterTable().Global_Status.load(), 0x2200u);

    testutil::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    daemon.adapterRecovery(a);
    EXPECT_EQ(daemon.badAdapterCount(), 1);
    // With b still bad, the status stays as the drain left it.
    EXPECT_EQ((unsigned)daemon.starterTable().Global_Status.load(), 0x2200u);
    daemon.adapterRecovery(b);
    EXPECT_EQ(daemon.badAdapterCount(), 0);
    EXPECT_EQ(log.count("Resume Startd on Adapter Recovery."), 1);
    EXPECT_EQ(daemon.starterTable().Global_Status.load(), 0u);
    EXPECT_EQ(daemon.switchTableErrorLatch(), 0) << "the resume clears the latch";

    // Drained by an administrator as well: no resume on recovery.
    daemon.adapterFailure(a);
    daemon.starterTable().drain(1);
    // drain(1) stands for the adapter error and drain(0) for the administrator; the second one
    // holds back the resume.
    daemon.starterTable().drain(0);
    daemon.adapterRecovery(a);
    // The count covers the whole capture, so 1 is still the earlier resume.
    EXPECT_EQ(log.count("Resume Startd on Adapter Recovery."), 1);
    // Both settings are static and would carry over into later tests, with a hook that reads
    // Startd::theStartd after this daemon has ended.
    StarterTable::badAdaptersHook = nullptr;
    StarterTable::resumeOnAdapterRecovery = 0;
    a->rel_ref("test");
    b->rel_ref("test");
}

}  // namespace
