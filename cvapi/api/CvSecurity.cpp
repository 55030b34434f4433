// The commands' security settings (see CvSecurity.h).
#include "cvapi/api/CvSecurity.h"

#include <strings.h>

#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"

// Reads the security settings from the cluster configuration on each call and treats a missing
// cluster as no security set. cv_admin_group builds on both checks, and the DCE switch wins over
// the mechanism. The two DCE credential calls give fixed answers.
int cv_dce_security_on() {
    CvCluster *cl = CvConfigTree::cluster();
    return cl && cl->get_bool(KW_DCE_SECURITY) ? 1 : 0;
}

int cv_security_mechanism_is(const char *name) {
    CvCluster *cl = CvConfigTree::cluster();
    const char *m = cl ? cl->get_string(KW_SECURITY_MECHANISM) : nullptr;
    return m && name && strcasecmp(m, name) == 0 ? 1 : 0;
}

int cv_admin_group(string &group, string &keyword, string &mechanism) {
    // Cleared first, so a return of 0 leaves no old values behind.
    group.clear();
    keyword.clear();
    mechanism.clear();
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) return 0;
    if (cv_dce_security_on()) {
        mechanism = "DCE";
        keyword = cv_security_mechanism_is("DCE") ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
        group = cl->get_string(KW_DCE_ADMIN_GROUP);
        return 1;
    }
    if (cv_security_mechanism_is("DORUM")) {
        mechanism = "DORUM";
        keyword = "SEC_ADMIN_GROUP";
        group = cl->get_string(KW_SEC_ADMIN_GROUP);
        return 1;
    }
    return 0;
}

int get_my_dce_identity(ApiProcess *, string *name, string *uuid) {
    // Either output may be null; those given are emptied despite the failure.
    if (name) name->clear();
    if (uuid) uuid->clear();
    return -1;
}

int remaining_dce_cred_life(ApiProcess *) { return 0; }
