// Running command programs without blocking: tkSystem shows a command's
// output in the Messages window as it comes, tkPopen collects it and shows
// it in a window of its own at the end. Output arrives through input
// callbacks of the main loop.
//
// Children: the SIGCHLD handler only writes a byte into a pipe; the main
// loop then reaps the runner's own children (and nothing else), so that no
// reaper takes a child another part of the program waits for.
//
// Command lines: words from outside are quoted with cmd_quote; a line
// without shell parts runs from an argument vector, with no shell; a line
// that ends in "&" runs detached (new session, standard files on
// /dev/null, no pipes).
#include <Xm/Form.h>
#include <Xm/Text.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

char *errdetail_lines[SUBMIT_ERROR_SLOTS + 1] = {};

Widget tk_errdetails_text();

namespace {

std::vector<pid_t> children;  // started and not reaped
int open_inputs = 0;          // input callbacks still registered
int sigchld_pipe[2] = {-1, -1};

void close_from_3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) close(fd);
}

[[noreturn]] void exec_parsed(const ParsedCommand &p) {
    if (p.shell) {
        execl("/bin/sh", "sh", "-c", p.line.c_str(), static_cast<char *>(nullptr));
    } else if (!p.argv.empty()) {
        std::vector<char *> argv;
        for (const std::string &a : p.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
    }
    int e = errno;
    char buf[1024];
    const char *fmt =
        xcorv_catgets(catd, CV_CAT(33, 122, "2539-006 Could not execute command %s. errno=%d\n"));
    snprintf(buf, sizeof buf, fmt, p.line.c_str(), e);
    if (write(2, buf, strlen(buf)) < 0) {
    }
    _exit(127);
}

void completion_timeout(XtPointer client, XtIntervalId *) {
    CompletionRecord *r = static_cast<CompletionRecord *>(client);
    if (r && r->callback) r->callback(r);
}

void schedule_completion(CompletionRecord *r) {
    if (r) XtAppAddTimeOut(AppContext, 0, completion_timeout, r);
}

// Reads one chunk (up to 8192 bytes); 0 at end of file or on an error.
ssize_t read_chunk(int fd, char *buf) {
    ssize_t n;
    do n = read(fd, buf, 8192);
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

void end_input(int fd, XtInputId id) {
    XtRemoveInput(id);
    close(fd);
    --open_inputs;
}

void reap_children(XtPointer, int *fd, XtInputId *) {
    char buf[64];
    while (read(*fd, buf, sizeof buf) > 0) {
    }
    for (size_t i = 0; i < children.size();) {
        int status = 0;
        pid_t r = waitpid(children[i], &status, WNOHANG);
        if (r == children[i] || (r < 0 && errno == ECHILD)) {
            if (r > 0)
                xcorv_dprintf(D_FULLDEBUG, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                              int(r), status);
            children.erase(children.begin() + long(i));
        } else {
            ++i;
        }
    }
}

}  // namespace

void sigChldHandler(int) {
    int saved = errno;
    if (sigchld_pipe[1] >= 0 && write(sigchld_pipe[1], "c", 1) < 0) {
    }
    errno = saved;
}

void xcorv_install_sigchld(XtAppContext app) {
    if (sigchld_pipe[0] < 0) {
        if (pipe2(sigchld_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    }
    XtAppAddInput(app, sigchld_pipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), reap_children, nullptr);
}

int tkRunning() { return int(children.size()) + open_inputs; }

std::string cmd_quote(const std::string &word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

ParsedCommand cmd_parse_line(const char *command) {
    ParsedCommand p;
    std::string line = command ? command : "";
    while (!line.empty() && strchr(" \t\n", line.back())) line.pop_back();
    if (!line.empty() && line.back() == '&' && (line.size() < 2 || line[line.size() - 2] != '&')) {
        p.detached = 1;
        line.pop_back();
        while (!line.empty() && strchr(" \t\n", line.back())) line.pop_back();
    }
    p.line = line;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) p.argv.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t e = line.find('\'', i + 1);
            if (e == std::string::npos) {
                p.shell = 1;
                break;
            }
            word += line.substr(i + 1, e - i - 1);
            i = e;
            continue;
        }
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            continue;
        }
        if (strchr("|&;<>()$`\\\"*?[]#~{}!\n", c) || (c == '=' && p.argv.empty())) {
            p.shell = 1;
        }
        word += c;
    }
    if (in_word) p.argv.push_back(word);
    if (p.argv.empty()) p.shell = 1;
    return p;
}

int tkSystem(const char *command, CompletionRecord *completion) {
    ParsedCommand p = cmd_parse_line(command);
    xcorv_dprintf(D_FULLDEBUG, "tkSystem: %s%s\n", p.line.c_str(), p.detached ? " &" : "");
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 117, "2539-001 Could not open input file (/dev/null) for pipe input.\n"));
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 118, "2539-002 %s was not executed.\n"), command);
        return 0;
    }
    if (p.detached) {
        pid_t pid = fork();
        if (pid < 0) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 121, "2539-005 Could not fork process for %s, errno = %d\n"), command,
                          errno);
            close(devnull);
            return 0;
        }
        if (pid == 0) {
            setsid();
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            close_from_3();
            signal(SIGCHLD, SIG_DFL);
            exec_parsed(p);
        }
        close(devnull);
        children.push_back(pid);
        schedule_completion(completion);
        return 1;
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 119, "2539-003 Could not create stdout pipe from %s, errno = %d\n"), command,
                      errno);
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 118, "2539-002 %s was not executed.\n"), command);
        close(devnull);
        return 0;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 120, "2539-004 Could not create stderr pipe from %s, errno = %d\n"), command,
                      errno);
        xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 118, "2539-002 %s was not executed.\n"), command);
        close(devnull);
        close(out[0]);
        close(out[1]);
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 121, "2539-005 Could not fork process for %s, errno = %d\n"), command,
                      errno);
        for (int fd : {devnull, out[0], out[1], err[0], err[1]}) close(fd);
        return 0;
    }
    if (pid == 0) {
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close_from_3();
        signal(SIGCHLD, SIG_DFL);
        exec_parsed(p);
    }
    children.push_back(pid);
    close(devnull);
    close(out[1]);
    close(err[1]);
    XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb,
                  completion);
    bool submit = strncmp(p.line.c_str(), "cvsubmit", 8) == 0;
    XtAppAddInput(AppContext, err[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                  submit ? tkSystemSubmitErrorCb : tkSystemInputReadCb, nullptr);
    open_inputs += 2;
    return 1;
}

void tkSystemInputReadCb(XtPointer client, int *fd, XtInputId *id) {
    static char buf[8193];
    ssize_t n = read_chunk(*fd, buf);
    if (n <= 0) {
        end_input(*fd, *id);
        schedule_completion(static_cast<CompletionRecord *>(client));
        return;
    }
    buf[n] = 0;
    xcorv_dprintf(D_ALWAYS | D_NOHEADER, "%s", buf);
}

void tkSystemSubmitErrorCb(XtPointer, int *fd, XtInputId *id) {
    static char buf[8193];
    ssize_t n = read_chunk(*fd, buf);
    if (n <= 0) {
        if (errdetail_lines[0]) {
            tkErrStringsPopup(errdetail_lines, "Submit failed", 0);
            for (char *&slot : errdetail_lines) {
                free(slot);
                slot = nullptr;
            }
        }
        end_input(*fd, *id);
        return;
    }
    buf[n] = 0;
    xcorv_dprintf(D_ALWAYS | D_NOHEADER, "%s", buf);
    for (int i = 0; i < SUBMIT_ERROR_SLOTS; ++i)
        if (!errdetail_lines[i]) {
            errdetail_lines[i] = strdup(buf);
            break;
        }
}

void tkErrStringsPopup(char **lines, const char *title, int help) {
    Widget text = tk_errdetails_text();
    XtRemoveAllCallbacks(text, XmNhelpCallback);
    if (help >= 0) XtAddCallback(text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(help)));
    tkTextRefresh(text, lines);
    (void)title;
    tkRaise(nullptr, &errdetails_window, nullptr);
}

// ---------------------------------------------------------------- captured commands

namespace {

// Starts a parsed line with its standard output on a pipe (standard input
// from /dev/null); the child, with the pipe's read end in *fd, or -1.
pid_t start_reader(const ParsedCommand &p, int *fd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (child == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        close_from_3();
        signal(SIGCHLD, SIG_DFL);
        exec_parsed(p);
    }
    close(out[1]);
    *fd = out[0];
    return child;
}

}  // namespace

FILE *tk_capture_open(const char *command, pid_t *pid) {
    int fd = -1;
    pid_t child = start_reader(cmd_parse_line(command), &fd);
    if (child < 0) return nullptr;
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        tk_capture_close(nullptr, child);
        return nullptr;
    }
    *pid = child;
    return fp;
}

void tk_capture_close(FILE *fp, pid_t pid) {
    if (fp) fclose(fp);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

struct Collector {
    XtInputId id = 0;
    pid_t pid = -1;
    char **lines = nullptr;
    int count = 0;
    int capacity = 0;
};
std::vector<Collector> collectors;

void free_collector(Collector &c) {
    free_strings(c.lines);
    c = Collector();
}

}  // namespace

void tkPopen(const char *command) {
    ParsedCommand p = cmd_parse_line(command);
    xcorv_dprintf(D_FULLDEBUG, "tkPopen: %s\n", p.line.c_str());
    int out = -1;
    pid_t pid = start_reader(p, &out);
    if (pid < 0) return;
    children.push_back(pid);
    XtInputId id = XtAppAddInput(AppContext, out, reinterpret_cast<XtPointer>(XtInputReadMask),
                                 tkPopenOutputCb, nullptr);
    ++open_inputs;
    if (collectors.empty()) collectors.resize(2);
    Collector *slot = nullptr;
    for (Collector &c : collectors)
        if (c.id == 0) {
            slot = &c;
            break;
        }
    if (!slot) {
        collectors.resize(collectors.size() + 2);
        slot = &collectors[collectors.size() - 2];
    }
    slot->id = id;
    slot->pid = pid;
}

void tkPopenOutputCb(XtPointer, int *fd, XtInputId *id) {
    Collector *c = nullptr;
    for (Collector &e : collectors)
        if (e.id == *id) {
            c = &e;
            break;
        }
    static char buf[8193];
    ssize_t n = read_chunk(*fd, buf);
    if (n > 0 && c) {
        buf[n] = 0;
        if (c->count >= c->capacity) gui_list_realloc(&c->lines, c->count, &c->capacity, 10, sizeof(char *));
        c->lines[c->count++] = strdup(buf);
        return;
    }
    if (n > 0) return;
    if (c) {
        if (c->count > 0) tkPopenStringsPopup(c->lines, "User command output", 0);
        free_collector(*c);
    }
    end_input(*fd, *id);
}

void tkPopenStringsPopup(char **lines, const char *title, int help) {
    Widget shell = tkBuildShell("details", tkDestroy);
    Widget *cell = new Widget(shell);
    ActionItem close_item = {"Close", 1, tkDestroy, cell, 0};
    Widget work = tkCreate_Custom_Dialogue(shell, "details", &close_item, 1, 0);
    Widget text = tkCreateTextWindowText(work, 20);
    if (help >= 0) XtAddCallback(text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(intptr_t(help)));
    tkTextRefresh(text, lines);
    XtAddCallback(
        shell, XmNdestroyCallback,
        [](Widget, XtPointer cell, XtPointer) { delete static_cast<Widget *>(cell); }, cell);
    (void)title;
    tkRaise(nullptr, cell, nullptr);
}
