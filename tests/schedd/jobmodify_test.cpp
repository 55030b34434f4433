// What the central manager's forward of a cvmodify change does to the job
// queue daemon's copy of a step: each keyword, the request-wide flags that
// stay set for later steps, the wall-clock extension's arithmetic and its
// order to the primary machine, the refusals of data-staging and
// scale-across steps, and a step's changes kept in the job queue file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_testutil.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/JobModify.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Drives schedd_apply_modify directly, with no stream or peer between the test and the code. A
// Fixture owns a daemon holding one job, h.7; its modify() packs codes, values and step ids into
// one request. The tests then look at the same step objects in memory and count lines in the
// captured log. Requests made through one Fixture build on each other, so their order within a
// test matters. The last test also attaches a queue file, closes it and reads the job back through
// a second JobQueue.
typedef CvModifyParms M;

// A step of type `type` (1 parallel) with one node of a master task and
// a plain task, each with the requirements given, limits 3600/1800.
LmJob *make_job(const char *id, int steps, int type = 0) {
    LmJob *job = static_cast<LmJob *>(LmJob::createLmJob());
    job->set_id(id);
    job->set_number(7);
    // Ids run h.7.0, h.7.1 and so on, the same form Fixture::step() rebuilds from its index.
    for (int i = 0; i < steps; ++i) {
        LmStep *st = static_cast<LmStep *>(LmStep::createLmStep());
        st->set_id((std::string(id) + "." + std::to_string(i)).c_str());
        st->set_stepType(type);
        StepVars *sv = st->stepVars();
        sv->_step_class = "small";
        // The current and the initial limits start equal, so a test can tell whether an extension
        // reached both pairs.
        sv->_wall_clock_limit.set_hard(3600);
        sv->_wall_clock_limit.set_soft(1800);
        sv->_initial_wall_clock_limit.set_hard(3600);
        sv->_initial_wall_clock_limit.set_soft(1800);
        Node *n = new Node();
        // The master task is added first, so task(st, 0) is the master and task(st, 1) the plain
        // one. Only the plain task starts with a requirement, Licences(2).
        Task *master = new Task();
        master->set_task_type(Task::TASK_MASTER);
        Task *plain = new Task();
        plain->addResourceReq(string("Licences"), 2);
        n->addTask(master);
        n->addTask(plain);
        st->addNode(n);
        // Gives the step its primary machine; the API scheduler test expects m0 in the log.
        st->addMachineStatus("m0");
        job->addStep(st);
    }
    return job;
}

// Members are destroyed in reverse order, so the daemon goes before the log capture. The
// destructor body runs before both.
struct Fixture {
    testutil::LogCapture log{D_ALWAYS | D_SCHEDD | D_FULLDEBUG, true};
    LmDaemon d{1};
    explicit Fixture(int steps = 1, int type = 0) {
        // The global pointer refers to this fixture's own daemon, so only one Fixture may be alive
        // at a time.
        LmDaemon::theLmDaemon = &d;
        EXPECT_EQ(d.insertJob(make_job("h.7", steps, type), 0), 0);
    }
    ~Fixture() {
        // Cleared while d still exists, so the global never points at a destroyed daemon.
        LmDaemon::theLmDaemon = nullptr;
        log.restore();
    }
    // The index must be below the step count given to the constructor. The reference is given back
    // before returning, so the pointer relies on the daemon keeping the job.
    LmStep *step(int i = 0) {
        ScheddStep *s = d.findStep(string(("h.7." + std::to_string(i)).c_str()), "test");
        LmStep *st = s->step;
        s->rel_stepRef("test");
        return st;
    }
    // One request: these codes and values, for these steps.
    void modify(const std::vector<std::pair<int, Element *>> &changes,
                const std::vector<std::string> &steps) {
        // Each pair adds to both lists, so a code and its value stand at the same position. All
        // pairs of one call travel in one request and apply to each step named.
        CvModifyParms p;
        for (const auto &c : changes) {
            p.types.insert(c.first);
            p.values.insert(c.second);
        }
        for (const std::string &s : steps) p.step_list.insert(string(s.c_str()));
        schedd_apply_modify(p);
    }
};

// Looks only at the step's first node. The cursor tc keeps the place in the list between calls,
// and i must be 0 or 1 for the nodes made here.
Task *task(LmStep *st, int i) {
    UiLink<Node> *nc = nullptr;
    Node *n = st->getFirstNode(nc);
    UiLink<Task> *tc = nullptr;
    Task *t = n->getFirstTask(tc);
    for (int k = 0; k < i; ++k) t = n->getNextTask(tc);
    return t;
}

// Writes the requirements in list order as name(amount) with nothing between them, so one
// comparison checks names, amounts, order and the absence of duplicates.
std::string reqs(Task *t) {
    std::string out;
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = t->resourceReqs().next(c); r != nullptr; r = t->resourceReqs().next(c))
        out += std::string(r->name().chars()) + "(" + std::to_string(r->amount()) + ")";
    return out;
}

// A limit of -1 means unlimited and is returned as it is. INT32_MAX + 600 must give 2147484247,
// while INT64_MAX - 10 + 600 would overflow and stops at INT64_MAX. The cast in the table makes
// the expected sum 64 bits wide too.
TEST(ModifyLimitTest, UnlimitedStaysUnlimitedAndSumsAreCapped) {
    const struct {
        int64_t limit, inc, want;
    } cases[] = {
        {-1, 600, -1},
        {3600, 600, 4200},
        {INT32_MAX, 600, int64_t(INT32_MAX) + 600},  // past 32 bits
        {INT64_MAX - 10, 600, INT64_MAX},
        {0, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(schedd_extend_limit(c.limit, c.inc), c.want) << c.limit << "+" << c.inc;
}

TEST(JobModifyTest, TheFlagsOfOneEntryStayForLaterStepsAndBothLimitsGrow) {
    Fixture f(2);
    // The keyword and its flag bits share one code. The value is in minutes: 10 adds 600 seconds,
    // so 3600 becomes 4200 and 1800 becomes 2400.
    f.modify(
        {{M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WCLIMIT | M::FLAG_SOFT_WCLIMIT, Element::allocate_int64(10)}},
        {"h.7.0", "h.7.1"});
    for (int i = 0; i < 2; ++i) {
        StepVars *sv = f.step(i)->stepVars();
        EXPECT_EQ(sv->_wall_clock_limit.hard(), 4200) << i;
        EXPECT_EQ(sv->_wall_clock_limit.soft(), 2400) << i;
        EXPECT_EQ(sv->_initial_wall_clock_limit.hard(), 4200) << i;
        EXPECT_EQ(sv->_initial_wall_clock_limit.soft(), 2400) << i;
    }
    EXPECT_EQ(f.log.count("Current Hard Wall Clock Limit: old:  3600 sec. new: 4200 sec."), 2);
    // Only the hard bit: the soft limits stay.
    f.modify({{M::WCLIMIT_ADD_MIN | M::FLAG_HARD_WCLIMIT, Element::allocate_int64(1)}}, {"h.7.0"});
    // One more minute on top of the first request's result: 4200 + 60 = 4260. The soft limit
    // staying at 2400 also shows that the soft bit of the earlier request is not remembered by a
    // new one.
    EXPECT_EQ(f.step(0)->stepVars()->_wall_clock_limit.hard(), 4260);
    EXPECT_EQ(f.step(0)->stepVars()->_wall_clock_limit.soft(), 2400);
    // An unknown id is skipped, the others are still changed.
    f.modify({{M::ACCOUNT_NO, Element::allocate_string("acct9")}}, {"nowhere.1.0", "h.7.1"});
    // The unknown id stands first in the list, so the change to h.7.1 proves that the loop goes on
    // after a miss.
    EXPECT_EQ(f.log.count("MODIFY: Cannot find step nowhere.1.0. No modification will be done."), 1);
    EXPECT_EQ(std::string(f.step(1)->stepVars()->_account.chars()), "acct9");
}

TEST(JobModifyTest, TheExtensionGoesToThePrimaryMachineUnderTheApiScheduler) {
    Fixture f;
    // Neither extend bit: the limits stay and the order still goes, with
    // both flags 0.
    f.modify({{M::WCLIMIT_ADD_MIN | M::FLAG_API_SCHEDULER, Element::allocate_int64(10)}}, {"h.7.0"});
    // With the hard bit set, the 10 minutes would have made this 4200.
    EXPECT_EQ(f.step()->stepVars()->_wall_clock_limit.hard(), 3600);
    EXPECT_EQ(f.log.count(
                  "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on m0."),
              1);
    // A step without machines has no primary machine.
    f.step()->setMachines({});
    f.modify({{M::WCLIMIT_ADD_MIN | M::FLAG_API_SCHEDULER, Element::allocate_int64(10)}}, {"h.7.0"});
    EXPECT_EQ(f.log.count("No primary machine is found for step h.7.0"), 1);
}

TEST(JobModifyTest, EachKeyword) {
    Fixture f(1, 1);  // a parallel step
    // Both pointers stay in use for the whole test, and every request below changes this one step.
    LmStep *st = f.step();
    StepVars *sv = st->stepVars();
    f.modify({{M::CONSUMABLE_CPUS, Element::allocate_int64(4)}}, {"h.7.0"});
    // The master task of a parallel step gets nothing new.
    EXPECT_EQ(reqs(task(st, 0)), "");
    EXPECT_EQ(reqs(task(st, 1)), "Licences(2)ConsumableCpus(4)");
    f.modify({{M::CONSUMABLE_CPUS, Element::allocate_int64(6)}}, {"h.7.0"});
    // A second request sets the amount of the existing entry: 4 becomes 6, not 10, and no second
    // ConsumableCpus appears.
    EXPECT_EQ(reqs(task(st, 1)), "Licences(2)ConsumableCpus(6)");

    f.modify({{M::RESOURCES, Element::allocate_string("Licences(")}}, {"h.7.0"});  // does not parse
    EXPECT_EQ(reqs(task(st, 1)), "Licences(2)ConsumableCpus(6)");
    // A list that parses replaces the whole old one, including the ConsumableCpus entry set by the
    // other keyword.
    f.modify({{M::RESOURCES, Element::allocate_string("Disk(5) Tape(1)")}}, {"h.7.0"});
    EXPECT_EQ(reqs(task(st, 1)), "Disk(5)Tape(1)");
    f.modify({{M::RESOURCES, Element::allocate_string("")}}, {"h.7.0"});
    EXPECT_EQ(reqs(task(st, 1)), "");
    f.modify({{M::NODE_RESOURCES, Element::allocate_string("Switch(1)")}}, {"h.7.0"});
    UiLink<Node> *nc = nullptr;
    // Node requirements are kept in a list on the node, apart from those of its tasks.
    EXPECT_EQ(st->getFirstNode(nc)->nodeResourceReqs().count(), 1);

    f.modify({{M::SYSPRIO, Element::allocate_int(50)}}, {"h.7.0"});
    EXPECT_EQ(st->qSysprio, 50);
    EXPECT_EQ(st->prevQSysprio, 0);
    // Had the repeated value been treated as a change, the previous priority would now be 50
    // instead of 0.
    f.modify({{M::SYSPRIO, Element::allocate_int(50)}}, {"h.7.0"});  // the same value
    EXPECT_EQ(st->prevQSysprio, 0);
    EXPECT_NE(st->_flags & 0x200000, 0);

    f.modify({{M::VQ_SHAPE, Element::allocate_string("1x2x3")}}, {"h.7.0"});
    EXPECT_EQ(sv->_vq_shape.y(), 2);
    f.modify({{M::VQ_PARTITION, Element::allocate_string("P1")}}, {"h.7.0"});
    // Naming a partition drops the shape: x was 1 from 1x2x3 and is now 0.
    EXPECT_EQ(sv->_vq_shape.x(), 0);
    EXPECT_EQ(std::string(sv->seldom()._vq_partition.chars()), "P1");
    f.modify({{M::VQ_SIZE, Element::allocate_int(32)}}, {"h.7.0"});
    EXPECT_EQ(sv->seldom()._vq_size, 32);
    EXPECT_EQ(std::string(sv->seldom()._vq_partition.chars()), "");
    f.modify({{M::VQ_ROTATE, Element::allocate_int(1)}}, {"h.7.0"});
    EXPECT_NE(sv->_flags & 0x10, 0);
    f.modify({{M::VQ_ROTATE, Element::allocate_int(0)}}, {"h.7.0"});
    EXPECT_EQ(sv->_flags & 0x10, 0);

    // The option text is matched without regard to case.
    for (const char *text : {"Scale_Across", "SCALE_ACROSS"}) {
        f.modify({{M::CLUSTER_OPTION, Element::allocate_string(text)}}, {"h.7.0"});
        EXPECT_NE(sv->_flags & StepVars::SV_SCALE_ACROSS, 0) << text;
    }
    // A scale-across step keeps its preemptable flag.
    f.modify({{M::PREEMPTABLE, Element::allocate_int(0)}}, {"h.7.0"});
    EXPECT_EQ(st->preemptable, 1);
    // Clearing the scale-across bit lifts the refusal: the same PREEMPTABLE request that left 1
    // above now gives 0.
    f.modify({{M::CLUSTER_OPTION, Element::allocate_string("none")}}, {"h.7.0"});
    EXPECT_EQ(sv->_flags & StepVars::SV_SCALE_ACROSS, 0);
    f.modify({{M::PREEMPTABLE, Element::allocate_int(0)}}, {"h.7.0"});
    EXPECT_EQ(st->preemptable, 0);

    f.modify({{M::JOB_CLASS, Element::allocate_string("large")}}, {"h.7.0"});
    EXPECT_EQ(std::string(sv->_step_class.chars()), "large");
    // A data-staging step keeps its class and its preemptable flag.
    sv->seldomPart()._dstg_flags |= 0x800;
    // Both changes are refused in one request. The flag is asked to become 1 because it is already
    // 0, so a change would show.
    f.modify({{M::JOB_CLASS, Element::allocate_string("tiny")}, {M::PREEMPTABLE, Element::allocate_int(1)}},
             {"h.7.0"});
    EXPECT_EQ(std::string(sv->_step_class.chars()), "large");
    EXPECT_EQ(st->preemptable, 0);
    EXPECT_EQ(f.log.count("MODIFY: Cannot update JOB_CLASS from large to tiny for step h.7.0."), 1);

    // Keywords with nothing to change here.
    const std::string before = reqs(task(st, 1)) + sv->_step_class.chars() + sv->_account.chars();
    // Each code goes in its own request, so none can hide the effect of another. The snapshot
    // covers the plain task's requirements, the class and the account.
    for (int code : {0, 13, 17, 18, 19, 99}) f.modify({{code, Element::allocate_string("x")}}, {"h.7.0"});
    EXPECT_EQ(reqs(task(st, 1)) + sv->_step_class.chars() + sv->_account.chars(), before);
}

// The changes are written to the job queue file and read back from it.
TEST(JobModifyTest, TheChangesAreKeptInTheJobQueueFile) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/schedd-modify.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/job_queue";
    {
        // The inner scope ends the daemon and its queue before the file is opened again, so the
        // values checked below can come only from the file.
        Fixture f;
        f.d.jobQueue = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ScheddStep *s = f.d.findStep(string("h.7.0"), "test");
        // The fixture inserted the job before this queue was attached, so the job is stored once
        // here for the modify to update.
        ASSERT_EQ(f.d.jobQueue->store(s->step->job(), 0), 0);
        s->rel_stepRef("test");
        f.modify({{M::JOB_CLASS, Element::allocate_string("large")},
                  {M::SYSPRIO, Element::allocate_int(42)},
                  {M::PREEMPTABLE, Element::allocate_int(0)}},
                 {"h.7.0"});
        EXPECT_EQ(f.log.count("MODIFY: JobQueue update was successful for Step h.7.0."), 1);
        delete f.d.jobQueue;
        // Reset so that the daemon's destructor does not meet a pointer to the deleted queue.
        f.d.jobQueue = nullptr;
    }
    JobQueue q(path.c_str(), O_RDWR, 0600, nullptr, nullptr);
    // Static because scan takes a plain function: a lambda converts to one only if it captures
    // nothing, and a static can be used without capture. It outlives a run of the test, hence the
    // clear().
    static std::vector<Job *> read;
    read.clear();
    q.scan([](Job *j) { read.push_back(j); });
    // Exactly one job: the update replaced the stored record and did not leave a second one for
    // scan to find.
    ASSERT_EQ(read.size(), 1u);
    UiLink<Step> *c = nullptr;
    LmStep *st = dynamic_cast<LmStep *>(read[0]->getFirstStep(c));
    ASSERT_NE(st, nullptr);
    // These differ from what make_job set up (class small, preemptable 1), so they show the
    // modified step was written, not just the first store.
    EXPECT_EQ(std::string(st->stepVars()->_step_class.chars()), "large");
    EXPECT_EQ(st->qSysprio, 42);
    EXPECT_EQ(st->preemptable, 0);
    // The jobs scan hands over belong to the callback's side, so the test deletes the one it kept.
    delete read[0];
    system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
