// The reservation query (see CvQueryReservations.h).
#include "cvapi/api/CvQueryReservations.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/QueryTransaction.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

// Asks the central manager for reservations, keeps the decoded objects and hands out their fields
// one at a time. Constructing the query installs an allocation hook if there is none, so that
// decoding makes CvQueryReservation objects. The transaction collects these, getObjsElement passes
// them to take(), and getObjs and nextObj walk them, passing over other types. A recurring
// reservation builds the record of its current occurrence on first request and keeps it.
// cv_get_reservation_data reads either kind of record, and the texts and lists it gives are heap
// blocks that the caller must free.
CV_FIELD_TABLE(CvQueryReservation, Reservation,
               CV_FIELD(CvQueryReservation, _current_oid, CV_RES_CURRENT_OCCURRENCE, "CurrentOccurrence"),
               CV_FIELD(CvQueryReservation, _current_state, CV_RES_CURRENT_STATE, "CurrentState"),
               CV_FIELD(CvQueryReservation, _current_start, CV_RES_CURRENT_START, "CurrentStart"))

CvQueryReservation::CvQueryReservation()
    : _current_oid(-1), _current_state(-1), _current_start(-1), _first(nullptr) {}

CvQueryReservation::~CvQueryReservation() {
    // Gives back the reference firstOccurrence took, under the same label. A pointer obtained from
    // firstOccurrence must therefore not outlive this object unless its user holds a reference
    // too.
    if (_first != nullptr) _first->rel_ref("CvQueryReservation");
}

const Vector<string> &CvQueryReservation::machinesAt(int64_t start) const {
    const int k = setupIndex(start);
    // A negative index, one past the list and a null entry each mean that there is no list of its
    // own, and the reserved machines are given instead.
    if (k >= 0 && static_cast<size_t>(k) < _setup_machines.size() && _setup_machines[k] != nullptr)
        return *_setup_machines[k];
    return _machine_names;
}

Reservation *CvQueryReservation::firstOccurrence() {
    // The upper bound keeps the casts to int below from cutting the number short.
    if (!_recurring || _current_oid < 0 || _current_oid > INT32_MAX) return nullptr;
    // Built once: later calls give the same object, and changes made to this reservation in
    // between do not show in it.
    if (_first != nullptr) return _first;
    Reservation *o = new Reservation();
    o->get_ref("CvQueryReservation");
    // The whole reservation is taken over first, and the occurrence's own values then replace some
    // of it. Moving setData below them would overwrite them.
    o->setData(this);
    o->clearSetupResources();
    // With the id "h.5.r" and current occurrence 3 this gives "h.5.r.3".
    o->_id.sprintf("%s.%d", _id.chars(), static_cast<int>(_current_oid));
    o->_occurrence_id = static_cast<int>(_current_oid);
    o->_is_occurrence = true;
    // A state or start of -1 was not told, so the reservation's own value stays.
    if (_current_state >= 0) o->_state = static_cast<int>(_current_state);
    if (_current_start >= 0) o->_start_time = _current_start;
    // Needs the start time set just above. The lookup runs on this reservation, since the setup
    // resources of the new record have been cleared.
    o->_machine_names = machinesAt(o->_start_time);
    _first = o;
    return _first;
}

namespace {

Reservation *alloc_query_reservation() { return new CvQueryReservation(); }

// Request: the QueryParms record. Answer: a record with the count, a
// record with that many reservations.
class ReservationQueryTransaction : public QueryTransaction {
  public:
    ReservationQueryTransaction(QueryParms &parms, std::vector<Element *> &objs)
        : QueryTransaction(127, CV_KIND_CM, parms, objs) {}
    int do_command() override {
        if (!sendRequest()) return 0;
        CvStream &s = *getStream();
        int count = -1;
        // The range is checked before any object is read, so a count of 1000001 ends the query
        // here. The starting value of -1 is itself outside the range.
        if (!s.route(count) || count < 0 || count > CvQueryReservations::kMaxReservations) return fail();
        s.skiprecord();
        for (int i = 0; i < count; ++i) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) return fail();
            // Stored at once, so that fail() also frees the objects decoded before a later one
            // goes wrong.
            _objs.push_back(e);
        }
        s.skiprecord();
        return status();
    }

  private:
    // What was read so far is freed.
    int fail() {
        // The vector belongs to getObjsElement, which passes it to take() after a failure too. It
        // is emptied so that no freed pointer is left in it.
        for (Element *e : _objs) Element::free_decoded(e);
        _objs.clear();
        return failed();
    }
};

// Moves on through the query's list until an object has the wanted type. The cast at the end sees
// either such an object or null, which stays null.
CvQueryReservation *as_reservation(CvQuery &q, Element *e) {
    while (e != nullptr && dynamic_cast<CvQueryReservation *>(e) == nullptr) e = q.nextObjElement();
    return static_cast<CvQueryReservation *>(e);
}

}  // namespace

CvQueryReservations::CvQueryReservations() : CvQuery(127) {
    // The hook is static and so shared by the whole process. One that is already installed stays,
    // and as_reservation then decides by type which objects are handed out.
    if (Reservation::_allocFcn == nullptr) Reservation::_allocFcn = alloc_query_reservation;
}

Element *CvQueryReservations::getObjsElement(int daemon, const char *host, int *count, int *err) {
    // The previous answer is dropped before the new request, so objects from an earlier call must
    // not be used after this one.
    freeObjs();
    std::vector<Element *> objs;
    ReservationQueryTransaction tx(request(), objs);
    CvError *why = nullptr;
    const int rc = cv_send_request(&tx, daemon, host, &why);
    Element *first = take(objs, rc, 0, why, count, err);
    // An empty answer counts as success here; the caller recognizes it by the null object, not by
    // the error code.
    if (err != nullptr && *err == NOTHING_TO_REPORT) *err = 0;
    return first;
}

CvQueryReservation *CvQueryReservations::getObjs(int daemon, const char *host, int *count, int *err) {
    return as_reservation(*this, getObjsElement(daemon, host, count, err));
}

CvQueryReservation *CvQueryReservations::nextObj() { return as_reservation(*this, nextObjElement()); }

// ---- cv_get_data ----------------------------------------------------------------------------------------

namespace {

char *heap_text(const string &s) {
    // The extra byte holds the terminator, so an empty text still gives a block of its own. Null
    // means only that memory ran out.
    char *t = static_cast<char *>(malloc(s.length() + 1));
    if (t != nullptr) memcpy(t, s.chars(), s.length() + 1);
    return t;
}

char **heap_texts(const Vector<string> &list) {
    const int n = list.size();
    // calloc clears the additional last entry, which becomes the null that ends the list. An empty
    // list gives an array holding just that null.
    char **a = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (a == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        a[i] = heap_text(list[i]);
        if (a[i] == nullptr) {
            // A text that could not be copied undoes the whole array, so the caller gets a
            // complete list or none.
            for (int k = 0; k < i; ++k) free(a[k]);
            free(a);
            return nullptr;
        }
    }
    return a;
}

// The ints of `list`, then `terminator` when `terminated`; a block of at
// least one int.
int *heap_ints(const Vector<int> &list, bool terminated, int terminator) {
    const int n = list.size();
    int *a = static_cast<int *>(malloc((static_cast<size_t>(n) + 1) * sizeof(int)));
    if (a == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) a[i] = list[i];
    // The list {4, 7} ended with -1 gives 4, 7, -1. Without an end mark the last int is 0 and says
    // nothing about the length.
    a[n] = terminated ? terminator : 0;
    return a;
}

// `value` must point to an object of exactly type T. Callers name T explicitly because the field's
// own type may differ from it.
template <class T>
int put(void *value, T v) {
    *static_cast<T *>(value) = v;
    return 0;
}

// Passes the block on to the caller. A null block is a failed allocation: the result is -1 and the
// caller's pointer is left as it was.
template <class T>
int put_heap(void *value, T *v) {
    if (v == nullptr) return -1;
    *static_cast<T **>(value) = v;
    return 0;
}

// The occurrence of each bound step (-1: bound to the reservation itself),
// one per bound step.
Vector<int> step_occurrences(const Reservation &r) {
    Vector<int> v(0, 5);
    // The result has one entry for each bound step even when fewer occurrences are recorded: three
    // steps with occurrences {2} give 2, -1, -1.
    for (int i = 0; i < r._bound_step_ids.size(); ++i)
        v.insert(i < r._bound_step_occurrences.size() ? r._bound_step_occurrences[i] : -1);
    return v;
}

}  // namespace

int cv_get_reservation_data(Element *object, int code, void *value) {
    Reservation *r = dynamic_cast<Reservation *>(object);
    // The type is checked before `value`, so an object of another kind gives -2 even with a null
    // `value`.
    if (r == nullptr) return -2;
    if (value == nullptr) return -1;
    switch (code) {
        case CV_DATA_RES_ID:
            return put_heap(value, heap_text(r->_id));
        case CV_DATA_RES_START_TIME:
            return put<time_t>(value, static_cast<time_t>(r->_start_time));
        case CV_DATA_RES_DURATION:
            // Integer division drops the remainder: 5430 gives 90.
            return put<int>(value, r->_duration / 60);
        case CV_DATA_RES_HOSTS:
            return put_heap(value, heap_texts(r->_machine_names));
        case CV_DATA_RES_JOBS:
            return put_heap(value, heap_texts(r->_bound_step_ids));
        case CV_DATA_RES_SHARED:
            return put<int>(value, (r->_flags & Reservation::MODE_SHARED) ? 1 : 0);
        case CV_DATA_RES_REMOVE_ON_IDLE:
            return put<int>(value, (r->_flags & Reservation::MODE_REMOVE_ON_IDLE) ? 1 : 0);
        case CV_DATA_RES_STATUS:
            return put<int>(value, r->_state);
        case CV_DATA_RES_OWNER:
            return put_heap(value, heap_text(r->_owner));
        case CV_DATA_RES_GROUP:
            return put_heap(value, heap_text(r->_group));
        case CV_DATA_RES_CREATION_TIME:
            return put<time_t>(value, static_cast<time_t>(r->_creation_time));
        case CV_DATA_RES_MODIFIED_BY:
            return put_heap(value, heap_text(r->_modified_by));
        case CV_DATA_RES_MODIFY_TIME:
            return put<time_t>(value, static_cast<time_t>(r->_modify_time));
        case CV_DATA_RES_USERS:
            return put_heap(value, heap_texts(r->_users));
        case CV_DATA_RES_GROUPS:
            return put_heap(value, heap_texts(r->_groups));
        case CV_DATA_RES_VQ_CNODES:
            return put<int>(value, r->_vq_cnodes);
        case CV_DATA_RES_VQ_CONNECTION:
            return put<int>(value, r->_vq_connection);
        case CV_DATA_RES_VQ_SHAPE: {
            int *shape = static_cast<int *>(value);
            // Writes three ints, so the caller must supply room for them. A shape without exactly
            // three entries is given as 0, 0, 0.
            for (int i = 0; i < 3; ++i) shape[i] = r->_vq_shape.size() == 3 ? r->_vq_shape[i] : 0;
            return 0;
        }
        case CV_DATA_RES_VQ_BPS:
            return put_heap(value, heap_texts(r->_vq_bps));
        case CV_DATA_RES_VQ_PARTITION:
            return put_heap(value, heap_text(r->_vq_partition));
        case CV_DATA_RES_EXPIRATION:
            // A one-time reservation, or a recurring one without a positive expiration, gives -1.
            return put<time_t>(
                value, r->_recurring && r->_expiration > 0 ? static_cast<time_t>(r->_expiration) : -1);
        case CV_DATA_RES_CANCELLED_IDS:
            // The block has no end mark; its length comes from CV_DATA_RES_CANCELLED_COUNT.
            return put_heap(value, heap_ints(r->_cancelled_ids, false, 0));
        case CV_DATA_RES_CANCELLED_COUNT:
            return put<int>(value, r->_cancelled_ids.size());
        case CV_DATA_RES_RECURRENCE:
            // Without a valid recurring schedule the caller gets an empty text, which is still a
            // block to free.
            return put_heap(
                value,
                heap_text(r->_recurring && r->_schedule.valid() ? r->_schedule.crontabText() : string()));
        case CV_DATA_RES_TYPE:
            return put<int>(value, r->reservationType());
        case CV_DATA_RES_BINDING:
            // Gives the flag bits themselves, not 0 or 1 as the shared and remove-on-idle codes
            // do.
            return put<int>(value, r->_flags & (Reservation::MODE_FIRM | Reservation::MODE_SOFT));
        case CV_DATA_RES_STEP_OCCURRENCES:
            // Only a recurring reservation binds steps to its occurrences.
            if (!r->_recurring) return -1;
            return put_heap(value, heap_ints(step_occurrences(*r), true, -1));
        case CV_DATA_RES_JOB_OCCURRENCES:
            // The same entries without the end mark, and for one-time reservations too. They line
            // up with the CV_DATA_RES_JOBS list, which gives their number.
            return put_heap(value, heap_ints(step_occurrences(*r), false, 0));
        default:
            return -1;
    }
}
