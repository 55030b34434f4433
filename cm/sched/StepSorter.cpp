// Preemption candidate ordering (StepSorter.h).
#include "cm/sched/StepSorter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"

namespace {

string int_text(long long v) {
    string s;
    s.sprintf("%lld", v);
    return s;
}

string uint_text(uint64_t v) {
    string s;
    s.sprintf("%llu", static_cast<unsigned long long>(v));
    return s;
}

// The rank of a weight for a need: covering weights first, smallest
// first; then the others, largest first.
template <class T>
bool better(T req, T a, T b) {
    // With a need of 10, weight 12 beats 15 (less is wasted), 12 beats 8 (8 does not cover), and 8
    // beats 5. Equal weights give false both ways, which std::sort requires and which lets the
    // callers fall through to their tie-break.
    if (a < req) return b < a;
    return b < req || a < b;
}

int machine_count(cmStep *s) {
    // A candidate without a step weighs 0. The sum counts usage entries, so a machine used by two
    // nodes counts twice.
    if (s == nullptr) return 0;
    int n = 0;
    UiLink<Node> *c = nullptr;
    for (Node *node = s->getFirstNode(c); node != nullptr; node = s->getNextNode(c))
        n += static_cast<int>(node->machineUsages().size());
    return n;
}

int node_instances(cmStep *s) {
    int n = 0;
    UiLink<Node> *c = nullptr;
    for (Node *node = s->getFirstNode(c); node != nullptr; node = s->getNextNode(c))
        n += node->maxInstances();
    return n;
}

// The per-task amount of a resource the step asks for (0: none).
uint64_t per_task_req(cmStep *s, const char *name) {
    if (s == nullptr) return 0;
    UiLink<Node> *nc = nullptr;
    for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        // The first nonzero amount found stands for the whole step. Amounts of later tasks are
        // neither added nor compared.
        for (Task *t = node->getFirstTask(tc); t != nullptr; t = node->getNextTask(tc))
            if (uint64_t v = t->resourceReq(name)) return v;
    }
    return 0;
}

// The division tests for overflow before multiplying, and a != 0 guards that division. For a = 2
// and b = 2^63, UINT64_MAX / 2 is 2^63 - 1, less than b, so the result is UINT64_MAX instead of a
// wrapped 0.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// The preemptor's task that stands for its floating requirements: the first
// whose type is not the master's, else the first task of the first node.
Task *floating_task(cmStep *s) {
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *node = s->getFirstNode(nc); node != nullptr; node = s->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = node->getFirstTask(tc); t != nullptr; t = node->getNextTask(tc)) {
            // Remembers the first task met, so nodes without tasks are passed over. The result is
            // null only when no node has a task, and the caller must check for that.
            if (first == nullptr) first = t;
            if (t->task_type() != Task::TASK_MASTER) return t;
        }
    }
    return first;
}

}  // namespace

bool greater_than_heuristic(int req, int a, int b) { return better(req, a, b); }
bool greater_than_heuristic(uint64_t req, uint64_t a, uint64_t b) { return better(req, a, b); }

bool greater_than_heuristic_2(cmStep *a, cmStep *b) {
    // Candidates that have a step go before those that have none. Two nulls, or the same step
    // twice, compare equal, so the order stays irreflexive and nothing below dereferences null.
    if (a == b || a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
    if (a->run()._preempt_count != b->run()._preempt_count)
        return a->run()._preempt_count < b->run()._preempt_count;
    if (a->run()._preempt_time != b->run()._preempt_time)
        return a->run()._preempt_time < b->run()._preempt_time;
    // Ids compare as text, not as numbers: an id ending in ".10" goes before the same id ending in
    // ".9".
    return strcmp(a->id().chars(), b->id().chars()) < 0;
}

// Gives both the preemptor's need and the candidates' weights, so the two are compared in the same
// unit. Nodes of 4 instances with 2 initiators and 1 instance with 3 give 4 * 2 + 1 * 3 = 11.
int step_task_count(cmStep *s) {
    if (s == nullptr) return 0;
    int n = 0;
    UiLink<Node> *c = nullptr;
    for (Node *node = s->getFirstNode(c); node != nullptr; node = s->getNextNode(c))
        n += node->maxInstances() * node->initiatorCount(0);
    return n;
}

// ---- StepSorterImpl -------------------------------------------------------------------

StepSorterImpl::StepSorterImpl(cmStep *preemptor, const std::vector<StepPosition *> &pos, int r,
                               bool taskWeights)
    : StepSorter(preemptor, pos), req(r), weights(pos.size(), 0) {
    // Weights are indexed by p->position, not by the place in the vector, so they stay valid while
    // sort() reorders positions. This needs the position numbers to run from 0 to pos.size() - 1.
    // Without taskWeights the weights stay 0 until a derived class fills them.
    if (taskWeights)
        for (StepPosition *p : positions)
            weights[static_cast<size_t>(p->position)] = step_task_count(p->step);
}

string StepSorterImpl::getWeightString(StepPosition *p) { return int_text(weight(p)); }

void StepSorterImpl::sort() {
    // std::sort copies its comparator, and this class is abstract, so the wrapper passes only a
    // pointer. The call through it is virtual and reaches the derived class's comparison.
    std::sort(positions.begin(), positions.end(), binary_function_wrapper<StepSorterImpl>(this));
}

void StepSorterImpl::analyze() {
    for (StepPosition *p : positions)
        dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 p->step != nullptr ? p->step->id().chars() : "", p->position, getWeightString(p).chars(),
                 p->step != nullptr ? p->step->run()._preempt_count : 0,
                 p->step != nullptr ? static_cast<int>(p->step->run()._preempt_time) : 0);
    // Tries all triples, so the cost is cubic: 100 candidates mean 1,000,000 rounds. For a
    // partition sorter the comparison reads the weights that sort() fills, so before sort() it
    // sees only zeros and tests nothing but the tie-break.
    for (StepPosition *p : positions)
        for (StepPosition *q : positions)
            for (StepPosition *r : positions)
                if ((*this)(p, q) && (*this)(q, r) && !(*this)(p, r))
                    dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", p->position,
                             q->position, r->position, p->position, r->position);
}

string StepSorterImpl::sorterName() { return string("StepSorterImpl req_inits=") + int_text(req); }

// ---- the initiators family ------------------------------------------------------------

bool Global_initiators_Sorter::operator()(StepPosition *a, StepPosition *b) {
    const int wa = weight(a), wb = weight(b);
    if (wa != wb) return greater_than_heuristic(req, wa, wb);
    return greater_than_heuristic_2(a->step, b->step);
}

string Global_initiators_Sorter::sorterName() {
    return string("Global_initiators_Sorter req_inits=") + int_text(req);
}

void Global_partition_Sorter::sort() {
    // The weights are filled here because the one-argument test is pure virtual and cannot be
    // called from the base constructor. With a need of 1, weight 1 covers and weight 0 does not,
    // so the candidates that pass the test come first.
    for (StepPosition *p : positions) weights[static_cast<size_t>(p->position)] = (*this)(p) ? 1 : 0;
    StepSorterImpl::sort();
}

// Runs the test anew instead of reading weights, so the text is right even before sort() has
// filled them.
string Global_partition_Sorter::getWeightString(StepPosition *p) { return int_text((*this)(p) ? 1 : 0); }

string Global_partition_Sorter::sorterName() {
    return string("Global_partition_Sorter req=") + int_text(req);
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition *p) {
    // Compares record pointers, not names. JobSortHeuristic adds this sorter only when the
    // preemptor has a user record, so two missing records are not taken for a match there.
    return p->step != nullptr && p->step->_user_rec == step->_user_rec;
}

string UserRec_stepsRunning_Sorter::sorterName() {
    return string("UserRec_stepsRunning_Sorter req=") + int_text(req);
}

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition *p) {
    return p->step != nullptr && p->step->_group_rec == step->_group_rec;
}

string GroupRec_stepsRunning_Sorter::sorterName() {
    return string("GroupRec_stepsRunning_Sorter req=") + int_text(req);
}

bool Machine_stepsScheduled_Sorter::operator()(StepPosition *p) {
    return p->step != nullptr && p->step->scheddMachine() == step->scheddMachine();
}

string Machine_stepsScheduled_Sorter::sorterName() {
    return string("Machine_stepsScheduled_Sorter req=") + int_text(req);
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition *p) {
    if (p->step == nullptr) return false;
    // kind starts at 1, so a candidate passes only if a nonzero rule comes back and kind has been
    // set to 0. If kind is left alone, the answer is false.
    int kind = 1;
    return step->getPreemptRuleForStep(p->step, kind) != 0 && kind == 0;
}

string ALL_ENOUGH_Sorter::sorterName() { return string("ALL_ENOUGH_Sorter req=") + int_text(req); }

namespace {

// Candidates with the preemptor's record first; within each part the
// initiators order. (A strict weak ordering: the part is compared first.)
template <class Own>
bool own_first(Global_initiators_Sorter *s, StepPosition *a, StepPosition *b, Own own) {
    // Ownership outranks weight: with an excess of 4, an own candidate of weight 1 goes before a
    // foreign one of weight 4, because the exceeded limit counts only the tasks of the preemptor's
    // own user or group.
    const bool oa = own(a), ob = own(b);
    if (oa != ob) return oa;
    // The qualified name turns off virtual dispatch. A plain (*s)(a, b) would call the derived
    // override, which calls own_first again without end.
    return s->Global_initiators_Sorter::operator()(a, b);
}

}  // namespace

bool UserRec_tasksRunning_Sorter::operator()(StepPosition *a, StepPosition *b) {
    return own_first(this, a, b, [this](StepPosition *p) {
        return p->step != nullptr && p->step->_user_rec == step->_user_rec;
    });
}

string UserRec_tasksRunning_Sorter::sorterName() {
    return string("UserRec_tasksRunning_Sorter req_inits=") + int_text(req);
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition *a, StepPosition *b) {
    return own_first(this, a, b, [this](StepPosition *p) {
        return p->step != nullptr && p->step->_group_rec == step->_group_rec;
    });
}

string GroupRec_tasksRunning_Sorter::sorterName() {
    return string("GroupRec_tasksRunning_Sorter req_inits=") + int_text(req);
}

NumberNodes_Sorter::NumberNodes_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &pos, int nodes)
    : Global_initiators_Sorter(preemptor, pos, nodes, false) {
    // The base was told not to fill task counts, so the weights are machine counts here, and req
    // is the number of node instances the preemptor wants.
    for (StepPosition *p : positions) weights[static_cast<size_t>(p->position)] = machine_count(p->step);
}

string NumberNodes_Sorter::sorterName() { return string("NumberNodes_Sorter req_nodes=") + int_text(req); }

// ---- floating resources ---------------------------------------------------------------

CvResource_floating_Sorter::CvResource_floating_Sorter(cmStep *preemptor,
                                                       const std::vector<StepPosition *> &pos,
                                                       const string &resource, uint64_t missing, int need)
    : StepSorterImpl(preemptor, pos, need, true),
      resourceName(resource),
      shortfall(missing),
      resourceWeights(pos.size(), 0) {
    for (StepPosition *p : positions) {
        const size_t i = static_cast<size_t>(p->position);
        // The base constructor has already put the task counts into weights. At 3 units per task,
        // 8 tasks weigh 24. The max with 0 keeps a negative count from turning into a huge
        // unsigned number.
        resourceWeights[i] =
            sat_mul(per_task_req(p->step, resourceName.chars()), uint64_t(std::max(weights[i], 0)));
    }
}

bool CvResource_floating_Sorter::operator()(StepPosition *a, StepPosition *b) {
    const uint64_t wa = resourceWeights[static_cast<size_t>(a->position)];
    const uint64_t wb = resourceWeights[static_cast<size_t>(b->position)];
    // The order is measured against the missing amount of the resource. The inherited req and
    // weights are in tasks and take no part in it.
    if (wa != wb) return greater_than_heuristic(shortfall, wa, wb);
    return greater_than_heuristic_2(a->step, b->step);
}

string CvResource_floating_Sorter::getWeightString(StepPosition *p) {
    return uint_text(resourceWeights[static_cast<size_t>(p->position)]);
}

string CvResource_floating_Sorter::sorterName() {
    return string("CvResource_floating_Sorter name=") + resourceName + " req=" + uint_text(shortfall);
}

// ---- the heuristic --------------------------------------------------------------------

std::mt19937 &JobSortHeuristic::generator() {
    // Built and seeded on the first call and then shared by all JobSortHeuristic objects. Drawing
    // from it takes no lock, so callers must stay on one thread.
    static std::mt19937 g(static_cast<unsigned>(time(nullptr)));
    return g;
}

// Going through generator() builds the engine first, so a later first use cannot replace this seed
// with the clock's.
void JobSortHeuristic::seed(unsigned value) { generator().seed(value); }

JobSortHeuristic::JobSortHeuristic(cmStep *s, std::vector<ResourceUpdatingContainer *> *c)
    : step(s), containers(c) {
    // On this early return positions and sorters stay empty, so the destructor has nothing to free
    // and sort() leaves the containers alone.
    if (c == nullptr || c->size() < 2 || s == nullptr) return;
    // 1.-2.
    for (size_t i = 0; i < c->size(); ++i)
        positions.push_back(new StepPosition((*c)[i], static_cast<int>(i)));
    dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", s->id().chars());

    // 3.
    if ((s->stepVars()->_flags & StepVars::SV_COSCHEDULE) != 0) {
        // With this single sorter the merge draws no random number, so the result is simply the
        // sorter's own order.
        sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
        return;
    }

    // 4.
    const int need = step_task_count(s);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", need);
    const size_t before = sorters.size();
    UserRec *u = s->_user_rec;
    GroupRec *g = s->_group_rec;
    cmMachine *schedd = s->scheddMachine();
    // A negative limit means that none is checked. The test is >= because the preemptor would add
    // one more step: with a limit of 5, 4 running steps leave room and 5 do not.
    if (u != nullptr && u->max_steps_running >= 0 && u->steps_running.getVirtual() >= u->max_steps_running) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(s, positions));
    }
    if (g != nullptr && g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(s, positions));
    }
    if (schedd != nullptr && schedd->max_steps_scheduled >= 0 &&
        schedd->steps_scheduled.getVirtual() >= schedd->max_steps_scheduled) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(s, positions));
    }
    if (u != nullptr && u->max_total_tasks >= 0) {
        // Computed in long long so that the sum cannot overflow an int. A need of 8 with 30 tasks
        // counted and a limit of 32 gives an excess of 6; an excess of 0 fits exactly and adds no
        // sorter.
        const long long excess =
            static_cast<long long>(need) + u->cur_total_tasks.getVirtual() - u->max_total_tasks;
        if (excess > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n",
                     static_cast<int>(excess));
            sorters.push_back(new UserRec_tasksRunning_Sorter(s, positions, static_cast<int>(excess)));
        }
    }
    if (g != nullptr && g->max_total_tasks >= 0) {
        const long long excess =
            static_cast<long long>(need) + g->cur_total_tasks.getVirtual() - g->max_total_tasks;
        if (excess > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n",
                     static_cast<int>(excess));
            sorters.push_back(new GroupRec_tasksRunning_Sorter(s, positions, static_cast<int>(excess)));
        }
    }
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    Task *t = floating_task(s);
    if (cl != nullptr && t != nullptr) {
        UiLink<CvResourceReq> *rc = nullptr;
        for (CvResourceReq *r = t->resourceReqs().next(rc); r != nullptr; r = t->resourceReqs().next(rc)) {
            CvResource *res = cl->getResource(r->name().chars());
            // A requirement whose name the cluster does not know is not a floating constraint and
            // gets no sorter.
            if (res == nullptr) continue;
            const uint64_t wanted = sat_mul(uint64_t(std::max(need, 0)), r->amount());
            const uint64_t used = res->used().getVirtual();
            // The amounts are unsigned, so when used exceeds total the subtraction would wrap; 0
            // is taken instead. For 8 tasks of 3 units, wanted is 24; with 30 of 40 used, 10 are
            // available and the shortfall is 14.
            const uint64_t available = res->total() > used ? res->total() - used : 0;
            if (available >= wanted) continue;
            dprintfx(D_FULLDEBUG,
                     "BF PR: JSH - too many CvResource(%s) used (need %lld, but %lld is available)\n",
                     r->name().chars(), static_cast<long long>(wanted), static_cast<long long>(available));
            sorters.push_back(
                new CvResource_floating_Sorter(s, positions, r->name(), wanted - available, need));
        }
    }
    if (sorters.size() == before) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
    // These two are added even when no limit is exceeded, so outside the coscheduled case the
    // merge has at least two orders to draw from.
    sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
    sorters.push_back(new NumberNodes_Sorter(s, positions, node_instances(s)));
}

JobSortHeuristic::~JobSortHeuristic() {
    // The positions are shared by all sorters, so they are freed once, here, and not by
    // StepSorter's destructor. The containers they point to belong to the caller and are left
    // alone.
    for (StepPosition *p : positions) delete p;
    for (StepSorter *s : sorters) delete s;
}

void JobSortHeuristic::sort() {
    // A size mismatch means the caller's vector changed after construction. Writing the result
    // back would then lose or misplace containers, so nothing is done.
    if (containers == nullptr || containers->size() < 2 || positions.size() != containers->size()) return;
    // 1.-2.
    dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions.size()), static_cast<int>(sorters.size()));
    // The merge moves finished sorters to the back, so it works on a copy and leaves the owned
    // list in its order.
    std::vector<StepSorter *> order(sorters);
    std::vector<std::vector<StepPosition *>::iterator> cursor;
    for (StepSorter *s : order) {
        dprintfx(D_NEGOTIATE, "BF PR: JSH - StepSorter = %s\n", s->sorterName().chars());
        s->sort();
        // Taken after s->sort(), so that it points at the sorter's best candidate. cursor[i] must
        // always belong to order[i].
        cursor.push_back(s->begin());
    }
    // 3.-4.
    std::vector<StepPosition *> result;
    size_t active = order.size();
    while (active > 0 && result.size() < positions.size()) {
        // Slots 0 to active - 1 hold the sorters still in play, and one of them is drawn.
        const size_t c = active > 1 ? generator()() % active : 0;
        StepSorter *s = order[c];
        while (cursor[c] != s->end() && (*cursor[c])->selected) ++cursor[c];
        if (cursor[c] == s->end()) {
            // The finished sorter is swapped behind the active range together with its cursor;
            // swapping only one of them would compare iterators of different vectors.
            std::swap(order[c], order[active - 1]);
            std::swap(cursor[c], cursor[active - 1]);
            --active;
            continue;
        }
        StepPosition *p = *cursor[c];
        result.push_back(p);
        // The mark sits on the shared StepPosition, so the other sorters skip this candidate. With
        // orders x,y,z and z,x,y and draws first, second, first, the result is x,z,y. The mark is
        // not reset, so a second sort() on this object picks nothing and changes nothing.
        p->selected = true;
        ++cursor[c];
    }
    // 5.
    for (StepPosition *p : positions)
        if (!p->selected) {
            // Each sorter lists all candidates, so some are left over only when there was no
            // sorter at all. They keep their original order, and the result still holds every
            // container once.
            p->selected = true;
            result.push_back(p);
        }
    // 6.
    for (size_t j = 0; j < result.size(); ++j) {
        (*containers)[j] = result[j]->container;
        dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", static_cast<int>(j),
                 (*containers)[j]->name().chars());
    }
}
