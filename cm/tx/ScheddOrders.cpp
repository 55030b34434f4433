// The machine accounting's orders (see ScheddOrders.h).
#include "cm/tx/ScheddOrders.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

#include "cm/model/cmMachine.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"

namespace {
std::atomic<CmOrderObserver> g_observer{nullptr};
}

const char *order_peer_host(OutboundTransAction *tx)
{
    MachineQueue *q = tx ? tx->queue() : nullptr;
    return q ? q->host().chars() : "";
}

int order_end_record(CvStream &s)
{
    int rc = s.endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    return rc;
}

int order_read_ack(CvStream &s, int *ack)
{
    s.decode();
    *ack = -1;
    int rc = s.route(*ack);
    if (rc) {
        s.skiprecord();
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
    }
    return rc;
}

string order_local_cluster_name()
{
    CvCluster *c = CvConfigTree::cluster();
    if (!c || !c->multicluster())
        return string("");
    return c->name();
}

string order_time_text(int64_t when)
{
    time_t t = static_cast<time_t>(when);
    char buf[64];
    if (!ctime_r(&t, buf))
        return string("UNKNOWN");
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    return string(buf);
}

int wire_time(int64_t t)
{
    if (t <= 0)
        return 0;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

CmEmptyOrder::CmEmptyOrder(int code, int to_schedd) : OutboundTransAction(code, STREAM)
{
    if (to_schedd)
        setDelivery(3, 2);
    else
        setDelivery(2, 4);
}

CmEmptyOrder::~CmEmptyOrder() {}

int CmEmptyOrder::do_command()
{
    if (_stream == nullptr) {
        _status = 0;
        return 0;
    }
    _stream->encode();
    _status = _stream->endofrecord(true) ? 1 : 0;
    return _status;
}

CmOrderObserver cm_set_order_observer(CmOrderObserver fn)
{
    return g_observer.exchange(fn);
}

int cm_queue_order(cmMachine *machine, OutboundTransAction *tx, int to_schedd)
{
    if (machine == nullptr || tx == nullptr)
        return 0;
    CmOrderObserver obs = g_observer.load();
    if (obs != nullptr && obs(machine, tx, to_schedd))
        return 1;
    return to_schedd ? machine->queueSchedd(tx) : machine->queueStartd(tx);
}
