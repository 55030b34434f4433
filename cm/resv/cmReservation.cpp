// The negotiator's advance reservation (the part steps and machines read).
#include "cm/resv/cmReservation.h"

#include <cctype>

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"

ReservationPlanFcn reservation_in_resource_list = nullptr;
ReservationSpaceFcn reservation_allocation_at_space = nullptr;

namespace {
// Trees of one reservation: members ordered by address (a member is found
// by itself).
int member_compare(void *a, void *b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

string cut_occurrence_id(const string &id, int &occurrence)
{
    occurrence = -1;
    const char *t = id.chars();
    const int len = id.length();
    int dot = -1;
    for (int i = len - 1; i >= 0; --i) {
        if (t[i] == '.') {
            dot = i;
            break;
        }
        if (!isdigit(static_cast<unsigned char>(t[i])))
            return id;
    }
    // "<base>.r.<digits>": the base ends in ".r" and digits follow.
    if (dot < 2 || dot == len - 1 || t[dot - 1] != 'r' || t[dot - 2] != '.')
        return id;
    if (len - dot - 1 > 9)
        return id;
    occurrence = string(t + dot + 1).toint();
    return id.substr(0, dot);
}

const char *reservation_state(int state)
{
    switch (state) {
    case cmReservation::WAITING: return "WAITING";
    case cmReservation::SETUP: return "SETUP";
    case cmReservation::ACTIVE: return "ACTIVE";
    case cmReservation::ACTIVE_SHARED: return "ACTIVE_SHARED";
    case cmReservation::CANCEL: return "CANCEL";
    case cmReservation::COMPLETE: return "COMPLETE";
    default: return "UNKNOWN";
    }
}

const char *reservation_mode(int mode)
{
    switch (mode) {
    case 4: return "FIRM";
    case 8: return "SOFT";
    default: return "NONE";
    }
}

int64_t RecurringSchedule::timeAtIndex(int i) const
{
    if (i < 0 || (count >= 0 && i >= count) || (period <= 0 && i > 0))
        return -1;
    return first_start + static_cast<int64_t>(i) * period;
}

int RecurringSchedule::getFirstInterruptID(int64_t now, int duration, int) const
{
    if (period <= 0)
        return first_start + duration > now && count != 0 ? 0 : -1;
    int64_t i = now - duration < first_start ? 0 : (now - duration - first_start) / period;
    while (timeAtIndex(static_cast<int>(i)) >= 0 && timeAtIndex(static_cast<int>(i)) + duration <= now)
        ++i;
    return timeAtIndex(static_cast<int>(i)) >= 0 ? static_cast<int>(i) : -1;
}

int RecurringSchedule::getLastInterruptID(int64_t end, int, int) const
{
    if (end < first_start || count == 0)
        return -1;
    if (period <= 0)
        return 0;
    int64_t i = (end - first_start) / period;
    if (count >= 0 && i >= count)
        i = count - 1;
    return static_cast<int>(i);
}

cmReservation::cmReservation()
    : _state(WAITING), _start_time(0), _duration(0), _setup_time(0), _flags(0), _machine_bits(32),
      _machine_names(0, 5), _users(0, 5), _vq_partition(nullptr), _recurring(false), _current_occurrence(nullptr),
      _occurrence_id(-1), resv_lock(1, 0), bound_steps(member_compare), pending_steps(member_compare),
      machines(member_compare)
{
}

cmReservation::cmReservation(const string &id) : cmReservation()
{
    _id = id;
}

cmReservation::~cmReservation()
{
    for (Vector<string> *v : _setup_machines)
        delete v;
    if (_current_occurrence != nullptr)
        _current_occurrence->rel_ref("cmReservation::~cmReservation()");
    // The trees' references are dropped by their owners before the last
    // reference goes; what is left is released here.
    while (machines.count() > 0) {
        cmMachine *m = static_cast<cmMachine *>(machines.path().locate_first());
        if (m == nullptr || !machines.do_dequeue(m))
            break;
    }
}

string cmReservation::baseId() const
{
    int occ = -1;
    return cut_occurrence_id(_id, occ);
}

bool cmReservation::isCancelledOccurrence(int oid) const
{
    for (int c : _cancelled_ids)
        if (c == oid)
            return true;
    return false;
}

int cmReservation::setupIndex(int64_t start) const
{
    for (size_t k = 0; k < _setup_starts.size(); ++k)
        if (_setup_starts[k] == start)
            return static_cast<int>(k);
    return -1;
}

void cmReservation::addMachine(cmMachine *machine)
{
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "%s: reservation %s: machine is NULL.\n", __PRETTY_FUNCTION__, _id.chars());
        return;
    }
    CV_WRITE_LOCK(resv_lock, "Reservation");
    _machine_bits.set(machine->machineIndex());
    machines.enqueue(machine);
    CV_UNLOCK(resv_lock, "Reservation");
}

void cmReservation::bind_step(cmStep *step)
{
    if (step == nullptr || step->_reservation_binding != 0)
        return;
    step->_reservation_binding = (_flags & FLAG_FIRM_DEFAULT) != 0 ? 4 : 8;
    dprintfx(D_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
             reservation_mode(step->_reservation_binding));
}

bool cmReservation::canUse(const string &user) const
{
    if (user.length() == 0)
        return false;
    if (user == _owner)
        return true;
    for (int i = 0; i < _users.size(); ++i)
        if (_users[i] == user)
            return true;
    return false;
}

string &cmReservation::to_string(string &out) const
{
    string line;
    line.sprintf("Reservation %s owner=%s state=%s start=%lld duration=%d machines=", _id.chars(), _owner.chars(),
                 reservation_state(_state), static_cast<long long>(_start_time), _duration);
    for (int i = 0; i < _machine_names.size(); ++i) {
        if (i > 0)
            line += ",";
        line += _machine_names[i];
    }
    out = line;
    return out;
}
