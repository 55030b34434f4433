// cvclusterauth: makes the key pair, the certificate and the directory for
// the other clusters' certificates of a multi-cluster set (-k).
// Administrators only; the library makes and stores them.
#include <unistd.h>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvClusterAuth.h"
#include "cvapi/api/CvCommands.h"

namespace cvclusterauth {

const CmdMsg kUsage[] = {
    {CV_CAT(1, 46, "Usage: %1$s")}, {CV_CAT(1, 49, " {")}, {CV_CAT(1, 53, " -?")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 51, " -H")},         {CV_CAT(1, 52, " |")}, {CV_CAT(1, 54, " -v")}, {CV_CAT(1, 52, " |")},
    {CV_CAT(1, 134, " -k")},        {CV_CAT(1, 50, " }")},
};

void usage() { print_pieces(kUsage, sizeof kUsage / sizeof kUsage[0], 1); }

[[noreturn]] void extended_usage(CmdFrame &frame) {
    usage();
    print_common_options(0);
    dprintfx(CMD_MSG, 1, 134, " -k");
    dprintfx(CMD_MSG, 54, 5,
             "  Creates a public and private key, a security certificate,\n     and a directory for "
             "authorized keys.");
    dprintfx(CMD_PLAIN, "\n\n");
    frame.finish(0);
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvclusterauth"));
    frame.start(argc, argv, usage);

    CvClusterAuthRequest make = {CV_CLUSTER_AUTH_MAKE_KEYS};
    int count = 0;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "v?Hk")) != -1;) {
        switch (c) {
            case 'v':
                print_version();
                frame.finish(0);
            case 'H':
                extended_usage(frame);
            case 'k':
                ++count;
                make.request = CV_CLUSTER_AUTH_MAKE_KEYS;
                break;
            default:
                usage();
                frame.finish(1);
        }
    }
    if (count != 1) {
        usage();
        frame.finish(1);
    }

    CvClusterAuthRequest *requests[] = {&make, nullptr};
    CvError *err = nullptr;
    if (frame.err()) Printer::setDefPrinter(frame.err());
    const int rc = cv_cluster_auth(CV_API_VERSION, &err, requests);
    frame.useOut();
    cv_error(err, 1);
    delete err;
    frame.finish(rc == 0 ? 0 : 1);
}

}  // namespace cvclusterauth

int main(int argc, char **argv) { return cvclusterauth::run(argc, argv); }
