// The job dump of cvsubmit -P: the job that the submission built from the
// job command file, one value per line, block by block (job, credential,
// environments, step list, then each step with its adapter requirements,
// step variables, nodes, tasks and task variables).
//
// A line is the field's dotted name left-justified in 26 columns, ":" and
// the value; a value of a field our job model does not keep is printed as
// the submission leaves it (0, empty, FALSE, a null address).
#ifndef COMMANDS_LIB_JOBDUMP_H
#define COMMANDS_LIB_JOBDUMP_H

#include <ostream>

class AdapterReq;
class Credential;
class Job;
class JobStep;
class Node;
class Step;
class StepVars;
class Task;

// The whole dump on standard output; reopens the message catalog under the
// program name "cvparse" first.
void print_job(Job *job);
// The same on `out`, without touching the catalog.
void print_job(Job *job, std::ostream &out);

// The blocks; each answers 0.
int print_credential(Credential *c, std::ostream &out);
int print_environment(Job *job, std::ostream &out);
int print_steplist(Job *job, std::ostream &out);
int print_step(Step *step, std::ostream &out);
int print_adapter_requirements(AdapterReq *req, std::ostream &out);
int print_stepvars(StepVars *sv, std::ostream &out);
int print_node(Node *node, StepVars *sv, std::ostream &out);
int print_task(Task *task, std::ostream &out);
// A task of a parallel step that is not its master shows as a parallel one.
int print_task(Task *task, bool parallel_step, std::ostream &out);
int print_taskvars(Task *task, std::ostream &out);

#endif
