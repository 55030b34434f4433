// The C form of the queries (see CvQueryFunctions.h).
#include "cvapi/api/CvQueryFunctions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvClassQuery.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvQueryMCluster.h"
#include "cvapi/api/CvQueryReservations.h"
#include "cvapi/model/ClusterRecord.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Machine.h"
#include "cvapi/objects/Element.h"

namespace {

// What a handle of the C form holds.
struct QueryHandle {
    // The C form's void pointer addresses this holder, not the query, so the cast back is exact
    // whichever query class is inside. The holder owns the query until cv_deallocate.
    CvQuery *query;
};

// Only null is caught; any other pointer must be one that cv_query returned and cv_deallocate has
// not yet taken.
CvQuery *query_of(void *q) { return q ? static_cast<QueryHandle *>(q)->query : nullptr; }

// The walk of a record's floating resources (2800, 2801): one cursor per
// process, as a command walks one record at a time.
const CvClusterRecord *g_walked = nullptr;
// Index of the next resource to hand out, meaningful only for the record in g_walked.
size_t g_next_resource = 0;

// Copies the terminator too, so an empty text still gives a one-byte block and null means only
// that malloc failed. The caller releases the text with free().
char *heap_text(const string &s) {
    char *t = static_cast<char *>(malloc(s.length() + 1));
    if (t) memcpy(t, s.chars(), s.length() + 1);
    return t;
}

}  // namespace

// An unknown type returns before a handle is made. A new query class needs a case here;
// cv_deallocate deletes it through CvQuery's virtual destructor.
void *cv_query(int type) {
    CvQuery *q = nullptr;
    switch (type) {
        case CV_QUERY_JOBS:
            q = new CvQueryJobs();
            break;
        case CV_QUERY_MACHINES:
            q = new CvQueryMachines();
            break;
        case CV_QUERY_CLUSTERS:
            q = new CvQueryClusters();
            break;
        case CV_QUERY_RESERVATIONS:
            q = new CvQueryReservations();
            break;
        case CV_QUERY_MCLUSTER:
            q = new CvQueryMCluster();
            break;
        case CV_QUERY_CLASSES:
            q = new CvQueryClasses();
            break;
        case CV_QUERY_FAIR_SHARE:
            q = new CvQueryFairShare();
            break;
        default:
            return nullptr;
    }
    return new QueryHandle{q};
}

int cv_set_request(void *query, int flags, char **list, int filter) {
    CvQuery *q = query_of(query);
    if (!q) return -1;
    return q->setRequest(flags, list, filter, 0) < 0 ? -1 : 0;
}

// A null handle gives count 0 and error -1, so a caller that looks only at those still sees a
// failure.
void *cv_get_objs(void *query, int daemon, const char *host, int *count, int *err) {
    CvQuery *q = query_of(query);
    if (!q) {
        if (count) *count = 0;
        if (err) *err = -1;
        return nullptr;
    }
    // Must come before getObjsElement, which releases the old objects. A new record could be
    // placed at the old one's address, and the walk would then resume in the middle of its list.
    g_walked = nullptr;
    cv_forget_job_data();
    return q->getObjsElement(daemon, host, count, err);
}

void *cv_next_obj(void *query) {
    CvQuery *q = query_of(query);
    return q ? q->nextObjElement() : nullptr;
}

// The code decides what `value` must point to: a char *, an int, an int64_t or an object pointer.
// Texts are heap copies for the caller to free. The class, reservation and job readers are tried
// first, then the object's class selects the branch.
int cv_get_data(void *object, int code, void *value) {
    if (!object || !value) return -1;
    Element *e = static_cast<Element *>(object);
    int rc = cv_get_class_data(e, code, value);
    // Only -2 passes the request on to the next reader; any other result, -1 included, is final.
    if (rc != -2) return rc;
    rc = cv_get_reservation_data(e, code, value);
    if (rc != -2) return rc;
    rc = cv_get_job_data(e, code, value);
    if (rc != -2) return rc;
    if (CvClusterRecord *c = dynamic_cast<CvClusterRecord *>(e)) {
        switch (code) {
            case CV_DATA_CLUSTER_FIRST_FLOATING:
            case CV_DATA_CLUSTER_NEXT_FLOATING: {
                // Asking for the next resource of a record that is not the one being walked starts
                // at its first.
                if (code == CV_DATA_CLUSTER_FIRST_FLOATING || g_walked != c) g_next_resource = 0;
                g_walked = c;
                // With two resources, the first call gives index 0, the next gives index 1, and
                // the one after gives null. The end of the list still returns 0, so the caller
                // must test the pointer and not the result.
                void *r = g_next_resource < c->resources.size() ? c->resources[g_next_resource++] : nullptr;
                *static_cast<void **>(value) = r;
                return 0;
            }
            case CV_DATA_CLUSTER_SCHEDULER: {
                // A record without a scheduler name answers with the name of its scheduler type
                // instead.
                char *t = heap_text(c->scheduler_name.empty()
                                        ? string(CvClusterRecord::scheduler_type_name(c->scheduler_type))
                                        : c->scheduler_name);
                if (!t) return -1;
                *static_cast<char **>(value) = t;
                return 0;
            }
            default:
                return -1;
        }
    }
    // The switch only picks a text or a number; the shared code after it stores the value. `text`
    // left null means that the code names a number.
    if (CvMClusterSettings *m = dynamic_cast<CvMClusterSettings *>(e)) {
        const string *text = nullptr;
        // Set for the security and cipher list codes, where an empty text is reported as such
        // instead of as a failure.
        bool empty_is_a_value = false;
        int number = 0;
        switch (code) {
            case CV_DATA_MC_NAME:
                text = &m->name;
                break;
            case CV_DATA_MC_INBOUND_HOSTS:
                text = &m->inbound_hosts;
                break;
            case CV_DATA_MC_OUTBOUND_HOSTS:
                text = &m->outbound_hosts;
                break;
            case CV_DATA_MC_INCLUDE_USERS:
                text = &m->include_users;
                break;
            case CV_DATA_MC_EXCLUDE_USERS:
                text = &m->exclude_users;
                break;
            case CV_DATA_MC_INCLUDE_GROUPS:
                text = &m->include_groups;
                break;
            case CV_DATA_MC_EXCLUDE_GROUPS:
                text = &m->exclude_groups;
                break;
            case CV_DATA_MC_INCLUDE_CLASSES:
                text = &m->include_classes;
                break;
            case CV_DATA_MC_EXCLUDE_CLASSES:
                text = &m->exclude_classes;
                break;
            case CV_DATA_MC_SECURITY:
                text = &m->multicluster_security;
                empty_is_a_value = true;
                break;
            case CV_DATA_MC_CIPHER_LIST:
                text = &m->ssl_cipher_list;
                empty_is_a_value = true;
                break;
            case CV_DATA_MC_INBOUND_PORT:
                number = m->inbound_schedd_port;
                break;
            case CV_DATA_MC_LOCAL:
                number = m->local;
                break;
            case CV_DATA_MC_SECURE_PORT:
                number = m->secure_schedd_port;
                break;
            case CV_DATA_MC_ALLOW_SCALE_ACROSS:
                number = m->allow_scale_across_jobs;
                break;
            case CV_DATA_MC_MAIN_SCALE_ACROSS:
                number = m->main_scale_across_cluster;
                break;
            default:
                return -1;
        }
        if (!text) {
            *static_cast<int *>(value) = number;
            return 0;
        }
        // An empty exclude_users returns -1 and leaves *value untouched, while an empty
        // ssl_cipher_list returns 0 with an empty text that must still be freed.
        if (text->empty() && !empty_is_a_value) return -1;
        char *t = heap_text(*text);
        if (!t) return -1;
        *static_cast<char **>(value) = t;
        return 0;
    }
    // Totals here are 64 bits wide, unlike the int numbers of the cluster settings, so the
    // caller's variable must match.
    if (CvFloatingResource *r = dynamic_cast<CvFloatingResource *>(e)) {
        switch (code) {
            case CV_DATA_FLOATING_NAME: {
                char *t = heap_text(r->name);
                if (!t) return -1;
                *static_cast<char **>(value) = t;
                return 0;
            }
            case CV_DATA_FLOATING_TOTAL:
                *static_cast<int64_t *>(value) = r->total;
                return 0;
            case CV_DATA_FLOATING_AVAILABLE:
                *static_cast<int64_t *>(value) = r->available;
                return 0;
            default:
                return -1;
        }
    }
    return -1;
}

// The request's flags and names are kept, so the same handle can ask again with cv_get_objs.
int cv_free_objs(void *query) {
    CvQuery *q = query_of(query);
    if (!q) return -1;
    g_walked = nullptr;
    cv_forget_job_data();
    q->freeObjs();
    return 0;
}

// The shared walk state is cleared before the query's destructor releases the objects it refers
// to. The handle, and an error obtained from cv_query_error, must not be used afterwards.
int cv_deallocate(void *query) {
    if (!query) return -1;
    QueryHandle *h = static_cast<QueryHandle *>(query);
    g_walked = nullptr;
    cv_forget_job_data();
    delete h->query;
    delete h;
    return 0;
}

// The error is borrowed: the next cv_get_objs replaces it, so the caller must not delete it or
// keep it past that call. Null means either no error or a null handle.
CvError *cv_query_error(void *query) {
    CvQuery *q = query_of(query);
    return q ? q->lastError() : nullptr;
}

// A null handle and a query of another kind both leave the cast null, and so answer null.
const char *cv_query_version(void *query) {
    CvQueryMCluster *q = dynamic_cast<CvQueryMCluster *>(query_of(query));
    return q ? q->gatewayVersion().chars() : nullptr;
}
