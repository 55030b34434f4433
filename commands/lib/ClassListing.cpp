// cvclass's listings (see ClassListing.h).
#include "commands/lib/ClassListing.h"

#include <nl_types.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/CvClassQuery.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/api/Formatters.h"
#include "cvapi/config/CvConfigTree.h"

namespace cvclass {

char **Selected_Classes = nullptr;
int Verbose = 0;
int W_option = 0;
int Cmd_Debug = 0;
Vector<string> classes_with_freevalue_limited_by_max_starters(0, 5);
Vector<string> classes_with_maxvalue_limited_by_max_starters(0, 5);
Vector<string> classes_with_freevalue_limited_by_max_jobs(0, 5);
DISPLAY_RECORD class_disp_recs[12];

namespace {

string my_string;
char *quote_buffer = nullptr;
size_t quote_capacity = 0;

const int kNameWidth = 15;

string cpu_text(int64_t v) {
    if (v < 0) return string("undefined");
    if (v >= 2147483647LL) return string("unlimited");
    return AbbreviatedTimeFormat(v);
}

string slots_text(int v) {
    if (v < 0) v = 0;
    string t;
    if (!W_option && v > 9999)
        t = "9999+";
    else
        t.sprintf("%d", v);
    return t;
}

string name_text(const char *name) {
    string n = name ? name : "";
    if (n == "data_stage") n = string("*") + n;
    if (!W_option && n.length() > kNameWidth) n = string(n.chars(), kNameWidth - 1) + "-";
    return n;
}

string comment_text(const char *comment) {
    string c = comment ? comment : "";
    if (!W_option && c.length() > 256) c = string(c.chars(), 255) + "-";
    return c;
}

// A header or dash line of records [first, first + 6): record 0 and 5 of
// the six left-justified, the others right-justified.
void print_line(int first, bool dashes) {
    string line;
    for (int i = 0; i < 6; ++i) {
        DISPLAY_RECORD *r = &class_disp_recs[first + i];
        string cell;
        if (dashes) {
            print_separator(cell, r, catgets(catd, 7, 75, "-"));
        } else {
            const char *h = catgets(catd, r->set, r->number, r->name);
            resize_disp_rec(r, h);
            print_with_width(cell, r, h, i != 0 && i != 5);
        }
        if (i) line += " ";
        line += cell;
    }
    dprintfx(CMD_MSG, 7, 11, "%1$s\n", line.chars());
}

// "name(value) " for each resource of a first/next walk.
string resource_list(void *cls, int first) {
    string out;
    void *r = nullptr;
    for (cv_get_data(cls, first, &r); r; cv_get_data(cls, first + 1, &r)) {
        char *name = nullptr;
        int64_t value = 0;
        cv_get_data(r, CV_DATA_RESOURCE_NAME, &name);
        cv_get_data(r, CV_DATA_RESOURCE_VALUE, &value);
        string v;
        if (name &&
            (strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
             strcasecmp(name, "ConsumableLargePageMemory") == 0))
            v = AbbreviatedByteFormat3(value);
        else
            v.sprintf("%lld", (long long)value);
        out += string(name ? name : "") + "(" + v + ") ";
        free(name);
    }
    return out;
}

// The footnote of one vector: message `several` or `one` with the names
// quoted and joined by ", ".
void footnote(const Vector<string> &names, int several, const char *several_text, int one,
              const char *one_text, bool &separated) {
    if (names.size() < 1) return;
    if (!separated) {
        dprintfx(CMD_MSG, 14, 377,
                 "--------------------------------------------------------------------------------\n");
        separated = true;
    }
    string list;
    for (int i = 0; i < names.size(); ++i) {
        if (i) list += ", ";
        list += string("\"") + names[i] + "\"";
    }
    if (names.size() == 1)
        dprintfx(CMD_MSG, 7, one, one_text, list.chars());
    else
        dprintfx(CMD_MSG, 7, several, several_text, list.chars());
}

void footnotes(const Vector<string> &max_starters, const Vector<string> &free_starters,
               const Vector<string> &free_jobs) {
    bool separated = false;
    footnote(max_starters, 55,
             "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
             56, "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
             separated);
    footnote(free_starters, 57,
             "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n", 58,
             "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
             separated);
    footnote(free_jobs, 59,
             "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n", 60,
             "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n", separated);
}

// The requested names (in request order) that the vector holds.
Vector<string> requested_in(const Vector<string> &v) {
    Vector<string> out(0, 5);
    for (char **c = Selected_Classes; c && *c; ++c)
        if (v.find(string(*c), nullptr)) out.insert(string(*c));
    return out;
}

char *get_text(void *cls, int code) {
    char *t = nullptr;
    cv_get_data(cls, code, &t);
    return t;
}

int get_int(void *cls, int code) {
    int v = 0;
    cv_get_data(cls, code, &v);
    return v;
}

string list_text(void *cls, int code) {
    char **l = nullptr;
    cv_get_data(cls, code, &l);
    string t = strings_to_string(l);
    free_strings(l);
    return t;
}

string limits_text(void *cls, int code, string &(*fmt)(string &, int64_t, int64_t)) {
    int64_t hard = -1, soft = -1;
    cv_get_data(cls, code, &hard);
    cv_get_data(cls, code + 1, &soft);
    string out;
    fmt(out, hard, soft);
    return out;
}

string decimal(int v) {
    string t;
    t.sprintf("%d", v);
    return t;
}

}  // namespace

void init_default_disp_recs() {
    struct Row {
        const char *name;
        int number;
        int width;
    } rows[12] = {{"Name", 64, 15}, {"MaxJobCPU", 65, 14},  {"MaxProcCPU", 67, 14},
                  {"Free", 69, 5},  {"Max", 71, 5},         {"Description", 73, -21},
                  {" ", 74, 15},    {"d+hh:mm:ss", 66, 14}, {"d+hh:mm:ss", 68, 14},
                  {"Slots", 70, 5}, {"Slots", 72, 5},       {" ", 74, -21}};
    for (int i = 0; i < 12; ++i)
        set_disp_rec(&class_disp_recs[i], rows[i].name, 7, rows[i].number, rows[i].width);
}

string FormatClassShortRecord(int mode, const char *name, int64_t job_cpu, int64_t proc_cpu, int free_slots,
                              int max_slots, const char *comment) {
    const string n = name_text(name), c = comment_text(comment);
    const string f = slots_text(free_slots), m = slots_text(max_slots);
    if (mode == 8) {
        resize_disp_rec(&class_disp_recs[0], n.chars());
        resize_disp_rec(&class_disp_recs[3], f.chars());
        resize_disp_rec(&class_disp_recs[4], m.chars());
        resize_disp_rec(&class_disp_recs[5], c.chars());
        return string();
    }
    const string cells[6] = {n, cpu_text(job_cpu), cpu_text(proc_cpu), f, m, c};
    string row;
    for (int i = 0; i < 6; ++i) {
        string cell;
        print_with_width(cell, &class_disp_recs[i], cells[i].chars(), i != 0 && i != 5);
        if (i) row += " ";
        row += cell;
    }
    return row;
}

void print_class_headers() {
    for (int i = 0; i < 6; ++i) class_disp_recs[6 + i].width = class_disp_recs[i].width;
    print_line(0, false);
    print_line(6, false);
    print_line(0, true);
}

const char *strings_to_string(char **list) {
    my_string = "";
    for (char **p = list; p && *p; ++p) my_string += string(*p) + " ";
    return my_string.chars();
}

char *RemoveQuotes(char *text) {
    const char *t = text ? text : "";
    if (t[0] == '"') ++t;
    size_t n = strlen(t);
    if (text && text[0] == '"' && n > 0 && t[n - 1] == '"') --n;
    if (quote_capacity < n + 2) {
        char *grown = static_cast<char *>(realloc(quote_buffer, n + 2));
        if (!grown) OutOfMemory();
        quote_buffer = grown;
        quote_capacity = n + 2;
    }
    memcpy(quote_buffer, t, n);
    quote_buffer[n] = '\0';
    return text && text[0] != '"' ? text : quote_buffer;
}

char *pad_class_user_name(char *user, int width) {
    string name = string("User ") + (user ? user : "");
    int pad = width - int(name.length());
    string out = pad > 0 ? string(std::string(size_t(pad), ' ').c_str()) + name : name;
    if (width >= 0 && int(out.length()) > width) out = string(out.chars(), size_t(width));
    return strdup(out.chars());
}

void note_class_constraints(const char *name, int bits) {
    if (bits & 1) classes_with_freevalue_limited_by_max_starters.insert(string(name));
    if (bits & 2) classes_with_maxvalue_limited_by_max_starters.insert(string(name));
    if (bits & 4) classes_with_freevalue_limited_by_max_jobs.insert(string(name));
}

void DisplayConstrainedGlobalInfo() {
    footnotes(classes_with_maxvalue_limited_by_max_starters, classes_with_freevalue_limited_by_max_starters,
              classes_with_freevalue_limited_by_max_jobs);
}

void DisplayConstrainedClassListInfo() {
    if (!Selected_Classes) return;
    footnotes(requested_in(classes_with_maxvalue_limited_by_max_starters),
              requested_in(classes_with_freevalue_limited_by_max_starters),
              requested_in(classes_with_freevalue_limited_by_max_jobs));
}

void print_class_long(void *cls) {
    char *name = get_text(cls, CV_DATA_CLASS_NAME);
    const char *n = name ? name : "";
    dprintfx(CMD_MSG, 7, 12, "=============== Class %1$s ===============\n", n);
    dprintfx(CMD_MSG, 7, 5, "                Name: %1$s\n", n);
    dprintfx(CMD_MSG, 7, 6, "            Priority: %1$d\n", get_int(cls, CV_DATA_CLASS_PRIORITY));
    dprintfx(CMD_MSG, 7, 7, "       Exclude_Users: %1$s\n",
             list_text(cls, CV_DATA_CLASS_EXCLUDE_USERS).chars());
    dprintfx(CMD_MSG, 7, 8, "       Include_Users: %1$s\n",
             list_text(cls, CV_DATA_CLASS_INCLUDE_USERS).chars());
    dprintfx(CMD_MSG, 7, 13, "      Exclude_Groups: %1$s\n",
             list_text(cls, CV_DATA_CLASS_EXCLUDE_GROUPS).chars());
    dprintfx(CMD_MSG, 7, 14, "      Include_Groups: %1$s\n",
             list_text(cls, CV_DATA_CLASS_INCLUDE_GROUPS).chars());
    dprintfx(CMD_MSG, 7, 82, "          Exclude_Vq: %1$s\n",
             list_text(cls, CV_DATA_CLASS_EXCLUDE_VQ).chars());
    dprintfx(CMD_MSG, 7, 83, "          Include_Vq: %1$s\n",
             list_text(cls, CV_DATA_CLASS_INCLUDE_VQ).chars());
    dprintfx(CMD_MSG, 7, 10, "               Admin: %1$s\n", list_text(cls, CV_DATA_CLASS_ADMIN).chars());
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    if (cl && cl->scale_across_configured())
        dprintfx(CMD_MSG, 7, 84, "  Allow_Scale_Across: %1$s\n",
                 get_int(cls, CV_DATA_CLASS_ALLOW_SCALE_ACROSS) ? "True" : "False");
    dprintfx(CMD_MSG, 7, 88, "            Max_node: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_MAX_NODE)).chars());
    dprintfx(CMD_MSG, 7, 19, "             Maxjobs: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_MAXJOBS)).chars());
    dprintfx(CMD_MSG, 7, 35, "Resource_requirement: %1$s\n",
             resource_list(cls, CV_DATA_CLASS_RESOURCE_REQ_FIRST).chars());
    dprintfx(CMD_MSG, 7, 76, "   Node Resource Req: %1$s\n",
             resource_list(cls, CV_DATA_CLASS_NODE_RESOURCE_REQ_FIRST).chars());
    dprintfx(CMD_MSG, 7, 85, "       Max Resources: %1$s\n",
             resource_list(cls, CV_DATA_CLASS_MAX_RESOURCES_FIRST).chars());
    dprintfx(CMD_MSG, 7, 86, "  Max Node Resources: %1$s\n",
             resource_list(cls, CV_DATA_CLASS_MAX_NODE_RESOURCES_FIRST).chars());
    char *comment = get_text(cls, CV_DATA_CLASS_COMMENT);
    dprintfx(CMD_MSG, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(comment));
    free(comment);
    char *ckpt_dir = get_text(cls, CV_DATA_CLASS_CKPT_DIR);
    dprintfx(CMD_MSG, 7, 36, "      Class_ckpt_dir: %1$s\n", ckpt_dir ? ckpt_dir : "");
    free(ckpt_dir);
    dprintfx(CMD_MSG, 7, 53, "          Ckpt_limit: %1$s\n",
             limits_text(cls, 3716, FormatTimeLimits).chars());
    dprintfx(CMD_MSG, 7, 45, "    Wall_clock_limit: %1$s\n",
             limits_text(cls, 3718, FormatTimeLimits).chars());
    dprintfx(CMD_MSG, 7, 63, "Def_wall_clock_limit: %1$s\n",
             limits_text(cls, 3745, FormatTimeLimits).chars());
    dprintfx(CMD_MSG, 7, 46, "       Job_cpu_limit: %1$s\n",
             limits_text(cls, 3720, FormatTimeLimits).chars());
    dprintfx(CMD_MSG, 7, 47, "           Cpu_limit: %1$s\n",
             limits_text(cls, 3722, FormatTimeLimits).chars());
    dprintfx(CMD_MSG, 7, 48, "          Data_limit: %1$s\n",
             limits_text(cls, 3724, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 77, "            As_limit: %1$s\n",
             limits_text(cls, 3749, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 78, "         Nproc_limit: %1$s\n",
             limits_text(cls, 3751, FormatUnitLimits).chars());
    dprintfx(CMD_MSG, 7, 79, "       Memlock_limit: %1$s\n",
             limits_text(cls, 3753, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 80, "         Locks_limit: %1$s\n",
             limits_text(cls, 3755, FormatUnitLimits).chars());
    dprintfx(CMD_MSG, 7, 81, "        Nofile_limit: %1$s\n",
             limits_text(cls, 3757, FormatUnitLimits).chars());
    dprintfx(CMD_MSG, 7, 49, "          Core_limit: %1$s\n",
             limits_text(cls, 3726, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 50, "          File_limit: %1$s\n",
             limits_text(cls, 3728, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 51, "         Stack_limit: %1$s\n",
             limits_text(cls, 3730, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 52, "           Rss_limit: %1$s\n",
             limits_text(cls, 3732, FormatByteLimits).chars());
    dprintfx(CMD_MSG, 7, 29, "                Nice: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_NICE)).chars());
    dprintfx(CMD_MSG, 7, 30, "          Free_slots: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_FREE_SLOTS)).chars());
    dprintfx(CMD_MSG, 7, 31, "       Maximum_slots: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_MAX_SLOTS)).chars());
    dprintfx(CMD_MSG, 7, 39, "     Max_total_tasks: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_MAX_TOTAL_TASKS)).chars());
    dprintfx(CMD_MSG, 7, 61, " Max_proto_instances: %1$s\n",
             decimal(get_int(cls, CV_DATA_CLASS_MAX_PROTO_INSTANCES)).chars());
    dprintfx(CMD_MSG, 7, 87, " Stripe_min_networks: %1$s\n",
             get_int(cls, CV_DATA_CLASS_STRIPE_MIN_NETWORKS) ? "True" : "False");
    char *preempt = get_text(cls, CV_DATA_CLASS_PREEMPT_CLASS);
    char *start = get_text(cls, CV_DATA_CLASS_START_CLASS);
    dprintfx(CMD_MSG, 7, 40, "       Preempt_class: %1$s\n", preempt ? preempt : "");
    dprintfx(CMD_MSG, 7, 41, "         Start_class: %1$s\n", start ? start : "");
    free(preempt);
    free(start);
    void *u = nullptr;
    for (cv_get_data(cls, CV_DATA_CLASS_USER_FIRST, &u); u; cv_get_data(cls, CV_DATA_CLASS_USER_NEXT, &u)) {
        char *user = get_text(u, CV_DATA_CLASS_USER_NAME);
        if (!user) continue;
        char *padded = pad_class_user_name(user, 20);
        dprintfx(CMD_MSG, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
                 padded, get_int(u, CV_DATA_CLASS_USER_MAXIDLE), get_int(u, CV_DATA_CLASS_USER_MAXQUEUED),
                 get_int(u, CV_DATA_CLASS_USER_MAXJOBS), get_int(u, CV_DATA_CLASS_USER_MAX_TOTAL_TASKS));
        free(padded);
        free(user);
    }
    free(name);
}

}  // namespace cvclass
