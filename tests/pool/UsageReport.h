// A job queue daemon's fair-share usage report to the negotiator
// (sendFairShareData, 153): the table's name, its records, and the
// negotiator's answer in `ack` (the interval in hours when fair share is
// on).
#ifndef TESTS_POOL_USAGEREPORT_H
#define TESTS_POOL_USAGEREPORT_H

#include "cvapi/model/FairShare.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace pool {

class UsageReport : public OutboundTransAction {
  public:
    explicit UsageReport(FairShareHashtable *t) : OutboundTransAction(153, STREAM), _table(t) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        string name("schedd_fair_share");
        if (!s.route(name) || !_table->routeFastPath(s, "test") || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (!s.route(ack)) setStatus(0);
        s.skiprecord();
        return status();
    }
    int ack = -99;

  private:
    FairShareHashtable *_table;
};

}  // namespace pool

#endif
