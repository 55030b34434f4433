// The application resources (200) and the fallback resource lines, as data.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "corv_monitor/xcorv.h"

// Builds the table from which Xt fills an AppData with the user's settings, and holds the option
// list and fallback lines that feed the same resource database. The first call of
// xcorv_resources() turns the static descriptions, kRows, kOptionRows and the two column tables,
// into XtResource rows through add(), then binds names and width texts once no more rows will
// come. Later calls return the same table. Row order matters at the end: the column rows come
// last, in pairs of width and label. The option list is measured by xcorv_option_count(), while
// the fallback list ends with a null pointer.
AppData app_data;

// The list columns: resource base name, default width, default label,
// right-aligned.
const ColumnSpec job_columns[JOB_COLUMNS] = {
    {"jobid", 24, "Id | Name", 0},
    {"job_name", 0, "Job Name", 0},
    {"job_owner", 10, "Owner", 0},
    {"job_stime", 11, "Submitted", 0},
    {"job_dh", 0, "Hold Until", 0},
    {"job_dd", 0, "Dispatched", 0},
    {"job_ds", 0, "Started", 0},
    {"job_stat", 2, "ST", 0},
    {"job_prio", 3, "PRI", 0},
    {"job_class", 12, "Class", 0},
    {"job_group", 0, "Group", 0},
    {"job_jt", 0, "Type", 0},
    {"job_host", 11, "Running On", 0},
    {"job_nh", 0, "#H", 1},
    {"job_nw", 0, "#W", 1},
    {"job_dc", 0, "Completed", 0},
    {"job_cc", 0, "RC", 1},
    {"job_a", 0, "Acct#", 0},
    {"job_gu", 0, "UnixGrp", 0},
    {"job_is", 0, "SZ", 1},
    {"job_rid", 0, "Reservation ID", 0},
    {"job_scheduling_cluster", 0, "Scheduling Cluster", 0},
    {"job_submitting_cluster", 0, "Submitting Cluster", 0},
    {"job_sending_cluster", 0, "Sending Cluster", 0},
    {"job_requested_cluster", 0, "Requested Cluster", 0},
    {"job_submitting_user", 0, "Submitting User", 0},
    {"job_favored_job", 0, "Favored Job", 0},
};

// Position is meaning here: entry i fills element i of mach_col in AppData, so a row moved here
// must move wherever that index is used. The base is also part of the user's interface, since
// "mach_name" yields the resources mach_name_len and mach_name_label. The list has to hold exactly
// MACHINE_COLUMNS rows; a shorter one would compile but leave null bases, from which
// xcorv_resources() would try to build strings. A width of 0 is passed on like any other, as the
// default text "0".
const ColumnSpec machine_columns[MACHINE_COLUMNS] = {
    {"mach_name", 25, "Name", 0},
    {"mach_cpu", 0, "CPUs", 1},
    {"mach_schedstate", 6, "Schedd", 0},
    {"mach_sca", 0, "ScA", 1},
    {"mach_inq", 4, "InQ", 1},
    {"mach_act", 3, "Act", 1},
    {"mach_startdstate", 6, "Startd", 0},
    {"mach_sta", 0, "StA", 1},
    {"mach_run", 3, "Run", 1},
    {"mach_ldavg", 5, "LdAvg", 1},
    {"mach_idle", 4, "Idle", 1},
    {"mach_arch", 9, "Arch", 0},
    {"mach_opsys", 9, "OpSys", 0},
    {"mach_mt", 0, "Max", 1},
    {"mach_nfw", 0, "#W", 1},
    {"mach_d", 0, "FreeDisk", 1},
    {"mach_m", 0, "Memory", 1},
    {"mach_v", 0, "Swap", 1},
    {"mach_cm", 0, "Custom", 0},
    {"mach_local_cluster", 0, "Local Cluster", 0},
};

namespace {

// Selects in add() the Xt type a text is converted to and the number of bytes stored. K_SORT and
// K_FILTER both end in an int, as K_INT does, but stay separate because each names its own
// converter, which turns words such as "name" or "all_jobs" into numbers. A new kind needs its own
// case in add(), or its rows would keep a null type and a size of zero.
enum Kind { K_BOOL, K_INT, K_STRING, K_SORT, K_FILTER };

// The resources before the user menus: name, kind, offset, default.
struct Row {
    // The instance name as written in resource files and, after a "*", in xcorv_options. The two
    // lists are tied only by this spelling: a name changed here alone leaves its option setting a
    // resource nobody reads.
    const char *name;
    // Has to agree with the declared type of the field at offset. The compiler can't check this,
    // because offsetof keeps only a number: K_INT on a Boolean field would make Xt write past that
    // field into its neighbour.
    Kind kind;
    // Bytes from the start of AppData. Xt adds it to the base address given with the table, so the
    // table works only with the address of an AppData as that base.
    size_t offset;
    // Written as text whatever the kind, because Xt runs it through the same converter as a value
    // from a resource file: "16384" becomes an int and "False" a Boolean. A null is for K_STRING
    // rows alone, where add() turns it into a null field; in this list the other kinds have no
    // later step that would supply a text.
    const char *def;
};
// Shortens the rows and lets the compiler reject a misspelt field. It is undefined again right
// after the list, so that the one-letter name can't disturb later code.
#define F(field) offsetof(AppData, field)
// These 24 rows come first in the finished table, and each has a matching entry in xcorv_options.
// A row can be added anywhere in the list, since xcorv_resources() finds the column rows by
// counting back from the end. The words given for sort and filter rows, such as "nosort", must be
// ones their converters know, as they take the same path as user input.
const Row kRows[] = {
    {"debug", K_BOOL, F(debug), "False"},
    {"prompt", K_BOOL, F(prompt), "True"},
    {"job_sort", K_SORT, F(job_sort), "name"},
    {"job_sort_2nd", K_SORT, F(job_sort_2nd), "nosort"},
    {"job_filter", K_FILTER, F(job_filter), "all_jobs"},
    {"job_refresh", K_INT, F(job_refresh), "0"},
    {"job_select_machine", K_STRING, F(job_select_machine), "yourmachine"},
    {"job_select_name", K_STRING, F(job_select_name), nullptr},  // the user's name, at start-up
    {"job_select_group", K_STRING, F(job_select_group), "yourgroup"},
    {"machine_sort", K_SORT, F(machine_sort), "name"},
    {"machine_sort_2nd", K_SORT, F(machine_sort_2nd), "nosort"},
    {"machine_refresh", K_INT, F(machine_refresh), "0"},
    {"logging", K_BOOL, F(logging), "False"},
    {"logfile", K_STRING, F(logfile), "xcorv.log"},
    {"snapfile", K_STRING, F(snapfile), "xcorv.snapshot"},
    {"skelfile", K_STRING, F(skelfile), nullptr},
    {"messageWindowMax", K_INT, F(messageWindowMax), "16384"},
    {"holdhost", K_STRING, F(holdhost), nullptr},
    {"queryhost", K_STRING, F(queryhost), nullptr},
    {"removehost", K_STRING, F(removehost), nullptr},
    {"overridehost", K_STRING, F(overridehost), nullptr},
    {"editCommand", K_STRING, F(editCommand), nullptr},
    {"shellCommand", K_STRING, F(shellCommand), nullptr},
    {"XCluster", K_STRING, F(XCluster), nullptr},
};
#undef F

// The four resources of each user menu entry: name suffix, kind, offset
// inside UserOption.
struct OptionRow {
    // Appended to the entry's own name, such as userJob_Option1. The empty suffix gives the
    // resource with that bare name, which switches the entry on; "_command" gives
    // userJob_Option1_command.
    const char *suffix;
    // Must match the UserOption member at offset, by the same rule as in Row.
    Kind kind;
    // Relative to one UserOption, not to AppData. xcorv_resources() adds the start of the menu's
    // array and the position of the entry, so these same four rows serve every entry of both
    // menus.
    size_t offset;
    // Null for the two text members, so an entry the user has not described ends with null
    // pointers there. Code that reads a command or an output has to test for null before using it.
    const char *def;
};
// Applied once per menu entry, so one row more here adds 2 * USER_OPTIONS resources to the table.
// The two switches default to "False", which leaves an entry off until the user's resources turn
// it on.
const OptionRow kOptionRows[] = {
    {"", K_BOOL, offsetof(UserOption, enabled), "False"},
    {"_command", K_STRING, offsetof(UserOption, command), nullptr},
    {"_parameter", K_BOOL, offsetof(UserOption, parameter), "False"},
    {"_output", K_STRING, offsetof(UserOption, output), nullptr},
};

// Empty until the first call of xcorv_resources(), which uses that emptiness as its sign that
// nothing is built yet. Callers receive a pointer to these elements, so nothing may be appended
// after the build: growth would move the rows and leave that pointer dangling.
std::vector<XtResource> table;
// Kept in step with the table: row i owns names[2 * i], its name, and names[2 * i + 1], its class.
// Row 0, for example, has "debug" and "Debug". Both vectors must therefore grow through add()
// alone. The strings must live as long as the table, because an XtResource holds plain pointers
// and no copy of the text.
std::vector<std::string> names;  // the names and classes the table points into

// Appends one row and its two strings. The row is left without name and class, as a pointer taken
// now could go stale when the names vector grows: a short string commonly keeps its characters
// inside the string object, so moving the object moves them too. xcorv_resources() fills in both
// pointers at the end. The def pointer, by contrast, is stored at once and must outlive the table;
// the callers pass literals or null.
void add(const std::string &name, Kind kind, size_t offset, const char *def) {
    // The name goes in before the class, the order on which the even and odd positions of the
    // final pass depend.
    names.push_back(name);
    std::string cls = name;
    // Follows the X custom that a class starts with a capital: "job_sort" gets "Job_sort". A name
    // that already starts with one, "XCluster", gets a class equal to itself. The cast keeps the
    // argument in the range toupper() accepts, and the name must not be empty, which holds because
    // even the empty option suffix follows a prefix.
    cls[0] = char(toupper(static_cast<unsigned char>(cls[0])));
    names.push_back(cls);
    XtResource r;
    // Gives the fields not set below a known value; resource_name and resource_class stay null
    // until the final pass of xcorv_resources().
    std::memset(&r, 0, sizeof r);
    // Xt counts offsets in Cardinal, an unsigned int, while offsetof yields size_t. The narrowing
    // loses nothing for a structure of settings.
    r.resource_offset = Cardinal(offset);
    // The Xt structure has a pointer to non-const char here, hence the cast. The texts are
    // literals and must not be written through it. For a default of type XtRString this pointer is
    // the text itself, not the address of a pointer to it.
    r.default_addr = const_cast<char *>(def);
    // Tells Xt that the default is text still to be converted to resource_type. Only the null
    // string case below replaces it.
    r.default_type = const_cast<char *>(XtRString);
    switch (kind) {
        case K_BOOL:
            // Xt has a built-in converter from text to Boolean, which accepts words such as
            // "True", "on" and "yes" in either case, so the program has none to register for these
            // rows.
            r.resource_type = const_cast<char *>(XtRBoolean);
            // Boolean is Xt's own type and is narrower than int. The field must be declared with
            // it: in an int field only part of the bytes would be set.
            r.resource_size = sizeof(Boolean);
            break;
        case K_INT:
            // Also converted by Xt itself. The "_len" rows arrive here with a null default and
            // keep the type XtRString, so they are incomplete until xcorv_resources() gives them
            // their width text.
            r.resource_type = const_cast<char *>(XtRInt);
            r.resource_size = sizeof(int);
            break;
        case K_STRING:
            r.resource_type = const_cast<char *>(XtRString);
            // The size of the pointer, not of the text. Xt stores the pointer alone, so the field
            // ends up pointing into the resource database or at the default literal. Its owner is
            // not the field: such a value must be neither freed nor changed in place, and code
            // that replaces it has to know whether the old one came from Xt.
            r.resource_size = sizeof(String);
            // Only strings can do without a default, as null is a usable value for a pointer
            // field. With a text, as for logfile, the type stays XtRString and the field receives
            // the address of "xcorv.log".
            if (!def) {
                // XtRImmediate makes Xt take default_addr as the value and not as the place of
                // one. The field thus gets a null pointer, which tells "not set" apart from an
                // empty text the user has given.
                r.default_type = const_cast<char *>(XtRImmediate);
                r.default_addr = nullptr;
            }
            break;
        case K_SORT:
            // Not a type Xt knows. A converter from XtRString to "Sort_type" must be registered
            // before the table is used, under exactly this spelling; otherwise Xt warns and the
            // field does not receive the setting.
            r.resource_type = const_cast<char *>("Sort_type");
            // The converter must deliver an int of this size, and the four sort fields in AppData
            // must be able to hold it.
            r.resource_size = sizeof(int);
            break;
        case K_FILTER:
            // Needs its own converter from text, registered in the same way as the one for
            // "Sort_type". Only job_filter uses it, with "all_jobs" as its default word.
            r.resource_type = const_cast<char *>("Filter_type");
            r.resource_size = sizeof(int);
            break;
    }
    // One row for the two strings above. A path that left the function before this point would
    // shift the names of all later rows.
    table.push_back(r);
}

}  // namespace

// Returns the table and stores its length in count, which must not be null. The first call does
// the work in two stages: it appends the rows through add(), then walks over them to bind names
// and width defaults. The pointer is to storage owned here, so callers must not free it. It is not
// const because Xt takes its resource lists as writable.
XtResource *xcorv_resources(int *count) {
    // Guards against a second build, which would append every resource again and move the rows
    // that earlier callers hold.
    if (table.empty()) {
        // Only spares reallocations. The table has 200 rows and so needs 400 strings, which fit; a
        // larger table would still be right, since the pointers to the strings are taken after the
        // last append.
        names.reserve(512);
        // The fixed rows go in as they stand, their offsets already being relative to AppData.
        for (const Row &r : kRows) add(r.name, r.kind, r.offset, r.def);
        // Both menus have the same shape, so one pass makes the names and offsets for either:
        // first menu 0, the job menu, then menu 1, the machine menu. Each pass adds one switch row
        // and four rows for each of its entries.
        for (int menu = 0; menu < 2; ++menu) {
            // Part of the names users write in their resource files, so a change here would make
            // existing settings go unread.
            const char *prefix = menu == 0 ? "userJob" : "userMachine";
            // The switch for the whole menu, separate from the switch of each entry. It defaults
            // to "False", so neither menu is enabled unless the user asks for it.
            add(std::string(prefix) + "Pulldown", K_BOOL,
                menu == 0 ? offsetof(AppData, userJobPulldown) : offsetof(AppData, userMachinePulldown),
                "False");
            // Start of this menu's array of UserOption. The loop below reaches a member in three
            // steps: this base, i whole structures, then the member's own offset.
            size_t base = menu == 0 ? offsetof(AppData, userJob) : offsetof(AppData, userMachine);
            // Entries count from 0 in memory but from 1 in the names. For i = 2 in the job menu
            // the rows are userJob_Option3, userJob_Option3_command, userJob_Option3_parameter and
            // userJob_Option3_output, all placed in userJob[2].
            for (int i = 0; i < USER_OPTIONS; ++i)
                for (const OptionRow &o : kOptionRows)
                    add(std::string(prefix) + "_Option" + std::to_string(i + 1) + o.suffix, o.kind,
                        base + i * sizeof(UserOption) + o.offset, o.def);
        }
        // From here on only column rows may be appended, two per column, width before label and
        // jobs before machines. The final pass relies on this layout to find the widths, so any
        // new group of resources belongs above this loop.
        for (int i = 0; i < JOB_COLUMNS; ++i) {
            // Stored at the very start of the ColumnResource, with no member offset added, so the
            // int width must remain the first member of that structure. The default is null for
            // now because the width is a number in job_columns and its text does not exist yet.
            add(std::string(job_columns[i].base) + "_len", K_INT,
                offsetof(AppData, job_col) + i * sizeof(ColumnResource), nullptr);
            // The label's default can be given at once, as it is a literal in job_columns. For i =
            // 0 this makes jobid_label with the default "Id | Name", stored in the label member of
            // job_col[0].
            add(std::string(job_columns[i].base) + "_label", K_STRING,
                offsetof(AppData, job_col) + i * sizeof(ColumnResource) + offsetof(ColumnResource, label),
                job_columns[i].label);
        }
        // Must follow the job columns and keep the same pairing, since the width texts are
        // gathered in that order too.
        for (int i = 0; i < MACHINE_COLUMNS; ++i) {
            // The same layout rule as for the job columns, this time in mach_col. For i = 0 the
            // resource is mach_name_len, whose default becomes "25" in the final pass.
            add(std::string(machine_columns[i].base) + "_len", K_INT,
                offsetof(AppData, mach_col) + i * sizeof(ColumnResource), nullptr);
            // The class differs from the name only in its first letter: mach_name_label has the
            // class Mach_name_label. One class therefore does not cover several columns, and a
            // user sets each label by itself or with a wildcard.
            add(std::string(machine_columns[i].base) + "_label", K_STRING,
                offsetof(AppData, mach_col) + i * sizeof(ColumnResource) + offsetof(ColumnResource, label),
                machine_columns[i].label);
        }
        // Names are final now: point the table at them, and the widths at
        // their default texts.
        static std::vector<std::string> widths;
        // The vector is static because the table keeps pointers to its texts after the call has
        // returned. It is filled completely before the first pointer is taken, so its growth can't
        // leave one stale.
        widths.reserve(JOB_COLUMNS + MACHINE_COLUMNS);
        // Xt's converter to int wants text, so the widths are written out as such: the first job
        // column's 24 becomes "24". Zero widths are included as "0", which keeps one text per
        // column and the index below simple.
        for (const ColumnSpec &c : job_columns) widths.push_back(std::to_string(c.width));
        // Continues the same list, so the text of machine column i stands at JOB_COLUMNS + i.
        for (const ColumnSpec &c : machine_columns) widths.push_back(std::to_string(c.width));
        // Index of jobid_len, the first column row, found from the end so that the number of fixed
        // and menu rows does not matter. With 27 job and 20 machine columns the last 2 * 47 = 94
        // rows are column rows; in a table of 200 the first of them is row 106.
        size_t first_width = table.size() - 2 * (JOB_COLUMNS + MACHINE_COLUMNS);
        // Runs once every vector has its final size, which is what makes the c_str() pointers
        // taken here lasting. Nothing may change the two string vectors afterwards.
        for (size_t i = 0; i < table.size(); ++i) {
            // Uses the pairing made by add(): row 106, for example, takes its name from names[212]
            // and its class from names[213].
            table[i].resource_name = const_cast<char *>(names[2 * i].c_str());
            table[i].resource_class = const_cast<char *>(names[2 * i + 1].c_str());
            // Picks the even rows of the column part, the widths; the odd ones are labels and keep
            // their defaults. The first test must stay in front, because the subtraction is
            // unsigned and would wrap to a huge number for earlier rows. Half the distance is the
            // column's index: mach_name_len is row 160, so (160 - 106) / 2 = 27 selects the first
            // machine width, "25".
            if (i >= first_width && (i - first_width) % 2 == 0)
                table[i].default_addr = const_cast<char *>(widths[(i - first_width) / 2].c_str());
        }
    }
    *count = int(table.size());
    // Valid for the rest of the program's run, as the vector is not touched again. Every caller
    // shares these rows, so a change made through the pointer is seen by all of them.
    return table.data();
}

// The command-line options: each sets the application resource of its name.
XrmOptionDescRec xcorv_options[] = {
    {const_cast<char *>("-debug"), const_cast<char *>("*debug"), XrmoptionNoArg, const_cast<char *>("True")},
    {const_cast<char *>("-prompt"), const_cast<char *>("*prompt"), XrmoptionNoArg,
     const_cast<char *>("True")},
    {const_cast<char *>("-queryhost"), const_cast<char *>("*queryhost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-holdhost"), const_cast<char *>("*holdhost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-removehost"), const_cast<char *>("*removehost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-overridehost"), const_cast<char *>("*overridehost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_sort"), const_cast<char *>("*job_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_sort_2nd"), const_cast<char *>("*job_sort_2nd"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_filter"), const_cast<char *>("*job_filter"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_refresh"), const_cast<char *>("*job_refresh"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_select_machine"), const_cast<char *>("*job_select_machine"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_select_name"), const_cast<char *>("*job_select_name"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_select_group"), const_cast<char *>("*job_select_group"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-machine_sort"), const_cast<char *>("*machine_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-machine_sort_2nd"), const_cast<char *>("*machine_sort_2nd"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-machine_refresh"), const_cast<char *>("*machine_refresh"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-logging"), const_cast<char *>("*logging"), XrmoptionNoArg,
     const_cast<char *>("True")},
    {const_cast<char *>("-messageWindowMax"), const_cast<char *>("*messageWindowMax"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-logfile"), const_cast<char *>("*logfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-snapfile"), const_cast<char *>("*snapfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-skelfile"), const_cast<char *>("*skelfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-editCommand"), const_cast<char *>("*editCommand"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-shellCommand"), const_cast<char *>("*shellCommand"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-XCluster"), const_cast<char *>("*XCluster"), XrmoptionSepArg, nullptr},
};

// The option list has no end marker, unlike the fallback lines below, so Xt must be told its
// length. The count comes from the size of the array, 24 entries as it stands, and follows when an
// option is added. This works only here, after the definition, where the array's full type is
// known; code that sees a mere extern declaration without a bound can't use sizeof on it and has
// to call this function.
int xcorv_option_count() { return int(sizeof xcorv_options / sizeof xcorv_options[0]); }

// The fallback resource lines: the menu entries' labels, then the windows'
// resources, group by group.
const char *xcorv_fallbacks[] = {
    // Menu entries
    "*File_Build_Job.labelString: Build a Job",
    "*File_Submit_Job.labelString: Submit a Job...",
    "*File_Reservations.labelString: Reservations",
    "*File_Exit.labelString: Exit",
    "*job_status*Actions_Cancel.labelString: Cancel",
    "*job_status*Actions_Priority.labelString: Priority",
    "*job_status*Actions_Hold.labelString: Hold",
    "*job_status*Actions_Release.labelString: Release From Hold",
    "*job_status*Actions_Modify.labelString: Modify ...",
    "*job_status*Actions_Modify_ConsCpus.labelString: Consumable Cpus",
    "*job_status*Actions_Modify_ConsMemory.labelString: Consumable Memory",
    "*job_status*Actions_Modify_Class.labelString: Class",
    "*job_status*Actions_Modify_Account.labelString: Account Number",
    "*job_status*Actions_Modify_VQ.labelString: Vel Quon ...",
    "*job_status*Actions_Modify_VQ_Connection.labelString: Connection",
    "*job_status*Actions_Modify_VQ_Partition.labelString: Partition",
    "*job_status*Actions_Modify_VQ_Rotate.labelString: Rotate",
    "*job_status*Actions_Modify_VQ_Shape.labelString: Shape",
    "*job_status*Actions_Modify_VQ_Size.labelString: Size",
    "*job_status*Actions_Modify_VQ_Requirement.labelString: Requirement",
    "*job_status*Actions_Checkpoint.labelString: Take Ckpt",
    "*job_status*Actions_Checkpoint_Continue.labelString: Continue Step",
    "*job_status*Actions_Checkpoint_Terminate.labelString: Terminate Step",
    "*job_status*Actions_Checkpoint_Hold.labelString: Hold Step",
    "*job_status*Actions_Bind.labelString: Bind to Reservation",
    "*job_status*Actions_Unbind.labelString: Unbind from Reservation",
    "*job_status*Actions_ExStatus.labelString: Extended Status",
    "*job_status*Actions_Details.labelString: Details",
    "*job_status*Actions_ExDetails.labelString: Extended Details",
    "*job_status*Actions_Status.labelString: Job Status Report",
    "*job_status*Actions_ResUse.labelString: Resource Use",
    "*job_status*Actions_VQJob.labelString: Vel Quon Job Status",
    "*job_status*Actions_Select_All.labelString: Select All",
    "*job_status*Actions_Deselect_All.labelString: Deselect All",
    "*job_status*Refresh_Jobs.labelString: Refresh Jobs",
    "*job_status*Refresh_Auto.labelString: Set Auto Refresh...",
    "*job_status*Refresh_All.labelString: Refresh All",
    "*job_status*Sort_Set.labelString: Set Sort Parameters",
    "*job_status*Sort_Show.labelString: Show Sort Parameters",
    "*job_status*Select_All.labelString: All",
    "*job_status*Select_All_Running.labelString: Jobs Running",
    "*job_status*Select_All_Idle.labelString: Jobs Not In Running State",
    "*job_status*Select_All_Jobs.labelString: All Jobs",
    "*job_status*Select_User.labelString: By User",
    "*job_status*Select_User_Running.labelString: Running Jobs For...",
    "*job_status*Select_User_Idle.labelString: Jobs Not In Running State For...",
    "*job_status*Select_User_Jobs.labelString: All Jobs For...",
    "*job_status*Select_Machines.labelString: By Machine",
    "*job_status*Select_Machines_Running.labelString: Running Jobs Submitted To...",
    "*job_status*Select_Machines_Idle.labelString: Jobs Not In Running State Submitted To...",
    "*job_status*Select_Machines_All.labelString: All Jobs Submitted To...",
    "*job_status*Select_Group.labelString: By Group",
    "*job_status*Select_Group_Running.labelString: Running Jobs In...",
    "*job_status*Select_Group_Idle.labelString: Jobs Not In Running State In...",
    "*job_status*Select_Group_All.labelString: All Jobs In...",
    "*job_status*Select_Job_Id.labelString: By Job Id...",
    "*job_status*Select_Show.labelString: Show Selection",
    "*job_status*Admin_Favor_User.labelString: Favor User...",
    "*job_status*Admin_End_Favor_User.labelString: UnFavor User...",
    "*job_status*Admin_Favor_Job.labelString: Favor Job",
    "*job_status*Admin_End_Favor_Job.labelString: UnFavor Job",
    "*job_status*Admin_Set_SysHold.labelString: Syshold",
    "*job_status*Admin_Release.labelString: Release From Hold",
    "*job_status*Admin_Preempt.labelString: Preempt",
    "*job_status*Admin_Preempt_Suspend.labelString: Suspend",
    "*job_status*Admin_Preempt_Vacate.labelString: Vacate",
    "*job_status*Admin_Preempt_Remove.labelString: Remove",
    "*job_status*Admin_Preempt_SysHold.labelString: System Hold",
    "*job_status*Admin_Preempt_UserHold.labelString: User Hold",
    "*job_status*Admin_Unpreempt.labelString: Resume Preempted Job",
    "*job_status*Admin_NoPreempt.labelString: Prevent Preempt",
    "*job_status*Admin_AllowPreempt.labelString: Allow Preempt",
    "*job_status*Admin_ExtendWall.labelString: Extend Wall Clock limit ...",
    "*job_status*Admin_ModifyQSysprio.labelString: Modify Job Priority ...",
    "*job_status*Admin_MoveJob.labelString: Move to another cluster ...",
    "*job_status*Help_Overview.labelString: Overview",
    "*job_status*Help_File.labelString: File",
    "*job_status*Help_Actions.labelString: Actions",
    "*job_status*Help_Refresh.labelString: Refresh",
    "*job_status*Help_Sort.labelString: Sort",
    "*job_status*Help_Select.labelString: Select",
    "*job_status*Help_Admin.labelString: Admin",
    "*machine_status*menubar.Admin.labelString: Admin",
    "*machine_status*Actions_Details.labelString: Details",
    "*machine_status*Actions_Adapter_Details.labelString: Adapter Details",
    "*machine_status*Actions_MCMs.labelString: MCMs",
    "*machine_status*Actions_Floating_Resources.labelString: Floating Resources",
    "*machine_status*Actions_Resources.labelString: Machine Resources",
    "*machine_status*Actions_Cluster_Status.labelString: Cluster Status",
    "*machine_status*Actions_Cluster_Config.labelString: Cluster Config",
    "*machine_status*Actions_Find_Central_Manager.labelString: Find Central Manager",
    "*machine_status*Actions_Find_Corv_Clients.labelString: Find Public Scheduler",
    "*machine_status*Actions_Find_Scheduler.labelString: Find Scheduler Type",
    "*machine_status*Actions_VQ_Status.labelString: Vel Quon ...",
    "*machine_status*Actions_VQ_Status_Info.labelString: Status",
    "*machine_status*Actions_VQ_Status_Details.labelString: Details",
    "*machine_status*Actions_VQ_Status_Base_Partitions.labelString: Base Partitions",
    "*machine_status*Actions_VQ_Status_Partitions.labelString: Partitions",
    "*machine_status*Actions_SelectAll.labelString: Select All",
    "*machine_status*Actions_DeselectAll.labelString: Deselect All",
    "*machine_status*Refresh_Machines.labelString: Refresh Machines",
    "*machine_status*Refresh_Auto.labelString: Set Auto Refresh...",
    "*machine_status*Refresh_All.labelString: Refresh All",
    "*machine_status*Sort_Set.labelString: Set Sort Parameters",
    "*machine_status*Sort_Show.labelString: Show Sort Parameters",
    "*machine_status*Select_All.labelString: All",
    "*machine_status*Select_Op_Sys.labelString: By Op Sys",
    "*machine_status*Select_Arch.labelString: By Arch",
    "*machine_status*Select_State.labelString: By State",
    "*machine_status*Select_State_Down.labelString: Down",
    "*machine_status*Select_State_Not_Down.labelString: Not Down",
    "*machine_status*Select_State_Flush.labelString: Flush",
    "*machine_status*Select_State_Suspend.labelString: Suspend",
    "*machine_status*Select_State_Drain.labelString: Drain",
    "*machine_status*Select_State_Admin_State.labelString: Admin State",
    "*machine_status*Select_State_Not_Admin.labelString: Not Admin State",
    "*machine_status*Select_Show.labelString: Show Selection",
    "*machine_status*Admin_StartAll.labelString: Start All",
    "*machine_status*Admin_Start.labelString: Start Corvane",
    "*machine_status*Admin_StartDrained.labelString: Start Drained",
    "*machine_status*Admin_Stop.labelString: Stop Corvane",
    "*machine_status*Admin_StopAll.labelString: Stop All",
    "*machine_status*Admin_reConfig.labelString: reConfig",
    "*machine_status*Admin_Recycle.labelString: Recycle",
    "*machine_status*Admin_ConfigTasks.labelString: Config Tasks",
    "*machine_status*Admin_Drain.labelString: Drain",
    "*machine_status*Admin_Drain_Daemons.labelString: Daemons",
    "*machine_status*Admin_Drain_Schedd.labelString: Schedd",
    "*machine_status*Admin_Drain_Startd.labelString: Startd",
    "*machine_status*Admin_Drain_StartdByClass.labelString: Startd By Class",
    "*machine_status*Admin_Flush.labelString: Flush",
    "*machine_status*Admin_Suspend.labelString: Suspend",
    "*machine_status*Admin_Resume.labelString: Resume",
    "*machine_status*Admin_Resume_Daemons.labelString: Daemons",
    "*machine_status*Admin_Resume_Schedd.labelString: Schedd",
    "*machine_status*Admin_Resume_Startd.labelString: Startd",
    "*machine_status*Admin_Resume_StartdByClass.labelString: Startd By Class",
    "*machine_status*Admin_Capture.labelString: Capture Data",
    "*machine_status*Admin_Collect.labelString: Collect Account Data ...",
    "*machine_status*Admin_CollectRes.labelString: Collect Reservation Data ...",
    "*machine_status*Admin_Report.labelString: Create Account Report ...",
    "*machine_status*Admin_MoveSpool.labelString: Move Spool ...",
    "*machine_status*Admin_Version.labelString: Version",
    "*machine_status*Admin_FairShare.labelString: Fair Share Scheduling",
    "*machine_status*Admin_FairShare_Show.labelString: Show ...",
    "*machine_status*Admin_FairShare_Show_ShowALL.labelString: All Shares",
    "*machine_status*Admin_FairShare_Show_ShowUG.labelString: User and Group Shares",
    "*machine_status*Admin_FairShare_Save.labelString: Save historic data ...",
    "*machine_status*Admin_FairShare_Restore.labelString: Restore historic data ...",
    "*machine_status*Admin_FairShare_Reset.labelString: Reset historic data",
    "*machine_status*Help_Overview.labelString: Overview",
    "*machine_status*Help_File.labelString: File",
    "*machine_status*Help_Actions.labelString: Actions",
    "*machine_status*Help_Refresh.labelString: Refresh",
    "*machine_status*Help_Sort.labelString: Sort",
    "*machine_status*Help_Select.labelString: Select",
    "*machine_status*Help_Admin.labelString: Admin",
    "*message_area*Actions_Clear.labelString: Clear Window",
    "*message_area*Actions_File.labelString: Start Logging to File...",
    "*message_area*Actions_End.labelString: End Logging to File",
    "*message_area*Actions_Snapshot.labelString: Snapshot Log...",
    "*message_area*Help_File.labelString: File",
    "*message_area*Help_Actions.labelString: Actions",
    "*builder*Tools_Set_Name.labelString: Set Job Name",
    "*builder*Tools_Set_Cluster.labelString: Set Cluster",
    "*builder*Tools_Script.labelString: Append Script",
    "*builder*Tools_Restore.labelString: Restore from File",
    "*builder*Tools_View_Job.labelString: View Entire Job",
    "*builder*Tools_What_Num.labelString: What is Step # ",
    "*builder*Tools_Start_New.labelString: Start a New Job",
    "*builder*Edit_Add.labelString: Add a Step",
    "*builder*Edit_AddFirst.labelString: Add a First Step",
    "*builder*Edit_Delete.labelString: Delete a Step",
    "*builder*Edit_Clear.labelString: Clear Fields",
    "*builder*Edit_Defaults.labelString: Set Field Defaults",
    "*builder*Edit_Next.labelString: Go to Next Step",
    "*builder*Edit_Previous.labelString: Go to Previous Step",
    "*builder*Edit_Get.labelString: Go to Step ...",
    "*builder*Edit_Last.labelString: Go to Last Step",
    "*builder*Help_Builder.labelString: Window",
    "*builder*Help_Tools.labelString: Tools ",
    "*builder*Help_Edit.labelString: Edit ",
    // Whole program
    "*keyboardFocusPolicy: pointer",
    // Main shell
    "?.geometry: 740x800",
    // Main shell title
    "*title: Corvane",
    // Jobs window
    "*job_status*title*labelString: Jobs",
    "*job_status*background: steelblue",
    "*job_status*foreground: white",
    "*job_status.height: 250",
    "*job_status.scrheadings.height: 28",
    // Machines window
    "*machine_status*title*labelString: Machines",
    "*machine_status*background: cadetblue",
    "*machine_status*foreground: white",
    "*machine_status.height: 250",
    "*machine_status.scrheadings.height: 28",
    // Messages window
    "*message_area*title*labelString: Messages",
    "*message_area*background: dodgerblue",
    "*message_area*foreground: white",
    // Job sort window
    "*jobsort*title: Set Job Sort Parameters",
    "*jobsort*JobSortPrimary.labelString: Primary Sort",
    "*jobsort*JobSortSecondary.labelString: Secondary Sort",
    "*jobsort*by_Machine.labelString: Sort by Submitting Machine",
    "*jobsort*by_Name.labelString: Sort by Owner",
    "*jobsort*by_Submission_Time.labelString: Sort by Submission Time",
    "*jobsort*by_State.labelString: Sort by State",
    "*jobsort*by_Priority.labelString: Sort by Priority",
    "*jobsort*by_Class.labelString: Sort by Class",
    "*jobsort*by_Group.labelString: Sort by Group",
    "*jobsort*by_Run_Mach.labelString: Sort by Running Machine",
    "*jobsort*by_Dispatch.labelString: Sort by Dispatch Order",
    "*jobsort*NoSort.labelString: No Sort",
    // Machine sort window
    "*hostsort*title: Set Machine Sort Parameters",
    "*hostsort*HostSortPrimary.labelString: Primary Sort",
    "*hostsort*HostSortSecondary.labelString: Secondary Sort",
    "*hostsort*by_Name.labelString: Sort by Name",
    "*hostsort*by_Schedd.labelString: Sort by Schedd",
    "*hostsort*by_Queue.labelString: Sort by InQ",
    "*hostsort*by_Active.labelString: Sort by Act",
    "*hostsort*by_Startd.labelString: Sort by Startd",
    "*hostsort*by_Run.labelString: Sort by Run",
    "*hostsort*by_LdAvg.labelString: Sort by LdAvg",
    "*hostsort*by_Idle.labelString: Sort by Idle",
    "*hostsort*by_Arch.labelString: Sort by Arch",
    "*hostsort*by_OpSys.labelString: Sort by OpSys",
    "*hostsort*NoSort.labelString: No Sort",
    // Fair-share show dialog
    "*fss*title: Show Fair Share Allocation and Utilization",
    "*fss*work_area*Users.labelString: For these Users",
    "*fss*work_area*Groups.labelString: For these Groups",
    "*fss*action_area*Ok.labelString: Ok",
    "*fss*action_area*Help.labelString: Help",
    "*fss*action_area*Close.labelString: Close",
    // Move-spool dialog
    "*movespool*title: Move Spool",
    // Class drain dialog
    "*class_drain*all_classes.labelString: All",
    // Submit file dialog
    "*submit.title: Submit a Job",
    "*submit*defaultPosition: False",
    "*submit.geometry: +50+300",
    "*submit*okLabelString: OK",
    "*submit*Change_Cluster.labelString: Change Cluster",
    // Submit error window
    "*errdetails*title: Submit Error",
    "*errdetails.geometry: +50+350",
    "*errdetails*work_area.width: 713",
    "*errdetails*work_area.height: 173",
    "*errdetails*foreground: MidnightBlue",
    "*errdetails*background: Grey",
    // Help window
    "*help*work_area.width: 775",
    "*help*work_area.height: 475",
    "*help.geometry: +190+200",
    "*help*foreground: white",
    "*help*background: DarkOrchid",
    "*help*scrollHorizontal: false",
    "*help*wordWrap: true",
    // Details window
    "*details*title: Information",
    "*details*work_area.width: 713",
    "*details*work_area.height: 533",
    "*details*foreground: white",
    "*details*background: DarkSlateBlue",
    // Builder window
    "*builder.title: Build a Job",
    "*builder*work_area.width: 620",
    "*builder*work_area*frm2.width: 125",
    "*builder*background: navyblue",
    "*builder*work_area*background: SlateBlue",
    "*builder*work_area*XmText*background: lightsteelblue",
    "*builder*work_area*XmText*foreground: black",
    "*builder*work_area*foreground: white",
    "*builder*action_area*background: SlateBlue",
    "*builder*action_area*foreground: white",
    "*builder*work_area*XmComboBox*background: lightsteelblue",
    "*builder*work_area*XmComboBox*foreground: black",
    "*builder*work_area*XmComboBox*bottomShadowColor: Black",
    "*builder.geometry: 620x835+500+24",
    "*builder*work_area*Workdir.labelString: Initialdir",
    "*builder*work_area*ClusterInput.labelString: Cluster Input File",
    "*builder*work_area*Cluster_Input.labelString: More",
    "*builder*work_area*ClusterOutput.labelString: Cluster Output File",
    "*builder*work_area*Cluster_Output.labelString: More",
    "*builder*work_area*StartDate.labelString: Start Date mm/dd/yyyy",
    "*builder*work_area*StartTime.labelString: Start Time hh:mm:ss",
    "*builder*work_area*AccountNo.labelString: Account Number",
    "*builder*work_area*Comment.labelString: Comments",
    "*builder*work_area*BulkXfer.labelString: Bulk Transfer",
    "*builder*work_area*Depend.labelString: Dependency",
    "*builder*work_area*Class_Choice.labelString: Choices",
    "*builder*work_area*JobType_PVM3.labelString: PVM",
    "*builder*work_area*RestartCkpt.labelString: Start From Ckpt",
    "*builder*work_area*Ckpt.labelString: Checkpoint Fields",
    "*builder*requirements*Req_Feature_Choice.labelString: Choices",
    "*builder*requirements*Feature*Selections.labelString: Feature Type Choices",
    "*builder*requirements*Req_Pool_Choice.labelString: Choices",
    "*builder*requirements*Pool*Selections.labelString: Pool Type Choices",
    "*builder*preferences*Prf_Feature_Choice.labelString: Choices",
    "*builder*preferences*Feature*Selections.labelString: Feature Type Choices",
    "*builder*preferences*Prf_Pool_Choice.labelString: Choices",
    "*builder*preferences*Pool*Selections.labelString: Pool Type Choices",
    "*builder*work_area*MCMopts_Choice.labelString: MCM options",
    "*builder*work_area*NotifyUser.labelString: Notify User",
    "*builder*work_area*ImageSize.labelString: Image Size",
    "*builder*work_area*StepName.labelString: Step Name",
    "*builder*work_area*NodeUsage.labelString: Node Usage",
    "*builder*work_area*LargePage.labelString: Large Page",
    "*builder*work_area*CopyEnvironment.labelString: Copy Environment",
    "*builder*work_area*JobType.labelString: Job Type",
    "*builder*work_area*JobType_Serial.labelString: Job Type Serial",
    "*builder*work_area*JobType_Parallel.labelString: Job Type Parallel",
    "*builder*work_area*JobType_VelQuon.labelString: Job Type Vel Quon",
    "*builder*work_area*JobType_MPICH.labelString: Job Type MPICH",
    "*builder*work_area*Checkpoint_no.labelString: Checkpoint no",
    "*builder*work_area*Checkpoint_yes.labelString: Checkpoint yes",
    "*builder*work_area*Checkpoint_interval.labelString: Checkpoint interval",
    "*builder*work_area*Restart_yes.labelString: Restart yes",
    "*builder*work_area*Restart_no.labelString: Restart no",
    "*builder*work_area*Notify_Always.labelString: Notify Always",
    "*builder*work_area*Notify_Complete.labelString: Notify Complete",
    "*builder*work_area*Notify_Error.labelString: Notify Error",
    "*builder*work_area*Notify_Never.labelString: Notify Never",
    "*builder*work_area*Notify_Start.labelString: Notify Start",
    "*builder*work_area*RestartCkpt_no.labelString: Restart Ckpt no",
    "*builder*work_area*RestartCkpt_yes.labelString: Restart Ckpt yes",
    "*builder*work_area*SameNodes.labelString: Same Nodes",
    "*builder*work_area*SameNodes_no.labelString: Same Nodes no",
    "*builder*work_area*SameNodes_yes.labelString: Same Nodes yes",
    "*builder*work_area*Coschedule.labelString: Coschedule",
    "*builder*work_area*Coschedule_no.labelString: Coschedule no",
    "*builder*work_area*Coschedule_yes.labelString: Coschedule yes",
    "*builder*work_area*SMT.labelString: SMT",
    "*builder*work_area*VelQuon.labelString: Vel Quon",
    // Builder nodes dialog
    "*nodes.geometry: +70+50",
    "*nodes*title: Nodes",
    "*nodes*work_area*node_model.labelString: Choose one:",
    "*nodes*work_area*NodeModel_TPN.labelString: Tasks Per Node",
    "*nodes*work_area*NodeModel_TT.labelString: Tasks With Uniform Blocking",
    "*nodes*work_area*NodeModel_Block.labelString: Custom Blocking ",
    "*nodes*work_area*NodeModel_TaskGeom.labelString: Custom Geometry",
    "*nodes*work_area*min_nodes.labelString: Min # of Nodes",
    "*nodes*work_area*max_nodes.labelString: Max # of Nodes",
    "*nodes*work_area*Create_Geometry.labelString: Set Geometry",
    "*nodes*work_area*node_model.labelString: Select Parallel Model",
    "*nodes*work_area*tasks_per_node.labelString: tasks per node",
    "*nodes*work_area*total_tasks.labelString: total tasks",
    "*nodes*work_area*task_geometry.labelString: task geometry",
    "*nodes*work_area*Blocking.labelString: Blocking",
    "*nodes*work_area*None.labelString: None",
    "*nodes*work_area*Integer.labelString: Integer",
    "*nodes*work_area*Unlimited.labelString: Unlimited",
    // Builder network dialog
    "*network.geometry: +105+125",
    "*network*title: Network",
    "*network*MPI_Usage.labelString: Adapter Usage",
    "*network*MPI_Level.labelString: Communication Level",
    "*network*KEMU_Usage.labelString: Adapter Usage",
    "*network*KEMU_Level.labelString: Communication Level",
    "*network*MPI_Mode.labelString: MPI Mode",
    "*network*MPI_Shared.labelString: MPI Shared",
    "*network*MPI_Not_Shared.labelString: MPI Not Shared",
    "*network*MPI_IP.labelString: MPI IP",
    "*network*MPI_Low.labelString: MPI Low",
    "*network*MPI_Average.labelString: MPI Average",
    "*network*MPI_High.labelString: MPI High",
    "*network*MPI_US.labelString: MPI US",
    "*network*MPI_Instances.labelString: MPI Instances",
    "*network*MPI_RcxtBlocks.labelString: MPI Rcxt Blocks",
    "*network*KEMU_Mode.labelString: KEMU Mode",
    "*network*KEMU_Shared.labelString: KEMU Shared",
    "*network*KEMU_Not_Shared.labelString: KEMU Not Shared",
    "*network*KEMU_IP.labelString: KEMU IP",
    "*network*KEMU_US.labelString: KEMU US",
    "*network*KEMU_Low.labelString: KEMU Low",
    "*network*KEMU_Average.labelString: KEMU Average",
    "*network*KEMU_High.labelString: KEMU High",
    "*network*KEMU_Instances.labelString: KEMU Instances",
    "*network*KEMU_RcxtBlocks.labelString: KEMU Rcxt Blocks",
    // Builder requirements dialog
    "*requirements.geometry: +140+238",
    "*requirements*work_area*OpSys.labelString: Operating System",
    "*requirements*work_area*LargePageMemory.labelString: Large Page Memory",
    "*requirements*work_area*TotalMemory.labelString: Total Memory",
    "*requirements*work_area*CV_Version.labelString: CV Version",
    "*requirements*work_area*Connectivity.labelString: Connectivity",
    // Builder resources dialog
    "*resources.geometry: +175+340",
    "*resources*title: Resources",
    // Builder preferences dialog
    "*preferences.geometry: +205+340",
    "*preferences*title: Preferences",
    "*preferences*work_area*OpSys.labelString: Operating System",
    "*preferences*work_area*LargePageMemory.labelString: Large Page Memory",
    "*preferences*work_area*TotalMemory.labelString: Total Memory",
    "*preferences*work_area*CV_Version.labelString: CV Version",
    "*preferences*work_area*Connectivity.labelString: Connectivity",
    // Builder limits dialog
    "*limits.geometry: +240+450",
    "*limits*title: Job Limits",
    "*limits*work_area*cpu_limit.labelString: cpu limit",
    "*limits*work_area*rss_limit.labelString: rss limit",
    "*limits*work_area*core_limit.labelString: core limit",
    "*limits*work_area*file_limit.labelString: file limit",
    "*limits*work_area*stack_limit.labelString: stack limit",
    "*limits*work_area*data_limit.labelString: data limit",
    "*limits*work_area*as_limit.labelString: as limit",
    "*limits*work_area*nproc_limit.labelString: nproc limit",
    "*limits*work_area*memlock_limit.labelString: memlock limit",
    "*limits*work_area*locks_limit.labelString: locks limit",
    "*limits*work_area*nofile_limit.labelString: nofile limit",
    "*limits*work_area*job_cpu_limit.labelString: job cpu limit",
    "*limits*work_area*wall_clock_limit.labelString: wall clock limit",
    // Builder parallel (PVM) dialog
    "*pvm.geometry: +70+50",
    "*pvm*title: PVM",
    "*pvm*work_area*min_processors.labelString: Min # of Nodes",
    "*pvm*work_area*max_processors.labelString: Max # of Nodes",
    "*pvm*PVM_Usage.labelString: Adapter Usage",
    "*pvm*work_area*parallel_path.labelString: parallel path",
    "*pvm*PVM_Mode.labelString: PVM Mode",
    "*pvm*PVM_Shared.labelString: PVM Shared",
    "*pvm*PVM_Not_Shared.labelString: PVM Not Shared",
    "*pvm*PVM_IP.labelString: PVM IP",
    // Builder checkpoint dialog
    "*ckpt.geometry: +275+560",
    "*ckpt*title: Checkpoint Fields",
    "*ckpt*work_area*ckpt_dir.labelString: Ckpt Directory",
    "*ckpt*work_area*ckpt_exec_dir.labelString: Ckpt Execute Directory",
    "*ckpt*work_area*ckpt_time_limit.labelString: Ckpt Time Limits",
    "*ckpt*work_area*ckpt_file.labelString: ckpt file",
    // Builder script window
    "*script.geometry: 680x432+485+190",
    "*script*background: NavyBlue",
    "*script*work_area*background: SlateBlue",
    "*script*work_area*text_field*background: steelblue",
    "*script*work_area*text_field*foreground: black",
    "*script*work_area*text_w*background: lightsteelblue",
    "*script*work_area*text_w*foreground: black",
    "*script*work_area*foreground: white",
    "*script*action_area*background: SlateBlue",
    "*script*action_area*foreground: white",
    "*script*work_area*label.labelString: Job Script Contents",
    "*script*action_area*Get.labelString: Get",
    // Class selection box
    "*class_select*applyLabelString: Details",
    // Builder task-geometry dialog
    "*tgeometry*title: Custom Geometry: Enter Task IDs",
    "*tgeometry*work_area.height: 550",
    // Accounting report window
    "*reporter.geometry: 745x460+103+150",
    "*reporter*title: Accounting Report",
    "*reporter*background: SteelBlue",
    "*reporter*work_area*background: SkyBlue",
    "*reporter*work_area*XmText*background: lightsteelblue",
    "*reporter*work_area*XmText*foreground: black",
    "*reporter*action_area*background: SkyBlue",
    "*reporter*action_area*foreground: black",
    "*reporter*work_area*Start.labelString: Start Date - From",
    "*reporter*work_area*End.labelString: End Date - From",
    "*reporter*work_area*User.labelString: User ID",
    "*reporter*work_area*Host.labelString: Allocated Host",
    "*reporter*work_area*Type.labelString: Report Type",
    "*reporter*work_area*Input.labelString: Input data file",
    "*reporter*work_area*Output.labelString: Output to file ...",
    "*reporter*work_area*Format.labelString: Format",
    "*reporter*work_area*StartTo.labelString: Start To",
    "*reporter*work_area*EndTo.labelString: End To",
    "*reporter*work_area*Short.labelString: Short",
    "*reporter*work_area*Long.labelString: Long",
    "*reporter*work_area*Extended.labelString: Extended",
    "*reporter*work_area*Class.labelString: Class",
    "*reporter*work_area*CorVGroup.labelString: Cor V Group",
    "*reporter*work_area*UnixGroup.labelString: Unix Group",
    "*reporter*work_area*Jobid.labelString: Jobid",
    "*reporter*work_area*Section.labelString: Section",
    // Cluster input files dialog
    "*clinfile*title: Cluster Input Files",
    "*clinfile.geometry: +500+24",
    // Cluster output files dialog
    "*cloutfile*title: Cluster Output Files",
    "*cloutfile.geometry: +500+24",
    // Every action area
    "*action_area*Add_Row.labelString: Add a row",
    // Builder MCM options dialog
    "*mcmopts*title: MCM options",
    "*mcmopts*work_area*MCM_MEM.labelString: Memory Affinity",
    "*mcmopts*work_area*MCM_MEM_REQ.labelString: Required",
    "*mcmopts*work_area*MCM_MEM_PREF.labelString: Preferred",
    "*mcmopts*work_area*MCM_SNI.labelString: Adapter Affinity",
    "*mcmopts*work_area*MCM_SNI_REQ.labelString: Required",
    "*mcmopts*work_area*MCM_SNI_PREF.labelString: Preferred",
    "*mcmopts*work_area*MCM_ALLOC.labelString: Allocation",
    "*mcmopts*work_area*MCM_MEM_NONE.labelString: MCM MEM NONE",
    "*mcmopts*work_area*MCM_SNI_NONE.labelString: MCM SNI NONE",
    "*mcmopts*work_area*MCM_ACCUMULATE.labelString: MCM ACCUMULATE",
    "*mcmopts*work_area*MCM_DISTRIBUTE.labelString: MCM DISTRIBUTE",
    // Builder Vel Quon dialog
    "*vq*title: Vel Quon",
    "*vq*work_area*vq_select.labelString: Request by",
    "*vq*work_area*VQ_ByPartition.labelString: Existing Partition",
    "*vq*work_area*size.labelString: # of compute nodes",
    "*vq*work_area*shape.labelString: Shape (XxYxZ)",
    "*vq*work_area*partition.labelString: Partition Name",
    "*vq*work_area*connection.labelString: Connection type",
    "*vq*work_area*rotate.labelString: Rotate dimensions",
    "*vq*work_area*rotate*True.labelString: Yes",
    "*vq*work_area*rotate*False.labelString: No",
    "*vq*work_area*CO.labelString: Co-processor mode",
    "*vq*work_area*VN.labelString: Virtual mode",
    "*vq*work_area*VQ_BySize.labelString: VQ By Size",
    "*vq*work_area*VQ_ByShape.labelString: VQ By Shape",
    "*vq*work_area*Prefer_Torus.labelString: Prefer Torus",
    "*vq*work_area*node_mode.labelString: node mode",
    "*vq*work_area*VQmemory.labelString: V Qmemory",
    "*vq*work_area*VQrequirement.labelString: V Qrequirement",
    nullptr,
};
