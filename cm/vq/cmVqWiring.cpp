// The wirings of the scheduling model (see cmVq.h): for every connection
// type, dimension and number of member positions, the list of ways to cable
// those positions along one dimension, found by a breadth-first search over
// the cables of the dimension's first line; the extra X wirings that fully
// connected X loops allow; and the test of one wiring per dimension against
// a step's needs.
#include <deque>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ClassRules.h"
#include "cvapi/model/SchedulingReasons.h"
#include "cvapi/model/VirtualSpaces.h"

// ---- bit vectors -----------------------------------------------------------------

VqBits int_to_bit_vector(int value, int n) {
    // Bit 0 of value becomes element 0: value 6 with n = 4 gives false, true, true, false.
    // Elements from 31 up stay false, which keeps the shift inside an int, and a negative n gives
    // an empty vector.
    VqBits out(n > 0 ? n : 0, false);
    for (int i = 0; i < n && i < 31; ++i) out[i] = (value >> i) & 1;
    return out;
}

int popcount(const VqBits &mask) {
    int n = 0;
    for (bool b : mask) n += b;
    return n;
}

// True for one unbroken run that does not cross the end. Written with element 0 first, 0110 passes
// and 1001 fails. Empty and full masks pass, and settling them first ensures that the scan for the
// first member finds one.
bool is_contiguous(const VqBits &mask) {
    const int n = (int)mask.size(), k = popcount(mask);
    if (k == 0 || k == n) return true;
    int first = 0;
    while (!mask[first]) ++first;
    if (first + k > n) return false;
    for (int i = first; i < first + k; ++i)
        if (!mask[i]) return false;
    return true;
}

// True for a run that crosses from the last position to the first, such as 1001. A plain run such
// as 0110 fails, and so does a full mask, but an empty mask passes, so callers that need members
// must test for them.
bool is_contiguous_wrap(const VqBits &mask) {
    const int n = (int)mask.size(), k = popcount(mask);
    if (k == 0) return true;
    if (k == n) return false;
    // Finds where the highest run begins. For 1001 that is s = 3, and 3 + 2 members goes past n =
    // 4, so the run has to continue at position 0. For 0110 it is s = 1, which ends inside the
    // line.
    int s = n - 1;
    while (s >= 0 && !mask[s]) --s;
    while (s >= 0 && mask[s]) --s;
    ++s;  // the start of the highest run
    if (s + k <= n) return false;
    for (int i = 0; i < k; ++i)
        if (!mask[(s + i) % n]) return false;
    return true;
}

// Gives the position from which the cable search starts. A wrapped mesh starts where its run
// starts, not at the lowest position: 1001 gives 3 for MESH but 0 for TORUS. The popcount test is
// needed because an empty mask counts as wrapped.
int getFirstBPinMask(vq_connection_t conn, const VqBits &mask) {
    const int n = (int)mask.size();
    if (conn == VQ_MESH && is_contiguous_wrap(mask) && popcount(mask) > 0) {
        int clear = n - 1;
        while (clear >= 0 && mask[clear]) --clear;
        return (clear + 1) % n;
    }
    for (int i = 0; i < n; ++i)
        if (mask[i]) return i;
    return 0;
}

namespace {

// Element 0 is written first, so the text reads by position, the reverse of the usual way to write
// a binary number.
std::string bits_text(const VqBits &bits) {
    std::string s;
    for (bool b : bits) s += b ? '1' : '0';
    return s;
}

const char *conn_text(vq_connection_t c) { return enum_to_string(c); }
const char *dim_text(vq_switch_dimension_t d) { return enum_to_string(d); }

int along(const cmVqBP *bp, vq_switch_dimension_t dim) {
    return dim == VQ_DIM_X ? bp->position.x() : dim == VQ_DIM_Y ? bp->position.y() : bp->position.z();
}

// A null partition or a position beyond the mask counts as no member, so callers can pass the
// partition of any switch.
bool member(const VqBits &mask, const cmVqBP *bp, vq_switch_dimension_t dim) {
    if (!bp) return false;
    const int p = along(bp, dim);
    return p >= 0 && p < (int)mask.size() && mask[p];
}

// Null for a wire that ends at a base partition, which guards the cast from the common end type.
cmVqSwitch *to_switch(const cmVqWire *w) {
    return w && w->toEnd && !w->isToBP() ? static_cast<cmVqSwitch *>(w->toEnd) : nullptr;
}

cmVqSwitch *from_switch(const cmVqWire *w) {
    return w && w->fromEnd && !w->isFromBP() ? static_cast<cmVqSwitch *>(w->fromEnd) : nullptr;
}

std::vector<int> positions_of(const VqBits &mask) {
    std::vector<int> out;
    for (int i = 0; i < (int)mask.size(); ++i)
        if (mask[i]) out.push_back(i);
    return out;
}

// A path of the breadth-first search: its last cable and the path it
// extends (an index into the search's node store, -1 for the empty path).
struct PathNode {
    cmVqWire *wire;
    int parent;
};

// Parents lead from the last cable back to the first, so the list is reversed at the end. An index
// of -1 gives the empty path.
std::vector<cmVqWire *> path_of(const std::vector<PathNode> &nodes, int at) {
    std::vector<cmVqWire *> path;
    for (int i = at; i >= 0; i = nodes[i].parent) path.push_back(nodes[i].wire);
    return std::vector<cmVqWire *>(path.rbegin(), path.rend());
}

// Lets the search refuse a cable already on this path. A switch may be passed more than once, but
// with each cable used once no path can grow without end.
bool path_holds(const std::vector<PathNode> &nodes, int at, const cmVqWire *w) {
    for (int i = at; i >= 0; i = nodes[i].parent)
        if (nodes[i].wire == w) return true;
    return false;
}

}  // namespace

// ---- the wiring record -----------------------------------------------------------

void cmVqWiring::setWires(std::vector<cmVqWire *> &wires, std::vector<cmVqBP *> bps) {
    // Names and indices are rebuilt on each call, but bits already set in wire_mask stay set, so
    // the mask has to be clear beforehand. The wires need their lineIndex by then.
    bpNames = "";
    wireNames = "";
    wireIndices.clear();
    for (cmVqBP *bp : bps) bpNames += bp->bpId + " ";
    for (cmVqWire *w : wires) {
        if (w->lineIndex >= (int)wire_mask.size()) wire_mask.resize(w->lineIndex + 1, false);
        if (w->lineIndex >= 0) wire_mask[w->lineIndex] = true;
        // Keeps the order in which the wires were given, which the mask cannot show. A negative
        // index is stored here though it has no bit in the mask.
        wireIndices.push_back(w->lineIndex);
        wireNames += w->wireId + " ";
    }
}

int cmVqWiring::memberCount() const { return popcount(bp_mask); }

string cmVqWiring::toString(bool withNames) const {
    std::string s = "bp_mask: " + bits_text(bp_mask) + " wire_mask: " + bits_text(wire_mask);
    for (int i : wireIndices) s += " " + std::to_string(i);
    if (withNames) {
        s += " : " + std::to_string(memberCount()) + " BPs " + bpNames.chars() + ": " +
             std::to_string(wireIndices.size()) + " wires " + wireNames.chars();
    }
    return string(s.c_str());
}

// ---- the search ------------------------------------------------------------------

bool findWiring_ContainsWire(const std::vector<cmVqWire *> &wires, const cmVqWire *wire) {
    for (const cmVqWire *w : wires)
        if (w == wire) return true;
    return false;
}

// Accepts a path that starts at F's switch, reaches every member of the mask and, for a torus,
// ends where it began. bps receives the members in the order first reached. After a refusal it may
// hold a partial list, so it has meaning only when the result is true.
bool findWiring_CheckSolution(const std::vector<cmVqWire *> &path, const VqBits &mask, cmVqBP *F,
                              vq_switch_dimension_t dim, vq_connection_t conn, std::vector<cmVqBP *> &bps) {
    bps.clear();
    if (path.empty() || !F) return false;
    cmVqSwitch *start = F->getSwitch(dim);
    if (from_switch(path.front()) != start) return false;
    if (conn == VQ_TORUS && to_switch(path.back()) != start) return false;
    VqBits seen(mask.size(), false);
    auto visit = [&](cmVqSwitch *s) {
        cmVqBP *bp = s ? s->bp : nullptr;
        // Switches of partitions outside the mask may be passed through; they are neither recorded
        // nor held against the path.
        if (!member(mask, bp, dim)) return;
        const int p = along(bp, dim);
        // A switch reached again, such as the start of a torus at its end, is listed once.
        if (seen[p]) return;
        seen[p] = true;
        bps.push_back(bp);
    };
    visit(from_switch(path.front()));
    for (cmVqWire *w : path) visit(to_switch(w));
    // Only members were marked, so equality means that none is missing.
    return seen == mask;
}

// Turns a path of switch cables into the full list of wires by adding the partitions' own wires
// around each cable. A torus A, B, C gives A's to-switch wire, cable A-B, B's from-switch wire,
// then B's to-switch wire, and so on: nine wires, three per member. The derived X wirings depend
// on this order.
void findWiring_PostProcess(const std::vector<cmVqWire *> &path, std::vector<cmVqWire *> &wires,
                            vq_switch_dimension_t dim, vq_connection_t conn, const VqBits &mask, cmVqBP *F) {
    auto add = [&wires](cmVqWire *w) {
        // Skips a wire that is absent or already listed, so a member passed twice adds its own
        // wires once.
        if (w && !findWiring_ContainsWire(wires, w)) wires.push_back(w);
    };
    if (path.empty()) {
        // A single member has no switch cable. As a torus it still takes its own two wires; as a
        // mesh it needs none.
        if (conn == VQ_TORUS && F) {
            add(F->toSwitchWire(dim));
            add(F->fromSwitchWire(dim));
        }
        return;
    }
    for (cmVqWire *w : path) {
        cmVqSwitch *from = from_switch(w), *to = to_switch(w);
        if (from && member(mask, from->bp, dim)) add(from->bp->toSwitchWire(dim));
        wires.push_back(w);
        if (to && member(mask, to->bp, dim)) add(to->bp->fromSwitchWire(dim));
    }
}

// Searches on the line where the other two coordinates are 0. Returns 0 and appends to wires, or
// returns 1 and leaves wires as it was; bps is replaced in either case.
int cmVqMachine::findWiring(vq_switch_dimension_t dim, vq_connection_t conn, VqBits &mask,
                            std::vector<cmVqWire *> &wires, std::vector<cmVqBP *> &bps) {
    bps.clear();
    const int X = sizeInBPs.x(), Y = sizeInBPs.y();
    const int f = getFirstBPinMask(conn, mask);
    // Slot of position f on that line. With X = 4 and Y = 2, position 1 is slot 1 along X, slot 4
    // along Y and slot 8 along Z.
    const int index = dim == VQ_DIM_X ? f : dim == VQ_DIM_Y ? f * X : f * X * Y;
    cmVqBP *F = BPs && index < bpCount() ? BPs[index] : nullptr;
    const std::string text = bits_text(mask);
    dprintfx(D_VELQUON, "VQ: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             dim_text(dim), conn_text(conn), text.c_str(), F ? F->bpId.chars() : "NULL", f);
    if (!F) {
        dprintfx(D_ALWAYS, "VQ: findWiring() - no solution for \"%s\"\n", text.c_str());
        return 1;
    }
    std::vector<cmVqWire *> path;
    // With fewer than two members there is nothing to connect, so path stays empty and the search
    // is skipped.
    if (popcount(mask) < 2) {
        bps.push_back(F);
    } else {
        // Breadth first: the first path that reaches every member uses the
        // fewest cables. Paths are kept as a tree of their last cables; at
        // most maxQueuedPaths of them are ever queued for one mask.
        std::vector<PathNode> nodes;
        // Holds indices into nodes, not pointers, because nodes may move its storage as it grows.
        std::deque<int> queue;
        int current = -1;
        cmVqSwitch *at = F->getSwitch(dim);
        bool found = false;
        while (at) {
            // The empty path is tested first and refused, which leads on to the cables leaving the
            // start switch.
            path = path_of(nodes, current);
            if (findWiring_CheckSolution(path, mask, F, dim, conn, bps)) {
                found = true;
                break;
            }
            for (cmVqWire *w : at->outWires) {
                if (w->isToBP() || path_holds(nodes, current, w)) continue;
                if (nodes.size() >= maxQueuedPaths) {
                    dprintfx(D_ALWAYS, "VQ: findWiring() - more than %zu paths queued for \"%s\"\n",
                             maxQueuedPaths, text.c_str());
                    // Reaching the limit gives up the whole search, including queued paths not
                    // tested yet: the empty queue ends the outer loop and the mask is reported as
                    // having no solution.
                    queue.clear();
                    break;
                }
                nodes.push_back({w, current});
                queue.push_back((int)nodes.size() - 1);
            }
            if (queue.empty()) break;
            // Taking the oldest entry first means that all paths of one length are tested before
            // any longer one.
            current = queue.front();
            queue.pop_front();
            at = to_switch(nodes[current].wire);
        }
        if (!found) {
            bps.clear();
            dprintfx(D_ALWAYS, "VQ: findWiring() - no solution for \"%s\"\n", text.c_str());
            return 1;
        }
    }
    // wires may already hold entries from the caller, so the trace below starts at the first new
    // one.
    const size_t first = wires.size();
    findWiring_PostProcess(path, wires, dim, conn, mask, F);
    if (dprintf_flag_is_set(D_SANDBOX))
        for (size_t i = first; i < wires.size(); ++i) {
            cmVqWire *w = wires[i];
            dprintfx(D_SANDBOX, "VQ:     wire[%d]: %s from=%s:%s to=%s:%s\n", (int)(i - first),
                     w->wireId.chars(), w->fromComponentId.chars(), enum_to_string((vq_port_t)w->fromPort),
                     w->toComponentId.chars(), enum_to_string((vq_port_t)w->toPort));
        }
    return 0;
}

// ---- the tables ------------------------------------------------------------------

void cmVqMachine::addNewWiring(vq_switch_dimension_t dim, vq_connection_t conn, cmVqWiring &w) {
    const int k = w.memberCount();
    if (k < 1 || k > vq_side(sizeInBPs, dim) || !sizeToWirings[conn][dim]) return;
    std::vector<cmVqWiring *> &list = sizeToWirings[conn][dim][k - 1];
    for (cmVqWiring *&entry : list)
        if (entry->bp_mask == w.bp_mask) {
            if (popcount(w.wire_mask) < popcount(entry->wire_mask)) {
                delete entry;
                entry = new cmVqWiring(w);
            }
            return;
        }
    list.push_back(new cmVqWiring(w));
}

namespace {

// The wires of a loop by their indices taken around it, [from, to] inclusive.
void loop_range(const std::vector<cmVqWire *> &loop, int from, int to, std::vector<cmVqWire *> &out) {
    const int n = (int)loop.size();
    for (int i = from; i <= to; ++i) out.push_back(loop[((i % n) + n) % n]);
}

}  // namespace

// One derived pair of wirings (MESH, then TORUS through the switches of the
// members left out) offered to the X tables.
static void add_derived(cmVqMachine &m, const std::vector<cmVqBP *> &members, std::vector<cmVqWire *> &mesh,
                        const std::vector<cmVqWire *> &loop, std::initializer_list<int> closing) {
    const int lineLength = (int)m.wireIndexToWire_X[0][0].size();
    cmVqWiring w;
    w.bp_mask.assign(m.sizeInBPs.x(), false);
    for (cmVqBP *bp : members) w.bp_mask[bp->position.x()] = true;
    w.wire_mask.assign(lineLength, false);
    // Copied before setWires fills w, so that t starts with the same members but a clear
    // wire_mask.
    cmVqWiring t = w;
    w.setWires(mesh, members);
    dprintfx(D_SANDBOX, "VQ: sizeToWirings MESH X bps=%d %s\n", (int)members.size(),
             w.toString(true).chars());
    m.addNewWiring(VQ_DIM_X, VQ_MESH, w);
    std::vector<cmVqWire *> torus = mesh;
    for (int c : closing) loop_range(loop, c, c, torus);
    t.setWires(torus, members);
    dprintfx(D_SANDBOX, "VQ: sizeToWirings TORUS X bps=%d %s\n", (int)members.size(),
             t.toString(true).chars());
    m.addNewWiring(VQ_DIM_X, VQ_TORUS, t);
}

// Leaves out one partition of the loop at a time but keeps its switch in use for the torus. In
// loopWires, 3i is the to-switch wire of member i, 3i + 1 its cable to the next member and 3i + 2
// that one's from-switch wire. Any input without exactly three wires per member is refused, since
// the index arithmetic relies on this layout.
void cmVqMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmVqWire *> loopWires,
                                                                  std::vector<cmVqBP *> loopBPs) {
    const int n = (int)loopBPs.size();
    if (n < 2 || (int)loopWires.size() != 3 * n) return;
    // Starts at 1 because loopBPs[0] is the lowest position of a contiguous run. Without it the
    // run is still contiguous, and the X tables list that mask already.
    for (int i = 1; i <= n - 1; ++i) {
        std::vector<cmVqBP *> members;
        for (int j = 1; j <= n - 1; ++j) members.push_back(loopBPs[(i + j) % n]);
        std::vector<cmVqWire *> mesh;
        // Runs from member i + 1 round to member i - 1. With n = 4 and i = 1 the mesh takes wires
        // 6 to 11 and the torus adds 0, 1, 4 and 5. Only 2 and 3, the left-out partition's own
        // wires, remain unused.
        loop_range(loopWires, 3 * (i + 1), 3 * i - 4 + 3 * n, mesh);
        add_derived(*this, members, mesh, loopWires, {3 * i - 3, 3 * i - 2, 3 * i + 1, 3 * i + 2});
    }
}

// Leaves out two partitions, i and j, whose indices add up to n + 1. For n = 8 the pairs are 2 and
// 7, then 3 and 6. The loop stops once no member would lie between them.
void cmVqMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmVqWire *> loopWires,
                                                                   std::vector<cmVqBP *> loopBPs) {
    const int n = (int)loopBPs.size();
    if (n < 2 || (int)loopWires.size() != 3 * n) return;
    for (int i = 2, j = n - 1; j - i >= 2; ++i, --j) {
        std::vector<cmVqBP *> members;
        for (int b = i + 1; b <= j - 1; ++b) members.push_back(loopBPs[b]);
        for (int b = j + 1; b <= n - 1; ++b) members.push_back(loopBPs[b]);
        for (int b = 0; b <= i - 1; ++b) members.push_back(loopBPs[b]);
        std::vector<cmVqWire *> mesh;
        // The mesh starts after i and passes through the switch of j, skipping only wires 3j - 1
        // and 3j, which belong to partition j. For n = 5 with i = 2 and j = 4 it takes 9 to 10, 13
        // to 14 and 0 to 2; the closing wires 3, 4, 7 and 8 then go through the switch of i.
        loop_range(loopWires, 3 * i + 3, 3 * j - 2, mesh);
        loop_range(loopWires, 3 * j + 1, 3 * n - 1, mesh);
        loop_range(loopWires, 0, 3 * i - 4, mesh);
        add_derived(*this, members, mesh, loopWires, {3 * i - 3, 3 * i - 2, 3 * i + 1, 3 * i + 2});
    }
}

// First lists the member masks for each dimension and connection type, then finds the wires for
// every entry. The wire lines must be sorted and numbered before, since entries record line
// indices. Returns without doing anything if a table is not allocated.
void cmVqMachine::computeSizeToWirings() {
    if (!BPs || !wireIndexToWire_X || !wireIndexToWire_Y || !wireIndexToWire_Z) return;
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 3; ++d)
            if (!sizeToWirings[c][d]) return;
    const vq_switch_dimension_t dims[3] = {VQ_DIM_X, VQ_DIM_Y, VQ_DIM_Z};
    for (vq_switch_dimension_t d : dims) {
        const int n = vq_side(sizeInBPs, d);
        // Each value of v is one mask, so a side of 4 gives 1 to 15. Longer sides stop at 2047, so
        // positions from 11 up are not members of any mask listed here.
        const int m = n <= 10 ? 1 << n : 2048;
        const size_t lineLength = d == VQ_DIM_X   ? wireIndexToWire_X[0][0].size()
                                  : d == VQ_DIM_Y ? wireIndexToWire_Y[0][0].size()
                                                  : wireIndexToWire_Z[0][0].size();
        for (int v = 1; v < m; ++v) {
            cmVqWiring w;
            w.bp_mask = int_to_bit_vector(v, n);
            w.wire_mask.assign(lineLength, false);
            const int k = popcount(w.bp_mask);
            if (k < 1 || k > n) continue;
            const bool contiguous = is_contiguous(w.bp_mask);
            // X takes contiguous masks only; others can join later from the derived loops. In Y
            // and Z a mesh may also wrap round the end, and a torus may have any set of members.
            if (d == VQ_DIM_X) {
                if (!contiguous) continue;
                // Each table gets its own object, because the mesh and the torus of one mask are
                // filled with different wires.
                sizeToWirings[VQ_MESH][d][k - 1].push_back(new cmVqWiring(w));
                sizeToWirings[VQ_TORUS][d][k - 1].push_back(new cmVqWiring(w));
            } else {
                if (contiguous || is_contiguous_wrap(w.bp_mask))
                    sizeToWirings[VQ_MESH][d][k - 1].push_back(new cmVqWiring(w));
                sizeToWirings[VQ_TORUS][d][k - 1].push_back(new cmVqWiring(w));
            }
        }
    }
    // MESH comes before TORUS and sizes go upwards, so when a torus loop offers a derived wiring,
    // the entries for fewer members already have their wires and addNewWiring can compare real
    // counts.
    const vq_connection_t conns[2] = {VQ_MESH, VQ_TORUS};
    for (vq_connection_t c : conns)
        for (vq_switch_dimension_t d : dims)
            for (int k = 1; k <= vq_side(sizeInBPs, d); ++k) {
                std::vector<cmVqWiring *> &list = sizeToWirings[c][d][k - 1];
                // Derived wirings go to shorter lists only: this list stays put.
                for (size_t p = 0; p < list.size(); ++p) {
                    cmVqWiring *w = list[p];
                    std::vector<cmVqWire *> wires;
                    std::vector<cmVqBP *> bps;
                    findWiring(d, c, w->bp_mask, wires, bps);
                    w->setWires(wires, bps);
                    if (d != VQ_DIM_X) {
                        dprintfx(D_NEGOTIATE, "VQ: sizeToWirings[%s][%s][%d][%d] = %s\n", conn_text(c),
                                 dim_text(d), k - 1, (int)p, w->toString(true).chars());
                    } else if (c == VQ_TORUS && !wires.empty() && (int)wires.size() == 3 * k) {
                        dprintfx(D_SANDBOX, "VQ: Fully connected TORUS loop in X: %d BPs\n", k);
                        if (k > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
                        // With four members no pair can be left out: i = 2 and j = 3 have nothing
                        // between them. Five is the least that works.
                        if (k > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
                    }
                }
            }
    // X is printed only now because derived wirings may be added or replaced until the last loop
    // is done. Y and Z entries were traced as they were filled.
    printWiring(VQ_DIM_X, VQ_MESH);
    printWiring(VQ_DIM_X, VQ_TORUS);
}

void cmVqMachine::printWiring(vq_switch_dimension_t dim, vq_connection_t conn) {
    dprintfx(D_NEGOTIATE, "VQ: printWiring: dim=%s conn=%s\n", dim_text(dim), conn_text(conn));
    for (int k = 1; k <= vq_side(sizeInBPs, dim); ++k) printWiring(dim, conn, k);
}

void cmVqMachine::printWiring(vq_switch_dimension_t dim, vq_connection_t conn, int k) {
    // Sizes outside 1 to the side of the machine have no list, and a table that is not allocated
    // prints nothing.
    if (!sizeToWirings[conn][dim] || k < 1 || k > vq_side(sizeInBPs, dim)) return;
    const std::vector<cmVqWiring *> &list = sizeToWirings[conn][dim][k - 1];
    for (size_t p = 0; p < list.size(); ++p)
        dprintfx(D_NEGOTIATE, "VQ: sizeToWirings[%s][%s][%d][%d] = %s\n", conn_text(conn), dim_text(dim),
                 k - 1, (int)p, list[p]->toString(true).chars());
}

// ---- the test of a triple --------------------------------------------------------

void cmVqMachine::wireOrderWithExtraSplitWires(cmVqWiring &wx, std::vector<int> &xs, std::vector<int> *out) {
    if (!out) return;
    *out = wx.wireIndices;
    if (xs.size() < 2) return;
    auto first_to = [](cmVqSwitch *a, cmVqSwitch *b) -> cmVqWire * {
        if (!a || !b) return nullptr;
        for (cmVqWire *w : a->outWires)
            if (to_switch(w) == b) return w;
        return nullptr;
    };
    for (size_t a = 0; a < xs.size(); ++a)
        for (size_t b = a + 1; b < xs.size(); ++b) {
            if (xs[a] < 0 || xs[b] < 0 || xs[a] >= sizeInBPs.x() || xs[b] >= sizeInBPs.x()) continue;
            // An X position is also the slot on the line where y and z are 0. The indices found
            // there are applied to every X line by the caller.
            cmVqBP *ba = BPs[xs[a]], *bb = BPs[xs[b]];
            cmVqSwitch *sa = ba ? ba->getSwitch(VQ_DIM_X) : nullptr,
                       *sb = bb ? bb->getSwitch(VQ_DIM_X) : nullptr;
            cmVqWire *u = first_to(sa, sb), *v = first_to(sb, sa);
            // Both directions must exist; a cable that runs one way only is an ordinary ring cable
            // and adds nothing.
            if (!u || !v) continue;
            for (cmVqWire *w : {u, v}) {
                const bool used = w->lineIndex >= 0 && w->lineIndex < (int)wx.wire_mask.size() &&
                                  wx.wire_mask[w->lineIndex];
                if (used) continue;
                dprintfx(D_RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n", w->lineIndex);
                out->push_back(w->lineIndex);
            }
        }
}

// Tests every partition at the crossings of the three masks, then the wires on every line through
// them. Returns 0 if all can be used and 1 at the first that cannot, so a partition's refusal
// records a reason for that one only. With 2, 1 and 2 members there are 4 partitions to test.
int cmVqMachine::check_solution(cmVqWiring &wx, cmVqWiring &wy, cmVqWiring &wz, cmStep *step, int mode,
                                bool extraSplitWires) {
    const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
    std::vector<int> xs = positions_of(wx.bp_mask), ys = positions_of(wy.bp_mask),
                     zs = positions_of(wz.bp_mask);
    const bool bound = step && step->_reservation_id.length() > 0;
    const int w0 = virtual_spaces().rangeFirst;
    dprintfx(D_FULLDEBUG, "VQ: check_solution wiringX = %s\n", wx.toString(false).chars());
    dprintfx(D_FULLDEBUG, "VQ: check_solution wiringY = %s\n", wy.toString(false).chars());
    dprintfx(D_FULLDEBUG, "VQ: check_solution wiringZ = %s\n", wz.toString(false).chars());
    if (!BPs) return 1;
    CvClass cls(step ? step->stepVars()->_step_class : string(""));
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                // Masks are sized by the caller, so a position outside the machine refuses the
                // triple before BPs is read.
                if (x >= X || y >= Y || z >= Z) return 1;
                cmVqBP *B = BPs[x + X * y + X * Y * z];
                if (!B) return 1;
                const char *name = B->bpId.chars();
                if (B->onDrainList) {
                    dprintfx(D_FULLDEBUG,
                             "VQ: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it.\n", x, y,
                             z, name);
                    vqAddReason("BP \"%s\" is on drain list.\n", name);
                    return 1;
                }
                // A class that is not found is refused in the same way as one that may not use
                // this partition.
                if (!cls.found() || !cls.canUseVqClass(B->bpId)) {
                    string r = vqAddReason("BP \"%s\" cannot be used by job class.\n", name);
                    dprintfx(D_FULLDEBUG, "VQ: test_schedule_with_requirements() - %s", r.chars());
                    return 1;
                }
                if (B->state != VQ_BP_UP) {
                    const char *st = enum_to_string((vq_bp_state_t)B->state);
                    dprintfx(D_FULLDEBUG,
                             "VQ: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y, z,
                             name, st);
                    vqAddReason("BP \"%s\" is not UP (state=\"%s\").\n", name, st);
                    return 1;
                }
                if (!B->reservedExclusive.testVirtual(1, 1) || !B->reservedShared.testVirtual(1, 1)) {
                    dprintfx(
                        D_FULLDEBUG,
                        "VQ: check_solution BP(%d, %d, %d)=\"%s\" is set aside for advance reservation\n", x,
                        y, z, name);
                    vqAddReason("BP \"%s\" is set aside for advance reservation.\n", name);
                    return 1;
                }
                // A step with a reservation id may use only partitions included in a reservation,
                // unless mode is 1, which skips this test.
                if (bound && !B->reservationIncluded && mode != 1) {
                    dprintfx(
                        D_FULLDEBUG,
                        "VQ: check_solution BP(%d, %d, %d)=\"%s\" is not included in advance reservation\n",
                        x, y, z, name);
                    vqAddReason("BP \"%s\" is not included in advance reservation.\n", name);
                    return 1;
                }
                if (step && !step->vqRequirementsSatisfied(B)) {
                    dprintfx(D_FULLDEBUG,
                             "VQ: check_solution BP(%d, %d, %d)=\"%s\" fails vq_requirements check.\n", x, y,
                             z, name);
                    vqAddReason("BP \"%s\" fails vq_requirements check.\n", name);
                    return 1;
                }
                // Both amounts are tested in the same way, exclusive use first; anything above
                // zero rules the partition out.
                struct {
                    ResourceAmount<int> *amount;
                    const char *what;
                } uses[] = {{&B->exclusiveUse, "exclusiveVirt"}, {&B->stepsRunning, "stepsRunningVirt"}};
                for (auto &u : uses) {
                    const int virt = u.amount->getVirtual();
                    if (virt <= 0) continue;
                    dprintfx(D_FULLDEBUG,
                             "VQ: check_solution BP(%d, %d, %d)=\"%s\" has %s=%d so can not use it\n", x, y,
                             z, name, u.what, virt);
                    // The refusal is the same either way and only the reason differs. If
                    // getVirtual() gives 1 but the first virtual range gives 0, the message is
                    // top-dog; if both give 1, it is busy.
                    if (u.amount->getVirtual(w0) < 1)
                        vqAddReason("BP \"%s\" is set aside for top-dog.\n", name);
                    else
                        vqAddReason("BP \"%s\" is busy.\n", name);
                    return 1;
                }
                dprintfx(D_FULLDEBUG, "VQ: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z,
                         name);
            }
    std::vector<int> xIndices;
    if (extraSplitWires)
        wireOrderWithExtraSplitWires(wx, xs, &xIndices);
    else
        xIndices = wx.wireIndices;
    auto check_line = [&](const std::vector<cmVqWire *> &line, const std::vector<int> &indices) {
        for (int i : indices) {
            // Indices that do not exist on this line are skipped, including the negative ones
            // setWires may have stored.
            if (i < 0 || i >= (int)line.size()) continue;
            if (line[i]->check_solution(step, mode) != 0) return false;
        }
        return true;
    };
    // One wiring is checked on all parallel lines. With x members 0 and 1 and y member 0, the Z
    // indices are tested on lines [0][0] and [1][0]. This relies on an index standing for the
    // matching wire on each line.
    for (int x : xs)
        for (int y : ys)
            if (!check_line(wireIndexToWire_Z[x][y], wz.wireIndices)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (!check_line(wireIndexToWire_Y[x][z], wy.wireIndices)) return 1;
    // X uses xIndices, which may include the extra split wires, so these have to pass the wire
    // test too.
    for (int y : ys)
        for (int z : zs)
            if (!check_line(wireIndexToWire_X[y][z], xIndices)) return 1;
    return 0;
}
