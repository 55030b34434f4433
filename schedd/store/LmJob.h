// The job queue daemon's own job and step classes: every job and step
// decoded inside Corv_schedd (from a submitter, from the job queue file) is
// one of these, through the allocation hooks LmDaemon installs.
//
// LmJobStructure adds to the library's Job the multi-cluster file flags
// (22022), the checksums of its spool files (22023) and the move-spool
// step count (22024); all three travel only to the job queue file (route
// flag 0x26000000). LmJob adds nothing and is the
// class of every job in the daemon. LmStep adds the step's state (40006),
// the move-spool machine count and three checkpoint and vacate flags.
#ifndef SCHEDD_STORE_LMJOB_H
#define SCHEDD_STORE_LMJOB_H

#include <atomic>
#include <cstdint>

#include <vector>

#include "common/SimpleVector.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "schedd/multicluster/StepClusters.h"

class LmJobStructure : public Job {
  public:
    CV_FIELDS(LmJobStructure);
    enum { JOB_QUEUE_ROUTE_FLAG = 0x26000000 };
    // The field of spoolSums: only this daemon's job queue file holds it
    // (a reader of the file that does not know it passes it over).
    enum { SPOOL_SUMS_SPEC = 22023 };

    LmJobStructure() {}
    ~LmJobStructure() override {}

    Element *fetch(CV_Specification spec) override;
    Element *fetch(const char *name) override { return Job::fetch(name); }
    int insert(CV_Specification spec, Element *value) override;

    Semaphore &object_lock() { return _object_lock; }

    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();

    int64_t clusterFileFlags = 0;
    // The checksums of the job's spool files taken as they arrived (the
    // files that came with its journal record): "name size crc;" per file,
    // the size decimal, the crc (cv_crc32) hexadecimal. Empty for a job
    // stored before they were taken.
    string spoolSums;
    void addSpoolSum(const char *name, uint64_t size, uint32_t crc);
    // The checksum taken of the file `name` (a base name): false when none.
    bool spoolSum(const char *name, uint64_t &size, uint32_t &crc) const;
    // The names spoolSums lists.
    std::vector<string> spoolSumNames() const;
    // Held by this daemon only on its way to another cluster: the central
    // manager here is not given it, until it is taken in here as a job of
    // this cluster.
    bool leavingCluster = false;
    int movespool_step_count = 0;
    int movespool_result = 0;
    RareString movespool_text;
    // A job moved here from another spool: where the moving command
    // listens for the job's return records.
    int api_port = 0;
    RareString api_host;

  private:
    Semaphore _object_lock{1, 0};
};

class Task;
class UserProxyProcess;

// The step's master task: the task marked master, else the first task
// (null without tasks).
Task *schedd_master_task(Step *step);

class LmJob : public LmJobStructure {
  public:
    LmJob() {}
    ~LmJob() override {}
    static Job *createLmJob();
    // 1 when a step asks for mail other than "error" (1) or "never" (3).
    int jobNotification();
    // Copies the job's cluster input files to their remote paths, as the
    // owner, through a user proxy (one made here when `proxy` is null):
    // 0, or non-zero with the reason in `error`. 0 at once for a job
    // without any (multicluster/UserProxy.cpp).
    int copyLocalClusterInputFiles(UserProxyProcess *proxy, string &error);
    // Marks of clusterFileFlags: copies of the input files, of the output
    // files exist; the job is stored here only until another cluster (or
    // an outbound daemon of this one) takes it: a start-up queues its
    // sending again and keeps it from this cluster's central manager.
    enum { INPUT_COPIES = 0x2, OUTPUT_COPIES = 0x4, TO_BE_SENT = 0x8 };
    // The job's steps are on the system hold of a spool file that could
    // not be written or is damaged (LmDaemon::holdForSpool).
    enum { SPOOL_HELD = 0x10 };
    // Starts a user proxy that re-parses the job's command file from the
    // spool as the owner and takes the job it parsed back (the steps
    // replaced, their ids kept). *proxy is the new object as soon as it
    // exists (the caller owns one reference), null before. `copyOption`
    // ("-w" or "-rw") keeps the child for the input files when the job has
    // any. 0; -2 the child did not start or refused; -1 or -3 the file or
    // the job; -4 a class refuses scale-across jobs; -5 a wall-clock limit
    // exceeds its class's.
    int startUserProxy(CvStream &stream, string &errorText, UserProxyProcess **proxy,
                       const string &copyOption);
    // Deletes the staged copies of the job's cluster files through a user
    // proxy ("-d") when a copy mark is set; clears the marks. 0 when there
    // is nothing to delete.
    int deleteClusterFiles(string &error);
    // The other file operations, each 0 at once for a job without such
    // files, else the proxy's result (0, -1 the other side was not ready,
    // -2 with the reason in `error`): the input files received from the
    // stream into their remote paths through the caller's running proxy
    // (the mark of copies set and stored first); the input files read and
    // sent on the stream (from the local paths for a job of this cluster,
    // else from the remote ones); the output files copied here from their
    // remote to their local paths, sent on the stream from their remote
    // paths (both mark output copies on success), or received from the
    // stream into their local paths.
    int receiveClusterInputFiles(UserProxyProcess *proxy, CvStream &stream, string &error);
    int sendClusterInputFiles(CvStream &stream, string &error);
    int copyLocalClusterOutputFiles(string &error);
    int sendClusterOutputFiles(CvStream &stream, string &error);
    int receiveClusterOutputFiles(CvStream &stream, string &error);

  private:
    // Sets the mark of input copies and stores the job when it is stored:
    // 0; -1 an entry without a remote path; -2 the store failed (the mark
    // cleared again).
    int markInputCopies(string &error, const char *where);
    void markOutputCopies();
    // Stores the job again when it has a stored copy (bit 0x1, or a job of
    // this cluster): 0, or -1.
    int storeIfStored();
};

class LmStep : public JobStep {
  public:
    CV_FIELDS(LmStep);

    LmStep() {}
    ~LmStep() override;
    static Step *createLmStep();

    int state() const { return _state; }
    void set_state(int s) { _state = s; }
    int holdType() { return stepVars()->_hold_type; }

    // The class checks of a re-parsed scale-across job
    // (multicluster/ClassChecks.cpp): the class allows scale-across jobs
    // (allow_scale_across); the wall-clock limits are within the class's
    // (the "default" stanza when the class has none). False with the
    // reason in `errorText`.
    bool validClass(string &errorText);
    bool validWallClockLimit(string &errorText);
    // The class's default resource requirements ("resources" and
    // "node_resources" of its stanza) for a step that asks for none of that
    // kind: node defaults unless a node asks for something other than
    // RDMA, task defaults unless any task asks for anything; the master
    // task of a parallel step gets no task defaults.
    void applyClassDefaultResources();
    void applyDefaultResources(const std::vector<CvResourceEntry> &task,
                               const std::vector<CvResourceEntry> &node);

    // Dispatch data of the step's last start: each cluster's machines,
    // resources-received mark and dispatch time.
    virtual void removeDispatchData();

    // ---- the step's clusters (multicluster/StepClusters.cpp); a cursor is
    // the caller's. The walkers answer null without a cluster list.
    typedef UiLink<StepClusterList::AttributedAssociation> *ClusterCursor;
    CvMCluster *firstStepCluster(ClusterCursor &c);
    CvMCluster *nextStepCluster(ClusterCursor &c);
    // The cluster of that name, the cursor on it; null when none.
    CvMCluster *stepCluster(const string &name, ClusterCursor &c);
    LmClusterAttribute *clusterAttribute(ClusterCursor c);
    // The list, made (empty) on first use.
    StepClusterList *getStepClusters();
    // Appends the cluster with a new attribute (the list made on first
    // use) unless the list holds that very cluster object already;
    // answers the cluster's attribute.
    LmClusterAttribute *addStepCluster(CvMCluster *cluster);
    // addStepCluster for each, in order.
    void addStepClusters(const std::vector<CvMCluster *> &clusters);
    // Takes the entry of that very cluster object out (its references on
    // the attribute and the cluster dropped); nothing without one. Never
    // makes a list.
    void removeStepCluster(CvMCluster *cluster);
    void removeAllStepClusters();
    void removeStepClusters(const std::vector<CvMCluster *> &clusters);
    // Drops the clusters whose attribute holds no job map.
    void prepareStepClusters();
    // The state each cluster was last given.
    void markClusterStates(int state);
    int stepClusterCount() const;
    // The whole list travels only to the job queue file (40121), for a
    // scale-across step; a job query's answer (QUERY_ROUTE_FLAG) gets the
    // clusters that hold a job map (40120) and their records (40126).
    int encodeStepClusters(CvStream &s, const CvField &f);
    int decodeStepClusters(CvStream &s, const CvField &f);
    int encodeQueriedClusters(CvStream &s);
    // All jobs to the negotiator (ALL_JOBS_ROUTE_FLAG): the clusters that
    // hold a job map (40120) with the step's machine (40123) and task
    // (40124) counts.
    int encodeNegotiatorClusters(CvStream &s);
    enum { SCALE_ACROSS = 0x200 };
    enum : unsigned {
        QUERY_ROUTE_FLAG = 0x2100001fu,
        ALL_JOBS_ROUTE_FLAG = 0x23000019u,
        REMOTE_ALL_JOBS_ROUTE_FLAG = 0x230000b5u
    };
    StepClusterList *_clusters = nullptr;  // owned
    // The machine statuses from the machines the step's nodes run on; for
    // a scale-across step the clusters' machines are added after them, in
    // cluster order, each once (dispatch/JobStart.cpp).
    virtual void generateMachineList();
    // The names of the execution daemons an order for the step goes to, one
    // vector per fan-out: one for a plain step (none without machines),
    // vector k for the k-th cluster with an attribute of a scale-across
    // step (multicluster/StepClusters.cpp).
    void getStartdNodes(std::vector<std::vector<string>> &nodes);
    // Before a scale-across step starts: the machine of its master task
    // first in its machine list, and the cluster that holds it first in
    // its cluster list.
    void moveMasterMachineToFront();
    // The step's machine that runs its master task (the first machine of
    // the master task's node); null when there is none.
    CvMachine *masterMachine();
    // Nonzero when the machine list can be trusted: machines, none twice.
    int verifyMasterMachine();
    void displayMachineList();

    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();

    // Guards the step's spool executable: serving it takes the lock shared,
    // removing it exclusive. Made on first use, as the messages lock.
    Semaphore &executable_lock() { return made_lock(_executable_lock); }

    // Hold bits of the flag word: the step is held while any is set.
    enum { HOLD_BITS = 0x2 | 0x8 | 0x10 | 0x8000, SA_DISPATCH = 0x40000, VACATE_HOLD = 0x100000 };
    // Beside the system hold (0x8): the hold is the job queue daemon's, for
    // a spool file of the job that it could not write; the central manager
    // keeps it with the hold, and cvq -s gives it as the reason.
    enum { SPOOL_HOLD = 0x1000000 };
    int held() const { return (_flags & HOLD_BITS) != 0; }

    int _state = 0;
    int _prev_state = 0;
    int64_t _state_change_time = 0;
    int _state_copy = 0;  // equal to the state after every change
    int _flags = 0;
    // User hold, last hold, last system hold: 32-bit words of unsigned
    // seconds, as the negotiator sends them and the job queue file keeps
    // them (right until 2106).
    Vector<int> _hold_times{0, 3};
    // One of the hold times; 0 for one the step does not have yet.
    int64_t holdTime(int i) const {
        return i >= 0 && i < _hold_times.size() ? static_cast<int64_t>(static_cast<uint32_t>(_hold_times[i]))
                                                : 0;
    }
    // Sets one: a negative time is 0, one past the 32-bit range its last second.
    void setHoldTime(int i, int64_t seconds);
    // The step's two locks are made when first taken (most queued steps
    // never take them), with one atomic exchange: any thread may make one.
    static Semaphore &made_lock(std::atomic<Semaphore *> &slot);
    std::atomic<Semaphore *> _executable_lock{nullptr};  // owned
    int start_time = 0;                                  // seconds; set at arrival for interactive jobs
    int movespool_machine_count = 0;
    char ckpt_flags[3] = {0, 0, 0};

    // ---- the end of a dispatch (completion/)
    int exitCode = 0;        // the first machine's exit status at completion
    int completionCode = 0;  // 1002: not run for a credential failure
    // A data-staging step carries its completion code as its exit code,
    // which the steps that depend on it read.
    void setExitCodeForDstgSteps();
    int64_t completionTime = 0;         // when the step completed, 0 before
    double energyConsumed = 0.0;        // kWh, summed over the machines' statuses
    double energySaving = 0.0;          // kWh, the estimate in power-saving mode
    int energyReport = 0;               // 3: the machines reported the dispatch's energy
    int ckptRequester = -1;             // a waiting checkpoint requester, -1 when none
    RareString reservationId;           // the reservation the step is bound to
    RareString requestedReservationId;  // cleared when the negotiator binds the step
    int reservationBinding = 0;         // 4 firm, 8 soft; 0 until bound
    int recurring = 0;                  // 1: the job runs again at each occurrence
    // The fan-out of the tree of execution daemons the step's last start
    // order went down (0 before its first start); kept in the job queue
    // file and sent in job query answers (40750).
    int hierFanOut = 0;
    int historyRecorded = 0;  // the step's history record was written (stored)
    // The step's usage totals over its machines' dispatch usages, rebuilt
    // by recalcUsageTotal once every machine reported (AcctUpdates.cpp);
    // zero before. A queued step holds none (they are made by the first
    // rebuild).
    const Rusage &starterTotal() const;
    const Rusage &stepTotal() const;
    int usageRecalculations = 0;
    void recalcUsageTotal();
    int ckptInProgress = 0;   // a checkpoint order is out
    int removeAfterCkpt = 0;  // removed once the running checkpoint ends
    // The rest of the checkpoint marks (records/CkptOrders.cpp; the
    // checkpointing flag and the order type are the Step's): the host the
    // waiting requester is on, the origin of a request another cluster
    // forwarded (owned), and the vacate a flush asked for once the running
    // checkpoint ends.
    RareString ckptRequesterHost;
    RemoteCmdParms *ckptRemoteParms = nullptr;
    int vacateAfterCkpt = 0;
    // What cvmodify changed that the job queue file keeps: the queue
    // system priority and the one before it, the class's system priority,
    // whether the step may be preempted.
    int qSysprio = 0;
    int prevQSysprio = 0;
    int classSysprio = 0;
    int preemptable = 1;
    int removedByUser = 0;  // ended by a user's remove
    // Preemption (records/PreemptResume.cpp): the step that preempts this
    // one ("" when none), the time of the last preemption and the seconds
    // spent preempted in all.
    RareString preemptingStep;
    int64_t preemptTime = 0;
    int timePreempted = 0;
    // The scale-across collection's timer and its event (ScaleAcross.cpp).
    void *saTimer = nullptr;
    // The step's message text, and an addition to it under its lock.
    RareString messages;
    Semaphore &messagesLock() { return made_lock(_messages_lock); }
    std::atomic<Semaphore *> _messages_lock{nullptr};  // owned
    void appendMessages(const string &text);
    int dispatchCount = 0;  // dispatches that ran (the step became Running)
    // Step flag bit: the interactive client is not told of the step's end.
    enum { NO_API_NOTICE = 0x20000 };

    // ---- virtual IP addresses of parallel SavoPlex steps
    // (records/VipAddresses.cpp). Callers hold the step's write lock.
    struct VipNetwork {
        string name;
        SimpleVector<string> addresses{0, 5};
    };
    // The first start: addresses from each network's vipserver into the
    // step and into a new VIP file in the spool, whose path goes into
    // `vipFile`. 0 (also for a step that needs none), or -1 after every
    // address taken here was given back.
    int addSavoPlexVirtualInfo(string &vipFile);
    // Copies the VIP file, as the user, to `ckptSubdir`/.ckpt_vip.dat
    // (the directory made when missing) and removes it: 0; -1 for an empty
    // name; else the failed child's exit code.
    static int writeVipFile(const string &vipFile, const string &ckptSubdir, const string &userName);
    // Gives every address the step records back to its vipserver.
    void releaseVirtualAddresses();

    // A restart from a checkpoint: the addresses of the VIP file in the
    // checkpoint subdirectory back into the step, each network's vipserver
    // told that the step uses them again. 0, or -1.
    int addSavoPlexVirtualRestartInfo();
    // The checkpoint file when absolute, else the checkpoint directory, "/"
    // and the file.
    string ckptSubdir();

  private:
    struct UsageTotals {
        Rusage starter;
        Rusage step;
    };
    UsageTotals *_usage_totals = nullptr;  // owned; null until the first rebuild
};

// The release of a step's virtual addresses at its end: only for parallel
// SavoPlex steps that are not MPICH steps.
void schedd_release_virtual_addresses(LmStep *step);

#endif
