// The negotiator's model of the Vel Quon machine: the machine (cmVqMachine)
// with its base partitions, quarters, node cards, I/O nodes, switches and
// wires, read from the control system (cvapi/vq/VqControl.h) by the
// machine-line manager (cmVqManager), which also keeps the control
// system's jobs, the drain file's marks and the machine's job counters.
//
// Ownership: the machine's lists (bps, switches, wires of VqMachine) own
// the components; a base partition owns its node cards (nodeCards), a
// node card its I/O nodes (ionodes), a switch its port connections. Every
// other table holds plain pointers.
//
// Locks: whoever loads, refreshes, wipes or reads a machine holds its
// `lock` for writing ("vq_machine.lock" for the scheduling model,
// "vq_query_machine.lock" for the query model); the components take none.
// The manager's `lock` ("vq_manager.lock") guards the job tables, its
// `jobCountLock` ("vq_job_count_lock") the two counters.
#ifndef CM_VQ_CMVQ_H
#define CM_VQ_CMVQ_H

#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/Hashtable.h"
#include "common/ResourceAmount.h"
#include "common/Vector.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/vq/VqControl.h"
#include "cvapi/vq/VqManager.h"

class cmReservation;
class cmStep;
class cmVqBP;
class cmVqMachine;
class cmVqNodeCard;
class cmVqPartition;
class cmVqSwitch;
class cmVqWire;
class cmVqWiring;
class cmVqPartitionManager;

// A text the control system gave (from malloc), released on every path.
struct VqText {
    char *p = nullptr;
    VqText() {}
    VqText(const VqText &) = delete;
    VqText &operator=(const VqText &) = delete;
    ~VqText() { free(p); }
    char **out() {
        free(p);
        p = nullptr;
        return &p;
    }
    const char *str() const { return p ? p : ""; }
};

// Set-up modes of a load: the scheduling model (shapes, wirings and wire
// indices built) and the query model (components only).
enum { VQ_SETUP_SCHEDULING = 1, VQ_SETUP_QUERY = 2 };

// A box of base partitions (x, y, z sides), as the shape tables hold it.
struct VqShape {
    int x = 0, y = 0, z = 0;
    VqShape() {}
    VqShape(int a, int b, int c) : x(a), y(b), z(c) {}
    bool operator==(const VqShape &o) const { return x == o.x && y == o.y && z == o.z; }
    int volume() const { return x * y * z; }
};

// Accounting (every component): the amounts count the partitions using
// the component (used connotation). The requirement is what the partition
// being accounted needs of it; the "ByRequirements" operations charge it
// (decrease) to, or give it back (increase) from, the virtual spaces of
// the current window or the real amount (and the spaces 0 .. the window's
// last). initializeVirtualResourcesFromVirtualSpace(i) makes space i a copy
// of space i-1 (of the real amount for 0). The base partition's and node
// card's members take the partition accounted; a null partition there
// walks every node card (I/O node) of the component, which changes only
// those whose requirement is positive.
class cmVqIONode : public VqIONode {
  public:
    int initResources(cmVqNodeCard *card, rm_ionode *record);
    int updateResources(rm_ionode *record);
    void cleanPartitionData();
    // Whether the I/O node can take the step in the current window (0) or
    // not (1, its reason recorded); cmVqTests.cpp.
    int test_schedule_with_requirements(bool have_this_resource, cmStep *step, int mode, bool ignoreState);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int &space);

    string displayName;  // <bp>-<node card>-<I/O node>
    string nodeCardId;
    ResourceAmount<int> exclusiveUse;
    ResourceAmount<int> reservedUse;
    bool reservationIncluded = false;
};

class cmVqQuarter {
  public:
    void addNodeCard(cmVqNodeCard *card) { nodeCards.push_back(card); }
    void cleanPartitionData();

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int &space);

    ResourceAmount<int> smallPartitionUse;
    ResourceAmount<int> reservedUse;
    std::vector<cmVqNodeCard *> nodeCards;  // not owned
};

class cmVqNodeCard : public VqNodeCard {
  public:
    // Whether the card can take the step for partition p in the current
    // window (0) or not (1, its reason recorded); cmVqTests.cpp.
    int test_schedule_with_requirements(cmVqPartition *p, bool have_this_resource, cmStep *step, int mode,
                                        bool ignoreState);
    int initResources(cmVqBP *bp, rm_nodecard *record);
    int updateResources(rm_nodecard *record);
    void cleanPartitionData();

    // A partition under 32 c-nodes counts on its I/O nodes, a larger one
    // on the card's exclusiveUse; every one on stepsRunning.
    void initializeRequirementsOnResources(cmVqPartition *p = nullptr);
    void increaseRequirementsOnResources(cmVqPartition *p);
    void decreaseRequirementsOnResources(cmVqPartition *p);
    void decreaseVirtualResourcesByRequirements(cmVqPartition *p);
    void increaseVirtualResourcesByRequirements(cmVqPartition *p);
    void decreaseRealResourcesByRequirements(cmVqPartition *p);
    void increaseRealResourcesByRequirements(cmVqPartition *p);
    void initializeVirtualResourcesFromVirtualSpace(const int &space);
    // Marks the card and its I/O nodes as in the reservation scheduled (false
    // also clears reservationPartlyIncluded).
    void reservationInclude(bool included);

    string displayName;  // <bp>-<node card>
    string bpId;
    int ionodeCount = 0;
    ResourceAmount<int> exclusiveUse;  // "ex"
    ResourceAmount<int> stepsRunning;  // "ru"
    ResourceAmount<int> reservedExclusive;
    ResourceAmount<int> reservedShared;
    bool reservationIncluded = false;
    bool reservationPartlyIncluded = false;
    int reuseWeight = 0;
    cmVqQuarter *parentQuarter = nullptr;
    std::vector<cmVqIONode *> ionodeVector;  // load order, not owned
};

class cmVqBP : public VqBP {
  public:
    // Whether the base partition can take the step for partition p in the
    // current window (0) or not (1, its reason recorded); cmVqTests.cpp.
    int test_schedule_with_requirements(cmVqPartition *p, bool have_this_resource, cmStep *step, int mode,
                                        bool ignoreState);
    int initResources(rm_BP *record);
    int updateResources(rm_BP *record, int mode);
    void cleanPartitionData();

    // A partition of whole base partitions counts on exclusiveUse, a small
    // one on its node cards and quarters; every one on stepsRunning.
    void initializeRequirementsOnResources(cmVqPartition *p = nullptr);
    void increaseRequirementsOnResources(cmVqPartition *p);
    void decreaseRequirementsOnResources(cmVqPartition *p);
    void decreaseVirtualResourcesByRequirements(cmVqPartition *p);
    void increaseVirtualResourcesByRequirements(cmVqPartition *p);
    void decreaseRealResourcesByRequirements(cmVqPartition *p);
    void increaseRealResourcesByRequirements(cmVqPartition *p);
    void initializeVirtualResourcesFromVirtualSpace(const int &space);
    void reservationInclude(bool included);
    void initializeReservationIncludeResources();
    cmVqSwitch *getSwitch(vq_switch_dimension_t dim) const;
    cmVqWire *toSwitchWire(vq_switch_dimension_t dim) const;
    cmVqWire *fromSwitchWire(vq_switch_dimension_t dim) const;
    // The c-node count of one base partition is the machine's; the
    // smallest partition its I/O nodes allow (c-nodes).
    static int minPartitionSizeFor(int ionodes);

    Size3D position;  // place in topology order (x, y, z)
    int minPartitionSize = 512;
    ResourceAmount<int> exclusiveUse;  // "ex"
    ResourceAmount<int> stepsRunning;  // "ru"
    ResourceAmount<int> reservedExclusive;
    ResourceAmount<int> reservedShared;
    bool reservationIncluded = false;
    bool reservationPartlyIncluded = false;
    bool onDrainList = false;
    std::vector<cmVqSwitch *> switches;  // not owned
    std::vector<cmVqWire *> wiresFromBP;
    std::vector<cmVqWire *> wiresToBP;
    cmVqQuarter quarters[4];
    int reuseWeight = 0;
    Hashtable<string, cmVqNodeCard *> nodeCardByName{19, 0.75f};
};

class cmVqSwitch : public VqSwitch {
  public:
    int initResources(rm_switch *record);
    int updateResources(rm_switch *record);
    void cleanPartitionData();

    cmVqBP *bp = nullptr;
    std::vector<cmVqWire *> outWires;  // not owned
    std::vector<cmVqWire *> inWires;
};

class cmVqWire : public VqWire {
  public:
    int initResources(rm_wire *record);
    int updateResources(rm_wire *record);
    void cleanPartitionData();

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int &space);
    bool isFromBP() const { return fromEnd && fromEnd->sub_type() == CV_VQ_BP; }
    bool isToBP() const { return toEnd && toEnd->sub_type() == CV_VQ_BP; }
    // The dimension of the switch at one end; 3 (logged) when neither end is one.
    vq_switch_dimension_t vqDimension() const;
    // The base partition the wire starts from (the from-end, or its switch's).
    cmVqBP *fromBP() const;
    bool operator<(const cmVqWire &other) const;
    // Whether the wire (and its switches) can take the step: the test of
    // an existing partition's wire, and the check of a candidate wiring's
    // (cmVqTests.cpp). 0 yes, 1 no with its reason recorded.
    int test_schedule_with_requirements(bool have_this_resource, cmStep *step, int mode, bool ignoreState);
    int check_solution(cmStep *step, int mode);

    Context *fromEnd = nullptr;  // a cmVqSwitch or a cmVqBP
    Context *toEnd = nullptr;
    ResourceAmount<int> exclusiveUse;
    ResourceAmount<int> reservedUse;
    bool reservationIncluded = false;
    int lineIndex = 0;
    int reuseWeight = 0;
};

// A partition of the machine bound to a machine model: the record of the
// control system (VqPartition) with the model's components it uses, its
// flags, its usage amount and its reuse data. Reference counted: the
// partition manager's table, the machine's charged list, a step and a
// placement each hold one reference; the last release deletes it. The
// components belong to the machine model.
class cmVqPartition : public VqPartition {
  public:
    explicit cmVqPartition(cmVqMachine *machine);
    ~cmVqPartition() override;

    // Fills the partition from a control-system record (the caller frees
    // it): 0, else the sum of the failures.
    int initResources(rm_partition *record);
    // Reads the partition named partitionId from the control system: 1
    // when it cannot be read, else initResources' result.
    int loadResources();
    // Rebuilds the partition from another record, every component resolved
    // in `machine`; false at the first one missing.
    bool initializeFromVqPartition(VqPartition *source);
    void wipeResources();

    // The usage amount: how often the partition is charged.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int &space);

    // Reuse: the distinct positive weights of the components (ascending)
    // with the partitions of weight 1 and 2 holding them.
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const string &id);
    // Copies reuseWeight onto the components.
    void update_reuse_weights();
    // Whether this partition is worse for reuse than `other`.
    bool compare_reuse_weight_vector(cmVqPartition *other);
    string reuse_weight_vector_string();
    // Appends the partitions holding a component of this one with a reuse
    // weight above 0 (no duplicates).
    void get_interfering_partitions(std::vector<string> &ids);

    // Life in the control system (cmVqPartitionLife.cpp). Each control-system
    // operation answers 0, or 1 after a "VQ: ERROR" line; the negotiator's
    // record changes only once the control system accepted the change.
    // A new id "CV" + yymmddHHMMSS + a two-digit counter (01 .. 99, 01 ..),
    // from malloc (the caller frees it).
    static char *generatePartitionID();
    static char *generatePartitionID(time_t when);
    static void resetPartitionIDCounter();
    // Presets a partition the scheduler is about to create.
    void setDefaultParameters();
    // Defines the partition for the step (owner the daemon's user; a
    // duplicate id is retried under a new one, nine times at most); the
    // partition manager of the machine registers it under the id it ends
    // with at once.
    int addPartition(cmStep *step);
    int createPartition();   // boots it (a refused boot removes the definition)
    int destroyPartition();  // frees it unless both sides show it free
    int removePartition();   // removes the definition
    bool userExists(const string &user);
    bool checkUser(const string &user);
    int setUser(const string &user);
    int addUser(const string &user);
    int ClearUsers();
    int setOwner(const string &owner);
    // The users of a step's list ("ALL" skipped; the owner when none is
    // left) become the partition's only users, and the owner its owner.
    int setUsersAndOwner(const Vector<string> &users, const string &owner);
    int setPartitionTypeForHTC(vq_partition_type_t type);
    int SetImageForHTC();
    // Whether a base partition of the partition is drained, or (with a
    // step) not allowed to the step's class.
    bool isOnDrain(cmStep *step);
    // The components of a new partition from one wiring per dimension, and
    // the switch setting that joins two consecutive wires.
    void setWiring(cmVqWiring &wx, cmVqWiring &wy, cmVqWiring &wz, bool extraSplitWires);
    void updateSwitches(cmVqWire *in, cmVqWire *out);
    // The components written into a new control-system record: 0 or 1.
    int addPartitionBPs(rm_partition *record);
    int addPartitionSwitches(rm_partition *record);

    cmStep *step = nullptr;  // not owned
    string controlSystemJob;
    cmVqMachine *machine;  // not owned; may be null
    std::vector<cmVqBP *> partitionBPs;
    std::vector<cmVqWire *> partitionWires;
    std::vector<cmVqNodeCard *> partitionNodeCards;
    std::vector<cmVqIONode *> partitionIONodes;
    bool componentsLoaded = false;
    bool existsInControlSystem = false;
    bool createdByScheduler = false;
    bool inService = true;
    bool interferesWithTopDog = false;
    int reuseWeight = 0;
    bool destroyed = false;
    ResourceAmount<int> usage;
    std::vector<int> reuseWeightVector;
    std::vector<string> weight1Partitions;
    std::vector<string> weight2Partitions;
    string componentText;

  private:
    // Empties the name lists and the component vectors.
    void clearComponents();
    int addPartUser(const string &user);
    int removePartUser(const string &user);
};

// The I/O node of a card named by its id or by "<card id>-<I/O node id>"
// (the form of a partition's I/O node list), or null; whether such a name
// can be the card's (the bare form fits every card).
cmVqIONode *vq_find_ionode(const cmVqNodeCard *card, const string &name);
bool vq_ionode_name_of_card(const cmVqNodeCard *card, const string &name);

// A bit per position of a dimension, or per line index of its wires.
typedef std::vector<bool> VqBits;

// One way of cabling a set of positions along one dimension, as a MESH (an
// open chain) or a TORUS (a closed loop), possibly through the switches of
// base partitions that are not members (cmVqWiring.cpp).
class cmVqWiring {
  public:
    cmVqWiring() {}
    ~cmVqWiring() {}
    // Names, line indices and mask bits of the wires (in path order) and
    // the member names (in visit order); bp_mask is left as it is.
    void setWires(std::vector<cmVqWire *> &wires, std::vector<cmVqBP *> bps);
    // "bp_mask: <bits> wire_mask: <bits>" and " <index>" per wire; with
    // names " : <n> BPs <names>: <m> wires <names>".
    string toString(bool withNames) const;
    int memberCount() const;

    VqBits bp_mask;
    VqBits wire_mask;
    std::vector<int> wireIndices;
    string bpNames;
    string wireNames;
};

// The mask functions of the wirings: bit i of value for i < n; whether the
// set bits form one run without wrapping (or are none or all); whether
// they form one run that wraps past the last position; where the wiring
// search starts (the run's start for a wrapping MESH, else the lowest set
// position, 0 when none).
VqBits int_to_bit_vector(int value, int n);
bool is_contiguous(const VqBits &mask);
bool is_contiguous_wrap(const VqBits &mask);
int getFirstBPinMask(vq_connection_t conn, const VqBits &mask);
int popcount(const VqBits &mask);

// The schedulability tests' helpers (cmVqTests.cpp): whether the step is
// bound to an advance reservation, and a refusal's reason recorded once
// among the scheduling reasons (and returned).
bool vqStepIsBound(const cmStep *step);
string vqAddReason(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The steps of cmVqMachine::findWiring: whether a path of cables from F's
// switch reaches every member (bps: the members in visit order), and the
// path expanded with the members' own wires to and from their switches.
bool findWiring_CheckSolution(const std::vector<cmVqWire *> &path, const VqBits &mask, cmVqBP *F,
                              vq_switch_dimension_t dim, vq_connection_t conn, std::vector<cmVqBP *> &bps);
void findWiring_PostProcess(const std::vector<cmVqWire *> &path, std::vector<cmVqWire *> &wires,
                            vq_switch_dimension_t dim, vq_connection_t conn, const VqBits &mask, cmVqBP *F);
bool findWiring_ContainsWire(const std::vector<cmVqWire *> &wires, const cmVqWire *wire);

class cmVqMachine : public VqMachine {
  public:
    cmVqMachine();
    ~cmVqMachine() override;

    // Building, refreshing and emptying the model from a control-system
    // snapshot: VqManager::return_codes.
    int initResources(rm_VQ *handle, int mode);
    int updateResources(rm_VQ *handle, int mode);
    void wipeResources();

    int allocDataStructures(int mode);
    int setupDataStructures(int mode);

    // Topology.
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(vq_switch_dimension_t dim);
    int computeBPOrderCycle(vq_switch_dimension_t dim, int n, cmVqSwitch **order, int depth);
    int computeBPOrderXOrder(vq_switch_dimension_t dim, int n, cmVqSwitch **order);
    int applyBPOrder(cmVqSwitch **order, vq_switch_dimension_t dim);
    static bool SWinSWs(cmVqSwitch *sw, cmVqSwitch **first, cmVqSwitch **last);
    int printBPOrders();
    void computeWireIndices();
    static void insertWireToWireIndex(std::vector<cmVqWire *> &line, cmVqWire *wire);

    // Shapes.
    void computeSizeToShapes();
    void addValidRotationsOf(const VqShape &shape, std::vector<VqShape> &out);
    void sortShapesByRotationPreference(std::vector<VqShape> &shapes);
    int rotationScore(const VqShape &s) const;

    // Wirings (cmVqWiring.cpp): the tables by connection type, dimension
    // and member count, the search for one mask, the derived X wirings of
    // fully connected loops, and the test of a triple for a step.
    // Whether partition p can run the step now or in the current window:
    // its state, then its components in order (cmVqTests.cpp). 0 yes, 1 no
    // with the reasons recorded. reuse: p is tested as a reusable
    // partition (none of its components is the step's own); ignoreState:
    // states that are not up are accepted (reservation placement).
    int test_schedule_with_requirements(cmStep *step, cmVqPartition *p, bool reuse, int mode,
                                        bool ignoreState);
    void computeSizeToWirings();
    int findWiring(vq_switch_dimension_t dim, vq_connection_t conn, VqBits &mask,
                   std::vector<cmVqWire *> &wires, std::vector<cmVqBP *> &bps);
    void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmVqWire *> loopWires,
                                                         std::vector<cmVqBP *> loopBPs);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmVqWire *> loopWires,
                                                          std::vector<cmVqBP *> loopBPs);
    void addNewWiring(vq_switch_dimension_t dim, vq_connection_t conn, cmVqWiring &w);
    int check_solution(cmVqWiring &wx, cmVqWiring &wy, cmVqWiring &wz, cmStep *step, int mode,
                       bool extraSplitWires);
    void wireOrderWithExtraSplitWires(cmVqWiring &wx, std::vector<int> &xs, std::vector<int> *out);
    void printWiring(vq_switch_dimension_t dim, vq_connection_t conn);
    void printWiring(vq_switch_dimension_t dim, vq_connection_t conn, int k);
    // Paths the wiring search of one mask queues at most (16 bytes each);
    // a mask that needs more is logged as having no solution.
    size_t maxQueuedPaths = 1000000;

    // Accounting by partition: the components of p (every component of the
    // model and every partition of the manager when p is null).
    int initializeRequirementsOnResources(cmVqPartition *p = nullptr);
    int increaseRequirementsOnResourcesBy(cmVqPartition *p);
    int decreaseRequirementsOnResourcesBy(cmVqPartition *p);
    int decreaseVirtualResourcesByRequirements(cmVqPartition *p = nullptr);
    int increaseVirtualResourcesByRequirements(cmVqPartition *p = nullptr);
    // The charged partitions become real for the step: their components
    // take their ids and states.
    int decreaseRealResourcesByRequirements(cmStep *step, cmVqPartition *p);
    int increaseRealResourcesByRequirements(cmVqPartition *p);
    int initializeVirtualResourcesFromVirtualSpace(const int &space);
    // A reserved partition's components by name (their reservation
    // amounts): 1 when r is null or a component is missing.
    int decreaseVirtualResourcesByReservedPartition(VqPartition *r);
    int decreaseRealResourcesByReservedPartition(VqPartition *r);
    int increaseRealResourcesByReservedPartition(VqPartition *r);
    int increaseVirtualResourcesByReservedPartition(VqPartition *r);
    int initializeReservationIncludeResources();
    // Marks the components of the reservation's partition: 1 on any error.
    int addReservationToIncludeResources(cmReservation *reservation);

    // The base partition at control-system location (x, y, z), or null.
    cmVqBP *bpAt(int x, int y, int z) const;
    int bpCount() const { return sizeInBPs.x() * sizeInBPs.y() * sizeInBPs.z(); }

    Semaphore lock;  // the model's lock (held for writing by its users)

    cmVqBP **BPs = nullptr;
    int *rmToCVloc = nullptr;
    std::vector<VqShape> *sizeToShapes = nullptr;  // X*Y*Z+1 lists
    std::vector<cmVqWiring *> *sizeToWirings[2][3] = {{nullptr, nullptr, nullptr},
                                                      {nullptr, nullptr, nullptr}};
    std::vector<cmVqWire *> **wireIndexToWire_X = nullptr;  // [Y][Z]
    std::vector<cmVqWire *> **wireIndexToWire_Y = nullptr;  // [X][Z]
    std::vector<cmVqWire *> **wireIndexToWire_Z = nullptr;  // [X][Y]
    std::vector<cmVqPartition *> requirementPartitions;     // one reference each
    cmVqPartitionManager *partitionManager = nullptr;       // the manager bound to this model
    Hashtable<string, cmVqBP *> bpByName{19, 0.75f};
    Hashtable<string, cmVqSwitch *> switchByName{19, 0.75f};
    Hashtable<string, cmVqWire *> wireByName{19, 0.75f};

  private:
    void freeTables();
    void releaseRequirementPartitions();
    int reservedPartitionOp(VqPartition *r, const char *name, void (*apply)(ResourceAmount<int> &));
};

class cmVqManager : public VqManager {
  public:
    cmVqManager();
    ~cmVqManager() override {}

    int loadResources(cmVqMachine *machine, int mode);
    int initResources(rm_VQ *handle, cmVqMachine *machine, int mode);
    int updateResources(rm_VQ *handle, cmVqMachine *machine, int mode);
    int wipeResources(cmVqMachine *machine);
    int free_VQ(rm_VQ *handle);
    void cleanPartitionData(cmVqMachine *machine);
    void setupPartitionData(cmVqPartitionManager *partitionManager);
    // The control-system job holding the partition, or null.
    const string *partitionToJob(const string &partitionId);
    int loadJobs(const Vector<string> &jobIds, Vector<int> &dbJobIds, Vector<int> &states);
    int readBPDrainFile(cmVqMachine *machine);

    void incrementVqJobCounts(int state);
    void decrementVqJobCounts(int state);
    void getVqJobCounts(int *total, int *running);

    Semaphore lock;  // "vq_manager.lock"
    Hashtable<string, int> jobIdToDbJobId{19, 0.75f};
    Hashtable<string, string> partitionToJobId{19, 0.75f};
    int vqJobCount = 0;
    int vqRunningJobCount = 0;
    Semaphore jobCountLock;  // "vq_job_count_lock"
};

// The registry of the partitions that exist in the control system, by id
// (each entry holds one reference), bound to the scheduling model; the
// list of partitions being freed that may be reused; the reusable
// partitions and their charge to the virtual spaces; the periodic
// clean-up of the scheduler's partitions nobody holds.
//
// Locks: `lock` ("vq_part_manager.lock") guards the table and the list;
// the scheduling side takes the model's lock, then this one, and holds
// both while it calls the manager, whose operations take no lock except
// the clean-up (which takes this one for reading around each lookup).
class cmVqPartitionManager {
  public:
    explicit cmVqPartitionManager(cmVqMachine *machine = nullptr);
    virtual ~cmVqPartitionManager();

    cmVqPartition *findPartition(const string &id);
    // The registered partition, a new empty one registered when none.
    cmVqPartition *getPartition(const string &id);
    // 1 when an entry was removed, else 0.
    int removePartition(const string &id);
    // Registers p under its id (one reference), replacing another entry of
    // that id and dropping an entry of p under an older id.
    void registerPartition(cmVqPartition *p);
    // Rebuilds the table from the control system: 0, or 1 (table kept).
    int loadPartitions();
    // Loads the named partitions ("all": every one) into a record of the
    // query, resolved in `machine`: 0, or 1.
    int loadPartitions(VqMachine *record, const Vector<string> &names) const;
    void garbageCollector();

    bool isOnTerminatingAndAvailablePartitions(const string &id);
    void addTerminatingAndAvailablePartition(const string &id);
    void reinitTerminatingAndAvailablePartitions();

    // Whether the partition may be kept aside for reuse.
    static bool isReusable(const cmVqPartition *p);
    // Appends the reusable partitions to `out`, then puts the TORUS ones first.
    void getReusablePartitions(std::vector<cmVqPartition *> &out);
    void decreaseVirtualByReusablePartitions();
    void increaseVirtualByReusablePartitions();
    int setupPartitionData(cmVqManager *vqManager);
    void setReusablePartitionTopDogInterference(cmStep *topDog);

    Semaphore lock;  // "vq_part_manager.lock"
    // False after a negotiator start until the job queue daemons have
    // resent their steps: a booted partition of the scheduler may then
    // still be a running step's, so none is offered for reuse (nor freed
    // as reusable).
    bool stepsResent = true;
    cmVqMachine *machine;
    Hashtable<string, cmVqPartition *> partitionTable{19, 0.75f};
    std::vector<string> terminatingAndAvailablePartitions;

  private:
    void clearTable();
    void chargeReusable(bool charge);
};

bool isPartitionTORUS(const cmVqPartition *p);

// The partition a reservation of the window [begin, end) would hold on the
// machine, for a step or a number of c-nodes (0 or less: the existing
// reservation's own partition in the new window), placed in reservation
// mode, with one reference for the caller; null when none. `existing` is
// the reservation being changed; `who_can_reserve` is only logged
// (VqReservation.cpp).
cmVqPartition *selectVelQuonResourcesForReservation(cmStep *step, int begin, int end, cmReservation *existing,
                                                    int who_can_reserve);
cmVqPartition *selectVelQuonResourcesForReservation(int cnodes, int begin, int end, cmReservation *existing,
                                                    int who_can_reserve);
// The temporary step a reservation of c-nodes or of its own partition is
// placed with (job type 4, the duration as its wall-clock limits), and its end.
cmStep *allocateVelQuonReservationStep(string &name, int duration);
void destroyVelQuonReservationStep(cmStep *step);
// The reservation's record tells of the partition it holds (c-nodes,
// connection, shape, base partitions, name), as its queries show it.
void vqDescribeReservationPartition(cmReservation *r);

#endif
