#include "cvapi/base/cvexcept.h"

#include "cvapi/base/LogBuffer.h"
#include "cvapi/base/Printer.h"

#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

void cvexcept(const char *fmt, ...) {
    LogBuffer text;
    va_list ap;
    va_start(ap, fmt);
    text.vformat(fmt, ap);
    va_end(ap);
    if (text.size() == 0 || text.data()[text.size() - 1] != '\n') text.append("\n", 1);

    Printer *p = Printer::defPrinter();
    // D_TERMLOG: the message also reaches standard error when the log is a
    // file; a silenced or disabled printer still gets the copy there.
    if (p && p->flag_is_set(D_ALWAYS))
        p->print_text(D_ALWAYS | D_TERMLOG, text.data());
    else {
        ssize_t rc = ::write(2, text.data(), text.size());
        (void)rc;
    }
    abort();
}
