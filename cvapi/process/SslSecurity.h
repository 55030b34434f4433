// SslSecurity: a process's security environment for the links between the
// clusters of a multi-cluster set (mutual TLS), held by the process
// framework (CvNetProcess::sslSecurity) while it exists.
//
//   SslSecurity *ssl = new SslSecurity();         // no public keys yet
//   if (ssl->initializeSsl(security, cipherList) != 0) { delete ssl; ... }
//   ...
//   ssl->readKeys();                             // at a reconfiguration (SIGHUP)
//
// Keys. The cluster's own private key and certificate are those that
// cvclusterauth -k made in the key directory (CvClusterAuth.h); the
// directory authorized_keys beside them holds one certificate per peer
// cluster, named "<cluster>.pem" (".crt" is read too). The private key must
// be readable and owner-only (no bits for group or others): otherwise the
// set-up fails and says why; a link never falls back to plain connections.
//
// A link is TLS 1.2 or later with certificates on both sides, the ciphers
// of ssl_cipher_list (empty: the library's default). A peer is accepted
// only when the certificate it presents is byte for byte one of the
// authorized files and the handshake proves it holds that certificate's
// key; the peer's cluster is that file's name, which must also be the
// certificate's common name and a cluster of the configuration (never this
// cluster). A connecting side also checks that the peer is the cluster it
// meant to reach. Refusals name one of the reasons
//   "unknown certificate", "key not proven", "name mismatch"
// followed by the details in parentheses.
//
// Once a handshake succeeded, the connection's plain bytes go through a
// local socket pair: acceptLink and connectLink hand back the descriptor of
// its near end, which the record streams of the transaction framework use
// as they use any socket; a thread of the link moves the bytes between the
// pair and the encrypted connection until either side ends. Closing the
// near end ends the link (its TLS session is shut down and the network
// socket closed).
//
// One environment is in effect per process (the last one that was set up
// and not deleted); the link operations are static and use it. readKeys
// replaces it whole: handshakes already under way finish with the keys
// they began with.
#ifndef CVAPI_PROCESS_SSLSECURITY_H
#define CVAPI_PROCESS_SSLSECURITY_H

#include <memory>
#include <vector>

#include "cvapi/base/cvstring.h"

struct SslKeys;

class SslSecurity {
  public:
    SslSecurity() {}
    ~SslSecurity();
    SslSecurity(const SslSecurity &) = delete;
    SslSecurity &operator=(const SslSecurity &) = delete;

    // Sets the environment up for `security` (the cluster's
    // multicluster_security) and `cipherList` (its ssl_cipher_list): 0 when
    // it can be used, non-zero otherwise (logged under D_ALWAYS with the
    // reason).
    int initializeSsl(const string &security, const string &cipherList);
    // Reads the keys and the authorized directory again (and the
    // configuration's cluster names): 0, or non-zero when the environment
    // was never set up or the keys cannot be read now (logged; the keys in
    // effect stay until the object is deleted, which the process framework
    // then does, CvNetProcess::initClusterSsl).
    int readKeys();
    // 1 once initializeSsl succeeded.
    int initialized() const { return _initialized; }

    // ---- the link (the environment in effect)
    // 1 when an environment is in effect.
    static int active();
    // Server side of a handshake on the accepted socket `fd`, within
    // timeout_ms: the near end of the link (see above) and the peer's
    // cluster; or -1 with the reason in `why` (-2 when the peer left
    // before it sent anything). The link owns fd from the call on (closed
    // on failure).
    static int acceptLink(int fd, int timeout_ms, string &cluster, string &why);
    // Client side on the connected socket `fd` to cluster `cluster`: the
    // near end, or -1 with the reason. The link owns fd (closed on failure).
    static int connectLink(int fd, const string &cluster, int timeout_ms, string &why);
    // Waits up to `ms` milliseconds until every link this process opened
    // with connectLink has ended (its near end closed and what was written
    // to it sent on): 1 when none is left. A process that exits right after
    // its last transaction calls it, so that the bytes are not lost.
    static int waitClientLinksEnded(int ms);

  private:
    // Builds the keys from the files: null with the reason on failure.
    std::shared_ptr<SslKeys> load(string &why);

    int _initialized = 0;
    string _security;
    string _cipher_list;
    std::vector<string> _keys;
    std::shared_ptr<SslKeys> _mine;  // the keys this object put in effect
};

#endif
