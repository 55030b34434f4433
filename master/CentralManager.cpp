/*
 * Keeps the cluster agreed on which machine runs the central manager. cmr_init fills the ordered
 * candidate list and the starting role; after that cmrTick drives it: an active master sends
 * heartbeats to the candidates behind it, a stand-by one watches those ahead and takes over when
 * they fall silent. Inbound commands check the peer in commandFilter, then call the matching
 * Master method; outbound ones leave through queues per machine or daemon slot. Changes to list
 * and role from heartbeats and notices run under the Configuration write lock. The active job
 * queue daemons are fetched from the negotiator and served in rotating order.
 */
#include "master/CentralManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cvapi/base/MsgCatalog.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvSocket.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Thread.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterCommands.h"

namespace {

const char *const kDaemonListLock = "daemon_list_lock";
const char *const kShutdownLock = "shutting_down_lock";
const char *const kActiveScheddLock = "active schedd list";
const char *const kRecordFile = "Corv_CM";

Master *master() { return Master::theMaster; }

const CvCluster *cluster() { return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr; }

// The address of `machine` through which a notice would reach this master
// itself (empty when none): its own listening address, or, while it listens
// on every address of the host, a loopback address or one of the host's
// interfaces. A machine of the administration file named so has no master
// of its own to tell, and a notice sent there comes back here as one from
// this machine, which is forwarded again.
string address_of_this_master(const string &machine) {
    const std::set<std::string> addrs = cv_host_addresses(machine.chars());
    const string own = cv_listen_address();
    // A master bound to one address is reached through that one alone, so its loopback names do
    // not count here.
    if (!own.empty()) return addrs.count(own.chars()) ? own : string();
    std::set<std::string> local;
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (struct ifaddrs *i = ifs; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr) continue;
            const int f = i->ifa_addr->sa_family;
            if (f != AF_INET && f != AF_INET6) continue;
            char buf[INET6_ADDRSTRLEN] = "";
            const void *a = f == AF_INET ? (const void *)&((struct sockaddr_in *)i->ifa_addr)->sin_addr
                                         : (const void *)&((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr;
            if (inet_ntop(f, a, buf, sizeof buf) != nullptr) local.insert(buf);
        }
        freeifaddrs(ifs);
    }
    // If the interfaces could not be read, local is empty and the loopback forms are still
    // recognised. The comparison is on text; local holds the form inet_ntop writes.
    for (const std::string &a : addrs)
        if (a.compare(0, 4, "127.") == 0 || a == "::1" || local.count(a)) return string(a.c_str());
    return string();
}

const char *msg(int set, int number, const char *dflt) {
    return MsgCatalog::process().text(set, number, dflt);
}

// The numeric IPv4 addresses `name` stands for.
std::vector<string> addresses_of(const string &name) {
    std::vector<string> out;
    struct in_addr a;
    if (inet_pton(AF_INET, name.chars(), &a) == 1) {
        out.push_back(name);
        return out;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.chars(), nullptr, &hints, &res) != 0) return out;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        out.push_back(string(text));
    }
    freeaddrinfo(res);
    return out;
}

// 1 when the configured machine `name` is the peer (its resolved name or
// its address).
int names_peer(const string &name, const string &host, const string &address) {
    // The two plain comparisons come first; the resolver is asked when both fail, and a name it
    // cannot resolve gives no addresses and so no match.
    if (cv_same_host(name, host) || name == address) return 1;
    for (const string &a : addresses_of(name))
        if (a == address) return 1;
    return 0;
}

// The Configuration lock, read hold turned into a write hold and back.
void config_to_write(const char *fn) {
    // The caller must hold the lock for reading. The read hold is given up before the write hold
    // is asked for, since two readers each waiting for the other to leave would never finish.
    // Between the two calls another thread may change the configuration or the candidate list, so
    // nothing read earlier may be relied on.
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cv_lock_release(cfg, SemaphoreConfig::name(), fn);
    cv_lock_write(cfg, SemaphoreConfig::name(), fn);
}

void config_to_read(const char *fn) {
    SemaphoreConfig &cfg = SemaphoreConfig::instance();
    cv_lock_release(cfg, SemaphoreConfig::name(), fn);
    cv_lock_read(cfg, SemaphoreConfig::name(), fn);
}

}  // namespace

// ------------------------------------------------------------ timers

void CMRTimer::IntervalAction() {
    if (master()) master()->cmrTick();
}

int ScheddHostTimer::nextPeriod(int ms) {
    // Doubles the period up to ten minutes: from 5000 it goes 10000, 20000 and so on to 320000,
    // then 600000, since 640000 would pass the cap. A period already at or over the cap is
    // returned as it is.
    if (ms > 599999) return ms;
    return ms * 2 > 600000 ? 600000 : ms * 2;
}

void ScheddHostTimer::IntervalAction() {
    if (master()) master()->scheddHostTick();
}

// ------------------------------------------------------------ the record file

string Master::cmRecordPath(const string &logdir) { return logdir + "/" + kRecordFile; }

void Master::remove_cm_rec(const string &logdir) {
    // An empty directory would make the path /Corv_CM, at the root of the file system.
    if (logdir.empty()) return;
    unlink(cmRecordPath(logdir).chars());
}

int Master::write_cm_rec(const string &logdir, const string &name) {
    if (logdir.empty()) return -1;
    const string final_path = cmRecordPath(logdir);
    // The record is written beside its final place and renamed over it, so a reader finds the old
    // name or the new one, not half of one. The process number keeps two processes from sharing a
    // temporary file.
    string tmp;
    tmp.sprintf("%s.%ld.new", final_path.chars(), static_cast<long>(getpid()));
    // Clears a leftover of an earlier process with the same number, on which O_EXCL would fail.
    unlink(tmp.chars());
    int fd = ::open(tmp.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the central manager record %s: %s\n", tmp.chars(), strerror(errno));
        return -1;
    }
    // The commands take the record up to its end as the name: no line end.
    const string &text = name;
    // fsync comes before the rename; otherwise a crash could leave the new file name with no
    // contents.
    int ok = write(fd, text.chars(), text.length()) == static_cast<ssize_t>(text.length()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.chars(), final_path.chars()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the central manager record %s: %s\n", final_path.chars(),
                 strerror(errno));
        unlink(tmp.chars());
        return -1;
    }
    return 0;
}

string Master::read_cm_rec(const string &logdir) {
    int fd = ::open(cmRecordPath(logdir).chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return string();
    // One byte more than is read, for the terminator; a name is cut at 256 bytes. A missing or
    // empty record gives an empty string, and a line end, should there be one, is cut off.
    char buf[257];
    ssize_t n = read(fd, buf, 256);
    close(fd);
    if (n <= 0) return string();
    buf[n] = '\0';
    char *nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
    return string(buf);
}

// ------------------------------------------------------------ state

void Master::free_cmr_list() { _cmrList.clear(); }

void Master::cmr_init() {
    _cmState = CM_STATE_NONE;
    _cmrCurrent = 0;
    _cmrIndex = 0;
    _cmFlags = 0;
    _cmrHeartbeatMode = 0;
    const CvCluster *cl = cluster();
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    std::vector<string> cms = cl ? cl->central_managers() : std::vector<string>();
    _lastKnownCM = cms.empty() ? string() : cms[0];
    dprintfx(D_ALWAYS, "CentralManager = %s\n", _lastKnownCM.chars());
    _cmrLogDir = ls ? ls->log_dir() : "";
    // A record left by an earlier run may name another machine; changeLastKnownCM writes a new one
    // at the next change.
    remove_cm_rec(_cmrLogDir);
    const time_t now = time(nullptr);
    const string &me = machineName();
    // The first name in the list is the primary and the rest follow in the order of takeover. The
    // primary is active from the start, without waiting for anyone's silence.
    if (!cms.empty() && cv_same_host(me, cms[0])) {
        _cmFlags |= CM_FLAG_PRIMARY;
        _cmState = CM_STATE_ACTIVE;
        _cmStateTime = now;
        _cmrHeartbeatMode = 1;
        dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", cms[0].chars());
    } else {
        for (size_t i = 1; i < cms.size(); ++i)
            if (cv_same_host(me, cms[i])) {
                _cmFlags |= CM_FLAG_ALTERNATE;
                dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", cms[i].chars());
                break;
            }
    }
    if (_cmFlags & CM_FLAG_ALTERNATE) {
        // A trial object: it is validated and released, and not put in _daemons. An alternate that
        // could not start the daemon finds out now, not at the moment it is needed.
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(CM_SLOT);
        int ok = 0;
        if (d) {
            d->get_ref();
            ok = d->validate();
            d->rel_ref();
        }
        if (ok < 1) {
            dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n", me.chars());
            master_error_log(MASTER_ERR_CM, "%s is unable to serve as alternate Central Manager", me.chars());
            mail_to_admin("Corvane Problem\n", "Machine is unable to serve as an alternate central manager",
                          5);
            // Without the flag the state stays CM_STATE_NONE, so cmrTick neither watches nor sends
            // on this machine.
            _cmFlags &= ~CM_FLAG_ALTERNATE;
        } else {
            _cmState = CM_STATE_STANDBY;
            _cmStateTime = now;
        }
    }
    free_cmr_list();
    for (size_t i = 0; i < cms.size(); ++i) {
        CMRentry e;
        e.machineName = cms[i];
        // Everyone starts as alive with the present time, which gives each candidate a full
        // _cmTimeout to send its first heartbeat before check_on_cm counts it as silent.
        e.alive = 1;
        e.heartbeatTime = now;
        // _cmrIndex is 0 for the primary and also for a machine that is no candidate; the flags
        // tell the two apart.
        if (cv_same_host(me, cms[i])) _cmrIndex = static_cast<int>(i);
        dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", cms[i].chars());
        _cmrList.push_back(e);
    }
}

void Master::updateCMRentry(int index) {
    // _cmrCurrent is the candidate this master watches. It is stored even when index is out of
    // range, which check_on_cm allows for.
    _cmrCurrent = index;
    if (index >= 0 && index < static_cast<int>(_cmrList.size())) {
        _cmrList[index].alive = 1;
        _cmrList[index].heartbeatTime = time(nullptr);
    }
}

void Master::changeLastKnownCM(const string &name) {
    setCentralManager(name.chars());
    _lastKnownCM = name;
    dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.chars());
    write_cm_rec(_cmrLogDir, name);
}

int Master::candidateIndex(const string &host, const string &address) const {
    for (size_t i = 0; i < _cmrList.size(); ++i)
        if (names_peer(_cmrList[i].machineName, host, address)) return static_cast<int>(i);
    return -1;
}

void Master::queueToMaster(const string &machine, OutboundTransAction *tx, int dgram) {
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    // One queue per machine and socket kind, made on first use and then reused, such as m1/dgram
    // and m1/stream.
    string key = machine + (dgram ? "/dgram" : "/stream");
    _peerQueueLock.lock();
    MachineQueue *q = nullptr;
    for (auto &p : _peerQueues)
        if (p.first == key) q = p.second;
    if (!q) {
        if (dgram)
            q = new MachineDgramQueue(nullptr,
                                      ls && ls->master_dgram_port() > 0 ? ls->master_dgram_port() : 9617);
        else
            q = new MachineStreamQueue(nullptr,
                                       ls && ls->master_stream_port() > 0 ? ls->master_stream_port() : 9616);
        q->setHost(machine.chars());
        // A silent master must not hold the next heartbeat back for long.
        q->setConnectTimeout(5000);
        q->setRetryDelay(1000);
        _peerQueues.push_back(std::make_pair(key, q));
    }
    // The lock covers the search and the creation, so two threads cannot make the same queue
    // twice; queuing itself is done outside it.
    _peerQueueLock.unlock();
    q->enQueue(tx);
}

void Master::cmrTick() {
    static const char *const fn = "virtual void CMRTimer::IntervalAction()";
    const time_t now = time(nullptr);
    _cmrTimer.now = now;
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", fn, static_cast<int>(now));
    // Two separate tests, not an else: check_on_cm can turn stand-by into active, and the block
    // below then runs in the same tick and sends heartbeats if the last ones are at least
    // _cmHeartbeat old.
    if (_cmState == CM_STATE_STANDBY) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n", _cmrTimer.lastCheck);
        if (now - _cmrTimer.lastCheck >= _cmTimeout) {
            dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
            _cmrTimer.lastCheck = static_cast<int>(now);
            check_on_cm(now);
        }
    }
    if (_cmState == CM_STATE_ACTIVE) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n",
                 _cmrTimer.lastHeartbeatSent);
        if (now - _cmrTimer.lastHeartbeatSent >= _cmHeartbeat) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            _cmrTimer.lastHeartbeatSent = static_cast<int>(now);
            send_heartbeats();
        }
    }
}

void Master::send_heartbeats() {
    // Heartbeats go down the list: the candidate at index 1 of three writes to index 2, not to 0.
    // Candidates ahead have precedence and do not watch this one.
    for (int i = _cmrIndex + 1; i < static_cast<int>(_cmrList.size()); ++i)
        queueToMaster(_cmrList[i].machineName, new CMheartbeatCommandOut(_cmrList[i].machineName, 2), 1);
}

void Master::check_on_cm(time_t now) {
    static const char *const fn = "void Master::check_on_cm(time_t)";
    config_to_write(fn);
    for (int i = 0; i < _cmrIndex && i < static_cast<int>(_cmrList.size()); ++i)
        if (now - _cmrList[i].heartbeatTime >= _cmTimeout) _cmrList[i].alive = 0;
    if (_cmrCurrent >= 0 && _cmrCurrent < static_cast<int>(_cmrList.size()) && !_cmrList[_cmrCurrent].alive) {
        dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n",
                 _cmrList[_cmrCurrent].machineName.chars());
        // Moves one step per check. With _cmrIndex 2 and _cmrCurrent 0, a silent candidate 0 first
        // makes 1 the watched one; if that is silent at the next check, 1 + 1 == 2 and this
        // machine takes over. cmrTick spaces the checks by _cmTimeout, which gives candidate 1
        // time to act first.
        if (_cmrCurrent + 1 == _cmrIndex)
            enter_CM_state();
        else
            ++_cmrCurrent;
    }
    config_to_read(fn);
}

void Master::enter_CM_state() {
    const string me = machineName();
    dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n", me.chars());
    master_error_log(MASTER_ERR_CM, "Alternate Central Manager %s will become an active Central Manager.",
                     me.chars());
    // The rest of the cluster is not notified here; that happens when the negotiator announces
    // itself and CMnotifyCommandIn forwards the notice.
    startCentralManager();
    changeLastKnownCM(me);
    updateCMRentry(_cmrIndex);
    _cmrTimerInterval = _cmHeartbeat;
    // The tick now has to serve sending instead of checking, so it runs at the heartbeat period.
    // The settings are in seconds, the timer in milliseconds.
    _cmrTimer.update_interval(_cmHeartbeat * 1000);
    // Sent at once, so the candidates behind this one hear from it without waiting for the next
    // tick.
    send_heartbeats();
    _cmState = CM_STATE_ACTIVE;
    _cmStateTime = time(nullptr);
    mail_to_admin(msg(20, 32, "Corvane Problem\n"), msg(20, 40, "Central manager recovery took place"), 20);
    // Starts asking the negotiator for its active job queue daemons after five seconds;
    // scheddHostTick stretches the period from there.
    _scheddHostTimer.update_interval(5000);
}

void Master::exit_CM_state(int index) {
    const string me = machineName();
    dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n", me.chars());
    master_error_log(MASTER_ERR_CM, "Alternate Central Manager %s will return to stand-by state", me.chars());
    if (index >= 0 && index < static_cast<int>(_cmrList.size())) {
        dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
                 _cmrList[index].machineName.chars());
        queueToMaster(_cmrList[index].machineName, new CMretiringCommandOut());
    }
    // The role is given up before stopCentralManager, which blocks until the daemon has ended, so
    // this master does not count as active while that wait lasts.
    _cmState = CM_STATE_STANDBY;
    _cmStateTime = time(nullptr);
    updateCMRentry(index);
    stopCentralManager();
    _cmrTimerInterval = _cmTimeout;
    _cmrTimer.update_interval(_cmTimeout * 1000);
    mail_to_admin(msg(20, 41, "Corvane Information\n"),
                  msg(20, 42, "Alternate central manager returned to stand-by state"), 20);
    _scheddHostTimer.update_interval(0);
}

void Master::startCentralManager() {
    // Locks are taken in the order shutdown, daemon list, single daemon. The shutdown hold lasts
    // to the end, so the test of _shuttingDown and the start belong together.
    CV_READ_LOCK(_shuttingDownLock, kShutdownLock);
    if (!_shuttingDown.load()) {
        CV_WRITE_LOCK(_daemonListLock, kDaemonListLock);
        DaemonProcess *d = _daemons[CM_SLOT];
        if (!d) {
            d = DaemonProcess::allocateDaemonProcess(CM_SLOT);
            if (d) {
                // This reference belongs to the slot; stopCentralManager gives it back. When
                // validation fails it is released here and the slot stays empty.
                d->get_ref();
                if (d->validate() < 1) {
                    d->rel_ref();
                } else {
                    _daemons[CM_SLOT] = d;
                    d->startDaemonThread();
                }
            }
        } else if (d->validate() > 0) {
            // The slot is in use, so no second daemon is made: a running one gets SIGHUP, and a
            // negative pid means there is no process to signal.
            CV_WRITE_LOCK(d->lock, d->name.chars());
            if (d->pid() >= 0) d->kill(SIGHUP);
            CV_UNLOCK(d->lock, d->name.chars());
        }
        CV_UNLOCK(_daemonListLock, kDaemonListLock);
    }
    CV_UNLOCK(_shuttingDownLock, kShutdownLock);
}

void Master::stopCentralManager() {
    CV_WRITE_LOCK(_daemonListLock, kDaemonListLock);
    DaemonProcess *d = _daemons[CM_SLOT];
    if (d) {
        CV_WRITE_LOCK(d->lock, d->name.chars());
        // Cleared before the signal and under the daemon's lock, so whoever handles the end of the
        // process under that lock already finds it 0.
        d->keepRunning = 0;
        if (d->pid() >= 0) d->kill(SIGTERM);
        CV_UNLOCK(d->lock, d->name.chars());
        // An empty slot makes the next startCentralManager create a new daemon instead of sending
        // SIGHUP. d stays valid through the slot's reference, which is given back below.
        _daemons[CM_SLOT] = nullptr;
    }
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
    if (d) {
        d->terminationEvent.wait();
        d->rel_ref();
    }
}

void Master::cm_heartbeat(const string &name) {
    static const char *const fn = "void Master::cm_heartbeat(string&)";
    config_to_write(fn);
    dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", name.chars());
    // Names are compared letter for letter, which works because senderName returns a candidate as
    // the list spells it.
    for (CMRentry &e : _cmrList)
        if (e.machineName == name) {
            const int was = e.alive;
            e.heartbeatTime = time(nullptr);
            e.alive = 1;
            // A candidate that was counted silent is back, which has the same effect as a notice
            // from it: an alternate that took over in the meantime steps down if the sender stands
            // ahead. Ordinary heartbeats just renew the time.
            if (!was) cm_notify(name);
            break;
        }
    config_to_read(fn);
}

void Master::cm_notify(const string &name) {
    dprintfx(D_FULLDEBUG, "Received CM_NOTIFY from machine = %s\n", name.chars());
    // The primary yields to nobody, so notices are dropped here. Both callers, cm_heartbeat and
    // CMnotifyCommandIn, hold the Configuration lock for writing.
    if (_cmFlags & CM_FLAG_PRIMARY) return;
    int found = -1;
    for (size_t i = 0; i < _cmrList.size(); ++i)
        if (_cmrList[i].machineName == name) {
            found = static_cast<int>(i);
            break;
        }
    // A name that is no candidate moves nothing.
    if (found < 0) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a central manager of this cluster; the notice is ignored.\n",
                 name.chars());
        return;
    }
    if (_cmFlags & CM_FLAG_ALTERNATE) {
        // Order decides. For a machine at index 2, a notice about index 2 or later changes
        // nothing; one about index 0 or 1 makes it step down if it is active, or, in stand-by,
        // moves the watch back if that candidate stands before _cmrCurrent.
        if (found >= _cmrIndex) return;
        if (_cmState == CM_STATE_ACTIVE)
            exit_CM_state(found);
        else if (found < _cmrCurrent)
            updateCMRentry(found);
    }
    changeLastKnownCM(name);
    sendLocalCMnotifications();
}

void Master::cm_request(const char *machine) {
    // Only an active master answers, so send_CM_requests can ask all candidates and hear from the
    // one in charge. The answer is a notice of its own, not a reply on the request's stream.
    if (_cmState != CM_STATE_ACTIVE) return;
    queueToMaster(string(machine), new CMnotifyStreamCommandOut(_lastKnownCM));
}

void Master::send_CM_requests() {
    dprintfx(D_FULLDEBUG, "Sending CM_REQUEST to %d potential central managers\n",
             static_cast<int>(_cmrList.size()));
    for (const CMRentry &e : _cmrList) {
        dprintfx(D_FULLDEBUG, "Sending central manager request to %s\n", e.machineName.chars());
        queueToMaster(e.machineName, new CMrequestCommandOut());
    }
}

void Master::cm_retiring(const char *machine) {
    dprintfx(D_FULLDEBUG, "Received CM_retiring from machine = %s\n", machine);
    // A role taken up within the last heartbeat period is left alone, as is a master that is not
    // active.
    if (_cmState != CM_STATE_ACTIVE || time(nullptr) - _cmStateTime <= _cmHeartbeat) return;
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n",
             ls ? ls->daemon(CV_NEGOTIATOR).program.chars() : "", machine);
    // Stopping first empties the slot, so the start makes a new process; startCentralManager alone
    // would just send SIGHUP to the old one.
    stopCentralManager();
    startCentralManager();
}

void Master::cm_timeout(const string &name) {
    dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", name.chars());
    // The daemon tried a machine that this master does not hold to be in charge. It is told the
    // present name, and no other machine is asked.
    if (name != _lastKnownCM) {
        dprintfx(D_FULLDEBUG, "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
                 name.chars(), _lastKnownCM.chars());
        sendLocalCMnotifications();
        return;
    }
    if (_cmState == CM_STATE_ACTIVE) {
        dprintfx(D_FULLDEBUG, "This machine is an active central manager\n");
        CV_READ_LOCK(_daemonListLock, kDaemonListLock);
        // A filled slot means the daemon was started here, so the trouble is reported by mail.
        // With an empty slot the code goes on to ask the candidates.
        const int running = _daemons[CM_SLOT] != nullptr;
        CV_UNLOCK(_daemonListLock, kDaemonListLock);
        if (running) {
            string text;
            text.sprintf("A local Corvane daemon was unable to connect to the central manager on %s.\n",
                         machineName().chars());
            mail_to_admin(msg(20, 32, "Corvane Problem\n"), text.chars(), 0);
            dprintfx(D_ALWAYS, "%s", text.chars());
            return;
        }
    }
    send_CM_requests();
}

void Master::sendCMnotifications() {
    const CvCluster *cl = cluster();
    // A machine whose master address is this master's own is not told: the
    // notice would come back as this machine's and be forwarded again, on
    // and on.
    auto reaches_here = [](const string &m) {
        const string a = address_of_this_master(m);
        if (a.empty()) return false;
        dprintfx(D_ALWAYS,
                 "Not notifying %s that this machine is the central manager: its address %s reaches this "
                 "master (%s). A second machine of this host needs an address of its own, and this "
                 "machine one of its own too (CV_MACHINE_NAME or CV_LISTEN_ADDRESS).\n",
                 m.chars(), a.chars(),
                 cv_listen_address().empty() ? "which listens on every address" : "its own address");
        return true;
    };
    // The candidates behind this one are told first, then the daemons of this machine, then the
    // remaining machines. Candidates ahead are left out in both loops.
    for (int i = _cmrIndex + 1; i < static_cast<int>(_cmrList.size()); ++i) {
        if (reaches_here(_cmrList[i].machineName)) continue;
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", _cmrList[i].machineName.chars(),
                 _lastKnownCM.chars());
        queueToMaster(_cmrList[i].machineName, new CMnotifyStreamCommandOut(_lastKnownCM));
    }
    sendLocalCMnotifications();
    if (!cl) return;
    for (const string &m : cl->machines()) {
        int candidate = 0;
        for (const CMRentry &e : _cmrList) candidate = candidate || cv_same_host(m, e.machineName);
        if (candidate || reaches_here(m)) continue;
        dprintf(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m.chars(), _lastKnownCM.chars());
        queueToMaster(m, new CMnotifyStreamCommandOut(_lastKnownCM));
    }
}

void Master::sendLocalCMnotifications() {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    if (_daemons[STARTD_SLOT]) queueToSlot(STARTD_SLOT, new CMnotifyStreamCommandOut(_lastKnownCM));
    if (_daemons[SCHEDD_SLOT]) queueToSlot(SCHEDD_SLOT, new CMnotifyStreamCommandOut(_lastKnownCM));
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

void Master::reset_protocol(const string &machine, int value) {
    CV_READ_LOCK(_daemonListLock, kDaemonListLock);
    for (int slot : {CM_SLOT, STARTD_SLOT, SCHEDD_SLOT})
        if (_daemons[slot]) queueToSlot(slot, new OutProtocolResetCommand(value, machine));
    CV_UNLOCK(_daemonListLock, kDaemonListLock);
}

// ------------------------------------------------------------ active job queue daemons

void Master::scheddHostTick() {
    queueNegotiator(new GetActiveScheddsOutboundTransaction());
    const int ms = _scheddHostTimer.interval();
    if (ms > 0 && ms <= 599999) _scheddHostTimer.update_interval(ScheddHostTimer::nextPeriod(ms));
}

std::vector<string> Master::getActivePublicSchedds() {
    std::vector<string> out;
    CV_WRITE_LOCK(_activeScheddLock, kActiveScheddLock);
    const int n = static_cast<int>(_activeSchedds.size());
    // Each call begins one place further, so clients are spread over the daemons. With A public, B
    // not and C public, and the index at 0, the search starts at B, finds C and returns C, A; the
    // next call returns A, C.
    _publicScheddIndex = _publicScheddIndex + 1 >= n ? 0 : _publicScheddIndex + 1;
    int found = -1;
    for (int k = 0; k < n; ++k) {
        int i = (_publicScheddIndex + k) % n;
        if (_activeSchedds[i].isPublic) {
            found = i;
            break;
        }
    }
    // -1 when none is public; the next call then starts at 0. An index beyond a shortened list
    // wraps to 0 in the same way.
    _publicScheddIndex = found;
    if (found >= 0) {
        for (int i = found; i < n; ++i)
            if (_activeSchedds[i].isPublic) out.push_back(_activeSchedds[i].name);
        for (int i = 0; i < found; ++i)
            if (_activeSchedds[i].isPublic) out.push_back(_activeSchedds[i].name);
    }
    CV_UNLOCK(_activeScheddLock, kActiveScheddLock);
    return out;
}

void Master::setActiveSchedds(const std::vector<ActiveSchedd> &list) {
    CV_WRITE_LOCK(_activeScheddLock, kActiveScheddLock);
    _activeSchedds = list;
    CV_UNLOCK(_activeScheddLock, kActiveScheddLock);
}

// ------------------------------------------------------------ served

int MasterPeerCommand::commandFilter() {
    const CvIdentity &id = identity();
    const CvCluster *cl = cluster();
    int configured = 0;
    if (cl)
        for (const string &m : cl->machines())
            configured = configured || names_peer(m, id.peerHost(), id.peerAddress());
    // 0 lets the command in, 1 refuses it. Both tests must hold: a daemon identity and the name or
    // address of a configured machine.
    if (master_peer_is_daemon(id) && configured) return 0;
    dprintfx(D_ALWAYS, "Transaction %d from %s (%s) refused: not the master of a configured machine.\n",
             transactionCode(), id.peerAddress().chars(), id.userName().chars());
    return 1;
}

string MasterPeerCommand::senderName() {
    const CvIdentity &id = identity();
    Master *m = master();
    // A candidate by its name in the central-manager list, any other
    // machine by its name in the machine list.
    if (m) {
        int i = m->candidateIndex(id.peerHost(), id.peerAddress());
        if (i >= 0) return m->cmrList()[i].machineName;
    }
    const CvCluster *cl = cluster();
    if (cl)
        for (const string &n : cl->machines())
            if (names_peer(n, id.peerHost(), id.peerAddress())) return n;
    return id.peerHost();
}

int CMtimeoutCommand::commandFilter() {
    if (master_peer_is_daemon(identity()) && master_peer_is_local(identity())) return 0;
    dprintfx(D_ALWAYS, "CMtimeout from %s refused: not a Corvane daemon of this machine.\n",
             identity().peerAddress().chars());
    return 1;
}

int CMtimeoutCommand::do_command() {
    const string &from = identity().peerHost();
    dprintfx(D_FULLDEBUG, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
             from.chars());
    dprintfx(D_PERF, "@@@ CMtimeout machine %s\n", from.chars());
    CvStream *s = getStream();
    s->decode();
    string cm;
    int rc = s->route(cm);
    s->skiprecord();
    if (!rc) {
        dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", cm.chars());
    if (master()) master()->cm_timeout(string(cm));
    return 0;
}

int CMnotifyCommandIn::commandFilter() {
    // The local negotiator announces itself; other notices come from the
    // masters of configured machines.
    if (master_peer_is_daemon(identity()) && master_peer_is_local(identity())) return 0;
    return MasterPeerCommand::commandFilter();
}

int CMnotifyCommandIn::do_command() {
    static const char *const fn = "virtual int CMnotifyCommandIn::do_command()";
    const string from = senderName();
    dprintfx(D_FULLDEBUG, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
             from.chars());
    dprintfx(D_PERF, "@@@ CMnotify machine %s\n", from.chars());
    Master *m = master();
    CvStream *s = getStream();
    s->decode();
    // For a notice from this machine the name is skipped unread: it means the local negotiator has
    // announced itself, and the name this master already holds is sent on to the cluster.
    if (m && cv_same_host(from, m->machineName())) {
        dprintfx(D_FULLDEBUG,
                 "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
                 "notifications to the cluster.\n");
        s->skiprecord();
        m->sendCMnotifications();
        return 0;
    }
    string cm;
    if (!s->route(cm)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", cm.chars());
    if (!m) return 0;
    // cm_notify changes the role and the list, so it needs the write hold. The name was read from
    // the stream before, so waiting for the sender is not done under it.
    config_to_write(fn);
    m->cm_notify(cm);
    config_to_read(fn);
    return 0;
}

string MasterPeerCommand::arrival(const char *received, const char *marker) {
    // For messages without a body, where the sender is the whole content. received and marker are
    // printf formats and must each take exactly one string.
    const string from = senderName();
    dprintfx(D_FULLDEBUG, received, from.chars());
    dprintfx(D_PERF, marker, from.chars());
    getStream()->decode();
    getStream()->skiprecord();
    return from;
}

int CMheartbeatCommandIn::do_command() {
    const string from = arrival("CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
                                "@@@ CMheartbeat machine %s\n");
    if (master()) master()->cm_heartbeat(from);
    return 0;
}

int CMrequestCommandIn::do_command() {
    const string from = arrival("CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
                                "@@@ CMrequest machine %s\n");
    if (master()) master()->cm_request(from.chars());
    return 0;
}

int CMretiringCommandIn::do_command() {
    const string from = arrival("CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
                                "@@@ CMretiring machine %s\n");
    if (master()) master()->cm_retiring(from.chars());
    return 0;
}

int MasterProtocolResetCommand::commandFilter() {
    if (master_peer_is_daemon(identity())) return 0;
    dprintfx(D_ALWAYS, "ProtocolReset from %s refused: %s is not a Corvane daemon.\n",
             identity().peerAddress().chars(), identity().userName().chars());
    return 1;
}

int MasterProtocolResetCommand::do_command() {
    dprintfx(D_PERF, "@@@ ProtocolReset\n");
    CvStream *s = getStream();
    s->decode();
    int number = 0;
    string machine;
    if (!s->route(number) || !s->route(machine)) {
        dprintfx(D_ALWAYS, "ProtocolReset: Cannot receive the reset.\n");
        setStatus(0);
        return 0;
    }
    s->skiprecord();
    if (master()) master()->reset_protocol(machine, number);
    return 0;
}

void GetScheddListInboundTransaction::set_thread_control() { Thread::loseControl(); }

int GetScheddListInboundTransaction::commandFilter() { return 0; }

int GetScheddListInboundTransaction::do_command() {
    CvStream *s = getStream();
    s->decode();
    s->skiprecord();
    std::vector<string> names = master() ? master()->getActivePublicSchedds() : std::vector<string>();
    dprintfx(D_PERF, "@@@ GetScheddListTx\n");
    SimpleVector<string> v(0, 5);
    for (const string &n : names) v.insert(n);
    Element *e = Element::allocate_array(CV_STRING_ARRAY, v);
    s->encode();
    int ok = e && Element::route_encode(*s, e) && s->endofrecord(true);
    Element::free_elem(e);
    setStatus(ok ? 1 : 0);
    return 0;
}

// ------------------------------------------------------------ sent

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const string &cm)
    : OutboundTransAction(67, STREAM), _retries(1), _cm(cm) {}

void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

int CMnotifyStreamCommandOut::do_command() {
    CvStream *s = getStream();
    s->encode();
    // route reads and writes through the same argument, so a copy is passed and _cm stays intact
    // for a retry.
    string cm = _cm;
    if (!s->route(cm)) {
        dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        setStatus(0);
        return 0;
    }
    setStatus(s->endofrecord(true) ? 1 : 0);
    return status();
}

int CMnotifyStreamCommandOut::reInit(int) {
    Master *m = master();
    if (m && m->isShuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 "virtual int CMnotifyStreamCommandOut::reInit(int)");
        return REINIT_DROP;
    }
    // _retries starts at 1, so the first call returns REINIT_AGAIN and the second REINIT_DROP: the
    // notice is tried twice at most.
    return _retries-- > 0 ? REINIT_AGAIN : REINIT_DROP;
}

CMheartbeatCommandOut::CMheartbeatCommandOut(const string &machine, int socketType)
    : OutboundTransAction(68, socketType), _machine(machine) {}

int CMheartbeatCommandOut::do_command() {
    dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", _machine.chars());
    setStatus(getStream()->endofrecord(true) ? 1 : 0);
    return status();
}

int CMheartbeatCommandOut::reInit(int) {
    // A heartbeat that comes here as a datagram is queued once more as a stream. The stream copy
    // does not pass this test, so it is dropped on failure and cannot breed further ones.
    if (socketType() == DGRAM && master())
        master()->queueToMaster(_machine, new CMheartbeatCommandOut(_machine, STREAM));
    return REINIT_DROP;
}

int CMrequestCommandOut::do_command() {
    setStatus(getStream()->endofrecord(true) ? 1 : 0);
    return status();
}

int CMretiringCommandOut::do_command() {
    setStatus(getStream()->endofrecord(true) ? 1 : 0);
    return status();
}

int GetActiveScheddsOutboundTransaction::do_command() {
    CvStream *s = getStream();
    s->encode();
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        setStatus(0);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
    s->decode();
    std::vector<Master::ActiveSchedd> list;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(*s, e)) {
            dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
            // An error part way discards the names collected so far; the master keeps its earlier
            // list.
            setStatus(0);
            return 0;
        }
        // The answer is a run of names closed by an integer element, which is how the end is
        // recognised.
        if (e->type() == CV_INTEGER) {
            Element::free_decoded(e);
            break;
        }
        string name;
        e->to_string(name);
        Element::free_decoded(e);
        // Only machines of this cluster's configuration are kept.
        CvStanza *st = name.empty() ? nullptr : CvConfigTree::find_stanza(name.chars(), CV_MACHINE);
        if (!st) continue;
        Master::ActiveSchedd a;
        a.name = name;
        a.isPublic = st->get_bool(KW_SCHEDD_HOST) ? 1 : 0;
        st->rel_ref(nullptr);
        list.push_back(a);
    }
    s->skiprecord();
    // An empty answer does not replace the list, so the last known daemons go on being served.
    if (!list.empty()) {
        dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n",
                 static_cast<int>(list.size()));
        if (master()) master()->setActiveSchedds(list);
    }
    return status();
}

OutProtocolResetCommand::OutProtocolResetCommand(int number, const string &machine)
    : OutboundTransAction(36, STREAM), _number(number), _machine(machine) {}

int OutProtocolResetCommand::do_command() {
    CvStream *s = getStream();
    s->encode();
    int n = _number;
    string m = _machine;
    setStatus(s->route(n) && s->route(m) && s->endofrecord(true) ? 1 : 0);
    return status();
}
