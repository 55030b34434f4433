// The machine accounting's orders (see ScheddOrders.h).
#include "cm/tx/ScheddOrders.h"

#include <atomic>

#include "cm/model/cmMachine.h"
#include "cvapi/streams/CvStream.h"

namespace {
std::atomic<CmOrderObserver> g_observer{nullptr};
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
