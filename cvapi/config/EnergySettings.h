// The energy settings of one machine, as its machine stanza gives them
// (power_policy_enable, power_policy, power_policy_duration, hcp,
// hcp_username, hcp_password, hcp_protocol, hcp_port, cecname) with the
// RELEASEDIR, and the power mode the execution daemon last saw.
//
// cv_read_energy_settings fills the record from the installed
// configuration. After the first reading it sets policy_changed when the
// switch, the crontab text or the duration the configuration gives differ
// from what the record holds (so a record whose energy management was
// turned off after a failure counts as changed when the configuration still
// asks for it); it never clears the mark, which belongs to whoever acts on
// it. The crontab text is kept as written and parsed into power_crontab
// (null when empty or not valid), which the record owns (free_crontab).
//
// hcp_password is a secret: nothing here logs it, and no caller may.
#ifndef CVAPI_CONFIG_ENERGYSETTINGS_H
#define CVAPI_CONFIG_ENERGYSETTINGS_H

#include <atomic>

#include "cvapi/base/cvstring.h"

struct CV_crontab_time;

struct CvEnergySettings {
    bool policy_enable = false;
    bool policy_changed = false;
    string power_policy;
    CV_crontab_time *power_crontab = nullptr;
    int policy_duration = 0;
    string hcp;
    string hcp_username;
    string hcp_password;
    string hcp_protocol;
    int hcp_port = -1;
    string cecname;
    string release_dir;
    // 1 normal, 2 saving, 4 turbo, 8 and 16 a change outstanding, 32 not
    // known; read without locks by waiting threads.
    std::atomic<int> power_mode{32};
    string power_mode_name = "unknown";
};

// `host`: the machine's stanza name (its "default" stanza when it has
// none); `first`: 1 for the first reading of the process. 0, or -1 when no
// configuration is installed (the record is left as it was).
int cv_read_energy_settings(const char *host, CvEnergySettings &s, int first);

// The name a power mode code is kept with: "normal", "saving", "turbo",
// "normal to power saving", "power saving to normal", else "unknown".
const char *cv_power_mode_name(int mode);

#endif
