// The per-step orders this part of the daemon queues to a step's execution
// daemons, one machine at a time: the complete-job order (89) and the
// vacate order (56). Each answers 1 when the order was queued to the
// execution daemon of the step's machine at `index`, 0 when it could not
// be (logged).
#ifndef SCHEDD_COMPLETION_STEPORDERS_H
#define SCHEDD_COMPLETION_STEPORDERS_H

class ScheddStep;

int queueCompleteJobOrder(ScheddStep *step, int index);
int queueStartdVacateOrder(ScheddStep *step, int index);

#endif
