// The job builder's help panels and prompt labels (catalog set 35): each
// panel names itself on its first line. The texts live in the catalog;
// this table is where the catalog's build collects them.
#include "corv_monitor/builder.h"

namespace {

struct BuilderText {
    int set;
    int number;
    const char *text;
};

const BuilderText kBuilderTexts[] = {
    // ---- prompt labels
    {CV_CAT(35, 133, "Job name:")},
    {CV_CAT(35, 143, "Step number:")},
    {CV_CAT(35, 206, "Number of nodes:")},
    // ---- the window and its dialogs
    {CV_CAT(35, 16, "The Preferences button\n\nOpens the Preferences window: the machine properties the step would like.\n")},
    {CV_CAT(35, 17, "The Preferences window\n\n"
                    "Each field is one part of the step's preferences statement; Preference is a free\n"
                    "expression added to them. Adapter preferences are not supported.\n")},
    {CV_CAT(35, 18, "The Requirements button\n\nOpens the Requirements window: the machine properties the step needs.\n")},
    {CV_CAT(35, 19, "The Requirements window\n\n"
                    "Each field is one part of the step's requirements statement; Requirement is a free\n"
                    "expression added to them. Choices lists the configured features and pools.\n")},
    {CV_CAT(35, 20, "The Limits button\n\nOpens the Job Limits window.\n")},
    {CV_CAT(35, 21, "The Job Limits window\n\n"
                    "Each field is one resource limit of the step, as the job command file writes it\n"
                    "(a hard limit, optionally followed by a comma and a soft limit).\n")},
    {CV_CAT(35, 22, "Executable\n\nThe program the step runs; without it the job command file itself is run.\n")},
    {CV_CAT(35, 23, "Arguments\n\nThe arguments passed to the executable.\n")},
    {CV_CAT(35, 24, "Stdin\n\nThe file the step reads as its standard input.\n")},
    {CV_CAT(35, 25, "Stdout\n\nThe file the step's standard output goes to.\n")},
    {CV_CAT(35, 26, "Stderr\n\nThe file the step's standard error goes to.\n")},
    {CV_CAT(35, 27, "Initialdir\n\nThe directory the step starts in; relative file names start from it.\n")},
    {CV_CAT(35, 29, "Notification\n\nWhen the owner is mailed: always, on completion, on error, never, or at the start.\n")},
    {CV_CAT(35, 38, "Class\n\nThe class of the step. Choices lists the classes of the cluster.\n")},
    {CV_CAT(35, 47, "Priority\n\nThe user priority of the step, 0 to 100.\n")},
    {CV_CAT(35, 121, "Job Type\n\n"
                     "Serial, parallel, Vel Quon or MPICH. The type decides which of the Nodes, Network,\n"
                     "checkpoint and Vel Quon settings can be used.\n")},
    {CV_CAT(35, 126, "Restart\n\nWhether the step may be started again after its machine failed.\n")},
    {CV_CAT(35, 134, "Set Job Name\n\nThe name of the whole job; it is kept with the first step.\n")},
    {CV_CAT(35, 140, "What is Step #\n\nTells which step of the job the window shows.\n")},
    {CV_CAT(35, 141, "Go to Next Step\n\nThe window shows the step after this one; there is none after the last.\n")},
    {CV_CAT(35, 142, "Go to Previous Step\n\nThe window shows the step before this one; there is none before the first.\n")},
    {CV_CAT(35, 144, "Go to Step\n\nThe window shows the step of the number given, from 1 to the number of steps.\n")},
    {CV_CAT(35, 145, "Step Number\n\nA step number runs from 1 to the number of steps of the job.\n")},
    {CV_CAT(35, 146, "Go to Last Step\n\nThe window shows the last step of the job.\n")},
    {CV_CAT(35, 155, "Start a New Job\n\nThrows the job away (it is not saved) and starts again with one empty step.\n")},
    {CV_CAT(35, 179, "The Nodes button\n\nOpens the Nodes window of a parallel step.\n")},
    {CV_CAT(35, 180, "The Network button\n\nOpens the Network window of a parallel step.\n")},
    {CV_CAT(35, 181, "The Nodes window\n\n"
                     "Select Parallel Model decides which fields are used: tasks per node, tasks with\n"
                     "uniform blocking, custom blocking, or a custom task geometry.\n")},
    {CV_CAT(35, 182, "The Network window\n\n"
                     "One frame per protocol, MPI and KEMU: switch the protocol on, choose the adapter or\n"
                     "network type, and the optional usage, mode, level, instances and rCxt blocks.\n")},
    {CV_CAT(35, 205, "Task Geometry\n\n"
                     "The tasks of each node: {(0,1)(2,3)} runs tasks 0 and 1 on one node and 2 and 3 on\n"
                     "another. Every task from 0 up must appear exactly once. Set Geometry composes it.\n")},
    {CV_CAT(35, 207, "Nodes for Custom Geometry\n\nThe number of nodes the custom geometry window offers rows for.\n")},
    {CV_CAT(35, 208, "The Custom Geometry window\n\n"
                     "One row per node with its task IDs, separated by blanks or commas. Save composes the\n"
                     "task geometry when every ID from 0 to the largest is given exactly once.\n")},
    {CV_CAT(35, 216, "The Resources button\n\nOpens the Resources window: the consumable resources each task uses.\n")},
    {CV_CAT(35, 217, "The Resources window\n\n"
                     "One field per consumable resource of the cluster; a name marked * is not one the\n"
                     "scheduler accounts. Memory values may carry a unit (512 mb). Save stores them.\n")},
    {CV_CAT(35, 222, "Checkpoint\n\nWhether the step is checkpointed: no, yes (when it asks), or at intervals.\n")},
    {CV_CAT(35, 223, "Start From Ckpt\n\nWhether the step starts from the checkpoint file.\n")},
    {CV_CAT(35, 229, "The Checkpoint Fields button\n\nOpens the Checkpoint Fields window.\n")},
    {CV_CAT(35, 230, "The Checkpoint Fields window\n\n"
                     "The checkpoint file and directory, the directory the step runs from when it is\n"
                     "restarted, and the time limit of taking a checkpoint.\n")},
    {CV_CAT(35, 294, "The Vel Quon button\n\nOpens the Vel Quon window of a Vel Quon step.\n")},
    {CV_CAT(35, 295, "The Vel Quon window\n\n"
                     "Request by size, by shape or by an existing partition; the other fields follow the\n"
                     "kind of request.\n")},
};

}  // namespace

int bld_help_text_count() { return int(sizeof kBuilderTexts / sizeof kBuilderTexts[0]); }
