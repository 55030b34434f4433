// The control command object of cvctl (see CvControl.h).
#include "cvapi/api/CvControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/process/NetProcess.h"

ControlCommand::ControlCommand(const string &program) : _name(program), _process(nullptr), _status(0) {
    // The configuration reader's own lines are for daemons' logs: the
    // command reports a missing configuration through verifyConfig.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    // The default printer is null just around this call. The user's printer has to be put back
    // before anything meant for the user is printed.
    _process = ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    // Without local settings _master stays empty, and verifyConfig then cannot get past its master
    // program check.
    if (ls) _master = ls->daemon(CV_MASTER).program;
    _local = cv_local_hostname();
}

// The first failing check decides the result, so a user who is not an administrator still hears
// first about an empty administrator list or a missing master program.
int ControlCommand::verifyConfig() {
    if (!_process || !CvConfigTree::is_configured()) return CTL_CONFIG_NONE;
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) return CTL_CONFIG_NONE;
    if (cl->administrators().empty()) return CTL_CONFIG_NO_ADMINS;
    // The master program is run by path: an absolute path to a file.
    struct stat st;
    // The empty test comes before the first character is read. stat follows symbolic links, so a
    // link to a regular file passes, while a directory does not.
    if (_master.empty() || _master.chars()[0] != '/' || stat(_master.chars(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return CTL_CONFIG_NO_MASTER;
    string me;
    // A uid that has no name cannot be matched against the administrator list, so it counts as not
    // being in it.
    if (getpwuid_cv(getuid(), me) != 0) return CTL_CONFIG_NOT_ADMIN;
    for (const string &a : cl->administrators())
        if (a == me) return CTL_CONFIG_OK;
    return CTL_CONFIG_NOT_ADMIN;
}

// Stops at the first name that fails and prints a message for that one alone. The classes are
// checked before the machines, and a mode other than 1 ignores hosts.
int ControlCommand::verifyClasses(CtlParms *parms, int mode, char **hosts) {
    const dflags_t flags = D_ALWAYS | D_NOHEADER | D_NLS;
    if (!parms || parms->names.size() == 0) {
        dprintfx(flags, 60, 70, "%1$s: 2512-930 No class was named.\n", dprintf_command());
        return -2;
    }
    for (int i = 0; i < parms->names.size(); ++i) {
        CvStanza *c = CvConfigTree::find_stanza(parms->names[i].chars(), CV_CLASS_STANZA);
        if (!c) {
            dprintfx(flags, 60, 71,
                     "%1$s: 2512-931 The class %2$s is not defined in the administration file.\n",
                     dprintf_command(), parms->names[i].chars());
            return 0;
        }
        // The lookup serves as proof that the stanza exists, so its reference is given back at
        // once.
        c->rel_ref("ControlCommand::verifyClasses");
    }
    if (mode == 1 && hosts)
        for (char **h = hosts; *h; ++h) {
            CvStanza *m = CvConfigTree::find_stanza(*h, CV_MACHINE);
            if (!m) {
                dprintfx(flags, 60, 72,
                         "%1$s: 2512-932 The machine %2$s is not defined in the administration file.\n",
                         dprintf_command(), *h);
                return -1;
            }
            m->rel_ref("ControlCommand::verifyClasses");
        }
    return 1;
}

// A success leaves _status untouched. After a failed send the caller must therefore clear it with
// setStatus(0) before status() can speak for the next machine.
int ControlCommand::sendTransaction(CtlParms *parms, int daemon, const char *host) {
    if (!parms || (daemon != CV_DAEMON_MASTER && daemon != CV_DAEMON_SCHEDD)) {
        _status = CTL_STATUS_FAILED;
        return 0;
    }
    // Name and uid are for the daemon's log: the connection's identity
    // decides.
    getpwuid_cv(getuid(), parms->user_name);
    parms->uid = static_cast<int>(getuid());
    CvElementRequest tx(71, daemon == CV_DAEMON_MASTER ? CV_KIND_MASTER : CV_KIND_SCHEDD, parms);
    CvError *err = nullptr;
    if (cv_send_request(&tx, daemon, host, &err) != CV_REQUEST_OK) {
        cv_error(err, 1);
        delete err;
        _status = CTL_STATUS_FAILED;
        return 0;
    }
    // The master answers 0; the job queue daemon's purge answers 1 once it
    // has the request.
    if (tx.answer == 0 || (daemon == CV_DAEMON_SCHEDD && tx.answer == 1)) return 1;
    // The daemon's numbers differ from the status numbers: answer -1 becomes -3, -2 stays -2, and
    // another value such as -5 becomes -1. A refusal prints nothing here, unlike a failed
    // delivery.
    _status = tx.answer == -1   ? CTL_STATUS_REFUSED
              : tx.answer == -2 ? CTL_STATUS_CONFIG_REFUSED
                                : CTL_STATUS_FAILED;
    return 0;
}
