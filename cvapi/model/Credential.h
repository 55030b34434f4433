// The identity of a job's owner: user name, uid, gid and supplementary
// groups, with a flag word. It travels with the job (the job owns its
// credential) and on its own as the answer of the credential request a
// starter sends to the job queue daemon.
//
// Wire form: an object element of type 18 (credential object), sub-type
// 18, then the fields of WIRE_FORM.md ("Credential").
//
// Identity operations (the job's starter, in its children and around
// their start). Each answers 0 on success and a CredentialError code
// otherwise; errorMsg turns a code into the detail text of a message:
//   isPrivileged()        1 for uid 0 (jobs never run as root)
//   verifyUid()           the user name exists in the local password
//                         database with this uid
//   verifyGid()           the credential's gid exists in the local group
//                         database
//   setUserEuid()         effective uid becomes the user's (real stays);
//                         unsetUserEuid() goes back to the uid it replaced
//   setUserRgidEgid()     real and effective gid become the user's
//   setGroups()           supplementary groups: the user's (initgroups of
//                         the name with its gid) or, when that fails, the
//                         groups the credential carries
//   setProcessCredentials(flags)
//                         gids, groups and then the real, effective and
//                         saved uid become the user's, and are checked
//                         afterwards; uid 0 is refused
//   authorized(text), setCredentials(), removeCredentials()
//                         security tokens: none in this system, they
//                         answer 0 and leave the texts empty
//   mailMsg(program, text) the remark for the start-up mail (empty)
// All of them need root (or the user's own identity) in the calling
// process; they change the calling process only.
#ifndef CVAPI_MODEL_CREDENTIAL_H
#define CVAPI_MODEL_CREDENTIAL_H

#include <sys/types.h>

#include "common/Vector.h"
#include "cvapi/base/cvstring.h"
#include "cvapi/objects/Context.h"

class CvIdentity;
class GetDceProcess;
class Step;
class CvStream;
class Job;

class Credential : public Context {
  public:
    CV_FIELDS(Credential);

    // Bits of the flag word: any of them means the credential's security
    // part must be fetched from the job queue daemon.
    enum { CRED_FETCH_DCE = 0x1, CRED_FETCH_AFS = 0x4, CRED_FETCH_DORUM = 0x1000 };
    // Flag bit of a credential that a cluster's user mapper made: the job
    // runs there as another user than the one who submitted it.
    enum { CRED_MAPPED = 0x2000 };
    enum CredentialError {
        CRED_OK = 0,
        CRED_NO_USER = 1,        // no password entry for the user name
        CRED_UID_MISMATCH = 2,   // the entry has another uid
        CRED_NO_GROUP = 3,       // no group entry for the gid
        CRED_SETUID_FAILED = 4,  // a set*uid call failed (errno kept)
        CRED_SETGID_FAILED = 5,
        CRED_GROUPS_FAILED = 6,
        CRED_PRIVILEGED = 7,   // uid 0 refused
        CRED_CHECK_FAILED = 8  // the ids after the switch are not the user's
    };

    Credential();
    ~Credential() override {}

    int type() const override { return CV_CREDENTIAL; }
    int sub_type() const override { return CV_CREDENTIAL; }
    const char *type_name() const override { return "Credential"; }

    const string &userName() const { return _user_name; }
    void setUserName(const string &n) { _user_name = n; }
    uid_t uid() const { return static_cast<uid_t>(_uid); }
    gid_t gid() const { return static_cast<gid_t>(_gid); }
    void setUid(uid_t u) { _uid = static_cast<int>(u); }
    void setGid(gid_t g) { _gid = static_cast<int>(g); }
    const string &groupName() const { return _group_name; }
    void setGroupName(const string &n) { _group_name = n; }
    // Supplementary group ids.
    Vector<int> &groups() { return _groups; }
    // The user of `from`: name, uid, gid, group name and groups (the flags
    // stay).
    void copyUser(const Credential &from);
    int flags() const { return _flags; }
    void setFlags(int f) { _flags = f; }
    int mustFetch() const { return (_flags & (CRED_FETCH_DCE | CRED_FETCH_AFS | CRED_FETCH_DORUM)) != 0; }
    // A DCE context must be kept fresh by a credential proxy process while
    // the job's steps fetch it.
    int needsProxy() const { return (_flags & CRED_FETCH_DCE) != 0; }
    // Starts the credential proxy process for one of the job's steps: the
    // process with its maker's reference, or null when none can be started.
    // This platform has no DCE security service to keep a context fresh
    // from, so no proxy process is ever started here.
    GetDceProcess *startProxy(Step *step);

    // The exchange of exported credentials that ends a submission (JobArrived,
    // 34, once the job queue daemon took the job and its files): one record
    // from the submitter, an int n and then n strings, the exported
    // credentials; n = -1 when the submitter was to export credentials and
    // could not.
    //   sendExportedCreds     the submitter's side: the credentials held in
    //                         exportedCreds(); -1 when none is held while
    //                         the credential asks for a security part to be
    //                         fetched (this platform has no DCE, AFS or
    //                         DORUM context to export from). 1 when sent.
    //   receiveExportedCreds  the daemon's side: 0 nothing to take, positive
    //                         the number taken (kept in exportedCreds), -1
    //                         when the submitter could not export or the
    //                         record cannot be read.
    // Exported credentials are secrets: they stay in memory, never travel in
    // the credential's own encoding and are never logged.
    int sendExportedCreds(CvStream &s);
    int receiveExportedCreds(CvStream &s);
    Vector<string> &exportedCreds() { return _exported; }
    enum { MAX_EXPORTED_CREDS = 16 };

    // Fills the credential from the local databases for the user name:
    // uid, gid, group name and supplementary groups. 0, or CRED_NO_USER.
    int fillFromUser(const char *user_name);

    int isPrivileged() const { return _uid == 0; }
    int verifyUid();
    int verifyGid();
    int setUserEuid();
    int unsetUserEuid();
    int setUserRgidEgid();
    int setGroups();
    int setProcessCredentials(int flags);
    int authorized(string &text) {
        text = "";
        return 0;
    }
    int setCredentials() { return 0; }
    int removeCredentials() { return 0; }
    void mailMsg(const char *program, string &text) { text = ""; }
    // The detail text of a code: "<program>: <reason>" with the user, the
    // ids and the errno text of the failed call where there is one.
    string &errorMsg(int code, const char *program, string &text) const;

  protected:
    string _user_name;
    int _uid;
    int _gid;
    string _group_name;
    Vector<int> _groups;
    int _flags;
    Vector<string> _exported;
    uid_t _saved_euid;  // set by setUserEuid for unsetUserEuid
    int _saved_errno;   // errno of the last failed call
};

// Security validation of an arrived job against the authenticated identity
// that sent it: the owner the job claims (its owner, else its credential's
// user name) must be the sender's user; a job that claims none is the
// sender's. With `mayForward` (a daemon forwarding another user's job) any
// claimed owner stands. Answers 0 and, unless forwarded, makes the job's
// owner and credential (user, uid, gid) the sender's; -1 when refused (the
// job is left as it came).
int deCryption(Job *job, const CvIdentity &who, int mayForward);

#endif
