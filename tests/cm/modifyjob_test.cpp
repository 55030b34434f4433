// The modify request (ModifyJob 35): for each change, who may ask in which
// state of the step, the answer (0, or -1 with the result codes, step ids
// and messages), what the step looks like afterwards and what its job queue
// daemon is sent.
#include <functional>

#include "cm/model/ClassRec.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "tests/support/steporders_testutil.h"
#include "cm/model/AuxClassRec.h"

namespace {

using namespace ordertest;

// The numbers are user ids. 5151 is also written out in the heldq stanza of kClasses, so changing
// A here means changing the stanza too. ADMIN is an ordinary number until SetUp names it an
// administrator.
enum Who { A = 5151, B = 5152, ADMIN = 5353 };
typedef CvModifyParms M;

// What came back.
struct Reply {
    // The tests expect 0 or -1 from an answered request, so -9 cannot be mistaken for an answer.
    // It stays when modify() finds no integer in the stream after the request.
    int rc = -9;  // -9: no answer
    // The three lists are read only for an rc other than 0. After an accepted request they are
    // empty.
    std::vector<int> codes;
    std::vector<std::string> steps;
    std::vector<std::string> messages;
    // Tells an empty message list from one that was not sent: it is set as soon as the third list
    // decodes, even with nothing in it.
    bool with_messages = false;
};

// Class stanzas of the tests, read over the process's configuration: one
// open to everybody, one closed to the test users.
const char *const kClasses =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n"
    "default: type = machine\n"
    "small: type = class\n"
    "closed: type = class\n    include_users = nobody_here\n"
    "capped: type = class\n    max_resources = ConsumableCpus(4)\n"
    // User A may keep one step queued in this class.
    "heldq: type = class\n    {\n        5151: type = user\n            maxqueued = 1\n    }\n";

// Fixture for running a modify request inside the test process. A test admits a step, passes it to
// modify(), and then looks at three things: the decoded Reply, the step object itself, which the
// request changes in place, and the orders gathered by OrderCatcher, which forwarded() searches.
// The class stanzas are read once and shared by the tests, while the catcher is new for each test.
class ModifyJob : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        // A function-local static is initialised once in the process, so the stanzas are read for
        // the first test alone. A test that loads another configuration therefore has to load
        // kClasses again before it ends.
        static const bool configured = [] {
            P();
            EXPECT_TRUE(cmtest::configureIn(cmtest::programDir("cm-modify"), kClasses));
            return true;
        }();
        (void)configured;
        // Makes A the user whose steps the tests admit. The rows that speak of the owner send
        // their request as A and depend on this.
        user = std::to_string(A);
        cv_set_administrators(std::to_string(ADMIN).c_str());
        // Made after the base fixture is set up and deleted before it is torn down, so the catcher
        // lives wholly within the fixture's lifetime.
        catcher = new OrderCatcher();
    }
    void TearDown() override {
        delete catcher;
        StepFixture::TearDown();
    }

  public:
    // Sends one request through the real encoding and returns the decoded answer. The record is
    // encoded into one stream, its bytes are copied into a second, and the inbound transaction
    // runs on that one under the user id `who`. A peer_version of 0 leaves the stream's own
    // version in place.
    Reply modify(const std::string &step, int type, Element *value, Who who, int peer_version = 0) {
        CvModifyParms rec;
        rec.set(type, value, string(step.c_str()));
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(rec.route(out));
        // The length of this copy matters later: the answer is appended to the same stream behind
        // the request, so body.size() is the offset where the answer starts.
        std::string body(out.data(), out.size());
        CvMemStream st(body.data(), body.size());
        // Set before the transaction runs, since the version decides which lists the answer holds:
        // a peer of version 149 is sent no messages.
        if (peer_version) st.set_peer_version(peer_version);
        run_as(new ModifyJobInboundTransaction(&st, nullptr), who);
        // Skips the request bytes and keeps what the transaction wrote. For a request that gets no
        // answer this is empty, and the read of rc below fails.
        std::string bytes(st.data() + body.size(), st.size() - body.size());
        Reply r;
        CvMemStream in(bytes.data(), bytes.size());
        int rc = 0;
        if (!in.route(rc)) return r;
        r.rc = rc;
        // An accepted request is answered by the 0 alone as far as this reader goes, so no lists
        // are looked for.
        if (rc == 0) return r;
        // The lists come in a fixed order: result codes, step ids, messages. A failed decode ends
        // the loop without failing the test, because an older peer gets two lists; the caller sees
        // it in with_messages.
        for (int i = 0; i < 3; ++i) {
            Element *e = nullptr;
            if (!Element::route_decode(in, e)) break;
            Vector<int> ints(0, 5);
            Vector<string> texts(0, 5);
            if (i == 0) {
                insert_intlist(e, ints);
                for (int k = 0; k < ints.size(); ++k) r.codes.push_back(ints[k]);
            } else {
                insert_stringlist(e, texts);
                for (int k = 0; k < texts.size(); ++k)
                    (i == 1 ? r.steps : r.messages).push_back(texts[k].chars());
                if (i == 2) r.with_messages = true;
            }
            // The codes and texts have been copied into the reply by now, so the decoded element
            // can be freed before the next one is read.
            Element::free_decoded(e);
        }
        return r;
    }
    // The type word of the one ModifyJob order queued, 0 when none.
    int forwarded() {
        // The word is the change type, with flag bits added for a wall-clock change. Two minutes
        // added to both limits give WCLIMIT_ADD_MIN | FLAG_HARD_WCLIMIT | FLAG_SOFT_WCLIMIT, not
        // the bare type.
        int word = 0;
        // Other kinds of order may be queued by the same request or by admitting the step. The
        // cast passes over them, so they do not disturb the result.
        for (OutboundTransAction *tx : OrderCatcher::orders())
            if (auto *m = dynamic_cast<ModifyJobOutboundTransaction *>(tx)) {
                // A second ModifyJob order finds word already set by the first and fails here.
                EXPECT_EQ(0, word) << "more than one order";
                word = static_cast<CvModifyParms *>(m->_request)->modify_type();
            }
        return word;
    }
    // A step of `state`; a running one also has wall-clock limits.
    cmStep *step_in(int state) {
        cmStep *s = admitted(state);
        return s;
    }

    OrderCatcher *catcher = nullptr;
};

Element *I(int v) { return Element::allocate_int(v); }
Element *T(const char *t) { return Element::allocate_string(t); }

// One request and all that is expected of it. The row's step is admitted in `state`, changed by
// `prepare`, sent the request, and then examined by `check`.
struct Row {
    const char *what;
    int state;
    std::function<void(cmStep *)> prepare;  // may be null
    int type;
    // A function and not an element, so that the value is allocated when its row runs and not when
    // the table is built.
    std::function<Element *()> value;
    Who who;
    int rc;
    // Compared as a whole list, so an empty list on a refused row states that no code may come
    // back. The empty Vel Quon requirement is such a row: rc is -1 and just the step id is
    // returned.
    std::vector<int> codes;
    int word;                             // the forwarded type word, 0 none
    // Runs for refused rows as well, where it shows that the refusal left the step unchanged.
    std::function<void(cmStep *)> check;  // may be null
    // Null on a refused row does not mean that the text goes unchecked: the loop then requires the
    // message list to be empty.
    const char *message = nullptr;        // part of the one message
};

// Runs the whole table against one configuration, with a new step for each row. Rows that share a
// request mostly differ in the requester or the state, which shows what the answer depends on:
// extending the wall clock gives -13 for the owner of a running step, -16 for an administrator on
// an idle step, and 0 for an administrator on a running one.
TEST_F(ModifyJob, EachChangeByRequesterAndStateAnswersAndForwardsAsItShould) {
    // These bits in the forwarded word say which limits were changed. A hard limit of 2147483000
    // with a soft one of -1 forwards HARD alone; a hard limit of -1 with a soft one of 2147483647
    // leaves nothing to extend, so the request is accepted and no order is sent.
    const int HARD = M::FLAG_HARD_WCLIMIT, SOFT = M::FLAG_SOFT_WCLIMIT;
    // Sets the current and the initial limits to the same values, so that a check can tell whether
    // an extension reached both.
    auto limits = [](int64_t hard, int64_t soft) {
        return [=](cmStep *s) {
            StepVars *sv = s->stepVars();
            sv->_wall_clock_limit.set_hard(hard);
            sv->_wall_clock_limit.set_soft(soft);
            sv->_initial_wall_clock_limit.set_hard(hard);
            sv->_initial_wall_clock_limit.set_soft(soft);
        };
    };
    // Checks the current and the initial hard limit. In the overflow row 100 minutes are 6000
    // seconds, and 2147483000 + 6000 = 2147489000 is above 2147483647, so both are expected to
    // hold 2147483647.
    auto hard_is = [](int64_t cur, int64_t init) {
        return [=](cmStep *s) {
            EXPECT_EQ(cur, s->stepVars()->_wall_clock_limit.hard());
            EXPECT_EQ(init, s->stepVars()->_initial_wall_clock_limit.hard());
        };
    };
    // The Vel Quon changes need this job type. On a step without it the size change is refused
    // with -23 before the value matters, so rows that test a value use this first.
    auto vel_quon = [](cmStep *s) { s->_job_type = cmStep::JOB_TYPE_VELQUON; };
    // Returns a check helper that reads the amount asked for by the first task of the first node;
    // 0 stands for no statement of that name.
    auto task_req = [](const char *name) {
        return [=](cmStep *s) {
            UiLink<Node> *nc = nullptr;
            UiLink<Task> *tc = nullptr;
            return s->getFirstNode(nc)->getFirstTask(tc)->resourceReq(name);
        };
    };
    // Puts a statement directly on the first task before the request, giving the change something
    // to replace, to clear or to collide with.
    auto with_task_req = [](const char *name, uint64_t amount) {
        return [=](cmStep *s) {
            UiLink<Node> *nc = nullptr;
            UiLink<Task> *tc = nullptr;
            s->getFirstNode(nc)->getFirstTask(tc)->addResourceReq(string(name), amount);
        };
    };
    // Class limits come from kClasses: capped allows ConsumableCpus(4), so a request for 5 is
    // refused with -28. A forwarded word of 0 beside an rc of 0 marks a change that was accepted
    // but left nothing to tell the daemon, as when the cluster option none is set to NONE.
    const Row rows[] = {
        {"the owner changes the account of an idle step",
         Step::IDLE,
         nullptr,
         M::ACCOUNT_NO,
         [] { return T("acct7"); },
         A,
         0,
         {},
         M::ACCOUNT_NO,
         [](cmStep *s) { EXPECT_STREQ("acct7", s->stepVars()->_account.chars()); }},
        {"another user changes it",
         Step::IDLE,
         nullptr,
         M::ACCOUNT_NO,
         [] { return T("acct7"); },
         B,
         -1,
         {-14},
         0,
         [](cmStep *s) { EXPECT_STRNE("acct7", s->stepVars()->_account.chars()); }},
        {"an administrator changes it",
         Step::IDLE,
         nullptr,
         M::ACCOUNT_NO,
         [] { return T("x"); },
         ADMIN,
         0,
         {},
         M::ACCOUNT_NO,
         nullptr},
        {"the owner extends the wall clock",
         Step::RUNNING,
         limits(100, 50),
         M::WCLIMIT_ADD_MIN,
         [] { return I(1); },
         A,
         -1,
         {-13},
         0,
         hard_is(100, 100)},
        {"an administrator extends an idle step",
         Step::IDLE,
         limits(100, 50),
         M::WCLIMIT_ADD_MIN,
         [] { return I(1); },
         ADMIN,
         -1,
         {-16},
         0,
         nullptr},
        {"an administrator extends a running step",
         Step::RUNNING,
         limits(100, 50),
         M::WCLIMIT_ADD_MIN,
         [] { return I(2); },
         ADMIN,
         0,
         {},
         M::WCLIMIT_ADD_MIN | HARD | SOFT,
         [](cmStep *s) {
             // The value is in minutes and the limits are in seconds: 2 minutes are 120 seconds,
             // so 100 becomes 220 and the soft 50 becomes 170.
             EXPECT_EQ(220, s->stepVars()->_wall_clock_limit.hard());
             EXPECT_EQ(170, s->stepVars()->_wall_clock_limit.soft());
         }},
        {"no hard limit and an unlimited soft one",
         Step::RUNNING,
         limits(-1, 2147483647),
         M::WCLIMIT_ADD_MIN,
         [] { return I(5); },
         ADMIN,
         0,
         {},
         0,
         hard_is(-1, -1)},
        {"a sum past 2^31 stores 2147483647",
         Step::RUNNING,
         limits(2147483000, -1),
         M::WCLIMIT_ADD_MIN,
         [] { return I(100); },
         ADMIN,
         0,
         {},
         M::WCLIMIT_ADD_MIN | HARD,
         hard_is(2147483647, 2147483647)},
        {"a class change of a running step",
         Step::RUNNING,
         nullptr,
         M::JOB_CLASS,
         [] { return T("small"); },
         A,
         -1,
         {-12},
         0,
         nullptr},
        {"non-preemptable while running",
         Step::RUNNING,
         nullptr,
         M::PREEMPTABLE,
         [] { return I(0); },
         ADMIN,
         0,
         {},
         M::PREEMPTABLE,
         [](cmStep *s) { EXPECT_EQ(0, s->_preemptable); }},
        {"preemptable 2 changes nothing and still goes on",
         Step::IDLE,
         nullptr,
         M::PREEMPTABLE,
         [] { return I(2); },
         ADMIN,
         0,
         {},
         M::PREEMPTABLE,
         [](cmStep *s) { EXPECT_EQ(1, s->_preemptable); }},
        {"the owner makes it non-preemptable",
         Step::IDLE,
         nullptr,
         M::PREEMPTABLE,
         [] { return I(0); },
         A,
         -1,
         {-13},
         0,
         nullptr},
        {"a fixed system priority of a running step",
         Step::RUNNING,
         nullptr,
         M::SYSPRIO,
         [] { return I(77); },
         ADMIN,
         0,
         {},
         M::SYSPRIO,
         [](cmStep *s) {
             EXPECT_EQ(77, s->_sysprio);
             // Besides storing the number the change marks the priority as fixed, so both parts
             // are checked.
             EXPECT_TRUE(s->testFlag(cmStep::SF_SYSPRIO_FIXED));
         }},
        {"a completed step",
         Step::COMPLETED,
         nullptr,
         M::SYSPRIO,
         [] { return I(1); },
         ADMIN,
         -1,
         {-20},
         0,
         nullptr},
        {"a completed step's account",
         Step::COMPLETED,
         nullptr,
         M::ACCOUNT_NO,
         [] { return T("a"); },
         A,
         -1,
         {-20},
         0,
         nullptr},
        {"a class the owner may use",
         Step::IDLE,
         nullptr,
         M::JOB_CLASS,
         [] { return T("small"); },
         A,
         0,
         {},
         M::JOB_CLASS,
         [](cmStep *s) { EXPECT_STREQ("small", s->stepVars()->_step_class.chars()); }},
        {"a class closed to the owner",
         Step::IDLE,
         nullptr,
         M::JOB_CLASS,
         [] { return T("closed"); },
         A,
         -1,
         {-17},
         0,
         nullptr},
        {"a class from data_stage",
         Step::IDLE,
         [](cmStep *s) { s->stepVars()->_step_class = "data_stage"; },
         M::JOB_CLASS,
         [] { return T("small"); },
         A,
         -1,
         {-33},
         0,
         nullptr},
        {"a Vel Quon size of a serial step",
         Step::IDLE,
         nullptr,
         M::VQ_SIZE,
         [] { return I(4); },
         A,
         -1,
         {-23},
         0,
         nullptr},
        {"a Vel Quon size of 0",
         Step::IDLE,
         vel_quon,
         M::VQ_SIZE,
         [] { return I(0); },
         A,
         -1,
         {-24},
         0,
         nullptr},
        {"a Vel Quon size clears the partition",
         Step::IDLE,
         [](cmStep *s) {
             // Each field starts with a value other than the one expected after the change,
             // connection 1 and rotate 0 among them. A field that was not reset would show up in
             // the check.
             s->_job_type = cmStep::JOB_TYPE_VELQUON;
             s->stepVars()->seldomPart()._vq_partition = "P1";
             s->stepVars()->seldomPart()._vq_requirements = "(Memory >= 2)";
             s->stepVars()->seldomPart()._vq_connection = 1;
             s->stepVars()->seldomPart()._vq_rotate = 0;
         },
         M::VQ_SIZE,
         [] { return I(4); },
         A,
         0,
         {},
         M::VQ_SIZE,
         [](cmStep *s) {
             StepVars *sv = s->stepVars();
             // Setting a size discards the partition and the requirements and puts connection back
             // to 0 and rotate to 1.
             EXPECT_EQ(4, sv->seldom()._vq_size);
             EXPECT_STREQ("", sv->seldom()._vq_partition.chars());
             EXPECT_STREQ("", sv->seldom()._vq_requirements.chars());
             EXPECT_EQ(0, sv->seldom()._vq_connection);
             EXPECT_EQ(1, sv->seldom()._vq_rotate);
         }},
        {"a Vel Quon connection of 2",
         Step::IDLE,
         vel_quon,
         M::VQ_CONNECTION,
         [] { return I(2); },
         A,
         -1,
         {-25},
         0,
         nullptr},
        {"a Vel Quon partition type of -1",
         Step::IDLE,
         vel_quon,
         M::VQ_PARTITION_TYPE,
         [] { return I(-1); },
         A,
         -1,
         {-25},
         0,
         nullptr},
        {"a Vel Quon shape of two dimensions",
         Step::IDLE,
         vel_quon,
         M::VQ_SHAPE,
         [] { return T("1x2"); },
         A,
         -1,
         {-22},
         0,
         nullptr},
        {"a Vel Quon shape",
         Step::IDLE,
         vel_quon,
         M::VQ_SHAPE,
         [] { return T("1x2x3"); },
         A,
         0,
         {},
         M::VQ_SHAPE,
         [](cmStep *s) { EXPECT_EQ(3, s->stepVars()->_vq_shape.z()); }},
        {"an empty Vel Quon partition",
         Step::IDLE,
         vel_quon,
         M::VQ_PARTITION,
         [] { return T(""); },
         A,
         -1,
         {-26},
         0,
         nullptr},
        {"a Vel Quon rotation while a partition is set",
         Step::IDLE,
         [](cmStep *s) {
             s->_job_type = cmStep::JOB_TYPE_VELQUON;
             // With a partition named, the rotation is refused with -27, although 0 is a value of
             // the right kind.
             s->stepVars()->seldomPart()._vq_partition = "P1";
         },
         M::VQ_ROTATE,
         [] { return I(0); },
         A,
         -1,
         {-27},
         0,
         nullptr},
        {"an empty Vel Quon requirement: the step id alone",
         Step::IDLE,
         vel_quon,
         M::VQ_REQUIREMENTS,
         [] { return T(""); },
         A,
         -1,
         {},
         0,
         nullptr},
        {"a Vel Quon user list of two names",
         Step::IDLE,
         vel_quon,
         M::VQ_USER_LIST,
         [] { return T(" ann  bob "); },
         A,
         0,
         {},
         M::VQ_USER_LIST,
         [](cmStep *s) {
             // ASSERT and not EXPECT, since the next line reads index 1. The count also shows that
             // the leading, doubled and trailing blanks yield no empty names.
             ASSERT_EQ(2, s->run()._vq_user_list.size());
             EXPECT_STREQ("bob", s->run()._vq_user_list[1].chars());
         }},
        {"resources naming ConsumableCpus twice: the first counts",
         Step::IDLE,
         nullptr,
         M::RESOURCES,
         [] { return T("ConsumableCpus(2) ConsumableCpus(3) ConsumableMemory(10 mb)"); },
         A,
         0,
         {},
         M::RESOURCES,
         [=](cmStep *s) {
             // The text asks for 2 and then 3 CPUs; the later entry is ignored and does not
             // replace or add to the first. The memory amount is kept in megabytes, so 10 mb is
             // stored as 10.
             EXPECT_EQ(2u, task_req("ConsumableCpus")(s));
             EXPECT_EQ(10u, task_req("ConsumableMemory")(s));
             EXPECT_EQ(1, s->recreate_step_vector);
         }},
        {"resources with an invalid name",
         Step::IDLE,
         with_task_req("Licence", 1),
         M::RESOURCES,
         [] { return T("bad!name(1)"); },
         A,
         -1,
         {-28},
         0,
         [=](cmStep *s) { EXPECT_EQ(1u, task_req("Licence")(s)); },
         "\"bad!name\" is not a valid consumable resource name"},
        {"resources that are no list",
         Step::IDLE,
         nullptr,
         M::RESOURCES,
         [] { return T("ConsumableCpus"); },
         A,
         -1,
         {-28},
         0,
         nullptr,
         "2512-355"},
        {"an empty resources text clears the tasks' statements",
         Step::IDLE,
         with_task_req("Licence", 3),
         M::RESOURCES,
         [] { return T(""); },
         A,
         0,
         {},
         M::RESOURCES,
         [=](cmStep *s) { EXPECT_EQ(0u, task_req("Licence")(s)); }},
        {"resources above the class's maximum",
         Step::IDLE,
         [](cmStep *s) { s->stepVars()->_step_class = "capped"; },
         M::RESOURCES,
         [] { return T("ConsumableCpus(5)"); },
         A,
         -1,
         {-28},
         0,
         nullptr,
         "2512-596"},
        {"a node statement naming what the task asks",
         Step::IDLE,
         with_task_req("Licence", 1),
         M::NODE_RESOURCES,
         [] { return T("licence(2)"); },
         A,
         -1,
         {-28},
         0,
         nullptr,
         "2512-590"},
        {"a node statement",
         Step::IDLE,
         nullptr,
         M::NODE_RESOURCES,
         [] { return T("Scratch(2)"); },
         A,
         0,
         {},
         M::NODE_RESOURCES,
         [](cmStep *s) {
             UiLink<Node> *nc = nullptr;
             // The request wrote "Scratch" and the lookup uses "scratch": resource names are
             // matched without regard to case.
             CvResourceReq *r = s->getFirstNode(nc)->findNodeResourceReq("scratch");
             ASSERT_NE(nullptr, r);
             EXPECT_EQ(2u, r->amount());
         }},
        {"data staging resources of a step that stages nothing",
         Step::IDLE,
         nullptr,
         M::DSTG_RESOURCES,
         [] { return T("Scratch(2)"); },
         A,
         -1,
         {-28},
         0,
         nullptr,
         "2513-214"},
        {"consumable CPUs of every task",
         Step::IDLE,
         with_task_req("ConsumableCpus", 1),
         M::CONSUMABLE_CPUS,
         [] { return I(6); },
         A,
         0,
         {},
         M::CONSUMABLE_CPUS,
         [=](cmStep *s) { EXPECT_EQ(6u, task_req("ConsumableCpus")(s)); }},
        {"the cluster option as it is, in other letters",
         Step::IDLE,
         [](cmStep *s) { s->stepVars()->seldomPart()._cluster_option = "none"; },
         M::CLUSTER_OPTION,
         [] { return T("NONE"); },
         A,
         0,
         {},
         0,
         nullptr},
        {"scale-across without a multi-cluster set",
         Step::IDLE,
         nullptr,
         M::CLUSTER_OPTION,
         [] { return T("scale_across"); },
         A,
         -1,
         {-30},
         0,
         [](cmStep *s) { EXPECT_EQ(0, s->stepVars()->_flags & 0x200); },
         "2512-098"},
        {"an unknown cluster option",
         Step::IDLE,
         nullptr,
         M::CLUSTER_OPTION,
         [] { return T("sideways"); },
         A,
         -1,
         {-30},
         0,
         nullptr,
         "2512-577 sideways is not a valid value for the keyword CLUSTER_OPTION"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Drops the orders of the row before, which forwarded() would otherwise find again. Orders
        // queued by admitting the new step may remain, but they are not of the kind it looks for.
        OrderCatcher::clear();
        cmStep *s = step_in(r.state);
        // Has to come after the step is admitted and before the request, as it writes the fields
        // that the request is judged by.
        if (r.prepare) r.prepare(s);
        Reply got = modify(s->id().chars(), r.type, r.value(), r.who);
        EXPECT_EQ(r.rc, got.rc);
        EXPECT_EQ(r.codes, got.codes);
        if (r.rc == -1) {
            // A refusal names exactly one step. The ASSERT protects the index below, and when it
            // fails the remaining rows are not run.
            ASSERT_EQ(1u, got.steps.size());
            // For -17, the closed class, the entry is not compared with the step's id; just the
            // number of entries is checked.
            if (r.codes != std::vector<int>{-17}) {
                EXPECT_EQ(s->id().chars(), got.steps[0]);
            }
            EXPECT_TRUE(got.with_messages);
            if (r.message) {
                ASSERT_EQ(1u, got.messages.size());
                // The expected text may be a part of the message, so a row can give a message
                // number such as 2512-596 and leave the wording open.
                EXPECT_NE(std::string::npos, got.messages[0].find(r.message)) << got.messages[0];
            } else {
                EXPECT_TRUE(got.messages.empty());
            }
        }
        EXPECT_EQ(r.word, forwarded());
        if (r.check) r.check(s);
    }
}

// On a cluster of a scale-across set whose class allows scale-across jobs,
// a step is refused the option for what the job asks that the set cannot
// give it, and is given it otherwise.
TEST_F(ModifyJob, ScaleAcrossIsRefusedForAJobWithClusterFiles) {
    // Adds a class that allows scale-across jobs and two clusters, one local and one the main
    // scale-across cluster. Under plain kClasses the same option is refused with 2512-098, so
    // without these stanzas the cluster file cases would not reach the check they are about.
    ASSERT_TRUE(cmtest::configureIn(cmtest::programDir("cm-modify"),
                                    std::string(kClasses) +
                                        "wide: type = class\n    allow_scale_across = true\n"
                                        "east: type = cluster\n    local = true\n"
                                        "west: type = cluster\n    main_scale_across_cluster = true\n"));
    // Each case changes one thing on an otherwise equal job; the last changes nothing and shows
    // that the refusals come from the cluster files.
    struct Case {
        const char *what;
        std::function<void(cmStep *)> prepare;
        const char *message;  // null: accepted
    } const cases[] = {
        {"cluster input files",
         [](cmStep *s) { s->cmjob()->clusterInputFiles().insert(string("/in/a,/remote/a")); },
         "2512-092 Scale-across scheduling is not supported on jobs when \"cluster_input_file\" is "
         "specified."},
        {"cluster output files",
         [](cmStep *s) { s->cmjob()->clusterOutputFiles().insert(string("/out/b,/remote/b")); },
         "2512-092 Scale-across scheduling is not supported on jobs when \"cluster_output_file\" is "
         "specified."},
        {"neither", [](cmStep *) {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OrderCatcher::clear();
        cmStep *s = step_in(Step::IDLE);
        s->stepVars()->_step_class = "wide";
        // Starts from another value so that the request is a real change: naming the option
        // already in force is accepted without doing anything.
        s->stepVars()->seldomPart()._cluster_option = "none";
        c.prepare(s);
        Reply got = modify(s->id().chars(), M::CLUSTER_OPTION, T("scale_across"), A);
        if (c.message != nullptr) {
            EXPECT_EQ(-1, got.rc);
            EXPECT_EQ(std::vector<int>{-30}, got.codes);
            ASSERT_EQ(1u, got.messages.size());
            EXPECT_NE(std::string::npos, got.messages[0].find(c.message)) << got.messages[0];
            // The 0x200 bit of the step's flags is set when scale-across is granted. A refusal
            // must leave it clear and send no order.
            EXPECT_EQ(0, s->stepVars()->_flags & 0x200);
            EXPECT_EQ(0, forwarded());
        } else {
            EXPECT_EQ(0, got.rc);
            EXPECT_NE(0, s->stepVars()->_flags & 0x200);
        }
    }
    // Loads the shared stanzas again for the tests that follow, because SetUp reads them just once
    // in the process.
    ASSERT_TRUE(cmtest::configureIn(cmtest::programDir("cm-modify"), kClasses));
}

TEST_F(ModifyJob, UnknownTypesAndStepsAndOlderPeers) {
    // A type outside 1 to 19 gets no answer at all.
    cmStep *s = step_in(Step::IDLE);
    // The two values next to the valid range, one at either end.
    for (int type : {0, 20}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(-9, modify(s->id().chars(), type, I(1), A).rc);
    }
    // So does a value of the wrong kind or an oversized one.
    EXPECT_EQ(-9, modify(s->id().chars(), M::ACCOUNT_NO, I(3), A).rc);
    // A text is not converted, even when it spells a number. The request comes from ADMIN, who may
    // set a system priority, so the missing answer is due to the value's kind.
    EXPECT_EQ(-9, modify(s->id().chars(), M::SYSPRIO, T("3"), ADMIN).rc);
    EXPECT_EQ(-9, modify(s->id().chars(), M::ACCOUNT_NO, T(std::string(5000, 'a').c_str()), A).rc);
    // One look covers all the unanswered requests above, since nothing has cleared the orders
    // between them.
    EXPECT_EQ(0, forwarded());

    // Unlike a malformed request, an unknown step is answered: code -15, the id as it was asked
    // for, and a message list that is sent but empty.
    Reply none = modify("nohost.77.0", M::ACCOUNT_NO, T("a"), A);
    EXPECT_EQ(-1, none.rc);
    EXPECT_EQ(std::vector<int>{-15}, none.codes);
    EXPECT_EQ(std::vector<std::string>{"nohost.77.0"}, none.steps);
    EXPECT_TRUE(none.with_messages);
    EXPECT_TRUE(none.messages.empty());

    // A peer of version 149 gets the codes and the step ids only.
    Reply old = modify(s->id().chars(), M::RESOURCES, T("bad!(1)"), A, 149);
    EXPECT_EQ(-1, old.rc);
    EXPECT_EQ(std::vector<int>{-28}, old.codes);
    // The list is absent and not merely empty: the third decode found nothing to read.
    EXPECT_FALSE(old.with_messages);
}

// A refused CONSUMABLE_CPUS leaves every node as it was: the second node's
// statement is found before the first node's tasks change.
TEST_F(ModifyJob, ARefusedConsumableChangeLeavesEveryNodeAsItWas) {
    cmStep *s = step_in(Step::IDLE);
    Node *second = new Node();
    Task *t = new Task();
    t->addResourceReq(string("ConsumableCpus"), 1);
    second->addTask(t);
    // A node statement and a task statement on this node now name the same resource, which is what
    // refuses the change with 2512-590. The first node has no such conflict.
    second->nodeResourceReqs().insert_last(new CvResourceReq(string("ConsumableCpus"), 2));
    s->addNode(second);
    UiLink<Node> *nc = nullptr;
    UiLink<Task> *tc = nullptr;
    Task *first_task = s->getFirstNode(nc)->getFirstTask(tc);
    // The first node could take the change by itself, so its amount of 1 is what would betray a
    // partial update.
    first_task->addResourceReq(string("ConsumableCpus"), 1);

    Reply r = modify(s->id().chars(), M::CONSUMABLE_CPUS, I(8), A);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(std::vector<int>{-28}, r.codes);
    ASSERT_EQ(1u, r.messages.size());
    EXPECT_NE(std::string::npos, r.messages[0].find("2512-590")) << r.messages[0];
    // Still 1 and not 8. Had the nodes been checked and changed one at a time, the first task
    // would already hold 8 when the second node caused the refusal.
    EXPECT_EQ(1u, first_task->resourceReq("ConsumableCpus"));
    EXPECT_EQ(0, forwarded());
}

// Calls the parser directly, without a step or the fixture. A malformed list fails as a whole with
// status 1, while a bad name or amount inside a well-formed list gives status 0 and a flag on its
// entry.
TEST(ResourceStatementTest, EntriesAndTheirFlags) {
    struct Case {
        const char *text;
        int status;
        // These vectors run in parallel, one element for each expected entry. They stay empty
        // where the status is 1, as the loop does not look at the entries then.
        std::vector<std::string> names;
        // Memory amounts are in megabytes, so 2gb gives 2 * 1024 = 2048. A number too large for 64
        // bits gives INT64_MAX together with AMOUNT_CAPPED.
        std::vector<int64_t> amounts;
        // In "a(1) A(2)" the second entry is kept with its amount of 2 and flagged NAME_REPEATED,
        // as case does not count. In "c(5 mb)" the unit makes the amount invalid, because c is not
        // a memory resource.
        std::vector<int> name_flags, amount_flags;
    } cases[] = {
        {"ConsumableCpus(2) ConsumableMemory(10 mb)",
         0,
         {"ConsumableCpus", "ConsumableMemory"},
         {2, 10},
         {0, 0},
         {0, 0}},
        {"  licence(1)consumablememory(2gb) ", 0, {"licence", "consumablememory"}, {1, 2048}, {0, 0}, {0, 0}},
        {"a(1) A(2)", 0, {"a", "A"}, {1, 2}, {0, CvResourceEntry::NAME_REPEATED}, {0, 0}},
        {"x!(1)", 0, {"x!"}, {1}, {CvResourceEntry::NAME_INVALID}, {0}},
        {"big(99999999999999999999)", 0, {"big"}, {INT64_MAX}, {0}, {CvResourceEntry::AMOUNT_CAPPED}},
        {"c(ten)", 0, {"c"}, {0}, {0}, {CvResourceEntry::AMOUNT_INVALID}},
        {"c(5 mb)", 0, {"c"}, {0}, {0}, {CvResourceEntry::AMOUNT_INVALID}},
        {"ConsumableCpus", 1, {}, {}, {}, {}},
        {"a(1", 1, {}, {}, {}, {}},
        {"(3)", 1, {}, {}, {}, {}},
        {"", 0, {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<CvResourceEntry> out;
        EXPECT_EQ(c.status, cv_parse_resource_statement(c.text, out));
        if (c.status != 0) continue;
        ASSERT_EQ(c.names.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(c.names[i], out[i].name.chars());
            // An invalid amount has no value to rely on. The 0 in the table merely fills the place
            // for such entries and is not compared.
            if (!(out[i].amount_flags & CvResourceEntry::AMOUNT_INVALID)) {
                EXPECT_EQ(c.amounts[i], out[i].amount);
            }
            EXPECT_EQ(c.name_flags[i], out[i].name_flags);
            EXPECT_EQ(c.amount_flags[i], out[i].amount_flags);
        }
    }
    std::vector<CvResourceEntry> out;
    std::string many;
    // The 300 entries are well formed and differently named, so the status of 1 comes from
    // exceeding the limit of 256 passed below.
    for (int i = 0; i < 300; ++i) many += "r" + std::to_string(i) + "(1) ";
    EXPECT_EQ(1, cv_parse_resource_statement(many.c_str(), out, 256));
}

// A class change frees the step's place under its old class's limit for
// the owner: the step held back behind it is admitted.
TEST_F(ModifyJob, AClassChangeAdmitsTheStepHeldBackInTheOldClass) {
    // The fixture admits the following steps in this class, where A may keep one step queued. The
    // order matters: the first step takes the place and the second becomes NOTQUEUED.
    cls = "heldq";
    cmStep *first = admitted();
    cmStep *second = admitted();
    ASSERT_EQ(first->state(), Step::IDLE);
    ASSERT_EQ(second->state(), Step::NOTQUEUED);
    ASSERT_TRUE(second->testFlag(cmStep::SF_NOTQUEUED_REASONS));
    // Kept from before the request, because the change gives the step the class-user record of its
    // new class and the old one could no longer be reached through it.
    AuxClassRec *held = first->_uclass_rec;
    Reply r = modify(first->id().chars(), M::JOB_CLASS, T("small"), A);
    EXPECT_EQ(r.rc, 0) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_EQ(std::string(first->stepVars()->_step_class.chars()), "small");
    // The second step is admitted within the same request; the test runs nothing in between.
    EXPECT_EQ(second->state(), Step::IDLE);
    EXPECT_TRUE(second->isQueued());
    EXPECT_FALSE(second->testFlag(cmStep::SF_NOTQUEUED_REASONS));
    // Each class-user record counts the queued step it holds.
    EXPECT_EQ(held->steps_queued, 1);
    EXPECT_EQ(first->_uclass_rec->steps_queued, 1);
    EXPECT_EQ(forwarded(), M::JOB_CLASS);
}

// A step held for a change of its resource statements (the modify hold, a
// system-hold kind) is released by the change: it is queued again and its
// job queue daemon is sent its flags; without the hold nothing is sent.
TEST_F(ModifyJob, AResourceChangeReleasesTheModifyHold) {
    const int kModifyHold = 0x8000;
    // Counts the JobFlagsCommand orders queued so far; the comparison with nullptr adds 1 for a
    // match and 0 otherwise.
    auto job_flags_orders = [] {
        int n = 0;
        for (OutboundTransAction *tx : OrderCatcher::orders())
            n += dynamic_cast<JobFlagsCommand *>(tx) != nullptr;
        return n;
    };
    cmStep *s = admitted();
    // The flag is set while the step is out of the queue, so that enqueue_step sees it and puts
    // the step in HOLD. The ASSERT below makes sure the test really starts from a held step.
    P().dequeue_step(s);
    s->setFlag(kModifyHold);
    P().enqueue_step(s);
    ASSERT_EQ(s->state(), Step::HOLD);
    Reply r = modify(s->id().chars(), M::RESOURCES, T("ConsumableCpus(2)"), A);
    EXPECT_EQ(r.rc, 0) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_FALSE(s->testFlag(kModifyHold));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(s->isQueued());
    // The release sends its own order, in addition to the ModifyJob order for the new resources.
    EXPECT_EQ(job_flags_orders(), 1);
    EXPECT_EQ(forwarded(), M::RESOURCES);

    cmStep *plain = admitted();
    // A new catcher makes the count for the plain step start from nothing; the flags order of the
    // held step would otherwise be counted again. The member has to point to a live catcher
    // because TearDown deletes it.
    delete catcher;
    catcher = new OrderCatcher();
    EXPECT_EQ(modify(plain->id().chars(), M::RESOURCES, T("ConsumableCpus(3)"), A).rc, 0);
    EXPECT_EQ(job_flags_orders(), 0);
}

// A waiting step that asks for other amounts is a changed step: the
// default scheduler, which passes over the steps of a run class that have
// not changed since its last scan, looks at it again in its next cycle.
TEST_F(ModifyJob, AResourceChangeMakesTheWaitingStepLookedAtAgain) {
    // The four changes that alter what a step asks for. The memory amount is sent as a 64-bit
    // element and the CPU count as a plain integer.
    const struct {
        int type;
        std::function<Element *()> value;
    } cases[] = {
        {M::CONSUMABLE_CPUS, [] { return I(2); }},
        {M::CONSUMABLE_MEMORY, [] { return Element::allocate_int64(64); }},
        {M::RESOURCES, [] { return T("ConsumableCpus(2)"); }},
        {M::NODE_RESOURCES, [] { return T("ConsumableMemory(10)"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        cmStep *s = admitted();
        ASSERT_EQ(s->state(), Step::IDLE);
        // An early time, so that any newer one set by the request is seen as greater.
        s->_rescan_time = 1.0;
        // Cleared right before the request, since admitting the step or an earlier case may have
        // left it set and the check below would then prove nothing.
        s->_class_rec->flags &= ~ClassRec::CLASS_RESCAN;
        EXPECT_EQ(modify(s->id().chars(), c.type, c.value(), A).rc, 0);
        EXPECT_GT(s->_rescan_time, 1.0);
        EXPECT_NE(s->_class_rec->flags & ClassRec::CLASS_RESCAN, 0);
        EXPECT_EQ(s->recreate_step_vector, 1);
    }
    // A change that is refused changes nothing.
    cmStep *s = admitted();
    // Given a known value again, so that a refused request which still touched the time would be
    // noticed.
    s->_rescan_time = 1.0;
    EXPECT_EQ(modify(s->id().chars(), M::RESOURCES, T("ConsumableCpus(x)"), A).rc, -1);
    // An exact comparison is right here: the value was stored and not computed, and the refusal
    // must not write it.
    EXPECT_EQ(s->_rescan_time, 1.0);
}

}  // namespace
