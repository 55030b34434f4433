// cvuserproxy: the job queue daemon's hands in a job owner's files. The
// daemon starts it as root with its standard input, output and error on
// pipes and the arguments "-i" and an option text; both pipes carry XDR
// record streams (peer version 194, 4096-byte buffers), one message per
// record, each read after a skip to its start.
//
//   1. It reads the owner's Credential (the first record) and takes on the
//      owner's identity (groups, group, user; checked afterwards) before it
//      opens or parses anything. It answers the ready flag: 1, or 0 and the
//      reason (a string) after which it exits. Root and unknown users are
//      refused, as is an option text it does not know.
//   2. By the option:
//      "-p dir number host steps executable mode [copy]": a ready-to-receive
//         flag (1, or 0 when no temporary file can be made), the job command
//         file (the piped transfer, PipedNetFile.h) into a temporary file,
//         parsed and verified as the owner, the file removed; then the
//         ready-to-send-job flag: 1 and, in a record of its own, the job
//         (routing word 0x82000000 | mode); 2 when the parse or the
//         verification failed, the reasons on standard error; 3 when the
//         job has another number of steps. After 1 with a copy option
//         ("-w" or "-rw") it goes on as for that option.
//      "-w": the list of names; per file: the ready-to-receive flag (1, or
//         0 when the file cannot be made), the file's contents, an
//         acknowledgement for the file (1, 0 and the reason, or -1 when the
//         sender failed).
//      "-r": the list of names; per file: the ready-to-send flag (1, or 0
//         when the file cannot be opened), then it waits for the receiver's
//         answer (one int: positive to go on) and sends the contents.
//      "-rw": the source list and the destination list (one record); each
//         source copied to its destination.
//      "-d": the list of names; each file removed.
//      Finally one acknowledgement: 1 when all went well, 0 and the
//      reasons, or -1 when the other side gave up.
//   A file whose contents the daemon withdraws (a -1 piece with errno 0:
//   the sender was not ready) ends the work with the final -1 only.
// Exit status: 0 after the final acknowledgement, 1 otherwise; the daemon
// does not look at it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Vector.h"
#include "cvapi/base/CvError.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/jcf/JcfParser.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/PipedNetFile.h"

namespace {

struct Streams {
    NetRecordStream in{new FileDesc(0), true, 4096, 4096};
    NetRecordStream out{new FileDesc(1), true, 4096, 4096};
};

// One record: the value and, for 0, the text.
int answer(NetRecordStream &out, int value, const string &text) {
    out.encode();
    string t = text;
    return out.route(value) && (value != 0 || out.route(t)) && out.endofrecord(true);
}

int read_int(NetRecordStream &in, int &v) {
    in.decode();
    return in.skiprecord() && in.route(v);
}

int read_list(NetRecordStream &in, Vector<string> &names) {
    in.decode();
    return in.skiprecord() && in.route(names);
}

string reason(const char *what, const string &name, int err) {
    string r;
    r.sprintf("cannot %s %s: %s. ", what, name.chars(), strerror(err));
    return r;
}

// Copies src to dst; "" on success, else the reason.
string copy_file(const string &src, const string &dst) {
    int in = open(src.chars(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return reason("open", src, errno);
    struct stat st;
    fstat(in, &st);
    int out = open(dst.chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        string why = reason("create", dst, errno);
        close(in);
        return why;
    }
    string why;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, size_t(n)) != n) {
            why = reason("copy to", dst, errno ? errno : EIO);
            break;
        }
    }
    if (close(out) != 0 && why.empty()) why = reason("write", dst, errno);
    close(in);
    return why;
}

// "-w": the files from the daemon. The final acknowledgement's value.
int write_files(Streams &s, string &reasons) {
    Vector<string> names(0, 5);
    if (!read_list(s.in, names)) {
        reasons = "cvuserproxy: the list of file names could not be read.";
        return 0;
    }
    for (int i = 0; i < names.size(); ++i) {
        int fd = open(names[i].chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const string why = reason("create", names[i], errno);
            answer(s.out, 0, string());
            answer(s.out, 0, why);
            reasons += why;
            return 0;
        }
        if (!answer(s.out, 1, string())) {
            close(fd);
            return -1;
        }
        FileDesc file(fd);
        PipedNetFile transfer(names[i].chars(), &file, nullptr, &s.in, &s.out);
        s.in.decode();
        if (!s.in.skiprecord()) return -1;
        try {
            transfer.receiveFile();
        } catch (CvError *e) {
            const bool source = (e->flags() & PipedNetFile::SOURCE_FAILED) != 0;
            const string text = e->explanation();
            delete e;
            // What arrived of the file is no copy of it.
            unlink(names[i].chars());
            if (!source) return -1;  // the pipe broke: nobody reads more
            // A sender that withdrew its file ends the work; one that
            // failed while sending has the file answered -1.
            if (transfer.senderFailed() && transfer.senderErrno() == 0) return -1;
            if (transfer.senderFailed()) {
                answer(s.out, -1, string());
                return -1;
            }
            answer(s.out, 0, text);
            reasons += text;
            return 0;
        }
        if (file.close() != 0) {
            const string why = reason("write", names[i], errno);
            answer(s.out, 0, why);
            reasons += why;
            return 0;
        }
        if (!answer(s.out, 1, string())) return -1;
    }
    return 1;
}

// "-r": the files to the daemon.
int read_files(Streams &s, string &reasons) {
    Vector<string> names(0, 5);
    if (!read_list(s.in, names)) {
        reasons = "cvuserproxy: the list of file names could not be read.";
        return 0;
    }
    for (int i = 0; i < names.size(); ++i) {
        int fd = open(names[i].chars(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd < 0) {
            reasons += reason("read", names[i], errno);
            answer(s.out, 0, string());
            return 0;
        }
        FileDesc file(fd);
        int go = 0;
        if (!answer(s.out, 1, string()) || !read_int(s.in, go)) return -1;
        if (go <= 0) return -1;  // the receiver is not ready
        PipedNetFile transfer(names[i].chars(), &file, nullptr, &s.in, &s.out);
        try {
            transfer.sendFile();
        } catch (CvError *e) {
            const bool source = (e->flags() & PipedNetFile::SOURCE_FAILED) != 0;
            reasons += e->explanation();
            delete e;
            if (!source) return -1;
            return 0;
        }
    }
    return 1;
}

int copy_files(Streams &s, string &reasons) {
    Vector<string> from(0, 5), to(0, 5);
    s.in.decode();
    if (!s.in.skiprecord() || !s.in.route(from) || !s.in.route(to) || from.size() != to.size()) {
        reasons = "cvuserproxy: the file lists could not be read.";
        return 0;
    }
    for (int i = 0; i < from.size(); ++i) reasons += copy_file(from[i], to[i]);
    return reasons.empty() ? 1 : 0;
}

int delete_files(Streams &s, string &reasons) {
    Vector<string> names(0, 5);
    if (!read_list(s.in, names)) {
        reasons = "cvuserproxy: the list of file names could not be read.";
        return 0;
    }
    for (int i = 0; i < names.size(); ++i)
        if (unlink(names[i].chars()) != 0 && errno != ENOENT) reasons += reason("delete", names[i], errno);
    return reasons.empty() ? 1 : 0;
}

// The file work of an option; writes the final acknowledgement.
int file_work(Streams &s, const string &option) {
    string reasons;
    int ack = 0;
    if (option == "-w")
        ack = write_files(s, reasons);
    else if (option == "-r")
        ack = read_files(s, reasons);
    else if (option == "-rw")
        ack = copy_files(s, reasons);
    else
        ack = delete_files(s, reasons);
    return answer(s.out, ack, reasons) ? 0 : 1;
}

// "-p": the job command file, parsed as the owner. Answers the exit status.
int reparse(Streams &s, const char *args, const CvPasswd &pw) {
    char dir[4096], host[1024], exec[4096], copy[16];
    int number = 0, steps = 0, mode = 0;
    copy[0] = '\0';
    const int n = sscanf(args, "-p %4095s %d %1023s %d %4095s %d %15s", dir, &number, host, &steps, exec, &mode, copy);
    if (n < 6 || (mode != 100 && mode != 140)) {
        fprintf(stderr, "cvuserproxy: the parse arguments \"%s\" are not understood.\n", args);
        answer(s.out, 0, string());
        return 1;
    }
    char tmp[] = "/tmp/cvuserproxy.jcf.XXXXXX";
    const int fd = mkstemp(tmp);
    if (!answer(s.out, fd >= 0 ? 1 : 0, string())) return 1;
    if (fd < 0) return 1;
    FileDesc file(fd);
    PipedNetFile transfer(tmp, &file, nullptr, &s.in, &s.out);
    s.in.decode();
    try {
        if (!s.in.skiprecord()) throw new CvError(D_ALWAYS, 1, nullptr, "the job command file did not arrive");
        transfer.receiveFile();
    } catch (CvError *e) {
        fprintf(stderr, "cvuserproxy: %s\n", e->explanation().chars());
        delete e;
        unlink(tmp);
        return 1;
    }
    file.close();
    JcfContext ctx;
    ctx.user = pw.name.chars();
    CvGroup gr;
    ctx.group = cv_getgrgid(pw.gid, gr) == 0 ? gr.name.chars() : "";
    ctx.cwd = dir;
    JcfParse parse;
    CvError *err = nullptr;
    string why;
    int rc = CvConfigTree::is_configured() || CvConfigTree::read(CvConfigTree::default_config_path(), &why, nullptr, 1) == 0
                 ? 0
                 : -1;
    if (rc != 0) fprintf(stderr, "cvuserproxy: the configuration cannot be read: %s\n", why.chars());
    if (rc == 0) rc = cvparseM(tmp, parse, ctx, &err);
    if (rc == 0) rc = cvparseV(parse, ctx, &err);
    unlink(tmp);
    if (rc != 0) {
        if (err) fprintf(stderr, "%s\n", err->explanation().chars());
        delete err;
        delete parse.job;
        answer(s.out, 2, string());
        return 1;
    }
    Job *job = parse.job;
    if (job->stepCount() != steps) {
        delete job;
        answer(s.out, 3, string());
        return 1;
    }
    job->set_number(number);
    if (!answer(s.out, 1, string())) return 1;
    s.out.encode();
    s.out.set_route_flag(0x82000000u | unsigned(mode));
    const int sent = Element::route_encode(s.out, job) && s.out.endofrecord(true);
    s.out.set_route_flag(0);
    delete job;
    if (!sent) return 1;
    if (strcmp(copy, "-w") == 0 || strcmp(copy, "-rw") == 0) return file_work(s, string(copy));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Streams s;
    s.in.set_peer_version(194);
    s.out.set_peer_version(194);
    const string option = argc == 3 && strcmp(argv[1], "-i") == 0 ? string(argv[2]) : string();
    s.in.decode();
    Element *e = nullptr;
    Credential *cred = s.in.skiprecord() && Element::route_decode(s.in, e) ? dynamic_cast<Credential *>(e) : nullptr;
    if (!cred) {
        Element::free_decoded(e);
        answer(s.out, 0, string("cvuserproxy: no credential was received."));
        return 1;
    }
    const string user = cred->userName();
    Element::free_decoded(e);
    CvPasswd pw;
    string why;
    if (cv_getpwnam(user.chars(), pw) != 0) {
        answer(s.out, 0, string("cvuserproxy: the user ") + user + " is not known.");
        return 1;
    }
    if (pw.uid == 0) {
        answer(s.out, 0, string("cvuserproxy: the user ") + user + " is root; the proxy does not work as root.");
        return 1;
    }
    if (cv_linux_setpcred(pw.uid, pw.gid, &why) != 0) {
        answer(s.out, 0, string("cvuserproxy: cannot become user ") + user + ". " + why);
        return 1;
    }
    const bool known = option == "-w" || option == "-r" || option == "-rw" || option == "-d" ||
                       strncmp(option.chars(), "-p ", 3) == 0;
    if (!known) {
        answer(s.out, 0, string("cvuserproxy: the option \"") + option + "\" is not known.");
        return 1;
    }
    if (!answer(s.out, 1, string())) return 1;
    if (strncmp(option.chars(), "-p ", 3) == 0) return reparse(s, option.chars(), pw);
    return file_work(s, option);
}
