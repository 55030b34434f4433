// The execution daemon's processor model on this machine: the first poll
// offers every online CPU, later polls log no file they already missed;
// every status report of a step carries the machine's SMT state.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdlib>
#include <map>
#include <string>

#include "StartdPoolTest.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/objects/BitArray.h"

namespace {

// The online CPUs as /sys shows them ("cpu<n>" whose online byte is not
// '0'; one without the file is online).
std::string online_cpus() {
    BitArray set(0);
    DIR *d = opendir("/sys/devices/system/cpu");
    if (d == nullptr) return "";
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, 3, "cpu") != 0 || name.size() == 3 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        std::string online = pool::read_file("/sys/devices/system/cpu/" + name + "/online");
        if (online.empty() || online[0] != '0') set += atoi(name.c_str() + 3);
    }
    closedir(d);
    return set.to_string().chars();
}

int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(StartdPoolTest, TheFirstPollOffersEveryOnlineCpuAndLaterPollsAddNoMissingFileLine) {
    pool::Daemon &d = start();
    const std::string line = "AFNT : available cpus " + online_cpus() + "\n";
    ASSERT_TRUE(pool::Pool::waitLog(d, line)) << pool::read_file(d.log);
    // The first poll is over once the second begins.
    const size_t after = pool::read_file(d.log).find(line) + line.size();
    ASSERT_TRUE(pool::Pool::waitLog(d, "AFNT : available cpus ", 10000, after));
    const std::string first = pool::read_file(d.log);
    const int missing = count(first, "Cannot open file");
    // Three more polls (POLLING_FREQUENCY is 1).
    const int polls = count(first, "AFNT : available cpus ");
    bool more = false;
    for (int i = 0; i < 500 && !more; ++i, usleep(20000))
        more = count(pool::read_file(d.log), "AFNT : available cpus ") >= polls + 3;
    ASSERT_TRUE(more);
    EXPECT_EQ(count(pool::read_file(d.log), "Cannot open file"), missing);
}

TEST_F(StartdPoolTest, EveryStatusReportCarriesTheMachinesSmtState) {
    pool::ThrowawayUser u;
    if (!u.why.empty()) GTEST_SKIP() << u.why;
    const std::string step = pool.host + ".31.0";
    pool::Daemon &d = start("fetch\nreport 2\nreport 4\nreport 11\nexit 0\n");
    // What the daemon found on this machine at start-up.
    const std::string boot = "Got the SMT original boot state = ";
    ASSERT_TRUE(pool::Pool::waitLog(d, boot)) << pool::read_file(d.log);
    const std::string log = pool::read_file(d.log);
    const size_t at = log.find(boot) + boot.size();
    const std::string name = log.substr(at, log.find('.', at) - at);
    const std::map<std::string, int> states = {{"SMT_DISABLED", SMT_DISABLED},
                                               {"SMT_ENABLED", SMT_ENABLED},
                                               {"SMT_NOT_SUPPORTED", SMT_NOT_SUPPORTED}};
    ASSERT_EQ(states.count(name), 1u) << name;
    ASSERT_EQ(startStep(step, u.uid, u.gid, u.name), 1);
    ASSERT_TRUE(schedd->waitCode(63, 11)) << pool::read_file(d.log);
    int reports = 0;
    for (const pool::Received &r : schedd->received())
        if (r.code == 63) {
            ++reports;
            EXPECT_EQ(r.smt, states.at(name)) << "state " << r.state;
        }
    EXPECT_EQ(reports, 3);
}

}  // namespace
