// CPU scaling (see CpuScale.h).
#include "startd/usage/CpuScale.h"

#include <strings.h>

#include <atomic>
#include <climits>

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Status.h"
#include "startd/core/Startd.h"

namespace {

// Shared by the whole process and atomic, so it can be set while other threads scale; until it is
// set, 1.0 leaves times as they are.
std::atomic<float> g_factor{1.0f};

// Negative values pass through unscaled. The cap of 9.2e18 lies just below INT64_MAX (about
// 9.223e18), because casting a double that is out of range is undefined.
int64_t scale64(int64_t v, float factor) {
    if (v < 0) return v;
    const double d = (double)v * (double)factor;
    if (d >= 9.2e18) return INT64_MAX;
    return (int64_t)d;
}

}  // namespace

// Multiplies and truncates: 100 with a factor of 1.5 gives 150. INT_MAX and negative values come
// back unscaled.
int cv_limits_unfactor(int v, float factor) {
    if (v == INT_MAX || v < 0) return v;
    float p = (float)v * factor;
    if (p > 2147483647.0f) p = 2147483647.0f;
    // As a float this constant rounds up to 2147483648, one more than an int holds, so equality
    // must also return INT_MAX instead of reaching the cast.
    if (p >= 2147483647.0f) return INT_MAX;
    return (int)p;
}

void cv_cpuscale_timeval(timeval64 *tv, float factor) {
    if (tv == nullptr) return;
    tv->tv_sec = scale64(tv->tv_sec, factor);
    tv->tv_usec = scale64(tv->tv_usec, factor);
    // Scaling can push the microseconds past one second: 2 s 800000 us at 1.5 becomes 3 s 1200000
    // us, then 4 s 200000 us.
    if (tv->tv_usec >= 1000000) {
        const int64_t carry = tv->tv_usec / 1000000;
        // The room left is tested before adding, since signed overflow is undefined.
        tv->tv_sec = tv->tv_sec > INT64_MAX - carry ? INT64_MAX : tv->tv_sec + carry;
        tv->tv_usec %= 1000000;
    }
}

void cv_cpuscale_rusage(rusage64 *r, float factor) {
    if (r == nullptr) return;
    cv_cpuscale_timeval(&r->ru_utime, factor);
    cv_cpuscale_timeval(&r->ru_stime, factor);
}

float cv_machine_factor() { return g_factor.load(); }

// Zero, negative and NaN factors all fail the comparison and store 1.0.
void cv_set_machine_factor(float factor) { g_factor.store(factor > 0 ? factor : 1.0f); }

void cpuscaleRusage(rusage64 *r) { cv_cpuscale_rusage(r, cv_machine_factor()); }

void cpuscaleRusage(Rusage &r) {
    // Loaded once, so user and system time are scaled alike even if the factor changes meanwhile.
    const float factor = cv_machine_factor();
    timeval64 user{r.utime_sec, r.utime_usec};
    timeval64 sys{r.stime_sec, r.stime_usec};
    cv_cpuscale_timeval(&user, factor);
    cv_cpuscale_timeval(&sys, factor);
    r.utime_sec = user.tv_sec;
    r.utime_usec = user.tv_usec;
    r.stime_sec = sys.tv_sec;
    r.stime_usec = sys.tv_usec;
}

// ---- the daemon's members ---------------------------------------------------------------

int Startd::limitsUnFactor(int value) { return cv_limits_unfactor(value, cv_machine_factor()); }

void Startd::cpuscaleTimeval(timeval64 *tv) { cv_cpuscale_timeval(tv, cv_machine_factor()); }

void Startd::cpuscaleRusage(rusage64 *r) { cv_cpuscale_rusage(r, cv_machine_factor()); }

// The machine's relative speed ("speed" of its machine stanza, 1.0 by
// default) is its CPU factor.
float Startd::getMachineFactor() {
    if (!CvConfigTree::is_configured()) return 1.0f;
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    if (ls == nullptr) return 1.0f;
    CvStanza *m = CvConfigTree::get_stanza(ls->host_name().chars(), CV_MACHINE);
    if (m == nullptr) return 1.0f;
    const double speed = m->get_double(KW_SPEED);
    // The speed is already copied out, so the stanza's reference can be given back here.
    m->rel_ref("Startd::getMachineFactor");
    return speed > 0 ? (float)speed : 1.0f;
}

int Startd::detailAccounting() {
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (c == nullptr) return 0;
    // Matches the whole word in either case; without a configuration the answer is 0.
    for (const string &w : c->get_list(KW_ACCT))
        if (strcasecmp(w.chars(), "A_DETAIL") == 0) return 1;
    return 0;
}
