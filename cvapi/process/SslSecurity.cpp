// The gateways' SSL security environment (see SslSecurity.h).
#include "cvapi/process/SslSecurity.h"

#include "cvapi/base/dprintf.h"

int SslSecurity::initializeSsl(const string &security, const string &cipherList) {
    _security = security;
    _cipher_list = cipherList;
    _keys.clear();
    dprintfx(D_ALWAYS,
             "SslSecurity: the secure channel between gateway job queue daemons is not available; the SSL security "
             "\"%s\" cannot be set up.\n",
             security.chars());
    _initialized = 0;
    return -1;
}

int SslSecurity::readKeys() {
    if (!_initialized) return -1;
    _keys.clear();
    return 0;
}
