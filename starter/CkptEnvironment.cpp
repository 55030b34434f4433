// The checkpoint variables of a step's environment (see Environment.h):
// CHECKPOINT, the checkpoint file names, the checkpoint library's job id,
// physical network and log settings, and the restart data lines.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "starter/Environment.h"

namespace {

StepVars *vars_of(Step *s) {
    JobStep *js = dynamic_cast<JobStep *>(s);
    return js ? js->stepVars() : nullptr;
}

const CvLocalSettings *local() {
    return CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
}

// The primary adapter's network: the first interface that is up, not a
// loopback, and carries an IPv4 address ("" when there is none).
string primary_network() {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return string("");
    string name;
    for (struct ifaddrs *a = all; a && name.empty(); a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) &&
            !(a->ifa_flags & IFF_LOOPBACK))
            name = a->ifa_name;
    freeifaddrs(all);
    return name;
}

}  // namespace

void Environment::setUserVar(const char *name, const string &value) {
    string entry = string(name) + "=" + value;
    if (string *existing = findUserVar(name))
        *existing = entry;
    else
        userVars().insert(entry);
}

void Environment::addUnlessSet(const char *name, const string &value) {
    if (!findUserVar(name)) userVars().insert(string(name) + "=" + value);
}

void Environment::setCkptState() { setUserVar("CHECKPOINT", string("yes")); }

void Environment::setCkptFile(Step *step) {
    StepVars *sv = vars_of(step);
    if (!sv) return;
    setUserVar("CORV_CKPT_FILE", sv->seldom()._ckpt_file.chars()[0] == '/'
                                     ? sv->seldom()._ckpt_file.get()
                                     : sv->seldom()._ckpt_dir + "/" + sv->seldom()._ckpt_file);
}

void Environment::changeCkptFile(Step *step) {
    StepVars *sv = vars_of(step);
    if (!sv) return;
    setUserVar("MP_CKPTFILE", sv->seldom()._ckpt_file);
    setUserVar("MP_CKPTDIR", sv->seldom()._ckpt_dir);
}

void Environment::setCkptJobID(const string &id) { setUserVar("KIVO_JOBID", id); }

void Environment::setKivoPhysnet() {
    if (findUserVar("KIVO_PHYSNET")) return;
    string net = primary_network();
    if (!net.empty()) userVars().insert(string("KIVO_PHYSNET=") + net);
}

void Environment::setKivoDebug() {
    if (!dprintf_flag_is_set(D_CKPT)) return;
    const int full = dprintf_flag_is_set(D_FULLDEBUG);
    const CvLocalSettings *ls = local();
    string dir = ls ? ls->log_dir() : "";
    string v;
    addUnlessSet("CV_KIVO_LOG", v.sprintf("%s/cv_kivo_log.%d", dir.chars(), static_cast<int>(getpid())));
    addUnlessSet("KIVO_LOG_FILE", dir + "/kivo-@jobid@.log");
    addUnlessSet("KIVO_KVO_LOG", dir + "/kvo-@jobid@-@node@-@pid@.log");
    if (full) addUnlessSet("KIVO_KIVOS_LOG", dir + "/kivos-@jobid@-@node@-@pid@.log");
    addUnlessSet("KIVO_LOG_PRIORITY", string(full ? "DEBUG" : "INFO"));
    addUnlessSet("KVO_LOG_PRIORITY", string(full ? "DEBUG" : "INFO"));
}

int Environment::setRestartEnv(Step *step, string &text) {
    StepVars *sv = vars_of(step);
    Job *job = step ? step->job() : nullptr;
    const CvLocalSettings *ls = local();
    string e;
    text += string("CORV_STEP_ID=") + (step ? step->id() : string()) + "\n";
    text += string("CORV_COMM_DIR=") + (ls ? ls->comm_dir() : "") + "\n";
    text += string("CORV_JOB_NAME=") + (job ? job->name() : string()) + "\n";
    text += string("CORV_STEP_CLASS=") + (sv ? sv->_step_class : string()) + "\n";
    text += string("CORV_STEP_ACCT=") + (sv ? sv->_account : string()) + "\n";
    text += string("CORV_STEP_GROUP=") + (sv ? sv->_group : string()) + "\n";
    text += e.sprintf("CORV_STARTD_PORT=%d\n", ls ? ls->startd_stream_port() : 9611);
    text += e.sprintf("CORV_PID=%d\n", static_cast<int>(getpid()));
    return 8;
}
