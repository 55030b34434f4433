// Nodes and tasks of a step: a step asks for one or more nodes (a range of
// machine instances each), a node runs one or more tasks. A step owns its
// nodes, a node its tasks.
#ifndef CVAPI_MODEL_NODE_H
#define CVAPI_MODEL_NODE_H

#include <cstdint>
#include <vector>

#include "common/UiList.h"
#include "cvapi/objects/BitArray.h"
#include "cvapi/objects/Context.h"

class CpuUsage;
class CvAdapter;
class CvAdapterUsage;
class CvMachine;
class CvResourceReq;
class Step;

class Task : public Context {
  public:
    CV_FIELDS(Task);

    enum { TASK_PLAIN = 0, TASK_MASTER = 1 };
    // Bound on the resource requirements a peer may send.
    enum { kMaxReqs = 1024 };

    Task() : _task_type(TASK_PLAIN), _num_tasks(1) {}
    ~Task() override;

    int sub_type() const override { return CV_TASK; }
    const char *type_name() const override { return "Task"; }

    const string &name() const { return _name; }
    void set_name(const string &n) { _name = n; }
    int task_type() const { return _task_type; }
    void set_task_type(int t) { _task_type = t; }
    int num_tasks() const { return _num_tasks; }
    void set_num_tasks(int n) { _num_tasks = n; }
    // The program the task runs and its arguments (one text).
    const string &executable() const { return _executable; }
    void set_executable(const string &e) { _executable = e; }
    const string &arguments() const { return _arguments; }
    void set_arguments(const string &a) { _arguments = a; }
    // Where a data-staging step runs, read from its master task: 1 on the
    // application step's master machine, 2 on every machine of the
    // application step; 0 (and other values) leave its placement free.
    // Travels only when not 0.
    int dstgNode() const { return _dstg_node; }
    void set_dstgNode(int n) { _dstg_node = n; }

    // Consumable resources each instance of the task asks for ("name",
    // amount; a second requirement of a name adds to the first).
    void addResourceReq(const string &name, uint64_t amount);
    UiList<CvResourceReq> &resourceReqs() { return _resource_reqs; }
    // The amount of `name` one instance of the task asks for (0: none).
    uint64_t resourceReq(const char *name);
    int encodeResourceReqs(CvStream &s, const CvField &f);
    int decodeResourceReq(CvStream &s, const CvField &f);

  protected:
    string _name;
    int _task_type;
    int _num_tasks;
    string _executable;
    string _arguments;
    UiList<CvResourceReq> _resource_reqs;  // owned
    int _dstg_node = 0;
};

// What one node of a step holds on one machine: how many instances of the
// node run there, the adapter usages of their tasks (each with its
// adapter) and their processor usages. The usage holds one reference on
// the machine, on each adapter, adapter usage and processor usage.
//
// On a stream the machine travels by name; the receiver finds its own
// machine object of that name through Machine::_findFcn (when installed),
// and adapter usages are matched to that machine's adapters by name.
class NodeMachineUsage : public Context {
  public:
    CV_FIELDS(NodeMachineUsage);

    // Bound on the adapter and processor usages a peer may send.
    enum { kMaxEntries = 65536 };

    struct AdapterEntry {
        CvAdapter *adapter;
        CvAdapterUsage *usage;
    };

    NodeMachineUsage() {}
    NodeMachineUsage(CvMachine *machine, int count);
    ~NodeMachineUsage() override;

    int sub_type() const override { return CV_NODE_MACHINE_USAGE; }
    const char *type_name() const override { return "NodeMachineUsage"; }

    CvMachine *machine() const { return _machine; }
    const string &machineName() const { return _machine_name; }
    int count() const { return _count; }
    void setCount(int n) { _count = n; }
    // The virtual address of the machine's ZUK daemon for a SavoPlex step
    // (travels only when set).
    const string &zukVirtualIp() const { return _zuk_virtual_ip; }
    void setZukVirtualIp(const string &a) { _zuk_virtual_ip = a; }
    // The SMT state (SmtStateType) the machine last reported for the step
    // when it was ready to run it; -1 while it has reported none (travels
    // only when known).
    int smtState() const { return _smt_state; }
    void setSmtState(int s) { _smt_state = s; }

    // The usage takes a reference on both.
    void addAdapter(CvAdapter *adapter, CvAdapterUsage *usage);
    // Drops the entries of that adapter (and their references).
    void removeAdapter(CvAdapter *adapter);
    std::vector<AdapterEntry> &adapters() { return _adapters; }
    // The usage takes a reference.
    void addCpuUsage(CpuUsage *usage);
    std::vector<CpuUsage *> &cpuUsages() { return _cpu_usages; }
    void clearCpuUsages();

    // A planned placement hands a machine's CPU and adapter usages to the
    // tasks [offset, offset + count) of this usage: the usages at those
    // positions of each list are added (a reference each; adapter usages
    // with the machine's adapter of their name). unassignAffinityUsages
    // drops every CPU usage and every adapter entry again.
    void assignAffinityUsages(const std::vector<CpuUsage *> &cpus,
                              const std::vector<CvAdapterUsage *> &adapters, int count, int offset);
    void unassignAffinityUsages();
    // Set when assignAffinityUsages handed adapter usages: the usage then
    // carries its adapters and needs no adapter planning of its own.
    bool carriesAdapters() const { return _carries_adapters; }

    int encodeAdapters(CvStream &s, const CvField &f);
    int decodeAdapter(CvStream &s, const CvField &f);
    int encodeCpus(CvStream &s, const CvField &f);
    int decodeCpus(CvStream &s, const CvField &f);
    int insert(CV_Specification spec, Element *value) override;

  protected:
    void resolveMachine();

    CvMachine *_machine = nullptr;  // one reference
    string _machine_name;
    int _count = 0;
    std::vector<AdapterEntry> _adapters;
    std::vector<CpuUsage *> _cpu_usages;
    bool _carries_adapters = false;
    string _zuk_virtual_ip;
    int _smt_state = -1;
};

class Node : public Context {
  public:
    CV_FIELDS(Node);

    Node() : _min_instances(1), _max_instances(1), _step(nullptr) {}
    ~Node() override;

    int sub_type() const override { return CV_NODE; }
    const char *type_name() const override { return "Node"; }

    const string &name() const { return _name; }
    void set_name(const string &n) { _name = n; }
    int minInstances() const { return _min_instances; }
    int maxInstances() const { return _max_instances; }
    void set_instances(int min, int max) {
        _min_instances = min;
        _max_instances = max;
    }

    // The node takes the task over.
    void addTask(Task *task);
    Task *getFirstTask(UiLink<Task> *&cursor) {
        cursor = nullptr;
        return _tasks.next(cursor);
    }
    Task *getNextTask(UiLink<Task> *&cursor) { return _tasks.next(cursor); }
    int taskCount() const { return _tasks.count(); }

    // Tasks travel as one CV_NODE_TASK entry each.
    int encodeTasks(CvStream &s, const CvField &f);
    int decodeTask(CvStream &s, const CvField &f);

    // The step the node belongs to (set by Step::addNode; not owned).
    Step *step() const { return _step; }
    void setStep(Step *s) { _step = s; }

    // Tasks one instance of the node starts (the tasks that are not the
    // master task).
    int initiatorCount(int unused = 0);
    // The node's entry in its step's host list.
    int hostListIndex() const { return _host_list_index; }
    void setHostListIndex(int i) { _host_list_index = i; }
    // What one instance of the node asks of the resource `name`: the sum
    // over its tasks of the per-task amount times the task count.
    uint64_t resourceRequirement(const char *name);
    // The node statement: what each instance of the node asks as a whole,
    // besides its tasks' statements (owned; one CV_NODE_RESOURCE_REQ entry
    // each on the wire, none when empty).
    UiList<CvResourceReq> &nodeResourceReqs() { return _node_resource_reqs; }
    // The requirement of that name (letter case ignored), or null.
    CvResourceReq *findNodeResourceReq(const char *name);
    void clearNodeResourceReqs();
    int encodeNodeResourceReqs(CvStream &s, const CvField &f);
    int decodeNodeResourceReq(CvStream &s, const CvField &f);

    // Machine usages, in the order the machines were added. addMachine
    // adds `count` instances on the machine (a new usage, or more
    // instances on the existing one) and answers the usage.
    NodeMachineUsage *addMachine(CvMachine *machine, int count);
    NodeMachineUsage *findMachineUsage(CvMachine *machine);
    std::vector<NodeMachineUsage *> &machineUsages() { return _machine_usages; }
    void removeMachine(CvMachine *machine);
    void clearMachineUsages();
    // Drops the usages left without instances, keeping the order.
    void compactMachines();
    int encodeUsages(CvStream &s, const CvField &f);
    int decodeUsage(CvStream &s, const CvField &f);

  protected:
    string _name;
    int _min_instances;
    int _max_instances;
    UiList<Task> _tasks;
    Step *_step;
    int _host_list_index = 0;
    std::vector<NodeMachineUsage *> _machine_usages;  // owned
    UiList<CvResourceReq> _node_resource_reqs;        // owned
};

#endif
