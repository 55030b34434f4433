// The job builder window: the field tables and the widgets built from
// them, the collecting pass, the job type and checkpoint rules, the
// dialogs behind the window's buttons, the choice lists and the step
// operations of its menus. Values reach the shown step only through the
// setters (bldproc.cpp); what the setters ask of the window comes back
// through `bld_ui`.
#include <Xm/LabelG.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <set>
#include <vector>

#include "corv_monitor/builder.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"

// Null until the first BuildJob builds the window, and tested in several places as the sign that
// it exists. It is also the parent of the transient dialogs and the fallback for messages whose
// own dialog is not there.
Widget job_build_window = nullptr;

namespace {

// ---------------------------------------------------------------- field records

enum FieldKind { F_NONE = 0, F_TEXT, F_DIGITS, F_COMBO, F_EDIT_COMBO, F_RADIO, F_TOGGLE, F_BUTTON };

// One row of a table that describes a field, a button or a toggle; a row with a null name ends the
// table. The builders fill in widget, so it is null until the row's window has been built.
// children points to a second table ended the same way: the toggles of a radio box or the button
// beside an input.
struct BuilderField {
    const char *name;
    // choices places the child in the row's form to the right of the input; childinput is a text
    // field put next to its toggle inside the radio box. Children without a kind, such as toggles,
    // are created inside the input itself.
    const char *kind;  // "choices", "childinput" or null
    Widget widget;
    int input;  // FieldKind
    XtCallbackProc callback;
    // A text row keeps a setter that takes a string, a radio row one that takes an int. The
    // pointer is cast back on use without a check, so the setter's signature has to agree with the
    // row's input kind.
    XtPointer client;  // the setter, or the toggle's value
    BuilderField *children;
    int help;
};

#define SETTER(f) reinterpret_cast<XtPointer>(f)
#define VALUE(n) reinterpret_cast<XtPointer>(intptr_t(n))

void Build_Get_String(Widget w, XtPointer setter, XtPointer call);
void Build_Get_Radio(Widget w, XtPointer setter, XtPointer call);
// An empty callback for rows whose value is taken elsewhere. A radio box with an entry callback
// runs that in place of its toggles' own callbacks but still hands on the client data registered
// with them, so a toggle needs a callback to carry its value. Resource and geometry rows are read
// when their dialog is saved.
void Build_Booger(Widget, XtPointer, XtPointer) {}
void choice_cb(Widget w, XtPointer which, XtPointer call);

// Choice lists and buttons beside inputs.
void Build_Class_Choices(Widget, XtPointer, XtPointer);
void Build_Feature_Choices(Widget, XtPointer, XtPointer);
void Build_Pool_Choices(Widget, XtPointer, XtPointer);
void Build_MCMopts(Widget, XtPointer, XtPointer);
void Build_Cluster_Files(Widget, XtPointer, XtPointer);
void Build_Size_Geometry(Widget, XtPointer, XtPointer);

// Setters of ints through radio boxes.
void set_job_type(int v);
void Build_NodeModel(int v);
void Build_Blocking(int v);
void Build_VQ_Select(int v);

// The combo boxes' items, in order (" " is "not set").
struct ComboItems {
    // The name of the BuilderField row these items belong to; combo_of finds the entry by it, and
    // choice_cb ignores a row that has none.
    const char *field;
    std::vector<const char *> items;
    void (*setter)(const char *);
    int position_setter;  // 1: the item's position goes to cmdSetLargePage
    int help;
};
// The order of LargePage counts: choice_cb subtracts one from the position, so blank, Yes,
// Mandatory and No arrive as 0, 1, 2 and 3, and Set_Fields turns 1 to 3 back into the same words.
// Group has no items here because bldCreate_Field fills it from builder_info.groups.
const ComboItems combos[] = {
    {"Hold", {"user", "system", "usersys", " "}, cmdSetHold, 0, 147},
    {"CopyEnvironment", {" ", "all", "master"}, cmdSetCopyEnv, 0, 262},
    {"Group", {}, cmdSetGroup, 0, -1},
    {"NodeUsage", {"shared", "not_shared", "slice_not_shared", " "}, cmdSetNodeUsage, 0, 175},
    {"SMT", {" ", "yes", "no", "as_is"}, cmdSetSMT, 0, 310},
    {"LargePage", {" ", "Yes", "Mandatory", "No"}, nullptr, 1, 245},
    {"BulkXfer", {" ", "yes", "no"}, cmdSetBulkXfer, 0, 259},
    {"Rset", {" ", "rset_mcm_affinity"}, cmdSetRset, 0, -1},
};
const ComboItems *combo_of(const char *field) {
    for (const ComboItems &c : combos)
        if (strcmp(c.field, field) == 0) return &c;
    return nullptr;
}

BuilderField ClassKids[] = {
    {"Class_Choice", "choices", nullptr, F_BUTTON, Build_Class_Choices, nullptr, nullptr, 38},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0}};
// The client value tells Build_Cluster_Files which list is meant and also indexes
// cluster_file_window: 0 for input, 1 for output.
BuilderField InputKids[] = {
    {"Cluster_Input", "choices", nullptr, F_BUTTON, Build_Cluster_Files, VALUE(0), nullptr, 269},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0}};
BuilderField OutputKids[] = {
    {"Cluster_Output", "choices", nullptr, F_BUTTON, Build_Cluster_Files, VALUE(1), nullptr, 268},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0}};
BuilderField RsetKids[] = {
    {"MCMopts_Choice", "choices", nullptr, F_BUTTON, Build_MCMopts, nullptr, nullptr, 272},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0}};

// Expands to a whole braced row. DIGITS differs from it in the input kind, which makes
// bldCreate_Field attach the digit filter instead of the general one.
#define TEXT(name, setter, help) \
    { name, nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(setter), nullptr, help }
#define DIGITS(name, setter, help) \
    { name, nullptr, nullptr, F_DIGITS, Build_Get_String, SETTER(setter), nullptr, help }
// A combo row names no setter: choice_cb finds the setter in combos by the row's name.
#define COMBO(name, kind, help) \
    { name, nullptr, nullptr, kind, choice_cb, nullptr, nullptr, help }
#define END_ROW \
    { nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0 }

// The order is the order on the screen. A row's name is also its label's widget name and the key
// by which set_defaults, Set_Fields and the choice buttons find the row, so a rename has to be
// made in those places too.
BuilderField Basic_Job_Information[] = {
    TEXT("Executable", cmdSetExecutable, 22),
    TEXT("Arguments", cmdSetParameters, 23),
    TEXT("Stdin", cmdSetStdin, 24),
    TEXT("Stdout", cmdSetStdout, 25),
    TEXT("Stderr", cmdSetStderr, 26),
    {"ClusterInput", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSetClusterIn), InputKids, 269},
    {"ClusterOutput", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSetClusterOut), OutputKids, 268},
    TEXT("Workdir", cmdSetWorkdir, 27),
    TEXT("NotifyUser", cmdSetNotifyUser, 28),
    TEXT("StartDate", cmdSetStartDate, 30),
    TEXT("StartTime", cmdSetStartTime, 31),
    DIGITS("Priority", cmdSetPriority, 47),
    TEXT("ImageSize", cmdSetImageSize, 39),
    {"Class", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSetClass), ClassKids, 38},
    COMBO("Hold", F_COMBO, 82),
    TEXT("AccountNo", cmdSetAccountNo, 91),
    TEXT("Environment", cmdSetEnvironment, 94),
    COMBO("CopyEnvironment", F_COMBO, 262),
    TEXT("Shell", cmdSetShell, 108),
    COMBO("Group", F_EDIT_COMBO, 123),
    TEXT("StepName", cmdSetStepName, 124),
    COMBO("NodeUsage", F_COMBO, 175),
    COMBO("SMT", F_COMBO, 310),
    TEXT("Depend", cmdSetDependency, 125),
    COMBO("LargePage", F_COMBO, 245),
    COMBO("BulkXfer", F_COMBO, 259),
    {"Rset", nullptr, nullptr, F_EDIT_COMBO, choice_cb, nullptr, RsetKids, 271},
    TEXT("Comment", cmdSetComment, 92),
    END_ROW,
};

#define TOGGLE(name, value) \
    { name, nullptr, nullptr, F_TOGGLE, Build_Booger, VALUE(value), nullptr, 0 }
// The values are the job type codes that set_job_type, bldManageCkpt and is_net_set test: 1 and 3
// are the parallel types, 2 the Vel Quon type.
BuilderField JobType_Kids[] = {TOGGLE("JobType_Serial", 0), TOGGLE("JobType_Parallel", 1),
                               TOGGLE("JobType_VelQuon", 2), TOGGLE("JobType_MPICH", 3), END_ROW};
BuilderField Notify_Kids[] = {TOGGLE("Notify_Always", 0), TOGGLE("Notify_Complete", 1),
                              TOGGLE("Notify_Error", 2),  TOGGLE("Notify_Never", 3),
                              TOGGLE("Notify_Start", 4),  END_ROW};
BuilderField Restart_Kids[] = {TOGGLE("Restart_no", 0), TOGGLE("Restart_yes", 1), END_ROW};
BuilderField SameNodes_Kids[] = {TOGGLE("SameNodes_no", 0), TOGGLE("SameNodes_yes", 1), END_ROW};
BuilderField Checkpoint_Kids[] = {TOGGLE("Checkpoint_no", 0), TOGGLE("Checkpoint_yes", 1),
                                  TOGGLE("Checkpoint_interval", 2), END_ROW};
BuilderField RestartCkpt_Kids[] = {TOGGLE("RestartCkpt_no", 0), TOGGLE("RestartCkpt_yes", 1), END_ROW};
BuilderField Coschedule_Kids[] = {TOGGLE("Coschedule_no", 0), TOGGLE("Coschedule_yes", 1), END_ROW};

#define RADIO(name, setter, kids, help) \
    { name, nullptr, nullptr, F_RADIO, Build_Get_Radio, SETTER(setter), kids, help }
// set_toggles addresses the rows of this table and of RadioButtonsB by position, here from 0 for
// JobType to 3 for SameNodes, so the order can change only together with it.
BuilderField RadioButtons[] = {
    RADIO("JobType", set_job_type, JobType_Kids, 121),
    RADIO("Notification", cmdSetNotification, Notify_Kids, 29),
    RADIO("Restart", cmdSetRestart, Restart_Kids, 126),
    RADIO("SameNodes", cmdSetSameNodes, SameNodes_Kids, 224),
    END_ROW,
};
BuilderField RadioButtonsB[] = {
    RADIO("Checkpoint", cmdSetCheckpoint, Checkpoint_Kids, 222),
    RADIO("RestartCkpt", cmdSetRestartCkpt, RestartCkpt_Kids, 223),
    RADIO("Coschedule", cmdSetCoschedule, Coschedule_Kids, 309),
    END_ROW,
};

void Build_Nodes(Widget, XtPointer, XtPointer);
void Build_Network(Widget, XtPointer, XtPointer);
void Build_Requirements(Widget, XtPointer, XtPointer);
void Build_Resource_Requirements(Widget, XtPointer, XtPointer);
void Build_Preferences(Widget, XtPointer, XtPointer);
void Build_Limits(Widget, XtPointer, XtPointer);
void Build_Ckpt(Widget, XtPointer, XtPointer);
void Build_VQ(Widget, XtPointer, XtPointer);

// build_window passes the number of these rows, 8, to build_buttons, which counts instead of
// looking for the end row; an added button needs that number raised. button() finds single buttons
// by these names to grey them.
BuilderField Other_Job_Information[] = {
    {"Nodes", nullptr, nullptr, F_BUTTON, Build_Nodes, nullptr, nullptr, 179},
    {"Network", nullptr, nullptr, F_BUTTON, Build_Network, nullptr, nullptr, 180},
    {"Requirements", nullptr, nullptr, F_BUTTON, Build_Requirements, nullptr, nullptr, 18},
    {"Resources", nullptr, nullptr, F_BUTTON, Build_Resource_Requirements, nullptr, nullptr, 216},
    {"Preferences", nullptr, nullptr, F_BUTTON, Build_Preferences, nullptr, nullptr, 16},
    {"Limits", nullptr, nullptr, F_BUTTON, Build_Limits, nullptr, nullptr, 20},
    {"Ckpt", nullptr, nullptr, F_BUTTON, Build_Ckpt, nullptr, nullptr, 229},
    {"VelQuon", nullptr, nullptr, F_BUTTON, Build_VQ, nullptr, nullptr, 294},
    END_ROW,
};

// VALUE(1) marks the requirements side and VALUE(0) the preferences side. Build_Feature_Choices
// and Build_Pool_Choices just test the pointer for null, which is what VALUE(0) becomes.
BuilderField ReqFeatureKids[] = {
    {"Req_Feature_Choice", "choices", nullptr, F_BUTTON, Build_Feature_Choices, VALUE(1), nullptr, 177},
    END_ROW};
BuilderField ReqPoolKids[] = {
    {"Req_Pool_Choice", "choices", nullptr, F_BUTTON, Build_Pool_Choices, VALUE(1), nullptr, 176}, END_ROW};
BuilderField PrfFeatureKids[] = {
    {"Prf_Feature_Choice", "choices", nullptr, F_BUTTON, Build_Feature_Choices, VALUE(0), nullptr, 177},
    END_ROW};
BuilderField PrfPoolKids[] = {
    {"Prf_Pool_Choice", "choices", nullptr, F_BUTTON, Build_Pool_Choices, VALUE(0), nullptr, 176}, END_ROW};

// P is pasted into the setter names, so Req yields cmdSetReqDisk and Prf yields cmdSetPrfDisk. The
// two tables share their row names except for the last one, so a row has to be looked up in its
// own table.
#define PART_ROWS(P, FEATURE_KIDS, POOL_KIDS, FREE_NAME, FREE_SETTER, FREE_HELP)                           \
    {                                                                                                      \
        TEXT("Architecture", cmdSet##P##Architecture, 32), TEXT("OpSys", cmdSet##P##OpSys, 33),            \
            TEXT("Disk", cmdSet##P##Disk, 34), TEXT("Memory", cmdSet##P##Memory, 35),                      \
            TEXT("LargePageMemory", cmdSet##P##LargeMemory, 246),                                          \
            TEXT("TotalMemory", cmdSet##P##TotalMemory, 247), TEXT("Machines", cmdSet##P##Machine, 36),    \
            {"Features",   nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSet##P##Feature),         \
             FEATURE_KIDS, 37},                                                                            \
            {"Pool", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSet##P##Pool), POOL_KIDS, 129}, \
            TEXT("CV_Version", cmdSet##P##CV_Version, 203),                                                \
            TEXT("Connectivity", cmdSet##P##Connectivity, 256), TEXT(FREE_NAME, FREE_SETTER, FREE_HELP),   \
            END_ROW                                                                                        \
    }
BuilderField Requirements[] =
    PART_ROWS(Req, ReqFeatureKids, ReqPoolKids, "Requirement", cmdSetRequirement, 131);
BuilderField Preferences[] = PART_ROWS(Prf, PrfFeatureKids, PrfPoolKids, "Preference", cmdSetPreference, 132);

BuilderField NodeModel_Kids[] = {TOGGLE("NodeModel_TPN", 1), TOGGLE("NodeModel_TT", 2),
                                 TOGGLE("NodeModel_Block", 3), TOGGLE("NodeModel_TaskGeom", 4), END_ROW};
// This field hangs two levels down, under the Integer toggle of Blocking, so neither input_of nor
// a pass over the rows of Nodes reaches it. Code that reads, fills or greys it names
// BlockingInteger_Kid directly.
BuilderField BlockingInteger_Kid[] = {{"childinput", "childinput", nullptr, F_DIGITS, Build_Get_String,
                                       SETTER(cmdSetBlockingInteger), nullptr, 214},
                                      END_ROW};
BuilderField Blocking_Kids[] = {
    TOGGLE("None", 1),
    {"Integer", nullptr, nullptr, F_TOGGLE, Build_Booger, VALUE(2), BlockingInteger_Kid, 0},
    TOGGLE("Unlimited", 3),
    END_ROW};
BuilderField GeometryKids[] = {
    {"Create_Geometry", "choices", nullptr, F_BUTTON, Build_Size_Geometry, nullptr, nullptr, 205}, END_ROW};
// set_toggles takes node_model as row 0 and Blocking as row 5, and BuildJob uses row 0 as well; a
// row inserted before them shifts those numbers.
BuilderField Nodes[] = {
    RADIO("node_model", Build_NodeModel, NodeModel_Kids, 204),
    DIGITS("min_nodes", cmdSetMinNode, 183),
    DIGITS("max_nodes", cmdSetMaxNode, 184),
    DIGITS("tasks_per_node", cmdSetTasksPerNode, 186),
    DIGITS("total_tasks", cmdSetTotalTasks, 185),
    RADIO("Blocking", Build_Blocking, Blocking_Kids, 214),
    {"task_geometry", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSetTaskGeometry), GeometryKids,
     205},
    END_ROW,
};

BuilderField Limits[] = {
    TEXT("cpu_limit", cmdSetCpuLimit, 41),
    TEXT("data_limit", cmdSetDataLimit, 42),
    TEXT("as_limit", cmdSetAsLimit, 322),
    TEXT("nproc_limit", cmdSetNprocLimit, 323),
    TEXT("memlock_limit", cmdSetMemlockLimit, 324),
    TEXT("locks_limit", cmdSetLocksLimit, 325),
    TEXT("nofile_limit", cmdSetNofileLimit, 326),
    TEXT("core_limit", cmdSetCoreLimit, 43),
    TEXT("rss_limit", cmdSetRssLimit, 46),
    TEXT("file_limit", cmdSetFileLimit, 44),
    TEXT("stack_limit", cmdSetStackLimit, 45),
    TEXT("job_cpu_limit", cmdSetJobCPULimit, 148),
    TEXT("wall_clock_limit", cmdSetWallClockLimit, 169),
    END_ROW,
};

BuilderField Ckpt[] = {
    TEXT("ckpt_file", cmdSetCkptFile, 225),
    TEXT("ckpt_dir", cmdSetCkptDir, 226),
    TEXT("ckpt_exec_dir", cmdSetCkptExecDir, 266),
    TEXT("ckpt_time_limit", cmdSetCkptLimit, 227),
    END_ROW,
};

void set_vq_connection(int v) { cmdSetVQConnection(v); }
void set_vq_rotate(int v) { cmdSetVQRotate(v); }
BuilderField VQSelect_Kids[] = {TOGGLE("VQ_BySize", 1), TOGGLE("VQ_ByShape", 2), TOGGLE("VQ_ByPartition", 3),
                                END_ROW};
BuilderField VQConnection_Kids[] = {TOGGLE("Torus", 1), TOGGLE("Mesh", 2), TOGGLE("Prefer_Torus", 3),
                                    END_ROW};
BuilderField VQRotate_Kids[] = {TOGGLE("True", 1), TOGGLE("False", 2), END_ROW};
// Set_Fields sets the radio boxes by position: 0 for vq_select, 4 for connection and 5 for rotate.
BuilderField VelQuon[] = {
    RADIO("vq_select", Build_VQ_Select, VQSelect_Kids, 296),
    DIGITS("size", cmdSetVQSize, 297),
    {"shape", nullptr, nullptr, F_TEXT, Build_Get_String, SETTER(cmdSetVQShape), nullptr, 298},
    TEXT("partition", cmdSetVQPartition, 299),
    RADIO("connection", set_vq_connection, VQConnection_Kids, 300),
    RADIO("rotate", set_vq_rotate, VQRotate_Kids, 301),
    TEXT("VQmemory", cmdSetVQReqMemory, 302),
    TEXT("VQrequirement", cmdSetVQRequirement, 303),
    END_ROW,
};

// The three boxes share this setter and their toggles are numbered through: 0 to 2 in the first
// box, 3 to 5 in the second, 6 and 7 in the third. The number alone therefore says which box was
// used.
void set_mcm(int v) { cmdSetMcm(v); }
BuilderField McmMem_Kids[] = {TOGGLE("MCM_MEM_REQ", 0), TOGGLE("MCM_MEM_PREF", 1), TOGGLE("MCM_MEM_NONE", 2),
                              END_ROW};
BuilderField McmSni_Kids[] = {TOGGLE("MCM_SNI_REQ", 3), TOGGLE("MCM_SNI_PREF", 4), TOGGLE("MCM_SNI_NONE", 5),
                              END_ROW};
BuilderField McmAlloc_Kids[] = {TOGGLE("MCM_DISTRIBUTE", 6), TOGGLE("MCM_ACCUMULATE", 7), END_ROW};
BuilderField MCMOptsRadioButtons[] = {
    RADIO("MCM_MEM", set_mcm, McmMem_Kids, 273),
    RADIO("MCM_SNI", set_mcm, McmSni_Kids, 273),
    RADIO("MCM_ALLOC", set_mcm, McmAlloc_Kids, 273),
    END_ROW,
};

// Every table of text rows the collecting pass reads.
BuilderField *const text_tables[] = {
    Basic_Job_Information, Requirements, Preferences, Limits, Nodes, VelQuon, Ckpt};
// Every radio table (for the toggles' defaults).
BuilderField *const radio_tables[] = {RadioButtons, RadioButtonsB, Nodes, VelQuon, MCMOptsRadioButtons};

BuilderField *row_named(BuilderField *table, const char *name) {
    for (BuilderField *r = table; r->name; ++r)
        if (strcmp(r->name, name) == 0) return r;
    return nullptr;
}
Widget input_of(BuilderField *table, const char *name) {
    // The result is null for an unknown name and also while the row's window is not built.
    // text_of, set_text and sensitize_row accept null, so callers can pass it on without knowing
    // which dialogs exist.
    BuilderField *r = row_named(table, name);
    return r ? r->widget : nullptr;
}
// The whole row of an input: its form.
void sensitize_row(Widget input, bool on) {
    // bldCreate_Field puts label, input and choice button in a form of their own, which is the
    // input's parent. Changing that form greys the row as a unit.
    if (input) XtSetSensitive(XtParent(input), on);
}
Widget toggle_named(const char *name) {
    // Nodes and VelQuon also hold text rows, whose children are not toggles; the test on F_RADIO
    // in the inner condition skips them. The first match in table order wins, so a name looked up
    // here has to be unique among the toggles.
    for (BuilderField *t : radio_tables)
        for (BuilderField *r = t; r->name; ++r)
            for (BuilderField *k = r->children; r->input == F_RADIO && k && k->name; ++k)
                if (strcmp(k->name, name) == 0) return k->widget;
    return nullptr;
}

// The caller owns the result and frees it with XmStringFree once a widget has been given it, since
// Motif widgets keep a copy of their own.
XmString xms(const char *text) { return XmStringCreateLocalized(const_cast<char *>(text ? text : "")); }
const char *cat(int set, int number, const char *def) { return xcorv_catgets(catd, set, number, def); }

std::string text_of(Widget w) {
    if (!w) return "";
    char *t = XmTextGetString(w);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}
void set_text(Widget w, const char *t) {
    // XmTextSetString runs the modify-verify filters but not the activate callback, so text put
    // here shows in the window without reaching the step. It gets there when a setter is called
    // directly or press_enter re-reads the field.
    if (w) XmTextSetString(w, const_cast<char *>(t ? t : ""));
}

// ---------------------------------------------------------------- fields

Widget previous_row = nullptr;

// Creates the widget for the row's input kind, hooks up the row's callback and records the widget
// in the row, where later code finds it. The client data differs by kind: the setter for text and
// radio rows, the value for toggles, the row's name for combo boxes.
void add_widget(Widget parent, const char *name, BuilderField *row) {
    Widget w = nullptr;
    switch (row->input) {
        case F_TEXT:
        case F_DIGITS:
            w = XtVaCreateManagedWidget(name, xmTextWidgetClass, parent, XmNcolumns, 30, XmNeditMode,
                                        XmSINGLE_LINE_EDIT, nullptr);
            XtAddCallback(w, XmNactivateCallback, row->callback, row->client);
            break;
        case F_COMBO:
        case F_EDIT_COMBO: {
            Arg a[2];
            // A drop-down list accepts nothing but its items; the other type also has a text field
            // to type in, as Group and Rset need.
            XtSetArg(a[0], XmNcomboBoxType, row->input == F_COMBO ? XmDROP_DOWN_LIST : XmDROP_DOWN_COMBO_BOX);
            w = XmCreateComboBox(parent, const_cast<char *>(name), a, 1);
            XtManageChild(w);
            // choice_cb looks this name up in combos. The box keeps the pointer itself, so the
            // string has to stay valid for as long as the box exists.
            XtAddCallback(w, XmNselectionCallback, row->callback, const_cast<char *>(row->name));
            break;
        }
        case F_RADIO:
            w = XmCreateRadioBox(parent, const_cast<char *>(name), nullptr, 0);
            XtManageChild(w);
            XtAddCallback(w, XmNentryCallback, row->callback, row->client);
            break;
        case F_TOGGLE:
            // Table toggles are gadgets, which is why code that sets them uses the
            // XmToggleButtonGadget calls; the toggles made by check_box are widgets.
            w = XtVaCreateManagedWidget(name, xmToggleButtonGadgetClass, parent, nullptr);
            XtAddCallback(w, XmNvalueChangedCallback, row->callback, row->client);
            break;
        default:
            w = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, nullptr);
            XtAddCallback(w, XmNactivateCallback, row->callback, row->client);
            break;
    }
    row->widget = w;
}

void next_field(Widget w, XtPointer, XtPointer call) {
    // A real Enter comes with call data and moves on to the next field. press_enter runs the same
    // callback list through XtCallCallbacks with null data, and without this test collecting the
    // fields would drag the keyboard focus through the window.
    if (call) XmProcessTraversal(w, XmTRAVERSE_NEXT_TAB_GROUP);
}

// Builds one row: a form holding label, input and children. The anchor says where it goes: the
// parent itself means at the edge, null means after the row built last, another widget means after
// that one. vertical stacks the rows downwards, otherwise they run from left to right. Returns the
// input, or null for an end row.
Widget bldCreate_Field(Widget parent, BuilderField *row, Widget anchor, int vertical, int wide) {
    if (!row->name) return nullptr;
    // Created unmanaged and managed at the very end, so that the form lays out its finished set of
    // children once.
    Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNfractionBase, 100, nullptr);
    XtAddCallback(form, XmNhelpCallback, tkHelp, VALUE(row->help));
    bool first = anchor == parent;
    // previous_row is shared by the whole file and holds the form of the row built last. One table
    // has to be finished before the next is started, or a row would attach to a form under another
    // parent.
    if (anchor && !first) previous_row = anchor;
    if (vertical)
        XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                      XmNtopAttachment, first ? XmATTACH_FORM : XmATTACH_WIDGET, XmNtopWidget,
                      first ? nullptr : previous_row, nullptr);
    else
        XtVaSetValues(form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                      XmNleftAttachment, first ? XmATTACH_FORM : XmATTACH_WIDGET, XmNleftWidget,
                      first ? nullptr : previous_row, XmNleftOffset, first ? 0 : 8, nullptr);
    previous_row = form;
    Widget label =
        XtVaCreateManagedWidget(row->name, xmLabelWidgetClass, form, XmNalignment,
                                row->input == F_RADIO ? XmALIGNMENT_BEGINNING : XmALIGNMENT_END, nullptr);
    if (vertical)
        XtVaSetValues(label, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                      XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 3, XmNrightAttachment,
                      XmATTACH_POSITION, XmNrightPosition, 30, nullptr);
    else
        XtVaSetValues(label, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    add_widget(form, "input", row);
    Widget in = row->widget;
    if (row->input == F_TEXT || row->input == F_DIGITS) {
        // A single-line field has no line above or below to move to, so Up and Down step between
        // the fields instead.
        XtOverrideTranslations(
            in, XtParseTranslationTable("<Key>Up: prev-tab-group()\n<Key>Down: next-tab-group()"));
        XmAddTabGroup(in);
        // Callbacks run in the order they were added: the setter attached by add_widget stores the
        // text first, then the focus moves on.
        XtAddCallback(in, XmNactivateCallback, next_field, nullptr);
        // The filters are registered with null client data. Dialogs that need another one remove
        // tkAscio first, and XtRemoveCallback finds it only when both the procedure and the client
        // data agree. Comment gets no filter.
        if (row->input == F_DIGITS)
            XtAddCallback(in, XmNmodifyVerifyCallback, tkDgto, nullptr);
        else if (strcmp(row->name, "Comment") != 0)
            XtAddCallback(in, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    // Label and input share the width in hundredths: the label ends at 30 and the input starts at
    // 31. With wide set the input stops at 80, which leaves space at the right for a choice
    // button; otherwise it runs to the form's edge and the right position has no effect.
    if (vertical)
        XtVaSetValues(in, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                      XmNleftPosition, 31, XmNrightAttachment, wide ? XmATTACH_POSITION : XmATTACH_FORM,
                      XmNrightPosition, 80, nullptr);
    else
        XtVaSetValues(in, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment,
                      XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    for (BuilderField *k = row->children; k && k->name; ++k) {
        // A choice button goes into the row's form and not into the input, so greying the row
        // takes the button along.
        if (k->kind && strcmp(k->kind, "choices") == 0) {
            add_widget(form, k->name, k);
            XtVaSetValues(k->widget, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET,
                          XmNleftWidget, in, XmNleftOffset, 4, nullptr);
            if (k->help > 0) XtAddCallback(k->widget, XmNhelpCallback, tkHelp, VALUE(k->help));
            continue;
        }
        // Toggles become children of the radio box. A childinput below a toggle is created right
        // after it, also inside the radio box, which places it next to the toggle it belongs to.
        add_widget(in, k->name, k);
        if (k->children && k->children->kind && strcmp(k->children->kind, "childinput") == 0) {
            BuilderField *c = k->children;
            add_widget(in, "childinput", c);
            XtAddCallback(c->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
        }
    }
    // Combo boxes get their items at once.
    if (row->input == F_COMBO || row->input == F_EDIT_COMBO) {
        // Group's items come from the configuration, those of the other boxes from combos. The
        // visible count equals the item count, so the list opens without scrolling. The compound
        // strings can be freed at once because the widget has copied them.
        std::vector<std::string> items;
        if (strcmp(row->name, "Group") == 0) {
            for (int i = 0; i < builder_info.group_count; ++i) items.push_back(builder_info.groups[i]);
        } else if (const ComboItems *c = combo_of(row->name)) {
            for (const char *i : c->items) items.push_back(i);
        }
        std::vector<XmString> xs;
        for (const std::string &i : items) xs.push_back(xms(i.c_str()));
        XtVaSetValues(in, XmNitems, xs.data(), XmNitemCount, int(xs.size()), XmNvisibleItemCount,
                      int(xs.size()), nullptr);
        for (XmString s : xs) XmStringFree(s);
    }
    XtManageChild(form);
    return in;
}

void build_rows(Widget parent, BuilderField *table, int vertical, int wide) {
    // The parent as anchor marks the first row; from the second row on the anchor is null, which
    // makes bldCreate_Field attach to the row before.
    Widget anchor = parent;
    for (BuilderField *r = table; r->name; ++r) {
        bldCreate_Field(parent, r, anchor, vertical, wide);
        anchor = nullptr;
    }
}

void build_buttons(Widget form, BuilderField *rows, int count) {
    // The height is divided into 3 * count - 1 units, two for a button and one for the gap after
    // it. With 8 buttons that is 23: button 0 covers 0 to 2, button 1 covers 3 to 5, and button 7
    // runs from 21 to the form's edge.
    XtVaSetValues(form, XmNfractionBase, 3 * count - 1, nullptr);
    for (int i = 0; i < count; ++i) {
        BuilderField *r = &rows[i];
        Widget b = XtVaCreateManagedWidget(r->name, xmPushButtonWidgetClass, form, XmNleftAttachment,
                                           XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
        if (i == 0)
            XtVaSetValues(b, XmNtopAttachment, XmATTACH_FORM, nullptr);
        else
            XtVaSetValues(b, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 3 * i, nullptr);
        if (i == count - 1)
            XtVaSetValues(b, XmNbottomAttachment, XmATTACH_FORM, nullptr);
        else
            XtVaSetValues(b, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 3 * i + 2, nullptr);
        r->widget = b;
        // The callback is registered for clicks and then also run once below with null call data.
        // The dialog functions take the missing window as the sign to build it, and
        // Build_Resource_Requirements takes the null as the sign to show no message.
        XtAddCallback(b, XmNactivateCallback, r->callback, r->client);
        if (r->help != -1) XtAddCallback(b, XmNhelpCallback, tkHelp, VALUE(r->help));
        // Each dialog is built on its first entry, without being shown.
        r->callback(b, r->client, nullptr);
    }
}

void Build_Get_String(Widget w, XtPointer setter, XtPointer) {
    // setter is the function from the table, cast back to its type. The text is released right
    // after the call, so a setter that wants to keep it has to make a copy. Enter and press_enter
    // both arrive here.
    char *t = XmTextGetString(w);
    reinterpret_cast<BldTextSetter>(setter)(t);
    XtFree(t);
}

void Build_Get_Radio(Widget, XtPointer setter, XtPointer call) {
    // The box calls this for the toggle that goes on and for the one that goes off. Changes
    // without an event are ignored. data is the value registered with the toggle, so choosing
    // JobType_MPICH calls set_job_type with 3.
    XmRowColumnCallbackStruct *rc = static_cast<XmRowColumnCallbackStruct *>(call);
    if (!rc || !rc->event || !rc->widget) return;
    if (XmIsToggleButtonGadget(rc->widget) && !XmToggleButtonGadgetGetState(rc->widget))
        return;  // the toggle that went off
    reinterpret_cast<BldIntSetter>(setter)(int(reinterpret_cast<intptr_t>(rc->data)));
}

// A collecting call of one row: text rows re-read their text.
void call_callback(BuilderField *row) {
    // Combo and radio rows store their value when it is chosen and are passed over here. Text
    // typed without Enter sits in the widget alone, so its callback is run as if Enter had been
    // pressed.
    if (row->name && row->widget && (row->input == F_TEXT || row->input == F_DIGITS))
        XtCallCallbacks(row->widget, XmNactivateCallback, nullptr);
}

// ---------------------------------------------------------------- dialogs

Widget nodes_window, network_window, requirements_window, preferences_window, resources_window, limits_window,
    ckpt_window, vq_window, mcm_window, geometry_window;

// A dialog of the builder: built once as a dialog shell over the builder
// window, its work area returned; later calls only show it.
void popdown(Widget window);
// Hides the dialog and keeps its widgets with the text in them, so the next showing brings back
// the same state.
void close_dialog(Widget w, XtPointer, XtPointer) { popdown(tkTopShell(w)); }
void close_shell(Widget, XtPointer shell, XtPointer) { popdown(static_cast<Widget>(shell)); }

// A dialog of the builder, over the builder window. A transient shell, not
// a dialog shell (which pops up as soon as its child is managed): the
// dialog is built whole and shown only when asked.
Widget make_dialog(Widget *window, const char *name, int help, const ActionItem *extra = nullptr,
                   int n_extra = 0, bool scrolled = false) {
    // Actions handed in replace the standard pair of Close and Help as a whole. help is used for
    // the standard pair alone, so callers with their own actions may pass 0.
    std::vector<ActionItem> actions;
    for (int i = 0; i < n_extra; ++i) actions.push_back(extra[i]);
    if (!extra) {
        actions.push_back({"Close", 1, close_dialog, nullptr, 0});
        actions.push_back({"Help", 0, tkHelp, VALUE(help), 0});
    }
    *window = XtVaCreatePopupShell(name, transientShellWidgetClass, job_build_window, XmNtransientFor,
                                   job_build_window, nullptr);
    tkSetCloseCallback(*window, close_shell);
    return (scrolled ? tkCreate_Scrolled_Dialogue : tkCreate_Custom_Dialogue)(*window, name, actions.data(),
                                                                              int(actions.size()), 0);
}

void show_dialog(Widget window) {
    if (!window) return;
    // Managing a work area that is already managed changes nothing, so this can run at each
    // showing. XtPopup has to come before the raise, since it realizes the shell and so creates
    // the window that XRaiseWindow needs.
    if (Widget work = XtNameToWidget(window, "*work_area")) XtManageChild(work);
    XtPopup(window, XtGrabNone);
    XRaiseWindow(XtDisplay(window), XtWindow(window));
}

void popdown(Widget window) {
    // Null is accepted, so callers can hide a dialog without asking whether it has been built.
    if (window) XtPopdown(window);
}

// The dialogs made of one field table: built on the first call (inside a
// frame and a form when they are named), shown on later ones; true when it
// was built now.
bool table_dialog(Widget *window, const char *name, int help, BuilderField *table, int wide,
                  const char *frame_name = nullptr, const char *form_name = nullptr) {
    // The window pointer tells the two cases apart. The true result of the building call lets the
    // caller do work that must happen once, such as exchanging a filter or greying the first rows.
    if (*window) {
        show_dialog(*window);
        return false;
    }
    Widget parent = make_dialog(window, name, help);
    if (frame_name) {
        Widget frame = XtVaCreateManagedWidget(
            frame_name, xmFrameWidgetClass, parent, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
            XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
        parent = XtVaCreateManagedWidget(form_name, xmFormWidgetClass, frame, nullptr);
    }
    build_rows(parent, table, 1, wide);
    return true;
}

void Build_Nodes(Widget, XtPointer, XtPointer) {
    // A new dialog has no node model chosen, so the rows that belong to a model start greyed;
    // Build_NodeModel turns on those that the chosen model allows.
    if (table_dialog(&nodes_window, "nodes", 181, Nodes, 1))
        for (const char *r :
             {"min_nodes", "max_nodes", "tasks_per_node", "total_tasks", "task_geometry", "Blocking"})
            sensitize_row(input_of(Nodes, r), false);
}

void Build_Limits(Widget, XtPointer, XtPointer) { table_dialog(&limits_window, "limits", 21, Limits, 0); }
void Build_Ckpt(Widget, XtPointer, XtPointer) {
    table_dialog(&ckpt_window, "ckpt", 230, Ckpt, 0, "fldfrm", "fldform");
}

void Build_VQ(Widget, XtPointer, XtPointer) {
    if (!table_dialog(&vq_window, "vq", 295, VelQuon, 0, "frmvq1", "frvq1")) return;
    // shape has a form of its own, sizes joined by x as in 4x2x1, so the general filter gives way
    // to another. Adding the new one without the removal would leave both in force.
    XtRemoveCallback(input_of(VelQuon, "shape"), XmNmodifyVerifyCallback, tkAscio, nullptr);
    XtAddCallback(input_of(VelQuon, "shape"), XmNmodifyVerifyCallback, tkDgtxo, nullptr);
    // Kind 0 greys the rows that depend on the kind and also stores 0 as the request kind of the
    // shown step, so a step has to exist by the time this dialog is built.
    Build_VQ_Select(0);
}

void Build_Requirements(Widget, XtPointer, XtPointer) {
    table_dialog(&requirements_window, "requirements", 19, Requirements, 1);
}
void Build_Preferences(Widget, XtPointer, XtPointer) {
    table_dialog(&preferences_window, "preferences", 17, Preferences, 1);
}

// The resources dialog: one row per configured resource.
std::vector<BuilderField> Resources_array;

void rows_from_statement(const char *statement) {
    // Empties the rows first, so a missing or unreadable statement leaves them blank. The values
    // come in row order. The bound i + 1 < size keeps out the last element, the end row without a
    // widget: with 3 resources the array has 4 elements, and values 0 to 2 are placed.
    for (BuilderField &r : Resources_array) set_text(r.widget, "");
    std::vector<std::string> values;
    if (statement && *statement && build_restore_resources(statement, &values) == 0)
        for (size_t i = 0; i < values.size() && i + 1 < Resources_array.size(); ++i)
            set_text(Resources_array[i].widget, values[i].c_str());
}

void Build_Save_Resources(Widget, XtPointer, XtPointer) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (BuilderField &r : Resources_array)
        if (r.name) rows.push_back({r.name, text_of(r.widget)});
    std::string statement, message;
    // When the entries are refused the message is shown, found_errors is set and the dialog stays
    // open with the typed text, so that it can be corrected. The step is changed only after the
    // statement could be composed.
    if (bld_compose_resources(rows, &statement, &message) != 0) {
        bld_ui.dialog(0, "resources", "error", message.c_str(), 217);
        found_errors = 1;
        return;
    }
    cmdSetResources(statement.c_str());
    popdown(resources_window);
}

void Build_Cancel_Resources(Widget, XtPointer, XtPointer) {
    // Cancel undoes the typing by filling the rows again from the step's stored statement; without
    // a step they become empty.
    rows_from_statement(BuilderProcs ? BuilderProcs->resources : nullptr);
    popdown(resources_window);
}

// Owns the names that the rows in Resources_array point to. It has to be filled completely before
// the first c_str is taken, since growing the vector moves the strings, and it has to stay
// unchanged while the rows are in use.
std::vector<std::string> resource_row_names;

// Runs once at startup with null call data and later for clicks. Without configured resources the
// startup call relabels the button and a click also brings a message; otherwise the first call
// builds the dialog and later ones show it.
void Build_Resource_Requirements(Widget w, XtPointer, XtPointer call) {
    Widget button = XtNameToWidget(XtParent(w), "Resources");
    if (builder_info.resource_count == 0) {
        if (button) {
            XmString s = xms(cat(CV_CAT(34, 111, "No Resources")));
            XtVaSetValues(button, XmNlabelString, s, nullptr);
            XmStringFree(s);
        }
        if (call)
            tkInformationDialogue(
                job_build_window, "No Resources defined", cat(CV_CAT(34, 102, "Information")),
                cat(CV_CAT(34, 112, "There are no consumable machine or floating resources defined.")),
                nullptr, nullptr, 218);
        return;
    }
    if (!resources_window) {
        static const ActionItem actions[] = {{"Save", 0, Build_Save_Resources, nullptr, 0},
                                             {"Cancel", 0, Build_Cancel_Resources, nullptr, 0},
                                             {"Help", 0, tkHelp, VALUE(217), 0}};
        Widget work = make_dialog(&resources_window, "resources", 217, actions, 3);
        resource_row_names.clear();
        // Resources of kind 0 get a star behind the name. The star is part of the row name, so
        // Build_Save_Resources hands it on to bld_compose_resources as well.
        for (int i = 0; i < builder_info.resource_count; ++i)
            resource_row_names.push_back(std::string(builder_info.resource_names[i]) +
                                         (builder_info.resource_kinds[i] == 0 ? "*" : ""));
        // One element more than there are names: the value-initialized row at the end has a null
        // name and ends the table.
        Resources_array.assign(resource_row_names.size() + 1, BuilderField{});
        for (size_t i = 0; i < resource_row_names.size(); ++i)
            Resources_array[i] = BuilderField{
                resource_row_names[i].c_str(), nullptr, nullptr, F_TEXT, Build_Booger, nullptr, nullptr, 217};
        build_rows(work, Resources_array.data(), 1, 1);
        for (BuilderField &r : Resources_array) {
            if (!r.name) continue;
            XtRemoveCallback(r.widget, XmNmodifyVerifyCallback, tkAscio, nullptr);
            // Compared by prefix because the name may end in a star; 16 and 23 are the lengths of
            // the two words. These two resources get a filter of their own, the others the plain
            // digit filter.
            bool memory = strncasecmp(r.name, "ConsumableMemory", 16) == 0 ||
                          strncasecmp(r.name, "ConsumableVirtualMemory", 23) == 0;
            XtAddCallback(r.widget, XmNmodifyVerifyCallback, memory ? tkDgtUnito : tkDgto, nullptr);
        }
        return;
    }
    show_dialog(resources_window);
}

// The MCM options dialog: its toggles follow the shown step.
void set_radio_value(BuilderField *row, int value) {
    // Sets the toggles one by one without notification, so no setter is called and the step stays
    // as it is. A value that no toggle carries, such as -1, switches the whole box off.
    for (BuilderField *k = row->children; row->input == F_RADIO && k && k->name; ++k)
        if (k->widget)
            XmToggleButtonGadgetSetState(k->widget, int(reinterpret_cast<intptr_t>(k->client)) == value,
                                         False);
}

void Build_MCMopts(Widget, XtPointer, XtPointer) {
    // Unlike the table dialogs this one is also shown by the call that builds it. The toggles are
    // set from the shown step at each call, because another step may have come up since the last
    // one.
    if (!mcm_window) {
        Widget work = make_dialog(&mcm_window, "mcmopts", 273);
        build_rows(work, MCMOptsRadioButtons, 0, 0);
    }
    XtSetSensitive(RsetKids[0].widget, True);
    if (BuilderProcs) {
        set_radio_value(&MCMOptsRadioButtons[0], BuilderProcs->mcm_memory);
        set_radio_value(&MCMOptsRadioButtons[1], BuilderProcs->mcm_sni);
        set_radio_value(&MCMOptsRadioButtons[2], BuilderProcs->mcm_allocation);
    }
    show_dialog(mcm_window);
}

// ---------------------------------------------------------------- network

BuilderField MpiUsage_Kids[] = {TOGGLE("MPI_Shared", 0), TOGGLE("MPI_Not_Shared", 1), END_ROW};
BuilderField MpiMode_Kids[] = {TOGGLE("MPI_IP", 0), TOGGLE("MPI_US", 1), END_ROW};
BuilderField MpiLevel_Kids[] = {TOGGLE("MPI_Low", 0), TOGGLE("MPI_Average", 1), TOGGLE("MPI_High", 2),
                                END_ROW};
// The values go on where those of MPI end: usage 2 and 3, mode 2 and 3, level 3 to 5. Both
// protocols use the same setters, and the number tells them apart.
BuilderField KemuUsage_Kids[] = {TOGGLE("KEMU_Shared", 2), TOGGLE("KEMU_Not_Shared", 3), END_ROW};
BuilderField KemuMode_Kids[] = {TOGGLE("KEMU_IP", 2), TOGGLE("KEMU_US", 3), END_ROW};
BuilderField KemuLevel_Kids[] = {TOGGLE("KEMU_Low", 3), TOGGLE("KEMU_Average", 4), TOGGLE("KEMU_High", 5),
                                 END_ROW};
BuilderField NetMpiRadioButtons[] = {
    RADIO("MPI_Usage", cmdSetNetUsage1, MpiUsage_Kids, 191),
    RADIO("MPI_Mode", cmdSetNetMode1, MpiMode_Kids, 192),
    RADIO("MPI_Level", cmdSetNetSClass1, MpiLevel_Kids, 215),
    END_ROW,
};
BuilderField NetKemuRadioButtons[] = {
    RADIO("KEMU_Usage", cmdSetNetUsage1, KemuUsage_Kids, 191),
    RADIO("KEMU_Mode", cmdSetNetMode1, KemuMode_Kids, 192),
    RADIO("KEMU_Level", cmdSetNetSClass1, KemuLevel_Kids, 215),
    END_ROW,
};
BuilderField NetMpiInput[] = {
    TEXT("MPI_Instances", cmdSetMpiInstances, 249),
    DIGITS("MPI_RcxtBlocks", cmdSetMpiRcxtBlocks, 277),
    END_ROW,
};
BuilderField NetKemuInput[] = {
    TEXT("KEMU_Instances", cmdSetKemuInstances, 249),
    DIGITS("KEMU_RcxtBlocks", cmdSetKemuRcxtBlocks, 277),
    END_ROW,
};

Widget mpi = nullptr, kemu = nullptr;

// frame points to the variable and not to the form, because this constant table exists before
// bldCreate_Protocol creates the forms and stores them.
struct Protocol {
    const char *name;
    Widget *frame;
    BuilderField *radios, *inputs;
};
const Protocol protocols[] = {{"MPI", &mpi, NetMpiRadioButtons, NetMpiInput},
                              {"KEMU", &kemu, NetKemuRadioButtons, NetKemuInput}};

Widget frame_child(int p, const char *suffix) {
    // Part names are made of protocol name and suffix, so protocol 0 with CK gives MPICK, and they
    // have to agree with those in bldCreate_Protocol. The result is null before the dialog exists,
    // and toggle_on then reports the absent toggle as off.
    if (!*protocols[p].frame) return nullptr;
    std::string n = std::string(protocols[p].name) + suffix;
    return XtNameToWidget(*protocols[p].frame, n.c_str());
}
Widget protocol_toggle(int p) {
    Widget box = frame_child(p, "CK");
    return box ? XtNameToWidget(box, "button_0") : nullptr;
}
Widget share_toggle() {
    Widget box = frame_child(0, "CKmpi_kemu");
    return box ? XtNameToWidget(box, "button_0") : nullptr;
}
Widget protocol_combo(int p) { return frame_child(p, "CB"); }
bool toggle_on(Widget t) { return t && XmToggleButtonGetState(t); }

void sensitize_protocol(int p, bool on) {
    // Leaves the protocol's own check box usable, since that is the way to switch the other parts
    // on again. For MPI the level and the rcxt blocks stay greyed unless the step's mode is US,
    // even when the rest comes on.
    for (const char *suffix : {"CBlabel", "CB", "radiolabel", "radio", "text"})
        if (Widget w = frame_child(p, suffix)) XtSetSensitive(w, on);
    if (on && p == 0 && BuilderProcs) {
        bool us = BuilderProcs->mpi_mode && strcmp(BuilderProcs->mpi_mode, "US") == 0;
        sensitize_row(input_of(NetMpiRadioButtons, "MPI_Level"), us);
        sensitize_row(input_of(NetMpiInput, "MPI_RcxtBlocks"), us);
    }
}

// An adapter requirement that the user has not converted keeps the
// networks off.
bool adapter_blocks_network(Widget toggle) {
    // Returns true when the network is refused. The toggle is set back without notification, so
    // its callback is not entered a second time.
    if (found_adapter != 1 || conv_ztl_user) return false;
    XmToggleButtonSetState(toggle, False, False);
    bld_ui.dialog(
        0, "requirements", "error",
        bld_cat_text(CV_CAT(33, 233, "2539-154  Cannot set both Adapter Requirement and Network.")).c_str(),
        198);
    return true;
}

void bldProtocol_cb(Widget w, XtPointer which, XtPointer) {
    // The refusal test comes first: a refused toggle has been reset already, and its parts stay
    // greyed. Switching off also drops the protocol's network from the step through cmdClearNet.
    int p = int(reinterpret_cast<intptr_t>(which));
    bool on = XmToggleButtonGetState(w);
    if (on && adapter_blocks_network(w)) return;
    sensitize_protocol(p, on);
    if (!on) cmdClearNet(protocols[p].name);
}

void bldMPI_KEMU_cb(Widget w, XtPointer, XtPointer) {
    bool on = XmToggleButtonGetState(w);
    if (on && adapter_blocks_network(w)) return;
    // While the windows are shared, the entries of MPI serve both protocols: its label names both
    // and the KEMU form is greyed as a whole. Switching off opens the form again, and the KEMU
    // parts then follow KEMU's own check box.
    cmdSetNetMPI_KEMU(on ? 1 : 0);
    if (Widget t = protocol_toggle(0)) {
        XmString s = xms(on ? "MPI_KEMU" : "MPI     ");
        XtVaSetValues(t, XmNlabelString, s, nullptr);
        XmStringFree(s);
    }
    if (kemu) XtSetSensitive(kemu, !on);
    if (!on) sensitize_protocol(1, toggle_on(protocol_toggle(1)));
}

void clear_protocol(int p) {
    // Clears the window side alone: toggles are set without notification and text fields without
    // running their setters, so the step keeps its network. Without adapters there is nothing to
    // clear.
    if (builder_info.adapter_count == 0) return;
    if (Widget t = protocol_toggle(p)) XmToggleButtonSetState(t, False, False);
    sensitize_protocol(p, false);
    if (Widget cb = protocol_combo(p)) {
        Widget text = nullptr;
        XtVaGetValues(cb, XmNtextField, &text, nullptr);
        if (text) XmTextFieldSetString(text, const_cast<char *>(""));
        XtVaSetValues(cb, XmNselectedPosition, 0, nullptr);
    }
    for (BuilderField *r = protocols[p].inputs; r->name; ++r) set_text(r->widget, "");
    for (BuilderField *r = protocols[p].radios; r->name; ++r) set_radio_value(r, -1);
}

std::string combo_text(Widget cb) {
    char *t = nullptr;
    Widget text = nullptr;
    if (cb) XtVaGetValues(cb, XmNtextField, &text, nullptr);
    if (text) t = XmTextFieldGetString(text);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

int set_get_net(int p) {
    // Collects one protocol for press_enter and returns 1 when it is refused. The protocol is
    // named with cmdSetNet first, then its type is stored from the combo box, and last the
    // instances and rcxt blocks are re-read through their own callbacks.
    if (p < 0 || p > 1) {
        xcorv_dprintf(D_FULLDEBUG, "An unknown network protocol %s was used.\n", "?");
        return 1;
    }
    cmdSetNet(protocols[p].name);
    std::string type = combo_text(protocol_combo(p));
    // A type of blanks alone counts as missing. The message appears over the network dialog, and
    // found_errors carries the failure to whoever ran the collecting pass.
    if (type.find_first_not_of(' ') == std::string::npos) {
        bld_ui.dialog(
            0, "network", "error",
            bld_cat_text(
                CV_CAT(33, 228, "You must select or enter a value for the Adapter/Network Selection Box."))
                .c_str(),
            190);
        found_errors = 1;
        return 1;
    }
    (p == 0 ? cmdSetMPINetType : cmdSetKEMUNetType)(type.c_str());
    for (BuilderField *r = protocols[p].inputs; r->name; ++r) call_callback(r);
    return 0;
}

// The dialog's side of a network statement read into the step.
void network_shown(int p, const char *what, const char *value) {
    // p is the protocol and what names the part that value belongs to: type, protocol, toggle or
    // instances; another word is taken as the rcxt blocks.
    if (strcmp(what, "type") == 0) {
        Widget cb = protocol_combo(p);
        if (!cb) return;
        XmString s = xms(value);
        // List positions count from 1, so 0 means that the adapter is not in the list; it is then
        // written into the text field as if it had been typed.
        int pos = XmListItemPos(XtNameToWidget(cb, "*List"), s);
        if (pos > 0)
            XmComboBoxSelectItem(cb, s);
        else if (Widget text = XtNameToWidget(cb, "*Text"))
            XmTextFieldSetString(text, const_cast<char *>(value));
        XmStringFree(s);
    } else if (strcmp(what, "protocol") == 0) {
        for (BuilderField *r = protocols[p].radios; r->name; ++r) set_radio_value(r, -1);
        // Set with notification, so that bldProtocol_cb runs and ungreys the parts of the
        // protocol, or refuses it because of an adapter requirement. The radio boxes were switched
        // off just before, so toggles of an earlier statement do not remain.
        if (Widget t = protocol_toggle(p)) XmToggleButtonSetState(t, True, True);
    } else if (strcmp(what, "toggle") == 0) {
        if (Widget t = *protocols[p].frame ? XtNameToWidget(*protocols[p].frame, value) : nullptr)
            XmToggleButtonGadgetSetState(t, True, False);
    } else {
        set_text(input_of(protocols[p].inputs, strcmp(what, "instances") == 0
                                                   ? (p ? "KEMU_Instances" : "MPI_Instances")
                                                   : (p ? "KEMU_RcxtBlocks" : "MPI_RcxtBlocks")),
                 value);
    }
}

Widget check_box(Widget parent, const char *name, const char *label, XtCallbackProc cb, XtPointer data,
                 int help) {
    Widget box = XmCreateSimpleCheckBox(parent, const_cast<char *>(name), nullptr, 0);
    // The box is created without buttons of its own, and this toggle gets the name button_0, under
    // which protocol_toggle and share_toggle look for it.
    Widget t = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, box, nullptr);
    XmString s = xms(label);
    XtVaSetValues(t, XmNlabelString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(t, XmNvalueChangedCallback, cb, data);
    XtAddCallback(box, XmNhelpCallback, tkHelp, VALUE(help));
    XtManageChild(box);
    return box;
}

// Stacks the parts of one protocol from top to bottom, each attached to the one above: check box,
// adapter choice, radio boxes, text rows. The part names start with the protocol's name, as
// frame_child expects.
Widget bldCreate_Protocol(Widget frame, int p, int help) {
    const char *name = protocols[p].name;
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, frame, nullptr);
    XtAddCallback(form, XmNhelpCallback, tkHelp, VALUE(help));
    std::string n = name;
    Widget ck =
        check_box(form, (n + "CK").c_str(), p == 0 ? "MPI     " : "KEMU", bldProtocol_cb, VALUE(p), 189);
    XtVaSetValues(ck, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget top = ck;
    // The share box exists on the MPI side alone, which is why share_toggle looks in protocol 0.
    if (p == 0) {
        Widget share =
            check_box(form, "MPICKmpi_kemu", cat(CV_CAT(34, 126, "Share windows between MPI and KEMU")),
                      bldMPI_KEMU_cb, nullptr, 248);
        XtVaSetValues(share, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET,
                      XmNleftWidget, ck, nullptr);
    }
    Widget cblabel = XtVaCreateManagedWidget((n + "CBlabel").c_str(), xmLabelWidgetClass, form,
                                             XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, top,
                                             XmNleftAttachment, XmATTACH_FORM, nullptr);
    XmString l = xms(cat(CV_CAT(34, 89, "Adapter/Network")));
    XtVaSetValues(cblabel, XmNlabelString, l, nullptr);
    XmStringFree(l);
    Arg a[1];
    XtSetArg(a[0], XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX);
    Widget cb = XmCreateComboBox(form, const_cast<char *>((n + "CB").c_str()), a, 1);
    std::vector<XmString> items;
    for (int i = 0; i < builder_info.adapter_count; ++i) items.push_back(xms(builder_info.adapters[i]));
    // The opened list shows at most 8 adapters at once and scrolls when there are more.
    XtVaSetValues(cb, XmNitems, items.data(), XmNitemCount, int(items.size()), XmNvisibleItemCount,
                  int(items.size() < 8 ? items.size() : 8), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                  top, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, cblabel, nullptr);
    for (XmString s : items) XmStringFree(s);
    if (Widget text = XtNameToWidget(cb, "*Text"))
        XtAddCallback(text, XmNmodifyVerifyCallback, tkName, nullptr);
    XtManageChild(cb);
    Widget rlabel =
        XtVaCreateManagedWidget((n + "radiolabel").c_str(), xmLabelWidgetClass, form, XmNtopAttachment,
                                XmATTACH_WIDGET, XmNtopWidget, cb, XmNleftAttachment, XmATTACH_FORM, nullptr);
    l = xms(cat(CV_CAT(34, 90, "Optional Settings")));
    XtVaSetValues(rlabel, XmNlabelString, l, nullptr);
    XmStringFree(l);
    Widget radio = XtVaCreateManagedWidget((n + "radio").c_str(), xmFormWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, rlabel, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    build_rows(radio, protocols[p].radios, 0, 0);
    Widget text = XtVaCreateManagedWidget((n + "text").c_str(), xmFormWidgetClass, form, XmNtopAttachment,
                                          XmATTACH_WIDGET, XmNtopWidget, radio, XmNleftAttachment,
                                          XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
    build_rows(text, protocols[p].inputs, 1, 0);
    // Instances needs another filter than plain text, so tkAscio is exchanged. The name test
    // passes over the rcxt blocks row, which already has the digit filter.
    for (BuilderField *r = protocols[p].inputs; r->name; ++r)
        if (strstr(r->name, "Instances")) {
            XtRemoveCallback(r->widget, XmNmodifyVerifyCallback, tkAscio, nullptr);
            XtAddCallback(r->widget, XmNmodifyVerifyCallback, tkDgtMaxo, nullptr);
        }
    *protocols[p].frame = form;
    // The form has to be stored in its variable before this call, since frame_child starts from
    // there and would find no parts otherwise. The protocol starts greyed until its check box is
    // set.
    sensitize_protocol(p, false);
    sensitize_row(input_of(protocols[p].radios, p == 0 ? "MPI_Level" : "KEMU_Level"), false);
    return form;
}

int is_net_set() {
    // A result of 1 needs configured adapters, a shown step of a parallel type (1 or 3) and at
    // least one of the two check boxes on. A check box still on from a step of another type does
    // not count.
    BuilderProc *s = BuilderProcs;
    return builder_info.adapter_count != 0 && s && (s->job_type_code == 1 || s->job_type_code == 3) &&
                   (toggle_on(protocol_toggle(0)) || toggle_on(protocol_toggle(1)))
               ? 1
               : 0;
}

void Build_Network(Widget, XtPointer, XtPointer) {
    if (network_window) {
        // Later showings read the configuration again and add the adapters that the list lacks;
        // entries that are no longer configured stay. XmListItemExists keeps duplicates out, and
        // position 0 appends at the end.
        xq_get_builder_config(MyUserName);
        for (int p = 0; p < 2; ++p) {
            Widget cb = protocol_combo(p);
            Widget list = cb ? XtNameToWidget(cb, "*List") : nullptr;
            for (int i = 0; list && i < builder_info.adapter_count; ++i) {
                XmString s = xms(builder_info.adapters[i]);
                if (!XmListItemExists(list, s)) XmComboBoxAddItem(cb, s, 0, False);
                XmStringFree(s);
            }
        }
        show_dialog(network_window);
        return;
    }
    Widget work = make_dialog(&network_window, "network", 182);
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    Widget mpifrm =
        XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget kemufrm =
        XtVaCreateManagedWidget("kemufrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_WIDGET,
                                XmNtopWidget, mpifrm, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    bldCreate_Protocol(mpifrm, 0, 187);
    bldCreate_Protocol(kemufrm, 1, 188);
    bld_network_shown = network_shown;
}

// The answer to the "ztl_user" question.
void adapt2net_cb(Widget, XtPointer, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string answer = text ? text : "";
    XtFree(text);
    // The answers have to agree letter by letter with the strings offered by
    // build_confirm_ztl_user. The third answer and a missing value change nothing.
    if (answer != "network.MPI" && answer != "network.KEMU") return;
    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                  CV_CAT(33, 113,
                         "The information in the Network window is generated from the Adapter %1$s in the "
                         "\"Requirements\" line.\n"),
                  "ztl_user");
    build_set_network(answer == "network.MPI" ? 0 : 1, "tgw0,us", "file", 1);
}

// ---------------------------------------------------------------- geometry editor

std::vector<Widget> NodeTidInput;

void Build_Save_Geometry(Widget, XtPointer, XtPointer) {
    std::vector<std::string> rows;
    for (Widget w : NodeTidInput) rows.push_back(text_of(w));
    std::string geometry, message;
    // The rows are passed in node order. When they are refused the editor stays open with its
    // text, and the step and the main field keep their old geometry.
    if (bld_compose_geometry(rows, &geometry, &message) != 0) {
        tkErrorDialogue(XtNameToWidget(geometry_window, "*work_area"), "error", cat(CV_CAT(34, 103, "Error")),
                        message.c_str(), nullptr, nullptr, nullptr, nullptr, 208);
        return;
    }
    set_text(input_of(Nodes, "task_geometry"), geometry.c_str());
    // set_text does not run the field's setter, so the value is also stored by a direct call.
    cmdSetTaskGeometry(geometry.c_str());
    // The editor is destroyed and not hidden, because its number of rows belongs to this one
    // answer. With the pointer cleared, dialog_window falls back to the builder window for
    // geometry messages.
    XtDestroyWidget(geometry_window);
    geometry_window = nullptr;
}

void set_geometry_nodes(char *answer, XtPointer) {
    // atoi gives 0 for text without a number, which is refused together with negative values. An
    // editor still present from an earlier answer is replaced, and what was typed there is lost.
    int n = answer ? atoi(answer) : 0;
    if (n < 1) return;
    if (geometry_window) XtDestroyWidget(geometry_window);
    static const ActionItem actions[] = {{"Save", 0, Build_Save_Geometry, nullptr, 0},
                                         {"Cancel", 1, close_dialog, nullptr, 0},
                                         {"Help", 0, tkHelp, VALUE(208), 0}};
    Widget work = make_dialog(&geometry_window, "tgeometry", 208, actions, 3);
    Widget frame = XtVaCreateManagedWidget(
        "fr_geometry", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
        XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget sw = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                        XmAUTOMATIC, XmNheight, 300, nullptr);
    Widget form = XtVaCreateManagedWidget("form_geometry", xmFormWidgetClass, sw, nullptr);
    // Static, because the rows hold pointers into names after this function returns. The names are
    // complete before the first c_str is taken. For 3 nodes they are Node 1 to Node 3, and rows
    // has 4 elements, the last one ending the table.
    static std::vector<std::string> names;
    static std::vector<BuilderField> rows;
    names.clear();
    for (int i = 1; i <= n; ++i) names.push_back("Node " + std::to_string(i));
    rows.assign(size_t(n) + 1, BuilderField{});
    for (int i = 0; i < n; ++i)
        rows[size_t(i)] = BuilderField{
            names[size_t(i)].c_str(), nullptr, nullptr, F_TEXT, Build_Booger, nullptr, nullptr, 208};
    build_rows(form, rows.data(), 1, 0);
    // Keeps the fields in node order, the order in which Build_Save_Geometry reads them.
    NodeTidInput.clear();
    for (int i = 0; i < n; ++i) {
        XtRemoveCallback(rows[size_t(i)].widget, XmNmodifyVerifyCallback, tkAscio, nullptr);
        XtAddCallback(rows[size_t(i)].widget, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
        NodeTidInput.push_back(rows[size_t(i)].widget);
    }
    show_dialog(geometry_window);
}

void Build_Size_Geometry(Widget, XtPointer, XtPointer) {
    tkPrompt(job_build_window, 206, nullptr, set_geometry_nodes, tkDgto, nullptr,
             cat(CV_CAT(34, 105, "Nodes for Custom Geometry")), 207);
}

// ---------------------------------------------------------------- choice lists

void choice_cb(Widget w, XtPointer which, XtPointer call) {
    XmComboBoxCallbackStruct *cb = static_cast<XmComboBoxCallbackStruct *>(call);
    const ComboItems *c = combo_of(static_cast<const char *>(which));
    if (!cb || !c) return;
    char *text = nullptr;
    if (cb->item_or_text)
        XmStringGetLtoR(cb->item_or_text, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string t = text ? text : "";
    XtFree(text);
    bool editable = strcmp(c->field, "Group") == 0 || strcmp(c->field, "Rset") == 0;
    if (cb->item_position == 0) {
        // Typed text that matches no item.
        if (!editable && t.find_first_not_of(' ') != std::string::npos)
            tkErrorDialogue(w, "error", cat(CV_CAT(34, 103, "Error")),
                            cat(CV_CAT(33, 123, "2539-007 Not a valid selection.  Field is not set.")),
                            nullptr, nullptr, nullptr, nullptr, c->help);
        return;
    }
    // LargePage is stored by number: positions count from 1, so choosing Mandatory at position 3
    // calls cmdSetLargePage with 2.
    if (c->position_setter) {
        cmdSetLargePage(cb->item_position - 1);
        return;
    }
    // The item of one blank withdraws the value, which the setter gets as null.
    c->setter(t == " " ? nullptr : t.c_str());
}

// The output of a command line, line by line (at most `piece` characters
// a line).
std::vector<std::string> command_lines(const std::string &line, size_t piece) {
    std::vector<std::string> out;
    FILE *f = popen(line.c_str(), "r");
    if (!f) return out;
    // The extra byte is for the terminator. fgets stops after piece characters, so a longer line
    // is split over several entries, and line ends stay in the text. An empty result means that
    // popen failed or the command wrote nothing.
    std::vector<char> buf(piece + 1);
    while (fgets(buf.data(), int(buf.size()), f)) out.push_back(buf.data());
    pclose(f);
    return out;
}

Widget class_box = nullptr;

void class_selected_cb(Widget, XtPointer, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string t = text ? text : "";
    XtFree(text);
    // Takes the item up to its first blank; without a blank, find gives npos and the whole text is
    // used. This fills the field alone, and the step gets the class at the next Enter or
    // collecting pass.
    set_text(input_of(Basic_Job_Information, "Class"), t.substr(0, t.find(' ')).c_str());
}

void class_details_cb(Widget, XtPointer, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string name = text ? text : "";
    XtFree(text);
    name = name.substr(0, name.find(' '));
    // The name came from the class command's output: quoted for the shell.
    std::vector<std::string> lines = name.empty()
                                         ? std::vector<std::string>()
                                         : command_lines("cvclass -l " + cmd_quote(name) + " 2>&1", 1022);
    // Error output is read along with normal output, so a message from cvclass is shown as
    // details. No lines means that nothing came back or that no class was selected.
    if (lines.empty()) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 224, "2539-145 Could not get details for the selected class.\n"));
        return;
    }
    // tkStringsPopup gets a list ended by null. The pointers lead into lines, which therefore has
    // to stay unchanged until the call is over.
    std::vector<char *> texts;
    for (std::string &l : lines) texts.push_back(&l[0]);
    texts.push_back(nullptr);
    tkStringsPopup(texts.data(), cat(CV_CAT(34, 92, "Class Details")), 168);
}

void Build_Class_Choices(Widget w, XtPointer, XtPointer) {
    // A plain first call decides whether there is something to list: fewer than two lines of
    // output count as no classes.
    if (command_lines("cvclass 2>&1", 1022).size() < 2) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 225, "2539-146 No Class Choices are available\n"));
        return;
    }
    std::vector<std::string> lines = command_lines("cvclass -l 2>&1", 79), names;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // A line beginning with ten equals signs announces a class, and the line after it carries
        // the name at or behind offset 22. The ++i takes that line out of the scan. The name ends
        // at the next blank, tab or line end; a line of 22 characters or fewer is skipped.
        if (lines[i].compare(0, 10, "==========") != 0) continue;
        const std::string &next = lines[++i];
        size_t b = next.size() > 22 ? next.find_first_not_of(" \t", 22) : std::string::npos;
        if (b == std::string::npos) continue;
        names.push_back(next.substr(b, next.find_first_of(" \t\n", b) - b));
    }
    std::vector<XmString> items;
    for (const std::string &n : names) items.push_back(xms(n.c_str()));
    if (class_box) XtDestroyWidget(XtParent(class_box));
    class_box = tkCreateChoicesBox(w, cat(CV_CAT(34, 72, "Class Selections")), "class_select",
                                   cat(CV_CAT(34, 71, "List of Classes")), int(items.size()), items.data(),
                                   class_selected_cb, nullptr, 127, 0, class_details_cb, 1, nullptr);
    XtAddCallback(
        XtParent(class_box), XmNdestroyCallback, [](Widget, XtPointer, XtPointer) { class_box = nullptr; },
        nullptr);
    for (XmString s : items) XmStringFree(s);
}

void name_selected(Widget w, XtPointer field, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    // field is the text widget that name_choices passed along, so one callback serves features and
    // pools of both requirements and preferences.
    set_text(static_cast<Widget>(field), text);
    XtFree(text);
    (void)w;
}

void name_nomatch(Widget w, XtPointer, XtPointer call) {
    XmSelectionBoxCallbackStruct *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text);
    bool typed = text && *text;
    XtFree(text);
    // A typed name that is not in the list brings an error and an empty entry is passed over; in
    // both cases the field keeps its value.
    if (typed)
        tkErrorDialogue(w, "error", cat(CV_CAT(34, 103, "Error")),
                        cat(CV_CAT(33, 123, "2539-007 Not a valid selection.  Field is not set.")), nullptr,
                        nullptr, nullptr, nullptr, 176);
}

// The feature and pool boxes: the configured names; none is an information.
void name_choices(Widget w, bool req, bool pools) {
    int count = pools ? builder_info.pool_count : builder_info.feature_count;
    char **names = pools ? builder_info.pools : builder_info.features;
    if (count <= 0) {
        tkInformationDialogue(
            w, pools ? "Configured Pools" : "Configured Features", cat(CV_CAT(34, 102, "Information")),
            pools ? cat(CV_CAT(34, 35, "There are no configured Pool choices available."))
                  : cat(CV_CAT(34, 34, "There are no configured Feature choices available.")),
            nullptr, nullptr, pools ? 196 : 195);
        return;
    }
    std::vector<XmString> items;
    for (int i = 0; i < count; ++i) items.push_back(xms(names[i]));
    // The field is looked up in the table of the side that asked, since both tables have rows
    // called Pool and Features.
    Widget field = input_of(req ? Requirements : Preferences, pools ? "Pool" : "Features");
    if (pools)
        tkCreateChoicesBox(w, cat(CV_CAT(34, 78, "Configured Pools")), "pools",
                           cat(CV_CAT(34, 77, "List of Pools")), count, items.data(), name_selected,
                           name_nomatch, 176, 1, nullptr, 0, field);
    else
        tkCreateChoicesBox(w, cat(CV_CAT(34, 76, "Configured Features")), "features",
                           cat(CV_CAT(34, 75, "List of Features")), count, items.data(), name_selected,
                           name_nomatch, 177, 1, nullptr, 0, field);
    for (XmString s : items) XmStringFree(s);
}

void Build_Feature_Choices(Widget w, XtPointer req, XtPointer) { name_choices(w, req != nullptr, false); }
void Build_Pool_Choices(Widget w, XtPointer req, XtPointer) { name_choices(w, req != nullptr, true); }

// ---------------------------------------------------------------- job type, models and checkpoint

Widget button(const char *name) { return input_of(Other_Job_Information, name); }

// Fits the window to the job type and then stores it. Types 1 and 3 open Nodes and Network, type 2
// opens VelQuon and greys the Checkpoint and RestartCkpt rows, type 0 opens none of these three
// buttons. Other codes are ignored.
void set_job_type(int type) {
    if (type < 0 || type > 3) return;
    bool vq = type == 2, parallel = type == 1 || type == 3;
    XtSetSensitive(button("Nodes"), parallel);
    XtSetSensitive(button("Network"), parallel);
    sensitize_row(input_of(RadioButtonsB, "Checkpoint"), !vq);
    sensitize_row(input_of(RadioButtonsB, "RestartCkpt"), !vq);
    XtSetSensitive(button("VelQuon"), vq);
    // The dialogs behind the buttons just greyed are hidden too; otherwise an open one would go on
    // taking input for a type that has no use for it.
    if (!parallel) {
        popdown(nodes_window);
        if (builder_info.adapter_count != 0) popdown(network_window);
    }
    // Stored before bldManageCkpt runs, because that reads the job type from the step and would
    // apply the rule of the old type.
    cmdSetJobType(type);
    bldManageCkpt();
}

void Build_NodeModel(int model) {
    // One row per model, saying which fields it uses: 1 takes min, max and tasks per node; 2 takes
    // min and total tasks; 3 takes total tasks and blocking; 4 takes the task geometry. Index 0
    // greys them all and also stands for numbers outside 1 to 4.
    struct Rule {
        bool min, max, tpn, tt, geom, block, integer;
    };
    static const Rule rules[] = {
        {false, false, false, false, false, false, false},  // 0 or other
        {true, true, true, false, false, false, false},    {true, false, false, true, false, false, false},
        {false, false, false, true, false, true, true},    {false, false, false, false, true, false, false},
    };
    const Rule &r = rules[model >= 1 && model <= 4 ? model : 0];
    sensitize_row(input_of(Nodes, "min_nodes"), r.min);
    sensitize_row(input_of(Nodes, "max_nodes"), r.max);
    sensitize_row(input_of(Nodes, "tasks_per_node"), r.tpn);
    sensitize_row(input_of(Nodes, "total_tasks"), r.tt);
    sensitize_row(input_of(Nodes, "task_geometry"), r.geom);
    sensitize_row(input_of(Nodes, "Blocking"), r.block);
    // The integer field is switched for model 3 and for no model. Models 1, 2 and 4 leave it
    // alone, since they grey the whole Blocking row that it sits in.
    if ((model == 3 || model < 1 || model > 4) && BlockingInteger_Kid[0].widget)
        XtSetSensitive(BlockingInteger_Kid[0].widget, r.integer);
    cmdSetNodeModel(model);
}

void Build_Blocking(int v) {
    // The number field belongs to type 2, Integer; None and Unlimited grey it.
    if (BlockingInteger_Kid[0].widget) XtSetSensitive(BlockingInteger_Kid[0].widget, v == 2);
    cmdSetBlocking(v);
}

void Build_VQ_Select(int kind) {
    // Kind 1 goes by size, with connection and memory; kind 2 by shape, with connection, rotate
    // and memory; kind 3 by partition alone. Index 0 greys the rows and also stands for other
    // numbers. The requirement row has no column of its own and follows memory.
    struct Rule {
        bool size, shape, partition, connection, rotate, memory;
    };
    static const Rule rules[] = {
        {false, false, false, false, false, false},
        {true, false, false, true, false, true},
        {false, true, false, true, true, true},
        {false, false, true, false, false, false},
    };
    const Rule &r = rules[kind >= 1 && kind <= 3 ? kind : 0];
    sensitize_row(input_of(VelQuon, "size"), r.size);
    sensitize_row(input_of(VelQuon, "shape"), r.shape);
    sensitize_row(input_of(VelQuon, "partition"), r.partition);
    sensitize_row(input_of(VelQuon, "connection"), r.connection);
    sensitize_row(input_of(VelQuon, "rotate"), r.rotate);
    sensitize_row(input_of(VelQuon, "VQmemory"), r.memory);
    sensitize_row(input_of(VelQuon, "VQrequirement"), r.memory);
    cmdSetVQRequest(kind);
}

// ---------------------------------------------------------------- what the setters ask of the window

Widget dialog_window(const char *over) {
    struct Over {
        const char *name;
        Widget *window;
        XtCallbackProc open;
    } overs[] = {{"nodes", &nodes_window, Build_Nodes},
                 {"ckpt", &ckpt_window, Build_Ckpt},
                 {"vq", &vq_window, Build_VQ},
                 {"network", &network_window, Build_Network},
                 {"requirements", &requirements_window, Build_Requirements},
                 {"preferences", &preferences_window, Build_Preferences},
                 {"resources", &resources_window, Build_Resource_Requirements},
                 {"tgeometry", &geometry_window, nullptr}};
    if (!over) return job_build_window;
    // A dialog that exists is brought up first, so that the message appears over the fields it is
    // about. The opener gets non-null call data, as from a click. tgeometry has no opener because
    // its size comes from a prompt, and an unknown name leads to the builder window.
    for (const Over &o : overs)
        if (strcmp(o.name, over) == 0) {
            if (o.open && *o.window) o.open(*o.window, nullptr, reinterpret_cast<XtPointer>(1));
            return *o.window ? *o.window : job_build_window;
        }
    return job_build_window;
}

// Kind 0 is an error, another value an information. The message hangs on the dialog's work area
// when there is one and on the shell otherwise.
void ui_dialog(int kind, const char *over, const char *name, const char *message, int help) {
    Widget parent = dialog_window(over);
    Widget work = parent ? XtNameToWidget(parent, "*work_area") : nullptr;
    if (work) parent = work;
    if (kind == 0)
        tkErrorDialogue(parent, name, cat(CV_CAT(34, 103, "Error")), message, nullptr, nullptr, nullptr,
                        nullptr, help);
    else
        tkInformationDialogue(parent, name, cat(CV_CAT(34, 102, "Information")), message, nullptr, nullptr,
                              help);
}

std::string ui_field(const char *name) {
    // blocking is not a row of Nodes but the field below its Integer toggle, hence its own case.
    // Other names are looked up in Nodes and give an empty string when they are not there.
    if (strcmp(name, "blocking") == 0) return text_of(BlockingInteger_Kid[0].widget);
    return text_of(input_of(Nodes, name));
}

void ui_sensitize(const char *what, int on) {
    // MCMopts_Choice is a single button and is greyed by itself, leaving the rest of its row
    // usable. Names found in the four network tables grey their whole row, and a name found
    // nowhere has no effect.
    if (strcmp(what, "MCMopts_Choice") == 0 && RsetKids[0].widget) XtSetSensitive(RsetKids[0].widget, on);
    for (BuilderField *t : {NetMpiRadioButtons, NetKemuRadioButtons, NetMpiInput, NetKemuInput})
        if (Widget w = input_of(t, what)) sensitize_row(w, on);
}

extern Widget cluster_file_window[2];
void build_set_cluster_file(Widget dialog, int index, const char *entry);
void show_cluster_rows(int output);

void ui_cluster_files(int which) {
    // Two flags in one number: bit 0 picks output over input, and bit 1 asks for the open dialog
    // to be refilled as a whole. So 1 means output with its first row, 3 output with all rows. A
    // shown step has to exist, since p is used without a test.
    const int output = which & 1;
    BuilderProc *p = BuilderProcs;
    Widget field = input_of(Basic_Job_Information, output ? "ClusterOutput" : "ClusterInput");
    char **files = output ? p->cluster_output_files : p->cluster_input_files;
    int count = output ? p->cluster_output_count : p->cluster_input_count;
    std::string shown = count > 0 && files && files[0] ? files[0] : "";
    // The main field shows entry 0 alone. It is written when it differs, which includes emptying
    // it once the list has no entries.
    if (text_of(field) != shown) set_text(field, shown.c_str());
    // The open dialog follows: its first row, or all rows when the first
    // entry went and the others moved up.
    if (!cluster_file_window[output]) return;
    if (which & 2)
        show_cluster_rows(output);
    else if (count > 0)
        build_set_cluster_file(cluster_file_window[output], 0, shown.c_str());
}

void ui_open_dialog(const char *name) {
    if (strcmp(name, "ckpt") == 0)
        Build_Ckpt(nullptr, nullptr, nullptr);
    else if (strcmp(name, "vq") == 0)
        Build_VQ(nullptr, nullptr, nullptr);
}

void install_ui() {
    // Starts from the default set and replaces the calls that this window answers. build_window
    // runs it before it creates the first field, so setters called while the window is being built
    // already reach it.
    bld_ui = bld_ui_none();
    bld_ui.dialog = ui_dialog;
    bld_ui.field = ui_field;
    bld_ui.sensitize = ui_sensitize;
    bld_ui.manage_ckpt = bldManageCkpt;
    bld_ui.cluster_files_changed = ui_cluster_files;
    bld_ui.net_set = is_net_set;
    bld_ui.cluster_list_changed = bldJobSubmitCluster;
    bld_read_ui.clear = Builder_Clear;
    bld_read_ui.shown = [](int) {
        set_job_type(BuilderProcs->job_type_code);
        Set_Fields();
    };
    bld_read_ui.ztl_user = build_confirm_ztl_user;
    bld_read_ui.error = [](const char *message) {
        tkErrorDialogue(job_build_window, "error", cat(CV_CAT(34, 103, "Error")), message, nullptr, nullptr,
                        nullptr, nullptr, 244);
    };
    bld_ui.open_dialog = ui_open_dialog;
    bld_ui.question = bld_ask;
}

// ---------------------------------------------------------------- cluster files and clusters

Widget cluster_file_window[2] = {nullptr, nullptr};  // input, output

Widget cluster_column(int output, bool local) {
    // The columns have the same names in both dialogs, so the search starts from the shell of the
    // direction wanted.
    Widget w = cluster_file_window[output];
    return w ? XtNameToWidget(w, local ? "*lrowcolumn" : "*rrowcolumn") : nullptr;
}

// The text rows of a column (its first child is its heading).
std::vector<Widget> cluster_rows(int output, bool local) {
    std::vector<Widget> rows;
    Widget col = cluster_column(output, local);
    WidgetList kids = nullptr;
    Cardinal n = 0;
    if (col) XtVaGetValues(col, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    // Starts at 1 to leave out the heading. add_cluster_row numbers the next row from this count,
    // so a column may hold nothing but rows after its heading.
    for (Cardinal i = 1; i < n; ++i) rows.push_back(kids[i]);
    return rows;
}

// Row n of a cluster file dialogue: "l<n>" in the local column, "r<n>" in
// the remote one.
void build_add_cluster_row(int n, Widget local_column, Widget remote_column) {
    // The direction is worked out from the shell around the local column, since the callers pass
    // just the columns. It decides which help topic the fields get.
    const int output = local_column && tkTopShell(local_column) == cluster_file_window[1] ? 1 : 0;
    for (Widget col : {local_column, remote_column}) {
        if (!col) continue;
        char name[32];
        xcorv_format(name, sizeof name, col == local_column ? "l%d" : "r%d", n);
        Widget t = XtVaCreateManagedWidget(name, xmTextWidgetClass, col, XmNcolumns, 30, nullptr);
        XtAddCallback(t, XmNmodifyVerifyCallback, tkAscio, nullptr);
        XtAddCallback(t, XmNhelpCallback, tkHelp, VALUE(output ? 268 : 269));
    }
}

void add_cluster_row(int output) {
    // Rows are numbered from 1, so with two rows present the new pair becomes l3 and r3.
    build_add_cluster_row(int(cluster_rows(output, true).size()) + 1, cluster_column(output, true),
                          cluster_column(output, false));
}

// An entry ("local,remote") into row index + 1, the row added when missing;
// without an entry the row is emptied.
void build_set_cluster_file(Widget dialog, int index, const char *entry) {
    char name[32];
    xcorv_format(name, sizeof name, "*l%d", index + 1);
    // index counts from 0 and the widget names from 1, so entry 0 lives in l1 and r1. A missing
    // row is added and then looked up again.
    Widget l = XtNameToWidget(dialog, name);
    if (!l) {
        build_add_cluster_row(index + 1, XtNameToWidget(dialog, "*lrowcolumn"),
                              XtNameToWidget(dialog, "*rrowcolumn"));
        l = XtNameToWidget(dialog, name);
    }
    xcorv_format(name, sizeof name, "*r%d", index + 1);
    Widget r = XtNameToWidget(dialog, name);
    std::string local, remote;
    if (entry) {
        std::string e = entry;
        size_t a = e.find_first_not_of(", \t");
        // Commas, blanks and tabs separate the words. In "/a/in, /b/out" the first word ends at 5
        // and the second starts at 7, which gives /a/in and /b/out. npos is handed from step to
        // step, so an entry of one word leaves remote empty and an empty entry leaves both empty.
        size_t b = a == std::string::npos ? a : e.find_first_of(", \t", a);
        local = a == std::string::npos ? "" : e.substr(a, b == std::string::npos ? std::string::npos : b - a);
        size_t c = b == std::string::npos ? b : e.find_first_not_of(", \t", b);
        size_t d = c == std::string::npos ? c : e.find_first_of(", \t", c);
        remote =
            c == std::string::npos ? "" : e.substr(c, d == std::string::npos ? std::string::npos : d - c);
    }
    set_text(l, local.c_str());
    set_text(r, remote.c_str());
}

void clear_cluster_files(Widget dialog, int count) {
    for (int i = 0; i < count; ++i) build_set_cluster_file(dialog, i, nullptr);
}

// The rows show the step's entries, the rest empty.
void show_cluster_rows(int output) {
    BuilderProc *p = BuilderProcs;
    Widget dialog = cluster_file_window[output];
    int count = output ? p->cluster_output_count : p->cluster_input_count;
    char **files = output ? p->cluster_output_files : p->cluster_input_files;
    int rows = int(cluster_rows(output, true).size());
    // Runs over the larger of the two counts. With 5 rows and 2 entries rows 3 to 5 are emptied;
    // with 2 rows and 5 entries three rows are added on the way.
    for (int i = 0; i < std::max(rows, count); ++i)
        build_set_cluster_file(dialog, i, i < count && files ? files[i] : nullptr);
}

void save_cluster_files(int output) {
    std::vector<Widget> l = cluster_rows(output, true), r = cluster_rows(output, false);
    // Without rows the dialog is just hidden, and the step's list stays as it is.
    if (l.empty()) {
        popdown(cluster_file_window[output]);
        return;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    // Row i of the left column belongs to row i of the right one. Blanks and tabs at the ends are
    // cut off, so a field holding nothing else counts as empty.
    for (size_t i = 0; i < l.size() && i < r.size(); ++i) {
        std::string a = text_of(l[i]), b = text_of(r[i]);
        auto trim = [](std::string s) {
            size_t x = s.find_first_not_of(" \t"), y = s.find_last_not_of(" \t");
            return x == std::string::npos ? std::string() : s.substr(x, y - x + 1);
        };
        rows.push_back({trim(a), trim(b)});
    }
    // Refused rows leave the dialog open with what was typed. After a successful store the rows
    // and then the main field are filled again from the step, so that they show the stored list.
    if (bld_store_cluster_rows(rows, output) != 0) {
        tkErrorDialogue(XtNameToWidget(cluster_file_window[output], "*work_area"), "error",
                        cat(CV_CAT(34, 103, "Error")),
                        cat(CV_CAT(33, 314,
                                   "2539-128 Full path names for both local and remote files must be "
                                   "specified for Cluster input file or Cluster output file.")),
                        nullptr, nullptr, nullptr, nullptr, output ? 268 : 269);
        return;
    }
    show_cluster_rows(output);
    ui_cluster_files(output);
    popdown(cluster_file_window[output]);
}

void Build_Save_ClusterIn(Widget, XtPointer, XtPointer) { save_cluster_files(0); }
void Build_Save_ClusterOut(Widget, XtPointer, XtPointer) { save_cluster_files(1); }
void Build_Add_ClusterIn(Widget, XtPointer, XtPointer) { add_cluster_row(0); }
void Build_Add_ClusterOut(Widget, XtPointer, XtPointer) { add_cluster_row(1); }

void Build_Cluster_Files(Widget, XtPointer which, XtPointer) {
    int output = int(reinterpret_cast<intptr_t>(which));
    // A path typed into the main field without Enter is stored first.
    call_callback(row_named(Basic_Job_Information, output ? "ClusterOutput" : "ClusterInput"));
    if (!cluster_file_window[output]) {
        static const ActionItem in_actions[] = {{"Close", 0, Build_Save_ClusterIn, nullptr, 0},
                                                {"Add_Row", 0, Build_Add_ClusterIn, nullptr, 0},
                                                {"Cancel", 0, close_dialog, nullptr, 0},
                                                {"Help", 0, tkHelp, VALUE(269), 0}};
        static const ActionItem out_actions[] = {{"Close", 0, Build_Save_ClusterOut, nullptr, 0},
                                                 {"Add_Row", 0, Build_Add_ClusterOut, nullptr, 0},
                                                 {"Cancel", 0, close_dialog, nullptr, 0},
                                                 {"Help", 0, tkHelp, VALUE(268), 0}};
        // The scrolled form of the dialogue lets the rows outgrow the window. The help argument is
        // 0 because it has no effect when actions are passed; these carry their own topic.
        Widget work = make_dialog(&cluster_file_window[output], output ? "cloutfile" : "clinfile", 0,
                                  output ? out_actions : in_actions, 4, true);
        // The form is named work_area because show_dialog and save_cluster_files search the shell
        // for that name. The columns meet at position 50 of 100.
        work = XtVaCreateManagedWidget("work_area", xmFormWidgetClass, work, XmNfractionBase, 100, nullptr);
        Widget left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, work, XmNtopAttachment,
                                              XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                              XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 50,
                                              XmNbottomAttachment, XmATTACH_FORM, nullptr);
        Widget right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, work, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                                               XmNleftPosition, 50, XmNrightAttachment, XmATTACH_FORM,
                                               XmNbottomAttachment, XmATTACH_FORM, nullptr);
        const int help = output ? 268 : 269;
        // The headings have to be created before the rows, since cluster_rows takes the first
        // child of a column as its heading.
        for (Widget head : {XtVaCreateManagedWidget(output ? "Copy to local file                  "
                                                           : "Copy from local file                ",
                                                    xmLabelGadgetClass, left, nullptr),
                            XtVaCreateManagedWidget(output ? "... from remote file" : "... to remote file",
                                                    xmLabelGadgetClass, right, nullptr)})
            XtAddCallback(head, XmNhelpCallback, tkHelp, VALUE(help));
        BuilderProc *p = BuilderProcs;
        // A reference, so a raised number stays for Builder_Clear, which empties that many rows.
        // With 4 slots and 6 entries 6 rows are made and slots becomes 7; with 4 slots and 2
        // entries 4 rows are made and slots stays.
        int &slots = output ? cluster_outfile_slots : cluster_infile_slots;
        const int entries = output ? p->cluster_output_count : p->cluster_input_count;
        const int rows = std::max(slots, entries);
        if (entries > slots) slots = entries + 1;
        for (int i = 0; i < rows; ++i) add_cluster_row(output);
    }
    show_cluster_rows(output);
    show_dialog(cluster_file_window[output]);
}

void cluster_select_ok(Widget w, XtPointer answer, XtPointer) {
    Widget shell = tkTopShell(w);
    Widget box = XtNameToWidget(shell, "*cluster_select_box");
    std::vector<std::pair<std::string, bool>> choices;
    WidgetList kids = nullptr;
    Cardinal n = 0;
    if (box) XtVaGetValues(box, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    // The toggles bear the cluster names as their widget names, so name and state together
    // describe the choice; the one named any is the last.
    for (Cardinal i = 0; i < n; ++i)
        choices.push_back({XtName(kids[i]), XmToggleButtonGetState(kids[i]) != 0});
    // The answer function came along as the button's client data. The list it gets is a temporary
    // that ends with this statement, so the function has to copy what it keeps, as
    // bldSubmitCluster does.
    reinterpret_cast<void (*)(const char *)>(answer)(bld_cluster_choice(choices).c_str());
    XtDestroyWidget(shell);
}

void cluster_select_cancel(Widget w, XtPointer, XtPointer) { XtDestroyWidget(tkTopShell(w)); }

// Built afresh at each call and destroyed by Ok and Cancel, so it follows the current cluster
// names and starts with no toggle set. answer receives the chosen list after Ok; Cancel does not
// call it.
void open_cluster_select(Widget parent, void (*answer)(const char *)) {
    Widget shell =
        XtVaCreatePopupShell("launch", transientShellWidgetClass, parent, XmNtransientFor, parent, nullptr);
    XtVaSetValues(shell, XmNtitle, cat(CV_CAT(34, 157, "Select cluster")), nullptr);
    tkSetCloseCallback(shell, close_shell);
    // Not static, unlike the action tables of the other dialogs, because answer may differ from
    // call to call.
    const ActionItem actions[] = {{"Ok", 0, cluster_select_ok, reinterpret_cast<XtPointer>(answer), 0},
                                  {"Cancel", 0, cluster_select_cancel, nullptr, 0},
                                  {"Help", 0, tkHelp, VALUE(265), 0}};
    Widget work = tkCreate_Custom_Dialogue(shell, "cluster_select", actions, 3, 0);
    Widget frame = XtVaCreateManagedWidget(
        "cluster_select_frame", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
        XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, frame, nullptr);
    Widget label = XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    XmString s = xms(cat(CV_CAT(34, 158, "Select one or more clusters or any")));
    XtVaSetValues(label, XmNlabelString, s, nullptr);
    XmStringFree(s);
    Widget box = XtVaCreateManagedWidget("cluster_select_box", xmRowColumnWidgetClass, form, XmNtopAttachment,
                                         XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment,
                                         XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    for (int i = 0; i < config_info.cluster_count; ++i)
        XtVaCreateManagedWidget(config_info.cluster_names[i], xmToggleButtonWidgetClass, box, nullptr);
    XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, nullptr);
    XtManageChild(work);
    XtPopup(shell, XtGrabNone);
    center_me(parent, shell);
}

// ---------------------------------------------------------------- the window

void BuilderCloseAll(Widget, XtPointer, XtPointer) {
    // Windows are hidden and not destroyed, so the steps and the typed text are there again at the
    // next BuildJob.
    for (Widget w : {nodes_window, network_window, limits_window, preferences_window, requirements_window})
        popdown(w);
    bld_close_script();
    if (job_build_window) XtUnmapWidget(job_build_window);
}

void set_defaults() {
    // The buffer is allocated by getcwd and the defaults table points into it, so it is freed
    // after the loop. A failed getcwd gives an empty Workdir.
    char *cwd = getcwd(nullptr, 0);
    // The machine's official name, as the rest of the front end knows it.
    std::string notify = std::string(MyUserName) + "@" + cv_local_hostname().chars();
    struct Default {
        const char *field, *value;
    } defaults[] = {{"Stdin", "/dev/null"},
                    {"Stdout", "/dev/null"},
                    {"Stderr", "/dev/null"},
                    {"Workdir", cwd ? cwd : ""},
                    {"NotifyUser", notify.c_str()},
                    {"Class", builder_info.default_class ? builder_info.default_class : ""}};
    // A default is shown and also stored, since set_text alone does not reach the step. The cast
    // takes client as a string setter, so the table may name text rows only.
    for (const Default &d : defaults) {
        BuilderField *r = row_named(Basic_Job_Information, d.field);
        set_text(r->widget, d.value);
        reinterpret_cast<BldTextSetter>(r->client)(d.value);
    }
    free(cwd);
    // The numbers are the toggle values of the radio tables, so 1 is Notify_Complete. set_toggles
    // at the end reads them back from the step and sets the toggles to match.
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    cmdSetBulkXfer(nullptr);
    set_toggles();
}

void build_window() {
    // The order counts. The configuration comes first because the rows take groups, adapters and
    // resources from it, then the window's answers to the setters. Defaults are filled in last,
    // when the fields and the step that receive them exist.
    xq_get_builder_config(MyUserName);
    install_ui();
    job_build_window = tkBuildShell("builder", BuilderCloseAll);
    static const ActionItem actions[] = {{"Submit", 0, Build_Dialogue_Submit, nullptr, 0},
                                         {"Save", 0, Build_Dialogue_Save, nullptr, 0},
                                         {"Close", 0, BuilderCloseAll, nullptr, 0}};
    Widget work = tkCreate_Custom_Dialogue(job_build_window, "builder", actions, 3, 0);
    Widget bar = tkBuildMenubar(work, builder_menu_items, 15);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, nullptr);
    auto frame = [&](const char *name) {
        return XtVaCreateManagedWidget(name, xmFrameWidgetClass, work, nullptr);
    };
    // frm2b sits at the bottom with frm2 above it; frm3 with the buttons fills the right side
    // between menu bar and frm2, and frm1 with the scrolled fields takes the space left of it. The
    // frames are created together because their attachments refer to each other.
    Widget frm3 = frame("frm3"), frm2b = frame("frm2b"), frm2 = frame("frm2"), frm1 = frame("frm1");
    XtVaSetValues(frm2b, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtVaSetValues(frm2, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, frm2b, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtVaSetValues(frm3, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNbottomAttachment,
                  XmATTACH_WIDGET, XmNbottomWidget, frm2, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtVaSetValues(frm1, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNbottomAttachment,
                  XmATTACH_WIDGET, XmNbottomWidget, frm2, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget, frm3, nullptr);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy,
                                         XmAUTOMATIC, nullptr);
    Widget fr1 = XtVaCreateManagedWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    Widget fr2 = XtVaCreateManagedWidget("fr2", xmFormWidgetClass, frm2, nullptr);
    Widget fr2b = XtVaCreateManagedWidget("fr2b", xmFormWidgetClass, frm2b, nullptr);
    Widget fr3 = XtVaCreateManagedWidget("fr3", xmFormWidgetClass, frm3, nullptr);
    build_rows(fr1, Basic_Job_Information, 1, 1);
    build_rows(fr2, RadioButtons, 0, 0);
    build_rows(fr2b, RadioButtonsB, 0, 0);
    // The dialogs built by the next call already store values, as Build_VQ does with kind 0, so
    // there has to be a step to receive them.
    fresh_procs();
    build_buttons(fr3, Other_Job_Information, 8);
    XtManageChild(work);
    Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
}

}  // namespace

std::string bld_field_text(const char *row) { return text_of(input_of(Basic_Job_Information, row)); }

void bldManageCkpt() {
    BuilderProc *p = BuilderProcs;
    if (!p || !job_build_window) return;
    Widget ckpt_button = button("Ckpt"), restart_no = toggle_named("Restart_no");
    // Checkpoint values 1 and 2, yes and interval, need Restart at yes outside Vel Quon jobs. A
    // stored no is therefore corrected, and the no toggle is greyed so that it cannot be chosen
    // while checkpointing is on.
    if ((p->checkpoint == 1 || p->checkpoint == 2) && p->job_type_code != 2) {
        XtSetSensitive(ckpt_button, True);
        if (p->restart && strcmp(p->restart, "no") == 0) {
            // The toggles and the step are changed together. Without cmdSetRestart the window
            // could show yes while the step still held no.
            tkToggleSet(toggle_named("Restart_yes"), True, True);
            tkToggleSet(restart_no, False, False);
            cmdSetRestart(1);
            tkInformationDialogue(job_build_window, "Reset_restart", cat(CV_CAT(34, 102, "Information")),
                                  cat(CV_CAT(2, 288,
                                             "Because the values yes or interval for Checkpoint and no for "
                                             "Restart conflict, Restart has been reset to yes.")),
                                  nullptr, nullptr, 237);
        }
        XtSetSensitive(restart_no, False);
        return;
    }
    // A job without checkpointing may still restart from a checkpoint and then keeps access to the
    // ckpt fields. Otherwise the button is greyed and its dialog hidden. In both cases Restart may
    // be set to no again.
    if (p->restart_from_ckpt && strcmp(p->restart_from_ckpt, "yes") == 0 && p->job_type_code != 2) {
        XtSetSensitive(ckpt_button, True);
    } else {
        XtSetSensitive(ckpt_button, False);
        popdown(ckpt_window);
    }
    XtSetSensitive(restart_no, True);
}

// Brings the step up to date with the window: text typed without Enter is stored through the
// fields' own setters, then the networks whose check box is on. It has to run before another step
// is shown. Returns how many networks were refused, 0 to 2, while found_errors is reset here and
// collects the errors of this pass.
int press_enter() {
    found_errors = 0;
    bld_reset_latches();
    for (BuilderField *t : text_tables)
        for (BuilderField *r = t; r->name; ++r) call_callback(r);
    call_callback(&BlockingInteger_Kid[0]);
    int refused = 0;
    // Before the network dialog is built both are false, so no network is collected.
    bool mpi_on = toggle_on(protocol_toggle(0)), kemu_on = toggle_on(protocol_toggle(1));
    if (mpi_on) refused += set_get_net(0);
    if (kemu_on) {
        // The default scheduler takes one network. The second is reported and marked in
        // found_errors, but it is still collected below, so this test does not raise the returned
        // count.
        if (mpi_on && config_info.scheduler_type &&
            strcasecmp(config_info.scheduler_type, "CV_DEFAULT") == 0) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(30, 4,
                                 "%1$s: 2544-853 The default scheduler does not support multiple adapter "
                                 "requirements.\n"),
                          MyName);
            found_errors = 1;
        }
        refused += set_get_net(1);
    }
    bld_reset_latches();
    return refused;
}

void set_default_toggles() {
    // The toggles change without notification, so their setters do not run. Build_VQ_Select at the
    // end is the exception, since it stores kind 0 in the shown step; Builder_Clear puts the
    // step's own kind back afterwards.
    for (BuilderField *t : radio_tables)
        for (BuilderField *r = t; r->name; ++r)
            for (BuilderField *k = r->children; r->input == F_RADIO && k && k->name; ++k)
                if (k->widget) XmToggleButtonGadgetSetState(k->widget, False, False);
    for (const char *on : {"Notify_Complete", "Restart_no", "Checkpoint_no", "Coschedule_no"})
        if (Widget w = toggle_named(on)) XmToggleButtonGadgetSetState(w, True, False);
    Build_VQ_Select(0);
}

void set_toggles() {
    BuilderProc *p = BuilderProcs;
    if (!p) return;
    // restart_on_same_nodes and restart_from_ckpt have three states: yes gives 1, another text 0,
    // and null -1, which leaves both toggles off. restart has two, so null is shown as no.
    auto yes = [](const char *v) { return v && strcasecmp(v, "yes") == 0; };
    set_radio_value(&RadioButtons[0], p->job_type_code);
    set_radio_value(&RadioButtons[1], p->notification);
    set_radio_value(&RadioButtons[2], yes(p->restart));
    set_radio_value(&RadioButtons[3], yes(p->restart_on_same_nodes) ? 1 : p->restart_on_same_nodes ? 0 : -1);
    set_radio_value(&RadioButtonsB[0], p->checkpoint);
    set_radio_value(&RadioButtonsB[1], yes(p->restart_from_ckpt) ? 1 : p->restart_from_ckpt ? 0 : -1);
    set_radio_value(&RadioButtonsB[2], p->coschedule);
    set_radio_value(&Nodes[0], p->node_model);
    // set_radio_value changes the toggles alone; this call greys the rows of the Nodes dialog to
    // match and stores the same model again.
    Build_NodeModel(p->node_model);
    // A blocking type of 0 is shown as None, whose toggle has the value 1.
    set_radio_value(&Nodes[5], p->blocking_type == 0 ? 1 : p->blocking_type);
    if (mcm_window) {
        set_radio_value(&MCMOptsRadioButtons[0], p->mcm_memory);
        set_radio_value(&MCMOptsRadioButtons[1], p->mcm_sni);
        set_radio_value(&MCMOptsRadioButtons[2], p->mcm_allocation);
    }
}

void Builder_Clear() {
    // Turning the share toggle off and the Vel Quon request kind back to
    // none store into the shown step; that step keeps its own values.
    BuilderProc *p = BuilderProcs;
    // Copies of the two values, taken before the first call that could overwrite them.
    const int vq_request = p ? p->vq_request : 0, mpi_kemu = p ? p->mpi_kemu : 0;
    for (BuilderField *t : text_tables)
        for (BuilderField *r = t; r->name; ++r) {
            if (r->input == F_TEXT || r->input == F_DIGITS)
                set_text(r->widget, "");
            else if ((r->input == F_COMBO || r->input == F_EDIT_COMBO) && r->widget) {
                XmString blank = xms(" ");
                XmComboBoxSelectItem(r->widget, blank);
                XmStringFree(blank);
            }
        }
    set_text(BlockingInteger_Kid[0].widget, "");
    for (BuilderField &r : Resources_array) set_text(r.widget, "");
    // Set with notification, so that bldMPI_KEMU_cb restores the MPI label and ungreys the KEMU
    // form. The two protocols are cleared after that, which greys their parts again.
    if (Widget share = share_toggle()) XmToggleButtonSetState(share, False, True);
    clear_protocol(0);
    clear_protocol(1);
    for (int output : {0, 1})
        if (cluster_file_window[output])
            clear_cluster_files(cluster_file_window[output],
                                output ? cluster_outfile_slots : cluster_infile_slots);
    // With the adapter marks at 0, adapter_blocks_network no longer refuses a network because of
    // the job shown before.
    found_adapter = conv_adapter = conv_ztl_user = 0;
    bld_reset_latches();
    set_default_toggles();
    // The saved values go back only if the same step is still the shown one.
    if (p && p == BuilderProcs) {
        p->vq_request = vq_request;
        p->mpi_kemu = mpi_kemu;
    }
}

void Set_Fields() {
    // Shows the current step: the window is emptied, then filled with what the step has, and
    // collected once at the end. The work is split by kind of field, since plain text, numbers,
    // combo boxes, toggles and networks are set in different ways.
    BuilderProc *p = BuilderProcs;
    const int vq_request = p ? p->vq_request : 0, mpi_kemu = p ? p->mpi_kemu : 0;
    Builder_Clear();
    if (!p) return;
    // Ties a row to the step's value for it. The table is part of the entry because Requirements
    // and Preferences use the same row names.
    struct Shown {
        BuilderField *table;
        const char *row;
        const char *value;
    } shown[] = {
        {Basic_Job_Information, "Executable", p->executable},
        {Basic_Job_Information, "Arguments", p->arguments},
        {Basic_Job_Information, "Stdin", p->input},
        {Basic_Job_Information, "Stdout", p->output},
        {Basic_Job_Information, "Stderr", p->error},
        {Basic_Job_Information, "Workdir", p->initialdir},
        {Basic_Job_Information, "NotifyUser", p->notify_user},
        {Basic_Job_Information, "StartTime", p->start_time},
        {Basic_Job_Information, "StartDate", p->start_date},
        {Basic_Job_Information, "ImageSize", p->image_size},
        {Basic_Job_Information, "Class", p->class_name},
        {Basic_Job_Information, "AccountNo", p->account_no},
        {Basic_Job_Information, "Environment", p->environment},
        {Basic_Job_Information, "Shell", p->shell},
        {Basic_Job_Information, "StepName", p->step_name},
        {Basic_Job_Information, "Depend", p->dependency},
        {Basic_Job_Information, "Comment", p->comment},
        {Requirements, "Requirement", p->req_other},
        {Requirements, "Architecture", p->req_arch},
        {Requirements, "OpSys", p->req_opsys},
        {Requirements, "Disk", p->req_disk},
        {Requirements, "Memory", p->req_memory},
        {Requirements, "LargePageMemory", p->req_large_memory},
        {Requirements, "TotalMemory", p->req_total_memory},
        {Requirements, "Machines", p->req_machine},
        {Requirements, "Features", p->req_feature},
        {Requirements, "Pool", p->req_pool},
        {Requirements, "CV_Version", p->req_version},
        {Requirements, "Connectivity", p->req_connectivity},
        {Preferences, "Preference", p->prf_other},
        {Preferences, "Architecture", p->prf_arch},
        {Preferences, "OpSys", p->prf_opsys},
        {Preferences, "Disk", p->prf_disk},
        {Preferences, "Memory", p->prf_memory},
        {Preferences, "LargePageMemory", p->prf_large_memory},
        {Preferences, "TotalMemory", p->prf_total_memory},
        {Preferences, "Machines", p->prf_machine},
        {Preferences, "Features", p->prf_feature},
        {Preferences, "Pool", p->prf_pool},
        {Preferences, "CV_Version", p->prf_version},
        {Preferences, "Connectivity", p->prf_connectivity},
        {Limits, "cpu_limit", p->cpu_limit},
        {Limits, "data_limit", p->data_limit},
        {Limits, "as_limit", p->as_limit},
        {Limits, "nproc_limit", p->nproc_limit},
        {Limits, "memlock_limit", p->memlock_limit},
        {Limits, "locks_limit", p->locks_limit},
        {Limits, "nofile_limit", p->nofile_limit},
        {Limits, "core_limit", p->core_limit},
        {Limits, "rss_limit", p->rss_limit},
        {Limits, "file_limit", p->file_limit},
        {Limits, "stack_limit", p->stack_limit},
        {Limits, "job_cpu_limit", p->job_cpu_limit},
        {Limits, "wall_clock_limit", p->wall_clock_limit},
        {Nodes, "total_tasks", p->total_tasks},
        {Nodes, "task_geometry", p->task_geometry},
        {Nodes, "tasks_per_node", p->tasks_per_node},
        {Ckpt, "ckpt_file", p->ckpt_file},
        {Ckpt, "ckpt_dir", p->ckpt_dir},
        {Ckpt, "ckpt_exec_dir", p->ckpt_execute_dir},
        {Ckpt, "ckpt_time_limit", p->ckpt_time_limit},
        {VelQuon, "VQmemory", p->vq_req_memory},
        {VelQuon, "VQrequirement", p->vq_requirement},
    };
    // A null value needs no action, because Builder_Clear has already emptied the field.
    for (const Shown &s : shown)
        if (s.value) set_text(input_of(s.table, s.row), s.value);
    char number[32];
    // A negative number means not set and leaves the field empty, while 0 is a value of its own
    // and is shown. The same holds for the node counts below.
    if (p->user_priority >= 0)
        set_text(input_of(Basic_Job_Information, "Priority"),
                 xcorv_format(number, sizeof number, "%d", p->user_priority));
    if (p->min_nodes >= 0)
        set_text(input_of(Nodes, "min_nodes"), xcorv_format(number, sizeof number, "%d", p->min_nodes));
    if (p->max_nodes >= 0)
        set_text(input_of(Nodes, "max_nodes"), xcorv_format(number, sizeof number, "%d", p->max_nodes));
    if (p->blocking) set_text(BlockingInteger_Kid[0].widget, p->blocking);
    // The words have to agree with the items in combos. For large_page, 1, 2 and 3 are the numbers
    // choice_cb stores for Yes, Mandatory and No; 0 becomes null and leaves the box alone, and
    // another number selects the blank item.
    struct ComboShown {
        const char *row, *value;
    } combos_shown[] = {{"Hold", p->hold},
                        {"Group", p->group},
                        {"BulkXfer", p->bulkxfer},
                        {"NodeUsage", p->node_usage},
                        {"SMT", p->smt},
                        {"LargePage", p->large_page == 1   ? "Yes"
                                      : p->large_page == 2 ? "Mandatory"
                                      : p->large_page == 3 ? "No"
                                      : p->large_page      ? " "
                                                           : nullptr}};
    for (const ComboShown &c : combos_shown)
        if (c.value) {
            XmString s = xms(c.value);
            XmComboBoxSelectItem(input_of(Basic_Job_Information, c.row), s);
            XmStringFree(s);
        }
    // The editable choices also show a value that is none of their items.
    for (const ComboShown &c : {ComboShown{"Group", p->group}, ComboShown{"Rset", p->rset}}) {
        // Selecting an item works for listed values. Writing the text field directly also shows a
        // group that is not in the configuration, or an rset name typed by hand.
        Widget cb = c.value ? input_of(Basic_Job_Information, c.row) : nullptr, text = nullptr;
        if (cb) XtVaGetValues(cb, XmNtextField, &text, nullptr);
        if (text) XmTextFieldSetString(text, const_cast<char *>(c.value));
    }
    set_toggles();
    // The buttons and checkpoint rows of the step's own job type (the step
    // left may have had another).
    set_job_type(p->job_type_code);
    // A step without a request keeps the greyed rows that the clearing left. Otherwise the kind is
    // shown and Build_VQ_Select opens the matching rows before they are filled.
    if (vq_request) {
        set_radio_value(&VelQuon[0], vq_request);
        Build_VQ_Select(vq_request);
        if (p->vq_size > 0)
            set_text(input_of(VelQuon, "size"), xcorv_format(number, sizeof number, "%d", p->vq_size));
        // An x size of 0 stands for no shape. Sizes 4, 2 and 1 are shown as 4x2x1.
        if (p->vq_shape_x)
            set_text(input_of(VelQuon, "shape"), xcorv_format(number, sizeof number, "%dx%dx%d",
                                                              p->vq_shape_x, p->vq_shape_y, p->vq_shape_z));
        if (p->vq_partition) set_text(input_of(VelQuon, "partition"), p->vq_partition);
        set_radio_value(&VelQuon[4], p->vq_connection);
        set_radio_value(&VelQuon[5], p->vq_rotate);
    }
    rows_from_statement(p->resources);
    for (int k = 0; k < 2; ++k) {
        // Joins the stored parts into one network statement and passes it to build_set_network,
        // the same call that adapt2net_cb makes. Type tgw0 with mode US and 2 instances gives
        // tgw0,US,instances=2; parts that are null leave no comma behind.
        if (!(k ? p->kemu_network : p->mpi_network)) continue;
        std::string net = (k ? p->kemu_type : p->mpi_type) ? (k ? p->kemu_type : p->mpi_type) : "";
        for (const char *o : {k ? p->kemu_usage : p->mpi_usage, k ? p->kemu_mode : p->mpi_mode,
                              k ? p->kemu_comm_level : p->mpi_comm_level})
            if (o) net += std::string(",") + o;
        if (const char *i = k ? p->kemu_instances : p->mpi_instances) net += std::string(",instances=") + i;
        if (const char *r = k ? p->kemu_rcxtblocks : p->mpi_rcxtblocks)
            net += std::string(",rcxtblocks=") + r;
        build_set_network(k, net.c_str(), "file", 1);
    }
    // Comes after both protocols are filled and with notification, so that bldMPI_KEMU_cb greys
    // the KEMU form, changes the MPI label and stores the sharing.
    if (mpi_kemu)
        if (Widget share = share_toggle()) XmToggleButtonSetState(share, True, True);
    // The main cluster file fields show entry 0, which the collecting pass
    // stores again; an open cluster file dialog shows the step's rows.
    ui_cluster_files(0 | 2);
    ui_cluster_files(1 | 2);
    // Runs the setters over the fields just filled, so that the step holds what the window shows.
    press_enter();
}

// ---------------------------------------------------------------- entry and menus

void BuildJob(Widget, XtPointer job_type, XtPointer) {
    // Opens the builder, which is built on the first call and then reused with its steps. The job
    // type comes as a number in the client data, from the menu entry that was chosen.
    int type = int(reinterpret_cast<intptr_t>(job_type));
    bool first = !job_build_window;
    if (first) build_window();
    // A type outside 0 to 3 leaves the current one in place. The toggles are set without
    // notification, and set_job_type is then called directly to apply the rules and store the
    // type.
    if (type >= 0 && type <= 3) {
        for (BuilderField *k = JobType_Kids; k->name; ++k)
            XmToggleButtonGadgetSetState(k->widget, int(reinterpret_cast<intptr_t>(k->client)) == type,
                                         False);
        set_job_type(type);
    }
    // Adjustments that follow from the configuration are made once, while the window is still
    // unrealized.
    if (first) {
        if (builder_info.pool_count <= 0 || builder_info.feature_count <= 0) {
            XmString none = xms(cat(CV_CAT(34, 86, "No Choices")));
            if (builder_info.pool_count <= 0)
                for (BuilderField *k : {&ReqPoolKids[0], &PrfPoolKids[0]})
                    XtVaSetValues(k->widget, XmNlabelString, none, nullptr);
            if (builder_info.feature_count <= 0)
                for (BuilderField *k : {&ReqFeatureKids[0], &PrfFeatureKids[0]})
                    XtVaSetValues(k->widget, XmNlabelString, none, nullptr);
            XmStringFree(none);
        }
        const char *sched = config_info.scheduler_type ? config_info.scheduler_type : "";
        // Under CV_DEFAULT the model choice is greyed, and min_nodes and max_nodes are opened here
        // because no model can open them. Under API the toggles at positions 2 and 3, Block and
        // TaskGeom, are taken out and the first two stay.
        if (strcasecmp(sched, "CV_DEFAULT") == 0) {
            XtSetSensitive(XtParent(Nodes[0].widget), False);
            sensitize_row(input_of(Nodes, "min_nodes"), true);
            sensitize_row(input_of(Nodes, "max_nodes"), true);
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 115,
                                 "The %1$s scheduler is in use, so the following job cmd file keywords are "
                                 "not supported:\n%2$s.\n"),
                          sched, "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
        } else if (strcasecmp(sched, "API") == 0) {
            XtUnmanageChild(NodeModel_Kids[2].widget);
            XtUnmanageChild(NodeModel_Kids[3].widget);
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 115,
                                 "The %1$s scheduler is in use, so the following job cmd file keywords are "
                                 "not supported:\n%2$s.\n"),
                          sched, "\tblocking\n\ttask_geometry");
        }
        for (const char *r : {"total_tasks", "tasks_per_node", "task_geometry"})
            sensitize_row(input_of(Nodes, r), false);
        XtSetSensitive(BlockingInteger_Kid[0].widget, False);
        XtSetSensitive(RsetKids[0].widget, False);
        // Realized after the labels and toggles have been changed, so that the first layout
        // already takes them into account.
        XtRealizeWidget(job_build_window);
    }
    XtMapWidget(job_build_window);
    XRaiseWindow(XtDisplay(job_build_window), XtWindow(job_build_window));
}

void build_confirm_ztl_user() {
    // adapt2net_cb compares the first two strings exactly, so a change here has to be made there
    // as well.
    const char *answers[] = {"network.MPI", "network.KEMU", "Nothing; Ignore it"};
    std::vector<XmString> items;
    for (const char *a : answers) items.push_back(xms(a));
    Widget box = tkCreateChoicesBox(job_build_window, cat(CV_CAT(34, 70, "Convert Adapter=='ztl_user' to:")),
                                    "adapt2net", cat(CV_CAT(34, 69, "Conversion Instructions")), 3,
                                    items.data(), adapt2net_cb, nullptr, 202, 1, nullptr, 0, nullptr);
    for (XmString s : items) XmStringFree(s);
    XmString sel = xms(cat(CV_CAT(34, 85, "Select one.")));
    XtVaSetValues(box, XmNselectionLabelString, sel, nullptr);
    XmStringFree(sel);
    // Selects the first answer with notification, so that OK has a value to deliver. With the text
    // field taken away the answer can come from the list alone.
    XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), 1, True);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
}

void BuildName(Widget, XtPointer, XtPointer) {
    // The prompt starts with the job name of the first step, whichever step is shown, since the
    // name belongs to the whole job. The lambda captures nothing and so converts to a plain
    // function pointer.
    tkPrompt(
        job_build_window, 133, First_Proc ? First_Proc->job_name : nullptr,
        [](char *t, XtPointer) { cmdSetJobName(t); }, nullptr, nullptr, cat(CV_CAT(34, 48, "Set Job Name")),
        134);
}

// The dialog is shared with the Submit a Job window; the answer function decides whose cluster
// list the choice changes, here that of the job being built.
void BuildCluster(Widget, XtPointer, XtPointer) { open_cluster_select(job_build_window, cmdSetCluster); }
void bld_open_cluster_select(Widget parent, void (*answer)(const char *)) {
    open_cluster_select(parent, answer);
}
void Build_Dialogue_Restore(Widget, XtPointer, XtPointer) {
    tkFsbPrompt(
        job_build_window, 79, keep_fileid, [](char *t, XtPointer) { read_input_file(t); }, nullptr, nullptr,
        cat(CV_CAT(34, 47, "Restore from File")), 244);
}

void BuildNum(Widget, XtPointer, XtPointer) {
    char text[128];
    xcorv_format(text, sizeof text, cat(CV_CAT(34, 26, "Currently displaying Step # %1$d")), Step_Num);
    tkInformationDialogue(job_build_window, "num_step", cat(CV_CAT(34, 102, "Information")), text, nullptr,
                          nullptr, 140);
}

namespace {

void builder_error(const char *name, const char *message, int help) {
    tkErrorDialogue(job_build_window, name, cat(CV_CAT(34, 103, "Error")), message, nullptr, nullptr, nullptr,
                    nullptr, help);
}

void really_delete(Widget, XtPointer, XtPointer) {
    // The window is emptied while the old step is still the shown one, then the step is unlinked,
    // and Set_Fields shows the step that is current after that.
    Builder_Clear();
    bld_unlink_shown();
    Set_Fields();
}

void new_job(Widget, XtPointer, XtPointer) {
    // The new steps come first, so that the clearing works on the fresh step and not on the job
    // being given up.
    fresh_procs();
    Build_Dialogue_Clear(nullptr, nullptr, nullptr);
}

void check_step_num(char *answer, XtPointer) {
    // Steps count from 1 to Total_Num_Steps. atoi gives 0 for a missing number, so the range test
    // covers that case too.
    int n = answer ? atoi(answer) : 0;
    if (n < 1 || n > Total_Num_Steps) {
        builder_error("error", cat(CV_CAT(34, 30, "Step Number is out of range.")), 145);
        return;
    }
    // Whatever step is reached, what was typed into the step left without
    // Enter is kept, as Next and Previous keep it.
    press_enter();
    bld_go_to(n);
    Set_Fields();
}

}  // namespace

void BuildNewJob(Widget, XtPointer, XtPointer) {
    tkWarningDialogue(job_build_window, "warning", cat(CV_CAT(34, 101, "Attention")),
                      cat(CV_CAT(34, 32, "The current job will not be automatically saved. Continue?")),
                      new_job, nullptr, nullptr, nullptr, 155);
}

void BuildAdd(Widget, XtPointer, XtPointer) {
    // The order counts: typed text is stored in the step being left, the window is emptied while
    // that step is still shown, and then the new step is linked behind it. set_toggles finally
    // shows the radio values of the new step.
    press_enter();
    Builder_Clear();
    bld_link_after_shown();
    set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    bld_link_first();
    // It took the first step's radio values, which the window now shows,
    // with the buttons of its job type.
    set_toggles();
    set_job_type(BuilderProcs->job_type_code);
}

void BuildDelete(Widget, XtPointer, XtPointer) {
    tkWarningDialogue(job_build_window, "warning", cat(CV_CAT(34, 101, "Attention")),
                      cat(CV_CAT(34, 27, "Do you really want to delete this step?")), really_delete, nullptr,
                      nullptr, nullptr, 0);
}

void Build_Dialogue_Clear(Widget, XtPointer, XtPointer) {
    // Both sides are cleared, since Builder_Clear empties the window and leaves the step's stored
    // values, which bld_clear_shown then removes.
    Builder_Clear();
    bld_clear_shown();
    // The step keeps its job type; its toggle shows it again (clearing
    // turned every toggle off).
    if (BuilderProcs) set_radio_value(&RadioButtons[0], BuilderProcs->job_type_code);
}

void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer) {
    // The built-in defaults are used when bld_read_skeleton reports that it supplied none. Before
    // the window exists nothing is done, because set_defaults writes into its fields.
    if (job_build_window && !bld_read_skeleton()) set_defaults();
}

void BuildNext(Widget, XtPointer, XtPointer) {
    // Tested before anything is collected, so at the last step the window stays as it is. After
    // that the old step gets the typed text, the position moves, and the new step is shown; moving
    // first would put the old text into the new step.
    if (!BuilderProcs || !BuilderProcs->next) {
        builder_error("error", cat(CV_CAT(34, 28, "This is the last step")), 141);
        return;
    }
    press_enter();
    bld_go_to(Step_Num + 1);
    Set_Fields();
}

void BuildPrevious(Widget, XtPointer, XtPointer) {
    // The mirror image of BuildNext, with the same order of collecting, moving and showing.
    if (!BuilderProcs || !BuilderProcs->previous) {
        builder_error("error", cat(CV_CAT(34, 29, "This is the first step")), 142);
        return;
    }
    press_enter();
    bld_go_to(Step_Num - 1);
    Set_Fields();
}

void BuildGet(Widget, XtPointer, XtPointer) {
    tkPrompt(job_build_window, 143, nullptr, check_step_num, tkDgto, nullptr, cat(CV_CAT(34, 49, "Get Step")),
             144);
}

void BuildLast(Widget, XtPointer, XtPointer) {
    // Being at the end already is told as an information here, where BuildNext reports it as an
    // error.
    if (!BuilderProcs || !BuilderProcs->next) {
        tkInformationDialogue(job_build_window, "last_step", cat(CV_CAT(34, 102, "Information")),
                              cat(CV_CAT(34, 31, "This is the last step.")), nullptr, nullptr, 146);
        return;
    }
    press_enter();
    bld_go_to(Total_Num_Steps);
    Set_Fields();
}

// The help topics of every row of the window's and the dialogs' tables
// and of the rows' children, each once.
std::vector<int> bld_help_topics() {
    // The set sorts the topics and drops repeats, such as 273, which the three MCM boxes share.
    std::set<int> seen;
    std::vector<BuilderField *> stack = {Basic_Job_Information,
                                         RadioButtons,
                                         RadioButtonsB,
                                         Other_Job_Information,
                                         Requirements,
                                         Preferences,
                                         Nodes,
                                         Limits,
                                         Ckpt,
                                         VelQuon,
                                         MCMOptsRadioButtons,
                                         NetMpiRadioButtons,
                                         NetKemuRadioButtons,
                                         NetMpiInput,
                                         NetKemuInput};
    while (!stack.empty()) {
        // Child tables go onto the stack in place of recursion, so the number field below the
        // Integer toggle is reached too: Nodes leads to the toggles and these to the field. Topics
        // of 0 or less stand for no help and are left out.
        BuilderField *t = stack.back();
        stack.pop_back();
        for (BuilderField *r = t; r && r->name; ++r) {
            if (r->help > 0) seen.insert(r->help);
            if (r->children) stack.push_back(r->children);
        }
    }
    return std::vector<int>(seen.begin(), seen.end());
}
