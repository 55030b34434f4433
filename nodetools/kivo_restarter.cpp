// cv_kivo-restarter: the master task of a step restarted under the
// checkpoint library. KIVO_INSERT holds the library's per-node command
// line (its program path up to the first blank): the restarter runs it
// here as the step's master task, starts it on every other machine of the
// step through the execution daemons (one remote task per change of
// machine along the step's task instances), relays everything these tasks
// print to its own standard output ("cv_kivo-restarter: <fd N>: data"),
// and ends when the master task has ended. The descriptors are watched
// with poll, so any descriptor number serves. Exit 0 after the master
// task's end; 1 when the start fails.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cvapi/api/CvSpawn.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Process.h"
#include "nodetools/kivo.h"

const char *const cmdName = "cv_kivo-restarter";

namespace {

const size_t kRelayBuffer = 8192;

// The descriptors relayed; the master task's belong to its FileDesc
// objects (null for a remote task's).
std::map<int, FileDesc *> watched;

void watch(int fd, FileDesc *owner) { watched[fd] = owner; }

void startRemoteTask(JobManagement *jm, Step *step, const string &machine, const std::string &command) {
    if (step == nullptr) throw kivoError("startRemoteTask does not have a Step object.\n");
    if (machine.empty()) throw kivoError("startRemoteTask does not have a Machine object.\n");
    const std::string label = "startRemoteTask(" + std::string(machine.chars()) + ")";
    const char *l = label.c_str();
    dprintfx(D_ALWAYS, "%s: Calling cv_spawn_connect.\n", l);
    CvError *err = nullptr;
    const int fd = cv_spawn_connect(340, jm, step, machine.chars(), command.c_str(), &err);
    dprintfx(D_ALWAYS, "%s: cv_spawn_connect returns fd=%d.\n", l, fd);
    if (fd < 1) {
        if (err) throw err;
        throw kivoError("%s: Unable to start remote task. cv_spawn_connect returns %d.\n", l, fd);
    }
    dprintfx(D_ALWAYS, "%s: Calling cv_spawn_write.\n", l);
    int rc = cv_spawn_write(340, fd, jm, &err);
    dprintfx(D_ALWAYS, "%s: cv_spawn_write returns %d.\n", l, rc);
    if (rc != 0 && rc != 1) {
        close(fd);
        if (err) throw err;
        throw kivoError("%s: Unable to start remote task. cv_spawn_write returns %d.\n", l, rc);
    }
    while (rc == 0) {
        dprintfx(D_ALWAYS, "%s: Calling cv_spawn_read.\n", l);
        rc = cv_spawn_read(340, fd, jm, &err);
        dprintfx(D_ALWAYS, "%s: cv_spawn_read returns %d.\n", l, rc);
        if (rc != 0 && rc != 1) {
            close(fd);
            if (err) throw err;
            throw kivoError("%s: Unable to start remote task. cv_spawn_read returns %d.\n", l, rc);
        }
    }
    dprintfx(D_ALWAYS, "%s: IO is complete.\n", l);
    watch(fd, nullptr);
}

// The remote tasks: along the instances of every task but the master task
// (each node's machines, as many instances as the node has there), one
// start per change of machine.
void startRemoteTasks(JobManagement *jm, Step *step, const std::string &command) {
    string previous;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) continue;
            for (NodeMachineUsage *u : n->machineUsages()) {
                if (u == nullptr) continue;
                const int instances = u->count() > 0 ? u->count() : 1;
                for (int i = 0; i < instances; ++i) {
                    if (u->machineName() == previous) continue;
                    previous = u->machineName();
                    startRemoteTask(jm, step, previous, command);
                }
            }
        }
    }
}

// The words of a command line.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

void write_all(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

void unwatch(int fd) {
    auto it = watched.find(fd);
    if (it == watched.end()) return;
    if (it->second)
        it->second->close();
    else
        close(fd);
    watched.erase(it);
}

void relay() {
    dprintfx(D_ALWAYS, "Entering select loop with max_fd=%d.\n",
             watched.empty() ? 0 : watched.rbegin()->first + 1);
    std::vector<char> buf(kRelayBuffer + 1);
    while (!watched.empty()) {
        std::vector<struct pollfd> fds;
        for (const auto &w : watched) fds.push_back({w.first, POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            reportFailure("Call to select failed with rc=%d, errno=%d (%s).\n", n, e, strerror(e));
            return;
        }
        for (const struct pollfd &p : fds) {
            if (p.revents == 0) continue;
            memset(buf.data(), 0, buf.size());
            ssize_t got;
            do {
                got = read(p.fd, buf.data(), kRelayBuffer);
            } while (got < 0 && errno == EINTR);
            if (got > 0) {
                buf[size_t(got)] = '\0';
                std::string line = std::string(cmdName) + ": <fd " + std::to_string(p.fd) + ">: ";
                line.append(buf.data(), size_t(got));
                write_all(line);
                continue;
            }
            if (got < 0) {
                const int e = errno;
                reportFailure("Call to read on fd %d failed. errno=%d (%s).\n", p.fd, e, strerror(e));
            }
            unwatch(p.fd);
            if (!watched.empty()) dprintfx(D_ALWAYS, "max_fd is now %d.\n", watched.rbegin()->first + 1);
        }
    }
}

}  // namespace

int main() {
    setupPrinters();
    Job *job = nullptr;
    try {
        job = getJobInfo();
    } catch (CvError *e) {
        reportError(e);
        return 1;
    }
    JobManagement *jm = nullptr;
    const int rc = cv_init_job(&jm);
    if (rc != 0 || jm == nullptr) {
        reportFailure("Unable to obtain the JobManagement object. rc=%d.\n", rc);
        return 1;
    }
    UiLink<Step> *cursor = nullptr;
    Step *step = job->getFirstStep(cursor);
    if (step == nullptr) {
        reportFailure("Unable to obtain the Step object.\n");
        return 1;
    }
    if (step->ckptJobId().empty()) {
        reportFailure("Unable to obtain the jobid.\n");
        return 1;
    }
    dprintfx(D_ALWAYS, "jobid is %s\n", step->ckptJobId().chars());
    const char *insert = getenv("KIVO_INSERT");
    if (insert == nullptr || *insert == '\0') {
        reportFailure("Unable to obtain KIVO_INSERT executable string.\n");
        return 1;
    }
    const std::string command = insert;
    dprintfx(D_ALWAYS, "KIVO_INSERT string is %s.\n", insert);
    const std::string path = command.substr(0, command.find(' '));
    dprintfx(D_ALWAYS, "Path from KIVO_INSERT is %s.\n", path.c_str());
    // The master task, with pipes for its standard files.
    std::vector<std::string> args = words(command);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Process master;
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (path.empty() || master.open(nullptr, fds, path.c_str(), argv.data()) != 0) {
        reportFailure("Unable to restart master task. rc=%d.\n", -1);
        return 1;
    }
    dprintfx(D_ALWAYS, "master task stdout is on fd %d.\n", fds[1]->fd());
    dprintfx(D_ALWAYS, "master task stderr is on fd %d.\n", fds[2]->fd());
    watch(fds[1]->fd(), fds[1]);
    watch(fds[2]->fd(), fds[2]);
    try {
        startRemoteTasks(jm, step, command);
    } catch (CvError *e) {
        reportError(e);
        return 1;
    }
    relay();
    for (const auto &w : watched)
        if (!w.second) close(w.first);
    watched.clear();
    for (FileDesc *f : fds) delete f;
    dprintfx(D_ALWAYS, "Wait for master task to terminate.\n");
    master.wait_for_child(-1);
    dprintfx(D_ALWAYS, "Master task has terminated. Exiting.\n");
    delete jm;
    return 0;
}
