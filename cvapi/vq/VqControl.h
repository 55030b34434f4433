// The Vel Quon machine's control system, as the negotiator reaches it:
// every call goes through one of the function pointers below, which
// VqManager::initializeVq fills (VqManager.h). The control system of this
// project is simulated: a machine described by a text file (README.md in
// this folder) that the calls read and, for partitions, write back.
//
// Every call answers an int: 0 success, anything else a failure (the
// RM_* codes below); RM_DUPLICATE from rm_add_partition means the id is in
// use already.
//
// Records are opaque (rm_record). rm_get_data(record, code, out) reads one
// field and rm_set_data(record, code, value) writes one; codes come in
// families of a thousand by record kind (RM_* specification codes below):
// a code of another family than the record's fails with RM_INVALID_INPUT.
// Out values by kind of field:
//   text      char **      a new string from malloc, released with free()
//   int       int *
//   byte      char *
//   3 ints    int *        an array of three (x, y, z)
//   record    rm_record ** belongs to the record it came from; never freed
//   connection rm_connection *  the partition text from malloc
// A list is read as its count, then its "first" code once and its "next"
// code for each further element; reading past the end gives RM_END_OF_LIST.
//
// The calls are safe from several threads at once.
#ifndef CVAPI_VQ_VQCONTROL_H
#define CVAPI_VQ_VQCONTROL_H

#include <cstdio>

struct rm_record;
typedef rm_record rm_VQ;
typedef rm_record rm_BP;
typedef rm_record rm_nodecard;
typedef rm_record rm_nodecard_list;
typedef rm_record rm_ionode;
typedef rm_record rm_switch;
typedef rm_record rm_wire;
typedef rm_record rm_port;
typedef rm_record rm_partition;
typedef rm_record rm_partition_list;
typedef rm_record rm_job;
typedef rm_record rm_job_list;

// One port connection of a switch (codes 6006/6007).
struct rm_connection {
    int to_port;
    int from_port;
    char *partition_id;   // read: from malloc (caller frees); set: ignored
    int partition_state;  // rm_partition_state
};

enum rm_return_code {
    RM_OK = 0,
    RM_NOT_FOUND = -1,           // no record of that id
    RM_INVALID_INPUT = -2,       // a null or malformed argument, a code of another family
    RM_INCOMPATIBLE_STATE = -3,  // the partition's state does not allow it
    RM_CONNECTION_ERROR = -4,    // the machine file cannot be read or is malformed
    RM_INTERNAL_ERROR = -5,      // the machine file cannot be written
    RM_DUPLICATE = -6,           // the partition id is in use
    RM_END_OF_LIST = -7,         // a "next" past the last element
};

// States. Bit n of a state mask selects state n.
enum rm_BP_state { RM_BP_UP = 0, RM_BP_DOWN = 1, RM_BP_MISSING = 2, RM_BP_ERROR = 3 };
enum rm_nodecard_state {
    RM_NODECARD_UP = 0,
    RM_NODECARD_DOWN = 1,
    RM_NODECARD_MISSING = 2,
    RM_NODECARD_ERROR = 3
};
enum rm_switch_state { RM_SWITCH_UP = 0, RM_SWITCH_DOWN = 1, RM_SWITCH_MISSING = 2, RM_SWITCH_ERROR = 3 };
enum rm_wire_state { RM_WIRE_UP = 0, RM_WIRE_DOWN = 1, RM_WIRE_MISSING = 2, RM_WIRE_ERROR = 3 };
enum rm_quarter { RM_Q1 = 0, RM_Q2 = 1, RM_Q3 = 2, RM_Q4 = 3, RM_QNONE = 4 };
enum rm_dimension { RM_DIM_X = 0, RM_DIM_Y = 1, RM_DIM_Z = 2 };
enum rm_partition_state {
    RM_PARTITION_FREE = 0,
    RM_PARTITION_CONFIGURING = 1,
    RM_PARTITION_READY = 2,
    RM_PARTITION_BUSY = 3,
    RM_PARTITION_DEALLOCATING = 4,
    RM_PARTITION_ERROR = 5,
    RM_PARTITION_NAV = 6
};
enum rm_job_state {
    RM_JOB_IDLE = 0,
    RM_JOB_STARTING = 1,
    RM_JOB_RUNNING = 2,
    RM_JOB_TERMINATED = 3,
    RM_JOB_KILLED = 4,
    RM_JOB_ERROR = 5,
    RM_JOB_DYING = 6
};
enum rm_connection_type { RM_MESH = 0, RM_TORUS = 1, RM_NAV_CONNECTION = 2 };
// Ports: the six of a torus link, then the switch's six inner ports.
enum rm_port_id {
    RM_PORT_PLUS_X = 0,
    RM_PORT_MINUS_X,
    RM_PORT_PLUS_Y,
    RM_PORT_MINUS_Y,
    RM_PORT_PLUS_Z,
    RM_PORT_MINUS_Z,
    RM_PORT_S0,
    RM_PORT_S1,
    RM_PORT_S2,
    RM_PORT_S3,
    RM_PORT_S4,
    RM_PORT_S5
};
// C-node memory codes (megabytes: 256 << code).
enum rm_BP_computenode_memory { RM_MEM_256 = 0, RM_MEM_512, RM_MEM_1024, RM_MEM_2048, RM_MEM_4096 };

// Specification codes.
enum rm_specification {
    // machine
    RM_BPSize = 1000,   // 3 ints, c-nodes of one base partition
    RM_Size = 1001,     // 3 ints, base partitions
    RM_BPNum = 1002,    // int
    RM_FirstBP = 1003,  // record
    RM_NextBP = 1004,
    RM_SwitchNum = 1005,
    RM_FirstSwitch = 1006,
    RM_NextSwitch = 1007,
    RM_WireNum = 1008,
    RM_FirstWire = 1009,
    RM_NextWire = 1010,
    RM_MachineName = 1011,    // text
    RM_MachineImage1 = 1012,  // text; images 1 to 9 are 1012 to 1020
    // base partition
    RM_BPID = 2000,                  // text
    RM_BPState = 2001,               // int
    RM_BPLoc = 2003,                 // 3 ints
    RM_BPPartID = 2004,              // text
    RM_BPPartState = 2005,           // int
    RM_BPSDB = 2007,                 // byte
    RM_BPSD = 2008,                  // byte: 1 when the base partition has I/O nodes
    RM_BPComputeNodeMemory = 2009,   // int
    RM_BPAvailableNodeCards = 2010,  // int: node cards present
    // node-card list
    RM_NodeCardListSize = 3000,
    RM_NodeCardListFirst = 3001,
    RM_NodeCardListNext = 3002,
    // node card
    RM_NodeCardID = 4000,         // text
    RM_NodeCardQuarter = 4001,    // int
    RM_NodeCardState = 4002,      // int
    RM_NodeCardIONodes = 4004,    // int
    RM_NodeCardPartID = 4005,     // text
    RM_NodeCardPartState = 4006,  // int
    RM_NodeCardSDB = 4008,        // byte
    RM_NodeCardIONodeNum = 4009,  // int (set, partition definitions)
    RM_NodeCardFirstIONode = 4010,
    RM_NodeCardNextIONode = 4011,
    // I/O node
    RM_IONodeID = 5000,         // text
    RM_IONodeIPAddress = 5002,  // text
    RM_IONodePartID = 5004,     // text
    RM_IONodePartState = 5005,  // int
    // switch
    RM_SwitchID = 6000,               // text
    RM_SwitchBPID = 6001,             // text
    RM_SwitchState = 6002,            // int
    RM_SwitchDim = 6004,              // int
    RM_SwitchConnNum = 6005,          // int
    RM_SwitchFirstConnection = 6006,  // rm_connection
    RM_SwitchNextConnection = 6007,
    // wire
    RM_WireID = 7000,         // text
    RM_WireState = 7001,      // int
    RM_WireFromPort = 7002,   // record (port)
    RM_WireToPort = 7003,     // record (port)
    RM_WirePartID = 7004,     // text
    RM_WirePartState = 7005,  // int
    // port
    RM_PortComponentID = 8000,  // text
    RM_PortID = 8001,           // int
    // partition list
    RM_PartListSize = 9000,
    RM_PartListFirstPart = 9001,
    RM_PartListNextPart = 9002,
    // partition
    RM_PartitionID = 10000,           // text
    RM_PartitionState = 10001,        // int
    RM_PartitionConnection = 10003,   // int
    RM_PartitionDescription = 10004,  // text
    RM_PartitionSmall = 10005,        // byte
    RM_PartitionPsetsPerBP = 10006,   // int: I/O node groups per base partition
    RM_PartitionUserName = 10008,     // text: the owner
    RM_PartitionOptions = 10009,      // text: the boot option letter
    RM_PartitionMloaderImg = 10010,   // text
    RM_PartitionCnloadImg = 10011,    // text
    RM_PartitionIoloadImg = 10012,    // text
    RM_PartitionBPNum = 10013,
    RM_PartitionFirstBP = 10014,
    RM_PartitionNextBP = 10015,
    RM_PartitionSwitchNum = 10016,
    RM_PartitionFirstSwitch = 10017,
    RM_PartitionNextSwitch = 10018,
    RM_PartitionNodeCardNum = 10019,
    RM_PartitionFirstNodeCard = 10020,
    RM_PartitionNextNodeCard = 10021,
    RM_PartitionUsersNum = 10022,
    RM_PartitionFirstUser = 10023,  // text
    RM_PartitionNextUser = 10024,
    // job list
    RM_JobListSize = 11000,
    RM_JobListFirstJob = 11001,
    RM_JobListNextJob = 11002,
    // job
    RM_JobID = 12000,           // text
    RM_JobPartitionID = 12001,  // text
    RM_JobState = 12002,        // int
    RM_JobDBJobID = 12006,      // int
};

// Fields of rm_modify_partition (value: a text).
enum rm_modify_op {
    RM_MODIFY_Owner = 0,
    RM_MODIFY_Description = 1,
    RM_MODIFY_MloaderImg = 2,
    RM_MODIFY_CnloadImg = 3,
    RM_MODIFY_IoloadImg = 4,
    RM_MODIFY_Options = 5
};

// The calls, filled by VqManager::initializeVq; null until then.
extern int (*rm_get_VQ_p)(rm_VQ **machine);
extern int (*rm_free_VQ_p)(rm_VQ *machine);
extern int (*rm_get_partitions_p)(int state_mask, rm_partition_list **list);
extern int (*rm_free_partition_list_p)(rm_partition_list *list);
extern int (*rm_get_jobs_p)(int state_mask, rm_job_list **list);
extern int (*rm_free_job_list_p)(rm_job_list *list);
extern int (*rm_get_nodecards_p)(const char *bp_id, rm_nodecard_list **list);
extern int (*rm_free_nodecard_list_p)(rm_nodecard_list *list);
extern int (*rm_get_partition_p)(const char *id, rm_partition **partition);
extern int (*rm_free_partition_p)(rm_partition *partition);
extern int (*rm_get_data_p)(rm_record *record, int code, void *out);
extern int (*rm_set_data_p)(rm_record *record, int code, void *value);
extern int (*rm_new_partition_p)(rm_partition **partition);
extern int (*rm_new_BP_p)(rm_BP **bp);
extern int (*rm_free_BP_p)(rm_BP *bp);
extern int (*rm_new_nodecard_p)(rm_nodecard **card);
extern int (*rm_free_nodecard_p)(rm_nodecard *card);
extern int (*rm_new_ionode_p)(rm_ionode **ionode);
extern int (*rm_free_ionode_p)(rm_ionode *ionode);
extern int (*rm_new_switch_p)(rm_switch **sw);
extern int (*rm_free_switch_p)(rm_switch *sw);
extern int (*rm_add_partition_p)(rm_partition *partition);
extern int (*rm_modify_partition_p)(const char *id, int field, const void *value);
extern int (*rm_add_part_user_p)(const char *id, const char *user);
extern int (*rm_remove_part_user_p)(const char *id, const char *user);
extern int (*rm_remove_partition_p)(const char *id);
extern int (*pm_create_partition_p)(const char *id);
extern int (*pm_destroy_partition_p)(const char *id);
// Where the control system's messages go (stream, level 0 to 4).
extern void (*setSayMessageParams_p)(FILE *stream, int level);

// The simulated control system behind the pointers.
namespace vqsim {

// Opens the machine file (replacing one opened before): 0, or
// RM_CONNECTION_ERROR with `why` naming the file and the line at fault.
int open(const char *path, char *why, int why_size);
// Points the calls above at the simulated control system.
void install();
// Forgets the file (the calls then fail with RM_CONNECTION_ERROR).
void close();
// The file opened, "" when none.
const char *path();

}  // namespace vqsim

#endif
