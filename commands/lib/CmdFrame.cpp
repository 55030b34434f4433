// The command frame and the helper routines every command links (see
// CmdFrame.h).
#include "commands/lib/CmdFrame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvPrinters.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/NlsCheck.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

const char *cmdName = "";
// The value catopen returns on failure; it stays until start() takes the descriptor of the
// standard-output printer.
nl_catd catd = (nl_catd)-1;

namespace {
int g_rc = 0;
// Lets InternalErrors, OutOfMemory and other helpers without a frame argument release the printers
// before they exit.
CmdFrame *g_frame = nullptr;
}  // namespace

void print_pieces(const CmdMsg *pieces, int count, int newline) {
    for (int i = 0; i < count; ++i)
        dprintfx(CMD_MSG, pieces[i].set, pieces[i].number, pieces[i].text, cmdName);
    if (newline) dprintfx(CMD_PLAIN, "\n");
}

namespace {

const CmdPrinterKind N = CMD_NO_PRINTER, P = CMD_PRINTER, C = CMD_CV_PRINTER;

// The cvsubmit row, for example, reads: no quiet printer, plain printers on both outputs, standard
// error as the default, no ASCII check and no "-?" scan.
const CmdFrameSpec kFrames[] = {
    // name           quiet out err err-default ascii-exit "-?" scan
    {"cvq", P, C, C, 0, 1, 0},         {"cvstatus", N, C, C, 0, 1, 0},
    {"cvqres", C, C, N, 0, 1, 0},      {"cvclass", C, C, N, 0, 1, 0},
    {"cvchres", P, P, N, 0, 1, 0},     {"cvmkres", P, P, N, 0, 1, 0},
    {"cvrmres", P, P, N, 0, 1, 0},     {"cvbind", P, P, N, 0, 1, 0},
    {"cvcancel", P, P, N, 0, 1, 0},    {"cvhold", P, P, N, 0, 1, 0},
    {"cvfavorjob", P, P, N, 0, 1, 0},  {"cvfavoruser", P, P, N, 0, 1, 0},
    {"cvpreempt", P, P, N, 0, 255, 0}, {"cvfs", P, P, N, 0, 1, 0},
    {"cvprio", P, P, N, 0, 1, 0},      {"cvmodify", P, P, N, 0, 1, 1},
    {"cvckpt", P, P, N, 0, 255, 1},    {"cvrunscheduler", P, P, N, 0, 1, 1},
    {"cvacctmrg", P, P, N, 0, 1, 1},   {"cvmovespool", N, C, C, 0, 1, 0},
    {"cvmovejob", N, C, C, 0, 1, 1},   {"cvclusterauth", N, C, C, 0, 1, 1},
    {"cvctl", N, P, P, 0, 1, 1},       {"cvsummary", N, P, N, 0, 1, 1},
    {"cvsubmit", N, P, P, 1, 0, 0},  // its own scan of the words reads "-?"
    {"cvextHVN", N, N, N, 0, 0, 1},
};

}  // namespace

const CmdFrameSpec *cmd_frame_spec(const char *name) {
    // A null name matches no row and ends in the null result; callers that dereference the result
    // need a name from the table.
    for (const CmdFrameSpec &f : kFrames)
        if (name && strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// The row is copied, but cmdName keeps pointing at the row's own text, so that text must outlive
// the frame.
CmdFrame::CmdFrame(const CmdFrameSpec &spec) : _spec(spec), _quiet(nullptr), _out(nullptr), _err(nullptr) {
    cmdName = spec.name;
    dprintf_set_command(spec.name);
    g_frame = this;
}

CmdFrame::~CmdFrame() {
    release();
    // A frame built later has already replaced the pointer, and destroying the older one must not
    // clear it.
    if (g_frame == this) g_frame = nullptr;
}

CmdFrame *CmdFrame::current() { return g_frame; }

Printer *CmdFrame::make(CmdPrinterKind kind, PrinterObj *out, dflags_t flags) {
    Printer *p = kind == CMD_CV_PRINTER ? new CvPrinter(out, flags) : new Printer(out, flags);
    p->catalog("corv.cat", _spec.name, 0);
    // The frame's own reference; release() drops it with rel_ref, so the two must stay paired.
    p->get_ref();
    return p;
}

void CmdFrame::start(int argc, char **argv, void (*usage)()) {
    if (_spec.quiet != CMD_NO_PRINTER) {
        FILE *null = fopen("/dev/null", "a");
        _quiet = make(_spec.quiet, new PrinterToFile(null, nullptr, 1), D_ALWAYS);
    }
    if (_spec.out != CMD_NO_PRINTER) {
        _out = make(_spec.out, new PrinterToStdout(), D_ALWAYS);
        if (!_spec.err_is_default) Printer::setDefPrinter(_out);
        // A command without a standard-output printer skips this and keeps the initial catd.
        catd = _out->catd();
    }
    if (_spec.err != CMD_NO_PRINTER) {
        _err = make(_spec.err, new PrinterToStderr(), _spec.err_is_default ? D_ALWAYS : D_SEVERE);
        if (_spec.err_is_default) Printer::setDefPrinter(_err);
    }
    // Runs after the printers are set up because the message needs them. finish does not return,
    // so the "-?" scan sees only arguments that passed.
    if (_spec.ascii_exit != 0 && NLS_CommandLineCheck(argc, argv, _spec.name) != 0) {
        dprintfx(CMD_MSG, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character "
                 "set. Exiting.\n",
                 cmdName);
        finish(_spec.ascii_exit);
    }
    if (_spec.question_scan && cmd_question_scan(argc, argv)) {
        // Sends the usage to standard output even if another printer is the default; without an
        // output printer the default stays as it is.
        useOut();
        if (usage) usage();
        finish(0);
    }
}

void CmdFrame::useQuiet() {
    if (_quiet) Printer::setDefPrinter(_quiet);
}

void CmdFrame::useOut() {
    if (_out) Printer::setDefPrinter(_out);
}

void CmdFrame::release() {
    // Makes a repeated call do nothing, so the destructor may follow an explicit release().
    if (!_quiet && !_out && !_err) return;
    // The default is detached before the references are dropped, so it cannot be left pointing at
    // a printer that goes away with its last reference.
    Printer::setDefPrinter(nullptr);
    fflush(nullptr);
    for (Printer **p : {&_out, &_quiet, &_err}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
}

void CmdFrame::finish(int rc) {
    // exit() does not unwind main's stack, so the destructor of a frame declared there would not
    // run; the printers are released here instead.
    release();
    // Still needed after release(), which returns before its own flush when the frame has no
    // printers.
    fflush(nullptr);
    exit(rc);
}

// ---------------------------------------------------------------- helpers

int NLS_CommandLineCheck(int argc, char **argv, const char *name) {
    for (int i = 0; i < argc; ++i) {
        int rc = nls_verify_string(name, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// Only stores the value; finish() exits with its own argument and does not read it.
void set_rc(int rc) { g_rc = rc; }

int get_rc() { return g_rc; }

void InternalErrors() {
    dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", cmdName);
    // finish ends the program here when a frame exists; the lines below do the same for a program
    // without one.
    if (g_frame) g_frame->finish(1);
    fflush(nullptr);
    exit(1);
}

void OutOfMemory() {
    dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", cmdName);
    if (g_frame) g_frame->finish(1);
    fflush(nullptr);
    exit(1);
}

void NewLine() { dprintfx(CMD_MSG, 15, 6, "%1$s\n", ""); }

int z_imax(int value, int bound) {
    // Negative values collapse to -1 and so stay distinct from 0: with bound 10, -5 gives -1, 0
    // gives 0 and 12 gives 10. p_imax turns the -5 into 0.
    if (value < 0) return -1;
    return value < bound ? value : bound;
}

int p_imax(int value, int bound) {
    if (value < 0) return 0;
    return value < bound ? value : bound;
}

double p_dmax(double value, double bound) {
    if (value < 0.0) return 0.0;
    // Both comparisons are false for a NaN value, which is therefore returned unchanged.
    return bound < value ? bound : value;
}

int init_params() { return 0; }

int cmd_question_scan(int argc, char **argv) {
    // Looks at words, not parsed options, so "-?x" matches and so does an option's value that
    // begins with "-?".
    for (int i = 0; i < argc; ++i)
        if (argv[i] && argv[i][0] == '-' && argv[i][1] == '?') return 1;
    return 0;
}

void print_common_options(int with_quiet) { print_options_head(with_quiet, 1, 0); }

void print_options_head(int with_quiet, int leading_line, int produces) {
    if (leading_line) dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 1, 66, "Options:");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 68, " -?  Provides a short usage message.");
    dprintfx(CMD_PLAIN, "\n\n");
    dprintfx(CMD_MSG, 1, 67, " -H  Provides extended help information.");
    dprintfx(CMD_PLAIN, "\n\n");
    if (produces)
        dprintfx(
            CMD_MSG, 1, 124,
            " -v  Produces the name of the command, release number, service level,\n     service level date, "
            "and lowest level of the operating system to\n     run this release.");
    else
        dprintfx(CMD_MSG, 1, 124,
                 " -v  Outputs the name of the command, release number, service level,\n     service level "
                 "date, and "
                 "operating system used to build the command.");
    dprintfx(CMD_PLAIN, "\n\n");
    if (with_quiet) {
        dprintfx(CMD_MSG, 1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
        dprintfx(CMD_PLAIN, "\n\n");
    }
}

void print_version() {
    // __DATE__ is the day this source file was compiled, so it changes only when this file is
    // rebuilt.
    dprintfx(CMD_MSG, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", cmdName, CV_RELEASE_TEXT,
             CV_BUILD_LEVEL_TEXT, __DATE__, CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
}

int cmd_exit_value(int library_result) {
    if (library_result == 0) return 0;
    // Negating as unsigned keeps the most negative int from overflowing.
    unsigned v = library_result < 0 ? 0u - static_cast<unsigned>(library_result)
                                    : static_cast<unsigned>(library_result);
    // An exit status carries eight bits: -300 becomes 300 and then 44, while 256 would become 0
    // and is turned into 1 below.
    v &= 0xFFu;
    return v == 0 ? 1 : static_cast<int>(v);
}

void cmd_require_dce_identity(ApiProcess *process, CmdFrame &frame) {
    if (!cv_dce_security_on()) return;
    string name, uuid;
    // Only the result counts; the name and uuid are discarded. With DCE security off the lookup is
    // not made at all.
    if (get_my_dce_identity(process, &name, &uuid) == 0) return;
    dprintfx(CMD_MSG, 8, 28,
             "%1$s: 2512-190 DCE is enabled for this Corvane cluster. However, %2$s is unable to determine "
             "your DCE "
             "identity. Your DCE credentials may have expired.\n",
             cmdName, cmdName);
    frame.finish(1);
}
