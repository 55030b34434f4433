// Finished jobs as a job queue daemon writes them to its history file, for
// the tests of the history records, cvsummary and cvacctmrg.
//
//   Job *job = history_job("sub.example.com.7", "alice", 1700000000,
//                          {{"sub.example.com.7.0", "batch", "node01", 1700000060, 1700000160, 30}});
//   std::string bytes;
//   cv_history_encode_job(*job, bytes);
//   job->rel_ref(nullptr);
#ifndef TESTS_SUPPORT_HISTORYJOBS_H
#define TESTS_SUPPORT_HISTORYJOBS_H

#include <string>
#include <vector>

#include "cvapi/model/HistoryRecord.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/StepVars.h"

namespace pool {

struct HistoryStepSpec {
    const char *id;
    const char *cls;
    const char *machine;  // null: the step never ran
    int dispatch;         // seconds; 0 with no machine
    int completion;       // seconds
    int job_cpu;          // user seconds of the job on its machine
    const char *group = "No_Group";
    const char *account = "";
    int state = 8;  // completed
};

// A job (one reference, the caller's) of `owner` queued at `queue_date`
// with the given steps. The job's name is its id with "name_" in front.
inline Job *history_job(const char *id, const char *owner, int queue_date,
                        const std::vector<HistoryStepSpec> &steps, const char *unix_group = "staff") {
    Job *job = new Job();
    job->get_ref("history_job");
    job->set_id(id);
    job->set_name(string("name_") + id);
    job->set_owner(owner);
    job->set_queue_date(queue_date);
    const char *dot = strrchr(id, '.');
    job->set_submit_host(string(id, size_t(dot ? dot - id : 0)));
    job->credential()->setGroupName(unix_group);
    int n = 0;
    for (const HistoryStepSpec &s : steps) {
        HistoryStep *step = new HistoryStep();
        step->set_id(s.id);
        step->set_number(n++);
        StepVars *v = step->stepVars();
        v->_step_class = s.cls;
        v->_group = s.group;
        v->_account = s.account;
        step->_state = s.state;
        step->_state_change_time = s.completion;
        step->_completion_date = s.completion;
        if (s.machine) {
            step->set_dispatch_time(s.dispatch);
            Status *st = step->addMachineStatus(s.machine);
            st->jobRusage().utime_sec = s.job_cpu;
            st->starterRusage().stime_sec = 1;
        }
        job->addStep(step);
    }
    return job;
}

// The history records of the jobs, in order (each job's steps in order).
inline std::string history_bytes(const std::vector<Job *> &jobs) {
    std::string out;
    for (Job *j : jobs) cv_history_encode_job(*j, out);
    return out;
}

inline void release_jobs(std::vector<Job *> &jobs) {
    for (Job *j : jobs) j->rel_ref("history_job");
    jobs.clear();
}

}  // namespace pool

#endif
