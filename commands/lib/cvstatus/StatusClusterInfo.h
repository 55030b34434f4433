// cvstatus -C: the multi-cluster settings that job queue daemons hold,
// asked of the daemons of `hosts` (null or empty: the local cluster's
// outbound daemons, or the inbound daemons of the cluster CV_CLUSTER_LIST
// names) and printed as key and value lines.
#ifndef COMMANDS_LIB_CVSTATUS_STATUSCLUSTERINFO_H
#define COMMANDS_LIB_CVSTATUS_STATUSCLUSTERINFO_H

namespace cvstatus {

void ProcessClusterInfo(char **hosts);

}  // namespace cvstatus

#endif
