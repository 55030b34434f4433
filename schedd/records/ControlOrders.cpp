// Job check (72), purge (71) and fair-share orders (155); see
// ControlOrders.h.
#include "schedd/records/ControlOrders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/completion/FairShareReport.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Serves three orders that reach the daemon over a stream: each do_command decodes its request,
// and reply sends back one integer as a whole record. The work itself is done by LmDaemon or on
// its fair-share table, both reached through LmDaemon::theLmDaemon, which is tested for null
// before use. The stream serves both directions, so the rest of a request is skipped before an
// answer is encoded. Job check and fair-share orders are answered with their work done, a purge
// before its checks, so a refused purge shows only in the log. An answer that cannot be sent sets
// the transaction's status to 0.
int reply(TransAction *tx, int value) {
    CvStream &s = *tx->getStream();
    s.encode();
    int ok = s.route(value) && s.endofrecord(true);
    if (!ok) tx->setStatus(0);
    return ok;
}

}  // namespace

// ---- 72 ---------------------------------------------------------------------------

int JobCheckInboundTransaction::do_command() {
    CvStream &s = *getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string jobId;
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
        s.skiprecord();
        reply(this, -1);
        return 0;
    }
    dprintfx(D_PERF, "@@@ JobCheck stepid %s\n", jobId.chars());
    int submitted = 0;
    if (!s.route(submitted)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
        s.skiprecord();
        reply(this, -1);
        return 0;
    }
    // Passes over whatever is left of the request, so that the stream stands at the next record
    // before reply turns it to encoding.
    s.skiprecord();
    dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", jobId.chars(),
             schedd_time_text(submitted).chars());
    reply(this, d ? d->jobCheckCommand(jobId, submitted) : -1);
    return 0;
}

// Answers 0 only when both the identifier and the queue date match: a job queued at 1000 and asked
// for with 1001 gives -1, as an unknown job does. The log lines tell the cases apart.
int LmDaemon::jobCheckCommand(const string &jobId, long submitted) {
    static const char *const fn = "int LmDaemon::jobCheckCommand(string&, long int)";
    ScheddJob *job = findJob(jobId);
    if (!job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.chars());
        return -1;
    }
    // Stays -1 unless the dates match, so the two failing branches below only log.
    int result = -1;
    LmJob *lj = job->job;
    if (!lj) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.chars());
    } else if (long(lj->queueDate()) == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.chars(),
                 schedd_time_text(lj->queueDate()).chars());
        result = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.chars(),
                 schedd_time_text(lj->queueDate()).chars());
    }
    // Gives back what findJob handed out. The paths with a job found all come through here; the
    // early return above had none to release.
    schedd_release_job(job, fn);
    return result;
}

// ---- 71 ---------------------------------------------------------------------------

ControlInboundTransaction::~ControlInboundTransaction() { delete _parms; }

int ControlInboundTransaction::do_command() {
    CvStream &s = *getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D_PERF, "@@@ Purge\n");
    s.decode();
    // Owned by the transaction and freed in its destructor, so the returns below need no cleanup
    // of their own.
    _parms = new CtlParms();
    Element *e = _parms;
    // Decoding may leave another element in `e` than the one passed in. Only the CtlParms made
    // above is accepted; a different element is freed here, while _parms stays with the
    // destructor.
    if (!Element::route_decode(s, e) || e != _parms) {
        if (e != _parms) Element::free_decoded(e);
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from cvctl.\n");
        setStatus(0);
        return 0;
    }
    s.skiprecord();
    // This 1 says only that the record was decoded. The sender does not wait for the purge and
    // does not learn from the answer whether it was refused.
    reply(this, 1);
    // Who asks is the connection's authenticated user; the record's name
    // and id are only what the sender says of itself.
    const CvIdentity &who = identity();
    const int uid = static_cast<int>(who.uid());
    if (!who.valid()) {
        dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by cvctl.\n", uid);
        return 0;
    }
    if (_parms->user_name != who.userName()) {
        dprintfx(D_ALWAYS,
                 "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 _parms->user_name.chars(), who.userName().chars(), uid);
        return 0;
    }
    if (!who.isCorvaneAdministrator()) {
        dprintfx(D_ALWAYS, "PURGE: Only CV admin is permitted to issue control commands.\n");
        return 0;
    }
    if (_parms->names.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return 0;
    }
    for (int i = 0; i < _parms->names.size(); ++i) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", _parms->names[i].chars());
        // A host that is not known only ends its own purgeCommand; the loop goes on with the next
        // name.
        if (d) d->purgeCommand(_parms->names[i].chars());
    }
    return 0;
}

// Drops the transactions queued to the machine first, then has its queued steps scanned with
// queueVacateOrder.
void LmDaemon::purgeCommand(const char *host) {
    ScheddMachine *m = nullptr;
    _machines_lock.lock();
    // Names are compared with cv_same_host rather than by map key, so the whole directory is
    // walked; the first match is kept. The lock covers the walk alone and is released before the
    // purge.
    for (auto &entry : _machines)
        if (!m && cv_same_host(string(entry.first.c_str()), string(host))) m = entry.second;
    _machines_lock.unlock();
    if (!m) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host);
        return;
    }
    // The directory keeps its machines for the daemon's life.
    m->startdQueue()->purge();
    m->scanQueuedSteps(queueVacateOrder);
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
}

// ---- 155 --------------------------------------------------------------------------

int FairShareOrderInboundTransaction::do_command() {
    static const char *const fn = "virtual int FairShareOrderInboundTransaction::do_command()";
    CvStream &s = *getStream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    FairShareHashtable *table = d ? d->fairShareTable : nullptr;
    s.decode();
    if (!s.route(_order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        s.skiprecord();
        reply(this, -1);
        return 0;
    }
    // The test keeps the index within the two names used here. An order such as 2 or -1 is logged
    // as UNKNOWN and matches neither branch below, so it is just acknowledged.
    const char *name = _order == 0 || _order == 1 ? FairShare::fair_share_orders[_order] : "UNKNOWN";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, name);
    dprintfx(D_PERF, "@@@ FairShareOrderCmd fairshare %s\n", name);
    if (_order == FairShare::RESTORE) {
        string tableName;
        const int named = s.route(tableName);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 tableName.chars(), named);
        FairShareHashtable *received = new FairShareHashtable(tableName.chars());
        // The order of the tests matters: without a name nothing more is read, while with one the
        // records are taken off the stream even if the daemon has no table to put them in.
        if (named && received->routeFastPath(s, fn) && table) {
            // The central manager's table replaces the daemon's: records it
            // does not hold are gone.
            std::vector<FairShareData *> copies;
            // The copies are made under the received table's read lock and inserted later under
            // the other table's write lock, so the two locks are not held together. The inserted
            // records are new objects, since `received` is deleted below.
            received->readLock(fn);
            for (FairShareHashtable::Records::iterator it = received->records().begin();
                 it != received->records().end(); ++it)
                copies.push_back(new FairShareData(*it.value()));
            received->unlock(fn);
            // Clearing and refilling happen under one write lock, so whoever takes the table's
            // lock sees the old records or the new ones, not a half-filled table.
            table->writeLock(fn);
            table->do_clear(fn);
            for (FairShareData *r : copies) table->do_insert(r->fsKey(), r, fn);
            table->unlock(fn);
            // The stored copy follows the table.
            schedd_clear_fair_share_queue(d->fairShareQueue);
            schedd_store_fair_share(d->fairShareQueue, table, true);
        }
        delete received;
    } else if (_order == FairShare::RESET && table) {
        // A reset is the restore without the refill: the table is emptied under its lock, then the
        // stored queue is cleared as well.
        table->writeLock(fn);
        table->do_clear(fn);
        table->unlock(fn);
        schedd_clear_fair_share_queue(d->fairShareQueue);
    }
    // Also passes over the parts of a restore that were not read, for instance when the name did
    // not arrive.
    s.skiprecord();
    if (!reply(this, 0))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
    return 0;
}
