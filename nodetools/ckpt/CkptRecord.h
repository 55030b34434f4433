// What the stand-in checkpoint programs share: the launch record of a
// step's program and the files they write.
//
// There is no checkpoint engine behind these programs: they keep the
// state a restart needs (which program ran, where, as which process group)
// and nothing of the program's memory, so a restart runs the program from
// its start. Every program runs as the job's user; nothing here is
// set-user-id.
//
// The launch record "<directory>/kivo.<jobid>.launch", written by
// cv_kivo-launcher just before it becomes the step's program:
//   pid <pid>
//   pgid <process group>
//   dir <working directory>
//   arg <argument>          one line per argument, the program first
// The directory is the step's checkpoint directory as the tasks see it:
// MP_CKPTFILE when it is absolute, else MP_CKPTDIR + "/" + MP_CKPTFILE
// (made when missing); the checkpoint program takes it from the directory
// of the checkpoint file it is given.
#ifndef NODETOOLS_CKPT_CKPTRECORD_H
#define NODETOOLS_CKPT_CKPTRECORD_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ckpt {

struct LaunchRecord {
    long pid = 0;
    long pgid = 0;
    std::string dir;
    std::vector<std::string> args;
};

// The checkpoint directory of the tasks' environment ("" when unknown).
inline std::string state_directory() {
    const char *file = getenv("MP_CKPTFILE");
    const char *dir = getenv("MP_CKPTDIR");
    if (file && *file == '/') return file;
    if (file && *file && dir && *dir) return std::string(dir) + "/" + file;
    if (dir && *dir) return dir;
    return "";
}

inline std::string record_path(const std::string &dir, const std::string &jobid) {
    return dir + "/kivo." + jobid + ".launch";
}

inline std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// 1 when no component of the path is "..".
inline int no_parent_steps(const std::string &path) {
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) return 0;
        at = end + 1;
    }
    return 1;
}

// Writes the whole text to `path` (created 0600, never through a link):
// 0, or -1 with errno.
inline int write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd);
}

// The file's text (never through a link), "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

inline std::string format(const LaunchRecord &r) {
    std::string t =
        "pid " + std::to_string(r.pid) + "\npgid " + std::to_string(r.pgid) + "\ndir " + r.dir + "\n";
    for (const std::string &a : r.args) t += "arg " + a + "\n";
    return t;
}

// 0 with the record read, -1 when there is none or it is not whole.
inline int parse(const std::string &text, LaunchRecord &r) {
    r = LaunchRecord();
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.compare(0, 4, "pid ") == 0)
            r.pid = strtol(line.c_str() + 4, nullptr, 10);
        else if (line.compare(0, 5, "pgid ") == 0)
            r.pgid = strtol(line.c_str() + 5, nullptr, 10);
        else if (line.compare(0, 4, "dir ") == 0)
            r.dir = line.substr(4);
        else if (line.compare(0, 4, "arg ") == 0)
            r.args.push_back(line.substr(4));
    }
    return r.pid > 1 && r.pgid > 1 && !r.args.empty() ? 0 : -1;
}

inline int read_record(const std::string &dir, const std::string &jobid, LaunchRecord &r) {
    return parse(read_file(record_path(dir, jobid)), r);
}

// A job id fit for a file name: letters, digits, ".", "_" and "-".
inline int good_jobid(const char *id) {
    if (!id || !*id || strlen(id) > 128 || strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return 0;
    for (const char *p = id; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-') return 0;
    return 1;
}

// The directory of this program (where its companions lie).
inline std::string own_directory() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return dir_of(buf);
}

}  // namespace ckpt

#endif
