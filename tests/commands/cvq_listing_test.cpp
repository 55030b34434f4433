// cvq's listing routines over step records: the step id cell, the order of
// the standard listing's rows and the summary count of each state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "commands/lib/cvq/CvqFlow.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqListings.h"
#include "commands/lib/cvq/CvqRecords.h"
#include "cvapi/model/VelQuon.h"
#include "commands/lib/CvqCategories.h"
#include "tests/support/capture_testutil.h"

namespace {

struct StepRecord {
    _cvq_step step{};
    explicit StepRecord(const char *host, int job, int number, int state = 0, int flags = 0) {
        step.host = strdup(host);
        step.job_number = job;
        step.step_number = number;
        step.state = state;
        step.flags = flags;
    }
    ~StepRecord() { free(step.host); }
};

TEST(CvqListing, CreateIdString) {
    struct Case {
        const char *host;
        int job, step, width, host_max, id_max, w_option;
        const char *id;
    };
    const Case cases[] = {
        // A 25-character host with 12345.0: 17 characters of host and a
        // hyphen, a dot, four of the id and a hyphen: 24 in all.
        {"abcdefghijklmnopqrstuvwxy", 12345, 0, 24, 18, 5, 0, "abcdefghijklmnopq-.1234-"},
        {"abcdefghijklmnopqrstuvwxy", 12345, 0, 24, 18, 5, 1, "abcdefghijklmnopqrstuvwxy.12345.0"},
        {"node1.example.com", 12, 3, 24, 18, 5, 0, "node1.12.3"},
        // The host is cut when only it is long.
        {"averyveryverylonghostname", 1, 0, 24, 18, 5, 0, "averyveryverylongho-.1.0"},
        // The id is cut when only it is long.
        {"short", 123456789, 12, 17, 12, 4, 0, "short.123456789.-"},
        {"machine-with-long-name.dom", 99, 1, 17, 12, 4, 0, "machine-wit-.99.1"},
    };
    for (const Case &c : cases) {
        StepRecord r(c.host, c.job, c.step);
        W_option = c.w_option;
        string id = CreateIdString(&r.step, c.width, c.host_max, c.id_max);
        EXPECT_STREQ(id.chars(), c.id) << c.host;
    }
    W_option = 0;
    StepRecord r("abcdefghijklmnopqrstuvwxy", 12345, 0);
    EXPECT_EQ(strlen(CreateIdString(&r.step, 24, 18, 5).chars()), 24u);
}

TEST(CvqListing, RowsByRankThenPriorityThenQueueDate) {
    // rank, q_sysprio, queue date, text
    std::vector<CVQ_STATUS_LINE> rows = {
        {12, 10, 300, const_cast<char *>("idle-prio10-late")},
        {15, 0, 500, const_cast<char *>("running")},
        {12, 10, 100, const_cast<char *>("idle-prio10-early")},
        {12, 20, 900, const_cast<char *>("idle-prio20")},
        {10, 99, 1, const_cast<char *>("held")},
        {13, 0, 1, const_cast<char *>("pending")},
    };
    std::vector<CVQ_STATUS_LINE *> order;
    for (CVQ_STATUS_LINE &r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const CVQ_STATUS_LINE *a, const CVQ_STATUS_LINE *b) {
        return cvq_compare_status_lines(a, b) < 0;
    });
    std::vector<std::string> got;
    for (CVQ_STATUS_LINE *r : order) got.push_back(r->text);
    EXPECT_EQ(got, (std::vector<std::string>{"running", "pending", "idle-prio20", "idle-prio10-early",
                                             "idle-prio10-late", "held"}));
}

TEST(CvqListing, SummaryCountOfEachState) {
    enum { W, P, R, H, E, T };
    struct Case {
        int state;
        int flags;
        int column;  // -1: counted nowhere
    };
    const Case cases[] = {
        {0, 0, W},
        {0, CVQ_FLAG_USER_HOLD, H},
        {0, CVQ_FLAG_SYSTEM_HOLD, H},
        {15, 0, W},
        {1, 0, P},
        {2, 0, P},
        {21, 0, P},
        {22, 0, P},
        {3, 0, R},
        {17, 0, H},
        {18, 0, H},
        {19, 0, W},
        {20, 0, E},
        {8, 0, -1},
        {10, 0, -1},
        {4, 0, -1},
        {30, 0, -1},
        {-1, 0, -1},
    };
    for (const Case &c : cases) {
        StepRecord r("h", 1, 0, c.state, c.flags);
        int counts[6] = {0, 0, 0, 0, 0, 0};
        cvq_count_step(counts, &r.step);
        int want[6] = {0, 0, 0, 0, 0, 0};
        if (c.column >= 0) {
            want[c.column] = 1;
            want[T] = 1;
        }
        EXPECT_EQ(std::vector<int>(counts, counts + 6), std::vector<int>(want, want + 6))
            << "state " << c.state;
    }
}

TEST(CvqListing, NameListsAndJoinedStrings) {
    char **l = create_new_list("a");
    add_string_to_list(&l, "b");
    add_string_to_list(&l, "a");
    add_string_to_list(&l, nullptr);
    ASSERT_EQ(size_of_list(l), 2);
    EXPECT_STREQ(l[0], "a");
    EXPECT_STREQ(l[1], "b");
    free_list(l);
    EXPECT_EQ(create_new_list(nullptr), nullptr);
    EXPECT_EQ(size_of_list(static_cast<void **>(nullptr)), 0);

    Vector<string> v(0, 5);
    char *t = VectorStringToChar3(&v);
    EXPECT_STREQ(t, "");
    free(t);
    v.insert(string("A=1"));
    v.insert(string("B=2"));
    t = VectorStringToChar3(&v);
    EXPECT_STREQ(t, "A=1 B=2");
    free(t);
    EXPECT_EQ(VectorStringToChar3(nullptr), nullptr);

    char *h = cvq_host_of("node1.example.com.12");
    EXPECT_STREQ(h, "node1.example.com");
    free(h);
    h = cvq_host_of("nodot");
    EXPECT_STREQ(h, "nodot");
    free(h);
}

// Dates in local time, one after the other in any order of minutes and
// forms: each is its own time's.
TEST(CvqListing, DatesOfTimesInTurn) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        int64_t t;
        bool raw;
        const char *text;
    } cases[] = {
        {1798329600, false, "12/27 00:00"},     {1798329659, false, "12/27 00:00"},
        {1798329660, false, "12/27 00:01"},     {1798329600, false, "12/27 00:00"},
        {1798329600, true, "12/27/2026 00:00"}, {1798329601, false, "12/27 00:00"},
        {1798333261, true, "12/27/2026 01:01"}, {0, false, ""},
        {1798333261, false, "12/27 01:01"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string((c.raw ? cvq_raw_date(c.t) : cvq_short_date(c.t)).chars()), c.text) << c.t;
}

// The -b listing: a Vel Quon step that is not idle and has been given a
// partition shows the two letters of its job state and of its partition's
// state, the partition and its size; any other Vel Quon step shows the
// four cells empty, and the -W pass widens the partition column to it.
TEST(CvqListing, VelQuonRowsShowTheirPartition) {
    struct Case {
        int state;
        const char *partition;
        int w_option;
        const char *tail;  // the row from the CV column on
    };
    const Case cases[] = {
        {3, "PART-A", 0, "R  RU BU PART-A           32"},
        {2, "PART-A", 0, "ST RU BU PART-A           32"},
        {3, "A-VERY-LONG-PARTITION-NAME", 1, "R  RU BU A-VERY-LONG-PARTITION-NAME 32"},
        // Idle, though it holds a partition; running without one.
        {0, "PART-A", 0, "I                           "},
        {3, nullptr, 0, "R                            "},
    };
    _cvq_job job{};
    job.owner = strdup("alice");
    for (const Case &c : cases) {
        init_default_disp_recs();
        StepRecord r("node1", 7, 0, c.state);
        r.step.job = &job;
        r.step.step_type = 4;
        r.step.vq_partition = c.partition ? strdup(c.partition) : nullptr;
        r.step.vq_partition_state = VQ_PARTITION_BUSY;
        r.step.vq_job_state = VQ_JOB_RUNNING;
        r.step.vq_size = 32;
        W_option = c.w_option;
        if (c.w_option) DisplayStepStandard(8, &r.step, CVQ_OPT_B);
        DisplayStepStandard(4, &r.step, CVQ_OPT_B);
        ASSERT_EQ(query_status_lines.size(), 1) << c.state;
        std::string row = query_status_lines[0]->text;
        free(query_status_lines[0]->text);
        free(query_status_lines[0]);
        query_status_lines.clear();
        free(r.step.vq_partition);
        r.step.vq_partition = nullptr;
        // Id (24), owner (10) and submitted (11), each followed by a blank.
        ASSERT_GE(row.size(), 48u) << row;
        std::string tail = row.substr(48);
        while (!tail.empty() && tail.back() == ' ') tail.pop_back();
        std::string want = c.tail;
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(tail, want) << "state " << c.state << ": " << row;
    }
    // A serial step is not listed under -b.
    StepRecord serial("node1", 8, 0, 3);
    serial.step.job = &job;
    serial.step.step_type = 0;
    DisplayStepStandard(4, &serial.step, CVQ_OPT_B);
    EXPECT_EQ(query_status_lines.size(), 0);
    W_option = 0;
    free(job.owner);
}

// The -f and -r cells of a category list: the reservation id column shows
// the id shortened as reservation ids are (the number kept) and whole with
// -W; -r never shortens; a missing step name leaves two "!" side by side;
// the completion code is clamped under -f only.
TEST(CvqListing, FormattedAndRawCells) {
    const char *long_id = "cmhost-with-a-long-name.example.com.42.r";
    struct Case {
        const char *what;
        std::vector<const char *> words;
        int w_option;
        const char *f_row;  // the -f row, trailing blanks dropped
        const char *r_row;
    };
    const Case cases[] = {
        {"a long reservation id", {"%R"}, 0, "cmhost-with-a-long-.42.r", long_id},
        {"a long reservation id with -W", {"%R"}, 1, long_id, long_id},
        {"the id after the job name",
         {"%jn", "%R"},
         0,
         "job1                 cmhost-with-a-long-.42.r",
         "job1!cmhost-with-a-long-name.example.com.42.r"},
        {"no step name",
         {"%jn", "%sn", "%cc"},
         0,
         "job1                                      999",
         "job1!!1234"},
    };
    _cvq_job job{};
    job.job_name = strdup("job1");
    for (const Case &c : cases) {
        init_default_disp_recs();
        W_option = c.w_option;
        std::vector<char *> argv;
        for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        char **cursor = argv.data();
        int codes[32], count = 0;
        ASSERT_EQ(cvq::GetUserFormatList(&cursor, codes, &count), 0) << c.what;
        StepRecord r("node1", 7, 0, 8);
        r.step.job = &job;
        r.step.reservation_id = const_cast<char *>(long_id);
        r.step.completion_code = 1234;
        testutil::LogCapture log(D_ALWAYS, true);
        if (c.w_option) Display_F_Format(8, &r.step, codes, count);
        Display_F_Format(4, &r.step, codes, count);
        Display_R_Format(&r.step, codes, count);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << c.what << ": " << log.text();
        std::string f = lines[0];
        while (!f.empty() && (f.back() == ' ' || f.back() == '\n')) f.pop_back();
        std::string raw = lines[1];
        while (!raw.empty() && raw.back() == '\n') raw.pop_back();
        EXPECT_EQ(f, c.f_row) << c.what;
        EXPECT_EQ(raw, c.r_row) << c.what;
        r.step.reservation_id = nullptr;
    }
    W_option = 0;
    free(job.job_name);
}

TEST(CvqListing, TruncString) {
    EXPECT_STREQ(trunc_string("abc", 4).chars(), "abc");
    EXPECT_STREQ(trunc_string("abcd", 4).chars(), "abcd");
    EXPECT_STREQ(trunc_string("abcde", 4).chars(), "abcd");
    std::string big(10000, 'x');
    EXPECT_EQ(strlen(trunc_string(big.c_str(), 9000).chars()), 4095u);
}

}  // namespace

#include "cvapi/api/CvQuery.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/Node.h"

namespace {

// A job as a query answers it: steps of the query's step class.
struct AnsweredJob {
    Job *job = new Job();
    AnsweredJob() {
        job->set_id(string("node1.example.com.42"));
        job->set_number(42);
        job->set_name(string("j"));
        job->set_owner(string("alice"));
        job->set_queue_date(1000);
        Credential *c = new Credential();
        c->setUserName(string("alice"));
        c->setGroupName(string("staff"));
        job->setCredential(c);
        job->get_ref("test");
    }
    CvQueryStep *add(int number) {
        CvQueryStep *s = new CvQueryStep();
        string id;
        id.sprintf("node1.example.com.42.%d", number);
        s->set_id(id);
        s->set_number(number);
        s->set_state(0);
        job->addStep(s);
        return s;
    }
    ~AnsweredJob() { job->rel_ref("test"); }
};

TEST(CvqRecords, StepValuesFromTheAnswer) {
    AnsweredJob a;
    CvQueryStep *plain = a.add(0);
    CvQueryStep *held = a.add(1);
    CvQueryStep *running = a.add(2);
    plain->stepVars()->seldomPart()._ckpt_dir = "/";
    held->stepVars()->seldomPart()._ckpt_dir = "/ckpt//";
    held->_flags = CvQueryStep::USER_HOLD | CvQueryStep::FAVORED | CvQueryStep::SYSTEM_HOLD_MOVE;
    held->_user_hold_time = 100;
    held->_user_hold_start = time(nullptr) - 50;
    held->stepVars()->_image_size = -5;
    running->set_state(3);
    running->addMachineStatus("m1.example.com")->jobRusage().utime_sec = 7;
    running->_reservation_id = "";
    running->stepVars()->_blocking = 4;
    held->stepVars()->seldomPart()._dstg_dependency = "(stage_in == 0)";
    held->set_goodCkptTime(1700000000);
    running->_recurring = 1;

    _cvq_job *r = Create_CVQ_JOB(a.job);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->job_number, 42);
    EXPECT_STREQ(r->owner, "alice");
    EXPECT_STREQ(r->unix_group, "staff");
    ASSERT_EQ(r->step_count, 3);
    _cvq_step *s0 = r->steps[0], *s1 = r->steps[1], *s2 = r->steps[2];
    EXPECT_STREQ(s0->host, "node1.example.com");
    EXPECT_STREQ(s0->ckpt_dir, "/");       // a single slash stays
    EXPECT_STREQ(s1->ckpt_dir, "/ckpt/");  // one trailing slash goes
    EXPECT_EQ(s1->flags & (CVQ_FLAG_USER_HOLD | CVQ_FLAG_SYSTEM_HOLD | CVQ_FLAG_MOVE_HOLD | CVQ_FAVORED),
              CVQ_FLAG_USER_HOLD | CVQ_FLAG_SYSTEM_HOLD | CVQ_FLAG_MOVE_HOLD | CVQ_FAVORED);
    EXPECT_GE(s1->user_hold_time, 150);  // grows while held
    EXPECT_EQ(s1->image_size, 0);
    EXPECT_EQ(s0->usage_data, nullptr);  // no machine, no usage
    ASSERT_NE(s2->usage_data, nullptr);
    EXPECT_EQ(s2->usage_data->step_rusage.utime_sec, 7);
    EXPECT_STREQ(s2->usage_data->running_host, "m1.example.com");
    EXPECT_EQ(s2->reservation_id, nullptr);  // empty: absent
    EXPECT_STREQ(s2->blocking, "4");
    EXPECT_STREQ(s0->blocking, "UNSPECIFIED");
    EXPECT_STREQ(s1->dstg_dependency, "(stage_in == 0)");
    EXPECT_EQ(s0->dstg_dependency, nullptr);  // none given: absent
    EXPECT_EQ(s1->good_ckpt_time, 1700000000);
    EXPECT_EQ(s0->good_ckpt_time, 0);
    EXPECT_STREQ(s2->recurring, "True");
    EXPECT_STREQ(s0->recurring, "False");
    ASSERT_EQ(s2->machine_count, 1);
    EXPECT_STREQ(s2->machines[0]->name, "m1.example.com");

    Free_CVQ_JOB(r);
    free(r);
}

// A usage of a machine known by name only, as an answer decodes it.
struct NamedUsage : NodeMachineUsage {
    explicit NamedUsage(const char *name) { _machine_name = name; }
};

// The values of a job of another cluster, of a SavoPlex step's virtual
// addresses and of the module options reach the records the long listing
// prints; a job of this cluster and a step that asked for none keep them
// absent.
TEST(CvqRecords, RemoteJobVirtualAddressesAndModuleOptions) {
    struct Case {
        const char *what;
        bool remote;
        int sv_flags;
        int mcm;
        const char *scheduling, *submitting, *sending, *requested, *history, *outbound, *user;
        const char *vip, *machine_vip, *mcm_text;
    };
    const int given = StepVars::MCM_GIVEN;
    const Case cases[] = {
        {"a job of this cluster", false, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr, nullptr},
        {"a job moved in, SavoPlex, all three options", true, 0x100, given | 1 | 3 << 4 | 7 << 8, "east",
         "west", "west", "east", "sA.west sB.east", "oA.west", "bob", "10.9.0.1", "10.9.0.7",
         "MCM_DISTRIBUTE MCM_MEM_PREF MCM_SNI_REQ"},
        {"not SavoPlex: no addresses; memory option only", true, 0, given | 2 | 8 << 4 | 8 << 8, "east",
         "west", "west", "east", "sA.west sB.east", "oA.west", "bob", nullptr, nullptr, "MCM_MEM_NONE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AnsweredJob a;
        if (c.remote) {
            ClusterInfo *ci = new ClusterInfo();
            ci->_requested_clusters.insert(string("east"));
            ci->_requested_clusters.insert(string("north"));
            ci->_scheduling_cluster = "east";
            ci->_submitting_cluster = "west";
            ci->_sending_cluster = "west";
            ci->_inbound_schedds.insert(string("sA.west"));
            ci->_inbound_schedds.insert(string("sB.east"));
            ci->_outbound_schedds.insert(string("oA.west"));
            ci->_move_user = "bob";
            a.job->setClusterInfo(ci);
        }
        CvQueryStep *st = a.add(0);
        st->stepVars()->_flags = c.sv_flags;
        st->stepVars()->_mcm_affinity = c.mcm;
        st->_kyv_virtual_ip = "10.9.0.1";
        Node *node = new Node();
        NamedUsage *u = new NamedUsage("m1.example.com");
        u->setZukVirtualIp(string("10.9.0.7"));
        node->machineUsages().push_back(u);
        st->addNode(node);

        _cvq_job *r = Create_CVQ_JOB(a.job);
        ASSERT_NE(r, nullptr);
        auto eq = [](const char *got, const char *want, const char *field) {
            if (want)
                EXPECT_STREQ(got ? got : "(absent)", want) << field;
            else
                EXPECT_EQ(got, nullptr) << field;
        };
        eq(r->scheduling_cluster, c.scheduling, "scheduling_cluster");
        eq(r->submitting_cluster, c.submitting, "submitting_cluster");
        eq(r->sending_cluster, c.sending, "sending_cluster");
        eq(r->requested_cluster, c.requested, "requested_cluster");
        eq(r->schedd_history, c.history, "schedd_history");
        eq(r->outbound_schedds, c.outbound, "outbound_schedds");
        eq(r->submitting_user, c.user, "submitting_user");
        EXPECT_EQ(r->job_queue_key, 42);
        _cvq_step *s = r->steps[0];
        eq(s->vip, c.vip, "step vip");
        eq(s->mcm_affinity, c.mcm_text, "mcm_affinity");
        ASSERT_EQ(s->node_count, 1);
        ASSERT_EQ(s->nodes[0]->machine_count, 1);
        eq(s->nodes[0]->machines[0]->vip, c.machine_vip, "machine vip");
        Free_CVQ_JOB(r);
        free(r);
    }
}

// A job queue daemon's answer (-x) carries no user-hold figures of the
// negotiator's, only its hold times: the accumulated user-hold seconds,
// then when the last hold began.
TEST(CvqRecords, UserHoldTimeFromTheJobQueueDaemonsHoldTimes) {
    const int now = static_cast<int>(time(nullptr));
    struct Case {
        const char *what;
        int flags;
        std::vector<int> times;
        int64_t low, high;
    } cases[] = {
        {"held for 50 s after 100 s of earlier holds", CvQueryStep::USER_HOLD, {100, now - 50, 0}, 150, 170},
        {"released after 100 s of holds", 0, {100, now - 50, 0}, 100, 100},
        {"held, no earlier holds", CvQueryStep::USER_HOLD, {0, now - 30, now - 4000}, 30, 50},
        {"never held", 0, {0, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AnsweredJob a;
        CvQueryStep *st = a.add(0);
        st->_flags = c.flags;
        for (int t : c.times) st->_hold_times.insert(t);
        _cvq_job *r = Create_CVQ_JOB(a.job);
        ASSERT_NE(r, nullptr);
        EXPECT_GE(r->steps[0]->user_hold_time, c.low);
        EXPECT_LE(r->steps[0]->user_hold_time, c.high);
        Free_CVQ_JOB(r);
        free(r);
    }
}

// The listings' record of a job keeps every value the step-level listings
// read, as the full record has them, and nothing below the steps; it holds
// no reference: the answer's release deletes the job at once.
TEST(CvqRecords, TheListingRecordKeepsTheStepValuesAndNoLibraryObject) {
    AnsweredJob a;
    CvQueryStep *held = a.add(0);
    CvQueryStep *running = a.add(1);
    held->_flags = CvQueryStep::USER_HOLD | CvQueryStep::FAVORED;
    held->stepVars()->_step_class = "small";
    held->stepVars()->_user_priority = 70;
    running->set_state(3);
    running->addMachineStatus("m1.example.com")->jobRusage().utime_sec = 7;
    running->_preempting_step = "node1.example.com.9.0";
    running->stepVars()->seldomPart()._cluster_option = "scale_across";
    running->addNode(new Node());

    _cvq_job *full = Create_CVQ_JOB(a.job);
    a.job->get_ref("listing");
    _cvq_job *light = Create_CVQ_LISTING_JOB(a.job);
    EXPECT_EQ(a.job->rel_ref("listing"), 2);  // the answer's and the full record's
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->job, nullptr);
    EXPECT_EQ(light->job_number, full->job_number);
    EXPECT_STREQ(light->owner, full->owner);
    EXPECT_EQ(light->queue_date, full->queue_date);
    ASSERT_EQ(light->step_count, 2);
    EXPECT_GT(full->steps[1]->node_count, 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const _cvq_step *l = light->steps[i], *f = full->steps[i];
        EXPECT_EQ(l->step, nullptr);
        EXPECT_EQ(l->job, light);
        EXPECT_EQ(l->node_count, 0);
        EXPECT_EQ(l->nodes, nullptr);
        EXPECT_EQ(l->limits, nullptr);
        EXPECT_STREQ(l->host, f->host);
        EXPECT_EQ(l->step_number, f->step_number);
        EXPECT_EQ(l->state, f->state);
        EXPECT_EQ(l->flags, f->flags);
        EXPECT_EQ(l->user_priority, f->user_priority);
        EXPECT_STREQ(l->class_name, f->class_name);
        EXPECT_STREQ(l->cluster_option, f->cluster_option);
        EXPECT_EQ(*l->preempting_step, *f->preempting_step);
        EXPECT_EQ(l->machine_count, f->machine_count);
        EXPECT_EQ(l->user_space_windows, f->user_space_windows);
        EXPECT_EQ(l->usage_data != nullptr, f->usage_data != nullptr);
    }
    EXPECT_STREQ(light->steps[1]->machines[0]->name, "m1.example.com");
    EXPECT_EQ(light->steps[1]->usage_data->step_rusage.utime_sec, 7);
    Free_CVQ_JOB(light);
    free(light);
    Free_CVQ_JOB(full);
    free(full);
}

// The records hold counted references on the job and its steps: the job
// outlives the answer's release until its records are freed, which release
// the last reference (the job and its steps are then deleted; a missing or
// extra reference aborts or is caught by the sanitizers).
TEST(CvqRecords, ReleasingTheRecordsDropsTheirReferences) {
    Job *job = new Job();
    job->set_id(string("h.1"));
    job->get_ref("answer");
    CvQueryStep *s = new CvQueryStep();
    s->set_id(string("h.1.0"));
    job->addStep(s);
    _cvq_job *r = Create_CVQ_JOB(job);
    EXPECT_EQ(job->rel_ref("answer"), 1);  // the job record's reference
    EXPECT_EQ(std::string(r->steps[0]->step->id().chars()), "h.1.0");
    Free_CVQ_JOB(r);
    free(r);
}

}  // namespace
