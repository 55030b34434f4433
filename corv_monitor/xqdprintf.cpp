// Message and debug printing of the front end: every message, from the
// catalog or a trace, goes through xcorv_dprintf, which filters by
// category, puts a time stamp in front and hands the result to the Messages
// window (standard output before it exists).
#include <nl_types.h>
#include <signal.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "corv_monitor/xcorv.h"
#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/dprintf.h"

struct XcorvCatalog {
    int process = 0;  // the process catalog (MsgCatalog)
    nl_catd cd = nl_catd(-1);
};

XcorvCatalog *catd = nullptr;
XcorvCatalog *catdc = nullptr;

unsigned long long DebugFlags = D_ALWAYS;
FILE *DebugFP = stderr;
char *ExternDprintfBuffer = nullptr;
void (*ExternDprintfRoutine)(const char *) = nullptr;
char DprintfBuffer[DPRINTF_BUFFER_SIZE];

namespace {
long LogLength = 0;  // characters written to DebugFP
}  // namespace

XcorvCatalog *nls_init(const char *name, const char *program, int flags) {
    XcorvCatalog *c = new XcorvCatalog;
    if (strchr(name, '/')) {
        c->cd = catopen(name, 0);
    } else {
        c->process = 1;
        MsgCatalog::process();  // loads CV_CATALOG's catalog on first use
    }
    return c;
}

const char *xcorv_catgets(XcorvCatalog *cat, int set, int number, const char *def) {
    if (!cat) return def;
    if (cat->process) {
        const char *t = MsgCatalog::process().lookup(set, number);
        return t ? t : def;
    }
    if (cat->cd == nl_catd(-1)) return def;
    return catgets(cat->cd, set, number, def);
}

namespace {

void hand_on(const char *piece) {
    if (ExternDprintfRoutine && ExternDprintfBuffer) {
        // The buffer is DprintfBuffer: pieces longer than it are cut.
        snprintf(ExternDprintfBuffer, DPRINTF_BUFFER_SIZE, "%s", piece);
        ExternDprintfRoutine(ExternDprintfBuffer);
        return;
    }
    FILE *fp = DebugFP ? DebugFP : stdout;
    fputs(piece, fp);
    LogLength += long(strlen(piece));
    // Flushed at once: the front end has no debug log file of its own, and
    // one ended by a signal keeps what it said.
    fflush(fp);
}

}  // namespace

void xcorv_dprintf(unsigned long long flags, ...) {
    if (!(flags & DebugFlags)) return;
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);

    va_list ap;
    va_start(ap, flags);
    XcorvCatalog *cat = nullptr;
    int set = 0, number = 0;
    if (flags & D_NLS) {
        cat = va_arg(ap, XcorvCatalog *);
        set = va_arg(ap, int);
        number = va_arg(ap, int);
    }
    const char *fmt = va_arg(ap, const char *);
    if (!((flags | DebugFlags) & D_NOHEADER)) {
        const char *stamp = "%m/%d %02H:%02M:%02S";
        if ((flags & D_NLS) && cat) stamp = xcorv_catgets(cat, CV_CAT(32, 1, "%m/%d %02H:%02M:%02S"));
        char when[15] = {0};
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        if (strftime(when, sizeof when, stamp, &tm) == 0) when[0] = 0;
        char piece[32];
        snprintf(piece, sizeof piece, "%s ", when);
        hand_on(piece);
    }
    if ((flags & D_NLS) && cat) {
        if (cat->process)
            fmt = MsgCatalog::process().text(set, number, fmt);
        else
            fmt = xcorv_catgets(cat, set, number, fmt);
    }
    static char message[DPRINTF_BUFFER_SIZE];
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    hand_on(message);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void xravlin_dprintf(const char *text) {
    if (message_area.text) {
        tkAddText(&message_area, text, -1);
        return;
    }
    fputs(text, stderr);
}

void MainDebugSet(Widget, XtPointer flag, XtPointer) {
    unsigned long long value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(flag));
    if (value & DebugFlags) {
        xcorv_dprintf(D_ALWAYS, "Unsetting debug flag\n");
        DebugFlags &= ~value;
    } else {
        xcorv_dprintf(D_ALWAYS, "Setting debug flag\n");
        DebugFlags |= value;
    }
}

char *xcorv_format(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return buf;
}
