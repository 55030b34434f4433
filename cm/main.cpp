// Corv_negotiator: the central manager of a cluster.
#include "cm/core/cm.h"

int main(int argc, char **argv) {
    cm *process = new cm;
    int rc = process->main(argc, argv);
    delete process;
    return rc;
}
