// cvclass: the job classes of the cluster (or of each cluster of -X) with
// their slots, CPU limits and descriptions, every attribute with -l, and
// footnotes on the classes whose slot counts are capped.
#include <cstdlib>

#include "commands/lib/ClassListing.h"
#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "common/SimpleVector.h"
#include "cvapi/api/CvClassQuery.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/process/NetProcess.h"

namespace cvclass {

const char *MyName = "cvclass";
// State of the current cluster's query. run() creates queryObject for each pass and clears it
// afterwards; DisplayClassInformation() uses a_class as the cursor over the returned classes.
void *queryObject = nullptr;
void *a_class = nullptr;
// Both are filled in by cv_get_objs() and read right after it, to tell a failure from an empty
// answer.
int obj_count = 0;
int err_code = 0;

// Does not end the command: the callers follow it with finish() and choose the exit code
// themselves.
void usage() {
    dprintfx(CMD_MSG, 7, 1,
             "%1$s: Usage: cvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
             "classlist]\n",
             MyName);
}

[[noreturn]] void extended_usage(CmdFrame &frame) {
    dprintfx(
        CMD_MSG, 7, 2,
        "%1$s: Usage: cvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
        "classlist]\n\n\t        Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  "
        "Provides "
        "extended help information.\n\n\t        -v  Outputs the name of the command, release number, "
        "service "
        "level,\n\t        service level date, and operating system used to build the command.\n\n\t        "
        "-W  "
        "Specifies that the width of columns in tabular output will be\n\t        increased to fit widest "
        "entry.\n\n\t        -l  Specifies that a long listing be generated for each class for\n\t        "
        "which "
        "status is requested. If -l is not specified, then the standard\n\t        listing is "
        "generated.\n\n\t    "
        "    -X  {cluster_list | all}\n\n\t        List of clusters (or all) where cvclass is to be "
        "executed.\n\n\t        -c  classlist | classlist\n\n\t        Is a blank-delimited list of classes "
        "for "
        "which you are requesting\n\t        status. If no classlist is specified, all classes are "
        "queried.\n\n\t        The -c classlist flag is used to distinguish a classlist when\n\t        "
        "specified in combination with the -X flag.\n\n",
        MyName);
    frame.finish(0);
}

// The process object, once (2512-023 and on without a configuration).
void make_process(CmdFrame &frame) {
    // Makes a second call harmless. -X needs the process while options are still being parsed, and
    // run() calls this again after parsing for the runs without -X.
    if (ApiProcess::theApiProcess) return;
    // The quiet printer is in place just while the process is created. The user's printer must be
    // back before the message below, or that message would go to the quiet one.
    Printer *user_printer = Printer::setDefPrinter(frame.quiet());
    ApiProcess *p = ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    if (!p || !CvConfigTree::is_configured())
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
}

// One row of the standard listing, held until all classes have been read. The two strings belong
// to the record and are freed with it after printing.
struct ClassStdRecord {
    char *class_name;
    int64_t max_job_cpu;
    int64_t max_proc_cpu;
    int free_slots;
    int max_slots;
    char *comment;
};

// One cluster's classes. 1 to go on with the next cluster, 0 to stop.
void DisplayClassInformation(CmdFrame &frame) {
    // Fetches the classes and lists them. A plain return lets run() go on with the next cluster,
    // whether this one was listed, empty or unreachable; finish() is used where going on makes no
    // sense.
    a_class = cv_get_objs(queryObject, CV_DAEMON_CM, nullptr, &obj_count, &err_code);
    const char *clusters = getenv("CV_CLUSTER_LIST");
    // NOTHING_TO_REPORT is not treated as a failure; it goes on to the count test below, which
    // returns quietly.
    if (err_code != 0 && err_code != CvQuery::NOTHING_TO_REPORT) {
        if (err_code == CvQuery::NOT_AUTHORIZED) {
            dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                     MyName, MyName);
            frame.finish(1);
        }
        // With no cluster named in the variable there is nothing else to try, so the command ends
        // with 1. With a named cluster the failure is reported and the remaining ones still get
        // their turn.
        if (!clusters || !*clusters) {
            cv_error(cv_query_error(queryObject), 2);
            dprintfx(CMD_MSG, 1, 38, "%1$s: 2512-041 Failed to connect to Corvane.\n", MyName);
            frame.finish(1);
        }
        cv_error(cv_query_error(queryObject), 1);
        dprintfx(CMD_PLAIN, "%1$s: Failed to connect to Corvane in %2$s.\n", "cvclass", clusters);
        return;
    }
    // No class: nothing to list, and no footnotes; a -X run goes on with
    // the next cluster.
    if (obj_count < 1) return;

    SimpleVector<ClassStdRecord *> records(0, 5);
    for (; a_class; a_class = cv_next_obj(queryObject)) {
        char *name = nullptr, *comment = nullptr;
        int flags = 0, free_slots = 0, max_slots = 0;
        // Start values for the case that a limit is not delivered; -1 keeps that apart from a
        // limit of 0.
        int64_t job_cpu = -1, proc_cpu = -1;
        cv_get_data(a_class, CV_DATA_CLASS_NAME, &name);
        cv_get_data(a_class, CV_DATA_CLASS_CONSTRAINTS, &flags);
        // Collected here for both listing forms, since the footnotes printed after the loop depend
        // on it. A null name is passed as an empty string.
        note_class_constraints(name ? name : "", flags);
        cv_get_data(a_class, CV_DATA_CLASS_JOB_CPU_LIMIT_HARD, &job_cpu);
        cv_get_data(a_class, CV_DATA_CLASS_CPU_LIMIT_HARD, &proc_cpu);
        cv_get_data(a_class, CV_DATA_CLASS_FREE_SLOTS, &free_slots);
        cv_get_data(a_class, CV_DATA_CLASS_MAX_SLOTS, &max_slots);
        cv_get_data(a_class, CV_DATA_CLASS_COMMENT, &comment);
        // The long form prints each class at once and keeps no record, so the strings are freed
        // here; in the standard form the record takes them over.
        if (Verbose) {
            print_class_long(a_class);
            free(name);
            free(comment);
            continue;
        }
        ClassStdRecord *r = new ClassStdRecord{name, job_cpu, proc_cpu, free_slots, max_slots, comment};
        records.insert(r);
        // For -W each row is formatted once ahead of the output and the returned text is dropped.
        // This has to cover all classes before the headers are printed, because columns are to fit
        // the widest entry.
        if (W_option)
            FormatClassShortRecord(8, name, job_cpu, proc_cpu, free_slots, max_slots, RemoveQuotes(comment));
    }
    // Headers are printed just when there is a row to follow. In the long form records stays
    // empty, so this block is skipped.
    if (!Verbose && records.size() > 0) {
        print_class_headers();
        for (int i = 0; i < records.size(); ++i) {
            ClassStdRecord *r = records[i];
            string row = FormatClassShortRecord(4, r->class_name, r->max_job_cpu, r->max_proc_cpu,
                                                r->free_slots, r->max_slots, RemoveQuotes(r->comment));
            dprintfx(CMD_MSG, 7, 11, "%1$s\n", row.chars());
            free(r->class_name);
            free(r->comment);
            delete r;
        }
    }
    // Footnotes come after the listing, in one form for classes named by the user and in another
    // for the full list.
    if (Selected_Classes)
        DisplayConstrainedClassListInfo();
    else
        DisplayConstrainedGlobalInfo();
    // These lists outlive the call, so without clearing them the next cluster of a -X run would
    // repeat this cluster's footnotes.
    classes_with_freevalue_limited_by_max_starters.clear();
    classes_with_maxvalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_jobs.clear();
}

// Parses the options, then makes one query per cluster, or a single one without -X. The class
// selection is kept across the passes, so the same filter applies to each cluster.
int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvclass"));
    frame.start(argc, argv, usage);

    // "-?" anywhere: the short usage (the parser reports the letter '?' as
    // an unknown one too, told apart by its empty optopt).
    {
        // A separate parser walks the whole line first, so "cvclass -v -?" gives the usage and not
        // the version. The main loop below starts afresh with its own parser.
        CvGetOpt first(argc, argv, "?HvlDc^X^W");
        for (int c; (c = first.next()) != -1;)
            if (c == '?' && first.optopt() == 0) {
                usage();
                frame.finish(0);
            }
    }
    CvGetOpt opt(argc, argv, "?HvlDc^X^W");
    if (opt.check_valid_optlist() != 0) {
        usage();
        frame.finish(1);
    }
    bool clusters_asked = false, class_option = false, words_seen = false, option_seen = false;
    SimpleVector<string> cluster_names(0, 5);
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case '?':
                usage();
                frame.finish(0);
            case 'H':
                extended_usage(frame);
            case 'v':
                print_version();
                frame.finish(0);
            case 'l':
                Verbose = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'c': {
                char **words = TakeList(opt);
                char **cursor = words;
                // Frees any earlier selection before replacing it, so the last -c wins and also
                // overrides plain words given before it. GetStrings() advances the cursor, which
                // is why words itself is kept for freelist().
                FreeNames(Selected_Classes);
                Selected_Classes = words ? GetStrings(&cursor) : nullptr;
                CvGetOpt::freelist(words);
                class_option = true;
                break;
            }
            case '@': {
                if (class_option) break;  // after -c, plain words are ignored
                // Plain words may stand before or after the options, but not on both sides. In
                // "cvclass a -l b", a sets words_seen, -l sets option_seen, and b is then refused;
                // "cvclass -l a" passes.
                if (words_seen && option_seen) {
                    usage();
                    frame.finish(1);
                }
                words_seen = true;
                char **words = TakeList(opt);
                char **cursor = words;
                FreeNames(Selected_Classes);
                Selected_Classes = words ? GetStrings(&cursor) : nullptr;
                CvGetOpt::freelist(words);
                break;
            }
            case 'X': {
                clusters_asked = true;
                // Needed this early because the cluster names are resolved against the local
                // cluster from the configuration.
                make_process(frame);
                char **words = TakeList(opt);
                char **cursor = words;
                CvCluster *local = CvConfigTree::cluster();
                if (words) GetClusters(&cursor, local, cluster_names);
                CvGetOpt::freelist(words);
                // Fetched just to learn whether there is a multicluster; the reference is given
                // back below, and the main loop takes its own when it needs the name.
                CvMCluster *mc = local && local->multicluster() ? local->getMCluster() : nullptr;
                if (!mc) {
                    dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                    frame.finish(0);
                }
                mc->rel_ref("cvclass");
                break;
            }
            default:
                usage();
                frame.finish(1);
        }
        // Plain words arrive as '@' and must not count as an option, or the test for words on both
        // sides would misfire.
        if (c != '@') option_seen = true;
    }

    make_process(frame);
    frame.useOut();
    int index = 0;
    // more is settled at the top of each pass. With two names, the first pass moves index to 1 and
    // 1 < 2 keeps the loop going; the second moves it to 2 and ends it.
    for (bool more = true; more;) {
        string cluster;
        if (clusters_asked) {
            setenv("CV_CLUSTER_LIST", "", 1);
            // -X without any resulting name means one pass over the local cluster: its name is
            // looked up for the heading, while the variable stays empty.
            if (cluster_names.size() == 0) {
                CvCluster *local = CvConfigTree::cluster();
                CvMCluster *mc = local ? local->getMCluster() : nullptr;
                if (mc) {
                    cluster = mc->name();
                    mc->rel_ref("cvclass");
                }
                more = false;
            } else {
                cluster = cluster_names[index++];
                // Must be set before the query is made; DisplayClassInformation() also reads it to
                // decide whether a failed connection ends the command.
                setenv("CV_CLUSTER_LIST", cluster.chars(), 1);
                more = index < cluster_names.size();
            }
            dprintfx(CMD_MSG, 1, 140,
                     "=================== Cluster %1$s ====================================\n\n",
                     cluster.chars());
        } else {
            more = false;
        }
        queryObject = cv_query(CV_QUERY_CLASSES);
        if (!queryObject) InternalErrors();
        // The request type depends on whether classes were named; without a selection the list
        // pointer passed is null.
        if (cv_set_request(queryObject, Selected_Classes ? 32 : 1, Selected_Classes, 0) != 0) {
            cv_error(cv_query_error(queryObject), 1);
            InternalErrors();
        }
        // Done anew for each cluster, ahead of the listing, so that column settings from the
        // previous pass do not carry over.
        init_default_disp_recs();
        DisplayClassInformation(frame);
        // The returned objects are released before the query that delivered them, and the pointer
        // is cleared until the next pass makes a new one.
        cv_free_objs(queryObject);
        cv_deallocate(queryObject);
        queryObject = nullptr;
        // Separates two clusters; more is already false on the last pass, so no blank lines trail
        // the output.
        if (more) dprintfx(CMD_PLAIN, "\n\n");
    }
    frame.finish(0);
}

}  // namespace cvclass

int main(int argc, char **argv) { return cvclass::run(argc, argv); }
