// cvuserproxy: the job queue daemon's hands in a job owner's files. The
// daemon starts it as root with its standard input, output and error on
// pipes and the arguments "-i" and an options text (UserProxyOptions.h);
// standard input and output each carry one XDR record stream (peer
// version 194, 4096-byte buffers). It runs in two stages:
//
//   -i  (root) reads the owner's Credential, takes on the owner's groups,
//       group and user (checked afterwards) and replaces itself with
//       "<BIN>/cvuserproxy -f <options>" in the owner's environment. Root
//       and unknown users are refused, and so is a program that root does
//       not own or that others may write: int 0 and the reason, exit 1.
//   -f  (the owner) writes the ready flag 1, then, by the options:
//       -p   the job command file received into a temporary file, parsed
//            and verified as the owner, and the job flag: 1 and the job in
//            a record of its own, 2 when the file did not arrive, parse or
//            verify (the reasons on standard error), 3 when the job has
//            another number of steps;
//       and one file operation on the lists of names the daemon sends:
//       -r   each file sent to the daemon (ready flag, the daemon's go-on
//            int, the contents);
//       -w   each file received from the daemon into a temporary in its
//            directory and renamed to its name (ready flag, the contents,
//            an acknowledgement per file);
//       -rw  each source copied to its destination (a failure removes the
//            copies up to the last failed pair);
//       -d   each file removed;
//       then one final acknowledgement: 1, 0 and the reasons, or -1 (a
//       failure on the other side; the reasons are only logged).
//
// Exit status: 0 done; 1 the first stage failed; 2 usage; 4 the ready flag
// could not be sent; 8 the lists could not be read; 10 copy, 12 send, 14
// receive, 16 delete failed; 15 SIGTERM; after a failed parse its result
// (-1, -2, -3 or the parser's code).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/Vector.h"
#include "cvapi/api/CvPrinters.h"
#include "cvapi/base/CvError.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/jcf/JcfParser.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/objects/CvCodes.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/CvUser.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetRecordStream.h"
#include "cvapi/streams/PipedNetFile.h"
#include "nodetools/UserProxyOptions.h"

namespace {

// These flags go with the numbered catalog messages built by dprintfToBuf. D_NOHEADER is among
// them because the texts bring their own prefix from pfx(), or an empty one.
const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

// The printer of the proxy: standard error, each message after the
// stage's prefix.
class ProxyPrinter : public CvPrinter {
  public:
    ProxyPrinter() : CvPrinter(new PrinterToStderr(), D_ALWAYS) {}
    void setPrefix(const char *p) { _prefix = p; }

  protected:
    // The stage's prefix goes only before messages that may have a header. A text with D_NOHEADER
    // passes through unchanged, so reasons meant for the daemon do not get a stage name in front
    // of them.
    void write_message(dflags_t flags, const char *text, size_t len) override {
        if (_prefix.empty() || (flags & D_NOHEADER)) {
            CvPrinter::write_message(flags, text, len);
            return;
        }
        string all = _prefix + string(text, len);
        // The length is taken from the joined string, because len counts only the text without the
        // prefix.
        CvPrinter::write_message(flags, all.chars(), size_t(all.length()));
    }

  private:
    string _prefix;
};

// Creates a new file from `pattern` (ending in "XXXXXX") as mkstemp does,
// with O_EXCL, but with the given mode; the name made goes back in
// `pattern`. The descriptor, or -1 with errno.
int create_unique(string &pattern, mode_t mode) {
    // There are 62 characters to choose from; the "sizeof kChars - 1" below leaves out the
    // terminating zero, which would otherwise cut a name short.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const int n = pattern.length();
    // The length is tested first, so that the address of the last six characters is never formed
    // for a shorter string.
    if (n < 6 || strcmp(pattern.chars() + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // The seed only has to spread the names. Two processes that arrive at the same name are kept
    // apart by O_EXCL below, not by the numbers.
    unsigned long seed =
        static_cast<unsigned long>(getpid()) * 2654435761UL ^ static_cast<unsigned long>(time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The work is done on a copy and the pattern is changed only on success. After a failure
        // the caller's message therefore still shows the name with its "XXXXXX".
        std::string name(pattern.chars());
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long v =
            seed ^ static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(attempt) << 20);
        for (int i = 0; i < 6; ++i) {
            // This is a linear congruential step; unsigned overflow simply wraps. The low bits of
            // such a generator repeat quickly, so the character is picked from the bits above 33.
            v = v * 6364136223846793005UL + 1442695040888963407UL;
            // Only the last six places change. For "/tmp/a.XXXXXX", n is 13 and the places written
            // are 7 to 12.
            name[size_t(n - 6 + i)] = kChars[(v >> 33) % (sizeof kChars - 1)];
        }
        // O_CREAT with O_EXCL fails on a name that exists in any form, a symbolic link included,
        // so the descriptor belongs to a file made here. The mode is still subject to the umask;
        // initialize sets that to 0, so the mode arrives in full.
        const int fd =
            open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) {
            pattern = name.c_str();
            return fd;
        }
        // Only a name already taken is worth another try. A missing directory or a refused
        // permission would fail the same way for any name, so errno goes back to the caller at
        // once.
        if (errno != EEXIST) return -1;
        // The next attempt starts from the state reached here, so it does not depend on the clock
        // having moved.
        seed = v;
    }
    errno = EEXIST;
    return -1;
}

// The directory part of a path ("." when it has none, "/" for a file in
// the root directory).
string directory_of(const string &path) {
    // The last slash decides: "/home/u/out" gives "/home/u", "/out" gives "/" and "out" gives ".".
    const char *p = path.chars();
    const char *slash = strrchr(p, '/');
    if (!slash) return string(".");
    if (slash == p) return string("/");
    return string(p, size_t(slash - p));
}

// The temporary beside a destination: "<dir>/<pid>.XXXXXX".
string temporary_for(const string &destination) {
    // The temporary has to be in the destination's own directory, because rename works only within
    // one file system. With process id 4711, "/home/u/out" gives "/home/u/4711.XXXXXX", "out"
    // gives "./4711.XXXXXX" and "/out" gives "/4711.XXXXXX" without a doubled slash. The result is
    // a pattern for create_unique, not yet a file.
    string dir = directory_of(destination);
    string t;
    t.sprintf("%s%s%ld.XXXXXX", dir.chars(), dir == "/" ? "" : "/", static_cast<long>(getpid()));
    return t;
}

// 0 when the file of `st` is root's and neither its group nor others may
// write it (else the errno of the refusal, EPERM or ENOTDIR). A program
// must be a plain file without set-user-id or set-group-id bits.
int root_owned(const struct stat &st, bool program) {
    // Ownership and write bits are tested alike for the directory and the program. A root-owned
    // directory of mode 0755 passes, while 0775 gives EPERM because its group may write. A program
    // of mode 04755 passes this line and is refused by the next.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    if (program && (!S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) != 0)) return EPERM;
    if (!program && !S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

// The second stage's program, opened while the process is still root and
// checked on the open file: the descriptor, or -1 with the errno of the
// refusal in `refused`.
int open_second_stage(const string &bin, const string &program, int &refused) {
    // The directory is checked by name, but the program is opened first and checked through its
    // descriptor. What was checked is then the very file that becomeUser runs, even if the name
    // points elsewhere by that time. On success the caller owns the descriptor.
    struct stat st;
    // An empty directory name comes from becomeUser when there are no local settings. The program
    // path would then be "/cvuserproxy", so it stops here with ENOENT.
    if (bin.length() == 0) {
        refused = ENOENT;
        return -1;
    }
    if (stat(bin.chars(), &st) != 0) {
        refused = errno;
        return -1;
    }
    if ((refused = root_owned(st, false)) != 0) return -1;
    // O_CLOEXEC closes the descriptor when the second stage takes over, so the owner's process
    // does not inherit it.
    const int fd = open(program.chars(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        refused = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        refused = errno;
    } else if ((refused = root_owned(st, true)) == 0) {
        return fd;
    }
    // Both a failed fstat and a refused program end up here. The reason is already in `refused`,
    // so close may change errno without losing it.
    close(fd);
    return -1;
}

}  // namespace

// One object does the work of whichever stage the options name. initialize stores the options,
// initStdIO opens the two record streams, and startThreads runs the exchange and ends in exit. The
// stages share nothing in memory: becomeUser passes the options on as text and the environment as
// strings. Methods that report to the daemon append their reasons to an err string, which
// startThreads sends or logs. Temporary files are recorded in members as soon as they exist, so
// that exit, atExit and the signal handler can remove them.
class CvUserProxy : public CvSingleNetProcess {
  public:
    CvUserProxy();
    ~CvUserProxy() override;

    int startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char **argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char *myName() override { return "cvuserproxy"; }
    int usesCommDirectory() override { return 0; }

    void initStdIO();
    // Returns only when something failed, with the reason in err; on success the process image has
    // been replaced.
    void becomeUser(string &err);
    int getFileLists(string &err);
    void removeTmpFile();
    static void sigtermSignalHandler(int);
    static void atExit();

    int parseUsersJCF(string &err);
    int receiveUsersJCF(char *path);
    int writeFilesToPipe(string &err);
    int readFilesFromPipe(string &err);
    int localFileCopy(string &err);
    // Reports failure by throwing a CvError pointer, which the catcher must delete.
    void directCopy(string &source, string &destination);
    int deleteFiles(string &err);

    static CvUserProxy *theCvUserProxy;

  private:
    // The three record helpers return the result of their own call and also clear streamOk on
    // failure. They never set it back to 1.
    int writeInt(int v);
    int writeText(string &t);
    int endRecord();
    // The prefix of the catalog messages: the program name and ": ".
    string pfx() const { return _program_name + ": "; }
    // Appends 2539-875 for the program that could not be run.
    void exec_failed(string &err, const string &program, int error);
    string scratch;  // a catalog message being formatted

    // Becomes 0 with the first failed stream operation and stays so until a method that starts a
    // new exchange, such as getFileLists, sets it to 1 again.
    int streamOk;
    int optionFlags;
    // Holds a name only while readFilesFromPipe has a temporary that has not yet been renamed. An
    // empty string means there is nothing to remove.
    string tmpFileName;
    // Null until parseUsersJCF runs, then a string that is emptied once the file is gone.
    // removeTmpFile checks for both.
    string *jcfTmpPath;
    char *scheddHost;
    char *submitCwd;
    char *executableName;
    int jobId;
    int stepCount;
    int routeVersion;
    // Set by whichever comes first, exit or the SIGTERM handler; the later one returns without
    // doing anything. Its type lets a handler read and write it.
    volatile sig_atomic_t exiting;
    // In a local copy, entry i of this list is the source for entry i of writeFiles, so the two
    // must have the same length and order.
    Vector<string> readFiles;
    Vector<string> writeFiles;
    Vector<string> deleteList;
    NetRecordStream *inStream;
    FileDesc *inFile;
    NetRecordStream *outStream;
    FileDesc *outFile;

    ProxyPrinter *printer = nullptr;
    // Carries the open temporary from parseUsersJCF to receiveUsersJCF, which hands it to a
    // FileDesc and sets this back to -1. It is also -1 when the file could not be created.
    int jcfTmpFd = -1;
    bool atExitRegistered = false;
    // Copies of the temporary names for the signal handler, which may not
    // allocate.
    char tmpNameCopy[4096] = "";
    char jcfNameCopy[4096] = "";
};

CvUserProxy *CvUserProxy::theCvUserProxy = nullptr;

CvUserProxy::CvUserProxy()
    : CvSingleNetProcess(1),
      streamOk(1),
      optionFlags(0),
      jcfTmpPath(nullptr),
      scheddHost(new char[1024]),
      submitCwd(new char[1024]),
      executableName(new char[1024]),
      jobId(0),
      stepCount(0),
      routeVersion(0),
      exiting(0),
      readFiles(0, 5),
      writeFiles(0, 5),
      deleteList(0, 5),
      inStream(nullptr),
      inFile(nullptr),
      outStream(nullptr),
      outFile(nullptr) {
    scheddHost[0] = submitCwd[0] = executableName[0] = '\0';
    // The signal handler and atExit are static and take no object, so they find the proxy through
    // this pointer. The destructor clears it again.
    theCvUserProxy = this;
}

CvUserProxy::~CvUserProxy() {
    // This comes before the path string is deleted, because removeTmpFile reads it.
    removeTmpFile();
    delete jcfTmpPath;
    delete[] scheddHost;
    delete[] submitCwd;
    delete[] executableName;
    readFiles.clear();
    writeFiles.clear();
    deleteList.clear();
    delete inStream;
    delete outStream;
    if (theCvUserProxy == this) theCvUserProxy = nullptr;
}

// ---- start-up ---------------------------------------------------------------------

void CvUserProxy::initialize(int argc, char **argv) {
    if (argc > 0 && argv && argv[0]) {
        _program_path = argv[0];
        // Only the last part of the path is kept for messages: "/opt/x/bin/cvuserproxy" gives
        // "cvuserproxy".
        const char *slash = strrchr(argv[0], '/');
        _program_name = slash ? slash + 1 : argv[0];
    } else {
        _program_name = myName();
    }
    dprintf_set_command(_program_name.chars());
    // In a session of its own the proxy has no controlling terminal. For a process that already
    // leads its group the call fails and changes nothing, so the result is not looked at.
    setsid();
    // With no umask the modes given to create_unique apply exactly. A source of mode 0664 would
    // otherwise be copied as 0644 under a umask of 022.
    umask(0);
    UserProxyOptions o;
    const int scan = scan_user_proxy_options(argc, argv, o);
    if (scan == UserProxyOptions::SCAN_VERSION) {
        printVersion();
        exit(0);
    }
    // usage does not come back, since it ends in the member exit with status 2. The fields below
    // are therefore filled only from options that were scanned successfully.
    if (scan != UserProxyOptions::SCAN_OK) usage();
    optionFlags = o.flags;
    jobId = o.jobId;
    stepCount = o.stepCount;
    routeVersion = o.routeVersion;
    // The three buffers were allocated with 1024 bytes each. snprintf ends the text with a zero in
    // any case and cuts it after 1023 characters.
    snprintf(submitCwd, 1024, "%s", o.submitCwd.c_str());
    snprintf(scheddHost, 1024, "%s", o.scheddHost.c_str());
    snprintf(executableName, 1024, "%s", o.executableName.c_str());
}

void CvUserProxy::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n",
             _program_name.empty() ? myName() : _program_name.chars());
    dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked by the Corv_schedd daemon.\n");
    exit(2);
}

int CvUserProxy::config() {
    // The printer goes to standard error because standard output carries the record stream, where
    // any stray text would break the protocol. It is installed before the streams are set up, so
    // that their messages already go the right way.
    printer = new ProxyPrinter();
    // The proxy keeps a reference of its own, as it goes on using the pointer after setDefPrinter,
    // for instance to flush in exit.
    printer->get_ref();
    Printer::setDefPrinter(printer);
    initStdIO();
    const char *debug = getenv("CV_COMMAND_DEBUG");
    if (optionFlags & UP_BECOME_USER) {
        printer->setPrefix(" cvuserproxy(-i) ");
        init_params();
    } else {
        printer->setPrefix(" cvuserproxy(-f) ");
        init_params();
    }
    // The commands' debug flags: the first stage's from the daemon's
    // environment, handed on to the second stage.
    if (debug && *debug) printer->set_debug_flags(debug);
    return CvConfigTree::is_configured() ? 0 : -1;
}

void CvUserProxy::initStdIO() {
    inFile = new FileDesc(0);
    inStream = new NetRecordStream(inFile, true, 4096, 4096);
    outFile = new FileDesc(1);
    outStream = new NetRecordStream(outFile, true, 4096, 4096);
    // The peer version is set on both streams before anything is routed, so both directions are
    // coded for the same version.
    inStream->set_peer_version(194);
    outStream->set_peer_version(194);
    inStream->set_timeout(NetRecordStream::DEFAULT_TIMEOUT_MS);
    outStream->set_timeout(NetRecordStream::DEFAULT_TIMEOUT_MS);
    inStream->decode();
    // A record stream in decode mode must be moved to the start of a record before its first value
    // is read. With this done, becomeUser and getFileLists can read at once, and code that needs a
    // later record calls skiprecord itself.
    inStream->skiprecord();
    outStream->encode();
}

void CvUserProxy::set_sigs() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = &CvUserProxy::sigtermSignalHandler;
    // System calls interrupted by the signal are restarted. That matters when SIGTERM comes during
    // exit: the handler returns and the cleanup goes on.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The signal mask survives exec, so the process may have been started with SIGTERM blocked.
    // Without this the handler might never run.
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    // A daemon that went away shows as a failed write, never as a signal.
    signal(SIGPIPE, SIG_IGN);
}

// ---- the end ------------------------------------------------------------------------

void CvUserProxy::exit(int status) {
    // A second call returns to its caller, so code after a call to exit must not count on it in
    // that case.
    if (exiting) return;
    // Set before the files are removed. A SIGTERM from here on finds the flag and leaves the names
    // and the exit status alone.
    exiting = 1;
    removeTmpFile();
    // _exit neither flushes stdio nor runs atexit functions or destructors, so the flushing and
    // the removal of temporaries are done by hand here. Records need no flush, because endRecord
    // sends each one at once.
    fflush(nullptr);
    if (printer) printer->flush();
    ::_exit(status);
}

void CvUserProxy::removeTmpFile() {
    // Each name is emptied after its unlink, so the method can be called any number of times, and
    // a file that was renamed into place is not touched once its name has been cleared.
    if (tmpFileName.length() > 0) {
        unlink(tmpFileName.chars());
        tmpFileName = "";
    }
    tmpNameCopy[0] = '\0';
    if (jcfTmpPath && jcfTmpPath->length() > 0) {
        unlink(jcfTmpPath->chars());
        *jcfTmpPath = "";
    }
    jcfNameCopy[0] = '\0';
}

void CvUserProxy::atExit() {
    // This serves an end through the C library's exit or a return from the program's main
    // function. The member exit leaves by _exit and does its own removal.
    if (theCvUserProxy) theCvUserProxy->removeTmpFile();
}

void CvUserProxy::sigtermSignalHandler(int) {
    CvUserProxy *p = theCvUserProxy;
    if (p) {
        // The normal end is already under way, so its status stands instead of 15.
        if (p->exiting) return;
        p->exiting = 1;
        // Only what a signal handler may do: the names were copied before.
        if (p->tmpNameCopy[0]) unlink(p->tmpNameCopy);
        if (p->jcfNameCopy[0]) unlink(p->jcfNameCopy);
    }
    if (dprintf_flag_is_set(D_TESSEL | D_FULLDEBUG)) {
        static const char kLine[] = "Received SIGTERM, exiting...\n";
        // A plain write is used because printing through stdio is not allowed in a signal handler.
        // The length leaves out the terminating zero.
        if (write(2, kLine, sizeof kLine - 1) < 0) {
        }
    }
    ::_exit(15);
}

// ---- records ------------------------------------------------------------------------

int CvUserProxy::writeInt(int v) {
    outStream->encode();
    const int ok = outStream->route(v);
    // The value is only put in the stream's buffer here; the record is sent by endRecord. Several
    // values written in a row therefore arrive as one record.
    streamOk &= ok ? 1 : 0;
    return ok;
}

int CvUserProxy::writeText(string &t) {
    outStream->encode();
    const int ok = outStream->route(t);
    streamOk &= ok ? 1 : 0;
    return ok;
}

int CvUserProxy::endRecord() {
    // The argument true sends the record immediately. Left in the buffer, a flag would keep the
    // daemon waiting while the proxy waits for its answer.
    const int ok = outStream->endofrecord(true);
    streamOk &= ok ? 1 : 0;
    return ok;
}

// ---- the exchange -------------------------------------------------------------------

int CvUserProxy::startThreads() {
    string err;
    if (optionFlags & UP_BECOME_USER) {
        // Whatever follows this call is the failure path, as a successful exec does not return.
        becomeUser(err);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", _program_name.chars(), err.chars());
        // The 0 and the reason share one record, and the chain stops at the first write that
        // fails.
        if (!(writeInt(0) && writeText(err) && endRecord()))
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n",
                     _program_name.chars());
        exit(1);
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing ready flag to Schedd.\n", _program_name.chars());
    // The daemon waits for this flag before it sends anything, so it goes out before the first
    // read of the second stage.
    if (!(writeInt(1) && endRecord())) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", _program_name.chars());
        exit(4);
    }
    if (optionFlags & UP_PARSE_JCF) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling parseUsersJCF.\n", _program_name.chars());
        const int rc = parseUsersJCF(err);
        // A failed parse ends the process before any file operation. The system keeps only the low
        // eight bits of the status, so the daemon sees -1 as 255, -2 as 254 and -3 as 253.
        if (rc != 0) {
            dprintfx(D_TESSEL | D_FULLDEBUG, "(TESSEL) %s: parseUsersJCF failed, rc = %d.\n",
                     _program_name.chars(), rc);
            exit(rc);
        }
    }
    int status = 0;
    const int rw = UP_COPY_FILE_READ | UP_COPY_FILE_WRITE;
    if (optionFlags & (rw | UP_DELETE_FILES)) {
        // Starts at 0 so that unreadable lists are answered like a failed operation, with 0 and
        // the reason.
        int ack = 0;
        dprintfx(D_TESSEL, "Calling getFileLists\n");
        if (!getFileLists(err)) {
            status = 8;
        } else if ((optionFlags & rw) == rw) {
            ack = localFileCopy(err);
            // A value below 1 covers both kinds of failure, 0 and -1, here and in the branches
            // below. The exit status does not tell them apart; the acknowledgement does.
            if (ack < 1) status = 10;
        } else if (optionFlags & UP_COPY_FILE_READ) {
            ack = writeFilesToPipe(err);
            if (ack < 1) status = 12;
        } else if (optionFlags & UP_COPY_FILE_WRITE) {
            ack = readFilesFromPipe(err);
            if (ack < 1) status = 14;
        } else {
            ack = deleteFiles(err);
            if (ack < 1) status = 16;
        }
        dprintfx(D_TESSEL, "Sending acknowledgement(%d).\n", ack);
        int sent = writeInt(ack);
        // The reason follows in the same record, and only after a 0, so the daemon must read a
        // text exactly when it has read a 0. With -1, or when the 0 itself could not be written,
        // the reason goes to the log.
        if (ack == 0 && sent) {
            dprintfx(D_TESSEL, "Sending acknowledgement message (%s).\n", err.chars());
            sent = writeText(err);
        } else if (ack == 0 || ack == -1) {
            dprintfx(D_ALWAYS, "%s", err.chars());
        }
        // endRecord stands first so that the record is closed even when a value before it failed.
        sent = endRecord() && sent;
        if (!sent)
            dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", _program_name.chars());
    }
    dprintfx(D_TESSEL, "Calling exit\n");
    exit(status);
    return 0;
}

// The order of the steps matters. The name is resolved and the program opened while the process is
// root, then the groups are set, then the ids, and the exec comes last. Every failure appends one
// message to err and returns, and startThreads reports it.
void CvUserProxy::becomeUser(string &err) {
    const char *me = _program_name.chars();
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    const string host = ls ? ls->host_name() : string();
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    Element *e = nullptr;
    inStream->decode();
    const int got = Element::route_decode(*inStream, e);
    streamOk &= got ? 1 : 0;
    // Both the type code and the dynamic_cast must agree before the element is used as a
    // credential. cred points into e, so freeing e ends the life of both.
    Credential *cred = got && e && e->type() == CV_CREDENTIAL ? dynamic_cast<Credential *>(e) : nullptr;
    if (!cred) {
        Element::free_decoded(e);
        err += dprintfToBuf(scratch, kMsg, 56, 45,
                            "%s2539-870 Cannot read the user credentials from the Schedd.\n", pfx().chars());
        return;
    }
    // This is a copy, since the credential is freed before the name is used for the new
    // environment.
    const string user = cred->userName();
    string why;
    // Only a user of this machine, and never root: the identity is the
    // one the name has here.
    CvPasswd pw;
    if (cv_getpwnam(user.chars(), pw) != 0) {
        cred->errorMsg(Credential::CRED_NO_USER, me, why).strip();
    } else if (pw.uid == 0 || cred->isPrivileged()) {
        // The test is on the user id found here, not on the name, so a second account with id 0 is
        // refused as well.
        why.sprintf("%s: The user %s is root; the proxy does not work as root.", me, user.chars());
    } else {
        // The ids of this machine's password entry replace those that came with the credential. If
        // the daemon's machine knows the user as 500 and this one as 1200, the process becomes
        // 1200.
        cred->setUid(pw.uid);
        cred->setGid(pw.gid);
    }
    // An empty `why` is the sign of success for the three cases above.
    if (why.length() > 0) {
        Element::free_decoded(e);
        err += dprintfToBuf(scratch, kMsg, 56, 46,
                            "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", pfx().chars(),
                            host.chars(), why.chars());
        return;
    }
    int rc = cred->setCredentials();
    if (rc != 0) {
        cred->errorMsg(rc, me, why).strip();
        Element::free_decoded(e);
        err += dprintfToBuf(scratch, kMsg, 56, 47, "%s2539-872 Cannot set the user credentials. %s\n",
                            pfx().chars(), why.chars());
        return;
    }
    string mail;
    cred->mailMsg(me, mail);
    if (mail.length() > 0) dprintfx(D_ALWAYS, "%s", mail.chars());

    // The second stage's environment: the owner's own (from the password
    // entry), the commands' debug flags and where this system's
    // configuration, machine name and catalog are.
    std::vector<string> envText;
    envText.push_back(string("USRENVIRON:"));
    const char *debug = getenv("CV_COMMAND_DEBUG");
    if (debug && *debug) envText.push_back(string("CV_COMMAND_DEBUG=") + debug);
    for (const char *name : {"CORV_CONFIG", "CV_MACHINE_NAME", "CV_CATALOG"}) {
        const char *v = getenv(name);
        // Variables that are unset or empty are left out, so the second stage sees them as missing
        // rather than as empty.
        if (v && *v) envText.push_back(string(name) + "=" + v);
    }
    std::vector<char *> env;
    // The pointers lead into the strings of envText. Nothing may be added to envText after this
    // loop, because a growing vector moves its strings and would leave the pointers dangling.
    for (string &s : envText) env.push_back(const_cast<char *>(s.chars()));
    env.push_back(nullptr);

    // The second stage runs only from a directory and a program that
    // nobody but root can change; the program is opened here, as root,
    // and run from that descriptor once the process is the user.
    const string bin = ls ? string(ls->bin_dir()) : string();
    // The path serves as argv[0] and in messages; what is run is the descriptor opened below.
    const string program = bin + "/cvuserproxy";
    int refused = 0;
    const int programFd = open_second_stage(bin, program, refused);
    if (programFd < 0) {
        Element::free_decoded(e);
        exec_failed(err, program, refused);
        return;
    }

    setpgid(0, getpid());  // the leader of its own session already
    // Groups first, while the process is still root; then the gids and
    // uids, checked.
    rc = cred->setGroups();
    if (rc != 0) {
        cred->errorMsg(rc, me, why).strip();
        Element::free_decoded(e);
        err += dprintfToBuf(scratch, kMsg, 56, 48,
                            "%s2539-873 Cannot set the groups for the specified user on %s. %s\n",
                            pfx().chars(), host.chars(), why.chars());
        return;
    }
    rc = cred->setProcessCredentials(256);
    // The second call is made only if the first succeeded, so rc holds the first failure for the
    // message below.
    if (rc == 0) rc = cred->setUserEuid();
    if (rc != 0) {
        cred->errorMsg(rc, me, why).strip();
        Element::free_decoded(e);
        err +=
            dprintfToBuf(scratch, kMsg, 56, 49,
                         "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                         pfx().chars(), host.chars(), why.chars());
        return;
    }
    Element::free_decoded(e);
    // The credential went with e, so the pointer is cleared to keep later code from using it.
    cred = nullptr;

    UserProxyOptions o;
    o.flags = optionFlags;
    o.submitCwd = submitCwd;
    o.jobId = jobId;
    o.scheddHost = scheddHost;
    o.stepCount = stepCount;
    o.executableName = executableName;
    o.routeVersion = routeVersion;
    // The string object keeps the text alive for argv, which only points into it; the value
    // returned by user_proxy_stage_options is gone after this line.
    const string options = user_proxy_stage_options(o).c_str();
    char *argv[] = {const_cast<char *>(program.chars()), const_cast<char *>("-f"),
                    const_cast<char *>(options.chars()), nullptr};
    dprintfx(D_TESSEL, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", me, argv[0],
             argv[1], argv[2]);
    cvsetpenv_fd(programFd, user.chars(), CV_SETPENV_IDENTITY | CV_SETPENV_LOGIN_VARS, env.data(), argv);
    // Reached only when the exec failed. errno is saved before close can overwrite it.
    refused = errno;
    close(programFd);
    exec_failed(err, program, refused);
}

void CvUserProxy::exec_failed(string &err, const string &program, int error) {
    string text;
    // The message is built apart from err, so the log gets only this text and not what err already
    // held. The error number comes as an argument because the calls made since the failure may
    // have changed errno.
    text += dprintfToBuf(scratch, kMsg, 56, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n",
                         pfx().chars(), program.chars(), static_cast<long>(error), strerror(error));
    dprintfx(D_ALWAYS, "%s: %s\n", _program_name.chars(), text.chars());
    err += text;
}

int CvUserProxy::getFileLists(string &err) {
    // The lists arrive in a fixed order within one record: files to read, files to write, files to
    // delete. Only those named by the option flags are present, so a local copy reads two lists,
    // sources first. After a failure the remaining lists are not tried, as the position in the
    // stream is no longer known.
    streamOk = 1;
    inStream->decode();
    if (optionFlags & UP_COPY_FILE_READ) {
        dprintfx(D_TESSEL, "Reading names of files to read.\n");
        streamOk &= inStream->route(readFiles) ? 1 : 0;
    }
    if (streamOk && (optionFlags & UP_COPY_FILE_WRITE)) {
        dprintfx(D_TESSEL, "%s: Reading names of files to write.\n", _program_name.chars());
        streamOk &= inStream->route(writeFiles) ? 1 : 0;
    }
    if (streamOk && (optionFlags & UP_DELETE_FILES)) {
        dprintfx(D_TESSEL, "Reading names of files to delete.\n");
        streamOk &= inStream->route(deleteList) ? 1 : 0;
    }
    if (streamOk) return 1;
    err += dprintfToBuf(scratch, kMsg, 56, 38,
                        "%s2539-863 Cannot read vector of filenames from the Schedd.\n", pfx().chars());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", _program_name.chars(), err.chars());
    return 0;
}

// ---- the parse ------------------------------------------------------------------------

int CvUserProxy::receiveUsersJCF(char *path) {
    const char *me = _program_name.chars();
    streamOk = 1;
    dprintfx(D_TESSEL, "%s: Creating/opening temp file %s.\n", me, path);
    // Without a temporary file nothing is written to the daemon here. The flag 2 sent later by
    // parseUsersJCF is then the first answer it gets, in the place of the ready flag.
    if (jcfTmpFd < 0) return 1;
    FileDesc *file = new FileDesc(jcfTmpFd);
    // The descriptor now belongs to the FileDesc, so the member must not refer to it any longer.
    jcfTmpFd = -1;
    int failed = 0;
    PipedNetFile *transfer = new PipedNetFile(path, file, nullptr, inStream, outStream);
    dprintfx(D_TESSEL, "%s: Writing ready to receive flag %d to Schedd.\n", me, 1);
    if (writeInt(1) && endRecord()) {
        dprintfx(D_TESSEL, "%s: Calling receiveFile.\n", me);
        try {
            inStream->decode();
            transfer->receiveFile();
        } catch (CvError *e) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", me, path, errno);
            e->explain(D_ALWAYS);
            // The exception is thrown as a pointer and belongs to whoever catches it.
            delete e;
            failed = 1;
        }
    } else {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", me, path);
        failed = 1;
    }
    // The transfer works on `file`, so it goes first.
    delete transfer;
    // close stands on the left so that it runs after a failure too. Its own result counts because
    // some write errors, such as a full network file system, show only on closing.
    if (file->close() != 0 && !failed) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", me, path, errno);
        failed = 1;
    }
    delete file;
    // Moves past whatever is left of the contents, even after a failure, so that getFileLists
    // starts at the next record when a file operation follows the parse.
    inStream->skiprecord();
    return failed;
}

// Two values are kept: `flag` is what the daemon is told and `result` becomes the exit status. A
// parse error gives 2 and the parser's code, a failed verification 2 and -1, a different step
// count 3 and -1.
int CvUserProxy::parseUsersJCF(string &) {
    const char *me = _program_name.chars();
    streamOk = 1;
    string name;
    name.sprintf("/tmp/cv_proxy_UJCF.%ld.XXXXXX", static_cast<long>(getpid()));
    jcfTmpFd = create_unique(name, 0700);
    // The path stays empty when no file was created, so the removals later do not try to unlink a
    // name that was never made.
    jcfTmpPath = new string(jcfTmpFd >= 0 ? name : string());
    snprintf(jcfNameCopy, sizeof jcfNameCopy, "%s", jcfTmpPath->chars());
    if (jcfTmpFd < 0)
        dprintfx(D_ALWAYS, "%s: Cannot create the temporary file %s: %s\n", me, name.chars(),
                 strerror(errno));

    int flag = 1, result = 0;
    Job *job = nullptr;
    if (receiveUsersJCF(const_cast<char *>(jcfTmpPath->chars())) != 0) {
        dprintfx(D_TESSEL,
                 "(TESSEL) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        flag = 2;
        result = -2;
    } else {
        CvPasswd pw;
        CvGroup gr;
        JcfContext ctx;
        ctx.program = me;
        // User and group come from the ids the process runs with, which in this stage are the
        // owner's, and not from anything the daemon sent.
        if (cv_getpwuid(getuid(), pw) == 0) ctx.user = pw.name.chars();
        if (cv_getgrgid(getgid(), gr) == 0) ctx.group = gr.name.chars();
        ctx.cwd = submitCwd;
        ctx.job_number = jobId;
        ctx.schedd_host = scheddHost;
        // "-": the daemon knows no program of the job.
        if (strcmp(executableName, "-") != 0) ctx.executable = executableName;
        ctx.remote = 1;
        dprintfx(D_TESSEL,
                 "(TESSEL) parseUsersJCF: Calling cvparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submitCwd, jobId, scheddHost, executableName, 1);
        JcfParse parse;
        CvError *error = nullptr;
        int rc = cvparseM(jcfTmpPath->chars(), parse, ctx, &error);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(TESSEL) parseUsersJCF: Error occurred during the parsing of the job.\n");
            flag = 2;
            result = rc;
        } else if ((rc = cvparseV(parse, ctx, &error)) != 0) {
            dprintfx(D_ALWAYS,
                     "(TESSEL) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            flag = 2;
            // Verification runs only on a job that parsed. Its own code is not passed on, unlike
            // that of cvparseM.
            result = -1;
        } else if (parse.job->stepCount() != stepCount) {
            dprintfx(
                D_ALWAYS,
                "(TESSEL) parseUsersJCF: The step count %d of the new job object does not match the original "
                "step count %d\n",
                parse.job->stepCount(), stepCount);
            // If the daemon announced 2 steps and the command file now yields 3, the job is not
            // sent back and the daemon gets 3 instead.
            flag = 3;
            result = -1;
        }
        if (error) {
            // The parser's reasons, for the daemon that reads them from
            // standard error.
            error->explain(D_ALWAYS | D_NOHEADER);
            delete error;
        }
        // Only a job that will be sent is kept, and then this method deletes it at the end. In the
        // other cases it is deleted here and `job` stays null.
        if (flag == 1)
            job = parse.job;
        else
            delete parse.job;
    }
    dprintfx(D_TESSEL, "%s: Removing temporary JCF file %s\n", me, jcfTmpPath->chars());
    // The file is removed before the flag is written, so it is already gone when the daemon goes
    // on. The handler's copy of the name is cleared with it.
    if (jcfTmpPath->length() > 0 && unlink(jcfTmpPath->chars()) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot remove the temporary file %s, errno = %d (%s).\n", me,
                 jcfTmpPath->chars(), errno, strerror(errno));
    *jcfTmpPath = "";
    jcfNameCopy[0] = '\0';

    dprintfx(D_TESSEL, "%s: Writing ready to send job flag %d to Schedd.\n", me, flag);
    if (!(writeInt(flag) && endRecord())) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", me);
        // Replaces any earlier result, since the daemon has not learned the outcome from the
        // stream.
        result = -3;
    } else if (flag == 1) {
        dprintfx(D_TESSEL, "(TESSEL) Routing job object for job %s back to schedd\n", job->id().chars());
        outStream->encode();
        // The route flag tells the job's encoding which version the daemon expects. It applies to
        // the job alone and is set back to 0 before the acknowledgements that may follow on the
        // same stream.
        outStream->set_route_flag(user_proxy_route_context(routeVersion));
        streamOk = Element::route_encode(*outStream, job);
        dprintfx(D_TESSEL, "(TESSEL) Done routing job object for job %s back to schedd\n", job->id().chars());
        // The record is closed only when the whole job was encoded, so a partial job is not sent
        // off as a finished record.
        if (streamOk) endRecord();
        outStream->set_route_flag(0);
    }
    delete job;
    return result;
}

// ---- the file operations ----------------------------------------------------------------

int CvUserProxy::writeFilesToPipe(string &err) {
    const char *me = _program_name.chars();
    // The result is 1 while all goes well, 0 for a failure on this side and -1 for one on the
    // other. Anything but 1 ends the loop, so later files are not offered.
    int result = 1;
    for (int i = 0; i < readFiles.size() && result == 1; ++i) {
        const char *name = readFiles[i].chars();
        int ready = 1;
        int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        // A directory can be opened for reading too, so the type is checked on the descriptor.
        // errno is set after close, which might change it.
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        FileDesc *file = nullptr;
        PipedNetFile *transfer = nullptr;
        if (fd < 0) {
            const int e = errno;
            err += dprintfToBuf(scratch, kMsg, 56, 43,
                                "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                                pfx().chars(), name, static_cast<long>(e), strerror(e));
            ready = result = 0;
        } else {
            file = new FileDesc(fd);
            // The form of new that returns null lets the proxy answer the daemon with 0 instead of
            // dying from an exception.
            transfer = new (std::nothrow) PipedNetFile(name, file, nullptr, inStream, outStream);
            if (!transfer) {
                err += dprintfToBuf(
                    scratch, kMsg, 56, 44,
                    "%s2539-869 Cannot allocate the memory required to transmit the input file %s.\n",
                    pfx().chars(), name);
                ready = result = 0;
            }
        }
        dprintfx(D_TESSEL, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
        // The flag is sent even when it is 0; otherwise the daemon would wait for a file that does
        // not come.
        const int sent = writeInt(ready) && endRecord();
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", me, name);
            result = 0;
        }
        if (sent && result == 1) {
            dprintfx(D_TESSEL, "%s: Step 3: Writing file %s.\n", me, name);
            // The daemon answers whether its receiver takes the file.
            int go = 0;
            inStream->decode();
            // The answer is in a record of its own, so the stream must first leave the one read
            // before it: the lists for the first file, the previous answer for later ones.
            if (!inStream->skiprecord() || !inStream->route(go)) {
                streamOk = 0;
                result = 0;
                dprintfx(D_ALWAYS, "%s: Unable to read the go-on flag from the Schedd for file %s.\n", me,
                         name);
            } else if (go <= 0) {
                // The refusal came from the daemon's side, which already knows why. With -1
                // startThreads logs the reason and does not send it.
                result = -1;
                err += string(me) + ": the receiver of " + name + " is not ready.\n";
            } else {
                try {
                    transfer->sendFile();
                } catch (CvError *e) {
                    // Severity 1 is reported as a failure of the other side; any other severity
                    // counts as one here.
                    result = e->severity() == 1 ? -1 : 0;
                    e->explain(err);
                    delete e;
                }
            }
        }
        delete transfer;
        delete file;
    }
    return result;
}

int CvUserProxy::readFilesFromPipe(string &err) {
    const char *me = _program_name.chars();
    if (!atExitRegistered) {
        // Registered once however often the method is called, because atexit would otherwise run
        // the function once for each registration.
        atexit(&CvUserProxy::atExit);
        atExitRegistered = true;
    }
    int result = 1;
    int ack = 1;
    for (int i = 0; i < writeFiles.size() && result == 1; ++i) {
        const string destination = writeFiles[i];
        int ready = 1;
        string tmp = temporary_for(destination);
        FileDesc *file = nullptr;
        PipedNetFile *transfer = nullptr;
        const int fd = create_unique(tmp, 0700);
        if (fd < 0) {
            const int e = errno;
            err += dprintfToBuf(
                scratch, kMsg, 56, 41,
                "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                pfx().chars(), tmp.chars(), destination.chars(), static_cast<long>(e), strerror(e));
            ready = result = 0;
        } else {
            // The name is recorded right after the file is made, first for removeTmpFile and then
            // for the signal handler, to keep the time in which SIGTERM could leave the file
            // behind short.
            tmpFileName = tmp;
            snprintf(tmpNameCopy, sizeof tmpNameCopy, "%s", tmp.chars());
            file = new FileDesc(fd);
            transfer =
                new (std::nothrow) PipedNetFile(destination.chars(), file, nullptr, inStream, outStream);
            if (!transfer) {
                err += dprintfToBuf(
                    scratch, kMsg, 56, 42,
                    "%s2539-867 Cannot allocate the memory required to transmit the output file %s.\n",
                    pfx().chars(), destination.chars());
                ready = result = 0;
            } else {
                dprintfx(D_TESSEL, "%s: Writing temp file %s for dest file %s.\n", me, tmp.chars(),
                         destination.chars());
                inStream->decode();
                // Leaves the record read last, the lists or the previous file, so that receiveFile
                // begins at a new one.
                inStream->skiprecord();
            }
        }
        dprintfx(D_TESSEL, "Step2: Writing ready to receive flag to Schedd for file %s.\n",
                 destination.chars());
        const int sent = writeInt(ready) && endRecord();
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", me,
                     destination.chars());
            result = 0;
        }
        if (sent && result == 1) {
            try {
                inStream->decode();
                transfer->receiveFile();
                // The file is closed before the rename, so that an error found only on closing
                // keeps incomplete contents from replacing the destination.
                if (file->close() != 0) {
                    const int e = errno;
                    err += string(me) + ": cannot write " + tmp + ": " + strerror(e) + ".\n";
                    result = 0;
                } else if (rename(tmp.chars(), destination.chars()) != 0) {
                    const int e = errno;
                    string t;
                    t.sprintf("%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", me, tmp.chars(),
                              destination.chars(), e, strerror(e));
                    err += t;
                    result = ack = 0;
                } else {
                    // The temporary name no longer exists after the rename. With both names
                    // cleared, removeTmpFile below has nothing to do.
                    tmpFileName = "";
                    tmpNameCopy[0] = '\0';
                }
            } catch (CvError *e) {
                result = e->severity() == 1 && result == 1 ? -1 : 0;
                e->explain(err);
                delete e;
            }
        }
        delete transfer;
        if (file) {
            file->close();
            delete file;
            // After a failure this removes the partial file at once; after a success the name is
            // empty and the destination stays.
            removeTmpFile();
        }
        dprintfx(D_TESSEL, "Sending acknowledgement(%d).\n", ack);
        int ok = writeInt(ack);
        if (ack == 0 && ok) {
            dprintfx(D_TESSEL, "Sending acknowledgement message (%s).\n", err.chars());
            ok = writeText(err);
        } else if (ack == 0) {
            dprintfx(D_ALWAYS, "%s", err.chars());
        }
        ok = endRecord() && ok;
        if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", me);
    }
    return result;
}

void CvUserProxy::directCopy(string &source, string &destination) {
    const char *me = _program_name.chars();
    const dflags_t kCopyErr = D_ALWAYS | D_NOHEADER;
    dprintfx(D_TESSEL | D_FULLDEBUG, "%s: Copying source file, %s, to destination file, %s.\n", me,
             source.chars(), destination.chars());
    string tmp = temporary_for(destination);
    // The source is opened before the temporary is made, so a missing source leaves nothing to
    // clean up.
    const int in = open(source.chars(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        const int e = errno;
        throw new CvError(kCopyErr, 1, nullptr,
                          "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", me,
                          source.chars(), static_cast<long>(e), strerror(e));
    }
    // The copy keeps the permission, set-user-id and set-group-id bits
    // (the owner's own file, made as the owner); a source whose status
    // cannot be read gives 0600, never a file everybody may write.
    struct stat st;
    // The mask 06777 drops the file type and the sticky bit: 0104755 becomes 04755 and 01777
    // becomes 0777.
    const mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 06777) : 0600;
    const int out = create_unique(tmp, mode);
    if (out < 0) {
        const int e = errno;
        close(in);
        throw new CvError(
            kCopyErr, 1, nullptr,
            "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", me,
            tmp.chars(), destination.chars(), static_cast<long>(e), strerror(e));
    }
    dprintfx(D_TESSEL | D_FULLDEBUG, "%s: Created temporary file, %s, for initial output.\n", me,
             tmp.chars());
    CvError *error = nullptr;
    lseek(in, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            error = new CvError(
                kCopyErr, 1, nullptr,
                "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n", me,
                source.chars(), static_cast<int>(n), static_cast<long>(e), strerror(e));
            break;
        }
        if (n == 0) break;
        const ssize_t w = write(out, buf, size_t(n));
        // A short write counts as an error. It does not set errno, so ENOSPC is reported for it:
        // with n = 4096 and w = 1000 the message gives rc 1000 and that code.
        if (w != n) {
            const int e = w < 0 ? errno : ENOSPC;
            error = new CvError(
                D_TESSEL | D_FULLDEBUG | D_NOHEADER, 1, nullptr,
                "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, "
                "errno = %5$ld (%6$s).\n",
                me, tmp.chars(), destination.chars(), static_cast<int>(w), static_cast<long>(e), strerror(e));
            break;
        }
    }
    // A write by anyone but root clears the set-id bits: they go back on
    // once the contents are in.
    if (!error && (mode & 06000) != 0 && fchmod(out, mode) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot set mode %o on %s, errno = %d (%s).\n", me, unsigned(mode),
                 tmp.chars(), errno, strerror(errno));
    // If an error is already known, this close is skipped and the one below runs instead. If this
    // close fails, the one below is not reached. The descriptor is closed once on either path.
    if (!error && close(out) != 0) {
        const int e = errno;
        error = new CvError(
            D_TESSEL | D_FULLDEBUG | D_NOHEADER, 1, nullptr,
            "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, "
            "errno = %5$ld (%6$s).\n",
            me, tmp.chars(), destination.chars(), -1, static_cast<long>(e), strerror(e));
    } else if (error) {
        close(out);
    }
    if (!error) {
        dprintfx(D_TESSEL | D_FULLDEBUG, "%s: Renaming temporary file, %s, to destination file, %s.\n", me,
                 tmp.chars(), destination.chars());
        // Until this point the destination has not been touched. rename replaces it in one step,
        // so a reader finds either the old contents or the complete new ones.
        if (rename(tmp.chars(), destination.chars()) != 0) {
            const int e = errno;
            error = new CvError(kCopyErr, 1, nullptr, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", me,
                                tmp.chars(), destination.chars(), e);
        }
    }
    close(in);
    if (error) {
        // No temporary is left behind on failure. The exception object passes to the caller,
        // localFileCopy.
        unlink(tmp.chars());
        throw error;
    }
}

int CvUserProxy::localFileCopy(string &err) {
    // The lists are paired by position, so with unequal lengths nothing is copied at all.
    if (readFiles.size() != writeFiles.size()) {
        err += dprintfToBuf(
            scratch, kMsg, 56, 39,
            "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
            "", readFiles.size(), writeFiles.size());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", _program_name.chars(), err.chars());
        return 0;
    }
    int lastFailed = -1;
    for (int i = 0; i < readFiles.size(); ++i) {
        // A file copied onto itself needs no work. The same test in the removal loop below is
        // essential, because there it keeps the source from being deleted.
        if (readFiles[i] == writeFiles[i]) continue;
        try {
            directCopy(readFiles[i], writeFiles[i]);
        } catch (CvError *e) {
            e->explain(err);
            delete e;
            // The loop goes on after a failure, so err collects the reasons for all pairs that
            // failed, and the last of them sets the limit for the removal.
            lastFailed = i;
        }
    }
    if (lastFailed < 0) return 1;
    // With five pairs and failures at 1 and 3, lastFailed is 3: destinations 0 to 3 are removed
    // and 4 stays.
    for (int i = 0; i <= lastFailed; ++i)
        if (readFiles[i] != writeFiles[i]) unlink(writeFiles[i].chars());
    return 0;
}

int CvUserProxy::deleteFiles(string &err) {
    int result = 1;
    for (int i = 0; i < deleteList.size(); ++i) {
        if (unlink(deleteList[i].chars()) == 0) continue;
        // errno is saved before the message is formatted. One failure makes the result 0, but the
        // remaining files are still tried, and err gets one line for each that failed.
        const int e = errno;
        err +=
            dprintfToBuf(scratch, kMsg, 56, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n",
                         "", deleteList[i].chars(), e, strerror(e));
        result = 0;
    }
    return result;
}

int main(int argc, char **argv) {
    CvUserProxy *proxy = new CvUserProxy();
    // The member exit normally ends the process inside this call, with the status of the stage.
    // The lines below run only if the call returns.
    proxy->main(argc, argv);
    delete proxy;
    return 0;
}
