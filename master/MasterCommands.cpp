/*
 * Judges whether a peer is a daemon or sits on this machine, fills the table that maps inbound
 * command codes to their handlers, and tells the negotiator which daemons run here. Both peer
 * checks start from the connection's CvIdentity and answer 0 when it is not valid. The table only
 * pairs codes with handlers; a handler that restricts its callers does so itself, as
 * DisableSavelog does through master_peer_is_daemon.
 */
#include "master/MasterCommands.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/streams/CvStream.h"
#include "master/CentralManager.h"
#include "master/MasterCkpt.h"
#include "master/MasterControl.h"

#include <cstring>

// Root and administrators pass before the configuration is read. For others the user name must
// equal CORV_USER, and an unset or empty CORV_USER counts as "corvane". The array from param
// belongs to this function, and delete[] accepts it when null.
int master_peer_is_daemon(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    if (peer.uid() == 0 || peer.isCorvaneAdministrator()) return 1;
    char *daemon_user = CvConfigTree::param("CORV_USER");
    int same = peer.userName() == string(daemon_user && *daemon_user ? daemon_user : "corvane");
    delete[] daemon_user;
    return same;
}

int master_peer_is_local(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    if (peer.method() == CvIdentity::PEERCRED || peer.method() == CvIdentity::LOCAL) return 1;
    const string mine = cv_machine_address();
    const string &addr = peer.peerAddress();
    if (!mine.empty()) return addr == mine;
    if (strncmp(addr.chars(), "127.", 4) == 0 || addr == "::1") return 1;
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    return ls && cv_same_host(addr, ls->host_name());
}

void master_fill_command_table(CommandTable &t, std::vector<int> *order) {
    struct Row {
        int code;
        const char *name;
        CommandHandler handler;
    };
    static const Row rows[] = {
        {36, "ProtocolReset", &CommandDriver<MasterProtocolResetCommand>::run},
        {103, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run},
        {102, "HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run},
        {68, "CMheartbeat", &CommandDriver<CMheartbeatCommandIn>::run},
        {67, "CMnotify", &CommandDriver<CMnotifyCommandIn>::run},
        {69, "CMrequest", &CommandDriver<CMrequestCommandIn>::run},
        {66, "CMtimeout", &CommandDriver<CMtimeoutCommand>::run},
        {70, "CMretiring", &CommandDriver<CMretiringCommandIn>::run},
        {71, "Control", &CommandDriver<ControlCommand>::run},
        {15, "GetScheddListTx", &CommandDriver<GetScheddListInboundTransaction>::run},
        {51, "RequestSchedType", &CommandDriver<RequestSchedTypeInboundTransaction>::run},
        {121, "DisableSavelog", &CommandDriver<DisableSavelogCommandIn>::run},
        {94, "CkptOrder", &CommandDriver<MasterCkptOrderInboundTransaction>::run},
    };
    // The table and `order` are filled in the same pass, so the reported codes match the entries
    // and their sequence.
    for (const Row &r : rows) {
        t.setEntry(r.code, r.name, r.handler);
        if (order) order->push_back(r.code);
    }
}

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd_here,
                                                                                   int schedd_here)
    : OutboundTransAction(169, STREAM), _startd_here(startd_here), _schedd_here(schedd_here) {
    setDestination(CV_KIND_CM);
}

// The two ints go out in a fixed order, execution daemon first, because the record carries no tags
// to tell them apart. Success means the record was flushed; no answer is read.
int SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    if (!s->route(_startd_here)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        setStatus(0);
        return 0;
    }
    if (!s->route(_schedd_here)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        setStatus(0);
        return 0;
    }
    setStatus(s->endofrecord(true) ? 1 : 0);
    return status();
}
