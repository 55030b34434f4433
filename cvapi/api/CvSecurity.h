// The security settings that the administrators' commands check before
// they send. They only refuse early: the central manager decides every
// request by the connection's MUNGE identity, whatever these say.
//
//   DCE_SECURITY        the DCE switch (cv_dce_security_on)
//   SECURITY_MECHANISM  "DCE" or "DORUM", compared without regard to case
//   DCE_ADMIN_GROUP, SEC_ADMIN_GROUP  the administrators' groups named
//
// DCE is not available on this machine: get_my_dce_identity never finds an
// identity and remaining_dce_cred_life is 0, so a command that needs a DCE
// identity refuses (2512-190).
#ifndef CVAPI_API_CVSECURITY_H
#define CVAPI_API_CVSECURITY_H

#include "cvapi/base/cvstring.h"

class ApiProcess;

// 1 when the configuration turns DCE security on.
int cv_dce_security_on();
// 1 when the configured security mechanism is `name` (without regard to
// case).
int cv_security_mechanism_is(const char *name);

// The administrators' group the commands name, and the keyword and the
// mechanism ("DCE", "DORUM") it belongs to: with DCE security the DCE
// group (its keyword "SEC_ADMIN_GROUP" when the mechanism is "DCE", else
// "DCE_ADMIN_GROUP"); else with the mechanism "DORUM" the SEC_ADMIN_GROUP
// value. 0 when neither applies (all three emptied), else 1.
int cv_admin_group(string &group, string &keyword, string &mechanism);

// 0 with the caller's DCE name and uuid; non-zero when they are unknown
// (always here).
int get_my_dce_identity(ApiProcess *process, string *name, string *uuid);
// Seconds the caller's DCE credentials have left (0 here).
int remaining_dce_cred_life(ApiProcess *process);

#endif
