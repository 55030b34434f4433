// The front end's test harness: a private X server (Xvfb on a display it
// picks itself, no TCP), a window manager (twm, for the close buttons), the
// front end run from the build tree with its test probe on, xdotool to
// click and type where the probe points, and screenshots with ImageMagick's
// import in build/test-artifacts/gui/<test>/.
//
//   gui::XServer x;                        // Xvfb and twm
//   if (!x.why.empty()) GTEST_SKIP() << x.why;
//   gui::Front f(x, dir, config, {"-logging", "-logfile", dir + "/msgs"});
//   ASSERT_TRUE(f.waitIdle()) << f.output();
//   f.click("*machine_status*menubar.Actions");
//   f.click("*machine_status*Actions_Find_Central_Manager");
//   EXPECT_TRUE(f.waitText("*message_area*text", "Central manager is running on"));
//
// Nothing here waits a fixed time: every wait polls a condition (the
// probe's "idle", a text, a file) until a deadline.
#ifndef TESTS_GUI_GUIHARNESS_H
#define TESTS_GUI_GUIHARNESS_H

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/TestUser.h"

namespace gui {

inline bool executable(const char *path) { return access(path, X_OK) == 0; }

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A child process with its output in a file; killed (SIGTERM, then
// SIGKILL) and reaped on destruction.
struct Child {
    pid_t pid = -1;
    int status = -1;  // wait status once reaped
    bool exited() {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
            pid = -1;
            return true;
        }
        return false;
    }
    // Waits for the end: true within ms.
    bool wait(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!exited()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (!wait(5000)) {
            kill(pid, SIGKILL);
            wait(5000);
        }
    }
    ~Child() { stop(); }
};

// Starts argv[0] with the environment `env` added (NAME=value), standard
// output and error into `out`; `extra_fd` is kept open in the child under
// the same number; a `uid` other than 0 runs it as that user and `gid`.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out, int extra_fd = -1, uid_t uid = 0, gid_t gid = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The X server and the front end go with a test program that dies
        // before its destructors run.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (int i = 3; i < 1024; ++i)
            if (i != extra_fd) close(i);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Xvfb on a free display (no TCP), and twm on it.
class XServer {
  public:
    explicit XServer(bool with_wm = true) {
        for (const char *tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import"})
            if (!executable(tool)) {
                why = std::string(tool) +
                      " is not installed (scripts/install-deps adds xvfb, xdotool and imagemagick)";
                return;
            }
        char tmpl[] = "/tmp/corvane-gui.XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir("/tmp/.X11-unix", 01777);
        // Displays from a high number on, each tried until one starts: the
        // lock files keep two servers off one display, and the low numbers
        // stay free for the tests that use ":0" in namespaces of their own.
        std::string number;
        int first = 100 + int(getpid() % 500);
        for (int n = first; n < first + 40 && number.empty(); ++n) {
            int p[2];
            if (pipe(p) != 0) {
                why = "pipe failed";
                return;
            }
            xvfb.pid = spawn({"/usr/bin/Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(p[1]),
                              "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"},
                             {}, dir + "/xvfb.out", p[1]);
            close(p[1]);
            struct pollfd pf = {p[0], POLLIN, 0};
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                if (poll(&pf, 1, 200) > 0) {
                    char c;
                    ssize_t r = read(p[0], &c, 1);
                    if (r <= 0 || c == '\n') break;
                    number += c;
                } else if (xvfb.exited()) {
                    break;
                }
            }
            close(p[0]);
            if (number.empty()) xvfb.stop();  // that display is taken: the next one
        }
        if (number.empty()) {
            why = "Xvfb did not start: " + slurp(dir + "/xvfb.out");
            return;
        }
        display = ":" + number;
        if (with_wm && executable("/usr/bin/twm")) {
            // F9 over a window is the window manager's close (WM_DELETE_WINDOW).
            // Fonts of xfonts-base only ("fixed").
            spit(dir + "/twmrc",
                 "NoGrabServer\nRandomPlacement\nDecorateTransients\nTitleFont \"fixed\"\n"
                 "ResizeFont \"fixed\"\nMenuFont \"fixed\"\nIconFont \"fixed\"\n"
                 "IconManagerFont \"fixed\"\n\"F9\" = : window|title|frame : f.delete\n");
            wm.pid = spawn({"/usr/bin/twm", "-f", dir + "/twmrc"},
                           {"DISPLAY=" + display, "LANG=C", "LC_ALL=C"}, dir + "/twm.out");
        }
    }
    ~XServer() {
        wm.stop();
        xvfb.stop();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    // Runs a tool against the display; its exit status.
    int tool(const std::string &command) const {
        std::string cmd = "DISPLAY=" + display + " " + command + " >/dev/null 2>&1";
        return system(cmd.c_str());
    }

    std::string why;  // empty when the server runs
    std::string dir;
    std::string display;
    Child xvfb, wm;
};

// The artifacts directory of the running test.
inline std::string artifacts() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string d = std::string(CV_BINARY_DIR) + "/test-artifacts";
    mkdir(d.c_str(), 0755);
    d += "/gui";
    mkdir(d.c_str(), 0755);
    std::string test = std::string(t ? t->test_suite_name() : "none") + "." + (t ? t->name() : "none");
    for (char &c : test)
        if (c == '/') c = '_';
    d += "/" + test;
    mkdir(d.c_str(), 0755);
    return d;
}

// What the probe says of a widget.
struct WidgetInfo {
    bool found = false;
    std::string cls;
    bool sensitive = false, managed = false, mapped = false;
    int set = -1;        // a toggle's state; -1 for other widgets
    bool focus = false;  // the keyboard focus is in its shell
    std::string window;  // its shell's window ("0x..."), once realized
    int x = 0, y = 0, w = 0, h = 0;
    std::string label;
};

// The front end under test.
class Front {
  public:
    // `program`: "xcorv" or "xcorv_so"; `config`: the global file (the
    // user must be able to read it); `user`: the account it runs as (empty:
    // the test's own). The program, the catalog and the probe's socket are
    // then placed where that user reaches them.
    Front(const XServer &x, const std::string &config, const std::vector<std::string> &args = {},
          const std::string &program = "xcorv", const std::vector<std::string> &env = {},
          const std::string &user = "")
        : _x(x) {
        std::string path = std::string(CV_BINARY_DIR) + "/corv_monitor/" + program;
        std::string catalog = std::string(CV_BINARY_DIR) + "/corv.cat";
        std::string place = x.dir;
        uid_t uid = 0;
        gid_t gid = 0;
        if (!user.empty()) {
            struct passwd *pw = getpwnam(user.c_str());
            char tmpl[] = "/tmp/corvane-front.XXXXXX";
            if (!pw || !mkdtemp(tmpl)) {
                why = "cannot run as " + user;
                return;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            _own_dir = place = tmpl;
            if (chown(tmpl, uid, gid) != 0 || chmod(tmpl, 0755) != 0) {
                why = "cannot give " + _own_dir + " to " + user;
                return;
            }
            for (std::string *file : {&path, &catalog}) {
                const std::string to = place + file->substr(file->rfind('/'));
                why = testutil::place_for_users(*file, to, {{uid, gid}}, file == &path ? X_OK : R_OK);
                if (!why.empty()) return;
                *file = to;
            }
        }
        probe = place + "/probe." + std::to_string(++counter());
        out = x.dir + "/" + program + "." + std::to_string(counter()) + ".out";
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = {"DISPLAY=" + x.display, "CORV_CONFIG=" + config,
                                      "CV_CATALOG=" + catalog, "XCORV_TEST_PROBE=" + probe,
                                      "CV_CLUSTER_LIST="};
        e.insert(e.end(), env.begin(), env.end());
        child.pid = spawn(argv, e, out, -1, uid, gid);
    }
    ~Front() {
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        if (t && t->result() && t->result()->Failed()) {
            screenshot("at-failure");
            fprintf(stderr, "==== front end output\n%s\n", output().c_str());
        }
        child.stop();
        unlink(probe.c_str());
        if (!_own_dir.empty()) {
            std::string cmd = "rm -rf '" + _own_dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string why;  // empty unless the front end could not be placed for its user

    // What the front end printed, and how it ended when it did.
    std::string output() {
        std::string s = slurp(out);
        if (child.exited() && child.status != -1) {
            char how[64];
            if (WIFSIGNALED(child.status))
                snprintf(how, sizeof how, "[killed by signal %d]\n", WTERMSIG(child.status));
            else
                snprintf(how, sizeof how, "[exit status %d]\n", WEXITSTATUS(child.status));
            s += how;
        }
        return s;
    }

    // One probe request; "" when the probe cannot be reached.
    std::string ask(const std::string &request) const {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, probe.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return "";
        }
        std::string line = request + "\n";
        if (write(fd, line.data(), line.size()) < 0) {
        }
        std::string reply;
        char buf[8192];
        struct pollfd pf = {fd, POLLIN, 0};
        while (poll(&pf, 1, 30000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
        }
        close(fd);
        return reply;
    }

    // Until the front end is idle (its probe answers "idle" twice in a row).
    bool waitIdle(int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int in_a_row = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (child.exited()) return false;
            in_a_row = ask("idle") == "idle\n" ? in_a_row + 1 : 0;
            if (in_a_row >= 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }

    WidgetInfo widget(const std::string &path) const {
        WidgetInfo w;
        std::istringstream in(ask("widget " + path));
        std::string line;
        while (std::getline(in, line)) {
            std::string key = line.substr(0, line.find(' '));
            std::string val = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            if (key == "found")
                w.found = val == "1";
            else if (key == "class")
                w.cls = val;
            else if (key == "sensitive")
                w.sensitive = val == "1";
            else if (key == "managed")
                w.managed = val == "1";
            else if (key == "mapped")
                w.mapped = val == "1";
            else if (key == "label")
                w.label = val;
            else if (key == "set")
                w.set = val == "1";
            else if (key == "focus")
                w.focus = val == "1";
            else if (key == "window")
                w.window = val;
            else if (key == "geometry")
                sscanf(val.c_str(), "%d %d %d %d", &w.x, &w.y, &w.w, &w.h);
        }
        return w;
    }

    std::string text(const std::string &path) const { return ask("text " + path); }

    // Until the text widget holds `what`: true within ms.
    bool waitText(const std::string &path, const std::string &what, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (text(path).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Until `holds` answers true, asked every 30 ms: true within ms.
    template <typename Holds>
    static bool waitUntil(Holds holds, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }

    // Until the text widget holds exactly `what`: true within ms.
    bool waitTextIs(const std::string &path, const std::string &what, int ms = 60000) {
        return waitUntil([&] { return text(path) == what; }, ms);
    }

    // Clicks into a text field, empties it and types `value`: true once
    // the field holds `shows` (what the field makes of the keys; the value
    // itself unless given). Each step waits for the field's own text: the
    // front end answers idle while keys xdotool sent are still on their
    // way through the X server, so idleness does not say they have all
    // come (typed again over a field that looked short, the late ones
    // came back doubled).
    bool retype(const std::string &path, const std::string &value) { return retype(path, value, value); }
    bool retype(const std::string &path, const std::string &value, const std::string &shows) {
        if (text(path) == shows) return true;
        if (!clickToType(path) || !waitFocus(path)) return false;
        // As many keys each way as the field has characters: it is empty
        // wherever the click put the cursor.
        const std::string had = std::to_string(text(path).size());
        if (had != "0" && !(key("--repeat " + had + " BackSpace") && key("--repeat " + had + " Delete") &&
                            waitTextIs(path, "")))
            return false;
        return type(value) && waitTextIs(path, shows);
    }

    // Until the keyboard focus is in the widget's shell: the window
    // manager gives it to a window the pointer entered, in its own time,
    // and keys typed before that go to the window that had it.
    bool waitFocus(const std::string &path, int ms = 30000) {
        return waitUntil([&] { return widget(path).focus; }, ms);
    }

    // Clicks into a text field to type there: the pointer over it, the
    // keyboard focus in its shell, the front end idle (it has read the
    // focus's arrival, which may undo a click read before it), then the
    // click. The window manager gives the focus to a window only when it
    // sees the pointer enter the window's frame: a dialog that a menu
    // opened where the pointer is, the menu having put the focus back on
    // the window it was posted from, may be left without it, the pointer
    // then moving into the dialog's field without crossing its frame
    // again. Where the focus is elsewhere, the harness gives it to the
    // shell, as the user's window manager would on a click.
    bool clickToType(const std::string &path, int ms = 30000) {
        if (!overWidget(path, "")) return false;
        const WidgetInfo w = widget(path);
        if (!w.focus &&
            (w.window.empty() || _x.tool("xdotool windowfocus " + w.window) != 0 || !waitFocus(path, ms)))
            return false;
        return waitIdle(ms) && click(path) && waitIdle(ms);
    }

    // Until the widget is viewable.
    bool waitMapped(const std::string &path, int ms = 30000) {
        return waitUntil([&] { return widget(path).mapped; }, ms);
    }

    // Clicks the middle of a widget once it is viewable; false when it
    // never became viewable.
    bool click(const std::string &path) { return overWidget(path, "click 1"); }

    // Clicks item n (from 1) of a list; `keys` are held down meanwhile
    // ("ctrl" adds the item to an extended selection).
    bool clickItem(const std::string &list, int n, const std::string &keys = "") {
        if (!waitMapped(list)) return false;
        WidgetInfo w;
        std::istringstream in(ask("item " + std::to_string(n) + " " + list));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("geometry ", 0) == 0) {
                sscanf(line.c_str() + 9, "%d %d %d %d", &w.x, &w.y, &w.w, &w.h);
                w.found = true;
            }
        if (!w.found) return false;
        std::string action = keys.empty() ? "click 1" : "keydown " + keys + " click 1 keyup " + keys;
        return pointAt(w.x + w.w / 2, w.y + w.h / 2, action);
    }

    // Moves the pointer to the middle of a viewable widget, then runs the
    // xdotool `action` there.
    bool overWidget(const std::string &path, const std::string &action) {
        if (!waitMapped(path)) return false;
        WidgetInfo w = widget(path);
        return pointAt(w.x + w.w / 2, w.y + w.h / 2, action);
    }

    // Moves the pointer to (x, y) on the screen, then runs the xdotool
    // `action` there. xdotool's synchronous move to where the pointer
    // already is waits for a move that does not come (some 15 s): the
    // pointer is then left where it is.
    bool pointAt(int x, int y, const std::string &action) {
        const std::string here = std::to_string(x) + " " + std::to_string(y);
        if (ask("pointer") == here + "\n") return action.empty() || _x.tool("xdotool " + action) == 0;
        return _x.tool("xdotool mousemove --sync " + here + " " + action) == 0;
    }

    // Types text (or presses keys, xdotool's names) where the pointer is;
    // the front end's keyboard focus follows the pointer.
    bool type(const std::string &text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return _x.tool("xdotool type --delay 15 -- " + quoted + "'") == 0;
    }
    bool key(const std::string &keys) { return _x.tool("xdotool key --delay 15 " + keys) == 0; }

    // The window manager's close of the shell that holds `path` (F9 over
    // it; twm sends WM_DELETE_WINDOW). For a popup named by its shell
    // ("shell:*widget"), until it is unmapped: a window just popped down
    // over it may still hold the pointer at the server when the key comes
    // (twm then deletes that one), so the key is pressed again, over the
    // popup's widget as it is then, while the popup stays mapped.
    bool closeByWindowManager(const std::string &path) {
        const size_t colon = path.find(':');
        if (colon == std::string::npos) return overWidget(path, "key F9");
        const std::string shell = path.substr(0, colon);
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && mappedShell(shell).empty()) return true;
            if (!overWidget(path, "key F9")) return false;
            if (waitUntil([&] { return mappedShell(shell).empty(); }, 10000)) return true;
        }
        return false;
    }

    // A menu entry: the cascade of its bar, then the entry.
    bool pick(const std::string &bar, const std::string &entry) {
        if (!waitIdle() || !click(bar)) return false;
        return click(entry);
    }

    // The items of a list widget (the probe's "list").
    std::vector<std::string> items(const std::string &path) const {
        std::vector<std::string> r;
        std::istringstream in(ask("list " + path));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 5, "item ") == 0) r.push_back(line.substr(5));
        return r;
    }
    // Until the list's items satisfy `pred`: true within ms.
    template <class P>
    bool waitItems(const std::string &path, P pred, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(items(path))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Answers the open prompt: clears its field, types `value` (again
    // while the field does not show it, so that no key is lost under
    // load) and presses OK. False when the field never showed it.
    bool answerPrompt(const std::string &value) {
        const std::string field = "prompt_popup:*Text";
        for (int attempt = 0; attempt < 5 && text(field) != value; ++attempt) {
            if (!clickToType(field)) return false;
            for (int i = 0; i < 5 && !text(field).empty(); ++i) {
                key("End");
                key("--repeat 60 BackSpace");
                waitIdle();
            }
            if (!value.empty()) type(value);
            waitIdle();
        }
        if (text(field) != value) return false;
        if (!click("prompt_popup:*OK")) return false;
        return waitIdle();
    }

    // The "shell" lines of the probe.
    std::vector<std::string> shells() const {
        std::vector<std::string> r;
        std::istringstream in(ask("shells"));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 6, "shell ") == 0) r.push_back(line.substr(6));
        return r;
    }

    // The shell line of a viewable shell named `name`; "" when none.
    std::string mappedShell(const std::string &name) const {
        for (const std::string &s : shells())
            if (s.compare(0, name.size() + 1, name + "|") == 0 && s.find("|mapped=1|") != std::string::npos)
                return s;
        return "";
    }

    bool waitShell(const std::string &name, int ms = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!mappedShell(name).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }

    // A screenshot of the whole screen in the test's artifacts directory.
    std::string screenshot(const std::string &name) const {
        std::string path = artifacts() + "/" + name + ".png";
        _x.tool("import -window root '" + path + "'");
        return path;
    }

    std::string probe, out;
    Child child;

  private:
    static int &counter() {
        static int n = 0;
        return n;
    }
    const XServer &_x;
    std::string _own_dir;
};

// A configuration for the front end alone: the global file and the
// administration file in `dir`; `extra` and `stanzas` are added.
inline std::string write_config(const std::string &dir, const std::string &extra,
                                const std::string &stanzas = "", const std::string &cm = "localhost") {
    for (const char *d : {"log", "spool", "execute", "comm"}) mkdir((dir + "/" + d).c_str(), 0700);
    spit(dir + "/corv.conf",
         "HOME_DIR = " + dir +
             "\nLOG = $(HOME_DIR)/log\nSPOOL = $(HOME_DIR)/spool\nEXECUTE = $(HOME_DIR)/execute\n"
             "COMM = $(HOME_DIR)/comm\nADMIN_FILE = corv.admin\n" +
             extra);
    spit(dir + "/corv.admin", "default: type = machine\n" + cm +
                                  ": type = machine\n    central_manager = true\n    schedd_host = true\n"
                                  "default: type = class\ndefault: type = user\ndefault: type = group\n" +
                                  stanzas);
    return dir + "/corv.conf";
}

}  // namespace gui

#endif
