// The remove-reservation request (RemoveReservation, 125): what cvrmres
// asks the central manager to cancel, as the library sends it.
//
// Fields, in wire order (WIRE_FORM.md "Remove-reservation request",
// sub-type 106), after the CmdParms fields: hosts, Vel Quon base
// partitions, users, groups (reservations that use any of the machines or
// base partitions, or belong to any of the owners or groups, are
// selected), reservation ids ("host.rid.r", optionally ".oid" naming one
// occurrence of a recurring reservation, or the single word "all"), and
// for recurring reservations the begin and end of the period whose
// occurrences are cancelled (0: not given).
//
// The negotiator decides by the connection's identity; the record's user
// name is informational.
#ifndef CVAPI_MODEL_REMOVERESERVATIONPARMS_H
#define CVAPI_MODEL_REMOVERESERVATIONPARMS_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/CvCodes.h"

class CvRemoveReservationParms : public CmdParms {
  public:
    CV_FIELDS(CvRemoveReservationParms);
    explicit CvRemoveReservationParms(CmdType type = CMD_FROM_COMMAND);
    ~CvRemoveReservationParms() override {}
    int sub_type() const override { return CV_REMOVE_RESERVATION_PARMS; }
    const char *type_name() const override { return "CvRemoveReservationParms"; }

    // Logs every field under D_RESERVATION, each line beginning with
    // `caller` (or "CvRemoveReservationParms::printData").
    void printData(const char *caller = nullptr) const;

    Vector<string> host_list;
    Vector<string> bp_list;
    Vector<string> user_list;
    Vector<string> group_list;
    Vector<string> reservation_ids;
    int64_t begin_time;  // 0 or less: not given
    int64_t end_time;    // 0 or less: not given
};

#endif
