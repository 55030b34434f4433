// The per-machine statuses of one step as they travel up a tree of
// execution daemons (transactions 158 and 160): an ordered list of machine
// names, each with a Status the list owns.
//
// Wire form (WIRE_FORM.md, "Hierarchical status lists"): int count, then per
// entry the machine name (string) and its Status (one element). A reader
// refuses a count below 0 or above MAX_ENTRIES and stops at the first bad
// entry; what was read before stays in the list (the caller drops the
// message).
//
// No locks: the holder guards the list.
#ifndef CVAPI_HIER_HIERSTATUSLIST_H
#define CVAPI_HIER_HIERSTATUSLIST_H

#include <vector>

#include "cvapi/base/cvstring.h"

class CvStream;
class Status;

class HierStatusList {
  public:
    enum { MAX_ENTRIES = 100000 };

    struct Entry {
        string machine;
        Status *status;  // owned, never null in a list
    };

    HierStatusList() {}
    ~HierStatusList() { clear(); }
    HierStatusList(const HierStatusList &other) { *this = other; }
    // Copies every entry (new Status records, dispatch usages shared).
    HierStatusList &operator=(const HierStatusList &other);

    int count() const { return static_cast<int>(_entries.size()); }
    const Entry &at(int i) const { return _entries[static_cast<size_t>(i)]; }
    Entry &at(int i) { return _entries[static_cast<size_t>(i)]; }
    // The machine's status, or null.
    Status *find(const char *machine) const;
    // The machine's status, made empty (state 0) when the list has none:
    // at the front or at the end.
    Status *findOrAdd(const char *machine, bool front);
    void clear();

    // Encodes or decodes in the stream's direction: 1, or 0 on failure.
    int route(CvStream &s);

  private:
    std::vector<Entry> _entries;
};

// One step's list in a status message (158): the step id, its dispatch
// time (32 bits on the wire) and its machines' statuses.
struct HierStepStatuses {
    string stepId;
    int dispatch = 0;
    HierStatusList list;
};

// A 158 message carries its first step's list in its first record. Its
// second record is empty for one step; for several it holds the others, in
// their order: int count (1..MAX_STEPS), then per step its id, dispatch
// time and list. The reply then holds one int per step, in the same order.
// Encoding writes `more` (which may be empty) and ends the record. Decoding
// appends to `more` (new entries the caller owns) and leaves the stream at
// the end of the record: an empty record reads as no further step; 0 for a
// bad count or entry.
enum { HIER_MAX_STEPS = 100000 };
int cv_route_more_step_statuses(CvStream &s, std::vector<HierStepStatuses *> &more);

#endif
