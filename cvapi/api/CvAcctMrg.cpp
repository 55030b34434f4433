// The history merge (see CvAcctMrg.h).
#include "cvapi/api/CvAcctMrg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvSecurity.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"

namespace {

// Suffixes tried after the name of this minute.
const int kMaxSuffix = 1000;

// GetHistory (49) as cvacctmrg sends it.
class GetHistoryOutboundTransaction : public OutboundTransAction {
  public:
    // The result starts as SEND_FAILED, so a transaction that ends before do_command stores an
    // outcome is read by sendTransaction as a failed send.
    explicit GetHistoryOutboundTransaction(AcctMrgCommand &cmd)
        : OutboundTransAction(49, STREAM), result(AcctMrgCommand::SEND_FAILED), bytes(0), _cmd(cmd) {
        setDestination(CV_KIND_SCHEDD);
        setRetryLimit(0);
    }

    // Runs the whole conversation: request, answer, file, acknowledgement. It returns 1 through
    // done() when the exchange came to an orderly end, even with a result such as NO_SPACE, and 0
    // through fail() when the stream broke or the answer was unknown.
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int which = _cmd.reservations() ? 1 : 0;
        if (!s.route(which) || !s.endofrecord(true)) return fail(AcctMrgCommand::SEND_FAILED);
        s.decode();
        int answer = 0;
        if (!s.route(answer)) return fail(AcctMrgCommand::RECEIVE_FAILED);
        switch (answer) {
            case 1:
                break;
            case -1:
                return done(AcctMrgCommand::EMPTY_HISTORY);
            case -2:
                return done(AcctMrgCommand::NO_HISTORY);
            case -3:
                return done(AcctMrgCommand::REFUSED);
            default:
                return fail(AcctMrgCommand::RECEIVE_FAILED);
        }
        // The file is opened only after answer 1, so a daemon with nothing to send never causes
        // one to be created. Later transfers find it open and append to it.
        if (_cmd.openFile() != 0) {
            // errno is saved first because the stream calls in acknowledge() may overwrite it.
            int e = errno;
            acknowledge(0);
            return done(e == ENOSPC || e == EDQUOT ? AcctMrgCommand::NO_SPACE
                                                   : AcctMrgCommand::RECEIVE_FAILED);
        }
        // The size before this transfer is the point to return to: if earlier hosts left 500 bytes
        // and this one fails after 200 more, rollBack(500) keeps the earlier hosts' records.
        const int64_t before = _cmd.fileSize();
        NetFile nf(_cmd.fileName().chars(), _cmd.file(), &s);
        int64_t n = nf.receiveFile();
        int e = errno;
        // A failed flush counts as a failed receive, since acknowledgement 1 lets the daemon drop
        // the only other copy.
        if (n >= 0 && _cmd.file()->sync() != 0) {
            e = errno;
            n = -1;
        }
        if (n < 0) {
            _cmd.rollBack(before);
            acknowledge(0);
            return done(e == ENOSPC || e == EDQUOT ? AcctMrgCommand::NO_SPACE
                                                   : AcctMrgCommand::RECEIVE_FAILED);
        }
        bytes = uint64_t(n);
        // The bytes are on disk: now the daemon may empty its file. When
        // the acknowledgement cannot be sent the bytes stay here (the
        // daemon keeps its file and may send them again).
        if (!acknowledge(1)) return fail(AcctMrgCommand::SEND_FAILED);
        return done(AcctMrgCommand::TRANSFERRED);
    }

    int result;
    uint64_t bytes;

  private:
    int acknowledge(int ack) {
        CvStream &s = *getStream();
        s.encode();
        return s.route(ack) && s.endofrecord(true);
    }
    int done(int r) {
        result = r;
        setStatus(1);
        return 1;
    }
    int fail(int r) {
        result = r;
        setStatus(0);
        return 0;
    }

    AcctMrgCommand &_cmd;
};

}  // namespace

AcctMrgCommand::AcctMrgCommand(const string &programName, bool reservations)
    : _program(programName), _reservations(reservations), _process(nullptr) {
    // The default printer is set aside while the process object is made and put back afterwards,
    // so the caller's own printer is still in force when the constructor returns.
    Printer *user_printer = Printer::setDefPrinter(nullptr);
    _process = ApiProcess::create(1);
    Printer::setDefPrinter(user_printer);
    CvCluster *cl = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    // Without a configured cluster the directory stays empty, and buildFileName answers -1 until
    // setDirectory is called.
    if (cl) _directory = cl->get_string(KW_GLOBAL_HISTORY);
}

AcctMrgCommand::~AcctMrgCommand() {
    closeFile();
    delete _error;
}

// The order of the checks decides the answer: an empty administrator list gives -2 even when DCE
// security is on, and with DCE on the caller's name is not looked up at all.
int AcctMrgCommand::verifyConfig() {
    if (!_process || !CvConfigTree::is_configured()) return CONFIG_NONE;
    CvCluster *cl = CvConfigTree::cluster();
    if (!cl) return CONFIG_NONE;
    if (cl->administrators().empty()) return CONFIG_NO_ADMINS;
    if (cv_dce_security_on()) return CONFIG_NOT_DCE_ADMIN;
    string me;
    // The real user id is used, and a user whose name cannot be found counts as no administrator.
    if (getpwuid_cv(getuid(), me) != 0) return CONFIG_NOT_ADMIN;
    for (const string &a : cl->administrators())
        if (a == me) return CONFIG_OK;
    return CONFIG_NOT_ADMIN;
}

int AcctMrgCommand::buildFileName() {
    if (_directory.empty()) return -1;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    string dir = _directory;
    // Trailing slashes are dropped, so "/var/h//" becomes "/var/h"; the length test keeps a plain
    // "/" from becoming empty.
    while (dir.length() > 1 && dir.chars()[dir.length() - 1] == '/')
        dir = string(dir.chars(), dir.length() - 1);
    _file_name.sprintf("%s/%sglobalhist.%s", dir.chars(), _reservations ? "reservation_" : "", stamp);
    return 0;
}

int AcctMrgCommand::openFile() {
    if (_file) return 0;
    if (_file_name.empty() && buildFileName() != 0) {
        errno = ENOENT;
        return -1;
    }
    const string base = _file_name;
    // Tries the plain name and then ".1" to ".1000", 1001 names in all, before giving up with
    // EEXIST.
    for (int i = 0; i <= kMaxSuffix; ++i) {
        string name = base;
        if (i > 0) name.sprintf("%s.%d", base.chars(), i);
        // O_EXCL makes the existence test and the creation one step, so two runs in the same
        // minute cannot share a file. O_APPEND puts writes at the current end, which matters after
        // rollBack has shortened the file.
        FileDesc *f = FileDesc::open(name.chars(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW, 0640);
        if (f) {
            _file = f;
            _file_name = name;
            _created = true;
            return 0;
        }
        // Only a name already in use leads to the next suffix. Other errors end the search with
        // errno untouched, because do_command tells a full disk from other failures by it.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int64_t AcctMrgCommand::fileSize() const {
    struct stat st;
    return _file && fstat(_file->fd(), &st) == 0 ? int64_t(st.st_size) : 0;
}

void AcctMrgCommand::rollBack(int64_t size) {
    if (!_file) return;
    if (_file->ftruncate(off_t(size)) != 0) return;
    _file->sync();
    // Clearing _file as well lets the next host's transfer create the file anew through openFile.
    if (size == 0 && _created) {
        // Nothing of this run is in it: no empty file is left behind.
        unlink(_file_name.chars());
        delete _file;
        _file = nullptr;
        _created = false;
    }
}

void AcctMrgCommand::closeFile() {
    if (!_file) return;
    if (_created && fileSize() == 0) unlink(_file_name.chars());
    delete _file;
    _file = nullptr;
}

// Forgets the previous transfer first, so a pointer taken earlier from lastError() is no longer
// valid after this call.
int AcctMrgCommand::sendTransaction(int daemon, const string &host) {
    delete _error;
    _error = nullptr;
    _bytes = 0;
    GetHistoryOutboundTransaction tx(*this);
    int rc = cv_send_request(&tx, daemon, host.chars(), &_error);
    switch (rc) {
        case CV_REQUEST_OK:
            _result = tx.result;
            break;
        case CV_REQUEST_TRANSFER:
            // The request as a whole failed here, so a result of TRANSFERRED is not believed and
            // becomes SEND_FAILED; more exact reasons are kept.
            _result = tx.result == TRANSFERRED ? SEND_FAILED : tx.result;
            break;
        default:
            _result = NO_CONNECTION;
            break;
    }
    // The count is passed on only for a complete transfer; otherwise bytes() stays 0.
    if (_result == TRANSFERRED) _bytes = tx.bytes;
    return _result;
}
