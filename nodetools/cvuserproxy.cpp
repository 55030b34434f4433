// cvuserproxy: the job queue daemon's hands in a job owner's files. The
// daemon starts it as root with its standard input, output and error on
// pipes and the arguments "-i" and an option text; both pipes carry XDR
// record streams (peer version 194), one message per record.
//
//   1. It reads the owner's Credential (the first record), takes on the
//      owner's identity (groups, group, user) and answers the ready flag:
//      1, or 0 and the reason (a string), after which it exits.
//   2. "-rw" (copy files): it reads one record with two string lists, the
//      sources and their destinations, copies each source to its
//      destination as the owner (the destination made with the source's
//      permission bits), and answers one acknowledgement: 1 when every
//      file was copied, else 0 and the reasons (a string).
// Other options are answered with ready 0: this program does not do them.
// Exit status: 0 after the acknowledgement, 1 otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Vector.h"
#include "cvapi/model/Credential.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/streams/FileDesc.h"

namespace {

int answer(NetRecordStream &out, int value, const string &text) {
    out.encode();
    string t = text;
    return out.route(value) && (value != 0 || out.route(t)) && out.endofrecord(true);
}

// Copies src to dst; "" on success, else the reason.
string copy_file(const string &src, const string &dst) {
    string why;
    int in = open(src.chars(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why.sprintf("cannot open %s: %s. ", src.chars(), strerror(errno));
        return why;
    }
    struct stat st;
    fstat(in, &st);
    int out = open(dst.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        why.sprintf("cannot create %s: %s. ", dst.chars(), strerror(errno));
        close(in);
        return why;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, size_t(n)) != n) {
            why.sprintf("cannot copy %s to %s: %s. ", src.chars(), dst.chars(), strerror(errno));
            break;
        }
    }
    if (close(out) != 0 && why.empty()) why.sprintf("cannot write %s: %s. ", dst.chars(), strerror(errno));
    close(in);
    return why;
}

}  // namespace

int main(int argc, char **argv) {
    NetRecordStream in(new FileDesc(0), true, 4096, 4096);
    NetRecordStream out(new FileDesc(1), true, 4096, 4096);
    in.set_peer_version(194);
    out.set_peer_version(194);
    const string option = argc == 3 && strcmp(argv[1], "-i") == 0 ? string(argv[2]) : string();
    in.decode();
    Element *e = nullptr;
    // Each record is read after a skip to its start (the stream starts at
    // the end of an empty record).
    Credential *cred = in.skiprecord() && Element::route_decode(in, e) ? dynamic_cast<Credential *>(e) : nullptr;
    string why;
    if (!cred) {
        delete e;
        answer(out, 0, string("cvuserproxy: no credential was received."));
        return 1;
    }
    if (option != "-rw") {
        answer(out, 0, string("cvuserproxy: the option ") + option + " is not available.");
        return 1;
    }
    int uid = -1, gid = -1;
    if (cv_getUserID(cred->userName().chars(), uid, gid) != 0 || uid < 0 ||
        cv_linux_setpcred(uid_t(uid), gid_t(gid), &why) != 0) {
        answer(out, 0, string("cvuserproxy: cannot become user ") + cred->userName() + ". " + why);
        return 1;
    }
    delete e;
    if (!answer(out, 1, string())) return 1;
    Vector<string> sources(0, 5), destinations(0, 5);
    in.decode();
    if (!in.skiprecord() || !in.route(sources) || !in.route(destinations) || sources.size() != destinations.size()) {
        answer(out, 0, string("cvuserproxy: the file lists could not be read."));
        return 1;
    }
    string reasons;
    for (int i = 0; i < sources.size(); ++i) reasons += copy_file(sources[i], destinations[i]);
    answer(out, reasons.empty() ? 1 : 0, reasons);
    return 0;
}
