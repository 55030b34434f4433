// Checkpoint orders and updates in the starter (see CkptTransactions.h and
// StarterServed.h).
#include "starter/tx/CkptTransactions.h"

#include <cerrno>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvStream.h"
#include "starter/Starter.h"
#include "starter/jobmgr/JobMgr.h"
#include "starter/tx/StarterServed.h"

namespace {

const char *sid() { return Starter::step_id.chars(); }

// The stream moves to the answer's record; 1 when it stands there.
int to_answer(CvStream *s) {
    // Switches the stream to reading first, as the request was written on the same stream.
    s->decode();
    CvConnStream *cs = dynamic_cast<CvConnStream *>(s);
    return cs ? cs->position() : s->skiprecord();
}

}  // namespace

// ------------------------------------------------------------ 93 outbound

StarterCkptUpdateOutboundTransaction::StarterCkptUpdateOutboundTransaction(CkptUpdateData *data)
    : StarterOutboundTransaction(93, CV_KIND_STARTD, 3), _data(data) {
    _retry_name = "CkptUpdate";
}

// Returns 0 on every path; a failed exchange shows only through setStatus(0). Without data nothing
// is sent.
int StarterCkptUpdateOutboundTransaction::do_command() {
    if (!_data) return 0;
    CvStream *s = getStream();
    s->encode();
    s->set_route_flag(0x5400005du);
    Element *e = _data;
    if (!Element::route_encode(*s, e) || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s Could not send checkpoint update (%s) to Startd, errno=%d.\n", sid(),
                 CkptUpdateData::eventName(_data->_event), errno);
        setStatus(0);
        return 0;
    }
    // Only a REQUEST is answered. The serving side below tests the same event before it writes,
    // and the two must agree or one end would wait for a record that never comes.
    if (_data->_event != CkptUpdateData::REQUEST) return 0;
    int accepted = 0;
    if (!to_answer(s) || !s->route(accepted)) {
        dprintfx(D_ALWAYS,
                 "%s Could not receive the answer to the checkpoint request from Startd, errno=%d.\n", sid(),
                 errno);
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    // Set only after the answer was read, so a failed exchange leaves the caller's value as it
    // was.
    _data->_accepted = accepted;
    return 0;
}

// ------------------------------------------------------------- 94 served

int StarterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    JobMgr *m = manager("CkptOrder");
    if (!m) return 0;
    CvStream *s = getStream();
    s->decode();
    CkptParms *parms = new CkptParms();
    // Holds the object through ckptOrder; the matching rel_ref at the end runs on the failure path
    // too.
    parms->get_ref("StarterCkptOrderInboundTransaction");
    Element *e = parms;
    // route_decode gets the pointer itself, so the comparison makes sure the decoded element is
    // still the object made here.
    if (Element::route_decode(*s, e) && e == parms) {
        s->skiprecord();
        m->ckptOrder(parms);
    } else {
        dprintfx(D_ALWAYS, "%s Cannot receive the checkpoint order, errno=%d.\n", sid(), errno);
        setStatus(0);
    }
    parms->rel_ref("StarterCkptOrderInboundTransaction");
    return 0;
}

// ------------------------------------------------------------- 93 served

int StarterCkptUpdateInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    JobMgr *m = manager("CkptUpdate");
    if (!m) return 0;
    CvStream *s = getStream();
    s->decode();
    StarterCkptUpdateData *data = new StarterCkptUpdateData();
    data->get_ref("StarterCkptUpdateInboundTransaction");
    Element *e = data;
    if (Element::route_decode(*s, e) && e == data) {
        s->skiprecord();
        // Must come before the answer, which is taken from _accepted afterwards.
        data->processData(m->step());
        if (data->_event == CkptUpdateData::REQUEST) {
            s->encode();
            int accepted = data->_accepted;
            // The value and the end of the record both have to go out; if either fails, the
            // transaction is marked as failed.
            if (!s->route(accepted) || !endRecord()) setStatus(0);
        }
    } else {
        dprintfx(D_ALWAYS, "%s Cannot receive the checkpoint update, errno=%d.\n", sid(), errno);
        setStatus(0);
    }
    data->rel_ref("StarterCkptUpdateInboundTransaction");
    return 0;
}
