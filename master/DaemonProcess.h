// The master's object for one daemon of its machine: its settings, its
// command line, and the watching thread that starts it, waits for its end
// and restarts it.
//
// Slots (Master::daemon_index): 0 negotiator (CMProcess), 1 job queue daemon
// (ScheddProcess), 2 execution daemon (StartdProcess), 3 keyboard idle
// daemon (KbddProcess), 4 GSmonitor (GSmonitorProcess, never runnable).
// StarterProcess has no slot: the execution daemon's check also checks the
// starter's program.
//
// Command lines (argv[0] is the daemon's name, the program is run by
// execv with the master's environment; descriptors 0, 1 and 2 only, 0 on
// /dev/null):
//   negotiator, job queue daemon, idle daemon:
//       name -f -c <comm> [-C <core directory>]
//   execution daemon:
//       name -f [-d] [-C <core directory>] -c <comm>
//
// The watching thread restarts a daemon after each death: at once while
// its count of unforgiven deaths is 1, then after a pause that doubles with
// each further death (restartPauseMs), so that a daemon that fails at start
// does not spend the hour's allowance in a moment. Each
// death adds 1 to restartCount, which the master's RestartTimer lowers by 1
// every 3600000 / RESTARTS_PER_HOUR ms. A death that brings the count above
// the limit ends the thread with EXCEEDED: the administrators are mailed and
// the master shuts down. Only a death that finds the count at 0 (and is not
// a SIGKILL) gets an obituary.
#ifndef MASTER_DAEMONPROCESS_H
#define MASTER_DAEMONPROCESS_H

#include <vector>

// The pause before a daemon is started again, by its count of unforgiven
// deaths (this one included): none for the first, 250 ms for the second,
// doubling up to 10 s, divided by the test timer divisor.
long restartPauseMs(int restartCount);

#include "cvapi/base/cvstring.h"
#include "cvapi/threads/Event.h"
#include "cvapi/threads/Mutex.h"
#include "cvapi/threads/Process.h"
#include "cvapi/threads/Semaphore.h"
#include "master/Master.h"

class DaemonProcess : public Process {
  public:
    enum DaemonTermRC { STOPPED = 0, SPAWN_FAILED = 1, EXCEEDED = 2 };

    DaemonProcess();
    ~DaemonProcess() override;

    // ---- the child side
    void initialize() override;
    void exec_failure() override;

    // ---- the daemon's own operations
    // configParms, then the checks: 1 good, -1 bad (GSmonitor: 0).
    virtual int validate();
    // Starts the process: 0, or negative.
    virtual int spawn();
    int get_ref(const char *tag = nullptr);
    int rel_ref(const char *tag = nullptr);
    int display_ref();
    virtual void configParms();
    virtual void endDaemon(DaemonTermRC rc);
    // The argument list of the daemon's command line (argv[0] included).
    virtual std::vector<string> arguments();

    static DaemonProcess *allocateDaemonProcess(int index);

    void startDaemonThread();
    static void startDaemon(void *self);
    DaemonTermRC runDaemon();

    // ---- state (the watching thread and the master)
    string name;
    string program;
    string logFile;
    string coreDir;
    Mutex refLock;
    int refCount;
    Semaphore lock;
    Event terminationEvent;
    string commDir;
    int restartLimit;
    int keepRunning;
    int restartCount;
    int debug;

  protected:
    // Common part of configParms; `which` is the daemon's settings.
    void commonParms(int which, const char *daemon_name, int core_keyword);
    int baseValidate();
};

class CMProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
  public:
    void configParms() override;
    int validate() override;
    std::vector<string> arguments() override;
};

class KbddProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class StarterProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class GSmonitorProcess : public DaemonProcess {
  public:
    void configParms() override;
    int validate() override;
    void endDaemon(DaemonTermRC rc) override;
};

// The GSmonitor's name (it has no program here).
extern const char *const gsmonitorName;

#endif
