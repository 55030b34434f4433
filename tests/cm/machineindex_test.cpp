// Placement by node count passes over the machines whose starters cannot
// take a node (Hard::machine_index): a whole backfill pass over a varied
// cluster makes the same decisions with it as with every machine examined
// (the same steps started on the same machines in the same order, the same
// top dogs), and what a waiting step's messages say of its refusals still
// adds up: the machines told in one line per node are the ones the plain
// walk names one by one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Placement.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/TopDog.h"
#include "tests/support/cm_testutil.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/MachineQueue.h"

namespace {

// Each start moves its machines on the server path by their new load.
cm &P() { return cmtest::backfillNegotiator("cm-mindex", "MACHPRIO = 100 - (10 * LoadAvg)\n"); }

Hard &H() { return cmtest::backfillScheduler(P()); }

// What one pass decided for one step.
struct Decision {
    int state = 0;
    std::vector<int> machines;  // fixture positions, in the step's order
    bool top_dog = false;
    long top_dog_start = 0;
    std::string messages;
    bool operator==(const Decision &o) const {
        return state == o.state && machines == o.machines && top_dog == o.top_dog &&
               top_dog_start == o.top_dog_start;
    }
};

std::ostream &operator<<(std::ostream &out, const Decision &d) {
    out << "state " << d.state << " top dog " << d.top_dog << " at " << d.top_dog_start << " machines";
    for (int m : d.machines) out << " " << m;
    return out << "\n" << d.messages;
}

// The cluster: 40 machines of 1 to 8 starters, two classes of 0 to 4
// initiators each (0: the machine does not run the class); 60 idle steps
// of one or two nodes, fixed or ranged instance counts, 1 to 4 tasks per
// instance, either class, ten minutes to two hours. Fixed seed: each build
// is the same cluster under fresh names.
class Fixture {
  public:
    explicit Fixture(int tag) : tag(tag) {
        std::mt19937 rng(20261230);
        auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        static const int kStarters[] = {1, 2, 4, 8};
        for (int k = 0; k < 40; ++k) {
            cmMachine *m =
                cmtest::backfillMachine(P(), "mi" + std::to_string(tag) + "_" + std::to_string(k),
                                        kStarters[pick(0, 3)], 0, 1000000.0f - static_cast<float>(k));
            machines.push_back(m);
            initiators.push_back({pick(0, 4), pick(0, 4)});
        }
        for (int i = 0; i < 60; ++i) {
            // Ids of one width: the queue orders the steps alike in each build.
            cmJob *job = static_cast<cmJob *>(cm::allocJob());
            char id[32];
            snprintf(id, sizeof id, "x%d_%03d.job", tag, i);
            job->set_id(string(id));
            job->_owner = ("xuser" + std::to_string(tag)).c_str();
            job->_schedd_host = ("xschedd" + std::to_string(tag)).c_str();
            string key = job->id();
            EXPECT_EQ(P().global_jobpath.enqueue(job, &key), 1);
            const int cls = pick(0, 1);
            cmStep *s = cmtest::newStep(job, 0, cls == 0 ? 'x' : 'y', tag);
            s->stepVars()->_wall_clock_limit.set_hard(pick(600, 7200));
            const int nodes = pick(1, 2);
            for (int n = 0; n < nodes; ++n) {
                const int min = pick(1, 3);
                const int max = pick(0, 1) ? min : min + pick(1, 2);
                s->addNode(cmtest::simpleNode(min, max, pick(1, 4)));
            }
            s->_state = Step::IDLE;
            job->addStep(s);
            s->get_ref("test");
            {
                cmtest::UpdateQueuesLock hold(P());
                s->initialize();
            }
            steps.push_back(s);
            if (cmMachine *sm = s->scheddMachine()) cmtest::holdScheddOrders(sm);
            for (size_t k = 0; k < machines.size(); ++k) {
                CM_MACHINE_LOCK(machines[k]);
                machines[k]->get_runclass(s->_class_rec)->max = initiators[k][cls];
                CM_MACHINE_UNLOCK(machines[k]);
            }
            cmtest::admit_step(P(), s);
        }
    }
    ~Fixture() { cmtest::endBackfillCase(P(), steps, machines); }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // One backfill pass, the index on or off; what it decided per step, a
    // top dog's start in seconds after the pass's own now (two passes may
    // fall in different seconds).
    std::vector<Decision> pass(bool index) {
        const bool saved = Hard::machine_index;
        Hard::machine_index = index;
        long now = 0;
        {
            cmtest::ScopedLogCapture log(D_ALWAYS);
            H().do_dispatching();
            static const std::regex entered("Enter Hard::do_dispatching\\(\\)\\. NOW = (\\d+)\\.");
            std::smatch m;
            const std::string text = log->text();
            EXPECT_TRUE(std::regex_search(text, m, entered));
            if (!m.empty()) now = std::stol(m[1]);
        }
        Hard::machine_index = saved;
        std::map<cmStep *, long> dogs;
        SimpleVector<TopDog *> &td = P()._top_dogs;
        for (int i = 0; i < td.size(); ++i) dogs[td[i]->step] = td[i]->getStartTime();
        std::vector<Decision> out;
        for (cmStep *s : steps) {
            Decision d;
            d.state = s->state();
            UiLink<cmMachine> *c = nullptr;
            for (cmMachine *m = s->getFirstMachine(c); m != nullptr; m = s->getNextMachine(c))
                for (size_t k = 0; k < machines.size(); ++k)
                    if (machines[k] == m) d.machines.push_back(static_cast<int>(k));
            d.top_dog = dogs.count(s) != 0;
            d.top_dog_start = d.top_dog ? dogs[s] - now : 0;
            d.messages = s->_schedule_messages.chars();
            out.push_back(d);
        }
        return out;
    }

    const int tag;
    std::vector<cmMachine *> machines;
    std::vector<std::vector<int>> initiators;
    std::vector<cmStep *> steps;
};

// Per count of tasks needed, the machines the messages refuse for want of
// starters: one by one ("Machine ... MAX_STARTERS = ..., k is needed") and
// told together ("n machines cannot be used: MAX_STARTERS is reached, k is
// needed").
std::map<int, int> starter_refusals(const std::string &messages) {
    std::map<int, int> out;
    static const std::regex one(
        "Machine \\S+ cannot be used: MAX_STARTERS = \\d+, \\d+ is in use, \\d+ is "
        "reserved, (\\d+) is needed\n");
    static const std::regex many(
        "(\\d+) machines? cannot be used: MAX_STARTERS is reached, (\\d+) is needed\n");
    for (auto it = std::sregex_iterator(messages.begin(), messages.end(), one); it != std::sregex_iterator();
         ++it)
        out[std::stoi((*it)[1])] += 1;
    for (auto it = std::sregex_iterator(messages.begin(), messages.end(), many); it != std::sregex_iterator();
         ++it)
        out[std::stoi((*it)[2])] += std::stoi((*it)[1]);
    return out;
}

TEST(MachineIndex, ABackfillPassDecidesAsTheWalkOverEveryMachineAndItsRefusalsAddUp) {
    P();
    const int saved = P().MAX_TOP_DOGS;
    P().MAX_TOP_DOGS = 3;  // top dogs planned in later spaces too
    std::vector<Decision> plain, indexed;
    {
        Fixture f(cmtest::unique_number());
        plain = f.pass(false);
    }
    {
        Fixture f(cmtest::unique_number());
        indexed = f.pass(true);
    }
    P().MAX_TOP_DOGS = saved;
    ASSERT_EQ(plain.size(), indexed.size());
    int started = 0, dogs = 0, told = 0, waiting = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(indexed[i], plain[i]) << "step " << i << " plain:\n"
                                        << plain[i] << "indexed:\n"
                                        << indexed[i];
        started += !plain[i].machines.empty();
        dogs += plain[i].top_dog;
        if (plain[i].state != Step::IDLE) continue;
        ++waiting;
        // A waiting step still says why, and of as many machines.
        EXPECT_NE(indexed[i].messages.find("Not enough resources to start now.\n"), std::string::npos)
            << indexed[i].messages;
        EXPECT_EQ(starter_refusals(indexed[i].messages), starter_refusals(plain[i].messages))
            << "step " << i << " plain:\n"
            << plain[i].messages << "indexed:\n"
            << indexed[i].messages;
        told += indexed[i].messages.find("MAX_STARTERS is reached") != std::string::npos;
    }
    // The cluster exercises every kind of decision.
    EXPECT_GT(started, 5);
    EXPECT_GT(dogs, 0);
    EXPECT_GT(waiting, 10);
    EXPECT_GT(told, 5) << "machines were passed over";
}

}  // namespace
