// Placement records (see Placement.h).
#include "cm/sched/Placement.h"

#include <algorithm>

#include "cm/multicluster/MetaResources.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/cvexcept.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Machine.h"

// ---- Machine_Allocation ---------------------------------------------------------

Machine_Allocation::Machine_Allocation()
    : machine(nullptr),
      num_tasks(1),
      pref_level(0),
      adapter_allocations(19, 0.75f),
      rset_count(0),
      ref_count(0) {}

// Reached through the last rel_ref for counted records. The usages only lose this record's
// reference, while the adapter allocations are owned and deleted outright.
Machine_Allocation::~Machine_Allocation() {
    releaseUsages();
    clearAdpAllocations();
}

void Machine_Allocation::releaseUsages() {
    for (CpuUsage *u : cpu_usages)
        if (u != nullptr) u->rel_ref("Machine_Allocation");
    // The list is emptied along with its references, so a second call releases nothing twice;
    // operator= relies on this when it refills the same record.
    cpu_usages.clear();
    for (CvAdapterUsage *u : adapter_usages)
        if (u != nullptr) u->rel_ref("Machine_Allocation");
    adapter_usages.clear();
}

// A new record starts at 0, so its creator must take the first reference; a rel_ref before that
// would bring the count to -1.
int Machine_Allocation::get_ref(const char *) {
    const int n = ++ref_count;
    return n;
}

int Machine_Allocation::rel_ref(const char *tag) {
    // The result is kept in a local because the record may be gone after the delete below, and
    // ref_count with it.
    const int n = --ref_count;
    if (n < 0)
        cvexcept("Machine_Allocation for machine %p released below zero (%s), file %s, line %d\n",
                 static_cast<void *>(machine), tag != nullptr ? tag : "", __FILE__, __LINE__);
    if (n == 0) delete this;
    return n;
}

int Machine_Allocation::display_ref() { return ref_count; }

Machine_Allocation &Machine_Allocation::operator=(const Machine_Allocation &other) {
    // Without this check, self-assignment would clear the usage lists and then copy the empty
    // lists back.
    if (this == &other) return *this;
    machine = other.machine;
    num_tasks = other.num_tasks;
    rset_count = other.rset_count;
    // The old references go before the pointers are overwritten. A usage held by both records
    // stays alive meanwhile through the reference that other holds.
    releaseUsages();
    cpu_usages = other.cpu_usages;
    adapter_usages = other.adapter_usages;
    for (CpuUsage *u : cpu_usages)
        if (u != nullptr) u->get_ref("Machine_Allocation");
    for (CvAdapterUsage *u : adapter_usages)
        if (u != nullptr) u->get_ref("Machine_Allocation");
    pref_level = other.pref_level;
    return *this;
}

// The table is keyed by the adapter's address, so repeated calls for the same adapter object give
// the same allocation. The table keeps ownership; callers must not delete the result.
CvAdapter_Allocation *Machine_Allocation::getAdapterAllocation(CvAdapter &adapter) {
    if (CvAdapter_Allocation **found = adapter_allocations.lookup(&adapter)) return *found;
    CvAdapter_Allocation *a = CvAdapter_Allocation::createAdapterAllocation(&adapter, &adapter_allocations);
    adapter_allocations.insert(&adapter, a);
    return a;
}

void Machine_Allocation::swapAdpAllocations(CvAdapterAllocationTable &other) {
    // The swap moves the contents but the two table objects stay where they are, so the
    // allocations on both sides still name their former table until setTable corrects them.
    adapter_allocations.swap(other);
    for (auto it = adapter_allocations.begin(); it != adapter_allocations.end(); ++it)
        it.value()->setTable(&adapter_allocations);
    for (auto it = other.begin(); it != other.end(); ++it) it.value()->setTable(&other);
}

void Machine_Allocation::clearAdpAllocations() {
    for (auto it = adapter_allocations.begin(); it != adapter_allocations.end(); ++it) delete it.value();
    adapter_allocations.clear();
}

// The ranges must not point into this record's own lists, since inserting a vector's own elements
// into itself is undefined. rset and pref replace the former values, they are not added up.
void Machine_Allocation::addUsages(std::vector<CpuUsage *>::iterator cpu_begin,
                                   std::vector<CpuUsage *>::iterator cpu_end,
                                   std::vector<CvAdapterUsage *>::iterator adapter_begin,
                                   std::vector<CvAdapterUsage *>::iterator adapter_end, const int &rset,
                                   const int &pref) {
    for (auto i = cpu_begin; i != cpu_end; ++i)
        if (*i != nullptr) (*i)->get_ref("Machine_Allocation");
    for (auto i = adapter_begin; i != adapter_end; ++i)
        if (*i != nullptr) (*i)->get_ref("Machine_Allocation");
    // Putting new usages in front decides what scrubUsages drops. With num_tasks 2, held a, b and
    // added c, d, the list becomes c, d, a, b, and a scrub releases b, then a.
    cpu_usages.insert(cpu_usages.begin(), cpu_begin, cpu_end);
    adapter_usages.insert(adapter_usages.begin(), adapter_begin, adapter_end);
    rset_count = rset;
    pref_level = pref;
}

void Machine_Allocation::scrubUsages() {
    // A negative num_tasks cast straight to size_t would become a huge limit and keep everything;
    // here it keeps none. Null entries count towards the limit like the others.
    const size_t keep = num_tasks > 0 ? size_t(num_tasks) : 0;
    while (cpu_usages.size() > keep) {
        if (CpuUsage *u = cpu_usages.back()) u->rel_ref("Machine_Allocation");
        cpu_usages.pop_back();
    }
    while (adapter_usages.size() > keep) {
        if (CvAdapterUsage *u = adapter_usages.back()) u->rel_ref("Machine_Allocation");
        adapter_usages.pop_back();
    }
}

// ---- Slot and Machine_Tasks ------------------------------------------------------

void Slot::order_insert(Slot **head) {
    if (*head == nullptr || (*head)->key > key) {
        link = *head;
        *head = this;
        return;
    }
    // The walk stops behind the last equal key, so ties keep arrival order: a new 3 put into 1, 3,
    // 3, 7 lands just before the 7.
    Slot *at = *head;
    while (at->link != nullptr && at->link->key <= key) at = at->link;
    link = at->link;
    at->link = this;
}

// Walks in a loop, not by recursion, so a long list costs no stack. The caller must drop its own
// pointer to this slot afterwards.
void Slot::delete_list() {
    Slot *s = this;
    while (s != nullptr) {
        Slot *after = s->link;
        if (s->allocation != nullptr) s->allocation->rel_ref("void Slot::delete_list()");
        delete s;
        s = after;
    }
}

int Slot::within_bound(Slot **head, int count) {
    Slot *last = *head;
    // Moves count links on from the head. For slots A to E and count 2 it stops at C, so D and E
    // are freed and the answer is 2. A count of 0 or less keeps just the head; an empty list
    // answers 0.
    for (int i = 0; last != nullptr && i < count; ++i) last = last->link;
    if (last == nullptr || last->link == nullptr) return 0;
    int freed = 0;
    // Counted before delete_list, which frees the slots being counted.
    for (Slot *s = last->link; s != nullptr; s = s->link) ++freed;
    last->link->delete_list();
    // Cuts off the pointer to the freed tail, which a later walk or delete_list would otherwise
    // follow.
    last->link = nullptr;
    return freed;
}

void Machine_Tasks::order_insert(Machine_Tasks **head) {
    if (*head == nullptr || (*head)->tasks < tasks) {
        link = *head;
        *head = this;
        return;
    }
    // Ties go behind their equals here too: a new 4 put into 8, 4, 4, 2 lands just before the 2.
    Machine_Tasks *at = *head;
    while (at->link != nullptr && at->link->tasks >= tasks) at = at->link;
    link = at->link;
    at->link = this;
}

void Machine_Tasks::delete_list() {
    Machine_Tasks *e = this;
    while (e != nullptr) {
        Machine_Tasks *after = e->link;
        // The entry gives up its own reference only; the allocation lives on if a runlist or
        // another holder still counts it.
        if (e->allocation != nullptr) {
            e->allocation->rel_ref("void Machine_Tasks::delete_list()");
            e->allocation = nullptr;
        }
        delete e;
        e = after;
    }
}

// ---- Accumulator ---------------------------------------------------------------

Accumulator::Accumulator(int n)
    : runlist(nullptr),
      non_pref_list(nullptr),
      slots(nullptr),
      num_slot(nullptr),
      machine_rows(0, 5),
      master(0),
      worker(0),
      top_row(0),
      fabric(0),
      checkHistory(0, 5),
      reusable(0, 5),
      unusable(nullptr),
      task_count(0),
      max_nodes(n < 0 ? 0 : n),
      next(nullptr),
      partition(nullptr),
      meta_allocation(nullptr) {
    dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
    // At least one element is allocated even when max_nodes is 0, as it is for a zero or negative
    // request. The loops run to max_nodes, so that spare element is never visited by them.
    runlist = new UiList<Machine_Allocation>[max_nodes > 0 ? max_nodes : 1];
    non_pref_list = new UiList<Machine_Allocation>[max_nodes > 0 ? max_nodes : 1];
    // The trailing parentheses zero the arrays; the destructor depends on null heads to tell which
    // nodes have no slot list.
    slots = new Slot *[max_nodes > 0 ? max_nodes : 1]();
    num_slot = new int[max_nodes > 0 ? max_nodes : 1]();
    for (int i = 0; i < max_nodes; ++i) {
        checkHistory[i] = nullptr;
        reusable[i] = nullptr;
    }
}

Accumulator::~Accumulator() {
    setMetaResourceAllocation(nullptr);
    static const char *const tag = "Accumulator::~Accumulator()";
    // Relies on max_nodes still being the value the arrays were sized with: a larger one would
    // read past them, a smaller one would leave references unreleased.
    for (int i = 0; i < max_nodes; ++i) {
        while (Machine_Allocation *a = runlist[i].delete_first()) a->rel_ref(tag);
        while (Machine_Allocation *a = non_pref_list[i].delete_first()) a->rel_ref(tag);
        if (slots[i] != nullptr) slots[i]->delete_list();
        if (i < checkHistory.size()) delete checkHistory[i];
        if (i < reusable.size()) delete reusable[i];
    }
    delete[] runlist;
    delete[] non_pref_list;
    delete[] slots;
    delete[] num_slot;
    delete unusable;
    if (partition != nullptr) partition->rel_ref(__PRETTY_FUNCTION__);
    partition = nullptr;
    // Each attempt deletes its successor, so deleting the first one frees the whole chain, one
    // nested destructor call per attempt.
    delete next;
}

// Passing null just lets go of the held allocation, which is how the destructor uses it.
void Accumulator::setMetaResourceAllocation(MetaResourceAllocation *m) {
    if (meta_allocation != nullptr) meta_allocation->rel_ref("Accumulator");
    meta_allocation = m;
    if (m != nullptr) m->get_ref("Accumulator");
}

// ---- StepResources ---------------------------------------------------------------

bool StepResources::operator()(CvResourceReq *req) {
    // Done ahead of the early returns, so a requirement that is skipped also ends up with id 0.
    req->set_mpl_id(0);
    if (req->state() == CvResourceReq::REQ_NONE) return true;
    CvResource *r = nullptr;
    if (scope & (SCOPE_MACHINE_THEN_CLUSTER | SCOPE_MACHINE)) {
        if (_machine == nullptr)
            cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "_machine != __null", __FILE__,
                     __LINE__);
        r = _machine->getResource(req->name().chars());
    }
    // With scope 1 the cluster is a fallback: it is consulted, and must be non-null, only when the
    // machine has no resource of that name.
    if (r == nullptr && (scope & (SCOPE_MACHINE_THEN_CLUSTER | SCOPE_CLUSTER))) {
        if (_cluster == nullptr)
            cvexcept("Assertion failed: \"%s\", file %s, line %d\n", "_cluster != __null", __FILE__,
                     __LINE__);
        r = _cluster->getResource(req->name().chars());
    }
    // A name found in neither place is passed over without an error, and the answer is true as on
    // the other paths.
    if (r == nullptr) return true;
    if (!all_kinds && r->kind() != CvResource::KIND_PREEMPTABLE) return true;
    const uint64_t per = req->amount();
    const uint64_t n = uint64_t(count);
    // Caps the product instead of letting it wrap. With per 2^40, the quotient is 2^24 - 1, so a
    // count of 2^24 gives UINT64_MAX, where the plain product would wrap to 0. The test on per
    // avoids dividing by zero.
    const uint64_t amount = per != 0 && n > UINT64_MAX / per ? UINT64_MAX : per * n;
    if (increase)
        r->used().increaseRequirement(amount);
    else
        r->used().decreaseRequirement(amount);
    return true;
}
