// Descriptions of a process's listeners: what to listen on, and the
// listening socket once it is open. The process framework opens the socket
// and runs the connection thread; these objects only carry the data.
//
// A ListenInfo owns its FileDesc (the listening socket): close() closes the
// descriptor and keeps the object (fd -1), the destructor deletes it.
#ifndef CVAPI_STREAMS_LISTENINFO_H
#define CVAPI_STREAMS_LISTENINFO_H

#include <sys/types.h>

#include "cvapi/base/cvstring.h"

class CvIdentity;
class FileDesc;
class Thread;

class ListenInfo {
  public:
    ListenInfo();
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo &) = delete;
    ListenInfo &operator=(const ListenInfo &) = delete;

    // The listening socket (null while none was opened).
    FileDesc *fdesc() const { return _fdesc; }
    // Takes ownership of fd; a previous descriptor object is deleted.
    void set_fdesc(FileDesc *fd);
    // The socket's descriptor number, -1 when there is none or it is closed.
    int fd() const;

    // Closes the listening socket, if there is one.
    void close();

    // The text naming this listener in messages.
    virtual const string &identity();
    void set_identity(const string &text) { _identity = text; }

    // Admission hook: called before each transaction on a connection of
    // this listener with the authenticated peer and the transaction code;
    // 0 refuses (the connection is closed unanswered, the framework logs the
    // refusal). Null: every authenticated peer is admitted.
    typedef int (*Admit)(const CvIdentity &peer, int code, void *arg);
    void set_admit(Admit fn, void *arg) {
        admit = fn;
        admit_arg = arg;
    }
    Admit admit = nullptr;
    void *admit_arg = nullptr;

  protected:
    FileDesc *_fdesc;
    string _identity;
};

// A TCP listener.
class InetListenInfo : public ListenInfo {
  public:
    enum { SECURITY_NONE = 0, SECURITY_SSL = 4 };

    explicit InetListenInfo(int port = 0, const char *service = nullptr);

    // "port N" (N in decimal), built from the port on the first call while
    // the identity text is empty; later calls answer the same text.
    const string &identity() override;

    int port;        // 0: not chosen yet
    string service;  // service name, empty when none
    string label;    // the listener in messages ("collector"); empty: "stream" or "datagram"
    int security;    // SECURITY_NONE or SECURITY_SSL
    Thread *thread;  // the connection thread serving it; null: none (not owned)
};

// A unix-domain listener.
class UnixListenInfo : public ListenInfo {
  public:
    explicit UnixListenInfo(const char *path = nullptr, uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);

    string path;  // socket file
    uid_t uid;    // owner and group the socket file gets ((uid_t)-1: unchanged)
    gid_t gid;
};

#endif
