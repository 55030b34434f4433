// The front end's help panels and prompt labels (catalog set 35). Each
// help panel names itself on its first line; the help window's title shows
// that line. The texts live in the catalog; this table is where the
// catalog's build collects them.
#include "corv_monitor/xcorv.h"

namespace {

// One message: its key (set and number) and its English text. The members are plain and have no
// default values, so every row of the tables below is filled by aggregate initialisation, and
// CV_CAT has to deliver exactly the set, the number and the text in this order. Swapping set and
// number here would still compile, as both are int, but would exchange the two halves of the key:
// row 35, 1 would turn into number 35 of set 1, and xcorv_help_topics, which tests for set 35,
// would leave it out.
struct CatalogText {
    // The first half of the key. Each row in this file carries 35; the messages that command.cpp
    // prints use set 33, so the same number may occur in both without a clash: 35, 98 is the
    // accounting report panel while 33, 98 is the notice about a shortened label.
    int set;
    // The second half of the key, and the value xcorv_help_topics hands out. A number is used once
    // across the three tables of this file, so a new text needs one that none of them holds. Gaps
    // are allowed (6 is followed by 8) and the rows need not ascend (15 is followed by 50, and 154
    // by 86). Renumbering a row changes which text a caller gets, so the number has to change at
    // its users too.
    int number;
    // Points to a string literal, which lives as long as the program; nothing here is allocated or
    // freed. Adjacent literals are joined with nothing between them, so a piece that ends in
    // mid-sentence needs its own blank or newline, as in "asks " followed by "for.". A help panel
    // is a title line, an empty line, then the body with a closing newline; a prompt label is a
    // single line that ends in a colon and has no newline.
    const char *text;
};

// Holds two kinds of text: the help panels, and at the end eight prompt labels with the numbers 65
// to 72. Nothing in a row tells the kinds apart; xcorv_help_topics does it by that number range
// alone. A new panel therefore must not take a number from 65 to 72, or it would be missing from
// the topics, and a label added here with another number, say 73, would be taken for a topic.
// Labels outside the range stand in tables of their own below. Titles are no key either: 3 and 153
// are both "The Jobs Actions menu", with different bodies, so a panel has to be found by its
// number.
const CatalogText kPanels[] = {
    // ---- help panels
    {CV_CAT(35, 1,
            "Overview of xcorv\n\n"
            "xcorv shows the jobs and the machines of a Corvane cluster and the messages of the\n"
            "commands it runs. The Jobs window lists the job steps, the Machines window the\n"
            "machines with their daemons, and the Messages window what the commands print.\n"
            "Each window has its own menu bar; Help on each bar explains its menus.\n")},
    {CV_CAT(35, 2,
            "The Jobs File menu\n\n"
            "Build a Job opens the job builder. Submit a Job submits a job command file.\n"
            "Reservations starts the reservations window when it is installed. Exit leaves xcorv.\n")},
    {CV_CAT(35, 3,
            "The Jobs Actions menu\n\n"
            "The actions work on the job steps selected in the Jobs window: cancel, change the\n"
            "priority, hold and release, modify, checkpoint, bind to a reservation, and show\n"
            "their status and details. Select All and Deselect All change the selection.\n")},
    {CV_CAT(35, 4,
            "The Refresh menu\n\n"
            "Refresh Jobs asks for the job list again; Set Auto Refresh sets how often that\n"
            "happens on its own (0 switches it off, at least 60 seconds otherwise).\n"
            "Refresh All refreshes both lists.\n")},
    {CV_CAT(35, 5,
            "The Jobs Sort menu\n\n"
            "Set Sort Parameters chooses the primary and the secondary sort of the job list;\n"
            "Show Sort Parameters tells which are in use.\n")},
    {CV_CAT(35, 6,
            "The Jobs Select menu\n\n"
            "The entries choose which job steps the Jobs window lists: all of them, those of a\n"
            "user, of a submitting machine, of a group, or one job. Show Selection tells the\n"
            "selection in use.\n")},
    {CV_CAT(35, 8,
            "The Jobs Admin menu\n\n"
            "For administrators: favour users and jobs, system hold and release, preempt and\n"
            "resume, prevent or allow preemption, extend wall clock limits, change the system\n"
            "priority and move jobs to another cluster.\n")},
    {CV_CAT(35, 9,
            "The Machines File menu\n\n"
            "Build a Job opens the job builder. Submit a Job submits a job command file.\n"
            "Reservations starts the reservations window when it is installed. Exit leaves xcorv.\n")},
    {CV_CAT(35, 10,
            "The Machines Actions menu\n\n"
            "Details, adapters, multi-chip modules and resources of the selected machines;\n"
            "Find Central Manager, Find Public Scheduler and Find Scheduler Type tell where the\n"
            "central manager runs, which machines run a public job queue daemon and which\n"
            "scheduler is in use.\n")},
    {CV_CAT(35, 11,
            "The Machines Refresh menu\n\n"
            "Refresh Machines asks for the machine list again; Set Auto Refresh sets how often\n"
            "that happens on its own. Refresh All refreshes both lists.\n")},
    {CV_CAT(35, 12,
            "The Machines Sort menu\n\n"
            "Set Sort Parameters chooses the primary and the secondary sort of the machine\n"
            "list; Show Sort Parameters tells which are in use.\n")},
    {CV_CAT(35, 13,
            "The Machines Admin menu\n\n"
            "For administrators: start, stop, reconfigure, drain, flush, suspend and resume the\n"
            "daemons of the selected machines, collect accounting data, make reports, move a\n"
            "spool and work with fair share.\n")},
    {CV_CAT(35, 14,
            "The Messages Actions menu\n\n"
            "Clear Window empties the Messages window. Start Logging to File writes every\n"
            "message to a file as well; End Logging to File stops that. Snapshot Log writes\n"
            "the window's text to a file.\n")},
    {CV_CAT(35, 15,
            "The job builder\n\n"
            "The builder makes a job command file step by step: fill in the fields of a step,\n"
            "add further steps, then save or submit the job.\n")},
    {CV_CAT(35, 50,
            "The help window\n\n"
            "This window shows the help panel asked for. Close pops it down.\n")},
    {CV_CAT(35, 51,
            "The job list header\n\n"
            "The names of the columns of the job list. Their widths and labels are resources.\n")},
    {CV_CAT(35, 52,
            "The Jobs menu bar\n\n"
            "File, Actions, Refresh, Sort, Select, Admin and the site's own menu of the Jobs\n"
            "window.\n")},
    {CV_CAT(35, 53,
            "The machine list header\n\n"
            "The names of the columns of the machine list. Their widths and labels are\n"
            "resources.\n")},
    {CV_CAT(35, 54,
            "The Machines menu bar\n\n"
            "File, Actions, Refresh, Sort, Select, Admin and the site's own menu of the Machines\n"
            "window.\n")},
    {CV_CAT(35, 55,
            "The Messages menu bar\n\n"
            "File, Actions and Help of the Messages window.\n")},
    {CV_CAT(35, 56,
            "The Messages window\n\n"
            "What the commands print and what xcorv has to say. The window keeps at most\n"
            "messageWindowMax characters; the oldest lines go first.\n")},
    {CV_CAT(35, 57,
            "The Messages File menu\n\n"
            "Build a Job opens the job builder. Submit a Job submits a job command file.\n"
            "Exit leaves xcorv.\n")},
    {CV_CAT(35, 80,
            "Entering a value\n\n"
            "Type the value and press OK; Cancel leaves it as it was.\n")},
    {CV_CAT(35, 83,
            "Automatic refresh of the job list\n\n"
            "Enter the seconds between two refreshes of the job list; 0 switches the automatic\n"
            "refresh off. Values below 60 count as 60.\n")},
    {CV_CAT(35, 84,
            "Automatic refresh of the machine list\n\n"
            "Enter the seconds between two refreshes of the machine list; 0 switches the\n"
            "automatic refresh off. Values below 60 count as 60.\n")},
    {CV_CAT(35, 106,
            "Snapshot of the messages\n\n"
            "Choose the file that receives the text of the Messages window. A relative name is\n"
            "taken from the directory xcorv was started in.\n")},
    {CV_CAT(35, 107,
            "Logging the messages\n\n"
            "Choose the file every message is appended to from now on. A relative name is\n"
            "taken from the directory xcorv was started in.\n")},
    {CV_CAT(35, 115,
            "The builder Tools menu\n\n"
            "Name the job, choose its cluster, append a script, restore a job from a file, view\n"
            "the whole job, tell the step's number and start a new job.\n")},
    {CV_CAT(35, 116,
            "The builder Edit menu\n\n"
            "Add, insert and delete steps, clear the fields, set field defaults and go from step\n"
            "to step.\n")},
    {CV_CAT(35, 153,
            "The Jobs Actions menu\n\n"
            "The actions work on the job steps selected in the Jobs window: cancel them, and show\n"
            "their status and details. Select All and Deselect All change the selection.\n")},
    {CV_CAT(35, 154,
            "The Machines Select menu\n\n"
            "The entries choose which machines the Machines window lists: all of them, by\n"
            "operating system, by architecture or by state. Show Selection tells the selection\n"
            "in use.\n")},
    // ---- the lists: selection prompts, sort and toolkit windows
    {CV_CAT(35, 86,
            "Selecting jobs by user\n\n"
            "Enter one or more user names separated by blanks, or a regular expression in\n"
            "parentheses that the owners must match. The Jobs window then lists their steps.\n")},
    {CV_CAT(35, 87,
            "Selecting jobs by machine\n\n"
            "Enter the machines the jobs were submitted to, separated by blanks, or a regular\n"
            "expression in parentheses over the machines of the Machines window.\n")},
    {CV_CAT(35, 88,
            "Selecting jobs by id\n\n"
            "Enter job ids (host.job) or step ids (host.job.step, the step by number or by\n"
            "name) separated by blanks.\n")},
    {CV_CAT(35, 174,
            "Selecting jobs by group\n\n"
            "Enter one or more group names separated by blanks, or a regular expression in\n"
            "parentheses that the steps' groups must match.\n")},
    {CV_CAT(35, 111,
            "Selecting machines by operating system\n\n"
            "Enter the operating system the listed machines must report.\n")},
    {CV_CAT(35, 113,
            "Selecting machines by architecture\n\n"
            "Enter the architecture the listed machines must report.\n")},
    {CV_CAT(35, 242,
            "Sorting the job list\n\n"
            "Choose the primary sort on the left and the secondary sort, which orders the\n"
            "steps that the primary sort leaves equal, on the right.\n")},
    {CV_CAT(35, 243,
            "Sorting the machine list\n\n"
            "Choose the primary sort on the left and the secondary sort, which orders the\n"
            "machines that the primary sort leaves equal, on the right.\n")},
    {CV_CAT(35, 263,
            "Starting xcorv for other clusters\n\n"
            "Start opens one more xcorv for each checked cluster of the multi-cluster set,\n"
            "each beside the one before. Cancel starts none.\n")},
    {CV_CAT(35, 316,
            "Fair share of users and groups\n\n"
            "Enter the users and the groups whose fair share is shown; with neither, every\n"
            "user's and group's is shown.\n")},
    {CV_CAT(35, 98,
            "The accounting report\n\n"
            "Choose the format, the users, classes, groups, machines, jobs, the report type\n"
            "and section, the time ranges and the input and output files of the report.\n")},
    {CV_CAT(35, 172,
            "Classes of the selected machines\n\n"
            "Choose the classes one by one with Apply, or all of them, and press OK.\n")},
    // ---- the Jobs window's prompts and windows
    {CV_CAT(35, 61, "Job Details\n\nThe long listing of the selected job steps (cvq -l).\n")},
    {CV_CAT(35, 85,
            "Priority\n\nA number from 0 to 100 sets the user priority of the selected steps; a\n"
            "number after + or - raises or lowers it by that much.\n")},
    {CV_CAT(35, 89,
            "Order by User\n\nThe users (separated by blanks) whose jobs are favoured, or no longer\n"
            "favoured, over the jobs of the others.\n")},
    {CV_CAT(35, 114,
            "Job Status Report\n\nThe status of the selected job steps (cvq -s): why each waits or where\n"
            "it runs.\n")},
    {CV_CAT(35, 151,
            "Job Extended Details\n\nThe long extended listing of the selected job steps (cvq -x -l).\n")},
    {CV_CAT(35, 152, "Job Extended Status\n\nThe extended listing of the selected job steps (cvq -x).\n")},
    {CV_CAT(35, 232,
            "Consumable Cpus\n\nThe number of consumable processors each task of the selected steps asks "
            "for.\n")},
    {CV_CAT(35, 234,
            "Consumable Memory\n\nThe consumable memory each task of the selected steps asks for, in "
            "megabytes.\n")},
    {CV_CAT(35, 235, "Job Resource Use\n\nThe resources the job steps use (cvq -w).\n")},
    {CV_CAT(35, 236,
            "Resource Use Statistics on Host\n\nChoose a machine to see the selected steps' use there, or "
            "leave the\n"
            "field blank for their use on every machine.\n")},
    {CV_CAT(35, 251, "Class Name\n\nThe class the selected idle steps move to.\n")},
    {CV_CAT(35, 253, "Account Number\n\nThe account number the selected steps are charged to.\n")},
    {CV_CAT(35, 255,
            "Extend Wall Clock Limits\n\nThe minutes added to (or, after -, taken from) the wall clock "
            "limits of\n"
            "the selected steps.\n")},
    {CV_CAT(35, 258,
            "Bind to Reservation\n\nChoose the reservation the selected steps are bound to; cancelled and\n"
            "complete reservations are not offered.\n")},
    {CV_CAT(35, 260, "Modify Job Priority\n\nThe system priority of the selected steps in the queue.\n")},
    {CV_CAT(35, 267, "Move Job to Another Cluster\n\nChoose the cluster the selected idle jobs move to.\n")},
    {CV_CAT(35, 282, "Modify Vel Quon Size\n\nThe number of compute nodes the selected steps ask for.\n")},
    {CV_CAT(35, 284,
            "Modify Vel Quon Shape\n\nThe shape (XxYxZ) of the partition the selected steps ask for.\n")},
    {CV_CAT(
        35, 286,
        "Modify Vel Quon Connection\n\nMESH, TORUS or PREFER_TORUS for the selected steps' partition.\n")},
    {CV_CAT(35, 288, "Modify Vel Quon Rotate\n\nTrue or False: whether the shape may be rotated.\n")},
    {CV_CAT(35, 290, "Modify Vel Quon Partition\n\nThe partition the selected steps run in.\n")},
    {CV_CAT(35, 296, "Vel Quon Machine Information\n\nThe state of the Vel Quon machine (cvstatus -b).\n")},
    {CV_CAT(35, 297,
            "Vel Quon Machine Details\n\nThe long listing of the Vel Quon machine (cvstatus -b -l).\n")},
    {CV_CAT(35, 298,
            "Vel Quon Job Status\n\nThe Vel Quon status of the selected job steps, or of all (cvq -b).\n")},
    {CV_CAT(35, 299, "Vel Quon Partitions\n\nThe partitions of the Vel Quon machine (cvstatus -P all).\n")},
    {CV_CAT(35, 300,
            "Vel Quon Base Partitions\n\nThe base partitions of the Vel Quon machine (cvstatus -B all).\n")},
    {CV_CAT(35, 307,
            "Modify Vel Quon Requirement\n\nAn expression the selected steps' partition must meet, such as\n"
            "Memory >= 1024.\n")},
    // ---- prompt labels
    {CV_CAT(35, 65, "Seconds between job list refreshes (0: none):")},
    {CV_CAT(35, 66, "Seconds between machine list refreshes (0: none):")},
    {CV_CAT(35, 67, "File to log the messages to:")},
    {CV_CAT(35, 68, "Host to query the jobs from:")},
    {CV_CAT(35, 69, "Host to remove jobs on:")},
    {CV_CAT(35, 70, "Host to hold jobs on:")},
    {CV_CAT(35, 71, "Host that answers every query:")},
    {CV_CAT(35, 72, "File for the snapshot of the messages:")},
};

// Prompt labels of the Jobs window's value prompts.
[[maybe_unused]] const CatalogText kJobLabels[] = {
    {CV_CAT(35, 73, "New priority, or +n / -n to change it:")},
    {CV_CAT(35, 77, "User names:")},
    {CV_CAT(35, 231, "Consumable cpus per task:")},
    {CV_CAT(35, 233, "Consumable memory per task (MB):")},
    {CV_CAT(35, 250, "Class name:")},
    {CV_CAT(35, 252, "Account number:")},
    {CV_CAT(35, 254, "Minutes to add (or -minutes):")},
    {CV_CAT(35, 261, "System priority:")},
    {CV_CAT(35, 281, "Vel Quon size:")},
    {CV_CAT(35, 283, "Vel Quon shape:")},
    {CV_CAT(35, 285, "Vel Quon connection:")},
    {CV_CAT(35, 287, "Vel Quon rotate:")},
    {CV_CAT(35, 289, "Vel Quon partition:")},
    {CV_CAT(35, 292, "Vel Quon requirement:")},
};

// Prompt labels of the selection prompts.
[[maybe_unused]] const CatalogText kSelectionLabels[] = {
    {CV_CAT(35, 74, "User names or (a regular expression):")},
    {CV_CAT(35, 75, "Machine names or (a regular expression):")},
    {CV_CAT(35, 76, "Job or step ids:")},
    {CV_CAT(35, 173, "Group names or (a regular expression):")},
    {CV_CAT(35, 110, "Operating system:")},
    {CV_CAT(35, 112, "Architecture:")},
};

}  // namespace

// The help topics the catalog has a panel for (tests compare them with the
// topics the menus pass).
std::vector<int> xcorv_help_topics() {
    // Built afresh on each call and handed to the caller by value, so the caller may sort or
    // change it without touching the table. The numbers come in table order, which is not
    // ascending: 153 and 154 stand before 86, and 316 before 98. A comparison with another list
    // should sort both sides first or treat them as sets. Duplicates are not filtered out; the
    // result has none because the table has none.
    std::vector<int> t;
    // Only kPanels is searched, so the labels in kJobLabels and kSelectionLabels can't turn up as
    // topics whatever their numbers are. Both ends of the excluded range belong to it: 61 passes
    // since it is below 65, 65 and 72 are dropped as prompt labels, and 80 passes since it is
    // above 72. The test on the set keeps a row of another set from being reported, as the bare
    // number returned here would no longer tell which set it came from.
    for (const CatalogText &p : kPanels)
        if (p.set == 35 && (p.number < 65 || p.number > 72)) t.push_back(p.number);
    // With the rows above, 78 in all, the eight labels drop out and 70 topics remain. Adding a
    // panel to kPanels is enough to make its number appear here; no second list has to be kept in
    // step.
    return t;
}
