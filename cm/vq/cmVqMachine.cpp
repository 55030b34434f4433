// The machine model as a whole (see cmVq.h): construction, its tables, and
// building, refreshing and wiping it from a control-system snapshot.
#include <cstdlib>

#include "cm/resv/cmReservation.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

namespace {

// Sides of a machine the model accepts, and the most base partitions.
const int kMaxSide = 256;
// The product is capped apart from the sides: 256x256x1 gives exactly 65536 and passes, while
// 256x256x2 has legal sides and is still refused.
const int64_t kMaxBPs = 65536;

// Reads an attribute made of three ints, so v must have room for all three. The raw return code
// goes back through rc because the callers print it when the result is false.
bool read_three(rm_VQ *h, int code, int v[3], int &rc) {
    rc = rm_get_data_p(h, code, v);
    return rc == 0;
}

}  // namespace

cmVqMachine::cmVqMachine() {}

// Goes through wipeResources() so that the references held on charged partitions are dropped as
// well as the memory freed.
cmVqMachine::~cmVqMachine() { wipeResources(); }

// Turns a location into a table index with x running fastest. In a machine of 4x3x2, location
// (1,2,1) gives 1 + 4 * (2 + 3 * 1) = 21. The result is null before the tables exist, for a
// coordinate outside the machine, and for a slot nothing has filled, so callers have to test it.
cmVqBP *cmVqMachine::bpAt(int x, int y, int z) const {
    const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
    if (!BPs || !rmToCVloc || x < 0 || y < 0 || z < 0 || x >= X || y >= Y || z >= Z) return nullptr;
    return BPs[rmToCVloc[x + X * (y + Y * z)]];
}

// Sizes every table from sizeInBPs, which must therefore be set first. Tables left from an earlier
// build are refused with 1 rather than overwritten, since overwriting the pointers would leak
// them. Modes other than VQ_SETUP_SCHEDULING get just the first two tables.
int cmVqMachine::allocDataStructures(int mode) {
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::allocDataStructures() of VQ machine start\n");
    if (BPs || rmToCVloc || sizeToShapes) {
        dprintfx(
            D_ALWAYS,
            "VQ: ERROR - BPs or rmToCVloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    const int n = bpCount();
    // The trailing () zeroes the slots. initResources() relies on that: a non-null slot there
    // means the location is already taken.
    BPs = new cmVqBP *[n]();
    rmToCVloc = new int[n];
    // The map starts as the identity. While it is so, a slot number in BPs can be turned straight
    // back into coordinates, which initResources() does when it reports a missing location.
    for (int i = 0; i < n; ++i) rmToCVloc[i] = i;
    if (mode == VQ_SETUP_SCHEDULING) {
        // One entry more than there are base partitions, so a shape's size can be the index
        // itself, from 0 up to and including n.
        sizeToShapes = new std::vector<VqShape>[n + 1];
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 3; ++d)
                sizeToWirings[c][d] = new std::vector<cmVqWiring *>[vq_side(sizeInBPs, d)];
        const int X = sizeInBPs.x(), Y = sizeInBPs.y(), Z = sizeInBPs.z();
        // The wire tables of a dimension are indexed by the two other coordinates: X by [y][z], Y
        // by [x][z] and Z by [x][y]. The extents used here have to match the loops in
        // freeTables().
        wireIndexToWire_X = new std::vector<cmVqWire *> *[Y];
        for (int y = 0; y < Y; ++y) wireIndexToWire_X[y] = new std::vector<cmVqWire *>[Z];
        wireIndexToWire_Y = new std::vector<cmVqWire *> *[X];
        for (int x = 0; x < X; ++x) wireIndexToWire_Y[x] = new std::vector<cmVqWire *>[Z];
        wireIndexToWire_Z = new std::vector<cmVqWire *> *[X];
        for (int x = 0; x < X; ++x) wireIndexToWire_Z[x] = new std::vector<cmVqWire *>[Y];
    }
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::allocDataStructures() of VQ machine end\n");
    return 0;
}

// Fills the tables that allocDataStructures() made for scheduling, so it needs the base
// partitions, switches and wires to be loaded. In other modes those tables do not exist and it
// returns 0 at once. A nonzero code from wiring or ordering stops the sequence before any table is
// computed.
int cmVqMachine::setupDataStructures(int mode) {
    if (mode != VQ_SETUP_SCHEDULING) return 0;
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::setupDataStructures() of VQ machine start\n");
    if (int rc = wireBPsAndSwitches()) return rc;
    if (int rc = orderBPsRelativeToTopology()) return rc;
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::setupDataStructures() of VQ machine end\n");
    return 0;
}

// Frees the lookup tables but not the base partitions or wires they point to, which
// wipeResources() deletes through the owning lists. The loops take their bounds from sizeInBPs, so
// it must still hold the values used at allocation. Each pointer is nulled after its delete, so a
// second run, or a run on a machine never built, finds nothing to do.
void cmVqMachine::freeTables() {
    const int X = sizeInBPs.x(), Y = sizeInBPs.y();
    delete[] BPs;
    BPs = nullptr;
    delete[] rmToCVloc;
    rmToCVloc = nullptr;
    delete[] sizeToShapes;
    sizeToShapes = nullptr;
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 3; ++d) {
            // The wirings belong to this table, unlike the wires in the index tables below, so
            // each one is deleted before the arrays that hold it.
            if (sizeToWirings[c][d])
                for (int i = 0; i < vq_side(sizeInBPs, d); ++i)
                    for (cmVqWiring *w : sizeToWirings[c][d][i]) delete w;
            delete[] sizeToWirings[c][d];
            sizeToWirings[c][d] = nullptr;
        }
    // The inner arrays go first, because the outer array is the only place their pointers are
    // kept.
    if (wireIndexToWire_X)
        for (int y = 0; y < Y; ++y) delete[] wireIndexToWire_X[y];
    delete[] wireIndexToWire_X;
    wireIndexToWire_X = nullptr;
    if (wireIndexToWire_Y)
        for (int x = 0; x < X; ++x) delete[] wireIndexToWire_Y[x];
    delete[] wireIndexToWire_Y;
    wireIndexToWire_Y = nullptr;
    if (wireIndexToWire_Z)
        for (int x = 0; x < X; ++x) delete[] wireIndexToWire_Z[x];
    delete[] wireIndexToWire_Z;
    wireIndexToWire_Z = nullptr;
}

// Returns the machine to the state initResources() accepts: no tables, empty lists and initialized
// false. It also serves as the cleanup of a half-finished build, so it has to cope with any part
// being absent. The sizes are left as they were.
void cmVqMachine::wipeResources() {
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::wipeResources() of VQ machine start\n");
    // The charged partitions point into the components freed here.
    releaseRequirementPartitions();
    freeTables();
    // The name tables share their pointers with the lists below. They are emptied before the
    // objects are deleted, so no lookup can return a freed component.
    bpByName.clear();
    switchByName.clear();
    wireByName.clear();
    // These lists own the components. BPs and the name tables only refer to the same objects, so
    // deleting through them as well would free an object twice.
    for (VqBP *b : bps) delete b;
    bps.clear();
    for (VqSwitch *s : switches) delete s;
    switches.clear();
    for (VqWire *w : wires) delete w;
    wires.clear();
    for (VqPartition *p : partitions) delete p;
    partitions.clear();
    initialized = false;
    dprintfx(D_ALWAYS, "CV: VQ: cmVqMachine::wipeResources() of VQ machine end\n");
}

// Builds the model from a snapshot and returns 0, or 1 on failure. The sizes and counts are read
// and bounded first, then the tables are allocated, then the base partitions, switches and wires
// are loaded, and the derived tables come last. The order matters, as each stage uses the results
// of the ones before it.
int cmVqMachine::initResources(rm_VQ *h, int mode) {
    dprintfx(D_ALWAYS, "VQ: starting initialization of VQ Machine resources\n");
    // This refusal and the next return directly instead of through fail(), so calling the method
    // on a model that is already built leaves that model intact.
    if (initialized) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    // The flag alone does not cover this case: the lists could hold components although no build
    // was completed, and the new ones would be appended to them.
    if (!bps.empty() || !switches.empty() || !wires.empty()) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    // Whatever a failed build filled is emptied again, so the next load
    // builds afresh.
    auto fail = [this]() {
        wipeResources();
        return 1;
    };
    int size[3] = {0, 0, 0}, bpsize[3] = {0, 0, 0};
    int nbps = 0, nswitches = 0, nwires = 0, rc = 0;
    if (!read_three(h, RM_Size, size, rc)) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read machine size from control system (rc=%d)\n", rc);
        return fail();
    }
    dprintfx(D_ALWAYS, "VQ: Mach size from control system  = %dx%dx%d BPs\n", size[0], size[1], size[2]);
    if (!read_three(h, RM_BPSize, bpsize, rc)) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read BP size from control system (rc=%d)\n", rc);
        return fail();
    }
    dprintfx(D_ALWAYS, "VQ: BP size from control system    = %dx%dx%d c-nodes\n", bpsize[0], bpsize[1],
             bpsize[2]);
    if ((rc = rm_get_data_p(h, RM_BPNum, &nbps)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read BPCount from control system (rc=%d)\n", rc);
        return fail();
    }
    dprintfx(D_ALWAYS, "VQ: BP count from control system   = %d BPs\n", nbps);
    if ((rc = rm_get_data_p(h, RM_SwitchNum, &nswitches)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read switch count from control system (rc=%d)\n", rc);
        return fail();
    }
    dprintfx(D_ALWAYS, "VQ: SW count from control system   = %d Switches\n", nswitches);
    if ((rc = rm_get_data_p(h, RM_WireNum, &nwires)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read WireCount from control system (rc=%d)\n", rc);
        return fail();
    }
    dprintfx(D_ALWAYS, "VQ: Wire count from control system = %d Wires\n", nwires);

    // The control system's values bound every table made from them.
    int64_t volume = 1;
    // Both limits are checked before anything is allocated from these numbers. As each side is
    // checked before it is multiplied in, the product stays at or below 256 * 256 * 256 = 16777216
    // and cannot overflow.
    for (int d = 0; d < 3; ++d) {
        if (size[d] < 1 || size[d] > kMaxSide) {
            dprintfx(D_ALWAYS, "VQ: ERROR - machine size %dx%dx%d BPs outside 1..%d per side\n", size[0],
                     size[1], size[2], kMaxSide);
            return fail();
        }
        volume *= size[d];
        // The range also protects the divisions further down: with a side of 1 to 8, 8 / bpsize is
        // at least 1, so bpsPerUnit is never a zero divisor.
        if (bpsize[d] < 1 || bpsize[d] > 8) {
            dprintfx(D_ALWAYS, "VQ: ERROR - BP size %dx%dx%d c-nodes: each side must be 1 to 8 c-nodes\n",
                     bpsize[0], bpsize[1], bpsize[2]);
            return fail();
        }
    }
    // The count of base partitions needs no bound here, because it is later required to equal the
    // volume, which is bounded. The switch and wire counts have no such cross-check and are
    // limited on their own.
    if (volume > kMaxBPs || nswitches < 0 || nswitches > VQ_MAX_ITEMS || nwires < 0 ||
        nwires > VQ_MAX_ITEMS) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR - machine of %lld BPs, %d switches and %d wires is beyond the model's bounds\n",
                 (long long)volume, nswitches, nwires);
        return fail();
    }
    // Must come before allocDataStructures(), which takes the table extents from sizeInBPs.
    sizeInBPs.set(size[0], size[1], size[2]);
    bpSize.set(bpsize[0], bpsize[1], bpsize[2]);
    unitSize.set(8, 8, 8);
    // A unit is 8 c-nodes on a side. With base partitions of 4 c-nodes, two make up a unit along
    // that side, and a machine side of 8 base partitions is 4 units.
    bpsPerUnit.set(8 / bpsize[0], 8 / bpsize[1], 8 / bpsize[2]);
    sizeInUnits.set(size[0] / bpsPerUnit.x(), size[1] / bpsPerUnit.y(), size[2] / bpsPerUnit.z());

    if (allocDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate VQ data structures in cmVqMachine\n");
        return fail();
    }
    const int n = bpCount();
    // The machine has to be a full box: a size of 4x4x4 needs exactly 64 base partitions. A zero
    // or negative count fails here too, as the volume is at least 1.
    if (n != nbps) {
        dprintfx(D_ALWAYS, "VQ: ERROR - machine size mismatch (BPs_in_VQ=%d rmbpnum=%d)\n", n, nbps);
        return fail();
    }
    const int cnodes = bpsize[0] * bpsize[1] * bpsize[2];
    // Starts from a whole base partition, 512 c-nodes when it measures 8x8x8, and is lowered in
    // the loop by any base partition that reports a smaller minimum.
    min_vq_partition = cnodes;
    for (int i = 0; i < nbps; ++i) {
        rm_BP *rb = nullptr;
        // The first pass asks for the first element and later passes step on from it, so the
        // elements must be fetched in sequence. Success with a null element is treated as a
        // failure, since it is about to be read.
        if (rm_get_data_p(h, i == 0 ? RM_FirstBP : RM_NextBP, &rb) != 0 || !rb) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next BP from DB\n");
            return fail();
        }
        cmVqBP *bp = new cmVqBP();
        // Until bp is in the bps list, wipeResources() cannot find it. Each exit from here to the
        // push_back therefore deletes it by hand, and does so after the message, which still reads
        // its id and location.
        if (bp->initResources(rb) != 0) {
            delete bp;
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to initialize BP\n");
            return fail();
        }
        // The location indexes the table: one outside the machine, or one
        // that another base partition holds, is refused.
        if (bp->location.x() < 0 || bp->location.y() < 0 || bp->location.z() < 0 ||
            bp->location.x() >= size[0] || bp->location.y() >= size[1] || bp->location.z() >= size[2]) {
            dprintfx(D_ALWAYS, "VQ: ERROR - BP %s at %dx%dx%d is outside the machine of %dx%dx%d BPs\n",
                     bp->bpId.chars(), bp->location.x(), bp->location.y(), bp->location.z(), size[0], size[1],
                     size[2]);
            delete bp;
            return fail();
        }
        const int idx =
            rmToCVloc[bp->location.x() + size[0] * (bp->location.y() + size[1] * bp->location.z())];
        if (BPs[idx]) {
            dprintfx(D_ALWAYS, "VQ: ERROR - BP %s at %dx%dx%d: the location is taken by BP %s\n",
                     bp->bpId.chars(), bp->location.x(), bp->location.y(), bp->location.z(),
                     BPs[idx]->bpId.chars());
            delete bp;
            return fail();
        }
        if (bp->minPartitionSize < min_vq_partition) min_vq_partition = bp->minPartitionSize;
        BPs[idx] = bp;
        // Added in the order of delivery so that fail() can free it if a later one goes wrong. The
        // list is put in location order once all have arrived.
        bps.push_back(bp);
        bpByName.insert(bp->bpId, bp);
    }
    // The list in location order, x fastest.
    bps.clear();
    // Clearing the list loses nothing, as BPs holds the same pointers and nothing returns in
    // between. With n base partitions accepted at n different locations inside the machine, the
    // slots are all filled. The message reverses the index: in a 4x3x2 machine, 21 gives 21 % 4 =
    // 1, (21 / 4) % 3 = 2 and 21 / 12 = 1, which is 1x2x1.
    for (int i = 0; i < n; ++i) {
        if (!BPs[i]) {
            dprintfx(D_ALWAYS, "VQ: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n",
                     i % size[0], (i / size[0]) % size[1], i / (size[0] * size[1]));
            continue;
        }
        bps.push_back(BPs[i]);
    }
    for (int i = 0; i < nswitches; ++i) {
        rm_switch *rs = nullptr;
        if (rm_get_data_p(h, i == 0 ? RM_FirstSwitch : RM_NextSwitch, &rs) != 0 || !rs) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next Switch from DB\n");
            return fail();
        }
        // Ownership follows the pattern of the base partitions: deleted here if it cannot be read,
        // and left to wipeResources() once it is in the list.
        cmVqSwitch *sw = new cmVqSwitch();
        if (sw->initResources(rs) != 0) {
            delete sw;
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to initialize Switch\n");
            return fail();
        }
        switches.push_back(sw);
        switchByName.insert(sw->switchId, sw);
    }
    for (int i = 0; i < nwires; ++i) {
        rm_wire *rw = nullptr;
        if (rm_get_data_p(h, i == 0 ? RM_FirstWire : RM_NextWire, &rw) != 0 || !rw) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next Wire from DB\n");
            return fail();
        }
        cmVqWire *w = new cmVqWire();
        if (w->initResources(rw) != 0) {
            delete w;
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to initialize Wire\n");
            return fail();
        }
        wires.push_back(w);
        wireByName.insert(w->wireId, w);
    }
    // Runs after the three lists are complete, because the wiring joins components from all of
    // them.
    if (setupDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to setup VQ data structures in cmVqMachine\n");
        return fail();
    }
    // Set last, so a build that stops at any earlier point is not taken for a finished one.
    initialized = true;
    return 0;
}

// Refreshes the components in place, without allocating tables. It returns 0 on success, 1 when
// something could not be read or updated, and VQ_MUST_REINIT when the snapshot no longer fits the
// model. It does not wipe or rebuild anything itself; that is left to the caller. After a nonzero
// return from one of the loops, components handled earlier already carry the new values.
int cmVqMachine::updateResources(rm_VQ *h, int mode) {
    dprintfx(D_FULLDEBUG, "VQ: starting update of VQ Machine resources\n");
    int size[3] = {0, 0, 0}, bpsize[3] = {0, 0, 0}, rc = 0;
    if (!read_three(h, RM_Size, size, rc)) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read machine size from control system (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "VQ: Mach size from control system  = %dx%dx%d BPs\n", size[0], size[1], size[2]);
    // The tables were sized and indexed for the old dimensions, so a different size cannot be
    // refreshed in place, even if the number of base partitions is the same, as with 4x2x1 and
    // 2x4x1.
    if (size[0] != sizeInBPs.x() || size[1] != sizeInBPs.y() || size[2] != sizeInBPs.z()) {
        dprintfx(
            D_ALWAYS,
            "VQ: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from control system. Will re-init!\n",
            sizeInBPs.x(), sizeInBPs.y(), sizeInBPs.z(), size[0], size[1], size[2]);
        return VqManager::VQ_MUST_REINIT;
    }
    if (!read_three(h, RM_BPSize, bpsize, rc)) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read BP size from control system (rc=%d)\n", rc);
        return 1;
    }
    if (bpsize[0] != bpSize.x() || bpsize[1] != bpSize.y() || bpsize[2] != bpSize.z()) {
        dprintfx(
            D_ALWAYS,
            "VQ: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from control system. Must re-init!\n",
            bpSize.x(), bpSize.y(), bpSize.z(), bpsize[0], bpsize[1], bpsize[2]);
        return VqManager::VQ_MUST_REINIT;
    }
    int nbps = 0, nswitches = 0, nwires = 0;
    if ((rc = rm_get_data_p(h, RM_BPNum, &nbps)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read BPCount from control system (rc=%d)\n", rc);
        return 1;
    }
    // The loops below run by the snapshot's counts. Matching them to the lists first means that
    // added or removed components lead to a rebuild rather than a partial refresh.
    if (nbps != (int)bps.size()) {
        dprintfx(D_ALWAYS, "VQ: orig BP count %d doesn't match %d from control system. Must re-init!\n",
                 (int)bps.size(), nbps);
        return VqManager::VQ_MUST_REINIT;
    }
    if ((rc = rm_get_data_p(h, RM_SwitchNum, &nswitches)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read switch count from control system (rc=%d)\n", rc);
        return 1;
    }
    if (nswitches != (int)switches.size()) {
        dprintfx(D_ALWAYS, "VQ: orig switch count %d doesn't match %d from control system. Must re-init!\n",
                 (int)switches.size(), nswitches);
        return VqManager::VQ_MUST_REINIT;
    }
    if ((rc = rm_get_data_p(h, RM_WireNum, &nwires)) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - failed to read WireCount from control system (rc=%d)\n", rc);
        return 1;
    }
    if (nwires != (int)wires.size()) {
        dprintfx(D_ALWAYS, "VQ: orig wire count %d doesn't match %d from control system. Must re-init!\n",
                 (int)wires.size(), nwires);
        return VqManager::VQ_MUST_REINIT;
    }
    // The list size equals nbps by now, so this compares the name table with the list. If they
    // differ, lookups by id would not cover the base partitions one for one.
    if ((unsigned long)nbps != bpByName.size()) return VqManager::VQ_MUST_REINIT;

    // Computed afresh, because the minimum of a base partition may have gone up since the last
    // refresh, and lowering the old value could never show that.
    min_vq_partition = bpSize.x() * bpSize.y() * bpSize.z();
    for (int i = 0; i < nbps; ++i) {
        rm_BP *rb = nullptr;
        int loc[3] = {0, 0, 0};
        if (rm_get_data_p(h, i == 0 ? RM_FirstBP : RM_NextBP, &rb) != 0 || !rb ||
            rm_get_data_p(rb, RM_BPLoc, loc) != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        // Base partitions are matched by location, switches and wires by id. bpAt() also does the
        // range check, so a location outside the machine ends in a rebuild and not in a read past
        // the table.
        cmVqBP *bp = bpAt(loc[0], loc[1], loc[2]);
        if (!bp) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", loc[0], loc[1],
                     loc[2]);
            return VqManager::VQ_MUST_REINIT;
        }
        if (int brc = bp->updateResources(rb, mode)) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to update BP\n");
            // A node card or I/O node the model lacks: built again (a
            // failure here would be met by every later refresh).
            return brc == VqManager::VQ_MUST_REINIT ? VqManager::VQ_MUST_REINIT : 1;
        }
        if (bp->minPartitionSize < min_vq_partition) min_vq_partition = bp->minPartitionSize;
    }
    dprintfx(D_VELQUON, "VQ: min_vq_partition == %d\n", min_vq_partition);
    for (int i = 0; i < nswitches; ++i) {
        rm_switch *rs = nullptr;
        char *text = nullptr;
        // text starts as null, so the free() in the failure branch is valid whether the id was
        // read or the call before it failed.
        if (rm_get_data_p(h, i == 0 ? RM_FirstSwitch : RM_NextSwitch, &rs) != 0 || !rs ||
            rm_get_data_p(rs, RM_SwitchID, &text) != 0) {
            free(text);
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        // The lookup gives the address of the stored pointer, or null if the id is unknown. text
        // is released only after the message that prints it, and on both paths. A null id is
        // replaced because a string cannot be built from a null pointer.
        cmVqSwitch **sw = switchByName.lookup(string(text ? text : ""));
        if (!sw) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to locate Switch %s. Must re-init!\n",
                     text ? text : "NULL");
            free(text);
            return VqManager::VQ_MUST_REINIT;
        }
        free(text);
        if ((*sw)->updateResources(rs) != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    // Wires follow the same steps as switches, including the release of the id text on each way
    // out.
    for (int i = 0; i < nwires; ++i) {
        rm_wire *rw = nullptr;
        char *text = nullptr;
        if (rm_get_data_p(h, i == 0 ? RM_FirstWire : RM_NextWire, &rw) != 0 || !rw ||
            rm_get_data_p(rw, RM_WireID, &text) != 0) {
            free(text);
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmVqWire **w = wireByName.lookup(string(text ? text : ""));
        if (!w) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to locate wire %s. Must re-init!\n", text ? text : "NULL");
            free(text);
            return VqManager::VQ_MUST_REINIT;
        }
        free(text);
        if ((*w)->updateResources(rw) != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to update Wire\n");
            return 1;
        }
    }
    dprintfx(D_FULLDEBUG, "VQ: update of VQ Machine resources ended successfully\n");
    return 0;
}

// ---- accounting by partition -----------------------------------------------------

namespace {

// The lists are declared with the base type. The cast is unchecked and holds because
// initResources() puts only cmVqBP objects in bps; as_wire() rests on the same rule for wires.
cmVqBP *as_bp(VqBP *b) { return static_cast<cmVqBP *>(b); }
cmVqWire *as_wire(VqWire *w) { return static_cast<cmVqWire *>(w); }

}  // namespace

// Gives back the references taken by increaseRequirementsOnResourcesBy(), one for each entry. The
// list is swapped out first, so it is already empty when a release destroys a partition, and code
// run by that cannot meet a dead entry.
void cmVqMachine::releaseRequirementPartitions() {
    std::vector<cmVqPartition *> held;
    held.swap(requirementPartitions);
    for (cmVqPartition *q : held) q->rel_ref(__PRETTY_FUNCTION__);
}

// Resets the requirements on the components of p, or on the whole machine and the partitions in
// the manager's table when p is null. In both cases the entire list of charged partitions is
// dropped, not just p. That comes last because one of those references may be what keeps p alive.
int cmVqMachine::initializeRequirementsOnResources(cmVqPartition *p) {
    if (p) {
        for (cmVqBP *b : p->partitionBPs) b->initializeRequirementsOnResources(p);
        for (cmVqWire *w : p->partitionWires) w->initializeRequirementsOnResources();
        p->initializeRequirementsOnResources();
    } else {
        for (VqBP *b : bps) as_bp(b)->initializeRequirementsOnResources(nullptr);
        for (VqWire *w : wires) as_wire(w)->initializeRequirementsOnResources();
        if (partitionManager)
            for (auto it = partitionManager->partitionTable.begin();
                 it != partitionManager->partitionTable.end(); ++it)
                it.value()->initializeRequirementsOnResources();
    }
    releaseRequirementPartitions();
    return 0;
}

// Charges p to its components and to itself, then records it, so that the later steps with a null
// partition know which partitions are involved. A null p is accepted and does nothing.
int cmVqMachine::increaseRequirementsOnResourcesBy(cmVqPartition *p) {
    if (!p) return 0;
    for (cmVqBP *b : p->partitionBPs) b->increaseRequirementsOnResources(p);
    for (cmVqWire *w : p->partitionWires) w->increaseRequirementsOnResources();
    p->increaseRequirementsOnResources();
    // The list keeps a bare pointer, and this reference keeps p alive until
    // releaseRequirementPartitions(). A partition charged twice is listed twice and released
    // twice, so the references stay balanced.
    p->get_ref(__PRETTY_FUNCTION__);
    requirementPartitions.push_back(p);
    return 0;
}

// Takes the amounts off again but leaves p in requirementPartitions, with its reference, until the
// list is released.
int cmVqMachine::decreaseRequirementsOnResourcesBy(cmVqPartition *p) {
    if (!p) return 0;
    for (cmVqBP *b : p->partitionBPs) b->decreaseRequirementsOnResources(p);
    for (cmVqWire *w : p->partitionWires) w->decreaseRequirementsOnResources();
    p->decreaseRequirementsOnResources();
    return 0;
}

// Applies the requirements already charged to the virtual amounts, for p alone or for the whole
// machine. The requirements and the list of charged partitions are kept, so
// increaseVirtualResourcesByRequirements() can reverse the step.
int cmVqMachine::decreaseVirtualResourcesByRequirements(cmVqPartition *p) {
    if (p) {
        for (cmVqBP *b : p->partitionBPs) b->decreaseVirtualResourcesByRequirements(nullptr);
        for (cmVqWire *w : p->partitionWires) w->decreaseVirtualResourcesByRequirements();
        p->decreaseVirtualResourcesByRequirements();
    } else {
        for (VqBP *b : bps) as_bp(b)->decreaseVirtualResourcesByRequirements(nullptr);
        for (VqWire *w : wires) as_wire(w)->decreaseVirtualResourcesByRequirements();
        for (cmVqPartition *q : requirementPartitions) q->decreaseVirtualResourcesByRequirements();
    }
    return 0;
}

// Undoes decreaseVirtualResourcesByRequirements(). The two cancel out only if the requirements
// have not been changed between the calls.
int cmVqMachine::increaseVirtualResourcesByRequirements(cmVqPartition *p) {
    if (p) {
        for (cmVqBP *b : p->partitionBPs) b->increaseVirtualResourcesByRequirements(nullptr);
        for (cmVqWire *w : p->partitionWires) w->increaseVirtualResourcesByRequirements();
        p->increaseVirtualResourcesByRequirements();
    } else {
        for (VqBP *b : bps) as_bp(b)->increaseVirtualResourcesByRequirements(nullptr);
        for (VqWire *w : wires) as_wire(w)->increaseVirtualResourcesByRequirements();
        for (cmVqPartition *q : requirementPartitions) q->increaseVirtualResourcesByRequirements();
    }
    return 0;
}

// Makes the charged requirements real: it takes them off the real amounts, then writes the switch
// settings, ids and states of the charged partitions into the model. The step is recorded on p
// only when p is given. The second part covers the whole list of charged partitions even then, and
// empties it at the end.
int cmVqMachine::decreaseRealResourcesByRequirements(cmStep *step, cmVqPartition *p) {
    const char *fn = __PRETTY_FUNCTION__;
    if (p) {
        for (cmVqBP *b : p->partitionBPs) b->decreaseRealResourcesByRequirements(nullptr);
        for (cmVqWire *w : p->partitionWires) w->decreaseRealResourcesByRequirements();
        p->step = step;
    } else {
        for (VqBP *b : bps) as_bp(b)->decreaseRealResourcesByRequirements(nullptr);
        for (VqWire *w : wires) as_wire(w)->decreaseRealResourcesByRequirements();
    }
    for (cmVqPartition *q : requirementPartitions) {
        // The switch settings of the partition on the model's switches.
        for (VqSwitch *s : q->switchList) {
            // The switches in the partition's list are separate objects from the model's, so they
            // are paired by id. One the model does not know is logged and skipped, and the rest
            // are still applied.
            cmVqSwitch **ms = switchByName.lookup(s->switchId);
            if (!ms) {
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
                         fn, s->switchId.chars(), q->partitionId.chars());
                continue;
            }
            for (VqPortConnection *c : s->portConnections) {
                bool matched = false;
                for (VqPortConnection *mc : (*ms)->portConnections)
                    if (mc->fromPort == c->fromPort && mc->toPort == c->toPort) {
                        mc->currentPartitionId = c->currentPartitionId;
                        mc->currentPartitionState = c->currentPartitionState;
                        matched = true;
                    }
                // A connection between the same two ports was updated in place above, so repeating
                // a setting adds no duplicate. Just those the model's switch does not have yet are
                // appended.
                if (!matched) {
                    VqPortConnection *n = new VqPortConnection();
                    n->fromPort = c->fromPort;
                    n->toPort = c->toPort;
                    n->currentPartitionId = c->currentPartitionId;
                    n->currentPartitionState = c->currentPartitionState;
                    (*ms)->portConnections.push_back(n);
                }
            }
        }
        // Its components take its id and state.
        for (cmVqBP *b : q->partitionBPs) {
            // A small partition marks its node cards and leaves the base partition's own id and
            // state alone, as it does not take the base partition as a whole.
            if (q->smallPartition) {
                for (cmVqNodeCard *c : q->partitionNodeCards) {
                    c->currentPartitionId = q->partitionId;
                    c->currentPartitionState = q->partitionState;
                }
            } else {
                b->currentPartitionId = q->partitionId;
                b->currentPartitionState = q->partitionState;
            }
        }
        for (cmVqWire *w : q->partitionWires) {
            w->currentPartitionId = q->partitionId;
            w->currentPartitionState = q->partitionState;
        }
        q->decreaseRealResourcesByRequirements();
    }
    // The list is used up here, so a second call would find no partitions left to apply.
    releaseRequirementPartitions();
    return 0;
}

// Gives the amounts back and releases the charged partitions. It does not touch the ids, states or
// switch connections that decreaseRealResourcesByRequirements() wrote.
int cmVqMachine::increaseRealResourcesByRequirements(cmVqPartition *p) {
    if (p) {
        for (cmVqBP *b : p->partitionBPs) b->increaseRealResourcesByRequirements(p);
        for (cmVqWire *w : p->partitionWires) w->increaseRealResourcesByRequirements();
    } else {
        for (VqBP *b : bps) as_bp(b)->increaseRealResourcesByRequirements(nullptr);
        for (VqWire *w : wires) as_wire(w)->increaseRealResourcesByRequirements();
    }
    for (cmVqPartition *q : requirementPartitions) q->increaseRealResourcesByRequirements();
    releaseRequirementPartitions();
    return 0;
}

// Goes over the manager's table and not requirementPartitions, so partitions with no current
// charge are set as well. Without a manager that part is skipped.
int cmVqMachine::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    for (VqBP *b : bps) as_bp(b)->initializeVirtualResourcesFromVirtualSpace(space);
    for (VqWire *w : wires) as_wire(w)->initializeVirtualResourcesFromVirtualSpace(space);
    if (partitionManager)
        for (auto it = partitionManager->partitionTable.begin(); it != partitionManager->partitionTable.end();
             ++it)
            it.value()->initializeVirtualResourcesFromVirtualSpace(space);
    return 0;
}

// ---- reserved partitions ---------------------------------------------------------

int cmVqMachine::reservedPartitionOp(VqPartition *r, const char *name, void (*apply)(ResourceAmount<int> &)) {
    // Carries out one operation, given as apply, on the amounts a reserved partition uses, which
    // it finds by name. Wires are handled before base partitions. An unknown name ends it with 1,
    // and the amounts handled before that point stay changed.
    if (!r) return 1;
    // The requirement is reset and set to 1 before each application, so an amount moves by exactly
    // one whatever requirement it carried earlier.
    auto charge = [apply](ResourceAmount<int> &a) {
        a.resetRequirement();
        a.increaseRequirement(1);
        apply(a);
    };
    for (int i = 0; i < r->wireList.size(); ++i) {
        cmVqWire **w = wireByName.lookup(r->wireList[i]);
        if (!w) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in vq machine\n", name,
                     r->wireList[i].chars());
            return 1;
        }
        charge((*w)->reservedUse);
    }
    // The node card list decides how a base partition is used. Without cards it is taken whole and
    // its exclusive amount is charged; with cards it is charged as shared and the charge goes on
    // down to the cards.
    const int ncards = r->nodeCardList.size();
    for (int i = 0; i < r->bpList.size(); ++i) {
        cmVqBP **b = bpByName.lookup(r->bpList[i]);
        if (!b) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in vq machine\n", name,
                     r->bpList[i].chars());
            return 1;
        }
        if (ncards == 0) {
            charge((*b)->reservedExclusive);
            continue;
        }
        charge((*b)->reservedShared);
        cmVqNodeCard *last = nullptr;
        for (int j = 0; j < ncards; ++j) {
            cmVqNodeCard **c = (*b)->nodeCardByName.lookup(r->nodeCardList[j]);
            if (!c) {
                dprintfx(D_ALWAYS, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of vq machine\n", name,
                         r->nodeCardList[j].chars(), r->bpList[i].chars());
                return 1;
            }
            last = *c;
            // A single card with a size under 32 is itself shared, and the charge goes to its
            // listed I/O nodes. So size 16 on one card charges the card as shared plus those I/O
            // nodes, while size 32 on one card, or any list of several cards, charges the cards as
            // exclusive.
            if (ncards == 1 && r->size < 32) {
                charge((*c)->reservedShared);
                for (int k = 0; k < r->ionodeList.size(); ++k) {
                    cmVqIONode *ion = vq_find_ionode(*c, r->ionodeList[k]);
                    if (!ion) {
                        dprintfx(D_ALWAYS,
                                 "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of vq machine\n",
                                 name, r->ionodeList[k].chars(), r->nodeCardList[j].chars());
                        return 1;
                    }
                    charge(ion->reservedUse);
                }
            } else {
                charge((*c)->reservedExclusive);
            }
        }
        // Charged once for the base partition, after the card loop, rather than once per card.
        // last is the final card looked up, and one without a parent quarter is passed over.
        if (ncards > 1 && last && last->parentQuarter) charge(last->parentQuarter->reservedUse);
    }
    return 0;
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer that
// reservedPartitionOp() takes. The name is passed along for the error messages.
int cmVqMachine::decreaseVirtualResourcesByReservedPartition(VqPartition *r) {
    return reservedPartitionOp(r, "decreaseVirtualResourcesByReservedPartition",
                               [](ResourceAmount<int> &a) { a.decreaseVirtualResourcesByRequirements(); });
}

int cmVqMachine::decreaseRealResourcesByReservedPartition(VqPartition *r) {
    return reservedPartitionOp(r, "decreaseRealResourcesByReservedPartition",
                               [](ResourceAmount<int> &a) { a.decreaseRealResourcesByRequirements(); });
}

int cmVqMachine::increaseRealResourcesByReservedPartition(VqPartition *r) {
    return reservedPartitionOp(r, "increaseRealResourcesByReservedPartition",
                               [](ResourceAmount<int> &a) { a.increaseRealResourcesByRequirements(); });
}

// Reverses decreaseVirtualResourcesByReservedPartition() when given a partition with the same
// lists and size, since those choose the amounts that are touched.
int cmVqMachine::increaseVirtualResourcesByReservedPartition(VqPartition *r) {
    return reservedPartitionOp(r, "increaseVirtualResourcesByReservedPartition",
                               [](ResourceAmount<int> &a) { a.increaseVirtualResourcesByRequirements(); });
}

// ---- reservation include marks ---------------------------------------------------

int cmVqMachine::initializeReservationIncludeResources() {
    // Clears the marks. addReservationToIncludeResources() only ever sets them, so this has to run
    // before a new set of reservations is marked.
    for (VqBP *b : bps) as_bp(b)->initializeReservationIncludeResources();
    for (VqWire *w : wires) as_wire(w)->reservationIncluded = false;
    return 0;
}

// Marks what the reservation's partition covers. The marks are flags and not counts, so
// reservations that overlap can be added in any order, and calls add up until the marks are
// cleared. It returns 1 for a null reservation, one without a partition, or a name the machine
// does not have; marks set before an unknown name remain.
int cmVqMachine::addReservationToIncludeResources(cmReservation *res) {
    if (!res) return 1;
    cmVqPartition *p = res->_vq_partition;
    if (!p) {
        dprintfx(D_ALWAYS,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL "
                 "partition "
                 "object\n",
                 res->id().chars());
        return 1;
    }
    dprintfx(D_FULLDEBUG, "RES: addReservationToIncludeResources(%s)\n", res->id().chars());
    for (int i = 0; i < p->wireList.size(); ++i) {
        cmVqWire **w = wireByName.lookup(p->wireList[i]);
        if (!w) {
            dprintfx(D_ALWAYS,
                     "RES: addReservationToIncludeResources() ERROR: wire \"%s\" not found in vq machine\n",
                     p->wireList[i].chars());
            return 1;
        }
        (*w)->reservationIncluded = true;
    }
    const int ncards = p->nodeCardList.size();
    for (int i = 0; i < p->bpList.size(); ++i) {
        cmVqBP **b = bpByName.lookup(p->bpList[i]);
        if (!b) {
            dprintfx(D_ALWAYS,
                     "RES: addReservationToIncludeResources() ERROR: bp \"%s\" not found in vq machine\n",
                     p->bpList[i].chars());
            return 1;
        }
        // No node cards means the whole base partition is included. Otherwise it is marked as
        // partly included and the cards below carry the detail.
        if (ncards == 0) {
            (*b)->reservationInclude(true);
            continue;
        }
        (*b)->reservationPartlyIncluded = true;
        for (int j = 0; j < ncards; ++j) {
            cmVqNodeCard **c = (*b)->nodeCardByName.lookup(p->nodeCardList[j]);
            if (!c) {
                dprintfx(
                    D_ALWAYS,
                    "RES: addReservationToIncludeResources() ERROR: nc \"%s\" not found in bp \"%s\" of vq "
                    "machine\n",
                    p->nodeCardList[j].chars(), p->bpList[i].chars());
                return 1;
            }
            // The same split as in reservedPartitionOp(): one card with a size under 32 is partly
            // included through its I/O nodes, and other cards are included whole. The two tests
            // need to stay alike, or the marks and the charges would describe different resources.
            if (ncards == 1 && p->size < 32) {
                (*c)->reservationPartlyIncluded = true;
                for (int k = 0; k < p->ionodeList.size(); ++k) {
                    cmVqIONode *ion = vq_find_ionode(*c, p->ionodeList[k]);
                    if (!ion) {
                        dprintfx(D_ALWAYS,
                                 "RES: addReservationToIncludeResources() ERROR: IONode \"%s\" not found in "
                                 "NC \"%s\" "
                                 "of vq machine\n",
                                 p->ionodeList[k].chars(), p->nodeCardList[j].chars());
                        return 1;
                    }
                    ion->reservationIncluded = true;
                    dprintfx(D_VELQUON,
                             "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in "
                             "reservation "
                             "%s is included.\n",
                             p->ionodeList[k].chars(), p->nodeCardList[j].chars(), res->id().chars());
                }
            } else {
                (*c)->reservationInclude(true);
            }
        }
    }
    return 0;
}
