// The front end's main: one source for both builds; XCORV_SMALL_BUILD
// selects the smaller one (xcorv_so).
#include "corv_monitor/xcorv.h"

int main(int argc, char **argv) {
#ifdef XCORV_SMALL_BUILD
    xcorv_build = XCORV_SO;
#else
    xcorv_build = XCORV_FULL;
#endif
    startup(argc, argv);
    return 0;
}
