// cvstatus's Vel Quon listings (see StatusVelQuon.h).
#include "commands/lib/cvstatus/StatusVelQuon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "commands/lib/cvstatus/StatusSummary.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryVelQuon.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/VelQuon.h"

namespace cvstatus {

namespace {

// Fetches the state of the Vel Quon system and prints it in one of four layouts.
// ProcessVelQuonResourceInfo sends the query, gets one VqMachine back and picks the printer from
// the query flags and the long-listing switch: base partitions, partitions, the long listing with
// its map, or a one-row table. The printers only read that object and write their output directly.
// They share the small helpers for partition names, port connections and wrapped lists, and the
// table row also depends on the column widths in dispRecs.
const char *partition_state(int s) { return enum_to_string(static_cast<vq_partition_state_t>(s)); }

// The item's partition state and name, or "NONE" twice.
const char *pstate(bool in, int state) { return in ? partition_state(state) : "NONE"; }
// The caller's flag decides, not the text: a name still stored in an item that is in no partition
// is not shown.
const char *pname(bool in, const string &name) { return in ? name.chars() : "NONE"; }

// The arguments are 64-bit because the short listing also passes compute-node counts, which are
// products of two sizes. 8, 8 and 16 give "8x8x16".
string dims(long long x, long long y, long long z) {
    string s;
    s.sprintf("%lldx%lldx%lld", x, y, z);
    return s;
}

// Shared by the machine's switch list and the switch list of a partition, so a change of layout
// shows in both.
void print_port_connection(const VqPortConnection *p) {
    const bool in = p->inPartition();
    dprintfx(CMD_MSG, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             enum_to_string(static_cast<vq_port_t>(p->fromPort)),
             enum_to_string(static_cast<vq_port_t>(p->toPort)), pstate(in, p->currentPartitionState),
             pname(in, p->currentPartitionId));
}

// A map line: "|" at column 0 and at every m·(x+1); each cell's text right
// aligned before its closing "|" (an empty cell stays blank).
string map_line(const std::vector<string> &cells, size_t m) {
    // One column for the opening bar plus m for each cell. With m = 13 and two cells that is 27
    // columns, with bars at 0, 13 and 26 and 12 columns of text in each cell.
    std::string l(m * cells.size() + 1, ' ');
    l[0] = '|';
    for (size_t x = 0; x < cells.size(); ++x) {
        const size_t end = m * (x + 1);
        l[end] = '|';
        const std::string text(cells[x].chars());
        // A text longer than the cell loses its beginning, not its end. With m = 13, a 4-character
        // text in the first cell fills columns 9 to 12, just before the bar at 13.
        const size_t len = std::min(text.size(), m - 1);
        l.replace(end - len, len, text.substr(text.size() - len));
    }
    return string(l.c_str());
}

}  // namespace

// Prints the label and then the items on lines of up to 4096 columns, indenting each further line
// to the column of the first item. For a label of 8 characters, items start at column 9. An empty
// list gives just the label.
void FormatVqList(const Vector<string> &items, const string &label) {
    dprintfx(CMD_PLAIN, "%s ", label.chars());
    const long start = label.length() + 1;
    long column = start;
    for (int i = 0; i < items.size(); ++i) {
        const long len = items[i].length();
        // An item that would pass the limit moves to a new line: 10 characters at column 4090
        // would end at 4100. The second test keeps an item too long for any line from being moved
        // when it is already first on its line, which would only leave an empty line.
        if (column + len > 4096 && column > start) {
            dprintfx(CMD_PLAIN, "\n%s", std::string(static_cast<size_t>(start), ' ').c_str());
            column = start;
        }
        dprintfx(CMD_PLAIN, "%s", items[i].chars());
        column += len;
        // Once the line is full, no blank is added, as it would only trail at the end.
        if (column < 4096) {
            dprintfx(CMD_PLAIN, " ");
            column += 1;
        }
    }
    dprintfx(CMD_PLAIN, "\n");
}

// Orders by partition name descending, then by wire id ascending within a partition: wires of "P2"
// come before those of "P1". An empty partition name therefore sorts last. The pointer-to-pointer
// arguments are why the sort in the long listing passes the addresses of its elements.
int wireCompare(VqWire *const *a, VqWire *const *b) {
    const int p = strcmp((*a)->currentPartitionId.chars(), (*b)->currentPartitionId.chars());
    if (p != 0) return p > 0 ? -1 : 1;
    return strcmp((*a)->wireId.chars(), (*b)->wireId.chars());
}

// The enum values are indexes into dispRecs, the column descriptions that the heading and the row
// both use. The columns of rows must stay in the order in which the cells are appended below.
void DisplayVelQuonShortFormat(VqMachine *m) {
    enum { NAME = 10, BPS = 11, CNODES = 12, INQ = 13, RUN = 14 };
    // Must come before the heading is printed, or the heading and the row would use different
    // widths for the name.
    if (flags.W_option) resize_disp_rec(&dispRecs[NAME], m->name.chars());
    const int rows[] = {NAME, BPS, CNODES, INQ, RUN};
    StatusTableLine(rows, 5, false);
    string line, cell;
    print_with_width(cell, &dispRecs[NAME], m->name.chars(), 0);
    line += cell + " ";
    print_with_width(cell, &dispRecs[BPS], dims(m->sizeInBPs.x(), m->sizeInBPs.y(), m->sizeInBPs.z()).chars(),
                     0);
    line += cell + " ";
    // Each size is widened before the multiplication so that the product is computed in 64 bits. A
    // machine of 8x8x16 base partitions with 8x8x8 nodes in each shows "64x64x128".
    print_with_width(cell, &dispRecs[CNODES],
                     dims(static_cast<long long>(m->sizeInBPs.x()) * m->bpSize.x(),
                          static_cast<long long>(m->sizeInBPs.y()) * m->bpSize.y(),
                          static_cast<long long>(m->sizeInBPs.z()) * m->bpSize.z())
                         .chars(),
                     0);
    line += cell + " ";
    print_with_width(cell, &dispRecs[INQ], string(m->jobCount).chars(), 1);
    line += cell + " ";
    print_with_width(cell, &dispRecs[RUN], string(m->runningJobCount).chars(), 1);
    line += cell;
    dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.chars());
}

// Prints the totals, the map and the wires and returns 0. Sizes that fail the check below give an
// error message, set_rc(1) and -1 before anything else is printed. ProcessVelQuonResourceInfo
// ignores the returned value.
int DisplayVelQuonLongFormat(VqMachine *m) {
    const long long X = m->sizeInBPs.x(), Y = m->sizeInBPs.y(), Z = m->sizeInBPs.z();
    if (X < 0 || Y < 0 || Z < 0 || (X && Y && Z && X * Y * Z > VQ_MAX_MAP_CELLS) || X > VQ_MAX_MAP_CELLS ||
        Y > VQ_MAX_MAP_CELLS || Z > VQ_MAX_MAP_CELLS) {
        dprintfx(CMD_MSG, 15, 109,
                 "%1$s: 2512-300 Program encountered an error while processing data received from the "
                 "central manager.\n",
                 cmdName);
        set_rc(1);
        return -1;
    }
    // A size of zero in one direction passes the check and makes this 0: the totals show 0 and the
    // grid is empty, but the wires are still listed.
    const long long cells = X * Y * Z;
    const long long cx = m->bpSize.x(), cy = m->bpSize.y(), cz = m->bpSize.z();
    dprintfx(CMD_MSG, 15, 162, "\tTotal Vel Quon Base Partitions  %1$lld\n", cells);
    dprintfx(CMD_MSG, 15, 163, "\tTotal Vel Quon Compute Nodes    %1$lld\n", cells * cx * cy * cz);
    dprintfx(CMD_MSG, 15, 164, "\tMachine Size in Base Partitons   X=%1$lld Y=%2$lld Z=%3$lld\n", X, Y, Z);
    dprintfx(CMD_MSG, 15, 165, "\tMachine Size in Compute Nodes    X=%1$lld Y=%2$lld Z=%3$lld\n", X * cx,
             Y * cy, Z * cz);
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 15, 166, "\t-- list of base partitions --\n");

    // The map: each base partition in the cell of its location (one
    // outside the grid is left out).
    std::vector<const VqBP *> grid(static_cast<size_t>(cells), nullptr);
    size_t width = 0;
    for (const VqBP *bp : m->bps) {
        if (bp->location.x() < 0 || bp->location.x() >= X || bp->location.y() < 0 || bp->location.y() >= Y ||
            bp->location.z() < 0 || bp->location.z() >= Z)
            continue;
        // x runs fastest, then y, then z. With X = 4 and Y = 2, location (1,1,1) has index 1 + 4 +
        // 8 = 13. The drawing loop must use the same formula. If two base partitions give the same
        // location, the later one takes the cell.
        grid[static_cast<size_t>(bp->location.x() + X * bp->location.y() + X * Y * bp->location.z())] = bp;
        width = std::max(width, static_cast<size_t>(bp->bpId.length()));
        // The partition name is measured only when it will be shown. State names are not measured,
        // so map_line shortens one that is wider than the cell.
        if (bp->inPartition()) width = std::max(width, static_cast<size_t>(bp->currentPartitionId.length()));
    }
    // The closing bar takes one of the three extra columns, which leaves at least two blanks
    // before the longest name. A longest name of 14 gives cells of 17; names of up to 10 get the
    // minimum of 13.
    const size_t cell = std::max<size_t>(width + 3, 13);
    // Draws one plane for each z, the highest first. An empty machine must skip the loop: with X =
    // 0 the border length below, cell * X - 1, would wrap round to a huge unsigned number.
    for (long long z = cells > 0 ? Z - 1 : -1; z >= 0; --z) {
        string head;
        head.sprintf("Z = %lld", z);
        dprintfx(CMD_PLAIN, "%s\n", head.chars());
        dprintfx(CMD_PLAIN, "%s\n", std::string(static_cast<size_t>(head.length()), '=').c_str());
        // As wide as the map lines: with cells of 13 and X = 4 there are 51 dashes and two
        // corners, 53 columns in all.
        dprintfx(CMD_PLAIN, "   %s\n",
                 ("+" + std::string(cell * static_cast<size_t>(X) - 1, '-') + "+").c_str());
        // The rows go from the highest y down, so that y = 0 is at the bottom of the plane and x
        // grows to the right.
        for (long long y = Y - 1; y >= 0; --y) {
            std::vector<string> ids, states, parts;
            for (long long x = 0; x < X; ++x) {
                const VqBP *bp = grid[static_cast<size_t>(x + X * y + X * Y * z)];
                // Empty texts keep the three lists in step with x. Without them the cells to the
                // right of a gap would move left.
                if (!bp) {
                    ids.push_back(string());
                    states.push_back(string());
                    parts.push_back(string());
                    continue;
                }
                ids.push_back(bp->bpId);
                // Membership of a partition is tested first, so a base partition that also has
                // sdbFlag set shows its partition. "<sdb>" appears only when the flag is set
                // without a partition.
                if (bp->inPartition()) {
                    states.push_back(string(partition_state(bp->currentPartitionState)));
                    parts.push_back(bp->currentPartitionId);
                } else if (bp->sdbFlag) {
                    states.push_back(string("<sdb>"));
                    parts.push_back(string(" * "));
                } else {
                    states.push_back(string("<none>"));
                    parts.push_back(string("<none>"));
                }
            }
            dprintfx(CMD_PLAIN, "   %s\n", map_line(ids, cell).chars());
            // The y label and its blank take the same three columns as the blanks before the other
            // lines, as long as y has at most two digits.
            dprintfx(CMD_PLAIN, "%2lld %s\n", y, map_line(states, cell).chars());
            dprintfx(CMD_PLAIN, "   %s\n", map_line(parts, cell).chars());
            std::string border(cell * static_cast<size_t>(X) + 1, '-');
            // The line under y = 0 closes the plane with corners; the lines between rows carry the
            // side bars on.
            border.front() = border.back() = y == 0 ? '+' : '|';
            dprintfx(CMD_PLAIN, "   %s\n", border.c_str());
        }
        dprintfx(CMD_PLAIN, "\n");
    }

    // The switches appear only with the D_SANDBOX debug flag on; the wires below are listed in
    // either case.
    if (dprintf_flag_is_set(D_SANDBOX)) {
        dprintfx(CMD_MSG, 15, 167, "\t-- list of switches --\n");
        for (const VqSwitch *sw : m->switches) {
            dprintfx(CMD_MSG, 15, 169, "Switch ID: %1$s\n", sw->switchId.chars());
            dprintfx(CMD_MSG, 15, 170, "  Switch State: %1$s\n",
                     enum_to_string(static_cast<vq_switch_state_t>(sw->state)));
            dprintfx(CMD_MSG, 15, 171, "  Base Partition: %1$s\n", sw->bpId.chars());
            dprintfx(CMD_MSG, 15, 172, "  Switch Dimension: %1$s\n",
                     enum_to_string(static_cast<vq_switch_dimension_t>(sw->dimension)));
            dprintfx(CMD_MSG, 15, 173, "  Switch Connections: %s\n",
                     sw->portConnections.empty() ? "NONE" : "");
            for (const VqPortConnection *p : sw->portConnections) print_port_connection(p);
        }
        dprintfx(CMD_PLAIN, "\n");
    }

    dprintfx(CMD_MSG, 15, 168, "\t-- list of wires --\n");
    // Sorts a copy of the pointers, so the machine's own list keeps its order. The wires
    // themselves are not copied.
    std::vector<VqWire *> wires(m->wires.begin(), m->wires.end());
    // Being stable, the sort leaves wires that wireCompare finds equal in the order received.
    std::stable_sort(wires.begin(), wires.end(),
                     [](VqWire *a, VqWire *b) { return wireCompare(&a, &b) < 0; });
    for (const VqWire *w : wires) {
        const bool in = w->inPartition();
        dprintfx(CMD_MSG, 15, 175, "Wire Id: %1$s\n", w->wireId.chars());
        dprintfx(CMD_MSG, 15, 176, "  Wire State: %1$s\n",
                 enum_to_string(static_cast<vq_wire_state_t>(w->state)));
        dprintfx(CMD_MSG, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponentId.chars(),
                 enum_to_string(static_cast<vq_port_t>(w->fromPort)));
        dprintfx(CMD_MSG, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponentId.chars(),
                 enum_to_string(static_cast<vq_port_t>(w->toPort)));
        dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                 pstate(in, w->currentPartitionState), pname(in, w->currentPartitionId));
    }
    return 0;
}

// Prints one block for each base partition. Where the partition is shown depends on how finely the
// hardware is divided: on the base partition itself, on its node cards, or on the I/O nodes of a
// node card that is divided in turn.
void DisplayVelQuonBasePartitions(VqMachine *m, char **names) {
    (void)names;  // the query has selected them
    if (m->bps.empty()) {
        dprintfx(CMD_MSG, 15, 184, "%1$s: There is currently no base partition status to report.\n", cmdName);
        return;
    }
    for (const VqBP *bp : m->bps) {
        dprintfx(CMD_MSG, 15, 186, "Base Partition Id: %1$s\n", bp->bpId.chars());
        string state(enum_to_string(static_cast<vq_bp_state_t>(bp->state)));
        if (bp->drained) state += " (drained) ";
        dprintfx(CMD_MSG, 15, 187, "  Base Partition State: %1$s\n", state.chars());
        dprintfx(CMD_MSG, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->location.x(), bp->location.y(),
                 bp->location.z());
        string memory;
        // A negative memory size is shown as "0 mb".
        memory.sprintf("%lld mb",
                       static_cast<long long>(bp->get_real_memory() < 0 ? 0 : bp->get_real_memory()));
        dprintfx(CMD_MSG, 15, 208, "  C-node Memory: %1$s\n", memory.chars());
        dprintfx(CMD_MSG, 15, 235, "  Number of IONodes: %1$d\n", bp->ionodeCount);
        dprintfx(CMD_MSG, 15, 189, "  Sub Divided Busy: %1$s\n", bp->sdbFlag ? "True" : "False");
        if (bp->inPartition()) {
            dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n",
                     partition_state(bp->currentPartitionState), bp->currentPartitionId.chars());
        } else if (bp->sdbFlag) {
            // The node cards are listed only for a base partition that is in no partition as a
            // whole but has sdbFlag set.
            dprintfx(CMD_MSG, 15, 190, "  Node Card List:\n");
            for (const VqNodeCard *nc : bp->nodeCards) {
                const char *state_name = enum_to_string(static_cast<vq_node_card_state_t>(nc->state));
                const char *quarter = enum_to_string(static_cast<vq_quarter_t>(nc->quarter));
                // A divided node card has no single partition to show, so each of its I/O nodes
                // gets a line with its own. An undivided card shows its partition, or NONE, on its
                // own line.
                if (nc->sdbFlag) {
                    dprintfx(
                        CMD_MSG, 15, 236,
                        "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                        nc->nodeCardId.chars(), state_name, quarter, "True");
                    for (const VqIONode *io : nc->ionodes) {
                        const bool in = io->inPartition();
                        dprintfx(
                            CMD_MSG, 15, 237,
                            "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                            io->ionodeId.chars(), io->ipAddress.chars(),
                            pstate(in, io->currentPartitionState), pname(in, io->currentPartitionId));
                    }
                } else {
                    const bool in = nc->inPartition();
                    dprintfx(
                        CMD_MSG, 15, 191,
                        "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s "
                        "Partition=%5$s\n",
                        nc->nodeCardId.chars(), state_name, quarter, pstate(in, nc->currentPartitionState),
                        pname(in, nc->currentPartitionId));
                }
            }
        } else {
            dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        dprintfx(CMD_PLAIN, "\n");
    }
}

// Prints one block for each partition. The fields differ by machine generation, and what is listed
// at the end differs between small partitions and others.
void DisplayVelQuonPartitions(VqMachine *m) {
    if (m->partitions.empty()) {
        dprintfx(CMD_MSG, 15, 185, "%1$s: There is currently no partition status to report.\n", cmdName);
        return;
    }
    // Asked once for the whole machine, so the partitions of one listing all show the same set of
    // fields. The first generation shows the mode and the Linux, RAM disk and Pelmo images; others
    // show the I/O node list and the two load images.
    const bool first_generation = m->firstGeneration();
    for (const VqPartition *p : m->partitions) {
        string label;
        dprintfx(CMD_MSG, 15, 192, "Partition Id: %1$s\n", p->partitionId.chars());
        dprintfx(CMD_MSG, 15, 245, "  Partition Type: %s\n",
                 enum_to_string(static_cast<vq_partition_type_t>(p->partitionType)));
        dprintfx(CMD_MSG, 15, 193, "  Partition State: %1$s\n", partition_state(p->partitionState));
        dprintfx(CMD_MSG, 15, 194, "  Description: %1$s\n", p->description.chars());
        dprintfx(CMD_MSG, 15, 195, "  Owner: %1$s\n", p->owner.chars());
        // The label is formatted into the buffer before the call, because FormatVqList uses its
        // length to indent continued lines. The other lists reuse the same buffer.
        FormatVqList(p->userList, dprintfToBuf(label, CMD_MSG, 15, 248, "  Users:"));
        dprintfx(CMD_MSG, 15, 196, "  Connection: %1$s\n",
                 enum_to_string(static_cast<vq_connection_t>(p->connection)));
        dprintfx(CMD_MSG, 15, 209, "  Size: %1$d\n", p->size);
        dprintfx(CMD_MSG, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x(), p->shape.y(), p->shape.z());
        dprintfx(CMD_MSG, 15, 235, "  Number of IONodes: %1$d\n", p->ionodeCount);
        if (!first_generation)
            FormatVqList(p->ionodeList, dprintfToBuf(label, CMD_MSG, 15, 241, "  IONodes / Base Partition:"));
        else
            dprintfx(CMD_MSG, 15, 197, "  Mode: %1$s\n",
                     enum_to_string(static_cast<vq_node_mode_t>(p->nodeMode)));
        dprintfx(CMD_MSG, 15, 198, "  MloaderImage: %1$s\n", p->mloaderImage.chars());
        if (!first_generation) {
            dprintfx(CMD_MSG, 15, 239, "  CnLoadImage: %1$s\n", p->cnLoadImage.chars());
            dprintfx(CMD_MSG, 15, 240, "  IoLoadImage: %1$s\n", p->ioLoadImage.chars());
        } else {
            dprintfx(CMD_MSG, 15, 199, "  PelmoImage: %1$s\n", p->pelmoImage.chars());
            dprintfx(CMD_MSG, 15, 200, "  LinuxImage: %1$s\n", p->linuxImage.chars());
            dprintfx(CMD_MSG, 15, 201, "  RamDiskImage: %1$s\n", p->ramDiskImage.chars());
        }
        dprintfx(CMD_MSG, 15, 202, "  Small Partitions: %1$s\n", p->smallPartition ? "True" : "False");
        FormatVqList(p->bpList, dprintfToBuf(label, CMD_MSG, 15, 203, "  Base Partition List:"));
        // A small partition lists its node cards. For another one the switches are shown, but only
        // with the D_SANDBOX flag on.
        if (p->smallPartition == 1) {
            FormatVqList(p->nodeCardList, dprintfToBuf(label, CMD_MSG, 15, 206, "  Node Card List:"));
        } else if (dprintf_flag_is_set(D_SANDBOX)) {
            dprintfx(CMD_MSG, 15, 205, "  Switch List: \n");
            for (const VqSwitch *sw : p->switchList) {
                dprintfx(CMD_MSG, 15, 169, "  Switch ID: %1$s\n", sw->switchId.chars());
                dprintfx(CMD_MSG, 15, 170, "    Switch State: %1$s\n",
                         enum_to_string(static_cast<vq_switch_state_t>(sw->state)));
                dprintfx(CMD_MSG, 15, 171, "    Base Partition: %1$s\n", sw->bpId.chars());
                dprintfx(CMD_MSG, 15, 172, "    Switch Dimension: %1$s\n",
                         enum_to_string(static_cast<vq_switch_dimension_t>(sw->dimension)));
                dprintfx(CMD_MSG, 15, 173, "    Switch Connections:\n");
                for (const VqPortConnection *pc : sw->portConnections) print_port_connection(pc);
            }
            // The wire names are sent under the D_VELQUON debug flag and not as ordinary command
            // output, and this code is reached only when D_SANDBOX is on too.
            dprintfx(D_VELQUON | D_NOHEADER, "wireCount = %d\n", p->wireList.size());
            for (int i = 0; i < p->wireList.size(); ++i)
                dprintfx(D_VELQUON | D_NOHEADER, "%s\n", p->wireList[i].chars());
        }
        dprintfx(CMD_PLAIN, "\n");
    }
}

// Sends the query, then prints one listing, an error or a notice that there is nothing to report.
// Only the error path after the fetch sets the return code here; an empty answer leaves it alone.
void ProcessVelQuonResourceInfo(CvQueryVelQuon *query, char **names, int query_flags, int long_listing) {
    const int set = query->setRequest(query_flags, names, 0, 0);
    if (set < 0) {
        if (flags.Cmd_Debug)
            dprintfx(CMD_PLAIN, "CvQueryVelQuon::setRequest() failed. error code = %d\n", set);
        InternalErrors();
    }
    int count = 0, err = 0;
    VqMachine *m = query->getObjs(CV_DAEMON_CM, nullptr, &count, &err);
    if (m && count != 0) {
        // The flags are compared as whole values, not tested bit by bit. Any value other than
        // these two, a combination included, leads to the machine listing, where long_listing must
        // be exactly 1 for the long form.
        if (query_flags == 0x4000)
            DisplayVelQuonBasePartitions(m, names);
        else if (query_flags == 0x8000)
            DisplayVelQuonPartitions(m);
        else if (long_listing == 1)
            DisplayVelQuonLongFormat(m);
        else
            DisplayVelQuonShortFormat(m);
        return;
    }
    // An error needs both no object and a negative code other than NOTHING_TO_REPORT. The general
    // message names the host in summary.activeCM, which must have been set by then.
    if (!m && err < 0 && err != CvQuery::NOTHING_TO_REPORT) {
        if (err == CvQuery::NOT_AUTHORIZED)
            dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                     cmdName, cmdName);
        else
            dprintfx(
                CMD_MSG, 15, 112,
                "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                cmdName, "Corv_negotiator", summary.activeCM.chars());
        set_rc(1);
        return;
    }
    // Reached when the daemon had nothing to report, when the count is 0, and when there is no
    // object but no negative code either.
    dprintfx(CMD_MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", cmdName);
}

}  // namespace cvstatus
