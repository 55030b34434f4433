// Fair share against a running Corv_negotiator: usage data (153), the query
// a fair-share command makes (154) and the orders (155) over real TCP
// connections with MUNGE credentials; a non-administrator's orders and
// queries refused.
#include "cvapi/model/FairShare.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "PoolHarness.h"
#include "UsageReport.h"
#include "cm/fairshare/cmFairShare.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

// The effective user's login name, or the numeric uid as text when there is no passwd entry. The
// test puts this name in CORV_ADMIN and later expects it in the refusal message.
std::string my_user() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

// A job queue daemon's usage report.
typedef pool::UsageReport DataOut;

// Undoes the byte shift of a saved table. Newlines are stored unshifted and end a line; every
// other byte is lowered by FILE_SHIFT modulo 256, so with a shift of 3 a byte of 2 would become
// 255. Text after the last newline is dropped.
std::vector<std::string> unshifted_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : pool::read_file(path)) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur +=
                static_cast<char>((static_cast<unsigned char>(c) - cmFairShareHashtable::FILE_SHIFT) & 0xFF);
        }
    }
    return lines;
}

class FairSharePool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    // Called again in mid-test with another administrator: only CORV_ADMIN differs, and a running
    // negotiator needs a SIGHUP to take it up. The totals (100 shares, 24 hours) and the shares of
    // alice (10) and staff (20) are what the queries must give back.
    void configure(const std::string &admins) {
        pool.writeConfig(
            "NEGOTIATOR_DEBUG = D_FAIRSHARE D_FULLDEBUG\nNEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
            "NEGOTIATOR_MAX_CYCLE_DELAY = 30\nSCHEDULER_TYPE = BACKFILL\n"
            "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nCORV_ADMIN = " +
                admins + "\n",
            "alice: type = user\n    fair_shares = 10\nstaff: type = group\n    fair_shares = 20\n");
    }
    // Makes a new queue at each call; the caller must hand it to done().
    MachineQueue *queue() {
        MachineQueue *q = new MachineStreamQueue(nullptr, pool.port("NEGOTIATOR_STREAM_PORT"));
        q->setHost("127.0.0.1");
        return q;
    }
    // The shutdown comes first because the pointer must not be used once the reference is given
    // up.
    void done(MachineQueue *q) {
        q->shutdown();
        q->rel_ref("test");
    }
    int order(int op, const std::string &dir, const std::string &file) {
        MachineQueue *q = queue();
        CvFairShareParms req(op, dir.c_str(), file.c_str());
        // Not an answer the test expects, so an exchange that leaves the result unset cannot pass
        // for success (0).
        int result = -999;
        EXPECT_EQ(cv_fair_share_order(q, req, &result, 10000), 1);
        done(q);
        return result;
    }
    // The return value tells only that the exchange worked. A refused query also returns 1 and
    // carries its error as a negative number_of_entries.
    int query(int flags, const Vector<string> &users, const Vector<string> &groups, FairShareQueryResult *r) {
        MachineQueue *q = queue();
        int ok = cv_fair_share_query(q, flags, users, groups, r, 10000);
        done(q);
        return ok;
    }
    // Sends one record per pair, all with the same CPU time and time stamp. The pair's second
    // value is the entry type: 0 for a user, 1 for a group.
    int sendData(std::vector<std::pair<std::string, int>> who, double cpu) {
        FairShareHashtable t("schedd_fair_share");
        long now = static_cast<long>(time(nullptr));
        for (auto &w : who) {
            FairShareData *d = new FairShareData(w.first.c_str(), cpu, now, w.second, 0, 0.0);
            t.insert(d->fsKey(), d, "test");
        }
        MachineQueue *q = queue();
        DataOut *tx = new DataOut(&t);
        // A reference of our own keeps the transaction readable after the queue has finished with
        // it, so the ack is read before the release below.
        tx->get_ref("test");
        q->enQueue(tx);
        // The ack means nothing until the exchange is over, and the table handed over by address
        // is local to this function.
        q->waitIdle(10000);
        int ack = tx->ack;
        tx->rel_ref("test");
        done(q);
        return ack;
    }
    pool::Pool pool;
};

// The steps build on each other: the two reported records serve the queries and the SAVE, the
// saved file serves the restore, and the change of administrator comes last because it shuts this
// user out.
TEST_F(FairSharePool, DataQueryAndOrdersAgainstARunningNegotiator) {
    configure(my_user());
    pool::Daemon &d =
        pool.start("negotiator", "cm/Corv_negotiator", "NegotiatorLog", {"-f", "-c", pool.dir + "/comm"});
    ASSERT_TRUE(pool::Pool::waitLog(d, "CORV_NEGOTIATOR STARTING UP"));
    ASSERT_TRUE(pool::Pool::waitPort(pool.port("NEGOTIATOR_STREAM_PORT")));

    // A job queue daemon reports usage: the ack is the interval in hours.
    EXPECT_EQ(sendData({{"alice", 0}, {"staff", 1}}, 3600.0), 24);
    EXPECT_TRUE(pool::Pool::waitLog(d, "FAIRSHARE: SendFairShareDataInboundTransaction: Added "));

    Vector<string> none(0, 5);
    FairShareQueryResult all;
    ASSERT_EQ(query(QueryParms::QUERY_ALL, none, none, &all), 1);
    EXPECT_EQ(all.number_of_entries, 2);
    EXPECT_EQ(all.fair_share_total_shares, 100);
    EXPECT_EQ(all.fair_share_interval, 24);
    EXPECT_EQ(all.ending_integer, 1);
    ASSERT_EQ(all.entry_names.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // The order of the entries is not assumed, so the expected type and shares are picked by
        // name.
        bool user = all.entry_names[i] == "alice";
        EXPECT_TRUE(user || all.entry_names[i] == "staff");
        EXPECT_EQ(all.entry_types[i], user ? 0 : 1);
        EXPECT_EQ(all.allocated_shares[i], user ? 10 : 20);
    }

    // bob has reported no usage but still gets a row, with 0 used shares. Two users and one group
    // make three rows, users first: bob is row 1, staff row 2.
    Vector<string> users(0, 5), groups(0, 5);
    users.insert("alice");
    users.insert("bob");
    groups.insert("staff");
    FairShareQueryResult some;
    ASSERT_EQ(query(QueryParms::QUERY_USER | QueryParms::QUERY_GROUP, users, groups, &some), 1);
    ASSERT_EQ(some.number_of_entries, 3);
    EXPECT_STREQ(some.entry_names[1].chars(), "bob");
    EXPECT_EQ(some.used_shares[1], 0);
    EXPECT_EQ(some.entry_types[2], 1);

    // SAVE by an administrator writes the file the request names.
    std::string dir = pool.dir + "/save";
    mkdir(dir.c_str(), 0700);
    std::string file = CvFairShareParms::save_file_name(dir.c_str(), 1).chars();
    EXPECT_EQ(order(CvFairShareParms::SAVE, dir, file), 0);
    std::vector<std::string> lines = unshifted_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_GT(atol(lines[0].c_str()), 0);
    // One header line starting with a positive number, then one line per record. The records are
    // joined because either may come first.
    std::string body = lines[1] + "\n" + lines[2];
    EXPECT_NE(body.find("alice 0 "), std::string::npos);
    EXPECT_NE(body.find("staff 1 "), std::string::npos);

    // ... never through a symbolic link.
    std::string target = pool.dir + "/precious";
    pool::write_file(target, "keep me\n");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(order(CvFairShareParms::SAVE, dir, link), -43);
    EXPECT_EQ(pool::read_file(target), "keep me\n");

    // No job queue daemon is up here: a RESET cannot be carried out and
    // says so; the table keeps its records.
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", ""), -38);
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", file), -38);
    FairShareQueryResult after;
    ASSERT_EQ(query(QueryParms::QUERY_ALL, none, none, &after), 1);
    EXPECT_EQ(after.number_of_entries, 2);
    // An operation number that is neither SAVE nor RESET_OR_RESTORE gets its own error, even from
    // an administrator.
    EXPECT_EQ(order(9, "", ""), -6);

    // The administrators change: this user is refused from now on.
    configure("someone_else");
    // Taken before the signal, so that the wait matches only what the reconfiguration logs, not an
    // equal line from earlier.
    size_t from = pool::Pool::logSize(d);
    kill(d.pid, SIGHUP);
    // Without this wait the next order could still be judged by the old administrator list.
    ASSERT_TRUE(pool::Pool::waitLog(d, "FAIRSHARE: cm::reconfig: number_of_VQ_cnodes=", 10000, from));
    std::string file2 = dir + "/second";
    EXPECT_EQ(order(CvFairShareParms::SAVE, dir, file2), -41);
    EXPECT_NE(access(file2.c_str(), F_OK), 0) << "a refused SAVE writes nothing";
    EXPECT_TRUE(
        pool::Pool::waitLog(d, "API_NO_PERMISSION: " + my_user() + " is not a Corvane administrator."));
    FairShareQueryResult refused;
    ASSERT_EQ(query(QueryParms::QUERY_ALL, none, none, &refused), 1);
    // The error takes the place of the count, no rows follow, and ending_integer is 0 where the
    // permitted query gave 1.
    EXPECT_EQ(refused.number_of_entries, -41);
    EXPECT_EQ(refused.ending_integer, 0);
    EXPECT_EQ(refused.entry_names.size(), 0);

    kill(d.pid, SIGTERM);
    EXPECT_TRUE(pool::Pool::waitExit(d));
}

}  // namespace
