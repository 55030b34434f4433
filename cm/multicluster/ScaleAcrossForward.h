// A user's request about the distributed copy of a scale-across step
// belongs to the main cluster: the negotiator hands it on by running the
// same command there.
#ifndef CM_MULTICLUSTER_SCALEACROSSFORWARD_H
#define CM_MULTICLUSTER_SCALEACROSSFORWARD_H

class cmStep;

// On a cluster of a multi-cluster set whose main cluster is another one,
// runs "<RELEASEDIR>/bin/<command> -X <main cluster> <step id>" as a child
// (an argument vector, no shell) without waiting for it; a command name or
// step id with characters outside letters, digits, '.', '_' and '-' is
// refused. Answers 1 when the child was started. Its failure to start, and
// a non-zero exit, are logged.
int process_scale_across_step(cmStep *step, const char *command);

#endif
