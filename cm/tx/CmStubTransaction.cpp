#include "cm/tx/CmStubTransaction.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"

int cm_unserved_transaction(TransAction *tx, const char *className)
{
    CvStream *s = tx->getStream();
    dprintfx(D_ALWAYS, "%s: transaction %d from %s is not served by this negotiator.\n", className,
             tx->transactionCode(), tx->identity().userName().chars());
    if (s)
        s->skiprecord();
    return 1;
}
