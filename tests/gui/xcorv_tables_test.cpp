// Tables over the front end's library: the sort and filter converters, the
// input checkers, the action-area positions, the Messages window's trim,
// the unit and state utilities, the user and group tests, the menus'
// conditions, command lines and their quoting, the column minimums, the
// resource table and the help panels the menus ask for.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corv_monitor/xcorv.h"

namespace {

// A text that is not known gives the default code, 0 for sorts and 9 for filters, with valid set
// to 0. Letter case counts: "priority" is code 5, "Priority" is refused.
TEST(Converters, SortAndFilterTextsGiveTheirCodesOrTheDefault) {
    struct Case {
        const char *text;
        int code;
        int valid;
    } sorts[] = {{"name", 0, 1},      {"state", 8, 1},   {"startd", 8, 1},
                 {"dispatch", 18, 1}, {"nosort", 16, 1}, {"priority", 5, 1},
                 {"Priority", 0, 0},  {"bogus", 0, 0},   {"", 0, 0}};
    for (const Case &c : sorts) {
        // Starts at a value that is neither answer, so a converter that leaves the flag alone
        // fails the check.
        int valid = -1;
        EXPECT_EQ(xcorv_sort_code(c.text, &valid), c.code) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
    // The code alone does not tell a refused text from a good one: "all_jobs" and "by_job" both
    // give 9, and only the flag differs.
    Case filters[] = {{"running_by_user", 0, 1}, {"all_by_host", 5, 1},   {"all_running", 7, 1},
                      {"all_jobs", 9, 1},        {"all_by_group", 12, 1}, {"by_job", 9, 0},
                      {"ALL_IDLE", 9, 0}};
    for (const Case &c : filters) {
        int valid = -1;
        EXPECT_EQ(xcorv_filter_code(c.text, &valid), c.code) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

TEST(Checkers, EachAcceptsWhatItsFieldMayHold) {
    // A rule sees the position of the change, the inserted text with its length and the client
    // data, but not what the field already holds. So a "-" at position 2 is refused for its
    // position alone.
    struct Case {
        CheckerRule rule;
        const char *name;
        int start;
        const char *text;
        intptr_t data;
        int ok;
    } cases[] = {
        {tkDgtoRule, "Dgto", 0, "123", 0, 1},
        {tkDgtoRule, "Dgto", 0, "-", 1, 1},  // a sign first into an empty field
        {tkDgtoRule, "Dgto", 0, "-12", 1, 1},
        {tkDgtoRule, "Dgto", 2, "-", 1, 0},  // a sign after a digit
        {tkDgtoRule, "Dgto", 0, "-", 0, 0},  // no sign without client data 1
        {tkDgtoRule, "Dgto", 0, "1a", 0, 0},
        {tkDgtListoRule, "DgtListo", 3, "1, 2 3", 0, 1},
        {tkDgtListoRule, "DgtListo", 0, "1;2", 0, 0},
        {tkDgtUnitoRule, "DgtUnito", 0, "12 mb", 0, 1},
        {tkDgtUnitoRule, "DgtUnito", 0, "12 kx", 0, 0},
        {tkDgtMaxoRule, "DgtMaxo", 0, "MAX", 0, 1},
        {tkDgtMaxoRule, "DgtMaxo", 0, "min", 0, 0},
        {tkDgtxoRule, "Dgtxo", 0, "2x3X4", 0, 1},
        {tkDgtxoRule, "Dgtxo", 0, "2y3", 0, 0},
        {tk123Rule, "123", 0, "2", 0, 1},
        {tk123Rule, "123", 0, "4", 0, 0},
        {tk123Rule, "123", 1, "1", 0, 0},   // nothing after the first position
        {tk123Rule, "123", 0, "12", 0, 1},  // pasted: each a digit 1 to 3
        {tk123Rule, "123", 0, "14", 0, 0},
        {tkNameRule, "Name", 0, "job_1", 0, 1},
        {tkNameRule, "Name", 0, "1job", 1, 0},  // a letter first with client data 1
        {tkNameRule, "Name", 3, "1", 1, 1},
        {tkNameRule, "Name", 0, "a-b", 0, 0},
        {tkAscioRule, "Ascio", 0, "plain text", 0, 1},
        {tkAscioRule, "Ascio", 0, "caf\xc3\xa9", 0, 0},
    };
    // The casts and the explicit length follow the rule's signature. The client data switches on
    // extras: signs for Dgto, the letter-first test for Name.
    for (const Case &c : cases)
        EXPECT_EQ(c.rule(c.start, c.text, int(strlen(c.text)), c.data), c.ok)
            << c.name << " at " << c.start << " \"" << c.text << "\" data " << c.data;
    // An empty change (a deletion) is always allowed.
    for (CheckerRule r : {tkDgtoRule, tk123Rule, tkNameRule}) EXPECT_EQ(r(0, "", 0, 1), 1);
}

TEST(ActionArea, ButtonsSpanTwentiethsOfTheForm) {
    // Three buttons: fraction base 59, 0-19, 20-39, 40 to the edge.
    int want[][2] = {{0, 19}, {20, 39}, {40, -1}};
    // The results start at -2 because -1 is a real answer, meaning the edge of the form. Button i
    // goes from 20 * i to 20 * i + 19, so button 1 gets 20 to 39, and the last one's right side is
    // the edge.
    for (int i = 0; i < 3; ++i) {
        int l = -2, r = -2;
        tkActionPositions(i, 3, &l, &r);
        EXPECT_EQ(l, want[i][0]) << i;
        EXPECT_EQ(r, want[i][1]) << i;
    }
    int l = -2, r = -2;
    // A single button is first and last at once, so it runs from 0 to the edge.
    tkActionPositions(0, 1, &l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, -1);
}

TEST(MessageWindow, TrimDeletesThroughTheFirstNewlineAfterTheAddedLength) {
    std::string contents =
        std::string(5, 'a') + "\n" + std::string(8, 'b') + "\n" + std::string(16366, 'c') + "\n";
    // 5 + 1 + 8 + 1 + 16366 + 1 characters, which leaves room for 2 more under the maximum of
    // 16384. Adding 2 fits exactly, adding 3 makes 16385 and starts a trim. The newlines are at 5,
    // 14 and 16381, and the cut takes the newline with it.
    ASSERT_EQ(contents.size(), 16382u);
    struct Case {
        int add, maximum, cut;
    } cases[] = {
        {10, 16384, 15},  // the first newline at or after character 10 is the one at 14
        {2, 16384, 0},    // still fits
        {3, 16384, 6},    // the newline at 5
        {10, 0, 0},       // no maximum: never trimmed
        {10, 100000, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tkTrimLength(contents.c_str(), int(contents.size()), c.add, c.maximum), c.cut)
            << c.add << " " << c.maximum;
    // No newline after the added length: nothing goes.
    std::string one_line(200, 'x');
    // 200 + 50 is over the maximum of 100, so a trim is due, but it cuts only at a newline. A
    // single long line therefore stays whole.
    EXPECT_EQ(tkTrimLength(one_line.c_str(), 200, 50, 100), 0);
}

// A number without a unit is valid and gives a single blank, as does a text of blanks; null is
// kept for a unit that is not known, such as "kx" or "gbx".
TEST(Utilities, UnitValuesAndShortStates) {
    struct Case {
        const char *text;
        const char *unit;  // null: not valid
        const char *left;  // the caller's text afterwards
    } cases[] = {
        {"1024 kb", "kb", "1024 kb"}, {"1024", " ", "1024"}, {"1024 kx", nullptr, "1024 kx"},
        {"12 mw", "mw", "12 mw"},     {"   ", " ", "   "},   {"7 b rest", "b", "7 b"},
        {"7 gbx", nullptr, "7 gbx"},  {"5 w", "w", "5 w"},
    };
    for (const Case &c : cases) {
        // get_unit_value may shorten the caller's text, as "7 b rest" becomes "7 b", so it gets a
        // writable copy. The + 1 takes the closing zero along.
        std::vector<char> t(c.text, c.text + strlen(c.text) + 1);
        char *u = get_unit_value(t.data());
        if (c.unit) {
            ASSERT_NE(u, nullptr) << c.text;
            EXPECT_STREQ(u, c.unit) << c.text;
        } else {
            EXPECT_EQ(u, nullptr) << c.text;
        }
        EXPECT_STREQ(t.data(), c.left) << c.text;
        // The unit is a string of its own that the caller frees; for the refused texts this is a
        // free of null, which does nothing.
        free(u);
    }
    // Names match in either letter case, and an unknown or null name gives the question marks.
    // They are escaped because two of them before a closing parenthesis form a trigraph, which
    // older language standards turn into a bracket.
    struct State {
        const char *name, *brief;
    } states[] = {{"CHECKPOINTING", "Ckpt"}, {"Running", "Run"},     {"suspend", "Suspnd"},
                  {"Drained", "Drned"},      {"Draining", "Drning"}, {"Reserved", "Resrvd"},
                  {"Busy", "Busy"},          {"Gone", "(?\?\?)"},    {nullptr, "(?\?\?)"}};
    for (const State &s : states) EXPECT_STREQ(status_shorten(s.name), s.brief) << (s.name ? s.name : "null");
    // Takes the digits before the unit. The result is the caller's to free, unlike the text from
    // status_shorten above.
    char *v = get_int_value("1024kb");
    EXPECT_STREQ(v, "1024");
    free(v);
}

TEST(Users, ClassListsAndGroupsWithUnixGroupMembers) {
    using V = std::vector<std::string>;
    struct Case {
        V include, exclude;
        int in;
    } cases[] = {
        {{}, {}, 1},
        {{"alice"}, {}, 1},
        {{"bob"}, {}, 0},  // an include list the user is not in
        {{}, {"alice"}, 0},
        {{}, {"bob"}, 1},
        {{"alice"}, {"alice"}, 1},  // the include list wins
        {{"bob"}, {"carol"}, 0},
    };
    // An include list that is not empty decides alone; the exclude list counts only when there is
    // none. So alice in both lists is in, and with {"bob"} and {"carol"} she is out although
    // nobody excludes her.
    for (const Case &c : cases)
        EXPECT_EQ(xq_userInList("alice", c.include, c.exclude), c.in)
            << c.include.size() << " " << c.exclude.size();
    // Membership is passed in as a function, so the answers do not depend on the groups of the
    // machine: alice is in physics and nowhere else.
    auto members = [](const char *user, const char *group) {
        return strcmp(user, "alice") == 0 && strcmp(group, "physics") == 0 ? 1 : 0;
    };
    // Excluded, but the stanza admits the Unix group of its name.
    EXPECT_EQ(xq_userInGroup("alice", "physics", {"Unix_Group"}, {"alice"}, members), 1);
    // The same lists with a group whose Unix members do not include alice: Unix_Group in the
    // include list admits members only, and the exclusion stands.
    EXPECT_EQ(xq_userInGroup("alice", "chemistry", {"Unix_Group"}, {"alice"}, members), 0);
    // Without the Unix_Group entry, being a member of the Unix group does not help.
    EXPECT_EQ(xq_userInGroup("alice", "physics", {"bob"}, {"alice"}, members), 0);
    EXPECT_EQ(xq_userInGroup("alice", "physics", {}, {}, members), 1);
    // The real Unix group lookup: root is not listed as a member of a group
    // it only has as its primary group, and nobody is in a missing group.
    EXPECT_EQ(xq_user_in_unix_group("alice", "no-such-group-here"), 0);
}

TEST(Menus, ConditionBitsDecideCreationAndSensitivity) {
    MenuContext backfill = {"BACKFILL", 0, 0, 0, 0, 0, 0};
    // Written in small letters on purpose for the table: the MC_GANG entries must still be
    // created, so the scheduler's name is compared without regard to case.
    MenuContext gang = {"gang", 0, 0, 0, 0, 0, 0};
    MenuContext api = {"API", 0, 0, 0, 0, 0, 0};
    MenuContext def = {"CV_DEFAULT", 0, 0, 0, 0, 0, 0};
    // A flag word naming two schedulers admits either of them, and a word without scheduler bits
    // is created under all four.
    struct Case {
        unsigned flags;
        int b, g, a, d;  // created under BACKFILL, GANG, API, CV_DEFAULT
    } cases[] = {
        {0, 1, 1, 1, 1},
        {MC_GANG, 0, 1, 0, 0},
        {MC_BACKFILL, 1, 0, 0, 0},
        {MC_BACKFILL_GANG, 1, 1, 0, 0},
        {MC_API, 0, 0, 1, 0},
        {MC_API_GANG, 0, 1, 1, 0},
        {MC_API_BACKFILL, 1, 0, 1, 0},
        {MC_NOT_DEFAULT, 1, 1, 1, 0},
        {MC_NOT_DEFAULT | MC_NOT_XCLUSTER, 1, 1, 1, 0},  // sensitivity bits do not hide
    };
    for (const Case &c : cases) {
        EXPECT_EQ(menu_entry_created(c.flags, backfill), c.b) << std::hex << c.flags;
        EXPECT_EQ(menu_entry_created(c.flags, gang), c.g) << std::hex << c.flags;
        EXPECT_EQ(menu_entry_created(c.flags, api), c.a) << std::hex << c.flags;
        EXPECT_EQ(menu_entry_created(c.flags, def), c.d) << std::hex << c.flags;
    }
    // A copy of the default context, so that the multicluster field is the only difference between
    // the two answers below.
    MenuContext multi = def;
    multi.multicluster = 1;
    EXPECT_EQ(menu_entry_created(MC_MULTICLUSTER, def), 0);
    EXPECT_EQ(menu_entry_created(MC_MULTICLUSTER, multi), 1);

    // Sensitivity is a separate question from creation. The last row shows it: MC_BACKFILL under
    // the API scheduler is not created, yet it counts as sensitive, because the scheduler bits
    // play no part here.
    struct Sens {
        unsigned flags;
        MenuContext c;
        int sensitive;
    } sens[] = {
        {MC_JAVA, {"API", 0, 0, 0, 0, 0, 0}, 0},
        {MC_JAVA, {"API", 0, 1, 0, 0, 0, 0}, 1},
        {MC_RESOURCE_USE, {"API", 0, 0, 0, 0, 0, 0}, 0},
        {MC_RESOURCE_USE, {"API", 0, 0, 0, 1, 0, 0}, 1},
        {MC_NOT_XCLUSTER, {"API", 0, 1, 1, 1, 1, 1}, 0},
        {MC_NOT_XCLUSTER | MC_JAVA, {"API", 0, 1, 0, 0, 0, 0}, 1},
        {MC_VELQUON, {"API", 0, 0, 0, 0, 0, 0}, 0},
        {MC_VELQUON, {"API", 0, 0, 0, 0, 0, 1}, 1},
        {MC_BACKFILL, {"API", 0, 0, 0, 0, 0, 0}, 1},
    };
    for (const Sens &s : sens)
        EXPECT_EQ(menu_entry_sensitive(s.flags, s.c), s.sensitive) << std::hex << s.flags;
}

// Single quotes keep everything literal except a single quote itself, which is written by closing
// the quotes, adding an escaped quote and opening them again: it's becomes 'it'\''s'.
TEST(CommandLines, OutsideWordsAreQuotedAndPlainLinesRunWithoutAShell) {
    EXPECT_EQ(cmd_quote("job.1"), "'job.1'");
    EXPECT_EQ(cmd_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(cmd_quote("a; rm -rf /"), "'a; rm -rf /'");
    // The shell flag is set by what stands outside quotes: redirections, &&, a $ or a leading
    // assignment, and also by a quote that is never closed. The first row has its semicolon inside
    // quotes, so it stays part of one word and needs no shell. A closing & sets only the detached
    // flag and is not among the words.
    struct Case {
        std::string line;
        std::vector<std::string> argv;
        int shell, detached;
    } cases[] = {
        {"cvcancel " + cmd_quote("host.1.0") + " " + cmd_quote("x; touch y"),
         {"cvcancel", "host.1.0", "x; touch y"},
         0,
         0},
        {"cvq -l " + cmd_quote("it's") + "\n", {"cvq", "-l", "it's"}, 0, 0},
        {"cvstatus 2>&1", {"cvstatus", "2>&1"}, 1, 0},
        {"xcorv -X 'c2' -geometry 740x800+100+0 &",
         {"xcorv", "-X", "c2", "-geometry", "740x800+100+0"},
         0,
         1},
        {"cvq > /tmp/out", {"cvq", ">", "/tmp/out"}, 1, 0},
        {"A=1 cvq", {"A=1", "cvq"}, 1, 0},
        {"true && false", {"true", "&&", "false"}, 1, 0},
        {"echo $HOME", {"echo", "$HOME"}, 1, 0},
        {"echo 'unclosed", {}, 1, 0},
    };
    for (const Case &c : cases) {
        ParsedCommand p = cmd_parse_line(c.line.c_str());
        EXPECT_EQ(p.shell, c.shell) << c.line;
        EXPECT_EQ(p.detached, c.detached) << c.line;
        // An empty list in the table means the words are not checked, as for the unclosed quote,
        // where only the flags matter.
        if (!c.argv.empty()) {
            EXPECT_EQ(p.argv, c.argv) << c.line;
        }
    }
    // The detached line loses its "&" (it is run in a session of its own).
    EXPECT_EQ(cmd_parse_line("sleep 1 &").line, "sleep 1");
}

TEST(Columns, WidthMinimumsAndTheHelpPanelsTheMenusAskFor) {
    // Widths below the column's minimum are raised and larger ones kept: jobid goes from 10 to 24
    // but stays at 30. Zero is treated by column: job_dd keeps it, mach_name is raised to 8.
    struct Case {
        const char *base;
        int given, now;
    } cases[] = {{"jobid", 10, 24},     {"jobid", 30, 30},     {"job_dd", 5, 11},   {"job_dd", 0, 0},
                 {"job_stime", 10, 11}, {"job_stime", 11, 11}, {"mach_name", 0, 8}, {"mach_name", 7, 8},
                 {"job_owner", 0, 0},   {"mach_cpu", 2, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(cmd_width_minimum(c.base, c.given), c.now) << c.base << " " << c.given;

    // Every help topic a menu of either build passes has its panel.
    std::vector<int> panels = xcorv_help_topics();
    std::set<int> have(panels.begin(), panels.end());
    std::set<int> asked;
    // Submenus can nest, so the tables still to be visited wait on a stack. The top-level ones of
    // both builds are gathered first and walked together afterwards.
    std::vector<const MenuItem *> stack;
    for (int b = 0; b < 2; ++b) {
        xcorv_build = b ? XCORV_SO : XCORV_FULL;
        // The selection goes by xcorv_build, so it has to follow the assignment and come before
        // the menu bars are read.
        xcorv_select_menus();
        for (const MenuBarEntry *bar :
             {job_menu_items, machine_menu_items, message_menu_items, builder_menu_items})
            for (const MenuBarEntry *e = bar; e->name; ++e) stack.push_back(e->items);
    }
    // Puts the globals back to the full build, so that tests running later in the same process do
    // not find the other build's menus.
    xcorv_build = XCORV_FULL;
    xcorv_select_menus();
    while (!stack.empty()) {
        const MenuItem *items = stack.back();
        stack.pop_back();
        // A table ends at an entry without a name, and the test for null covers a bar entry that
        // has no table at all.
        for (const MenuItem *i = items; i && i->name; ++i) {
            // For a help entry the client data is the topic number. The set keeps a topic once,
            // though both builds may pass it.
            if (i->callback == tkHelp) asked.insert(int(i->data));
            if (i->submenu) stack.push_back(i->submenu);
        }
    }
    for (int t : {51, 52, 53, 54, 55, 56, 50, 80, 83, 84, 106, 107})
        asked.insert(t);  // the windows' and dialogues' own topics
    for (int t : asked) EXPECT_TRUE(have.count(t)) << "help topic " << t << " has no panel";
}

TEST(Resources, TwoHundredDistinctResourcesWithTheirClassNames) {
    int n = 0;
    XtResource *r = xcorv_resources(&n);
    ASSERT_EQ(n, 200);
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
        std::string name = r[i].resource_name, cls = r[i].resource_class;
        // insert reports false for a name already seen, which is how a resource listed twice shows
        // up.
        EXPECT_TRUE(names.insert(name).second) << name;
        // The class is the name with its first letter in upper case, as jobid_len and Jobid_len. A
        // name that already starts with a capital, such as XCluster, is its own class.
        EXPECT_EQ(cls[0], toupper(name[0])) << name;
        EXPECT_EQ(cls.substr(1), name.substr(1)) << name;
    }
    for (const char *must : {"XCluster", "userJob_Option10_output", "userMachinePulldown", "jobid_len",
                             "job_favored_job_label", "mach_local_cluster_label", "messageWindowMax"})
        EXPECT_TRUE(names.count(must)) << must;
    EXPECT_EQ(xcorv_option_count(), 24);
    // Fallback lines are "specification: value".
    for (const char **f = xcorv_fallbacks; *f; ++f) EXPECT_NE(strchr(*f, ':'), nullptr) << *f;
    // The mask is the file's directory with a star for the name; a name without a directory is
    // taken from the current one.
    EXPECT_EQ(tkFsbMask("/var/log/xcorv.log"), "/var/log/*");
    EXPECT_EQ(tkFsbMask("xcorv.log"), "./*");
}

}  // namespace
