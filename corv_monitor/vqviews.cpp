// The Vel Quon machine views of the Machines window: cvstatus with "-b",
// "-B" or "-P" and the cluster option, captured and shown in the details
// window.
#include "corv_monitor/xcorv.h"
#include "cvapi/base/dprintf.h"

char **cmdMachineVQ(const char *base) {
    std::string line = std::string(base ? base : "") + X_option;
    xcorv_dprintf(D_FULLDEBUG, "The command to be called is %s\n", line.c_str());
    return cmd_capture(line.c_str(), CAPTURE_PIECE, nullptr);
}

namespace {

void vq_view(const char *base, const char *title, int help) {
    char **lines = cmdMachineVQ(base);
    if (!lines) {
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 326, "2539-116 Cannot get information about the Vel Quon system.\n"));
        return;
    }
    tkStringsPopup(lines, title, help);
    free_strings(lines);
}

const char *cat(int set, int number, const char *text) { return xcorv_catgets(catd, set, number, text); }

}  // namespace

void HostVQInfo(Widget, XtPointer, XtPointer) {
    vq_view("cvstatus -b ", cat(CV_CAT(34, 165, "Vel Quon Machine Information")), 296);
}

void HostVQDetails(Widget, XtPointer, XtPointer) {
    vq_view("cvstatus -b -l ", cat(CV_CAT(34, 166, "Vel Quon Machine Details")), 297);
}

void HostVQBasePartitions(Widget, XtPointer, XtPointer) {
    vq_view("cvstatus -B all ", cat(CV_CAT(34, 168, "Vel Quon Machine Base Partitions")), 300);
}

// The same title as the base partitions view; only the help differs.
void HostVQPartitions(Widget, XtPointer, XtPointer) {
    vq_view("cvstatus -P all ", cat(CV_CAT(34, 168, "Vel Quon Machine Base Partitions")), 299);
}
