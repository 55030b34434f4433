// The transactions another cluster may send, per receiving daemon.
//
// Between clusters only the secure link speaks (SslSecurity.h): a
// connection on a daemon's secure listener runs only the codes of this
// table for that daemon, and the daemon's other listeners (MUNGE and unix
// ones, which speak for this cluster's own daemons and users) refuse them,
// so that a code meant for another cluster's central manager is never taken
// from a local peer and a local code never from another cluster.
//
// The table is the one place that says which codes cross; each daemon's
// row lists the codes it serves from other clusters.
#ifndef CVAPI_PROCESS_REMOTECODES_H
#define CVAPI_PROCESS_REMOTECODES_H

struct CvRemoteCode {
    int receiver;  // CvProcessKind of the serving daemon
    int code;
    const char *name;
};

// The rows, ended by one with code 0.
extern const CvRemoteCode cv_remote_codes[];

// 1 when a daemon of kind `receiver` serves `code` from another cluster.
int cv_remote_code(int receiver, int code);

#endif
