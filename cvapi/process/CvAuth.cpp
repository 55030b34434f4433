// Connection authentication: MUNGE credentials, peer credentials, the
// administrator list. See CvAuth.h and CvIdentity.h.
#include "cvapi/process/CvAuth.h"

#include <arpa/inet.h>
#include <munge.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

std::mutex g_auth_mutex;     // guards the two settings below
std::string g_munge_socket;  // from the configuration
std::vector<std::string> g_admins;

const char kPayloadTag[] = "CVAUTH1:";

// Names looked up for peers are kept briefly: every connection would
// otherwise read the password and hosts databases. A configuration
// reading forgets them (cv_forget_cached_names).
const long kNameCacheSeconds = 60;
std::mutex g_names_mutex;  // guards the two caches
struct CachedName {
    std::string name;
    time_t when;
};
std::unordered_map<uid_t, CachedName> g_user_names;
std::unordered_map<std::string, CachedName> g_host_names;  // by numeric address

bool cached(const CachedName *e) { return e && time(nullptr) - e->when < kNameCacheSeconds; }

string user_name_of(uid_t uid) {
    {
        std::lock_guard<std::mutex> g(g_names_mutex);
        auto it = g_user_names.find(uid);
        if (it != g_user_names.end() && cached(&it->second)) return string(it->second.name.c_str());
    }
    struct passwd pw;
    struct passwd *res = nullptr;
    char buf[1024];
    string name;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
        name = string(res->pw_name);
    else
        name = string(static_cast<unsigned>(uid));
    std::lock_guard<std::mutex> g(g_names_mutex);
    g_user_names[uid] = CachedName{name.chars(), time(nullptr)};
    return name;
}

std::string payload_for(int port) { return std::string(kPayloadTag) + std::to_string(port); }

// A context aimed at the socket in effect; null when libmunge has no memory.
munge_ctx_t make_ctx() {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) return nullptr;
    string sock = cv_munge_socket();
    if (!sock.empty()) munge_ctx_set(ctx, MUNGE_OPT_SOCKET, sock.chars());
    return ctx;
}

}  // namespace

// ---------------------------------------------------------------- identity

CvIdentity::CvIdentity()
    : _method(NONE), _uid(static_cast<uid_t>(-1)), _gid(static_cast<gid_t>(-1)), _pid(0) {}

void CvIdentity::set(Method m, uid_t uid, gid_t gid, pid_t pid) {
    _method = m;
    _uid = uid;
    _gid = gid;
    _pid = pid;
    _user = user_name_of(uid);
    _cluster = "";
}

void CvIdentity::setCluster(const string &cluster) {
    _method = TLS;
    _uid = static_cast<uid_t>(-1);
    _gid = static_cast<gid_t>(-1);
    _pid = 0;
    _user = "";
    _cluster = cluster;
}

void CvIdentity::setPeer(const char *host, const char *addr) {
    _host = host;
    _addr = addr;
}

void CvIdentity::clear() { *this = CvIdentity(); }

int CvIdentity::isCorvaneAdministrator() const {
    return valid() && _method != TLS && cv_is_administrator(_user.chars());
}

CvIdentity CvIdentity::self() {
    CvIdentity id;
    id.set(LOCAL, geteuid(), getegid(), getpid());
    id.setPeer("localhost", "");
    return id;
}

void cv_set_administrators(const char *names) {
    std::vector<std::string> list;
    if (names) {
        std::string cur;
        for (const char *p = names;; ++p) {
            if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',' || *p == '\n') {
                if (!cur.empty()) list.push_back(cur);
                cur.clear();
                if (*p == '\0') break;
            } else {
                cur += *p;
            }
        }
    }
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    g_admins.swap(list);
}

int cv_is_administrator(const char *user) {
    if (!user || !*user) return 0;
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    for (const std::string &a : g_admins)
        if (a == user) return 1;
    return 0;
}

// ------------------------------------------------------------------- munge

void cv_munge_set_socket(const char *path) {
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    g_munge_socket = path ? path : "";
}

string cv_munge_socket() {
    const char *env = getenv("CV_MUNGE_SOCKET");
    if (env && *env) return string(env);
    std::lock_guard<std::mutex> lock(g_auth_mutex);
    return string(g_munge_socket.c_str());
}

int cv_munge_encode(string &cred, int port, string *err) {
    munge_ctx_t ctx = make_ctx();
    if (!ctx) {
        if (err) *err = "out of memory";
        return CV_AUTH_ERROR;
    }
    std::string payload = payload_for(port);
    char *out = nullptr;
    munge_err_t e = munge_encode(&out, ctx, payload.data(), static_cast<int>(payload.size()));
    int rc = CV_AUTH_OK;
    if (e != EMUNGE_SUCCESS) {
        if (err) *err = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
        rc = (e == EMUNGE_SOCKET) ? CV_AUTH_NODAEMON : CV_AUTH_ERROR;
    } else {
        cred = out;
    }
    free(out);
    munge_ctx_destroy(ctx);
    return rc;
}

int cv_munge_decode(const char *cred, int port, CvIdentity &id, string *err) {
    id.clear();
    if (!cred || !*cred) {
        if (err) *err = "no credential";
        return CV_AUTH_MISSING;
    }
    munge_ctx_t ctx = make_ctx();
    if (!ctx) {
        if (err) *err = "out of memory";
        return CV_AUTH_ERROR;
    }
    void *buf = nullptr;
    int len = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    munge_err_t e = munge_decode(cred, ctx, &buf, &len, &uid, &gid);
    int rc = CV_AUTH_OK;
    switch (e) {
        case EMUNGE_SUCCESS:
            rc = CV_AUTH_OK;
            break;
        case EMUNGE_CRED_EXPIRED:
            rc = CV_AUTH_EXPIRED;
            break;
        case EMUNGE_CRED_REPLAYED:
            rc = CV_AUTH_REPLAYED;
            break;
        case EMUNGE_SOCKET:
            rc = CV_AUTH_NODAEMON;
            break;
        default:
            rc = CV_AUTH_INVALID;
            break;
    }
    if (rc != CV_AUTH_OK) {
        if (err) *err = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
    } else {
        std::string want = payload_for(port);
        if (len != static_cast<int>(want.size()) || memcmp(buf, want.data(), want.size()) != 0) {
            rc = CV_AUTH_INVALID;
            if (err) *err = "credential was made for another purpose or port";
        } else {
            id.set(CvIdentity::MUNGE, uid, gid, 0);
        }
    }
    free(buf);
    munge_ctx_destroy(ctx);
    return rc;
}

// ---------------------------------------------------------- peer sockets

int cv_peercred(int fd, CvIdentity &id) {
    id.clear();
    struct ucred uc;
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return CV_AUTH_ERROR;
    // A peer whose credentials the kernel could not tell shows uid -1.
    if (uc.uid == static_cast<uid_t>(-1)) return CV_AUTH_ERROR;
    id.set(CvIdentity::PEERCRED, uc.uid, uc.gid, uc.pid);
    id.setPeer("localhost", "");
    return CV_AUTH_OK;
}

namespace {

// The name a peer's machine is known by, one rule in every daemon: the name
// its address resolves back to, unless the administration file has no
// machine stanza of that name but one whose name resolves to the address;
// the machine then goes by that stanza's name, the name its own daemons
// call themselves (a one-host cluster whose stanza is named after the host
// name, while 127.0.0.1 resolves back to "localhost"). A peer at 127.0.0.1
// with no stanza of its name is this machine, by its host name when that
// has a stanza and CV_MACHINE_NAME gives it no other.
std::string machine_name_of(const char *addr, const char *reverse) {
    if (!CvConfigTree::is_configured()) return reverse;
    if (CvStanza *own = CvConfigTree::find_stanza(reverse, CV_MACHINE)) {
        own->rel_ref("cv_peer_address");
        return reverse;
    }
    for (const string &name : CvConfigTree::stanza_names(CV_MACHINE)) {
        if (strcasecmp(name.chars(), "default") == 0) continue;
        if (cv_host_addresses(name.chars()).count(addr)) return name.chars();
    }
    // A connection from this host without an address of its own comes
    // from 127.0.0.1 whatever the host name resolves to (127.0.1.1, say):
    // on a machine that goes by its host name (no CV_MACHINE_NAME, which
    // gives each machine of a test host its own address) it is this
    // machine, by that name when it has a stanza.
    if (cv_machine_name().empty() && (strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0)) {
        const CvLocalSettings *ls = CvConfigTree::local_settings();
        const string own = ls != nullptr ? ls->host_name() : string();
        if (own.length() > 0) {
            if (CvStanza *mine = CvConfigTree::find_stanza(own.chars(), CV_MACHINE)) {
                mine->rel_ref("cv_peer_address");
                return own.chars();
            }
        }
    }
    return reverse;
}

}  // namespace

void cv_peer_address(int fd, CvIdentity &id, const struct sockaddr *addr_in, socklen_t addr_len) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (addr_in && addr_len > 0 && addr_len <= sizeof ss) {
        memcpy(&ss, addr_in, addr_len);
        len = addr_len;
    } else if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        id.setPeer("unknown", "");
        return;
    }
    if (ss.ss_family == AF_UNIX) {
        id.setPeer("localhost", "");
        return;
    }
    char host[NI_MAXHOST];
    char addr[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, addr, sizeof addr, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        strcpy(addr, "unknown");
    {
        std::lock_guard<std::mutex> g(g_names_mutex);
        auto it = g_host_names.find(addr);
        if (it != g_host_names.end() && cached(&it->second)) {
            id.setPeer(it->second.name.c_str(), addr);
            return;
        }
    }
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        strcpy(host, addr);
    const std::string name = machine_name_of(addr, host);
    {
        std::lock_guard<std::mutex> g(g_names_mutex);
        g_host_names[addr] = CachedName{name, time(nullptr)};
    }
    id.setPeer(name.c_str(), addr);
}

void cv_forget_cached_names() {
    std::lock_guard<std::mutex> g(g_names_mutex);
    g_user_names.clear();
    g_host_names.clear();
}

const char *cv_auth_result_text(int result) {
    switch (result) {
        case CV_AUTH_OK:
            return "authenticated";
        case CV_AUTH_MISSING:
            return "no credential";
        case CV_AUTH_INVALID:
            return "invalid credential";
        case CV_AUTH_EXPIRED:
            return "expired credential";
        case CV_AUTH_REPLAYED:
            return "replayed credential";
        case CV_AUTH_NODAEMON:
            return "munged not reachable";
        default:
            return "peer credentials unreadable";
    }
}

int cv_send_code_record(CvStream &s, unsigned route_flag, const string *credential, int end_record) {
    s.encode();
    unsigned magic = CV_CODE_RECORD_MAGIC;
    int version = CV_PROTOCOL_VERSION;
    if (!s.route(magic) || !s.route(route_flag) || !s.route(version)) return 0;
    if (credential) {
        string c = *credential;
        if (!s.route(c)) return 0;
    }
    if (end_record) return s.endofrecord(true) ? 1 : 0;
    return 1;
}

int cv_read_code_record(CvStream &s, unsigned &route_flag, int &version, int want_credential,
                        string &credential) {
    s.decode();
    unsigned magic = 0;
    if (!s.route(magic)) return 0;
    if (magic != CV_CODE_RECORD_MAGIC) return -1;
    if (!s.route(route_flag) || !s.route(version)) return 0;
    if (!want_credential) return 1;
    // The credential's length is checked before anything is allocated: an
    // unauthenticated peer must not make us reserve memory.
    unsigned len = 0;
    if (!s.route(len)) return -1;
    if (len == 0 || len > CV_MAX_CREDENTIAL) return -1;
    char buf[CV_MAX_CREDENTIAL + 4];
    if (!s.route_bytes(buf, len)) return -1;
    credential = string(buf, len);
    return 1;
}
