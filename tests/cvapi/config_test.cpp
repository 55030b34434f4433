// Configuration reader: files written to a temporary directory and read
// back through CvConfigTree.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cvapi/base/Printer.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/config/Expr.h"

namespace {

// Collects every message written through the default printer.
class CapturePrinter : public Printer {
  public:
    CapturePrinter() : Printer(2, D_ALWAYS) {}
    // Returns a copy made while the lock is held, so a caller can search it even if other threads
    // go on logging.
    std::string text() {
        std::lock_guard<std::mutex> l(_m);
        return _text;
    }
    // Drops what was collected so far, so that later checks see only the messages logged after
    // this call.
    void clear() {
        std::lock_guard<std::mutex> l(_m);
        _text.clear();
    }

  protected:
    // The text is appended by its given length, with no reliance on a terminating null and with
    // nothing added between messages. Tests therefore search for fragments within one message.
    void write_message(dflags_t, const char *text, size_t len) override {
        std::lock_guard<std::mutex> l(_m);
        _text.append(text, len);
    }

  private:
    // Guards _text in the three methods above; rereads and lookups may log from several threads at
    // once.
    std::mutex _m;
    std::string _text;
};

// The smallest administration text the tests read with success; without the group line a reading
// is refused, as RereadIsAllOrNothing shows. It ends in a newline, so further stanzas can be
// appended directly. Indented keyword lines appended first would belong to the group stanza.
const char *kMinimalAdmin =
    "default: type = class\n"
    "default: type = user\n"
    "default: type = group\n";

// Gives each test its own directory and its own captured log. The configuration itself is reached
// through static calls and outlives a test, so each test installs its own reading first and
// compares generation counts only with one taken after that.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/cv_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The printer that was in force is kept, since it has to be put back before the fixture
        // goes.
        old_printer = Printer::setDefPrinter(&log);
    }
    void TearDown() override {
        // Must happen before the fixture is destroyed: log is one of its members, and the default
        // printer would otherwise point at a dead object.
        Printer::setDefPrinter(old_printer);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Replaces the whole content of a file of that name. The stream is closed when the function
    // returns, so the text has reached the file before the caller has it read.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::trunc);
        f << text;
        return path;
    }

    // Writes corv.conf (with ADMIN_FILE = corv.admin prepended) and
    // corv.admin, and reads them as machine `host`.
    int read(const std::string &conf, const std::string &admin, std::string *why = nullptr,
             const char *host = "node01.example.com") {
        std::string path = write("corv.conf", "ADMIN_FILE = corv.admin\n" + conf);
        write("corv.admin", admin);
        // The unqualified string is the library's own type, whose text is reached through chars();
        // the helpers of the tests use std::string.
        string w;
        int rc = CvConfigTree::read(path.c_str(), &w, host);
        // Copied whatever the result, so on success the caller gets whatever the reader left in
        // it.
        if (why) *why = w.chars();
        return rc;
    }

    CapturePrinter log;
    Printer *old_printer = nullptr;
    std::string dir;
};

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Releases a stanza reference at the end of a scope.
struct Ref {
    // Takes over a reference the caller already holds, such as the one find_stanza returns, and
    // adds none. A Ref must not be copied: both copies would release the same reference.
    explicit Ref(CvStanza *s) : s(s) {}
    // Also runs when a failed ASSERT leaves the test early, so the reference is given back on that
    // path too. Null, the result of a lookup that found nothing, is skipped.
    ~Ref() {
        if (s) s->rel_ref("test");
    }
    // Does not check for null; test the Ref first where the lookup may fail.
    CvStanza *operator->() const { return s; }
    explicit operator bool() const { return s != nullptr; }
    // Open to the tests so that they can compare the addresses of two stanzas, not just their
    // values.
    CvStanza *s;
};

}  // namespace

// One file holds the forms a line may take: comments, a blank line, keywords in either case, no
// blanks around the equals sign, a continued line, lists and a subscripted keyword. The values are
// then read through the typed calls, as text through param, and from the local settings.
TEST_F(ConfigTest, ValuesDefaultsAndTextSyntax) {
    ASSERT_EQ(read("# a comment\n"
                   "   # an indented comment\n"
                   "\n"
                   "SCHEDULER_TYPE = backfill\n"
                   "negotiator_max_cycle_delay = 30\n"
                   "NEGOTIATOR_MIN_CYCLE_DELAY=7\n"
                   "MACHPRIO = 0 - \\\n"
                   "           (LoadAvg)\n"
                   "NEGOTIATOR_LOADAVG_INCREMENT = 1.25\n"
                   "CONFIGURED_MACHINES_ONLY = yes\n"
                   "CORV_ADMIN = root, alice  bob\n"
                   "NEGOTIATOR_DEBUG = D_LOCKING FULLDEBUG\n"
                   "NEGOTIATOR_MAX_CYCLE_DELAY = 45\n"  // a later line wins
                   "START_CLASS[batch] = (batch < 2)\n"
                   "print_btree_info_cm = TRUE\n",
                   kMinimalAdmin),
              0);
    // The static member and the call cluster() give the same record once a reading is installed.
    CvCluster *c = CvConfigTree::this_cluster;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, CvConfigTree::cluster());
    EXPECT_EQ(c->scheduler_type(), CV_SCHED_BACKFILL);
    EXPECT_STREQ(c->get_string(KW_SCHEDULER_TYPE), "BACKFILL");  // as the table spells it
    // The earlier line says 30 in lower case and the later one 45 in upper case. Both set the same
    // keyword, so 45 is in effect.
    EXPECT_EQ(c->max_cycle_delay(), 45);
    EXPECT_EQ(c->min_cycle_delay(), 7);
    EXPECT_DOUBLE_EQ(c->loadavg_increment(), 1.25);
    EXPECT_TRUE(c->configured_machines_only());
    // A comma, a blank or a run of blanks separates entries: "root, alice  bob" gives three names
    // and no empty one between them.
    EXPECT_EQ(c->administrators(), (std::vector<string>{"root", "alice", "bob"}));
    // Not in the file: the table's defaults.
    EXPECT_EQ(c->reject_defer_interval(), 120);
    EXPECT_EQ(c->max_top_dogs(), 1);
    // is_set tells a value written in the file from a default: the call above gives 1 here, yet
    // nothing was set.
    EXPECT_FALSE(c->is_set(KW_MAX_TOP_DOGS));
    EXPECT_TRUE(c->is_set(KW_NEGOTIATOR_MAX_CYCLE_DELAY));
    // An expression keyword without a line and without a default gives null, so callers have to
    // test for it.
    EXPECT_EQ(c->sysprio(), nullptr);
    EXPECT_EQ(c->dstg_time(), CV_DSTG_JIT);

    ASSERT_NE(c->machprio(), nullptr);
    // The formatted text is a new[] array that belongs to the caller. The continued line was
    // joined before parsing, and the parentheses around the single name are not kept.
    char *text = FormatExpression2(c->machprio());
    EXPECT_STREQ(text, "0 - LoadAvg");
    delete[] text;

    // Text values: substituted, heap copies, null when not in the file.
    char *v = CvConfigTree::param("Negotiator_Max_Cycle_Delay");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "45");
    delete[] v;
    // The part in brackets is matched without regard to case as well: the file has
    // START_CLASS[batch].
    v = CvConfigTree::param("start_class[BATCH]");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "(batch < 2)");
    delete[] v;
    // param reports only what the file holds. A known keyword that merely has a default gives
    // null, just as an unknown one does.
    EXPECT_EQ(CvConfigTree::param("MAX_TOP_DOGS"), nullptr);
    EXPECT_EQ(CvConfigTree::param("NO_SUCH_KEYWORD"), nullptr);
    // The value is compared without regard to case, TRUE against "true". In the next check the
    // name is only the beginning of the one in the file, which is no match.
    EXPECT_EQ(CvConfigTree::param_has_value_ic("print_btree_info_cm", "true"), 1);
    EXPECT_EQ(CvConfigTree::param_has_value_ic("print_btree_info", "true"), 0);

    const CvLocalSettings *local = CvConfigTree::local_settings();
    ASSERT_NE(local, nullptr);
    const CvDaemonLogSettings &neg = local->daemon(CV_NEGOTIATOR);
    // Names are taken with or without their D_ prefix, so "D_LOCKING FULLDEBUG" sets exactly these
    // two bits.
    EXPECT_EQ(neg.debug_flags, D_LOCKING | D_FULLDEBUG);
    EXPECT_STREQ(neg.log_file.chars(), "/var/corvane/log/NegotiatorLog");  // $(LOG) from its default
    EXPECT_STREQ(neg.program.chars(), "/opt/corvane/bin/Corv_negotiator");
    EXPECT_EQ(neg.max_log_size, 67108864);
    EXPECT_FALSE(neg.trunc_on_open);
    EXPECT_EQ(local->negotiator_stream_port(), 9614);
    EXPECT_EQ(local->negotiator_collector_port(), 9612);
    EXPECT_EQ(local->master_dgram_port(), 9617);
    EXPECT_STREQ(local->host_name().chars(), "node01.example.com");
    // The administration text has no machine stanza for node01, so the stanza values below are the
    // table's.
    EXPECT_FALSE(local->is_configured());
    EXPECT_EQ(local->max_jobs_scheduled(), -1);

    // Proves that none of the lines above was quietly replaced by a default.
    EXPECT_FALSE(contains(log.text(), "is not a valid value")) << log.text();
}

// {line in the file, check of the value in effect, text the log must show}
TEST_F(ConfigTest, BadValuesAreLoggedAndReplacedByTheirDefaults) {
    // One faulty line each. The expected value is an int64_t so that numbers, booleans and
    // enumerated words can all be compared through get_int64.
    struct Case {
        const char *line;
        CvKeyword kw;
        int64_t expected;
    } cases[] = {
        {"NEGOTIATOR_MAX_CYCLE_DELAY = abc", KW_NEGOTIATOR_MAX_CYCLE_DELAY, 60},
        {"NEGOTIATOR_CYCLE_TIME_LIMIT = 12 seconds", KW_NEGOTIATOR_CYCLE_TIME_LIMIT, 0},
        {"NEGOTIATOR_MIN_CYCLE_DELAY = -5", KW_NEGOTIATOR_MIN_CYCLE_DELAY, 0},  // below the bound
        {"MAX_TOP_DOGS = 99999999999", KW_MAX_TOP_DOGS, 1},                     // not 32 bits
        {"SCHEDULER_TYPE = FANCY", KW_SCHEDULER_TYPE, CV_SCHED_DEFAULT},
        {"NEGOTIATOR_STREAM_PORT = 70000", KW_NEGOTIATOR_STREAM_PORT, 9614},
        {"TRUNC_NEGOTIATOR_LOG_ON_OPEN = maybe", KW_NEGOTIATOR_TRUNC_LOG_ON_OPEN, 0},
        {"DSTG_TIME = LATER", KW_DSTG_TIME, CV_DSTG_JIT},
        {"MAX_NEGOTIATOR_LOG = 10", KW_MAX_NEGOTIATOR_LOG, 67108864},
    };
    std::string conf;
    // All faulty lines go into one file, which also shows that one bad value does not keep the
    // others from being handled.
    for (const Case &c : cases) conf += std::string(c.line) + "\n";
    // These three are outside the table because their values are a floating number and
    // expressions, which get_int64 does not compare.
    conf += "NEGOTIATOR_LOADAVG_INCREMENT = 1.5x\n";
    conf += "MACHPRIO = 0 - (\n";
    conf += "START = LoadAvg <\n";
    // A bad value is not a failed reading: the result is still 0 and the configuration is
    // installed.
    ASSERT_EQ(read(conf, kMinimalAdmin), 0);
    CvCluster *cl = CvConfigTree::this_cluster;
    std::string out = log.text();
    for (const Case &c : cases) {
        EXPECT_EQ(cl->get_int64(c.kw), c.expected) << c.line;
        // A keyword whose value was refused counts as not set, although its line is in the file.
        EXPECT_FALSE(cl->is_set(c.kw)) << c.line;
        // Skips the equals sign and the one blank after it: "SCHEDULER_TYPE = FANCY" gives
        // "FANCY". A new case must keep exactly one blank there, or the text looked for will not
        // match the log.
        std::string value = strchr(c.line, '=') + 2;
        std::string want = "\"" + value + "\" is not a valid value for " + cv_keyword(c.kw)->name;
        EXPECT_TRUE(contains(out, want)) << want << "\n" << out;
    }
    // Trailing characters spoil the whole number: "1.5x" is not read as 1.5, and the default 0.5
    // applies.
    EXPECT_DOUBLE_EQ(cl->loadavg_increment(), 0.5);
    EXPECT_EQ(cl->machprio(), nullptr);          // no default: the negotiator supplies one
    ASSERT_NE(cl->get_expr(KW_START), nullptr);  // the default TRUE
    // Starts as 0 so that the 1 checked below can only come from evaluate_bool, which returns its
    // status and hands the truth value back through the pointer.
    int start = 0;
    EXPECT_EQ(evaluate_bool(cl->get_expr(KW_START), &start, nullptr), 0);
    EXPECT_EQ(start, 1);
    EXPECT_STREQ(cl->get_string(KW_START), "TRUE");  // the text travels in machine reports
    EXPECT_TRUE(contains(out, "the default \"60\" is used")) << out;
    // The text stays visible as written.
    char *v = CvConfigTree::param("SCHEDULER_TYPE");
    // So param and the typed calls can disagree: the text here is FANCY while the scheduler type
    // in effect is CV_SCHED_DEFAULT.
    EXPECT_STREQ(v, "FANCY");
    delete[] v;
}

// References are resolved after the whole file is known, not line by line, since names used near
// the top are defined below. Undefined and circular names are logged and do not fail the reading.
TEST_F(ConfigTest, Substitution) {
    ASSERT_EQ(read("LOG = $(home_dir)/log\n"  // defined further down, other case
                   "HOME_DIR = $(TOP)/corvane\n"
                   "TOP = /srv\n"
                   "SCHEDD_LOG = $(LOG)/ScheddLog.$(host)\n"
                   "SPOOL = $(nothing_here)/spool\n"
                   "LOOP_A = $(LOOP_B)\n"
                   "LOOP_B = x$(LOOP_A)\n"
                   "EXECUTE = $(LOOP_A)/exec\n"
                   "BIN = $(RELEASEDIR)/sbin\n"  // RELEASEDIR: its default
                   "NEGOTIATOR_MAX_CYCLE_DELAY = $(DELAY)\n"
                   "DELAY = 25\n"
                   "# a comment may hold $( without harm\n",
                   "default: type = class\n"
                   "default: type = user\n"
                   "default: type = group\n"
                   "big: type = class\n"
                   "    ckpt_dir = $(HOME_DIR)/ckpt\n",
                   nullptr, "host7"),
              0);
    const CvLocalSettings *l = CvConfigTree::local_settings();
    // LOG leads to HOME_DIR, which leads to TOP: $(home_dir)/log becomes $(TOP)/corvane/log and
    // then /srv/corvane/log.
    EXPECT_STREQ(l->log_dir(), "/srv/corvane/log");
    // $(host) is not defined in the file; it stands for the machine name passed to read, here
    // host7.
    EXPECT_STREQ(l->daemon(CV_SCHEDD).log_file.chars(), "/srv/corvane/log/ScheddLog.host7");
    EXPECT_STREQ(l->daemon(CV_STARTD).log_file.chars(), "/srv/corvane/log/StartdLog");  // default uses $(LOG)
    // An undefined name is replaced by nothing, which leaves "/spool" of "$(nothing_here)/spool".
    EXPECT_STREQ(l->spool_dir(), "/spool");
    EXPECT_STREQ(l->bin_dir(), "/opt/corvane/sbin");
    // Substitution comes before the value is parsed, so $(DELAY) is seen as the number 25.
    EXPECT_EQ(CvConfigTree::this_cluster->max_cycle_delay(), 25);
    Ref big(CvConfigTree::find_stanza("big", CV_CLASS_STANZA));
    ASSERT_TRUE(big);
    // A value in the administration file may use names defined in the global file.
    EXPECT_STREQ(big->get_string(KW_CKPT_DIR), "/srv/corvane/ckpt");
    std::string out = log.text();
    EXPECT_TRUE(contains(out, "$(nothing_here) is not defined")) << out;
    // EXECUTE leads to LOOP_A, then LOOP_B, then LOOP_A again. The check below asks only that the
    // result ends in "/exec", five characters from its end, and leaves open what the cut loop
    // itself turns into.
    EXPECT_TRUE(contains(out, "refers to itself")) << out;
    // The loop is cut, never followed forever.
    EXPECT_EQ(std::string(l->execute_dir()).find("/exec"), std::string(l->execute_dir()).size() - 5);
}

// A value is looked for in the stanza itself, then in the default stanza of its type, then in the
// keyword table. For a user within a class there are four steps: the class's sub-stanza, that
// class's default sub-stanza, the default class's default sub-stanza, the table.
TEST_F(ConfigTest, StanzasFallBackOnTheirDefaults) {
    ASSERT_EQ(read("",
                   "default: type = machine\n"
                   "    max_jobs_scheduled = 4\n"
                   "CM01.example.com: type = machine\n"
                   "    central_manager = true\n"
                   "node01: type = machine\n"
                   "    max_jobs_scheduled = 9\n"
                   "    master_node_exclusive = true\n"
                   "    feature = gpfs, bigmem\n"
                   "    MAX_STARTERS = 3\n"
                   "cm02:\n"
                   "    type = machine\n"
                   "    central_manager = alternate\n"
                   "default: type = user\n"
                   "    maxjobs = 5\n"
                   "    maxqueued = 20\n"
                   "alice: type = user\n"
                   "    maxjobs = 8\n"
                   "    fair_shares = 10\n"
                   "default: type = group\n"
                   "physics: type = group\n"
                   "    priority = 3\n"
                   "default: type = class\n"
                   "    max_top_dogs = 2\n"
                   "    {\n"
                   "        default: type = user\n"
                   "            maxjobs = 1\n"
                   "            maxidle = 9\n"
                   "    }\n"
                   "batch: type = class\n"
                   "    priority = 10\n"
                   "    wall_clock_limit = 3600, 3000\n"
                   "    {\n"
                   "        alice: type = user\n"
                   "            maxidle = 2\n"
                   "        default: type = user\n"
                   "            maxqueued = 50\n"
                   "    }\n"
                   "short: type = class\n"),
              0);
    // Own values, the default stanza's, the table's.
    {
        Ref alice(CvConfigTree::find_stanza("alice", CV_USER_STANZA));
        ASSERT_TRUE(alice);
        EXPECT_EQ(alice->maxjobs(), 8);
        EXPECT_EQ(alice->maxqueued(), 20);
        // Neither alice nor the default user stanza sets maxidle. The maxidle lines inside the
        // class blocks belong to the sub-stanzas and have no effect on user stanzas.
        EXPECT_EQ(alice->maxidle(), -1);
        EXPECT_EQ(alice->fair_shares(), 10);
        EXPECT_TRUE(alice->is_set(KW_MAXJOBS));
        // Inherited values do not count as set: the 20 above comes from the default stanza.
        EXPECT_FALSE(alice->is_set(KW_MAXQUEUED));
        EXPECT_EQ(alice->generation(), CvConfigTree::global_config_count());
    }
    EXPECT_EQ(CvConfigTree::find_stanza("bob", CV_USER_STANZA), nullptr);
    EXPECT_EQ(CvConfigTree::find_stanza("Alice", CV_USER_STANZA), nullptr);  // user names keep their case
    {
        // Unlike find_stanza, which gives null for an unknown name, get_stanza falls back on the
        // default stanza of that type.
        Ref bob(CvConfigTree::get_stanza("bob", CV_USER_STANZA));
        ASSERT_TRUE(bob);
        EXPECT_TRUE(bob->is_default());
        EXPECT_EQ(bob->maxjobs(), 5);
        Ref grp(CvConfigTree::get_stanza("physics", CV_GROUP_STANZA));
        EXPECT_EQ(grp->priority(), 3);
        // The default group stanza is empty, so the table's -1 applies; the 5 of the default user
        // stanza does not reach groups.
        EXPECT_EQ(grp->maxjobs(), -1);
    }
    // Machines: names ignore case and the domain.
    {
        Ref cm(CvConfigTree::find_stanza("cm01.EXAMPLE.com", CV_MACHINE));
        ASSERT_TRUE(cm);
        EXPECT_EQ(cm->max_jobs_scheduled(), 4);
        Ref cm_short(CvConfigTree::find_stanza("cm01", CV_MACHINE));
        // Both names lead to the same object, not to two copies.
        EXPECT_EQ(cm_short.s, cm.s);
        Ref node(CvConfigTree::find_stanza("node01.example.com", CV_MACHINE));
        ASSERT_TRUE(node);
        // The stanza keeps its name as the file spells it, even when it was found by the longer
        // one.
        EXPECT_STREQ(node->name().chars(), "node01");
        EXPECT_EQ(node->get_list(KW_FEATURE), (std::vector<string>{"gpfs", "bigmem"}));
    }
    CvCluster *c = CvConfigTree::this_cluster;
    // Both "true" and "alternate" make a machine a central manager, and the order is that of the
    // file.
    EXPECT_EQ(c->central_managers(), (std::vector<string>{"CM01.example.com", "cm02"}));
    // The default machine stanza is not listed as a machine, whereas stanza_names, checked further
    // down, does include "default".
    EXPECT_EQ(c->machines(), (std::vector<string>{"CM01.example.com", "node01", "cm02"}));
    // This machine is node01 (read as node01.example.com).
    const CvLocalSettings *local = CvConfigTree::local_settings();
    EXPECT_TRUE(local->is_configured());
    // Its own 9 wins over the 4 of the default machine stanza.
    EXPECT_EQ(local->max_jobs_scheduled(), 9);
    EXPECT_TRUE(local->master_node_exclusive());
    EXPECT_EQ(local->max_starters(), 3);  // the stanza's, over the global default

    // Classes and their per-user sub-stanzas.
    Ref batch(CvConfigTree::get_stanza("batch", CV_CLASS_STANZA));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->priority(), 10);
    // Inherited from the default class. The global keyword of the same name is a separate one with
    // its own default, 1.
    EXPECT_EQ(batch->max_top_dogs(), 2);
    int64_t hard = 0, soft = 0;
    // "3600, 3000" gives the hard limit first and the soft limit second.
    batch->get_limit(KW_WALL_CLOCK_LIMIT, &hard, &soft);
    EXPECT_EQ(hard, 3600);
    EXPECT_EQ(soft, 3000);
    {
        Ref a(batch->find_substanza("alice", CV_CLASS_USER_STANZA));
        ASSERT_TRUE(a);
        // The file says just "type = user"; being inside the braces of a class is what makes it a
        // class-user sub-stanza.
        EXPECT_EQ(a->stanza_type(), CV_CLASS_USER_STANZA);
        EXPECT_EQ(a->sub_type(), CV_CLASS_USER_STANZA);
        EXPECT_EQ(a->maxidle(), 2);           // its own
        EXPECT_EQ(a->maxqueued(), 50);        // batch's default sub-stanza
        EXPECT_EQ(a->maxjobs(), 1);           // the default class's default sub-stanza
        EXPECT_EQ(a->max_total_tasks(), -1);  // the table
        EXPECT_EQ(batch->find_substanza("bob", CV_CLASS_USER_STANZA), nullptr);
        // The same pair of calls as for stanzas: find_substanza gives null for bob, while
        // get_substanza gives batch's default sub-stanza.
        Ref b(batch->get_substanza("bob", CV_CLASS_USER_STANZA));
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->is_default());
        EXPECT_EQ(b->maxqueued(), 50);
        // batch's default sub-stanza sets only maxqueued, so maxidle comes from the default
        // class's default sub-stanza.
        EXPECT_EQ(b->maxidle(), 9);
    }
    {
        // A class without sub-stanzas still has a "default" one.
        Ref s(CvConfigTree::find_stanza("short", CV_CLASS_STANZA));
        ASSERT_TRUE(s);
        Ref d(s->find_substanza("default", CV_CLASS_USER_STANZA));
        ASSERT_TRUE(d);
        // The sub-stanza of short has no values of its own; the 1 and the 9 are those of the
        // default class's block.
        EXPECT_EQ(d->maxjobs(), 1);
        EXPECT_EQ(d->maxidle(), 9);
    }
    EXPECT_EQ(CvConfigTree::stanza_names(CV_CLASS_STANZA),
              (std::vector<string>{"default", "batch", "short"}));
}

// A machine is found by its name with or without the domain; an address
// is never shortened, so it finds only its own stanza (machines named by
// address share their leading numbers).
TEST_F(ConfigTest, MachinesByShortNameAndByAddress) {
    ASSERT_EQ(read("", std::string(kMinimalAdmin) + "127.0.0.46: type = machine\n"
                                                    "127.0.0.7: type = machine\n"
                                                    "10: type = machine\n"
                                                    "node01.example.com: type = machine\n"
                                                    "node02: type = machine\n"),
              0);
    // A short name matches a full one whichever side is short, but two full names must agree in
    // their domain: node01.other.org does not find node01.example.com. Part of a name, such as
    // "node", finds nothing.
    const struct {
        const char *name;
        const char *stanza;  // nullptr: none
    } cases[] = {
        {"127.0.0.46", "127.0.0.46"},
        {"127.0.0.7", "127.0.0.7"},
        {"127.0.0.99", nullptr},
        {"127", nullptr},
        {"10.0.0.1", nullptr},
        {"10", "10"},
        {"node01", "node01.example.com"},
        {"NODE01.Example.COM", "node01.example.com"},
        {"node01.other.org", nullptr},
        {"node02", "node02"},
        {"node02.example.com", "node02"},
        {"node03", nullptr},
        {"node", nullptr},
    };
    for (const auto &c : cases) {
        Ref m(CvConfigTree::find_stanza(c.name, CV_MACHINE));
        if (c.stanza == nullptr) {
            // The message is built only when the check fails, which is when m holds a stanza, so
            // the null case never reaches m->.
            EXPECT_FALSE(m) << c.name << " found " << m->name().chars();
        } else {
            ASSERT_TRUE(m) << c.name;
            EXPECT_STREQ(m->name().chars(), c.stanza) << c.name;
        }
    }

    // The comparison itself, tried with the short name on either side. Two empty names are not the
    // same host, and an address with colons is kept whole just as a dotted one is.
    const struct {
        const char *a, *b;
        int same;
    } pairs[] = {
        {"127.0.0.46", "127.0.0.46", 1},
        {"127.0.0.46", "127.0.0.99", 0},
        {"127.0.0.46", "127", 0},
        {"127", "127.0.0.46", 0},
        {"node01", "NODE01.example.com", 1},
        {"node01.a.org", "node01", 1},
        {"node01.a.org", "node01.b.org", 0},
        {"node01", "node02", 0},
        {"", "", 0},
        {"::ffff:10.1.2.3", "::ffff:10", 0},
    };
    for (const auto &p : pairs)
        EXPECT_EQ(cv_same_host(string(p.a), string(p.b)), p.same) << p.a << " " << p.b;
}

// Faults confined to a line or a stanza cost only that line or stanza, and the reading still
// returns 0. Compare FilesThatCannotBeReadAreErrors, where an unclosed reference or a dangling
// continuation fails the whole file.
TEST_F(ConfigTest, BadStanzaLinesAreLoggedAndSkipped) {
    ASSERT_EQ(read("",
                   "stray = 1\n"
                   "default: type = class\n"
                   "default: type = user\n"
                   "    maxjobs = many\n"
                   "    maxqueued = 3\n"
                   "    no_such_keyword = 1\n"
                   "    node_resources = 4\n"
                   "default: type = group\n"
                   "alice: type = user\n"
                   "    maxjobs = lots\n"
                   "    maxidle = 4\n"
                   "untyped:\n"
                   "    maxjobs = 1\n"
                   "weird: type = spaceship\n"
                   "node01: type = machine\n"
                   "    {\n"
                   "    }\n"
                   "    this line is nonsense\n"
                   "open: type = class\n"
                   "    {\n"
                   "        bob: type = user\n"
                   "            maxidle = 1\n"),
              0);
    std::string out = log.text();
    // The number counts lines of the administration file, which the helper writes without adding
    // anything.
    EXPECT_TRUE(contains(out, "line 1: keyword outside a stanza")) << out;
    EXPECT_TRUE(contains(out, "\"many\" is not a valid value for maxjobs in user stanza default")) << out;
    EXPECT_TRUE(contains(out, "no_such_keyword is not a keyword of user stanzas")) << out;
    EXPECT_TRUE(contains(out, "node_resources is not a keyword of user stanzas")) << out;
    EXPECT_TRUE(contains(out, "stanza untyped has no valid type")) << out;
    EXPECT_TRUE(contains(out, "\"spaceship\" is not a stanza type")) << out;
    EXPECT_TRUE(contains(out, "sub-stanzas are allowed in class stanzas only")) << out;
    EXPECT_TRUE(contains(out, "not a stanza header or a \"keyword = value\" line")) << out;
    EXPECT_TRUE(contains(out, "\"{\" is not closed by \"}\"")) << out;

    Ref alice(CvConfigTree::find_stanza("alice", CV_USER_STANZA));
    ASSERT_TRUE(alice);
    EXPECT_FALSE(alice->is_set(KW_MAXJOBS));
    EXPECT_EQ(alice->maxjobs(), -1);  // neither alice nor the default stanza has a valid one
    // The bad maxjobs line in the default stanza does not spoil its neighbours: maxqueued there is
    // still 3 and is inherited.
    EXPECT_EQ(alice->maxqueued(), 3);
    EXPECT_EQ(alice->maxidle(), 4);
    EXPECT_EQ(CvConfigTree::find_stanza("untyped", CV_USER_STANZA), nullptr);
    Ref node(CvConfigTree::find_stanza("node01", CV_MACHINE));
    // The machine stanza survives the misplaced braces and the nonsense line inside it.
    EXPECT_TRUE(node);
    // The unclosed block still gave its sub-stanza.
    Ref open(CvConfigTree::find_stanza("open", CV_CLASS_STANZA));
    ASSERT_TRUE(open);
    Ref bob(open->find_substanza("bob", CV_CLASS_USER_STANZA));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->maxidle(), 1);
}

TEST_F(ConfigTest, FilesThatCannotBeReadAreErrors) {
    // SCHEDULER_TYPE is API here so that the value can be recognized after each failed reading;
    // one of the cases below asks for BACKFILL.
    ASSERT_EQ(read("SCHEDULER_TYPE = API\n", kMinimalAdmin), 0);
    CvCluster *before = CvConfigTree::this_cluster;
    int count = CvConfigTree::global_config_count();
    // The successful reading's messages are dropped before failures are looked for.
    log.clear();

    struct {
        std::string conf;  // path of the global file ("" = a written corv.conf)
        std::string conf_text;
        const char *admin;  // written as other.admin; null: none written
        const char *why;
    } cases[] = {
        {dir + "/missing.conf", "", kMinimalAdmin, "missing.conf: No such file or directory"},
        {dir, "", kMinimalAdmin, "not a regular file"},
        {"", "SCHEDULER_TYPE = BACKFILL\n", kMinimalAdmin, "ADMIN_FILE is not set in"},
        {"", "ADMIN_FILE = nowhere.admin\n", kMinimalAdmin, "nowhere.admin: No such file or directory"},
        {"", "ADMIN_FILE = " + dir + "\n", kMinimalAdmin, "not a regular file"},
        // Syntax faults the reader sees fail the whole reading, naming the
        // file and the line.
        {"", "ADMIN_FILE = corv.admin\nLOG = /var/log\nSPOOL = $(LOG/spool\n", nullptr,
         "other.conf, line 3: \"$(\" is not closed by \")\""},
        {"", "ADMIN_FILE = corv.admin\nLOG = $(HOME_DIR)/a $(HOME_DIR/b\n", nullptr,
         "other.conf, line 2: \"$(\" is not closed"},
        {"", "ADMIN_FILE = corv.admin\nLOG = /var/log \\\n  /more \\\n", nullptr,
         "other.conf, line 3: the last line ends in \"\\\""},
        {"", "ADMIN_FILE = other.admin\n",
         "default: type = class\ndefault: type = user\n"
         "default: type = group\n    max_jobs = \\",
         "other.admin, line 4: the last line ends in"},
        {"", "ADMIN_FILE = other.admin\n",
         "default: type = class\n    ckpt_dir = $(HOME_DIR\n"
         "default: type = user\ndefault: type = group\n",
         "other.admin, line 2: \"$(\" is not closed"},
    };
    for (auto &c : cases) {
        std::string path = c.conf;
        if (path.empty()) path = write("other.conf", c.conf_text);
        // Cases without an administration text name corv.admin, which the first reading of this
        // test left in the directory.
        if (c.admin) write("other.admin", c.admin);
        string why;
        EXPECT_EQ(CvConfigTree::read(path.c_str(), &why, "node01"), -1) << path;
        // The log grows from case to case, so the check below searches for this case's own reason,
        // not just for the fixed words.
        EXPECT_TRUE(contains(why.chars(), c.why)) << why.chars();
        EXPECT_TRUE(contains(log.text(), std::string("The configuration was not read: ") + why.chars()))
            << log.text();
        // The configuration in place stays.
        EXPECT_EQ(CvConfigTree::this_cluster, before);
        EXPECT_EQ(CvConfigTree::global_config_count(), count);
        // Still the value of the first reading, also after the case whose file says BACKFILL.
        EXPECT_EQ(CvConfigTree::this_cluster->scheduler_type(), CV_SCHED_API);
    }
    string why;
    // A null path is reported as an error like the others.
    EXPECT_EQ(CvConfigTree::read(nullptr, &why), -1);
}

// A new configuration is installed whole or not at all, and the hooks run only when one is
// installed. Stanzas and cluster records obtained before a reread stay readable with their old
// values.
TEST_F(ConfigTest, RereadIsAllOrNothing) {
    // The hook stays registered for the rest of the process: it counts into
    // a static.
    static std::atomic<int> hook_calls{0};
    static bool registered = false;
    // Registered once per process, so a repeated run of this test does not make each reading count
    // twice. The lambda captures nothing, which is possible because the counter is static.
    if (!registered) CvConfigTree::add_reconfig_hook([](void *) { ++hook_calls; }, nullptr);
    registered = true;
    // Readings by other tests or an earlier run may have been counted already.
    hook_calls = 0;

    const std::string admin_v1 = std::string(kMinimalAdmin) + "alice: type = user\n    maxjobs = 2\n";
    ASSERT_EQ(read("NEGOTIATOR_MAX_CYCLE_DELAY = 10\n", admin_v1), 0);
    EXPECT_EQ(hook_calls.load(), 1);
    int gen1 = CvConfigTree::global_config_count();
    CvCluster *c1 = CvConfigTree::this_cluster;
    // A plain pointer and not a Ref: this reference is kept over both rereads and its count is
    // checked at the end, before it is released by hand.
    CvStanza *alice1 = CvConfigTree::find_stanza("alice", CV_USER_STANZA);
    ASSERT_NE(alice1, nullptr);
    EXPECT_EQ(CvConfigTree::files_changed(), 0);

    // A file without the default group stanza is refused; nothing changes.
    write("corv.conf", "ADMIN_FILE = corv.admin\nNEGOTIATOR_MAX_CYCLE_DELAY = 20\n");
    write("corv.admin", "default: type = class\ndefault: type = user\nalice: type = user\n    maxjobs = 3\n");
    EXPECT_EQ(CvConfigTree::files_changed(), 1);
    string why;
    // reread takes no path; it goes back to the files of the last successful reading.
    EXPECT_EQ(CvConfigTree::reread(&why), -1);
    EXPECT_TRUE(contains(why.chars(), "has no \"default\" group stanza")) << why.chars();
    EXPECT_EQ(CvConfigTree::this_cluster, c1);
    // The new global file is valid and says 20, but the fault in the administration file holds it
    // back too.
    EXPECT_EQ(CvConfigTree::this_cluster->max_cycle_delay(), 10);
    EXPECT_EQ(CvConfigTree::global_config_count(), gen1);
    {
        Ref a(CvConfigTree::find_stanza("alice", CV_USER_STANZA));
        // The same object is still installed, not an equal one read anew.
        EXPECT_EQ(a.s, alice1);
        EXPECT_EQ(a->maxjobs(), 2);
    }
    EXPECT_EQ(hook_calls.load(), 1);

    // Fixed: the reread installs the new values and a new generation.
    write("corv.admin", admin_v1 + "default: type = group\nalice: type = user\n    maxjobs = 3\n");
    ASSERT_EQ(CvConfigTree::reread(&why), 0) << why.chars();
    EXPECT_EQ(hook_calls.load(), 2);
    // Exactly one more: the refused reread used up no generation number.
    EXPECT_EQ(CvConfigTree::global_config_count(), gen1 + 1);
    EXPECT_NE(CvConfigTree::this_cluster, c1);
    EXPECT_EQ(CvConfigTree::this_cluster->max_cycle_delay(), 20);
    EXPECT_EQ(c1->max_cycle_delay(), 10);  // the old record stays readable
    EXPECT_EQ(CvConfigTree::files_changed(), 0);
    {
        Ref a(CvConfigTree::find_stanza("alice", CV_USER_STANZA));
        EXPECT_EQ(a->maxjobs(), 3);  // repeated stanza: the later value
        EXPECT_EQ(a->generation(), gen1 + 1);
    }
    // The reference taken before the reread still reads the old stanza.
    EXPECT_EQ(alice1->maxjobs(), 2);
    EXPECT_EQ(alice1->generation(), gen1);
    EXPECT_NE(alice1->generation(), CvConfigTree::global_config_count());
    // The configuration gave up its own reference when the new stanzas were installed, so
    // releasing ours ends the last one.
    EXPECT_EQ(alice1->ref_count(), 1);  // only ours is left
    alice1->rel_ref("test");
}

TEST_F(ConfigTest, LookupsDuringRereads) {
    // Readers take and release stanzas while another thread rereads; every
    // stanza seen is whole: its values match its generation's file.
    auto admin_for = [](int n) {
        // Both values and the generation carry the same number: for n = 3 the file says maxjobs =
        // 3 and maxidle = 3, and the reread that installs it makes the generation base + 3. A mix
        // of two readings would show as a mismatch.
        return std::string(kMinimalAdmin) + "alice: type = user\n    maxjobs = " + std::to_string(n) +
               "\n    maxidle = " + std::to_string(n) + "\n";
    };
    ASSERT_EQ(read("", admin_for(0)), 0);
    int base = CvConfigTree::global_config_count();
    std::atomic<bool> stop{false};
    // The readers only count; the totals are checked by the main thread after they have been
    // joined.
    std::atomic<int> bad{0}, seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                CvStanza *a = CvConfigTree::find_stanza("alice", CV_USER_STANZA);
                // Each version of the file has alice, so null would mean a moment without a
                // complete configuration. There is no reference to release in that case.
                if (!a) {
                    ++bad;
                    continue;
                }
                // Relies on each reread raising the generation by exactly one, which is why failed
                // rereads are counted below.
                if (a->maxjobs() != a->maxidle() || a->maxjobs() != a->generation() - base) ++bad;
                ++seen;
                a->rel_ref("reader");
                // The cluster record is used without a reference to release. The file sets no
                // MAX_TOP_DOGS, so 1, the default, holds in every generation.
                CvCluster *c = CvConfigTree::cluster();
                if (!c || c->max_top_dogs() != 1) ++bad;
            }
        });
    }
    int failed_rereads = 0;
    for (int n = 1; n <= 30; ++n) {
        write("corv.admin", admin_for(n));
        // Counted instead of asserted: a fatal check would leave the test with the readers
        // unjoined, and destroying a joinable std::thread ends the process.
        if (CvConfigTree::reread() != 0) ++failed_rereads;
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(failed_rereads, 0);
    EXPECT_EQ(bad.load(), 0);
    // Without a single stanza seen, the zero in bad would prove nothing.
    EXPECT_GT(seen.load(), 0);
}

TEST_F(ConfigTest, FeatureAndPoolEntries) {
    ASSERT_EQ(read("", kMinimalAdmin), 0);
    // Adding returns a reference the caller must release. A second add of the same name and type
    // gives the same object with a further reference, hence the two rel_ref calls.
    CvStanza *f = CvConfigTree::add_stanza("gpfs", CV_FEATURE_LIST);
    ASSERT_NE(f, nullptr);
    CvStanza *again = CvConfigTree::add_stanza("gpfs", CV_FEATURE_LIST);
    EXPECT_EQ(f, again);
    again->rel_ref("test");
    ASSERT_EQ(CvConfigTree::reread(), 0);
    Ref found(CvConfigTree::find_stanza("gpfs", CV_FEATURE_LIST));  // survives the reread
    EXPECT_EQ(found.s, f);
    // Names are kept apart by type: the feature entry is not found as a pool entry.
    EXPECT_EQ(CvConfigTree::find_stanza("gpfs", CV_POOL_LIST), nullptr);
    // A user stanza cannot be added this way, and the call answers with null.
    EXPECT_EQ(CvConfigTree::add_stanza("x", CV_USER_STANZA), nullptr);
    f->rel_ref("test");
}

// The cluster's switch networks are those of the adapter stanzas that give
// their adapter windows, each once, in stanza order.
TEST_F(ConfigTest, TheSwitchNetworksAreThoseOfTheAdaptersWithWindows) {
    ASSERT_EQ(read("", kMinimalAdmin +
                           std::string("sw0: type = adapter\n    network_id = 9\n    adapter_windows = 4\n"
                                       "sw1: type = adapter\n    network_id = 7\n    adapter_windows = 4\n"
                                       "sw2: type = adapter\n    network_id = 9\n    adapter_windows = 2\n"
                                       "en0: type = adapter\n    network_id = 5\n")),
              0);
    std::vector<uint64_t> nets;
    CvConfigTree::cluster()->get_networkid_list_copy(nets);
    // sw2 repeats network 9 and is not listed again; en0 has no adapter_windows line, so its
    // network 5 is left out.
    EXPECT_EQ(nets, (std::vector<uint64_t>{9, 7}));
    ASSERT_EQ(read("", kMinimalAdmin), 0);
    // nets still holds 9 and 7 from above, so an empty result also shows that the call replaces
    // the content instead of adding to it.
    CvConfigTree::cluster()->get_networkid_list_copy(nets);
    EXPECT_TRUE(nets.empty());
}

TEST_F(ConfigTest, ProcessConfigurationObjects) {
    std::string path = write("corv.conf", "ADMIN_FILE = corv.admin\nSTARTD_LOG = /tmp/x/StartdLog\n");
    write("corv.admin", kMinimalAdmin);
    // The object stands for one daemon, and its log settings are the ones read for that daemon.
    // The CvConfigApi object below belongs to none and gives null.
    CvConfigStartd startd;
    EXPECT_EQ(startd.daemon(), CV_STARTD);
    string why;
    ASSERT_EQ(startd.read(path.c_str(), &why, "node01"), 0) << why.chars();
    ASSERT_NE(startd.log_settings(), nullptr);
    EXPECT_STREQ(startd.log_settings()->log_file.chars(), "/tmp/x/StartdLog");
    EXPECT_EQ(startd.isUptoDate(), 1);
    EXPECT_EQ(startd.isCurrent(), 1);
    CvConfigApi api;
    EXPECT_EQ(api.log_settings(), nullptr);

    // The files change: no longer up to date until read again; stanzas of
    // the old reading are no longer current once the new one is installed.
    CvStanza *old_default = CvConfigTree::find_stanza("default", CV_USER_STANZA);
    ASSERT_NE(old_default, nullptr);
    // isCurrent on a stanza asks whether it belongs to the configuration now installed, while
    // isUptoDate on the process object asks whether the files still match what was read.
    EXPECT_EQ(old_default->isCurrent(), 1);
    // Only a comment is added: no value differs, yet the files count as changed.
    write("corv.admin", std::string(kMinimalAdmin) + "# changed\n");
    EXPECT_EQ(startd.isUptoDate(), 0);
    ASSERT_EQ(startd.reread(&why), 0) << why.chars();
    EXPECT_EQ(startd.isUptoDate(), 1);
    // The held reference keeps the old stanza readable but not current.
    EXPECT_EQ(old_default->isCurrent(), 0);
    Ref fresh(CvConfigTree::find_stanza("default", CV_USER_STANZA));
    EXPECT_EQ(fresh->isCurrent(), 1);
    old_default->rel_ref("test");
}

TEST_F(ConfigTest, SampleConfigurationReadsCleanly) {
    // The sample comes from the source tree, not from the test's own directory, so a change to it
    // can make this test fail.
    std::string conf = std::string(CV_SOURCE_DIR) + "/etc/corv.conf";
    string why;
    ASSERT_EQ(CvConfigTree::read(conf.c_str(), &why, "node01"), 0) << why.chars();
    std::string out = log.text();
    // The short fragment covers several messages at once, among them "is not a valid value", "is
    // not defined" and "is not a keyword".
    EXPECT_FALSE(contains(out, "is not")) << out;
    EXPECT_FALSE(contains(out, "ignored")) << out;
    CvCluster *c = CvConfigTree::this_cluster;
    EXPECT_EQ(c->scheduler_type(), CV_SCHED_BACKFILL);
    EXPECT_EQ(c->central_managers(), (std::vector<string>{"myhost"}));
    EXPECT_NE(c->machprio(), nullptr);
    EXPECT_NE(c->sysprio(), nullptr);
    Ref batch(CvConfigTree::find_stanza("batch", CV_CLASS_STANZA));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->nice(), 5);
    Ref alice(batch->get_substanza("alice", CV_CLASS_USER_STANZA));
    EXPECT_EQ(alice->maxidle(), 2);
    EXPECT_EQ(alice->maxqueued(), 50);
}

TEST(Keywords, TableIsConsistent) {
    int n = 0;
    const CvKeywordInfo *t = cv_keyword_table(&n);
    ASSERT_EQ(n, KW_COUNT);
    for (int i = 0; i < n; ++i) {
        // A row's place in the table must equal its enumerator, so a new keyword needs its row at
        // the matching position.
        EXPECT_EQ(t[i].id, i) << t[i].name;
        EXPECT_NE(t[i].scope, 0) << t[i].name;
        EXPECT_NE(t[i].daemons, 0) << t[i].name;
        EXPECT_TRUE(t[i].meaning && *t[i].meaning) << t[i].name;
        // One row per word and scope.
        for (int j = 0; j < i; ++j)
            if (strcasecmp(t[i].name, t[j].name) == 0) {
                // Scopes are bit sets. A word may have two rows only if they share no bit, as
                // MAX_TOP_DOGS has for the global file and for classes; a search by word and scope
                // then has one answer.
                EXPECT_EQ(t[i].scope & t[j].scope, 0) << t[i].name;
            }
        // Defaults without $(...) parse as their row's type.
        if (!strchr(t[i].dflt, '$')) {
            CvKwValue v;
            string why;
            EXPECT_EQ(v.parse(t[i], t[i].dflt, &why), 1) << t[i].name << ": " << why.chars();
        }
    }
    // The search ignores case and returns the table's own row, so the pointers are equal.
    EXPECT_EQ(cv_find_keyword("machprio", CV_SC_GLOBAL), cv_keyword(KW_MACHPRIO));
    EXPECT_EQ(cv_find_keyword("MAX_TOP_DOGS", CV_SC_GLOBAL)->id, KW_MAX_TOP_DOGS);
    EXPECT_EQ(cv_find_keyword("MAX_TOP_DOGS", CV_SC_CLASS)->id, KW_CLASS_MAX_TOP_DOGS);
    // A word is unknown outside its scopes: maxqueued is valid for a user within a class, not for
    // the class itself.
    EXPECT_EQ(cv_find_keyword("maxqueued", CV_SC_CLASS), nullptr);
    EXPECT_EQ(cv_find_keyword("maxqueued", CV_SC_CLASS_USER)->id, KW_MAXQUEUED);
    // The keyword is found from the daemon and the kind of setting, not by gluing words together
    // in one fixed order: the daemon's name comes first in one and in the middle of the other.
    EXPECT_STREQ(cv_keyword(cv_daemon_keyword(CV_STARTD, CV_DF_DEBUG))->name, "STARTD_DEBUG");
    EXPECT_STREQ(cv_keyword(cv_daemon_keyword(CV_KBDD, CV_DF_TRUNC_LOG_ON_OPEN))->name,
                 "TRUNC_KBDD_LOG_ON_OPEN");
}

TEST(Keywords, ValueParsing) {
    struct {
        CvKeyword kw;
        const char *text;
        int ok;
        int64_t i;
        // Matters for limit keywords only. A single number sets both limits, so "100" gives 100
        // and 100, while "100, 50" gives them apart.
        int64_t soft;
    } cases[] = {
        {KW_MAXJOBS, " 12 ", 1, 12, 0},
        {KW_MAXJOBS, "-1", 1, -1, 0},
        {KW_MAXJOBS, "-2", 0, 0, 0},
        {KW_MAXJOBS, "", 0, 0, 0},
        {KW_MAXJOBS, "1 2", 0, 0, 0},
        {KW_MAX_RESERVATION_EXPIRATION, "9000000000", 1, 9000000000LL, 0},
        {KW_SCHEDD_HOST, "On", 1, 1, 0},
        {KW_SCHEDD_HOST, "off", 1, 0, 0},
        {KW_SCHEDD_HOST, "2", 0, 0, 0},
        {KW_CENTRAL_MANAGER, "ALTERNATE", 1, 2, 0},
        {KW_CENTRAL_MANAGER, "maybe", 0, 0, 0},
        {KW_WALL_CLOCK_LIMIT, "100", 1, 100, 100},
        {KW_WALL_CLOCK_LIMIT, "100, 50", 1, 100, 50},
        {KW_WALL_CLOCK_LIMIT, "-1", 1, -1, -1},
        {KW_WALL_CLOCK_LIMIT, "50, 100", 0, 0, 0},  // soft above hard
        {KW_WALL_CLOCK_LIMIT, "1,2,3", 0, 0, 0},
        {KW_NICE, "20", 0, 0, 0},
    };
    for (auto &c : cases) {
        CvKwValue v;
        string why;
        // The range depends on the keyword: 9000000000 does not fit 32 bits and is accepted here,
        // while MAX_TOP_DOGS refuses such a number. Likewise -1 is allowed for maxjobs and -2 is
        // not.
        EXPECT_EQ(v.parse(*cv_keyword(c.kw), c.text, &why), c.ok) << c.text;
        // After a refusal the value is not looked at, so the zeros in those rows are mere fillers;
        // what counts is that a reason was given.
        if (c.ok) {
            EXPECT_EQ(v.i, c.i) << c.text;
            if (cv_keyword(c.kw)->type == CV_KW_LIMIT) {
                EXPECT_EQ(v.soft, c.soft) << c.text;
            }
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
    CvKwValue e;
    string why;
    ASSERT_EQ(e.parse(*cv_keyword(KW_SYSPRIO), "UserPrio * 10", &why), 1);
    CvKwValue copy = e;  // owns its own expression
    // Drops the expression e held. Had the copy merely shared the pointer, the checks below would
    // read a released expression.
    e = CvKwValue();
    ASSERT_NE(copy.expr, nullptr);
    // Parsing names the expression after its keyword, and the copy carries that name along.
    EXPECT_STREQ(expr_name(copy.expr), "SYSPRIO");
}
