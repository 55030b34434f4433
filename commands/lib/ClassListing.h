// cvclass's listings: the standard table of classes (12 display records,
// FormatClassShortRecord), the long block of every attribute, the text
// helpers, and the footnotes on classes whose slot counts the machines'
// starter limits or the class's job limit cap.
#ifndef COMMANDS_LIB_CLASSLISTING_H
#define COMMANDS_LIB_CLASSLISTING_H

#include <cstdint>

#include "commands/lib/DisplayRecord.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

// In a namespace of their own: the command library holds cvq's globals of
// the same names.
namespace cvclass {

// Globals of cvclass.
extern char **Selected_Classes;  // null-terminated class names, or null for all
extern int Verbose;              // -l
extern int W_option;             // -W
extern int Cmd_Debug;            // -D
extern Vector<string> classes_with_freevalue_limited_by_max_starters;
extern Vector<string> classes_with_maxvalue_limited_by_max_starters;
extern Vector<string> classes_with_freevalue_limited_by_max_jobs;
extern DISPLAY_RECORD class_disp_recs[12];

// The 12 display records of the standard listing.
void init_default_disp_recs();
// Mode 8 widens the records to the row's texts (no row); any other mode
// answers the row.
string FormatClassShortRecord(int mode, const char *name, int64_t job_cpu, int64_t proc_cpu, int free_slots,
                              int max_slots, const char *comment);
// The two header lines and the dash line of the standard listing (the
// records of the second line take the widths of the first's).
void print_class_headers();

// Each element followed by one blank; the empty text for null. The text is
// held until the next call.
const char *strings_to_string(char **list);
// The text without its enclosing double quotes (the trailing one only when
// present); the empty text for null. Held in one buffer until the next call.
char *RemoveQuotes(char *text);
// "User " and the name, right-aligned in `width` columns and cut to them
// (heap text, free it).
char *pad_class_user_name(char *user, int width);

// Collects a class's constraint bits (1, 2, 4) into the three vectors.
void note_class_constraints(const char *name, int bits);
// Footnotes for the classes of the vectors, all of them or only those of
// Selected_Classes (in its order).
void DisplayConstrainedGlobalInfo();
void DisplayConstrainedClassListInfo();

// The long block of one class object of the class query (cv_get_data).
void print_class_long(void *cls);

}  // namespace cvclass

#endif
