// The job query served by the job queue daemon (31 "Query"): the jobs it
// holds, selected by the request's flags and lists, written back on the
// same connection.
//
// In:   one QueryParms record (flags 1 all jobs; 2 job ids; 4 step ids; 8
//       users; 32 classes; 2048 reservations; other bits are not served
//       here). Extra flag 0x2: each job carries its job command file from
//       the spool. A non-empty specification list names the only fields
//       written (the codes of the objects that hold them included).
// Out:  the selected jobs, each routed under the route flag 0x2100001f
//       (with only its selected steps for a query by step ids, classes or
//       reservations), then the end marker (integer 9) and the end of the
//       record. With the extra flag 0x4, a job asked for by its identifier
//       that is no longer held but ended here lately (the trace of ended
//       jobs) is answered after them as a job of that identifier without
//       steps. An unreadable request, one whose user is not the
//       connection's authenticated user, or one of unknown flags gets the
//       end marker alone.
// Who:  anyone authenticated; a user who is neither root, the Corvane
//       user nor an administrator names himself in the request.
#ifndef SCHEDD_RECORDS_QUERYTRANSACTION_H
#define SCHEDD_RECORDS_QUERYTRANSACTION_H

#include <vector>

#include "cvapi/model/QueryParms.h"
#include "cvapi/process/TransAction.h"

class ScheddJob;

class QueryInboundTransaction : public InboundTransAction {
  public:
    enum : unsigned { ROUTE_FLAG = 0x2100001fu, END_MARKER = 9 };

    QueryInboundTransaction(CvStream *s, Machine *m) : InboundTransAction(s, m) {}
    int do_command() override;
    int enableRoute(Element *e) override;
    Vector<int> *specificationVector() override { return &_parms.specifications; }
    int validateFailure() override;

    // While this query writes a job: 1 when the field of `spec` goes out.
    int wantsField(int spec) const;

  private:
    // The three selections; each writes the jobs it selected (without the
    // end marker).
    void queryAll(std::vector<ScheddJob *> &out);
    // false: a job asked for by its identifier was still arriving after
    // kArrivalWaitMs, and nothing was written (the query goes unanswered).
    bool queryId(std::vector<ScheddJob *> &out);
    enum { kArrivalWaitMs = 45000 };
    void query(std::vector<ScheddJob *> &out);
    // Writes the collected jobs (a reference each, dropped here).
    void writeJobs(std::vector<ScheddJob *> &jobs);
    // Writes, for each of `ids` that the trace of ended jobs knows, a job of
    // that identifier without steps.
    void writeEnded(const std::vector<string> &ids);

    QueryParms _parms;
    std::vector<string> _selected_steps;
    std::vector<int> _wanted;  // sorted specification list
};

// The end marker and the end of the record; the result of ending the
// record, 0 when the integer could not be written.
int schedd_send_ending_integer(CvStream &s);

#endif
