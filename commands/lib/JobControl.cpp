// cvcancel and cvhold (see JobControl.h).
#include "commands/lib/JobControl.h"

#include <unistd.h>

#include <cstring>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"

namespace {

// One row for each command, so that job_control_main can run both. Fields a command has no use for
// are left empty, and the code must not print them for it.
struct Family {
    const char *name;
    // Letters marked "^" are read below as lists, and X as a single value. Only cvcancel accepts
    // f, and only cvhold accepts s and r; later code relies on that split. The letter o is listed
    // but ends in the usage message.
    const char *options;  // the second pass
    CmdMsg usage;
    CmdMsg long_usage;
    CmdMsg sent;
    CmdMsg not_sent;
    // A bare text printed without catalog numbers, unlike the CmdMsg fields.
    const char *remote_hostlist;  // -X with users, no hosts, another cluster
    dflags_t no_selection_flags;  // of 2512-282
    // Empty for cvcancel, which never reads it: the release flag is set only for JC_HOLD.
    CmdMsg released;              // cvhold -r: sent / not sent
    CmdMsg not_released;
};

// Indexed by JobControlKind, so the rows must follow the order of that enum.
const Family kFamily[] = {
    {"cvcancel",
     "qf^h^u^o:X:",
     {CV_CAT(
         5, 1,
         "%1$s: Usage: cvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
         "[-h <hostlist>] [<joblist>] }\n")},
     {CV_CAT(
         5, 2,
         "%1$s: Usage: cvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
         "[-h <hostlist>] [<joblist>] }\n"
         "\nOptions:\n\n"
         " -?  Provides a short usage message.\n\n"
         " -H  Provides extended help information.\n\n"
         " -v  Outputs the name of the command, release number, service level,\n"
         "     service level date, and operating system used to build the command.\n\n"
         " -f  Vacates every job running on the machines of <hostlist>, which the\n"
         "     central manager then marks Down. Administrators only; meant for\n"
         "     machines that crashed or left the cluster while they showed jobs.\n\n"
         " -q  Specifies quiet mode: print no messages other than error messages.\n\n"
         " -X  Cancels the jobs in the remote cluster <cluster_name>.\n\n"
         " -u  Cancels the jobs of the blank-separated users of <userlist>; with -h\n"
         "     only on those machines, alone only the jobs of the local machine.\n\n"
         " -h  Cancels the jobs on the blank-separated machines of <hostlist>; with\n"
         "     -u only the jobs of those users.\n\n"
         " <joblist>  Blank-separated job identifiers host.jobid.stepid; host\n"
         "     defaults to the local machine, stepid to every step of the job.\n\n"
         "Note: -h from an administrator cancels the administrator's own jobs on\n"
         "those machines unless -u is given too.\n")},
     {CV_CAT(5, 3, "%1$s: Cancel command has been sent to the central manager.\n")},
     {CV_CAT(5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n")},
     "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
     D_ALWAYS | D_NLS,
     {},
     {}},
    {"cvhold",
     "qsrh^u^o:X:",
     {CV_CAT(12, 1,
             "%1$s: Usage: cvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n")},
     {CV_CAT(12, 2,
             "%1$s: Usage: cvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
             "[-h <hostlist>] [<joblist>] }\n"
             "\nOptions:\n\n"
             " -?  Provides a short usage message.\n\n"
             " -H  Provides extended help information.\n\n"
             " -v  Outputs the name of the command, release number, service level,\n"
             "     service level date, and operating system used to build the command.\n\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n\n"
             " -s  Puts the steps in system hold (administrators only).\n\n"
             " -r  Releases the steps from hold; a step in both system and user hold\n"
             "     needs two releases, the system hold only by an administrator.\n\n"
             " -X  The remote cluster <cluster_name> performs the request.\n\n"
             " -u  Holds or releases the jobs of the blank-separated users of <userlist>.\n\n"
             " -h  Holds or releases the jobs on the blank-separated machines of <hostlist>.\n\n"
             " <joblist>  Blank-separated job identifiers host.jobid.stepid; host\n"
             "     defaults to the local machine, stepid to every step of the job.\n")},
     {CV_CAT(12, 3, "%1$s: Hold command has been sent to the central manager.\n")},
     {CV_CAT(12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n")},
     "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
     CMD_MSG,
     {CV_CAT(12, 10, "%1$s: Release command has been sent to the central manager.\n")},
     {CV_CAT(12, 11, "%1$s: 2512-234 Release command has not been sent to the central manager.\n")}},
};

// Set first in job_control_main. usage() is called back without arguments and finds its texts
// through this pointer.
const Family *family;
// The address of job_control_main's local frame, needed by usage_exit() and valid only while that
// function runs.
CmdFrame *frame;

void usage() { dprintfx(CMD_MSG, family->usage.set, family->usage.number, family->usage.text, cmdName); }

[[noreturn]] void usage_exit() {
    usage();
    frame->finish(1);
}

void say(const CmdMsg &m) { dprintfx(CMD_MSG, m.set, m.number, m.text, cmdName); }

// A list taken from the parser, null when empty.
char **take_list(CvGetOpt &opt) {
    // A non-null result belongs to the caller, who must pass it to freelist; an empty list is
    // released here. Callers can thus tell "no names given" by a null test alone.
    char **l = opt.list();
    if (l && !l[0]) {
        CvGetOpt::freelist(l);
        return nullptr;
    }
    return l;
}

}  // namespace

// Looks only for -?, -H and -v, and acts on the first one found: "-v -H" prints the version and
// exits with 0. A letter such as -q comes back as "?" with a non-zero optopt and is ignored here,
// since judging it is left to the caller's own pass.
void option_first_pass(CmdFrame &frame, int argc, char **argv, void (*usage)(),
                       const std::function<void()> &long_usage) {
    // A parser of its own, so the caller's later pass starts again from the first argument.
    CvGetOpt first(argc, argv, "?Hv");
    for (int c; (c = first.next()) != -1;) {
        // An unknown letter also comes back as '?', with its letter.
        if (c == '?' && first.optopt() == 0) {
            usage();
            frame.finish(0);
        }
        if (c == 'H') {
            long_usage();
            frame.finish(0);
        }
        if (c == 'v') {
            print_version();
            frame.finish(0);
        }
    }
}

void job_first_pass(CmdFrame &frame, int argc, char **argv, void (*usage)(), const CmdMsg &long_usage) {
    // The lambda holds long_usage by reference, which is enough because it is used only during
    // this call.
    option_first_pass(frame, argc, argv, usage, [&] {
        dprintfx(CMD_MSG, long_usage.set, long_usage.number, long_usage.text, cmdName);
    });
}

// Returns the administrators' group for later refusal messages. When cv_admin_group succeeds but
// the name is empty, the command ends here with 1, as the configuration keyword has no value. The
// mechanism pointer may be null if the caller does not want it.
string admin_group_check(CmdFrame &frame, string *mechanism) {
    string group, keyword, mech;
    if (cv_admin_group(group, keyword, mech) && group.length() == 0) {
        dprintfx(
            CMD_MSG, 8, 35,
            "%1$s: 2512-191 %2$s is enabled for this Corvane cluster. The %3$s keyword of the configuration "
            "file must be assigned a value.\n",
            cmdName, mech.chars(), keyword.chars());
        frame.finish(1);
    }
    if (mechanism) *mechanism = mech;
    return group;
}

// Does nothing when cv_unmatched_error returns null, so it can follow any send. Otherwise the
// error is printed and the command ends with 1, skipping the caller's own result messages.
void finish_if_unmatched(CmdFrame &frame, int result, const Vector<string> &steps,
                         const Vector<string> &jobs) {
    CvError *e = cv_unmatched_error(result, steps, jobs);
    if (!e) return;
    cv_error(e, 1);
    // Must come before finish(), which does not return.
    delete e;
    frame.finish(1);
}

namespace {

// 2512-193, only where the DORUM mechanism names the group; 1 when said.
int say_dorum_refusal(const string &group) {
    // Returning 0 without printing lets each caller choose its own fallback message.
    if (!cv_security_mechanism_is("DORUM") || group.length() == 0) return 0;
    dprintfx(
        CMD_MSG, 8, 36,
        "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s group %4$s are "
        "permitted to issue this command.\n",
        cmdName, "DORUM", "UNIX", group.chars());
    return 1;
}

}  // namespace

// Prints exactly one message: the group refusal under DORUM when a group is known, otherwise
// 2512-025.
void say_admin_refusal(const string &group) {
    if (!say_dorum_refusal(group))
        dprintfx(CMD_MSG, 1, 23,
                 "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this "
                 "command.\n",
                 cmdName);
}

namespace {

void say_not_owner() {
    dprintfx(CMD_MSG, 1, 43,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Corvane "
             "administrator may issue the %2$s command.\n",
             cmdName, cmdName);
}

}  // namespace

// Collects options into users, hosts and ids, fills in defaults for what was left out, then sends
// one request and turns its result into messages and an exit status. The defaults depend on which
// options were seen, so they can be settled only after the whole line is read. Each path ends in
// finish().
void job_control_main(JobControlKind kind, int argc, char **argv) {
    family = &kFamily[kind];
    CmdFrame fr(*cmd_frame_spec(family->name));
    frame = &fr;
    fr.start(argc, argv, usage);
    if (argc < 2) usage_exit();

    job_first_pass(fr, argc, argv, usage, family->long_usage);

    CvJobCommand *cmd = make_quietly(fr, [kind]() -> CvJobCommand * {
        if (kind == JC_CANCEL) return new CvCancelCommand(string(family->name));
        return new CvHoldCommand(string(family->name));
    });
    if (kind == JC_CANCEL && !cmd->verifyConfig())
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
    string group;
    // cvhold settles the group first, so a missing keyword value ends the run before verifyConfig,
    // and it prints nothing when verifyConfig fails. The group is used only for the refusal
    // message at the end.
    if (kind == JC_HOLD) {
        group = admin_group_check(fr);
        cmd->verifyConfig();
    }
    const string local_host = cv_local_hostname();
    init_params();

    // selection records that -u, -h or -f was seen, even with an empty list; fmode marks -f.
    int quiet = 0, remote = 0, fmode = 0, selection = 0;
    // The last of -s and -r wins: "-s -r" releases, "-r -s" asks for a system hold.
    int hold_type = CvHoldParms::USER_HOLD;
    string cluster;
    // Two readings of the -h names are kept because -X may come after -h, and only then is it
    // known which reading applies.
    char **users = nullptr, **hosts = nullptr, **typed_hosts = nullptr;
    // Stands in for a missing joblist, so one test of cluster against 0 covers both no list and an
    // empty one.
    PROC_ID none = {0, 0, nullptr};
    PROC_ID *ids = nullptr;

    CvGetOpt opt(argc, argv, family->options);
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'q':
                quiet = 1;
                break;
            case 's':
                hold_type = CvHoldParms::SYSTEM_HOLD;
                // Checked as soon as -s is read, so a user who is no administrator is refused even
                // if -r follows.
                if (!user_is_cv_administrator(cmd->process())) {
                    dprintfx(CMD_MSG, 12, 4,
                             "%1$s: 2512-229 Only a Corvane administrator is permitted to use the -s option "
                             "of this "
                             "command.\n",
                             cmdName);
                    fr.finish(1);
                }
                break;
            case 'r':
                hold_type = CvHoldParms::RELEASE;
                break;
            case 'u': {
                // Set before the list is looked at, so a bare -u differs from no option at all
                // when the defaults are chosen.
                selection = 1;
                char **l = take_list(opt);
                if (l) {
                    char **cur = l;
                    // A repeated -u replaces the earlier names. An empty one leaves them as they
                    // were.
                    FreeNames(users);
                    users = GetStrings(&cur);
                    CvGetOpt::freelist(l);
                }
                break;
            }
            case 'h':
            case 'f': {
                selection = 1;
                if (c == 'f') fmode = 1;
                char **l = take_list(opt);
                if (l) {
                    char **cur = l;
                    FreeNames(hosts);
                    hosts = GetHosts(&cur, 1);
                    if (c == 'h') {
                        // The first GetHosts call moved cur, so it goes back to the start for the
                        // second reading.
                        cur = l;
                        FreeNames(typed_hosts);
                        typed_hosts = GetHosts(&cur, 0);
                    }
                    CvGetOpt::freelist(l);
                }
                break;
            }
            case 'X': {
                const char *v = opt.value();
                if (!v || !*v) {
                    dprintfx(CMD_MSG, 5, 6,
                             "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                             cmdName);
                    usage_exit();
                }
                // An exact comparison: only lower-case "all" and "any" are refused here.
                if (strcmp(v, "all") == 0 || strcmp(v, "any") == 0) {
                    dprintfx(
                        CMD_MSG, 1, 141,
                        "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                        cmdName, v);
                    usage_exit();
                }
                cluster = v;
                remote = 1;
                break;
            }
            case '@': {
                if (selection) {
                    dprintfx(CMD_MSG, 1, 18,
                             "%1$s: 2512-019 Job ids must not be specified when host or user names are also "
                             "specified.\n",
                             cmdName);
                    fr.finish(1);
                }
                char **l = opt.list();
                char **cur = l;
                PROC_ID *more = nullptr;
                int ok = GetProcs(&cur, &more);
                // Released before ok is tested, so both outcomes are covered.
                CvGetOpt::freelist(l);
                if (!ok) fr.finish(1);
                FreeProcs(ids);
                ids = more;
                break;
            }
            default:  // unknown letters, -o
                usage_exit();
        }
    }

    // A remote request uses the names from GetHosts with 0, a local one those with 1. As -f fills
    // only the latter, "-f a -X c" ends up with no hosts, and an administrator then gets the usage
    // message.
    if (remote) {
        FreeNames(hosts);
        hosts = typed_hosts;
        // The list now belongs to hosts; without this the FreeNames below would release it while
        // still in use.
        typed_hosts = nullptr;
    }
    FreeNames(typed_hosts);
    // Empty lists become null here and for users below, so the later tests need only check the
    // pointer.
    if (hosts && !hosts[0]) {
        FreeNames(hosts);
        hosts = nullptr;
    }
    if (users && !users[0]) {
        FreeNames(users);
        users = nullptr;
    }
    // The local machine is the default host further down, which makes no sense in another cluster,
    // so hosts must be named there. A -X naming the local cluster is let through.
    if (remote && users && !hosts && !isThisMyLocalCluster(cluster.chars())) {
        dprintfx(D_ALWAYS, family->remote_hostlist, cmdName);
        usage_exit();
    }
    const PROC_ID *first = ids ? ids : &none;
    // The defaults apply only without a joblist; named jobs go out with no user or host filled in.
    if (first->cluster == 0) {
        if (!selection) {
            dprintfx(family->no_selection_flags, 5, 4,
                     "%1$s: 2512-282 A userlist, hostlist or joblist must be "
                     "specified.\n",
                     cmdName);
            usage_exit();
        }
        // Example: "cvcancel -h a" by bob becomes users {bob}, hosts {a}. For cvhold the same
        // input must also pass the password lookup, but users stays null.
        if (!users && !fmode) {
            // Both lists empty (a bare "-h" or "-u", as typed for help): the
            // usage, never a request for every job of the local machine.
            if (!hosts) usage_exit();
            string me;
            if (getpwuid_cv(getuid(), me) != 0) {
                dprintfx(CMD_MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n",
                         cmdName, (int)getuid());
                fr.finish(1);
            }
            if (kind == JC_CANCEL) {
                // Two zeroed slots: the name and the null that ends the list.
                users = (char **)calloc(2, sizeof(char *));
                users[0] = strdup(me.chars());
            }
        }
        // With -u bob and no -h, the request covers bob's jobs on the local machine only.
        if (!hosts && !fmode) {
            hosts = (char **)calloc(2, sizeof(char *));
            hosts[0] = strdup(local_host.chars());
        }
    }

    int rc;
    if (fmode) {
        // Changes the name in all later messages, including the final sent or not-sent line.
        cmdName = "cvcancel -f";
        if (!user_is_cv_administrator(cmd->process())) {
            dprintfx(CMD_MSG, 1, 23,
                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this "
                     "command.\n",
                     cmdName);
            fr.finish(1);
        }
        // Unlike the other forms, -f never falls back to the local machine, so a bare -f gives the
        // usage message.
        if (!hosts) usage_exit();
        Vector<string> list(0, 5);
        for (char **h = hosts; *h; ++h) list.insert(string(*h));
        // The cast holds because only cvcancel's option string contains f, so cmd is a
        // CvCancelCommand whenever fmode is set.
        rc = static_cast<CvCancelCommand *>(cmd)->sendTransaction(&list);
    } else {
        char **steps = nullptr, **jobs = nullptr;
        if (first->cluster != 0 && !CreateSteplistJoblist(&steps, &jobs, ids)) usage_exit();
        CvCancelParms cancel;
        CvHoldParms hold;
        // Points to whichever of the two blocks was filled. Both live until the unmatched check,
        // which reads the step and job lists back from the same block.
        CmdParms *parms;
        int refused;
        if (kind == JC_CANCEL) {
            refused = setCvCancelParms(cancel, users, hosts, steps, jobs);
            parms = &cancel;
        } else {
            refused = setCvHoldParms(hold, hold_type, users, hosts, steps, jobs);
            parms = &hold;
        }
        FreeNames(steps);
        FreeNames(jobs);
        // A refused set of parameters ends in the usage message before anything is sent.
        if (refused) usage_exit();
        // With -X the request goes through sendRemoteCommand with the cluster name, otherwise
        // straight to the central manager.
        rc = remote ? sendRemoteCommand(*cmd, parms, cluster.chars())
                    : cmd->sendTransaction(parms, CV_DAEMON_CM, nullptr);
        if (kind == JC_CANCEL)
            finish_if_unmatched(fr, rc, cancel.step_list, cancel.job_list);
        else
            finish_if_unmatched(fr, rc, hold.step_list, hold.job_list);
    }
    FreeNames(users);
    FreeNames(hosts);
    FreeProcs(ids);

    // Needs both tests, because the release texts exist only in cvhold's row.
    const bool release = kind == JC_HOLD && hold_type == CvHoldParms::RELEASE;
    if (rc == CV_SEND_DELIVERED) {
        if (!quiet) say(release ? family->released : family->sent);
        fr.finish(0);
    }
    // The wording follows the request: -f needs an administrator and cvcancel the job's owner. A
    // local cvhold names the DORUM group if there is one and otherwise the owner rule. A remote
    // cvhold adds nothing here and prints only the general line below.
    if (rc == CV_SEND_NOT_ALLOWED) {
        if (fmode)
            dprintfx(CMD_MSG, 1, 23,
                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this "
                     "command.\n",
                     cmdName);
        else if (kind == JC_CANCEL)
            say_not_owner();
        else if (!remote && !say_dorum_refusal(group))
            say_not_owner();
    }
    if (rc == CV_SEND_NOT_ADMIN) {
        if (hold_type == CvHoldParms::SYSTEM_HOLD)
            dprintfx(CMD_MSG, 12, 4,
                     "%1$s: 2512-229 Only a Corvane administrator is permitted to use the -s option of this "
                     "command.\n",
                     cmdName);
        else
            dprintfx(CMD_MSG, 12, 9,
                     "%1$s: 2512-233 Only a Corvane administrator may release a job step from system hold.\n",
                     cmdName);
    }
    // Quiet drops only this general line; the specific reasons above are still printed, and the
    // status is 1 either way.
    if (!quiet) say(release ? family->not_released : family->not_sent);
    fr.finish(1);
}
