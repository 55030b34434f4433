// Modify requests and the value checks (see CvModify.h).
#include "cvapi/api/CvModify.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvRemoteCommand.h"
#include "cvapi/api/CvRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/config/Expr.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/ReturnData.h"
#include "cvapi/process/TransAction.h"
#include "cvapi/streams/CvStream.h"

namespace {

const dflags_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const size_t kMaxText = 65536;

// ModifyJob (35): the record out, the central manager's answer back.
class ModifyJobOut : public OutboundTransAction {
  public:
    ModifyJobOut(CvModifyParms *record) : OutboundTransAction(35, STREAM), _record(record) {
        setDestination(CV_KIND_CM);
        setRetryLimit(0);
    }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        if (!_record->route(s) || !s.endofrecord(true)) return fail();
        s.decode();
        if (!cv_read_modify_reply(s, reply)) return fail();
        return status();
    }
    CvModifyReply reply;

  private:
    int fail() {
        setStatus(0);
        return 0;
    }
    CvModifyParms *_record;
};

// Sends one change: to the central manager, or with CV_CLUSTER_LIST naming
// another cluster, to that cluster (CvRemoteCommand.h), whose answer is
// read as the central manager's. 1 with `r` filled, else 0 with *err set.
int send_modify(CvModifyParms &parms, CvModifyReply &r, CvError **err) {
    const string other = cv_remote_cluster();
    if (other.empty()) {
        ModifyJobOut tx(&parms);
        if (cv_send_request(&tx, CV_DAEMON_CM, nullptr, err) != CV_REQUEST_OK) return 0;
        r = tx.reply;
        return 1;
    }
    ReturnData *rd = nullptr;
    if (cv_remote_request(&parms, other, 0, nullptr, &rd, err) != CV_REQUEST_OK) return 0;
    ModifyReturnData *m = dynamic_cast<ModifyReturnData *>(rd);
    const string text = rd->_messages;
    int ok = 1;
    if (m && m->_rc == 0) {
        r.rc = 0;
        if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.chars());
    } else if (m && m->_rc == -2) {
        // The central manager there refused: its per-step results.
        r.rc = -1;
        r.codes = m->acks;
        r.step_ids = m->stepIds;
        r.messages = m->errorMessages;
    } else {
        cv_set_error(
            err, new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s%s",
                             text.empty() ? "The modify request failed in the other cluster." : text.chars(),
                             !text.empty() && text.chars()[text.length() - 1] == '\n' ? "" : "\n"));
        ok = 0;
    }
    rd->rel_ref("cv_remote_request");
    return ok;
}

// Evaluates names from statements stored in it (a context of its own).
class StatementContext : public ExprResolver {
  public:
    ~StatementContext() override {
        for (EXPR *e : _stmts) free_expr(e);
    }
    int store(EXPR *e) {
        if (!e) return 0;
        _stmts.push_back(e);
        return 1;
    }
    int lookup(const char *name, ExprValue &value) const override {
        for (EXPR *e : _stmts) {
            if (strcasecmp(expr_name(e), name) != 0) continue;
            int64_t v = 0;
            if (evaluate_int64(e, &v, nullptr) != 0) return 0;
            value.set_int(v);
            return 1;
        }
        return 0;
    }

  private:
    std::vector<EXPR *> _stmts;
};

}  // namespace

int cv_modify_value_kind(int type) {
    switch (type) {
        case CvModifyParms::CONSUMABLE_CPUS:
        case CvModifyParms::WCLIMIT_ADD_MIN:
        case CvModifyParms::PREEMPTABLE:
        case CvModifyParms::SYSPRIO:
        case CvModifyParms::VQ_SIZE:
        case CvModifyParms::VQ_CONNECTION:
        case CvModifyParms::VQ_ROTATE:
        case CvModifyParms::VQ_PARTITION_TYPE:
            return CV_MODIFY_INT;
        case CvModifyParms::CONSUMABLE_MEMORY:
            return CV_MODIFY_INT64;
        default:
            return type >= CvModifyParms::FIRST_TYPE && type <= CvModifyParms::LAST_TYPE ? CV_MODIFY_TEXT
                                                                                         : -1;
    }
}

int IsStringOfDigits(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

int64_t atoi64(const char *text) {
    if (!text) return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    int neg = 0;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t d = uint64_t(*p - '0');
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    return neg ? (v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v)) : int64_t(v);
}

int atoix(const char *text) {
    int64_t v = atoi64(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

int get_keyword_value_pair(const char *argument, char **keyword, char **value) {
    *keyword = nullptr;
    *value = nullptr;
    const char *eq = argument ? strchr(argument, '=') : nullptr;
    if (!eq) return 0;
    const char *b = argument, *e = eq;
    while (b < e && isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
    if (e == b) return 0;
    *keyword = new char[e - b + 1];
    memcpy(*keyword, b, static_cast<size_t>(e - b));
    (*keyword)[e - b] = 0;
    size_t vl = strlen(eq + 1);
    *value = new char[vl + 1];
    memcpy(*value, eq + 1, vl + 1);
    return 1;
}

int parseDimension(const char *text, std::vector<int> *dimensions) {
    if (dimensions) dimensions->clear();
    if (!text || !*text) return -1;
    int count = 0;
    const char *p = text;
    for (;;) {
        const char *b = p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == b || p - b > 10) return -1;
        int bad = 0;
        const std::string part(b, static_cast<size_t>(p - b));
        int n = atoi32x(part.c_str(), &bad);
        if (bad || n < 1) return -1;
        if (dimensions) dimensions->push_back(n);
        ++count;
        if (*p == 0) return count;
        if (*p != 'x' && *p != 'X') return -1;
        ++p;
    }
}

int cv_requirement_on_memory(const char *text) {
    if (!text || !strcasestr(text, "Memory")) return 0;
    char stmt[1024];
    int n = snprintf(stmt, sizeof stmt, "DUMMY = %s", text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof stmt) return 0;
    StatementContext context;
    if (!context.store(scan("Memory = 0"))) return 0;
    EXPR *dummy = scan(stmt);
    if (!dummy) return 0;
    int truth = 0;
    int decided = evaluate_bool(dummy, &truth, &context) == 0;
    free_expr(dummy);
    return decided ? 1 : 0;
}

const char *cv_modify_result_text(int code) {
    switch (code) {
        case CvModifyParms::RC_NOT_IDLE:
            return "the step is no longer idle, and this value changes only while it waits";
        case CvModifyParms::RC_NOT_ADMIN:
            return "only a Corvane administrator may change this value";
        case CvModifyParms::RC_NOT_OWNER:
            return "the requester is neither the step's owner nor a Corvane administrator";
        case CvModifyParms::RC_NO_STEP:
            return "the central manager knows no such job step";
        case CvModifyParms::RC_NOT_RUNNING:
            return "the step is not running, and its wall clock limit is extended only while it runs";
        case CvModifyParms::RC_CLASS_USER:
            return "the step's owner may not use that class";
        case CvModifyParms::RC_CLASS_GROUP:
            return "the step's group may not use that class";
        case CvModifyParms::RC_WCLIMIT_RESERVATION:
            return "the longer wall clock limit would overlap a reservation";
        case CvModifyParms::RC_TERMINATING:
            return "the step is ending";
        case CvModifyParms::RC_PREEMPT_RESERVATION:
            return "the step overlaps a reservation and must stay preemptable";
        case CvModifyParms::RC_BAD_VQ_SHAPE:
            return "the shape is not valid";
        case CvModifyParms::RC_NOT_VQ:
            return "the step is not a Vel Quon step";
        case CvModifyParms::RC_BAD_VQ_SIZE:
            return "the size is not valid";
        case CvModifyParms::RC_BAD_VQ_VALUE:
            return "the value is not valid";
        case CvModifyParms::RC_EMPTY_VQ_PARTITION:
            return "the partition name is empty";
        case CvModifyParms::RC_VQ_PARTITION_SET:
            return "the step names a partition, which fixes this value";
        case CvModifyParms::RC_RESOURCES:
            return "the resources cannot be changed so";
        case CvModifyParms::RC_CLUSTER_OPTION:
            return "the cluster option cannot be changed so";
        case CvModifyParms::RC_SCALE_ACROSS:
            return "this value cannot be changed for a scale-across step";
        case CvModifyParms::RC_TOP_DOG:
            return "the step is a scale-across top dog";
        case CvModifyParms::RC_DATA_STAGE_CLASS:
            return "the class of a data staging step, or to the data staging class, cannot be changed";
        case CvModifyParms::RC_DATA_STAGE_PREEMPT:
            return "a data staging step cannot be made preemptable";
        default:
            return "the central manager refused the change";
    }
}

int cv_modify(int version, CvError **err, CV_MODIFY_REQUEST **modifications, char **steps) {
    if (err) *err = nullptr;
    auto invalid = [&](const char *what) {
        cv_set_error(err, new CvError(kMsg, 1, nullptr, 60, 56,
                                      "%1$s: 2512-942 The modify request is not valid: %2$s.\n",
                                      dprintf_command(), what));
        return CV_MODIFY_INVALID;
    };
    if (version != CV_API_VERSION) return invalid("a wrong interface version");
    if (!modifications || !modifications[0] || !steps || !steps[0])
        return invalid("no modification or no job step");
    for (char **step = steps; *step; ++step) {
        if (!**step || strlen(*step) > 1024) return invalid("an empty or overlong job step");
        for (CV_MODIFY_REQUEST **m = modifications; *m; ++m) {
            const int kind = cv_modify_value_kind((*m)->type);
            if (kind < 0 || !(*m)->value) return invalid("an unknown modification or no value");
            Element *value = nullptr;
            if (kind == CV_MODIFY_INT)
                value = Element::allocate_int(*static_cast<int *>((*m)->value));
            else if (kind == CV_MODIFY_INT64)
                value = Element::allocate_int64(*static_cast<int64_t *>((*m)->value));
            else if (strlen(static_cast<const char *>((*m)->value)) > kMaxText)
                return invalid("an overlong value");
            else
                value = Element::allocate_string(static_cast<const char *>((*m)->value));
            CvModifyParms parms;
            parms.set((*m)->type, value, string(*step));
            getpwuid_cv(getuid(), parms.user_name);
            CvModifyReply r;
            CvError *e = nullptr;
            if (!send_modify(parms, r, &e)) {
                cv_set_error(err, e);
                return CV_MODIFY_NOT_SENT;
            }
            if (r.rc == CV_REPLY_NOT_SERVED) {
                cv_set_error(err,
                             new CvError(kMsg, 1, nullptr, 60, 57,
                                         "%1$s: 2512-941 The central manager does not change job steps.\n",
                                         dprintf_command()));
                return CV_MODIFY_NOT_SERVED;
            }
            if (r.rc == 0) continue;
            // The report: one line per refused step, in the central
            // manager's order.
            CvError *report = nullptr;
            int refused_named = 0;
            for (int i = 0; i < r.codes.size(); ++i) {
                const string id = i < r.step_ids.size() ? r.step_ids[i] : string("");
                const string text = i < r.messages.size() ? r.messages[i] : string("");
                if (id == *step) refused_named = 1;
                CvError *line =
                    !text.empty()
                        ? new CvError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s%s", text.chars(),
                                      text.chars()[strlen(text.chars()) - 1] == '\n' ? "" : "\n")
                        : new CvError(
                              kMsg, 1, nullptr, 60, 58,
                              "%1$s: 2512-940 The central manager did not change job step %2$s (%3$s, result "
                              "%4$d): %5$s.\n",
                              dprintf_command(), id.chars(), modifyTypeName((*m)->type), r.codes[i],
                              cv_modify_result_text(r.codes[i]));
                report = report ? line->chain(report) : line;
            }
            if (!report)
                report = new CvError(
                    kMsg, 1, nullptr, 60, 59,
                    "%1$s: 2512-939 The central manager refused to change job step %2$s (%3$d).\n",
                    dprintf_command(), *step, r.rc);
            cv_set_error(err, report);
            return refused_named || r.codes.size() == 0 ? CV_MODIFY_REFUSED : CV_MODIFY_REPORT;
        }
    }
    return 0;
}
