// Served transactions of the job queue daemon whose bodies come with later
// parts of the daemon: each has its class (so the command table is whole)
// and, until its body comes, answers as not served (cv_answer_not_served):
// its sender takes that answer as final and goes on with its queue.
#ifndef SCHEDD_CORE_STANDINTRANSACTION_H
#define SCHEDD_CORE_STANDINTRANSACTION_H

#include "cvapi/process/TransAction.h"

class ScheddStandInTransaction : public InboundTransAction {
  public:
    // `answered`: 0 for a code whose senders read no answer.
    ScheddStandInTransaction(CvStream *s, Machine *m, const char *class_name, int answered = 1)
        : InboundTransAction(s, m), _class_name(class_name), _answered(answered) {}
    int do_command() override;

  private:
    const char *_class_name;
    int _answered;
};

#define SCHEDD_STAND_IN(Class)                                                                \
    class Class : public ScheddStandInTransaction {                                          \
      public:                                                                                 \
        Class(CvStream *s, Machine *m) : ScheddStandInTransaction(s, m, #Class) {}           \
    }
// A code whose senders read no answer (a report): nothing is answered.
#define SCHEDD_STAND_IN_UNANSWERED(Class)                                                     \
    class Class : public ScheddStandInTransaction {                                          \
      public:                                                                                 \
        Class(CvStream *s, Machine *m) : ScheddStandInTransaction(s, m, #Class, 0) {}        \
    }

#endif
