// Requests about distributed scale-across steps, handed on to the main
// cluster (see ScaleAcrossForward.h).
#include "cm/multicluster/ScaleAcrossForward.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cm/model/cmStep.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/threads/Process.h"

namespace {

// True for a word of at least one character from the allowed set; null and "" fail. "h1.12.0"
// passes, "h1 12" fails at the space.
bool plain_word(const char *w) {
    if (!w || !*w) return false;
    for (const char *c = w; *c; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == '_' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

// The forwarding child, as the requester: the groups are looked up before
// the fork, the child only takes them.
class ForwardProcess : public Process {
  public:
    ForwardProcess(uid_t uid, gid_t gid, std::vector<gid_t> groups)
        : _uid(uid), _gid(gid), _groups(std::move(groups)) {}
    void initialize() override {
        // The order matters: groups and gid can be changed only while the process still has its
        // privileges, so setuid comes last. For a requester other than root, setuid(0) must then
        // fail, or the change was not final. The exit code 126 reaches the parent as a failed
        // command, which gives the answer 0.
        if (setgroups(_groups.size(), _groups.data()) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0 ||
            (_uid != 0 && setuid(0) == 0))
            _exit(126);
    }

  private:
    uid_t _uid;
    gid_t _gid;
    std::vector<gid_t> _groups;
};

// The requester's account: false when it has none here.
bool account_of(const CvIdentity &who, gid_t &gid, std::vector<gid_t> &groups) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // The strings in `pw` point into `buf`, so both have to last until the group lookups below are
    // done.
    if (getpwuid_r(who.uid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    gid = pw.pw_gid;
    int n = 32;
    groups.assign(static_cast<size_t>(n), 0);
    // When the array is too small the call fails and leaves the number needed in `n`, so a second
    // try with that size follows. An account with 40 groups fails with 32, sets `n` to 40 and then
    // fits. With 5 groups the first call is enough and the list is cut to 5.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.assign(static_cast<size_t>(n), 0);
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    groups.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace

int process_scale_across_step(cmStep *step, const char *command, const CvIdentity *requester,
                              const char *option) {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const char *release = ls ? ls->release_dir() : "";
    if (!release || !*release) {
        dprintfx(D_ALWAYS, "RELEASEDIR is empty.\n");
        return 0;
    }
    const string &id = step->id();
    dprintfx(D_FULLDEBUG, "SA: %s scale across step %s.\n", command ? command : "", id.chars());
    CvCluster *cl = CvConfigTree::cluster();
    // Nothing to forward: no cluster set, no main cluster named, or this cluster is the main one.
    // This is an ordinary case and gives 0 without a message.
    if (!cl || !cl->multicluster() || cl->main_cluster().length() == 0 || cl->main_cluster() == cl->name())
        return 0;
    const string main = cl->main_cluster();
    dprintfx(
        D_FULLDEBUG,
        "SA: This is not the main cluster. will forward this command for scale across step %s to the main "
        "cluster %s. \n",
        id.chars(), main.chars());
    if (!plain_word(command) || !plain_word(id.chars()) || !plain_word(main.chars()) ||
        (option && strcmp(option, "-r") != 0 && strcmp(option, "-s") != 0)) {
        dprintfx(D_ALWAYS,
                 "SA: the %s request for step %s is not forwarded: a name holds characters that are "
                 "not allowed.\n",
                 command ? command : "", id.chars());
        return 0;
    }
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (requester == nullptr || !requester->valid() || !account_of(*requester, gid, groups)) {
        dprintfx(D_ALWAYS,
                 "SA: the %s request for step %s is not forwarded: the requester has no account here.\n",
                 command ? command : "", id.chars());
        return 0;
    }
    string path(release);
    path += "/bin/";
    path += command;
    // A copy for the log line alone. `path` has to stay without the option, since it is both the
    // program to run and argv[0].
    string shown(path);
    if (option) {
        shown += " ";
        shown += option;
    }
    dprintfx(D_ALWAYS, "SA: Generated cmd is %s -X %s %s\n", shown.chars(), main.chars(), id.chars());
    // The vector only borrows the characters of `path`, `main` and the step id, so these must live
    // until spawnv has returned. With option "-r", main cluster "east" and step "h1.12.0" the
    // arguments after the program are -r, -X, east, h1.12.0.
    std::vector<char *> argv = {const_cast<char *>(path.chars())};
    if (option) argv.push_back(const_cast<char *>(option));
    for (const char *a : {"-X", main.chars(), id.chars()}) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    ForwardProcess child(requester->uid(), gid, groups);
    if (child.spawnv(nullptr, -1, nullptr, path.chars(), argv.data()) != 0) {
        dprintfx(D_ALWAYS, "SA: popen() error! Error in starting the child %s process.\n", command);
        return 0;
    }
    if (child.wait_for_child(static_cast<long>(kForwardWaitSeconds) * 1000) != 1) {
        // The kill is followed by a wait without limit, so that the child is collected and its
        // status is known. A child ended by the signal has not exited by itself, so WIFEXITED
        // below is false and the answer is 0.
        child.kill(SIGKILL);
        child.wait_for_child(-1);
        dprintfx(D_ALWAYS, "SA: %s for step %s did not end within %d seconds.\n", command, id.chars(),
                 static_cast<int>(kForwardWaitSeconds));
    }
    const int st = child.status();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", command);
        return 0;
    }
    return 1;
}
