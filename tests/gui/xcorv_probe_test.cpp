// The front end's test probe while other clients' windows come and go: a
// window listed by the probe and destroyed before it asks about it is
// passed over, and the front end lives on. The harness's typing into a
// dialog whose window the keyboard focus never reached.
#include "GuiHarness.h"  // before the X headers and their macros

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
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

// A menu puts the keyboard focus back on the window it was posted from; the
// window manager moves it to the dialog the menu opened only when it sees
// the pointer enter the dialog's frame, which a pointer resting where the
// dialog mapped never does. The focus is left so here, on the main window
// behind the snapshot prompt with the pointer over the prompt's field: the
// text typed still reaches the field.
TEST_F(Probe, TextTypedIntoADialogLeftWithoutTheFocusReachesItsField) {
    gui::Front f(x, gui::write_config(x.dir, "CORV_ADMIN = root\n"));
    ASSERT_TRUE(f.pick("*message_area*menubar.Actions", "*message_area*Actions_Snapshot")) << f.output();
    ASSERT_TRUE(f.waitShell("prompt_popup"));
    const std::string field = "prompt_popup:*Text";
    ASSERT_TRUE(f.overWidget(field, ""));
    ASSERT_TRUE(f.waitFocus(field));
    const std::string main = f.widget("*job_status*menubar.File").window;
    ASSERT_FALSE(main.empty());
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr) << x.display;
    XSetInputFocus(d, ::Window(strtoul(main.c_str(), nullptr, 16)), RevertToParent, CurrentTime);
    XCloseDisplay(d);
    ASSERT_TRUE(gui::Front::waitUntil([&] { return !f.widget(field).focus; }, 30000));
    EXPECT_TRUE(f.retype(field, x.dir + "/snap.txt")) << f.text(field);
    EXPECT_TRUE(f.widget(field).focus);
}

}  // namespace
