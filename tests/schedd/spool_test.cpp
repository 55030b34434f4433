// The spool clean-up: which names are a job's spool files, and which files
// a start-up removes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "schedd/core/LmDaemon.h"
#include "cvapi/queuefile/JobQueue.h"
#include "schedd/spool/Spool.h"
#include "schedd/store/LmJob.h"

namespace {

// The number has to be written exactly as the spool writes it: at least six digits, zero-padded,
// with no sign, space or surplus zero. So 1234567 is accepted with seven digits, while 0000123 is
// refused although it also reads as 123. A refused name gives -1. A trailing .tmp is accepted
// after .ickpt.N but not after .ckpt.N.
TEST(SpoolNamesTest, OnlyExactSpoolNamesAreAJobsFiles) {
    struct Case {
        const char *name;
        long want;
    } cases[] = {
        {"job000123.jcf", 123},
        {"job000007.ickpt.0", 7},
        {"job000007.ckpt.12", 7},
        {"job1234567.jcf", 1234567},
        {"job_queue.pag", -1},
        {"job_queue.dir", -1},
        {"job0001.jcf", -1},
        {"job000123.jcf.old", -1},
        {"job000123.ckpt.", -1},
        {"job000123.ckpt.01", -1},
        {"job000123.ickpt.x", -1},
        {"job+00123.jcf", -1},
        {"job 00123.jcf", -1},
        {"job000123", -1},
        {"jobnotes", -1},
        {"job0000123.jcf", -1},
        {"job000123.jcfx", -1},
        {"journal.job_queue", -1},
        {"job000007.ickpt.0.tmp", 7},
        {"job000007.ckpt.0.tmp", -1},
        {"job000007.ickpt.0.tmpx", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(cv_spool_name_number(c.name), c.want) << c.name;
    bool partial = false;
    EXPECT_EQ(cv_spool_name_number("job000007.ickpt.2.tmp", &partial), 7);
    EXPECT_TRUE(partial);
    // The flag still holds true from the call before, so this pair shows that the function writes
    // false for a finished file and does not just leave the flag alone.
    EXPECT_EQ(cv_spool_name_number("job000007.ickpt.2", &partial), 7);
    EXPECT_FALSE(partial);
}

TEST(SpoolCleanupTest, FilesOfJobsNotStoredGoOthersStay) {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/corvane-spool.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    {
        std::unique_ptr<LmDaemon> d(new LmDaemon(1));
        d->setSpoolDirectory(dir.c_str());
        for (const char *f :
             {"job000004.jcf", "job000004.ickpt.0", "job000004.ickpt.1.tmp", "job000005.jcf",
              "job000005.ckpt.1", "jobnotes", "job0004.jcf", "job_queue.dir", "job_queue.pag", "other"})
            std::ofstream(dir + "/" + f) << "x";
        // Only job 4 is in the list, so the files numbered 5 belong to no stored job.
        Job *stored = LmJob::createLmJob();
        stored->set_number(4);
        d->spoolJobList.insert_last(stored);
        EXPECT_EQ(d->removeJobFilesFromSpool(), 0);
        // The list is emptied first, so that it holds no link to the job once the next line has
        // deleted it.
        d->spoolJobList.destroy();
        delete stored;
    }
    struct Case {
        const char *name;
        // Job 4 keeps its finished files but loses its .tmp file, stored or not. job0004.jcf stays
        // because four digits make it no spool name, so it counts as a foreign file like jobnotes.
        bool stays;
    } cases[] = {{"job000004.jcf", true},  {"job000004.ickpt.0", true}, {"job000004.ickpt.1.tmp", false},
                 {"job000005.jcf", false}, {"job000005.ckpt.1", false}, {"jobnotes", true},
                 {"job0004.jcf", true},    {"job_queue.dir", true},     {"job_queue.pag", true},
                 {"other", true}};
    for (const Case &c : cases) EXPECT_EQ(access((dir + "/" + c.name).c_str(), F_OK) == 0, c.stays) << c.name;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
