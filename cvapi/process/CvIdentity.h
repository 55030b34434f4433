// Who is at the other end of an inbound connection.
//
// Every connection a listener accepts is authenticated before any
// transaction runs on it: over TCP and UDP the sender attaches a MUNGE
// credential to its first record and the receiver has the local munged
// verify it; on unix-domain stream sockets the kernel's peer credentials
// (SO_PEERCRED) serve. On the secure listeners that other clusters reach
// (SslSecurity.h) the peer is a cluster, proven by its certificate: the
// identity is then of kind TLS, names that cluster (clusterName) and no
// user (uid and gid -1, no user name, never an administrator). The identity
// is what the credential proves, never a name the peer wrote in a
// transaction body.
//
// Settings:
//   CV_MUNGE_SOCKET (environment) or the keyword MUNGE_SOCKET: the munged
//   socket; unset means libmunge's own default. The environment wins, so a
//   test can point a daemon at its own munged.
//   CORV_ADMIN (keyword): the administrators (user names, blank or comma
//   separated) for which isCorvaneAdministrator() answers 1.
#ifndef CVAPI_PROCESS_CVIDENTITY_H
#define CVAPI_PROCESS_CVIDENTITY_H

#include <sys/types.h>

#include "cvapi/base/cvstring.h"

class CvIdentity {
  public:
    enum Method { NONE = 0, MUNGE = 1, PEERCRED = 2, LOCAL = 3, TLS = 4 };

    CvIdentity();

    // 1 once a credential has been verified.
    int valid() const { return _method != NONE; }
    Method method() const { return _method; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    pid_t pid() const { return _pid; }  // unix sockets only, else 0
    // Name of the uid in the local password database; the decimal uid when
    // it has no entry.
    const string &userName() const { return _user; }
    // Peer host: the name the peer address resolves to, else the address
    // text; "localhost" for unix-domain peers.
    const string &peerHost() const { return _host; }
    // Numeric peer address ("127.0.0.1", "::1"); the socket path's text for
    // unix-domain peers.
    const string &peerAddress() const { return _addr; }
    // 1 when the user is in the configured administrator list.
    int isCorvaneAdministrator() const;
    // The peer's cluster (kind TLS only; empty otherwise).
    const string &clusterName() const { return _cluster; }

    // Filled by the authentication code only.
    void set(Method m, uid_t uid, gid_t gid, pid_t pid);
    void setPeer(const char *host, const char *addr);
    // A peer cluster proven by its certificate (kind TLS).
    void setCluster(const string &cluster);
    void clear();

    // Identity of this process itself (transactions run in-process).
    static CvIdentity self();

  private:
    Method _method;
    uid_t _uid;
    gid_t _gid;
    pid_t _pid;
    string _user;
    string _host;
    string _addr;
    string _cluster;
};

// Administrator list used by isCorvaneAdministrator(). The process sets it
// from its configuration; the list is copied, blank- or comma-separated
// user names. Safe to call while other threads test it.
void cv_set_administrators(const char *names);
// 1 when `user` is in the list.
int cv_is_administrator(const char *user);

#endif
