// Corv_kbdd: the keyboard and mouse idle daemon of an execution machine.
//
// Every POLLING_FREQUENCY seconds it asks the X server on ":0", through the
// screen-saver extension, how long the keyboard and mouse have been idle;
// when there was input since the last poll (idle time below the polling
// interval) it sends the XEvent datagram (28, no body) to the execution
// daemon's unix datagram socket (COMM/StartdUnixDgramFileName). It has no
// listener.
//
// While the server cannot be reached, a connection is tried on the first
// poll and then every POLLS_PER_UPDATE polls; a failed query drops the
// connection. The display is opened as root (KBDD_XAUTHORITY names the
// authority file) and the effective user returns at once, also when the
// open fails. An X I/O error ends the process (the X library's doing); the
// master daemon starts it again.
//
// SIGHUP rereads the configuration under the Configuration write lock;
// SIGINT, SIGQUIT and SIGTERM end the daemon with status 0.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/IntervalTimer.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

namespace {

// The value of `keyword` as an int: 1 with `out` set, 0 when the
// configuration does not give it (or gives it empty), -1 when the text is
// not an integer (`text` holds it then).
int int_param(const char *keyword, int &out, string &text) {
    char *v = CvConfigTree::param(keyword);
    if (v == nullptr) return 0;
    text = v;
    delete[] v;
    text.strip();
    if (text.empty()) return 0;
    errno = 0;
    char *end = nullptr;
    const long n = strtol(text.chars(), &end, 10);
    if (errno != 0 || end == text.chars() || *end != '\0' || n < INT_MIN || n > INT_MAX) return -1;
    out = static_cast<int>(n);
    return 1;
}

// Gives up the Configuration lock this thread holds shared around a call
// that may block on the X server.
class ConfigurationReleased {
  public:
    ConfigurationReleased() { SemaphoreConfig::instance().v(); }
    ~ConfigurationReleased() { SemaphoreConfig::instance().pr(); }
};

}  // namespace

// ---- the idle-time probe

class KbddGeneric {
  public:
    virtual ~KbddGeneric() {}
    virtual void init_x_kbdd() {}
    virtual void checkKeyboard() {}
};

class KbddLinux : public KbddGeneric {
  public:
    ~KbddLinux() override;
    void init_x_kbdd() override;
    void checkKeyboard() override;

  private:
    void init_x_screen_saver_ext();
    Display *open_display();
    bool active();

    Display *display = nullptr;
    int screen = 0;
    Window rootWindow = 0;
    int connected = 0;
    int idleTime = INT_MAX;
    int pollCount = 0;
    int pollsPerUpdate = 24;
    XScreenSaverInfo *saverInfo = nullptr;
};

KbddGeneric *allocKbddLinux() { return new KbddLinux; }

// ---- the datagram

class XEventCommand : public OutboundTransAction {
  public:
    XEventCommand() : OutboundTransAction(28, DGRAM) {}
    int do_command() override {
        setStatus(getStream()->endofrecord(true) ? 1 : 0);
        return status();
    }
    // A lost datagram is not sent again: the next input sends another.
    int reInit(int) override { return REINIT_DROP; }
};

// ---- the process

class Kbdd;

class KeyboardTimer : public IntervalTimer {
  public:
    ~KeyboardTimer() override { stop_and_wait(); }
    void IntervalAction() override;
};

class Kbdd : public CvNetProcess {
  public:
    static Kbdd *theKbdd;

    explicit Kbdd(int kind) : CvNetProcess(kind) { theKbdd = this; }
    ~Kbdd() override;

    int config() override;
    void set_sigs() override;
    const char *myName() override { return kbddName; }
    const char *myDebugName() override { return "kbdd_debug"; }
    const char *netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    void init_params() override;
    void init_queues() override {}
    const char *myDCEName() override { return kbddName; }
    CvConfig *allocateConfig() override { return new CvConfigKbdd(); }
    int startThreads() override { return 0; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    void init_platform();
    void init_wakeup_timers();
    static void update_startd();

    int interval() const { return pollingInterval; }
    KbddGeneric *probe() { return platform; }

  private:
    MachineQueue *queue = nullptr;
    KbddGeneric *platform = nullptr;
    KeyboardTimer timer;
    int pollingFrequency = 5;
    int pollingInterval = 5000;
};

Kbdd *Kbdd::theKbdd = nullptr;

Kbdd::~Kbdd() {
    if (queue != nullptr) {
        const string name = queue->name();
        const int left = queue->rel_ref("Kbdd");
        dprintfx(D_ALWAYS, "%s: Machine Queue %s reference count decremented to %d\n", "Kbdd::~Kbdd()",
                 name.chars(), left);
        queue = nullptr;
    }
    delete platform;
}

int Kbdd::config() {
    init_platform();
    init_params();
    string path = commDirectory();
    path += "/";
    path += StartdUnixDgramFileName;
    if (queue == nullptr) {
        queue = new MachineDgramQueue(path.chars());
        queue->get_ref("Kbdd");
    }
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "***          CORV_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

void Kbdd::init_platform() {
    delete platform;
    platform = allocKbddLinux();
}

void Kbdd::init_params() {
    CvNetProcess::init_params();
    const CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *xauth = cl != nullptr ? cl->get_string(KW_KBDD_XAUTHORITY) : "";
    string env = "XAUTHORITY=";
    env += xauth;
    putenv(strdup(env.chars()));
    if (platform != nullptr) platform->init_x_kbdd();
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    pollingFrequency = 5;
    string text;
    int value = 0;
    const int rc = int_param("polling_frequency", value, text);
    if (rc == 1 && value > 0)
        pollingFrequency = value;
    else if (rc != 0)
        dprintfx(D_ALWAYS, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY", text.chars());
    pollingInterval = pollingFrequency * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", pollingInterval / 1000);
    timer.update_interval(pollingInterval);
}

void Kbdd::update_startd() {
    if (theKbdd == nullptr || theKbdd->queue == nullptr) return;
    theKbdd->queue->enQueue(new XEventCommand(), nullptr);
}

void Kbdd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGPIPE);
}

namespace {
[[noreturn]] void leave(const char *line) {
    dprintfx(D_ALWAYS, "%s", line);
    fflush(nullptr);
    ::_exit(0);
}
}  // namespace

void Kbdd::handleSigint() { leave("Received SIGINT. Exiting Keybdd.\n"); }

void Kbdd::handleSigquit() { leave("Received SIGQUIT. Exiting Keybdd.\n"); }

void Kbdd::handleSigterm() { leave("Received SIGTERM. Exiting Keybdd.\n"); }

void Kbdd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    CV_WRITE_LOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(theConfig());
    if (pc != nullptr && CvConfigTree::is_configured()) {
        string why;
        pc->reread(&why);  // the installed configuration stays on failure
    }
    init_params();
    CV_UNLOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
}

void KeyboardTimer::IntervalAction() {
    Kbdd *k = Kbdd::theKbdd;
    if (k == nullptr) return;
    k->check_orphan();
    Thread::loseControl();
    k->probe()->checkKeyboard();
    Thread::gainControl();
}

// ---- KbddLinux

namespace {

int x_io_error_handler(Display *) {
    NetProcess *p = NetProcess::theNetProcess;
    const int was_root = geteuid() == 0;
    if (was_root && p != nullptr) p->unsetEuid();
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    if (was_root && p != nullptr) p->setEuid(0);
    return 0;
}

}  // namespace

KbddLinux::~KbddLinux() {
    if (saverInfo != nullptr) XFree(saverInfo);
    if (display != nullptr) XCloseDisplay(display);
}

void KbddLinux::init_x_kbdd() {
    pollsPerUpdate = 24;
    string text;
    int value = 0;
    const int rc = int_param("polls_per_update", value, text);
    if (rc == 1 && value > 0)
        pollsPerUpdate = value;
    else if (rc != 0)
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n", text.chars());
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", pollsPerUpdate);
}

void KbddLinux::checkKeyboard() {
    if (!connected) {
        if (pollCount == 0) {
            ConfigurationReleased unlocked;
            init_x_screen_saver_ext();
        }
        pollCount = pollCount + 1 >= pollsPerUpdate ? 0 : pollCount + 1;
        if (!connected) return;
    }
    bool busy;
    {
        ConfigurationReleased unlocked;
        busy = active();
    }
    if (busy) {
        dprintfx(D_FULLDEBUG, "Not idle\n");
        Kbdd::update_startd();
    }
}

Display *KbddLinux::open_display() {
    static const char *const name = ":0";
    dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", name);
    NetProcess *p = NetProcess::theNetProcess;
    // Root only for the open: the effective user returns whatever happens.
    const int switched = p != nullptr && p->setEuid(0) == 0;
    Display *d = XOpenDisplay(name);
    if (switched) p->unsetEuid();
    dprintfx(D_ALWAYS, d != nullptr ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n", name);
    return d;
}

void KbddLinux::init_x_screen_saver_ext() {
    XSetIOErrorHandler(x_io_error_handler);
    if (display != nullptr) {
        XCloseDisplay(display);
        display = nullptr;
    }
    display = open_display();
    if (display == nullptr) {
        dprintfx(D_ALWAYS, "Could not open display\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "Display = %08lx\n", reinterpret_cast<unsigned long>(display));
    int event_base = 0, error_base = 0;
    if (XScreenSaverQueryExtension(display, &event_base, &error_base))
        dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
    else
        dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
    if (saverInfo != nullptr) {
        XFree(saverInfo);
        saverInfo = nullptr;
    }
    saverInfo = XScreenSaverAllocInfo();
    if (saverInfo == nullptr) {
        dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "saver_info = %08lx\n", reinterpret_cast<unsigned long>(saverInfo));
    screen = XDefaultScreen(display);
    rootWindow = XRootWindow(display, screen);
    connected = 1;
}

bool KbddLinux::active() {
    idleTime = INT_MAX;
    if (display != nullptr && saverInfo != nullptr && XScreenSaverQueryInfo(display, rootWindow, saverInfo)) {
        idleTime = static_cast<int>(saverInfo->idle > INT_MAX ? INT_MAX : saverInfo->idle);
        dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", idleTime / 1000);
        const Kbdd *k = Kbdd::theKbdd;
        return k != nullptr && idleTime < k->interval();
    }
    printf("Display DOES NOT supports ScreenSaverExtension\n");
    fflush(stdout);
    connected = 0;
    return false;
}

int main(int argc, char **argv) {
    Kbdd *kbdd = new Kbdd(1);
    kbdd->main(argc, argv);
    return 0;
}
