// Adapter information from the administration file (see AdapterInfo.h).
#include "cvapi/model/AdapterInfo.h"

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Machine.h"

int getPrimaryAdapterInfo(Machine *machine, string &name, string &address) {
    if (machine == nullptr) return 1;
    CvStanza *m = CvConfigTree::find_stanza(machine->name().chars(), CV_MACHINE);
    if (m == nullptr) return 1;
    CvStanza *a = nullptr;
    const std::vector<string> &adapters = m->get_list(KW_ADAPTER_STANZAS);
    if (!adapters.empty()) a = CvConfigTree::find_stanza(adapters.front().chars(), CV_ADAPTER_STANZA);
    // The adapter list may refer into the machine stanza's own data, so the stanza is given back
    // only after the first name has been looked up. The adapter stanza has its own reference and
    // outlives this call.
    m->rel_ref("getPrimaryAdapterInfo");
    if (a == nullptr) return 1;
    name = string(a->get_string(KW_ADAPTER_NAME));
    address = string(a->get_string(KW_INTERFACE_ADDRESS));
    a->rel_ref("getPrimaryAdapterInfo");
    return 0;
}

int EvaluateAdapterPhysnet(const string &name, const string &address, string &network) {
    for (const string &sn : CvConfigTree::stanza_names(CV_ADAPTER_STANZA)) {
        CvStanza *a = CvConfigTree::find_stanza(sn.chars(), CV_ADAPTER_STANZA);
        if (a == nullptr) continue;
        const bool match = strcmpx(a->get_string(KW_ADAPTER_NAME), name.chars()) == 0 &&
                           strcmpx(a->get_string(KW_INTERFACE_ADDRESS), address.chars()) == 0;
        // A stanza that does not match reads as an empty text, so net[0] below can be tested in
        // either case.
        const char *net = match ? a->get_string(KW_NETWORK_TYPE) : "";
        if (match && net[0] != '\0') {
            // The text is copied before the reference on its stanza is given back.
            network = string(net);
            a->rel_ref("EvaluateAdapterPhysnet");
            return 0;
        }
        a->rel_ref("EvaluateAdapterPhysnet");
        // The first match decides. If it has an empty network_type, a later stanza with the same
        // name and address is not tried and the default is used.
        if (match) break;
    }
    CvCluster *c = CvConfigTree::cluster();
    network = string(c != nullptr ? c->get_string(KW_DEFAULT_NETWORK) : "");
    return 1;
}
