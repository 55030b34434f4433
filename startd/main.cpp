// Corv_startd: the execution daemon of a machine.
#include "startd/core/Startd.h"

int main(int argc, char **argv) {
    Startd *process = new Startd(1);
    int rc = process->main(argc, argv);
    delete process;
    return rc;
}
