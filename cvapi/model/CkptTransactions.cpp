// The shared checkpoint transactions (see CkptTransactions.h).
#include "cvapi/model/CkptTransactions.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Reads one object into `obj` and moves past its record: 0 or -1.
int receive_into(CvStream *s, Context *obj) {
    if (s == nullptr || obj == nullptr) return -1;
    s->decode();
    Element *e = obj;
    // The pointer is passed on its own so that a decode that ends with another object can be
    // noticed. The caller goes on to read `obj` itself, so a different pointer counts as failure.
    if (!Element::route_decode(*s, e) || e != obj) return -1;
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    if (cs != nullptr) {
        // A connection stream moves to the next record through its own position(); other streams
        // use skiprecord(). The failure return above happens before this step, so the record is
        // then not skipped.
        cs->position();
    } else {
        s->skiprecord();
    }
    return 0;
}

}  // namespace

int CkptOrderInboundTransaction::receiveData(CkptParms *parms) { return receive_into(getStream(), parms); }

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData *data) {
    return receive_into(getStream(), data);
}

// The end of record has to follow the int for the answer to count as written. A failed write also
// sets the transaction's status to 0, while a missing stream only returns 0.
int CkptUpdateInboundTransaction::sendResponse(int response) {
    CvStream *s = getStream();
    if (s == nullptr) return 0;
    s->encode();
    if (!s->route(response) || !s->endofrecord(true)) {
        setStatus(0);
        return 0;
    }
    return 1;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData *data, int origin,
                                                             int destination)
    : OutboundTransAction(CODE, STREAM), _data(data), _retries(DEFAULT_RETRIES) {
    // Paired with the rel_ref in the destructor under the same label, so the record outlives the
    // caller's own use of it while this transaction exists.
    if (_data != nullptr) _data->get_ref("CkptUpdateOutboundTransaction");
    setOrigin(origin);
    setDestination(destination);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    if (_data != nullptr) _data->rel_ref("CkptUpdateOutboundTransaction");
}

int CkptUpdateOutboundTransaction::do_command() {
    CvStream *s = getStream();
    if (s == nullptr || _data == nullptr) {
        setStatus(0);
        return 0;
    }
    s->encode();
    Element *e = _data;
    if (!Element::route_encode(*s, e) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Unable to send checkpoint update (%s) for step %s.\n", "CkptUpdate",
                 CkptUpdateData::eventName(_data->_event), _data->_step_id.chars());
        setStatus(0);
        return 0;
    }
    // Only a request is answered. Reading after any other event would wait for an int that the
    // receiver does not send.
    if (_data->_event != CkptUpdateData::REQUEST) return status();
    s->decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    int answer = 0;
    if (!(cs != nullptr ? cs->position() : s->skiprecord()) || !s->route(answer)) {
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // The int may be a "not served" reply instead of a decision, so this is checked first; in that
    // case _accepted keeps the value it had.
    if (cv_reply_not_served(this, answer)) return status();
    _data->_accepted = answer;
    return status();
}

int CkptUpdateOutboundTransaction::reInit(int failures) {
    // With the default of 3, failures 1 to 3 lead to another try and the fourth drops the
    // transaction.
    return failures <= _retries ? REINIT_AGAIN : REINIT_DROP;
}
