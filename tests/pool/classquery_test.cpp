// The class query (119): how machines' reports and class records add up to
// slot counts (in process, on the negotiator's own records), and the real
// exchange over a socket with a running Corv_negotiator, through the
// library's client cv_query_classes.
#include "cm/tx/ClassQuery.h"

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "NegotiatorPoolTest.h"
#include "PoolHarness.h"
#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

// One process object for the in-process cases, as in the daemon.
cm &theProcess() {
    // The lambda runs on the first call only, and the object it makes is not deleted, so the
    // in-process tests share one class tree and one set of machines. A class or machine left by
    // one test is still there in the next, which is why the tests use their own name prefixes such
    // as rp_, sa_ and wire_.
    static cm *p = [] {
        cm *c = new cm();
        // The argument vector has the shape main gets: writable text and a closing null. Being
        // static, it stays valid after the lambda returns.
        static char arg0[] = "Corv_negotiator";
        static char *argv[] = {arg0, nullptr};
        c->initCommandTable();
        c->initialize(1, argv);
        return c;
    }();
    return *p;
}

// The negotiator's record of a class (made when missing) with the given
// limits and running steps.
ClassRec *classRecord(const char *name, int maxjobs, int running, int max_total_tasks = -1, int tasks = 0) {
    // The lookup goes through the shared tree under its lock. A record that exists already is
    // reused and all four of its figures are overwritten, so leaving out the last two arguments
    // resets a class to no task limit (-1) and 0 running tasks.
    BTreeManager<ClassRec, char> &tree = theProcess().classpath;
    BTreeManager<ClassRec, char>::Path path(0, 5);
    tree.lock().p();
    ClassRec *c = tree.do_get(path, const_cast<char *>(name));
    tree.lock().v();
    c->maxjobs = maxjobs;
    c->steps_running.setReal(running);
    c->max_total_tasks = max_total_tasks;
    c->cur_total_tasks.setReal(tasks);
    return c;
}

// One class as a machine offers it. The case tables fill it by position, so the order of the
// fields matters: {"batch", 8, 2, 0} is 8 initiators, 2 of them in use, no flags.
struct Offer {
    const char *cls;
    int initiators;
    int in_use;
    int flags;
};

// Builds the plain input of the counting from a table row, so a case needs no machine record in
// the process. With reported false the machine has sent no report, and its classes must not show
// up in the reply.
ClassQueryMachine machine(const char *name, const char *state, int running, int max_starters,
                          std::vector<Offer> offers, bool reported = true) {
    ClassQueryMachine m;
    m.name = name;
    m.state = state;
    m.reported = reported;
    m.running = running;
    m.max_starters = max_starters;
    // A single data-staging starter per machine is what makes the data_stage case come out as 1
    // free of 1, although 3 initiators are offered and all 5 ordinary starters are busy.
    m.dstg_max_starters = 1;
    for (const Offer &o : offers) {
        ClassQueryMachine::ReportedClass c;
        c.name = o.cls;
        c.initiators = o.initiators;
        c.in_use = o.in_use;
        c.flags = o.flags;
        // The mark follows from the name, so the tables need no extra column for it.
        c.data_stage = std::string(o.cls) == "data_stage";
        m.classes.push_back(c);
    }
    return m;
}

// The expected figures of one class, filled by position: {10, 12, 0} means 10 free, 12 at most, no
// constraint bits.
struct Row {
    int free, maximum, constraint;
};

// The query keeps its answer in parallel vectors in which index i is the same class throughout.
// Turning them into a map drops their order and would hide a name listed twice, so tests that care
// about either look at class_names itself.
std::map<std::string, Row> reply(const QueryClassesInboundTransaction &q) {
    std::map<std::string, Row> out;
    for (int i = 0; i < q.class_names.size(); ++i)
        out[q.class_names[i].chars()] = Row{q.free_slots[i], q.maximum_slots[i], q.constraints[i]};
    return out;
}

// One row of the counting table. The whole reply is compared with expect, so a class that should
// not appear fails the case just as a wrong figure does.
struct Case {
    const char *what;
    std::vector<ClassQueryMachine> machines;
    std::vector<std::string> filter;  // non-empty: QUERY_CLASS with these names
    std::map<std::string, Row> expect;
};

// Comparing two maps with EXPECT_EQ compares their values too, which needs this operator.
bool operator==(const Row &a, const Row &b) {
    return a.free == b.free && a.maximum == b.maximum && a.constraint == b.constraint;
}

// GoogleTest finds this function by the type of its argument and uses it in failure messages;
// without it a Row would be printed as raw bytes.
void PrintTo(const Row &r, std::ostream *os) {
    *os << "{free " << r.free << ", max " << r.maximum << ", constraint " << r.constraint << "}";
}

// The class records come first because the cases depend on their limits: batch has no job limit
// although 3 steps run, limited has reached its 2, and roomy has 2 of 5. The other names in the
// table get no record here.
TEST(ClassQueryCounting, MachinesAddUpToSlotCounts) {
    theProcess();
    classRecord("batch", -1, 3);
    classRecord("closed", 0, 0);
    classRecord("limited", 2, 2);
    classRecord("roomy", 5, 2);
    // The constraints are bits that can be combined. With 5 initiators and 3 starters both figures
    // are cut to 3, which gives FULL | MAXS; with 4 initiators and 4 starters, 3 of them busy,
    // only the free figure is cut, to 1, which gives FULL alone.
    const int FULL = QueryClassesInboundTransaction::FREE_LIMITED_BY_MAX_STARTERS;
    const int MAXS = QueryClassesInboundTransaction::MAX_LIMITED_BY_MAX_STARTERS;
    const int JOBS = QueryClassesInboundTransaction::FREE_LIMITED_BY_MAX_JOBS;
    // In the first case machine a gives 4 free and b gives 8 - 2 = 6, so 10 free of 4 + 8 = 12.
    // Their 20 and 18 free starters are more than that, so no bit is set.
    const std::vector<Case> cases = {
        {"two machines with 4 and 6 free initiators",
         {machine("a", "Idle", 0, 20, {{"batch", 4, 0, 0}}),
          machine("b", "Busy", 2, 20, {{"batch", 8, 2, 0}})},
         {},
         {{"batch", {10, 12, 0}}}},
        {"initiators above MAX_STARTERS count the starters only",
         {machine("a", "Idle", 0, 3, {{"batch", 5, 0, 0}})},
         {},
         {{"batch", {3, 3, FULL | MAXS}}}},
        {"a draining machine adds maximum slots only",
         {machine("a", "Drain", 0, 20, {{"batch", 4, 0, 0}}),
          machine("b", "Idle", 0, 20, {{"batch", 2, 0, 0}})},
         {},
         {{"batch", {2, 6, 0}}}},
        {"suspended and flushing machines too",
         {machine("a", "Suspend", 0, 20, {{"batch", 4, 0, 0}}),
          machine("b", "Flush", 0, 20, {{"batch", 2, 0, 0}})},
         {},
         {{"batch", {0, 6, 0}}}},
        {"maxjobs 0: never a free slot, bit 4; a negative maxjobs never",
         {machine("a", "Idle", 0, 20, {{"closed", 4, 0, 0}, {"batch", 4, 0, 0}}),
          machine("b", "Idle", 0, 20, {{"closed", 2, 0, 0}})},
         {},
         {{"closed", {0, 6, JOBS}}, {"batch", {4, 4, 0}}}},
        {"maxjobs reached by the running steps; not yet reached",
         {machine("a", "Idle", 0, 20, {{"limited", 4, 0, 0}, {"roomy", 4, 0, 0}})},
         {},
         {{"limited", {0, 4, JOBS}}, {"roomy", {4, 4, 0}}}},
        {"a full machine gives no free slot and says why",
         {machine("a", "Busy", 4, 4, {{"batch", 4, 1, 0}})},
         {},
         {{"batch", {0, 4, FULL}}}},
        {"free starters below free initiators",
         {machine("a", "Busy", 3, 4, {{"batch", 4, 0, 0}})},
         {},
         {{"batch", {1, 4, FULL}}}},
        {"a class marked unavailable on a machine",
         {machine("a", "Idle", 0, 20, {{"batch", 4, 0, ClassQueryMachine::CLASS_UNAVAILABLE}})},
         {},
         {{"batch", {0, 4, 0}}}},
        {"down and silent machines add nothing",
         {machine("a", "Down", 0, 20, {{"batch", 4, 0, 0}}),
          machine("b", "Idle", 0, 20, {{"gone", 4, 0, 0}}, false)},
         {},
         {}},
        {"the data-staging class counts the data-staging starters",
         {machine("a", "Idle", 5, 5, {{"data_stage", 3, 0, 0}, {"batch", 2, 0, 0}})},
         {},
         {{"data_stage", {1, 1, FULL | MAXS}}, {"batch", {0, 2, FULL}}}},
        {"with a class filter other classes never appear",
         {machine("a", "Idle", 0, 20, {{"batch", 4, 0, 0}, {"closed", 4, 0, 0}, {"other", 1, 0, 0}})},
         {"closed", "nosuch"},
         {{"closed", {0, 4, JOBS}}}},
        {"in-use initiators above the offer count as none free",
         {machine("a", "Idle", 0, 20, {{"batch", 2, 5, 0}})},
         {},
         {{"batch", {0, 2, 0}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new query, since the counts add up inside the object from one machine
        // to the next.
        QueryClassesInboundTransaction q(nullptr, nullptr);
        // An empty filter leaves the flags as constructed, and every class offered is counted. A
        // filter name that no machine offers, such as nosuch, gets no row in the reply.
        if (!c.filter.empty()) {
            q.query_flags = QueryParms::QUERY_CLASS;
            for (const std::string &n : c.filter) q.class_filter.insert(string(n.c_str()));
        }
        for (const ClassQueryMachine &m : c.machines) q.AddMachineClasses(m);
        EXPECT_EQ(reply(q), c.expect);
    }
}

// Four times 2000000000 is 8000000000, and the second machine already passes the largest int,
// 2147483647. Both totals must stop there. The -1 for the starters sets no limit, as otherwise
// they would cut the figures first.
TEST(ClassQueryCounting, ManyMachinesSaturateInsteadOfWrapping) {
    theProcess();
    QueryClassesInboundTransaction q(nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        q.AddMachineClasses(machine("m", "Idle", 0, -1, {{"batch", 2000000000, 0, 0}}));
    // The four calls carry the same class name, so they must share one row; the check also guards
    // the index 0 below.
    ASSERT_EQ(q.class_names.size(), 1);
    EXPECT_EQ(q.free_slots[0], 2147483647);
    EXPECT_EQ(q.maximum_slots[0], 2147483647);
}

// A machine with its reported run policy: the classes come in the report's
// order, with the initiators the report gives, and a closed or drained class
// offers its maximum but no free slots.
TEST(ClassQueryCounting, TheReportedRunPolicyGivesTheClassesAndTheirState) {
    theProcess();
    // The reference taken under the tag "test" is given back by rel_ref with the same tag at the
    // end.
    cmMachine *m = cmMachine::get_machine(string("rp-report"), "test");
    ASSERT_NE(m, nullptr);
    // The lock is held from the first change to the machine until it has been counted and put down
    // again.
    CM_MACHINE_LOCK(m);
    m->_run_policy = new CvRunpolicy();
    m->_run_policy->max_starters = 20;
    m->_run_policy->runclasses.push_back(CvRunclass(string("rp_zeta"), 3, 1, 0));
    m->_run_policy->runclasses.push_back(CvRunclass(string("rp_drained"), 5, 0, CvRunclass::FLAG_DRAINED));
    m->_run_policy->runclasses.push_back(CvRunclass(string("rp_closed"), 2, 0, CvRunclass::FLAG_CLOSED));
    m->_run_policy->runclasses.push_back(CvRunclass(string("rp_alpha"), 4, 0, 0));
    // This has to come after the classes are in the policy, as the machine's own class entries are
    // set up from them. The test makes no record for rp_zeta itself, yet the lookup below must
    // find one.
    m->set_initiators();
    m->set_startd_state(string("Idle"));
    m->setFlag(cmMachine::STARTD_UP);
    ClassRec *zeta = theProcess().classpath.find(const_cast<char *>("rp_zeta"));
    ASSERT_NE(zeta, nullptr);
    // One initiator of rp_zeta is in use, which leaves 3 - 1 = 2 free. The one running task leaves
    // 19 of the 20 starters, so they limit nothing.
    m->get_runclass(zeta)->count.setReal(1);
    m->tasks_running.setReal(1);

    QueryClassesInboundTransaction q(nullptr, nullptr);
    // The cast picks the overload that reads a machine record, not the one for the plain
    // ClassQueryMachine used above.
    q.AddMachineClasses(static_cast<CvMachine *>(m));
    // The machine stays in the process: it leaves the later queries alone.
    delete m->_run_policy;
    // The machine record lives on in the process, so it must not keep a pointer to the policy just
    // deleted.
    m->_run_policy = nullptr;
    m->set_startd_state(string("Down"));
    m->clearFlag(cmMachine::STARTD_UP);
    CM_MACHINE_UNLOCK(m);
    m->rel_ref("test");

    // The order is checked on the vector because the map from reply() sorts by name. Here rp_zeta
    // must come first although it sorts last.
    std::vector<std::string> order;
    for (int i = 0; i < q.class_names.size(); ++i) order.push_back(q.class_names[i].chars());
    EXPECT_EQ(order, (std::vector<std::string>{"rp_zeta", "rp_drained", "rp_closed", "rp_alpha"}));
    std::map<std::string, Row> want = {
        {"rp_zeta", {2, 3, 0}},
        {"rp_drained", {0, 5, 0}},
        {"rp_closed", {0, 2, 0}},
        {"rp_alpha", {4, 4, 0}},
    };
    EXPECT_EQ(reply(q), want);
}

// No machine is added here: the figures come from the class records alone. sa_tasks has 8 - 3 = 5
// tasks free; sa_full has all 8 tasks free, but its one allowed job is running, so it gets 0 and
// the job bit; sa_unlimited keeps -1 for both figures.
TEST(ClassQueryCounting, ScaleAcrossMainClusterCountsClassRecords) {
    theProcess();
    classRecord("sa_tasks", -1, 0, 8, 3);
    classRecord("sa_full", 1, 1, 8, 0);
    classRecord("sa_unlimited", -1, 0, -1, 0);
    QueryClassesInboundTransaction q(nullptr, nullptr);
    q.query_flags = QueryParms::QUERY_CLASS;
    for (const char *n : {"sa_tasks", "sa_full", "sa_unlimited"}) q.class_filter.insert(string(n));
    q.AddClusterClasses();
    // Set, not added: a second pass gives the same figures.
    q.AddClusterClasses();
    const int JOBS = QueryClassesInboundTransaction::FREE_LIMITED_BY_MAX_JOBS;
    std::map<std::string, Row> want = {
        {"sa_tasks", {5, 8, 0}}, {"sa_full", {0, 8, JOBS}}, {"sa_unlimited", {-1, -1, 0}}};
    EXPECT_EQ(reply(q), want);  // clamped only on the wire (see the pool test)
    // Name order.
    ASSERT_EQ(q.class_names.size(), 3);
    // The filter was filled with sa_tasks first, so finding sa_full in front shows that the order
    // does not come from the filter.
    EXPECT_EQ(q.class_names[0], "sa_full");
}

// ---------------------------------------------------------------------------
// The real thing: Corv_negotiator on free ports, queried over TCP.

std::string me() {
    // The name belongs to the effective user, and is empty when that user has no entry in the
    // password database.
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// long sets no max_total_tasks, and the test of the class records expects that to come back as -1.
// Its maxjobs of 0 keeps it from ever having a free slot.
const char *kClasses =
    "short: type = class\n    maxjobs = 4\n    max_total_tasks = 8\n"
    "long: type = class\n    maxjobs = 0\n";

// A job queue daemon's JobNew (7): jobs as objects, then an integer
// element, then one int back.
class JobNewOut : public OutboundTransAction {
  public:
    // The transaction takes over the job and deletes it in its destructor. The answer stays -1
    // until the negotiator's int has been read, so a failed exchange cannot pass for an answer of
    // 1.
    explicit JobNewOut(Job *job) : OutboundTransAction(7, STREAM), answer(-1), _job(job) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    ~JobNewOut() override { delete _job; }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        ElementInt end(1);
        // The chain stops at the first part that cannot be sent. Status 0 marks the transaction as
        // failed, and the code does not go on to wait for an answer.
        if (!_job->route(s) || !end.route(s) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (!s.route(answer)) setStatus(0);
        // Reading moves past the rest of the answer's record, whether or not the int could be
        // read.
        s.skiprecord();
        return status();
    }
    int answer;

  private:
    Job *_job;
};

// For host h the job is h.1 and its steps are h.1.0, h.1.1 and so on, one for each class given.
// The caller owns the job until it hands it to a JobNewOut.
Job *jobWithClasses(const std::string &host, std::initializer_list<const char *> classes) {
    Job *j = new Job();
    j->set_id(string((host + ".1").c_str()));
    int n = 0;
    for (const char *c : classes) {
        JobStep *s = new JobStep();
        s->set_id(string((host + ".1." + std::to_string(n++)).c_str()));
        s->stepVars()->_step_class = c;
        s->stepVars()->_group = "staff";
        j->addStep(s);
    }
    return j;
}

class ClassQueryPool : public pool::NegotiatorPoolTest {
  protected:
    // The configuration must be written before the daemon starts. The text in extra goes to the
    // global part, and admin is put behind the class stanzas. Waiting for the port keeps a test
    // from querying before the daemon listens.
    pool::Daemon &start(const std::string &extra, const std::string &admin) {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n" +
                extra,
            std::string(kClasses) + admin);
        pool::Daemon &d =
            pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
        EXPECT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));
        negotiatorQueue()->setRetryDelay(50);
        return d;
    }
    int query(int flags, std::initializer_list<const char *> names, QclassReturnData &out) {
        Vector<string> classes(0, 5);
        for (const char *n : names) classes.insert(string(n));
        return cv_query_classes(queue, flags, classes, &out, 10000);
    }
};

// short and long are configured, yet neither is listed, because no machine has reported. The
// ending integer is 1 as the configuration names the user running the test as administrator; the
// next test expects 0 for anyone else.
TEST_F(ClassQueryPool, MachinesWithoutReportsOfferNothingAndTheAdministratorIsTold) {
    pool::Daemon &d = start("CORV_ADMIN = " + me() + "\n", "");
    QclassReturnData out;
    ASSERT_EQ(query(QueryParms::QUERY_ALL, {}, out), 1);
    EXPECT_EQ(out.classNames.size(), 0);
    EXPECT_EQ(out.ending_integer, 1);
    EXPECT_TRUE(pool::Pool::waitLog(d, "Got Query classes command\n"));
}

TEST_F(ClassQueryPool, OtherUsersAreNotAdministrators) {
    start("CORV_ADMIN = somebody_else\n", "");
    QclassReturnData out;
    ASSERT_EQ(query(QueryParms::QUERY_CLASS, {"short"}, out), 1);
    EXPECT_EQ(out.ending_integer, 0);
}

TEST_F(ClassQueryPool, ScaleAcrossMainClusterAnswersFromItsClassRecords) {
    // The external API scheduler files received steps in the transaction
    // itself: their class records exist once JobNew has answered.
    pool::Daemon &d = start("CORV_ADMIN = " + me() + "\nSCHEDULER_TYPE = API\n",
                            "here: type = cluster\n    local = true\n    main_scale_across_cluster = true\n"
                            "there: type = cluster\n");
    // The class records come into being as steps of the classes arrive.
    JobNewOut *tx = new JobNewOut(jobWithClasses(pool.host, {"short", "long"}));
    // The extra reference keeps the transaction alive after the queue has finished with it, so
    // that its answer can still be read. It is given back right after that.
    tx->get_ref("test");
    ASSERT_EQ(queue->enQueue(tx), 1);
    ASSERT_EQ(queue->waitIdle(10000), 1);
    EXPECT_EQ(tx->answer, 1);
    tx->rel_ref("test");

    QclassReturnData out;
    ASSERT_EQ(query(QueryParms::QUERY_ALL, {}, out), 1);
    // The position of a class is looked up by name, and both are checked before they serve as
    // indexes.
    int s = out.indexOf("short"), l = out.indexOf("long");
    ASSERT_GE(s, 0) << pool::read_file(d.log);
    ASSERT_GE(l, 0);
    // No step of short is running, so all 8 of its tasks are free. Its maxjobs of 4 is not reached
    // and sets no bit.
    EXPECT_EQ(out.maximumSlots[s], 8);
    EXPECT_EQ(out.freeSlots[s], 8);
    EXPECT_EQ(out.classConstraints[s], 0);
    // An unlimited class (max_total_tasks -1) reports its limit as it is.
    EXPECT_EQ(out.maximumSlots[l], -1);
    EXPECT_EQ(out.freeSlots[l], 0);
    EXPECT_EQ(out.classConstraints[l], QclassReturnData::FREE_LIMITED_BY_MAX_JOBS);
    EXPECT_EQ(out.ending_integer, 1);

    QclassReturnData one;
    ASSERT_EQ(query(QueryParms::QUERY_CLASS, {"long"}, one), 1);
    ASSERT_EQ(one.classNames.size(), 1);
    EXPECT_EQ(one.classNames[0], "long");
    EXPECT_TRUE(pool::Pool::waitLog(d, "SA: QueryClasses: long added to class_names\n"));
}

// The negotiator's own machines, answered by its own command table over a
// real connection (this process's negotiator object listens on a free port).
TEST_F(ClassQueryPool, ReportedMachinesAnswerOverTheWire) {
    cm &p = theProcess();
    // The query is answered in this process, which reads no configuration file for the test, so
    // the administrator is set directly. The ending integer of 1 below depends on it.
    cv_set_administrators(me().c_str());
    static InetListenInfo info;
    info.port = pool::free_port();
    ASSERT_EQ(p.startStreamConnectionThread(&info), info.port);
    // The listener ends with the test: its thread would otherwise still
    // serve while the program's exit destroys what it uses.
    struct StopListener {
        // Being a destructor, this also runs when an ASSERT leaves the test early.
        cm &p;
        ListenInfo *info;
        ~StopListener() { p.stopListener(info); }
    } stop{p, &info};
    ASSERT_TRUE(pool::Pool::waitPort(info.port));

    ClassRec *small = classRecord("wire_small", -1, 0);
    ClassRec *bad = classRecord("wire_bad", -1, 0);
    ClassRec *closed = classRecord("wire_closed", 0, 0);
    struct Node {
        const char *name;
        const char *state;
        bool up;
        int running, max_starters;
    } nodes[] = {{"wire-a", "Idle", true, 1, 6},
                 {"wire-b", "Down", true, 0, 6},
                 {"wire-c", "Drain", true, 0, 6},
                 {"wire-d", "Idle", false, 0, 6}};
    std::vector<cmMachine *> made;
    for (const Node &n : nodes) {
        cmMachine *m = cmMachine::get_machine(string(n.name), "test");
        ASSERT_NE(m, nullptr);
        CM_MACHINE_LOCK(m);
        m->make_current();
        m->set_startd_state(string(n.state));
        // wire-d stays without the flag. It says Idle and has 6 starters, yet it must add nothing.
        if (n.up) m->setFlag(cmMachine::STARTD_UP);
        m->machine_max_starters = n.max_starters;
        m->tasks_running.setReal(n.running);
        // All four machines get the same class limits, so the totals depend on their state alone.
        // wire_small has a maximum of 4 from wire-a and 4 from wire-c, which makes 8, and
        // wire_closed has 2 + 2 = 4.
        RunClassRec *r = m->get_runclass(small);
        r->max = 4;
        r->count.setReal(1);
        m->get_runclass(closed)->max = 2;
        // A report with a negative count of initiators.
        m->get_runclass(bad)->max = -3;
        CM_MACHINE_UNLOCK(m);
        made.push_back(m);
    }

    // This test starts no negotiator daemon, so it makes its own queue to the listener above.
    MachineQueue *q = new MachineStreamQueue(nullptr, info.port);
    q->setHost("127.0.0.1");
    QclassReturnData out;
    Vector<string> none(0, 5);
    ASSERT_EQ(cv_query_classes(q, QueryParms::QUERY_ALL, none, &out, 10000), 1);
    std::map<std::string, Row> got;
    for (int i = 0; i < out.classNames.size(); ++i)
        got[out.classNames[i].chars()] = Row{out.freeSlots[i], out.maximumSlots[i], out.classConstraints[i]};
    // wire-a: 3 free of 4 (5 free starters); wire-c drains: maximum only;
    // wire-b is down and wire-d has not reported.
    std::map<std::string, Row> want = {
        {"wire_small", {3, 8, 0}},
        {"wire_closed", {0, 4, QclassReturnData::FREE_LIMITED_BY_MAX_JOBS}},
        {"wire_bad", {0, 0, 0}},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(out.ending_integer, 1);

    QclassReturnData one;
    Vector<string> only(0, 5);
    only.insert(string("wire_small"));
    ASSERT_EQ(cv_query_classes(q, QueryParms::QUERY_CLASS, only, &one, 10000), 1);
    ASSERT_EQ(one.classNames.size(), 1);
    EXPECT_EQ(one.classNames[0], "wire_small");
    // The queue is shut down before its reference goes, and both happen before the listener stops
    // at the end of the scope.
    q->shutdown();
    q->rel_ref("test");
    for (cmMachine *m : made) m->rel_ref("test");
}

TEST_F(ClassQueryPool, AClippedRequestGetsNoAnswerAndTheNegotiatorGoesOn) {
    pool::Daemon &d = start("", "");
    // A request whose body is not a query record.
    class Garbage : public OutboundTransAction {
      public:
        // Without retries the request is given up after its first failure, so waitIdle can return
        // soon.
        Garbage() : OutboundTransAction(119, STREAM) { setRetryLimit(0); }
        int do_command() override {
            CvStream &s = *getStream();
            s.encode();
            int junk = 12345;
            s.route(junk);
            s.endofrecord(true);
            s.decode();
            int x = 0;
            // The negotiator closes without answering, so this read fails and the transaction ends
            // with status 0.
            if (!s.route(x)) setStatus(0);
            return status();
        }
    };
    queue->enQueue(new Garbage());
    queue->waitIdle(10000);
    EXPECT_TRUE(pool::Pool::waitLog(d, "QueryClasses: cannot receive the query parameters"));
    // A full query to the same daemon must succeed, which shows that the bad request cost it only
    // that one exchange.
    QclassReturnData out;
    EXPECT_EQ(query(QueryParms::QUERY_ALL, {}, out), 1);
}

}  // namespace
