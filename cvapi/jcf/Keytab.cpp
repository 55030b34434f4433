#include "cvapi/jcf/Keytab.h"

#include <strings.h>

// In name order, one row per code (the table is indexed by code too).
const JcfKeyword keytab[RAVLIN_KEYTAB_SIZE] = {
    {"account_no", "A", K_ACCOUNT_NO, JCF_TEXT, nullptr},
    {"arguments", nullptr, K_ARGUMENTS, JCF_TEXT, nullptr},
    {"as_limit", nullptr, K_AS_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"blocking", nullptr, K_BLOCKING, JCF_TEXT, nullptr},
    {"bulkxfer", nullptr, K_BULKXFER, JCF_CHOICE, "yes no"},
    {"checkpoint", nullptr, K_CHECKPOINT, JCF_CHOICE, "no yes interval"},
    {"ckpt_dir", nullptr, K_CKPT_DIR, JCF_TEXT, nullptr},
    {"ckpt_execute_dir", nullptr, K_CKPT_EXECUTE_DIR, JCF_TEXT, nullptr},
    {"ckpt_file", nullptr, K_CKPT_FILE, JCF_TEXT, nullptr},
    {"ckpt_time_limit", nullptr, K_CKPT_TIME_LIMIT, JCF_TIME_LIMIT, nullptr},
    {"class", "q", K_CLASS, JCF_TEXT, nullptr},
    {"cluster_input_file", nullptr, K_CLUSTER_INPUT_FILE, JCF_TEXT, nullptr},
    {"cluster_list", nullptr, K_CLUSTER_LIST, JCF_LIST, nullptr},
    {"cluster_output_file", nullptr, K_CLUSTER_OUTPUT_FILE, JCF_TEXT, nullptr},
    {"comment", nullptr, K_COMMENT, JCF_TEXT, nullptr},
    {"core_limit", "lc", K_CORE_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"coschedule", nullptr, K_COSCHEDULE, JCF_CHOICE, "no yes"},
    {"cpu_limit", "lt", K_CPU_LIMIT, JCF_TIME_LIMIT, nullptr},
    {"data_limit", "ld", K_DATA_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"dependency", nullptr, K_DEPENDENCY, JCF_TEXT, nullptr},
    {"env_copy", nullptr, K_ENV_COPY, JCF_CHOICE, "master all"},
    {"environment", "x", K_ENVIRONMENT, JCF_TEXT, nullptr},
    {"error", "e", K_ERROR, JCF_TEXT, nullptr},
    {"executable", nullptr, K_EXECUTABLE, JCF_TEXT, nullptr},
    {"file_limit", "lf", K_FILE_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"group", nullptr, K_GROUP, JCF_TEXT, nullptr},
    {"hold", nullptr, K_HOLD, JCF_CHOICE, "user system usersys"},
    {"image_size", nullptr, K_IMAGE_SIZE, JCF_INT, "0 2147483647"},
    {"initialdir", nullptr, K_INITIALDIR, JCF_TEXT, nullptr},
    {"input", "i", K_INPUT, JCF_TEXT, nullptr},
    {"job_cpu_limit", nullptr, K_JOB_CPU_LIMIT, JCF_TIME_LIMIT, nullptr},
    {"job_name", "r", K_JOB_NAME, JCF_TEXT, nullptr},
    {"job_type", nullptr, K_JOB_TYPE, JCF_CHOICE, "serial parallel velquon mpich"},
    {"large_page", nullptr, K_LARGE_PAGE, JCF_CHOICE, "n no y yes m mandatory"},
    {"locks_limit", nullptr, K_LOCKS_LIMIT, JCF_COUNT_LIMIT, nullptr},
    {"max_processors", nullptr, K_MAX_PROCESSORS, JCF_BUILDER, nullptr},
    {"mcm_affinity_options", nullptr, K_MCM_AFFINITY_OPTIONS, JCF_ACCEPTED, nullptr},
    {"memlock_limit", nullptr, K_MEMLOCK_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"min_processors", nullptr, K_MIN_PROCESSORS, JCF_BUILDER, nullptr},
    {"network.kemu", nullptr, K_NETWORK_KEMU, JCF_ACCEPTED, nullptr},
    {"network.mpi", nullptr, K_NETWORK_MPI, JCF_ACCEPTED, nullptr},
    {"network.mpi_kemu", nullptr, K_NETWORK_MPI_KEMU, JCF_ACCEPTED, nullptr},
    {"network.pvm", nullptr, K_NETWORK_PVM, JCF_BUILDER, nullptr},
    {"node", nullptr, K_NODE, JCF_NODE, nullptr},
    {"node_usage", nullptr, K_NODE_USAGE, JCF_CHOICE, "shared not_shared slice_not_shared"},
    {"nofile_limit", nullptr, K_NOFILE_LIMIT, JCF_COUNT_LIMIT, nullptr},
    {"notification", "m", K_NOTIFICATION, JCF_CHOICE, "always error start never complete"},
    {"notify_user", "mu", K_NOTIFY_USER, JCF_TEXT, nullptr},
    {"nproc_limit", nullptr, K_NPROC_LIMIT, JCF_COUNT_LIMIT, nullptr},
    {"number", nullptr, K_NUMBER, JCF_INT, "0 2147483647"},
    {"output", "o", K_OUTPUT, JCF_TEXT, nullptr},
    {"parallel_path", nullptr, K_PARALLEL_PATH, JCF_BUILDER, nullptr},
    {"preferences", nullptr, K_PREFERENCES, JCF_TEXT, nullptr},
    {"queue", nullptr, K_QUEUE, JCF_QUEUE, nullptr},
    {"requirements", nullptr, K_REQUIREMENTS, JCF_TEXT, nullptr},
    {"reservation_id", nullptr, K_RESERVATION_ID, JCF_TEXT, nullptr},
    {"resources", nullptr, K_RESOURCES, JCF_TEXT, nullptr},
    {"restart", nullptr, K_RESTART, JCF_CHOICE, "no yes"},
    {"restart_from_ckpt", nullptr, K_RESTART_FROM_CKPT, JCF_CHOICE, "no yes"},
    {"restart_on_same_nodes", nullptr, K_RESTART_ON_SAME_NODES, JCF_CHOICE, "no yes"},
    {"rset", nullptr, K_RSET, JCF_TEXT, nullptr},
    {"rss_limit", "lw", K_RSS_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"shell", "s", K_SHELL, JCF_TEXT, nullptr},
    {"smt", nullptr, K_SMT, JCF_CHOICE, "yes no as_is"},
    {"stack_limit", "ls", K_STACK_LIMIT, JCF_SIZE_LIMIT, nullptr},
    {"startdate", "a", K_STARTDATE, JCF_DATE, nullptr},
    {"step_name", nullptr, K_STEP_NAME, JCF_TEXT, nullptr},
    {"task_geometry", nullptr, K_TASK_GEOMETRY, JCF_TEXT, nullptr},
    {"tasks_per_machine", nullptr, K_TASKS_PER_MACHINE, JCF_BUILDER, nullptr},
    {"tasks_per_node", nullptr, K_TASKS_PER_NODE, JCF_INT, "1 2147483647"},
    {"total_tasks", nullptr, K_TOTAL_TASKS, JCF_INT, "1 2147483647"},
    {"user_priority", "p", K_USER_PRIORITY, JCF_INT, "0 100"},
    {"vq_connection", nullptr, K_VQ_CONNECTION, JCF_CHOICE, "mesh torus prefer_torus"},
    {"vq_partition", nullptr, K_VQ_PARTITION, JCF_TEXT, nullptr},
    {"vq_partition_type", nullptr, K_VQ_PARTITION_TYPE, JCF_CHOICE,
     "hpc htc_smp htc_dual htc_vn htc_linux_smp"},
    {"vq_requirements", nullptr, K_VQ_REQUIREMENTS, JCF_TEXT, nullptr},
    {"vq_rotate", nullptr, K_VQ_ROTATE, JCF_CHOICE, "false true"},
    {"vq_shape", nullptr, K_VQ_SHAPE, JCF_TEXT, nullptr},
    {"vq_size", nullptr, K_VQ_SIZE, JCF_INT, "1 2147483647"},
    {"wall_clock_limit", nullptr, K_WALL_CLOCK_LIMIT, JCF_TIME_LIMIT, nullptr},
};

const JcfKeyword *jcf_find_keyword(const char *name) {
    if (!name) return nullptr;
    int lo = 0, hi = RAVLIN_KEYTAB_SIZE - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcasecmp(name, keytab[mid].name);
        if (c == 0) return &keytab[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}
