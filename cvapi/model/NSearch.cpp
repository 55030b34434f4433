#include "cvapi/model/NSearch.h"

#include <cstddef>

int n_search(int begin, int end, int n, nSearchSpace *space) {
    if (space == nullptr || n < 1 || begin > end) return -1;
    // Undecided: [lo, hi]. Everything below lo is infeasible; `found`, when
    // not -1, is feasible and lies just above hi.
    int lo = begin, hi = end, found = -1;
    std::vector<int> probe;
    while (lo <= hi) {
        const long size = static_cast<long>(hi) - lo + 1;
        probe.clear();
        if (size <= n) {
            for (int i = lo; i <= hi; ++i) probe.push_back(i);
        } else if (found < 0) {
            // Nothing feasible known yet: the end itself is probed, and
            // n - 1 points cut the rest into n parts.
            for (int i = 1; i < n; ++i) probe.push_back(lo + static_cast<int>(i * size / n));
            probe.push_back(hi);
        } else {
            // n points cut the undecided part into n + 1 parts.
            for (int i = 1; i <= n; ++i) probe.push_back(lo + static_cast<int>(i * size / (n + 1)));
        }
        const int p = space->lowestCandidate(probe);
        if (p < 0 || p >= static_cast<int>(probe.size())) {
            if (found < 0 && probe.back() == hi) break;  // not even the end is feasible
            lo = probe.back() + 1;
            continue;
        }
        found = probe[static_cast<size_t>(p)];
        hi = found - 1;
        if (p > 0) lo = probe[static_cast<size_t>(p) - 1] + 1;
    }
    return found;
}
