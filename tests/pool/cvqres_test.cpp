// cvqres in a one-machine cluster of real daemons (negotiator with
// SCHEDULER_TYPE = BACKFILL, job queue daemon, execution daemon): with no
// reservation it says so and exits 0; two reservations made by cvmkres are
// listed as columns (one row each), as a long block by id (-l) and as raw
// lines (-r); selections by owner and by id reach the negotiator.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "ReservationCommandPool.h"
#include "cvapi/api/Formatters.h"

namespace {

class CvqresPool : public pool::ReservationCommandPool {
  protected:
    CvqresPool() : ReservationCommandPool("rq") {}

    // A one-time reservation at `at` (a whole minute) for `duration`
    // minutes on one machine; its id.
    std::string make(time_t at, int duration) {
        std::vector<std::string> args = {"-t"};
        for (const std::string &w : at_time(at)) args.push_back(w);
        const std::vector<std::string> more = {"-d", std::to_string(duration), "-n", "1"};
        args.insert(args.end(), more.begin(), more.end());
        pool::CommandResult r = as_user("cvmkres", args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return made_id(r);
    }

    // "%2d/%-2d %02d:%02d" of a local time.
    static std::string start_text(time_t t) {
        struct tm lt;
        localtime_r(&t, &lt);
        char buf[32];
        snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
        return buf;
    }

    static std::string padded(const std::string &s, size_t width) {
        return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
    }

    std::vector<std::string> lines_of(const std::string &text) {
        std::vector<std::string> v;
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
            v.push_back(text.substr(from, nl - from));
        return v;
    }
};

TEST_F(CvqresPool, NothingThenTwoReservationsAsColumnsLongBlockAndRawLines) {
    pool::CommandResult r = as_user("cvqres", {});
    EXPECT_EQ(r.out, "cvqres: There is currently no reservation status to report.\n");
    EXPECT_EQ(r.status, 0) << r.err;

    const time_t now = time(nullptr) / 60 * 60;
    const time_t at1 = now + 120 * 60, at2 = now + 200 * 60;
    const std::string id1 = make(at1, 30), id2 = make(at2, 30);
    ASSERT_NE(id1, "");
    ASSERT_NE(id2, "");

    r = as_user("cvqres", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string owner = padded(user.name, 10);
    const std::string want =
        "ID                       Owner      ST Start Time  Duration #Nodes\n"
        "------------------------ ---------- -- ----------- -------- ------\n" +
        padded(id1, 24) + " " + owner + " W  " + start_text(at1) + "       30      1\n" + padded(id2, 24) +
        " " + owner + " W  " + start_text(at2) + "       30      1\n";
    EXPECT_EQ(r.out, want);

    // Selected by owner and by id: the negotiator answers what was asked.
    r = as_user("cvqres", {"-u", user.name});
    EXPECT_EQ(r.out, want);
    r = as_user("cvqres", {"-u", "nosuchowner"});
    EXPECT_EQ(r.out, "cvqres: There is currently no reservation status to report.\n");
    EXPECT_EQ(r.status, 0);
    r = as_user("cvqres", {"-R", id2});
    EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
    EXPECT_NE(r.out.find(padded(id2, 24) + " " + owner + " W "), std::string::npos) << r.out;

    // The long block of one reservation, from its heading to its steps.
    // A word that belongs to no option selects nothing: every block.
    r = as_user("cvqres", {"-l", id1});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("=============== Reservation " + id1 + " ===============\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("=============== Reservation " + id2 + " ===============\n"), std::string::npos);
    r = as_user("cvqres", {"-l", "-R", id1});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> block = lines_of(r.out);
    ASSERT_GE(block.size(), 19u) << r.out;
    EXPECT_EQ(block[0], "=============== Reservation " + id1 + " ===============");
    EXPECT_EQ(block[1], "               ID: " + id1);
    EXPECT_EQ(block[3], "            Owner: " + user.name);
    EXPECT_EQ(block[5], "       Start Time: " + std::string(NLS_Time_r(at1).chars()));
    EXPECT_EQ(block[6], "         Duration: 30 minutes");
    EXPECT_EQ(block[7], "Expected End Time: " + std::string(NLS_Time_r(at1 + 1800).chars()));
    EXPECT_EQ(block[8], "           SHARED: no");
    EXPECT_EQ(block[9], "   REMOVE_ON_IDLE: no");
    EXPECT_EQ(block[10], "   Binding Method: firm");
    EXPECT_EQ(block[11], "           Status: WAITING");
    EXPECT_EQ(block[12], "      Modified By: " + user.name);
    EXPECT_EQ(block[14], "            Users: 0");
    EXPECT_EQ(block[15], "           Groups: 0");
    EXPECT_EQ(block[16], "            Nodes: 1");
    EXPECT_EQ(block[17], "                   " + pool.host);
    EXPECT_EQ(block[18], "        Job Steps: 0");
    EXPECT_EQ(block.size(), 19u) << r.out;

    // Raw: one line per reservation, remove-on-idle before shared.
    r = as_user("cvqres", {"-r"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> raw = lines_of(r.out);
    ASSERT_EQ(raw.size(), 2u) << r.out;
    EXPECT_EQ(raw[0].rfind(id1 + "!", 0), 0u) << raw[0];
    EXPECT_EQ(raw[1].rfind(id2 + "!", 0), 0u) << raw[1];
    EXPECT_NE(raw[0].find("!" + user.name + "!"), std::string::npos) << raw[0];
    EXPECT_NE(raw[0].find("!30!"), std::string::npos) << raw[0];
    EXPECT_NE(raw[0].find("!no!no!WAITING!" + user.name + "!"), std::string::npos) << raw[0];
    EXPECT_NE(raw[0].find("!0!!0!!1!" + pool.host + "!0!"), std::string::npos) << raw[0];
}

TEST_F(CvqresPool, ARecurringReservationShowsItsCurrentOccurrenceAndItsFutureOnes) {
    // Every day five hours ahead, until a week later: the block of its
    // current occurrence (".0") and the future part up to the expiration.
    const time_t t = time(nullptr) + 5 * 3600;
    struct tm lt;
    localtime_r(&t, &lt);
    const std::string crontab = std::to_string(lt.tm_min) + " " + std::to_string(lt.tm_hour) + " * * *";
    const std::vector<std::string> expire = at(7 * 24 * 60);
    pool::CommandResult r =
        as_user("cvmkres", {"-t", crontab, "-d", "30", "-n", "1", "-e", expire[0], expire[1]});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = made_id(r);
    ASSERT_NE(id, "") << r.out;

    r = as_user("cvqres", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(padded(id + ".0", 24) + " " + padded(user.name, 10) + " W "), std::string::npos)
        << r.out;

    r = as_user("cvqres", {"-l"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> block = lines_of(r.out);
    ASSERT_GT(block.size(), 30u) << r.out;
    EXPECT_EQ(block[0], "=============== Reservation " + id + ".0 ===============");
    size_t future = 0;
    while (future < block.size() && block[future].find("Future Occurrences") == std::string::npos) ++future;
    ASSERT_LT(future + 4, block.size()) << r.out;
    EXPECT_EQ(block[future + 1].rfind("       Expiration: ", 0), 0u) << r.out;
    EXPECT_NE(block[future + 1], "       Expiration: none");
    EXPECT_EQ(block[future + 2], "       Recurrence: " + crontab);
    char hm[16];
    strftime(hm, sizeof hm, "%H:%M", &lt);
    EXPECT_EQ(block[future + 3], std::string("                   ") + hm + " of");
    EXPECT_EQ(block[future + 4], "                   every day");
    // Seven or eight daily occurrences up to the expiration, from (0) on.
    int listed = 0;
    for (const std::string &l : block)
        if (l.find(") (") != std::string::npos &&
            l.find("(" + std::to_string(listed) + ") (") != std::string::npos)
            ++listed;
    EXPECT_GE(listed, 7) << r.out;
    EXPECT_LE(listed, 8) << r.out;

    // One later occurrence by its id.
    r = as_user("cvqres", {"-l", "-R", id + ".2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("=============== Reservation " + id + ".2 ===============\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("           Status: WAITING\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Future Occurrences"), std::string::npos) << r.out;
}

}  // namespace
