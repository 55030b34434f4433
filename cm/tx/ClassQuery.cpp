// QueryClasses (119), see ClassQuery.h.
#include "cm/tx/ClassQuery.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "cm/core/cm.h"
#include "cm/model/ClassRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/cmMachine.h"
#include "common/BTreePath.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Semaphore.h"

namespace {

// Answers a class query with four parallel lists: class names, free slots, maximum slots and
// constraint flags. do_command decodes the request, fills the lists either from the class records
// (scale-across main cluster) or by summing over the machines, and sendReply puts them on the
// stream. For machines, each one is first copied into a plain view, and the slot arithmetic works
// on that view. An index means the same class in all four lists, so entries are added only through
// classIndex.
const char *const kFn = "QueryClassesInboundTransaction::do_command";
const int kNoLimit = 2147483647;

// Sums in 64 bits and clamps, because an unlimited machine contributes kNoLimit: 2147483647 + 8
// stays 2147483647 instead of wrapping to a negative count. The lower bound is -2147483647.
int saturating_add(int a, int b) {
    int64_t s = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (s > kNoLimit) return kNoLimit;
    if (s < -kNoLimit) return -kNoLimit;
    return static_cast<int>(s);
}

// The machines' counts on the wire: a count below 0 (a machine's report
// can give one) becomes 0.
Vector<int> not_negative(const Vector<int> &v) {
    Vector<int> out(v.size(), 5);
    for (int i = 0; i < v.size(); ++i) out[i] = v[i] < 0 ? 0 : v[i];
    return out;
}

}  // namespace

// Fills a view of one machine; the caller holds the machine's lock, as do_command does. The view
// is reset first, so a null machine gives a default one and a reused object keeps nothing old.
// With a run policy the classes come from the report and the run-class records only add the use
// counts; without one, the records are the source for everything.
void cm_class_query_machine(cmMachine *m, ClassQueryMachine &out) {
    out = ClassQueryMachine();
    if (m == nullptr) return;
    out.name = m->name();
    out.state = m->startd_state();
    out.reported = m->testFlag(cmMachine::STARTD_UP);
    out.running = m->tasks_running.getReal();
    out.dstg_running = m->dstg_tasks_running.getReal();
    out.max_starters = m->machine_max_starters;
    out.dstg_max_starters = m->machine_max_dstg_starters;
    // The classes the report lists, in its order, with their initiators
    // and their state as reported; the run-class records give the
    // initiators in use. A path of our own: the tree's own path is shared
    // by every reader (and a shared lock must not add records).
    BTreePath path(&m->runclasses.tree);
    auto record_of = [&path](const string &cls) {
        return static_cast<RunClassRec *>(path.locate_value(const_cast<char *>(cls.chars())));
    };
    if (m->_run_policy != nullptr) {
        for (const CvRunclass &reported : m->_run_policy->runclasses) {
            ClassQueryMachine::ReportedClass c;
            c.name = reported.name;
            c.initiators = reported.max_initiators;
            // A closed or drained class offers none of its initiators now.
            if (reported.offersNone()) c.flags |= ClassQueryMachine::CLASS_UNAVAILABLE;
            RunClassRec *rc = record_of(reported.name);
            // A reported class may have no run-class record, and then none of its initiators count
            // as in use. Whether it is a data-staging class is likewise read from the class record
            // if there is one, else decided by the name.
            c.in_use = rc != nullptr ? rc->count.getReal() : 0;
            c.data_stage = rc != nullptr && rc->class_rec != nullptr
                               ? rc->class_rec->data_stage != 0
                               : strcasecmp(reported.name.chars(), "data_stage") == 0;
            out.classes.push_back(c);
        }
        // The records are not walked as well: a class that has a record but is missing from the
        // report stays out of the view.
        return;
    }
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        RunClassRec *rc = static_cast<RunClassRec *>(e);
        // The name and the data-staging mark come from the class record, so an entry without one
        // cannot be listed.
        if (rc->class_rec == nullptr) continue;
        ClassQueryMachine::ReportedClass c;
        c.name = rc->class_rec->name();
        c.initiators = rc->max;
        c.in_use = rc->count.getReal();
        c.data_stage = rc->class_rec->data_stage != 0;
        out.classes.push_back(c);
    }
}

QueryClassesInboundTransaction::QueryClassesInboundTransaction(CvStream *s, Machine *m)
    : UserCommand(s, m),
      class_filter(0, 5),
      query_flags(0),
      class_names(0, 5),
      free_slots(0, 5),
      maximum_slots(0, 5),
      constraints(0, 5) {}

QueryClassesInboundTransaction::~QueryClassesInboundTransaction() {
    class_names.clear();
    free_slots.clear();
    maximum_slots.clear();
    constraints.clear();
}

// Without the QUERY_CLASS flag every class passes. With the flag set and an empty filter list,
// every class is filtered out.
bool QueryClassesInboundTransaction::filtered_out(const char *name) const {
    if ((query_flags & QUERY_CLASS) == 0) return false;
    for (int i = 0; i < class_filter.size(); ++i)
        if (strcmpx(class_filter[i].chars(), name) == 0) return false;
    return true;
}

// Finds the class or appends it with zeros to all four lists at once, which keeps them the same
// length. The returned index stays valid because entries are only appended while the lists are
// being filled. The flag affects nothing but the log line.
int QueryClassesInboundTransaction::classIndex(const string &name, bool cluster_trace) {
    for (int i = 0; i < class_names.size(); ++i)
        if (class_names[i] == name) return i;
    int i = class_names.size();
    class_names.insert(name);
    free_slots.insert(0);
    maximum_slots.insert(0);
    constraints.insert(0);
    if (cluster_trace)
        dprintfx(D_FULLDEBUG, "SA: QueryClasses: %s added to class_names\n", name.chars());
    else
        dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", name.chars());
    return i;
}

void QueryClassesInboundTransaction::AddMachineClasses(CvMachine *machine) {
    cmMachine *m = dynamic_cast<cmMachine *>(machine);
    if (m == nullptr) return;
    ClassQueryMachine view;
    cm_class_query_machine(m, view);
    AddMachineClasses(view);
}

void QueryClassesInboundTransaction::AddMachineClasses(const ClassQueryMachine &machine) {
    // A machine that is down or has not reported adds nothing, not even to the maximum. One in
    // Drain, Suspend or Flush still adds its maximum but has no free slots.
    if (machine.state == "Down" || !machine.reported) return;
    const bool unavailable =
        machine.state == "Drain" || machine.state == "Suspend" || machine.state == "Flush";
    // A negative starter limit means no limit. Turning it into the largest int lets the
    // comparisons and minimums below work without a special case.
    const int max_starters = machine.max_starters < 0 ? kNoLimit : machine.max_starters;
    const int dstg_max_starters = machine.dstg_max_starters < 0 ? kNoLimit : machine.dstg_max_starters;
    const bool full = machine.running >= max_starters;
    const bool dstg_full = machine.dstg_running >= dstg_max_starters;

    for (const ClassQueryMachine::ReportedClass &rc : machine.classes) {
        if (filtered_out(rc.name.chars())) continue;
        // Data-staging classes are measured against their own starter limit and running count, so
        // ordinary load does not use up their slots, nor the reverse.
        const int capacity = rc.data_stage ? dstg_max_starters : max_starters;
        const int busy = rc.data_stage ? machine.dstg_running : machine.running;
        const bool is_full = rc.data_stage ? dstg_full : full;

        const int class_max = rc.initiators;
        int constraint =
            class_max > capacity ? (FREE_LIMITED_BY_MAX_STARTERS | MAX_LIMITED_BY_MAX_STARTERS) : 0;
        // Example: 8 initiators, 2 in use, on a machine with 5 starters and 3 running. The maximum
        // is min(8, 5) = 5, with both limit flags set. The class has 6 free and the machine 2, so
        // 2 slots are free.
        const int maximum = std::min(class_max, capacity);
        int free;
        if ((rc.flags & ClassQueryMachine::CLASS_UNAVAILABLE) || unavailable || is_full) {
            free = 0;
            // Only a full machine adds the starter flag here. For a closed class or a draining
            // machine the zero is not put down to the starter limit.
            if (is_full) constraint |= FREE_LIMITED_BY_MAX_STARTERS;
        } else {
            const int class_free = std::max(class_max - rc.in_use, 0);
            const int machine_free = std::max(capacity - busy, 0);
            if (machine_free == 0 || class_free > machine_free) constraint |= FREE_LIMITED_BY_MAX_STARTERS;
            free = std::min(class_free, machine_free);
        }

        if (cm::thecm != nullptr) {
            BTreeManager<ClassRec, char> &tree = cm::thecm->classpath;
            BTreeManager<ClassRec, char>::Path path(0, 5);
            // In do_command's path this lock is taken while the machine's shared lock is held.
            // Code that holds the classpath lock and then asks for a machine lock would reverse
            // that order.
            CV_READ_LOCK(tree.lock(), "classpath");
            ClassRec *cls = tree.do_find(path, const_cast<char *>(rc.name.chars()));
            if (cls != nullptr) {
                const int running = cls->steps_running.getReal();
                // The limit on running steps belongs to the class as a whole, so it clears the
                // free slots on each machine in turn while the maximum stays. A maxjobs of 0 lets
                // nothing run, a negative one sets no limit, and 3 blocks once 3 steps run. A
                // class without a record is not limited here.
                if (cls->maxjobs == 0 || (cls->maxjobs > 0 && running >= cls->maxjobs)) {
                    constraint |= FREE_LIMITED_BY_MAX_JOBS;
                    free = 0;
                    dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                             rc.name.chars(), running, cls->maxjobs);
                }
            }
            CV_UNLOCK(tree.lock(), "classpath");
        }

        const int i = classIndex(rc.name, false);
        free_slots[i] = saturating_add(free_slots[i], free);
        maximum_slots[i] = saturating_add(maximum_slots[i], maximum);
        // Flags accumulate over the machines: one limited machine marks the class even if others
        // have room.
        constraints[i] |= constraint;
    }
}

void QueryClassesInboundTransaction::AddClusterClasses() {
    if (cm::thecm == nullptr) return;
    BTreeManager<ClassRec, char> &tree = cm::thecm->classpath;
    CV_READ_LOCK(tree.lock(), "classpath");
    BTreePath walk(&tree.tree());
    for (void *e = walk.locate_first(); e != nullptr; e = walk.locate_next()) {
        ClassRec *cls = static_cast<ClassRec *>(e);
        if (filtered_out(cls->name())) continue;
        // Counted in tasks from the class record alone, with no look at machines. The result can
        // be negative, and sendReply passes it on as it is.
        int free = cls->max_total_tasks - cls->cur_total_tasks.getReal();
        int constraint = 0;
        const int running = cls->steps_running.getReal();
        if (cls->maxjobs == 0 || (cls->maxjobs > 0 && running >= cls->maxjobs)) {
            free = 0;
            constraint = FREE_LIMITED_BY_MAX_JOBS;
            dprintfx(D_FULLDEBUG, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     cls->name(), running, cls->maxjobs);
        }
        const int i = classIndex(string(cls->name()), true);
        // Assigned, not added as for machines, since the record already holds the figures for the
        // whole cluster.
        free_slots[i] = free;
        maximum_slots[i] = cls->max_total_tasks;
        constraints[i] = constraint;
    }
    CV_UNLOCK(tree.lock(), "classpath");
}

// The order of the lists is the reply's format: names, maximum, free, constraints, then the ending
// integer. A failed list is logged and the rest is still attempted; only a failed end of record
// sets the status to 0.
void QueryClassesInboundTransaction::sendReply(CvStream &s) {
    if (!class_names.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    // On the scale-across main cluster a class without a task limit has a
    // negative maximum (and free count): it goes as it is, the listings
    // show it as 0. The machines' sums never go below 0.
    Vector<int> maximum = from_class_records ? maximum_slots : not_negative(maximum_slots);
    if (!maximum.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    Vector<int> free = from_class_records ? free_slots : not_negative(free_slots);
    if (!free.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(s)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");

    // The ending integer: the requester's administrator status, then the
    // end of the record.
    ElementInt ending(isCorvaneAdministrator() ? 1 : 0);
    if (!ending.route(s)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        setStatus(0);
    }
}

int QueryClassesInboundTransaction::do_command() {
    CvStream *sp = getStream();
    dprintfx(D_FULLDEBUG, "Got Query classes command\n");
    dprintfx(D_PERF, "@@@ QueryClasses\n");
    if (sp == nullptr) {
        setStatus(0);
        return 0;
    }
    CvStream &s = *sp;

    QueryParms *parms = new QueryParms(0);
    Element *target = parms;
    s.decode();
    if (!Element::route_decode(s, target)) {
        // Without a whole request there is nothing to answer for.
        dprintfx(D_ALWAYS, "QueryClasses: cannot receive the query parameters from %s\n", userName().chars());
        delete parms;
        setStatus(0);
        return 0;
    }
    // Copied into the transaction because filtered_out reads both long after decoding, while the
    // request object is deleted at the end of this method.
    class_filter = parms->class_list;
    query_flags = parms->query_flags;
    // The stream turns from reading to writing here. The reply flag stays on for the whole reply
    // and is set back to 0 after sendReply.
    s.set_route_flag(REPLY_ROUTE_FLAG);
    s.encode();

    CvCluster *cluster = CvConfigTree::cluster();
    if (cluster != nullptr && cluster->multicluster() && cluster->scale_across_main()) {
        from_class_records = true;
        AddClusterClasses();
    } else if (cm::thecm != nullptr) {
        // The machines whose configuration is current, in name order, each
        // held by a reference while it is looked at.
        std::vector<cmMachine *> machines;
        cm *p = cm::thecm;
        CV_READ_LOCK(p->update_machine_number_lock, "Update MachineNumber lock");
        for (int i = 0; i < p->_machines_by_index.size(); ++i) {
            cmMachine *m = p->_machines_by_index[i];
            if (m != nullptr && m->isCurrent()) {
                // The reference keeps the machine alive once the index lock is released, so that
                // lock need not be held while the single machines are locked. Each one is paired
                // with the rel_ref under the same tag below.
                m->get_ref(kFn);
                machines.push_back(m);
            }
        }
        CV_UNLOCK(p->update_machine_number_lock, "Update MachineNumber lock");
        // classIndex appends classes as they are met, so this sort also decides their order in the
        // reply and keeps it independent of the machines' index positions.
        std::sort(machines.begin(), machines.end(), [](cmMachine *a, cmMachine *b) {
            return strcmpx(a->name().chars(), b->name().chars()) < 0;
        });

        const bool trace = dprintf_flag_is_set(D_LOCKING);
        for (cmMachine *m : machines) {
            if (trace)
                dprintfx(D_LOCKING,
                         " LOCK: Requested shared lock for cm_machine for machine %s in "
                         "QueryClassesInboundTransaction::do_command\n",
                         m->name().chars());
            m->machine_lock.pr();
            if (trace)
                dprintfx(D_LOCKING,
                         " LOCK: Acquired shared lock for cm_machine for machine %s in "
                         "QueryClassesInboundTransaction::do_command\n",
                         m->name().chars());
            if (m->testFlag(cmMachine::STARTD_UP)) AddMachineClasses(m);
            m->machine_lock.v();
            if (trace)
                dprintfx(D_LOCKING,
                         " LOCK: Released shared lock for cm_machine for machine %s in "
                         "QueryClassesInboundTransaction::do_command\n",
                         m->name().chars());
            // Comes last, after the unlock and the trace line that still reads the machine's name,
            // because the reference is what keeps the machine valid here.
            m->rel_ref(kFn);
        }
    }

    // Reached even when no class was found or there is no cm object; the requester then gets empty
    // lists and a complete record.
    sendReply(s);
    s.set_route_flag(0);
    delete parms;
    return status();
}
