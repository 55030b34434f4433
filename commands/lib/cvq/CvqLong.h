// cvq -l: a block of labelled lines per job step (DisplayStepLong), the
// host status tree of a step that runs on many machines, and the small
// formatters of the long listing's node section and detail block.
#ifndef COMMANDS_LIB_CVQ_CVQLONG_H
#define COMMANDS_LIB_CVQ_CVQLONG_H

#include <cstdint>
#include <ctime>

#include "common/SimpleVector.h"
#include "cvapi/base/cvstring.h"
#include "commands/lib/cvq/CvqRecords.h"

class Job;

// The machines of the current step in tree order, and the tree's fan-out.
extern SimpleVector<_cvq_mach *> step_all_machines;
extern int hic_fan_out;

// The long listing of one step. `query` 2 (-x) shows the environment and
// the usage detail; `mode` does not change the output.
void DisplayStepLong(int mode, _cvq_step *step, int query, Job *job);

// The subtree of step_all_machines at `index` in pre-order: the children
// of index n reached with stride a are n + a, n + 2a, ... n + k*a (k the
// fan-out), each walked with stride a*k. A heading at index 0 (naming the
// cluster when one is given).
void DisplayStepHTreePreorder(int index, int depth, int stride, const char *cluster);

// ---- formatters -------------------------------------------------------------

// The values of one adapter usage that its text shows.
struct CvqAdapterView {
    string name;
    string protocol;
    int mode = 0;  // 0 user space, other values IP
    int window = -1;
    int exclusive = 0;   // 1: not shared
    int64_t memory = 0;  // bytes
    int64_t rcxt_blocks = 0;
    int64_t extra = 0;  // the further value of type-145 adapters
    int type_code = 0;  // 94 and 145 count rCxt blocks
    string vip;
};

// name(protocol,US|IP,window,Shared|Not Shared,memory M or rCxt Blks[,extra][,VIP=..]);
// cut to 123 characters and "...)" past 128.
string FormatAdapterView(const CvqAdapterView &a);
// The text of an adapter record (empty for null or a record without usage).
string FormatAdapterRecord(_cvq_adapter *adapter);
// The records' texts joined by ","; `out` is emptied first.
void FormatAdapterList(_cvq_adapter **adapters, int count, string &out);
// Appends "," and each CPU text to `out`.
void FormatCpuList(_cvq_task_cpu **cpus, int count, string &out);
// host (short name, at most 48 characters, "null" without machine):task id,
// then the adapters and the CPU list.
string FormatTaskInstance(_cvq_task_inst *instance);
// The adapter requirements joined by ","; past 1018 characters the first
// 1019 and "...)".
string FormatAdapterReqList(_cvq_adapter_req **reqs, int count);
// The two usage blocks of the detail (total seconds and microseconds
// summed in 64 bits).
void display_rusage_starter(rusage64 *usage);
void display_rusage_step(rusage64 *usage);
// "%02d/%02d %02d:%02d" of local month, day, hour, minute; with the year
// "%02d/%02d/%04d %02d:%02d".
string CreateTimeString(time_t *when, int with_year);
// A total of seconds and microseconds as the usage blocks print it:
// microseconds at or above 1000000 carry into the seconds.
void cvq_total_time(int64_t user_sec, int64_t user_usec, int64_t sys_sec, int64_t sys_usec, int64_t &sec,
                    int64_t &usec);

#endif
