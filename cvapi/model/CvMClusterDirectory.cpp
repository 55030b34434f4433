// The process's cluster directory (see CvMClusterDirectory.h).
#include "cvapi/model/CvMClusterDirectory.h"

#include <strings.h>

#include <memory>
#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"

namespace {

// Taken by rebuild, take_first, find and members. It is a plain std::mutex, so code running under
// it must not call back into any of them, or the thread would block on itself.
std::mutex g_lock;
// The vector is allocated once and never deleted here, so lookups made while static objects are
// being destroyed at exit still find it.
std::vector<CvMCluster *> *g_records = new std::vector<CvMCluster *>;  // the directory's reference each

// The caller holds g_lock. The answer carries no reference of its own, so it is good only until
// the lock goes unless the caller takes one first. Names compare without regard to case: "East"
// finds "EAST".
CvMCluster *find_locked(const string &name) {
    for (CvMCluster *c : *g_records)
        if (strcasecmp(c->name().chars(), name.chars()) == 0) return c;
    return nullptr;
}

// Answers the first record in stanza order that satisfies `pred`, or null. `pred` runs with g_lock
// held, so it may look at the record but must not use the directory.
template <class Pred>
CvMCluster *take_first(Pred pred, const char *label) {
    std::lock_guard<std::mutex> g(g_lock);
    for (CvMCluster *c : *g_records)
        if (pred(c)) {
            // The reference is taken before the lock is dropped; otherwise a rebuild in another
            // thread could release the last one and delete the record about to be returned.
            c->get_ref(label);
            return c;
        }
    return nullptr;
}

// Gives find the form of a plain function, which rebuild installs as CvMCluster::_locateFcn.
// Whoever calls through that pointer receives a reference to release.
CvMCluster *locate_cluster(const string &name, const char *label) {
    return CvMClusterDirectory::find(name, label);
}

// Without local settings the name is empty.
string my_host() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    return ls ? ls->host_name() : string();
}

// Fills `out` with new machine records of `hosts`, one reference each.
void add_machines(const std::vector<string> &hosts, SimpleVector<CvMachine *> &out) {
    // Appends only: `out` is not cleared and duplicates are not looked for, so callers that need
    // each host once sort that out beforehand, as getRemoteScheddList does.
    for (const string &h : hosts) {
        CvMachine *m = new CvMachine(h);
        m->get_ref("CvMClusterDirectory");
        out.insert(m);
    }
}

}  // namespace

// Builds the new list beside the old one, reusing records by name, then swaps. With A and B held
// and stanzas B and C read, `next` becomes B (a second directory reference) and C (its first),
// while `gone` is A and B. Releasing `gone` leaves B with one directory reference and deletes A
// unless someone else still holds it.
void CvMClusterDirectory::rebuild(const CvCluster *c) {
    std::vector<CvMCluster *> next;
    std::vector<CvMCluster *> gone;
    // The fallback for stanzas whose cm_port is 0. With no configuration it stays 0, and the
    // stanza loop does not run.
    const int negotiator_port = c ? c->get_int(KW_NEGOTIATOR_STREAM_PORT) : 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (c)
            for (const CvMClusterUsage &stanza : c->cluster_stanzas()) {
                bool again = false;  // the first stanza of a name holds
                // The comparison ignores case, as find_locked does, so "East" followed by "EAST"
                // is a repeat. The later stanza is dropped whole; nothing of it is merged into the
                // first.
                for (CvMCluster *n : next)
                    again = again || strcasecmp(n->name().chars(), stanza.name.chars()) == 0;
                if (again) continue;
                // A private copy, so that filling in defaults leaves the configuration's stanza as
                // it was read. Readers holding the previous settings through their shared_ptr keep
                // them unchanged while the record moves on to this one.
                auto u = std::make_shared<CvMClusterUsage>(stanza);
                // Only the local stanza can borrow the cluster's own central managers. A remote
                // stanza that names none stays without, and skips the contact step below.
                if (u->local && u->central_managers.empty()) u->central_managers = c->central_managers();
                if (u->cm_port == 0) u->cm_port = negotiator_port;
                CvMCluster *rec = find_locked(stanza.name);
                if (rec)
                    rec->get_ref("CvMClusterDirectory::rebuild");
                else
                    rec = new CvMCluster(stanza.name);  // the directory's reference
                rec->setUsage(u);
                // Cleared before being set again, so a stanza that has lost its main or
                // scale-across setting loses the flag too. The record's other flags are not
                // touched.
                rec->clearFlag(CvMCluster::MC_MAIN | CvMCluster::MC_SCALE_ACROSS);
                int flags = 0;
                if (u->main) flags |= CvMCluster::MC_MAIN;
                if (u->scale_across) flags |= CvMCluster::MC_SCALE_ACROSS;
                if (flags) rec->setFlag(flags);
                if (!u->central_managers.empty() && u->cm_port > 0) {
                    string host;
                    int port = 0;
                    // The present contact is read first so that an unchanged host and port are not
                    // set again on each reread.
                    rec->cmContact(host, port);
                    if (host != u->central_managers.front() || port != u->cm_port)
                        rec->setCMContact(u->central_managers.front(), u->cm_port);
                    rec->setFlag(CvMCluster::MC_CONTACT_KNOWN);
                }
                next.push_back(rec);
            }
        // After this swap g_records is empty and `gone` holds the old references; the next swap
        // puts the new list in place. Both happen under one lock, so no lookup sees a half-built
        // directory.
        gone.swap(*g_records);
        g_records->swap(next);
        // Installed once there is something to find. Nothing here takes it back: after a later
        // rebuild to an empty directory, lookups through it answer null.
        if (!g_records->empty()) CvMCluster::_locateFcn = locate_cluster;
    }
    // The old references go outside the lock: a last one deletes.
    for (CvMCluster *old : gone) old->rel_ref("CvMClusterDirectory::rebuild");
}

CvMCluster *CvMClusterDirectory::find(const string &name, const char *label) {
    std::lock_guard<std::mutex> g(g_lock);
    CvMCluster *c = find_locked(name);
    if (c) c->get_ref(label);
    return c;
}

CvMCluster *CvMClusterDirectory::local(const char *label) {
    return take_first([](CvMCluster *c) { return c->isLocal(); }, label);
}

CvMCluster *CvMClusterDirectory::main(const char *label) {
    return take_first([](CvMCluster *c) { return c->usage()->main; }, label);
}

// Appends to `out` without clearing it. All references are taken under one hold of the lock, so
// the list is a consistent snapshot that stays usable through a later rebuild.
void CvMClusterDirectory::members(std::vector<CvMCluster *> &out, const char *label) {
    std::lock_guard<std::mutex> g(g_lock);
    for (CvMCluster *c : *g_records) {
        c->get_ref(label);
        out.push_back(c);
    }
}

// Works without the directory's lock, since dropping a last reference deletes the record. The list
// is emptied so that no released pointer can be used again.
void CvMClusterDirectory::release(std::vector<CvMCluster *> &list, const char *label) {
    for (CvMCluster *c : list) c->rel_ref(label);
    list.clear();
}

namespace {

// Multi-cluster work is configured and not switched off in this process.
bool multicluster_on() {
    CvCluster *c = CvConfigTree::cluster();
    return c != nullptr && c->multicluster_enabled();
}

}  // namespace

// The checks run in the order of their codes, so an unknown cluster gives 2 even when no outbound
// host is set at all. `schedds` is touched only on success.
int getLocalOutboundScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds) {
    CvMCluster *me = multicluster_on() ? CvMClusterDirectory::local("getLocalOutboundScheddList") : nullptr;
    if (!me) return 1;
    // The shared_ptr keeps the settings alive by itself, which is why the record can be released
    // right away. The same pattern recurs in the functions below.
    std::shared_ptr<const CvMClusterUsage> u = me->usage();
    me->rel_ref("getLocalOutboundScheddList");
    // The peer is looked up only to learn that it is configured; the hosts come from the local
    // stanza.
    CvMCluster *peer = CvMClusterDirectory::find(cluster, "getLocalOutboundScheddList");
    if (!peer) return 2;
    peer->rel_ref("getLocalOutboundScheddList");
    std::vector<string> hosts = CvMClusterUsage::hostsFor(u->outbound_hosts, cluster);
    if (hosts.empty()) return 3;
    add_machines(hosts, schedds);
    return 0;
}

int getRemoteInboundScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds, string &text) {
    CvMCluster *me = multicluster_on() ? CvMClusterDirectory::local("getRemoteInboundScheddList") : nullptr;
    if (!me) {
        text.sprintf(
            "%s: Multi-cluster processing is not configured or is switched off on this machine; nothing can "
            "go to cluster \"%s\".\n",
            dprintf_command(), cluster.chars());
        return 1;
    }
    // A copy, because the record and its name may be gone once the reference is released.
    const string local_name = me->name();
    me->rel_ref("getRemoteInboundScheddList");
    CvMCluster *peer = CvMClusterDirectory::find(cluster, "getRemoteInboundScheddList");
    if (!peer) {
        text.sprintf("%s: The cluster \"%s\" is not configured.\n", dprintf_command(), cluster.chars());
        return 2;
    }
    std::shared_ptr<const CvMClusterUsage> u = peer->usage();
    peer->rel_ref("getRemoteInboundScheddList");
    // The roles are turned round here: the peer's stanza is asked which of its inbound hosts serve
    // this cluster, so the local name is the key and not `cluster`.
    std::vector<string> hosts = CvMClusterUsage::hostsFor(u->inbound_hosts, local_name);
    if (hosts.empty()) {
        text.sprintf("%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\".\n",
                     dprintf_command(), cluster.chars());
        return 3;
    }
    add_machines(hosts, schedds);
    return 0;
}

// Code 3 from the inbound search is not final, because the peer's other hosts may still do; only 1
// and 2 end the search at once.
int getRemoteScheddList(const string &cluster, SimpleVector<CvMachine *> &schedds, string *text) {
    string why;
    const int rc = getRemoteInboundScheddList(cluster, schedds, why);
    if (rc == 1 || rc == 2) {
        if (text) *text = why;
        return rc;
    }
    CvMCluster *me = CvMClusterDirectory::local("getRemoteScheddList");
    const string local_name = me ? me->name() : string();
    if (me) me->rel_ref("getRemoteScheddList");
    CvMCluster *peer = CvMClusterDirectory::find(cluster, "getRemoteScheddList");
    if (!peer) return 2;
    std::shared_ptr<const CvMClusterUsage> u = peer->usage();
    peer->rel_ref("getRemoteScheddList");
    // The order sets the preference: inbound hosts serving this cluster are already in `schedds`,
    // then come outbound hosts serving it, then the inbound hosts asked for with an empty name.
    std::vector<string> more = CvMClusterUsage::hostsFor(u->outbound_hosts, local_name);
    for (const string &h : CvMClusterUsage::hostsFor(u->inbound_hosts, string())) more.push_back(h);
    std::vector<string> add;
    for (const string &h : more) {
        bool listed = false;
        // Compared with both lists, since `more` can repeat itself. With g1 in `schedds` and g1,
        // g2, g1, g3 in `more`, only g2 and g3 are added.
        for (int i = 0; i < schedds.size() && !listed; ++i) listed = cv_same_host(schedds[i]->name(), h);
        for (const string &a : add) listed = listed || cv_same_host(a, h);
        if (!listed) add.push_back(h);
    }
    add_machines(add, schedds);
    // Counts whatever is in `schedds`, including machines the caller had there before. `why` still
    // holds the inbound search's message and is handed out only when the list stayed empty.
    if (schedds.size() > 0) return 0;
    if (text) *text = why;
    return 3;
}

namespace {

// An exact, case-sensitive match, unlike the comparison of cluster names.
bool listed_in(const std::vector<string> &list, const string &name) {
    for (const string &e : list)
        if (e == name) return true;
    return false;
}

// The local stanza's use (null outside a multi-cluster set).
std::shared_ptr<const CvMClusterUsage> local_usage() {
    CvMCluster *me = CvMClusterDirectory::local("checkCluster");
    if (!me) return nullptr;
    std::shared_ptr<const CvMClusterUsage> u = me->usage();
    me->rel_ref("checkCluster");
    return u;
}

// 0 when `name` passes the include and exclude lists, else 1 with the
// message.
int check_lists(const std::vector<string> &include, const std::vector<string> &exclude, const string &name,
                const char *what, const string &cluster, string &message) {
    // Exclusion wins, and an empty include list admits everybody not excluded. With include u1, u2
    // and exclude u2, u1 passes while u2 and u3 are refused; with no include list, u3 passes as
    // well.
    if (!listed_in(exclude, name) && (include.empty() || listed_in(include, name))) return 0;
    message.sprintf("%s: The %s %s is not allowed to submit jobs to cluster %s.\n", dprintf_command(), what,
                    name.chars(), cluster.chars());
    return 1;
}

}  // namespace

int checkClusterUserExcludeInclude(Job *job, string &message) {
    std::shared_ptr<const CvMClusterUsage> u = local_usage();
    // With no local stanza there are no lists to apply, so the job passes and `message` is left
    // alone. The group and class checks do the same.
    if (!u || !job) return 0;
    return check_lists(u->include_users, u->exclude_users, job->credential()->userName(), "user", u->name,
                       message);
}

int checkClusterGroupExcludeInclude(Job *job, string &message) {
    std::shared_ptr<const CvMClusterUsage> u = local_usage();
    if (!u || !job) return 0;
    return check_lists(u->include_groups, u->exclude_groups, job->credential()->groupName(), "group", u->name,
                       message);
}

int checkClusterClassExcludeInclude(Job *job, string &message) {
    std::shared_ptr<const CvMClusterUsage> u = local_usage();
    if (!u || !job) return 0;
    // The iteration cursor: it starts null and is handed to both calls, which keep the position in
    // it.
    UiLink<Step> *c = nullptr;
    for (Step *s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
        JobStep *js = dynamic_cast<JobStep *>(s);
        // Steps that are not a JobStep, or have no step variables, have no class to check and are
        // passed over. The first refused class ends the loop, so the message speaks of that one.
        if (!js || !js->stepVars()) continue;
        if (check_lists(u->include_classes, u->exclude_classes, js->stepVars()->_step_class, "class", u->name,
                        message) != 0)
            return 1;
    }
    return 0;
}

// Gives back one reference per entry, passing over null ones, then empties the list so that it can
// be filled again.
void cv_release_machines(SimpleVector<CvMachine *> &machines, const char *label) {
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) machines[i]->rel_ref(label);
    machines.clear();
}

int isThisMyLocalCluster(const string &name) {
    CvMCluster *me = CvMClusterDirectory::local("isThisMyLocalCluster");
    if (!me) return 0;
    // Compared before the release, while the name is sure to exist.
    const int yes = strcasecmp(me->name().chars(), name.chars()) == 0;
    me->rel_ref("isThisMyLocalCluster");
    return yes;
}

namespace {

// Whether this machine is in the local stanza's list (`outbound` or the
// inbound one) for `peer` ("" for any).
int listed_here(bool outbound, const string &peer) {
    CvMCluster *me = CvMClusterDirectory::local("amIGatewayMachine");
    if (!me) return 0;
    std::shared_ptr<const CvMClusterUsage> u = me->usage();
    me->rel_ref("amIGatewayMachine");
    return CvMClusterUsage::hostServes(outbound ? u->outbound_hosts : u->inbound_hosts, my_host(), peer);
}

}  // namespace

// An empty name is turned away first, because listed_here reads it as "any cluster" and would
// answer as for a gateway.
int amIInboundMachine(const string &cluster) { return !cluster.empty() && listed_here(false, cluster); }

int amIOutboundMachine(const string &cluster) { return !cluster.empty() && listed_here(true, cluster); }

int amIGatewayMachine() { return listed_here(false, string()) || listed_here(true, string()); }

int isRemoteCentralManager(const string &host) {
    std::vector<CvMCluster *> all;
    CvMClusterDirectory::members(all, "isRemoteCentralManager");
    int yes = 0;
    // Runs on the snapshot, outside the directory's lock. There is no early return, so the release
    // after the loop is always reached.
    for (CvMCluster *c : all) {
        std::shared_ptr<const CvMClusterUsage> u = c->usage();
        if (!u->local && u->isCentralManager(host)) yes = 1;
    }
    CvMClusterDirectory::release(all, "isRemoteCentralManager");
    return yes;
}
