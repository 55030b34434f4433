// cvq's listings over the step records: the column table every listing
// uses, the standard listing (and its -x and -b variants) with its sorted
// rows, the custom listings -f and -r, the preemption history -p, and the
// small routines they share (the step id cell, the bounded copy, the list
// counter is in CvqRecords.h).
//
// Every line goes out through the catalog message 15/6 ("%1$s\n").
#ifndef COMMANDS_LIB_CVQ_CVQLISTINGS_H
#define COMMANDS_LIB_CVQ_CVQLISTINGS_H

#include <ctime>

#include "commands/lib/DisplayRecord.h"
#include "commands/lib/cvq/CvqRecords.h"

enum { CVQ_DISP_RECS = 60 };
extern DISPLAY_RECORD dispRecs[CVQ_DISP_RECS];

// One finished row of the standard or -b listing, held for sorting.
struct CVQ_STATUS_LINE {
    int rank;
    int q_sysprio;
    int64_t queue_date;
    char *text;
};

// Fills the column table (slot 35 stays empty).
void init_default_disp_recs();

// type 1 heading, 2 separator, 4 the step's row, 8 widen the columns to
// the step's cells. option 2 the -x columns, 128 the -b columns, any other
// the standard ones.
void DisplayStepStandard(int type, _cvq_step *step, int option);

// The step id cell: host without its domain, ".", job number, ".", step
// number, shortened to `width` characters unless -W.
string CreateIdString(_cvq_step *step, int width, int host_max, int id_max);
// text itself when shorter than n characters, else its first n characters.
string trunc_string(const char *text, int n);

// Prints the held rows (rank descending, then q_sysprio descending, then
// queue date ascending) and frees them.
void DisplayQueryStatusLines();
// The order of two rows: negative when a is listed before b.
int cvq_compare_status_lines(const CVQ_STATUS_LINE *a, const CVQ_STATUS_LINE *b);

// -f: type 1 heading, 2 separator, 4 the row, other types widen (with -W).
void Display_F_Format(int type, _cvq_step *step, int *codes, int count);
// -r: the raw line of the step; nothing for a null step.
void Display_R_Format(_cvq_step *step, int *codes, int count);
// -p: type 1 heading, 2 separator, 4 the rows of the step and an empty line.
void DisplayStepPmpt(int type, _cvq_step *step, int mode);

// Dates of the listings in local time.
string cvq_short_date(int64_t t);  // "%02d/%02d %02d:%02d"; empty below 1
string cvq_raw_date(int64_t t);    // "%02d/%02d/%04d %02d:%02d"; empty below 1

#endif
