// The reservation query (127 to the central manager): the reservations a
// QueryParms record selects, for cvqres.
//
//   CvQueryReservations q;
//   q.setRequest(CvQuery::QUERY_USER, users, 0, 0);
//   int count, err;
//   for (CvQueryReservation *r = q.getObjs(CV_DAEMON_CM, nullptr, &count, &err); r; r = q.nextObj())
//       ... r->firstOccurrence() ...
//
// Flags: 1 every reservation; 8 users, 16 groups and 64 hosts (owners,
// owning groups, reserved machines); 2048 reservation ids (full form,
// without an occurrence); 16384 Vel Quon base partitions.
//
// The answer differs from the other queries': one record holding the number
// n of reservations, then one record holding the n reservation objects.
// A count below 0 or above kMaxReservations is a malformed answer (the
// objects are not read); an answer with fewer objects than it announced,
// or an element that cannot be decoded, is cut and refused as well. *err is
// 0 also when the central manager had nothing to report (count 0), a
// negative CvRequestResult when the answer could not be received.
#ifndef CVAPI_API_CVQUERYRESERVATIONS_H
#define CVAPI_API_CVQUERYRESERVATIONS_H

#include "cvapi/api/CvQuery.h"
#include "cvapi/model/Reservation.h"

// A reservation as the query decodes it: the library's record, and for a
// recurring reservation what the central manager tells of its current
// occurrence (its number, state and start; -1 when it told none).
class CvQueryReservation : public Reservation {
  public:
    CV_FIELDS(CvQueryReservation);
    CvQueryReservation();
    ~CvQueryReservation() override;
    const char *type_name() const override { return "CvQueryReservation"; }

    // The first-occurrence object of a recurring reservation with a current
    // occurrence: a record of its own (owned by this one) with the id
    // "<id>.<n>", the occurrence's number, state and start, the machines it
    // holds of its own at that start (else the reservation's), and every
    // other field the reservation's. Null for a one-time reservation or
    // when no current occurrence was told.
    Reservation *firstOccurrence();
    // The machine names an occurrence starting at `start` holds: its own
    // list when it has one, else the reserved machines.
    const Vector<string> &machinesAt(int64_t start) const;

    int64_t _current_oid;
    int64_t _current_state;
    int64_t _current_start;

  private:
    Reservation *_first;
};

class CvQueryReservations : public CvQuery {
  public:
    enum { kMaxReservations = 1000000 };
    CvQueryReservations();
    Element *getObjsElement(int daemon, const char *host, int *count, int *err) override;
    CvQueryReservation *getObjs(int daemon, const char *host, int *count, int *err);
    CvQueryReservation *nextObj();
};

// cv_get_data for reservation objects (a Reservation or its first
// occurrence), codes 3800-3830; -2 when `object` is no reservation (see
// CvQueryFunctions.h for the codes and their values).
int cv_get_reservation_data(Element *object, int code, void *value);

#endif
