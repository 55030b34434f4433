// The machine's processor model as the execution daemon builds it from
// Linux: the available CPUs (/sys/devices/system/cpu), the multi-chip
// modules (the NUMA nodes of /sys/devices/system/node), the processor
// cores with their hardware threads (/proc/device-tree/cpus, where there
// is one) and the SMT state, kept current at every machine evaluation.
//
// The five classes are the daemon's subclasses of the library's managers,
// installed by registerTopologyFactories (Startd::config), so that every
// manager the machine makes is one of them. They reach the machine through
// their owner (CpuOwner): its SMT state and its other managers.
//
// A CPU is an entry "cpu<digits>" (cpufreq, cpuidle and the like are not);
// one whose online byte is '0' is never available, one without an online
// file (cpu0 on x86) is online. A file that is missing by design on this
// platform (physical_id on x86) is logged once per run, not at every poll.
//
// Every path is read below rootPrefix() (empty: the real file systems),
// which tests point at a fixture tree.
#ifndef STARTD_MACHINE_TOPOLOGY_H
#define STARTD_MACHINE_TOPOLOGY_H

#include <set>

#include "cvapi/base/cvstring.h"
#include "cvapi/model/CpuManager.h"

typedef SmtStateType SmtStateType_t;
typedef int Boolean;

void registerTopologyFactories();
// The root the topology files are read below (tests only).
const string &topologyRoot();
void setTopologyRoot(const string &root);
// Forgets the files already logged as missing.
void resetTopologyMissingLog();

class StartdLinuxCpuManager : public CpuManager {
  public:
    static CpuManager *allocCpuMgr();
    ~StartdLinuxCpuManager() override {}
    Boolean evaluate();
};

class StartdLinuxMcm : public CvMcm {
  public:
    static CvMcm *allocMcm();
    StartdLinuxMcm() {}
    StartdLinuxMcm(int mcm_id, CpuOwner *machine);
    ~StartdLinuxMcm() override {}
    Boolean evaluate();

  private:
    int _dir_named = 0;  // the directory's name was logged at D_ALWAYS
};

class StartdLinuxMcmManager : public McmManager {
  public:
    static McmManager *allocMcmMgr();
    ~StartdLinuxMcmManager() override {}
    Boolean evaluate();
    int addMCM(int physical_id, int mcm_id);
    int getDeviceMcmId(const char *interface) const override;

  private:
    std::set<CvMcm *> _fresh;  // the modules the evaluation found
};

class StartdLinuxPCore : public CvPCore {
  public:
    static CvPCore *allocPCore();
    StartdLinuxPCore() : threads(0) {}
    StartdLinuxPCore(int core_id, int threads, CpuOwner *machine);
    ~StartdLinuxPCore() override {}
    Boolean evaluate();
    int threads;
};

class StartdLinuxPCoreManager : public PCoreManager {
  public:
    static PCoreManager *allocPCoreMgr();
    ~StartdLinuxPCoreManager() override {}
    Boolean evaluate();
    int addPCore(int core_id, int threads);
    int findNumCores();
    int findNumCpus();
    SmtStateType_t findSmtState();
    Boolean setSmtState(char state);
    Boolean enableSMT() { return setSmtState('1'); }
    Boolean disableSMT() { return setSmtState('0'); }
};

#endif
