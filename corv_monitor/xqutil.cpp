// Configuration access: what the library's configuration says, turned into
// the three records the front end reads (config_info, this_user,
// builder_info).
//
// Administrators are the users of CORV_ADMIN; under DORUM every user, and
// under DCE whom the library names: the front end only decides which menus
// are offered, the daemons check the real rights of every request. A DORUM
// or DCE set-up without its group keywords stops the front end at start.
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "corv_monitor/xcorv.h"
#include "cvapi/api/CvControl.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/NetProcess.h"

// Loads the cluster configuration and the user's rights into plain C records of malloc'd strings
// and null-ended lists. init_params drives it: it checks for the admin file, empties the old
// configuration record, has xq_get_config refill it, settles which central manager to use, and
// then calls set_user_info. That order matters, because the user record is built from the
// administrator flag and the DCE switch found just before. xq_get_builder_config fills its own
// record separately from the stanzas. The records own their strings, so each is freed and reset as
// a whole before a second fill.
ConfigInfo config_info;
ThisUser this_user;
BuilderInfo builder_info;
char *Admin_File = nullptr;
// Host name of the central manager in use, owned here and replaced by each init_params call.
char *CM_connected = nullptr;
int Is_Ravlin_Administrator = 0;
unsigned NameService = 0;

// Memory comes back zero-filled, and the list builders rely on that for their closing null
// pointer. A non-zero request never returns null, since the program ends instead; only size 0
// gives null.
void *xq_malloc(size_t size) {
    if (size == 0) {
        xcorv_dprintf(D_FULLDEBUG, "Calling xq_malloc with size=0.\n");
        return nullptr;
    }
    void *p = calloc(1, size);
    if (!p) {
        // The cast matches the %d of the message, because a size_t passed through the variable
        // arguments would not.
        xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                      CV_CAT(33, 154, "2539-043 Unable to malloc() %d bytes of memory.\n"), int(size));
        exit(1);
    }
    return p;
}

// Null passes through as null, so optional settings can be copied without a test. An empty string
// still takes one byte for its terminator and so never meets the size 0 case. The copy is released
// with free.
char *xq_strdup(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(xq_malloc(n));
    memcpy(p, text, n);
    return p;
}

namespace {

// One slot more than the entries is allocated and stays null as the end mark: two names take three
// slots. An empty vector therefore gives a list holding just the null, not a null pointer.
char **text_list(const std::vector<std::string> &v) {
    char **l = static_cast<char **>(xq_malloc((v.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i) l[i] = xq_strdup(v[i].c_str());
    return l;
}

std::vector<std::string> strings_of(const std::vector<string> &v) {
    std::vector<std::string> r;
    for (const string &s : v) r.push_back(s.chars());
    return r;
}

// The comparison is exact and case-sensitive, for user names as well as for resource and group
// names.
bool contains(const std::vector<std::string> &list, const char *name) {
    for (const std::string &s : list)
        if (s == name) return true;
    return false;
}

// Keeps the order of first appearance. Empty names are dropped here, which is how the leftover
// pieces that resource_name turns into "" disappear.
void add_unique(std::vector<std::string> &list, const std::string &name) {
    if (!name.empty() && !contains(list, name.c_str())) list.push_back(name);
}

// The name of a resource item "name(amount)" (or a bare name); "" for the
// rest of an amount written with blanks ("8 gb)").
std::string resource_name(const char *item) {
    std::string s = item ? item : "";
    // With "mem(8 gb)" split at the blank, "mem(8" passes and is cut to "mem", while "gb)" has a
    // closing bracket without an opening one and gives "". A piece such as "8" fails the letter
    // test. The cast is needed because isalpha is undefined for negative char values.
    if (s.empty() || !isalpha(static_cast<unsigned char>(s[0])) ||
        (s.find(')') != std::string::npos && s.find('(') == std::string::npos))
        return "";
    size_t p = s.find('(');
    if (p != std::string::npos) s.resize(p);
    // Drops blanks between the name and its bracket, so "mem (2)" gives "mem".
    size_t e = s.find_last_not_of(" \t");
    return e == std::string::npos ? "" : s.substr(0, e + 1);
}

void free_config_info() {
    ConfigInfo &c = config_info;
    free(c.central_manager);
    free_strings(c.cm_list);
    free_strings(c.status_machines);
    free(c.cm_record_dir);
    free(c.master_path);
    free_strings(c.schedd_hosts);
    free(c.scheduler_type);
    free(c.dce_admin_group);
    free(c.security_mechanism);
    free(c.local_cluster);
    // These names sit in an array inside the record, not in a null-ended list, so they are freed
    // one by one.
    for (char *&n : c.cluster_names) {
        free(n);
        n = nullptr;
    }
    free(c.reservations_program);
    free(c.task_guide_program);
    // Resetting the whole record clears the freed pointers and puts the counts back to their
    // initial values; xq_get_config appends at those counts and would otherwise carry on from the
    // old ones.
    c = ConfigInfo();
}

// The scheduler type as the configuration names it: the library's value
// for the types it schedules with, and GANG as written.
std::string scheduler_name(const CvCluster *cluster) {
    // The text belongs to the caller and is an array from new, hence delete[] once it is copied;
    // null means the keyword is not set.
    char *raw = CvConfigTree::param("SCHEDULER_TYPE");
    std::string name;
    if (raw) {
        std::string t = raw;
        delete[] raw;
        // Surrounding blanks are cut and case is ignored, so " backfill " becomes "BACKFILL". A
        // value of blanks alone becomes empty and matches none of the known names.
        size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
        t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
        for (const char *known : {"CV_DEFAULT", "BACKFILL", "API", "GANG"})
            if (strcasecmp(t.c_str(), known) == 0) name = known;
    }
    // Reached when the keyword is unset or holds an unknown word; the type the library settled on
    // then decides.
    if (name.empty()) {
        switch (cluster->scheduler_type()) {
            case CV_SCHED_BACKFILL:
                name = "BACKFILL";
                break;
            case CV_SCHED_API:
                name = "API";
                break;
            default:
                name = "CV_DEFAULT";
                break;
        }
    }
    return name;
}

// The value of a security group keyword, which must be set and, under
// DCE, name an existing DCE group; the program ends when it does not.
const char *security_group(const CvCluster *cluster, CvKeyword keyword, const char *mechanism) {
    // The result is the pointer the library gave, so a caller that keeps it makes its own copy, as
    // xq_get_config does for the admin group.
    const char *group = cluster->get_string(keyword);
    const CvKeywordInfo *info = cv_keyword(keyword);
    const char *name = info ? info->name : "";
    if (!group || !*group) {
        xcorv_dprintf(
            D_ALWAYS | D_NOHEADER | D_NLS, catd,
            CV_CAT(8, 35,
                   "%1$s: 2512-191 %2$s is enabled for this Corvane cluster. The %3$s keyword of the "
                   "configuration file must be assigned a value.\n"),
            MyName, mechanism, name);
        exit(1);
    }
    // This is the literal passed by the caller, not the configured mechanism. Calls made with
    // "DORUM" stop after the test for a value; those made with "DCE" go on to look the group up.
    if (strcmp(mechanism, "DCE") == 0) {
        // The name is quoted because the command runs through a shell. Only the exit status
        // counts, and a command that cannot be started also ends the program.
        std::string cmd = "dcecp -c group show " + cmd_quote(group) + " > /dev/null";
        if (system(cmd.c_str()) != 0) {
            xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, catd,
                          CV_CAT(8, 33,
                                 "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s "
                                 "associated with the %3$s keyword.\n"),
                          MyName, group, name);
            exit(1);
        }
    }
    return group;
}

}  // namespace

// Expects an empty config_info, since it overwrites pointers without freeing them. It returns -1
// when the process object cannot be created and 0 otherwise, even when no cluster or local
// settings were found; in both failures central_manager stays null, which is what init_params
// tests.
int xq_get_config(const char *user) {
    static Printer *quiet = nullptr;
    if (!quiet) {
        // Made once and kept for later calls, with a reference of its own. It is the default
        // printer only while the process object is being created.
        quiet = new Printer(-1, 0);
        quiet->get_ref();
    }
    // The default printer belongs to whoever set it (the process's own one
    // is never released): it is only put back here, not counted.
    Printer *def = Printer::setDefPrinter(quiet);
    try {
        ApiProcess::theApiProcess = ApiProcess::create(1);
    } catch (CvError *e) {
        // The previous printer is put back before explain, so that the error is not reported while
        // the quiet one is still the default.
        Printer::setDefPrinter(def);
        e->explain(D_ALWAYS);
        delete e;
        return -1;
    }
    Printer::setDefPrinter(def);

    CvCluster *cluster = CvConfigTree::this_cluster;
    const CvLocalSettings *local = CvConfigTree::local_settings();
    if (!cluster || !local) return 0;
    ConfigInfo &c = config_info;
    c.security_mechanism = xq_strdup(cluster->get_string(KW_SECURITY_MECHANISM));
    // An unset mechanism becomes "" so that the comparisons below never get a null pointer.
    const char *mechanism = c.security_mechanism ? c.security_mechanism : "";
    const bool dorum = strcasecmp(mechanism, "DORUM") == 0;
    if (dorum) {
        // The returned groups are not used; the calls are made because security_group ends the
        // program when a keyword has no value.
        for (CvKeyword kw : {KW_SEC_ADMIN_GROUP, KW_SEC_SERVICES_GROUP}) security_group(cluster, kw, "DORUM");
    }
    if (cv_dce_security_on()) {
        c.dce_enabled = 1;
        // DCE can be on while the configured mechanism is something else. The DCE keywords are
        // read only when the mechanism is DCE itself, otherwise the general security ones.
        const bool dce = strcasecmp(mechanism, "DCE") == 0;
        string name, uuid;
        if (get_my_dce_identity(ApiProcess::theApiProcess, &name, &uuid) != 0) {
            xcorv_dprintf(D_ALWAYS | D_NOHEADER | D_NLS, catd,
                          CV_CAT(8, 28,
                                 "%1$s: 2512-190 DCE is enabled for this Corvane cluster. However, %2$s is "
                                 "unable to determine your DCE identity. Your DCE credentials may have "
                                 "expired.\n"),
                          MyName, MyName);
            exit(1);
        }
        const char *admin = security_group(cluster, dce ? KW_DCE_ADMIN_GROUP : KW_SEC_ADMIN_GROUP, "DCE");
        c.dce_admin_group = xq_strdup(admin);
        // The limit is the five minutes of the message, in seconds: 299 left ends the program, 300
        // goes on.
        if (remaining_dce_cred_life(ApiProcess::theApiProcess) < 300) {
            xcorv_dprintf(
                D_ALWAYS | D_NOHEADER | D_NLS, catd,
                CV_CAT(8, 32,
                       "%1$s: 2512-194 The requested operation did not complete since the remaining "
                       "lifetimes of your DCE credentials are less than 5 minutes.\n"),
                MyName);
            exit(1);
        }
        security_group(cluster, dce ? KW_DCE_SERVICES_GROUP : KW_SEC_SERVICES_GROUP, "DCE");
    }

    // Machines: the job queue daemons that may be asked, and the machines
    // that get a line even when the query does not return them.
    const std::vector<string> &machines = cluster->machines();
    // Sized for every machine plus the end mark. Machines without a stanza or without either
    // daemon are skipped, so fewer slots may be filled, and the zeroed rest keeps the list
    // null-ended.
    c.status_machines = static_cast<char **>(xq_malloc((machines.size() + 1) * sizeof(char *)));
    std::vector<std::string> candidates;
    for (const string &m : machines) {
        CvStanza *s = CvConfigTree::find_stanza(m.chars(), CV_MACHINE);
        if (!s) continue;
        // A submit-only machine counts as running neither daemon, whatever its other keywords say.
        bool schedd = s->get_bool(KW_SCHEDD_RUNS_HERE) && !s->get_bool(KW_SUBMIT_ONLY);
        bool startd = s->get_bool(KW_STARTD_RUNS_HERE) && !s->get_bool(KW_SUBMIT_ONLY);
        if (schedd) candidates.push_back(m.chars());
        if (schedd || startd) c.status_machines[c.status_machine_count++] = xq_strdup(m.chars());
        // Each stanza found has to be given back, also on paths added later; the early continue
        // above is taken only when there was none.
        s->rel_ref("xq_get_config");
    }

    std::vector<std::string> cms = strings_of(cluster->central_managers());
    // The first name is taken as the central manager. With an empty list it stays null, and
    // init_params ends the program.
    if (!cms.empty()) {
        c.central_manager = xq_strdup(cms[0].c_str());
        c.cm_list = text_list(cms);
        c.cm_count = int(cms.size());
    }
    c.cm_port = unsigned(local->negotiator_stream_port());
    c.cm_record_dir = xq_strdup(local->log_dir());
    c.name_service = 0;
    c.master_path = xq_strdup(local->daemon(CV_MASTER).program.chars());

    // Under DORUM every user may try; the daemons check the real rights.
    std::vector<std::string> admins = strings_of(cluster->administrators());
    // DCE is asked first and overrides the other two cases; the administrator list is searched
    // only when neither DCE nor DORUM applies.
    if (c.dce_enabled)
        c.is_administrator = user_is_cv_administrator(ApiProcess::theApiProcess);
    else
        c.is_administrator = dorum || contains(admins, user) ? 1 : 0;

    std::vector<std::string> schedds;
    for (const string &m : machines) {
        CvStanza *s = CvConfigTree::find_stanza(m.chars(), CV_MACHINE);
        if (!s) continue;
        // A machine must both carry the host keyword and have passed the first loop, so a
        // submit-only machine is left out even if it is named a schedd host.
        if (s->get_bool(KW_SCHEDD_HOST) && contains(candidates, m.chars())) schedds.push_back(m.chars());
        s->rel_ref("xq_get_config");
    }
    c.schedd_hosts = text_list(schedds);
    c.schedd_host_count = int(schedds.size());

    c.scheduler_type = xq_strdup(scheduler_name(cluster).c_str());
    c.resource_use = 0;
    // One A_ON anywhere in the accounting list is enough, in any case of letters.
    for (const string &a : cluster->get_list(KW_ACCT))
        if (strcasecmp(a.chars(), "A_ON") == 0) c.resource_use = 1;
    c.consumable_cpus_mode = 0;

    if (cluster->multicluster() && !cluster->name().empty()) {
        c.local_cluster = xq_strdup(cluster->name().chars());
        for (const string &n : cluster->clusters()) {
            // At most ten cluster names are stored; the names of further clusters are left out.
            if (c.cluster_count >= 10) break;
            c.cluster_names[c.cluster_count++] = xq_strdup(n.chars());
        }
    }
    c.velquon_enabled = cluster->vq_enabled() ? 1 : 0;
    const char *res = cluster->get_string(KW_RESERVATIONS_WINDOW);
    const char *tg = cluster->get_string(KW_TASK_GUIDE);
    // A keyword set to an empty value is treated like one not set, so readers need to test only
    // for null.
    c.reservations_program = res && *res ? xq_strdup(res) : nullptr;
    c.task_guide_program = tg && *tg ? xq_strdup(tg) : nullptr;
    return 0;
}

// Gives the first line of the record file as a malloc'd host name. Any failure, from a missing
// directory to an invalid name, gives null, and init_params then falls back on the configured
// manager.
char *read_cm_rec(const char *dir) {
    if (!dir || !*dir) return nullptr;
    std::string path = std::string(dir) + "/Corv_CM";
    // The open fails if the file itself is a symbolic link, and the descriptor is not passed on to
    // programs the front end starts.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Room for the 256 bytes read plus the terminator, so rec[got] is in range even after a full
    // read.
    char rec[257];
    ssize_t got = read(fd, rec, 256);
    close(fd);
    if (got <= 0) return nullptr;
    rec[got] = '\0';
    // Without a newline strcspn gives the full length, and the write just repeats the terminator.
    rec[strcspn(rec, "\n")] = '\0';
    // Only a host name is a machine to talk to.
    return cv_valid_hostname(rec) ? xq_strdup(rec) : nullptr;
}

// May be called again to reread the configuration; each global is released before it is replaced.
// Ends the program when there is no admin file or no central manager.
void init_params() {
    static int calls = 0;
    char *admin = CvConfigTree::param("ADMIN_FILE");
    free(Admin_File);
    // Copied into malloc'd memory because the library's text needs delete[], while Admin_File is
    // released with free.
    Admin_File = admin ? xq_strdup(admin) : nullptr;
    delete[] admin;
    if (!Admin_File || !*Admin_File) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 152, "2539-039 No ADMIN_FILE specified in Corv_config.  Cannot start xcorv.\n"));
        exit(1);
    }
    if (calls++ > 0) free_config_info();
    // The result is not looked at, because the central_manager test below covers every way of
    // failing.
    xq_get_config(MyUserName);
    if (!config_info.central_manager) {
        xcorv_dprintf(
            D_ALWAYS | D_NLS, catd,
            CV_CAT(33, 153, "2539-041 Can not get configuration information.  xcorv cannot continue\n"));
        exit(1);
    }
    free(CM_connected);
    // The manager recorded in the log directory wins over the configured one, which is used only
    // when no valid record can be read.
    CM_connected = read_cm_rec(config_info.cm_record_dir);
    if (!CM_connected) CM_connected = xq_strdup(config_info.central_manager);
    // Must be set before set_user_info, which copies it into this_user.
    Is_Ravlin_Administrator = config_info.is_administrator != 0;
    NameService = config_info.name_service;
    set_user_info();
}

namespace {

void free_this_user() {
    ThisUser &u = this_user;
    free(u.user_name);
    free_strings(u.admin_classes);
    free_strings(u.allowed_classes);
    free_strings(u.admin_groups);
    free_strings(u.member_groups);
    free(u.dce_name);
    u = ThisUser();
}

}  // namespace

void set_user_info() {
    static int calls = 0;
    if (calls++ > 0) free_this_user();
    this_user.user_name = xq_strdup(MyUserName);
    // Cleared first because walk_stanzas only ever sets these flags to 1.
    this_user.class_administrator = 0;
    this_user.group_administrator = 0;
    this_user.administrator = Is_Ravlin_Administrator;
    xq_set_user_class(MyUserName);
    xq_set_user_group(MyUserName);
    xq_set_user_dce_name();
}

int xq_userInList(const char *user, const std::vector<std::string> &include,
                  const std::vector<std::string> &exclude) {
    // With no lists everyone is in. With include {ann} and exclude {bob}, ann is in and both bob
    // and carl are out; with exclude {bob} alone, carl is in. A user on both lists is in, since
    // include is tested first.
    if (include.empty() && exclude.empty()) return 1;
    if (contains(include, user)) return 1;
    // With an include list the user must be in it; otherwise any user not
    // excluded may.
    if (!include.empty()) return 0;
    return contains(exclude, user) ? 0 : 1;
}

int xq_user_in_unix_group(const char *user, const char *group) {
    struct group gr, *res = nullptr;
    std::vector<char> buf(1024);
    // The buffer doubles from 1024 bytes while the entry does not fit, up to 1 MiB. If it still
    // does not fit then, the group counts as not found.
    while (getgrnam_r(group, &gr, buf.data(), buf.size(), &res) == ERANGE && buf.size() < 1 << 20)
        buf.resize(buf.size() * 2);
    if (!res) return 0;
    // The names point into buf, which must outlive this loop. A user who has the group only as
    // primary group is usually not listed here and so is not found.
    for (char **m = res->gr_mem; m && *m; ++m)
        if (strcmp(*m, user) == 0) return 1;
    return 0;
}

int xq_userInGroup(const char *user, const char *group, const std::vector<std::string> &include,
                   const std::vector<std::string> &exclude,
                   int (*in_unix_group)(const char *, const char *)) {
    if (xq_userInList(user, include, exclude)) return 1;
    // The word Unix_Group in the include list also admits the members of the Unix group named like
    // the stanza. The lookup comes as a function pointer, and null turns this rule off.
    if (contains(include, "Unix_Group") && !contains(exclude, "Unix_Group") && in_unix_group &&
        in_unix_group(user, group))
        return 1;
    return 0;
}

namespace {

// The stanzas of a type but "default", with the user's place in each.
void walk_stanzas(int type, const char *user, bool groups, int *admin_flag, int *admin_count,
                  char ***admin_list, int *member_count, char ***member_list) {
    // Administrators and members are collected independently, so a user may administer a class
    // without being allowed to use it. The lists are newly allocated over the old pointers, which
    // the caller must have freed.
    std::vector<string> names = CvConfigTree::stanza_names(type);
    std::vector<std::string> admins, members;
    for (const string &n : names) {
        if (n == "default") continue;
        CvStanza *s = CvConfigTree::find_stanza(n.chars(), type);
        if (!s) continue;
        if (contains(strings_of(s->get_list(KW_STANZA_ADMIN)), user)) {
            *admin_flag = 1;
            admins.push_back(n.chars());
        }
        std::vector<std::string> inc = strings_of(s->get_list(KW_INCLUDE_USERS));
        std::vector<std::string> exc = strings_of(s->get_list(KW_EXCLUDE_USERS));
        int in = groups ? xq_userInGroup(user, n.chars(), inc, exc, xq_user_in_unix_group)
                        : xq_userInList(user, inc, exc);
        if (in) members.push_back(n.chars());
        s->rel_ref("walk_stanzas");
    }
    *admin_count = int(admins.size());
    *admin_list = text_list(admins);
    *member_count = int(members.size());
    *member_list = text_list(members);
}

}  // namespace

void xq_set_user_class(const char *user) {
    // False leaves out the Unix group lookup, which applies only to group stanzas.
    walk_stanzas(CV_CLASS_STANZA, user, false, &this_user.class_administrator, &this_user.admin_class_count,
                 &this_user.admin_classes, &this_user.allowed_class_count, &this_user.allowed_classes);
}

void xq_set_user_group(const char *user) {
    walk_stanzas(CV_GROUP_STANZA, user, true, &this_user.group_administrator, &this_user.admin_group_count,
                 &this_user.admin_groups, &this_user.member_group_count, &this_user.member_groups);
}

void xq_set_user_dce_name() {
    this_user.dce_name = nullptr;
    string name, uuid;
    // The identity is asked for only when DCE is on; a failed query or an empty name leaves the
    // null set above.
    if (config_info.dce_enabled && get_my_dce_identity(ApiProcess::theApiProcess, &name, &uuid) == 0 &&
        name.length() > 0)
        this_user.dce_name = xq_strdup(name.chars());
}

std::string xq_user_default_group(const char *user) {
    CvStanza *us = user ? CvConfigTree::find_stanza(user, CV_USER_STANZA) : nullptr;
    // The default stanza stands in only for a user without a stanza. If the user's own stanza
    // names no group, the result is empty.
    if (!us) us = CvConfigTree::find_stanza("default", CV_USER_STANZA);
    std::string group;
    if (us) {
        const char *g = us->get_string(KW_DEFAULT_GROUP);
        // Copied before the stanza is released, as the pointer comes from it.
        group = g ? g : "";
        us->rel_ref("xq_user_default_group");
    }
    return group;
}

// Reads the stanzas already loaded, so the configuration must have been read first. A null user
// gets the default user stanza.
void xq_get_builder_config(const char *user) {
    static int calls = 0;
    BuilderInfo &b = builder_info;
    if (calls++ > 0) {
        free(b.local_arch);
        free(b.local_opsys);
        free(b.default_class);
        free_strings(b.features);
        free_strings(b.pools);
        free_strings(b.adapters);
        free_strings(b.resource_names);
        free(b.resource_kinds);
        free_strings(b.groups);
        b = BuilderInfo();
    }
    struct utsname u;
    if (uname(&u) == 0) {
        b.local_arch = xq_strdup(u.machine);
        b.local_opsys = xq_strdup(u.sysname);
    }
    std::vector<std::string> adapters;
    for (const string &n : CvConfigTree::stanza_names(CV_ADAPTER_STANZA)) {
        const char *s = n.chars();
        // Leaves out numbered adapters such as "kz0", but keeps names like "kz_x". Reading s[2]
        // stays inside the string, because a match on two characters leaves at least the
        // terminator there.
        if (strcmp(s, "default") == 0 || (strncmp(s, "kz", 2) == 0 && s[2] >= '0' && s[2] <= '9')) continue;
        adapters.push_back(s);
    }
    // These two are added whatever the configuration holds, so the adapter list is never empty.
    adapters.push_back("kz_all");
    adapters.push_back("kz_single");
    b.adapters = text_list(adapters);
    b.adapter_count = int(adapters.size());
    // Features, pools and the resources the machines offer, in file order.
    std::vector<std::string> features, pools, machine_resources;
    for (const string &m : CvConfigTree::stanza_names(CV_MACHINE)) {
        if (m == "default") continue;
        CvStanza *s = CvConfigTree::find_stanza(m.chars(), CV_MACHINE);
        if (!s) continue;
        for (const string &f : s->get_list(KW_FEATURE)) add_unique(features, f.chars());
        for (const string &p : s->get_list(KW_POOL_LIST))
            if (p != "default") add_unique(pools, p.chars());
        for (const string &r : s->get_list(KW_RESOURCES))
            add_unique(machine_resources, resource_name(r.chars()));
        s->rel_ref("xq_get_builder_config");
    }
    b.features = text_list(features);
    b.feature_count = int(features.size());
    // The pool boxes offer exactly these names; none configured is a count
    // of 0 (the default pool is not one to choose).
    b.pools = text_list(pools);
    b.pool_count = int(pools.size());

    // The user's stanza, else the default user stanza.
    CvStanza *us = user ? CvConfigTree::find_stanza(user, CV_USER_STANZA) : nullptr;
    if (!us) us = CvConfigTree::find_stanza("default", CV_USER_STANZA);
    if (us) {
        // This refers to the stanza's own list, so the first class is copied before the release
        // below.
        const std::vector<string> &classes = us->get_list(KW_DEFAULT_CLASS);
        if (!classes.empty()) b.default_class = xq_strdup(classes[0].chars());
        us->rel_ref("xq_get_builder_config");
    }
    const std::string default_group = xq_user_default_group(user);

    // The scheduling resources first (kind 1), then the cluster's and the
    // machines' other consumable resources (kind 0); never RDMA.
    std::vector<std::string> names;
    std::vector<int> kinds;
    auto add_resource = [&](const std::string &name, int kind) {
        // The first kind given to a name stays: one listed both for scheduling and as a floating
        // resource keeps kind 1. Both vectors grow together, so names[i] and kinds[i] belong to
        // the same resource.
        if (name.empty() || strcasecmp(name.c_str(), "RDMA") == 0 || contains(names, name.c_str())) return;
        names.push_back(name);
        kinds.push_back(kind);
    };
    if (CvCluster *cluster = CvConfigTree::this_cluster) {
        for (const string &r : cluster->get_list(KW_SCHEDULE_BY_RESOURCES))
            add_resource(resource_name(r.chars()), 1);
        for (const string &r : cluster->get_list(KW_FLOATING_RESOURCES))
            add_resource(resource_name(r.chars()), 0);
    }
    for (const std::string &r : machine_resources) add_resource(r, 0);
    b.resource_names = text_list(names);
    b.resource_count = int(names.size());
    // The extra element keeps the request above zero when there are no resources; readers go by
    // resource_count, as 0 is also a valid kind.
    b.resource_kinds = static_cast<int *>(xq_malloc((kinds.size() + 1) * sizeof(int)));
    for (size_t i = 0; i < kinds.size(); ++i) b.resource_kinds[i] = kinds[i];

    std::vector<std::string> groups;
    for (const string &n : CvConfigTree::stanza_names(CV_GROUP_STANZA))
        if (n != "default") groups.push_back(n.chars());
    // The user's default group is offered even if it has no stanza of its own.
    if (!default_group.empty() && !contains(groups, default_group.c_str())) groups.push_back(default_group);
    // A blank entry closes the list and is counted, so group_count is at least 1.
    groups.push_back(" ");
    b.groups = text_list(groups);
    b.group_count = int(groups.size());
}

long xq_get_dce_cred_life() { return remaining_dce_cred_life(ApiProcess::theApiProcess); }

int xq_get_administrator(void *query) {
    // The daemons grant a connection's identity the rights of the
    // cluster's administrator list; the query answered as that identity.
    CvCluster *cluster = CvConfigTree::this_cluster;
    // The query is only tested for null. Unlike is_administrator, the answer depends on the
    // administrator list alone, with no wider rule for DORUM or DCE.
    if (!query || !cluster) return 0;
    return contains(strings_of(cluster->administrators()), MyUserName) ? 1 : 0;
}

// Each result is a fresh copy, "Unknown" included, so the caller can free it without looking at
// the code. Codes 5 and 6 have no name here and give "Unknown".
char *xq_ScheddStateToChar(int code) {
    switch (code) {
        case 0:
            return xq_strdup("Avail");
        case 1:
            return xq_strdup("Drained");
        case 2:
            return xq_strdup("Draining");
        case 3:
            return xq_strdup("Flushed");
        case 4:
            return xq_strdup("Flushing");
        case 7:
            return xq_strdup("Down");
        default:
            return xq_strdup("Unknown");
    }
}
