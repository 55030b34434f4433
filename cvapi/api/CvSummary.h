// The accounting summary behind cvsummary: history files read record by
// record (cvapi/model/HistoryRecord.h), each record turned into a CV_job by
// the caller's formatting routine, filtered, printed in the long form or
// totalled, and the totals printed as reports by display_lists.
//
//   int limits[4] = {0, 0, 0, 0};
//   if (cvsummary("", format, 2, nullptr, nullptr, "alice", nullptr, nullptr, "", nullptr,
//                 2, 15, limits, CV_SUMMARY_VERSION, 0) < 0) ... the file was not summarised
//   display_lists();
//
// The reports (layouts in README.md, "cvsummary reports"): one aligned table
// per report kind and section, in the order of the bits below; each row a
// key of the section, then a TOTAL row.
//
// A file that cannot be opened, or holds a damaged record, is reported
// ("2512-921", with the file and the record's byte offset) and answers -1:
// what it held is not reported. The empty file name means the local
// history file (HISTORY of the configuration).
#ifndef CVAPI_API_CVSUMMARY_H
#define CVAPI_API_CVSUMMARY_H

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"

class Job;

enum { CV_SUMMARY_VERSION = 210 };

// Report bits (-r) and section bits (-d).
enum {
    CV_REPORT_NUMERIC = 1,
    CV_REPORT_RESOURCE = 2,
    CV_REPORT_AVG_THROUGHPUT = 4,
    CV_REPORT_MAX_THROUGHPUT = 8,
    CV_REPORT_MIN_THROUGHPUT = 16
};
enum {
    CV_SECTION_USER = 1,
    CV_SECTION_GROUP = 2,
    CV_SECTION_CLASS = 4,
    CV_SECTION_ACCOUNT = 8,
    CV_SECTION_UNIXGROUP = 16,
    CV_SECTION_DAY = 32,
    CV_SECTION_WEEK = 64,
    CV_SECTION_MONTH = 128,
    CV_SECTION_JOBID = 256,
    CV_SECTION_JOBNAME = 512,
    CV_SECTION_ALLOCATED = 1024
};

// One accounting record: a step of a finished job.
struct CV_job {
    struct Machine {
        string name;
        double job_cpu = 0;      // user + system seconds of the job there
        double starter_cpu = 0;  // of its starter
        int64_t max_rss = 0;     // kilobytes
    };
    string job_id, job_name, step_id, owner, group, unix_group, job_class, account, submit_host;
    int state = -1;
    int completion_code = 0;
    int64_t queue_date = 0, dispatch_time = 0, completion_date = 0;  // seconds
    double job_cpu = 0, starter_cpu = 0;                             // over the machines
    std::vector<Machine> machines;
};

// The formatting routine cvsummary calls for each record: fills `out` from
// the job's one step; 0 when the job is not a record (it is passed over).
typedef int (*CvSummaryFormat)(Job *job, CV_job *out);
int format(Job *job, CV_job *out);

// Summarises one history file with the settings of cvsummary's command line
// (null texts select everything; `allocated_full` is the allocated host
// with the local domain). `limits` holds the first and last queue date and
// the first and last completion date (0: no limit). With `long_flag` each
// selected record is printed in the long form at once (with its machines
// when extended has bit 1). 0 or more: the number of records selected; -1:
// the file was not summarised.
int cvsummary(const char *file, CvSummaryFormat fmt, int extended, const char *group, const char *unixgroup,
              const char *user, const char *job_class, const char *allocated, const string &allocated_full,
              const char *job, int report_flags, int section_flags, const int *limits, int version,
              int long_flag);
// Prints the reports collected by the calls of cvsummary (with the report
// and section flags of the last call), then forgets them.
void display_lists();

// Reads a date: MM/DD/YYYY, MM/DD/YY, or a count of seconds since 1970
// (digits). On success 0 and the date put into `datetime`, a 12-digit
// text MMDDYYhhmmss: a calendar date replaces its first six digits and
// keeps the time of day already there; seconds replace all twelve with the
// local date and time of that instant. Non-zero (with a message naming
// `name`) for anything else.
int get_start_date(const char *word, const char *original, const char *name, string &datetime,
                   const char *prog);
// The time of a 12-digit MMDDYYhhmmss text (YY 69-99 in the 1900s, 00-68 in
// the 2000s), local time; -1 for a text that is no valid date and time.
int time_cvt(const string &datetime, const char *name, const char *prog);
// The local domain name (the part of the host's full name after its first
// dot; empty when it has none), cut to fit `len` bytes with its NUL.
void getDomain(char *buf, int len);

#endif
