// The history merge of cvacctmrg: each job queue daemon's job (or
// reservation) history fetched with GetHistory (49, WIRE_FORM.md "Job
// history records") and appended to one new global history file.
//
//   AcctMrgCommand cmd("cvacctmrg", false);      // makes the process object
//   if (cmd.verifyConfig() != 0) ...             // -1 .. -4
//   cmd.setDirectory("/var/corvane/global");     // else GLOBAL_HISTORY
//   cmd.buildFileName();
//   cmd.sendTransaction(CV_DAEMON_SCHEDD, "node01");
//   cmd.result(), cmd.bytes()
//
// The global history file is never replaced: it is created (mode 0640)
// with O_EXCL at the first transfer that brings bytes, under the name
// buildFileName fixed, or with ".1", ".2" ... after it when that name
// exists. Its name comes from buildFileName alone, never from a peer. Each
// machine's bytes are written and flushed to disk before the daemon gets
// the acknowledgement that lets it empty its own file; a transfer that
// fails is taken out of the global file again (and the daemon keeps its
// history), and a global file that ends up empty is removed.
#ifndef CVAPI_API_CVACCTMRG_H
#define CVAPI_API_CVACCTMRG_H

#include <cstdint>

#include "cvapi/base/CvError.h"
#include "cvapi/base/cvstring.h"

class ApiProcess;
class FileDesc;

class AcctMrgCommand {
  public:
    // Results of verifyConfig.
    enum {
        CONFIG_OK = 0,
        CONFIG_NONE = -1,
        CONFIG_NO_ADMINS = -2,
        CONFIG_NOT_ADMIN = -3,
        CONFIG_NOT_DCE_ADMIN = -4
    };
    // Results of a transfer (result()).
    enum {
        TRANSFERRED = 1,
        NO_CONNECTION = 0,
        SEND_FAILED = -1,
        NO_SPACE = -2,
        EMPTY_HISTORY = -3,
        NO_HISTORY = -4,
        RECEIVE_FAILED = -5,
        REFUSED = -6
    };

    AcctMrgCommand(const string &programName, bool reservations);
    ~AcctMrgCommand();
    AcctMrgCommand(const AcctMrgCommand &) = delete;
    AcctMrgCommand &operator=(const AcctMrgCommand &) = delete;

    ApiProcess *process() const { return _process; }
    // 0 when the caller may gather the histories: a configuration, CORV_ADMIN
    // set and the caller in it; without DCE here, DCE security refuses
    // everyone (-4).
    int verifyConfig();

    // The directory of the new file: GLOBAL_HISTORY until set.
    const string &directory() const { return _directory; }
    void setDirectory(const string &dir) { _directory = dir; }
    // Fixes the name: "<directory>/globalhist.YYYYMMDDHHmm" (local time now),
    // with "reservation_" in front of the file name for reservation
    // histories. 0, or -1 without a directory.
    int buildFileName();
    // The name fixed by buildFileName; the file's own name once it exists.
    const string &fileName() const { return _file_name; }

    // Asks the daemon (CV_DAEMON_SCHEDD) on `host` for its history and
    // appends what arrives. Answers result().
    int sendTransaction(int daemon, const string &host);
    int result() const { return _result; }
    // Bytes the last transfer brought.
    uint64_t bytes() const { return _bytes; }
    // Why the last transfer failed, when the request path says (else null).
    const CvError *lastError() const { return _error; }

    // ---- for the transfer (GetHistory's client)
    // Opens the global file when it is not open yet: 0, or -1 with errno.
    int openFile();
    // Takes back what a failed transfer wrote from `size` on.
    void rollBack(int64_t size);
    FileDesc *file() const { return _file; }
    int64_t fileSize() const;
    bool reservations() const { return _reservations; }

    // Closes the global file (removing it when it stayed empty); the
    // destructor does it too.
    void closeFile();

  private:
    string _program;
    bool _reservations;
    ApiProcess *_process;
    string _directory;
    string _file_name;
    FileDesc *_file = nullptr;
    bool _created = false;
    int _result = NO_CONNECTION;
    uint64_t _bytes = 0;
    CvError *_error = nullptr;
};

#endif
