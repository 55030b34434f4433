/*
 * Converts host names between their forms and finds the names of this machine and of users. The
 * functions that edit a name do so in place and leave it alone when a look-up fails. The local
 * name is sought in the configuration, then the environment, then the system.
 */
#include "cvapi/api/HostNames.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvUser.h"

void adjustHostName(string &name) {
    if (name.empty() || !CvConfigTree::is_configured()) return;
    CvStanza *s = CvConfigTree::find_stanza(name.chars(), CV_MACHINE);
    if (!s) return;
    // The name is taken before the reference to the stanza is given up.
    name = s->name();
    s->rel_ref("adjustHostName");
}

void formFullHostname(string &name) {
    if (name.empty() || cv_numeric_address(name.chars())) return;
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.chars(), nullptr, &hints, &res) != 0 || !res) return;
    // ai_canonname belongs to the result list, so it must be copied before freeaddrinfo.
    if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
    freeaddrinfo(res);
}

void trim_domain(string &name, int flag) {
    if (!flag || name.empty() || cv_numeric_address(name.chars())) return;
    int dot = name.find('.');
    if (dot > 0) name = name.substr(0, dot);
}

string cv_local_hostname() {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    if (ls && !ls->host_name().empty()) return ls->host_name();
    const char *named = getenv("CV_MACHINE_NAME");
    if (named && *named) return string(named);
    char h[256] = {0};
    // The last byte stays zero, which ends the text even if gethostname cuts a long name.
    gethostname(h, sizeof h - 1);
    return string(h);
}

int getpwuid_cv(uid_t uid, string &name) {
    CvPasswd pw;
    if (cv_getpwuid(uid, pw) == 0) {
        name = pw.name;
        return 0;
    }
    name = string(static_cast<long>(uid));
    return -1;
}
