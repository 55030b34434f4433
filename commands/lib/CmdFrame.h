// The frame every command program runs in: its printers and the message
// catalog, the check of its arguments, the common options, its return code
// and its end.
//
//   int main(int argc, char **argv) {
//       CmdFrame frame(*cmd_frame_spec("cvrunscheduler"));
//       frame.start(argc, argv, usage);   // printers, catalog, 2512-297, "-?"
//       ...
//       frame.finish(0);                  // releases the printers, exits
//   }
//
// cvckpt and cvpreempt end with -1 after 2512-297, which the system reports
// as 255.
//
// Every message of a command is printed with dprintfx(D_ALWAYS | D_NOHEADER
// | D_NLS, set, number, default text, cmdName, ...) through the default
// printer; plain lines with D_ALWAYS | D_NOHEADER.
#ifndef COMMANDS_LIB_CMDFRAME_H
#define COMMANDS_LIB_CMDFRAME_H

#include <nl_types.h>

#include "cvapi/base/Printer.h"

// A catalog message written in a table: set, number, default text (the
// catalog's build script collects these like the calls' own).
#define CV_CAT(set, number, text) set, number, text
// The same for a column header, in the order of DISPLAY_RECORD.
#define CV_CAT_HEADER(text, set, number) text, set, number

// The flag word of command messages.
#define CMD_MSG (D_ALWAYS | D_NOHEADER | D_NLS)
#define CMD_PLAIN (D_ALWAYS | D_NOHEADER)

// Globals of a command program.
extern const char *cmdName;  // the program name, %1$s of every message
extern nl_catd catd;         // the catalog descriptor, for catgets

// One catalog message of a table (usage pieces and the like).
struct CmdMsg {
    int set;
    int number;
    const char *text;
};

// Prints each message of `pieces` with cmdName as its argument, then a
// newline (D_ALWAYS | D_NOHEADER) when `newline` is non-zero.
void print_pieces(const CmdMsg *pieces, int count, int newline);

enum CmdPrinterKind { CMD_NO_PRINTER = 0, CMD_PRINTER = 1, CMD_CV_PRINTER = 2 };

// How a command builds its frame (one row per command, see the table in
// CmdFrame.cpp's users).
struct CmdFrameSpec {
    const char *name;      // cmdName
    CmdPrinterKind quiet;  // printer over /dev/null
    CmdPrinterKind out;    // standard output
    CmdPrinterKind err;    // standard error (flag word 0x80000000)
    int err_is_default;    // the standard-error printer has flag word 1 and is the default
    int ascii_exit;        // exit value after 2512-297; 0: no check
    int question_scan;     // a word beginning with "-?" prints the short usage and exits 0
};

// The frame of each command program, by name (null for a name the table
// does not hold). The rows follow one rule each: which printers a command
// builds and of which class, whether its standard-error printer is the
// default, the exit value after 2512-297 (0: no check), and whether a word
// beginning with "-?" ends it at once (the commands that use getopt).
const CmdFrameSpec *cmd_frame_spec(const char *name);

class CmdFrame {
  public:
    explicit CmdFrame(const CmdFrameSpec &spec);
    ~CmdFrame();

    // Printers and catalog, the argument check and the "-?" scan, in this
    // order. `usage` prints the short usage.
    void start(int argc, char **argv, void (*usage)());

    // The default printer: the quiet one (when the command has it), the
    // standard-output one.
    void useQuiet();
    void useOut();

    Printer *quiet() const { return _quiet; }
    Printer *out() const { return _out; }
    Printer *err() const { return _err; }

    // No default printer; the printers' references dropped in the order
    // standard output, quiet, standard error.
    void release();
    // release(), then exit(rc).
    [[noreturn]] void finish(int rc);

    // The frame of the running program (null before one is built).
    static CmdFrame *current();

  private:
    Printer *make(CmdPrinterKind kind, PrinterObj *out, dflags_t flags);

    CmdFrameSpec _spec;
    Printer *_quiet;
    Printer *_out;
    Printer *_err;
};

// ---- helper routines every command links
// nls_verify_string over argv[0] .. argv[argc - 1]; the first non-zero
// result, else 0.
int NLS_CommandLineCheck(int argc, char **argv, const char *name);
void set_rc(int rc);
int get_rc();
// 2512-176 (7/32), exit 1.
[[noreturn]] void InternalErrors();
// 2512-010 (1/11), exit 1.
[[noreturn]] void OutOfMemory();
// One empty line (15/6 with an empty argument).
void NewLine();
// -1 for a negative value, else the smaller of value and bound.
int z_imax(int value, int bound);
// 0 for a negative value, else the smaller of value and bound.
int p_imax(int value, int bound);
// 0.0 below 0.0, else the smaller of value and bound.
double p_dmax(double value, double bound);
// The commands' configuration hook: nothing, 0.
int init_params();

// 1 when some word, argv[0] included, begins with "-?".
int cmd_question_scan(int argc, char **argv);
// The head of an extended usage after the short usage: an empty line,
// "Options:" (1/66) and the explanations of -? (1/68), -H (1/67), -v
// (1/124) and, with `with_quiet`, -q (1/71), each followed by an empty
// line.
void print_common_options(int with_quiet);
// The same without the empty line first when `leading_line` is 0; with
// `produces` the -v paragraph reads " -v  Produces the name of the command,
// release number, service level, service level date, and lowest level of
// the operating system to run this release."
void print_options_head(int with_quiet, int leading_line, int produces);
// The version line (1/1) of the program.
void print_version();
class ApiProcess;
// With DCE security on, a caller whose DCE identity is unknown (always
// here) gets 2512-190 (8/28) and the frame ends with 1.
void cmd_require_dce_identity(ApiProcess *process, CmdFrame &frame);
// The exit value of a library result: 0 stays 0, any failure becomes a value
// in 1..255 (never 0), so that no failed request exits 0.
int cmd_exit_value(int library_result);

#endif
