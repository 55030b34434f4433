// Mail to users and administrators.
//
//   LocalMailer m;
//   m.initialize("root alice", "", "Corvane Problem\n");
//   m.append_line("Cannot access the spool file system, %s.\n", path);
//   m.send();                                   // 0 delivered to the mail program
//
// LocalMailer hands the message to the machine's mail program through the
// sendmail(1) interface: the program is run directly (execv, no shell) with
// "-oi" and one argument per recipient, and the message, headers first,
// is written to its standard input. The program is the MAIL_PROGRAM
// keyword's (default /usr/sbin/sendmail), or the one a process set with
// LocalMailer::setProgram.
//
// Recipients are separated by blanks or commas. A recipient that begins
// with "-" or holds a control character is left out (it would be read as an
// option of the mail program, or break the message). Line ends in the
// subject become blanks, so a subject cannot add headers.
#ifndef CVAPI_MAIL_MAILER_H
#define CVAPI_MAIL_MAILER_H

#include <vector>

#include "cvapi/base/cvstring.h"

class Mailer {
  public:
    Mailer();
    virtual ~Mailer();
    Mailer(const Mailer &) = delete;
    Mailer &operator=(const Mailer &) = delete;

    // Starts a new message: the recipients, a second header text (the
    // sender's address; empty for the program's default) and the subject.
    // Answers the number of recipients kept.
    virtual int initialize(const string &recipients, const string &from, const string &subject);
    // Appends formatted text to the body (no line end is added).
    virtual int append_line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends text as it stands.
    void append_text(const char *text);
    // Delivers the message: 0, or -1 when it could not be handed over.
    virtual int send() = 0;

    const std::vector<string> &recipients() const { return _recipients; }
    const string &subject() const { return _subject; }
    const string &from() const { return _from; }
    const string &body() const { return _body; }

  protected:
    std::vector<string> _recipients;
    string _from;
    string _subject;
    string _body;
};

class LocalMailer : public Mailer {
  public:
    LocalMailer();
    ~LocalMailer() override;

    // Runs the mail program and waits for it: 0 when it took the message
    // and ended with status 0; -1 otherwise (logged under D_ALWAYS). A
    // message without recipients is not sent (-1).
    int send() override;

    // The mail program of this process (null or empty: the configured one).
    static void setProgram(const char *path);
    // The program send() will run.
    static string program();
};

// A mailer that names the cluster the mail is for; by itself it delivers
// through this machine's mail program, like a LocalMailer.
class ClusterMailer : public LocalMailer {
  public:
    explicit ClusterMailer(const string &cluster) : _cluster(cluster) {}
    ~ClusterMailer() override {}
    const string &cluster() const { return _cluster; }

  protected:
    string _cluster;
};

// The mailer of a job submitted on another cluster: to the submitting
// user on that cluster. send() hands the mail (the cluster, the first
// recipient, the submitting host, the subject and the body) to a job queue
// daemon of this cluster as ForwardMailCmd (149, MailTransactions.h): the
// first outbound daemon this cluster names for that cluster, else the one
// of this machine; that daemon carries it over the link to the cluster,
// whose job queue daemon mails it there. 0 once queued, -1 without a
// recipient or a daemon.
class RemoteMailer : public ClusterMailer {
  public:
    explicit RemoteMailer(const string &cluster) : ClusterMailer(cluster) {}
    ~RemoteMailer() override {}
    void setSubmitHost(const string &host) { _submit_host = host; }
    int send() override;

  private:
    string _submit_host;
};

// The mailer that sends a job's mail back to the cluster the job was
// submitted on, to its user there: a recipient without a domain is
// addressed at the job's submitting host (user@host), so that the mail
// program forwards it; recipients with a domain go as they stand. A host
// that is not a plain host name (letters, digits, ".", "-", "_") leaves the
// recipients as they are.
class ForwardMailer : public ClusterMailer {
  public:
    ForwardMailer(const string &submitHost, const string &cluster)
        : ClusterMailer(cluster), _submit_host(submitHost) {}
    ~ForwardMailer() override {}
    const string &submitHost() const { return _submit_host; }
    int send() override;

  protected:
    string _submit_host;
};

#endif
