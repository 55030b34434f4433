// The served transactions' frame (see StarterServed.h).
#include "starter/tx/StarterServed.h"

#include "cvapi/streams/CvStream.h"

int StarterStandInTransaction::do_command() {
    CvStream *s = getStream();
    if (s) {
        s->decode();
        s->skiprecord();
    }
    return 1;
}
