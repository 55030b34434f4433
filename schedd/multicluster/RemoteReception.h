// Jobs that another cluster submits or moves to this one: the inbound job
// queue daemon's side of 137 "RemoteJobCmd".
//
// Three kinds arrive on one exchange: a job submitted with cvsubmit (texts
// for the user begin "cvsubmit: ", return data carries code 34), a job
// moved with cvmovejob (the cluster record's request kind 1: "cvmovejob: ",
// 143), and a distributed copy of a scale-across job, sent by the main
// cluster (its distributing flag; it never answers the user, its texts are
// only logged).
//
// Exchange, receiving side (every reply one XDR int and an end of record;
// items in brackets only with a peer of version 180 or more):
//   in:  [int distributing], the job (one element), end of record;
//   out: first reply: 1 accepted; 2 not valid (no cluster record, or a
//        scale-across job whose main cluster differs); 3 already stored;
//        4 not found after insertion; 5 not taken from that cluster (see
//        below), or a distributed copy this cluster does not take;
//        6 this daemon is draining or drained; 7 the very job was taken in
//        here before (held, or traced as ended), followed in the same
//        record by the identity its sender gave it (see below);
//   in:  the executables, one file transfer each (not for a distributed
//        copy), then the job command file;
//   out: second reply: 1, or 0 when the files, the user mapping, the user
//        lists or the re-parse by cvuserproxy failed;
//   in:  the cluster input files, relayed to the user proxy (not for a
//        distributed copy);
//   out: [third reply: 0 the job was taken in, 1 it was not].
// A job or flag that cannot be read gets no reply at all.
//
// Who may send it: the cluster the secure link proved (its certificate),
// from a host that cluster's stanza names among its outbound_hosts for this
// cluster, with a job whose cluster record names that cluster as its
// sender. Anything else is answered 5 (2539-845) and nothing is kept.
//
// The job keeps its identifier; its queue key (the number of its job queue
// record and spool files) is drawn here. Until then it carries none, so
// that an early failure never touches a stored job of this daemon that
// holds the sender's key. A failure after the key was drawn removes the
// spool files of that key and the job; the job reaches the job queue file
// only when it is taken in (processRemoteJob), so a reception that dies
// half-way leaves nothing behind after a restart (the spool files of a key
// without a stored job are removed at start-up).
//
// A job sent again is recognised by its identifier, its sending cluster
// and the identity the sender gave it (ClusterInfo's, stored with the job
// and kept in the trace of ended jobs once it ended): only then is it
// answered 7. Without an identity, or with another one, a job of an
// identifier held here is refused (3) and one that ended here is taken in.
//
// Receptions of one job identifier run one after the other
// (InboundRemoteJobList): a later one waits, polling once a second, and
// then meets the job store as the earlier one left it.
#ifndef SCHEDD_MULTICLUSTER_REMOTERECEPTION_H
#define SCHEDD_MULTICLUSTER_REMOTERECEPTION_H

#include <list>
#include <string>
#include <vector>

#include "cvapi/base/cvstring.h"
#include "cvapi/process/TransAction.h"

class ClusterInfo;
class LmJob;
class Semaphore;
class ScheddJob;
class Step;
class UserProxyProcess;

class RemoteJobInboundTransaction : public InboundTransAction {
  public:
    RemoteJobInboundTransaction(CvStream *s, Machine *m);
    ~RemoteJobInboundTransaction() override {}
    int do_command() override;
    // The job's spool files, then the job (terminated without history).
    void cleanupJob();

    // The identifiers of the jobs being received. A guard on the
    // reception's stack enters its identifier (waiting while another
    // reception holds it) and leaves it when it goes.
    class InboundRemoteJobList {
      public:
        explicit InboundRemoteJobList(string &id);
        ~InboundRemoteJobList();
        InboundRemoteJobList(const InboundRemoteJobList &) = delete;
        InboundRemoteJobList &operator=(const InboundRemoteJobList &) = delete;

        // Makes the list's semaphore (once, before any reception); true
        // when it exists.
        static bool init();
        // Appends the identifier unless it is present: true when appended.
        static bool tryAddJob(string &id);
        // tryAddJob until it succeeds, sleeping a second after each
        // refusal (without the daemon-wide control).
        static bool addJob(string &id);
        // Removes the first entry of that text, if any; true.
        static bool removeJob(string &id);
        // The entries, for a look from outside (tests, dumps).
        static int count();
        static bool contains(const string &id);

      private:
        string _id;
        static Semaphore *sem;
        static std::list<std::string> *list;
    };

    // Values the exchange and its tests read.
    int ack() const { return _ack; }
    int commandCode() const { return _cmd; }

  private:
    // The steps of do_command after the job was read and its identifier
    // entered (see the .cpp).
    void receive(CvStream &s);
    // Moves the store's step records from the job's steps before the
    // re-parse to the ones it has now; drops the references on `before`.
    void rebindSteps(std::vector<Step *> &before);
    void reply(int n);
    // Whether this daemon holds a job of this identifier: HELD_SAME the very
    // job, taken in from `sending` with `identity` (not empty); HELD_OTHER
    // another, or one it cannot tell from another.
    enum { HELD_NONE, HELD_SAME, HELD_OTHER };
    int heldAlready(const string &sending, const string &identity);
    // The first reply of a job taken in before: 7 and the identity.
    void replyHeld(const string &identity);
    void report(const string &text, int cmd, bool spaced = false);
    void giveError(const string &text);
    void giveInfo(const string &text);
    void terminate();
    void unlock();
    void releaseRecord();
    void releaseProxy(UserProxyProcess *&proxy);
    bool senderAdmitted(string &cluster);
    // 2539-845: this daemon takes no jobs from `cluster`.
    void reportNotInbound(const string &cluster);
    // The peer's host name, or its address when it has none.
    string peerName();

    int _ack = 1;
    int _cmd = -1;
    string _localHost;
    string _jobId;
    string _error;
    string _prefix;
    ScheddJob *_sj = nullptr;
    LmJob *_job = nullptr;
    ClusterInfo *_info = nullptr;
    int _distributing = 0;
    bool _locked = false;
};

#endif
