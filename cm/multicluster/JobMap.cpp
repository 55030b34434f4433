// Job maps of scale-across jobs on a local cluster (see JobMap.h).
#include "cm/multicluster/JobMap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Credential.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/threads/Semaphore.h"

namespace {

// Bits of the step-variable flags, read from a job's first step. SV_SCALE_ACROSS marks a
// scale-across step. SV_DISTRIBUTED marks the copy that the main cluster sent here.
// keep_main_job_number wants both on one job, while send_job_maps tests the first on the received
// job and the second on the job held in the tree.
enum { SV_SCALE_ACROSS = 0x200, SV_DISTRIBUTED = 0x2000 };
// Job flag word bit of a job a daemon sent again (resynchronisation).
const int kJobResent = cmJob::RECEIVED_IN_FULL_LIST;
// Route flags select what part of a job is encoded. prepareMap gets one when a map is built, and
// decode_map sets one on its stream before reading.
const unsigned kJobMapFlag = 0x3A000069u;
const unsigned kSecondMapFlag = 0x3A00006Au;
// The credential map of a job whose credential this cluster's user mapper
// made.
const unsigned kMappedCredentialFlag = 0x3A00006Bu;

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
// The buffer must come from new[] and the datum from new.
void free_map(datum *&d) {
    if (!d) return;
    delete[] d->dptr;
    delete d;
    d = nullptr;
}

// Gives 0 for a job without steps or whose first step is no cmStep, so each flag test by the
// callers then reads as "not set".
int first_step_flags(cmJob *job) {
    UiLink<Step> *c = nullptr;
    Step *first = job->getFirstStep(c);
    cmStep *s = first ? dynamic_cast<cmStep *>(first) : nullptr;
    StepVars *sv = s ? s->stepVars() : nullptr;
    return sv ? sv->_flags : 0;
}

// The job's job queue daemon is up from now on, as a reset makes it.
void mark_remote_schedd_up(cmMachine *m) {
    CM_MACHINE_LOCK(m);
    // Test and change sit under one machine lock, so flag, state and contact time change together.
    // A daemon that is up already keeps its contact time.
    if (!m->testFlag(cmMachine::SCHEDD_UP)) {
        m->setFlag(cmMachine::SCHEDD_UP);
        m->_schedd_state = cmMachine::SCHEDD_STATE_AVAIL;
        m->_last_contact = time(nullptr);
        dprintfx(D_TESSEL, "Remote Schedd on machine %s is up\n", m->name().chars());
    }
    CM_MACHINE_UNLOCK(m);
}

}  // namespace

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(const string &job_id, datum *job_map,
                                                             datum *second_map)
    : OutboundTransAction(CODE, STREAM), _job_id(job_id), _job_map(job_map), _second_map(second_map) {
    setOrigin(CV_KIND_CM);
    setDestination(CV_KIND_SCHEDD);
    setDelivery(3, 2);
    setRetryLimit(RETRY_LIMIT);
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
    // The order owns both maps whether or not it was ever sent. Either may be null, as the second
    // one is in an order from send_changed_job_map.
    free_map(_job_map);
    free_map(_second_map);
}

int SendJobMapOutboundTransaction::do_command() {
    static const char *const fn = "virtual int SendJobMapOutboundTransaction::do_command()";
    CvStream *s = getStream();
    // The status starts as failed and becomes 1 only after the ack was read, so every early return
    // below leaves a failed order behind.
    setStatus(0);
    if (!s) return 0;
    const char *host = order_peer_host(this);
    const char *job = _job_id.chars();
    // The first field that cannot be sent ends the order, with its line.
    auto failed = [&](const char *what) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route %s to Schedd on %s for job %s.\n", fn, what, host, job);
        return 0;
    };
    s->encode();
    string cluster = order_local_cluster_name();
    if (!s->route(cluster)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", fn,
                 cluster.chars(), host, job);
        return 0;
    }
    if (!s->route(_job_id)) return failed("job id");
    // The int tells the reader whether a map follows. A full order reads 1, job map, 1, second
    // map; one from send_changed_job_map reads 1, job map, 0.
    int present = _job_map ? 1 : 0;
    if (!s->route(present)) return failed("job map flag");
    if (present && !s->route(*_job_map)) return failed("job map buffer");
    present = _second_map ? 1 : 0;
    if (!s->route(present)) return failed("cred map flag");
    if (present && !s->route(*_second_map)) return failed("cred map buffer");
    if (!order_end_record(*s)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route to Schedd on %s for job %s.\n", fn, host, job);
        return 0;
    }
    // -1 is only a starting value. What counts is that an ack could be read: a daemon that answers
    // with some other number than 0 still ends the order as delivered.
    int ack = -1;
    if (!order_read_ack(*s, &ack)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to receive ack from Schedd on %s for job %s.\n", fn, host, job);
        return 0;
    }
    setStatus(1);
    return 1;
}

int SendJobMapOutboundTransaction::reInit(int failures) {
    static const char *const fn = "virtual int SendJobMapOutboundTransaction::reInit(int)";
    if (failures <= RETRY_LIMIT) {
        dprintfx(D_TESSEL,
                 "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. Retry "
                 "count = %d.\n",
                 fn, order_peer_host(this), _job_id.chars(), failures);
        return REINIT_AGAIN;
    }
    dprintfx(D_TESSEL,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving up.\n",
             fn, order_peer_host(this), _job_id.chars(), failures);
    return REINIT_DROP;
}

int scale_across_local_cluster() {
    CvCluster *cl = CvConfigTree::cluster();
    // A cluster without a name does not count as local, even when it is configured as
    // multi-cluster.
    return cl && cl->multicluster() && cl->name().length() > 0 && !cl->scale_across_main();
}

int queue_job_map(cmMachine *schedd, const string &job_id, datum *map, datum *second) {
    CvCluster *cl = CvConfigTree::cluster();
    // The maps belong to this function from the call on, so they are freed here too when nothing
    // can be queued. A missing job map stops the order even if a second map was given.
    if (schedd == nullptr || map == nullptr || cl == nullptr) {
        free_map(map);
        free_map(second);
        return 0;
    }
    return cm_queue_cluster_order(schedd, new SendJobMapOutboundTransaction(job_id, map, second),
                                  cl->main_cluster());
}

int send_changed_job_map(cmMachine *schedd, cmJob *job) {
    if (job == nullptr) return 0;
    // When prepareMap gives no map, queue_job_map returns 0 and nothing is sent.
    return queue_job_map(schedd, job->id(), job->prepareMap(kJobMapFlag));
}

void send_job_maps(Vector<cmJob *> *jobs) {
    static const char *const fn = "void send_job_maps(Vector<cmJob*>*)";
    cm *p = cm::thecm;
    if (!p || !jobs || !scale_across_local_cluster()) return;
    for (int i = 0; i < jobs->size(); ++i) {
        // The received job serves only for its flags and its id. The maps are built from the job
        // the tree holds under that id, which may be another object.
        cmJob *received = (*jobs)[i];
        if (!received || (received->_receive_mark & kJobResent) ||
            !(first_step_flags(received) & SV_SCALE_ACROSS))
            continue;
        string id = received->id();
        dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in %s\n", fn);
        // find_r hands back a reference, which the rel_ref at the end of the loop body returns.
        // The `continue` for a job not found therefore has nothing to release.
        cmJob *job = p->global_jobpath.find_r(&id);
        dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in %s\n", fn);
        if (!job) {
            dprintfx(D_ALWAYS, "%s: Unable to find new job, %s, in jobpath.\n", fn, id.chars());
            continue;
        }
        if (first_step_flags(job) & SV_DISTRIBUTED) {
            datum *map = job->prepareMap(kJobMapFlag);
            const Credential *cred = job->credentialIfAny();
            const bool mapped = cred != nullptr && (cred->flags() & Credential::CRED_MAPPED) != 0;
            // The flag follows the credential of the held job: CRED_MAPPED selects the mapped
            // form, while a job without a credential or with an unmapped one takes the plain form.
            datum *second = job->prepareMap(mapped ? kMappedCredentialFlag : kSecondMapFlag);
            cmMachine *m =
                job->_schedd_host.length() ? cmMachine::get_machine(job->_schedd_host, fn) : nullptr;
            // All three are needed. If one map cannot be made or the daemon's machine is unknown,
            // nothing is sent and the map that was made is freed below.
            if (map && second && m) {
                mark_remote_schedd_up(m);
                queue_job_map(m, id, map, second);
                // queue_job_map took both maps over, even if it returned 0. Nulling them keeps the
                // two free_map calls from freeing them again.
                map = second = nullptr;
            }
            free_map(map);
            free_map(second);
            if (m) m->rel_ref(fn);
        }
        job->rel_ref(fn);
    }
}

// ---- the maps that follow a job of a remote send-all-jobs --------------------------

namespace {

// Largest map block taken from a job queue daemon.
const int kMaxMapBytes = 16 * 1024 * 1024;

struct MapSlot {
    int code;
    const char *name;
    unsigned flag;
};
// The order here is the order on the stream: receiveJobMaps reads one code for each slot and
// accepts only that slot's code, or 0 for a map left out.
const MapSlot kMapSlots[] = {{41503, "job map", kJobMapFlag}, {41504, "cred map", kSecondMapFlag}};

// The map's job, decoded whole into a new job: null when it cannot be.
cmJob *decode_map(const datum &block, unsigned flag) {
    // The stream reads from memory and not from a connection, so the direction, route flag and
    // peer version have to be set by hand before the job is routed.
    CvMemStream ms(block.dptr, static_cast<size_t>(block.dsize));
    ms.decode();
    ms.set_route_flag(flag);
    ms.set_peer_version(194);
    cmJob *fresh = new cmJob();
    if (!fresh->route(ms)) {
        delete fresh;
        return nullptr;
    }
    return fresh;
}

// The job takes the step variables of the map's steps of the same ids.
void apply_job_map(cmJob *job, cmJob *map) {
    UiLink<Step> *c = nullptr;
    for (Step *s = map->getFirstStep(c); s != nullptr; s = map->getNextStep(c)) {
        cmStep *from = dynamic_cast<cmStep *>(s);
        UiLink<Step> *d = nullptr;
        // The inner walk starts again for each step of the map, so the two jobs may list their
        // steps in different orders. Steps found on one side only are left alone.
        for (Step *t = job->getFirstStep(d); from != nullptr && t != nullptr; t = job->getNextStep(d)) {
            cmStep *to = dynamic_cast<cmStep *>(t);
            if (to != nullptr && to->id() == from->id()) {
                to->exchangeStepVars(from);
                break;
            }
        }
    }
}

// The job takes the user the credential map names: the job as this
// cluster knows it (its user mapper may have given it another user than
// the main cluster's).
void apply_credential_map(cmJob *job, cmJob *map) {
    const Credential *from = map->credentialIfAny();
    // A map that names no user changes nothing, so the job keeps its user, credential flags and
    // owner.
    if (from == nullptr || from->userName().length() == 0) return;
    Credential *to = job->credential();
    to->copyUser(*from);
    // CRED_MAPPED travels with the flags. A later take_mapped_credential for the same user then
    // finds it set and returns 0.
    to->setFlags(from->flags());
    job->set_owner(map->owner().length() > 0 ? map->owner() : from->userName());
}

}  // namespace

int keep_main_job_number(cmJob *job) {
    if (job == nullptr || !scale_across_local_cluster()) return 0;
    const int f = first_step_flags(job);
    if (!(f & SV_SCALE_ACROSS) || !(f & SV_DISTRIBUTED)) return 0;
    // The number is what follows the last dot, so dots in the host part do no harm: for
    // "node1.site.417" with job number 12, dot + 1 points at "417" and the job becomes number 417.
    const char *dot = strrchr(job->id().chars(), '.');
    if (dot == nullptr || dot[1] < '0' || dot[1] > '9') return 0;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    const long n = strtol(dot + 1, &end, 10);
    // Trailing characters, zero and values above INT_MAX are refused. A number the job has already
    // also returns 0, since nothing changes.
    if (errno != 0 || *end != '\0' || n <= 0 || n > INT_MAX || n == job->number()) return 0;
    job->set_number(static_cast<int>(n));
    return 1;
}

int take_mapped_credential(cmJob *known, cmJob *received) {
    if (known == nullptr || received == nullptr || known == received || !scale_across_local_cluster())
        return 0;
    const Credential *from = received->credentialIfAny();
    if (from == nullptr || !(from->flags() & Credential::CRED_MAPPED) || from->userName().length() == 0)
        return 0;
    const Credential *held = known->credentialIfAny();
    // Makes a repeated delivery harmless: once the held job has the same mapped user, there is
    // nothing to take and no line is logged.
    if (held != nullptr && (held->flags() & Credential::CRED_MAPPED) && held->userName() == from->userName())
        return 0;
    CV_WRITE_LOCK(known->job_lock(), "job lock");
    apply_credential_map(known, received);
    CV_UNLOCK(known->job_lock(), "job lock");
    dprintfx(D_ALWAYS, "SA: Job %s takes the user %s that this cluster's user mapper gave it.\n",
             known->id().chars(), from->userName().chars());
    return 1;
}

// Returns 0 only when the stream cannot be followed any further. A map that was read but cannot be
// decoded is logged and skipped, and the result is still 1.
int cm::receiveJobMaps(CvStream &s, cmJob *job) {
    static const char *const fn = "int cm::receiveJobMaps(CvStream&, cmJob*)";
    UiLink<Step> *c = nullptr;
    cmStep *first = dynamic_cast<cmStep *>(job->getFirstStep(c));
    if (first != nullptr) first->stepVars()->_flags |= SV_DISTRIBUTED;
    for (const MapSlot &slot : kMapSlots) {
        int code = -1;
        // With an unexpected code there is no telling where the next field begins, so reading
        // stops here.
        if (!s.route(code) || (code != 0 && code != slot.code)) {
            dprintfx(D_ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", fn,
                     job->id().chars());
            return 0;
        }
        if (code == 0) continue;
        datum block{nullptr, 0};
        // A negative size or one above 16 MiB ends the read. Size 0 passes, is not decoded, and is
        // reported below as a map that cannot be applied.
        if (!s.route(block) || block.dsize < 0 || block.dsize > kMaxMapBytes) {
            delete[] block.dptr;
            dprintfx(D_ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", fn, slot.name,
                     job->id().chars());
            return 0;
        }
        dprintfx(D_TESSEL, "%s: Applying %s buffer to scale across job %s.\n", fn, slot.name,
                 job->id().chars());
        // Decoded into a job of its own first: a map that cannot be read
        // leaves the job as it came.
        cmJob *map = block.dsize > 0 ? decode_map(block, slot.flag) : nullptr;
        delete[] block.dptr;
        if (map == nullptr) {
            dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, slot.name, job->id().chars());
            continue;
        }
        if (slot.code == 41503)
            apply_job_map(job, map);
        else
            apply_credential_map(job, map);
        delete map;
    }
    // Set a second time because apply_job_map may have exchanged the first step's variables, and
    // the flags with them, for those of the map.
    if (first != nullptr) first->stepVars()->_flags |= SV_DISTRIBUTED;
    return 1;
}
