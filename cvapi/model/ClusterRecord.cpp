// The cluster query's answer (see ClusterRecord.h).
#include "cvapi/model/ClusterRecord.h"

#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/Expr.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Resource.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {
// More floating resources than any configuration names: a peer's record
// is refused beyond it.
const size_t kMaxResources = 4096;
}  // namespace

// Turns the configuration's view of a cluster into a flat record, and moves that record over a
// stream. The field tables tie members to wire codes; floating resources go through a pair of
// custom methods, because they are a list of owned objects and not a plain value. On the answering
// side from_cluster fills the record and encodeResources writes one field per resource. On the
// reading side decodeResource takes in one resource per call and appends it to the same list,
// which the destructor frees.
CV_FIELD_TABLE(CvFloatingResource, Context,
               CV_FIELD(CvFloatingResource, name, CV_FLOATING_RESOURCE_NAME, "Name"),
               CV_FIELD(CvFloatingResource, total, CV_FLOATING_RESOURCE_TOTAL, "Total"),
               CV_FIELD(CvFloatingResource, available, CV_FLOATING_RESOURCE_AVAILABLE, "Available"))

CV_FIELD_TABLE(CvClusterRecord, Context, CV_FIELD(CvClusterRecord, name, CV_CLUSTER_RECORD_NAME, "Name"),
               CV_FIELD(CvClusterRecord, scheduler_type, CV_CLUSTER_RECORD_SCHEDULER_TYPE, "SchedulerType"),
               CV_FIELD(CvClusterRecord, schedule_by_resources, CV_CLUSTER_RECORD_SCHEDULE_BY_RESOURCES,
                        "ScheduleByResources"),
               CV_FIELD(CvClusterRecord, administrators, CV_CLUSTER_RECORD_ADMINISTRATORS, "Administrators"),
               CV_FIELD(CvClusterRecord, negotiator_interval, CV_CLUSTER_RECORD_NEGOTIATOR_INTERVAL,
                        "NegotiatorInterval"),
               CV_FIELD(CvClusterRecord, serving_cm, CV_CLUSTER_RECORD_SERVING_CM, "ServingCentralManager"),
               CV_FIELD(CvClusterRecord, central_managers, CV_CLUSTER_RECORD_CENTRAL_MANAGERS,
                        "CentralManagers"),
               CV_FIELD(CvClusterRecord, vq_support, CV_CLUSTER_RECORD_VQ_SUPPORT, "VelQuonSupport"),
               CV_FIELD(CvClusterRecord, vq_active, CV_CLUSTER_RECORD_VQ_ACTIVE, "VelQuonActive"),
               CV_FIELD(CvClusterRecord, machine_list, CV_CLUSTER_RECORD_MACHINE_LIST, "MachineList"),
               CV_FIELD(CvClusterRecord, submit_only, CV_CLUSTER_RECORD_SUBMIT_ONLY, "SubmitOnly"),
               CV_FIELD(CvClusterRecord, scheduler_name, CV_CLUSTER_RECORD_SCHEDULER_NAME, "SchedulerName"),
               CV_FIELD(CvClusterRecord, machprio, CV_CLUSTER_RECORD_MACHPRIO, "MACHPRIO"),
               CV_FIELD(CvClusterRecord, sysprio, CV_CLUSTER_RECORD_SYSPRIO, "SYSPRIO"),
               CV_FIELD_CODE(CvClusterRecord, CV_CLUSTER_RECORD_FLOATING_RESOURCE, nullptr, encodeResources,
                             decodeResource))

CvClusterRecord::CvClusterRecord()
    : scheduler_type(0),
      schedule_by_resources(0, 5),
      administrators(0, 5),
      negotiator_interval(0),
      central_managers(0, 5),
      vq_support(0),
      vq_active(0),
      machine_list(0, 5),
      submit_only(0, 5) {}

// A number without its own case falls to "CV_DEFAULT", so the result is never null and
// from_cluster can store it directly.
const char *CvClusterRecord::scheduler_type_name(int type) {
    switch (type) {
        case CV_SCHED_BACKFILL:
            return "BACKFILL";
        case CV_SCHED_API:
            return "API";
        default:
            return "CV_DEFAULT";
    }
}

// The vector holds raw pointers, so the objects from from_cluster and decodeResource have to be
// deleted here. Copying is disabled in the class, which keeps two records from freeing the same
// resources.
CvClusterRecord::~CvClusterRecord() {
    for (CvFloatingResource *r : resources) delete r;
}

// Can be called again on a filled record: scalars are overwritten and lists emptied before they
// are refilled. serving_cm is left as it was.
void CvClusterRecord::from_cluster(CvCluster &cluster) {
    name = cluster.name();
    scheduler_type = cluster.scheduler_type();
    scheduler_name = scheduler_type_name(scheduler_type);
    negotiator_interval = cluster.max_cycle_delay();
    // The formatter hands back a char array that the caller must release with delete[], so the
    // text is copied into a string first. A missing expression, or one that gives no text, becomes
    // "".
    auto expression_text = [](const EXPR *e) {
        char *t = e ? FormatExpression2(e) : nullptr;
        string text(t ? t : "");
        delete[] t;
        return text;
    };
    machprio = expression_text(cluster.machprio());
    sysprio = expression_text(cluster.sysprio());
    central_managers.clear();
    for (const string &s : cluster.central_managers()) central_managers.insert(s);
    vq_support = cluster.vq_enabled() ? 1 : 0;
    // Active is reported only together with enabled: a cluster with the feature off but its active
    // flag set yields 0 here.
    vq_active = cluster.vq_enabled() && cluster.vq_active() ? 1 : 0;
    machine_list.clear();
    submit_only.clear();
    for (const string &m : cluster.machines()) {
        machine_list.insert(m);
        // A machine without a stanza still stays in machine_list; it just cannot be marked
        // submit_only. A stanza that was found carries a reference, released below under this
        // record's name.
        if (CvStanza *st = CvConfigTree::find_stanza(m.chars(), CV_MACHINE)) {
            if (st->get_bool(KW_SUBMIT_ONLY)) submit_only.insert(m);
            st->rel_ref("CvClusterRecord");
        }
    }
    schedule_by_resources.clear();
    for (const string &s : cluster.get_list(KW_SCHEDULE_BY_RESOURCES)) schedule_by_resources.insert(s);
    administrators.clear();
    for (const string &s : cluster.administrators()) administrators.insert(s);
    // Delete the old objects before clearing, since clear() drops only the pointers.
    for (CvFloatingResource *r : resources) delete r;
    resources.clear();
    // The link is the cursor of the walk: null starts at the first resource, and next moves it on,
    // which keeps the configuration's order.
    UiLink<CvResource> *c = nullptr;
    for (CvResource *r = cluster.resources().next(c); r != nullptr; r = cluster.resources().next(c)) {
        const uint64_t used = r->usedNow();
        const uint64_t total = r->total();
        // Both amounts are unsigned, so a plain subtraction would wrap when more is in use than
        // exists. With total 10 and used 3 the record says 7; with used 12 it says 0.
        resources.push_back(new CvFloatingResource(r->name(), static_cast<int64_t>(total),
                                                   static_cast<int64_t>(used < total ? total - used : 0)));
    }
}

// Writes the field code before each resource, so the list travels as a repeated field with no
// count. An empty list writes nothing and succeeds; the first failed write ends the loop with 0.
int CvClusterRecord::encodeResources(CvStream &s, const CvField &f) {
    for (CvFloatingResource *r : resources)
        if (!Context::route_spec(s, f.spec) || !r->route(s)) return 0;
    return 1;
}

// Reads one occurrence of the repeated field and appends it, clearing nothing beforehand.
int CvClusterRecord::decodeResource(CvStream &s, const CvField &) {
    // The check comes before the allocation: the 4096th resource is accepted and the 4097th marks
    // the stream bad, which bounds the memory a peer can claim.
    if (resources.size() >= kMaxResources) {
        s.set_good(false);
        return 0;
    }
    CvFloatingResource *r = new CvFloatingResource;
    Element *e = r;
    // The decoder gets an object that already exists to fill in. Until it is pushed to the list it
    // belongs to this method, so a failed read must delete it.
    if (!Element::route_decode(s, e)) {
        delete r;
        return 0;
    }
    resources.push_back(r);
    return 1;
}
