// Texts of times, sizes and limits for the commands' listings. One form
// each:
//
//   NLS_Time_r(t)               local time "Sun Dec 27 00:46:40 2026"; "UNKNOWN" for 0
//   format_time(s)              "HH:MM:SS", with "D+" in front from one day on
//                               ("1+02:03:04"); fractions of a second dropped;
//                               a negative value "00:00:00"
//   AbbreviatedTimeFormat(s)    the non-zero units of days, hours, minutes and
//                               seconds: "1d 2h 3m 4s", "5m", "0s"
//   AbbreviatedByteFormat2(b)   bytes in the largest unit of 1024 the value
//                               reaches, three decimals: "512 b", "1.500 kb",
//                               "2.000 gb" (units b kb mb gb tb pb eb)
//   AbbreviatedByteFormat3(b)   the same with one decimal: "1.5 kb"
//   FormatTimeLimit(l)          "undefined" (below 0), "unlimited" (at or above
//                               CV_RLIM_INFINITY), else "N seconds (format_time)"
//                               ("3600 seconds (01:00:00)")
//   FormatByteLimit(l)          "undefined", "unlimited", else
//                               "N bytes (AbbreviatedByteFormat2)"
//   FormatUnitLimit(l)          "undefined", "unlimited", else "N"
//   Format*Limits(hard, soft)   the two texts joined by ", "
//
// DisplayClusterFiles(job) prints, for the long listings, one line per
// cluster input file and one per cluster output file of the job, each as
// its statement gave it ("local path,remote path"):
//   " Cluster Input File: /u/in,/scratch/in"
//   "Cluster Output File: /u/out,/scratch/out"
// and nothing for a job without them (or no job).
//
// AdjustSoftLimit64/32 make a pair consistent in place: a soft limit above
// a set hard limit becomes the hard limit; an unset soft limit (below 0)
// under a set hard limit takes the hard limit.
#ifndef CVAPI_API_FORMATTERS_H
#define CVAPI_API_FORMATTERS_H

#include <cstdint>
#include <ctime>

#include "cvapi/base/cvstring.h"

class Job;

string NLS_Time_r(time_t t);
string format_time(double seconds);
string AbbreviatedTimeFormat(int64_t seconds);
string AbbreviatedByteFormat2(int64_t bytes);
string AbbreviatedByteFormat3(int64_t bytes);

string &FormatTimeLimit(string &out, int64_t limit);
string &FormatByteLimit(string &out, int64_t limit);
string &FormatUnitLimit(string &out, int64_t limit);
string &FormatTimeLimits(string &out, int64_t hard, int64_t soft);
string &FormatByteLimits(string &out, int64_t hard, int64_t soft);
string &FormatUnitLimits(string &out, int64_t hard, int64_t soft);

void DisplayClusterFiles(Job *job);

void AdjustSoftLimit64(int64_t &hard, int64_t &soft);
void AdjustSoftLimit32(int &hard, int &soft);

#endif
