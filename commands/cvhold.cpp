// cvhold: puts job steps on hold (user or system) or releases them, through the
// central manager, which decides by the requester's identity.
#include "commands/lib/JobControl.h"

int main(int argc, char **argv) { job_control_main(JC_HOLD, argc, argv); }
