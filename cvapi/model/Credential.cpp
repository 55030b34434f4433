// Credentials (see Credential.h).
#include "cvapi/model/Credential.h"

#include "cvapi/process/CvConnStream.h"
#include "cvapi/streams/CvStream.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/process/CvUser.h"

CV_FIELD_TABLE(Credential, Context, CV_FIELD(Credential, _user_name, CV_CRED_USER_NAME, "UserName"),
               CV_FIELD(Credential, _uid, CV_CRED_UID, "Uid"), CV_FIELD(Credential, _gid, CV_CRED_GID, "Gid"),
               CV_FIELD(Credential, _group_name, CV_CRED_GROUP_NAME, "GroupName"),
               CV_FIELD(Credential, _groups, CV_CRED_GROUPS, "Groups"),
               CV_FIELD(Credential, _flags, CV_CRED_FLAGS, "CredFlags"))

Credential::Credential()
    : _uid(-1), _gid(-1), _groups(0, 5), _flags(0), _saved_euid(static_cast<uid_t>(-1)), _saved_errno(0) {}

void Credential::copyUser(const Credential &from) {
    _user_name = from._user_name;
    _uid = from._uid;
    _gid = from._gid;
    _group_name = from._group_name;
    _groups = from._groups;
}

int Credential::fillFromUser(const char *user_name) {
    CvPasswd pw;
    if (!user_name || cv_getpwnam(user_name, pw) != 0) return CRED_NO_USER;
    _user_name = pw.name;
    _uid = static_cast<int>(pw.uid);
    _gid = static_cast<int>(pw.gid);
    CvGroup gr;
    _group_name = cv_getgrgid(pw.gid, gr) == 0 ? gr.name : string();
    std::vector<gid_t> gl;
    _groups.clear();
    if (cv_user_groups(pw.name.chars(), pw.gid, gl) == 0)
        for (gid_t g : gl) _groups.insert(static_cast<int>(g));
    return CRED_OK;
}

int Credential::verifyUid() {
    CvPasswd pw;
    if (cv_getpwnam(_user_name.chars(), pw) != 0) return CRED_NO_USER;
    return static_cast<int>(pw.uid) == _uid ? CRED_OK : CRED_UID_MISMATCH;
}

int Credential::verifyGid() {
    CvGroup gr;
    return cv_getgrgid(static_cast<gid_t>(_gid), gr) == 0 ? CRED_OK : CRED_NO_GROUP;
}

int Credential::setUserEuid() {
    if (_uid < 0) return CRED_NO_USER;
    uid_t before = geteuid();
    if (before == uid()) return CRED_OK;
    // Only root may take another user's uid; go through root when the
    // process is not root at the moment (real uid root).
    if (before != 0 && seteuid(0) != 0) {
        _saved_errno = errno;
        return CRED_SETUID_FAILED;
    }
    if (seteuid(uid()) != 0) {
        _saved_errno = errno;
        if (before != 0 && seteuid(before) != 0) {
        }
        return CRED_SETUID_FAILED;
    }
    _saved_euid = before;
    return CRED_OK;
}

int Credential::unsetUserEuid() {
    if (_saved_euid == static_cast<uid_t>(-1)) return CRED_OK;
    uid_t back = _saved_euid;
    _saved_euid = static_cast<uid_t>(-1);
    if (geteuid() != 0 && seteuid(0) != 0) {
        _saved_errno = errno;
        return CRED_SETUID_FAILED;
    }
    if (seteuid(back) != 0) {
        _saved_errno = errno;
        return CRED_SETUID_FAILED;
    }
    return CRED_OK;
}

int Credential::setUserRgidEgid() {
    if (_gid < 0) return CRED_NO_GROUP;
    if (setregid(gid(), gid()) != 0) {
        _saved_errno = errno;
        return CRED_SETGID_FAILED;
    }
    return CRED_OK;
}

int Credential::setGroups() {
    if (initgroups(_user_name.chars(), gid()) == 0) return CRED_OK;
    // No entry for the name here: the groups the credential carries.
    std::vector<gid_t> gl;
    gl.push_back(gid());
    for (int i = 0; i < _groups.size(); ++i)
        if (static_cast<gid_t>(_groups[i]) != gid()) gl.push_back(static_cast<gid_t>(_groups[i]));
    if (setgroups(gl.size(), gl.data()) != 0) {
        _saved_errno = errno;
        return CRED_GROUPS_FAILED;
    }
    return CRED_OK;
}

int Credential::setProcessCredentials(int) {
    if (isPrivileged()) return CRED_PRIVILEGED;
    if (_uid < 0 || _gid < 0) return CRED_NO_USER;
    // Changing groups needs root: go back to it first when the effective
    // uid is another one (the real uid is root).
    if (geteuid() != 0 && seteuid(0) != 0) {
        _saved_errno = errno;
        return CRED_SETUID_FAILED;
    }
    int rc = setGroups();
    if (rc != CRED_OK) return rc;
    if (setresgid(gid(), gid(), gid()) != 0) {
        _saved_errno = errno;
        return CRED_SETGID_FAILED;
    }
    if (setresuid(uid(), uid(), uid()) != 0) {
        _saved_errno = errno;
        return CRED_SETUID_FAILED;
    }
    return cv_check_ids(uid(), gid()) == 0 ? CRED_OK : CRED_CHECK_FAILED;
}

GetDceProcess *Credential::startProxy(Step *) { return nullptr; }

string &Credential::errorMsg(int code, const char *program, string &text) const {
    const char *p = program ? program : "";
    char buf[128];
    const char *why = _saved_errno ? strerror_r(_saved_errno, buf, sizeof buf) : "";
    switch (code) {
        case CRED_OK:
            text = "";
            break;
        case CRED_NO_USER:
            text.sprintf("%s: The user %s is not known on this machine.\n", p, _user_name.chars());
            break;
        case CRED_UID_MISMATCH:
            text.sprintf("%s: The uid %d of user %s differs from the uid of this machine.\n", p, _uid,
                         _user_name.chars());
            break;
        case CRED_NO_GROUP:
            text.sprintf("%s: The group id %d is not known on this machine.\n", p, _gid);
            break;
        case CRED_SETUID_FAILED:
            text.sprintf("%s: Cannot set the user id to %d: %s.\n", p, _uid, why);
            break;
        case CRED_SETGID_FAILED:
            text.sprintf("%s: Cannot set the group id to %d: %s.\n", p, _gid, why);
            break;
        case CRED_GROUPS_FAILED:
            text.sprintf("%s: Cannot set the groups of user %s: %s.\n", p, _user_name.chars(), why);
            break;
        case CRED_PRIVILEGED:
            text.sprintf("%s: Refusing to run as root (uid %d).\n", p, _uid);
            break;
        default:
            text.sprintf("%s: The process ids are not those of user %s after the switch.\n", p,
                         _user_name.chars());
            break;
    }
    return text;
}

int Credential::sendExportedCreds(CvStream &s) {
    int n = _exported.size();
    if (n == 0 && mustFetch()) n = -1;
    s.encode();
    if (!s.route(n)) return 0;
    for (int i = 0; i < n; ++i)
        if (!s.route(_exported[i])) return 0;
    return s.endofrecord(true) ? 1 : 0;
}

int Credential::receiveExportedCreds(CvStream &s) {
    s.decode();
    // The record follows the daemon's answer: a connection's stream moves to
    // its start (what the daemon read last may not have been read whole).
    CvConnStream *cs = dynamic_cast<CvConnStream *>(&s);
    if (cs != nullptr && !cs->position()) return -1;
    int n = 0;
    if (!s.route(n)) return -1;
    if (n <= 0 || n > MAX_EXPORTED_CREDS) {
        s.skiprecord();
        return n == 0 ? 0 : -1;
    }
    Vector<string> got(0, n);
    for (int i = 0; i < n; ++i) {
        string item;
        if (!s.route(item)) return -1;
        got.insert(item);
    }
    s.skiprecord();
    _exported = got;
    return n;
}

int deCryption(Job *job, const CvIdentity &who, int mayForward) {
    if (job == nullptr || !who.valid()) return -1;
    Credential *cred = job->credential();
    string claimed = job->owner();
    if (claimed.empty() && cred) claimed = cred->userName();
    if (mayForward && !claimed.empty()) {
        if (job->owner().empty()) job->set_owner(claimed);
        return 0;
    }
    if (!claimed.empty() && strcmpx(claimed.chars(), who.userName().chars()) != 0) return -1;
    job->set_owner(who.userName());
    if (cred) {
        cred->setUserName(who.userName());
        cred->setUid(who.uid());
        cred->setGid(who.gid());
    }
    return 0;
}
