// The control command object of cvctl: it reads the configuration, checks
// it for the request, checks class lists, and sends one CtlParms record to
// the master daemon (Control 71) or to the job queue daemon (Purge 71) of a
// machine, which decide by the connection's identity and answer 0 (accepted)
// or -1 (the requester is not an administrator).
//
//   ControlCommand cmd("cvctl");                 // may throw CvError*
//   switch (cmd.verifyConfig()) { ... }          // 0 or one of CTL_CONFIG_...
//   CtlParms parms;
//   parms.setCtlParms(argc, argv, keyword_index);
//   if (!cmd.sendTransaction(&parms, CV_DAEMON_MASTER, host) || cmd.status()) {
//       if (cmd.status() == CTL_STATUS_REFUSED) ... not an administrator
//       cmd.setStatus(0);
//   }
//
// The machine names of the cluster come from the machine stanzas of the
// administration file.
#ifndef CVAPI_API_CVCONTROL_H
#define CVAPI_API_CVCONTROL_H

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/model/CmdRecords.h"

class ApiProcess;

enum {
    CTL_CONFIG_OK = 0,
    CTL_CONFIG_NONE = -1,       // no configuration
    CTL_CONFIG_NO_ADMINS = -2,  // CORV_ADMIN is empty
    CTL_CONFIG_NOT_ADMIN = -3,  // the user is not in CORV_ADMIN
    CTL_CONFIG_NOT_DCE = -4,    // not in the DCE administrators' group
    CTL_CONFIG_NO_MASTER = -8   // MASTER names no program (or no absolute path)
};

// status() after a send the daemon refused for the requester, or a
// reconfig the master refused because the configuration files would not
// be taken (its log says why).
enum { CTL_STATUS_REFUSED = -3, CTL_STATUS_CONFIG_REFUSED = -2, CTL_STATUS_FAILED = -1 };

class ControlCommand {
  public:
    explicit ControlCommand(const string &program);

    ApiProcess *process() const { return _process; }
    int verifyConfig();
    // Checks the classes of a class drain or resume (codes 7 and 14)
    // against the class stanzas; mode 1: `hosts` (null-terminated, may be
    // null) must also name machines of the cluster. 1 when they pass;
    // otherwise a message is printed and 0 (an unknown class), -1 (an
    // unknown machine) or -2 (no class at all) answered.
    int verifyClasses(CtlParms *parms, int mode, char **hosts);
    // 1 when the daemon (CV_DAEMON_MASTER or CV_DAEMON_SCHEDD) of `host`
    // accepted the record; 0 otherwise, with status() set: -3 refused for
    // the requester, -2 a reconfig refused for its files, -1 not delivered
    // (the reason printed).
    int sendTransaction(CtlParms *parms, int daemon, const char *host);
    int status() const { return _status; }
    void setStatus(int s) { _status = s; }

    // The master program (MASTER) and this machine's name.
    const string &masterPath() const { return _master; }
    const string &localHost() const { return _local; }

  private:
    string _name;
    ApiProcess *_process;
    string _master;
    string _local;
    int _status;
};

// The names of the cluster's machines (the machine stanzas of the
// administration file, in file order, "default" left out) appended to
// `names`; `second` and `third` are not used. mode 1 and mode 0 give the
// same list here. Answers the number of names added.
int getClusterMachineNames(Vector<string> &names, Vector<string> *second, Vector<string> *third, int mode);

// Makes *list a new null-terminated array holding a copy of `host` (the
// one machine of cvctl -h; *count becomes 1); the old array is freed. 0, or
// -1 when host is null.
int set_ptp_hostlist(char ***list, const char *host, int *count);

// 1 when `name` can be a host name: letters, digits, '.', '-' and '_',
// not beginning with '-', at most 255 characters.
int cv_valid_hostname(const char *name);

#endif
