// Small partitions inside one base partition (16, 32, 64, 128 or 256
// c-nodes): half a node card, a card, a pair of cards, a quarter or a pair
// of quarters that is free in the current window. Partly used base
// partitions and quarters are filled first; every unit that cannot be
// taken says why among the scheduling reasons. Runs inside
// Hard::schedule_velquon, under its locks.
#include <algorithm>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/vq/VqPlacement.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ClassRules.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/model/VirtualSpaces.h"

using namespace vqplace;

namespace {

const char *kFn = "schedule_velquon_by_small";

// A refusal: a reason and its trace.
void refused(const string &reason) { dprintfx(D_FULLDEBUG, "VQ: %s: %s", kFn, reason.chars()); }

// The quarter's index is cast straight to the enumeration, so indexes 0 to 3 must stay equal to
// its values.
const char *qname(int q) { return enum_to_string((vq_quarter_t)q); }

// The tests a node card meets for sizes 32 and above (and, with `ions16`,
// for 16): state, I/O nodes, set aside, reservation, in use. True when the
// card can be taken.
bool card_usable(cmVqNodeCard *nc, int q, cmVqBP *b, int size, bool bound, int mode) {
    const char *c = nc->nodeCardId.chars(), *qn = qname(q), *bn = b->bpId.chars();
    if (nc->state != VQ_NODE_CARD_UP) {
        refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", c, qn,
                            bn, enum_to_string((vq_node_card_state_t)nc->state)));
        return false;
    }
    // True means refused, with the reason already added; the callers negate it. The same
    // convention holds for `outside`.
    auto aside = [&]() {
        if (nc->reservedExclusive.testVirtual(1, 1)) return false;
        refused(vqAddReason(
            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n", c, qn,
            bn));
        return true;
    };
    // Concerns steps bound to a reservation alone. Mode 1 is exempt, because there the reservation
    // is still choosing its resources.
    auto outside = [&]() {
        if (!bound || nc->reservationIncluded || mode == 1) return false;
        refused(vqAddReason(
            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n", c, qn,
            bn));
        return true;
    };
    // A step of 16 takes half a card, so the card needs two I/O nodes, one for each half. Which of
    // them is free is checked later by the caller.
    if (size == 16) {
        if (nc->ionodeCount < 2) {
            refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 io_nodes.\n",
                                c, qn, bn));
            return false;
        }
        // One step on the card is tolerated, as it may occupy the other half: a use of 0 or 1
        // passes, 2 is refused. Exclusive use rules out both halves.
        if (nc->exclusiveUse.getVirtual() >= 1 || nc->stepsRunning.getVirtual() >= 2) {
            // Separates use at present from use later in the window. With two steps in a later
            // space and none in space 0, the card is not busy now and the text comes from useText.
            const bool busy = nc->exclusiveUse.getVirtual(0) != 0 || nc->stepsRunning.getVirtual(0) > 1;
            refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c, qn, bn,
                                busy ? "busy" : useText(0)));
            return false;
        }
        // `outside` is evaluated just when `aside` found nothing, so a card is refused with one
        // reason and not two.
        return !aside() && !outside();
    }
    if (nc->ionodeCount == 0) {
        refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", c, qn, bn));
        return false;
    }
    if (aside() || outside()) return false;
    // Sizes of 32 and up need the whole card, so a single running step is enough to refuse it,
    // unlike for 16.
    if (nc->exclusiveUse.getVirtual() >= 1 || nc->stepsRunning.getVirtual() >= 1) {
        const bool busy = nc->exclusiveUse.getVirtual(0) != 0 || nc->stepsRunning.getVirtual() > 0;
        refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c, qn, bn,
                            busy ? "busy" : useText(0)));
        return false;
    }
    return true;
}

// The tests of a quarter for 128 and 256: its use, then each of its first
// four cards (state, set aside, reservation), then its I/O nodes. `pair`
// picks the wording of the I/O node refusal. The quarter's I/O nodes are
// added to `ions`.
bool quarter_usable(cmVqBP *b, int q, bool bound, int mode, bool pair, int &ions) {
    cmVqQuarter &Q = b->quarters[q];
    const char *qn = qname(q), *bn = b->bpId.chars();
    // Any use of the quarter in the window rules it out, even by a partition of 16, because sizes
    // 128 and 256 take whole quarters.
    if (Q.smallPartitionUse.getVirtual() >= 1) {
        refused(vqAddReason("Quarter \"%s\" of BP \"%s\" is %s.\n", qn, bn,
                            useText(Q.smallPartitionUse.getVirtual(0))));
        return false;
    }
    // The count starts afresh, so the caller receives the I/O nodes of this quarter alone;
    // schedule_velquon_by_small compares the counts of two quarters. A refusal before this point
    // leaves the caller's value as it was.
    ions = 0;
    // Keeps the loop within a quarter that lists fewer than four cards; the check after the loop
    // then refuses it.
    const size_t n = std::min<size_t>(4, Q.nodeCards.size());
    for (size_t i = 0; i < n; ++i) {
        cmVqNodeCard *nc = Q.nodeCards[i];
        const char *c = nc->nodeCardId.chars();
        if (nc->state != VQ_NODE_CARD_UP) {
            refused(vqAddReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", c,
                                qn, bn, enum_to_string((vq_node_card_state_t)nc->state)));
            return false;
        }
        if (!nc->reservedExclusive.testVirtual(1, 1)) {
            refused(vqAddReason(
                "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n", c,
                qn, bn));
            return false;
        }
        if (bound && !nc->reservationIncluded && mode != 1) {
            refused(vqAddReason(
                "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n", c, qn,
                bn));
            return false;
        }
        ions += nc->ionodeCount;
    }
    // A true result promises at least four cards, and the caller relies on that when it copies
    // begin() to begin() + 4. Not every card needs an I/O node, but the four together need one.
    if (n < 4 || ions == 0) {
        refused(vqAddReason(pair
                                ? "Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n"
                                : "Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n",
                            qn, bn));
        return false;
    }
    return true;
}

// The quarters by descending use in the window, equal uses in index order.
std::vector<int> quarters_by_use(cmVqBP *b) {
    std::vector<int> q = {0, 1, 2, 3};
    // Uses of 0, 1, 0 and 2 give the order 3, 1, 0, 2. The stable sort is what keeps quarters 0
    // and 2 in index order.
    std::stable_sort(q.begin(), q.end(), [b](int x, int y) {
        return b->quarters[x].smallPartitionUse.getVirtual() > b->quarters[y].smallPartitionUse.getVirtual();
    });
    return q;
}

}  // namespace

// Filters the base partitions, orders them by use, then offers each free unit of the wanted size
// as a candidate to the shared comparison. Returns 0 with the best one in the Accumulator,
// otherwise -1. `size` is the rounded size, not the step's request.
int Hard::schedule_velquon_by_small(cmStep *step, int size, Accumulator *acc, int mode) {
    // The unit search below ends in a plain else for 256, so any other value has to be stopped
    // here.
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n",
                 __PRETTY_FUNCTION__, size);
        return -1;
    }
    StepVars *sv = step->stepVars();
    // Refused before any base partition is looked at. A step that prefers a torus goes on and gets
    // a mesh.
    if (sv->seldom()._vq_connection == VQ_TORUS) {
        SchedulingReasons::addReason(string("vq_connection=TORUS not supported for small partitions.\n"));
        return -1;
    }
    const int conn = VQ_MESH;  // PREFER_TORUS becomes MESH here
    cm *p = cm::thecm;
    cmVqMachine *m = p->_vq_machine;
    CvCluster *cl = CvConfigTree::cluster();
    const bool bound = vqStepIsBound(step);
    CvClass cls(sv->_step_class);

    // 3. The candidate base partitions.
    std::vector<cmVqBP *> used, others;
    // Each base partition is dropped at the first test it fails, so it gives at most one reason.
    // The tests concern the base partition as a whole; its cards and quarters are examined later.
    // The cast is unchecked and relies on the list holding cmVqBP objects.
    for (VqBP *vb : m->bps) {
        cmVqBP *b = static_cast<cmVqBP *>(vb);
        const char *bn = b->bpId.chars();
        // The ERROR state does not rule a base partition out: its node cards are tested for their
        // own state later, and those that are UP can still be used.
        if (b->state != VQ_BP_UP && b->state != VQ_BP_ERROR) {
            refused(vqAddReason("BP \"%s\" is in %s state.\n", bn, enum_to_string((vq_bp_state_t)b->state)));
            continue;
        }
        if (b->onDrainList) {
            refused(vqAddReason("BP \"%s\" is on drain list.\n", bn));
            continue;
        }
        // A base partition with a minimum of 128 is refused for a step of 32 and accepted for 128
        // or 256.
        if (b->minPartitionSize > size) {
            refused(vqAddReason("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n",
                                bn, size));
            continue;
        }
        // A class that is not found refuses the base partitions that get this far, so the step
        // ends without candidates.
        if (!cls.found() || !cls.canUseVqClass(b->bpId)) {
            refused(vqAddReason("BP \"%s\" cannot be used by job class.\n", bn));
            continue;
        }
        if (!b->reservedExclusive.testVirtual(1, 1)) {
            dprintfx(D_FULLDEBUG, "VQ: %s: BP \"%s\" is set aside for advance reservation.\n", kFn, bn);
            continue;
        }
        // Partial inclusion is enough here, because the tests of cards and quarters sort out which
        // units belong to the reservation.
        if (bound && !b->reservationIncluded && !b->reservationPartlyIncluded && mode != 1) {
            refused(vqAddReason("BP \"%s\" is not part of advance reservation.\n", bn));
            continue;
        }
        if (!step->vqRequirementsSatisfied(b)) {
            refused(vqAddReason("BP \"%s\" fails vq_requirements check.\n", bn));
            continue;
        }
        // Exclusive use takes the whole base partition. Running steps alone do not exclude it;
        // they decide its place in the order below.
        if (b->exclusiveUse.getVirtual() >= 1) {
            refused(vqAddReason("BP \"%s\" is %s.\n", bn, useText(b->exclusiveUse.getVirtual(0))));
            continue;
        }
        const int use = b->stepsRunning.getVirtual();
        if (use > 0) {
            // Inserts by descending use. With uses of 3 and 1 in the list, a base partition with 2
            // goes between them. The >= puts an equal one behind those already there, so ties keep
            // the machine's order.
            auto at = used.begin();
            while (at != used.end() && (*at)->stepsRunning.getVirtual() >= use) ++at;
            used.insert(at, b);
        } else {
            others.push_back(b);
        }
    }
    // Base partitions without running steps go to the end. From here on `used` holds all the
    // candidates, not just the ones in use.
    used.insert(used.end(), others.begin(), others.end());
    if (used.empty()) {
        dprintfx(D_NEGOTIATE,
                 "VQ: schedule_velquon_by_small: all BPs are busy/drained; no solution for step %s\n",
                 step->id().chars());
        SchedulingReasons::addReason(string("All BPs are busy and/or drained.\n"));
        return -1;
    }

    // 5. The units of each candidate.
    const bool weigh = reuseApplies(cl, p->_vq_partition_manager);
    cmVqPartition *best = nullptr;
    bool stop = false;
    // Builds a candidate from one unit and hands it to the comparison. `best` and `stop` are
    // captured by reference, so each loop below must test `stop` before it offers again. `ion` is
    // null except for size 16.
    auto offer = [&](cmVqBP *b, const std::vector<cmVqNodeCard *> &cards, cmVqIONode *ion, int ions) {
        cmVqPartition *cand = new cmVqPartition(m);
        cand->get_ref("candidate");
        cand->connection = conn;
        cand->partitionBPs.push_back(b);
        cand->bpList.insert(b->bpId);
        for (cmVqNodeCard *nc : cards) {
            cand->partitionNodeCards.push_back(nc);
            cand->nodeCardList.insert(nc->nodeCardId);
        }
        // Size 16 alone names its I/O node. The identifier joins card and node with a dash, and
        // cards[0] is the one card of the unit.
        if (ion) {
            cand->partitionIONodes.push_back(ion);
            cand->ionodeList.insert(cards[0]->nodeCardId + "-" + ion->ionodeId);
        }
        cand->ionodeCount = ions;
        // The unit is less than a base partition, so it has no shape in base partitions; `size`
        // carries its extent.
        cand->shape.set(0, 0, 0);
        cand->size = size;
        cand->smallPartition = 1;
        // Size 32 takes over the step's partition type. For the other sizes the type stays as the
        // constructor left it.
        if (size == 32) cand->partitionType = step->_vq_partition_type;
        // Computed before the comparison, where an empty vector would end the search at this
        // candidate.
        if (weigh) cand->compute_reuse_weight_vector();
        stop = evaluate_and_compare_velquon_solutions(cand, best, kFn);
    };
    for (cmVqBP *b : used) {
        if (stop) break;
        const char *bn = b->bpId.chars();
        dprintfx(D_FULLDEBUG,
                 "VQ: schedule_velquon_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, "
                 "Q4=%d\n",
                 bn, b->quarters[0].smallPartitionUse.getVirtual(),
                 b->quarters[1].smallPartitionUse.getVirtual(), b->quarters[2].smallPartitionUse.getVirtual(),
                 b->quarters[3].smallPartitionUse.getVirtual());
        if (size <= 64) {
            // Within a base partition the fuller quarters come first, so small units gather there
            // and the empty quarters stay whole for 128 and 256.
            for (int q : quarters_by_use(b)) {
                if (stop) break;
                std::vector<cmVqNodeCard *> &cards = b->quarters[q].nodeCards;
                if (size == 64) {
                    // Pairs are cards 0 and 1, then 2 and 3; cards 1 and 2 are not combined. The
                    // test of i + 1 guards a quarter with an odd or short list.
                    for (size_t i = 0; i + 1 < cards.size() && i < 4 && !stop; i += 2) {
                        // Passes 32 and not 64, because each card of the pair must meet the
                        // whole-card tests by itself. When the first fails, the second is not
                        // examined and adds no reason.
                        if (!card_usable(cards[i], q, b, 32, bound, mode)) continue;
                        if (!card_usable(cards[i + 1], q, b, 32, bound, mode)) continue;
                        dprintfx(D_NEGOTIATE,
                                 "VQ: schedule_velquon_by_small: NodeCards \"%s\" and \"%s\" of Quarter "
                                 "\"%s\" of BP "
                                 "\"%s\" are available!\n",
                                 cards[i]->nodeCardId.chars(), cards[i + 1]->nodeCardId.chars(), qname(q),
                                 bn);
                        offer(b, {cards[i], cards[i + 1]}, nullptr,
                              cards[i]->ionodeCount + cards[i + 1]->ionodeCount);
                    }
                    continue;
                }
                for (cmVqNodeCard *nc : cards) {
                    if (stop) break;
                    if (!card_usable(nc, q, b, size, bound, mode)) continue;
                    if (size == 32) {
                        dprintfx(D_NEGOTIATE,
                                 "VQ: schedule_velquon_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP "
                                 "\"%s\" is "
                                 "available!\n",
                                 nc->nodeCardId.chars(), qname(q), bn);
                        offer(b, {nc}, nullptr, nc->ionodeCount);
                        continue;
                    }
                    // Each free I/O node of the card is a candidate of its own. On a card with two
                    // I/O nodes and one of them in use, the other is still offered.
                    for (cmVqIONode *ion : nc->ionodeVector) {
                        if (stop) break;
                        if (ion->exclusiveUse.getVirtual() >= 1) {
                            refused(vqAddReason("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n",
                                                ion->ionodeId.chars(), nc->nodeCardId.chars(), bn,
                                                useText(ion->exclusiveUse.getVirtual(0))));
                            continue;
                        }
                        dprintfx(
                            D_NEGOTIATE,
                            "VQ: schedule_velquon_by_small: IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is "
                            "available!\n",
                            ion->ionodeId.chars(), nc->nodeCardId.chars(), bn);
                        // The candidate lists the whole card, but counts a single I/O node, the
                        // one it will use.
                        offer(b, {nc}, ion, 1);
                    }
                }
            }
        } else if (size == 128) {
            // Index order is enough here: a quarter with any use in the window is refused, so
            // those left are equally unused.
            for (int q = 0; q < 4 && !stop; ++q) {
                int ions = 0;
                if (!quarter_usable(b, q, bound, mode, false, ions)) continue;
                dprintfx(D_NEGOTIATE,
                         "VQ: schedule_velquon_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                         qname(q), bn);
                // Copying four cards relies on quarter_usable having refused a quarter with fewer.
                std::vector<cmVqNodeCard *> four(b->quarters[q].nodeCards.begin(),
                                                 b->quarters[q].nodeCards.begin() + 4);
                offer(b, four, nullptr, ions);
            }
        } else {
            // Quarters pair up as 0 with 1 and 2 with 3. If 1 and 2 are the free ones, no
            // candidate results.
            for (int q = 0; q < 4 && !stop; q += 2) {
                int ions1 = 0, ions2 = 0;
                if (!quarter_usable(b, q, bound, mode, true, ions1)) continue;
                if (!quarter_usable(b, q + 1, bound, mode, true, ions2)) continue;
                // Both quarters must bring the same number of I/O nodes: 4 and 2 are refused,
                // though either quarter could still serve a step of 128.
                if (ions1 != ions2) {
                    refused(vqAddReason(
                        "Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O "
                        "nodes.\n",
                        qname(q), qname(q + 1), bn));
                    continue;
                }
                dprintfx(
                    D_NEGOTIATE,
                    "VQ: schedule_velquon_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is available!\n",
                    qname(q), qname(q + 1), bn);
                std::vector<cmVqNodeCard *> eight(b->quarters[q].nodeCards.begin(),
                                                  b->quarters[q].nodeCards.begin() + 4);
                eight.insert(eight.end(), b->quarters[q + 1].nodeCards.begin(),
                             b->quarters[q + 1].nodeCards.begin() + 4);
                offer(b, eight, nullptr, ions1 + ions2);
            }
        }
    }
    // No reason is added here, since the units refused above have left theirs.
    if (!best) return -1;
    // 6.
    const int type = best->partitionType;
    best->smallPartition = 1;
    best->connection = conn;
    // The type is saved before this call and put back after it, so that the type a unit of 32 took
    // from the step outlasts the defaults.
    best->setDefaultParameters();
    best->partitionType = type;
    // The candidate's reference passes to the Accumulator, so `best` is not released here.
    take(acc, best);
    return 0;
}
