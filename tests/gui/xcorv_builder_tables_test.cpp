// The job builder's records and setters without a window: what each setter
// keeps, says and doubts, the task geometry check and its editor, the
// requirement expressions the builder takes apart, the resources statement
// both ways, the network statement, and the step list. Dialogs the setters
// ask for are recorded instead of shown.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "corv_monitor/builder.h"
#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/Expr.h"

namespace {

// Text accumulates over calls, so a setter that prints two messages is compared as one string in
// the order printed. Tests that check one call at a time clear it in between.
std::string said;
void capture(const char *text) { said += text; }

// One request for a dialog, as a setter made it. In the checkpoint test kind 1 is the information
// and kind 0 the error; over names the part of the window the dialog belongs to.
struct Dialog {
    int kind;
    std::string over, message;
    int help;
};
std::vector<Dialog> dialogs;
// Stands in for the entry fields of the window. It is separate from the records in BuilderProcs:
// calling a setter does not change it, so a test that needs a cross-check against another field
// has to fill it here first.
std::map<std::string, std::string> fields;
std::vector<std::string> sensitized;

// A null over is stored as an empty string, but message is not guarded and must not be null, since
// a std::string cannot be built from a null pointer. The unnamed third text is dropped, so no test
// can check it.
void record_dialog(int kind, const char *over, const char *, const char *message, int help) {
    dialogs.push_back({kind, over ? over : "", message, help});
}
// Looks up with find and not with the index operator, so that asking for a field no test has
// filled gives an empty string without adding an entry to the map.
std::string read_field(const char *name) {
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
}
// Folds the name and the state into one string, for example "MPI_Level-" for a switch-off, so that
// a whole sequence of calls can be compared with one vector.
void record_sensitize(const char *what, int on) {
    sensitized.push_back(std::string(what) + (on ? "+" : "-"));
}

// The code under test keeps its state in globals, so the fixture holds none itself and only puts
// those globals into a known state. Several tests call SetUp again halfway, to start the next case
// as a new test would.
class Builder : public ::testing::Test {
  protected:
    void SetUp() override {
        ExternDprintfBuffer = DprintfBuffer;
        ExternDprintfRoutine = capture;
        DebugFlags = D_ALWAYS | D_NOHEADER;
        // Starting from bld_ui_none() drops any hook that an earlier part of a test installed,
        // such as net_set; only then are the three recording hooks put in.
        bld_ui = bld_ui_none();
        bld_ui.dialog = record_dialog;
        bld_ui.field = read_field;
        bld_ui.sensitize = record_sensitize;
        said.clear();
        dialogs.clear();
        fields.clear();
        sensitized.clear();
        fresh_procs();
        // Some dialogs are raised once and then held back by a latch. Without this reset a dialog
        // raised in one case would be missing in the next one, and the size checks on dialogs
        // would fail.
        bld_reset_latches();
        found_errors = 0;
        found_adapter = conv_adapter = conv_ztl_user = 0;
    }
    // The hooks point at functions of this test program, so they are taken out again. The help
    // topic test at the end has no fixture and runs without them.
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        ExternDprintfBuffer = nullptr;
        bld_ui = bld_ui_none();
    }
    // Makes an unset field comparable: a null pointer becomes "(absent)", which differs from a
    // field that is set but empty. The adapter device checks depend on that difference.
    static std::string text(const char *t) { return t ? t : "(absent)"; }
};

// A value above the range is cut to 100 and is no error, while a word or a negative number is
// refused. A refusal counts as an error only if nothing was set before: "abc" over -1 gives one
// error, "abc" over 40 keeps 40, adds a second message and counts none.
TEST_F(Builder, PriorityKeepsItsRangeAndSaysWhatItUsesInstead) {
    struct Case {
        int before;
        const char *typed;
        int after;
        const char *message;
        int error;
    } cases[] = {
        {-1, "+0", 0, "", 0},
        {-1, "250", 100, "2539-069 The maximum value for user priority, 100, is used instead of 250\n", 0},
        {-1, "55", 55, "", 0},
        {-1, "", -1, "", 0},
        {-1, "abc", -1, "2539-067 User priority, abc, is not valid.  It is ignored.\n", 1},
        {40, "abc", 40,
         "2539-067 User priority, abc, is not valid.  It is ignored.\n"
         "2539-068 Previously set user priority value, 40, is used.\n",
         0},
        {40, "-5", 40,
         "2539-067 User priority, -5, is not valid.  It is ignored.\n"
         "2539-068 Previously set user priority value, 40, is used.\n",
         0},
    };
    for (const Case &c : cases) {
        // Each row needs its own reset, because the messages and found_errors would otherwise add
        // up over the rows.
        SetUp();
        BuilderProcs->user_priority = c.before;
        cmdSetPriority(c.typed);
        EXPECT_EQ(BuilderProcs->user_priority, c.after) << c.typed;
        EXPECT_EQ(said, c.message) << c.typed;
        EXPECT_EQ(found_errors, c.error) << c.typed;
    }
}

// The member pointer lets one loop drive setters that write different fields. Not each refusal
// counts as an error: of the refused words here only the node usage raises found_errors. An empty
// entry is no refusal; it clears the field to null.
TEST_F(Builder, WordChoicesAreLoweredAndARefusedWordLeavesTheField) {
    struct Case {
        void (*setter)(const char *);
        char *BuilderProc::*field;
        const char *typed, *stored, *message;
        int error;
    } cases[] = {
        {cmdSetBulkXfer, &BuilderProc::bulkxfer, "YES", "yes", "", 0},
        {cmdSetBulkXfer, &BuilderProc::bulkxfer, "maybe", "no",
         "2539-125 maybe is not a valid Bulk Transfer option. It is ignored.\n", 0},
        {cmdSetCopyEnv, &BuilderProc::env_copy, "Master", "master", "", 0},
        {cmdSetCopyEnv, &BuilderProc::env_copy, "some", "no",
         "2539-126 some is not a valid Copy Environment option. It is ignored.\n", 0},
        {cmdSetNodeUsage, &BuilderProc::node_usage, "slice_not_shared", "slice_not_shared", "", 0},
        {cmdSetNodeUsage, &BuilderProc::node_usage, "half", "no",
         "2539-097 Node Usage, half, is not valid.  It is ignored.\n", 1},
        {cmdSetSMT, &BuilderProc::smt, "AS_IS", "as_is", "", 0},
        {cmdSetSMT, &BuilderProc::smt, "off", "no",
         "2539-125 off is not a valid SMT option. It is ignored.\n", 0},
        {cmdSetSMT, &BuilderProc::smt, "", nullptr, "", 0},
    };
    for (const Case &c : cases) {
        SetUp();
        // The field starts with a known word, so that a refused entry, which must leave "no", can
        // be told from an empty one, which must leave null.
        BuilderProcs->*c.field = strdup("no");
        c.setter(c.typed);
        EXPECT_EQ(text(BuilderProcs->*c.field), text(c.stored)) << c.typed;
        EXPECT_EQ(said, c.message);
        EXPECT_EQ(found_errors, c.error) << c.typed;
    }
}

TEST_F(Builder, NodeCountsRefuseWhatIsBelowOneAndTheOrderDialogComesOnce) {
    cmdSetMinNode("0");
    EXPECT_EQ(BuilderProcs->min_nodes, 0);
    EXPECT_EQ(said, "2539-091 Minimum number of nodes, 0, is not valid.  It is ignored.\n");
    EXPECT_EQ(found_errors, 1);
    said.clear();
    // Zero and a negative number end differently: after "0" the record holds 0, while "-3" leaves
    // the earlier 3 in place. An empty entry puts back -1, the value a fresh record has for no
    // minimum.
    BuilderProcs->min_nodes = 3;
    cmdSetMinNode("-3");
    EXPECT_EQ(BuilderProcs->min_nodes, 3);
    EXPECT_NE(said.find("2539-091"), std::string::npos);
    cmdSetMinNode("");
    EXPECT_EQ(BuilderProcs->min_nodes, -1);

    // Tasks per node: a maximum of 2 set, minimums of 4 and then 5 typed.
    BuilderProcs->node_model = 1;
    // The minimum is compared with the text in the other entry field, so the field is filled as
    // well as the setter called. 4 is above 2 and raises the dialog; 5 is too, but the latch holds
    // the second one back. The dialog does not refuse the value: 5 is stored.
    fields["max_nodes"] = "2";
    cmdSetMaxNode("2");
    cmdSetMinNode("4");
    cmdSetMinNode("5");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].over, "nodes");
    EXPECT_EQ(dialogs[0].message, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    EXPECT_EQ(dialogs[0].help, 199);
    EXPECT_EQ(BuilderProcs->min_nodes, 5);
    // The mirror: a maximum below the minimum field.
    bld_reset_latches();
    dialogs.clear();
    // Now the field holds 5 and the typed maximum is 3, so the same rule is broken from the other
    // side. Again the value is stored in spite of the dialog.
    fields["min_nodes"] = "5";
    cmdSetMaxNode("3");
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(BuilderProcs->max_nodes, 3);
}

TEST_F(Builder, TasksAndBlockingCheckEachOtherThroughTheNodesFields) {
    // Nodes from the fields: the larger of min and max.
    fields = {{"min_nodes", "2"}, {"max_nodes", "6"}};
    // The fields give 2 and 6, so 6 nodes are set against 4 tasks. This check only warns through
    // the message text: no dialog is asked for, and the 4 is kept.
    cmdSetTotalTasks("4");
    EXPECT_EQ(said, "2539-098 The number of nodes (6) exceeds the number of tasks (4).\n");
    EXPECT_EQ(text(BuilderProcs->total_tasks), "4");
    said.clear();
    cmdSetTotalTasks("0");
    EXPECT_EQ(said, "2539-094 Total Tasks, 0, is not valid.  It is ignored.\n");
    EXPECT_EQ(text(BuilderProcs->total_tasks), "0");
    cmdSetTasksPerNode("-1");
    EXPECT_EQ(text(BuilderProcs->tasks_per_node), "(absent)");

    // Custom blocking: blocking above the tasks, blocking without tasks.
    SetUp();
    BuilderProcs->node_model = 3;
    // With this node model the blocking field takes part in the check: 8 is above 4 tasks.
    // Emptying the tasks while blocking still holds 8 breaks another rule and raises its own
    // dialog, so the first one does not silence the second.
    fields = {{"blocking", "8"}};
    cmdSetTotalTasks("4");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "2539-181 The value for blocking (8) exceeds the number of tasks (4).");
    EXPECT_EQ(dialogs[0].help, 220);
    cmdSetTotalTasks("");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].message, "2539-182 When Blocking is specified, Total Tasks must also be specified.");
    SetUp();
    BuilderProcs->blocking_type = 2;
    cmdSetBlockingInteger("");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "2539-192 A value is required for Blocking Integer.");
    // The number of tasks comes from the entry field, not from the record, which has none after
    // the reset. 5 is above 3, yet the blocking value is stored all the same.
    fields = {{"total_tasks", "3"}};
    cmdSetBlockingInteger("5");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].message, "2539-181 The value for blocking (5) exceeds the number of tasks (3).");
    EXPECT_EQ(text(BuilderProcs->blocking), "5");
}

// The limit is 255 characters for directory, slash and file together. The directory is 201 long,
// so a file of 53 gives 201 + 1 + 53 = 255 and passes, and one of 54 gives 256 and is an error. A
// name with a macro can grow when it is expanded, so 246 already raises the information.
TEST_F(Builder, CheckpointPathLengthsRaiseTheInformationOrTheErrorOnce) {
    std::string dir = "/" + std::string(200, 'd');
    struct Case {
        std::string file;
        int kind;  // -1: no dialog
    } cases[] = {
        {std::string(40, 'f'), -1},          // 242 characters
        {"$(x)" + std::string(40, 'f'), 1},  // 246 with a macro
        {std::string(53, 'f'), -1},          // 255
        {std::string(54, 'f'), 0},           // 256
    };
    for (const Case &c : cases) {
        SetUp();
        cmdSetCkptDir(dir.c_str());
        cmdSetCkptFile(c.file.c_str());
        // The same file is set twice on purpose: the second call must not raise the dialog again.
        cmdSetCkptFile(c.file.c_str());
        EXPECT_EQ(text(BuilderProcs->ckpt_file), c.file);
        if (c.kind < 0) {
            EXPECT_TRUE(dialogs.empty()) << c.file;
            continue;
        }
        ASSERT_EQ(dialogs.size(), 1u) << c.file;
        EXPECT_EQ(dialogs[0].kind, c.kind);
        EXPECT_EQ(dialogs[0].over, "ckpt");
        // A find result of 0 means that the message starts with this text. The rest of the message
        // is left unchecked.
        EXPECT_EQ(
            dialogs[0].message.find(c.kind ? "The length of the ckpt file full path name may exceed"
                                           : "2539-103 The length of the ckpt file full path name exceeds"),
            0u);
    }
    // Relative paths: the directory then the file; a file from the root alone.
    EXPECT_EQ(cmdCheckCkptFileDir("/ck", "f"), "/ck/f");
    // An absolute file name replaces the directory instead of being joined to it, and an empty
    // file name gives an empty path even when a directory is set.
    EXPECT_EQ(cmdCheckCkptFileDir("/ck/", "/abs/f"), "/abs/f");
    EXPECT_EQ(cmdCheckCkptFileDir("/ck", ""), "");
}

TEST_F(Builder, NetworkSettingsKeepTheirModeRules) {
    cmdSetNetMode1(0);  // MPI IP
    // Choosing IP switches off both the level and the rCxt blocks, and the vector also fixes the
    // order in which the two are switched.
    EXPECT_EQ(sensitized, (std::vector<std::string>{"MPI_Level-", "MPI_RcxtBlocks-"}));
    cmdSetMpiRcxtBlocks("4");
    EXPECT_EQ(said, "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n");
    EXPECT_EQ(found_errors, 0);
    EXPECT_EQ(text(BuilderProcs->mpi_rcxtblocks), "(absent)");
    said.clear();
    // The part before the underscore picks the protocol whose field is written, and the rest is
    // stored in lower case, here "high". In IP mode the level brings a message but is still
    // stored, unlike the rCxt blocks, which are refused.
    cmdSetNetSClass("*MPI_High");
    EXPECT_NE(said.find("2539-195"), std::string::npos);
    EXPECT_EQ(text(BuilderProcs->mpi_comm_level), "high");
    said.clear();
    // The mode must change first: under IP any count is turned down with 2539-111, so the range
    // check with 2539-110 is reached only in US mode.
    cmdSetNetMode("*MPI_US");
    cmdSetMpiRcxtBlocks("0");
    EXPECT_EQ(said, "2539-110 rCxt Blocks, 0, is not valid.  It is ignored.\n");
    cmdSetMpiRcxtBlocks("4");
    EXPECT_EQ(text(BuilderProcs->mpi_rcxtblocks), "4");
    cmdSetKemuInstances("MAX");
    EXPECT_EQ(text(BuilderProcs->kemu_instances), "MAX");
    said.clear();
    cmdSetKemuInstances("0");
    EXPECT_EQ(said, "2539-108 Instances, 0, is not valid.  It is ignored.\n");
    cmdSetNetUsage("*KEMU_Not_Shared");
    EXPECT_EQ(text(BuilderProcs->kemu_usage), "not_shared");
}

TEST_F(Builder, RequirementWithAnAdapterIsRefusedOnceTwiceOrBesideANetwork) {
    // One requirement may name an adapter at most once. Two of them refuse the whole expression,
    // so nothing reaches req_other.
    cmdSetRequirement("(Adapter == \"en0\") && (Adapter == \"fi0\")");
    EXPECT_NE(said.find("2539-136"), std::string::npos);
    EXPECT_EQ(text(BuilderProcs->req_other), "(absent)");
    // The hook reports that a network is already set. An adapter in the requirement then clashes
    // with it, and the name is found whatever its case. A requirement without an adapter, such as
    // the memory one below, is still stored.
    bld_ui.net_set = [] { return 1; };
    cmdSetRequirement("adapter == \"en0\"");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].over, "requirements");
    EXPECT_EQ(text(BuilderProcs->req_other), "(absent)");
    cmdSetRequirement("Memory >= 64");
    EXPECT_EQ(text(BuilderProcs->req_other), "Memory >= 64");
    // For a preference the mere name is enough to be refused; no comparison is needed.
    cmdSetPreference("(adapter)");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].message, "2539-130 Adapter preference is not supported.  It is ignored.");
}

TEST_F(Builder, VelQuonValuesOnlyForTheirRequestKindAndInvalidOnesSayedOnce) {
    cmdSetVQShape("1x2");
    EXPECT_EQ(BuilderProcs->vq_shape_x, 0);  // not a Vel Quon step
    // Both choices have to come before the value: the shape is taken only for job type 2 with
    // request 2, and the size with request 1. A shape of two numbers leaves the third at 0.
    cmdSetJobType(2);
    cmdSetVQRequest(2);
    cmdSetVQShape("1x2");
    EXPECT_EQ(BuilderProcs->vq_shape_x, 1);
    EXPECT_EQ(BuilderProcs->vq_shape_y, 2);
    EXPECT_EQ(BuilderProcs->vq_shape_z, 0);
    cmdSetVQShape("0x2x2");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "2539-117 The Vel Quon Shape, 1x2, is not valid.");
    EXPECT_EQ(dialogs[0].over, "vq");
    cmdSetVQRequest(1);
    // Trailing characters refuse the whole entry. The size stays 0 and does not become 12.
    cmdSetVQSize("12a");
    EXPECT_EQ(BuilderProcs->vq_size, 0);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].message, "2539-118 The Vel Quon Size, 12a, is not valid.");
    cmdSetVQSize("32");
    EXPECT_EQ(BuilderProcs->vq_size, 32);
}

TEST_F(Builder, TaskGeometryTableGivesTheFirstRuleBroken) {
    // The result is the help number of the rule broken, or 0 for a good expression. In this table
    // it is the message number plus 80, so 2539-166 goes with 246. Where an expression breaks more
    // than one rule, the row fixes which check comes first, so reordering the checks can break
    // rows.
    struct Case {
        const char *geometry;
        int number;
        const char *message;
    } cases[] = {
        {"", 0, ""},
        {"{(0,1) (2,3)}", 0, ""},
        {"{ ( 0 , 1 )(2, 3) }", 0, ""},
        {"   ", 246, "2539-166 For Task Geometry, task ID(s) have to be specified."},
        {"(0,1)", 247, "2539-167 For Task Geometry, the expression must start with a \"{\"."},
        {"{(0,1)", 248, "2539-168 For Task Geometry, the expression must end with a \"}\"."},
        {"{(0,1)}x", 249, "2539-169 For Task Geometry, extra character(s) are found after \"}\"."},
        {"{((0))}", 250, "2539-170 For Task Geometry, left parenthesis cannot be nested."},
        {"{0,1}", 251, "2539-171 For Task Geometry, expected \"(\", but another character is encountered."},
        {"{(0,1}", 252, "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."},
        {"{}", 253, "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
        {"{(0,,1)}", 254,
         "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid."},
        {"{(0,a)}", 255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
        {"{(0,99999999999)}", 255, "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
        {"{(0,2)}", 256, "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete."},
        {"{(0,1)(1,2)}", 257, "2539-177 For Task Geometry, duplicate task IDs are specified."},
        {"{(0,1) x}", 258,
         "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."},
    };
    for (const Case &c : cases) {
        // Declared inside the loop, so a message left by one row cannot stand in for a missing one
        // in the next. Good rows must leave it empty.
        std::string message;
        EXPECT_EQ(bld_geometry_problem(c.geometry, &message), c.number) << c.geometry;
        EXPECT_EQ(message, c.message) << c.geometry;
    }
    // Through the setter: refused with the dialog over Nodes, kept out.
    cmdSetTaskGeometry("{(0,1)(2,3)}");
    // ID 1 appears on two nodes, so this entry is refused and the geometry from the call before
    // must survive it.
    cmdSetTaskGeometry("{(0,1)(1,2)}");
    EXPECT_EQ(text(BuilderProcs->task_geometry), "{(0,1)(2,3)}");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].over, "nodes");
    EXPECT_EQ(dialogs[0].help, 205);
    EXPECT_EQ(found_errors, 1);
}

TEST_F(Builder, GeometryEditorComposesRowsAndNamesWhatIsMissing) {
    std::string g, m;
    // Blanks and commas both separate IDs within a row, each row becomes one pair of parentheses,
    // and the typed order is kept: "3,2" is not sorted.
    EXPECT_EQ(bld_compose_geometry({"0 1", "3,2"}, &g, &m), 0);
    EXPECT_EQ(g, "{(0,1)(3,2)}");
    EXPECT_EQ(bld_compose_geometry({"0 1", "3"}, &g, &m), 245);
    EXPECT_EQ(m, "2539-165 These task IDs are missing from the specified range: 2 ");
    // A row of separators only counts as empty. Rows are numbered from 1 in the messages, so the
    // second one is Node 2.
    EXPECT_EQ(bld_compose_geometry({"0", " , "}, &g, &m), 243);
    EXPECT_EQ(m, "2539-163 A task ID is needed for Node 2.");
    EXPECT_EQ(bld_compose_geometry({"0 1", "1"}, &g, &m), 244);
    EXPECT_EQ(m, "2539-164 Task ID 1 on Node 2 is a duplicate.");
    // A large ID needs no table of its size; at most 100 missing are named.
    EXPECT_EQ(bld_compose_geometry({"0", "2000000000"}, &g, &m), 245);
    EXPECT_EQ(m.compare(m.size() - 3, 3, "..."), 0);
    EXPECT_NE(m.find(" 100 ..."), std::string::npos);
    EXPECT_EQ(m.find(" 101 "), std::string::npos);
}

// Only comparisons joined with && can be shown in separate fields: each name once, == for names
// and >= for amounts. A form outside that gives 4, and an unknown name such as Colour gives 16. An
// adapter does not spoil the result; it is counted in found_adapter.
TEST_F(Builder, RequirementFormsTheBuilderCanTakeApart) {
    struct Case {
        const char *expression;
        int result, adapters;
    } cases[] = {
        {"Arch == \"x86_64\" && Memory >= 512", 0, 0},
        {"Arch == \"x86_64\" && Arch == \"ppc\"", 4, 0},
        {"Memory > 512", 4, 0},
        {"OpSys != \"Linux\"", 4, 0},
        {"Arch == \"a\" || Arch == \"b\"", 4, 0},
        {"Arch == \"a\" || OpSys == \"b\"", 4, 0},
        {"Colour == \"red\"", 16, 0},
        {"Adapter == \"ztl_ip\" && Disk >= 10", 0, 1},
    };
    for (const Case &c : cases) {
        // display_requirements reports adapters through this global, so it is cleared before each
        // expression to keep the count per row.
        found_adapter = 0;
        // The scanner is given a whole assignment, so the bare expression gets a left side first.
        // The tree belongs to the caller, who frees it at the end of the loop.
        EXPR *e = scan((std::string("requirements = ") + c.expression).c_str());
        ASSERT_NE(e, nullptr) << c.expression;
        EXPECT_EQ(display_requirements(e), c.result) << c.expression;
        EXPECT_EQ(found_adapter, c.adapters) << c.expression;
        free_expr(e);
    }
}

TEST_F(Builder, ExpressionsAreTakenApartIntoTheirFields) {
    EXPR *e = scan("requirements = Arch == \"x86_64\" && Memory >= 512 && Pool == 3 && CV_Version == 4");
    ASSERT_NE(e, nullptr);
    std::vector<std::string> shown;
    // The hook writes into the same string as the debug messages. The check for 2539-160 therefore
    // searches for the number instead of comparing all the text.
    bld_part_shown = [](int, const char *k, const char *v) { said += std::string(k) + "=" + v + ";"; };
    // The second argument picks the target: 1 fills the req_ fields, 0 the prf_ fields and 2 the
    // memory of a Vel Quon step. Names are stored with a blank after them, "x86_64 ", while
    // amounts are stored bare, "512".
    build_parse_requirements(e, 1, 1);
    EXPECT_EQ(text(BuilderProcs->req_arch), "x86_64 ");
    EXPECT_EQ(text(BuilderProcs->req_memory), "512");
    EXPECT_EQ(text(BuilderProcs->req_pool), "3");
    // An unquoted version is refused when shown.
    EXPECT_EQ(text(BuilderProcs->req_version), "(absent)");
    EXPECT_NE(said.find("2539-160"), std::string::npos);
    free_expr(e);
    e = scan("preferences = OpSys == \"Linux\"");
    build_parse_requirements(e, 0, 0);
    EXPECT_EQ(text(BuilderProcs->prf_opsys), "Linux ");
    free_expr(e);
    // Each expression starts from empty accumulators.
    e = scan("requirements = Arch == \"ppc\" && OpSys == \"FreeBSD\"");
    build_parse_requirements(e, 1, 0);
    EXPECT_EQ(text(BuilderProcs->req_arch), "ppc ");
    EXPECT_EQ(text(BuilderProcs->req_opsys), "FreeBSD ");
    free_expr(e);
    // A Vel Quon step takes only the memory.
    cmdSetJobType(2);
    e = scan("requirements = Memory >= 1024 && Arch == \"x\"");
    build_parse_requirements(e, 2, 0);
    EXPECT_EQ(text(BuilderProcs->vq_req_memory), "1024");
    free_expr(e);
    // This hook is not part of bld_ui, so the fixture does not take it out and the test has to.
    bld_part_shown = nullptr;

    char set[] = "{ \"a\"   \"b\" }";
    // Braces and quotes go, and a run of blanks between the names shrinks to one. Each name, the
    // last one too, ends with a blank, as in the fields above.
    EXPECT_STREQ(build_strip_set(set), "a b ");
}

// An amount without a unit keeps a blank before the closing parenthesis, "512 ", while "512 mb" is
// joined to "512mb". Memory has to be above zero, but other resources may be zero. The star after
// licA belongs to the shown name and is left out of the statement; a blank entry writes nothing.
TEST_F(Builder, ResourcesStatementBothWays) {
    struct Case {
        std::string name, typed, statement, message;
    } cases[] = {
        {"ConsumableMemory", "512", "ConsumableMemory(512 ) ", ""},
        {"ConsumableMemory", "512 mb", "ConsumableMemory(512mb) ", ""},
        {"ConsumableMemory", "512 xb", "",
         "2539-189 Unexpected value xb is found in input field for ConsumableMemory."},
        {"ConsumableMemory", "mb", "",
         "2539-190 The value mb in the input field for ConsumableMemory does not start with an integer."},
        {"ConsumableMemory", "0", "",
         "2539-186 The resource requirement ConsumableMemory must have a value greater "
         "than zero."},
        {"ConsumableCpus", "-1", "",
         "2539-121 The resource requirement ConsumableCpus must have a value greater than "
         "or equal to zero."},
        {"licA*", "2", "licA(2) ", ""},
        {"licA*", "   ", "", ""},
    };
    for (const Case &c : cases) {
        std::string s, m;
        int r = bld_compose_resources({{c.name, c.typed}}, &s, &m);
        // The result and the message go together: -1 exactly when there is something to say, and
        // then the statement stays empty.
        EXPECT_EQ(r, c.message.empty() ? 0 : -1) << c.typed;
        EXPECT_EQ(s, c.statement) << c.typed;
        EXPECT_EQ(m, c.message) << c.typed;
    }
    // Read back into the rows of the configured resources.
    static char r0[] = "ConsumableMemory", r1[] = "licA";
    static char *names[] = {r0, r1, nullptr};
    // The table needs both the null at its end and the matching count. The values come back in the
    // order of this table, one for each configured resource, whatever stands between them in the
    // statement.
    builder_info.resource_names = names;
    builder_info.resource_count = 2;
    std::vector<std::string> values;
    // A resource that is not configured is reported and skipped, and the result is still 0. Bad
    // syntax, such as a missing parenthesis or a value that is no number, gives -1.
    EXPECT_EQ(build_restore_resources("ConsumableMemory(512mb) undefinedRes(3) licA(2) ", &values), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"512mb", "2"}));
    EXPECT_EQ(said, "2539-188 The consumable resource undefinedRes is not defined.  It is ignored.\n");
    said.clear();
    EXPECT_EQ(build_restore_resources("licA(2", &values), -1);
    EXPECT_NE(said.find("2539-187"), std::string::npos);
    said.clear();
    EXPECT_EQ(build_restore_resources("licA(x)", &values), -1);
    EXPECT_NE(said.find("2539-185"), std::string::npos);
    // A memory amount below one names its resource, on one line.
    for (const char *statement : {"ConsumableMemory(0mb)", "licA(2) ConsumableMemory(0 ) "}) {
        said.clear();
        EXPECT_EQ(build_restore_resources(statement, &values), -1) << statement;
        EXPECT_EQ(said,
                  "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n")
            << statement;
    }
    // The table points at this test's own arrays, and SetUp does not touch builder_info, so it is
    // put back by hand.
    builder_info.resource_names = nullptr;
    builder_info.resource_count = 0;
}

TEST_F(Builder, NetworkStatementOptionsAndTheAdapterConversion) {
    // After the device the options are told apart by their words, not by their place, and blanks
    // round them are dropped. If the fifth option were read, "low" would replace "high" as the
    // level.
    build_set_network(0, "tgw0, shared ,US,high,instances=max,low", "file", 0);
    EXPECT_EQ(text(BuilderProcs->mpi_network), "MPI");
    EXPECT_EQ(text(BuilderProcs->mpi_type), "tgw0");
    EXPECT_EQ(text(BuilderProcs->mpi_usage), "shared");
    EXPECT_EQ(text(BuilderProcs->mpi_mode), "US");
    EXPECT_EQ(text(BuilderProcs->mpi_comm_level), "high");  // the fifth option is ignored
    EXPECT_EQ(text(BuilderProcs->mpi_instances), "max");
    EXPECT_EQ(said, "");
    // First argument 1 fills the kemu fields, where 0 filled the mpi ones. The bare rcxtblocks has
    // no value, so it stores nothing and prints nothing; only the two values out of range are
    // reported.
    build_set_network(1, "sn0,us,instances=0,rcxtblocks,rcxtblocks=-1", "file", 0);
    EXPECT_EQ(said,
              "2539-108 Instances, 0, is not valid.  It is ignored.\n"
              "2539-110 rCxt Blocks, -1, is not valid.  It is ignored.\n");
    EXPECT_EQ(text(BuilderProcs->kemu_instances), "(absent)");
    EXPECT_EQ(text(BuilderProcs->kemu_rcxtblocks), "(absent)");
    said.clear();
    build_set_network(1, "sn0,fast", "file", 0);
    EXPECT_EQ(said,
              "2539-142  fast is not a valid adapter usage, mode, level, or instance. It is ignored.\n");

    // Three outcomes matter here: a device name, an empty string for an adapter that is known but
    // has no device, and null for an unknown one.
    struct Case {
        const char *adapter, *device;
    } cases[] = {{"ztl_ip", "tgw0"},         {"Ethernet", "en0"}, {"fddi", "fi0"},
                 {"TokenRing", "tr0"},       {"fcs", "fcs0"},     {"ztl_user", ""},
                 {"carrier_pigeon", nullptr}};
    for (const Case &c : cases) {
        const char *d = bld_adapter_device(c.adapter);
        EXPECT_EQ(text(d), text(c.device)) << c.adapter;
    }
    static char a0[] = "tgw0", a1[] = "kz_all";
    static char *adapters[] = {a0, a1, nullptr};
    // SetUp leaves builder_info alone, so the adapter list stays in force through both resets
    // below. It has tgw0 but not fi0.
    builder_info.adapters = adapters;
    builder_info.adapter_count = 2;
    SetUp();
    // ztl_ip maps to tgw0, which is in the list, so a network statement is made and the adapter
    // counts as converted, not as found. fddi maps to fi0, which is not in the list, and gives
    // 2539-152. ztl_user is left as a found adapter with its own flag.
    build_adapter_to_network("ztl_ip");
    EXPECT_EQ(text(BuilderProcs->mpi_type), "tgw0");
    EXPECT_EQ(text(BuilderProcs->mpi_mode), "IP");
    EXPECT_EQ(conv_adapter, 1);
    EXPECT_EQ(found_adapter, 0);
    EXPECT_NE(said.find("generated from the Adapter ztl_ip"), std::string::npos);
    SetUp();
    build_adapter_to_network("fddi");
    EXPECT_NE(said.find("2539-152"), std::string::npos);
    build_adapter_to_network("ztl_user");
    EXPECT_EQ(found_adapter, 1);
    EXPECT_EQ(conv_ztl_user, 1);
    builder_info.adapters = nullptr;
    builder_info.adapter_count = 0;
}

TEST_F(Builder, ClusterFilesAndListGoToTheirSteps) {
    cmdSetClusterOut("/a,/ra");
    EXPECT_EQ(BuilderProcs->cluster_output_count, 1);
    std::vector<std::pair<std::string, std::string>> rows = {{"/a", "/ra"}, {"", ""}, {"/c", "/rc"}};
    // The rows replace what was stored instead of being added to it: one entry and three rows, of
    // which one is empty, give 2 and not 3. Storing the list again with a fourth row gives 3.
    EXPECT_EQ(bld_store_cluster_rows(rows, 1), 0);
    EXPECT_EQ(BuilderProcs->cluster_output_count, 2);
    EXPECT_STREQ(BuilderProcs->cluster_output_files[1], "/c,/rc");
    rows.push_back({"/d", "/rd"});
    EXPECT_EQ(bld_store_cluster_rows(rows, 1), 0);
    EXPECT_EQ(BuilderProcs->cluster_output_count, 3);
    // A blank in the main field removes the first entry.
    cmdSetClusterOut(" ");
    EXPECT_EQ(BuilderProcs->cluster_output_count, 2);
    EXPECT_STREQ(BuilderProcs->cluster_output_files[0], "/c,/rc");
    // A row with only one half of the pair is refused with 1.
    EXPECT_EQ(bld_store_cluster_rows({{"/x", ""}}, 0), 1);
    bld_link_after_shown();
    // The shown step is now the second, but the cluster list belongs to the whole job and must go
    // to the first record.
    cmdSetCluster("c1 c2 ");
    EXPECT_EQ(text(First_Proc->cluster_list), "c1 c2 ");
    EXPECT_EQ(text(BuilderProcs->cluster_list), "(absent)");
    EXPECT_EQ(said, "Setting cluster list to c1 c2 \n");
}

TEST_F(Builder, StepsInheritTheRadioValuesAndKeepTheJobDataOnTheFirst) {
    cmdSetJobType(3);
    cmdSetCheckpoint(2);
    cmdSetNotification(3);
    cmdSetExecutable("/bin/one");
    cmdSetJobName("job");
    cmdSetCluster("east west");
    First_Proc->script_lines = new std::vector<std::string>{"echo hi\n"};
    bld_link_after_shown();  // step 2
    EXPECT_EQ(Step_Num, 2);
    EXPECT_EQ(BuilderProcs->checkpoint, 2);
    EXPECT_EQ(BuilderProcs->notification, 3);
    EXPECT_EQ(text(BuilderProcs->job_type), "MPICH");
    EXPECT_EQ(text(BuilderProcs->executable), "(absent)");
    cmdSetExecutable("/bin/two");
    bld_link_after_shown();  // step 3
    cmdSetExecutable("/bin/three");
    // Add after step 2 of 3: the new step is 3, the old third is 4.
    ASSERT_EQ(bld_go_to(2), 1);
    // Changed on step 2 only, to show that a new step takes its radio values from the shown step:
    // it gets 4, not the 3 of the first step.
    cmdSetNotification(4);
    bld_link_after_shown();
    EXPECT_EQ(Step_Num, 3);
    EXPECT_EQ(Total_Num_Steps, 4);
    EXPECT_EQ(BuilderProcs->notification, 4);
    ASSERT_EQ(bld_go_to(4), 1);
    EXPECT_EQ(text(BuilderProcs->executable), "/bin/three");
    // Steps count from 1. A number outside 1 to 4 returns 0 and leaves step 4 on show.
    EXPECT_EQ(bld_go_to(0), 0);
    EXPECT_EQ(bld_go_to(5), 0);
    EXPECT_EQ(Step_Num, 4);

    // A new first step takes the old first's radio values and the job data.
    bld_link_first();
    EXPECT_EQ(Step_Num, 1);
    EXPECT_EQ(Total_Num_Steps, 5);
    EXPECT_EQ(text(First_Proc->job_name), "job");
    EXPECT_EQ(text(First_Proc->cluster_list), "east west");
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_EQ(text(First_Proc->next->job_name), "(absent)");
    EXPECT_EQ(text(First_Proc->next->cluster_list), "(absent)");
    EXPECT_EQ(First_Proc->next->script_lines, nullptr);
    EXPECT_EQ(First_Proc->checkpoint, 2);
    // Deleting the first moves them on.
    bld_unlink_shown();
    EXPECT_EQ(Total_Num_Steps, 4);
    EXPECT_EQ(text(First_Proc->executable), "/bin/one");
    EXPECT_EQ(text(First_Proc->job_name), "job");
    EXPECT_EQ(text(First_Proc->cluster_list), "east west");
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_EQ((*First_Proc->script_lines)[0], "echo hi\n");
    // Deleting another shows the one before it.
    ASSERT_EQ(bld_go_to(3), 1);
    bld_unlink_shown();
    EXPECT_EQ(Step_Num, 2);
    EXPECT_EQ(text(BuilderProcs->executable), "/bin/two");
    EXPECT_EQ(text(BuilderProcs->next->executable), "/bin/three");

    // Clearing keeps the job type and sets the cleared defaults.
    cmdSetImageSize("10");
    cmdSetCopyEnv("all");
    // Clearing works on the shown step in place: the count stays 3, and the number of the job type
    // survives while the text fields go.
    bld_clear_shown();
    EXPECT_EQ(text(BuilderProcs->executable), "(absent)");
    EXPECT_EQ(text(BuilderProcs->image_size), "(absent)");
    EXPECT_EQ(text(BuilderProcs->env_copy), "(absent)");
    EXPECT_EQ(BuilderProcs->job_type_code, 3);
    EXPECT_EQ(BuilderProcs->notification, 1);
    EXPECT_EQ(BuilderProcs->checkpoint, 0);
    EXPECT_EQ(text(BuilderProcs->restart), "no");
    EXPECT_EQ(text(BuilderProcs->restart_from_ckpt), "(absent)");
    EXPECT_EQ(Total_Num_Steps, 3);

    // Starting over keeps one empty step with the first's job type.
    fresh_procs();
    // After a restart -1 marks values that were never set. This differs from 0, which can be typed
    // as a user priority.
    EXPECT_EQ(Total_Num_Steps, 1);
    EXPECT_EQ(First_Proc->next, nullptr);
    EXPECT_EQ(First_Proc->script_lines, nullptr);
    EXPECT_EQ(text(First_Proc->job_name), "(absent)");
    EXPECT_EQ(First_Proc->job_type_code, 3);
    EXPECT_EQ(First_Proc->user_priority, -1);
    EXPECT_EQ(First_Proc->min_nodes, -1);
    EXPECT_EQ(First_Proc->mcm_sni, -1);
    // Deleting the only step starts over.
    cmdSetExecutable("/bin/x");
    // The list may never be empty: with no neighbour left to show, the deletion ends in one fresh
    // step.
    bld_unlink_shown();
    EXPECT_EQ(Total_Num_Steps, 1);
    EXPECT_EQ(text(First_Proc->executable), "(absent)");
}

// Each chosen name gets a blank after it, the same form cmdSetCluster takes. "any" pushes out the
// other choices and stands without the blank, and no choice at all gives an empty string.
TEST_F(Builder, ClusterChoiceJoinsTheChosenNamesOrIsAnyAlone) {
    EXPECT_EQ(bld_cluster_choice({{"c1", true}, {"c2", false}, {"c3", true}, {"any", false}}), "c1 c3 ");
    EXPECT_EQ(bld_cluster_choice({{"c1", true}, {"c2", true}, {"any", true}}), "any");
    EXPECT_EQ(bld_cluster_choice({{"c1", false}, {"any", false}}), "");
}

// Every help topic a row of the window or of a dialog names has its panel
// in the built catalog (the Help button of a row shows it).
TEST(BuilderHelp, EveryTopicOfTheRowsHasAPanel) {
    XcorvCatalog *c = nls_init((std::string(CV_BINARY_DIR) + "/corv.cat").c_str(), "xcorv", 0);
    std::vector<int> topics = bld_help_topics();
    // Guards the loop below: an empty or cut-off list of topics would otherwise let the test pass
    // without checking anything.
    ASSERT_GT(topics.size(), 50u);
    // The null passed as the default text comes back when a panel is missing, which is what tells
    // it from one that exists. The topic number is added to the failure, so one run lists them
    // all.
    for (int t : topics)
        EXPECT_NE(xcorv_catgets(c, 35, t, nullptr), nullptr) << "help topic " << t << " has no panel";
}

}  // namespace
