// Small utilities of the command layer and the builder.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/xcorv.h"

// Grows the array by step elements, keeping one slot beyond *capacity that the count leaves out.
// On a null array, index and step are ignored and a capacity of 0 becomes 1.
void gui_list_realloc(void *array_address, int index, int *capacity, int step, size_t size) {
    char **array = static_cast<char **>(array_address);
    if (!*array) {
        if (*capacity == 0) *capacity = 1;
        *array = static_cast<char *>(xq_malloc(size_t(*capacity + 1) * size));
        return;
    }
    char *grown = static_cast<char *>(realloc(*array, size_t(*capacity + step + 1) * size));
    if (!grown) {
        xq_malloc(size_t(-1) / 2);  // reports and exits
        return;
    }
    *capacity += step;
    // index must not exceed the old capacity: with capacity 10, step 10 and index 10, this clears
    // elements 10 to 20, the last of the 21 allocated.
    memset(grown + size_t(index) * size, 0, size_t(step + 1) * size);
    *array = grown;
}

void gsub(char *text, char from, char to) {
    for (char *p = text; p && *p; ++p)
        if (*p == from) *p = to;
}

// Copies the text before the first space or letter, so "512mb" gives "512"; the characters are not
// checked to be digits.
char *get_int_value(const char *text) {
    size_t n = 0;
    while (text[n] && text[n] != ' ' && !isalpha(static_cast<unsigned char>(text[n]))) ++n;
    char *r = static_cast<char *>(xq_malloc(n + 1));
    memcpy(r, text, n);
    return r;
}

// Answers a new text: the unit, or " " when the text is blank or has only a number. An invalid
// unit gives null.
char *get_unit_value(char *text) {
    char *p = text;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return xq_strdup(" ");
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return xq_strdup(" ");
    char *unit = p;
    if (*p == 'b' || *p == 'w') {
        ++p;
    } else if (strchr("egkmpt", *p) && *p) {
        // A prefix needs b or w after it: "10kb" gives "kb", "10k" gives null.
        ++p;
        if (*p != 'b' && *p != 'w') return nullptr;
        ++p;
    } else {
        return nullptr;
    }
    if (*p && !isspace(static_cast<unsigned char>(*p))) return nullptr;
    // The copy below relies on this cut to hold the unit alone.
    if (*p) *p = 0;  // cuts the caller's text after the unit
    return xq_strdup(unit);
}

const char *status_shorten(const char *state) {
    static const struct {
        const char *name, *brief;
    } table[] = {
        {"Avail", "Avail"},     {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (!state) return "(?\?\?)";
    for (const auto &e : table)
        if (strcasecmp(state, e.name) == 0) return e.brief;
    return "(?\?\?)";
}
