// The order in which preemptive scheduling tries to push holders aside.
//
// JobSortHeuristic looks at what keeps the preemptor from starting (the
// running-step and task limits of its user and group, its job queue
// daemon machine's scheduled steps, floating resources), builds one
// sorter per such constraint plus the preempt-rule and node-count sorters,
// and merges their orders: at each pick a sorter drawn at random gives its
// best candidate not yet taken.
//
// Each sorter orders every candidate by how well preempting it relieves
// its constraint (greater_than_heuristic: a weight that covers the need
// beats one that does not; among covering weights the smaller wins, among
// the others the larger), ties broken by greater_than_heuristic_2 (fewer
// preemptions, then an earlier last preemption, then the smaller id). Every
// comparison is a strict weak ordering, so the standard sort is safe.
//
// The merge's random numbers come from one generator of the scheduler,
// seeded once from the clock (seed() sets it, for tests).
//
// Negotiator thread, inside one preemption attempt.
#ifndef CM_SCHED_STEPSORTER_H
#define CM_SCHED_STEPSORTER_H

#include <cstdint>
#include <random>
#include <vector>

#include "cm/sched/ResourceAllocation.h"
#include "cvapi/base/cvstring.h"

class cmStep;

// Whether weight a is better than weight b for a need of req.
bool greater_than_heuristic(int req, int a, int b);
bool greater_than_heuristic(uint64_t req, uint64_t a, uint64_t b);
// The tie-break between two candidate steps: true when a goes first.
bool greater_than_heuristic_2(cmStep *a, cmStep *b);

// A candidate's task count: the sum over its nodes of the maximum
// instance count times the node's initiator count (0 without a step).
int step_task_count(cmStep *s);

class StepSorter {
  public:
    StepSorter(cmStep *preemptor, const std::vector<StepPosition *> &positions)
        : step(preemptor), positions(positions) {}
    virtual ~StepSorter() {}
    virtual void sort() = 0;
    virtual int size() { return static_cast<int>(positions.size()); }
    virtual std::vector<StepPosition *>::iterator begin() { return positions.begin(); }
    virtual std::vector<StepPosition *>::iterator end() { return positions.end(); }
    virtual void analyze() {}
    virtual string sorterName() { return string("StepSorter"); }

    cmStep *step;                           // the preemptor
    std::vector<StepPosition *> positions;  // shared, reordered by sort()
};

template <class S>
struct binary_function_wrapper {
    explicit binary_function_wrapper(S *s) : sorter(s) {}
    bool operator()(StepPosition *a, StepPosition *b) const { return (*sorter)(a, b); }
    S *sorter;
};

class StepSorterImpl : public StepSorter {
  public:
    // With `taskWeights`, each candidate's weight is its task count.
    StepSorterImpl(cmStep *preemptor, const std::vector<StepPosition *> &positions, int req,
                   bool taskWeights);
    virtual bool operator()(StepPosition *a, StepPosition *b) = 0;
    virtual string getWeightString(StepPosition *p);
    void sort() override;
    // Every weight, then every ordered triple that breaks transitivity.
    void analyze() override;
    string sorterName() override;

    int weight(StepPosition *p) const { return weights[static_cast<size_t>(p->position)]; }

    int req;
    std::vector<int> weights;  // by position
};

class Global_initiators_Sorter : public StepSorterImpl {
  public:
    Global_initiators_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions, int req,
                             bool taskWeights)
        : StepSorterImpl(preemptor, positions, req, taskWeights) {}
    bool operator()(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

// A 0/1 property of each candidate as its weight, need 1.
class Global_partition_Sorter : public Global_initiators_Sorter {
  public:
    Global_partition_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions)
        : Global_initiators_Sorter(preemptor, positions, 1, false) {}
    using Global_initiators_Sorter::operator();
    virtual bool operator()(StepPosition *p) = 0;
    void sort() override;
    string getWeightString(StepPosition *p) override;
    string sorterName() override;
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition *p) override;
    string sorterName() override;
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition *p) override;
    string sorterName() override;
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition *p) override;
    string sorterName() override;
};

class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition *p) override;
    string sorterName() override;
};

// Candidates of the preemptor's user first (in the initiators order), then
// the others (in the same order).
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    UserRec_tasksRunning_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions, int excess)
        : Global_initiators_Sorter(preemptor, positions, excess, true) {}
    bool operator()(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    GroupRec_tasksRunning_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions, int excess)
        : Global_initiators_Sorter(preemptor, positions, excess, true) {}
    bool operator()(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

// Weights: the machines of each candidate's nodes.
class NumberNodes_Sorter : public Global_initiators_Sorter {
  public:
    NumberNodes_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions, int nodes);
    string sorterName() override;
};

class CvResource_floating_Sorter : public StepSorterImpl {
  public:
    // `need` is the preemptor's task count; each candidate's resource
    // weight is its per-task requirement of the resource times its tasks.
    CvResource_floating_Sorter(cmStep *preemptor, const std::vector<StepPosition *> &positions,
                               const string &resource, uint64_t shortfall, int need);
    bool operator()(StepPosition *a, StepPosition *b) override;
    string getWeightString(StepPosition *p) override;
    string sorterName() override;

    string resourceName;
    uint64_t shortfall;
    std::vector<uint64_t> resourceWeights;  // by position
};

class JobSortHeuristic {
  public:
    // Builds nothing for a null vector or fewer than 2 containers.
    JobSortHeuristic(cmStep *step, std::vector<ResourceUpdatingContainer *> *containers);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic &) = delete;
    JobSortHeuristic &operator=(const JobSortHeuristic &) = delete;

    // Reorders the containers (at least 2) by the random merge.
    void sort();

    // The merge's generator; seed() reseeds it.
    static std::mt19937 &generator();
    static void seed(unsigned value);

    cmStep *step;
    std::vector<StepPosition *> positions;  // owned
    std::vector<StepSorter *> sorters;      // owned
    std::vector<ResourceUpdatingContainer *> *containers;
};

#endif
