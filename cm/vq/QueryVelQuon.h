// The query of the massively parallel machine (150): the machine with its
// base partitions, switches and wires (flags 1), the same with only the
// named base partitions (0x4000; the first name "all" names them all), or
// the named partitions in a record of their own (0x8000).
//
// In:  one QueryParms record.
// Out: a record holding the int 1 and a record holding the machine; or,
//      when the query fails, a record holding the int 0 and an empty one.
// Who: anyone authenticated.
#ifndef CM_VQ_QUERYVELQUON_H
#define CM_VQ_QUERYVELQUON_H

#include "cvapi/process/TransAction.h"
#include "cm/tx/UserCmd.h"

class QueryVelQuon : public UserCommand {
  public:
    QueryVelQuon(CvStream *s, Machine *m) : UserCommand(s, m), _flags(0) {}
    int do_command() override;

  private:
    int _flags;
};

#endif
