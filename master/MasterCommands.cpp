#include "master/MasterCommands.h"

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/hier/HierarchicalCommunique.h"
#include "cvapi/process/CommandDriver.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Root, an administrator or the daemons' own user.
int peer_is_daemon(const CvIdentity &peer) {
    if (!peer.valid()) return 0;
    if (peer.uid() == 0 || peer.isCorvaneAdministrator()) return 1;
    char *daemon_user = CvConfigTree::param("CORV_USER");
    int same = peer.userName() == string(daemon_user && *daemon_user ? daemon_user : "corvane");
    delete[] daemon_user;
    return same;
}

int refuse_non_daemon(InboundTransAction *tx, const char *what) {
    if (peer_is_daemon(tx->identity())) return 0;
    dprintfx(D_ALWAYS, "%s from %s refused: %s is not a Corvane daemon.\n", what,
             tx->identity().peerHost().chars(), tx->identity().userName().chars());
    return 1;
}

}  // namespace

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
    for (const Row &r : rows) {
        t.setEntry(r.code, r.name, r.handler);
        if (order) order->push_back(r.code);
    }
}

int MasterUnservedCommand::do_command() {
    CvStream *s = getStream();
    s->decode();
    s->skiprecord();
    dprintfx(D_ALWAYS, "%s from %s: this master does not serve the transaction; nothing is done.\n", _what,
             identity().peerHost().chars());
    setStatus(1);
    return 0;
}

int CMtimeoutCommand::commandFilter() { return refuse_non_daemon(this, "CMtimeout"); }

int CMtimeoutCommand::do_command() {
    CvStream *s = getStream();
    s->decode();
    string cm;
    int rc = s->route(cm);
    s->skiprecord();
    if (!rc) {
        dprintfx(D_ALWAYS, "CMtimeout: cannot receive the central manager's name from %s.\n",
                 identity().peerHost().chars());
        setStatus(0);
        return 0;
    }
    dprintfx(D_ALWAYS, "CMtimeout: a daemon on %s lost the central manager %s.\n", identity().peerHost().chars(),
             cm.chars());
    setStatus(1);
    return 0;
}

int CMnotifyCommandIn::commandFilter() { return refuse_non_daemon(this, "CMnotify"); }

int CMnotifyCommandIn::do_command() {
    CvStream *s = getStream();
    s->decode();
    s->skiprecord();
    dprintfx(D_ALWAYS, "CMnotify: the negotiator on %s runs.\n", identity().peerHost().chars());
    setStatus(1);
    return 0;
}

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd_here, int schedd_here)
    : OutboundTransAction(169, STREAM), _startd_here(startd_here), _schedd_here(schedd_here) {
    setDestination(CV_KIND_CM);
}

int SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    int rc = s->route(_startd_here) && s->route(_schedd_here) && s->endofrecord(true);
    setStatus(rc ? 1 : 0);
    return status();
}
