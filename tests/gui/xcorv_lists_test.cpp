// The toolkit layer's lists and texts on real Motif widgets: a refresh that
// keeps the selection by the lines' first word and the scroll position,
// the mapping of selected lines back to the caller's lines, the Messages
// window's size limit, the shared details window, and messages longer than
// the print buffer.
#include "InProcess.h"

#include <Xm/List.h>

#include "corv_monitor/lists.h"
#include "cvapi/base/dprintf.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class Lists : public gui::InProcess {
  protected:
    void SetUp() override {
        gui::InProcess::SetUp();
        if (IsSkipped()) return;
        if (!shell) {
            shell = XtVaAppCreateShell("lists", "Xcorv", applicationShellWidgetClass, XtDisplay(toplevel),
                                       nullptr);
            Arg a[2];
            XtSetArg(a[0], XmNselectionPolicy, XmEXTENDED_SELECT);
            XtSetArg(a[1], XmNvisibleItemCount, 10);
            list = XmCreateScrolledList(shell, const_cast<char *>("list"), a, 2);
            XtManageChild(list);
            XtRealizeWidget(shell);
        }
        XmListDeleteAllItems(list);
    }
    static std::vector<char *> lines(const std::vector<std::string> &texts) {
        static std::vector<std::string> keep;
        keep = texts;
        std::vector<char *> l;
        for (std::string &s : keep) l.push_back(const_cast<char *>(s.c_str()));
        l.push_back(nullptr);
        return l;
    }
    static std::vector<int> selected() {
        int *pos = nullptr, n = 0;
        std::vector<int> r;
        if (XmListGetSelectedPos(list, &pos, &n)) {
            r.assign(pos, pos + n);
            XtFree(reinterpret_cast<char *>(pos));
        }
        return r;
    }
    static Widget shell, list;
};
Widget Lists::shell = nullptr;
Widget Lists::list = nullptr;

TEST_F(Lists, RefreshKeepsTheSelectionByTheFirstWordAndTheTopLine) {
    std::vector<std::string> v;
    for (int i = 1; i <= 120; ++i) v.push_back(" host." + std::to_string(i) + ".0   alice   R");
    std::vector<char *> l = lines(v);
    tkListRefresh(list, l.data(), 120);
    XmListSelectPos(list, 3, False);
    XmListSelectPos(list, 7, False);
    XmListSetPos(list, 100);
    // New columns for the same jobs; job 3 has gone.
    std::vector<std::string> w;
    for (int i = 1; i <= 120; ++i)
        if (i != 3) w.push_back(" host." + std::to_string(i) + ".0   alice   I");
    l = lines(w);
    tkListRefresh(list, l.data(), int(w.size()));
    EXPECT_EQ(selected(), std::vector<int>{6});  // job 7, one line up now
    int top = 0;
    XtVaGetValues(list, XmNtopItemPosition, &top, nullptr);
    EXPECT_EQ(top, 100);
    // A list shorter than the old top: its last page.
    l = lines(std::vector<std::string>(w.begin(), w.begin() + 40));
    tkListRefresh(list, l.data(), 40);
    XtVaGetValues(list, XmNtopItemPosition, &top, nullptr);
    EXPECT_EQ(top, 31);

    // The selected lines map back to the caller's lines.
    tkListSelectAll(list);
    tkGetSelectedItems(list, l.data());
    ASSERT_EQ(cmd_N_SelectedItems, 40);
    EXPECT_EQ(cmd_SelectedItems[0], 0);
    EXPECT_EQ(cmd_SelectedItems[39], 39);
    // A selected line the caller no longer has stops the mapping there.
    std::vector<std::string> fewer(w.begin(), w.begin() + 40);
    fewer[5] = " something else";
    std::vector<char *> f = lines(fewer);
    tkGetSelectedItems(list, f.data());
    EXPECT_EQ(cmd_N_SelectedItems, 5);
    EXPECT_NE(messages().find("2539-001 Cannot not find the selected items\n"), std::string::npos)
        << messages();
    tkListDeselectAll(list);
    EXPECT_TRUE(selected().empty());
}

TEST_F(Lists, MessagesWindowDropsItsOldestLinesAtItsMaximum) {
    message_area.maximum = 16384;
    std::string first = std::string(9, 'a') + "\n", second = std::string(30, 'b') + "\n";
    std::string rest(16380 - first.size() - second.size() - 1, 'c');
    rest += "\n";
    tkAddText(&message_area, first.c_str(), -1);
    tkAddText(&message_area, second.c_str(), -1);
    tkAddText(&message_area, rest.c_str(), -1);
    ASSERT_EQ(message_area.length, 16380);
    // 10 more characters: everything up to the first newline at or after
    // character 10 goes (the first line and the second).
    tkAddText(&message_area, "new line!\n", -1);
    std::string now = messages();
    EXPECT_EQ(now, rest + "new line!\n");
    EXPECT_EQ(message_area.length, int(now.size()));
    // No maximum: nothing is ever dropped.
    message_area.maximum = 0;
    tkAddText(&message_area, std::string(20000, 'd').c_str(), -1);
    EXPECT_EQ(messages().size(), now.size() + 20000);
    tkClearText(nullptr, &message_area, nullptr);
    EXPECT_EQ(messages(), "");
    EXPECT_EQ(message_area.length, 0);
}

TEST_F(Lists, LongMessagesAreCutAtThePrintBufferAndPercentSignsStay) {
    std::string big(30000, 'x');
    xcorv_dprintf(D_ALWAYS | D_NOHEADER, "%s|%s\n", big.c_str(), "tail");
    std::string m = messages();
    EXPECT_EQ(m.size(), size_t(DPRINTF_BUFFER_SIZE - 1));
    EXPECT_EQ(m.find("tail"), std::string::npos);
    // The categories filter; a message's own text keeps its per-cent signs.
    tkClearText(nullptr, &message_area, nullptr);
    xcorv_dprintf(D_FULLDEBUG, "not shown\n");
    xcorv_dprintf(D_ALWAYS | D_NOHEADER, "%s\n", "100% of %s");
    EXPECT_EQ(messages(), "100% of %s\n");
    DebugFlags |= D_FULLDEBUG;
    xcorv_dprintf(D_FULLDEBUG | D_NOHEADER, "shown now\n");
    DebugFlags &= ~D_FULLDEBUG;
    EXPECT_EQ(messages(), "100% of %s\nshown now\n");
    // With a time stamp: "mm/dd hh:mm:ss " first.
    tkClearText(nullptr, &message_area, nullptr);
    xcorv_dprintf(D_ALWAYS, "stamped\n");
    std::string s = messages();
    ASSERT_EQ(s.size(), strlen("12/28 11:04:24 stamped\n")) << s;
    EXPECT_EQ(s[2], '/');
    EXPECT_EQ(s[14], ' ');
}

TEST_F(Lists, DetailsWindowIsOneWindowThatEachCallRefills) {
    char a[] = "first text\n", b[] = "second text\n";
    char *one[] = {a, nullptr};
    char *two[] = {b, b, nullptr};
    tkStringsPopup(one, "ignored", 5);
    Widget first = details_window;
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(pump([] {
        XWindowAttributes at;
        return XGetWindowAttributes(XtDisplay(details_window), XtWindow(details_window), &at) &&
               at.map_state == IsViewable;
    }));
    tkStringsPopup(two, "ignored", 5);
    EXPECT_EQ(details_window, first);
    Widget text = XtNameToWidget(details_window, "*text");
    ASSERT_NE(text, nullptr);
    char *t = XmTextGetString(text);
    EXPECT_STREQ(t, "second text\nsecond text\n");
    XtFree(t);
    // Close pops it down; it comes back with the next call.
    Widget close = XtNameToWidget(details_window, "*action_area.Close");
    ASSERT_NE(close, nullptr);
    XtCallCallbacks(close, XmNactivateCallback, nullptr);
    ASSERT_TRUE(pump([] {
        XWindowAttributes at;
        return XGetWindowAttributes(XtDisplay(details_window), XtWindow(details_window), &at) &&
               at.map_state != IsViewable;
    }));
}

// The machine query that cannot even be made: the first failure
// reconfigures and tries once more after five seconds, the next says it
// tries later; every configured machine is listed as Down meanwhile.
TEST_F(Lists, MachineQueryCreationFailsThenOneRetryThenRetryLater) {
    std::string cfg = gui::write_config(server()->dir, "CORV_ADMIN = root\n", "quiet1: type = machine\n");
    setenv("CORV_CONFIG", cfg.c_str(), 1);
    cmd_init(app_data);
    static int made = 0;
    made = 0;
    cmd_machine_query_create = [](int) -> void * {
        ++made;
        return nullptr;
    };
    HostRefresh(nullptr, nullptr, nullptr);
    std::string m = messages();
    EXPECT_NE(m.find("2539-058 Error receiving machine data.\n"), std::string::npos) << m;
    EXPECT_NE(
        m.find(
            "2539-049 Could not connect to Corv_negotiator on localhost. Will reconfig xcorv and retry.\n"),
        std::string::npos)
        << m;
    EXPECT_EQ(m.find("2539-050"), std::string::npos) << m;
    ASSERT_EQ(cmd_NallMachines, 2);
    for (int i = 0; i < cmd_NallMachines; ++i)
        EXPECT_STREQ(cmd_WholeStatusList[i]->startd_state, "Down") << cmd_WholeStatusList[i]->name;
    EXPECT_STREQ(cmd_WholeStatusList[0]->name, "localhost");
    EXPECT_STREQ(cmd_WholeStatusList[1]->name, "quiet1");
    // The retry comes by itself, once.
    EXPECT_TRUE(pump([] { return messages().find("2539-050") != std::string::npos; }, 20000)) << messages();
    m = messages();
    EXPECT_NE(m.find("2539-050 Could not connect to Corv_negotiator on localhost. Will retry later.\n"),
              std::string::npos)
        << m;
    EXPECT_EQ(made, 2);
    pump([] { return false; }, 6000);
    EXPECT_EQ(made, 2);  // no further retry was scheduled
    cmd_machine_query_create = nullptr;
    machine_query_first_failure = 1;
    unsetenv("CORV_CONFIG");
}

// A job or machine query that fails with DCE on says first how long the
// user's credentials still hold (here: expired, the library's answer
// without DCE on this machine); without DCE it says nothing of them.
TEST_F(Lists, FailedQueriesUnderDceSayTheCredentialsExpired) {
    std::string cfg = gui::write_config(server()->dir, "CORV_ADMIN = root\n");
    setenv("CORV_CONFIG", cfg.c_str(), 1);
    cmd_init(app_data);
    const char *expired = "Your DCE credentials have expired.\n";
    for (int dce : {0, 1}) {
        config_info.dce_enabled = dce;
        XmTextSetString(message_area.text, const_cast<char *>(""));
        cmdJobList();
        std::string m = messages();
        EXPECT_NE(m.find("Error receiving job data.\n"), std::string::npos) << m;
        EXPECT_EQ(m.find(expired) != std::string::npos, dce == 1) << m;
        XmTextSetString(message_area.text, const_cast<char *>(""));
        cmdStatusList();
        m = messages();
        EXPECT_NE(m.find("2539-058 Error receiving machine data.\n"), std::string::npos) << m;
        EXPECT_EQ(m.find(expired) != std::string::npos, dce == 1) << m;
        if (dce) {
            EXPECT_LT(m.find(expired), m.find("2539-058")) << m;
        }
    }
    config_info.dce_enabled = 0;
    unsetenv("CORV_CONFIG");
}

}  // namespace
