// The starter's checkpoint children.
//
// CkptStarterProcess (kind 7): the checkpoint starter program, which writes
// a checkpoint and answers with a result record on its pipe (standard
// output and error): four native 32-bit ints (return code, primary error,
// two secondary error words), then message text to the end. The pipe is
// read as the dispatcher finds it readable; the exit handler runs once,
// after both the process's end and the end of its output. Message text is
// kept up to 64 KiB; the rest is dropped with one line.
//
// KivoHelperProcess (kind 9 cv_kivo-execute, 10 cv_kivo-restart): the
// helper that gives the checkpoint library's insert as the first line of
// its standard output. The starter blocks in getKivoInsert until the
// helper closes that output; the first line (without its newline) is the
// insert, a line without a newline or over 8191 bytes gives none. The
// helper's standard error is collected when it ends.
#ifndef STARTER_CKPTPROCESS_H
#define STARTER_CKPTPROCESS_H

#include <cstdint>

#include "cvapi/base/cvstring.h"
#include "starter/StarterProcess.h"

class CkptStarterProcess : public StarterProcess {
  public:
    enum { MESSAGE_BUFFER = 8192, MAX_MESSAGE = 65536 };

    explicit CkptStarterProcess(JobMgr *owner) : StarterProcess(owner, CKPT_PROCESS) {}
    void terminated() override;
    void readPipe() override;

    // Takes what the pipe gives now: 1 while more may come, 0 at its end.
    // (readPipe re-registers the pipe after 1.)
    int readOnce();

    int32_t header[4] = {0, 0, 0, 0};
    char message[MESSAGE_BUFFER] = {0};
    int headerBytes = 0;
    int headerDone = 0;
    int eofSeen = 0;
    int exited = 0;
    int rc = -1;
    int primaryError = 0;
    int secondaryError1 = 0;
    int secondaryError2 = 0;
    string messageText;
    int messageDropped = 0;

  private:
    void endOfOutput(int error);
};

class KivoHelperProcess : public StarterProcess {
  public:
    enum { BUFFER = 8192 };

    KivoHelperProcess(JobMgr *owner, int kind);
    ~KivoHelperProcess() override;

    // Starts the helper beside the starter program with `environment` (the
    // task environment): 0, or -1 with `message`.
    int run(char **environment, string &message);
    // The insert; unless the helper has ended, its output is read to the
    // end first.
    const string &getKivoInsert();
    int initPipe() override;
    void readPipe() override;
    void terminated() override;
    void reportStdErr();

    const char *helperName() const { return kind() == KIVO_RESTART ? "cv_kivo-restart" : "cv_kivo-execute"; }
    const string &errText() const { return _err_text; }

  private:
    FileDesc *_err_read;
    FileDesc *_err_write;
    string _err_text;
    unsigned char _eof_seen;
    unsigned char _exited;
    string _insert;
    char _buffer[BUFFER];
    int _buffer_used;
};

#endif
