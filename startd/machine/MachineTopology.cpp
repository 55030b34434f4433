// The machine's processor model and SMT state in the machine record, and
// their place in the machine report (see StartdMachine.h, Topology.h).
#include <unistd.h>

#include "cvapi/base/dprintf.h"
#include "cvapi/streams/CvStream.h"
#include "startd/machine/StartdMachine.h"
#include "startd/machine/Topology.h"

// Keeps the three topology managers and the SMT state of the machine record current, and puts them
// into the machine report. evaluateConfig takes the machine lock and runs the evaluate methods,
// which create the managers on first need and raise a change bit when a manager's evaluate()
// returns nonzero. route_topology later sends the attributes under those same codes. The managers
// belong to the machine, whose destructor deletes them.
void StartdMachine::makeTopology() {
    if (_cpu_mgr == nullptr) {
        _cpu_mgr = CpuManager::allocate();
        _cpu_mgr->setOwner(this);
    }
    if (_mcm_mgr == nullptr) {
        _mcm_mgr = McmManager::allocate();
        _mcm_mgr->setOwner(this);
    }
    if (_pcore_mgr == nullptr) {
        _pcore_mgr = PCoreManager::allocate();
        _pcore_mgr->setOwner(this);
    }
}

void StartdMachine::evaluateCPU() {
    makeTopology();
    StartdLinuxCpuManager *m = dynamic_cast<StartdLinuxCpuManager *>(_cpu_mgr);
    if (m != nullptr && m->evaluate()) setChangebit(25155);
}

void StartdMachine::evaluateMCM() {
    makeTopology();
    StartdLinuxMcmManager *m = dynamic_cast<StartdLinuxMcmManager *>(_mcm_mgr);
    if (m != nullptr && m->evaluate()) setChangebit(25156);
}

void StartdMachine::evaluatePCore() {
    makeTopology();
    StartdLinuxPCoreManager *m = dynamic_cast<StartdLinuxPCoreManager *>(_pcore_mgr);
    if (m != nullptr && m->evaluate()) setChangebit(25164);
}

int StartdMachine::buildSmtOrigState(SmtStateType *state) {
    makeTopology();
    StartdLinuxPCoreManager *m = dynamic_cast<StartdLinuxPCoreManager *>(_pcore_mgr);
    *state = m != nullptr ? m->findSmtState() : SMT_NOT_SUPPORTED;
    return 0;
}

void StartdMachine::evaluateSMT() {
    static const char *const fn = "void StartdMachine::evaluateSMT()";
    // Once the stored state is SMT_NOT_SUPPORTED this method no longer looks at the system, so it
    // cannot move the state away from that value.
    if (_smt_state == SMT_NOT_SUPPORTED) return;
    SmtStateType now = SMT_NOT_SUPPORTED;
    buildSmtOrigState(&now);
    if (now == _smt_state) return;
    dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Corvane!\n", fn,
             enum_to_string(now), enum_to_string(_smt_state));
    _smt_state = now;
    setChangebit(25163);
}

void StartdMachine::evaluateConfig() {
    lock(__PRETTY_FUNCTION__);
    evaluateSwitch();
    // Level 0 evaluates all three managers and level 1 only the CPUs. From level 2 on the CPU
    // count comes from the system, and it is 1 when sysconf gives no positive number.
    if (_cpu_model_level <= 1) {
        evaluateCPU();
        set_cpus(_cpu_mgr != nullptr ? _cpu_mgr->availCpusBArray().ones() : 0);
    } else {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        set_cpus(n > 0 ? (int)n : 1);
    }
    if (_cpu_model_level == 0) {
        evaluateMCM();
        evaluatePCore();
    }
    evaluateSMT();
    unlock(__PRETTY_FUNCTION__);
}

// The processor attributes of the report: the managers travel as objects
// (a receiver that keeps no processor model skips them), the SMT state as
// an int. 0 for any other code.
int StartdMachine::route_topology(CvStream &s, int code, int &ok) {
    Context *manager = code == 25155   ? static_cast<Context *>(_cpu_mgr)
                       : code == 25156 ? static_cast<Context *>(_mcm_mgr)
                       : code == 25164 ? static_cast<Context *>(_pcore_mgr)
                                       : nullptr;
    // Returning 0 makes encode send the code through route_code instead. 1 means the code was
    // dealt with here, even when routing failed and ok was cleared, or when the manager was null
    // and nothing was sent.
    if (code != 25155 && code != 25156 && code != 25164 && code != 25163) return 0;
    int rc = 1;
    if (code == 25163) {
        Element *e = Element::allocate_int(_smt_state);
        rc = route_spec(s, code) && Element::route_encode(s, e);
        // The element is released whether or not the routing worked.
        e->deallocate();
    } else if (manager != nullptr) {
        rc = route_spec(s, code) && manager->route(s);
    }
    if (!rc) {
        dprintfx(D_ALWAYS, "%s: Failed to route %s (%d)\n", dprintf_command(),
                 specification_to_string((CV_Specification)code), code);
        ok = 0;
    }
    return 1;
}
