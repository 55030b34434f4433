// cvq -w: the workload figures the execution daemons hold of running
// steps, asked of each machine's execution daemon.
#ifndef COMMANDS_LIB_CVQ_CVQKRP_H
#define COMMANDS_LIB_CVQ_CVQKRP_H

class CvQueryJobs;
class KrpStat;

// The figures of one step on `host`; -1 for null.
int DisplayKrpStatInfo(char *host, KrpStat *stat);
// The first host's figures of the listed step (-h with one step id).
int ProcessKrpStat(char **hosts, char **steps);
// Runs the prepared job query and asks, for each running step it answers,
// the execution daemon of every machine of the step.
int ProcessJobsForKrpStat(CvQueryJobs *query);

#endif
