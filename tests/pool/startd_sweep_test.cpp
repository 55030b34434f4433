// Corv_startd's sweeps of its execute directory at start-up, on fixtures
// left by a stopped daemon (files aged with touch -d): the terminated step
// is reported again whatever its age and keeps its files, a terminated
// status file of a step that had not ended is reported vacated and goes,
// and everything that belongs to no step is removed (directories of the
// terminated directory too), links as links.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "StartdPoolTest.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

TEST_F(StartdPoolTest, TheStartUpSweepKeepsStepsAndRemovesLeftovers) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    pool::Daemon *d = &start("fetch\nreport 2\nreport 4\npause\nreport 11\nexit 0\n");
    const std::string ended = pool.host + ".30.0", running = pool.host + ".31.0";
    ASSERT_EQ(startStep(ended, u.uid, u.gid, u.name), 1);
    ASSERT_EQ(startStep(running, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(waitStandin(ended, "report 4"));
    ASSERT_TRUE(waitStandin(running, "report 4"));
    kill(starterPid(ended), SIGUSR1);  // it goes on to 11
    ASSERT_TRUE(schedd->waitCode(63, 11));
    const std::string exec = pool.dir + "/execute", term = exec + "/terminated";
    for (int i = 0; i < 250 && !exists(term + "/job_status." + ended); i++) usleep(20000);
    ASSERT_TRUE(exists(term + "/job_status." + ended));

    // The daemon and the running step's starter die; the running step's
    // files are planted among the terminated ones.
    const int running_pid = starterPid(running);
    kill(d->pid, SIGKILL);
    ASSERT_TRUE(pool::Pool::waitExit(*d));
    kill(running_pid, SIGKILL);
    ASSERT_EQ(rename((exec + "/job_status." + running).c_str(), (term + "/job_status." + running).c_str()),
              0);
    rename((exec + "/job_usage." + running).c_str(), (term + "/job_usage." + running).c_str());
    ASSERT_EQ(run("touch -d '2 hours ago' " + term + "/job_status." + ended + " " + term + "/job_status." +
                  running),
              0);
    // Leftovers that belong to no step.
    pool::write_file(exec + "/core.1234", "a core\n");
    pool::write_file(exec + "/job_usage." + pool.host + ".90.0", "usage\n");
    mkdir((exec + "/" + pool.host + ".91.0").c_str(), 0755);
    pool::write_file(exec + "/" + pool.host + ".91.0/out", "output\n");
    mkdir((exec + "/scratch").c_str(), 0755);
    pool::write_file(pool.dir + "/outside", "not the daemon's\n");
    ASSERT_EQ(symlink((pool.dir + "/outside").c_str(), (exec + "/job_usage.link").c_str()), 0);
    ASSERT_EQ(symlink(pool.dir.c_str(), (exec + "/linkdir").c_str()), 0);
    pool::write_file(term + "/job_usage." + pool.host + ".92.0", "usage\n");
    pool::write_file(term + "/stray", "stray\n");
    // In the terminated directory only status files wait for their age:
    // a directory (with what it holds) and a link go at once.
    mkdir((term + "/olddir").c_str(), 0755);
    pool::write_file(term + "/olddir/left", "left\n");
    ASSERT_EQ(symlink((pool.dir + "/outside").c_str(), (term + "/job_status.link").c_str()), 0);
    ASSERT_EQ(run("touch -d '3 days ago' " + exec + "/core.1234 " + term + "/stray"), 0);
    const int reports = schedd->count(63);

    d = &pool.start("startd2", "startd/Corv_startd", "StartdLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitPort(startd_port));
    ASSERT_TRUE(schedd->waitFor([&](const std::vector<pool::Received> &v) {
        bool again = false, vacated = false;
        for (size_t i = (size_t)reports; i < v.size(); i++) {
            again |= v[i].code == 63 && v[i].step == ended && v[i].state == 11;
            vacated |= v[i].code == 63 && v[i].step == running && v[i].state == 15;
        }
        return again && vacated;
    })) << pool::read_file(d->log);

    struct Case {
        std::string path;
        bool stays;
    } cases[] = {
        {term + "/job_status." + ended,
         true},  // reported again, kept until the job queue daemon disposes of it
        {term, true},
        {exec + "/core.1234", false},
        {exec + "/job_usage." + pool.host + ".90.0", false},
        {exec + "/" + pool.host + ".91.0", false},
        {exec + "/scratch", false},
        {exec + "/job_usage.link", false},
        {exec + "/linkdir", false},
        {pool.dir + "/outside", true},  // a link is never followed
        {pool.dir + "/corv.conf", true},
        {term + "/job_usage." + pool.host + ".92.0", false},
        {term + "/stray", false},
        {term + "/olddir", false},
        {term + "/job_status.link", false},
    };
    for (const Case &c : cases) EXPECT_EQ(exists(c.path), c.stays) << c.path;
    // Each link removed is logged as any removed entry is.
    const std::string log = pool::read_file(d->log);
    for (const std::string &link : {exec + "/job_usage.link", exec + "/linkdir", term + "/job_status.link"})
        EXPECT_NE(log.find("Cleanup: erasing " + link + "\n"), std::string::npos) << link;
    // The step that had not ended: reported vacated, both files gone.
    for (int i = 0; i < 250 && exists(term + "/job_status." + running); i++) usleep(20000);
    EXPECT_FALSE(exists(term + "/job_status." + running));
    EXPECT_FALSE(exists(term + "/job_usage." + running));
}

}  // namespace
