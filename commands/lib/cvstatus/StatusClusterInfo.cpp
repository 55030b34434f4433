// cvstatus -C (see StatusClusterInfo.h).
#include "commands/lib/cvstatus/StatusClusterInfo.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "common/SimpleVector.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/Machine.h"

namespace cvstatus {

namespace {

const char *true_false(int v) { return v ? "True" : "False"; }

// A text value of the object (null when it is not set); the caller frees it.
char *text_of(void *object, int code) {
    // Starting from null lets a caller test only the pointer, whether the fetch failed or stored
    // nothing.
    char *t = nullptr;
    if (cv_get_data(object, code, &t) != 0) return nullptr;
    return t;
}

// An unset value prints no line at all, and the free of a null pointer then does nothing.
void print_text(void *object, int code, int number, const char *format) {
    char *t = text_of(object, code);
    if (t) dprintfx(CMD_MSG, 15, number, format, t);
    free(t);
}

// Each line depends on the return code of its own fetch. `v` is shared by all the numbers, so
// without that test a failed fetch would print the value of the one before it.
void print_cluster(void *c) {
    if (char *name = text_of(c, CV_DATA_MC_NAME)) {
        dprintfx(CMD_MSG, 15, 138, "%1$s: type = cluster\n", name);
        free(name);
    }
    int v = 0;
    if (cv_get_data(c, CV_DATA_MC_LOCAL, &v) == 0)
        dprintfx(CMD_MSG, 15, 148, "\tLocal = %1$s\n", true_false(v));
    if (cv_get_data(c, CV_DATA_MC_INBOUND_PORT, &v) == 0)
        dprintfx(CMD_MSG, 15, 139, "\tinbound_schedd_port = %1$d\n", v);
    if (cv_get_data(c, CV_DATA_MC_SECURE_PORT, &v) == 0)
        dprintfx(CMD_MSG, 15, 158, "\tsecure_schedd_port = %1$d\n", v);
    print_text(c, CV_DATA_MC_SECURITY, 159, "\tmulticluster_security = %1$s\n");
    print_text(c, CV_DATA_MC_CIPHER_LIST, 160, "\tssl_cipher_list = %1$s\n");
    print_text(c, CV_DATA_MC_INBOUND_HOSTS, 140, "\tinbound_hosts = %1$s\n");
    print_text(c, CV_DATA_MC_OUTBOUND_HOSTS, 141, "\toutbound_hosts = %1$s\n");
    print_text(c, CV_DATA_MC_INCLUDE_USERS, 142, "\tinclude_users = %1$s\n");
    print_text(c, CV_DATA_MC_EXCLUDE_USERS, 143, "\texclude_users = %1$s\n");
    print_text(c, CV_DATA_MC_INCLUDE_GROUPS, 144, "\tinclude_groups = %1$s\n");
    print_text(c, CV_DATA_MC_EXCLUDE_GROUPS, 145, "\texclude_groups = %1$s\n");
    print_text(c, CV_DATA_MC_INCLUDE_CLASSES, 146, "\tinclude_classes = %1$s\n");
    print_text(c, CV_DATA_MC_EXCLUDE_CLASSES, 147, "\texclude_classes = %1$s\n");
    if (cv_get_data(c, CV_DATA_MC_MAIN_SCALE_ACROSS, &v) == 0)
        dprintfx(CMD_MSG, 15, 242, "\tmain_scale_across_cluster  = %1$s\n", true_false(v));
    if (cv_get_data(c, CV_DATA_MC_ALLOW_SCALE_ACROSS, &v) == 0)
        dprintfx(CMD_MSG, 15, 243, "\tallow_scale_across_jobs = %1$s\n", true_false(v));
    dprintfx(CMD_PLAIN, "\n");
}

}  // namespace

// Runs once per cluster from cvstatus_main, which puts the cluster's name in CV_CLUSTER_LIST
// first. Typed hosts are all asked in turn; without them the daemons of a looked-up list are tried
// until one answers.
void ProcessClusterInfo(char **hosts) {
    const CvCluster *local = CvConfigTree::cluster();
    // getMCluster hands out a reference, which is given back below once the name has been copied.
    CvMCluster *mine = local && local->multicluster() ? local->getMCluster() : nullptr;
    if (!mine) {
        dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmdName);
        return;
    }
    const char *env = getenv("CV_CLUSTER_LIST");
    // An empty variable means the same as an unset one, because cvstatus_main writes "" for the
    // local cluster.
    const string requested(env ? env : "");
    const string cluster_name = requested.empty() ? mine->name() : requested;
    // `mine` is not used after this; `cluster_name` is a copy of its own and stays valid.
    mine->rel_ref("ProcessClusterInfo");
    void *query = cv_query(CV_QUERY_MCLUSTER);
    if (!query) InternalErrors();

    const bool have_hosts = hosts && hosts[0];
    SimpleVector<CvMachine *> schedds(0, 5);
    if (!have_hosts) {
        if (requested.empty()) {
            // When the lookup gives no list, this host is asked itself, provided the local
            // settings know its name. Otherwise the list stays as it is, and an empty one ends in
            // the "No Schedd host found" message.
            if (getLocalOutboundScheddList(cluster_name, schedds) != 0) {
                const CvLocalSettings *ls = CvConfigTree::local_settings();
                if (ls && !ls->host_name().empty()) {
                    CvMachine *me = new CvMachine(ls->host_name());
                    // Taken under the same label as the release of the whole list at the end, so
                    // this entry is treated like the looked-up ones.
                    me->get_ref("ProcessClusterInfo");
                    schedds.insert(me);
                }
            }
        } else {
            string why;
            getRemoteInboundScheddList(cluster_name, schedds, why);
        }
    }

    int next = 0;
    bool taken = false;
    for (bool more = true; more;) {
        string host;
        if (have_hosts) {
            host = hosts[next++];
            // Looks one entry ahead for the null that ends the array: with hosts a and b, `more`
            // is still true after a and turns false after b.
            more = hosts[next] != nullptr;
        } else if (next < schedds.size()) {
            // `more` stays true even after the last daemon, so one further pass reaches the branch
            // below and ends the loop there.
            host = schedds[next++]->name();
        } else {
            more = false;
            // Tells an empty list from one that has been used up; in the second case each daemon
            // tried has already had its own message.
            if (!taken)
                dprintfx(CMD_MSG, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", cmdName,
                         cluster_name.chars());
            continue;
        }
        taken = true;
        dprintfx(CMD_MSG, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n",
                 cmdName, host.chars(), cluster_name.chars());
        // The query handle is reused for each host. This also drops the objects of a pass that
        // left early through `continue`.
        cv_free_objs(query);
        if (cv_set_request(query, 1, nullptr, 0) != 0) InternalErrors();
        // For another cluster the request goes through this cluster's
        // outbound job queue daemon, whose peer in that cluster asks the
        // host: a command cannot reach another cluster's daemons itself
        // (the link between clusters may be a secure one).
        int count = 0, err = 0;
        void *c = cv_get_objs(query, CV_DAEMON_SCHEDD, host.chars(), &count, &err);
        // The code -6, like a null answer without an error, is not a failure: it goes on to the
        // "No multicluster environment" message and leaves the exit code alone. After a real
        // failure the next host is still tried.
        if (!c && err < 0 && err != -6) {
            dprintfx(
                CMD_MSG, 15, 135,
                "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                "\"%3$s\".\n",
                cmdName, host.chars(), cluster_name.chars());
            set_rc(1);
            continue;
        }
        // Without hosts, the first daemon that answers ends the search.
        if (!have_hosts) more = false;
        // An answer without objects also ends the search among looked-up daemons, since `more` is
        // already false at this point.
        if (!c || count == 0) {
            dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", cmdName);
            continue;
        }
        // A typed host may belong to a cluster other than the requested one. If "east" was
        // requested and the first record says it is local with the name "west", the mismatch is
        // reported and nothing of that answer is printed.
        if (!requested.empty()) {
            char *name = text_of(c, CV_DATA_MC_NAME);
            // Stays 0 if the fetch fails, so a record without the flag is not taken for a
            // mismatch.
            int is_local = 0;
            cv_get_data(c, CV_DATA_MC_LOCAL, &is_local);
            const bool other = is_local && name && requested != string(name);
            if (other)
                dprintfx(
                    CMD_MSG, 15, 157,
                    "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                    cmdName, host.chars(), name, requested.chars());
            // Freed only after the message, which prints it; `other` keeps the outcome for the
            // test that follows.
            free(name);
            if (other) continue;
        }
        for (; c; c = cv_next_obj(query)) print_cluster(c);
        const char *version = cv_query_version(query);
        if (!requested.empty() && version && *version) {
            dprintfx(CMD_MSG, 15, 233, "\n%1$s schedd gateway Version:\n", cluster_name.chars());
            dprintfx(CMD_MSG, 15, 234, "%1$s:   %2$s\n", host.chars(), version);
        }
        cv_free_objs(query);
    }
    cv_release_machines(schedds, "ProcessClusterInfo");
    cv_deallocate(query);
}

}  // namespace cvstatus
