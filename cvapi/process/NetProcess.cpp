// The process framework (see NetProcess.h).
//
// Lock order: the "Configuration" lock (shared, held by a thread while it
// works) before _listen_lock and _queue_lock, which are plain leaf Mutexes
// never held across a transaction, a wait for a peer or the thread control.
#include "cvapi/process/NetProcess.h"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/Printer.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvProcessConfig.h"
#include "cvapi/mail/Mailer.h"
#include "cvapi/model/CvMCluster.h"
#include "cvapi/process/CommandTable.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnServer.h"
#include "cvapi/process/CvConnStream.h"
#include "cvapi/process/CvListener.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/DaemonNames.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/process/SslSecurity.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/process/TransActionCounter.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/ListenInfo.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

namespace {

// Atomic because setPeerMachineHook may store while datagram threads read it in peerMachine. Null
// means no hook is installed, and peerMachine then answers null.
std::atomic<NetProcess::PeerMachineHook> g_peer_hook{nullptr};

// Malloc arenas of a daemon (see CvNetProcess::main).
const int kMallocArenas = 4;
// 1 << 20 is 1048576 bytes, the megabyte that may stay free at the top of a heap before it goes
// back to the kernel.
const int kMallocTrimThreshold = 1 << 20;
// 32 << 20 is 33554432 bytes. A buffer of a quarter of a megabyte lies far below it and so comes
// from a heap rather than from a mapping of its own.
const int kMallocMmapThreshold = 32 << 20;

// Milliseconds for deadlines. The monotonic clock is used so that setting the wall clock cannot
// stretch or cut a wait; the value has meaning only as a difference from another now_ms().
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
    // width of time_t. For example 2 s and 345678901 ns give 2000 + 345 = 2345.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The result points into path itself, or at a literal, so it lives no longer than path and must
// not be freed. "/opt/bin/tool" gives "tool", a name without a slash comes back whole, and a path
// ending in a slash gives the empty string.
const char *base_name(const char *path) {
    if (!path) return "";
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

}  // namespace

void cv_listener_thread(void *arg);

// ------------------------------------------------ transaction frame glue

void cv_driver_lose_control() { Thread::loseControl(); }

// Marks the connection the calling thread is serving. t_cv_conn is null while a thread serves
// none, for example between two datagrams, and the call then does nothing.
void cv_connection_note_refused() {
    if (t_cv_conn) t_cv_conn->refused = 1;
}

// Descriptor 0 is a valid descriptor, so the test is for a negative number and not for zero.
int cv_stream_connected(CvStream &s) { return s.get_fd() >= 0 ? 1 : 0; }

// ---------------------------------------------------------------- threads

void cv_listener_thread(void *arg) {
    // startListener passes the listener as the thread argument. The process keeps it in _listeners
    // and deletes it in its destructor; this thread only borrows it.
    CvListener *l = static_cast<CvListener *>(arg);
    NetProcess *p = l->proc;
    // The kind decides which serving loop runs until the listener is stopped. The kind must be
    // tested before the cast to InetListenInfo in the TLS case, because a unix listener carries a
    // UnixListenInfo in the same pointer.
    if (l->kind == CvListener::UDP_DGRAM || l->kind == CvListener::UNIX_DGRAM) {
        p->serveDatagrams(l);
    } else if (l->kind == CvListener::TCP_STREAM &&
               static_cast<InetListenInfo *>(l->info)->security == InetListenInfo::SECURITY_SSL) {
        cv_serve_tls_listener(l);
    } else {
        cv_serve_stream_listener(l);
    }
    // The last act of the thread: stopListener waits on _conn_cond for thread_done, so both the
    // change and the wake-up happen under the lock that guards the wait. Nothing may touch the
    // listener after the unlock, since its owner is then free to delete it.
    p->_listen_lock.lock();
    l->thread_done = 1;
    p->_conn_cond.broadcast();
    p->_listen_lock.unlock();
}

// ------------------------------------------------------------- NetProcess

NetProcess *NetProcess::theNetProcess = nullptr;

NetProcess::NetProcess()
    : _command_table(nullptr),
      _foreground(0),
      _starting(0),
      _argc(0),
      _argv(nullptr),
      _shutting_down(0),
      _exit_code(0),
      _active_connections(0),
      _own_unix(nullptr),
      _own_unix_dgram(nullptr),
      _own_stream(nullptr),
      _own_dgram(nullptr) {
    // The object built last becomes the process wide one. The destructor clears the pointer only
    // if it still names the object being destroyed.
    theNetProcess = this;
}

// The order matters: listeners stop first so that no new connection comes in, open connections
// then get up to 10 seconds, and only after that are the listener records deleted. The listen
// infos made by this object go after the listeners that point at them.
NetProcess::~NetProcess() {
    stopAllListeners();
    waitForConnections(10000);
    _listen_lock.lock();
    for (CvListener *l : _listeners) delete l;
    _listeners.clear();
    _listen_lock.unlock();
    delete _own_unix;
    delete _own_unix_dgram;
    delete _own_stream;
    delete _own_dgram;
    delete _command_table;
    if (theNetProcess == this) theNetProcess = nullptr;
}

// The plain life of a process: set up, start the threads, sleep until the shutdown event is
// posted, then give connections 5 seconds to end. The value posted with the event becomes the exit
// code. If startThreads fails there is nothing to wait for, and the code is 1.
int NetProcess::main(int argc, char **argv) {
    _argc = argc;
    _argv = argv;
    // Made before initialize() so that an override can already enter its handlers. A table a
    // subclass has set earlier is kept.
    if (!_command_table) _command_table = new CommandTable();
    initialize(argc, argv);
    config();
    if (startThreads() < 0)
        _exit_code = 1;
    else
        _exit_code = _shutdown_event.wait();
    waitForConnections(5000);
    return _exit_code;
}

int NetProcess::startThreads() { return 0; }

void NetProcess::listen() {}

// Ends the process through _exit, which runs no atexit functions or static destructors and does
// not flush stdio. That is why the streams are flushed by hand first.
void NetProcess::exit(int code) {
    stopAllListeners();
    fflush(nullptr);
    ::_exit(code);
}

void NetProcess::initialize(int, char **) {}

int NetProcess::config() { return 0; }

void NetProcess::set_sigs() {}

void NetProcess::usage() {}

// The returned text belongs to _program_name or to the dprintf layer; the caller must not free it,
// and must not keep it across a change of the name.
const char *NetProcess::myName() { return _program_name.empty() ? dprintf_command() : _program_name.chars(); }

const char *NetProcess::myDebugName() { return "netprocess_debug"; }

const char *NetProcess::netprocessService() { return nullptr; }

// 0 means no port: CvNetProcess::startThreads opens the stream and datagram listeners only for a
// port above 0, so a subclass turns one on by overriding its method.
int NetProcess::netprocessStreamPort() { return 0; }

int NetProcess::netprocessDgramPort() { return 0; }

// Null, like an empty string, means no unix listener. CvNetProcess::startThreads then skips it,
// while a direct call of startUnixConnectionThread treats it as an error.
const char *NetProcess::netprocessUnixPath() { return nullptr; }

const char *NetProcess::netprocessUnixDgramPath() { return nullptr; }

// Told the outcome of each datagram listener start: the bound port for UDP, 0 for a unix datagram
// socket, -1 on failure. A subclass overrides it to react, because CvNetProcess::startThreads does
// not count the datagram result.
void NetProcess::handleOpenReturn(int) {}

void NetProcess::setCoreDir(const char *dir) { _core_dir = dir; }

// Switches the effective uid and remembers the earlier one on a stack, so calls nest and each
// success needs one unsetEuid(). With real uid 0 and effective uid 1001, setEuid(1002) goes from
// 1001 to 0 to 1002 and pushes 1001. A failed call returns -1 and pushes nothing.
int NetProcess::setEuid(uid_t uid) {
    uid_t before = geteuid();
    if (before == uid) {
        // Pushed even though nothing changes, so that the matching unsetEuid() takes off this
        // entry and not that of an outer setEuid().
        _saved_euids.push_back(before);
        return 0;
    }
    // Another user's uid is reached through root (the real uid).
    if (before != 0 && uid != getuid() && seteuid(0) != 0) return -1;
    if (seteuid(uid) != 0) {
        if (before != geteuid() && seteuid(before) != 0) {
        }
        return -1;
    }
    _saved_euids.push_back(before);
    return 0;
}

// Undoes the latest setEuid(). With an empty stack it goes back to the real uid instead.
int NetProcess::unsetEuid() {
    if (_saved_euids.empty()) return seteuid(getuid());
    uid_t back = _saved_euids.back();
    // The entry is gone before the switch is tried, so a call that returns -1 has still used it up
    // and a second call goes on to the entry below.
    _saved_euids.pop_back();
    if (geteuid() == back) return 0;
    if (geteuid() != 0 && back != getuid() && seteuid(0) != 0) return -1;
    return seteuid(back);
}

void NetProcess::setPeerMachineHook(PeerMachineHook hook) { g_peer_hook.store(hook); }

Machine *NetProcess::peerMachine(const CvIdentity &peer) {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces the hook in between.
    PeerMachineHook hook = g_peer_hook.load();
    return hook ? hook(peer) : nullptr;
}

void NetProcess::printVersion() {
    Printer out(1, D_ALWAYS);
    // This printer lives on the stack and stands in as the default for one message. The old one
    // must be put back before the function returns, or the default would point at a destroyed
    // object.
    Printer *old = Printer::setDefPrinter(&out);
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
             _program_name.empty() ? myName() : _program_name.chars(), CV_RELEASE_TEXT, CV_BUILD_LEVEL_TEXT,
             __DATE__, CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
    Printer::setDefPrinter(old);
}

// Does not return: it ends the process with code 1. Callers rely on that and use what they checked
// without another test, as checkCommDirectory does with the result of stat().
void NetProcess::refuseStart(const char *fmt, ...) {
    string reason;
    va_list ap;
    va_start(ap, fmt);
    reason.vsprintf(fmt, ap);
    va_end(ap);
    const char *who = _program_name.empty() ? myName() : _program_name.chars();
    Printer *p = Printer::defPrinter();
    // The log gets the message only if a log file is in use; descriptor 2 gets it in either case,
    // through write() and so without stdio buffering.
    if (p && !p->log_file().empty()) dprintfx(D_ALWAYS, "%s: cannot start: %s\n", who, reason.chars());
    string line;
    line.sprintf("%s: cannot start: %s\n", who, reason.chars());
    if (write(2, line.chars(), line.length()) < 0) {
        // Nothing more can be said.
    }
    // Socket files this process made go; nobody else's are touched.
    _listen_lock.lock();
    // _exit runs no destructor and no stopListener, so the socket files must be removed here.
    // startListener enters a listener in the list only after its open succeeded, so the path whose
    // open has just failed is not among those unlinked.
    for (CvListener *l : _listeners)
        if ((l->kind == CvListener::UNIX_STREAM || l->kind == CvListener::UNIX_DGRAM) && !l->path.empty())
            unlink(l->path.chars());
    _listen_lock.unlock();
    fflush(nullptr);
    ::_exit(1);
}

// ---- listeners

int NetProcess::openListener(CvListener *l) {
    string err;
    int fd = -1;
    switch (l->kind) {
        case CvListener::TCP_STREAM:
        case CvListener::UDP_DGRAM: {
            InetListenInfo *ii = static_cast<InetListenInfo *>(l->info);
            int bound = 0;
            fd = cv_open_inet_listener(ii->port, l->kind == CvListener::TCP_STREAM ? SOCK_STREAM : SOCK_DGRAM,
                                       &bound, &err);
            if (fd >= 0) {
                // The port reported by the open replaces the one asked for, in the info and in the
                // listener. startListener returns l->port, and serveDatagrams passes it on when it
                // decodes a credential.
                ii->port = bound;
                l->port = bound;
            } else {
                const char *what = !ii->label.empty()                  ? ii->label.chars()
                                   : l->kind == CvListener::TCP_STREAM ? "stream"
                                                                       : "datagram";
                // While _starting is set, a listener that cannot be opened ends the process here.
                // Later the same failure is logged and comes back to the caller as -1.
                if (_starting) refuseStart("Cannot listen on %s port %d: %s", what, ii->port, err.chars());
                dprintfx(D_ALWAYS, "%s: Cannot listen on %s port %d: %s\n", dprintf_command(), what, ii->port,
                         err.chars());
            }
            break;
        }
        case CvListener::UNIX_STREAM:
        case CvListener::UNIX_DGRAM: {
            UnixListenInfo *ui = static_cast<UnixListenInfo *>(l->info);
            // The listener keeps its own copy of the path, which stopListener and refuseStart
            // unlink. A later change of the info's path, as startUnixConnectionThread makes, does
            // not alter which file that is.
            l->path = ui->path;
            fd = cv_open_unix_listener(ui->path.chars(),
                                       l->kind == CvListener::UNIX_STREAM ? SOCK_STREAM : SOCK_DGRAM, ui->uid,
                                       ui->gid, &err);
            if (fd < 0) {
                if (_starting)
                    refuseStart("Cannot listen on unix socket %s: %s", ui->path.chars(), err.chars());
                dprintfx(D_ALWAYS, "%s: Cannot listen on unix socket %s: %s\n", dprintf_command(),
                         ui->path.chars(), err.chars());
            }
            // An info without an identity gets one from its path: /tmp/x becomes "path /tmp/x".
            // Log messages and the name of the listener thread use it.
            if (ui->identity().empty()) ui->set_identity(string("path ") + ui->path);
            break;
        }
    }
    // Also reached with -1 for a kind the switch does not list, which thus counts as a failed
    // open.
    if (fd < 0) return -1;
    // From here on the descriptor is reached through the info: fd() lends it to the serving loops
    // and close() ends it in stopListener.
    l->info->set_fdesc(new FileDesc(fd));
    return 0;
}

// Takes over l: it is deleted here if the open fails, and otherwise stays in _listeners until the
// process object is destroyed. Returns the bound port for an internet listener, 0 for a unix one
// and -1 on failure, so callers must test for a negative value and not for zero.
int NetProcess::startListener(CvListener *l, int with_thread) {
    l->proc = this;
    l->threaded = with_thread;
    if (openListener(l) != 0) {
        delete l;
        return -1;
    }
    int result = (l->kind == CvListener::TCP_STREAM || l->kind == CvListener::UDP_DGRAM) ? l->port : 0;
    _listen_lock.lock();
    _listeners.push_back(l);
    // Cleared before the thread exists. Cleared any later, a quick thread's final 1 could be
    // overwritten, and stopListener would wait out its full time for it.
    if (with_thread) l->thread_done = 0;
    _listen_lock.unlock();
    if (!with_thread) return result;
    string name = string("listener ") + l->info->identity();
    if (Thread::start(Thread::default_attrs, &cv_listener_thread, l, 0, name.chars()) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the thread of listener %s.\n", dprintf_command(),
                 l->info->identity().chars());
        // The listener is already in the list, so it is marked as ended: with state 2 a later
        // stopListener returns at its compare-exchange and does not wait for a thread that never
        // ran.
        _listen_lock.lock();
        l->thread_done = 1;
        l->state.store(2);
        _listen_lock.unlock();
        l->info->close();
        return -1;
    }
    if (dprintf_flag_is_set(D_DAEMON))
        dprintfx(D_DAEMON, "%s: Listening on %s.\n", dprintf_command(), l->info->identity().chars());
    return result;
}

int NetProcess::startStreamConnectionThread() {
    if (!_own_stream) _own_stream = new InetListenInfo(netprocessStreamPort(), netprocessService());
    // Set again at each call because openListener writes the bound port back into the info, and
    // because the configured port may have changed since the object was made.
    _own_stream->port = netprocessStreamPort();
    return startStreamConnectionThread(_own_stream);
}

int NetProcess::startStreamConnectionThread(InetListenInfo *info) {
    if (!info) return -1;
    CvListener *l = new CvListener;
    l->kind = CvListener::TCP_STREAM;
    l->info = info;
    return startListener(l, 1);
}

int NetProcess::startSecureConnectionThread(InetListenInfo *info) {
    if (!info) return -1;
    // Without an active SSL environment the call fails before a socket is opened; it does not fall
    // back to a plain listener. initClusterSsl therefore has to succeed before this is called.
    if (!SslSecurity::active()) {
        dprintfx(D_ALWAYS, "%s: No secure listener on port %d: the SSL security environment is not set up.\n",
                 dprintf_command(), info->port);
        return -1;
    }
    // cv_listener_thread reads this mark to choose the TLS loop, so it must be set before
    // startListener starts the thread.
    info->security = InetListenInfo::SECURITY_SSL;
    CvListener *l = new CvListener;
    l->kind = CvListener::TCP_STREAM;
    l->info = info;
    return startListener(l, 1);
}

int NetProcess::startUnixConnectionThread() {
    const char *path = netprocessUnixPath();
    if (!path || !*path) {
        if (_starting) refuseStart("No unix socket path for the unix listener");
        dprintfx(D_ALWAYS, "%s: No unix socket path for the unix listener.\n", dprintf_command());
        return -1;
    }
    if (!_own_unix) _own_unix = new UnixListenInfo(path);
    // The info made by an earlier call is used again, with the path as it is now.
    _own_unix->path = path;
    return startUnixConnectionThread(_own_unix);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo *info) {
    if (!info) return -1;
    CvListener *l = new CvListener;
    l->kind = CvListener::UNIX_STREAM;
    l->info = info;
    return startListener(l, 1);
}

// Opens the socket but starts no thread. dispatchListenerFds then offers its descriptor to the
// dispatcher, and serveDispatchListener accepts on it.
int NetProcess::enableUnixConnection() {
    const char *path = netprocessUnixPath();
    if (!path || !*path) return -1;
    if (!_own_unix) _own_unix = new UnixListenInfo(path);
    _own_unix->path = path;
    return enableUnixConnection(_own_unix);
}

int NetProcess::enableUnixConnection(UnixListenInfo *info) {
    if (!info) return -1;
    CvListener *l = new CvListener;
    l->kind = CvListener::UNIX_STREAM;
    l->info = info;
    return startListener(l, 0);
}

// The stream counterpart for a process with a dispatcher: the bound port is returned, and
// connections are served in the dispatcher's thread instead of one of the listener's own.
int NetProcess::enableStreamConnection(InetListenInfo *info) {
    if (!info) return -1;
    CvListener *l = new CvListener;
    l->kind = CvListener::TCP_STREAM;
    l->info = info;
    return startListener(l, 0);
}

int NetProcess::startDgramConnectionThread() {
    if (!_own_dgram) _own_dgram = new InetListenInfo(netprocessDgramPort(), netprocessService());
    _own_dgram->port = netprocessDgramPort();
    return startDgramConnectionThread(_own_dgram);
}

int NetProcess::startDgramConnectionThread(InetListenInfo *info) {
    if (!info) return -1;
    CvListener *l = new CvListener;
    l->kind = CvListener::UDP_DGRAM;
    l->info = info;
    int rc = startListener(l, 1);
    handleOpenReturn(rc);
    return rc;
}

int NetProcess::startUnixDgramConnectionThread() {
    const char *path = netprocessUnixDgramPath();
    if (!path || !*path) return -1;
    if (!_own_unix_dgram) _own_unix_dgram = new UnixListenInfo(path);
    _own_unix_dgram->path = path;
    CvListener *l = new CvListener;
    l->kind = CvListener::UNIX_DGRAM;
    l->info = _own_unix_dgram;
    int rc = startListener(l, 1);
    handleOpenReturn(rc);
    return rc;
}

// Stops one listener and waits up to 5 seconds for its thread. An unknown info, or a listener
// whose state has already left 0, is passed over without an error, so calling it twice does no
// harm.
void NetProcess::stopListener(ListenInfo *info) {
    CvListener *found = nullptr;
    _listen_lock.lock();
    // The loop has no break on purpose of the result: stopped listeners stay in the list, so when
    // an info has been used more than once the last match, the newest listener, is taken.
    for (CvListener *l : _listeners)
        if (l->info == info) found = l;
    _listen_lock.unlock();
    if (!found) return;
    int expected = 0;
    // Whoever changes the state word from 0 closes the socket.
    if (!found->state.compare_exchange_strong(expected, 2)) return;
    // Shutdown comes first and close last. Closing at once would free the descriptor number while
    // the thread may still use it, and the kernel could give that number to an unrelated file. A
    // datagram thread notices the new state within its poll time of 250 ms.
    int fd = info->fd();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    long long deadline = now_ms() + 5000;
    // The listener thread may need the thread control to finish, so it is given up for the wait.
    // It is taken back only after _listen_lock is released, since that lock must not be held while
    // waiting for the control.
    int released = Thread::releaseControlForBlock();
    _listen_lock.lock();
    while (!found->thread_done) {
        long left = static_cast<long>(deadline - now_ms());
        if (left <= 0) break;
        // _conn_cond is also broadcast when a connection ends, so a wake-up proves nothing: the
        // loop tests thread_done again and waits for the time that is left.
        _conn_cond.timedwait(_listen_lock, left);
    }
    _listen_lock.unlock();
    Thread::regainControlAfterBlock(released);
    info->close();
    // Closing a unix socket leaves its file in the directory, so the file is removed as well.
    if (found->kind == CvListener::UNIX_STREAM || found->kind == CvListener::UNIX_DGRAM)
        unlink(found->path.chars());
}

void NetProcess::stopAllListeners() {
    // The infos are copied under the lock and stopped after it is released, because stopListener
    // takes _listen_lock itself and waits on it.
    std::vector<ListenInfo *> infos;
    _listen_lock.lock();
    for (CvListener *l : _listeners) infos.push_back(l->info);
    // Interrupt every connection: a blocked read returns at once.
    for (int fd : _connections) ::shutdown(fd, SHUT_RDWR);
    _listen_lock.unlock();
    for (ListenInfo *i : infos) stopListener(i);
}

// Enters a connection so that stopAllListeners can interrupt it and waitForConnections can count
// it. Each call needs one unregisterConnection, or the count stays above 0 and the waits run to
// their limit.
void NetProcess::registerConnection(int fd) {
    _listen_lock.lock();
    _connections.push_back(fd);
    ++_active_connections;
    // Read after the descriptor is in the list and under the same lock. shutdown() sets the flag
    // before it walks the list, so a connection arriving at that moment is either found by the
    // walk or sees the flag here and is shut down below.
    int stopping = _shutting_down.load();
    _listen_lock.unlock();
    if (stopping) ::shutdown(fd, SHUT_RDWR);
}

void NetProcess::unregisterConnection(int fd) {
    _listen_lock.lock();
    auto it = std::find(_connections.begin(), _connections.end(), fd);
    if (it != _connections.end()) _connections.erase(it);
    --_active_connections;
    // Broadcast and not signal, because threads in stopListener and in waitForConnections wait on
    // the same condition for different things.
    _conn_cond.broadcast();
    _listen_lock.unlock();
}

// Waits at most ms milliseconds for the connection count to reach 0; returns 1 if it did and 0 if
// time ran out. With ms of 0 it only looks, because the first computed remainder is already not
// above 0.
int NetProcess::waitForConnections(long ms) {
    long long deadline = now_ms() + ms;
    // The connection workers may need the thread control to come to their end, so this thread must
    // not keep it while it waits for them.
    int released = Thread::releaseControlForBlock();
    _listen_lock.lock();
    while (_active_connections > 0) {
        long left = static_cast<long>(deadline - now_ms());
        if (left <= 0) break;
        _conn_cond.timedwait(_listen_lock, left);
    }
    int none = _active_connections == 0;
    _listen_lock.unlock();
    Thread::regainControlAfterBlock(released);
    return none;
}

// ---- serving connections

void NetProcess::serveConnection(int fd, int unix_domain, int port, const char *listener, ListenInfo *info) {
    cv_serve_connection_here(this, fd, unix_domain, port, listener, info);
}

// Receives datagrams one at a time and runs their handlers in this thread: poll, receive,
// establish the sender, read the code record, dispatch. A datagram that fails at one of these
// steps is dropped and the loop goes on; there is no reply stream, so the handler gets null for
// it.
void NetProcess::serveDatagrams(CvListener *l) {
    int fd = l->info->fd();
    int udp = l->kind == CvListener::UDP_DGRAM;
    string listener = l->info->identity();
    while (l->state.load() == 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The limit of 250 ms lets the loop look at the state again when no traffic comes, which
        // bounds the time stopListener has to wait.
        int pr = poll(&pfd, 1, 250);
        if (l->state.load() != 0) break;
        if (pr <= 0) continue;
        CvMemStream mem;
        char *buf = mem.prepare_load(NetRecordStream::MAX_DATAGRAM);
        if (!buf) continue;
        struct sockaddr_storage from;
        struct iovec iov = {buf, NetRecordStream::MAX_DATAGRAM};
        // The union gives the byte buffer the alignment of a cmsghdr, which the CMSG macros need.
        // There is room for one set of sender credentials.
        union {
            char b[CMSG_SPACE(sizeof(struct ucred))];
            struct cmsghdr align;
        } control;
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.b;
        msg.msg_controllen = sizeof control.b;
        // Non-blocking even though poll reported data: the kernel may discard a datagram after
        // waking poll, for example over a bad checksum, and a blocking receive would then keep the
        // thread from seeing a stop.
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (l->state.load() == 0)
                dprintfx(D_ALWAYS, "%s: receive on %s failed: %s\n", dprintf_command(), listener.chars(),
                         strerror(errno));
            // An error that persists would make poll return at once each time; the pause of a
            // tenth of a second keeps the loop from spinning and from flooding the log.
            usleep(100000);
            continue;
        }
        if (msg.msg_flags & MSG_TRUNC) continue;  // longer than any record we accept
        mem.finish_load(static_cast<size_t>(n));
        CvIdentity id;
        if (udp) {
            // The address is turned into digits only, with no name lookup that could hold up the
            // loop. The text stays "unknown" for another address family.
            char host[64] = "unknown";
            if (from.ss_family == AF_INET || from.ss_family == AF_INET6) {
                getnameinfo(reinterpret_cast<struct sockaddr *>(&from), msg.msg_namelen, host, sizeof host,
                            nullptr, 0, NI_NUMERICHOST);
            }
            id.setPeer(host, host);
        } else {
            // A unix datagram socket has no single connected peer to ask about, so the identity
            // comes from the credentials the kernel attaches to each message. Without them the
            // datagram is refused.
            struct ucred *uc = nullptr;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                    uc = reinterpret_cast<struct ucred *>(CMSG_DATA(c));
            if (!uc) {
                dprintfx(D_ALWAYS, "%s: Refused datagram on %s: no sender credentials.\n", dprintf_command(),
                         listener.chars());
                continue;
            }
            id.set(CvIdentity::PEERCRED, uc->uid, uc->gid, uc->pid);
            id.setPeer("localhost", "");
        }
        unsigned flag = 0;
        int version = 0;
        string cred;
        int rc = cv_read_code_record(mem, flag, version, udp, cred);
        if (rc <= 0) {
            dprintfx(D_ALWAYS, "%s: Refused datagram from %s on %s: %s.\n", dprintf_command(),
                     id.peerHost().chars(), listener.chars(),
                     udp ? "no credential" : "not a transaction code record");
            continue;
        }
        if (udp) {
            // Over UDP the sender's address proves nothing, so the user comes from the decoded
            // credential. The address found above is copied into the new identity before it
            // replaces the old one, so log lines and handlers still see where the datagram came
            // from.
            CvIdentity who;
            string err;
            int arc = cv_munge_decode(cred.chars(), l->port, who, &err);
            if (arc != CV_AUTH_OK) {
                dprintfx(D_ALWAYS, "%s: Refused datagram from %s on %s: %s (%s).\n", dprintf_command(),
                         id.peerHost().chars(), listener.chars(), cv_auth_result_text(arc), err.chars());
                continue;
            }
            who.setPeer(id.peerHost().chars(), id.peerAddress().chars());
            id = who;
        }
        // The low 24 bits of the flag are the transaction code and the upper bits are something
        // else: 0x02000105 gives 0x105, which is 261. The whole flag stays with the stream through
        // set_route_flag.
        int code = static_cast<int>(flag & 0xFFFFFF);
        if (code == 0) continue;
        mem.set_route_flag(flag);
        mem.set_peer_version(version);
        CommandHandler handler = _command_table ? _command_table->handler(code) : nullptr;
        if (!handler) {
            dprintfx(D_ALWAYS, "%s: No handler for transaction code %d from %s on %s; datagram dropped.\n",
                     dprintf_command(), code, id.peerHost().chars(), listener.chars());
            continue;
        }
        // May be null, when no hook is set or the hook finds none, and it is passed to the handler
        // as it is.
        Machine *machine = peerMachine(id);
        // The context and the identity are locals of this round of the loop, so both per-thread
        // pointers to them are cleared after the handler, before the locals go out of scope.
        CvConnContext ctx = {&id, 0};
        t_cv_conn = &ctx;
        cv_set_current_identity(&id);
        // The configuration is held shared only while a handler runs. Holding it during the poll
        // would keep handleSighup from getting the write lock on a quiet socket.
        SemaphoreConfig::instance().pr();
        handler(mem, machine, nullptr);
        SemaphoreConfig::instance().v();
        cv_set_current_identity(nullptr);
        t_cv_conn = nullptr;
        Thread::loseControl();
    }
}

int NetProcess::dispatchOnce(int timeout_ms) { return SingleThread::dispatchOnce(timeout_ms); }

// Appends the descriptors of running listeners without a thread to fds and leaves what is already
// there. Listeners with a thread are left out, since two places would otherwise accept on one
// socket.
void NetProcess::dispatchListenerFds(std::vector<int> &fds) {
    _listen_lock.lock();
    for (CvListener *l : _listeners)
        if (!l->threaded && l->state.load() == 0 && l->info->fd() >= 0) fds.push_back(l->info->fd());
    _listen_lock.unlock();
}

// Must be entered with one shared hold of the configuration lock and returns with one. Connections
// are served one after another in the calling thread, so the dispatcher does nothing else until
// this one ends.
void NetProcess::serveDispatchListener(int listen_fd) {
    CvListener *mine = nullptr;
    _listen_lock.lock();
    // Looked up again by descriptor because the listener may have been stopped since
    // dispatchListenerFds handed out the number. In that case no entry matches and the call
    // returns.
    for (CvListener *l : _listeners)
        if (!l->threaded && l->state.load() == 0 && l->info->fd() == listen_fd) mine = l;
    _listen_lock.unlock();
    if (!mine) return;
    // A client may have gone away between the wake-up and the accept. The failure is passed over,
    // and the dispatcher calls again when the next one arrives.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    registerConnection(fd);
    // The configuration lock is held shared by the dispatcher around this
    // call; serveConnection takes it for each transaction itself.
    SemaphoreConfig::instance().v();
    serveConnection(fd, mine->kind == CvListener::UNIX_STREAM, mine->port, mine->info->identity().chars(),
                    mine->info);
    SemaphoreConfig::instance().pr();
    unregisterConnection(fd);
}

// ---------------------------------------------------------- CvNetProcess

CvNetProcess *CvNetProcess::theCvNetProcess = nullptr;

// The uid and gid are the effective ones at construction; a later setEuid() does not change them.
// The three ports are defaults that stand until init_params finds a positive port in the local
// settings.
CvNetProcess::CvNetProcess(int kind)
    : _kind(kind),
      _params_done(0),
      _config(nullptr),
      _uid(geteuid()),
      _gid(getegid()),
      _cm_machine(nullptr),
      _negotiator_port(9614),
      _collector_port(9612),
      _master_port(9616),
      _negotiator_queue(nullptr),
      _collector_queue(nullptr),
      _master_queue(nullptr),
      _startd_queue(nullptr),
      _startd_unix_disabled(0),
      _instance_lock_fd(-1) {
    theCvNetProcess = this;
}

// A command that never asks reads the password database once less: the
// configuration reading forgets a name looked up before it.
const string &CvNetProcess::getProcessUidName() const {
    // Looked up at the first call and kept. A lookup that yields an empty name is not remembered
    // as done, so the next call tries again.
    if (_uid_name.empty()) _uid_name = CvIdentity::self().userName();
    return _uid_name;
}

// Turns the CORV_ADMIN list into names parted by single blanks. "ann, bob" becomes "ann bob " with
// a blank at the end; a missing or empty setting gives an empty string.
string CvNetProcess::adminRecipients() {
    string out;
    char *admins = CvConfigTree::param("CORV_ADMIN");
    if (admins) {
        const char *p = admins;
        while (*p) {
            while (*p == ' ' || *p == ',' || *p == '\t') ++p;
            const char *s = p;
            while (*p && *p != ' ' && *p != ',' && *p != '\t') ++p;
            if (p > s) {
                out += string(s, static_cast<size_t>(p - s));
                out += " ";
            }
        }
    }
    // The text from param() belongs to the caller and was allocated as an array. Deleting null
    // does nothing, so the unset case needs no test.
    delete[] admins;
    return out;
}

void CvNetProcess::sendSslFailureMail() {
    dprintfx(D_TESSEL, "Reporting SSL initialization failure to administrators.\n");
    // The settings may be absent when the mail is sent early; the text then names "localhost"
    // instead of the machine.
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string host = ls ? ls->host_name() : string("localhost");
    string subject;
    dprintfToBuf(subject, D_ALWAYS | D_NOHEADER | D_NLS, 20, 32, "Corvane Problem\n");
    LocalMailer m;
    m.initialize(adminRecipients(), "", subject);
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 54, 8,
                 "Corvane is unable to initialize the SSL security environment on machine %s.\nMulticluster "
                 "processing will be disabled on the machine.\n\n",
                 host.chars());
    m.append_text(line.chars());
    tailLogIntoMail(m);
    m.send();
}

// Brings up the SSL environment, or reads the keys again if there already is one. Returns 0 on
// success; each failure goes through clusterSslFailed, which drops the environment and returns -1.
int CvNetProcess::initClusterSsl(const char *fn, CvMCluster *record) {
    // Keys that cannot be read again, or have become readable by others,
    // end the links as keys that cannot be read at the start do.
    if (sslSecurity() != nullptr) {
        if (sslSecurity()->readKeys() == 0) return 0;
    } else {
        // The shared pointer keeps this usage record alive for the whole initialization, even if
        // the cluster gets a new one meanwhile.
        std::shared_ptr<const CvMClusterUsage> usage = record->usage();
        SslSecurity *ssl = new SslSecurity();
        // Handed to the process before it is initialized, so that a failure needs no delete here:
        // clusterSslFailed sets the environment to null, and that deletes it.
        setSslSecurity(ssl);
        if (ssl->initializeSsl(usage->security, usage->ssl_cipher_list) == 0) return 0;
    }
    return clusterSslFailed(fn);
}

int CvNetProcess::initClusterLinkSecurity(const char *fn, CvMCluster *record) {
    std::shared_ptr<const CvMClusterUsage> usage = record->usage();
    // Kind 1 is the SSL setting. Another kind is accepted with 0 only when fewer than two cluster
    // stanzas exist; with two or more it fails as unreadable keys do.
    if (usage->securityKind() == 1) return initClusterSsl(fn, record);
    CvCluster *cl = CvConfigTree::cluster();
    if (cl == nullptr || cl->cluster_stanzas().size() < 2) return 0;
    // Never in the clear in place of the secure link.
    dprintfx(
        D_ALWAYS,
        "%s: The multicluster_security of cluster %s is \"%s\", not SSL; the daemons of a multi-cluster set "
        "talk to other clusters only over secure links.\n",
        fn, record->name().chars(), usage->security.chars());
    return clusterSslFailed(fn);
}

// The shared end of the failing paths: drops the environment, logs, mails the administrators and
// turns multicluster work off in the configuration. It returns -1 so that callers can pass the
// result straight on.
int CvNetProcess::clusterSslFailed(const char *fn) {
    setSslSecurity(nullptr);
    dprintfx(
        D_ALWAYS,
        "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.\n",
        fn);
    sendSslFailureMail();
    if (CvCluster *cl = CvConfigTree::cluster()) cl->disable_multicluster();
    return -1;
}

void CvNetProcess::setSslSecurity(SslSecurity *ssl) {
    // Setting the same object again must do nothing, or the next line would delete the very object
    // that is being stored.
    if (ssl == _ssl_security) return;
    delete _ssl_security;
    _ssl_security = ssl;
}

CvNetProcess::~CvNetProcess() {
    // The queue pointers are taken out under the lock, while shutdown() and the release run after
    // it is dropped, because _queue_lock must not be held across a wait for a peer.
    _queue_lock.lock();
    MachineQueue *q[4] = {_negotiator_queue, _collector_queue, _master_queue, _startd_queue};
    _negotiator_queue = _collector_queue = _master_queue = _startd_queue = nullptr;
    _queue_lock.unlock();
    for (MachineQueue *m : q)
        if (m) {
            m->shutdown();
            // The queues are reference counted, so this gives up the process's share and does not
            // delete them outright.
            m->rel_ref("CvNetProcess");
        }
    setSslSecurity(nullptr);
    if (theCvNetProcess == this) theCvNetProcess = nullptr;
}

// The start-up of a daemon. The configuration has to be read before the communication directory
// can be known, and the directory checked before the instance lock is made in it. The lock comes
// before startThreads, so a second daemon on the same directory ends before it reaches the first
// one's sockets.
int CvNetProcess::main(int argc, char **argv) {
    _argc = argc;
    _argv = argv;
    // A daemon's threads come and go (connection workers, a thread per step
    // start or order). With the C library's default of up to eight malloc
    // arenas per core, what short-lived threads freed stays resident in
    // arenas of their own and the resident size climbs round after round
    // of jobs; a few arenas keep it at a floor. MALLOC_ARENA_MAX in the
    // environment still decides when it is set.
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
    // Each transaction allocates and frees buffers of tens of kilobytes (a
    // request, a spool file, a queue record): with the default trim at
    // 128 KB the top of a heap goes back to the kernel and faults in
    // afresh transaction after transaction. A megabyte kept at the top
    // stops that and costs little. MALLOC_TRIM_THRESHOLD_ still decides
    // when it is set.
    if (!getenv("MALLOC_TRIM_THRESHOLD_")) mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
    // Setting the trim also fixes the size from which a buffer is mapped
    // apart (and unmapped when freed) at its default of 128 KB, which the
    // library would otherwise raise after the first such buffer: the job
    // queue daemon encodes, copies and writes the record of a job of a
    // hundred steps (a quarter of a megabyte) at each change of a step, and
    // every one of those buffers was mapped, faulted in page by page and
    // unmapped again. Buffers up to the library's own ceiling for that
    // size come from the heaps. MALLOC_MMAP_THRESHOLD_ still decides when
    // it is set.
    if (!getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    cv_set_transaction_origin(transactionOrigin());
    // The main thread works with the "Configuration" lock shared, like
    // every thread of the process; config() may trade it for the write
    // lock and back.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cfg.pr();
    // While this is set, failures to open a listener or the log end the process through
    // refuseStart. It is cleared once startThreads has returned.
    _starting = 1;
    initCommandTable();
    initialize(argc, argv);
    readStartupConfiguration();
    checkCommDirectory();
    lockInstance();
    config();
    // An override of config() need not call init_params; the flag shows whether it ran, and it is
    // made up for here if not.
    if (!_params_done) init_params();
    set_sigs();
    init_queues();
    do_sec_setup();
    int rc = startThreads();
    _starting = 0;
    // Released before the long wait below. If the main thread kept its shared hold, handleSighup
    // could not get the write lock as long as the daemon runs.
    cfg.v();
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: start-up failed; the process ends.\n", dprintf_command());
        // Posts the shutdown event with code 1, so the wait below returns at once and the failed
        // start takes the normal way out.
        shutdown(1);
    }
    _exit_code = _shutdown_event.wait();
    waitForConnections(5000);
    return _exit_code;
}

// Each listener is tried even if an earlier one failed, and a stream or unix failure gives -1. The
// datagram result is not counted here; it reaches the subclass through handleOpenReturn.
int CvNetProcess::startThreads() {
    int rc = 0;
    if (netprocessStreamPort() > 0 && startStreamConnectionThread() < 0) rc = -1;
    const char *up = netprocessUnixPath();
    if (up && *up && startUnixConnectionThread() < 0) rc = -1;
    if (netprocessDgramPort() > 0) startDgramConnectionThread();
    return rc;
}

void CvNetProcess::exit(int code) {
    shutdown(code);
    // After shutdown() on purpose of order: listeners are stopped and their socket files removed
    // while the lock still keeps a successor out of the directory.
    releaseInstanceLock();
    fflush(nullptr);
    ::_exit(code);
}

// Reads the command line. The first word without a dash becomes the daemon name and later ones are
// passed over; built-in letters are handled here and the others are matched against ownOptions().
void CvNetProcess::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        _program_name = base_name(argv[0]);
        dprintf_set_command(_program_name.chars());
    }
    // Repeated here for callers that run initialize() without main(); a table that exists is kept.
    initCommandTable();
    // A bad command line ends the process: usage() normally exits itself;
    // an override that returns is ended here.
    auto bad = [this]() {
        usage();
        fflush(nullptr);
        ::exit(1);
    };
    const char *own = ownOptions();
    if (!own) own = "";
    for (int i = 1; i < argc && argv; ++i) {
        const char *a = argv[i];
        if (!a) continue;
        if (a[0] != '-') {
            if (_daemon_name.empty()) _daemon_name = a;
            continue;
        }
        // An option is a dash and one letter. "-" alone, "-fv" and "-c/dir" are all refused, so a
        // value has to be a word of its own. bad() does not return, and the code after each call
        // of it relies on that.
        if (strlen(a) != 2) bad();
        char letter = a[1];
        switch (letter) {
            case 'v':
                printVersion();
                fflush(nullptr);
                ::exit(0);
            case 'f':
                // Counted and not just set: "-f -f" gives 2.
                ++_foreground;
                break;
            case 'c':
            case 'C':
                // The value is the next word, and ++i steps over it so that it is not taken for
                // the daemon name. "-c" as the last word is a usage error.
                if (i + 1 >= argc || !argv[i + 1]) bad();
                if (letter == 'c')
                    _comm_dir = argv[++i];
                else
                    setCoreDir(argv[++i]);
                break;
            default: {
                // In ownOptions() a letter followed by a colon takes a value: with "s:x", -s needs
                // a word after it and -x does not. The colon is only that marker, so "-:" must not
                // match it.
                const char *at = letter != ':' ? strchr(own, letter) : nullptr;
                if (!at) bad();
                const char *value = nullptr;
                if (at[1] == ':') {
                    if (i + 1 >= argc || !argv[i + 1]) bad();
                    value = argv[++i];
                }
                if (handleOption(letter, value) != 0) bad();
                break;
            }
        }
    }
}

// init_params does the work; the result only tells whether a configuration is now in place.
int CvNetProcess::config() {
    init_params();
    return CvConfigTree::is_configured() ? 0 : -1;
}

void CvNetProcess::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    // handleSigpipe does nothing, yet it is needed: without a handler, writing to a connection the
    // peer has closed would end the process. With one, the write fails with an error.
    registerSignal(SIGPIPE);
}

void CvNetProcess::usage() {
    const char *extra = usageOptions();
    string line;
    // The numbered arguments let a translated catalog text put them in another order; their number
    // and types must stay as they are here.
    const char *fmt = MsgCatalog::process().text(
        28, 41, "%1$s: Usage: %2$s [-f] [-v]%3$s [-c <directory>] [-C <directory>]\n");
    line.sprintf(fmt, dprintf_command(), _program_name.empty() ? myName() : _program_name.chars(),
                 extra ? extra : "");
    if (write(2, line.chars(), line.length()) < 0) {
        // Nothing more can be said.
    }
    ::exit(1);
}

const char *CvNetProcess::myName() { return NetProcess::myName(); }

const char *CvNetProcess::myDebugName() { return "cvnetprocess_debug"; }

// May be called repeatedly: main(), initialize() and overrides all get the same table, which is
// made at the first call and deleted by ~NetProcess.
CommandTable *CvNetProcess::initCommandTable() {
    if (!_command_table) _command_table = new CommandTable();
    return _command_table;
}

int CvNetProcess::init_printer(int) {
    string name;
    form_logfilename(name);
    Printer *p = Printer::defPrinter();
    if (!p) return 0;
    // Without a log file the current output is kept and just the debug flags are applied, which
    // counts as success.
    if (name.empty()) {
        const char *flags = get_debugflags();
        if (flags && *flags) p->set_debug_flags(flags);
        return 0;
    }
    if (p->init_log(name.chars(), D_ALWAYS, get_max_log_size(), get_trunc_on_open()) != 0) {
        // Does not return during start-up. On a later call, as after SIGHUP, the failure is logged
        // and gives -1 while the daemon runs on.
        if (_starting) refuseStart("the log file %s cannot be opened: %s", name.chars(), strerror(errno));
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s: %s\n", dprintf_command(), name.chars(),
                 strerror(errno));
        return -1;
    }
    const char *flags = get_debugflags();
    if (flags && *flags) p->set_debug_flags(flags);
    return 0;
}

namespace {
// This program's log settings in the configuration (null without).
const CvDaemonLogSettings *own_log_settings(CvConfig *config) {
    // Gives null both for a null configuration and for one of another type, so the getters below
    // can run before anything is read and then answer with empty or zero values.
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(config);
    return pc ? pc->log_settings() : nullptr;
}
}  // namespace

void CvNetProcess::form_logfilename(string &name) {
    const CvDaemonLogSettings *ls = own_log_settings(_config);
    name = ls ? ls->log_file : string();
}

const char *CvNetProcess::get_debugflags() {
    const CvDaemonLogSettings *ls = own_log_settings(_config);
    // Points into the settings object, so the text must be used or copied before the configuration
    // is replaced.
    return ls ? ls->debug_text.chars() : "";
}

long long CvNetProcess::get_max_log_size() {
    const CvDaemonLogSettings *ls = own_log_settings(_config);
    return ls ? ls->max_log_size : 0;
}

long long CvNetProcess::get_max_logbuffer_size() {
    const CvDaemonLogSettings *ls = own_log_settings(_config);
    return ls ? ls->max_log_buffer : 0;
}

int CvNetProcess::get_trunc_on_open() {
    const CvDaemonLogSettings *ls = own_log_settings(_config);
    return ls && ls->trunc_on_open ? 1 : 0;
}

void CvNetProcess::init_cm() {}

void CvNetProcess::init_cm_recovery() {}

// Takes over what the configuration says. It runs at start-up and again after each SIGHUP, so each
// step here has to bear repeating.
void CvNetProcess::init_params() {
    // The first call reads the configuration files; daemons whose config()
    // does not call the library's reach this through their init_params.
    if (!_config) _config = allocateConfig();
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    if (pc && !CvConfigTree::is_configured()) {
        string why;
        pc->read(nullptr, &why);  // a failure is logged by the reader
    }
    if (CvConfigTree::is_configured()) {
        // Who may administer, and where munged listens (CV_MUNGE_SOCKET
        // still wins, see CvAuth.h).
        char *admins = CvConfigTree::param("CORV_ADMIN");
        cv_set_administrators(admins);
        delete[] admins;
        char *sock = CvConfigTree::param("MUNGE_SOCKET");
        cv_munge_set_socket(sock);
        delete[] sock;
        const CvLocalSettings *ls = CvConfigTree::local_settings();
        if (ls) {
            // Only a positive port replaces the current one, so a setting that disappears on a
            // reread leaves the earlier port in force. Queues that exist already do not see a
            // change until reset_cm_queues runs.
            if (ls->negotiator_stream_port() > 0) _negotiator_port = ls->negotiator_stream_port();
            if (ls->negotiator_collector_port() > 0) _collector_port = ls->negotiator_collector_port();
            if (ls->master_stream_port() > 0) _master_port = ls->master_stream_port();
        }
        CvCluster *cl = CvConfigTree::cluster();
        // The first central manager of the list is taken only while none is known. A reread
        // therefore does not move the daemon away from a manager set by setCentralManager.
        if (cl && !cl->central_managers().empty() && _cm_name.empty())
            setCentralManager(cl->central_managers()[0].chars());
    }
    cv_conn_configure();  // the connection bounds; cached peer names go
    init_printer(0);
    _params_done = 1;
}

// Returns the nice value put in force, or 0. Only a negative DAEMON_NICE under effective uid 0 is
// applied: -5 as root gives -5, while 5, or -5 under another user, resets the threads to 0.
int CvNetProcess::raiseDaemonThreads() {
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const int nice = cl ? cl->get_int(KW_DAEMON_NICE) : 0;
    if (nice >= 0 || geteuid() != 0) {
        Thread::set_daemon_nice(0);
        return 0;
    }
    const int rc = Thread::set_daemon_nice(nice);
    // The call returns the error number itself, so the text is made from rc and not from errno.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: the daemon's threads cannot be given nice %d (DAEMON_NICE): %s\n",
                 dprintf_command(), nice, strerror(rc));
        return 0;
    }
    dprintfx(D_DAEMON, "%s: the daemon's threads run at nice %d (DAEMON_NICE).\n", dprintf_command(), nice);
    return nice;
}

void CvNetProcess::init_spool() {}

void CvNetProcess::init_execute() {}

void CvNetProcess::init_queues() {}

void CvNetProcess::do_sec_setup() {}

int CvNetProcess::transactionOrigin() { return 0; }

const char *CvNetProcess::myDCEName() { return "CvNetProcess_DCE"; }

const char *CvNetProcess::commDirectory() {
    // The first directory found is kept: one given with -c wins over the configuration, and a
    // reread does not move it. lockInstance and releaseInstanceLock thereby work on the same path.
    if (_comm_dir.empty() && CvConfigTree::is_configured()) {
        const CvLocalSettings *ls = CvConfigTree::local_settings();
        if (ls) _comm_dir = ls->comm_dir();
    }
    return _comm_dir.chars();
}

void CvNetProcess::adapterFailure(CvSwitchAdapter *) {}

void CvNetProcess::adapterRecovery(CvSwitchAdapter *) {}

// The result goes into _config. An override that returns something other than a CvProcessConfig
// makes the dynamic_casts in this class fail, and the library then reads no configuration files.
CvConfig *CvNetProcess::allocateConfig() { return new CvConfigApi(); }

void CvNetProcess::set_reconfig_adapters() {}

void CvNetProcess::clear_reconfig_adapters() {}

int CvNetProcess::get_reconfig_adapters() { return 0; }

void CvNetProcess::set_dynamic_adapters() {}

void CvNetProcess::clear_dynamic_adapters() {}

int CvNetProcess::get_dynamic_adapters() { return 0; }

int CvNetProcess::switchTableIndex() { return 0; }

void CvNetProcess::drainNegotiator() {
    MachineQueue *q = negotiatorQueue();
    if (q) q->drain();
}

void CvNetProcess::cmRecovery(string, int) {}

int CvNetProcess::statusUpdateAck(int code, Step *) { return code; }

void CvNetProcess::check_orphan() {}

void CvNetProcess::init_userid() {}

// The queue is made at the first use, so a transaction can be queued without any set-up. The
// result is that of enQueue.
int CvNetProcess::queueNegotiator(OutboundTransAction *tx) {
    MachineQueue *q = negotiatorQueue();
    return q->enQueue(tx);
}

int CvNetProcess::queueCollector(OutboundTransAction *tx) {
    MachineQueue *q = collectorQueue();
    return q->enQueue(tx);
}

int CvNetProcess::queueStreamMaster(OutboundTransAction *tx) {
    MachineQueue *q = masterQueue();
    return q->enQueue(tx);
}

// Makes the queue at its first use, under the lock so that two threads cannot make two. It goes
// through the unix socket in the communication directory until disableLocalStartdQueue is called,
// and through a TCP port after that.
MachineQueue *CvNetProcess::localStartdQueue() {
    _queue_lock.lock();
    if (!_startd_queue) {
        const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
        if (!_startd_unix_disabled) {
            string path = string(ls ? ls->comm_dir() : "") + "/" + StartdUnixStreamFileName;
            _startd_queue = new MachineStreamQueue(path.chars());
        } else {
            // Without settings, or with a port that is not positive, 9611 is used.
            int port = ls && ls->startd_stream_port() > 0 ? ls->startd_stream_port() : 9611;
            _startd_queue = new MachineStreamQueue(nullptr, port);
            _startd_queue->setHost(ls && !ls->host_name().empty() ? ls->host_name().chars() : "localhost");
        }
        _startd_queue->setSynchronous(1);
        // The daemon is on this machine: a short pause between attempts.
        _startd_queue->setRetryDelay(500);
    }
    MachineQueue *q = _startd_queue;
    _queue_lock.unlock();
    return q;
}

int CvNetProcess::queueLocalStartd(OutboundTransAction *tx) { return localStartdQueue()->enQueue(tx); }

void CvNetProcess::disableLocalStartdQueue() {
    _queue_lock.lock();
    // Only the first call has a unix queue to drop. On later calls the flag is already set, old
    // stays null, and the TCP queue made since then is left alone.
    MachineQueue *old = _startd_unix_disabled ? nullptr : _startd_queue;
    if (old) _startd_queue = nullptr;
    _startd_unix_disabled = 1;
    _queue_lock.unlock();
    if (old) {
        old->shutdown();
        old->rel_ref("CvNetProcess");
    }
}

void CvNetProcess::sendRemoteMail(string &, string &, string &, string &, string *) {}

void CvNetProcess::sendLocalMailAdmin(string &, string &, string &, string &, string &) {}

void CvNetProcess::startClusterDownThread(CvMCluster *) {}

void CvNetProcess::startClusterUpThread(CvMCluster *) {}

void CvNetProcess::handleSighup() {
    // A reread of the configuration runs alone: every other thread holds
    // the lock shared while it works.
    CV_WRITE_LOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
    // init_params runs under the same write lock, so no thread that holds the lock shared sees new
    // settings with old ports. It also runs when the reread failed, and then applies the
    // configuration that stayed.
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    if (pc && CvConfigTree::is_configured()) {
        string why;
        pc->reread(&why);  // the installed configuration stays on failure
    }
    init_params();
    CV_UNLOCK(SemaphoreConfig::instance(), SemaphoreConfig::name());
}

// SIGINT and SIGTERM both count as an orderly end: code 0 becomes the exit code of main().
void CvNetProcess::handleSigint() { shutdown(0); }

void CvNetProcess::handleSigterm() { shutdown(0); }

void CvNetProcess::handleSigquit() {}

void CvNetProcess::handleSigtstp() {}

void CvNetProcess::handleSigusr1() {}

void CvNetProcess::handleSigusr2() {}

void CvNetProcess::handleSigcont() {}

void CvNetProcess::handleSigpipe() {}

const char *CvNetProcess::ownOptions() { return ""; }

// Refuses each letter. A subclass that lists letters in ownOptions() must override this too and
// return 0 for those it accepts, or initialize() ends with the usage text.
int CvNetProcess::handleOption(char, const char *) { return -1; }

const char *CvNetProcess::usageOptions() { return ""; }

// The program's name with ".pid" added, formed once and kept, so the file removed at the end has
// the same name as the one locked. Null or an empty string from an override means no lock is
// taken.
const char *CvNetProcess::instanceLockName() {
    if (_instance_lock_name.empty()) {
        _instance_lock_name = myName();
        _instance_lock_name += ".pid";
    }
    return _instance_lock_name.chars();
}

int CvNetProcess::usesCommDirectory() { return 1; }

// Reads the configuration unless one is already in place, and ends the process if that fails. The
// hint about CORV_CONFIG is added only when the variable is unset or empty.
void CvNetProcess::readStartupConfiguration() {
    if (!_config) _config = allocateConfig();
    CvProcessConfig *pc = dynamic_cast<CvProcessConfig *>(_config);
    if (!pc || CvConfigTree::is_configured()) return;
    string why;
    if (pc->read(nullptr, &why, nullptr, 1) == 0) return;
    const char *env = getenv("CORV_CONFIG");
    refuseStart("the configuration was not read: %s%s", why.chars(),
                env && *env ? "" : " (CORV_CONFIG names the configuration file)");
}

void CvNetProcess::checkCommDirectory() {
    if (!usesCommDirectory()) return;
    // Noted before commDirectory() is called, because that call fills _comm_dir from the
    // configuration. Afterwards the message could no longer tell -c from COMM.
    int given = !_comm_dir.empty();
    const char *dir = commDirectory();
    if (!dir || !*dir)
        refuseStart("no communication directory: COMM is not set in %s and -c was not given",
                    CvConfigTree::config_file().chars());
    struct stat st;
    if (stat(dir, &st) != 0)
        refuseStart("the communication directory %s (%s) cannot be used: %s", dir, given ? "-c" : "COMM",
                    strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuseStart("the communication directory %s (%s) is not a directory", dir, given ? "-c" : "COMM");
}

// Ensures that one daemon of a name runs on a communication directory. The flock is the lock, not
// the presence of the file: the kernel drops it when the process dies, so a file left by a crash
// blocks no one.
void CvNetProcess::lockInstance() {
    const char *name = instanceLockName();
    if (!name || !*name || _instance_lock_fd >= 0) return;
    string path = string(commDirectory()) + "/" + name;
    int fd = -1, err = 0;
    bool locked = false;
    // A daemon that stops removes its lock file just before it ends: a file
    // locked here after it was removed is no one's lock, and is opened
    // anew (at most a few times: each round means a daemon ended).
    for (int round = 0;; ++round) {
        // Never through a link: the lock is this directory's own file.
        fd = open(path.chars(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) refuseStart("the lock file %s cannot be opened: %s", path.chars(), strerror(errno));
        struct stat st;
        // Refuses a directory entry of another kind, such as a FIFO or a device, before anything
        // is locked or written.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            refuseStart("the lock file %s is not a regular file", path.chars());
        }
        // Does not wait: if another process holds the lock the call fails at once with
        // EWOULDBLOCK, which the message below tells apart from other errors.
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            err = errno;
            break;
        }
        // Compares the file locked with the file now at the path. If the path was removed and made
        // again, the inodes differ, say 100 against 101, and the lock on 100 would exclude nobody;
        // the file is closed and the loop opens the new one.
        struct stat now;
        if (round >= 10 ||
            (stat(path.chars(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino))
            break;
        close(fd);
    }
    if (!locked) {
        // Read only for the message. Everything from the first character that is not a digit is
        // cut, so "1234\n" gives "1234"; an unreadable or empty file gives no pid, and the message
        // leaves that part out.
        char pid[32] = "";
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = '\0';
        for (char *c = pid; *c; ++c)
            if (*c < '0' || *c > '9') *c = '\0';
        close(fd);
        if (err == EWOULDBLOCK)
            refuseStart("another %s%s%s%s runs on the communication directory %s (it holds %s)", myName(),
                        *pid ? " (pid " : "", pid, *pid ? ")" : "", commDirectory(), path.chars());
        refuseStart("the lock file %s cannot be locked: %s", path.chars(), strerror(err));
    }
    // The lock is ours: the file says who holds it, until this daemon's
    // clean stop removes it (releaseInstanceLock).
    string text;
    text.sprintf("%ld\n", static_cast<long>(getpid()));
    // Truncated first, or a shorter pid would leave digits of the old one behind: "99\n" written
    // over "12345\n" would read "99\n45\n". A failure is only logged, since the lock does not
    // depend on the text.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.chars(), text.length(), 0) < 0)
        dprintfx(D_ALWAYS, "%s: cannot write the pid into %s: %s\n", dprintf_command(), path.chars(),
                 strerror(errno));
    // Kept open for the life of the daemon, because closing the descriptor would give up the lock.
    _instance_lock_fd = fd;
}

void CvNetProcess::releaseInstanceLock() {
    // The exchange lets one caller take the descriptor; a second call, or one without a lock held,
    // finds -1 and returns.
    const int fd = _instance_lock_fd.exchange(-1);
    if (fd < 0) return;
    const char *name = instanceLockName();
    const char *dir = commDirectory();
    if (name && *name && dir && *dir) {
        const string path = string(dir) + "/" + name;
        struct stat mine, there;
        // Only the file this process locked: never one a successor made.
        if (fstat(fd, &mine) == 0 && lstat(path.chars(), &there) == 0 && mine.st_dev == there.st_dev &&
            mine.st_ino == there.st_ino)
            unlink(path.chars());
    }
    // Closed after the unlink, so the lock is still held while the file is removed. In the other
    // order a successor could lock the file in between and then lose it from the directory.
    close(fd);
}

// Points the existing queues at the current manager and ports without replacing them, so pointers
// others hold stay good. Queues not made yet take the same values when they are created.
void CvNetProcess::reset_cm_queues() {
    _queue_lock.lock();
    string host = _cm_name;
    if (_negotiator_queue) {
        _negotiator_queue->setHost(host.chars());
        _negotiator_queue->setQueueParameters(nullptr, _negotiator_port, MachineQueue::STREAM);
    }
    if (_collector_queue) {
        _collector_queue->setHost(host.chars());
        _collector_queue->setQueueParameters(nullptr, _collector_port, MachineQueue::STREAM);
    }
    _queue_lock.unlock();
}

void CvNetProcess::setCentralManager(const char *host) {
    _queue_lock.lock();
    _cm_name = host;
    // Released before the call below, which takes _queue_lock itself.
    _queue_lock.unlock();
    reset_cm_queues();
}

MachineQueue *CvNetProcess::negotiatorQueue() {
    _queue_lock.lock();
    // Made under the lock at the first use, with the manager's name as it is then. If the name is
    // still empty, setCentralManager later corrects the queue through reset_cm_queues.
    if (!_negotiator_queue) {
        _negotiator_queue = new MachineStreamQueue(nullptr, _negotiator_port);
        _negotiator_queue->setHost(_cm_name.chars());
    }
    MachineQueue *q = _negotiator_queue;
    _queue_lock.unlock();
    return q;
}

MachineQueue *CvNetProcess::collectorQueue() {
    _queue_lock.lock();
    if (!_collector_queue) {
        _collector_queue = new MachineStreamQueue(nullptr, _collector_port);
        _collector_queue->setHost(_cm_name.chars());
    }
    MachineQueue *q = _collector_queue;
    _queue_lock.unlock();
    return q;
}

MachineQueue *CvNetProcess::masterQueue() {
    _queue_lock.lock();
    if (!_master_queue) {
        _master_queue = new MachineStreamQueue(nullptr, _master_port);
        // A machine named by CV_MACHINE_NAME has its master on its own
        // address.
        const string named = cv_machine_name();
        _master_queue->setHost(named.empty() ? "localhost" : named.chars());
    }
    MachineQueue *q = _master_queue;
    _queue_lock.unlock();
    return q;
}

// Stops the daemon's work and wakes main(), which then returns the code. It does not end the
// process itself. The exchange gives the teardown to the first caller alone.
void CvNetProcess::shutdown(int code) {
    if (_shutting_down.exchange(1)) {
        // A second shutdown only makes sure main() wakes.
        _shutdown_event.lock();
        // The event is posted at most once, so the code that got there first is the one main()
        // receives.
        if (!_shutdown_event.posted()) _shutdown_event.do_post(code);
        _shutdown_event.unlock();
        return;
    }
    // The flag above is already set when the listeners are stopped; registerConnection depends on
    // this order to catch connections that arrive during the stop.
    _exit_code = code;
    stopAllListeners();
    _queue_lock.lock();
    MachineQueue *q[3] = {_negotiator_queue, _collector_queue, _master_queue};
    _queue_lock.unlock();
    // The pointers were copied under the lock and the shutdowns run outside it. The references are
    // kept here and given up in the destructor.
    for (MachineQueue *m : q)
        if (m) m->shutdown();
    _shutdown_event.lock();
    if (!_shutdown_event.posted()) _shutdown_event.do_post(code);
    _shutdown_event.unlock();
}

int CvNetProcess::registerSignal(int sig) {
    // A single-threaded process handles its signals in the dispatcher.
    return Thread::register_signal_handler(sig, &CvSingleNetProcess::sigHandler);
}

// Maps a signal to the method of the current process object. A signal that arrives when there is
// none, or one not listed, is ignored. Being static, it can also serve as the dispatcher's signal
// handler.
void CvNetProcess::signalDispatch(int sig) {
    CvNetProcess *p = theCvNetProcess;
    if (!p) return;
    switch (sig) {
        case SIGHUP:
            p->handleSighup();
            break;
        case SIGINT:
            p->handleSigint();
            break;
        case SIGTERM:
            p->handleSigterm();
            break;
        case SIGQUIT:
            p->handleSigquit();
            break;
        case SIGTSTP:
            p->handleSigtstp();
            break;
        case SIGUSR1:
            p->handleSigusr1();
            break;
        case SIGUSR2:
            p->handleSigusr2();
            break;
        case SIGCONT:
            p->handleSigcont();
            break;
        case SIGPIPE:
            p->handleSigpipe();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------- CvSingleNetProcess

CvSingleNetProcess::CvSingleNetProcess(int kind) : CvNetProcess(kind) {}

CvSingleNetProcess::~CvSingleNetProcess() {}

// Follows the start-up order of CvNetProcess::main but takes no shared hold of the configuration
// lock here, and ends in the dispatcher instead of waiting for the shutdown event.
int CvSingleNetProcess::main(int argc, char **argv) {
    _argc = argc;
    _argv = argv;
    cv_set_transaction_origin(transactionOrigin());
    _starting = 1;
    // Timers, child ends and signals are served by the dispatcher from now on.
    SingleThread::enable();
    // Set before set_sigs() registers the signals, so that a signal posted to the dispatcher
    // already has a handler to go to.
    SingleThread::set_signal_handler(&CvNetProcess::signalDispatch);
    initCommandTable();
    initialize(argc, argv);
    readStartupConfiguration();
    checkCommDirectory();
    lockInstance();
    config();
    if (!_params_done) init_params();
    set_sigs();
    init_queues();
    do_sec_setup();
    // A single-threaded process's startThreads usually ends in the
    // dispatcher (which ends the start-up); when it returns, serve until
    // shutdown.
    int rc = startThreads();
    _starting = 0;
    // A failed start returns 1 directly, without entering the dispatcher.
    if (rc < 0) return 1;
    SingleThread::dispatcher();
    return _exit_code;
}

// No name means lockInstance returns at once, so any number of these processes can share one
// communication directory.
const char *CvSingleNetProcess::instanceLockName() { return nullptr; }

// Registered for both kinds of process. With the dispatcher enabled the signal is only posted and
// handled there later; in a threaded daemon the handler runs right here in the calling thread.
void CvSingleNetProcess::sigHandler(int sig) {
    // Called in the signal thread: the handler runs in the dispatcher.
    if (SingleThread::enabled())
        SingleThread::post_signal(sig);
    else
        signalDispatch(sig);
}

// ------------------------------------------------------------ ApiProcess

ApiProcess *ApiProcess::theApiProcess = nullptr;

// The base constructors have by now set theNetProcess and theCvNetProcess to this object as well,
// so code that uses any of the three pointers finds the same process.
ApiProcess::ApiProcess() : CvSingleNetProcess(1) { theApiProcess = this; }

ApiProcess::~ApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
}

// Gives a command its process object without running main(): no options, instance lock, signals or
// listeners. If an object exists it is returned as it is, and read_config then has no effect.
ApiProcess *ApiProcess::create(int read_config) {
    if (!theApiProcess) {
        ApiProcess *p = new ApiProcess();
        cv_set_transaction_origin(p->transactionOrigin());
        // The result is not passed on: the caller gets the object even if no configuration could
        // be read, and has to check for one itself.
        if (read_config) p->config();
    }
    return theApiProcess;
}

const char *ApiProcess::myName() { return dprintf_command(); }

int ApiProcess::transactionOrigin() { return CV_KIND_COMMAND; }
