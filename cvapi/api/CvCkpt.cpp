// Checkpoint orders from commands (see CvCkpt.h).
#include "cvapi/api/CvCkpt.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/CvReturnPort.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/api/ProcId.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/process/TransAction.h"

namespace {

// The steady clock is used because a change of the system time must not lengthen or shorten the
// wait in cv_ckpt.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Puts `text` (at most CV_CKPT_MAX_MESSAGE bytes of it) and `code` into the
// error data.
void set_error(CV_CKPT_REQUEST *r, int code, const string &text) {
    CV_CKPT_ERROR_DATA *ed = r->error_data;
    if (!ed) return;
    // Freeing the old text is possible because cv_ckpt sets the pointer to null before its first
    // call here.
    free(ed->error_msg);
    size_t len = strlen(text.chars());
    // A longer text is cut: 9000 bytes become 8192, stored in 8193 with the closing null, and
    // error_msg_len says 8192.
    if (len > CV_CKPT_MAX_MESSAGE) len = CV_CKPT_MAX_MESSAGE;
    ed->error_msg = static_cast<char *>(malloc(len + 1));
    if (ed->error_msg) {
        memcpy(ed->error_msg, text.chars(), len);
        ed->error_msg[len] = 0;
    }
    // When malloc fails the length is 0 and the message null, but the code below is still stored,
    // so the caller learns the reason by number.
    ed->error_msg_len = ed->error_msg ? static_cast<int>(len) : 0;
    ed->primary_error = code;
}

// The error's text, and the error deleted.
string take_text(CvError *e) {
    // A null error gives an empty text; otherwise the caller gives up the error object and must
    // not use it again.
    string t;
    if (e) {
        e->explain(t);
        delete e;
    }
    return t;
}

#define CKPT_MSG(number, ...) \
    take_text(new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 60, number, __VA_ARGS__))

}  // namespace

int cv_is_ORVOS() { return 0; }

int cv_ckpt(CV_CKPT_REQUEST *r) {
    if (!r) return CV_CKPT_INVALID;
    // The result stays -1 until an outcome is known, so it is still -1 when the function returns 1
    // or a negative value.
    r->result = -1;
    if (r->error_data) {
        // The old message is dropped, not freed: a caller that uses the same error data again must
        // free the earlier text first. In return the pointer need not be set before the first
        // call.
        r->error_data->error_msg = nullptr;
        r->error_data->error_msg_len = 0;
    }
    if (r->version != CV_API_VERSION || r->ckpt_kind < CV_CKPT_CONTINUE || r->ckpt_kind > CV_CKPT_HOLD) {
        set_error(
            r, CV_CKPT_INVALID,
            CKPT_MSG(40, "%1$s: 2512-959 The checkpoint request is not valid (version %2$d, kind %3$d).\n",
                     dprintf_command(), r->version, r->ckpt_kind));
        return CV_CKPT_INVALID;
    }
    PROC_ID *id = r->step_id ? ConvertToProcId(r->step_id) : nullptr;
    if (!id || id->proc < 0) {
        if (id) delete[] id->host;
        set_error(r, CV_CKPT_INVALID,
                  CKPT_MSG(41, "%1$s: 2512-958 \"%2$s\" does not name a job step (host.jobid.stepid).\n",
                           dprintf_command(), r->step_id ? r->step_id : ""));
        return CV_CKPT_INVALID;
    }
    CkptParms parms;
    parms.origin = CkptParms::ORIGIN_USER;
    parms.step_id.sprintf("%s.%d.%d", id->host, id->cluster, id->proc);
    // The host is copied because id->host is deleted next, while the name is still needed to send
    // the order and to word the errors.
    const string host(id->host);
    delete[] id->host;
    parms.ckpt_kind = r->ckpt_kind + 1;  // continue 1, terminate 2, hold 3
    parms.flag = r->wait ? 1 : 0;        // the requester waits for the result
    getpwuid_cv(getuid(), parms.user_name);

    const string other = cv_remote_cluster();
    if (!other.empty()) {
        // Another cluster's job queue daemon on the step's host performs
        // it; its answer (or, for a waiting request, the outcome) comes
        // back as one return record.
        ReturnData *rd = nullptr;
        CvError *err = nullptr;
        if (cv_remote_request(&parms, other, 0, host.chars(), &rd, &err) != CV_REQUEST_OK) {
            set_error(r, CV_CKPT_NOT_SENT, take_text(err));
            return CV_CKPT_NOT_SENT;
        }
        // The code and text are copied out before the reference is given up, since the record may
        // not outlive rel_ref.
        const int rc = rd->_rc;
        const string text = rd->_messages;
        rd->rel_ref("cv_remote_request");
        // A negative result is a failure on the way or a refusal there.
        if (rc >= 0) {
            // The return value tells only that an outcome arrived. A code of 5 gives result 5 and
            // primary_error 5 and still returns 0, while -1 takes the path below and returns
            // CV_CKPT_NOT_SENT.
            r->result = rc;
            if (rc != 0) set_error(r, rc, text);
            return 0;
        }
        set_error(r, CV_CKPT_NOT_SENT, text);
        return CV_CKPT_NOT_SENT;
    }

    // The port exists before the order is sent, so an update that comes quickly finds it open. It
    // is closed with this object on return, so it has to live through the wait loop.
    CvReturnPort port;
    if (r->wait) {
        // Checked before sending, so a request that could not hear its outcome starts no
        // checkpoint.
        if (!port.ok()) {
            set_error(
                r, CV_CKPT_NOT_SENT,
                CKPT_MSG(42,
                         "%1$s: 2512-957 Cannot open a port to wait for the checkpoint's outcome: %2$s.\n",
                         dprintf_command(), port.why().chars()));
            return CV_CKPT_NOT_SENT;
        }
        parms.reply_port = port.port();
    }

    CvElementRequest tx(94, CV_KIND_SCHEDD, &parms);
    CvError *err = nullptr;
    if (cv_send_request(&tx, CV_DAEMON_SCHEDD, host.chars(), &err) != CV_REQUEST_OK) {
        set_error(r, CV_CKPT_NOT_SENT, take_text(err));
        return CV_CKPT_NOT_SENT;
    }
    // The order was delivered, but any answer except 1 means it was not taken; an unserved
    // transaction gets its own message.
    if (tx.answer != 1) {
        string why = tx.answer == CV_REPLY_NOT_SERVED
                         ? CKPT_MSG(43,
                                    "%1$s: 2512-956 The Corv_schedd on host %2$s does not take checkpoint "
                                    "orders.\n",
                                    dprintf_command(), host.chars())
                         : CKPT_MSG(44,
                                    "%1$s: 2512-955 The Corv_schedd on host %2$s did not take the checkpoint "
                                    "order (%3$d).\n",
                                    dprintf_command(), host.chars(), tx.answer);
        set_error(r, CV_CKPT_NOT_SENT, why);
        return CV_CKPT_NOT_SENT;
    }
    if (!r->wait) {
        // Without waiting, 0 says only that the daemon took the order, not that the checkpoint
        // succeeded.
        r->result = 0;
        return 0;
    }

    // The outcome: the daemon's update about this step.
    const long long end = now_ms() + CV_CKPT_WAIT_MS;
    for (;;) {
        // The time left is counted from one fixed end, so unrelated updates do not prolong the
        // wait: after 10 minutes of them, 1200000 of the 1800000 ms remain.
        long long left = end - now_ms();
        // A new record each turn keeps fields of a skipped update from mixing with the next one.
        CkptUpdateData update;
        int got = left > 0 ? port.wait(93, &update, static_cast<int>(left)) : 0;
        if (got <= 0) return 1;  // taken, and no status came back
        // Steps are compared as text, so the update must spell the step exactly as parms.step_id
        // was built above: host, cluster and proc joined by dots.
        if (update._step_id != parms.step_id) continue;
        if (update._event == CkptUpdateData::END) {
            r->result = update._return_code;
            if (update._return_code != 0) set_error(r, update._return_code, update._error_text);
            return 0;
        }
        if (update._event == CkptUpdateData::START_FAILURE) {
            // A start failure reported with code 0 is stored as CV_CKPT_START_FAILED, so
            // primary_error never reads as success.
            set_error(r, update._return_code ? update._return_code : CV_CKPT_START_FAILED,
                      update._error_text);
            return CV_CKPT_START_FAILED;
        }
    }
}
