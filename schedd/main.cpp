// Corv_schedd: the job queue daemon of a submitting machine.
#include "schedd/core/LmDaemon.h"

int main(int argc, char **argv) {
    LmDaemon *process = new LmDaemon(1);
    int rc = process->main(argc, argv);
    delete process;
    return rc;
}
