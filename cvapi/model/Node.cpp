// Nodes and tasks (see Node.h).
#include "cvapi/model/Node.h"

#include "cvapi/objects/ListCodec.h"

CV_FIELD_TABLE(Task, Context, CV_FIELD(Task, _name, CV_TASK_NAME, "TaskName"),
               CV_FIELD(Task, _task_type, CV_TASK_TYPE, "TaskType"),
               CV_FIELD(Task, _num_tasks, CV_TASK_NUM_TASKS, "NumTasks"))

CV_FIELD_TABLE(Node, Context, CV_FIELD(Node, _name, CV_NODE_NAME, "NodeName"),
               CV_FIELD(Node, _min_instances, CV_NODE_MIN_INSTANCES, "MinInstances"),
               CV_FIELD(Node, _max_instances, CV_NODE_MAX_INSTANCES, "MaxInstances"),
               CV_FIELD_CODE(Node, CV_NODE_TASK, nullptr, encodeTasks, decodeTask))

Node::~Node() {
    while (Task *t = _tasks.delete_first()) delete t;
}

void Node::addTask(Task *task) {
    if (task != nullptr) _tasks.insert_last(task);
}

int Node::encodeTasks(CvStream &s, const CvField &f) { return cv_encode_list(s, f.spec, _tasks); }

int Node::decodeTask(CvStream &s, const CvField &) {
    Task *t = cv_decode_item<Task>(s);
    if (t == nullptr) return 0;
    addTask(t);
    return 1;
}
