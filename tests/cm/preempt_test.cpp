// Step preemption: the class rule lookup and its strength order, the
// coscheduled sets, canPreempt, the preemption order and its counts, the
// resumption of a step that is not user-preempted, the log of what a
// preemption releases, and the preemption history text.
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <mutex>
#include <string>
#include <vector>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/StartClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Node.h"
#include "cvapi/process/TransAction.h"

namespace {

// The first call builds the process and later calls return the same object, so class tables,
// counters and the scheduler are shared by the tests in this file. Whatever a test changes there
// is seen by the next.
cm &theProcess() {
    static cm *p = [] {
        // Static, so that the configuration directory outlives this lambda and stays in place
        // while the process object is in use.
        static cmtest::TempDir d("cm-preempt");
        EXPECT_TRUE(cmtest::configureIn(d.path, cmtest::kDefaultStanzas));
        cm *c = cmtest::newProcess();
        return c;
    }();
    return *p;
}

using CapturePrinter = cmtest::LogCapture;

// The tests look a class up by name again and again and rely on getting the same record, for
// instance to clear a table that they set earlier.
ClassRec *klass(const char *name) { return theProcess().classpath.do_get(const_cast<char *>(name)); }

// One entry of a preemption table. The place of a rule in its vector matters, because the lookup
// takes the first entry that fits.
struct Rule {
    const char *name;  // a class name or "allclasses"
    int kind;
    int method;
};

// Replaces the class's preemption table with `rules` (null: no table).
void setRules(ClassRec *cls, const std::vector<Rule> *rules) {
    // The old table goes first, so a class can be given new rules any number of times; deleting a
    // null table does nothing.
    delete cls->preempt_class;
    cls->preempt_class = nullptr;
    if (rules == nullptr) return;
    PreemptClassRec *t = new PreemptClassRec();
    int i = 0;
    for (const Rule &r : *rules) {
        t->names.insert_last(new string(r.name));
        // The comparison is case-sensitive: "AllClasses" is not the wildcard and is looked up as
        // an ordinary class name.
        const bool all = strcmp(r.name, "allclasses") == 0;
        // The wildcard has no class record, so a null keeps its place. Names, classes, kinds,
        // methods and positions are parallel, and entry i must sit at the same index in each.
        t->classes.insert_last(all ? nullptr : klass(r.name));
        t->rule_kinds[i] = r.kind;
        t->methods[i] = r.method;
        t->positions[i] = i;
        ++i;
    }
    cls->preempt_class = t;
}

// The step is returned with one "test" reference, which the caller has to release. The class may
// be null where a test needs no rules.
cmStep *stepOf(const char *id, ClassRec *cls) {
    cmStep *s = new cmStep();
    s->set_id(id);
    s->_class_rec = cls;
    s->get_ref("test");
    return s;
}

TEST(PreemptRanks, KindAndMethodStrength) {
    // Rule kind 0 outranks 1; method ranks 0:0 1:3 2:4 3:2 4:1.
    const int kind_ranks[][2] = {{0, 1}, {1, 0}};
    for (const auto &k : kind_ranks) EXPECT_EQ(cmStep::preemptKindRank(k[0]), k[1]) << "kind " << k[0];
    // A higher rank is stronger, and the rank does not follow the method number: method 2 is
    // strongest with rank 4, then 1, 3 and 4, with 0 the weakest.
    const int method_ranks[][2] = {{0, 0}, {1, 3}, {2, 4}, {3, 2}, {4, 1}};
    for (const auto &m : method_ranks) EXPECT_EQ(cmStep::preemptMethodRank(m[0]), m[1]) << "method " << m[0];
}

// The lookup goes through the table of the preempting class in order and stops at the first entry
// that names the victim's class or is the wildcard. With {allclasses 1/3, pr_lo 0/2} a pr_lo
// victim gets kind 1 and method 3, although the later entry is more exact.
TEST(PreemptRules, SingleStepLookupOrder) {
    theProcess();
    ClassRec *hi = klass("pr_hi");
    ClassRec *lo = klass("pr_lo");
    ClassRec *other = klass("pr_other");
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        ClassRec *victim_class;
        int rc, kind, method;  // kind/method 7: left untouched
    } cases[] = {
        {"exact entry", {{"pr_lo", 1, 2}}, lo, 1, 1, 2},
        {"allclasses first wins over a later exact entry",
         {{"allclasses", 1, 3}, {"pr_lo", 0, 2}},
         lo,
         1,
         1,
         3},
        {"AllClasses names a class, not every class", {{"AllClasses", 1, 3}, {"pr_lo", 0, 2}}, lo, 1, 0, 2},
        {"only AllClasses: no rule for another class", {{"AllClasses", 1, 3}}, lo, 0, 7, 7},
        {"exact entry first wins over a later allclasses",
         {{"pr_lo", 0, 4}, {"allclasses", 1, 1}},
         lo,
         1,
         0,
         4},
        {"no entry for the class", {{"pr_other", 0, 1}}, lo, 0, 7, 7},
        {"same class never gets a rule", {{"allclasses", 0, 1}, {"pr_hi", 0, 1}}, hi, 0, 7, 7},
        {"empty table", {}, other, 0, 7, 7},
    };
    for (const Case &c : cases) {
        // Both the step and the table belong to the same class record, so the table is replaced
        // before each case rather than added to.
        setRules(hi, &c.rules);
        cmStep *a = stepOf("h.1.0", hi);
        cmStep *b = stepOf("h.2.0", c.victim_class);
        // 7 is neither a kind nor a method used in the cases, so a lookup that finds no rule but
        // still writes its results would be noticed.
        int kind = 7, method = 7;
        EXPECT_EQ(a->getPreemptRuleForSingleStep(b, kind, method), c.rc) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(method, c.method) << c.what;
        // The whole-set form agrees for plain steps (kind and method come
        // back as 1 and 0 at least).
        int k2 = 7, m2 = 7;
        EXPECT_EQ(a->getPreemptRuleForStep(b, k2, m2), c.rc) << c.what;
        // The values are compared only where a rule was found, because this form does not leave
        // its arguments untouched when there is none.
        if (c.rc == 1) {
            EXPECT_EQ(k2, c.kind) << c.what;
            EXPECT_EQ(m2, c.method) << c.what;
        }
        a->rel_ref("test");
        b->rel_ref("test");
    }
    // No table at all is a different case from the empty table above: the pointer itself is null,
    // and both the lookup and canPreempt must cope with that.
    setRules(hi, nullptr);
    cmStep *a = stepOf("h.3.0", hi);
    cmStep *b = stepOf("h.4.0", lo);
    int kind = 7, method = 7;
    EXPECT_EQ(a->getPreemptRuleForSingleStep(b, kind, method), 0) << "no table at all";
    EXPECT_EQ(a->canPreempt(), 0);
    a->rel_ref("test");
    b->rel_ref("test");
}

// Two coscheduled jobs: A (classes cs_a1, cs_a2) preempting B (cs_b1, cs_b2).
struct Cosched {
    cmJob *ja = new cmJob();
    cmJob *jb = new cmJob();
    std::vector<cmStep *> a, b;
    // Builds both sets with two steps each, every step in a class of its own, so a test can give
    // each member of a set different rules.
    Cosched() {
        const char *an[] = {"cs_a1", "cs_a2"};
        const char *bn[] = {"cs_b1", "cs_b2"};
        for (int i = 0; i < 2; ++i) {
            a.push_back(make(ja, ("ja.1." + std::to_string(i)).c_str(), klass(an[i])));
            b.push_back(make(jb, ("jb.1." + std::to_string(i)).c_str(), klass(bn[i])));
        }
    }
    // The mark alone does not form a set. The step must also point to its job and the job must
    // list the step, since that is the one link between the members. Each step adds a job
    // reference for its pointer.
    static cmStep *make(cmJob *job, const char *id, ClassRec *cls) {
        cmStep *s = stepOf(id, cls);
        s->stepVars()->_flags |= StepVars::SV_COSCHEDULE;
        s->_cm_job = job;
        job->get_ref("test");
        job->addStep(s);
        return s;
    }
};

TEST(PreemptRules, CoscheduledSetsTakeTheStrongestRule) {
    theProcess();
    // Never deleted, so the steps and jobs, which refer to each other, need no teardown order.
    static Cosched *fx = new Cosched();  // lives to the end of the program
    // A1 -> B*: kind 1 method 4; A2 -> B*: kind 0 method 1.
    std::vector<Rule> r1 = {{"cs_b1", 1, 4}, {"cs_b2", 1, 4}};
    std::vector<Rule> r2 = {{"cs_b1", 0, 1}, {"cs_b2", 0, 1}};
    setRules(klass("cs_a1"), &r1);
    setRules(klass("cs_a2"), &r2);
    int kind = 7, method = 7;
    // The asking step's own rule is kind 1 with method 4, but the answer is kind 0 with method 1,
    // which comes from the other member. Rules are gathered over every pair of the two sets,
    // whichever member asks.
    EXPECT_EQ(fx->a[0]->getPreemptRuleForStep(fx->b[0], kind, method), 1);
    EXPECT_EQ(method, 1) << "rank 3 (method 1) beats rank 1 (method 4)";
    EXPECT_EQ(kind, 0) << "kind 0 outranks kind 1";
    int k_only = 7;
    // The form without a method gives the same kind, here asked through the other members of both
    // sets.
    EXPECT_EQ(fx->a[1]->getPreemptRuleForStep(fx->b[1], k_only), 1);
    EXPECT_EQ(k_only, 0);
    EXPECT_EQ(fx->a[0]->canPreempt(), 1);

    // One pair without a rule makes the whole set unable to preempt.
    std::vector<Rule> partial = {{"cs_b1", 0, 2}};
    setRules(klass("cs_a2"), &partial);
    // The second member now has no entry for cs_b2, and that one pair is enough for the answer 0,
    // although the other three pairs have rules.
    EXPECT_EQ(fx->a[0]->getPreemptRuleForStep(fx->b[0], kind, method), 0);
    // canPreempt asks only whether the members have tables, not whether those fit a given victim,
    // so it still says 1 here.
    EXPECT_EQ(fx->a[0]->canPreempt(), 1);
    setRules(klass("cs_a2"), nullptr);
    EXPECT_EQ(fx->a[0]->canPreempt(), 0) << "a set member without a table";
    // The class records outlive this test, so the tables are taken away again.
    setRules(klass("cs_a1"), nullptr);
}

TEST(PreemptRules, PreemptableWhenAnotherClassNamesIt) {
    theProcess();
    ClassRec *boss = klass("pa_boss");
    ClassRec *worker = klass("pa_worker");
    cmStep *w = stepOf("pa.1.0", worker);
    cmStep *b = stepOf("pa.2.0", boss);
    // Checked before the rule is set, so that the later true can come only from the boss's table.
    EXPECT_FALSE(w->isPreemptable());
    std::vector<Rule> rules = {{"pa_worker", 0, 0}};
    setRules(boss, &rules);
    // The answer comes from the tables of other classes: the worker has no table of its own, and
    // being named in the boss's is enough.
    EXPECT_TRUE(w->isPreemptable());
    EXPECT_FALSE(b->isPreemptable()) << "a class's own rules do not make it preemptable";
    setRules(boss, nullptr);
    w->rel_ref("test");
    b->rel_ref("test");
}

// Formats in local time and without a year. The expected text is built at run time because the
// same moment prints differently in another time zone.
std::string fmt(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv);
    return buf;
}

TEST(PreemptHistory, EntryFieldsAndResumptionReplacement) {
    cmStep *s = stepOf("hist.1.0", nullptr);
    const int64_t t1 = 1747216953;  // a fixed moment
    const int64_t t2 = t1 + 600;

    // The Data model's example: preempted while running.
    s->runPart()._preempt_log_kind = 0;
    s->runPart()._preempt_time = t1;
    s->runPart()._preempted_by = "other.7.0";
    s->runPart()._resume_time = -1;
    s->runPart()._preempt_former_state = 0;
    s->generatePreemptionLog();
    // Kind 0 gives P, the resume time of -1 gives N/A and former state 0 gives RN, with # after
    // each field and a newline to end the entry.
    const std::string p1 = "P#" + fmt(t1) + "#other.7.0#N/A#RN#\n";
    EXPECT_EQ(std::string(s->_preempt_history.chars()), p1);

    // A resumption after a P line is appended.
    s->runPart()._preempt_log_kind = 1;
    s->runPart()._preempted_by = "user";
    s->runPart()._resume_time = -1;
    s->runPart()._preempt_former_state = 1;
    s->generatePreemptionLog();
    const std::string r1 = "R#" + fmt(t1) + "#user#N/A#PM#\n";
    EXPECT_EQ(std::string(s->_preempt_history.chars()), p1 + r1);

    // A resumption after an R line replaces it.
    s->runPart()._resume_time = t2;
    s->runPart()._preempt_former_state = 2;
    // The returned length is that of the whole history, not of the new entry: here the kept P line
    // plus the replaced R line.
    const long len = s->generatePreemptionLog();
    const std::string r2 = "R#" + fmt(t1) + "#user#" + fmt(t2) + "#ST#\n";
    // Only the last line is replaced. The P line before it stays, and the earlier R line with its
    // N/A resume time is gone.
    EXPECT_EQ(std::string(s->_preempt_history.chars()), p1 + r2);
    EXPECT_EQ(len, static_cast<long>(p1.size() + r2.size()));

    // A new preemption is appended; unknown kinds and states print N/A.
    s->runPart()._preempt_log_kind = 2;
    // Any negative time counts as not set, so -5 prints N/A just as -1 does.
    s->runPart()._preempt_time = -5;
    s->runPart()._preempt_former_state = 9;
    s->runPart()._resume_time = -1;
    s->runPart()._preempted_by = "x.1.0";
    s->generatePreemptionLog();
    EXPECT_EQ(std::string(s->_preempt_history.chars()), p1 + r2 + "N/A#N/A#x.1.0#N/A#N/A#\n");

    // Former-state names.
    const std::pair<int, const char *> states[] = {{0, "RN"}, {1, "PM"}, {2, "ST"}, {3, "TD"}, {-1, "N/A"}};
    for (const auto &st : states) {
        // Cleared for each state, so that the search cannot match an entry left by the state
        // before.
        s->_preempt_history.clear();
        s->runPart()._preempt_log_kind = 0;
        s->runPart()._preempt_former_state = st.first;
        s->generatePreemptionLog();
        EXPECT_NE(std::string(s->_preempt_history.chars()).find(std::string("#") + st.second + "#\n"),
                  std::string::npos)
            << st.first;
    }
    s->rel_ref("test");
}

TEST(PreemptHistory, OnlyLineIsAResumption) {
    // A history whose only line is an R entry: the new R entry replaces it.
    cmStep *s = stepOf("hist.2.0", nullptr);
    s->runPart()._preempt_log_kind = 1;
    s->runPart()._preempt_time = -1;
    s->runPart()._resume_time = -1;
    s->runPart()._preempted_by = "user";
    s->runPart()._preempt_former_state = 1;
    s->generatePreemptionLog();
    // The history has no earlier line here, so the start of the last line is the start of the
    // text. The second entry must replace the first completely, which shows as RN with no PM left.
    s->runPart()._preempt_former_state = 0;
    s->generatePreemptionLog();
    EXPECT_EQ(std::string(s->_preempt_history.chars()), "R#N/A#user#N/A#RN#\n");
    s->rel_ref("test");
}

// The order factory is a plain function pointer and cannot carry state, so the recorder leaves its
// count and last reason in globals. The count runs on from test to test, and a test that needs a
// fresh one resets it.
int g_orders = 0;
std::string g_reason;
OutboundTransAction *recordOrder(cmStep *, const string &reason) {
    ++g_orders;
    g_reason = reason.chars();
    // A null return means there is no transaction to send, so the tests see the order being made
    // without any job queue daemon.
    return nullptr;
}

TEST(Preempt, OrderCountsAndImmediateReleaseOutsideBackfill) {
    cm &p = theProcess();
    // The immediate release checked below depends on the scheduler kind, so the test stops here if
    // the process runs BACKFILL.
    ASSERT_TRUE(p.scheduler() == nullptr || p.scheduler()->kind() != Scheduler::BACKFILL);
    cmMachine *schedd = new cmMachine();
    schedd->init("pr-schedd");
    schedd->get_ref("test");
    cmMachine *exec = new cmMachine();
    exec->init("pr-exec");
    exec->get_ref("test");

    cmStep *s = stepOf("pr-schedd.5.0", nullptr);
    // One node of one task, placed on exec through run_mach.
    Node *node = new Node();
    Task *task = new Task();
    task->set_num_tasks(1);
    node->addTask(task);
    s->addNode(node);
    s->_schedd_machine = schedd;
    // A second reference, for the step's pointer; the one taken above is the test's own and is
    // released at the end.
    schedd->get_ref("test");
    s->runPart()._preempt_reason = "because";
    s->_mpl_id = 3;
    s->run_mach = new cmMachine *[1];
    s->run_mach_size = 1;
    s->run_mach[0] = exec;
    s->_machine_count = 1;
    // The machine is given exactly what this step would have added, one task and one running step,
    // so a correct release brings both counts to 0.
    exec->tasks_running.increaseReal(1);
    exec->steps_running.increaseReal(1);
    exec->machine_steps.insert(s);
    // Counted in, as increment_count marks a step whose totals it counted.
    s->setCmFlag(cmStep::CM_CONSUMES_REAL_RESOURCES);

    cmStep::preempt_order_factory = recordOrder;
    // Zeroed so that the 1 read later can come only from this preemption.
    p.cycle_requested = 0;
    const time_t before = time(nullptr);
    s->preempt();
    cmStep::preempt_order_factory = nullptr;

    EXPECT_EQ(g_orders, 1);
    EXPECT_EQ(g_reason, "because");
    EXPECT_EQ(p.cycle_requested.load(), 1);
    EXPECT_EQ(s->run()._preempt_count, 1);
    // The preemption also takes away the level of 3 set above and leaves -1.
    EXPECT_EQ(s->_mpl_id, -1);
    EXPECT_GE(s->run()._preemption_time, before);
    // Released at once: not under BACKFILL.
    EXPECT_EQ(s->_resources_preempted, 1);
    EXPECT_EQ(exec->tasks_running.getReal(), 0);
    EXPECT_EQ(exec->steps_running.getReal(), 0);
    EXPECT_EQ(exec->machine_steps.count(), 0);

    CapturePrinter cap(D_ALWAYS);
    s->preempt();  // without a factory the order is only logged
    EXPECT_TRUE(cap.saw("Cannot send PreemptJob data to schedd on pr-schedd"));
    EXPECT_EQ(s->run()._preempt_count, 2);
    // What the first preemption gave back is not given back again.
    EXPECT_EQ(exec->tasks_running.getReal(), 0);
    EXPECT_EQ(exec->steps_running.getReal(), 0);
    EXPECT_EQ(s->_resources_preempted, 1);
    s->_machine_count = 0;
    s->rel_ref("test");
    exec->rel_ref("test");
    schedd->rel_ref("test");
}

TEST(Preempt, UnholdOfAStepNotUserPreemptedOnlyLogs) {
    theProcess();
    cmStep *s = stepOf("un.1.0", nullptr);
    CapturePrinter cap(D_ALWAYS);
    s->preempt_unhold();
    EXPECT_TRUE(cap.saw("step un.1.0 not found in user preempted queue"));
    // The step was not resumed, so no R entry may appear in its history.
    EXPECT_TRUE(s->_preempt_history.empty());
    s->rel_ref("test");
}

// One node of up to two instances: two instances on pl-a (with two
// usages of sn0), one on pl-b. Each instance runs two plain tasks asking
// ConsumableCpus(2) and ConsumableMemory(100) each, and, for `with_master`,
// a master task asking Licenses(1).
struct LoggedStep {
    LoggedStep(int job_type, bool with_master) {
        theProcess();
        a = new cmMachine();
        a->init("pl-a");
        a->get_ref("test");
        b = new cmMachine();
        b->init("pl-b");
        b->get_ref("test");
        CvSwitchAdapter *sn0 = cmtest::addSwitchAdapter(a, "sn0", 8);
        // No instance of the step uses en0. It is there to show that an adapter of the machine is
        // logged even when its count is 0.
        CvAdapter *en0 = new CvAdapter();
        en0->setAdapterName(string("en0"));
        a->addAdapter(en0);

        s = stepOf("pl.1.0", nullptr);
        s->_job_type = job_type;
        Node *node = new Node();
        node->set_instances(1, 2);
        if (with_master) {
            Task *master = new Task();
            master->set_task_type(Task::TASK_MASTER);
            master->addResourceReq(string("Licenses"), 1);
            node->addTask(master);
        }
        Task *t = new Task();
        t->set_num_tasks(2);
        t->addResourceReq(string("ConsumableCpus"), 2);
        t->addResourceReq(string("ConsumableMemory"), 100);
        node->addTask(t);
        s->addNode(node);
        // Two instances of two tasks make 4 tasks on pl-a, and the one instance on pl-b makes 2,
        // which gives the total of 6 in the log.
        NodeMachineUsage *ua = node->addMachine(a, 2);
        ua->addAdapter(sn0, cmtest::windowUsage(sn0, 1));
        ua->addAdapter(sn0, cmtest::windowUsage(sn0, 2));
        node->addMachine(b, 1);
        s->addMachine(a);
        s->addMachine(b);
    }
    // The step goes first, because it refers to the two machines.
    ~LoggedStep() {
        s->rel_ref("test");
        a->rel_ref("test");
        b->rel_ref("test");
    }
    // The capture begins after the constructor has run, so lines logged during the set-up are not
    // among those returned.
    std::vector<std::string> log() {
        CapturePrinter cap(D_NEGOTIATE, true);
        s->log_preempted_resources();
        return cap.lines();
    }
    cmMachine *a, *b;
    cmStep *s;
};

TEST(PreemptLog, WhatAPreemptionReleases) {
    theProcess();
    const std::string p = "PMPT LOG: pl.1.0 ";
    struct Case {
        const char *what;
        int job_type;
        bool with_master;
        const char *mode;
        // Each amount is the request of the chosen task times the 6 tasks of the step: 2 CPUs give
        // 12, 100 of memory gives 600 and one license gives 6. The master task supplies the text
        // in one case but does not raise the total of 6.
        const char *resources;  // the text of the representative task
        int sn0_count;
    } cases[] = {
        {"serial, no master task: the first task", cmStep::JOB_TYPE_SERIAL, false, "FULL",
         "ConsumableCpus(12) ConsumableMemory(600) ", 2},
        {"serial: the master task", cmStep::JOB_TYPE_SERIAL, true, "FULL", "Licenses(6) ", 2},
        {"parallel: a task that is not the master", cmStep::JOB_TYPE_PARALLEL, true, "FULL",
         "ConsumableCpus(12) ConsumableMemory(600) ", 2},
        {"KEEP_ADAPTER: no adapter use is released", cmStep::JOB_TYPE_SERIAL, false, "KEEP_ADAPTER",
         "ConsumableCpus(12) ConsumableMemory(600) ", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The mode must be in force while the log is written, so the object lives to the end of
        // the case.
        cmtest::PreemptionSupport mode(c.mode);
        LoggedStep ls(c.job_type, c.with_master);
        const std::vector<std::string> want = {
            p + "RELEASE 1 step(s) scheduled in schedd machine \n",
            p + "RELEASE 1 running step(s), 6 total tasks in user record ()\n",
            p + "RELEASE 1 running step(s), 6 total tasks in group record ()\n",
            p + "RELEASE 1 running step(s), 6 total tasks in user class record (, )\n",
            p + "RELEASE 1 running step(s), 6 total tasks in class record ()\n",
            p + "PREEMPTED, consumable resources released\n",
            p + "RELEASE " + c.resources + "\n",
            p + "RELEASE resources in MACHINE pl-a\n",
            p + "RELEASE 1 running step(s), 4 total tasks in MACHINE pl-a\n",
            p + "RELEASE " + std::to_string(c.sn0_count) + " used count(s) of ADAPTER sn0 in MACHINE pl-a\n",
            p + "RELEASE 0 used count(s) of ADAPTER en0 in MACHINE pl-a\n",
            p + "RELEASE resources in MACHINE pl-b\n",
            p + "RELEASE 1 running step(s), 2 total tasks in MACHINE pl-b\n",
        };
        // The whole list is compared, so the order of the lines counts and an extra line fails the
        // test as well.
        EXPECT_EQ(ls.log(), want);
    }
}

// A parallel step is represented by a task that is not the master. With none to choose, the
// resource lines are left out, while the record lines are still written; no machine is assigned,
// so they show 0 tasks.
TEST(PreemptLog, AParallelStepWithOnlyAMasterTaskLogsNoResources) {
    theProcess();
    cmStep *s = stepOf("pl.2.0", nullptr);
    s->_job_type = cmStep::JOB_TYPE_PARALLEL;
    Node *node = new Node();
    Task *master = new Task();
    master->set_task_type(Task::TASK_MASTER);
    node->addTask(master);
    s->addNode(node);
    CapturePrinter cap(D_NEGOTIATE, true);
    s->log_preempted_resources();
    EXPECT_FALSE(cap.saw("consumable resources released"));
    EXPECT_TRUE(cap.saw("PMPT LOG: pl.2.0 RELEASE 1 running step(s), 0 total tasks in class record ()\n"));
    s->rel_ref("test");
}

// Holds the queue lock for a block. The tests take it before the step's write lock, and its
// destructor runs after the step is unlocked, so the two are released in reverse order.
struct QueuesLock {
    QueuesLock() { theProcess().update_queues_lock.p(); }
    ~QueuesLock() { theProcess().update_queues_lock.v(); }
};

TEST(PreemptQueues, NoholdMovesToPreemptPendingOnce) {
    cm &p = theProcess();
    delete p._scheduler;
    // The process keeps this scheduler after the test, so tests that run later in the same program
    // find HoldandDefer here.
    p._scheduler = new HoldandDefer();
    cmMachine *exec = cmMachine::get_machine(string("pq-exec"), "test");
    cmJob *job = static_cast<cmJob *>(cm::allocJob());
    job->set_id(string("pq1.job"));
    job->_owner = "pquser";
    job->_schedd_host = "pq-schedd";
    job->_queue_date = static_cast<int>(time(nullptr)) - 100;
    string key = job->id();
    ASSERT_EQ(p.global_jobpath.enqueue(job, &key), 1);
    cmStep *s = static_cast<cmStep *>(cm::allocStep());
    s->set_id(job->id() + ".0");
    s->stepVars()->_step_class = "pqclass";
    s->stepVars()->_group = "pqgroup";
    Node *node = new Node();
    node->set_instances(1, 1);
    Task *t = new Task();
    t->set_num_tasks(1);
    node->addTask(t);
    s->addNode(node);
    // Set directly because the step is in no queue yet. Once it is queued, the test changes its
    // state through changeState between a dequeue and an enqueue.
    s->_state = Step::IDLE;
    job->addStep(s);
    s->get_ref("test");
    s->initialize();
    cmtest::admit_step(p, s);
    s->addMachine(exec);
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        // The step is taken out while its old state still holds and put back under the new one,
        // with both locks held throughout.
        p.dequeue_step(s);
        s->changeState(Step::RUNNING);
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }

    g_orders = 0;
    cmStep::preempt_order_factory = recordOrder;
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        s->preempt_nohold();
        CV_STEP_UNLOCK(s);
    }
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(s->previousState(), Step::RUNNING);
    // The state has moved on, but the last enqueued state still says RUNNING; only the second call
    // below brings the two together.
    EXPECT_EQ(s->_last_enqueued_state, Step::RUNNING);
    {
        // Already PREEMPT_PENDING: no state change, but the order again and
        // the last-enqueued state set back.
        CapturePrinter cap(D_ALWAYS);
        // Taken inside the capture's scope, so the capture covers everything that the call logs.
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        s->preempt_hold();
        CV_STEP_UNLOCK(s);
        EXPECT_FALSE(cap.saw("state change"));
    }
    cmStep::preempt_order_factory = nullptr;
    // Two orders for a single state change: repeating the request sends the order again and raises
    // the preempt count, but leaves the state alone.
    EXPECT_EQ(g_orders, 2);
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(s->_last_enqueued_state, Step::PREEMPT_PENDING);
    EXPECT_EQ(s->run()._preempt_count, 2);
    {
        QueuesLock l;
        CV_STEP_WRITE_LOCK(s);
        p.dequeue_step(s);
        // The step and its job stay known to the shared process, so the step is brought to an end
        // state before the test lets go of its reference.
        s->changeState(Step::TERMINATED);
        p.enqueue_step(s);
        CV_STEP_UNLOCK(s);
    }
    s->rel_ref("test");
    exec->rel_ref("test");
}

}  // namespace
