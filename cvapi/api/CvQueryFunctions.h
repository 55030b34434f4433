// The C form of the queries, over the query classes of CvQuery.h.
//
//   void *q = cv_query(CV_QUERY_CLUSTERS);
//   if (!q || cv_set_request(q, CvQuery::QUERY_ALL, nullptr, 0) != 0) ...
//   int count = 0, err = 0;
//   void *cluster = cv_get_objs(q, CV_DAEMON_CM, nullptr, &count, &err);
//   char *name = nullptr;
//   if (cluster && cv_get_data(cluster, CV_DATA_CLUSTER_SCHEDULER, &name) == 0) ... free(name);
//   cv_free_objs(q);
//   cv_deallocate(q);
//
// cv_query answers null for a query type this library does not serve.
// cv_get_objs and cv_next_obj answer the objects of the query class (a
// CvMachine, a CvClusterRecord ...), owned by the query until cv_free_objs;
// *err as CvQuery::getObjs. cv_query_error answers why the last cv_get_objs
// could not be received (owned by the query), null otherwise.
//
// cv_get_data(object, code, &value): 0 when the value was delivered, -1 for
// a null object or value, or a code the object does not hold. Texts are
// heap copies (malloc) the caller frees; object values are owned by their
// parent.
//   cluster record: 2800 its first floating resource (void *; null when it
//     has none), 2801 the next one (null after the last), 2809 the
//     scheduler type's name (char *);
//   floating resource: 2900 name (char *), 2903 total, 2904 available
//     (int64_t);
//   multi-cluster settings (cv_query(8) to a job queue daemon): 3900 the
//     cluster's name, 3903-3910 its inbound and outbound hosts, include and
//     exclude users, groups and classes, 3912 its multicluster security,
//     3913 its SSL cipher list (char *; -1 for an empty text, except 3912
//     and 3913), 3901 its inbound and 3911 its secure port, 3902 local, 3914
//     allow scale-across jobs, 3915 main scale-across cluster (int).
//   reservation (cv_query(7), CvQueryReservations.h; the reservation or its
//     first occurrence): 3800 id, 3808 owner, 3809 owning group, 3811 last
//     modified by, 3819 Vel Quon partition, 3823 crontab text ("" for a
//     one-time reservation) (char *); 3801 start, 3810 creation, 3812
//     modification, 3820 expiration (-1 none) (time_t); 3802 duration in
//     minutes, 3805 shared, 3806 remove on idle, 3807 state, 3815 Vel Quon
//     c-nodes, 3816 connection (0 MESH, 1 TORUS, 2 none), 3822 number of
//     cancelled occurrences, 3824 reservation type (1 recurring), 3825
//     binding method (4 firm, 8 soft, 0 the default) (int); 3817 the shape
//     (into int[3], 0s when none); 3803 reserved hosts, 3804 bound steps,
//     3813 users, 3814 groups, 3818 base partitions (char **,
//     null-terminated, each text and the array malloc'd); 3821 cancelled
//     occurrence ids (int *, 3822 of them), 3830 the occurrence each bound
//     step is bound to (-1 the reservation), one per entry of 3804, 3829 the
//     same followed by -1, of a recurring reservation only (int *, malloc'd).
#ifndef CVAPI_API_CVQUERYFUNCTIONS_H
#define CVAPI_API_CVQUERYFUNCTIONS_H

class CvError;

enum { CV_QUERY_JOBS = 0, CV_QUERY_MACHINES = 1, CV_QUERY_CLUSTERS = 3, CV_QUERY_RESERVATIONS = 7, CV_QUERY_MCLUSTER = 8 };

enum {
    CV_DATA_CLUSTER_FIRST_FLOATING = 2800,
    CV_DATA_CLUSTER_NEXT_FLOATING = 2801,
    CV_DATA_CLUSTER_SCHEDULER = 2809,
    CV_DATA_FLOATING_NAME = 2900,
    CV_DATA_FLOATING_TOTAL = 2903,
    CV_DATA_FLOATING_AVAILABLE = 2904,
    CV_DATA_RES_ID = 3800,
    CV_DATA_RES_START_TIME = 3801,
    CV_DATA_RES_DURATION = 3802,
    CV_DATA_RES_HOSTS = 3803,
    CV_DATA_RES_JOBS = 3804,
    CV_DATA_RES_SHARED = 3805,
    CV_DATA_RES_REMOVE_ON_IDLE = 3806,
    CV_DATA_RES_STATUS = 3807,
    CV_DATA_RES_OWNER = 3808,
    CV_DATA_RES_GROUP = 3809,
    CV_DATA_RES_CREATION_TIME = 3810,
    CV_DATA_RES_MODIFIED_BY = 3811,
    CV_DATA_RES_MODIFY_TIME = 3812,
    CV_DATA_RES_USERS = 3813,
    CV_DATA_RES_GROUPS = 3814,
    CV_DATA_RES_VQ_CNODES = 3815,
    CV_DATA_RES_VQ_CONNECTION = 3816,
    CV_DATA_RES_VQ_SHAPE = 3817,
    CV_DATA_RES_VQ_BPS = 3818,
    CV_DATA_RES_VQ_PARTITION = 3819,
    CV_DATA_RES_EXPIRATION = 3820,
    CV_DATA_RES_CANCELLED_IDS = 3821,
    CV_DATA_RES_CANCELLED_COUNT = 3822,
    CV_DATA_RES_RECURRENCE = 3823,
    CV_DATA_RES_TYPE = 3824,
    CV_DATA_RES_BINDING = 3825,
    CV_DATA_RES_STEP_OCCURRENCES = 3829,
    CV_DATA_RES_JOB_OCCURRENCES = 3830,
    CV_DATA_MC_NAME = 3900,
    CV_DATA_MC_INBOUND_PORT = 3901,
    CV_DATA_MC_LOCAL = 3902,
    CV_DATA_MC_INBOUND_HOSTS = 3903,
    CV_DATA_MC_OUTBOUND_HOSTS = 3904,
    CV_DATA_MC_INCLUDE_USERS = 3905,
    CV_DATA_MC_EXCLUDE_USERS = 3906,
    CV_DATA_MC_INCLUDE_GROUPS = 3907,
    CV_DATA_MC_EXCLUDE_GROUPS = 3908,
    CV_DATA_MC_INCLUDE_CLASSES = 3909,
    CV_DATA_MC_EXCLUDE_CLASSES = 3910,
    CV_DATA_MC_SECURE_PORT = 3911,
    CV_DATA_MC_SECURITY = 3912,
    CV_DATA_MC_CIPHER_LIST = 3913,
    CV_DATA_MC_ALLOW_SCALE_ACROSS = 3914,
    CV_DATA_MC_MAIN_SCALE_ACROSS = 3915,
};

void *cv_query(int type);
// The query's flags and names as CvQuery::setRequest; -1 for a null query or
// a refused request.
int cv_set_request(void *query, int flags, char **list, int filter);
void *cv_get_objs(void *query, int daemon, const char *host, int *count, int *err);
void *cv_next_obj(void *query);
int cv_get_data(void *object, int code, void *value);
int cv_free_objs(void *query);
int cv_deallocate(void *query);
CvError *cv_query_error(void *query);
// The version text of the job queue daemon that answered the last
// multi-cluster request ("" without one; null for another query).
const char *cv_query_version(void *query);

#endif
