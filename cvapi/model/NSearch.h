// The n-ary search over a range of indexes whose feasibility is monotone:
// once an index is feasible every later index of the range is too. The
// search probes the range only through its space's one operation, with at
// most n indexes at a time, and answers the lowest feasible index.
#ifndef CVAPI_MODEL_NSEARCH_H
#define CVAPI_MODEL_NSEARCH_H

#include <vector>

class nSearchSpace {
  public:
    virtual ~nSearchSpace() {}
    // `candidates` are indexes of the range, ascending. The answer is the
    // position in `candidates` of the first feasible one, or a negative
    // value when none is.
    virtual int lowestCandidate(const std::vector<int> &candidates) = 0;
};

// The lowest feasible index of [begin, end], or -1 when none is (also for
// an empty range, a null space or n < 1). Each probe hands the space at
// most n indexes, ascending, spread over the part of the range still
// undecided (the first probe includes the end, so that a range with
// nothing feasible is known at once); the part shrinks about n + 1 fold
// with every probe.
int n_search(int begin, int end, int n, nSearchSpace *space);

#endif
