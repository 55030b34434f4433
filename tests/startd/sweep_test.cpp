// The hourly sweep of the terminated directory: a status file changed 59
// minutes ago waits for a later sweep, one changed 60 minutes ago is
// handled (aged with touch -d). The fixtures are steps that had not ended,
// so handling one removes both its files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "cvapi/files/StatusFile.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "startd/core/Startd.h"
#include "startd/step/StartdStep.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/cvsweepXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        if (std::system(("rm -rf " + path).c_str()) != 0) {
        }
    }
};

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The two files of a running step, as the daemon left them; its job queue
// daemon is unknown, so nothing is sent for it.
void running_step_files(const std::string &dir, const std::string &id) {
    Job job;
    job.set_schedd_host(string(""));
    StartdStep *s = new StartdStep(0);
    s->set_id(string(id.c_str()));
    job.addStep(s);
    s->statusFile = new StatusFile(string(dir.c_str()), s->id());
    ASSERT_EQ(s->statusFile->create(), 0);
    s->status = s->addMachineStatus("");
    s->status->set_statusFile(s->statusFile);
    ASSERT_EQ(s->saveToFile(), 0);
    ASSERT_EQ(s->statusFile->save(StartdStep::REC_STARTER_PID, 0), 0);
    ASSERT_NE(s->status->state(Status::RUNNING), 2);
    FILE *u = fopen((dir + "/job_usage." + id).c_str(), "w");
    ASSERT_NE(u, nullptr);
    fclose(u);
}

TEST(StartdSweep, TheHourlySweepHandlesFilesSixtyMinutesOld) {
    TempDir d;
    const std::string term = d.path + "/terminated";
    ASSERT_EQ(mkdir(term.c_str(), 0700), 0);
    struct Case {
        const char *id;
        const char *age;
        bool handled;
    } cases[] = {{"h.41.0", "59 minutes ago", false},
                 {"h.42.0", "60 minutes ago", true},
                 {"h.43.0", "3 days ago", true}};
    for (const Case &c : cases) {
        running_step_files(term, c.id);
        const std::string cmd = "touch -d '" + std::string(c.age) + "' " + term + "/job_status." + c.id;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // touch reads the precise clock, the sweep time(), which may lag it by
    // a tick: the sweep runs once time() has passed the second of the last
    // touch, so that a file aged 60 minutes is never seen 3599 seconds old.
    struct timespec touched;
    clock_gettime(CLOCK_REALTIME, &touched);
    while (time(nullptr) <= touched.tv_sec) usleep(10000);
    Startd daemon(1);
    daemon.setExecuteDir(string(d.path.c_str()));
    daemon.check_terminated_dir(60);
    for (const Case &c : cases) {
        EXPECT_EQ(exists(term + "/job_status." + c.id), !c.handled) << c.age;
        EXPECT_EQ(exists(term + "/job_usage." + c.id), !c.handled) << c.age;
    }
}

// What the hourly sweep does with each kind of entry of the terminated
// directory, all just written: only a status file waits for its age; a
// usage file stays beside its status file and goes without one; a stray
// file, a directory with its contents and a link (never followed) go.
TEST(StartdSweep, TheHourlySweepTestsTheAgeOfStatusFilesOnly) {
    TempDir d;
    const std::string term = d.path + "/terminated";
    ASSERT_EQ(mkdir(term.c_str(), 0700), 0);
    running_step_files(term, "h.51.0");
    FILE *f = fopen((term + "/job_usage.h.52.0").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    f = fopen((term + "/stray").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(mkdir((term + "/dir").c_str(), 0700), 0);
    f = fopen((term + "/dir/inside").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string outside = d.path + "/outside";
    f = fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(outside.c_str(), (term + "/link").c_str()), 0);
    Startd daemon(1);
    daemon.setExecuteDir(string(d.path.c_str()));
    daemon.check_terminated_dir(60);
    struct Case {
        std::string path;
        bool stays;
    } cases[] = {
        {term + "/job_status.h.51.0", true},  // young: a later sweep handles it
        {term + "/job_usage.h.51.0", true},   // beside its status file
        {term + "/job_usage.h.52.0", false},  // without one
        {term + "/stray", false},
        {term + "/dir", false},
        {term + "/link", false},
        {outside, true},
        {term, true},
    };
    for (const Case &c : cases) EXPECT_EQ(exists(c.path), c.stays) << c.path;
}

}  // namespace
