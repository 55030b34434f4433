// The master's checkpoint order and the checkpoint file choice (see
// CkptParms.h).
#include "cvapi/model/CkptParms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// CkptParms is named as the parent, so the order's own fields come with it and only the five
// members added by this class have rows here. A member without a row would stay behind when the
// record is sent.
CV_FIELD_TABLE(SavoplexCkptParms, CkptParms,
               CV_FIELD(SavoplexCkptParms, savoplex_job_id, CV_CKPTP_SAVOPLEX_JOB_ID, "SavoplexJobId"),
               CV_FIELD(SavoplexCkptParms, ckpt_path, CV_CKPTP_CKPT_PATH, "CkptPath"),
               CV_FIELD(SavoplexCkptParms, limit_exceeded, CV_CKPTP_LIMIT_EXCEEDED, "LimitExceeded"),
               CV_FIELD(SavoplexCkptParms, step_ckpt_limit, CV_CKPTP_STEP_CKPT_LIMIT, nullptr),
               CV_FIELD(SavoplexCkptParms, _credential, CV_CKPTP_CREDENTIAL, nullptr))

SavoplexCkptParms::SavoplexCkptParms(CmdType type)
    : CkptParms(type),
      limit_exceeded(false),
      step_ckpt_limit(CvLimit::LIMIT_CKPT_TIME),
      _credential(nullptr) {}

SavoplexCkptParms::~SavoplexCkptParms() { delete _credential; }

// Leaves savoplex_job_id, ckpt_path, limit_exceeded, step_ckpt_limit and the credential as they
// are, so the caller sets those separately. The command type given to the constructor is
// overwritten too.
void SavoplexCkptParms::copyOrder(const CkptParms &from) {
    cmd_type = from.cmd_type;
    user_name = from.user_name;
    command_code = from.command_code;
    step_id = from.step_id;
    origin_host = from.origin_host;
    reply_port = from.reply_port;
    origin = from.origin;
    limit_authority = from.limit_authority;
    ckpt_limit.set_hard(from.ckpt_limit.hard());
    ckpt_limit.set_soft(from.ckpt_limit.soft());
    ckpt_kind = from.ckpt_kind;
    flag = from.flag;
    admin = from.admin;
}

void SavoplexCkptParms::setCredential(const Credential *c) {
    delete _credential;
    // Cleared before the null test, because the early return would otherwise leave a pointer to
    // the deleted object for the destructor to delete again.
    _credential = nullptr;
    if (c == nullptr) return;
    Credential *copy = new Credential();
    copy->setUserName(c->userName());
    copy->setUid(c->uid());
    copy->setGid(c->gid());
    copy->setGroupName(c->groupName());
    // The cast only gives access to the list, which is read and not changed. Inserting the ids one
    // by one gives the copy a group list of its own.
    Vector<int> &groups = const_cast<Credential *>(c)->groups();
    for (int i = 0; i < groups.size(); i++) copy->groups().insert(groups[i]);
    copy->setFlags(c->flags());
    _credential = copy;
}

namespace {

// The checkpoint's time when `file` is a complete checkpoint (a regular
// file with a "time <seconds>" line), else -1; its modification in `mtime`.
long long complete_time(const string &file, struct timespec &mtime) {
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the regular-file test just as a
    // directory does.
    if (lstat(file.chars(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    mtime = st.st_mtim;
    FILE *f = fopen(file.chars(), "r");
    if (f == nullptr) return -1;
    long long t = -1;
    char line[512];
    // Reading goes on after a match, so the last valid line wins: "time 100" followed by "time
    // 250" gives 250. "time 12x" is passed over because parsing stops at the x, and negative
    // values are refused, which keeps -1 free to mean "not complete".
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "time ", 5) != 0) continue;
        char *end = nullptr;
        const long long v = strtoll(line + 5, &end, 10);
        if (end != line + 5 && (*end == '\n' || *end == '\0') && v >= 0) t = v;
    }
    fclose(f);
    return t;
}

}  // namespace

int getSavoplexCkptTag(const string &path) {
    // The checkpoint helper points "ckpt_current" at the checkpoint
    // directory it completed last (a relative link to "ckpt_0" or
    // "ckpt_1", replaced only after a checkpoint that succeeded).
    char link[16] = {0};
    // readlink adds no terminator, so one byte of the zeroed buffer is held back for it. A missing
    // link gives -1 and any target that is not exactly six characters long fails the test; both
    // fall through to the comparison of the two files.
    const ssize_t n = readlink((path + "/ckpt_current").chars(), link, sizeof link - 1);
    if (n == 6 && (strcmp(link, "ckpt_0") == 0 || strcmp(link, "ckpt_1") == 0)) {
        struct stat st;
        string dir = path + "/" + link;
        // The link counts only while its target is a real directory; a dangling one falls through.
        // The sixth character is the digit, so "ckpt_1" gives '1' - '0' = 1.
        if (lstat(dir.chars(), &st) == 0 && S_ISDIR(st.st_mode)) return link[5] - '0';
    }
    struct timespec m0 = {0, 0}, m1 = {0, 0};
    const long long t0 = complete_time(path + "/ckpt_0", m0);
    const long long t1 = complete_time(path + "/ckpt_1", m1);
    // From here a time of -1 means not complete. Times -1 and 50 give 1, 80 and 50 give 0, and 50
    // and 50 go on to the modification times, seconds first and then nanoseconds. A full tie gives
    // 0.
    if (t1 < 0) return 0;
    if (t0 < 0 || t1 > t0) return 1;
    if (t1 < t0) return 0;
    if (m1.tv_sec != m0.tv_sec) return m1.tv_sec > m0.tv_sec ? 1 : 0;
    return m1.tv_nsec > m0.tv_nsec ? 1 : 0;
}
