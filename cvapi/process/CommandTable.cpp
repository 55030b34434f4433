/*
 * Keeps handlers and log names in one array indexed by transaction code; both lookups go through
 * entry(), whose null result they turn into a null handler or an empty name.
 */
#include "cvapi/process/CommandTable.h"

CommandTable::CommandTable(int count) : _count(count > 0 ? count : 0), _entries(nullptr) {
    // With a count of 0 or less no array exists, and the range checks in setEntry and entry then
    // turn away every code.
    if (_count) _entries = new CommandTableEntry[_count];
}

CommandTable::~CommandTable() { delete[] _entries; }

int CommandTable::setEntry(int code, const char *name, CommandHandler handler) {
    if (code < 0 || code >= _count) return -1;
    // Filling a code twice keeps the later name and handler.
    _entries[code].name = name;
    _entries[code].handler = handler;
    return 0;
}

const CommandTableEntry *CommandTable::entry(int code) const {
    if (code < 0 || code >= _count) return nullptr;
    return &_entries[code];
}

CommandHandler CommandTable::handler(int code) const {
    const CommandTableEntry *e = entry(code);
    return e ? e->handler : nullptr;
}

const char *CommandTable::name(int code) const {
    const CommandTableEntry *e = entry(code);
    return e ? e->name.chars() : "";
}
