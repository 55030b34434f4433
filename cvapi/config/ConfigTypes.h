// Type codes of configuration stanzas and entries (values of CV_Type), and
// the codes of the settings that the configuration spells as words.
#ifndef CVAPI_CONFIG_CONFIGTYPES_H
#define CVAPI_CONFIG_CONFIGTYPES_H

#include "cvapi/objects/CvCodes.h"

// Stanza types are CV_Type codes (cvapi/objects/CvCodes.h): CV_ADAPTER_STANZA
// 0, CV_CLASS_STANZA 2, CV_FEATURE_LIST 4, CV_GROUP_STANZA 5, CV_MACHINE 6,
// CV_POOL_LIST 8, CV_USER_STANZA 9, CV_CLASS_USER_STANZA 143 (the per-user
// entry inside a class stanza), and the cluster stanza below.
enum { CV_CLUSTER_STANZA = 11 };

// SCHEDULER_TYPE
enum CvSchedulerType { CV_SCHED_DEFAULT = 0, CV_SCHED_BACKFILL = 1, CV_SCHED_API = 2 };

// DSTG_TIME
enum CvDstgTime { CV_DSTG_JIT = 0, CV_DSTG_AT_SUBMIT = 1 };

// Daemons and programs that read keywords (bits of CvKeywordInfo::daemons).
enum CvDaemonMask {
    CV_DM_NEGOTIATOR = 0x1,
    CV_DM_SCHEDD = 0x2,
    CV_DM_STARTD = 0x4,
    CV_DM_STARTER = 0x8,
    CV_DM_MASTER = 0x10,
    CV_DM_KBDD = 0x20,
    CV_DM_COMMANDS = 0x40,
    CV_DM_ALL = 0x7f,
};

// Per-daemon log settings are looked up by daemon (see CvLocalSettings).
enum CvDaemon { CV_NEGOTIATOR = 0, CV_SCHEDD, CV_STARTD, CV_STARTER, CV_MASTER, CV_KBDD, CV_DAEMON_COUNT };

// Text of a stanza type as the administration file spells it ("machine",
// "class", ...; "class-user" for CV_CLASS_USER_STANZA); "unknown" otherwise.
const char *cv_stanza_type_name(int type);
// The stanza type of a word of the administration file; -1 when unknown.
int cv_stanza_type_by_name(const char *word);

#endif
