// The user commands that change steps (Prio 38, Remove 39, Hold 40,
// OrderJob 42, PreemptJob 95): who
// may do what, decided by the connection's identity; what the reply is, the
// order the step's job queue daemon receives and the step afterwards.
#include <functional>

#include "cm/model/UserRec.h"
#include "cm/tx/ScheddOrders.h"
#include "cm/tx/UserCmd.h"
#include "cm/resv/cmReservation.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterRecord.h"
#include "cm/sched/ResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "cm/core/Queues.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "tests/support/steporders_testutil.h"

namespace {

using namespace ordertest;

// This is a reference to the catcher's own list, not a copy, so the sizes and indexes tested below
// follow what has been caught so far. drop_orders() empties that list between steps of a test.
std::vector<OutboundTransAction *> &g_orders = OrderCatcher::orders();

// Requesters: the owner A, another user B, an administrator; NOBODY is
// not authenticated.
enum Who { NOBODY = 0, A = 4242, B = 4243, ADMIN = 4343 };

// What an order told the daemon.
struct Told {
    int code = 0;
    std::string step;
    int word = -1;     // JobFlags: the flags; JobTerminate: the kind; JobPrio: the priority
    std::string text;  // JobTerminate: the requester
};

// Plays the daemon's side of an order. The ExchangeStream is primed with the integer 1 as the
// daemon's answer, executeCommand() writes the order to it, and the bytes in st.sent are decoded
// again. The step id comes first in each order read here; what follows depends on the code.
Told read_order(OutboundTransAction *tx) {
    Told t;
    t.code = tx->code();
    ExchangeStream st(Bytes().i(1).str());
    tx->executeCommand(&st);
    CvMemStream in(st.sent.data(), st.sent.size());
    string id, text;
    int w = 0;
    in.route(id);
    t.step = id.chars();
    // A 133 order carries the text before the integer, so the two must be read in that order. If
    // either read fails, Told keeps its defaults (-1 and an empty text) and the caller's
    // comparison fails. Other codes, such as 95, are not read past the step id.
    if (t.code == 133 && in.route(text) && in.route(w)) {
        t.text = text.chars();
        t.word = w;
    } else if ((t.code == 4 || t.code == 5) && in.route(w)) {
        t.word = w;
    }
    return t;
}

// The helpers below each fill in one request record and pass it to run<T>(), which calls
// exchange<T>() and decodes the first integer of the reply. Orders sent on the way land in
// g_orders, where the tests look at them after the call.
class UserCommands : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        // New steps take their owner from this field: a test that needs a step of another user
        // changes it before calling admitted() and puts it back afterwards.
        user = std::to_string(A);  // the owner's name, as its uid gives it
        cv_set_administrators(std::to_string(ADMIN).c_str());
        // Kept so that TearDown can restore it. The value 30 matters to the RunScheduler test,
        // whose expected answer to an administrator depends on it.
        saved_delay = P().Max_CM_cycle_delay;
        P().Max_CM_cycle_delay = 30;
        catcher = new OrderCatcher();
    }
    // Undoes SetUp in reverse: the catcher and the delay go first, while the base fixture is still
    // set up.
    void TearDown() override {
        delete catcher;
        P().Max_CM_cycle_delay = saved_delay;
        StepFixture::TearDown();
    }

  public:
    // This and the helpers after it are public because the lambdas in the Row table call them
    // through a UserCommands pointer. They are written inside a derived test class, and C++ does
    // not let that class use protected members through a pointer to its base.
    void drop_orders() { OrderCatcher::clear(); }

    // Runs command T on the record from `who`; answers the reply bytes.
    template <class T>
    std::string exchange(CmdParms &rec, Who who, int code = 0) {
        // The request is encoded on its own first, so that body.size() marks where it ends. The
        // command then reads from a second stream loaded with those bytes and adds its reply
        // behind them.
        CvMemStream out;
        out.encode();
        EXPECT_TRUE(rec.route(out));
        std::string body(out.data(), out.size());
        CvMemStream st(body.data(), body.size());
        // The low bits of the flag carry the transaction code: 31 gives 0x1300001F and 147 gives
        // 0x13000093. With code 0 the stream keeps the flag it was built with, which is how the
        // commands sent through run<T>() go.
        if (code) st.set_route_flag(0x13000000u | static_cast<unsigned>(code));
        // The unauthenticated case cannot go through run_as(), which needs a requester. An empty
        // identity is set by hand, and a reference is held around do_command() so that the
        // transaction stays valid during the call; tx is not used after rel_ref().
        if (who == NOBODY) {
            T *tx = new T(&st, nullptr);
            tx->setIdentity(CvIdentity());
            tx->get_ref(nullptr);
            tx->do_command();
            tx->rel_ref(nullptr);
        } else {
            run_as(new T(&st, nullptr), who);
        }
        // Cuts the request off the front. If a 40-byte request has grown to 44 bytes, the last 4
        // are the reply; if nothing was written, the result is empty.
        return std::string(st.data() + body.size(), st.size() - body.size());
    }
    // Runs command T on the record from `who`; answers the reply (-9: none).
    template <class T>
    int run(CmdParms &rec, Who who) {
        std::string reply = exchange<T>(rec, who);
        CvMemStream in(reply.data(), reply.size());
        int v = -9;
        // Only the first integer is decoded. Queries answer with a series of elements, so their
        // tests call exchange<T>() and decode the bytes themselves.
        if (!in.route(v)) return -9;
        return v;
    }
    int remove(cmStep *s, Who who) {
        CvCancelParms rec;
        rec.step_list.insert(s->id());
        return run<RemoveCommand>(rec, who);
    }
    // cmd_type goes to the record's constructor and says where the request claims to come from.
    // One row passes CMD_FROM_SCHEDD from an ordinary user to show that the claim does not get
    // round the identity check.
    int hold(cmStep *s, int type, Who who, int cmd_type = 0) {
        CvHoldParms rec(cmd_type);
        rec.request_type = type;
        rec.step_list.insert(s->id());
        return run<HoldCommand>(rec, who);
    }
    int favour(cmStep *s, int type, Who who) {
        CvFavorjobParms rec;
        rec.request_type = type;
        rec.step_list.insert(s->id());
        return run<OrderJobCommand>(rec, who);
    }
    int favour_user(const std::string &name, int type, Who who) {
        CvFavoruserParms rec;
        rec.request_type = type;
        rec.user_list.insert(string(name.c_str()));
        return run<OrderUserCommand>(rec, who);
    }
    // The step travels in single_step with its flag set, while step_list names a different id on
    // purpose. A command that went by the list would never reach s, and the rows that expect an
    // order would fail.
    int preempt(cmStep *s, int type, int method, Who who) {
        CvPreemptParms rec;
        rec.request_type = type;
        rec.method = method;
        rec.single_step = s->id();
        rec.single_step_flag = 1;
        rec.step_list.insert(string("some.other.0"));  // not looked at with the single step
        return run<PreemptJobInboundTransaction>(rec, who);
    }
    // The rows use type 0 to set the priority to value and type 1 to add value to it. Adding 170
    // must stop at 100, both in the order and on the step.
    int prio(cmStep *s, int type, int value, Who who) {
        CvPrioParms rec;
        rec.request_type = type;
        rec.value = value;
        rec.step_list.insert(s->id());
        return run<PrioCommand>(rec, who);
    }

    int saved_delay = 0;
    OrderCatcher *catcher = nullptr;
};

struct Row {
    // Not just a label: for a 133 order the test takes the requester from the first letter. A
    // capital 'A' means user A, anything else the administrator, so a row in which A gets a 133
    // order sent must start with 'A' and an administrator's row must not.
    const char *what;
    int before;                                             // the step's state
    std::function<void(UserCommands *, cmStep *)> prepare;  // more set-up (may be null)
    std::function<int(UserCommands *, cmStep *)> command;
    int reply;
    // Also gives the expected number of orders: 0 means the list must be empty, any other value
    // means exactly one order.
    int order;       // code of the one order the daemon receives; 0: none
    int word;        // flags / kind / priority it carries (-1: not checked)
    int bits_set;    // flag bits the step must have afterwards
    int bits_clear;  // flag bits it must not have
    int after;       // its state afterwards
};

TEST_F(UserCommands, WhoMayDoWhatAndWhatTheDaemonIsTold) {
    using UC = UserCommands;
    // The prepare functions send a real command to bring the step into its starting condition,
    // then drop the order it caused. Without that, the count checked after the row's own command
    // would be one too high.
    auto held_by_user = [](UC *t, cmStep *s) {
        EXPECT_EQ(t->hold(s, CvHoldParms::USER_HOLD, A), 0);
        t->drop_orders();
    };
    auto held_by_system = [](UC *t, cmStep *s) {
        EXPECT_EQ(t->hold(s, CvHoldParms::SYSTEM_HOLD, ADMIN), 0);
        t->drop_orders();
    };
    auto favoured = [](UC *t, cmStep *s) {
        EXPECT_EQ(t->favour(s, CvFavorjobParms::FAVOR, ADMIN), 0);
        t->drop_orders();
    };
    // Short names for the three flag bits the table deals with; they also form the mask for the
    // flags in a code 4 order.
    const int U = cmStep::SF_USER_HOLD, S = cmStep::SF_SYSTEM_HOLD, O = cmStep::SF_ORDERED;
    // Reading a row, with "A holds its idle step" as the example: the step starts IDLE, the reply
    // is 0, one order with code 4 carries U, the step then has U set with no bit required clear,
    // and its state is HOLD. The next row sends the same hold to a running step, which gets the
    // flag but stays RUNNING. For preemption the method picks the order: SUSPEND sends 95, while
    // VACATE_USER_HOLD and REMOVE send 133 with kinds 2 and 0.
    const Row rows[] = {
        {"B removes A's step", Step::IDLE, nullptr, [](UC *t, cmStep *s) { return t->remove(s, B); }, -1, 0,
         -1, 0, 0, Step::IDLE},
        {"A removes its step", Step::IDLE, nullptr, [](UC *t, cmStep *s) { return t->remove(s, A); }, 0, 133,
         0, 0, 0, Step::REMOVE_PENDING},
        {"an administrator removes it", Step::RUNNING, nullptr,
         [](UC *t, cmStep *s) { return t->remove(s, ADMIN); }, 0, 133, 0, 0, 0, Step::REMOVE_PENDING},
        {"A removes a completed step", Step::COMPLETED, nullptr,
         [](UC *t, cmStep *s) { return t->remove(s, A); }, CmdParms::REPLY_UNCHANGED, 0, -1, 0, 0,
         Step::COMPLETED},
        {"B holds A's step", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::USER_HOLD, B); }, -1, 0, -1, 0, U, Step::IDLE},
        {"A holds its idle step", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::USER_HOLD, A); }, 0, 4, U, U, 0, Step::HOLD},
        {"A holds its running step", Step::RUNNING, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::USER_HOLD, A); }, 0, 4, U, U, 0,
         Step::RUNNING},
        {"A asks for a system hold", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::SYSTEM_HOLD, A); },
         CmdParms::REPLY_NEEDS_ADMIN, 0, -1, 0, S, Step::IDLE},
        {"an administrator's system hold", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::SYSTEM_HOLD, ADMIN); }, 0, 4, S, S, 0,
         Step::HOLD},
        {"A releases its hold", Step::IDLE, held_by_user,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::RELEASE, A); }, 0, 4, 0, 0, U, Step::IDLE},
        {"A releases a system hold", Step::IDLE, held_by_system,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::RELEASE, A); }, CmdParms::REPLY_NEEDS_ADMIN, 0,
         -1, S, 0, Step::HOLD},
        {"an administrator releases it", Step::IDLE, held_by_system,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::RELEASE, ADMIN); }, 0, 4, 0, 0, S, Step::IDLE},
        {"A sends a job queue daemon's hold", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->hold(s, CvHoldParms::USER_HOLD, A, CmdParms::CMD_FROM_SCHEDD); },
         -1, 0, -1, 0, U, Step::IDLE},
        {"A sets its priority", Step::IDLE, nullptr, [](UC *t, cmStep *s) { return t->prio(s, 0, 50, A); }, 0,
         5, 50, 0, 0, Step::IDLE},
        {"A raises it past 100", Step::IDLE, nullptr, [](UC *t, cmStep *s) { return t->prio(s, 1, 170, A); },
         0, 5, 100, 0, 0, Step::IDLE},
        {"B sets A's priority", Step::IDLE, nullptr, [](UC *t, cmStep *s) { return t->prio(s, 0, 50, B); },
         -1, 0, -1, 0, 0, Step::IDLE},
        {"A favours its step", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->favour(s, CvFavorjobParms::FAVOR, A); }, -1, 0, -1, 0, O,
         Step::IDLE},
        {"an administrator favours it", Step::IDLE, nullptr,
         [](UC *t, cmStep *s) { return t->favour(s, CvFavorjobParms::FAVOR, ADMIN); }, 0, 4, O, O, 0,
         Step::IDLE},
        {"an administrator favours it again", Step::IDLE, favoured,
         [](UC *t, cmStep *s) { return t->favour(s, CvFavorjobParms::FAVOR, ADMIN); },
         CmdParms::REPLY_UNCHANGED, 0, -1, O, 0, Step::IDLE},
        {"an administrator unfavours it", Step::IDLE, favoured,
         [](UC *t, cmStep *s) { return t->favour(s, CvFavorjobParms::UNFAVOR, ADMIN); }, 0, 4, 0, 0, O,
         Step::IDLE},
        {"A preempts its step", Step::RUNNING, nullptr,
         [](UC *t, cmStep *s) { return t->preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::SUSPEND, A); },
         -1, 0, -1, 0, 0, Step::RUNNING},
        {"an administrator suspends a running step", Step::RUNNING, nullptr,
         [](UC *t,
            cmStep *s) { return t->preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::SUSPEND, ADMIN); },
         0, 95, -1, 0, 0, Step::PREEMPT_PENDING},
        {"an administrator vacates it with a user hold", Step::RUNNING, nullptr,
         [](UC *t,
            cmStep *
                s) { return t->preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::VACATE_USER_HOLD, ADMIN); },
         0, 133, 2, 0, 0, Step::VACATE_PENDING},
        {"an administrator removes it by preemption", Step::RUNNING, nullptr,
         [](UC *t,
            cmStep *s) { return t->preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::REMOVE, ADMIN); },
         0, 133, 0, 0, 0, Step::REMOVE_PENDING},
        {"an administrator preempts an idle step", Step::IDLE, nullptr,
         [](UC *t,
            cmStep *s) { return t->preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::VACATE, ADMIN); },
         CmdParms::REPLY_UNCHANGED, 0, -1, 0, 0, Step::IDLE},
        {"an administrator resumes a step not preempted", Step::RUNNING, nullptr,
         [](UC *t,
            cmStep *s) { return t->preempt(s, CvPreemptParms::RESUME, CvPreemptParms::SUSPEND, ADMIN); },
         CmdParms::REPLY_UNCHANGED, 0, -1, 0, 0, Step::RUNNING},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a step of its own, so no row depends on what an earlier one did.
        cmStep *s = admitted(r.before);
        if (r.prepare) r.prepare(this, s);
        // Taken after prepare, so that only the row's own command can account for a change.
        const int prio_before = s->_user_prio;
        EXPECT_EQ(r.command(this, s), r.reply);
        // Has to be an ASSERT, since g_orders[0] is read next and must exist.
        ASSERT_EQ(g_orders.size(), r.order ? 1u : 0u);
        if (r.order) {
            Told t = read_order(g_orders[0]);
            EXPECT_EQ(t.code, r.order);
            EXPECT_EQ(t.step, std::string(s->id().chars()));
            if (r.order == 133) {
                // For a 133 order a word of -1 does not mean unchecked: it is compared as kind 0.
                EXPECT_EQ(t.word, r.word < 0 ? 0 : r.word);
                EXPECT_EQ(t.text, r.what[0] == 'A' ? std::to_string(A) : std::to_string(ADMIN));
            } else if (r.order == 4) {
                // The order's word may hold other flags of the step; masking leaves just the three
                // bits a row states. If the word could not be read it is still -1, which shows as
                // all three bits set and matches no row.
                EXPECT_EQ(t.word & (U | S | O), r.word);
            } else if (r.order == 5) {
                EXPECT_EQ(t.word, r.word);
                // The step in memory and the daemon must end up with the same priority, so both
                // are compared with the same number.
                EXPECT_EQ(s->_user_prio, r.word);
            }
        } else {
            // A command that sends no order, whether refused or with nothing to change, must leave
            // the priority as it was.
            EXPECT_EQ(s->_user_prio, prio_before);
        }
        // Comparing with the mask itself demands that each listed bit is set, not just one of
        // them. A mask of 0 passes trivially, so rows can leave these columns at 0.
        EXPECT_EQ(s->flags() & r.bits_set, r.bits_set);
        EXPECT_EQ(s->flags() & r.bits_clear, 0);
        EXPECT_EQ(s->state(), r.after) << Step::stateName(s->state());
        drop_orders();
    }
}

// Favouring a user moves the user's steps out of and back into their
// queues around the change; administrators only.
TEST_F(UserCommands, FavouringAUser) {
    cmStep *idle = admitted(Step::IDLE);
    cmStep *running = admitted(Step::RUNNING);
    // The owner may not favour even itself; the flag test below shows that the refused request
    // left the user record alone.
    EXPECT_EQ(favour_user(user, CvFavoruserParms::FAVOR, A), -1);
    UserRec *u = idle->_user_rec;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->flags & UserRec::USER_ORDERED, 0);
    EXPECT_EQ(favour_user(user, CvFavoruserParms::FAVOR, ADMIN), 0);
    EXPECT_NE(u->flags & UserRec::USER_ORDERED, 0);
    // Started after the first favouring, so the message can only come from the repeat. The repeat
    // also answers 0, which leaves the log line as the sign that nothing was changed.
    cmtest::LogCapture log(D_ALWAYS, true);
    EXPECT_EQ(favour_user(user, CvFavoruserParms::FAVOR, ADMIN), 0);
    EXPECT_TRUE(log.saw("User " + user + " already ordered"));
    EXPECT_EQ(favour_user(user, CvFavoruserParms::UNFAVOR, ADMIN), 0);
    EXPECT_EQ(u->flags & UserRec::USER_ORDERED, 0);
    EXPECT_EQ(idle->state(), Step::IDLE);
    // The idle step has been taken out and put back by now; if it were left out it would keep its
    // state but no longer be queued, so the state alone would not show the loss.
    EXPECT_TRUE(idle->isQueued());
    EXPECT_EQ(running->state(), Step::RUNNING);
    // Nothing has been dropped since the test began, so this covers all the requests above:
    // favouring a user sends no order to the daemon.
    EXPECT_TRUE(g_orders.empty());
}

// A request naming a step of the requester and one of another user is
// refused whole: nothing is removed.
// A hold or release of many steps tells the daemon one order per job,
// carrying every step of that job the command changed.
TEST_F(UserCommands, AHoldOrReleaseOfManyStepsIsOneOrderPerJob) {
    std::vector<std::vector<cmStep *>> jobs(2);
    for (int j = 0; j < 2; ++j) {
        cmJob *job = make_job();
        // The first job gets 3 steps and the second 2. The different sizes make an order that
        // mixes up the jobs fail the stepCount() check.
        for (int i = 0; i < 3 - j; ++i) {
            cmStep *st = make_step(job);
            cmtest::admit_step(P(), st);
            jobs[j].push_back(st);
        }
    }
    // The hold has to come first, because the release pass works on the holds the first pass
    // leaves. Each pass sends one request naming all five steps and expects two orders.
    for (int type : {CvHoldParms::USER_HOLD, CvHoldParms::RELEASE}) {
        SCOPED_TRACE(type);
        drop_orders();
        CvHoldParms rec;
        rec.request_type = type;
        for (auto &steps : jobs)
            for (cmStep *st : steps) rec.step_list.insert(st->id());
        EXPECT_EQ(run<HoldCommand>(rec, A), 0);
        ASSERT_EQ(g_orders.size(), 2u);
        for (size_t j = 0; j < 2; ++j) {
            // The orders are expected in the sequence in which the request names the jobs, so
            // g_orders[j] is matched with jobs[j].
            JobFlagsCommand *f = dynamic_cast<JobFlagsCommand *>(g_orders[j]);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->stepCount(), static_cast<int>(jobs[j].size()));
            for (cmStep *st : jobs[j]) {
                EXPECT_TRUE(f->isAbout(st)) << st->id().chars();
                EXPECT_EQ(st->testFlag(cmStep::SF_USER_HOLD), type == CvHoldParms::USER_HOLD)
                    << st->id().chars();
            }
        }
    }
}

TEST_F(UserCommands, OneRefusedStepRefusesTheWholeRequest) {
    cmStep *mine = admitted(Step::IDLE);
    std::string saved = user;
    // admitted() creates a step for the current user, so the name is swapped for this one call and
    // restored before the request is made.
    user = std::to_string(B);
    cmStep *theirs = admitted(Step::IDLE);
    user = saved;
    CvCancelParms rec;
    // A's own step is put in first. A command that acted on each step as it checked it would have
    // removed this one before meeting B's, and the state test below would show it.
    rec.step_list.insert(mine->id());
    rec.step_list.insert(theirs->id());
    EXPECT_EQ(run<RemoveCommand>(rec, A), -1);
    EXPECT_TRUE(g_orders.empty());
    EXPECT_EQ(mine->state(), Step::IDLE);
    EXPECT_EQ(theirs->state(), Step::IDLE);
    // A step that does not exist: the answer says no step matched.
    CvCancelParms none;
    none.step_list.insert(string("no.such.0"));
    EXPECT_EQ(run<RemoveCommand>(none, A), CmdParms::REPLY_NOT_FOUND);
    // One that does beside it is removed.
    none.step_list.insert(mine->id());
    // The same record is sent again and still holds the unknown id, so one match among the ids is
    // enough for REPLY_DONE. The step can still be removed because the refused request left it
    // IDLE.
    EXPECT_EQ(run<RemoveCommand>(none, A), CmdParms::REPLY_DONE);
    EXPECT_EQ(mine->state(), Step::REMOVE_PENDING);
}

// A query lists the jobs with the chosen steps, and ends with the
// integer 1 for an administrator, 0 for anyone else.
TEST_F(UserCommands, QueriesListJobsAndEndWithTheAdministratorFlag) {
    cmJob *job = make_job();
    cmStep *first = make_step(job);
    cmtest::admit_step(P(), first);
    cmStep *second = make_step(job);
    cmtest::admit_step(P(), second);
    struct Listing {
        // Stays at -1 if the reply breaks off before its closing integer, which then fails the
        // case, as the expected values are 0 and 1.
        int ending = -1;
        int steps_of_job = -1;  // steps sent with the test's job
    };
    // Decodes elements one by one until the integer that closes the reply, or until decoding
    // fails. The integer is given back with deallocate(), the other elements with delete. Only the
    // job made by this test is counted, so other jobs in the reply do no harm.
    auto listing = [&](const std::string &reply) {
        Listing l;
        CvMemStream in(reply.data(), reply.size());
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(in, e) || !e) break;
            if (e->type() == CV_INTEGER) {
                l.ending = e->to_int();
                e->deallocate();
                break;
            }
            Job *j = dynamic_cast<Job *>(e);
            if (j && j->id() == job->id()) l.steps_of_job = j->stepCount();
            delete e;
        }
        return l;
    };
    // The job has two steps. Naming one in the step list must bring the job with just that step,
    // so 1 is expected there and 2 elsewhere. Two of the cases are asked by B, which shows that a
    // query, unlike the commands above, is not limited to the owner.
    const struct {
        const char *what;
        int flags;
        bool one_step;  // the step list names the first step only
        Who who;
        int ending;
        int steps;
    } cases[] = {
        {"all, by the owner", QueryParms::QUERY_ALL, false, A, 0, 2},
        {"all, by an administrator", QueryParms::QUERY_ALL, false, ADMIN, 1, 2},
        {"one step, by another user", 0, true, B, 0, 1},
        {"the owner's jobs", QueryParms::QUERY_USER, false, B, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QueryParms rec;
        rec.query_flags = c.flags;
        if (c.one_step) rec.step_list.insert(first->id());
        if (c.flags & QueryParms::QUERY_USER) rec.user_list.insert(string(user.c_str()));
        Listing l = listing(exchange<QueryJobs>(rec, c.who, 31));
        EXPECT_EQ(l.ending, c.ending);
        EXPECT_EQ(l.steps_of_job, c.steps);
    }
}

// The top-dog query answers the steps of the last pass's top dogs, kept
// or not across passes, each with its log line; other steps are left out.
TEST_F(UserCommands, TheTopDogQueryAnswersTheLastPassesTopDogs) {
    cmStep *dog = admitted(Step::IDLE);
    cmStep *other = admitted(Step::IDLE);
    TopDog *td = new TopDog(dog);
    // The two times are distinct, so the log line checked below shows which one was printed in
    // which place.
    td->setStartTime(1800000000);
    dog->_considered_at = 1799990000;
    {
        // The queue lock is taken before the write lock on global_steppath. The inner block ends
        // both before the query runs, so the command does not meet locks still held by the test.
        cmtest::UpdateQueuesLock l(P());
        CV_WRITE_LOCK(P().global_steppath.lock(), "global_steppath");
        // The top dog is recorded in two places, the set and the step itself, and the clean-up at
        // the end has to clear both.
        P()._top_dogs.insert(td);
        dog->setTopDogData(td);  // as the pass's end records it
        CV_UNLOCK(P().global_steppath.lock(), "global_steppath");
    }
    QueryParms rec;
    rec.query_flags = QueryParms::QUERY_TOP_DOG;
    cmtest::LogCapture log(D_ALWAYS | D_FULLDEBUG, true);
    const std::string reply = exchange<QueryJobs>(rec, B, 31);
    std::vector<std::string> sent;
    CvMemStream in(reply.data(), reply.size());
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(in, e) || !e) break;
        if (e->type() == CV_INTEGER) {
            e->deallocate();
            break;
        }
        if (Job *j = dynamic_cast<Job *>(e)) {
            UiLink<Step> *c = nullptr;
            for (Step *st = j->getFirstStep(c); st; st = j->getNextStep(c)) sent.push_back(st->id().chars());
        }
        delete e;
    }
    // Comparing the whole vector also proves that the other idle step was left out and that the
    // top dog was sent once.
    EXPECT_EQ(sent, std::vector<std::string>{dog->id().chars()}) << other->id().chars() << " is no top dog";
    EXPECT_TRUE(log.saw(std::string("TD: QUERY_TOP_DOG: step ") + dog->id().chars() +
                        ": start time = 1800000000, considered at 1799990000, is_top_dog = 1\n"))
        << log.text();
    EXPECT_TRUE(log.saw("TD: QUERY_TOP_DOG: 1 top dogs were found.\n"));
    {
        cmtest::UpdateQueuesLock l(P());
        CV_WRITE_LOCK(P().global_steppath.lock(), "global_steppath");
        // Both the set and the step must let go of td before it is deleted, or they would keep a
        // dangling pointer for whatever runs next.
        P()._top_dogs.clear();
        dog->clearTopDogData();
        CV_UNLOCK(P().global_steppath.lock(), "global_steppath");
    }
    delete td;
}

// A job query works the queue positions out afresh when the requester may
// show them: every field asked for, or one of the two position fields; a
// job queue daemon's query (147) never does.
TEST_F(UserCommands, AJobQueryRefreshesTheQueuePositionsOnlyWhenTheyAreShown) {
    const struct {
        const char *what;
        // An empty list stands for a request for every field.
        std::vector<int> fields;
        int code;
        bool refreshed;
    } cases[] = {
        {"every field", {}, 31, true},
        {"the first position field", {CV_STEP_QUEUE_POSITION}, 31, true},
        {"the second position field", {CV_STEP_QUEUE_POSITION_2, CV_STEP_STATE}, 31, true},
        {"other fields only", {CV_STEP_STATE}, 31, false},
        {"a job queue daemon", {}, 147, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CV_WRITE_LOCK(P().queue_dirty_flags_lock, "queue_dirty_flags");
        // The bit is set again for each case, under its own lock. A refresh clears it, so whether
        // it is still set after the query tells whether the positions were worked out.
        P().queue_dirty_flags |= QUEUE_DIRTY_GLOBAL_WAIT;
        CV_UNLOCK(P().queue_dirty_flags_lock, "queue_dirty_flags");
        QueryParms rec;
        rec.query_flags = QueryParms::QUERY_USER;
        // No step made here belongs to this name, so the refresh is seen to depend on the fields
        // and the code, not on finding a job.
        rec.user_list.insert(string("nobody-at-all"));
        for (int f : c.fields) rec.specifications.insert(f);
        exchange<QueryJobs>(rec, ADMIN, c.code);
        EXPECT_EQ((P().queue_dirty_flags & QUEUE_DIRTY_GLOBAL_WAIT) == 0, c.refreshed);
    }
    // The last two cases leave the dirty bit set; this works it off so that it does not stay
    // behind for later tests.
    P().update_queue_info();
}

// A job query brings what it shows up to date: the step's preempt wait
// list, and (extra flag 0x1) the class-busy bit from its class's running
// steps and maximum.
TEST_F(UserCommands, QueriesRefreshTheWaitListAndTheClassBusyBit) {
    cmStep *s = admitted(Step::IDLE);
    ASSERT_NE(s->_class_rec, nullptr);
    // Names a step that s does not wait for, so a query that refreshes the list has to drop it.
    // The list and the mark are prepared once, and each later case must find them still in order.
    s->_preempt_wait_list.insert(string("gone.1.0"));
    s->_wait_list_mark = 0;
    const int saved_max = s->_class_rec->maxjobs;
    const struct {
        int maxjobs;
        int extra;
        bool busy;
    } cases[] = {{0, 1, true}, {-1, 1, false}, {0, 0, false}, {5, 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxjobs);
        // Cleared by hand each time; otherwise a bit set by the first case would still show in the
        // third, where the query does not touch it.
        s->clearFlag(cmStep::SF_CLASS_BUSY);
        s->_class_rec->maxjobs = c.maxjobs;
        QueryParms rec;
        rec.step_list.insert(s->id());
        rec.extra_flags = c.extra;
        exchange<QueryJobs>(rec, B, 31);
        EXPECT_EQ(s->testFlag(cmStep::SF_CLASS_BUSY), c.busy);
        EXPECT_EQ(s->_preempt_wait_list.size(), 0);
        EXPECT_EQ(s->_wait_list_mark, 1);
    }
    // The maximum belongs to the class record and not to this step, so it must be put back.
    s->_class_rec->maxjobs = saved_max;

    // A starting step waits for the steps it preempts: the query lists
    // them, and the messages they replaced go.
    cmStep *first = admitted(Step::RUNNING), *second = admitted(Step::RUNNING);
    PreemptPendingCMStepContainer a, b;
    a.step = first;
    b.step = second;
    StartingCMStepContainer starting;
    starting.step = s;
    starting.directDeps = {&a, &b};
    JobStartPreemptCollection *coll = JobStartPreemptCollection::theInstance();
    // The list takes pointers to objects on this test's stack, so the entry must be gone before
    // the test returns.
    coll->startingList.push_back(&starting);
    // The loop above leaves the mark at 1; this puts the step back to where it stood before the
    // first query.
    s->_wait_list_mark = 0;
    s->_schedule_messages = "Not enough resources\n";
    QueryParms rec;
    rec.step_list.insert(s->id());
    exchange<QueryJobs>(rec, B, 31);
    // Removed before the ASSERT below, because a failing ASSERT returns from the test at once and
    // would leave a pointer to a dead stack object in the collection.
    coll->startingList.pop_back();
    ASSERT_EQ(s->_preempt_wait_list.size(), 2);
    // The list follows the sequence of directDeps: first a's step, then b's.
    EXPECT_EQ(s->_preempt_wait_list[0], first->id());
    EXPECT_EQ(s->_preempt_wait_list[1], second->id());
    EXPECT_EQ(s->_schedule_messages.length(), 0);
}

// RunScheduler: an administrator is told the cycles run on a timer (the
// fixture's maximum delay is 30), anyone else is refused, and a request
// without an authenticated requester gets no answer at all.
TEST_F(UserCommands, RunSchedulerAnswersByTheRequestersIdentity) {
    CmdParms rec(CmdParms::CMD_FROM_COMMAND);
    EXPECT_EQ(run<RunSchedulerInboundTransaction>(rec, ADMIN), -4);
    EXPECT_EQ(run<RunSchedulerInboundTransaction>(rec, B), -7);
    // Compares the raw bytes, since run() would turn silence into -9 and hide whether something
    // undecodable had been written.
    EXPECT_EQ(exchange<RunSchedulerInboundTransaction>(rec, NOBODY), "") << "an answer was written";
}

// A suspension by an administrator: under BACKFILL the step is among the
// steps being preempted until its preemption is reported, so the pass
// leaves what it holds alone; the default scheduler keeps no such list.
TEST_F(UserCommands, ASuspendedStepIsPreemptPendingUnderBackfillOnly) {
    cm &p = P();
    Scheduler *saved = p._scheduler;
    JobStartPreemptCollection *coll = JobStartPreemptCollection::theInstance();
    {
        HoldandDefer other;
        p._scheduler = &other;
        cmStep *s = admitted(Step::RUNNING);
        EXPECT_EQ(preempt(s, CvPreemptParms::PREEMPT, CvPreemptParms::SUSPEND, ADMIN), 0);
        EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
        // The finder returns an iterator, and end() means the step is not in the set.
        EXPECT_TRUE(coll->findPreemptPendingStep(s) == coll->preemptPendingSet.end());
        drop_orders();
    }
    Hard hard;
    // From here on the pass is the backfill one. The scheduler is a local object, so the saved
    // pointer has to be put back before the test ends.
    p._scheduler = &hard;
    for (int type : {CvPreemptParms::PREEMPT, CvPreemptParms::PREEMPT_SYSTEM}) {
        SCOPED_TRACE(type);
        cmStep *s = admitted(Step::RUNNING);
        EXPECT_EQ(preempt(s, type, CvPreemptParms::SUSPEND, ADMIN), 0);
        EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
        ASSERT_TRUE(coll->findPreemptPendingStep(s) != coll->preemptPendingSet.end());
        // The report of its preemption lets it go.
        s->changeState(Step::PREEMPTED);
        coll->preemptSuccessEventHandler(s);
        EXPECT_TRUE(coll->findPreemptPendingStep(s) == coll->preemptPendingSet.end());
        drop_orders();
    }
    // A vacate is no suspension: nothing waits for a preemption report.
    cmStep *v = admitted(Step::RUNNING);
    EXPECT_EQ(preempt(v, CvPreemptParms::PREEMPT, CvPreemptParms::VACATE, ADMIN), 0);
    EXPECT_TRUE(coll->findPreemptPendingStep(v) == coll->preemptPendingSet.end());
    p._scheduler = saved;
}

// Binding steps to a reservation (BACKFILL only): the reservation's and
// the steps' permissions, the reservation's state, the bind mode, and the
// JobBind order the daemon receives.
TEST_F(UserCommands, BindingToAReservation) {
    cm &p = P();
    Scheduler *saved = p._scheduler;
    p._scheduler = new Hard();
    cmStep *s = admitted(Step::IDLE);
    {
        // Under any other scheduler the request is refused as a whole.
        HoldandDefer other;
        p._scheduler = &other;
        CvBindParms any;
        // No such reservation exists, which under the backfill scheduler would give -17. The -14
        // therefore shows that the scheduler is checked before the id is looked up.
        any.reservation_id = string("r.1.r");
        any.step_list.insert(s->id());
        EXPECT_EQ(run<JobBindInboundTransaction>(any, A), -14);
    }
    Hard hard;
    p._scheduler = &hard;
    std::vector<cmReservation *> made;
    // Makes a reservation and enters it in the global path. A current of 0 or more makes it
    // recurring, with an occurrence named after it: "bh.5.r" with 5 gets the current occurrence
    // "bh.5.r.5". The reference taken under "test" is the one released at the end.
    auto reservation = [&](const char *id, const std::string &owner, int state, int flags, int current = -1) {
        cmReservation *r = new cmReservation(string(id));
        r->get_ref("test");
        r->_owner = string(owner.c_str());
        r->_state = state;
        r->_flags = flags;
        if (current >= 0) {
            r->_recurring = true;
            cmReservation *occ =
                new cmReservation(string((std::string(id) + "." + std::to_string(current)).c_str()));
            occ->get_ref("test");
            occ->_occurrence_id = current;
            r->_current_occurrence = occ;
        }
        EXPECT_EQ(p.global_reservation_path.enqueue(r, &r->_id), 1);
        made.push_back(r);
    };
    // Each of the five differs in one point: 1 is plain, 2 is active and binds firmly by default,
    // 3 is cancelled, 4 belongs to B and 5 recurs with occurrence 5 as the current one.
    reservation("bh.1.r", user, cmReservation::WAITING, 0);
    reservation("bh.2.r", user, cmReservation::ACTIVE, cmReservation::FLAG_FIRM_DEFAULT);
    reservation("bh.3.r", user, cmReservation::CANCEL, 0);
    reservation("bh.4.r", std::to_string(B), cmReservation::WAITING, 0);
    reservation("bh.5.r", user, cmReservation::WAITING, 0, 5);

    auto bind = [&](const char *id, Who who, int mode = 0, int unbind = 0) {
        CvBindParms rec;
        rec.reservation_id = string(id);
        rec.bind_mode = mode;
        rec.unbind = unbind;
        rec.step_list.insert(s->id());
        return run<JobBindInboundTransaction>(rec, who);
    };
    // What the daemon was told: the reservation id and the binding.
    auto told = [&](std::string &id, int &mode) {
        if (g_orders.size() != 1) return false;
        ExchangeStream st(Bytes().i(1).str());
        g_orders[0]->executeCommand(&st);
        CvMemStream in(st.sent.data(), st.sent.size());
        string step, res;
        int m = -1;
        bool ok =
            g_orders[0]->code() == 126 && in.route(step) && in.route(res) && in.route(m) && step == s->id();
        id = res.chars();
        mode = m;
        drop_orders();
        return ok;
    };
    // The cases share one step and run in sequence, each starting from the binding the last one
    // left, so they cannot be reordered freely. "The same bind again" sends no order only because
    // the case before it has bound the step, and B's unbind needs the step to be bound still.
    const struct {
        const char *what;
        const char *id;
        Who who;
        // Mode 0 leaves the choice to the reservation: bh.1.r gives 8, while bh.2.r with
        // FLAG_FIRM_DEFAULT gives 4. The last case asks for 4 itself on a reservation without that
        // flag.
        int mode, unbind;
        int reply;
        // Null and "" differ: null expects no order and an unchanged step, "" expects an order
        // that clears the reservation.
        const char *bound;  // the step's reservation afterwards; null: no order
        int binding;
    } cases[] = {
        {"no id", "", A, 0, 0, -17, nullptr, 0},
        {"no such reservation", "bh.99.r", A, 0, 0, -17, nullptr, 0},
        {"a cancelled one", "bh.3.r", A, 0, 0, -21, nullptr, 0},
        {"another user's reservation", "bh.4.r", A, 0, 0, -19, nullptr, 0},
        {"a passed occurrence", "bh.5.r.3", A, 0, 0, -17, nullptr, 0},
        {"an occurrence of a one-time reservation", "bh.1.r.2", A, 0, 0, -17, nullptr, 0},
        {"B's step request on A's reservation", "bh.1.r", B, 0, 0, -19, nullptr, 0},
        {"the owner binds, soft by default", "bh.1.r", A, 0, 0, 0, "bh.1.r", 8},
        {"the same bind again", "bh.1.r", A, 8, 0, 0, nullptr, 0},
        {"firm by the reservation's default", "bh.2.r", A, 0, 0, 0, "bh.2.r", 4},
        {"B's unbind of A's step", "", B, 0, 1, -19, nullptr, 0},
        // Unbinding clears the reservation; the binding method stays.
        {"the owner unbinds", "", A, 0, 1, 0, "", 4},
        {"an unbound step's unbind", "", A, 0, 1, 0, nullptr, 0},
        {"an administrator binds it to B's reservation", "bh.4.r", ADMIN, 4, 0, 0, "bh.4.r", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Copied into a string of its own, so that it still holds the old id after the request has
        // changed the step.
        const std::string before = s->_reservation_id.chars();
        EXPECT_EQ(bind(c.id, c.who, c.mode, c.unbind), c.reply);
        if (!c.bound) {
            EXPECT_TRUE(g_orders.empty());
            EXPECT_EQ(std::string(s->_reservation_id.chars()), before);
            drop_orders();
            continue;
        }
        std::string id;
        int mode = -1;
        ASSERT_TRUE(told(id, mode));
        EXPECT_EQ(id, c.bound);
        EXPECT_EQ(mode, c.binding);
        EXPECT_EQ(std::string(s->_reservation_id.chars()), c.bound);
        EXPECT_EQ(s->_reservation_binding, c.binding);
    }
    // The last case leaves the step bound to bh.4.r. It is unbound while the backfill scheduler is
    // still in place, since any other would refuse the request, and before the reservations are
    // taken away.
    EXPECT_EQ(bind("", ADMIN, 0, 1), 0);
    p._scheduler = saved;
    for (cmReservation *r : made) {
        // Taken out of the path before the reference is released, because the key passed is the
        // reservation's own _id and must still be valid.
        p.global_reservation_path.dequeue(&r->_id);
        r->rel_ref("test");
    }
}

// The cluster query: the local cluster's record with QUERY_ALL, nothing
// without; the ending integer in both.
TEST_F(UserCommands, ClusterQuerySendsTheLocalClusterRecord) {
    const struct {
        int flags;
        Who who;
        bool record;
        int ending;
    } cases[] = {
        {QueryParms::QUERY_ALL, B, true, 0}, {QueryParms::QUERY_ALL, ADMIN, true, 1}, {0, B, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        QueryParms rec;
        rec.query_flags = c.flags;
        std::string reply = exchange<QueryClusters>(rec, c.who, 18);
        CvMemStream in(reply.data(), reply.size());
        in.decode();
        // An ending of -1 means that no closing integer came. It is expected even where no record
        // is sent, so an empty answer would fail the last case.
        int records = 0, ending = -1;
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(in, e) || !e) break;
            if (e->type() == CV_INTEGER) {
                ending = e->to_int();
                e->deallocate();
                break;
            }
            CvClusterRecord *r = dynamic_cast<CvClusterRecord *>(e);
            // Nothing but cluster records may come before the integer; any other element ends the
            // test here.
            ASSERT_NE(r, nullptr);
            ++records;
            CvCluster *cl = CvConfigTree::cluster();
            ASSERT_NE(cl, nullptr);
            EXPECT_EQ(r->scheduler_type, cl->scheduler_type());
            EXPECT_EQ(static_cast<size_t>(r->administrators.size()), cl->administrators().size());
            delete e;
        }
        EXPECT_EQ(records, c.record ? 1 : 0);
        EXPECT_EQ(ending, c.ending);
    }
}

// The cluster record's wire form keeps its floating resources.
TEST(ClusterRecord, FloatingResourcesTravel) {
    CvClusterRecord out;
    out.name = string("clu");
    out.scheduler_type = 1;
    out.schedule_by_resources.insert(string("lic"));
    // Total and available differ in this resource (10 and 4), so a wire form that swapped or
    // repeated one of them would be noticed below.
    out.resources.push_back(new CvFloatingResource(string("lic"), 10, 4));
    out.resources.push_back(new CvFloatingResource(string("tape"), 2, 2));
    CvMemStream st;
    st.encode();
    ASSERT_TRUE(out.route(st));
    // A second stream is opened on the bytes, and route_decode() builds a new object from them.
    // The cast then shows that the record's type, and not just its fields, survived the journey.
    CvMemStream in(st.data(), st.size());
    in.decode();
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    CvClusterRecord *back = dynamic_cast<CvClusterRecord *>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name.chars(), "clu");
    EXPECT_EQ(back->scheduler_type, 1);
    ASSERT_EQ(back->schedule_by_resources.size(), 1);
    ASSERT_EQ(back->resources.size(), 2u);
    EXPECT_STREQ(back->resources[1]->name.chars(), "tape");
    EXPECT_EQ(back->resources[0]->total, 10);
    EXPECT_EQ(back->resources[0]->available, 4);
    delete e;
}

}  // namespace
