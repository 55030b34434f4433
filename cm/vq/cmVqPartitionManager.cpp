// The partition manager (see cmVq.h): the registry of the control
// system's partitions, its loads, the periodic clean-up, the terminating
// and available list, the reusable partitions and their charges, and the
// partitions' reuse weights.
#include <strings.h>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/threads/Thread.h"

namespace {

// Must equal the text that addPartition stores. The clean-up knows the scheduler's own partitions
// by this text alone and leaves all others in place.
const char *kSchedulerDescription = "Corvane Partition";
const char *kLockName = "vq_part_manager.lock";
// The state masks of the list reads: the registry's, and every state.
const int kRegistryMask = 118, kAllStates = 255;

// The size of a partition list, bounded; false (logged) when it cannot be read.
bool list_size(rm_partition_list *list, int &n, const char *fn) {
    // On failure n is 0, so a caller that ignores the result simply loops over nothing. The upper
    // bound keeps a corrupt count from driving the loops.
    n = 0;
    const int rc = rm_get_data_p(list, RM_PartListSize, &n);
    if (rc != 0 || n < 0 || n > VQ_MAX_ITEMS) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: the partition list's size cannot be read (rc=%d, size=%d)\n", fn,
                 rc, n);
        n = 0;
        return false;
    }
    return true;
}

// Partition i of a list (the first or the next), or null.
rm_partition *list_item(rm_partition_list *list, int i) {
    // Only zero or not zero matters in i: the list keeps its own position, and any other value
    // means the next one. Callers must therefore start at 0 and go up without gaps.
    rm_partition *p = nullptr;
    if (rm_get_data_p(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &p) != 0) return nullptr;
    return p;
}

// Every partition of a list filled into a new partition bound to `machine`
// and handed to keep(p); one that cannot be filled logs `skipped` (with the
// operation's name when the text takes one) and is deleted.
template <class Keep>
void fill_partitions(rm_partition_list *list, cmVqMachine *machine, const char *fn, const char *skipped,
                     Keep keep) {
    int n = 0;
    list_size(list, n, fn);
    for (int i = 0; i < n; ++i) {
        rm_partition *rec = list_item(list, i);
        if (!rec) break;
        // From here the new object belongs to this loop. It is deleted if it cannot be filled and
        // otherwise passes to keep, which must store it or release it.
        cmVqPartition *p = new cmVqPartition(machine);
        if (p->initResources(rec) != 0) {
            dprintfx(D_ALWAYS, skipped, fn);
            delete p;
            continue;
        }
        keep(p);
    }
}

}  // namespace

bool isPartitionTORUS(const cmVqPartition *p) { return p->connection == VQ_TORUS; }

cmVqPartitionManager::cmVqPartitionManager(cmVqMachine *m) : machine(m) {
    if (machine) machine->partitionManager = this;
}

cmVqPartitionManager::~cmVqPartitionManager() {
    // Lets go of the machine only if it still points here; a manager created later for the same
    // machine stays in place.
    if (machine && machine->partitionManager == this) machine->partitionManager = nullptr;
    clearTable();
}

void cmVqPartitionManager::clearTable() {
    // The pointers are copied out and the table emptied before any reference is dropped, so no
    // entry points to a partition that its release may have ended.
    std::vector<cmVqPartition *> held;
    for (auto it = partitionTable.begin(); it != partitionTable.end(); ++it) held.push_back(it.value());
    partitionTable.clear();
    for (cmVqPartition *p : held) p->rel_ref(__PRETTY_FUNCTION__);
}

// Hands out the table's pointer without taking a reference. It holds only as long as the entry
// does, so a caller must not keep it across loadPartitions or removePartition.
cmVqPartition *cmVqPartitionManager::findPartition(const string &id) {
    cmVqPartition **p = partitionTable.lookup(id);
    return p ? *p : nullptr;
}

cmVqPartition *cmVqPartitionManager::getPartition(const string &id) {
    if (cmVqPartition *p = findPartition(id)) return p;
    // An unknown id gets a partition that carries just its id and the machine; nothing is read
    // from the control system. The one reference taken belongs to the table.
    cmVqPartition *p = new cmVqPartition(machine);
    p->partitionId = id;
    p->get_ref(__PRETTY_FUNCTION__);
    partitionTable.insert(id, p);
    return p;
}

int cmVqPartitionManager::removePartition(const string &id) {
    cmVqPartition **p = partitionTable.lookup(id);
    if (!p) return 0;
    // The pointer is saved and the entry erased before the release, because the release may end
    // the partition. Returns 1 if there was an entry and 0 if not.
    cmVqPartition *held = *p;
    partitionTable.erase(id);
    held->rel_ref(__PRETTY_FUNCTION__);
    return 1;
}

void cmVqPartitionManager::registerPartition(cmVqPartition *p) {
    if (!p || p->partitionId.empty()) return;
    p->get_ref(__PRETTY_FUNCTION__);  // the new entry's, taken before any release
    // Finds entries that contradict p's present id. If p moved from A to B, the entry A holding p
    // is stale, and so is an entry B holding another partition; B holding p is right and stays.
    // The keys are collected first, since erasing inside the loop would disturb the iterator.
    std::vector<string> stale;
    for (auto it = partitionTable.begin(); it != partitionTable.end(); ++it)
        if ((it.value() == p) != (it.key() == p->partitionId)) stale.push_back(it.key());
    for (const string &id : stale) removePartition(id);
    // The right entry was already there with its own reference, so the extra one taken above is
    // given back.
    if (findPartition(p->partitionId) == p) {
        p->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    partitionTable.insert(p->partitionId, p);
}

int cmVqPartitionManager::loadPartitions() {
    const char *fn = __PRETTY_FUNCTION__;
    dprintfx(D_NEGOTIATE, "VQ: %s begin\n", fn);
    rm_partition_list *list = nullptr;
    const int rc = rm_get_partitions_p(kRegistryMask, &list);
    if (rc != 0 || !list) {
        dprintfx(
            D_ALWAYS,
            "VQ: ERROR - failed to read partition list (rm_get_partitions) from control system (rc=%d)\n",
            rc);
        return 1;
    }
    // The old registry is dropped only once the new list is in hand, so a failed read leaves it as
    // it was. Pointers obtained earlier from findPartition must not be used after this.
    clearTable();
    fill_partitions(list, machine, fn,
                    "VQ: ERROR in %s: Failed to initialize partition. Skipping current partition.\n",
                    [&](cmVqPartition *p) {
                        p->get_ref(fn);
                        // A second record of one id replaces the first.
                        if (cmVqPartition **old = partitionTable.lookup(p->partitionId)) (*old)->rel_ref(fn);
                        partitionTable.insert(p->partitionId, p);
                    });
    rm_free_partition_list_p(list);
    dprintfx(D_NEGOTIATE, "VQ: %s end successfully\n", fn);
    return 0;
}

int cmVqPartitionManager::loadPartitions(VqMachine *record, const Vector<string> &names) const {
    const char *fn = __PRETTY_FUNCTION__;
    // Fills a caller's record and leaves the registry alone. The new partitions go to the record
    // without a reference being taken.
    if (!record) return 1;
    // The partitions are resolved in the scheduling model, which the
    // negotiator thread may rebuild meanwhile: read it under its lock.
    if (machine) CV_READ_LOCK(&machine->lock, "vq_machine.lock");
    int result = 0;
    // An empty list, or "all" in any case as its first name, asks for every partition; "all"
    // further down is taken as an id. A name that cannot be loaded is left out and the result
    // remains 0.
    if (names.size() > 0 && strcasecmp(names[0].chars(), "all") != 0) {
        for (int i = 0; i < names.size(); ++i) {
            cmVqPartition *p = new cmVqPartition(machine);
            p->partitionId = names[i];
            if (p->loadResources() == 0)
                record->partitions.push_back(p);
            else
                delete p;
        }
    } else {
        rm_partition_list *list = nullptr;
        const int rc = rm_get_partitions_p(kAllStates, &list);
        if (rc != 0 || !list) {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR in %s: failed to read partition list (rm_get_partitions) from control system "
                     "(rc=%d)\n",
                     fn, rc);
            result = 1;
        } else {
            fill_partitions(list, machine, fn, "VQ: ERROR - Failed to initialize partition\n",
                            [&](cmVqPartition *p) { record->partitions.push_back(p); });
            rm_free_partition_list_p(list);
        }
    }
    if (machine) CV_UNLOCK(&machine->lock, "vq_machine.lock");
    return result;
}

// Removes from the control system the scheduler's own partitions that are free or in error and not
// registered here. Partitions with another description or in another state are left alone.
void cmVqPartitionManager::garbageCollector() {
    dprintfx(D_FULLDEBUG, "VQ: Starting velquon partition cleanup\n");
    // The control-system calls below block: the thread's control is given
    // up around them and taken back at the end.
    const int released = Thread::loseControl();
    rm_partition_list *list = nullptr;
    const int rc = rm_get_partitions_p(kAllStates, &list);
    if (rc != 0 || !list) {
        dprintfx(
            D_ALWAYS,
            "VQ: ERROR - failed to read partition list (rm_get_partitions) from control system (rc=%d)\n",
            rc);
        // Control is taken back only if it was given up, on this early way out as at the end; a
        // missing call would leave the thread running without it.
        if (released) Thread::gainControl();
        return;
    }
    int n = 0, removed = 0;
    list_size(list, n, __PRETTY_FUNCTION__);
    for (int i = 0; i < n; ++i) {
        rm_partition *rec = list_item(list, i);
        if (!rec) break;
        VqText id, desc;
        int state = 0;
        if (rm_get_data_p(rec, RM_PartitionID, id.out()) != 0 ||
            rm_get_data_p(rec, RM_PartitionState, &state) != 0 ||
            rm_get_data_p(rec, RM_PartitionDescription, desc.out()) != 0)
            continue;
        if (strcmp(desc.str(), kSchedulerDescription) != 0 ||
            (state != RM_PARTITION_FREE && state != RM_PARTITION_ERROR))
            continue;
        // The lock covers just the lookup and is not held during the blocking removal. The table
        // is asked after the list was read, so a partition registered in the meantime is found and
        // kept.
        CV_READ_LOCK(&lock, kLockName);
        const bool registered = partitionTable.contains(string(id.str()));
        CV_UNLOCK(&lock, kLockName);
        // The manager still knows this one, perhaps defined but not yet booted, so it stays
        // although the control system calls it free.
        if (registered) continue;
        if (int r = rm_remove_partition_p(id.str())) {
            dprintfx(D_ALWAYS, "VQ: ERROR - failed to remove partition %s (rc=%d)\n", id.str(), r);
        } else {
            dprintfx(D_FULLDEBUG, "VQ: partition %s removed\n", id.str());
            ++removed;
        }
    }
    rm_free_partition_list_p(list);
    dprintfx(D_FULLDEBUG, "VQ: Partition cleanup completed, %d partitions removed.\n", removed);
    if (released) Thread::gainControl();
}

// ---- terminating and available partitions ----------------------------------------

bool cmVqPartitionManager::isOnTerminatingAndAvailablePartitions(const string &id) {
    for (const string &e : terminatingAndAvailablePartitions)
        if (e == id) return true;
    return false;
}

void cmVqPartitionManager::addTerminatingAndAvailablePartition(const string &id) {
    // Empty and repeated ids are logged and dropped, so the list holds each id at most once and
    // lookups by id make sense.
    if (id.empty()) {
        dprintfx(D_FULLDEBUG,
                 "VQ: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
        return;
    }
    if (isOnTerminatingAndAvailablePartitions(id)) {
        dprintfx(D_FULLDEBUG, "VQ: partition \"%s\" is already on terminatingAndAvailablePartitions list\n",
                 id.chars());
        return;
    }
    terminatingAndAvailablePartitions.push_back(id);
    dprintfx(D_FULLDEBUG, "VQ: partition \"%s\" added to terminatingAndAvailablePartitions list\n",
             id.chars());
}

void cmVqPartitionManager::reinitTerminatingAndAvailablePartitions() {
    // An id stays only while its partition is registered, not yet reusable and not free. Once it
    // can be reused or has become free, or has left the table, the entry has served its purpose.
    std::vector<string> kept;
    for (const string &id : terminatingAndAvailablePartitions) {
        cmVqPartition *p = findPartition(id);
        if (p && !isReusable(p) && p->partitionState != VQ_PARTITION_FREE)
            kept.push_back(id);
        else
            dprintfx(D_FULLDEBUG,
                     "VQ: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     id.chars());
    }
    terminatingAndAvailablePartitions.swap(kept);
}

// ---- reusable partitions ---------------------------------------------------------

bool cmVqPartitionManager::isReusable(const cmVqPartition *p) {
    // Ready, with no job of the control system and no step, made by the scheduler, in service and
    // of the plain type. removePartition and destroyPartition clear inService, and the
    // high-throughput calls change partitionType, so either one takes a partition out of here.
    return p->partitionState == VQ_PARTITION_READY && p->controlSystemJob.empty() && p->createdByScheduler &&
           p->step == nullptr && p->inService && p->partitionType == VQ_PARTITION_HPC;
}

void cmVqPartitionManager::getReusablePartitions(std::vector<cmVqPartition *> &out) {
    // Until stepsResent is set nothing is offered, and so chargeReusable charges nothing either.
    if (!stepsResent) return;
    for (auto it = partitionTable.begin(); it != partitionTable.end(); ++it)
        if (isReusable(it.value())) out.push_back(it.value());
    // TORUS first: a two-ended exchange.
    if (out.empty()) return;
    // Mesh A, torus B, mesh C, torus D: A and D change places, and the next round finds the ends
    // crossed, leaving D, B, C, A. The order within each group is not kept. The indices are signed
    // because hi falls to -1 when there is no torus at all.
    long lo = 0, hi = (long)out.size() - 1;
    while (true) {
        while (lo <= hi && isPartitionTORUS(out[lo])) ++lo;
        while (hi >= lo && !isPartitionTORUS(out[hi])) --hi;
        if (lo >= hi) break;
        std::swap(out[lo], out[hi]);
        ++lo;
        --hi;
    }
}

// Takes the reusable partitions out of the virtual resources or puts them back. Each call works
// out the set and reads interferesWithTopDog anew, so an increase undoes a decrease only if
// neither has changed in between.
void cmVqPartitionManager::chargeReusable(bool charge) {
    if (!machine) return;
    std::vector<cmVqPartition *> reusable;
    getReusablePartitions(reusable);
    if (reusable.empty()) return;
    VirtualSpaceTable &vs = virtual_spaces();
    // The two passes are needed only when the range starts at the present and reaches beyond it.
    // Otherwise all partitions are charged together over the range as it stands.
    const bool split = vs.rangeFirst == 0 && vs.rangeLast > 0;
    const char *sign = charge ? "-" : "+";
    auto apply = [&]() {
        if (charge)
            machine->decreaseVirtualResourcesByRequirements(nullptr);
        else
            machine->increaseVirtualResourcesByRequirements(nullptr);
    };
    // Requirements are summed over the partitions first and applied once, so the sum must start
    // from zero here and again before the second pass.
    machine->initializeRequirementsOnResources(nullptr);
    bool leftOut = false;
    for (cmVqPartition *p : reusable) {
        if (split && p->interferesWithTopDog) {
            leftOut = true;
            continue;
        }
        machine->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_FULLDEBUG, "VQ: %sV(%s) (reusable)\n", sign, p->partitionId.chars());
    }
    apply();
    if (split && leftOut) {
        // The partitions in a top dog's way occupy only the present.
        machine->initializeRequirementsOnResources(nullptr);
        for (cmVqPartition *p : reusable) {
            if (!p->interferesWithTopDog) continue;
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_FULLDEBUG, "VQ: %sV(%s) (reusable, interferes with top-dog)\n", sign,
                     p->partitionId.chars());
        }
        // The range shrinks to its first slot for this one call and is then restored, as others
        // read the same table. With 0 .. 5, the interfering partitions are charged in slot 0 alone
        // and the rest in 0 .. 5.
        const int last = vs.rangeLast;
        vs.rangeLast = vs.rangeFirst;
        apply();
        vs.rangeLast = last;
    }
}

void cmVqPartitionManager::decreaseVirtualByReusablePartitions() { chargeReusable(true); }

void cmVqPartitionManager::increaseVirtualByReusablePartitions() { chargeReusable(false); }

int cmVqPartitionManager::setupPartitionData(cmVqManager *vqManager) {
    if (!machine) return 0;
    // Sums what the busy partitions occupy and takes it from the real resources in one step at the
    // end.
    machine->initializeRequirementsOnResources(nullptr);
    for (auto it = partitionTable.begin(); it != partitionTable.end(); ++it) {
        cmVqPartition *p = it.value();
        const bool busy = (p->partitionState >= 1 && p->partitionState <= 6) || p->step != nullptr;
        // A busy partition counts if it has no step, or if its step has _starting at 0; with any
        // other value it is left out of the sum.
        if (busy && (p->step == nullptr || p->step->_starting == 0)) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_ALWAYS, "CV: VQ: -R(vq_part=%s)\n", p->partitionId.chars());
        }
        // Without a manager the job fields are not touched, and a partition with no job on record
        // keeps its value. isReusable needs controlSystemJob empty, so this must run before
        // reusable partitions are sought.
        if (vqManager)
            if (const string *job = vqManager->partitionToJob(p->partitionId)) p->controlSystemJob = *job;
    }
    machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
    return 0;
}

// All marks are cleared first, so those of an earlier top dog do not linger, and a null top dog
// just clears them. Ids that are no longer registered are passed over.
void cmVqPartitionManager::setReusablePartitionTopDogInterference(cmStep *topDog) {
    for (auto it = partitionTable.begin(); it != partitionTable.end(); ++it)
        it.value()->interferesWithTopDog = false;
    if (!topDog) return;
    for (const string &id : topDog->_interfering_partitions)
        if (cmVqPartition *p = findPartition(id)) p->interferesWithTopDog = true;
}

// ---- reuse weights ---------------------------------------------------------------

void cmVqPartition::compute_reuse_weight_vector() {
    // Gathers the weights of the partitions that now hold this one's parts, as written there by
    // update_reuse_weights. The node cards of a base partition count only when the whole of it is
    // taken; a small partition looks at its own cards instead.
    reuseWeightVector.clear();
    weight1Partitions.clear();
    weight2Partitions.clear();
    for (cmVqBP *b : partitionBPs) {
        reuse_weight_vector_insert(b->reuseWeight, b->currentPartitionId);
        if (!smallPartition)
            for (VqNodeCard *c : b->nodeCards) {
                cmVqNodeCard *nc = static_cast<cmVqNodeCard *>(c);
                reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
            }
    }
    for (cmVqWire *w : partitionWires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartitionId);
    for (cmVqNodeCard *nc : partitionNodeCards)
        reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
}

void cmVqPartition::reuse_weight_vector_insert(int weight, const string &id) {
    // Zero means that nothing stands in the way and leaves no trace. The vector stays ascending
    // without repeats: 2, 0, 1, 2 ends as {1, 2}. The ids behind weights 1 and 2 are kept apart
    // for reuse_score.
    if (weight == 0) return;
    if (weight == 1) insert_unique(id, weight1Partitions);
    if (weight == 2) insert_unique(id, weight2Partitions);
    auto it = reuseWeightVector.begin();
    while (it != reuseWeightVector.end() && *it < weight) ++it;
    if (it == reuseWeightVector.end() || *it != weight) reuseWeightVector.insert(it, weight);
}

void cmVqPartition::update_reuse_weights() {
    // A small partition marks its node cards alone, since the base partition around them may be
    // shared with others. A larger one marks its base partitions and wires.
    if (smallPartition) {
        for (cmVqNodeCard *nc : partitionNodeCards) nc->reuseWeight = reuseWeight;
        return;
    }
    for (cmVqBP *b : partitionBPs) b->reuseWeight = reuseWeight;
    for (cmVqWire *w : partitionWires) w->reuseWeight = reuseWeight;
}

namespace {

// The score of equal weight vectors: weight-1 partitions count 1 and
// weight-2 partitions 10000 when their weight is among the first two.
unsigned reuse_score(const std::vector<int> &v, const cmVqPartition *p) {
    unsigned score = 0;
    // With {1, 2, 7}, three weight-1 and two weight-2 partitions the score is 3 + 20000 = 20003;
    // with {1, 5} and the same lists it is 3. The factor lets one weight-2 partition outweigh up
    // to 9999 of weight 1.
    const size_t n = v.size() < 2 ? v.size() : 2;
    bool one = false, two = false;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] == 1) one = true;
        if (v[i] == 2) two = true;
    }
    if (one) score += (unsigned)p->weight1Partitions.size();
    if (two) score += 10000u * (unsigned)p->weight2Partitions.size();
    return score;
}

}  // namespace

// True if this partition disturbs more than the other. The weights are compared from the largest
// down: {1, 3} against {2, 3} ties on 3 and then loses on 1. If one vector runs out, the longer is
// heavier, and equal vectors go by reuse_score. Complete equality gives false both ways.
bool cmVqPartition::compare_reuse_weight_vector(cmVqPartition *other) {
    const std::vector<int> &a = reuseWeightVector, &b = other->reuseWeightVector;
    // With an empty vector on either side, only a non-empty one on this side gives true; two empty
    // ones are equal.
    if (a.empty() || b.empty()) return a.size() > b.size();
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int x = a[a.size() - 1 - i], y = b[b.size() - 1 - i];
        if (x != y) return x > y;
    }
    if (a.size() != b.size()) return a.size() > b.size();
    return reuse_score(a, this) > reuse_score(b, other);
}

string cmVqPartition::reuse_weight_vector_string() {
    std::string s = "{";
    for (size_t i = 0; i < reuseWeightVector.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(reuseWeightVector[i]);
    }
    // For weights {1, 2} with one weight-2 and three weight-1 partitions the text reads {1,
    // 2},|W2|=1,|W1|=3.
    s += "},|W2|=" + std::to_string(weight2Partitions.size()) +
         ",|W1|=" + std::to_string(weight1Partitions.size());
    return string(s.c_str());
}

// Walks the same parts as compute_reuse_weight_vector but collects the holders' ids, whatever
// their weight, as long as it is above zero. It adds to ids without clearing it, so a caller who
// wants this partition's alone must pass an empty list.
void cmVqPartition::get_interfering_partitions(std::vector<string> &ids) {
    for (cmVqBP *b : partitionBPs) {
        if (b->reuseWeight > 0) {
            insert_unique(b->currentPartitionId, ids);
            dprintfx(D_FULLDEBUG, "VQ: add interfering part %s for BP %s\n", b->currentPartitionId.chars(),
                     b->bpId.chars());
        }
        if (!smallPartition)
            for (VqNodeCard *c : b->nodeCards) {
                cmVqNodeCard *nc = static_cast<cmVqNodeCard *>(c);
                if (nc->reuseWeight <= 0) continue;
                insert_unique(nc->currentPartitionId, ids);
                dprintfx(D_FULLDEBUG, "VQ: add interfering part %s for NC %s of BP %s\n",
                         nc->currentPartitionId.chars(), nc->nodeCardId.chars(), b->bpId.chars());
            }
    }
    for (cmVqWire *w : partitionWires) {
        if (w->reuseWeight <= 0) continue;
        insert_unique(w->currentPartitionId, ids);
        dprintfx(D_FULLDEBUG, "VQ: add interfering part %s for Wire %s\n", w->currentPartitionId.chars(),
                 w->wireId.chars());
    }
    for (cmVqNodeCard *nc : partitionNodeCards) {
        if (nc->reuseWeight <= 0) continue;
        insert_unique(nc->currentPartitionId, ids);
        dprintfx(D_FULLDEBUG, "VQ: add interfering part %s for NC %s\n", nc->currentPartitionId.chars(),
                 nc->nodeCardId.chars());
    }
    for (size_t i = 0; i < ids.size(); ++i)
        dprintfx(D_FULLDEBUG, "VQ: interfering_partition[%d]=%s\n", (int)i, ids[i].chars());
}
