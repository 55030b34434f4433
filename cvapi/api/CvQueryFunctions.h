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
//   job (cv_query(0)): 200 its first step, 201 the next one (null after
//     the last; one walk per job), 202 its credential (null without one)
//     (void *); 203 name, 212 scheduling, 213 submitting, 215 sending and
//     216 requested cluster, 214 submitting user (char *; the cluster
//     texts null for a job of this cluster); 207 submission time, 211 1 for
//     a job from another cluster (int);
//   step: 404 its first machine (void *, a machine object; null when it
//     runs nowhere); 419 id "host.job.step", 426 name (its number when it
//     has none), 424 class, 525
//     checkpoint file, 542 bound reservation, 413 group, 414 account
//     (char *; 525, 542, 413, 414 null when empty); 434 state, 522 taking a
//     checkpoint, 430 user priority, 521 checkpointable, 528 and 530 the
//     checkpoint time limit's hard and soft value, 405 dispatch, 406 start
//     and 407 completion time, 408 held until (seconds, 0 none), 409
//     completion code, 410 flags (0x4 favoured, 0x8 system hold, 0x10 user
//     hold), 411 queue system priority, 415 type (0 serial, 1 parallel, 2
//     Vel Quon, 3 MPICH), 416 machines it runs on (int); 412 image size
//     (int64_t);
//   credential: 2001 group, 2003 user (char *);
//   machine (cv_query(1)): 801 architecture, 811 name, 812 operating
//     system, 819 execution daemon state (char *); 803 processors, 804
//     custom metric, 806 maximum starters (-1 none), 807 keyboard idle
//     seconds, 815 steps active from its job queue daemon, 816 that
//     daemon's state (0 available, 1 drained, 2 draining, 3 flushed, 4
//     flushing, 7 down), 817 steps in its queue, 820 steps running on it
//     (int); 802 free disk, 805 memory, 809 swap (int64_t); 808 load
//     average (double).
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

enum {
    CV_QUERY_JOBS = 0,
    CV_QUERY_MACHINES = 1,
    CV_QUERY_CLUSTERS = 3,
    CV_QUERY_RESERVATIONS = 7,
    CV_QUERY_MCLUSTER = 8
};

enum {
    CV_DATA_JOB_FIRST_STEP = 200,
    CV_DATA_JOB_NEXT_STEP = 201,
    CV_DATA_JOB_CREDENTIAL = 202,
    CV_DATA_JOB_NAME = 203,
    CV_DATA_JOB_SUBMIT_TIME = 207,
    CV_DATA_JOB_IS_REMOTE = 211,
    CV_DATA_JOB_SCHEDULING_CLUSTER = 212,
    CV_DATA_JOB_SUBMITTING_CLUSTER = 213,
    CV_DATA_JOB_SUBMITTING_USER = 214,
    CV_DATA_JOB_SENDING_CLUSTER = 215,
    CV_DATA_JOB_REQUESTED_CLUSTER = 216,
    CV_DATA_STEP_FIRST_MACHINE = 404,
    CV_DATA_STEP_DISPATCH_TIME = 405,
    CV_DATA_STEP_START_TIME = 406,
    CV_DATA_STEP_COMPLETION_TIME = 407,
    CV_DATA_STEP_HOLD_UNTIL = 408,
    CV_DATA_STEP_COMPLETION_CODE = 409,
    CV_DATA_STEP_FLAGS = 410,
    CV_DATA_STEP_Q_SYSPRIO = 411,
    CV_DATA_STEP_IMAGE_SIZE = 412,
    CV_DATA_STEP_GROUP = 413,
    CV_DATA_STEP_ACCOUNT = 414,
    CV_DATA_STEP_TYPE = 415,
    CV_DATA_STEP_HOST_COUNT = 416,
    CV_DATA_STEP_ID = 419,
    CV_DATA_STEP_CLASS = 424,
    CV_DATA_STEP_NAME = 426,
    CV_DATA_STEP_PRIORITY = 430,
    CV_DATA_STEP_STATE = 434,
    CV_DATA_STEP_CHECKPOINTABLE = 521,
    CV_DATA_STEP_CHECKPOINTING = 522,
    CV_DATA_STEP_CKPT_FILE = 525,
    CV_DATA_STEP_CKPT_HARD = 528,
    CV_DATA_STEP_CKPT_SOFT = 530,
    CV_DATA_STEP_RESERVATION_ID = 542,
    CV_DATA_MACH_ARCH = 801,
    CV_DATA_MACH_FREE_DISK = 802,
    CV_DATA_MACH_CPUS = 803,
    CV_DATA_MACH_CUSTOM = 804,
    CV_DATA_MACH_MEMORY = 805,
    CV_DATA_MACH_MAX_STARTERS = 806,
    CV_DATA_MACH_KBD_IDLE = 807,
    CV_DATA_MACH_LOAD_AVG = 808,
    CV_DATA_MACH_SWAP = 809,
    CV_DATA_MACH_NAME = 811,
    CV_DATA_MACH_OPSYS = 812,
    CV_DATA_MACH_SCHEDD_RUNNING = 815,
    CV_DATA_MACH_SCHEDD_STATE = 816,
    CV_DATA_MACH_SCHEDD_JOBQ = 817,
    CV_DATA_MACH_STARTD_STATE = 819,
    CV_DATA_MACH_STARTD_RUNNING = 820,
    CV_DATA_CRED_GROUP = 2001,
    CV_DATA_CRED_USER = 2003,
};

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
class Element;
// The job, step, credential and machine values above; -2 for an object of
// another kind. cv_forget_job_data drops the step walks and the machines
// made for 404 (cv_free_objs and cv_deallocate call it).
int cv_get_job_data(Element *object, int code, void *value);
void cv_forget_job_data();
// The version text of the job queue daemon that answered the last
// multi-cluster request ("" without one; null for another query).
const char *cv_query_version(void *query);

#endif
