// The make-reservation request (MakeReservation, 123): what cvmkres asks
// for, as the library sends it to the user's job queue daemon and as that
// daemon forwards it to the negotiator once it has numbered it and stamped
// the requester's identity into it.
//
// Fields, in wire order (WIRE_FORM.md "Make-reservation request", sub-type
// 104): start time, duration, data type (how the machines are asked for),
// Vel Quon c-nodes, number of machines, host list, job step, mode bits,
// users, groups, owning group, submitting host, expiration, the recurring
// schedule (its crontab text, only for a recurring reservation), the
// reservation number, the job queue daemon's host, the administrator mark,
// the owner, and the bind mark (nonzero: bind the job of the named step).
//
// The job queue daemon sets the number, its host, the owner and the
// administrator mark itself; what a request says about them is replaced.
#ifndef CVAPI_MODEL_MAKERESERVATIONPARMS_H
#define CVAPI_MODEL_MAKERESERVATIONPARMS_H

#include <cstdint>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"
#include "cvapi/objects/CvCodes.h"

class CvMakeReservationParms : public Context {
  public:
    CV_FIELDS(CvMakeReservationParms);

    // Data types: how the machines are asked for (one numbering with the
    // change request). A job command file (10) travels as 9 with the bind
    // mark set, once the library has submitted the job.
    enum DataType {
        RESERVATION_BY_NODE = 4,
        RESERVATION_BY_HOSTLIST = 6,
        RESERVATION_BY_JOBSTEP = 9,
        RESERVATION_BY_JCF = 10,
        RESERVATION_BY_VQ_CNODE = 21,
        RESERVATION_BY_HOSTFILE = 22
    };
    // Mode bits (Reservation::Mode).
    enum { MODE_SHARED = 0x1, MODE_REMOVE_ON_IDLE = 0x2, MODE_FIRM = 0x4, MODE_SOFT = 0x8 };

    CvMakeReservationParms();
    ~CvMakeReservationParms() override {}
    int sub_type() const override { return CV_MAKE_RESERVATION_PARMS; }
    const char *type_name() const override { return "CvMakeReservationParms"; }

    // "<schedd_host>.<reservation_number>.r".
    string reservationId() const;
    bool isRecurring() const { return schedule.length() > 0; }
    // Logs every field under D_RESERVATION, each line beginning with
    // `caller` (or "CvMakeReservationParms::printData").
    void printData(const char *caller = nullptr) const;
    // The name of a data type ("RESERVATION_BY_NODE" ...; "UNKNOWN").
    static const char *dataTypeName(int type);

    int64_t start_time;  // one-time: the start; recurring: the first occurrence (0 none)
    int duration;        // seconds, of the reservation or of each occurrence
    int data_type;
    int number_of_vq_cnodes;
    int number_of_nodes;
    Vector<string> node_list;
    string job_step;
    int mode;
    Vector<string> userlist;
    Vector<string> grouplist;
    string cv_group;
    string submit_host;
    int64_t expiration;  // recurring: the last start an occurrence may have; 0 none
    string schedule;     // recurring: the crontab text; empty for a one-time reservation
    int reservation_number;
    string schedd_host;
    int is_administrator;
    string owner;
    int bind_job;
};

// The names joined by one blank, for the requests' log lines.
string reservation_names_text(const Vector<string> &v);

#endif
