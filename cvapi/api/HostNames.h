// Host names and user entries for the commands.
//
// Forms of a host name:
//   - as typed: what the user wrote;
//   - the cluster's form (adjustHostName): the name of the machine stanza the
//     name designates (letter case and a missing or extra domain do not
//     matter, as in CvConfigTree::find_stanza); a name no stanza designates
//     stays as typed;
//   - the full form (formFullHostname): the canonical name the resolver gives
//     (getaddrinfo with AI_CANONNAME); a name that does not resolve stays as
//     it is;
//   - without domain (trim_domain): the text before the first '.', unless the
//     name is a numeric address.
#ifndef CVAPI_API_HOSTNAMES_H
#define CVAPI_API_HOSTNAMES_H

#include <sys/types.h>

#include "cvapi/base/cvstring.h"

void adjustHostName(string &name);
void formFullHostname(string &name);
// Cuts the domain when `flag` is non-zero; nothing otherwise.
void trim_domain(string &name, int flag = 1);

// The name this machine has in the configuration (its machine stanza's
// host name), else the system's host name.
string cv_local_hostname();

// The user name of `uid` (the look-up buffer grows as the database asks,
// see cv_getpwuid); its decimal text when the database has no entry. 0
// when found, -1 when the decimal text was used.
int getpwuid_cv(uid_t uid, string &name);

#endif
