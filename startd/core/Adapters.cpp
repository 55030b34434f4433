// The execution daemon's switch adapters: the machine's adapters from its
// adapter stanzas, the bad-adapter list, the reaction to a switch-table
// error (mail, action, drain) and to recovery.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Step.h"
#include "cvapi/threads/Thread.h"
#include "startd/core/Startd.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/step/SwitchTables.h"

namespace {

const CvCluster *cluster_config() {
    return CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
}

int drain_on_error() {
    const CvCluster *c = cluster_config();
    return c != nullptr && c->get_bool(KW_DRAIN_ON_SWITCH_TABLE_ERROR);
}

// The switch adapters the configuration describes for this machine (the
// caller deletes them).
struct ConfiguredSwitches {
    ConfiguredSwitches() { CvSwitchDriver::localAdapters(list); }
    ~ConfiguredSwitches() {
        for (CvSwitchAdapter *a : list) delete a;
    }
    std::vector<CvSwitchAdapter *> list;
};

int bad_adapter_count() { return Startd::theStartd != nullptr ? Startd::theStartd->badAdapterCount() : 0; }

const int kActionSeconds = 300;

}  // namespace

// ---- the machine's switch adapters -------------------------------------------------------

void Startd::configureSwitchAdapters() {
    Step::switchAdapterHook = startd_switch_adapter_for;
    StarterTable::badAdaptersHook = bad_adapter_count;
    const CvCluster *c = cluster_config();
    StarterTable::resumeOnAdapterRecovery = c != nullptr && c->get_bool(KW_RESUME_ON_ADAPTER_RECOVERY);
    if (!_execute_dir.empty()) {
        string dir = _execute_dir;
        dir += "/adapters";
        CvSwitchDriver::setDirectory(dir);
    }
    if (_machine == nullptr) return;
    ConfiguredSwitches configured;
    _machine->lock(__PRETTY_FUNCTION__);
    for (CvSwitchAdapter *s : configured.list) {
        CvSwitchAdapter *a = dynamic_cast<CvSwitchAdapter *>(_machine->get_adapter_by_name(s->adapterName()));
        if (a == nullptr) {
            a = new CvSwitchAdapter();
            a->setAdapterName(s->adapterName());
            _machine->addAdapter(a);
        }
        a->setNetworkType(s->networkType());
        a->setNetworkId(s->networkId());
        a->setAdapterId(s->adapterId());
        a->setTotalWindows(s->windowCount(0));
        a->windowIds().setAll(s->windowIds().all());
    }
    _machine->setChangebit(25003);
    _machine->unlock(__PRETTY_FUNCTION__);
}

// ---- bad adapters ----------------------------------------------------------------------------

int Startd::badAdapterCount() {
    bad_adapters_lock.pr();
    const int n = (int)_bad_adapters.size();
    bad_adapters_lock.v();
    return n;
}

void Startd::adapterFailure(CvSwitchAdapter *adapter) {
    if (adapter == nullptr) return;
    dprintfx(D_LOCKING, "%s: Attempting to lock bad adapters lock for write, value = %d\n",
             __PRETTY_FUNCTION__, bad_adapters_lock.value());
    bad_adapters_lock.p();
    int known = 0;
    for (CvSwitchAdapter *a : _bad_adapters) known |= a == adapter;
    if (!known) {
        adapter->get_ref(__PRETTY_FUNCTION__);
        _bad_adapters.push_back(adapter);
    }
    bad_adapters_lock.v();
    handleSWTBLerror(adapter);
}

void Startd::adapterRecovery(CvSwitchAdapter *adapter) {
    if (adapter != nullptr) {
        bad_adapters_lock.p();
        CvSwitchAdapter *gone = nullptr;
        for (auto it = _bad_adapters.begin(); it != _bad_adapters.end(); ++it)
            if (*it == adapter) {
                gone = *it;
                _bad_adapters.erase(it);
                break;
            }
        const int left = (int)_bad_adapters.size();
        bad_adapters_lock.v();
        if (gone != nullptr) gone->rel_ref(__PRETTY_FUNCTION__);
        if (left > 0) return;
    }
    _starter_table.resumeStartdOnAdapterRecovery();
}

void StarterTable::resumeStartdOnAdapterRecovery() {
    dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n",
             (int)Global_Status.load());
    if (resumeOnAdapterRecovery && Global_Status.load() == (DRAIN | SWITCH_DRAIN)) {
        dprintfx(D_ALWAYS, "Resume Startd on Adapter Recovery.\n");
        resume();
    }
}

void Startd::restoreWindows() {
    bad_adapters_lock.pr();
    std::vector<CvSwitchAdapter *> copy = _bad_adapters;
    for (CvSwitchAdapter *a : copy) a->get_ref(__PRETTY_FUNCTION__);
    bad_adapters_lock.v();
    for (CvSwitchAdapter *a : copy) {
        a->restoreWindows();
        a->rel_ref(__PRETTY_FUNCTION__);
    }
}

void Startd::reviewWindows() {
    ConfiguredSwitches configured;
    bad_adapters_lock.p();
    std::vector<CvSwitchAdapter *> moved;
    for (auto it = _bad_adapters.begin(); it != _bad_adapters.end();) {
        int current = 0;
        for (CvSwitchAdapter *s : configured.list) current |= s->adapterName() == (*it)->adapterName();
        if (!current) {
            moved.push_back(*it);
            it = _bad_adapters.erase(it);
        } else {
            ++it;
        }
    }
    const int left = (int)_bad_adapters.size();
    bad_adapters_lock.v();
    for (CvSwitchAdapter *a : moved) {
        a->windowIds().resetBadWindows();
        a->rel_ref(__PRETTY_FUNCTION__);
    }
    if (left > 0)
        handleSWTBLerror(nullptr);
    else
        _starter_table.resumeStartdOnAdapterRecovery();
}

// ---- a switch-table error ----------------------------------------------------------------------

int Startd::parseSwitchTableAction(const string &setting, std::vector<std::string> &argv) {
    argv.clear();
    std::string word;
    for (const char *c = setting.chars();; ++c) {
        if (*c == '\0' || *c == ' ' || *c == '\t') {
            if (!word.empty()) argv.push_back(word);
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    if (argv.empty() || (argv.size() == 1 && strcasecmp(argv[0].c_str(), "NONE") == 0)) {
        argv.clear();
        return 0;
    }
    if (argv[0][0] != '/') {
        argv.clear();
        return -1;
    }
    return 1;
}

int Startd::runSwitchTableAction(const std::vector<std::string> &argv, int seconds) {
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string pending;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int killed = 0;
    for (;;) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            dprintfx(D_ALWAYS, "action_on_switch_table_error \"%s\" still runs after %d seconds; killed.\n",
                     argv[0].c_str(), seconds);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = 1;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        const int r = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, (size_t)n);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            dprintfx(D_ALWAYS, "action_on_switch_table_error: %s\n", pending.substr(0, nl).c_str());
    }
    if (!pending.empty()) dprintfx(D_ALWAYS, "action_on_switch_table_error: %s\n", pending.c_str());
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) return -1;
    dprintfx(D_ALWAYS, "action_on_switch_table_error ended with status %d.\n",
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void run_action_thread(void *arg) {
    std::vector<std::string> *argv = static_cast<std::vector<std::string> *>(arg);
    Startd::runSwitchTableAction(*argv, kActionSeconds);
    delete argv;
}

}  // namespace

void Startd::handleSWTBLerror(CvSwitchAdapter *adapter) {
    if (_switch_table_error_mail) return;
    _switch_table_error_mail = 1;
    if (adapter != nullptr) swtblErrorMail(adapter);
    std::vector<std::string> argv;
    const int parsed = parseSwitchTableAction(_switch_table_action, argv);
    if (parsed < 0)
        dprintfx(D_ALWAYS,
                 "ACTION_ON_SWITCH_TABLE_ERROR \"%s\" is not an absolute program path; nothing is run.\n",
                 _switch_table_action.chars());
    if (parsed > 0) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", _switch_table_action.chars());
        // Its own thread: the daemon does not wait for the program.
        std::vector<std::string> *copy = new std::vector<std::string>(argv);
        if (Thread::start(Thread::default_attrs, run_action_thread, copy, 0, "Startd::switchTableAction") <
            0) {
            dprintfx(D_ALWAYS, "Can't start new thread to run action_on_switch_table_error.\n");
            delete copy;
        }
    }
    if (drain_on_error()) {
        const int rc = Thread::start(Thread::default_attrs, &Startd::drainStartdOnSWTBLerror, this, 0,
                                     "Startd::drainStartd");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
            ::_exit(1);
        }
    }
}

void Startd::drainStartdOnSWTBLerror(void *self) { static_cast<Startd *>(self)->_starter_table.drain(1); }

void Startd::swtblErrorMail(CvSwitchAdapter *adapter) {
    dprintfx(D_STARTD, "Reporting Switch Table failure to administrators.\n");
    const char *host = _machine != nullptr ? _machine->name().chars() : "";
    const int drain = drain_on_error();
    string body, line;
    line.sprintf("Error unloading the switch table on \"%s\"\n\n", host);
    body += line;
    if (drain) {
        line.sprintf("The %s daemon on \"%s\" is being drained.\n\n", programName().chars(), host);
        body += line;
    }
    if (adapter != nullptr && adapter->sub_type() == 94) {
        body +=
            "Check the adapter's state with the diagnosis tools of its adapter family before the\n"
            "switch tables are loaded on it again.\n\n";
    } else {
        line.sprintf(
            "Check the state of adapter %s and the windows of its switch tables with the\n"
            "adapter diagnosis tools of this machine.\n\n",
            adapter != nullptr ? adapter->adapterName().chars() : "");
        body += line;
    }
    if (drain)
        body +=
            "Once the switch table problem has been corrected the startd \ncan be resumed using the command "
            "\"cvctl -h <host> resume startd\".\n";
    mailAdministrators("Corvane Problem\n", body);
}
