// The job builder's help panels and prompt labels (catalog set 35): each
// panel names itself on its first line. The texts live in the catalog;
// this table is where the catalog's build collects them.
#include "corv_monitor/builder.h"

namespace {

// One catalog message as a triple. CV_CAT(set, number, text) yields the three values as a comma
// list, the same way it supplies the first three parameters of bld_cat_text in bldproc.cpp, and
// the inner braces of a row fill the members by position. The order set, number, text is therefore
// fixed by the macro. set and number are both int, so exchanging them would still compile and
// would file each text under the wrong key.
struct BuilderText {
    // Catalog set of the text. The rows below all carry 35, while the messages that the setters in
    // bldproc.cpp print or show come from sets 33 and 34. One number can thus stand for different
    // texts: 177 is the Feature Choices panel here, but in set 33 it is the message about the
    // maximum user priority. Only set and number together make the key.
    int set;
    // Number of the message within its set, a key and not a position. Rows are grouped by use, so
    // 28 comes after 295, and gaps are allowed, as 40 between 39 and 41. A new row can stand
    // wherever it reads best but needs a number no other row has, because two texts under one key
    // cannot both be looked up. Renumbering an existing row cuts it off from code that asks for
    // the old number and from translated catalogs that store their text under it.
    int number;
    // Default text, a string literal with static lifetime, so it must not be freed. A label such
    // as "Job name:" has no newline. A help panel is a title, an empty line, the body and a
    // closing newline. The compiler joins adjacent literals with nothing between them, so a
    // literal that stops in the middle of a line needs its own trailing blank, as "would " has
    // before "like.", while one that ends in a newline does not.
    const char *text;
};

// Several panels state rules that bldproc.cpp enforces, so both sides have to change together:
// Priority promises 0 to 100, which cmdSetPriority checks; Go to Step promises 1 to the number of
// steps, the range bld_go_to accepts; Level lists the words cmdSetNetSClass1 stores; Job Type
// lists the four kinds of cmdSetJobType. A text fetched through bld_cat_text serves as a printf
// format, so a percent sign added to such a text would have to be doubled.
const BuilderText kBuilderTexts[] = {
    // ---- prompt labels
    {CV_CAT(35, 133, "Job name:")},
    {CV_CAT(35, 143, "Step number:")},
    {CV_CAT(35, 206, "Number of nodes:")},
    // ---- the window and its dialogs
    {CV_CAT(35, 16,
            "The Preferences button\n\nOpens the Preferences window: the machine properties the step would "
            "like.\n")},
    {CV_CAT(35, 17,
            "The Preferences window\n\n"
            "Each field is one part of the step's preferences statement; Preference is a free\n"
            "expression added to them. Adapter preferences are not supported.\n")},
    {CV_CAT(35, 18,
            "The Requirements button\n\nOpens the Requirements window: the machine properties the step "
            "needs.\n")},
    {CV_CAT(35, 19,
            "The Requirements window\n\n"
            "Each field is one part of the step's requirements statement; Requirement is a free\n"
            "expression added to them. Choices lists the configured features and pools.\n")},
    {CV_CAT(35, 20, "The Limits button\n\nOpens the Job Limits window.\n")},
    {CV_CAT(35, 21,
            "The Job Limits window\n\n"
            "Each field is one resource limit of the step, as the job command file writes it\n"
            "(a hard limit, optionally followed by a comma and a soft limit).\n")},
    {CV_CAT(35, 22,
            "Executable\n\nThe program the step runs; without it the job command file itself is run.\n")},
    {CV_CAT(35, 23, "Arguments\n\nThe arguments passed to the executable.\n")},
    {CV_CAT(35, 24, "Stdin\n\nThe file the step reads as its standard input.\n")},
    {CV_CAT(35, 25, "Stdout\n\nThe file the step's standard output goes to.\n")},
    {CV_CAT(35, 26, "Stderr\n\nThe file the step's standard error goes to.\n")},
    {CV_CAT(35, 27, "Initialdir\n\nThe directory the step starts in; relative file names start from it.\n")},
    {CV_CAT(35, 29,
            "Notification\n\nWhen the owner is mailed: always, on completion, on error, never, or at the "
            "start.\n")},
    {CV_CAT(35, 38, "Class\n\nThe class of the step. Choices lists the classes of the cluster.\n")},
    {CV_CAT(35, 47, "Priority\n\nThe user priority of the step, 0 to 100.\n")},
    {CV_CAT(35, 121,
            "Job Type\n\n"
            "Serial, parallel, Vel Quon or MPICH. The type decides which of the Nodes, Network,\n"
            "checkpoint and Vel Quon settings can be used.\n")},
    {CV_CAT(35, 126, "Restart\n\nWhether the step may be started again after its machine failed.\n")},
    {CV_CAT(35, 134, "Set Job Name\n\nThe name of the whole job; it is kept with the first step.\n")},
    {CV_CAT(35, 140, "What is Step #\n\nTells which step of the job the window shows.\n")},
    {CV_CAT(35, 141,
            "Go to Next Step\n\nThe window shows the step after this one; there is none after the last.\n")},
    {CV_CAT(35, 142,
            "Go to Previous Step\n\nThe window shows the step before this one; there is none before the "
            "first.\n")},
    {CV_CAT(35, 144,
            "Go to Step\n\nThe window shows the step of the number given, from 1 to the number of steps.\n")},
    {CV_CAT(35, 145, "Step Number\n\nA step number runs from 1 to the number of steps of the job.\n")},
    {CV_CAT(35, 146, "Go to Last Step\n\nThe window shows the last step of the job.\n")},
    {CV_CAT(
        35, 155,
        "Start a New Job\n\nThrows the job away (it is not saved) and starts again with one empty step.\n")},
    {CV_CAT(35, 179, "The Nodes button\n\nOpens the Nodes window of a parallel step.\n")},
    {CV_CAT(35, 180, "The Network button\n\nOpens the Network window of a parallel step.\n")},
    {CV_CAT(35, 181,
            "The Nodes window\n\n"
            "Select Parallel Model decides which fields are used: tasks per node, tasks with\n"
            "uniform blocking, custom blocking, or a custom task geometry.\n")},
    {CV_CAT(35, 182,
            "The Network window\n\n"
            "One frame per protocol, MPI and KEMU: switch the protocol on, choose the adapter or\n"
            "network type, and the optional usage, mode, level, instances and rCxt blocks.\n")},
    {CV_CAT(35, 205,
            "Task Geometry\n\n"
            "The tasks of each node: {(0,1)(2,3)} runs tasks 0 and 1 on one node and 2 and 3 on\n"
            "another. Every task from 0 up must appear exactly once. Set Geometry composes it.\n")},
    {CV_CAT(
        35, 207,
        "Nodes for Custom Geometry\n\nThe number of nodes the custom geometry window offers rows for.\n")},
    {CV_CAT(35, 208,
            "The Custom Geometry window\n\n"
            "One row per node with its task IDs, separated by blanks or commas. Save composes the\n"
            "task geometry when every ID from 0 to the largest is given exactly once.\n")},
    {CV_CAT(
        35, 216,
        "The Resources button\n\nOpens the Resources window: the consumable resources each task uses.\n")},
    {CV_CAT(35, 217,
            "The Resources window\n\n"
            "One field per consumable resource of the cluster; a name marked * is not one the\n"
            "scheduler accounts. Memory values may carry a unit (512 mb). Save stores them.\n")},
    {CV_CAT(35, 222,
            "Checkpoint\n\nWhether the step is checkpointed: no, yes (when it asks), or at intervals.\n")},
    {CV_CAT(35, 223, "Start From Ckpt\n\nWhether the step starts from the checkpoint file.\n")},
    {CV_CAT(35, 229, "The Checkpoint Fields button\n\nOpens the Checkpoint Fields window.\n")},
    {CV_CAT(35, 230,
            "The Checkpoint Fields window\n\n"
            "The checkpoint file and directory, the directory the step runs from when it is\n"
            "restarted, and the time limit of taking a checkpoint.\n")},
    {CV_CAT(35, 294, "The Vel Quon button\n\nOpens the Vel Quon window of a Vel Quon step.\n")},
    {CV_CAT(35, 295,
            "The Vel Quon window\n\n"
            "Request by size, by shape or by an existing partition; the other fields follow the\n"
            "kind of request.\n")},
    // ---- the fields of the window and its dialogs
    {CV_CAT(35, 28, "Notify User\n\nThe address the step's mail goes to; the owner when it is empty.\n")},
    {CV_CAT(35, 30, "Start Date\n\nThe date before which the step does not start, as mm/dd/yyyy.\n")},
    {CV_CAT(35, 31,
            "Start Time\n\nThe time of the start date before which the step does not start, as hh:mm:ss.\n")},
    {CV_CAT(35, 32,
            "Architecture\n\n"
            "The machine architectures the step may run on; several are separated by blanks.\n")},
    {CV_CAT(35, 33,
            "Operating System\n\n"
            "The operating systems the step may run on; several are separated by blanks.\n")},
    {CV_CAT(35, 34, "Disk\n\nThe free disk space, in kilobytes, a machine must have.\n")},
    {CV_CAT(35, 35, "Memory\n\nThe real memory, in megabytes, a machine must have.\n")},
    {CV_CAT(35, 36, "Machines\n\nThe machines the step may run on; several are separated by blanks.\n")},
    {CV_CAT(35, 37, "Features\n\nThe features a machine must offer; Choices lists the configured ones.\n")},
    {CV_CAT(35, 39, "Image Size\n\nThe virtual memory, in kilobytes, the step is expected to use.\n")},
    {CV_CAT(35, 41,
            "CPU Limit\n\n"
            "The processor time of each process of the step: a hard limit, optionally a comma\n"
            "and a soft limit (hh:mm:ss or seconds).\n")},
    {CV_CAT(35, 42,
            "Data Limit\n\n"
            "The data segment of each process of the step: a hard limit, optionally a comma and a\n"
            "soft limit, with a unit (b, kb, mb, gb ...).\n")},
    {CV_CAT(35, 43,
            "Core Limit\n\n"
            "The size of a core file of the step's processes: a hard limit, optionally a comma and\n"
            "a soft limit, with a unit.\n")},
    {CV_CAT(35, 44,
            "File Limit\n\n"
            "The size of a file the step's processes write: a hard limit, optionally a comma and a\n"
            "soft limit, with a unit.\n")},
    {CV_CAT(35, 45,
            "Stack Limit\n\n"
            "The stack of each process of the step: a hard limit, optionally a comma and a soft\n"
            "limit, with a unit.\n")},
    {CV_CAT(35, 46,
            "RSS Limit\n\n"
            "The resident set of each process of the step: a hard limit, optionally a comma and a\n"
            "soft limit, with a unit.\n")},
    {CV_CAT(35, 82, "Hold\n\nSubmits the step held: by the user, by the system, or both.\n")},
    {CV_CAT(35, 91, "Account Number\n\nThe account the step's use is charged to.\n")},
    {CV_CAT(35, 92, "Comment\n\nA text of the user's own kept with the step.\n")},
    {CV_CAT(35, 94,
            "Environment\n\n"
            "Variables set for the step, separated by semicolons: NAME=value, $NAME to copy one,\n"
            "!NAME to leave one out.\n")},
    {CV_CAT(35, 108,
            "Shell\n\nThe shell the step's command file runs under; the owner's login shell when empty.\n")},
    {CV_CAT(35, 123, "Group\n\nThe Corvane group of the step.\n")},
    {CV_CAT(35, 124, "Step Name\n\nThe name of the step, by which other steps' dependencies name it.\n")},
    {CV_CAT(35, 125,
            "Dependency\n\n"
            "When the step runs, by the return codes of earlier steps: (step1 == 0) && (step2 != 0).\n")},
    {CV_CAT(35, 129, "Pool\n\nThe pool the machine must belong to; Choices lists the configured pools.\n")},
    {CV_CAT(35, 131, "Requirement\n\nA free requirements expression, added to what the fields above ask.\n")},
    {CV_CAT(35, 132, "Preference\n\nA free preferences expression, added to what the fields above ask.\n")},
    {CV_CAT(35, 148,
            "Job CPU Limit\n\n"
            "The processor time of the whole step on a machine: a hard limit, optionally a comma\n"
            "and a soft limit.\n")},
    {CV_CAT(35, 169,
            "Wall Clock Limit\n\n"
            "The elapsed time the step may run: a hard limit, optionally a comma and a soft limit.\n")},
    {CV_CAT(35, 175,
            "Node Usage\n\n"
            "Whether the step shares its machines with other steps: shared, not shared, or not\n"
            "shared by other slices.\n")},
    {CV_CAT(35, 176,
            "Pool Choices\n\nLists the pools of the cluster; the one chosen goes into the Pool field.\n")},
    {CV_CAT(35, 177,
            "Feature Choices\n\n"
            "Lists the features of the cluster's machines; the one chosen goes into the Features\n"
            "field.\n")},
    {CV_CAT(35, 183, "Min # of Nodes\n\nThe fewest machines the step runs on.\n")},
    {CV_CAT(35, 184, "Max # of Nodes\n\nThe most machines the step runs on; the minimum when empty.\n")},
    {CV_CAT(35, 185, "Total Tasks\n\nThe number of tasks of the step, spread over its nodes.\n")},
    {CV_CAT(35, 186, "Tasks Per Node\n\nThe number of tasks the step runs on each of its machines.\n")},
    {CV_CAT(35, 191, "Usage\n\nWhether the protocol's adapter is shared with other steps or used alone.\n")},
    {CV_CAT(35, 192,
            "Mode\n\nHow the protocol reaches the adapter: IP, or US for user space (with a level).\n")},
    {CV_CAT(35, 203, "CV Version\n\nThe Corvane version a machine must run, quoted.\n")},
    {CV_CAT(35, 204,
            "Node Model\n\n"
            "How the step's tasks are placed: by node counts, by total tasks, by tasks per node,\n"
            "by blocking or by a custom task geometry.\n")},
    {CV_CAT(35, 214, "Blocking\n\nThe number of tasks placed together on one machine, or unlimited.\n")},
    {CV_CAT(35, 215, "Level\n\nThe communication level of user space mode: low, average or high.\n")},
    {CV_CAT(35, 224, "Same Nodes\n\nWhether a restarted step runs on the machines it ran on before.\n")},
    {CV_CAT(35, 225, "Checkpoint File\n\nThe file the step's checkpoints are written to.\n")},
    {CV_CAT(35, 226,
            "Checkpoint Directory\n\nThe directory of the checkpoint file when its name is relative.\n")},
    {CV_CAT(35, 227,
            "Checkpoint Time Limit\n\n"
            "The time a checkpoint may take: a hard limit, optionally a comma and a soft limit.\n")},
    {CV_CAT(35, 245, "Large Page\n\nWhether the step uses large pages: yes, mandatory, or no.\n")},
    {CV_CAT(35, 246, "Large Page Memory\n\nThe large page memory a machine must have.\n")},
    {CV_CAT(35, 247, "Total Memory\n\nThe total memory, real and large page, a machine must have.\n")},
    {CV_CAT(35, 249, "Instances\n\nThe number of adapter windows the protocol uses per task, or max.\n")},
    {CV_CAT(35, 256,
            "Connectivity\n\nThe share of a machine's adapters that must be working, between 0 and 1.\n")},
    {CV_CAT(35, 259, "Bulk Transfer\n\nWhether the protocol moves large messages by bulk transfer.\n")},
    {CV_CAT(35, 262,
            "Copy Environment\n\n"
            "Copies the submitter's environment to the step: all of it, or to the master task only.\n")},
    {CV_CAT(35, 266,
            "Checkpoint Execute Directory\n\n"
            "The directory the step's executable is copied to so that it can be restarted.\n")},
    {CV_CAT(35, 268,
            "Cluster Output File\n\n"
            "Files copied back after the step ran on another cluster: the local and the remote full\n"
            "path of each. More opens a row for each file.\n")},
    {CV_CAT(35, 269,
            "Cluster Input File\n\n"
            "Files copied before the step runs on another cluster: the local and the remote full\n"
            "path of each. More opens a row for each file.\n")},
    {CV_CAT(35, 271,
            "RSet\n\nThe resource set the step's tasks are bound to: rset_mcm_affinity, or none.\n")},
    {CV_CAT(35, 272,
            "MCM Options\n\n"
            "Opens the MCM options: the affinity of the step's memory, adapters and processors.\n")},
    {CV_CAT(35, 273, "MCM Memory\n\nWhether the step's memory comes from the MCM its tasks run on.\n")},
    {CV_CAT(35, 277, "rCxt Blocks\n\nThe number of rCxt blocks the protocol uses per task.\n")},
    {CV_CAT(35, 301, "Rotate\n\nWhether the scheduler may turn the requested shape to find a partition.\n")},
    {CV_CAT(35, 302, "Vel Quon Memory\n\nThe memory, in megabytes, a base partition must have.\n")},
    {CV_CAT(35, 303, "Vel Quon Requirement\n\nA free requirement expression over the base partitions.\n")},
    {CV_CAT(35, 309,
            "Coschedule\n\n"
            "Whether the step starts together with the other coscheduled steps of the job.\n")},
    {CV_CAT(35, 310,
            "SMT\n\n"
            "Whether the step's machines run simultaneous multithreading: yes, no, or as they are.\n")},
    {CV_CAT(35, 322,
            "AS Limit\n\n"
            "The address space of each process of the step: a hard limit, optionally a comma and a\n"
            "soft limit, with a unit.\n")},
    {CV_CAT(35, 323,
            "Nproc Limit\n\n"
            "The number of processes of the step's owner: a hard limit, optionally a comma and a soft\n"
            "limit.\n")},
    {CV_CAT(35, 324,
            "Memlock Limit\n\n"
            "The memory each process of the step may lock: a hard limit, optionally a comma and a\n"
            "soft limit, with a unit.\n")},
    {CV_CAT(35, 325,
            "Locks Limit\n\n"
            "The file locks each process of the step may hold: a hard limit, optionally a comma and a\n"
            "soft limit.\n")},
    {CV_CAT(35, 326,
            "Nofile Limit\n\n"
            "The files each process of the step may have open: a hard limit, optionally a comma and a\n"
            "soft limit.\n")},
};

}  // namespace
