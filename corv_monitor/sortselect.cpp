// Sorting and selection of the job and machine lists: the comparators, the
// re-sort that rebuilds the lines, the job selection that shapes the job
// query, regular expressions, step names into step numbers, the classes
// of the selected machines and a user's default group.
#include <grp.h>
#include <pwd.h>
#include <Xm/List.h>
#include <regex.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvRunpolicy.h"
#include "cvapi/model/Machine.h"

QueryParameters QuParms;
char **QuParms_procstring = nullptr;
char *JobGroupCompareString = nullptr;
int JobSelectionParameters = 9, oldJobSelectionParameters = 9;
char *JobUserSelectionString = nullptr, *JobHostSelectionString = nullptr, *JobGroupSelectionString = nullptr,
     *JobSelectionString = nullptr;

namespace {

const Proc *P(const void *a) { return *static_cast<const Proc *const *>(a); }
const StatusLine *M(const void *a) { return *static_cast<const StatusLine *const *>(a); }
const char *T(const char *t) { return t ? t : ""; }
int cmp_int(long long a, long long b) { return a < b ? -1 : a > b ? 1 : 0; }

int job_by_owner(const void *a, const void *b) { return strcmp(T(P(a)->owner), T(P(b)->owner)); }
int job_by_time(const void *a, const void *b) { return cmp_int(P(a)->q_date, P(b)->q_date); }
int job_by_class(const void *a, const void *b) { return strcmp(T(P(a)->class_name), T(P(b)->class_name)); }
int job_by_machine(const void *a, const void *b) {
    return strcasecmp(T(P(a)->schedd_host), T(P(b)->schedd_host));
}
int job_by_priority(const void *a, const void *b) {
    return cmp_int(P(a)->user_priority, P(b)->user_priority);
}
int job_by_state(const void *a, const void *b) { return cmp_int(P(a)->state, P(b)->state); }
int job_by_group(const void *a, const void *b) { return strcmp(T(P(a)->group), T(P(b)->group)); }
int job_by_run_machine(const void *a, const void *b) {
    const char *x = P(a)->run_machine ? P(a)->run_machine->name : nullptr;
    const char *y = P(b)->run_machine ? P(b)->run_machine->name : nullptr;
    if (!x || !y) return x ? 1 : y ? -1 : 0;
    return strcasecmp(x, y);
}
int job_by_dispatch(const void *a, const void *b) {
    const Proc *x = P(a), *y = P(b);
    if (x->state == y->state && (x->state == 0 || x->state == 19)) {
        int fx = (x->flags & 0x4) != 0, fy = (y->flags & 0x4) != 0;
        if (fx != fy) return fx ? -1 : 1;
        return cmp_int(y->q_sysprio, x->q_sysprio);
    }
    return cmp_int(dispatch_rank(x->state), dispatch_rank(y->state));
}

int mach_by_name(const void *a, const void *b) { return strcasecmp(T(M(a)->name), T(M(b)->name)); }
int mach_by_priority(const void *a, const void *b) { return cmp_int(M(a)->priority, M(b)->priority); }
int mach_by_run(const void *a, const void *b) { return cmp_int(M(a)->startd_running, M(b)->startd_running); }
int mach_by_active(const void *a, const void *b) {
    return cmp_int(M(a)->schedd_running, M(b)->schedd_running);
}
int mach_by_startd(const void *a, const void *b) {
    return strcmp(T(M(a)->startd_state), T(M(b)->startd_state));
}
int mach_by_ldavg(const void *a, const void *b) {
    double x = M(a)->load_avg, y = M(b)->load_avg;
    return x < y ? -1 : x > y ? 1 : 0;
}
int mach_by_idle(const void *a, const void *b) { return cmp_int(M(a)->kbd_idle, M(b)->kbd_idle); }
int mach_by_arch(const void *a, const void *b) { return strcmp(T(M(a)->arch), T(M(b)->arch)); }
int mach_by_opsys(const void *a, const void *b) { return strcmp(T(M(a)->opsys), T(M(b)->opsys)); }
int mach_by_queue(const void *a, const void *b) { return cmp_int(M(a)->schedd_jobq, M(b)->schedd_jobq); }
int mach_by_schedd(const void *a, const void *b) {
    return strcmp(T(M(a)->schedd_state), T(M(b)->schedd_state));
}

void free_list(char **&list) {
    free_strings(list);
    list = nullptr;
}

char **strings_of(const std::vector<std::string> &words) {
    char **l = static_cast<char **>(xq_malloc((words.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < words.size(); ++i) l[i] = xq_strdup(words[i].c_str());
    return l;
}

void free_procs() {
    if (!QuParms.procs) return;
    for (QueryProc *p = QuParms.procs; p->job != 0; ++p) free(p->host);
    free(QuParms.procs);
    QuParms.procs = nullptr;
}

// The run sort and the lines of one list.
void resort(void **records, int count, int *primary, int *secondary, int new_primary, int new_secondary,
            const ListCompare *table, int codes, bool jobs) {
    if (new_primary != -1) *primary = new_primary;
    if (new_secondary != -1) *secondary = new_secondary;
    auto comparator = [table, codes](int code) -> ListCompare {
        return code >= 0 && code < codes ? table[code] : nullptr;
    };
    ListCompare first = comparator(*primary);
    if (*primary != SORT_NONE && !first) {
        if (jobs)
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 180, "2539-072 Unrecognized job primary sort request: %1$ld.\n"),
                          long(*primary));
        else
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 182, "2539-074 Unrecognized primary machine sort request: %1$ld.\n"),
                          long(*primary));
    }
    if (first) {
        ListCompare second = nullptr;
        if (*secondary != -1 && *secondary != SORT_NONE) {
            second = comparator(*secondary);
            if (!second) {
                if (jobs)
                    xcorv_dprintf(
                        D_ALWAYS | D_NLS, catd,
                        CV_CAT(33, 181, "2539-073 Unrecognized job secondary sort request: %1$ld.\n"),
                        long(*secondary));
                else
                    xcorv_dprintf(
                        D_ALWAYS | D_NLS, catd,
                        CV_CAT(33, 183, "2539-075 Unrecognized secondary machine sort request: %1$ld.\n"),
                        long(*secondary));
            } else if (*secondary == *primary) {
                xcorv_dprintf(D_FULLDEBUG, "Primary = Secondary (Ignored)\n");
                second = nullptr;
            }
        }
        run_sort(records, count, first, second);
    }
}

}  // namespace

const ListCompare job_compare[JOB_SORT_CODES] = {
    job_by_owner, job_by_time,  nullptr, job_by_class, job_by_machine,  job_by_priority, nullptr,
    nullptr,      job_by_state, nullptr, nullptr,      nullptr,         nullptr,         job_by_run_machine,
    nullptr,      nullptr,      nullptr, job_by_group, job_by_dispatch,
};

const ListCompare machine_compare[MACHINE_SORT_CODES] = {
    mach_by_name,  nullptr,        nullptr,        nullptr,        nullptr,      mach_by_priority,
    mach_by_run,   mach_by_active, mach_by_startd, mach_by_ldavg,  mach_by_idle, mach_by_arch,
    mach_by_opsys, nullptr,        mach_by_queue,  mach_by_schedd, nullptr,      nullptr,
};

int dispatch_rank(int state) {
    switch (state) {
        case 3:
        case 20:
        case 21:
        case 22:
            return 0;
        case 2:
            return 1;
        case 1:
            return 2;
        case 0:
            return 3;
        case 19:
            return 4;
        case 13:
            return 5;
        case 18:
            return 6;
        case 17:
            return 7;
        case 15:
        case 16:
            return 9;
        case 23:
            return 99;
        default:
            return state >= 4 && state <= 14 ? 8 : 99;
    }
}

void run_sort(void **records, int count, ListCompare primary, ListCompare secondary) {
    if (!primary || count < 2) return;
    qsort(records, size_t(count), sizeof(void *), primary);
    if (!secondary) return;
    int start = 0;
    for (int i = 1; i <= count; ++i) {
        if (i == count || primary(&records[start], &records[i]) != 0) {
            if (i - start > 1) qsort(records + start, size_t(i - start), sizeof(void *), secondary);
            start = i;
        }
    }
}

void cmdResortJobList(int primary, int secondary) {
    resort(reinterpret_cast<void **>(cmd_ProcList), cmd_Nprocs, &JobSortParametersPrimary,
           &JobSortParametersSecondary, primary, secondary, job_compare, JOB_SORT_CODES, true);
    if (!cmd_ProcStrings) return;
    for (int i = 0; cmd_ProcStrings[i]; ++i) {
        free(cmd_ProcStrings[i]);
        cmd_ProcStrings[i] = nullptr;
    }
    for (int i = 0; i < cmd_Nprocs; ++i) cmd_ProcStrings[i] = xq_strdup(format_proc_gui(cmd_ProcList[i]));
}

void cmdResortMachineList(int primary, int secondary) {
    resort(reinterpret_cast<void **>(cmd_StatusList), cmd_Nmachines, &MachineSortParametersPrimary,
           &MachineSortParametersSecondary, primary, secondary, machine_compare, MACHINE_SORT_CODES, false);
    if (!cmd_StatusStrings) return;
    for (int i = 0; cmd_StatusStrings[i]; ++i) {
        free(cmd_StatusStrings[i]);
        cmd_StatusStrings[i] = nullptr;
    }
    for (int i = 0; i < cmd_Nmachines; ++i)
        cmd_StatusStrings[i] = xq_strdup(format_status_gui(cmd_StatusList[i]));
}

std::vector<std::string> split_words(const char *text) {
    std::vector<std::string> words;
    if (!text) return words;
    std::string w;
    for (const char *p = text;; ++p) {
        if (*p == 0 || *p == ' ' || *p == '\t' || *p == '\n') {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (*p == 0) break;
        } else {
            w += *p;
        }
    }
    return words;
}

std::string group_expression(const char *text) {
    if (text && text[0] == '(') return text;
    std::string e = "(";
    bool first = true;
    for (const std::string &g : split_words(text)) {
        if (!first) e += "|";
        e += "^" + g + "$";
        first = false;
    }
    return e + ")";
}

int cmdParseQueryParms(const char *text) {
    free_procs();
    const int code = JobSelectionParameters;
    if (code >= 0 && code <= 2) {
        free_list(QuParms.users);
        QuParms.flags &= ~8;
        if (text && text[0] == '(') {
            QuParms.flags = 1;
        } else {
            std::vector<std::string> words = split_words(text);
            if (words.empty()) return 0;
            QuParms.users = strings_of(words);
            QuParms.flags = 8;
        }
    } else if (code >= 3 && code <= 5) {
        if (QuParms.hosts) {
            QuParms.flags &= ~64;
            free_list(QuParms.hosts);
        }
        std::string names;
        if (text && text[0] == '(') {
            // The expression over the machines of the last machine query;
            // the names are collected in a buffer that grows as it must.
            for (int i = 0; cmd_AllStatusStrings && i < cmd_NallMachines && cmd_AllStatusStrings[i]; ++i) {
                int rc = regmatch(cmd_AllStatusStrings[i], text);
                if (rc == 0) {
                    names += cmd_AllStatusStrings[i];
                    names += ' ';
                } else if (rc == 1) {
                    xcorv_dprintf(D_FULLDEBUG, "No match on reg expr.\n");
                } else {
                    xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                                  CV_CAT(33, 155, "2539-044 Error returned on reg expr match.\n"));
                    break;
                }
            }
            if (names.empty()) return 1;
        } else {
            names = text ? text : "";
        }
        std::vector<std::string> words = split_words(names.c_str());
        if (words.empty()) return 0;
        QuParms.hosts = strings_of(words);
        QuParms.flags = 64;
    } else if (code == 6) {
        free_list(QuParms.users);
        free_list(QuParms.hosts);
        char *converted = convert_stepname(text);
        std::vector<std::string> words = split_words(converted);
        bool blank = converted && strcmp(converted, " ") == 0;
        free(converted);
        if (blank || words.empty()) return 0;
        QueryProc *procs = static_cast<QueryProc *>(xq_malloc((words.size() + 1) * sizeof(QueryProc)));
        for (size_t i = 0; i < words.size(); ++i) {
            PROC_ID *id = ConvertToProcId(words[i].c_str());
            if (!id) {
                for (size_t j = 0; j < i; ++j) free(procs[j].host);
                free(procs);
                return 0;
            }
            procs[i].job = id->cluster;
            procs[i].step = id->proc;
            procs[i].host = xq_strdup(id->host);
            delete[] id->host;
        }
        QuParms.procs = procs;
        char buffer[4096];
        size_t used = 0;
        buffer[0] = 0;
        for (QueryProc *p = procs; p->job != 0; ++p) {
            int n = p->step >= 0
                        ? snprintf(buffer + used, sizeof buffer - used, "%s.%d.%d ", p->host, p->job, p->step)
                        : snprintf(buffer + used, sizeof buffer - used, "%s.%d ", p->host, p->job);
            if (n < 0 || used + size_t(n) >= sizeof buffer) break;
            used += size_t(n);
        }
        free_list(QuParms_procstring);
        QuParms_procstring = strings_of(split_words(buffer));
        QuParms.flags = 4;
    } else if ((code >= 7 && code <= 9) || (code >= 10 && code <= 12)) {
        free_list(QuParms.users);
        free_list(QuParms.hosts);
        QuParms.flags = 1;
        if (code >= 10) {
            free(JobGroupCompareString);
            JobGroupCompareString = xq_strdup(group_expression(text).c_str());
        }
    }
    return 1;
}

void cmdShowQueryParms() {
    const char *t = nullptr;
    switch (JobSelectionParameters) {
        case 0:
        case 1:
        case 2:
            t = JobUserSelectionString;
            break;
        case 3:
        case 4:
        case 5:
            t = JobHostSelectionString;
            break;
        case 10:
        case 11:
        case 12:
            t = JobGroupSelectionString;
            break;
        default:
            break;
    }
    t = t ? t : "";
    const unsigned long long F = D_ALWAYS | D_NLS;
    switch (JobSelectionParameters) {
        case 0:
            xcorv_dprintf(F, catd, CV_CAT(33, 82, "Show all running jobs owned by %1$s.\n"), t);
            break;
        case 1:
            xcorv_dprintf(F, catd, CV_CAT(33, 83, "Show all jobs not in running state owned by %1$s.\n"), t);
            break;
        case 2:
            xcorv_dprintf(F, catd, CV_CAT(33, 84, "Show all jobs owned by %1$s.\n"), t);
            break;
        case 3:
            xcorv_dprintf(F, catd, CV_CAT(33, 85, "Show all running jobs submitted to %1$s.\n"), t);
            break;
        case 4:
            xcorv_dprintf(F, catd, CV_CAT(33, 86, "Show all jobs not in running state submitted to %1$s.\n"),
                          t);
            break;
        case 5:
            xcorv_dprintf(F, catd, CV_CAT(33, 87, "Show all jobs submitted to %1$s.\n"), t);
            break;
        case 6:
            xcorv_dprintf(F, catd, CV_CAT(33, 91, "Show the following jobs:\n"));
            if (QuParms.procs && QuParms.procs->job != 0) {
                for (QueryProc *p = QuParms.procs; p->job != 0; ++p) {
                    if (p->step >= 0)
                        xcorv_dprintf(D_ALWAYS | D_NOHEADER, "   %s.%d.%d\n", p->host, p->job, p->step);
                    else
                        xcorv_dprintf(D_ALWAYS | D_NOHEADER, "   %s.%d\n", p->host, p->job);
                }
            } else {
                xcorv_dprintf(D_ALWAYS | D_NOHEADER, "   %s\n", JobSelectionString ? JobSelectionString : "");
            }
            break;
        case 7:
            xcorv_dprintf(F, catd, CV_CAT(33, 79, "Show all running jobs.\n"));
            break;
        case 8:
            xcorv_dprintf(F, catd, CV_CAT(33, 80, "Show all jobs not running.\n"));
            break;
        case 9:
            xcorv_dprintf(F, catd, CV_CAT(33, 81, "Show all jobs.\n"));
            break;
        case 10:
            xcorv_dprintf(F, catd, CV_CAT(33, 88, "Show all running jobs in group %1$s.\n"), t);
            break;
        case 11:
            xcorv_dprintf(F, catd, CV_CAT(33, 89, "Show all jobs not in running state in group %1$s.\n"), t);
            break;
        case 12:
            xcorv_dprintf(F, catd, CV_CAT(33, 90, "Show all jobs in group %1$s.\n"), t);
            break;
        default:
            break;
    }
}

int regmatch(const char *text, const char *expression) {
    regex_t re;
    int rc = regcomp(&re, expression ? expression : "", REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n"),
            long(rc));
        return rc;
    }
    rc = regexec(&re, text ? text : "", 0, nullptr, 0);
    regfree(&re);
    return rc == 0 ? 0 : rc == REG_NOMATCH ? 1 : rc;
}

int regcheck(const char *expression) {
    regex_t re;
    int rc = regcomp(&re, expression ? expression : "", REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return 0;
    }
    char text[512];
    size_t n = regerror(rc, &re, text, sizeof text);
    if (n > 0 && text[0])
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 195, "2539-087 Problem with regular expression:\n\t%s\n"), text);
    else
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n"),
            long(rc));
    return rc;
}

char *convert_stepname(const char *text) {
    std::string out;
    for (const std::string &word : split_words(text)) {
        size_t last = word.rfind('.');
        std::string step = last == std::string::npos ? word : word.substr(last + 1);
        std::string piece;
        if (!step.empty() && isdigit(static_cast<unsigned char>(step[0]))) {
            piece = word;
        } else if (last != std::string::npos) {
            std::string cut = word.substr(0, last);
            size_t before = cut.rfind('.');
            int job = atoi((before == std::string::npos ? cut : cut.substr(before + 1)).c_str());
            for (int i = 0; cmd_ProcList && i < cmd_Nprocs && cmd_ProcList[i]; ++i) {
                const Proc *p = cmd_ProcList[i];
                if (p->job_number == job && p->step_name && step == p->step_name) {
                    piece = cut + "." + std::to_string(p->step_number);
                    break;
                }
            }
        }
        if (out.size() + piece.size() + 1 >= 1024) break;
        out += piece + " ";
    }
    return xq_strdup(out.c_str());
}

int cmdClassSelection(int mode, int *count, char ***list) {
    int result = 0, capacity = 0;
    if (!machine_status) return 0;
    int *positions = nullptr, n = 0;
    if (!XmListGetSelectedPos(machine_status, &positions, &n)) n = 0;
    // One query per machine: a query's host list only grows, so one shared
    // by every machine would answer each with the machines before it too.
    for (int k = 0; k < n; ++k) {
        int index = positions[k] - 1;
        if (index < 0 || index >= cmd_Nmachines || !cmd_StatusList[index]) continue;
        void *query = cv_query(CV_QUERY_MACHINES);
        if (!query) break;
        char *name = xq_strdup(cmd_StatusList[index]->name);
        char *names[2] = {name, nullptr};
        int rc = cv_set_request(query, 64, names, 0);
        int error = 0, got = 0;
        if (rc != 0) {
            xcorv_dprintf(D_FULLDEBUG, "cv_set_request error is %1$ld.\n", long(rc));
        } else {
            void *m = cv_get_objs(query, 2, CM_connected, &got, &error);
            if (error != 0) {
                xcorv_dprintf(D_FULLDEBUG, "cv_get_objs error is %1$ld.\n", long(error));
                rc = error;
            } else {
                rc = xq_GetClasses(m, name, mode, list, count, &capacity);
            }
        }
        if (rc != 0) {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 171, "2539-063 Could not get class information for %s.\n"), name);
            result = rc;
        }
        free(name);
        cv_free_objs(query);
        cv_deallocate(query);
    }
    free(positions);
    return result;
}

char *group_default_of(const char *configured, const char *user) {
    if (!configured) return nullptr;
    if (strcasecmp(configured, "Unix_Group") != 0) return xq_strdup(configured);
    char buf[1024];
    struct passwd pw, *pp = nullptr;
    if (!user || getpwnam_r(user, &pw, buf, sizeof buf, &pp) != 0 || !pp) return nullptr;
    char gbuf[1024];
    struct group gr, *gp = nullptr;
    if (getgrgid_r(pp->pw_gid, &gr, gbuf, sizeof gbuf, &gp) != 0 || !gp) return nullptr;
    return xq_strdup(gp->gr_name);
}

char *cmdGetGroupDefault(const char *user) {
    if (!user) return nullptr;
    // The user's default group of the administration file; without one,
    // the group a job gets when it names none.
    std::string group = xq_user_default_group(user);
    return group_default_of(group.empty() ? "No_Group" : group.c_str(), user);
}

void cmdResetSelectionCb(Widget, XtPointer which, XtPointer) {
    if (reinterpret_cast<intptr_t>(which) == 1)
        JobResetSelect();
    else
        HostResetSelect();
}

int xq_GetClasses(void *machine, const char *name, int which, char ***list, int *count, int *capacity) {
    CvMachine *m = dynamic_cast<CvMachine *>(static_cast<Element *>(machine));
    if (m && !m->_run_policy) m->applyRunpolicyText();
    if (!m || !m->_run_policy) {
        xcorv_dprintf(D_FULLDEBUG,
                      "CvMachine object associated with %s does not contain CvRunpolicy object.\n",
                      name ? name : "");
        return 4;
    }
    if (m->_run_policy->runclasses.empty()) {
        xcorv_dprintf(D_FULLDEBUG,
                      "CvRunpolicy object associated with %s does not contain any CvRunclass object.\n",
                      name ? name : "");
        return 4;
    }
    for (const CvRunclass &c : m->_run_policy->runclasses) {
        bool drained = (c.flags & (CvRunclass::FLAG_DRAINED | CvRunclass::FLAG_DRAINING)) != 0;
        if ((which == 116) != drained) continue;
        if (!*list) {
            *capacity = 10;
            gui_list_realloc(list, 0, capacity, 10, sizeof(char *));
        } else if (*count >= *capacity) {
            gui_list_realloc(list, *count, capacity, 10, sizeof(char *));
        }
        (*list)[(*count)++] = xq_strdup(c.name.chars());
        (*list)[*count] = nullptr;
    }
    return 0;
}
