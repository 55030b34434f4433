// Corv_schedd's diagnostic dumps on SIGHUP (print_btree_info_schedd): the
// step tree into /tmp/SCHEDD.CvStep and the reservation tree into
// /tmp/SCHEDD.CvReservation, owner-only plain files; a link planted at
// either name is never followed, and the failure is logged; a tree that is
// empty leaves its last dump as it was.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ScheddPool.h"

namespace {

const char kSteps[] = "/tmp/SCHEDD.CvStep";
const char kReservations[] = "/tmp/SCHEDD.CvReservation";

TEST(ScheddDumpsTest, SighupWritesOwnerOnlyDumpsAndFollowsNoLink) {
    pool::ScheddPool pool;
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeScheddConfig("print_btree_info_schedd = true\n");
    unlink(kSteps);
    unlink(kReservations);
    // A link planted where the step dump goes, aimed at a file of the pool.
    const std::string target = pool.dir + "/target";
    pool::write_file(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), kSteps), 0);
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    // A dump of an earlier run stays as it was while its tree is empty.
    pool::write_file(kReservations, "earlier\n");
    chmod(kReservations, 0600);
    size_t from = pool::read_file(d->log).size();
    kill(d->pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "init_wakeup_timers:", 10000, from));
    // The dumps come before the timers: nothing was opened.
    EXPECT_EQ(pool::read_file(d->log).find("Cannot open the dump file", from), std::string::npos);
    EXPECT_EQ(pool::read_file(kReservations), "earlier\n");
    struct stat st;
    ASSERT_EQ(lstat(kSteps, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    auto job = submit::submit_job(pool.scheddPort(), 2);
    ASSERT_EQ(job->arrived, 1);
    const std::string step = job->host + "." + std::to_string(job->jobid) + ".1";

    from = pool::read_file(d->log).size();
    kill(d->pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "init_wakeup_timers:", 10000, from));
    EXPECT_EQ(pool::read_file(target), "keep\n");
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Cannot open the dump file /tmp/SCHEDD.CvStep", 1000, from));
    ASSERT_EQ(lstat(kSteps, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Still no reservation.
    EXPECT_EQ(pool::read_file(kReservations), "earlier\n");

    // Without the link the step dump is written, owner-only.
    unlink(kSteps);
    from = pool::read_file(d->log).size();
    kill(d->pid, SIGHUP);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "init_wakeup_timers:", 10000, from));
    ASSERT_EQ(lstat(kSteps, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_NE(pool::read_file(kSteps).find("Step " + step + " state IDLE"), std::string::npos)
        << pool::read_file(kSteps);
    unlink(kSteps);
    unlink(kReservations);
}

}  // namespace
