// The virtual network interfaces of steps under the checkpoint library
// (see ParallelMgr.h): mounted through kivo-ifcfg, unmounted with
// "/sbin/ifconfig <name> down". Neither runs through a shell; the name
// kivo-ifcfg prints is taken only when it is an interface name.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Machine.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Process.h"
#include "starter/VirtualInterface.h"
#include "starter/jobmgr/ParallelMgr.h"
#include "starter/jobmgr/StatusMgr.h"

// Accepts 1 to 15 characters, the most a Linux interface name can hold beside its terminator.
// "eth0:1" passes, while "eth0 up" fails on the blank. The cast matters because isalnum is
// undefined for negative char values.
int cv_good_interface_name(const char *name) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > 15) return 0;
    for (const char *p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '.' && *p != ':' && *p != '-')
            return 0;
    return 1;
}

// A helper beside the starter wins if it can be executed; otherwise the installed path is returned
// without a test, and a missing file shows up when the helper is started.
string cv_kivo_ifcfg_path() {
    string beside = JobMgr::starterDirectory() + "/kivo-ifcfg";
    return access(beside.chars(), X_OK) == 0 ? beside : string("/usr/libexec/kivo-ifcfg");
}

// Returns 0 with the new interface in name, or -1 with the text in error and name untouched.
// Success is judged by the name the helper prints; its exit code is only logged.
int cv_mount_virtual_interface(const string &helper, const string &physnet, const string &address,
                               const string &netmask, string &name, string &error) {
    static const char *const fn =
        "void ParallelMgr::createVirtualInterface(const String&, const String&, const String&, String&)";
    dprintfx(D_CKPT, "CKPT: Mount virtual address %s (physnet %s, vmask %s).\n", address.chars(),
             physnet.chars(), netmask.chars());
    // Built for the log only. The helper gets its arguments through argv, so blanks or shell
    // characters in them have no effect.
    string command = helper + " " + physnet + " " + address + " " + netmask + " /var/lock/kvo_ivp";
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", command.chars());
    char *argv[] = {const_cast<char *>("kivo-ifcfg"),        const_cast<char *>(physnet.chars()),
                    const_cast<char *>(address.chars()),     const_cast<char *>(netmask.chars()),
                    const_cast<char *>("/var/lock/kvo_ivp"), nullptr};
    Process p;
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    NetProcess *np = NetProcess::theNetProcess;
    // Root is taken just for starting the child. errno is copied before unsetEuid, which could
    // change it.
    if (np) np->setEuid(0);
    int rc = p.open(nullptr, fds, helper.chars(), argv);
    int e = errno;
    if (np) np->unsetEuid();
    if (rc != 0) {
        error.sprintf("%s: 2512-905 Cannot fork process for %s. errno=%ld [%s]\n", dprintf_command(),
                      "kivo-ifcfg", static_cast<long>(e), strerror(e));
        return -1;
    }
    delete fds[0];
    char buf[8193];
    string last;
    int failed = 0;
    for (;;) {
        ssize_t n = fds[1]->read(buf, sizeof buf - 1);
        dprintfx(D_STREAM, "%s: Read on stdout pipe returns %d.\n", fn, static_cast<int>(n));
        if (n < 0) {
            // EIO stands in for a zero errno so that failed is nonzero after every read error; the
            // tests below depend on that.
            failed = errno ? errno : EIO;
            break;
        }
        if (n == 0) break;
        buf[n] = '\0';
        // Each read is cut at its first newline and replaces the one before. Reads of "eth0\n" and
        // then "eth0:1\n" leave "eth0:1", and one read holding two lines keeps the first.
        if (char *nl = strchr(buf, '\n')) *nl = '\0';
        dprintfx(D_CKPT, "CKPT: Read \"%s\" from kivo-ifcfg.\n", buf);
        last = buf;
    }
    string err_text;
    for (;;) {
        ssize_t n = fds[2]->read(buf, sizeof buf - 1);
        if (n <= 0) break;
        buf[n] = '\0';
        // Beyond the cap the text is dropped but reading goes on, so the helper does not block on
        // a full pipe. The test comes before the append, so the text may pass 65536 by up to one
        // buffer.
        if (err_text.length() < 65536) err_text += buf;
    }
    delete fds[1];
    delete fds[2];
    // Reaps the child after both pipes have been read, and makes its status available for the log
    // line.
    p.wait_for_child(-1);
    dprintfx(D_CKPT, "CKPT: kivo-ifcfg exited with rc=%d.\n", (p.status() >> 8) & 0xff);
    if (failed || last.empty() || !cv_good_interface_name(last.chars())) {
        if (!last.empty() && !failed)
            dprintfx(D_ALWAYS, "CKPT: kivo-ifcfg named no usable interface: \"%s\".\n", last.chars());
        if (!err_text.empty()) dprintfx(D_ALWAYS, "CKPT: kivo-ifcfg: %s", err_text.chars());
        error.sprintf("%s: 2512-946 Unable to create interface for virtual address %s on %s.\n",
                      dprintf_command(), address.chars(), JobMgr::localMachineName().chars());
        if (failed) {
            // The cause goes first, as a chained error explains it.
            string cause;
            cause.sprintf("%s: 2512-020 Internal error: %s (file: %s line: %d).\n", dprintf_command(),
                          (string("Unable to read from child process pipe: errno=") + string(failed)).chars(),
                          "starter/ParallelMgr", 468);
            error = cause + error;
        }
        return -1;
    }
    name = last;
    return 0;
}

// Tests the name again before it becomes an argument of a command run as root. A refusal and a
// failed command both give -1.
int cv_unmount_virtual_interface(const string &name) {
    if (!cv_good_interface_name(name.chars())) {
        dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", name.chars());
        return -1;
    }
    char *argv[] = {const_cast<char *>("ifconfig"), const_cast<char *>(name.chars()),
                    const_cast<char *>("down"), nullptr};
    Process p;
    NetProcess *np = NetProcess::theNetProcess;
    if (np) np->setEuid(0);
    int rc = p.spawnv(nullptr, -1, nullptr, "/sbin/ifconfig", argv);
    if (np) np->unsetEuid();
    // The chain matters: a child that did not start is not waited for, and its status is not
    // looked at.
    int ok = rc == 0 && p.wait_for_child(-1) == 1 && p.status() == 0;
    if (ok)
        dprintfx(D_CKPT, "CKPT: removeVirtualInterface successfully unmounted %s.\n", name.chars());
    else
        dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", name.chars());
    return ok ? 0 : -1;
}

// Turns the -1 into a thrown CvError pointer; whoever catches it has to delete it, as
// mountVirtualInterfaces does.
void ParallelMgr::createVirtualInterface(const string &physnet, const string &address, const string &netmask,
                                         string &name) {
    string error;
    if (cv_mount_virtual_interface(cv_kivo_ifcfg_path(), physnet, address, netmask, name, error) != 0)
        throw new CvError(D_ALWAYS, 1, nullptr, "%s", error.chars());
}

// The result is dropped on purpose of the signature: a failure is only logged, so
// unmountVirtualInterfaces goes on with the remaining names.
void ParallelMgr::removeVirtualInterface(string &name) { cv_unmount_virtual_interface(name); }

namespace {

bool listed(const std::vector<string> &list, const string &a) {
    for (const string &x : list)
        if (x == a) return true;
    return false;
}

}  // namespace

// Collects the addresses first and mounts them afterwards. Returns 0 when all are mounted or the
// step needs none, and 1 after the first failure has been passed to stepError.
int ParallelMgr::mountVirtualInterfaces() {
    JobStep *js = dynamic_cast<JobStep *>(_step);
    StepVars *sv = js ? js->stepVars() : nullptr;
    if (sv == nullptr || (sv->_flags & 0x100) == 0) return 0;
    dprintfx(D_CKPT, "CKPT: This is a savoplex job.  Mount virtual interfaces.\n");
    std::vector<string> masters;
    if (masterTask() && !_step->_kyv_virtual_ip.empty()) {
        masters.push_back(_step->_kyv_virtual_ip);
        dprintfx(D_CKPT, "CKPT: Add master virtual address %s. masterVIPList size is now %d.\n",
                 _step->_kyv_virtual_ip.chars(), static_cast<int>(masters.size()));
    }
    // The tasks of this machine other than the master reach their peers
    // through the machine's own virtual address, and each adapter their
    // usages hold through the usage's own (on the adapter's network).
    std::vector<string> apps, physnets;
    const string local = localMachineName();
    UiLink<Node> *nc = nullptr;
    for (Node *n = _step->getFirstNode(nc); n; n = _step->getNextNode(nc)) {
        bool tasks = false;
        UiLink<Task> *tc = nullptr;
        // Stops at the first task that is not the master; a node with only a master task adds no
        // addresses.
        for (Task *t = n->getFirstTask(tc); t && !tasks; t = n->getNextTask(tc))
            tasks = t->task_type() != Task::TASK_MASTER;
        if (!tasks) continue;
        for (NodeMachineUsage *u : n->machineUsages()) {
            const string &name = u->machine() ? u->machine()->name() : u->machineName();
            const string &vip = u->zukVirtualIp();
            if (name != local) continue;
            if (!vip.empty() && !listed(masters, vip)) {
                masters.push_back(vip);
                dprintfx(D_CKPT, "CKPT: Add virtual address %s. masterVIPList size is now %d.\n", vip.chars(),
                         static_cast<int>(masters.size()));
            }
            for (NodeMachineUsage::AdapterEntry &e : u->adapters()) {
                CvAdapterUsage *au = e.usage;
                const string &a = au ? au->interfaceAddressVirtual() : string();
                // An address goes into one list only, and once, so several usages sharing it lead
                // to a single mount.
                if (!au || a.empty() || listed(masters, a) || listed(apps, a)) continue;
                string net;
                au->evaluateAdapterPhysnet(net);
                // apps and physnets grow together, so the same index gives an address and its
                // network.
                apps.push_back(a);
                physnets.push_back(net);
                dprintfx(D_CKPT, "CKPT: Add virtual address %s for adapter %s. appVIPList size is now %d.\n",
                         a.chars(), au->_adapter_name.chars(), static_cast<int>(apps.size()));
            }
        }
    }
    // A restart finds its master addresses where the checkpoint left them.
    if (sv->_flags & StepVars::SV_RESTART_FROM_CKPT) masters.clear();
    // Mounted in order, masters first; the first that fails ends the step.
    std::vector<string> nets(masters.size(), _step->_primary_network);
    // nets is extended in step with masters, each master address being paired with the primary
    // network. Two masters and one adapter address give three entries in both lists.
    masters.insert(masters.end(), apps.begin(), apps.end());
    nets.insert(nets.end(), physnets.begin(), physnets.end());
    // Computed after the merge: with 3 entries of which 1 is an adapter address, first_app is 2.
    // It only decides which log line is written.
    const size_t first_app = masters.size() - apps.size();
    for (size_t i = 0; i < masters.size(); ++i) {
        string name;
        try {
            createVirtualInterface(nets[i], masters[i], _step->_virtual_netmask, name);
        } catch (CvError *e) {
            string error;
            e->explain(error);
            delete e;
            stepError(error, 12);
            return 1;
        }
        // Reported after each mount and not once at the end, so that interfaces mounted before a
        // later failure are already known to the status manager, whose list
        // unmountVirtualInterfaces reads.
        _status_mgr->vipInterfaceMounted(name);
        if (i < first_app)
            dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s.\n", name.chars());
        else
            dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s for application task.\n",
                     name.chars());
    }
    return 0;
}

void ParallelMgr::unmountVirtualInterfaces() {
    if (!_status_mgr->vipMounted) return;
    dprintfx(D_CKPT, "CKPT: This is a savoplex job.  Unmount virtual interfaces.\n");
    // The last mounted first: taking an alias of a subnet down takes the
    // later ones of that subnet with it.
    for (int i = _status_mgr->vipInterfaces.size() - 1; i >= 0; --i)
        removeVirtualInterface(_status_mgr->vipInterfaces[i]);
    // Comes after the loop, which still reads the status manager's list.
    _status_mgr->vipInterfacesUnmounted();
}
