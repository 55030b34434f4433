// cvsubmit: submits a job command file (or standard input) to the local job
// queue daemon; with -s waits until every step of the job has completed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "commands/lib/CmdFrame.h"
#include "commands/lib/JobDump.h"
#include "commands/lib/SubmitScan.h"
#include "cvapi/api/CvQuery.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSubmit.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"

namespace cvsubmit {

const char kTag[] = "FOOBAR";
// A notifier that connects and stays silent is dropped after this long.
const int kNoticeWaitMs = 5000;

void usage() {
    dprintfx(
        CMD_MSG, 2, 19,
        "%1$s: Usage: cvsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n",
        cmdName);
}

void long_usage() {
    dprintfx(
        CMD_MSG, 2, 144,
        "%1$s: Usage: cvsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n\n\t "
        "    "
        "   Options:\n\n\t        -H  Provides extended help information.\n\n\t        -?  Provides a short "
        "usage "
        "message.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t       "
        " "
        "service level date, and operating system used to build the command.\n\n\t        -q  Specifies "
        "quiet "
        "mode: print no messages other than error messages.\n\n\t        -S  Specifies that the job is a "
        "scale-across job and should be scheduled to \n\t        run on a set of resources from multiple "
        "clusters.\n\n\t        -s  Specifies that the cvsubmit command will not exit until all steps of the "
        "\n\t        job have completed.\n\n\t        -X  Specifies a blank-delimited list of cluster names "
        "or "
        "\n\t        the reserved word, any.\n\t        where:\n\t        - a single cluster name indicates "
        "that the job is \n\t        to be submitted to that cluster.\n\t        - a list of multiple "
        "cluster "
        "names indicates that the\n\t        job is be submitted to one of the clusters specified\n\t        "
        "with the installation exit CLUSTER_METRIC\n\t        choosing from the list.\n\t        - the "
        "reserved "
        "word, any, indicates that the job\n\t        is to be submitted to any cluster defined by the\n\t   "
        "   "
        "  installation exit CLUSTER_METRIC.\n\n\t        cmdfile\n\n\t        Is the name of the job "
        "command "
        "file containing Corvane commands.\n\n\t        -   Specifies that Corvane commands that would "
        "normally be in the\n\t        job command file are read from stdin. When entry is complete, "
        "press\n\t "
        "       Ctrl-D to end the input.\n\n\t        cvsubmit submits a job to Corvane to be dispatched "
        "based "
        "upon job\n\t        requirements in the job command file.\n\n\t        You can submit both Corvane "
        "jobs and NQS jobs. To submit NQS jobs,\n\t        the job command file must contain the shell "
        "script "
        "to be submitted to\n\t        the NQS node.\n\n",
        cmdName);
}

// The temporary file of "-", removed on every way out once it exists.
char *g_stdin_file = nullptr;

void remove_stdin_file() {
    if (!g_stdin_file) return;
    rm_temp_file(g_stdin_file);
    free(g_stdin_file);
    g_stdin_file = nullptr;
}

void on_signal(int sig) {
    if (g_stdin_file) unlink(g_stdin_file);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The uid of CORV_USER, -1 when none is configured.
long corv_user_uid() {
    char *name = CvConfigTree::is_configured() ? CvConfigTree::param("CORV_USER") : nullptr;
    long uid = -1;
    CvPasswd pw;
    // CORV_USER not given: its default.
    if (cv_getpwnam(name && *name ? name : "corvane", pw) == 0) uid = (long)pw.uid;
    delete[] name;
    return uid;
}

// The installation's step-notification program: cvstepnotify of the
// configured BIN, else the one installed beside this program.
std::string notifier_path() {
    ApiProcess::create(1);  // reads the configuration
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *bin = c != nullptr ? c->get_string(KW_BIN) : nullptr;
    const std::string configured = bin != nullptr && *bin ? std::string(bin) + "/cvstepnotify" : "";
    if (!configured.empty() && access(configured.c_str(), F_OK) == 0) return configured;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const char *slash = strrchr(self, '/');
        if (slash != nullptr) return std::string(self, size_t(slash - self)) + "/cvstepnotify";
    }
    return configured;
}

// The job queue daemon runs the notifier as the job's owner, this user:
// one that the user cannot run would never report, and -s would wait for
// ever. Empty when the user can run it, else why not.
std::string notifier_unusable(const std::string &path) {
    if (path.empty() || path[0] != '/') return "BIN is not configured";
    if (access(path.c_str(), X_OK) != 0) return strerror(errno);
    return "";
}

// How often -s looks whether its job is still queued while no notice
// comes, and how long the notices may follow the job's end.
const int kIdleCheckMs = 5000;
const int kGoneWaitSeconds = 15;

// Whether the job queue daemon on `host` still holds the job; a daemon
// that cannot be asked counts as holding it.
bool job_known(const std::string &id, const std::string &host) {
    if (id.empty() || host.empty()) return true;
    CvQueryJobs q;
    char *ids[] = {const_cast<char *>(id.c_str()), nullptr};
    q.setRequest(CvQuery::QUERY_JOBID, ids, 0, 0);
    int count = 0, err = 0;
    Job *first = q.getObjs(CV_DAEMON_SCHEDD, host.c_str(), &count, &err);
    const bool known = first != nullptr || err != -6;
    q.freeObjs();
    return known;
}

// One notice: "FOOBAR", the step id and a MUNGE credential made for this
// port, each ended by a newline. 1 when it is a completion of one of
// `steps` not counted before (it is then taken out of `steps`).
int take_notice(int fd, int port, std::set<std::string> &steps, long corv_uid) {
    std::string data;
    char buf[4096];
    while (data.size() < 16384 && std::count(data.begin(), data.end(), '\n') < 3) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kNoticeWaitMs) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    if (data.compare(0, 6, kTag) != 0) return 0;
    size_t a = data.find('\n'), b = a == std::string::npos ? a : data.find('\n', a + 1),
           c = b == std::string::npos ? b : data.find('\n', b + 1);
    if (a != 6 || c == std::string::npos) return 0;
    std::string step = data.substr(a + 1, b - a - 1), cred = data.substr(b + 1, c - b - 1);
    auto it = steps.find(step);
    if (it == steps.end()) return 0;
    CvIdentity id;
    if (cv_munge_decode(cred.c_str(), port, id) != CV_AUTH_OK) return 0;
    long uid = (long)id.uid();
    if (uid != (long)getuid() && uid != 0 && uid != corv_uid) return 0;
    steps.erase(it);
    return 1;
}

int run(int argc, char **argv) {
    CmdFrame frame(*cmd_frame_spec("cvsubmit"));
    frame.start(argc, argv, usage);
    ScanResult opt = scan(argc, argv);
    switch (opt.action) {
        case SCAN_VERSION:
            frame.useOut();
            print_version();
            frame.finish(0);
        case SCAN_LONG_USAGE:
            long_usage();
            frame.finish(0);
        case SCAN_SHORT_USAGE:
            usage();
            frame.finish(opt.exit_code);
        case SCAN_SUBMIT:
            break;
    }

    int result = 0;
    static char empty_list[] = "CV_CLUSTER_LIST=", empty_option[] = "CV_CLUSTER_OPTION=";
    putenv(empty_list);
    putenv(empty_option);
    std::string file = opt.file;
    if (opt.use_stdin) {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        signal(SIGHUP, on_signal);
        g_stdin_file = write_stdin();
        if (!g_stdin_file) frame.finish(255);
        file = g_stdin_file;
        if (!opt.quiet)
            dprintfx(CMD_MSG, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", cmdName,
                     g_stdin_file);
    }
    if (opt.cluster &&
        setenv("CV_CLUSTER_LIST", opt.cluster_list.c_str() + strlen("CV_CLUSTER_LIST="), 1) != 0) {
        dprintfx(CMD_MSG, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", cmdName,
                 "CV_CLUSTER_LIST");
        result = -1;
    }
    if (result == 0 && opt.scale_across && setenv("CV_CLUSTER_OPTION", "scale_across", 1) != 0) {
        dprintfx(CMD_MSG, 2, 229, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", cmdName,
                 "CV_CLUSTER_OPTION");
        result = -1;
    }
    int listener = -1, port = 0;
    char monitor_arg[512] = "";
    if (result == 0 && opt.wait) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        char host[256] = {0};
        if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 ||
            gethostname(host, sizeof host - 1) != 0 ||
            getsockname(listener, (struct sockaddr *)&a, &len) != 0) {
            dprintfx(CMD_MSG, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", "cvsubmit");
            result = -1;
        } else {
            port = ntohs(a.sin_port);
            snprintf(monitor_arg, sizeof monitor_arg, "%s:%d", host, port);
        }
    }

    const std::string notifier = opt.wait ? notifier_path() : "";
    if (result == 0 && opt.wait) {
        const std::string why = notifier_unusable(notifier);
        if (!why.empty()) {
            dprintfx(CMD_MSG, 2, 230,
                     "%1$s: 2512-100 The step-notification program %2$s cannot be run (%3$s): the job's "
                     "steps could "
                     "not be waited for.\n",
                     cmdName, notifier.c_str(), why.c_str());
            result = -1;
        }
    }

    JobManagement *jm = nullptr;
    Job *job = nullptr;
    CvError *err = nullptr;
    if (result == 0)
        result = cv_submit_xtnd(file.c_str(), &jm, &job, opt.wait ? notifier.c_str() : nullptr,
                                opt.wait ? monitor_arg : nullptr, 10, nullptr, &err, 1);
    Printer::setDefPrinter(frame.err());
    if (err) {
        if (!opt.quiet) {
            Printer::setDefPrinter(frame.out());
            err->explain(0, D_ALWAYS);
            Printer::setDefPrinter(frame.err());
        }
        err->explain(1, D_ALWAYS);
        delete err;
    }
    std::set<std::string> remaining;
    if (result == CV_SUBMIT_OUTCOME_UNKNOWN) {
        // The job may be submitted: the library's message says so and
        // names it; 2512-051 would be false.
    } else if (result != 0) {
        dprintfx(CMD_MSG, 2, 20, "%1$s: 2512-051 This job has not been submitted to Corvane.\n", cmdName);
    } else {
        UiLink<Step> *cur;
        for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
            remaining.insert(s->id().chars());
        if (opt.dump) print_job(job);
        if (!opt.quiet) {
            frame.useOut();
            if (job->stepCount() <= 1)
                dprintfx(CMD_MSG, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", cmdName,
                         job->scheddHost().chars(), job->number());
            else
                dprintfx(CMD_MSG, 2, 3,
                         "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", cmdName,
                         job->scheddHost().chars(), job->number(), job->stepCount());
        }
    }
    std::string job_id, schedd_host;
    if (result == 0 && job) {
        schedd_host = job->scheddHost().chars();
        job_id = schedd_host + "." + std::to_string(job->number());
    }
    delete jm;
    remove_stdin_file();

    if (opt.wait && listener >= 0 && result == 0) {
        long corv_uid = corv_user_uid();
        if (listen(listener, 5) != 0) remaining.clear(), result = -1;
        time_t gone_since = 0;
        while (!remaining.empty()) {
            // No notice for a while: a job its job queue daemon no longer
            // holds has ended; when its notices do not follow it within
            // kGoneWaitSeconds, the notifier did not run (the job queue
            // daemon's log says why) and the wait ends.
            struct pollfd p = {listener, POLLIN, 0};
            const int ready = poll(&p, 1, kIdleCheckMs);
            if (ready == 0) {
                const time_t now = time(nullptr);
                if (!job_known(job_id, schedd_host)) {
                    if (gone_since == 0) gone_since = now;
                    if (now - gone_since >= kGoneWaitSeconds) {
                        dprintfx(CMD_MSG, 2, 231,
                                 "%1$s: 2512-101 The job %2$s has left the queue, but the step-notification "
                                 "program "
                                 "%3$s did not report the end of %4$d of its steps; see the job queue "
                                 "daemon's log.\n",
                                 cmdName, job_id.c_str(), notifier.c_str(), int(remaining.size()));
                        result = -1;
                        break;
                    }
                } else {
                    gone_since = 0;
                }
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                dprintfx(CMD_MSG, 2, 106,
                         "%1s: 2512-096 Error receiving notification of job step completion.\n", cmdName);
                result = -1;
                break;
            }
            take_notice(fd, port, remaining, corv_uid);
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
    if (listener >= 0) {
        shutdown(listener, SHUT_RDWR);
        close(listener);
    }
    // A failure never exits 0: a result whose low eight bits are 0 exits 1.
    frame.finish(result == -1 ? 255 : cmd_exit_value(result));
}

}  // namespace cvsubmit

int main(int argc, char **argv) { return cvsubmit::run(argc, argv); }
