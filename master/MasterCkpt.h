// Checkpoint orders in the master (CkptOrder, 94): the checkpoint of an
// interactive SavoPlex step, whose helper must run on this machine (the
// machine of the step's parallel launcher) as the job's owner. The order
// comes from the execution daemon that controls the step; the master
// answers it with CkptUpdate (93) reports to the execution daemon of the
// order's reply host: event 1 at once and event 3 once the helper ended,
// or a single event 4 when the order is refused (nothing for a refused
// abort).
//
// The helper runs as
//   <directory of STARTER>/cv_kivo-checkpoint <job id> <path>/ckpt_<N> [-k]
// from an argument vector (never through a shell), where N is the file
// that does not hold the newer complete checkpoint (getSavoplexCkptTag)
// and -k is added for kinds other than 0 and 1, in a process group of its
// own, with the owner's groups and identity, never as root. CV_KIVO_LOG
// names "<LOG>/ckptlog.<pid>" while the master logs D_CKPT, unless the
// master's environment already sets it.
//
// Refused (2512-753): peers that are not daemon identities of configured
// machines (not answered at all), unreadable records, an empty step id, a
// reply host that is no configured machine, an empty or unsafe checkpoint
// job id (a line break, a leading "-"), a checkpoint path that is not
// absolute, and an owner that is root or unknown.
//
// An abort (kind 6) sends SIGINT to the first helper running for the step;
// the helper's end then makes the end report. On shutdown and restart every
// helper still running gets SIGTERM (Master::terminateUserProcesses).
#ifndef MASTER_MASTERCKPT_H
#define MASTER_MASTERCKPT_H

#include <atomic>
#include <vector>

#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CkptTransactions.h"
#include "cvapi/threads/Process.h"

// A program the master runs for a user.
class MasterUserProcess : public Process {
  public:
    MasterUserProcess(const Credential *credential, const string &program, const string &stepId);
    ~MasterUserProcess() override;
    // In the child: own process group, the log variable (helpers only),
    // the owner's groups and identity; exit 1 with the reason on standard
    // error when they cannot be taken.
    void initialize() override;
    void exec_failure() override;
    virtual int type() { return 0; }

    int get_ref(const char *tag);
    int rel_ref(const char *tag);
    int display_ref() const { return _refs.load(); }

    const string &program() const { return _program; }
    const string &stepId() const { return _step_id; }
    // Set before the start (the child reads it): the CV_KIVO_LOG value, or
    // empty for none.
    string kivoLog;

  private:
    Credential _credential;
    string _program;
    string _step_id;
    std::atomic<int> _refs{0};
};

class MasterUserKivoCheckpointProcess : public MasterUserProcess {
  public:
    MasterUserKivoCheckpointProcess(const Credential *credential, const string &program, const string &stepId)
        : MasterUserProcess(credential, program, stepId) {}
    int type() override { return 1; }
    // Set by an abort for an overrun of the checkpoint time limit.
    std::atomic<bool> limitMark{false};
};

class MasterCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
  public:
    MasterCkptOrderInboundTransaction(CvStream *s, Machine *m);
    ~MasterCkptOrderInboundTransaction() override;
    int commandFilter() override;
    int do_command() override;
    void runCkptProcess();
    static void ckptProcessThread(void *tx);
    SavoplexCkptParms *parms() const { return _parms; }

  private:
    SavoplexCkptParms *_parms;
    string _reply_host;
    time_t _start_time;
};

// The helper's argument vector for an order (program path first).
std::vector<string> master_ckpt_command(const string &helper, const SavoplexCkptParms &p);
// The reason an order is refused, or empty when it may run.
string master_ckpt_check(int received, const SavoplexCkptParms &p, int replyHostKnown);
// Sends SIGINT to the first helper running for the step; 1 when one was
// found.
int master_ckpt_abort(const string &stepId, int limitExceeded);

#endif
