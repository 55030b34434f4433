/*
 * Writes the step tree and the reservation tree as text to a file the caller names, each element's
 * text followed by a newline. Each printer checks the configuration switch and the process object,
 * opens the file, then scans its tree under that tree's lock, handing the descriptor to a shared
 * callback.
 */
#include "cm/core/DebugPrinters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/core/cm.h"
#include "cm/model/cmStep.h"
#include "cvapi/objects/BTree.h"
#include "cvapi/base/DumpFile.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cm/resv/cmReservation.h"

namespace {
int dump_wanted() {
    return CvConfigTree::param_has_value_ic("print_btree_info", "true") ||
           CvConfigTree::param_has_value_ic("print_btree_info_cm", "true");
}

int open_dump(const char *path) { return cv_open_dump_file(path); }

void put(int fd, const char *text, size_t len) { cv_dump_write(fd, text, len); }

void put(int fd, const string &s) { put(fd, s.chars(), static_cast<size_t>(s.length())); }

// Tree-scan callback for element types that have to_string. The first context pointer is the
// address of the caller's descriptor, so that variable must outlive the scan; the second is
// unused.
template <class T>
void write_element(T *e, void *fdp, void *) {
    string text;
    e->to_string(text);
    text += "\n";
    put(*static_cast<int *>(fdp), text);
}
}  // namespace

void print_cmStep(const char *path) {
    // Tested before the open, so that with dumps switched off the file is not touched.
    if (!dump_wanted() || !cm::thecm) return;
    int fd = open_dump(path);
    cm *p = cm::thecm;
    // The steps that asked for a reservation that cannot take them.
    CV_WRITE_LOCK(p->reservation_steps.lock(), "orphanpath");
    BTreePath orphans(&p->reservation_steps.tree());
    for (void *e = orphans.locate_first(); e != nullptr; e = orphans.locate_next())
        put(fd, string("orphanpath: ") + static_cast<cmStep *>(e)->id() + "\n");
    put(fd, "\n\n", 2);
    CV_UNLOCK(p->reservation_steps.lock(), "orphanpath");
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    p->global_steppath.do_scan(write_element<cmStep>, &fd, nullptr);
    // A write error may surface only at close, so its result is checked; a negative descriptor is
    // not closed.
    if (fd >= 0 && close(fd) != 0)
        dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path, strerror(errno));
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
}

void print_cmReservation(const char *path) {
    if (!dump_wanted() || !cm::thecm) return;
    int fd = open_dump(path);
    cm *p = cm::thecm;
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    p->global_reservation_path.do_scan(write_element<cmReservation>, &fd, nullptr);
    if (fd >= 0 && close(fd) != 0)
        dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path, strerror(errno));
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
}
