// The job-control command objects: each carries one user command record to
// the central manager (Prio 38, Remove 39, Hold 40, OrderUser 41, OrderJob
// 42), which decides by the connection's identity.
//
//   CvHoldCommand cmd("cvhold");            // may throw CvError*
//   CvHoldParms parms;
//   if (setCvHoldParms(parms, CvHoldParms::USER_HOLD, users, hosts, steps, jobs) != 0) ... refused
//   switch (int rc = cmd.sendTransaction(&parms, CV_DAEMON_CM, nullptr)) {
//   case CV_SEND_DELIVERED: ...   // 1: done
//   case CV_SEND_NOT_ALLOWED: ... // -1: the central manager refused the requester
//   case CV_SEND_NOT_ADMIN: ...   // -3: refused, only an administrator may
//   case CV_SEND_NOT_FOUND:       // -2: no step matched the lists
//   case CV_SEND_UNCHANGED:       // -4: none of the steps matched could be changed
//       cv_error(cv_unmatched_error(rc, parms.step_list, parms.job_list), 1); ...
//   default: ...                  // not delivered (the reason printed)
//   }
//
// The set... routines copy null-terminated name arrays (any may be null)
// into the record's lists; they answer non-zero when a name is empty or
// longer than a host or job text may be; the favour records also when they
// would carry no name at all.
#ifndef CVAPI_API_CVJOBCONTROL_H
#define CVAPI_API_CVJOBCONTROL_H

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/CmdRecords.h"

class ApiProcess;

enum {
    CV_SEND_DELIVERED = 1,
    CV_SEND_NOT_ALLOWED = -1,
    CV_SEND_FAILED = 0,
    CV_SEND_NOT_FOUND = -2,
    CV_SEND_NOT_ADMIN = -3,
    CV_SEND_UNCHANGED = -4
};

class CvJobCommand {
  public:
    // The request code and the program's name; creates the library's
    // process object (with the configuration read).
    CvJobCommand(int code, const string &name);
    virtual ~CvJobCommand() {}

    ApiProcess *process() const { return _process; }
    // 1 when the configuration was read, else 0.
    int verifyConfig();
    // Sends `parms` to `daemon` (CV_DAEMON_CM); see above for the result.
    int sendTransaction(CmdParms *parms, int daemon, const char *host);

  private:
    int _code;
    string _name;
    ApiProcess *_process;
};

class CvCancelCommand : public CvJobCommand {
  public:
    explicit CvCancelCommand(const string &name) : CvJobCommand(39, name) {}
    using CvJobCommand::sendTransaction;
    // Vacates every job of the machines (cvcancel -f): the machine list as
    // CleanMachCmd (21), which the central manager does not answer; it
    // takes the request only from root, its daemons' account or an
    // administrator, and otherwise ends the connection. Delivered once the
    // list went out.
    int sendTransaction(Vector<string> *hosts);
};
class CvHoldCommand : public CvJobCommand {
  public:
    explicit CvHoldCommand(const string &name) : CvJobCommand(40, name) {}
};
class CvPrioCommand : public CvJobCommand {
  public:
    explicit CvPrioCommand(const string &name) : CvJobCommand(38, name) {}
};
class CvFavoruserCommand : public CvJobCommand {
  public:
    explicit CvFavoruserCommand(const string &name) : CvJobCommand(41, name) {}
};
class CvFavorjobCommand : public CvJobCommand {
  public:
    explicit CvFavorjobCommand(const string &name) : CvJobCommand(42, name) {}
};

int setCvCancelParms(CvCancelParms &p, char **users, char **hosts, char **steps, char **jobs);
int setCvHoldParms(CvHoldParms &p, int type, char **users, char **hosts, char **steps, char **jobs);
int setCvPrioParms(CvPrioParms &p, int type, int value, char **steps, char **jobs);
int setCvFavoruserParms(CvFavoruserParms &p, int type, char **users);
int setCvFavorjobParms(CvFavorjobParms &p, int type, char **steps, char **jobs);

// Sorts job and step identifiers ([host.]job[.step], see ProcId.h) into
// step texts "host.job.step" and job texts "host.job". 1, or 0 at the first
// word that is no identifier, with 2512-232 naming it in *err.
int cv_split_job_steps(char **words, Vector<string> &steps, Vector<string> &jobs, CvError **err);

// The central manager's one-int answer (CmdParms::REPLY_...) as a send
// result.
int cv_send_result_of_answer(int answer);

// What a CV_SEND_NOT_FOUND or CV_SEND_UNCHANGED result tells, for the step
// and job identifiers the request named (none: it chose steps by users and
// machines); null for any other result. The caller owns it.
CvError *cv_unmatched_error(int result, const Vector<string> &steps, const Vector<string> &jobs);

// 1 when the user running the program is in the configured administrator
// list (CORV_ADMIN).
int user_is_cv_administrator(ApiProcess *process);
// 1 when `cluster` is the local cluster's configured name.
int isThisMyLocalCluster(const char *cluster);
// The local cluster's name sends to the local central manager; another
// cluster's name has that cluster perform the request (CvRemoteCommand.h).
// The answer's text is printed; the result is that of its central manager
// (CV_SEND_DELIVERED, or the refusal it answered), CV_SEND_FAILED when the
// request failed on the way.
int sendRemoteCommand(CvJobCommand &cmd, CmdParms *parms, const char *cluster);
class ReturnData;
// The send result an answer of another cluster stands for.
int cv_remote_send_result(const ReturnData *answer);

// The decimal number of `word`: an optional sign, then digits only. *error
// is set to 1 (and 0 answered) for any other character, no digit, or a
// value outside 32 bits; else 0.
int atoi32x(const char *word, int *error);

#endif
