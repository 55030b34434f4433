#include "cm/core/CMnotifyTxOut.h"

#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

int CMnotifyTxOut::do_command() {
    CvStream *s = getStream();
    int rc = s ? s->endofrecord(true) : 0;
    setStatus(rc);
    return rc;
}
