// The keywords of job command files: one row per keyword with its name in
// job command files, its name in NQS scripts (null: none), its code and the
// kind of value it takes.
#ifndef CVAPI_JCF_KEYTAB_H
#define CVAPI_JCF_KEYTAB_H

enum JcfKind {
    JCF_TEXT,         // any text, kept as written (blanks at the ends removed)
    JCF_CHOICE,       // one word of `choices` (blank separated), any case
    JCF_INT,          // a decimal number within [min, max]
    JCF_SIZE,         // a size: a number with an optional unit (b, w, kb, kw, mb, mw, gb, gw, tb, pb, eb)
    JCF_TIME_LIMIT,   // hard[,soft]: seconds, [[hh:]mm:]ss, or "unlimited"
    JCF_SIZE_LIMIT,   // hard[,soft]: sizes as JCF_SIZE, or "unlimited"
    JCF_COUNT_LIMIT,  // hard[,soft]: counts, or "unlimited"
    JCF_DATE,         // MM/DD/YYYY [HH:MM[:SS]] (or the time first)
    JCF_NODE,         // min[,max]
    JCF_LIST,         // blank separated words
    JCF_QUEUE,        // ends a step; no value
    JCF_ACCEPTED,     // a form of its own: the network statements, mcm_affinity_options
    JCF_BUILDER       // known to the job builder only: job command files refuse it
};

enum JcfCode {
    K_ACCOUNT_NO,
    K_ARGUMENTS,
    K_AS_LIMIT,
    K_BLOCKING,
    K_BULKXFER,
    K_CHECKPOINT,
    K_CKPT_DIR,
    K_CKPT_EXECUTE_DIR,
    K_CKPT_FILE,
    K_CKPT_TIME_LIMIT,
    K_CLASS,
    K_CLUSTER_INPUT_FILE,
    K_CLUSTER_LIST,
    K_CLUSTER_OUTPUT_FILE,
    K_COMMENT,
    K_CORE_LIMIT,
    K_COSCHEDULE,
    K_CPU_LIMIT,
    K_DATA_LIMIT,
    K_DEPENDENCY,
    K_ENV_COPY,
    K_ENVIRONMENT,
    K_ERROR,
    K_EXECUTABLE,
    K_FILE_LIMIT,
    K_GROUP,
    K_HOLD,
    K_IMAGE_SIZE,
    K_INITIALDIR,
    K_INPUT,
    K_JOB_CPU_LIMIT,
    K_JOB_NAME,
    K_JOB_TYPE,
    K_LARGE_PAGE,
    K_LOCKS_LIMIT,
    K_MAX_PROCESSORS,
    K_MCM_AFFINITY_OPTIONS,
    K_MEMLOCK_LIMIT,
    K_MIN_PROCESSORS,
    K_NETWORK_KEMU,
    K_NETWORK_MPI,
    K_NETWORK_MPI_KEMU,
    K_NETWORK_PVM,
    K_NODE,
    K_NODE_USAGE,
    K_NOFILE_LIMIT,
    K_NOTIFICATION,
    K_NOTIFY_USER,
    K_NPROC_LIMIT,
    K_NUMBER,
    K_OUTPUT,
    K_PARALLEL_PATH,
    K_PREFERENCES,
    K_QUEUE,
    K_REQUIREMENTS,
    K_RESERVATION_ID,
    K_RESOURCES,
    K_RESTART,
    K_RESTART_FROM_CKPT,
    K_RESTART_ON_SAME_NODES,
    K_RSET,
    K_RSS_LIMIT,
    K_SHELL,
    K_SMT,
    K_STACK_LIMIT,
    K_STARTDATE,
    K_STEP_NAME,
    K_TASK_GEOMETRY,
    K_TASKS_PER_MACHINE,
    K_TASKS_PER_NODE,
    K_TOTAL_TASKS,
    K_USER_PRIORITY,
    K_VQ_CONNECTION,
    K_VQ_PARTITION,
    K_VQ_PARTITION_TYPE,
    K_VQ_REQUIREMENTS,
    K_VQ_ROTATE,
    K_VQ_SHAPE,
    K_VQ_SIZE,
    K_WALL_CLOCK_LIMIT,
    RAVLIN_KEYTAB_SIZE
};

struct JcfKeyword {
    const char *name;  // in job command files (lower case)
    const char *nqs;   // in NQS scripts
    JcfCode code;
    JcfKind kind;
    const char *choices;  // JCF_CHOICE: the words; JCF_INT: "min max"
};

extern const JcfKeyword keytab[RAVLIN_KEYTAB_SIZE];

// The row of a job command file keyword (any case), null when unknown.
const JcfKeyword *jcf_find_keyword(const char *name);

#endif
