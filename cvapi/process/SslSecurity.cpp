// The gateways' SSL security environment (see SslSecurity.h).
#include "cvapi/process/SslSecurity.h"

#include <sys/stat.h>

#include "cvapi/api/CvClusterAuth.h"
#include "cvapi/base/dprintf.h"

int SslSecurity::initializeSsl(const string &security, const string &cipherList) {
    _security = security;
    _cipher_list = cipherList;
    _keys.clear();
    // The cluster's own key pair and the peers' certificates are those that
    // cvclusterauth -k made.
    CvClusterKeyPaths paths;
    struct stat st;
    if (cv_cluster_key_paths(paths) != 0 || stat(paths.private_key.chars(), &st) != 0 ||
        stat(paths.certificate.chars(), &st) != 0) {
        dprintfx(D_ALWAYS,
                 "SslSecurity: the key pair of this cluster is missing in \"%s\" (cvclusterauth -k makes it); the "
                 "SSL security \"%s\" cannot be set up.\n",
                 paths.dir.chars(), security.chars());
        _initialized = 0;
        return -1;
    }
    dprintfx(D_ALWAYS,
             "SslSecurity: the secure channel between gateway job queue daemons is not available; the SSL security "
             "\"%s\" cannot be set up.\n",
             security.chars());
    _initialized = 0;
    return -1;
}

int SslSecurity::readKeys() {
    if (!_initialized) return -1;
    CvClusterKeyPaths paths;
    if (cv_cluster_key_paths(paths) != 0) return -1;
    _keys = cv_authorized_certificates(paths);
    return 0;
}
