// Virtual IP addresses of parallel SavoPlex steps: taken from the vipserver
// of each network of the step at its first start, recorded in the step and
// in the VIP file that a restart reads back, and given back at its end.
//
// The networks of a step: element 0 is its primary network (the KYV
// process, every machine's ZUK daemon and the adapter usages without
// interface data use it); every further physnet of the IP usages of the
// first machine of the first node is one more. Each machine group (one
// machine usage record of a node) gets one address of every network, and
// network 0 one more for the KYV process.
//
// The walk over the step's task instances: the nodes in order, in each
// node its machine usage records in order (a machine group each), on each
// machine the tasks that are not the master task, each task's instances
// there (its instance count times the record's count). Instances are
// numbered from 0 over the step; every instance on a machine uses that
// machine's adapter usages.
//
// The VIP file, one record per line:
//   CV_API_VERSION::version=340
//   STEP_KYV::virtual_ip=<address>
//   STEP::step_zuk_count=<machine groups>
//   then per machine group
//   STEP_ZUK::virtual_ip=<address>:task_instance_count=<instances>
//   and per instance of the group
//   TASK_INSTANCE::task_id=<id>:task_instance_adapter_count=<usages>
//   TASK_INSTANCE_ADAPTER::virtual_ip=<address>   (one per usage)
// It is made in the daemon's spool under a unique name and copied, as the
// job's owner, to ".ckpt_vip.dat" in the step's checkpoint subdirectory.
//
// A step from the network whose instances or machines are missing is
// refused (the start fails and the step is rejected) rather than ending
// the daemon.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvapi/api/DrevisaVipClient.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/model/Adapter.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Node.h"
#include "cvapi/model/StepVars.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/threads/Process.h"
#include "schedd/completion/Monitor.h"
#include "schedd/core/LmDaemon.h"
#include "schedd/store/LmJob.h"
#include "schedd/store/ScheddStore.h"

namespace {

// Gives a step its virtual addresses on one of two paths chosen by startSavoPlexStep. A first
// start asks the vipservers for new ones, stores them in the step's records and writes them to a
// file copied to the checkpoint subdirectory; a restart reads that file and claims the same
// addresses again. Both paths number machine groups and task instances with walk, so a file fits
// only a step that walks alike. What is stored in the step is what releaseVirtualAddresses later
// collects and gives back.
enum { VIP_FILE_VERSION = 340 };
// Bits of StepVars::_flags, tested with a mask. Flags of 0x102, for example, have both the
// SavoPlex and the restart bit set: addSavoPlexVirtualInfo leaves such a step alone and
// startSavoPlexStep takes the restart path.
enum { SV_RESTART_FROM_CKPT = 0x2, SV_MPICH = 0x40, SV_SAVOPLEX = 0x100 };
const char *const kVipName = ".ckpt_vip.dat";

// Positions in this list are handed out as network numbers by usage_network, so entries are only
// ever appended and never reordered.
typedef std::vector<LmStep::VipNetwork> Networks;

// One task instance of the walk.
struct Instance {
    int taskId;
    int group;  // machine index
    NodeMachineUsage *usage;
};

// One machine group: its record and its instances.
struct Group {
    // Borrowed from the step's node, as in Instance; a group must not outlive the step it was
    // walked from.
    NodeMachineUsage *usage;
    std::vector<Instance> instances;
};

// The machine groups of the step in walk order; false with the reason in
// `why` when a record names no machine.
bool walk(Step *step, std::vector<Group> &groups, string &why) {
    int id = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->getFirstNode(nc); n; n = step->getNextNode(nc)) {
        for (NodeMachineUsage *u : n->machineUsages()) {
            Group g;
            g.usage = u;
            // The number this group will have once it is appended below. It also picks the group's
            // address in each network's list.
            const int index = static_cast<int>(groups.size());
            UiLink<Task> *tc = nullptr;
            for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc)) {
                // Skipped before the numbering, so a master task uses up no instance id.
                if (t->task_type() == Task::TASK_MASTER) continue;
                // A count of zero or less is taken as 1. A task with 2 instances on a record with
                // count 3 gives 6 instances; with both counts 0 it gives 1.
                const int count =
                    (t->num_tasks() > 0 ? t->num_tasks() : 1) * (u->count() > 0 ? u->count() : 1);
                for (int i = 0; i < count; ++i) {
                    // Tested per instance, so a record without a machine name is accepted as long
                    // as no instance would run there. On failure the group being built is not
                    // appended, while the earlier groups stay in the list for the caller.
                    if (u->machineName().empty()) {
                        why.sprintf("Step %s task %d has a NULL machine.", step->id().chars(), id);
                        return false;
                    }
                    g.instances.push_back({id++, index, u});
                }
            }
            // Appended even without instances: the record still counts as a machine, and the
            // numbers of the groups after it depend on that.
            groups.push_back(g);
        }
    }
    return true;
}

// The adapter stanza of `machine` whose adapter is `adapter`; referenced.
CvStanza *adapter_stanza(const string &machine, const string &adapter) {
    // A stanza that is found comes with a reference that has to be given back. This one is kept
    // until the loop over its list has ended; the adapter stanzas that do not match are released
    // as the loop goes, and the matching one is left to the caller to release.
    CvStanza *m = CvConfigTree::find_stanza(machine.chars(), CV_MACHINE);
    if (!m) return nullptr;
    CvStanza *found = nullptr;
    for (const string &name : m->get_list(KW_ADAPTER_STANZAS)) {
        CvStanza *a = CvConfigTree::find_stanza(name.chars(), CV_ADAPTER_STANZA);
        if (!a) continue;
        if (strcmp(a->get_string(KW_ADAPTER_NAME), adapter.chars()) == 0) {
            found = a;
            break;
        }
        a->rel_ref("adapter_stanza");
    }
    m->rel_ref("adapter_stanza");
    return found;
}

// An adapter usage without its interface's address or netmask takes them
// from its adapter and from the adapter stanza of its machine.
void fill_interface(NodeMachineUsage *u, NodeMachineUsage::AdapterEntry &e) {
    CvAdapterUsage *au = e.usage;
    if (!au || au->_adapter_name.empty()) return;
    // The adapter comes first and the stanza is only asked for what is still missing; values
    // already present are not overwritten.
    if (au->_interface_address.empty() && e.adapter) au->_interface_address = e.adapter->interfaceAddress();
    if (!au->_interface_address.empty() && !au->_interface_netmask.empty()) return;
    CvStanza *a = adapter_stanza(u->machineName(), au->_adapter_name);
    // Without a stanza the netmask can stay empty. The usage then does not count as an IP usage
    // and is served from network 0.
    if (!a) return;
    if (au->_interface_address.empty()) au->_interface_address = a->get_string(KW_INTERFACE_ADDRESS);
    if (au->_interface_netmask.empty()) au->_interface_netmask = a->get_string(KW_INTERFACE_NETMASK);
    a->rel_ref("fill_interface");
}

// Depends on the netmask, so fill_interface has to run before this test. Otherwise a usage whose
// netmask stands only in the configuration would be placed on network 0 instead of its own
// physnet.
bool ip_usage(const CvAdapterUsage *au) {
    return !au->_adapter_name.empty() && !au->_interface_netmask.empty();
}

// Compares the names exactly and returns the first match, or -1. A physnet with the same name as
// the primary network therefore gives 0 and gets no second entry.
int find_network(const Networks &nets, const string &name) {
    for (size_t i = 0; i < nets.size(); ++i)
        if (nets[i].name == name) return static_cast<int>(i);
    return -1;
}

// The network of an adapter usage in `nets`: 0 for a usage that is not an
// IP usage; for an IP usage the network of its physnet, appended when
// `add` and not there yet. -1 (logged) when the physnet cannot be had, -2
// (logged) for a physnet the list lacks when not `add`.
int usage_network(Networks &nets, const CvAdapterUsage *au, bool add, const char *fn, const string &sid,
                  int task) {
    if (!ip_usage(au)) return 0;
    string physnet;
    au->evaluateAdapterPhysnet(physnet);
    if (physnet.empty()) {
        dprintfx(D_ALWAYS, "%s: %s: Cannot determine physnet for task %d.\n", fn, sid.chars(), task);
        return -1;
    }
    int net = find_network(nets, physnet);
    if (net >= 0) return net;
    if (!add) {
        dprintfx(D_ALWAYS, "%s: %s: Physnet for task %d is inconsistent with the rest of the step.\n", fn,
                 sid.chars(), task);
        return -2;
    }
    // The new entry starts without addresses; the callers that pass add insert the address they
    // hold right after this returns.
    LmStep::VipNetwork n;
    n.name = physnet;
    nets.push_back(n);
    return static_cast<int>(nets.size()) - 1;
}

// The same address is met more than once: a ZUK daemon and a usage on network 0 of the same group
// share one, and all instances of a group repeat it. Listing it once keeps it from being passed to
// the vipserver twice.
void add_unique(SimpleVector<string> &list, const string &a) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == a) return;
    list.insert(a);
}

void time_line(const char *what) {
    // Checked first so that the clock is read only when the line will be printed.
    if (!dprintf_flag_is_set(D_CKPT)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s.\n", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec),
             what);
}

// Null both when there is no cluster configuration and when the cluster has no client for the
// network; the callers treat the two alike.
DrevisaVipClient *vipserver(const string &network) {
    CvCluster *c = CvConfigTree::cluster();
    return c ? c->findVipserver(network) : nullptr;
}

// Takes over the caught error, which is thrown as a pointer: it is logged and deleted here, so the
// caller must not touch it again.
void explain(CvError *e) {
    e->explain(D_ALWAYS);
    delete e;
}

// Gives back each network's list (the failure of a first start).
void release_lists(const Networks &nets, const char *fn, const string &stepId) {
    // Works from the lists as the vipservers filled them, not from the step, because a start can
    // fail before any address has been stored in the step's records. A network without a client or
    // with an error is logged and the remaining ones still get their turn.
    for (const LmStep::VipNetwork &n : nets) {
        if (n.addresses.size() == 0) continue;
        DrevisaVipClient *c = vipserver(n.name);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, stepId.chars(),
                     n.name.chars());
            continue;
        }
        c->get_ref(fn);
        try {
            time_line("before release");
            c->release(n.addresses, stepId.chars());
            time_line("after release");
        } catch (CvError *e) {
            explain(e);
        }
        c->rel_ref(fn);
    }
}

// Adds no newline, so the caller's text must end in one. A short write counts as a failure just
// like an error.
bool write_line(int fd, const string &line) {
    const size_t len = strlen(line.chars());
    return write(fd, line.chars(), len) == static_cast<ssize_t>(len);
}

}  // namespace

// An absolute checkpoint file name is used alone, a relative one is put under the checkpoint
// directory: directory /ckpt with file job1 gives /ckpt/job1, while file /data/job1 gives
// /data/job1. A step without StepVars gives an empty string.
string LmStep::ckptSubdir() {
    StepVars *sv = stepVars();
    if (!sv) return string();
    if (sv->seldom()._ckpt_file.chars()[0] == '/') return sv->seldom()._ckpt_file;
    return sv->seldom()._ckpt_dir + "/" + sv->seldom()._ckpt_file;
}

// Works in stages: list the networks, walk the step, obtain addresses from each vipserver, then
// store them in the step and write them to the spool file. Returns 0 with the file's path in
// vipFile, or -1 after giving back the addresses obtained and removing the file. vipFile is set
// only on success.
int LmStep::addSavoPlexVirtualInfo(string &vipFile) {
    static const char *const fn = "int LmStep::addSavoPlexVirtualInfo(string&)";
    StepVars *sv = stepVars();
    // A step that needs no new addresses also gets 0, but vipFile stays as it was. The caller
    // tells the two cases apart by passing an empty string and testing it.
    if (!sv || sv->_checkpoint == 2 || (sv->_flags & SV_RESTART_FROM_CKPT) || stepType() != 1 ||
        !(sv->_flags & SV_SAVOPLEX))
        return 0;
    const string sid = id();
    // Starts with one entry so that index 0 always exists for the primary network, even when no
    // usage is on a network of its own.
    Networks nets(1);
    nets[0].name = _primary_network;
    UiLink<Node> *nc = nullptr;
    Node *first = getFirstNode(nc);
    if (!first) {
        dprintfx(D_ALWAYS, "%s: %s: Step %s doesn't have any Node objects.\n", fn, sid.chars(), sid.chars());
        return -1;
    }
    if (first->machineUsages().empty()) {
        dprintfx(D_ALWAYS, "%s: %s: Step %s doesn't have a machine list.\n", fn, sid.chars(), sid.chars());
        return -1;
    }
    // Every usage's interface, so that all of them are told apart alike.
    for (Node *n = first; n; n = getNextNode(nc))
        for (NodeMachineUsage *u : n->machineUsages())
            for (NodeMachineUsage::AdapterEntry &e : u->adapters()) fill_interface(u, e);
    NodeMachineUsage *u0 = first->machineUsages().front();
    // Only this one machine decides which networks are asked for addresses. A usage on another
    // machine with a physnet not found here is refused later by usage_network, since no address
    // was obtained for it.
    for (NodeMachineUsage::AdapterEntry &e : u0->adapters()) {
        if (!e.usage) {
            dprintfx(D_ALWAYS, "%s: %s: Step %s doesn't have an AdapterUsage for adapter %s.\n", fn,
                     sid.chars(), sid.chars(), e.adapter ? e.adapter->adapterName().chars() : "");
            return -1;
        }
        if (!ip_usage(e.usage)) continue;
        string physnet;
        e.usage->evaluateAdapterPhysnet(physnet);
        dprintfx(D_CKPT, "CKPT: %s: %s: %s: address is \"%s\", netmask is \"%s\", physnet is \"%s\".\n", fn,
                 sid.chars(), e.usage->_adapter_name.chars(), e.usage->interfaceAddress().chars(),
                 e.usage->interfaceNetmask().chars(), physnet.chars());
        if (physnet.empty()) {
            dprintfx(D_ALWAYS, "%s: %s: Cannot determine physical network of adapter %s.\n", fn, sid.chars(),
                     e.usage->_adapter_name.chars());
            return -1;
        }
        // Two usages on the same physnet share one entry. Each group then gets a single address
        // there, and both usages of the group are given that address.
        if (find_network(nets, physnet) < 0) {
            LmStep::VipNetwork n;
            n.name = physnet;
            nets.push_back(n);
        }
    }
    if (dprintf_flag_is_set(D_CKPT)) {
        string names;
        for (const VipNetwork &n : nets) names += string(" ") + n.name;
        dprintfx(D_CKPT, "CKPT: %s: %s: %d networks:%s\n", fn, sid.chars(), static_cast<int>(nets.size()),
                 names.chars());
    }
    std::vector<Group> groups;
    string why;
    // Done before any vipserver is contacted, so a step with an unnamed machine fails without
    // having taken an address.
    const bool walked = walk(this, groups, why);
    const int machines = static_cast<int>(groups.size());
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", fn, sid.chars(), machines);
    int fd = -1;
    string path;
    bool ok = walked;
    if (!walked) dprintfx(D_ALWAYS, "%s: %s: %s\n", fn, sid.chars(), why.chars());
    // Stops at the first network that fails. The lists filled until then stay in nets, where
    // release_lists finds them.
    for (size_t i = 0; ok && i < nets.size(); ++i) {
        VipNetwork &n = nets[i];
        DrevisaVipClient *c = vipserver(n.name);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, sid.chars(),
                     n.name.chars());
            ok = false;
            break;
        }
        // The reference spans all calls on the client. It is dropped after the catch block, which
        // returns to this point, so errors do not leave it behind.
        c->get_ref(fn);
        try {
            time_line("before status");
            c->status(nullptr, nullptr);
            time_line("after status");
            // With 3 machine groups the primary network is asked for 4 addresses and every other
            // network for 3.
            const int want = i == 0 ? machines + 1 : machines;
            if (i == 0) {
                string mask;
                _virtual_netmask = c->getVipserverNetmask(mask);
            }
            time_line("before get");
            c->get(want, n.addresses, sid.chars());
            time_line("after get");
            dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, sid.chars(),
                     n.addresses.size(), n.name.chars());
            // The code below indexes the list by group number, so a list that is too short must
            // end the start here.
            if (n.addresses.size() < want) {
                dprintfx(D_ALWAYS, "%s: %s: The vipserver of network %s gave %d of %d addresses.\n", fn,
                         sid.chars(), n.name.chars(), n.addresses.size(), want);
                ok = false;
            }
        } catch (CvError *e) {
            explain(e);
            ok = false;
        }
        c->rel_ref(fn);
    }
    if (ok) {
        // A unique new file in the spool: nothing of that name is reused.
        const LmDaemon *d = LmDaemon::theLmDaemon;
        string pattern = (d ? d->spoolDirectory() : string("/tmp")) + "/" + kVipName + sid + ".XXXXXX";
        // mkstemp replaces the X characters in place, so it needs a writable copy of the pattern,
        // including the terminating null that the + 1 brings along.
        std::vector<char> name(pattern.chars(), pattern.chars() + strlen(pattern.chars()) + 1);
        fd = mkstemp(name.data());
        path = name.data();
        // mkstemp creates the file with mode 0600 and fchmod widens it to 0644. If only the mode
        // change fails, the descriptor is valid and the cleanup at the end removes the file.
        if (fd < 0 || fchmod(fd, 0644) != 0) {
            dprintfx(D_ALWAYS, "%s: %s: Unable to create the file %s.\n", fn, sid.chars(), path.chars());
            ok = false;
        }
    }
    // Names the kind of record that could not be written. It is kept apart from ok, which turns
    // false for an inconsistency in the step that has been logged already; the loops below stop on
    // either.
    const char *failed = nullptr;
    if (ok) {
        string line;
        line.sprintf("CV_API_VERSION::version=%d\n", VIP_FILE_VERSION);
        if (!write_line(fd, line)) failed = "CV_API_VERSION";
        // The groups take the addresses from index 0 upwards and this takes the last one. With 3
        // groups and 4 addresses the groups get 0, 1 and 2 and the KYV process gets 3.
        _kyv_virtual_ip = nets[0].addresses[nets[0].addresses.size() - 1];
        line.sprintf("STEP_KYV::virtual_ip=%s\n", _kyv_virtual_ip.chars());
        if (!failed && !write_line(fd, line)) failed = "STEP_KYV";
        line.sprintf("STEP::step_zuk_count=%d\n", machines);
        if (!failed && !write_line(fd, line)) failed = "STEP";
        for (size_t g = 0; !failed && ok && g < groups.size(); ++g) {
            Group &grp = groups[g];
            // This address and the ones given to the usages are stored in the step's own records,
            // where releaseVirtualAddresses finds them when the step ends.
            grp.usage->setZukVirtualIp(nets[0].addresses[static_cast<int>(g)]);
            line.sprintf("STEP_ZUK::virtual_ip=%s:task_instance_count=%d\n",
                         grp.usage->zukVirtualIp().chars(), static_cast<int>(grp.instances.size()));
            if (!write_line(fd, line)) failed = "STEP_ZUK";
            for (size_t k = 0; !failed && ok && k < grp.instances.size(); ++k) {
                const Instance &in = grp.instances[k];
                std::vector<NodeMachineUsage::AdapterEntry> &ads = grp.usage->adapters();
                line.sprintf("TASK_INSTANCE::task_id=%d:task_instance_adapter_count=%d\n", in.taskId,
                             static_cast<int>(ads.size()));
                if (!write_line(fd, line)) failed = "TASK_INSTANCE";
                for (size_t a = 0; !failed && ok && a < ads.size(); ++a) {
                    CvAdapterUsage *au = ads[a].usage;
                    if (!au) {
                        dprintfx(D_ALWAYS, "%s: %s: Step %s doesn't have an AdapterUsage for adapter %s.\n",
                                 fn, sid.chars(), sid.chars(),
                                 ads[a].adapter ? ads[a].adapter->adapterName().chars() : "");
                        ok = false;
                        break;
                    }
                    // Passes false because the addresses have been obtained already: a network
                    // added now would have an empty list, and indexing it by group would fail.
                    const int net = usage_network(nets, au, false, fn, sid, in.taskId);
                    if (net < 0) {
                        ok = false;
                        break;
                    }
                    // Chosen by group and not by instance. The instances of group 1 all get entry
                    // 1 of the usage's network, so repeating the assignment for each instance
                    // stores the same value again.
                    au->interfaceAddressVirtual(
                        nets[static_cast<size_t>(net)].addresses[static_cast<int>(g)]);
                    line.sprintf("TASK_INSTANCE_ADAPTER::virtual_ip=%s\n",
                                 au->interfaceAddressVirtual().chars());
                    if (!write_line(fd, line)) failed = "TASK_INSTANCE_ADAPTER";
                }
            }
        }
        if (failed) {
            dprintfx(D_ALWAYS, "%s: Error writing %s record to the file %s.\n", fn, failed, path.chars());
            ok = false;
        }
    }
    // close can report a write error that came late, so its result decides too. Only after that is
    // the path handed to the caller, who then owns the file.
    if (ok && close(fd) == 0) {
        vipFile = path;
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", fn, sid.chars(), -1);
    // Must come before the return: the addresses are held at the vipservers under the step's id
    // until they are released.
    release_lists(nets, fn, sid);
    if (fd >= 0) {
        close(fd);
        unlink(path.chars());
    }
    return -1;
}

// ---- the copy into the checkpoint subdirectory ------------------------------------

namespace {

// The child of the copy: the owner's groups, group and user (resolved in
// the daemon before the fork), then one action on plain system calls.
class VipCopyProcess : public Process {
  public:
    // Passed through run to the child, which does exactly one of the two before it exits.
    enum Action { MAKE_DIRECTORY = 1, COPY = 2 };
    VipCopyProcess(int uid, int gid, const std::vector<gid_t> &groups)
        : _uid(uid), _gid(gid), _groups(groups) {}

    // Runs `action` on `path` as the user (for COPY the file comes on the
    // child's standard input); its standard output and error in `err`.
    // The child's exit code, or -1 when it could not be started.
    int run(Action action, const char *path, int input, FileDesc *&err) {
        // Returns 0 as soon as the child is running, with the read end of its output pipe in err
        // for the caller to delete. The exit code is had afterwards from finish. On -1 err is left
        // untouched.
        FileDesc *p[2] = {nullptr, nullptr};
        if (FileDesc::pipe(p) != 0) return -1;
        FileDesc in(input);
        // Standard output and standard error share one pipe, so the caller receives a single
        // stream of messages.
        FileDesc *fds[3] = {&in, p[1], p[1]};
        pid_t pid = fork(nullptr, 3, fds);
        // The descriptor belongs to the caller, who closes it; without the detach the local object
        // would keep its claim on it.
        in.detach();
        if (pid == 0) {
            set_up_fds();
            // _exit skips the exit handlers and the flushing of buffered output, which the child
            // has inherited from the daemon and must not run a second time.
            _exit(child(action, path));
        }
        // The parent's copy of the write end has to go, or a reader of the pipe would never see
        // its end after the child has exited.
        delete p[1];
        if (pid < 0) {
            delete p[0];
            return -1;
        }
        err = p[0];
        return 0;
    }
    int finish() {
        while (!wait_for_child(1000)) reap_if_ended();
        // A normal exit gives its own code. A child ended by a signal gives 128 plus the signal
        // number, for example 137 for signal 9, so it can never be taken for success.
        return WIFEXITED(status()) ? WEXITSTATUS(status()) : 128 + WTERMSIG(status());
    }

  private:
    // Uses write directly, so nothing waits in a buffer that _exit would discard. A failure to
    // write is ignored because there is no other place to report it.
    static void say(const char *a, const char *b, int e) {
        const char *t = strerror(e);
        if (write(2, a, strlen(a)) < 0 || write(2, b, strlen(b)) < 0 || write(2, ": ", 2) < 0 ||
            write(2, t, strlen(t)) < 0 || write(2, "\n", 1) < 0) {
        }
    }
    int child(Action action, const char *path) {
        // An id of -1 tells setresuid and setresgid to leave the id unchanged. Without this test a
        // user who could not be resolved would let the child go on with the daemon's own identity.
        if (_uid < 0 || _gid < 0) {
            say("Error: cannot set user for ", path, EINVAL);
            return 2;
        }
        // The order matters: groups and group id can be changed only while the process still has
        // its privileges, and setting the user id gives those up. Real, effective and saved ids
        // are all replaced, so there is no way back.
        if (setgroups(_groups.size(), _groups.data()) != 0 || setresgid(_gid, _gid, _gid) != 0 ||
            setresuid(_uid, _uid, _uid) != 0) {
            say("Error: cannot set user for ", path, errno);
            return 2;
        }
        if (action == MAKE_DIRECTORY) {
            char buf[PATH_MAX];
            const size_t len = strlen(path);
            // The copy below needs room for the terminating null, so a path as long as the buffer
            // is refused as well.
            if (len == 0 || len >= sizeof buf) {
                say("Error: cannot create ", path, ENAMETOOLONG);
                return 1;
            }
            memcpy(buf, path, len + 1);
            // Cuts the path at each slash and at its end, and creates what is missing from the top
            // down. For /a/b the cuts are at index 2 and 4, giving /a and then /a/b. Starting at 1
            // keeps a leading slash from producing an empty name.
            for (size_t i = 1; i <= len; ++i) {
                if (buf[i] != '/' && buf[i] != '\0') continue;
                const char c = buf[i];
                buf[i] = '\0';
                struct stat have;
                // EEXIST is accepted because another process may create the directory between the
                // two calls.
                if (stat(buf, &have) != 0 && mkdir(buf, 0755) != 0 && errno != EEXIST) {
                    say("Error: cannot create ", buf, errno);
                    return 1;
                }
                buf[i] = c;
            }
            // The loop also accepts an existing name that is no directory, so the final path is
            // checked once more here.
            struct stat st;
            if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
                say("Error: not a directory: ", path, ENOTDIR);
                return 1;
            }
            return 0;
        }
        // Runs with the user's rights. An earlier file is truncated and replaced, and a symbolic
        // link as the last part of the path makes the open fail.
        int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) {
            say("Error: cannot create ", path, errno);
            return 1;
        }
        char buf[4096];
        for (;;) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                say("Error: cannot read the file for ", path, errno);
                return 1;
            }
            if (n == 0) break;
            if (write(out, buf, static_cast<size_t>(n)) != n) {
                say("Error: cannot write ", path, errno);
                return 1;
            }
        }
        // Errors that show up only when the data reaches the disk or the file is closed turn into
        // exit code 1 here, so the caller keeps its spool file unless the copy is complete.
        if (fsync(out) != 0 || close(out) != 0) {
            say("Error: cannot write ", path, errno);
            return 1;
        }
        return 0;
    }

    int _uid;
    int _gid;
    std::vector<gid_t> _groups;
};

}  // namespace

// Makes the directory and then copies the file, each in a child of its own running as the user.
// Returns 0 on success, -1 for an empty name or a child that could not be started, and otherwise
// the child's exit code, so callers must test for nonzero and not for a negative value.
int LmStep::writeVipFile(const string &vipFile, const string &ckptSubdir, const string &userName) {
    static const char *const fn =
        "static int LmStep::writeVipFile(const string&, const string&, const string&)";
    if (vipFile.empty()) {
        dprintfx(D_ALWAYS, "CKPT: %s: received an empty file name.\n", fn);
        return -1;
    }
    // The ids start at -1, which makes the child refuse to work with exit code 2 when the user is
    // not resolved.
    int uid = -1, gid = -1;
    std::vector<gid_t> groups;
    if (cv_getUserID(userName.chars(), uid, gid) == 0) cv_user_groups(userName.chars(), gid_t(gid), groups);
    dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", ckptSubdir.chars());
    {
        VipCopyProcess mk(uid, gid, groups);
        FileDesc *err = nullptr;
        int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int rc = mk.run(VipCopyProcess::MAKE_DIRECTORY, ckptSubdir.chars(), null_in, err);
        if (null_in >= 0) close(null_in);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s.\n", ckptSubdir.chars());
            return rc;
        }
        // The output is taken before the exit code is awaited. In the other order a child blocked
        // on a full pipe could keep the daemon waiting forever.
        schedd_log_child_output(err, D_ALWAYS, "Create ckpt_subdir:\n");
        delete err;
        rc = mk.finish();
        if (rc != 0) {
            dprintfx(D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", ckptSubdir.chars(), rc);
            return rc;
        }
    }
    const string dest = ckptSubdir + "/" + kVipName;
    dprintfx(D_CKPT, "CKPT: copying .ckpt_vip.dat to user's ckpt_subdir.\n");
    // The daemon reads the file (the owner cannot reach the spool) and the
    // owner's child writes it: a file that cannot be read fails the copy
    // as the copy command would, with its exit code 1.
    int src = open(vipFile.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "Copy .ckpt_vip.dat:\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "\tError: cannot read %s: %s\n", vipFile.chars(), strerror(e));
        dprintfx(D_ALWAYS, "CKPT: Unable to copy %s to %s, rc=%d.\n", vipFile.chars(), dest.chars(), 1);
        return 1;
    }
    VipCopyProcess cp(uid, gid, groups);
    FileDesc *err = nullptr;
    int rc = cp.run(VipCopyProcess::COPY, dest.chars(), src, err);
    // The child has its own copy of the descriptor as standard input, so the daemon's can be
    // closed while the copy is still running.
    close(src);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to copy %s to %s.\n", vipFile.chars(), dest.chars());
        return rc;
    }
    schedd_log_child_output(err, D_ALWAYS, "Copy .ckpt_vip.dat:\n");
    delete err;
    rc = cp.finish();
    if (rc != 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to copy %s to %s, rc=%d.\n", vipFile.chars(), dest.chars(), rc);
        return rc;
    }
    // Reached only after the child has reported a complete copy; until then the spool file is the
    // only full one.
    unlink(vipFile.chars());
    return 0;
}

// ---- release ---------------------------------------------------------------------

void LmStep::releaseVirtualAddresses() {
    static const char *const fn = "void LmStep::releaseVirtualAddresses()";
    const string sid = id();
    // Rebuilds the lists from what the step's records hold, so it also works for a step whose
    // start failed halfway. Nothing is returned; problems are logged and the other networks are
    // still handled.
    Networks nets;
    if (!_primary_network.empty()) {
        nets.resize(1);
        nets[0].name = _primary_network;
        if (!_kyv_virtual_ip.empty()) add_unique(nets[0].addresses, _kyv_virtual_ip);
    }
    std::vector<Group> groups;
    string why;
    // The result is not needed: groups collected before a machine without a name still hold
    // addresses to give back.
    walk(this, groups, why);
    for (Group &g : groups) {
        if (g.instances.empty()) continue;
        if (!g.usage->zukVirtualIp().empty()) {
            if (nets.empty()) nets.resize(1);
            add_unique(nets[0].addresses, g.usage->zukVirtualIp());
        }
        for (NodeMachineUsage::AdapterEntry &e : g.usage->adapters()) {
            CvAdapterUsage *au = e.usage;
            if (!au || au->interfaceAddressVirtual().empty()) continue;
            // Keeps index 0 reserved for the primary network even when its name is unknown.
            // Otherwise the first physnet appended by usage_network would land there and mix with
            // the addresses of network 0.
            if (nets.empty()) nets.resize(1);
            // Passes true because the list starts with the primary network at most; the other
            // networks are discovered from the usages as they come.
            const int net = usage_network(nets, au, true, fn, sid, g.instances.front().taskId);
            if (net < 0) continue;
            add_unique(nets[static_cast<size_t>(net)].addresses, au->interfaceAddressVirtual());
        }
    }
    for (VipNetwork &n : nets) {
        DrevisaVipClient *c = vipserver(n.name);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, sid.chars(),
                     n.name.chars());
            continue;
        }
        c->get_ref(fn);
        try {
            time_line("before status");
            c->status(nullptr, nullptr);
            time_line("after status");
            time_line("before release");
            c->release(n.addresses, sid.chars());
            time_line("after release");
            dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", fn, sid.chars(),
                     n.addresses.size(), n.name.chars());
        } catch (CvError *e) {
            explain(e);
        }
        c->rel_ref(fn);
    }
}

// The entry for callers that hold any step: it accepts null and does nothing for a step of another
// type, without the SavoPlex bit or with the MPICH bit.
void schedd_release_virtual_addresses(LmStep *step) {
    if (!step || step->stepType() != 1) return;
    StepVars *sv = step->stepVars();
    if (!sv || !(sv->_flags & SV_SAVOPLEX) || (sv->_flags & SV_MPICH)) return;
    step->releaseVirtualAddresses();
}

// ---- restart from the VIP file -------------------------------------------------

namespace {

// The VIP file's lines, read into a buffer of 8192 bytes.
class VipReader {
  public:
    // The file stays the caller's, who closes it. The method name is kept as a plain pointer and
    // has to outlive the reader; the callers pass a static string.
    VipReader(FILE *f, const char *fn, const string &sid, const string &path)
        : _f(f), _fn(fn), _sid(sid), _path(path) {}

    // The next line, which must hold `tag`; false (logged) at the end of
    // the file or without the tag.
    bool next(const char *tag, const char *error) {
        if (!fgets(_buf, sizeof _buf, _f)) {
            dprintfx(D_ALWAYS, "%s: %s: Error reading line from file %s.\n", _fn, _sid.chars(),
                     _path.chars());
            return false;
        }
        if (!strstr(_buf, tag)) {
            // The caller's text is itself the format and must take exactly three strings: method,
            // step id and path.
            dprintfx(D_ALWAYS, error, _fn, _sid.chars(), _path.chars());
            return false;
        }
        return true;
    }
    // The value after the first "=" up to the end of the line (a final
    // newline is not part of it).
    string value() const {
        const char *eq = strchr(_buf, '=');
        return eq ? text(eq + 1, _buf + strlen(_buf)) : string();
    }
    // The two values of a two-value line.
    void values(string &a, string &b) const {
        a = b = "";
        const char *eq = strchr(_buf, '=');
        if (!eq) return;
        // The search starts after the first equals sign, so the double colon in the record name is
        // passed over. The line TASK_INSTANCE::task_id=3:task_instance_adapter_count=2 gives 3 and
        // 2; without a second colon the whole rest goes to a and b stays empty.
        const char *colon = strchr(eq + 1, ':');
        if (!colon) {
            a = text(eq + 1, _buf + strlen(_buf));
            return;
        }
        a = text(eq + 1, colon);
        const char *eq2 = strchr(colon, '=');
        if (eq2) b = text(eq2 + 1, _buf + strlen(_buf));
    }

  private:
    static string text(const char *from, const char *to) {
        if (to > from && to[-1] == '\n') --to;
        return string(from, static_cast<size_t>(to - from));
    }

    FILE *_f;
    const char *_fn;
    string _sid;
    string _path;
    char _buf[8192];
};

// Text that does not start with a number gives 0, so an unreadable version does not equal
// VIP_FILE_VERSION and the file is refused.
int vip_number(const string &s) { return atoi(s.chars()); }

}  // namespace

// Reads the records in the order addSavoPlexVirtualInfo writes them and checks each count and task
// id against the step as it is now. The addresses are stored in the step while reading and are
// claimed from the vipservers only when the whole file has been accepted. Returns 0 or -1; after
// -1 the caller gives back what was stored.
int LmStep::addSavoPlexVirtualRestartInfo() {
    static const char *const fn = "int LmStep::addSavoPlexVirtualRestartInfo()";
    const string sid = id();
    const string path = ckptSubdir() + "/" + kVipName;
    // The file is the owner's: it is read, never followed through a link.
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        // Saved first because close may change errno before the message is built.
        const int e = errno;
        if (fd >= 0) close(fd);
        dprintfx(D_ALWAYS, "%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", fn, sid.chars(),
                 path.chars(), e, strerror(e));
        return -1;
    }
    VipReader r(f, fn, sid, path);
    Networks nets(1);
    nets[0].name = _primary_network;
    // From here on each step runs only while ok holds. The failures lead to the single fclose
    // below instead of returning, so the file is closed on all of these paths.
    bool ok = r.next("CV_API_VERSION::version=", "%s: %s: Error reading CV_API_VERSION from file %s.\n");
    if (ok && vip_number(r.value()) != VIP_FILE_VERSION) {
        dprintfx(D_ALWAYS,
                 "%s: %s: File %s was created with CV_API_VERSION %d.  This Schedd is running %d.\n", fn,
                 sid.chars(), path.chars(), vip_number(r.value()), VIP_FILE_VERSION);
        ok = false;
    }
    ok = ok && r.next("STEP_KYV::virtual_ip=", "%s: %s: Error reading STEP_KYV from file %s.\n");
    if (ok) {
        _kyv_virtual_ip = r.value();
        nets[0].addresses.insert(_kyv_virtual_ip);
    }
    ok = ok && r.next("STEP::step_zuk_count=", "%s: %s: Error reading step zuk count from file %s.\n");
    const int zuks = ok ? vip_number(r.value()) : 0;
    std::vector<Group> groups;
    string why;
    if (ok && !walk(this, groups, why)) {
        dprintfx(D_ALWAYS, "%s: %s: %s\n", fn, sid.chars(), why.chars());
        ok = false;
    }
    for (size_t g = 0; ok && g < groups.size(); ++g) {
        Group &grp = groups[g];
        // With a recorded count of 2 and three groups, the third one (g is 2) is refused before
        // another line is read.
        if (static_cast<int>(g) + 1 > zuks) {
            dprintfx(D_ALWAYS,
                     "%s: %s: File %s has zuk count of %d, but this job step has at least %d machines.\n", fn,
                     sid.chars(), path.chars(), zuks, static_cast<int>(g) + 1);
            ok = false;
            break;
        }
        if (!r.next("STEP_ZUK::virtual_ip=", "%s: %s: Error reading STEP_ZUK from file %s.\n")) {
            ok = false;
            break;
        }
        string addr, count;
        r.values(addr, count);
        // A different number of instances would shift all the lines that follow, so the step has
        // to match the file exactly here.
        if (vip_number(count) != static_cast<int>(grp.instances.size())) {
            dprintfx(
                D_ALWAYS,
                "%s: %s: File %s has a task instance count of %d for machine %s, but this job step has %d.\n",
                fn, sid.chars(), path.chars(), vip_number(count), grp.usage->machineName().chars(),
                static_cast<int>(grp.instances.size()));
            ok = false;
            break;
        }
        grp.usage->setZukVirtualIp(addr);
        add_unique(nets[0].addresses, addr);
        std::vector<NodeMachineUsage::AdapterEntry> &ads = grp.usage->adapters();
        for (size_t k = 0; ok && k < grp.instances.size(); ++k) {
            const Instance &in = grp.instances[k];
            if (!r.next("TASK_INSTANCE::task_id=", "%s: %s: Error reading TASK_INSTANCE from file %s.\n")) {
                ok = false;
                break;
            }
            string task, adapters;
            r.values(task, adapters);
            if (vip_number(task) != in.taskId) {
                dprintfx(D_ALWAYS, "%s: %s: Error reading file %s. Task ID mismatch encountered.\n", fn,
                         sid.chars(), path.chars());
                ok = false;
                break;
            }
            if (vip_number(adapters) != static_cast<int>(ads.size())) {
                dprintfx(D_ALWAYS,
                         "%s: %s: File %s has an adapter usage count of %d for task %d, but this job step "
                         "has %d.\n",
                         fn, sid.chars(), path.chars(), vip_number(adapters), in.taskId,
                         static_cast<int>(ads.size()));
                ok = false;
                break;
            }
            for (size_t a = 0; ok && a < ads.size(); ++a) {
                if (!r.next("TASK_INSTANCE_ADAPTER::virtual_ip=",
                            "%s: %s: Error reading TASK_INSTANCE_ADAPTER from file %s.\n")) {
                    ok = false;
                    break;
                }
                CvAdapterUsage *au = ads[a].usage;
                // The line has been read before this test, so skipping a usage that is missing
                // keeps the reader in step with the file.
                if (!au) continue;
                // Has to come before usage_network, which needs the netmask to recognize an IP
                // usage.
                fill_interface(grp.usage, ads[a]);
                const string v = r.value();
                au->interfaceAddressVirtual(v);
                // Passes true because the list holds only the primary network at first; the others
                // are rebuilt from the usages as their lines are read.
                const int net = usage_network(nets, au, true, fn, sid, in.taskId);
                if (net < 0) {
                    ok = false;
                    break;
                }
                add_unique(nets[static_cast<size_t>(net)].addresses, v);
            }
        }
    }
    // Closes the descriptor under it as well, since fdopen has handed it over to the stream.
    fclose(f);
    if (!ok) return -1;
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl || cl->vipserver_port() <= 0) {
        dprintfx(
            D_ALWAYS,
            "%s: ERROR: The configuration keyword SAVOPLEX_VIPSERVER_PORT must be used to specify a the port "
            "number used by the SavoPlex vipserver program.\n",
            fn);
        return -1;
    }
    for (VipNetwork &n : nets) {
        DrevisaVipClient *c = vipserver(n.name);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, sid.chars(),
                     n.name.chars());
            return -1;
        }
        c->get_ref(fn);
        try {
            time_line("before status");
            c->status(nullptr, nullptr);
            time_line("after status");
            string mask;
            _virtual_netmask = c->getVipserverNetmask(mask);
            time_line("before use");
            // Claims the recorded addresses under the step's id instead of asking for new ones, so
            // the restarted step keeps the addresses it had.
            c->use(n.addresses, sid.chars());
            time_line("after use");
            dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", fn, sid.chars(),
                     n.name.chars());
        } catch (CvError *e) {
            // This return leaves the loop early, so the reference is dropped here and not by the
            // call after the block. Networks claimed in earlier rounds are given back by the
            // caller through releaseVirtualAddresses.
            c->rel_ref(fn);
            explain(e);
            return -1;
        }
        c->rel_ref(fn);
    }
    return 0;
}

// ---- the start of a step ---------------------------------------------------------

namespace {

// The physnet of the first adapter stanza of the machine's stanza, else
// the cluster's DEFAULT_NETWORK.
string primary_network_of(const string &machine) {
    // Stays empty when the machine has no stanza, its adapter list is empty, or the first adapter
    // stanza is missing or names no network. Each of these cases falls through to the cluster's
    // default; without a cluster the result is empty.
    string net;
    if (CvStanza *m = CvConfigTree::find_stanza(machine.chars(), CV_MACHINE)) {
        const std::vector<string> &ads = m->get_list(KW_ADAPTER_STANZAS);
        if (!ads.empty())
            if (CvStanza *a = CvConfigTree::find_stanza(ads.front().chars(), CV_ADAPTER_STANZA)) {
                net = a->get_string(KW_NETWORK_TYPE);
                a->rel_ref("primary_network_of");
            }
        m->rel_ref("primary_network_of");
    }
    if (net.empty())
        if (CvCluster *c = CvConfigTree::cluster()) net = c->get_string(KW_DEFAULT_NETWORK);
    return net;
}

}  // namespace

// Returns 0 when the step may start and -1 when it must not. Any failure on the way is logged,
// added to the step's messages and followed by a release of its addresses.
int LmDaemon::startSavoPlexStep(ScheddStep *step, LmStep *st, const char *fn) {
    StepVars *sv = st->stepVars();
    // A step dispatched without its primary network takes its first
    // machine's.
    if (st->_primary_network.empty()) {
        // Done before either path runs, because both put this name at index 0 of their network
        // list and look up its vipserver by it.
        UiLink<Node> *nc = nullptr;
        Node *n = st->getFirstNode(nc);
        if (n && !n->machineUsages().empty())
            st->_primary_network = primary_network_of(n->machineUsages().front()->machineName());
    }
    int rc;
    string text;
    if (sv->_flags & SV_RESTART_FROM_CKPT) {
        rc = st->addSavoPlexVirtualRestartInfo();
        text.sprintf(
            "%s: %s: Errors encountered while adding SavoPlex virtual IP addresses to job step on restart "
            "from a "
            "checkpoint.\n",
            fn, step->stepId.chars());
    } else if (sv->_checkpoint == 2) {
        // addSavoPlexVirtualInfo would return 0 for this checkpoint value without obtaining
        // anything, and the step would start without addresses. Nothing has been taken yet, so
        // there is nothing to release.
        dprintfx(D_ALWAYS, "%s: %s: a SavoPlex step that is not checkpointed cannot run.\n", fn,
                 step->stepId.chars());
        return -1;
    } else {
        string vip;
        rc = st->addSavoPlexVirtualInfo(vip);
        // An empty path with 0 means the step needed no addresses; no file is copied and the start
        // goes on.
        if (rc == 0 && !vip.empty()) {
            string owner;
            if (Job *job = st->job()) {
                const Credential *cred = job->credentialIfAny();
                // The credential's user name is preferred; without a credential, or with an empty
                // name in it, the job's owner is used.
                owner = cred && cred->userName().length() ? cred->userName() : job->owner();
            }
            rc = LmStep::writeVipFile(vip, st->ckptSubdir(), owner);
        }
        text.sprintf("%s: %s: Errors encountered while adding SavoPlex virtual IP addresses to job step.\n",
                     fn, step->stepId.chars());
    }
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS, "%s", text.chars());
    st->appendMessages(text);
    // Needed above all when the addresses were obtained but the copy of the file failed:
    // addSavoPlexVirtualInfo has then returned success and still holds them. Positive codes from
    // the copy are turned into -1 as well.
    st->releaseVirtualAddresses();
    return -1;
}
