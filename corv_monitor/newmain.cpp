// Start-up of the front end: catalogs, -v, the child-exit handler, the X
// Toolkit with the application class and the option table, the
// resources, the command layer, the main window, logging and timers, the
// Java search, the first fill of both lists and the X main loop.
#include <Xm/Xm.h>
#include <libgen.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

// Holds the front end's process-wide state and takes the program from its arguments to the X main
// loop. The order inside startup matters: the catalogs open before any message is printed, the
// converters are registered before the resources are read, and cmd_init runs before the cluster
// name is checked against config_info. The lookup tables turn option words into the numeric sort
// and filter codes that the refresh and sort code works with. Strings handed to putenv or kept
// through global pointers live in static storage, because they are used after the block that makes
// them has ended.
XcorvBuild xcorv_build = XCORV_FULL;
// Points at this literal until startup aims it at a static string holding the base name of
// argv[0].
const char *MyName = "xcorv";
// The arguments as typed, each followed by a blank and cut at 255 characters. startup fills it
// before the toolkit takes its own options out of argv.
char launch_args[256] = "";
Widget toplevel = nullptr;
XtAppContext AppContext = nullptr;
// Empty when the user id has no password entry. It also serves as the default of the
// job_select_name resource, so it must be filled before the resources are read.
char MyUserName[64] = "";
std::string Startup_Dir;
Pixmap icon_pixmap = 0;
// Either empty or " -X cluster " with a blank at both ends, ready to be put inside a command line.
char X_option[256] = "";
Widget main_window = nullptr;
// Empty when no Java was found, a full path when one of the known directories has it, or plain
// "java" when only PATH leads to it.
char java_loc[4096] = "";

const char *xcorv_build_name() { return xcorv_build == XCORV_SO ? "xcorv_so" : "xcorv"; }

namespace {

// One table serves job and machine sorts alike. The code is stored with the word because position
// does not give it: "state" is the last of the twenty entries yet has code 8, the same as
// "startd".
const struct {
    const char *text;
    int code;
} kSortCodes[] = {
    {"name", 0},     {"time", 1},    {"usage", 2},  {"class", 3},     {"machine", 4},
    {"priority", 5}, {"running", 6}, {"active", 7}, {"startd", 8},    {"ldavg", 9},
    {"idle", 10},    {"arch", 11},   {"opsys", 12}, {"runmach", 13},  {"queued", 14},
    {"schedd", 15},  {"nosort", 16}, {"group", 17}, {"dispatch", 18}, {"state", 8},
};

// Code 6 has no word here: it is the selection by job identifier, which needs a value that the
// filter word cannot carry.
const struct {
    const char *text;
    int code;
} kFilterCodes[] = {
    {"running_by_user", 0}, {"idle_by_user", 1},      {"all_by_user", 2},    {"running_by_host", 3},
    {"idle_by_host", 4},    {"all_by_host", 5},       {"all_running", 7},    {"all_idle", 8},
    {"all_jobs", 9},        {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12},
};

// The icon: a framed picture, 55 wide and 75 high.
const int kIconWidth = 55, kIconHeight = 75;
// Builds the picture in the X bitmap layout, where each row is padded to whole bytes and the
// lowest bit is the leftmost pixel. A width of 55 gives (55 + 7) / 8 = 7 bytes a row, so 75 rows
// take 525 bytes.
std::vector<unsigned char> icon_bits() {
    const int row = (kIconWidth + 7) / 8;
    std::vector<unsigned char> bits(size_t(row * kIconHeight), 0);
    for (int y = 0; y < kIconHeight; ++y)
        for (int x = 0; x < kIconWidth; ++x) {
            // The frame is two pixels thick: columns 0, 1, 53 and 54, and rows 0, 1, 73 and 74.
            bool frame = x < 2 || y < 2 || x >= kIconWidth - 2 || y >= kIconHeight - 2;
            // Bars two rows high repeat every 12 rows, at 6 and 7, then 18 and 19, and so on, over
            // columns 9 to 46.
            bool bar = (y % 12 == 6 || y % 12 == 7) && x > 8 && x < kIconWidth - 8;
            // Pixel (10, 6) lies in a bar: it goes to byte 6 * 7 + 10 / 8 = 43 and sets bit 10 % 8
            // = 2, the value 4.
            if (frame || bar) bits[size_t(y * row + x / 8)] |= static_cast<unsigned char>(1 << (x % 8));
        }
    return bits;
}

// Gives reallyquit the signature of a toolkit callback; the arguments are not used.
void close_main(Widget, XtPointer, XtPointer) { reallyquit(); }

// A null or empty path counts as absent, so settings that were not configured can be passed
// straight in. The mode also asks for the right to read or run the file, not just for its
// presence.
int file_exists(const char *path, int mode) { return path && *path && access(path, mode) == 0; }

}  // namespace

// The match is exact, including case. A null or unknown word returns 0, which is also the code of
// "name", so a caller must look at valid to tell the two apart.
int xcorv_sort_code(const char *text, int *valid) {
    *valid = 1;
    for (const auto &e : kSortCodes)
        if (text && strcmp(text, e.text) == 0) return e.code;
    *valid = 0;
    return 0;
}

// Works like xcorv_sort_code, but falls back to 9, the code of "all_jobs"; again only valid shows
// whether the word was known.
int xcorv_filter_code(const char *text, int *valid) {
    *valid = 1;
    for (const auto &e : kFilterCodes)
        if (text && strcmp(text, e.text) == 0) return e.code;
    *valid = 0;
    return 9;
}

// Called by the toolkit when a resource of type Sort_type is given as a string. A bad word is
// reported, but the conversion still delivers the default, so the program starts anyway.
void main_cvt_str_to_sort(XrmValue *, Cardinal *, XrmValue *from, XrmValue *to) {
    // Static because the toolkit reads the result through to->addr after this function has
    // returned; the next conversion overwrites it.
    static int value;
    int valid = 1;
    const char *text = static_cast<const char *>(static_cast<void *>(from->addr));
    value = xcorv_sort_code(text, &valid);
    if (!valid)
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 2, "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n"),
            MyName, text ? text : "");
    to->size = sizeof value;
    to->addr = reinterpret_cast<XPointer>(&value);
}

// The counterpart of main_cvt_str_to_sort for Filter_type, with its own static result, so the two
// conversions do not disturb each other.
void main_cvt_str_to_filter(XrmValue *, Cardinal *, XrmValue *from, XrmValue *to) {
    static int value;
    int valid = 1;
    const char *text = static_cast<const char *>(static_cast<void *>(from->addr));
    value = xcorv_filter_code(text, &valid);
    if (!valid)
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 3, "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n"),
            MyName, text ? text : "");
    to->size = sizeof value;
    to->addr = reinterpret_cast<XPointer>(&value);
}

// Does not return: the process ends with status 1. startup calls it once the toolkit has removed
// the options it knows.
void usage() {
    xcorv_dprintf(
        D_ALWAYS | D_NOHEADER | D_NLS, catd,
        CV_CAT(
            33, 1,
            "\nUsage: xcorv [options]\n\n \t        Where [options] are any standard X options plus\n \t     "
            "   "
            "-prompt\n \t        -job_sort              job-sort-parm\n \t        -job_sort_2nd          "
            "job-sort-parm\n \t        -job_filter            job-filter-parm\n \t        -job_refresh       "
            "    "
            "job-refresh-interval-in-seconds\n \t        -job_select_machine    machine-id-for job-display\n "
            "\t   "
            "     -job_select_name       user-id-for-job-display\n \t        -job_select_group      "
            "group-id-for-job-display\n \t        -machine_sort          machine-sort-parm\n \t        "
            "-machine_sort_2nd      machine-sort-parm\n \t        -machine_refresh       "
            "machine-refresh-interval-in-seconds\n \t        -logging\n \t        -messageWindowMax      max "
            "chars in message window\n \t        -logfile               fileid \n \t        -snapfile        "
            "      "
            "fileid\n \t        -skelfile              fileid\n \t        -X or -Xcluster        "
            "cluster-name\n "
            "\t        \n \t        -editCommand         command to use for editor\n \t        -shellCommand "
            "    "
            "   command to use for shell\n \t        \n \t        Valid job-sort-parms: any one of\n \t      "
            "  "
            "\tmachine name time state priority class group runmach dispatch nosort\n \t        Valid "
            "job-filter-parms: any one of\n \t        \trunning_by_user idle_by_user all_by_user \n \t       "
            " "
            "\trunning_by_host idle_by_host all_by_host \n \t        \trunning_by_group idle_by_group "
            "all_by_group\n \t        \tall_running all_idle all_jobs\n \t        For job-filter-parms, idle "
            "indicates not in running state. \n\t        \n \t        Valid machine-sort-parms: any one of\n "
            "\t  "
            "      \tname schedd queued active startd running ldavg idle arch opsys nosort\n \t        \n"));
    fflush(stdout);
    exit(1);
}

void reallyquit() { exit(0); }

// Replaces the toolkit's default handler, which prints warnings to stderr; with this empty one
// they are dropped.
void xcorv_XtWarningHandler(String) {}

// The first directory that holds a "java" entry wins, so the order of dirs is the order of
// preference. Only existence is tested. With nothing found, a nonzero which_ok gives the bare
// name, to be looked up through PATH, and zero gives an empty string.
std::string xcorv_find_java(const std::vector<std::string> &dirs, int which_ok) {
    for (const std::string &d : dirs) {
        std::string p = d + "/java";
        if (access(p.c_str(), F_OK) == 0) return p;
    }
    return which_ok ? "java" : "";
}

// Filled on the first call and kept from then on, so config_info and app_data must be complete
// before anyone calls it; later changes to them do not show up here.
MenuContext &xcorv_menu_context() {
    static MenuContext c;
    static bool filled = false;
    if (!filled) {
        filled = true;
        c.scheduler_type = config_info.scheduler_type ? config_info.scheduler_type : "CV_DEFAULT";
        c.multicluster = config_info.local_cluster != nullptr;
        // The reservations program only has to be readable, while the task guide must be
        // executable.
        c.java = file_exists(config_info.reservations_program, R_OK);
        c.task_guide = file_exists(config_info.task_guide_program, X_OK);
        c.resource_use = config_info.resource_use;
        c.xcluster = app_data.XCluster != nullptr;
        c.velquon = config_info.velquon_enabled != 0;
    }
    return c;
}

// Returns only when the main loop ends. With -v, with arguments the toolkit leaves over, or with
// an unknown cluster name, the process exits from inside.
int startup(int argc, char **argv) {
    // 1. Name, locale of the messages, catalogs.
    DebugFP = stderr;
    // basename may return a pointer into argv[0] or into storage it reuses, so the name is copied;
    // static keeps MyName valid for the whole run.
    static std::string name = basename(argv[0]);
    MyName = name.c_str();
    dprintf_set_command(MyName);
    // putenv keeps the pointer rather than a copy, which a literal allows. Child processes inherit
    // the setting, and the setlocale call further down reads it too.
    putenv(const_cast<char *>("LANG=C"));
    catd = nls_init("corv.cat", MyName, 0);
    catdc = nls_init("/usr/share/locale/C/LC_MESSAGES/corv.cat", MyName, 0);
    // DebugFP is stderr only while the catalogs are opened; from here on it is stdout, the stream
    // that -v and usage flush before they exit.
    DebugFP = stdout;

    // 2. -v before anything else.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-v", 2) == 0) {
            // Only the first two characters are compared, so "-version" lands here as well. No
            // display is needed, since the toolkit has not been started yet.
            xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, catd,
                          CV_CAT(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"), MyName, CV_RELEASE_TEXT,
                          CV_BUILD_LEVEL_TEXT, __DATE__, CV_SYSTEM_TEXT, int(CV_PROTOCOL_VERSION));
            fflush(stdout);
            exit(0);
        }

    // 3. Children: the handler only notes the signal (the main loop reaps).
    struct sigaction sa;
    // The present action is read first, so that the flags and mask bits not touched below carry
    // over.
    if (sigaction(SIGCHLD, nullptr, &sa) != 0)
        xcorv_dprintf(D_FULLDEBUG, "%s: sigaction() failed when getting current status for SIGCHLD\n",
                      "startup");
    sigaddset(&sa.sa_mask, SIGCHLD);
    // Without this flag cleared, the handler could be dropped after the first child and later
    // exits would go unnoticed.
    sa.sa_flags &= ~SA_RESETHAND;
    // Lets system calls that a child's exit interrupts start again instead of failing with EINTR.
    sa.sa_flags |= SA_RESTART;
    // The handler is set through sa_handler, the one-argument form, so the flag that selects the
    // other form must be off.
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = sigChldHandler;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        xcorv_dprintf(D_FULLDEBUG, "%s: sigaction() failed when setting handler for SIGCHLD\n", "startup");

    // 4, 5.
    setlocale(LC_ALL, "");
    launch_args[0] = 0;
    for (int i = 1; i < argc; ++i) {
        size_t used = strlen(launch_args);
        // The size left is at least 1, as the text is at most 255 characters long. The arguments
        // "-X" and "east" give "-X east "; once the buffer is full, further ones are cut away.
        snprintf(launch_args + used, sizeof launch_args - used, "%s ", argv[i]);
    }

    // 6, 7. The X Toolkit.
    std::vector<char *> fallbacks;
    for (const char **f = xcorv_fallbacks; *f; ++f) fallbacks.push_back(const_cast<char *>(*f));
    // The toolkit finds the end of the list by this null entry.
    fallbacks.push_back(nullptr);
    // The class name depends on the build and decides which application defaults apply. The call
    // takes the options it recognizes out of argv and lowers argc to match.
    toplevel = XtAppInitialize(&AppContext, xcorv_build == XCORV_SO ? "Xcorv_so" : "Xcorv", xcorv_options,
                               Cardinal(xcorv_option_count()), &argc, argv, fallbacks.data(), nullptr, 0);
    // Only the program name should be left, so a count above 1 means an argument that no option
    // table knows.
    if (argc > 1) usage();

    // 8, 9.
    XtAppSetWarningHandler(AppContext, xcorv_XtWarningHandler);
    tkSetCloseCallback(toplevel, close_main);
    // Both converters must be in place before XtGetApplicationResources runs, which needs them to
    // turn option words into codes.
    XtAppAddConverter(AppContext, XtRString, "Sort_type", main_cvt_str_to_sort, nullptr, 0);
    XtAppAddConverter(AppContext, XtRString, "Filter_type", main_cvt_str_to_filter, nullptr, 0);
    // Needs AppContext, so it cannot be done together with the sigaction calls above.
    xcorv_install_sigchld(AppContext);

    // 10. The user and the directory started from.
    struct passwd *pw = getpwuid(getuid());
    snprintf(MyUserName, sizeof MyUserName, "%s", pw ? pw->pw_name : "");
    char cwd[4096];
    Startup_Dir = getcwd(cwd, sizeof cwd) ? cwd : ".";

    // 11. The icon.
    static std::vector<unsigned char> bits = icon_bits();
    Display *d = XtDisplay(toplevel);
    icon_pixmap = XCreateBitmapFromData(d, RootWindowOfScreen(XtScreen(toplevel)),
                                        reinterpret_cast<const char *>(bits.data()), kIconWidth, kIconHeight);
    XtVaSetValues(toplevel, XmNiconPixmap, icon_pixmap, nullptr);

    // 12. The resources; the user's name is the default job selection.
    int count = 0;
    XtResource *resources = xcorv_resources(&count);
    for (int i = 0; i < count; ++i)
        if (strcmp(resources[i].resource_name, "job_select_name") == 0) {
            // For a string type the default address is the text itself. This default counts only
            // when neither an option nor a resource file names a user.
            resources[i].default_type = const_cast<char *>(XtRString);
            resources[i].default_addr = MyUserName;
        }
    XtGetApplicationResources(toplevel, &app_data, resources, Cardinal(count), nullptr, 0);

    // 13. The command layer reads the configuration.
    cmd_init(app_data);

    // 14. The cluster this front end addresses.
    if (app_data.XCluster) {
        // The comparison ignores case, and the list of names comes from cmd_init, which therefore
        // has to run first.
        bool found = false;
        for (int i = 0; i < config_info.cluster_count; ++i)
            if (strcasecmp(config_info.cluster_names[i], app_data.XCluster) == 0) found = true;
        if (!found) {
            xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, catd,
                          CV_CAT(33, 322, "2539-112 %1$s is not a valid cluster name.\n"), app_data.XCluster);
            exit(1);
        }
        // putenv stores the pointer itself, so the text has to outlive this block and stay
        // unchanged.
        static std::string env;
        env = std::string("CV_CLUSTER_LIST=") + app_data.XCluster;
        putenv(const_cast<char *>(env.c_str()));
        snprintf(X_option, sizeof X_option, " -X %s ", cmd_quote(app_data.XCluster).c_str());
    } else {
        // Sets an empty value, which replaces one inherited from the shell that started the front
        // end.
        putenv(const_cast<char *>("CV_CLUSTER_LIST="));
        X_option[0] = 0;
    }

    // 15-17. The main window, logging, timers.
    xcorv_select_menus();
    tkBuildMainWindow("main_window", toplevel);
    XtRealizeWidget(toplevel);
    Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
    Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);

    // 18. The Java runtime.
    static const std::vector<std::string> java_dirs = {
        "/usr/java14/jre/bin",    "/usr/java14_64/jre/bin", "/usr/java131/jre/bin",
        "/usr/java13_64/jre/bin", "/usr/java130/jre/bin",   "/usr/lib/jvm/default-java/bin",
        "/usr/lib/jvm/java/bin",  "/opt/java/bin",          "/usr/lib/java/jre/bin",
    };
    // Passing 0 makes a miss come back empty, so that PATH is tried only after all the known
    // directories.
    std::string java = xcorv_find_java(java_dirs, 0);
    if (java.empty() && system("/usr/bin/which java >/dev/null 2>&1") == 0) java = "java";
    snprintf(java_loc, sizeof java_loc, "%s", java.c_str());

    // 19. Both lists once.
    JobRefresh(nullptr, nullptr, nullptr);
    // The first call of each refresh also settles the starting filter, so both belong after the
    // resources and the configuration are read.
    HostRefresh(nullptr, nullptr, nullptr);

    // 20. Copies for the other clusters of the set.
    if (config_info.local_cluster && !app_data.XCluster) tkLaunchDialog(toplevel);

    // Does nothing unless the environment asks for the probe.
    xcorv_probe_start(AppContext, toplevel);
    // 21.
    XtAppMainLoop(AppContext);
    return 0;
}
