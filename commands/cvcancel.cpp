// cvcancel: cancels job steps, or with -f vacates the jobs of machines, through the
// central manager, which decides by the requester's identity.
#include "commands/lib/JobControl.h"

int main(int argc, char **argv) { job_control_main(JC_CANCEL, argc, argv); }
