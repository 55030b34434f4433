// Job maps of scale-across jobs on a local cluster of a scale-across set.
//
// When a job queue daemon of this (local) cluster hands over a job whose
// steps the main cluster distributed here (step-variable flags 0x200 and
// 0x2000 on its first step), the negotiator encodes the job twice into job
// maps: the job map (route flag 0x3A000069) and the credential map
// (0x3A00006A, or 0x3A00006B when this cluster's user mapper made the job's
// credential), and sends both to the job's job queue daemon (SendJobMap,
// 108), marking the daemon up first. That daemon keeps them with the step's
// entry for this cluster and sends them back behind the job whenever this
// negotiator fetches the job again (181): the job map gives the job the
// step variables changed here (priority, order, modified settings), the
// credential map gives it this cluster's user.
//
//   SendJobMapOutboundTransaction (108, stream) -> the job's job queue
//     daemon (the main cluster's, over its secure link). Body: the local
//     cluster's name (string), the job id (string), int 1 and the job map
//     (datum), int 1 and the second map (datum); an int 0 stands for a map
//     that is missing. Reply: one int, not judged. At most 3 retries.
//
// The job queue daemon, order and priority commands and the modify
// command send the job map alone for a distributed copy they changed.
#ifndef CM_MULTICLUSTER_JOBMAP_H
#define CM_MULTICLUSTER_JOBMAP_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

class cmJob;
class cmMachine;

class SendJobMapOutboundTransaction : public OutboundTransAction {
  public:
    enum { CODE = 108, RETRY_LIMIT = 3 };
    // Takes both maps over (either may be null); the buffers are freed with
    // the order.
    SendJobMapOutboundTransaction(const string &job_id, datum *job_map, datum *second_map);
    ~SendJobMapOutboundTransaction() override;
    int do_command() override;
    // Another attempt while the failures do not exceed RETRY_LIMIT (four
    // sends in all), each logged; then given up with a line.
    int reInit(int failures) override;

    string _job_id;
    datum *_job_map;
    datum *_second_map;
};

// 1 when this cluster is a local (not the main) cluster of a multi-cluster
// set.
int scale_across_local_cluster();

// Queues SendJobMap for `job` (its map taken over; the second map may be
// null) on the job's job queue daemon `schedd`, a daemon of the main
// cluster: over the main cluster's secure link, which names this cluster
// to it. 0 when it could not be queued (the maps are freed).
int queue_job_map(cmMachine *schedd, const string &job_id, datum *map, datum *second = nullptr);
// The job map a command sends for a distributed copy that it changed
// (the whole job, no credential map): 1 when queued.
int send_changed_job_map(cmMachine *schedd, cmJob *job);

// On a local cluster, for a job just received whose first step the main
// cluster distributed here: the job keeps the number of its id (the main
// cluster's job number), not the queue key this cluster's job queue daemon
// drew for its copy, so the copy shows the main cluster's step ids however
// many jobs or deliveries that daemon had before. 1 when it changed.
int keep_main_job_number(cmJob *job);

// Negotiator thread, "Update Queues lock" held, on a local cluster: a job
// this cluster's job queue daemon hands over for a job the negotiator
// holds already (learned from the main cluster's daemon before any
// credential map went there, as after a failed first delivery) brings
// the user this cluster's user mapper gave it; the held job `known` takes
// that user and owner, as the credential map would give them. 1 when it
// did, 0 when `received` carries no mapped user or `known` has it already.
int take_mapped_credential(cmJob *known, cmJob *received);

// Negotiator thread, "Update Queues lock" held: for every newly arrived job
// of `jobs` (not one a daemon sent again) that the job tree now holds and
// whose first step was distributed here, the maps and the order above. Does
// nothing on any other cluster.
void send_job_maps(Vector<cmJob *> *jobs);

#endif
