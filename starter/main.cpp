// Corv_starter: runs one job step on this machine for the execution daemon.
#include "starter/Starter.h"

int main(int argc, char **argv) {
    Starter *process = new Starter(2);
    process->main(argc, argv);
    delete process;
    return 0;
}
