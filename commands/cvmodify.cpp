// cvmodify: changes one attribute of one job step in the queue, by a
// single-letter option or as -k keyword=value, in the local cluster or in
// each cluster named with -X.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobControl.h"
#include "common/SimpleVector.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvModify.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/process/NetProcess.h"

namespace cvmodify {

// Set at the start of run to its local CmdFrame. The helpers that end the command use it, so none
// of them may be called earlier.
CmdFrame *frame;

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 70, " -q")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(38, 30, " -X cluster_name")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(38, 14, " -c consumable_cpus")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 15, " -m consumable_real_memory")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 20, " -W wclimit_add_min")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 21, " -C job_class")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 22, " -a account_no")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 28, " -s q_sysprio")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 26, " -p {preempt|nopreempt}")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(38, 32, " -k keyword=value")},
    {CV_CAT(1, 50, " }")},
    {CV_CAT(1, 74, " jobstep")},
    {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

// For command line mistakes: the status is fixed at 1, while the help asked for with -H ends with
// 0.
[[noreturn]] void usage_exit() {
    usage();
    frame->finish(1);
}

// One option's heading and paragraph of the extended usage.
void option_help(int set, int heading, const char *heading_text, int number, const char *text) {
    dprintfx(CMD_MSG, set, heading, heading_text);
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, set, number, text);
    dprintfx(CMD_PLAIN, "\n\n");
}

// Ends the command itself with status 0, which is why the -H case in run needs no break to keep it
// from running on into -q.
[[noreturn]] void long_usage() {
    usage();
    print_common_options(1);
    option_help(38, 30, " -X cluster_name", 31, "     The job step is modified in the named remote cluster.");
    option_help(38, 14, " -c consumable_cpus", 17,
                "     Resets the CPU requirement of the job step: any integer of 0 or more,\n     following "
                "the rules "
                "of the resources keyword of the job command file.");
    option_help(
        38, 15, " -m consumable_real_memory", 18,
        "     Resets the real memory requirement of the job step, in megabytes (no\n     units): an integer "
        "greater than 0.");
    option_help(
        38, 20, " -W wclimit_add_min", 23,
        "     Adds minutes to both the hard and the soft wall clock limit: an integer\n     greater than 0. "
        "Effective only where a limit was set and has not yet\n     been exceeded, and not reliable shortly "
        "before the limit expires, because\n     of the delays between the daemons.");
    option_help(38, 21, " -C job_class", 24, "     Changes the class of the job step.");
    option_help(38, 22, " -a account_no", 25, "     Changes the account number of the job step.");
    option_help(38, 28, " -s q_sysprio", 29,
                "     Changes the system priority of the job step (backfill scheduling only).");
    option_help(38, 26, " -p preempt|nopreempt", 27,
                "     Says whether the job step may be preempted (backfill scheduling only).");
    option_help(
        38, 32, " -k keyword=value ..", 33,
        "     Allows an arbitrary JCF keyword to be changed. The keywords are account_no,\n     class, "
        "cluster_option, consumableCpus, consumableMemory, dstg_resources,\n     node_resources, "
        "preemptable, "
        "resources, sysprio, vq_connection,\n     vq_partition, vq_partition_type, vq_requirements, "
        "vq_rotate, "
        "vq_shape,\n     vq_size, vq_user_list and wclimit_add.");
    // Heading and paragraph are a single message here, so option_help, which prints them as two,
    // does not fit.
    dprintfx(CMD_MSG, 38, 19,
             " jobstep\n\n     The job step to modify, host.jobid.stepid; host defaults to the local\n     "
             "machine, "
             "jobid and stepid are required.");
    dprintfx(CMD_PLAIN, "\n\n");
    frame->finish(0);
}

// The common end for a modification that did not go out, whether the value was refused here or the
// call failed. With several clusters it speaks of the current call; earlier ones may have been
// sent.
[[noreturn]] void not_sent() {
    dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Corvane.\n", cmdName);
    frame->finish(1);
}

// Names the offending text and the keyword or field it was meant for, then ends through not_sent,
// so callers need no code after it.
[[noreturn]] void invalid(const char *value, const char *what) {
    dprintfx(CMD_MSG, 1, 37, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
             cmdName, value, what);
    not_sent();
}

// The value of one modification, owned by the command until the last
// call returns.
struct Modification {
    // Decides which of the three value members counts, through cv_modify_value_kind. The code that
    // sets type has to fill the matching member.
    int type = 0;
    int i = 0;
    int64_t i64 = 0;
    std::string text;
    // Returns a pointer into this object, not a copy. The Modification must therefore stay in
    // place, with its text unchanged, until the last cv_modify call has returned.
    void *value() {
        switch (cv_modify_value_kind(type)) {
            case CV_MODIFY_INT:
                return &i;
            case CV_MODIFY_INT64:
                return &i64;
            default:
                return const_cast<char *>(text.c_str());
        }
    }
};

// The sysprio rule: a valid 32-bit number, then digits only after an
// optional sign; from -s the sign may only be "-" and nothing may precede
// it, from -k blanks may lead and the sign may be "-" or "+".
int sysprio_ok(const char *value, int from_k, int *out) {
    // For example, a value of blank, plus sign and 5 passes from -k: the blank is skipped, then
    // the sign, and the digit check sees 5. From -s, +5 fails because the plus is not skipped and
    // is no digit. The result is stored only when all checks pass, so a refused value leaves it
    // untouched.
    int bad = 0;
    const char *p = value;
    if (from_k)
        while (*p == ' ' || *p == '\t') ++p;
    int n = atoi32x(p, &bad);
    if (bad) return 0;
    if (*p == '-' || (from_k && *p == '+')) ++p;
    if (!IsStringOfDigits(p)) return 0;
    *out = n;
    return 1;
}

// A choice among words, without regard to case: the value of the word, or
// -1.
int choice(const char *value, std::initializer_list<std::pair<const char *, int>> words) {
    // Since -1 means no match, the values in a word list must not be negative. Callers store the
    // result and test its sign in one expression.
    for (const auto &w : words)
        if (strcasecmp(value, w.first) == 0) return w.second;
    return -1;
}

// A decimal int of digits only; 0 when the text is not one.
int digits_int(const char *value, int *out) {
    int bad = 0;
    // The digit check comes first, so signs and blanks are refused before conversion: neither +4
    // nor -4 is accepted. A conversion that sets bad is refused as well, and the result is left
    // alone on failure.
    if (!IsStringOfDigits(value)) return 0;
    int n = atoi32x(value, &bad);
    if (bad) return 0;
    *out = n;
    return 1;
}

// One row of the -k table: the keyword, the modification it stands for and how strictly its
// spelling is compared.
struct Keyword {
    const char *name;
    int type;
    // Nonzero compares with strcmp, zero with strcasecmp: CLASS is taken for class, but Resources
    // is not taken for resources.
    int exact;  // the keyword must be written exactly so
};

// In the order they are tried.
const Keyword kKeywords[] = {
    {"consumableCpus", CvModifyParms::CONSUMABLE_CPUS, 0},
    {"consumableMemory", CvModifyParms::CONSUMABLE_MEMORY, 0},
    {"wclimit_add", CvModifyParms::WCLIMIT_ADD_MIN, 0},
    {"class", CvModifyParms::JOB_CLASS, 0},
    {"account_no", CvModifyParms::ACCOUNT_NO, 0},
    {"preemptable", CvModifyParms::PREEMPTABLE, 0},
    {"sysprio", CvModifyParms::SYSPRIO, 0},
    {"vq_size", CvModifyParms::VQ_SIZE, 0},
    {"vq_shape", CvModifyParms::VQ_SHAPE, 0},
    {"vq_connection", CvModifyParms::VQ_CONNECTION, 0},
    {"vq_partition_type", CvModifyParms::VQ_PARTITION_TYPE, 0},
    {"vq_user_list", CvModifyParms::VQ_USER_LIST, 0},
    {"vq_partition", CvModifyParms::VQ_PARTITION, 0},
    {"vq_rotate", CvModifyParms::VQ_ROTATE, 0},
    {"vq_requirements", CvModifyParms::VQ_REQUIREMENTS, 0},
    {"resources", CvModifyParms::RESOURCES, 1},
    {"dstg_resources", CvModifyParms::DSTG_RESOURCES, 0},
    {"node_resources", CvModifyParms::NODE_RESOURCES, 1},
    {"cluster_option", CvModifyParms::CLUSTER_OPTION, 1},
};

// The value of -k keyword=value into `m`: 1, or 0 when it fails its check.
int keyword_value(int type, const char *value, Modification &m) {
    // The type decides both the check and the member that receives the value, and it must agree
    // with what Modification::value will later hand out. The value is copied into m, so the caller
    // may release its own text afterwards.
    m.type = type;
    int bad = 0;
    switch (type) {
        case CvModifyParms::CONSUMABLE_CPUS:
        case CvModifyParms::WCLIMIT_ADD_MIN:
        case CvModifyParms::VQ_SIZE:
            return digits_int(value, &m.i);
        case CvModifyParms::CONSUMABLE_MEMORY:
            if (!IsStringOfDigits(value)) return 0;
            m.i64 = atoi32x(value, &bad);
            return !bad;
        case CvModifyParms::PREEMPTABLE:
            return (m.i = choice(value, {{"yes", 1}, {"no", 0}})) >= 0;
        case CvModifyParms::SYSPRIO:
            return sysprio_ok(value, 1, &m.i);
        case CvModifyParms::VQ_SHAPE:
            m.text = value;
            // A shape is accepted when parseDimension finds exactly three dimensions. The text
            // itself is what gets sent, which is why nothing is asked back from the parser.
            return parseDimension(value, nullptr) == 3;
        case CvModifyParms::VQ_CONNECTION:
            return (m.i = choice(value, {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}})) >= 0;
        case CvModifyParms::VQ_ROTATE:
            return (m.i = choice(value, {{"true", 1}, {"false", 0}})) >= 0;
        case CvModifyParms::VQ_PARTITION_TYPE:
            return (m.i = choice(value, {{"HPC", 0},
                                         {"HTC_SMP", 1},
                                         {"HTC_DUAL", 2},
                                         {"HTC_VN", 3},
                                         {"HTC_LINUX_SMP", 4}})) >= 0;
        case CvModifyParms::VQ_REQUIREMENTS:
            m.text = value;
            return cv_requirement_on_memory(value);
        // Class, account number, resources and the other plain texts are passed on unchecked here.
        default:  // the texts
            m.text = value;
            return 1;
    }
}

// Reads the options into one Modification, then sends it once, or once for each entry collected
// from -X. It has no return statement: the good path and the faults all end through finish.
int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvmodify"));
    frame = &fr;
    fr.start(argc, argv, usage);

    // The ApiProcess is created before the configuration is asked for, and a missing configuration
    // ends the command before any option is looked at, -H and -v included as far as this loop
    // handles them.
    make_quietly(fr, [] { return ApiProcess::create(1); });
    if (!CvConfigTree::is_configured()) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
        fr.finish(1);
    }
    // May be null, so the -X case tests the pointer before asking whether there are several
    // clusters.
    CvCluster *local = CvConfigTree::cluster();

    int quiet = 0, count = 0;
    Modification m;
    // Stays empty without -X, and an empty list later means one call with the cluster variable not
    // set beforehand.
    SimpleVector<string> clusters(0, 5);
    for (int c; (c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1;) {
        switch (c) {
            case 'v':
                print_version();
                fr.finish(0);
            case 'H':
                long_usage();
            case 'q':
                quiet = 1;
                continue;
            case 'X': {
                // Checked ahead of the multicluster test, so the word any gets this message on a
                // single cluster too.
                if (strcmp(optarg, "any") == 0) {
                    dprintfx(CMD_MSG, 1, 141,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this "
                             "command.\n",
                             cmdName, optarg);
                    usage_exit();
                }
                if (!local || !local->multicluster()) {
                    dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmdName);
                    fr.finish(1);
                }
                if (strcmp(optarg, "all") == 0) {
                    // GetClusters takes a null-terminated list of writable strings by address, so
                    // the word is placed in a local array instead of being passed as a literal.
                    char all[] = "all";
                    char *words[] = {all, nullptr};
                    char **cursor = words;
                    GetClusters(&cursor, local, clusters);
                } else {
                    clusters.insert(string(optarg));
                }
                continue;
            }
            case 'c':
            case 'm':
            case 'W':
            case 'C':
            case 'a':
            case 's':
            case 'p':
            case 'k':
                // Leaves the first switch for the letters that carry a modification. -q and -X use
                // continue instead, so they do not count towards the limit of one.
                break;
            default:  // getopt has said what it did not take
                usage_exit();
        }
        // One command makes one change, since there is a single Modification to fill. With -c 4 -C
        // small, the second letter raises count to 2 and is the one named in the message;
        // repeating the same letter is refused as well.
        if (++count > 1) {
            dprintfx(CMD_MSG, 1, 36,
                     "%1$s: 2512-039 The -%2$c option is not compatible with any of the following "
                     "options: %3$s.\n",
                     cmdName, c, "-c, -m, -W, -C, -a, -s, -p, -k");
            usage_exit();
        }
        const char *v = optarg;
        int bad = 0;
        switch (c) {
            case 'c':
                m.type = CvModifyParms::CONSUMABLE_CPUS;
                if (!digits_int(v, &m.i)) invalid(v, "ConsumableCpus");
                break;
            case 'm':
                m.type = CvModifyParms::CONSUMABLE_MEMORY;
                // The largest 64-bit signed number, 9223372036854775807, has 19 digits, so a
                // longer text is refused before it is converted. A result below zero is refused
                // too.
                if (!IsStringOfDigits(v) || strlen(v) > 19 || (m.i64 = atoi64(v)) < 0)
                    invalid(v, "ConsumableMemory");
                break;
            case 'W':
                m.type = CvModifyParms::WCLIMIT_ADD_MIN;
                m.i = atoix(v);
                break;
            case 'C':
                m.type = CvModifyParms::JOB_CLASS;
                m.text = v;
                break;
            case 'a':
                m.type = CvModifyParms::ACCOUNT_NO;
                m.text = v;
                break;
            case 's':
                m.type = CvModifyParms::SYSPRIO;
                if (!sysprio_ok(v, 0, &m.i)) invalid(v, "q_sysprio");
                break;
            case 'p':
                m.type = CvModifyParms::PREEMPTABLE;
                // The words differ from those of -k preemptable, which takes yes and no, but both
                // store 1 or 0.
                if ((m.i = choice(v, {{"preempt", 1}, {"nopreempt", 0}})) < 0) invalid(v, "Preemptable");
                break;
            case 'k': {
                char *kw = nullptr, *val = nullptr;
                // On success kw and val are arrays that belong to this case, and each path after
                // it releases them with delete[].
                if (!get_keyword_value_pair(v, &kw, &val)) {
                    dprintfx(CMD_MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", cmdName, v);
                    usage_exit();
                }
                const Keyword *k = nullptr;
                // Whole words are compared, not beginnings, so vq_partition and vq_partition_type
                // cannot be taken for each other whatever their order in the table.
                for (const Keyword &w : kKeywords)
                    if (w.exact ? strcmp(kw, w.name) == 0 : strcasecmp(kw, w.name) == 0) {
                        k = &w;
                        break;
                    }
                if (!k) {
                    delete[] kw;
                    delete[] val;
                    dprintfx(CMD_MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", cmdName, v);
                    not_sent();
                }
                const int ok = keyword_value(k->type, val, m);
                // Copied before the arrays are released, because invalid still has to print both,
                // and it does not return to let anything be released afterwards.
                std::string value(val), keyword(kw);
                delete[] kw;
                delete[] val;
                if (!ok) invalid(value.c_str(), keyword.c_str());
                break;
            }
        }
        (void)bad;
    }
    // Needs a modification and exactly one job step after the options. getopt leaves optind at the
    // first argument that is not an option, so argc - optind is the number of job steps given.
    if (count == 0 || argc - optind != 1) usage_exit();

    // rec borrows its value from m, which is not changed again. Both the list of modifications and
    // the list of steps end with a null pointer.
    CV_MODIFY_REQUEST rec = {m.type, m.value()};
    CV_MODIFY_REQUEST *mods[] = {&rec, nullptr};
    char *steps[] = {argv[optind], nullptr};
    // CV_CLUSTER_LIST, set from an entry of the command's own for each
    // call and emptied after it.
    static char empty[] = "CV_CLUSTER_LIST=";
    // Declared outside the loop so that its text lives while the environment points at it. It is
    // changed only after the empty setting has taken its place.
    std::string entry;
    // Without -X there is still one call, for the local cluster; with two names there are two,
    // made in the order of the list.
    const int calls = clusters.size() > 0 ? clusters.size() : 1;
    for (int i = 0; i < calls; ++i) {
        if (clusters.size() > 0) {
            entry = std::string("CV_CLUSTER_LIST=") + clusters[i].chars();
            putenv(const_cast<char *>(entry.c_str()));
        }
        CvError *err = nullptr;
        const int rc = cv_modify(CV_API_VERSION, &err, mods, steps);
        // Done straight after the call and before the result is judged, so that the setting is
        // gone on every way out and before entry is changed for the next cluster.
        putenv(empty);
        if (rc == 0 || rc == CV_MODIFY_REPORT) {
            // A result of CV_MODIFY_REPORT counts as sent but comes with something to tell, so its
            // line is printed even under -q.
            if (!quiet || rc == CV_MODIFY_REPORT)
                dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Corvane.\n", cmdName);
            cv_error(err, 1);
            delete err;
            // Goes on to the next cluster. A failure does not: it ends the command, and clusters
            // later in the list are not asked.
            continue;
        }
        cv_error(err, 1);
        delete err;
        // A request the central manager refused was sent: its report says
        // why, and the not-sent line would contradict it.
        if (rc == CV_MODIFY_REFUSED) frame->finish(1);
        not_sent();
    }
    // Reached only when each call gave 0 or CV_MODIFY_REPORT.
    fr.finish(0);
}

}  // namespace cvmodify

int main(int argc, char **argv) { return cvmodify::run(argc, argv); }
