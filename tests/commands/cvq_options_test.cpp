// cvq's command line, run as the built program over a configuration with
// no daemon: every conflicting pair of options in both orders, the list
// errors and the checks made once all options are read, with their
// messages, the usage where it belongs, and the exit codes.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../pool/CommandRun.h"

namespace {

// Runs cvq with chosen argument lists and compares its exit status and standard output with what
// is expected, for the most part character by character. The pair test derives its expectations
// from refusal, a table written out by hand, and builds each command line from words. The other
// two tests cover single command lines with their full output and the extended usage, which is
// searched for its entries in order. All runs share one pool, created before the first test of the
// suite and deleted after the last. This usage text is part of most expected outputs, so a change
// to the program's usage must be repeated here.
const char kUsage[] =
    "Usage: cvq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] "
    "[ -X {cluster_list | all} ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] "
    "[ -c classlist ] [ -R reservationlist ] [ -f category_list ] [ -r category_list ] [ -b ]\n";

// The pool is set up once per suite rather than per test because the tests start the program many
// times and need nothing from it but the written configuration.
class CvqOptions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before :: the compiler looks up only namespaces, types and templates, so pool::Pool
        // still finds the namespace although the static member pool hides that name elsewhere in
        // the class.
        pool = new pool::Pool;
        pool->writeConfig();
    }
    static void TearDownTestSuite() {
        delete pool;
        pool = nullptr;
    }
    static pool::CommandResult cvq(const std::vector<std::string> &args) {
        return pool::run(*pool, "cvq", args);
    }
    static pool::Pool *pool;
};
pool::Pool *CvqOptions::pool;

// The words that give an option (with a value where it takes one).
std::vector<std::string> words(char letter) {
    switch (letter) {
        case 'j':
            return {"-j", "a.1.0"};
        case 'u':
            return {"-u", "bob"};
        case 'h':
            return {"-h", "h1"};
        case 'c':
            return {"-c", "batch"};
        case 'R':
            return {"-R", "7"};
        case 'f':
            return {"-f", "%id"};
        case 'r':
            return {"-r", "%id"};
        // Options without a value become a single word, so 'x' gives -x. A new option that takes a
        // value needs its own case above.
        default:
            return {std::string("-") + letter};
    }
}

// Messages name -j by what it introduces, since a job list can also be given without the letter;
// 's' simply gives "-s".
std::string dash(char l) { return l == 'j' ? "job list" : std::string("-") + l; }

// What an option answers when it is read after `earlier` (from the table
// of options that exclude one another): the message and whether the usage
// follows it. Empty when the pair is not refused by this option.
struct Refusal {
    std::string msg;
    // Defaults to true so that most refusals need only a message; the job list after a user list
    // is the one that turns it off.
    bool usage = true;
};

Refusal refusal(char later, char earlier) {
    auto not_compatible = [&](char a, char b) {
        return Refusal{"cvq: 2512-038 The " + dash(a) + " option and the " + dash(b) +
                       " option are not compatible.\n"};
    };
    auto in = [](const char *set, char c) { return std::string(set).find(c) != std::string::npos; };
    // The table depends on order and is not symmetric. 'p' lists h, so "-h h1 -p" is refused, but
    // there is no case for 'h', so "-p -h h1" yields an empty result here. Only 'j' refuses
    // itself; no other option's set contains its own letter.
    switch (later) {
        case 'x':
            if (in("srfp", earlier))
                return {
                    "cvq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n"};
            if (earlier == 'w') return not_compatible('x', 'w');
            break;
        case 'w':
            if (in("lfspxrcRdb", earlier)) return not_compatible('w', earlier);
            break;
        case 'u':
            if (earlier == 's') return {"cvq: 2512-253 The -u option and the -s option are incompatible.\n"};
            if (earlier == 'p') return {"cvq: 2512-285 The -u option and the -p option are incompatible.\n"};
            if (earlier == 'w') return not_compatible('u', 'w');
            if (earlier == 'j')
                return {
                    "cvq: 2512-261 The -u option can not be used when a job list has already been "
                    "specified.\n"};
            break;
        case 's':
            if (in("buxrfcwdRp", earlier)) return not_compatible('s', earlier);
            break;
        case 'r':
            if (in("lspxfwdb", earlier)) return not_compatible('r', earlier);
            break;
        case 'p':
            if (in("buxrfcwdRhs", earlier)) return not_compatible('p', earlier);
            break;
        case 'l':
            if (in("rfwdb", earlier)) return not_compatible('l', earlier);
            break;
        case 'j':
            if (earlier == 'j') return {"cvq: 2512-273 A job list can be specified only once.\n"};
            // The reverse order, -j and then -u, has a different number and text under 'u' and
            // does print the usage, so the two directions can't share one entry.
            if (earlier == 'u')
                return {
                    "cvq: 2512-274 A job list can not be specified when a user list has also been "
                    "specified.\n",
                    false};
            // The earlier letter is put into the message, so "-c batch -j a.1.0" expects the same
            // text as "-j a.1.0 -c batch", which the 'c' case spells out; -R works the same way.
            if (in("cR", earlier))
                return {"cvq: 2512-254 The " + dash(earlier) +
                        " option can not be used when a job list is also specified.\n"};
            break;
        case 'f':
            if (in("lspxrwd", earlier)) return not_compatible('f', earlier);
            break;
        case 'd':
            // Tested before the group below because -b gets the general 2512-038 message, even
            // though the group's own text also names -b.
            if (earlier == 'b') return not_compatible('d', 'b');
            if (in("wlfsrucRp", earlier))
                return {
                    "cvq: 2512-039 The -d option is not compatible with any of the following options: -l, "
                    "-s, -f, -c, "
                    "-u, -w, -r, -p, -R or -b.\n"};
            break;
        case 'c':
            if (earlier == 's') return {"cvq: 2512-264 The -c option and the -s option are incompatible.\n"};
            if (earlier == 'p') return {"cvq: 2512-286 The -c option and the -p option are incompatible.\n"};
            if (in("wd", earlier)) return not_compatible('c', earlier);
            if (earlier == 'j')
                return {"cvq: 2512-254 The -c option can not be used when a job list is also specified.\n"};
            break;
        case 'b':
            if (in("sprfwdl", earlier)) return not_compatible('b', earlier);
            break;
        case 'R':
            if (in("bspwd", earlier)) return not_compatible('R', earlier);
            if (earlier == 'j')
                return {"cvq: 2512-254 The -R option can not be used when a job list is also specified.\n"};
            break;
    }
    // An empty message tells the caller that this order of the pair is not refused by the later
    // option.
    return {};
}

TEST_F(CvqOptions, EveryConflictingPairInBothOrders) {
    // Each of the 14 letters is paired with each, itself included, giving 196 ordered pairs; an
    // option missing from this string is never tried.
    const std::string letters = "xwusrpljfdcbRh";
    for (char a : letters) {
        for (char b : letters) {
            // The arguments are swapped on purpose: a comes first on the command line, so it is
            // the earlier option and b the later one.
            Refusal r = refusal(b, a);
            // Pairs that are not refused are skipped without a run, so this test says nothing
            // about what they print.
            if (r.msg.empty()) continue;
            std::vector<std::string> args = words(a);
            for (const std::string &w : words(b)) args.push_back(w);
            pool::CommandResult got = cvq(args);
            std::string line;
            for (const std::string &w : args) line += " " + w;
            EXPECT_EQ(got.status, 1) << line;
            // The whole output must match, so the refusal has to be the only message. For "-s -u
            // bob" that is 2512-253 and the usage, without the 2512-255 complaint about the
            // missing job list, which belongs to the checks after the options.
            EXPECT_EQ(got.out, r.msg + (r.usage ? kUsage : "")) << line;
        }
    }
}

TEST_F(CvqOptions, ListErrorsAndTheChecksAfterTheOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string u = kUsage;
    // Some entries differ only in a detail that selects another check: "a.1" names no step and
    // gives 2512-278, while "a.1.0 a.1.1" names two and gives 2512-280. The pair -x -b is in
    // neither option's refusal set and ends in 2512-176 instead. A repeated category prints two
    // messages, the specific one first. Entries without u expect no usage, and the last one shows
    // -? answering with status 0 even after a job list.
    const std::vector<Case> cases = {
        {{"-u"},
         1,
         "cvq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + u},
        {{"-h"},
         1,
         "cvq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + u},
        {{"-c"},
         1,
         "cvq: 2512-265 No class list was specified. A class list is required with the -c option.\n" + u},
        {{"-R"},
         1,
         "cvq: 2512-249 No reservation list was specified. A reservation list is required with the -R "
         "option.\n" +
             u},
        {{"-R", "h1.abc"},
         1,
         "cvq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n"},
        {{"-j"}, 1, "cvq: 2512-275 An error was detected while processing the list of job names.\n"},
        {{"-f"},
         1,
         "cvq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n"},
        {{"-r", "%id", "%id"},
         1,
         "cvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"
         "cvq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n"},
        {{"-d"}, 1, "cvq: 2512-416 The -d option must be specified with the -x option.\n"},
        {{"-s"}, 1, "cvq: 2512-255 A job list must be specified if the -s option is used.\n" + u},
        {{"-p"}, 1, "cvq: 2512-287 A job list must be specified if the -p option is used.\n" + u},
        {{"-j", "a.1.0", "-h", "h1"},
         1,
         "cvq: 2512-277 The -h option is compatible with a job list only when the -s option is also "
         "specified.\n" +
             u},
        {{"-w", "-h", "h1"},
         1,
         "cvq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + u},
        {{"-w", "-h", "h1", "h2", "-j", "a.1.0"},
         1,
         "cvq: 2512-279 The -w option only supports a single hostname.\n" + u},
        {{"-w", "-h", "h1", "-j", "a.1"},
         1,
         "cvq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + u},
        {{"-w", "-h", "h1", "-j", "a.1.0", "a.1.1"},
         1,
         "cvq: 2512-280 The combination of -w and -h only supports a single step id.\n" + u},
        {{"-x", "-b"}, 1, "cvq: 2512-176 Internal errors detected. Exiting.\n"},
        {{"-l", "-f", "%jn"}, 1, "cvq: 2512-038 The -f option and the -l option are not compatible.\n" + u},
        {{"-X", "all"}, 0, "cvq: No multicluster environment found.\n"},
        {{"-z"}, 1, "cvq: 2512-999 The option -z is not valid.\n" + u},
        {{"-?"}, 0, u},
        {{"-j", "a.1.0", "-?"}, 0, u},
    };
    for (const Case &c : cases) {
        pool::CommandResult r = cvq(c.args);
        std::string line;
        for (const std::string &w : c.args) line += " " + w;
        // Standard error is printed to help with a failure but is not itself compared.
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << line;
    }
}

TEST_F(CvqOptions, ExtendedUsageHasItsNineteenEntries) {
    pool::CommandResult r = cvq({"-H"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. ASSERT ends the
    // test here, since the searches below rely on the usage coming first.
    ASSERT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    const char *entries[] = {" -?  Provides",
                             " -H  Provides",
                             " -v  Outputs",
                             " -W  Specifies",
                             " -x  Provides",
                             " -d  Displays",
                             " -s  Provides",
                             " -p  Provides",
                             " -l  Specifies",
                             " -w  Provides",
                             " -X {cluster_list | all}",
                             " -j joblist | joblist",
                             " -u userlist",
                             " -h hostlist",
                             " -c classlist",
                             " -R reservationlist",
                             " -f category_list",
                             " -r category_list",
                             " -b     Displays"};
    // Each search starts from the previous match, which enforces the order of the entries. It also
    // matters because text such as " -f category_list" occurs in the short usage too: " -?
    // Provides", with its two spaces, does not, so the first match already lies beyond the usage
    // line. After a miss the position stays put and the remaining entries are still checked.
    size_t at = 0;
    for (const char *e : entries) {
        size_t next = r.out.find(e, at);
        EXPECT_NE(next, std::string::npos) << e;
        if (next != std::string::npos) at = next;
    }
    EXPECT_NE(r.out.find("     %jn    Job Name\n"), std::string::npos);
    // The double newline requires a blank line after this category.
    EXPECT_NE(r.out.find("     %VS    Number of VQ Compute Nodes\n\n"), std::string::npos);
}

}  // namespace
