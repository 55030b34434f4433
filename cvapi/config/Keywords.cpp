// THE keyword table: every keyword of the global configuration file and of
// the stanzas of the administration file, with its type, default, scope,
// readers and meaning. Rows are in CvKeyword order (checked on first use).
//
// Times are in seconds unless the meaning says otherwise; sizes in bytes.
#include "cvapi/config/Keywords.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "cvapi/base/cvexcept.h"
#include "cvapi/config/Expr.h"

namespace {

// Open ends for the bounds of a row. NOMAX stands in the table where a value has a floor but no
// ceiling, such as a log size from 4096 upwards, and parse falls back to the pair for an integer
// row without bounds. Being the limits of int64_t, they cannot refuse a value that parse_int64 has
// accepted.
const int64_t NOMIN = INT64_MIN;
const int64_t NOMAX = INT64_MAX;
// Bounds for rows that take the whole range of an int, or one end of it. parse narrows CV_KW_INT
// rows to the int range in any case, so a wider bound in such a row would change nothing.
const int64_t I32MIN = INT_MIN;
const int64_t I32MAX = INT_MAX;

// Short names for the scopes, to keep the rows readable. A row may join several with |, as
// MAX_STARTERS does with G | M, and cv_find_keyword tests them with &. Each scope must therefore
// be a bit of its own, or a word would be found in a stanza where it does not belong.
const int G = CV_SC_GLOBAL;
const int M = CV_SC_MACHINE;
const int C = CV_SC_CLASS;
const int U = CV_SC_USER;
const int GR = CV_SC_GROUP;
const int A = CV_SC_ADAPTER;
const int CL = CV_SC_CLUSTER;
const int CU = CV_SC_CLASS_USER;

// Short names for the programs that read a keyword, joined with | in the rows. They do not
// restrict a lookup: cv_find_keyword looks at the scope alone, so a program can also find a
// keyword whose row does not list it as a reader.
const int NEG = CV_DM_NEGOTIATOR;
const int SCH = CV_DM_SCHEDD;
const int STD = CV_DM_STARTD;
const int STR = CV_DM_STARTER;
const int MAS = CV_DM_MASTER;
const int KBD = CV_DM_KBDD;
const int CMD = CV_DM_COMMANDS;
const int ALL = CV_DM_ALL;

// Expands to the six rows that a daemon has in common with the others, in a fixed order: program,
// log, log size, log buffer, debug flags, truncation. CvKeyword must hold the six ids in this same
// order, since a row's position has to equal its id. For example, the SCHEDD block yields
// KW_SCHEDD with default $(BIN)/Corv_schedd, then KW_SCHEDD_LOG with $(LOG)/ScheddLog. MAS is
// added as a reader of the program path only. The last row ends without a comma because the place
// of use supplies it.
#define DAEMON_BLOCK(ID, NAME, PROGNAME, LOGNAME, READER)                                                 \
    {KW_##ID,                                                                                             \
     #NAME,                                                                                               \
     CV_KW_STRING,                                                                                        \
     G,                                                                                                   \
     MAS | READER,                                                                                        \
     "$(BIN)/Corv_" #PROGNAME,                                                                            \
     0,                                                                                                   \
     0,                                                                                                   \
     nullptr,                                                                                             \
     "program path of the daemon"},                                                                       \
        {KW_##ID##_LOG,                                                                                   \
         #NAME "_LOG",                                                                                    \
         CV_KW_STRING,                                                                                    \
         G,                                                                                               \
         READER,                                                                                          \
         "$(LOG)/" #LOGNAME "Log",                                                                        \
         0,                                                                                               \
         0,                                                                                               \
         nullptr,                                                                                         \
         "log file of the daemon"},                                                                       \
        {KW_MAX_##ID##_LOG,                                                                               \
         "MAX_" #NAME "_LOG",                                                                             \
         CV_KW_INT64,                                                                                     \
         G,                                                                                               \
         READER,                                                                                          \
         "67108864",                                                                                      \
         4096,                                                                                            \
         NOMAX,                                                                                           \
         nullptr,                                                                                         \
         "size at which the log is renamed to <log>.old and started again"},                              \
        {KW_##ID##_LOG_BUFFER,                                                                            \
         #NAME "_LOG_BUFFER",                                                                             \
         CV_KW_INT64,                                                                                     \
         G,                                                                                               \
         READER,                                                                                          \
         "0",                                                                                             \
         0,                                                                                               \
         NOMAX,                                                                                           \
         nullptr,                                                                                         \
         "size of the in-memory buffer of recent messages (0: none)"},                                    \
        {KW_##ID##_DEBUG,                                                                                 \
         #NAME "_DEBUG",                                                                                  \
         CV_KW_LIST,                                                                                      \
         G,                                                                                               \
         READER,                                                                                          \
         "",                                                                                              \
         0,                                                                                               \
         0,                                                                                               \
         nullptr,                                                                                         \
         "debug categories written to the log (D_FULLDEBUG D_LOCKING ...)"},                              \
    {                                                                                                     \
        KW_##ID##_TRUNC_LOG_ON_OPEN, "TRUNC_" #NAME "_LOG_ON_OPEN", CV_KW_BOOL, G, READER, "false", 0, 0, \
            nullptr, "empty the log when the daemon opens it"                                             \
    }

// Columns: id, word, type, scopes, readers, default, lowest and highest value, accepted words,
// meaning. A new keyword needs an entry in CvKeyword and a row at the same position here. Two rows
// may share a word when their scopes differ: MAX_TOP_DOGS is a global keyword and max_top_dogs one
// of class stanzas, and letter case does not tell them apart. Defaults are text, as an
// administrator would write them; parse does not expand a $(NAME) in its input. The bounds count
// for the two integer types only, where 0, 0 means none.
const CvKeywordInfo kTable[] = {
    // ---- general
    {KW_ADMIN_FILE, "ADMIN_FILE", CV_KW_STRING, G, ALL, "", 0, 0, nullptr,
     "administration file (stanzas); relative to the directory of the global file; required"},
    {KW_CORV_ADMIN, "CORV_ADMIN", CV_KW_LIST, G, ALL, "", 0, 0, nullptr, "administrators (user names)"},
    {KW_CORV_USER, "CORV_USER", CV_KW_STRING, G, ALL, "corvane", 0, 0, nullptr,
     "user the daemons run as; its home holds the start-up script .cvrc"},
    {KW_RELEASEDIR, "RELEASEDIR", CV_KW_STRING, G, MAS, "/opt/corvane", 0, 0, nullptr,
     "installation directory"},
    {KW_BIN, "BIN", CV_KW_STRING, G, MAS, "$(RELEASEDIR)/bin", 0, 0, nullptr, "directory of the programs"},
    {KW_LOG, "LOG", CV_KW_STRING, G, ALL, "/var/corvane/log", 0, 0, nullptr, "directory of the log files"},
    {KW_SPOOL, "SPOOL", CV_KW_STRING, G, SCH, "/var/corvane/spool", 0, 0, nullptr,
     "spool directory of the job queue daemon"},
    {KW_EXECUTE, "EXECUTE", CV_KW_STRING, G, STD | STR, "/var/corvane/execute", 0, 0, nullptr,
     "execute directory of the execution daemon"},
    {KW_COMM, "COMM", CV_KW_STRING, G, ALL, "/var/corvane/comm", 0, 0, nullptr,
     "communication directory (unix-domain sockets)"},
    {KW_HISTORY, "HISTORY", CV_KW_STRING, G, SCH | CMD, "$(SPOOL)/history", 0, 0, nullptr,
     "job history file"},
    {KW_RESERVATION_HISTORY, "RESERVATION_HISTORY", CV_KW_STRING, G, SCH | CMD,
     "$(SPOOL)/reservation_history", 0, 0, nullptr, "reservation history file"},
    {KW_HISTORY_PERMISSION, "HISTORY_PERMISSION", CV_KW_STRING, G, SCH, "", 0, 0, nullptr,
     "mode of the history files: octal (\"640\") or nine letters (\"rw-r-----\"); read and write bits only; "
     "empty: 660"},
    {KW_GLOBAL_HISTORY, "GLOBAL_HISTORY", CV_KW_STRING, G, CMD, "", 0, 0, nullptr,
     "directory of the global history files cvacctmrg writes"},
    {KW_MAIL_PROGRAM, "MAIL_PROGRAM", CV_KW_STRING, G, ALL, "/usr/sbin/sendmail", 0, 0, nullptr,
     "mail program, run with the sendmail(1) interface (-oi and the recipients; message on standard input)"},
    {KW_CONNECTION_AUTH_TIMEOUT, "CONNECTION_AUTH_TIMEOUT", CV_KW_INT, G, ALL, "5", 1, 3600, nullptr,
     "time a new connection has to authenticate; also the longest a peer may keep a transaction waiting "
     "while it "
     "holds the configuration"},
    {KW_MAX_UNAUTHENTICATED_CONNECTIONS, "MAX_UNAUTHENTICATED_CONNECTIONS", CV_KW_INT, G, ALL, "128", 1,
     65536, nullptr, "connections of one listener that may wait to authenticate at once; more are refused"},
    {KW_TRANSACTION_TIMEOUT, "TRANSACTION_TIMEOUT", CV_KW_INT, G, ALL, "120", 1, 86400, nullptr,
     "longest time one served transaction may take, whatever its peer does"},
    {KW_CONNECTION_THREADS, "CONNECTION_THREADS", CV_KW_INT, G, ALL, "32", 1, 4096, nullptr,
     "threads that serve the connections of a daemon"},
    {KW_DAEMON_NICE, "DAEMON_NICE", CV_KW_INT, G, NEG | SCH | STD | STR, "-10", -20, 0, nullptr,
     "nice value of the threads of the negotiator, the job queue and execution daemons and the starter when "
     "they run as root (0: the priority they were started with); the programs they run, the steps' tasks "
     "among them, begin at the normal priority"},
    {KW_STARTD_ORDER_RETRIES, "STARTD_ORDER_RETRIES", CV_KW_INT, G, SCH, "100", 1, 1000000, nullptr,
     "tries of a preempt, resume or wall-clock order of the job queue daemon to an execution daemon before "
     "it is "
     "given up"},
    // ---- ports
    {KW_NEGOTIATOR_STREAM_PORT, "NEGOTIATOR_STREAM_PORT", CV_KW_INT, G, ALL, "9614", 1, 65535, nullptr,
     "negotiator port for job traffic"},
    {KW_NEGOTIATOR_COLLECTOR_PORT, "NEGOTIATOR_COLLECTOR_PORT", CV_KW_INT, G, ALL, "9612", 1, 65535, nullptr,
     "negotiator port for daemon state reports"},
    {KW_SCHEDD_STREAM_PORT, "SCHEDD_STREAM_PORT", CV_KW_INT, G, ALL, "9605", 1, 65535, nullptr,
     "job queue daemon main port"},
    {KW_SCHEDD_STATUS_PORT, "SCHEDD_STATUS_PORT", CV_KW_INT, G, ALL, "9606", 1, 65535, nullptr,
     "job queue daemon status port"},
    {KW_STARTD_STREAM_PORT, "STARTD_STREAM_PORT", CV_KW_INT, G, ALL, "9611", 1, 65535, nullptr,
     "execution daemon stream port"},
    {KW_STARTD_DGRAM_PORT, "STARTD_DGRAM_PORT", CV_KW_INT, G, ALL, "9615", 1, 65535, nullptr,
     "execution daemon datagram port"},
    {KW_MASTER_STREAM_PORT, "MASTER_STREAM_PORT", CV_KW_INT, G, ALL, "9616", 1, 65535, nullptr,
     "master stream port"},
    {KW_MASTER_DGRAM_PORT, "MASTER_DGRAM_PORT", CV_KW_INT, G, ALL, "9617", 1, 65535, nullptr,
     "master datagram port"},
    // ---- per daemon
    DAEMON_BLOCK(NEGOTIATOR, NEGOTIATOR, negotiator, Negotiator, NEG),
    DAEMON_BLOCK(SCHEDD, SCHEDD, schedd, Schedd, SCH),
    DAEMON_BLOCK(STARTD, STARTD, startd, Startd, STD),
    DAEMON_BLOCK(STARTER, STARTER, starter, Starter, STR | STD),
    DAEMON_BLOCK(MASTER, MASTER, master, Master, MAS),
    DAEMON_BLOCK(KBDD, KBDD, kbdd, Kbdd, KBD),
    // ---- negotiator and cluster-wide scheduling
    {KW_SCHEDULER_TYPE, "SCHEDULER_TYPE", CV_KW_STRING, G, NEG | MAS | CMD, "CV_DEFAULT", 0, 0,
     "CV_DEFAULT|BACKFILL|API",
     "scheduler: CV_DEFAULT (hold and defer), BACKFILL, API (external); at start-up only"},
    {KW_MACHPRIO, "MACHPRIO", CV_KW_EXPR, G, NEG | CMD, "", 0, 0, nullptr,
     "machine priority expression; the negotiator uses 0 - (LoadAvg) when none"},
    {KW_SYSPRIO, "SYSPRIO", CV_KW_EXPR, G, NEG | CMD, "", 0, 0, nullptr,
     "system priority expression of a step; the negotiator uses 0 when none"},
    {KW_NEGOTIATOR_MIN_CYCLE_DELAY, "NEGOTIATOR_MIN_CYCLE_DELAY", CV_KW_INT, G, NEG, "0", 0, I32MAX, nullptr,
     "least time from the end of a scheduling pass to the start of the next"},
    {KW_NEGOTIATOR_MAX_CYCLE_DELAY, "NEGOTIATOR_MAX_CYCLE_DELAY", CV_KW_INT, G, NEG, "60", I32MIN, I32MAX,
     nullptr, "most time between two passes; 0: passes only on request; negative: back to back"},
    {KW_NEGOTIATOR_CYCLE_TIME_LIMIT, "NEGOTIATOR_CYCLE_TIME_LIMIT", CV_KW_INT, G, NEG, "0", 0, I32MAX,
     nullptr, "longest scheduling pass, checked between its parts (0: no limit)"},
    {KW_MAX_TOP_DOGS, "MAX_TOP_DOGS", CV_KW_INT, G, NEG, "1", 0, I32MAX, nullptr,
     "most steps that get a future reservation in one backfill pass"},
    {KW_NEGOTIATOR_RESCAN_QUEUE_INTERVAL, "NEGOTIATOR_RESCAN_QUEUE_INTERVAL", CV_KW_INT, G, NEG, "90", I32MIN,
     I32MAX, nullptr, "rescan of waiting steps; below the minimum cycle delay: 3 x that delay"},
    {KW_NEGOTIATOR_PARALLEL_HOLD_INTERVAL, "NEGOTIATOR_PARALLEL_HOLD_INTERVAL", CV_KW_INT, G, NEG, "300",
     I32MIN, I32MAX, nullptr,
     "hold of assigned parallel steps; below the minimum cycle delay: 5 x that delay"},
    {KW_NEGOTIATOR_REMOVE_COMPLETED_INTERVAL, "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL", CV_KW_INT, G, NEG, "0",
     0, I32MAX, nullptr, "time a completed step stays on the inactive queue"},
    {KW_NEGOTIATOR_REJECT_DEFER_INTERVAL, "NEGOTIATOR_REJECT_DEFER_INTERVAL", CV_KW_INT, G, NEG, "120", 0,
     I32MAX, nullptr, "time a rejected step waits before it is scheduled again"},
    {KW_NEGOTIATOR_LOADAVG_INCREMENT, "NEGOTIATOR_LOADAVG_INCREMENT", CV_KW_DOUBLE, G, NEG, "0.5", 0, 0,
     nullptr, "load average added to a machine for each step started on it"},
    {KW_MACHINE_UPDATE_INTERVAL, "MACHINE_UPDATE_INTERVAL", CV_KW_INT, G, NEG, "300", 1, I32MAX, nullptr,
     "silence after which a machine is marked down"},
    {KW_NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL, "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", CV_KW_INT, G, NEG,
     "120", 0, I32MAX, nullptr, "period of the recalculation of system priorities (0: off)"},
    {KW_LOCAL_CM_POLLING_INTERVAL, "LOCAL_CM_POLLING_INTERVAL", CV_KW_INT, G, NEG, "300", 1, I32MAX, nullptr,
     "scale-across main cluster: period of polling the local central managers"},
    {KW_CONFIGURED_MACHINES_ONLY, "CONFIGURED_MACHINES_ONLY", CV_KW_BOOL, G, NEG | MAS, "false", 0, 0,
     nullptr, "only machines with a machine stanza take part; others are marked down on reconfiguration"},
    {KW_KRP_ENABLED, "KRP_ENABLED", CV_KW_BOOL, G, NEG | STD, "false", 0, 0, nullptr,
     "the operating system's workload manager is in use (64 steps per machine)"},
    {KW_CKPT_ENABLED, "CKPT_ENABLED", CV_KW_BOOL, G, STD, "true", 0, 0, nullptr,
     "the execution daemons start checkpointing steps (false: they reject them)"},
    {KW_VELQUON_ENABLED, "VELQUON_ENABLED", CV_KW_BOOL, G, NEG | SCH | CMD, "false", 0, 0, nullptr,
     "the cluster contains a Vel Quon machine"},
    {KW_VELQUON_CONTROL_FILE, "VELQUON_CONTROL_FILE", CV_KW_STRING, G, NEG, "", 0, 0, nullptr,
     "the file of the simulated Vel Quon control system (cvapi/vq/README.md)"},
    {KW_VELQUON_PARTITION_REUSE, "VELQUON_PARTITION_REUSE", CV_KW_BOOL, G, NEG, "false", 0, 0, nullptr,
     "a Vel Quon partition the scheduler booted stays booted after its step for the next step of its size"},
    {KW_VELQUON_MIN_PARTITION_SIZE, "VELQUON_MIN_PARTITION_SIZE", CV_KW_INT, G, NEG, "0", 0, I32MAX, nullptr,
     "the smallest Vel Quon partition (c-nodes) the scheduler makes for a step"},
    {KW_DSTG_TIME, "DSTG_TIME", CV_KW_STRING, G, NEG | SCH, "JIT", 0, 0, "JIT|AT_SUBMIT",
     "when data staging is scheduled"},
    {KW_DSTG_MIN_SCHEDULING_INTERVAL, "DSTG_MIN_SCHEDULING_INTERVAL", CV_KW_INT, G, NEG, "900", 0, I32MAX,
     nullptr, "least time between data-staging windows"},
    {KW_FAIR_SHARE_TOTAL_SHARES, "FAIR_SHARE_TOTAL_SHARES", CV_KW_INT, G, NEG | SCH | CMD, "0", 0, I32MAX,
     nullptr, "shares of the cluster to hand out (0: fair share off)"},
    {KW_FAIR_SHARE_INTERVAL, "FAIR_SHARE_INTERVAL", CV_KW_INT, G, NEG | SCH | CMD, "168", 1, I32MAX, nullptr,
     "fair-share decay interval, in hours"},
    {KW_SYSPRIO_THRESHOLD_TO_IGNORE_STEP, "SYSPRIO_THRESHOLD_TO_IGNORE_STEP", CV_KW_INT, G, NEG,
     "-2147483648", I32MIN, I32MAX, nullptr, "steps with a lower system priority are not scheduled"},
    {KW_PREEMPTION_SUPPORT, "PREEMPTION_SUPPORT", CV_KW_STRING, G, NEG | SCH | STD | STR | MAS, "NONE", 0, 0,
     "NONE|FULL|NO_ADAPTER|KEEP_ADAPTER", "kind of preemption the cluster supports"},
    {KW_DEFAULT_PREEMPT_METHOD, "DEFAULT_PREEMPT_METHOD", CV_KW_STRING, G, NEG, "su", 0, 0, "su|vc|rm|sh|uh",
     "preempt method: suspend, vacate, remove, system hold, user hold"},
    {KW_SCHEDULE_BY_RESOURCES, "SCHEDULE_BY_RESOURCES", CV_KW_LIST, G, NEG | CMD, "", 0, 0, nullptr,
     "consumable resources the scheduler accounts"},
    {KW_FLOATING_RESOURCES, "FLOATING_RESOURCES", CV_KW_LIST, G, NEG | CMD, "", 0, 0, nullptr,
     "cluster-wide resources, name(amount)"},
    {KW_ENFORCE_RESOURCE_USAGE, "ENFORCE_RESOURCE_USAGE", CV_KW_LIST, G, NEG | STD | STR, "", 0, 0, nullptr,
     "resources whose use is enforced (ConsumableCpus ConsumableMemory ...)"},
    {KW_VM_IMAGE_ALGORITHM, "VM_IMAGE_ALGORITHM", CV_KW_STRING, G, NEG, "free_paging_space", 0, 0,
     "free_paging_space|free_paging_space_plus_free_real_memory",
     "what a machine's memory must hold of a step's image size"},
    {KW_MAX_RESERVATIONS, "MAX_RESERVATIONS", CV_KW_INT, G, NEG | SCH, "10", 0, I32MAX, nullptr,
     "most advance reservations in the cluster"},
    {KW_RESERVATION_MIN_ADVANCE_TIME, "RESERVATION_MIN_ADVANCE_TIME", CV_KW_INT, G, NEG | CMD, "0", 0, I32MAX,
     nullptr, "least time before a reservation may start, in minutes"},
    {KW_RESERVATION_SETUP_TIME, "RESERVATION_SETUP_TIME", CV_KW_INT, G, NEG, "60", 0, I32MAX, nullptr,
     "time before a reservation's start at which its machines are set up"},
    {KW_RESERVATION_REMOVE_DELAY, "RESERVATION_REMOVE_DELAY", CV_KW_INT, G, NEG, "60", 0, I32MAX, nullptr,
     "time after a reservation's actual end at which the negotiator forgets it"},
    {KW_RESERVATION_END_OVERRIDE, "RESERVATION_END_OVERRIDE", CV_KW_BOOL, G, NEG, "false", 0, 0, nullptr,
     "true: a firm-bound step may start although its wall-clock limit reaches past its reservation's end"},
    {KW_SCALE_ACROSS_SCHEDULING_TIMEOUT, "SCALE_ACROSS_SCHEDULING_TIMEOUT", CV_KW_INT, G, NEG, "300", 1,
     I32MAX, nullptr, "time-out of a scale-across scheduling exchange"},
    {KW_CLUSTER_FAILURE_RETRIES, "CLUSTER_FAILURE_RETRIES", CV_KW_INT, G, NEG, "10", -1, I32MAX, nullptr,
     "scale-across main cluster: sends of a cluster-failure notice to a job queue daemon after the first "
     "(-1: without end)"},
    {KW_DEFAULT_NETWORK, "DEFAULT_NETWORK", CV_KW_STRING, G, NEG, "", 0, 0, nullptr,
     "network name of an adapter that names none"},
    {KW_PRINT_BTREE_INFO, "print_btree_info", CV_KW_BOOL, G, NEG | SCH, "false", 0, 0, nullptr,
     "dump the object trees to /tmp (diagnosis)"},
    {KW_PRINT_BTREE_INFO_CM, "print_btree_info_cm", CV_KW_BOOL, G, NEG, "false", 0, 0, nullptr,
     "dump the negotiator's trees (diagnosis)"},
    {KW_PRINT_BTREE_INFO_SCHEDD, "print_btree_info_schedd", CV_KW_BOOL, G, SCH, "false", 0, 0, nullptr,
     "dump the job queue daemon's trees (diagnosis)"},
    // ---- job queue daemon
    {KW_SCHEDD_INTERVAL, "SCHEDD_INTERVAL", CV_KW_INT, G, SCH, "0", 0, I32MAX, nullptr,
     "period of the job queue daemon's reports to the negotiator (0: 120)"},
    {KW_CKPT_CLEANUP_INTERVAL, "CKPT_CLEANUP_INTERVAL", CV_KW_INT, G, SCH, "0", I32MIN, I32MAX, nullptr,
     "period of the checkpoint-file clean-up (below 1: off)"},
    {KW_CKPT_CLEANUP_PROGRAM, "CKPT_CLEANUP_PROGRAM", CV_KW_STRING, G, SCH, "", 0, 0, nullptr,
     "checkpoint-file clean-up program"},
    {KW_INITIATE_EXEC_RETRIES, "INITIATE_EXEC_RETRIES", CV_KW_INT, G, SCH, "5", 0, 1000, nullptr,
     "tries of an undeliverable InitiateExec order before the first machine is rejected"},
    {KW_HIERARCHICAL_FANOUT, "HIERARCHICAL_FANOUT", CV_KW_INT, G, SCH | STD, "2", 1, 1000, nullptr,
     "children of each execution daemon in the tree of a hierarchical message"},
    {KW_HIERARCHICAL_TIMEOUT, "HIERARCHICAL_TIMEOUT", CV_KW_INT, G, SCH | STD, "30", 1, 3600, nullptr,
     "seconds one hop of a hierarchical message may take to answer"},
    {KW_JOB_ACCT_Q_POLICY, "JOB_ACCT_Q_POLICY", CV_KW_INT, G, STD, "300", 0, I32MAX, nullptr,
     "period of the usage updates of running steps"},
    {KW_JOB_LIMIT_POLICY, "JOB_LIMIT_POLICY", CV_KW_INT, G, STD, "0", 0, I32MAX, nullptr,
     "period of the job-limit checks (0: POLLING_FREQUENCY x POLLS_PER_UPDATE)"},
    {KW_CLUSTER_METRIC, "CLUSTER_METRIC", CV_KW_STRING, G, SCH, "", 0, 0, nullptr,
     "installation exit that picks a cluster for a job"},
    {KW_CLUSTER_USER_MAPPER, "CLUSTER_USER_MAPPER", CV_KW_STRING, G, SCH, "", 0, 0, nullptr,
     "installation exit that maps users between clusters"},
    {KW_CLUSTER_EXIT_TIMEOUT, "CLUSTER_EXIT_TIMEOUT", CV_KW_INT, G, SCH, "120", 1, 86400, nullptr,
     "seconds the user mapper exit and the cvq -s child of a command from another cluster may run before "
     "they are killed"},
    {KW_REMOTE_CMD_TIMEOUT, "REMOTE_CMD_TIMEOUT", CV_KW_INT, G, CMD, "300", 1, 86400, nullptr,
     "seconds a command aimed at another cluster (-X) waits for its answer"},
    // ---- execution daemon and starter
    {KW_POLLING_FREQUENCY, "POLLING_FREQUENCY", CV_KW_INT, G, STD | STR | KBD, "5", 0, I32MAX, nullptr,
     "period of the execution daemon's evaluation of its machine"},
    {KW_POLLS_PER_UPDATE, "POLLS_PER_UPDATE", CV_KW_INT, G, STD | KBD, "24", 0, I32MAX, nullptr,
     "polls between two machine reports to the negotiator"},
    {KW_KBDD_XAUTHORITY, "KBDD_XAUTHORITY", CV_KW_STRING, G, KBD, "/root/.Xauthority", 0, 0, nullptr,
     "X authority file of the display the keyboard idle daemon watches (its XAUTHORITY)"},
    {KW_MAX_STARTERS, "MAX_STARTERS", CV_KW_INT, G | M, STD | NEG, "-1", -1, I32MAX, nullptr,
     "most steps running on the machine at once (-1: number of processors)"},
    {KW_PRESTARTED_STARTERS, "PRESTARTED_STARTERS", CV_KW_INT, G, STD, "1", 0, 1000, nullptr,
     "starters kept ready for the next step"},
    {KW_MIN_CKPT_INTERVAL, "MIN_CKPT_INTERVAL", CV_KW_INT, G, STD, "900", I32MIN, I32MAX, nullptr,
     "seconds before the first checkpoint of a step that checkpoints at intervals"},
    {KW_MAX_CKPT_INTERVAL, "MAX_CKPT_INTERVAL", CV_KW_INT, G, STD, "7200", I32MIN, I32MAX, nullptr,
     "longest interval between two checkpoints of a step (the intervals double from the minimum)"},
    {KW_START, "START", CV_KW_EXPR, G, STD | NEG, "TRUE", 0, 0, nullptr, "a step may start on the machine"},
    {KW_SUSPEND, "SUSPEND", CV_KW_EXPR, G, STD, "FALSE", 0, 0, nullptr, "suspend running steps"},
    {KW_CONTINUE, "CONTINUE", CV_KW_EXPR, G, STD, "TRUE", 0, 0, nullptr, "resume suspended steps"},
    {KW_VACATE, "VACATE", CV_KW_EXPR, G, STD, "FALSE", 0, 0, nullptr, "vacate suspended steps"},
    {KW_KILL, "KILL", CV_KW_EXPR, G, STD, "FALSE", 0, 0, nullptr, "kill vacating steps"},
    {KW_JOB_PROLOG, "JOB_PROLOG", CV_KW_STRING, G, STR, "", 0, 0, nullptr,
     "program run as the administrative user (CORV_USER) before a step"},
    {KW_JOB_EPILOG, "JOB_EPILOG", CV_KW_STRING, G, STR, "", 0, 0, nullptr,
     "program run as the administrative user (CORV_USER) after a step"},
    {KW_JOB_USER_PROLOG, "JOB_USER_PROLOG", CV_KW_STRING, G, STR, "", 0, 0, nullptr,
     "program run as the user before the tasks"},
    {KW_JOB_USER_EPILOG, "JOB_USER_EPILOG", CV_KW_STRING, G, STR, "", 0, 0, nullptr,
     "program run as the user after the tasks"},
    {KW_PROCESS_TRACKING, "PROCESS_TRACKING", CV_KW_BOOL, G, STD | STR, "false", 0, 0, nullptr,
     "track the processes of steps with the kernel module"},
    {KW_PROCESS_TRACKING_EXTENSION, "PROCESS_TRACKING_EXTENSION", CV_KW_STRING, G, STD, "", 0, 0, nullptr,
     "directory of the process-tracking module file proctrk.ko"},
    {KW_PROCESS_TRACKING_MODULE_ROOT, "PROCESS_TRACKING_MODULE_ROOT", CV_KW_STRING, G, STD, "", 0, 0, nullptr,
     "tracking through the kernel module: the directory below which its entries are reached (proc/modules, "
     "proc/processtracking/pt_cmd and pt_jobs, sbin/insmod; \"/\" for the system's own); empty: the "
     "processes of each step are tracked in a cgroup of their own"},
    {KW_ACCT, "ACCT", CV_KW_LIST, G, STD | SCH, "", 0, 0, nullptr,
     "accounting flags: A_ON records job accounting (the job history), A_RES reservation accounting (the "
     "reservation history), A_DETAIL adds usage read from /proc at every step event, A_ENERGY (with A_ON) "
     "reads the power factors file for the steps' energy estimate"},
    {KW_ACTION_ON_SWITCH_TABLE_ERROR, "ACTION_ON_SWITCH_TABLE_ERROR", CV_KW_STRING, G, STD, "", 0, 0, nullptr,
     "program (an absolute path, then its arguments separated by blanks) the execution daemon runs once when "
     "a "
     "switch-table error is handled; empty or NONE: none"},
    {KW_DRAIN_ON_SWITCH_TABLE_ERROR, "DRAIN_ON_SWITCH_TABLE_ERROR", CV_KW_BOOL, G, STD, "false", 0, 0,
     nullptr, "the execution daemon drains itself when a switch-table error is handled"},
    {KW_RESUME_ON_ADAPTER_RECOVERY, "RESUME_ON_ADAPTER_RECOVERY", CV_KW_BOOL, G, STD, "false", 0, 0, nullptr,
     "an execution daemon drained by a switch-table error resumes when its last bad adapter recovers"},
    {KW_CUSTOM_METRIC_COMMAND, "CUSTOM_METRIC_COMMAND", CV_KW_STRING, G, STD, "", 0, 0, nullptr,
     "program (with its arguments) whose exit code the machine report carries as its custom metric"},
    // ---- master
    {KW_RESTARTS_PER_HOUR, "RESTARTS_PER_HOUR", CV_KW_INT, G, MAS, "12", I32MIN, I32MAX, nullptr,
     "restarts of a daemon per hour before the master gives up (the master caps it at 120)"},
    {KW_START_DAEMONS, "START_DAEMONS", CV_KW_BOOL, G, MAS, "true", 0, 0, nullptr,
     "the master starts the daemons of the machine"},
    {KW_SCHEDD_RUNS_HERE, "SCHEDD_RUNS_HERE", CV_KW_BOOL, G | M, MAS, "true", 0, 0, nullptr,
     "the master starts a job queue daemon here"},
    {KW_STARTD_RUNS_HERE, "STARTD_RUNS_HERE", CV_KW_BOOL, G | M, MAS, "true", 0, 0, nullptr,
     "the master starts an execution daemon here"},
    {KW_CENTRAL_MANAGER_HEARTBEAT_INTERVAL, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", CV_KW_INT, G, MAS, "300", 0,
     I32MAX, nullptr,
     "period at which alternates check the central manager (below 1: the master warns and uses 300)"},
    {KW_CENTRAL_MANAGER_TIMEOUT, "CENTRAL_MANAGER_TIMEOUT", CV_KW_INT, G, MAS, "6", 0, I32MAX, nullptr,
     "missed heartbeats before an alternate takes over (below 1: the master warns and uses 6)"},
    {KW_KBDD_RUNS_HERE, "KBDD_RUNS_HERE", CV_KW_BOOL, G, MAS, "false", 0, 0, nullptr,
     "the master starts the keyboard idle daemon here"},
    {KW_NEGOTIATOR_COREDUMP_DIR, "NEGOTIATOR_COREDUMP_DIR", CV_KW_STRING, G, MAS, "", 0, 0, nullptr,
     "core-dump directory the master gives the negotiator with -C; empty: none"},
    {KW_SCHEDD_COREDUMP_DIR, "SCHEDD_COREDUMP_DIR", CV_KW_STRING, G, MAS, "", 0, 0, nullptr,
     "core-dump directory the master gives the job queue daemon with -C; empty: none"},
    {KW_STARTD_COREDUMP_DIR, "STARTD_COREDUMP_DIR", CV_KW_STRING, G, MAS, "", 0, 0, nullptr,
     "core-dump directory the master gives the execution daemon and the starter with -C; empty: none"},
    {KW_KBDD_COREDUMP_DIR, "KBDD_COREDUMP_DIR", CV_KW_STRING, G, MAS, "", 0, 0, nullptr,
     "core-dump directory the master gives the keyboard idle daemon with -C; empty: none"},
    {KW_PUBLISH_OBITUARIES, "PUBLISH_OBITUARIES", CV_KW_BOOL, G, MAS, "true", 0, 0, nullptr,
     "the master mails the administrators when a daemon dies"},
    {KW_OBITUARY_LOG_LENGTH, "OBITUARY_LOG_LENGTH", CV_KW_INT, G, MAS, "20", 0, 10000, nullptr,
     "lines of the dead daemon's log in an obituary"},
    {KW_MACHINE_AUTHENTICATE, "MACHINE_AUTHENTICATE", CV_KW_BOOL, G, MAS, "false", 0, 0, nullptr,
     "the master refuses to run on a machine that has no machine stanza"},
    {KW_SAVOPLEX_ENABLEMENT, "SAVOPLEX_ENABLEMENT", CV_KW_BOOL, G, MAS, "false", 0, 0, nullptr,
     "SavoPlex support (not installed here: the master refuses to start when it is true)"},
    {KW_SAVOPLEX_VIPSERVER_PORT, "SAVOPLEX_VIPSERVER_PORT", CV_KW_INT, G, SCH, "0", 0, 65535, nullptr,
     "port of the SavoPlex vipservers (cvvipserver) that give parallel SavoPlex steps their virtual IP "
     "addresses "
     "(0: none)"},
    {KW_SAVOPLEX_VIPSERVERS, "SAVOPLEX_VIPSERVERS", CV_KW_LIST, G, SCH, "", 0, 0, nullptr,
     "the vipserver of each network, \"network:host\" entries"},
    {KW_MASTER_COREDUMP_DIR, "MASTER_COREDUMP_DIR", CV_KW_STRING, G, MAS | CMD, "", 0, 0, nullptr,
     "core-dump directory cvctl start gives the master with -C (empty or /tmp: none)"},
    {KW_CV_RSH_COMMAND, "CV_RSH_COMMAND", CV_KW_STRING, G, CMD, "default", 0, 0, nullptr,
     "remote shell cvctl runs for other machines, an absolute path; \"default\": /usr/bin/rsh"},
    {KW_RESERVATIONS_WINDOW, "RESERVATIONS_WINDOW", CV_KW_STRING, G, CMD, "", 0, 0, nullptr,
     "archive of the reservations window (a Java program) that the front end's Reservations entries start; "
     "empty: not installed (the entries are insensitive)"},
    {KW_TASK_GUIDE, "TASK_GUIDE", CV_KW_STRING, G, CMD, "", 0, 0, nullptr,
     "program of the task guide that the front end's Config Tasks entry starts; empty: not installed (no "
     "entry)"},
    // ---- security
    {KW_SEC_ADMIN_GROUP, "SEC_ADMIN_GROUP", CV_KW_STRING, G, ALL, "", 0, 0, nullptr, "administrators' group"},
    {KW_SEC_SERVICES_GROUP, "SEC_SERVICES_GROUP", CV_KW_STRING, G, ALL, "", 0, 0, nullptr,
     "group of the daemons' identities"},
    {KW_DCE_SECURITY, "DCE_SECURITY", CV_KW_BOOL, G, CMD | SCH | MAS, "false", 0, 0, nullptr,
     "the cluster runs under DCE security (not available here: the commands that check it refuse)"},
    {KW_SECURITY_MECHANISM, "SECURITY_MECHANISM", CV_KW_STRING, G, CMD | SCH | MAS, "", 0, 0, nullptr,
     "the security mechanism, \"DCE\" or \"DORUM\" (either case); empty: none"},
    {KW_DCE_ADMIN_GROUP, "DCE_ADMIN_GROUP", CV_KW_STRING, G, CMD, "", 0, 0, nullptr,
     "the administrators' group under DCE security"},
    {KW_DCE_SERVICES_GROUP, "DCE_SERVICES_GROUP", CV_KW_STRING, G, CMD, "", 0, 0, nullptr,
     "the daemons' group under DCE security"},
    {KW_CLUSTER_KEY_DIR, "CLUSTER_KEY_DIR", CV_KW_STRING, G, CMD | SCH, "$(RELEASEDIR)/keys", 0, 0, nullptr,
     "directory of the multi-cluster keys: the private key cluster.key (0600), the certificate cluster.crt "
     "and the "
     "peers' certificates in authorized_keys/ (made by cvclusterauth -k)"},
    // ---- machine stanzas
    {KW_CENTRAL_MANAGER, "central_manager", CV_KW_STRING, M, ALL, "false", 0, 0, "false|true|alternate",
     "the machine is the central manager (true) or an alternate"},
    {KW_SCHEDD_HOST, "schedd_host", CV_KW_BOOL, M, ALL, "false", 0, 0, nullptr,
     "the machine's job queue daemon takes jobs from other machines"},
    {KW_SUBMIT_ONLY, "submit_only", CV_KW_BOOL, M, ALL, "false", 0, 0, nullptr,
     "the machine only submits jobs"},
    {KW_SCHEDD_FENCED, "schedd_fenced", CV_KW_BOOL, M, NEG, "false", 0, 0, nullptr,
     "the negotiator ignores the machine's job queue daemon"},
    {KW_MAX_JOBS_SCHEDULED, "max_jobs_scheduled", CV_KW_INT, M, NEG, "-1", -1, I32MAX, nullptr,
     "most running steps of the machine's job queue daemon (-1: no limit)"},
    {KW_MASTER_NODE_EXCLUSIVE, "master_node_exclusive", CV_KW_BOOL, M, NEG, "false", 0, 0, nullptr,
     "the machine serves only as master node of parallel steps"},
    {KW_RESERVATION_PERMITTED, "reservation_permitted", CV_KW_BOOL, M, NEG, "true", 0, 0, nullptr,
     "the machine may be reserved"},
    {KW_SPEED, "speed", CV_KW_DOUBLE, M, NEG | STD, "1.0", 0, 0, nullptr, "relative speed of the machine"},
    {KW_MACHINE_MODE, "machine_mode", CV_KW_STRING, M, STD | NEG, "general", 0, 0,
     "batch|interactive|general", "kinds of steps the machine runs"},
    {KW_POOL_LIST, "pool_list", CV_KW_LIST, M, STD | NEG, "", 0, 0, nullptr, "pool numbers of the machine"},
    {KW_FEATURE, "feature", CV_KW_LIST, M, STD | NEG, "", 0, 0, nullptr, "features of the machine"},
    {KW_RESOURCES, "resources", CV_KW_LIST, M | C, STD | NEG | SCH, "", 0, 0, nullptr,
     "consumable resources of the machine, name(amount); ConsumableCpus(ALL): all its processors; of a "
     "class: "
     "what each task of its steps asks for when it asks for nothing"},
    {KW_ADAPTER_STANZAS, "adapter_stanzas", CV_KW_LIST, M, STD | NEG, "", 0, 0, nullptr,
     "names of the machine's adapter stanzas"},
    {KW_ALIAS, "alias", CV_KW_LIST, M, ALL, "", 0, 0, nullptr, "other names of the machine"},
    {KW_CPU_AFFINITY, "cpu_affinity", CV_KW_STRING, M, STD, "NONE", 0, 0, "NONE|LOGICAL|PHYSICAL",
     "each step's starter is bound to processors of its own: one logical CPU (LOGICAL) or one processor "
     "package "
     "(PHYSICAL)"},
    {KW_PVM_ROOT, "pvm_root", CV_KW_STRING, M, MAS, "", 0, 0, nullptr,
     "not supported: a machine that names a PVM directory is refused by its master"},
    // Energy management of the execution daemon: saving windows that begin
    // at the times of a crontab and last a duration, and the hardware
    // control point through which the machine's power mode is changed.
    {KW_POWER_POLICY_ENABLE, "power_policy_enable", CV_KW_BOOL, M, STD, "false", 0, 0, nullptr,
     "the execution daemon saves power in the policy's windows"},
    {KW_POWER_POLICY, "power_policy", CV_KW_STRING, M, STD, "", 0, 0, nullptr,
     "start times of the saving windows, in crontab form: minute hour day-of-month month day-of-week (local "
     "time; lists, ranges and *)"},
    {KW_POWER_POLICY_DURATION, "power_policy_duration", CV_KW_INT, M, STD, "0", 0, I32MAX, nullptr,
     "length of each saving window in seconds"},
    {KW_HCP, "hcp", CV_KW_STRING, M, STD, "", 0, 0, nullptr, "host of the machine's hardware control point"},
    {KW_HCP_USERNAME, "hcp_username", CV_KW_STRING, M, STD, "", 0, 0, nullptr,
     "user at the hardware control point"},
    {KW_HCP_PASSWORD, "hcp_password", CV_KW_STRING, M, STD, "", 0, 0, nullptr,
     "that user's password (never logged; keep the administration file readable by root and CORV_USER only)"},
    {KW_HCP_PROTOCOL, "hcp_protocol", CV_KW_STRING, M, STD, "", 0, 0, nullptr,
     "scheme of the control point's URL (http, https)"},
    {KW_HCP_PORT, "hcp_port", CV_KW_INT, M, STD, "-1", -1, 65535, nullptr,
     "port of the hardware control point (-1: not set)"},
    {KW_CECNAME, "cecname", CV_KW_STRING, M, STD, "", 0, 0, nullptr,
     "name under which the hardware control point knows the machine"},
    // ---- class, user, group and class-user stanzas
    {KW_PRIORITY, "priority", CV_KW_INT, C | U | GR, NEG | CMD, "0", I32MIN, I32MAX, nullptr,
     "priority of the class, user or group (an input of SYSPRIO)"},
    {KW_MAXJOBS, "maxjobs", CV_KW_INT, C | U | GR | CU, NEG | CMD, "-1", -1, I32MAX, nullptr,
     "most running steps (-1: no limit)"},
    {KW_MAXQUEUED, "maxqueued", CV_KW_INT, U | GR | CU, NEG | CMD, "-1", -1, I32MAX, nullptr,
     "most steps in the queues (-1: no limit)"},
    {KW_MAXIDLE, "maxidle", CV_KW_INT, U | GR | CU, NEG | CMD, "-1", -1, I32MAX, nullptr,
     "most idle steps in the queues (-1: no limit)"},
    {KW_MAX_TOTAL_TASKS, "max_total_tasks", CV_KW_INT, C | U | GR | CU, NEG | CMD, "-1", -1, I32MAX, nullptr,
     "most running tasks (-1: no limit)"},
    {KW_MAX_USER_RESERVATIONS, "max_reservations", CV_KW_INT, U | GR, NEG | CMD, "0", -1, I32MAX, nullptr,
     "most advance reservations owned (-1: no limit)"},
    {KW_MAX_RESERVATION_DURATION, "max_reservation_duration", CV_KW_INT, U | GR, NEG | CMD, "-1", -1, I32MAX,
     nullptr, "longest reservation, in minutes (-1: no limit)"},
    {KW_MAX_RESERVATION_EXPIRATION, "max_reservation_expiration", CV_KW_INT64, U | GR, NEG | CMD, "-1", -1,
     NOMAX, nullptr, "latest end of a reservation from now (-1: no limit)"},
    {KW_FAIR_SHARES, "fair_shares", CV_KW_INT, U | GR, NEG | CMD, "0", 0, I32MAX, nullptr, "fair shares"},
    {KW_CLASS_MAX_TOP_DOGS, "max_top_dogs", CV_KW_INT, C, NEG, "1", 0, I32MAX, nullptr,
     "most steps of the class with a future reservation at once"},
    {KW_MASTER_NODE_REQUIREMENT, "master_node_requirement", CV_KW_BOOL, C, NEG | CMD, "false", 0, 0, nullptr,
     "parallel steps of the class need a master node"},
    {KW_FASTPATH, "fastpath", CV_KW_BOOL, C, NEG | SCH, "false", 0, 0, nullptr,
     "steps of the class take the fast path"},
    {KW_NICE, "nice", CV_KW_INT, C, STR | CMD, "0", -20, 19, nullptr, "nice increment of the tasks"},
    {KW_WALL_CLOCK_LIMIT, "wall_clock_limit", CV_KW_LIMIT, C, NEG | SCH | STD | CMD, "-1", -1, NOMAX, nullptr,
     "wall-clock limit of steps, hard[, soft] (-1: none)"},
    {KW_CKPT_TIME_LIMIT, "ckpt_time_limit", CV_KW_LIMIT, C, STD | CMD, "-1", -1, NOMAX, nullptr,
     "checkpoint time limit, hard[, soft] (-1: none)"},
    {KW_CKPT_DIR, "ckpt_dir", CV_KW_STRING, C, SCH | STR | CMD, "", 0, 0, nullptr,
     "checkpoint directory of the class"},
    {KW_MAX_RESOURCES, "max_resources", CV_KW_LIST, C, NEG | CMD, "", 0, 0, nullptr,
     "most of each consumable resource per step, name(amount)"},
    {KW_MAX_NODE_RESOURCES, "max_node_resources", CV_KW_LIST, C, NEG | CMD, "", 0, 0, nullptr,
     "most of each consumable resource per node, name(amount)"},
    {KW_NODE_RESOURCES, "node_resources", CV_KW_LIST, C, SCH | NEG | CMD, "", 0, 0, nullptr,
     "what each node of the class's steps asks for when it asks for nothing, name(amount)"},
    {KW_INCLUDE_USERS, "include_users", CV_KW_LIST, C | GR | CL, SCH | CMD, "", 0, 0, nullptr,
     "only these users (of a group: its members; \"Unix_Group\" admits the members of the Unix group of the "
     "stanza's name; of a cluster: whose jobs it takes in from other clusters)"},
    {KW_EXCLUDE_USERS, "exclude_users", CV_KW_LIST, C | GR | CL, SCH | CMD, "", 0, 0, nullptr,
     "never these users"},
    {KW_STANZA_ADMIN, "admin", CV_KW_LIST, C | GR, CMD, "", 0, 0, nullptr,
     "administrators of the class or group (user names)"},
    {KW_INCLUDE_GROUPS, "include_groups", CV_KW_LIST, C | CL, SCH | CMD, "", 0, 0, nullptr,
     "only these groups"},
    {KW_EXCLUDE_GROUPS, "exclude_groups", CV_KW_LIST, C | CL, SCH | CMD, "", 0, 0, nullptr,
     "never these groups"},
    {KW_ALLOW_SCALE_ACROSS, "allow_scale_across", CV_KW_BOOL, C, NEG | SCH | CMD, "false", 0, 0, nullptr,
     "steps of the class may be split over several clusters"},
    {KW_CLASS_COMMENT, "class_comment", CV_KW_STRING, C, CMD, "", 0, 0, nullptr,
     "description of the class that cvclass shows"},
    {KW_CLASS_VQ_BASE_PARTITIONS, "velquon_base_partitions", CV_KW_LIST, C, NEG | CMD, "all", 0, 0, nullptr,
     "base partitions of the Vel Quon machine the class's steps may run on (all: every one)"},
    {KW_JOB_CPU_LIMIT, "job_cpu_limit", CV_KW_LIMIT, C, CMD, "-1", -1, NOMAX, nullptr,
     "CPU seconds of all the processes of a step, hard[, soft] (-1: none)"},
    {KW_CPU_LIMIT, "cpu_limit", CV_KW_LIMIT, C, CMD, "-1", -1, NOMAX, nullptr,
     "CPU seconds of each process of a step, hard[, soft] (-1: none)"},
    // ---- adapter stanzas
    {KW_ADAPTER_NAME, "adapter_name", CV_KW_STRING, A, STD | NEG, "", 0, 0, nullptr, "device name"},
    {KW_ADAPTER_TYPE, "adapter_type", CV_KW_STRING, A, STD | NEG, "", 0, 0, nullptr, "kind of adapter"},
    {KW_NETWORK_TYPE, "network_type", CV_KW_STRING, A, STD | NEG | CMD, "", 0, 0, nullptr,
     "network the adapter belongs to"},
    {KW_INTERFACE_ADDRESS, "interface_address", CV_KW_STRING, A, STD | NEG, "", 0, 0, nullptr, "IP address"},
    {KW_INTERFACE_NAME, "interface_name", CV_KW_STRING, A, STD | NEG, "", 0, 0, nullptr,
     "host name of the address"},
    {KW_INTERFACE_NETMASK, "interface_netmask", CV_KW_STRING, A, STD | NEG | SCH, "", 0, 0, nullptr,
     "netmask of the address (an adapter with one serves SavoPlex steps' virtual addresses)"},
    {KW_SWITCH_NODE_NUMBER, "switch_node_number", CV_KW_INT, A, STD | NEG, "-1", -1, I32MAX, nullptr,
     "node number on the switch"},
    {KW_NETWORK_ID, "network_id", CV_KW_INT64, A, STD, "0", 0, NOMAX, nullptr,
     "network id of a switch adapter (the switch tables of steps name it)"},
    {KW_ADAPTER_ID, "adapter_id", CV_KW_INT, A, STD, "0", 0, I32MAX, nullptr,
     "adapter id of a switch adapter on its network"},
    {KW_ADAPTER_WINDOWS, "adapter_windows", CV_KW_INT, A, STD, "0", 0, 65536, nullptr,
     "windows of a switch adapter (0: not a switch adapter)"},
    // ---- cluster stanzas
    {KW_LOCAL, "local", CV_KW_BOOL, CL, ALL, "false", 0, 0, nullptr,
     "this stanza describes the local cluster"},
    {KW_INBOUND_HOSTS, "inbound_hosts", CV_KW_LIST, CL, SCH, "", 0, 0, nullptr,
     "the cluster's job queue daemons that take jobs from other clusters; host(name): only from cluster "
     "name"},
    {KW_OUTBOUND_HOSTS, "outbound_hosts", CV_KW_LIST, CL, SCH, "", 0, 0, nullptr,
     "the cluster's job queue daemons that send jobs to other clusters; host(name): only to cluster name"},
    {KW_INBOUND_SCHEDD_PORT, "inbound_schedd_port", CV_KW_INT, CL, SCH, "9605", 1, 65535, nullptr,
     "job queue daemon port of the cluster's inbound hosts"},
    {KW_MAIN_SCALE_ACROSS_CLUSTER, "main_scale_across_cluster", CV_KW_BOOL, CL, NEG, "false", 0, 0, nullptr,
     "the cluster is the scale-across main cluster"},
    {KW_ALLOW_SCALE_ACROSS_JOBS, "allow_scale_across_jobs", CV_KW_BOOL, CL, NEG | SCH, "false", 0, 0, nullptr,
     "the cluster takes part in scale-across scheduling"},
    {KW_JOB_REJECT_LIMIT, "JOB_REJECT_LIMIT", CV_KW_INT, G, SCH, "-1", -1, I32MAX, nullptr,
     "rejections of a step after which JOB_REJECT_ACTION is taken (-1: no limit)"},
    {KW_JOB_REJECT_ACTION, "JOB_REJECT_ACTION", CV_KW_INT, G, SCH, "1", 0, 1, nullptr,
     "at the reject limit: 0 cancels the step, 1 puts it on hold"},
    {KW_JOB_REJECT_HOLD_KIND, "JOB_REJECT_HOLD_KIND", CV_KW_INT, G, SCH, "0", 0, 1, nullptr,
     "hold of a step at the reject limit: 0 a user hold, 1 a system hold"},
    {KW_SCALE_ACROSS_CLUSTER_TIMEOUT, "SCALE_ACROSS_CLUSTER_TIMEOUT", CV_KW_INT, G, SCH, "300", 1, I32MAX,
     nullptr, "time a scale-across step waits for every cluster's machines before it is vacated"},
    {KW_API_HEARTBEAT_UNIT, "API_HEARTBEAT_UNIT", CV_KW_INT, G, SCH, "60000", 10, 60000, nullptr,
     "milliseconds of the interactive-job heartbeat's first interval; the later ones are 2, 5 and 10 of it "
     "(tests)"},
    {KW_CLUSTER_CENTRAL_MANAGERS, "central_managers", CV_KW_LIST, CL, ALL, "", 0, 0, nullptr,
     "host names of the cluster's central manager and its alternates, primary first (the local cluster: "
     "its central_manager machines when not given)"},
    {KW_CLUSTER_CM_PORT, "central_manager_port", CV_KW_INT, CL, ALL, "0", 0, 65535, nullptr,
     "negotiator port of the cluster's central managers (0: NEGOTIATOR_STREAM_PORT)"},
    {KW_SECURE_SCHEDD_PORT, "secure_schedd_port", CV_KW_INT, CL, SCH, "0", 0, 65535, nullptr,
     "port of the SSL listener of the cluster's gateway job queue daemons (0: none)"},
    {KW_MULTICLUSTER_SECURITY, "multicluster_security", CV_KW_STRING, CL, SCH, "", 0, 0, nullptr,
     "security between the clusters' gateways: SSL, or empty for none"},
    {KW_SSL_CIPHER_LIST, "ssl_cipher_list", CV_KW_STRING, CL, SCH, "", 0, 0, nullptr,
     "ciphers the gateways' SSL connections may use (empty: the SSL library's default)"},
    {KW_SECURE_CM_PORT, "secure_central_manager_port", CV_KW_INT, CL, NEG, "0", 0, 65535, nullptr,
     "port of the secure listener of the cluster's negotiator, for the other clusters' central managers (0: "
     "none)"},
    {KW_INCLUDE_CLASSES, "include_classes", CV_KW_LIST, CL, SCH, "", 0, 0, nullptr,
     "only jobs of these classes are taken in from other clusters"},
    {KW_EXCLUDE_CLASSES, "exclude_classes", CV_KW_LIST, CL, SCH, "", 0, 0, nullptr,
     "jobs of these classes are never taken in from other clusters"},
    {KW_DEFAULT_CLASS, "default_class", CV_KW_LIST, U, CMD, "", 0, 0, nullptr,
     "classes the job builder offers the user first (the first one is its default)"},
    {KW_DEFAULT_GROUP, "default_group", CV_KW_STRING, U, CMD, "", 0, 0, nullptr,
     "group the job builder lists for the user even when no group stanza names it"},
};

// Catches a forgotten or surplus row at compile time. It compares counts only: two swapped rows
// pass here and are found by index() at run time.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == KW_COUNT, "one keyword row per CvKeyword");

// Brings a word to the form used as key in index(), so that table words and looked-up names meet
// whatever their letter case. Null gives an empty string, which matches no keyword.
std::string lower(const char *s) {
    // A std::string must not be built from a null pointer, hence the test.
    std::string r(s ? s : "");
    // The cast matters for bytes above 127: where char is signed they would reach tolower as
    // negative numbers, for which its behaviour is undefined.
    for (char &c : r) c = char(tolower((unsigned char)c));
    return r;
}

// Word -> rows with that word, built once (by every program that reads
// a configuration: a name already in lower case is not copied).
const std::unordered_multimap<std::string_view, int> &index() {
    // The initializer of a local static runs once, even when several threads make the first call
    // together; the others wait until the map is complete. Afterwards the map is only read, so
    // lookups need no lock. Map and strings are left on the heap for the life of the process,
    // which keeps lookups valid even in destructors that run at exit.
    static std::unordered_multimap<std::string_view, int> *idx = [] {
        // A multimap because one word can have several rows. KW_COUNT buckets are enough for all
        // rows at the default load factor, so filling the map does not rehash it.
        auto *m = new std::unordered_multimap<std::string_view, int>(KW_COUNT);
        // The map's keys are views and own no text. The lowered copies they point to need an owner
        // that lives as long as the map, which is why this vector is allocated apart and not
        // deleted.
        auto *lowered = new std::vector<std::string>;
        // At most one string is added per row, so this capacity is not exceeded. If the vector
        // grew, its strings would move, and a short string may keep its characters inside the
        // object itself, so that an earlier view would point to freed memory.
        lowered->reserve(KW_COUNT);  // the views into it stay valid
        for (int i = 0; i < KW_COUNT; ++i) {
            // cv_keyword and cv_keyword_table rely on kTable[i] being the row of id i. With a
            // misplaced row a caller would get the type, default and bounds of a different
            // keyword, without any sign of it. Testing it here covers every way into the table, as
            // each public lookup calls index() first.
            if (kTable[i].id != i) cvexcept("keyword table row %d (%s) is out of order", i, kTable[i].name);
            std::string_view word(kTable[i].name);
            // A word without capitals, such as central_manager, is used as it stands: the view
            // points at the string literal, which lives as long as the program. A word such as
            // SPOOL is copied in lower case first. Capitals are tested as A to Z, which is enough
            // for the words of the table.
            if (std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
                lowered->push_back(lower(kTable[i].name));
                word = lowered->back();
            }
            // The value is the row number and not a pointer. A word that occurs twice gets two
            // entries: max_reservations leads both to KW_MAX_RESERVATIONS with global scope and to
            // KW_MAX_USER_RESERVATIONS with user and group scope.
            m->emplace(word, i);
        }
        return m;
    }();
    return *idx;
}

// Reads a whole decimal number with optional blanks and tabs around it. Nothing else may follow:
// "12 " gives 12, while "12k", "0x10" and "5 6" are refused. out is written only on success, so a
// caller may pass a variable without a value as long as it tests the answer first.
bool parse_int64(const char *text, int64_t &out) {
    while (*text == ' ' || *text == '\t') ++text;
    // Text that is empty or holds only blanks is not taken as 0; the caller reports it as a bad
    // number.
    if (!*text) return false;
    // strtoll sets errno on an error but does not reset it on success. Without this line, an error
    // left over from some earlier call would make a good number fail.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // errno is set when the number does not fit: strtoll then answers the nearest limit, which
    // would otherwise pass for a real value. end == text means that there were no digits at all,
    // as in "abc".
    if (errno != 0 || end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Anything left after the trailing blanks means that the text is more than one number, for
    // example the k of "64k". Refusing it prevents a unit from being dropped silently.
    if (*end) return false;
    out = v;
    return true;
}

// Accepts the listed words in either letter case and stores 1 or 0. It compares the whole text and
// skips no blanks, so the caller has to strip it first. Empty text and other numbers, such as "2",
// match nothing and are refused, with out left as it was. out is an int64_t because parse passes
// the value's field i.
bool parse_bool(const char *text, int64_t &out) {
    static const char *const yes[] = {"true", "t", "yes", "y", "on", "1"};
    static const char *const no[] = {"false", "f", "no", "n", "off", "0"};
    // The return in this loop uses the comma operator: it first stores the value in out and then
    // answers true. The loop below does the same with 0.
    for (const char *w : yes)
        if (strcasecmp(text, w) == 0) return out = 1, true;
    // Reached only when no word for true has matched. The two lists have no word in common, so
    // their order does not affect the result.
    for (const char *w : no)
        if (strcasecmp(text, w) == 0) return out = 0, true;
    return false;
}

// Cuts text into words at blanks, tabs and commas. A run of separators counts as one, so "a, b,,c"
// gives a, b and c and no empty member. Brackets and quotes have no special meaning:
// "ConsumableCpus(4)" stays one word, while "ConsumableCpus (4)" becomes two. Earlier contents of
// out are dropped, and text must not be null.
void split_list(const char *text, std::vector<string> &out) {
    out.clear();
    const char *p = text;
    // Each turn skips the separators and then takes one word, so p moves forward every time and
    // the loop ends at the terminating NUL.
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        // After trailing separators, as in "a, ", the last turn finds no word and p is still at
        // start. The test keeps that turn from adding an empty member.
        if (p > start) out.push_back(string(start, size_t(p - start)));
    }
}

}  // namespace

// Turns the object type of a stanza into the scope bit that cv_find_keyword expects, so a reader
// of the administration file can look up a keyword for the stanza it is in. Pool and feature lists
// have a name in cv_stanza_type_name but no scope here.
int cv_scope_of_stanza_type(int type) {
    switch (type) {
        case CV_MACHINE:
            return CV_SC_MACHINE;
        case CV_CLASS_STANZA:
            return CV_SC_CLASS;
        case CV_USER_STANZA:
            return CV_SC_USER;
        case CV_GROUP_STANZA:
            return CV_SC_GROUP;
        case CV_ADAPTER_STANZA:
            return CV_SC_ADAPTER;
        case CV_CLUSTER_STANZA:
            return CV_SC_CLUSTER;
        case CV_CLASS_USER_STANZA:
            return CV_SC_CLASS_USER;
        default:
            // No scope bit is set in 0, so cv_find_keyword called with it finds no keyword. An
            // unsuitable type thus needs no test between the two calls.
            return 0;
    }
}

// The words serve two ends: cv_stanza_type_by_name compares input with them, so changing one of
// the six it uses changes what it recognizes. The answer is a string literal, not to be freed, and
// is not null for any type, so it can be printed or compared without a test.
const char *cv_stanza_type_name(int type) {
    switch (type) {
        case CV_ADAPTER_STANZA:
            return "adapter";
        case CV_CLASS_STANZA:
            return "class";
        case CV_FEATURE_LIST:
            return "feature";
        case CV_GROUP_STANZA:
            return "group";
        case CV_MACHINE:
            return "machine";
        case CV_POOL_LIST:
            return "pool";
        case CV_USER_STANZA:
            return "user";
        case CV_CLUSTER_STANZA:
            return "cluster";
        case CV_CLASS_USER_STANZA:
            return "class-user";
        default:
            return "unknown";
    }
}

// The reverse of cv_stanza_type_name for the types listed below. It asks that function for each
// word, so the spelling is kept in one place. Letter case is ignored: "Machine" gives CV_MACHINE.
int cv_stanza_type_by_name(const char *word) {
    // Deliberately shorter than the list of names above: "class-user", "feature" and "pool" are
    // names of types too, but as input to this function they give -1. A new stanza type that can
    // be named by its word must be added here as well as to both switches.
    static const int kinds[] = {CV_MACHINE,      CV_CLASS_STANZA,   CV_USER_STANZA,
                                CV_GROUP_STANZA, CV_ADAPTER_STANZA, CV_CLUSTER_STANZA};
    for (int k : kinds)
        if (word && strcasecmp(word, cv_stanza_type_name(k)) == 0) return k;
    // Reached for a null word as well, since the loop tests word before each comparison.
    return -1;
}

// Direct access by position, without a search. The row belongs to the static table: the pointer
// stays valid for the whole run and must not be freed.
const CvKeywordInfo *cv_keyword(CvKeyword id) {
    // KW_COUNT is the number of rows and no keyword, so it is refused like any other id outside
    // the table. Callers that compute an id have to expect null.
    if (id < 0 || id >= KW_COUNT) return nullptr;
    index();  // checks the order once
    return &kTable[id];
}

// Finds the row of a word that is valid in a given scope. "Max_Top_Dogs" with CV_SC_CLASS gives
// KW_CLASS_MAX_TOP_DOGS, with CV_SC_GLOBAL KW_MAX_TOP_DOGS, and with CV_SC_USER null, although the
// word exists. A caller therefore cannot tell an unknown word from one that is misplaced by this
// answer alone.
const CvKeywordInfo *cv_find_keyword(const char *name, int scope) {
    if (!name) return nullptr;
    // Kept in a named variable because the view passed to equal_range refers to its characters and
    // does not copy them.
    const std::string word = lower(name);
    auto range = index().equal_range(std::string_view(word));
    // One common bit is enough, so a row with several scopes is found through each of them:
    // max_total_tasks answers for class, user, group and class-user stanzas. If a caller passes
    // several bits and more than one row fits, the first in the map wins, and the map does not
    // promise table order. For a word with several rows, pass a single scope.
    for (auto it = range.first; it != range.second; ++it)
        if (kTable[it->second].scope & scope) return &kTable[it->second];
    return nullptr;
}

// Gives the whole table to callers that walk through all keywords. The entry at position i is the
// row of id i, and count, if given, receives the number of rows; null is allowed for a caller that
// does not need it.
const CvKeywordInfo *cv_keyword_table(int *count) {
    // The map is not needed here. The call is made for the order check, which has to run before
    // the rows are handed out, even if this is the first function used.
    index();
    if (count) *count = KW_COUNT;
    return kTable;
}

// ------------------------------------------------------------- CvKwValue

CvKwValue::CvKwValue(const CvKwValue &o)
    : i(o.i), soft(o.soft), d(o.d), s(o.s), expr(copy_expr(o.expr)), list(o.list) {}

// Each CvKwValue owns its expression, so assignment makes a deep copy, as the copy constructor
// does. Afterwards the two values can be changed or destroyed independently of each other.
CvKwValue &CvKwValue::operator=(const CvKwValue &o) {
    // Assigning a value to itself leaves it as it is and saves copying and releasing the
    // expression.
    if (this == &o) return *this;
    // The copy is made before the old expression is released. If making it failed with an
    // exception, this value would still hold its old expression; in the other order expr would
    // point to freed memory, and the destructor would free it again.
    EXPR *e = copy_expr(o.expr);
    // Either side may be without an expression: copy_expr answers null for null, and free_expr
    // accepts null.
    free_expr(expr);
    expr = e;
    i = o.i;
    soft = o.soft;
    d = o.d;
    s = o.s;
    list = o.list;
    return *this;
}

// Only expr needs releasing by hand, as it is a plain pointer. Because it is released here, no two
// values may ever share one EXPR.
CvKwValue::~CvKwValue() { free_expr(expr); }

// Puts the value back to the empty state and releases its expression. parse uses it both at the
// start, so that no field of an earlier keyword survives, and on failure, so that no half-filled
// value is left.
void CvKwValue::clear() {
    i = soft = 0;
    d = 0.0;
    s.clear();
    free_expr(expr);
    // Must follow free_expr. Otherwise the next clear, an assignment or the destructor would
    // release the same expression a second time.
    expr = nullptr;
    list.clear();
}

// Converts the text of one keyword by the type in its row and answers 1, or 0 with a reason in
// why, if given, and the value empty. Integers and booleans go to i, a limit to i and soft, a
// number to d, a list to list and an expression to expr; s receives the text for every type. Empty
// text is accepted for lists, expressions and strings without a choice of words, and refused for
// the other types.
int CvKwValue::parse(const CvKeywordInfo &kw, const char *text, string *why) {
    // Runs before text is read. The caller must therefore not pass text that points into this
    // value's own s or list, for instance to parse a value again from its stored text; it has to
    // copy it first.
    clear();
    // Null counts as empty text. The stripping below works on this copy, so the caller's text is
    // not changed.
    string t(text ? text : "");
    t.strip();
    // The common way out for each refusal. clear() is needed because some cases have stored fields
    // by then: a faulty expression, for one, has already set s. Answering 0 from here lets each
    // check be a single return statement.
    auto bad = [&](const char *reason) {
        if (why) *why = reason;
        clear();
        return 0;
    };
    switch (kw.type) {
        case CV_KW_INT:
        case CV_KW_INT64: {
            int64_t v;
            // v has no value until parse_int64 succeeds, so nothing may read it before this test.
            if (!parse_int64(t.chars(), v)) return bad("not an integer");
            int64_t lo = kw.min, hi = kw.max;
            // Both bounds 0 mean that the row sets none. A range of exactly 0 to 0 can therefore
            // not be expressed in the table; a range with 0 at one end, such as 0 to 65535, works
            // as usual.
            if (lo == 0 && hi == 0) {  // a row without bounds
                lo = NOMIN;
                hi = NOMAX;
            }
            // Lets a reader of a CV_KW_INT keyword narrow i to an int without loss, whatever
            // bounds its row has. "3000000000" is refused for such a keyword but fits a
            // CV_KW_INT64 one, for example MAX_SCHEDD_LOG.
            if (kw.type == CV_KW_INT) {
                if (lo < INT_MIN) lo = INT_MIN;
                if (hi > INT_MAX) hi = INT_MAX;
            }
            // Both bounds belong to the range. For SCHEDD_STREAM_PORT, with 1 and 65535, "1" and
            // "65535" are accepted, "0" and "65536" are refused. A value outside is not moved to
            // the nearest bound: the whole value fails.
            if (v < lo || v > hi) return bad("out of range");
            i = v;
            break;
        }
        case CV_KW_DOUBLE: {
            // Needed as a test of its own: for empty text strtod answers 0 and leaves end at the
            // terminating NUL, so the check below would take it for a valid 0.
            if (t.empty()) return bad("not a number");
            // As in parse_int64, errno has to be reset because strtod sets it only when something
            // goes wrong.
            errno = 0;
            char *end = nullptr;
            double v = strtod(t.chars(), &end);
            // Refuses three things: a number outside the range of double, such as "1e999"; text
            // after the number, such as "0.5x"; and NaN, the one value that is not equal to
            // itself, which strtod reads from the word "nan". The row's bounds are not applied to
            // this type.
            if (errno != 0 || *end != '\0' || v != v) return bad("not a number");
            d = v;
            break;
        }
        case CV_KW_BOOL:
            // The result goes straight into i, as 1 or 0. On failure parse_bool has not touched
            // it, and bad clears the value anyway.
            if (!parse_bool(t.chars(), i)) return bad("not true or false");
            break;
        case CV_KW_STRING:
            // Without a list of words any text is accepted, and i stays 0. With one, the text must
            // be one of the words and i becomes its position. For PREEMPTION_SUPPORT, "no_adapter"
            // passes NONE at 0 and FULL at 1, matches at 2, and gives i = 2 and s = "NO_ADAPTER".
            // The order of words in a row is therefore part of its meaning: reordering them
            // changes the numbers that readers get.
            if (kw.choices) {
                // Counts the words passed so far. Within this block the name hides the function
                // index().
                int index = 0;
                const char *p = kw.choices;
                bool found = false;
                while (*p) {
                    const char *bar = strchr(p, '|');
                    // The last word has no bar after it, so its length runs to the end of the
                    // list.
                    size_t n = bar ? size_t(bar - p) : strlen(p);
                    // The lengths are compared first because strncasecmp looks at n characters
                    // only. For VM_IMAGE_ALGORITHM the first word, free_paging_space, has 17
                    // characters and is also the beginning of the second; without the length test,
                    // the longer word would be taken for the shorter one.
                    if (size_t(t.length()) == n && strncasecmp(t.chars(), p, n) == 0) {
                        t = string(p, n);  // as spelled in the table
                        found = true;
                        break;
                    }
                    ++index;
                    // Ends the search after the last word; bar is null then, and p must not be
                    // computed from it.
                    if (!bar) break;
                    p = bar + 1;
                }
                if (!found) return bad("not one of the accepted words");
                i = index;
            }
            break;
        // Empty text is valid and leaves expr null, meaning that no expression is configured. The
        // evaluate functions call a null expression undecidable, so a reader has to provide its
        // own rule for that case, as the rows of MACHPRIO and SYSPRIO describe.
        case CV_KW_EXPR:
            // The text stays beside the parsed form: daemons pass it on.
            if (!t.empty()) {
                s = t;
                // scan takes a complete statement, so the keyword's name is put in front: START
                // with "LoadAvg < 2" becomes "START = LoadAvg < 2". The name comes from the table,
                // so expr_name later shows the table's spelling and not the one in the
                // configuration file.
                string stmt(kw.name);
                stmt += " = ";
                stmt += t;
                // The new EXPR belongs to this value from here on and is released by clear, by an
                // assignment or by the destructor.
                expr = scan(stmt.chars());
                // The reason given here is general; scan logs the precise one under D_EXPR.
                if (!expr) return bad("not a valid expression");
            }
            break;
        // Cannot fail: text without any word gives an empty list. The members are not checked, so
        // the form name(amount) that some keywords use has to be examined by whoever reads the
        // list.
        case CV_KW_LIST:
            split_list(t.chars(), list);
            break;
        // One or two whole numbers, the hard limit and then the soft one: "3600, 3000" gives i =
        // 3600 and soft = 3000. Blanks separate as well as commas, so "3600 3000" means the same.
        // A time such as "1:00:00" is refused, because parse_int64 stops at the colon.
        case CV_KW_LIMIT: {
            std::vector<string> parts;
            split_list(t.chars(), parts);
            // Also covers empty text, which yields no parts. It has to come before parts[0] is
            // read.
            if (parts.empty() || parts.size() > 2) return bad("not hard[, soft]");
            int64_t h, sf;
            if (!parse_int64(parts[0].chars(), h)) return bad("not an integer limit");
            // A limit given as one number applies to both: "3600" gives hard and soft 3600, and
            // "-1" gives no limit for either.
            sf = h;
            if (parts.size() == 2 && !parse_int64(parts[1].chars(), sf)) return bad("not an integer limit");
            // -1 stands for no limit, so it is the lowest value allowed. The test is fixed here;
            // the bounds in the row are not consulted for this type.
            if (h < -1 || sf < -1) return bad("out of range");
            // A hard limit of -1 is no limit and must not be compared as a number, or "-1, 600"
            // would be refused although a soft limit alone makes sense. With a real hard limit,
            // "3000, 3600" fails, while "3600, 3600" and "3600, -1" pass.
            if (h >= 0 && sf > h) return bad("soft limit above the hard limit");
            // Both fields are set together, after the last check.
            i = h;
            soft = sf;
            break;
        }
    }
    // Every type keeps its text, so a value can be shown or passed on as it was given. For a
    // string with a choice of words t has been replaced by the table's spelling, so readers can
    // compare s with that word exactly.
    s = t;
    return 1;
}
