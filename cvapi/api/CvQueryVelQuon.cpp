// The Vel Quon query (see CvQueryVelQuon.h).
#include "cvapi/api/CvQueryVelQuon.h"

#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/QueryTransaction.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The request and the machine answer: a record holding an int (1: a
// record with the machine follows; 0: an empty record follows; negative:
// the negotiator's refusal code), then that record.
class VelQuonQueryTransaction : public QueryTransaction {
  public:
    // `answer` starts at 0, so a transfer that fails before it is read is not taken for a refusal
    // by getObjsElement.
    VelQuonQueryTransaction(QueryParms &parms, std::vector<Element *> &objs)
        : QueryTransaction(150, CV_KIND_CM, parms, objs), answer(0) {}
    int do_command() override {
        if (!sendRequest()) return 0;
        CvStream &s = *getStream();
        if (!s.route(answer) || !s.skiprecord()) return failed();
        // A refusal is a complete exchange, so this is not failed(); the code reaches the caller
        // through `answer`.
        if (answer < 0) return status();
        if (answer > 0) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e) || !e) return failed();
            // getObjs and nextObj use static_cast, so for objects from this transaction the type
            // must be settled here. Another type is released and the answer stays without an
            // object.
            if (dynamic_cast<VqMachine *>(e))
                _objs.push_back(e);
            else
                e->deallocate();
        }
        s.skiprecord();
        return status();
    }
    int answer;
};

}  // namespace

CvQueryVelQuon::CvQueryVelQuon() : CvQuery(150) {}

int CvQueryVelQuon::setRequest(int flags, char **names, int, int) {
    // With both flags set the base partitions win, and the names go to bp_list only.
    Vector<string> *list = (flags & QUERY_VQ_BASE_PARTITIONS) ? &request().bp_list
                           : (flags & QUERY_VQ_PARTITIONS)    ? &request().vq_list
                                                              : nullptr;
    if (list) {
        // Returns before the flags are added, so a refused call leaves the request unchanged.
        if (!names) return -1;
        for (char **p = names; *p; ++p) list->insert(string(*p));
    }
    // Flags add up over calls: 0x4000 and then 0x8000 leave 0xC000, with names in both lists.
    request().query_flags |= flags;
    return 0;
}

Element *CvQueryVelQuon::getObjsElement(int daemon, const char *host, int *count, int *err) {
    freeObjs();
    const string other = cv_remote_cluster();
    // When another cluster is named the request goes there, and `daemon` and `host` play no part.
    if (!other.empty()) return remoteObjs(other, nullptr, count, err);
    std::vector<Element *> objs;
    VelQuonQueryTransaction tx(request(), objs);
    CvError *why = nullptr;
    int rc = cv_send_request(&tx, daemon, host, &why);
    // Only a negative answer is passed on as a refusal code; 1 and 0 both become 0 here.
    return take(objs, rc, tx.answer < 0 ? tx.answer : 0, why, count, err);
}

VqMachine *CvQueryVelQuon::getObjs(int daemon, const char *host, int *count, int *err) {
    return static_cast<VqMachine *>(getObjsElement(daemon, host, count, err));
}

VqMachine *CvQueryVelQuon::nextObj() { return static_cast<VqMachine *>(nextObjElement()); }
