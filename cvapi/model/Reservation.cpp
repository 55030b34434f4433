// The advance reservation record (see Reservation.h).
#include "cvapi/model/Reservation.h"

#include <cctype>
#include <cstdio>

#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

// Holds a reservation's data, moves it to and from a stream, and answers questions about it: who
// may use it, whether filters select it, which steps are bound to it. Plain members go through the
// field table directly, while the schedule and the occurrences' own resources go through codec
// methods that branch on the field's code. Several lists are parallel and matched by index, so
// they must be changed together through the insert, remove, add and clear methods. The record owns
// the machine lists of its occurrences, and setData copies them rather than sharing them. Free
// functions at the end split ids and turn state and mode codes into text.
CV_FIELD_TABLE(
    Reservation, Context, CV_FIELD(Reservation, _id, CV_RES_ID, "ReservationId"),
    CV_FIELD(Reservation, _schedd_host, CV_RES_SCHEDD_HOST, "ScheddHost"),
    CV_FIELD(Reservation, _owner, CV_RES_OWNER, "Owner"),
    CV_FIELD(Reservation, _group, CV_RES_GROUP, "Group"),
    CV_FIELD(Reservation, _machine_names, CV_RES_RESERVED_NODES, "ReservedNodes"),
    CV_FIELD(Reservation, _bound_step_ids, CV_RES_BOUND_STEP_IDS, "BoundSteps"),
    CV_FIELD(Reservation, _bound_step_occurrences, CV_RES_BOUND_STEP_OCCURRENCES, nullptr),
    CV_FIELD(Reservation, _start_time, CV_RES_START_TIME, "StartTime"),
    CV_FIELD(Reservation, _setup_time, CV_RES_SETUP_LEAD, "SetupLead"),
    CV_FIELD(Reservation, _duration, CV_RES_DURATION, "Duration"),
    CV_FIELD(Reservation, _flags, CV_RES_MODE, "Mode"), CV_FIELD(Reservation, _state, CV_RES_STATE, "State"),
    CV_FIELD(Reservation, _update_count, CV_RES_UPDATE_COUNT, "UpdateCount"),
    CV_FIELD(Reservation, _actual_start, CV_RES_ACTUAL_START, "ActualStart"),
    CV_FIELD(Reservation, _actual_end, CV_RES_ACTUAL_END, "ActualEnd"),
    CV_FIELD(Reservation, _creation_time, CV_RES_CREATION_TIME, "CreationTime"),
    CV_FIELD(Reservation, _occurrence_id, CV_RES_OCCURRENCE, "Occurrence"),
    CV_FIELD(Reservation, _is_occurrence, CV_RES_IS_OCCURRENCE, nullptr),
    CV_FIELD(Reservation, _expiration, CV_RES_EXPIRATION, "Expiration"),
    CV_FIELD(Reservation, _recurring, CV_RES_TYPE, "ReservationType"),
    CV_FIELD(Reservation, _cancelled_ids, CV_RES_CANCELLED_IDS, "CancelledOccurrences"),
    CV_FIELD(Reservation, _history_pending, CV_RES_HISTORY_PENDING, nullptr),
    CV_FIELD(Reservation, _users, CV_RES_USERS, "Users"),
    CV_FIELD(Reservation, _groups, CV_RES_GROUPS, "Groups"),
    CV_FIELD(Reservation, _modified_by, CV_RES_MODIFIED_BY, "ModifiedBy"),
    CV_FIELD(Reservation, _modify_time, CV_RES_MODIFY_TIME, "ModifyTime"),
    CV_FIELD(Reservation, _vq_cnodes, CV_RES_VQ_CNODES, "VqCnodes"),
    CV_FIELD(Reservation, _vq_connection, CV_RES_VQ_CONNECTION, "VqConnection"),
    CV_FIELD(Reservation, _vq_shape, CV_RES_VQ_SHAPE, "VqShape"),
    CV_FIELD(Reservation, _vq_bps, CV_RES_VQ_BPS, "VqBasePartitions"),
    CV_FIELD(Reservation, _vq_partition, CV_RES_VQ_PARTITION, "VqPartition"),
    CV_FIELD_CODE(Reservation, CV_RES_RECURRENCE, "Recurrence", encodeRecurrence, decodeRecurrence),
    CV_FIELD_CODE(Reservation, CV_RES_RECURRENCE_FIRST, nullptr, encodeRecurrence, decodeRecurrence),
    CV_FIELD_CODE(Reservation, CV_RES_SETUP_STARTS, nullptr, encodeSetupResources, decodeSetupResources),
    CV_FIELD_CODE(Reservation, CV_RES_SETUP_MACHINES, nullptr, encodeSetupResources, decodeSetupResources),
    CV_FIELD_CODE(Reservation, CV_RES_SETUP_PARTITIONS, nullptr, encodeSetupResources, decodeSetupResources))

Reservation::AllocFcn Reservation::_allocFcn = nullptr;

// The hook decides the concrete type, so code that needs a daemon's derived class has to come
// through here rather than use new directly.
Reservation *Reservation::allocate() { return _allocFcn != nullptr ? _allocFcn() : new Reservation(); }

// Zero is a valid occurrence number, so "no occurrence" is -1; the expiration uses -1 for "none"
// in the same way.
Reservation::Reservation()
    : _machine_names(0, 5),
      _bound_step_ids(0, 5),
      _bound_step_occurrences(0, 5),
      _start_time(0),
      _setup_time(0),
      _duration(0),
      _flags(0),
      _state(WAITING),
      _update_count(0),
      _actual_start(0),
      _actual_end(0),
      _creation_time(0),
      _occurrence_id(-1),
      _is_occurrence(false),
      _expiration(-1),
      _recurring(false),
      _cancelled_ids(0, 5),
      _history_pending(0, 5),
      _users(0, 5),
      _setup_partition_names(0, 5),
      _groups(0, 5),
      _modify_time(0),
      _vq_cnodes(0),
      _vq_connection(2),
      _vq_shape(0, 3),
      _vq_bps(0, 5) {}

// The machine lists are held by raw pointer, so they have to be freed explicitly.
Reservation::~Reservation() { clearSetupResources(); }

namespace {

// Exact, case-sensitive comparison depends on string's own ==; an empty list holds nothing, so
// callers test for size 0 first when empty means no restriction.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// With this default, a request that names base partitions selects no plain Reservation; a derived
// class overrides it to take part in that filter.
bool Reservation::usesBasePartition(const string &) const { return false; }

// The lists are combined with "and", the entries within one list with "or". Users are compared
// with the owner only, not with the other users who may use the reservation.
bool Reservation::selectReservation(const Vector<string> &users, const Vector<string> &groups,
                                    const Vector<string> &hosts, const Vector<string> &bps) const {
    if (users.size() > 0 && !listed(users, _owner)) return false;
    if (groups.size() > 0 && !listed(groups, _group)) return false;
    if (hosts.size() > 0) {
        // "all" is special only as the sole entry; next to other names it is compared as a machine
        // name. Even then the loop below must run once, so a reservation without machines is not
        // selected.
        const bool every = hosts.size() == 1 && hosts[0] == "all";
        bool any = false;
        for (int i = 0; i < _machine_names.size() && !any; ++i)
            any = every || listed(hosts, _machine_names[i]);
        if (!any) return false;
    }
    if (bps.size() > 0) {
        bool any = false;
        for (int i = 0; i < bps.size() && !any; ++i) any = usesBasePartition(bps[i]);
        if (!any) return false;
    }
    return true;
}

// Applies the list filters first; the time window can only narrow a request that has no list at
// all.
bool Reservation::selectReservation(const Vector<string> &users, const Vector<string> &groups,
                                    const Vector<string> &hosts, const Vector<string> &bps, int64_t begin,
                                    int64_t end) const {
    if (!selectReservation(users, groups, hosts, bps)) return false;
    const bool filtered = users.size() > 0 || groups.size() > 0 || hosts.size() > 0 || bps.size() > 0;
    // The window is ignored once a list is given, for a recurring reservation, or when neither
    // bound is positive.
    if (filtered || _recurring || (begin <= 0 && end <= 0)) return true;
    // Both bounds exclude mere contact. With start 1000, duration 600 and setup lead 100 the
    // period runs from 900 to 1600: begin 1600 rejects it and 1599 does not, while end 900 rejects
    // it and 901 does not.
    if (begin > 0 && endTime() <= begin) return false;
    if (end > 0 && setupTime() >= end) return false;
    return true;
}

namespace {

// Writes the field code, then the value, and takes over the element: it is deallocated on failure
// too, so callers can pass a fresh one straight in. If the code cannot be written, the value is
// not attempted.
int write_element(CvStream &s, int spec, Element *e) {
    const int rc = Context::route_spec(s, spec) && e->route(s);
    e->deallocate();
    return rc;
}

// One decoded element of the wanted type; null (the stream marked bad) for
// another.
Element *read_element(CvStream &s, int type) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return nullptr;
    // A 32-bit integer is accepted where a 64-bit one is wanted, as to_int64 reads either. No
    // other type is converted.
    const bool number = type == CV_INT64 && (e->type() == CV_INT64 || e->type() == CV_INTEGER);
    if (!number && e->type() != type) {
        Element::free_decoded(e);
        s.set_good(false);
        return nullptr;
    }
    return e;
}

// Inverse of split_names for names that contain no blanks; an empty list gives an empty text.
string joined(const Vector<string> &names) {
    string out;
    for (int i = 0; i < names.size(); ++i) {
        if (i > 0) out += ' ';
        out += names[i];
    }
    return out;
}

// Returns a new list that the caller owns. Runs of blanks and blanks at either end produce no
// empty names: " a  b " gives "a" and "b".
Vector<string> *split_names(const string &text) {
    Vector<string> *v = new Vector<string>(0, 5);
    const char *p = text.chars();
    while (*p != '\0') {
        while (*p == ' ') ++p;
        const char *b = p;
        while (*p != '\0' && *p != ' ') ++p;
        // p equals b when only trailing blanks were left, and nothing is added then.
        if (p > b) v->insert(string(b, static_cast<size_t>(p - b)));
    }
    return v;
}

}  // namespace

// Serves two field codes, the crontab text and the first time. Without a valid recurring schedule
// it writes nothing and still returns 1, because leaving the field out is not an error.
int Reservation::encodeRecurrence(CvStream &s, const CvField &f) {
    if (!_recurring || !_schedule.valid()) return 1;
    if (f.spec == CV_RES_RECURRENCE)
        return write_element(s, f.spec, Element::allocate_string(_schedule.crontabText()));
    return write_element(s, f.spec, Element::allocate_int64(_schedule.firstTime()));
}

// Called once per field code, each call filling one half of the schedule. Returns 0 only when no
// element of the right type could be read.
int Reservation::decodeRecurrence(CvStream &s, const CvField &f) {
    Element *e = read_element(s, f.spec == CV_RES_RECURRENCE ? CV_STRING : CV_INT64);
    if (e == nullptr) return 0;
    if (f.spec == CV_RES_RECURRENCE) {
        // An unreadable crontab leaves the schedule invalid, which the
        // reader refuses.
        string text;
        e->to_string(text);
        _schedule.setCrontab(text.chars());
    } else {
        _schedule.setFirstTime(static_cast<time_t>(e->to_int64()));
    }
    Element::free_decoded(e);
    return 1;
}

// Writes one of the three parallel lists per call, repeating the field code for each occurrence.
// With starts 1000 and 2000, the code for starts goes out twice, and so do those for machines and
// partitions. Missing machines or names are sent as empty text, so that position k means the same
// occurrence in each list.
int Reservation::encodeSetupResources(CvStream &s, const CvField &f) {
    for (size_t k = 0; k < _setup_starts.size(); ++k) {
        int ok = 1;
        if (f.spec == CV_RES_SETUP_STARTS)
            ok = write_element(s, f.spec, Element::allocate_int64(_setup_starts[k]));
        else if (f.spec == CV_RES_SETUP_MACHINES)
            ok = write_element(s, f.spec,
                               Element::allocate_string(
                                   _setup_machines[k] != nullptr ? joined(*_setup_machines[k]) : string()));
        else
            ok = write_element(s, f.spec,
                               Element::allocate_string(k < static_cast<size_t>(_setup_partition_names.size())
                                                            ? _setup_partition_names[static_cast<int>(k)]
                                                            : string()));
        if (!ok) return 0;
    }
    return 1;
}

// Each call appends one value to the list its field code selects, so the order of arrival alone
// decides which start, machines and partition belong together. Skipping an entry would shift the
// later ones.
int Reservation::decodeSetupResources(CvStream &s, const CvField &f) {
    Element *e = read_element(s, f.spec == CV_RES_SETUP_STARTS ? CV_INT64 : CV_STRING);
    if (e == nullptr) return 0;
    if (f.spec == CV_RES_SETUP_STARTS) {
        _setup_starts.push_back(e->to_int64());
    } else {
        string text;
        e->to_string(text);
        // Empty text becomes a null pointer, the mark for "no machines of its own". An empty but
        // non-null list therefore comes back as null after a round trip.
        if (f.spec == CV_RES_SETUP_MACHINES)
            _setup_machines.push_back(text.empty() ? nullptr : split_names(text));
        else
            _setup_partition_names.insert(text);
    }
    Element::free_decoded(e);
    return 1;
}

// Linear search for the exact start time; if a start was added twice, the first entry is found.
int Reservation::setupIndex(int64_t start) const {
    for (size_t k = 0; k < _setup_starts.size(); ++k)
        if (_setup_starts[k] == start) return static_cast<int>(k);
    return -1;
}

// Empties all three lists together to keep them parallel. The machine lists are deleted before
// their pointers are dropped; null entries are harmless to delete.
void Reservation::clearSetupResources() {
    for (Vector<string> *v : _setup_machines) delete v;
    _setup_machines.clear();
    _setup_starts.clear();
    _setup_partition_names = Vector<string>(0, 5);
}

// Appends one entry to each list, with null or empty text where there is nothing to keep. The
// machine names are copied, so the caller keeps its own list. Duplicate starts are not checked
// for.
void Reservation::addSetupResources(int64_t start, const Vector<string> *machines, const string &partition) {
    _setup_starts.push_back(start);
    _setup_machines.push_back(machines != nullptr ? new Vector<string>(*machines) : nullptr);
    _setup_partition_names.insert(partition);
}

// Copies member by member, so a new field must be added here as well as in the table and
// constructor. The self check is essential: clearSetupResources below would otherwise destroy the
// very lists about to be read.
void Reservation::setData(const Reservation *o) {
    if (o == nullptr || o == this) return;
    _id = o->_id;
    _schedd_host = o->_schedd_host;
    _owner = o->_owner;
    _group = o->_group;
    _machine_names = o->_machine_names;
    _bound_step_ids = o->_bound_step_ids;
    _bound_step_occurrences = o->_bound_step_occurrences;
    _start_time = o->_start_time;
    _setup_time = o->_setup_time;
    _duration = o->_duration;
    _flags = o->_flags;
    _state = o->_state;
    _update_count = o->_update_count;
    _actual_start = o->_actual_start;
    _actual_end = o->_actual_end;
    _creation_time = o->_creation_time;
    _occurrence_id = o->_occurrence_id;
    _is_occurrence = o->_is_occurrence;
    _expiration = o->_expiration;
    _recurring = o->_recurring;
    _cancelled_ids = o->_cancelled_ids;
    _history_pending = o->_history_pending;
    _users = o->_users;
    _groups = o->_groups;
    _modified_by = o->_modified_by;
    _modify_time = o->_modify_time;
    _vq_cnodes = o->_vq_cnodes;
    _vq_connection = o->_vq_connection;
    _vq_shape = o->_vq_shape;
    _vq_bps = o->_vq_bps;
    _vq_partition = o->_vq_partition;
    _schedule = o->_schedule;
    // The old lists go first, then addSetupResources makes a new copy of each machine list, so the
    // two records never own the same pointer.
    clearSetupResources();
    for (size_t k = 0; k < o->_setup_starts.size(); ++k)
        addSetupResources(o->_setup_starts[k], o->_setup_machines[k],
                          k < static_cast<size_t>(o->_setup_partition_names.size())
                              ? o->_setup_partition_names[static_cast<int>(k)]
                              : string());
}

bool Reservation::isCancelledOccurrence(int oid) const {
    for (int i = 0; i < _cancelled_ids.size(); ++i)
        if (_cancelled_ids[i] == oid) return true;
    return false;
}

// Only the start is stored; end and setup time are computed from it. Moving the start from 1000 to
// 2000 with duration 600 and lead 100 moves the end to 2600 and the setup to 1900.
void Reservation::setReservationStartTime(int64_t start, int update) {
    _start_time = start;
    if (update) ++_update_count;
}

int Reservation::locate_bound_step(const string &step_id) const {
    for (int i = 0; i < _bound_step_ids.size(); ++i)
        if (_bound_step_ids[i] == step_id) return i;
    return -1;
}

// A step already bound keeps its recorded occurrence, even when a different one is passed; to
// rebind it, remove it first.
int Reservation::insert_bound_step(const string &step_id, int occurrence) {
    int i = locate_bound_step(step_id);
    if (i >= 0) return i;
    _bound_step_ids.insert(step_id);
    _bound_step_occurrences.insert(occurrence);
    return _bound_step_ids.size() - 1;
}

// Rebuilds both lists without entry i, keeping the order of the rest. Indexes obtained earlier
// from locate_bound_step are stale for later steps: removing index 1 of three turns index 2 into
// 1.
int Reservation::remove_bound_step(const string &step_id) {
    const int i = locate_bound_step(step_id);
    if (i < 0) return 0;
    Vector<string> ids(0, 5);
    Vector<int> occs(0, 5);
    for (int k = 0; k < _bound_step_ids.size(); ++k) {
        if (k == i) continue;
        ids.insert(_bound_step_ids[k]);
        // Fills in -1 when the occurrence list is shorter than the id list, so both have equal
        // length afterwards.
        occs.insert(k < _bound_step_occurrences.size() ? _bound_step_occurrences[k] : -1);
    }
    _bound_step_ids = ids;
    _bound_step_occurrences = occs;
    return 1;
}

// An empty name is refused first, since it would otherwise match a reservation whose owner was
// never set. The groups in _groups are not consulted here.
bool Reservation::canUse(const string &user) const {
    if (user.length() == 0) return false;
    if (user == _owner) return true;
    for (int i = 0; i < _users.size(); ++i)
        if (_users[i] == user) return true;
    return false;
}

namespace {

// Appends one line of eleven fields. The state is written by name but the mode as its number, and
// machine names are joined by commas.
void history_line(string &out, const Reservation &r, int occurrence) {
    string nodes;
    for (int i = 0; i < r._machine_names.size(); ++i) {
        if (i > 0) nodes += ",";
        nodes += r._machine_names[i];
    }
    string id = r._id;
    // An occurrence number is added only to the id of the reservation itself: base "host.5.r" with
    // occurrence 2 gives "host.5.r.2". A record that is an occurrence uses its _id as it stands,
    // and -1 adds nothing.
    if (occurrence >= 0 && !r._is_occurrence) {
        string n;
        n.sprintf(".%d", occurrence);
        id += n;
    }
    // id!owner!group!schedd!state!mode!start!duration!actual start!actual end!nodes
    string line;
    line.sprintf("%s!%s!%s!%s!%s!%d!%lld!%d!%lld!%lld!%s\n", id.chars(), r._owner.chars(), r._group.chars(),
                 r._schedd_host.chars(), reservation_state(r._state), r._flags,
                 static_cast<long long>(r._start_time), r._duration, static_cast<long long>(r._actual_start),
                 static_cast<long long>(r._actual_end), nodes.chars());
    out += line;
}

}  // namespace

// With pending occurrences 3 and 4, two lines are appended that differ only in the id suffix,
// since the times, state and machines come from this one record. Earlier content of `out` is kept.
string &Reservation::getHistory(string &out) const {
    if (_history_pending.size() == 0) {
        history_line(out, *this, _is_occurrence ? -1 : _occurrence_id);
        return out;
    }
    for (int i = 0; i < _history_pending.size(); ++i) history_line(out, *this, _history_pending[i]);
    return out;
}

// Appends a single line without a newline. The setup value printed is the computed setup time, not
// the lead.
string &Reservation::to_string(string &out) const {
    string line;
    line.sprintf(
        "Reservation %s schedd=%s owner=%s group=%s state=%s mode=%s start=%lld setup=%lld duration=%d "
        "update_count=%d machines=",
        _id.chars(), _schedd_host.chars(), _owner.chars(), _group.chars(), reservation_state(_state),
        reservation_mode(_flags), static_cast<long long>(_start_time), static_cast<long long>(setupTime()),
        _duration, _update_count);
    for (int i = 0; i < _machine_names.size(); ++i) {
        if (i > 0) line += ",";
        line += _machine_names[i];
    }
    out += line;
    return out;
}

// Scans back over the digits at the end to the last dot, then checks for ".r" before it. For
// "host.5.r.2" the dot is at 8, with 'r' at 7 and '.' at 6, giving base "host.5.r" and occurrence
// 2. "host.5.r" stops at once on 'r' and is returned whole.
string cut_occurrence_id(const string &id, int &occurrence) {
    occurrence = -1;
    const char *t = id.chars();
    const int len = id.length();
    int dot = -1;
    for (int i = len - 1; i >= 0; --i) {
        if (t[i] == '.') {
            dot = i;
            break;
        }
        if (!isdigit(static_cast<unsigned char>(t[i]))) return id;
    }
    // "<base>.r.<digits>": the base ends in ".r" and digits follow.
    if (dot < 2 || dot == len - 1 || t[dot - 1] != 'r' || t[dot - 2] != '.') return id;
    // At most nine digits are accepted, so the value, up to 999999999, fits a 32-bit int. A longer
    // number leaves the id uncut and the occurrence at -1.
    if (len - dot - 1 > 9) return id;
    occurrence = string(t + dot + 1).toint();
    return id.substr(0, dot);
}

// Handles null here because the other form needs a real string.
string cut_occurrence_id(const char *id, int &occurrence) {
    if (id == nullptr) {
        occurrence = -1;
        return string();
    }
    return cut_occurrence_id(string(id), occurrence);
}

// Returns static text, never null, so the result can go straight into a format; unknown codes give
// "UNKNOWN".
const char *reservation_state(int state) {
    switch (state) {
        case Reservation::WAITING:
            return "WAITING";
        case Reservation::SETUP:
            return "SETUP";
        case Reservation::ACTIVE:
            return "ACTIVE";
        case Reservation::ACTIVE_SHARED:
            return "ACTIVE_SHARED";
        case Reservation::CANCEL:
            return "CANCEL";
        case Reservation::COMPLETE:
            return "COMPLETE";
        default:
            return "UNKNOWN";
    }
}

const char *reservation_mode(int mode) {
    // Every combination of the four bits has its text.
    static const char *const texts[16] = {
        "DEFAULT",   "SHARED",           "REMOVE_ON_IDLE",           "SHARED REMOVE_ON_IDLE",
        "FIRM",      "SHARED FIRM",      "REMOVE_ON_IDLE FIRM",      "SHARED REMOVE_ON_IDLE FIRM",
        "SOFT",      "SHARED SOFT",      "REMOVE_ON_IDLE SOFT",      "SHARED REMOVE_ON_IDLE SOFT",
        "FIRM SOFT", "SHARED FIRM SOFT", "REMOVE_ON_IDLE FIRM SOFT", "SHARED REMOVE_ON_IDLE FIRM SOFT"};
    // The bits themselves are the index, so the order of the table matters: 5 is 0x1 plus 0x4 and
    // picks "SHARED FIRM". Masking drops higher bits and keeps the index within 0 to 15, so 16
    // reads as "DEFAULT".
    return texts[mode & 0xf];
}
