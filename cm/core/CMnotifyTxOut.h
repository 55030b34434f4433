// CM_Notify (67): the negotiator tells the master daemon of its machine that
// it runs. Sent once by startThreads, after the listeners are open. The body
// is empty: the request is the code record followed by an empty record.
#ifndef CM_CORE_CMNOTIFYTXOUT_H
#define CM_CORE_CMNOTIFYTXOUT_H

#include "cvapi/process/TransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
  public:
    enum { CODE = 67 };
    CMnotifyTxOut() : OutboundTransAction(CODE, STREAM) {}
    ~CMnotifyTxOut() override {}
    // Runs without the daemon-wide thread control.
    void set_thread_control() override;
    int do_command() override;
};

#endif
