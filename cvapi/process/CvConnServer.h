// Serving stream connections: the listeners' side of the transaction frame.
//
// A listener thread accepts connections and keeps each one, without a
// thread, until its first record (the code record with the credential) is
// whole in memory: then a worker thread of a bounded pool authenticates it
// and runs its transactions. A connection that waits for its next code
// record goes back to its listener in the same way, so that silent or idle
// peers hold descriptors, never threads.
//
// Bounds, from the configuration (read at each configuration reading):
//   CONNECTION_AUTH_TIMEOUT           seconds a new connection has to send
//       its first record; also the longest a peer may keep a transaction
//       waiting while the transaction holds the "Configuration" lock
//   MAX_UNAUTHENTICATED_CONNECTIONS   connections of one listener that may
//       wait for their first record at once; at the bound a new one makes
//       the one that has waited longest close. One whose first record is
//       whole no longer counts while it waits for a worker
//   TRANSACTION_TIMEOUT               seconds one transaction may take
//       from its code record to its end, whatever the peer does
//   CONNECTION_THREADS                worker threads that serve connections
// A connection idle between transactions is closed after
// NetRecordStream::DEFAULT_TIMEOUT_MS (divided by a test's
// CV_TEST_TIMER_DIVISOR, see Timer::test_divisor), so that a peer that
// never ends its connection does not keep a descriptor for good.
//
// A handler, which holds the "Configuration" lock, runs only once the
// request's first record (an empty one for a request with nothing to say)
// is whole in memory: until then the connection waits in its listener,
// without a thread, within its transaction's bound, so that a slow peer
// delays its own transaction only; what the handler reads or writes
// afterwards waits at most CONNECTION_AUTH_TIMEOUT for the peer.
//
// Refused and timed-out connections are logged at a bounded rate (a few
// lines per interval, then one line that counts the rest).
#ifndef CVAPI_PROCESS_CVCONNSERVER_H
#define CVAPI_PROCESS_CVCONNSERVER_H

#include "cvapi/process/CvIdentity.h"

class ListenInfo;
class NetProcess;
struct CvListener;

struct CvConnSettings {
    int auth_timeout_ms = 5000;
    int max_unauthenticated = 128;
    int transaction_timeout_ms = 120000;
    int threads = 32;
    int idle_timeout_ms;  // between transactions
    CvConnSettings();
};

// The settings in effect.
CvConnSettings cv_conn_settings();
// Takes the settings from the installed configuration (defaults without
// one) and forgets the cached host and user names.
void cv_conn_configure();

// The connection a transaction is served on, for the frame's glue
// (CommandDriver's refusal note).
struct CvConnContext {
    const CvIdentity *identity;
    int refused;
};
extern thread_local CvConnContext *t_cv_conn;

// Serves a stream listener (TCP or unix) in the calling thread until the
// listener stops or the process shuts down.
void cv_serve_stream_listener(CvListener *l);

// Serves one connected socket to its end in the calling thread (the socket
// is closed at the end).
void cv_serve_connection_here(NetProcess *p, int fd, int unix_domain, int port, const char *listener,
                              ListenInfo *info);

// Serves a secure listener (SslSecurity.h) in the calling thread until it
// stops: each accepted connection gets a thread of its own for its
// handshake and, once the peer cluster is proven, its transactions (their
// code records carry no credential; the identity is the cluster's, kind
// TLS). A refused handshake runs no transaction; the log names the peer's
// address and the reason.
void cv_serve_tls_listener(CvListener *l);

// Logs a refusal unless too many were logged lately (then counts it, and
// the next line that gets through says how many were left out).
void cv_log_refusal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same for refused secure links, with a budget of their own.
void cv_log_link_refusal(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
