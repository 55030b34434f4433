// What user and group records share: the limits their stanza gives them and
// whether fair share is on.
#pragma once

#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"

namespace owner_limits {

inline bool fair_share_is_on() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl != nullptr && cl->fair_share_total_shares() > 0;
}

inline int kw_int(CvKeyword kw) { return static_cast<int>(cv_keyword_default(kw).i); }

// Copies the limits of `stanza` into a user or group record: the running,
// queued and idle limits into the three fields named by the caller (the two
// records name them differently), the others into the record's fields of
// the same name. Without a stanza (no configuration installed, not even a
// "default" one) the keywords' built-in defaults.
template <class Rec>
void take(Rec &rec, CvStanza *stanza, int &maxjobs, int &maxqueued, int &maxidle) {
    if (stanza != nullptr) {
        maxjobs = stanza->maxjobs();
        maxqueued = stanza->maxqueued();
        maxidle = stanza->maxidle();
        rec.max_total_tasks = stanza->max_total_tasks();
        rec.max_reservations = stanza->max_reservations();
        rec.max_reservation_duration = stanza->max_reservation_duration();
        rec.max_reservation_expiration = stanza->max_reservation_expiration();
        rec.fair_shares = stanza->fair_shares();
    } else {
        maxjobs = kw_int(KW_MAXJOBS);
        maxqueued = kw_int(KW_MAXQUEUED);
        maxidle = kw_int(KW_MAXIDLE);
        rec.max_total_tasks = kw_int(KW_MAX_TOTAL_TASKS);
        rec.max_reservations = kw_int(KW_MAX_USER_RESERVATIONS);
        rec.max_reservation_duration = kw_int(KW_MAX_RESERVATION_DURATION);
        rec.max_reservation_expiration = cv_keyword_default(KW_MAX_RESERVATION_EXPIRATION).i;
        rec.fair_shares = kw_int(KW_FAIR_SHARES);
    }
}

}  // namespace owner_limits
