// CvMCluster: the library's record of one cluster of a multi-cluster set,
// as the central managers of the set know it: its name, its multi-cluster
// flag word and a reference count.
//
// Flags (flagIsSet / setFlag / clearFlag) are read and changed under the
// cluster's own "cluster_cm_lock" (shared for reading, exclusive for
// changes); the lock is held only for the one access, so it may be taken
// under any other lock.
//
// References: the creator holds the first one; get_ref/rel_ref add and
// give back one, with a tag for the trace
//   "+REF(MCLUSTER): %s: count incremented to %d, label %s.\n"
//   "-REF(MCLUSTER): %s: count decremented to %d, label %s.\n"
// (D_ALWAYS when D_REFCOUNT is on). The last rel_ref deletes the record.
//
// On streams (an object of sub-type 75, its name under 41001) it travels
// as an element of the step's cluster list; its key is the name. A
// receiver never makes clusters of its own: locate(key) asks the process's
// directory (the hook _locateFcn; none installed: null), which hands over
// one reference.
//
// Settings: what the configuration says of the cluster (CvMClusterUsage,
// CvCluster.h), replaced whole by each reading of the configuration; a
// reader keeps the copy it took for as long as it uses it. The records
// themselves live in the process's directory (CvMClusterDirectory.h),
// which keeps a record and its flags across rereads while the cluster
// stays configured.
//
// CvClusterAttribute (sub-type 76, key the integer 0) is the base of the
// per-cluster record a daemon pairs with each cluster of a step.
//
// CvMClusterList is a list of clusters holding one reference on each (the
// step's list of clusters, for one); its destructor gives them back.
#ifndef CVAPI_MODEL_CVMCLUSTER_H
#define CVAPI_MODEL_CVMCLUSTER_H

#include <atomic>
#include <memory>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/objects/Context.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Semaphore.h"

class MachineQueue;
class OutboundTransAction;

class CvMCluster : public Context {
  public:
    CV_FIELDS(CvMCluster);
    enum {
        MC_MAIN = 0x1,           // the scale-across main cluster
        MC_SCALE_ACROSS = 0x2,   // takes scale-across jobs (LOCAL without MC_MAIN)
        MC_MARKED_UP = 0x4,      // the cluster is marked up
        MC_CONTACT_KNOWN = 0x8,  // its central manager's contact is known
        MC_UNLISTED = 0x10,      // left out of the answer to a cluster query
    };

    // A record with one reference (the creator's) and no flags.
    explicit CvMCluster(const string &name);
    // An empty record for a decoder's temporary (one reference).
    CvMCluster() : CvMCluster(string()) {}
    CvMCluster(const CvMCluster &) = delete;
    CvMCluster &operator=(const CvMCluster &) = delete;
    ~CvMCluster() override;

    int sub_type() const override { return CV_MCLUSTER; }
    const char *type_name() const override { return "CvMCluster"; }
    Element *key() override { return Element::allocate_string(_name); }
    // A string key equal to the name.
    int matches(Element *key) override;
    int routeFastPath(CvStream &s) override;

    // The process's cluster of that name with one reference for the caller
    // (label), or null; installed by daemons that keep a cluster directory.
    static CvMCluster *(*_locateFcn)(const string &name, const char *label);
    static CvMCluster *locate(Element &key);

    const string &name() const { return _name; }

    // 1 when every bit of `bits` is set.
    int flagIsSet(int bits);
    void setFlag(int bits);
    void clearFlag(int bits);
    // Sets or clears MC_MARKED_UP; 1 when that changed it.
    int set_cluster_up(bool up);

    // The cluster's settings (never null: an empty one for a record no
    // configuration describes).
    std::shared_ptr<const CvMClusterUsage> usage() const;
    void setUsage(std::shared_ptr<const CvMClusterUsage> u);
    // The cluster stanza says local = true.
    bool isLocal() const { return usage()->local; }

    // The cluster's central manager: where queueCM sends (the multi-cluster
    // contacts set it; an empty host clears it).
    void setCMContact(const string &host, int port);
    // The contact set last (empty host: none).
    void cmContact(string &host, int &port);
    // Queues a transaction to the cluster's central manager: 1 queued; 0
    // when its contact is not known, or when this process follows the
    // clusters' states and the cluster is not marked up (the transaction is
    // released and the reason logged). When the configuration's set asks
    // for SSL (CvCluster::multicluster_ssl), the queue reaches the central
    // manager's secure_central_manager_port over the secure link, which
    // must prove this cluster's name (SslSecurity.h); never in the clear.
    int queueCM(OutboundTransAction *tx);
    // queueCM, also while the cluster is not marked up (polls, resets).
    int forceQueueCM(OutboundTransAction *tx);
    // Lets the queue to the cluster's central manager send again (one that
    // was held back, or none made yet: nothing happens).
    void unBlockCMQueue();
    // Holds back what is queued to the cluster's central manager until
    // unBlockCMQueue (its queue, when it has one).
    void drainCMQueue();
    // A process that follows the clusters' states (a negotiator of a
    // scale-across set) turns this on: queueCM then sends only to clusters
    // that are marked up.
    static void setFollowsClusterStates(int on) { _follows_states.store(on); }

    // Answer the count after the change.
    int get_ref(const char *tag) override;
    int rel_ref(const char *tag) override;
    int display_ref() override { return _refs.load(); }
    int ref_count() const { return _refs.load(); }

    // Seconds a main cluster waits for the local clusters' answers to the
    // distribution of a scale-across step: the configuration's
    // SCALE_ACROSS_SCHEDULING_TIMEOUT (its default, 300, when no
    // configuration was read).
    static int scale_across_wait();

    string _name;

  private:
    int queueToCM(OutboundTransAction *tx, int force);
    static std::atomic<int> _follows_states;
    Semaphore _cluster_cm_lock;  // "cluster_cm_lock"
    Mutex _cm_queue_lock;        // guards the three below
    string _cm_host;
    int _cm_port = 0;
    MachineQueue *_cm_queue = nullptr;  // one reference
    int _cm_queue_secure = 0;           // _cm_queue goes over the secure link
    mutable Mutex _usage_lock;
    std::shared_ptr<const CvMClusterUsage> _usage;
    int _flags;
    std::atomic<int> _refs;
};

class CvClusterAttribute : public Context {
  public:
    CvClusterAttribute() {}
    ~CvClusterAttribute() override {}
    int sub_type() const override { return CV_CLUSTER_ATTRIBUTE; }
    const char *type_name() const override { return "CvClusterAttribute"; }
    Element *key() override { return Element::allocate_int(0); }
    // An integer key of 0.
    int matches(Element *key) override;
};

class CvMClusterList {
  public:
    CvMClusterList() {}
    ~CvMClusterList() { clear(); }
    CvMClusterList(const CvMClusterList &) = delete;
    CvMClusterList &operator=(const CvMClusterList &) = delete;

    // Appends `c` and takes a reference on it.
    void add(CvMCluster *c);
    // Gives back every reference and empties the list.
    void clear();
    int count() const { return static_cast<int>(_clusters.size()); }
    bool empty() const { return _clusters.empty(); }
    CvMCluster *at(int i) const { return _clusters[static_cast<size_t>(i)]; }
    const std::vector<CvMCluster *> &clusters() const { return _clusters; }

  private:
    std::vector<CvMCluster *> _clusters;  // a reference each
};

#endif
