// The class and fair-share queries of the C query form, and the fair-share
// request.
//
//   void *q = cv_query(CV_QUERY_CLASSES);            // 6
//   cv_set_request(q, 1, nullptr, 0);                // or 32 with class names
//   int count, err;
//   for (void *c = cv_get_objs(q, CV_DAEMON_CM, nullptr, &count, &err); c; c = cv_next_obj(q)) {
//       char *name; int free_slots;
//       cv_get_data(c, CV_DATA_CLASS_NAME, &name);   // 3700 ... 3767
//       ...
//   }
//
// A class object: its slot counts and constraint bits (3735, 3736, 3737)
// are the central manager's answer to the class query (119); every other
// value comes from the class's stanza of the configuration, the "default"
// class stanza filling what it does not set, and the keyword's default
// after that. Values the configuration has no keyword for answer their
// unset form: limits -1 (both values), texts null, lists empty, counts -1
// (0 for 3742 and the flags 3761, 3766). START_CLASS[c] and
// PREEMPT_CLASS[c] give 3741 and 3740 as the configuration writes them.
//
// cv_get_data on a class object (value kinds): 3700, 3714, 3715, 3740, 3741
// char* (heap; null for 3715, 3740, 3741 when unset); 3702-3706, 3759, 3760
// char** (heap, null-terminated; free_strings); 3701, 3711, 3734-3737,
// 3739, 3742, 3761, 3766, 3767 int; the limit pairs 3716/3717 ... 3757/3758
// int64_t (hard, soft); 3712/3713, 3747/3748, 3762/3763, 3764/3765 the
// first and next resource (void*, null after the last); 3743/3744 the first
// and next user entry. A resource: 3000 name (char*), 3002 value (int64_t;
// bytes for the memory resources). A user entry: 5000 name (char*),
// 5001-5004 maximum idle, queued, jobs and total tasks (int).
//
// The fair-share object (cv_query(10), flags 1 all, 8 with users, 16 with
// groups): 4900 current time, 4901 total shares, 4902 interval in hours,
// 4903 number of entries (int); 4904 names (char**, heap); 4905 types, 4906
// allocated, 4907 used, 4908 Vel Quon used shares (int*, heap arrays of
// the number of entries; free). cv_get_objs answers *err -40 (fair share
// off), -39 (not the BACKFILL scheduler) or -41 (not an administrator) for
// the central manager's refusals.
#ifndef CVAPI_API_CVCLASSQUERY_H
#define CVAPI_API_CVCLASSQUERY_H

#include <cstdint>
#include <vector>

#include "cvapi/api/CvQuery.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Element.h"

enum { CV_QUERY_CLASSES = 6, CV_QUERY_FAIR_SHARE = 10 };

enum {
    CV_DATA_RESOURCE_NAME = 3000,
    CV_DATA_RESOURCE_VALUE = 3002,
    CV_DATA_CLASS_NAME = 3700,
    CV_DATA_CLASS_PRIORITY = 3701,
    CV_DATA_CLASS_EXCLUDE_USERS = 3702,
    CV_DATA_CLASS_INCLUDE_USERS = 3703,
    CV_DATA_CLASS_EXCLUDE_GROUPS = 3704,
    CV_DATA_CLASS_INCLUDE_GROUPS = 3705,
    CV_DATA_CLASS_ADMIN = 3706,
    CV_DATA_CLASS_MAXJOBS = 3711,
    CV_DATA_CLASS_RESOURCE_REQ_FIRST = 3712,
    CV_DATA_CLASS_RESOURCE_REQ_NEXT = 3713,
    CV_DATA_CLASS_COMMENT = 3714,
    CV_DATA_CLASS_CKPT_DIR = 3715,
    CV_DATA_CLASS_CKPT_LIMIT_HARD = 3716,
    CV_DATA_CLASS_WALL_CLOCK_LIMIT_HARD = 3718,
    CV_DATA_CLASS_JOB_CPU_LIMIT_HARD = 3720,
    CV_DATA_CLASS_CPU_LIMIT_HARD = 3722,
    CV_DATA_CLASS_DATA_LIMIT_HARD = 3724,
    CV_DATA_CLASS_RSS_LIMIT_SOFT = 3733,
    CV_DATA_CLASS_NICE = 3734,
    CV_DATA_CLASS_FREE_SLOTS = 3735,
    CV_DATA_CLASS_MAX_SLOTS = 3736,
    CV_DATA_CLASS_CONSTRAINTS = 3737,
    CV_DATA_CLASS_MAX_TOTAL_TASKS = 3739,
    CV_DATA_CLASS_PREEMPT_CLASS = 3740,
    CV_DATA_CLASS_START_CLASS = 3741,
    CV_DATA_CLASS_MAX_PROTO_INSTANCES = 3742,
    CV_DATA_CLASS_USER_FIRST = 3743,
    CV_DATA_CLASS_USER_NEXT = 3744,
    CV_DATA_CLASS_DEF_WALL_CLOCK_LIMIT_HARD = 3745,
    CV_DATA_CLASS_NODE_RESOURCE_REQ_FIRST = 3747,
    CV_DATA_CLASS_NODE_RESOURCE_REQ_NEXT = 3748,
    CV_DATA_CLASS_AS_LIMIT_HARD = 3749,
    CV_DATA_CLASS_NOFILE_LIMIT_SOFT = 3758,
    CV_DATA_CLASS_EXCLUDE_VQ = 3759,
    CV_DATA_CLASS_INCLUDE_VQ = 3760,
    CV_DATA_CLASS_ALLOW_SCALE_ACROSS = 3761,
    CV_DATA_CLASS_MAX_RESOURCES_FIRST = 3762,
    CV_DATA_CLASS_MAX_RESOURCES_NEXT = 3763,
    CV_DATA_CLASS_MAX_NODE_RESOURCES_FIRST = 3764,
    CV_DATA_CLASS_MAX_NODE_RESOURCES_NEXT = 3765,
    CV_DATA_CLASS_STRIPE_MIN_NETWORKS = 3766,
    CV_DATA_CLASS_MAX_NODE = 3767,
    CV_DATA_FS_CURRENT_TIME = 4900,
    CV_DATA_FS_TOTAL_SHARES = 4901,
    CV_DATA_FS_INTERVAL = 4902,
    CV_DATA_FS_ENTRIES = 4903,
    CV_DATA_FS_NAMES = 4904,
    CV_DATA_FS_TYPES = 4905,
    CV_DATA_FS_ALLOCATED = 4906,
    CV_DATA_FS_USED = 4907,
    CV_DATA_FS_VQ_USED = 4908,
    CV_DATA_CLASS_USER_NAME = 5000,
    CV_DATA_CLASS_USER_MAXIDLE = 5001,
    CV_DATA_CLASS_USER_MAXQUEUED = 5002,
    CV_DATA_CLASS_USER_MAXJOBS = 5003,
    CV_DATA_CLASS_USER_MAX_TOTAL_TASKS = 5004
};

// A resource of a class (a requirement or a maximum).
class CvClassResource : public Element {
  public:
    int type() const override { return CV_CONTEXT; }
    int route(CvStream &) override { return 0; }
    string name;
    int64_t value = 0;
};

// A user's limits in a class (its sub-stanza).
class CvClassUser : public Element {
  public:
    int type() const override { return CV_CONTEXT; }
    int route(CvStream &) override { return 0; }
    string name;
    int maxidle = -1, maxqueued = -1, maxjobs = -1, max_total_tasks = -1;
};

// One class of the class query's answer.
class CvClassInfo : public Element {
  public:
    CvClassInfo() = default;
    ~CvClassInfo() override;
    CvClassInfo(const CvClassInfo &) = delete;
    CvClassInfo &operator=(const CvClassInfo &) = delete;
    int type() const override { return CV_CONTEXT; }
    int route(CvStream &) override { return 0; }

    // Fills the configuration's values of class `name`.
    void fromConfiguration(const char *name);

    string name, comment, ckpt_dir, preempt_class, start_class;
    std::vector<string> exclude_users, include_users, exclude_groups, include_groups, admin, exclude_vq,
        include_vq;
    int priority = 0, maxjobs = -1, nice = 0, free_slots = 0, max_slots = 0, constraints = 0,
        max_total_tasks = -1, max_proto_instances = 0, allow_scale_across = 0, stripe_min_networks = 0,
        max_node = -1;
    // The limit pairs by their first code (3716 .. 3757), hard then soft.
    int64_t limits[3760 - 3716] = {};
    enum {
        LIST_RESOURCE_REQ,
        LIST_NODE_RESOURCE_REQ,
        LIST_MAX_RESOURCES,
        LIST_MAX_NODE_RESOURCES,
        LIST_COUNT
    };
    std::vector<CvClassResource *> resources[LIST_COUNT];
    std::vector<CvClassUser *> users;
    // Walk positions of the first/next codes.
    size_t next_resource[LIST_COUNT] = {};
    size_t next_user = 0;
};

// The fair-share state of the fair-share query's answer.
class CvFairShareInfo : public Element {
  public:
    int type() const override { return CV_CONTEXT; }
    int route(CvStream &) override { return 0; }
    int current_time = 0, total_shares = 0, interval = 0, entries = 0;
    std::vector<string> names;
    std::vector<int> types, allocated, used, vq_used;
};

// The class query (119 to the central manager).
class CvQueryClasses : public CvQuery {
  public:
    CvQueryClasses();
    Element *getObjsElement(int daemon, const char *host, int *count, int *err) override;
};

// The fair-share query (154 to the central manager).
class CvQueryFairShare : public CvQuery {
  public:
    CvQueryFairShare();
    Element *getObjsElement(int daemon, const char *host, int *count, int *err) override;
};

// cv_get_data for the objects of this file: 0 delivered, -1 a code the
// object does not hold, -2 not one of these objects.
int cv_get_class_data(Element *object, int code, void *value);

// Frees a null-terminated heap array of heap texts.
void free_strings(char **list);

// The fair-share request of cvfs: operation 1 save into savedir, 0 reset
// (savefile null) or restore from savefile.
struct CV_FAIR_SHARE_REQUEST {
    int operation;
    char *savedir;
    char *savefile;
};
// Sends the request to the central manager (FairShareOrder, 155). 0 done
// (for a save, *err then holds the text that says where the data go);
// otherwise the central manager's refusal (-41, -39, -40, -6, -43, -42,
// -38) or a CvRequestResult, with *err saying why.
int cv_fair_share(int version, CvError **err, CV_FAIR_SHARE_REQUEST *request);

#endif
