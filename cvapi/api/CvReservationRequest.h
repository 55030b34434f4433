// One reservation request of the library to a daemon: one record holding
// the request element, answered by one record holding one int (the return
// code) or, for the make request (123), by a second record holding the
// reservation number and the job queue daemon's host as well.
//
// cv_send_reservation_request tells the request's fate apart: not sent
// (the daemon could not be reached: RESERVATION_API_CANT_CONNECT, -10,
// with the CvError of the connection naming host and port; no
// configuration: RESERVATION_CONFIG_ERR, -4), sent and not answered
// (RESERVATION_API_NO_REPLY, -5), answered (the answer).
#ifndef CVAPI_API_CVRESERVATIONREQUEST_H
#define CVAPI_API_CVRESERVATIONREQUEST_H

#include "cvapi/api/CvRequest.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class Element;

class CvReservationRequest : public OutboundTransAction {
  public:
    // `records`: 1 (one int) or 2 (the int, then number and host).
    CvReservationRequest(int code, int destination, Element *body, int records);
    int do_command() override;

    bool sent = false;      // the request's record went out whole
    bool answered = false;  // every reply record was read
    int answer = 0;
    int number = -1;
    string host;

  private:
    Element *_body;
    int _records;
};

int cv_send_reservation_request(CvReservationRequest &tx, int daemon, const char *host, CvError **err);

#endif
