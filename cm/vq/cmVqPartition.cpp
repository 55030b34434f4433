// The negotiator's partitions (see cmVq.h): filling one from the control
// system's record, rebuilding one from another record in the machine
// model, wiping it, and its usage amount.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"

namespace {

// Compared with the whole description of a partition in initResources() to set createdByScheduler;
// a description that differs in any character does not count.
const char *kSchedulerDescription = "Corvane Partition";

// Element i of a record's list (its first code, then its next code), the
// codes counted into `fail`; null when it cannot be read.
template <class T>
T *list_record(rm_record *rec, int i, int first, int next, int &fail) {
    T *out = nullptr;
    const int rc = rm_get_data_p(rec, i == 0 ? first : next, &out);
    // A success code with a null element adds 1, so a caller that stops on null can rely on `fail`
    // being raised as well.
    fail += rc != 0 ? rc : out ? 0 : 1;
    return rc == 0 ? out : nullptr;
}

// A text field, its code counted into `fail`: false when it cannot be read.
bool read_text(rm_record *rec, int code, VqText &t, int &fail) {
    const int rc = rm_get_data_p(rec, code, t.out());
    fail += rc;
    return rc == 0;
}

// A count read from the control system that a list can hold.
bool count_ok(int n) { return n >= 0 && n <= VQ_MAX_ITEMS; }

// The default I/O node names of one base partition for a number of I/O
// node groups (none for other numbers).
void default_ionode_names(int groups, Vector<string> &out) {
    // Two digits with a leading zero: 4 gives "N04".
    auto card = [](int n) {
        char b[16];
        snprintf(b, sizeof b, "N%02d", n);
        return string(b);
    };
    switch (groups) {
        case 4:
        case 8:
        case 16:
            // The names are spread evenly over 16 cards: 4 groups step by 4 and give N00-J00,
            // N04-J00, N08-J00 and N12-J00, 8 groups take each second card, and 16 take them all.
            for (int n = 0; n < 16; n += 16 / groups) out.insert(card(n) + "-J00");
            break;
        case 32:
            // More groups than cards, so each card carries two I/O nodes, which makes 32 names.
            for (int n = 0; n < 16; ++n) {
                out.insert(card(n) + "-J00");
                out.insert(card(n) + "-J01");
            }
            break;
        default:
            break;
    }
}

}  // namespace

// The I/O node of a card named by `name`: its id, or the card's id, a
// hyphen and its id (the form of a partition's I/O node list).
cmVqIONode *vq_find_ionode(const cmVqNodeCard *card, const string &name) {
    for (cmVqIONode *ion : card->ionodeVector) {
        if (ion->ionodeId == name) return ion;
        // For card "N04" and node "J00" the long form is "N04-J00", 3 + 1 + 3 = 7 characters. The
        // length is tested first, so the hyphen and the tail are looked up only inside the name.
        if (name.length() == card->nodeCardId.length() + 1 + ion->ionodeId.length() &&
            strncmp(name.chars(), card->nodeCardId.chars(), card->nodeCardId.length()) == 0 &&
            name.chars()[card->nodeCardId.length()] == '-' &&
            strcmp(name.chars() + card->nodeCardId.length() + 1, ion->ionodeId.chars()) == 0)
            return ion;
    }
    return nullptr;
}

// Whether a name of a partition's I/O node list belongs to the card: the
// bare form (an I/O node id) fits every card, the long one only its own.
bool vq_ionode_name_of_card(const cmVqNodeCard *card, const string &name) {
    const char *dash = strchr(name.chars(), '-');
    if (!dash) return true;
    // Comparing the length of the part before the hyphen keeps a card id from matching a name that
    // merely begins with it.
    return (size_t)(dash - name.chars()) == (size_t)card->nodeCardId.length() &&
           strncmp(name.chars(), card->nodeCardId.chars(), card->nodeCardId.length()) == 0;
}

// The machine may be null: initResources() then records component names without pointers into the
// model, and initializeFromVqPartition() refuses to run.
cmVqPartition::cmVqPartition(cmVqMachine *m) : machine(m) {}

cmVqPartition::~cmVqPartition() {}

// Returns 0 or a sum of error codes. The component lists are appended to, not replaced, so they
// must be empty on entry; loadResources() wipes them first. On a failure after the plain fields
// are stored, what was read stays in place, but componentsLoaded is not set.
int cmVqPartition::initResources(rm_partition *rec) {
    const char *fn = __PRETTY_FUNCTION__;
    int fail = 0;
    VqText pid, owner_t, mloader, option, cnload, ioload, desc;
    int state = 0, conn = 0, groups = 0, nbps = 0, nswitches = 0, ncards = 0, nusers = 0;
    char small = 0;
    string uses;  // the trace list of the components
    int ionodes = 0;

    // All plain values go into locals first, so a failed read or an impossible count returns
    // before the partition is changed.
    fail += rm_get_data_p(rec, RM_PartitionID, pid.out());
    fail += rm_get_data_p(rec, RM_PartitionState, &state);
    fail += rm_get_data_p(rec, RM_PartitionConnection, &conn);
    fail += rm_get_data_p(rec, RM_PartitionUserName, owner_t.out());
    fail += rm_get_data_p(rec, RM_PartitionSmall, &small);
    fail += rm_get_data_p(rec, RM_PartitionMloaderImg, mloader.out());
    fail += rm_get_data_p(rec, RM_PartitionOptions, option.out());
    fail += rm_get_data_p(rec, RM_PartitionCnloadImg, cnload.out());
    fail += rm_get_data_p(rec, RM_PartitionIoloadImg, ioload.out());
    fail += rm_get_data_p(rec, RM_PartitionPsetsPerBP, &groups);
    fail += rm_get_data_p(rec, RM_PartitionDescription, desc.out());
    fail += rm_get_data_p(rec, RM_PartitionBPNum, &nbps);
    fail += rm_get_data_p(rec, RM_PartitionSwitchNum, &nswitches);
    fail += rm_get_data_p(rec, RM_PartitionNodeCardNum, &ncards);
    fail += rm_get_data_p(rec, RM_PartitionUsersNum, &nusers);
    if (fail != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure reading partition data\n", fn);
        return fail;
    }
    // The counts size the loops below.
    if (!count_ok(nbps) || !count_ok(nswitches) || !count_ok(ncards) || !count_ok(nusers) ||
        !count_ok(groups)) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR in %s: partition %s reports BPNum=%d SwitchNum=%d NcNum=%d users=%d psets/bp=%d, "
                 "outside 0..%d\n",
                 fn, pid.str(), nbps, nswitches, ncards, nusers, groups, VQ_MAX_ITEMS);
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure reading partition data\n", fn);
        return 1;
    }

    // 2.
    partitionId = pid.str();
    partitionState = rm_to_VqPartitionState_t(state);
    connection = rm_to_VqConnection_t(conn);
    owner = owner_t.str();
    smallPartition = small ? 1 : 0;
    mloaderImage = mloader.str();
    cnLoadImage = cnload.str();
    ioLoadImage = ioload.str();
    description = desc.str();
    pelmoImage = "";
    linuxImage = "";
    ramDiskImage = "";
    // The option text picks the type: "s", "d", "v" and "l" each have their own, and an empty or
    // other text leaves HPC.
    partitionType = VQ_PARTITION_HPC;
    const string opt(option.str());
    if (opt == "s")
        partitionType = VQ_PARTITION_HTC_SMP;
    else if (opt == "d")
        partitionType = VQ_PARTITION_HTC_DUAL;
    else if (opt == "v")
        partitionType = VQ_PARTITION_HTC_VN;
    else if (opt == "l")
        partitionType = VQ_PARTITION_HTC_LINUX_SMP;
    createdByScheduler = description == kSchedulerDescription;

    // 3. Base partitions.
    cmVqBP *lastBP = nullptr;
    // This loop ends only by a break or by the count, and each break follows a raised `fail`,
    // which makes the later steps skip their work.
    for (int i = 0; i < nbps; ++i) {
        rm_BP *rb = list_record<rm_BP>(rec, i, RM_PartitionFirstBP, RM_PartitionNextBP, fail);
        if (!rb) break;
        VqText bid;
        int bstate = 0;
        const bool id_read = read_text(rb, RM_BPID, bid, fail);
        const int r2 = rm_get_data_p(rb, RM_BPState, &bstate);
        fail += r2;
        if (!id_read || r2 != 0) break;
        if (machine) {
            cmVqBP **b = machine->bpByName.lookup(string(bid.str()));
            if (b) {
                partitionBPs.push_back(*b);
                lastBP = *b;
            } else {
                // An unknown base partition is logged without raising `fail`. Its name still goes
                // into bpList, so bpList can be longer than partitionBPs.
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: bp \"%s\" not found in internal structs\n", fn,
                         bid.str());
            }
        }
        bpList.insert(string(bid.str()));
        uses += bid.str();
        uses += " ";
    }

    // 4. Switches.
    for (int i = 0; i < nswitches && fail == 0; ++i) {
        rm_switch *rs = list_record<rm_switch>(rec, i, RM_PartitionFirstSwitch, RM_PartitionNextSwitch, fail);
        if (!rs) break;
        // These switches are the partition's own objects with its own port settings, apart from
        // the machine's switches of the same id. switchList owns them and wipeResources() deletes
        // them.
        cmVqSwitch *sw = new cmVqSwitch();
        int r = sw->initResources(rs);
        if (r == 0) r = sw->updateResources(rs);
        if (r != 0) {
            // Not in switchList yet, so nothing else would delete it.
            delete sw;
            fail += r;
            break;
        }
        switchList.push_back(sw);
    }

    // 5. Wires: those the switch settings pass through.
    if (machine && fail == 0) {
        for (VqSwitch *ps : switchList) {
            // The partition's switch gives the settings and the machine's switch of the same id
            // gives the wires attached to it; both are needed to find the wires in use.
            cmVqSwitch **ms = machine->switchByName.lookup(ps->switchId);
            if (!ms) {
                dprintfx(
                    D_ALWAYS,
                    "VQ: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                    fn, ps->switchId.chars(), partitionId.chars());
                // Without the machine's switch there are no wires to compare, so the switch is
                // passed over and the load goes on.
                continue;
            }
            auto take = [&](cmVqWire *w) {
                // A wire can leave one switch and enter another, and so come up twice; it is kept
                // once.
                for (cmVqWire *have : partitionWires)
                    if (have == w) return;
                partitionWires.push_back(w);
                wireList.insert(w->wireId);
                dprintfx(D_SANDBOX, "VQ: PT: wire_id=%s\n", w->wireId.chars());
            };
            // For a connection from port A to port B inside the switch, the outgoing wire in use
            // is the one that starts at B; the loop below takes the incoming wire that ends at A.
            // The break stops at the first setting that uses the wire.
            for (cmVqWire *w : (*ms)->outWires)
                for (VqPortConnection *c : ps->portConnections)
                    if (w->fromPort == c->toPort) {
                        take(w);
                        break;
                    }
            for (cmVqWire *w : (*ms)->inWires)
                for (VqPortConnection *c : ps->portConnections)
                    if (w->toPort == c->fromPort) {
                        take(w);
                        break;
                    }
        }
    }

    // 6. Node cards and their I/O nodes.
    for (int i = 0; i < ncards && fail == 0; ++i) {
        rm_nodecard *rc_card =
            list_record<rm_nodecard>(rec, i, RM_PartitionFirstNodeCard, RM_PartitionNextNodeCard, fail);
        VqText ncid;
        if (!rc_card || !read_text(rc_card, RM_NodeCardID, ncid, fail)) break;
        const string ncname(ncid.str());
        nodeCardList.insert(ncname);
        uses += bpList.size() > 0 ? bpList[0] : string("");
        uses += "-";
        uses += ncname;
        uses += " ";
        cmVqNodeCard *card = nullptr;
        // Cards are looked up in the last base partition found in the model. A partition with
        // cards must have exactly one base partition, which is checked after this loop, so for a
        // load that succeeds the last is also the only one.
        if (machine && lastBP) {
            cmVqNodeCard **c = lastBP->nodeCardByName.lookup(ncname);
            if (c) {
                card = *c;
                partitionNodeCards.push_back(card);
            } else {
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: nodecard %s not found in BP %s\n", fn, ncname.chars(),
                         lastBP->bpId.chars());
                // Unlike an unknown base partition, an unknown node card fails the load.
                fail += 1;
            }
        }
        int card_ions = 0, ion_num = 0;
        fail += rm_get_data_p(rc_card, RM_NodeCardIONodes, &card_ions);
        fail += rm_get_data_p(rc_card, RM_NodeCardIONodeNum, &ion_num);
        // The count bounds the loop below, so it is checked before use, like the partition's own
        // counts.
        if (fail == 0 && !count_ok(ion_num)) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: nodecard %s of partition %s reports %d I/O nodes\n", fn,
                     ncname.chars(), partitionId.chars(), ion_num);
            fail += 1;
        }
        if (fail != 0) break;
        // The total over all cards, which later sets the size of a small partition.
        ionodes += ion_num;
        for (int j = 0; j < ion_num && fail == 0; ++j) {
            rm_ionode *ri =
                list_record<rm_ionode>(rc_card, j, RM_NodeCardFirstIONode, RM_NodeCardNextIONode, fail);
            VqText ionid;
            if (!ri || !read_text(ri, RM_IONodeID, ionid, fail)) break;
            dprintfx(D_VELQUON, "VQ: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n", ionodes,
                     card_ions, ion_num, ncname.chars(), ionid.str());
            // Card id, hyphen and node id, as in "N04-J00": the long form that vq_find_ionode()
            // and vq_ionode_name_of_card() take apart again.
            const string name = ncname + "-" + ionid.str();
            ionodeList.insert(name);
            uses += name;
            uses += " ";
            if (card) {
                cmVqIONode *found = nullptr;
                // The model's card is searched by the bare node id, since the card is already
                // known here.
                for (cmVqIONode *ion : card->ionodeVector)
                    if (ion->ionodeId == ionid.str()) found = ion;
                if (found) {
                    partitionIONodes.push_back(found);
                    dprintfx(D_VELQUON, "VQ: PT: ION: %s added to partition %s\n", found->displayName.chars(),
                             partitionId.chars());
                } else {
                    dprintfx(D_ALWAYS, "VQ: ERROR in %s: ION %s not found in NC %s\n", fn, ionid.str(),
                             card->displayName.chars());
                    fail += 1;
                }
            }
        }
    }

    // 7. Users.
    if (fail == 0) {
        // The only list emptied here; wipeResources() does not touch it, so without this a reload
        // would add the same users again.
        userList.clear();
        for (int i = 0; i < nusers; ++i) {
            VqText user;
            if (!read_text(rec, i == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, user, fail)) break;
            userList.insert(string(user.str()));
        }
    }

    // 8.
    dprintfx(
        D_ALWAYS,
        "CV: VQ: PT=%s small=%s CV's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
        "NcNum=%d Use: %s\n",
        partitionId.chars(), smallPartition ? "T" : "F", createdByScheduler ? "T" : "F",
        enum_to_string((vq_partition_state_t)partitionState), enum_to_string((vq_connection_t)connection),
        enum_to_string((vq_node_mode_t)nodeMode), owner.chars(), groups, nbps, nswitches, ncards,
        uses.chars());

    // 9.
    if ((nbps != 1 && ncards >= 1) || (machine && partitionBPs.empty())) {
        // Two base partitions with one node card fail, while two with none pass. With a machine
        // model, at least one base partition must also have been found in it, which the size and
        // shape steps rely on when they read partitionBPs[0].
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", fn,
                 partitionId.chars(), nbps, ncards);
        fail += 1;
    }

    // 12. Sizes (before the marks: a size that cannot be made fails the load).
    if (fail == 0 && machine) {
        // The number of c-nodes in one base partition; 8 by 8 by 8 gives 512. It is also a divisor
        // further down, so zero or less is refused.
        const int V = machine->bpSize.x() * machine->bpSize.y() * machine->bpSize.z();
        int new_size = 0;
        if (V <= 0) {
            dprintfx(D_ALWAYS,
                     "VQ: ERROR in %s: partition %s: the machine model holds no base partition size\n", fn,
                     partitionId.chars());
            fail += 1;
        } else if (smallPartition) {
            // The group count divides the size of a small partition, so it must be above zero.
            if (groups <= 0) {
                dprintfx(D_ALWAYS,
                         "VQ: ERROR in %s: small partition %s has %d I/O node groups per base partition\n",
                         fn, partitionId.chars(), groups);
                fail += 1;
            } else {
                // A small partition gets the share of a base partition that its I/O nodes stand
                // for: 512 c-nodes, 2 I/O nodes and 16 groups give 512 * 2 / 16 = 64. The product
                // is formed in long long so that it cannot overflow an int.
                new_size = (int)((long long)V * ionodes / groups);
            }
        } else {
            // Counts the base partitions found in the model, not the number the record reports.
            new_size = V * (int)partitionBPs.size();
        }
        // A small partition without I/O nodes comes out at 0 and is refused here.
        if (fail == 0 && new_size <= 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: partition %s comes out at a size of %d c-nodes\n", fn,
                     partitionId.chars(), new_size);
            fail += 1;
        }
        if (fail == 0) {
            size = new_size;
            if (!smallPartition) {
                // The shape counts the base partitions on the three axis lines through the first
                // one. With positions (0,0,0), (1,0,0), (0,1,0) and (1,1,0) it is 2 by 2 by 1. The
                // first one lies on all three lines, so no side is below 1. A small partition
                // keeps the shape it had.
                const Size3D &o = partitionBPs[0]->position;
                int sx = 0, sy = 0, sz = 0;
                for (cmVqBP *b : partitionBPs) {
                    const Size3D &q = b->position;
                    if (q.y() == o.y() && q.z() == o.z()) ++sx;
                    if (q.x() == o.x() && q.z() == o.z()) ++sy;
                    if (q.x() == o.x() && q.y() == o.y()) ++sz;
                }
                shape.set(sx, sy, sz);
            }
            if (ionodes == 0) {
                // Only full partitions get here, since a small one without I/O nodes has already
                // failed on its size. With 16 groups and 1024 c-nodes on base partitions of 512,
                // the count is 16 * 1024 / 512 = 32.
                ionodes = (int)((long long)groups * size / V);
                // Adds the card names of a single base partition, however many the partition
                // spans.
                default_ionode_names(groups, ionodeList);
            }
            ionodeCount = ionodes;
        }
    } else if (fail == 0) {
        // Without a machine there is no base partition size to work from, so size and shape stay
        // as they were and only the reported I/O nodes are counted.
        ionodeCount = ionodes;
    }

    // 10.
    if (fail != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure reading partition data\n", fn);
        return fail;
    }
    // Set last, so the marks stand only for a load in which each step succeeded.
    componentsLoaded = true;
    existsInControlSystem = true;
    return 0;
}

int cmVqPartition::loadResources() {
    rm_partition *rec = nullptr;
    const int rc = rm_get_partition_p(partitionId.chars(), &rec);
    if (rc != 0 || !rec) {
        dprintfx(
            D_ALWAYS,
            "VQ: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
            __PRETTY_FUNCTION__, partitionId.chars(), rc);
        // Returning before the wipe keeps the present components when the record cannot be read.
        return 1;
    }
    // The wipe leaves partitionId alone, and it clears componentsLoaded, which stays false if the
    // read that follows fails.
    wipeResources();
    const int result = initResources(rec);
    // Freed whether or not the load succeeded; nothing below uses the record.
    rm_free_partition_p(rec);
    return result;
}

namespace {

// A component missing from the model: logged, the rebuild fails.
bool missing(const char *what) {
    dprintfx(D_ALWAYS, "cmVqPartition::initializeFromVqPartition() ERROR: %s\n", what);
    // Always false, so a caller can log and give up in one return statement.
    return false;
}

}  // namespace

// Takes the names from src and finds the objects for them in this partition's own machine, so src
// may belong to another model. The first name not found ends the rebuild with false, and the lists
// then hold what was added before it. switchList is not rebuilt.
bool cmVqPartition::initializeFromVqPartition(VqPartition *src) {
    if (!machine) {
        dprintfx(D_ALWAYS, "cmVqPartition::initializeFromVqPartition() ERROR: vq_mach == NULL\n");
        return false;
    }
    if (!src) return false;
    clearComponents();
    // The source may be this partition itself: its lists are read from a copy.
    const Vector<string> wires = src->wireList, bpsOf = src->bpList, cards = src->nodeCardList,
                         ions = src->ionodeList;
    for (int i = 0; i < wires.size(); ++i) {
        cmVqWire **w = machine->wireByName.lookup(wires[i]);
        if (!w) return missing((string("wire \"") + wires[i] + "\" not found in vq_mach").chars());
        wireList.insert(wires[i]);
        partitionWires.push_back(*w);
    }
    for (int i = 0; i < bpsOf.size(); ++i) {
        cmVqBP **b = machine->bpByName.lookup(bpsOf[i]);
        if (!b) return missing((string("bp \"") + bpsOf[i] + "\" not found in vq_mach").chars());
        bpList.insert(bpsOf[i]);
        partitionBPs.push_back(*b);
        // Each card name is looked up in each listed base partition, and one that lacks it fails
        // the rebuild. The name and the pointer are added once per base partition, which keeps the
        // two lists in step.
        for (int j = 0; j < cards.size(); ++j) {
            cmVqNodeCard **c = (*b)->nodeCardByName.lookup(cards[j]);
            if (!c)
                return missing(
                    (string("nc \"") + cards[j] + "\" not found in bp \"" + bpsOf[i] + "\" of vq_mach")
                        .chars());
            nodeCardList.insert(cards[j]);
            partitionNodeCards.push_back(*c);
            for (int k = 0; k < ions.size(); ++k) {
                // "N04-J00" is passed over for any card but N04. A bare "J00" fits each card, so
                // it must exist on all of them and is listed once for each.
                if (!vq_ionode_name_of_card(*c, ions[k])) continue;
                cmVqIONode *ion = vq_find_ionode(*c, ions[k]);
                if (!ion)
                    return missing(
                        (string("IONode \"") + ions[k] + "\" not found in NC \"" + cards[j] + "\" of vq_mach")
                            .chars());
                ionodeList.insert(ions[k]);
                partitionIONodes.push_back(ion);
            }
        }
    }
    // When the source is this partition, the plain fields are already in place; only the pointers
    // had to be found again.
    if (src != this) {
        partitionId = src->partitionId;
        partitionState = src->partitionState;
        connection = src->connection;
        nodeMode = src->nodeMode;
        owner = src->owner;
        mloaderImage = src->mloaderImage;
        pelmoImage = src->pelmoImage;
        linuxImage = src->linuxImage;
        ramDiskImage = src->ramDiskImage;
        smallPartition = src->smallPartition;
        size = src->size;
        shape.set(src->shape.x(), src->shape.y(), src->shape.z());
        cnLoadImage = src->cnLoadImage;
        ioLoadImage = src->ioLoadImage;
        partitionType = src->partitionType;
        linuxSmpMloaderImage = src->linuxSmpMloaderImage;
        linuxSmpCnLoadImage = src->linuxSmpCnLoadImage;
        linuxSmpIoLoadImage = src->linuxSmpIoLoadImage;
    }
    componentsLoaded = true;
    return true;
}

// Empties the name lists together with the pointer lists, so neither outlives the other. The
// objects pointed to are the machine model's and are not deleted. switchList is left out because
// its switches are owned and need a delete.
void cmVqPartition::clearComponents() {
    wireList.clear();
    bpList.clear();
    nodeCardList.clear();
    ionodeList.clear();
    partitionBPs.clear();
    partitionWires.clear();
    partitionNodeCards.clear();
    partitionIONodes.clear();
}

void cmVqPartition::wipeResources() {
    dprintfx(D_FULLDEBUG, "VQ: PT: cmVqPartition::wipeResources() of partition %s\n", partitionId.chars());
    clearComponents();
    // Deleted before the list is cleared, as the list holds the only pointers kept to them here.
    for (VqSwitch *s : switchList) delete s;
    switchList.clear();
    componentsLoaded = false;
}

// ---- usage -----------------------------------------------------------------------

void cmVqPartition::initializeRequirementsOnResources() { usage.resetRequirement(); }
// A partition is asked for as a whole, so the requirement moves in steps of one.
void cmVqPartition::increaseRequirementsOnResources() { usage.increaseRequirement(1); }
void cmVqPartition::decreaseRequirementsOnResources() { usage.decreaseRequirement(1); }
// The amount is not passed in: this call and the three like it below apply the requirement
// gathered in `usage`, so it has to be built up first.
void cmVqPartition::increaseVirtualResourcesByRequirements() {
    usage.increaseVirtualResourcesByRequirements();
}
void cmVqPartition::decreaseVirtualResourcesByRequirements() {
    usage.decreaseVirtualResourcesByRequirements();
}
void cmVqPartition::increaseRealResourcesByRequirements() { usage.increaseRealResourcesByRequirements(); }
void cmVqPartition::decreaseRealResourcesByRequirements() { usage.decreaseRealResourcesByRequirements(); }
void cmVqPartition::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    usage.resetVirtual(space);
}
