// The central manager's forward of a cvmodify change (35, see JobModify.h).
#include "schedd/records/JobModify.h"

#include <strings.h>

#include <cstdint>
#include <vector>

#include "cvapi/api/CvModify.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/ClusterInfo.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Resource.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/orders/StepOrders.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

typedef CvModifyParms M;

const char *const kFindTag = "jobModifyCommand->findStep";
const char *const kLockTag = "LmDaemon::jobModifyCommand";
const char *const kReleaseTag = "virtual void JobModifyInboundTransaction::do_command()";

// The variables' data-staging marks.
const int kDstgInbound = 0x800, kDstgOutbound = 0x1000;
// The variables' rotate bit.
const int kRotate = 0x10;
// The step flag of a system priority fixed by a modification.
const int kSysprioFixed = 0x200000;

// Either mark is enough: the mask is 0x1800, so a step that only stages in (0x800) or only stages
// out (0x1000) counts. set_class and the PREEMPTABLE case refuse their change for such a step.
bool data_staging(StepVars *sv) { return (sv->seldom()._dstg_flags & (kDstgInbound | kDstgOutbound)) != 0; }

// Both conditions must hold, so the master task of a step of any other type is treated like an
// ordinary task by the resource changes below.
bool master_of_parallel(LmStep *st, Task *t) {
    return st->stepType() == 1 && t->task_type() == Task::TASK_MASTER;
}

// A null value gives the empty text. For the resource codes that is a real request, since
// set_resources takes empty text as "remove all".
string text_of(Element *v) {
    string t;
    if (v) v->to_string(t);
    return t;
}

// Names match without regard to case. The result points at the list's own entry, so a change
// through it changes the task, and it must not be used after clear_reqs on the same list.
CvResourceReq *find_req(UiList<CvResourceReq> &l, const char *name) {
    UiLink<CvResourceReq> *c = nullptr;
    for (CvResourceReq *r = l.next(c); r != nullptr; r = l.next(c))
        if (strcasecmp(r->name().chars(), name) == 0) return r;
    return nullptr;
}

// Each entry is unlinked before it is deleted, so the list never holds a dangling pointer. An
// empty list ends the loop at once.
void clear_reqs(UiList<CvResourceReq> &l) {
    while (CvResourceReq *r = l.delete_first()) delete r;
}

// ConsumableCpus or ConsumableMemory of every task: the requirement's
// count set, or one added (not to the master task of a parallel step).
void set_consumable(LmStep *st, const char *name, int64_t value) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->getFirstNode(nc); n != nullptr; n = st->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            // A requirement already present is updated even on the master task of a parallel step.
            // Only the creation of a new one is withheld from that task.
            if (CvResourceReq *r = find_req(t->resourceReqs(), name)) {
                r->set_mpl_id(0);
                r->set_amount(static_cast<uint64_t>(value));
                dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name,
                         static_cast<long long>(value), st->id().chars());
            } else if (!master_of_parallel(st, t)) {
                t->addResourceReq(string(name), static_cast<uint64_t>(value));
                dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name,
                         static_cast<long long>(value), st->id().chars());
            }
        }
    }
}

void log_limit(const char *which, int64_t old, int64_t now) {
    dprintfx(D_ALWAYS, "%s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which,
             static_cast<long long>(old), static_cast<long long>(now));
}

// Lengthens the limits picked by the flags in the step's variables, then sends the same increment
// to the machine that runs the step. The caller holds the step's lock, and the flags must already
// be filled in from the request's codes.
void extend_wall_clock(ScheddStep *step, LmStep *st, int64_t minutes, const ModifyRequestFlags &f) {
    StepVars *sv = st->stepVars();
    // The request counts minutes while the limits are kept in seconds: 30 minutes add 1800.
    const int64_t inc = minutes * 60;
    if (f.extendHard) {
        // The old values are read before the change because the log lines below need both. The
        // original limit grows by the same amount as the current one, so a current 3600 and an
        // original 7200 become 5400 and 9000 after 30 minutes.
        const int64_t cur = sv->_wall_clock_limit.hard(), orig = sv->_initial_wall_clock_limit.hard();
        sv->_wall_clock_limit.set_hard(schedd_extend_limit(cur, inc));
        sv->_initial_wall_clock_limit.set_hard(schedd_extend_limit(orig, inc));
        log_limit("Current Hard", cur, sv->_wall_clock_limit.hard());
        log_limit("Original Hard", orig, sv->_initial_wall_clock_limit.hard());
    }
    if (f.extendSoft) {
        const int64_t cur = sv->_wall_clock_limit.soft(), orig = sv->_initial_wall_clock_limit.soft();
        sv->_wall_clock_limit.set_soft(schedd_extend_limit(cur, inc));
        sv->_initial_wall_clock_limit.set_soft(schedd_extend_limit(orig, inc));
        log_limit("Current Soft", cur, sv->_wall_clock_limit.soft());
        log_limit("Original Soft", orig, sv->_initial_wall_clock_limit.soft());
    }
    // The execution daemon of the primary machine times the limits under
    // every scheduler: a running step's extension goes to it. A step that
    // has not started takes its limits with its start order.
    if (!f.gangOrApi && !f.extendHard && !f.extendSoft) return;
    StepMachineCursor c;
    CvMachine *primary = st->getFirstMachine(c);
    // Without a named first machine there is nobody to notify, but the limits changed above stay
    // changed. This is logged as noteworthy only when the request says that a GANG or API
    // scheduler runs.
    if (!primary || primary->name().empty()) {
        if (f.gangOrApi)
            dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", step->stepId.chars());
        return;
    }
    if (f.gangOrApi)
        dprintfx(D_FULLDEBUG,
                 "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
                 primary->name().chars());
    else
        dprintfx(D_FULLDEBUG, "MODIFY: send wall clock limit change request to Startd on %s.\n",
                 primary->name().chars());
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d) return;
    // The order carries the increment and the two choices, not the new limits, so the receiver is
    // told how much to add and to which limit.
    d->machineNamed(primary->name())
        ->queueStartd(new ExtendWallClockLimitsOutboundTransaction(step, inc, f.extendHard, f.extendSoft,
                                                                   primary->name()));
}

// Changes the step's class and, with it, the priority the step draws from the class stanza. A
// data-staging step keeps its class, and the refusal is only logged.
void set_class(LmStep *st, const string &cls) {
    StepVars *sv = st->stepVars();
    if (data_staging(sv)) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                 sv->_step_class.chars(), cls.chars(), st->id().chars());
        return;
    }
    sv->_step_class = cls;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", cls.chars(), st->id().chars());
    if (!CvConfigTree::is_configured()) return;
    CvStanza *c = CvConfigTree::find_stanza(cls.chars(), CV_CLASS_STANZA);
    // A class without a stanza of its own takes the priority of the "default" stanza. When neither
    // is found, the step has the new class name but keeps its earlier classSysprio.
    if (!c) c = CvConfigTree::find_stanza("default", CV_CLASS_STANZA);
    if (!c) return;
    st->classSysprio = c->get_int(KW_PRIORITY);
    // The stanza found above came with a reference, which is given back once the priority has been
    // read.
    c->rel_ref("LmDaemon::jobModifyCommand");
}

// resources (task) and node_resources (node): the requirements replaced
// by the parsed list; an empty text removes them all, a text that does
// not parse changes nothing.
void set_resources(LmStep *st, int code, const string &text) {
    std::vector<CvResourceEntry> entries;
    // The parse comes before any list is touched, so a bad statement leaves every node and task as
    // it was. Empty text skips the parse and leaves entries empty, which is how the loops below
    // end up only clearing.
    if (text.length() > 0 && cv_parse_resource_statement(text.chars(), entries) != 0) return;
    // These pointers refer into entries, which must therefore not grow or be reordered while keep
    // is in use.
    std::vector<const CvResourceEntry *> keep;
    for (const CvResourceEntry &e : entries)
        if (!(e.name_flags & CvResourceEntry::NAME_INVALID) &&
            !(e.amount_flags & CvResourceEntry::AMOUNT_INVALID))
            keep.push_back(&e);
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->getFirstNode(nc); n != nullptr; n = st->getNextNode(nc)) {
        // A node-level statement replaces the node's own list and moves on to the next node,
        // leaving the requirements of its tasks alone.
        if (code == M::NODE_RESOURCES) {
            n->clearNodeResourceReqs();
            for (const CvResourceEntry *e : keep)
                n->nodeResourceReqs().insert_last(
                    new CvResourceReq(e->name, static_cast<uint64_t>(e->amount)));
            continue;
        }
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            // This test has to precede the clearing: the master task of a parallel step keeps the
            // requirements it has, instead of losing them and getting nothing in return.
            if (master_of_parallel(st, t)) continue;
            clear_reqs(t->resourceReqs());
            for (const CvResourceEntry *e : keep)
                t->addResourceReq(e->name, static_cast<uint64_t>(e->amount));
        }
    }
}

void set_cluster_option(LmStep *st, const string &option) {
    StepVars *sv = st->stepVars();
    sv->seldomPart()._cluster_option = option;
    // The option text is stored as given, but the scale-across bit follows it without regard to
    // case. Any other text, the empty one included, clears the bit.
    if (strcasecmp(option.chars(), "scale_across") == 0)
        sv->_flags |= StepVars::SV_SCALE_ACROSS;
    else
        sv->_flags &= ~StepVars::SV_SCALE_ACROSS;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", option.chars(),
             st->id().chars());
    Job *job = st->job();
    // Only a step that is now scale-across needs its job to carry cluster information. Turning the
    // option off does not remove information the job already has.
    if (!(sv->_flags & StepVars::SV_SCALE_ACROSS)) return;
    schedd_give_main_cluster_info(
        job,
        "MODIFY: Create a clusterInfo object for job %s since it is changed to be a "
        "scale_across job on the main cluster.\n");
}

}  // namespace

// Returns 1 only when it has just given the job a ClusterInfo, and 0 when the job has one already
// or this cluster is not the scale-across main cluster. A repeated call is therefore harmless. The
// message is used as a format and must hold exactly one %s, for the job id.
int schedd_give_main_cluster_info(Job *job, const char *message) {
    CvCluster *cluster = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (!job || job->clusterInfo() || !cluster || !cluster->scale_across_configured()) return 0;
    CvMCluster *mine = cluster->getMCluster();
    if (!mine) return 0;
    int given = 0;
    if (cluster->isScaleAcrossMain()) {
        dprintfx(D_FULLDEBUG, message, job->id().chars());
        ClusterInfo *ci = new ClusterInfo();
        ci->_submitting_cluster = mine->name();
        ci->_sending_cluster = mine->name();
        if (job->credential()) ci->_move_user = job->credential()->userName();
        // The job starts out on its own cluster, so its schedd host is entered both as an outbound
        // schedd and as the inbound host.
        ci->_outbound_schedds.insert(job->scheddHost());
        ci->_inbound_host = job->scheddHost();
        job->setClusterInfo(ci);
        given = 1;
    }
    // Reached whether or not information was given, so the reference from getMCluster is returned
    // on both paths.
    mine->rel_ref("schedd_give_main_cluster_info");
    return given;
}

// Adds without overflow. A limit of -1 is a special value and stays -1 whatever the increment.
// Otherwise the sum is held at the ends of the range: INT64_MAX - 10 extended by 60 gives
// INT64_MAX.
int64_t schedd_extend_limit(int64_t limit, int64_t increment) {
    if (limit == -1) return -1;
    // The room left is compared by subtraction, because computing limit + increment first would
    // already overflow, which is undefined for signed integers.
    if (increment > 0 && limit > INT64_MAX - increment) return INT64_MAX;
    if (increment < 0 && limit < INT64_MIN - increment) return INT64_MIN;
    return limit + increment;
}

// Applies one change to the step in memory. The caller holds the step's lock, has checked that
// step->step is set, has stripped the flag bits from the code, and writes the step to the job
// queue afterwards. A null value counts as 0 or as empty text.
void schedd_modify_step(ScheddStep *step, int code, Element *value, ModifyRequestFlags &flags) {
    LmStep *st = step->step;
    StepVars *sv = st->stepVars();
    const string &id = step->stepId;
    switch (code) {
        case M::CONSUMABLE_CPUS:
            set_consumable(st, "ConsumableCpus", value ? value->to_int64() : 0);
            break;
        case M::CONSUMABLE_MEMORY:
            set_consumable(st, "ConsumableMemory", value ? value->to_int64() : 0);
            break;
        case M::WCLIMIT_ADD_MIN:
            extend_wall_clock(step, st, value ? value->to_int64() : 0, flags);
            break;
        case M::JOB_CLASS:
            set_class(st, text_of(value));
            break;
        case M::ACCOUNT_NO:
            sv->_account = text_of(value);
            break;
        case M::PREEMPTABLE: {
            const int v = value ? value->to_int() : 0;
            if (data_staging(sv))
                dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", v,
                         id.chars());
            else if (sv->_flags & StepVars::SV_SCALE_ACROSS)
                dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", v,
                         id.chars());
            else {
                st->preemptable = v != 0;
                dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", v, id.chars());
            }
            break;
        }
        case M::SYSPRIO: {
            const int v = value ? value->to_int() : 0;
            // The previous priority is recorded only on a real change. Going from 50 to 70 and
            // then receiving 70 again leaves prevQSysprio at 50. The fixed mark is set in either
            // case.
            if (v != st->qSysprio) {
                st->prevQSysprio = st->qSysprio;
                st->qSysprio = v;
            }
            st->_flags |= kSysprioFixed;
            break;
        }
        // Size, shape and partition are alternative ways to ask for the same thing, so a new size
        // resets the other two. VQ_PARTITION does likewise for size and shape.
        case M::VQ_SIZE:
            sv->seldomPart()._vq_size = value ? value->to_int() : 0;
            sv->_vq_shape.set(0, 0, 0);
            sv->seldomPart()._vq_partition = "";
            break;
        case M::VQ_SHAPE: {
            std::vector<int> dims;
            const string text = text_of(value);
            // Only a text that yields exactly three dimensions is stored, which also guarantees
            // that dims[0] to dims[2] exist.
            if (parseDimension(text.chars(), &dims) == 3) sv->_vq_shape.set(dims[0], dims[1], dims[2]);
            sv->seldomPart()._vq_size = 0;
            sv->seldomPart()._vq_partition = "";
            break;
        }
        case M::VQ_CONNECTION:
            sv->seldomPart()._vq_connection = value ? value->to_int() : 0;
            break;
        case M::VQ_PARTITION:
            sv->seldomPart()._vq_partition = text_of(value);
            sv->seldomPart()._vq_size = 0;
            sv->_vq_shape.set(0, 0, 0);
            break;
        case M::VQ_ROTATE:
            // The rotate choice is kept twice, as a flag bit and as a field, and both must change
            // together.
            if (value && value->to_int() != 0) {
                sv->_flags |= kRotate;
                sv->seldomPart()._vq_rotate = 1;
            } else {
                sv->_flags &= ~kRotate;
                sv->seldomPart()._vq_rotate = 0;
            }
            break;
        case M::RESOURCES:
        case M::NODE_RESOURCES:
            set_resources(st, code, text_of(value));
            break;
        case M::CLUSTER_OPTION:
            set_cluster_option(st, text_of(value));
            break;
        default:
            // vq_requirements, dstg_resources, vq_partition_type,
            // vq_user_list and unknown numbers change nothing here.
            break;
    }
}

void schedd_apply_modify(CvModifyParms &parms) {
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d) return;
    // One set of flags serves the whole request. The first step found strips the flag bits from
    // the codes, so later steps learn of them only from here: with two steps and a hard extension,
    // the second sees a bare code but extendHard is still 1.
    ModifyRequestFlags flags;
    for (int i = 0; i < parms.step_list.size(); ++i) {
        const string id = parms.step_list[i];
        ScheddStep *step = d->findStep(id, kFindTag);
        // A step that cannot be found does not stop the others. findStep may return an entry
        // without step data, and its reference has to be given back before moving on.
        if (!step || !step->step) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.chars());
            if (step) step->rel_stepRef(kReleaseTag);
            continue;
        }
        step->Lock(kLockTag);
        for (int k = 0; k < parms.types.size(); ++k) {
            int code = parms.types[k];
            if (code & M::FLAG_HARD_WCLIMIT) {
                flags.extendHard = 1;
                dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
            }
            if (code & M::FLAG_SOFT_WCLIMIT) {
                flags.extendSoft = 1;
                dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
            }
            if (code & M::FLAG_API_SCHEDULER) {
                flags.gangOrApi = 1;
                dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
            }
            // With a flag bit left in, the code would match no case in schedd_modify_step and the
            // change would be dropped. The flags are read first because the extension is carried
            // out in the same pass.
            code &= ~(M::FLAG_HARD_WCLIMIT | M::FLAG_SOFT_WCLIMIT | M::FLAG_API_SCHEDULER);
            parms.types[k] = code;
            schedd_modify_step(step, code, k < parms.values.size() ? parms.values[k] : nullptr, flags);
        }
        // The step is stored once, after all its changes and still under its lock, so the queue
        // gets them together. A failed update is only logged, and the changes in memory remain.
        if (!d->jobQueue || d->jobQueue->update(*step->step) < 0)
            dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.chars());
        else
            dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.chars());
        // The lock goes before the reference, since the reference is what keeps the step usable
        // here.
        step->UnLock(kLockTag);
        step->rel_stepRef(kReleaseTag);
    }
}

// Receives the parameters and applies them, sending no reply on the stream. The status tells only
// whether the parameters arrived: steps not found or changes refused do not alter it.
int JobModifyInboundTransaction::do_command() {
    dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_PERF, "@@@ JobModify\n");
    CvStream &s = *getStream();
    s.decode();
    CvModifyParms *parms = new CvModifyParms();
    Element *e = parms;
    // The decode must have filled the object passed in. If e points elsewhere afterwards, the
    // request is treated as not received, and that other object is released separately below.
    const int ok = Element::route_decode(s, e) && e == parms;
    setStatus(ok ? 1 : 0);
    if (!ok) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        if (e && e != parms) e->deallocate();
    } else {
        s.skiprecord();
        schedd_apply_modify(*parms);
    }
    // Both paths end here, so parms is released exactly once, after schedd_apply_modify has
    // finished with the values it holds.
    parms->deallocate();
    return 0;
}
