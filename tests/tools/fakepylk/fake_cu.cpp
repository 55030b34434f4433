// A stand-in for the cluster utilities client library: the domain's
// identity and the last error's text, from the fake domain (FakeDomain.h).
#include <cstdlib>
#include <cstring>

#include "FakeDomain.h"

extern "C" {

int cu_get_cluster_info_1(void *info) {
    fakepylk::Domain d = fakepylk::load();
    if (d.cluster_error) return d.cluster_error;
    char *p = static_cast<char *>(info);
    memset(p, 0, 144);
    strncpy(p, d.id.c_str(), 63);
    strncpy(p + 64, d.name.c_str(), 79);
    return 0;
}

int cu_get_error_1(void **err) {
    *err = strdup(fakepylk::load().errmsg.c_str());
    return 0;
}

int cu_rel_error_1(void *err) {
    free(err);
    return 0;
}

int cu_get_errmsg_1(void *err, char **text) {
    *text = strdup(static_cast<const char *>(err));
    return 0;
}

int cu_rel_errmsg_1(char *text) {
    free(text);
    return 0;
}
}
