// The local cluster's settings: the keywords of the global configuration
// file, typed and defaulted, plus what the stanzas say about the cluster as
// a whole (central managers, machines, other clusters).
//
// One CvCluster is built by each successful reading of the configuration and
// is then reached as CvConfigTree::this_cluster. It is never freed (a reread
// installs a new one and the old one stays valid), so a pointer taken under
// the Configuration lock may be used until the lock is given back; code that
// must see a reread takes the pointer again.
//
// Everything is read-only except the two priority expressions, which the
// negotiator supplies when the file has none (set_machprio, set_sysprio);
// it does that while it holds the Configuration lock exclusively.
#ifndef CVAPI_CONFIG_CVCLUSTER_H
#define CVAPI_CONFIG_CVCLUSTER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/UiList.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/Keywords.h"

struct EXPR;
class CvMachine;
class DrevisaVipClient;
class CvResource;
class Node;
class Step;
struct CvPreemptClassRule;
struct CvStartClassRule;

// The preemption support codes: the number every program derives from
// PREEMPTION_SUPPORT, sends on the wire (the scheduler-type reply, tag
// 17080) and tests. One table, read as every user reads it:
//   - the backfill dispatch tries preemption, and the execution daemon
//     tells the switch to allow it, only when the code is neither 0 nor 1:
//     so both "no preemption" values sit at 0 and 1, and FULL above them;
//   - a suspended step's switch windows are disabled and cleaned unless
//     the code is 3, and are unloaded at its end under 3: so 3 is the
//     preemption that leaves adapter windows to the suspended step;
//   - a peer of an old protocol is told the backfill scheduler apart when
//     the code is not 1: so 1 is the explicit NONE.
//   0 DEFAULT     no keyword read (no cluster): no preemption
//   1 NONE        no preemption (the keyword's default)
//   2 FULL        preemption; a preempted step gives back its windows
//   3 NO_ADAPTER  preemption; a preempted step keeps its adapter windows
//     (KEEP_ADAPTER is another name of it)
enum CvPreemptionSupport {
    CV_PREEMPT_SUPPORT_DEFAULT = 0,
    CV_PREEMPT_SUPPORT_NONE = 1,
    CV_PREEMPT_SUPPORT_FULL = 2,
    CV_PREEMPT_SUPPORT_NO_ADAPTER = 3,
};
// 1 when steps may be preempted under that code.
inline int cv_preemption_enabled(int code) {
    return code != CV_PREEMPT_SUPPORT_DEFAULT && code != CV_PREEMPT_SUPPORT_NONE;
}
// 1 when a preempted step keeps its adapter windows under that code.
inline int cv_preemption_keeps_windows(int code) { return code == CV_PREEMPT_SUPPORT_NO_ADAPTER; }
// Adapter preemption: a preempted step gives back its adapters (FULL), so
// the resource tracker counts adapters for every preempt method.
inline int cv_preemption_releases_adapters(int code) { return code == CV_PREEMPT_SUPPORT_FULL; }
// The same for the local cluster's PREEMPTION_SUPPORT (0 without a cluster).
int isAdptPmpt();

class CvIdentity;
class CvMCluster;

// What the administration file says of one cluster of a multi-cluster set
// (its cluster stanza), as every daemon and command reads it:
//   inbound_hosts  the cluster's job queue daemons that take jobs from
//                  other clusters; an entry "host(name)" takes them only
//                  from cluster name (a host may be given once per cluster);
//   outbound_hosts the cluster's job queue daemons that send jobs to other
//                  clusters; "host(name)" sends only to cluster name;
//   inbound_schedd_port the port its inbound job queue daemons listen on;
//   central_managers and central_manager_port: where its negotiator is (the
//                  local cluster's are its central_manager machines when
//                  the stanza names none; port 0 reads as this
//                  configuration's NEGOTIATOR_STREAM_PORT);
//   multicluster_security, ssl_cipher_list, secure_schedd_port: the
//                  gateways' SSL;
//   secure_central_manager_port: the port of its negotiator's secure
//                  listener, which the other clusters' central managers
//                  reach over the secure link (SslSecurity.h).
struct CvMClusterUsage {
    string name;
    bool local = false;
    bool main = false;          // main_scale_across_cluster
    bool scale_across = false;  // allow_scale_across_jobs
    std::vector<string> inbound_hosts;
    std::vector<string> outbound_hosts;
    int inbound_schedd_port = 9605;
    std::vector<string> central_managers;
    int cm_port = 0;
    string security;
    string ssl_cipher_list;
    int secure_schedd_port = 0;
    int secure_cm_port = 0;  // secure_central_manager_port: the negotiator's secure listener
    // Who and what may send jobs into the cluster from other clusters (the
    // local stanza's lists; empty include lists admit everyone).
    std::vector<string> include_users, exclude_users, include_groups, exclude_groups, include_classes,
        exclude_classes;

    // 1 when multicluster_security asks for SSL.
    int securityKind() const;
    // The entries of `entries` (inbound_hosts or outbound_hosts) that serve
    // cluster `peer`: plain hosts, and hosts given with that cluster's name;
    // each host once, in file order.
    static std::vector<string> hostsFor(const std::vector<string> &entries, const string &peer);
    // 1 when `host` is one of the entries that serve `peer`; with an empty
    // peer, when it is any entry.
    static int hostServes(const std::vector<string> &entries, const string &host, const string &peer);
    // 1 when `host` is one of the cluster's central managers.
    int isCentralManager(const string &host) const;
};

// 1 when `name` is a numeric IPv4 or IPv6 address.
int cv_numeric_address(const char *name);

// 1 when the two names are one host: equal without regard to case, or
// equal short names when one of them carries no domain. A numeric address
// is never shortened: it names only itself.
int cv_same_host(const string &a, const string &b);

class CvCluster {
  public:
    CvCluster();
    ~CvCluster();

    // ---- any keyword of the global file (typed, defaulted)
    int get_int(CvKeyword kw) const { return int(value(kw).i); }
    int64_t get_int64(CvKeyword kw) const { return value(kw).i; }
    double get_double(CvKeyword kw) const { return value(kw).d; }
    bool get_bool(CvKeyword kw) const { return value(kw).i != 0; }
    const char *get_string(CvKeyword kw) const { return value(kw).s.chars(); }
    const EXPR *get_expr(CvKeyword kw) const { return value(kw).expr; }
    const std::vector<string> &get_list(CvKeyword kw) const { return value(kw).list; }
    void get_limit(CvKeyword kw, int64_t *hard, int64_t *soft) const;
    const CvKwValue &value(CvKeyword kw) const;
    // 1 when the file gives the keyword (with a valid value).
    int is_set(CvKeyword kw) const;

    // ---- scheduling
    int scheduler_type() const { return get_int(KW_SCHEDULER_TYPE); }  // CvSchedulerType
    // Null when the file gives none. The set_ forms take ownership of the
    // expression and free the one they replace.
    EXPR *machprio() const { return _machprio; }
    EXPR *sysprio() const { return _sysprio; }
    void set_machprio(EXPR *e);
    void set_sysprio(EXPR *e);
    int negotiator_cycle_time_limit() const { return get_int(KW_NEGOTIATOR_CYCLE_TIME_LIMIT); }
    int min_cycle_delay() const { return get_int(KW_NEGOTIATOR_MIN_CYCLE_DELAY); }
    int max_cycle_delay() const { return get_int(KW_NEGOTIATOR_MAX_CYCLE_DELAY); }
    int reservation_remove_delay() const { return get_int(KW_RESERVATION_REMOVE_DELAY); }
    int max_top_dogs() const { return get_int(KW_MAX_TOP_DOGS); }
    int rescan_queue_interval() const { return get_int(KW_NEGOTIATOR_RESCAN_QUEUE_INTERVAL); }
    int parallel_hold_interval() const { return get_int(KW_NEGOTIATOR_PARALLEL_HOLD_INTERVAL); }
    int remove_completed_interval() const { return get_int(KW_NEGOTIATOR_REMOVE_COMPLETED_INTERVAL); }
    int reject_defer_interval() const { return get_int(KW_NEGOTIATOR_REJECT_DEFER_INTERVAL); }
    double loadavg_increment() const { return get_double(KW_NEGOTIATOR_LOADAVG_INCREMENT); }
    int machine_update_interval() const { return get_int(KW_MACHINE_UPDATE_INTERVAL); }
    int recalculate_sysprio_interval() const { return get_int(KW_NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL); }
    int local_cm_polling_interval() const { return get_int(KW_LOCAL_CM_POLLING_INTERVAL); }
    bool configured_machines_only() const { return get_bool(KW_CONFIGURED_MACHINES_ONLY); }
    bool krp_enabled() const { return get_bool(KW_KRP_ENABLED); }
    bool ckpt_enabled() const { return get_bool(KW_CKPT_ENABLED); }
    bool vq_enabled() const { return get_bool(KW_VELQUON_ENABLED); }
    const char *vq_control_file() const { return get_string(KW_VELQUON_CONTROL_FILE); }
    bool vq_partition_reuse() const { return get_bool(KW_VELQUON_PARTITION_REUSE); }
    int vq_min_partition_size() const { return get_int(KW_VELQUON_MIN_PARTITION_SIZE); }
    // Whether the Vel Quon machine support is active: set by the library's
    // VqManager::initializeVq, cleared when the control system fails. One
    // flag for the process (it outlives a reread of the file).
    bool vq_active() const { return vq_active_flag().load(std::memory_order_acquire); }
    void set_vq_active(bool on) const { vq_active_flag().store(on, std::memory_order_release); }
    static std::atomic<bool> &vq_active_flag() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    int dstg_time() const { return get_int(KW_DSTG_TIME); }  // CvDstgTime
    int dstg_min_scheduling_interval() const { return get_int(KW_DSTG_MIN_SCHEDULING_INTERVAL); }
    int fair_share_total_shares() const { return get_int(KW_FAIR_SHARE_TOTAL_SHARES); }
    int fair_share_interval() const { return get_int(KW_FAIR_SHARE_INTERVAL); }
    // The START_CLASS and PREEMPT_CLASS rules the configuration gives the
    // class ("START_CLASS[name]", "PREEMPT_CLASS[name]"; "allclasses" names
    // the cluster's own START_CLASS rule): 1 and the rule when the file gives
    // a valid one, else 0 (a text that does not parse is logged and gives
    // none).
    int getCMStartclass(const char *name, CvStartClassRule &rule) const;
    int getPreemptclass(const char *name, CvPreemptClassRule &rule) const;

    // ---- machines and people
    // Names of the machine stanzas with central_manager = true, then those
    // with alternate, in file order: element 0 is the central manager.
    const std::vector<string> &central_managers() const { return _central_managers; }
    // Names of all machine stanzas but "default", in file order.
    const std::vector<string> &machines() const { return _machines; }
    const std::vector<string> &administrators() const { return get_list(KW_CORV_ADMIN); }

    // ---- multi-cluster
    // 1 when the administration file has cluster stanzas.
    int multicluster() const { return !_clusters.empty(); }
    const std::vector<string> &clusters() const { return _clusters; }
    // Name of the cluster stanza with local = true; "" when none.
    const string &name() const { return _name; }
    // The local cluster stanza says main_scale_across_cluster = true.
    bool scale_across_main() const { return _scale_across_main; }
    // Name of the cluster stanza that says main_scale_across_cluster = true
    // (the first); "" when none.
    const string &main_cluster() const { return _main_cluster; }
    // Every cluster stanza but "default", in file order.
    const std::vector<CvMClusterUsage> &cluster_stanzas() const { return _cluster_stanzas; }
    // Scale-across scheduling is configured: a multi-cluster set with a
    // main cluster.
    int scale_across_configured() const { return multicluster() && !_main_cluster.empty(); }
    // Multi-cluster work is configured and not switched off by this process
    // (a gateway whose SSL cannot be set up switches it off until the
    // configuration is read again).
    int multicluster_enabled() const { return multicluster() && !_multicluster_off.load(); }
    // 1 when a cluster stanza asks for SSL (multicluster_security): the
    // links between the set's daemons are then secure links only.
    int multicluster_ssl() const;
    void disable_multicluster() { _multicluster_off.store(true); }

    // The process's records of the set (CvMClusterDirectory.h), each with
    // one reference for the caller, or null: this cluster's own, the main
    // cluster's, and another cluster's by name (never this cluster's).
    CvMCluster *getMCluster() const;
    CvMCluster *getMainCluster() const;
    CvMCluster *getRemoteCluster(const string &name) const;
    // The record of the cluster a connection's peer proved over the secure
    // link (identity of kind TLS, CvIdentity.h), referenced; null for any
    // other peer. The sending cluster is this, never a name the peer wrote.
    CvMCluster *getRemoteCluster(const CvIdentity &peer) const;
    // This cluster's role in scale-across scheduling, read from its own
    // record: MAIN (flag 0x1), LOCAL (0x2 without 0x1), or neither.
    int isScaleAcrossMain() const;
    int isScaleAcrossLocal() const;

    // ---- consumable resources and preemption of adapters
    // Cluster-wide (floating) resources of FLOATING_RESOURCES, owned, in
    // the file's order.
    UiList<CvResource> &resources() { return _resources; }
    CvResource *getResource(const char *name);
    // PREEMPTION_SUPPORT as a number (see CvPreemptionSupport below).
    int adapter_mode() const;
    // Gives back what the node's step holds of the machine's resources.
    void releaseResources(Node *node, CvMachine *machine, int unused);
    // Gives back what the step holds of resources of the kind (0: any):
    // the cluster's, and those of every machine of its nodes' usages.
    void releaseResources(Step *step, int kind);
    // Drops the usage records of steps that hold nothing any more.
    void scrubResourceList();
    // VM_IMAGE_ALGORITHM: "free_paging_space" or
    // "free_paging_space_plus_free_real_memory".
    const char *vm_image_algorithm() const { return get_string(KW_VM_IMAGE_ALGORITHM); }

    // ---- resolution of a node's consumable resource requirements
    // A placement test first marks every requirement of the node's tasks
    // unresolved (initializeResourceReqState) and clears what earlier tests
    // set aside (initResolveResources here and CvMachine's). resolveResources
    // then sets each unresolved requirement aside on a resource that has it
    // free: with a machine, the machine's resource of that name, else the
    // cluster's floating one; without, only the cluster's. An amount is the
    // requirement times its task count. The answer is the number of
    // requirements resolved, or -1 when one has no resource or not enough of
    // it free (those resolved before stay set aside until undone).
    // undoResolveResources gives back what was set aside on the machine's
    // resources (the cluster's with a null machine) and marks those
    // requirements unresolved again. `when`, `mpl` and the last argument are
    // kept for the callers; amounts are the real ones and the level is 0.
    static void initializeResourceReqState(Node *node, int mpl);
    void initResolveResources();
    // A machine walk of the backfill scheduler (one placement in the window
    // of virtual spaces) starts with nothing of the floating resources set
    // aside for the future by an earlier walk.
    void initFuture();
    int resolveResources(Node *node, int when, CvMachine *machine, int mpl, int unused);
    void undoResolveResources(Node *node, CvMachine *machine, int mpl, int unused);
    // How many tasks of the node the free amounts can serve: of the
    // cluster's floating resources with a null machine (a requirement of
    // another resource is not counted), of the machine's then the
    // cluster's otherwise (a requirement nobody offers gives 0);
    // 2147483647 when nothing limits. With `when` SERVICE_AT_ALL the whole
    // amounts count (could the resources ever serve it); with SERVICE_NOW
    // what is free and not set aside.
    enum { SERVICE_NOW = 0, SERVICE_AT_ALL = 1 };
    int resolveHowManyResources(Node *node, int when, CvMachine *machine, int mpl, int unused);
    // The same over every virtual space of the scheduler's current window
    // (for SERVICE_NOW: a step planned, or a step's use given back, in a
    // future space counts there).
    int resolveHowManyResourcesAllMpls(Node *node, int when, CvMachine *machine);
    // Whether one instance of the node's requirements fits in every virtual
    // space of the scheduler's current window on the machine's resources
    // (then the cluster's): 0, else -1; sets nothing aside. Outside a pass
    // the window is V0 alone, the use now.
    int resolveResourcesAllMpls(Node *node, int when, CvMachine *machine);
    // Takes `count` instances of the node's requirements for its step: on
    // the machine's resource of each name, else the cluster's. -1 when the
    // node belongs to no step.
    int useResources(Node *node, int count, CvMachine *machine, int mpl);
    // Takes `count` instances of the node's requirements for its step in
    // full, whatever is free now (a resumed step takes back what it held):
    // on the cluster's (floating) resource of each name, then on the
    // machine's. -1 when the node belongs to no step.
    int mustUseResources(Node *node, int count, CvMachine *machine);

    // ---- SavoPlex vipservers
    // SAVOPLEX_VIPSERVER_PORT (0: none configured).
    int vipserver_port() const { return get_int(KW_SAVOPLEX_VIPSERVER_PORT); }
    // The client of the vipserver of `network`: the host that an entry
    // "network:host" of SAVOPLEX_VIPSERVERS names (network names compared
    // exactly), at SAVOPLEX_VIPSERVER_PORT. Null when no entry names the
    // network or no port is configured. The cluster keeps one reference on
    // each client it made; users take and drop their own around each use.
    DrevisaVipClient *findVipserver(const string &network);

    // ---- network ids of the cluster's switch networks
    void add_network_id(uint64_t id);
    // A copy taken under the list's lock.
    void get_networkid_list_copy(std::vector<uint64_t> &out) const;

    // ---- building (CvConfigTree only)
    void set_value(CvKeyword kw, const CvKwValue &v, bool given);
    void add_machine(const string &name, int cm_role);  // cm_role: 0 none, 1 central manager, 2 alternate
    void add_cluster(const CvMClusterUsage &usage);
    void add_cluster(const string &name, bool local, bool main);  // a stanza with only these
    void finish();  // takes MACHPRIO and SYSPRIO, orders the central managers

  private:
    CvCluster(const CvCluster &) = delete;
    CvCluster &operator=(const CvCluster &) = delete;

    std::vector<CvKwValue> _values;  // KW_COUNT entries; global rows only
    std::vector<char> _given;
    EXPR *_machprio = nullptr;
    EXPR *_sysprio = nullptr;
    std::vector<string> _machines;
    std::vector<string> _central_managers;
    std::vector<string> _alternates;
    std::vector<string> _clusters;
    UiList<CvResource> _resources;
    mutable std::mutex _network_ids_lock;
    std::vector<uint64_t> _network_ids;
    string _name;
    bool _scale_across_main = false;
    string _main_cluster;
    std::vector<CvMClusterUsage> _cluster_stanzas;
    std::atomic<bool> _multicluster_off{false};
    std::mutex _vip_lock;
    std::vector<DrevisaVipClient *> _vip_clients;  // one reference each
};

#endif
