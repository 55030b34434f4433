// The system's OpenSSL, loaded on first use (see SslLibrary.h).
#include "cvapi/process/SslLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace {

#define CV_SSL_STR2(x) #x
#define CV_SSL_STR(x) CV_SSL_STR2(x)
// The libraries of the OpenSSL whose headers this build used.
const char *const kCrypto = "libcrypto.so." CV_SSL_STR(OPENSSL_VERSION_MAJOR);
const char *const kSsl = "libssl.so." CV_SSL_STR(OPENSSL_VERSION_MAJOR);

SslLibrary g_functions;  // filled whole, or left empty
const SslLibrary *g_loaded = nullptr;
std::string g_why;
std::once_flag g_once;

void load() {
    // Never unloaded: OpenSSL keeps its own state for the process's life.
    void *crypto = dlopen(kCrypto, RTLD_NOW | RTLD_LOCAL);
    void *ssl = crypto ? dlopen(kSsl, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!ssl) {
        const char *e = dlerror();
        g_why = std::string("the SSL library cannot be loaded: ") + (e ? e : "unknown error");
        return;
    }
    SslLibrary f;
    // libssl's handle finds libcrypto's functions too (its dependency).
#define CV_SSL_LOAD(name)                                                             \
    f.name = reinterpret_cast<decltype(f.name)>(dlsym(ssl, #name));                   \
    if (!f.name) {                                                                    \
        g_why = std::string("the SSL library ") + kSsl + " has no function " + #name; \
        return;                                                                       \
    }
    CV_SSL_FUNCTIONS(CV_SSL_LOAD)
#undef CV_SSL_LOAD
    g_functions = f;
    g_loaded = &g_functions;
}

}  // namespace

const SslLibrary *cv_ssl_library(std::string *why) {
    std::call_once(g_once, load);
    if (!g_loaded && why) *why = g_why;
    return g_loaded;
}

const SslLibrary &cv_ssl_functions() { return g_functions; }
