// Nodes and tasks of a step: a step asks for one or more nodes (a range of
// machine instances each), a node runs one or more tasks. A step owns its
// nodes, a node its tasks.
#ifndef CVAPI_MODEL_NODE_H
#define CVAPI_MODEL_NODE_H

#include "common/UiList.h"
#include "cvapi/objects/Context.h"

class Task : public Context {
  public:
    CV_FIELDS(Task);

    enum { TASK_PLAIN = 0, TASK_MASTER = 1 };

    Task() : _task_type(TASK_PLAIN), _num_tasks(1) {}
    ~Task() override {}

    int sub_type() const override { return CV_TASK; }
    const char *type_name() const override { return "Task"; }

    const string &name() const { return _name; }
    void set_name(const string &n) { _name = n; }
    int task_type() const { return _task_type; }
    void set_task_type(int t) { _task_type = t; }
    int num_tasks() const { return _num_tasks; }
    void set_num_tasks(int n) { _num_tasks = n; }

  protected:
    string _name;
    int _task_type;
    int _num_tasks;
};

class Node : public Context {
  public:
    CV_FIELDS(Node);

    Node() : _min_instances(1), _max_instances(1) {}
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

  protected:
    string _name;
    int _min_instances;
    int _max_instances;
    UiList<Task> _tasks;
};

#endif
