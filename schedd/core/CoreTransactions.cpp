// Core transactions (see CoreTransactions.h).
#include "schedd/core/CoreTransactions.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"

// Serves one request to clear a stored job's key. The key is read first, so that a refusal can
// name it in the trace, and the sender's identity is judged afterwards. Neither a failed read nor
// a refusal reaches the daemon's queue.
int ClearJobQueueKeyInboundTransaction::do_command() {
    static const char *const fn = "virtual int ClearJobQueueKeyInboundTransaction::do_command()";
    LmDaemon *d = LmDaemon::theLmDaemon;
    CvStream *s = getStream();
    int key = 0;
    s->decode();
    int rc = s->route(key);
    setStatus(rc ? 1 : 0);
    if (!rc) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
        return 0;
    }
    // Removing a stored job is a daemon's or an administrator's act.
    const CvIdentity &who = identity();
    bool allowed =
        who.valid() && (who.uid() == 0 || (d && who.uid() == d->processUid()) || isCorvaneAdministrator());
    if (!allowed) {
        dprintfx(D_ALWAYS, "%s: %s on %s may not clear jobqueue_key %d; refused.\n", fn,
                 who.userName().chars(), who.peerHost().chars(), key);
        // A good read has already set the status to 1, so the refusal must take it back.
        setStatus(0);
        return 0;
    }
    dprintfx(D_PERF, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_TESSEL, "%s: Clearing jobqueue_key %d.\n", fn, key);
    if (d) d->clearJobQueueKey(key);
    return 0;
}
