// cvstatus's flow (see StatusFlow.h).
#include "commands/lib/cvstatus/StatusFlow.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/DisplayRecord.h"
#include "commands/lib/cvstatus/StatusAdapters.h"
#include "commands/lib/cvstatus/StatusClusterInfo.h"
#include "commands/lib/cvstatus/StatusLong.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "commands/lib/cvstatus/StatusResources.h"
#include "commands/lib/cvstatus/StatusSummary.h"
#include "commands/lib/cvstatus/StatusVelQuon.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvQueryVelQuon.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/Machine.h"
#include "cvapi/process/NetProcess.h"

using namespace cvstatus;

namespace {

// Listing modes, set by the last listing option.
enum {
    // Also the mode while only -C, -b, -B or -P is given: those are steered by `given` and
    // `vq_flags`, not by a mode.
    MODE_STANDARD = 0,
    MODE_LONG = 1,
    MODE_F = 2,
    MODE_R = 3,
    MODE_ADAPTERS = 4,
    MODE_RESOURCES = 5,
    MODE_MCMS = 6,
    MODE_FLOATING = 7
};

// The command name is the only argument passed, so the text may refer to %1$s and nothing else.
// Messages with more values call dprintfx directly.
void say(int set, int number, const char *text) { dprintfx(CMD_MSG, set, number, text, cmdName); }

// Which earlier options refuse each listing option, and the list 2512-039
// prints for it.
struct Conflict {
    char letter;
    // Each character is an option letter, used as an index into Options::given.
    const char *earlier;
    const char *list;
};
// A row looks only at options that came before its letter, so a pair is refused in both orders
// only when each row names the other. -l and -b do not name each other, which makes the long Vel
// Quon listing possible. A row does not name its own letter, so repeating an option is accepted.
const Conflict kConflicts[] = {
    {'l', "frRFMCBP", "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'a', "lfrRFMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l, -r"},
    {'f', "FrlaRMCbBP", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "FflRMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
    {'R', "frlaFMCbBP", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "frlaFCbBP", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "frlaRMCbBP", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'C', "FflRMbBP", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "RFMaCBPfrh", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "RFMaCbPfrhl", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "RFMaCbBfrhl", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

// Filled by read_options from left to right. The three name arrays are owned here and are released
// with FreeNames at the end of cvstatus_main.
struct Options {
    int mode = MODE_STANDARD;
    // Indexed by the option's character code; operands are recorded under '@'.
    bool given[128] = {};
    char **hosts = nullptr;        // completed by the configuration
    char **typed_hosts = nullptr;  // as typed
    bool host_option = false;      // -h was given
    // The names from -X; while it is empty, the main loop makes one pass for the local cluster.
    SimpleVector<string> clusters{0, 5};
    // The size must match the limit of 32 that read_categories hands to GetUserFormatList.
    int codes[32] = {};
    int ncodes = 0;
    char **vq_names = nullptr;
    // 1 for -b, 0x4000 for -B, 0x8000 for -P, and 0 when none of them was read.
    int vq_flags = 0;
};

// Must run before the option's own effect is stored. For "-l -f", the row of 'f' contains 'l' and
// given['l'] is already true, so flagIncompatibility is called with 'f' and that row's list.
void check_conflicts(const Options &o, char letter) {
    for (const Conflict &c : kConflicts) {
        if (c.letter != letter) continue;
        for (const char *p = c.earlier; *p; ++p)
            if (o.given[static_cast<unsigned char>(*p)]) flagIncompatibility(letter, c.list);
    }
}

// Replaces whatever was read before: a later -h takes the place of an earlier one and also of
// hosts given as operands. Null words leave both lists null.
void read_hosts(Options &o, char **words) {
    FreeNames(o.hosts);
    FreeNames(o.typed_hosts);
    o.hosts = o.typed_hosts = nullptr;
    if (!words) return;
    char **cur = words;
    o.hosts = GetHosts(&cur, 1);
    // GetHosts is handed the address of the cursor, so the cursor is set back to the start before
    // the second reading.
    cur = words;
    o.typed_hosts = GetHosts(&cur, 0);
}

void read_categories(Options &o, CvGetOpt &opt) {
    char **l = TakeList(opt);
    char **cur = l;
    int count = 0;
    // A missing list skips the call and leaves `count` at 0, so it ends in the same message as a
    // list without a valid category.
    const int rc = l ? GetUserFormatList(kStatusCategories, &cur, o.codes, &count, 32) : 0;
    CvGetOpt::freelist(l);
    if (rc == -1) usage(1);
    if (count < 1) {
        say(15, 88,
            "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n");
        usage(1);
    }
    // A repeated -f or -r writes its codes from the start of the array again, so the last list
    // counts.
    o.ncodes = count;
}

// Like the hosts, a later list replaces an earlier one. The letter only selects the wording of the
// message for a missing list.
void read_vq_names(Options &o, CvGetOpt &opt, char letter) {
    char **l = TakeList(opt);
    FreeNames(o.vq_names);
    o.vq_names = nullptr;
    if (l) {
        char **cur = l;
        o.vq_names = GetStrings(&cur);
    }
    CvGetOpt::freelist(l);
    if (!o.vq_names || !o.vq_names[0]) {
        if (letter == 'B')
            dprintfx(CMD_MSG, 43, 3,
                     "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                     cmdName, "base partition list", "A base partition list", "-B");
        else
            dprintfx(CMD_MSG, 43, 3,
                     "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                     cmdName, "partition list", "A partition list", "-P");
        usage(1);
    }
}

// Handles the options in the order typed, which both the conflict table and the rule that the last
// listing option sets the mode depend on.
void read_options(int argc, char **argv, Options &o) {
    CvGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    if (opt.check_valid_optlist() != 0) usage(1);
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'l':
                check_conflicts(o, 'l');
                o.mode = MODE_LONG;
                break;
            case 'a':
                check_conflicts(o, 'a');
                o.mode = MODE_ADAPTERS;
                break;
            case 'f':
                check_conflicts(o, 'f');
                o.mode = MODE_F;
                read_categories(o, opt);
                break;
            case 'r':
                check_conflicts(o, 'r');
                o.mode = MODE_R;
                read_categories(o, opt);
                break;
            case 'R':
                check_conflicts(o, 'R');
                o.mode = MODE_RESOURCES;
                break;
            case 'M':
                check_conflicts(o, 'M');
                o.mode = MODE_MCMS;
                break;
            case 'F':
                check_conflicts(o, 'F');
                o.mode = MODE_FLOATING;
                break;
            // No mode is set; the main loop tests given['C'] before it asks the central manager
            // anything.
            case 'C':
                check_conflicts(o, 'C');
                break;
            case 'b':
                check_conflicts(o, 'b');
                o.vq_flags = 1;
                break;
            case 'B':
                check_conflicts(o, 'B');
                o.vq_flags = 0x4000;
                read_vq_names(o, opt, 'B');
                break;
            case 'P':
                check_conflicts(o, 'P');
                o.vq_flags = 0x8000;
                read_vq_names(o, opt, 'P');
                break;
            case 'h': {
                check_conflicts(o, 'h');
                char **l = TakeList(opt);
                read_hosts(o, l);
                CvGetOpt::freelist(l);
                o.host_option = true;
                break;
            }
            case '@': {
                // Operands name hosts; once -h was given they are ignored, and a
                // second list of them is refused.
                if (o.host_option) break;
                // `hosts` is non-null here only if an earlier list of operands filled it, as the
                // line above has ruled out -h.
                if (o.hosts) usage(1);
                char **l = TakeList(opt);
                read_hosts(o, l);
                CvGetOpt::freelist(l);
                break;
            }
            case 'X': {
                char **l = TakeList(opt);
                char **cur = l;
                CvCluster *local = CvConfigTree::cluster();
                if (l) GetClusters(&cur, local, o.clusters);
                CvGetOpt::freelist(l);
                // Without a multi-cluster setup -X has nothing to select. The command ends here
                // with 0, so this does not count as an error.
                if (!local || !local->multicluster()) {
                    say(15, 137, "%1$s: No multicluster environment found.\n");
                    finish(0);
                }
                break;
            }
            case 'D':
                flags.Cmd_Debug = 1;
                break;
            case 'W':
                flags.W_option = 1;
                break;
            default:
                usage(1);
        }
        // Set after the option's case, so that check_conflicts sees only earlier options. The
        // range test keeps the index inside the array.
        if (c > 0 && c < 128) o.given[c] = true;
    }
}

// Prints the detailed error first, when there is one, and then a general line. For the local
// cluster that line names the host in summary.activeCM, so the summary must be filled before this
// is called; for another cluster it names only the cluster.
void receive_error(CvError *why, bool local_cluster, const string &cluster_name) {
    if (why) cv_error(why, 1);
    if (local_cluster)
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 cmdName, "Corv_negotiator", summary.activeCM.chars());
    else
        dprintfx(
            CMD_MSG, 15, 154,
            "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
            cmdName, "Corv_negotiator", cluster_name.chars());
}

// The name is passed twice because the text uses it both as the message prefix and as the command
// refused.
void not_authorized() {
    dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", cmdName,
             cmdName);
}

// The local cluster is marked by an empty value, not by removing the variable; ProcessClusterInfo
// reads it that way. A null value is stored as "" too.
void set_cluster_env(const char *value) { setenv("CV_CLUSTER_LIST", value ? value : "", 1); }

}  // namespace

// Deals with the help and version options, builds the queries, checks the configuration, reads the
// options and then makes one pass per cluster. A pass first fetches the cluster's record from the
// central manager and then, for the listings that need them, its machines. Failures in a pass are
// noted with set_rc, so one failing cluster need not keep the next from being listed.
int cvstatus_main(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvstatus"));
    frame.start(argc, argv, [] { usage(0); });

    // A separate first pass, so that help and version work before any configuration is needed.
    // Other options are left to read_options.
    CvGetOpt first(argc, argv, "?Hv");
    for (int c; (c = first.next()) != -1;) {
        // Only a '?' with no option letter recorded asks for the usage text; any other '?' is
        // passed over here.
        if (c == '?' && first.optopt() == 0) usage(0);
        if (c == 'H') extended_usage();
        if (c == 'v') {
            frame.useOut();
            print_version();
            finish(0);
        }
    }

    // The Vel Quon query is chosen by the first word that begins -b, -B or
    // -P.
    bool vq = false;
    // The raw words are scanned because the query object is built below, before read_options has
    // run.
    for (int i = 1; i < argc && !vq; ++i)
        vq = argv[i][0] == '-' && (argv[i][1] == 'b' || argv[i][1] == 'B' || argv[i][1] == 'P');

    // While the query objects are built, messages go to the frame's error printer, if it has one.
    // Both ways out, the handler and the normal path, switch back with useOut.
    if (frame.err()) Printer::setDefPrinter(frame.err());
    CvQueryMachines *machines = nullptr;
    CvQueryVelQuon *vq_query = nullptr;
    try {
        machines = new CvQueryMachines();
        if (vq) vq_query = new CvQueryVelQuon();
    } catch (CvError *e) {
        frame.useOut();
        e->explain(1);
        finish(1);
    }
    frame.useOut();
    if (!machines) InternalErrors();

    ApiProcess *process = ApiProcess::theApiProcess;
    CvCluster *local = CvConfigTree::cluster();
    // `local` is used without further tests from here on, so a missing configuration has to end
    // the command now.
    if (!process || !process->theConfig() || !local) {
        say(1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n");
        finish(1);
    }
    // The first configured central manager is only the starting value; the cluster record fetched
    // in each pass may replace both names.
    summary.CentralManager = local->central_managers().empty() ? string() : local->central_managers()[0];
    summary.activeCM = summary.CentralManager;
    if (summary.CentralManager.empty()) {
        say(15, 86,
            "%1$s: 2512-294 The central manager is not defined in the Corvane administration file.\n");
        finish(1);
    }
    init_params();

    Options o;
    read_options(argc, argv, o);
    char **hosts = o.hosts;
    // With -X the names are passed on as typed, because the completed ones follow this cluster's
    // configuration and the hosts may belong to another cluster.
    if (o.clusters.size() > 0) hosts = o.typed_hosts;
    const bool have_hosts = hosts && hosts[0];

    // Both names stay empty without a multi-cluster setup.
    string local_name, cluster_name;
    if (local->multicluster()) local_name = cluster_name = local->name();

    // The totals cover all machines, so they are made only for the standard and -f listings and
    // only when no host was named.
    const bool summary_wanted = (o.mode == MODE_STANDARD || o.mode == MODE_F) && !have_hosts;
    MACH_STATUS_SUMMARY **entries = nullptr;
    // This record and the adapter record below start zeroed and are reused for each machine and
    // cluster; CreateAdapterStatusLong frees the old texts first, which works only if they begin
    // as null.
    MACH_STATUS_LONG long_record = {};
    ADAPTER_STATUS_LONG adapter_record = {};
    Vector<string> not_listed(0, 5);
    // Kept outside the loop because many paths leave a pass with `continue`: the query is released
    // at the next pass or after the loop.
    void *clusters_query = nullptr;
    bool requested = false;
    int index = 0;
    bool more = true;
    while (more) {
        // Clears the name left by the previous pass before a new one may be set.
        set_cluster_env("");
        summary.cluster_is_remote = 0;
        if (o.clusters.size() > 0) {
            cluster_name = o.clusters[index++];
            set_cluster_env(cluster_name.chars());
            // Set for any cluster named with -X, even if it is the local one.
            summary.cluster_is_remote = 1;
            // Decided before any `continue`, so leaving a pass early still moves on correctly.
            // With clusters a and b, `index` is 1 after a, which leaves one more pass, and 2 after
            // b, which ends the loop.
            more = index < o.clusters.size();
        } else {
            more = false;
        }
        if (o.given['X'])
            dprintfx(CMD_MSG, 1, 140,
                     "=================== Cluster %1$s ====================================\n\n",
                     cluster_name.chars());
        // The counts and the list of machines not listed belong to one cluster and would otherwise
        // add up from pass to pass.
        ResetArchOpsysSummary();
        not_listed.clear();
        // Comes before the central manager query because this listing is answered by the job queue
        // daemons; the variable set above tells it which cluster to ask.
        if (o.given['C']) {
            ProcessClusterInfo(hosts);
            continue;
        }

        // Frees the previous cluster's machines and its cluster record. The record is still needed
        // by the summary at the end of a pass, so it cannot be freed earlier.
        machines->freeObjs();
        if (clusters_query) {
            cv_free_objs(clusters_query);
            cv_deallocate(clusters_query);
        }
        clusters_query = cv_query(CV_QUERY_CLUSTERS);
        if (!clusters_query) InternalErrors();
        if (cv_set_request(clusters_query, CvQuery::QUERY_ALL, nullptr, 0) != 0) InternalErrors();
        int count = 0, err = 0;
        CvClusterRecord *cluster =
            static_cast<CvClusterRecord *>(cv_get_objs(clusters_query, CV_DAEMON_CM, nullptr, &count, &err));
        // Only decides how receive_error words its message; without -X the cluster is the local
        // one.
        const bool local_cluster = !o.given['X'] || cluster_name == local_name;
        if (!cluster) {
            if (err == CvQuery::NOT_AUTHORIZED)
                not_authorized();
            else
                receive_error(cv_query_error(clusters_query), local_cluster, cluster_name);
            set_rc(1);
            continue;
        }
        // One query is expected to bring exactly one record. Any other count ends the loop, so
        // further clusters are not asked, unlike the failures that `continue`.
        if (count != 1) {
            say(15, 109,
                "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                "manager.\n");
            set_rc(1);
            break;
        }
        // An interval of zero or less counts as switched off.
        summary.negotiatorIntervalDisabled = cluster->negotiator_interval <= 0;
        // The record's serving manager takes precedence. If it names none, the host that
        // CmCurrentHost reports is used, and if that is empty too, summary.activeCM keeps its
        // value.
        if (!cluster->serving_cm.empty()) {
            if (cluster->central_managers.size() > 0) summary.CentralManager = cluster->central_managers[0];
            summary.activeCM = cluster->serving_cm;
        } else {
            const string addressed = CmCurrentHost(nullptr);
            if (!addressed.empty()) summary.activeCM = addressed;
        }

        // This listing is made from the cluster record alone, so no machines are requested and a
        // host list would have no meaning.
        if (o.mode == MODE_FLOATING) {
            if (have_hosts) {
                say(15, 108,
                    "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n");
                usage(1);
            }
            ProcessClusterResourceInfo(cluster);
            continue;
        }
        // Missing or inactive support prints its message but does not change the exit code.
        if (o.vq_flags || vq) {
            if (!cluster->vq_support) {
                say(15, 155, "%1$s: 2512-305 Support for Vel Quon is not enabled.\n");
            } else if (!cluster->vq_active) {
                say(15, 156, "%1$s: 2512-306 The Vel Quon system is not active.\n");
            } else {
                init_default_disp_recs();
                // Without a flag from the options the plain -b form, 1, is used. The long form
                // comes from combining -l with -b.
                ProcessVelQuonResourceInfo(vq_query, o.vq_names, o.vq_flags ? o.vq_flags : 1,
                                           o.mode == MODE_LONG);
            }
            continue;
        }

        // The list differs between clusters, so it is rebuilt in each pass; the first delete meets
        // the initial value or one left behind.
        delete schedule_by_resources_list;
        schedule_by_resources_list = new Vector<string>(0, 5);
        // The entries are made from the cluster record before the machines arrive, and each
        // machine is then counted into them below.
        if (summary_wanted) {
            FreeMachStatusSummary(entries);
            entries = CreateMachStatusSummary(cluster);
        }
        // Depends only on the mode, so it has the same value in each pass and the request can be
        // set once.
        int filter = 1;
        if (o.mode == MODE_LONG || o.mode == MODE_ADAPTERS || o.mode == MODE_RESOURCES) {
            GetScheduleByResourcesList(cluster);
            filter = 0;
        }
        // Every cluster is asked the same: the request is set once.
        if (!requested) {
            const int set = have_hosts ? machines->setRequest(CvQuery::QUERY_HOST, hosts, filter, 0)
                                       : machines->setRequest(CvQuery::QUERY_ALL, nullptr, filter, 0);
            if (set < 0) {
                if (flags.Cmd_Debug)
                    dprintfx(CMD_PLAIN, "CvQueryMachines::setRequest() failed. error code = %d\n", set);
                InternalErrors();
            }
            requested = true;
        }
        int n = 0;
        err = 0;
        CvMachine *m = machines->getObjs(CV_DAEMON_CM, nullptr, &n, &err);
        // A null answer is not always a failure: with no error, or with NOTHING_TO_REPORT, control
        // goes on to the "no machine status" message and the exit code stays as it is.
        if (!m) {
            if (err == CvQuery::NOT_AUTHORIZED) {
                not_authorized();
                set_rc(1);
                continue;
            }
            if (err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
                receive_error(machines->lastError(), true, cluster_name);
                set_rc(1);
                continue;
            }
        }
        if (!m || n == 0) {
            say(15, 5, "%1$s: There is currently no machine status to report.\n");
            continue;
        }
        // The long and adapter listings print each machine in the order of
        // the answer.
        if (o.mode == MODE_LONG) {
            // The single record is refilled for each machine, so it has to be displayed before the
            // next one is created.
            for (; m; m = machines->nextObj()) {
                DisplayLongFormat(nullptr);
                CreateMachStatusLong(m, &long_record, cluster_name, cluster);
                DisplayLongFormat(&long_record);
            }
            continue;
        }
        if (o.mode == MODE_ADAPTERS) {
            for (; m; m = machines->nextObj()) {
                // Null prints the separator line, which therefore stands before each machine and
                // not after it.
                DisplayAdapterLongFormat(nullptr);
                CreateAdapterStatusLong(m, &adapter_record);
                DisplayAdapterLongFormat(&adapter_record);
            }
            continue;
        }

        // The records, in the order of the answer, feeding the summary.
        std::vector<MACH_STATUS_SHORT *> records;
        for (; m; m = machines->nextObj()) {
            MACH_STATUS_SHORT *r = static_cast<MACH_STATUS_SHORT *>(calloc(1, sizeof(MACH_STATUS_SHORT)));
            if (!r) OutOfMemory();
            CreateMachStatusShort(m, r, cluster_name);
            records.push_back(r);
            if (summary_wanted) {
                UpdateMachStatusSummary(r, entries, not_listed);
                // Works on the machine object itself, not on its record, so it has to happen while
                // `m` is the current object.
                if (AppendToArchOpsysSummary(m, &summary.arch) != 0) {
                    if (flags.Cmd_Debug)
                        dprintfx(CMD_PLAIN,
                                 "Error encountered in creating cvstatus summary table. Exiting\n");
                    InternalErrors();
                }
            }
        }
        // Counted before the closing null is added, so neither the sort nor the display loops
        // reach that entry.
        const int count_records = static_cast<int>(records.size());
        records.push_back(nullptr);
        // Taken after the last push_back, because growing the vector may move its storage.
        MACH_STATUS_SHORT **a = records.data();
        // Only the pointers are moved; Name_Comp therefore receives pointers to record pointers.
        qsort(a, static_cast<size_t>(count_records), sizeof(MACH_STATUS_SHORT *), Name_Comp);

        switch (o.mode) {
            case MODE_STANDARD:
                // Goes over all records before the first one is displayed, as a column setting for
                // the whole table cannot wait for the rows.
                Set_ShortFormat_Flags(a, count_records);
                init_default_disp_recs();
                // With -W each record is first measured without being listed; this must come
                // before the header, which is printed with the same columns.
                if (flags.W_option)
                    for (int i = 0; i < count_records; ++i) DisplayShortFormat(DISPLAY_MEASURE, a[i]);
                DisplayShortFormat(DISPLAY_HEADER, nullptr);
                for (int i = 0; i < count_records; ++i) DisplayShortFormat(DISPLAY_ROW, a[i]);
                break;
            case MODE_F:
                // The same order as the standard listing: flags, display records, measuring with
                // -W, header, rows. The difference is that the columns are those of the category
                // codes the user gave.
                Set_F_FORMAT_Flags(a, count_records);
                init_default_disp_recs();
                if (flags.W_option)
                    for (int i = 0; i < count_records; ++i)
                        DisplayUser_F_Format(DISPLAY_MEASURE, o.codes, o.ncodes, a[i]);
                DisplayUser_F_Format(DISPLAY_HEADER, o.codes, o.ncodes, nullptr);
                for (int i = 0; i < count_records; ++i)
                    DisplayUser_F_Format(DISPLAY_ROW, o.codes, o.ncodes, a[i]);
                break;
            case MODE_R:
                // The call with null comes once, before the rows, and there is no measuring pass
                // in this case.
                DisplayUser_R_Format(o.codes, o.ncodes, nullptr);
                for (int i = 0; i < count_records; ++i) DisplayUser_R_Format(o.codes, o.ncodes, a[i]);
                break;
            case MODE_RESOURCES: {
                init_default_disp_recs();
                bool any = false;
                for (int i = 0; i < count_records; ++i)
                    any = any || (a[i]->consumable_resources && *a[i]->consumable_resources);
                // One machine with consumable resources is enough for the table, which then shows
                // the others too. With none, the message replaces it; the `break` leaves only the
                // switch, so the records are still freed below.
                if (!any) {
                    dprintfx(
                        CMD_MSG, 15, 207,
                        "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                        cmdName, "consumable resources");
                    break;
                }
                if (flags.W_option)
                    for (int i = 0; i < count_records; ++i)
                        DisplayMachineResourceFormat(DISPLAY_MEASURE, a[i]);
                DisplayMachineResourceFormat(DISPLAY_HEADER, nullptr);
                DisplayMachineResourceFormat(DISPLAY_SEPARATOR, nullptr);
                for (int i = 0; i < count_records; ++i) {
                    DisplayMachineResourceFormat(DISPLAY_ROW, a[i]);
                    // Noted while the rows are printed, so the explanation of "#" below has to
                    // come after this loop.
                    if (!a[i]->startd_avail) flags.some_startd_is_down = 1;
                }
                bool first_note = true;
                // Prints an explanation only if its mark was used. The empty line comes once,
                // before the first one printed: with only the "<" and "#" flags set, the output is
                // an empty line, message 153 and message 111.
                auto note = [&](int on, int number, const char *text) {
                    if (!on) return;
                    if (first_note) NewLine();
                    first_note = false;
                    dprintfx(CMD_MSG, 15, number, text);
                };
                note(flags.schedule_by_resources_flag1, 110,
                     "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
                     "list.\n");
                note(flags.resources_from_startd, 113,
                     "Resources with \"+\" appended to their names have the Total value reported from "
                     "Startd.\n");
                note(flags.resource_generated, 153,
                     "Resources with \"<\" appended to their names were created automatically.\n");
                note(flags.some_startd_is_down, 111,
                     "Corv_startd daemons of machines with \"#\" appended to their names are down.\n");
                break;
            }
            case MODE_MCMS: {
                bool any = false;
                // A null text and an empty one both count as having no MCMs.
                for (int i = 0; i < count_records; ++i) any = any || (a[i]->mcms && *a[i]->mcms);
                if (!any) {
                    dprintfx(
                        CMD_MSG, 15, 207,
                        "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                        cmdName, "MCMs");
                    break;
                }
                DisplayMCMFormat(nullptr);
                for (int i = 0; i < count_records; ++i) DisplayMCMFormat(a[i]);
                break;
            }
            // The long, adapter and floating listings have left the pass before the switch, so
            // none of the defined modes arrives here.
            default:
                InternalErrors();
        }
        if (summary_wanted) {
            NewLine();
            // Printed after the table, from the counts gathered while the records were made.
            DisplaySummary(entries, summary.arch, not_listed, cluster_name, cluster);
        }
        // Frees the records only; the vector releases its own pointer array at the end of the
        // pass.
        for (int i = 0; i < count_records; ++i) FreeMachStatusShort(a[i]);
    }
    // Reached after the last pass, whichever way it ended. Records that were never filled are
    // still zeroed, so freeing them is harmless.
    FreeMachStatusSummary(entries);
    FreeMachStatusLong(&long_record);
    FreeAdapterStatusLong(&adapter_record);
    ResetArchOpsysSummary();
    if (clusters_query) {
        cv_free_objs(clusters_query);
        cv_deallocate(clusters_query);
    }
    delete machines;
    delete vq_query;
    delete schedule_by_resources_list;
    // The list is a global, so it is not left pointing at freed memory.
    schedule_by_resources_list = nullptr;
    FreeNames(o.hosts);
    FreeNames(o.typed_hosts);
    FreeNames(o.vq_names);
    set_cluster_env("");
    // The exit code carries what the passes set, so a failure in one cluster still shows when
    // later clusters were listed.
    finish(get_rc());
}
