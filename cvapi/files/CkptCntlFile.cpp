// The checkpoint control file (see CkptCntlFile.h).
#include "cvapi/files/CkptCntlFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"

CkptCntlFile::CkptCntlFile(const string &ckptDir, const string &ckptFile) {
    if (ckptFile.empty()) return;
    _path = ckptFile.chars()[0] == '/' || ckptDir.empty() ? ckptFile : ckptDir + "/" + ckptFile;
    _path += ".cntl";
}

CkptCntlFile::~CkptCntlFile() { close(); }

int CkptCntlFile::create(const char *program, string &error) {
    if (_path.empty()) return 2;
    close();
    _fd = ::open(_path.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (_fd >= 0) return 0;
    const int e = errno;
    dprintfToBuf(error, D_NLS | D_NOHEADER, 19, 56,
                 "%1$s: Cannot create the checkpoint control file %2$s, errno = %3$d [%4$s].\n",
                 program ? program : "", _path.chars(), e, strerror(e));
    return 1;
}

string CkptCntlFile::taskGeometry(Step *step, int *tasks) {
    // (machine, task ids) in the order machines first appear.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    auto group = [&groups](const std::string &machine) -> std::vector<int> & {
        for (auto &g : groups)
            if (g.first == machine) return g.second;
        groups.push_back({machine, {}});
        return groups.back().second;
    };
    int id = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step ? step->getFirstNode(nc) : nullptr; n != nullptr; n = step->getNextNode(nc)) {
        std::vector<std::pair<std::string, int>> machines;
        for (NodeMachineUsage *u : n->machineUsages())
            machines.push_back({(u->machine() ? u->machine()->name() : u->machineName()).chars(),
                                u->count() > 0 ? u->count() : 1});
        if (machines.empty()) machines.push_back({"", 1});
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t != nullptr; t = n->getNextTask(tc)) {
            if (t->task_type() == Task::TASK_MASTER) continue;
            const int per = t->num_tasks() > 0 ? t->num_tasks() : 1;
            for (auto &m : machines) {
                std::vector<int> &ids = group(m.first);
                for (int i = 0; i < m.second * per; ++i) ids.push_back(id++);
            }
        }
    }
    std::string out = "{";
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].second.empty()) continue;
        if (out.size() > 1) out += " ";
        out += "(";
        for (size_t i = 0; i < groups[g].second.size(); ++i)
            out += (i ? "," : "") + std::to_string(groups[g].second[i]);
        out += ")";
    }
    out += "}";
    if (tasks) *tasks = id;
    return string(out.c_str());
}

int CkptCntlFile::writeTaskGeometry(Step *step) {
    if (_fd < 0 || step == nullptr) return -1;
    int tasks = 0;
    const string geometry = taskGeometry(step, &tasks);
    string text;
    text.sprintf("step = %s\ntasks = %d\ntask_geometry = %s\n", step->id().chars(), tasks, geometry.chars());
    const char *p = text.chars();
    size_t left = static_cast<size_t>(text.length());
    while (left > 0) {
        const ssize_t n = ::write(_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int CkptCntlFile::close() {
    if (_fd < 0) return 0;
    const int rc = ::close(_fd);
    _fd = -1;
    return rc == 0 ? 0 : -1;
}
