// The front end's library inside the test program, on a private X server:
// an application shell with a Messages text, the print routine of the
// front end, the child handler, and a loop that runs the toolkit until a
// condition holds.
#ifndef TESTS_GUI_INPROCESS_H
#define TESTS_GUI_INPROCESS_H

#include "GuiHarness.h"  // before the X headers and their macros

#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ArgvShims.h"
#include "corv_monitor/xcorv.h"

namespace gui {

class InProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server() = new XServer(false);
        if (!server()->why.empty()) return;
        setenv("DISPLAY", server()->display.c_str(), 1);
        static int argc = 1;
        static char name[] = "xcorv";
        static char *argv[] = {name, nullptr};
        toplevel = XtAppInitialize(&AppContext, "Xcorv", nullptr, 0, &argc, argv, nullptr, nullptr, 0);
        Widget text = XmCreateScrolledText(toplevel, const_cast<char *>("text"), nullptr, 0);
        XtVaSetValues(text, XmNeditMode, XmMULTI_LINE_EDIT, XmNrows, 10, XmNcolumns, 40, nullptr);
        XtManageChild(text);
        XtRealizeWidget(toplevel);
        message_area.text = text;
        message_area.maximum = 0;
        ExternDprintfBuffer = DprintfBuffer;
        ExternDprintfRoutine = xravlin_dprintf;
        struct sigaction sa = {};
        sa.sa_handler = sigChldHandler;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, nullptr);
        xcorv_install_sigchld(AppContext);
    }
    static void TearDownTestSuite() {
        signal(SIGCHLD, SIG_DFL);
        delete server();
        server() = nullptr;
    }
    void SetUp() override {
        if (!server()->why.empty()) GTEST_SKIP() << server()->why;
        XmTextSetString(message_area.text, const_cast<char *>(""));
        message_area.length = 0;
        message_area.maximum = 0;
    }
    static XServer *&server() {
        static XServer *s = nullptr;
        return s;
    }

    // Runs the main loop until `done` holds: true within ms.
    static bool pump(const std::function<bool()> &done, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            XFlush(XtDisplay(toplevel));
            if (XtAppPending(AppContext))
                XtAppProcessEvent(AppContext, XtIMAll);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    static std::string messages() {
        char *t = XmTextGetString(message_area.text);
        std::string s = t ? t : "";
        XtFree(t);
        return s;
    }
};

// An in-process suite whose command programs are argument-recording shims
// first on PATH: made once for the suite (the programs in `real` run for
// real behind their shim), their log cleared before each test.
class InProcessShims : public InProcess {
  protected:
    static void SetUpShims(const std::vector<std::string> &real) {
        InProcess::SetUpTestSuite();
        if (!server()->why.empty()) return;
        shims() = new ArgvShims(real);
    }
    static void TearDownTestSuite() {
        delete shims();
        shims() = nullptr;
        InProcess::TearDownTestSuite();
    }
    void SetUp() override {
        InProcess::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(shims()->why.empty()) << shims()->why;
        shims()->clear();
    }
    static ArgvShims *&shims() {
        static ArgvShims *s = nullptr;
        return s;
    }
};

}  // namespace gui

#endif
