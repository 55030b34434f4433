// The keys of a multi-cluster set: cv_cluster_auth makes this cluster's RSA
// key pair, a self-signed X.509 certificate of its public key and the
// directory that holds the certificates of the other clusters' gateways.
// They live in the key directory CLUSTER_KEY_DIR:
//
//   cluster.key        the private key (PEM), mode 0600
//   cluster.crt        the certificate (PEM), mode 0600
//   authorized_keys/   the peers' certificates (*.crt or *.pem), mode 0700
//
//   CvClusterAuthRequest make = {CV_CLUSTER_AUTH_MAKE_KEYS};
//   CvClusterAuthRequest *list[] = {&make, nullptr};
//   CvError *err = nullptr;
//   int rc = cv_cluster_auth(CV_API_VERSION, &err, list);  // 0: made
//   cv_error(err, 1);                                      // what was done, or why not
//   delete err;
//
// Only an administrator (CORV_ADMIN) may make them. An existing private key
// is never replaced: the request then fails and says that the keys exist.
// Each file is written to a temporary file, synced and renamed into place
// (the private key without replacing anything), so a crash leaves either no
// key or a whole one.
#ifndef CVAPI_API_CVCLUSTERAUTH_H
#define CVAPI_API_CVCLUSTERAUTH_H

#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

enum { CV_CLUSTER_AUTH_MAKE_KEYS = 0 };

struct CvClusterAuthRequest {
    int request;
};

// 0 when every request of the null-terminated list was done; otherwise
// non-zero. *err (when err is not null) receives the messages either way.
int cv_cluster_auth(int version, CvError **err, CvClusterAuthRequest **requests);

// The files of the key directory (CLUSTER_KEY_DIR of the configuration).
struct CvClusterKeyPaths {
    string dir;
    string private_key;
    string certificate;
    string authorized;
};
// The paths, from the configuration the process has read; 0, or -1
// without one.
int cv_cluster_key_paths(CvClusterKeyPaths &paths);
// The peers' certificate files of the authorized directory (names ending
// in ".crt" or ".pem"), sorted; empty when there is none.
std::vector<string> cv_authorized_certificates(const CvClusterKeyPaths &paths);

#endif
