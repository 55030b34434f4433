// Column descriptions of the listings and the -f / -r category lists.
//
// Width rule of a record: positive, a fixed width (texts cut to it and
// padded to it); negative, a minimum width (padded to its magnitude, never
// cut); 0, the text whole and unpadded.
#ifndef COMMANDS_LIB_DISPLAYRECORD_H
#define COMMANDS_LIB_DISPLAYRECORD_H

#include "cvapi/base/cvstring.h"

struct DISPLAY_RECORD {
    const char *name;  // default header text (not owned)
    int set;           // catalog set of the header
    int number;        // catalog number of the header
    int width;
};

void set_disp_rec(DISPLAY_RECORD *rec, const char *name, int set, int number, int width);
// Widens the record to the length of `text` when that is longer than the
// width's magnitude (the sign kept; 0 becomes positive).
void resize_disp_rec(DISPLAY_RECORD *rec, const char *text);
// The width's magnitude becomes the larger of its own and |n| (same sign
// rule).
void resize_disp_rec(DISPLAY_RECORD *rec, int n);
// `cell` = `text` formatted by the record's width, left-justified when
// right is 0.
void print_with_width(string &cell, DISPLAY_RECORD *rec, const char *text, int right);
// `cell` = `unit` repeated |width| times, at least once.
void print_separator(string &cell, DISPLAY_RECORD *rec, const char *unit);

// One category of a -f / -r list: the word after "%", its code (a single
// bit) and the column it selects.
struct CmdCategory {
    const char *word;
    unsigned code;
    DISPLAY_RECORD column;
};

struct CmdCategoryTable {
    const CmdCategory *rows;
    int count;
};

// Looks `word` up (exactly, case matters): -1 (code -1) when it is not in
// the table; -2 when its code is among the first `count` entries of codes
// (code stored); 0 otherwise (code stored).
int CheckUserFormat(const CmdCategoryTable &table, const char *word, int *codes, int count, int *code);

// Reads "%word" entries from the cursor into codes (room for `capacity`),
// reporting each word not in the table (2512-296) and each repeated one
// (2512-293); stops at the first word that does not begin with "%" or at
// the end. *count gets the entries stored. -1 when some word was bad, when
// there was no word at all, or when the list holds more words than
// `capacity` (2512-296, nothing stored past the array); else 0.
int GetUserFormatList(const CmdCategoryTable &table, char ***cursor, int *codes, int *count, int capacity);

#endif
