// The job environment (see Environment.h).
#include "starter/Environment.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/config/CvStanza.h"
#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CpuManager.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/model/VelQuon.h"
#include "cvapi/process/NetProcess.h"

namespace {

// Records hold their list as one text: entries joined by newlines, with
// backslash and newline escaped.
string join(SimpleVector<string> &v) {
    // The inverse of split(). Two entries, A=1 and B=2, give one text with a real newline between
    // them. An empty list gives an empty text, and so does a list holding just one empty entry, so
    // split() brings both back as no entries.
    string out;
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += "\n";
        for (const char *p = v[i].chars(); *p; ++p) {
            // The backslash must be escaped as well as the newline. Otherwise a value that holds a
            // backslash followed by the letter n would come back from split() as a newline.
            if (*p == '\\')
                out += "\\\\";
            else if (*p == '\n')
                out += "\\n";
            else {
                char c[2] = {*p, 0};
                out += c;
            }
        }
    }
    return out;
}

// Appends to `into` without clearing it, so restored entries follow what the list already holds.
// Text without a newline is one entry.
void split(const string &text, SimpleVector<string> &into) {
    if (text.empty()) return;
    string cur;
    for (const char *p = text.chars(); *p; ++p) {
        if (*p == '\n') {
            into.insert(cur);
            cur = "";
        } else if (*p == '\\' && (p[1] == '\\' || p[1] == 'n')) {
            // Just the two escapes that join() writes are decoded, and the extra step skips the
            // second character of the pair. A backslash before anything else, or at the end of the
            // text, is kept as it stands.
            cur += p[1] == 'n' ? "\n" : "\\";
            ++p;
        } else {
            char c[2] = {*p, 0};
            cur += c;
        }
    }
    // join() puts newlines between entries and none after the last, so the last entry is still in
    // `cur` when the loop ends.
    into.insert(cur);
}

// Walks nodes and, within each, tasks, and answers the first master task. Null when there is no
// step or no such task, which callers must test.
Task *master_task(Step *step) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = step ? step->getFirstNode(nc) : nullptr; n; n = step->getNextNode(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->getFirstTask(tc); t; t = n->getNextTask(tc))
            if (t->task_type() == Task::TASK_MASTER) return t;
    }
    return nullptr;
}

// Without a configuration or a stanza for the class the nice value is 0. The value is copied out
// before rel_ref, because the stanza must not be touched once the reference is given back.
int class_nice(const string &class_name) {
    CvStanza *st = CvConfigTree::is_configured()
                       ? CvConfigTree::get_stanza(class_name.chars(), CV_CLASS_STANZA)
                       : nullptr;
    if (!st) return 0;
    int nice = st->get_int(KW_NICE);
    st->rel_ref("Environment");
    return nice;
}

string joined(const Vector<string> &names) {
    string out;
    for (int i = 0; i < names.size(); ++i) {
        if (i) out += ",";
        out += names[i];
    }
    return out;
}

// The whole name must match, up to the equals sign: name ENV matches "ENV=x" but not "ENVIRON=x".
// entry[n] is read only after n characters matched, so the read stays inside the entry.
int starts_with_name(const char *entry, const char *name) {
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// 0 when the user can enter the directory, else the errno of the attempt,
// tried in a child with the user's groups and ids.
int user_can_enter(const char *dir, const string &user, uid_t uid, gid_t gid) {
    // The child reports its errno through this pipe rather than by exit status, which carries only
    // eight bits and could not be told apart from a crash.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        return e;
    }
    // The child leaves through _exit, so it runs no exit handlers and does not write out stdio
    // buffers copied from the starter.
    if (pid == 0) {
        close(p[0]);
        int rc = 0;
        // The order matters: effective root first, since changing groups and ids needs it, then
        // the groups, the gid and last the uid. Once the uid is the user's, the groups could no
        // longer be set. The first failure is kept in rc and skips the later steps.
        if (geteuid() != 0 && seteuid(0) != 0) rc = errno;
        if (!rc && initgroups(user.chars(), gid) != 0 && setgroups(1, &gid) != 0) rc = errno;
        if (!rc && setresgid(gid, gid, gid) != 0) rc = errno;
        if (!rc && setresuid(uid, uid, uid) != 0) rc = errno;
        if (!rc && chdir(dir) != 0) rc = errno;
        if (write(p[1], &rc, sizeof rc) != sizeof rc) _exit(1);
        _exit(0);
    }
    // The parent must drop its copy of the write end. If the child died without writing, the read
    // below would otherwise wait for ever instead of seeing the end of the pipe.
    close(p[1]);
    int rc = EACCES;
    // A short or failed read counts as a refusal, so a child that could not answer never lets the
    // directory through.
    if (read(p[0], &rc, sizeof rc) != sizeof rc) rc = EACCES;
    close(p[0]);
    int st;
    // Collects the child so that it does not stay a zombie, and starts again when a signal
    // interrupts the wait. Its status is not used, as the answer came through the pipe.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

// An owner uid of -1 means that no owner is known yet; getEpilogEnv then drops a user PWD without
// trying the directory.
Environment::Environment()
    : _prolog_vars(15, 5),
      _exit_code_vars(5, 5),
      _user_vars(10, 10),
      _base_vars(5, 5),
      _step_env(nullptr),
      _saved_user(0, 5),
      _saved_prolog(0, 5),
      _epilog_user_vars(0, 5),
      _job_type("SERIAL"),
      _owner_uid(static_cast<uid_t>(-1)),
      _owner_gid(static_cast<gid_t>(-1)) {}

// The step's environment is used in place, not copied: later changes through _step_env alter the
// step's own variables, and the step must outlive this object's use of them. A step that is not a
// JobStep leaves the pointer null. Without a job the owner stays as it was.
void Environment::initEnv(Step *step) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    _step_env = js ? &js->stepVars()->_environment : nullptr;
    Job *job = step ? step->job() : nullptr;
    if (job) {
        Credential *c = job->credential();
        setOwner(c->userName().chars(), c->uid(), c->gid());
    }
}

void Environment::setOwner(const char *name, uid_t uid, gid_t gid) {
    _owner = name ? name : "";
    _owner_uid = uid;
    _owner_gid = gid;
}

// Writes the full list each time, replacing nothing piecemeal. An entry added while no status file
// was given stays in its saved list and goes out with the next save of that record.
void Environment::saveRecord(StatusFile *sf, int record) {
    if (!sf) return;
    sf->save(record, join(record == USER_VARS_RECORD ? _saved_user : _saved_prolog));
}

// `saved` is 0 for values that a restarted starter should work out afresh, such as its own process
// id. Names are not checked, so adding the same name twice leaves two entries.
void Environment::addProlog(const string &entry, StatusFile *sf, int saved) {
    _prolog_vars.insert(entry);
    if (saved) {
        _saved_prolog.insert(entry);
        saveRecord(sf, PROLOG_VARS_RECORD);
    }
}

// A missing step, job or variable block gives entries with an empty value, such as
// "CORV_JOB_NAME=", rather than no entry. The command and argument entries differ: without a
// master task they are left out.
int Environment::initPrologEnv(Step *step, StatusFile *sf, string &) {
    JobStep *js = dynamic_cast<JobStep *>(step);
    StepVars *sv = js ? js->stepVars() : nullptr;
    Job *job = step ? step->job() : nullptr;
    const CvLocalSettings *ls = CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
    string e;
    addProlog("CORVBATCH=yes", sf, 0);
    addProlog(string("CORV_ACTIVE=") + CV_RELEASE_TEXT, sf, 0);
    addProlog(string("CORV_COMM_DIR=") + (ls ? ls->comm_dir() : ""), sf, 0);
    addProlog(string("CORV_STEP_ID=") + (step ? step->id() : string()), sf, 1);
    addProlog(string("CORV_JOB_NAME=") + (job ? job->name() : string()), sf, 1);
    addProlog(string("CORV_STEP_NAME=") + (step ? step->name() : string()), sf, 1);
    addProlog(string("CORV_STEP_OWNER=") + (job ? job->credential()->userName() : string()), sf, 1);
    if (Task *m = master_task(step)) {
        addProlog(string("CORV_STEP_COMMAND=") + m->executable(), sf, 1);
        addProlog(string("CORV_STEP_ARGS=") + m->arguments(), sf, 1);
    }
    addProlog(string("CORV_STEP_IN=") + (sv ? sv->_input : string()), sf, 1);
    addProlog(string("CORV_STEP_OUT=") + (sv ? sv->_output : string()), sf, 1);
    addProlog(string("CORV_STEP_ERR=") + (sv ? sv->_error : string()), sf, 1);
    addProlog(string("CORV_STEP_INITDIR=") + (sv ? sv->_iwd : string()), sf, 1);
    addProlog(string("CORV_STEP_CLASS=") + (sv ? sv->_step_class : string()), sf, 1);
    addProlog(string("CORV_STEP_ACCT=") + (sv ? sv->_account : string()), sf, 1);
    addProlog(string("CORV_STEP_GROUP=") + (sv ? sv->_group : string()), sf, 1);
    addProlog(string("CORV_STEP_TYPE=") + _job_type, sf, 1);
    // sprintf fills `e` and also answers it, so `e` can be read again after the call, as the size
    // entry below does.
    addProlog(e.sprintf("CORV_STARTD_PORT=%d", ls ? ls->startd_stream_port() : 9611), sf, 0);
    addProlog(e.sprintf("CORV_STEP_NICE=%d", class_nice(sv ? sv->_step_class : string())), sf, 0);
    addProlog(e.sprintf("CORV_PID=%d", static_cast<int>(getpid())), sf, 0);
    if (step && gangScheduled(step)) {
        dprintfx(D_STARTER, "Setting environment variable to enable preemption in KYV.\n");
        addProlog("GANG_SCHEDULER=enabled", sf, 0);
    }
    // A step whose tasks must keep their memory on their module's.
    if (sv && (sv->_mcm_affinity & StepVars::MCM_GIVEN) && (sv->_mcm_affinity & 0xf) == McmReq::mcm_mem_req) {
        dprintfx(D_ALWAYS, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
        addProlog("MEMORY_AFFINITY=MCM", sf, 0);
    }
    if (step && step->stepType() == 4 && sv) {
        // The partition the step runs on; the one it asked for until placed.
        const string &partition =
            step->_vq_partition_id.empty() ? sv->seldom()._vq_partition : step->_vq_partition_id;
        addProlog(string("CORV_VQ_PARTITION=") + partition, sf, 1);
        // The partition values also go into the starter's own environment, where getenv and
        // programs that inherit it can see them.
        setenv("CORV_VQ_PARTITION", partition.chars(), 1);
        addProlog(e.sprintf("CORV_VQ_SIZE=%d", sv->seldom()._vq_size), sf, 1);
        // `e` still holds the entry just added. For a size of 512 it is "CORV_VQ_SIZE=512", and
        // stepping over the prefix leaves "512".
        setenv("CORV_VQ_SIZE", e.chars() + strlen("CORV_VQ_SIZE="), 1);
        addProlog(
            e.sprintf("CORV_VQ_SHAPE=%dx%dx%d", sv->_vq_shape.x(), sv->_vq_shape.y(), sv->_vq_shape.z()), sf,
            1);
        addProlog(string("CORV_VQ_CONNECTION=") +
                      enum_to_string(static_cast<vq_connection_t>(sv->seldom()._vq_connection)),
                  sf, 1);
        addProlog(string("CORV_VQ_BPS=") + joined(step->_vq_bps), sf, 1);
        addProlog(string("CORV_VQ_IONODES=") + joined(step->_vq_ionodes), sf, 1);
        const char *type = enum_to_string(static_cast<vq_partition_type_t>(sv->seldom()._vq_partition_type));
        addProlog(string("CORV_VQ_PARTITION_TYPE=") + type, sf, 1);
        setenv("CORV_VQ_PARTITION_TYPE", type, 1);
    }
    return 0;
}

// The step must not be null; initPrologEnv tests it before calling. Without a configured cluster
// the answer is 0.
int Environment::gangScheduled(Step *step) {
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    return step->switchTables().count() > 0 && c && c->get_bool(KW_PROCESS_TRACKING) &&
           cv_preemption_enabled(c->adapter_mode());
}

string Environment::processorList(const std::vector<int> &ids, int T) {
    string out;
    int m = static_cast<int>(ids.size());
    if (m == 0 || T <= 0) return out;
    // k is the stride, m / T rounded up. For 8 ids and T = 4 it is 2, and the list takes ids at
    // positions 0, 2, 4, 6. With T above m the stride is 1 and all m ids are listed, fewer than T.
    int k = (m + T - 1) / T;
    int added = 0;
    string num;
    out = num.sprintf("%d", ids[0]);
    added = 1;
    // The first pass starts at k because position 0 is already out. Later passes start at 1, 2 and
    // so on, to fill up when the stride alone gives too few: 5 ids and T = 4 have stride 2, giving
    // positions 0, 2, 4 and then 1.
    for (int i = 0; i < k; ++i) {
        for (int idx = i == 0 ? k : i; idx < m && added < T; idx += k) {
            out += num.sprintf(",%d", ids[static_cast<size_t>(idx)]);
            ++added;
        }
    }
    return out;
}

void Environment::addThreadVars(int T, int jobType, const std::vector<std::vector<int>> &instances,
                                const std::vector<int> &master, StatusFile *sf) {
    if (T <= 0) return;
    string e;
    // The same text overwrites any OMP_NUM_THREADS in the step's own environment. getTaskEnv lists
    // that environment before the prolog variables, so an old value there would come first.
    e.sprintf("OMP_NUM_THREADS=%d", T);
    addProlog(e, sf, 1);
    if (_step_env)
        for (int i = 0; i < _step_env->size(); ++i)
            if (starts_with_name((*_step_env)[i].chars(), "OMP_NUM_THREADS")) (*_step_env)[i] = e;
    if (jobType != 0) {
        // n also counts instances without processors, so the number in the name stays the
        // instance's position. With the second of three empty, the entries are SMPOPTSTASK1 and
        // SMPOPTSTASK3, and SMPOPTSCOUNT is 3.
        int n = 0;
        for (const std::vector<int> &ids : instances) {
            ++n;
            if (ids.empty()) continue;
            string t;
            t.sprintf("SMPOPTSTASK%d=parthds=%d:procs=", n, T);
            addProlog(t + processorList(ids, T), sf, 1);
        }
        addProlog(e.sprintf("SMPOPTSCOUNT=%d", n), sf, 1);
        return;
    }
    if (master.empty()) return;
    string text;
    text.sprintf("parthds=%d:procs=", T);
    text += processorList(master, T);
    // With several KWSMPOPTS entries in the step's environment the last is the one extended.
    int last = -1;
    if (_step_env)
        for (int i = 0; i < _step_env->size(); ++i)
            if (starts_with_name((*_step_env)[i].chars(), "KWSMPOPTS")) last = i;
    if (last >= 0) {
        // The user's options are kept and the thread options follow after a colon: "KWSMPOPTS=a=1"
        // with T = 2 and ids 0 and 1 becomes "KWSMPOPTS=a=1:parthds=2:procs=0,1". The step's entry
        // and the prolog entry get the same text.
        string combined = (*_step_env)[last] + ":" + text;
        (*_step_env)[last] = combined;
        addProlog(combined, sf, 1);
    } else {
        addProlog(string("KWSMPOPTS=") + text, sf, 1);
    }
}

void Environment::initTaskEnv(Step *) {
    _base_vars.insert(string("USER="));
    _base_vars.insert(string("HOME="));
    _base_vars.insert(string("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"));
    _base_vars.insert(string("SHELL="));
}

void Environment::initResourceList(Step *, SimpleVector<string> &hostList, StatusFile *sf) {
    // Above 128 hosts the variable is left out altogether, not cut short; exactly 128 still gives
    // it. Each host is followed by a blank, the last one too.
    if (hostList.size() > MAX_PROCESSOR_LIST_HOSTS) return;
    string e("CORV_PROCESSOR_LIST=");
    for (int i = 0; i < hostList.size(); ++i) e += hostList[i] + " ";
    addProlog(e, sf, 1);
}

// Null lists are skipped, which lets getTaskEnv pass _step_env as it is. Entries are neither
// copied nor merged: a name in two lists appears twice, in list order. Answers null when the array
// cannot be allocated.
char **Environment::assemble(const std::vector<SimpleVector<string> *> &lists) {
    size_t n = 0;
    for (SimpleVector<string> *l : lists)
        if (l) n += static_cast<size_t>(l->size());
    char **out = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (!out) return nullptr;
    size_t k = 0;
    for (SimpleVector<string> *l : lists)
        if (l)
            for (int i = 0; i < l->size(); ++i) out[k++] = const_cast<char *>((*l)[i].chars());
    out[k] = nullptr;
    return out;
}

char **Environment::getPrologEnv() { return assemble({&_prolog_vars}); }

char **Environment::getTaskEnv() { return assemble({&_base_vars, _step_env, &_user_vars, &_prolog_vars}); }

int Environment::unsafeForEpilog(const char *entry) {
    static const char *const names[] = {"BASH_ENV", "ENV", "IFS", "SHELLOPTS", "BASHOPTS", "PS4"};
    // For LD_ the prefix is enough, whatever follows. The names in the table must match whole, so
    // "ENVIRON=x" passes while "ENV=x" does not.
    if (strncmp(entry, "LD_", 3) == 0) return 1;
    for (const char *n : names)
        if (starts_with_name(entry, n)) return 1;
    return 0;
}

char **Environment::getEpilogEnv() {
    SimpleVector<string> users(0, 5);
    for (int i = 0; i < _user_vars.size(); ++i) {
        const char *entry = _user_vars[i].chars();
        if (unsafeForEpilog(entry)) continue;
        // The name is compared without regard to case, so "pwd=" goes through the directory test
        // as well.
        if (strncasecmp(entry, "PWD=", 4) == 0) {
            const char *dir = entry + 4;
            int err = _owner_uid == static_cast<uid_t>(-1)
                          ? EACCES
                          : user_can_enter(dir, _owner, _owner_uid, _owner_gid);
            if (err != 0) {
                const CvLocalSettings *ls =
                    CvConfigTree::is_configured() ? CvConfigTree::local_settings() : nullptr;
                dprintfx(D_ALWAYS | D_NLS, 1, 2,
                         "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         dprintf_command(), "user's working directory", dir,
                         ls ? ls->host_name().chars() : "", static_cast<int>(_owner_uid), err, strerror(err));
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "The PWD environment variable is omitted from the environment when running the "
                         "epilog.\n");
                continue;
            }
        }
        users.insert(_user_vars[i]);
    }
    // The entries are copied into `users`, which dies here: keep them in a
    // list the caller's array can point into.
    _epilog_user_vars = users;
    // The next call replaces _epilog_user_vars, so an array from an earlier call must no longer be
    // used by then.
    return assemble({&_base_vars, &_epilog_user_vars, &_prolog_vars, &_exit_code_vars});
}

// The entry goes to the epilog through _exit_code_vars and to the status file through
// _saved_prolog. After a restart, restore() brings it back in _prolog_vars, which getEpilogEnv
// also includes.
void Environment::setPrologExitStatus(int status, StatusFile *sf) {
    string e;
    _exit_code_vars.insert(e.sprintf("CORV_PROLOG_EXIT_CODE=%d", status));
    _saved_prolog.insert(e);
    saveRecord(sf, PROLOG_VARS_RECORD);
}

void Environment::setUePrologExitStatus(int status, StatusFile *sf) {
    string e;
    _exit_code_vars.insert(e.sprintf("CORV_USER_PROLOG_EXIT_CODE=%d", status));
    _saved_prolog.insert(e);
    saveRecord(sf, PROLOG_VARS_RECORD);
}

void Environment::setMasterExitStatus(int status, StatusFile *sf) {
    string e;
    _exit_code_vars.insert(e.sprintf("CORV_JOB_STEP_EXIT_CODE=%d", status));
    _saved_prolog.insert(e);
    saveRecord(sf, PROLOG_VARS_RECORD);
}

// Takes ownership: the text is copied into the list and then deleted, so the caller must have
// allocated it with new and must not use it afterwards.
void Environment::addUserVar(string *text) {
    if (!text) return;
    _user_vars.insert(*text);
    delete text;
}

void Environment::addUserVar(string *text, StatusFile *sf) {
    if (!text) return;
    // The saved copy is taken first, because addUserVar deletes the text.
    _saved_user.insert(*text);
    addUserVar(text);
    saveRecord(sf, USER_VARS_RECORD);
}

// User variables win over the step's own. The answer points at the live entry, so a caller can
// change it in place; such a change does not reach _saved_user or the status file.
string *Environment::findUserVar(const char *name) {
    for (int i = 0; i < _user_vars.size(); ++i)
        if (starts_with_name(_user_vars[i].chars(), name)) return &_user_vars[i];
    if (_step_env)
        for (int i = 0; i < _step_env->size(); ++i)
            if (starts_with_name((*_step_env)[i].chars(), name)) return &(*_step_env)[i];
    return nullptr;
}

void Environment::setPwdVar(const char *directory) {
    string entry = string("PWD=") + (directory ? directory : "");
    string *existing = findUserVar("PWD");
    if (existing)
        *existing = entry;
    else
        _user_vars.insert(entry);
}

// Answers 1 on failure or without a status file. An absent record is no failure. If the second
// record fails, the user variables from the first are already in the lists.
int Environment::restore(StatusFile *sf) {
    if (!sf) return 1;
    string text;
    int rc = sf->restore(USER_VARS_RECORD, text);
    if (rc != StatusFile::OK && rc != StatusFile::ABSENT) {
        dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    if (rc == StatusFile::OK) {
        split(text, _user_vars);
        // The saved list must be filled too: the next saveRecord writes the whole list, and would
        // otherwise drop the entries from before the restart.
        split(text, _saved_user);
    }
    text = "";
    rc = sf->restore(PROLOG_VARS_RECORD, text);
    if (rc != StatusFile::OK && rc != StatusFile::ABSENT) {
        dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    if (rc == StatusFile::OK) {
        split(text, _prolog_vars);
        split(text, _saved_prolog);
    }
    return 0;
}
