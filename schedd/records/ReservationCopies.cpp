// Reservations made through the job queue daemon and its copies of them
// (see ReservationCopies.h).
#include "schedd/records/ReservationCopies.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "common/BTreePath.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/Keywords.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/MakeReservationParms.h"
#include "cvapi/model/Reservation.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Thread.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/records/RecordTransactions.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/ScheddStore.h"

// Keeps reservation copies in a tree with a queue file behind it, and serves the transactions that
// make, change, remove, bind and resynchronise them. A make request is numbered here and sent to
// the negotiator, whose copy comes back on a transaction of its own, is stored and wakes the
// requester. A removal writes its history before it alters the stored copy. One tree lock guards
// the tree and the map of current occurrences; put_in_tree and record_history don't take it, so
// their callers hold it exclusively. The tree and the map each own one reference to what they
// hold.
int schedd_make_reservation_wait = 600;

namespace {

// Lets a field through only when the stream carries the queue file's route flag, so the list of
// history entries already written stays out of what goes to the negotiator.
int only_in_queue_file(Context *, CvStream &s) { return s.route_flag() == JobQueue::ROUTE_FLAG; }
// The three current-occurrence fields stand or fall together: a negative _current_oid means there
// is none, and 0 is a valid occurrence number. The unchecked cast relies on this condition being
// used with ScheddReservation objects alone, as in the table below.
int has_current(Context *c, CvStream &) {
    return static_cast<ScheddReservation *>(c)->_current_oid >= 0 ? 1 : 0;
}

}  // namespace

// Extends the fields of Reservation with those of the daemon's copy. The conditions keep an unset
// current occurrence out of the stream, and RECORDED out of any stream but the queue file's.
CV_FIELD_TABLE(ScheddReservation, Reservation,
               CV_FIELD_IF(ScheddReservation, _current_oid, CV_RES_CURRENT_OCCURRENCE, nullptr, has_current),
               CV_FIELD_IF(ScheddReservation, _current_state, CV_RES_CURRENT_STATE, nullptr, has_current),
               CV_FIELD_IF(ScheddReservation, _current_start, CV_RES_CURRENT_START, nullptr, has_current),
               CV_FIELD_IF(ScheddReservation, _recorded, ScheddReservation::RECORDED, nullptr,
                           only_in_queue_file))

int64_t ScheddReservation::occurrenceStart(int i) const {
    // Answers -1 for a negative number, an invalid schedule, or a start after the expiration. A
    // negative _expiration means no end. With an expiration of 5000, a start at 5000 is still
    // returned and one at 5001 gives -1.
    if (i < 0 || !_schedule.valid()) return -1;
    const int64_t t = _schedule.timeAtIndex(i);
    return t >= 0 && (_expiration < 0 || t <= _expiration) ? t : -1;
}

// The result is never negative, so a caller can use it as an occurrence number without a test. An
// invalid schedule and a time before the first start both give 0.
int ScheddReservation::occurrenceAt(int64_t now) const {
    if (!_schedule.valid() || now < _schedule.firstTime()) return 0;
    // The one still running (begun less than its duration ago), else the
    // next; past the last one, the number after it.
    const int i =
        _schedule.getFirstInterruptID(static_cast<time_t>(now), static_cast<time_t>(_expiration), _duration);
    // A negative number means that neither a running nor a coming occurrence was found before the
    // expiration.
    if (i >= 0) return i;
    const int last =
        _schedule.getLastInterruptID(static_cast<time_t>(now), static_cast<time_t>(_expiration), 0);
    // If the last occurrence was number 4, this gives 5, a number no real occurrence has; with no
    // last one at all it falls back to 0.
    return last >= 0 ? last + 1 : 0;
}

namespace {

const char *const kTreeLock = "globalScheddReservationTreeLock";

// The reservation tree's lock, traced as the daemon traces it.
class TreeLock {
  public:
    // Blocks until the lock is held, as a share for readers or exclusively for writers. The text
    // behind `who` is kept by pointer for the trace at release, so it must outlive this object;
    // the callers pass literals.
    TreeLock(LmDaemon *d, const char *who, bool shared) : _d(d), _who(who) {
        Semaphore &l = d->globalScheddReservationTreeLock;
        if (shared) {
            dprintfx(D_LOCKING, "RES: %s: Attempting to get share of %s, value = %d\n", who, kTreeLock,
                     l.value());
            // Several readers can hold a share at once; a holder of a share must not change the
            // tree or the occurrence map.
            l.pr();
            dprintfx(D_LOCKING, "RES: %s: Got share of %s lock, value = %d\n", who, kTreeLock, l.value());
        } else {
            dprintfx(D_LOCKING, "RES: %s: Attempting to get %s, value = %d\n", who, kTreeLock, l.value());
            l.p();
            dprintfx(D_LOCKING, "RES: %s: Got %s lock, value = %d\n", who, kTreeLock, l.value());
        }
    }
    ~TreeLock() {
        Semaphore &l = _d->globalScheddReservationTreeLock;
        dprintfx(D_LOCKING, "RES: %s: Releasing %s, value = %d\n", _who, kTreeLock, l.value());
        // The same call gives back a share or the exclusive hold, so the destructor needn't
        // remember which was taken.
        l.v();
    }

  private:
    LmDaemon *_d;
    const char *_who;
};

// An empty string when no local settings are loaded. The result is stamped on a request as its
// schedd_host, which is also sent back to the requester.
string local_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// Tree elements come back as untyped pointers. The dynamic_cast turns a null or an element of
// another type into null, which the callers treat as not found.
Reservation *as_reservation(void *e) { return dynamic_cast<Reservation *>(static_cast<Context *>(e)); }

// The stored reservation of an id (an occurrence's suffix ignored), under
// the tree lock; the path is left on it.
Reservation *locate(BTreePath &path, const string &id) {
    int occurrence = -1;
    // The tree is keyed by the whole reservation, so an id naming one occurrence is reduced to its
    // base before the search. The occurrence number itself is not used here.
    string base = cut_occurrence_id(id, occurrence);
    // Because the path stays on the element found, a caller can go on to path.delete_element()
    // without a second search, provided it hasn't moved the path since.
    return as_reservation(path.locate_value(&base));
}

// The current occurrence each recurring reservation holds (one reference),
// by the reservation's id; guarded by the tree lock.
std::map<std::string, Reservation *> &current_occurrences() {
    static std::map<std::string, Reservation *> m;
    return m;
}

// Returns the map's own pointer without taking a reference, so it may be used only while the tree
// lock is held.
Reservation *current_occurrence(const string &id) {
    auto it = current_occurrences().find(id.chars());
    return it == current_occurrences().end() ? nullptr : it->second;
}

// Replaces what the map holds for `id`; a null `occ` just removes the entry. The id must be the
// base id, since that is what the lookups use.
void set_current_occurrence(const string &id, Reservation *occ) {
    static const char *const tag = "ReservationCopies: current occurrence";
    auto &m = current_occurrences();
    auto it = m.find(id.chars());
    if (it != m.end()) {
        // The old reference goes before the new one is taken, so a caller passing an object must
        // hold a reference of its own. Otherwise, storing the same object again could destroy it
        // here.
        it->second->rel_ref(tag);
        m.erase(it);
    }
    if (occ) {
        occ->get_ref(tag);
        m[id.chars()] = occ;
    }
}

bool contains(const Vector<int> &v, int x) {
    for (int i = 0; i < v.size(); i++)
        if (v[i] == x) return true;
    return false;
}

// Told whenever a copy is stored: a make request waits on it for the
// copy of the reservation it made.
std::mutex copies_m;
std::condition_variable copies_cv;

// The seconds a made reservation's requester waits for its copy.
const int kCopyWaitSeconds = 10;

// Takes and drops its share within the call. The waiting loop therefore holds no tree lock between
// two looks, and the transaction that stores the copy can get the lock exclusively.
bool holds_copy(LmDaemon *d, const string &id) {
    TreeLock lock(d, "holds_copy", true);
    BTreePath path(&d->scheddReservationTree);
    return locate(path, id) != nullptr;
}

// Whether the copy of `id` is stored within `seconds`.
bool wait_for_copy(LmDaemon *d, const string &id, int seconds) {
    // The steady clock keeps the wait at its length when the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Looking before waiting matters because the copy may have been stored already, and then
        // no further notification would come for it.
        if (holds_copy(d, id)) return true;
        // The daemon-wide control is given up meanwhile: the copy comes
        // on a transaction of its own.
        const int released = Thread::releaseControlForBlock();
        bool over;
        {
            std::unique_lock<std::mutex> g(copies_m);
            // A notification can fall between the look at the tree and this wait, and would then
            // be missed. Capping each wait at 200 ms bounds the delay: without any notification,
            // 10 seconds are spent in about 50 rounds.
            copies_cv.wait_until(
                g, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
            over = std::chrono::steady_clock::now() >= end;
        }
        // The mutex was released at the end of the block above, so this thread doesn't hold it
        // while it queues for the daemon-wide control.
        Thread::regainControlAfterBlock(released);
        // One last look, because the copy may have arrived during the final wait or while control
        // was being regained.
        if (over) return holds_copy(d, id);
    }
}

// Replaces (or adds) the stored copy of `r`, which the tree then holds
// with the caller's reference; answers the queue's result.
int put_in_tree(LmDaemon *d, Reservation *r, bool *replaced) {
    // The caller holds the tree lock exclusively and hands over one reference under this tag. The
    // same tag is used when the tree's reference is dropped, here and in the removal.
    static const char *const tag = "ReservationCopies: tree";
    BTreePath path(&d->scheddReservationTree);
    Reservation *old = locate(path, r->id());
    int rc;
    *replaced = old != nullptr;
    if (old != nullptr) {
        ScheddReservation *was = dynamic_cast<ScheddReservation *>(old);
        ScheddReservation *now = dynamic_cast<ScheddReservation *>(r);
        // A copy from the negotiator comes without the list of history entries already written, as
        // that travels to the queue file only. Carrying it over keeps a removal that was cut short
        // from writing those entries again when it is repeated. A copy that has its own list keeps
        // it.
        if (was != nullptr && now != nullptr && now->_recorded.size() == 0) now->_recorded = was->_recorded;
        path.delete_element();
        // Without a queue the result is -1, but the tree is changed all the same; the callers only
        // trace the result.
        rc = d->reservationQueue ? d->reservationQueue->update(r) : -1;
        // Last use of the old copy: its _recorded list was read above, and the tree no longer
        // points to it.
        old->rel_ref(tag);
    } else {
        rc = d->reservationQueue ? d->reservationQueue->store(r) : -1;
    }
    // A fresh path is searched for the insertion, since the first one was left on an element that
    // may just have been deleted. The search finds nothing; it serves to place the path where the
    // new element belongs.
    BTreePath again(&d->scheddReservationTree);
    string id = r->id();
    again.locate_value(&id);
    again.insert_element(r);
    // Sent while the caller still holds the tree lock. A woken requester then blocks in holds_copy
    // until that lock is released, and so sees the finished tree.
    copies_cv.notify_all();
    return rc;
}

}  // namespace

// ---- the reservation number -----------------------------------------------------

int LmDaemon::createRid() {
    // The exclusive hold keeps two make requests from drawing a number at the same time. Without a
    // queue the answer is -1, and makeReservationCommand takes any number below 1 as a failure.
    TreeLock lock(this, "int LmDaemon::createRid()", false);
    return reservationQueue ? reservationQueue->getCluster() : -1;
}

// ---- MakeReservation (123) --------------------------------------------------------

int MakeReservationInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ MakeReservationCmd\n");
    if (LmDaemon::theLmDaemon == nullptr || getStream() == nullptr) {
        setStatus(0);
        return 0;
    }
    LmDaemon::theLmDaemon->makeReservationCommand(this);
    return status();
}

void LmDaemon::makeReservationCommand(InboundTransAction *tx) {
    static const char *const fn = "LmDaemon::makeReservationCommand";
    CvStream &s = *tx->getStream();
    s.decode();
    Element *e = nullptr;
    CvMakeReservationParms *req = nullptr;
    if (Element::route_decode(s, e) && e != nullptr) req = dynamic_cast<CvMakeReservationParms *>(e);
    // A request counts only if it decodes to the expected type and its record ends properly.
    // Otherwise nothing is answered on the stream and the status is set to 0.
    if (req == nullptr || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: LmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        if (e != nullptr) Element::free_decoded(e);
        tx->setStatus(0);
        return;
    }
    req->get_ref(fn);
    // This value is what the requester gets if no reservation number can be drawn. A refusal gives
    // -19, and a negotiator that doesn't answer gives -8.
    int result = -9;
    // The requester is the connection's identity, whatever the request says.
    req->owner = tx->userName();
    req->is_administrator = tx->isCorvaneAdministrator() ? 1 : 0;
    req->schedd_host = local_host();
    bool refused = false;
    if (req->data_type == CvMakeReservationParms::RESERVATION_BY_JOBSTEP) {
        ScheddStep *ss = findStep(req->job_step, fn);
        if (ss != nullptr) {
            Job *job = ss->step ? ss->step->job() : nullptr;
            // Only an administrator or the job's owner may make a reservation from a step. The
            // owner compared here is the connection's user set above, not a name read from the
            // request.
            if (!req->is_administrator && job != nullptr && job->owner() != req->owner) {
                dprintfx(D_ALWAYS, "RES: %s: %s may not make a reservation for step %s of %s.\n", fn,
                         req->owner.chars(), req->job_step.chars(), job->owner().chars());
                refused = true;
            } else {
                // Whatever still works on the step (its queuing to the
                // negotiator) ends before the request goes out.
                ss->Lock(fn);
                ss->UnLock(fn);
                dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                         req->job_step.chars());
            }
            // findStep returned the step with a reference under `fn`, which is dropped whether or
            // not the request was refused.
            ss->rel_stepRef(fn);
        }
    }
    if (refused) {
        result = -19;
    } else {
        req->reservation_number = createRid();
        req->printData(fn);
        if (req->reservation_number < 1) {
            dprintfx(D_RESERVATION, "RES: LmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", result,
                     reservation_rc(result), req->reservation_number);
        } else {
            // The event is shared because the wait below can time out first: the outbound
            // transaction may still post to it after this method has returned.
            std::shared_ptr<Event> event = std::make_shared<Event>();
            MakeReservationOutboundTransaction *out = new MakeReservationOutboundTransaction(event, req);
            queueNegotiator(out);
            int posted = -8;
            // The limit is in seconds and the wait takes thousandths, so 600 becomes 600000. After
            // a timeout `posted` is set again, so that -8 is reported whatever the event left in
            // it.
            if (!event->wait(static_cast<long>(schedd_make_reservation_wait) * 1000L, &posted)) posted = -8;
            result = posted;
            dprintfx(D_RESERVATION, "RES: LmDaemon::makeReservationCommand: ack = %d(%s)\n", result,
                     reservation_rc(result));
            // The negotiator sends the reservation's copy after its answer:
            // the requester is answered once this daemon keeps it, so that
            // a reservation reported made survives a restart of the
            // negotiator that made it.
            if (result == 0 && !wait_for_copy(this, req->reservationId(), kCopyWaitSeconds))
                dprintfx(
                    D_ALWAYS,
                    "RES: %s: the copy of reservation %s did not come from the CM within %d seconds; the "
                    "requester is answered without it.\n",
                    fn, req->reservationId().chars(), kCopyWaitSeconds);
        }
    }
    // Runs only after the negotiator accepted the reservation, and only if the requester asked for
    // the job to be bound to it.
    if (result == 0 && req->data_type == CvMakeReservationParms::RESERVATION_BY_JOBSTEP && req->bind_job) {
        ScheddStep *ss = findStep(req->job_step, fn);
        if (ss != nullptr) {
            Job *job = ss->step ? ss->step->job() : nullptr;
            UiLink<Step> *c = nullptr;
            LmStep *first = job ? dynamic_cast<LmStep *>(job->getFirstStep(c)) : nullptr;
            // The first step speaks for the whole job: if it asked for "MAKERES", each step of the
            // job gets the new id, not just the one named in the request. This changes the steps
            // in memory; the queue entry of a step is updated when the negotiator's JobBind
            // transaction comes in.
            if (first != nullptr && first->requestedReservationId == "MAKERES") {
                const string rid = req->reservationId();
                for (Step *st = job->getFirstStep(c); st != nullptr; st = job->getNextStep(c)) {
                    LmStep *ls = dynamic_cast<LmStep *>(st);
                    if (ls) ls->reservationId = rid;
                }
            }
            ss->rel_stepRef(fn);
        }
    }
    // The answer takes two records: the result code first, then the reservation number and the
    // host. The second is sent after a failure too, so a requester can read the same layout in
    // either case.
    s.encode();
    int r = result;
    if (!s.route(r) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "RES: LmDaemon::makeReservationCommand: Error sending ack\n");
    int number = req->reservation_number;
    string host = req->schedd_host;
    if (s.route(number) && s.route(host)) s.endofrecord(true);
    // The request is used up to this point for the number and the host. The outbound transaction
    // holds a reference of its own and may outlast this one.
    req->rel_ref(fn);
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(const std::shared_ptr<Event> &event,
                                                                       CvMakeReservationParms *request)
    : OutboundTransAction(123, STREAM),
      _attempts(0),
      _retries(RETRIES),
      _result(-8),
      _event(event),
      _request(request) {
    setDestination(CV_KIND_CM);
    // Its own reference, because the requesting thread drops the one it holds once its wait is
    // over, even if this transaction is still being retried.
    _request->get_ref("MakeReservationOutboundTransaction");
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    // The waiting requester is woken here and not in do_command, so it learns of the result only
    // when the transaction is done for good, after any retries. If no answer was ever read,
    // _result is still the -8 set in the constructor. Testing posted() under the event's lock
    // avoids posting twice.
    _event->lock();
    if (!_event->posted()) _event->do_post(_result);
    _event->unlock();
    _request->rel_ref("MakeReservationOutboundTransaction");
}

int MakeReservationOutboundTransaction::do_command() {
    static const char *const fn = "MakeReservationOutboundTransaction::do_command";
    CvStream &s = *getStream();
    const string rid = _request->reservationId();
    dprintfx(D_RESERVATION, "RES: %s: send request to make reservation %s to CM\n", fn, rid.chars());
    s.encode();
    Element *e = _request;
    if (!Element::route_encode(s, e)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send reservation_request for %s. Will retry.\n", fn, rid.chars());
        // Status 0 with a return of 0 marks a failed exchange, and _result is left as it was. A
        // failure code sent by the negotiator is different: it is an answer, so it is stored and
        // the method returns 1.
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: endofrecord\n", fn);
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send endofrecord. Will retry.\n", fn);
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: receive acknowledgement from CM\n", fn);
    s.decode();
    int answer = 0;
    if (!s.route(answer) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive acknowledgement. Will retry.\n", fn);
        setStatus(0);
        return 0;
    }
    _result = answer;
    if (_result == 0)
        dprintfx(D_RESERVATION, "RES: %s: CM made reservation %s, rc=%d(%s).\n", fn, rid.chars(), _result,
                 reservation_rc(_result));
    else
        dprintfx(D_RESERVATION, "RES: %s: CM failed to make reservation %s, rc=%d(%s).\n", fn, rid.chars(),
                 _result, reservation_rc(_result));
    return 1;
}

// Counts its own calls and ignores the argument. With _retries at 2, the first two calls ask for
// another attempt, and the third logs 3 attempts and drops the transaction; the destructor then
// posts the result.
int MakeReservationOutboundTransaction::reInit(int) {
    ++_attempts;
    if (_attempts <= _retries) return REINIT_AGAIN;
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             _request->schedd_host.chars(), _request->reservation_number, _attempts);
    return REINIT_DROP;
}

// ---- ChangeReservation (124) ------------------------------------------------------

int ChangeReservationInboundTransaction::do_command() {
    static const char *const fn = "ChangeReservationCmd";
    static const char *const tag = "ChangeReservationInboundTransaction::do_command";
    dprintfx(D_PERF, "@@@ ChangeReservationCmd\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    Element *e = nullptr;
    Reservation *r = nullptr;
    if (Element::route_decode(s, e) && e != nullptr) r = dynamic_cast<Reservation *>(e);
    if (r == nullptr || !s.skiprecord() || d == nullptr) {
        dprintfx(D_ALWAYS, "RES: %s: failed to receive a Reservation object from the CM.\n", fn);
        // A decoded object of another type, or one whose record didn't end properly, has had no
        // reference taken yet, so it is freed directly.
        if (e != nullptr) Element::free_decoded(e);
        setStatus(0);
        return 0;
    }
    // This method's own reference. It keeps the object alive for the traces after the tree lock is
    // released and is dropped before the answer.
    r->get_ref(tag);
    string text;
    dprintfx(D_RESERVATION, "RES: %s: Received Reservation %s from the CM.\n", fn, r->id().chars());
    dprintfx(D_RESERVATION, "%s\n", r->to_string(text).chars());
    int occurrence = -1;
    const string base = cut_occurrence_id(r->id(), occurrence);
    {
        TreeLock lock(d, tag, false);
        // An id without an occurrence suffix carries the whole reservation and goes to the tree
        // and the queue. An id with a suffix carries one occurrence, which only replaces the entry
        // in the occurrence map.
        if (occurrence < 0) {
            bool replaced = false;
            r->get_ref(tag);  // the tree's
            const int rc = put_in_tree(d, r, &replaced);
            if (replaced) {
                dprintfx(D_RESERVATION,
                         "RES: %s: Delete existing reservation %s in globalScheddReservationTreePath.\n", fn,
                         r->id().chars());
                dprintfx(D_RESERVATION, "RES: %s: Update Reservation %s in ReservationQueue, rc=%d.\n", fn,
                         r->id().chars(), rc);
            } else {
                dprintfx(D_RESERVATION, "RES: %s: Store Reservation %s in ReservationQueue, rc=%d.\n", fn,
                         r->id().chars(), rc);
            }
            dprintfx(D_RESERVATION,
                     "RES: %s: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n", fn,
                     r->id().chars(), d->scheddReservationTree.count());
        } else {
            BTreePath path(&d->scheddReservationTree);
            if (locate(path, base) == nullptr) {
                dprintfx(D_RESERVATION,
                         "RES: %s: failed to find reservation  %s in globalScheddReservationTreePath.\n", fn,
                         base.chars());
            } else {
                dprintfx(D_RESERVATION,
                         "RES: %s: Update only an occurrence of existing reservation %s in "
                         "globalScheddReservationTreePath.\n",
                         fn, base.chars());
                // The map takes its own reference, so dropping this method's reference below
                // leaves the occurrence alive. It is filed under the base id, not under its own
                // id.
                set_current_occurrence(base, r);
            }
        }
    }
    r->rel_ref(tag);
    // Answered once the copy is durable.
    s.encode();
    int zero = 0;
    if (!s.route(zero) || !s.endofrecord(true)) setStatus(0);
    return status();
}

// ---- RemoveReservation (125) ------------------------------------------------------

namespace {

// The occurrence of a recurring reservation in effect at `now`: the one
// still running (begun less than its duration ago), else the next.
int occurrence_in_effect(const Reservation *r, int64_t now) {
    const ScheddReservation *sr = dynamic_cast<const ScheddReservation *>(r);
    // A valid schedule decides alone. The occurrence last sent by the negotiator is consulted only
    // for a reservation without one.
    if (sr != nullptr && sr->_schedule.valid()) return sr->occurrenceAt(now);
    const Reservation *occ = current_occurrence(r->id());
    if (occ != nullptr && occ->_occurrence_id >= 0) {
        // With a start of 1000 and a duration of 3600, the occurrence runs until 4600: at 2000 it
        // is in effect, at 4600 no longer. An occurrence that is over is passed by, and the
        // reservation's own number, or 0, is used.
        if (occ->_start_time <= now && occ->_start_time + occ->_duration > now) return occ->_occurrence_id;
        if (occ->_start_time > now) return occ->_occurrence_id;
    }
    return r->_occurrence_id >= 0 ? r->_occurrence_id : 0;
}

}  // namespace

namespace {

// Writes the history entries of `pending` that this copy has not written
// before (reservation accounting on). Which entries are written is made
// durable first: a removal repeated after a crash writes none twice.
void record_history(LmDaemon *d, Reservation *r, const Vector<int> &pending, int type, int end_time,
                    const char *fn) {
    ScheddReservation *sr = dynamic_cast<ScheddReservation *>(r);
    Vector<int> fresh(0, 5);
    // An object that isn't a ScheddReservation has no list of written entries, so all of its
    // pending entries count as new.
    for (int i = 0; i < pending.size(); i++)
        if (sr == nullptr || !contains(sr->_recorded, pending[i])) fresh.insert(pending[i]);
    // For type 1 the end time belongs to the current occurrence, from which append takes the line
    // when the numbers match. For other types it belongs to the reservation itself. It is set
    // before the accounting test, so it is kept even when no history is written.
    if (type == 1) {
        Reservation *occ = current_occurrence(r->id());
        if (occ != nullptr) occ->_actual_end = end_time;
    } else {
        r->_actual_end = end_time;
    }
    if (!(d->accountingFlags & LmDaemon::ACCT_RESERVATIONS) || fresh.size() == 0 ||
        !d->reservationHistoryFile)
        return;
    dprintfx(D_RESERVATION, "RES: %s: Appending reservation %s to history file.\n", fn, r->id().chars());
    if (sr != nullptr && d->reservationQueue) {
        for (int i = 0; i < fresh.size(); i++) sr->_recorded.insert(fresh[i]);
        d->reservationQueue->update(r);
    }
    const Vector<int> all = r->_history_pending;
    // append writes whatever _history_pending holds, so the list is cut down to the new entries
    // for the length of the call. `pending` refers to this same vector in the removal below, so it
    // changes too and must not be read until the list is put back.
    r->_history_pending = fresh;
    d->reservationHistoryFile->append(r);
    // The removal goes on to read this list to mark occurrences as cancelled, including those
    // whose history was written earlier; without this it would miss them.
    r->_history_pending = all;
}

}  // namespace

int RemoveReservationInboundTransaction::do_command() {
    static const char *const fn = "RemoveReservationCmd";
    static const char *const tag = "RemoveReservationInboundTransaction::do_command";
    dprintfx(D_PERF, "@@@ RemoveReservationCmd\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    string id;
    int end_time = 0, type = 0;
    Vector<int> cancel(0, 5);
    const char *missing = nullptr;
    // The fields arrive in a fixed order: id, end time, type, cancelled occurrences. The chain
    // stops at the first one that can't be read. The comma expressions trace each value before the
    // next is read.
    if (!s.route(id))
        missing = "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n";
    else if ((dprintfx(D_RESERVATION, "RES: %s: Received reservation_id=%s\n", fn, id.chars()),
              !s.route(end_time)))
        missing = "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n";
    else if ((dprintfx(D_RESERVATION, "RES: %s: Received actual reservaiton end time %d\n", fn, end_time),
              !s.route(type)))
        missing = "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n";
    else if (!s.route(cancel) || !s.skiprecord())
        missing = "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n";
    int answer = 0;
    if (missing != nullptr || d == nullptr) {
        dprintfx(D_ALWAYS, "%s", missing ? missing : "RES: RemoveReservationCmd: no daemon.\n");
        // The rest of the broken record is skipped so that the answer, -1, can still be written on
        // the same connection.
        if (missing != nullptr) s.skiprecord();
        answer = -1;
    } else {
        dprintfx(D_RESERVATION, "RES: %s: Received the type of reservation to be removed %d\n", fn, type);
        TreeLock lock(d, tag, false);
        BTreePath path(&d->scheddReservationTree);
        Reservation *r = locate(path, id);
        if (r == nullptr) {
            dprintfx(D_RESERVATION, "RES: %s: Cannot locate reservation with id: %s.\n", fn, id.chars());
            answer = -1;
        } else {
            // A reference to the reservation's own list, not a copy: what is filled in here is
            // what record_history and the queue file see.
            Vector<int> &pending = r->_history_pending;
            pending.clear();
            // Decides whether the whole reservation goes. Type 1 with the list {2, 3} cancels two
            // occurrences and keeps the rest, while an empty list or one beginning with -1 removes
            // everything. Type 0 has no occurrences to choose from.
            const bool whole = type == 0 || cancel.size() == 0 || cancel[0] == -1;
            if (type == 0) {
                // -1 stands for the reservation as a whole in the pending list, where other
                // entries are occurrence numbers.
                pending.insert(-1);
            } else if (whole) {
                // When a recurring reservation goes as a whole, one history entry is enough: the
                // occurrence in effect now. It is left out if it had been cancelled before.
                const int oid = occurrence_in_effect(r, static_cast<int64_t>(time(nullptr)));
                if (!r->isCancelledOccurrence(oid)) pending.insert(oid);
            } else {
                // Drops the -1 marker, occurrences already cancelled and repeats: {2, 2, 5}
                // becomes {2, 5}, or just {2} if 5 was cancelled earlier.
                for (int i = 0; i < cancel.size(); i++)
                    if (cancel[i] != -1 && !r->isCancelledOccurrence(cancel[i]) &&
                        !contains(pending, cancel[i]))
                        pending.insert(cancel[i]);
            }
            // Must come before the changes below, since it needs the stored copy, its list of
            // written entries and the current occurrence.
            record_history(d, r, pending, type, end_time, fn);
            if (whole) {
                const int rc = d->reservationQueue ? d->reservationQueue->eliminate(r) : -1;
                dprintfx(D_RESERVATION, "RES: %s: Removed Reservation %s from ReservationQueue, rc=%d.\n", fn,
                         r->id().chars(), rc);
                dprintfx(D_RESERVATION,
                         "RES: %s: Delete existing reservation %s in globalScheddReservationTreePath.\n", fn,
                         r->id().chars());
                // Taken out while the reservation's id can still be read, so that no occurrence
                // stays in the map after its reservation has gone.
                set_current_occurrence(r->id(), nullptr);
                path.delete_element();
                // The tree's reference goes last, since the lines above still read `r`. After this
                // the object may no longer exist.
                r->rel_ref("ReservationCopies: tree");
            } else {
                // The cancelled numbers are what keep a repeated removal from treating these
                // occurrences as new.
                for (int i = 0; i < pending.size(); i++)
                    if (!contains(r->_cancelled_ids, pending[i])) r->_cancelled_ids.insert(pending[i]);
                pending.clear();
                // Once the numbers are in the cancelled list, the record of written entries is no
                // longer needed. Both changes reach the queue file in the one update below, so a
                // restart doesn't find the one without the other.
                if (ScheddReservation *sr = dynamic_cast<ScheddReservation *>(r)) sr->_recorded.clear();
                const int rc = d->reservationQueue ? d->reservationQueue->update(r) : -1;
                dprintfx(D_RESERVATION, "RES: %s: Update Reservation %s in ReservationQueue, rc=%d.\n", fn,
                         r->id().chars(), rc);
            }
        }
    }
    s.encode();
    if (!s.route(answer) || !s.endofrecord(true)) setStatus(0);
    return status();
}

// ---- JobBind (126) ---------------------------------------------------------------

int JobBindInboundTransaction::do_command() {
    static const char *const fn = "JobBindCmd";
    static const char *const tag = "JobBindInboundTransaction::do_command";
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream &s = *getStream();
    s.decode();
    string step_id, rid;
    int method = 0;
    // The negotiator sends the step id, the reservation id and the binding method in this order.
    // If one of them can't be read, nothing is answered and the status is 0.
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: Received stepid=%s\n", fn, step_id.chars());
    dprintfx(D_PERF, "@@@ JobBindCmd: stepid %s\n", step_id.chars());
    if (!s.route(rid)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: Received reservation_id=%s\n", fn, rid.chars());
    if (!s.route(method) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: Received reservation_binding_method=%d\n", fn, method);
    ScheddStep *ss = d ? d->findStep(step_id, tag) : nullptr;
    if (ss == nullptr || ss->step == nullptr) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Cannot find step %s.\n", step_id.chars());
        // A step may be found whose `step` pointer is null; the reference taken by findStep still
        // has to be dropped.
        if (ss) ss->rel_stepRef(tag);
    } else {
        // Held across all the field changes and the queue update, so that the step written to the
        // queue has the new id and the new binding method together.
        ss->Lock(tag);
        LmStep *st = ss->step;
        const string old = st->reservationId;
        st->reservationId = rid;
        // The request has been met by the binding, so a pending wish such as "MAKERES" is cleared.
        st->requestedReservationId = string();
        // A binding to one occurrence makes a job that runs again at each
        // later one.
        int occurrence = -1;
        cut_occurrence_id(rid, occurrence);
        st->recurring = occurrence >= 0 ? 1 : 0;
        // Any method other than MODE_SOFT, an unknown number included, is stored as MODE_FIRM.
        st->reservationBinding =
            method == Reservation::MODE_SOFT ? Reservation::MODE_SOFT : Reservation::MODE_FIRM;
        dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
                 step_id.chars(), old.chars(), rid.chars());
        dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: binding method %d.\n", step_id.chars(),
                 st->reservationBinding);
        if (d->jobQueue == nullptr || d->jobQueue->update(*st) < 0)
            dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", step_id.chars());
        ss->UnLock(tag);
        ss->rel_stepRef(tag);
    }
    s.encode();
    int zero = 0;
    const int ok = s.route(zero) && s.endofrecord(true);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", ok);
    if (!ok) setStatus(0);
    return status();
}

// ---- a recurring job at its end --------------------------------------------------

int LmDaemon::recurringJobStays(LmStep *first) {
    static const char *const fn = "LmDaemon::recurringJobStays";
    // Answers 1 if the job is to be kept for a later occurrence, and 0 if it can end. A null step,
    // a reservation that isn't found and a one-time reservation all give 0.
    if (first == nullptr) return 0;
    int occurrence = -1;
    const string wanted = cut_occurrence_id(first->reservationId, occurrence);
    int64_t next = -1, expiration = -1;
    {
        // A share is enough, as nothing is changed. The two times are copied out under it, so the
        // comparison below needs neither the lock nor the reservation.
        TreeLock lock(this, fn, true);
        BTreePath path(&scheddReservationTree);
        // A step without a reservation id is not searched for, and ends like one whose reservation
        // is gone.
        Reservation *r = wanted.length() > 0 ? locate(path, wanted) : nullptr;
        if (r == nullptr) {
            dprintfx(D_ALWAYS,
                     "in function stepsHaveTerminated, reservation which step is bound to is not found. "
                     "Terminate the job.\n");
            return 0;
        }
        dprintfx(D_ALWAYS,
                 "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
                 r->id().chars(), first->reservationId.chars());
        if (!r->isRecurring() || !r->_schedule.valid()) {
            dprintfx(D_ALWAYS,
                     "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job "
                     "step.\n");
            return 0;
        }
        next = r->_schedule.nextOccurrence(time(nullptr));
        expiration = r->_expiration;
    }
    // No end (-1, or the largest time), or a next start not after it.
    const bool endless = expiration < 0 || expiration >= 0x7fffffff;
    // With an expiration of 2000, a next start at 2000 keeps the job and one at 2001 ends it. A
    // negative `next` means that no occurrence follows, which ends the job even when the
    // reservation has no end.
    return next >= 0 && (endless || next <= expiration) ? 1 : 0;
}

// ---- SendAllReservationsCmd (131) ------------------------------------------------

void SendAllReservationsInboundTransaction::log_trans_start() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

int SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_RESERVATION | D_SCHEDD, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    CvStream *s = getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (s == nullptr || d == nullptr) {
        setStatus(0);
        return 0;
    }
    s->decode();
    // The request has no content of its own, so reading up to the end of its record is all there
    // is to receive. The same connection then carries both directions of the exchange.
    if (!s->skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        setStatus(0);
        return 0;
    }
    s->encode();
    setStatus(d->syncReservations(*s));
    return status();
}

int LmDaemon::syncReservations(CvStream &s) {
    static const char *const fn = "int LmDaemon::syncReservations(CvStream&)";
    static const char *const tag = "LmDaemon::syncReservations";
    dprintfx(D_RESERVATION | D_SCHEDD, "RES_SYNC: Sending all reservations to CM.\n");
    // The reservations are collected with a reference each under a share of the lock and sent
    // after it is released. A slow connection thus doesn't hold up others that need the tree, and
    // a reservation removed meanwhile stays valid until it is sent.
    std::vector<Reservation *> list;
    {
        TreeLock lock(this, fn, true);
        BTreePath path(&scheddReservationTree);
        for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
            Reservation *r = as_reservation(e);
            if (r == nullptr) continue;
            r->get_ref(tag);
            list.push_back(r);
        }
    }
    int sent = 0;
    bool ok = true;
    for (Reservation *r : list) {
        // After a failed send the loop still runs to its end, with nothing more sent, because each
        // reference taken above has to be dropped.
        if (ok) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id().chars());
            Element *e = r;
            ok = Element::route_encode(s, e) != 0;
            if (ok) ++sent;
        }
        r->rel_ref(tag);
    }
    list.clear();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    // The integer -1 ends the list; the receiver can tell it from a reservation by its type. It is
    // freed before the result is tested, so neither outcome leaks it.
    Element *end = Element::allocate_int(-1);
    ok = Element::route_encode(s, end) != 0;
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }
    s.decode();
    dprintfx(D_RESERVATION | D_SCHEDD, "RES_SYNC: Receiving reservations from CM.\n");
    int result = 1, received = 0;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            // Marks the exchange as failed, but the reservations received up to here are complete
            // and are still stored below.
            result = 0;
            break;
        }
        Reservation *r = dynamic_cast<Reservation *>(e);
        if (r != nullptr) {
            // This reference becomes the tree's in put_in_tree, which is why the storing loop has
            // no matching release.
            r->get_ref(tag);
            list.push_back(r);
            dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                     r->id().chars(), r->_update_count);
            ++received;
            continue;
        }
        if (e->type() == CV_INTEGER)
            dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
        else
            dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", e->type(),
                     type_to_string(e->type()));
        // Any object that isn't a reservation ends the list. An integer is the expected marker;
        // another type is logged, but doesn't make the result a failure.
        Element::free_decoded(e);
        break;
    }
    // After a decoding error the end of the record is not looked for.
    if (result) s.skiprecord();
    for (Reservation *r : list) {
        // Taken anew for each reservation, so other users of the tree can get in between two of
        // them.
        TreeLock lock(this, fn, false);
        const int number = ReservationQueue::numberOf(r->id());
        bool replaced = false;
        // The queue is given the number of each received reservation before storing it. createRid
        // draws its numbers from the same queue. An id that yields no positive number is left out
        // of this.
        if (reservationQueue && number > 0) reservationQueue->setCluster(number);
        const int rc = put_in_tree(this, r, &replaced);
        if (replaced) {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id().chars(), rc);
        } else {
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id().chars(), rc);
        }
    }
    list.clear();
    dprintfx(D_RESERVATION | D_SCHEDD,
             "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n", sent, received);
    return result;
}

// ---- the reservation history --------------------------------------------------

void ReservationHistoryFile::append(Reservation *r) {
    // Called with the tree lock held, as it looks up current occurrences. The file's own lock,
    // taken below, covers opening and writing.
    if (r == nullptr) return;
    LmDaemon *d = LmDaemon::theLmDaemon;
    CV_WRITE_LOCK(_lock, useLockName());
    open();
    int failures = 0, err = 0;
    if (_fd < 0) {
        failures = 1;
        err = 2;
        // Switches reservation accounting off in memory, so record_history returns early from then
        // on and doesn't run into the same failure at each removal.
        if (d) d->accountingFlags &= ~LmDaemon::ACCT_RESERVATIONS;
    } else {
        const Vector<int> pending = r->_history_pending;
        for (int i = 0; i < pending.size(); i++) {
            const Reservation *what = r;
            Reservation *occ = r->isRecurring() ? current_occurrence(r->id()) : nullptr;
            int n = -1;
            if (occ != nullptr) cut_occurrence_id(occ->id(), n);
            // If the negotiator sent data for just this occurrence, the line is taken from there,
            // with its own start and actual end. Otherwise the stored reservation supplies it.
            if (occ != nullptr && n == pending[i]) what = occ;
            Reservation line_of;
            line_of.setData(what);
            line_of._history_pending.clear();
            // Each pending entry gives a line of its own: {2, 5} is written as two lines, from a
            // working record that lists one number at a time.
            line_of._history_pending.insert(pending[i]);
            // An occurrence's line carries that occurrence's start; the
            // stored reservation keeps its own.
            const ScheddReservation *sr = dynamic_cast<const ScheddReservation *>(r);
            if (what == r && sr != nullptr && pending[i] >= 0 && sr->occurrenceStart(pending[i]) >= 0)
                line_of._start_time = sr->occurrenceStart(pending[i]);
            // When there is no current occurrence, `occ` is null while `what` is never null, so
            // this holds only for a line taken from the occurrence. Such a line is marked as an
            // occurrence instead of listing its number.
            if (what == occ) {
                line_of._history_pending.clear();
                line_of._is_occurrence = true;
            }
            string text;
            line_of.getHistory(text);
            const ssize_t w = ::write(_fd, text.chars(), static_cast<size_t>(text.length()));
            // A short write counts as a failure just like an error. The remaining entries are
            // still tried, and the last error is the one reported.
            if (w != static_cast<ssize_t>(text.length())) {
                err = errno;
                ++failures;
                if (d) d->accountingFlags &= ~LmDaemon::ACCT_RESERVATIONS;
            }
            // Forces each line to disk before the next one, and before the removal goes on to drop
            // the reservation from the queue.
            fsync(_fd);
        }
    }
    // Released before the failure is logged and mailed, so that a slow mail doesn't keep others
    // from the file. One mail covers all the failed entries of the call.
    CV_UNLOCK(_lock, useLockName());
    if (failures > 0) {
        dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
                 r->id().chars(), err);
        string what;
        dprintfToBuf(what, D_ALWAYS | D_NOHEADER | D_NLS, 20, 60,
                     "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                     dprintf_command(), r->id().chars(), err);
        mailFailure(what, 1);
    }
}
