// The records of a Vel Quon machine as the central manager answers the
// Vel Quon query (150): the machine with its base partitions (each with its
// node cards and their I/O nodes), its switches (each with its port
// connections), its wires and its partitions. Every record is a Context
// with a field table (wire form: WIRE_FORM.md, "Vel Quon records"); a
// record owns the records of its lists and deletes them with itself.
//
// A peer's answer is bounded: at most kMaxItems records in any one list
// (the decode of a longer list fails), and the lists of names a partition
// carries at most kMaxItems names.
//
// Items that belong to a partition carry its name and its state; an item
// is in a partition when the name is not empty and the state is not 0.
//
// enum_to_string gives the names of the state and kind codes (values
// outside a table give "NAV").
#ifndef CVAPI_MODEL_VELQUON_H
#define CVAPI_MODEL_VELQUON_H

#include <cstdint>
#include <vector>

#include "common/Hashtable.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Context.h"
#include "cvapi/vq/VqControl.h"

enum vq_bp_state_t { VQ_BP_UP = 0, VQ_BP_DOWN = 1, VQ_BP_MISSING = 2, VQ_BP_ERROR = 3 };
enum vq_node_card_state_t {
    VQ_NODE_CARD_UP = 0,
    VQ_NODE_CARD_DOWN = 1,
    VQ_NODE_CARD_MISSING = 2,
    VQ_NODE_CARD_ERROR = 3
};
enum vq_quarter_t { VQ_Q1 = 0, VQ_Q2 = 1, VQ_Q3 = 2, VQ_Q4 = 3, VQ_QNONE = 4 };
enum vq_partition_type_t {
    VQ_PARTITION_HPC = 0,
    VQ_PARTITION_HTC_SMP = 1,
    VQ_PARTITION_HTC_DUAL = 2,
    VQ_PARTITION_HTC_VN = 3,
    VQ_PARTITION_HTC_LINUX_SMP = 4
};
enum vq_partition_state_t {
    VQ_PARTITION_FREE = 0,
    VQ_PARTITION_CONFIGURING = 1,
    VQ_PARTITION_READY = 2,
    VQ_PARTITION_BUSY = 3,
    VQ_PARTITION_DEALLOCATING = 4,
    VQ_PARTITION_ERROR = 5,
    VQ_PARTITION_NAV = 6
};
// 2 is no connection the control system knows; PREFER_TORUS is asked by
// steps only (a torus tried first, then a mesh).
enum vq_connection_t { VQ_MESH = 0, VQ_TORUS = 1, VQ_NAV_CONNECTION = 2, VQ_PREFER_TORUS = 3 };
enum vq_node_mode_t { VQ_COPROCESSOR = 0, VQ_VIRTUAL_NODE = 1 };
// The states of a control-system job (as rm_job_state).
enum vq_job_state_t {
    VQ_JOB_IDLE = 0,
    VQ_JOB_STARTING,
    VQ_JOB_RUNNING,
    VQ_JOB_TERMINATED,
    VQ_JOB_KILLED,
    VQ_JOB_ERROR,
    VQ_JOB_DYING,
    VQ_JOB_NAV
};
enum vq_switch_state_t { VQ_SWITCH_UP = 0, VQ_SWITCH_DOWN = 1, VQ_SWITCH_MISSING = 2, VQ_SWITCH_ERROR = 3 };
enum vq_switch_dimension_t { VQ_DIM_X = 0, VQ_DIM_Y = 1, VQ_DIM_Z = 2 };
enum vq_port_t {
    VQ_PLUS_X = 0,
    VQ_MINUS_X,
    VQ_PLUS_Y,
    VQ_MINUS_Y,
    VQ_PLUS_Z,
    VQ_MINUS_Z,
    VQ_S0,
    VQ_S1,
    VQ_S2,
    VQ_S3,
    VQ_S4,
    VQ_S5
};
enum vq_wire_state_t { VQ_WIRE_UP = 0, VQ_WIRE_DOWN = 1, VQ_WIRE_MISSING = 2, VQ_WIRE_ERROR = 3 };

const char *enum_to_string(vq_bp_state_t v);
const char *enum_to_string(vq_node_card_state_t v);
const char *enum_to_string(vq_quarter_t v);
const char *enum_to_string(vq_partition_type_t v);
const char *enum_to_string(vq_partition_state_t v);
const char *enum_to_string(vq_connection_t v);
const char *enum_to_string(vq_node_mode_t v);
const char *enum_to_string(vq_switch_state_t v);
const char *enum_to_string(vq_job_state_t v);
const char *enum_to_string(vq_switch_dimension_t v);
const char *enum_to_string(vq_port_t v);
const char *enum_to_string(vq_wire_state_t v);

enum { VQ_MAX_ITEMS = 65536 };

// The control system's codes as the records hold them, and back. A code
// outside the table gives the last value of the record's enum ("NAV" or
// the error state).
vq_bp_state_t rm_to_VqBPState_t(int rm_BP_state);
vq_node_card_state_t rm_to_VqNodeCardState_t(int rm_nodecard_state);
vq_quarter_t rm_to_VqQuarter_t(int rm_quarter);
vq_partition_state_t rm_to_VqPartitionState_t(int rm_partition_state);
vq_connection_t rm_to_VqConnection_t(int rm_connection_type);
int VqConnection_t_to_rm(vq_connection_t c);
vq_switch_state_t rm_to_VqSwitchState_t(int rm_switch_state);
vq_job_state_t rm_to_VqJobState_t(int rm_job_state);
vq_switch_dimension_t rm_to_VqSwitchDimension_t(int rm_dimension);
vq_port_t rm_to_VqPort_t(int rm_port_id);
int VqPort_t_to_rm(vq_port_t p);
vq_wire_state_t rm_to_VqWireState_t(int rm_wire_state);
// C-node memory in megabytes of a control-system memory code (0 for none).
int64_t rm_to_cnode_memory_mb(int rm_BP_computenode_memory);

// The side of a size along an axis: 0 X, 1 Y, 2 Z.
inline int vq_side(const Size3D &size, int axis) {
    return axis == 0 ? size.x() : axis == 1 ? size.y() : size.z();
}

// Whether an item whose partition has that name and state is in it.
inline bool vq_in_partition(const string &partition, int state) { return !partition.empty() && state != 0; }

// The partition of an item: its name ("" when none) and its state.
#define VQ_PARTITION_OF                                                                             \
    string currentPartitionId;                                                                      \
    int currentPartitionState = 0;                                                                  \
    bool inPartition() const { return vq_in_partition(currentPartitionId, currentPartitionState); } \
    void setCurrentPartitionState(int rm_partition_state) {                                         \
        currentPartitionState = rm_to_VqPartitionState_t(rm_partition_state);                       \
    }

class VqIONode : public Context {
  public:
    VQ_PARTITION_OF
    CV_FIELDS(VqIONode);
    int sub_type() const override { return CV_VQ_IO_NODE; }
    const char *type_name() const override { return "VqIONode"; }
    string ionodeId;
    string ipAddress;
};

class VqNodeCard : public Context {
  public:
    VQ_PARTITION_OF
    CV_FIELDS(VqNodeCard);
    ~VqNodeCard() override;
    int sub_type() const override { return CV_VQ_NODE_CARD; }
    const char *type_name() const override { return "VqNodeCard"; }
    void vqNodeCardState(int rm_nodecard_state) { state = rm_to_VqNodeCardState_t(rm_nodecard_state); }
    void vqNodeCardQuarter(int rm_quarter) { quarter = rm_to_VqQuarter_t(rm_quarter); }
    string nodeCardId;
    int state = 0;    // vq_node_card_state_t
    int quarter = 0;  // vq_quarter_t
    int sdbFlag = 0;
    std::vector<VqIONode *> ionodes;
    int encodeIONodes(CvStream &s, const CvField &f);
    int decodeIONode(CvStream &s, const CvField &f);
};

class VqBP : public Context {
  public:
    VQ_PARTITION_OF
    CV_FIELDS(VqBP);
    ~VqBP() override;
    int sub_type() const override { return CV_VQ_BP; }
    const char *type_name() const override { return "VqBP"; }
    // The memory of one c-node, megabytes.
    int64_t get_real_memory() const { return cnodeMemory; }
    void basePartitionState(int rm_BP_state) { state = rm_to_VqBPState_t(rm_BP_state); }
    void basePartitionCnodeMemory(int rm_memory) { cnodeMemory = rm_to_cnode_memory_mb(rm_memory); }
    // Whether the machine's routing carries this base partition
    // (VqMachine::enableBPRoute); not on the wire.
    int enableRoute() const { return route_flag; }
    int route_flag = 1;
    string bpId;
    int state = 0;  // vq_bp_state_t
    int drained = 0;
    Size3D location;  // in the machine, as the control system reports it
    int64_t cnodeMemory = 0;
    int ionodeCount = 0;
    int sdbFlag = 0;
    std::vector<VqNodeCard *> nodeCards;
    int encodeNodeCards(CvStream &s, const CvField &f);
    int decodeNodeCard(CvStream &s, const CvField &f);
    // The sides of location, one integer each on the wire.
    int encodeLocation(CvStream &s, const CvField &f);
    int decodeLocation(CvStream &s, const CvField &f);
};

class VqPortConnection : public Context {
  public:
    VQ_PARTITION_OF
    CV_FIELDS(VqPortConnection);
    int sub_type() const override { return CV_VQ_PORT_CONNECTION; }
    const char *type_name() const override { return "VqPortConnection"; }
    void fromSwitchPort(int rm_port_id) { fromPort = rm_to_VqPort_t(rm_port_id); }
    void toSwitchPort(int rm_port_id) { toPort = rm_to_VqPort_t(rm_port_id); }
    int fromPort = 0;  // vq_port_t
    int toPort = 0;
};

class VqSwitch : public Context {
  public:
    CV_FIELDS(VqSwitch);
    ~VqSwitch() override;
    int sub_type() const override { return CV_VQ_SWITCH; }
    const char *type_name() const override { return "VqSwitch"; }
    void vqSwitchState(int rm_switch_state) { state = rm_to_VqSwitchState_t(rm_switch_state); }
    void vqSwitchDimension(int rm_dimension) { dimension = rm_to_VqSwitchDimension_t(rm_dimension); }
    string switchId;
    int state = 0;  // vq_switch_state_t
    string bpId;
    int dimension = 0;  // vq_switch_dimension_t
    std::vector<VqPortConnection *> portConnections;
    int encodeConnections(CvStream &s, const CvField &f);
    int decodeConnection(CvStream &s, const CvField &f);
};

class VqWire : public Context {
  public:
    VQ_PARTITION_OF
    CV_FIELDS(VqWire);
    int sub_type() const override { return CV_VQ_WIRE; }
    const char *type_name() const override { return "VqWire"; }
    void vqWireState(int rm_wire_state) { state = rm_to_VqWireState_t(rm_wire_state); }
    string wireId;
    int state = 0;  // vq_wire_state_t
    string fromComponentId;
    int fromPort = 0;
    string toComponentId;
    int toPort = 0;
};

// A partition of the machine as the control system defines it: whole base
// partitions joined by wires and switch settings, or (small) node cards of
// one base partition with their I/O nodes. Reference counted; the last
// release deletes it. The record owns the switches of switchList.
class VqPartition : public Context {
  public:
    CV_FIELDS(VqPartition);
    VqPartition();
    ~VqPartition() override;
    int sub_type() const override { return CV_VQ_PARTITION; }
    const char *type_name() const override { return "VqPartition"; }
    Element *key() override;
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    // Whether the two partitions share compute nodes: a base partition of
    // both, taken whole by either, or a node card of both (for partitions
    // of part of one node card, an I/O node of both).
    bool overlapWith(const VqPartition *other) const;

    string partitionId;
    int partitionState = 0;  // vq_partition_state_t, 0 free
    Vector<string> bpList{0, 5};
    Vector<string> wireList{0, 5};
    Vector<string> nodeCardList{0, 5};
    Vector<string> userList{0, 5};
    std::vector<VqSwitch *> switchList;  // owned
    int connection = 0;                  // vq_connection_t
    int nodeMode = 0;                    // vq_node_mode_t
    string owner;
    string mloaderImage, pelmoImage, linuxImage, ramDiskImage;
    string description;  // "Corvane Partition": made by the scheduler
    int smallPartition = 0;
    int size = 0;                                 // c-nodes
    Size3D shape;                                 // base partitions along X, Y, Z (0 for a small partition)
    Hashtable<string, int> *nameTable = nullptr;  // owned; nothing fills it
    int ionodeCount = 0;
    string cnLoadImage, ioLoadImage;
    Vector<string> ionodeList{0, 5};
    int partitionType = 0;  // vq_partition_type_t
    string linuxSmpMloaderImage, linuxSmpCnLoadImage, linuxSmpIoLoadImage;

    int encodeShape(CvStream &s, const CvField &f);
    int decodeShape(CvStream &s, const CvField &f);
    int encodeSwitches(CvStream &s, const CvField &f);
    int decodeSwitch(CvStream &s, const CvField &f);
};

class VqMachine : public Context {
  public:
    CV_FIELDS(VqMachine);
    ~VqMachine() override;
    int sub_type() const override { return CV_VQ_MACHINE; }
    const char *type_name() const override { return "VqMachine"; }
    // A first-generation machine: its name begins "VQA" in any letter case.
    bool firstGeneration() const;
    string name;
    Size3D sizeInBPs;  // the machine in base partitions along X, Y, Z
    Size3D bpSize;     // c-nodes of one base partition along X, Y, Z
    int jobCount = 0;
    int runningJobCount = 0;
    int64_t lastUpdate = 0;  // seconds; 0 until setLastUpdate
    // Not on the wire: the fixed unit of 8x8x8 c-nodes, base partitions
    // per unit (8 divided by the base partition's side, (1,1,1) at
    // construction), the machine's size in units, the default boot images,
    // whether the model was built, and the smallest partition (c-nodes)
    // its base partitions allow.
    Size3D unitSize;
    Size3D bpsPerUnit{1, 1, 1};
    Size3D sizeInUnits;
    string infoText1, infoText2, infoText3, infoText4, infoText5, infoText6, infoText7, infoText8, infoText9;
    bool initialized = false;
    int min_vq_partition = 0;
    // Routes only the base partitions named (a null list: all of them again).
    void enableBPRoute(const Vector<string> *names);
    // Stamps the record with the time now.
    void setLastUpdate();
    std::vector<VqBP *> bps;
    std::vector<VqSwitch *> switches;
    std::vector<VqWire *> wires;
    std::vector<VqPartition *> partitions;
    int encodeBPs(CvStream &s, const CvField &f);
    int decodeBP(CvStream &s, const CvField &f);
    int encodeSwitches(CvStream &s, const CvField &f);
    int decodeSwitch(CvStream &s, const CvField &f);
    int encodeWires(CvStream &s, const CvField &f);
    int decodeWire(CvStream &s, const CvField &f);
    int encodePartitions(CvStream &s, const CvField &f);
    int decodePartition(CvStream &s, const CvField &f);
    // The sides of sizeInBPs and bpSize, one integer each on the wire.
    int encodeSize(CvStream &s, const CvField &f);
    int decodeSize(CvStream &s, const CvField &f);
};

#endif
