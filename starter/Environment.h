// The environment variables the starter gives to the programs of a step.
//
// Five lists of "NAME=value" entries: prologVars (the step variables, and
// after a recovery the saved exit-code variables), exitCodeVars (the
// prolog's, the user environment prolog's and the master task's full wait
// statuses), userVars (from the user environment prolog, PWD, checkpoint
// and MPICH variables), baseVars (USER, HOME, PATH, SHELL; cvsetpenv fills
// the empty ones from the password entry) and the step's own environment
// (stepEnv, held by the step's variables, not owned). Entries that must
// survive a restart of the starter are saved in the step's status file:
// record 102 the user variables added with a status file, record 103 the
// saved step variables and the exit-code variables (each record holds the
// whole list of its entries).
//
// Assemblies (arrays of pointers into the entries, null-terminated; the
// caller frees the array only, and uses it before the next change):
//   getPrologEnv   prologVars
//   getTaskEnv     baseVars, stepEnv, userVars, prologVars
//   getEpilogEnv   baseVars, userVars, prologVars, exitCodeVars; the epilog
//                  runs as the administrative user, so user variables that
//                  steer the loader or a shell (LD_*, BASH_ENV, ENV, IFS,
//                  SHELLOPTS, BASHOPTS, PS4) are left out, and a user PWD is
//                  kept only when the job's owner can enter that directory
//                  (tested in a child with the owner's identity; the
//                  starter's own working directory never moves).
#ifndef STARTER_ENVIRONMENT_H
#define STARTER_ENVIRONMENT_H

#include <sys/types.h>

#include <vector>

#include "common/SimpleVector.h"
#include "common/Vector.h"
#include "cvapi/base/cvstring.h"

class Step;
class StatusFile;

class Environment {
  public:
    enum { MAX_PROCESSOR_LIST_HOSTS = 128 };
    enum { USER_VARS_RECORD = 102, PROLOG_VARS_RECORD = 103 };

    Environment();

    void initEnv(Step *step);
    int initPrologEnv(Step *step, StatusFile *statusFile, string &message);
    void initTaskEnv(Step *step);
    void initResourceList(Step *step, SimpleVector<string> &hostList, StatusFile *statusFile);
    char **getPrologEnv();
    char **getTaskEnv();
    char **getEpilogEnv();
    void setPrologExitStatus(int status, StatusFile *statusFile);
    void setUePrologExitStatus(int status, StatusFile *statusFile);
    void setMasterExitStatus(int status, StatusFile *statusFile);
    void addUserVar(string *text);
    void addUserVar(string *text, StatusFile *statusFile);
    string *findUserVar(const char *name);
    void setPwdVar(const char *directory);
    int restore(StatusFile *statusFile);

    // ---- checkpoint variables (CkptEnvironment.cpp). The setters replace
    // a user variable of the same name (also one of the step's own
    // environment) or add one; the library's log variables are added only
    // where the user set none.
    void setCkptState();                  // CHECKPOINT=yes
    void setCkptFile(Step *step);         // CORV_CKPT_FILE, the file below ckpt_dir
    void changeCkptFile(Step *step);      // MP_CKPTFILE, MP_CKPTDIR
    void setCkptJobID(const string &id);  // KIVO_JOBID
    void setKivoPhysnet();                // KIVO_PHYSNET, unless the user set it
    void setKivoDebug();                  // with D_CKPT: the library's log variables
    // Appends the eight restart lines (name=value and a newline each) to
    // `text`: CORV_STEP_ID, CORV_COMM_DIR, CORV_JOB_NAME, CORV_STEP_CLASS,
    // CORV_STEP_ACCT, CORV_STEP_GROUP, CORV_STARTD_PORT, CORV_PID. Answers 8.
    int setRestartEnv(Step *step, string &text);
    void setUserVar(const char *name, const string &value);
    void addUnlessSet(const char *name, const string &value);

    // The job manager's kind text ("SERIAL", ...) for CORV_STEP_TYPE, and the
    // owner whose rights decide a user PWD for the epilog.
    void setJobType(const char *text) { _job_type = text ? text : ""; }
    void setOwner(const char *name, uid_t uid, gid_t gid);

    // 1 when the step's tasks may be preempted through the switch: it uses
    // switch tables, processes are tracked and the cluster preempts.
    static int gangScheduled(Step *step);

    // The processor ids of one task instance as the "procs=" list for a
    // parallel-thread count T: at most T ids, joined by ",".
    static string processorList(const std::vector<int> &ids, int T);
    // Entries 31 to 34: OMP_NUM_THREADS, SMPOPTSTASK<n>, SMPOPTSCOUNT and
    // KWSMPOPTS for a thread count T above 0. `instances` holds the
    // processor ids of every task instance but the master task's, in list
    // order; `master` those of the master task's first instance.
    void addThreadVars(int T, int jobType, const std::vector<std::vector<int>> &instances,
                       const std::vector<int> &master, StatusFile *statusFile);

    // The lists, for the job manager and tests.
    SimpleVector<string> &prologVars() { return _prolog_vars; }
    SimpleVector<string> &exitCodeVars() { return _exit_code_vars; }
    SimpleVector<string> &userVars() { return _user_vars; }
    SimpleVector<string> &baseVars() { return _base_vars; }
    Vector<string> *stepEnv() { return _step_env; }

    // 1 for a user variable the epilog must not get.
    static int unsafeForEpilog(const char *entry);

  private:
    void addProlog(const string &entry, StatusFile *sf, int saved);
    void saveRecord(StatusFile *sf, int record);
    static char **assemble(const std::vector<SimpleVector<string> *> &lists);

    SimpleVector<string> _prolog_vars;
    SimpleVector<string> _exit_code_vars;
    SimpleVector<string> _user_vars;
    SimpleVector<string> _base_vars;
    Vector<string> *_step_env;
    // What records 102 and 103 hold.
    SimpleVector<string> _saved_user;
    SimpleVector<string> _saved_prolog;
    SimpleVector<string> _epilog_user_vars;  // what the last getEpilogEnv kept
    string _job_type;
    string _owner;
    uid_t _owner_uid;
    gid_t _owner_gid;
};

#endif
