// The machine's components as read from the control system (see cmVq.h):
// loading (initResources), refreshing (updateResources), forgetting
// partition data, and the navigation of wires and base partitions.
#include <cstdlib>

#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

namespace {

// The BP's state code as loaded: up only when all 16 node cards are there.
int adjusted_bp_state(int state, int count) { return state == 0 && count != 16 ? 3 : state; }

// The returned pointer refers to the text inside hold, so it is good only while hold lives and is
// not assigned again. Two amounts in one dprintfx call would need two separate strings; callers
// here reuse one string across successive calls.
const char *amount_text(const ResourceAmount<int> &a, string &hold) {
    hold = static_cast<string>(a);
    return hold.chars();
}

// Real and virtual amounts are both set to 0. No call is made on the requirement, which has its
// own reset in the initializeRequirementsOnResources methods.
void clean_amount(ResourceAmount<int> &a) {
    a.setReal(0);
    a.resetVirtual(0);
}

// An item's amounts to 0 and its partition forgotten.
template <class T>
void forget_partition(T &item, std::initializer_list<ResourceAmount<int> *> amounts) {
    // The amounts come as pointers because an initializer_list copies its elements: a list of
    // amounts by value would clean the copies and leave the item's own amounts as they were.
    for (ResourceAmount<int> *a : amounts) clean_amount(*a);
    item.currentPartitionId = "";
    item.setCurrentPartitionState(0);
}

}  // namespace

// ---- I/O node --------------------------------------------------------------------

int cmVqIONode::initResources(cmVqNodeCard *card, rm_ionode *record) {
    VqText ionid, ip;
    int rc = rm_get_data_p(record, RM_IONodeID, ionid.out());
    int rc2 = rm_get_data_p(record, RM_IONodeIPAddress, ip.out());
    int result = 0;
    // The members are written only when both reads succeeded. After a failure they keep what they
    // had, an error is logged and 1 is returned.
    if (rc == 0 && rc2 == 0) {
        ionodeId = ionid.str();
        // The name is built from the card's, so the card must have set its displayName before it
        // loads its I/O nodes. With base partition B1, card N2 and I/O node J3 the result is
        // B1-N2-J3.
        displayName = card->displayName + "-" + ionodeId;
        nodeCardId = card->nodeCardId;
        ipAddress = ip.str();
        dprintfx(D_VELQUON, "VQ: ION=%s IP=%s\n", displayName.chars(), ipAddress.chars());
    } else {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s when initializing resources.\n", __PRETTY_FUNCTION__);
        result = 1;
    }
    string t;
    dprintfx(D_VELQUON, "VQ: ION=%s: %s in %s\n", displayName.chars(), amount_text(exclusiveUse, t),
             __PRETTY_FUNCTION__);
    return result;
}

// Reads into locals first and stores only when both reads worked, so a failed refresh returns 1
// and leaves the previous partition id and state in place. The id and address come from
// initResources and are not read again.
int cmVqIONode::updateResources(rm_ionode *record) {
    VqText part;
    int pstate = 0;
    int rc = rm_get_data_p(record, RM_IONodePartID, part.out());
    rc += rm_get_data_p(record, RM_IONodePartState, &pstate);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get ionode info from the control-system API.\n");
        return 1;
    }
    currentPartitionId = part.str();
    setCurrentPartitionState(pstate);
    dprintfx(D_VELQUON, "VQ: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
             displayName.chars(), ipAddress.chars(), currentPartitionId.chars(),
             enum_to_string((vq_partition_state_t)currentPartitionState));
    // Only an I/O node with a nonzero partition state gets this unconditional log line; the others
    // show up just in the D_VELQUON trace above.
    if (pstate != 0)
        dprintfx(D_ALWAYS, "CV: VQ: ION=%s PT=%s(%s)\n", displayName.chars(), currentPartitionId.chars(),
                 enum_to_string((vq_partition_state_t)currentPartitionState));
    string t;
    dprintfx(D_VELQUON, "VQ: ION=%s: %s in %s\n", displayName.chars(), amount_text(exclusiveUse, t),
             __PRETTY_FUNCTION__);
    return 0;
}

void cmVqIONode::cleanPartitionData() {
    forget_partition(*this, {&exclusiveUse, &reservedUse});
    string t;
    dprintfx(D_VELQUON, "VQ: ION=%s: %s in %s\n", displayName.chars(), amount_text(exclusiveUse, t),
             __PRETTY_FUNCTION__);
}

// ---- quarter ---------------------------------------------------------------------

void cmVqQuarter::cleanPartitionData() {
    // No partition id or state is cleared for a quarter, only its two amounts, hence clean_amount
    // directly instead of forget_partition.
    clean_amount(smallPartitionUse);
    clean_amount(reservedUse);
}

// ---- node card -------------------------------------------------------------------

int cmVqNodeCard::initResources(cmVqBP *bp, rm_nodecard *record) {
    VqText ncid;
    int q = 0, ions = 0, st = 0;
    char sdb = 0;
    int rc = rm_get_data_p(record, RM_NodeCardID, ncid.out());
    rc += rm_get_data_p(record, RM_NodeCardQuarter, &q);
    rc += rm_get_data_p(record, RM_NodeCardIONodes, &ions);
    rc += rm_get_data_p(record, RM_NodeCardState, &st);
    rc += rm_get_data_p(record, RM_NodeCardSDB, &sdb);
    int result = 0;
    // The I/O node count becomes the loop limit below, so it must lie in 0 to VQ_MAX_ITEMS. A
    // failed read or a count outside that range stores nothing from the record and returns 1.
    if (rc == 0 && ions >= 0 && ions <= VQ_MAX_ITEMS) {
        nodeCardId = ncid.str();
        // Has to be set before the loop below, since each I/O node puts this name in front of its
        // own id.
        displayName = bp->bpId + "-" + nodeCardId;
        bpId = bp->bpId;
        vqNodeCardQuarter(q);
        ionodeCount = ions;
        vqNodeCardState(st);
        // Any nonzero character becomes 1, so the flag holds just 0 or 1.
        sdbFlag = sdb ? 1 : 0;
        for (int i = 0; i < ionodeCount; ++i) {
            // The record hands out its I/O nodes through a first/next cursor: index 0 asks for the
            // first and later indexes for the next. The reads must therefore run in order, once
            // per step.
            rm_ionode *ir = nullptr;
            if (rm_get_data_p(record, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, &ir) != 0 ||
                !ir) {
                // The list ends early: the I/O nodes read so far are the card's.
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: failed to read I/O node %d of %s.\n",
                         __PRETTY_FUNCTION__, i, displayName.chars());
                break;
            }
            cmVqIONode *ion = new cmVqIONode();
            ion->initResources(this, ir);
            // Both containers receive the same pointer, so the object may be deleted through only
            // one of them. The loops over a card's I/O nodes in this code use ionodeVector.
            ionodes.push_back(ion);
            ionodeVector.push_back(ion);
        }
        dprintfx(D_ALWAYS, "CV: VQ: NC=%s Quarter = %d ionodeCount = %d\n", displayName.chars(), quarter,
                 ionodeCount);
    } else {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s when initializing resources.\n", __PRETTY_FUNCTION__);
        result = 1;
    }
    string t;
    dprintfx(D_VELQUON, "VQ: NC=%s: ex: %s in %s\n", displayName.chars(), amount_text(exclusiveUse, t),
             __PRETTY_FUNCTION__);
    dprintfx(D_VELQUON, "VQ: NC=%s: ru: %s in %s\n", displayName.chars(), amount_text(stepsRunning, t),
             __PRETTY_FUNCTION__);
    return result;
}

// Refreshes the card and, when needed, its I/O nodes. It returns 0 on success, 1 when the card's
// own data could not be read or the count is out of range (nothing is changed then), and
// VQ_MUST_REINIT when the record names an I/O node that initResources did not load.
int cmVqNodeCard::updateResources(rm_nodecard *record) {
    VqText part;
    int pstate = 0, st = 0, ions = 0;
    char sdb = 0;
    int rc = rm_get_data_p(record, RM_NodeCardPartID, part.out());
    rc += rm_get_data_p(record, RM_NodeCardPartState, &pstate);
    rc += rm_get_data_p(record, RM_NodeCardState, &st);
    rc += rm_get_data_p(record, RM_NodeCardIONodes, &ions);
    rc += rm_get_data_p(record, RM_NodeCardSDB, &sdb);
    if (rc != 0 || ions < 0 || ions > VQ_MAX_ITEMS) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get node card state from the control-system API.\n");
        return 1;
    }
    // Saved before the setters below overwrite them, because the decision to walk the I/O nodes
    // compares old and new values.
    const int old_count = ionodeCount, old_state = state, old_sdb = sdbFlag;
    ionodeCount = ions;
    vqNodeCardState(st);
    currentPartitionId = part.str();
    setCurrentPartitionState(pstate);
    sdbFlag = sdb ? 1 : 0;
    // The I/O nodes are skipped while the card stays at state 0 with no SDB flag and the same
    // count. The old values matter too: when the state goes from 1 to 0, this call still walks the
    // I/O nodes so they pick up the change, and the next call with 0 and 0 does not.
    if (state != 0 || old_state != 0 || sdbFlag || old_sdb || ionodeCount != old_count) {
        for (int i = 0; i < ionodeCount; ++i) {
            rm_ionode *ir = nullptr;
            if (rm_get_data_p(record, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, &ir) != 0 ||
                !ir)
                break;
            VqText ionid;
            if (rm_get_data_p(ir, RM_IONodeID, ionid.out()) != 0) break;
            // Matched by id and not by position, so the order in which the record lists its I/O
            // nodes need not be the order of ionodeVector.
            cmVqIONode *found = nullptr;
            for (cmVqIONode *ion : ionodeVector)
                if (ion->ionodeId == ionid.str()) found = ion;
            if (!found) {
                dprintfx(D_ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n",
                         __PRETTY_FUNCTION__, ionid.str());
                // The card's own fields, and the I/O nodes earlier in the list, already hold new
                // values at this point. No object is created for the unknown I/O node; that is
                // left to a fresh initResources.
                return VqManager::VQ_MUST_REINIT;
            }
            found->updateResources(ir);
        }
    }
    if (pstate != 0)
        dprintfx(D_ALWAYS, "CV: VQ: NC=%s SDB=%s PT=%s(%s)\n", displayName.chars(), sdb ? "Y" : "N",
                 currentPartitionId.chars(), enum_to_string((vq_partition_state_t)currentPartitionState));
    string t;
    dprintfx(D_VELQUON, "VQ: NC=%s: ex: %s in %s\n", displayName.chars(), amount_text(exclusiveUse, t),
             __PRETTY_FUNCTION__);
    dprintfx(D_VELQUON, "VQ: NC=%s: ru: %s in %s\n", displayName.chars(), amount_text(stepsRunning, t),
             __PRETTY_FUNCTION__);
    return 0;
}

// The I/O nodes forget their partitions along with the card. What initResources loaded, such as
// ids, names, quarter and I/O node count, stays, so the card can be refreshed afterwards without
// loading it again.
void cmVqNodeCard::cleanPartitionData() {
    for (cmVqIONode *ion : ionodeVector) ion->cleanPartitionData();
    forget_partition(*this, {&exclusiveUse, &stepsRunning, &reservedExclusive, &reservedShared});
    reuseWeight = 0;
}

// ---- base partition --------------------------------------------------------------

int cmVqBP::minPartitionSizeFor(int ionodes) {
    // From 4 I/O nodes up, each doubling halves the size: 4 gives 128, 8 gives 64, 16 gives 32,
    // and 32 or more gives 16. Counts in between take the step below them, so 12 gives 64. Below
    // 4, including 0 when no node card was read, the answer is 512; 256 is never returned.
    if (ionodes < 4) return 512;
    if (ionodes < 8) return 128;
    if (ionodes < 16) return 64;
    if (ionodes < 32) return 32;
    return 16;
}

// Loads the base partition, then creates its node cards. A failed read of its own fields returns
// nonzero before any member is set, whereas trouble with the node card list is only logged and
// still returns 0. The code appends to nodeCards and nodeCardByName without clearing them, so it
// expects an object that has not been loaded yet.
int cmVqBP::initResources(rm_BP *record) {
    VqText bpid;
    // RM_BPLoc writes three ints through this pointer, so the array must keep room for x, y and z.
    int loc[3] = {0, 0, 0};
    char sdb = 0;
    int st = 0, count = 0;
    int rc = rm_get_data_p(record, RM_BPID, bpid.out());
    rc += rm_get_data_p(record, RM_BPLoc, loc);
    rc += rm_get_data_p(record, RM_BPSDB, &sdb);
    rc += rm_get_data_p(record, RM_BPState, &st);
    rc += rm_get_data_p(record, RM_BPAvailableNodeCards, &count);
    // With state 0 and 15 available node cards this gives 3; with 16 it stays 0, and a nonzero
    // state passes through whatever the count. Doing it before the rc check does no harm, as st is
    // dropped on failure.
    st = adjusted_bp_state(st, count);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    sdbFlag = sdb ? 1 : 0;
    basePartitionState(st);
    // Needed before the node cards are loaded: the list is requested by this id, and each card
    // copies it and builds its display name from it.
    bpId = bpid.str();
    location.set(loc[0], loc[1], loc[2]);
    // Starts out equal to location but is a separate member; the ordering of wires reads position,
    // not location.
    position.set(loc[0], loc[1], loc[2]);

    // A failed list read ends the loading of node cards: the base
    // partition keeps what it read.
    rm_nodecard_list *list = nullptr;
    int n = 0;
    if (rm_get_nodecards_p(bpId.chars(), &list) != 0 || !list) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failed to read the node cards of %s (rm_get_nodecards).\n",
                 __PRETTY_FUNCTION__, bpId.chars());
        // After a failed call the pointer is not to be used, and null also keeps the free further
        // down from running on it. In the branch below the list itself is valid, so only the count
        // goes to 0 and the list is still freed.
        list = nullptr;
    } else if (rm_get_data_p(list, RM_NodeCardListSize, &n) != 0 || n < 0 || n > VQ_MAX_ITEMS) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failed to read the node card count of %s.\n",
                 __PRETTY_FUNCTION__, bpId.chars());
        n = 0;
    }
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        rm_nodecard *cr = nullptr;
        if (rm_get_data_p(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, &cr) != 0 || !cr) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failed to read node card %d of %s.\n", __PRETTY_FUNCTION__,
                     i, bpId.chars());
            // From here on n serves only the closing log line, which then reports the number of
            // cards read and not the number announced.
            n = i;
            break;
        }
        cmVqNodeCard *card = new cmVqNodeCard();
        // The order matters: initResources creates the I/O node objects and sets nodeCardId,
        // updateResources then looks I/O nodes up among them, and the map insert below uses the id
        // as its key.
        card->initResources(this, cr);
        card->updateResources(cr);
        // VQ_QNONE marks a card without a quarter and must not be used as an index. Such a card
        // gets no parentQuarter here, and the quarter accounting passes over cards whose
        // parentQuarter is null.
        if (card->quarter != VQ_QNONE) {
            // Points into this object's own quarters, so the pointer holds only as long as that
            // element stays where it is.
            card->parentQuarter = &quarters[card->quarter];
            card->parentQuarter->addNodeCard(card);
        }
        nodeCards.push_back(card);
        // The map by id is what updateResources uses to find the card again on each refresh.
        nodeCardByName.insert(card->nodeCardId, card);
        sum += card->ionodeCount;
    }
    ionodeCount = sum;
    minPartitionSize = minPartitionSizeFor(sum);
    // Freed only after the loop, since the card records come out of this list. The cards store
    // values taken from their records and keep no pointer to them.
    if (list) rm_free_nodecard_list_p(list);
    dprintfx(
        D_ALWAYS,
        "CV: VQ: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
        bpId.chars(), location.x(), location.y(), location.z(), n, sum, minPartitionSize);
    return 0;
}

// Refreshes the base partition and, when its state calls for it or mode is VQ_SETUP_QUERY, its
// node cards. It returns 0 on success, VQ_MUST_REINIT when a listed card is unknown, and otherwise
// the sum of the failed calls' codes. Unlike initResources, it also reports trouble with the node
// card list to the caller.
int cmVqBP::updateResources(rm_BP *record, int mode) {
    int st = 0, mem = 0, pstate = 0, count = 0;
    char sdb = 0, sd = 0;
    VqText part;
    int rc = rm_get_data_p(record, RM_BPState, &st);
    rc += rm_get_data_p(record, RM_BPComputeNodeMemory, &mem);
    rc += rm_get_data_p(record, RM_BPPartID, part.out());
    rc += rm_get_data_p(record, RM_BPPartState, &pstate);
    rc += rm_get_data_p(record, RM_BPSDB, &sdb);
    rc += rm_get_data_p(record, RM_BPSD, &sd);
    rc += rm_get_data_p(record, RM_BPAvailableNodeCards, &count);
    st = adjusted_bp_state(st, count);
    // Taken before the setters run, for the same comparison of old and new values that the node
    // card makes.
    const int old_state = state, old_sdb = sdbFlag;
    if (rc == 0) {
        currentPartitionId = part.str();
        basePartitionState(st);
        basePartitionCnodeMemory(mem);
        setCurrentPartitionState(pstate);
        sdbFlag = sdb ? 1 : 0;
        // A base partition that was and is at state 0, with no SDB flag before or now, skips the
        // node card query altogether. One that has just returned to state 0 is walked once more,
        // so its cards do not keep old data. VQ_SETUP_QUERY forces the walk in any state.
        if (state != 0 || old_state != 0 || sdbFlag || old_sdb || mode == VQ_SETUP_QUERY) {
            rm_nodecard_list *list = nullptr;
            int n = 0;
            if (rm_get_nodecards_p(bpId.chars(), &list) != 0 || !list) {
                dprintfx(D_ALWAYS,
                         "VQ: ERROR in %s: failed to read the node cards of %s (rm_get_nodecards).\n",
                         __PRETTY_FUNCTION__, bpId.chars());
                rc += 1;
                list = nullptr;
            } else if (rm_get_data_p(list, RM_NodeCardListSize, &n) != 0 || n < 0 || n > VQ_MAX_ITEMS) {
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: failed to read the node card count of %s.\n",
                         __PRETTY_FUNCTION__, bpId.chars());
                rc += 1;
                n = 0;
            }
            int sum = 0;
            for (int i = 0; i < n; ++i) {
                rm_nodecard *cr = nullptr;
                // Kept apart from rc so that the loop stops on this read alone, while rc still
                // carries the failure to the caller. A null card with a zero code ends the loop
                // without adding to rc.
                int r = rm_get_data_p(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, &cr);
                rc += r;
                if (r != 0 || !cr) break;
                VqText ncid;
                int r2 = rm_get_data_p(cr, RM_NodeCardID, ncid.out());
                rc += r2;
                if (r2 != 0) break;
                // lookup yields a pointer to the stored card pointer, or null when the id is
                // unknown, which is why the card is reached through a double indirection.
                cmVqNodeCard **card = nodeCardByName.lookup(string(ncid.str()));
                if (!card) {
                    dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
                             __PRETTY_FUNCTION__, ncid.str());
                    // This return bypasses the common free below, so the list has to be released
                    // here.
                    rm_free_nodecard_list_p(list);
                    return VqManager::VQ_MUST_REINIT;
                }
                (*card)->updateResources(cr);
                // Read after the card's own refresh, which may have changed its I/O node count.
                sum += (*card)->ionodeCount;
            }
            // Without a list there is nothing to sum, and the previous ionodeCount and
            // minPartitionSize stay in force.
            if (list) {
                ionodeCount = sum;
                minPartitionSize = minPartitionSizeFor(sum);
                rm_free_nodecard_list_p(list);
            }
        }
    }
    // Prints the local values just read and not the members, so after a failed read the line can
    // differ from what the object still holds.
    dprintfx(D_ALWAYS, "CV: VQ: BP=%s SDB=%s PT=%s(%s)\n", bpId.chars(), sdb ? "Y" : "N", part.str(),
             enum_to_string(rm_to_VqPartitionState_t(pstate)));
    return rc;
}

void cmVqBP::cleanPartitionData() {
    // nodeCards holds base class pointers, but initResources fills it with cmVqNodeCard objects.
    // The static casts in this class rely on nothing else being put in the list.
    for (VqNodeCard *c : nodeCards) static_cast<cmVqNodeCard *>(c)->cleanPartitionData();
    for (cmVqQuarter &q : quarters) q.cleanPartitionData();
    forget_partition(*this, {&exclusiveUse, &stepsRunning, &reservedExclusive, &reservedShared});
    reuseWeight = 0;
}

// Gives the first switch of that dimension, or null when the base partition has none, so callers
// must check the result.
cmVqSwitch *cmVqBP::getSwitch(vq_switch_dimension_t dim) const {
    for (cmVqSwitch *s : switches)
        if (s->dimension == dim) return s;
    return nullptr;
}

// Finds the wire that leaves this base partition for its switch of the given dimension. The isToBP
// and null tests must stay ahead of the cast, since toEnd may point to a base partition as well as
// to a switch. Null means no such wire.
cmVqWire *cmVqBP::toSwitchWire(vq_switch_dimension_t dim) const {
    for (cmVqWire *w : wiresFromBP)
        if (!w->isToBP() && w->toEnd && static_cast<cmVqSwitch *>(w->toEnd)->dimension == dim) return w;
    return nullptr;
}

// The mirror of toSwitchWire: searches the wires arriving at the base partition and examines the
// end they come from, with the same tests before the cast.
cmVqWire *cmVqBP::fromSwitchWire(vq_switch_dimension_t dim) const {
    for (cmVqWire *w : wiresToBP)
        if (!w->isFromBP() && w->fromEnd && static_cast<cmVqSwitch *>(w->fromEnd)->dimension == dim) return w;
    return nullptr;
}

// ---- switch ----------------------------------------------------------------------

int cmVqSwitch::initResources(rm_switch *record) {
    VqText swid, bpid;
    int dim = 0;
    int rc = rm_get_data_p(record, RM_SwitchID, swid.out());
    rc += rm_get_data_p(record, RM_SwitchBPID, bpid.out());
    rc += rm_get_data_p(record, RM_SwitchDim, &dim);
    // Only the identity is loaded here: id, base partition id and dimension, and none of them
    // unless all three reads worked. The state and the port connections come from updateResources.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get Switch info from DB\n");
        return rc;
    }
    switchId = swid.str();
    bpId = bpid.str();
    vqSwitchDimension(dim);
    dprintfx(D_SANDBOX, "VQ: switch_id=%s bp_id=%s dim=%s (in init)\n", switchId.chars(), bpId.chars(),
             enum_to_string((vq_switch_dimension_t)dimension));
    return 0;
}

// Sets the state and rebuilds the port connections from scratch. Both reads are checked before the
// old connections are deleted, so a bad state or count leaves the switch as it was.
int cmVqSwitch::updateResources(rm_switch *record) {
    int st = 0, m = 0;
    int rc = rm_get_data_p(record, RM_SwitchState, &st);
    rc += rm_get_data_p(record, RM_SwitchConnNum, &m);
    if (rc != 0 || m < 0 || m > VQ_MAX_ITEMS) {
        dprintfx(D_ALWAYS, "VQ: ERROR - could not get switch state from the control-system API.\n");
        // An out-of-range count can come with rc at 0, which the caller would take for success, so
        // 1 is returned in that case.
        return rc != 0 ? rc : 1;
    }
    vqSwitchState(st);
    // The switch owns its connections. Pointers to them held elsewhere are no longer valid after a
    // refresh or after cleanPartitionData.
    for (VqPortConnection *c : portConnections) delete c;
    portConnections.clear();
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_SANDBOX, "VQ: switch_id=%s state=%s (in update)\n", switchId.chars(),
                 enum_to_string((vq_switch_state_t)state));
    for (int j = 0; j < m; ++j) {
        // Zeroed for each pass so that partition_id is null unless the read fills it; the free on
        // the error path is then harmless, as free accepts null.
        rm_connection conn = {0, 0, nullptr, 0};
        int r = rm_get_data_p(record, j == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &conn);
        if (r != 0) {
            free(conn.partition_id);
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next Switch Connection from DB\n");
            // The new state and the connections read before this one are kept, so after a nonzero
            // return the list may be shorter than the switch reported.
            return r;
        }
        VqPortConnection *pc = new VqPortConnection();
        pc->fromSwitchPort(conn.from_port);
        pc->toSwitchPort(conn.to_port);
        // A connection without a partition gets an empty id. The text must be taken over before
        // the free below, which releases the buffer the read supplied for this connection.
        pc->currentPartitionId = conn.partition_id ? conn.partition_id : "";
        pc->setCurrentPartitionState(conn.partition_state);
        free(conn.partition_id);
        portConnections.push_back(pc);
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_SANDBOX, "VQ:   conn: from=%s to=%s partId=%s partState=%s\n",
                     enum_to_string((vq_port_t)pc->fromPort), enum_to_string((vq_port_t)pc->toPort),
                     pc->currentPartitionId.chars(),
                     enum_to_string((vq_partition_state_t)pc->currentPartitionState));
    }
    return 0;
}

// Connections exist only as partition data, so they are deleted outright, while id, dimension and
// state remain. The next successful updateResources creates them anew.
void cmVqSwitch::cleanPartitionData() {
    for (VqPortConnection *c : portConnections) delete c;
    portConnections.clear();
}

// ---- wire ------------------------------------------------------------------------

int cmVqWire::initResources(rm_wire *record) {
    VqText wid, from, to;
    rm_port *fp = nullptr, *tp = nullptr;
    int fport = 0, tport = 0;
    int rc = rm_get_data_p(record, RM_WireID, wid.out());
    // The codes of the two port reads are kept separately because a port record may be followed
    // only when its own read succeeded, whatever happened to the other reads.
    int r = rm_get_data_p(record, RM_WireFromPort, &fp);
    rc += r;
    int r2 = rm_get_data_p(record, RM_WireToPort, &tp);
    rc += r2;
    if (r == 0 && fp) {
        rc += rm_get_data_p(fp, RM_PortComponentID, from.out());
        rc += rm_get_data_p(fp, RM_PortID, &fport);
    } else {
        // Makes a null port count as a failure even when the read itself returned 0.
        rc += 1;
    }
    if (r2 == 0 && tp) {
        rc += rm_get_data_p(tp, RM_PortComponentID, to.out());
        rc += rm_get_data_p(tp, RM_PortID, &tport);
    } else {
        rc += 1;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get Wire info from DB\n");
        return rc;
    }
    // Reached only when both ends were read in full, so a wire is never left with just one end
    // loaded. The ends are stored as component ids; the pointers fromEnd and toEnd are not set
    // here.
    wireId = wid.str();
    fromComponentId = from.str();
    fromPort = rm_to_VqPort_t(fport);
    toComponentId = to.str();
    toPort = rm_to_VqPort_t(tport);
    dprintfx(D_VELQUON, "VQ: initResources() Wire id = %s from %s:%d to %s:%d\n", wireId.chars(),
             fromComponentId.chars(), fromPort, toComponentId.chars(), toPort);
    return 0;
}

// Takes over state, partition id and partition state together or, when a read fails, none of them.
// The ends of the wire are fixed by initResources and are not read again.
int cmVqWire::updateResources(rm_wire *record) {
    int st = 0, pstate = 0;
    VqText part;
    int rc = rm_get_data_p(record, RM_WireState, &st);
    rc += rm_get_data_p(record, RM_WirePartID, part.out());
    rc += rm_get_data_p(record, RM_WirePartState, &pstate);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get wire state from the control-system API.\n");
        return rc;
    }
    vqWireState(st);
    currentPartitionId = part.str();
    setCurrentPartitionState(pstate);
    if (dprintf_flag_is_set(D_SANDBOX))
        dprintfx(D_SANDBOX, "VQ: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n",
                 wireId.chars(), fromComponentId.chars(), fromPort, toComponentId.chars(), toPort,
                 currentPartitionId.chars(), currentPartitionState);
    return 0;
}

void cmVqWire::cleanPartitionData() {
    forget_partition(*this, {&exclusiveUse, &reservedUse});
    reuseWeight = 0;
}

// The dimension belongs to a switch, so it is taken from the first end that is one, trying the
// from end before the to end. The tests for a base partition guard the casts, and an end that is
// still null is passed over.
vq_switch_dimension_t cmVqWire::vqDimension() const {
    if (fromEnd && !isFromBP())
        return static_cast<vq_switch_dimension_t>(static_cast<cmVqSwitch *>(fromEnd)->dimension);
    if (toEnd && !isToBP())
        return static_cast<vq_switch_dimension_t>(static_cast<cmVqSwitch *>(toEnd)->dimension);
    dprintfx(D_ALWAYS, "VQ: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             __PRETTY_FUNCTION__, wireId.chars());
    return static_cast<vq_switch_dimension_t>(3);
}

// For a wire that starts at a switch this is the base partition the switch belongs to. The result
// is null when the from end is not set, and may be null when the switch has no bp, so callers must
// check it.
cmVqBP *cmVqWire::fromBP() const {
    if (!fromEnd) return nullptr;
    if (isFromBP()) return static_cast<cmVqBP *>(fromEnd);
    return static_cast<cmVqSwitch *>(fromEnd)->bp;
}

// Orders by dimension, then by the from side's base partition position along that dimension, then
// by from port. Two X wires from x positions 0 and 2 sort in that order whatever their ports;
// ports decide only at equal positions. Because position is part of the key, a sorted sequence has
// to be sorted again after positions change.
bool cmVqWire::operator<(const cmVqWire &other) const {
    const int d = vqDimension(), od = other.vqDimension();
    if (d != od) return d < od;
    cmVqBP *a = fromBP(), *b = other.fromBP();
    // Capturing only d is enough for both wires, since the dimensions are known to be equal here.
    // A missing base partition counts as position 0 and so ties with a real one at 0.
    auto along = [d](cmVqBP *bp) {
        if (!bp) return 0;
        return d == VQ_DIM_X ? bp->position.x() : d == VQ_DIM_Y ? bp->position.y() : bp->position.z();
    };
    const int pa = along(a), pb = along(b);
    if (pa != pb) return pa < pb;
    return fromPort < other.fromPort;
}

// ---- accounting ------------------------------------------------------------------

namespace {

// A null label leaves out the label part, for items that have a single amount to show; node cards
// and base partitions pass "ex" or "ru" to tell their two amounts apart.
void trace_amount(const char *kind, const string &name, const char *label, const ResourceAmount<int> &a,
                  const char *fn) {
    string t;
    if (label)
        dprintfx(D_VELQUON, "VQ: %s=%s: %s: %s in %s\n", kind, name.chars(), label, amount_text(a, t), fn);
    else
        dprintfx(D_VELQUON, "VQ: %s=%s: %s in %s\n", kind, name.chars(), amount_text(a, t), fn);
}

void trace_ex_ru(const char *kind, const string &name, const ResourceAmount<int> &ex,
                 const ResourceAmount<int> &ru, const char *fn) {
    trace_amount(kind, name, "ex", ex, fn);
    trace_amount(kind, name, "ru", ru, fn);
}

// The quarter a node card is placed in, or null.
cmVqQuarter *quarter_of(const cmVqNodeCard *card) { return card ? card->parentQuarter : nullptr; }

// The quarters a small partition counts on: its first node card's, and
// its fifth's when it has more than four.
template <class F>
void for_partition_quarters(const cmVqPartition *p, F f) {
    // Relies on the order of partitionNodeCards, with cards 0 to 3 standing for one quarter and
    // card 4 opening the next. With 4 cards f runs once, with 8 it runs for the quarters of cards
    // 0 and 4, and with none it does not run. Cards without a quarter are skipped.
    if (p->partitionNodeCards.empty()) return;
    if (cmVqQuarter *q = quarter_of(p->partitionNodeCards[0])) f(*q);
    if (p->partitionNodeCards.size() > 4)
        if (cmVqQuarter *q = quarter_of(p->partitionNodeCards[4])) f(*q);
}

}  // namespace

// I/O node, quarter and wire: one amount each.
#define VQ_SINGLE_AMOUNT_FAMILY(Class, amount, TRACE)      \
    void Class::initializeRequirementsOnResources() {      \
        amount.resetRequirement();                         \
        TRACE;                                             \
    }                                                      \
    void Class::increaseRequirementsOnResources() {        \
        amount.increaseRequirement(1);                     \
        TRACE;                                             \
    }                                                      \
    void Class::decreaseRequirementsOnResources() {        \
        amount.decreaseRequirement(1);                     \
        TRACE;                                             \
    }                                                      \
    void Class::decreaseVirtualResourcesByRequirements() { \
        amount.decreaseVirtualResourcesByRequirements();   \
        TRACE;                                             \
    }                                                      \
    void Class::increaseVirtualResourcesByRequirements() { \
        amount.increaseVirtualResourcesByRequirements();   \
        TRACE;                                             \
    }                                                      \
    void Class::decreaseRealResourcesByRequirements() {    \
        amount.decreaseRealResourcesByRequirements();      \
        TRACE;                                             \
    }                                                      \
    void Class::increaseRealResourcesByRequirements() {    \
        amount.increaseRealResourcesByRequirements();      \
        TRACE;                                             \
    }

// A macro and not a function, so that __PRETTY_FUNCTION__ names the method being traced.
#define VQ_ION_TRACE trace_amount("ION", displayName, nullptr, exclusiveUse, __PRETTY_FUNCTION__)
// The generated methods work in two stages: requirements are reset and counted up or down first,
// then applied to the virtual or real amount. They act on the one amount named here; reservedUse
// is left alone. Quarter and wire pass (void)0 and so trace nothing.
VQ_SINGLE_AMOUNT_FAMILY(cmVqIONode, exclusiveUse, VQ_ION_TRACE)
VQ_SINGLE_AMOUNT_FAMILY(cmVqQuarter, smallPartitionUse, (void)0)
VQ_SINGLE_AMOUNT_FAMILY(cmVqWire, exclusiveUse, (void)0)

void cmVqIONode::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    // The reserved amount gets the same starting space as the one in use, and both virtual amounts
    // are overwritten, not added to.
    exclusiveUse.resetVirtual(space);
    reservedUse.resetVirtual(space);
    VQ_ION_TRACE;
}

void cmVqQuarter::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    smallPartitionUse.resetVirtual(space);
    reservedUse.resetVirtual(space);
}

void cmVqWire::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    exclusiveUse.resetVirtual(space);
    reservedUse.resetVirtual(space);
}

// ---- node card: I/O nodes below, then exclusiveUse and stepsRunning ----

#define VQ_NC_TRACE trace_ex_ru("NC", displayName, exclusiveUse, stepsRunning, __PRETTY_FUNCTION__)

// The partition argument is ignored: all of the card's I/O nodes are reset, whichever partition
// raised them, so no requirement from an earlier candidate is left to be applied with the next
// one.
void cmVqNodeCard::initializeRequirementsOnResources(cmVqPartition *) {
    for (cmVqIONode *ion : ionodeVector) ion->initializeRequirementsOnResources();
    exclusiveUse.resetRequirement();
    stepsRunning.resetRequirement();
    VQ_NC_TRACE;
}

// A partition of 16 c-nodes raises its I/O nodes and the card's stepsRunning but not exclusiveUse;
// one of 64, or a null partition, raises exclusiveUse and stepsRunning. The small branch raises
// all the partition's I/O nodes on each call, so it relies on a partition under 32 c-nodes having
// a single node card, or they would be counted once per card.
void cmVqNodeCard::increaseRequirementsOnResources(cmVqPartition *p) {
    if (p && p->size < 32)
        for (cmVqIONode *ion : p->partitionIONodes) ion->increaseRequirementsOnResources();
    else
        exclusiveUse.increaseRequirement(1);
    stepsRunning.increaseRequirement(1);
    VQ_NC_TRACE;
}

// Takes back one increase and chooses its branch by the same size test, so it must be given the
// same partition as the increase it undoes.
void cmVqNodeCard::decreaseRequirementsOnResources(cmVqPartition *p) {
    if (p && p->size < 32)
        for (cmVqIONode *ion : p->partitionIONodes) ion->decreaseRequirementsOnResources();
    else
        exclusiveUse.decreaseRequirement(1);
    stepsRunning.decreaseRequirement(1);
    VQ_NC_TRACE;
}

// The I/O nodes an application to the amounts walks: all of the card's
// without a partition, the partition's under 32 c-nodes, else none.
#define VQ_NC_APPLY(op)                                             \
    do {                                                            \
        if (!p)                                                     \
            for (cmVqIONode * ion : ionodeVector) ion->op();        \
        else if (p->size < 32)                                      \
            for (cmVqIONode * ion : p->partitionIONodes) ion->op(); \
        exclusiveUse.op();                                          \
        stepsRunning.op();                                          \
        VQ_NC_TRACE;                                                \
    } while (0)

// exclusiveUse is applied even under 32 c-nodes. That is correct because the increase left its
// requirement at the reset value in that case, which in turn depends on
// initializeRequirementsOnResources having run first.
void cmVqNodeCard::decreaseVirtualResourcesByRequirements(cmVqPartition *p) {
    VQ_NC_APPLY(decreaseVirtualResourcesByRequirements);
}
// Gives back what the matching decrease took, provided the partition is the same and the
// requirements have not changed in between.
void cmVqNodeCard::increaseVirtualResourcesByRequirements(cmVqPartition *p) {
    VQ_NC_APPLY(increaseVirtualResourcesByRequirements);
}
// Walks the same items as the virtual pair but changes the real amounts.
void cmVqNodeCard::decreaseRealResourcesByRequirements(cmVqPartition *p) {
    VQ_NC_APPLY(decreaseRealResourcesByRequirements);
}
void cmVqNodeCard::increaseRealResourcesByRequirements(cmVqPartition *p) {
    VQ_NC_APPLY(increaseRealResourcesByRequirements);
}

// Reaches all I/O nodes of the card and, unlike the requirement methods, the two reserved amounts
// as well.
void cmVqNodeCard::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    for (cmVqIONode *ion : ionodeVector) ion->initializeVirtualResourcesFromVirtualSpace(space);
    exclusiveUse.resetVirtual(space);
    stepsRunning.resetVirtual(space);
    reservedExclusive.resetVirtual(space);
    reservedShared.resetVirtual(space);
    VQ_NC_TRACE;
}

// Clearing the card also clears its partly included mark, while including it leaves that mark as
// it was.
void cmVqNodeCard::reservationInclude(bool included) {
    for (cmVqIONode *ion : ionodeVector) ion->reservationIncluded = included;
    reservationIncluded = included;
    if (!included) reservationPartlyIncluded = false;
}

// ---- base partition: node cards and quarters below, then exclusiveUse and stepsRunning ----

#define VQ_BP_TRACE trace_ex_ru("BP", bpId, exclusiveUse, stepsRunning, __PRETTY_FUNCTION__)

// Covers all node cards, their I/O nodes and all quarters, not just those of one partition. The
// calls that apply requirements to every quarter depend on this reset.
void cmVqBP::initializeRequirementsOnResources(cmVqPartition *) {
    for (VqNodeCard *c : nodeCards) static_cast<cmVqNodeCard *>(c)->initializeRequirementsOnResources();
    for (cmVqQuarter &q : quarters) q.initializeRequirementsOnResources();
    exclusiveUse.resetRequirement();
    stepsRunning.resetRequirement();
    VQ_BP_TRACE;
}

// A small partition counts on its node cards and quarters, and the base partition only gains a
// running step; otherwise, or with a null partition, the base partition itself is taken
// exclusively. With 8 node cards, each card is raised, the quarters of cards 0 and 4 go up by 1,
// and so does stepsRunning here, while exclusiveUse is untouched.
void cmVqBP::increaseRequirementsOnResources(cmVqPartition *p) {
    if (p && p->smallPartition) {
        for (cmVqNodeCard *c : p->partitionNodeCards) c->increaseRequirementsOnResources(p);
        for_partition_quarters(p, [](cmVqQuarter &q) { q.increaseRequirementsOnResources(); });
    } else {
        exclusiveUse.increaseRequirement(1);
    }
    stepsRunning.increaseRequirement(1);
    VQ_BP_TRACE;
}

// Reverses one increase, so the partition, its node cards and its smallPartition flag must be the
// same as they were then.
void cmVqBP::decreaseRequirementsOnResources(cmVqPartition *p) {
    if (p && p->smallPartition) {
        for (cmVqNodeCard *c : p->partitionNodeCards) c->decreaseRequirementsOnResources(p);
        for_partition_quarters(p, [](cmVqQuarter &q) { q.decreaseRequirementsOnResources(); });
    } else {
        exclusiveUse.decreaseRequirement(1);
    }
    stepsRunning.decreaseRequirement(1);
    VQ_BP_TRACE;
}

// Without a partition every node card and quarter; a small one's node
// cards and every quarter; none below for a partition of whole base
// partitions.
#define VQ_BP_APPLY(op)                                                                   \
    do {                                                                                  \
        if (!p) {                                                                         \
            for (VqNodeCard * c : nodeCards) static_cast<cmVqNodeCard *>(c)->op(nullptr); \
            for (cmVqQuarter & q : quarters) q.op();                                      \
        } else if (p->smallPartition) {                                                   \
            for (cmVqNodeCard * c : p->partitionNodeCards) c->op(p);                      \
            for (cmVqQuarter & q : quarters) q.op();                                      \
        }                                                                                 \
        exclusiveUse.op();                                                                \
        stepsRunning.op();                                                                \
        VQ_BP_TRACE;                                                                      \
    } while (0)

// Expects initializeRequirementsOnResources and then increaseRequirementsOnResources to have run.
// Applying to all quarters for a small partition is then right, because quarters it does not use
// still have the reset requirement.
void cmVqBP::decreaseVirtualResourcesByRequirements(cmVqPartition *p) {
    VQ_BP_APPLY(decreaseVirtualResourcesByRequirements);
}
// The counterpart of the decrease above; it must see the same partition and unchanged requirements
// to restore the same amounts.
void cmVqBP::increaseVirtualResourcesByRequirements(cmVqPartition *p) {
    VQ_BP_APPLY(increaseVirtualResourcesByRequirements);
}
void cmVqBP::decreaseRealResourcesByRequirements(cmVqPartition *p) {
    VQ_BP_APPLY(decreaseRealResourcesByRequirements);
}
// Undoes decreaseRealResourcesByRequirements under the same conditions as the virtual pair.
void cmVqBP::increaseRealResourcesByRequirements(cmVqPartition *p) {
    VQ_BP_APPLY(increaseRealResourcesByRequirements);
}

// Hands one starting space down to node cards, their I/O nodes and the quarters, and sets the base
// partition's own used and reserved amounts to it, so all levels start from the same number.
void cmVqBP::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    for (VqNodeCard *c : nodeCards)
        static_cast<cmVqNodeCard *>(c)->initializeVirtualResourcesFromVirtualSpace(space);
    for (cmVqQuarter &q : quarters) q.initializeVirtualResourcesFromVirtualSpace(space);
    exclusiveUse.resetVirtual(space);
    stepsRunning.resetVirtual(space);
    reservedExclusive.resetVirtual(space);
    reservedShared.resetVirtual(space);
    VQ_BP_TRACE;
}

// Passes the mark down to node cards and I/O nodes. The base partition's own
// reservationPartlyIncluded is not changed here, even when included is false; the node cards do
// clear theirs.
void cmVqBP::reservationInclude(bool included) {
    for (VqNodeCard *c : nodeCards) static_cast<cmVqNodeCard *>(c)->reservationInclude(included);
    reservationIncluded = included;
}

// Returns the whole tree to not included. The base partition's partly included mark needs its own
// line because reservationInclude leaves it alone.
void cmVqBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservationPartlyIncluded = false;
}
