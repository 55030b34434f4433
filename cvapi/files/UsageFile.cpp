// The usage file of a job step (see UsageFile.h).
#include "cvapi/files/UsageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cvapi/files/FileBytes.h"
#include "cvapi/model/Status.h"
#include "cvapi/streams/CvMemStream.h"

namespace {

using cvfile::get32;
using cvfile::put32;

const char kMagic[4] = {'C', 'V', 'U', 'F'};
// Bounds the encoded usage both when writing and when reading, so fileWrite never produces a file
// that fileRead refuses for its size.
const uint32_t kMaxBytes = 16u * 1024 * 1024;

uint32_t sum(const char *p, size_t len) { return cvfile::fnv1a(cvfile::FNV_START, p, len); }

}  // namespace

string UsageFile::fileName(const string &dir, const string &stepId) {
    string p = dir;
    p += "/job_usage.";
    p += stepId;
    return p;
}

UsageFile::UsageFile(const string &dir, const string &stepId) : _path(fileName(dir, stepId)) {}

int UsageFile::fileExists() const {
    struct stat st;
    return ::stat(_path.chars(), &st) == 0 && S_ISREG(st.st_mode);
}

int UsageFile::remove() {
    if (::unlink(_path.chars()) == 0 || errno == ENOENT) return 0;
    return 2;
}

int UsageFile::fileWrite(DispatchUsage &usage) {
    CvMemStream s;
    if (!usage.route(s) || s.size() > kMaxBytes) return 2;
    // The layout puts the magic at 0, the version at 4, the length at 8, the usage at 12 and the
    // check sum behind it, 16 bytes more than the usage.
    std::string out(kMagic, 4);
    put32(out, 1);
    put32(out, (uint32_t)s.size());
    out.append(s.data(), s.size());
    put32(out, sum(s.data(), s.size()));
    string tmp = _path;
    tmp += ".new";
    int fd = ::open(tmp.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    bool ok = cvfile::write_all(fd, out.data(), out.size());
    // The sync must come before the rename, or a crash could leave the path naming unwritten data.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.chars(), _path.chars()) != 0) {
        ::unlink(tmp.chars());
        return 2;
    }
    return 0;
}

int UsageFile::fileRead(DispatchUsage &usage) {
    int fd = ::open(_path.chars(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    std::string content;
    // The limit is the largest file fileWrite makes. A longer one is not read in full and fails
    // the size test below.
    const bool ok = cvfile::read_rest(fd, content, kMaxBytes + 16);
    ::close(fd);
    if (!ok) return 2;
    if (content.size() < 16 || std::memcmp(content.data(), kMagic, 4) != 0 || get32(content.data() + 4) != 1)
        return 4;
    const uint32_t len = get32(content.data() + 8);
    // The size must match exactly: a length of 100 needs a file of 116 bytes, so both a cut file
    // and trailing bytes are refused.
    if (len > kMaxBytes || content.size() != (size_t)len + 16) return 4;
    const char *bytes = content.data() + 12;
    if (get32(bytes + len) != sum(bytes, len)) return 4;
    CvMemStream s(bytes, len);
    s.decode();
    // Decoding goes into a local object, so a record that fails leaves the caller's usage
    // untouched.
    DispatchUsage read;
    Element *target = &read;
    if (!Element::route_decode(s, target)) return 4;
    read.assign(usage);
    return 0;
}
