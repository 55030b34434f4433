// A machine's energy settings from its stanza (see EnergySettings.h).
#include "cvapi/config/EnergySettings.h"

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/RecurringSchedule.h"

int cv_read_energy_settings(const char *host, CvEnergySettings &s, int first) {
    if (!CvConfigTree::is_configured()) return -1;
    CvStanza *st = CvConfigTree::get_stanza(host != nullptr ? host : "", CV_MACHINE);
    if (st == nullptr) return -1;
    const bool enable = st->get_bool(KW_POWER_POLICY_ENABLE);
    const string policy(st->get_string(KW_POWER_POLICY));
    const int duration = st->get_int(KW_POWER_POLICY_DURATION);
    if (!first && (enable != s.policy_enable || policy != s.power_policy || duration != s.policy_duration))
        s.policy_changed = true;
    if (first || s.power_crontab == nullptr || policy != s.power_policy) {
        free_crontab(s.power_crontab);
        int err = 0;
        s.power_crontab = policy.empty() ? nullptr : cvt_string_to_crontab(policy.chars(), &err);
    }
    s.policy_enable = enable;
    s.power_policy = policy;
    s.policy_duration = duration;
    s.hcp = st->get_string(KW_HCP);
    s.hcp_username = st->get_string(KW_HCP_USERNAME);
    s.hcp_password = st->get_string(KW_HCP_PASSWORD);
    s.hcp_protocol = st->get_string(KW_HCP_PROTOCOL);
    s.hcp_port = st->get_int(KW_HCP_PORT);
    s.cecname = st->get_string(KW_CECNAME);
    st->rel_ref("cv_read_energy_settings");
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    s.release_dir = ls != nullptr ? ls->release_dir() : "";
    return 0;
}

const char *cv_power_mode_name(int mode) {
    switch (mode) {
        case 1:
            return "normal";
        case 2:
            return "saving";
        case 4:
            return "turbo";
        case 8:
            return "normal to power saving";
        case 16:
            return "power saving to normal";
        default:
            return "unknown";
    }
}
