// The master's orders to a daemon's log (see LogOrders.h).
#include "cvapi/process/LogOrders.h"

#include <atomic>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

std::atomic<int> g_save_logs{1};

const char *order_name(int code) {
    switch (code) {
        case 111:
            return "logging";
        case 112:
            return "saving of log files";
        default:
            return "the log buffer";
    }
}

}  // namespace

int cv_switch_log(int on) {
    Printer *p = Printer::defPrinter();
    if (!p) return 1;
    const int was = p->flag_is_set(D_ALWAYS) ? 1 : 0;
    if (was && !on) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->disablePrint();
    } else if (!was && on) {
        p->enablePrint();
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

int cv_save_logs() { return g_save_logs.load(); }

int LogOrderInboundTransaction::refuse() {
    dprintfx(D_ALWAYS,
             "Transaction %d (%s) from %s (%s) refused: only a Corvane daemon account (root or CORV_USER) "
             "orders it.\n",
             transactionCode(), order_name(transactionCode()), identity().userName().chars(),
             identity().peerAddress().chars());
    return 1;
}

int LogOrderInboundTransaction::do_command() {
    CvStream &s = *getStream();
    const int code = transactionCode();
    s.decode();
    if (code == 170) {
        dprintfx(D_PERF, "@@@ Dumplogs\n");
        s.skiprecord();
        if (Printer *p = Printer::defPrinter()) p->flush();
        dprintfx(D_FULLDEBUG, "Dumplogs: the messages held back by the log are written to the log file.\n");
        setStatus(1);
        return 0;
    }
    dprintfx(D_PERF, code == 111 ? "@@@ ControlLogging\n" : "@@@ ControlSavelogs\n");
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e || e->type() != 29) {
        dprintfx(D_ALWAYS, "%s: Error receiving the control value for %s.\n", dprintf_command(),
                 order_name(code));
        Element::free_decoded(e);
        setStatus(0);
        return 0;
    }
    const int on = e->to_int() == 1;
    Element::free_decoded(e);
    s.skiprecord();
    if (code == 111) {
        cv_switch_log(on);
    } else {
        dprintfx(D_ALWAYS,
                 on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        g_save_logs.store(on ? 1 : 0);
    }
    int one = 1;
    s.encode();
    setStatus(s.route(one) && s.endofrecord(true) ? 1 : 0);
    return 0;
}
