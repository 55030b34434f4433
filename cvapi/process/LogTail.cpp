// The tail of a daemon's log in a mail to the administrators (see
// CvNetProcess::tailLogIntoMail in NetProcess.h and LogTail.h).
#include "cvapi/process/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/process/NetProcess.h"

namespace {

// Up to the last `limit` bytes of the regular file at `path` into `out`; a
// first line cut by the limit is dropped. False when the file cannot be
// opened or read, or is not a regular file (a FIFO is never waited on).
bool read_tail(const char *path, size_t limit, std::string &out) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const off_t size = st.st_size;
    const off_t from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    out.assign(static_cast<size_t>(size - from), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, &out[got], out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    if (from > 0) {
        const size_t nl = out.find('\n');
        out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
    return true;
}

// The last `lines` lines of `text`, each ending in a line end.
std::string last_lines(const std::string &text, int lines) {
    if (lines <= 0 || text.empty()) return std::string();
    size_t end = text.size();
    if (text[end - 1] == '\n') --end;  // the last line's own line end
    size_t start = 0;
    int seen = 0;
    for (size_t i = end; i > 0; --i) {
        if (text[i - 1] == '\n' && ++seen == lines) {
            start = i;
            break;
        }
    }
    std::string out = text.substr(start);
    if (out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

int CvNetProcess::tailLogIntoMail(Mailer &mail, int lines, const char *path) {
    return cv_tail_log_into_mail(mail, lines, path, nullptr, nullptr);
}

int cv_tail_log_into_mail(Mailer &mail, int lines, const char *path, const char *label, const char *end) {
    string log;
    if (path != nullptr) {
        log = path;
    } else if (Printer *p = Printer::defPrinter()) {
        log = p->log_file();
    }
    if (lines <= 0) lines = CvNetProcess::TAIL_LOG_LINES;
    std::string text;
    if (log.empty() || !read_tail(log.chars(), CvNetProcess::TAIL_LOG_BYTES, text)) {
        dprintfx(D_ALWAYS, "Can't open %s\n", log.chars());
        mail.append_line("Can't open %s\n", log.chars());
        return -1;
    }
    string line;
    const char *named = label != nullptr ? label : log.chars();
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 35,
                 "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, named);
    mail.append_text(line.chars());
    mail.append_text(last_lines(text, lines).c_str());
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 36,
                 end != nullptr ? end : "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                 lines, named);
    mail.append_text(line.chars());
    return 0;
}
