// The front end's test probe while other clients' windows come and go: a
// window listed by the probe and destroyed before it asks about it is
// passed over, and the front end lives on.
#include "GuiHarness.h"  // before the X headers and their macros

#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class Probe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!x.why.empty()) GTEST_SKIP() << x.why;
    }
    gui::XServer x;
};

// The probe lists the top-level windows, then asks about each one's
// children (the window manager's frame holds the shell's window). Another
// client keeps making a hundred frames with a window inside and
// destroying them, so some are gone between the two questions.
TEST_F(Probe, WindowsDestroyedWhileTheShellsAreListedArePassedOver) {
    gui::Front f(x, gui::write_config(x.dir, "CORV_ADMIN = root\n"));
    ASSERT_TRUE(f.waitIdle()) << f.output();
    ASSERT_TRUE(f.waitShell("xcorv")) << f.output();
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr) << x.display;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        ::Window frames[100];
        while (!stop) {
            for (::Window &frame : frames) {
                frame = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
                XCreateSimpleWindow(d, frame, 0, 0, 5, 5, 0, 0, 0);
            }
            XSync(d, False);
            for (::Window frame : frames) XDestroyWindow(d, frame);
            XSync(d, False);
        }
    });
    int answered = 0, asked = 0;
    for (; asked < 400 && !f.child.exited(); ++asked) {
        answered += f.ask("shells").find("shell xcorv|") != std::string::npos;
        answered += f.widget("*toppane.job_status").found;
    }
    stop = true;
    churn.join();
    XCloseDisplay(d);
    EXPECT_EQ(answered, 2 * 400) << f.output();
    EXPECT_FALSE(f.child.exited()) << f.output();
}

}  // namespace
