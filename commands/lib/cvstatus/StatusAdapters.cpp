// cvstatus's views of a machine's adapters (see StatusAdapters.h).
#include "commands/lib/cvstatus/StatusAdapters.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/cvstatus/StatusRecords.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"

namespace cvstatus {

namespace {

// Collects the members of an aggregate adapter.
class Members : public AdapterFunctor {
  public:
    // The pointers are borrowed: nothing here frees them, and they are usable only while the
    // machine's adapters exist.
    std::vector<CvSwitchAdapter *> list;
    int operator()(CvSwitchAdapter *member) override {
        list.push_back(member);
        return 1;
    }
};

// An adapter that is not a CvAdapterManager fails the cast and gives an empty list, so callers can
// loop over the result without a test of their own.
std::vector<CvSwitchAdapter *> members_of(CvAdapter *a) {
    Members m;
    if (CvAdapterManager *manager = dynamic_cast<CvAdapterManager *>(a)) manager->traverse(m);
    return m.list;
}

// A switch adapter that connects to a fabric.
bool fabric_adapter(CvAdapter *a) { return a->isType(ADAPTER_SWITCH) && !a->isType(ADAPTER_NO_FABRIC); }

}  // namespace

// The caller frees the result. An empty list gives an empty text, which a caller can tell from the
// null of a null list.
char *VectorStringToChar3(const Vector<string> *list, int blank_separated) {
    if (!list) return nullptr;
    const size_t kBound = 8190;
    string joined;
    for (int i = 0; i < list->size(); ++i) {
        const string &item = (*list)[i];
        const size_t sep = (i > 0 && blank_separated) ? 1 : 0;
        // The blank counts too: with 8185 bytes joined, an element of 5 still fits without a
        // separator (8190) but not with one (8191). The first element that does not fit ends the
        // joining, so shorter ones after it are not tried and the text has no gaps in the middle.
        if (static_cast<size_t>(joined.length()) + sep + static_cast<size_t>(item.length()) > kBound) {
            if (flags.Cmd_Debug) {
                dprintfx(
                    CMD_PLAIN,
                    "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(CMD_PLAIN, "%s\n", joined.chars());
            }
            break;
        }
        if (sep) joined += " ";
        joined += item;
    }
    return copy_text(joined.chars());
}

// The record must be zeroed before its first use, because its old texts are freed right away.
// After that one record can serve machine after machine, as cvstatus_main does.
void CreateAdapterStatusLong(CvMachine *machine, ADAPTER_STATUS_LONG *record) {
    free(record->name);
    free(record->adapters);
    record->name = copy_text(machine->name().chars());
    Vector<string> entries(0, 5);
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = machine->adapters().next(c); a; a = machine->adapters().next(c)) {
        if (a->adapterName().empty()) continue;
        string entry, line;
        entry = a->describe(line);
        entry += "\n";
        if (a->isType(ADAPTER_AGGREGATE))
            for (CvSwitchAdapter *m : members_of(a)) {
                entry += m->describe(line);
                entry += "\n";
            }
        // The comparison covers the whole entry, an aggregate's own line together with its
        // members' lines.
        if (!list_contains(entries, entry)) entries.insert(entry);
    }
    record->adapters = VectorStringToChar3(&entries, 0);
}

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG *record) {
    if (!record) return;
    free(record->name);
    free(record->adapters);
    record->name = record->adapters = nullptr;
}

void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG *record) {
    if (!record) {
        dprintfx(CMD_MSG, 15, 74,
                 "===============================================================================\n");
        return;
    }
    dprintfx(CMD_PLAIN, "%s\n", record->name ? record->name : "");
    // The adapter text already ends in a newline, so the one added here leaves an empty line after
    // the list.
    dprintfx(CMD_PLAIN, "%s\n", record->adapters ? record->adapters : "");
}

int MachineHasAggregateAdapter(CvMachine *machine) {
    if (!machine) return 0;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = machine->adapters().next(c); a; a = machine->adapters().next(c))
        if (a->isType(ADAPTER_AGGREGATE)) return 1;
    return 0;
}

// The machine must not be null here; there is no test for it as in MachineHasAggregateAdapter.
int isMachineHasIBswitchAdapters(CvMachine *machine) {
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = machine->adapters().next(c); a; a = machine->adapters().next(c))
        if (a->isType(ADAPTER_IB_SWITCH) || a->isType(ADAPTER_IB_SWITCH2)) return 1;
    return 0;
}

// The result is appended to `text`, so a caller who wants only the connectivity passes an empty
// string. Networks keep the order in which they are first met: adapters with network 5 down,
// network 7 down and network 5 up give "5:1,7:0".
void MachineConnectivityInfo(CvMachine *machine, string &text) {
    if (!machine) return;
    std::vector<CvSwitchAdapter *> adapters;
    // One aggregate anywhere on the machine switches the whole scan to aggregate members; plain
    // switch adapters beside it are then left out.
    const bool aggregate = MachineHasAggregateAdapter(machine) != 0;
    UiLink<CvAdapter> *c = nullptr;
    for (CvAdapter *a = machine->adapters().next(c); a; a = machine->adapters().next(c)) {
        if (aggregate) {
            if (!a->isType(ADAPTER_AGGREGATE)) continue;
            for (CvSwitchAdapter *m : members_of(a))
                if (fabric_adapter(m)) adapters.push_back(m);
        } else if (fabric_adapter(a)) {
            // The cast relies on fabric_adapter having just tested for ADAPTER_SWITCH.
            adapters.push_back(static_cast<CvSwitchAdapter *>(a));
        }
    }
    struct Conn {
        unsigned long long network_id;
        int connected;
    };
    std::vector<Conn> networks;
    for (CvSwitchAdapter *a : adapters) {
        // One connectivity entry equal to 1 is enough; other values count as not connected, and an
        // adapter without entries stays 0.
        int connected = 0;
        for (int i = 0; i < a->connectivityCount() && !connected; ++i)
            connected = a->connectivityState(i) == 1;
        bool merged = false;
        for (Conn &n : networks)
            if (n.network_id == a->networkId()) {
                n.connected = n.connected || connected;
                merged = true;
                break;
            }
        if (!merged) networks.push_back({a->networkId(), connected});
    }
    for (size_t i = 0; i < networks.size(); ++i) {
        string entry;
        entry.sprintf("%llu:%d", networks[i].network_id, networks[i].connected);
        if (i) text += ",";
        text += entry;
    }
}

}  // namespace cvstatus
