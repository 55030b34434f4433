/*
 * Passes a request and its class name on to cv_answer_not_served.
 */
#include "cm/tx/CmStubTransaction.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"

int cm_unserved_transaction(InboundTransAction *tx, const char *className)
{
    return cv_answer_not_served(tx, className);
}
