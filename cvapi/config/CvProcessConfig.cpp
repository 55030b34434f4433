// Configuration objects of the processes (see CvProcessConfig.h).
#include "cvapi/config/CvProcessConfig.h"

// Hands reading to the process-wide CvConfigTree and calls make_current() only when that answers
// 0, so a failed read or reread never reaches it.
CvProcessConfig::CvProcessConfig(int daemon) : _daemon(daemon) { init(string("configuration")); }

int CvProcessConfig::read(const char *path, string *why, const char *host_name, int quiet) {
    int rc =
        CvConfigTree::read(path && *path ? path : CvConfigTree::default_config_path(), why, host_name, quiet);
    if (rc == 0) make_current();
    return rc;
}

int CvProcessConfig::reread(string *why) {
    int rc = CvConfigTree::reread(why);
    if (rc == 0) make_current();
    return rc;
}

int CvProcessConfig::isUptoDate() { return CvConfigTree::is_configured() && !CvConfigTree::files_changed(); }

const CvDaemonLogSettings *CvProcessConfig::log_settings() const {
    const CvLocalSettings *l = CvConfigTree::local_settings();
    // The range test is needed because CvLocalSettings::daemon() maps an index out of range to
    // entry 0: -1 would get another program's settings.
    if (!l || _daemon < 0 || _daemon >= CV_DAEMON_COUNT) return nullptr;
    return &l->daemon(CvDaemon(_daemon));
}
