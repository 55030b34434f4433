// A reservation request and its fate (see CvReservationRequest.h).
#include "cvapi/api/CvReservationRequest.h"

#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

// Sends one request element, reads its reply records and notes how far the exchange got.
// cv_send_reservation_request turns that progress into the caller's return code, so sent and
// answered must be set only after their step succeeded.
CvReservationRequest::CvReservationRequest(int code, int destination, Element *body, int records)
    : OutboundTransAction(code, STREAM), _body(body), _records(records) {
    setDestination(destination);
    setRetryLimit(0);
}

int CvReservationRequest::do_command() {
    CvStream &s = *getStream();
    s.encode();
    if (!Element::route_encode(s, _body) || !s.endofrecord(true)) {
        setStatus(0);
        return 0;
    }
    sent = true;
    s.decode();
    if (!s.route(answer)) {
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    if (_records > 1) {
        if (!s.route(number) || !s.route(host)) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
    }
    // Set after the last read: with two records, an answer that came without its number and host
    // still counts as no reply.
    answered = true;
    return status();
}

int cv_send_reservation_request(CvReservationRequest &tx, int daemon, const char *host, CvError **err) {
    const int rc = cv_send_request(&tx, daemon, host, err);
    // Tested before rc, so a reply read whole decides the result.
    if (tx.answered) return tx.answer;
    if (rc == CV_REQUEST_NO_CONFIG) return RESERVATION_CONFIG_ERR;
    return tx.sent ? RESERVATION_API_NO_REPLY : RESERVATION_API_CANT_CONNECT;
}
