// The Jobs window's actions against a running one-machine pool, clicked
// with xdotool in xcorv running as a throwaway user and as the
// administrator, the command programs behind argument-recording shims:
// Cancel of three steps with one someone else's, Hold then Release,
// Priority -3 and 7, Modify > Class with shell text, Details and Resource
// Use, and the administrator's Cancel of the other user's step; Bind to
// a reservation chosen from those not cancelled.
#include "GuiHarness.h"  // before the pool's headers

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../pool/ReservationCommandPool.h"
#include "../pool/RoadPool.h"
#include "ArgvShims.h"

namespace {

using Args = std::vector<std::string>;

const char kJobs[] = "*job_status*list";
const char kMessages[] = "*message_area*text";

std::string joined(const std::vector<std::string> &lines) {
    std::string r;
    for (const std::string &l : lines) r += l + "\n";
    return r;
}

// The state column of a job line (the default widths: id 24, owner 10,
// date 11).
std::string state_of(const std::string &line) { return line.size() > 49 ? line.substr(48, 2) : ""; }

// The position (from 1) of the line of step `id` ("host.job.step"), 0
// when it is not listed.
int line_of(const std::vector<std::string> &lines, const std::string &id) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(id + " ", 0) == 0) return int(i) + 1;
    return 0;
}

class JobActionsPool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
        if (!owner.why.empty() || !other.why.empty()) GTEST_SKIP() << owner.why << other.why;
        // (accounting on: the Resource Use entry is sensitive)
        std::string why = p.start(owner, "MAX_STARTERS = 1\nACCT = A_ON\n");
        if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        // The user reads the configuration and reaches munged's socket.
        chmod(p.dir.c_str(), 0755);
        shims =
            std::make_unique<gui::ArgvShims>(Args{"cvcancel", "cvhold", "cvprio", "cvmodify", "cvq"},
                                             std::vector<std::pair<uid_t, gid_t>>{{owner.uid, owner.gid}});
        ASSERT_TRUE(shims->why.empty()) << shims->why;
    }
    // The front end as `user` (empty: root, the administrator), with
    // confirmations off unless `confirm`.
    std::unique_ptr<gui::Front> front(const std::string &user, bool confirm = false) {
        std::vector<std::string> env = {"PATH=" + shims->path(),
                                        "CV_MUNGE_SOCKET=" + std::string(p.munge.socketPath().chars())};
        // (clicks on two lines in a row are never a double click, which
        // opens the details)
        const Args args = {"-xrm", confirm ? "*prompt: True" : "*prompt: False", "-xrm",
                           "*multiClickTime: 1"};
        auto f = std::make_unique<gui::Front>(x, p.dir + "/corv.conf", args, "xcorv", env, user);
        EXPECT_TRUE(f->why.empty()) << f->why;
        return f;
    }
    std::string submit(pool::ThrowawayUser &u, const std::string &name, int steps) {
        std::string text;
        for (int i = 0; i < steps; ++i)
            text += "# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n";
        return p.submitAs(u, p.jobFile(u, name, text));
    }
    bool cvqShows(const std::string &what, bool shows = true) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            pool::CommandResult r = pool::run(p, "cvq", {"-r", "%id", "%st"});
            if ((r.out.find(what) != std::string::npos) == shows) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // Selects the lines of `ids` by clicking (the first alone, the others
    // with Control).
    void select(gui::Front &f, const std::vector<std::string> &ids) {
        std::vector<std::string> lines = f.items(kJobs);
        for (size_t i = 0; i < ids.size(); ++i) {
            int at = line_of(lines, ids[i]);
            ASSERT_GT(at, 0) << ids[i] << "\n" << joined(lines);
            ASSERT_TRUE(f.clickItem(kJobs, at, i ? "ctrl" : ""));
        }
        ASSERT_TRUE(f.waitIdle());
        std::string sel = f.ask(std::string("list ") + kJobs);
        sel = sel.substr(sel.find("selected"));
        ASSERT_EQ(std::count(sel.begin(), sel.end(), ' '), long(ids.size())) << sel;
    }
    // The PRI column of cvq's line of step `id`.
    std::string priority(const std::string &id) {
        std::istringstream in(pool::run(p, "cvq", {}).out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(id + " ", 0) == 0) {
                std::istringstream words(line);
                std::string w[6];
                for (std::string &x : w) words >> x;
                return w[5];
            }
        return "";
    }
    bool waitState(gui::Front &f, const std::string &id, const std::string &state) {
        return f.waitItems(kJobs, [&](const std::vector<std::string> &l) {
            int at = line_of(l, id);
            return at > 0 && state_of(l[size_t(at - 1)]) == state;
        });
    }

    gui::XServer x;
    pool::ThrowawayUser owner{"o"}, other{"t"};
    pool::RoadPool p;
    std::unique_ptr<gui::ArgvShims> shims;
};

TEST_F(JobActionsPool, TheOwnersEntriesActOnlyOnItsStepsAndTheAdministratorsOnAny) {
    // The other user's step runs; the owner's three wait behind it.
    const std::string theirs = submit(other, "theirs.cmd", 1);
    ASSERT_FALSE(theirs.empty());
    ASSERT_TRUE(cvqShows(theirs + ".0!R\n"));
    // (one step per job: a cancelled step leaves the queue with its job)
    std::vector<std::string> mine;
    for (const char *name : {"first.cmd", "second.cmd", "third.cmd"}) {
        mine.push_back(submit(owner, name, 1));
        ASSERT_FALSE(mine.back().empty());
        ASSERT_TRUE(cvqShows(mine.back() + ".0!I\n"));
    }
    const std::string a = mine[0] + ".0", b = mine[1] + ".0", c = mine[2] + ".0", t = theirs + ".0";

    auto f = front(owner.name);
    ASSERT_TRUE(f->waitIdle()) << f->output();
    ASSERT_TRUE(f->waitItems(kJobs, [](const std::vector<std::string> &l) { return l.size() == 4; }))
        << joined(f->items(kJobs)) << f->output();

    // Cancel of two own steps and the other user's: one cvcancel naming
    // the two, after 2539-052 and 2539-081 for the third.
    select(*f, {a, b, t});
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Cancel"));
    ASSERT_TRUE(f->waitText(kMessages, "2539-081")) << f->text(kMessages);
    const std::string m = f->text(kMessages);
    EXPECT_LT(m.find("2539-052"), m.find("2539-081")) << m;
    EXPECT_NE(m.find("You cannot access Job " + t + "."), std::string::npos) << m;
    ASSERT_TRUE(shims->waitCalls("cvcancel", 1)) << shims->dump();
    std::vector<gui::ShimCall> calls = shims->calls("cvcancel");
    ASSERT_EQ(calls.size(), 1u) << shims->dump();
    EXPECT_EQ(calls[0].argv, (Args{a, b}));
    EXPECT_EQ(calls[0].uid, owner.uid);
    ASSERT_TRUE(cvqShows(a + "!", false)) << f->text(kMessages) << pool::run(p, "cvq", {}).out;
    ASSERT_TRUE(cvqShows(b + "!", false));
    EXPECT_TRUE(cvqShows(t + "!R\n"));
    EXPECT_TRUE(f->waitItems(kJobs, [&](const std::vector<std::string> &l) {
        return l.size() == 2 && line_of(l, c) && line_of(l, t);
    })) << joined(f->items(kJobs));
    f->screenshot("cancelled-two-of-three");

    // Hold, then Release: H, then I at the refresh after each.
    select(*f, {c});
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Hold"));
    EXPECT_TRUE(waitState(*f, c, "H ")) << joined(f->items(kJobs));
    select(*f, {c});
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Release"));
    EXPECT_TRUE(waitState(*f, c, "I ")) << joined(f->items(kJobs));
    calls = shims->calls("cvhold");
    ASSERT_EQ(calls.size(), 2u) << shims->dump();
    EXPECT_EQ(calls[0].argv, (Args{c}));
    EXPECT_EQ(calls[1].argv, (Args{"-r", c}));

    // Priority: a signed value is relative, a plain one absolute.
    for (const std::string value : {"-3", "7"}) {
        select(*f, {c});
        ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Priority"));
        ASSERT_TRUE(f->waitShell("prompt_popup"));
        f->screenshot("priority-prompt-" + value);
        ASSERT_TRUE(f->answerPrompt(value));
    }
    ASSERT_TRUE(shims->waitCalls("cvprio", 2)) << shims->dump();
    calls = shims->calls("cvprio");
    EXPECT_EQ(calls[0].argv, (Args{"-3", c}));
    EXPECT_EQ(calls[1].argv, (Args{"-p", "7", c}));
    // The step's priority: 50 less 3, then 7.
    std::string pri;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((pri = priority(c)) != "7" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pri, "7");
    EXPECT_NE(f->text(kMessages).find("cvprio"), std::string::npos) << f->text(kMessages);

    // Modify > Class with shell text: one word, no shell.
    select(*f, {c});
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Modify"));
    ASSERT_TRUE(f->click("*job_status*Actions_Modify_Class"));
    ASSERT_TRUE(f->waitShell("prompt_popup"));
    ASSERT_TRUE(f->answerPrompt("a;touch F"));
    ASSERT_TRUE(shims->waitCalls("cvmodify", 1)) << shims->dump();
    EXPECT_EQ(shims->calls("cvmodify")[0].argv, (Args{"-C", "a;touch F", c}));
    ASSERT_TRUE(f->waitIdle());
    EXPECT_NE(access("F", F_OK), 0);
    EXPECT_NE(access((p.jobs + "/F").c_str(), F_OK), 0);

    // Details: the window holds cvq -l of the step.
    select(*f, {c});
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Details"));
    ASSERT_TRUE(f->waitShell("details"));
    EXPECT_TRUE(f->waitText("details:*text", "Job Step Id: " + c + "\n")) << f->text("details:*text");
    f->screenshot("details");
    ASSERT_TRUE(f->click("details:*Close"));
    bool asked = false;
    for (const gui::ShimCall &q : shims->calls("cvq")) asked = asked || q.argv == Args{"-l", c};
    EXPECT_TRUE(asked) << shims->dump();

    // Resource Use without a selection: cvq -w of all jobs.
    ASSERT_TRUE(f->pick("*job_status*menubar.Actions", "*job_status*Actions_Deselect_All"));
    ASSERT_TRUE(f->click("*job_status*menubar.Actions"));
    EXPECT_TRUE(f->widget("*job_status*Actions_ResUse").sensitive);
    ASSERT_TRUE(f->click("*job_status*Actions_ResUse"));
    ASSERT_TRUE(shims->waitCalls("cvq", 1));
    asked = false;
    for (const gui::ShimCall &q : shims->calls("cvq")) asked = asked || q.argv == Args{"-w"};
    EXPECT_TRUE(asked) << shims->dump();
    ASSERT_TRUE(f->waitShell("details"));
    ASSERT_TRUE(f->waitIdle());
    f->screenshot("resource-use");
    ASSERT_TRUE(f->click("details:*Close"));

    // The administrator cancels the other user's step, after the question.
    f.reset();
    shims->clear();
    auto admin = front("", true);
    ASSERT_TRUE(admin->waitIdle()) << admin->output();
    ASSERT_TRUE(
        admin->waitItems(kJobs, [&](const std::vector<std::string> &l) { return line_of(l, t) > 0; }));
    select(*admin, {t});
    ASSERT_TRUE(admin->pick("*job_status*menubar.Actions", "*job_status*Actions_Cancel"));
    ASSERT_TRUE(admin->waitShell("verify_popup"));
    EXPECT_NE(admin->mappedShell("verify_popup").find("|title=Cancel Job|"), std::string::npos)
        << admin->mappedShell("verify_popup");
    admin->screenshot("cancel-question");
    ASSERT_TRUE(admin->waitIdle());
    EXPECT_EQ(shims->calls().size(), 0u) << shims->dump();
    ASSERT_TRUE(admin->click("verify_popup:*OK"));
    ASSERT_TRUE(shims->waitCalls("cvcancel", 1));
    EXPECT_EQ(shims->calls("cvcancel")[0].argv, (Args{t}));
    EXPECT_TRUE(cvqShows(t + "!", false));
    EXPECT_EQ(admin->text(kMessages).find("2539-08"), std::string::npos) << admin->text(kMessages);
}

// The administrator's entries of the Jobs window under BACKFILL, every
// command program real behind its shim: System Hold and Release seen in
// the ST column, favouring a job and a user, the queue priority, the
// wall clock extension, preventing and allowing preemption, a suspend
// through Preempt and its resume seen in the ST column, and the extended
// and status views of the chosen step.
class JobAdminPool : public ::testing::Test {
  protected:
    gui::XServer x;
    pool::ThrowawayUser owner{"v"};
    pool::RoadPool p;
};

TEST_F(JobAdminPool, TheAdministratorsEntriesReachTheDaemons) {
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    if (!owner.why.empty()) GTEST_SKIP() << owner.why;
    std::string why = p.start(owner, "MAX_STARTERS = 1\nSCHEDULER_TYPE = BACKFILL\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    auto submit = [&](const char *name) {
        return p.submitAs(owner, p.jobFile(owner, name,
                                           "# @ executable = /bin/sleep\n# @ arguments = 600\n"
                                           "# @ wall_clock_limit = 1:00:00\n# @ queue\n"));
    };
    auto cvq_shows = [&](const std::string &what) {
        pool::CommandResult r;
        if (p.waitCvq(what, 60000, &r)) return true;
        ADD_FAILURE() << "cvq never showed " << what << ":\n" << r.out << r.err;
        return false;
    };
    const std::string running = submit("run.cmd");
    ASSERT_FALSE(running.empty());
    ASSERT_TRUE(cvq_shows(running + ".0!R\n"));
    const std::string idle = submit("idle.cmd");
    ASSERT_FALSE(idle.empty());
    ASSERT_TRUE(cvq_shows(idle + ".0!I\n"));
    const std::string r = running + ".0", i = idle + ".0";

    gui::ArgvShims shims({"cvhold", "cvfavorjob", "cvfavoruser", "cvmodify", "cvpreempt", "cvq"});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    gui::Front f(x, p.dir + "/corv.conf", {"-xrm", "*prompt: False", "-xrm", "*multiClickTime: 1"}, "xcorv",
                 {"PATH=" + shims.path()});
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.waitItems(kJobs, [](const std::vector<std::string> &l) { return l.size() == 2; }))
        << joined(f.items(kJobs)) << f.output();
    auto select = [&](const std::string &id) {
        int at = line_of(f.items(kJobs), id);
        ASSERT_GT(at, 0) << id << "\n" << joined(f.items(kJobs));
        ASSERT_TRUE(f.clickItem(kJobs, at));
        ASSERT_TRUE(f.waitIdle());
    };
    auto admin = [&](const std::string &entry) {
        return f.pick("*job_status*menubar.Admin", "*job_status*Admin_" + entry);
    };
    // Until the line of `id` shows `st`, refreshing the Jobs window now
    // and then (the entries refresh once, a second after the command).
    auto state = [&](const std::string &id, const std::string &st) {
        auto shows = [&](const std::vector<std::string> &l) {
            int at = line_of(l, id);
            return at > 0 && state_of(l[size_t(at - 1)]) == st;
        };
        for (int attempt = 0; attempt < 30; ++attempt) {
            if (f.waitItems(kJobs, shows, 2000)) return true;
            if (!f.pick("*job_status*menubar.Refresh", "*job_status*Refresh_Jobs")) return false;
        }
        return false;
    };
    auto last_call = [&](const std::string &program, size_t n) {
        EXPECT_TRUE(shims.waitCalls(program, int(n))) << shims.dump();
        std::vector<gui::ShimCall> calls = shims.calls(program);
        return calls.size() >= n ? calls[n - 1].argv : Args{};
    };

    // System Hold, then Release from the same menu: S, then I again. In
    // between (the held step cannot take the freed starter) Preempt >
    // Suspend of the running step and Resume Preempted Job: E, then R.
    struct Step {
        std::string id;
        const char *entry, *item;  // item: of the entry's cascade, or null
        const char *program;
        size_t call;  // the program's how-manieth call
        Args words;
        const char *state;
    } const steps[] = {
        {i, "Set_SysHold", nullptr, "cvhold", 1, {"-s", i}, "S "},
        {r, "Preempt", "Suspend", "cvpreempt", 1, {"-m", "su", r}, "E "},
        {r, "Unpreempt", nullptr, "cvpreempt", 2, {"-r", r}, "R "},
        {i, "Release", nullptr, "cvhold", 2, {"-r", i}, "I "},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.entry);
        select(st.id);
        ASSERT_TRUE(admin(st.entry));
        if (st.item) {
            ASSERT_TRUE(f.click(std::string("*job_status*Admin_") + st.entry + "_" + st.item));
        }
        EXPECT_EQ(last_call(st.program, st.call), st.words);
        EXPECT_TRUE(state(st.id, st.state)) << joined(f.items(kJobs)) << f.text(kMessages);
        f.screenshot(std::string("after-") + st.entry);
    }

    // Favour the job, then take it back; favour the user.
    select(i);
    ASSERT_TRUE(admin("Favor_Job"));
    EXPECT_EQ(last_call("cvfavorjob", 1), (Args{"-q", i}));
    EXPECT_TRUE(f.waitText(kMessages, "Favoring jobs:\n")) << f.text(kMessages);
    EXPECT_TRUE(f.waitText(kMessages, "   Job " + i + "\n")) << f.text(kMessages);
    select(i);
    ASSERT_TRUE(admin("End_Favor_Job"));
    EXPECT_EQ(last_call("cvfavorjob", 2), (Args{"-q", "-u", i}));
    EXPECT_TRUE(f.waitText(kMessages, "Removing favor from jobs:\n")) << f.text(kMessages);
    ASSERT_TRUE(admin("Favor_User"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt(owner.name));
    EXPECT_EQ(last_call("cvfavoruser", 1), (Args{"-q", owner.name}));
    EXPECT_TRUE(f.waitText(kMessages, "Favoring users: " + owner.name + "\n")) << f.text(kMessages);

    // The queue priority of the idle step and the running step's wall
    // clock limit.
    select(i);
    ASSERT_TRUE(admin("ModifyQSysprio"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt("5"));
    EXPECT_EQ(last_call("cvmodify", 1), (Args{"-s", "5", i}));
    select(r);
    ASSERT_TRUE(admin("ExtendWall"));
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    ASSERT_TRUE(f.answerPrompt("+30"));
    EXPECT_EQ(last_call("cvmodify", 2), (Args{"-W", "+30", r}));

    // Prevent and allow the preemption of the running step.
    select(r);
    ASSERT_TRUE(admin("NoPreempt"));
    EXPECT_EQ(last_call("cvmodify", 3), (Args{"-p", "nopreempt", r}));
    select(r);
    ASSERT_TRUE(admin("AllowPreempt"));
    EXPECT_EQ(last_call("cvmodify", 4), (Args{"-p", "preempt", r}));

    // The extended status, extended details and status report of the
    // idle step, each in the details window.
    struct View {
        const char *entry;
        Args words;
        std::string shows;
    } const views[] = {
        {"ExStatus", {"-x", i}, i},
        {"ExDetails", {"-x", "-l", i}, "Job Step Id: " + i + "\n"},
        {"Status", {"-s", i}, i},
    };
    for (const View &v : views) {
        SCOPED_TRACE(v.entry);
        shims.clear();
        select(i);
        ASSERT_TRUE(f.pick("*job_status*menubar.Actions", std::string("*job_status*Actions_") + v.entry));
        ASSERT_TRUE(f.waitShell("details"));
        EXPECT_TRUE(f.waitText("details:*text", v.shows)) << f.text("details:*text");
        EXPECT_EQ(last_call("cvq", 1), v.words);
        ASSERT_TRUE(f.click("details:*Close"));
        ASSERT_TRUE(f.waitIdle());
    }
    EXPECT_EQ(f.text(kMessages).find("2539-0"), std::string::npos) << f.text(kMessages);
}

// Bind offers the reservations that are neither cancelled nor complete;
// the chosen one is bound, a typed id that is not offered refused.
class BindPool : public pool::ReservationCommandPool {
  protected:
    BindPool() : ReservationCommandPool("b") {}
    gui::XServer x;
};

TEST_F(BindPool, TheChosenReservationIsBoundAndAnUnlistedOneRefused) {
    if (!x.why.empty()) GTEST_SKIP() << x.why;
    const std::string kept = made_id(mkres(30, 30, {"-n", "1"}));
    const std::string removed = made_id(mkres(90, 30, {"-n", "1"}));
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(removed.empty());
    pool::CommandResult r = as_user("cvrmres", {"-R", removed});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // (longer than the time before the reservation: the step waits, and a
    // waiting step may be bound)
    const std::string job =
        pool.submitAs(user, pool.jobFile(user, "bind.cmd",
                                         "# @ executable = /bin/sleep\n# @ arguments = 600\n"
                                         "# @ wall_clock_limit = 02:00:00\n# @ queue\n"));
    ASSERT_FALSE(job.empty());
    std::string listed;
    for (int i = 0; i < 240 && listed.find(job + ".0!") == std::string::npos; ++i) {
        listed = as_user("cvq", {"-r", "%id", "%st"}).out;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_NE(listed.find(job + ".0!"), std::string::npos) << listed;
    chmod(pool.dir.c_str(), 0755);
    gui::ArgvShims shims({"cvbind"}, {{user.uid, user.gid}});
    ASSERT_TRUE(shims.why.empty()) << shims.why;
    gui::Front f(x, pool.dir + "/corv.conf", {"-xrm", "*multiClickTime: 1"}, "xcorv",
                 {"PATH=" + shims.path(), "CV_MUNGE_SOCKET=" + std::string(pool.munge.socketPath().chars())},
                 user.name);
    ASSERT_TRUE(f.why.empty()) << f.why;
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(
        f.waitItems(kJobs, [&](const std::vector<std::string> &l) { return line_of(l, job + ".0") > 0; }))
        << job << "\n"
        << joined(f.items(kJobs)) << f.text(kMessages);

    const std::string box = "Res_ID_selection_popup:*ItemsList";
    ASSERT_TRUE(f.clickItem(kJobs, line_of(f.items(kJobs), job + ".0")));
    ASSERT_TRUE(f.pick("*job_status*menubar.Actions", "*job_status*Actions_Bind"));
    ASSERT_TRUE(f.waitShell("Res_ID_selection_popup")) << f.text(kMessages);
    EXPECT_EQ(f.items(box), (Args{kept.substr(0, 24)})) << removed;
    f.screenshot("reservation-choice");
    ASSERT_TRUE(f.clickItem(box, 1));
    ASSERT_TRUE(f.click("Res_ID_selection_popup:*OK"));
    ASSERT_TRUE(shims.waitCalls("cvbind", 1));
    EXPECT_EQ(shims.calls("cvbind")[0].argv, (Args{"-R", kept.substr(0, 24), job + ".0"}));
    std::string shown;
    for (int i = 0; i < 80 && shown.find(kept) == std::string::npos; ++i) {
        shown = as_user("cvq", {"-f", "%id", "%R"}).out;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(shown.find(job + ".0"), std::string::npos) << shown;
    EXPECT_NE(shown.find(kept), std::string::npos) << shown;

    // A typed id that is not offered.
    ASSERT_TRUE(f.waitIdle());
    ASSERT_TRUE(f.clickItem(kJobs, line_of(f.items(kJobs), job + ".0")));
    ASSERT_TRUE(f.pick("*job_status*menubar.Actions", "*job_status*Actions_Bind"));
    ASSERT_TRUE(f.waitShell("Res_ID_selection_popup"));
    const std::string field = "Res_ID_selection_popup:*Text";
    for (int attempt = 0; attempt < 5 && f.text(field) != "nosuch.1.r"; ++attempt) {
        ASSERT_TRUE(f.click(field));
        f.key("End");
        f.key("--repeat 40 BackSpace");
        f.type("nosuch.1.r");
        ASSERT_TRUE(f.waitIdle());
    }
    ASSERT_TRUE(f.click("Res_ID_selection_popup:*OK"));
    EXPECT_TRUE(
        f.waitText(kMessages, "2539-122 The value entered does not match an existing reservation ID.\n"))
        << f.text(kMessages);
    f.screenshot("reservation-refused");
    EXPECT_EQ(shims.calls("cvbind").size(), 1u) << shims.dump();
}

}  // namespace
