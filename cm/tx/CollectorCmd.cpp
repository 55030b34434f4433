// Machine reports of execution and job queue daemons: StartdInfo (20),
// ScheddInfo (19) and the ScheddInfo applied at once (23), with the local
// orders that apply the reports of 20 and 19 on the reporting machine's
// local queue (see CollectorCmd.h).
//
// A report buffer is the raw bytes of the reporter's encoded machine object,
// received as one datum in the connection thread; its length is bounded by
// the stream (CvStream::MAX_DATUM_LEN) before anything is allocated.
#include "cm/tx/CollectorCmd.h"

#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ConfigTypes.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"

namespace {

const char *const kReporterTag = "InboundColTransAction";
const char *const kLocalTag = "machine report local order";

// 1 when the peer host may have a machine record made for it.
int may_make_machine(const string &host) {
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || !cl->configured_machines_only()) return 1;
    CvStanza *stanza = CvConfigTree::find_stanza(host.chars(), CV_MACHINE);
    if (stanza == nullptr) return 0;
    stanza->rel_ref("CvConfigTree::find_stanza");
    return 1;
}

// 1 when the buffer holds one whole machine record. The check decodes into
// a scratch machine, so that a cut or garbled report leaves nothing of
// itself in the reporter's machine.
int decodes_as_machine(const datum &buffer) {
    if (buffer.dptr == nullptr || buffer.dsize <= 0) return 0;
    CvMemStream s(buffer.dptr, static_cast<size_t>(buffer.dsize));
    s.decode();
    CvMachine scratch;
    Element *e = &scratch;
    return Element::route_decode(s, e);
}

// Frees the buffer's bytes by routing it in the free direction.
void free_bytes(datum *buffer) {
    if (buffer == nullptr) return;
    CvMemStream s;
    s.set_direction(CvStream::FREE);
    s.route(*buffer);
}

// Applies a report buffer to the machine with `apply` once the buffer has
// shown that it holds one whole machine record; frees the bytes in every
// case. -1 when the buffer does not decode (nothing of it is applied),
// else the result of `apply`.
int apply_report(cmMachine *m, datum *buffer, int (cmMachine::*apply)(CvStream &)) {
    if (!decodes_as_machine(*buffer)) {
        free_bytes(buffer);
        return -1;
    }
    int rc;
    {
        CvMemStream s(buffer->dptr, static_cast<size_t>(buffer->dsize));
        s.decode();
        rc = (m->*apply)(s);
    }
    free_bytes(buffer);
    return rc;
}

cmMachine *hold(cmMachine *m) {
    if (m != nullptr) m->get_ref(kLocalTag);
    return m;
}

}  // namespace

// ---- InboundColTransAction -------------------------------------------------

InboundColTransAction::InboundColTransAction(CvStream *s, Machine *m)
    : InboundTransAction(s, m), _reporter(nullptr) {
    if (m != nullptr) {
        _reporter = dynamic_cast<cmMachine *>(m);
        if (_reporter != nullptr) _reporter->get_ref(kReporterTag);
    }
}

InboundColTransAction::~InboundColTransAction() {
    if (_reporter != nullptr) _reporter->rel_ref(kReporterTag);
}

int ScheddResetCommand::commandFilter() {
    const CvIdentity &peer = identity();
    if (transactionCode() != 180 || peer.method() != CvIdentity::TLS)
        return InboundColTransAction::commandFilter();
    if (!cm_peer_is_main_cluster(peer)) {
        dprintfx(D_ALWAYS, "Transaction %d from cluster %s (%s) refused: it is not the main cluster.\n",
                 transactionCode(), peer.clusterName().chars(), peer.peerAddress().chars());
        return 1;
    }
    if (_reporter == nullptr && peer.peerHost().length() > 0)
        _reporter = cmMachine::get_machine(peer.peerHost(), kReporterTag);
    if (_reporter == nullptr) return 1;
    setMachine(_reporter);
    return 0;
}

int InboundColTransAction::commandFilter() {
    const CvIdentity &peer = identity();
    if (!peer.valid() || !cm_peer_is_daemon(peer)) {
        dprintfx(D_ALWAYS, "Transaction %d from %s refused: %s is not a Corvane daemon or administrator.\n",
                 transactionCode(), peer.peerHost().chars(), peer.userName().chars());
        return 1;
    }
    if (_reporter != nullptr) return 0;
    const string &host = peer.peerHost();
    if (host.length() == 0) {
        dprintfx(D_ALWAYS, "Transaction %d refused: the peer has no host name.\n", transactionCode());
        return 1;
    }
    _reporter = cmMachine::find_machine(host, kReporterTag);
    if (_reporter == nullptr && may_make_machine(host))
        _reporter = cmMachine::get_machine(host, kReporterTag);
    if (_reporter == nullptr) {
        dprintfx(D_ALWAYS, "Transaction %d from %s refused: %s is not a configured machine.\n",
                 transactionCode(), host.chars(), host.chars());
        return 1;
    }
    setMachine(_reporter);
    return 0;
}

void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_reporter == nullptr) return;
    CM_MACHINE_LOCK(_reporter);
    _reporter->setFlag(cmMachine::TRANSACTION_SEEN);
    CM_MACHINE_UNLOCK(_reporter);
}

const char *InboundColTransAction::reporterName() const {
    if (_reporter != nullptr) return _reporter->name().chars();
    return identity().peerHost().chars();
}

datum *InboundColTransAction::receiveReport() {
    CvStream *s = getStream();
    if (s == nullptr) {
        setStatus(0);
        return nullptr;
    }
    s->decode();
    datum *buffer = new datum{nullptr, 0};
    if (!s->route(*buffer)) {
        delete buffer;
        setStatus(0);
        return nullptr;
    }
    return buffer;
}

// ---- the local orders ----------------------------------------------------------

MachineReportLocalTransaction::MachineReportLocalTransaction(int code, cmMachine *machine, datum *buffer)
    : OutboundTransAction(code, STREAM), _cm_machine(hold(machine)), _buffer(buffer) {
    setMachine(machine);
}

MachineReportLocalTransaction::~MachineReportLocalTransaction() {
    free_bytes(_buffer);
    delete _buffer;
    if (_cm_machine != nullptr) _cm_machine->rel_ref(kLocalTag);
}

int MachineReportLocalTransaction::reInit(int) {
    // The same bytes would fail the same way.
    return REINIT_DROP;
}

int MachineReportLocalTransaction::applyReport(int (cmMachine::*apply)(CvStream &)) {
    if (_cm_machine == nullptr || _buffer == nullptr) {
        setStatus(0);
        return 0;
    }
    const int rc = apply_report(_cm_machine, _buffer, apply);
    setStatus(rc > 0 ? 1 : 0);
    return rc;
}

// ---- StartdInfo (20) ---------------------------------------------------------

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

int StartdInfoInboundTransaction::do_command() {
    datum *buffer = receiveReport();
    if (buffer == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", reporterName());
        return 0;
    }
    dprintfx(D_PERF, "@@@ StartdInfo machine %s\n", reporterName());
    if (reporter() == nullptr) {
        free_bytes(buffer);
        delete buffer;
        setStatus(0);
        return 0;
    }
    reporter()->queueLocal(new StartdInfoLocalTransaction(reporter(), buffer));
    return status();
}

void StartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

int StartdInfoLocalTransaction::do_command() {
    if (applyReport(&cmMachine::startdInfo) < 0)
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", _cm_machine->name().chars());
    return status();
}

// ---- ScheddInfo (19, 23) -------------------------------------------------------

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

int ScheddInfoInboundTransaction::do_command() {
    static const char *const fn = __PRETTY_FUNCTION__;
    datum *buffer = receiveReport();
    if (buffer == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", reporterName());
        return 0;
    }
    dprintfx(D_PERF, "@@@ ScheddInfo %s\n", reporterName());
    if (reporter() == nullptr) {
        free_bytes(buffer);
        delete buffer;
        setStatus(0);
        return 0;
    }
    // The daemon may be heard first by this report (a negotiator just
    // started, a daemon the administration file does not name): its
    // version decides the reservation exchange its reset asks for.
    reporter()->note_protocol_version(getStream()->peer_version());
    reporter()->queueLocal(new ScheddInfoLocalTransaction(reporter(), buffer));

    if (remoteVersion() < 130) return status();
    CvStream &s = *getStream();
    s.encode();
    int interval = FairShare::on() ? FairShare::interval() : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, interval, reporterName());
    if (!s.route(interval)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, interval,
                 reporterName());
    } else if (!s.endofrecord(true)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn, reporterName());
    }
    return status();
}

int ScheddInfoLocalTransaction::do_command() {
    if (applyReport(&cmMachine::scheddInfo) < 0) dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    return status();
}

int ScheddInfoCommand::do_command() {
    dprintfx(D_PERF, "@@@ ScheddInfo  machine %s\n", reporterName());
    CvStream *s = getStream();
    if (s == nullptr || reporter() == nullptr) {
        setStatus(0);
        return 0;
    }
    reporter()->note_protocol_version(s->peer_version());
    setStatus(reporter()->scheddInfo(*s));
    return status();
}
