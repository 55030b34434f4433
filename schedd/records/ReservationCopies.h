// Reservations made through this job queue daemon, and the copies of them
// it keeps.
//
// MakeReservation (123) from a command: one CvMakeReservationParms element.
// The daemon draws the reservation number from its reservation queue
// (createRid), names itself as the reservation's job queue daemon, stamps
// the connection's identity (owner, administrator mark) into the request
// and forwards it to the negotiator (MakeReservationOutboundTransaction,
// 123: the request and an end of record; the answer one int). The command
// gets two records: the result (0, -8 no answer from the negotiator, -9 no
// number, -19 a by-step request for another user's job from a user who is
// no administrator, or the negotiator's own code), then the number and the
// daemon's host. A request that cannot be decoded gets no answer.
//
// The negotiator's orders (accepted only from the central manager, as the
// other InboundCmTransAction orders):
//   124 ChangeReservation: one Reservation element; answered 0 once the
//       copy is in the reservation queue. An occurrence only replaces the
//       stored reservation's current occurrence (nothing is written).
//   125 RemoveReservation: id, actual end (int), type (0 a reservation, 1
//       a recurring one or some of its occurrences), occurrences to cancel
//       (int vector); the history entries are written (reservation
//       accounting on), then the copy is removed or its cancelled
//       occurrences recorded; answered 0 once durable, -1 for an unknown
//       id or an unreadable order.
//   126 JobBind: step id, reservation id (empty: unbind), binding method;
//       answered 0 once the step's job is in the job queue.
//   131 SendAllReservationsCmd: the reservation exchange (syncReservations).
#ifndef SCHEDD_RECORDS_RESERVATIONCOPIES_H
#define SCHEDD_RECORDS_RESERVATIONCOPIES_H

#include <memory>

#include "cvapi/process/TransAction.h"
#include "schedd/core/CmLink.h"

#include "cvapi/model/Reservation.h"

class CvMakeReservationParms;
class Event;

// The daemon's copy of a reservation: the library's record; what the
// negotiator's copy adds of a recurring reservation (its occurrences, a
// first start and a period, and its current occurrence), kept as received
// and sent back in the exchange; and, in the reservation queue only, the
// occurrences whose history entry is written already (-1 a one-time
// reservation), so that a removal repeated after a crash writes none of
// them again.
class ScheddReservation : public Reservation {
  public:
    CV_FIELDS(ScheddReservation);
    // Field code of _recorded (reservation family, queue file only).
    static constexpr CV_Specification RECORDED = static_cast<CV_Specification>(100060);
    ScheddReservation() : _recorded(0, 5) {}
    static Reservation *allocate() { return new ScheddReservation(); }
    // Start of occurrence i of a recurring reservation (-1 none).
    int64_t occurrenceStart(int i) const;
    // The occurrence in effect at `now`: the one still running, else the
    // next (0 before the first).
    int occurrenceAt(int64_t now) const;
    Vector<int> _recorded;
    int64_t _current_oid = -1;  // the negotiator's current occurrence, -1 none
    int64_t _current_state = 0;
    int64_t _current_start = 0;
};

class MakeReservationInboundTransaction : public InboundTransAction {
  public:
    MakeReservationInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
};

class MakeReservationOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRIES = 2 };
    // Holds a reference on the request and shares the requester's event,
    // on which its destructor posts the result (unless posted already).
    MakeReservationOutboundTransaction(const std::shared_ptr<Event> &event, CvMakeReservationParms *request);
    ~MakeReservationOutboundTransaction() override;
    int do_command() override;
    int reInit(int failures) override;
    int result() const { return _result; }

  private:
    int _attempts;
    int _retries;
    int _result;
    std::shared_ptr<Event> _event;
    CvMakeReservationParms *_request;
};

class ChangeReservationInboundTransaction : public InboundCmTransAction {
  public:
    ChangeReservationInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class RemoveReservationInboundTransaction : public InboundCmTransAction {
  public:
    RemoveReservationInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class JobBindInboundTransaction : public InboundCmTransAction {
  public:
    JobBindInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    int do_command() override;
};

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
  public:
    SendAllReservationsInboundTransaction(CvStream *s, Machine *m) : InboundCmTransAction(s, m) {}
    void log_trans_start() override;
    int do_command() override;
};

// The seconds a make request waits for the negotiator's answer before it
// is answered -8.
extern int schedd_make_reservation_wait;

#endif
