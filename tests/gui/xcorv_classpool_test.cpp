// The class selection of Drain and Resume Startd By Class, in the front
// end's library inside the test, against a real negotiator: the machines
// selected in the Machines list are asked one by one for the classes they
// offer; Drain collects the classes still open, Resume the drained and
// draining ones (a class drained through the real cvctl and Corv_master);
// a configured machine that never reported is named and fails the call,
// and the other machines' classes are still collected.
#include "GuiHarness.h"  // before the pool's headers
#include "../pool/RoadPool.h"
#include "InProcess.h"  // the X headers after the pool's

#include <Xm/List.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "corv_monitor/lists.h"
#include "cvapi/process/CvAuth.h"

namespace {

class ClassSelectionPool : public gui::InProcess {
  protected:
    void SetUp() override {
        gui::InProcess::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) GTEST_SKIP() << "Corv_master runs only as root";
        if (!user.why.empty()) GTEST_SKIP() << user.why;
    }
    void TearDown() override {
        machine_status = nullptr;
        unsetenv("CORV_CONFIG");
    }

    // The classes cmdClassSelection collects for `mode` over the selected
    // lines, sorted, and its result.
    static std::pair<int, std::vector<std::string>> classes(int mode) {
        int count = 0;
        char **list = nullptr;
        int rc = cmdClassSelection(mode, &count, &list);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            got.push_back(list[i]);
            free(list[i]);
        }
        free(list);
        std::sort(got.begin(), got.end());
        return {rc, got};
    }

    // Selects the Machines list's lines of these machines (all others off).
    static void select(const std::vector<std::string> &names) {
        XmListDeselectAllItems(machine_status);
        for (int i = 0; i < cmd_Nmachines; ++i)
            for (const std::string &n : names)
                if (cmd_StatusList[i] && n == cmd_StatusList[i]->name)
                    XmListSelectPos(machine_status, i + 1, False);
    }

    pool::ThrowawayUser user;
    pool::RoadPool p;
};

TEST_F(ClassSelectionPool, SelectedMachinesGiveTheirOpenOrDrainedClassesAndASilentOneIsNamed) {
    std::string why =
        p.start(user, "", true, "batch: type = class\nsmall: type = class\nquiet1: type = machine\n");
    if (why.rfind("munged is not available", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    cv_munge_set_socket(p.munge.socketPath().chars());
    setenv("CORV_CONFIG", (p.dir + "/corv.conf").c_str(), 1);
    cmd_init(app_data);
    Widget shell =
        XtVaAppCreateShell("machines", "Xcorv", applicationShellWidgetClass, XtDisplay(toplevel), nullptr);
    Arg a[1];
    XtSetArg(a[0], XmNselectionPolicy, XmMULTIPLE_SELECT);
    machine_status = XmCreateScrolledList(shell, const_cast<char *>("list"), a, 1);
    XtManageChild(machine_status);
    XtRealizeWidget(shell);
    HostRefresh(nullptr, nullptr, nullptr);
    ASSERT_GE(cmd_Nmachines, 2) << messages();

    const std::vector<std::string> open = {"No_Class", "batch", "small"};
    select({"localhost"});
    EXPECT_EQ(classes(115), std::make_pair(0, open)) << messages();
    EXPECT_EQ(classes(116), std::make_pair(0, std::vector<std::string>{}));

    // The silent machine is named; the answering one's classes still come.
    select({"localhost", "quiet1"});
    std::pair<int, std::vector<std::string>> both = classes(115);
    EXPECT_NE(both.first, 0);
    EXPECT_EQ(both.second, open);
    EXPECT_NE(messages().find("2539-063 Could not get class information for quiet1.\n"), std::string::npos)
        << messages();
    EXPECT_EQ(messages().find("for localhost"), std::string::npos) << messages();

    // A class drained by the administrator is offered for Resume only.
    pool::CommandResult r = pool::run(p, "cvctl", {"drain", "startd", "small"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    select({"localhost"});
    std::pair<int, std::vector<std::string>> resume;
    for (int i = 0; i < 300; ++i) {
        resume = classes(116);
        if (!resume.second.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(resume, std::make_pair(0, std::vector<std::string>{"small"}))
        << pool::run(p, "cvstatus", {"-l", "localhost"}).out << r.out;
    EXPECT_EQ(classes(115), std::make_pair(0, std::vector<std::string>{"No_Class", "batch"}));
    cv_munge_set_socket(nullptr);
    XtDestroyWidget(shell);
}

}  // namespace
