// cvstatus: the machine status command. Its flow: the frame, the options
// and their conflicts, the loop over the clusters (the local one, or each
// of -X), the cluster and machine queries to each central manager, the
// records, their order and the listing of the chosen mode, and the
// summary.
//
// Listings built here: the standard one (with the summary when no host was
// named), -f (formatted categories, with the summary likewise), -r (raw
// categories), -R (each machine's consumable resources), -M (each
// machine's multi-chip modules) and -F (the cluster's floating resources).
// The long, adapter, cluster-information and Vel Quon listings are not
// built in this installation: their options are read and checked, and the
// command then says the listing is not available.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSFLOW_H
#define COMMANDS_LIB_CVSTATUS_STATUSFLOW_H

int cvstatus_main(int argc, char **argv);

namespace cvstatus {

// Releases the frame's printers and exits with rc.
[[noreturn]] void finish(int rc);
// The short usage (15/104), then exit(status).
[[noreturn]] void usage(int status);
// The extended usage (15/105), then exit(0).
[[noreturn]] void extended_usage();
// 2512-039 for `letter` with the list of the options it conflicts with, then
// usage(1).
[[noreturn]] void flagIncompatibility(char letter, const char *list);

}  // namespace cvstatus

#endif
