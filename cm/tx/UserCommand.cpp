// The base of the user and administrator commands (see UserCmd.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "cm/core/cm.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/tx/NegotiatorCmd.h"
#include "cm/tx/UserCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CvMClusterDirectory.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/model/RemoteCmdParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// What one request may name: every name its lists can carry (a list read
// from the stream holds at most this many), so that a long list is
// answered like a short one.
const int kMaxNames = Vector<string>::MAX_DECODE_COUNT;
const int kMaxNameLength = 1024;

bool names_ok(const Vector<string> &names, const char *what, const char *user) {
    if (names.size() > kMaxNames) {
        dprintfx(D_ALWAYS, "Request of %s names %d %s; at most %d are taken.\n", user, names.size(), what,
                 kMaxNames);
        return false;
    }
    for (int i = 0; i < names.size(); ++i) {
        const string &n = names[i];
        if (n.length() > kMaxNameLength) {
            dprintfx(D_ALWAYS, "Request of %s names a %s of %d characters.\n", user, what, n.length());
            return false;
        }
        for (const char *c = n.chars(); *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
                dprintfx(D_ALWAYS, "Request of %s names a %s with a control character.\n", user, what);
                return false;
            }
    }
    return true;
}

thread_local UserCommand *t_routing = nullptr;

int route_filter(CvStream &, Element *e) { return t_routing ? t_routing->enableRoute(e) : 1; }

int field_filter(CvStream &, Context &, int spec) { return t_routing ? t_routing->wantsField(spec) : 1; }

struct InstallFilter {
    InstallFilter() {
        if (!Context::element_filter) Context::element_filter = route_filter;
        if (!Context::field_filter) Context::field_filter = field_filter;
    }
} install_filter;

}  // namespace

int UserCommand::wantsField(int) { return 1; }

UserCommand::Routing::Routing(UserCommand *c) : previous(t_routing) { t_routing = c; }

UserCommand::Routing::~Routing() { t_routing = previous; }

bool cm_idle_like(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED;
}

const string &cm_job_owner(cmJob *job) {
    static const string none;
    if (!job) return none;
    const Job *base = job;
    return base->owner().length() > 0 ? base->owner() : job->_owner;
}

UserCommand::UserCommand(CvStream *s, Machine *m)
    : InboundTransAction(s, m),
      _users(0, 5),
      _hosts(0, 5),
      _steps(0, 5),
      _jobs(0, 5),
      _groups(0, 5),
      _classes(0, 5),
      _reservations(0, 5),
      _vq_names(0, 5),
      _bp_names(0, 5),
      _spare(0, 5),
      _ints(0, 5),
      _type(0),
      _value(0),
      _found(0),
      _host_filter(0) {}

UserCommand::~UserCommand() {}

void UserCommand::copy_list(Vector<string> &to, const Vector<string> &from) {
    to.clear();
    // Sized first: grown by its increment alone a list of every step would
    // be copied once every few names.
    make_room(to, from.size());
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

int UserCommand::read_record(CmdParms *record) {
    CvStream *s = getStream();
    if (!s) return 0;
    s->decode();
    Element *e = record;
    if (!Element::route_decode(*s, e) || e != record) return 0;
    s->skiprecord();
    // A job queue daemon of this cluster that performs the command of a
    // user of another cluster sends it with the local user it mapped that
    // user to: the command is checked as that user's. Nobody else speaks
    // for another user, and never for root. (A command of this cluster may
    // carry a return address too: cvmovejob's.)
    if (record->remote_cmd_parms && record->remote_cmd_parms->origcluster.length() > 0 &&
        !isThisMyLocalCluster(record->remote_cmd_parms->origcluster) &&
        cm_peer_is_daemon_account(identity())) {
        if (record->uid <= 0) {
            dprintfx(D_ALWAYS,
                     "A command of cluster %s forwarded by %s names no user of this cluster; refused.\n",
                     record->remote_cmd_parms->origcluster.chars(), identity().peerHost().chars());
            return 0;
        }
        CvIdentity user = identity();
        user.set(CvIdentity::MUNGE, static_cast<uid_t>(record->uid), static_cast<gid_t>(-1), 0);
        dprintfx(D_FULLDEBUG, "The command of %s of cluster %s, forwarded by %s, acts as user %s.\n",
                 record->remote_cmd_parms->origusername.chars(),
                 record->remote_cmd_parms->origcluster.chars(), identity().peerHost().chars(),
                 user.userName().chars());
        setIdentity(user);
    }
    return 1;
}

namespace {

void copy(Vector<string> &to, const Vector<string> *from) {
    if (from)
        UserCommand::copy_list(to, *from);
    else
        to.clear();
}

}  // namespace

bool UserCommand::take_request(CmdParms &rec, const Lists &l, const char *error) {
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "%s", error);
        setStatus(0);
        return false;
    }
    copy(_users, l.users);
    copy(_hosts, l.hosts);
    copy(_steps, l.steps);
    copy(_jobs, l.jobs);
    if (!initialize_for_usercommand(&rec)) {
        dprintfx(D_ALWAYS, "%s", error);
        return false;
    }
    return true;
}

int UserCommand::initialize_for_usercommand(CmdParms *record) {
    const char *user = userName().chars();
    if (!identity().valid()) {
        dprintfx(D_ALWAYS, "Request without an authenticated requester refused.\n");
        return 0;
    }
    const struct {
        const Vector<string> *list;
        const char *what;
    } lists[] = {{&_users, "user"}, {&_hosts, "host"}, {&_steps, "step"}, {&_jobs, "job"}};
    for (const auto &l : lists)
        if (!names_ok(*l.list, l.what, user)) return 0;
    (void)record;
    return 1;
}

int UserCommand::check_permission(cmStep *step) {
    if (isCorvaneAdministrator()) return 2;
    cmJob *job = step ? step->cmjob() : nullptr;
    const string &owner = cm_job_owner(job);
    return owner.length() > 0 && owner == userName() ? 1 : 0;
}

bool UserCommand::host_filter_passes(cmStep *step) {
    if (!_host_filter) return true;
    cmJob *job = step ? step->cmjob() : nullptr;
    if (!job) return false;
    const Job *base = job;
    for (int i = 0; i < _hosts.size() && _hosts[i].length() > 0; ++i)
        if (base->submitHost() == _hosts[i]) return true;
    return false;
}

void UserCommand::scan_cmdjoblist(Vector<cmStep *> *out) {
    if (_jobs.size() == 0) {
        dprintfx(D_FULLDEBUG, "No jobs in the joblist\n");
        return;
    }
    make_room(*out, _jobs.size());  // a step at least for each job named
    for (int i = 0; i < _jobs.size(); ++i) {
        _found = 0;
        cm::scan_steps(out, &_jobs[i], this);
        if (!_found) dprintfx(D_ALWAYS, "Job %s does not exist\n", _jobs[i].chars());
    }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep *> *out) {
    static const char *const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    cm *p = cm::thecm;
    if (_steps.size() == 0) {
        dprintfx(D_FULLDEBUG, "No steps in the steplist\n");
        return;
    }
    make_room(*out, _steps.size());
    for (int i = 0; i < _steps.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep *step = p->global_steppath.find_r(&_steps[i]);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", _steps[i].chars());
            continue;
        }
        if (check_step(step))
            (*out)[out->size()] = step;
        else
            step->rel_ref(nullptr);
    }
}

namespace {

int collect_all(cmStep *step, void *list, void *) {
    step->get_ref(nullptr);
    static_cast<Vector<cmStep *> *>(list)->insert(step);
    return 0;
}

}  // namespace

void UserCommand::scan_userlist(Vector<cmStep *> *out) {
    cm *p = cm::thecm;
    if (_users.size() == 0) {
        dprintfx(D_FULLDEBUG, "No users in the userlist\n");
        return;
    }
    Vector<cmStep *> all(0, 5);
    CV_READ_LOCK(p->global_steppath.lock(), "global_steppath");
    make_room(all, p->global_steppath.count());
    BTreePath path(&p->global_steppath.tree());
    for (void *e = path.locate_first(); e; e = path.locate_next())
        collect_all(static_cast<cmStep *>(e), &all, nullptr);
    CV_UNLOCK(p->global_steppath.lock(), "global_steppath");
    make_room(*out, all.size());
    for (int i = 0; i < all.size(); ++i) {
        cmStep *s = all[i];
        for (int u = 0; u < _users.size(); ++u) {
            cmJob *job = s->cmjob();
            if (job && cm_job_owner(job) == _users[u] && check_step(s)) {
                s->get_ref(nullptr);
                out->insert(s);
            }
        }
        s->rel_ref(nullptr);
    }
}

void UserCommand::scan_hostlist(Vector<cmStep *> *out) {
    static const char *const tag = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    if (_hosts.size() == 0 || _hosts[0].length() == 0) {
        dprintfx(D_FULLDEBUG, "No hosts in the hostlist\n");
        return;
    }
    for (int i = 0; i < _hosts.size() && _hosts[i].length() > 0; ++i) {
        cmMachine *m = cmMachine::find_machine(_hosts[i], tag);
        if (!m) continue;
        cm::scan_steps(out, m, this);
        m->rel_ref(tag);
    }
}

int UserCommand::select_steps(Vector<cmStep *> *out) {
    _host_filter = 0;
    if (_users.size() > 0) {
        _host_filter = _hosts.size() > 0;
        scan_userlist(out);
        return 1;
    }
    if (_steps.size() == 0 && _jobs.size() == 0) {
        if (_hosts.size() == 0) return 0;
        scan_hostlist(out);
        return 1;
    }
    _host_filter = _hosts.size() > 0;
    if (_jobs.size() > 0) scan_cmdjoblist(out);
    if (_steps.size() > 0) scan_cmdsteplist(out);
    return 1;
}

int UserCommand::route_joblist(Vector<cmStep *> *steps) {
    CvStream *s = getStream();
    // Sized to the steps: every step may bring a job of its own.
    Vector<cmJob *> jobs(steps->size(), 5);
    _reply_steps.reserve(static_cast<size_t>(steps->size()));
    std::unordered_set<cmJob *> seen;
    seen.reserve(static_cast<size_t>(steps->size()));
    for (int i = 0; i < steps->size(); ++i) {
        cmStep *step = (*steps)[i];
        _reply_steps.push_back(step->id().chars());
        cmJob *job = step->cmjob();
        if (job && seen.insert(job).second) jobs.insert(job);
    }
    // Sorted, so that each step routed is looked up in a time that does not
    // grow with the answer.
    std::sort(_reply_steps.begin(), _reply_steps.end());
    s->encode();
    Routing routing(this);
    JobListingStream scratch;
    for (int j = 0; j < jobs.size(); ++j) {
        s->set_route_flag(0x3100001fu);
        int ok = jobs[j]->routeCopied(*s, scratch, "UserCommand::route_joblist");
        s->set_route_flag(0);
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", jobs[j]->name().chars());
            _reply_steps.clear();
            return 0;
        }
    }
    _reply_steps.clear();
    return 1;
}

int UserCommand::enableRoute(Element *e) {
    if (_reply_steps.size() == 0 || !e || e->sub_type() != CV_STEP) return 1;
    Step *step = dynamic_cast<Step *>(e);
    if (!step) return 1;
    return std::binary_search(_reply_steps.begin(), _reply_steps.end(), std::string(step->id().chars())) ? 1
                                                                                                         : 0;
}

void UserCommand::release_refs(Vector<cmStep *> *steps) {
    for (int i = 0; i < steps->size(); ++i)
        (*steps)[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
    steps->clear();
}

void UserCommand::send_ending_integer() {
    CvStream *s = getStream();
    s->encode();
    Element *flag = Element::allocate_int(isCorvaneAdministrator() ? 1 : 0);
    if (!flag->route(*s)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        setStatus(0);
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());
    flag->deallocate();
}

int UserCommand::answer(int value) {
    CvStream *s = getStream();
    s->encode();
    int rc = s->route(value);
    if (rc) {
        rc = s->endofrecord(true);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());
    }
    setStatus(rc ? 1 : 0);
    return rc;
}
