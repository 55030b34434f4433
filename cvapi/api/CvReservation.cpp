// Reservation ids and the bind request (see CvReservation.h).
#include "cvapi/api/CvReservation.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/api/CvCommands.h"
#include "cvapi/api/CvJobControl.h"
#include "cvapi/api/CvReservationRequest.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/CmdRecords.h"
#include "cvapi/model/RecurringSchedule.h"

namespace {

// An empty string is refused, but zero and leading zeros pass; positive_number adds the range
// check.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A positive number that fits an int.
bool positive_number(const std::string &s) {
    // The length limit keeps strtoll far from overflow, so the comparison with INT_MAX is
    // reliable: 2147483647 passes and 2147483648 does not. Leading zeros count towards the ten
    // characters.
    if (!all_digits(s) || s.size() > 10) return false;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return v > 0 && v <= INT_MAX;
}

// The parts of an id: its host (maybe empty), number, occurrence (empty
// when none); the class.
int split_id(const char *id, std::string &host, std::string &rid, std::string &oid) {
    // Works from the end of the id, since the host may itself contain dots. "nodea.example.12.r.3"
    // splits into five parts: "r" and "3" give the occurrence, "12" the number, and the rest is
    // joined again as "nodea.example".
    host.clear();
    rid.clear();
    oid.clear();
    if (id == nullptr || *id == '\0' || strlen(id) > 1024) return RESERVATION_ID_NOT_VALID;
    std::vector<std::string> parts;
    std::string cur;
    for (const char *p = id; *p; ++p) {
        if (*p == '.') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last part has no dot after it and is added here. For "12." it is empty, and so the loop
    // below refuses a trailing dot just as it does a leading or doubled one.
    parts.push_back(cur);
    for (const std::string &p : parts)
        if (p.empty()) return RESERVATION_ID_NOT_VALID;
    size_t n = parts.size();
    int type;
    // At most nine digits, so that formFullRid can turn the occurrence into an int without
    // overflow.
    if (n >= 3 && parts[n - 2] == "r" && all_digits(parts[n - 1]) && parts[n - 1].size() <= 9) {
        oid = parts[n - 1];
        n -= 2;
        type = RESERVATION_ID_OCCURRENCE;
    } else if (n >= 2 && parts[n - 1] == "r") {
        n -= 1;
        type = RESERVATION_ID_FULL;
    } else {
        type = n == 1 ? RESERVATION_ID_NUMBER : RESERVATION_ID_HOST;
    }
    // After the suffix is taken off, the last remaining part must be the number. On this return
    // `oid` may already be filled, so callers must test the class before they use the parts.
    if (!positive_number(parts[n - 1])) return RESERVATION_ID_NOT_VALID;
    rid = parts[n - 1];
    // Joins the parts before the number. For a bare "12" or "12.r" n is 1, the loop does not run
    // and the host stays empty.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (i > 0) host += '.';
        host += parts[i];
    }
    return type;
}

// `len` digits at p, between lo and hi digits long.
bool digits(const char *p, size_t len, size_t lo, size_t hi) {
    if (len < lo || len > hi) return false;
    for (size_t i = 0; i < len; ++i)
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// "HH:MM": one or two digits, ":", two digits.
bool hhmm_shape(const std::string &w) {
    // Checks shape alone: "9:05" passes and "9:5" fails, while "25:99" passes here and is left to
    // the time parser. A second colon fails as a non-digit.
    const size_t colon = w.find(':');
    return colon != std::string::npos && digits(w.c_str(), colon, 1, 2) &&
           digits(w.c_str() + colon + 1, w.size() - colon - 1, 2, 2);
}

// "mm/dd[/[cc]yy]": one or two digits each for month and day, two or four
// for the year.
bool date_shape(const std::string &w) {
    const size_t a = w.find('/');
    if (a == std::string::npos || !digits(w.c_str(), a, 1, 2)) return false;
    const size_t b = w.find('/', a + 1);
    // Without a second slash the day runs to the end of the word.
    const size_t day_end = b == std::string::npos ? w.size() : b;
    if (!digits(w.c_str() + a + 1, day_end - a - 1, 1, 2)) return false;
    if (b == std::string::npos) return true;
    const size_t ylen = w.size() - b - 1;
    // A third slash would fall into the year and fail the digit test; "3/4/" fails because its
    // year has length 0.
    return (ylen == 2 || ylen == 4) && digits(w.c_str() + b + 1, ylen, ylen, ylen);
}

CvError *bind_error(const char *what) {
    return new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 47, 9,
                       "%1$s: 2512-888 The bind request is not valid: %2$s.\n", dprintf_command(), what);
}

}  // namespace

int parseReservationIdType(const char *id) {
    std::string host, rid, oid;
    return split_id(id, host, rid, oid);
}

string formFullRid(const char *id) {
    int occurrence;
    string full = formFullRid(id, occurrence);
    // Zero is a valid occurrence, so -1 is the mark for none. An id that is not valid also leaves
    // -1, so nothing is appended to the empty result. On the machine nodea, "12.r.3" gives
    // "nodea.12.r" and then ".3".
    if (occurrence >= 0) {
        string n;
        n.sprintf(".%d", occurrence);
        full += n;
    }
    return full;
}

string formFullRid(const char *id, int &occurrence) {
    occurrence = -1;
    std::string host, rid, oid;
    if (split_id(id, host, rid, oid) == RESERVATION_ID_NOT_VALID) return string();
    std::string full = host.empty() ? std::string(cv_local_hostname().chars()) : host;
    full += "." + rid + ".r";
    if (!oid.empty()) occurrence = static_cast<int>(std::strtol(oid.c_str(), nullptr, 10));
    return string(full.c_str());
}

int64_t cvt_dateTime_to_utc(const char *text, const char *command) {
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = text != nullptr ? text : "";; ++p) {
        // The terminating null is handled as a separator, so the last word is stored before the
        // loop ends. Null text runs as an empty string and yields no words.
        if (*p == ' ' || *p == '\t' || *p == '\0') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    // The time is the last word, and a date, if there is one, stands before it. The test for an
    // empty list must come first because back() needs an element.
    bool shaped = !words.empty() && words.size() <= 2 && hhmm_shape(words.back());
    if (shaped && words.size() == 2) shaped = date_shape(words[0]);
    // The calendar checks (hour, minute, month, day of that month) are the
    // time parser's; it refuses what is out of range.
    const time_t t = shaped ? cvt_string_to_time(text) : static_cast<time_t>(-1);
    // Times before the epoch are negative too and are refused in the same way, which keeps -1 free
    // as the failure value.
    if (t < 0) {
        dprintfx(D_FULLDEBUG, "%s: \"%s\" is not a time of the form [mm/dd[/[cc]yy] ]HH:MM.\n",
                 command != nullptr ? command : "cvt_dateTime_to_utc", text != nullptr ? text : "");
        return -1;
    }
    return static_cast<int64_t>(t);
}

string trunc_reservation_id(const string &id, int max) {
    const std::string text(id.chars());
    if (max <= 0 || static_cast<int>(text.size()) <= max) return id;
    std::string host, rid, oid;
    // Without a host there is nothing to shorten, so the last `max` characters are kept as they
    // are.
    if (split_id(text.c_str(), host, rid, oid) == RESERVATION_ID_NOT_VALID || host.empty())
        return string(text.substr(text.size() - static_cast<size_t>(max)).c_str());
    const std::string tail = text.substr(host.size());  // ".rid[.r[.oid]]"
    // Equality belongs here too, as it would leave no room for a host character. With the tail
    // ".12.r" and max 5 the result is "12.r"; with max 2 the kept ".r" becomes "r".
    if (static_cast<int>(tail.size()) >= max) {
        // No room for any of the host: the id from its number on.
        const std::string bare = tail.substr(1);
        std::string kept = bare.substr(bare.size() - std::min(bare.size(), static_cast<size_t>(max)));
        while (!kept.empty() && kept[0] == '.') kept.erase(0, 1);
        return string(kept.c_str());
    }
    unsigned char address[4];
    if (inet_pton(AF_INET, host.c_str(), address) != 1 && host.find('.') != std::string::npos)
        host.erase(host.find('.'));
    const size_t room = static_cast<size_t>(max) - tail.size();
    // Cuts the host from its end. "nodea.example.12.r" with max 8 has a tail of 5, so room is 3
    // and the result is "nod.12.r". A cut address may end in a dot, which is removed so that the
    // tail's own dot is not doubled; the host's first character is not a dot, so something always
    // remains.
    if (host.size() > room) host.erase(room);
    while (!host.empty() && host.back() == '.') host.pop_back();
    return string((host + tail).c_str());
}

int cv_bind(int version, CvError **err, CV_BIND_PARMS *request) {
    // Cleared first, so a caller may test *err after any result; an old error held there must be
    // deleted before the call.
    if (err) *err = nullptr;
    if (version != CV_API_VERSION || request == nullptr) {
        cv_set_error(err, bind_error("no request record"));
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    CvBindParms parms;
    // Any nonzero flag becomes 1, so the request carries 0 or 1.
    parms.unbind = request->unbind ? 1 : 0;
    if (request->binding_method != CvBindParms::MODE_DEFAULT &&
        request->binding_method != CvBindParms::MODE_FIRM &&
        request->binding_method != CvBindParms::MODE_SOFT) {
        cv_set_error(err, bind_error("the binding method must be 0, 4 (firm) or 8 (soft)"));
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    parms.bind_mode = request->binding_method;
    // The reservation id is looked at for a bind alone; when unbinding, whatever the caller left
    // in it is ignored.
    if (!parms.unbind) {
        parms.reservation_id = formFullRid(request->reservation_id);
        // An empty result stands for a null id as well as for a malformed one.
        if (parms.reservation_id.length() == 0) {
            cv_set_error(
                err, new CvError(D_ALWAYS | D_NOHEADER | D_NLS, 1, nullptr, 47, 6,
                                 "%1$s: 2512-885 The ID of an existing reservation to which job steps are "
                                 "bound must be in the format [host.]rid[r[.oid]].\n",
                                 dprintf_command()));
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
    }
    if (!cv_split_job_steps(request->jobsteplist, parms.step_list, parms.job_list, err))
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    // Job steps and whole jobs are kept in separate lists, and the request is refused only when
    // both are empty.
    if (parms.job_list.size() + parms.step_list.size() == 0) {
        cv_set_error(err, bind_error("no job step named"));
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // The name is for the central manager's log only: it decides by the
    // connection's identity.
    getpwuid_cv(getuid(), parms.user_name);
    // The transaction is given the address of `parms`, which stays valid because both are local to
    // this function and the send is over before it returns.
    CvReservationRequest tx(126, CV_KIND_CM, &parms, 1);
    return cv_send_reservation_request(tx, CV_DAEMON_CM, nullptr, err);
}
