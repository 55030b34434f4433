// The machine list: the machine query through the library's C form, the
// status line records, placeholders for configured machines that did not
// answer, and the machine line.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "corv_monitor/lists.h"
#include "cvapi/api/CvQueryFunctions.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"

StatusLine **cmd_WholeStatusList = nullptr, **cmd_StatusList = nullptr;
char **cmd_AllStatusStrings = nullptr, **cmd_StatusStrings = nullptr;
int cmd_NallMachines = 0, cmd_Nmachines = 0;
int HostSelectionParameters = 8, oldHostSelectionParameters = 8;
char *HostOpSysSelectionString = nullptr, *HostArchSelectionString = nullptr;
void *(*cmd_machine_query_create)(int type) = nullptr;
int machine_query_first_failure = 1;

char *list_line_into(char *buf, size_t size, const std::string &line, const char *what);

namespace {

int wholestatus_max = 0, allstring_max = 0, status_max = 0, machine_string_max = 0;

template <class T>
void create(T ***array, int *capacity) {
    *array = nullptr;
    *capacity = 128;
    gui_list_realloc(array, 0, capacity, 32, sizeof(T *));
    memset(*array, 0, size_t(*capacity + 1) * sizeof(T *));
}

// Room for one more entry at `index`.
template <class T>
void room(T ***array, int index, int *capacity) {
    if (index >= *capacity) gui_list_realloc(array, *capacity, capacity, 32, sizeof(T *));
}

void report_machine_data_error() {
    xcorv_dprintf(D_ALWAYS | D_NLS, catd, CV_CAT(33, 167, "2539-058 Error receiving machine data.\n"));
}

void xq_get_machine(void *machine, StatusLine *r) {
    r->mt = -1;
    cv_get_data(machine, CV_DATA_MACH_MAX_STARTERS, &r->mt);
    r->nfw = -1;
    cv_get_data(machine, CV_DATA_MACH_FREE_DISK, &r->free_disk);
    cv_get_data(machine, CV_DATA_MACH_MEMORY, &r->memory);
    cv_get_data(machine, CV_DATA_MACH_SWAP, &r->swap);
    cv_get_data(machine, CV_DATA_MACH_CUSTOM, &r->custom);
}

char *local_cluster_text() {
    if (X_option[0]) {
        const char *p = strstr(X_option, " -X ");
        if (p) return xq_strdup(p + 4);
    }
    return config_info.local_cluster ? xq_strdup(config_info.local_cluster) : nullptr;
}

// Appends the record to the whole list and, when the selection keeps it,
// to the visible list.
void add_record(StatusLine *r, int *whole, int *visible, int placeholder) {
    room(&cmd_WholeStatusList, *whole, &wholestatus_max);
    cmd_WholeStatusList[(*whole)++] = r;
    if (host_selected(r, HostSelectionParameters, placeholder)) {
        room(&cmd_StatusList, *visible, &status_max);
        room(&cmd_StatusStrings, *visible, &machine_string_max);
        cmd_StatusList[(*visible)++] = r;
    }
}

}  // namespace

void free_gui_status_line(StatusLine *r) {
    if (!r) return;
    for (char *t : {r->name, r->schedd_state, r->startd_state, r->arch, r->opsys, r->local_cluster}) free(t);
    free(r);
}

StatusLine *dummy_status_line(const char *name) {
    StatusLine *r = static_cast<StatusLine *>(xq_malloc(sizeof(StatusLine)));
    r->name = xq_strdup(name ? name : "");
    r->schedd_state = xq_strdup("Down");
    r->startd_state = xq_strdup("Down");
    r->arch = xq_strdup("(Unknown)");
    r->opsys = xq_strdup("(Unknown)");
    r->nfw = -1;
    return r;
}

int host_selected(const StatusLine *r, int code, int placeholder) {
    if (placeholder) return code == 1 || code == 8;
    const char *st = r->startd_state ? r->startd_state : "";
    auto is = [st](const char *s) { return strcmp(st, s) == 0; };
    bool admin = is("Suspend") || is("Drained") || is("Draining") || is("Flush");
    switch (code) {
        case 1:
            return is("Down");
        case 2:
            return !is("Down");
        case 3:
            return is("Flush");
        case 4:
            return is("Suspend");
        case 5:
            return is("Drained") || is("Draining");
        case 6:
            return admin;
        case 7:
            return !admin;
        case 9:
            return r->opsys && HostOpSysSelectionString && strcmp(r->opsys, HostOpSysSelectionString) == 0;
        case 10:
            return r->arch && HostArchSelectionString && strcmp(r->arch, HostArchSelectionString) == 0;
        default:
            return 1;
    }
}

int status_compare(const void *a, const void *b) {
    const StatusLine *x = *static_cast<StatusLine *const *>(a);
    const StatusLine *y = *static_cast<StatusLine *const *>(b);
    xcorv_dprintf(D_FULLDEBUG, "status_compare: %s %s\n", x->name, y->name);
    return strcasecmp(x->name ? x->name : "", y->name ? y->name : "");
}

int cmd_get_statusline_from_obj(void *m, StatusLine *r) {
    int rc, code = 0;
    auto fail = [&rc](const char *item) {
        xcorv_dprintf(D_FULLDEBUG, "cmd_get_statusline_from_obj: rc = %ld trying to get %s\n", long(rc),
                      item);
        return rc;
    };
    if ((rc = cv_get_data(m, CV_DATA_MACH_NAME, &r->name))) return fail("name");
    if ((rc = cv_get_data(m, CV_DATA_MACH_CPUS, &r->cpus))) return fail("cpus");
    if ((rc = cv_get_data(m, CV_DATA_MACH_SCHEDD_STATE, &code))) return fail("schedd state");
    r->schedd_state = xq_ScheddStateToChar(code);
    r->schedd_avail = strcmp(r->schedd_state, "Down") != 0;
    if ((rc = cv_get_data(m, CV_DATA_MACH_SCHEDD_JOBQ, &r->schedd_jobq))) return fail("schedd jobq");
    if ((rc = cv_get_data(m, CV_DATA_MACH_SCHEDD_RUNNING, &r->schedd_running)))
        return fail("schedd running jobs");
    if ((rc = cv_get_data(m, CV_DATA_MACH_STARTD_RUNNING, &r->startd_running)))
        return fail("startd running jobs");
    if ((rc = cv_get_data(m, CV_DATA_MACH_STARTD_STATE, &r->startd_state))) return fail("startd state");
    if (r->startd_state && strcmp(r->startd_state, "Drain") == 0) {
        free(r->startd_state);
        r->startd_state = xq_strdup(r->startd_running != 0 ? "Draining" : "Drained");
    }
    r->startd_avail = !r->startd_state || strcmp(r->startd_state, "Down") != 0;
    if ((rc = cv_get_data(m, CV_DATA_MACH_LOAD_AVG, &r->load_avg))) return fail("load average");
    if ((rc = cv_get_data(m, CV_DATA_MACH_KBD_IDLE, &r->kbd_idle))) return fail("keyboard idle");
    if ((rc = cv_get_data(m, CV_DATA_MACH_ARCH, &r->arch))) return fail("architecture");
    if ((rc = cv_get_data(m, CV_DATA_MACH_OPSYS, &r->opsys))) return fail("opsys");
    xq_get_machine(m, r);
    r->local_cluster = local_cluster_text();
    return 0;
}

void cmdStatusList() {
    // 1, 2.
    const char *host = Override_Host ? Override_Host : CM_connected;
    if (!cmd_WholeStatusList) {
        create(&cmd_WholeStatusList, &wholestatus_max);
        create(&cmd_AllStatusStrings, &allstring_max);
        create(&cmd_StatusList, &status_max);
        create(&cmd_StatusStrings, &machine_string_max);
    } else {
        memset(cmd_StatusList, 0, size_t(status_max + 1) * sizeof(StatusLine *));
        for (int i = 0; cmd_WholeStatusList[i]; ++i) free_gui_status_line(cmd_WholeStatusList[i]);
        memset(cmd_WholeStatusList, 0, size_t(wholestatus_max + 1) * sizeof(StatusLine *));
    }
    int whole = 0, visible = 0;
    // 3.
    void *query = (cmd_machine_query_create ? cmd_machine_query_create : cv_query)(CV_QUERY_MACHINES);
    if (!query) {
        report_machine_data_error();
        xcorv_dprintf(D_FULLDEBUG, "cv_query(MACHINES) did not return an object.\n");
        const char *what = config_info.central_manager ? config_info.central_manager : "the central manager";
        if (machine_query_first_failure) {
            machine_query_first_failure = 0;
            xcorv_dprintf(
                D_ALWAYS | D_NLS, catd,
                CV_CAT(33, 159,
                       "2539-049 Could not connect to %1$s on %2$s. Will reconfig xcorv and retry.\n"),
                "Corv_negotiator", host ? host : what);
            CvConfigTree::read(CvConfigTree::default_config_path(), nullptr, nullptr, 1);
            init_params();
            xq_get_builder_config(MyUserName);
            XtAppAddTimeOut(
                AppContext, 5000, [](XtPointer, XtIntervalId *) { HostRefresh(nullptr, nullptr, nullptr); },
                nullptr);
        } else {
            xcorv_dprintf(D_ALWAYS | D_NLS, catd,
                          CV_CAT(33, 160, "2539-050 Could not connect to %1$s on %2$s. Will retry later.\n"),
                          "Corv_negotiator", host ? host : what);
        }
    } else {
        // 4.
        machine_query_first_failure = 1;
        int count = 0, error = 0;
        void *m = nullptr;
        if (cv_set_request(query, 1, nullptr, 1) != 0) {
            report_machine_data_error();
            xcorv_dprintf(D_FULLDEBUG, "cv_set_request error is %1$ld.\n", -1L);
        } else {
            m = cv_get_objs(query, 2, host, &count, &error);
            if (error != 0) {
                m = nullptr;
                cmd_dce_credential_warning();
                if (error == -6) {
                    xcorv_dprintf(D_FULLDEBUG, "No machine objects meet request.\n");
                } else {
                    report_machine_data_error();
                    xcorv_dprintf(D_FULLDEBUG, "cv_get_objs error is %1$ld.\n", long(error));
                }
            }
        }
        // 5. Under DORUM the menus follow the rights the daemons grant.
        if (m && config_info.security_mechanism && strcasecmp(config_info.security_mechanism, "DORUM") == 0) {
            const int administrator = xq_get_administrator(query);
            if (administrator != config_info.is_administrator) {
                config_info.is_administrator = administrator;
                Is_Ravlin_Administrator = administrator;
                this_user.administrator = administrator;
                tkSensitizeAdmin(administrator ? True : False);
            }
        }
        for (; m; m = cv_next_obj(query)) {
            StatusLine *r = static_cast<StatusLine *>(xq_malloc(sizeof(StatusLine)));
            if (cmd_get_statusline_from_obj(m, r) != 0) {
                xcorv_dprintf(
                    D_ALWAYS | D_NLS, catd,
                    CV_CAT(33, 157, "2539-047 Cannot read machine information from central manager.\n"));
                free_gui_status_line(r);
                break;
            }
            if (!r->name || !*r->name) {
                free_gui_status_line(r);
                break;
            }
            add_record(r, &whole, &visible, 0);
        }
    }
    // 6. Without a cluster option an empty answer still shows the
    // central manager.
    if (!X_option[0] && whole == 0 && config_info.central_manager)
        add_record(dummy_status_line(config_info.central_manager), &whole, &visible, 1);
    // 7.
    qsort(cmd_StatusList, size_t(visible), sizeof(StatusLine *), status_compare);
    qsort(cmd_WholeStatusList, size_t(whole), sizeof(StatusLine *), status_compare);
    // 8. Configured machines that did not answer.
    if (!X_option[0] && whole > 0) {
        const int answered = whole;
        for (int i = 0; i < config_info.status_machine_count; ++i) {
            StatusLine key{};
            key.name = config_info.status_machines[i];
            StatusLine *kp = &key;
            if (bsearch(&kp, cmd_WholeStatusList, size_t(answered), sizeof(StatusLine *), status_compare))
                continue;
            add_record(dummy_status_line(config_info.status_machines[i]), &whole, &visible, 1);
        }
    }
    // 9.
    cmd_Nmachines = visible;
    cmdResortMachineList(MachineSortParametersPrimary, MachineSortParametersSecondary);
    // 10.
    cmd_NallMachines = whole;
    for (int i = 0; cmd_AllStatusStrings[i]; ++i) {
        free(cmd_AllStatusStrings[i]);
        cmd_AllStatusStrings[i] = nullptr;
    }
    for (int i = 0; i < whole; ++i) {
        room(&cmd_AllStatusStrings, i, &allstring_max);
        cmd_AllStatusStrings[i] = xq_strdup(cmd_WholeStatusList[i]->name);
    }
    // 11.
    if (query) {
        cv_free_objs(query);
        cv_deallocate(query);
    }
}

namespace {

// One column of at most MACHINE_COLUMN_SIZE - 1 characters: a blank and
// the content in its width.
void mcolumn(std::string &line, int width, const std::string &text, bool right, bool cut) {
    if (width <= 0) return;
    if (width > MACHINE_COLUMN_SIZE - 2) width = MACHINE_COLUMN_SIZE - 2;
    std::string t = text;
    if ((cut || int(t.size()) > MACHINE_COLUMN_SIZE - 2) && int(t.size()) > width) t.resize(size_t(width));
    std::string c = " ";
    int pad = width - int(t.size());
    if (pad > 0 && right) c.append(size_t(pad), ' ');
    c += t;
    if (pad > 0 && !right) c.append(size_t(pad), ' ');
    line += c;
}

std::string num(long long v) { return std::to_string(v); }

}  // namespace

char *format_status_gui(StatusLine *r) {
    static char buffer[MACHINE_LINE_SIZE];
    const int *W = MachColumnLen;
    // Header layouts: 1 right-aligned label.
    static const int header_right[MACHINE_COLUMNS] = {0, 1, 0, 1, 1, 0, 0, 1, 1, 0,
                                                      0, 0, 0, 1, 1, 1, 1, 1, 1, 0};
    std::string line;
    if (!r) {
        std::string name = MachColumnLabel[0] ? MachColumnLabel[0] : "";
        int w0 = W[0] > MACHINE_COLUMN_SIZE - 1 ? MACHINE_COLUMN_SIZE - 1 : W[0];
        if (int(name.size()) > w0) name.resize(size_t(w0));
        name.append(size_t(w0 - int(name.size())), ' ');
        line = name;
        for (int i = 1; i < MACHINE_COLUMNS; ++i)
            mcolumn(line, W[i], MachColumnLabel[i] ? MachColumnLabel[i] : "", header_right[i] != 0, true);
        return list_line_into(buffer, sizeof buffer, line, "machine");
    }
    if (r->kbd_idle > 9999) r->kbd_idle = 9999;
    std::string name = r->name ? r->name : "";
    int w0 = W[0] > MACHINE_COLUMN_SIZE - 1 ? MACHINE_COLUMN_SIZE - 1 : W[0];
    if (int(name.size()) > w0) name.resize(size_t(w0));
    name.append(size_t(w0 - int(name.size())), ' ');
    line = name;
    char ld[64];
    snprintf(ld, sizeof ld, "%.2f", r->load_avg);
    mcolumn(line, W[1], num(r->cpus), true, false);
    mcolumn(line, W[2], status_shorten(r->schedd_state), false, true);
    mcolumn(line, W[3], num(r->schedd_avail), true, false);
    mcolumn(line, W[4], num(r->schedd_jobq), true, false);
    mcolumn(line, W[5], num(r->schedd_running), true, false);
    mcolumn(line, W[6], status_shorten(r->startd_state), false, true);
    mcolumn(line, W[7], num(r->startd_avail), true, false);
    mcolumn(line, W[8], num(r->startd_running), true, false);
    mcolumn(line, W[9], ld, true, false);
    mcolumn(line, W[10], num(r->kbd_idle), true, false);
    mcolumn(line, W[11], r->arch ? r->arch : "", false, true);
    mcolumn(line, W[12], r->opsys ? r->opsys : "", false, true);
    mcolumn(line, W[13], num(r->mt), true, false);
    mcolumn(line, W[14], r->nfw < 0 ? std::string() : num(r->nfw), true, false);
    mcolumn(line, W[15], num(r->free_disk), true, false);
    mcolumn(line, W[16], num(r->memory), true, false);
    mcolumn(line, W[17], num(r->swap), true, false);
    mcolumn(line, W[18], num(r->custom), true, false);
    mcolumn(line, W[19], r->local_cluster ? r->local_cluster : "", false, true);
    return list_line_into(buffer, sizeof buffer, line, "machine");
}
