// The command table of a process: by transaction code (one numbering for
// every daemon), the transaction's log name and its handler. The process
// framework creates it (190 entries, codes 0 to 189) before the process's
// `initialize` fills it; entries nobody fills keep an empty name and no
// handler, and the listeners answer such codes by closing the connection.
//
// The table is written by the main thread before any listener starts and
// only read afterwards, so it takes no lock.
#ifndef CVAPI_PROCESS_COMMANDTABLE_H
#define CVAPI_PROCESS_COMMANDTABLE_H

#include "cvapi/base/cvstring.h"

class CvStream;
class Machine;

// Handler of one code: the inbound stream, the peer's machine object (null
// when the process has no machine model) and the listener's data pointer.
// Answers 1 when the connection may carry another transaction, else 0.
typedef int (*CommandHandler)(CvStream &, Machine *, void *);

struct CommandTableEntry {
    string name;
    CommandHandler handler;
    CommandTableEntry() : handler(nullptr) {}
};

class CommandTable {
  public:
    enum { NUM_COMMANDS = 190 };

    explicit CommandTable(int count = NUM_COMMANDS);
    ~CommandTable();
    CommandTable(const CommandTable &) = delete;
    CommandTable &operator=(const CommandTable &) = delete;

    int size() const { return _count; }
    // Stores the entry of `code`: 0, or -1 when the code is out of range.
    int setEntry(int code, const char *name, CommandHandler handler);
    // Null for a code out of range.
    const CommandTableEntry *entry(int code) const;
    CommandHandler handler(int code) const;
    // Empty text for a code out of range or unfilled.
    const char *name(int code) const;
    // Direct access for table filling: `table[7] = ...`; the code must be in
    // range.
    CommandTableEntry &operator[](int code) { return _entries[code]; }

  private:
    int _count;
    CommandTableEntry *_entries;
};

#endif
