// cvfavorjob and cvfavoruser (see FavorFamily.h).
#include "commands/lib/FavorFamily.h"

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobControl.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/base/CvError.h"

namespace {

// Joined to the neighbouring literals at compile time, so both long usage texts share one wording.
// It must stay a plain string literal for that to work.
#define FAVOR_OPTIONS                                                                                        \
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v " \
    " "                                                                                                      \
    "Outputs the name of the command, release number, service level,\n     service level date, and "         \
    "operating system "                                                                                      \
    "used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error "           \
    "messages.\n\n"

// Everything that differs in wording between the two commands. The CmdMsg texts are printed with
// cmdName as their sole argument, so they may refer to %1$s only.
struct Family {
    // Also selects the frame specification and is handed to the command object.
    const char *name;
    CmdMsg usage, long_usage, sent, not_sent;
    // Takes four arguments: the command, the security mechanism, the kind of group and the group's
    // name.
    const char *dce_not_admin;  // 2512-193 for a DCE user who is no administrator
};

// Indexed by FavorKind, so the rows must stay in the order FAVOR_JOB, FAVOR_USER.
const Family kFamily[] = {
    {"cvfavorjob",
     {CV_CAT(10, 1, "%1$s: Usage: cvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n")},
     {CV_CAT(
         10, 2,
         "%1$s: Usage: cvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n" FAVOR_OPTIONS
         " -u  Unfavors previously favored jobs, requeuing them according to\n     their original priority "
         "levels.\n\n joblist\n\n     Is a blank-delimited list of jobs of the form host.jobid.stepid .\n\n  "
         "   "
         "host   : the name of machine to which the job was submitted.\n              The default is the "
         "local "
         "machine.\n     jobid  : the job ID assigned to the job when it was submitted\n              using "
         "the "
         "cvsubmit command. jobid is required.\n     stepid : the step ID assigned to the job when it was "
         "submitted\n              using the cvsubmit command. The default is to include\n              all "
         "the "
         "steps of the job.\n\n")},
     {CV_CAT(10, 3, "%1$s: Favorjob command has been sent to the central manager.\n")},
     {CV_CAT(10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n")},
     "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s group %4$s are "
     "permitted "
     "to issue this command.\n"},
    {"cvfavoruser",
     {CV_CAT(11, 1, "%1$s: Usage: cvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n")},
     {CV_CAT(
         11, 2,
         "%1$s: Usage: cvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n" FAVOR_OPTIONS
         " -u  Unfavors previously favored users, reordering their jobs(s)\n     according to their original "
         "priority level(s). If -u is not\n     specified, the user's job(s) are favored.\n\n userlist\n\n   "
         "  Is "
         "a blank-delimited list of users whose jobs are given the\n     highest priority. If -u is "
         "specified, "
         "userlist jobs are unfavored.\n\n")},
     {CV_CAT(11, 3, "%1$s: Favoruser command has been sent to the central manager.\n")},
     {CV_CAT(11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n")},
     "%1$s: 2512-193  %2$s is enabled for this Corvane cluster. Only members of the  %3$s group %4$s are "
     "permitted to issue this command.\n"},
};

// Kept at file level because usage() is passed as a callback without arguments. favor_main must
// set it before anything here prints.
const Family *family;
// Points at favor_main's local frame, so it is valid only while that function runs, and
// usage_exit() needs it set first.
CmdFrame *frame;

void say(const CmdMsg &m) { dprintfx(CMD_MSG, m.set, m.number, m.text, cmdName); }
void usage() { say(family->usage); }
[[noreturn]] void usage_exit() {
    usage();
    frame->finish(1);
}

}  // namespace

// Runs in a fixed order: help options, command object and configuration, early authority checks,
// option parsing, then one request to the central manager. Each path ends in finish(), which is
// what lets the function be noreturn: status 0 for help, version or a delivered request, 1 for the
// failures handled here.
void favor_main(FavorKind kind, int argc, char **argv) {
    family = &kFamily[kind];
    CmdFrame fr(*cmd_frame_spec(family->name));
    frame = &fr;
    fr.start(argc, argv, usage);
    if (argc < 2) usage_exit();
    // Answers -?, -H and -v before any configuration or authority check, so those work for users
    // who may not issue the command.
    job_first_pass(fr, argc, argv, usage, family->long_usage);

    CvJobCommand *cmd = make_quietly(fr, [kind]() -> CvJobCommand * {
        if (kind == FAVOR_JOB) return new CvFavorjobCommand(string(family->name));
        return new CvFavoruserCommand(string(family->name));
    });
    // A failure is only reported; the run goes on to the checks below.
    if (!cmd->verifyConfig())
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
    // Only early refusals: the central manager decides by the
    // connection's identity.
    string group;
    // With DCE the user must have an identity, be an administrator and hold credentials that last
    // long enough. With DORUM only the group setting is checked here, and a refusal comes back as
    // the send result. Otherwise a plain administrator test applies and group stays empty.
    if (cv_dce_security_on()) {
        cmd_require_dce_identity(cmd->process(), fr);
        group = admin_group_check(fr);
        if (!user_is_cv_administrator(cmd->process())) {
            dprintfx(CMD_MSG, 8, 36, family->dce_not_admin, cmdName, "DCE", "DCE", group.chars());
            fr.finish(1);
        }
        // In seconds: 299 is refused, 300 passes, matching the 5 minutes in the message.
        if (remaining_dce_cred_life(cmd->process()) < 300) {
            dprintfx(CMD_MSG, 8, 32,
                     "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes "
                     "of your "
                     "DCE credentials are less than 5 minutes.\n",
                     cmdName);
            fr.finish(1);
        }
    } else if (cv_security_mechanism_is("DORUM")) {
        group = admin_group_check(fr);
    } else if (!user_is_cv_administrator(cmd->process())) {
        dprintfx(CMD_MSG, 1, 23,
                 "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                 cmdName);
        fr.finish(1);
    }
    init_params();

    // type 0 favors and 1 unfavors; -u sets it, and it goes unchanged into the request.
    int quiet = 0, type = 0;
    PROC_ID *ids = nullptr;
    char **users = nullptr;
    CvGetOpt opt(argc, argv, "qu");
    for (int c; (c = opt.next()) != -1;) {
        if (c == 'q') {
            quiet = 1;
        } else if (c == 'u') {
            type = 1;
        } else if (c == '@') {
            char **l = opt.list();
            if (l && l[0]) {
                // The parsing calls move cur, while l keeps the start of the list for freelist.
                char **cur = l;
                if (kind == FAVOR_JOB) {
                    PROC_ID *more = nullptr;
                    int ok = GetProcs(&cur, &more);
                    CvGetOpt::freelist(l);
                    if (!ok) fr.finish(1);
                    // A later list replaces the earlier one; the two are not merged.
                    FreeProcs(ids);
                    ids = more;
                    continue;
                }
                FreeNames(users);
                users = GetStrings(&cur);
            }
            // Reached for user lists and for an empty list. A job list was already released above
            // and left through continue, so it is not freed twice.
            CvGetOpt::freelist(l);
        } else {
            usage_exit();
        }
    }

    int refused, rc;
    if (kind == FAVOR_JOB) {
        char **steps = nullptr, **jobs = nullptr;
        // A first entry with cluster 0 means no job was named. Then steps and jobs both stay null
        // and setCvFavorjobParms decides whether that is refused.
        if (ids && ids[0].cluster != 0 && !CreateSteplistJoblist(&steps, &jobs, ids)) usage_exit();
        CvFavorjobParms parms;
        refused = setCvFavorjobParms(parms, type, steps, jobs);
        // The lists are released before the send, which works from parms alone.
        FreeNames(steps);
        FreeNames(jobs);
        FreeProcs(ids);
        if (refused) usage_exit();
        rc = cmd->sendTransaction(&parms, CV_DAEMON_CM, nullptr);
        // Comes before the general result handling because it may report unmatched steps or jobs
        // and exit with 1. The user branch has no such lists to check.
        finish_if_unmatched(fr, rc, parms.step_list, parms.job_list);
    } else {
        CvFavoruserParms parms;
        refused = setCvFavoruserParms(parms, type, users);
        FreeNames(users);
        if (refused) usage_exit();
        rc = cmd->sendTransaction(&parms, CV_DAEMON_CM, nullptr);
    }
    if (rc == CV_SEND_DELIVERED) {
        if (!quiet) say(family->sent);
        fr.finish(0);
    }
    // The refusal is printed even with -q; quiet drops only the general sent and not-sent lines.
    // An empty group leads to the plain administrator message.
    if (rc == CV_SEND_NOT_ALLOWED) say_admin_refusal(group);
    if (!quiet) say(family->not_sent);
    fr.finish(1);
}
