// cvstatus's machine records and the listings that print them: the short
// record of each machine, the column table every cvstatus table uses, the
// standard listing, and the custom listings of -f (formatted) and -r (raw).
//
// A record's texts are malloc'd copies it owns; an absent text prints as an
// empty cell, an absent state as "(???)".
#ifndef COMMANDS_LIB_CVSTATUS_STATUSRECORDS_H
#define COMMANDS_LIB_CVSTATUS_STATUSRECORDS_H

#include <cstdint>

#include "commands/lib/DisplayRecord.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class CvMachine;

namespace cvstatus {

struct MACH_STATUS_SHORT {
    char *name;
    int schedd_avail;  // 1 unless the job queue daemon is down (state 7)
    int startd_avail;  // 1 unless the execution daemon's state is "Down"
    char *schedd_state;
    int total_jobs;      // InQ
    int active_jobs;     // running + pending + starting + remove pending (Act)
    char *startd_state;  // "Drain" told apart as "Draining" / "Drained"
    int running_tasks;   // Run
    double load_avg;     // 0.0 when negative
    int keyboard_idle;   // 9999 at 10000 and above
    char *arch;
    char *opsys;
    int64_t virtual_memory;  // free, kb
    int64_t memory;          // physical, mb
    int64_t disk;            // free in the execute directory, kb
    int max_tasks;           // the run policy's starters, -1 without one
    int cpus;
    int custom_metric;
    char *consumable_resources;
    char *cluster_name;
    char *mcms;  // null unless the machine binds to multi-chip modules
};

// The run's width and footnote flags: set by the builders and the flag
// routines, never cleared.
struct StatusFlags {
    int W_option = 0;
    int Cmd_Debug = 0;
    int ShortFormat_wide = 0;
    int F_FORMAT_load_avg_large = 0;
    int F_FORMAT_virt_mem_64 = 0;
    int F_FORMAT_real_mem_64 = 0;
    int F_FORMAT_exe_disk_64 = 0;
    int F_resource_larger = 0;
    int schedule_by_resources_flag1 = 0;
    int resources_from_startd = 0;
    int resource_generated = 0;
    int some_startd_is_down = 0;
};
extern StatusFlags flags;
// The SCHEDULE_BY_RESOURCES names the resource texts mark (empty unless a
// listing that prints resources asked for them).
extern Vector<string> *schedule_by_resources_list;

enum { DISP_RECS = 39 };
extern DISPLAY_RECORD dispRecs[DISP_RECS];

// A malloc'd copy of the text ("" for null; OutOfMemory() on failure).
char *copy_text(const char *s);
// Frees the field and sets it to a copy of `value` (null stays null).
void replace_text(char *&field, const char *value);
// Whether the list holds `s`.
bool list_contains(const Vector<string> &list, const string &s);

// The job queue daemon state codes of a machine and their texts.
const char *ScheddStateText(int code);
// The short form of a daemon state for a narrow column ("(???)" for null or
// a text the table does not hold); case does not matter.
const char *ShortenState(const char *state);
// The format of a load average: "%.2f" below 99.99, "%.1f" below 999.9,
// else "%.0f".
const char *p_ndec(double x);
// -1 for a negative value, else the smaller of value and bound.
int64_t z_imax64(int64_t value, int64_t bound);

// Fills `record` from `machine` (texts it holds are freed first).
void CreateMachStatusShort(CvMachine *machine, MACH_STATUS_SHORT *record, const string &cluster_name);
void FreeMachStatusShort(MACH_STATUS_SHORT *record);

// All 39 rows of the column table, the wide widths where their flags are set.
void init_default_disp_recs();

enum { DISPLAY_HEADER = 1, DISPLAY_SEPARATOR = 2, DISPLAY_ROW = 4, DISPLAY_MEASURE = 8 };

// The header (or, with `separator`, the separator) line over the rows of
// the column table, cells joined by one blank; a header widens its row.
void StatusTableLine(const int *rows, int n, bool separator);

void Set_ShortFormat_Flags(MACH_STATUS_SHORT **records, int count);
// kind 1 the header line, 4 the record's line, 8 widens Name to the record.
void DisplayShortFormat(int kind, MACH_STATUS_SHORT *record);

// The categories of -f and -r.
extern const CmdCategoryTable kStatusCategories;
int CheckUserFormat(const char *word, int *codes, int count, int *code);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT **records, int count);
// kind 1 header, 4 row, 8 measure; nothing with null codes.
void DisplayUser_F_Format(int kind, const int *codes, int n, MACH_STATUS_SHORT *record);
// The raw line of a record (nothing for a null record or codes).
void DisplayUser_R_Format(const int *codes, int n, MACH_STATUS_SHORT *record);

// The standard-listing order: architecture, operating system, name (a
// missing key compares equal).
int Name_Comp(const void *a, const void *b);

}  // namespace cvstatus

#endif
