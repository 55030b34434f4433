// Connection authentication (see CvIdentity.h for the settings).
//
// Wire form. Every transaction starts with a code record: the int
// 0x43565458 ("CVTX"), the transaction's route flag (sender kind << 28 |
// receiver kind << 24 | code) as an unsigned, the sender's protocol version
// as an int, and on the first code record of a TCP connection (and in every
// UDP datagram) the sender's MUNGE credential as a string. On stream
// sockets the code record is a record of its own and the body follows in
// the next records; a datagram carries code record and body as one record.
// Code records on unix-domain sockets never carry a credential: the kernel
// names the peer.
//
// The credential's payload binds it to its purpose and to the port it was
// made for ("CVAUTH1:<port>"), so a credential seen on the way to one
// daemon is worth nothing at another port; munged refuses to decode the
// same credential twice (replay) or after its time to live (expiry).
#ifndef CVAPI_PROCESS_CVAUTH_H
#define CVAPI_PROCESS_CVAUTH_H

#include <sys/socket.h>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/CvIdentity.h"

class CvStream;

enum CvAuthResult {
    CV_AUTH_OK = 0,
    CV_AUTH_MISSING = -1,  // no credential in the first record
    CV_AUTH_INVALID = -2,  // not a credential of our key, or bad payload
    CV_AUTH_EXPIRED = -3,
    CV_AUTH_REPLAYED = -4,
    CV_AUTH_NODAEMON = -5,  // munged not reachable
    CV_AUTH_ERROR = -6      // anything else (peer credentials unreadable...)
};

// Longest credential a receiver accepts.
enum { CV_MAX_CREDENTIAL = 4096 };
// First int of every code record.
enum : unsigned { CV_CODE_RECORD_MAGIC = 0x43565458u };

// MUNGE socket from the configuration keyword (null or "" clears it).
void cv_munge_set_socket(const char *path);
// The socket in effect: CV_MUNGE_SOCKET, else the configured one; empty
// means libmunge's default.
string cv_munge_socket();

// Makes a credential for a connection to `port`. CV_AUTH_OK, or an error
// with its text in `err` (when not null).
int cv_munge_encode(string &cred, int port, string *err = nullptr);
// Verifies a credential received on a listener of `port`; on success fills
// the identity's method, uid, gid and user name (the peer fields are the
// caller's). Answers a CvAuthResult; `err` gets munged's text.
int cv_munge_decode(const char *cred, int port, CvIdentity &id, string *err = nullptr);

// Peer credentials of a connected unix-domain socket (SO_PEERCRED).
int cv_peercred(int fd, CvIdentity &id);
// Fills the identity's peer host and address from the socket's peer, or
// from `addr` when the caller has it (accept's answer).
void cv_peer_address(int fd, CvIdentity &id, const struct sockaddr *addr = nullptr, socklen_t addr_len = 0);
// Host names of peer addresses and user names of uids are kept for a
// minute; this forgets them (a configuration reading calls it).
void cv_forget_cached_names();

// Text of a CvAuthResult for log lines.
const char *cv_auth_result_text(int result);

// Sender side: routes a code record (magic, route flag, version, and the
// credential when not null) on the stream in encode mode; with
// `end_record` it ends the record (stream sockets), else the body follows
// in the same record (datagrams). 1 on success, 0 on a stream failure.
int cv_send_code_record(CvStream &s, unsigned route_flag, const string *credential, int end_record = 1);

// Receiver side: reads a code record's fields from a positioned decoding
// stream (not its end). `want_credential`: the record must carry one, read
// into `credential` (at most CV_MAX_CREDENTIAL bytes). Answers 1 when read,
// 0 when the record is too short (or the stream failed), -1 when it is not
// a code record or the credential is missing or too long.
int cv_read_code_record(CvStream &s, unsigned &route_flag, int &version, int want_credential,
                        string &credential);

#endif
