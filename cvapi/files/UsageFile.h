// The usage file of a job step: "job_usage.<step id>" in the execute
// directory, holding the step's dispatch usage (the starter's and the job's
// usage and the accounting events of this dispatch).
//
// fileWrite replaces the whole file at once: the record goes to a new file
// beside it, is synced, and is renamed over the old one, so a reader sees
// the old record or the new one, never a mix. Format: the 4 bytes "CVUF", a
// version int (1), the length of the record, the DispatchUsage object in
// the object model's wire form (WIRE_FORM.md), and an FNV-1a check sum of
// those bytes (all numbers XDR).
#ifndef CVAPI_FILES_USAGEFILE_H
#define CVAPI_FILES_USAGEFILE_H

#include "cvapi/base/cvstring.h"

class DispatchUsage;

class UsageFile {
  public:
    // "<dir>/job_usage.<step id>".
    static string fileName(const string &dir, const string &stepId);
    UsageFile(const string &dir, const string &stepId);
    explicit UsageFile(const string &path) : _path(path) {}

    const string &path() const { return _path; }
    int fileExists() const;
    // Removes the file: 0, or 2 when it cannot be removed (a missing file
    // is 0).
    int remove();

    // 0, or 2 when the file cannot be written.
    int fileWrite(DispatchUsage &usage);
    // Reads the record into usage (its usages and events are replaced): 0;
    // 2 when the file cannot be read; 4 when it holds no valid record.
    int fileRead(DispatchUsage &usage);

  private:
    string _path;
};

#endif
