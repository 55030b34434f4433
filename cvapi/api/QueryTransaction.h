// The request half of a query's transaction: the query's parameters sent
// over a stream to the daemon of `destination`, with no second try. Each
// query reads its own form of answer into the objects' list.
#ifndef CVAPI_API_QUERYTRANSACTION_H
#define CVAPI_API_QUERYTRANSACTION_H

#include <vector>

#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

class QueryTransaction : public OutboundTransAction {
  public:
    QueryTransaction(int code, int destination, QueryParms &parms, std::vector<Element *> &objs)
        : OutboundTransAction(code, STREAM), _parms(parms), _objs(objs) {
        setDestination(destination);
        setRetryLimit(0);
    }

  protected:
    // Sends the parameters and turns the stream to reading: 1, or 0 with
    // the status 0 when they could not be sent.
    int sendRequest() {
        CvStream &s = *getStream();
        s.encode();
        if (!_parms.route(s) || !s.endofrecord(true)) return failed();
        s.decode();
        return 1;
    }
    // The status 0: 0.
    int failed() {
        setStatus(0);
        return 0;
    }

    QueryParms &_parms;
    std::vector<Element *> &_objs;
};

#endif
