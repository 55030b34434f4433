// The class and fair-share queries and the fair-share request (see
// CvClassQuery.h).
#include "cvapi/api/CvClassQuery.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/FairShare.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/Resource.h"

namespace {

char *heap_text(const string &s) {
    char *t = static_cast<char *>(malloc(s.length() + 1));
    if (t) memcpy(t, s.chars(), s.length() + 1);
    return t;
}

char **heap_texts(const std::vector<string> &list) {
    char **a = static_cast<char **>(calloc(list.size() + 1, sizeof(char *)));
    if (!a) return nullptr;
    for (size_t i = 0; i < list.size(); ++i) a[i] = heap_text(list[i]);
    return a;
}

template <class T>
int *heap_ints(const std::vector<T> &v) {
    int *a = static_cast<int *>(malloc((v.size() + 1) * sizeof(int)));
    if (!a) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) a[i] = int(v[i]);
    return a;
}

// The configuration's text of a subscripted keyword ("" when unset).
string param_text(const char *keyword, const char *name) {
    string kw;
    kw.sprintf("%s[%s]", keyword, name);
    char *v = CvConfigTree::param(kw.chars());
    string out = v ? string(v) : string();
    delete[] v;
    return out;
}

bool is_memory(const string &name) {
    return strcasecmp(name.chars(), "ConsumableMemory") == 0 ||
           strcasecmp(name.chars(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.chars(), "ConsumableLargePageMemory") == 0;
}

// "name(amount)" entries into resources (memory amounts in bytes).
void add_resources(const std::vector<string> &entries, std::vector<CvClassResource *> &out,
                   const char *where) {
    std::vector<CvResource *> parsed;
    cv_parse_resources(entries, parsed, where);
    for (CvResource *r : parsed) {
        CvClassResource *c = new CvClassResource();
        c->name = r->name();
        c->value = int64_t(r->total());
        if (is_memory(c->name)) c->value *= 1024 * 1024;
        out.push_back(c);
        delete r;
    }
}

int put_text(void *value, const string &s, bool null_when_empty = false) {
    char *t = null_when_empty && s.empty() ? nullptr : heap_text(s);
    if (!t && !(null_when_empty && s.empty())) return -1;
    *static_cast<char **>(value) = t;
    return 0;
}

int put_texts(void *value, const std::vector<string> &list) {
    char **a = heap_texts(list);
    if (!a) return -1;
    *static_cast<char ***>(value) = a;
    return 0;
}

int put_int(void *value, int v) {
    *static_cast<int *>(value) = v;
    return 0;
}

template <class T>
int walk(void *value, std::vector<T *> &list, size_t &next, bool first) {
    if (first) next = 0;
    *static_cast<void **>(value) = next < list.size() ? list[next++] : nullptr;
    return 0;
}

int class_data(CvClassInfo *c, int code, void *value) {
    // The limit pairs: 3716-3733, 3745/3746, 3749-3758.
    if ((code >= CV_DATA_CLASS_CKPT_LIMIT_HARD && code <= CV_DATA_CLASS_RSS_LIMIT_SOFT) ||
        code == CV_DATA_CLASS_DEF_WALL_CLOCK_LIMIT_HARD ||
        code == CV_DATA_CLASS_DEF_WALL_CLOCK_LIMIT_HARD + 1 ||
        (code >= CV_DATA_CLASS_AS_LIMIT_HARD && code <= CV_DATA_CLASS_NOFILE_LIMIT_SOFT)) {
        *static_cast<int64_t *>(value) = c->limits[code - CV_DATA_CLASS_CKPT_LIMIT_HARD];
        return 0;
    }
    switch (code) {
        case CV_DATA_CLASS_NAME:
            return put_text(value, c->name);
        case CV_DATA_CLASS_PRIORITY:
            return put_int(value, c->priority);
        case CV_DATA_CLASS_EXCLUDE_USERS:
            return put_texts(value, c->exclude_users);
        case CV_DATA_CLASS_INCLUDE_USERS:
            return put_texts(value, c->include_users);
        case CV_DATA_CLASS_EXCLUDE_GROUPS:
            return put_texts(value, c->exclude_groups);
        case CV_DATA_CLASS_INCLUDE_GROUPS:
            return put_texts(value, c->include_groups);
        case CV_DATA_CLASS_ADMIN:
            return put_texts(value, c->admin);
        case CV_DATA_CLASS_MAXJOBS:
            return put_int(value, c->maxjobs);
        case CV_DATA_CLASS_COMMENT:
            return put_text(value, c->comment);
        case CV_DATA_CLASS_CKPT_DIR:
            return put_text(value, c->ckpt_dir, true);
        case CV_DATA_CLASS_NICE:
            return put_int(value, c->nice);
        case CV_DATA_CLASS_FREE_SLOTS:
            return put_int(value, c->free_slots);
        case CV_DATA_CLASS_MAX_SLOTS:
            return put_int(value, c->max_slots);
        case CV_DATA_CLASS_CONSTRAINTS:
            return put_int(value, c->constraints);
        case CV_DATA_CLASS_MAX_TOTAL_TASKS:
            return put_int(value, c->max_total_tasks);
        case CV_DATA_CLASS_PREEMPT_CLASS:
            return put_text(value, c->preempt_class, true);
        case CV_DATA_CLASS_START_CLASS:
            return put_text(value, c->start_class, true);
        case CV_DATA_CLASS_MAX_PROTO_INSTANCES:
            return put_int(value, c->max_proto_instances);
        case CV_DATA_CLASS_EXCLUDE_VQ:
            return put_texts(value, c->exclude_vq);
        case CV_DATA_CLASS_INCLUDE_VQ:
            return put_texts(value, c->include_vq);
        case CV_DATA_CLASS_ALLOW_SCALE_ACROSS:
            return put_int(value, c->allow_scale_across);
        case CV_DATA_CLASS_STRIPE_MIN_NETWORKS:
            return put_int(value, c->stripe_min_networks);
        case CV_DATA_CLASS_MAX_NODE:
            return put_int(value, c->max_node);
        case CV_DATA_CLASS_USER_FIRST:
        case CV_DATA_CLASS_USER_NEXT:
            return walk(value, c->users, c->next_user, code == CV_DATA_CLASS_USER_FIRST);
    }
    struct List {
        int first;
        int list;
    } lists[] = {{CV_DATA_CLASS_RESOURCE_REQ_FIRST, CvClassInfo::LIST_RESOURCE_REQ},
                 {CV_DATA_CLASS_NODE_RESOURCE_REQ_FIRST, CvClassInfo::LIST_NODE_RESOURCE_REQ},
                 {CV_DATA_CLASS_MAX_RESOURCES_FIRST, CvClassInfo::LIST_MAX_RESOURCES},
                 {CV_DATA_CLASS_MAX_NODE_RESOURCES_FIRST, CvClassInfo::LIST_MAX_NODE_RESOURCES}};
    for (const List &l : lists)
        if (code == l.first || code == l.first + 1)
            return walk(value, c->resources[l.list], c->next_resource[l.list], code == l.first);
    return -1;
}

int fair_share_data(CvFairShareInfo *f, int code, void *value) {
    switch (code) {
        case CV_DATA_FS_CURRENT_TIME:
            return put_int(value, f->current_time);
        case CV_DATA_FS_TOTAL_SHARES:
            return put_int(value, f->total_shares);
        case CV_DATA_FS_INTERVAL:
            return put_int(value, f->interval);
        case CV_DATA_FS_ENTRIES:
            return put_int(value, f->entries);
        case CV_DATA_FS_NAMES:
            return put_texts(value, f->names);
    }
    const std::vector<int> *v = code == CV_DATA_FS_TYPES       ? &f->types
                                : code == CV_DATA_FS_ALLOCATED ? &f->allocated
                                : code == CV_DATA_FS_USED      ? &f->used
                                : code == CV_DATA_FS_VQ_USED   ? &f->vq_used
                                                               : nullptr;
    if (!v) return -1;
    int *a = heap_ints(*v);
    if (!a) return -1;
    *static_cast<int **>(value) = a;
    return 0;
}

std::vector<string> to_vector(const Vector<string> &v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

}  // namespace

CvClassInfo::~CvClassInfo() {
    for (auto &list : resources)
        for (CvClassResource *r : list) delete r;
    for (CvClassUser *u : users) delete u;
}

void CvClassInfo::fromConfiguration(const char *class_name) {
    name = class_name;
    for (int64_t &l : limits) l = -1;
    CvStanza *s =
        CvConfigTree::is_configured() ? CvConfigTree::get_stanza(class_name, CV_CLASS_STANZA) : nullptr;
    if (!s) return;
    priority = s->get_int(KW_PRIORITY);
    maxjobs = s->get_int(KW_MAXJOBS);
    nice = s->get_int(KW_NICE);
    max_total_tasks = s->get_int(KW_MAX_TOTAL_TASKS);
    comment = s->get_string(KW_CLASS_COMMENT);
    ckpt_dir = s->get_string(KW_CKPT_DIR);
    allow_scale_across = s->get_bool(KW_ALLOW_SCALE_ACROSS) ? 1 : 0;
    exclude_users = s->get_list(KW_EXCLUDE_USERS);
    include_users = s->get_list(KW_INCLUDE_USERS);
    exclude_groups = s->get_list(KW_EXCLUDE_GROUPS);
    include_groups = s->get_list(KW_INCLUDE_GROUPS);
    struct Limit {
        int code;
        CvKeyword kw;
    } kws[] = {{CV_DATA_CLASS_CKPT_LIMIT_HARD, KW_CKPT_TIME_LIMIT},
               {CV_DATA_CLASS_WALL_CLOCK_LIMIT_HARD, KW_WALL_CLOCK_LIMIT},
               {CV_DATA_CLASS_JOB_CPU_LIMIT_HARD, KW_JOB_CPU_LIMIT},
               {CV_DATA_CLASS_CPU_LIMIT_HARD, KW_CPU_LIMIT}};
    for (const Limit &l : kws) {
        int64_t hard = -1, soft = -1;
        s->get_limit(l.kw, &hard, &soft);
        limits[l.code - CV_DATA_CLASS_CKPT_LIMIT_HARD] = hard;
        limits[l.code + 1 - CV_DATA_CLASS_CKPT_LIMIT_HARD] = soft;
    }
    string where;
    where.sprintf("class %s", class_name);
    add_resources(s->get_list(KW_RESOURCES), resources[LIST_RESOURCE_REQ], where.chars());
    add_resources(s->get_list(KW_NODE_RESOURCES), resources[LIST_NODE_RESOURCE_REQ], where.chars());
    add_resources(s->get_list(KW_MAX_RESOURCES), resources[LIST_MAX_RESOURCES], where.chars());
    add_resources(s->get_list(KW_MAX_NODE_RESOURCES), resources[LIST_MAX_NODE_RESOURCES], where.chars());
    for (CvStanza *u : s->substanzas()) {
        if (u->name().empty() || u->is_default()) continue;
        CvClassUser *e = new CvClassUser();
        e->name = u->name();
        e->maxidle = u->maxidle();
        e->maxqueued = u->maxqueued();
        e->maxjobs = u->maxjobs();
        e->max_total_tasks = u->max_total_tasks();
        users.push_back(e);
    }
    s->rel_ref("CvClassInfo");
    preempt_class = param_text("PREEMPT_CLASS", class_name);
    start_class = param_text("START_CLASS", class_name);
}

CvQueryClasses::CvQueryClasses() : CvQuery(119) {}

Element *CvQueryClasses::getObjsElement(int, const char *, int *count, int *err) {
    QclassReturnData answer;
    CvError *why = nullptr;
    if (!request().query_flags) request().query_flags = QueryParms::QUERY_ALL;
    const string other = cv_remote_cluster();
    int rc;
    if (!other.empty()) {
        ReturnData *rd = nullptr;
        rc = remoteRequest(other, nullptr, &rd, &why);
        if (QclassReturnData *q = dynamic_cast<QclassReturnData *>(rd)) {
            answer = *q;
            answer.ending_integer = 0;
            // The four lists travel parallel; a short one is not an answer.
            const int n = answer.classNames.size();
            if (answer.maximumSlots.size() != n || answer.freeSlots.size() != n ||
                answer.classConstraints.size() != n)
                answer.ending_integer = -1;
        } else if (rc == CV_REQUEST_OK) {
            answer.ending_integer = -1;
        }
        if (rd) rd->rel_ref("cv_remote_request");
    } else {
        rc = cv_request_classes(request().query_flags, request().class_list, &answer, &why);
    }
    std::vector<Element *> objs;
    if (rc == CV_REQUEST_OK && answer.ending_integer >= 0)
        for (int i = 0; i < answer.classNames.size(); ++i) {
            CvClassInfo *c = new CvClassInfo();
            c->fromConfiguration(answer.classNames[i].chars());
            c->free_slots = answer.freeSlots[i];
            c->max_slots = answer.maximumSlots[i];
            c->constraints = answer.classConstraints[i];
            objs.push_back(c);
        }
    return take(objs, rc, answer.ending_integer, why, count, err);
}

CvQueryFairShare::CvQueryFairShare() : CvQuery(154) {}

Element *CvQueryFairShare::getObjsElement(int, const char *, int *count, int *err) {
    FairShareQueryResult r;
    CvError *why = nullptr;
    int rc = cv_request_fair_share(request().query_flags ? request().query_flags : QueryParms::QUERY_ALL,
                                   request().user_list, request().group_list, &r, &why);
    std::vector<Element *> objs;
    if (rc == CV_REQUEST_OK && r.number_of_entries >= 0) {
        CvFairShareInfo *f = new CvFairShareInfo();
        f->current_time = r.current_time;
        f->total_shares = r.fair_share_total_shares;
        f->interval = r.fair_share_interval;
        f->names = to_vector(r.entry_names);
        // Parallel lists shorter than the names are padded: every index of
        // a name is readable.
        const size_t n = f->names.size();
        auto ints = [n](const Vector<int> &v) {
            std::vector<int> out(n, 0);
            for (size_t i = 0; i < n && int(i) < v.size(); ++i) out[i] = v[int(i)];
            return out;
        };
        f->types = ints(r.entry_types);
        f->allocated = ints(r.allocated_shares);
        f->used = ints(r.used_shares);
        f->vq_used = ints(r.used_vq_shares);
        f->entries = int(n);
        objs.push_back(f);
    }
    // The refusals travel as a negative count.
    return take(objs, rc, r.number_of_entries < 0 ? r.number_of_entries : 0, why, count, err);
}

int cv_get_class_data(Element *object, int code, void *value) {
    if (CvClassInfo *c = dynamic_cast<CvClassInfo *>(object)) return class_data(c, code, value);
    if (CvFairShareInfo *f = dynamic_cast<CvFairShareInfo *>(object)) return fair_share_data(f, code, value);
    if (CvClassResource *r = dynamic_cast<CvClassResource *>(object)) {
        if (code == CV_DATA_RESOURCE_NAME) return put_text(value, r->name);
        if (code == CV_DATA_RESOURCE_VALUE) {
            *static_cast<int64_t *>(value) = r->value;
            return 0;
        }
        return -1;
    }
    if (CvClassUser *u = dynamic_cast<CvClassUser *>(object)) {
        switch (code) {
            case CV_DATA_CLASS_USER_NAME:
                return put_text(value, u->name);
            case CV_DATA_CLASS_USER_MAXIDLE:
                return put_int(value, u->maxidle);
            case CV_DATA_CLASS_USER_MAXQUEUED:
                return put_int(value, u->maxqueued);
            case CV_DATA_CLASS_USER_MAXJOBS:
                return put_int(value, u->maxjobs);
            case CV_DATA_CLASS_USER_MAX_TOTAL_TASKS:
                return put_int(value, u->max_total_tasks);
        }
        return -1;
    }
    return -2;
}

void free_strings(char **list) {
    if (!list) return;
    for (char **p = list; *p; ++p) free(*p);
    free(list);
}

int cv_fair_share(int version, CvError **err, CV_FAIR_SHARE_REQUEST *request) {
    const dflags_t flags = D_ALWAYS | D_NOHEADER | D_NLS;
    if (version != 340 || !request) {
        cv_set_error(err, new CvError(flags, 1, nullptr, 60, 80,
                                      "%1$s: 2512-922 The fair share request was made with an interface this "
                                      "library does not serve.\n",
                                      dprintf_command()));
        return -6;
    }
    const char *dir = request->savedir ? request->savedir : "";
    // A save goes to a new file of the directory that the request names.
    string file = request->operation == CvFairShareParms::SAVE
                      ? CvFairShareParms::save_file_name(dir, long(time(nullptr)))
                      : string(request->savefile ? request->savefile : "");
    CvFairShareParms parms(request->operation, dir, file.chars());
    int result = -1;
    int rc = cv_request_fair_share_order(parms, &result, err);
    if (rc != CV_REQUEST_OK) return rc;
    const char *cm = "the central manager";
    switch (result) {
        case 0:
            if (request->operation == CvFairShareParms::SAVE)
                cv_set_error(
                    err, new CvError(flags, 0, nullptr, 60, 81,
                                     "%1$s: The fair share data has been saved in the file %2$s of %3$s.\n",
                                     dprintf_command(), file.chars(), cm));
            return 0;
        case -41:
            cv_set_error(
                err, new CvError(flags, 1, nullptr, 1, 23,
                                 "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this "
                                 "command.\n",
                                 dprintf_command()));
            break;
        case -40:
            cv_set_error(err,
                         new CvError(flags, 1, nullptr, 1, 153,
                                     "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n",
                                     dprintf_command()));
            break;
        case -39:
            cv_set_error(
                err,
                new CvError(flags, 1, nullptr, 1, 80,
                            "%1$s: The scheduler in use does not support this function. This function is "
                            "only available under the \"%2$s\" scheduler.\n",
                            dprintf_command(), "BACKFILL"));
            break;
        case -43:
            cv_set_error(
                err,
                new CvError(flags, 1, nullptr, 60, 82,
                            "%1$s: 2512-923 The fair share data could not be saved in the directory %2$s.\n",
                            dprintf_command(), request->savedir ? request->savedir : ""));
            break;
        case -42:
            cv_set_error(
                err,
                new CvError(flags, 1, nullptr, 60, 83,
                            "%1$s: 2512-924 The fair share data could not be restored from the file %2$s.\n",
                            dprintf_command(), request->savefile ? request->savefile : ""));
            break;
        case -38:
            cv_set_error(err,
                         new CvError(flags, 1, nullptr, 60, 84,
                                     "%1$s: 2512-925 A job queue daemon that keeps fair share data is not "
                                     "available; the request was not carried out.\n",
                                     dprintf_command()));
            break;
        default:
            cv_set_error(
                err,
                new CvError(flags, 1, nullptr, 60, 85,
                            "%1$s: 2512-926 The central manager refused the fair share request (%2$d).\n",
                            dprintf_command(), result));
            break;
    }
    return result;
}
