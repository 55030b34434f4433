// The menu tables of both builds and the conditions of their entries.
#include <strings.h>

#include "corv_monitor/xcorv.h"

namespace {

// A push entry carries a callback and an integer. tkBuildPulldownMenu hands the integer to the
// callback as its client data, so one callback can serve several entries that differ only in their
// data.
#define PUSH(flags, name, cb, data) \
    { flags, name, MI_PUSH, cb, data, nullptr }
// A cascade entry has a submenu and no callback; tkBuildPulldownMenu calls itself for the submenu.
// Flags on the cascade act on the whole branch: if it is not created nothing below it is built,
// and if it is greyed the branch cannot be opened.
#define CASCADE(flags, name, sub) \
    { flags, name, MI_CASCADE, nullptr, 0, sub }
// Separators have flags 0, so they are created under any scheduler. Their name still goes into the
// widget name.
#define SEP(name) \
    { 0, name, MI_SEP, nullptr, 0, nullptr }
// The null name ends a table. The loops that build menus stop on nothing else, so a table without
// this entry would be read past its end.
#define END \
    { 0, nullptr, 0, nullptr, 0, nullptr }
// The data of a help entry is its topic, which tkHelp uses as a message number in set 35 of the
// catalog. The numbers follow the catalog and not the order of the menu: in job_help the entry
// after Select has topic 8, not 7.
#define HELP(name, topic) PUSH(0, name, tkHelp, topic)

// Shortens the tables below. An entry with this bit is still created, but menu_entry_sensitive
// greys it while the context has xcluster set.
const unsigned X = MC_NOT_XCLUSTER;

// ---- shared pulldowns
const MenuItem file_items[] = {
    PUSH(0, "Build_Job", BuildJob, 0),
    PUSH(0, "Submit_Job", BuildSubmit, 0),
    PUSH(X | MC_JAVA, "Reservations", MainReserv, 0),
    SEP("Sep"),
    PUSH(0, "Exit", MainQuit, 0),
    END,
};
// Shared by the three bars of the smaller build. It differs from file_items only in having no
// Reservations entry, so a change to the common entries has to be made in both tables.
const MenuItem so_file_items[] = {
    PUSH(0, "Build_Job", BuildJob, 0),
    PUSH(0, "Submit_Job", BuildSubmit, 0),
    SEP("Sep"),
    PUSH(0, "Exit", MainQuit, 0),
    END,
};

// ---- Jobs window
const MenuItem job_modify_vq[] = {
    PUSH(0, "Connection", JobModVqConnection, 0),
    PUSH(0, "Partition", JobModVqPartition, 0),
    PUSH(0, "Rotate", JobModVqRotate, 0),
    PUSH(0, "Shape", JobModVqShape, 0),
    PUSH(0, "Size", JobModVqSize, 0),
    PUSH(0, "Requirement", JobModVqRequirement, 0),
    END,
};
// menu_entry_sensitive tests MC_VELQUON, so without that support the VQ branch stays visible but
// grey. The entries of job_modify_vq need no flag of their own, as they are reached only through
// this cascade.
const MenuItem job_modify[] = {
    PUSH(0, "ConsCpus", JobModCpus, 0),       PUSH(0, "ConsMemory", JobModMemory, 0),
    PUSH(0, "Class", JobModClass, 0),         PUSH(0, "Account", JobModAccount, 0),
    CASCADE(MC_VELQUON, "VQ", job_modify_vq), END,
};
// One callback serves the three entries and tells them apart by data 1, 2 or 3, so renumbering
// here has to go together with JobCkpt.
const MenuItem job_checkpoint[] = {
    PUSH(0, "Continue", JobCkpt, 1),
    PUSH(0, "Terminate", JobCkpt, 2),
    PUSH(0, "Hold", JobCkpt, 3),
    END,
};
// Hold and Release both call JobHold, with 0 and 2; the value 1 belongs to Set_SysHold in
// job_admin. JobLineSelect likewise gets 0 for Select_All and 1 for Deselect_All.
const MenuItem job_actions[] = {
    PUSH(0, "Cancel", JobCancel, 0),
    PUSH(0, "Priority", JobPriority, 0),
    PUSH(0, "Hold", JobHold, 0),
    PUSH(0, "Release", JobHold, 2),
    CASCADE(0, "Modify", job_modify),
    CASCADE(MC_JAVA, "Checkpoint", job_checkpoint),
    PUSH(X, "Bind", JobBind, 0),
    PUSH(X, "Unbind", JobUnBind, 0),
    PUSH(X, "ExStatus", JobExStatus, 0),
    PUSH(0, "Details", JobDetails, 0),
    PUSH(X, "ExDetails", JobExDetails, 0),
    PUSH(X, "Status", JobStatusReport, 0),
    PUSH(X | MC_RESOURCE_USE, "ResUse", JobResUse, 0),
    PUSH(MC_VELQUON, "VQJob", JobStatusVQ, 0),
    SEP("Sep"),
    PUSH(0, "Select_All", JobLineSelect, 0),
    PUSH(0, "Deselect_All", JobLineSelect, 1),
    END,
};
// Leaves out Priority, Hold, Release, Modify, Checkpoint, Bind and Unbind. The bar entry is called
// Actions in both builds, so the remaining entries keep their widget names, such as
// Actions_Cancel, and the same X resources apply to them.
const MenuItem so_job_actions[] = {
    PUSH(0, "Cancel", JobCancel, 0),
    PUSH(X, "ExStatus", JobExStatus, 0),
    PUSH(0, "Details", JobDetails, 0),
    PUSH(X, "ExDetails", JobExDetails, 0),
    PUSH(X, "Status", JobStatusReport, 0),
    PUSH(X | MC_RESOURCE_USE, "ResUse", JobResUse, 0),
    PUSH(MC_VELQUON, "VQJob", JobStatusVQ, 0),
    SEP("Sep"),
    PUSH(0, "Select_All", JobLineSelect, 0),
    PUSH(0, "Deselect_All", JobLineSelect, 1),
    END,
};
const MenuItem job_refresh[] = {
    PUSH(0, "Jobs", JobRefresh, 0),
    PUSH(0, "Auto", MainAutoJob, 0),
    SEP("Sep"),
    PUSH(0, "All", MainRefresh, 0),
    END,
};
const MenuItem job_sort[] = {
    PUSH(0, "Set", JobSetSort, 0),
    PUSH(0, "Show", JobShowSort, 0),
    END,
};
// JobSelect gets one code for scope and state together, so the codes must stay distinct over the
// whole Select tree: 0 to 2 for User, 3 to 5 for Machines, 6 for Job_Id, 7 to 9 for All and 10 to
// 12 for Group.
const MenuItem job_select_all[] = {
    PUSH(0, "Running", JobSelect, 7),
    PUSH(0, "Idle", JobSelect, 8),
    PUSH(0, "Jobs", JobSelect, 9),
    END,
};
const MenuItem job_select_user[] = {
    PUSH(0, "Running", JobSelect, 0),
    PUSH(0, "Idle", JobSelect, 1),
    PUSH(0, "Jobs", JobSelect, 2),
    END,
};
const MenuItem job_select_machines[] = {
    PUSH(0, "Running", JobSelect, 3),
    PUSH(0, "Idle", JobSelect, 4),
    PUSH(0, "All", JobSelect, 5),
    END,
};
const MenuItem job_select_group[] = {
    PUSH(0, "Running", JobSelect, 10),
    PUSH(0, "Idle", JobSelect, 11),
    PUSH(0, "All", JobSelect, 12),
    END,
};
const MenuItem job_select[] = {
    CASCADE(0, "All", job_select_all),
    CASCADE(0, "User", job_select_user),
    CASCADE(0, "Machines", job_select_machines),
    CASCADE(0, "Group", job_select_group),
    PUSH(0, "Job_Id", JobSelect, 6),
    PUSH(0, "Show", JobShowQueryParms, 0),
    END,
};
// Appears only under a BACKFILL scheduler, where job_admin offers this cascade in place of the
// plain Preempt entry. Its codes 10 to 14 go to the same JobModify that takes 1 to 6 from
// job_admin, so the two ranges must not overlap.
const MenuItem job_admin_preempt[] = {
    PUSH(0, "Suspend", JobModify, 10), PUSH(0, "Vacate", JobModify, 11),   PUSH(0, "Remove", JobModify, 12),
    PUSH(0, "SysHold", JobModify, 13), PUSH(0, "UserHold", JobModify, 14), END,
};
// Some names occur twice, under scheduler conditions that exclude each other, so a menu shows at
// most one of each. With GANG, Preempt is a push entry sending 1 and NoPreempt sends 3; with
// BACKFILL, Preempt is the cascade and NoPreempt sends 5; with API they send 1 and 5. Overlapping
// conditions would create two widgets of the same name.
const MenuItem job_admin[] = {
    PUSH(X, "Favor_User", JobOrderUser, 0),
    PUSH(X, "End_Favor_User", JobOrderUser, 1),
    PUSH(X, "Favor_Job", JobOrderProc, 0),
    PUSH(X, "End_Favor_Job", JobOrderProc, 1),
    PUSH(0, "Set_SysHold", JobHold, 1),
    PUSH(0, "Release", JobHold, 2),
    PUSH(MC_API_GANG | X, "Preempt", JobModify, 1),
    CASCADE(MC_BACKFILL | X, "Preempt", job_admin_preempt),
    PUSH(MC_NOT_DEFAULT | X, "Unpreempt", JobModify, 2),
    PUSH(MC_GANG | X, "NoPreempt", JobModify, 3),
    PUSH(MC_API_BACKFILL | X, "NoPreempt", JobModify, 5),
    PUSH(MC_GANG | X, "AllowPreempt", JobModify, 4),
    PUSH(MC_API_BACKFILL | X, "AllowPreempt", JobModify, 6),
    PUSH(X, "ExtendWall", JobModExtWC, 0),
    PUSH(X, "ModifyQSysprio", JobModQSysprio, 0),
    PUSH(MC_MULTICLUSTER | X, "MoveJob", JobMove, 0),
    END,
};
// The option number stands here twice: the data goes to UserJobDefined, and check_site_active
// reads the digits at the end of the widget name, as in userJob_Option3, to find the option's
// settings. Both must agree, and the names must keep the form Option plus number.
const MenuItem user_job[] = {
    PUSH(0, "Option1", UserJobDefined, 1),
    PUSH(0, "Option2", UserJobDefined, 2),
    PUSH(0, "Option3", UserJobDefined, 3),
    PUSH(0, "Option4", UserJobDefined, 4),
    PUSH(0, "Option5", UserJobDefined, 5),
    PUSH(0, "Option6", UserJobDefined, 6),
    PUSH(0, "Option7", UserJobDefined, 7),
    PUSH(0, "Option8", UserJobDefined, 8),
    PUSH(0, "Option9", UserJobDefined, 9),
    PUSH(0, "Option10", UserJobDefined, 10),
    END,
};
const MenuItem job_help[] = {
    HELP("Overview", 1), HELP("File", 2),   HELP("Actions", 3), HELP("Refresh", 4),
    HELP("Sort", 5),     HELP("Select", 6), HELP("Admin", 8),   END,
};
// Differs from job_help in the topic for Actions, 153 instead of 3, and in having no Admin topic,
// in step with so_job_bar, which has no Admin menu.
const MenuItem so_job_help[] = {
    HELP("Overview", 1),
    HELP("File", 2),
    HELP("Actions", 153),
    HELP("Refresh", 4),
    HELP("Sort", 5),
    HELP("Select", 6),
    END,
};

// ---- Machines window
const MenuItem machine_vq[] = {
    PUSH(0, "Info", HostVQInfo, 0),
    PUSH(0, "Details", HostVQDetails, 0),
    PUSH(0, "Base_Partitions", HostVQBasePartitions, 0),
    PUSH(0, "Partitions", HostVQPartitions, 0),
    END,
};
// Two kinds of condition meet here. Entries with MC_MULTICLUSTER are left out of the menu when the
// context is not multicluster, while those with X or MC_VELQUON are created and merely greyed.
const MenuItem machine_actions[] = {
    PUSH(0, "Details", HostDetails, 0),
    PUSH(0, "Adapter_Details", HostAdapter, 0),
    PUSH(0, "MCMs", HostMCMs, 0),
    PUSH(0, "Floating_Resources", HostFloatingResources, 0),
    PUSH(0, "Resources", HostResources, 0),
    PUSH(MC_MULTICLUSTER, "Cluster_Status", HostStatusX, 0),
    PUSH(MC_MULTICLUSTER, "Cluster_Config", HostClusters, 0),
    PUSH(X, "Find_Central_Manager", HostFindCM, 0),
    PUSH(X, "Find_Corv_Clients", HostFindSchedd, 0),
    PUSH(X, "Find_Scheduler", HostFindScheduler, 0),
    CASCADE(MC_VELQUON, "VQ_Status", machine_vq),
    SEP("Sep"),
    PUSH(0, "SelectAll", HostLineSelect, 0),
    PUSH(0, "DeselectAll", HostLineSelect, 1),
    END,
};
const MenuItem machine_refresh[] = {
    PUSH(0, "Machines", HostRefresh, 0),
    PUSH(0, "Auto", MainAutoHost, 0),
    SEP("Sep"),
    PUSH(0, "All", MainRefresh, 0),
    END,
};
const MenuItem machine_sort[] = {
    PUSH(0, "Set", MachineSetSort, 0),
    PUSH(0, "Show", MachineShowSort, 0),
    END,
};
// These codes, 1 to 7, and the codes 8 to 10 in machine_select all reach MachineSelect, so they
// must be distinct across both tables.
const MenuItem machine_select_state[] = {
    PUSH(0, "Down", MachineSelect, 1),      PUSH(0, "Not_Down", MachineSelect, 2),
    PUSH(0, "Flush", MachineSelect, 3),     PUSH(0, "Suspend", MachineSelect, 4),
    PUSH(0, "Drain", MachineSelect, 5),     PUSH(0, "Admin_State", MachineSelect, 6),
    PUSH(0, "Not_Admin", MachineSelect, 7), END,
};
const MenuItem machine_select[] = {
    PUSH(0, "All", MachineSelect, 8),          PUSH(0, "Op_Sys", MachineSelect, 9),
    PUSH(0, "Arch", MachineSelect, 10),        CASCADE(0, "State", machine_select_state),
    PUSH(0, "Show", MachineShowQueryParms, 0), END,
};
// No flags are needed here or in machine_resume, because the Drain and Resume cascades in
// machine_admin carry X and so close the whole branch. The StartdByClass entries go to
// HostControlClass instead of HostControl.
const MenuItem machine_drain[] = {
    PUSH(0, "Daemons", HostControl, 70),
    PUSH(0, "Schedd", HostControl, 16),
    PUSH(0, "Startd", HostControl, 17),
    PUSH(0, "StartdByClass", HostControlClass, 115),
    END,
};
const MenuItem machine_resume[] = {
    PUSH(0, "Daemons", HostControl, 82),
    PUSH(0, "Schedd", HostControl, 18),
    PUSH(0, "Startd", HostControl, 19),
    PUSH(0, "StartdByClass", HostControlClass, 116),
    END,
};
const MenuItem machine_fairshare_show[] = {
    PUSH(0, "ShowALL", HostFairShareShowALL, 0),
    PUSH(0, "ShowUG", tkHostFairShareShowUG, 0),
    END,
};
const MenuItem machine_fairshare[] = {
    CASCADE(0, "Show", machine_fairshare_show),
    PUSH(0, "Save", HostFairShareSave, 0),
    PUSH(0, "Restore", HostFairShareRestore, 0),
    PUSH(0, "Reset", HostFairShareReset, 0),
    END,
};
// ConfigTasks has two conditions. tkBuildPulldownMenu recognises it by its name within the Admin
// menu of the Machines window and leaves it out where there is no task guide; after that its flags
// decide whether it is grey. Renaming the entry or the menu would disable the first test.
const MenuItem machine_admin[] = {
    PUSH(X, "StartAll", HostStartAll, 0),
    PUSH(X, "Start", HostControl, 69),
    PUSH(X, "StartDrained", HostControl, 119),
    PUSH(X, "Stop", HostControl, 76),
    PUSH(X, "StopAll", HostStopAll, 0),
    SEP("Sep"),
    PUSH(X, "reConfig", HostControl, 74),
    PUSH(X, "Recycle", HostControl, 75),
    PUSH(X | MC_JAVA, "ConfigTasks", StartTG, 0),
    SEP("Sep"),
    CASCADE(X, "Drain", machine_drain),
    PUSH(X, "Flush", HostControl, 72),
    PUSH(X, "Suspend", HostControl, 85),
    CASCADE(X, "Resume", machine_resume),
    PUSH(X, "Capture", HostCapture, 38),
    PUSH(X, "Collect", HostCollectData, 0),
    PUSH(X, "CollectRes", HostCollectResData, 0),
    PUSH(X, "Report", HostReportData, 0),
    PUSH(X, "MoveSpool", HostMoveSpool, 0),
    PUSH(X, "Version", HostVersion, 0),
    SEP("Sep"),
    CASCADE(X, "FairShare", machine_fairshare),
    END,
};
// Follows the scheme of user_job: the number in the name and the data must agree, here under the
// prefix userMachine_Option.
const MenuItem user_machine[] = {
    PUSH(0, "Option1", UserMachineDefined, 1),
    PUSH(0, "Option2", UserMachineDefined, 2),
    PUSH(0, "Option3", UserMachineDefined, 3),
    PUSH(0, "Option4", UserMachineDefined, 4),
    PUSH(0, "Option5", UserMachineDefined, 5),
    PUSH(0, "Option6", UserMachineDefined, 6),
    PUSH(0, "Option7", UserMachineDefined, 7),
    PUSH(0, "Option8", UserMachineDefined, 8),
    PUSH(0, "Option9", UserMachineDefined, 9),
    PUSH(0, "Option10", UserMachineDefined, 10),
    END,
};
const MenuItem machine_help[] = {
    HELP("Overview", 1), HELP("File", 9),     HELP("Actions", 10), HELP("Refresh", 11),
    HELP("Sort", 12),    HELP("Select", 154), HELP("Admin", 13),   END,
};
const MenuItem so_machine_help[] = {
    HELP("Overview", 1), HELP("File", 9), HELP("Refresh", 11), HELP("Sort", 12), HELP("Select", 154), END,
};

// ---- Messages window
const MenuItem message_actions[] = {
    PUSH(0, "Clear", tkClearText, reinterpret_cast<intptr_t>(&message_area)),
    PUSH(0, "File", MainMessageLogging, 0),
    PUSH(0, "End", MainMessageNoLogging, 0),
    PUSH(0, "Snapshot", MainMessageScreenSave, 0),
    END,
};
const MenuItem message_help[] = {
    HELP("File", 57),
    HELP("Actions", 14),
    END,
};

// ---- the bars
const MenuBarEntry full_job_bar[] = {
    {0, "File", 'F', file_items, nullptr},
    {0, "Actions", 'A', job_actions, nullptr},
    {0, "Refresh", 'R', job_refresh, nullptr},
    {0, "Sort", 'S', job_sort, nullptr},
    {0, "Select", 'l', job_select, nullptr},
    {MENU_ADMIN, "Admin", 'd', job_admin, nullptr},
    {MENU_USER_JOB, "userJob", 'u', user_job, nullptr},
    {MENU_HELP, "Help", 'H', job_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
// Without an Admin entry tkBuildMenubar records no admin cascade, so tkSensitizeAdmin finds
// nothing to switch in this build.
const MenuBarEntry so_job_bar[] = {
    {0, "File", 'F', so_file_items, nullptr},       {0, "Actions", 'A', so_job_actions, nullptr},
    {0, "Refresh", 'R', job_refresh, nullptr},      {0, "Sort", 'S', job_sort, nullptr},
    {0, "Select", 'l', job_select, nullptr},        {MENU_USER_JOB, "userJob", 'u', user_job, nullptr},
    {MENU_HELP, "Help", 'H', so_job_help, nullptr}, {0, nullptr, 0, nullptr, nullptr},
};
const MenuBarEntry full_machine_bar[] = {
    {0, "File", 'F', file_items, nullptr},
    {0, "Actions", 'A', machine_actions, nullptr},
    {0, "Refresh", 'R', machine_refresh, nullptr},
    {0, "Sort", 'S', machine_sort, nullptr},
    {0, "Select", 'l', machine_select, nullptr},
    {MENU_ADMIN, "Admin", 'd', machine_admin, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'u', user_machine, nullptr},
    {MENU_HELP, "Help", 'H', machine_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
// Has neither Actions nor Admin. The Refresh, Sort and Select tables are those of the full build,
// so a change to them shows up in both.
const MenuBarEntry so_machine_bar[] = {
    {0, "File", 'F', so_file_items, nullptr},
    {0, "Refresh", 'R', machine_refresh, nullptr},
    {0, "Sort", 'S', machine_sort, nullptr},
    {0, "Select", 'l', machine_select, nullptr},
    {MENU_USER_MACHINE, "userMachine", 'u', user_machine, nullptr},
    {MENU_HELP, "Help", 'H', so_machine_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
const MenuBarEntry full_message_bar[] = {
    {0, "File", 'F', file_items, nullptr},
    {0, "Actions", 'A', message_actions, nullptr},
    {MENU_HELP, "Help", 'H', message_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};
const MenuBarEntry so_message_bar[] = {
    {0, "File", 'F', so_file_items, nullptr},
    {0, "Actions", 'A', message_actions, nullptr},
    {MENU_HELP, "Help", 'H', message_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};

// ---- the builder's bar
const MenuItem builder_tools[] = {
    PUSH(0, "Set_Name", BuildName, 0),    PUSH(MC_MULTICLUSTER, "Set_Cluster", BuildCluster, 0),
    PUSH(0, "Script", BuildScript, 0),    PUSH(0, "Restore", Build_Dialogue_Restore, 0),
    PUSH(0, "View_Job", BuildView, 0),    PUSH(0, "What_Num", BuildNum, 0),
    PUSH(0, "Start_New", BuildNewJob, 0), END,
};
const MenuItem builder_edit[] = {
    PUSH(0, "Add", BuildAdd, 0),
    PUSH(0, "AddFirst", BuildAddFirst, 0),
    PUSH(0, "Delete", BuildDelete, 0),
    PUSH(0, "Clear", Build_Dialogue_Clear, 0),
    PUSH(0, "Defaults", Build_Dialogue_Defaults, 0),
    PUSH(0, "Next", BuildNext, 0),
    PUSH(0, "Previous", BuildPrevious, 0),
    PUSH(0, "Get", BuildGet, 0),
    PUSH(0, "Last", BuildLast, 0),
    END,
};
const MenuItem builder_help[] = {
    HELP("Builder", 15),
    HELP("Tools", 115),
    HELP("Edit", 116),
    END,
};

}  // namespace

const MenuBarEntry builder_menu_items[] = {
    {0, "Tools", 'T', builder_tools, nullptr},
    {0, "Edit", 'E', builder_edit, nullptr},
    {MENU_HELP, "Help", 'H', builder_help, nullptr},
    {0, nullptr, 0, nullptr, nullptr},
};

// tkBuildMessageArea adds this to the Messages bar as Debug1 when app_data.debug is set. It stands
// outside the bar tables because their entries are built unconditionally.
const MenuItem DebugMenu1[] = {
    PUSH(0, "Override_Host", MainDebugOverrideHost, 0),
    PUSH(0, "Remove_Host", MainDebugRemoveHost, 0),
    PUSH(0, "Query_Host", MainDebugQueryHost, 0),
    PUSH(0, "Hold_Host", MainDebugHoldHost, 0),
    SEP("Sep"),
    PUSH(0, "Restart", MainRestart, 0),
    END,
};

// Each data value is a single bit and no two are equal, so the flags can be combined in one mask.
// The entries are not in order of value.
const MenuItem DebugMenu2[] = {
    PUSH(0, "D_ALWAYS", MainDebugSet, 0x1),         PUSH(0, "D_TERMLOG", MainDebugSet, 0x4),
    PUSH(0, "D_XDR", MainDebugSet, 0x400),          PUSH(0, "D_MALLOC", MainDebugSet, 0x800),
    PUSH(0, "D_NOHEADER", MainDebugSet, 0x2),       PUSH(0, "D_LOAD", MainDebugSet, 0x1000),
    PUSH(0, "D_PROC", MainDebugSet, 0x4000),        PUSH(0, "D_FULLDEBUG", MainDebugSet, 0x20000),
    PUSH(0, "D_STANZAS", MainDebugSet, 0x80000),    PUSH(0, "D_FILES", MainDebugSet, 0x40000),
    PUSH(0, "D_GUI_DEBUG", MainDebugSet, 0x100000), END,
};

// The bars of the full build are the defaults. xcorv_select_menus has to run before
// tkBuildMainWindow, which reads the three pointers while it makes the widgets; changing them
// later does not alter menus already built.
const MenuBarEntry *job_menu_items = full_job_bar;
const MenuBarEntry *machine_menu_items = full_machine_bar;
const MenuBarEntry *message_menu_items = full_message_bar;

// Relies on xcorv_build, which main sets before it calls startup. Each call assigns all three
// pointers, so the result does not depend on an earlier selection.
void xcorv_select_menus() {
    const bool so = xcorv_build == XCORV_SO;
    job_menu_items = so ? so_job_bar : full_job_bar;
    machine_menu_items = so ? so_machine_bar : full_machine_bar;
    message_menu_items = so ? so_message_bar : full_message_bar;
}

// Decides whether an entry exists at all; menu_entry_sensitive decides whether an existing one is
// grey. Scheduler names are compared without regard to case. With flags MC_API_GANG | X and type
// "gang" the masked value is MC_API_GANG and the result is 1; with "BACKFILL" it is 0.
int menu_entry_created(unsigned flags, const MenuContext &c) {
    // strcasecmp needs a real string, so a null scheduler type is replaced by an empty one.
    const char *t = c.scheduler_type ? c.scheduler_type : "";
    const bool gang = strcasecmp(t, "GANG") == 0, backfill = strcasecmp(t, "BACKFILL") == 0,
               api = strcasecmp(t, "API") == 0;
    bool ok = true;
    // The masked bits are compared as one value, not tested one by one, so a combination needs a
    // case of its own. One that has none falls to the default and hides the entry.
    switch (flags & MC_SCHED_MASK) {
        case 0:
            break;
        case MC_GANG:
            ok = gang;
            break;
        case MC_BACKFILL:
            ok = backfill;
            break;
        case MC_BACKFILL_GANG:
            ok = backfill || gang;
            break;
        case MC_API:
            ok = api;
            break;
        case MC_API_GANG:
            ok = api || gang;
            break;
        case MC_API_BACKFILL:
            ok = api || backfill;
            break;
        case MC_NOT_DEFAULT:
            ok = strcasecmp(t, "CV_DEFAULT") != 0;
            break;
        default:
            ok = false;
            break;
    }
    // Tested outside the switch because this condition can be combined with a scheduler condition;
    // then both have to hold.
    if ((flags & MC_MULTICLUSTER) && !c.multicluster) ok = false;
    return ok ? 1 : 0;
}

// An entry with several bits has to pass the test for each of them: X | MC_JAVA is grey if either
// Java is absent or xcluster is set. Scheduler and multicluster bits are not looked at, since
// tkBuildPulldownMenu has already skipped the entries that fail those.
int menu_entry_sensitive(unsigned flags, const MenuContext &c) {
    if ((flags & MC_JAVA) && !c.java) return 0;
    if ((flags & MC_RESOURCE_USE) && !c.resource_use) return 0;
    // The sense is reversed here: a set context field disables the entry, while the other three
    // bits need their field to be set.
    if ((flags & MC_NOT_XCLUSTER) && c.xcluster) return 0;
    if ((flags & MC_VELQUON) && !c.velquon) return 0;
    return 1;
}
