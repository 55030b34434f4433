// The job builder's reader without a window: job command files and NQS
// scripts into the step list, what each keyword does to the step being
// built, what bad values say, and the skeleton read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

#include "corv_monitor/builder.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/jcf/Keytab.h"

namespace {

// Holds the text the reader reports through ExternDprintfRoutine, which SetUp points at capture.
// The text piles up across reads, so a check about a single read needs it cleared just before;
// SetUp and run both do that.
std::string said;
void capture(const char *text) { said += text; }
// Keeps the last text given to the error callback, overwritten and not appended. SetUp empties it,
// so an empty string means no error has been shown since then.
std::string error_shown;
int shown_calls = 0;

// Gives a null field a visible value. A std::string may not be built from a null pointer, and
// "(absent)" also keeps a field that was never set apart from one set to an empty text.
std::string text(const char *t) { return t ? t : "(absent)"; }

// The reader works on process-wide globals such as First_Proc, BuilderProcs and config_info, so
// the fixture holds no reader of its own: it puts those globals into a known state before each
// test. The directory is shared by the whole suite.
class BuilderReader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/cv_bldread_XXXXXX";
        dir = mkdtemp(tmpl);
        // With a null buffer getcwd allocates the result, which is why it is freed once copied. If
        // it fails, "/" becomes the place to go back to.
        char *cwd = getcwd(nullptr, 0);
        start_dir = cwd ? cwd : "/";
        free(cwd);
    }
    static void TearDownTestSuite() {
        // Going back comes before the removal, so that the directory being deleted is not the
        // current one. A failure here is recorded without stopping, and the removal still runs.
        if (chdir(start_dir.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << start_dir;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Runs before each test and is also called by hand before each case of the table tests, so it
    // must stay repeatable: whatever it allocates has to replace, and free, what the previous call
    // left.
    void SetUp() override {
        ExternDprintfBuffer = DprintfBuffer;
        ExternDprintfRoutine = capture;
        DebugFlags = D_ALWAYS | D_NOHEADER;
        bld_ui = bld_ui_none();
        // The whole struct is reset first and the two callbacks are set after it; in the other
        // order the assignment would wipe them. For the same reason a test that wants a further
        // callback has to install it after SetUp.
        bld_read_ui = bld_read_ui_none();
        bld_read_ui.error = [](const char *m) { error_shown = m; };
        bld_read_ui.shown = [](int) { ++shown_calls; };
        said.clear();
        error_shown.clear();
        shown_calls = 0;
        scheduler("BACKFILL");
        fresh_procs();
        bld_reset_latches();
        // Plain globals, zeroed by hand so that a count or flag left by one read cannot carry over
        // into the next test or table case.
        found_errors = 0;
        found_adapter = conv_adapter = conv_ztl_user = 0;
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        ExternDprintfBuffer = nullptr;
        bld_ui = bld_ui_none();
        bld_read_ui = bld_read_ui_none();
        // Frees the name copied by SetUp or by run and leaves the field null, so no scheduler name
        // outlives the test.
        scheduler(nullptr);
    }
    // config_info owns its scheduler name as a malloc'd string: the old one is freed and the new
    // one copied, so a literal can be passed in. Null just clears the field. Storing a literal
    // directly would break the next free.
    static void scheduler(const char *name) {
        free(config_info.scheduler_type);
        config_info.scheduler_type = name ? strdup(name) : nullptr;
    }
    // Writes `body` to a file of the test's directory and reads it.
    static std::string file(const std::string &body, const char *name = "job.cmd") {
        std::string path = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the path. Truncation means a second call with the same name
        // replaces the earlier file, and both returned paths then name the new content.
        std::ofstream(path, std::ios::trunc) << body;
        return path;
    }
    // With defaults at 0 the file is read as a job and builds the step list; 1 reads it as a
    // skeleton into the step being shown. The tests expect 1 back from a file that could be read.
    static int read(const std::string &body, int defaults = 0) {
        return build_restore(file(body).c_str(), defaults);
    }
    static std::string dir, start_dir;
};
std::string BuilderReader::dir, BuilderReader::start_dir;

TEST_F(BuilderReader, KeywordIndexFindsEveryKeywordByEitherName) {
    // The second argument of build_keyword_code picks the column searched: 0 for the job command
    // file name, 1 for the NQS name. Not every entry has an NQS name, hence the null check before
    // that lookup.
    for (int i = 0; i < RAVLIN_KEYTAB_SIZE; ++i) {
        EXPECT_EQ(build_keyword_code(keytab[i].name, 0), keytab[i].code) << keytab[i].name;
        if (keytab[i].nqs) {
            EXPECT_EQ(build_keyword_code(keytab[i].nqs, 1), keytab[i].code) << keytab[i].nqs;
        }
    }
    // An unknown name yields a number beyond the table size and not a negative value, so a result
    // must be checked before it is used as an index into keytab.
    EXPECT_EQ(build_keyword_code("foo", 0), RAVLIN_KEYTAB_SIZE + 100);
    EXPECT_EQ(build_keyword_code("class", 1), RAVLIN_KEYTAB_SIZE + 100);  // not an NQS name
    EXPECT_EQ(build_keyword_code("q", 1), K_CLASS);
}

TEST_F(BuilderReader, ThreeQueuesGiveThreeStepsAndTheScriptFollowsTheLastOne) {
    // Each queue statement ends a step, so three of them give three steps. Only the lines after
    // the last one are script: "echo done", a comment and "exit 0". The second step also tries to
    // set job_name, which must not replace "three".
    ASSERT_EQ(read("#!/bin/ksh\n# @ job_name = three\n# @ executable = /bin/one\n# @ class = short\n"
                   "# @ checkpoint = yes\n# @ queue\n\n# @ executable = /bin/two\n# @ job_name = ignored\n"
                   "# @ queue\n# @ executable = /bin/three\n# @ step_name = last\n# @ queue\n\n"
                   "echo done\n# a comment\nexit 0\n"),
              1);
    EXPECT_EQ(Total_Num_Steps, 3);
    // After a read the step on show is the first one, not the last one built: Step_Num is 1 and
    // BuilderProcs equals First_Proc.
    EXPECT_EQ(Step_Num, 1);
    ASSERT_EQ(BuilderProcs, First_Proc);
    // A missing second step leaves two null, so three is taken through a check and the assertion
    // below fails cleanly instead of the test crashing.
    BuilderProc *one = First_Proc, *two = one->next, *three = two ? two->next : nullptr;
    ASSERT_TRUE(two && three);
    EXPECT_EQ(three->next, nullptr);
    EXPECT_EQ(three->previous, two);
    EXPECT_EQ(text(one->executable), "/bin/one");
    EXPECT_EQ(text(two->executable), "/bin/two");
    EXPECT_EQ(text(three->executable), "/bin/three");
    EXPECT_EQ(text(three->step_name), "last");
    EXPECT_EQ(text(First_Proc->job_name), "three");  // only the first step's
    // A new step takes the radio values of the one before, not its texts.
    EXPECT_EQ(two->checkpoint, 1);
    EXPECT_EQ(text(two->class_name), "(absent)");
    ASSERT_NE(First_Proc->script_lines, nullptr);
    // Script lines keep their newline, and the comment between them is gone.
    EXPECT_EQ(*First_Proc->script_lines, (std::vector<std::string>{"echo done\n", "exit 0\n"}));
    // The callback fires once for the whole file, not once for each of the three steps.
    EXPECT_EQ(shown_calls, 1);
    EXPECT_EQ(said.find("2539-"), std::string::npos) << said;
}

// One step's keywords: what the step keeps and what the read says.
struct Case {
    // Some keywords depend on this name: blocking is taken under BACKFILL and GANG but refused
    // under API.
    const char *scheduler;
    // Holds the statements without a queue statement, since run appends one. A body that brings
    // its own would produce two steps.
    std::string body;
    // Called with First_Proc once the read has succeeded. An ASSERT inside it leaves only this
    // function, so the message check in run still follows.
    std::function<void(const BuilderProc *)> check;
    const char *message;  // a part of what is said; "" when nothing may be said
};

// The reader comes in as a function because BuilderReader::read is protected: this free function
// cannot name it, while a lambda written inside a TEST_F body can.
void run(const Case &c, const std::function<int(const std::string &)> &read) {
    said.clear();
    // SetUp has already stored BACKFILL, so the old name is freed before the case's own takes its
    // place. This has to happen before the read, which consults it.
    free(config_info.scheduler_type);
    config_info.scheduler_type = strdup(c.scheduler);
    SCOPED_TRACE(c.body);
    // A failure here returns from run only: the check is skipped for this case, and the caller's
    // loop goes on with the next one.
    ASSERT_EQ(read(c.body + "# @ queue\n"), 1);
    c.check(First_Proc);
    std::string rest = said;
    // A read announces its source file in a line of its own. That line is cut out together with
    // its newline, the + 1 in the length, so that a case with an empty message can demand complete
    // silence. If it starts at 0 and its newline is at 40, 41 characters go.
    size_t setting = rest.find("Setting Job Builder fields from");
    if (setting != std::string::npos) rest.erase(setting, rest.find('\n', setting) - setting + 1);
    if (!*c.message) {
        EXPECT_EQ(rest, "");
    } else {
        // Only a part is looked for, so further messages beside the expected one do not fail the
        // case.
        EXPECT_NE(rest.find(c.message), std::string::npos) << rest;
    }
}

TEST_F(BuilderReader, ChoicesDatesAndNodesTakeTheirFieldsOrSayWhyNot) {
    // Where a case gives the same keyword twice, the second value is the bad one, which shows what
    // a refusal does to a field already set. For checkpoint, yes gives 1 and "sometimes" then
    // brings it to 0; for restart the field ends as "no".
    const Case cases[] = {
        {"BACKFILL", "# @ startdate = 12/31/2026 10:30:00\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->start_date), "12/31/2026");
             EXPECT_EQ(text(p->start_time), "10:30:00");
         },
         ""},
        {"BACKFILL", "# @ startdate = 10:30:00 12/31/2026\n",
         [](const BuilderProc *p) {
             // The time stands first here, yet both parts reach the same fields as in the case
             // before: they are told apart by their form and not by their position.
             EXPECT_EQ(text(p->start_date), "12/31/2026");
             EXPECT_EQ(text(p->start_time), "10:30:00");
         },
         ""},
        {"BACKFILL", "# @ startdate = 12/31/2026\n",
         [](const BuilderProc *p) {
             // A date without a time fills neither field, and nothing is said about it.
             EXPECT_EQ(text(p->start_date), "(absent)");
             EXPECT_EQ(text(p->start_time), "(absent)");
         },
         ""},
        {"BACKFILL", "# @ checkpoint = user_initiated\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->checkpoint, 1); },
         "checkpoint = user_initiated is translated to yes.\n"},
        {"BACKFILL", "# @ checkpoint = system_initiated\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->checkpoint, 2); },
         "checkpoint = system_initiated is translated to interval.\n"},
        {"BACKFILL", "# @ checkpoint = yes\n# @ checkpoint = sometimes\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->checkpoint, 0); },
         "2539-133  sometimes is not a valid checkpoint option. It is ignored.\n"},
        {"BACKFILL", "# @ notification = NEVER\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->notification, 3); }, ""},
        {"BACKFILL", "# @ notification = always\n# @ notification = loudly\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->notification, 1); },
         "2539-132  loudly is not a valid notification option. It is ignored.\n"},
        {"BACKFILL", "# @ restart = yes\n# @ restart = maybe\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->restart), "no"); },
         "2539-134  maybe is not a valid Restart option. It is ignored.\n"},
        {"BACKFILL", "# @ coschedule = often\n", [](const BuilderProc *p) { EXPECT_EQ(p->coschedule, 0); },
         "2539-197  often is not a valid coschedule option. It is ignored.\n"},
        {"BACKFILL", "# @ job_type = VelQuon\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(p->job_type_code, 2);
             // The text keeps the spelling of the file, unlike hold further down, where "UserSys"
             // is stored as "usersys".
             EXPECT_EQ(text(p->job_type), "VelQuon");
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ job_type = PVM3\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->job_type_code, 1); },
         "2539-139  PVM3 is not a valid job type option. It is ignored.\n"},
        {"BACKFILL", "# @ hold = UserSys\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->hold), "usersys"); }, ""},
        {"BACKFILL", "# @ hold = forever\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->hold), "(absent)"); },
         "2539-099 Hold, forever, is not valid.  It is ignored.\n"},
        {"BACKFILL", "# @ large_page = Mandatory\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->large_page, 2); }, ""},
        {"BACKFILL", "# @ large_page = N\n", [](const BuilderProc *p) { EXPECT_EQ(p->large_page, 3); }, ""},
        {"BACKFILL", "# @ large_page = huge\n", [](const BuilderProc *p) { EXPECT_EQ(p->large_page, 0); },
         "2539-106 Large Page, huge, is not valid.  It is ignored.\n"},
        {"BACKFILL", "# @ smt = sometimes\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->smt), "(absent)"); },
         "2539-024 sometimes is not a valid smt option. It is ignored.\n"},
        {"BACKFILL", "# @ vq_connection = ring\n",
         [](const BuilderProc *p) { EXPECT_EQ(p->vq_connection, 0); },
         "2539-113 ring is not a valid vq_connection option. It is ignored.\n"},
        {"BACKFILL", "# @ vq_rotate = FALSE\n", [](const BuilderProc *p) { EXPECT_EQ(p->vq_rotate, 2); }, ""},
        {"BACKFILL",
         "# @ mcm_affinity_options = mcm_mem_req MCM_SNI_NONE mcm_mem_pref other mcm_accumulate\n",
         [](const BuilderProc *p) {
             // mcm_mem_req and mcm_mem_pref exclude each other, and the one named first stays. The
             // options end in three separate fields for memory, SNI and allocation, and upper case
             // is accepted too.
             EXPECT_EQ(p->mcm_memory, 0);
             EXPECT_EQ(p->mcm_sni, 5);
             EXPECT_EQ(p->mcm_allocation, 7);
         },
         "The mcm affinity option mcm_mem_pref is ignored because it cannot be used with the option "
         "mcm_mem_req.\n"},
        // node: the model follows the scheduler and whether total_tasks came first.
        {"BACKFILL", "# @ job_type = parallel\n# @ node = 2,4\n",
         [](const BuilderProc *p) {
             // "2,4" is split at the comma into minimum and maximum. With no total_tasks before
             // it, node selects model 1.
             EXPECT_EQ(p->min_nodes, 2);
             EXPECT_EQ(p->max_nodes, 4);
             EXPECT_EQ(p->node_model, 1);
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ node = ,4\n",
         [](const BuilderProc *p) {
             // A bound left out before the comma is stored as -1, so it can be told apart from a
             // number the user wrote.
             EXPECT_EQ(p->min_nodes, -1);
             EXPECT_EQ(p->max_nodes, 4);
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ total_tasks = 8\n# @ node = 2\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->total_tasks), "8");
             // The same node keyword gives model 2 here because total_tasks was read before it.
             // Swapping the two lines of the body would test something else.
             EXPECT_EQ(p->node_model, 2);
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 4\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->tasks_per_node), "4");
             // tasks_per_node after node leaves the model at 1.
             EXPECT_EQ(p->node_model, 1);
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ blocking = 4\n# @ total_tasks = 8\n",
         [](const BuilderProc *p) {
             // A number makes blocking type 2 and is kept as text; UNLIMITED makes it type 3. With
             // blocking already set, total_tasks leads to model 3.
             EXPECT_EQ(p->blocking_type, 2);
             EXPECT_EQ(text(p->blocking), "4");
             EXPECT_EQ(p->node_model, 3);
         },
         ""},
        {"GANG", "# @ blocking = UNLIMITED\n", [](const BuilderProc *p) { EXPECT_EQ(p->blocking_type, 3); },
         ""},
        {"BACKFILL", "# @ blocking = some\n", [](const BuilderProc *p) { EXPECT_EQ(p->blocking_type, 0); },
         "2539-180 Blocking, some, is not valid.  It is ignored.\n"},
        {"BACKFILL", "# @ task_geometry = {(0,1) (2,3)}\n",
         [](const BuilderProc *p) {
             // The geometry is kept as written, braces included, and selects model 4. The next
             // case lists task 1 in two groups, {(0,1) (1,3)}, and is refused, leaving the field
             // null.
             EXPECT_EQ(text(p->task_geometry), "{(0,1) (2,3)}");
             EXPECT_EQ(p->node_model, 4);
         },
         ""},
        {"BACKFILL", "# @ task_geometry = {(0,1) (1,3)}\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->task_geometry), "(absent)"); },
         "2539-179  task_geometry, {(0,1) (1,3)}, is not valid.  It is ignored.\n"},
        {"API", "# @ blocking = 4\n", [](const BuilderProc *p) { EXPECT_EQ(p->blocking_type, 0); },
         "2539-155  The blocking keyword from your input file is not supported by the API scheduler.  It is "
         "ignored.\n"},
        // cluster files: the first replaces entry 0, the others follow it.
        {"BACKFILL",
         "# @ cluster_output_file = /a,/b\n# @ cluster_output_file = /c,/d\n# @ cluster_input_file = /e,/f\n",
         [](const BuilderProc *p) {
             // Stops this check before the array is indexed when the count is wrong. The
             // comma-separated pair stays one string in one entry; it is not split here.
             ASSERT_EQ(p->cluster_output_count, 2);
             EXPECT_EQ(text(p->cluster_output_files[0]), "/a,/b");
             EXPECT_EQ(text(p->cluster_output_files[1]), "/c,/d");
             ASSERT_EQ(p->cluster_input_count, 1);
             EXPECT_EQ(text(p->cluster_input_files[0]), "/e,/f");
         },
         ""},
        // Keywords the builder has no place for.
        {"BACKFILL", "# @ foo = 1\n# @ class = short\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->class_name), "short"); },
         "2539-143 The \"foo\" keyword in "},
        {"BACKFILL", "# @ vq_partition_type = hpc\n", [](const BuilderProc *) {},
         "2539-143 The \"vq_partition_type\" keyword in "},
        // The messages name a keyword as the file writes it.
        {"BACKFILL", "# @ Foo_Bar = 1\n", [](const BuilderProc *) {}, "2539-143 The \"Foo_Bar\" keyword in "},
        {"BACKFILL", "# @ reservation_id = h.1.r\n", [](const BuilderProc *) {}, ""},
        {"BACKFILL", "# @ network.pvm = sn_all\n", [](const BuilderProc *) {},
         "2512-618 Corvane 1.0.0.0 does not support PVM3."},
        {"BACKFILL", "# @ parallel_path = /opt/pvm\n# @ min_processors = 2\n# @ max_processors = 3\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->parallel_path), "/opt/pvm");
             // min_processors and max_processors land in the same two fields that node = 2,3 would
             // fill.
             EXPECT_EQ(p->min_nodes, 2);
             EXPECT_EQ(p->max_nodes, 3);
         },
         ""},
        {"BACKFILL", "# @ resources = ConsumableCpus(1)\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->resources), "(absent)"); },
         "2539-188 The consumable resource ConsumableCpus(1) is not defined.  It is ignored.\n"},
    };
    for (const Case &c : cases) {
        // GoogleTest calls SetUp once per test, not once per table entry, so it is repeated here.
        // Without it a case would start with the steps, latches and adapter flags of the one
        // before.
        SetUp();
        run(c, [](const std::string &body) { return read(body); });
    }
}

TEST_F(BuilderReader, UnderTheDefaultSchedulerTheTaskKeywordsAreDropped) {
    scheduler("CV_DEFAULT");
    // One read carries all the task keywords, so this also shows that a refused keyword does not
    // stop those after it. node is the one that gets through.
    ASSERT_EQ(read("# @ job_type = parallel\n# @ node = 2,3\n# @ tasks_per_node = 2\n# @ total_tasks = 4\n"
                   "# @ blocking = 2\n# @ task_geometry = {(0,1)}\n# @ tasks_per_machine = 3\n# @ queue\n"),
              1);
    for (const char *kw : {"tasks_per_node", "total_tasks", "blocking", "task_geometry", "tasks_per_machine"})
        EXPECT_NE(
            said.find(std::string("2539-155  The ") + kw +
                      " keyword from your input file is not supported by the CV_DEFAULT scheduler.  It is "
                      "ignored.\n"),
            std::string::npos)
            << kw << "\n"
            << said;
    // node still fills its bounds with 2 and 3, but the model stays 0, where the BACKFILL
    // scheduler gives 1 for node = 2,4.
    EXPECT_EQ(First_Proc->node_model, 0);
    EXPECT_EQ(First_Proc->min_nodes, 2);
    EXPECT_EQ(First_Proc->max_nodes, 3);
    EXPECT_EQ(text(First_Proc->tasks_per_node), "(absent)");
    EXPECT_EQ(text(First_Proc->total_tasks), "(absent)");
    EXPECT_EQ(First_Proc->blocking_type, 0);
    EXPECT_EQ(text(First_Proc->task_geometry), "(absent)");
}

TEST_F(BuilderReader, ExpressionsAreTakenApartKeptWholeOrRefused) {
    // An expression has three possible ends: its parts go into the fields that can show them, it
    // is kept as free text in the "other" field, or it is refused with a message and the field
    // stays null.
    const Case cases[] = {
        {"BACKFILL", "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 512)\n",
         [](const BuilderProc *p) {
             // List fields such as architecture and machine carry a space after each name, so one
             // name reads "x86_64 " and two read "a b ". Memory is a bare number without one.
             EXPECT_EQ(text(p->req_arch), "x86_64 ");
             EXPECT_EQ(text(p->req_memory), "512");
             EXPECT_EQ(text(p->req_other), "(absent)");
         },
         ""},
        // Two machines, as the writer puts them: a set.
        {"BACKFILL",
         "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 512) && (Machine == {\"a\" \"b\"} )\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->req_arch), "x86_64 ");
             EXPECT_EQ(text(p->req_memory), "512");
             EXPECT_EQ(text(p->req_machine), "a b ");
             EXPECT_EQ(text(p->req_other), "(absent)");
         },
         ""},
        // A form the fields cannot show is kept whole, without the group
        // the writer put around it.
        {"BACKFILL", "# @ requirements = (Memory > 512 || Disk > 1)\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->req_other), "Memory > 512 || Disk > 1"); }, ""},
        // Groups joined as the writer joins the parts: the fields take what
        // they can show, the rest stays the free text.
        {"BACKFILL",
         "# @ requirements = (Arch == \"a\") && (Arch == \"b\") &&  (Memory >= 64) &&  (Memory > 1 || Disk > "
         "2)\n",
         [](const BuilderProc *p) {
             // Traced group by group: the two Arch groups add up to "a b ", Memory >= 64 becomes
             // "64", and the last group, which no field can show, loses its outer parentheses and
             // becomes the free text.
             EXPECT_EQ(text(p->req_arch), "a b ");
             EXPECT_EQ(text(p->req_memory), "64");
             EXPECT_EQ(text(p->req_other), "Memory > 1 || Disk > 2");
         },
         ""},
        {"BACKFILL", "# @ preferences = (Arch == \"a\") && (Arch == \"b\") && ((Disk > 1) && (Disk < 9))\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->prf_arch), "a b ");
             // Only the outermost pair of parentheses is removed. The inner groups and the &&
             // between them stay as they were.
             EXPECT_EQ(text(p->prf_other), "(Disk > 1) && (Disk < 9)");
         },
         ""},
        {"BACKFILL", "# @ requirements = (LoadAvg < 1)\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->req_other), "(absent)"); },
         "2539-135  \"Requirements\" line in "},
        {"BACKFILL", "# @ requirements = Arch == \n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->req_other), "(absent)"); },
         "2539-135  \"Requirements\" line in "},
        {"BACKFILL", "# @ preferences = (OpSys == \"Linux\")\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->prf_opsys), "Linux "); }, ""},
        {"BACKFILL", "# @ preferences = (Adapter == \"ethernet\")\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->prf_other), "(absent)"); },
         "is ignored because Adapter Preferences are not valid.\n"},
        // Vel Quon: the writer's form comes apart into its two fields.
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_requirements = (Memory >= 512) &&  (Arch == \"x\")\n",
         [](const BuilderProc *p) {
             // The memory part moves to its own field, and the remaining group is stored without
             // its parentheses.
             EXPECT_EQ(text(p->vq_req_memory), "512");
             EXPECT_EQ(text(p->vq_requirement), "Arch == \"x\"");
         },
         ""},
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_requirements = (Memory >= 1024)\n",
         [](const BuilderProc *p) {
             EXPECT_EQ(text(p->vq_req_memory), "1024");
             // With nothing beside the memory condition the other field stays null; it does not
             // become an empty string.
             EXPECT_EQ(text(p->vq_requirement), "(absent)");
         },
         ""},
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_requirements = Memory == 2048\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->vq_req_memory), "2048"); }, ""},
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_requirements = Memory == 1 && Memory == 2\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->vq_requirement), "Memory == 1 && Memory == 2"); }, ""},
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_requirements = Arch == \"x\"\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->vq_requirement), "(absent)"); },
         "2539-023  \"Vel Quon Requirements\" line in "},
        {"BACKFILL", "# @ job_type = VelQuon\n# @ vq_shape = 1x2x3\n# @ vq_connection = mesh\n",
         [](const BuilderProc *p) {
             // A shape such as 1x2x3 selects request kind 2, and its third number goes to
             // vq_shape_z.
             EXPECT_EQ(p->vq_request, 2);
             EXPECT_EQ(p->vq_shape_z, 3);
             EXPECT_EQ(p->vq_connection, 2);
         },
         ""},
    };
    for (const Case &c : cases) {
        SetUp();
        run(c, [](const std::string &body) { return read(body); });
    }
}

TEST_F(BuilderReader, NetworkStatementsAndAdapterRequirementsMeetInTheirOrder) {
    // Static, so that a lambda without captures can count in it. It keeps its value if the test is
    // run again in the same process, hence the explicit zero below.
    static int ztl_questions;
    ztl_questions = 0;
    bld_read_ui.ztl_user = [] { ++ztl_questions; };
    // These arrays live on this function's stack and are only lent to builder_info, which takes
    // writable strings. They have to be detached before the test returns.
    char en0[] = "en0";
    char *adapters[] = {en0};
    builder_info.adapter_count = 1;
    builder_info.adapters = adapters;
    const Case cases[] = {
        // The adapter that waits for the user: the question comes after the read.
        {"BACKFILL", "# @ job_type = parallel\n# @ requirements = (Adapter == \"ztl_user\")\n",
         [](const BuilderProc *p) {
             // The reader asks once and leaves mpi_network unset, since the choice is the user's
             // to make. The next two cases have a network statement, and there the question must
             // not be asked at all.
             EXPECT_EQ(ztl_questions, 1);
             EXPECT_EQ(text(p->mpi_network), "(absent)");
         },
         ""},
        {"BACKFILL",
         "# @ job_type = parallel\n# @ network.MPI = sn_all,shared\n# @ requirements = (Adapter == "
         "\"ztl_user\")\n",
         [](const BuilderProc *) { EXPECT_EQ(ztl_questions, 0); },
         "2539-150  The Adapter ztl_user in the \"Requirements\" line is ignored because there is already a "
         "network "
         "keyword in the job cmd file.\n"},
        // A KEMU network statement lets the adapter through to the reader,
        // which drops it once the file is read.
        {"BACKFILL",
         "# @ job_type = parallel\n# @ network.KEMU = sn_all,shared\n# @ requirements = (Adapter == "
         "\"ztl_user\")\n",
         [](const BuilderProc *) { EXPECT_EQ(ztl_questions, 0); },
         "XEMSG150  The Adapter ztl_user in the \"Requirements\" line is ignored because there is already a "
         "network "
         "keyword in the job cmd file.\n"},
        {"BACKFILL",
         "# @ job_type = parallel\n# @ network.MPI = sn_all\n# @ requirements = (Adapter == \"x\" || Memory "
         ">= 1)\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->req_other), "(absent)"); },
         "XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in the "
         "job cmd "
         "file.\n"},
        // A converted adapter requirement wins over a later network statement.
        {"BACKFILL",
         "# @ job_type = parallel\n# @ requirements = (Adapter == \"ethernet\")\n# @ network.KEMU = sn_all\n",
         [](const BuilderProc *p) {
             // The requirement for "ethernet" has become a network statement naming en0, the one
             // adapter lent to builder_info, in IP mode. The KEMU statement that follows then
             // finds the place taken and is dropped.
             EXPECT_EQ(text(p->mpi_type), "en0");
             EXPECT_EQ(text(p->mpi_mode), "IP");
             EXPECT_EQ(text(p->kemu_network), "(absent)");
         },
         "2539-158  The network statement in your input file is ignored because an Adapter Requirement was "
         "converted "
         "to a network statement.\n"},
        {"BACKFILL", "# @ job_type = parallel\n# @ network.MPI_KEMU = en0,shared,US,,instances=2\n",
         [](const BuilderProc *p) {
             // The combined form sets a flag and uses the MPI fields for both. The values go by
             // position: type, usage, mode, then an empty place that is skipped, and from
             // "instances=2" only the "2" is kept.
             EXPECT_EQ(p->mpi_kemu, 1);
             EXPECT_EQ(text(p->mpi_network), "MPI");
             EXPECT_EQ(text(p->mpi_type), "en0");
             EXPECT_EQ(text(p->mpi_usage), "shared");
             EXPECT_EQ(text(p->mpi_mode), "US");
             EXPECT_EQ(text(p->mpi_instances), "2");
         },
         ""},
        {"BACKFILL", "# @ job_type = parallel\n# @ network.KEMU = en0,not_shared\n",
         [](const BuilderProc *p) {
             // KEMU on its own has its own set of fields, separate from the MPI ones.
             EXPECT_EQ(text(p->kemu_network), "KEMU");
             EXPECT_EQ(text(p->kemu_usage), "not_shared");
         },
         ""},
        {"BACKFILL", "# @ group = nosuch\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->group), "nosuch"); },
         "2539-109 nosuch is not a configured group name. Verify the group statement before submitting the "
         "job.\n"},
        {"BACKFILL", "# @ Group = nosuch\n",
         [](const BuilderProc *p) { EXPECT_EQ(text(p->group), "nosuch"); },
         "2539-109 nosuch is not a configured Group name. Verify the Group statement before submitting the "
         "job.\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        ztl_questions = 0;
        // SetUp has just put bld_read_ui back to its empty state, so the counting callback is
        // installed again for each case. Without this line no question would be counted.
        bld_read_ui.ztl_user = [] { ++ztl_questions; };
        run(c, [](const std::string &body) { return read(body); });
    }
    // Clears the loan of the stack arrays, which later tests would otherwise reach after they are
    // gone. Failed assertions inside run do not leave this function, so these lines are still
    // reached.
    builder_info.adapter_count = 0;
    builder_info.adapters = nullptr;
}

TEST_F(BuilderReader, RequirementsWithSetsAndFreeTextComeBackAsTheWriterWroteThem) {
    // The job is built through the setters, not from a file, so the first save shows the writer
    // alone. Reading that file and saving again then exercises the reader against it.
    cmdSetJobType(0);
    bld_clear_shown();
    cmdSetExecutable("/bin/x");
    cmdSetReqArchitecture("a b");
    cmdSetReqMemory("512");
    cmdSetReqMachine("m1 m2");
    cmdSetRequirement("Memory > 1 || Disk > 2");
    cmdSetPrfArchitecture("a");
    cmdSetPreference("(Disk > 1) && (Disk < 9)");
    const std::string a = dir + "/first.cmd", b = dir + "/second.cmd";
    cmdSaveJob(a.c_str(), 1);
    std::ifstream in_a(a);
    std::string first((std::istreambuf_iterator<char>(in_a)), std::istreambuf_iterator<char>());
    // Architectures are written as separate groups joined by &&, machines as one set in braces,
    // and the free text in parentheses of its own. The comparison is exact, double spaces
    // included.
    EXPECT_NE(first.find("# @ requirements = (Arch == \"a\") && (Arch == \"b\") &&  (Memory >= 512) && "
                         "(Machine == {\"m1\" \"m2\"} ) &&  (Memory > 1 || Disk > 2)\n"),
              std::string::npos)
        << first;
    said.clear();
    ASSERT_EQ(build_restore(a.c_str(), 0), 1);
    EXPECT_EQ(said.find("2539-"), std::string::npos) << said;
    cmdSaveJob(b.c_str(), 1);
    std::ifstream in_b(b);
    std::string second((std::istreambuf_iterator<char>(in_b)), std::istreambuf_iterator<char>());
    // Whole files are compared, so anything lost or added by the reader shows up. It also means
    // list fields must be written alike with and without a trailing space: the setter got "a b",
    // while the reader stores "a b ".
    EXPECT_EQ(second, first);
}

TEST_F(BuilderReader, ANonAsciiStatementIsReportedAndPassedOver) {
    // The bytes \xc3\xa9 are one accented letter in UTF-8, placed once in a statement and once in
    // an ordinary comment.
    ASSERT_EQ(read("# @ comment = caf\xc3\xa9\n# caf\xc3\xa9 in a comment\n# @ class = short\n# @ queue\n"),
              1);
    EXPECT_NE(
        said.find(
            "2539-159 The input file contains non-ASCII characters,\n # @ comment = caf\xc3\xa9\nThis line "
            "will be ignored.\n"),
        std::string::npos)
        << said;
    // Only the statement is reported. The comment with the same bytes is passed over in silence,
    // and reading goes on to the class line.
    EXPECT_EQ(said.find("in a comment"), std::string::npos);
    EXPECT_EQ(text(First_Proc->comment), "(absent)");
    EXPECT_EQ(text(First_Proc->class_name), "short");
}

TEST_F(BuilderReader, AnNqsScriptIsReadByItsOptionNames) {
    // One line may hold several options, as the second does with -r, -lt and -x. There is no queue
    // statement, and the script still gives a step.
    std::string path = file("#!/bin/sh\n#@$-q short\n#@$-r nightly -lt 10:00 -x A=1\necho run\n", "job.nqs");
    ASSERT_EQ(build_restore(path.c_str(), 0), 1);
    EXPECT_EQ(text(First_Proc->class_name), "short");
    EXPECT_EQ(text(First_Proc->job_name), "nightly");
    EXPECT_EQ(text(First_Proc->cpu_limit), "10:00");
    EXPECT_EQ(text(First_Proc->environment), "A=1");
    // NQS options name no program here, so the script file itself becomes the executable.
    EXPECT_EQ(text(First_Proc->executable), path);
}

TEST_F(BuilderReader, OpenRemembersTheFileAndAFailedOpenKeepsTheJob) {
    std::string good = file("# @ foo = 1\n# @ executable = /bin/date\n# @ queue\n");
    // Goes through the entry that opens a file for the user. Unlike a bare build_restore, it is
    // checked here for what it remembers in keep_fileid and for what it passes to the error
    // callback.
    read_input_file(good.c_str());
    EXPECT_NE(
        said.find("2539-143 The \"foo\" keyword in " + good + " is not supported by the job builder.\n"),
        std::string::npos)
        << said;
    ASSERT_NE(keep_fileid, nullptr);
    EXPECT_EQ(std::string(keep_fileid), good);
    EXPECT_EQ(error_shown, "");
    EXPECT_NE(said.find("Setting Job Builder fields from " + good + ".\n"), std::string::npos);

    said.clear();
    std::string missing = dir + "/missing.cmd";
    read_input_file(missing.c_str());
    // A failed open is reported twice: briefly through the callback and in full, with errno 2 (no
    // such file on Linux), through the message routine.
    EXPECT_EQ(error_shown, "Error reading input file, " + missing + ".");
    EXPECT_NE(said.find("2539-131 Cannot open file " + missing + " errno=2.  Using built-in defaults.\n"),
              std::string::npos)
        << said;
    // The remembered name and the step both still belong to the earlier file, so a mistyped name
    // does not cost the user the job on screen.
    EXPECT_EQ(std::string(keep_fileid), good);
    EXPECT_EQ(text(First_Proc->executable), "/bin/date");
}

TEST_F(BuilderReader, ASkeletonFillsTheShownStepOnly) {
    ASSERT_EQ(read("# @ executable = /bin/one\n# @ queue\n\n# @ class = short\n# @ queue\n"), 1);
    ASSERT_EQ(Total_Num_Steps, 2);
    ASSERT_EQ(bld_go_to(2), 1);
    // The pointer is kept to show that the skeleton is written into this very step and does not
    // put a new one in its place.
    BuilderProc *second = BuilderProcs;
    std::string skel = file(
        "# @ class = night\n# @ notification = never\n# @ queue\n# @ hold = user\n# @ queue\n", "skel.cmd");
    // In this mode queue statements add no steps: class and notification from before the first one
    // and hold from after it all land in the step on show, and the count stays 2.
    ASSERT_EQ(build_restore(skel.c_str(), 1), 1);
    EXPECT_EQ(Total_Num_Steps, 2);
    EXPECT_EQ(BuilderProcs, second);
    EXPECT_EQ(text(second->class_name), "night");
    EXPECT_EQ(text(second->hold), "user");
    EXPECT_EQ(second->notification, 3);
    EXPECT_EQ(text(First_Proc->executable), "/bin/one");
    EXPECT_EQ(text(First_Proc->class_name), "(absent)");

    // The skelfile resource: a missing skeleton says so and leaves the defaults to the caller.
    char *saved = BuilderSkelFile;
    // A heap copy, because the test frees it itself further down. The previous pointer is set
    // aside untouched and put back at the end.
    BuilderSkelFile = strdup((dir + "/none.cmd").c_str());
    said.clear();
    EXPECT_EQ(bld_read_skeleton(), 0);
    EXPECT_NE(said.find("2539-144 Cannot read the default file, " + dir + "/none.cmd.\n"), std::string::npos)
        << said;
    free(BuilderSkelFile);
    // Null stands for no skeleton configured, which also returns 0. Clearing the pointer right
    // after the free keeps the next call from reading released memory.
    BuilderSkelFile = nullptr;
    EXPECT_EQ(bld_read_skeleton(), 0);
    BuilderSkelFile = saved;
}

TEST_F(BuilderReader, ScriptLinesAreTheLinesThatAreNeitherEmptyNorComments) {
    // "#@ queue" starts with # and is dropped like the other comments, while the indented line
    // keeps its leading spaces.
    std::string path = file("#!/bin/ksh\n\necho hi\n#@ queue\n  indented\n");
    ASSERT_EQ(cmdGetScript(path.c_str()), 1);
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_EQ(*First_Proc->script_lines, (std::vector<std::string>{"echo hi\n", "  indented\n"}));
    std::string none = file("# @ queue\n\n");
    ASSERT_EQ(cmdGetScript(none.c_str()), 1);
    // A file without script lines leaves a null pointer, not an empty vector, and the lines taken
    // from the earlier file are no longer there. Code that walks the lines must check for null
    // first.
    EXPECT_EQ(First_Proc->script_lines, nullptr);
    EXPECT_EQ(cmdGetScript((dir + "/missing").c_str()), 0);
}

}  // namespace
