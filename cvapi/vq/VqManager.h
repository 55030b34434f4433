// The library's side of the Vel Quon machine support: VqManager, the base
// of the negotiator's machine-line manager, and initializeVq, which loads
// the control system (here the simulated one, VqControl.h) and makes the
// machine support active.
#ifndef CVAPI_VQ_VQMANAGER_H
#define CVAPI_VQ_VQMANAGER_H

class VqMachine;

class VqManager {
  public:
    // The results of the machine-line operations.
    enum return_codes {
        VQ_SUCCESS = 0,
        VQ_FAILURE = 1,
        VQ_NOT_SUPPORTED = 2,  // machine support is not configured
        VQ_LOAD_FAILED = 3,    // the control system could not be loaded
        VQ_INCONSISTENT = 4,   // the control system's data contradict themselves
        VQ_MUST_REINIT = 5     // the machine differs from the model: build it again
    };

    virtual ~VqManager() {}

    // Loads the control system named by VELQUON_CONTROL_FILE, fills the
    // control-system calls, gives `machine` (when not null) its name and
    // default boot images, and sets the cluster's machine-active flag: 0;
    // or 3, logged with the file and the line at fault, the flag cleared.
    static int initializeVq(VqMachine *machine);
    // Clears the machine-active flag (under the lock initializeVq takes).
    static void deactivateVq();
};

#endif
