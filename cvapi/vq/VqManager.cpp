// The library's machine-support initialisation (see VqManager.h).
#include "cvapi/vq/VqManager.h"

#include <cstdlib>
#include <mutex>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/vq/VqControl.h"

namespace {

// Guards the control-system calls being filled and the active flag: the
// negotiator thread and the machine queries both load the machine.
std::mutex &init_lock() {
    // A function-local static is built on the first call, and C++ makes that construction
    // thread-safe, so the lock exists however early the first caller comes.
    static std::mutex m;
    return m;
}

// The machine's name and its default boot images from the control system.
void name_machine(VqMachine *machine) {
    rm_VQ *vq = nullptr;
    // With no machine to fill there is nothing to fetch, and a failed fetch leaves the names the
    // machine had.
    if (!machine || rm_get_VQ_p(&vq) != 0 || !vq) return;
    char *text = nullptr;
    if (rm_get_data_p(vq, RM_MachineName, &text) == 0 && text) machine->name = text;
    free(text);
    string *images[9] = {&machine->infoText1, &machine->infoText2, &machine->infoText3,
                         &machine->infoText4, &machine->infoText5, &machine->infoText6,
                         &machine->infoText7, &machine->infoText8, &machine->infoText9};
    for (int i = 0; i < 9; ++i) {
        // Reset before each read: if the call fails without writing text, free() gets null rather
        // than the string already freed in the pass before.
        text = nullptr;
        // Image codes are consecutive, so i = 3 asks for code 1015 and fills infoText4.
        if (rm_get_data_p(vq, RM_MachineImage1 + i, &text) == 0 && text) *images[i] = text;
        free(text);
    }
    rm_free_VQ_p(vq);
}

}  // namespace

int VqManager::initializeVq(VqMachine *machine) {
    std::lock_guard<std::mutex> g(init_lock());
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) {
        dprintfx(D_ALWAYS, "VQ: ERROR - no configuration to load the control system from\n");
        return VQ_LOAD_FAILED;
    }
    const char *file = cl->vq_control_file();
    if (!file || !*file) {
        dprintfx(D_ALWAYS,
                 "VQ: ERROR - VELQUON_CONTROL_FILE is not set; the control system cannot be loaded\n");
        cl->set_vq_active(false);
        return VQ_LOAD_FAILED;
    }
    char why[1024];
    if (vqsim::open(file, why, sizeof why) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - cannot load the control system: %s\n", why);
        cl->set_vq_active(false);
        return VQ_LOAD_FAILED;
    }
    // Must come after a successful open and before name_machine, which calls through the pointers
    // that install() fills.
    vqsim::install();
    name_machine(machine);
    // Set last, so that the flag goes up only when the pointers and the machine's names are in
    // place.
    cl->set_vq_active(true);
    dprintfx(D_ALWAYS, "VQ: control system loaded from %s (simulated)\n", file);
    return VQ_SUCCESS;
}

void VqManager::deactivateVq() {
    std::lock_guard<std::mutex> g(init_lock());
    if (CvCluster *cl = CvConfigTree::cluster()) cl->set_vq_active(false);
}
