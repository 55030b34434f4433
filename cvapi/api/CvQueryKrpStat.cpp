// The workload figures query (see CvQueryKrpStat.h).
#include "cvapi/api/CvQueryKrpStat.h"

#include "cvapi/api/CvRequest.h"
#include "cvapi/base/Printer.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Asks an execution daemon for workload figures and keeps its answer for the caller. setRequest
// gathers the step or job names, and getObjs sends them in a single transaction without retries,
// which writes the request record and then reads the answer. The figures arrive in a local of
// getObjs and are copied to the heap only once the answer is accepted, so a failed exchange leaves
// no object. The query owns that copy and the last error, and the next getObjs deletes both.
class KrpStatOut : public OutboundTransAction {
  public:
    KrpStatOut(QueryParms &parms, KrpStat &figures)
        : OutboundTransAction(97, STREAM), _parms(parms), _figures(figures) {
        setDestination(CV_KIND_STARTD);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        Element *e = &_parms;
        if (!Element::route_encode(s, e) || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        KrpStat &k = _figures;
        // The reads follow the order on the wire, and the figures are read only after FIGURES,
        // because the other answers are complete with the integer alone.
        if (!s.route(answer) ||
            (answer == CvQueryKrpStat::FIGURES &&
             !(s.route(k.cpu_snapshot) && s.route(k.cpu_total) && s.route(k.real_memory_snapshot) &&
               s.route(k.real_memory_high_water) && s.route(k.virtual_memory_snapshot) &&
               s.route(k.virtual_memory_high_water) && s.route(k.large_page_snapshot)))) {
            setStatus(0);
            return 0;
        }
        s.skiprecord();
        return status();
    }
    int answer = -1;

  private:
    QueryParms &_parms;
    KrpStat &_figures;
};

}  // namespace

int CvQueryKrpStat::setRequest(int flags, char **list, int, int) {
    if ((flags & (CvQuery::QUERY_STEPID | CvQuery::QUERY_JOBID)) && !list) return -1;
    for (char **p = list; p && *p; ++p) {
        // With both flags set, every name goes into both lists. Repeated calls add up, in names as
        // in flags, until clearRequest.
        if (flags & CvQuery::QUERY_STEPID) _parms.step_list.insert(string(*p));
        if (flags & CvQuery::QUERY_JOBID) _parms.job_list.insert(string(*p));
    }
    _parms.query_flags |= flags;
    return 0;
}

void CvQueryKrpStat::clearRequest() {
    _parms.query_flags = 0;
    _parms.step_list.clear();
    _parms.job_list.clear();
}

void CvQueryKrpStat::freeObjs() {
    delete _answer;
    _answer = nullptr;
}

KrpStat *CvQueryKrpStat::getObjs(int daemon, const char *host, int *count, int *err) {
    freeObjs();
    delete _error;
    _error = nullptr;
    if (count) *count = 0;
    // The process object holds the configuration the request needs.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    KrpStat figures;
    KrpStatOut tx(_parms, figures);
    int rc = daemon == CV_DAEMON_STARTD ? cv_send_request(&tx, daemon, host, &_error) : CV_REQUEST_NO_CONFIG;
    if (rc != CV_REQUEST_OK) {
        if (err) *err = rc;
        return nullptr;
    }
    if (tx.answer != FIGURES && tx.answer != NOT_RUNNING && tx.answer != NOT_ENFORCED) {
        // A negative answer is passed on as it is, while an unlisted positive one such as 1
        // becomes NOTHING_TO_REPORT.
        if (err) *err = tx.answer < 0 ? tx.answer : CvQuery::NOTHING_TO_REPORT;
        return nullptr;
    }
    _answer = new KrpStat(figures);
    if (count && tx.answer == FIGURES) *count = 1;
    if (err) *err = tx.answer;
    return _answer;
}
