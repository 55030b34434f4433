// libkivo_standin.so: a stand-in for the checkpoint library, for machines
// without it (the tests mount it as /usr/lib64/libkivo.so in a private
// mount namespace). There is no checkpoint engine behind it: it keeps the
// state a restart needs (which program ran, where, as which process group;
// CkptRecord.h) and nothing of the program's memory, so a restart runs the
// program from its start.
//
//   kivo_execute     calls the callback with the launcher's command
//                    (cv_kivo-launcher beside the calling program, and the
//                    job id), then stays until the program launched through
//                    it has ended (at most a minute for it to appear);
//   kivo_restart     the same with the launcher's restart form
//                    ("<launcher> <jobid> -r <restart directory>"), which
//                    runs the recorded command of the checkpoint again;
//   kivo_checkpoint  writes the state record (the job id, the time and the
//                    launch record) into "<directory>/kivo.state"; with
//                    "-k" it then ends the program's process group.
// KIVO_STANDIN_FAIL naming an entry point makes that entry point fail with
// the code "KIVO_STANDIN" and a message. Built with
// KIVO_STANDIN_NO_CHECKPOINT it lacks kivo_checkpoint.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "nodetools/ckpt/CkptRecord.h"
#include "nodetools/kivo.h"

namespace {

kivo_err_t g_err;
std::string g_code, g_message;

kivo_err_t *fail(const std::string &code, const std::string &message) {
    g_code = code;
    g_message = message;
    g_err.code = g_code.c_str();
    g_err.message = g_message.c_str();
    return &g_err;
}

// The failure KIVO_STANDIN_FAIL asks of `entry`, or null.
kivo_err_t *steered(const char *entry) {
    const char *f = getenv("KIVO_STANDIN_FAIL");
    if (f == nullptr || strcmp(f, entry) != 0) return nullptr;
    return fail("KIVO_STANDIN", std::string(entry) + " failed as KIVO_STANDIN_FAIL asks");
}

// Hands the command to the callback, then waits for the program the
// launcher records to end.
kivo_err_t *launch(const char *jobid, std::vector<std::string> args, int count, char **nodes, char *mask,
                   char **vnodes, kivo_init_callback_t callback) {
    if (!ckpt::good_jobid(jobid)) return fail("KIVO_JOBID", "no usable checkpoint job id");
    if (callback == nullptr) return fail("KIVO_CALLBACK", "no initialisation callback");
    const std::string dir = ckpt::state_directory();
    ckpt::LaunchRecord before;
    const int had = !dir.empty() && ckpt::read_record(dir, jobid, before) == 0;
    const pid_t parent = getppid();
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    if (callback(0, count, nodes, mask, vnodes, int(argv.size()), argv.data(), nullptr) != 0)
        return fail("KIVO_CALLBACK", "the initialisation callback failed");
    if (dir.empty()) return nullptr;
    ckpt::LaunchRecord now;
    for (int waited = 0;; ++waited) {
        if (ckpt::read_record(dir, jobid, now) == 0 && (!had || now.pid != before.pid)) break;
        if (waited > 600 || getppid() != parent) return nullptr;
        usleep(100000);
    }
    while (kill(static_cast<pid_t>(now.pid), 0) == 0 || errno == EPERM) usleep(200000);
    return nullptr;
}

}  // namespace

extern "C" {

kivo_err_t *kivo_execute(const char *jobid, const char *, int, int, int count, char **nodes,
                         const char *netmask, char **vnodes, _kivo_cfg_t *, kivo_init_callback_t callback,
                         void *, void *, void *, void *, void *) {
    if (kivo_err_t *e = steered("kivo_execute")) return e;
    return launch(jobid, {ckpt::own_directory() + "/cv_kivo-launcher", jobid ? jobid : ""}, count, nodes,
                  const_cast<char *>(netmask), vnodes, callback);
}

kivo_err_t *kivo_restart(const char *jobid, const char *, int count, char **nodes, const char *restart_dir,
                         _kivo_cfg_t *, kivo_init_callback_t callback, void *, void *, void *, void *, void *,
                         void *, void *) {
    if (kivo_err_t *e = steered("kivo_restart")) return e;
    if (restart_dir == nullptr || !ckpt::no_parent_steps(restart_dir))
        return fail("KIVO_RESTART", "no restart directory");
    ckpt::LaunchRecord r;
    if (ckpt::parse(ckpt::read_file(std::string(restart_dir) + "/kivo.state"), r) != 0)
        return fail("KIVO_RESTART", std::string("no checkpoint in ") + restart_dir);
    return launch(jobid, {ckpt::own_directory() + "/cv_kivo-launcher", jobid ? jobid : "", "-r", restart_dir},
                  count, nodes, nullptr, nullptr, callback);
}

#ifndef KIVO_STANDIN_NO_CHECKPOINT
kivo_err_t *kivo_checkpoint(const char *jobid, const char *directory, const char *option, void *, void *) {
    if (kivo_err_t *e = steered("kivo_checkpoint")) return e;
    if (!ckpt::good_jobid(jobid) || directory == nullptr || !ckpt::no_parent_steps(directory))
        return fail("KIVO_ARGS", "no usable job id or directory");
    // The launch record: in the tasks' checkpoint directory, else beside
    // the target.
    ckpt::LaunchRecord r;
    std::string dir = ckpt::state_directory();
    if (dir.empty() || ckpt::read_record(dir, jobid, r) != 0) {
        dir = ckpt::dir_of(directory);
        if (ckpt::read_record(dir, jobid, r) != 0)
            return fail("KIVO_NOPROGRAM",
                        std::string("no program was launched under checkpoint job id ") + jobid);
    }
    const std::string state =
        "jobid " + std::string(jobid) + "\ntime " + std::to_string(time(nullptr)) + "\n" + ckpt::format(r);
    if (ckpt::write_file(std::string(directory) + "/kivo.state", state) != 0)
        return fail("KIVO_WRITE",
                    std::string("cannot write the state in ") + directory + ": " + strerror(errno));
    if (option != nullptr && strcmp(option, "-k") == 0 && kill(-static_cast<pid_t>(r.pgid), SIGTERM) != 0 &&
        errno != ESRCH)
        return fail("KIVO_KILL",
                    "cannot end process group " + std::to_string(r.pgid) + ": " + strerror(errno));
    return nullptr;
}
#endif
}
