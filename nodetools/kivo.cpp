// The checkpoint glue of the checkpoint programs (kivo.h).
#include "nodetools/kivo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"

const char *const libkivo_name = "/usr/lib64/libkivo.so";
void *libkivo_handle = nullptr;
KivoFunctions kivo_func;
Printer *errorPrinter = nullptr;

namespace {

// A printer whose messages carry the program's prefix ("cv_kivo-execute:")
// after the log header (a log file) or in its place (the error printer on
// standard error, which writes D_SEVERE messages only); messages without
// header are written as they are.
class KivoPrinter : public Printer {
  public:
    KivoPrinter(int fd, dflags_t flags, bool log_file)
        : Printer(fd, flags), _keep_header(log_file), _prefix(std::string(cmdName) + ":") {}

  protected:
    void write_message(dflags_t flags, const char *text, size_t len) override {
        if (!_keep_header && !(flags & D_SEVERE)) return;
        if (flags & D_NOHEADER) {
            Printer::write_message(flags, text, len);
            return;
        }
        const std::string t(text, len);
        // The header ends with the blank after "[pid:tid]".
        const size_t bracket = t.find("] ");
        const size_t body = bracket == std::string::npos ? 0 : bracket + 2;
        const std::string out =
            (_keep_header ? t.substr(0, body) : std::string()) + _prefix + " " + t.substr(body);
        Printer::write_message(flags, out.data(), out.size());
    }

  private:
    bool _keep_header;
    std::string _prefix;
};

char *copy_of(const string &s) { return strdup(s.chars()); }

}  // namespace

CvError *kivoError(const char *fmt, ...) {
    char buf[16384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return new CvError(D_SEVERE | D_ALWAYS, 1, nullptr, "%s", buf);
}

void reportError(CvError *e) {
    if (errorPrinter) Printer::setDefPrinter(errorPrinter);
    if (e) {
        e->explain(D_SEVERE);
        delete e;
    }
}

void reportFailure(const char *fmt, ...) {
    if (errorPrinter) Printer::setDefPrinter(errorPrinter);
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    dprintfx(D_SEVERE, "%s", buf);
}

// ---- the library

void loadKivoLibrary() {
    dlerror();
    libkivo_handle = dlopen(libkivo_name, RTLD_LAZY);
    if (libkivo_handle == nullptr) {
        const char *why = dlerror();
        throw new CvError(D_SEVERE | D_NLS | D_NOHEADER, 1, nullptr, 1, 24,
                          "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n",
                          cmdName, libkivo_name, "", 0, why ? why : "");
    }
    const char *const names[3] = {"kivo_execute", "kivo_restart", "kivo_checkpoint"};
    void *found[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        dlerror();
        found[i] = dlsym(libkivo_handle, names[i]);
        const char *why = dlerror();
        if (why != nullptr || found[i] == nullptr) {
            throw new CvError(
                D_SEVERE | D_NLS | D_NOHEADER, 1, nullptr, 1, 157,
                "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was \"%4$s\"\n", cmdName,
                names[i], libkivo_name, why ? why : "");
        }
    }
    kivo_func.kivo_execute = reinterpret_cast<kivo_execute_t>(found[0]);
    kivo_func.kivo_restart = reinterpret_cast<kivo_restart_t>(found[1]);
    kivo_func.kivo_checkpoint = reinterpret_cast<kivo_checkpoint_t>(found[2]);
}

void closeKivoLibrary() {
    if (libkivo_handle != nullptr) dlclose(libkivo_handle);
    libkivo_handle = nullptr;
}

// ---- the callback

extern "C" int kivo_init_callback(kivo_mode_t mode, int count, char **nodes, char *vip_mask, char **vips,
                                  int argc, char **argv, void *init_data) {
    dprintfx(D_ALWAYS, "In kivo_init_callback.\n");
    dprintfx(D_ALWAYS, "   a_mode=%d\n", static_cast<int>(mode));
    dprintfx(D_ALWAYS, "   a_kivos_count=%d\n", count);
    for (int i = 0; nodes && i < count; ++i)
        dprintfx(D_ALWAYS, "   a_nodes[%d]=%s\n", i, nodes[i] ? nodes[i] : "");
    dprintfx(D_ALWAYS, "   a_vip_mask=%s\n", vip_mask ? vip_mask : "");
    for (int i = 0; vips && i < count; ++i)
        dprintfx(D_ALWAYS, "   a_vips[%d]=%s\n", i, vips[i] ? vips[i] : "");
    dprintfx(D_ALWAYS, "   a_kivos_argc=%d\n", argc);
    for (int i = 0; argv && i < argc; ++i)
        dprintfx(D_ALWAYS, "   a_kivos_argv[%d]=%s\n", i, argv[i] ? argv[i] : "");
    dprintfx(D_ALWAYS, "   a_init_data=%p\n", init_data);
    if (argc < 1 || argv == nullptr) {
        reportFailure("kivo_init_callback received 0 arguments for kivos.\n");
        return 1;
    }
    if (mode > 1) {
        reportFailure("kivo_init_callback invoked with mode %d.\n", static_cast<int>(mode));
        return 1;
    }
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += argv[i] ? argv[i] : "";
        line += ' ';
    }
    line += '\n';
    dprintfx(D_ALWAYS, "About to write string over stdout: \n\t%s", line.c_str());
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            reportFailure("Unable to write kivos arguments.  rc=%d, errno=%d (%s).\n", static_cast<int>(n), e,
                          strerror(e));
            return 1;
        }
        done += static_cast<size_t>(n);
        dprintfx(D_ALWAYS, "Wrote %d bytes over stdout.\n", static_cast<int>(n));
    }
    close(1);
    return 0;
}

// ---- the job

Job *getJobInfo() {
    const char *file = getenv("CORV_JOBINFO_FILE");
    if (file == nullptr || *file == '\0') throw kivoError("No jobinfo file has been provided.\n");
    Job *job = nullptr;
    CvError *err = nullptr;
    const int rc = cv_get_job_info(340, 0, file, &job, &err);
    if (rc == 0 && job != nullptr) return job;
    if (err != nullptr) throw err;
    throw kivoError("Unable to read jobinfo file. rc=%d\n", rc);
}

void setupPrinters() {
    const char *sleep_text = getenv("CV_KIVO_SLEEP");
    if (sleep_text != nullptr) {
        const int seconds = atoi(sleep_text);
        if (seconds > 0) sleep(static_cast<unsigned>(seconds));
    }
    dprintf_set_command(cmdName);
    Printer *log = nullptr;
    const char *path = getenv("CV_KIVO_LOG");
    if (path != nullptr && *path != '\0') {
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            log = new KivoPrinter(fd, D_ALWAYS | D_SEVERE, true);
            log->catalog("corv.cat", cmdName, 0);
        }
    }
    errorPrinter = new KivoPrinter(2, D_SEVERE, false);
    errorPrinter->catalog("corv.cat", cmdName, 0);
    Printer::setDefPrinter(log != nullptr ? log : errorPrinter);
}

void setupKivoConfig(_kivo_cfg_t *record) {
    memset(record, 0, sizeof *record);
    record->log_file = getenv("KIVO_LOG_FILE");
    record->log_priority = getenv("KIVO_LOG_PRIORITY");
    record->kivos_log = getenv("KIVO_KIVOS_LOG");
    record->kvo_log = getenv("KIVO_KVO_LOG");
    record->kvo_log_priority = getenv("KVO_LOG_PRIORITY");
    record->reserved = 0;
    record->restore_stdio0 = getenv("KIVO_FD_RESTORESTDIO0");
}

namespace {

// The machine that runs the step's master task: the first machine of the
// node that holds it (empty when the step names none).
string master_host(Step *step) {
    Task *master = step->masterTask();
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc))
            if (t == master && !n->machineUsages().empty()) return n->machineUsages().front()->machineName();
    }
    const string *first = step->hostListEntry(0);
    return first ? *first : string();
}

}  // namespace

void buildNodeList(Job *job, int *count, char ***nodes, char ***vnodes) {
    UiLink<Step> *cursor = nullptr;
    Step *step = job ? job->getFirstStep(cursor) : nullptr;
    if (step == nullptr) throw kivoError("Unable to get Step object.\n");
    std::vector<string> names, vnames;
    names.push_back(master_host(step));
    vnames.push_back(step->_kyv_virtual_ip);
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            if (u == nullptr || u->zukVirtualIp().empty())
                throw kivoError("NodeMachineUsage object for machine %s does not exist.\n",
                                u ? u->machineName().chars() : "");
            names.push_back(u->machineName());
            vnames.push_back(u->zukVirtualIp());
        }
    }
    const int n = static_cast<int>(names.size());
    char **a = static_cast<char **>(calloc(size_t(n) + 1, sizeof(char *)));
    char **b = static_cast<char **>(calloc(size_t(n) + 1, sizeof(char *)));
    for (int i = 0; i < n; ++i) {
        a[i] = copy_of(names[size_t(i)]);
        b[i] = copy_of(vnames[size_t(i)]);
    }
    *count = n;
    *nodes = a;
    *vnodes = b;
}

int readJobAndNodes(Job *&job, int &count, char **&nodes, char **&vnodes) {
    job = nullptr;
    count = 0;
    nodes = vnodes = nullptr;
    try {
        job = getJobInfo();
        buildNodeList(job, &count, &nodes, &vnodes);
    } catch (CvError *e) {
        reportError(e);
        if (job) job->rel_ref("cv_get_job_info");
        job = nullptr;
        return 1;
    }
    return 0;
}

void freeNodeList(int count, char **nodes, char **vnodes) {
    for (int i = 0; i < count; ++i) {
        if (nodes) free(nodes[i]);
        if (vnodes) free(vnodes[i]);
    }
    free(nodes);
    free(vnodes);
}
