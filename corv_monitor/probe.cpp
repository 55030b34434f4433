// The test probe: a read-only view of the front end's widgets for tests,
// on only when the environment variable XCORV_TEST_PROBE names a socket
// path. The socket is made with mode 0600 (only the user who runs the front
// end reaches it). One request line per connection, answered with lines
// and the end of the connection:
//
//   idle                 "idle" when no event, input or timer is pending
//                        and no command runs, else "busy"
//   widget [SHELL:]PATH  the widget's class, sensitivity (its own and its
//                        ancestors'), whether it is managed and viewable,
//                        its root position and size, its label, a
//                        toggle's state, whether the keyboard focus is in
//                        its shell's window (keys typed now reach it), and
//                        that window's id
//   list [SHELL:]PATH    the items of a list and the selected positions
//   item N [SHELL:]PATH  the root position and size of item N (from 1) of
//                        a list, when it is shown
//   text [SHELL:]PATH    the value of a text widget
//   shells               every shell: name, title, WM_CLASS, viewable,
//                        geometry
//   pid                  the front end's process id
//   pointer              the pointer's root position
//
// PATH is an X Toolkit name path ("*machine_status*menubar.Actions");
// SHELL names a shell other than the main one (its widget name). A path
// "P~NAME" is the sibling NAME of the widget P (the input beside a label:
// "*fr1*Executable~input").
#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <X11/CompositeP.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/Display.h>
#include <Xm/List.h>
#include <Xm/Screen.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "corv_monitor/xcorv.h"

namespace {

XtAppContext probe_app = nullptr;
Widget probe_top = nullptr;

// Every shell the program has: the main one, its popup shells and the
// application shells made beside it.
void collect_shells(Widget w, std::vector<Widget> &out) {
    if (!w || !XtIsWidget(w) || w->core.being_destroyed) return;  // gadgets have no popups and no children
    if (XtIsShell(w) && !XmIsDisplay(w) && !XmIsScreen(w)) out.push_back(w);
    for (Cardinal i = 0; i < w->core.num_popups; ++i) collect_shells(w->core.popup_list[i], out);
    if (XtIsComposite(w)) {
        CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
        for (Cardinal i = 0; i < c->composite.num_children; ++i)
            collect_shells(c->composite.children[i], out);
    }
}

std::vector<Widget> all_shells() {
    std::vector<Widget> out;
    collect_shells(probe_top, out);
    for (Widget w : {help_window, details_window, errdetails_window})
        if (w) collect_shells(w, out);
    // Application shells made by tkBuildShell without a global: found
    // through the display's top-level windows.
    Display *d = XtDisplay(probe_top);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            Widget w = XtWindowToWidget(d, kids[i]);
            if (!w) {
                // Under a window manager the shell's window is a child of a frame.
                Window r2, p2, *k2 = nullptr;
                unsigned n2 = 0;
                if (XQueryTree(d, kids[i], &r2, &p2, &k2, &n2)) {
                    for (unsigned j = 0; j < n2 && !w; ++j) w = XtWindowToWidget(d, k2[j]);
                    if (k2) XFree(k2);
                }
            }
            if (w && XtIsShell(w)) {
                bool known = false;
                for (Widget s : out) known = known || s == w;
                if (!known) collect_shells(w, out);
            }
        }
        if (kids) XFree(kids);
    }
    return out;
}

Widget find(const std::string &spec) {
    Widget base = probe_top;
    std::string path = spec;
    size_t colon = spec.find(':');
    if (colon != std::string::npos) {
        std::string shell = spec.substr(0, colon);
        path = spec.substr(colon + 1);
        base = nullptr;
        for (Widget s : all_shells())
            if (shell == XtName(s)) {
                base = s;
                // A viewable one of that name first.
                if (XtIsRealized(s)) {
                    XWindowAttributes a;
                    if (XGetWindowAttributes(XtDisplay(s), XtWindow(s), &a) && a.map_state == IsViewable)
                        break;
                }
            }
        if (!base) return nullptr;
        if (path.empty()) return base;
    }
    size_t tilde = path.find('~');
    if (tilde == std::string::npos) return XtNameToWidget(base, path.c_str());
    Widget w = XtNameToWidget(base, path.substr(0, tilde).c_str());
    if (!w || !XtParent(w)) return nullptr;
    return XtNameToWidget(XtParent(w), path.substr(tilde + 1).c_str());
}

std::string label_of(Widget w) {
    if (!XtIsSubclass(w, xmLabelWidgetClass) && !XmIsLabelGadget(w)) return "";
    XmString s = nullptr;
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    if (!s) return "";
    char *t = nullptr;
    XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
    XmStringFree(s);
    std::string r = t ? t : "";
    XtFree(t);
    return r;
}

// The widget that holds an object's window (a gadget has none of its own).
Widget window_holder(Widget w) {
    while (w && !XtIsWidget(w)) w = XtParent(w);
    return w;
}

bool viewable(Widget w) {
    if (!XtIsWidget(w) && !XtIsManaged(w)) return false;
    Widget h = window_holder(w);
    if (!h || !XtIsRealized(h)) return false;
    XWindowAttributes a;
    return XGetWindowAttributes(XtDisplay(h), XtWindow(h), &a) && a.map_state == IsViewable;
}

// Whether keys typed now go into the window of w's shell: the input focus
// is that window or one inside it, or follows the pointer. A window
// manager moves the focus after the pointer, in its own time.
bool focused(Widget w) {
    Widget s = w;
    while (s && !XtIsShell(s)) s = XtParent(s);
    if (!s || !XtIsRealized(s)) return false;
    Display *d = XtDisplay(s);
    Window f = None;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    if (f == PointerRoot) return true;
    const Window top = XtWindow(s);
    while (f != None && f != top) {
        Window root = None, parent = None, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, f, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        f = parent == root ? None : parent;
    }
    return f == top;
}

// Where the point (x, y) of a realized widget's window is on the screen,
// as the server has it. The toolkit's own copy of a shell's place follows
// the window manager's moves only once the front end has read their
// events, and a popup the window manager has just placed is viewable
// before that: a click aimed by the old place would miss it.
void root_position(Widget h, Position x, Position y, Position *rx, Position *ry) {
    Display *d = XtDisplay(h);
    int ax = 0, ay = 0;
    Window child = None;
    if (XTranslateCoordinates(d, XtWindow(h), DefaultRootWindow(d), x, y, &ax, &ay, &child)) {
        *rx = Position(ax);
        *ry = Position(ay);
    } else {
        XtTranslateCoords(h, x, y, rx, ry);
    }
}

std::string describe(Widget w) {
    std::string r = "found 1\n";
    r += std::string("class ") + XtClass(w)->core_class.class_name + "\n";
    r += std::string("sensitive ") + (XtIsSensitive(w) ? "1" : "0") + "\n";
    r += std::string("managed ") + (XtIsManaged(w) ? "1" : "0") + "\n";
    r += std::string("mapped ") + (viewable(w) ? "1" : "0") + "\n";
    Position x = 0, y = 0;
    Dimension wd = 0, ht = 0;
    XtVaGetValues(w, XmNwidth, &wd, XmNheight, &ht, nullptr);
    Widget h = window_holder(w);
    if (h && XtIsRealized(h)) {
        Position gx = 0, gy = 0;
        if (h != w) XtVaGetValues(w, XmNx, &gx, XmNy, &gy, nullptr);  // a gadget's place in its parent
        root_position(h, gx, gy, &x, &y);
    }
    char g[128];
    snprintf(g, sizeof g, "geometry %d %d %u %u\n", int(x), int(y), unsigned(wd), unsigned(ht));
    r += g;
    r += "label " + label_of(w) + "\n";
    if (XmIsToggleButton(w) || XmIsToggleButtonGadget(w))
        r += std::string("set ") + (XmToggleButtonGetState(w) ? "1" : "0") + "\n";
    r += std::string("focus ") + (focused(w) ? "1" : "0") + "\n";
    Widget s = w;
    while (s && !XtIsShell(s)) s = XtParent(s);
    if (s && XtIsRealized(s)) {
        char id[64];
        snprintf(id, sizeof id, "window 0x%lx\n", static_cast<unsigned long>(XtWindow(s)));
        r += id;
    }
    return r;
}

std::string list_of(Widget w) {
    if (!XmIsList(w)) return "error not a list\n";
    XmString *items = nullptr;
    int count = 0;
    XtVaGetValues(w, XmNitems, &items, XmNitemCount, &count, nullptr);
    std::string r = "count " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        char *t = nullptr;
        XmStringGetLtoR(items[i], const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &t);
        r += std::string("item ") + (t ? t : "") + "\n";
        XtFree(t);
    }
    int *pos = nullptr, npos = 0;
    r += "selected";
    if (XmListGetSelectedPos(w, &pos, &npos)) {
        for (int i = 0; i < npos; ++i) r += " " + std::to_string(pos[i]);
        XtFree(reinterpret_cast<char *>(pos));
    }
    return r + "\n";
}

std::string text_of(Widget w) {
    char *t = nullptr;
    if (XmIsText(w))
        t = XmTextGetString(w);
    else if (XmIsTextField(w))
        t = XmTextFieldGetString(w);
    else
        return "error not a text\n";
    std::string r = t ? t : "";
    XtFree(t);
    return r;
}

std::string shells() {
    std::string r;
    Display *d = XtDisplay(probe_top);
    for (Widget s : all_shells()) {
        char *title = nullptr;
        if (XtIsSubclass(s, wmShellWidgetClass)) XtVaGetValues(s, XmNtitle, &title, nullptr);
        std::string wm;
        if (XtIsRealized(s)) {
            XClassHint h;
            if (XGetClassHint(d, XtWindow(s), &h)) {
                wm = std::string(h.res_name ? h.res_name : "") + "," + (h.res_class ? h.res_class : "");
                if (h.res_name) XFree(h.res_name);
                if (h.res_class) XFree(h.res_class);
            }
        }
        Dimension w = 0, ht = 0;
        XtVaGetValues(s, XmNwidth, &w, XmNheight, &ht, nullptr);
        char line[1024];
        snprintf(line, sizeof line, "shell %s|title=%s|wm_class=%s|mapped=%d|size=%ux%u\n", XtName(s),
                 title ? title : "", wm.c_str(), viewable(s) ? 1 : 0, unsigned(w), unsigned(ht));
        r += line;
    }
    return r;
}

bool idle() {
    Display *d = XtDisplay(probe_top);
    XSync(d, False);
    if (XPending(d) > 0) return false;
    if (XtAppPending(probe_app) & (XtIMXEvent | XtIMAlternateInput | XtIMTimer)) return false;
    return tkRunning() == 0;
}

std::string answer(const std::string &request) {
    std::string cmd = request.substr(0, request.find(' '));
    std::string arg = request.find(' ') == std::string::npos ? "" : request.substr(request.find(' ') + 1);
    if (cmd == "idle") return idle() ? "idle\n" : "busy\n";
    if (cmd == "shells") return shells();
    if (cmd == "pid") return std::to_string(getpid()) + "\n";
    if (cmd == "pointer") {
        Display *d = XtDisplay(probe_top);
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return "";
        return std::to_string(rx) + " " + std::to_string(ry) + "\n";
    }
    if (cmd == "item") {
        int n = atoi(arg.c_str());
        Widget l = find(arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1));
        Position x = 0, y = 0, rx = 0, ry = 0;
        Dimension wd = 0, ht = 0;
        if (!l || !XmIsList(l) || !XtIsRealized(l) || !XmListPosToBounds(l, n, &x, &y, &wd, &ht))
            return "found 0\n";
        root_position(l, x, y, &rx, &ry);
        char g[128];
        snprintf(g, sizeof g, "found 1\ngeometry %d %d %u %u\n", int(rx), int(ry), unsigned(wd),
                 unsigned(ht));
        return g;
    }
    Widget w = find(arg);
    if (!w) return "found 0\n";
    if (cmd == "widget") return describe(w);
    if (cmd == "list") return list_of(w);
    if (cmd == "text") return text_of(w);
    return "error unknown request\n";
}

// The probe asks the server about windows other clients own (the window
// manager's frames) and about popups that may be destroyed between the
// listing and the question. A window gone meanwhile answers BadWindow (or
// BadMatch for one no longer viewable), and the request then reports
// failure, which the probe takes as "not there". Other errors go to the
// handler that was in place. The requests before are flushed to that
// handler first, and the probe's own ones before it is put back, so only
// the probe's requests meet this one.
XErrorHandler outer_handler = nullptr;

int probe_error(Display *d, XErrorEvent *e) {
    if (e->error_code == BadWindow || e->error_code == BadMatch) return 0;
    return outer_handler ? outer_handler(d, e) : 0;
}

std::string answer_guarded(const std::string &request) {
    Display *d = XtDisplay(probe_top);
    XSync(d, False);
    outer_handler = XSetErrorHandler(probe_error);
    std::string reply = answer(request);
    XSync(d, False);
    XSetErrorHandler(outer_handler);
    return reply;
}

void serve(XtPointer, int *fd, XtInputId *) {
    int c = accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char ch;
    while (request.size() < 4096 && read(c, &ch, 1) == 1 && ch != '\n') request += ch;
    std::string reply = answer_guarded(request);
    size_t off = 0;
    while (off < reply.size()) {
        ssize_t n = write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(c);
}

}  // namespace

void xcorv_probe_start(XtAppContext app, Widget top) {
    const char *path = getenv("XCORV_TEST_PROBE");
    if (!path || !*path) return;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    if (strlen(path) >= sizeof a.sun_path) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    unlink(path);
    mode_t old = umask(0077);
    int r = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    if (r != 0 || chmod(path, 0600) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    probe_app = app;
    probe_top = top;
    XtAppAddInput(app, fd, reinterpret_cast<XtPointer>(XtInputReadMask), serve, nullptr);
}
