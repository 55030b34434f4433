// The job queue daemon's configuration: config, init_params, init_queues,
// the timers' intervals, the status listener and the diagnostic dumps.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cvapi/api/CvSecurity.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/DumpFile.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/SslSecurity.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/records/HistoryFiles.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Logs an error chain, oldest first, one line per error.
void log_chain(const char *prefix, CvError *err) {
    std::vector<const CvError *> chain;
    for (const CvError *e = err; e != nullptr; e = e->previous()) chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        string t = (*it)->text();
        if (t.ends_with("\n")) t = t.substr(0, t.length() - 1);
        dprintfx(D_ALWAYS, "%s%s\n", prefix, t.chars());
    }
}

int int_param(const char *keyword, int dflt) {
    char *v = CvConfigTree::param(keyword);
    int n = dflt;
    if (v && *v) {
        char *end = nullptr;
        long l = strtol(v, &end, 10);
        if (end != v) n = static_cast<int>(l);
    }
    delete[] v;
    return n;
}

}  // namespace

int LmDaemon::config() {
    init_params();
    // Jobs' DCE and DORUM identities cannot be taken over here: a
    // configuration that asks for them is refused rather than run without.
    if (cv_dce_security_on() || cv_security_mechanism_is("DCE"))
        refuseStart(
            "the configuration asks for DCE security (DCE_SECURITY, SECURITY_MECHANISM), which this system "
            "does not provide");
    if (cv_security_mechanism_is("DORUM"))
        refuseStart(
            "the configuration asks for the DORUM security mechanism (SECURITY_MECHANISM), which this system "
            "does not provide");
    init_spool();
    if (FairShare::isOn) FairShare::printData("Schedd::config");
    CvError *err = createReservationQueue();
    if (err) {
        log_chain("RES: ", err);
        delete err;
        exit(1);
    }
    err = createJobQueue();
    if (err) {
        log_chain("", err);
        delete err;
        exit(1);
    }
    err = createFairShareQueue();
    if (err) {
        log_chain("", err);
        delete err;
        exit(1);
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          CORV_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

void LmDaemon::init_params() {
    CvNetProcess::init_params();
    raiseDaemonThreads();
    if (CvConfigTree::global_config_count() > 1) requestRemoteCMContacts();
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    if (ls) {
        if (ls->schedd_stream_port() > 0) _stream_port = ls->schedd_stream_port();
        if (ls->schedd_status_port() > 0) _status_port = ls->schedd_status_port();
        // The spool is chosen once: the queue files stay where they were
        // opened.
        if (_spool_dir.empty()) _spool_dir = ls->spool_dir();
        if (ls->startd_stream_port() > 0) ScheddMachine::startdStreamPort = ls->startd_stream_port();
    }
    int tries = int_param("STARTD_ORDER_RETRIES", 100);
    OutboundStepTransAction::orderRetries = tries >= 1 ? tries : 100;
    if (_spool_dir.empty()) _spool_dir = ".";
    closeHistoryFiles();
    // ACCT's A_ON turns job accounting on, A_RES reservation accounting;
    // each makes its history file object.
    accountingFlags = accountingFromConfig();
    makeHistoryFiles(accountingFlags);
    initGatewaySsl();
}

void LmDaemon::initGatewaySsl() {
    static const char *const fn = "virtual void LmDaemon::init_params()";
    CvCluster *cluster = CvConfigTree::cluster();
    if (cluster == nullptr || !cluster->multicluster_enabled()) return;
    CvMCluster *record = cluster->getMCluster();
    if (record == nullptr) return;
    // Only a gateway speaks to other clusters, and then only over the
    // secure link: asked to speak in the clear, it does not speak at all.
    if (amIGatewayMachine()) initClusterLinkSecurity(fn, record);
    record->rel_ref(fn);
}

int LmDaemon::accountingFromConfig() {
    int bits = 0;
    char *acct = CvConfigTree::param("ACCT");
    if (acct) {
        for (char *save = nullptr, *w = strtok_r(acct, " ,\t", &save); w;
             w = strtok_r(nullptr, " ,\t", &save)) {
            if (strcasecmp(w, "A_ON") == 0) bits |= ACCT_JOBS;
            if (strcasecmp(w, "A_RES") == 0) bits |= ACCT_RESERVATIONS;
        }
    }
    delete[] acct;
    return bits;
}

void LmDaemon::makeHistoryFiles(int bits) {
    if ((bits & ACCT_JOBS) && !jobHistoryFile) {
        const CvLocalSettings *ls = CvConfigTree::local_settings();
        string path = ls && *ls->history_file() ? string(ls->history_file()) : _spool_dir + "/history";
        jobHistoryFile = new JobHistoryFile(path.chars());
    }
    if ((bits & ACCT_RESERVATIONS) && !reservationHistoryFile) {
        CvCluster *cl = CvConfigTree::cluster();
        const char *p = cl ? cl->get_string(KW_RESERVATION_HISTORY) : "";
        string path = p && *p ? string(p) : _spool_dir + "/reservation_history";
        reservationHistoryFile = new ReservationHistoryFile(path.chars());
    }
}

void LmDaemon::resumeAccounting(int bit) {
    // Only the bit: an accounting that the configuration leaves off has no
    // history file object, and the master's switch (a file system that
    // filled and emptied) does not start one; a reconfiguration does.
    accountingFlags |= bit;
}

void LmDaemon::closeHistoryFiles() {
    if (jobHistoryFile) {
        delete jobHistoryFile;
        jobHistoryFile = nullptr;
    }
    if (reservationHistoryFile) {
        delete reservationHistoryFile;
        reservationHistoryFile = nullptr;
    }
}

void LmDaemon::init_queues() {
    CvNetProcess::init_queues();
    if (cmStreamQueue) {
        cmStreamQueue->setQueueParameters(NegotiatorService, negotiatorPort(), MachineQueue::STREAM);
        cmStreamQueue->setHost(centralManagerName().chars());
    }
}

void LmDaemon::do_sec_setup() { CvNetProcess::do_sec_setup(); }

void LmDaemon::init_wakeup_timers() {
    int interval = int_param("SCHEDD_INTERVAL", 0);
    if (interval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
    } else {
        interval = 120;
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", interval);
    }
    contextTimer.update_interval(interval * 1000);
    jobQueueTimer.threshold = 50;
    jobQueueTimer.update_interval(43200000);
    int ckpt = int_param("CKPT_CLEANUP_INTERVAL", 0);
    if (ckpt >= 1) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckptCleanupTimer.update_interval(ckpt * 1000);
        ckptCleanupTimer.wakeup();
    } else {
        ckptCleanupTimer.update_interval(0);
    }
}

int LmDaemon::startSslConnectionThread() {
    // The gateway's secure listener, on its cluster's secure_schedd_port.
    CvCluster *cluster = CvConfigTree::cluster();
    CvMCluster *record = cluster ? cluster->getMCluster() : nullptr;
    const int port = record ? record->usage()->secure_schedd_port : 0;
    if (record) record->rel_ref("int LmDaemon::startSslConnectionThread()");
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: the cluster's secure_schedd_port is not set; no SSL listener is started.\n",
                 "int LmDaemon::startSslConnectionThread()");
        return 0;
    }
    sslListenInfo.port = port;
    sslListenInfo.service = ScheddSslService;
    sslListenInfo.label = "SSL";
    return startSecureConnectionThread(&sslListenInfo);
}

int LmDaemon::startStatusConnectionThread() {
    statusListenInfo.port = _status_port;
    statusListenInfo.service = ScheddStatusService;
    statusListenInfo.label = "status";
    return startStreamConnectionThread(&statusListenInfo);
}

void LmDaemon::print_Step(const char *path) {
    if (!CvConfigTree::param_has_value_ic("print_btree_info_schedd", "true")) return;
    tree_read_lock("void LmDaemon::print_Step(char*)");
    // No step: the last dump stays as it was.
    int fd = scheddStepTree.count() > 0 ? cv_open_dump_file(path) : -1;
    if (fd < 0) {
        tree_unlock("void LmDaemon::print_Step(char*)");
        return;
    }
    BT_Path bp(&scheddStepTree);
    BT_Path::Path p(0, 5);
    for (void *e = bp.locate_first(p); e != nullptr; e = bp.locate_next(p)) {
        ScheddStep *s = static_cast<ScheddStep *>(e);
        string line;
        line.sprintf("Step %s state %s\n", s->stepId.chars(),
                     Step::stateName(s->step ? s->step->state() : -1));
        cv_dump_write(fd, line.chars(), static_cast<size_t>(line.length()));
    }
    tree_unlock("void LmDaemon::print_Step(char*)");
    close(fd);
}

void LmDaemon::print_Reservation(const char *path) {
    if (!CvConfigTree::param_has_value_ic("print_btree_info_schedd", "true")) return;
    globalScheddReservationTreeLock.pr();
    // No reservation: the last dump stays as it was.
    int fd = scheddReservationTree.count() > 0 ? cv_open_dump_file(path) : -1;
    if (fd < 0) {
        globalScheddReservationTreeLock.v();
        return;
    }
    BT_Path bp(&scheddReservationTree);
    BT_Path::Path p(0, 5);
    for (void *e = bp.locate_first(p); e != nullptr; e = bp.locate_next(p)) {
        string text;
        static_cast<Context *>(e)->to_string(text);
        text += "\n\n";
        cv_dump_write(fd, text.chars(), static_cast<size_t>(text.length()));
    }
    globalScheddReservationTreeLock.v();
    close(fd);
}
