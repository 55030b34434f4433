// cvq's -f / -r categories: the 31 words, their codes and columns.
#ifndef COMMANDS_LIB_CVQCATEGORIES_H
#define COMMANDS_LIB_CVQCATEGORIES_H

#include "commands/lib/CmdFrame.h"
#include "commands/lib/DisplayRecord.h"

namespace cvq {

enum { CATEGORY_COUNT = 31, MAX_CATEGORY_CODES = 32 };

extern const CmdCategory kCategories[CATEGORY_COUNT];
extern const CmdCategoryTable kCategoryTable;

// CheckUserFormat over cvq's table.
int CheckUserFormat(const char *word, int *codes, int count, int *code);
// GetUserFormatList over cvq's table, with room for MAX_CATEGORY_CODES.
int GetUserFormatList(char ***cursor, int *codes, int *count);

}  // namespace cvq

#endif
