// cvq's query flow: the start of its main, the cluster loop, the central
// manager and job queue daemon queries, one answer turned into records and
// listed with its summary line, the job command files of -x -d, and the
// job queue daemon records of -x.
#ifndef COMMANDS_LIB_CVQ_CVQFLOW_H
#define COMMANDS_LIB_CVQ_CVQFLOW_H

#include <vector>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvQueryJobs;
class Job;

// The fields the standard listing (and -p) asks for: every code the rows
// print, and the codes of the objects that hold them.
extern const int kCvqStandardFields[];
extern const int kCvqStandardFieldCount;

// Lists one answer (first and the jobs after it, count of them).
void DisplayJobInfo(CvQueryJobs *query, Job *first, int count, int *categories, int category_count, int kind,
                    int option);
// The listings made from the display records alone (the standard listing,
// -f and -r): their answer is taken job by job as it arrives
// (cvq_take_records: each job's record made and the library job released
// at once) and listed from the records (DisplayJobRecords, which frees
// them).
struct _cvq_job;
struct _cvq_step;
bool cvq_listing_records(int kind);
void cvq_take_records(CvQueryJobs *query, std::vector<_cvq_job *> &jobs);
void DisplayJobRecords(std::vector<_cvq_job *> &jobs, int *categories, int category_count, int kind,
                       int option);
void cvq_free_records(std::vector<_cvq_job *> &jobs);
// Counts a step into an answer's counts by its summary column: 0 waiting,
// 1 pending, 2 running, 3 held, 4 preempted, 5 total (a step of an unknown
// state, or one counted nowhere, adds nothing).
void cvq_count_step(int counts[6], const _cvq_step *step);
// Prints a job's command file (-x -d).
void DisplayUsersJCF(Job *job);

// One job queue daemon to ask: its host and the job and step ids to ask it
// for (null-terminated name arrays, or null).
struct CvqScheddRecord {
    char *host;
    char **jobs;
    char **steps;
    void *unused;
};
// The names of the machines whose job queue daemon is up: their number,
// -1 when the negotiator had nothing to report.
int getActiveScheddList(Vector<string> &names);
// The records to ask: grouped by the daemon that holds each job or step
// (asking the negotiator), else one per host (the local machine without
// hosts). A null-terminated array the caller frees with FreeScheddRecords.
CvqScheddRecord **CreateScheddRecords(char **jobs, char **steps, char **hosts);
void FreeScheddRecords(CvqScheddRecord **records);

// The whole program.
int cvq_main(int argc, char **argv);

#endif
