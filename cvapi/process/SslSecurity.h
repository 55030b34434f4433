// SslSecurity: a process's SSL security environment for the connections
// between the gateway job queue daemons of a multi-cluster set, held by the
// process framework (CvNetProcess::sslSecurity) while it exists.
//
//   SslSecurity *ssl = new SslSecurity();         // no public keys yet
//   if (ssl->initializeSsl(security, cipherList) != 0) { delete ssl; ... }
//   ...
//   ssl->readKeys();                             // at a reconfiguration
//
// The keys are the files of the key directory that cvclusterauth -k makes
// (CvClusterAuth.h); without them the set-up fails and says so.
//
// The secure channel itself (the handshake on the gateways' SSL port and
// the encrypted record streams over it) is not part of this system yet, so
// initializeSsl always fails, with the reason logged: a gateway that is
// configured for SSL never serves or sends multi-cluster work in the clear
// in its place; its daemon takes the failure path (the administrators are
// told and multi-cluster processing is off).
#ifndef CVAPI_PROCESS_SSLSECURITY_H
#define CVAPI_PROCESS_SSLSECURITY_H

#include <vector>

#include "cvapi/base/cvstring.h"

class SslSecurity {
  public:
    SslSecurity() {}
    ~SslSecurity() {}
    SslSecurity(const SslSecurity &) = delete;
    SslSecurity &operator=(const SslSecurity &) = delete;

    // Sets the environment up for `security` (the cluster's
    // multicluster_security) and `cipherList` (its ssl_cipher_list; empty:
    // the default ciphers): 0 when it can be used, non-zero otherwise
    // (logged under D_ALWAYS).
    int initializeSsl(const string &security, const string &cipherList);
    // Reads the peers' certificates of the authorized directory of the key
    // directory (CvClusterAuth.h) again: 0, or non-zero when the
    // environment was never set up.
    int readKeys();
    // 1 once initializeSsl succeeded.
    int initialized() const { return _initialized; }
    const std::vector<string> &publicKeys() const { return _keys; }

  private:
    int _initialized = 0;
    string _security;
    string _cipher_list;
    std::vector<string> _keys;
};

#endif
