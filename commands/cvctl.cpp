// cvctl: the administrators' control of the daemons of one machine or of
// every machine of the cluster. start runs the master program here and
// cvctl itself through the remote shell elsewhere; version runs the master
// program with -V the same way; purge goes to the job queue daemon; every
// other keyword goes to the master daemon as a control record.
//
// Nothing is run through a shell: the programs get argument vectors, and
// the words a remote shell carries are quoted for the shell on the far side.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvControl.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/CvError.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/Machine.h"
#include "cvapi/threads/Process.h"

// The quiet flag (-q) and the -h machine as a host list, by name.
int silent = 0;
char **ptp_hostlist = nullptr;

namespace cvctl {

void short_usage() {
    dprintfx(CMD_MSG, 8, 7, "%1$s: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n",
             cmdName);
}

void long_usage() {
    dprintfx(
        CMD_MSG, 8, 16,
        "%1$s: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t        \n\t-H means "
        "\"display usage\"\n\t\t        \t-v means \"display command version\"\n\t\t        \t-q means "
        "\"display error messages only\"\n\t\t        \t-g means \"send command to all machines in the "
        "cluster\"\n\t\t        \t-h means \"send command to <hostname>\"\n\t\t        \n\tWhere <keyword> "
        "is "
        "one of\n\t\t        \t\t\"version\"\n\t\t        \t\t\"start [drained]\"\n\t\t        "
        "\t\t\"stop\"\n\t\t        \t\t\"recycle\"\n\t\t        \t\t\"reconfig\"\n\t\t        "
        "\t\t\"dumplogs\"\n\t\t        \t\t\"flush\"\n\t\t        \t\t\"suspend\"\n\t\t        \t\t\"drain "
        "[schedd | startd [<classlist> | allclasses]]\"\n\t\t        \t\t\"resume [schedd | startd "
        "[<classlist> | allclasses]]\"\n\t\t        \t\t\"purge <machinelist>\"\n\t\t        \t\t\"capture "
        "<eventname>\"\n",
        cmdName);
}

void long_usage_unless_quiet() {
    if (!silent) long_usage();
}

void incompatible(const char *option, const char *other) {
    dprintfx(CMD_MSG, 1, 36,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, option, other);
    short_usage();
}

void sigint_handler(int) {}

void pause_100ms() {
    struct timespec t = {0, 100000000};
    nanosleep(&t, nullptr);
}

// A word as the far side's POSIX shell reads it back unchanged: as it is
// when it holds only characters no shell treats specially, else in single
// quotes.
string shell_word(const string &w) {
    bool plain = !w.empty();
    for (const char *p = w.chars(); *p && plain; ++p) {
        const char c = *p;
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                strchr("_./=:,+@%-", c);
    }
    if (plain) return w;
    string q("'");
    for (const char *p = w.chars(); *p; ++p) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += string(p, 1);
    }
    q += "'";
    return q;
}

// LANG for the far side: the caller's when it is a locale name, else "C".
string remote_lang() {
    const char *lang = getenv("LANG");
    if (!lang || !*lang || strlen(lang) > 64) return "C";
    for (const char *p = lang; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("_.@-", c)))
            return "C";
    }
    return lang;
}

// Runs the program of `words[0]` with `words` (no shell) and waits for it.
// -1 when it could not be started (also an exec that failed in the child),
// else its wait status.
int run_and_wait(const std::vector<string> &words) {
    if (words.empty()) return -1;
    std::vector<char *> argv;
    for (const string &w : words) argv.push_back(const_cast<char *>(w.chars()));
    argv.push_back(nullptr);
    Process p;
    if (p.spawnv(nullptr, -1, nullptr, words[0].chars(), argv.data()) != 0) return -1;
    p.wait_for_child(-1);
    const int st = p.status();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return -1;
    return st;
}

// The line for one machine after a send: Sent (unless quiet), or 2512-183
// counted in `errors`.
void report_send(int failed, const char *keyword, const char *host, int &errors) {
    if (failed) {
        dprintfx(CMD_MSG, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", cmdName,
                 keyword, host);
        ++errors;
    } else if (!silent) {
        dprintfx(CMD_MSG, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword, host);
    }
}

void not_starting(const char *host) {
    dprintfx(CMD_MSG, 8, 6, "%s: Not starting Corvane on %s.\n", cmdName, host);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvctl"));
    frame.start(argc, argv, long_usage);  // a word beginning "-?": the long usage, exit 0

    int all = 0;
    string target;
    int have_target = 0;
    opterr = 0;
    // "+": the options end at the keyword, so that a word after it that
    // begins with "-" is seen as such.
    for (int c; (c = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
        switch (c) {
            case 'h':
                if (all) {
                    incompatible("-h", "-g");
                    frame.finish(1);
                }
                target = optarg;
                have_target = 1;
                break;
            case 'g':
                if (have_target) {
                    incompatible("-g", "-h");
                    frame.finish(1);
                }
                all = 1;
                break;
            case 'q':
                silent = 1;
                break;
            case 'v':
                print_version();
                frame.finish(0);
            case 'H':
                long_usage_unless_quiet();
                frame.finish(0);
            case 'a':
            case 's':
                long_usage_unless_quiet();
                frame.finish(1);
            default:
                short_usage();
                frame.finish(1);
        }
    }
    const int kw_index = optind;
    if (kw_index >= argc || strcmp(argv[kw_index], "-") == 0) {
        long_usage_unless_quiet();
        frame.finish(1);
    }
    for (int i = kw_index; i < argc; ++i)
        if (argv[i][0] == '-') {
            long_usage_unless_quiet();
            frame.finish(1);
        }
    const char *keyword = argv[kw_index];
    const int is_start = strcmp(keyword, "start") == 0;

    ControlCommand *cmd = nullptr;
    if (is_start && frame.err()) Printer::setDefPrinter(frame.err());
    try {
        cmd = new ControlCommand(string(cmdName));
    } catch (CvError *e) {
        frame.useOut();
        e->explain(1);
        delete e;
        frame.finish(1);
    }
    frame.useOut();

    // Security settings.
    CvCluster *cl = CvConfigTree::cluster();
    cmd_require_dce_identity(cmd->process(), frame);
    if (cl && cv_security_mechanism_is("DORUM")) {
        for (CvKeyword kw : {KW_SEC_ADMIN_GROUP, KW_SEC_SERVICES_GROUP}) {
            const char *v = cl->get_string(kw);
            if (!v || !*v) {
                dprintfx(CMD_MSG, 8, 35,
                         "%1$s: 2512-191 %2$s is enabled for this Corvane cluster. The %3$s keyword of the "
                         "configuration file must be assigned a value.\n",
                         cmdName, "DORUM",
                         kw == KW_SEC_ADMIN_GROUP ? "SEC_ADMIN_GROUP" : "SEC_SERVICES_GROUP");
                frame.finish(1);
            }
        }
    }

    switch (cmd->verifyConfig()) {
        case CTL_CONFIG_OK:
            break;
        case CTL_CONFIG_NONE:
            dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName);
            frame.finish(1);
        case CTL_CONFIG_NO_ADMINS:
            dprintfx(CMD_MSG, 1, 8,
                     "%1$s: 2512-007 CORV_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     cmdName);
            frame.finish(1);
        case CTL_CONFIG_NOT_ADMIN:
            if (is_start) break;
            dprintfx(CMD_MSG, 1, 23,
                     "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                     cmdName);
            frame.finish(1);
        case CTL_CONFIG_NOT_DCE: {
            string group, kwname, mech;
            cv_admin_group(group, kwname, mech);
            dprintfx(CMD_MSG, 8, 36,
                     "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s "
                     "group %4$s are "
                     "permitted to issue this command.\n",
                     cmdName, "DCE", "DCE", group.chars());
            frame.finish(1);
        }
        case CTL_CONFIG_NO_MASTER:
            dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-034 File %2$s not found.\n", cmdName,
                     cmd->masterPath().chars());
            frame.finish(1);
        default:
            frame.finish(1);
    }

    // The machine the request is for.
    if (have_target) {
        if (!cv_valid_hostname(target.chars())) {
            dprintfx(CMD_MSG, 8, 60, "%1$s: 2512-933 The host name \"%2$s\" is not valid.\n", cmdName,
                     target.chars());
            frame.finish(1);
        }
        formFullHostname(target);
        int count = 1;
        set_ptp_hostlist(&ptp_hostlist, target.chars(), &count);
    } else {
        target = cmd->localHost();
    }

    CtlParms parms;
    switch (parms.setCtlParms(argc, argv, kw_index)) {
        case CtlParms::SET_BAD_KEYWORD:
            dprintfx(CMD_MSG, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, keyword);
            long_usage_unless_quiet();
            frame.finish(1);
        case CtlParms::SET_NO_EVENT:
            dprintfx(CMD_MSG, 8, 12,
                     "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", cmdName);
            long_usage_unless_quiet();
            frame.finish(1);
        case CtlParms::SET_NO_MACHINES:
            dprintfx(CMD_MSG, 8, 8,
                     "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", cmdName);
            long_usage_unless_quiet();
            frame.finish(1);
        default:
            break;
    }
    const int code = parms.operation;

    // The class check of a class drain or resume.
    if ((code == CtlParms::DRAIN_CLASS || code == CtlParms::RESUME_CLASS) && parms.names.size() > 0 &&
        parms.names[0] != "allclasses") {
        int rc;
        if (code == CtlParms::RESUME_CLASS && have_target) {
            rc = cmd->verifyClasses(&parms, 1, ptp_hostlist);
        } else {
            char *hosts[2] = {all ? nullptr : strdup(target.chars()), nullptr};
            rc = cmd->verifyClasses(&parms, 0, all ? nullptr : hosts);
            free(hosts[0]);
        }
        if (rc == -2 || rc == -1 || rc == 0) frame.finish(22);
    }

    // The machines, in the order they are served.
    Vector<string> hosts(0, 5);
    if (all) {
        if (code == CtlParms::START || code == CtlParms::START_DRAINED) {
            getClusterMachineNames(hosts, nullptr, nullptr, 0);
        } else if (getClusterMachineNames(hosts, nullptr, nullptr, 1) == 0) {
            getClusterMachineNames(hosts, nullptr, nullptr, 0);
        }
    } else {
        hosts.insert(target);
    }

    if (code != CtlParms::PURGE && code != CtlParms::VERSION && code != CtlParms::START_DRAINED) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
    }

    // The remote shell: an absolute path to a program.
    string rsh("/usr/bin/rsh");
    const char *rsh_value = cl ? cl->get_string(KW_CV_RSH_COMMAND) : "default";
    if (rsh_value && *rsh_value && strcmp(rsh_value, "default") != 0) {
        struct stat st;
        if (rsh_value[0] != '/' || stat(rsh_value, &st) != 0 || !S_ISREG(st.st_mode)) {
            dprintfx(
                CMD_MSG, 26, 181,
                "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
                "found on the system.  Please verify that the full path name of the executable is "
                "specified.\n",
                cmdName, "CV_RSH_COMMAND", rsh_value, rsh_value);
            frame.finish(1);
        }
        rsh = rsh_value;
    }

    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string master = cmd->masterPath();
    const string local = cmd->localHost();
    const int authenticate = cl && cl->get_bool(KW_MACHINE_AUTHENTICATE);
    Vector<string> machines(0, 5);
    if (authenticate) getClusterMachineNames(machines, nullptr, nullptr, 0);

    int errors = 0;
    for (int i = 0; i < hosts.size(); ++i) {
        const string host = hosts[i];
        if (!cv_valid_hostname(host.chars())) {
            dprintfx(CMD_MSG, 8, 60, "%1$s: 2512-933 The host name \"%2$s\" is not valid.\n", cmdName,
                     host.chars());
            ++errors;
            continue;
        }
        const int is_local = host == local;
        if (code == CtlParms::PURGE) {
            const int failed =
                !cmd->sendTransaction(&parms, CV_DAEMON_SCHEDD, host.chars()) || cmd->status() != 0;
            report_send(failed, keyword, host.chars(), errors);
            cmd->setStatus(0);
        } else if (code == CtlParms::VERSION) {
            fflush(nullptr);
            if (is_local)
                run_and_wait({master, string("-V")});
            else
                run_and_wait({rsh, host, string("-n"), string("LANG=") + remote_lang(), shell_word(master),
                              string("-V")});
        } else if (code == CtlParms::START || code == CtlParms::START_DRAINED) {
            if (authenticate) {
                Machine *m = Machine::get_machine(host.chars());
                int listed = 0;
                if (!m) {
                    dprintfx(CMD_MSG, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n",
                             cmdName, host.chars());
                    ++errors;
                } else {
                    for (int j = 0; j < machines.size() && !listed; ++j)
                        listed = m->nameCompare(machines[j]) == 0;
                    m->rel_ref("Machine::get_machine");
                }
                if (!listed) {
                    dprintfx(CMD_MSG, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.chars());
                    not_starting(host.chars());
                    continue;
                }
            }
            if (is_local) {
                if (!silent)
                    dprintfx(CMD_MSG, 8, 2, "%1$s: Attempting to start Corvane on host %2$s\n", cmdName,
                             host.chars());
                std::vector<string> words = {master};
                if (silent) words.push_back("-q");
                if (code == CtlParms::START_DRAINED) words.push_back("-d");
                const char *core = cl ? cl->get_string(KW_MASTER_COREDUMP_DIR) : "";
                if (core && *core && strcmp(core, "/tmp") != 0) {
                    words.push_back("-C");
                    words.push_back(core);
                }
                fflush(nullptr);
                if (run_and_wait(words) == -1) not_starting(host.chars());
            } else {
                // cvctl of the BIN directory there, with the quiet flag, the
                // keyword and its operands (no -g, no -h: it serves its own
                // machine).
                std::vector<string> words = {rsh, host, string("-n"),
                                             shell_word(string(ls ? ls->bin_dir() : "") + "/cvctl")};
                if (silent) words.push_back("-q");
                for (int a = kw_index; a < argc; ++a) words.push_back(shell_word(string(argv[a])));
                fflush(nullptr);
                if (run_and_wait(words) == -1) not_starting(host.chars());
                pause_100ms();
            }
        } else {
            const int failed =
                !cmd->sendTransaction(&parms, CV_DAEMON_MASTER, host.chars()) || cmd->status() != 0;
            if (failed && cmd->status() == CTL_STATUS_REFUSED) {
                if (cv_security_mechanism_is("DORUM"))
                    dprintfx(CMD_MSG, 8, 36,
                             "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the "
                             "%3$s group "
                             "%4$s are permitted to issue this command.\n",
                             cmdName, "DORUM", "UNIX", cl ? cl->get_string(KW_SEC_ADMIN_GROUP) : "");
                else
                    dprintfx(
                        CMD_MSG, 1, 23,
                        "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                        cmdName);
                ++errors;
            } else if (failed && cmd->status() == CTL_STATUS_CONFIG_REFUSED) {
                dprintfx(
                    D_ALWAYS | D_NOHEADER,
                    "%1$s: The master on %2$s refused the reconfig: it cannot take the configuration files "
                    "as they are (its log says why). The daemons keep the configuration in force.\n",
                    cmdName, host.chars());
                ++errors;
            } else {
                report_send(failed, keyword, host.chars(), errors);
            }
            cmd->setStatus(0);
            if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) pause_100ms();
        }
    }
    delete cmd;
    frame.finish(errors ? 1 : 0);
}

}  // namespace cvctl

int main(int argc, char **argv) { return cvctl::run(argc, argv); }
