// The command runner of the front end's library on a private X server:
// a submission's error chunks in Messages and in the submit error window,
// captured commands running at once with a window each, texts shown
// literally, quoted words, plain lines without a shell, detached lines, and
// the descriptors a child gets.
#include "InProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string bin;  // the fake commands

// A fake cvsubmit: writes `n` chunks to its standard error, each only when
// the reader has taken the one before (the pipe is empty), so that each is
// read as a chunk of its own; then one line to its standard output.
const char *kFakeSubmit = R"(#!/usr/bin/env python3
import fcntl, os, struct, sys, termios, time
n = int(sys.argv[1])
for i in range(1, n + 1):
    os.write(2, ("chunk %d of %%s\n" % i).encode())
    while True:
        left = struct.unpack("i", fcntl.ioctl(2, termios.FIONREAD, b"\0\0\0\0"))[0]
        if left == 0:
            break
        time.sleep(0.005)
os.write(1, b"submitted\n")
)";

class Runner : public gui::InProcess {
  protected:
    static void SetUpTestSuite() {
        gui::InProcess::SetUpTestSuite();
        if (!server()->why.empty()) return;
        bin = server()->dir + "/bin";
        mkdir(bin.c_str(), 0755);
        gui::spit(bin + "/cvsubmit", kFakeSubmit);
        chmod((bin + "/cvsubmit").c_str(), 0755);
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    }
    // The viewable application shells named `name`, with their text.
    static std::vector<std::string> shell_texts(const char *name) {
        std::vector<std::string> texts;
        Display *d = XtDisplay(toplevel);
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        XSync(d, False);
        if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return texts;
        for (unsigned i = 0; i < n; ++i) {
            Widget w = XtWindowToWidget(d, kids[i]);
            if (!w || !XtIsShell(w) || strcmp(XtName(w), name) != 0) continue;
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
            Widget text = XtNameToWidget(w, "*text");
            char *t = text ? XmTextGetString(text) : nullptr;
            texts.push_back(t ? t : "");
            XtFree(t);
        }
        if (kids) XFree(kids);
        return texts;
    }
};

struct Done {
    static int calls;
    static void callback(CompletionRecord *r) {
        ++calls;
        free(r);
    }
};
int Done::calls = 0;

TEST_F(Runner, SubmissionErrorChunksAllInMessagesAndTenInTheErrorWindow) {
    Done::calls = 0;
    CompletionRecord *r = static_cast<CompletionRecord *>(calloc(1, sizeof *r));
    r->callback = Done::callback;
    tkSystem("cvsubmit 12", r);
    ASSERT_TRUE(pump([] { return tkRunning() == 0 && Done::calls == 1; })) << messages();
    std::string m = messages();
    for (int i = 1; i <= 12; ++i)
        EXPECT_NE(m.find("chunk " + std::to_string(i) + " of %s\n"), std::string::npos) << i << "\n" << m;
    EXPECT_NE(m.find("submitted\n"), std::string::npos);
    ASSERT_TRUE(pump([] { return !shell_texts("errdetails").empty(); }));
    std::string shown = shell_texts("errdetails")[0];
    for (int i = 1; i <= 12; ++i) {
        bool in = shown.find("chunk " + std::to_string(i) + " of %s\n") != std::string::npos;
        EXPECT_EQ(in, i <= 10) << i << "\n" << shown;
    }
    // The slots are empty again: the next submission shows only its own.
    tkSystem("cvsubmit 2");
    ASSERT_TRUE(pump([] {
        std::vector<std::string> t = shell_texts("errdetails");
        return tkRunning() == 0 && !t.empty() && t[0].find("chunk 3 of") == std::string::npos &&
               t[0].find("chunk 2 of") != std::string::npos;
    }));
    EXPECT_EQ(Done::calls, 1);
}

TEST_F(Runner, ThreeCapturedCommandsAtOnceEachGetTheirOwnWindow) {
    std::string go = server()->dir + "/go";
    unlink(go.c_str());
    for (int i = 1; i <= 3; ++i) {
        std::string cmd = "sh -c 'echo first-" + std::to_string(i) + "; while [ ! -e " + go +
                          " ]; do sleep 0.02; done; echo second-" + std::to_string(i) + "'";
        tkPopen(cmd.c_str());
    }
    tkPopen("true");  // writes nothing: no window
    // None of the three can end before this file exists: they run at once.
    gui::spit(go, "");
    ASSERT_TRUE(pump([] { return tkRunning() == 0 && shell_texts("details").size() >= 3; }));
    std::vector<std::string> texts = shell_texts("details");
    ASSERT_EQ(texts.size(), 3u);
    std::vector<int> owner;
    for (const std::string &t : texts) {
        int who = 0;
        for (int i = 1; i <= 3; ++i)
            if (t.find("first-" + std::to_string(i)) != std::string::npos) {
                EXPECT_EQ(who, 0) << t;
                who = i;
                EXPECT_NE(t.find("second-" + std::to_string(i)), std::string::npos) << t;
            }
        owner.push_back(who);
    }
    std::sort(owner.begin(), owner.end());
    EXPECT_EQ(owner, (std::vector<int>{1, 2, 3}));
}

TEST_F(Runner, TextsShowLiterallyAndOutsideWordsStayWords) {
    tkSystem("printf '%s\\n' 'a %s b'");
    tkSystem(("echo " + cmd_quote("x; echo injected $(id)")).c_str());
    // A plain line runs without a shell, with its words as they are.
    tkSystem("printf '%s|%s\\n' one 'two words'");
    ASSERT_TRUE(pump([] { return tkRunning() == 0; }));
    std::string m = messages();
    EXPECT_NE(m.find("a %s b\n"), std::string::npos) << m;
    EXPECT_NE(m.find("x; echo injected $(id)\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("\ninjected"), std::string::npos) << m;
    EXPECT_NE(m.find("one|two words\n"), std::string::npos) << m;
}

TEST_F(Runner, ChildrenHaveOnlyTheStandardDescriptorsAndDetachedOnesTheirOwnSession) {
    // A descriptor the front end has open without close-on-exec.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 2);
    // ls lists its own descriptors: the standard three and the directory
    // it reads (3, which a leaked descriptor would have taken).
    tkSystem("ls /proc/self/fd");
    ASSERT_TRUE(pump([] { return tkRunning() == 0; }));
    EXPECT_NE(messages().find("0\n1\n2\n3\n"), std::string::npos) << messages();
    EXPECT_EQ(messages().find("4\n"), std::string::npos) << messages();
    // A detached line: new session, standard files on /dev/null.
    std::string out = server()->dir + "/detached";
    tkSystem(("sh -c " +
              cmd_quote("cut -d' ' -f6 /proc/$$/stat > " + out + "; readlink /proc/$$/fd/2 >> " + out) + " &")
                 .c_str());
    ASSERT_TRUE(pump([&] {
        return tkRunning() == 0 && gui::slurp(out).find("/dev/null") != std::string::npos;
    })) << gui::slurp(out);
    std::string d = gui::slurp(out);
    EXPECT_NE(atoi(d.c_str()), getsid(0)) << d;
    close(leaked);
}

}  // namespace
