// Small helpers of the files in this folder: big-endian numbers, the
// FNV-1a check sum, whole writes and reads of a descriptor.
#ifndef CVAPI_FILES_FILEBYTES_H
#define CVAPI_FILES_FILEBYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvfile {

const uint32_t FNV_START = 2166136261u;
uint32_t fnv1a(uint32_t h, const void *data, size_t len);
void put32(std::string &out, uint32_t v);
uint32_t get32(const char *p);
// Writes all len bytes (EINTR retried); false on any failure.
bool write_all(int fd, const char *p, size_t len);
// Reads from the current offset until the end of the file, or until more
// than `limit` bytes were read; false on a read error.
bool read_rest(int fd, std::string &out, size_t limit);

}  // namespace cvfile

#endif
