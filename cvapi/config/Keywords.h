// The keywords of the configuration: one row per keyword in Keywords.cpp
// (name, value type, default, where it may appear, who reads it, meaning).
//
// Keywords are matched without regard to case. The same word may have two
// rows when it means different things in different places (MAX_TOP_DOGS in
// the global file and max_top_dogs in a class stanza); a row is found by its
// word and the place (scope) it is read in.
//
// A value that does not parse as its row's type, or lies outside the row's
// bounds or choices, is logged (D_ALWAYS) and the row's default is used.
#ifndef CVAPI_CONFIG_KEYWORDS_H
#define CVAPI_CONFIG_KEYWORDS_H

#include <cstdint>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/config/ConfigTypes.h"

struct EXPR;

// Value types.
enum CvKwType {
    CV_KW_INT,     // 32-bit decimal
    CV_KW_INT64,   // 64-bit decimal
    CV_KW_DOUBLE,  // decimal or floating-point number
    CV_KW_STRING,  // the rest of the line; with choices, one of them (stored as spelled in the row)
    CV_KW_BOOL,    // true/false, yes/no, on/off, 1/0
    CV_KW_EXPR,    // an expression (see Expr.h)
    CV_KW_LIST,    // words separated by blanks or commas
    CV_KW_LIMIT,   // "hard[, soft]", 64-bit each; soft defaults to hard; -1 = none
};

// Where a keyword may appear (bits of CvKeywordInfo::scope).
enum CvKwScope {
    CV_SC_GLOBAL = 0x1,  // the global configuration file
    CV_SC_MACHINE = 0x2,
    CV_SC_CLASS = 0x4,
    CV_SC_USER = 0x8,
    CV_SC_GROUP = 0x10,
    CV_SC_ADAPTER = 0x20,
    CV_SC_CLUSTER = 0x40,
    CV_SC_CLASS_USER = 0x80,  // user sub-stanza of a class stanza
};
// The scope bit of a stanza type (CV_Type); 0 for an unknown type.
int cv_scope_of_stanza_type(int type);

// Keyword ids: the row index in the table. Keep in the table's order.
enum CvKeyword {
    // ---- general (global file)
    KW_ADMIN_FILE,
    KW_CORV_ADMIN,
    KW_CORV_USER,
    KW_RELEASEDIR,
    KW_BIN,
    KW_LOG,
    KW_SPOOL,
    KW_EXECUTE,
    KW_COMM,
    KW_HISTORY,
    KW_RESERVATION_HISTORY,
    KW_HISTORY_PERMISSION,
    KW_GLOBAL_HISTORY,
    KW_MAIL_PROGRAM,
    KW_CONNECTION_AUTH_TIMEOUT,
    KW_MAX_UNAUTHENTICATED_CONNECTIONS,
    KW_TRANSACTION_TIMEOUT,
    KW_CONNECTION_THREADS,
    KW_DAEMON_NICE,
    KW_STARTD_ORDER_RETRIES,
    // ---- ports
    KW_NEGOTIATOR_STREAM_PORT,
    KW_NEGOTIATOR_COLLECTOR_PORT,
    KW_SCHEDD_STREAM_PORT,
    KW_SCHEDD_STATUS_PORT,
    KW_STARTD_STREAM_PORT,
    KW_STARTD_DGRAM_PORT,
    KW_MASTER_STREAM_PORT,
    KW_MASTER_DGRAM_PORT,
    // ---- per daemon, in CvDaemon order, each block in CvDaemonField order
    KW_NEGOTIATOR,
    KW_NEGOTIATOR_LOG,
    KW_MAX_NEGOTIATOR_LOG,
    KW_NEGOTIATOR_LOG_BUFFER,
    KW_NEGOTIATOR_DEBUG,
    KW_NEGOTIATOR_TRUNC_LOG_ON_OPEN,
    KW_SCHEDD,
    KW_SCHEDD_LOG,
    KW_MAX_SCHEDD_LOG,
    KW_SCHEDD_LOG_BUFFER,
    KW_SCHEDD_DEBUG,
    KW_SCHEDD_TRUNC_LOG_ON_OPEN,
    KW_STARTD,
    KW_STARTD_LOG,
    KW_MAX_STARTD_LOG,
    KW_STARTD_LOG_BUFFER,
    KW_STARTD_DEBUG,
    KW_STARTD_TRUNC_LOG_ON_OPEN,
    KW_STARTER,
    KW_STARTER_LOG,
    KW_MAX_STARTER_LOG,
    KW_STARTER_LOG_BUFFER,
    KW_STARTER_DEBUG,
    KW_STARTER_TRUNC_LOG_ON_OPEN,
    KW_MASTER,
    KW_MASTER_LOG,
    KW_MAX_MASTER_LOG,
    KW_MASTER_LOG_BUFFER,
    KW_MASTER_DEBUG,
    KW_MASTER_TRUNC_LOG_ON_OPEN,
    KW_KBDD,
    KW_KBDD_LOG,
    KW_MAX_KBDD_LOG,
    KW_KBDD_LOG_BUFFER,
    KW_KBDD_DEBUG,
    KW_KBDD_TRUNC_LOG_ON_OPEN,
    // ---- negotiator and cluster-wide scheduling
    KW_SCHEDULER_TYPE,
    KW_MACHPRIO,
    KW_SYSPRIO,
    KW_NEGOTIATOR_MIN_CYCLE_DELAY,
    KW_NEGOTIATOR_MAX_CYCLE_DELAY,
    KW_NEGOTIATOR_CYCLE_TIME_LIMIT,
    KW_MAX_TOP_DOGS,
    KW_NEGOTIATOR_RESCAN_QUEUE_INTERVAL,
    KW_NEGOTIATOR_PARALLEL_HOLD_INTERVAL,
    KW_NEGOTIATOR_REMOVE_COMPLETED_INTERVAL,
    KW_NEGOTIATOR_REJECT_DEFER_INTERVAL,
    KW_NEGOTIATOR_LOADAVG_INCREMENT,
    KW_MACHINE_UPDATE_INTERVAL,
    KW_NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL,
    KW_LOCAL_CM_POLLING_INTERVAL,
    KW_CONFIGURED_MACHINES_ONLY,
    KW_KRP_ENABLED,
    KW_CKPT_ENABLED,
    KW_VELQUON_ENABLED,
    KW_VELQUON_CONTROL_FILE,
    KW_VELQUON_PARTITION_REUSE,
    KW_VELQUON_MIN_PARTITION_SIZE,
    KW_DSTG_TIME,
    KW_DSTG_MIN_SCHEDULING_INTERVAL,
    KW_FAIR_SHARE_TOTAL_SHARES,
    KW_FAIR_SHARE_INTERVAL,
    KW_SYSPRIO_THRESHOLD_TO_IGNORE_STEP,
    KW_PREEMPTION_SUPPORT,
    KW_DEFAULT_PREEMPT_METHOD,
    KW_SCHEDULE_BY_RESOURCES,
    KW_FLOATING_RESOURCES,
    KW_ENFORCE_RESOURCE_USAGE,
    KW_VM_IMAGE_ALGORITHM,
    KW_MAX_RESERVATIONS,
    KW_RESERVATION_MIN_ADVANCE_TIME,
    KW_RESERVATION_SETUP_TIME,
    KW_RESERVATION_REMOVE_DELAY,
    KW_RESERVATION_END_OVERRIDE,
    KW_SCALE_ACROSS_SCHEDULING_TIMEOUT,
    KW_CLUSTER_FAILURE_RETRIES,
    KW_DEFAULT_NETWORK,
    KW_PRINT_BTREE_INFO,
    KW_PRINT_BTREE_INFO_CM,
    KW_PRINT_BTREE_INFO_SCHEDD,
    // ---- job queue daemon
    KW_SCHEDD_INTERVAL,
    KW_CKPT_CLEANUP_INTERVAL,
    KW_CKPT_CLEANUP_PROGRAM,
    KW_INITIATE_EXEC_RETRIES,
    KW_HIERARCHICAL_FANOUT,
    KW_HIERARCHICAL_TIMEOUT,
    KW_JOB_ACCT_Q_POLICY,
    KW_JOB_LIMIT_POLICY,
    KW_CLUSTER_METRIC,
    KW_CLUSTER_USER_MAPPER,
    KW_CLUSTER_EXIT_TIMEOUT,
    KW_REMOTE_CMD_TIMEOUT,
    // ---- execution daemon and starter
    KW_POLLING_FREQUENCY,
    KW_POLLS_PER_UPDATE,
    KW_KBDD_XAUTHORITY,
    KW_MAX_STARTERS,
    KW_PRESTARTED_STARTERS,
    KW_MIN_CKPT_INTERVAL,
    KW_MAX_CKPT_INTERVAL,
    KW_START,
    KW_SUSPEND,
    KW_CONTINUE,
    KW_VACATE,
    KW_KILL,
    KW_JOB_PROLOG,
    KW_JOB_EPILOG,
    KW_JOB_USER_PROLOG,
    KW_JOB_USER_EPILOG,
    KW_PROCESS_TRACKING,
    KW_PROCESS_TRACKING_EXTENSION,
    KW_PROCESS_TRACKING_MODULE_ROOT,
    KW_ACCT,
    KW_ACTION_ON_SWITCH_TABLE_ERROR,
    KW_DRAIN_ON_SWITCH_TABLE_ERROR,
    KW_RESUME_ON_ADAPTER_RECOVERY,
    KW_CUSTOM_METRIC_COMMAND,
    // ---- master
    KW_RESTARTS_PER_HOUR,
    KW_START_DAEMONS,
    KW_SCHEDD_RUNS_HERE,
    KW_STARTD_RUNS_HERE,
    KW_CENTRAL_MANAGER_HEARTBEAT_INTERVAL,
    KW_CENTRAL_MANAGER_TIMEOUT,
    KW_KBDD_RUNS_HERE,
    KW_NEGOTIATOR_COREDUMP_DIR,
    KW_SCHEDD_COREDUMP_DIR,
    KW_STARTD_COREDUMP_DIR,
    KW_KBDD_COREDUMP_DIR,
    KW_PUBLISH_OBITUARIES,
    KW_OBITUARY_LOG_LENGTH,
    KW_MACHINE_AUTHENTICATE,
    KW_SAVOPLEX_ENABLEMENT,
    KW_SAVOPLEX_VIPSERVER_PORT,
    KW_SAVOPLEX_VIPSERVERS,
    KW_MASTER_COREDUMP_DIR,
    KW_CV_RSH_COMMAND,
    KW_RESERVATIONS_WINDOW,
    KW_TASK_GUIDE,
    // ---- security
    KW_SEC_ADMIN_GROUP,
    KW_SEC_SERVICES_GROUP,
    KW_DCE_SECURITY,
    KW_SECURITY_MECHANISM,
    KW_DCE_ADMIN_GROUP,
    KW_DCE_SERVICES_GROUP,
    KW_CLUSTER_KEY_DIR,
    // ---- machine stanzas
    KW_CENTRAL_MANAGER,
    KW_SCHEDD_HOST,
    KW_SUBMIT_ONLY,
    KW_SCHEDD_FENCED,
    KW_MAX_JOBS_SCHEDULED,
    KW_MASTER_NODE_EXCLUSIVE,
    KW_RESERVATION_PERMITTED,
    KW_SPEED,
    KW_MACHINE_MODE,
    KW_POOL_LIST,
    KW_FEATURE,
    KW_RESOURCES,
    KW_ADAPTER_STANZAS,
    KW_ALIAS,
    KW_CPU_AFFINITY,
    KW_PVM_ROOT,
    KW_POWER_POLICY_ENABLE,
    KW_POWER_POLICY,
    KW_POWER_POLICY_DURATION,
    KW_HCP,
    KW_HCP_USERNAME,
    KW_HCP_PASSWORD,
    KW_HCP_PROTOCOL,
    KW_HCP_PORT,
    KW_CECNAME,
    // ---- class, user, group and class-user stanzas
    KW_PRIORITY,
    KW_MAXJOBS,
    KW_MAXQUEUED,
    KW_MAXIDLE,
    KW_MAX_TOTAL_TASKS,
    KW_MAX_USER_RESERVATIONS,
    KW_MAX_RESERVATION_DURATION,
    KW_MAX_RESERVATION_EXPIRATION,
    KW_FAIR_SHARES,
    KW_CLASS_MAX_TOP_DOGS,
    KW_MASTER_NODE_REQUIREMENT,
    KW_FASTPATH,
    KW_NICE,
    KW_WALL_CLOCK_LIMIT,
    KW_CKPT_TIME_LIMIT,
    KW_CKPT_DIR,
    KW_MAX_RESOURCES,
    KW_MAX_NODE_RESOURCES,
    KW_NODE_RESOURCES,
    KW_INCLUDE_USERS,
    KW_EXCLUDE_USERS,
    KW_STANZA_ADMIN,
    KW_INCLUDE_GROUPS,
    KW_EXCLUDE_GROUPS,
    KW_ALLOW_SCALE_ACROSS,
    KW_CLASS_COMMENT,
    KW_CLASS_VQ_BASE_PARTITIONS,
    KW_JOB_CPU_LIMIT,
    KW_CPU_LIMIT,
    // ---- adapter stanzas
    KW_ADAPTER_NAME,
    KW_ADAPTER_TYPE,
    KW_NETWORK_TYPE,
    KW_INTERFACE_ADDRESS,
    KW_INTERFACE_NAME,
    KW_INTERFACE_NETMASK,
    KW_SWITCH_NODE_NUMBER,
    KW_NETWORK_ID,
    KW_ADAPTER_ID,
    KW_ADAPTER_WINDOWS,
    // ---- cluster stanzas
    KW_LOCAL,
    KW_INBOUND_HOSTS,
    KW_OUTBOUND_HOSTS,
    KW_INBOUND_SCHEDD_PORT,
    KW_MAIN_SCALE_ACROSS_CLUSTER,
    KW_ALLOW_SCALE_ACROSS_JOBS,
    // ---- job queue daemon: rejected steps, scale-across collection, heartbeat
    KW_JOB_REJECT_LIMIT,
    KW_JOB_REJECT_ACTION,
    KW_JOB_REJECT_HOLD_KIND,
    KW_SCALE_ACROSS_CLUSTER_TIMEOUT,
    KW_API_HEARTBEAT_UNIT,
    // ---- cluster stanzas: central managers and the gateways' security
    KW_CLUSTER_CENTRAL_MANAGERS,
    KW_CLUSTER_CM_PORT,
    KW_SECURE_SCHEDD_PORT,
    KW_MULTICLUSTER_SECURITY,
    KW_SSL_CIPHER_LIST,
    KW_SECURE_CM_PORT,
    KW_INCLUDE_CLASSES,
    KW_EXCLUDE_CLASSES,
    // ---- user stanzas: what the job builder offers first
    KW_DEFAULT_CLASS,
    KW_DEFAULT_GROUP,

    KW_COUNT
};

// Fields of a per-daemon block (KW_NEGOTIATOR ... KW_KBDD_TRUNC_LOG_ON_OPEN).
enum CvDaemonField {
    CV_DF_PROGRAM = 0,
    CV_DF_LOG,
    CV_DF_MAX_LOG,
    CV_DF_LOG_BUFFER,
    CV_DF_DEBUG,
    CV_DF_TRUNC_LOG_ON_OPEN,
    CV_DF_COUNT
};
inline CvKeyword cv_daemon_keyword(CvDaemon d, CvDaemonField f) {
    return CvKeyword(KW_NEGOTIATOR + int(d) * CV_DF_COUNT + int(f));
}

struct CvKeywordInfo {
    CvKeyword id;
    const char *name;  // as documented; matched without regard to case
    CvKwType type;
    int scope;            // CvKwScope bits
    int daemons;          // CvDaemonMask bits
    const char *dflt;     // default text (may use $(NAME) in the global file); "" = none
    int64_t min, max;     // bounds of INT and INT64 values (0, 0: none but the type's)
    const char *choices;  // STRING: accepted words separated by '|', or null
    const char *meaning;
};

// Row of a keyword id; null when out of range.
const CvKeywordInfo *cv_keyword(CvKeyword id);
// Row of the keyword `name` (any case) allowed in `scope`; null when the
// word is unknown there.
const CvKeywordInfo *cv_find_keyword(const char *name, int scope);
// Every row, in id order.
const CvKeywordInfo *cv_keyword_table(int *count);

// A typed value of one keyword. Owns its expression and list.
class CvKwValue {
  public:
    CvKwValue() = default;
    CvKwValue(const CvKwValue &other);
    CvKwValue &operator=(const CvKwValue &other);
    ~CvKwValue();

    // Parses `text` as a value of row `kw`; 1 on success, 0 when the text is
    // not valid for the row (`why` tells why; the value is left cleared).
    int parse(const CvKeywordInfo &kw, const char *text, string *why);

    int64_t i = 0;             // INT, INT64, BOOL (0/1), LIMIT hard, STRING with choices: index of the choice
    int64_t soft = 0;          // LIMIT soft
    double d = 0.0;            // DOUBLE
    string s;                  // the text (STRING; the text as given for the others)
    EXPR *expr = nullptr;      // EXPR; null for an empty expression
    std::vector<string> list;  // LIST

  private:
    void clear();
};

#endif
