// The negotiator's fair-share table: decay and share arithmetic, merging
// the job queue daemons' contributions, the save file through real files
// (a failed save leaves the old file as it was), and the data, order and
// query transactions over a real unix-domain listener of the process
// object, with the orders to job queue daemons run over socket pairs.
#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/support/cm_testutil.h"
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cm/core/cm.h"
#include "cm/fairshare/FairShareCmd.h"
#include "cm/fairshare/cmFairShare.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// expected text fails by itself.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Adds a listing to the shared temporary directory, which lets a test show that a save left
// nothing beside its own file. Names come in the order readdir gives them, so comparing the whole
// vector is sound just while one entry is expected.
struct TempDir : cmtest::TempDir {
    TempDir() : cmtest::TempDir("cm-fairshare") {}
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        // `d` does not change inside the loop: a directory that could not be opened skips it and
        // gives an empty list, and otherwise the break at the end of the listing is the way out.
        while (d) {
            struct dirent *e = readdir(d);
            if (!e) break;
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        if (d) closedir(d);
        return out;
    }
};

// Takes the effective user and falls back to the number when the user has no passwd entry. Tests
// put this name in the administrator list so that orders sent by this same process are accepted.
std::string my_user() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

// The process object and a configuration with fair share on under the
// BACKFILL scheduler, once for the whole program.
TempDir &configDir() {
    // Made at the first call and kept until the program ends, because the listener's socket lies
    // in this directory as well as the configuration.
    static TempDir d;
    return d;
}

cm &theProcess() {
    // The static's initializer runs the set-up once, at the first call: the configuration is
    // written and read, the process object is made, and then the fair-share figures are taken from
    // it. The stanzas give alice 10 shares, any other user 3 and group staff 20, the allocations
    // that the query tests expect.
    static cm *p = [] {
        TempDir &d = configDir();
        EXPECT_TRUE(cmtest::configureIn(d.path,
                                        "default: type = class\n"
                                        "default: type = user\n    fair_shares = 3\n"
                                        "default: type = group\n"
                                        "default: type = machine\n"
                                        "alice: type = user\n    fair_shares = 10\n"
                                        "staff: type = group\n    fair_shares = 20\n",
                                        "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\n"
                                        "FAIR_SHARE_INTERVAL = 24\n"));
        cm *c = cmtest::newProcess();
        FairShare::configure(CvConfigTree::cluster());
        return c;
    }();
    return *p;
}

// Sets the fair-share figures for one test and puts the old ones back.
struct Figures {
    // In the initializer list the values are read from the statics before the body overwrites
    // them. Parameters and members share names: inside the body `interval` means the parameter, in
    // the destructor it means the saved member.
    Figures(int interval, int total, double cps, double cnps)
        : interval(FairShare::fair_share_interval),
          total(FairShare::fair_share_total_shares),
          on(FairShare::isOn),
          cps(cmFairShare::cpu_per_share),
          cnps(cmFairShare::cnode_seconds_per_share) {
        FairShare::fair_share_interval = interval;
        FairShare::fair_share_total_shares = total;
        // A total of 0 is how a test turns fair share off, as in `Figures off(24, 0, 1.0, 1.0)`.
        // The destructor puts back the saved flag and does not work it out from the total.
        FairShare::isOn = total > 0;
        cmFairShare::cpu_per_share = cps;
        cmFairShare::cnode_seconds_per_share = cnps;
    }
    // Putting back at scope end lets figures nest: an inner `off` block ends by giving the outer
    // test its own figures again.
    ~Figures() {
        FairShare::fair_share_interval = interval;
        FairShare::fair_share_total_shares = total;
        FairShare::isOn = on;
        cmFairShare::cpu_per_share = cps;
        cmFairShare::cnode_seconds_per_share = cnps;
    }
    int interval, total;
    bool on;
    double cps, cnps;
};

// Filled by position, with vqu before stamp. Type 0 is a user and 1 a group, which shows in the
// keys: {"alice", 0, ...} is found as USER_alice and {"staff", 1, ...} as GROUP_staff.
struct Rec {
    const char *name;
    int type;
    double cpu;
    double vqu;
    long stamp;
};

// A received table as a job queue daemon sends it (the caller deletes it).
FairShareHashtable *received(const char *name, std::vector<Rec> recs) {
    FairShareHashtable *t = new FairShareHashtable(name);
    for (const Rec &r : recs) {
        FairShareData *d = new FairShareData(r.name, r.cpu, r.stamp, r.type, 0, r.vqu);
        // The key comes from the record itself, so a user and a group of the same name do not
        // collide in the table.
        t->insert(d->fsKey(), d, "test");
    }
    return t;
}

// Delivers one contribution as if the named daemon had sent it. The received table is deleted
// straight after, so whatever `g` goes on using must not depend on that table being alive.
void merge(cmFairShareHashtable &g, const char *schedd, std::vector<Rec> recs) {
    FairShareHashtable *t = received("data", recs);
    g.receiveNewData(schedd, t, "test");
    delete t;
}

// A key that is not in the table comes back as a null pointer through the cast, which is what the
// tests for absent records compare with.
cmFairShareData *record(cmFairShareHashtable &g, const char *key) {
    return static_cast<cmFairShareData *>(g.do_find(key));
}

// ---- arithmetic -------------------------------------------------------------

TEST(FairShareArithmetic, UsageDecaysWithTheInterval) {
    // The factor expected is e^(-3 * dt / interval), with both in seconds. For the week row 168 *
    // 1200 s is a third of 168 * 3600 s, so the exponent is -1. A zero interval or a dt that is
    // not positive leaves a factor of exactly 1.
    struct Row {
        int interval_hours;
        long dt;
        double factor;
    } rows[] = {
        {0, 3600, 1.0},                     // no interval: no decay
        {1, 0, 1.0},                        // same second
        {1, -50, 1.0},                      // a time before the stamp changes nothing
        {1, 3600, std::exp(-3.0)},          // one interval: e^-3 left
        {24, 86400, std::exp(-3.0)},        // the same for a day-long interval
        {24, 3600, std::exp(-3.0 / 24)},    // an hour of a day
        {168, 168 * 1200, std::exp(-1.0)},  // a third of a week
    };
    for (const Row &r : rows) {
        // The interval is a static that decayFactor reads, so each row sets it before computing
        // anything; the per-share rates of 1.0 play no part here.
        Figures f(r.interval_hours, 100, 1.0, 1.0);
        EXPECT_DOUBLE_EQ(FairShare::decayFactor(static_cast<double>(r.dt)), r.factor)
            << r.interval_hours << "/" << r.dt;
        const long t0 = 1700000000;
        FairShareData d("alice", 1000.0, t0, FairShare::USER, 0, 40.0);
        // The record must agree with the bare factor: cpu and vqu shrink by the same amount, and
        // the stamp moves to the new time only when that is later. With dt = -50 the record keeps
        // t0 and its full usage.
        d.update(t0 + r.dt);
        EXPECT_NEAR(d.cpu(), 1000.0 * r.factor, 1e-9) << r.interval_hours << "/" << r.dt;
        EXPECT_NEAR(d.vqu(), 40.0 * r.factor, 1e-9);
        EXPECT_EQ(d.timeStamp(), r.dt > 0 ? t0 + r.dt : t0) << "the stamp never goes back";
    }
}

TEST(FairShareArithmetic, PerShareValuesFollowTheRule) {
    // The rule is units * interval * 1200 / total, so 4 units over 24 hours with 100 shares give
    // 1152 per share. The 1200 is 3600 / 3: with a decay of e^-3 per interval, units that each use
    // one per second level off at units * interval * 3600 / 3.
    struct Row {
        int units, interval, total;
        double expected;
    } rows[] = {
        {4, 24, 100, 4 * 24 * 1200.0 / 100},
        {3, 7, 9, 3 * 7 * 1200.0 / 9},
        {0, 24, 100, 0.0},    // nothing reported yet
        {4, 24, 0, DBL_MAX},  // no shares to hand out
    };
    for (const Row &r : rows) {
        Figures f(r.interval, r.total, 0.0, 0.0);
        EXPECT_DOUBLE_EQ(cmFairShare::perShare(r.units), r.expected)
            << r.units << " " << r.interval << " " << r.total;
        // Figures does not cover number_of_processors, so it is saved and put back by hand;
        // cpu_per_share, which calculateCpuPerShare overwrites, is put back by `f`.
        int keep = cmFairShare::number_of_processors;
        cmFairShare::number_of_processors = r.units;
        cmFairShare::calculateCpuPerShare();
        EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, r.expected);
        cmFairShare::number_of_processors = keep;
    }
}

TEST(FairShareArithmetic, UsedSharesTruncateKeepAtRateZeroAndSaturate) {
    // A total of 0 makes the rate DBL_MAX, and 1e9 / DBL_MAX truncates to 0, which replaces the
    // earlier 3. 1e12 / 1e-3 is 1e15, far beyond an int, and must stop at INT_MAX because
    // converting such a double to int is undefined.
    struct Row {
        double cpu, per_share;
        int before, expected;
    } rows[] = {
        {99.9, 10.0, 0, 9},                          // truncated toward zero
        {100.0, 10.0, 0, 10},     {5.0, 0.0, 7, 7},  // a rate of 0 keeps the count
        {1e9, DBL_MAX, 3, 0},                        // total shares 0: nothing counts
        {1e12, 1e-3, 0, INT_MAX},                    // beyond the int range
    };
    for (const Row &r : rows) {
        Figures f(24, 100, r.per_share, r.per_share);
        FairShareData in("alice", r.cpu, 1700000000, FairShare::USER, 0, r.cpu);
        cmFairShareData d(in);
        // Both counts are set beforehand so that a kept value can be told from a computed one: at
        // rate 0 the 7 must survive, while in the other rows the result takes its place.
        d.used_shares = r.before;
        d.used_vq_shares = r.before;
        // One call works out both counts. The record has the same cpu and vqu and both rates are
        // equal, so one expected number serves for the two.
        EXPECT_EQ(d.calculate_used_shares(), r.expected) << r.cpu << " / " << r.per_share;
        EXPECT_EQ(d.used_vq_shares, r.expected);
    }
}

TEST(FairShareArithmetic, PlusAndMinusMeetAtTheLaterStamp) {
    Figures f(1, 100, 1.0, 1.0);
    const long t0 = 1700000000;
    FairShareData a("alice", 100.0, t0, FairShare::USER, 0, 0.0);
    FairShareData b("alice", 50.0, t0 + 3600, FairShare::USER, 0, 0.0);
    // `a` is first brought forward to the stamp of `b`, one full interval later, and then added
    // to: 100 * e^-3 + 50 is about 54.98. Adding without the decay would give 150.
    a.plus(&b);
    EXPECT_EQ(a.timeStamp(), t0 + 3600);
    EXPECT_NEAR(a.cpu(), 100.0 * std::exp(-3.0) + 50.0, 1e-9);
    // The older record is decayed on the fly and left as it was.
    FairShareData c("alice", 10.0, t0 + 7200, FairShare::USER, 0, 0.0);
    // Here the argument is the older record: its 50 counts as about 2.49 at the stamp of `c`,
    // which leaves about 7.51. The argument is decayed in the calculation only, so its own cpu is
    // still 50 afterwards.
    c.minus(&b);
    EXPECT_NEAR(c.cpu(), 10.0 - 50.0 * std::exp(-3.0), 1e-9);
    EXPECT_DOUBLE_EQ(b.cpu(), 50.0);
    // Never below zero.
    FairShareData small("alice", 1.0, t0 + 3600, FairShare::USER, 0, 1.0);
    // The stamps are equal, so there is no decay: 1 - 50 is held at 0, and vqu, from which 0 is
    // taken, stays 1. The two figures are limited separately.
    small.minus(&b);
    EXPECT_EQ(small.cpu(), 0.0);
    EXPECT_EQ(small.vqu(), 1.0);
}

// ---- the table --------------------------------------------------------------

TEST(FairShareTable, ContributionsAddUpAndEachDaemonReplacesOnlyItsOwn) {
    // The process must exist before Figures is built. Its set-up loads the fair-share figures from
    // the configuration and would overwrite the ones a test had just set.
    theProcess();
    Figures f(0, 100, 10.0, 2.0);  // no decay: exact sums
    cmFairShareHashtable g("globalT");
    // Starting from -1 shows that the lookup of a missing key writes the second count too and does
    // not leave the caller's value in place.
    int vq = -1;
    EXPECT_EQ(g.get_used_shares("USER_alice", vq), 0);
    EXPECT_EQ(vq, 0);

    const long t = 1700000000;
    merge(g, "schedd-a", {{"alice", 0, 100.0, 4.0, t}, {"staff", 1, 7.0, 0.0, t}});
    merge(g, "schedd-b", {{"alice", 0, 50.0, 2.0, t}});
    ASSERT_NE(record(g, "USER_alice"), nullptr);
    EXPECT_DOUBLE_EQ(record(g, "USER_alice")->cpu(), 150.0);
    // The sums of the two daemons are divided by the rates given to `f`: 150 / 10 is 15 shares,
    // and (4 + 2) / 2 is 3 for the second count.
    EXPECT_EQ(g.get_used_shares("USER_alice", vq), 15);
    EXPECT_EQ(vq, 3);

    // The totals include the 50 that schedd-b contributed, which no step touches: 30 + 50 = 80,
    // then the older 999 changes nothing, then 40 + 50 = 90. The rows depend on one another and
    // must run in this order.
    struct Step {
        double cpu;
        long stamp;
        double total;
    } steps[] = {
        {30.0, t + 10, 80.0},  // a later contribution of schedd-a replaces its 100
        {999.0, t, 80.0},      // an older one is ignored
        {40.0, t + 10, 90.0},  // an equal stamp replaces
    };
    for (const Step &s : steps) {
        merge(g, "schedd-a", {{"alice", 0, s.cpu, 0.0, s.stamp}});
        EXPECT_DOUBLE_EQ(record(g, "USER_alice")->cpu(), s.total) << s.cpu;
    }
    // The merged record outlives the received table that brought it.
    FairShareData *kept = record(g, "USER_alice")->scheddContributions->do_find("schedd-b");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->display_ref(), 1);

    // Daemons are counted apart from the records. Clearing removes the usage but not the knowledge
    // of who reports it, and orders for a reset or a restore go by that knowledge.
    EXPECT_EQ(g.contributingSchedds(), 2);
    g.clear("test");
    EXPECT_EQ(g.get_used_shares("USER_alice", vq), 0);
    EXPECT_EQ(g.size(), 0);
    EXPECT_EQ(g.contributingSchedds(), 2) << "a reset keeps the daemons it knows";

    g.receiveNewData("schedd-c", nullptr, "test");  // ignored
    EXPECT_EQ(g.contributingSchedds(), 2);
}

TEST(FairShareTable, UpdateAllDecaysRecordsAndContributions) {
    theProcess();
    Figures f(1, 100, 1.0, 1.0);
    cmFairShareHashtable g("globalT");
    // The stamp lies one hour back and the interval is one hour, so bringing the record to the
    // present leaves e^-3 of it, about 49.8 of 1000.
    long then = static_cast<long>(time(nullptr)) - 3600;
    merge(g, "schedd-a", {{"bob", 0, 1000.0, 0.0, then}});
    g.update_ALL("test");
    cmFairShareData *r = record(g, "USER_bob");
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->timeStamp(), then + 3600);
    // update_ALL reads the real clock, which may have moved on since `then` was computed. One
    // percent of slack at this decay rate allows for about 12 seconds of delay.
    EXPECT_NEAR(r->cpu(), 1000.0 * std::exp(-3.0), 1000.0 * std::exp(-3.0) * 0.01);
    FairShareData *c = r->scheddContributions->do_find("schedd-a");
    ASSERT_NE(c, nullptr);
    // With a single daemon the sum and its contribution are the same usage, so both must be
    // decayed to the same stamp. If just the sum were updated, the two would drift apart.
    EXPECT_EQ(c->timeStamp(), r->timeStamp());
    EXPECT_DOUBLE_EQ(c->cpu(), r->cpu());
}

TEST(FairShareTable, QueryDataListsEveryRequestedNameAndEveryRecord) {
    theProcess();
    Figures f(0, 100, 10.0, 10.0);
    cmFairShareHashtable g("globalT");
    merge(g, "schedd-a", {{"alice", 0, 55.0, 0.0, 1700000000}, {"staff", 1, 200.0, 30.0, 1700000000}});

    Vector<string> users(0, 5), groups(0, 5), names(0, 5);
    Vector<int> types(0, 5), alloc(0, 5), used(0, 5), used_vq(0, 5);
    users.insert("alice");
    users.insert("nobody");
    groups.insert("staff");
    groups.insert("alice");  // the same name in both lists: two entries
    // Entries come in the order of the request, users before groups. "nobody" has no stanza and no
    // record, so it gets the default user's 3 shares and no use; "alice" as a group has neither an
    // allocation nor a GROUP_alice record. Used counts are truncated: 55 / 10 gives 5.
    ASSERT_EQ(g.getQueryData(users, groups, names, types, alloc, used, used_vq), 4);
    struct Row {
        const char *name;
        int type, alloc, used, used_vq;
    } want[] = {
        {"alice", 0, 10, 5, 0}, {"nobody", 0, 3, 0, 0}, {"staff", 1, 20, 20, 3}, {"alice", 1, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i].chars(), want[i].name) << i;
        EXPECT_EQ(types[i], want[i].type) << i;
        EXPECT_EQ(alloc[i], want[i].alloc) << i;
        EXPECT_EQ(used[i], want[i].used) << i;
        EXPECT_EQ(used_vq[i], want[i].used_vq) << i;
    }

    Vector<string> all(0, 5);
    Vector<int> t2(0, 5), a2(0, 5), u2(0, 5), v2(0, 5);
    // This form takes no names and lists what the table holds. The order of those records is not
    // promised, so the results are matched by name.
    ASSERT_EQ(g.getQueryData(all, t2, a2, u2, v2), 2);
    std::map<std::string, int> by_name;
    for (int i = 0; i < 2; ++i) by_name[all[i].chars()] = a2[i];
    EXPECT_EQ(by_name["alice"], 10);
    EXPECT_EQ(by_name["staff"], 20);

    cmFairShareHashtable empty("emptyT");
    Vector<string> n3(0, 5);
    Vector<int> t3(0, 5), a3(0, 5), u3(0, 5), v3(0, 5);
    EXPECT_EQ(empty.getQueryData(n3, t3, a3, u3, v3), 0);
}

TEST(FairShareTable, FastFormRefusesBadRecordsAndHugeCounts) {
    // A record with a name that the save file could not hold, a bad type or
    // a usage that is not a number never enters a table.
    struct Row {
        const char *name;
        int type;
        double cpu;
        bool ok;
    } rows[] = {{"alice", 0, 1.0, true},  {"a b", 0, 1.0, false},    {"alice", 2, 1.0, false},
                {"alice", 0, NAN, false}, {"alice", 1, -1.0, false}, {"", 1, 0.0, true}};
    // Each row sends a table of one record by hand, so that values a normal sender would not
    // produce reach the reader.
    for (const Row &r : rows) {
        int sv[2];
        // Both ends are used by this one thread. That works because the message is small enough
        // for the socket's buffer: the write ends before anything has been read.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        CvConnStream out(new FileDesc(sv[0]));
        CvConnStream in(new FileDesc(sv[1]));
        string name(r.name);
        int type = r.type, flag = 0;
        double cpu = r.cpu, vqu = 0.0;
        // The stamp travels as 64 bits, so the variable must be int64_t and not long or int for
        // the stream to pick the matching form.
        int64_t stamp = 1700000000;
        int one = 1;
        out.encode();
        // The order is the one routeFastPath reads: the count, then for each record name, type,
        // cpu, vqu, stamp and flag. Changing the order in the records' own routing means changing
        // it here too.
        ASSERT_TRUE(out.route(one) && out.route(name) && out.route(type) && out.route(cpu) &&
                    out.route(vqu) && out.route(stamp) && out.route(flag) && out.endofrecord(true));
        in.decode();
        ASSERT_TRUE(in.position());
        FairShareHashtable t("in");
        // The result is 1 for a table taken whole. The size is checked as well, because a refused
        // record must not be left behind in the table; an empty name is accepted.
        EXPECT_EQ(t.routeFastPath(in, "test") == 1, r.ok) << r.name << " " << r.type << " " << r.cpu;
        EXPECT_EQ(t.size(), r.ok ? 1 : 0);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CvConnStream out(new FileDesc(sv[0]));
    CvConnStream in(new FileDesc(sv[1]));
    // Just the count is sent, without a record behind it: the reader has to answer 0 to a number
    // above its limit.
    int huge = FairShareHashtable::MAX_RECORDS + 1;
    out.encode();
    ASSERT_TRUE(out.route(huge) && out.endofrecord(true));
    in.decode();
    ASSERT_TRUE(in.position());
    FairShareHashtable t("in");
    EXPECT_EQ(t.routeFastPath(in, "test"), 0);
}

// ---- the save file ----------------------------------------------------------

// Writes a save file by hand: each line shifted as the negotiator writes it.
void write_save_file(const std::string &path, const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        // The shift is added to each byte modulo 256. The newline is added unshifted afterwards,
        // so the file can still be split into lines before it is decoded.
        for (char c : l)
            out +=
                static_cast<char>((static_cast<unsigned char>(c) + cmFairShareHashtable::FILE_SHIFT) & 0xFF);
        out += '\n';
    }
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before a test opens it for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// Undoes the shift of write_save_file. A line counts once its newline is seen, so text after the
// last newline is not reported, and the line counts in the tests stand for complete lines.
std::vector<std::string> read_save_file(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = slurp(path), cur;
    for (char c : text) {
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

// The table that does the reading dies on return, so the result has to stand by itself; the caller
// deletes it. Null means that the file did not open or that its content was refused.
FairShareHashtable *restore(const std::string &path) {
    cmFairShareHashtable g("globalT");
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) return nullptr;
    FairShareHashtable *t = g.restoreFromFile(fp, "restored");
    fclose(fp);
    return t;
}

TEST(FairShareFile, SaveAndRestoreRoundTripThroughARealFile) {
    theProcess();
    // An interval of 0 switches decay off. With decay, records stamped 1700000000 would be worth
    // almost nothing at the time of the save and the figures could not be compared exactly.
    Figures f(0, 100, 10.0, 10.0);
    TempDir d;
    cmFairShareHashtable g("globalT");
    merge(g, "schedd-a",
          {{"alice", 0, 123.456789012345, 7.25, 1700000000}, {"staff", 1, 0.5, 0.0, 1700000000}});
    std::string path = d.path + "/fs.save";
    int err = -1;
    ASSERT_EQ(g.saveToPath(path.c_str(), &err), cmFairShareHashtable::SAVE_OK) << err;
    EXPECT_EQ(d.entries(), std::vector<std::string>{"fs.save"}) << "no temporary file is left";

    std::vector<std::string> lines = read_save_file(path);
    // One line for the time of the save, then one for each of the two records.
    ASSERT_EQ(lines.size(), 3u);
    long stamp = atol(lines[0].c_str());
    // The time line holds the moment of saving and not the records' own stamp, and on restore it
    // becomes the stamp of each record: usage is brought up to the save time first, so the file
    // needs no stamp per record.
    EXPECT_GT(stamp, 1700000000);
    EXPECT_EQ(slurp(path).find("alice"), std::string::npos) << "the text is stored shifted";

    // Restored at once, also within the second of the save.
    FairShareHashtable *t = restore(path);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name().chars(), "restored");
    ASSERT_EQ(t->size(), 2);
    FairShareData *a = t->do_find("USER_alice");
    ASSERT_NE(a, nullptr);
    EXPECT_DOUBLE_EQ(a->cpu(), 123.456789012345);
    EXPECT_DOUBLE_EQ(a->vqu(), 7.25);
    EXPECT_EQ(a->timeStamp(), stamp) << "restored records keep the time of the save";
    EXPECT_EQ(a->flag(), -1);
    FairShareData *s = t->do_find("GROUP_staff");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fsType(), 1);
    delete t;

    // An empty table writes only the time line and restores empty.
    cmFairShareHashtable empty("emptyT");
    std::string epath = d.path + "/empty.save";
    ASSERT_EQ(empty.saveToPath(epath.c_str(), &err), cmFairShareHashtable::SAVE_OK);
    EXPECT_EQ(read_save_file(epath).size(), 1u);
    FairShareHashtable *e = restore(epath);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size(), 0);
    delete e;

    // The time of the save: this second is taken, a later one is not.
    const long now = static_cast<long>(time(nullptr));
    // The distance of 100 seconds keeps the future row in the future even on a slow machine. `now`
    // itself must be accepted, since a table may be restored in the same second in which it was
    // saved.
    const struct {
        long stamp;
        bool taken;
    } stamps[] = {{now - 100, true}, {now, true}, {now + 100, false}, {0, false}};
    for (const auto &c : stamps) {
        SCOPED_TRACE(c.stamp - now);
        std::string spath = d.path + "/stamp.save";
        // A record line is name, type, cpu and vqu, separated by single blanks.
        write_save_file(spath, {std::to_string(c.stamp), "carol 0 5 0"});
        FairShareHashtable *r = restore(spath);
        EXPECT_EQ(r != nullptr, c.taken);
        delete r;
    }
}

TEST(FairShareFile, RestoreTakesAFileWholeOrNotAtAll) {
    theProcess();
    TempDir d;
    const std::string stamp = "1700000000";
    // Longer than the reader's line buffer, so a reader that went on with the rest of the line
    // would see a well-formed record in its tail.
    const std::string long_name(1100, 'x');
    struct Row {
        std::vector<std::string> lines;
        int records;  // -1: refused
        const char *key;
        double cpu, vqu;
    } rows[] = {
        {{stamp}, 0, nullptr, 0, 0},
        {{stamp, "alice 0 12.5 3"}, 1, "USER_alice", 12.5, 3.0},
        {{stamp, "staff 1 8"}, 1, "GROUP_staff", 8.0, 0.0},    // no Vqu: 0
        {{stamp, " 0 4 1"}, 1, "USER_", 4.0, 1.0},             // a leading blank: empty name
        {{stamp, "alice 0"}, -1, nullptr, 0, 0},               // two fields
        {{stamp, "alice 2 1 1"}, -1, nullptr, 0, 0},           // type 2
        {{stamp, "alice -1 1 1"}, -1, nullptr, 0, 0},          // type -1
        {{stamp, "alice"}, -1, nullptr, 0, 0},                 // no blank
        {{stamp, "al\tce 0 1 1"}, -1, nullptr, 0, 0},          // not printable
        {{stamp, "alice 0 -5 0"}, -1, nullptr, 0, 0},          // negative Cpu
        {{stamp, "alice 0 5 -1"}, -1, nullptr, 0, 0},          // negative Vqu
        {{stamp, "alice 0 nan 0"}, -1, nullptr, 0, 0},         // not a number
        {{stamp, "alice 0 1 1", "bob 0"}, -1, nullptr, 0, 0},  // one wrong line fails all
        // A line beyond the buffer is refused, not read as several records
        // (its tail would parse as "x...x 0 5 5").
        {{stamp, long_name + " 0 5 5"}, -1, nullptr, 0, 0},
        {{"0"}, -1, nullptr, 0, 0},           // time 0
        {{"4000000000"}, -1, nullptr, 0, 0},  // time in the future
        {{}, -1, nullptr, 0, 0},              // empty file
    };
    int i = 0;
    for (const Row &r : rows) {
        // The index is stepped here, so failure messages count the rows from 1: a message with 1
        // means the first row.
        std::string path = d.path + "/f" + std::to_string(i++);
        write_save_file(path, r.lines);
        FairShareHashtable *t = restore(path);
        if (r.records < 0) {
            EXPECT_EQ(t, nullptr) << i;
            // The pointer is null when the row behaves as expected; the delete matters when a file
            // was accepted against expectation.
            delete t;
            continue;
        }
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(t->size(), r.records) << i;
        if (r.key) {
            FairShareData *rec = t->do_find(r.key);
            ASSERT_NE(rec, nullptr) << i;
            EXPECT_DOUBLE_EQ(rec->cpu(), r.cpu) << i;
            EXPECT_DOUBLE_EQ(rec->vqu(), r.vqu) << i;
            EXPECT_EQ(rec->timeStamp(), 1700000000) << i;
        }
        delete t;
    }
    // A NUL byte inside a line is refused too.
    std::string path = d.path + "/nul";
    // The length 11 is given because a plain C string would end at the NUL. The bytes are a, l,
    // NUL, c, e and then " 0 1 1".
    std::string text = stamp + "\n" + std::string("al\0ce 0 1 1", 11) + "\n";
    for (char &c : text)
        if (c != '\n')
            c = static_cast<char>((static_cast<unsigned char>(c) + cmFairShareHashtable::FILE_SHIFT) & 0xFF);
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(restore(path), nullptr);
    cmFairShareHashtable g("globalT");
    EXPECT_EQ(g.restoreFromFile(nullptr, "x"), nullptr);
}

TEST(FairShareFile, AFailedSaveLeavesTheOldFileIntact) {
    theProcess();
    Figures f(0, 100, 10.0, 10.0);
    TempDir d;
    cmFairShareHashtable g("globalT");
    std::vector<Rec> many;
    // Rec keeps a bare pointer to the name, so the names need storage of their own that stays in
    // place while `many` is used.
    static char names[40][16];
    // Forty records make the saved text much longer than the 100 bytes allowed below: the names
    // alone come to 40 * 6 = 240.
    for (int i = 0; i < 40; ++i) {
        snprintf(names[i], sizeof names[i], "user%02d", i);
        many.push_back({names[i], 0, 1000.0 + i, 0.0, 1700000000});
    }
    merge(g, "schedd-a", many);
    std::string path = d.path + "/fs.save";
    const std::string old_text = "the good file\n";
    std::ofstream(path) << old_text;

    // Writes beyond a file-size limit fail (EFBIG): the old file stays.
    struct rlimit keep;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &keep), 0);
    struct rlimit small = keep;
    // Lowering just the soft limit lets the process raise it again without privileges, since the
    // hard limit stays as it was.
    small.rlim_cur = 100;
    // By default SIGXFSZ ends the process. It has to be ignored before the limit takes effect, so
    // that the write returns EFBIG instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int err = 0;
    cmFairShareHashtable::SaveResult rc = g.saveToPath(path.c_str(), &err);
    // The limit and the handler are put back before any check, because the limit applies to the
    // whole process and would also cut output that a failing check writes to a file.
    setrlimit(RLIMIT_FSIZE, &keep);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, cmFairShareHashtable::SAVE_WRITE_FAILED);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(slurp(path), old_text);
    EXPECT_EQ(d.entries(), std::vector<std::string>{"fs.save"}) << "the temporary file is removed";

    // A full device: the flush fails and says so, whatever errno held.
    FILE *full = fopen("/dev/full", "w");
    if (full) {
        errno = 0;
        // stdio buffers the text, so the error may first show when the buffer is flushed. errno is
        // cleared before the call so that an old value cannot pass for the result.
        EXPECT_EQ(g.saveToFile(full), ENOSPC);
        fclose(full);
    }
    EXPECT_EQ(g.saveToFile(nullptr), -1);

    // A symbolic link at the path is not followed, and its target is left.
    std::string target = d.path + "/target";
    std::ofstream(target) << "target text\n";
    std::string link = d.path + "/link.save";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The link is refused as such, although its target exists and can be written.
    EXPECT_EQ(g.saveToPath(link.c_str(), &err), cmFairShareHashtable::SAVE_LINK_REFUSED);
    EXPECT_EQ(slurp(target), "target text\n");

    // A directory that does not exist: nothing is made.
    EXPECT_EQ(g.saveToPath((d.path + "/none/fs.save").c_str(), &err), cmFairShareHashtable::SAVE_OPEN_FAILED);
    EXPECT_EQ(err, ENOENT);

    // And a save that works replaces the old file whole.
    ASSERT_EQ(g.saveToPath(path.c_str(), &err), cmFairShareHashtable::SAVE_OK);
    // One time line and 40 records.
    EXPECT_EQ(read_save_file(path).size(), 41u);
}

// ---- transactions over a real listener --------------------------------------

// The process object's unix-domain listener, started once.
const std::string &listenerPath() {
    static std::string path = [] {
        theProcess();
        // Static because the listening thread goes on using it after this lambda has returned.
        static UnixListenInfo info;
        info.path = (configDir().path + "/cm.socket").c_str();
        // Starting more than once on the same path is avoided by the static around the lambda, so
        // tests can ask for the path freely. A failed start is recorded against the test that
        // asked first.
        if (theProcess().startUnixConnectionThread(&info) != 0)
            ADD_FAILURE() << "the unix listener did not start";
        return std::string(info.path.chars());
    }();
    return path;
}

// One queue per exchange, released afterwards.
struct Client {
    // Each exchange gets a queue of its own, so a transfer that was cut short cannot affect the
    // next one.
    Client() : q(new MachineStreamQueue(listenerPath().c_str())) {}
    ~Client() {
        // The queue is shut down before the reference is released, so it is no longer working when
        // it may be destroyed.
        q->shutdown();
        q->rel_ref("test");
    }
    MachineQueue *q;
};

// What a job queue daemon sends with code 153: the table name and the
// records; `claim` records announced (more than sent cuts the data short).
class DataOut : public OutboundTransAction {
  public:
    DataOut(const char *name, FairShareHashtable *t, int claim)
        : OutboundTransAction(153, STREAM), _name(name), _table(t), _claim(claim) {
        setRetryLimit(0);
    }
    // Writes the table name, the announced count and the records really present, then turns the
    // stream round and reads the answer. With a claim of 3 and a table of 2 the record ends where
    // the receiver still expects an entry. The table is borrowed and must stay alive until the
    // exchange is over.
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int n = _claim;
        int ok = s.route(_name) && s.route(n);
        for (FairShareHashtable::Records::iterator it = _table->records().begin();
             ok && it != _table->records().end(); ++it)
            ok = it.value()->routeFastPath(s, "test");
        if (!ok || !s.endofrecord(true)) {
            setStatus(0);
            return 0;
        }
        s.decode();
        if (!s.route(ack)) setStatus(0);
        s.skiprecord();
        return status();
    }
    // A value the negotiator does not send in these tests, so an exchange that broke off before
    // the answer can be told from one that was answered -1.
    int ack = -99;

  private:
    string _name;
    FairShareHashtable *_table;
    int _claim;
};

int send_data(FairShareHashtable *t, int claim) {
    Client c;
    DataOut *tx = new DataOut("schedd-table", t, claim);
    // A reference of our own keeps the transaction alive after the queue has finished with it;
    // without it `ack` might be read from freed memory.
    tx->get_ref("test");
    c.q->enQueue(tx);
    // The exchange runs in the background, so `ack` means something only once the queue is idle.
    c.q->waitIdle(10000);
    int ack = tx->ack;
    tx->rel_ref("test");
    return ack;
}

int order(int op, const std::string &dir, const std::string &file) {
    Client c;
    CvFairShareParms req(op, dir.c_str(), file.c_str());
    // Two results are kept apart: the call returns 1 when the exchange took place, and the
    // negotiator's answer, negative for a refusal, arrives in `result`. -999 would show that
    // nothing was written there.
    int result = -999;
    EXPECT_EQ(cv_fair_share_order(c.q, req, &result, 10000), 1);
    return result;
}

// Orders the negotiator queued for job queue daemons, and the machines the
// test makes known.
struct Schedds {
    // Keeps the four hooks and replaces them, so that orders are collected instead of sent over a
    // network. The lambdas capture nothing and reach their data through the static functions
    // below, which is why that data is not held in members.
    Schedds() {
        find = cmFairShareSchedds::find_machine;
        state = cmFairShareSchedds::schedd_state;
        queue = cmFairShareSchedds::queue_order;
        up = cmFairShareSchedds::schedds_up;
        cmFairShareSchedds::schedds_up = [](Vector<cmMachine *> &out) {
            for (const std::string &name : upOnly()) {
                // The name must have been given to add() before it goes into upOnly(): operator[]
                // would otherwise create an entry with a null machine, and the next line would use
                // it.
                cmMachine *m = machines()[name].first;
                m->get_ref("cmFairShareHashtable::checkSchedds");
                out.insert(m);
            }
        };
        cmFairShareSchedds::find_machine = [](const char *name) -> cmMachine * {
            auto it = machines().find(name);
            if (it == machines().end()) return nullptr;
            // A reference is taken on behalf of the code that asked, under the same tag as in
            // schedds_up, so the machine kept in the map does not lose the one it holds itself.
            it->second.first->get_ref("cmFairShareHashtable::checkSchedds");
            return it->second.first;
        };
        // State 0 stands for a daemon that is up; the tests use 7 for one that is down.
        cmFairShareSchedds::schedd_state = [](cmMachine *m) { return machines()[m->name().chars()].second; };
        cmFairShareSchedds::queue_order = [](cmMachine *, OutboundTransAction *tx) {
            // Nothing runs the transaction here. The reference keeps it alive until a test has
            // passed it to run_order and called dropQueued, and the 1 reports it as queued.
            tx->get_ref("test queue");
            queued().push_back(static_cast<FairShareOrderOutboundTransaction *>(tx));
            return 1;
        };
    }
    // Puts the hooks back and drops queued orders, so a test that stops early leaves none for the
    // next one. The machines stay, with the state last set.
    ~Schedds() {
        cmFairShareSchedds::find_machine = find;
        cmFairShareSchedds::schedd_state = state;
        cmFairShareSchedds::queue_order = queue;
        cmFairShareSchedds::schedds_up = up;
        upOnly().clear();
        dropQueued();
    }
    // Machines whose job queue daemon is up but has sent no data.
    static std::vector<std::string> &upOnly() {
        static std::vector<std::string> u;
        return u;
    }
    static std::map<std::string, std::pair<cmMachine *, int>> &machines() {
        static std::map<std::string, std::pair<cmMachine *, int>> m;
        return m;
    }
    static std::vector<FairShareOrderOutboundTransaction *> &queued() {
        static std::vector<FairShareOrderOutboundTransaction *> q;
        return q;
    }
    static void dropQueued() {
        for (auto *tx : queued()) tx->rel_ref("test queue");
        queued().clear();
    }
    // The first call for a name creates the machine and later calls change just its state, so the
    // same call takes a daemon down or brings it back up. The "test" reference is kept for the
    // rest of the program.
    void add(const char *name, int st) {
        auto it = machines().find(name);
        if (it == machines().end()) {
            cmMachine *m = static_cast<cmMachine *>(Machine::allocate());
            m->init(name);
            m->get_ref("test");
            machines()[name] = {m, st};
        } else {
            it->second.second = st;
        }
    }
    cmFairShareSchedds::FindFcn find;
    cmFairShareSchedds::StateFcn state;
    cmFairShareSchedds::QueueFcn queue;
    cmFairShareSchedds::UpFcn up;
};

// Runs a queued order against a job queue daemon played by a thread over a
// socket pair; the daemon answers `ack`. Gives what the daemon received.
struct Received {
    // Stays -1 when the daemon's side could not read an order.
    int order = -1;
    std::string table;
    std::map<std::string, double> cpu;
};
Received run_order(FairShareOrderOutboundTransaction *tx, int ack) {
    Received got;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // do_command writes the order and then waits for the answer, so the other side has to run at
    // the same time. The thread fills `got` by reference, and it is read by the caller only after
    // the join.
    std::thread schedd([&] {
        CvConnStream s(new FileDesc(sv[1]));
        s.decode();
        if (!s.position() || !s.route(got.order)) return;
        // A RESTORE is followed by the table name and the records, while a RESET is the order code
        // alone; reading further after a RESET would block waiting for data.
        if (got.order == FairShare::RESTORE) {
            string name;
            FairShareHashtable t("at schedd");
            if (!s.route(name) || !t.routeFastPath(s, "schedd")) return;
            got.table = name.chars();
            for (auto it = t.records().begin(); it != t.records().end(); ++it)
                got.cpu[it.key().chars()] = it.value()->cpu();
        }
        int a = ack;
        s.encode();
        if (s.route(a)) s.endofrecord(true);
    });
    CvConnStream s(new FileDesc(sv[0]));
    s.position();  // as the queue does before each code record
    tx->setStream(&s);
    tx->do_command();
    // The stream is local to this call. Taking it off the transaction avoids a dangling pointer
    // and lets the same order be run again, as the restore test does after a refusal.
    tx->setStream(nullptr);
    schedd.join();
    return got;
}

TEST(FairShareServed, DataIsMergedOnlyWhenItArrivedWhole) {
    theProcess();
    ASSERT_FALSE(listenerPath().empty());
    // This is the process's own table, shared by the tests that use the listener, so it is cleared
    // first.
    cmFairShareHashtable *g = theProcess()._fair_share_table;
    g->clear("test");
    long now = static_cast<long>(time(nullptr));
    FairShareHashtable *t = received("x", {{"dora", 0, 10.0, 0.0, now}, {"erin", 0, 20.0, 0.0, now}});
    // The table holds two records but three are announced. Both records did arrive, yet neither
    // may show up in the served table.
    EXPECT_EQ(send_data(t, 3), -1) << "a cut transfer is answered -1";
    EXPECT_EQ(g->do_find("USER_dora"), nullptr) << "and nothing of it is merged";
    // No Figures object is active here, so the answer is the configured FAIR_SHARE_INTERVAL of 24.
    EXPECT_EQ(send_data(t, 2), 24) << "the ack is the fair-share interval";
    EXPECT_NE(g->do_find("USER_dora"), nullptr);
    EXPECT_NE(g->do_find("USER_erin"), nullptr);
    {
        // The listener runs in this same process and sees the changed statics, so a total of 0
        // turns fair share off for the served side too.
        Figures off(24, 0, 1.0, 1.0);
        g->clear("test");
        EXPECT_EQ(send_data(t, 2), 0) << "fair share off: 0, and nothing merged";
        EXPECT_EQ(g->do_find("USER_dora"), nullptr);
    }
    delete t;

    // Only daemons and administrators may report usage.
    CvIdentity root, user;
    root.set(CvIdentity::MUNGE, 0, 0, 0);
    user.set(CvIdentity::MUNGE, 54321, 54321, 0);
    cv_set_administrators("");
    EXPECT_TRUE(SendFairShareDataInboundTransaction::mayReportUsage(root));
    EXPECT_FALSE(SendFairShareDataInboundTransaction::mayReportUsage(user));
    // The same identity is refused and then accepted; the list of administrators is all that
    // changed in between.
    cv_set_administrators(user.userName().chars());
    EXPECT_TRUE(SendFairShareDataInboundTransaction::mayReportUsage(user));
    cv_set_administrators("");
}

TEST(FairShareServed, OrdersNeedAnAdministratorAndAnswerFailuresAsFailures) {
    theProcess();
    ASSERT_FALSE(listenerPath().empty());
    Schedds schedds;
    TempDir d;
    std::string file = d.path + "/fs.save";

    // The answers in these tests are 0 for done, -6 for an unknown operation, -38 when the job
    // queue daemons needed are not there, -40 with fair share off, -41 for a sender who is no
    // administrator, -42 for a file that cannot be restored and -43 for a save that failed.
    cv_set_administrators("someone_else");
    EXPECT_EQ(order(CvFairShareParms::SAVE, d.path, file), -41);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "a refused SAVE writes nothing";

    cv_set_administrators(my_user().c_str());
    EXPECT_EQ(order(CvFairShareParms::SAVE, d.path, file), 0);
    EXPECT_GE(read_save_file(file).size(), 1u);
    EXPECT_EQ(order(CvFairShareParms::SAVE, "", file), -43);
    EXPECT_EQ(order(CvFairShareParms::SAVE, d.path, ""), -43);
    std::string link = d.path + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(order(CvFairShareParms::SAVE, d.path, link), -43);
    EXPECT_EQ(order(7, "", ""), -6) << "an unknown operation is not a success";

    // No job queue daemon known: nothing can be reset.
    cmFairShareSchedds::find_machine = [](const char *) -> cmMachine * { return nullptr; };
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", ""), -38);
    EXPECT_TRUE(Schedds::queued().empty());

    {
        Figures off(24, 0, 1.0, 1.0);
        EXPECT_EQ(order(CvFairShareParms::SAVE, d.path, file), -40);
    }
    cv_set_administrators("");
}

// An administrator's orders to the served table, cleared first, with the
// job queue daemons the test makes known.
struct ServedOrders {
    // The members are set up before this body, in the order of their declaration: the process, the
    // hooks, the figures, then the table pointer. That order has to be kept when members are
    // added.
    ServedOrders() {
        EXPECT_FALSE(listenerPath().empty());
        cv_set_administrators(my_user().c_str());
        g->clear("test");
    }
    ~ServedOrders() { cv_set_administrators(""); }
    // The process first: made, it reads the configuration, which sets the
    // fair-share figures that `f` then replaces.
    bool made = (theProcess(), true);
    Schedds schedds;
    Figures f{0, 100, 10.0, 10.0};
    cmFairShareHashtable *g = theProcess()._fair_share_table;
};

TEST(FairShareServed, RestoreReplacesTheTableOnlyOnceTheDaemonAccepts) {
    ServedOrders served;
    Schedds &schedds = served.schedds;
    cmFairShareHashtable *g = served.g;
    // The two merges matter beyond the 150 they add up to: they make schedd-a and schedd-b known
    // to the table, and so receivers of its orders.
    merge(*g, "schedd-a", {{"alice", 0, 100.0, 0.0, 1700000000}});
    merge(*g, "schedd-b", {{"alice", 0, 50.0, 0.0, 1700000000}});
    schedds.add("schedd-a", 0);
    schedds.add("schedd-b", 0);
    // Daemons that contributed in earlier tests are unknown here.
    TempDir d;
    std::string file = d.path + "/fs.save";
    write_save_file(file, {"1700000000", "carol 0 500 0"});

    // One daemon down: nothing happens.
    schedds.add("schedd-b", 7);
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", file), -38);
    EXPECT_TRUE(Schedds::queued().empty());
    schedds.add("schedd-b", 0);

    // A file that is not a save file: -42, the table untouched.
    std::string bad = d.path + "/bad";
    // The type 5 is refused, and with it the file. A file that is missing gives the same answer.
    write_save_file(bad, {"1700000000", "carol 5 500 0"});
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", bad), -42);
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", d.path + "/missing"), -42);
    EXPECT_TRUE(Schedds::queued().empty());

    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", file), 0);
    ASSERT_EQ(Schedds::queued().size(), 2u);
    // One daemon takes over the restored records and the other is emptied. If both kept or
    // received data, the usage would be counted twice at their next reports.
    FairShareOrderOutboundTransaction *restore_tx = Schedds::queued()[0];
    FairShareOrderOutboundTransaction *reset_tx = Schedds::queued()[1];
    EXPECT_EQ(restore_tx->order(), FairShare::RESTORE);
    EXPECT_EQ(reset_tx->order(), FairShare::RESET);
    EXPECT_NE(restore_tx->machineName(), reset_tx->machineName());
    // Until the daemon accepts, the table keeps what it had.
    ASSERT_NE(record(*g, "USER_alice"), nullptr);
    EXPECT_DOUBLE_EQ(record(*g, "USER_alice")->cpu(), 150.0);
    EXPECT_EQ(record(*g, "USER_carol"), nullptr);

    // A daemon that refuses leaves the table as it was.
    Received got = run_order(restore_tx, 5);
    EXPECT_EQ(got.order, FairShare::RESTORE);
    EXPECT_EQ(got.table, "FairShareHashtableWithDataRestoredFrom" + file);
    EXPECT_DOUBLE_EQ(got.cpu["USER_carol"], 500.0);
    EXPECT_EQ(restore_tx->ack(), 5);
    EXPECT_NE(record(*g, "USER_alice"), nullptr);
    EXPECT_EQ(record(*g, "USER_carol"), nullptr);

    // Accepted: the restored records replace the table in one step.
    got = run_order(restore_tx, 0);
    EXPECT_EQ(restore_tx->ack(), 0);
    EXPECT_EQ(record(*g, "USER_alice"), nullptr);
    ASSERT_NE(record(*g, "USER_carol"), nullptr);
    EXPECT_DOUBLE_EQ(record(*g, "USER_carol")->cpu(), 500.0);
    // The restored records are entered as the contribution of the daemon that accepted them, so
    // its next report replaces them instead of adding to them.
    EXPECT_NE(record(*g, "USER_carol")->scheddContributions->do_find(restore_tx->machineName()), nullptr);

    got = run_order(reset_tx, 0);
    EXPECT_EQ(got.order, FairShare::RESET);
    EXPECT_TRUE(got.table.empty());
    // Empties the list so that the next size check counts only the orders of the RESET.
    Schedds::dropQueued();

    // RESET empties the table at once and orders every daemon that is up.
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", ""), 0);
    // Checked before any queued order has run: unlike a restore, a reset does not wait for the
    // daemons to accept.
    EXPECT_EQ(g->size(), 0);
    ASSERT_EQ(Schedds::queued().size(), 2u);
    for (auto *tx : Schedds::queued()) EXPECT_EQ(tx->order(), FairShare::RESET);
    cv_set_administrators("");
}

// Before any job queue daemon has sent its data, a saved table is
// restored through one that is up: it gets the RESTORE order.
TEST(FairShareServed, ARestoreBeforeAnyDataGoesToAJobQueueDaemonThatIsUp) {
    ServedOrders served;
    cmFairShareHashtable *g = served.g;
    // Daemons known from earlier tests stay known to the shared table, because clear() keeps them.
    // Hiding them all leaves schedds_up as the one way to find a receiver.
    cmFairShareSchedds::find_machine = [](const char *) -> cmMachine * { return nullptr; };
    TempDir d;
    std::string file = d.path + "/fs.save";
    write_save_file(file, {std::to_string(static_cast<long>(time(nullptr))), "carol 0 500 0"});

    // None up: nothing can be done, and the answer says so.
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", file), -38);
    EXPECT_TRUE(Schedds::queued().empty());

    served.schedds.add("schedd-fresh", 0);
    // The machine is still not found by name, so an order that now succeeds must have taken it
    // from the list of daemons that are up.
    Schedds::upOnly().push_back("schedd-fresh");
    EXPECT_EQ(order(CvFairShareParms::RESET_OR_RESTORE, "", file), 0);
    ASSERT_EQ(Schedds::queued().size(), 1u);
    FairShareOrderOutboundTransaction *tx = Schedds::queued()[0];
    EXPECT_EQ(tx->order(), FairShare::RESTORE);
    EXPECT_EQ(std::string(tx->machineName().chars()), "schedd-fresh");
    Received got = run_order(tx, 0);
    EXPECT_DOUBLE_EQ(got.cpu["USER_carol"], 500.0);
    // Shows that the daemon's acceptance moves the restored records into the served table here
    // too, though it had not contributed before.
    ASSERT_NE(record(*g, "USER_carol"), nullptr);
    EXPECT_DOUBLE_EQ(record(*g, "USER_carol")->cpu(), 500.0);
    Schedds::dropQueued();
    g->clear("test");
}

TEST(FairShareServed, QueryAnswersAdministratorsWithTheSettingsAndEntries) {
    theProcess();
    ASSERT_FALSE(listenerPath().empty());
    Figures f(0, 100, 10.0, 10.0);
    cmFairShareHashtable *g = theProcess()._fair_share_table;
    g->clear("test");
    // With 10 per share, 42 and 99 truncate to the 4 and 9 used shares expected below.
    merge(*g, "schedd-a", {{"alice", 0, 42.0, 0.0, 1700000000}, {"staff", 1, 99.0, 0.0, 1700000000}});

    Vector<string> none(0, 5);
    {
        cv_set_administrators("someone_else");
        Client c;
        FairShareQueryResult r;
        // A refusal still counts as a completed exchange, so the call returns 1. The reason is in
        // number_of_entries, which is negative then, and ending_integer stays 0 where a full
        // answer has 1.
        ASSERT_EQ(cv_fair_share_query(c.q, QueryParms::QUERY_ALL, none, none, &r, 10000), 1);
        EXPECT_EQ(r.number_of_entries, -41);
        EXPECT_EQ(r.ending_integer, 0);
        EXPECT_EQ(r.entry_names.size(), 0);
    }
    cv_set_administrators(my_user().c_str());
    {
        Client c;
        FairShareQueryResult r;
        ASSERT_EQ(cv_fair_share_query(c.q, QueryParms::QUERY_ALL, none, none, &r, 10000), 1);
        EXPECT_EQ(r.number_of_entries, 2);
        EXPECT_EQ(r.fair_share_total_shares, 100);
        EXPECT_EQ(r.fair_share_interval, 0);
        // The time is read on the served side a little earlier than here, hence the few seconds of
        // slack.
        EXPECT_NEAR(r.current_time, static_cast<int>(time(nullptr)), 5);
        EXPECT_EQ(r.ending_integer, 1);
        ASSERT_EQ(r.entry_names.size(), 2);
        // The order of the entries is not fixed, so each one is recognised by its name before its
        // figures are compared.
        for (int i = 0; i < 2; ++i) {
            if (r.entry_names[i] == "alice") {
                EXPECT_EQ(r.entry_types[i], 0);
                EXPECT_EQ(r.allocated_shares[i], 10);
                EXPECT_EQ(r.used_shares[i], 4);
            } else {
                EXPECT_STREQ(r.entry_names[i].chars(), "staff");
                EXPECT_EQ(r.entry_types[i], 1);
                EXPECT_EQ(r.allocated_shares[i], 20);
                EXPECT_EQ(r.used_shares[i], 9);
            }
        }
    }
    {
        Client c;
        FairShareQueryResult r;
        Vector<string> users(0, 5), groups(0, 5);
        users.insert("ghost");
        groups.insert("ghost");
        // A name without a record still gets an entry in each list that was asked for, the user's
        // before the group's.
        ASSERT_EQ(cv_fair_share_query(c.q, QueryParms::QUERY_USER | QueryParms::QUERY_GROUP, users, groups,
                                      &r, 10000),
                  1);
        ASSERT_EQ(r.number_of_entries, 2);
        EXPECT_EQ(r.entry_types[0], 0);
        EXPECT_EQ(r.entry_types[1], 1);
        EXPECT_EQ(r.allocated_shares[0], 3) << "the default user stanza's shares";
        EXPECT_EQ(r.used_shares[0], 0);
    }
    {
        Client c;
        FairShareQueryResult r;
        // With no flag set the answer carries the settings but no entries, which counts as success
        // with 0 and not as a refusal.
        ASSERT_EQ(cv_fair_share_query(c.q, 0, none, none, &r, 10000), 1);
        EXPECT_EQ(r.number_of_entries, 0);
        EXPECT_EQ(r.fair_share_total_shares, 100);
        EXPECT_EQ(r.entry_names.size(), 0);
    }
    {
        Figures off(24, 0, 1.0, 1.0);
        Client c;
        FairShareQueryResult r;
        ASSERT_EQ(cv_fair_share_query(c.q, QueryParms::QUERY_ALL, none, none, &r, 10000), 1);
        EXPECT_EQ(r.number_of_entries, -40);
    }
    // The list of administrators is global to the process, so it is emptied again for the tests
    // that follow.
    cv_set_administrators("");
}

}  // namespace
