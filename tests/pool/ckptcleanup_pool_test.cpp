// A real Corv_schedd with CKPT_CLEANUP_INTERVAL and a clean-up program: at
// each interval the program runs as the administrative user with the saved
// list and the interval, its error output lands in the daemon's log, and
// the names it leaves come back into the list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ScheddPool.h"
#include "tests/TestUser.h"

namespace {

TEST(CkptCleanupPool, TheDaemonsTimerHandsTheListToTheProgramAndKeepsWhatItLeaves) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    pool::ScheddPool p;
    std::string why = p.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    // The program runs as the administrative user: it reaches its list and
    // its output directory.
    chmod(p.dir.c_str(), 0711);
    chmod((p.dir + "/spool").c_str(), 0711);
    const std::string out = p.dir + "/out";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    const std::string program = out + "/cleanup.sh";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "{ id -un; echo \"$2\"; cat \"$1\"; } >" << out << "/run.$$\n"
                           << "echo cleaning up >&2\n"
                           << "grep keep \"$1\" >" << out << "/left.$$; cat " << out << "/left.$$ >\"$1\"\n";
    chmod(program.c_str(), 0755);
    const std::string list = p.dir + "/spool/ckpt_file_list";
    std::ofstream(list) << "/ck/keep.1\n/ck/drop.1\n";
    if (chown(list.c_str(), u.admin_uid, u.admin_gid) != 0) GTEST_SKIP() << "cannot give the list away";
    p.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_CKPT\nCORV_USER = " + u.admin +
                        "\nCKPT_CLEANUP_INTERVAL = 2\nCKPT_CLEANUP_PROGRAM = " + program + "\n");
    pool::Daemon *d = p.startSchedd();
    ASSERT_NE(d, nullptr) << pool::read_file(p.dir + "/log/ScheddLog");
    ASSERT_TRUE(p.waitLog(*d, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 2.", 10000));
    // Two passes: the second one gets the name the first one kept.
    ASSERT_TRUE(p.waitLog(*d, "completed, termsig = 0, coredump = 0, retcode = 0", 20000));
    const size_t first = pool::read_file(d->log).rfind("retcode = 0");
    ASSERT_TRUE(p.waitLog(*d, "completed, termsig = 0, coredump = 0, retcode = 0", 20000, first + 1));
    const std::string log = pool::read_file(d->log);
    EXPECT_NE(log.find("CkptFileCleanup: Invoked checkpoint cleanup program " + program + "."),
              std::string::npos);
    EXPECT_NE(log.find("\tcleaning up"), std::string::npos) << log;
    // The daemon logs the program's end before it puts the names left back
    // into the list, and a next pass moves the list away while its program
    // runs: the list is read until it holds them.
    std::string kept;
    for (int i = 0; i < 500 && (kept = pool::read_file(list)) != "/ck/keep.1\n"; ++i) usleep(20000);
    EXPECT_EQ(kept, "/ck/keep.1\n");
    // What the program was given each time.
    std::set<std::string> runs;
    DIR *dp = opendir(out.c_str());
    while (struct dirent *e = readdir(dp))
        if (std::string(e->d_name).rfind("run.", 0) == 0) runs.insert(pool::read_file(out + "/" + e->d_name));
    closedir(dp);
    EXPECT_EQ(runs.count(u.admin + "\n2\n/ck/keep.1\n/ck/drop.1\n"), 1u);
    EXPECT_EQ(runs.count(u.admin + "\n2\n/ck/keep.1\n"), 1u);
}

}  // namespace
