/*
 * Keeps per-machine statuses in order and moves them over a stream in either direction. Each list
 * owns its Status records, so copying makes new ones and clearing deletes them. The free function
 * at the end carries the lists of further steps in a record of their own and uses the list's route
 * for each.
 */
#include "cvapi/hier/HierStatusList.h"

#include <cstring>

#include "cvapi/model/Status.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

HierStatusList &HierStatusList::operator=(const HierStatusList &other) {
    // Without this test a self-assignment would clear the entries it is about to copy.
    if (this == &other) return *this;
    clear();
    for (const Entry &e : other._entries) {
        Status *s = new Status();
        *s = *e.status;
        _entries.push_back(Entry{e.machine, s});
    }
    return *this;
}

Status *HierStatusList::find(const char *machine) const {
    for (const Entry &e : _entries)
        if (strcmp(e.machine.chars(), machine) == 0) return e.status;
    return nullptr;
}

Status *HierStatusList::findOrAdd(const char *machine, bool front) {
    // An existing entry keeps its place, whatever front says.
    if (Status *s = find(machine)) return s;
    Entry e{string(machine), new Status()};
    if (front)
        _entries.insert(_entries.begin(), e);
    else
        _entries.push_back(e);
    // The Status lives on the heap, so this pointer stays good when the vector moves its entries,
    // until clear() or an assignment.
    return e.status;
}

void HierStatusList::clear() {
    for (Entry &e : _entries) delete e.status;
    _entries.clear();
}

int HierStatusList::route(CvStream &s) {
    if (s.isEncoding()) {
        int n = count();
        if (!s.route(n)) return 0;
        for (Entry &e : _entries) {
            if (!s.route(e.machine)) return 0;
            if (!Element::route_encode(s, e.status)) return 0;
        }
        return 1;
    }
    int n = 0;
    // The count is tested before anything is allocated for it.
    if (!s.route(n) || n < 0 || n > MAX_ENTRIES) return 0;
    for (int i = 0; i < n; ++i) {
        string name;
        if (!s.route(name) || name.empty()) return 0;
        Status *st = new Status();
        Element *e = st;
        if (!Element::route_decode(s, e)) {
            // An entry joins the list only once decoded, so a failed one is freed here.
            delete st;
            return 0;
        }
        _entries.push_back(Entry{name, st});
    }
    return 1;
}

int cv_route_more_step_statuses(CvStream &s, std::vector<HierStepStatuses *> &more) {
    if (s.isEncoding()) {
        // With no further steps nothing is written before the end of the record, which makes the
        // empty record the reader expects.
        if (!more.empty()) {
            int n = static_cast<int>(more.size());
            if (!s.route(n)) return 0;
            for (HierStepStatuses *e : more)
                if (!s.route(e->stepId) || !s.route(e->dispatch) || !e->list.route(s)) return 0;
        }
        return s.endofrecord(true);
    }
    int n = 0;
    // Nothing to read: the empty record of a message of one step.
    if (!s.route(n)) return s.skiprecord() ? 1 : 0;
    if (n < 1 || n > HIER_MAX_STEPS) return 0;
    for (int i = 0; i < n; ++i) {
        HierStepStatuses *e = new HierStepStatuses();
        // Added before it is decoded, so that the caller also owns and frees an entry that fails
        // halfway.
        more.push_back(e);
        if (!s.route(e->stepId) || e->stepId.empty() || !s.route(e->dispatch) || !e->list.route(s)) return 0;
    }
    return s.skiprecord();
}
