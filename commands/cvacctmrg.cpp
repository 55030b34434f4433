// cvacctmrg: gathers the job history (or with -R the reservation history)
// of the job queue daemons of the cluster's machines, or of the machines
// of -h, into one new global history file in the directory of -d or
// GLOBAL_HISTORY. Administrators only.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvAcctMrg.h"
#include "cvapi/api/CvControl.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"

namespace cvacctmrg {

namespace {

// Whether the master of `host` runs a job queue daemon there: the
// SCHEDD_RUNS_HERE of its machine stanza (or of the default one), else the
// global one.
bool runs_schedd(const string &host) {
    // The global keyword is the fallback answer. With no cluster object the machine counts as
    // running the daemon, so it is asked for its history rather than left out.
    CvCluster *c = CvConfigTree::cluster();
    bool here = c ? c->get_bool(KW_SCHEDD_RUNS_HERE) : true;
    if (CvStanza *st = CvConfigTree::find_stanza(host.chars(), CV_MACHINE)) {
        // The walk over the stanza and its defaults only finds out whether the keyword is set at
        // some level; the value is then read through st, not d. If no level sets it, the cluster's
        // value stays in force.
        for (const CvStanza *d = st; d; d = d->defaults())
            if (d->is_set(KW_SCHEDD_RUNS_HERE)) {
                here = st->get_bool(KW_SCHEDD_RUNS_HERE);
                break;
            }
        // Released only here because the walk above goes from st to its defaults; neither is used
        // after this.
        st->rel_ref("cvacctmrg");
    }
    return here;
}

// Whether this machine's ACCT turns on the history that -R (or its
// absence) asks for.
bool accounting_on(bool reservations) {
    // The string is treated as this function's own: strtok_r cuts it up in place and delete[]
    // frees it, which does nothing when the keyword is unset and the pointer is null.
    char *acct = CvConfigTree::param("ACCT");
    bool on = false;
    if (acct) {
        // Words are compared whole and without regard to case. With "a_on,OTHER" the job history
        // counts as on, while a -R run finds no A_RES and gets false.
        for (char *save = nullptr, *w = strtok_r(acct, " ,\t", &save); w;
             w = strtok_r(nullptr, " ,\t", &save))
            if (strcasecmp(w, reservations ? "A_RES" : "A_ON") == 0) on = true;
    }
    delete[] acct;
    return on;
}

}  // namespace

// Only prints. It is handed to the frame as a callback, and run calls it directly before ending
// with status 1.
void usage() {
    dprintfx(CMD_MSG, 3, 1, "%1$s: Usage: cvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n",
             cmdName);
}

// Must not return: the 'H' case in run has no break and would otherwise go on into the version
// output.
[[noreturn]] void extended_usage(CmdFrame &frame) {
    dprintfx(
        CMD_MSG, 3, 8,
        "%1$s: Usage: cvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  "
        "Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the "
        "name "
        "of the command, release number, service level,\n     service level date, and operating system used "
        "to build the command.\n\n -R  Collect reservation history rather than job history.\n\n -h  "
        "<hostlist>\n\n     Specifies a blank delimited list of machines from which to collect data.\n     "
        "The "
        "default is all machines in the Corvane cluster.\n\n -d  <directory>\n\n     Specifies the directory "
        "to hold the new global history file. If not\n     specified, the directory specified in the "
        "GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\ncvacctmrg merges individual "
        "machine "
        "history files together into a single\nhistory file named globalhist.YYYYMMDDHHmm or, if -R is "
        "used,\nreservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\nall the machines "
        "identified in the administration file. To override the\ndefault, specify a machine or a list of "
        "machines using the -h flag.\n\n",
        cmdName);
    frame.finish(0);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvacctmrg"));
    frame.start(argc, argv, usage);

    bool reservations = false;
    const char *directory = nullptr;
    std::vector<string> hosts;
    bool host_option = false;
    opterr = 0;  // an unknown letter gets the usage, not getopt's own line
    // The leading "+" stops getopt at the first word that is no option, so optind then marks the
    // leftover words. An explicit -?, an unknown letter and a missing value for -h or -d all
    // arrive as '?' and take the default branch.
    for (int c; (c = getopt(argc, argv, "+H?vRh:d:")) != -1;) {
        switch (c) {
            case 'H':
                frame.useOut();
                extended_usage(frame);
            case 'v':
                frame.useOut();
                print_version();
                frame.finish(0);
            case 'R':
                reservations = true;
                break;
            case 'd':
                directory = optarg;
                break;
            case 'h':
                // The value and every word after it up to the next option word.
                host_option = true;
                // A repeated -h adds to the list instead of replacing it. For "-h a b -d /x" the
                // hosts become a and b, and optind is left at -d.
                hosts.push_back(string(optarg));
                // Moving optind makes getopt go on after the words taken here. An empty word ends
                // the list too; getopt then stops at it, and it is refused below as a leftover.
                while (optind < argc && argv[optind][0] && argv[optind][0] != '-')
                    hosts.push_back(string(argv[optind++]));
                break;
            default:
                usage();
                frame.finish(1);
        }
    }
    // Words that belong to no option are refused rather than ignored, so a host typed without -h
    // cannot lead to a merge of the whole cluster.
    if (optind < argc) {
        usage();
        frame.finish(1);
    }

    frame.useQuiet();
    // One object serves all hosts: it carries the directory, the file name and the open output
    // file from one transaction to the next, so it is built once, outside the loop. The output
    // mode set just above covers only this construction.
    AcctMrgCommand cmd(string(cmdName), reservations);
    frame.useOut();

    // The administrators' group the security settings ask for.
    string group, keyword, mechanism;
    // A true result with an empty group means that the security settings ask for a group nobody
    // has named, and the command stops. Otherwise group is kept, because two later messages print
    // it.
    if (cv_admin_group(group, keyword, mechanism) && group.empty()) {
        dprintfx(
            CMD_MSG, 8, 35,
            "%1$s: 2512-191 %2$s is enabled for this Corvane cluster. The %3$s keyword of the configuration "
            "file must be assigned a value.\n",
            cmdName, mechanism.chars(), keyword.chars());
        frame.finish(1);
    }

    // The refusing cases have no break, as finish ends the program in each of them. A new case
    // that does not finish needs its own break.
    switch (cmd.verifyConfig()) {
        case AcctMrgCommand::CONFIG_OK:
            break;
        case AcctMrgCommand::CONFIG_NOT_ADMIN:
            dprintfx(CMD_MSG, 1, 23,
                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                     cmdName);
            frame.finish(1);
        case AcctMrgCommand::CONFIG_NOT_DCE_ADMIN:
            dprintfx(CMD_MSG, 8, 36,
                     "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s "
                     "group %4$s are "
                     "permitted to issue this command.\n",
                     cmdName, "DCE", "DCE", group.chars());
            frame.finish(1);
        case AcctMrgCommand::CONFIG_NO_ADMINS:
            dprintfx(CMD_MSG, 1, 8,
                     "%1$s: 2512-007 CORV_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     cmdName);
            frame.finish(1);
        case AcctMrgCommand::CONFIG_NONE:
            dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
            frame.finish(1);
        default:
            break;  // other values count as success
    }

    // The value of -d is set last so that it wins over a directory the object already has from the
    // configuration. Only when neither source gives one is the directory empty here.
    if (directory) cmd.setDirectory(string(directory));
    if (cmd.directory().empty()) {
        dprintfx(
            CMD_MSG, 3, 7,
            "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
            "directory.\n",
            cmdName);
        frame.finish(1);
    }

    // A directory that is not there, or not one this user may write in,
    // would fail every transfer as an error of the transfer: say so first.
    {
        struct stat st;
        const char *dir = cmd.directory().chars();
        // Only the first failure is kept, and errno is read right after the call that set it. For
        // a plain file stat succeeds, S_ISDIR is false and e becomes ENOTDIR. Both permissions are
        // needed to create a file in a directory, and access checks them for the real user id.
        const int e = stat(dir, &st) != 0             ? errno
                      : !S_ISDIR(st.st_mode)          ? ENOTDIR
                      : access(dir, W_OK | X_OK) != 0 ? errno
                                                      : 0;
        if (e != 0) {
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "%1$s: The directory %2$s cannot hold the global history file: %3$s.\n", cmdName, dir,
                     strerror(e));
            frame.finish(1);
        }
    }

    // Hosts named with -h are only brought to their full names. They do not pass the runs_schedd
    // filter, so a named machine without the daemon is still contacted and reported in the loop
    // below.
    if (host_option) {
        for (string &h : hosts) formFullHostname(h);
    } else {
        Vector<string> names(0, 5);
        // Only a negative result is an error. An empty list goes through: the loop then contacts
        // nobody and the exit status is 0.
        if (getClusterMachineNames(names, nullptr, nullptr, 1) < 0) {
            dprintfx(CMD_MSG, 1, 22, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", cmdName);
            frame.finish(1);
        }
        // Only machines that run a job queue daemon keep a history.
        for (int i = 0; i < names.size(); ++i)
            if (runs_schedd(names[i])) hosts.push_back(names[i]);
    }

    // Built once before the first transfer. The name contains the time down to the minute, so a
    // name built for each host could spread one run over several files.
    cmd.buildFileName();
    // A machine whose history could not be had fails the command.
    int failed = 0, no_history = 0;
    // A failure is noted but does not end the loop, so the remaining machines are still collected.
    for (const string &host : hosts) {
        const char *h = host.chars();
        const int got = cmd.sendTransaction(CV_DAEMON_SCHEDD, host);
        if (got != AcctMrgCommand::TRANSFERRED && got != AcctMrgCommand::EMPTY_HISTORY &&
            got != AcctMrgCommand::NO_HISTORY)
            failed = 1;
        switch (got) {
            case AcctMrgCommand::TRANSFERRED:
                // The cast makes the argument fit %llu whatever integer type bytes() has.
                dprintfx(CMD_MSG, 3, 9, "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n",
                         cmdName, h, (unsigned long long)cmd.bytes());
                break;
            case AcctMrgCommand::SEND_FAILED:
                dprintfx(CMD_MSG, 1, 17,
                         "%1$s: 2512-017 Command transmission to Corv_schedd on host %2$s failed.\n", cmdName,
                         h);
                break;
            case AcctMrgCommand::NO_SPACE:
                dprintfx(CMD_MSG, 3, 5,
                         "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s "
                         "aborted.\n",
                         cmdName, cmd.fileName().chars(), h);
                break;
            case AcctMrgCommand::EMPTY_HISTORY:
                dprintfx(CMD_MSG, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", cmdName, h);
                break;
            case AcctMrgCommand::NO_HISTORY:
                // Counted for the hint after the loop, which needs to know whether each host gave
                // this same answer.
                ++no_history;
                dprintfx(CMD_MSG, 3, 2, "%1$s: No history file is available on host %2$s.\n", cmdName, h);
                break;
            case AcctMrgCommand::RECEIVE_FAILED:
                dprintfx(CMD_MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", cmdName, h);
                break;
            case AcctMrgCommand::REFUSED:
                // Two messages for one refusal: first the general failure with the host, then the
                // reason, with the group that cv_admin_group filled in at the start.
                dprintfx(CMD_MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", cmdName, h);
                dprintfx(CMD_MSG, 8, 36,
                         "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s "
                         "group %4$s "
                         "are permitted to issue this command.\n",
                         cmdName, "DORUM", "DORUM", group.chars());
                break;
            default:
                dprintfx(CMD_MSG, 1, 20, "%1$s: 2512-021 Cannot connect to Corv_schedd on host %2$s.\n",
                         cmdName, h);
                break;
        }
    }
    // Closed only after the last host, because the transfers share this one file.
    cmd.closeFile();
    // No machine keeps a history while the job queue daemons record none:
    // name the keyword that turns it on.
    if (no_history > 0 && no_history == int(hosts.size()) && !accounting_on(reservations)) {
        // Reached only if each host asked had no history file. With three hosts, two without a
        // file and one with an empty file, the counts are 2 and 3 and the hint stays away. The
        // test for more than zero covers an empty host list, where 0 would equal 0.
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "%1$s: The configuration does not turn %2$s accounting on: ACCT = %3$s records it.\n",
                 cmdName, reservations ? "reservation" : "job", reservations ? "A_RES" : "A_ON");
    }
    // A missing or empty history alone leaves the status at 0; any other result except a transfer
    // made it 1.
    frame.finish(failed);
}

}  // namespace cvacctmrg

int main(int argc, char **argv) { return cvacctmrg::run(argc, argv); }
