// The job command file reader and parser: statements, the fields of good
// files, and the line that names what is wrong in bad ones.
#include "cvapi/jcf/JcfParser.h"

#include <pwd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/jcf/JcfReader.h"
#include "cvapi/jcf/Keytab.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

// Fixture for tests that share one configuration. It is written and read once for the suite, and
// each call of parse() then puts its own job.cmd into the same directory, so the path in error
// texts is the same throughout.
class JcfTest : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. The tests rely on the stanzas written here:
    // "short" has a limit of 3600 seconds, "closed" admits just the user somebody, and "staff" is
    // the one group with its own stanza.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/cv_jcf_XXXXXX";
        dir = mkdtemp(tmpl);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the configuration is read.
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = machine\ndefault: type = class\ndefault: type = user\ndefault: type = group\n"
               "short: type = class\n    wall_clock_limit = 3600\n"
               "closed: type = class\n    include_users = somebody\n"
               "staff: type = group\n";
        string why;
        ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
    }
    static void TearDownTestSuite() {
        // Takes the directory away with whatever the tests left in it, including the last job.cmd.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Parses and checks `text`: 0, or -1 with the error's text in `error`.
    // `user` and `shell` as the caller gives them.
    int parse(const std::string &text, JcfParse &out, std::string &error, const std::string &user = "tester",
              const std::string &shell = "") {
        const std::string path = dir + "/job.cmd";
        // Truncates, so that nothing of a longer file from an earlier call remains behind the new
        // text.
        std::ofstream(path, std::ios::trunc) << text;
        JcfContext ctx;
        ctx.user = user;
        ctx.group = "staff";
        ctx.cwd = "/home/tester";
        ctx.shell = shell;
        CvError *err = nullptr;
        int rc = cvparseM(path.c_str(), out, ctx, &err);
        if (rc == 0) rc = cvparseV(out, ctx, &err);
        // `err` stays null when there was no error, which the caller sees as an empty string.
        error = err ? err->text().chars() : "";
        delete err;
        return rc;
    }
    static std::string dir;
};

// SetUpTestSuite() is static and has no fixture object to use, so the directory is a static member
// and needs this definition outside the class.
std::string JcfTest::dir;

// The step encoded and decoded into `back`, as it travels.
bool round_trip(JobStep *step, JobStep &back) {
    CvMemStream out;
    out.encode();
    Element *e = step;
    if (!Element::route_encode(out, e)) return false;
    CvMemStream in(out.data(), out.size());
    in.decode();
    Element *into = &back;
    return Element::route_decode(in, into);
}

TEST(KeytabTest, SortedByNameAndIndexedByCode) {
    // The table keeps two orders at once: an entry's code is its index, and the names ascend
    // without regard to case. A keyword put in the middle therefore shifts the codes of all those
    // after it.
    for (int i = 0; i < RAVLIN_KEYTAB_SIZE; ++i) {
        EXPECT_EQ(keytab[i].code, i) << keytab[i].name;
        if (i > 0) {
            // Strictly less, which also rules out two names that differ only in case.
            EXPECT_LT(strcasecmp(keytab[i - 1].name, keytab[i].name), 0) << keytab[i].name;
        }
        // The lookup returns the table's own entry, not a copy, so addresses can be compared.
        EXPECT_EQ(jcf_find_keyword(keytab[i].name), &keytab[i]);
    }
    EXPECT_EQ(jcf_find_keyword("CLASS"), &keytab[K_CLASS]);
    EXPECT_EQ(jcf_find_keyword("nosuch"), nullptr);
}

TEST(JcfReaderTest, StatementsContinuationsAndComments) {
    FILE *fp = tmpfile();
    fputs(
        "#!/bin/sh\n# a comment\n#@ Class = short\n#   @   arguments = a \\\n#       b\n"
        "echo # @ not = a statement\n# @ queue\nexit 0\n",
        fp);
    std::vector<JcfStatement> st;
    // The position is still at the end of the text just written. No rewind is needed before the
    // call, as the reader starts from the beginning by itself.
    ASSERT_EQ(read_ravlin_file(fp, st), 0);
    // The comment, the first line and the echo line give nothing. In the echo line "# @" is not at
    // the start, so it is plain script text.
    ASSERT_EQ(st.size(), 3u);
    // Keywords come out in lower case whatever the file wrote, here "Class".
    EXPECT_EQ(st[0].keyword, "class");
    EXPECT_EQ(st[0].value, "short");
    EXPECT_EQ(st[0].line, 3);
    EXPECT_EQ(st[1].keyword, "arguments");
    // The continuation line loses its "#", and its run of blanks is shortened; two blanks remain
    // between the parts.
    EXPECT_EQ(st[1].value, "a  b");
    EXPECT_EQ(st[2].keyword, "queue");
    EXPECT_EQ(st[2].line, 7);
    // Also starts from the beginning, although the statements have just been read to the end.
    EXPECT_EQ(type_of_input_file(fp), JCF_FILE);
    EXPECT_EQ(ckcommentln("# a comment"), 1);
    // A statement does not count as a comment even though it starts with "#".
    EXPECT_EQ(ckcommentln("# @ queue"), 0);
    EXPECT_EQ(ckcommentln("echo"), 0);
    fclose(fp);
}

TEST(JcfReaderTest, NqsOptionsAndLinesWithoutTheirEnds) {
    FILE *fp = tmpfile();
    fputs("#!/bin/sh\n#@$-q short -r my job\n#@$-lt 10:00\n#@$\n# @ class = other\necho hi\r\nlast", fp);
    EXPECT_EQ(type_of_input_file(fp), JCF_NQS_FILE);
    std::vector<JcfStatement> st;
    ASSERT_EQ(read_nqs_file(fp, st), 0);
    // The line holding "-q" and "-r" gives two statements and the one with "-lt" a third. The bare
    // "#@$" gives none, and neither does the "# @ class" line after it.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0].keyword, "q");
    EXPECT_EQ(st[0].value, "short");
    EXPECT_EQ(st[1].keyword, "r");
    // An option's value runs up to the next option or the end of the line, so it may hold blanks.
    EXPECT_EQ(st[1].value, "my job");
    EXPECT_EQ(st[1].line, 2);
    EXPECT_EQ(st[2].keyword, "lt");
    EXPECT_EQ(st[2].line, 3);
    // cv_getline() reads on from the current position, so here the test has to go back itself.
    rewind(fp);
    std::vector<std::string> lines;
    while (const char *l = cv_getline(fp)) lines.push_back(l);
    ASSERT_EQ(lines.size(), 7u);
    // The carriage return before the line's end is removed together with the newline.
    EXPECT_EQ(lines[5], "echo hi");
    // A last line without a newline is still returned, and null comes only after it.
    EXPECT_EQ(lines[6], "last");
    EXPECT_EQ(cv_getline(fp), nullptr);
    fclose(fp);
}

TEST(JcfValuesTest, TimesSizesLimitsAndDates) {
    // Values are seconds, minutes:seconds or hours:minutes:seconds. 90 alone is fine, but a part
    // after a colon must stay below 60, so 1:60 is refused. Empty parts, as in 1::2, are refused
    // too.
    struct T {
        const char *text;
        int ok;
        long long v;
    } times[] = {{"90", 1, 90}, {"1:30", 1, 90}, {"1:00:00", 1, 3600}, {"1:60", 0, 0},
                 {"x", 0, 0},   {"", 0, 0},      {"1::2", 0, 0}};
    for (const T &c : times) {
        long long v = -2;
        EXPECT_EQ(jcf_time_value(c.text, &v), c.ok) << c.text;
        // The value is compared for accepted texts only; what a refused one leaves in `v` is not
        // laid down.
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
    // Units are powers of 1024 and a "w" counts four bytes, so 3w is 12. The last size does not
    // fit in 64 bits and must be refused rather than wrapped.
    struct S {
        const char *text;
        int ok;
        long long v;
    } sizes[] = {{"100", 1, 100}, {"2kb", 1, 2048}, {"1MB", 1, 1 << 20},    {"3w", 1, 12},
                 {"1xb", 0, 0},   {"-1", 0, 0},     {"99999999999eb", 0, 0}};
    for (const S &c : sizes) {
        long long v = -2;
        EXPECT_EQ(jcf_size_value(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
    long long h, s;
    // The hard limit is written first and the soft one second, and the results are returned in the
    // same order: 1:00:00 is 3600 and 30:00 is 1800.
    EXPECT_EQ(jcf_limit_value("1:00:00,30:00", JCF_TIME_LIMIT, &h, &s), 1);
    EXPECT_EQ(h, 3600);
    EXPECT_EQ(s, 1800);
    // A single value sets both limits.
    EXPECT_EQ(jcf_limit_value("unlimited", JCF_SIZE_LIMIT, &h, &s), 1);
    EXPECT_EQ(h, CV_RLIM_INFINITY);
    EXPECT_EQ(s, CV_RLIM_INFINITY);
    EXPECT_EQ(jcf_limit_value("10,20", JCF_COUNT_LIMIT, &h, &s), 0);  // soft above hard
    // A comma promises a soft limit, so leaving it out is an error and not a missing option.
    EXPECT_EQ(jcf_limit_value("10,", JCF_COUNT_LIMIT, &h, &s), 0);
    long long when = 0, other = 0;
    EXPECT_EQ(jcf_date_value("12/27/2026 10:30", &when), 1);
    EXPECT_EQ(jcf_date_value("10:30 12/27/2026", &other), 1);
    // Date and time may come in either order and must give the same moment.
    EXPECT_EQ(when, other);
    // A day that the month does not have is refused, where mktime() would roll it over into March.
    EXPECT_EQ(jcf_date_value("02/31/2026 10:30", &when), 0);
    EXPECT_EQ(jcf_date_value("tomorrow", &when), 0);
}

TEST_F(JcfTest, GoodFilesGiveTheirFields) {
    JcfParse p;
    std::string error;
    // Three queue statements make three steps. The last has no keywords of its own, so whatever it
    // holds was carried over from the second.
    ASSERT_EQ(parse("# @ job_name = build\n# @ class = short\n# @ group = staff\n# @ executable = /bin/echo\n"
                    "# @ arguments = hello world\n# @ output = out.$(jobid)\n# @ notification = NEVER\n"
                    "# @ wall_clock_limit = 30:00,20:00\n# @ environment = A=1; B=2\n# @ user_priority = 70\n"
                    "# @ step_name = first\n# @ reservation_id = h.3.r\n# @ queue\n"
                    "# @ step_name = second\n# @ executable = /bin/true\n# @ hold = user\n# @ queue\n"
                    "# @ queue\n",
                    p, error),
              0)
        << error;
    ASSERT_NE(p.job, nullptr);
    EXPECT_EQ(std::string(p.job->name().chars()), "build");
    ASSERT_EQ(p.job->stepCount(), 3);
    // Left unset because getFirstStep() sets the cursor, which getNextStep() then moves along. The
    // calls have to be made in this order.
    UiLink<Step> *cur;
    JobStep *s0 = dynamic_cast<JobStep *>(p.job->getFirstStep(cur));
    JobStep *s1 = dynamic_cast<JobStep *>(p.job->getNextStep(cur));
    JobStep *s2 = dynamic_cast<JobStep *>(p.job->getNextStep(cur));
    ASSERT_TRUE(s0 && s1 && s2);
    StepVars *v0 = s0->stepVars(), *v1 = s1->stepVars(), *v2 = s2->stepVars();
    EXPECT_EQ(std::string(v0->_step_class.chars()), "short");
    EXPECT_EQ(std::string(v0->_group.chars()), "staff");
    // The variable is still unexpanded after parsing and checking.
    EXPECT_EQ(std::string(v0->_output.chars()), "out.$(jobid)");
    // The file names no initial directory, so the step takes the caller's working directory.
    EXPECT_EQ(std::string(v0->_iwd.chars()), "/home/tester");
    // The value was written as NEVER; its case does not matter.
    EXPECT_EQ(v0->_notification, 3);
    EXPECT_EQ(v0->_user_priority, 70);
    // 30:00 is 1800 seconds for the hard limit and 20:00 is 1200 for the soft one.
    EXPECT_EQ(v0->_wall_clock_limit.hard(), 1800);
    EXPECT_EQ(v0->_wall_clock_limit.soft(), 1200);
    ASSERT_EQ(v0->_environment.size(), 2);
    // The list is split at the semicolon and the blank after it is dropped.
    EXPECT_EQ(std::string(v0->_environment[1].chars()), "B=2");
    EXPECT_EQ(std::string(s0->name().chars()), "first");
    UiLink<Node> *nc;
    UiLink<Task> *tc;
    Task *t0 = s0->getFirstNode(nc)->getFirstTask(tc);
    EXPECT_EQ(std::string(t0->executable().chars()), "/bin/echo");
    EXPECT_EQ(std::string(t0->arguments().chars()), "hello world");
    // Each step starts from the one before it.
    EXPECT_EQ(std::string(v1->_step_class.chars()), "short");
    // Carrying over goes forward only: the hold set in the second step reaches the third and
    // leaves the first at 0.
    EXPECT_EQ(v1->_hold_type, 1);
    EXPECT_EQ(v0->_hold_type, 0);
    EXPECT_EQ(std::string(s2->name().chars()), "second");
    EXPECT_EQ(v2->_hold_type, 1);
    Task *t2 = s2->getFirstNode(nc)->getFirstTask(tc);
    EXPECT_EQ(std::string(t2->executable().chars()), "/bin/true");
    // Steps are numbered from 0.
    EXPECT_EQ(s2->number(), 2);
    // The reservation asked for holds for the steps after it, and travels
    // with the step.
    EXPECT_EQ(std::string(s2->_requested_reservation.chars()), "h.3.r");
    {
        JobStep back;
        ASSERT_TRUE(round_trip(s2, back));
        EXPECT_EQ(std::string(back._requested_reservation.chars()), "h.3.r");
    }
    delete p.job;

    // Without an executable the file runs as its script.
    JcfParse q;
    ASSERT_EQ(parse("#!/bin/sh\n# @ queue\necho hi\n", q, error), 0) << error;
    UiLink<Step> *c2;
    JobStep *only = dynamic_cast<JobStep *>(q.job->getFirstStep(c2));
    // The executable is then the path of the job command file itself, as it was given to the
    // parser.
    EXPECT_EQ(std::string(only->getFirstNode(nc)->getFirstTask(tc)->executable().chars()), dir + "/job.cmd");
    // A step that names no class gets this name and not an empty one.
    EXPECT_EQ(std::string(only->stepVars()->_step_class.chars()), "No_Class");
    delete q.job;
}

// A step's shell: the file's "shell", else the one the caller read from
// the user's entry, else the user's entry looked up, else /bin/sh.
TEST_F(JcfTest, TheShellIsTheFilesThenTheCallersThenTheUsersEntrys) {
    struct passwd *root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied into a string, because later password lookups may overwrite what getpwnam() returned.
    // An empty shell field counts as /bin/sh.
    const std::string root_shell = root->pw_shell && *root->pw_shell ? root->pw_shell : "/bin/sh";
    // Each row takes away the source that won in the row before: the file's shell, then the
    // caller's, then the user's entry. With an unknown user only /bin/sh is left.
    struct Case {
        const char *file_shell, *user, *caller_shell;
        std::string want;
    } cases[] = {
        {"/bin/ksh", "root", "/bin/zsh", "/bin/ksh"},
        {nullptr, "root", "/bin/zsh", "/bin/zsh"},
        {nullptr, "root", "", root_shell},
        {nullptr, "cv-no-such-user", "", "/bin/sh"},
    };
    for (const Case &c : cases) {
        JcfParse p;
        std::string error;
        // The shell line is left out altogether when a case has none, since an empty value would
        // be a different test.
        const std::string text = std::string("# @ executable = /bin/true\n") +
                                 (c.file_shell ? std::string("# @ shell = ") + c.file_shell + "\n" : "") +
                                 "# @ queue\n";
        ASSERT_EQ(parse(text, p, error, c.user, c.caller_shell), 0) << error;
        UiLink<Step> *cur;
        JobStep *s = dynamic_cast<JobStep *>(p.job->getFirstStep(cur));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->stepVars()->_shell.chars()), c.want)
            << "file " << (c.file_shell ? c.file_shell : "-") << ", caller " << c.caller_shell;
        delete p.job;
    }
}

// A plain step leaves every seldom request at its default: read back as
// the daemons read it, it holds no seldom part; a network statement or a
// Vel Quon request gives it one.
TEST_F(JcfTest, APlainStepTravelsWithoutASeldomPart) {
    // Output, error and class are ordinary fields and do not bring the part about; the network
    // statement and the size in the last two cases do.
    const struct {
        const char *text;
        bool part;
    } cases[] = {
        {"# @ executable = /bin/true\n# @ queue\n", false},
        {"# @ executable = /bin/true\n# @ output = out\n# @ error = err\n# @ class = short\n# @ queue\n",
         false},
        {"# @ job_type = parallel\n# @ executable = a.out\n# @ network.MPI = sn_single,not_shared,US\n"
         "# @ queue\n",
         true},
        {"# @ job_type = velquon\n# @ executable = a.out\n# @ vq_size = 32\n# @ queue\n", true},
    };
    for (const auto &c : cases) {
        JcfParse p;
        std::string error;
        ASSERT_EQ(parse(c.text, p, error), 0) << c.text << error;
        UiLink<Step> *sc;
        JobStep *step = dynamic_cast<JobStep *>(p.job->getFirstStep(sc));
        ASSERT_NE(step, nullptr);
        JobStep back;
        ASSERT_TRUE(round_trip(step, back));
        // Asked of the decoded copy, because what matters is what arrives after travelling.
        EXPECT_EQ(back.stepVars()->hasSeldomPart(), c.part) << c.text;
        delete p.job;
    }
}

// A parallel or MPICH step's node holds the master task (one instance of
// the program) before the task of tasks_per_node instances; serial and
// Vel Quon steps have the one task.
TEST_F(JcfTest, AParallelStepsNodeHoldsTheMasterTaskBeforeItsTask) {
    // parallel and MPICH share step type 1 and are told apart by the SV_MPICH flag alone. All
    // cases ask for 3 nodes with 2 tasks each, so differences in the result come from the job
    // type.
    struct Case {
        const char *type;
        int step_type;
        bool mpich, master;
    } cases[] = {
        {"parallel", 1, false, true},
        {"MPICH", 1, true, true},
        {"serial", 0, false, false},
        {"velquon", 4, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        JcfParse p;
        std::string error;
        ASSERT_EQ(parse(std::string("# @ job_type = ") + c.type +
                            "\n# @ node = 3\n# @ tasks_per_node = 2\n# @ executable = /bin/launch\n"
                            "# @ arguments = -n 6\n# @ queue\n",
                        p, error),
                  0)
            << error;
        UiLink<Step> *sc;
        JobStep *s = dynamic_cast<JobStep *>(p.job->getFirstStep(sc));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->stepType(), c.step_type);
        EXPECT_EQ((s->stepVars()->_flags & StepVars::SV_MPICH) != 0, c.mpich);
        ASSERT_EQ(s->nodeCount(), 1);
        UiLink<Node> *nc;
        UiLink<Task> *tc;
        Node *n = s->getFirstNode(nc);
        // The three machines are one Node object with three instances, not three nodes, hence the
        // node count of 1.
        EXPECT_EQ(n->minInstances(), 3);
        Task *first = n->getFirstTask(tc);
        ASSERT_NE(first, nullptr);
        // For steps without a master the first task is already the plain one. With a master, the
        // cursor moves on to the second.
        Task *task = first;
        if (c.master) {
            EXPECT_EQ(first->task_type(), Task::TASK_MASTER);
            EXPECT_EQ(first->num_tasks(), 1);
            // The master carries the step's own program and arguments.
            EXPECT_EQ(std::string(first->executable().chars()), "/bin/launch");
            EXPECT_EQ(std::string(first->arguments().chars()), "-n 6");
            task = n->getNextTask(tc);
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(s->masterTask(), first);
        }
        EXPECT_EQ(task->task_type(), Task::TASK_PLAIN);
        EXPECT_EQ(task->num_tasks(), 2);
        // Nothing may follow the plain task, so the node holds two tasks with a master and one
        // without.
        EXPECT_EQ(n->getNextTask(tc), nullptr);
        // The master task is no initiator of the node.
        EXPECT_EQ(n->initiatorCount(), 2);
        delete p.job;
    }
}

// The Vel Quon request of a step, the next step starting from it.
TEST_F(JcfTest, VelQuonKeywordsGiveTheStepsRequest) {
    JcfParse p;
    std::string error;
    ASSERT_EQ(
        parse("# @ job_type = velquon\n# @ vq_size = 32\n# @ vq_shape = 2x1X3\n# @ vq_connection = "
              "Prefer_Torus\n"
              "# @ vq_rotate = true\n# @ vq_partition = P7\n# @ vq_requirements = (CnodeMemory >= 512)\n"
              "# @ vq_partition_type = htc_vn\n# @ queue\n# @ vq_connection = torus\n# @ vq_rotate = false\n"
              "# @ queue\n",
              p, error),
        0)
        << error;
    UiLink<Step> *sc;
    JobStep *s = dynamic_cast<JobStep *>(p.job->getFirstStep(sc));
    ASSERT_NE(s, nullptr);
    StepVars *sv = s->stepVars();
    EXPECT_EQ(s->stepType(), 4);
    EXPECT_EQ(sv->seldom()._vq_size, 32);
    // Packs the three dimensions into one number: 2x1X3 becomes 2 * 100 + 1 * 10 + 3 = 213. The
    // shape accepts both "x" and "X" between them.
    EXPECT_EQ(sv->_vq_shape.x() * 100 + sv->_vq_shape.y() * 10 + sv->_vq_shape.z(), 213);
    // Prefer_Torus gives 3, while plain torus in the second step gives 1.
    EXPECT_EQ(sv->seldom()._vq_connection, 3);
    EXPECT_EQ(sv->seldom()._vq_rotate, 1);
    EXPECT_STREQ(sv->seldom()._vq_partition.chars(), "P7");
    EXPECT_STREQ(sv->seldom()._vq_requirements.chars(), "(CnodeMemory >= 512)");
    EXPECT_EQ(sv->seldom()._vq_partition_type, 3);
    JobStep *t = dynamic_cast<JobStep *>(p.job->getNextStep(sc));
    ASSERT_NE(t, nullptr);
    // The second step changes the connection and the rotation and keeps the size 32 it started
    // from.
    EXPECT_EQ(t->stepVars()->seldom()._vq_connection, 1);
    EXPECT_EQ(t->stepVars()->seldom()._vq_rotate, 0);
    EXPECT_EQ(t->stepVars()->seldom()._vq_size, 32);
    delete p.job;
    const std::string f = dir + "/job.cmd";
    // The shapes fail for having two dimensions, a zero dimension and a trailing "x". None of
    // these files sets a job type, so the values are checked whether or not the step is a Vel Quon
    // one.
    for (const char *bad : {"vq_shape = 2x1", "vq_shape = 0x1x1", "vq_shape = 1x1x1x", "vq_size = 0",
                            "vq_connection = ring", "vq_partition = A B", "vq_partition_type = smp"}) {
        SCOPED_TRACE(bad);
        JcfParse q;
        EXPECT_EQ(parse(std::string("# @ ") + bad + "\n# @ queue\n", q, error), -1);
        EXPECT_NE(error.find("2512-961"), std::string::npos) << error;
        delete q.job;
    }
}

TEST_F(JcfTest, TheJobBuildersOwnLinesAreAccepted) {
    JcfParse p;
    std::string error;
    // Checks acceptance only, not the resulting fields. Among the lines are a keyword in mixed
    // case, a value with a trailing blank, a network statement with an empty field, and a node
    // count next to a task geometry.
    EXPECT_EQ(
        parse("#!/bin/ksh\n# @ job_type = parallel\n# @ executable = a.out\n# @ number = 3\n"
              "# @ coschedule = no \n# @ Cpu_Limit = 10:00\n# @ resources = ConsumableCpus(1)\n"
              "# @ node = 2,4\n# @ network.MPI = sn_all,shared,US,,instances=2\n"
              "# @ network.MPI_KEMU = sn_all,shared\n# @ network.KEMU = sn_all\n"
              "# @ task_geometry = {(0,1)}\n# @ ckpt_execute_dir = /tmp\n# @ rset = rset_mcm_affinity\n"
              "# @ mcm_affinity_options = mcm_mem_req mcm_distribute\n# @ large_page = Y\n# @ queue\n\n",
              p, error),
        0)
        << error;
    delete p.job;
}

// A step's own task geometry or blocking replaces the other that an
// earlier step left (as the job builder writes such steps); both in one
// step are refused.
TEST_F(JcfTest, AStepsOwnGeometryOrBlockingReplacesTheOtherLeftByAnEarlierStep) {
    // Both fragments end with a queue statement, so putting them together gives two steps. The
    // "both in one step" case spells out the blocking lines without a queue, which places them in
    // the same step as the geometry.
    const char *const blocking_step =
        "# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = 2\n# @ queue\n";
    const char *const geometry_step = "# @ task_geometry = {(0,1) (2)}\n# @ queue\n";
    struct Case {
        const char *what;
        std::string text;
        bool taken;
    } const cases[] = {
        {"blocking, then a geometry", std::string(blocking_step) + geometry_step, true},
        {"a geometry, then blocking",
         std::string("# @ job_type = parallel\n") + geometry_step +
             "# @ total_tasks = 4\n# @ blocking = 2\n# @ queue\n",
         true},
        {"both in one step",
         "# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = 2\n" + std::string(geometry_step),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JcfParse p;
        std::string error;
        const int rc = parse(c.text, p, error);
        EXPECT_EQ(rc == 0, c.taken) << error;
        // A refused file has no steps to look at. The job is deleted all the same, which does
        // nothing if it is null.
        if (rc != 0) {
            delete p.job;
            continue;
        }
        UiLink<Step> *sc;
        for (Step *s = p.job->getFirstStep(sc); s != nullptr; s = p.job->getNextStep(sc)) {
            JobStep *js = dynamic_cast<JobStep *>(s);
            ASSERT_NE(js, nullptr);
            const bool geometry = js->_task_geometry.length() > 0;
            // Two bools that differ mean exactly one of the two is set. In the first case the
            // second step starts from blocking 2, and its own geometry has to clear that.
            EXPECT_NE(geometry, js->stepVars()->_blocking != 0) << "one or the other, step " << js->number();
        }
        delete p.job;
    }
}

// The keywords of placement, networks, limits and checkpointing reach
// the step's own fields, and the fields travel with the step.
TEST_F(JcfTest, PlacementNetworkLimitAndCheckpointKeywordsReachTheStep) {
    JcfParse p;
    std::string error;
    // The first step sets everything. The second empties the geometry and turns to blocking with
    // other node usage, and the third changes only the blocking, so it shows what is carried over.
    ASSERT_EQ(
        parse(
            "# @ job_type = parallel\n# @ resources = ConsumableCpus(3) ConsumableMemory(200)\n"
            "# @ task_geometry = {(0,3) (1) (2,4)}\n# @ node_usage = not_shared\n"
            "# @ network.MPI = sn_single, Not_Shared, us, HIGH, instances=2\n# @ network.KEMU = en0\n"
            "# @ env_copy = master\n# @ bulkxfer = yes\n# @ restart_from_ckpt = yes\n"
            "# @ restart_on_same_nodes = yes\n# @ ckpt_execute_dir = /ckpt/run\n"
            "# @ as_limit = 512mb,256mb\n# @ memlock_limit = 64kb\n# @ nofile_limit = 200,100\n"
            "# @ mcm_affinity_options = mcm_sni_pref MCM_MEM_REQ\n# @ queue\n"
            "# @ task_geometry =\n# @ total_tasks = 6\n# @ blocking = 4\n# @ node_usage = slice_not_shared\n"
            "# @ queue\n# @ blocking = unlimited\n# @ queue\n",
            p, error),
        0)
        << error;
    UiLink<Step> *sc;
    JobStep *s = dynamic_cast<JobStep *>(p.job->getFirstStep(sc));
    ASSERT_NE(s, nullptr);
    // Encoded and decoded, as the job queue daemon keeps and sends it.
    JobStep back;
    ASSERT_TRUE(round_trip(s, back));
    // The same checks run on the parsed step and on its decoded copy, so a field lost on the way
    // fails here although the parser had set it.
    for (JobStep *js : {s, &back}) {
        StepVars *sv = js->stepVars();
        EXPECT_STREQ(js->_task_geometry.chars(), "{(0,3) (1) (2,4)}");
        EXPECT_EQ(js->_exclusive_use_kind, 3);
        // One node of one machine per group, the master task on the first.
        ASSERT_EQ(js->nodeCount(), 3);
        UiLink<Node> *nc;
        // Task counts of the groups in {(0,3) (1) (2,4)}. Each group becomes a Node of its own, in
        // the order written.
        const int tasks[] = {2, 1, 2};
        int i = 0;
        for (Node *n = js->getFirstNode(nc); n != nullptr; n = js->getNextNode(nc), ++i) {
            EXPECT_EQ(n->minInstances(), 1);
            EXPECT_EQ(n->maxInstances(), 1);
            EXPECT_EQ(n->initiatorCount(), tasks[i]) << i;
            UiLink<Task> *tc;
            for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
                // The master is allowed on the first node only. It is passed over before the
                // resource checks, which are made for the plain tasks.
                if (t->task_type() == Task::TASK_MASTER) {
                    EXPECT_EQ(i, 0);
                    continue;
                }
                EXPECT_EQ(t->resourceReq("ConsumableCpus"), 3u);
                EXPECT_EQ(t->resourceReq("ConsumableMemory"), 200u);
            }
        }
        ASSERT_EQ(sv->seldom()._network.size(), 2);
        // The statement is stored in one normal form: the network's name and a colon, then the
        // fields in lower case without the blanks.
        EXPECT_STREQ(sv->seldom()._network[0].chars(), "MPI:sn_single,not_shared,us,high,instances=2");
        EXPECT_STREQ(sv->seldom()._network[1].chars(), "KEMU:en0");
        EXPECT_EQ(sv->seldom()._env_copy, 1);
        EXPECT_EQ(sv->seldom()._bulkxfer, 1);
        EXPECT_NE(sv->_flags & StepVars::SV_RESTART_FROM_CKPT, 0);
        EXPECT_NE(sv->_flags & StepVars::SV_RESTART_SAME_NODES, 0);
        EXPECT_STREQ(sv->seldom()._ckpt_execute_dir.chars(), "/ckpt/run");
        // 512mb is 512 << 20 bytes; the 64kb further down is 64 << 10.
        EXPECT_EQ(sv->_as_limit.hard(), 512LL << 20);
        EXPECT_EQ(sv->_as_limit.soft(), 256LL << 20);
        EXPECT_EQ(sv->_memlock_limit.hard(), 64LL << 10);
        EXPECT_EQ(sv->_nofile_limit.hard(), 200);
        EXPECT_EQ(sv->_nofile_limit.soft(), 100);
        // Three choices are packed four bits apart: memory lowest, then sni shifted by 4, then a
        // third by 8. That one was not named and must read as not given. MCM_GIVEN records that
        // the keyword was there at all.
        EXPECT_EQ(sv->_mcm_affinity, StepVars::MCM_GIVEN | McmReq::mcm_mem_req | McmReq::mcm_sni_pref << 4 |
                                         McmReq::mcm_not_given << 8);
        // The step uses a geometry, and the blocking set in the second step must not reach back to
        // it.
        EXPECT_EQ(sv->_blocking, 0);
    }
    // Blocking: total_tasks instances of one task.
    const int blocking[] = {4, 1};
    for (int b : blocking) {
        SCOPED_TRACE(b);
        // Goes on from the cursor that getFirstStep() left at the first step.
        JobStep *t = dynamic_cast<JobStep *>(p.job->getNextStep(sc));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->stepVars()->_blocking, b);
        EXPECT_EQ(t->_exclusive_use_kind, 4);
        // The empty task_geometry in the second step clears the one it started from; without that,
        // geometry and blocking would meet in one step.
        EXPECT_STREQ(t->_task_geometry.chars(), "");
        ASSERT_EQ(t->nodeCount(), 1);
        UiLink<Node> *nc;
        Node *n = t->getFirstNode(nc);
        // total_tasks = 6 becomes six instances of a node with one task each. The size of the
        // blocks does not change this count.
        EXPECT_EQ(n->minInstances(), 6);
        EXPECT_EQ(n->initiatorCount(), 1);
    }
    delete p.job;

    // A step that asks for none of them travels without them.
    JcfParse q;
    ASSERT_EQ(parse("# @ queue\n", q, error), 0) << error;
    JobStep *plain = dynamic_cast<JobStep *>(q.job->getFirstStep(sc));
    EXPECT_EQ(plain->_exclusive_use_kind, 0);
    // -1 stands for a limit that was not given, which differs from any limit a file can set.
    EXPECT_EQ(plain->stepVars()->_nofile_limit.hard(), -1);
    EXPECT_EQ(plain->stepVars()->seldom()._network.size(), 0);
    delete q.job;
}

// smt: yes asks SMT on (1), no off (0), as_is (the default) leaves it (2).
TEST_F(JcfTest, TheSmtKeywordGivesTheRequestTheExecutionDaemonReads) {
    // The first case has no smt line and must give the same 2 as an explicit as_is. The value's
    // case does not matter.
    const std::pair<const char *, int> cases[] = {
        {"", 2}, {"# @ smt = yes\n", 1}, {"# @ smt = NO\n", 0}, {"# @ smt = as_is\n", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        JcfParse p;
        std::string error;
        ASSERT_EQ(parse(std::string(c.first) + "# @ queue\n", p, error), 0) << error;
        UiLink<Step> *sc;
        EXPECT_EQ(dynamic_cast<JobStep *>(p.job->getFirstStep(sc))->stepVars()->_smt_required, c.second);
        delete p.job;
    }
}

// A bad value of these keywords is the parser's error with its line.
TEST_F(JcfTest, BadPlacementNetworkAndLimitValuesAreRefusedWithTheirLine) {
    const std::string f = dir + "/job.cmd";
    // `line` is where the keyword stands, not the queue statement that ends the step. The expected
    // keyword is in lower case, as in network.mpi, while the value is quoted the way the file
    // wrote it.
    struct Case {
        const char *text;
        int line;
        const char *keyword, *value;
    } cases[] = {
        {"# @ resources = ConsumableCpus\n# @ queue\n", 1, "resources", "ConsumableCpus"},
        {"# @ resources = ConsumableCpus(x)\n# @ queue\n", 1, "resources", "ConsumableCpus(x)"},
        {"# @ resources = ConsumableCpus(1) ConsumableCpus(2)\n# @ queue\n", 1, "resources",
         "ConsumableCpus(1) ConsumableCpus(2)"},
        {"# @ job_type = parallel\n# @ task_geometry = {(0,2)}\n# @ queue\n", 2, "task_geometry", "{(0,2)}"},
        {"# @ job_type = parallel\n# @ task_geometry = {(0,1) (1)}\n# @ queue\n", 2, "task_geometry",
         "{(0,1) (1)}"},
        {"# @ job_type = parallel\n# @ task_geometry = (0,1)\n# @ queue\n", 2, "task_geometry", "(0,1)"},
        {"# @ job_type = parallel\n# @ task_geometry = {(0,)}\n# @ queue\n", 2, "task_geometry", "{(0,)}"},
        {"# @ task_geometry = {(0,1)}\n# @ queue\n", 1, "task_geometry", "{(0,1)}"},
        {"# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = 1\n# @ queue\n", 3, "blocking", "1"},
        {"# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = some\n# @ queue\n", 3, "blocking",
         "some"},
        {"# @ job_type = parallel\n# @ blocking = 2\n# @ queue\n", 2, "blocking", "2"},
        {"# @ job_type = parallel\n# @ blocking = 8\n# @ total_tasks = 4\n# @ queue\n", 2, "blocking", "8"},
        {"# @ node_usage = private\n# @ queue\n", 1, "node_usage", "private"},
        {"# @ network.MPI = sn_single,private\n# @ queue\n", 1, "network.mpi", "sn_single,private"},
        {"# @ network.KEMU = ,us\n# @ queue\n", 1, "network.kemu", ",us"},
        {"# @ network.MPI_KEMU = sn_all,instances=0\n# @ queue\n", 1, "network.mpi_kemu",
         "sn_all,instances=0"},
        {"# @ env_copy = some\n# @ queue\n", 1, "env_copy", "some"},
        {"# @ bulkxfer = maybe\n# @ queue\n", 1, "bulkxfer", "maybe"},
        {"# @ restart_from_ckpt = perhaps\n# @ queue\n", 1, "restart_from_ckpt", "perhaps"},
        {"# @ restart_on_same_nodes = 2\n# @ queue\n", 1, "restart_on_same_nodes", "2"},
        {"# @ as_limit = lots\n# @ queue\n", 1, "as_limit", "lots"},
        {"# @ memlock_limit = 1kb,2kb\n# @ queue\n", 1, "memlock_limit", "1kb,2kb"},
        {"# @ nofile_limit = 10mb\n# @ queue\n", 1, "nofile_limit", "10mb"},
        {"# @ mcm_affinity_options = mcm_mem_req mcm_mem_pref\n# @ queue\n", 1, "mcm_affinity_options",
         "mcm_mem_req mcm_mem_pref"},
        {"# @ mcm_affinity_options = mcm_fast\n# @ queue\n", 1, "mcm_affinity_options", "mcm_fast"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JcfParse p;
        std::string error;
        EXPECT_EQ(parse(c.text, p, error), -1);
        EXPECT_EQ(error, "cvsubmit: 2512-961 " + f + ", line " + std::to_string(c.line) + ": \"" + c.value +
                             "\" is not a valid value for the keyword \"" + c.keyword + "\".\n");
        // After a refusal no job is left behind, so there is nothing to delete here.
        EXPECT_EQ(p.job, nullptr);
    }
}

TEST_F(JcfTest, BadFilesAreRefusedWithTheirLine) {
    const std::string f = dir + "/job.cmd";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"# @ class = short\n# @ nosuch = 1\n# @ queue\n",
         "cvsubmit: 2512-960 " + f + ", line 2: The keyword \"nosuch\" is not known.\n"},
        {"# @ notification = sometimes\n# @ queue\n",
         "cvsubmit: 2512-961 " + f +
             ", line 1: \"sometimes\" is not a valid value for the keyword \"notification\".\n"},
        {"# @ user_priority = 101\n# @ queue\n",
         "cvsubmit: 2512-961 " + f +
             ", line 1: \"101\" is not a valid value for the keyword \"user_priority\".\n"},
        {"\n# @ class = nosuchclass\n# @ queue\n",
         "cvsubmit: 2512-962 " + f + ", line 2: class = nosuchclass: the class is not configured.\n"},
        {"# @ class = closed\n# @ queue\n",
         "cvsubmit: 2512-963 " + f +
             ", line 1: class = closed: the class is not open to user tester of group No_Group.\n"},
        {"# @ group = nogroup\n# @ queue\n",
         "cvsubmit: 2512-964 " + f + ", line 1: group = nogroup: the group is not configured.\n"},
        {"# @ class = short\n# @ wall_clock_limit = 2:00:00\n# @ queue\n",
         "cvsubmit: 2512-965 " + f +
             ", line 2: wall_clock_limit = 2:00:00: above the limit 3600 of class short.\n"},
        {"# @ class = short\necho no queue\n",
         "cvsubmit: 2512-966 " + f + ": There is no queue statement in the job command file.\n"},
        {"# @ comment = caf\xc3\xa9\n# @ queue\necho caf\xc3\xa9\n",
         "cvsubmit: 2512-968 " + f +
             ", line 1: The statement holds characters not in the ASCII character set.\n"},
        {"#@$-q short\necho nqs\n", "cvsubmit: 2512-969 " + f + ": NQS scripts are not supported.\n"},
        {"# @ queue = now\n",
         "cvsubmit: 2512-961 " + f + ", line 1: \"now\" is not a valid value for the keyword \"queue\".\n"},
        {"# @ reservation_id = h.1.r h.2.r\n# @ queue\n",
         "cvsubmit: 2512-961 " + f +
             ", line 1: \"h.1.r h.2.r\" is not a valid value for the keyword \"reservation_id\".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JcfParse p;
        std::string error;
        EXPECT_EQ(parse(c.text, p, error), -1);
        // The whole text is compared, message number and final newline included, so any change of
        // wording has to be made here as well.
        EXPECT_EQ(error, c.error);
        delete p.job;
    }
    // What only the job builder reads is not a keyword of job command files.
    for (const char *kw :
         {"min_processors", "max_processors", "parallel_path", "tasks_per_machine", "network.pvm"}) {
        JcfParse p;
        std::string error;
        EXPECT_EQ(parse(std::string("# @ ") + kw + " = 2\n# @ queue\n", p, error), -1) << kw;
        EXPECT_EQ(error, "cvsubmit: 2512-960 " + f + ", line 1: The keyword \"" + kw + "\" is not known.\n");
        delete p.job;
    }
    // Script lines are data whatever they hold.
    JcfParse p;
    std::string error;
    // The same bytes that are refused inside a statement are accepted in a script line, and the
    // command substitution is only text to the parser.
    EXPECT_EQ(parse("# @ queue\necho caf\xc3\xa9 $(rm -rf /)\n", p, error), 0) << error;
    delete p.job;
}

}  // namespace

// A step that gives no wall-clock limit takes its class's (the class's own
// stanza, the No_Class stanza for a step of no class, else the "default"
// class stanza); one that gives a limit keeps it.
class JcfClassLimitTest : public ::testing::Test {
  protected:
    // A new directory for each test, unlike the shared one of JcfTest, since here every case
    // brings its own class stanzas.
    void SetUp() override {
        char tmpl[] = "/tmp/cv_jcf_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The step's hard and soft wall-clock limits under the stanzas.
    std::pair<long long, long long> limits(const std::string &stanzas, const std::string &job) {
        std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\n";
        std::ofstream(dir + "/corv.admin")
            << "default: type = machine\ndefault: type = user\ndefault: type = group\n"
            << stanzas;
        string why;
        // A non-fatal check, as this function returns a value and a fatal one could not be used in
        // it.
        EXPECT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why), 0) << why.chars();
        std::ofstream(dir + "/job.cmd", std::ios::trunc) << job;
        JcfContext ctx;
        // Group and shell stay unset, because the limits do not depend on them.
        ctx.user = "tester";
        ctx.cwd = dir;
        JcfParse out;
        CvError *err = nullptr;
        int rc = cvparseM((dir + "/job.cmd").c_str(), out, ctx, &err);
        if (rc == 0) rc = cvparseV(out, ctx, &err);
        EXPECT_EQ(rc, 0) << (err ? err->text().chars() : "");
        delete err;
        // -2 is returned when there is no step to read. It differs from -1, which a case below
        // expects for "no limit anywhere", so a failed parse cannot pass for that.
        std::pair<long long, long long> r{-2, -2};
        UiLink<Step> *c;
        JobStep *s = out.job ? dynamic_cast<JobStep *>(out.job->getFirstStep(c)) : nullptr;
        if (s) r = {s->stepVars()->_wall_clock_limit.hard(), s->stepVars()->_wall_clock_limit.soft()};
        // The limits have been copied into `r` by now; the step goes away with its job.
        delete out.job;
        return r;
    }
    std::string dir;
};

TEST_F(JcfClassLimitTest, AStepWithoutAWallClockLimitTakesItsClasssLimit) {
    // The fallback of nearly all cases: 86400 seconds hard and 82800 soft. The two differ, so a
    // result shows whether the pair was taken as a whole.
    const std::string def = "default: type = class\n    wall_clock_limit = 86400, 82800\n";
    // A stanza with its own limit replaces both values: 600 alone gives 600 and 600, and the
    // default's soft 82800 does not mix in. A stanza without one falls through to the default. The
    // job's 10:00,5:00 gives 600 and 300 although its class allows 3600.
    struct Case {
        std::string stanzas, job;
        long long hard, soft;
    } cases[] = {
        {def, "# @ queue\n", 86400, 82800},
        {def + "No_Class: type = class\n    wall_clock_limit = 600\n", "# @ queue\n", 600, 600},
        {def + "No_Class: type = class\n", "# @ queue\n", 86400, 82800},
        {def + "short: type = class\n    wall_clock_limit = 3600\n", "# @ class = short\n# @ queue\n", 3600,
         3600},
        {def + "short: type = class\n", "# @ class = short\n# @ queue\n", 86400, 82800},
        {def, "# @ wall_clock_limit = 10:00\n# @ queue\n", 600, 600},
        {def + "short: type = class\n    wall_clock_limit = 3600\n",
         "# @ class = short\n# @ wall_clock_limit = 10:00,5:00\n# @ queue\n", 600, 300},
        {"default: type = class\n", "# @ queue\n", -1, -1},
    };
    for (const Case &c : cases) {
        auto r = limits(c.stanzas, c.job);
        EXPECT_EQ(r.first, c.hard) << c.stanzas << c.job;
        EXPECT_EQ(r.second, c.soft) << c.stanzas << c.job;
    }
}

// The samples agree with the sample configuration: its BACKFILL scheduler
// needs a wall-clock limit of every step, and each step of the samples,
// which name no class, gets the one of the class No_Class that the
// administration file configures.
TEST(JcfSamples, EveryStepOfTheSamplesHasAWallClockLimitUnderTheSampleConfiguration) {
    string why;
    // Reads the configuration as the machine node01 sees it. The test stops if this fails, since
    // the lines below use the cluster it sets up.
    ASSERT_EQ(CvConfigTree::read((std::string(CV_SOURCE_DIR) + "/etc/corv.conf").c_str(), &why, "node01"), 0)
        << why.chars();
    ASSERT_EQ(CvConfigTree::this_cluster->scheduler_type(), CV_SCHED_BACKFILL);
    CvStanza *nc = CvConfigTree::find_stanza("No_Class", CV_CLASS_STANZA);
    ASSERT_NE(nc, nullptr) << "the class of steps that name none is not configured";
    // find_stanza() hands out a reference that the caller must release. The stanza was wanted only
    // to show that it exists.
    nc->rel_ref("test");
    for (const char *sample : {"one-step.cmd", "two-steps.cmd"}) {
        const std::string path = std::string(CV_SOURCE_DIR) + "/etc/samples/" + sample;
        JcfContext ctx;
        ctx.user = "tester";
        ctx.cwd = "/tmp";
        JcfParse out;
        CvError *err = nullptr;
        int rc = cvparseM(path.c_str(), out, ctx, &err);
        if (rc == 0) rc = cvparseV(out, ctx, &err);
        // Fatal, because the loop below uses out.job, which may be null after a refusal.
        ASSERT_EQ(rc, 0) << sample << ": " << (err ? err->text().chars() : "");
        UiLink<Step> *c;
        int steps = 0;
        // The step count goes up together with the cursor.
        for (Step *s = out.job->getFirstStep(c); s; s = out.job->getNextStep(c), ++steps) {
            JobStep *js = dynamic_cast<JobStep *>(s);
            ASSERT_NE(js, nullptr);
            EXPECT_EQ(std::string(js->stepVars()->_step_class.chars()), "No_Class") << sample;
            // The samples give no limit themselves, so 86400 and 82800 have to come from the
            // administration file; changing them there means changing them here.
            EXPECT_EQ(js->stepVars()->_wall_clock_limit.hard(), 86400) << sample;
            EXPECT_EQ(js->stepVars()->_wall_clock_limit.soft(), 82800) << sample;
        }
        // Without this a sample that yields no steps would pass, as the loop's checks would never
        // run.
        EXPECT_GT(steps, 0) << sample;
        delete out.job;
    }
}
