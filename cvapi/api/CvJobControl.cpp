// Job-control command objects (see CvJobControl.h).
#include "cvapi/api/CvJobControl.h"

#include <unistd.h>

#include <cstring>

#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvIdentity.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

// Longest name a list may carry (a host or job identifier text).
const size_t kMaxName = 1024;

// Replaces the contents of `to`; a null array gives an empty list and counts as success. An empty
// or overlong name answers 1 and leaves the names before it in `to`, so the list must not be used
// after a failure.
int copy_names(Vector<string> &to, char **names) {
    to.clear();
    if (!names) return 0;
    for (char **n = names; *n; ++n) {
        size_t len = strlen(*n);
        if (len == 0 || len > kMaxName) return 1;
        to.insert(string(*n));
    }
    return 0;
}

string requester() {
    string name;
    getpwuid_cv(getuid(), name);
    return name;
}

}  // namespace

CvJobCommand::CvJobCommand(int code, const string &name) : _code(code), _name(name) {
    _process = ApiProcess::create(1);
}

int CvJobCommand::verifyConfig() { return CvConfigTree::is_configured() ? 1 : 0; }

// Fills in user_name itself, overwriting what the caller put there. A failed delivery is printed
// here and becomes CV_SEND_FAILED; an answer from the daemon is translated without printing, so
// the caller has to explain a refusal.
int CvJobCommand::sendTransaction(CmdParms *parms, int daemon, const char *host) {
    if (!parms) return CV_SEND_FAILED;
    // The name is for the central manager's log only.
    parms->user_name = requester();
    CvElementRequest tx(_code, CV_KIND_CM, parms);
    CvError *err = nullptr;
    int rc = cv_send_request(&tx, daemon, host, &err);
    if (rc != CV_REQUEST_OK) {
        cv_error(err, 1);
        delete err;
        return CV_SEND_FAILED;
    }
    return cv_send_result_of_answer(tx.answer);
}

// Shared by the direct and the remote path, so that both report the same CV_SEND_ values. A reply
// code without a case here ends as CV_SEND_FAILED.
int cv_send_result_of_answer(int answer) {
    switch (answer) {
        case CmdParms::REPLY_DONE:
            return CV_SEND_DELIVERED;
        case CmdParms::REPLY_REFUSED:
            return CV_SEND_NOT_ALLOWED;
        case CmdParms::REPLY_NOT_FOUND:
            return CV_SEND_NOT_FOUND;
        case CmdParms::REPLY_NEEDS_ADMIN:
            return CV_SEND_NOT_ADMIN;
        case CmdParms::REPLY_UNCHANGED:
            return CV_SEND_UNCHANGED;
        default:
            return CV_SEND_FAILED;
    }
}

// Makes a message for CV_SEND_UNCHANGED and CV_SEND_NOT_FOUND and answers null for other results.
// The caller owns the error that is returned.
CvError *cv_unmatched_error(int result, const Vector<string> &steps, const Vector<string> &jobs) {
    const dflags_t flags = D_ALWAYS | D_NOHEADER | D_NLS;
    if (result == CV_SEND_UNCHANGED)
        return new CvError(
            flags, 1, nullptr, 60, 37,
            "%1$s: 2512-981 No job step was changed: the job steps found are not in a state the "
            "request applies to (completed, removed, or already as asked).\n",
            dprintf_command());
    if (result != CV_SEND_NOT_FOUND) return nullptr;
    string ids;
    int count = 0;
    // count runs on across both lists, so it places the separators and also picks the message.
    // Jobs {a.1} and steps {b.2.0} give "a.1 b.2.0" with count 2, hence the plural text.
    for (const Vector<string> *l : {&jobs, &steps})
        for (int i = 0; i < l->size(); ++i, ++count) {
            if (count) ids += " ";
            ids += (*l)[i];
        }
    // No identifiers means that the request chose its steps by user or machine, so there is no
    // name to quote.
    if (count == 0)
        return new CvError(flags, 1, nullptr, 60, 36,
                           "%1$s: 2512-982 No job step of the users and machines given was found.\n",
                           dprintf_command());
    if (count == 1)
        return new CvError(flags, 1, nullptr, 60, 34,
                           "%1$s: 2512-984 The job or job step %2$s was not found.\n", dprintf_command(),
                           ids.chars());
    return new CvError(flags, 1, nullptr, 60, 35,
                       "%1$s: 2512-983 None of the jobs and job steps %2$s was found.\n", dprintf_command(),
                       ids.chars());
}

namespace {

// The machine list of cvcancel -f (CleanMachCmd 21): one string array, no
// answer.
class CleanMachOut : public OutboundTransAction {
  public:
    // Keeps a reference to the caller's vector, which must outlive the transaction.
    explicit CleanMachOut(Vector<string> &hosts) : OutboundTransAction(21, STREAM), _hosts(hosts) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        Element *list = Element::allocate_array(CV_STRING_ARRAY, _hosts);
        // The record is ended only if the list was encoded. The array element is released after
        // either outcome, and the status is set from ok.
        int ok = Element::route_encode(s, list) && s.endofrecord(true);
        list->deallocate();
        setStatus(ok ? 1 : 0);
        return status();
    }

  private:
    Vector<string> &_hosts;
};

}  // namespace

// No answer is read for this request, so CV_SEND_DELIVERED says that the list was sent, not that
// the central manager acted on it.
int CvCancelCommand::sendTransaction(Vector<string> *hosts) {
    if (!hosts || hosts->size() == 0) return CV_SEND_FAILED;
    CleanMachOut tx(*hosts);
    CvError *err = nullptr;
    if (cv_send_request(&tx, CV_DAEMON_CM, nullptr, &err) != CV_REQUEST_OK) {
        cv_error(err, 1);
        delete err;
        return CV_SEND_FAILED;
    }
    return CV_SEND_DELIVERED;
}

// Answers 0 when the four lists were copied and 1 at the first bad name. The lists after the bad
// one are then not touched and keep their old contents. Four null arrays are accepted and give
// four empty lists.
int setCvCancelParms(CvCancelParms &p, char **users, char **hosts, char **steps, char **jobs) {
    return copy_names(p.user_list, users) || copy_names(p.host_list, hosts) ||
           copy_names(p.step_list, steps) || copy_names(p.job_list, jobs);
}

int setCvHoldParms(CvHoldParms &p, int type, char **users, char **hosts, char **steps, char **jobs) {
    // The range test relies on USER_HOLD being the lowest and RELEASE the highest request type,
    // with valid types alone between them.
    if (type < CvHoldParms::USER_HOLD || type > CvHoldParms::RELEASE) return 1;
    p.request_type = type;
    return copy_names(p.user_list, users) || copy_names(p.host_list, hosts) ||
           copy_names(p.step_list, steps) || copy_names(p.job_list, jobs);
}

// The type is checked before p is changed, so a wrong type leaves p as it was; a bad name is found
// after the type and value have been stored.
int setCvPrioParms(CvPrioParms &p, int type, int value, char **steps, char **jobs) {
    if (type != CvPrioParms::SET && type != CvPrioParms::ADD) return 1;
    p.request_type = type;
    p.value = value;
    return copy_names(p.step_list, steps) || copy_names(p.job_list, jobs);
}

int setCvFavoruserParms(CvFavoruserParms &p, int type, char **users) {
    if (type != CvFavoruserParms::FAVOR && type != CvFavoruserParms::UNFAVOR) return 1;
    p.request_type = type;
    // Unlike the cancel and hold setters, this one needs at least one name: a null or empty user
    // array answers 1.
    return copy_names(p.user_list, users) || p.user_list.size() == 0;
}

int setCvFavorjobParms(CvFavorjobParms &p, int type, char **steps, char **jobs) {
    if (type != CvFavorjobParms::FAVOR && type != CvFavorjobParms::UNFAVOR) return 1;
    p.request_type = type;
    return copy_names(p.step_list, steps) || copy_names(p.job_list, jobs) ||
           p.step_list.size() + p.job_list.size() == 0;
}

// Goes by the real uid's name, and answers 0 if that uid has no name.
int user_is_cv_administrator(ApiProcess *) {
    string name;
    if (getpwuid_cv(getuid(), name) != 0) return 0;
    return cv_is_administrator(name.chars());
}

int isThisMyLocalCluster(const char *cluster) {
    CvCluster *cl = CvConfigTree::cluster();
    // The whole chain of && is the condition of the ?:, so a null or empty name, or a missing
    // configuration, answers 0.
    return cluster && *cluster && cl && cl->name() == cluster ? 1 : 0;
}

// Success is _rc 1 here, not a CmdParms reply code. Negative values down to REPLY_UNCHANGED are
// reply codes passed back from the other cluster; the rest, 0 included, count as failed.
int cv_remote_send_result(const ReturnData *answer) {
    if (!answer) return CV_SEND_FAILED;
    if (answer->_cmd != 135) return CV_SEND_FAILED;  // failed on the way
    if (answer->_rc == 1) return CV_SEND_DELIVERED;
    if (answer->_rc < 0 && answer->_rc >= CmdParms::REPLY_UNCHANGED)
        return cv_send_result_of_answer(answer->_rc);
    return CV_SEND_FAILED;
}

// The local cluster is served directly through cmd, and another one through cv_remote_request.
// Both ways end in a CV_SEND_ value, so the caller need not know which was taken.
int sendRemoteCommand(CvJobCommand &cmd, CmdParms *parms, const char *cluster) {
    if (isThisMyLocalCluster(cluster)) return cmd.sendTransaction(parms, CV_DAEMON_CM, nullptr);
    if (!parms) return CV_SEND_FAILED;
    ReturnData *answer = nullptr;
    CvError *err = nullptr;
    if (cv_remote_request(parms, string(cluster ? cluster : ""), 0, nullptr, &answer, &err) !=
        CV_REQUEST_OK) {
        cv_error(err, 1);
        delete err;
        return CV_SEND_FAILED;
    }
    // The messages are printed whatever the result is. The empty test protects the look at the
    // last character, which adds a newline only where the text does not end in one.
    if (!answer->_messages.empty())
        dprintfx(D_ALWAYS | D_NOHEADER, "%s%s", answer->_messages.chars(),
                 answer->_messages.chars()[answer->_messages.length() - 1] == '\n' ? "" : "\n");
    // The result is taken out before rel_ref, since the answer must not be read once its reference
    // is given back.
    const int rc = cv_remote_send_result(answer);
    answer->rel_ref("cv_remote_request");
    return rc;
}

// Reads an optional sign and decimal digits, with no spaces or other characters allowed. A failure
// also returns 0, so the caller must look at *error to tell it from the word "0". The flag starts
// at 1 and is cleared only at the very end, which lets every early return count as an error.
int atoi32x(const char *word, int *error) {
    *error = 1;
    if (!word) return 0;
    const char *p = word;
    int negative = 0;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!*p) return 0;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        // Stopping here keeps v far from overflowing, however long the word is. The limit is one
        // above the largest int because the sign is not applied yet: "-2147483648" must get
        // through.
        if (v > 2147483648LL) return 0;
    }
    if (negative) v = -v;
    // Catches the one value that the loop lets pass without a minus sign: "2147483648" is refused
    // here, while "-2147483648" is accepted.
    if (v > 2147483647LL || v < -2147483648LL) return 0;
    *error = 0;
    return (int)v;
}

// Adds to both vectors without clearing them. At the first word that does not convert it sets err
// and answers 0, and the words before it stay in the vectors. A null array answers 1 and adds
// nothing.
int cv_split_job_steps(char **words, Vector<string> &steps, Vector<string> &jobs, CvError **err) {
    for (char **w = words; w && *w; ++w) {
        PROC_ID *id = ConvertToProcId(*w);
        if (!id) {
            cv_set_error(err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 12, 8,
                                          "%1$s: 2512-232 The format of character string specified \"%2$s\" "
                                          "is not valid for a Corvane job or job step.\n",
                                          dprintf_command(), *w));
            return 0;
        }
        string text;
        // A negative proc marks a whole job. Host "a", cluster 12 and proc -1 give "a.12" in jobs,
        // while proc 3 gives "a.12.3" in steps; proc 0 is a step too.
        if (id->proc < 0)
            text.sprintf("%s.%d", id->host, id->cluster);
        else
            text.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
        delete[] id->host;
        (id->proc < 0 ? jobs : steps).insert(text);
    }
    return 1;
}
