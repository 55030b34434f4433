// cvchres against the real negotiator, job queue daemon and execution
// daemon of a one-machine cluster: a longer duration, a later start and an
// added user show in cvqres; one more machine than the cluster has and a
// user's change of root's reservation are refused and change nothing; a
// job command file is submitted and its steps are bound by the change.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReservationCommandPool.h"
#include "cvapi/model/RecurringSchedule.h"

namespace {

class ReservationChange : public pool::ReservationCommandPool {
  protected:
    ReservationChange() : ReservationCommandPool("ch") {}

    // cvqres's line of the reservation in the standard listing, its cells
    // split at blanks (empty when it is not listed).
    std::vector<std::string> listed(const std::string &id) {
        pool::CommandResult q = as_user("cvqres", {"-W", "-R", id});
        std::istringstream lines(q.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream cells(line);
            std::vector<std::string> out;
            for (std::string c; cells >> c;) out.push_back(c);
            if (!out.empty() && out[0] == id) return out;
        }
        return {};
    }

    // The start cells of the standard listing for a local time.
    static std::vector<std::string> start_cells(time_t t) {
        struct tm lt;
        localtime_r(&t, &lt);
        char day[16], hm[16];
        snprintf(day, sizeof day, "%d/%d", lt.tm_mon + 1, lt.tm_mday);
        snprintf(hm, sizeof hm, "%02d:%02d", lt.tm_hour, lt.tm_min);
        return {day, hm};
    }
};

// cvchres against the real negotiator: a longer duration and a later start
// show in cvqres, users are added; one more machine than the cluster has
// and a change of root's reservation by a user are refused and change
// nothing.
TEST_F(ReservationChange, ChangesShowInTheListingAndRefusedOnesChangeNothing) {
    // Two hours ahead, to the minute the command takes.
    const std::vector<std::string> when = at(120);
    const time_t start = cvt_string_to_time((when[0] + " " + when[1]).c_str());
    pool::CommandResult r = as_user("cvmkres", {"-t", when[0], when[1], "-d", "30", "-n", "1"});
    const std::string id = made_id(r);
    ASSERT_NE(id, "") << r.out << r.err;
    std::vector<std::string> row = listed(id);
    ASSERT_GE(row.size(), 7u) << "cvqres does not list " << id;
    EXPECT_EQ(row[5], "30");

    const std::string sent =
        "cvchres: The request to change reservation " + id + " has been sent to Corvane.\n";
    r = as_user("cvchres", {"-d", "+", "30", "-R", id});
    EXPECT_EQ(r.out, sent);
    EXPECT_EQ(r.status, 0) << r.err;
    row = listed(id);
    ASSERT_GE(row.size(), 7u);
    EXPECT_EQ(row[5], "60");

    r = as_user("cvchres", {"-t", "+", "15", "-R", id});
    EXPECT_EQ(r.out, sent);
    EXPECT_EQ(r.status, 0) << r.err;
    row = listed(id);
    ASSERT_GE(row.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(row.begin() + 3, row.begin() + 5), start_cells(start + 15 * 60));
    EXPECT_EQ(row[5], "60");

    r = as_user("cvchres", {"-U", "+", "corvane", "-R", id});
    EXPECT_EQ(r.out, sent);
    EXPECT_EQ(r.status, 0) << r.err;
    pool::CommandResult q = as_user("cvqres", {"-l", "-R", id});
    EXPECT_NE(q.out.find("            Users: 1\n                   corvane\n"), std::string::npos) << q.out;

    // The one machine is the reservation's already.
    r = as_user("cvchres", {"-n", "+", "1", "-R", id});
    EXPECT_EQ(
        r.out.rfind("cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns ", 0),
        0u)
        << r.out;
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> after = listed(id);
    EXPECT_EQ(after, row);

    // root's reservation, changed by a user.
    std::vector<std::string> args = {"-t"};
    for (const std::string &w : at(300)) args.push_back(w);
    for (const char *w : {"-d", "30", "-n", "1"}) args.push_back(w);
    r = pool::run(pool, "cvmkres", args);
    const std::string roots = made_id(r);
    ASSERT_NE(roots, "") << r.out << r.err;
    const std::vector<std::string> before = listed(roots);
    r = as_user("cvchres", {"-d", "+", "5", "-R", roots});
    EXPECT_EQ(r.out,
              "cvchres: 2512-867 Unable to complete the request. cv_change_reservation() returns "
              "RESERVATION_NO_PERMISSION.\ncvchres: Only the owner of a reservation or a Corvane "
              "administrator may do this.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listed(roots), before);
    ASSERT_GE(before.size(), 7u);
    EXPECT_EQ(before[5], "30");
}

// cvchres -f: the job is submitted with both steps asking for the
// reservation, the change is made by its first step and binds both.
TEST_F(ReservationChange, AChangeByJobCommandFileBindsTheNewJobsSteps) {
    pool::CommandResult r = mkres(120, 30, {"-n", "1"});
    const std::string id = made_id(r);
    ASSERT_NE(id, "") << r.out << r.err;
    const std::string file =
        pool.jobFile(user, "change.cmd",
                     "# @ wall_clock_limit = 00:10:00\n# @ output = change.out\n# @ queue\n"
                     "# @ queue\necho ran\n");
    r = as_user("cvchres", {"-f", file, "-R", id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("^cvchres: The job \"(\\S+)\" has been submitted\\.\n"
                                             "cvchres: The request to change reservation (\\S+) has been "
                                             "sent to Corvane\\.\n$")))
        << r.out;
    const std::string job = m[1].str();
    EXPECT_EQ(m[2].str(), id);
    std::string shown;
    EXPECT_TRUE(bothStepsBound(job, id, shown)) << shown;

    // Quiet: nothing printed, not even the new job.
    r = as_user("cvchres", {"-q", "-d", "+", "5", "-R", id});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
