// The command-table handler of one served transaction class:
//
//   table.setEntry(7, "JobNew", &CommandDriver<JobNewCommand>::run);
//
// run(stream, peer, data), in the connection thread of a listener, after
// the listener has authenticated the connection and read the code record:
//   1. new CMD(&stream, peer), get_ref (traced under D_LOCKING);
//   2. stores `data`; counts an inbound transaction on the peer's counter;
//   3. asks commandFilter(): a refusal is logged (catalog set 28, number 1,
//      D_DAEMON|D_NLS) and the transaction does not run; the listener
//      closes the connection after a refused transaction, since its peer
//      gets no reply;
//   4. otherwise reExecute() until it reports done, then gives up the
//      thread control (Thread::loseControl);
//   5. status 0: counts a failed inbound transaction and answers 0; else
//      answers 1 while the stream still holds its connection, else 0;
//   6. releases its reference (traced), which deletes the transaction
//      unless someone else kept one.
// CMD needs a constructor CMD(CvStream*, Machine*) and the
// InboundTransAction operations.
#ifndef CVAPI_PROCESS_COMMANDDRIVER_H
#define CVAPI_PROCESS_COMMANDDRIVER_H

#include "cvapi/base/dprintf.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvStream.h"

class Machine;

// Gives up the daemon-wide thread control after a transaction.
void cv_driver_lose_control();
// Tells the listener serving this thread that the transaction it runs was
// refused by its filter (the connection is closed afterwards).
void cv_connection_note_refused();
// 1 while the stream still holds a connection.
int cv_stream_connected(CvStream &s);

template <class CMD>
class CommandDriver {
  public:
    static int run(CvStream &stream, Machine *machine, void *data) {
        static const char *const fn = __PRETTY_FUNCTION__;
        CMD *tx = new CMD(&stream, machine);
        int count = tx->get_ref(nullptr);
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, count);
        tx->setData(data);
        TransActionCounter *counter = TransActionCounter::of(machine);
        counter->incrData(TransActionCounter::INBOUND);

        if (tx->commandFilter()) {
            dprintfx(D_DAEMON | D_NLS, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                     dprintf_command());
            cv_connection_note_refused();
        } else {
            while (!tx->reExecute()) {
            }
            cv_driver_lose_control();
        }

        int result;
        if (tx->status() == 0) {
            counter->incrData(TransActionCounter::FAILED_INBOUND);
            result = 0;
        } else {
            result = cv_stream_connected(stream) ? 1 : 0;
        }
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn,
                     tx->display_ref() - 1);
        tx->rel_ref(nullptr);
        return result;
    }
};

#endif
