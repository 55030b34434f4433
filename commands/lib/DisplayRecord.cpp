// Column records and category lists (see DisplayRecord.h).
#include "commands/lib/DisplayRecord.h"

#include <cstring>
#include <string>

#include "commands/lib/CmdFrame.h"
#include "cvapi/base/dprintf.h"

// Only the pointer to name is kept, so the text must outlive the record.
void set_disp_rec(DISPLAY_RECORD *rec, const char *name, int set, int number, int width) {
    rec->name = name;
    rec->set = set;
    rec->number = number;
    rec->width = width;
}

// The record only ever grows: width 10 with n 4 stays 10, width -6 with n 9 becomes -9, and width
// 0 with n 5 becomes a fixed 5.
void resize_disp_rec(DISPLAY_RECORD *rec, int n) {
    int mag = rec->width < 0 ? -rec->width : rec->width;
    int want = n < 0 ? -n : n;
    if (want <= mag) return;
    rec->width = rec->width < 0 ? -want : want;
}

// A null text counts as length 0 and leaves the width alone. Length is in bytes, as in
// print_with_width.
void resize_disp_rec(DISPLAY_RECORD *rec, const char *text) {
    resize_disp_rec(rec, text ? (int)strlen(text) : 0);
}

void print_with_width(string &cell, DISPLAY_RECORD *rec, const char *text, int right) {
    // As printf's "%-W.Ws" (a positive width: cut and padded to it), "%-Ws"
    // (a negative one: padded to at least its size) or "%s", right-justified
    // without the "-"; widths count bytes. Written directly: a listing
    // formats every cell of every row.
    if (!text) text = "";
    // Width 3 turns "Class" into "Cla"; width -6 keeps a nine-byte text whole and pads "ab" with
    // four blanks.
    size_t len = strlen(text), width = 0;
    if (rec->width > 0) {
        width = static_cast<size_t>(rec->width);
        if (len > width) len = width;
    } else if (rec->width < 0) {
        width = static_cast<size_t>(-static_cast<long>(rec->width));
    }
    // The subtraction is unsigned, so without the test a text longer than its minimum width would
    // wrap to a huge pad.
    const size_t pad = width > len ? width - len : 0;
    std::string out;
    out.reserve(len + pad);
    if (right) out.append(pad, ' ');
    out.append(text, len);
    if (!right) out.append(pad, ' ');
    cell = string(out.data(), out.size());
}

// The width counts repeats of unit, not bytes, so a unit of two bytes gives a cell twice as long.
void print_separator(string &cell, DISPLAY_RECORD *rec, const char *unit) {
    int n = rec->width < 0 ? -rec->width : rec->width;
    if (n < 1) n = 1;
    cell.clear();
    for (int i = 0; i < n; ++i) cell += unit;
}

int CheckUserFormat(const CmdCategoryTable &table, const char *word, int *codes, int count, int *code) {
    for (int i = 0; i < table.count; ++i) {
        if (strcmp(table.rows[i].word, word) != 0) continue;
        *code = (int)table.rows[i].code;
        // Only the first count entries are compared, so the caller must look a word up before it
        // appends the code.
        for (int k = 0; k < count; ++k)
            if (codes[k] == *code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

int GetUserFormatList(const CmdCategoryTable &table, char ***cursor, int *codes, int *count, int capacity) {
    *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    int rc = 0;
    bool overflow_told = false;
    // Moves the caller's own cursor, which ends on the first word without "%" or on the closing
    // null. If the very first word has no "%", the result is 0 with *count 0.
    for (; **cursor && (**cursor)[0] == '%'; ++*cursor) {
        if (*count >= capacity) {
            // Refused as an invalid list rather than stored past the array.
            if (!overflow_told)
                dprintfx(CMD_MSG, 15, 88,
                         "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
                         "specified.\n",
                         cmdName);
            overflow_told = true;
            rc = -1;
            // The loop's step still runs, so surplus words are passed over and the cursor ends
            // beyond the whole list.
            continue;
        }
        int code;
        int r = CheckUserFormat(table, **cursor + 1, codes, *count, &code);
        // Stored before the result is judged, so unknown words (as -1) and duplicates take up
        // slots and are counted. A repeated unknown word is reported as invalid again, never as a
        // duplicate, because its lookup fails first.
        codes[(*count)++] = code;
        if (r == -1) {
            dprintfx(
                CMD_MSG, 15, 88,
                "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                cmdName);
            rc = -1;
        } else if (r == -2) {
            dprintfx(
                CMD_MSG, 15, 85,
                "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                cmdName);
            rc = -1;
        }
    }
    return rc;
}
