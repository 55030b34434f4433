// Writing whole buffers to descriptors, and diagnostic dump files of the daemons ("/tmp/SCHEDD.CvStep" ...): fixed
// names in a shared directory, so a link planted there is never followed
// and the contents are kept to the owner.
#ifndef CVAPI_BASE_DUMPFILE_H
#define CVAPI_BASE_DUMPFILE_H

#include <cstddef>

// Creates or empties `path` (mode 0600, no link followed, only a plain
// file of this user with one name): the descriptor, or -1 (logged under
// D_ALWAYS).
int cv_open_dump_file(const char *path);
// Writes all of the text (EINTR retried; other errors end the write).
void cv_dump_write(int fd, const char *text, size_t len);
// Writes all of `len` bytes to `fd`, retrying after EINTR: 1, or 0 on the
// first other error (errno tells which).
int cv_write_all(int fd, const void *data, size_t len);

#endif
