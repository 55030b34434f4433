// The cluster's machine names and the command's host list (see CvControl.h).
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvControl.h"
#include "cvapi/config/CvConfigTree.h"

int getClusterMachineNames(Vector<string> &names, Vector<string> *, Vector<string> *, int) {
    int added = 0;
    for (const string &n : CvConfigTree::stanza_names(CV_MACHINE)) {
        if (n == "default") continue;
        names.insert(n);
        ++added;
    }
    return added;
}

int set_ptp_hostlist(char ***list, const char *host, int *count) {
    if (!list) return -1;
    if (*list) {
        for (char **p = *list; *p; ++p) free(*p);
        free(*list);
        *list = nullptr;
    }
    if (!host) return -1;
    char **a = static_cast<char **>(calloc(2, sizeof(char *)));
    if (!a) return -1;
    a[0] = strdup(host);
    *list = a;
    if (count) *count = 1;
    return 0;
}

int cv_valid_hostname(const char *name) {
    if (!name || !*name || name[0] == '-' || strlen(name) > 255) return 0;
    for (const char *p = name; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            return 0;
    }
    return 1;
}
