// The negotiator's advance reservation.
#ifndef CM_RESV_CMRESERVATION_H
#define CM_RESV_CMRESERVATION_H

#include "cvapi/objects/Context.h"

class cmReservation : public Context {
public:
    cmReservation() {}
    ~cmReservation() override {}
};

#endif
