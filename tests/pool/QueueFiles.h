// A daemon's queue files on disk, for tests that measure or fill the file
// system of its spool directory: a queue file takes the first chunk of its
// journal as it is opened (written zeros, QueueFile::JOURNAL_CHUNK), so the
// room free before the daemon opened its queues is not the room free after.
//
//   ASSERT_TRUE(pool::wait_queue_files(home + "/spool"));   // the job queue daemon's
//   ... statvfs, fallocate ...
#ifndef TESTS_POOL_QUEUEFILES_H
#define TESTS_POOL_QUEUEFILES_H

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cvapi/queuefile/QueueFile.h"

namespace pool {

// The queue files the job queue daemon opens in its spool directory as it
// starts ("<name>.dir", "<name>.pag" and "journal.<name>").
inline const std::vector<std::string> &schedd_queue_files() {
    static const std::vector<std::string> names = {"job_queue", "reservation_queue", "fair_share_queue"};
    return names;
}

// True once the journal of each queue file `names` in `spool` has its
// first chunk on disk, waiting up to ms.
inline bool wait_queue_files(const std::string &spool, int ms = 20000,
                             const std::vector<std::string> &names = schedd_queue_files()) {
    const off_t chunk = QueueFile::JOURNAL_CHUNK;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t laid = 0;
        for (const std::string &name : names) {
            struct stat st;
            if (stat((spool + "/journal." + name).c_str(), &st) == 0 &&
                static_cast<off_t>(st.st_blocks) * 512 >= chunk)
                ++laid;
        }
        if (laid == names.size()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pool

#endif
