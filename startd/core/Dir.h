// Recursive removal of a step's directory from the execute directory.
//
// The walk works on descriptors: each directory is opened relative to its
// parent with O_NOFOLLOW|O_DIRECTORY, entries are queried with fstatat
// (links not followed) and removed with unlinkat, so a symbolic link swapped
// in for a directory during the walk is removed as a link and never
// followed. The walk stays on the file system of the top directory: a
// directory of another file system (a mount point) is not entered and
// counts as an entry that could not be removed (EXDEV).
#ifndef STARTD_CORE_DIR_H
#define STARTD_CORE_DIR_H

#include <sys/types.h>

// Removes `path` with everything below it: 0 when the directory itself was
// removed, -1 otherwise. Every level logs "ruid(%d) euid(%d)"; failures are
// logged with the path and errno. Entries that cannot be removed are
// skipped (and keep the directory); a failed status query other than
// ENOENT stops the walk at once.
int removeDir(const char *path);

// The same walk with the calling thread's file-system identity switched to
// `uid`/`gid` (no supplementary groups) while the entries are removed, and
// back to the daemon's before the directory itself is removed (it sits in
// a directory only the daemon may write). Other threads keep the daemon's
// identity. Without root, or for uid 0, nothing is switched.
int removeDirAs(const char *path, uid_t uid, gid_t gid);

#endif
