#include "cvapi/api/ProcId.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

// The decimal number in [b, e), or -1 when it is none (or too large).
long number_of(const char *b, const char *e) {
    if (b == e || e - b > 10) return -1;
    long v = 0;
    for (const char *p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v > INT_MAX ? -1 : v;
}

// Whether the administration file has a machine stanza named `host`.
bool configured_machine(const string &host) {
    if (!CvConfigTree::is_configured() || CvConfigTree::cluster() == nullptr) return false;
    for (const string &m : CvConfigTree::cluster()->machines())
        if (m == host) return true;
    return false;
}

}  // namespace

PROC_ID *ConvertToProcId(const char *text) {
    static thread_local PROC_ID id;
    if (!text || !*text) return nullptr;
    // The components between the dots; none may be empty.
    std::vector<std::pair<const char *, const char *>> parts;
    const char *b = text;
    for (const char *p = text;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (p == b) return nullptr;
            parts.emplace_back(b, p);
            if (!*p) break;
            b = p + 1;
        }
    }
    const int n = (int)parts.size();
    int numeric = 0;  // trailing numbers, at most two
    while (numeric < 2 && numeric < n &&
           number_of(parts[n - 1 - numeric].first, parts[n - 1 - numeric].second) >= 0)
        ++numeric;
    if (numeric == 0) return nullptr;
    // A host whose last label is a number ends in numbers too. The numbers
    // are then only one when that leaves the host a machine's name and two
    // would not: an IPv4 address (four numbers, as "127.0.0.2.132" for job
    // 132 of machine 127.0.0.2), or a machine stanza's name.
    if (numeric == 2 && n > 2) {
        const string longer(text, (size_t)(parts[n - 2].second - text));
        const string shorter(text, (size_t)(parts[n - 3].second - text));
        bool all_numbers = true;
        for (const auto &p : parts) all_numbers = all_numbers && number_of(p.first, p.second) >= 0;
        if ((all_numbers && n == 5) || (configured_machine(longer) && !configured_machine(shorter)))
            numeric = 1;
    }
    long step = -1, job;
    if (numeric == 2) {
        job = number_of(parts[n - 2].first, parts[n - 2].second);
        step = number_of(parts[n - 1].first, parts[n - 1].second);
    } else {
        job = number_of(parts[n - 1].first, parts[n - 1].second);
    }
    if (job <= 0) return nullptr;
    string host;
    if (n > numeric)
        host = string(text, (size_t)(parts[n - numeric - 1].second - text));
    else
        host = cv_local_hostname();
    if (host.empty() || host.length() >= 256) return nullptr;
    id.cluster = (int)job;
    id.proc = (int)step;
    id.host = strdupx(host.chars());
    return &id;
}
