// The Vel Quon records (see VelQuon.h).
#include "cvapi/model/VelQuon.h"

#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Each item goes out as its own field: the spec first, then the record. An empty list therefore
// writes nothing and still returns 1. After a failure the items already written stay in the
// stream.
template <class T>
int encode_items(CvStream &s, int spec, std::vector<T *> &items) {
    // A zero from either call ends the loop, so no item is written after one that failed.
    for (T *e : items)
        if (!Context::route_spec(s, spec) || !e->route(s)) return 0;
    return 1;
}

// An enum value of a control-system code: the code itself inside [0, last],
// else `last`.
int bounded(int code, int last) { return code >= 0 && code <= last ? code : last; }

// One more item of a list, refused past the bound.
template <class T>
int decode_item(CvStream &s, std::vector<T *> &items) {
    // The bound is tested before anything is allocated: with 65536 items held, the next one is
    // refused and the list keeps what it has.
    if (items.size() >= VQ_MAX_ITEMS) {
        // The stream is marked bad as well as 0 being returned, so the refusal also shows in the
        // state of the stream.
        s.set_good(false);
        return 0;
    }
    // Decoded into an item of the list's own type: a peer cannot nest
    // records the lists do not hold.
    T *t = new T();
    Element *e = t;
    if (!Element::route_decode(s, e)) {
        // The item is not in the list yet, so nothing else would free it.
        delete t;
        return 0;
    }
    // The item joins the list only once it is fully decoded, so the list holds no half-read
    // record. From here the list owns it, and delete_items in the owner's destructor frees it.
    items.push_back(t);
    return 1;
}

// Frees the records of an owning list. Emptying it afterwards leaves no dangling pointers behind,
// so a second call on the same list does nothing.
template <class T>
void delete_items(std::vector<T *> &items) {
    for (T *e : items) delete e;
    items.clear();
}

// One side of a Size3D as an integer element under its code, and back.
int encode_side(CvStream &s, int spec, int side) {
    // The type tag goes between the spec and the value. The && chain stops at the first part that
    // fails, so no value follows a tag that was not written.
    int t = CV_INTEGER;
    return Context::route_spec(s, spec) && s.route(t) && s.route(side);
}
// Reads one side and leaves the other two as they were, so the three sides can arrive in any
// order. With size (4,2,1), axis 1 and a value of 8, the result is (4,8,1). A failed read leaves
// the size untouched.
int decode_side(CvStream &s, Size3D &size, int axis) {
    int v = 0;
    if (!Element::route_decode_int(s, v)) return 0;
    size.set(axis == 0 ? v : size.x(), axis == 1 ? v : size.y(), axis == 2 ? v : size.z());
    return 1;
}

// Looks a value up by position, so each caller must list its names in the order of the enum's
// values. The range check turns negative values and values past the end into "NAV". The returned
// pointer is to a string literal and stays valid after the list itself is gone.
const char *name_of(int v, std::initializer_list<const char *> names) {
    if (v < 0 || v >= static_cast<int>(names.size())) return "NAV";
    return names.begin()[v];
}

}  // namespace

// The cast translates nothing: this and the other conversions through bounded need the control
// system to number its codes as the record's enum does. Here 0 to 3 pass through, while -1 or 9
// becomes VQ_BP_ERROR.
vq_bp_state_t rm_to_VqBPState_t(int c) { return (vq_bp_state_t)bounded(c, VQ_BP_ERROR); }
vq_node_card_state_t rm_to_VqNodeCardState_t(int c) {
    return (vq_node_card_state_t)bounded(c, VQ_NODE_CARD_ERROR);
}
vq_quarter_t rm_to_VqQuarter_t(int c) { return (vq_quarter_t)bounded(c, VQ_QNONE); }
vq_partition_state_t rm_to_VqPartitionState_t(int c) {
    return (vq_partition_state_t)bounded(c, VQ_PARTITION_NAV);
}
// Matched by name and not through bounded, because VQ_NAV_CONNECTION is not the last value of its
// enum: VQ_PREFER_TORUS comes after it and must not come out of a control-system code.
vq_connection_t rm_to_VqConnection_t(int c) {
    return c == RM_MESH ? VQ_MESH : c == RM_TORUS ? VQ_TORUS : VQ_NAV_CONNECTION;
}
// VQ_PREFER_TORUS has no control-system code and gives RM_NAV_CONNECTION, the same as
// VQ_NAV_CONNECTION. A caller that prefers a torus has to settle on torus or mesh before
// converting.
int VqConnection_t_to_rm(vq_connection_t c) {
    return c == VQ_MESH ? RM_MESH : c == VQ_TORUS ? RM_TORUS : RM_NAV_CONNECTION;
}
vq_job_state_t rm_to_VqJobState_t(int c) { return (vq_job_state_t)bounded(c, VQ_JOB_NAV); }
vq_switch_state_t rm_to_VqSwitchState_t(int c) { return (vq_switch_state_t)bounded(c, VQ_SWITCH_ERROR); }
vq_switch_dimension_t rm_to_VqSwitchDimension_t(int c) { return (vq_switch_dimension_t)bounded(c, VQ_DIM_Z); }
vq_port_t rm_to_VqPort_t(int c) { return (vq_port_t)bounded(c, VQ_S5); }
int VqPort_t_to_rm(vq_port_t p) { return bounded(p, RM_PORT_S5); }
vq_wire_state_t rm_to_VqWireState_t(int c) { return (vq_wire_state_t)bounded(c, VQ_WIRE_ERROR); }
// Each code doubles the one before: 256 shifted by 1 is 512, by 4 is 4096. The result fits the
// names only while the codes count up from 0 at RM_MEM_256 to 4 at RM_MEM_4096. The range check
// also keeps negative codes away from the shift.
int64_t rm_to_cnode_memory_mb(int c) { return c >= RM_MEM_256 && c <= RM_MEM_4096 ? int64_t(256) << c : 0; }

// In this and the following tables a value added to an enum needs its name at the same position,
// or it prints as "NAV" or shifts the names after it.
const char *enum_to_string(vq_bp_state_t v) { return name_of(v, {"UP", "DOWN", "MISSING", "ERROR"}); }
const char *enum_to_string(vq_node_card_state_t v) { return name_of(v, {"UP", "DOWN", "MISSING", "ERROR"}); }
const char *enum_to_string(vq_quarter_t v) { return name_of(v, {"Q1", "Q2", "Q3", "Q4", "NAV"}); }
const char *enum_to_string(vq_partition_type_t v) {
    return name_of(v, {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"});
}
const char *enum_to_string(vq_partition_state_t v) {
    return name_of(v, {"FREE", "CONFIG", "READY", "BUSY", "DEALLOC", "ERROR", "NAV"});
}
// "NAV" stands inside this table because value 2 is a real enum value with another one after it;
// leaving it out would print VQ_PREFER_TORUS as "NAV".
const char *enum_to_string(vq_connection_t v) { return name_of(v, {"MESH", "TORUS", "NAV", "PREFER_TORUS"}); }
const char *enum_to_string(vq_node_mode_t v) { return name_of(v, {"COPROCESSOR", "VIRTUAL_NODE"}); }
const char *enum_to_string(vq_job_state_t v) {
    return name_of(v, {"IDLE", "STARTING", "RUNNING", "TERMINATED", "KILLED", "ERROR", "DYING", "NAV"});
}
const char *enum_to_string(vq_switch_state_t v) { return name_of(v, {"UP", "DOWN", "MISSING", "ERROR"}); }
const char *enum_to_string(vq_switch_dimension_t v) { return name_of(v, {"X", "Y", "Z"}); }
const char *enum_to_string(vq_port_t v) {
    return name_of(v, {"PLUS_X", "MINUS_X", "PLUS_Y", "MINUS_Y", "PLUS_Z", "MINUS_Z", "S0", "S1", "S2", "S3",
                       "S4", "S5"});
}
const char *enum_to_string(vq_wire_state_t v) { return name_of(v, {"UP", "DOWN", "MISSING", "ERROR"}); }

// In the field tables a CV_FIELD row ties a member to its field code. A CV_FIELD_CODE row names
// two methods instead, used for one side of a Size3D or for a list of nested records; the list
// rows have no name. Those methods get the row itself and take the field code from f.spec. A
// member without a row, such as VqBP::route_flag, is not part of the table.
CV_FIELD_TABLE(VqIONode, Context, CV_FIELD(VqIONode, ionodeId, CV_VQ_IO_NODE_ID, "Id"),
               CV_FIELD(VqIONode, ipAddress, CV_VQ_IO_NODE_IP, "IPAddress"),
               CV_FIELD(VqIONode, currentPartitionId, CV_VQ_IO_NODE_PARTITION, "Partition"),
               CV_FIELD(VqIONode, currentPartitionState, CV_VQ_IO_NODE_PARTITION_STATE, "PartitionState"))

CV_FIELD_TABLE(VqNodeCard, Context, CV_FIELD(VqNodeCard, nodeCardId, CV_VQ_NODE_CARD_ID, "Id"),
               CV_FIELD(VqNodeCard, state, CV_VQ_NODE_CARD_STATE, "State"),
               CV_FIELD(VqNodeCard, quarter, CV_VQ_NODE_CARD_QUARTER, "Quarter"),
               CV_FIELD(VqNodeCard, sdbFlag, CV_VQ_NODE_CARD_SUB_DIVIDED_BUSY, "SubDividedBusy"),
               CV_FIELD(VqNodeCard, currentPartitionId, CV_VQ_NODE_CARD_PARTITION, "Partition"),
               CV_FIELD(VqNodeCard, currentPartitionState, CV_VQ_NODE_CARD_PARTITION_STATE, "PartitionState"),
               CV_FIELD_CODE(VqNodeCard, CV_VQ_NODE_CARD_IO_NODE, nullptr, encodeIONodes, decodeIONode))

CV_FIELD_TABLE(VqBP, Context, CV_FIELD(VqBP, bpId, CV_VQ_BP_ID, "Id"),
               CV_FIELD(VqBP, state, CV_VQ_BP_STATE, "State"),
               CV_FIELD(VqBP, drained, CV_VQ_BP_DRAINED, "Drained"),
               CV_FIELD_CODE(VqBP, CV_VQ_BP_X, "X", encodeLocation, decodeLocation),
               CV_FIELD_CODE(VqBP, CV_VQ_BP_Y, "Y", encodeLocation, decodeLocation),
               CV_FIELD_CODE(VqBP, CV_VQ_BP_Z, "Z", encodeLocation, decodeLocation),
               CV_FIELD(VqBP, cnodeMemory, CV_VQ_BP_CNODE_MEMORY, "CnodeMemory"),
               CV_FIELD(VqBP, ionodeCount, CV_VQ_BP_IO_NODE_COUNT, "IONodes"),
               CV_FIELD(VqBP, sdbFlag, CV_VQ_BP_SUB_DIVIDED_BUSY, "SubDividedBusy"),
               CV_FIELD(VqBP, currentPartitionId, CV_VQ_BP_PARTITION, "Partition"),
               CV_FIELD(VqBP, currentPartitionState, CV_VQ_BP_PARTITION_STATE, "PartitionState"),
               CV_FIELD_CODE(VqBP, CV_VQ_BP_NODE_CARD, nullptr, encodeNodeCards, decodeNodeCard))

CV_FIELD_TABLE(VqPortConnection, Context, CV_FIELD(VqPortConnection, fromPort, CV_VQ_PORT_FROM, "FromPort"),
               CV_FIELD(VqPortConnection, toPort, CV_VQ_PORT_TO, "ToPort"),
               CV_FIELD(VqPortConnection, currentPartitionId, CV_VQ_PORT_PARTITION, "Partition"),
               CV_FIELD(VqPortConnection, currentPartitionState, CV_VQ_PORT_PARTITION_STATE,
                        "PartitionState"))

CV_FIELD_TABLE(VqSwitch, Context, CV_FIELD(VqSwitch, switchId, CV_VQ_SWITCH_ID, "Id"),
               CV_FIELD(VqSwitch, state, CV_VQ_SWITCH_STATE, "State"),
               CV_FIELD(VqSwitch, bpId, CV_VQ_SWITCH_BP, "BasePartition"),
               CV_FIELD(VqSwitch, dimension, CV_VQ_SWITCH_DIMENSION, "Dimension"),
               CV_FIELD_CODE(VqSwitch, CV_VQ_SWITCH_CONNECTION, nullptr, encodeConnections, decodeConnection))

CV_FIELD_TABLE(VqWire, Context, CV_FIELD(VqWire, wireId, CV_VQ_WIRE_ID, "Id"),
               CV_FIELD(VqWire, state, CV_VQ_WIRE_STATE, "State"),
               CV_FIELD(VqWire, fromComponentId, CV_VQ_WIRE_FROM_COMPONENT, "FromComponent"),
               CV_FIELD(VqWire, fromPort, CV_VQ_WIRE_FROM_PORT, "FromPort"),
               CV_FIELD(VqWire, toComponentId, CV_VQ_WIRE_TO_COMPONENT, "ToComponent"),
               CV_FIELD(VqWire, toPort, CV_VQ_WIRE_TO_PORT, "ToPort"),
               CV_FIELD(VqWire, currentPartitionId, CV_VQ_WIRE_PARTITION, "Partition"),
               CV_FIELD(VqWire, currentPartitionState, CV_VQ_WIRE_PARTITION_STATE, "PartitionState"))

CV_FIELD_TABLE(VqPartition, Context, CV_FIELD(VqPartition, partitionId, CV_VQ_PARTITION_ID, "Id"),
               CV_FIELD(VqPartition, partitionType, CV_VQ_PARTITION_TYPE, "Type"),
               CV_FIELD(VqPartition, partitionState, CV_VQ_PARTITION_STATE, "State"),
               CV_FIELD(VqPartition, description, CV_VQ_PARTITION_DESCRIPTION, "Description"),
               CV_FIELD(VqPartition, owner, CV_VQ_PARTITION_OWNER, "Owner"),
               CV_FIELD(VqPartition, userList, CV_VQ_PARTITION_USERS, "Users"),
               CV_FIELD(VqPartition, connection, CV_VQ_PARTITION_CONNECTION, "Connection"),
               CV_FIELD(VqPartition, size, CV_VQ_PARTITION_SIZE, "Size"),
               CV_FIELD_CODE(VqPartition, CV_VQ_PARTITION_SHAPE_X, "ShapeX", encodeShape, decodeShape),
               CV_FIELD_CODE(VqPartition, CV_VQ_PARTITION_SHAPE_Y, "ShapeY", encodeShape, decodeShape),
               CV_FIELD_CODE(VqPartition, CV_VQ_PARTITION_SHAPE_Z, "ShapeZ", encodeShape, decodeShape),
               CV_FIELD(VqPartition, ionodeCount, CV_VQ_PARTITION_IO_NODE_COUNT, "IONodes"),
               CV_FIELD(VqPartition, ionodeList, CV_VQ_PARTITION_IO_NODES_PER_BP, "IONodesPerBP"),
               CV_FIELD(VqPartition, nodeMode, CV_VQ_PARTITION_NODE_MODE, "Mode"),
               CV_FIELD(VqPartition, mloaderImage, CV_VQ_PARTITION_MLOADER_IMAGE, "MloaderImage"),
               CV_FIELD(VqPartition, cnLoadImage, CV_VQ_PARTITION_CN_LOAD_IMAGE, "CnLoadImage"),
               CV_FIELD(VqPartition, ioLoadImage, CV_VQ_PARTITION_IO_LOAD_IMAGE, "IoLoadImage"),
               CV_FIELD(VqPartition, pelmoImage, CV_VQ_PARTITION_PELMO_IMAGE, "PelmoImage"),
               CV_FIELD(VqPartition, linuxImage, CV_VQ_PARTITION_LINUX_IMAGE, "LinuxImage"),
               CV_FIELD(VqPartition, ramDiskImage, CV_VQ_PARTITION_RAM_DISK_IMAGE, "RamDiskImage"),
               CV_FIELD(VqPartition, smallPartition, CV_VQ_PARTITION_SMALL, "Small"),
               CV_FIELD(VqPartition, bpList, CV_VQ_PARTITION_BPS, "BasePartitions"),
               CV_FIELD(VqPartition, nodeCardList, CV_VQ_PARTITION_NODE_CARDS, "NodeCards"),
               CV_FIELD(VqPartition, wireList, CV_VQ_PARTITION_WIRES, "Wires"),
               CV_FIELD_CODE(VqPartition, CV_VQ_PARTITION_SWITCH, nullptr, encodeSwitches, decodeSwitch),
               CV_FIELD(VqPartition, linuxSmpMloaderImage, CV_VQ_PARTITION_LINUX_SMP_MLOADER_IMAGE,
                        "LinuxSmpMloaderImage"),
               CV_FIELD(VqPartition, linuxSmpCnLoadImage, CV_VQ_PARTITION_LINUX_SMP_CN_LOAD_IMAGE,
                        "LinuxSmpCnLoadImage"),
               CV_FIELD(VqPartition, linuxSmpIoLoadImage, CV_VQ_PARTITION_LINUX_SMP_IO_LOAD_IMAGE,
                        "LinuxSmpIoLoadImage"))

CV_FIELD_TABLE(VqMachine, Context, CV_FIELD(VqMachine, name, CV_VQ_MACHINE_NAME, "Name"),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_SIZE_X, "SizeX", encodeSize, decodeSize),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_SIZE_Y, "SizeY", encodeSize, decodeSize),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_SIZE_Z, "SizeZ", encodeSize, decodeSize),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_BP_CNODES_X, "BPCnodesX", encodeSize, decodeSize),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_BP_CNODES_Y, "BPCnodesY", encodeSize, decodeSize),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_BP_CNODES_Z, "BPCnodesZ", encodeSize, decodeSize),
               CV_FIELD(VqMachine, jobCount, CV_VQ_MACHINE_QUEUED, "InQ"),
               CV_FIELD(VqMachine, runningJobCount, CV_VQ_MACHINE_RUNNING, "Run"),
               CV_FIELD(VqMachine, lastUpdate, CV_VQ_MACHINE_LAST_UPDATE, "LastUpdate"),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_BP, nullptr, encodeBPs, decodeBP),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_SWITCH, nullptr, encodeSwitches, decodeSwitch),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_WIRE, nullptr, encodeWires, decodeWire),
               CV_FIELD_CODE(VqMachine, CV_VQ_MACHINE_PARTITION, nullptr, encodePartitions, decodePartition))

VqNodeCard::~VqNodeCard() { delete_items(ionodes); }
// The field repeats once for each I/O node, under the same code, with no count ahead of them.
int VqNodeCard::encodeIONodes(CvStream &s, const CvField &f) { return encode_items(s, f.spec, ionodes); }
// Takes one I/O node per call and appends it, so a list is built by repeated calls. Decoding into
// a record that already has items adds to them and does not replace them.
int VqNodeCard::decodeIONode(CvStream &s, const CvField &) { return decode_item(s, ionodes); }

// Deleting a node card deletes its I/O nodes in turn, so this frees the whole tree below the base
// partition.
VqBP::~VqBP() { delete_items(nodeCards); }
int VqBP::encodeNodeCards(CvStream &s, const CvField &f) { return encode_items(s, f.spec, nodeCards); }
int VqBP::decodeNodeCard(CvStream &s, const CvField &) { return decode_item(s, nodeCards); }
// The X, Y and Z rows share this method, and the distance from CV_VQ_BP_X is the axis: 0, 1 or 2.
// The three field codes must therefore stay consecutive and in that order.
int VqBP::encodeLocation(CvStream &s, const CvField &f) {
    return encode_side(s, f.spec, vq_side(location, f.spec - CV_VQ_BP_X));
}
// Sets only the side that the field code stands for, by the same distance from CV_VQ_BP_X as
// encodeLocation.
int VqBP::decodeLocation(CvStream &s, const CvField &f) {
    return decode_side(s, location, f.spec - CV_VQ_BP_X);
}

VqSwitch::~VqSwitch() { delete_items(portConnections); }
int VqSwitch::encodeConnections(CvStream &s, const CvField &f) {
    return encode_items(s, f.spec, portConnections);
}
int VqSwitch::decodeConnection(CvStream &s, const CvField &) { return decode_item(s, portConnections); }

VqPartition::VqPartition() {}
// Only the switches are records owned here. The base partitions, wires and node cards are held as
// names, so there is nothing behind them to delete. Deleting a null nameTable is harmless.
VqPartition::~VqPartition() {
    delete nameTable;
    delete_items(switchList);
}
namespace {

// An exact, case-sensitive search from the front; an empty list holds no name.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// Compares by name in three steps, from base partitions to node cards to I/O nodes, and goes a
// step finer only when both sides list something at that level. An empty finer list means the
// whole of the coarser unit is taken. Swapping the two partitions gives the same answer.
bool VqPartition::overlapWith(const VqPartition *other) const {
    if (other == nullptr) return false;
    // A partition overlaps itself even when its base partition list is empty, a case the loops
    // below would answer with false.
    if (other == this) return true;
    for (int i = 0; i < bpList.size(); ++i) {
        if (!listed(other->bpList, bpList[i])) continue;
        // One side without node cards uses the whole base partition, so whatever cards the other
        // side lists are shared.
        if (nodeCardList.size() == 0 || other->nodeCardList.size() == 0) return true;
        for (int j = 0; j < nodeCardList.size(); ++j) {
            if (!listed(other->nodeCardList, nodeCardList[j])) continue;
            // The same rule one level down: without I/O nodes on one side the whole card is taken.
            // If both list card N04, one with I/O node J00 and the other with J01, this card gives
            // no overlap and the search goes on.
            if (ionodeList.size() == 0 || other->ionodeList.size() == 0) return true;
            for (int k = 0; k < ionodeList.size(); ++k)
                if (listed(other->ionodeList, ionodeList[k])) return true;
        }
    }
    // Reached when nothing is shared at the finest level compared, for example two small
    // partitions on different node cards of one base partition.
    return false;
}

Element *VqPartition::key() { return Element::allocate_string(partitionId); }
// Returns the count after the increment. The trace flag is read once, so the name is copied only
// when it will be printed.
int VqPartition::get_ref(const char *label) {
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    const string who = trace ? partitionId : string();
    const int n = change_ref(1);
    if (trace)
        dprintfx(D_REFCOUNT, "+REF(VqPartition): %s: count incremented to %d, label %s.\n", who.chars(), n,
                 label ? label : "NULL");
    return n;
}
// Returns the count after the decrement. When that is 0 the record is gone, and the caller must
// not use its pointer again.
int VqPartition::rel_ref(const char *label) {
    // The id is kept first: the last release deletes the record.
    const bool trace = dprintf_flag_is_set(D_REFCOUNT);
    const string who = trace ? partitionId : string();
    const int n = change_ref(-1);
    // A count below zero means more releases than references taken; the process stops here before
    // the record could be deleted a second time.
    if (n < 0) abort();
    // From here on only locals and the label may be used. The label must not point into this
    // record, such as at the characters of partitionId, because the trace below reads it after the
    // delete.
    if (n == 0) delete this;
    if (trace)
        dprintfx(D_REFCOUNT, "-REF(VqPartition): %s: count decremented to %d, label %s.\n", who.chars(), n,
                 label ? label : "NULL");
    return n;
}
// The axis is the distance from CV_VQ_PARTITION_SHAPE_X, so the three shape codes must be
// consecutive in the order X, Y, Z.
int VqPartition::encodeShape(CvStream &s, const CvField &f) {
    return encode_side(s, f.spec, vq_side(shape, f.spec - CV_VQ_PARTITION_SHAPE_X));
}
int VqPartition::decodeShape(CvStream &s, const CvField &f) {
    return decode_side(s, shape, f.spec - CV_VQ_PARTITION_SHAPE_X);
}
// The switches travel as whole records inside the partition, each with its port connections, while
// the other lists of the partition travel as names.
int VqPartition::encodeSwitches(CvStream &s, const CvField &f) { return encode_items(s, f.spec, switchList); }
int VqPartition::decodeSwitch(CvStream &s, const CvField &) { return decode_item(s, switchList); }

VqMachine::~VqMachine() {
    delete_items(bps);
    delete_items(switches);
    delete_items(wires);
    // Partitions are deleted outright and not through rel_ref, whatever their reference count. A
    // pointer to one of them is good only as long as the machine exists.
    delete_items(partitions);
}
// Only the first three characters count: "vqa2" matches, while "VQ" is too short and "VQB1"
// differs.
bool VqMachine::firstGeneration() const {
    return name.length() >= 3 && strncasecmp(name.chars(), "VQA", 3) == 0;
}
// Does not use encode_items because base partitions switched off by enableBPRoute are left out. A
// skipped one writes neither field code nor record, so the reader sees a shorter list and no gap.
int VqMachine::encodeBPs(CvStream &s, const CvField &f) {
    for (VqBP *b : bps)
        if (b->enableRoute() && (!Context::route_spec(s, f.spec) || !b->route(s))) return 0;
    return 1;
}
// Sets the flags that encodeBPs tests, so it has to run before the machine is encoded. The choice
// stays in force until the next call. A null list turns every base partition on, but an empty list
// turns them all off.
void VqMachine::enableBPRoute(const Vector<string> *names) {
    for (VqBP *b : bps) {
        if (!names) {
            b->route_flag = 1;
            continue;
        }
        // Cleared first, so that a base partition chosen by an earlier call does not stay on.
        // Names that match no base partition have no effect, and a repeated name does no harm.
        b->route_flag = 0;
        for (int i = 0; i < names->size(); ++i)
            if ((*names)[i] == b->bpId) b->route_flag = 1;
    }
}
// Serves six rows: the codes from CV_VQ_MACHINE_BP_CNODES_X upward belong to bpSize, the lower
// ones to sizeInBPs. For CV_VQ_MACHINE_BP_CNODES_Y, bp is true and the axis is 1, which sends
// bpSize.y(). This needs each group of three codes to be consecutive and the size group to come
// first.
int VqMachine::encodeSize(CvStream &s, const CvField &f) {
    const bool bp = f.spec >= CV_VQ_MACHINE_BP_CNODES_X;
    const int axis = f.spec - (bp ? CV_VQ_MACHINE_BP_CNODES_X : CV_VQ_MACHINE_SIZE_X);
    return encode_side(s, f.spec, vq_side(bp ? bpSize : sizeInBPs, axis));
}
// Picks the size and the axis by the same rule as encodeSize; the two must change together.
int VqMachine::decodeSize(CvStream &s, const CvField &f) {
    const bool bp = f.spec >= CV_VQ_MACHINE_BP_CNODES_X;
    return decode_side(s, bp ? bpSize : sizeInBPs,
                       f.spec - (bp ? CV_VQ_MACHINE_BP_CNODES_X : CV_VQ_MACHINE_SIZE_X));
}

// Whole seconds from the system clock. Encoding does not stamp the record, so this must be called
// before the machine is sent if the time is to go with it.
void VqMachine::setLastUpdate() { lastUpdate = static_cast<int64_t>(time(nullptr)); }
// The route flag is not sent, so a decoded base partition starts with it on, and a received
// machine that is encoded again carries all its base partitions.
int VqMachine::decodeBP(CvStream &s, const CvField &) { return decode_item(s, bps); }
// Switches, like wires and partitions, go out in full whatever enableBPRoute chose, so they can
// name base partitions that were left out of the same answer.
int VqMachine::encodeSwitches(CvStream &s, const CvField &f) { return encode_items(s, f.spec, switches); }
int VqMachine::decodeSwitch(CvStream &s, const CvField &) { return decode_item(s, switches); }
int VqMachine::encodeWires(CvStream &s, const CvField &f) { return encode_items(s, f.spec, wires); }
int VqMachine::decodeWire(CvStream &s, const CvField &) { return decode_item(s, wires); }
int VqMachine::encodePartitions(CvStream &s, const CvField &f) { return encode_items(s, f.spec, partitions); }
// A partition read here belongs to the machine's list, which deletes it with the machine.
int VqMachine::decodePartition(CvStream &s, const CvField &) { return decode_item(s, partitions); }
