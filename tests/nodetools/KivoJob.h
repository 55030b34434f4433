// Jobs of the checkpoint programs' tests: one parallel step under the
// checkpoint library with its checkpoint job id, physical network,
// virtual-address netmask and master virtual address, and nodes of
// machines (each with its virtual-address machine), written as the job
// information file the starter gives the programs.
#ifndef TESTS_NODETOOLS_KIVOJOB_H
#define TESTS_NODETOOLS_KIVOJOB_H

#include <string>
#include <utility>
#include <vector>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace kivotest {

struct StepSpec {
    std::string ckpt_job_id = "ck7";
    std::string physnet = "net0";
    std::string netmask = "255.255.255.0";
    std::string master_vip = "10.9.0.1";
    std::string ckpt_dir = "/home/u/ck";
    std::string ckpt_file = "job7";
    // The first node holds a task besides the master task.
    bool tasks_beside_master = true;
    // Per node: (machine, virtual-address machine); an empty one has none.
    std::vector<std::vector<std::pair<std::string, std::string>>> nodes;
};

inline Job *kivo_job(const StepSpec &spec) {
    Job *job = new Job();
    job->set_id(string("node7.42"));
    job->set_number(42);
    JobStep *s = new JobStep();
    s->set_id(string("node7.42.0"));
    s->set_stepType(1);
    s->set_ckptJobId(string(spec.ckpt_job_id.c_str()));
    s->_primary_network = spec.physnet.c_str();
    s->_virtual_netmask = spec.netmask.c_str();
    s->_kyv_virtual_ip = spec.master_vip.c_str();
    StepVars *sv = s->stepVars();
    sv->_flags |= 0x100;
    sv->seldomPart()._ckpt_dir = spec.ckpt_dir.c_str();
    sv->seldomPart()._ckpt_file = spec.ckpt_file.c_str();
    bool first = true;
    for (const auto &machines : spec.nodes) {
        Node *n = new Node();
        Task *t = new Task();
        if (first) t->set_task_type(Task::TASK_MASTER);
        n->addTask(t);
        if (first && spec.tasks_beside_master) n->addTask(new Task());
        first = false;
        for (const auto &m : machines) {
            CvMachine *cm = new CvMachine(string(m.first.c_str()));
            NodeMachineUsage *u = n->addMachine(cm, 1);
            u->setZukVirtualIp(string(m.second.c_str()));
        }
        s->addNode(n);
    }
    job->addStep(s);
    return job;
}

// Writes the job of `spec` to `path`: "" or the reason.
inline std::string write_job(const StepSpec &spec, const std::string &path) {
    Job *job = kivo_job(spec);
    string why;
    const int rc = cv_write_job_info(path.c_str(), job, &why);
    delete job;
    return rc == 0 ? std::string() : std::string(why.chars());
}

}  // namespace kivotest

#endif
