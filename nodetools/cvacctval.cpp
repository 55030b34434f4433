// cvacctval: the account validation exit. Run with the user, the group,
// the account a job asks for and the accounts the user may use, one
// argument each:
//
//   cvacctval <user> <group> <account> <valid account>...
//
// Exit status 0 when the account is one of the valid ones (exact,
// case-sensitive comparison), 255 when it is none of them or when no valid
// account is given. The user and the group are not looked at.
//
// "cvacctval -v" (an argument beginning "-v" as the only argument) prints
// the version line and exits 0. Anywhere else "-v" is a word like any other: an account
// named "-v" is valid only when "-v" is among the valid accounts.
#include <cstdio>
#include <cstring>

#include "cvapi/api/CvPrinters.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

namespace {

const char kName[] = "cvacctval";

void print_version() {
    Printer *out = new Printer(new PrinterToStdout(), D_ALWAYS);
    out->get_ref();
    out->catalog("corv.cat", kName, 0);
    Printer *old = Printer::setDefPrinter(out);
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", kName,
             CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT, __DATE__, CV_SYSTEM_TEXT,
             static_cast<int>(CV_PROTOCOL_VERSION));
    Printer::setDefPrinter(old);
    out->rel_ref();
}

}  // namespace

int main(int argc, char **argv) {
    dprintf_set_command(kName);
    if (argc == 2 && strncmp(argv[1], "-v", 2) == 0) {
        print_version();
        return 0;
    }
    if (argc < 5) return 255;
    const char *account = argv[3];
    for (int i = 4; i < argc; ++i)
        if (strcmp(account, argv[i]) == 0) return 0;
    return 255;
}
