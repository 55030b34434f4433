// Command-line lists: names, job and step identifiers, clusters, and the
// central manager's record file.
//
// Word list cursor: a char** pointing at the current word of argv (or of a
// list CvGetOpt::list handed out); a null word ends the list. The routines
// advance the caller's cursor past the words they consume.
//
// Name arrays: malloc'd arrays of malloc'd copies, null-terminated, room for
// 128 names at first, grown by 32 (new slots cleared); the caller frees them
// with FreeNames. PROC_ID arrays: the same growth, ended by an entry whose
// job number is 0; freed with FreeProcs (hosts included).
//
// Memory exhaustion prints 2512-010 and answers null (names) or 0.
#ifndef COMMANDS_LIB_CMDARGS_H
#define COMMANDS_LIB_CMDARGS_H

#include <cstdio>

#include "common/SimpleVector.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/cvstring.h"

class CvCluster;
class CvGetOpt;

enum { CMD_LIST_FIRST = 128, CMD_LIST_GROWTH = 32 };

void FreeNames(char **names);
// The words of the option parser's current item, or null when it has none
// (an empty list is freed).
char **TakeList(CvGetOpt &opt);
void FreeProcs(PROC_ID *ids);

// Words up to the first that begins with "-"; with qualify 1 each passes
// through adjustHostName. Null (nothing printed) when the cursor is at the
// end already; an empty array when the first word begins with "-".
char **GetHosts(char ***cursor, int qualify);
// As GetHosts with qualify 1; *count gets the number of names (0 first).
char **GetHosts2(char ***cursor, int *count);
// As GetHosts without any change to the words.
char **GetStrings(char ***cursor);
char **GetStrings2(char ***cursor, int *count);

// Every remaining word (to the end, also words beginning with "-") through
// ConvertToProcId. 1 on success (an empty list gives only the terminator);
// 0 for a refused word (2512-232 printed, *ids null, the cursor on that
// word) or no memory.
int GetProcs(char ***cursor, PROC_ID **ids);
// As GetProcs, stopping at the first word that begins with "-"; *count gets
// the number of identifiers (0 first).
int GetProcs2(char ***cursor, PROC_ID **ids, int *count);

// The step texts (host.job.step) and job texts (host.job) of `ids`. 1 with
// both lists; 0 (both null) for null ids, an empty array, or no memory.
// Entries with a negative job number, no host or a host of 256 characters
// or more are skipped, and so are step numbers below -1.
int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids);
int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *stepCount, int *jobCount);

// Adds the cluster names of a -X list (up to the first word beginning with
// "-") to `clusters`, each once, in order. "any" is refused (message, exit
// 1); "all" adds the local cluster's name and the other configured clusters
// when `local` is part of a multi-cluster set, nothing otherwise.
void GetClusters(char ***cursor, CvCluster *local, SimpleVector<string> &clusters);

// The host the library addresses for the central manager; `fallback`
// ("" when null) when it names none.
string CmCurrentHost(const char *fallback);

// "Corv_CM" in `dir`, opened with `mode` under umask 022; null for a null
// dir, a path longer than the system's limit, or a failing fopen.
FILE *OpenCmFile(const char *dir, const char *mode);
// The central manager named by "Corv_CM" in `dir`: at most 256 bytes, up to
// the first NUL, as a malloc'd text. Null when the file cannot be read. An
// empty record gives "". A record that is no plausible host name gives the
// configured central manager instead (null when none is configured).
char *ReadCmRec(const char *dir);
// 1 when `name` may be a host name (letters, digits, '-', '.', '_', ':';
// at most 256 characters; not beginning with '-' or '.').
int cmd_plausible_hostname(const char *name);

#endif
