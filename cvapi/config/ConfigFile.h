// Readers of the two configuration files, line syntax only: they hand back
// the keyword lines and stanzas as written, with their line numbers. Values,
// substitution and defaults are CvConfigTree's business.
//
// Both files:
//   - a line whose first non-blank character is '#' is a comment;
//   - a line ending in '\' (blanks after it allowed) continues on the next
//     line; the two are joined with one blank;
//   - blank lines are ignored.
// Two faults fail the reading of a file, with the file and the line in the
// reason: a "$(" that no ")" closes, and a last line that ends in '\'.
//
// Global configuration file: "KEYWORD = value" lines. KEYWORD is letters,
// digits and '_' (not starting with a digit), optionally followed by a
// subscript "[word]"; the value is the rest of the line, without the blanks
// around it. A later line for the same keyword replaces an earlier one.
//
// Administration file: stanzas.
//   name: type = machine|class|user|group|adapter|cluster
//       keyword = value
//       ...
// A header is a line with a ':' before any '='; "type = ..." may instead be
// the first keyword line of the stanza. A class stanza may hold per-user
// sub-stanzas of type user between a line "{" and a line "}":
//   batch: type = class
//       maxjobs = 10
//       {
//           alice: type = user
//               maxidle = 2
//           default: type = user
//               maxqueued = 5
//       }
// Lines that fit none of these are logged (D_ALWAYS) and ignored, and so is
// a stanza without a valid type.
#ifndef CVAPI_CONFIG_CONFIGFILE_H
#define CVAPI_CONFIG_CONFIGFILE_H

#include <string>
#include <vector>

#include "cvapi/base/cvstring.h"

struct CvRawEntry {
    std::string name;   // as written
    std::string value;  // as written, blanks around it removed
    int line;
};

struct CvRawStanza {
    std::string name;
    int type = -1;  // CV_Type (CV_CLASS_USER_STANZA for sub-stanzas)
    int line = 0;
    std::vector<CvRawEntry> entries;
    std::vector<CvRawStanza> subs;  // class stanzas only
};

// Read one file. Answer 0, or -1 with `why` set when the file cannot be
// opened or read or has one of the two faults above (the caller logs it);
// other bad lines are logged and skipped.
int cv_read_global_file(const char *path, std::vector<CvRawEntry> &out, string *why);
int cv_read_admin_file(const char *path, std::vector<CvRawStanza> &out, string *why);

#endif
