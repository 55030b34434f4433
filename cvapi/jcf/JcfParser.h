// From a job command file to a job.
//
//   JcfContext ctx;                              // who submits, from where
//   JcfParse parse;
//   CvError *err = nullptr;
//   if (cvparseM("job.cmd", parse, ctx, &err) == 0 && cvparseV(parse, ctx, &err) == 0)
//       ... parse.job
//
// cvparseM reads the statements (JcfReader.h) and builds the job: one
// JobStep per "queue" statement, each with its StepVars, one Node and one
// Task with its TaskVars (a parallel or MPICH step's node holds the master
// task, one instance of the program, before that task). Every step starts from the values of the step
// before it (the first from the defaults below); a statement changes the
// values of the step being read and of the steps after it. A step without
// "executable" runs the job command file itself as its script.
//
// Defaults: class "No_Class", group "No_Group", input, output and error
// "/dev/null", initialdir the submit directory, notification complete,
// checkpoint no, user_priority 50, one node of one task.
//
// cvparseV checks the steps against the configuration: the class is
// configured (other than "No_Class") and open to the user and group
// (include_users, exclude_users, include_groups, exclude_groups), the group
// is configured (other than "No_Group"), and the wall-clock limit is within
// the class's.
//
// Both answer 0, or -1 with one CvError (the caller's) whose text names the
// file, the line, the keyword and the value. Values are data: nothing of
// the file runs at submit time.
#ifndef CVAPI_JCF_JCFPARSER_H
#define CVAPI_JCF_JCFPARSER_H

#include <string>
#include <vector>

#include "cvapi/base/CvError.h"

class Job;

struct JcfContext {
    std::string program = "cvsubmit";  // %1$s of the messages
    std::string user;                  // the submitting user
    std::string group;                 // the user's primary group name
    std::string cwd;                   // the submit directory
    // The user's login shell as the caller already read it from the user's
    // entry; empty: the parser looks `user` up for it.
    std::string shell;
    // A job the job queue daemon has already numbered (a job command file
    // parsed again for a job from another cluster): its number and the
    // host of the daemon that holds it (0 and empty: not numbered yet; the
    // job then keeps number 0 and no id).
    int job_number = 0;
    std::string schedd_host;
    // 1 for such a job: a step without "executable" runs `executable`
    // (the job's program as it was sent, when given) in place of the file
    // being parsed, which is only a copy.
    int remote = 0;
    std::string executable;
};

// Where each step's class, group and wall-clock limit were set (0: by
// default), for cvparseV's messages.
struct JcfStepSource {
    int class_line = 0;
    int group_line = 0;
    int wall_clock_line = 0;
    std::string wall_clock_text;
};

struct JcfParse {
    Job *job = nullptr;  // the caller's once cvparseM succeeded
    std::string path;
    std::vector<JcfStepSource> steps;
};

int cvparseM(const char *path, JcfParse &out, const JcfContext &ctx, CvError **err);
int cvparseV(JcfParse &in, const JcfContext &ctx, CvError **err);

// Value readers (also for the tests): 1 when the text is a value of the
// kind; the limits give hard and soft (soft = hard when one is given;
// "unlimited" gives CV_RLIM_INFINITY).
int jcf_time_value(const char *text, long long *seconds);
int jcf_size_value(const char *text, long long *bytes);
int jcf_limit_value(const char *text, int kind, long long *hard, long long *soft);
int jcf_date_value(const char *text, long long *when);

#endif
