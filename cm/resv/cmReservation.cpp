// The negotiator's advance reservation: the record, its references, its
// owner counts and its machine set.
#include "cm/resv/cmReservation.h"

#include "cm/core/QueueOrder.h"
#include "cm/core/cm.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/streams/CvStream.h"

// Keeps a negotiator reservation's machine set, owner counts and references in step with the
// machines, users and groups around it. A reservation is built empty or from a library record;
// initializeCM then finds its records and counts it, and changeReservationOwnerGroup later moves
// the owner and group counts. The machine set is held as names, a tree and a bitmap, which
// addMachine and removeMachine update under resv_lock before they call into the machine outside
// it; the list and replace calls go through these two for known machines. On the wire, the live
// current occurrence is what is sent, but what is received lands in the separate _told_ fields.
ReservationPlanFcn reservation_in_resource_list = nullptr;
ReservationSpaceFcn reservation_allocation_at_space = nullptr;
int cmReservation::cur_total_reservations = 0;

namespace {
// The bound-step tree: members ordered by address (a member is found by
// itself).
int member_compare(void *a, void *b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Spec, type tag and value go out in that order. The && chain stops at the first failure, so the
// result is nonzero only when all three were routed.
int write_i64(CvStream &s, int spec, int64_t v) {
    int t = CV_INT64;
    return Context::route_spec(s, spec) && s.route(t) && s.route(v);
}

// Decodes one element and takes its integer value. `out` is written only on success, so a caller's
// initial value survives a failure.
int read_i64(CvStream &s, int64_t &out) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    // Both integer types are accepted. Any other type marks the whole stream bad instead of being
    // skipped, and the decoded element is freed on this path as well as on the good one.
    if (e->type() != CV_INT64 && e->type() != CV_INTEGER) {
        Element::free_decoded(e);
        s.set_good(false);
        return 0;
    }
    out = e->to_int64();
    Element::free_decoded(e);
    return 1;
}

// The machine a name designates in the negotiator's directory, with a
// reference; null when unknown.
cmMachine *find_cm_machine(const string &name) {
    if (Machine::MachineSync == nullptr) return nullptr;
    CV_READ_LOCK(*Machine::MachineSync, "MachineSync");
    // An entry that is not a cmMachine fails the cast and so counts as unknown.
    cmMachine *m = dynamic_cast<cmMachine *>(Machine::do_find_machine(name.chars()));
    // The reference is taken before the directory lock is released, so the machine stays held from
    // the lookup until the caller has used it. The caller must give it back with rel_ref.
    if (m != nullptr) m->get_ref("cmReservation");
    CV_UNLOCK(*Machine::MachineSync, "MachineSync");
    return m;
}

int name_index(const Vector<string> &names, const string &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return -1;
}

// Drops one position by copying the others into a new vector, which keeps their order: {a, b, c}
// with at = 1 becomes {a, c}. An equal name at another position stays.
void remove_name(Vector<string> &names, int at) {
    Vector<string> kept(0, 5);
    for (int i = 0; i < names.size(); ++i)
        if (i != at) kept.insert(names[i]);
    names = kept;
}

}  // namespace

// The three specs share one codec pair, which tells them apart by f.spec. A spec added here also
// needs its own case in both codecs, since their default branches handle the start time.
CV_FIELD_TABLE(cmReservation, Reservation,
               CV_FIELD_CODE(cmReservation, CV_RES_CURRENT_OCCURRENCE, nullptr, encodeCurrent, decodeCurrent),
               CV_FIELD_CODE(cmReservation, CV_RES_CURRENT_STATE, nullptr, encodeCurrent, decodeCurrent),
               CV_FIELD_CODE(cmReservation, CV_RES_CURRENT_START, nullptr, encodeCurrent, decodeCurrent))

int cmReservation::encodeCurrent(CvStream &s, const CvField &f) {
    const cmReservation *c = _current_occurrence;
    // With no current occurrence nothing is written and the call still succeeds, so a receiver's
    // _told_ field keeps the value it had, -1 in a new object.
    if (c == nullptr) return 1;
    switch (f.spec) {
        case CV_RES_CURRENT_OCCURRENCE:
            return write_i64(s, f.spec, c->_occurrence_id);
        case CV_RES_CURRENT_STATE:
            return write_i64(s, f.spec, c->_state);
        default:
            return write_i64(s, f.spec, c->_start_time);
    }
}

// Stores into the _told_ fields and leaves _current_occurrence alone, so a received record cannot
// replace the negotiator's own occurrence object. A failed read changes no field.
int cmReservation::decodeCurrent(CvStream &s, const CvField &f) {
    int64_t v = 0;
    if (!read_i64(s, v)) return 0;
    switch (f.spec) {
        case CV_RES_CURRENT_OCCURRENCE:
            _told_current_oid = static_cast<int>(v);
            break;
        case CV_RES_CURRENT_STATE:
            _told_current_state = static_cast<int>(v);
            break;
        default:
            _told_current_start = v;
            break;
    }
    return 1;
}

// The number in each message is 801 plus the availability value: RES_FLUSH is 4 and gives
// 2544-805. A new enum value needs a case here, or its text is "UNKNOWN".
const char *res_availability_text(int a) {
    switch (a) {
        case RES_AVAILABLE:
            return "Available for use by a reservation.";
        case RES_UNKNOWN_MACHINE:
            return "2544-802 This machine is not in the Central Manager's machine list.";
        case RES_STARTD_DOWN:
            return "2544-803 Startd is not running.";
        case RES_NONPREEMPTABLE:
            return "2544-804 One or more nonpreemptable steps are running.";
        case RES_FLUSH:
            return "2544-805 Startd is in flush state.";
        case RES_DRAIN:
            return "2544-806 Startd is in draining or drained state.";
        case RES_SUSPEND:
            return "2544-807 Startd is in suspend state.";
        default:
            return "UNKNOWN";
    }
}

// The other constructors delegate here, so the pointers are null, the _told_ fields are -1 and the
// trees have their comparators before any data is copied in.
cmReservation::cmReservation()
    : _machine_bits(32),
      _vq_partition(nullptr),
      _user_rec(nullptr),
      _group_rec(nullptr),
      _schedd_machine(nullptr),
      _include_first_occurrence(true),
      _current_occurrence(nullptr),
      _told_current_oid(-1),
      _told_current_state(-1),
      _told_current_start(-1),
      resv_lock(1, 0),
      bound_steps(member_compare),
      // Waiting steps in scheduling order: the reservation pass dispatches
      // them as it walks this tree. A step leaves the negotiator's queues
      // (and so this tree) before its priority changes.
      reswaitpath(step_prio_compare),
      resrunningstepspath(step_compare),
      machines(machine_index_compare) {
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::cmReservation(const string &id) : cmReservation() { _id = id; }

cmReservation::cmReservation(const Reservation &r) : cmReservation() {
    // The base version is named outright because the override would only reset again what the
    // delegated constructor has just set, and log it.
    Reservation::setData(&r);
    // The library copy knows nothing of the _told_ fields, so they are carried over by hand when
    // the source is a cmReservation. The source's current occurrence, user and group records are
    // not taken over.
    if (const cmReservation *c = dynamic_cast<const cmReservation *>(&r)) {
        _told_current_oid = c->_told_current_oid;
        _told_current_state = c->_told_current_state;
        _told_current_start = c->_told_current_start;
    }
}

cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", _id.chars());
    if (_current_occurrence != nullptr) _current_occurrence->rel_ref("cmReservation::~cmReservation()");
    // This gives back the machine reference that initializeCM obtained, hence the label of that
    // method.
    if (_schedd_machine != nullptr) _schedd_machine->rel_ref("cmReservation::initializeCM");
    // The trees' references are dropped by their owners before the last
    // reference goes; what is left is released here.
    while (machines.count() > 0) {
        cmMachine *m = static_cast<cmMachine *>(machines.path().locate_first());
        // A failed dequeue ends the loop; otherwise the same first member would be found again
        // without end.
        if (m == nullptr || !machines.do_dequeue(m)) break;
    }
}

int cmReservation::get_ref(const char *label) {
    const string id = _id;
    const int n = Reservation::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

int cmReservation::rel_ref(const char *label) {
    // The id is copied first because the release may drop the last reference and destroy the
    // object, after which _id can no longer be read for the log line.
    const string id = _id;
    const int n = Reservation::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", id.chars(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

void cmReservation::setData(const Reservation *other) {
    Reservation::setData(other);
    // The record pointers are cleared without lowering any count, so on a reservation already
    // counted by initializeCM the user and group totals stay as they were.
    _user_rec = nullptr;
    _group_rec = nullptr;
    _include_first_occurrence = true;
    dprintfx(D_RESERVATION, "RES: set cmReservation date from %s\n",
             other != nullptr ? other->id().chars() : "");
}

string cmReservation::baseId() const {
    int occ = -1;
    // The lookup also yields the occurrence number through `occ`, which is not needed here.
    return cut_occurrence_id(_id, occ);
}

// Each call raises the counts again, so it must run once per reservation that is to be counted.
// Only the machine lookup is guarded against a repeat, which keeps a reference already held from
// being overwritten.
void cmReservation::initializeCM(UserRec *user, GroupRec *group) {
    if (_schedd_machine == nullptr && _schedd_host.length() > 0)
        _schedd_machine = Machine::get_machine(_schedd_host.chars());
    // A record passed in wins over the lookup by name. When neither gives one, the pointer stays
    // null and only the remaining counts go up; the cluster total always does.
    if (user == nullptr && _owner.length() > 0) user = cm::do_get_user(const_cast<char *>(_owner.chars()));
    if (group == nullptr && _group.length() > 0) group = cm::do_get_group(const_cast<char *>(_group.chars()));
    _user_rec = user;
    _group_rec = group;
    if (_user_rec != nullptr) ++_user_rec->cur_total_reservations;
    if (_group_rec != nullptr) ++_group_rec->cur_total_reservations;
    ++cur_total_reservations;
    dprintfx(D_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User "
             "%s, %d for "
             "Group %s\n",
             _id.chars(), _schedd_host.chars(), cur_total_reservations,
             _user_rec != nullptr ? _user_rec->cur_total_reservations : 0, _owner.chars(),
             _group_rec != nullptr ? _group_rec->cur_total_reservations : 0, _group.chars());
}

// Owner and group are handled independently, and the cluster total does not change because the
// reservation only moves. With 3 reservations for the old user and 1 for the new, the counts
// become 2 and 2. Passing the same record lowers and raises it, a net zero.
void cmReservation::changeReservationOwnerGroup(const string &owner, UserRec *user, const string &group,
                                                GroupRec *grec) {
    CV_WRITE_LOCK(resv_lock, "Reservation");
    if (owner.length() > 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been "
                 "changed from "
                 "%s to %s.\n",
                 _id.chars(), _owner.chars(), owner.chars());
        if (_user_rec != nullptr) --_user_rec->cur_total_reservations;
        // A null new record is allowed: the old record still loses its count, and the new name is
        // stored with no record behind it.
        if (user != nullptr) ++user->cur_total_reservations;
        _user_rec = user;
        _owner = owner;
    }
    if (group.length() > 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has "
                 "been changed "
                 "from %s to %s.\n",
                 _id.chars(), _group.chars(), group.chars());
        if (_group_rec != nullptr) --_group_rec->cur_total_reservations;
        if (grec != nullptr) ++grec->cur_total_reservations;
        _group_rec = grec;
        _group = group;
    }
    CV_UNLOCK(resv_lock, "Reservation");
}

void cmReservation::addMachine(cmMachine *machine) {
    if (machine == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n",
                 _id.chars());
        return;
    }
    bool entered = false;
    CV_WRITE_LOCK(resv_lock, "Reservation");
    // Name and tree are checked separately because a name can be present without its machine, for
    // example after removeAllMachines or when the name was unknown as it was added.
    if (name_index(_machine_names, machine->name()) < 0) {
        _machine_names.insert(machine->name());
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
                 machine->name().chars(), _id.chars());
    }
    cmMachine *there = machines.find(machine);
    if (there != nullptr) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of "
                 "reservation "
                 "%s.\n",
                 machine->name().chars(), machine->machineIndex(), _id.chars());
        // The find returned a referenced machine, and the tree keeps its own reference, so this
        // extra one is given back.
        there->rel_ref(nullptr);
    } else {
        const int ok = machines.enqueue(machine);
        // The bitmap grows with 32 spare bits so that it is not resized for each new index: index
        // 40 in a bitmap of 32 bits makes it 72 long.
        if (machine->machineIndex() >= _machine_bits.size())
            _machine_bits.resize(machine->machineIndex() + 32);
        _machine_bits.set(machine->machineIndex());
        dprintfx(
            D_RESERVATION | D_QUEUE,
            "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
            "%s(%s).\n",
            machine->name().chars(), machine->machineIndex(), _id.chars(), ok ? "OK" : "FAILED");
        entered = ok != 0;
    }
    CV_UNLOCK(resv_lock, "Reservation");
    // The outcome is carried out of the locked section in `entered`, so the machine's reservation
    // path is called without resv_lock and only for a machine that newly joined the tree.
    if (entered && !_is_occurrence) machine->addReservation(this);
}

void cmReservation::addMachines(const Vector<string> &names) {
    for (int i = 0; i < names.size(); ++i) {
        cmMachine *m = find_cm_machine(names[i]);
        if (m != nullptr) {
            addMachine(m);
            // The tree took its own reference in addMachine, so the lookup's can go.
            m->rel_ref("cmReservation");
        } else {
            // The lock is taken in this branch only, since addMachine takes resv_lock itself.
            CV_WRITE_LOCK(resv_lock, "Reservation");
            _machine_names.insert(names[i]);
            CV_UNLOCK(resv_lock, "Reservation");
        }
    }
}

void cmReservation::addMachines(SimpleVector<cmMachine *> *list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->size(); ++i) addMachine((*list)[i]);
}

void cmReservation::removeMachine(cmMachine *machine, int keep_name) {
    if (machine == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 _id.chars());
        return;
    }
    bool left = false;
    CV_WRITE_LOCK(resv_lock, "Reservation");
    const int at = name_index(_machine_names, machine->name());
    // The name decides whether anything happens: a machine whose name is not listed returns here,
    // before the tree is looked at.
    if (at < 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                 machine->name().chars(), _id.chars());
        CV_UNLOCK(resv_lock, "Reservation");
        return;
    }
    if (keep_name == 0) {
        remove_name(_machine_names, at);
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
            machine->name().chars(), _id.chars());
    }
    cmMachine *there = machines.find(machine);
    if (there != nullptr) {
        // The size test keeps an index beyond the bitmap's end from being cleared.
        if (machine->machineIndex() < _machine_bits.size()) _machine_bits.clear(machine->machineIndex());
        const int ok = machines.dequeue(machine);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of "
                 "reservation "
                 "%s(%s).\n",
                 machine->name().chars(), machine->machineIndex(), _id.chars(), ok ? "OK" : "FAILED");
        left = true;
    }
    CV_UNLOCK(resv_lock, "Reservation");
    if (left) {
        if (!_is_occurrence) machine->removeReservation(this);
        // The reference from the find keeps the machine alive after the tree has let go of it, so
        // it is released only once removeReservation has returned.
        there->rel_ref(nullptr);
    }
}

void cmReservation::removeMachines(SimpleVector<cmMachine *> *list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->size(); ++i) removeMachine((*list)[i], 0);
}

void cmReservation::removeAllMachines() {
    CV_READ_LOCK(resv_lock, "Reservation");
    // The names are copied so that the lock can be released before the loop, because removeMachine
    // takes resv_lock for writing. Names without a known machine are skipped.
    Vector<string> names = _machine_names;
    CV_UNLOCK(resv_lock, "Reservation");
    for (int i = names.size() - 1; i >= 0; --i) {
        cmMachine *m = find_cm_machine(names[i]);
        if (m == nullptr) continue;
        removeMachine(m, 1);
        m->rel_ref("cmReservation");
    }
}

void cmReservation::replaceMachines(SimpleVector<cmMachine *> *list) {
    // The machines must go first, since removeAllMachines finds them through the names that are
    // cleared next. The lock is released between the steps, so other threads can see the set
    // empty. A null list leaves it empty.
    removeAllMachines();
    CV_WRITE_LOCK(resv_lock, "Reservation");
    _machine_names = Vector<string>(0, 5);
    CV_UNLOCK(resv_lock, "Reservation");
    addMachines(list);
}

void cmReservation::setIncludeFirstOccurrence(const string &id, bool include) {
    cmReservation *r = find_reservation(id);
    if (r == nullptr) return;
    r->_include_first_occurrence = include;
    r->rel_ref("cmReservation::setIncludeFirstOccurrence");
}

cmReservation *cmReservation::currentOccurrence() {
    // A recurring reservation that has no occurrence yet also answers itself, so the result is
    // never null.
    return _recurring && _current_occurrence != nullptr ? _current_occurrence : this;
}

string &cmReservation::to_string(string &out) const {
    Reservation::to_string(out);
    string bits;
    // The walk ends when next_set answers a negative index. Bits 3 and 7 print as "3 7", the space
    // going in front of every number but the first.
    for (int i = _machine_bits.next_set(0); i >= 0; i = _machine_bits.next_set(i + 1)) {
        string n;
        n.sprintf(bits.length() > 0 ? " %d" : "%d", i);
        bits += n;
    }
    string tail;
    tail.sprintf(
        "\n\t RES: reservation_bitmap = <%s>\n\t RES: resnodespath.count() = %d\n\t RES: reswaitpath.count() "
        "= "
        "%d\n\t RES: resrunningstepspath.count() = %d\n",
        bits.chars(), machines.count(), reswaitpath.count(), resrunningstepspath.count());
    out += tail;
    return out;
}
