// cvbind: binds job steps to an existing reservation (-R), or unbinds them
// from whatever reservation they are bound to or ask for (-r). The request
// goes to the central manager through the library's cv_bind; the binding
// itself is the daemons' work.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/lib/CmdArgs.h"
#include "commands/lib/CmdFrame.h"
#include "commands/lib/ReservationStart.h"
#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvGetOpt.h"
#include "cvapi/api/CvReservation.h"
#include "cvapi/model/CmdRecords.h"

namespace cvbind {

// Points at the frame that lives in run, so that usage_exit can reach it without a parameter. It
// has to be set before the first call of usage_exit and is valid only while run is active.
CmdFrame *frame;

// The pieces are printed in array order and together read "Usage: cvbind { -? | -H | -v | [ -q ] [
// -m soft|firm ] { -r | -R reservation_id } jobsteplist }". Each is a catalog message of its own,
// so brackets and bars must stay paired by hand.
const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 53, " -?")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 54, " -v")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 70, " -q")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 47, " [")},
    {CV_CAT(1, 94, " -m soft|firm")},
    {CV_CAT(1, 48, " ]")},
    {CV_CAT(1, 49, " {")},
    {CV_CAT(1, 97, " -r")},
    {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 102, " -R")},
    {CV_CAT(42, 1, " reservation_id")},
    {CV_CAT(1, 50, " }")},
    {CV_CAT(1, 109, " jobsteplist")},
    {CV_CAT(1, 50, " }")},
};

// The count comes from the array itself, so a piece can be added without changing this line.
void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

// The checks in run rely on this not returning. After a refused -R, for instance, the code that
// follows would use a null or malformed reservation id.
[[noreturn]] void usage_exit(int status) { reservation_usage_exit(*frame, usage, status); }

// Begins with the short usage and then explains the options in the same order. The option headers
// use the same catalog numbers as kUsage, such as 1, 97 for -r, so a changed message has to fit
// both places.
void long_usage() {
    usage();
    reservation_common_options();
    dprintfx(CMD_MSG, 1, 77, " -m  Specifies binding method: soft or firm.");
    reservation_paragraph_end();
    dprintfx(CMD_MSG, 1, 97, " -r");
    dprintfx(CMD_MSG, 46, 3,
             "  Specifies unbind operation.\n\n     The list of job steps will be unbound from whichever "
             "reservation\n     they are currently bound to or whichever reservation they\n     request to "
             "bind to.");
    reservation_paragraph_end();
    dprintfx(CMD_MSG, 1, 102, " -R");
    dprintfx(CMD_MSG, 42, 1, " reservation_id");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(CMD_MSG, 46, 7,
             "     Specifies a reservation ID to which the job steps will be bound.\n     Input for "
             "reservation ID "
             "takes the form [host.]rid[.r[.oid]] where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_id_parts();
    reservation_paragraph_end();
    dprintfx(CMD_MSG, 1, 109, " jobsteplist");
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(
        CMD_MSG, 46, 5,
        "     A blank-delimited list of job steps to be bound to the\n     reservation or unbound from their "
        "respective reservations. The name\n     of each job step should be in the form "
        "[host.]jobid[.stepid] where:");
    dprintfx(CMD_PLAIN, "\n");
    reservation_jobstep_parts();
    dprintfx(CMD_PLAIN, "\n");
    dprintfx(
        CMD_MSG, 46, 6,
        "              The default is that all steps of the job will be bound\n              or unbound.");
    reservation_paragraph_end();
}

int run(int argc, char **argv) {
    CmdFrame fr(*cmd_frame_spec("cvbind"));
    frame = &fr;
    fr.start(argc, argv, usage);
    // The option string below has no H or v, so those letters are not handled in the loop;
    // anything it does not know ends there with the short usage and status 1.
    reservation_command_start(fr, argc, argv, usage, long_usage, false);

    // The method starts as the default so that the request can tell "no -m given" from soft or
    // firm. The flags bind and unbind only hold 0 or 1, however often an option is repeated, and
    // the check after the loop depends on that.
    int quiet = 0, unbind = 0, bind = 0, method = CvBindParms::MODE_DEFAULT, count = 0;
    const char *reservation = nullptr;
    char **steps = nullptr;
    CvGetOpt opt(argc, argv, "qm:rR:");
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            // Delivers the words that belong to no option, here the job steps. A later list
            // replaces an earlier one, which is freed first.
            case '@': {
                char **words = opt.list();
                // GetStrings2 gets the address of a second pointer, so words still points to the
                // start of the array when freelist needs it.
                char **cursor = words;
                FreeNames(steps);
                steps = words ? GetStrings2(&cursor, &count) : nullptr;
                // Keeps a count from an earlier list from surviving when there is no list any
                // more.
                if (!steps) count = 0;
                CvGetOpt::freelist(words);
                break;
            }
            case 'R':
                bind = 1;
                // Only borrowed from opt and never freed here; opt lives until the end of run,
                // past the last message that prints it.
                reservation = opt.value();
                if (reservation == nullptr || *reservation == '\0') {
                    dprintfx(CMD_MSG, 47, 2,
                             "%1$s: 2512-881 The ID of an existing reservation must be provided when binding "
                             "job steps "
                             "to a reservation.\n",
                             cmdName);
                    usage_exit(1);
                }
                // Only the form of the id is tested here. Whether such a reservation exists shows
                // up only in the answer to the request.
                if (parseReservationIdType(reservation) == RESERVATION_ID_NOT_VALID) {
                    dprintfx(CMD_MSG, 47, 6,
                             "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound "
                             "must be in "
                             "the format [host.]rid[r[.oid]].\n",
                             cmdName);
                    usage_exit(1);
                }
                break;
            case 'm':
                // An -m without a value changes nothing.
                if (opt.value() == nullptr) break;
                // Compared without regard to case, so "FIRM" works too. With several -m options
                // the last one that has a value counts.
                if (strcasecmp(opt.value(), "firm") == 0) {
                    method = CvBindParms::MODE_FIRM;
                } else if (strcasecmp(opt.value(), "soft") == 0) {
                    method = CvBindParms::MODE_SOFT;
                } else {
                    dprintfx(CMD_MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n",
                             cmdName);
                    usage_exit(1);
                }
                break;
            case 'q':
                quiet = 1;
                break;
            case 'r':
                unbind = 1;
                break;
            default:
                usage_exit(1);
        }
    }
    // One comparison catches both mistakes: neither option gives 0 == 0, and -r together with -R
    // gives 1 == 1. Past this line exactly one of the two is set, so later code tests bind alone.
    if (bind == unbind) usage_exit(1);
    // The request only borrows the step list and the id, so both must stay alive until cv_bind
    // returns. For an unbind the id is null. The cast is needed because the field is not const.
    CV_BIND_PARMS request = {steps, bind ? const_cast<char *>(reservation) : nullptr, unbind, method};
    if (steps == nullptr || count == 0) {
        dprintfx(CMD_MSG, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 cmdName);
        usage_exit(1);
    }

    CvError *err = nullptr;
    const int rc = cv_bind(CV_API_VERSION, &err, &request);
    if (rc != 0) {
        // The shared helper gets the first chance to explain the failure. Only when it returns
        // false are the general message and the bind or unbind message printed.
        if (!reservation_request_failed(err, rc, "cv_bind()", "cvq")) {
            dprintfx(CMD_MSG, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n",
                     cmdName, "cv_bind()", reservation_rc(rc));
            if (bind)
                dprintfx(
                    CMD_MSG, 47, 3,
                    "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                    cmdName, reservation);
            else
                dprintfx(
                    CMD_MSG, 47, 4,
                    "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their "
                    "respective reservations.\n",
                    cmdName);
        }
    } else if (!quiet) {
        // -q silences only this confirmation; the failure messages above appear regardless.
        if (bind)
            dprintfx(CMD_MSG, 46, 1,
                     "%1$s: Request to bind job steps to reservation %2$s has been sent to Corvane.\n",
                     cmdName, reservation);
        else
            dprintfx(CMD_MSG, 46, 2,
                     "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                     "Corvane.\n",
                     cmdName);
    }
    // A null err, as after a call that reported nothing, is fine for delete.
    delete err;
    FreeNames(steps);
    fr.finish(rc < 0 ? 1 : 0);
}

}  // namespace cvbind

int main(int argc, char **argv) { return cvbind::run(argc, argv); }
