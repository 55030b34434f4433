// The fixture of the reservation commands' pool tests: a one-machine
// cluster of real daemons (negotiator with SCHEDULER_TYPE = BACKFILL, job
// queue daemon, execution daemon) whose throwaway user (and root) may hold
// ten reservations, with helpers that run the commands as that user.
//
//   class MyTest : public pool::ReservationCommandPool {
//   protected:
//       MyTest() : ReservationCommandPool("xy") {}
//   };
//   TEST_F(MyTest, Made) { std::string id = made_id(mkres(120, 30, {"-n", "1"})); ... }
#ifndef TESTS_POOL_RESERVATIONCOMMANDPOOL_H
#define TESTS_POOL_RESERVATIONCOMMANDPOOL_H

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RoadPool.h"

namespace pool {

// "mm/dd/yyyy HH:MM" (local time) of `t`, as two words, as cvmkres takes
// a start time.
inline std::vector<std::string> reservation_time_words(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    char day[32], hm[16];
    strftime(day, sizeof day, "%m/%d/%Y", &lt);
    strftime(hm, sizeof hm, "%H:%M", &lt);
    return {day, hm};
}

// The first whole minute at least `lead` seconds from now (cvmkres takes
// minutes).
inline time_t next_whole_minute(int lead) { return (time(nullptr) + lead + 59) / 60 * 60; }

class ReservationCommandPool : public ::testing::Test {
  protected:
    // `suffix` names the test's throwaway user.
    explicit ReservationCommandPool(const char *suffix) : user(suffix) {}

    void SetUp() override {
        if (!user.why.empty()) GTEST_SKIP() << "the pool needs a throwaway user: " << user.why;
        const std::string why = pool.start(
            user,
            "SCHEDULER_TYPE = " + scheduler +
                "\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
                "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\nSCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\n" +
                extra_config,
            false,
            user.name + ": type = user\n    max_reservations = " + std::to_string(user_limit) +
                "\nroot: type = user\n    max_reservations = 10\nNo_Group: type = group\n    "
                "max_reservations = " +
                std::to_string(group_limit) + "\n");
        if (why.rfind("munged", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    CommandResult as_user(const std::string &cmd, const std::vector<std::string> &args) {
        return run(pool, cmd, args, "", user.name);
    }

    // "mm/dd/yyyy HH:MM" (local time) of `t`, as two words.
    static std::vector<std::string> at_time(time_t t) { return reservation_time_words(t); }
    // The same `minutes` from now.
    static std::vector<std::string> at(int minutes) { return at_time(time(nullptr) + minutes * 60); }

    // cvmkres -t <at(minutes)> -d <duration> then `more`.
    CommandResult mkres(int minutes, int duration, const std::vector<std::string> &more) {
        std::vector<std::string> args = {"-t"};
        for (const std::string &w : at(minutes)) args.push_back(w);
        args.push_back("-d");
        args.push_back(std::to_string(duration));
        args.insert(args.end(), more.begin(), more.end());
        return as_user("cvmkres", args);
    }

    // The id of "cvmkres: The reservation <id> has been successfully made."
    static std::string made_id(const CommandResult &r) {
        std::smatch m;
        static const std::regex made("^cvmkres: The reservation (\\S+) has been successfully made\\.\n$");
        return std::regex_search(r.out, m, made) ? m[1].str() : std::string();
    }

    // Whether cvq shows steps 0 and 1 of `job` bound to `id` within 20 s;
    // `shown` is cvq's last listing.
    bool bothStepsBound(const std::string &job, const std::string &id, std::string &shown) {
        for (int i = 0; i < 80; ++i) {
            shown = as_user("cvq", {"-f", "%id", "%R"}).out;
            if (std::regex_search(shown, std::regex(job + "\\.0 +" + id)) &&
                std::regex_search(shown, std::regex(job + "\\.1 +" + id)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    ThrowawayUser user;
    // Set by a test's constructor: more of the configuration, and the
    // negotiator's scheduler.
    std::string extra_config;
    std::string scheduler = "BACKFILL";
    // The throwaway user's and its group's max_reservations.
    int user_limit = 10, group_limit = 10;
    RoadPool pool;
};

}  // namespace pool

#endif
