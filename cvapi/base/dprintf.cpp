// Logging entry points (see dprintf.h); the work is the default printer's.
#include "cvapi/base/dprintf.h"

#include "cvapi/base/LogBuffer.h"
#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/cvstring.h"

#include <atomic>
#include <cerrno>
#include <cstring>

// Passes a message to the default printer when there is one and it has the flags enabled;
// otherwise the message is dropped before anything is formatted. The variadic forms make this test
// themselves, ahead of va_start, instead of calling the va_list forms. The ToBuf forms skip both
// test and printer: they format in a local LogBuffer and then replace the caller's string. The
// command name is shared between threads through one atomic pointer.
int dprintf_flag_is_set(dflags_t flags) {
    Printer *p = Printer::defPrinter();
    return p && p->flag_is_set(flags);
}

void vdprintfx(dflags_t flags, const char *fmt, va_list ap) {
    Printer *p = Printer::defPrinter();
    if (!p || !p->flag_is_set(flags)) return;
    p->vprint(flags, -1, 0, fmt, ap);
}

void vdprintfx(dflags_t flags, int set, int number, const char *fmt, va_list ap) {
    Printer *p = Printer::defPrinter();
    if (!p || !p->flag_is_set(flags)) return;
    p->vprint(flags, set, number, fmt, ap);
}

void dprintfx(dflags_t flags, const char *fmt, ...) {
    Printer *p = Printer::defPrinter();
    if (!p || !p->flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    p->vprint(flags, -1, 0, fmt, ap);
    va_end(ap);
}

void dprintfx(dflags_t flags, int set, int number, const char *fmt, ...) {
    Printer *p = Printer::defPrinter();
    if (!p || !p->flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    p->vprint(flags, set, number, fmt, ap);
    va_end(ap);
}

string &vdprintfToBuf(string &buf, dflags_t flags, int set, int number, const char *fmt, va_list ap) {
    // A negative set means a plain message and keeps fmt as it is; set 0 is still looked up.
    if (set >= 0) fmt = MsgCatalog::process().text(set, number, fmt);
    LogBuffer lb;
    if (!(flags & D_NOHEADER)) lb.header();
    lb.vformat(fmt, ap);
    // buf changes only after formatting has ended, so an argument may point into its old text.
    buf = string(lb.data(), lb.size());
    return buf;
}

string &dprintfToBuf(string &buf, dflags_t flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfToBuf(buf, flags, -1, 0, fmt, ap);
    va_end(ap);
    return buf;
}

string &dprintfToBuf(string &buf, dflags_t flags, int set, int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfToBuf(buf, flags, set, number, fmt, ap);
    va_end(ap);
    return buf;
}

namespace {
std::atomic<const char *> g_command{nullptr};
}

const char *dprintf_command() {
    // Acquire pairs with the release store in dprintf_set_command, so a reader that sees the new
    // pointer also sees the copied characters.
    const char *c = g_command.load(std::memory_order_acquire);
    return c ? c : program_invocation_short_name;
}

void dprintf_set_command(const char *name) {
    // The old text is not freed: another thread may be printing it.
    g_command.store(name ? strdupx(name) : nullptr, std::memory_order_release);
}
