// The list of completed steps' checkpoint files and its clean-up program
// (CkptCleanup.cpp; the timer is LmDaemon's CkptCleanupTimer).
#ifndef SCHEDD_RECORDS_CKPTCLEANUP_H
#define SCHEDD_RECORDS_CKPTCLEANUP_H

#include "cvapi/base/cvstring.h"

// The list line of a step's checkpoint file: the file when it is an
// absolute name, else the directory, "/" and the file; a newline ends it.
// 1 with the line, or 0 with the reason in *why when the name is not
// recorded: no file, a newline in a name, a directory that is not
// absolute, or a file that lies outside the directory once "." and ".."
// are resolved.
int ckpt_list_line(const string &dir, const string &file, string &line, string *why);

#endif
