// cvstatus: the status of the cluster's machines, from each central
// manager asked (the flow and its listings are in commands/lib/cvstatus/).
#include "commands/lib/cvstatus/StatusFlow.h"

int main(int argc, char **argv) { return cvstatus_main(argc, argv); }
