// The simulated control system's records and machine file (VqControl.h
// gives the calls; README.md the file's syntax). Internal to cvapi/vq.
#ifndef CVAPI_VQ_VQSIM_H
#define CVAPI_VQ_VQSIM_H

#include <cstdint>
#include <string>
#include <vector>

#include "cvapi/vq/VqControl.h"

namespace vqsim {

enum Kind {
    K_MACHINE = 1,
    K_BP = 2,
    K_NCLIST = 3,
    K_NODECARD = 4,
    K_IONODE = 5,
    K_SWITCH = 6,
    K_WIRE = 7,
    K_PORT = 8,
    K_PARTLIST = 9,
    K_PARTITION = 10,
    K_JOBLIST = 11,
    K_JOB = 12
};

}  // namespace vqsim

struct rm_record {
    explicit rm_record(int k) : kind(k) {}
    virtual ~rm_record() {}
    int kind;
};

namespace vqsim {

struct IONode : rm_record {
    IONode() : rm_record(K_IONODE) {}
    std::string id, ip, part;
    int pstate = 0;
};

struct NodeCard : rm_record {
    NodeCard() : rm_record(K_NODECARD) {}
    std::string id;
    int quarter = 0, state = 0, sdb = 0;
    std::string part;
    int pstate = 0;
    std::vector<IONode> ions;
    size_t cur = 0;
};

struct BP : rm_record {
    BP() : rm_record(K_BP) {}
    std::string id;
    int loc[3] = {0, 0, 0};
    int state = 0, memory = RM_MEM_512, sdb = 0;
    std::string part;
    int pstate = 0;
    std::vector<NodeCard> cards;
};

struct NodeCardList : rm_record {
    NodeCardList() : rm_record(K_NCLIST) {}
    std::vector<NodeCard> cards;
    size_t cur = 0;
};

struct Conn {
    int to = 0, from = 0;
    std::string part;
    int pstate = 0;
};

struct Switch : rm_record {
    Switch() : rm_record(K_SWITCH) {}
    std::string id, bp;
    int dim = 0, state = 0;
    std::vector<Conn> conns;
    size_t cur = 0;
};

struct Port : rm_record {
    Port() : rm_record(K_PORT) {}
    std::string comp;
    int port = 0;
};

struct Wire : rm_record {
    Wire() : rm_record(K_WIRE) {}
    std::string id;
    int state = 0;
    Port from, to;
    std::string part;
    int pstate = 0;
};

struct Partition : rm_record {
    Partition() : rm_record(K_PARTITION) {}
    std::string id;
    int state = RM_PARTITION_FREE, connection = RM_MESH, small = 0, groups = 0;
    std::string desc, owner, option, mloader, cnload, ioload;
    std::vector<std::string> users;
    std::vector<BP> bps;           // id and state only
    std::vector<NodeCard> cards;   // id and the I/O nodes named
    std::vector<Switch> switches;  // id and connections
    int transit = 0;               // reads left in the transitional state after a boot
    size_t bp_cur = 0, sw_cur = 0, nc_cur = 0, user_cur = 0;
    int bp_set = 0, sw_set = 0, nc_set = 0;  // counts given by rm_set_data
};

struct PartitionList : rm_record {
    PartitionList() : rm_record(K_PARTLIST) {}
    std::vector<Partition> parts;
    size_t cur = 0;
};

struct Job : rm_record {
    Job() : rm_record(K_JOB) {}
    std::string id, part;
    int state = 0, dbid = 0;
};

struct JobList : rm_record {
    JobList() : rm_record(K_JOBLIST) {}
    std::vector<Job> jobs;
    size_t cur = 0;
};

struct Machine : rm_record {
    Machine() : rm_record(K_MACHINE) {}
    std::string name;
    int size[3] = {0, 0, 0};
    int bpsize[3] = {0, 0, 0};
    std::string images[9];
    std::vector<BP> bps;
    std::vector<Switch> switches;
    std::vector<Wire> wires;
    size_t bp_cur = 0, sw_cur = 0, wire_cur = 0;
};

// A failure the file asks for: the call `call` (with that code or id when
// given) fails with rc from its `from`-th occurrence on, `times` times (0:
// always); or a definition is renamed; or a boot passes `transit` reads
// in the configuring state.
struct Fault {
    std::string call, id;
    int code = -1;
    int rc = 0;
    int from = 1, times = 1;
    std::string rename;
    int transit = 0;
    int seen = 0, fired = 0;
};

// The whole file: the machine, its partitions and jobs, the faults, and
// the lines of the file other than partitions (kept for the write-back).
struct State {
    Machine m;
    std::vector<Partition> parts;
    std::vector<Job> jobs;
    std::vector<Fault> faults;
    std::vector<std::string> lines;
    bool calllog = true;
};

// Parses the text of a machine file: true, or false with `why` naming the
// line ("<path>:<line>: <reason>").
bool parse(const std::string &path, const std::string &text, State &st, std::string &why);
// The partition's line of the file.
std::string partition_line(const Partition &p);

}  // namespace vqsim

#endif
