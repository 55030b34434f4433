// The port on which a command waits for what a daemon answers later, on a
// connection of its own (a checkpoint's outcome, CkptUpdate 93; the
// results of a spool move, RemoteReturnCmd 136).
//
//   CvReturnPort port;                       // listening at once
//   if (!port.ok()) ... port.why()
//   parms.reply_port = port.port();          // told to the daemon
//   CkptUpdateData update;
//   if (port.wait(93, &update, ms) == 1) ... // one answer, decoded into update
//
// The listener takes every address on an ephemeral port. A connection is
// served only when its first code record carries a MUNGE credential made
// for this port by a daemon identity (root, CORV_USER, or the command's own
// user); any other connection is closed unread. Each transaction of the
// awaited code is decoded into the caller's element and answered with the
// int 1 (0 when the body cannot be decoded); a connection stays open for
// further transactions (a daemon's queue sends in order on one connection)
// until its peer ends it.
#ifndef CVAPI_API_CVRETURNPORT_H
#define CVAPI_API_CVRETURNPORT_H

#include <vector>

#include "cvapi/base/cvstring.h"

class CvConnStream;
class Element;

class CvReturnPort {
  public:
    CvReturnPort();
    ~CvReturnPort();
    CvReturnPort(const CvReturnPort &) = delete;
    CvReturnPort &operator=(const CvReturnPort &) = delete;

    int ok() const { return _fd >= 0; }
    int port() const { return _port; }
    // Why the port could not be opened.
    const string &why() const { return _why; }

    // Waits at most `ms` for one transaction `code` whose body decodes into
    // `into` (decoded in place): 1 when one came, 0 when none came in time,
    // -1 when the port failed. Transactions of other codes are answered 0
    // and skipped.
    int wait(int code, Element *into, int ms);
    // The same, the answer decoded into a new element of the kind the
    // stream names (*out, the caller's; null unless 1 is answered).
    int waitNew(int code, Element *&out, int ms);

  private:
    struct Conn {
        CvConnStream *s;
        int fd;
        bool authenticated;
    };
    // Serves what `c` holds: 1 when the awaited transaction was decoded, 0
    // when not (yet), -1 when the connection is to be closed.
    int serve(Conn &c, int code, Element *into, Element **made);
    int waitFor(int code, Element *into, Element **made, int ms);
    void closeConn(size_t i);

    int _fd;
    int _port;
    string _why;
    std::vector<Conn> _conns;
};

// The next code record of a served connection (the stream positioned at
// it first): its transaction code (0 ends the peer's transmission), or -1
// when it is no code record or the peer is refused. The first record of a
// connection (`authenticated` false) must carry a MUNGE credential made
// for `port` by a daemon identity; `authenticated` is then set. A refusal
// sets *refusal (when not null) to its reason.
int cv_read_daemon_code_record(CvConnStream &s, bool &authenticated, int port, const char **refusal);

#endif
