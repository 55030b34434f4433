// A user's request about the distributed copy of a scale-across step
// belongs to the main cluster: the negotiator hands it on by running the
// same command there.
#ifndef CM_MULTICLUSTER_SCALEACROSSFORWARD_H
#define CM_MULTICLUSTER_SCALEACROSSFORWARD_H

class CvIdentity;
class cmStep;

// On a cluster of a multi-cluster set whose main cluster is another one,
// runs "<RELEASEDIR>/bin/<command> [<option>] -X <main cluster> <step id>"
// as a child (`option`, when given, says which kind of request the command
// makes: "-r" for a release, "-s" for a system hold)
// (an argument vector, no shell) and waits for it (at most
// kForwardWaitSeconds; a child still running then is killed). The child
// runs as `requester` (its uid, its primary group and its other groups),
// so that the main cluster judges the requester, not this daemon; without
// a requester it is not started. A command name or step id with
// characters outside letters, digits, '.', '_' and '-' is refused. Answers
// 1 when the command ran and ended 0, else 0 (logged: not started, or
// "SA: <command> command has not been sent to the main central manager.").
int process_scale_across_step(cmStep *step, const char *command, const CvIdentity *requester,
                              const char *option = nullptr);

enum { kForwardWaitSeconds = 120 };

#endif
