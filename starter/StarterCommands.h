// The starter's command table: the 18 transactions it serves, in the order
// they are entered. A golden test pins the rows.
#ifndef STARTER_STARTERCOMMANDS_H
#define STARTER_STARTERCOMMANDS_H

#include "cvapi/process/CommandTable.h"

struct StarterCommandRow {
    int code;
    const char *name;
    const char *className;
    CommandHandler handler;
};

// The rows in entry order; `count` receives their number.
const StarterCommandRow *starter_command_rows(int &count);
void starter_fill_command_table(CommandTable &table);

#endif
