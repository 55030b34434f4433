// The machine's topology (see cmVq.h): switches and wires linked to their
// base partitions, the base partitions renumbered along the cable rings
// (split cables unfolded along X), and the sorted wires of every line.
#include <algorithm>
#include <vector>

#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

namespace {

// A dim other than X or Y falls through to the z coordinate.
int along(const Size3D &p, int dim) { return dim == VQ_DIM_X ? p.x() : dim == VQ_DIM_Y ? p.y() : p.z(); }

// Whether a wire of a's out-wires reaches switch b.
bool reaches(cmVqSwitch *a, cmVqSwitch *b) {
    // Only a direct wire counts, not a path over a third switch. Wires that end at a base
    // partition are passed over before toEnd is compared.
    for (cmVqWire *w : a->outWires)
        if (!w->isToBP() && w->toEnd == b) return true;
    return false;
}

// A wire has one direction, so a pair joined both ways needs two wires. The X ordering uses this
// test to recognise the two partners of a split cable.
bool both_ways(cmVqSwitch *a, cmVqSwitch *b) { return reaches(a, b) && reaches(b, a); }

}  // namespace

// Works in two passes, switches and then wires, through the name tables, which must be filled
// before. Returns 0 on success, 1 for a name that is not found, or VQ_INCONSISTENT for a wire
// between two dimensions or two base partitions. The first error ends the call, and links made up
// to then stay. Links are appended, so a second call would enter them again.
int cmVqMachine::wireBPsAndSwitches() {
    for (VqSwitch *s : switches) {
        cmVqSwitch *sw = static_cast<cmVqSwitch *>(s);
        cmVqBP **bp = bpByName.lookup(sw->bpId);
        if (!bp) {
            dprintfx(D_ALWAYS, "VQ: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     sw->bpId.chars(), sw->switchId.chars());
            return 1;
        }
        sw->bp = *bp;
        (*bp)->switches.push_back(sw);
        dprintfx(D_VELQUON, "VQ: wireBPsAndSwitches() switch %s assigned to BP %s\n", sw->switchId.chars(),
                 (*bp)->bpId.chars());
    }
    for (VqWire *vw : wires) {
        cmVqWire *w = static_cast<cmVqWire *>(vw);
        // Switch names are tried first, so a switch wins if a base partition has the same name.
        // The result is a plain Context; sub_type() below decides which class it may be cast to.
        auto resolve = [this](const string &name) -> Context * {
            if (cmVqSwitch **s = switchByName.lookup(name)) return *s;
            if (cmVqBP **b = bpByName.lookup(name)) return *b;
            return nullptr;
        };
        Context *from = resolve(w->fromComponentId);
        if (!from) {
            dprintfx(D_ALWAYS, "VQ: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->wireId.chars(), w->fromComponentId.chars());
            return 1;
        }
        Context *to = resolve(w->toComponentId);
        if (!to) {
            dprintfx(D_ALWAYS, "VQ: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->wireId.chars(), w->toComponentId.chars());
            return 1;
        }
        const bool from_bp = from->sub_type() == CV_VQ_BP, to_bp = to->sub_type() == CV_VQ_BP;
        // Keeping every switch-to-switch wire inside one dimension lets the ring search follow
        // out-wires without testing the dimension again.
        if (!from_bp && !to_bp) {
            cmVqSwitch *a = static_cast<cmVqSwitch *>(from), *b = static_cast<cmVqSwitch *>(to);
            if (a->dimension != b->dimension) {
                dprintfx(
                    D_ALWAYS,
                    "VQ: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                    "different dimensions.\n",
                    w->wireId.chars(), a->switchId.chars(), a->dimension, b->switchId.chars(), b->dimension);
                return VqManager::VQ_INCONSISTENT;
            }
        }
        if (from_bp && to_bp) {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two "
                     "BPs.\n",
                     w->wireId.chars(), static_cast<cmVqBP *>(from)->bpId.chars(),
                     static_cast<cmVqBP *>(to)->bpId.chars());
            return VqManager::VQ_INCONSISTENT;
        }
        // Links are set only after both ends are resolved and checked, so a refused wire is not
        // left attached at one end.
        w->fromEnd = from;
        if (from_bp)
            static_cast<cmVqBP *>(from)->wiresFromBP.push_back(w);
        else
            static_cast<cmVqSwitch *>(from)->outWires.push_back(w);
        w->toEnd = to;
        if (to_bp)
            static_cast<cmVqBP *>(to)->wiresToBP.push_back(w);
        else
            static_cast<cmVqSwitch *>(to)->inWires.push_back(w);
        auto name = [](Context *c) {
            return c->sub_type() == CV_VQ_BP ? static_cast<cmVqBP *>(c)->bpId.chars()
                                             : static_cast<cmVqSwitch *>(c)->switchId.chars();
        };
        dprintfx(D_VELQUON, "VQ: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->wireId.chars(),
                 from_bp ? "BP" : "switch", name(from), to_bp ? "BP" : "switch", name(to));
    }
    return 0;
}

// Tests the half-open range from first up to, but not including, last; an empty range gives false.
bool cmVqMachine::SWinSWs(cmVqSwitch *sw, cmVqSwitch **first, cmVqSwitch **last) {
    for (cmVqSwitch **p = first; p < last; ++p)
        if (*p == sw) return true;
    return false;
}

// Depth-first search with backtracking for a ring through n different switches of one dimension.
// Callers start it with depth -1; the deeper calls are its own. order[0..depth] holds the path so
// far, and entries beyond it may be left over from abandoned branches until they are overwritten.
// Returns 0 with order filled, or 1 if no ring is found.
int cmVqMachine::computeBPOrderCycle(vq_switch_dimension_t dim, int n, cmVqSwitch **order, int depth) {
    if (depth == -1) {
        // The ring starts at the switch of BPs[0], so whichever partition holds slot 0 decides
        // where the order begins.
        cmVqBP *first = BPs ? BPs[0] : nullptr;
        order[0] = first ? first->getSwitch(dim) : nullptr;
        if (!order[0]) return 1;
        return computeBPOrderCycle(dim, n, order, 0);
    }
    if (depth < n - 1) {
        for (cmVqWire *w : order[depth]->outWires) {
            if (w->isToBP()) continue;
            cmVqSwitch *s = static_cast<cmVqSwitch *>(w->toEnd);
            // Skips switches already on the path. At depth 1 the range covers order[0] and
            // order[1], so the path cannot close before it has n members.
            if (SWinSWs(s, order, order + depth + 1)) continue;
            order[depth + 1] = s;
            if (computeBPOrderCycle(dim, n, order, depth + 1) == 0) return 0;
        }
        return 1;
    }
    // A ring of one needs no closing wire. For longer ones the last switch must have a direct wire
    // back to order[0]; otherwise the 1 returned here makes the level above try its next wire.
    if (n == 1) return 0;
    for (cmVqWire *w : order[n - 1]->outWires)
        if (!w->isToBP() && w->toEnd == order[0]) return 0;
    return 1;
}

// Turns the ring into the order in which split-cable partners sit side by side. It finds the ring,
// rotates it until its first two switches are partners, checks that the rest pair up around that
// point, and then interleaves the two halves. A nonzero result may leave order rotated, so the
// caller must fill it again.
int cmVqMachine::computeBPOrderXOrder(vq_switch_dimension_t dim, int n, cmVqSwitch **order) {
    int rc = computeBPOrderCycle(dim, n, order, -1);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dim,
                 rc);
        return rc;
    }
    if (n > 1) {
        // Looks for the first neighbours in the ring that are wired both ways, including the last
        // with the first. This pair is the fold from which the other pairs are counted.
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i)
            if (both_ways(order[i], order[(i + 1) % n])) found = i;
        if (found < 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - computeBPOrderXOrder() VQ split wires incorrectly configured.\n");
            return 1;
        }
        if (found > 0) {
            // The copy is needed because the rotation reads entries that the loop has already
            // overwritten. With found = 3 and n = 8 the new order[0] is the old order[3], and the
            // new order[5] is the old order[0].
            std::vector<cmVqSwitch *> rot(order, order + n);
            for (int i = 0; i < n; ++i) order[i] = rot[(i + found) % n];
        }
    }
    // Past the fold, partners lie at equal distance on both sides of the ring. For n = 8 the pairs
    // are 2 and 7, 3 and 6, 4 and 5; for n = 5 only 2 and 4 are tested, and 3 has no partner.
    for (int k = 2; k <= n / 2; ++k)
        if (!both_ways(order[k], order[n - k + 1])) {
            dprintfx(D_ALWAYS, "VQ: ERROR - computeBPOrderXOrder() VQ split wires incorrectly configured.\n");
            return 1;
        }
    if (n <= 2) return 0;
    std::vector<cmVqSwitch *> unfolded(n);
    // Lays the pairs down one after another. For n = 8 the ring places come out as 0, 1, 7, 2, 6,
    // 3, 5, 4.
    for (int j = 1; j <= n / 2; ++j) {
        unfolded[2 * j - 2] = order[(n - j + 1) % n];
        unfolded[2 * j - 1] = order[j];
    }
    // An odd ring has one switch without a partner, which goes last: for n = 5 the result is 0, 1,
    // 4, 2, 3.
    if (n % 2) unfolded[n - 1] = order[(n + 1) / 2];
    for (int i = 0; i < n; ++i) order[i] = unfolded[i];
    return 0;
}

// Renumbers the positions along dim so that order[p] gets coordinate p, and moves whole planes of
// partitions with it. BPs, each position and rmToCVloc change together, and only after the new
// arrangement has passed its check, so a failure leaves them as they were.
int cmVqMachine::applyBPOrder(cmVqSwitch **order, vq_switch_dimension_t dim) {
    const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
    const int n = X * Y * Z;
    // old[d][p] is the present coordinate of what will have coordinate p. It starts as the
    // identity, and only the row for dim is replaced.
    std::vector<int> old[3];
    for (int d = 0; d < 3; ++d) {
        old[d].resize(vq_side(sizeInBPs, d));
        for (int p = 0; p < vq_side(sizeInBPs, d); ++p) old[d][p] = p;
    }
    for (int p = 0; p < vq_side(sizeInBPs, dim); ++p) {
        if (!order[p] || !order[p]->bp) {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
            return 1;
        }
        old[dim][p] = along(order[p]->bp->position, dim);
    }
    std::vector<cmVqBP *> next(n, nullptr);
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                const int ox = old[0][x], oy = old[1][y], oz = old[2][z];
                // A coordinate outside the machine leaves its slot null, which the check below
                // reports.
                if (ox < 0 || ox >= X || oy < 0 || oy >= Y || oz < 0 || oz >= Z) continue;
                next[x + X * y + X * Y * z] = BPs[ox + X * oy + X * Y * oz];
            }
    // Every slot filled, each base partition once.
    std::vector<cmVqBP *> seen(next);
    // Sorting brings equal pointers together, so adjacent_find sees a partition that was placed
    // twice.
    std::sort(seen.begin(), seen.end());
    bool ok = std::find(next.begin(), next.end(), nullptr) == next.end() &&
              std::adjacent_find(seen.begin(), seen.end()) == seen.end();
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
        return 1;
    }
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                const int i = x + X * y + X * Y * z;
                cmVqBP *bp = next[i];
                bp->position.set(x, y, z);
                // location does not change here, only position. This entry leads from the slot
                // given by location to the new slot in BPs, so it must be rewritten whenever a
                // partition moves.
                rmToCVloc[bp->location.x() + X * bp->location.y() + X * Y * bp->location.z()] = i;
                BPs[i] = bp;
            }
    return 0;
}

// For X the unfolded order is preferred. If the split pairs do not match, the plain ring order is
// computed afresh and used instead.
int cmVqMachine::orderBPsRelativeToTopology(vq_switch_dimension_t dim) {
    const int n = vq_side(sizeInBPs, dim);
    std::vector<cmVqSwitch *> order(n, nullptr);
    int rc;
    if (dim == VQ_DIM_X) {
        rc = computeBPOrderXOrder(dim, n, order.data());
        if (rc != 0) rc = computeBPOrderCycle(dim, n, order.data(), -1);
    } else {
        rc = computeBPOrderCycle(dim, n, order.data(), -1);
    }
    if (rc == 0) {
        dprintfx(D_ALWAYS, "CV: VQ: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dim, n);
        for (int p = 0; p < n; ++p)
            dprintfx(D_ALWAYS, "CV: VQ: switch=%s bp=%s\n", order[p]->switchId.chars(),
                     order[p]->bp ? order[p]->bp->bpId.chars() : "");
        applyBPOrder(order.data(), dim);
    }
    return rc;
}

// Each pass starts from the BPs and positions the one before it left. A dimension in which no ring
// is found keeps its numbering, and the result is 0 all the same.
int cmVqMachine::orderBPsRelativeToTopology() {
    orderBPsRelativeToTopology(VQ_DIM_X);
    orderBPsRelativeToTopology(VQ_DIM_Y);
    orderBPsRelativeToTopology(VQ_DIM_Z);
    printBPOrders();
    return 0;
}

// The slot formula is the same in all three listings; only the nesting differs, so that the
// innermost loop walks along one line.
int cmVqMachine::printBPOrders() {
    const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
    auto name = [this](int i) { return BPs[i] ? BPs[i]->bpId.chars() : ""; };
    dprintfx(D_ALWAYS, "CV: VQ: %d BPs ordered along X-lines:\n", X * Y * Z);
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x)
                dprintfx(D_ALWAYS, "CV: VQ: BPs[%d]=%s\n", x + X * y + X * Y * z,
                         name(x + X * y + X * Y * z));
    dprintfx(D_ALWAYS, "CV: VQ: %d BPs ordered along Y-lines:\n", X * Y * Z);
    for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
            for (int y = 0; y < Y; ++y)
                dprintfx(D_ALWAYS, "CV: VQ: BPs[%d]=%s\n", x + X * y + X * Y * z,
                         name(x + X * y + X * Y * z));
    dprintfx(D_ALWAYS, "CV: VQ: %d BPs ordered along Z-lines:\n", X * Y * Z);
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x)
            for (int z = 0; z < Z; ++z)
                dprintfx(D_ALWAYS, "CV: VQ: BPs[%d]=%s\n", x + X * y + X * Y * z,
                         name(x + X * y + X * Y * z));
    return 0;
}

// Insertion step that keeps the line sorted by the wires' operator<. Inserting 4 into 2, 5, 7
// shifts 7 and 5 and puts 4 at index 1. A wire equal to earlier ones goes in front of them.
void cmVqMachine::insertWireToWireIndex(std::vector<cmVqWire *> &line, cmVqWire *wire) {
    line.push_back(wire);
    size_t i = line.size() - 1;
    while (i > 0 && !(*line[i - 1] < *wire)) {
        line[i] = line[i - 1];
        --i;
    }
    line[i] = wire;
}

// Must run after the base partitions are renumbered, because lines are chosen by position. The
// lists are not cleared here, so a second call would add every wire again.
void cmVqMachine::computeWireIndices() {
    if (!wireIndexToWire_X || !wireIndexToWire_Y || !wireIndexToWire_Z) return;
    const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
    auto line_of = [&](int dim, const cmVqBP *bp) -> std::vector<cmVqWire *> * {
        const int x = bp->position.x(), y = bp->position.y(), z = bp->position.z();
        // A line is named by the two coordinates that stay fixed along it, so an X line is found
        // by y and z.
        if (dim == VQ_DIM_X) return &wireIndexToWire_X[y][z];
        if (dim == VQ_DIM_Y) return &wireIndexToWire_Y[x][z];
        if (dim == VQ_DIM_Z) return &wireIndexToWire_Z[x][y];
        return nullptr;
    };
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
            for (int z = 0; z < Z; ++z) {
                cmVqBP *bp = BPs[x + X * y + X * Y * z];
                if (!bp) continue;
                // A wire is filed where it starts, under a switch's out-wires or a partition's
                // outgoing wires. Adding the incoming lists too would enter it twice.
                for (cmVqSwitch *s : bp->switches)
                    if (std::vector<cmVqWire *> *line = line_of(s->dimension, bp))
                        for (cmVqWire *w : s->outWires) insertWireToWireIndex(*line, w);
                for (cmVqWire *w : bp->wiresFromBP)
                    if (std::vector<cmVqWire *> *line = line_of(w->vqDimension(), bp))
                        insertWireToWireIndex(*line, w);
            }
    // Numbers are given only when every line is complete, since an insertion shifts the wires
    // behind it. They restart at 0 on each line, so one index can be applied to all parallel
    // lines.
    auto number = [](std::vector<cmVqWire *> &line) {
        for (size_t i = 0; i < line.size(); ++i) line[i]->lineIndex = (int)i;
    };
    for (int y = 0; y < Y; ++y)
        for (int z = 0; z < Z; ++z) number(wireIndexToWire_X[y][z]);
    for (int x = 0; x < X; ++x)
        for (int z = 0; z < Z; ++z) number(wireIndexToWire_Y[x][z]);
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) number(wireIndexToWire_Z[x][y]);
    if (dprintf_flag_is_set(D_FULLDEBUG) && dprintf_flag_is_set(D_VELQUON)) {
        auto print = [](std::vector<cmVqWire *> **index, int outer, int inner, const char *letter) {
            for (int a = 0; a < outer; ++a)
                for (int b = 0; b < inner; ++b)
                    for (size_t i = 0; i < index[a][b].size(); ++i)
                        dprintfx(D_ALWAYS, "VQ: wireIndexToWire_%s[%d][%d][%d]=%s\n", letter, a, b, (int)i,
                                 index[a][b][i]->wireId.chars());
        };
        print(wireIndexToWire_X, Y, Z, "X");
        print(wireIndexToWire_Y, X, Z, "Y");
        print(wireIndexToWire_Z, X, Y, "Z");
    }
}
