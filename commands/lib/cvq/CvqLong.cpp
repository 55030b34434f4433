// cvq -l (see CvqLong.h).
#include "commands/lib/cvq/CvqLong.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/StepStatus.h"
#include "commands/lib/cvq/CvqGlobals.h"
#include "commands/lib/cvq/CvqWhy.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VelQuon.h"

// Prints the long listing of one step as labelled lines: DisplayStepLong walks the step's record
// and its Step object, and the helpers below turn single values or whole sections into text. This
// list carries the hosts of the step being printed from the section that collects them to
// DisplayStepHTreePreorder, which reads nothing else but hic_fan_out. Both are globals that
// outlive a step, so they must be set anew before a tree is printed. The list holds bare pointers:
// node_section puts in machines owned by the step's record, while cluster_trees puts in machines
// it creates and must free itself.
SimpleVector<_cvq_mach *> step_all_machines(0, 5);
// Children per host in the tree. DisplayStepHTreePreorder reads it at each level, so it has to be
// set before the first call and left alone until the tree is done; at 0 the tree is the root host
// alone.
int hic_fan_out = 0;

namespace {

// Record fields may be null, and a null must not reach a "%s" of the listing; the label is then
// printed with an empty value.
const char *t(const char *text) { return text ? text : ""; }

// Returns a string by value, so a caller that takes .chars() of it has to use the pointer within
// the same statement, before the temporary is destroyed.
string time_text(int64_t when) { return NLS_Time_r(static_cast<time_t>(when)); }

const char *yes_no(int v) { return v ? "yes" : "no"; }

// "%d" of a value above 0, else the empty text.
string positive(int v) {
    // A fresh string is empty, so 0 and negative values, including a -1 that stands for "not set",
    // print as a bare label.
    string s;
    if (v > 0) s.sprintf("%d", v);
    return s;
}

// The flag decides what an unlisted value looks like. The requested wiring passes true, so a
// missing value of -1 shows "Unknown"; the allocated wiring passes false, so the same -1 shows
// nothing. The value 2 has no case of its own and also takes the default.
const char *wiring(int v, bool unknown_text) {
    switch (v) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 3:
            return "PREFER TORUS";
        default:
            return unknown_text ? "Unknown" : "";
    }
}

// The task whose resources the listing shows: the master task, or for a
// parallel step a task that is not the master; for a step without a
// master its first task.
Task *resource_task(Step *step) {
    // One pass over the nodes and their tasks remembers the first task met, the first master and
    // the first task that is not a master. The choice is made after the loops because a master may
    // come later than other tasks. The result is null when the step has no tasks.
    UiLink<Node> *nc = nullptr;
    Task *first = nullptr, *master = nullptr, *other = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *k = n->getFirstTask(tc); k; k = n->getNextTask(tc)) {
            if (!first) first = k;
            if (k->task_type() == Task::TASK_MASTER) {
                if (!master) master = k;
            } else if (!other) {
                other = k;
            }
        }
    }
    // A parallel step falls back to its master when it has no other task. For the other step
    // types, a step with tasks but no master gets the first one, so null still means that there
    // are no tasks at all.
    if (step->stepType() == 1) return other ? other : master;
    return master ? master : first;
}

// Names are compared without regard to case. A name matched here has its amount written in byte
// units by resource_text; other resources are plain counts.
bool is_memory(const string &name) {
    return strcasecmp(name.chars(), "ConsumableMemory") == 0 ||
           strcasecmp(name.chars(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.chars(), "ConsumableLargePageMemory") == 0;
}

// " name(amount)" per requirement, blanks at both ends removed.
string resource_text(UiList<CvResourceReq> *reqs) {
    // A null list gives the empty text, which DisplayStepLong relies on for a step without a task
    // to show. An amount of 4 for ConsumableCpus becomes "ConsumableCpus(4)", and further
    // requirements follow after one blank each.
    string out;
    if (!reqs) return out;
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = reqs->next(c); r; r = reqs->next(c)) {
        string amount;
        if (is_memory(r->name()))
            amount = AbbreviatedByteFormat3(static_cast<int64_t>(r->amount()));
        else
            amount.sprintf("%llu", static_cast<unsigned long long>(r->amount()));
        out += " ";
        out += r->name();
        out += "(";
        out += amount;
        out += ")";
    }
    // The loop puts a blank before each entry, so the first one leaves a leading blank that has to
    // go.
    out.strip();
    return out;
}

// What the step's running instances use of a consumable resource: each
// task's requirement times its instances on the node's machines.
int64_t consumable_used(Step *step, const char *name) {
    // For example, a node placed on two machines with a count of 1 each has 2 instances; a task
    // there with num_tasks 4 that needs 2 of the resource adds 2 * 2 * 4 = 16. A node without
    // machine usages adds 0, so a step that has not been placed shows no use.
    int64_t total = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        int instances = 0;
        for (NodeMachineUsage *u : n->machineUsages())
            if (u) instances += u->count();
        UiLink<Task> *tc = nullptr;
        for (Task *k = n->getFirstTask(tc); k; k = n->getNextTask(tc)) {
            // Master tasks count as 0 and so add nothing to the total. A num_tasks of 0 or less
            // counts as one task, so that its requirement is not lost.
            const int per =
                k->task_type() == Task::TASK_MASTER ? 0 : (k->num_tasks() > 0 ? k->num_tasks() : 1);
            // The requirement is widened first, so that the whole product is worked out in 64
            // bits.
            total += static_cast<int64_t>(k->resourceReq(name)) * instances * per;
        }
    }
    return total;
}

// The adapter memory of the step's usages, and whether the first switch
// adapter among them counts rCxt blocks.
int64_t adapter_memory(Step *step, bool &rcxt) {
    // The sum takes in the usages of adapters of all types, while the unit is settled by a single
    // switch adapter. The caller has to look at rcxt before printing, since the same number is
    // either a count of blocks or an amount of bytes.
    int64_t total = 0;
    bool found = false;
    rcxt = false;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            if (!u) continue;
            for (const NodeMachineUsage::AdapterEntry &e : u->adapters()) {
                if (e.usage) total += e.usage->_window_memory;
                // Once found is set, later switch adapters no longer change rcxt, so the order of
                // the nodes and usages decides for a step with mixed adapters. Without a switch
                // adapter rcxt stays false and the total is shown as bytes.
                if (!found && e.adapter && e.adapter->isType(CV_SWITCH_ADAPTER)) {
                    found = true;
                    rcxt = e.adapter->isType(94) || e.adapter->isType(145);
                }
            }
        }
    }
    return total;
}

// Prints the same labels in the same order whether or not the step has limits; with a null record
// the values are empty. Each limit goes through the helper for its kind: tl for times, bl for byte
// sizes, ul for plain counts.
void limit_lines(const _cvq_limits *l) {
    string a;
    // The three helpers hand the one string a to the formatter and return a bare pointer, so the
    // text of one call should be printed before the next call is made. That is why each line below
    // formats a single limit.
    auto tl = [&](int64_t v) -> const char * { return l ? FormatTimeLimit(a, v).chars() : ""; };
    auto bl = [&](int64_t v) -> const char * { return l ? FormatByteLimit(a, v).chars() : ""; };
    auto ul = [&](int64_t v) -> const char * { return l ? FormatUnitLimit(a, v).chars() : ""; };
    // The arguments below read fields of v even when l is null, so v needs an object to refer to.
    // The zeros of z are never shown, because the helpers return the empty text in that case.
    const _cvq_limits z{};
    const _cvq_limits &v = l ? *l : z;
    CV_LINE(CMD_MSG, CV_CAT(14, 440, "    Ckpt Hard Limit: %1$s\n"), tl(v.ckpt_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 442, "    Ckpt Soft Limit: %1$s\n"), tl(v.ckpt_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 53, "     Cpu Hard Limit: %1$s\n"), tl(v.cpu_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 55, "     Cpu Soft Limit: %1$s\n"), tl(v.cpu_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 57, "    Data Hard Limit: %1$s\n"), bl(v.data_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 59, "    Data Soft Limit: %1$s\n"), bl(v.data_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 790, "      As Hard Limit: %1$s\n"), bl(v.as_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 791, "      As Soft Limit: %1$s\n"), bl(v.as_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 792, "   Nproc Hard Limit: %1$s\n"), ul(v.nproc_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 793, "   Nproc Soft Limit: %1$s\n"), ul(v.nproc_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 794, " Memlock Hard Limit: %1$s\n"), bl(v.memlock_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 795, " Memlock Soft Limit: %1$s\n"), bl(v.memlock_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 796, "   Locks Hard Limit: %1$s\n"), ul(v.locks_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 797, "   Locks Soft Limit: %1$s\n"), ul(v.locks_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 798, "  Nofile Hard Limit: %1$s\n"), ul(v.nofile_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 799, "  Nofile Soft Limit: %1$s\n"), ul(v.nofile_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 61, "    Core Hard Limit: %1$s\n"), bl(v.core_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 63, "    Core Soft Limit: %1$s\n"), bl(v.core_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 65, "    File Hard Limit: %1$s\n"), bl(v.file_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 67, "    File Soft Limit: %1$s\n"), bl(v.file_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 69, "   Stack Hard Limit: %1$s\n"), bl(v.stack_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 71, "   Stack Soft Limit: %1$s\n"), bl(v.stack_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 73, "     Rss Hard Limit: %1$s\n"), bl(v.rss_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 75, "     Rss Soft Limit: %1$s\n"), bl(v.rss_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 77, "Step Cpu Hard Limit: %1$s\n"), tl(v.step_cpu_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 79, "Step Cpu Soft Limit: %1$s\n"), tl(v.step_cpu_soft));
    CV_LINE(CMD_MSG, CV_CAT(14, 81, "Wall Clk Hard Limit: %1$s\n"), tl(v.wall_clock_hard));
    CV_LINE(CMD_MSG, CV_CAT(14, 83, "Wall Clk Soft Limit: %1$s\n"), tl(v.wall_clock_soft));
}

// The Vel Quon lines: what the step variables ask for, and what the step
// was given (its partition, the partition's state, size, shape and
// wiring, the control system's job and its state).
void velquon_lines(StepVars *sv, const _cvq_step *s) {
    string a;
    CV_LINE(CMD_MSG, CV_CAT(14, 708, "     Size Requested: %1$s\n"),
            positive(sv ? sv->seldom()._vq_size : 0).chars());
    // A non-empty partition name is what marks the step as having been given a partition. The
    // allocated size, shape, wiring, states, job id and lists below all depend on it, so values
    // left in the record without a partition are not shown.
    const bool given = s->vq_partition && *s->vq_partition;
    CV_LINE(CMD_MSG, CV_CAT(14, 709, "     Size Allocated: %1$s\n"),
            positive(given ? s->vq_size : 0).chars());
    // Only the x size is tested; without variables or with x at 0, a stays empty and so does the
    // line. Sizes 4, 4 and 8 print as "4x4x8".
    if (sv && sv->_vq_shape.x() > 0)
        a.sprintf("%dx%dx%d", sv->_vq_shape.x(), sv->_vq_shape.y(), sv->_vq_shape.z());
    CV_LINE(CMD_MSG, CV_CAT(14, 710, "    Shape Requested: %1$s\n"), a.chars());
    // The allocated shape, wiring and job id are kept by CvQueryStep alone. For another kind of
    // step, or a null one, q is null and those lines print empty values.
    const CvQueryStep *q = given ? dynamic_cast<const CvQueryStep *>(s->step) : nullptr;
    string shape;
    // The size test comes first because the three elements are read without any further check.
    if (q && q->_vq_allocated_shape.size() == 3 && q->_vq_allocated_shape[0] > 0)
        shape.sprintf("%dx%dx%d", q->_vq_allocated_shape[0], q->_vq_allocated_shape[1],
                      q->_vq_allocated_shape[2]);
    CV_LINE(CMD_MSG, CV_CAT(14, 711, "    Shape Allocated: %1$s\n"), shape.chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 712, "   Wiring Requested: %1$s\n"),
            wiring(sv ? sv->seldom()._vq_connection : -1, true));
    CV_LINE(CMD_MSG, CV_CAT(14, 713, "   Wiring Allocated: %1$s\n"),
            wiring(q ? q->_vq_allocated_connection : -1, false));
    // Rotation allowed: the variables' rotate bit, or vq_rotate as the job
    // command file gave it.
    CV_LINE(CMD_MSG, CV_CAT(14, 715, "             Rotate: %1$s\n"),
            sv && ((sv->_flags & 0x10) || sv->seldom()._vq_rotate) ? "True" : "False");
    // A negative state means that there is none, so it is not passed to enum_to_string. The
    // partition state below follows the same rule.
    CV_LINE(CMD_MSG, CV_CAT(14, 720, "   Vel Quon Status: %1$s\n"),
            given && s->vq_job_state >= 0 ? enum_to_string((vq_job_state_t)s->vq_job_state) : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 716, "   Vel Quon Job Id: %1$s\n"), positive(q ? q->_vq_job_id : 0).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 719, "Partition Requested: %1$s\n"),
            sv ? sv->seldom()._vq_partition.chars() : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 717, "Partition Allocated: %1$s\n"), given ? s->vq_partition : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 827, "  VQ Partition Type: %1$s\n"),
            sv ? enum_to_string((vq_partition_type_t)sv->seldom()._vq_partition_type) : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 806, " VQ Partition State: %1$s\n"),
            given && s->vq_partition_state >= 0 ? enum_to_string((vq_partition_state_t)s->vq_partition_state)
                                                : "");
    // The partition's base partitions and I/O nodes, as the negotiator
    // gave them the step.
    auto comma_list = [given, s](Vector<string> Step::*list) {
        string text;
        if (!given || !s->step) return text;
        const Vector<string> &v = s->step->*list;
        for (int i = 0; i < v.size(); ++i) {
            if (i) text += ",";
            text += v[i];
        }
        return text;
    };
    CV_LINE(CMD_MSG, CV_CAT(14, 810, "Base Partition List: %1$s\n"), comma_list(&Step::_vq_bps).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 809, "     IONodes Per BP: %1$s\n"), comma_list(&Step::_vq_ionodes).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 762, "    VQ Requirements: %1$s\n"),
            sv ? sv->seldom()._vq_requirements.chars() : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 718, "         Error Text: %1$s\n"), "");
}

// The line of 80 "-" around the node section.
void dashes() {
    CV_LINE(CMD_MSG,
            CV_CAT(14, 377,
                   "--------------------------------------------------------------------------------\n"));
}

// The first task of the first node of a record.
_cvq_task *first_task(_cvq_step *s) {
    // Tests the pointers and not the counts, so a tasks array that is present must have at least
    // one slot. The result may be null, which callers check before they read the executable or the
    // arguments.
    if (!s->nodes || !s->nodes[0] || !s->nodes[0]->tasks) return nullptr;
    return s->nodes[0]->tasks[0];
}

// SOME_RUNNING is shown as plain RUNNING; other states pass unchanged and a null state gives the
// empty text. The node section and the host trees both use this, so a host reads the same in both.
string state_shown(const char *state) {
    if (!state) return string();
    if (strcmp(state, "SOME_RUNNING") == 0) return string("RUNNING");
    return string(state);
}

// Prints the nodes with their hosts and, for a parallel step that is not scale-across, their
// tasks. As a side effect it appends the hosts of a parallel step to step_all_machines when
// schedd_query is set, so the caller has to clear that list beforehand.
void node_section(_cvq_step *s, bool parallel, bool scale_across) {
    dashes();
    // "UNSPECIFIED" counts as no blocking. With blocking, node_max is printed as the total of
    // tasks instead of as a node maximum, and the node minimum is left out.
    const bool blocking = s->blocking && strcmp(s->blocking, "UNSPECIFIED") != 0;
    for (int n = 0; n < s->node_count && s->nodes; ++n) {
        _cvq_node *node = s->nodes[n];
        if (!node) continue;
        CV_LINE(CMD_MSG, CV_CAT(14, 129, "Node\n"));
        CV_LINE(CMD_MSG, CV_CAT(14, 130, "----\n"));
        NewLine();
        CV_LINE(CMD_MSG, CV_CAT(14, 131, "   Name            : %1$s\n"), t(node->name));
        CV_LINE(CMD_MSG, CV_CAT(14, 132, "   Requirements    : %1$s\n"), t(node->requirements));
        CV_LINE(CMD_MSG, CV_CAT(14, 133, "   Preferences     : %1$s\n"), t(node->preferences));
        if (blocking) {
            CV_LINE(CMD_MSG, CV_CAT(14, 374, "   Blocking        : %1$s\n"), s->blocking);
            CV_LINE(CMD_MSG, CV_CAT(14, 375, "   Total Tasks     : %1$d\n"), node->node_max);
        } else {
            CV_LINE(CMD_MSG, CV_CAT(14, 134, "   Node minimum    : %1$d\n"), node->node_min);
            CV_LINE(CMD_MSG, CV_CAT(14, 135, "   Node maximum    : %1$d\n"), node->node_max);
        }
        CV_LINE(CMD_MSG, CV_CAT(14, 136, "   Node actual     : %1$d\n"), node->machine_count);
        if (!node->machines) {
            CV_LINE(CMD_MSG, CV_CAT(14, 139, "   Allocated Hosts :\n"));
        } else {
            for (int m = 0; m < node->machine_count; ++m) {
                _cvq_mach *mach = node->machines[m];
                string host = mach ? t(mach->name) : "";
                // The address is added only when the step is a SavoPlex one, it is parallel,
                // schedd_query is set and the machine has a vip, so the host field is the bare
                // name in other cases.
                if (mach && parallel && schedd_query && mach->vip && s->savoplex) {
                    host += "(VIP=";
                    host += mach->vip;
                    host += ")";
                }
                // Without schedd_query the state field stays empty but its colons remain. A host
                // "n1" of a step that is not parallel is then printed as "n1::-1".
                string state = schedd_query && mach ? state_shown(mach->state) : string();
                string adapters;
                if (!parallel) {
                    // "-1" stands in the third field when there is no adapter text, so the field
                    // is filled in before any CPU text is formatted into the same string.
                    adapters = "-1";
                } else if (mach && mach->adapters) {
                    FormatAdapterList(mach->adapters, mach->adapter_count, adapters);
                } else {
                    adapters = "-1";
                }
                if (parallel && mach && mach->cpus) FormatCpuList(mach->cpus, mach->cpu_count, adapters);
                // The first host carries the label and the rest are continuation lines with "+",
                // in the order of the record.
                if (m == 0)
                    CV_LINE(CMD_MSG, CV_CAT(14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n"), host.chars(),
                            state.chars(), adapters.chars());
                else
                    CV_LINE(CMD_MSG, CV_CAT(14, 138, "                   + %1$s:%2$s:%3$s\n"), host.chars(),
                            state.chars(), adapters.chars());
                // The pointer is borrowed from the step's record. The list must therefore be
                // emptied, without freeing its elements, before the record goes away or before
                // cluster_trees fills it with machines of its own.
                if (parallel && schedd_query && mach) step_all_machines.insert(mach);
            }
        }
        // For other step types and for scale-across steps the node ends with its hosts.
        if (!parallel || scale_across) continue;
        // Filled in by the master task and used for that task's instances only. It starts empty
        // for each node, so an address found for one node does not carry over to the next.
        string vip_text;
        for (int k = 0; k < node->task_count && node->tasks; ++k) {
            _cvq_task *task = node->tasks[k];
            if (!task) continue;
            NewLine();
            const bool master = task->kind == Task::TASK_MASTER;
            if (master) {
                CV_LINE(CMD_MSG, CV_CAT(14, 319, "   Master Task\n"));
                CV_LINE(CMD_MSG, CV_CAT(14, 320, "   -----------\n"));
                NewLine();
                CV_LINE(CMD_MSG, CV_CAT(14, 143, "      Executable   : %1$s\n"), t(task->executable));
                CV_LINE(CMD_MSG, CV_CAT(14, 144, "      Exec Args    : %1$s\n"), t(task->exec_args));
                if (s->vip && s->savoplex) {
                    vip_text = "VIP=";
                    vip_text += s->vip;
                }
            } else {
                CV_LINE(CMD_MSG, CV_CAT(14, 140, "   Task\n"));
                CV_LINE(CMD_MSG, CV_CAT(14, 141, "   ----\n"));
                NewLine();
            }
            string count;
            count.sprintf("%d", task->instance_count);
            CV_LINE(CMD_MSG, CV_CAT(14, 145, "      Num Task Inst: %1$s\n"), count.chars());
            // The count is printed even when the instances themselves are absent; an empty
            // instance line then keeps the layout and the array is not touched.
            if (!task->instances) {
                CV_LINE(CMD_MSG, CV_CAT(14, 146, "      Task Instance: %1$s\n"), "");
                continue;
            }
            for (int i = 0; i < task->instance_count; ++i) {
                string text = FormatTaskInstance(task->instances[i]);
                // The comma is added even when the step has no vip and vip_text is empty.
                if (master && s->savoplex) {
                    text += vip_text;
                    text += ",";
                }
                CV_LINE(CMD_MSG, CV_CAT(14, 146, "      Task Instance: %1$s\n"), text.chars());
            }
        }
    }
}

// The host trees of a scale-across step listed from the main cluster: one
// tree per cluster the step was scheduled to, walked from that cluster's
// record of the step's machines; the clusters without machines named at
// the end.
void cluster_trees(_cvq_step *s) {
    dashes();
    // A fan-out of 0 in the record falls back to the global value here, so that a tree of several
    // hosts can still branch. The plain tree at the end of DisplayStepLong has no such fallback.
    hic_fan_out = s->fan_out != 0 ? s->fan_out : HierarchicalCommunique::global_fanout();
    // node_section may have left pointers owned by the step's record in the list. They have to go
    // before the loop, since the loop frees whatever the list holds after each tree.
    step_all_machines.clear();
    CvQueryStep *q = dynamic_cast<CvQueryStep *>(s->step);
    if (!q) return;
    string missing;
    ContextList<CvMCluster>::cursor_t cc = nullptr;
    ContextList<CvClusterAttribute>::cursor_t ac = nullptr;
    // Both lists advance together: the first attribute belongs to the first cluster, the second to
    // the second, and so on. Both cursors must therefore move on each round, also for a cluster
    // that is skipped, and the walk ends with the shorter list.
    for (;;) {
        CvMCluster *cluster = q->_step_clusters.next(cc);
        CvClusterAttribute *attribute = q->_cluster_attributes.next(ac);
        if (!cluster || !attribute) break;
        CvQueryClusterAttribute *a = dynamic_cast<CvQueryClusterAttribute *>(attribute);
        // An attribute that is not of the query kind is treated like one without machines: the
        // cluster gets no tree and its name goes into the closing message.
        if (!a || a->machines.count() == 0) {
            if (missing.length() > 0) missing += ", ";
            missing += cluster->name();
            continue;
        }
        typedef AttributedSet<CvListedMachine, Status>::AttributedAssociation Pair;
        UiLink<Pair> *mc = nullptr;
        for (Pair *p = a->machines.next(mc); p != nullptr; p = a->machines.next(mc)) {
            _cvq_mach *m = Create_CVQ_MACH(p->object->name().chars(), nullptr, nullptr);
            if (!m) continue;
            // The new machine already has a state, which is released before the field takes its
            // own copy of the real one. A machine without a status attribute is shown as IDLE.
            free(m->state);
            m->state = strdup(p->attribute ? Status::stateName(p->attribute->state()) : "IDLE");
            step_all_machines.insert(m);
        }
        DisplayStepHTreePreorder(0, 0, 1, cluster->name().chars());
        for (int i = 0; i < step_all_machines.size(); ++i) {
            // Free_CVQ_MACH needs the structure still in place, so it runs before the structure
            // itself is freed. The clear after the loop keeps the next cluster's tree from meeting
            // these dead pointers.
            Free_CVQ_MACH(step_all_machines[i]);
            free(step_all_machines[i]);
        }
        step_all_machines.clear();
    }
    if (missing.length() > 0)
        CV_LINE(CMD_MSG, CV_CAT(14, 831, "\nNo hosts received from the following clusters: %1$s\n"),
                missing.chars());
}

// The names of the clusters of the step: those it was scheduled to when
// the answer names them, else those it asked for.
string cluster_list_text(_cvq_step *s, StepVars *sv) {
    // Each name is followed by a blank, the last one too, so clusters a and b give "a b ". Names
    // from the query step win; the requested list is read only when there are none, and a null sv
    // then gives the empty text.
    string list;
    CvQueryStep *q = dynamic_cast<CvQueryStep *>(s->step);
    if (q && q->_step_clusters.count() > 0) {
        ContextList<CvMCluster>::cursor_t c = nullptr;
        for (CvMCluster *m = q->_step_clusters.next(c); m != nullptr; m = q->_step_clusters.next(c)) {
            list += m->name();
            list += " ";
        }
        return list;
    }
    for (int i = 0; sv && i < sv->seldom()._cluster_list.size(); ++i) {
        list += sv->seldom()._cluster_list[i];
        list += " ";
    }
    return list;
}

}  // namespace

// Prints one host and then, by recursion, the hosts below it. The list is read as a tree whose
// root is element 0, so a caller starts with index 0, depth 0 and stride 1. The heading is tied to
// index 0 and appears once, in the form that names the cluster when one is given. An index past
// the end stops the branch, and an empty list prints nothing, not even the heading.
void DisplayStepHTreePreorder(int index, int depth, int stride, const char *cluster) {
    if (index >= step_all_machines.size()) return;
    _cvq_mach *m = step_all_machines[index];
    const string state = state_shown(m ? m->state : nullptr);
    if (index == 0) {
        if (cluster) {
            CV_LINE(CMD_MSG, CV_CAT(14, 830, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n"),
                    cluster);
        } else {
            CV_LINE(CMD_MSG, CV_CAT(14, 785, "Job Step Status on Allocated Hosts \n"));
            CV_LINE(CMD_MSG, CV_CAT(14, 786, "----------------------------------\n\n"));
        }
    }
    CV_LINE(CMD_MSG, CV_CAT(14, 787, "    %1$s:%2$s\n"), m ? t(m->name) : "", state.chars());
    // With a fan-out of 2, host 0 at stride 1 has children 1 and 2. At stride 2, host 1 has 3 and
    // 5, and host 2 has 4 and 6. Multiplying the stride by the fan-out at each level is what keeps
    // the branches apart, so that a host is printed once. The depth is passed down but does not
    // affect the output.
    for (int i = 1; i <= hic_fan_out; ++i)
        DisplayStepHTreePreorder(index + i * stride, depth + 1, stride * hic_fan_out, nullptr);
}

// Prints the lines in a fixed order, many of them as a bare label when there is no value. A query
// of 2 adds the environment and the usage detail. The job argument serves only
// DisplayClusterFiles; the job's own fields come from the step's record. The function prints
// nothing for a step without a job, and ends early for step types that have no node section.
void DisplayStepLong(int, _cvq_step *s, int query, Job *job) {
    if (!s || !s->job) return;
    _cvq_job *j = s->job;
    Step *step = s->step;
    JobStep *js = dynamic_cast<JobStep *>(step);
    // Only a JobStep has step variables. For another kind, or a null step, sv is null,
    // scale_across is false and the lines drawn from the variables show their empty or default
    // text.
    StepVars *sv = js ? js->stepVars() : nullptr;
    const bool scale_across = sv && (sv->_flags & StepVars::SV_SCALE_ACROSS);
    const bool serial = s->step_type == 0, parallel = s->step_type == 1, pvm = s->step_type == 2,
               velquon = s->step_type == 4;
    int active = 0, idle = 0;
    string a;

    CV_LINE(CMD_MSG, CV_CAT(14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n"), t(s->host), s->job_number,
            s->step_number);
    CV_LINE(CMD_MSG, CV_CAT(14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n"), t(s->host), s->job_number,
            s->step_number);
    CV_LINE(CMD_MSG, CV_CAT(14, 11, "           Job Name: %1$s\n"), t(j->job_name));
    CV_LINE(CMD_MSG, CV_CAT(14, 12, "          Step Name: %1$s\n"), t(s->step_name));
    CV_LINE(CMD_MSG, CV_CAT(14, 13, "  Structure Version: %1$d\n"), j->version);
    CV_LINE(CMD_MSG, CV_CAT(14, 14, "              Owner: %1$s\n"), t(j->owner));
    CV_LINE(CMD_MSG, CV_CAT(14, 15, "         Queue Date: %1$s\n"), time_text(j->queue_date).chars());
    // GetStepStatus is given the addresses of active and idle, but the listing does not use their
    // values. A missing preempting step is passed as an empty string.
    CV_LINE(CMD_MSG, CV_CAT(14, 16, "             Status: %1$s\n"),
            GetStepStatus(s->state, s->flags, 1, &active, &idle,
                          s->preempting_step ? *s->preempting_step : string()));
    // The binding is shown only next to an id, so a binding without a reservation leaves the line
    // empty. The requested id below follows the same rule.
    CV_LINE(CMD_MSG, CV_CAT(14, 636, "     Reservation ID: %1$s %2$s\n"), t(s->reservation_id),
            s->reservation_id ? t(s->reservation_binding) : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 637, "  Requested Res. ID: %1$s %2$s\n"), t(s->requested_res_id),
            s->requested_res_id ? t(s->reservation_binding) : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 817, "          Recurring: %1$s\n"), t(s->recurring));
    CV_LINE(CMD_MSG, CV_CAT(14, 675, " Scheduling Cluster: %1$s\n"), t(j->scheduling_cluster));
    CV_LINE(CMD_MSG, CV_CAT(14, 676, " Submitting Cluster: %1$s\n"), t(j->submitting_cluster));
    CV_LINE(CMD_MSG, CV_CAT(14, 691, "    Sending Cluster: %1$s\n"), t(j->sending_cluster));
    CV_LINE(CMD_MSG, CV_CAT(14, 677, "  Requested Cluster: %1$s\n"), t(j->requested_cluster));
    CV_LINE(CMD_MSG, CV_CAT(14, 678, "     Schedd History: %1$s\n"), t(j->schedd_history));
    CV_LINE(CMD_MSG, CV_CAT(14, 679, "   Outbound Schedds: %1$s\n"), t(j->outbound_schedds));
    CV_LINE(CMD_MSG, CV_CAT(14, 680, "    Submitting User: %1$s\n"), t(j->submitting_user));
    CV_LINE(CMD_MSG, CV_CAT(14, 17, "      Dispatch Time: %1$s\n"), time_text(s->dispatch_time).chars());
    _cvq_task *task0 = first_task(s);
    if ((s->flags & (CVQ_DSTG_INBOUND | CVQ_DSTG_OUTBOUND)) && task0)
        CV_LINE(CMD_MSG, CV_CAT(14, 818, "Data Staging Script: %1$s\n"), t(task0->executable));
    const int st = s->state;
    // The two sets differ in states 9 and 13, which have a completion date but no completion code.
    // For states in neither set the record's values are not shown.
    const bool has_date = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    const bool has_code = st == 8 || st == 10 || st == 12 || st == 14;
    CV_LINE(CMD_MSG, CV_CAT(14, 19, "    Completion Date: %1$s\n"),
            has_date ? time_text(s->completion_date).chars() : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 20, "    Completion Code: %1$s\n"),
            has_code ? string(s->completion_code).chars() : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 707, "        Favored Job: %1$s\n"), (s->flags & CVQ_FAVORED) ? "Yes" : "No");
    CV_LINE(CMD_MSG, CV_CAT(14, 21, "      User Priority: %1$d\n"), s->user_priority);
    CV_LINE(CMD_MSG, CV_CAT(14, 22, "       user_sysprio: %1$d\n"), s->user_sysprio);
    CV_LINE(CMD_MSG, CV_CAT(14, 23, "      class_sysprio: %1$d\n"), s->class_sysprio);
    CV_LINE(CMD_MSG, CV_CAT(14, 24, "      group_sysprio: %1$d\n"), s->group_sysprio);
    // With schedd_query the labels stay but the priorities are left out, so the record's numbers
    // are not shown as if they applied.
    if (schedd_query) {
        CV_LINE(CMD_MSG, CV_CAT(14, 607, "    System Priority:\n"));
        CV_LINE(CMD_MSG, CV_CAT(14, 608, "          q_sysprio: \n"));
        CV_LINE(CMD_MSG, CV_CAT(14, 650, " Previous q_sysprio: \n"));
    } else {
        CV_LINE(CMD_MSG, CV_CAT(14, 25, "    System Priority: %1$d\n"), s->system_priority);
        CV_LINE(CMD_MSG, CV_CAT(14, 318, "          q_sysprio: %1$d\n"), s->q_sysprio);
        CV_LINE(CMD_MSG, CV_CAT(14, 651, " Previous q_sysprio: %1$d\n"), s->prev_q_sysprio);
    }
    static const char *const kNotify[] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range check guards the index into the five names; a value outside 0 to 4 prints an empty
    // text.
    CV_LINE(CMD_MSG, CV_CAT(14, 26, "      Notifications: %1$s\n"),
            s->notification >= 0 && s->notification <= 4 ? kNotify[s->notification] : "");
    // The record counts in units of 1024 bytes and the formatter takes bytes, so a size of 2048 is
    // passed on as 2097152.
    CV_LINE(CMD_MSG, CV_CAT(14, 28, " Virtual Image Size: %1$s\n"),
            AbbreviatedByteFormat2(s->image_size * 1024).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 613, "         Large Page: %1$s\n"),
            s->large_page == 1   ? "Y"
            : s->large_page == 2 ? "M"
                                 : "N");
    CV_LINE(CMD_MSG, CV_CAT(14, 761, "         Coschedule: %1$s\n"), yes_no(s->coschedule));
    CV_LINE(CMD_MSG, CV_CAT(14, 764, "       SMT required: %1$s\n"),
            s->smt == 0   ? "no"
            : s->smt == 1 ? "yes"
                          : "as_is");
    CV_LINE(CMD_MSG, CV_CAT(14, 766, "    SavoPlex Job: %1$s\n"), yes_no(s->savoplex));
    if (s->savoplex) CV_LINE(CMD_MSG, CV_CAT(14, 767, "  SavoPlex JobID: %1$d\n"), s->savoplex_job_id);
    CV_LINE(CMD_MSG, CV_CAT(14, 443, "     Checkpointable: %1$s\n"),
            s->checkpoint == 3   ? "yes"
            : s->checkpoint == 5 ? "interval"
                                 : "no");
    CV_LINE(CMD_MSG, CV_CAT(14, 432, "    Ckpt Start Time: %1$s\n"), time_text(s->ckpt_start_time).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 433, "Good Ckpt Time/Date: %1$s\n"), time_text(s->good_ckpt_time).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 434, "   Ckpt Elapse Time: %1$d seconds\n"), s->ckpt_elapse_time);
    CV_LINE(CMD_MSG, CV_CAT(14, 435, "Fail Ckpt Time/Date: %1$s\n"), time_text(s->fail_ckpt_time).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 436, "    Ckpt Accum Time: %1$d seconds\n"), s->ckpt_accum_time);
    string prefix;
    // The directory is put in front only when the file name is not absolute. Directory "/ckpt"
    // with file "a.1" gives "/ckpt/a.1", while file "/tmp/a.1" is printed as it is. The test for
    // an empty directory also matters for the next step, which looks at the last character of the
    // prefix.
    if (s->ckpt_dir && *s->ckpt_dir && !(s->ckpt_file && s->ckpt_file[0] == '/')) {
        prefix = s->ckpt_dir;
        if (prefix.chars()[prefix.length() - 1] != '/') prefix += "/";
    }
    if (s->savoplex)
        CV_LINE(CMD_MSG, CV_CAT(14, 765, "  Checkpoint SubDir: %1$s%2$s\n"), prefix.chars(), t(s->ckpt_file));
    else
        CV_LINE(CMD_MSG, CV_CAT(14, 437, "    Checkpoint File: %1$s%2$s\n"), prefix.chars(), t(s->ckpt_file));
    CV_LINE(CMD_MSG, CV_CAT(14, 693, "   Ckpt Execute Dir: %1$s\n"), t(s->ckpt_execute_dir));
    CV_LINE(CMD_MSG, CV_CAT(14, 528, "  Restart From Ckpt: %1$s\n"), yes_no(s->restart_from_ckpt));
    CV_LINE(CMD_MSG, CV_CAT(14, 438, " Restart Same Nodes: %1$s\n"), yes_no(s->restart_same_nodes));
    CV_LINE(CMD_MSG, CV_CAT(14, 30, "            Restart: %1$s\n"), yes_no(s->restart));
    CV_LINE(CMD_MSG, CV_CAT(14, 638, "        Preemptable: %1$s\n"), yes_no(s->preemptable));
    CV_LINE(CMD_MSG, CV_CAT(14, 639, " Preempt Wait Count: %1$d\n"), s->preempt_wait_count);
    CV_LINE(CMD_MSG, CV_CAT(14, 31, "     Hold Job Until: %1$s\n"), time_text(s->hold_until).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 811, "     User Hold Time: %1$s\n"),
            FormatTimeLimit(a, s->user_hold_time).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 722, "               RSet: %1$s\n"), t(s->rset));
    CV_LINE(CMD_MSG, CV_CAT(14, 723, "Mcm Affinity Option: %1$s\n"), t(s->mcm_affinity));
    CV_LINE(CMD_MSG, CV_CAT(14, 800, "      Task Affinity: %1$s\n"), t(s->task_affinity));
    CV_LINE(CMD_MSG, CV_CAT(14, 801, "      Cpus Per Core:  %1$d\n"), s->cpus_per_core);
    CV_LINE(CMD_MSG, CV_CAT(14, 808, "   Parallel Threads:  %1$d\n"), s->parallel_threads);
    // These two types have no node section, so the command and its arguments are shown here;
    // likewise their requirements and preferences further down.
    if (serial || velquon) {
        CV_LINE(CMD_MSG, CV_CAT(14, 32, "                Cmd: %1$s\n"), task0 ? t(task0->executable) : "");
        CV_LINE(CMD_MSG, CV_CAT(14, 33, "               Args: %1$s\n"), task0 ? t(task0->exec_args) : "");
    }
    CV_LINE(CMD_MSG, CV_CAT(14, 34, "                Env: %1$s\n"), query == 2 ? t(s->environment) : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 35, "                 In: %1$s\n"), t(s->in_file));
    CV_LINE(CMD_MSG, CV_CAT(14, 36, "                Out: %1$s\n"), t(s->out_file));
    CV_LINE(CMD_MSG, CV_CAT(14, 37, "                Err: %1$s\n"), t(s->err_file));
    CV_LINE(CMD_MSG, CV_CAT(14, 38, "Initial Working Dir: %1$s\n"), t(s->iwd));
    CV_LINE(CMD_MSG, CV_CAT(14, 39, "         Dependency: %1$s\n"), t(s->dependency));
    CV_LINE(CMD_MSG, CV_CAT(14, 40, "Data Stg Dependency: %1$s\n"), t(s->dstg_dependency));
    if (s->task_geometry && *s->task_geometry)
        CV_LINE(CMD_MSG, CV_CAT(14, 372, "      Task_geometry: %1$s\n"), s->task_geometry);
    // The task comes from the Step object and not from the record, so without a step object the
    // resources line is empty.
    Task *rtask = step ? resource_task(step) : nullptr;
    CV_LINE(CMD_MSG, CV_CAT(14, 373, "          Resources: %1$s\n"),
            resource_text(rtask ? &rtask->resourceReqs() : nullptr).chars());
    // Nodes keep no resource requirements of their own here.
    CV_LINE(CMD_MSG, CV_CAT(14, 788, "     Node Resources: %1$s\n"), resource_text(nullptr).chars());
    if (serial || velquon) {
        _cvq_node *n0 = s->nodes ? s->nodes[0] : nullptr;
        CV_LINE(CMD_MSG, CV_CAT(14, 41, "       Requirements: %1$s\n"), n0 ? t(n0->requirements) : "");
        CV_LINE(CMD_MSG, CV_CAT(14, 42, "        Preferences: %1$s\n"), n0 ? t(n0->preferences) : "");
    }
    string type;
    switch (s->step_type) {
        case 0:
            type = "Serial";
            break;
        case 1:
            type = s->mpich ? "MPICH Parallel" : "General Parallel";
            break;
        case 2:
            type = "PVM3";
            break;
        case 4:
            type = "Vel Quon";
            break;
        default:
            break;
    }
    if (s->flags & CVQ_INTERACTIVE) type += " (Interactive)";
    CV_LINE(CMD_MSG, CV_CAT(14, 43, "          Step Type: %1$s\n"), type.chars());
    if (serial) {
        CV_LINE(CMD_MSG, CV_CAT(14, 44, "     Min Processors: %1$s\n"), "");
        CV_LINE(CMD_MSG, CV_CAT(14, 45, "     Max Processors: %1$s\n"), "");
    }
    if (velquon) velquon_lines(sv, s);
    // A scale-across step queried with query_main set skips this line; its clusters are named
    // under the cluster list instead.
    if (serial && !(scale_across && query_main))
        CV_LINE(CMD_MSG, CV_CAT(14, 46, "     Allocated Host: %1$s\n"),
                s->machines && s->machines[0] ? t(s->machines[0]->name) : "");
    // The slice flag is tested first, so a step with both flags set is shown as slice_not_shared.
    CV_LINE(CMD_MSG, CV_CAT(14, 353, "         Node Usage: %1$s\n"),
            (s->flags & CVQ_SLICE_NOT_SHARED) ? "slice_not_shared"
            : (s->flags & CVQ_NOT_SHARED)     ? "not_shared"
                                              : "shared");
    CV_LINE(CMD_MSG, CV_CAT(14, 47, "    Submitting Host: %1$s\n"), t(j->submit_host));
    CV_LINE(CMD_MSG, CV_CAT(14, 667, "        Schedd Host: %1$s\n"), t(j->schedd_host));
    // The key is padded to six digits: 42 prints as "000042". Without schedd_query, a may still
    // hold the text of an earlier value such as the hold time, hence the second test in the next
    // line.
    if (schedd_query) a.sprintf("%06d", j->job_queue_key);
    CV_LINE(CMD_MSG, CV_CAT(14, 681, "      Job Queue Key: %1$s\n"), schedd_query ? a.chars() : "");
    CV_LINE(CMD_MSG, CV_CAT(14, 48, "        Notify User: %1$s\n"), t(s->notify_user));
    CV_LINE(CMD_MSG, CV_CAT(14, 49, "              Shell: %1$s\n"), t(s->shell));
    CV_LINE(CMD_MSG, CV_CAT(14, 50, "  Corvane Group: %1$s\n"), t(s->group_name));
    CV_LINE(CMD_MSG, CV_CAT(14, 51, "              Class: %1$s\n"), t(s->class_name));
    limit_lines(s->limits);
    CV_LINE(CMD_MSG, CV_CAT(14, 84, "            Comment: %1$s\n"), t(s->comment));
    CV_LINE(CMD_MSG, CV_CAT(14, 85, "            Account: %1$s\n"), t(s->account));
    CV_LINE(CMD_MSG, CV_CAT(14, 86, "         Unix Group: %1$s\n"), t(j->unix_group));
    if (DCE_is_inuse) CV_LINE(CMD_MSG, CV_CAT(14, 427, "      DCE Principal: %1$s\n"), t(j->dce_principal));
    if (parallel && schedd_query)
        CV_LINE(CMD_MSG, CV_CAT(14, 87, " User Space Windows: %1$d\n"), s->user_space_windows);
    // The message is allocated for the caller, so it is freed once printed. This format has no
    // newline of its own, unlike its neighbours; a line end has to come with the text.
    char *neg = GetNegotiatorMessage(step);
    CV_LINE(CMD_MSG, CV_CAT(14, 90, "Negotiator Messages: %1$s"), neg);
    free(neg);
    CV_LINE(CMD_MSG, CV_CAT(14, 632, "      Bulk Transfer: %1$s\n"), s->bulk_transfer >= 1 ? "Yes" : "No");
    bool rcxt = false;
    // adapter_memory sets rcxt as well, so it has to run before the branch that picks the label
    // and the unit.
    const int64_t memory = step ? adapter_memory(step, rcxt) : 0;
    if (rcxt)
        CV_LINE(CMD_MSG, CV_CAT(14, 514, "   Step rCxt Blocks: %1$lld\n"), static_cast<long long>(memory));
    else
        CV_LINE(CMD_MSG, CV_CAT(14, 513, "Step Adapter Memory: %1$s\n"), FormatByteLimit(a, memory).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 209, "Adapter Requirement: %1$s\n"),
            FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count).chars());
    const int64_t cpus = step ? consumable_used(step, "ConsumableCpus") : 0;
    // The message takes an int, so the 64-bit total is held within the range of one: 5000000000 is
    // shown as 2147483647 instead of being cut to its low bits.
    CV_LINE(CMD_MSG, CV_CAT(14, 428, "          Step Cpus: %1$d\n"),
            static_cast<int>(cpus > 0x7fffffff    ? 0x7fffffff
                             : cpus < -0x7fffffff ? -0x7fffffff
                                                  : cpus));
    CV_LINE(CMD_MSG, CV_CAT(14, 511, "Step Virtual Memory: %1$s\n"),
            AbbreviatedByteFormat3(step ? consumable_used(step, "ConsumableVirtualMemory") : 0).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 512, "   Step Real Memory: %1$s\n"),
            AbbreviatedByteFormat3(step ? consumable_used(step, "ConsumableMemory") : 0).chars());
    CV_LINE(CMD_MSG, CV_CAT(14, 815, "Step Large Page Mem: %1$s\n"),
            AbbreviatedByteFormat3(step ? consumable_used(step, "ConsumableLargePageMemory") : 0).chars());
    DisplayClusterFiles(job);
    // The usage data can be missing even when the detail was asked for, so both conditions are
    // needed before it is read.
    if (query == 2 && s->usage_data) {
        CV_LINE(CMD_MSG, CV_CAT(14, 91, "--------------- Detail for %s.%d.%d ---------------\n"), t(s->host),
                s->job_number, s->step_number);
        CV_LINE(CMD_MSG, CV_CAT(14, 92, "       Running Host: %1$s\n"), t(s->usage_data->running_host));
        CV_LINE(CMD_MSG, CV_CAT(14, 93, "      Machine Speed: %1$f\n"), s->usage_data->machine_speed);
        display_rusage_starter(&s->usage_data->starter_rusage);
        display_rusage_step(&s->usage_data->step_rusage);
    }
    CV_LINE(CMD_MSG, CV_CAT(14, 812, "     Cluster Option: %1$s\n"), t(s->cluster_option));
    if (scale_across && query_main) {
        CV_LINE(CMD_MSG, CV_CAT(14, 822, "       Cluster List: %1$s\n"), cluster_list_text(s, sv).chars());
        // Without schedd_query such a step ends with the cluster list; with it, the node section
        // and the trees per cluster follow.
        if (!schedd_query) return;
    }
    if (!(parallel || pvm)) return;
    // The list is global and may still hold hosts from an earlier use, which would otherwise turn
    // up in this step's tree.
    step_all_machines.clear();
    node_section(s, parallel, scale_across);
    if (pvm) {
        step_all_machines.clear();
        return;
    }
    // These hosts are grouped by cluster, so cluster_trees takes the place of the single tree
    // below. It empties the list itself before it returns.
    if (scale_across && query_main) {
        cluster_trees(s);
        return;
    }
    dashes();
    // The tree needs a fan-out above 0 and at least one host. As node_section collects hosts only
    // with schedd_query, other queries end with the line of dashes.
    hic_fan_out = s->fan_out;
    if (hic_fan_out > 0 && step_all_machines.size() > 0) DisplayStepHTreePreorder(0, 0, 1, nullptr);
    // The machines belong to the step's record, so the list only lets go of them and does not free
    // them.
    step_all_machines.clear();
}
