// cvq: lists the job steps of the queue, from the central manager or, with
// -x, from each job queue daemon (the flow and its listings are in
// commands/lib/cvq/).
#include "commands/lib/cvq/CvqFlow.h"

int main(int argc, char **argv) { return cvq_main(argc, argv); }
